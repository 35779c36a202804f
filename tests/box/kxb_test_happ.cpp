// Test-only proc type "hustub" of kxb_test (never the product): the generic
// probe (kxb_test_probe.cpp: its commands, records and files) that also
// stands in for the head-unit link beside the phone-app server, answering
// every EVENT_PROC_NEAR_CTRL with EVENT_PROC_NEAR_CTRL_RET {sock, opt, RET}
// (RET 100 until told otherwise). Its own command, answered by "done hu 0":
//     hu RET      the result of the answers from now on (-1: none)
// It subscribes after the init file's records, so a near control recorded
// from the start is recorded before it is answered.
#include <cstdlib>
#include <sstream>

#include "base/sysbuf.h"
#include "kxb_test_probe.h"
#include "runtime/event_catalogue.h"

void kxb_test_happ_register();

namespace {

struct hustub : probe {
    int hu_ret;
};

void on_near(event_proc_near_ctrl *e, proc *p)
{
    hustub *me = static_cast<hustub *>(p);
    if (me->hu_ret < 0)
        return;
    event_proc_near_ctrl_ret r{};
    r.sock = e->sock;
    r.opt = e->opt;
    r.ret = me->hu_ret;
    event_post<EVENT_PROC_NEAR_CTRL_RET>(r);
}

int hu_command(probe *p, const std::string &verb, const std::string &line)
{
    if (verb != "hu")
        return 0;
    std::istringstream in(line);
    std::string word, ret;
    in >> word >> ret;
    static_cast<hustub *>(p)->hu_ret = static_cast<int>(strtol(ret.c_str(), nullptr, 0));
    probe_log(p, "done hu 0");
    return 1;
}

int hustub_prepare(proc *p)
{
    if (probe_prepare(static_cast<hustub *>(p)) != 0)
        return -1;
    proc_event_subscribe<EVENT_PROC_NEAR_CTRL, on_near>(p);
    return 0;
}

const proc_ops hustub_ops = {hustub_prepare, nullptr, nullptr, nullptr};

proc *hustub_create()
{
    hustub *p = sysbuf_new<hustub>();
    probe_init(p);
    p->hu_ret = 100;
    p->command = hu_command;
    p->ops = &hustub_ops;
    return p;
}

proc_module_info hustub_info = {"proc-hustub", hustub_create, nullptr, nullptr};

}  // namespace

void kxb_test_happ_register()
{
    proc_module_register(&hustub_info);
}
