// J1939 sockets. The option numbers and the filter record of the kernel the
// program is built for come from the platform.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/socket.h"
#include "vehicle/can/can.h"
#include "vehicle/can/can_internal.h"

// Opens, configures and reads J1939 sockets on the kernel's CAN stack. j1939_open returns a bound
// socket that at first lets no message in; its owner then sets real filters with j1939_set_filter
// and reads with j1939_recv_with_time. When a step of opening fails, the socket is closed and -1
// returned. Addresses for bind and connect are built here, and a null header gives the "none"
// values for name, PGN and address.
static void j1939_sockaddr(struct sockaddr_can *sa, int ifindex, const struct j1939_hdr *h)
{
    can_sockaddr_init(sa, ifindex);
    sa->can_addr.j1939.name = h ? h->name : J1939_NAME_NONE;
    sa->can_addr.j1939.pgn = h ? h->pgn : J1939_PGN_NONE;
    sa->can_addr.j1939.addr = h ? h->addr : J1939_ADDR_NONE;
}

// The closed filter goes in before bind, so nothing is queued for the owner between binding and
// its first j1939_set_filter. A null j1939_dst leaves the socket unconnected. The returned
// descriptor belongs to the caller.
int j1939_open(int ifindex, const struct j1939_hdr *j1939_src, const struct j1939_hdr *j1939_dst,
               int block)
{
    int sock = socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, J1939_PROTO);
    if (sock < 0) {
        log_error("create j1939 socket fail, err: %s", strerror(errno));
        return -1;
    }
    if (j1939_sockopt_prepare(sock) < 0) {
        log_error("set j1939 socket opt fail, err: %s", strerror(errno));
        close(sock);
        return -1;
    }
    // Matches no message (no PGN is ever 0x40000) until the owner's filters.
    struct j1939_filter none;
    memset(&none, 0, sizeof(none));
    none.name = 0;
    none.name_mask = ~0ULL;
    none.addr = J1939_ADDR_NONE;
    none.addr_mask = 0xFF;
    // A PGN has 18 bits and is at most 0x3FFFF, so under the full mask below the comparison fails
    // for every message.
    none.pgn = J1939_PGN_NONE;
    none.pgn_mask = ~0U;
    if (j1939_sockopt_filter(sock, &none, 1) < 0) {
        log_error("set j1939 filter fail, err: %s", strerror(errno));
        close(sock);
        return -1;
    }
    if (sockblkset(sock, block) < 0) {
        log_error("set j1939 socket mode fail, err: %s", strerror(errno));
        close(sock);
        return -1;
    }
    struct sockaddr_can sa;
    j1939_sockaddr(&sa, ifindex, j1939_src);
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) < 0) {
        log_error("bind j1939 fail, err:  %s", strerror(errno));
        close(sock);
        return -1;
    }
    if (j1939_dst) {
        // sa is filled again for the destination, so the bound PGN has to be saved first; the
        // connect PGN is worked out from both.
        uint32_t bound_pgn = sa.can_addr.j1939.pgn;
        j1939_sockaddr(&sa, ifindex, j1939_dst);
        sa.can_addr.j1939.pgn = j1939_connect_pgn(bound_pgn, j1939_dst->pgn);
        if (connect(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) < 0) {
            log_error("j1939: connect to dst fail, err: %s", strerror(errno));
            close(sock);
            return -1;
        }
    }
    return sock;
}

// An empty list is refused, so passing 0 filters leaves the filter in force as it was.
int j1939_set_filter(int sock, const struct j1939_filter *filters, int nfilters)
{
    if (sock < 0 || !filters || nfilters <= 0)
        return -1;
    if (j1939_sockopt_filter(sock, filters, nfilters) < 0) {
        log_error("set j1939 filter fail, err: %s", strerror(errno));
        return -1;
    }
    return 0;
}

// A value below 0 or above 8 is refused before the socket is touched, with no log line and errno
// unchanged.
int j1939_set_priority(int sock, int priority)
{
    if (priority < 0 || priority > 8)
        return -1;
    if (j1939_sockopt_send_prio(sock, priority) < 0) {
        log_error("set j1939 priority fail, err:%s", strerror(errno));
        return -1;
    }
    return 0;
}

// Reads one message: the payload goes straight into j1939->data, the rest comes from the control
// messages and the source address. tv is written only when a time stamp arrives with the message;
// otherwise the caller's value stays.
int j1939_recv_with_time(int sock, int ifindex, struct timeval *tv, struct j1939 *j1939)
{
    (void)ifindex;
    if (!tv || !j1939) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_can src;
    memset(&src, 0, sizeof(src));
    // The time stamp, destination address, destination name and priority.
    alignas(struct cmsghdr) unsigned char ctrl[CMSG_SPACE(sizeof(struct timeval)) +
                                               CMSG_SPACE(sizeof(uint8_t)) +
                                               CMSG_SPACE(sizeof(uint64_t)) +
                                               CMSG_SPACE(sizeof(uint8_t)) + 64];
    struct can_rx_msg m;
    int rc = can_recvmsg(sock, &m, j1939->data, sizeof(j1939->data), &src, sizeof(src), ctrl,
                         sizeof(ctrl));
    // A result of 0 leaves here too, so the address, priority and length fields are filled in only
    // for a message with data.
    if (rc < 1) {
        log_error("j1939 recv msg error, errno %s", strerror(errno));
        return rc;
    }
    struct msghdr &msg = m.msg;
    // A message without a destination (a broadcast) must not keep the
    // previous message's.
    j1939->dst_addr = J1939_ADDR_NONE;
    j1939->dst_name = J1939_NAME_NONE;
    j1939->src_prio = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == J1939_SOL) {
            // Each length is checked before the data is read, so a control message that was cut
            // short leaves the default set above.
            switch (j1939_cmsg_type(c->cmsg_type)) {
            case J1939_CMSG_DEST_ADDR:
                if (c->cmsg_len >= CMSG_LEN(sizeof(uint8_t)))
                    j1939->dst_addr = *CMSG_DATA(c);
                break;
            case J1939_CMSG_DEST_NAME:
                if (c->cmsg_len >= CMSG_LEN(sizeof(uint64_t)))
                    memcpy(&j1939->dst_name, CMSG_DATA(c), sizeof(uint64_t));
                break;
            case J1939_CMSG_PRIO:
                if (c->cmsg_len >= CMSG_LEN(sizeof(uint8_t)))
                    j1939->src_prio = *CMSG_DATA(c);
                break;
            default:
                break;
            }
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP &&
                   c->cmsg_len >= CMSG_LEN(sizeof(*tv))) {
            memcpy(tv, CMSG_DATA(c), sizeof(*tv));
        }
    }
    j1939->len = rc;
    // The source fields are used only if the kernel filled in a whole CAN address; otherwise the
    // "none" values are reported.
    bool have_src = msg.msg_namelen >= sizeof(src) && src.can_family == AF_CAN;
    j1939->src_addr = have_src ? src.can_addr.j1939.addr : J1939_ADDR_NONE;
    j1939->src_pgn = have_src ? src.can_addr.j1939.pgn : J1939_PGN_NONE;
    return rc;
}
