// The shell runners and the argument-vector runners, with harmless commands.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "base/utils.h"
#include "../support/log_capture.h"

namespace {

struct check_case {
    const char *command;
    int exited;      // -1: not by exit
    int signal;      // 0: not by a signal
    const char *level;       // level of the "fatal error occured" line, "" for none
    const char *how;         // how the command ended, as logged
};

const check_case check_cases[] = {
    {"true", 0, 0, "", "true normal termination, exit rt = 0"},
    {"exit 3", 3, 0, "warning", "exit 3 normal termination, exit rt = 3"},
    {"kill -9 $$", -1, 9, "warning", "kill -9 $$ abnormal termination,signal number =9"},
    // A program the shell cannot find is an ordinary failure, status 127.
    {"kxb_no_such_program_x", 127, 0, "warning",
     "kxb_no_such_program_x normal termination, exit rt = 127"},
};

class SystemCallWithCheck : public ::testing::TestWithParam<check_case> {};

TEST_P(SystemCallWithCheck, StatusAndLog)
{
    logcap::start();
    logcap::clear();
    const check_case &c = GetParam();
    int st = system_call_with_check(c.command);
    if (c.exited >= 0) {
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(c.exited, WEXITSTATUS(st));
    } else {
        ASSERT_TRUE(WIFSIGNALED(st)) << st;
        EXPECT_EQ(c.signal, WTERMSIG(st));
    }
    EXPECT_EQ("debug", logcap::level_of(std::string("exe system ") + c.command));
    EXPECT_EQ(c.level, logcap::level_of(std::string("cmd ") + c.command + ", fatal error occured: "));
    EXPECT_EQ("debug", logcap::level_of(c.how)) << logcap::text();
}

INSTANTIATE_TEST_SUITE_P(Utils, SystemCallWithCheck, ::testing::ValuesIn(check_cases));

double now()
{
    return time_get_sec_since_boot();
}

// The caller's signal set-up, so that system_ex can be seen to restore it.
struct signal_state {
    void (*chld)(int), (*intr)(int), (*quit)(int);
    bool chld_blocked;
};

signal_state current()
{
    struct sigaction sa;
    signal_state s{};
    sigaction(SIGCHLD, nullptr, &sa);
    s.chld = sa.sa_handler;
    sigaction(SIGINT, nullptr, &sa);
    s.intr = sa.sa_handler;
    sigaction(SIGQUIT, nullptr, &sa);
    s.quit = sa.sa_handler;
    sigset_t m;
    pthread_sigmask(SIG_BLOCK, nullptr, &m);
    s.chld_blocked = sigismember(&m, SIGCHLD);
    return s;
}

void on_signal(int) {}

struct ex_case {
    const char *command;
    int seconds;
    int exited;   // -1: killed
    double min_elapsed, max_elapsed;
};

const ex_case ex_cases[] = {
    // Ends at once: still only returns after the full time, with its status.
    {"exit 5", 1, 5, 0.99, 25},
    {"true", 2, 0, 1.99, 25},
    // Outlives the time-out: killed by SIGKILL (well before its 30 s).
    {"sleep 30", 1, -1, 0.99, 25},
    // No time-out: waits for the command.
    {"exit 4", 0, 4, 0, 25},
    {"exec sleep 0", -1, 0, 0, 25},
};

class SystemEx : public ::testing::TestWithParam<ex_case> {};

TEST_P(SystemEx, WaitsTheWholeTimeAndRestoresSignals)
{
    const ex_case &c = GetParam();
    // A caller with handlers of its own (an ignored SIGCHLD would reap the
    // child before anyone could wait for it: no caller may ignore it).
    signal(SIGINT, on_signal);
    signal(SIGQUIT, on_signal);
    signal(SIGCHLD, on_signal);
    signal_state before = current();
    double t0 = now();
    int st = system_ex(c.command, c.seconds);
    double el = now() - t0;
    if (c.exited >= 0) {
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(c.exited, WEXITSTATUS(st));
    } else {
        ASSERT_TRUE(WIFSIGNALED(st)) << st;
        EXPECT_EQ(SIGKILL, WTERMSIG(st));
    }
    EXPECT_GE(el, c.min_elapsed);
    EXPECT_LT(el, c.max_elapsed);
    signal_state after = current();
    EXPECT_EQ(before.chld, after.chld);
    EXPECT_EQ(before.intr, after.intr);
    EXPECT_EQ(before.quit, after.quit);
    EXPECT_EQ(before.chld_blocked, after.chld_blocked);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Utils, SystemEx, ::testing::ValuesIn(ex_cases));

// A SIGINT while a command runs reaches the caller's handler, with or
// without a time-out: the program's stop is never lost to a running command.
volatile sig_atomic_t sigints = 0;
void count_sigint(int) { sigints = sigints + 1; }

TEST(SystemExSignals, ASigintDuringTheCommandReachesTheHandler)
{
    struct sigaction sa = {}, old;
    sa.sa_handler = count_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old);
    for (int seconds : {0, 1}) {
        SCOPED_TRACE(seconds);
        sigints = 0;
        // the shell is the caller's own child: $PPID is this process
        int st = system_ex("kill -INT $PPID", seconds);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(0, WEXITSTATUS(st));
        for (int i = 0; i < 500 && !sigints; i++)
            usleep(10000);
        EXPECT_EQ(1, sigints);
        struct sigaction now;
        sigaction(SIGINT, nullptr, &now);
        EXPECT_EQ(reinterpret_cast<void *>(count_sigint), reinterpret_cast<void *>(now.sa_handler));
    }
    sigaction(SIGINT, &old, nullptr);
}

// The runners that wait for the command leave SIGINT's disposition alone
// while it runs (system() would ignore it process-wide, and a stop asked for
// meanwhile would be lost): the shell reads its parent's ignored set.
TEST(ShellRunnersSignals, SigintNotIgnoredWhileTheCommandRuns)
{
    const std::string out = ::testing::TempDir() + "kxb_shell_sigign";
    const std::string cmd = "grep '^SigIgn:' /proc/$PPID/status > " + out;
    const struct {
        const char *what;
        int (*run)(const std::string &);
    } runners[] = {
        {"system_call_with_check", [](const std::string &c) { return system_call_with_check(c.c_str()); }},
        {"system_call_with_FEH", [](const std::string &c) { return system_call_with_FEH(c.c_str(), 0); }},
        {"system_ex", [](const std::string &c) { return system_ex(c.c_str(), 0); }},
    };
    for (const auto &r : runners) {
        SCOPED_TRACE(r.what);
        unlink(out.c_str());
        int st = r.run(cmd);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        FILE *f = fopen(out.c_str(), "r");
        ASSERT_NE(nullptr, f);
        unsigned long long ign = ~0ULL;
        EXPECT_EQ(1, fscanf(f, "SigIgn: %llx", &ign));
        fclose(f);
        EXPECT_EQ(0ULL, ign & (1ULL << (SIGINT - 1))) << std::hex << ign;
    }
    unlink(out.c_str());
}

// A signal during the wait does not cut it short.
TEST(SystemExSignals, SleepsThroughSignals)
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it = {};
    it.it_value.tv_usec = 100000;
    it.it_interval.tv_usec = 100000;
    setitimer(ITIMER_REAL, &it, nullptr);
    double t0 = now();
    int st = system_ex("exit 2", 1);
    double el = now() - t0;
    it = {};
    setitimer(ITIMER_REAL, &it, nullptr);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(2, WEXITSTATUS(st));
    EXPECT_GE(el, 0.99);
    EXPECT_EQ(-1, system_ex(nullptr, 1));
}

// ----------------------------------------------------- argument vectors

struct run_case {
    std::vector<const char *> argv;
    int rc;   // -2: exited with exit_status; -1: could not be run
    int exit_status;
};

const run_case run_cases[] = {
    {{"true"}, -2, 0},
    {{"false"}, -2, 1},
    {{"sh", "-c", "exit 7"}, -2, 7},
    // Arguments pass untouched by any shell.
    {{"test", "a b;$(false)", "=", "a b;$(false)"}, -2, 0},
    {{"kxb_no_such_program_x"}, -1, 0},
    {{"/nonexistent/dir/prog"}, -1, 0},
};

class RunProcess : public ::testing::TestWithParam<run_case> {};

TEST_P(RunProcess, ExitStatusOrCouldNotRun)
{
    logcap::start();
    logcap::clear();
    std::vector<char *> argv;
    for (const char *a : GetParam().argv)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    int st = run_process(argv[0], argv.data());
    if (GetParam().rc == -1) {
        EXPECT_EQ(-1, st);
        EXPECT_EQ("error", logcap::level_of("run child process failed["));
    } else {
        ASSERT_GE(st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(GetParam().exit_status, WEXITSTATUS(st));
        EXPECT_FALSE(logcap::has("run child process failed"));
    }
}

INSTANTIATE_TEST_SUITE_P(Utils, RunProcess, ::testing::ValuesIn(run_cases));

struct lines {
    std::vector<std::string> got;
    size_t stop_after = 0;
};

int collect(const char *line, size_t len, void *ctx)
{
    auto *l = static_cast<lines *>(ctx);
    EXPECT_EQ(strlen(line), len);
    l->got.emplace_back(line, len);
    return (l->stop_after && l->got.size() >= l->stop_after) ? 1 : 0;
}

TEST(RunProcessLines, LineByLine)
{
    char *argv[] = {const_cast<char *>("printf"), const_cast<char *>("a\\nbb\\n\\nlast"), nullptr};
    lines l;
    int st = run_process_lines("printf", argv, collect, &l);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_EQ((std::vector<std::string>{"a", "bb", "", "last"}), l.got);
}

// A reader that stops early still lets the program finish normally.
TEST(RunProcessLines, StopEarlyDrainsTheRest)
{
    char *argv[] = {const_cast<char *>("seq"), const_cast<char *>("200000"), nullptr};
    lines l;
    l.stop_after = 3;
    int st = run_process_lines("seq", argv, collect, &l);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), l.got);

    char *none[] = {const_cast<char *>("kxb_no_such_program_x"), nullptr};
    EXPECT_EQ(-1, run_process_lines(none[0], none, collect, &l));
}

TEST(RunProcess2, PipesBothWays)
{
    char *argv[] = {const_cast<char *>("tr"), const_cast<char *>("a-z"),
                    const_cast<char *>("A-Z"), nullptr};
    int to = -1, from = -1;
    pid_t pid = run_process2("tr", argv, &to, &from);
    ASSERT_GT(pid, 0);
    ASSERT_GE(to, 0);
    ASSERT_GE(from, 0);
    ASSERT_EQ(6, write(to, "hello\n", 6));
    close(to);
    char buf[32] = {};
    ssize_t n = 0, r;
    while ((r = read(from, buf + n, sizeof(buf) - 1 - size_t(n))) > 0)
        n += r;
    close(from);
    EXPECT_STREQ("HELLO\n", buf);
    int st = run_process_wait(pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_EQ(-1, run_process_wait(pid));  // already reaped
    EXPECT_EQ(-1, run_process2(nullptr, argv, &to, &from));
}

} // namespace
