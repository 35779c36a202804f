#include "base/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/lock.h"

std::atomic<long> time_delta{0};

namespace {

// The single logger state. Plain globals with constant initialisation and
// trivial destructors: the logger is never torn down, so a thread may log
// while another ends the process.
struct log_state {
    std::atomic<int> socket{-1};  // 0 or less: not open
    char name[32];
    std::atomic<int> pid{0};
    std::atomic<struct lock *> lock{nullptr};
    std::atomic<int> level{6};  // nothing is written before log_init
    std::atomic<bool> log_time{false};
    std::atomic<bool> log_stderr{false};
};

log_state Log;

const char *const levelStr[] = {"", "debug", "info", "warning", "error", "fatal"};
constexpr int LEVELS = sizeof(levelStr) / sizeof(levelStr[0]);

constexpr size_t LINE_MAX_LOG = 4096;
constexpr size_t LINE_MAX_FILELINE = 8192;

size_t put_text(char *buf, size_t cap, size_t pos, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Appends to buf (capacity cap, so at most cap - 1 characters), returns the
// new length; a text that does not fit is cut.
size_t put_text(char *buf, size_t cap, size_t pos, const char *fmt, ...)
{
    if (pos + 1 >= cap)
        return pos;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + pos, cap - pos, fmt, ap);
    va_end(ap);
    if (n < 0)
        return pos;
    pos += static_cast<size_t>(n);
    return pos < cap ? pos : cap - 1;
}

size_t put_vtext(char *buf, size_t cap, size_t pos, const char *fmt, va_list ap)
{
    if (pos + 1 >= cap)
        return pos;
    int n = vsnprintf(buf + pos, cap - pos, fmt, ap);
    if (n < 0)
        return pos;
    pos += static_cast<size_t>(n);
    return pos < cap ? pos : cap - 1;
}

// Time stamp, name and process id.
size_t put_prefix(char *buf, size_t cap)
{
    size_t pos = 0;
    if (Log.log_time.load(std::memory_order_relaxed)) {
        time_t now = time(nullptr) + time_delta.load(std::memory_order_relaxed);
        struct tm tm;
        if (localtime_r(&now, &tm))
            pos = strftime(buf, cap, "%c ", &tm);
    }
    if (Log.name[0])
        pos = put_text(buf, cap, pos, "[%s] ", Log.name);
    pos = put_text(buf, cap, pos, "[%d] ", Log.pid.load(std::memory_order_relaxed));
    return pos;
}

void emit(char *buf, size_t cap, size_t len)
{
    // Every line ends with exactly one line end; a cut line gives up its last
    // character for it.
    if (len == 0 || buf[len - 1] != '\n') {
        if (len + 1 >= cap)
            len = cap - 1;
        else
            len++;
        buf[len - 1] = '\n';
    }
    buf[len] = '\0';

    struct lock *l = Log.lock.load(std::memory_order_acquire);
    mutexlock(l);
    int fd = Log.socket.load(std::memory_order_relaxed);
    if (fd > 0) {
        // One write per line; the loop only finishes a write that a signal cut.
        size_t done = 0;
        while (done < len) {
            ssize_t n = write(fd, buf + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fprintf(stderr, "failed to write to log socket [%s]\n", strerror(errno));
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    unlock(l);

    if (Log.log_stderr.load(std::memory_order_relaxed)) {
        size_t done = 0;
        while (done < len) {
            ssize_t n = write(STDERR_FILENO, buf + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
}

bool dropped(int priority)
{
    return priority < Log.level.load(std::memory_order_relaxed);
}

} // namespace

void log_init_path(const char *path, const char *name, int level, int options)
{
    if (Log.socket.load() > 0)
        return;
    snprintf(Log.name, sizeof(Log.name), "%s", name ? name : "");
    Log.pid.store(static_cast<int>(getpid()));
    if (!(options >= 0 && (options & LOG_OPT_NOSOCKET))) {
        // Root writes outside text here: only the FIFO itself, never what a
        // link or a file planted at its place points to.
        int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st;
        if (fd < 0) {
            fprintf(stderr, "failed to open log socket [%s]\n", strerror(errno));
        } else if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
            fprintf(stderr, "failed to open log socket [%s]\n", "not a FIFO");
            close(fd);
            fd = -1;
        } else if (fd < 3) {
            // Descriptor 0 reads as "not open", and 1 and 2 are stdio's: move
            // the FIFO out of their way.
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            fd = moved;
            if (fd < 0)
                fprintf(stderr, "failed to open log socket [%s]\n", strerror(errno));
        }
        if (fd > 0)
            Log.socket.store(fd);
    }
    if (!Log.lock.load()) {
        struct lock *l = lock_create(0, 0);
        Log.lock.store(l, std::memory_order_release);
    }
    if (level >= 0)
        Log.level.store(level);
    if (options >= 0) {
        Log.log_time.store((options & LOG_OPT_TIME) != 0);
        Log.log_stderr.store((options & LOG_OPT_STDERR) != 0);
    }
}

void log_init(const char *name, int level, int options)
{
    log_init_path(LOG_SOCKET_PATH, name, level, options);
}

void _log(int priority, const char *format, ...)
{
    if (dropped(priority))
        return;
    char buf[LINE_MAX_LOG];
    size_t pos = put_prefix(buf, sizeof(buf));
    if (priority >= 0 && priority < LEVELS)
        pos = put_text(buf, sizeof(buf), pos, "%s: ", levelStr[priority]);
    va_list ap;
    va_start(ap, format);
    pos = put_vtext(buf, sizeof(buf), pos, format, ap);
    va_end(ap);
    emit(buf, sizeof(buf), pos);
}

void _log_fileline(int priority, const char *file, int line, const char *format, ...)
{
    if (dropped(priority))
        return;
    char buf[LINE_MAX_FILELINE];
    size_t pos = put_prefix(buf, sizeof(buf));
    if (priority >= 0 && priority < LEVELS)
        pos = put_text(buf, sizeof(buf), pos, "%s: ", levelStr[priority]);
    if (file)
        pos = put_text(buf, sizeof(buf), pos, "[%s:%d]: ", file, line);
    va_list ap;
    va_start(ap, format);
    pos = put_vtext(buf, sizeof(buf), pos, format, ap);
    va_end(ap);
    emit(buf, sizeof(buf), pos);
}

void _logfunc(int priority, const char *f, const char *format, ...)
{
    if (dropped(priority))
        return;
    char buf[LINE_MAX_LOG];
    size_t pos = put_prefix(buf, sizeof(buf));
    if (priority >= 0 && priority < LEVELS)
        pos = put_text(buf, sizeof(buf), pos, "%s ", levelStr[priority]);
    if (f)
        pos = put_text(buf, sizeof(buf), pos, "[%s]: ", f);
    va_list ap;
    va_start(ap, format);
    pos = put_vtext(buf, sizeof(buf), pos, format, ap);
    va_end(ap);
    emit(buf, sizeof(buf), pos);
}
