// Network helpers: the platform link's non-blocking connect, the CAN
// sockets' blocking switch, and the TCP, UDP, raw-packet, broadcast and
// multicast helpers around them.
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/socket.h"
#include "base/utils.h"

namespace {

constexpr int RCVBUF = 65535;
constexpr int CONNECT_WAIT_MS = 5000;

// poll for one event, restarted after signals with the time that is left.
// poll rather than select: a descriptor above FD_SETSIZE must not overrun
// an fd_set in a process that holds many descriptors.
int wait_for(int fd, short events, int ms)
{
    // A negative ms waits without limit and leaves end unused. Otherwise a 5000 ms wait
    // interrupted by a signal after 2000 polls again for 3000.
    long end = time_get_msec_since_boot() + ms;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int left = ms < 0 ? -1 : static_cast<int>(end - time_get_msec_since_boot());
        if (ms >= 0 && left < 0)
            left = 0;
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r;
        // Error and hang-up count as ready, because the caller's next recv, send or getsockopt
        // then reports the cause. Anything else, such as POLLNVAL, gives 0 and looks like a
        // time-out.
        return (p.revents & (events | POLLERR | POLLHUP)) ? 1 : 0;
    }
}

// ip is already in network byte order, port is in host order: 8080 is 0x1F90 and is stored as the
// bytes 1F 90.
sockaddr_in make_addr(uint32_t ip, int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int set_int(int fd, int level, int opt, int v)
{
    return setsockopt(fd, level, opt, &v, sizeof(v));
}

// The first IPv4 address of a name; getaddrinfo is safe on any thread.
int resolve(const char *host, uint32_t *ip)
{
    struct in_addr a;
    // Numeric text is converted directly, so no name lookup, which may block, is made for it.
    if (inet_aton(host, &a)) {
        *ip = a.s_addr;
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return -1;
    int rc = -1;
    for (struct addrinfo *r = res; r; r = r->ai_next) {
        if (r->ai_family == AF_INET) {
            *ip = reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return rc;
}

// The address of host for the connect helpers: INADDR_ANY when host is
// null or empty.
int host_ip(const char *host, uint32_t *ip)
{
    *ip = INADDR_ANY;
    if (host && *host && resolve(host, ip) < 0) {
        log_error("bad host : %s\n", host);
        return -1;
    }
    return 0;
}

// A close-on-exec socket; a failure is logged.
int new_socket(int domain, int type, int protocol)
{
    int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        log_error("create socket failed.(%s)", strerror(errno));
    return fd;
}

// The *_or_close helpers return fd, or close it and return -1.

int bind_or_close(int fd, const void *addr, socklen_t len)
{
    // errno is logged before close, which may overwrite it. After -1 the descriptor is gone, so
    // callers must not close it again.
    if (bind(fd, static_cast<const sockaddr *>(addr), len) < 0) {
        log_error("bind failed. [%s]", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int connect_or_close(int fd, const sockaddr_in *addr)
{
    if (connect(fd, reinterpret_cast<const sockaddr *>(addr), sizeof(*addr)) < 0) {
        log_error("connect to server failed.(%s)", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int bind_to_device_or_close(int fd, const char *ifname)
{
    // The length counts the terminating zero. From here on the socket's traffic is confined to
    // that interface, whatever the routing table prefers.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname,
                   static_cast<socklen_t>(strlen(ifname) + 1)) < 0) {
        log_error("set socket opt failed.(%s)", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// A socket of type with SO_REUSEADDR, bound to ip:port.
int reuse_bound_socket(int type, uint32_t ip, int port)
{
    int fd = new_socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    // This has to precede bind, where it lets a server take its port again while old connections
    // linger in TIME_WAIT.
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in a = make_addr(ip, port);
    return bind_or_close(fd, &a, sizeof(a));
}

// An interface name that fits struct ifreq; a bad one is logged.
bool ifname_ok(const char *ifname)
{
    if (!ifname || !*ifname || strlen(ifname) >= IFNAMSIZ) {
        log_error("illegal ifname\n");
        return false;
    }
    return true;
}

// A request about interface ifname, whose length is below IFNAMSIZ.
struct ifreq ifreq_of(const char *ifname)
{
    struct ifreq ifr;
    // The zero fill also ends the name, because the memcpy below leaves out the terminator.
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, ifname, strlen(ifname));
    return ifr;
}

// The link-level address of IPv4 packets on interface ifindex.
sockaddr_ll packet_addr(int ifindex)
{
    sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = ifindex;
    return sll;
}

} // namespace

int sockblkset(int fd, int block)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
}

// Connects within CONNECT_WAIT_MS and returns a socket that is still non-blocking, so its users
// must cope with EAGAIN, as sendn does. Each failure after the socket exists closes it and gives
// -1.
int nBtcpcon2ip(uint32_t ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("Socket create failed: %s", strerror(errno));
        log_error("(nBtcpconnect)create sock failed: %s", strerror(errno));
        return -1;
    }
    if (set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0) {
        perror("Socket setsockopt REUSE failed: ");
        close(fd);
        return -1;
    }
    sockblkset(fd, 0);
    // Set before connect, because TCP settles its window scaling during the handshake.
    set_int(fd, SOL_SOCKET, SO_RCVBUF, RCVBUF);

    sockaddr_in a = make_addr(ip, port);
    // A connect that finishes at once skips this block. EINPROGRESS means the handshake is under
    // way; any other error is final.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        if (wait_for(fd, POLLOUT, CONNECT_WAIT_MS) != 1) {
            close(fd);
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        // A refused connection makes the socket writable too, so only SO_ERROR, 0 on success,
        // tells the two apart.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    // Turns off Nagle's algorithm, so small messages leave at once instead of waiting to be
    // merged.
    if (set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1) < 0) {
        log_error("(tcpcon)setsockopt failed: %s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int nBtcpcon2host(const char *host, int port)
{
    uint32_t ip;
    if (host_ip(host, &ip) < 0)
        return -1;
    return nBtcpcon2ip(ip, port);
}

// ------------------------------------------------------------ blocking TCP

int tcpconnect(struct sockaddr_in *addr)
{
    if (!addr)
        return -1;
    // This socket blocks, so connect can last as long as the system's own limit, unlike in
    // nBtcpcon2ip.
    int fd = new_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    set_int(fd, SOL_SOCKET, SO_RCVBUF, RCVBUF);
    if (connect_or_close(fd, addr) < 0)
        return -1;
    if (set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1) < 0) {
        log_error("set socket opt failed.(%s)", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int tcpcon2ip(uint32_t ip, int port)
{
    sockaddr_in a = make_addr(ip, port);
    return tcpconnect(&a);
}

int tcpcon2host(const char *host, int port)
{
    uint32_t ip;
    if (host_ip(host, &ip) < 0)
        return -1;
    return tcpcon2ip(ip, port);
}

// Connects out of one given interface: the socket is tied to the device and then bound to the
// device's own address, so both the path and the source address are fixed before connect.
int tcpcon2ipifname(uint32_t ip, int port, const char *ifname)
{
    if (!ifname_ok(ifname))
        return -1;
    int fd = new_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || bind_to_device_or_close(fd, ifname) < 0)
        return -1;
    struct ifreq ifr = ifreq_of(ifname);
    if (ioctl(fd, SIOCGIFADDR, &ifr) < 0) {
        log_error("SIOCGIFADDR failed, is iface [%s] up and configured?\n", ifname);
        close(fd);
        return -1;
    }
    sockaddr_in local = *reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    // Port 0 lets the kernel pick a free local port.
    local.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0) {
        log_error("bind to local port failed");
        close(fd);
        return -1;
    }
    set_int(fd, SOL_SOCKET, SO_RCVBUF, RCVBUF);
    sockaddr_in a = make_addr(ip, port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        log_error("(tcpcon)con to server failed: %s", strerror(errno));
        close(fd);
        return -1;
    }
    set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    return fd;
}

int tcplisten(uint32_t ip, int port)
{
    int fd = reuse_bound_socket(SOCK_STREAM, ip, port);
    if (fd < 0)
        return -1;
    if (listen(fd, 128) < 0) {
        log_error("can not listen on tcp.");
        close(fd);
        return -1;
    }
    return fd;
}

// The accepted socket blocks whatever the listener's mode, since Linux does not pass O_NONBLOCK on
// and accept4 is asked only for close-on-exec. *peer is written on success only.
int tcpaccept(int fd, struct sockaddr_in *peer)
{
    sockaddr_in a;
    socklen_t len = sizeof(a);
    int c;
    do {
        c = accept4(fd, reinterpret_cast<sockaddr *>(&a), &len, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0) {
        log_error("tcp accept failed [%s]", strerror(errno));
        return -1;
    }
    set_int(c, IPPROTO_TCP, TCP_NODELAY, 1);
    if (peer)
        *peer = a;
    return c;
}

// -------------------------------------------------------------- stream I/O

ssize_t recvn(int fd, void *buf, size_t len)
{
    ssize_t n;
    do {
        // This is one recv, not a loop until len: it may return fewer bytes, and gives 0 once a
        // stream's peer has closed.
        n = recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Waits up to ms, or without limit when ms is negative, then does one receive. -1 covers both
// time-out and error, while 0 on a stream means that the peer closed.
ssize_t trecvn(int fd, void *buf, size_t len, int ms)
{
    int r = wait_for(fd, POLLIN, ms);
    if (r == 0) {
        log_debug("trecv timeout\n");
        return -1;
    }
    if (r < 0)
        return -1;
    ssize_t n = recvn(fd, buf, len);
    if (n <= 0)
        log_debug("trecv bogus recv\n");
    return n;
}

// Sends all len bytes and returns len, or -1, after which some bytes may already have gone out. If
// 600 of 1000 bytes are taken, done becomes 600 and the next send starts there.
ssize_t sendn(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by
        // default ends the process.
        ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer of a non-blocking socket is full. The wait has no limit, so a peer
            // that stops reading holds the caller here.
            if (wait_for(fd, POLLOUT, -1) < 0)
                return -1;
            continue;
        }
        if (n == 0) {
            log_error("sendn failed, 0 written:");
            return -1;
        }
        if (n < 0) {
            log_error("sendn failed: %s", strerror(errno));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// --------------------------------------------------------------------- UDP

int udpsock(uint32_t ip, int port)
{
    return reuse_bound_socket(SOCK_DGRAM, ip, port);
}

int udpconnect(uint32_t ip, int port)
{
    int fd = new_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = make_addr(ip, port);
    // Connecting a datagram socket sends nothing; it fixes the peer, so that udpsend works without
    // an address and only that peer's datagrams are received.
    return connect_or_close(fd, &a);
}

ssize_t udpsend(int fd, const void *buf, size_t len)
{
    return send(fd, buf, len, MSG_NOSIGNAL);
}

ssize_t udpsendto(int fd, const void *buf, size_t len, uint32_t ip, int port)
{
    sockaddr_in a = make_addr(ip, port);
    return sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&a), sizeof(a));
}

ssize_t udprecv(int fd, void *buf, size_t len)
{
    return recvn(fd, buf, len);
}

ssize_t tudprecv(int fd, void *buf, size_t len, int ms)
{
    return trecvn(fd, buf, len, ms);
}

ssize_t udprecvfrom(int fd, void *buf, size_t len, struct sockaddr_in *from)
{
    sockaddr_in a;
    socklen_t alen = sizeof(a);
    ssize_t n;
    do {
        n = recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&a), &alen);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && from)
        *from = a;
    return n;
}

// Returns the first datagram that comes from expect and drops the others. A null expect or a zero
// address accepts any sender, a zero port any port of that address. Both sides are in network
// order, so they compare directly.
ssize_t tudprecvfrom(int fd, void *buf, size_t len, const struct sockaddr_in *expect, int ms)
{
    long end = time_get_msec_since_boot() + ms;
    for (;;) {
        // Dropped datagrams use up the same time: with ms = 1000, a stranger's datagram at 300
        // leaves 700. A negative ms checks once without waiting.
        int left = static_cast<int>(end - time_get_msec_since_boot());
        if (left < 0)
            left = 0;
        if (wait_for(fd, POLLIN, left) != 1) {
            log_debug("trecv timeout\n");
            return -1;
        }
        sockaddr_in from;
        ssize_t n = udprecvfrom(fd, buf, len, &from);
        if (n < 0)
            return -1;
        if (!expect || expect->sin_addr.s_addr == 0 ||
            (from.sin_addr.s_addr == expect->sin_addr.s_addr &&
             (expect->sin_port == 0 || from.sin_port == expect->sin_port)))
            return n;
        char a[16], b[16];
        log_debug("tudprecv: recv mixed packets %s:%d <=> %s:%d\n",
                  ipv2a(from.sin_addr.s_addr, a, sizeof(a)), ntohs(from.sin_port),
                  ipv2a(expect->sin_addr.s_addr, b, sizeof(b)), ntohs(expect->sin_port));
    }
}

// ------------------------------------------------------------- raw packets

int read_interface(const char *ifname, int *ifindex, uint32_t *addr, uint8_t *mac,
                   uint32_t *netmask)
{
    if (!ifname || strlen(ifname) >= IFNAMSIZ)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // One request serves all four queries, since each ioctl overwrites only the union after the
    // name. Each result must therefore be copied out before the next call.
    struct ifreq ifr = ifreq_of(ifname);
    // Null outputs are skipped. The first failed query stops the rest and gives -1, but outputs
    // filled before it keep their new values.
    int rc = 0;
    if (addr) {
        if (ioctl(fd, SIOCGIFADDR, &ifr) == 0)
            *addr = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr.s_addr;
        else
            rc = -1;
    }
    if (rc == 0 && ifindex) {
        if (ioctl(fd, SIOCGIFINDEX, &ifr) == 0)
            *ifindex = ifr.ifr_ifindex;
        else
            rc = -1;
    }
    if (rc == 0 && mac) {
        if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0)
            memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        else
            rc = -1;
    }
    if (rc == 0 && netmask) {
        if (ioctl(fd, SIOCGIFNETMASK, &ifr) == 0)
            *netmask = reinterpret_cast<sockaddr_in *>(&ifr.ifr_netmask)->sin_addr.s_addr;
        else
            rc = -1;
    }
    close(fd);
    return rc;
}

// Searches one netlink read for the interface that holds ip. Returns 1 when no further read is
// needed (end of list, error, or a match that settles it) and 0 to go on. *found must start at 0
// and be kept between reads.
int ifaddr_msg_scan(const void *buf, size_t len, uint32_t ip, int prefer, int *found)
{
    if (!buf)
        return 1;
    // Read by copies, bounded by each header's own length: the read may
    // end inside a message, and the bytes need not be aligned.
    const char *p = static_cast<const char *>(buf);
    // off never exceeds len, so the unsigned subtraction cannot wrap.
    for (size_t off = 0; len - off >= sizeof(nlmsghdr);) {
        nlmsghdr h;
        memcpy(&h, p + off, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off)
            break;
        const char *m = p + off;
        size_t mlen = h.nlmsg_len;
        // Messages start on 4-byte boundaries: a length of 70 moves off by 72, or only to the end
        // when the last message has no padding.
        off += std::min(static_cast<size_t>(NLMSG_ALIGN(mlen)), len - off);
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR)
            return 1;
        if (h.nlmsg_type != RTM_NEWADDR || mlen < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            continue;
        ifaddrmsg ifa;
        memcpy(&ifa, m + NLMSG_LENGTH(0), sizeof ifa);
        // The index must fit a positive int, because 0 and below mean that nothing was found.
        if (ifa.ifa_family != AF_INET || ifa.ifa_index == 0 || ifa.ifa_index > 0x7fffffff)
            continue;
        // The local address where the kernel gives one (a point-to-point
        // link's IFA_ADDRESS is its peer's), else the address.
        bool have_local = false, have_address = false;
        uint32_t local = 0, address = 0;
        // Attributes begin after the 16-byte header and the 8-byte ifaddrmsg, at 24. mlen > a is
        // tested first because RTA_ALIGN may carry a past mlen, and mlen - a would then wrap.
        for (size_t a = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(ifaddrmsg))); mlen > a && mlen - a >= sizeof(rtattr);) {
            rtattr ra;
            memcpy(&ra, m + a, sizeof ra);
            if (ra.rta_len < sizeof(rtattr) || ra.rta_len > mlen - a)
                break;
            if (ra.rta_len == RTA_LENGTH(sizeof(uint32_t))) {
                if (ra.rta_type == IFA_LOCAL) {
                    memcpy(&local, m + a + RTA_LENGTH(0), sizeof local);
                    have_local = true;
                } else if (ra.rta_type == IFA_ADDRESS) {
                    memcpy(&address, m + a + RTA_LENGTH(0), sizeof address);
                    have_address = true;
                }
            }
            a += RTA_ALIGN(ra.rta_len);
        }
        if (!(have_local ? local == ip : have_address && address == ip))
            continue;
        int index = static_cast<int>(ifa.ifa_index);
        // The first match stands until the preferred interface turns up. With prefer = 3 and ip
        // held by 2 and then 3, *found becomes 2, then 3, and the scan ends; if 3 does not hold
        // ip, 2 remains.
        if (*found <= 0 || index == prefer)
            *found = index;
        if (prefer <= 0 || index == prefer)
            return 1;
    }
    return 0;
}

int ifaddr_msg_index(const void *buf, size_t len, uint32_t ip)
{
    int found = 0;
    int end = ifaddr_msg_scan(buf, len, ip, 0, &found);
    // The index when found, -1 when the list ended without it, 0 when another read is needed.
    return found > 0 ? found : end ? -1 : 0;
}

// The kernel's own list of addresses: an address on a label ("hu0:1", as
// `ip addr add ... label` or an alias makes it) carries the index of the
// interface that holds it, where getifaddrs gives the label only.
int ip2ifindex(uint32_t ip, int prefer)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct {
        nlmsghdr h;
        ifaddrmsg ifa;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.h.nlmsg_type = RTM_GETADDR;
    // NLM_F_DUMP asks for the whole address table, which comes as many messages, perhaps over
    // several reads, closed by NLMSG_DONE.
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.ifa.ifa_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int found = 0;
    if (sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return -1;
    }
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        // Each read gets a second of its own; if the kernel stays silent, the loop ends with what
        // was found so far.
        if (wait_for(fd, POLLIN, 1000) <= 0)
            break;
        sockaddr_nl from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        if (from.nl_pid != 0)  // the kernel's answers only
            continue;
        if (ifaddr_msg_scan(buf, static_cast<size_t>(n), ip, prefer, &found) != 0)
            break;
    }
    close(fd);
    return found > 0 ? found : -1;
}

int ip2ifname(uint32_t ip, char *ifname, size_t size, int *ifindex, int prefer)
{
    if (!ifname || size == 0)
        return -1;
    int index = ip2ifindex(ip, prefer);
    char name[IF_NAMESIZE];
    // The interface may have vanished since the lookup, which if_indextoname reports. A name that
    // does not fit whole is refused, so the snprintf below does not cut it.
    if (index <= 0 || !if_indextoname(static_cast<unsigned>(index), name) || strlen(name) >= size)
        return -1;
    snprintf(ifname, size, "%s", name);
    if (ifindex)
        *ifindex = index;
    return 0;
}

int raw_socket(int ifindex)
{
    // SOCK_DGRAM on a packet socket strips the link-layer header, so reads begin at the IP header,
    // where udp_payload expects it. Packet sockets take the protocol in network order.
    int fd = new_socket(PF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd < 0)
        return -1;
    sockaddr_ll sll = packet_addr(ifindex);
    return bind_or_close(fd, &sll, sizeof(sll));
}

// Gives a UDP socket that listens on port at any local address, but only for traffic of interface
// ifname. SO_BROADCAST lets it send broadcasts too, which the kernel otherwise refuses with
// EACCES.
int udpsock2ifc(const char *ifname, int port)
{
    if (!ifname_ok(ifname))
        return -1;
    int fd = new_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int(fd, SOL_SOCKET, SO_BROADCAST, 1);
    if (bind_to_device_or_close(fd, ifname) < 0)
        return -1;
    sockaddr_in a = make_addr(INADDR_ANY, port);
    return bind_or_close(fd, &a, sizeof(a));
}

// Adds big-endian 16-bit words, folds the carries back in and complements the sum. The bytes 45 00
// 00 1C give 0x4500 + 0x001C = 0x451C and so 0xBAE3. The result is in network order, ready to be
// copied into a header.
uint16_t packet_checksum(const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (len & 1)
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    // For example, 0x18000 folds to 0x8000 + 1 = 0x8001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

namespace {

// Checks one received IPv4/UDP packet of n bytes and copies its payload.
ssize_t udp_payload(const uint8_t *pkt, size_t n, void *buf, size_t len)
{
    if (n < sizeof(iphdr) + sizeof(udphdr))
        return -1;
    iphdr ip;
    memcpy(&ip, pkt, sizeof(ip));
    // ihl counts 4-byte words: 5 is the plain 20-byte header, and more means that options follow.
    size_t ihl = static_cast<size_t>(ip.ihl) * 4;
    size_t total = ntohs(ip.tot_len);
    // total may be below n, since short Ethernet frames arrive padded, but not above it. These
    // tests come before the UDP header is read, which keeps that read inside the n bytes received.
    if (ip.version != 4 || ip.protocol != IPPROTO_UDP || ihl < sizeof(iphdr) ||
        total > n || total < ihl + sizeof(udphdr))
        return -1;
    // Summed together with its own checksum field, an intact header gives 0.
    if (packet_checksum(pkt, ihl) != 0)
        return -1;
    udphdr udp;
    memcpy(&udp, pkt + ihl, sizeof(udp));
    size_t ulen = ntohs(udp.len);
    if (ulen < sizeof(udphdr) || ihl + ulen > total)
        return -1;
    size_t payload = ulen - sizeof(udphdr);
    // A payload that does not fit is refused whole rather than cut.
    if (payload > len)
        return -1;
    memcpy(buf, pkt + ihl + sizeof(udphdr), payload);
    return static_cast<ssize_t>(payload);
}

} // namespace

// Takes a single packet. -1 stands both for a failed read and for a packet that udp_payload turns
// down, so a caller waiting for particular traffic has to call again.
ssize_t rawsock_get_packet(int fd, void *buf, size_t len)
{
    uint8_t pkt[2048];
    ssize_t n = recvn(fd, pkt, sizeof(pkt));
    if (n < 0)
        return -1;
    return udp_payload(pkt, static_cast<size_t>(n), buf, len);
}

// The limit covers the wait for one packet of any kind; an unsuitable one ends the call with -1
// before ms is over.
ssize_t timed_get_raw_packet(int fd, void *buf, size_t len, int ms)
{
    if (wait_for(fd, POLLIN, ms) != 1)
        return -1;
    return rawsock_get_packet(fd, buf, len);
}

// Builds the IP and UDP headers by hand and sends the packet straight out of interface ifindex, so
// no route or local address is needed. IP addresses are in network order, ports in host order.
// Returns 0 only when the whole packet was accepted for sending.
int sendrawbcast(const void *payload, size_t len, uint32_t source_ip, int source_port,
                 uint32_t dest_ip, int dest_port, const uint8_t *dest_mac, int ifindex)
{
    uint8_t pkt[1500];
    // 1500 - 20 - 8 leaves at most 1472 bytes of payload.
    if (!payload || len > sizeof(pkt) - sizeof(iphdr) - sizeof(udphdr))
        return -1;
    int fd = new_socket(PF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd < 0)
        return -1;
    size_t total = sizeof(iphdr) + sizeof(udphdr) + len;
    iphdr ip;
    memset(&ip, 0, sizeof(ip));
    ip.version = 4;
    ip.ihl = sizeof(iphdr) / 4;
    ip.tot_len = htons(static_cast<uint16_t>(total));
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.saddr = source_ip;
    ip.daddr = dest_ip;
    // The checksum field must be zero while the header is summed; the result is patched into pkt
    // afterwards.
    ip.check = 0;
    memcpy(pkt, &ip, sizeof(ip));
    uint16_t sum = packet_checksum(pkt, sizeof(ip));
    memcpy(pkt + offsetof(iphdr, check), &sum, sizeof(sum));
    udphdr udp;
    memset(&udp, 0, sizeof(udp));
    udp.source = htons(static_cast<uint16_t>(source_port));
    udp.dest = htons(static_cast<uint16_t>(dest_port));
    udp.len = htons(static_cast<uint16_t>(sizeof(udphdr) + len));
    udp.check = 0;  // optional over IPv4
    memcpy(pkt + sizeof(iphdr), &udp, sizeof(udp));
    memcpy(pkt + sizeof(iphdr) + sizeof(udphdr), payload, len);

    sockaddr_ll sll = packet_addr(ifindex);
    sll.sll_halen = 6;
    // Without a given MAC the frame goes to the Ethernet broadcast address.
    if (dest_mac)
        memcpy(sll.sll_addr, dest_mac, 6);
    else
        memset(sll.sll_addr, 0xFF, 6);
    ssize_t n = sendto(fd, pkt, total, 0, reinterpret_cast<sockaddr *>(&sll), sizeof(sll));
    close(fd);
    return n == static_cast<ssize_t>(total) ? 0 : -1;
}

// ---------------------------------------------------- broadcast, multicast

int sockbcastset(int fd)
{
    return set_int(fd, SOL_SOCKET, SO_BROADCAST, 1) < 0 ? -1 : 0;
}

// Turns SO_BROADCAST on at each call, so the caller need not prepare the UDP socket; without the
// option the send fails with EACCES.
int sockbcastsend(int fd, const void *buf, size_t len, int port)
{
    if (sockbcastset(fd) < 0)
        return -1;
    return udpsendto(fd, buf, len, INADDR_BROADCAST, port) < 0 ? -1 : 0;
}

int sendbcast(const void *buf, size_t len, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc = sockbcastsend(fd, buf, len, port);
    close(fd);
    return rc;
}

// ifaddr, in network order, picks the interface that outgoing multicast leaves by. Reception is
// governed by the membership calls instead.
int socketmcastset(int fd, uint32_t ifaddr)
{
    struct in_addr a;
    a.s_addr = ifaddr;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) < 0 ? -1 : 0;
}

int sockmcastTTL(int fd, int ttl)
{
    // The option is passed as one byte, so ttl has to lie within 0 to 255; 1 keeps packets on the
    // local network.
    unsigned char t = static_cast<unsigned char>(ttl);
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof(t)) < 0 ? -1 : 0;
}

int sockmcastLoopback(int fd, int on)
{
    unsigned char v = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof(v)) < 0 ? -1 : 0;
}

// A drop must name the same group and interface address as the join did. A zero ifaddr lets the
// kernel choose the interface.
static int membership(int fd, int opt, uint32_t group, uint32_t ifaddr)
{
    struct ip_mreq m;
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = ifaddr;
    return setsockopt(fd, IPPROTO_IP, opt, &m, sizeof(m)) < 0 ? -1 : 0;
}

int sockmcastMemJoin(int fd, uint32_t group, uint32_t ifaddr)
{
    return membership(fd, IP_ADD_MEMBERSHIP, group, ifaddr);
}

int sockmcastMemDrop(int fd, uint32_t group, uint32_t ifaddr)
{
    return membership(fd, IP_DROP_MEMBERSHIP, group, ifaddr);
}

// --------------------------------------------------------------- addresses

uint32_t host2ip(const char *host)
{
    uint32_t ip = 0;
    if (!host || resolve(host, &ip) < 0)
        return 0;
    return ip;
}

// buf needs 16 bytes to hold any address. If it is too small it becomes an empty string, and since
// buf is returned either way, the call fits directly into a log line.
char *ipv2a(uint32_t ip, char *buf, size_t size)
{
    struct in_addr a;
    a.s_addr = ip;
    if (!buf || !inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size))) {
        if (buf && size)
            buf[0] = '\0';
    }
    return buf;
}

// Takes only the full dotted form of four decimal parts, whereas resolve also accepts the short
// forms of inet_aton. Null or unreadable text gives 0.
uint32_t ipa2v(const char *text)
{
    struct in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return 0;
    return a.s_addr;
}

// Looks in the kernel's ARP table and sends no request itself, so a neighbour without an entry
// there gives -1. mac must have room for 6 bytes.
int ip2mac(uint32_t ip, uint8_t *mac)
{
    if (!mac)
        return -1;
    FILE *f = fopen("/proc/net/arp", "re");
    if (!f)
        return -1;
    char line[256];
    int rc = -1;
    if (!fgets(line, sizeof(line), f)) {  // header
        fclose(f);
        return -1;
    }
    while (fgets(line, sizeof(line), f)) {
        char ipa[64], hw[64];
        unsigned int type, flags;
        if (sscanf(line, "%63s 0x%x 0x%x %63s", ipa, &type, &flags, hw) != 4)
            continue;
        if (ipa2v(ipa) != ip)
            continue;
        unsigned int m[6];
        if (sscanf(hw, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6) {
            for (int i = 0; i < 6; i++)
                mac[i] = static_cast<uint8_t>(m[i]);
            rc = 0;
        }
        // The first row for this address ends the search, even when its hardware address could not
        // be parsed and rc is still -1.
        break;
    }
    fclose(f);
    return rc;
}

// With ifname, counts that interface's routes and leaves *gateway alone. With null, counts the
// default routes and stores the gateway of the last one. -1 means that the table could not be
// opened.
int route_query(const char *ifname, uint32_t *gateway)
{
    FILE *f = fopen("/proc/net/route", "re");
    if (!f)
        return -1;
    char line[256];
    int count = 0;
    if (!fgets(line, sizeof(line), f)) {  // header
        fclose(f);
        return 0;
    }
    while (fgets(line, sizeof(line), f)) {
        char iface[IFNAMSIZ + 1];
        unsigned int dest, gw, flags;
        if (sscanf(line, "%16s %x %x %x", iface, &dest, &gw, &flags) != 4)
            continue;
        if (ifname) {
            if (strcmp(iface, ifname) == 0)
                count++;
            continue;
        }
        // The default route: destination 0, flags up and gateway.
        if (dest == 0 && (flags & 0x3) == 0x3) {
            if (gateway)
                *gateway = gw;  // /proc gives it in network order already
            count++;
        }
    }
    fclose(f);
    return count;
}
