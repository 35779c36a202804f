#pragma once
// Log capture for the unit tests: the logger writes into a FIFO of a private
// temporary directory (never the box's own log path) that the test drains.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"
#include "base/log.h"

namespace logcap {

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

// The "reboot" runner of every test that does not expect a fatal error:
// this machine's real "reboot" is never reached, and an unexpected fatal
// error fails the test loudly instead of ending the process with status 0.
inline int no_reboot(const char *command)
{
    const char msg[] = "unexpected fatal error: test tried to run the reboot command\n";
    ssize_t w = write(2, msg, sizeof(msg) - 1);
    (void)w;
    (void)command;
    abort();
}

// Starts capturing at level debug (once per process). extra: log options.
// Also installs no_reboot.
inline void start(int extra = 0)
{
    fatal_set_reboot_runner(no_reboot);
    if (reader() >= 0)
        return;
    char dir[] = "/tmp/kxb_test_log.XXXXXX";
    if (!mkdtemp(dir))
        abort();
    std::string fifo = std::string(dir) + "/log_socket";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        abort();
    reader() = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Room for everything a test case logs before it reads.
    fcntl(reader(), F_SETPIPE_SZ, 1 << 20);
    log_init_path(fifo.c_str(), "T", LOG_LEVEL_DEBUG, extra);
    unlink(fifo.c_str());
    rmdir(dir);
}

// Everything logged since the last clear.
inline const std::string &text()
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(reader(), buf, sizeof(buf));
        if (n <= 0)
            break;
        captured().append(buf, static_cast<size_t>(n));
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

inline size_t count(const std::string &needle)
{
    const std::string &t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1))
        n++;
    return n;
}

// The level word ("debug", "warning", ...) of the first line holding needle,
// or "" when no line does.
inline std::string level_of(const std::string &needle)
{
    const std::string &t = text();
    size_t p = t.find(needle);
    if (p == std::string::npos)
        return "";
    size_t bol = t.rfind('\n', p);
    bol = bol == std::string::npos ? 0 : bol + 1;
    std::string line = t.substr(bol, p - bol);
    for (const char *lvl : {"debug", "info", "warning", "error", "fatal"}) {
        if (line.find(std::string("] ") + lvl + ": ") != std::string::npos)
            return lvl;
    }
    return "";
}

} // namespace logcap
