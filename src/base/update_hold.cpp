/*
 * Keeps two separate records for an update directory: an atomic holder that is gone with the
 * process, and a marker file that outlives it. Neither consults the other, so a marker can stand
 * while nobody holds the directory.
 */
#include "base/update_hold.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "base/utils.h"

namespace {

std::atomic<int> g_holder{UPDATE_HOLDER_NONE};

std::string marker_of(const char *dir)
{
    std::string m = dir ? dir : "";
    if (m.empty() || m.back() != '/')
        m += '/';
    return m + UPDATE_FLASH_MARKER;
}

}  // namespace

int update_dir_take(update_holder who)
{
    int none = UPDATE_HOLDER_NONE;
    // The exchange succeeds only from NONE, so of two threads taking at once, one gets 0 and the
    // other -1.
    return who != UPDATE_HOLDER_NONE && g_holder.compare_exchange_strong(none, who) ? 0 : -1;
}

void update_dir_release(update_holder who)
{
    int mine = who;
    g_holder.compare_exchange_strong(mine, UPDATE_HOLDER_NONE);
}

update_holder update_dir_holder()
{
    return static_cast<update_holder>(g_holder.load());
}

void update_dir_hold_reset()
{
    g_holder.store(UPDATE_HOLDER_NONE);
}

int update_flash_mark(const char *dir, const char *package)
{
    std::string m = marker_of(dir);
    int fd = open(m.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    size_t n = package ? strlen(package) : 0;
    bool ok = write(fd, package ? package : "", n) == static_cast<ssize_t>(n) && fsync(fd) == 0;
    close(fd);
    // Syncing the file does not cover its new directory entry, hence the second sync.
    return ok && fsync_dir(dir) == 0 ? 0 : -1;
}

int update_flash_marked(const char *dir, char *buf, size_t len)
{
    if (buf && len)
        buf[0] = '\0';
    std::string m = marker_of(dir);
    int fd = open(m.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return 0;
    if (buf && len > 1) {
        // With len 8, at most 7 bytes are read, leaving room for the terminator; a longer path is
        // cut.
        ssize_t n = read(fd, buf, len - 1);
        buf[n > 0 ? n : 0] = '\0';
    }
    close(fd);
    return 1;
}

void update_flash_unmark(const char *dir)
{
    if (unlink(marker_of(dir).c_str()) == 0)
        fsync_dir(dir);
}
