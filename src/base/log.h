#pragma once
// The logger: one line per write into the log FIFO "/tmp/kxb/log_socket",
// optionally copied to standard error.
#include <atomic>

enum log_level {
    LOG_LEVEL_NONE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_ERROR = 4,
    LOG_LEVEL_FATAL = 5,
};

// Options of log_init (bits).
enum log_option {
    LOG_OPT_TIME = 2,      // prefix the local time
    LOG_OPT_STDERR = 4,    // copy every line to standard error
    LOG_OPT_NOSOCKET = 8,  // do not open the FIFO
};

#define LOG_SOCKET_PATH "/tmp/kxb/log_socket"

// Seconds added to the clock before a time stamp is formatted; always 0.
extern std::atomic<long> time_delta;

void log_init(const char *name, int level, int options);
// log_init on a FIFO of the caller's choosing, for tests on a machine that is
// not the box; log_init calls it with LOG_SOCKET_PATH.
void log_init_path(const char *path, const char *name, int level, int options);
void _log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void _log_fileline(int priority, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void _logfunc(int priority, const char *f, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The one way components log: their source path (relative to the source
// root, through -fmacro-prefix-map) and line go with every line.
#define log_at(level, ...) _log_fileline((level), __FILE__, __LINE__, __VA_ARGS__)
#define log_debug(...) log_at(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define log_info(...) log_at(LOG_LEVEL_INFO, __VA_ARGS__)
#define log_warning(...) log_at(LOG_LEVEL_WARNING, __VA_ARGS__)
#define log_error(...) log_at(LOG_LEVEL_ERROR, __VA_ARGS__)
#define log_fatal(...) log_at(LOG_LEVEL_FATAL, __VA_ARGS__)
