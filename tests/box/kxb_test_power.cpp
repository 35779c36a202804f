// Test-only proc type "devowner" of kxb_test (never the product): the
// generic probe (kxb_test_probe.cpp: its commands, records and files) that
// also stands in for the owners of the devices the power modules switch.
// Its own commands, each answered by "done VERB 0":
//   answer TYPE MODE   how EVENT_APP_DEV_CTRL {TYPE, on} is answered: echo
//                      (DEV_ST {TYPE, on}), silent (the default), N (always
//                      DEV_ST {TYPE, N}), once N (N once, then echo)
//   confirm 0|1        answer EVENT_APP_SHUTDOWN {SHUTDOWN_4G} with
//                      EVENT_APP_CONFIRM_4G_SHUTDOWN
//   cfun 0|1           report the radio on at EVENT_APP_RESET_CFUN
// Answers are event_add from the instance's own loop: in loop "main" inside
// the posting handler, in another loop queued. It subscribes after the init
// file's records, so an event recorded from the start is recorded before it
// is answered.
#include <cstdlib>
#include <sstream>

#include "base/sysbuf.h"
#include "kxb_test_probe.h"
#include "runtime/event_catalogue.h"

void kxb_test_power_register();

namespace {

enum answer_mode { ANSWER_SILENT, ANSWER_ECHO, ANSWER_FIXED, ANSWER_ONCE };

struct devowner : probe {
    answer_mode mode[8];
    int value[8];
    int confirm;
    int cfun;
};

void post_dev_st(int type, int on)
{
    event_app_dev_ctrl e{};
    e.type = static_cast<dev_type>(type);
    e.on = on;
    event_post<EVENT_APP_DEV_ST>(e);
}

void on_dev_ctrl(event_app_dev_ctrl *c, proc *p)
{
    devowner *me = static_cast<devowner *>(p);
    int t = c->type;
    if (t < 0 || t >= 8)
        return;
    switch (me->mode[t]) {
    case ANSWER_SILENT:
        break;
    case ANSWER_ECHO:
        post_dev_st(t, c->on);
        break;
    case ANSWER_FIXED:
        post_dev_st(t, me->value[t]);
        break;
    case ANSWER_ONCE:
        me->mode[t] = ANSWER_ECHO;
        post_dev_st(t, me->value[t]);
        break;
    }
}

void on_shutdown(event_app_shutdown *e, proc *p)
{
    if (static_cast<devowner *>(p)->confirm && e->dev == SHUTDOWN_4G)
        event_post_bare<EVENT_APP_CONFIRM_4G_SHUTDOWN>();
}

void on_reset_cfun(event *, proc *p)
{
    if (static_cast<devowner *>(p)->cfun)
        post_dev_st(DEV_RADIO, 1);
}

int owner_command(probe *p, const std::string &verb, const std::string &line)
{
    devowner *me = static_cast<devowner *>(p);
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (verb == "answer") {
        int t = -1;
        std::string mode;
        in >> t >> mode;
        if (t < 0 || t >= 8) {
            probe_log(me, "done answer bad no device " + std::to_string(t));
            return 1;
        }
        if (mode == "echo") {
            me->mode[t] = ANSWER_ECHO;
        } else if (mode == "silent") {
            me->mode[t] = ANSWER_SILENT;
        } else if (mode == "once") {
            me->mode[t] = ANSWER_ONCE;
            in >> me->value[t];
        } else {
            me->mode[t] = ANSWER_FIXED;
            me->value[t] = atoi(mode.c_str());
        }
    } else if (verb == "confirm") {
        in >> me->confirm;
    } else if (verb == "cfun") {
        in >> me->cfun;
    } else {
        return 0;
    }
    probe_log(me, "done " + verb + " 0");
    return 1;
}

int devowner_prepare(proc *p)
{
    devowner *me = static_cast<devowner *>(p);
    if (probe_prepare(me) != 0)
        return -1;
    proc_event_subscribe<EVENT_APP_DEV_CTRL, on_dev_ctrl>(p);
    proc_event_subscribe<EVENT_APP_SHUTDOWN, on_shutdown>(p);
    proc_event_register(p, EVENT_APP_RESET_CFUN, on_reset_cfun);
    return 0;
}

const proc_ops devowner_ops = {devowner_prepare, nullptr, nullptr, nullptr};

proc *devowner_create()
{
    devowner *p = sysbuf_new<devowner>();
    probe_init(p);
    p->command = owner_command;
    p->ops = &devowner_ops;
    return p;
}

proc_module_info devowner_info = {"proc-devowner", devowner_create, nullptr, nullptr};

}  // namespace

void kxb_test_power_register()
{
    proc_module_register(&devowner_info);
}
