// Start-up: what SYS_STATE_INIT records, the replay, prepare order, and the
// recorded events reaching subscriptions made in prepare.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "base/sysbuf.h"
#include "support_rt.h"

namespace {

std::mutex m;
std::vector<std::string> happened;

void note(const std::string &s)
{
    std::lock_guard<std::mutex> g(m);
    happened.push_back(s);
}

std::vector<std::string> notes()
{
    std::lock_guard<std::mutex> g(m);
    return happened;
}

int index_of(const std::vector<std::string> &v, const std::string &s)
{
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == s)
            return static_cast<int>(i);
    return -1;
}

const int EV_INIT = 0x02000F20;     // posted in SYS_STATE_INIT
const int EV_PREPARE = 0x02000F21;  // posted during prepare
const int EV_SEND = 0x02000F22;     // proc_event_send in INIT and PREPARE

using clk = std::chrono::steady_clock;
clk::time_point replay_time;
std::atomic<long> init_timer_fired_ms{-1};

int pipe_main[2];
int pipe_proc[2];

// ---- the older module: everything its create does is recorded
void main_fd(int fd, void *)
{
    char c;
    if (read(fd, &c, 1) == 1)
        note("main fd");
}

void main_event(event *e, void *data)
{
    note(std::string(static_cast<const char *>(data)) + " " + std::to_string(e->name - 0x02000F20));
}

void init_timer_cb(void *)
{
    init_timer_fired_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - replay_time).count();
}

struct module *older_create(module_info *)
{
    module *mod = sysbuf_new<module>();
    mainloop_register_fd(pipe_main[0], main_fd, nullptr);
    event_register(EV_INIT, main_event, const_cast<char *>("old"));
    event_register(EV_PREPARE, main_event, const_cast<char *>("old"));
    timer *t = sys_timer_create(nullptr, nullptr, init_timer_cb);
    sys_timer_start(t, 300);
    event_add(EV_INIT, nullptr);
    // Acts at once, but nothing is subscribed yet: reaches nobody.
    EXPECT_EQ(rtu_post_event(EV_SEND, nullptr), 0);
    return mod;
}

module_info older_info = {"older", older_create};

// ---- the proc type "proc-starter"
struct starter : proc {
    int prepared;
    timer *t;  // kept, as a proc keeps its timers
};

int starter_fd(int fd, proc *p)
{
    char c;
    if (read(fd, &c, 1) == 1)
        note(std::string(octstr_get_cstr(p->name)) + " fd");
    return 0;
}

void starter_event(event *e, proc *p)
{
    note(std::string(octstr_get_cstr(p->name)) + " " + std::to_string(e->name - 0x02000F20) +
         (rtu_get_current_loop() ? "" : " on main thread"));
}

void proc_timer_cb(void *data)
{
    note(std::string("timer ") + octstr_get_cstr(static_cast<proc *>(data)->name));
}

int starter_prepare(proc *p)
{
    std::string name = octstr_get_cstr(p->name);
    note("prepare " + name);
    // Subscriptions made in prepare act at once and still get EV_INIT.
    proc_event_register(p, EV_PREPARE, starter_event);
    proc_event_register(p, EV_INIT, starter_event);
    proc_event_register(p, EV_SEND, starter_event);
    // The last prepare posts, so that every prepare-time subscription
    // exists.
    if (name == "S2")
        event_add(EV_PREPARE, nullptr);
    // On the main thread before any loop runs: S3's own loop on the spot (S3
    // itself excluded).
    if (name == "S3")
        proc_event_send(p, EV_SEND, nullptr);
    return name == "S3" ? -1 : 0;
}

const proc_ops starter_ops = {starter_prepare, nullptr, nullptr, nullptr};

proc *starter_create()
{
    starter *s = sysbuf_new<starter>();
    s->ops = &starter_ops;
    // All recorded: the proc is not in a loop yet.
    proc_register_fd(s, pipe_proc[0], starter_fd);
    proc_event_register(s, EV_INIT, starter_event);
    s->t = sys_timer_create(s, s, proc_timer_cb);
    sys_timer_start(s->t, 10);
    return s;
}

proc_module_info starter_info = {"proc-starter", starter_create, nullptr, nullptr};

const char *task_xml =
    "<task>\n"
    "  <module type=\"starter\" name=\"S1\" loop=\"x\" active=\"1\"/>\n"
    "  <module type=\"starter\" name=\"S0\" loop=\"nosuch\" active=\"1\"/>\n"
    "  <module type=\"starter\" name=\"S2\" loop=\"y\" active=\"1\"/>\n"
    "  <module type=\"starter\" name=\"S3\" loop=\"x\" active=\"1\"/>\n"
    "</task>\n";

TEST(Startup, RecordReplayPrepareAndRedo)
{
    rt_capture_log();
    // Non-blocking: two loops watch the proc pipe, and the one that loses
    // the byte must not block its loop in read().
    ASSERT_EQ(pipe2(pipe_main, O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(pipe_proc, O_NONBLOCK), 0);
    // Both ends readable from the start: the watches act only after replay.
    ASSERT_EQ(write(pipe_main[1], "a", 1), 1);
    ASSERT_EQ(write(pipe_proc[1], "b", 1), 1);
    module_register(&older_info);
    proc_module_register(&starter_info);
    rt_setup_config("main,x,y,can", 0, task_xml);
    rtu_enable_block_rst(0);

    rtu_create_loops();
    EXPECT_EQ(sys_state.load(), SYS_STATE_INIT);
    module_startup();
    rtu_load_modules();
    EXPECT_EQ(sys_state.load(), SYS_STATE_PREPARE);
    EXPECT_EQ(rt_log_count("Load Module S0 fail!"), 1);

    // Nothing was acted on in state 0.
    EXPECT_EQ(rt_log_count("FD REGISTERED"), 0);

    usleep(200 * 1000);
    replay_time = clk::now();
    do_pendings();
    // Main descriptors before proc descriptors; S0's records dropped.
    std::string text = rt_log_text();
    size_t main_fd_line = text.find("MAINLOOP FD REGISTERED! " + std::to_string(pipe_main[0]));
    size_t proc_fd_line = text.find("PROC proc-starter FD REGISTERED! " + std::to_string(pipe_proc[0]));
    ASSERT_NE(main_fd_line, std::string::npos);
    ASSERT_NE(proc_fd_line, std::string::npos);
    EXPECT_LT(main_fd_line, proc_fd_line);
    EXPECT_EQ(rt_log_count("dropped: the proc is in no loop!"), 2);  // fd and subscription
    EXPECT_EQ(rt_log_count("Start-up timer of proc-starter dropped: no loop for it!"), 1);
    EXPECT_EQ(rt_log_count("Start-up start of a timer dropped: the timer has no loop!"), 1);
    // S1, S2 and S3 made their descriptor records too, but one descriptor
    // is watched once per loop: S3's (loop x again) is refused.
    EXPECT_EQ(rt_log_count("Must unregister same fd"), 1);

    rtu_prepare_modules();
    EXPECT_EQ(rt_log_count("Prepare module S3 failed."), 1);
    event_add_redo();

    std::vector<std::string> before_run = notes();
    // proc_event_send on the main thread in PREPARE: S1 (S3's loop) at once.
    EXPECT_NE(index_of(before_run, "S1 2 on main thread"), -1);
    EXPECT_EQ(index_of(before_run, "S3 2 on main thread"), -1);
    // Prepare: loops in creation order (main, x, y), modules in creation
    // order; the older module has no prepare.
    int p1 = index_of(before_run, "prepare S1"), p3 = index_of(before_run, "prepare S3"),
        p2 = index_of(before_run, "prepare S2");
    ASSERT_TRUE(p1 >= 0 && p2 >= 0 && p3 >= 0);
    EXPECT_LT(p1, p3);
    EXPECT_LT(p3, p2);

    rt_start_loops_no_watchdog();
    // Wait for everything the run brings: both timers, the descriptor
    // watches and the recorded event at every subscriber.
    auto seen = [](const std::string &s) { return index_of(notes(), s) != -1; };
    ASSERT_TRUE(rt_wait_until(
        [&]() {
            return init_timer_fired_ms.load() >= 0 && seen("timer S1") && seen("main fd") &&
                   (seen("S1 fd") || seen("S2 fd")) && seen("old 0") && seen("S1 0") &&
                   seen("S2 0") && seen("S3 0");
        },
        30));
    ASSERT_TRUE(rt_flush_all());
    std::vector<std::string> all = notes();

    // The timer started in state 0 counts from the replay.
    EXPECT_GE(init_timer_fired_ms.load(), 290);
    EXPECT_NE(index_of(all, "timer S1"), -1);
    EXPECT_EQ(index_of(all, "timer "), -1);  // S0's, dropped
    EXPECT_NE(index_of(all, "main fd"), -1);
    // Loops x (S1) and y (S2) both watch the proc pipe, which holds one
    // byte: whichever loop reads first takes it. S3's watch was refused.
    EXPECT_EQ((index_of(all, "S1 fd") != -1) + (index_of(all, "S2 fd") != -1), 1);
    EXPECT_EQ(index_of(all, "S3 fd"), -1);

    // The event recorded in state 0 reaches the older module's recorded
    // subscription and the subscriptions made in prepare (S1's recorded one
    // and its prepare one both, in that order), after what prepare posted.
    for (const char *who : {"old", "S1", "S2", "S3"}) {
        SCOPED_TRACE(who);
        int pre = index_of(all, std::string(who) + " 1");
        int init = index_of(all, std::string(who) + " 0");
        EXPECT_NE(pre, -1);
        EXPECT_NE(init, -1);
        EXPECT_LT(pre, init);
    }
    int s1_init = 0;
    for (const std::string &s : all)
        s1_init += s == "S1 0";
    EXPECT_EQ(s1_init, 2);
    EXPECT_EQ(index_of(all, "S3 2"), -1);
}

}  // namespace

namespace {

// The base library posts its reboot event through the hook that the loops'
// creation installs: from the 22nd consecutive failed counted command on.
std::atomic<int> reboot_events{0};

TEST(Startup, BaseLibraryRebootEventReachesSubscribers)
{
    rt_capture_log();
    static const event_ops bare = {nullptr, nullptr, sizeof(event)};
    event_ops_register(0x0201002B, &bare);
    rt_setup_config("main,can", 0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    event_register(0x0201002B, [](event *e, void *) {
        if (e && e->name == 0x0201002B)
            reboot_events++;
    }, nullptr);
    rt_start_loops_no_watchdog();
    for (int i = 0; i < 22; i++)
        system_call_with_FEH("false", 0);
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(reboot_events.load(), 1);
}

}  // namespace
