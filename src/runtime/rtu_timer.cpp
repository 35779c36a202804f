#include "runtime/rtu_timer.h"

#include <atomic>

#include "base/log.h"
#include "base/sysbuf.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_module.h"

namespace {

enum {
    TIMER_CALLER = 0,   // the caller's record (rtu_timer_init)
    TIMER_POOLED = 1,   // rtu_timer_create
    TIMER_MODULE = 2,   // the rtu_timer inside a module-interface timer
};

std::atomic_ref<unsigned> state_of(rtu_timer *t)
{
    return std::atomic_ref<unsigned>(t->state);
}

// A new generation with the armed bit given; returns the generation.
unsigned next_state(rtu_timer *t, unsigned armed)
{
    auto st = state_of(t);
    unsigned s = st.load();
    unsigned ns;
    do {
        ns = (((s >> 1) + 1) << 1) | armed;
    } while (!st.compare_exchange_weak(s, ns));
    return ns >> 1;
}

void timer_cb(struct ev_loop *el, ev_timer *w, int)
{
    rtu_timer *t = reinterpret_cast<rtu_timer *>(w);
    // Fires only when nothing was asked of it since it was armed: a stop or
    // start from another thread wins even when the expiry was due.
    unsigned expected = (t->armed_gen << 1) | 1u;
    if (!state_of(t).compare_exchange_strong(expected, t->armed_gen << 1))
        return;
    t->in_handler = 1;
    // The iteration's time on the monotonic clock: a handler may step the
    // wall clock (the time synchronisation does), which ev_now follows.
    double since = ev_time() - ev_now(el);
    if (since < 0 || since > 60)
        since = 0;   // the wall clock moved before this handler
    t->cb_now = rtu_get_mono_time() - since;
    rtu_module *saved = rtu_tls_module;
    rtu_tls_module = t->module;
    t->handler(t->arg);
    rtu_tls_module = saved;
    t->in_handler = 0;
}

// On the loop's thread: arm for the expiry asked for (when, monotonic).
void arm_call(rtu_loop *loop, void *arg, unsigned gen, double when)
{
    rtu_timer *t = static_cast<rtu_timer *>(arg);
    if ((state_of(t).load() >> 1) != gen)
        return;  // stopped or restarted since
    struct ev_loop *el = loop->ev_peer;
    double after = when - rtu_get_mono_time();
    ev_now_update(el);
    if (t->in_handler) {
        // Re-armed from its own handler: count from the iteration time, so
        // a periodic activity keeps its cadence.
        after -= rtu_get_mono_time() - t->cb_now;
    }
    if (after < 0)
        after = 0;
    ev_timer_stop(el, &t->ev_peer);
    ev_timer_set(&t->ev_peer, after, 0.0);
    ev_timer_start(el, &t->ev_peer);
    t->armed_gen = gen;
}

void disarm_call(rtu_loop *loop, void *arg, unsigned gen, double)
{
    rtu_timer *t = static_cast<rtu_timer *>(arg);
    if ((state_of(t).load() >> 1) != gen)
        return;  // a later start re-arms it itself
    ev_timer_stop(loop->ev_peer, &t->ev_peer);
}

void free_call(rtu_loop *loop, void *arg, unsigned, double)
{
    rtu_timer *t = static_cast<rtu_timer *>(arg);
    ev_timer_stop(loop->ev_peer, &t->ev_peer);
    if (t->pooled == TIMER_MODULE) {
        timer *mt = reinterpret_cast<timer *>(t);
        sysbuf_put(mt->arg);
        sysbuf_put(mt);
    } else if (t->pooled == TIMER_POOLED) {
        sysbuf_put(t);
    }
}

int timer_arm(rtu_timer *t, double after)
{
    if (!t || !t->loop)
        return -1;
    if (after < 0)
        after = 0;
    unsigned gen = next_state(t, 1);
    return rtu_loop_run_on(t->loop, arm_call, t, gen, rtu_get_mono_time() + after);
}

void sys_timer_adapter(void *arg)
{
    timer_arg *a = static_cast<timer_arg *>(arg);
    if (a->callback)
        a->callback(a->data);
}

}  // namespace

int rtu_timer_init(rtu_timer *timer, rtu_module *module, double after, double repeat,
                   rtu_timer_handler handler, void *arg)
{
    if (!timer)
        return -1;
    if (!handler) {
        log_error("Timer handler must be provided!");
        return -1;
    }
    if (!arg) {
        log_error("Timer callback argument must be specified!");
        return -1;
    }
    rtu_loop *loop = module ? module->loop : rtu_get_loop("main");
    if (!loop) {
        log_error("No loop found for the timer!");
        return -1;
    }
    timer->loop = loop;
    timer->ev_loop = loop->ev_peer;
    timer->after = after;
    timer->repeat = repeat;
    timer->handler = handler;
    timer->module = module;
    timer->arg = arg;
    timer->state = 0;
    timer->armed_gen = 0;
    timer->in_handler = 0;
    ev_timer_init(&timer->ev_peer, timer_cb, after, 0.0);
    return 0;
}

rtu_timer *rtu_timer_create(rtu_module *module, double after, double repeat,
                            rtu_timer_handler handler, void *arg)
{
    if (!handler) {
        log_error("Timer handler must be provided!");
        return nullptr;
    }
    if (!arg) {
        log_error("Timer callback argument must be specified!");
        return nullptr;
    }
    rtu_timer *t = static_cast<rtu_timer *>(sysbuf_getz(sizeof(rtu_timer)));
    if (rtu_timer_init(t, module, after, repeat, handler, arg) != 0) {
        sysbuf_put(t);
        return nullptr;
    }
    t->pooled = TIMER_POOLED;
    return t;
}

void rtu_timer_set(rtu_timer *timer, double after, double repeat)
{
    if (!timer)
        return;
    timer->after = after;
    timer->repeat = repeat;
}

int rtu_timer_start(rtu_timer *timer)
{
    if (!timer)
        return -1;
    return timer_arm(timer, timer->after);
}

int rtu_timer_start_after(rtu_timer *timer, double after)
{
    if (!timer)
        return -1;
    timer->after = after;
    return timer_arm(timer, after);
}

void rtu_timer_stop(rtu_timer *timer)
{
    if (!timer || !timer->loop)
        return;
    unsigned gen = next_state(timer, 0);
    rtu_loop_run_on(timer->loop, disarm_call, timer, gen, 0.0);
}

int rtu_timer_status(rtu_timer *timer)
{
    if (!timer || !timer->loop)
        return 0;
    return static_cast<int>(state_of(timer).load() & 1u);
}

void rtu_timer_destroy(rtu_timer *timer)
{
    if (!timer || !timer->loop)
        return;
    unsigned gen = next_state(timer, 0);
    rtu_loop_run_on(timer->loop, disarm_call, timer, gen, 0.0);
    // Work queued for it earlier still names it: release it behind that.
    if (timer->pooled != TIMER_CALLER)
        rtu_loop_queue_call(timer->loop, free_call, timer, gen, 0.0);
}

// ---------------------------------------------------------------- module interface

int rtu_sys_timer_setup(timer *t, proc *p, void *data, timer_callback callback)
{
    rtu_loop *loop = p ? static_cast<rtu_module *>(p)->loop : rtu_get_loop("main");
    if (!t || !loop)
        return -1;
    timer_arg *a = static_cast<timer_arg *>(sysbuf_getz(sizeof(timer_arg)));
    a->callback = callback;
    a->data = data;
    if (rtu_timer_init(&t->tm, p, 0.0, 0.0, sys_timer_adapter, a) != 0) {
        sysbuf_put(a);
        return -1;
    }
    t->arg = a;
    t->tm.pooled = TIMER_MODULE;
    t->set_up = 1;
    return 0;
}

timer *sys_timer_create(proc *p, void *data, timer_callback callback)
{
    timer *t = static_cast<timer *>(sysbuf_getz(sizeof(timer)));
    if (rtu_recording()) {
        rtu_pending_timer_create(t, p, data, callback);
        return t;
    }
    if (rtu_sys_timer_setup(t, p, data, callback) != 0) {
        sysbuf_put(t);
        return nullptr;
    }
    return t;
}

int sys_timer_start(timer *t, int ms)
{
    if (!t)
        return 0;
    if (rtu_recording()) {
        rtu_pending_timer_start(t, ms);
        return 0;
    }
    if (!t->set_up) {
        log_error("Timer without a loop can not be started!");
        return -1;
    }
    return rtu_timer_start_after(&t->tm, ms / 1000.0);
}

void sys_timer_stop(timer *t)
{
    if (t && t->set_up)
        rtu_timer_stop(&t->tm);
}

int sys_timer_status(timer *t)
{
    return t && t->set_up ? rtu_timer_status(&t->tm) : 0;
}

void sys_timer_destroy(timer *t)
{
    if (!t)
        return;
    if (t->set_up) {
        rtu_timer_destroy(&t->tm);
    } else if (t->dropped) {
        sysbuf_put(t);
    }
    // A timer still waiting for its start-up set-up stays: the replay names it.
}

int sys_timer_set_time(struct timeval *tv, struct timezone *tz)
{
    (void)tv;
    (void)tz;
    return 0;
}
