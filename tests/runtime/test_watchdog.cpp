// The loop watchdog and the slow-iteration warning, with a loop that blocks.
// "reboot" is never reached here (30 dead checks are not, and resets are
// off); that path runs in the test box.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "runtime/rtu_internal.h"
#include "support_rt.h"

namespace {

// The peer flood's handler, below.
std::atomic<int> peer_reads{0};
std::atomic<int> peer_drain{0};
std::atomic<int> peer_stamps{0};
int read_slowly(int fd, proc *p);

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt_capture_log();
        rt_register_probe();
        rt_setup_config("main,x,can", 0);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        px = static_cast<probe_proc *>(rtu_module_create("probe", "px", "x")->proc);
        rtu_load_modules();
        do_pendings();
        rtu_prepare_modules();
        event_add_redo();
    }

    void start()
    {
        watchdog = std::thread([]() { rtu_start_loops(); });
    }

    void TearDown() override
    {
        x_release = 1;
        rtu_destroy_all_loop();
        if (watchdog.joinable())
            watchdog.join();
    }

    // Blocks loop x for secs seconds (0: until x_release, at most 60 s),
    // calling proc_tick_inc every second when ticking. Notes the loop's last
    // idle stamp when the block begins.
    void block_x(int secs, bool ticking)
    {
        x_release = 0;
        rtu_loop_queue_call(rt_loop("x"), [](rtu_loop *l, void *arg, unsigned secs, double) {
            stamp_before_block = rtu_loop_refresh_time(l);
            proc *p = static_cast<proc *>(arg);
            unsigned tenths = secs ? secs * 10 : 600;
            for (unsigned i = 0; i < tenths && !(secs == 0 && x_release.load()); i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (p && i % 10 == 9)
                    proc_tick_inc(p);
            }
        }, ticking ? static_cast<proc *>(px) : nullptr, static_cast<unsigned>(secs), 0.0);
    }

    // Floods loop x through a descriptor served by read_slowly until the
    // loop has been stamped for five seconds of flood or judged dead (60 s
    // at most); true when stamped throughout.
    bool flood_x(bool stamping)
    {
        peer_stamps = stamping ? 1 : 0;
        peer_reads = 0;
        peer_drain = 0;
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
        start();
        EXPECT_TRUE(rt_wait_until([this]() { return x_stamped(); }, 5));
        // the peer's bytes: far more than the loop reads in the test's time
        std::string junk(4096, 'x');
        while (write(sv[1], junk.data(), junk.size()) > 0) {
        }
        EXPECT_EQ(0, proc_register_fd(px, sv[0], read_slowly));
        EXPECT_TRUE(rt_wait_until([]() { return peer_reads.load() > 0; }, 30));
        double from = rtu_get_mono_time();
        bool stamped = rt_wait_until([from]() {
            return rtu_loop_refresh_time(rt_loop("x")) > from + 5.0 ||
                   rt_log_count("Loop x is dead for ");
        }, 60);
        stamped = stamped && rt_log_count("Loop x is dead for ") == 0;
        int left = 0;
        ioctl(sv[0], FIONREAD, &left);
        // the descriptor was never drained: the loop had it pending throughout
        EXPECT_GT(left, 0);
        peer_drain = 1;
        proc_unregister_close_fd(px, sv[0]);
        close(sv[1]);
        return stamped;
    }

    static inline std::atomic<int> x_release{0};
    static inline std::atomic<double> stamp_before_block{0};

    bool x_stamped() { return rtu_loop_refresh_time(rt_loop("x")) > 0; }

    probe_proc *px = nullptr;
    std::thread watchdog;
};

TEST_F(Watchdog, BlockOfFiveSecondsGivesDeadLinesAndTheWarning)
{
    start();
    ASSERT_TRUE(rt_wait_until([this]() { return x_stamped(); }, 5));
    block_x(5, false);
    ASSERT_TRUE(rt_wait_log("Execution time of event handlers of the loop 'x' cost about ", 60));
    // The first idle stamp after the block ends the time x counts as dead.
    ASSERT_TRUE(rt_wait_until([]() {
        double before = stamp_before_block.load();
        return before > 0 && rtu_loop_refresh_time(rt_loop("x")) > before;
    }, 30));
    double stale = rtu_loop_refresh_time(rt_loop("x")) - stamp_before_block.load();
    std::string text = rt_log_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex("loop 'x' cost about ([0-9]+)s, exceed the threshold 2s!")))
        << text;
    EXPECT_GE(std::stoi(m[1]), 5);
    EXPECT_LE(std::stoi(m[1]), stale + 1);
    // One line a pass while the stamp is more than 3 s old, passes at least
    // a second apart.
    int dead = rt_log_count("Loop x is dead for ");
    EXPECT_GE(dead, 1);
    EXPECT_LE(dead, static_cast<int>(stale - 3.0) + 1) << "stale for " << stale << " s";
    EXPECT_EQ(rt_log_count("Loop main is dead"), 0);
    EXPECT_EQ(rt_log_count("Execution time of event handlers of the loop 'main'"), 0);
    // Alive again at its next idle stamp.
    EXPECT_TRUE(rt_wait_until([]() { return rtu_loop_dead_count(rt_loop("x")) == 0; }, 30));
    EXPECT_EQ(rt_log_count("is blocked"), 0);
}

TEST_F(Watchdog, TickedBlockOfTenSecondsIsNeverDead)
{
    start();
    ASSERT_TRUE(rt_wait_until([this]() { return x_stamped(); }, 5));
    block_x(10, true);
    ASSERT_TRUE(rt_wait_log("Execution time of event handlers of the loop 'x' cost about ", 60));
    EXPECT_EQ(rt_log_count("Loop x is dead for "), 0);
}

TEST_F(Watchdog, LoopNeverStampedIsNeverJudged)
{
    // Blocked before it ever ran: no idle stamp yet.
    block_x(0, false);
    start();
    // Four watchdog passes or more while x blocks (the block lasts until
    // released).
    rt_wait_until([]() { return false; }, 4.5);
    EXPECT_LT(rtu_loop_refresh_time(rt_loop("x")), 0);
    EXPECT_EQ(rt_log_count("Loop x is dead for "), 0);
    EXPECT_EQ(rtu_loop_dead_count(rt_loop("x")), 0);
    x_release = 1;
}

// Busy without a single idle iteration: dead although it runs. The flood
// lasts until the test has seen the verdict (60 s at most).
std::atomic<int> flooding{0};
std::atomic<int> floods{0};

void flood(probe_proc *p, void *)
{
    floods++;
    static auto t0 = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    if (flooding.load() && ms < 60000) {
        // Every callback queues the next before it returns: the loop always
        // has work pending.
        proc_send_data(p, nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST_F(Watchdog, FloodedLoopIsJudgedDead)
{
    px->on_callback = flood;
    start();
    ASSERT_TRUE(rt_wait_until([this]() { return x_stamped(); }, 5));
    flooding = 1;
    proc_send_data(px, nullptr);
    bool dead = rt_wait_log("Loop x is dead for ", 60);
    flooding = 0;
    ASSERT_TRUE(dead);
    EXPECT_GT(floods.load(), 100);
}

// A peer that keeps a descriptor always readable (a flood whose every
// answer it reads) leaves the loop never idle. A handler that serves it and
// stamps the loop (proc_tick_inc) keeps it alive for as long as the flood
// lasts; one that does not stamp leaves it judged dead, as any loop busy
// without an idle iteration.
int read_slowly(int fd, proc *p)
{
    char b[4096];
    // one byte a call while the flood lasts: the descriptor stays readable
    ssize_t n = read(fd, b, peer_drain.load() ? sizeof b : 1);
    if (n > 0 && !peer_drain.load()) {
        peer_reads++;
        if (peer_stamps.load())
            proc_tick_inc(p);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}

TEST_F(Watchdog, LoopServingAPeersFloodWithTheHandlerStampIsNeverDead)
{
    EXPECT_TRUE(flood_x(true));
    EXPECT_EQ(rt_log_count("Loop x is dead for "), 0);
}

TEST_F(Watchdog, LoopServingAPeersFloodWithoutAStampIsJudgedDead)
{
    EXPECT_FALSE(flood_x(false));
    EXPECT_GE(rt_log_count("Loop x is dead for "), 1);
}

}  // namespace
