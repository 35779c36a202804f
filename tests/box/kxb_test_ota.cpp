// Test-only proc type "hudisplay" of kxb_test (never the product): the
// generic probe (kxb_test_probe.cpp: its commands, records and files) that
// also stands for the head-unit display beside the OTA D-Bus server and the
// diagnostic module, answering EVENT_PROC_HU_CTRL when told to: API 1 with
// EVENT_PROC_HU_VERSION_RET {RESULT, TEXT}, any other with EVENT_PROC_HU_RET
// {API, RESULT}, both sent from the proc (proc_event_send). Its own command,
// answered by "done hu 0":
//     hu auto RESULT HEX   answer every HU_CTRL (HEX: the version text's
//                          bytes, "-" for none)
//     hu off               answer none (the default)
// It subscribes after the init file's records, so a control recorded from
// the start is recorded before it is answered.
#include <cstdlib>
#include <sstream>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "kxb_test_probe.h"
#include "runtime/event_catalogue.h"

void kxb_test_ota_register();

namespace {

struct hudisplay : probe {
    int hu_auto;
    int hu_result;
    octstr *hu_version;  // the version text's bytes, or none
};

void on_hu_ctrl(event_proc_hu_ctrl *e, proc *p)
{
    hudisplay *me = static_cast<hudisplay *>(p);
    if (!me->hu_auto)
        return;
    if (e->API_index == 1) {
        event_proc_hu_version_ret r{};
        r.result = me->hu_result;
        r.os = me->hu_version;
        proc_event_post<EVENT_PROC_HU_VERSION_RET>(me, r);
    } else {
        event_proc_hu_ret r{};
        r.API_index = e->API_index;
        r.result = me->hu_result;
        proc_event_post<EVENT_PROC_HU_RET>(me, r);
    }
}

int hu_command(probe *p, const std::string &verb, const std::string &line)
{
    if (verb != "hu")
        return 0;
    hudisplay *me = static_cast<hudisplay *>(p);
    std::istringstream in(line);
    std::string word, mode, result, text;
    in >> word >> mode >> result >> text;
    me->hu_auto = mode == "auto";
    me->hu_result = static_cast<int>(strtol(result.c_str(), nullptr, 0));
    octstr_destroy(me->hu_version);
    me->hu_version = nullptr;
    if (!text.empty() && text != "-") {
        me->hu_version = octstr_create(text.data(), static_cast<int>(text.size()));
        if (octstr_hex_to_binary(me->hu_version) != 0) {
            octstr_destroy(me->hu_version);
            me->hu_version = nullptr;
            probe_log(me, "done hu bad not hex: " + text);
            return 1;
        }
    }
    probe_log(me, "done hu 0");
    return 1;
}

int hudisplay_prepare(proc *p)
{
    if (probe_prepare(static_cast<hudisplay *>(p)) != 0)
        return -1;
    proc_event_subscribe<EVENT_PROC_HU_CTRL, on_hu_ctrl>(p);
    return 0;
}

const proc_ops hudisplay_ops = {hudisplay_prepare, nullptr, nullptr, nullptr};

proc *hudisplay_create()
{
    hudisplay *p = sysbuf_new<hudisplay>();
    probe_init(p);
    p->command = hu_command;
    p->ops = &hudisplay_ops;
    return p;
}

proc_module_info hudisplay_info = {"proc-hudisplay", hudisplay_create, nullptr, nullptr};

}  // namespace

void kxb_test_ota_register()
{
    proc_module_register(&hudisplay_info);
}
