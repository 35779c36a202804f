#pragma once
// Helpers of the configuration-manager tests: files, their digests as
// md5sum gives them, the sidecars, and one manager start per child process.
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/config_manager.h"
#include "base/octstr.h"

namespace cfgtest {

inline std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    if (!f)
        return "<missing>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void spit(const std::string &p, const std::string &content)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// md5sum's digest of a file, hex.
inline std::string md5sum(const std::string &p)
{
    std::string cmd = "md5sum '" + p + "' 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    if (!f)
        return "";
    size_t n = fread(buf, 1, 32, f);
    pclose(f);
    return n == 32 ? std::string(buf, 32) : "";
}

// A sidecar's 16 bytes, hex; "<missing>" or "<short>".
inline std::string sidecar_hex(const std::string &p)
{
    std::string raw = slurp(p);
    if (raw == "<missing>")
        return raw;
    if (raw.size() != 16)
        return "<short>";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

inline std::string cfg(const std::string &v)
{
    return "<config><key name=\"v\">" + v + "</key><array name=\"only\"><key name=\"" + v +
           "\">1</key></array></config>";
}

// Runs f in a child process: its result is the child's exit status
// (a failing CHECK returns its line number).
inline int in_child(const std::function<int()> &f)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(f());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + WTERMSIG(st);
}
#define CHECK(cond)                                                                           \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                \
            return __LINE__ % 200 + 1;                                                        \
        }                                                                                     \
    } while (0)

inline std::string value(const char *key)
{
    octstr *v = config_manager_get_value(octstr_imm(key));
    if (!v)
        return "<null>";
    std::string s(octstr_get_cstr(v), octstr_len(v));
    octstr_destroy(v);
    return s;
}


// The 16 raw bytes of a hex digest.
inline std::string raw_digest(const std::string &hex)
{
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return raw;
}

} // namespace cfgtest
