// The fatal-error policy with the system's own "reboot" (the test box's
// recording stand-in). Skipped outside the test box.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fatal.h"
#include "utils_box.h"
#include "../support/log_capture.h"

namespace {

std::atomic<int> posted{0};
void record_post(unsigned int id)
{
    if (id == FATAL_REBOOT_EVENT_ID)
        posted++;
}

const char *const FAIL_REBOOT = "/run/testbox.d/fail/reboot";

class FatalBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_OUTSIDE_THE_BOX();
        logcap::start();
        // The real runner: system("reboot"), the stand-in here.
        fatal_set_reboot_runner(nullptr);
        fatal_set_event_hook(record_post);
        unlink(FAIL_REBOOT);
        system_call_with_FEH("true", 0);
        set_async_task_check(0);
        posted = 0;
        logcap::clear();
    }
    void TearDown() override
    {
        if (box::inside())
            unlink(FAIL_REBOOT);
    }
};

TEST_F(FatalBox, TwentySecondFailedCommandPostsTheRebootEvent)
{
    int before = box::journal_count("reboot");
    for (int i = 0; i < 21; i++)
        system_call_with_FEH(i % 2 ? "false" : "kxb_no_such_program_x", 0);
    EXPECT_EQ(0, posted);
    for (int i = 0; i < 3; i++)
        system_call_with_FEH("exit 1", 0);
    EXPECT_EQ(3, posted);
    system_call_with_FEH("true", 0);
    system_call_with_FEH("false", 0);
    EXPECT_EQ(3, posted);
    // The counted command only posts; it never runs "reboot" itself.
    EXPECT_EQ(before, box::journal_count("reboot"));
}

TEST_F(FatalBox, TwentyFirstFailedSubmissionReboots)
{
    int before = box::journal_count("reboot");
    for (int i = 0; i < 20; i++)
        set_async_task_check(-1);
    EXPECT_EQ(before, box::journal_count("reboot"));
    set_async_task_check(-1);
    EXPECT_EQ(before + 1, box::journal_count("reboot"));
    EXPECT_TRUE(logcap::has("fatal error occured: 2"));
    // "reboot" worked: the program goes on, and the next failure reboots again.
    set_async_task_check(-1);
    EXPECT_EQ(before + 2, box::journal_count("reboot"));
}

// With SIGCHLD ignored the C library's system() cannot wait for its child and
// gives -1: the fatal handler runs at once. Its own system("reboot") gives -1
// for the same reason, so the process ends with status 0.
TEST_F(FatalBox, CommandThatCannotRunRebootsAtOnce)
{
    int before = box::journal_count("reboot");
    EXPECT_EXIT(
        {
            signal(SIGCHLD, SIG_IGN);
            system_call_with_FEH("true", 0);
            _exit(42);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(before + 1, box::journal_count("reboot"));
    EXPECT_TRUE(logcap::has("SYSTEM_CALL_TIMEOUT fatal error occured: -1 error :"));
    EXPECT_TRUE(logcap::has("fatal error occured: 3"));
}

TEST_F(FatalBox, FailingRebootEndsWithStatusZero)
{
    FILE *f = fopen(FAIL_REBOOT, "w");
    ASSERT_NE(nullptr, f);
    fputs("1\n", f);
    fclose(f);
    int before = box::journal_count("reboot");
    EXPECT_EXIT(
        {
            handle_fatal_error(ADD_ASYNC_TASK_FAILED);
            _exit(42);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(before + 1, box::journal_count("reboot"));
    EXPECT_EQ("error", logcap::level_of("Notice, kxb Exite,will be reset by Deamon!"));
}

} // namespace
