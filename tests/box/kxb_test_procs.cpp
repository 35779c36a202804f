// Test-only types of kxb_test, the build of kxb that the tests of the running
// program start. Never part of the product kxb.
//
// - proc type "probe" (kxb_test_probe.cpp): posts any catalogue event,
//   records the events it is told to and answers events by rules it is
//   given; "j1939listen" (kxb_test_j1939.cpp) is built on it.
// - older module "evpower": raises EVENT_APP_POWERMODE {1} and then
//   EVENT_APP_SW {SW_IGN, SW_ON} while it is created, as the power-mode and
//   switch modules do.
// - framework module type "evclear": its clear operation appends
//   "clear NAME THREAD" to /tmp/kxb_test/clear.log.
// - the update download's pauses shortened on request (kxb_test_ftp.cpp).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

namespace {

const char test_dir[] = "/tmp/kxb_test";

struct module *evpower_create(module_info *)
{
    module *m = sysbuf_new<module>();
    // KXB_TEST_NO_EVPOWER: silent, for the tests of the real power-mode and switch modules
    if (getenv("KXB_TEST_NO_EVPOWER"))
        return m;
    event_app_powermode pm{};
    pm.on = 1;
    event_post<EVENT_APP_POWERMODE>(pm);
    event_app_sw sw{};
    sw.code = SW_IGN;
    sw.val = SW_ON;
    event_post<EVENT_APP_SW>(sw);
    return m;
}

module_info evpower_info = {"evpower", evpower_create};

void evclear_clear(rtu_module *m)
{
    char thread[17] = {0};
    prctl(PR_GET_NAME, thread);
    mkdir(test_dir, 0755);
    std::string path = std::string(test_dir) + "/clear.log";
    std::string line = "clear " + std::string(octstr_get_cstr(m->name)) + " " + thread + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

rtu_modinfo evclear_info = {"evclear", {nullptr, nullptr, nullptr, evclear_clear, nullptr}};

}  // namespace

void kxb_test_probe_register();
void kxb_test_j1939_register();
void kxb_test_ftp_register();

void kxb_test_procs_register()
{
    kxb_test_probe_register();
    kxb_test_j1939_register();
    kxb_test_ftp_register();
    module_register(&evpower_info);
    rtu_register_modinfo(&evclear_info);
}
