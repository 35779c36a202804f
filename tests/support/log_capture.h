#pragma once
// The log of a test program, captured through a FIFO of a private directory
// (never the box's own log path) and read back by the test.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"

namespace log_capture {

inline int &reader()
{
    static int fd = -1;
    return fd;
}

inline std::string &captured()
{
    static std::string s;
    return s;
}

// Starts capturing at level debug, once per process.
inline void start()
{
    if (reader() >= 0)
        return;
    char dir[] = "/tmp/kxb_telematics_log.XXXXXX";
    if (!mkdtemp(dir))
        abort();
    std::string fifo = std::string(dir) + "/log_socket";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        abort();
    reader() = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fcntl(reader(), F_SETPIPE_SZ, 1 << 20);
    log_init_path(fifo.c_str(), "T", LOG_LEVEL_DEBUG, 0);
    unlink(fifo.c_str());
    rmdir(dir);
}

// Everything logged since the last clear.
inline const std::string &text()
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(reader(), buf, sizeof buf);
        if (n <= 0)
            break;
        captured().append(buf, size_t(n));
    }
    return captured();
}

inline void clear()
{
    text();
    captured().clear();
}

inline bool has(const std::string &needle)
{
    return text().find(needle) != std::string::npos;
}

// The level word of the first line holding needle, or "".
inline std::string level_of(const std::string &needle)
{
    const std::string &t = text();
    size_t p = t.find(needle);
    if (p == std::string::npos)
        return "";
    size_t bol = t.rfind('\n', p);
    size_t start = bol == std::string::npos ? 0 : bol + 1;
    std::string line = t.substr(start, p - start);
    for (const char *lvl : {"debug", "info", "warning", "error", "fatal"})
        if (line.find(std::string("] ") + lvl + ": ") != std::string::npos)
            return lvl;
    return "";
}

} // namespace log_capture
