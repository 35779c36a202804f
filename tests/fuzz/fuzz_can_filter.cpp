// Fuzz target: the CAN signal filter's reader of signal definition files and
// its decoder. The input is a file; without a schema in the configuration
// directory every element reaches the reader. Frames made from the input's
// bytes then go through every channel the file names.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "vehicle/can_filter/can_filter.h"

namespace {

std::string dir;

void setup()
{
    sysbuf_init();
    octstr_init();
    log_init_path("/nonexistent", "FUZZ", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    char tmpl[] = "/tmp/kxb_fuzz_filter.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    dir = std::string(tmpl) + "/";
    confpath_set(dir.c_str());
    atexit([]() { rmdir(dir.c_str()); });
}

void on_signal(proc *, octstr *, uint32_t, double) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (dir.empty())
        setup();
    std::string path = dir + "f.xml";
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp)
        return 0;
    fwrite(data, 1, size, fp);
    fclose(fp);
    can_msg_filter *f = can_filter_create(path.c_str(), on_signal, nullptr);
    if (f) {
        // every message of every channel, with data bytes from the input
        for (hashnode *cn = f->channels->n; cn; cn = static_cast<hashnode *>(cn->hh.next)) {
            can_filter_channel *ch = static_cast<can_filter_channel *>(cn->data);
            for (hashnode *mn = ch->messages->n; mn; mn = static_cast<hashnode *>(mn->hh.next)) {
                can_filter_message *m = static_cast<can_filter_message *>(mn->data);
                struct can_frame fr;
                memset(&fr, 0, sizeof fr);
                fr.can_id = m->id;
                fr.can_dlc = 8;
                for (int rep = 0; rep < 3; rep++) {
                    for (int i = 0; i < 8; i++)
                        fr.data[i] = size ? data[(i + rep * 8) % size] : 0;
                    can_filter_process(f, ch->channel, &fr);
                }
            }
            struct can_frame other;
            memset(&other, 0, sizeof other);
            can_filter_process(f, ch->channel, &other);
        }
        can_filter_destroy(f);
    }
    unlink(path.c_str());
    return 0;
}
