// File-tree operations, durable writes and the input-device lookup.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/input.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sysbuf.h"
#include "base/utils.h"

namespace {

// Closes a descriptor at the end of a scope.
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copied guard would close the same descriptor twice, and the second close could hit a
    // descriptor opened since.
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The directory part of path ("." for a bare name).
std::string dir_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return ".";
    // For "/etc/x" the last slash is at index 4 and the result is "/etc". For "/x" it is at index
    // 0 and the cut below would give an empty string, so the root is returned here.
    if (slash == path)
        return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// Gives the temporary file fd (already holding the data) its mode and puts
// its data on the disk; closes fd, and removes tmp on failure.
int seal_temp(int fd, const char *tmp, mode_t mode)
{
    // Mode and data reach the disk before any rename, so after a power cut the final name cannot
    // refer to contents that were never written out. fchmod also sets the exact mode, which the
    // umask does not reduce.
    if (fchmod(fd, mode) < 0 || fsync(fd) < 0) {
        log_error("write %s failed: %s", tmp, strerror(errno));
        close(fd);
        unlink(tmp);
        return -1;
    }
    // A late write error may be reported only by close, so its failure discards the temporary
    // file. The descriptor is not closed a second time.
    if (close(fd) < 0) {
        log_error("write %s failed: %s", tmp, strerror(errno));
        unlink(tmp);
        return -1;
    }
    return 0;
}

// Renames the sealed temporary file tmp over path, durably.
int place_temp(const char *tmp, const char *path)
{
    // The callers build tmp by adding a suffix to path, so both names lie in one directory and the
    // rename replaces path in a single step.
    if (rename(tmp, path) < 0) {
        log_error("rename %s to %s failed: %s", tmp, path, strerror(errno));
        unlink(tmp);
        return -1;
    }
    if (fsync_dir(dir_of(path).c_str()) < 0) {
        // The new file is in place; only its durability across a power cut
        // is in doubt.
        log_warning("sync directory of %s failed: %s", path, strerror(errno));
    }
    return 0;
}

// Makes the temporary file fd (already holding the data) the file at path.
int commit_temp(int fd, const char *tmp, const char *path, mode_t mode)
{
    if (seal_temp(fd, tmp, mode) < 0)
        return -1;
    return place_temp(tmp, path);
}

// One dot and six characters that mkostemp replaces, 7 in all without the NUL. file_link_over
// builds names of this shape and file_remove_temps recognises them by it, so the three must change
// together.
constexpr char TEMP_SUFFIX[] = ".XXXXXX";
constexpr size_t TEMP_SUFFIX_LEN = sizeof(TEMP_SUFFIX) - 1;

int make_temp(const char *path, std::string &tmp)
{
    tmp = std::string(path) + TEMP_SUFFIX;
    // mkostemp writes the chosen name into tmp itself, so the caller gets the real name to rename
    // or unlink. The file starts with mode 0600 and gets its final mode in seal_temp.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        log_error("create temporary file for %s failed: %s", path, strerror(errno));
    return fd;
}

// Copies the open descriptor in to out; 0 or -1.
int copy_fd(int in, int out)
{
    char buf[16384];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return 0;
        if (write_all(out, buf, static_cast<size_t>(n)) < 0)
            return -1;
    }
}

// Takes over tmpfd and the file tmp: each failure here closes the one and unlinks the other, and
// commit_temp does so from the last line on. Callers must not touch either afterwards. A negative
// mode means the permissions of src.
int copy_via(const char *src, const char *dst, int tmpfd, const std::string &tmp, int mode)
{
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        log_error("open %s failed", src);
        close(tmpfd);
        unlink(tmp.c_str());
        return -1;
    }
    // The guard covers only the source; tmpfd is closed by hand because seal_temp has to see the
    // result of its close.
    fd_guard g(in);
    if (mode < 0) {
        struct stat st;
        if (fstat(in, &st) < 0) {
            close(tmpfd);
            unlink(tmp.c_str());
            return -1;
        }
        // Keeps the permission, set-id and sticky bits and drops the file type: 0100755 becomes
        // 0755. It is read from the open descriptor, so mode and data come from the same file.
        mode = static_cast<int>(st.st_mode & 07777);
    }
    if (copy_fd(in, tmpfd) < 0) {
        log_error("copy %s to %s failed: %s", src, dst, strerror(errno));
        close(tmpfd);
        unlink(tmp.c_str());
        return -1;
    }
    return commit_temp(tmpfd, tmp.c_str(), dst, static_cast<mode_t>(mode));
}

} // namespace

// Returns len once everything is written, or -1 with errno set, when part of the data may already
// be in the file. A negative off writes at the current position; otherwise pwrite is used and that
// position does not move.
ssize_t write_all(int fd, const void *data, size_t len, off_t off)
{
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = off < 0 ? write(fd, p + done, len - done)
                            : pwrite(fd, p + done, len - done, off + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // A short write continues with the rest: with len 10 and off 100, if the first call takes
        // 4 bytes the next writes 6 at offset 104.
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int fsync_dir(const char *dir)
{
    if (!dir)
        return -1;
    // A rename or a new name is stored in the directory, so syncing the file alone does not make
    // the name durable.
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    // close may change errno, and place_temp prints the reason for a failed fsync.
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

// Creates each leading part of the path in turn, giving mode (less the umask) to those it makes.
// "/a//b/" leads to mkdir of "/a" and then "/a//b"; repeated and trailing slashes are skipped.
// Directories already made stay when a later one fails.
int mkpath(const char *path, mode_t mode)
{
    if (!path || !*path)
        return -1;
    std::string p(path);
    size_t pos = 0;
    while (pos < p.size()) {
        while (pos < p.size() && p[pos] == '/')
            pos++;
        if (pos >= p.size())
            break;
        size_t end = p.find('/', pos);
        if (end == std::string::npos)
            end = p.size();
        std::string prefix = p.substr(0, end);
        if (mkdir(prefix.c_str(), mode) < 0) {
            struct stat st;
            // An existing directory is fine, also one that another process made a moment ago. stat
            // follows links, so a link to a directory serves as a path part too.
            if (errno != EEXIST || stat(prefix.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
                return -1;
        }
        pos = end;
    }
    return 0;
}

// lstat looks at the name itself, so a link to a directory gives 0.
int is_dir(const char *path)
{
    struct stat st;
    return (path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

int is_file(const char *path)
{
    struct stat st;
    return (path && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}

// A dangling link counts as existing, because lstat does not follow it.
int util_file_exist(const char *path)
{
    struct stat st;
    return (path && lstat(path, &st) == 0) ? 1 : 0;
}

// Unlinks a regular file, or empties a directory but leaves the directory itself for the caller to
// rmdir. A missing path gives 0, and so do links, devices and other kinds, which stay in place.
int delete_file(const char *path)
{
    if (!path || strlen(path) >= PATH_MAX)
        return -1;
    struct stat st;
    if (lstat(path, &st) < 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return unlink(path) == 0 ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return 0;
    // O_NOFOLLOW: a directory swapped for a link after the lstat is not
    // descended into.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // From a successful fdopendir on, the descriptor belongs to d and closedir closes it; only a
    // failed one leaves it to be closed here.
    if (fd < 0)
        return -1;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    size_t len = strlen(path);
    bool slash = len > 0 && path[len - 1] == '/';
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        std::string sub(path);
        if (!slash)
            sub += '/';
        sub += e->d_name;
        delete_file(sub.c_str());
        // The call above has emptied a subdirectory but not removed it. For a file already
        // unlinked this rmdir simply fails, and its result is not used.
        rmdir(sub.c_str());
    }
    closedir(d);
    return 0;
}

int move_file(const char *src, const char *dst)
{
    if (!src || !dst)
        return -1;
    if (util_file_exist(dst)) {
        log_debug("%s is exist,before move,delete the original one!", dst);
        if (delete_file(dst) < 0) {
            log_error("delete the original %s failed!!", dst);
            return -1;
        }
        // delete_file leaves an emptied directory behind, which would make the rename of a plain
        // file onto dst fail.
        if (is_dir(dst))
            rmdir(dst);
    }
    // rename cannot cross file systems; in that case mv does the work by copying and deleting.
    if (rename(src, dst) == 0)
        return 0;
    log_warning("move %s to %s failed!! Maybe,two files in different partitions.", src, dst);
    char *argv[] = {const_cast<char *>("mv"), const_cast<char *>("-f"), const_cast<char *>(src),
                    const_cast<char *>(dst), nullptr};
    int status = run_process("mv", argv);
    // The status is in the form wait gives, so an exit code counts only after a normal exit; death
    // by a signal is a failure.
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    log_error("move file failed!! command:mv -f %s %s", src, dst);
    return -1;
}

int open_input_dev(const char *name, int flags)
{
    if (!name)
        return -1;
    DIR *d = opendir("/dev/input");
    if (!d)
        return -1;
    size_t nlen = strlen(name);
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        std::string path = std::string("/dev/input/") + e->d_name;
        int fd = open(path.c_str(), flags);
        if (fd < 0)
            break;
        char devname[128];
        // The kernel is given 127 of the 128 zeroed bytes, so the name ends in a NUL even when it
        // fills the whole request.
        memset(devname, 0, sizeof(devname));
        if (ioctl(fd, EVIOCGNAME(127), devname) < 0)
            devname[0] = '\0';
        // Only the first nlen characters are compared, so "gpio" also finds "gpio-keys". The first
        // match in directory order wins, and the caller owns the returned descriptor.
        if (strncmp(devname, name, nlen) == 0) {
            closedir(d);
            return fd;
        }
        close(fd);
    }
    closedir(d);
    printf("couldn't find '%s' input device\n", name);
    return -1;
}

// Adds up st_size for the direct entries only: a subdirectory counts with its own size, not that
// of its contents, and a link with its own length. Entries that cannot be examined are left out of
// the sum.
long get_dir_size(const char *path)
{
    if (!path)
        return -1;
    DIR *d = opendir(path);
    if (!d)
        return -1;
    long total = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        std::string sub = std::string(path) + "/" + e->d_name;
        struct stat st;
        if (lstat(sub.c_str(), &st) == 0)
            total += static_cast<long>(st.st_size);
    }
    closedir(d);
    return total;
}

// Reads to the end of the file instead of relying on st_size, so it also works for files under
// /proc that report size 0. The caller owns the returned pool buffer. The length excludes the
// added NUL, and it is the only true length when the data holds NUL bytes itself.
char *util_file_cat(const char *path, long *len)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    fd_guard g(fd);
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    char *p = static_cast<char *>(sysbuf_get(data.size() + 1));
    memcpy(p, data.data(), data.size());
    p[data.size()] = '\0';
    if (len)
        *len = static_cast<long>(data.size());
    return p;
}

// The first half of file_write_atomic: returns the name of a finished, synced file beside path,
// which is itself untouched. The caller renames or unlinks that file and frees the name with
// sysbuf_put.
char *file_write_temp(const char *path, const void *data, size_t len, mode_t mode)
{
    if (!path || (!data && len))
        return nullptr;
    std::string tmp;
    int fd = make_temp(path, tmp);
    if (fd < 0)
        return nullptr;
    if (write_all(fd, data, len) < 0) {
        log_error("write %s failed: %s", tmp.c_str(), strerror(errno));
        close(fd);
        unlink(tmp.c_str());
        return nullptr;
    }
    if (seal_temp(fd, tmp.c_str(), mode) < 0)
        return nullptr;
    return util_str_copy(tmp.c_str());
}

int file_write_atomic(const char *path, const void *data, size_t len, mode_t mode)
{
    char *tmp = file_write_temp(path, data, len, mode);
    if (!tmp)
        return -1;
    // place_temp either renames the temporary file or unlinks it, so only the name's buffer is
    // left to free.
    int ret = place_temp(tmp, path);
    sysbuf_put(tmp);
    return ret;
}

int file_link_over(const char *src, const char *dst)
{
    if (!src || !dst)
        return -1;
    // link() never replaces a name: the link is made under a free temporary
    // name of the same shape as the durable writes' and renamed over dst.
    static const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string tmp;
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned long long seed = 0;
        // Without random bytes the seed comes from the process id, and attempt makes each retry
        // yield a different name.
        if (getentropy(&seed, sizeof seed) < 0)
            seed = static_cast<unsigned long long>(getpid()) * 1000003ULL + attempt;
        tmp = std::string(dst) + ".";
        for (size_t i = 0; i < TEMP_SUFFIX_LEN - 1; i++) {
            // Takes the seed's digits in base 62, lowest first: a seed of 63 gives 1, 1, 0, 0, 0,
            // 0 and so the suffix "BBAAAA".
            tmp += alnum[seed % (sizeof alnum - 1)];
            seed /= sizeof alnum - 1;
        }
        if (link(src, tmp.c_str()) == 0)
            break;
        if (errno != EEXIST)
            return -1;
        // An empty tmp after the loop means that all 100 names were taken; a successful link
        // leaves its name in place.
        tmp.clear();
    }
    if (tmp.empty())
        return -1;
    if (rename(tmp.c_str(), dst) < 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

// Deletes what interrupted writes to path left beside it and returns the number removed. It must
// not run while a write to the same path is under way, as a live temporary file has the same kind
// of name.
int file_remove_temps(const char *path)
{
    if (!path)
        return -1;
    std::string dir = dir_of(path);
    const char *slash = strrchr(path, '/');
    std::string base = slash ? slash + 1 : path;
    if (base.empty())
        return -1;
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return -1;
    }
    int removed = 0;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        size_t nl = strlen(n);
        // For base "conf" the length must be 4 + 7 = 11: "conf.aB3dE9" fits, while "conf.tmp" of
        // file_copy has 8 characters and stays.
        if (nl != base.size() + TEMP_SUFFIX_LEN || strncmp(n, base.c_str(), base.size()) != 0 ||
            n[base.size()] != '.')
            continue;
        bool shape = true;
        for (size_t i = base.size() + 1; i < nl; i++)
            if (!((n[i] >= 'A' && n[i] <= 'Z') || (n[i] >= 'a' && n[i] <= 'z') ||
                  (n[i] >= '0' && n[i] <= '9')))
                shape = false;
        struct stat st;
        // Only a regular file of that exact shape: never through a link.
        if (!shape || fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dfd, n, 0) == 0) {
            log_debug("removed %s/%s left by an interrupted write", dir.c_str(), n);
            removed++;
        }
    }
    closedir(d);
    return removed;
}

// Uses the fixed name dst plus ".tmp", so the next copy replaces a left-over one. The -1 makes
// copy_via keep the permissions of src.
int file_copy(const char *src, const char *dst)
{
    if (!src || !dst)
        return -1;
    std::string tmp = std::string(dst) + ".tmp";
    // A left-over temporary file of an earlier cut is replaced; O_EXCL with
    // O_NOFOLLOW never writes through a link someone put there.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_error("create %s failed: %s", tmp.c_str(), strerror(errno));
        return -1;
    }
    return copy_via(src, dst, fd, tmp, -1);
}

int file_copy_atomic(const char *src, const char *dst, mode_t mode)
{
    if (!src || !dst)
        return -1;
    std::string tmp;
    int fd = make_temp(dst, tmp);
    if (fd < 0)
        return -1;
    // Any mode given here, 0 included, is used as it stands; only a negative value would mean that
    // of src.
    return copy_via(src, dst, fd, tmp, static_cast<int>(mode));
}

// True for a regular file of the effective user that neither group nor others may write and that
// has no second hard link. 0644 passes, 0664 does not.
int file_is_own(const struct stat *st)
{
    return st && S_ISREG(st->st_mode) && st->st_uid == geteuid() &&
           (st->st_mode & (S_IWGRP | S_IWOTH)) == 0 && st->st_nlink == 1;
}

int file_make_own(const char *path, struct stat *st)
{
    if (!path)
        return -1;
    // What another left there goes; in a sticky directory nobody else can
    // remove or replace the file made after this. One who plants again at
    // once may win the moment between: a few tries, then the name is theirs.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 4; tries++) {
        // Unlinking a directory gives EISDIR on Linux and EPERM under POSIX. rmdir then removes it
        // only if it is empty; otherwise the open below finds the name taken and the tries run
        // out.
        if (unlink(path) != 0 && (errno == EISDIR || errno == EPERM))
            rmdir(path);
        // O_EXCL fails with EEXIST if the name is back, which leads to another try; any other
        // error ends the call.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0)
        return -1;
    struct stat got;
    if (fstat(fd, &got) != 0 || !file_is_own(&got)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    // The caller can keep this record and later pass it to file_open_same to recognise the file.
    if (st)
        *st = got;
    return fd;
}

// Opens path for reading only if it is still the file described by made, compared by device and
// inode number.
int file_open_same(const char *path, const struct stat *made)
{
    if (!path || !made)
        return -1;
    // O_NONBLOCK keeps the open from waiting for a writer if the name is now a FIFO; the S_ISREG
    // test then turns it down.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat got;
    if (fstat(fd, &got) != 0 || !S_ISREG(got.st_mode) || got.st_dev != made->st_dev ||
        got.st_ino != made->st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}
