// The listing reads the archive as tar will, through zlib (which passes a
// plain tar through unchanged), and refuses what tar could turn into a write
// outside the directory or past its free space. Every name a member could be
// given (its header's, the ustar prefix's, a GNU long name, a pax path) is
// checked, so it does not matter which one tar prefers.
#include "base/update_unpack.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/utils.h"

namespace {

constexpr size_t BLOCK = 512;
// what a member's name or pax header may carry at most
constexpr uint64_t META_MAX = 1 << 20;
// the file system's block and the charge of one entry, for the room
constexpr uint64_t FS_BLOCK = 4096;

struct reader {
    gzFile gz;
    bool failed;
};

// Reads exactly n bytes: 1, 0 at a clean end before the first byte, -1 on a
// short read or a damaged stream.
int read_full(reader *r, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        int k = gzread(r->gz, static_cast<char *>(buf) + got, unsigned(n - got));
        if (k < 0) {
            r->failed = true;
            return -1;
        }
        if (k == 0)
            return got == 0 ? 0 : -1;
        got += size_t(k);
    }
    return 1;
}

int skip(reader *r, uint64_t n)
{
    char buf[8192];
    while (n > 0) {
        size_t k = n < sizeof buf ? size_t(n) : sizeof buf;
        if (read_full(r, buf, k) != 1)
            return -1;
        n -= k;
    }
    return 0;
}

// An octal field (leading spaces, ending at a space or NUL) or a base-256
// one; -1 when it is neither or negative.
int64_t number(const unsigned char *f, size_t n)
{
    if (f[0] & 0x80) {
        if (f[0] == 0xff)
            return -1;
        uint64_t v = f[0] & 0x7f;
        for (size_t i = 1; i < n; i++) {
            if (v >> 55)
                return -1;
            v = v << 8 | f[i];
        }
        return int64_t(v);
    }
    size_t i = 0;
    while (i < n && f[i] == ' ')
        i++;
    uint64_t v = 0;
    bool any = false;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; i++) {
        if (v >> 60)
            return -1;
        v = v * 8 + uint64_t(f[i] - '0');
        any = true;
    }
    if (i < n && f[i] != ' ' && f[i] != '\0')
        return -1;
    return any ? int64_t(v) : 0;
}

bool checksum_ok(const unsigned char *h)
{
    int64_t want = number(h + 148, 8);
    if (want < 0)
        return false;
    uint64_t u = 0;
    int64_t s = 0;
    for (size_t i = 0; i < BLOCK; i++) {
        unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
        u += c;
        s += static_cast<signed char>(c);
    }
    return int64_t(u) == want || s == want;
}

std::string field(const unsigned char *f, size_t n)
{
    size_t len = strnlen(reinterpret_cast<const char *>(f), n);
    return std::string(reinterpret_cast<const char *>(f), len);
}

// Relative, not empty, no ".." component, no NUL or control character, and
// not the directory itself ("." or "./"): tar would give the destination
// the member's mode.
bool name_ok(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    bool names_something = false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        size_t n = end - start;
        if (n == 2 && name.compare(start, n, "..") == 0)
            return false;
        if (n != 0 && !(n == 1 && name[start] == '.'))
            names_something = true;
        start = end + 1;
    }
    return names_something;
}

struct pax_values {
    bool has_path = false;
    std::string path;
    bool has_size = false;
    int64_t size = 0;
    bool bad_key = false;  // sparse maps and the like, which tar would act on
};

// "LEN KEY=VALUE\n" records; false when one does not parse.
bool pax_parse(const std::string &data, pax_values *v)
{
    size_t pos = 0;
    while (pos < data.size()) {
        if (data[pos] == '\0')
            break;  // padding after the last record
        size_t sp = data.find(' ', pos);
        if (sp == std::string::npos || sp == pos || sp - pos > 12)
            return false;
        uint64_t len = 0;
        for (size_t i = pos; i < sp; i++) {
            if (data[i] < '0' || data[i] > '9')
                return false;
            len = len * 10 + uint64_t(data[i] - '0');
        }
        if (len <= sp - pos + 1 || pos + len > data.size() || data[pos + len - 1] != '\n')
            return false;
        std::string rec = data.substr(sp + 1, pos + len - 1 - (sp + 1));
        size_t eq = rec.find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        std::string key = rec.substr(0, eq), val = rec.substr(eq + 1);
        if (key == "path") {
            v->has_path = true;
            v->path = val;
            if (val.find('\0') != std::string::npos)
                return false;
        } else if (key == "size") {
            if (val.empty() || val.size() > 18)
                return false;
            int64_t n = 0;
            for (char c : val) {
                if (c < '0' || c > '9')
                    return false;
                n = n * 10 + (c - '0');
            }
            v->has_size = true;
            v->size = n;
        } else if (key.compare(0, 10, "GNU.sparse") == 0) {
            v->bad_key = true;
        }
        pos += len;
    }
    return true;
}

void say(char *why, size_t why_len, const char *fmt, const std::string &name = {})
{
    if (!why || why_len == 0)
        return;
    if (name.empty()) {
        snprintf(why, why_len, "%s", fmt);
        return;
    }
    std::string shown;
    for (unsigned char c : name.substr(0, 200))
        shown += (c < 0x20 || c == 0x7f) ? '?' : char(c);
    snprintf(why, why_len, "member %s: %s", shown.c_str(), fmt);
}

int list(reader *r, uint64_t room, char *why, size_t why_len)
{
    unsigned char h[BLOCK];
    uint64_t used = 0;
    int members = 0;
    std::string long_name;
    bool has_long = false;
    pax_values pax;
    bool has_pax = false;
    for (;;) {
        int k = read_full(r, h, BLOCK);
        if (k == 0) {
            if (members == 0 && !has_pax && !has_long) {
                say(why, why_len, "no archive");
                return -1;
            }
            break;
        }
        if (k < 0) {
            say(why, why_len, r->failed              ? "damaged compressed data"
                              : members == 0 && !has_pax && !has_long ? "no archive"
                                                                      : "truncated archive");
            return -1;
        }
        bool zero = true;
        for (unsigned char c : h)
            if (c) {
                zero = false;
                break;
            }
        if (zero) {
            if (members == 0 && !has_pax && !has_long) {
                say(why, why_len, "no archive");
                return -1;
            }
            break;  // tar stops at the first zero block, and so do we
        }
        if (!checksum_ok(h)) {
            say(why, why_len, members ? "bad header checksum" : "no archive");
            return -1;
        }
        std::string name = field(h, 100);
        char type = char(h[156]);
        int64_t size = number(h + 124, 12);
        if (size < 0) {
            say(why, why_len, "bad size", name);
            return -1;
        }
        uint64_t padded = (uint64_t(size) + BLOCK - 1) / BLOCK * BLOCK;
        if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
            if (uint64_t(size) > META_MAX) {
                say(why, why_len, "oversized extended header", name);
                return -1;
            }
            std::string data(padded, '\0');
            if (padded && read_full(r, data.data(), padded) != 1) {
                say(why, why_len, r->failed ? "damaged compressed data" : "truncated archive");
                return -1;
            }
            data.resize(size_t(size));
            used += padded;
            if (type == 'L') {
                long_name = data.substr(0, strnlen(data.c_str(), data.size()));
                has_long = true;
            } else if (type == 'x' || type == 'g') {
                pax_values v;
                if (!pax_parse(data, &v) || v.bad_key ||
                    (type == 'g' && (v.has_path || v.has_size))) {
                    say(why, why_len, "unusable extended header", name);
                    return -1;
                }
                if (type == 'x') {
                    if (v.has_path) {
                        pax.has_path = true;
                        pax.path = v.path;
                    }
                    if (v.has_size) {
                        pax.has_size = true;
                        pax.size = v.size;
                    }
                    has_pax = true;
                }
            }
            continue;  // 'K' names a link's target: the link itself is refused
        }
        // every name the member could be given
        std::vector<std::string> names{name};
        bool posix = memcmp(h + 257, "ustar\0", 6) == 0;
        std::string prefix = posix ? field(h + 345, 155) : std::string();
        if (!prefix.empty())
            names.push_back(prefix + "/" + name);
        if (has_long)
            names.push_back(long_name);
        if (has_pax && pax.has_path)
            names.push_back(pax.path);
        std::string shown = names.back();
        if (has_pax && pax.has_size)
            size = pax.size;
        has_long = false;
        has_pax = false;
        pax = pax_values{};
        for (const auto &n : names) {
            if (!name_ok(n)) {
                say(why, why_len, "name not allowed", n);
                return -1;
            }
        }
        bool is_dir = type == '5' || ((type == '0' || type == '\0') && shown.back() == '/');
        bool is_reg = !is_dir && (type == '0' || type == '\0' || type == '7');
        if (!is_dir && !is_reg) {
            say(why, why_len, "not a regular file or directory", shown);
            return -1;
        }
        int64_t mode = number(h + 100, 8);
        if (mode < 0 || (mode & 07000) != 0) {
            say(why, why_len, "setuid, setgid or sticky bit", shown);
            return -1;
        }
        if (is_dir && size != 0) {
            say(why, why_len, "directory with contents", shown);
            return -1;
        }
        members++;
        padded = (uint64_t(size) + BLOCK - 1) / BLOCK * BLOCK;
        uint64_t charge = (uint64_t(size) + FS_BLOCK - 1) / FS_BLOCK * FS_BLOCK + FS_BLOCK;
        if (charge > room || used > room - charge) {
            say(why, why_len, "does not fit the free space", shown);
            return -1;
        }
        used += charge;
        if (skip(r, padded) < 0) {
            say(why, why_len, r->failed ? "damaged compressed data" : "truncated archive");
            return -1;
        }
    }
    return 0;
}

int remove_entry(const char *path, const struct stat *, int flag, struct FTW *f)
{
    if (f->level == 0)
        return 0;
    if (flag == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

// the archive's own file, kept when it lies in the directory emptied
// (nftw takes no argument: one walk's state per thread, as the self-update,
// the update check and the download's pool task may walk at once)
thread_local struct stat empty_keep;
thread_local bool empty_keeping;

int remove_unkept(const char *path, const struct stat *st, int flag, struct FTW *f)
{
    if (empty_keeping && flag != FTW_DP && st->st_dev == empty_keep.st_dev &&
        st->st_ino == empty_keep.st_ino)
        return 0;
    return remove_entry(path, st, flag, f);
}

// The path with "." components and repeated slashes gone, for comparing.
std::string normal(const char *path)
{
    std::string out;
    const char *p = path;
    while (*p) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char *e = strchr(p, '/');
        size_t n = e ? size_t(e - p) : strlen(p);
        if (!(n == 1 && *p == '.')) {
            out += '/';
            out.append(p, n);
        }
        p += n;
    }
    return out.empty() ? "/" : out;
}

thread_local const char *const *keep_names;
thread_local int keep_count;
thread_local int keep_removed;

int remove_unnamed(const char *path, const struct stat *, int flag, struct FTW *f)
{
    if (f->level == 0)
        return 0;
    if (flag == FTW_DP) {
        rmdir(path);  // stays when it holds a kept file
        return 0;
    }
    std::string n = normal(path);
    for (int i = 0; i < keep_count; i++)
        if (keep_names[i] && n == normal(keep_names[i]))
            return 0;
    if (strcmp(path + f->base, UPDATE_UNPACK_MARKER) == 0 && f->level == 1)
        return 0;
    if (unlink(path) == 0)
        keep_removed++;
    return 0;
}

// No member writable by others, whatever the umask let tar give it.
int tame_entry(const char *path, const struct stat *st, int flag, struct FTW *)
{
    if ((flag == FTW_F || flag == FTW_D) && (st->st_mode & 07022) != 0)
        chmod(path, st->st_mode & 0755);
    return 0;
}

thread_local int plain_bad;
int plain_entry(const char *, const struct stat *st, int flag, struct FTW *)
{
    if (flag == FTW_SL || flag == FTW_SLN || flag == FTW_NS || flag == FTW_DNR ||
        (flag == FTW_F && !S_ISREG(st->st_mode))) {
        plain_bad = 1;
        return 1;
    }
    return 0;
}

std::string marker_of(const char *dir)
{
    std::string m = dir;
    if (m.empty() || m.back() != '/')
        m += '/';
    return m + UPDATE_UNPACK_MARKER;
}

}  // namespace

int update_archive_list_fd(int fd, uint64_t room, char *why, size_t why_len)
{
    if (why && why_len)
        why[0] = '\0';
    int dfd = dup(fd);
    if (dfd < 0) {
        say(why, why_len, "no archive");
        return -1;
    }
    gzFile gz = gzdopen(dfd, "rb");
    if (!gz) {
        close(dfd);
        say(why, why_len, "no archive");
        return -1;
    }
    gzbuffer(gz, 64 * 1024);
    reader r{gz, false};
    int rc = list(&r, room, why, why_len);
    gzclose(gz);
    return rc;
}

int update_archive_list(const char *path, uint64_t room, char *why, size_t why_len)
{
    int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        say(why, why_len, "no archive");
        return -1;
    }
    int rc = update_archive_list_fd(fd, room, why, why_len);
    close(fd);
    return rc;
}

uint64_t update_free_room(const char *dir)
{
    struct statvfs v;
    if (!dir || statvfs(dir, &v) != 0)
        return 0;
    return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
}

int update_dir_plain(const char *dir)
{
    plain_bad = 0;
    if (nftw(dir, plain_entry, 16, FTW_PHYS | FTW_MOUNT) < 0)
        return 0;
    return plain_bad ? 0 : 1;
}

void update_dir_empty(const char *dir)
{
    update_dir_empty_but(dir, nullptr);
}

void update_dir_empty_but(const char *dir, const char *keep)
{
    struct stat st;
    if (!dir || lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    empty_keeping = keep && lstat(keep, &empty_keep) == 0 && S_ISREG(empty_keep.st_mode);
    nftw(dir, remove_unkept, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
    empty_keeping = false;
}

int update_dir_keep_only(const char *dir, const char *const *keep, int n)
{
    struct stat st;
    if (!dir || lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    keep_names = keep;
    keep_count = n;
    keep_removed = 0;
    nftw(dir, remove_unnamed, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
    keep_names = nullptr;
    keep_count = 0;
    return keep_removed;
}

int update_dir_secure(const char *dir)
{
    if (!dir)
        return -1;
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    // the directory itself, where a deployment may have linked it
    struct stat st;
    if (stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    int rc = 0;
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        chown(d.c_str(), geteuid(), getegid()) != 0)
        rc = -1;
    if ((st.st_mode & 07777) != 0755 && chmod(d.c_str(), 0755) != 0)
        rc = -1;
    return rc;
}

int update_marker_make(const char *dir)
{
    std::string m = marker_of(dir);
    int fd = open(m.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok && fsync_dir(dir) == 0 ? 0 : -1;
}

void update_marker_drop(const char *dir)
{
    std::string m = marker_of(dir);
    unlink(m.c_str());
    fsync_dir(dir);
}

int update_marker_present(const char *dir)
{
    struct stat st;
    return lstat(marker_of(dir).c_str(), &st) == 0 ? 1 : 0;
}

int update_unpack(const char *tar_prog, const char *archive, const char *dir,
                  update_unpack_tick tick, void *tick_arg, char *why, size_t why_len)
{
    if (why && why_len)
        why[0] = '\0';
    mkpath(dir, 0755);
    update_dir_secure(dir);
    if (update_archive_list(archive, update_free_room(dir), why, why_len) < 0)
        return -1;
    // nothing an earlier package left is checked with this one
    update_dir_empty_but(dir, archive);
    if (update_marker_make(dir) < 0) {
        say(why, why_len, "cannot mark the unpack");
        update_dir_empty_but(dir, archive);
        return -2;
    }
    std::string a = archive, d = dir;
    std::string t0 = "tar", t1 = "--no-same-owner", t1b = "--no-same-permissions", t2 = "-xf",
                t3 = "-C";
    char *argv[] = {t0.data(), t1.data(), t1b.data(), t2.data(), a.data(),
                    t3.data(), d.data(),  nullptr};
    pid_t pid = run_process2(tar_prog ? tar_prog : "tar", argv, nullptr, nullptr);
    int status = -1;
    if (pid >= 0) {
        for (;;) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid)
                break;
            if (w < 0 && errno != EINTR) {
                status = -1;
                break;
            }
            if (tick)
                tick(tick_arg);
            struct timespec ts{0, 50 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    if (tick)
        tick(tick_arg);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        say(why, why_len, pid < 0 ? "tar could not be run" : "tar failed");
        update_dir_empty_but(dir, archive);
        return -2;
    }
    if (!update_dir_plain(dir)) {
        say(why, why_len, "the unpack made something other than files and directories");
        update_dir_empty_but(dir, archive);
        return -2;
    }
    nftw(dir, tame_entry, 16, FTW_PHYS | FTW_MOUNT);
    update_dir_secure(dir);
    return 0;
}
