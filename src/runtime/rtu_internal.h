#pragma once
// What the runtime's own files share: the loop record, the hand-over of work
// to a loop's thread and the kinds of event data.
#include <atomic>
#include <ev.h>
#include <pthread.h>
#include <unordered_map>
#include <vector>

#include "runtime/rtu_event.h"
#include "runtime/rtu_loop.h"

struct lock;
struct list;
struct rtu_fdwatcher;

// Work handed to a loop's thread, carried through its queue as an event so
// that it keeps its place among the events.
#define EVENT_SYS_LOOP_CALL (EVENT_SYS + 0x10)

typedef void (*rtu_loop_call_fn)(rtu_loop *loop, void *arg, unsigned gen, double when);

struct rtu_loop_call {
    rtu_loop_call_fn fn;
    void *arg;
    unsigned gen;
    double when;
};

// How an rtu_event's data was made, so that it is released the same way.
enum rtu_event_kind {
    RTU_EVDATA_NONE = 0,     // no data
    RTU_EVDATA_PAYLOAD = 1,  // event_create copy (event_destroy)
    RTU_EVDATA_EVOPS = 2,    // rtu_evops copy
    RTU_EVDATA_BARE = 3,     // bare event record
    RTU_EVDATA_CALL = 4,     // rtu_loop_call
    RTU_EVDATA_RETURN = 5,   // consumed: a single pool buffer that the record
                             // takes back to the thread that made it
};

struct rtu_loop {
    char *name;
    pthread_t thread_id;
    int tid;                          // kernel thread id, for the logs
    std::atomic<int> started{0};      // a thread has been given the loop to run
    std::atomic<int> thread_running;  // the loop's own thread has taken over
    std::atomic<int> finished;        // that thread has left the loop
    std::atomic<int> destroy_requested;
    int broken;                       // broken before it ever ran
    list *modules;
    pthread_mutex_t modules_lock;  // proc_start appends from another thread
    struct ev_loop *ev_peer;

    pthread_mutex_t watchers_lock;
    std::unordered_map<int, rtu_fdwatcher *> watchers;

    // The queue: posters push onto a lock-free stack (newest first); the
    // loop takes the whole stack at once and turns it into arrival order.
    std::atomic<rtu_event *> queue_top{nullptr};
    std::atomic<int> draining{0};  // the loop is in its drain: no wake-up needed
    ev_async event_watcher;

    ev_timer refresh_timer;
    std::atomic<double> refresh_time;  // monotonic seconds; -1 until stamped
    ev_idle idle_watcher;
    ev_check check_watcher;
    double save_time;                  // monotonic seconds; -1 at first
    std::atomic<int> dead_count;
};

// Runs fn on the loop's thread: at once when the caller is that thread,
// otherwise queued behind what the loop already has. 0, or -1 when it could
// not be queued.
int rtu_loop_run_on(rtu_loop *loop, rtu_loop_call_fn fn, void *arg, unsigned gen, double when);
// Always queued, even from the loop's own thread: runs after everything the
// loop has queued so far (used to release records that queued work may still
// name).
int rtu_loop_queue_call(rtu_loop *loop, rtu_loop_call_fn fn, void *arg, unsigned gen,
                        double when);

// rtu_event records: each thread keeps the records it made, and the loops
// that consume them hand them back to that thread, so that a stream of
// events between two loops does not make both threads contend for the pool.
rtu_event *rtu_event_alloc();
void rtu_event_free(rtu_event *ev);

// The module whose handler runs on this thread (rtu_get_current_module).
extern thread_local rtu_module *rtu_tls_module;

// Internal delivery of one consumed event to its subscriptions.
void rtu_evctx_deliver(rtu_loop *loop, rtu_event *ev);
// Completion of an asynchronous task on its loop.
void rtu_task_complete(rtu_event *ev);

// The loop's modules as they are now, in creation order (taken under the
// loop's modules lock, so that no callback runs while it is held).
std::vector<rtu_module *> rtu_loop_modules_snapshot(rtu_loop *loop);

// pthread_t of the thread that made the first loop (the main thread).
bool rtu_is_main_thread();

// --- recording in SYS_STATE_INIT (replayed by do_pendings / event_add_redo)
struct proc;
struct timer;
typedef void (*mainloop_fd_handler)(int fd, void *data);
typedef int (*proc_fd_handler_func)(int fd, proc *p);
typedef void (*timer_callback)(void *data);

// True while calls of the module interface are only recorded.
bool rtu_recording();
void rtu_pending_event_register(int name, event_handler handler, void *data);
void rtu_pending_proc_event_register(proc *p, int event, proc_event_handler_func h);
void rtu_pending_mainloop_fd(int fd, mainloop_fd_handler handler, void *data);
void rtu_pending_proc_fd(proc *p, int fd, proc_fd_handler_func h);
void rtu_pending_timer_create(timer *t, proc *p, void *data, timer_callback callback);
void rtu_pending_timer_start(timer *t, int ms);
void rtu_pending_event_add(int id, event *copy);

// Set-up of a timer of the module interface (the replay's and the direct
// path's common part). 0, or -1 when its loop does not exist.
int rtu_sys_timer_setup(timer *t, proc *p, void *data, timer_callback callback);
