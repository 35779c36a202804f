#pragma once
// Event loops: one libev loop per name of config_manager.loop_names, each run
// by a thread of its own. Every libev call of a loop happens on that loop's
// thread; other threads hand work to it through its queue, woken by its
// asynchronous watcher. Once the loop threads run, the main thread is the
// loop watchdog.
//
// "The thread of loop L" is the thread running L once that thread has
// started, and the main thread (the thread that created the loops) until
// then.
#include <atomic>
#include <pthread.h>

#include "base/thread.h"

struct ev_loop;
struct list;
struct rtu_module;
struct rtu_event;
struct proc;
struct thpool_;

// Start-up states.
enum rtu_sys_stats {
    SYS_STATE_INIT = 0,
    SYS_STATE_PREPARE = 1,
    SYS_STATE_RUN = 2,
};

// Names of loops, module types and instances are compared on their first
// RTU_NAME_MAX characters.
#define RTU_NAME_MAX 50

struct rtu_loop;

extern std::atomic<int> sys_state;
// Set once every loop has been told to stop; ends the watchdog.
extern std::atomic<int> stopped;

// Loops of config_manager.loop_names in list order (a name whose loop cannot
// be made is skipped); then state SYS_STATE_INIT. Also installs the base
// library's reboot-event hook.
void rtu_create_loops();

// A new loop (and, with the first loop that finds config_manager.threads_in_pool
// above 1, the thread pool); none on failure. The loop is never freed.
rtu_loop *rtu_loop_create(const char *name);

// async non-zero: a thread of its own runs the loop (the call returns once
// that thread has taken the loop over); 0: runs the loop on the calling
// thread until it is broken. -1 for a null loop and for a loop started
// before (a loop is run by one thread only).
int rtu_loop_start(rtu_loop *loop, int async);

// State SYS_STATE_RUN, one thread per loop in creation order, then the
// watchdog on the calling thread until `stopped` is set. SIGINT ends the
// process from the first loop's thread, so after a SIGINT this never
// returns; it returns 0 when the loops were stopped otherwise
// (rtu_destroy_all_loop).
int rtu_start_loops();

// The first loop (creation order) of that name, first RTU_NAME_MAX
// characters compared; none when there is none.
rtu_loop *rtu_get_loop(const char *name);
// The loop list (creation order; complete before any loop thread starts).
list *rtu_get_loops();
// The loop whose thread is the calling thread, or none.
rtu_loop *rtu_get_current_loop();
// 1 when the calling thread is the thread of the loop (see above).
int rtu_loop_is_current(const rtu_loop *loop);

const char *rtu_loop_name(const rtu_loop *loop);
struct ev_loop *rtu_loop_ev(const rtu_loop *loop);
// The loop's modules in creation order.
list *rtu_loop_modules(const rtu_loop *loop);

// Appends the event to the loop's queue and wakes the loop; the queue owns
// it from then on. 0, or -1 (the event is then not queued: still the
// caller's).
int rtu_loop_post_event(rtu_loop *loop, rtu_event *event);
// Delivers one event to the loop's handlers on the calling thread.
void rtu_loop_consume_event(rtu_loop *loop, rtu_event *event);

// Sets the module's loop and appends it to the loop's modules; -1 for a null
// loop or module.
int rtu_loop_add_module(rtu_loop *loop, rtu_module *module);

// Runs the clear operation of every module of the loop that has one and
// breaks the loop, on the loop's own thread (handed over when called from
// another thread; repeated requests are harmless).
void rtu_loop_destroy(rtu_loop *loop);
// rtu_loop_destroy for every loop in creation order, then sets `stopped`.
void rtu_destroy_all_loop();

// libev's wall-clock time, seconds with sub-second precision.
double rtu_get_time();
// Monotonic seconds (time_get_sec_since_boot): the clock of the idle stamps
// and the watchdog.
double rtu_get_mono_time();

// Stamps the proc's loop as alive (for handlers that block for seconds).
void proc_tick_inc(proc *p);

// 0 keeps the watchdog from running "reboot"; 1 by default.
void rtu_enable_block_rst(int value);

// The thread pool, or none when config_manager.threads_in_pool was 1 or less.
thpool_ *get_threadpool();

// Idle bookkeeping of a loop, read by the watchdog; for tests.
double rtu_loop_refresh_time(const rtu_loop *loop);
int rtu_loop_dead_count(const rtu_loop *loop);
