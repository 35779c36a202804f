#pragma once
// Network helpers of the base library: the non-blocking TCP connect of the
// platform link and the blocking-mode switch of the CAN sockets, with the
// TCP, UDP, raw-packet, broadcast and multicast helpers around them.
// Results: a descriptor, 0 for success, -1 for failure. Descriptor 0 is a
// valid descriptor; "no socket" is -1.
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

// A connected TCP socket to host (dotted IPv4 or a name; null or "" is
// 0.0.0.0) and port (host order), non-blocking; waits at most 5 s for the
// connection. -1 on failure.
int nBtcpcon2host(const char *host, int port);
// The same for an IPv4 address in network byte order.
int nBtcpcon2ip(uint32_t ip, int port);
// block non-zero: blocking mode (O_NONBLOCK cleared); zero: non-blocking.
int sockblkset(int fd, int block);

// Blocking TCP.
int tcpconnect(struct sockaddr_in *addr);
int tcpcon2host(const char *host, int port);
int tcpcon2ip(uint32_t ip, int port);
// Connects from the named interface (SO_BINDTODEVICE and its address).
int tcpcon2ipifname(uint32_t ip, int port, const char *ifname);
// A listening socket on ip (network order, 0 for any) and port, backlog 128.
int tcplisten(uint32_t ip, int port);
// Accepts one connection (TCP_NODELAY set); peer (may be null) gets its address.
int tcpaccept(int fd, struct sockaddr_in *peer);

// Stream I/O.
ssize_t recvn(int fd, void *buf, size_t len);
// Receives once, waiting at most ms milliseconds; -1 on time-out or error.
ssize_t trecvn(int fd, void *buf, size_t len, int ms);
// Sends every byte (retrying short writes); len, or -1.
ssize_t sendn(int fd, const void *buf, size_t len);

// UDP. Addresses in network order, ports in host order.
int udpsock(uint32_t ip, int port);
int udpconnect(uint32_t ip, int port);
ssize_t udpsend(int fd, const void *buf, size_t len);
ssize_t udpsendto(int fd, const void *buf, size_t len, uint32_t ip, int port);
ssize_t udprecv(int fd, void *buf, size_t len);
ssize_t tudprecv(int fd, void *buf, size_t len, int ms);
ssize_t udprecvfrom(int fd, void *buf, size_t len, struct sockaddr_in *from);
// Waits at most ms for a datagram from expect (when its address is not 0);
// datagrams from another peer are logged and skipped.
ssize_t tudprecvfrom(int fd, void *buf, size_t len, const struct sockaddr_in *expect, int ms);

// Raw packets.
int raw_socket(int ifindex);
// The interface's index, IPv4 address, hardware address (6 bytes) and
// netmask; any output pointer may be null.
int read_interface(const char *ifname, int *ifindex, uint32_t *addr, uint8_t *mac,
                   uint32_t *netmask);
// The index of the interface that holds the IPv4 address ip (network
// order), or -1 when none holds it. A re-made interface gets a new index
// under its old name. When several hold it, prefer (an index, 0 for none)
// when it is one of them, else the first the kernel lists.
int ip2ifindex(uint32_t ip, int prefer = 0);
// The name of the interface that holds the IPv4 address ip (network order)
// into ifname (size bytes, IFNAMSIZ is enough): the interface's own name,
// never the address's label ("hu0", not "hu0:1"), and its index into
// *ifindex when that is given; prefer as for ip2ifindex. 0, or -1 when none
// holds it.
int ip2ifname(uint32_t ip, char *ifname, size_t size, int *ifindex = nullptr, int prefer = 0);
// One read of an RTM_GETADDR dump: the index of the interface whose IPv4
// address is ip, 0 when these messages hold none, -1 at the dump's end.
int ifaddr_msg_index(const void *buf, size_t len, uint32_t ip);
// The same for a dump read by parts: *found (0 before the first read) gets
// the first index that holds ip, or prefer once a message shows it holds ip
// too; 1 when nothing after this read can change it (prefer found, the
// first found when prefer is 0, or the dump's end), else 0.
int ifaddr_msg_scan(const void *buf, size_t len, uint32_t ip, int prefer, int *found);
// A UDP socket bound to the interface and port.
int udpsock2ifc(const char *ifname, int port);
// The IPv4 header checksum (one's complement sum) of len bytes.
uint16_t packet_checksum(const void *data, size_t len);
// Receives one IPv4/UDP packet from a packet socket: its UDP payload into
// buf; the payload length, or -1 for a packet that is not one.
ssize_t rawsock_get_packet(int fd, void *buf, size_t len);
ssize_t timed_get_raw_packet(int fd, void *buf, size_t len, int ms);
// Broadcasts payload as IPv4/UDP from source to destination on the interface.
int sendrawbcast(const void *payload, size_t len, uint32_t source_ip, int source_port,
                 uint32_t dest_ip, int dest_port, const uint8_t *dest_mac, int ifindex);

// Broadcast and multicast.
int sendbcast(const void *buf, size_t len, int port);
int sockbcastsend(int fd, const void *buf, size_t len, int port);
int sockbcastset(int fd);
int socketmcastset(int fd, uint32_t ifaddr);
int sockmcastTTL(int fd, int ttl);
int sockmcastLoopback(int fd, int on);
int sockmcastMemJoin(int fd, uint32_t group, uint32_t ifaddr);
int sockmcastMemDrop(int fd, uint32_t group, uint32_t ifaddr);

// Addresses.
// The first IPv4 address of host (dotted or a name), network order; 0 when
// it cannot be resolved.
uint32_t host2ip(const char *host);
// ip (network order) as dotted text into buf (at least 16 bytes); buf.
char *ipv2a(uint32_t ip, char *buf, size_t size);
// dotted text to network order; 0 when it is not one.
uint32_t ipa2v(const char *text);
// The hardware address of an IPv4 neighbour from "/proc/net/arp".
int ip2mac(uint32_t ip, uint8_t *mac);
// Routes from "/proc/net/route". With ifname null the default route's
// gateway goes to *gateway; returns the number of routes found, or -1.
int route_query(const char *ifname, uint32_t *gateway);
