#pragma once
// The CAN peer of the box tests (tests/peers/can_peer.py) as a child
// process driven line by line, and small helpers around it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace canbox {

constexpr int CAN0 = 2;  // interface indexes of the box's CAN interfaces
constexpr int CAN1 = 3;

inline bool readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & (POLLIN | POLLERR));
}

inline std::string hex(const void *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string s;
    for (size_t i = 0; i < len; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string pattern(size_t len, unsigned seed = 0)
{
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++)
        s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

// One answer: its first word and its key=value pairs.
struct answer {
    std::string status;
    std::map<std::string, std::string> kv;
    std::string line;
    bool ok() const { return status == "ok"; }
    std::string operator[](const std::string &k) const
    {
        auto it = kv.find(k);
        return it == kv.end() ? "" : it->second;
    }
    long num(const std::string &k) const { return strtol((*this)[k].c_str(), nullptr, 0); }
};

class peer {
public:
    static constexpr int start_ms = 300000;

    peer()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = std::string(KXB_SOURCE_DIR) + "/tests/peers/can_peer.py";
        char *argv[] = {const_cast<char *>("/usr/bin/python3"), const_cast<char *>(script.c_str()),
                        nullptr};
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // Python's first import of python-can takes seconds under emulation
        // and minutes on a loaded machine: only a peer that died or hangs
        // waits this out.
        ready_ = read_line(start_ms) == "ready";
    }
    ~peer()
    {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        // The peer ends at the end of its input; one stuck in a request must
        // not keep the test's output open.
        for (int i = 0; pid_ > 0 && i < 50; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                return;
            usleep(100000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    bool ready() const { return ready_; }

    answer call(const std::string &request, int timeout_ms = 30000)
    {
        std::string line = request + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return answer{"error", {}, "write to peer failed"};
        answer a;
        a.line = read_line(timeout_ms);
        size_t sp = a.line.find(' ');
        a.status = a.line.substr(0, sp);
        while (sp != std::string::npos) {
            size_t next = a.line.find(' ', sp + 1);
            std::string w = a.line.substr(sp + 1, next == std::string::npos ? next : next - sp - 1);
            size_t eq = w.find('=');
            if (eq != std::string::npos)
                a.kv[w.substr(0, eq)] = w.substr(eq + 1);
            sp = next;
        }
        return a;
    }

private:
    std::string read_line(int timeout_ms)
    {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            if (!readable(from_, timeout_ms))
                return "error peer_timeout";
            char tmp[65536];
            ssize_t n = read(from_, tmp, sizeof(tmp));
            if (n <= 0)
                return "error peer_gone";
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool ready_ = false;
    std::string buf_;
};

// The one peer of a test program (python-can takes seconds to start).
inline peer &the_peer()
{
    static peer p;
    return p;
}

} // namespace canbox
