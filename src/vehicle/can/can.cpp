// Raw CAN sockets, the receive-with-time-stamp helper that the ISO-TP and
// J1939 receives share, and the internal helpers of can_internal.h.
#include <cerrno>
#include <cstring>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "vehicle/can/can.h"
#include "vehicle/can/can_internal.h"

// Opens and configures raw CAN sockets, moves single frames through them, and wraps recvmsg so
// that a cut-off message becomes an error. A socket from can_raw_open stays silent until
// can_set_filter or can_set_recv_all replaces its empty filter. Receive times reach
// can_recv_with_time only after time stamping has been switched on for that socket. Nothing is
// kept between calls: the settings live in the kernel's socket, and the caller owns the descriptor
// and the buffers.
void can_sockaddr_init(struct sockaddr_can *addr, int ifindex)
{
    memset(addr, 0, sizeof(*addr));
    addr->can_family = AF_CAN;
    addr->can_ifindex = ifindex;
}

// The header in *m keeps pointers to buf, name and ctrl, so these must outlive any later look at
// m. After a receive, m->msg holds the address length, control length and flags the kernel wrote
// back.
int can_recvmsg(int sock, struct can_rx_msg *m, void *buf, size_t len, void *name,
                socklen_t namelen, void *ctrl, size_t ctrllen)
{
    m->iov = {buf, len};
    memset(&m->msg, 0, sizeof(m->msg));
    m->msg.msg_name = name;
    m->msg.msg_namelen = namelen;
    m->msg.msg_iov = &m->iov;
    m->msg.msg_iovlen = 1;
    m->msg.msg_control = ctrl;
    m->msg.msg_controllen = ctrllen;

    // A result of 0 leaves errno untouched, so without this a caller that logs errno would report
    // an older failure.
    errno = 0;
    int rc = static_cast<int>(recvmsg(sock, &m->msg, 0));
    // A 12-byte message read into 8 bytes would otherwise return 8 and pass as whole. It is
    // already off the queue, so the rest is lost.
    if (rc >= 1 && (m->msg.msg_flags & MSG_TRUNC)) {
        errno = EMSGSIZE;
        return -1;
    }
    return rc;
}

int can_raw_open(int ifindex)
{
    int sock = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (sock < 0) {
        log_error("create raw socket fail, err: %s", strerror(errno));
        return -1;
    }
    // The empty filter: nothing arrives until the owner says what it wants.
    if (setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0) {
        log_error("set socket opt fail, err: %s", strerror(errno));
        close(sock);
        return -1;
    }
    struct sockaddr_can addr;
    can_sockaddr_init(&addr, ifindex);
    // Binding comes after the filter because a new raw socket passes every frame by default, and
    // unwanted ones could queue up in between.
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
        log_error("bind err, err: %s", strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

int can_set_filter(int sock, int nfilter, const struct can_filter *filters)
{
    if (sock < 0 || nfilter < 0 || nfilter > CAN_MAX_FILTERS)
        return -1;
    // Pointer and count must agree: both empty or both given.
    if ((!filters && nfilter != 0) || (filters && nfilter == 0))
        return -1;
    socklen_t len = static_cast<socklen_t>(static_cast<size_t>(nfilter) * sizeof(*filters));
    if (setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, filters, len) < 0) {
        log_error("set socket filter fail, err: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int can_set_err_filter(int sock, uint32_t err_mask)
{
    if (sock < 0) {
        log_error("socket invalid!");
        return -1;
    }
    can_err_mask_t mask = err_mask;
    if (setsockopt(sock, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof(mask)) < 0) {
        log_error("set err mask fail, err: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int can_set_recv_all(int sock)
{
    if (sock < 0) {
        log_error("socket invalid!");
        return -1;
    }
    // A frame passes when its id and the filter's id agree under the mask; with mask 0, id 0x123
    // gives 0 == 0. Error frames follow the separate error mask.
    struct can_filter all = {0, 0};
    if (setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, &all, sizeof(all)) < 0) {
        log_error("set socket filter fail, err: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int can_recv(int sock, struct can_frame *frame)
{
    if (!frame)
        return -1;
    return static_cast<int>(read(sock, frame, sizeof(*frame)));
}

int can_send(int sock, const struct can_frame *frame)
{
    if (!frame || sock < 0)
        return -1;
    ssize_t n = write(sock, frame, sizeof(*frame));
    // A short write sets no errno, so EIO is logged for it.
    if (n != static_cast<ssize_t>(sizeof(*frame))) {
        log_error("write err: %s", strerror(n < 0 ? errno : EIO));
        return -1;
    }
    return 0;
}

static int set_time_stamp(int sock, int on)
{
    int v = on ? 1 : 0;
    if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &v, sizeof(v)) < 0) {
        log_error("setsockopt time stamp, err: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int can_set_time_stamp(int sock, int on)
{
    return set_time_stamp(sock, on);
}

int j1939_set_time_stamp(int sock, int on)
{
    return set_time_stamp(sock, on);
}

int can_recv_with_time(int sock, void *buf, int len, void *name, socklen_t *namelen,
                       struct timeval *tv)
{
    // A negative length would turn into a huge size_t in the cast below.
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    // Room for this machine's timeval, whatever its size.
    alignas(struct cmsghdr) unsigned char ctrl[CMSG_SPACE(sizeof(struct timeval))];
    struct can_rx_msg m;
    int rc = can_recvmsg(sock, &m, buf, static_cast<size_t>(len), name,
                         name && namelen ? *namelen : 0, ctrl, sizeof(ctrl));
    if (rc < 1) {
        log_error("recv msg error, errno %s", strerror(errno));
        return rc;
    }
    struct msghdr &msg = m.msg;
    if (name && namelen)
        *namelen = msg.msg_namelen;
    if (tv) {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c && c->cmsg_level == SOL_SOCKET;
             c = CMSG_NXTHDR(&msg, c)) {
            // SO_TIMESTAMP is also the type of the control message carrying the time. The length
            // check keeps memcpy within the data received.
            if (c->cmsg_type == SO_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(*tv)))
                memcpy(tv, CMSG_DATA(c), sizeof(*tv));
        }
    }
    return rc;
}
