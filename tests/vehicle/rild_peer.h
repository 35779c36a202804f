/*
 * Starts a Python modem script as a child process and drives it in lock step over two pipes: a
 * request is one JSON line written to its input, followed by a blocking read of one answer line.
 * The constructor takes the pseudo-terminal path from the child's first line, and the destructor
 * asks the child to quit, closes both pipes and reaps it. Nothing here locks, so two threads
 * sharing one object could read each other's answers.
 */
#pragma once
// The simulated module of tests/peers/modem.py for the modem tests: the
// peer's pseudo-terminal, its scripting and the commands it received.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/utils.h"

namespace rildpeer {

inline std::string json_str(const std::string &s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

inline std::string json_lines(const std::vector<std::string> &lines)
{
    std::string o = "[";
    for (size_t i = 0; i < lines.size(); i++)
        o += (i ? "," : "") + json_str(lines[i]);
    return o + "]";
}

// Turns "41540d" into "AT\r"; an odd last digit is dropped, and a pair such as "zz" makes stoi
// throw.
inline std::string unhex(const std::string &h)
{
    std::string o;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        o += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return o;
}

class Peer {
public:
    // args: the peer's options (--power KEY and the rest, see modem.py).
    explicit Peer(const std::vector<std::string> &args = {})
    {
        std::string script = std::string(KXB_SOURCE_DIR) + "/tests/peers/modem.py";
        std::vector<char *> argv = {const_cast<char *>("python3"), const_cast<char *>(script.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int to = -1, from = -1;
        pid_ = run_process2("/usr/bin/python3", argv.data(), &to, &from);
        // After a failed start both streams stay null, so path() is empty and request() answers ""
        // at once.
        if (pid_ < 0)
            return;
        in_ = fdopen(to, "w");
        out_ = fdopen(from, "r");
        std::string first = line();
        if (first.compare(0, 8, "ok path=") == 0)
            path_ = first.substr(8);
    }
    ~Peer()
    {
        if (in_) {
            request("{\"op\":\"quit\"}");
            fclose(in_);
        }
        if (out_)
            fclose(out_);
        // Reaped last, when both pipes are closed and the child can no longer block on them.
        if (pid_ > 0)
            run_process_wait(pid_);
    }
    const std::string &path() const { return path_; }

    std::string request(const std::string &json)
    {
        if (!in_)
            return "";
        fprintf(in_, "%s\n", json.c_str());
        // Without the flush the line could stay in the stdio buffer while line() waits for its
        // answer.
        fflush(in_);
        return line();
    }
    // lines: the answer; silence when absent.
    void reply(const std::string &cmd, const std::vector<std::string> &lines, int times = 0)
    {
        std::string j = "{\"op\":\"reply\",\"cmd\":" + json_str(cmd) + ",\"lines\":" + json_lines(lines);
        if (times > 0)
            j += ",\"times\":" + std::to_string(times);
        request(j + "}");
    }
    void silence(const std::string &cmd)
    {
        request("{\"op\":\"reply\",\"cmd\":" + json_str(cmd) + ",\"lines\":null}");
    }
    void send(const std::string &data, double delay = 0)
    {
        std::string j = "{\"op\":\"send\",\"data\":" + json_str(data);
        if (delay > 0)
            j += ",\"delay\":" + std::to_string(delay);
        request(j + "}");
    }
    // header: "long" or "short"; empty: as the module's "AT+CSDH" setting says
    void sms(const std::string &num, const std::string &text, const std::string &header = "")
    {
        request("{\"op\":\"sms\",\"num\":" + json_str(num) + ",\"text\":" + json_str(text) +
                (header.empty() ? "" : ",\"header\":" + json_str(header)) + "}");
    }
    void close_port() { request("{\"op\":\"close\"}"); }
    std::vector<std::string> cmds()
    {
        std::string a = request("{\"op\":\"cmds\"}");
        std::vector<std::string> out;
        // The first word is skipped and the rest is hex: "ok 4154 -" gives "AT" and an empty
        // command. An answer without a space gives an empty list.
        size_t pos = a.find(' ');
        while (pos != std::string::npos) {
            size_t next = a.find(' ', pos + 1);
            std::string h = a.substr(pos + 1, next == std::string::npos ? std::string::npos
                                                                          : next - pos - 1);
            out.push_back(h == "-" ? std::string() : unhex(h));
            pos = next;
        }
        return out;
    }

private:
    std::string line()
    {
        // An answer must fit in 64 KiB, or its rest would be taken for the answer to the next
        // request.
        char buf[1 << 16];
        if (!out_ || !fgets(buf, sizeof(buf), out_))
            return "";
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    pid_t pid_ = -1;
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
    std::string path_;
};

}  // namespace rildpeer
