// The box: the uAP library calls are the vendor library's own; the private
// command is the driver's ioctl.
#include <net/if.h>
#include <sys/ioctl.h>
#include <cstring>

#include "platform/wlan_chip.h"

namespace {
// The driver's request record, as the box's driver reads it.
struct eth_priv_cmd {
    char *buf;
    int used_len;
    int total_len;
};
}  // namespace

int mlan_priv_cmd(int sock, const char *ifname, char *buf)
{
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    eth_priv_cmd cmd = {buf, 0, MLAN_CMD_BUF_LEN};
    ifr.ifr_ifru.ifru_data = reinterpret_cast<char *>(&cmd);
    return ioctl(sock, MLAN_PRIV_IOCTL, &ifr) == 0 ? 0 : -1;
}

void wlan_chip_set_socket(const char *) {}
