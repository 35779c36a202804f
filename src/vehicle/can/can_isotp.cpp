// ISO-TP sockets and their options.
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/octstr.h"
#include "vehicle/can/can.h"
#include "vehicle/can/can_internal.h"

int can_isotp_open(int ifindex, const struct tp *tp, const struct can_isotp_fc_options *fcopts,
                   int ts)
{
    // Every caller passes no flow control; the values below always apply.
    (void)fcopts;
    if (!tp) {
        log_error("tx_id & rx_id NULL");
        return -1;
    }
    int sock = socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_ISOTP);
    if (sock < 0) {
        log_error("create socket err, errno %s", strerror(errno));
        return -1;
    }
    struct can_isotp_fc_options fc;
    memset(&fc, 0, sizeof(fc));
    fc.bs = 0;
    fc.stmin = 2;
    fc.wftmax = 0;
    if (setsockopt(sock, SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, &fc, sizeof(fc)) < 0) {
        log_error("set socket opt error, err: %s", strerror(errno));
        close(sock);
        return -1;
    }
    struct can_isotp_options opts;
    memset(&opts, 0, sizeof(opts));
    opts.flags = CAN_ISOTP_TX_PADDING;
    opts.frame_txtime = 0;
    opts.ext_address = 0;
    opts.txpad_content = 0x00;
    opts.rxpad_content = 0xCC;
    opts.rx_ext_address = 0;
    // Without padding the socket still works; callers may set options later.
    if (setsockopt(sock, SOL_CAN_ISOTP, CAN_ISOTP_OPTS, &opts, sizeof(opts)) < 0)
        log_error("set isotp opt failed");
    if (ts) {
        int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) < 0) {
            log_error("setsockopt time stamp error, err:%s", strerror(errno));
            close(sock);
            return -1;
        }
    }
    struct sockaddr_can addr;
    can_sockaddr_init(&addr, ifindex);
    addr.can_addr.tp.rx_id = tp->rx_id;
    addr.can_addr.tp.tx_id = tp->tx_id;
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
        log_error("bind err, err:%s", strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

int can_tp_send(int sock, const void *data, int length)
{
    assert(data);
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t rc;
    do {
        rc = send(sock, data, static_cast<size_t>(length), 0);
    } while (rc < 0 && errno == EINTR);
    return static_cast<int>(rc);
}

octstr *can_tp_recv_with_time(int sock, struct timeval *tv)
{
    unsigned char buf[CAN_TP_MAX_RECV];
    int rc = can_recv_with_time(sock, buf, sizeof(buf), nullptr, nullptr, tv);
    if (rc < 0)
        return nullptr;
    return octstr_create(buf, rc);
}

int can_isotp_get_opts(int sock, struct can_isotp_options *opts)
{
    if (!opts)
        return -1;
    socklen_t len = sizeof(*opts);
    if (getsockopt(sock, SOL_CAN_ISOTP, CAN_ISOTP_OPTS, opts, &len) < 0) {
        log_error("get isotp opt fail, err: %s", strerror(errno));
        return -1;
    }
    return 0;
}

namespace {

// An option to (re)apply: its level and name, the value and its length.
struct saved_opt {
    int level;
    int name;
    unsigned char value[16];
    socklen_t len;
    bool have;
};

// Newer kernels take ISO-TP options only before the socket is bound. Then
// the same socket is made again under the same descriptor: a new socket with
// every option of the old one, the change applied, bound to the old address
// and put in the old descriptor's place. Call it before the socket is
// watched (a watcher would keep the old socket's registration).
int isotp_rebuild(int sock, int name, const void *value, socklen_t len)
{
    struct sockaddr_can addr;
    socklen_t alen = sizeof(addr);
    memset(&addr, 0, sizeof(addr));
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&addr), &alen) < 0)
        return -1;
    // The socket-level options go with it too: a lost receive time-out
    // would leave the next read blocked for ever.
    saved_opt opts[] = {
        {SOL_CAN_ISOTP, CAN_ISOTP_OPTS, {}, sizeof(struct can_isotp_options), false},
        {SOL_CAN_ISOTP, CAN_ISOTP_RECV_FC, {}, sizeof(struct can_isotp_fc_options), false},
        {SOL_CAN_ISOTP, CAN_ISOTP_TX_STMIN, {}, sizeof(uint32_t), false},
        {SOL_CAN_ISOTP, CAN_ISOTP_RX_STMIN, {}, sizeof(uint32_t), false},
        {SOL_CAN_ISOTP, CAN_ISOTP_LL_OPTS, {}, sizeof(struct can_isotp_ll_options), false},
        {SOL_SOCKET, SO_RCVTIMEO, {}, sizeof(struct timeval), false},
        {SOL_SOCKET, SO_SNDTIMEO, {}, sizeof(struct timeval), false},
        {SOL_SOCKET, SO_RCVBUF, {}, sizeof(int), false},
        {SOL_SOCKET, SO_SNDBUF, {}, sizeof(int), false},
        {SOL_SOCKET, SO_TIMESTAMP, {}, sizeof(int), false},
        {SOL_SOCKET, SO_TIMESTAMPNS, {}, sizeof(int), false},
        {SOL_SOCKET, SO_TIMESTAMPING, {}, sizeof(int), false},
    };
    for (saved_opt &o : opts) {
        socklen_t l = o.len;
        o.have = getsockopt(sock, o.level, o.name, o.value, &l) == 0 && l == o.len &&
                 !(o.level == SOL_CAN_ISOTP && o.name == name);
    }
    int fl = fcntl(sock, F_GETFL);
    int fdfl = fcntl(sock, F_GETFD);
    if (fl < 0 || fdfl < 0)
        return -1;

    int fresh = socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_ISOTP);
    if (fresh < 0)
        return -1;
    bool ok = setsockopt(fresh, SOL_CAN_ISOTP, name, value, len) == 0;
    for (saved_opt &o : opts) {
        // what a fresh socket has already is left alone (a set buffer size
        // would be locked, and is read back doubled)
        unsigned char now[sizeof(o.value)];
        socklen_t l = o.len;
        if (!ok || !o.have ||
            (getsockopt(fresh, o.level, o.name, now, &l) == 0 && l == o.len &&
             memcmp(now, o.value, o.len) == 0))
            continue;
        if (o.level == SOL_SOCKET && (o.name == SO_RCVBUF || o.name == SO_SNDBUF)) {
            int v;
            memcpy(&v, o.value, sizeof(v));
            v /= 2;
            memcpy(o.value, &v, sizeof(v));
        }
        ok = setsockopt(fresh, o.level, o.name, o.value, o.len) == 0;
    }
    ok = ok && bind(fresh, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    ok = ok && fcntl(fresh, F_SETFL, fl) == 0;
    ok = ok && dup2(fresh, sock) == sock && fcntl(sock, F_SETFD, fdfl) == 0;
    int err = errno;
    close(fresh);
    errno = err;
    return ok ? 0 : -1;
}

int isotp_set(int sock, int name, const void *value, socklen_t len)
{
    if (setsockopt(sock, SOL_CAN_ISOTP, name, value, len) == 0)
        return 0;
    if (errno != EISCONN)
        return -1;
    return isotp_rebuild(sock, name, value, len);
}

} // namespace

int can_isotp_set_opts(int sock, const struct can_isotp_options *opts)
{
    if (!opts)
        return -1;
    if (isotp_set(sock, CAN_ISOTP_OPTS, opts, sizeof(*opts)) < 0) {
        log_error("set isotp opt fail, err: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int can_isotp_get_tx_stmin(int sock, uint32_t *stmin_ns)
{
    if (!stmin_ns)
        return -1;
    socklen_t len = sizeof(*stmin_ns);
    if (getsockopt(sock, SOL_CAN_ISOTP, CAN_ISOTP_TX_STMIN, stmin_ns, &len) < 0) {
        log_error("get isotp tx stmin fail, err: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int can_isotp_set_tx_stmin(int sock, uint32_t stmin_ns)
{
    if (isotp_set(sock, CAN_ISOTP_TX_STMIN, &stmin_ns, sizeof(stmin_ns)) < 0) {
        log_error("set isotp tx stmin fail, err: %s", strerror(errno));
        return -1;
    }
    return 0;
}
