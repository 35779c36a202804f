// Fuzz target: the CAN send proc's reader of send files, then every group's
// condition test fed values from the input. The input is the file.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "vehicle/cansend/cansend.h"

namespace {

std::string dir;
// Made once by setup and kept for the life of the process, so what one input loads into it has to
// be freed before the next.
proc_can_send *p;

void setup()
{
    sysbuf_init();
    octstr_init();
    log_init_path("/nonexistent", "FUZZ", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    char tmpl[] = "/tmp/kxb_fuzz_cansend.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    dir = std::string(tmpl) + "/";
    confpath_set(dir.c_str());
    // rmdir removes only an empty directory, so this relies on each input unlinking its own file.
    atexit([]() { rmdir(dir.c_str()); });
    // no loop: the reader makes no timers
    p = sysbuf_new<proc_can_send>();
    p->name = octstr_str_create("fuzz");
    p->signal_list = hashlist_create();
    p->channel_list = hashlist_create();
}

// Called by hashlist_iter for each entry of signal_list, whose data is a list of send groups; arg
// is the array of three doubles. A group with no eq_handler is passed over.
int evaluate(void *data, void *arg)
{
    const double *v = static_cast<const double *>(arg);
    list *l = static_cast<list *>(data);
    for (node *n = l->head; n; n = n->next) {
        cansend::send_group *g = static_cast<cansend::send_group *>(n->data);
        for (int i = 0; i < 3 && g->eq_handler; i++)
            g->last_eq_result = g->eq_handler(&g->eq, v[i]);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (dir.empty())
        setup();
    std::string path = dir + "f-can-out.xml";
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp)
        return 0;
    fwrite(data, 1, size, fp);
    fclose(fp);
    if (can_send_read_file(p, path.c_str()) == 0) {
        // The last value follows the input: a final byte of 0x40 gives 0, 15, 64. An empty input
        // gives 0 instead of reading before data.
        double v[3] = {0, 15, static_cast<double>(size ? data[size - 1] : 0)};
        hashlist_iter(p->signal_list, evaluate, v);
    }
    // Runs after a failed read too, since p carries over to the next input.
    can_send_free_groups(p);
    unlink(path.c_str());
    return 0;
}
