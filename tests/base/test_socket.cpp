// Sockets on loopback only: a listener of the test's own, a refused port and
// a full listen backlog for the time-out.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/socket.h"
#include "base/utils.h"
#include "../support/log_capture.h"

namespace {

const uint32_t LOOPBACK = htonl(INADDR_LOOPBACK);

double now()
{
    return time_get_sec_since_boot();
}

// A listener on an ephemeral loopback port (any local address when any).
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(int backlog = 16, bool any = false)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = any ? htonl(INADDR_ANY) : LOOPBACK;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd, backlog);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~listener() { close(fd); }
};

// A loopback port with nothing listening.
int free_port()
{
    listener l;
    return l.port;  // closed again on return
}

bool nonblocking(int fd)
{
    return fcntl(fd, F_GETFL) & O_NONBLOCK;
}

class Sockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        logcap::start();
        logcap::clear();
    }
};

TEST_F(Sockets, ConnectsToLoopbackListeners)
{
    listener l(16, true);
    const char *hosts[] = {"127.0.0.1", "localhost", "", nullptr};  // "" and null: 0.0.0.0
    for (const char *h : hosts) {
        int fd = nBtcpcon2host(h, l.port);
        ASSERT_GE(fd, 0) << (h ? h : "(null)");
        EXPECT_TRUE(nonblocking(fd));
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        int v = 0;
        socklen_t len = sizeof(v);
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
        EXPECT_EQ(1, v);
        // Nothing to read yet: EAGAIN, not a block.
        char c;
        errno = 0;
        EXPECT_EQ(-1, read(fd, &c, 1));
        EXPECT_EQ(EAGAIN, errno);
        // The connection is real: bytes reach the accepted peer.
        int peer = accept(l.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        EXPECT_EQ(1, write(fd, "x", 1));
        EXPECT_EQ(1, read(peer, &c, 1));
        close(peer);
        close(fd);
    }
    int fd = nBtcpcon2ip(LOOPBACK, l.port);
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST_F(Sockets, RefusedPortFailsAtOnce)
{
    int port = free_port();
    double t0 = now();
    EXPECT_EQ(-1, nBtcpcon2host("127.0.0.1", port));
    EXPECT_LT(now() - t0, 4.9);  // not the 5 s connect time-out
    // The socket is closed: the descriptor numbers do not grow.
    int probe = dup(0);
    EXPECT_EQ(-1, nBtcpcon2host("127.0.0.1", port));
    int next = dup(0);
    EXPECT_EQ(probe + 1, next);
    close(probe);
    close(next);
}

TEST_F(Sockets, UnresolvableName)
{
    EXPECT_EQ(-1, nBtcpcon2host("no such host", 80));
    EXPECT_EQ("error", logcap::level_of("bad host : no such host"));
}

// A listener whose backlog is full drops further connection requests, so
// the connect never completes: -1 after the 5 s wait.
TEST_F(Sockets, TimesOutAfterFiveSeconds)
{
    listener l(0);
    std::vector<int> fill;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = LOOPBACK;
        a.sin_port = htons(uint16_t(l.port));
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        fill.push_back(fd);
    }
    // The backlog is full once one of them is established.
    std::vector<pollfd> pf;
    for (int f : fill)
        pf.push_back({f, POLLOUT, 0});
    ASSERT_GT(poll(pf.data(), pf.size(), 30000), 0);
    double t0 = now();
    int fd = nBtcpcon2host("127.0.0.1", l.port);
    double el = now() - t0;
    EXPECT_EQ(-1, fd);
    if (fd >= 0)
        close(fd);
    EXPECT_GE(el, 4.9);
    for (int f : fill)
        close(f);
}

TEST_F(Sockets, BlockingSwitch)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(nonblocking(fd));
    EXPECT_EQ(0, sockblkset(fd, 0));
    EXPECT_TRUE(nonblocking(fd));
    EXPECT_EQ(0, sockblkset(fd, 1));
    EXPECT_FALSE(nonblocking(fd));
    EXPECT_EQ(0, sockblkset(fd, 0));
    EXPECT_TRUE(nonblocking(fd));
    close(fd);
    EXPECT_EQ(-1, sockblkset(fd, 1));  // closed descriptor
}

TEST_F(Sockets, BlockingTcpHelpers)
{
    int lfd = tcplisten(LOOPBACK, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);

    int c = tcpcon2host("127.0.0.1", port);
    ASSERT_GE(c, 0);
    EXPECT_FALSE(nonblocking(c));
    sockaddr_in peer{};
    int s = tcpaccept(lfd, &peer);
    ASSERT_GE(s, 0);
    EXPECT_EQ(LOOPBACK, peer.sin_addr.s_addr);

    std::string big(200000, 'z');
    EXPECT_EQ(ssize_t(big.size()), sendn(c, big.data(), big.size()));
    size_t got = 0;
    char buf[65536];
    while (got < big.size()) {
        ssize_t n = trecvn(s, buf, sizeof(buf), 2000);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    // Nothing more: a time-out, logged.
    EXPECT_EQ(-1, trecvn(s, buf, sizeof(buf), 50));
    EXPECT_TRUE(logcap::has("trecv timeout"));
    close(c);
    EXPECT_EQ(0, trecvn(s, buf, sizeof(buf), 1000));  // the peer closed
    close(s);
    close(lfd);

    EXPECT_EQ(-1, tcpcon2ip(LOOPBACK, free_port()));
    EXPECT_TRUE(logcap::has("connect to server failed."));
    EXPECT_EQ(-1, tcpcon2ipifname(LOOPBACK, 1, nullptr));
    EXPECT_TRUE(logcap::has("illegal ifname"));
}

TEST_F(Sockets, Udp)
{
    int a = udpsock(LOOPBACK, 0);
    int b = udpsock(LOOPBACK, 0);
    int stranger = udpsock(LOOPBACK, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    sockaddr_in ba{}, aa{};
    socklen_t len = sizeof(ba);
    getsockname(b, reinterpret_cast<sockaddr *>(&ba), &len);
    len = sizeof(aa);
    getsockname(a, reinterpret_cast<sockaddr *>(&aa), &len);

    // A datagram from another peer is skipped and logged.
    EXPECT_EQ(5, udpsendto(stranger, "noise", 5, LOOPBACK, ntohs(ba.sin_port)));
    EXPECT_EQ(5, udpsendto(a, "hello", 5, LOOPBACK, ntohs(ba.sin_port)));
    char buf[16] = {};
    EXPECT_EQ(5, tudprecvfrom(b, buf, sizeof(buf), &aa, 1000));
    EXPECT_STREQ("hello", buf);
    EXPECT_TRUE(logcap::has("tudprecv: recv mixed packets 127.0.0.1:"));
    EXPECT_EQ(-1, tudprecv(b, buf, sizeof(buf), 50));

    int c = udpconnect(LOOPBACK, ntohs(ba.sin_port));
    ASSERT_GE(c, 0);
    EXPECT_EQ(3, udpsend(c, "abc", 3));
    sockaddr_in from{};
    EXPECT_EQ(3, udprecvfrom(b, buf, sizeof(buf), &from));
    EXPECT_EQ(LOOPBACK, from.sin_addr.s_addr);
    close(a);
    close(b);
    close(c);
    close(stranger);
}

TEST_F(Sockets, Addresses)
{
    char buf[16];
    EXPECT_STREQ("192.168.48.100", ipv2a(ipa2v("192.168.48.100"), buf, sizeof(buf)));
    EXPECT_EQ(0u, ipa2v("300.1.1.1"));
    EXPECT_EQ(0u, ipa2v(nullptr));
    EXPECT_EQ(LOOPBACK, host2ip("127.0.0.1"));
    EXPECT_EQ(LOOPBACK, host2ip("localhost"));
    EXPECT_EQ(0u, host2ip("no such host"));
    uint8_t mac[6];
    EXPECT_EQ(-1, ip2mac(ipa2v("203.0.113.77"), mac));  // nobody's neighbour
    EXPECT_GE(route_query(nullptr, nullptr), 0);
    int idx = 0;
    uint32_t addr = 0;
    EXPECT_EQ(0, read_interface("lo", &idx, &addr, nullptr, nullptr));
    EXPECT_GT(idx, 0);
    EXPECT_EQ(LOOPBACK, addr);
    EXPECT_EQ(-1, read_interface("kxb_no_such_if", &idx, nullptr, nullptr, nullptr));
    // the interface that holds an address
    char name[IFNAMSIZ] = "";
    EXPECT_EQ(0, ip2ifname(LOOPBACK, name, sizeof name));
    EXPECT_STREQ("lo", name);
    EXPECT_EQ(-1, ip2ifname(ipa2v("203.0.113.77"), name, sizeof name));
    EXPECT_EQ(-1, ip2ifname(LOOPBACK, name, 2));  // "lo" does not fit
}

// An RTM_GETADDR dump as the kernel writes it, built here: one RTM_NEWADDR
// per address with its attributes (IPv4 addresses, the label as text).
struct addr_dump {
    std::vector<char> bytes;
    void attr(std::vector<char> &m, int type, const void *data, size_t len)
    {
        rtattr a{};
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        a.rta_type = static_cast<unsigned short>(type);
        size_t at = m.size();
        m.resize(at + RTA_SPACE(len));
        memcpy(m.data() + at, &a, sizeof a);
        memcpy(m.data() + at + RTA_LENGTH(0), data, len);
    }
    void addr(int family, int index, const char *local, const char *address, const char *label)
    {
        std::vector<char> m(NLMSG_LENGTH(sizeof(ifaddrmsg)));
        ifaddrmsg ifa{};
        ifa.ifa_family = static_cast<unsigned char>(family);
        ifa.ifa_index = static_cast<unsigned>(index);
        memcpy(m.data() + NLMSG_LENGTH(0), &ifa, sizeof ifa);
        m.resize(NLMSG_ALIGN(m.size()));
        uint32_t v;
        if (address) {
            v = ipa2v(address);
            attr(m, IFA_ADDRESS, &v, sizeof v);
        }
        if (local) {
            v = ipa2v(local);
            attr(m, IFA_LOCAL, &v, sizeof v);
        }
        if (label)
            attr(m, IFA_LABEL, label, strlen(label) + 1);
        msg(RTM_NEWADDR, m);
    }
    void msg(int type, std::vector<char> m)
    {
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(m.size());
        h.nlmsg_type = static_cast<unsigned short>(type);
        memcpy(m.data(), &h, sizeof h);
        m.resize(NLMSG_ALIGN(m.size()));
        bytes.insert(bytes.end(), m.begin(), m.end());
    }
    void done() { msg(NLMSG_DONE, std::vector<char>(NLMSG_LENGTH(sizeof(int)))); }
};

// The interface behind an address is its index: an address on a label
// ("hu0:1") belongs to the interface "hu0", never to a device "hu0:1".
TEST(InterfaceOfAnAddress, TheIndexNeverTheLabel)
{
    addr_dump d;
    d.addr(AF_INET, 1, "127.0.0.1", "127.0.0.1", "lo");
    d.addr(AF_INET, 7, "2.2.2.3", "2.2.2.3", "hu0");
    d.addr(AF_INET, 7, "2.2.2.2", "2.2.2.2", "hu0:1");
    d.addr(AF_INET, 9, "10.0.0.1", "10.0.0.2", "ppp0");   // point-to-point: the peer
    d.addr(AF_INET, 11, nullptr, "192.0.2.5", nullptr);    // no local address given
    d.addr(AF_INET6, 13, nullptr, nullptr, "eth1");
    const char *data = d.bytes.data();
    size_t len = d.bytes.size();
    EXPECT_EQ(7, ifaddr_msg_index(data, len, ipa2v("2.2.2.2")));
    EXPECT_EQ(7, ifaddr_msg_index(data, len, ipa2v("2.2.2.3")));
    EXPECT_EQ(9, ifaddr_msg_index(data, len, ipa2v("10.0.0.1")));
    EXPECT_EQ(0, ifaddr_msg_index(data, len, ipa2v("10.0.0.2")));  // the peer's is not ours
    EXPECT_EQ(11, ifaddr_msg_index(data, len, ipa2v("192.0.2.5")));
    EXPECT_EQ(0, ifaddr_msg_index(data, len, ipa2v("203.0.113.77")));
    // the end of the dump, and cut or empty reads
    d.done();
    EXPECT_EQ(-1, ifaddr_msg_index(d.bytes.data(), d.bytes.size(), ipa2v("203.0.113.77")));
    EXPECT_EQ(0, ifaddr_msg_index(data, 10, ipa2v("127.0.0.1")));
    EXPECT_EQ(0, ifaddr_msg_index(data, 0, ipa2v("127.0.0.1")));
    EXPECT_EQ(-1, ifaddr_msg_index(nullptr, 0, ipa2v("127.0.0.1")));
    // the kernel's own list: the loopback address is on lo
    EXPECT_EQ(static_cast<int>(if_nametoindex("lo")), ip2ifindex(LOOPBACK));
    EXPECT_EQ(-1, ip2ifindex(ipa2v("203.0.113.77")));
}

// An address that two interfaces hold (the head unit's given to a second
// one too): the one asked for is found while it holds it, wherever the
// kernel lists it and over however many reads; otherwise the first listed.
TEST(InterfaceOfAnAddress, TheOneAskedForWhileItHoldsIt)
{
    addr_dump lte0, hu0, other;
    lte0.addr(AF_INET, 4, "2.2.2.2", "2.2.2.2", "lte0");
    hu0.addr(AF_INET, 7, "2.2.2.2", "2.2.2.2", "hu0");
    other.addr(AF_INET, 9, "10.0.0.1", "10.0.0.1", "eth0");
    addr_dump end;
    end.done();
    auto cat = [](std::initializer_list<const addr_dump *> parts) {
        std::vector<char> v;
        for (const addr_dump *p : parts)
            v.insert(v.end(), p->bytes.begin(), p->bytes.end());
        return v;
    };
    const std::vector<char> one_read = cat({&lte0, &other, &hu0, &end});
    const std::vector<char> read1 = cat({&lte0, &other}), read2 = cat({&hu0, &end});
    struct row {
        const char *name;
        int prefer;
        int found;  // after every read
    } rows[] = {
        {"no preference: the first listed", 0, 4},
        {"the one listed second", 7, 7},
        {"the one listed first", 4, 4},
        {"one that does not hold it", 9, 4},
        {"one that does not exist", 55, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int found = 0;
        EXPECT_EQ(1, ifaddr_msg_scan(one_read.data(), one_read.size(), ipa2v("2.2.2.2"), r.prefer, &found));
        EXPECT_EQ(r.found, found);
        // the dump over two reads: the first's find is kept, the second may
        // bring the one asked for
        found = 0;
        int first = ifaddr_msg_scan(read1.data(), read1.size(), ipa2v("2.2.2.2"), r.prefer, &found);
        EXPECT_EQ(r.prefer == 0 || r.prefer == 4 ? 1 : 0, first);
        EXPECT_EQ(4, found);
        if (first == 0) {
            EXPECT_EQ(1, ifaddr_msg_scan(read2.data(), read2.size(), ipa2v("2.2.2.2"), r.prefer, &found));
        }
        EXPECT_EQ(r.found, found);
    }
    // an address nobody holds: nothing found, the dump's end reported
    int found = 0;
    EXPECT_EQ(1, ifaddr_msg_scan(one_read.data(), one_read.size(), ipa2v("203.0.113.77"), 7, &found));
    EXPECT_EQ(0, found);
    found = 0;
    EXPECT_EQ(0, ifaddr_msg_scan(read1.data(), read1.size(), ipa2v("203.0.113.77"), 0, &found));
    EXPECT_EQ(0, found);
    // the kernel's own list: lo holds the loopback address whatever is asked for
    int lo = static_cast<int>(if_nametoindex("lo"));
    EXPECT_EQ(lo, ip2ifindex(LOOPBACK, lo));
    EXPECT_EQ(lo, ip2ifindex(LOOPBACK, lo + 1000));
    EXPECT_EQ(-1, ip2ifindex(ipa2v("203.0.113.77"), lo));
    char name[IFNAMSIZ] = "";
    int index = 0;
    EXPECT_EQ(0, ip2ifname(LOOPBACK, name, sizeof name, &index, lo + 1000));
    EXPECT_STREQ("lo", name);
    EXPECT_EQ(lo, index);
}

// Binding to an interface needs CAP_NET_RAW; the loopback interface is all
// it uses.
TEST_F(Sockets, InterfaceBoundHelpers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs CAP_NET_RAW";
    listener l;
    int fd = tcpcon2ipifname(LOOPBACK, l.port, "lo");
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    EXPECT_EQ(LOOPBACK, local.sin_addr.s_addr);  // bound to the interface's address
    close(fd);
    EXPECT_EQ(-1, tcpcon2ipifname(LOOPBACK, l.port, "kxb_no_such_if"));
    EXPECT_EQ(-1, tcpcon2ipifname(LOOPBACK, l.port, "an-interface-name-too-long"));
    EXPECT_TRUE(logcap::has("illegal ifname"));

    // A raw IPv4/UDP packet built here goes out on the interface, where a
    // packet socket picks it up again. (The kernel delivers no injected
    // packet to 127.0.0.1 itself: a loopback address arriving without a
    // route is a martian.)
    int idx = 0;
    ASSERT_EQ(0, read_interface("lo", &idx, nullptr, nullptr, nullptr));
    int raw = raw_socket(idx);
    ASSERT_GE(raw, 0);
    const uint8_t zero_mac[6] = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, sendrawbcast("raw-payload", 11, LOOPBACK, 40000, LOOPBACK, 40001, zero_mac, idx));
    char buf[64] = {};
    ssize_t n = -1;
    // Other loopback traffic may come first: look for ours.
    double end = now() + 5;
    while (now() < end && strcmp(buf, "raw-payload") != 0)
        n = timed_get_raw_packet(raw, buf, sizeof(buf) - 1, 200);
    EXPECT_EQ(11, n);
    EXPECT_STREQ("raw-payload", buf);
    close(raw);
}

TEST_F(Sockets, Checksum)
{
    // A textbook IPv4 header whose checksum is 0xB861.
    const uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    uint16_t sum = packet_checksum(hdr, sizeof(hdr));
    EXPECT_EQ(0xB861, ntohs(sum));
    uint8_t with[20];
    memcpy(with, hdr, 20);
    memcpy(with + 10, &sum, 2);
    EXPECT_EQ(0, packet_checksum(with, sizeof(with)));  // a header that checks
}

// Raw IPv4/UDP packets as a packet socket would deliver them, through a
// datagram socket pair: malformed ones are refused, never over-read.
std::vector<uint8_t> packet(size_t payload, uint8_t payload_byte = 'p')
{
    std::vector<uint8_t> p(20 + 8 + payload, payload_byte);
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.tot_len = htons(uint16_t(p.size()));
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.saddr = LOOPBACK;
    ip.daddr = LOOPBACK;
    memcpy(p.data(), &ip, 20);
    udphdr u{};
    u.source = htons(68);
    u.dest = htons(67);
    u.len = htons(uint16_t(8 + payload));
    memcpy(p.data() + 20, &u, 8);
    uint16_t sum = packet_checksum(p.data(), 20);
    memcpy(p.data() + 10, &sum, 2);
    return p;
}

void refresh_checksum(std::vector<uint8_t> &p)
{
    p[10] = p[11] = 0;
    size_t ihl = size_t(p[0] & 15) * 4;
    uint16_t sum = packet_checksum(p.data(), std::min(ihl, p.size()));
    memcpy(p.data() + 10, &sum, 2);
}

TEST_F(Sockets, RawPacketsMalformed)
{
    struct raw_case {
        const char *what;
        std::vector<uint8_t> pkt;
        size_t buflen;
        ssize_t want;
    };
    std::vector<raw_case> cases;
    cases.push_back({"good", packet(10), 64, 10});
    cases.push_back({"empty payload", packet(0), 64, 0});
    auto short_pkt = packet(10);
    short_pkt.resize(25);
    cases.push_back({"shorter than the headers", short_pkt, 64, -1});
    auto v6 = packet(10);
    v6[0] = 0x65;
    refresh_checksum(v6);
    cases.push_back({"not version 4", v6, 64, -1});
    auto tcp = packet(10);
    tcp[9] = IPPROTO_TCP;
    refresh_checksum(tcp);
    cases.push_back({"not UDP", tcp, 64, -1});
    auto longer = packet(10);
    longer[2] = 0x40;  // total length beyond what arrived
    refresh_checksum(longer);
    cases.push_back({"total length too big", longer, 64, -1});
    auto badsum = packet(10);
    badsum[10] ^= 0xFF;
    cases.push_back({"bad checksum", badsum, 64, -1});
    auto udplen = packet(10);
    udplen[24] = 0x10;  // UDP length beyond the IP packet
    cases.push_back({"UDP length too big", udplen, 64, -1});
    auto tiny = packet(10);
    tiny[24] = 0;
    tiny[25] = 4;  // shorter than its own header
    cases.push_back({"UDP length too small", tiny, 64, -1});
    auto ihl = packet(10);
    ihl[0] = 0x4F;  // 60-byte header claimed
    refresh_checksum(ihl);
    cases.push_back({"header length beyond the packet", ihl, 64, -1});
    cases.push_back({"payload larger than the buffer", packet(100), 64, -1});

    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
    for (const auto &c : cases) {
        ASSERT_EQ(ssize_t(c.pkt.size()), send(sv[0], c.pkt.data(), c.pkt.size(), 0));
        std::vector<uint8_t> buf(c.buflen + 16, 0xAA);
        ssize_t n = timed_get_raw_packet(sv[1], buf.data(), c.buflen, 1000);
        EXPECT_EQ(c.want, n) << c.what;
        if (n > 0) {
            EXPECT_EQ(std::vector<uint8_t>(size_t(n), 'p'),
                      std::vector<uint8_t>(buf.begin(), buf.begin() + n));
        }
        // Never written past the buffer it was given.
        for (size_t i = c.buflen; i < buf.size(); i++)
            ASSERT_EQ(0xAA, buf[i]) << c.what;
    }
    EXPECT_EQ(-1, timed_get_raw_packet(sv[1], nullptr, 0, 20));  // nothing arrives
    close(sv[0]);
    close(sv[1]);
}

} // namespace
