// The fatal-error policy with an event hook and a "reboot" runner of the
// test's own: the real "reboot" is never reached on this machine.
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "../support/log_capture.h"

namespace {

std::atomic<int> posted{0};
std::atomic<unsigned int> last_id{0};
std::atomic<int> reboots{0};
std::atomic<int> reboot_rc{0};
std::mutex commands_lock;
std::vector<std::string> commands;

void record_post(unsigned int id)
{
    last_id = id;
    posted++;
}

int record_reboot(const char *command)
{
    std::lock_guard<std::mutex> g(commands_lock);
    commands.emplace_back(command);
    reboots++;
    return reboot_rc.load();
}

class Fatal : public ::testing::Test {
protected:
    void SetUp() override
    {
        logcap::start();
        fatal_set_event_hook(record_post);
        fatal_set_reboot_runner(record_reboot);
        // Start from zero counts.
        system_call_with_FEH("true", 0);
        set_async_task_check(0);
        posted = 0;
        reboots = 0;
        reboot_rc = 0;
        commands.clear();
        logcap::clear();
    }
};

TEST_F(Fatal, CountedCommandPostsFromThe22ndFailure)
{
    // Every way a command can fail counts alike.
    const char *failing[] = {"exit 1", "kxb_no_such_program_x", "kill -9 $$"};
    for (int i = 1; i <= 21; i++) {
        int st = system_call_with_FEH(failing[i % 3], 5);
        EXPECT_NE(0, st);
        EXPECT_EQ(i, fatal_system_call_failure_cnt());
    }
    EXPECT_EQ(0, posted);
    EXPECT_FALSE(logcap::has("times reach max,reboot."));
    for (int i = 22; i <= 24; i++) {
        system_call_with_FEH("exit 2", 0);
        EXPECT_EQ(i - 21, posted.load()) << i;
        EXPECT_TRUE(logcap::has("SYSTEM_CALL_TIMEOUT fatal error occured " + std::to_string(i) +
                                " times reach max,reboot."));
    }
    EXPECT_EQ(FATAL_REBOOT_EVENT_ID, last_id.load());
    EXPECT_EQ(0x0201002Bu, FATAL_REBOOT_EVENT_ID);
    EXPECT_EQ(0, reboots);  // the counted command never runs "reboot" itself

    // One success starts the count again.
    EXPECT_EQ(0, system_call_with_FEH("true", 0));
    EXPECT_EQ(0, fatal_system_call_failure_cnt());
    EXPECT_TRUE(logcap::has("true normal termination, exit rt = 0"));
    posted = 0;
    for (int i = 0; i < 21; i++)
        system_call_with_FEH("false", 0);
    EXPECT_EQ(0, posted);
    system_call_with_FEH("false", 0);
    EXPECT_EQ(1, posted);
}

TEST_F(Fatal, CountedCommandLogs)
{
    int st = system_call_with_FEH("exit 9", 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(9, WEXITSTATUS(st));
    EXPECT_EQ("debug", logcap::level_of("exe system exit 9"));
    EXPECT_EQ("debug", logcap::level_of("SYSTEM_CALL_TIMEOUT fatal error occured: " +
                                        std::to_string(st) + " error :"));
    EXPECT_EQ("debug", logcap::level_of("exit 9 normal termination, exit rt = 9"));
}

// Without a hook installed, the event is only logged: nothing crashes.
TEST_F(Fatal, NoHookNoCrash)
{
    fatal_set_event_hook(nullptr);
    for (int i = 0; i < 23; i++)
        system_call_with_FEH("false", 0);
    EXPECT_EQ(0, posted);
    EXPECT_EQ(2u, logcap::count("not posted"));
}

// system() gives -1 when SIGCHLD is ignored; that is a fatal error at once,
// whatever the count. The runner fails, so the process ends with status 0.
TEST_F(Fatal, CommandThatCannotRunIsFatalAtOnce)
{
    EXPECT_EXIT(
        {
            reboot_rc = 1;
            signal(SIGCHLD, SIG_IGN);
            system_call_with_FEH("true", 0);
            _exit(42);  // not reached
        },
        ::testing::ExitedWithCode(0), "");
    // The child wrote into the same log FIFO.
    EXPECT_EQ("error", logcap::level_of("fatal error occured: 3"));
    EXPECT_EQ("error", logcap::level_of("Notice, kxb Exite,will be reset by Deamon!"));
}

// A "reboot" that works lets the program go on until the system stops it.
TEST_F(Fatal, SucceedingRebootReturns)
{
    signal(SIGCHLD, SIG_IGN);
    EXPECT_EQ(-1, system_call_with_FEH("true", 0));
    signal(SIGCHLD, SIG_DFL);
    EXPECT_EQ(1, reboots);
    EXPECT_EQ(std::vector<std::string>{"reboot"}, commands);
    EXPECT_EQ("error", logcap::level_of("fatal error occured: 3"));
    EXPECT_EQ("warning", logcap::level_of("Now,Because the fatal error, Reboot command will be executed!"));
    EXPECT_EQ("debug", logcap::level_of("SYSTEM_CALL_TIMEOUT fatal error occured: -1 error :"));
    EXPECT_FALSE(logcap::has("Notice, kxb Exite"));
}

TEST_F(Fatal, AsyncSubmissionsRebootFromThe21stFailure)
{
    for (int i = 0; i < 20; i++)
        set_async_task_check(-1);
    EXPECT_EQ(0, reboots);
    set_async_task_check(-1);
    EXPECT_EQ(1, reboots);
    EXPECT_TRUE(logcap::has("fatal error occured: 2"));
    set_async_task_check(-5);
    EXPECT_EQ(2, reboots);
    // Success (0 or more) starts again.
    set_async_task_check(3);
    EXPECT_EQ(0, fatal_async_failure_cnt());
    for (int i = 0; i < 20; i++)
        set_async_task_check(-1);
    EXPECT_EQ(2, reboots);
}

TEST_F(Fatal, FailingRebootEndsWithStatusZero)
{
    EXPECT_EXIT(
        {
            reboot_rc = 256;
            handle_fatal_error(ADD_ASYNC_TASK_FAILED);
            _exit(42);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("error", logcap::level_of("fatal error occured: 2"));
    EXPECT_EQ("error", logcap::level_of("Notice, kxb Exite,will be reset by Deamon!"));
}

// The daemons count from several loops at once: no update is lost.
TEST_F(Fatal, CountersAreAtomic)
{
    constexpr int threads = 8, each = 100;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([] {
            for (int i = 0; i < each; i++)
                set_async_task_check(-1);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(threads * each, fatal_async_failure_cnt());
    EXPECT_EQ(threads * each - 20, reboots.load());

    ts.clear();
    constexpr int cmds = 12;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([] {
            for (int i = 0; i < cmds; i++)
                system_call_with_FEH("false", 0);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(4 * cmds, fatal_system_call_failure_cnt());
    EXPECT_EQ(4 * cmds - 21, posted.load());
}

} // namespace
