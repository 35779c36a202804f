#pragma once
// What the fuzz targets share: a private temporary directory, the input cut
// into pieces (files of one case), and a process in which nothing a target
// reaches can act on this machine (no log FIFO, no "reboot").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/config_manager.h"
#include "base/fatal.h"
#include "base/log.h"

namespace fuzz {

// Separates the pieces of one input (the seeds use it, and so may the
// mutations).
constexpr char SEP[] = "\n--kxb--\n";

// The input cut at every SEP into at most max pieces (the last takes the
// rest); missing pieces are empty.
inline std::vector<std::string> pieces(const uint8_t *data, size_t size, size_t max)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> out;
    size_t pos = 0;
    while (out.size() + 1 < max) {
        size_t at = all.find(SEP, pos);
        if (at == std::string::npos)
            break;
        out.push_back(all.substr(pos, at - pos));
        pos = at + sizeof(SEP) - 1;
    }
    out.push_back(all.substr(pos));
    out.resize(max);
    return out;
}

// A reboot reached from outside input is a finding, and never runs here.
inline int no_reboot(const char *)
{
    fputs("fuzz: the input led to a fatal error (reboot)\n", stderr);
    abort();
}

// Logging at debug level (every format runs) into nothing; no reboot.
inline void setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    fatal_set_reboot_runner(no_reboot);
    log_init("fuzz", LOG_LEVEL_DEBUG, LOG_OPT_NOSOCKET);
}

// A private directory, made once per process and removed at its exit; ends
// with "/".
inline const std::string &dir()
{
    static std::string d;
    if (d.empty()) {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                           "/kxb_fuzz_XXXXXX";
        if (!mkdtemp(tmpl.data()))
            abort();
        d = tmpl + "/";
        static pid_t owner = getpid();
        std::atexit([] {
            if (getpid() == owner) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        });
    }
    return d;
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        abort();
    fclose(f);
}

// Removes everything inside d (not d itself).
inline void clear_dir(const std::string &d)
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(d, ec))
        std::filesystem::remove_all(e.path(), ec);
}

// The configuration manager over dir(): a system file of this text (its
// sidecars beside it) and manager_keys inside the manager's array of
// config.xml.
inline void system_config(const std::string &sys_text, const std::string &manager_keys = "")
{
    const std::string &d = dir();
    static std::string sys = d + "sys_config.xml", side = d + "md5_sys_config",
                       bak = d + "sys_config_bak.xml", bak_side = d + "md5_sys_config_bak";
    md5path[0] = {sys.c_str(), side.c_str()};
    md5path[1] = {bak.c_str(), bak_side.c_str()};
    if (confpath_set(d.c_str()) != 0)
        abort();
    write_file(d + "config.xml", "<config><array name=\"config_manager\">"
                                 "<key name=\"sys_config_file\">sys_config.xml</key>" +
                                     manager_keys + "</array></config>");
    write_file(sys, sys_text);
    if (config_manager_init((d + "config.xml").c_str()) != 0)
        abort();
}

// The input read as a stream of steps' bytes; zeros once it is spent.
struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t u8() { return n ? (n--, *p++) : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | u8();
        return v;
    }
    // up to max bytes, the count from the input
    std::string bytes(size_t max)
    {
        size_t k = std::min<size_t>(u8() % (max + 1), n);
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

} // namespace fuzz
