// What the module interface records in SYS_STATE_INIT, and its replay once
// every module exists.
#include <mutex>
#include <vector>

#include "base/log.h"
#include "runtime/rtu_event.h"
#include "runtime/rtu_fdwatcher.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_module.h"
#include "runtime/rtu_timer.h"

namespace {

// The pending_ records hold the arguments of one call made during SYS_STATE_INIT, pointers
// included, so whatever they point to must last until the replay.
struct pending_event {
    int name;
    event_handler handler;
    void *data;
};
struct pending_proc_event {
    proc *p;
    int event;
    proc_event_handler_func handler;
};
struct pending_fd {
    int fd;
    mainloop_fd_handler handler;
    void *data;
};
struct pending_proc_fd {
    proc *p;
    int fd;
    proc_fd_handler_func handler;
};
struct pending_timer {
    timer *t;
    proc *p;
    void *data;
    timer_callback callback;
};
struct pending_timer_start {
    timer *t;
    int ms;
};
// Owns copy until event_add_redo has posted and destroyed it.
struct pending_event_add {
    int id;
    event *copy;
};

// Never destroyed: nothing may tear them down under a thread still running
// while the process ends.
struct pending_lists {
    // Guards the vectors below. It is held for one push or one swap, not while records are
    // replayed.
    std::mutex lock;
    std::vector<pending_fd> fds_main;
    std::vector<pending_event> events_main;
    std::vector<pending_proc_fd> fds_proc;
    std::vector<pending_proc_event> events_proc;
    std::vector<pending_timer> timers;
    std::vector<pending_timer_start> timer_starts;
    std::vector<pending_event_add> event_adds;
};

pending_lists &pl()
{
    static auto *lists = new pending_lists;
    return *lists;
}

// Empties v under the lock and returns its records, so the caller walks them unlocked. A replayed
// call that records again therefore cannot deadlock on this non-recursive mutex; what it adds
// waits in v for the next take.
template <typename T>
std::vector<T> take(std::vector<T> &v)
{
    std::lock_guard<std::mutex> g(pl().lock);
    std::vector<T> out;
    out.swap(v);
    return out;
}

// Null for a missing proc as well as for one with no loop, so both are dropped the same way.
rtu_loop *proc_loop(proc *p)
{
    return p ? static_cast<rtu_module *>(p)->loop : nullptr;
}

const char *proc_label(proc *p)
{
    return p && p->mod_name ? p->mod_name : "(none)";
}

}  // namespace

// sys_timer_create and sys_timer_start ask this to choose between recording the call and carrying
// it out.
bool rtu_recording()
{
    return sys_state.load(std::memory_order_acquire) == SYS_STATE_INIT;
}

void rtu_pending_event_register(int name, event_handler handler, void *data)
{
    std::lock_guard<std::mutex> g(pl().lock);
    pl().events_main.push_back({name, handler, data});
}

void rtu_pending_proc_event_register(proc *p, int event, proc_event_handler_func h)
{
    std::lock_guard<std::mutex> g(pl().lock);
    pl().events_proc.push_back({p, event, h});
}

void rtu_pending_mainloop_fd(int fd, mainloop_fd_handler handler, void *data)
{
    std::lock_guard<std::mutex> g(pl().lock);
    pl().fds_main.push_back({fd, handler, data});
}

void rtu_pending_proc_fd(proc *p, int fd, proc_fd_handler_func h)
{
    std::lock_guard<std::mutex> g(pl().lock);
    pl().fds_proc.push_back({p, fd, h});
}

// t is the record the caller already holds. The replay sets it up in place, so it must not be
// released before then.
void rtu_pending_timer_create(timer *t, proc *p, void *data, timer_callback callback)
{
    std::lock_guard<std::mutex> g(pl().lock);
    pl().timers.push_back({t, p, data, callback});
}

// Keeps the delay, not an expiry: a start of 500 ms recorded two seconds before the replay expires
// 500 ms after the replay.
void rtu_pending_timer_start(timer *t, int ms)
{
    std::lock_guard<std::mutex> g(pl().lock);
    pl().timer_starts.push_back({t, ms});
}

void rtu_pending_event_add(int id, event *copy)
{
    std::lock_guard<std::mutex> g(pl().lock);
    pl().event_adds.push_back({id, copy});
}

// Replays kind by kind, in recorded order within each kind. The modules must be bound to their
// loops and sys_state must have left SYS_STATE_INIT: while recording is on, sys_timer_start would
// put the starts back into the list instead of arming them.
void do_pendings()
{
    rtu_loop *main_loop = rtu_get_loop("main");

    for (const pending_fd &r : take(pl().fds_main)) {
        if (!main_loop) {
            log_error("Start-up watch of fd %d dropped: no loop \"main\"!", r.fd);
            continue;
        }
        mainloop_register_fd(r.fd, r.handler, r.data);
    }
    for (const pending_event &r : take(pl().events_main)) {
        if (!main_loop) {
            log_error("Start-up subscription to event [0x%x] dropped: no loop \"main\"!", r.name);
            continue;
        }
        event_register(r.name, r.handler, r.data);
    }
    for (const pending_proc_fd &r : take(pl().fds_proc)) {
        if (!proc_loop(r.p)) {
            log_error("Start-up watch of fd %d by %s dropped: the proc is in no loop!", r.fd,
                      proc_label(r.p));
            continue;
        }
        proc_register_fd(r.p, r.fd, r.handler);
    }
    for (const pending_proc_event &r : take(pl().events_proc)) {
        if (!proc_loop(r.p)) {
            log_error("Start-up subscription to event [0x%x] by %s dropped: the proc is in no loop!",
                      r.event, proc_label(r.p));
            continue;
        }
        proc_event_register(r.p, r.event, r.handler);
    }
    // A timer without a proc goes to loop "main", so this fails when the proc has no loop or when
    // "main" is missing.
    for (const pending_timer &r : take(pl().timers)) {
        if (rtu_sys_timer_setup(r.t, r.p, r.data, r.callback) != 0) {
            // Allows sys_timer_destroy to release the record, which it leaves alone while a set-up
            // is still to come.
            r.t->dropped = 1;
            log_error("Start-up timer of %s dropped: no loop for it!", proc_label(r.p));
        }
    }
    // Comes after the timers because a start needs set_up; the starts of a timer dropped above end
    // here too.
    for (const pending_timer_start &r : take(pl().timer_starts)) {
        if (!r.t || !r.t->set_up) {
            log_error("Start-up start of a timer dropped: the timer has no loop!");
            continue;
        }
        sys_timer_start(r.t, r.ms);
    }
}

// Separate from do_pendings, so that recorded subscriptions can be replayed before the events
// meant for them are posted.
void event_add_redo()
{
    for (const pending_event_add &r : take(pl().event_adds)) {
        rtu_post_event(r.id, r.copy);
        event_destroy(r.copy);
    }
}
