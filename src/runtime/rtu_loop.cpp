/*
 * Runs the libev loops, carries work between their threads and watches for loops that hang. The
 * loops must all be created first, since their list has no lock; then each gets a thread and the
 * starting thread becomes the watchdog. Another thread reaches a loop by pushing an event on its
 * lock-free queue, which the loop's async watcher drains into rtu_loop_consume_event. A one-second
 * timer starts an idle watcher that stamps refresh_time, and the watchdog judges a loop by the age
 * of that stamp. Stop requests use the same queue, so a running loop breaks on its own thread.
 */
#include "runtime/rtu_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/config_manager.h"
#include "base/fatal.h"
#include "base/list.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/sysexit.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_module.h"
#include "runtime/rtu_task.h"
#include "runtime/thpool.h"

std::atomic<int> sys_state{SYS_STATE_INIT};
std::atomic<int> stopped{0};

thread_local rtu_module *rtu_tls_module = nullptr;

namespace {

// Read without a lock by the watchdog, rtu_get_loop and the loop threads, so it must not change
// once those threads run.
list *rtu_loops = nullptr;
threadpool thpool = nullptr;
std::atomic<int> enable_rst{1};
const int loop_rst_cnt = 0;
// libev keeps a pointer to an active watcher, so this one has static lifetime. It belongs to the
// first loop, as libev lets a signal be watched in one loop at a time.
ev_signal exitsig;
// Set when SIGINT ends the process: the watchdog then waits for the exit.
std::atomic<int> exiting{0};

// Valid once main_thread_set is 1: the value is written first and the flag stored with release, so
// a reader loading the flag with acquire sees it.
pthread_t main_thread;
std::atomic<int> main_thread_set{0};

// Start and end of loop threads, and the watchdog's sleep.
pthread_mutex_t life_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t life_cond;
pthread_once_t life_once = PTHREAD_ONCE_INIT;

void life_init()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Deadlines come from rtu_get_mono_time, so the timed wait must use the monotonic clock.
    // Against the default real-time clock such a deadline would normally lie far in the past and
    // the wait would return at once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&life_cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Waiters test atomics that are set outside life_mutex. Taking the mutex here keeps the broadcast
// from falling between a waiter's failed test and its wait, where it would be lost. Store the flag
// first, then call this.
void life_signal()
{
    pthread_once(&life_once, life_init);
    pthread_mutex_lock(&life_mutex);
    pthread_cond_broadcast(&life_cond);
    pthread_mutex_unlock(&life_mutex);
}

// Waits on life_cond until pred() holds or the monotonic deadline passes.
template <typename Pred>
bool life_wait_until(double deadline, Pred pred)
{
    pthread_once(&life_once, life_init);
    pthread_mutex_lock(&life_mutex);
    bool ok;
    for (;;) {
        ok = pred();
        if (ok)
            break;
        double now = rtu_get_mono_time();
        if (now >= deadline)
            break;
        struct timespec ts;
        double d = deadline;
        // Splits the seconds: 12.25 gives tv_sec 12 and tv_nsec 250000000. A tv_nsec of 1000000000
        // would make the wait fail with EINVAL, hence the clamp below.
        ts.tv_sec = static_cast<time_t>(d);
        ts.tv_nsec = static_cast<long>((d - static_cast<double>(ts.tv_sec)) * 1e9);
        if (ts.tv_nsec >= 1000000000L)
            ts.tv_nsec = 999999999L;
        pthread_cond_timedwait(&life_cond, &life_mutex, &ts);
    }
    pthread_mutex_unlock(&life_mutex);
    return ok;
}

// Waits on life_cond until pred() holds, however long that takes.
template <typename Pred>
void life_wait(Pred pred)
{
    pthread_once(&life_once, life_init);
    pthread_mutex_lock(&life_mutex);
    while (!pred())
        pthread_cond_wait(&life_cond, &life_mutex);
    pthread_mutex_unlock(&life_mutex);
}

thread_local rtu_loop *tls_loop = nullptr;

// The base library names the reboot event by number; it must stay the
// catalogue's.
static_assert(FATAL_REBOOT_EVENT_ID == static_cast<unsigned int>(EVENT_APP_REBOOT_KXB),
              "the fatal-error policy posts EVENT_APP_REBOOT_KXB");

void reboot_event_hook(unsigned int id)
{
    event_add(static_cast<int>(id), nullptr);
}

// ---------------------------------------------------------------- watchers

void drain_queue(struct ev_loop *el, ev_async *w, int)
{
    rtu_loop *loop = static_cast<rtu_loop *>(ev_userdata(el));
    (void)w;
    // Events queued while the drain runs are handled by the same drain, and
    // their posters need not wake the loop. Before it leaves, the drain says
    // so and looks once more: a post made meanwhile either sees the flag
    // cleared and wakes the loop, or is seen here (both sides are seq_cst).
    loop->draining.store(1);
    for (;;) {
        rtu_event *top = loop->queue_top.exchange(nullptr);
        if (!top) {
            loop->draining.store(0);
            top = loop->queue_top.exchange(nullptr);
            if (!top)
                break;
            loop->draining.store(1);
        }
        // The queue is a stack with the newest event on top, so it is turned round to deliver in
        // posting order: posts A, B, C are taken as C, B, A and become A, B, C.
        rtu_event *batch = nullptr;
        while (top) {
            rtu_event *next = top->next;
            top->next = batch;
            batch = top;
            top = next;
        }
        while (batch) {
            // Unlinked before delivery and destroyed here after it, so a handler must not destroy
            // the event itself. A break requested by one event takes effect after this callback
            // returns; the events behind it are still delivered.
            rtu_event *ev = batch;
            batch = ev->next;
            ev->next = nullptr;
            rtu_loop_consume_event(loop, ev);
            rtu_event_destroy(ev);
        }
    }
}

// Stamped when idle: a loop flooded with work without a pause is never
// stamped here, so the handlers that serve a peer's requests back to back
// stamp it themselves (proc_tick_inc).
void refresh_cb(struct ev_loop *el, ev_timer *, int)
{
    rtu_loop *loop = static_cast<rtu_loop *>(ev_userdata(el));
    ev_idle_start(el, &loop->idle_watcher);
}

// Stops itself after one stamp: left active, it would keep the loop from ever blocking in its
// poll. The next tick of the refresh timer starts it again.
void idle_cb(struct ev_loop *el, ev_idle *w, int)
{
    rtu_loop *loop = static_cast<rtu_loop *>(ev_userdata(el));
    loop->refresh_time.store(rtu_get_mono_time(), std::memory_order_relaxed);
    ev_idle_stop(el, w);
}

void check_cb(struct ev_loop *el, ev_check *, int)
{
    rtu_loop *loop = static_cast<rtu_loop *>(ev_userdata(el));
    double now = rtu_get_mono_time();
    if (loop->save_time > 0 && now - loop->save_time > 2.0)
        log_warning("Execution time of event handlers of the loop '%s' cost about %ds, exceed the "
                    "threshold %ds!",
                    loop->name, static_cast<int>(now - loop->save_time), 2);
    loop->save_time = now;
}

void sigint_cb(struct ev_loop *, ev_signal *, int)
{
    // Stored before rtu_destroy_all_loop sets stopped, so a watchdog that leaves its loop because
    // of this SIGINT sees it and parks itself instead of returning.
    exiting.store(1);
    rtu_loop *self = tls_loop;
    rtu_destroy_all_loop();
    // Every other loop breaks on its own thread; a loop blocked for good must
    // not hold up the exit.
    double deadline = rtu_get_mono_time() + 3.0;
    life_wait_until(deadline, [self]() {
        for (node *n = rtu_loops ? rtu_loops->head : nullptr; n; n = n->next) {
            rtu_loop *l = static_cast<rtu_loop *>(n->data);
            // This loop is still inside the present callback and cannot be finished yet; waiting
            // for it would use up the whole three seconds.
            if (l == self)
                continue;
            if (l->thread_running.load() && !l->finished.load())
                return false;
        }
        return true;
    });
    sys_exit(0);
}

// ---------------------------------------------------------------- threads

void run_loop(rtu_loop *loop)
{
    // thread_running switches rtu_loop_is_current from the main thread to tls_loop, so the
    // identity is set first and the release store publishes it.
    tls_loop = loop;
    loop->thread_id = pthread_self();
    loop->tid = static_cast<int>(syscall(SYS_gettid));
    loop->thread_running.store(1, std::memory_order_release);
    life_signal();

    // A loop destroyed before it had a thread was broken directly by the main thread. ev_run
    // forgets an earlier ev_break, so this flag is what keeps such a loop from running.
    if (!loop->broken) {
        // The first idle stamp is due one second after the loop runs.
        ev_now_update(loop->ev_peer);
        // Timers count from libev's cached time, which may date from the loop's creation; without
        // the update above, the first tick could come too early.
        ev_timer_set(&loop->refresh_timer, 1.0, 1.0);
        ev_timer_start(loop->ev_peer, &loop->refresh_timer);
        ev_run(loop->ev_peer, 0);
    }
    loop->finished.store(1);
    life_signal();
}

void *loop_thread(void *arg)
{
    rtu_loop *loop = static_cast<rtu_loop *>(arg);
    // Linux keeps 15 characters of a thread name.
    char name[16];
    snprintf(name, sizeof(name), "%s", loop->name);
    prctl(PR_SET_NAME, name);
    run_loop(loop);
    return nullptr;
}

void loop_break_call(rtu_loop *loop, void *, unsigned, double)
{
    // Walks a copy, so modules_lock is not held while the clear operations run and they can use
    // the module list themselves.
    for (rtu_module *m : rtu_loop_modules_snapshot(loop))
        rtu_module_destroy(m);
    loop->broken = 1;
    ev_break(loop->ev_peer, EVBREAK_ALL);
}

}  // namespace

bool rtu_is_main_thread()
{
    return main_thread_set.load(std::memory_order_acquire) &&
           pthread_equal(pthread_self(), main_thread);
}

double rtu_get_time()
{
    return ev_time();
}

double rtu_get_mono_time()
{
    return time_get_sec_since_boot();
}

void rtu_create_loops()
{
    rtu_register_sys_evops();
    fatal_set_event_hook(reboot_event_hook);

    list *names = config_manager_get_value_list(octstr_imm("config_manager.loop_names"));
    if (names) {
        octstr *name;
        while ((name = static_cast<octstr *>(list_retrieve(names, 1))) != nullptr) {
            rtu_loop_create(octstr_get_cstr(name));
            octstr_destroy(name);
        }
        list_destroy(names);
    }
    sys_state.store(SYS_STATE_INIT);
}

rtu_loop *rtu_loop_create(const char *name)
{
    if (!name)
        return nullptr;
    rtu_register_sys_evops();
    // The first caller becomes the main thread, which counts as the thread of every loop that has
    // not started yet.
    if (!main_thread_set.load(std::memory_order_acquire)) {
        main_thread = pthread_self();
        main_thread_set.store(1, std::memory_order_release);
    }

    int threads = 0;
    if (config_manager_get_value_int(octstr_imm("config_manager.threads_in_pool"), &threads) < 0)
        threads = 0;
    // Tried again with each new loop while there is no pool. A setting of 1 or less, or a failed
    // lookup, leaves the pool out; a pool that is wanted but cannot be built fails the loop as
    // well.
    if (!thpool && threads > 1) {
        thpool = thpool_init(threads);
        if (!thpool) {
            log_error("Thread pool creation failed!");
            return nullptr;
        }
        log_debug("Thread pool created with %d threads!", threads);
    }

    rtu_loop *loop = sysbuf_new<rtu_loop>();
    size_t len = strlen(name);
    loop->name = static_cast<char *>(sysbuf_get(len + 1));
    memcpy(loop->name, name, len + 1);

    loop->ev_peer = ev_loop_new(EVFLAG_AUTO);
    if (!loop->ev_peer) {
        log_error("create module loop error!");
        sysbuf_put(loop->name);
        sysbuf_delete(loop);
        return nullptr;
    }
    log_debug("Successfully created loop \"%s\"!", name);
    ev_set_userdata(loop->ev_peer, loop);

    ev_async_init(&loop->event_watcher, drain_queue);
    ev_async_start(loop->ev_peer, &loop->event_watcher);
    loop->modules = list_create();
    pthread_mutex_init(&loop->modules_lock, nullptr);
    pthread_mutex_init(&loop->watchers_lock, nullptr);
    // Negative means no measurement yet: check_cb skips its comparison and the watchdog does not
    // count the loop as dead.
    loop->save_time = -1.0;
    loop->refresh_time.store(-1.0);

    ev_check_init(&loop->check_watcher, check_cb);
    ev_check_start(loop->ev_peer, &loop->check_watcher);
    ev_idle_init(&loop->idle_watcher, idle_cb);
    // Armed by the loop's thread when it starts running.
    ev_timer_init(&loop->refresh_timer, refresh_cb, 1.0, 1.0);

    if (!rtu_loops) {
        rtu_loops = list_create();
        ev_signal_init(&exitsig, sigint_cb, SIGINT);
        ev_signal_start(loop->ev_peer, &exitsig);
    }
    list_append(rtu_loops, loop);
    return loop;
}

int rtu_loop_start(rtu_loop *loop, int async)
{
    if (!loop) {
        log_error("Loop must not be null!");
        return -1;
    }
    // One thread per loop: libev must never be run by two threads at once.
    if (loop->started.exchange(1)) {
        log_error("Loop %s is already started!", loop->name);
        return -1;
    }
    if (!async) {
        run_loop(loop);
        return 0;
    }
    thread_id tid;
    thread_create(&tid, nullptr, loop_thread, loop);
    pthread_detach(tid);
    // The loop's thread identity is in place before the caller goes on.
    life_wait([loop]() { return loop->thread_running.load() != 0; });
    return 0;
}

int rtu_start_loops()
{
    sys_state.store(SYS_STATE_RUN);
    for (node *n = rtu_loops ? rtu_loops->head : nullptr; n; n = n->next)
        if (rtu_loop_start(static_cast<rtu_loop *>(n->data), 1) != 0)
            break;

    // The watchdog.
    while (!stopped.load()) {
        double now = rtu_get_mono_time();
        for (node *n = rtu_loops ? rtu_loops->head : nullptr; n; n = n->next) {
            rtu_loop *loop = static_cast<rtu_loop *>(n->data);
            double stamp = loop->refresh_time.load(std::memory_order_relaxed);
            if (!(stamp > 0)) {
                loop->dead_count.store(0);
            } else if (now - stamp > 3.0) {
                // Counts watchdog passes, about one a second. With the last stamp at 100.0 and
                // passes at 103.5, 104.5 and so on, the first makes the count 1 and the thirtieth,
                // at 132.5, reaches the reboot. A fresh stamp in between sets the count back to 0.
                int count = loop->dead_count.fetch_add(1) + 1;
                log_error("Loop %s is dead for %f seconds!", loop->name, now - stamp);
                if (count >= 30 && enable_rst.load()) {
                    log_debug("thread %d is blocked. loop_rst_cnt: %d", loop->tid, loop_rst_cnt);
                    if (system("reboot") != 0) {
                        log_debug("system reboot failed.");
                        rtu_loop_destroy(rtu_get_loop("main"));
                    }
                }
            } else {
                loop->dead_count.store(0);
            }
        }
        // Timed from the start of the pass, so the checks do not lengthen the period; setting
        // stopped ends the sleep early.
        life_wait_until(now + 1.0, []() { return stopped.load() != 0; });
    }
    if (exiting.load()) {
        // SIGINT's path ends the process; nothing here may race its exit.
        for (;;)
            pause();
    }
    return 0;
}

rtu_loop *rtu_get_loop(const char *name)
{
    if (!name)
        return nullptr;
    for (node *n = rtu_loops ? rtu_loops->head : nullptr; n; n = n->next) {
        rtu_loop *loop = static_cast<rtu_loop *>(n->data);
        if (strncmp(loop->name, name, RTU_NAME_MAX) == 0)
            return loop;
    }
    return nullptr;
}

list *rtu_get_loops()
{
    return rtu_loops;
}

rtu_loop *rtu_get_current_loop()
{
    return tls_loop;
}

int rtu_loop_is_current(const rtu_loop *loop)
{
    if (!loop)
        return 0;
    if (loop->thread_running.load(std::memory_order_acquire))
        return tls_loop == loop;
    return rtu_is_main_thread() ? 1 : 0;
}

const char *rtu_loop_name(const rtu_loop *loop)
{
    return loop ? loop->name : nullptr;
}

// Copies the pointers under the lock so that callers can call into the modules without holding it.
// A module added later is not in the copy.
std::vector<rtu_module *> rtu_loop_modules_snapshot(rtu_loop *loop)
{
    std::vector<rtu_module *> out;
    if (!loop)
        return out;
    pthread_mutex_lock(&loop->modules_lock);
    for (node *n = loop->modules ? loop->modules->head : nullptr; n; n = n->next)
        out.push_back(static_cast<rtu_module *>(n->data));
    pthread_mutex_unlock(&loop->modules_lock);
    return out;
}

struct ev_loop *rtu_loop_ev(const rtu_loop *loop)
{
    return loop ? loop->ev_peer : nullptr;
}

list *rtu_loop_modules(const rtu_loop *loop)
{
    return loop ? loop->modules : nullptr;
}

int rtu_loop_post_event(rtu_loop *loop, rtu_event *event)
{
    if (!loop || !event)
        return -1;
    // A failed exchange reloads top, so next is set again on each try. Once the exchange succeeds,
    // the loop may consume and destroy the event at any moment, so nothing after it touches the
    // event.
    rtu_event *top = loop->queue_top.load(std::memory_order_relaxed);
    do {
        event->next = top;
    } while (!loop->queue_top.compare_exchange_weak(top, event));
    // One wake-up per batch: the drain empties the queue before it returns,
    // so only a post onto an empty queue of a loop not draining wakes it.
    if (!top && !loop->draining.load())
        ev_async_send(loop->ev_peer, &loop->event_watcher);
    return 0;
}

void rtu_loop_consume_event(rtu_loop *loop, rtu_event *event)
{
    if (!loop || !event)
        return;
    switch (event->id) {
    case EVENT_SYS_LOOP_CALL: {
        rtu_loop_call *call = static_cast<rtu_loop_call *>(event->data);
        if (call && call->fn)
            call->fn(loop, call->arg, call->gen, call->when);
        return;
    }
    case EVENT_SYS_MODULE_CALLBACK: {
        rtu_callback *cb = static_cast<rtu_callback *>(event->data);
        if (cb && cb->handler) {
            // Saved and put back rather than cleared, so a callback that consumes another event
            // inside it finds its own module again.
            rtu_module *saved = rtu_tls_module;
            rtu_tls_module = cb->module;
            cb->handler(cb->module, cb->arg);
            rtu_tls_module = saved;
        }
        return;
    }
    case EVENT_SYS_ASYNC_CALLBACK:
        rtu_task_complete(event);
        return;
    default:
        rtu_evctx_deliver(loop, event);
    }
}

int rtu_loop_run_on(rtu_loop *loop, rtu_loop_call_fn fn, void *arg, unsigned gen, double when)
{
    if (!loop || !fn)
        return -1;
    // A direct call overtakes the events already waiting in the queue; where order counts, use
    // rtu_loop_queue_call.
    if (rtu_loop_is_current(loop)) {
        fn(loop, arg, gen, when);
        return 0;
    }
    return rtu_loop_queue_call(loop, fn, arg, gen, when);
}

// Queues even on the loop's own thread, so fn runs only after the current handler returns. Only
// the pointer arg is stored: what it points at must live until fn has run.
int rtu_loop_queue_call(rtu_loop *loop, rtu_loop_call_fn fn, void *arg, unsigned gen,
                        double when)
{
    if (!loop || !fn)
        return -1;
    rtu_loop_call *call = static_cast<rtu_loop_call *>(sysbuf_get(sizeof(rtu_loop_call)));
    call->fn = fn;
    call->arg = arg;
    call->gen = gen;
    call->when = when;
    rtu_event *ev = rtu_event_alloc();
    ev->id = EVENT_SYS_LOOP_CALL;
    ev->data = call;
    ev->kind = RTU_EVDATA_CALL;
    if (rtu_loop_post_event(loop, ev) != 0) {
        rtu_event_destroy(ev);
        return -1;
    }
    return 0;
}

int rtu_loop_add_module(rtu_loop *loop, rtu_module *module)
{
    if (!loop || !module) {
        log_error("Either loop or module should not be empty!");
        return -1;
    }
    module->loop = loop;
    pthread_mutex_lock(&loop->modules_lock);
    list_append(loop->modules, module);
    pthread_mutex_unlock(&loop->modules_lock);
    return 0;
}

void rtu_loop_destroy(rtu_loop *loop)
{
    if (!loop)
        return;
    // Asked again (the watchdog repeats it every second): the first request
    // is on its way or done.
    if (loop->destroy_requested.exchange(1))
        return;
    // When this is handed over, a blocked loop breaks only once its present handler returns.
    rtu_loop_run_on(loop, loop_break_call, nullptr, 0, 0.0);
}

void rtu_destroy_all_loop()
{
    for (node *n = rtu_loops ? rtu_loops->head : nullptr; n; n = n->next)
        rtu_loop_destroy(static_cast<rtu_loop *>(n->data));
    // Set once the requests are made, not once the loops have ended: some may still be running
    // when the watchdog leaves.
    stopped.store(1);
    life_signal();
}

// Renews the stamp although the loop is not idle, so the watchdog's next pass sets dead_count back
// to 0. A proc without a loop is ignored.
void proc_tick_inc(proc *p)
{
    rtu_module *m = p;
    if (m && m->loop)
        m->loop->refresh_time.store(rtu_get_mono_time(), std::memory_order_relaxed);
}

// Counting goes on while this is 0, so setting it back to 1 with a loop already at 30 or more
// brings the reboot on the next pass.
void rtu_enable_block_rst(int value)
{
    enable_rst.store(value);
}

thpool_ *get_threadpool()
{
    return thpool;
}

// -1.0 stands both for a null loop and for one that has not been stamped yet.
double rtu_loop_refresh_time(const rtu_loop *loop)
{
    return loop ? loop->refresh_time.load() : -1.0;
}

int rtu_loop_dead_count(const rtu_loop *loop)
{
    return loop ? loop->dead_count.load() : 0;
}
