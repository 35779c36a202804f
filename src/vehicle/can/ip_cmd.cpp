// The "ip" commands for the box's CAN interfaces. The commands run through a
// root shell, so an interface name goes into a command text only when it is
// a plain name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <unistd.h>

#include "base/log.h"
#include "base/utils.h"
#include "vehicle/can/ip_cmd.h"

namespace {

constexpr float CAN_SAMPLE_POINT = 0.875;
constexpr int CAN_TXQUEUELEN = 10000;

// Letters, digits, '_', '-' and '.', as the kernel's own CAN names are; no
// character the shell would read.
bool ifname_usable(const char *ifname)
{
    if (!ifname)
        return false;
    size_t n = strnlen(ifname, IFNAMSIZ);
    bool ok = n > 0 && n < IFNAMSIZ;
    for (size_t i = 0; ok && i < n; i++) {
        unsigned char c = static_cast<unsigned char>(ifname[i]);
        ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-' || c == '.';
    }
    if (!ok)
        log_error("can dev: unusable interface name");
    return ok;
}

} // namespace

int can_dev_set_down(const char *ifname)
{
    if (!ifname || !ifname_usable(ifname))
        return -1;
    char cmd[128];
    snprintf(cmd, sizeof(cmd), "ip link set %s down", ifname);
    return system_call_with_check(cmd);
}

int can_dev_set_txqlen(const char *ifname, int len)
{
    if (!ifname || !ifname_usable(ifname))
        return -1;
    char cmd[128];
    snprintf(cmd, sizeof(cmd), "ip link set %s txqueuelen %d", ifname, len);
    return system_call_with_check(cmd);
}

int can_dev_set_j1939(const char *ifname, int on)
{
    if (!ifname || !ifname_usable(ifname))
        return -1;
    char cmd[128];
    snprintf(cmd, sizeof(cmd), "ip link set %s j1939 %s", ifname, on ? "on" : "off");
    return system_call_with_check(cmd);
}

int can_dev_set_j1939_addr(const char *ifname, uint8_t addr)
{
    if (!ifname || !ifname_usable(ifname))
        return -1;
    char cmd[128];
    snprintf(cmd, sizeof(cmd), "ip addr add dev %s j1939 0x%02x", ifname, addr);
    return system_call_with_check(cmd);
}

int can_dev_status_j1939(const char *ifname)
{
    if (!ifname || !ifname_usable(ifname))
        return 0;
    // A private file of our own, not a fixed name in /tmp that another user
    // could have made a link.
    char path[] = "/tmp/status.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        log_error("create status file fail, err: %s", strerror(errno));
        return 0;
    }
    char cmd[160];
    snprintf(cmd, sizeof(cmd), "ip link show %s | grep \"j1939\" | awk '{print $2}' > %s", ifname,
             path);
    system_call_with_check(cmd);

    char buf[11] = {0};
    ssize_t n = pread(fd, buf, 10, 0);
    unlink(path);
    close(fd);
    return n >= 2 && strncmp(buf, "on", 2) == 0;
}

int can_dev_up(const char *ifname, int bitrate, int lo)
{
    if (!ifname || !ifname_usable(ifname))
        return -1;
    if (can_dev_set_down(ifname) < 0)
        return -1;
    // A short queue only costs frames under load; the bring-up goes on.
    can_dev_set_txqlen(ifname, CAN_TXQUEUELEN);
    char cmd[192];
    snprintf(cmd, sizeof(cmd), "ip link set %s up type can bitrate %d sample-point %f listen-only  %s \n",
             ifname, bitrate, CAN_SAMPLE_POINT, lo ? "on" : "off");
    return system_call_with_check(cmd);
}
