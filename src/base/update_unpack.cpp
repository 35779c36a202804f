// The listing decodes the archive as gzip members only, mirrors how GNU tar
// reads each header (its number fields, which extended header counts, which
// name it prefers), and refuses what tar could turn into a write outside the
// directory or past its free space. Every name a member could be given (its
// header's, the ustar prefix's, a GNU long name, a pax path) is checked, so
// it does not matter which one tar prefers. Only the blocks that passed ever
// reach tar.
#include "base/update_unpack.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/update_hold.h"
#include "base/utils.h"

namespace {

constexpr size_t BLOCK = 512;
// what a member's name or pax header may carry at most
constexpr uint64_t META_MAX = 1 << 20;
// the file system's block and the charge of one entry, for the room
constexpr uint64_t FS_BLOCK = 4096;
// components tar could not make anyway
constexpr size_t COMPONENT_MAX = 255;
// extended headers before one member: GNU tar writes two at most ('L' and
// 'K', or one 'x'), global ones come first
constexpr int EXTENDED_MAX = 8;
// the directories one archive may make, members or on the way to them
constexpr size_t DIRS_MAX = 1 << 16;

// What the program keeps in an update directory itself: the unpack's
// marker, the MCU2 flash's marker, and the package a generation makes with
// its name while it is written.
const char *const RESERVED[] = {UPDATE_UNPACK_MARKER, UPDATE_FLASH_MARKER,
                                "VYK_Wren_update.tar.gz", "VYK_Wren_update.tar.gz.part"};

struct reader {
    int fd = -1;
    z_stream z{};
    std::vector<unsigned char> in = std::vector<unsigned char>(64 * 1024);
    bool eof = false;          // fd read to its end
    bool member_done = false;  // a gzip member ended: another must follow, or the end
    const char *bad = nullptr; // why the compressed data is refused
    // the stream tar is given, -1 for none; what it saw of tar
    int out = -1;
    bool out_failed = false;
    update_unpack_tick tick = nullptr;
    void *tick_arg = nullptr;
    long last_tick_ms = 0;
};

// More compressed bytes, after what is left; false on a read error.
bool fill(reader *r)
{
    if (r->eof)
        return true;
    if (r->z.avail_in > 0 && r->z.next_in != r->in.data())
        memmove(r->in.data(), r->z.next_in, r->z.avail_in);
    r->z.next_in = r->in.data();
    size_t have = r->z.avail_in;
    for (;;) {
        ssize_t n = read(r->fd, r->in.data() + have, r->in.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r->bad = "the archive cannot be read";
            return false;
        }
        if (n == 0)
            r->eof = true;
        r->z.avail_in = static_cast<uInt>(have + size_t(n));
        return true;
    }
}

// 1 when the next two compressed bytes are there and are gzip's magic, 0 at
// a clean end (nothing more), -1 otherwise (r->bad set).
int gzip_next(reader *r)
{
    while (r->z.avail_in < 2 && !r->eof)
        if (!fill(r))
            return -1;
    if (r->z.avail_in == 0)
        return 0;
    if (r->z.avail_in < 2 || r->z.next_in[0] != 0x1f || r->z.next_in[1] != 0x8b) {
        r->bad = "data after a gzip member that is no gzip member";
        return -1;
    }
    return 1;
}

// Reads exactly n decompressed bytes: 1, 0 at a clean end before the first
// byte, -1 on a short read or refused compressed data (r->bad).
int read_full(reader *r, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        if (r->bad)
            return -1;
        if (r->member_done) {
            // concatenated members are one stream, as for gzip -d; anything
            // else after a member is refused, never skipped
            int k = gzip_next(r);
            if (k < 0)
                return -1;
            if (k == 0)
                return got == 0 ? 0 : -1;
            inflateReset(&r->z);
            r->member_done = false;
        }
        if (r->z.avail_in == 0 && !fill(r))
            return -1;
        r->z.next_out = static_cast<Bytef *>(buf) + got;
        r->z.avail_out = static_cast<uInt>(n - got);
        int rc = inflate(&r->z, Z_NO_FLUSH);
        got = n - r->z.avail_out;
        if (rc == Z_STREAM_END) {
            r->member_done = true;
        } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
            if (got < n && r->z.avail_in == 0 && r->eof) {
                r->bad = "truncated compressed data";
                return -1;
            }
        } else {
            r->bad = "damaged compressed data";
            return -1;
        }
    }
    return 1;
}

void tick_now(reader *r, bool force)
{
    if (!r->tick)
        return;
    long now = time_get_msec_since_boot();
    if (force || now - r->last_tick_ms >= 50) {
        r->last_tick_ms = now;
        r->tick(r->tick_arg);
    }
}

// What passed the listing goes on to tar; false when tar no longer reads.
bool pass(reader *r, const void *data, size_t n)
{
    if (r->out < 0)
        return true;
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t k = write(r->out, p, n);
        if (k > 0) {
            p += k;
            n -= size_t(k);
            tick_now(r, false);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno == EAGAIN) {
            struct pollfd pf{r->out, POLLOUT, 0};
            poll(&pf, 1, 50);
            tick_now(r, false);
            continue;
        }
        r->out_failed = true;
        return false;
    }
    return true;
}

// Content bytes, on to tar as they are read.
int skip(reader *r, uint64_t n)
{
    char buf[8192];
    while (n > 0) {
        size_t k = n < sizeof buf ? size_t(n) : sizeof buf;
        if (read_full(r, buf, k) != 1)
            return -1;
        if (!pass(r, buf, k))
            return -1;
        n -= k;
    }
    return 0;
}

// A number field as GNU tar reads it: one leading NUL and then spaces
// skipped, octal digits, or (not for the checksum) base-256 after a first
// byte of 0x80, ending at the field's end, a space or a NUL. -1 for what
// tar would refuse (a blank field, a negative or oversized value) and for
// what tar would take otherwise than this listing (other white space).
int64_t number(const unsigned char *f, size_t n, bool octal_only = false)
{
    size_t i = f[0] == '\0' ? 1 : 0;
    while (i < n && f[i] == ' ')
        i++;
    if (i == n)
        return -1;
    uint64_t v = 0;
    if (f[i] >= '0' && f[i] <= '7') {
        for (; i < n && f[i] >= '0' && f[i] <= '7'; i++) {
            if (v >> 60)
                return -1;
            v = v * 8 + uint64_t(f[i] - '0');
        }
    } else if (f[i] == 0x80 && !octal_only) {
        for (i++; i < n; i++) {
            if (v >> 55)
                return -1;
            v = v << 8 | f[i];
        }
    }
    if (i < n && f[i] != ' ' && f[i] != '\0')
        return -1;
    return int64_t(v);
}

bool checksum_ok(const unsigned char *h)
{
    int64_t want = number(h + 148, 8, true);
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

// ustar ("ustar\0") or GNU ("ustar  \0"): a header without either (v7)
// leaves tar to guess what it reads
bool magic_ok(const unsigned char *h)
{
    return memcmp(h + 257, "ustar\0", 6) == 0 || memcmp(h + 257, "ustar  \0", 8) == 0;
}

std::string field(const unsigned char *f, size_t n)
{
    size_t len = strnlen(reinterpret_cast<const char *>(f), n);
    return std::string(reinterpret_cast<const char *>(f), len);
}

// The components of a name as the path they make below the directory:
// no empty or "." ones.
std::vector<std::string> components(const std::string &name)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        size_t n = end - start;
        if (n != 0 && !(n == 1 && name[start] == '.'))
            out.push_back(name.substr(start, n));
        start = end + 1;
    }
    return out;
}

// Why a name is refused, or null: it must be relative, not empty, without a
// ".." component, NUL or control character, and not the directory itself
// ("." or "./": tar would give the destination the member's mode); no
// longer and no deeper than the bounds.
const char *name_refused(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return "name not allowed";
    if (name.size() > UPDATE_NAME_MAX)
        return "name not allowed: too long";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return "name not allowed";
    std::vector<std::string> parts = components(name);
    if (parts.size() > UPDATE_NAME_DEPTH_MAX + 1)
        return "name not allowed: too deep";
    for (const auto &c : parts)
        if (c == ".." || c.size() > COMPONENT_MAX)
            return "name not allowed";
    return parts.empty() ? "name not allowed" : nullptr;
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

// The directories tar makes, each once: a member's own and the ones on the
// way to it, as a tree of components.
struct dir_tree {
    std::map<std::pair<uint32_t, std::string>, uint32_t> nodes;
    // the new directories of a member's components (all but the last unless
    // it is a directory itself, which is charged as the member); -1 past the
    // bound
    long add(const std::vector<std::string> &parts, bool is_dir)
    {
        uint32_t at = 0;
        long made = 0;
        size_t n = is_dir ? parts.size() : parts.size() - 1;
        for (size_t i = 0; i < n; i++) {
            auto key = std::make_pair(at, parts[i]);
            auto it = nodes.find(key);
            if (it == nodes.end()) {
                if (nodes.size() >= DIRS_MAX)
                    return -1;
                uint32_t id = static_cast<uint32_t>(nodes.size() + 1);
                it = nodes.emplace(std::move(key), id).first;
                if (!(is_dir && i + 1 == n))
                    made++;
            }
            at = it->second;
        }
        return made;
    }
};

const char *input_bad(reader *r)
{
    return r->bad ? r->bad : "truncated archive";
}

int list(reader *r, uint64_t room, uint64_t entries, char *why, size_t why_len)
{
    unsigned char h[BLOCK];
    uint64_t used = 0, made = 0;
    int members = 0;
    std::string long_name;
    bool has_long = false;
    int extended = 0;  // extended headers since the last member
    pax_values pax;
    bool has_pax = false;
    // paths of every extended header since the last member (only the last
    // one counts for tar, all are checked)
    std::vector<std::string> pax_paths;
    // the extended headers' blocks, on to tar with their member
    std::string held;
    dir_tree dirs;
    for (;;) {
        int k = read_full(r, h, BLOCK);
        bool started = members != 0 || has_pax || has_long || !held.empty();
        if (k == 0) {
            say(why, why_len, started ? "truncated archive: no end" : "no archive");
            return -1;
        }
        if (k < 0) {
            say(why, why_len, r->bad ? r->bad : started ? "truncated archive" : "no archive");
            return -1;
        }
        bool zero = true;
        for (unsigned char c : h)
            if (c) {
                zero = false;
                break;
            }
        if (zero) {
            // extended headers alone make no archive (and reach no tar)
            if (members == 0) {
                say(why, why_len, "no archive");
                return -1;
            }
            break;  // tar stops at the first zero block, and so do we
        }
        if (!checksum_ok(h)) {
            say(why, why_len, started ? "bad header checksum" : "no archive");
            return -1;
        }
        if (!magic_ok(h)) {
            say(why, why_len, started ? "no ustar header" : "no archive: no ustar header");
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
            // a long name past the bound is refused before it is read
            uint64_t most = type == 'L' || type == 'K' ? UPDATE_NAME_MAX + 1 : META_MAX;
            if (uint64_t(size) > most) {
                say(why, why_len, "oversized extended header", name);
                return -1;
            }
            if (++extended > EXTENDED_MAX) {
                say(why, why_len, "too many extended headers", name);
                return -1;
            }
            std::string data(padded, '\0');
            if (padded && read_full(r, data.data(), padded) != 1) {
                say(why, why_len, input_bad(r));
                return -1;
            }
            held.append(reinterpret_cast<const char *>(h), BLOCK);
            held += data;
            if (held.size() > 4 * META_MAX) {
                say(why, why_len, "oversized extended header", name);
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
                    // tar keeps the last extended header alone
                    pax = v;
                    has_pax = true;
                    if (v.has_path)
                        pax_paths.push_back(v.path);
                }
            }
            continue;  // 'K' names a link's target: the link itself is refused
        }
        // every name the member could be given, the one tar takes last
        std::vector<std::string> names{name};
        bool posix = memcmp(h + 257, "ustar\0", 6) == 0;
        std::string prefix = posix ? field(h + 345, 155) : std::string();
        if (!prefix.empty())
            names.push_back(prefix + "/" + name);
        if (has_long)
            names.push_back(long_name);
        for (const auto &p : pax_paths)
            names.push_back(p);
        if (has_pax && pax.has_path)
            names.push_back(pax.path);
        std::string shown = names.back();
        if (has_pax && pax.has_size)
            size = pax.size;
        has_long = false;
        has_pax = false;
        pax = pax_values{};
        pax_paths.clear();
        extended = 0;
        if (members >= UPDATE_MEMBERS_MAX) {
            say(why, why_len, "too many members", shown);
            return -1;
        }
        for (const auto &n : names) {
            if (const char *no = name_refused(n)) {
                say(why, why_len, no, n);
                return -1;
            }
            if (update_name_reserved(n.c_str())) {
                say(why, why_len, "a name the program keeps for itself", n);
                return -1;
            }
        }
        bool is_dir = type == '5' ||
                      ((type == '0' || type == '\0' || type == '7') && shown.back() == '/');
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
        long new_dirs = dirs.add(components(shown), is_dir);
        if (new_dirs < 0) {
            say(why, why_len, "too many directories", shown);
            return -1;
        }
        uint64_t charge = (uint64_t(size) + FS_BLOCK - 1) / FS_BLOCK * FS_BLOCK + FS_BLOCK +
                          uint64_t(new_dirs) * FS_BLOCK;
        if (charge > room || used > room - charge) {
            say(why, why_len, "does not fit the free space", shown);
            return -1;
        }
        used += charge;
        made += 1 + uint64_t(new_dirs);
        if (made > entries) {
            say(why, why_len, "more files than the file system can take", shown);
            return -1;
        }
        if (!pass(r, held.data(), held.size()) || !pass(r, h, BLOCK)) {
            say(why, why_len, "tar stopped reading");
            return -1;
        }
        held.clear();
        if (skip(r, padded) < 0) {
            say(why, why_len, r->out_failed ? "tar stopped reading" : input_bad(r));
            return -1;
        }
    }
    // the end as tar expects it; nothing after it is read or handed on
    static const char end[2 * BLOCK] = {};
    if (!pass(r, end, sizeof end)) {
        say(why, why_len, "tar stopped reading");
        return -1;
    }
    return 0;
}

int list_stream(int fd, uint64_t room, uint64_t entries, int out, update_unpack_tick tick,
                void *tick_arg, char *why, size_t why_len)
{
    if (why && why_len)
        why[0] = '\0';
    reader r;
    r.fd = fd;
    r.out = out;
    r.tick = tick;
    r.tick_arg = tick_arg;
    r.last_tick_ms = time_get_msec_since_boot();
    // gzip from the first byte on: a plain tar or another compression would
    // be read by tar otherwise than here
    if (!fill(&r) || (r.z.avail_in == 0 && r.eof)) {
        say(why, why_len, r.bad ? r.bad : "no archive");
        return -1;
    }
    if (gzip_next(&r) != 1) {
        say(why, why_len, "no archive: not gzip'd");
        return -1;
    }
    if (inflateInit2(&r.z, 15 + 16) != Z_OK) {
        say(why, why_len, "no memory for the listing");
        return -1;
    }
    int rc = list(&r, room, entries, why, why_len);
    inflateEnd(&r.z);
    // -2: tar stopped reading before the listing had ended
    return rc == 0 ? 0 : r.out_failed ? -2 : -1;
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

// The archive, a regular file (not followed through a link); -1 when not.
int open_archive(const char *path)
{
    int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

std::string marker_of(const char *dir)
{
    std::string m = dir;
    if (m.empty() || m.back() != '/')
        m += '/';
    return m + UPDATE_UNPACK_MARKER;
}

}  // namespace

int update_name_reserved(const char *name)
{
    if (!name)
        return 0;
    std::vector<std::string> parts = components(name);
    if (parts.empty())
        return 0;
    for (const char *r : RESERVED)
        if (parts[0] == r)
            return 1;
    return 0;
}

int update_archive_stream(int fd, uint64_t room, uint64_t entries, int out, char *why,
                          size_t why_len)
{
    return list_stream(fd, room, entries, out, nullptr, nullptr, why, why_len) == 0 ? 0 : -1;
}

int update_archive_list_fd(int fd, uint64_t room, char *why, size_t why_len)
{
    return list_stream(fd, room, UINT64_MAX, -1, nullptr, nullptr, why, why_len);
}

int update_archive_list(const char *path, uint64_t room, char *why, size_t why_len)
{
    int fd = open_archive(path);
    if (fd < 0) {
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

uint64_t update_free_entries(const char *dir)
{
    struct statvfs v;
    if (!dir || statvfs(dir, &v) != 0)
        return 0;
    return v.f_files == 0 ? UINT64_MAX : uint64_t(v.f_favail);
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
    // one descriptor for both readings: the name may be given another file
    int fd = open_archive(archive);
    int rc = update_unpack_fd(tar_prog, fd, archive, dir, tick, tick_arg, why, why_len);
    if (fd >= 0)
        close(fd);
    return rc;
}

int update_unpack_fd(const char *tar_prog, int fd, const char *archive, const char *dir,
                     update_unpack_tick tick, void *tick_arg, char *why, size_t why_len)
{
    if (why && why_len)
        why[0] = '\0';
    mkpath(dir, 0755);
    update_dir_secure(dir);
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        say(why, why_len, "no archive");
        return -1;
    }
    uint64_t room = update_free_room(dir), entries = update_free_entries(dir);
    if (list_stream(fd, room, entries, -1, nullptr, nullptr, why, why_len) < 0)
        return -1;
    // nothing an earlier package left is checked with this one
    update_dir_empty_but(dir, archive);
    if (update_marker_make(dir) < 0) {
        say(why, why_len, "cannot mark the unpack");
        update_dir_empty_but(dir, archive);
        return -2;
    }
    std::string d = dir;
    std::string t0 = "tar", t1 = "--no-same-owner", t1b = "--no-same-permissions", t2 = "-xf",
                t2b = "-", t3 = "-C";
    char *argv[] = {t0.data(), t1.data(), t1b.data(), t2.data(), t2b.data(),
                    t3.data(), d.data(),  nullptr};
    int to_tar = -1;
    pid_t pid = run_process2(tar_prog ? tar_prog : "tar", argv, &to_tar, nullptr);
    int fed = -1;
    char fed_why[300] = "";
    if (pid >= 0) {
        fcntl(to_tar, F_SETFL, fcntl(to_tar, F_GETFL) | O_NONBLOCK);
        // tar may end before it has read everything: a write then fails
        // instead of ending the process (for this thread only)
        sigset_t pipe_set, old_set, pending;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigpending(&pending);
        bool was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
        // the second reading hands tar what it passes, and only that: a file
        // changed since the first one is cut short where it differs
        if (lseek(fd, 0, SEEK_SET) == 0)
            fed = list_stream(fd, room, entries, to_tar, tick, tick_arg, fed_why,
                              sizeof fed_why);
        close(to_tar);
        sigpending(&pending);
        if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
            struct timespec none{0, 0};
            sigtimedwait(&pipe_set, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    }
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
    bool tar_ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (pid >= 0 && fed == -1) {
        // tar was given what passed, which was not the whole archive
        if (why && why_len)
            snprintf(why, why_len, "the archive changed while it was unpacked: %s", fed_why);
        update_dir_empty_but(dir, archive);
        return -2;
    }
    if (!tar_ok || fed != 0) {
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
