// The watchdog's reboot path and a clock setting during a run. These run
// only in the test box, where "reboot" is the recording stand-in and the
// clock may be set; anywhere else they refuse to start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>

#include "runtime/rtu_internal.h"
#include "support_rt.h"

namespace {

// The test box's record of commands, one per line.
const char *JOURNAL = "/run/testbox.d/journal";

// If the marker file is missing, the line stays empty and the answer is false.
bool in_test_box()
{
    std::ifstream f("/run/testbox");
    std::string line;
    std::getline(f, line);
    return line == "kxb test box";
}

// Compares whole lines, so a longer line that merely contains the needle is not counted. A journal
// that does not exist yet counts as 0, which lets tests poll it early.
int journal_count(const std::string &needle)
{
    std::ifstream f(JOURNAL);
    std::string line;
    int n = 0;
    while (std::getline(f, line))
        n += line == needle;
    return n;
}

std::atomic<int> release{0};

// Standard error goes to the captured log, so rt_log_count can count this line.
void clear_main(rtu_module *)
{
    fprintf(stderr, "clear of main's module\n");
}

rtu_modinfo mainmod = {"mainmod", {nullptr, nullptr, nullptr, clear_main, nullptr}};

// Runs the start-up sequence with loops main, x and can, and keeps rtu_start_loops on a thread of
// its own because that call holds its thread while the loops are watched.
class BoxWatchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(in_test_box()) << "runs only in the test box";
        rt_capture_log();
        rt_register_probe();
        rtu_register_modinfo(&mainmod);
        rt_setup_config("main,x,can", 0);
        rtu_create_loops();
        rtu_module_create("mainmod", "m", "main");
        rtu_load_modules();
        do_pendings();
        rtu_prepare_modules();
        event_add_redo();
        watchdog = std::thread([]() { rtu_start_loops(); });
        // Loop x must have stamped its time once, so that a test blocks a loop that is really
        // running.
        ASSERT_TRUE(rt_wait_until([]() { return rtu_loop_refresh_time(rt_loop("x")) > 0; }, 60));
    }

    // The order matters: release lets a blocked handler return, then the loops can be destroyed,
    // and only then can the watchdog thread be joined. This also runs after a failed SetUp, when
    // there may be no thread to join.
    void TearDown() override
    {
        release = 1;
        rtu_destroy_all_loop();
        if (watchdog.joinable())
            watchdog.join();
    }

    // The handler occupies loop x's thread, so the loop cannot refresh its stamp until release is
    // set.
    void block_x_for_good()
    {
        rtu_loop_queue_call(rt_loop("x"), [](rtu_loop *, void *, unsigned, double) {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }, nullptr, 0, 0.0);
    }

    std::thread watchdog;
};

TEST_F(BoxWatchdog, RebootAtTheThirtiethDeadCheckAndEverySecondAfter)
{
    block_x_for_good();
    ASSERT_TRUE(rt_wait_until([]() { return journal_count("reboot") >= 3; }, 120));
    // This text is taken after the third reboot, so it also holds later verdicts; the position of
    // the first reboot line limits the count to those before it.
    std::string text = rt_log_text();
    size_t first_reboot = text.find("is blocked. loop_rst_cnt: 0");
    ASSERT_NE(first_reboot, std::string::npos);
    // Thirty dead verdicts before the first reboot.
    int dead_before = 0;
    for (size_t pos = text.find("Loop x is dead for "); pos != std::string::npos && pos < first_reboot;
         pos = text.find("Loop x is dead for ", pos + 1))
        dead_before++;
    EXPECT_EQ(dead_before, 30);
    EXPECT_EQ(rt_log_count("system reboot failed."), 0);
}

TEST_F(BoxWatchdog, FailingRebootDestroysLoopMainHarmlessly)
{
    mkdir("/run/testbox.d/fail", 0755);
    {
        // The inner block closes the file, so it is in place before loop x is blocked.
        std::ofstream fail("/run/testbox.d/fail/reboot");  // empty: every call fails
    }
    block_x_for_good();
    ASSERT_TRUE(rt_wait_log("system reboot failed.", 120, 3));
    // Failed calls are journalled too, so three failures mean at least three entries.
    EXPECT_GE(journal_count("reboot"), 3);
    // Loop main was destroyed once: its module's clear ran, its thread ended.
    EXPECT_EQ(rt_log_count("clear of main's module"), 1);
    EXPECT_TRUE(rt_wait_until([]() { return rt_loop("main")->finished.load() == 1; }, 60));
}

TEST_F(BoxWatchdog, ClockSettingChangesNothing)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The shifts add up to zero, which leaves the clock right apart from the time the steps take.
    for (long shift : {3600L, -7200L, 3600L}) {
        tv.tv_sec += shift;
        ASSERT_EQ(settimeofday(&tv, nullptr), 0);
        // A condition that is never true makes this a plain two-second pause in which the watchdog
        // can react.
        rt_wait_until([]() { return false; }, 2);
        // Read again so that the next shift starts from the present time; the last reading also
        // serves the comparison below.
        gettimeofday(&tv, nullptr);
    }
    EXPECT_EQ(rt_log_count("is dead for"), 0);
    EXPECT_EQ(rt_log_count("Execution time of event handlers"), 0);
    // The wall clock is libev's, with sub-second precision.
    double t = rtu_get_time();
    EXPECT_NEAR(t, static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6, 1.0);
}

}  // namespace
