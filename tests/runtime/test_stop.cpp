// Stopping on SIGINT: the framework module types' clear operations run on
// their loops, every loop is broken, and the process ends with status 0,
// even when a loop is blocked for good.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "runtime/rtu_internal.h"
#include "support_rt.h"

namespace {

void clear_op(rtu_module *m)
{
    rtu_loop *l = rtu_get_current_loop();
    fprintf(stderr, "clear %s on %s\n", octstr_get_cstr(m->name), l ? rtu_loop_name(l) : "?");
}

rtu_modinfo stoppable = {"stoppable", {nullptr, nullptr, nullptr, clear_op, nullptr}};

void run_and_interrupt(bool block_one_loop)
{
    rt_register_probe();
    rtu_register_modinfo(&stoppable);
    rt_setup_config("main,x,y,can", 0);
    rtu_enable_block_rst(0);
    rtu_create_loops();
    rtu_module_create("stoppable", "d1", "x");
    rtu_module_create("probe", "p1", "x");  // a proc: no clear call
    rtu_module_create("stoppable", "d2", "main");
    if (block_one_loop)
        rtu_loop_queue_call(rt_loop("y"), [](rtu_loop *, void *, unsigned, double) {
            for (;;)
                pause();
        }, nullptr, 0, 0.0);
    rtu_load_modules();
    do_pendings();
    rtu_prepare_modules();
    event_add_redo();
    std::thread([]() {
        // Once every loop has been idle at least once.
        rt_wait_until([]() { return rtu_loop_refresh_time(rt_loop("x")) > 0 &&
                                    rtu_loop_refresh_time(rt_loop("main")) > 0; },
                      30);
        kill(getpid(), SIGINT);
    }).detach();
    rtu_start_loops();
    fprintf(stderr, "watchdog returned\n");
    _exit(3);
}

class Stop : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Stop, SigintClearsFrameworkModulesOnTheirLoopsAndExitsZero)
{
    // Each clear on its own loop's thread (in either order across loops).
    EXPECT_EXIT(run_and_interrupt(false), ::testing::ExitedWithCode(0),
                "(clear d1 on x.*clear d2 on main)|(clear d2 on main.*clear d1 on x)");
}

TEST_F(Stop, ALoopBlockedForGoodDoesNotHoldTheExit)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(run_and_interrupt(true), ::testing::ExitedWithCode(0), "clear d1 on x");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Held up by the blocked loop it would never end; the wait for the
    // other loops is 3 s.
    EXPECT_LT(secs, 60.0);
}

}  // namespace
