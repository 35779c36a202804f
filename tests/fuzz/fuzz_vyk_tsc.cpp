// Fuzz target: the remote-control executor fed a sequence of its inputs. The
// command records carry what the platform sent; every field of every input
// comes from the fuzzer. Each 12 bytes are one step: byte 0 chooses the input
// (or one of the executor's timers to fire), the rest are its fields. The
// executor's loop exists but never runs: this thread is its thread, posts
// reach it at once and its timers fire only when a step fires them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "telematics/tsc/proc_vyk_tsc.h"

namespace {

proc_vyk_tsc *t;

void setup()
{
    fuzz::runtime();
    proc_module_vyk_tsc_register();
    const std::string &d = fuzz::dir();
    fuzz::write_file(d + "inspector_config.xml",
                     "<config><key name=\"remote_control_timeout\">1</key></config>");
    fuzz::manager_config();
    static std::string insp = d + "inspector_config.xml";
    proc_vyk_tsc_set_inspector_file(insp.c_str());
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("vyk-tsc", "tsc", "main");
    if (!m || !m->proc || rtu_module_prepare(m) != 0)
        abort();
    t = static_cast<proc_vyk_tsc *>(m->proc);
    sys_state.store(SYS_STATE_RUN);
}

int32_t i32(const uint8_t *b)
{
    int32_t v;
    memcpy(&v, b, sizeof v);
    return v;
}

void step(const uint8_t *s)
{
    int32_t a = i32(s + 1), b = i32(s + 5);
    switch (s[0] % 13) {
    case 0:
    case 1:
    case 2: {
        event_vyk_remote_ctrl r{};
        // mostly the executor's own commands, sometimes any 16-bit number (the
        // platform's identifiers are 16 bits)
        r.id = static_cast<remote_ctrl_id>(s[0] % 13 == 2 ? a & 0xFFFF : 0xB000 + (a & 0xFF));
        if (s[0] & 0x80)
            r.id = static_cast<remote_ctrl_id>(0xF001 + (a & 7));
        r.remote_control_parameter = b;
        r.speed_limit = b;
        r.toroue_limit = static_cast<int8_t>(s[9]);
        r.door_control = s[10];
        r.ctrl_mode = s[11];
        event_post<EVENT_APP_VYK_REMOTE_CTRL>(r);
        break;
    }
    case 3: {
        event_app_ac_info r{};
        r.id = static_cast<remote_ctrl_id>(0xB000 + (a & 0xFF));
        r.item = static_cast<ac_type>(s[9] % AC_CTRL_TYPE_NUM);
        event_post<EVENT_APP_AC_INFO>(r);
        break;
    }
    case 4: {
        event_app_powermode r{};
        r.on = a;
        event_post<EVENT_APP_POWERMODE>(r);
        break;
    }
    case 5: {
        event_app_network_management r{};
        r.state = static_cast<network_state>(a);
        event_post<EVENT_APP_NETWORK_MANAGEMENT>(r);
        break;
    }
    case 6: {
        event_app_can_status r{};
        r.channel = a % 3;
        r.status = b;
        event_post<EVENT_APP_CAN_STATUS>(r);
        break;
    }
    case 7: {
        event_app_4g_antenna r{};
        r.state = static_cast<state_4g_antenna>(1 + static_cast<uint32_t>(a) % 3);
        event_post<EVENT_APP_4G_ANTENNA>(r);
        break;
    }
    case 8: {
        event_proc_can_commctl r{};
        r.disable_tx_rx = a & 1;
        event_post<EVENT_PROC_CAN_COMM_CTL>(r);
        break;
    }
    case 9: {
        // rarely: the end-of-line test holds frames for good
        event_proc_eol r{};
        r.item = static_cast<test_item>((a & 0xFF) == 0x33 ? TEST_START : LED1_TEST);
        event_post<EVENT_PROC_EOL>(r);
        break;
    }
    case 10: {
        event_vyk_update r{};
        r.up = static_cast<remote_update_event>(static_cast<uint32_t>(a) % 3);
        event_post<EVENT_APP_VYK_REMOTE_UPDATE>(r);
        break;
    }
    case 11:
        proc_vyk_tsc_timer_handler(t);
        proc_vyk_tsc_timer_doorlock_handler(t);
        break;
    default:
        proc_vyk_tsc_timeout_handler(t);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!t)
        setup();
    for (size_t off = 0; off + 12 <= size; off += 12)
        step(data + off);
    return 0;
}
