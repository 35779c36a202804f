#pragma once
// A diagnostic channel type "loop" of the test's own (what is sent is
// recorded) and a driven clock for the loop timers of a module whose loop
// never runs (the test's thread is the loop's thread): shared by the tester's
// and the flash flow's tests.
#include <ev.h>
#include <atomic>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/list.h"
#include "base/sysbuf.h"
#include "diagnostics/diagnostic/diag_channel.h"
#include "diagnostics/tester/tester.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"

namespace {

using bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ the channel

struct sent {
    std::string node;   // the owner's name
    bytes data;
    int functional;
};
std::vector<sent> g_sent;
bool g_fail_send;
bool g_send_in_progress;  // sends answer DIAG_SEND_IN_PROGRESS (the test ends them)
uint32_t g_fail_create_txid;  // a connection with this txid cannot be opened

diag_logical_channel *loop_create(diag_channel *ch, const void *par, int len)
{
    if (par && len >= static_cast<int>(sizeof(isotp_logical_channel_par)) &&
        g_fail_create_txid &&
        static_cast<const isotp_logical_channel_par *>(par)->txid == g_fail_create_txid)
        return nullptr;
    auto *c = static_cast<diag_logical_channel *>(sysbuf_getz(sizeof(diag_logical_channel)));
    c->fd = -1;
    c->channel = ch;
    return c;
}

int loop_send(diag_logical_channel *c, const uint8_t *data, int len, int functional)
{
    if (g_fail_send)
        return -1;
    auto *n = static_cast<diag_node *>(c->usr_data);
    g_sent.push_back({n->name, bytes(data, data + len), functional});
    return g_send_in_progress ? DIAG_SEND_IN_PROGRESS : 0;
}

void loop_release(diag_logical_channel *c)
{
    sysbuf_put(c);
}

const diag_channel_ops loop_ops = {nullptr, loop_create, nullptr, nullptr, loop_send, loop_release};

// ------------------------------------------------------------ the clock

struct vclock {
    double now = 0;
    struct track {
        rtu_timer *t;
        unsigned gen;
        bool armed;
        double due;
    };
    std::vector<track> tracks;

    static unsigned state(rtu_timer *t) { return std::atomic_ref<unsigned>(t->state).load(); }
    void watch(rtu_timer *t)
    {
        if (t)
            tracks.push_back({t, state(t) >> 1, false, 0});
    }
    void sync()
    {
        for (auto &tr : tracks) {
            unsigned st = state(tr.t);
            if ((st >> 1) != tr.gen) {
                tr.gen = st >> 1;
                tr.armed = st & 1;
                if (tr.armed)
                    tr.due = now + tr.t->after;
            } else if (!(st & 1)) {
                tr.armed = false;
            }
        }
    }
    // every timer of the tester: its nodes' and the TesterPresent's
    void watch_tester()
    {
        for (list *l : {g_tester->nodes, g_tester->func_nodes})
            for (int i = 0; i < list_size(l); i++) {
                auto *n = static_cast<diag_node *>(list_get_data(l, i));
                watch(n->timer);
                watch(n->pends.pd_timer);
            }
        watch(g_tester->present_request.timer);
    }
    void advance(double s)
    {
        double end = now + s;
        for (;;) {
            sync();
            track *next = nullptr;
            for (auto &tr : tracks)
                if (tr.armed && tr.due <= end + 1e-9 && (!next || tr.due < next->due))
                    next = &tr;
            if (!next)
                break;
            now = next->due;
            next->armed = false;
            ev_timer_stop(next->t->ev_loop, &next->t->ev_peer);
            ev_invoke(next->t->ev_loop, &next->t->ev_peer, EV_TIMER);
        }
        now = end;
        sync();
    }
};


// The lists of a tester configuration the test built (their records are
// the test's).
inline void loop_conf_release(diag_tester_conf *conf)
{
    for (list *l : {conf->nodes, conf->func_nodes, conf->channels}) {
        while (list_size(l) > 0)
            list_retrieve(l, 1);
        list_destroy(l);
    }
}

// The tester of the flash flow's tests: node "MCU2" (txid 0x600, the given
// pending handling) under the functional node "FUNC" (0x700), both on the
// "loop" channel. 0 or tester_init's failure.
inline int loop_mcu2_tester(rtu_module *m, int pending, double pending_timeout)
{
    diag_tester_conf conf{};
    conf.nodes = list_create();
    conf.func_nodes = list_create();
    conf.channels = list_create();
    diag_channel_conf cc{const_cast<char *>("loop"), nullptr, 0};
    list_append(conf.channels, &cc);
    isotp_logical_channel_par pf{}, pm{};
    pf.txid = 0x700;
    pm.txid = 0x600;
    diag_timer_par tf{NOT_SUPPORT, 0.15, 5.0, 5.1, 0};
    diag_timer_par tm{pending, 0.15, 5.0, 5.1, pending_timeout};
    diag_node_conf f{const_cast<char *>("FUNC"), const_cast<char *>("loop"), &pf, sizeof pf,
                     nullptr, nullptr, &tf};
    diag_node_conf mc{const_cast<char *>("MCU2"), const_cast<char *>("loop"), &pm, sizeof pm,
                      const_cast<char *>("FUNC"), nullptr, &tm};
    list_append(conf.func_nodes, &f);
    list_append(conf.nodes, &mc);
    int r = tester_init(&conf, m);
    loop_conf_release(&conf);
    return r;
}

// A fresh runtime with the test's module (type info, named name) in loop
// "diag", the "loop" channel type and an empty record of what was sent.
inline rtu_module *loop_module_setup(rtu_modinfo *info, const char *name)
{
    rt_capture_log();
    rtu_register_sys_evops();
    event_catalogue_register();
    rt_setup_config("main,diag", 0);
    rtu_register_modinfo(info);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    rtu_module *m = rtu_module_create(info->type, name, "diag");
    sys_state.store(SYS_STATE_RUN);
    channel_register_type("loop", &loop_ops);
    g_sent.clear();
    g_fail_send = false;
    g_send_in_progress = false;
    g_fail_create_txid = 0;
    return m;
}

}  // namespace
