#pragma once
// Timers, all one-shot (a periodic activity re-arms from its handler). The
// framework layer counts in seconds; the module interface in milliseconds.
//
// A timer belongs to the loop of its module (loop "main" for none) and its
// handler runs on that loop's thread. It may be started, stopped or destroyed
// from any thread: from another thread the libev work is handed to the
// owning loop, while the effect is immediate for the caller: a timer stopped
// from another thread never fires afterwards, its status shows what was last
// asked for, and a start keeps the expiry asked for at the call.
//
// A start counts from the moment it is made, except a timer re-armed from
// its own handler, which counts from the loop's iteration time so that
// periodic activities keep their cadence.
#include <ev.h>
#include <sys/time.h>

struct rtu_module;
struct rtu_loop;
struct proc;

typedef void (*rtu_timer_handler)(void *arg);
typedef void (*timer_callback)(void *data);

struct rtu_timer {
    ev_timer ev_peer;
    struct ev_loop *ev_loop;
    rtu_loop *loop;
    double repeat;
    double after;
    rtu_timer_handler handler;
    rtu_module *module;
    void *arg;
    // Bookkeeping across threads (the framework's own).
    unsigned state;       // generation << 1 | armed; every start, stop and
                          // destroy moves the generation (atomic access)
    unsigned armed_gen;   // generation armed in libev (loop thread)
    int pooled;           // what destroy releases (framework's own)
    double cb_now;        // monotonic time of the iteration that ran its handler
    int in_handler;
};

// --- framework layer (seconds)
rtu_timer *rtu_timer_create(rtu_module *module, double after, double repeat,
                            rtu_timer_handler handler, void *arg);
// Sets up a timer record in place; 0, or -1 (no handler, no loop).
int rtu_timer_init(rtu_timer *timer, rtu_module *module, double after, double repeat,
                   rtu_timer_handler handler, void *arg);
void rtu_timer_set(rtu_timer *timer, double after, double repeat);
// (Re)arms once, `after` seconds from now. 0 or -1.
int rtu_timer_start(rtu_timer *timer);
int rtu_timer_start_after(rtu_timer *timer, double after);
void rtu_timer_stop(rtu_timer *timer);
// Non-zero while armed.
int rtu_timer_status(rtu_timer *timer);
// Stops it; a timer of rtu_timer_create is released as well.
void rtu_timer_destroy(rtu_timer *timer);

// --- module interface (milliseconds)
struct timer_arg {
    timer_callback callback;
    void *data;
};

struct timer {
    rtu_timer tm;
    timer_arg *arg;
    int set_up;     // 1 once it has a loop
    int dropped;    // its start-up record had no loop
};

// A timer in the proc's loop (loop "main" for none) whose expiry calls
// callback(data). In SYS_STATE_INIT it is only recorded and set up by
// do_pendings.
timer *sys_timer_create(proc *p, void *data, timer_callback callback);
// Arms once, ms / 1000.0 seconds from now (restarts an armed timer). 0;
// a null timer is ignored.
int sys_timer_start(timer *t, int ms);
void sys_timer_stop(timer *t);
int sys_timer_status(timer *t);
void sys_timer_destroy(timer *t);
// Does nothing: the clock is set by the time synchronisation.
int sys_timer_set_time(struct timeval *tv, struct timezone *tz);
