// Timers across a clock step, in the test box (it sets the clock): a
// periodic timer whose own handler steps the wall clock, as the time
// synchronisation does in the middle of a loop iteration, keeps its cadence
// in both directions, also when something else in the handler brings the
// loop's time up to date first.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/rtu_internal.h"
#include "support_rt.h"

namespace {

bool in_test_box()
{
    std::ifstream f("/run/testbox");
    std::string line;
    std::getline(f, line);
    return line == "kxb test box";
}

struct periodic {
    timer *self = nullptr;
    timer *other = nullptr;
    long step = 0;            // seconds the first expiry moves the clock by
    std::atomic<int> fired{0};
};

void on_other(void *) {}

void on_tick(void *arg)
{
    periodic *p = static_cast<periodic *>(arg);
    if (p->fired.fetch_add(1) == 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        tv.tv_sec += p->step;
        settimeofday(&tv, nullptr);
        // a slow step ("hwclock -w" takes its time): libev reads the wall
        // clock afresh at its next update, not only the monotonic one
        usleep(1200 * 1000);
        // another start from the handler updates the loop's idea of now
        sys_timer_start(p->other, 60000);
    }
    sys_timer_start(p->self, 100);
}

class BoxClockStep : public ::testing::TestWithParam<long> {};

TEST_P(BoxClockStep, PeriodicTimerKeepsItsCadence)
{
    ASSERT_TRUE(in_test_box()) << "runs only in the test box";
    rt_capture_log();
    rt_setup_config("main,can", 0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    rt_start_loops_no_watchdog();
    static periodic p;
    p.step = GetParam();
    ASSERT_TRUE(rt_run_on(rt_loop("main"), [&]() {
        p.self = sys_timer_create(nullptr, &p, on_tick);
        p.other = sys_timer_create(nullptr, &p, on_other);
        sys_timer_start(p.self, 100);
    }));
    EXPECT_TRUE(rt_wait_until([&]() { return p.fired.load() >= 10; }, 60)) << p.fired.load();
}

INSTANTIATE_TEST_SUITE_P(Steps, BoxClockStep, ::testing::Values(-86400L * 200, 86400L));

}  // namespace
