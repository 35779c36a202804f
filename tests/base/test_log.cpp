// Logger: every case starts the logger in a child process of its own, on a
// FIFO in a temporary directory, and the test reads the lines back from it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"

namespace {

struct run_opts {
    // When false the parent never opens the FIFO, for cases whose child does not use it.
    bool reader = true;          // open the FIFO for reading
    // -1 means the reader stays until the child has ended.
    int close_after_lines = -1;  // the reader goes away after this many lines
};

struct run_result {
    std::string fifo;    // what came through the FIFO
    std::string err;     // the child's standard error
    pid_t pid = 0;
    int status = -1;
};

// The case functions take no arguments, so these two globals carry the setup. They are set after
// the fork and stay unset in the parent.
std::string g_fifo_path;  // in the child: the FIFO of the case
int g_sync_fd = -1;       // in the child: readable once the reader has gone

// In the child: wait until the parent has closed its end of the FIFO.
void wait_reader_gone()
{
    // Nothing is ever written to this pipe: read blocks until the last write end is closed and
    // then returns 0. Only an interrupted read is tried again.
    char c;
    while (read(g_sync_fd, &c, 1) < 0 && errno == EINTR) {
    }
}

// Gives an empty text when the file cannot be opened, so a missing file and an empty one look
// alike to the caller.
std::string read_file(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

size_t count_lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// Forks a child that runs one case, while the parent collects the FIFO's text until the child has
// ended and nothing is left to read. Standard error goes to a file that is read afterwards. A
// setup failure is recorded and returns a result with pid 0.
run_result run_logger(void (*child)(), const run_opts &opts = {})
{
    run_result r;
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/kxb_logtest.XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return r;
    }
    std::string fifo = std::string(dir) + "/log_socket";
    std::string errfile = std::string(dir) + "/stderr";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo: " << strerror(errno);
        return r;
    }
    // The parent holds the write end of this pipe; closing it is the signal wait_reader_gone waits
    // for.
    int sync[2];
    if (pipe(sync) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    // The reader is there before the child starts, as the log service is.
    int rfd = opts.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;

    pid_t pid = fork();
    if (pid == 0) {
        // Ends a child that hangs after 30 seconds, so the parent's loop finishes and the status
        // check reports it.
        alarm(30);
        // With its own copy of the write end open, the child would never see the pipe end and
        // would wait for ever.
        close(sync[1]);
        // The child inherited the reading end too. Kept open, it would count as a reader, and
        // writes after the parent leaves would not fail.
        if (rfd >= 0)
            close(rfd);
        int efd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(efd, STDERR_FILENO);
        close(efd);
        // Makes local time in the child equal UTC, which the time stamp test relies on.
        setenv("TZ", "UTC", 1);
        tzset();
        // A reader that goes away must not end the writer.
        signal(SIGPIPE, SIG_IGN);
        g_fifo_path = fifo;
        g_sync_fd = sync[0];
        child();
        // Leaves without returning into the test runner, which was copied by the fork, and without
        // flushing its buffered output a second time.
        _exit(0);
    }
    close(sync[0]);
    r.pid = pid;

    bool exited = false;
    int lines_seen = 0;
    while (true) {
        // The descriptor does not block, so a read without data falls through to the checks on the
        // child below.
        if (rfd >= 0) {
            char buf[16384];
            ssize_t n = read(rfd, buf, sizeof(buf));
            if (n > 0) {
                r.fifo.append(buf, static_cast<size_t>(n));
                // With a limit of 1, the first complete line makes 1 >= 1 and 0 < 1 true, and the
                // reader leaves. The FIFO is closed before the pipe, so the child wakes only when
                // no reader is left.
                if (opts.close_after_lines >= 0 &&
                    static_cast<int>(count_lines(r.fifo)) >= opts.close_after_lines &&
                    lines_seen < opts.close_after_lines) {
                    lines_seen = opts.close_after_lines;
                    close(rfd);
                    rfd = -1;
                    close(sync[1]);
                    sync[1] = -1;
                }
                continue;
            }
        }
        // Reached only when the read above brought nothing, so an ended child's last lines are
        // already collected.
        if (exited)
            break;
        if (waitpid(pid, &r.status, WNOHANG) == pid) {
            exited = true;  // one more pass drains what it left in the FIFO
            continue;
        }
        struct pollfd p = {rfd, POLLIN, 0};
        // Waits at most 10 ms for data. Without a reader the count is 0 and this is a plain pause
        // between looks at the child.
        poll(&p, rfd >= 0 ? 1 : 0, 10);
    }
    if (rfd >= 0)
        close(rfd);
    if (sync[1] >= 0)
        close(sync[1]);
    // The child has ended by now, so the file is complete.
    r.err = read_file(errfile);
    unlink(errfile.c_str());
    unlink(fifo.c_str());
    // Works only on an empty directory, so a case that puts further files there has to remove them
    // itself.
    rmdir(dir);
    // A child ended by a signal, the alarm included, fails here even if its text matches.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "child status " << r.status;
    return r;
}

const char *fifo() { return g_fifo_path.c_str(); }

// "%P" in an expected text stands for the child's process id.
std::string with_pid(const char *text, pid_t pid)
{
    std::string s(text);
    std::string p = std::to_string(pid);
    // Replaces each "%P" in turn. The loop ends because the id put in has only digits and cannot
    // form a new "%P".
    for (size_t at; (at = s.find("%P")) != std::string::npos;)
        s.replace(at, 2, p);
    return s;
}

// --- lines as they come through the FIFO and standard error ----------------

void child_level_filter()
{
    // Level 2 is the lowest that passes, so both calls at level 1 leave no line, with or without a
    // source place.
    log_init_path(fifo(), "KXB", 2, 0);
    _log(1, "dropped");
    _log(2, "kept %d", 1);
    _log(3, "warn");
    _log_fileline(1, "src/x.cpp", 3, "dropped too");
    _log(4, "err");
    _log(5, "fatal one");
}

// Runs past both ends of the named levels: 0 prints an empty name before the colon, and 6 prints
// neither name nor colon.
void child_level_names()
{
    log_init_path(fifo(), "KXB", 0, 0);
    for (int level = 0; level <= 6; level++)
        _log(level, "level %d", level);
}

void child_empty_name()
{
    log_init_path(fifo(), "", 2, 0);
    _log(2, "no name");
}

void child_long_name()
{
    // 40 characters go in and 31 come out, while the process id after the name stays whole.
    log_init_path(fifo(), "0123456789012345678901234567890123456789", 2, 0);
    _log(2, "cut");
}

// A line end is added only where the text has none. Two at the end are both kept, and an empty
// text still makes a line.
void child_line_ends()
{
    log_init_path(fifo(), "KXB", 2, 0);
    _log(2, "ends with one\n");
    _log(2, "gets one");
    _log(2, "keeps two\n\n");
    _log(2, "%s", "");
}

void child_fileline()
{
    log_init_path(fifo(), "KXB", 1, 0);
    _log_fileline(3, "src/base/sysbuf.cpp", 77, "with place %s", "x");
    // A null file name drops the whole place, the line number 77 included.
    _log_fileline(2, nullptr, 77, "no place");
    _logfunc(2, "do_it", "in a function");
}

void child_second_init()
{
    log_init_path(fifo(), "KXB", 2, 0);
    // Ignored while the logger is open: had it taken effect, level 5 would drop the next line, and
    // the name and the standard error copy would change.
    log_init_path(fifo(), "OTHER", 5, LOG_OPT_STDERR);
    _log(2, "still KXB at level 2");
}

void child_options_untouched()
{
    // Negative level and options leave the defaults as they are.
    log_init_path(fifo(), "KXB", -1, -1);
    _log(5, "level 6 drops even fatal");
    _log(6, "six passes");
}

void child_stderr_copy()
{
    log_init_path(fifo(), "KXB", 2, LOG_OPT_STDERR);
    _log(2, "both %d", 1);
    _log_fileline(4, "a.c", 1, "both %d", 2);
}

// With the FIFO turned off no open is tried, so no error about it appears before the line.
void child_no_fifo()
{
    log_init_path(fifo(), "KXB", 2, LOG_OPT_NOSOCKET | LOG_OPT_STDERR);
    _log(2, "only on stderr");
}

// A FIFO that cannot be opened is reported on standard error, and logging carries on with the copy
// there.
void child_fifo_missing()
{
    std::string missing = g_fifo_path + ".missing";
    log_init_path(missing.c_str(), "KXB", 2, LOG_OPT_STDERR);
    _log(2, "still on stderr");
}

// The report of the failed open appears even without the standard error option; the log line
// itself does not.
void child_fifo_missing_quiet()
{
    std::string missing = g_fifo_path + ".missing";
    log_init_path(missing.c_str(), "KXB", 2, 0);
    _log(2, "written nowhere");
}

// What was planted at the FIFO's place, and what the child's lines did to
// the file it aims at: "planted" is logged first, then the file is read.
void planted_then_read(const std::string &at, const std::string &victim)
{
    // A failed open must not stop the lines from reaching standard error, since the victim's
    // content is reported through them.
    log_init_path(at.c_str(), "KXB", 2, LOG_OPT_STDERR);
    _log(2, "planted");
    _log(2, "victim [%s]", read_file(victim).c_str());
    // Both have to go, or the parent could not remove the directory. When the two paths are the
    // same, the second call finds nothing.
    unlink(at.c_str());
    unlink(victim.c_str());
}

// The link leads to a regular file holding "keep". The open must fail at the link itself, and the
// file must read "keep" afterwards.
void child_link_at_fifo()
{
    std::string victim = g_fifo_path + ".victim";
    std::string link = g_fifo_path + ".link";
    int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!write(fd, "keep", 4);
    close(fd);
    (void)!symlink(victim.c_str(), link.c_str());
    planted_then_read(link, victim);
}

void child_file_at_fifo()
{
    std::string file = g_fifo_path + ".file";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!write(fd, "keep", 4);
    close(fd);
    // Here the planted file is also the one that must stay unchanged, so both arguments are the
    // same path.
    planted_then_read(file, file);
}

void child_reader_gone()
{
    log_init_path(fifo(), "KXB", 2, 0);
    _log(2, "first");
    // Without this wait the next lines might be written while the reader is still there. After it
    // each write fails, and each failure is reported once on standard error.
    wait_reader_gone();
    _log(2, "lost");
    _log(2, "lost too");
}

void child_stdin_closed()
{
    // With descriptor 0 free the FIFO would land on it, which reads as "not
    // open".
    close(0);
    log_init_path(fifo(), "KXB", 2, 0);
    _log(2, "arrives");
}

void child_macros()
{
    log_init_path(fifo(), "KXB", 1, 0);
    log_info("from the macro");
}

// Both streams are compared in full, so an empty text means that nothing may arrive there.
struct line_case {
    const char *name;
    void (*child)();
    run_opts opts;
    const char *fifo;    // expected FIFO text, "%P" for the pid
    const char *err;     // expected standard error
};

const line_case line_cases[] = {
    {"LevelFilter", child_level_filter, {},
     "[KXB] [%P] info: kept 1\n[KXB] [%P] warning: warn\n[KXB] [%P] error: err\n"
     "[KXB] [%P] fatal: fatal one\n",
     ""},
    {"LevelNames", child_level_names, {},
     "[KXB] [%P] : level 0\n[KXB] [%P] debug: level 1\n[KXB] [%P] info: level 2\n"
     "[KXB] [%P] warning: level 3\n[KXB] [%P] error: level 4\n[KXB] [%P] fatal: level 5\n"
     "[KXB] [%P] level 6\n",
     ""},
    {"EmptyNameKeepsPid", child_empty_name, {}, "[%P] info: no name\n", ""},
    {"NameCutTo31", child_long_name, {}, "[0123456789012345678901234567890] [%P] info: cut\n", ""},
    {"OneLineEnd", child_line_ends, {},
     "[KXB] [%P] info: ends with one\n[KXB] [%P] info: gets one\n"
     "[KXB] [%P] info: keeps two\n\n[KXB] [%P] info: \n",
     ""},
    {"FileLineAndFunction", child_fileline, {},
     "[KXB] [%P] warning: [src/base/sysbuf.cpp:77]: with place x\n"
     "[KXB] [%P] info: no place\n[KXB] [%P] info [do_it]: in a function\n",
     ""},
    {"SecondInitWhileOpen", child_second_init, {}, "[KXB] [%P] info: still KXB at level 2\n", ""},
    {"NegativeArgumentsKeepDefaults", child_options_untouched, {}, "[KXB] [%P] six passes\n", ""},
    {"StandardErrorCopy", child_stderr_copy, {},
     "[KXB] [%P] info: both 1\n[KXB] [%P] error: [a.c:1]: both 2\n",
     "[KXB] [%P] info: both 1\n[KXB] [%P] error: [a.c:1]: both 2\n"},
    {"NoFifo", child_no_fifo, {false, -1}, "", "[KXB] [%P] info: only on stderr\n"},
    {"FifoMissing", child_fifo_missing, {false, -1}, "",
     "failed to open log socket [No such file or directory]\n[KXB] [%P] info: still on stderr\n"},
    {"FifoMissingWritesNothing", child_fifo_missing_quiet, {false, -1}, "",
     "failed to open log socket [No such file or directory]\n"},
    {"LinkAtFifoIsRefused", child_link_at_fifo, {false, -1}, "",
     "failed to open log socket [Too many levels of symbolic links]\n"
     "[KXB] [%P] info: planted\n[KXB] [%P] info: victim [keep]\n"},
    {"FileAtFifoIsRefused", child_file_at_fifo, {false, -1}, "",
     "failed to open log socket [not a FIFO]\n"
     "[KXB] [%P] info: planted\n[KXB] [%P] info: victim [keep]\n"},
    {"ReaderGone", child_reader_gone, {true, 1}, "[KXB] [%P] info: first\n",
     "failed to write to log socket [Broken pipe]\nfailed to write to log socket [Broken pipe]\n"},
    {"StdinClosed", child_stdin_closed, {}, "[KXB] [%P] info: arrives\n", ""},
};

void PrintTo(const line_case &c, std::ostream *os) { *os << c.name; }

class LogLines : public ::testing::TestWithParam<line_case> {};

TEST_P(LogLines, AsWritten)
{
    const line_case &c = GetParam();
    run_result r = run_logger(c.child, c.opts);
    // The child's id is known only after the run, so "%P" is filled in here.
    EXPECT_EQ(r.fifo, with_pid(c.fifo, r.pid));
    EXPECT_EQ(r.err, with_pid(c.err, r.pid));
}

INSTANTIATE_TEST_SUITE_P(Log, LogLines, ::testing::ValuesIn(line_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Log, MacrosNameTheSourceRelativeToTheRoot)
{
    run_result r = run_logger(child_macros);
    // Stops right before the line number, so moving code in this file does not break the test. The
    // path has to begin at tests, not at the file system's root.
    std::string expected = with_pid("[KXB] [%P] info: [tests/base/test_log.cpp:", r.pid);
    EXPECT_EQ(r.fifo.substr(0, expected.size()), expected) << r.fifo;
    EXPECT_NE(r.fifo.find("]: from the macro\n"), std::string::npos) << r.fifo;
}

// --- time stamps ------------------------------------------------------------

void child_time()
{
    log_init_path(fifo(), "KXB", 2, LOG_OPT_TIME);
    _log(2, "now");
    // time_delta is in seconds and shifts the stamp: 86400 puts the second line one day later.
    time_delta.store(86400);
    _log(2, "a day on");
}

TEST(Log, TimeStampInLocalTime)
{
    // The exact second of logging is unknown, but it lies between these two readings, so the loop
    // tries each second in that range.
    time_t before = time(nullptr);
    run_result r = run_logger(child_time);
    time_t after = time(nullptr);
    // The child runs with TZ=UTC: its local time is UTC.
    auto stamp = [](time_t t) {
        struct tm tm;
        gmtime_r(&t, &tm);
        char buf[64];
        // %e pads a one-digit day with a space, as in "Jan  5", so the width of the stamp does not
        // change.
        strftime(buf, sizeof(buf), "%a %b %e %H:%M:%S %Y", &tm);
        return std::string(buf);
    };
    bool found = false;
    for (time_t t = before; t <= after && !found; t++) {
        std::string expected = stamp(t) + " [KXB] [" + std::to_string(r.pid) + "] info: now\n" +
                               stamp(t + 86400) + " [KXB] [" + std::to_string(r.pid) +
                               "] info: a day on\n";
        found = r.fifo == expected;
    }
    EXPECT_TRUE(found) << r.fifo;
}

// --- long lines are cut -----------------------------------------------------

void child_long_lines()
{
    log_init_path(fifo(), "KXB", 2, 0);
    // 10000 characters are more than either call can hold, so both lines are cut.
    std::string m(10000, 'x');
    _log(2, "%s", m.c_str());
    _log_fileline(2, "f.c", 9, "%s", m.c_str());
    // Exactly as long as a line can be: not cut.
    std::string prefix = "[KXB] [" + std::to_string(getpid()) + "] info: ";
    // With a process id of four digits the prefix is 19 characters, so 4075 are left. Prefix and
    // text make 4094, and the added line end makes 4095.
    std::string fits(4094 - prefix.size(), 'y');
    _log(2, "%s", fits.c_str());
    // One longer, ending with a line end: the cut takes the line end's place.
    std::string over = fits + "z\n";
    // The z would be character 4095 and has no room. The line is cut back to 4094 and closed with
    // a line end, which gives the same output as the line before.
    _log(2, "%s", over.c_str());
}

TEST(Log, LongLinesAreCut)
{
    run_result r = run_logger(child_long_lines);
    std::vector<std::string> lines;
    for (size_t at = 0; at < r.fifo.size();) {
        size_t end = r.fifo.find('\n', at);
        // The output must end with a line end; a cut that lost it would fail here.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(r.fifo.substr(at, end + 1 - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    std::string pfx = "[KXB] [" + std::to_string(r.pid) + "] info: ";
    EXPECT_EQ(lines[0].size(), 4095u);
    EXPECT_EQ(lines[0], pfx + std::string(4094 - pfx.size(), 'x') + "\n");
    // Lines with a source place have a larger limit: 8190 characters and the line end. The place
    // itself counts towards it, as fpfx shows.
    EXPECT_EQ(lines[1].size(), 8191u);
    std::string fpfx = pfx + "[f.c:9]: ";
    EXPECT_EQ(lines[1], fpfx + std::string(8190 - fpfx.size(), 'x') + "\n");
    EXPECT_EQ(lines[2], pfx + std::string(4094 - pfx.size(), 'y') + "\n");
    EXPECT_EQ(lines[3], pfx + std::string(4094 - pfx.size(), 'y') + "\n");
}

// --- lines of several threads never interleave -----------------------------

constexpr int THREADS = 8;
// With 8 threads this makes 1200 lines in all, the total checked at the end.
constexpr int LINES = 150;

void *log_thread(void *arg)
{
    // The pointer is the thread's number itself, not an address, so nothing has to outlive the
    // start of the thread.
    int t = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int i = 0; i < LINES; i++) {
        // Lengths up to the longest line, past the FIFO's atomic write size.
        int len = (i * 997 + t * 131) % 8000;
        // Thread 2 at i = 9 gets (8973 + 262) % 8000 = 1235 times 'c'. One letter per thread makes
        // a foreign piece in a line visible.
        std::string body(static_cast<size_t>(len), static_cast<char>('a' + t));
        // The closing bar marks the end of the body, so a line cut short is noticed. Even 7999
        // characters with the prefix stay under the 8190 limit.
        _log_fileline(2, "t.c", t, "T%d N%d %s|", t, i, body.c_str());
    }
    return nullptr;
}

void child_threads()
{
    log_init_path(fifo(), "KXB", 2, 0);
    pthread_t th[THREADS];
    for (intptr_t t = 0; t < THREADS; t++)
        pthread_create(&th[t], nullptr, log_thread, reinterpret_cast<void *>(t));
    // The child ends by _exit as soon as this returns, which would stop threads still writing.
    for (auto &x : th)
        pthread_join(x, nullptr);
}

TEST(Log, ThreadsNeverInterleave)
{
    run_result r = run_logger(child_threads);
    std::string pfx = "[KXB] [" + std::to_string(r.pid) + "] info: ";
    // The line number expected next from each thread. Threads may mix in any order, but each one's
    // own lines must arrive in sequence.
    int next[THREADS] = {};
    size_t lines = 0;
    for (size_t at = 0; at < r.fifo.size();) {
        size_t end = r.fifo.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = r.fifo.substr(at, end - at);
        at = end + 1;
        lines++;
        ASSERT_EQ(line.compare(0, pfx.size(), pfx), 0) << line.substr(0, 80);
        int t = -1, i = -1, t2 = -1;
        // The thread's number is in the line twice, as source line and as T; the two must agree
        // for the line to come from one call.
        ASSERT_EQ(sscanf(line.c_str() + pfx.size(), "[t.c:%d]: T%d N%d ", &t2, &t, &i), 3)
            << line.substr(0, 80);
        // Checked before t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < THREADS && t == t2);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        size_t body = line.find(' ', line.find(" N") + 1) + 1;
        // The same formula as in log_thread; the two have to be changed together.
        size_t len = static_cast<size_t>((i * 997 + t * 131) % 8000);
        EXPECT_EQ(line.substr(body), std::string(len, static_cast<char>('a' + t)) + "|")
            << "thread " << t << " line " << i;
    }
    // The checks above cover only lines that arrived; the total also catches lines lost at the
    // end.
    EXPECT_EQ(lines, static_cast<size_t>(THREADS * LINES));
}

} // namespace
