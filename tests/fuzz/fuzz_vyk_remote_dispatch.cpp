// Fuzz target: the platform link's received-frame dispatch in each state.
// The first byte chooses the state, the rest arrives from the platform.
// No socket is open, so whatever the link answers fails to send and drops
// the link, as a closed connection would.
#include <cstdint>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/rtu.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/vyk_pto_req.h"

namespace {

proc_vyk_remote *link_once()
{
    static proc_vyk_remote *fr = [] {
        sysbuf_init();
        proc_module_vyk_remote_register();
        octstr_init();
        // No settings file: the requests that would save it answer 1.
        vyk_pto_set_inspector_path("/nonexistent/kxb_fuzz/inspector_config.xml");
        vyk_pto_init();
        auto *p = static_cast<proc_vyk_remote *>(proc_vyk_remote_create());
        p->name = octstr_str_create("vyk-remote");
        // Past start-up: timers without a loop are refused, not recorded.
        sys_state = SYS_STATE_PREPARE;
        // A refused key-exchange answer pauses the loop 3 s: not here.
        vyk_remote_auth_pause = [](unsigned) -> unsigned { return 0; };
        return p;
    }();
    return fr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    proc_vyk_remote *fr = link_once();
    // Every state, the four key-exchange checks among them.
    fr->st = state(data[0] % STATE_MAX);
    fr->sock = -1;
    proc_vyk_remote_sock_handler_data(fr, data + 1, int(size - 1));
    octstr_truncate(fr->data, 0);
    return 0;
}
