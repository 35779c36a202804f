/*
 * Gives the runtime's tests a throwaway configuration, a log they can read back and ways to work
 * with loops on other threads. One temporary directory, made on first need and removed at exit,
 * holds both the configuration and the log. Log checks read the whole file afresh, and waits poll
 * a condition until a time-out. Code meant for a loop is queued to it while the caller sleeps
 * until it has run, so the loops must already be started. The rest supplies event operations and a
 * proc type whose behaviour tests plug in as function pointers.
 */
#include "support_rt.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "base/config_manager.h"
#include "base/list.h"
#include "base/log.h"
#include "base/sysbuf.h"
#include "runtime/rtu_internal.h"

namespace {
// Empty until make_dir has run; afterwards it ends in a slash, so file names are simply appended.
std::string g_dir;
std::string g_log_path;

// Deletes recursively, hence the check that the path starts with the prefix make_dir uses. The
// error code keeps a failed removal from throwing during exit.
void remove_dir()
{
    if (!g_dir.empty() && g_dir.rfind("/tmp/kxb_rt_", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
}

void make_dir()
{
    // mkdtemp writes the final name into this array, so it cannot be a constant string.
    char tmpl[] = "/tmp/kxb_rt_XXXXXX";
    char *d = mkdtemp(tmpl);
    if (!d)
        abort();
    g_dir = std::string(d) + "/";
    atexit(remove_dir);
}
}  // namespace

// Goes up in deep_create and down in deep_destroy; back at its earlier value, it shows that no
// copy leaked.
std::atomic<int> rt_deep_live{0};

const std::string &rt_dir()
{
    return g_dir;
}

std::string rt_setup_config(const char *loop_names, int threads_in_pool, const char *task_xml,
                            const char *extra_main, const char *extra_manager)
{
    if (g_dir.empty())
        make_dir();
    std::ofstream cfg(g_dir + "config.xml");
    cfg << "<config>\n<array name=\"config_manager\">\n"
        << "<key name=\"loop_names\">" << loop_names << "</key>\n"
        << "<key name=\"threads_in_pool\">" << threads_in_pool << "</key>\n"
        << extra_manager << "</array>\n";
    if (task_xml)
        cfg << "<array name=\"taskloader\"><key name=\"task_config\">task.xml</key></array>\n";
    cfg << extra_main << "</config>\n";
    // Closing writes out the buffered text before config_manager_init reads the file.
    cfg.close();
    if (task_xml) {
        std::ofstream t(g_dir + "task.xml");
        t << task_xml;
    }
    // The sidecar table points into the temporary directory too.
    static std::string md5a, md5b, sysa, sysb;
    // md5path keeps bare pointers into these strings, so they are static and outlive the call. A
    // repeated call assigns them again and then renews the pointers.
    sysa = g_dir + "sys_config.xml";
    sysb = g_dir + "sys_config_bak.xml";
    md5a = g_dir + "md5_sys_config";
    md5b = g_dir + "md5_sys_config_bak";
    md5path[0] = {sysa.c_str(), md5a.c_str()};
    md5path[1] = {sysb.c_str(), md5b.c_str()};
    confpath_set(g_dir.c_str());
    config_manager_init((g_dir + "config.xml").c_str());
    return g_dir;
}

void rt_capture_log()
{
    if (g_dir.empty())
        make_dir();
    g_log_path = g_dir + "log.txt";
    int fd = open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0)
        abort();
    // From here on everything written to standard error lands in the file, including plain fprintf
    // output from tests.
    dup2(fd, 2);
    close(fd);
    log_init_path("/nonexistent", "KXB", LOG_LEVEL_DEBUG, LOG_OPT_STDERR | LOG_OPT_NOSOCKET);
}

std::string rt_log_text()
{
    std::ifstream f(g_log_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the position would never advance.
int rt_log_count(const std::string &needle)
{
    std::string text = rt_log_text();
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

bool rt_wait_log(const std::string &needle, double timeout_s, int times)
{
    return rt_wait_until([&]() { return rt_log_count(needle) >= times; }, timeout_s);
}

// Uses the steady clock, so tests that set the wall clock do not change the time-out. The
// condition is tried once more after the deadline, in case it came true during the last sleep.
bool rt_wait_until(const std::function<bool()> &pred, double timeout_s)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void rt_start_loops_no_watchdog()
{
    // The state is set before any loop starts, so no handler runs under the earlier one.
    sys_state.store(SYS_STATE_RUN);
    list *loops = rtu_get_loops();
    for (node *n = loops ? loops->head : nullptr; n; n = n->next)
        rtu_loop_start(static_cast<rtu_loop *>(n->data), 1);
}

namespace {
// Shared by the waiting caller and the loop's thread; the mutex guards done.
struct run_ctx {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void run_call(rtu_loop *, void *arg, unsigned, double)
{
    run_ctx *c = static_cast<run_ctx *>(arg);
    c->fn();
    // The lock is taken only after fn has returned. Setting done under it means the caller cannot
    // miss the wake-up between its check and its sleep.
    std::lock_guard<std::mutex> g(c->m);
    c->done = true;
    c->cv.notify_all();
}
}  // namespace

bool rt_run_on(rtu_loop *loop, const std::function<void()> &fn)
{
    // On the heap, because after a time-out the loop may still use it when this function has
    // returned.
    auto *c = new run_ctx;
    c->fn = fn;
    if (rtu_loop_queue_call(loop, run_call, c, 0, 0.0) != 0)
        return false;
    std::unique_lock<std::mutex> lk(c->m);
    // The condition covers a call that finished before the wait began, as well as spurious
    // wake-ups.
    bool ok = c->cv.wait_for(lk, std::chrono::seconds(10), [c]() { return c->done; });
    // A mutex must not be destroyed while it is locked.
    lk.unlock();
    if (ok)
        delete c;  // left behind on a time-out: the loop may still run it
    return ok;
}

bool rt_hold_idle_stamps(rtu_loop *loop)
{
    // libev loops are not thread-safe, so the watchers are stopped on the loop's own thread.
    return rt_run_on(loop, [loop]() {
        ev_timer_stop(loop->ev_peer, &loop->refresh_timer);
        ev_idle_stop(loop->ev_peer, &loop->idle_watcher);
        loop->refresh_time.store(1.0);
    });
}

bool rt_flush_all()
{
    // Twice: what a handler queued to an earlier loop during the first pass
    // is consumed by the second.
    for (int pass = 0; pass < 2; pass++) {
        list *loops = rtu_get_loops();
        for (node *n = loops ? loops->head : nullptr; n; n = n->next)
            if (!rt_run_on(static_cast<rtu_loop *>(n->data), []() {}))
                return false;
    }
    return true;
}

rtu_loop *rt_loop(const char *name)
{
    return rtu_get_loop(name);
}

// ---------------------------------------------------------------- events

namespace {
// Copies the whole record by value and then puts the new id in place of the source's. Without a
// source there is no event.
event *flat_create(int id, const event *source)
{
    if (!source)
        return nullptr;
    rt_flat *c = static_cast<rt_flat *>(sysbuf_get(sizeof(rt_flat)));
    memcpy(c, source, sizeof(rt_flat));
    c->e.name = id;
    return &c->e;
}

const event_ops flat_ops = {flat_create, nullptr, sizeof(rt_flat)};

event *deep_create(int id, const event *source)
{
    if (!source)
        return nullptr;
    // Valid because the event header is the first member of rt_deep.
    const rt_deep *s = reinterpret_cast<const rt_deep *>(source);
    rt_deep *c = static_cast<rt_deep *>(sysbuf_get(sizeof(rt_deep)));
    *c = *s;
    // The plain copy above shares the source's string; without a duplicate, deep_destroy would
    // free it for both.
    c->s = octstr_duplicate(s->s);
    c->e.name = id;
    rt_deep_live.fetch_add(1);
    return &c->e;
}


// The string goes first, since its pointer is read from the record that is then given back.
void deep_destroy(event *e)
{
    rt_deep *d = reinterpret_cast<rt_deep *>(e);
    octstr_destroy(d->s);
    sysbuf_put(d);
    rt_deep_live.fetch_sub(1);
}

const event_ops deep_ops = {deep_create, deep_destroy, sizeof(rt_deep)};

// Copies the header alone, so nothing beyond it may be read from the result.
event *hdr_create(int id, const event *source)
{
    if (!source)
        return nullptr;
    event *c = static_cast<event *>(sysbuf_get(sizeof(event)));
    *c = *source;
    c->name = id;
    return c;
}

const event_ops hdr_ops = {hdr_create, nullptr, sizeof(event)};
const event_ops bare_ops = {nullptr, nullptr, sizeof(event)};
}  // namespace

void rt_register_test_events()
{
    // The copies name their table (ops), as the catalogue's do.
    event_ops_register(TEV_FLAT, &flat_ops);
    event_ops_register(TEV_DEEP, &deep_ops);
    event_ops_register(TEV_HDR, &hdr_ops);
    event_ops_register(TEV_BAREOPS, &bare_ops);
}

// ---------------------------------------------------------------- probe proc

namespace {
// A probe without on_prepare reports 0.
int probe_prepare(proc *p)
{
    probe_proc *pp = static_cast<probe_proc *>(p);
    return pp->on_prepare ? pp->on_prepare(pp) : 0;
}

void probe_callback(proc *p, void *data)
{
    probe_proc *pp = static_cast<probe_proc *>(p);
    if (pp->on_callback)
        pp->on_callback(pp, data);
}

const proc_ops probe_ops = {probe_prepare, probe_callback, nullptr, nullptr};

proc *probe_create()
{
    probe_proc *p = sysbuf_new<probe_proc>();
    p->ops = &probe_ops;
    return p;
}

proc_module_info probe_info = {"proc-probe", probe_create, nullptr, nullptr};
}  // namespace

void rt_register_probe()
{
    proc_module_register(&probe_info);
}

// Gives null if the module does not exist or has no proc. The cast is unchecked, so name must
// belong to a module of type "proc-probe".
probe_proc *rt_probe(const char *name)
{
    rtu_module *m = rtu_get_module(name);
    return m && m->proc ? static_cast<probe_proc *>(m->proc) : nullptr;
}

