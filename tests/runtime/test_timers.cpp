// Timers, descriptor watchers and procs started at run time, driven from
// their own loop's thread and from other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/sysbuf.h"
#include "runtime/rtu_internal.h"
#include "support_rt.h"

namespace {

using clk = std::chrono::steady_clock;

double ms_since(clk::time_point t)
{
    return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt_capture_log();
        rt_register_probe();
        rt_setup_config("main,x,y,can", 2);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        px = static_cast<probe_proc *>(rtu_module_create("probe", "px", "x")->proc);
        py = static_cast<probe_proc *>(rtu_module_create("probe", "py", "y")->proc);
        sys_state.store(SYS_STATE_PREPARE);
        rt_start_loops_no_watchdog();
    }

    void TearDown() override { release_x(); }

    // Keeps loop x busy from now until release_x() (returns once it is
    // held). A busy machine cannot end the hold early; a failed test cannot
    // hold it for ever.
    void hold_x()
    {
        x_held = 0;
        x_release = 0;
        rtu_loop_queue_call(rt_loop("x"), [](rtu_loop *, void *, unsigned, double) {
            x_held = 1;
            auto end = clk::now() + std::chrono::seconds(60);
            while (!x_release.load() && clk::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }, nullptr, 0, 0.0);
        ASSERT_TRUE(rt_wait_until([]() { return x_held.load() == 1; }, 30));
    }
    void release_x() { x_release = 1; }

    static inline std::atomic<int> x_held{0}, x_release{0};
    probe_proc *px = nullptr, *py = nullptr;
};

struct fired {
    std::atomic<int> count{0};
    std::atomic<double> at_ms{-1};
    clk::time_point t0;
    std::string loop;
};

void fired_cb(void *arg)
{
    fired *f = static_cast<fired *>(arg);
    f->at_ms = ms_since(f->t0);
    rtu_loop *l = rtu_get_current_loop();
    f->loop = l ? rtu_loop_name(l) : "?";
    f->count++;
}

TEST_F(Timers, OneShotStatusAndRestart)
{
    fired f;
    timer *t = nullptr;
    ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() {
        t = sys_timer_create(px, &f, fired_cb);
        f.t0 = clk::now();
        EXPECT_EQ(sys_timer_start(t, 300), 0);
        EXPECT_NE(sys_timer_status(t), 0);
        // On the loop's own thread, so it cannot fire in between, however
        // long the machine keeps this thread waiting.
        sleep_ms(150);
        // Started again: the expiry moves to 300 ms after the second start.
        sys_timer_start(t, 300);
    }));
    ASSERT_TRUE(rt_wait_until([&]() { return f.count.load() == 1; }, 30));
    EXPECT_GE(f.at_ms.load(), 440);
    EXPECT_EQ(f.loop, "x");
    EXPECT_EQ(sys_timer_status(t), 0);
    sleep_ms(400);
    EXPECT_EQ(f.count.load(), 1);  // one-shot
}

struct rearm {
    timer *t;
    std::atomic<int> count{0};
    clk::time_point t0;
    std::atomic<double> total_ms{0};
    std::atomic<double> latest_due_ms{0};
};

// When the re-armed timer is due, counted from the loop time of the
// iteration that entered its handler (`entry`, libev's time then): what the
// loop holds, not what a busy machine makes of it.
double due_after_handler_entry_ms(timer *t, double entry)
{
    struct ev_loop *el = t->tm.ev_loop;
    return (ev_timer_remaining(el, &t->tm.ev_peer) + ev_now(el) - entry) * 1000.0;
}

void rearm_cb(void *arg)
{
    rearm *r = static_cast<rearm *>(arg);
    double entry = ev_now(r->t->tm.ev_loop);
    // A handler that takes a while: the cadence must not drift by it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (r->count.load() + 1 < 10) {
        sys_timer_start(r->t, 50);
        r->latest_due_ms = std::max(r->latest_due_ms.load(), due_after_handler_entry_ms(r->t, entry));
    } else {
        r->total_ms = ms_since(r->t0);
    }
    r->count++;  // last: the test reads the rest once it sees the count
}

TEST_F(Timers, ReArmedFromItsHandlerKeepsCadence)
{
    rearm r;
    ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() {
        r.t = sys_timer_create(px, &r, rearm_cb);
        r.t0 = clk::now();
        sys_timer_start(r.t, 50);
    }));
    ASSERT_TRUE(rt_wait_until([&]() { return r.count.load() == 10; }, 30));
    // Each expiry is 50 ms after its handler was entered (the loop carries
    // that time over to the monotonic clock, which costs two clock reads);
    // counting from the end of the handler would put it 70 ms or more after
    // (all the slack a preempted clock read may take).
    EXPECT_GT(r.latest_due_ms.load(), 0);
    EXPECT_LT(r.latest_due_ms.load(), 70.0);
    // Ten periods of 50 ms and the last handler's 20 ms at the least.
    EXPECT_GE(r.total_ms.load(), 515);
}

TEST_F(Timers, StartedAfterALongHandlerCountsFromTheStart)
{
    fired f;
    timer *t = nullptr;
    ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() {
        t = sys_timer_create(px, &f, fired_cb);
        sleep_ms(300);
        f.t0 = clk::now();
        sys_timer_start(t, 100);
    }));
    ASSERT_TRUE(rt_wait_until([&]() { return f.count.load() == 1; }, 30));
    EXPECT_GE(f.at_ms.load(), 95);
}

// Stopped from another loop's thread while the owning loop is busy and the
// expiry is already due: it never fires, and its status says so at once.
TEST_F(Timers, StoppedFromAnotherThreadNeverFires)
{
    struct row {
        const char *name;
        bool destroy;
    } rows[] = {{"stop", false}, {"destroy", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fired f;
        timer *t = nullptr;
        ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() {
            t = sys_timer_create(px, &f, fired_cb);
            sys_timer_start(t, 50);
        }));
        hold_x();
        sleep_ms(100);  // due now, but loop x cannot run it yet
        ASSERT_TRUE(rt_run_on(rt_loop("y"), [&]() {
            if (r.destroy) {
                sys_timer_destroy(t);
            } else {
                sys_timer_stop(t);
                EXPECT_EQ(sys_timer_status(t), 0);
            }
        }));
        release_x();
        ASSERT_TRUE(rt_flush_all());
        EXPECT_EQ(f.count.load(), 0);
        if (!r.destroy)
            sys_timer_destroy(t);
    }
    ASSERT_TRUE(rt_flush_all());
}

// Started from another loop's thread while the owning loop is busy: the
// expiry is the one asked for at the call.
TEST_F(Timers, StartedFromAnotherThreadKeepsItsExpiry)
{
    fired f;
    timer *t = nullptr;
    ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() { t = sys_timer_create(px, &f, fired_cb); }));
    hold_x();
    ASSERT_TRUE(rt_run_on(rt_loop("y"), [&]() {
        f.t0 = clk::now();
        sys_timer_start(t, 100);
        EXPECT_NE(sys_timer_status(t), 0);
    }));
    sleep_ms(150);  // past its expiry while loop x is held
    release_x();
    // Loop x takes the start behind the hold and then this call: the timer
    // has fired or is due at once, not 100 ms after the start reached it.
    double remaining_ms = -1;
    int fired_before = -1;
    ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() {
        fired_before = f.count.load();
        remaining_ms = ev_timer_remaining(t->tm.ev_loop, &t->tm.ev_peer) * 1000.0;
    }));
    if (fired_before == 0) {
        EXPECT_LE(remaining_ms, 0.0);
    }
    ASSERT_TRUE(rt_wait_until([&]() { return f.count.load() == 1; }, 30));
    EXPECT_GE(f.at_ms.load(), 100);
    EXPECT_EQ(f.loop, "x");
}

TEST_F(Timers, FrameworkLayerArguments)
{
    int arg = 0;
    EXPECT_EQ(rtu_timer_create(px, 1, 0, nullptr, &arg), nullptr);
    EXPECT_EQ(rt_log_count("Timer handler must be provided!"), 1);
    EXPECT_EQ(rtu_timer_create(px, 1, 0, fired_cb, nullptr), nullptr);
    EXPECT_EQ(rt_log_count("Timer callback argument must be specified!"), 1);
    // In seconds, in the module's loop (loop "main" without a module).
    fired f;
    f.t0 = clk::now();
    rtu_timer *t = rtu_timer_create(nullptr, 0.05, 0, fired_cb, &f);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rtu_timer_start(t), 0);
    ASSERT_TRUE(rt_wait_until([&]() { return f.count.load() == 1; }, 30));
    EXPECT_EQ(f.loop, "main");
    EXPECT_GE(f.at_ms.load(), 45);
    rtu_timer_destroy(t);
    sys_timer_start(nullptr, 10);  // ignored
}

// ---------------------------------------------------------------- descriptors

struct fd_seen {
    std::atomic<int> calls{0};
    std::string loop;
    int read_per_call = 1;
};

void fd_read_one(int fd, void *arg)
{
    fd_seen *s = static_cast<fd_seen *>(arg);
    char c;
    if (read(fd, &c, 1) == 1) {
        rtu_loop *l = rtu_get_current_loop();
        s->loop = l ? rtu_loop_name(l) : "?";
        s->calls++;
    }
}

TEST_F(Timers, DescriptorLevelTriggeredAndSecondWatchRefused)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    fd_seen first, second;
    EXPECT_EQ(rtu_module_register_fd(px, p[0], fd_read_one, &first), 0);
    EXPECT_EQ(rtu_module_register_fd(px, p[0], fd_read_one, &second), -1);
    EXPECT_EQ(rt_log_count("Must unregister same fd " + std::to_string(p[0]) +
                           " before register again!"),
              1);
    EXPECT_EQ(rtu_module_register_fd(px, p[0], nullptr, &second), -1);
    EXPECT_EQ(rt_log_count("FD handler must not be empty!"), 1);
    // Three bytes, one read per call: called three times.
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    ASSERT_TRUE(rt_wait_until([&]() { return first.calls.load() == 3; }, 30));
    EXPECT_EQ(first.loop, "x");
    EXPECT_EQ(second.calls.load(), 0);
    EXPECT_EQ(rtu_module_unregister_fd(px, p[0]), 0);
    // Watched in two loops at once: both work. Each handler leaves the
    // byte and stops watching, so both see it readable.
    struct once {
        rtu_module *m;
        std::atomic<int> calls{0};
    };
    static once in_x, in_y;
    in_x.m = px;
    in_y.m = py;
    auto once_handler = [](int fd, void *arg) {
        once *o = static_cast<once *>(arg);
        o->calls++;
        rtu_module_unregister_fd(o->m, fd);
    };
    EXPECT_EQ(rtu_module_register_fd(px, p[0], once_handler, &in_x), 0);
    EXPECT_EQ(rtu_module_register_fd(py, p[0], once_handler, &in_y), 0);
    ASSERT_EQ(write(p[1], "0", 1), 1);
    ASSERT_TRUE(rt_wait_until([&]() { return in_x.calls == 1 && in_y.calls == 1; }, 30));
    close(p[1]);
}

// Unregistered from another thread while data waits and the loop is busy:
// no handler runs afterwards; the closing form closes only after the stop.
TEST_F(Timers, UnregisterFromAnotherThread)
{
    for (bool close_it : {false, true}) {
        SCOPED_TRACE(close_it ? "unregister and close" : "unregister");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        fd_seen s;
        ASSERT_EQ(rtu_module_register_fd(px, p[0], fd_read_one, &s), 0);
        hold_x();
        ASSERT_EQ(write(p[1], "zz", 2), 2);
        ASSERT_TRUE(rt_run_on(rt_loop("y"), [&]() {
            if (close_it)
                EXPECT_EQ(rtu_module_unregister_close_fd(px, p[0]), 0);
            else
                EXPECT_EQ(rtu_module_unregister_fd(px, p[0]), 0);
        }));
        release_x();
        ASSERT_TRUE(rt_flush_all());
        EXPECT_EQ(s.calls.load(), 0);
        EXPECT_EQ(fcntl(p[0], F_GETFD) == -1, close_it);
        if (!close_it)
            close(p[0]);
        close(p[1]);
    }
}

struct proc_fd_seen {
    std::atomic<int> calls{0};
    proc *who = nullptr;
};
proc_fd_seen pfs;

int proc_fd_handler(int fd, proc *p)
{
    char c;
    if (read(fd, &c, 1) == 1) {
        pfs.who = p;
        pfs.calls++;
    }
    return 0;
}

void main_fd_handler(int fd, void *data)
{
    fd_read_one(fd, data);
}

TEST_F(Timers, ModuleAndProcForms)
{
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    fd_seen m;
    EXPECT_EQ(mainloop_register_fd(a[0], main_fd_handler, &m), 0);
    EXPECT_EQ(rt_log_count("MAINLOOP FD REGISTERED! " + std::to_string(a[0])), 1);
    EXPECT_EQ(proc_register_fd(px, b[0], proc_fd_handler), 0);
    EXPECT_EQ(rt_log_count("PROC proc-probe FD REGISTERED! " + std::to_string(b[0])), 1);
    // A refused watch still answers 0.
    EXPECT_EQ(proc_register_fd(px, b[0], proc_fd_handler), 0);
    ASSERT_EQ(write(a[1], "a", 1), 1);
    ASSERT_EQ(write(b[1], "b", 1), 1);
    ASSERT_TRUE(rt_wait_until([&]() { return m.calls == 1 && pfs.calls == 1; }, 30));
    EXPECT_EQ(m.loop, "main");
    EXPECT_EQ(pfs.who, px);
    EXPECT_EQ(mainloop_unregister_fd(a[0]), 0);
    EXPECT_EQ(proc_unregister_fd(px, b[0]), 0);
    ASSERT_EQ(write(a[1], "a", 1), 1);
    ASSERT_EQ(write(b[1], "b", 1), 1);
    sleep_ms(100);
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(m.calls.load(), 1);
    EXPECT_EQ(pfs.calls.load(), 1);
}

// ---------------------------------------------------------------- proc_start

struct started_seen {
    std::string prepare_loop;
    std::atomic<int> events{0};
    std::string event_loop;
    fired f;
};
started_seen ss;
const int EV_LATE = 0x02000F30;

void late_handler(event *, proc *)
{
    rtu_loop *l = rtu_get_current_loop();
    ss.event_loop = l ? rtu_loop_name(l) : "?";
    ss.events++;
}

TEST_F(Timers, ProcStartedAtRunTimeFromAnotherLoop)
{
    int result = 1;
    proc *p = nullptr;
    ASSERT_TRUE(rt_run_on(rt_loop("x"), [&]() {
        p = proc_create("probe");
        ASSERT_NE(p, nullptr);
        static_cast<probe_proc *>(p)->on_prepare = [](probe_proc *self) {
            rtu_loop *l = rtu_get_current_loop();
            ss.prepare_loop = l ? rtu_loop_name(l) : "?";
            proc_event_register(self, EV_LATE, late_handler);
            timer *t = sys_timer_create(self, &ss.f, fired_cb);
            ss.f.t0 = clk::now();
            sys_timer_start(t, 50);
            return 0;
        };
        result = proc_start(p);
    }));
    EXPECT_EQ(result, 0);
    // Its prepare ran on the caller's thread; it lives in loop "can".
    EXPECT_EQ(ss.prepare_loop, "x");
    EXPECT_STREQ(rtu_loop_name(static_cast<rtu_module *>(p)->loop), "can");
    EXPECT_STREQ(octstr_get_cstr(static_cast<rtu_module *>(p)->name), "can-dev");
    EXPECT_STREQ(static_cast<rtu_module *>(p)->type, "can-dev");
    EXPECT_EQ(event_add(EV_LATE, nullptr), 0);
    ASSERT_TRUE(rt_wait_until([]() { return ss.events == 1 && ss.f.count == 1; }, 30));
    EXPECT_EQ(ss.event_loop, "can");
    EXPECT_EQ(ss.f.loop, "can");
}

TEST(ProcStart, WithoutLoopCan)
{
    rt_capture_log();
    rt_register_probe();
    rt_setup_config("main,x", 0);
    rtu_create_loops();
    proc *p = proc_create("probe");
    ASSERT_NE(p, nullptr);
    static bool prepared = false;
    static_cast<probe_proc *>(p)->on_prepare = [](probe_proc *) {
        prepared = true;
        return 0;
    };
    EXPECT_EQ(proc_start(p), -1);
    EXPECT_FALSE(prepared);
    EXPECT_EQ(rt_log_count("No loop found!"), 1);
    EXPECT_EQ(proc_create("nosuch"), nullptr);
    // A proc that was never bound stays its creator's.
    if (!static_cast<rtu_module *>(p)->loop)
        sysbuf_delete(static_cast<probe_proc *>(p));
}

}  // namespace

namespace {

// A prepare that starts a proc in loop "can", a loop prepared later: the
// started proc is prepared once, by proc_start.
int started_prepares = 0;

TEST(ProcStart, FromAPrepareOperationPreparesOnce)
{
    rt_capture_log();
    rt_register_probe();
    rt_setup_config("main,x,can", 0);
    rtu_create_loops();
    probe_proc *starter = static_cast<probe_proc *>(rtu_module_create("probe", "s", "x")->proc);
    starter->on_prepare = [](probe_proc *) {
        proc *p = proc_create("probe");
        static_cast<probe_proc *>(p)->on_prepare = [](probe_proc *) {
            started_prepares++;
            return 0;
        };
        return proc_start(p);
    };
    sys_state.store(SYS_STATE_PREPARE);
    rtu_prepare_modules();
    EXPECT_EQ(started_prepares, 1);
    EXPECT_NE(rtu_get_module("can-dev"), nullptr);
}

}  // namespace
