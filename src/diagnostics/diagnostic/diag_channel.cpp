// The channel registry and the two ISO-TP channel types. "isotp" sends a
// request as one ISO-TP message; "ext_isotp" first announces a physical
// request to MCU2 on its private channel (frame 1: 02 02), so that MCU2
// opens its gateway towards the vehicle.
#include "diagnostics/diagnostic/diag_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/tester/tester.h"
#include "runtime/rtu_fdwatcher.h"
#include "runtime/rtu_module.h"
#include "vehicle/can/can.h"

uint32_t inner_can_ifindex = 0;

namespace {

// the pool logs a release of nothing; several records here are optional
void put_buf(void *p)
{
    if (p)
        sysbuf_put(p);
}

struct channel_type {
    const char *name;
    const diag_channel_ops *ops;
};

channel_type g_types[8];
hashlist *g_channels;     // name -> diag_channel *
list *g_channel_order;    // creation order, for destroy

char *dup_cstr(const char *s)
{
    size_t n = strlen(s);
    char *c = static_cast<char *>(sysbuf_get(n + 1));
    memcpy(c, s, n + 1);
    return c;
}

const diag_channel_ops *type_ops(const char *name);

// ------------------------------------------------------------ ISO-TP

const isotp_channel_par isotp_builtin = {-1, 3, 0, 0, 0, 0};

int isotp_init(diag_channel *ch, const void *par, int par_len)
{
    auto *d = static_cast<isotp_channel_par *>(sysbuf_getz(sizeof(isotp_channel_par)));
    if (par && par_len >= static_cast<int>(sizeof(isotp_channel_par)))
        memcpy(d, par, sizeof *d);
    else
        *d = isotp_builtin;
    d->fd = -1;
    ch->def_par = d;
    ch->par_len = sizeof *d;
    return 0;
}

void print_bytes(const uint8_t *data, int len)
{
    for (int i = 0; i < len; i++)
        printf("%02x ", data[i]);
    printf("\n");
}

void isotp_read(int fd, void *arg)
{
    auto *conn = static_cast<diag_logical_channel *>(arg);
    if (!conn || conn->fd != fd) {
        log_at(4, "Invalid parameters.");
        return;
    }
    for (;;) {
        uint8_t buf[4095];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        printf("isotp receive data %d B, fd %d\n", static_cast<int>(n), fd);
        // seeds and keys are not shown
        if (buf[0] == 0x67 || buf[0] == 0x27)
            printf("(%d bytes)\n", static_cast<int>(n));
        else
            print_bytes(buf, static_cast<int>(n));
        fflush(stdout);
        tester_receive_response(conn, buf, static_cast<int>(n));
        // the tester may have released the connection inside the call
        break;
    }
}

// The connection's socket: open on the channel's interface, the box's
// options set, non-blocking. -1 (logged) on failure.
int isotp_open_socket(int can_index, const isotp_logical_channel_par *p)
{
    struct tp pair = {p->rxid, p->txid};
    int fd = can_isotp_open(can_index, &pair, nullptr, 0);
    if (fd < 0) {
        log_at(4, "The logical channel is not opened.");
        return -1;
    }
    bool ok = true;
    struct can_isotp_options o;
    if (can_isotp_get_opts(fd, &o) < 0) {
        log_at(4, "%s", "");
        ok = false;
    }
    if (ok) {
        o.flags |= CAN_ISOTP_FORCE_TXSTMIN;
        if (can_isotp_set_tx_stmin(fd, 1000000) < 0) {
            log_at(4, "when update MCU2 set stmin failed!");
            ok = false;
        }
    }
    if (ok && (p->flag & ISOTP_PAR_TXPAD)) {
        o.flags |= CAN_ISOTP_TX_PADDING;
        o.txpad_content = p->txpad;
        log_at(1, "config logical channel's txpad to [%2x]", p->txpad);
    }
    if (ok && can_isotp_set_opts(fd, &o) < 0) {
        log_at(4, "%s", "");
        ok = false;
    }
    if (ok) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
            log_at(4, "%s", "");
            ok = false;
        }
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

channel_isotp_opener g_isotp_open = isotp_open_socket;

diag_logical_channel *isotp_create(diag_channel *ch, const void *par, int par_len)
{
    if (!par || par_len < static_cast<int>(sizeof(isotp_logical_channel_par))) {
        log_at(4, "We do NOT open a logical channel");
        return nullptr;
    }
    auto *p = static_cast<isotp_logical_channel_par *>(sysbuf_getz(sizeof(isotp_logical_channel_par)));
    memcpy(p, par, sizeof *p);
    auto *def = static_cast<isotp_channel_par *>(ch->def_par);
    if (!(p->flag & ISOTP_PAR_BS) && def && def->bs) {
        p->bs = def->bs;
        p->flag |= ISOTP_PAR_BS;
    }
    if (!(p->flag & ISOTP_PAR_STMIN) && def && def->stmin) {
        p->stmin = def->stmin;
        p->flag |= ISOTP_PAR_STMIN;
    }
    log_at(1, "open isotp tx_id : %08x", p->txid);
    log_at(1, "open isotp rx_id : %08x", p->rxid);
    int fd = g_isotp_open(def ? def->can_index : 3, p);
    if (fd < 0) {
        log_at(4, "We do NOT open a logical channel");
        put_buf(p);
        return nullptr;
    }
    auto *conn = static_cast<diag_logical_channel *>(sysbuf_getz(sizeof(diag_logical_channel)));
    conn->fd = fd;
    conn->tx_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    conn->par = p;
    conn->par_len = sizeof *p;
    conn->channel = ch;
    int r = rtu_module_register_fd(static_cast<rtu_module *>(ch->usr_data), fd, isotp_read, conn);
    log_at(1, "can isotp register fd %d, ret %d\n", fd, r);
    if (r != 0) {
        if (conn->tx_fd >= 0)
            close(conn->tx_fd);
        close(fd);
        put_buf(p);
        put_buf(conn);
        log_at(4, "We do NOT open a logical channel");
        return nullptr;
    }
    list_append(ch->logical_channels, conn);
    log_at(2, "LOGICAL CHANNLE[%d] CANID[%x,%x]", fd, p->txid, p->rxid);
    return conn;
}

void tx_unwatch(diag_logical_channel *conn)
{
    if (!conn->tx_watched)
        return;
    rtu_module_unregister_fd(static_cast<rtu_module *>(conn->channel->usr_data), conn->tx_fd);
    conn->tx_watched = false;
}

bool tx_idle(int fd)
{
    struct pollfd pfd = {fd, POLLOUT, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLOUT | POLLERR | POLLHUP));
}

// The socket is writable again: the message in progress is off the bus (or
// the kernel gave its transmission up). The event may have been collected
// before a handler of the same round sent the next message: only a socket
// writable now ends a transmission.
void isotp_tx_done(int, void *arg)
{
    auto *conn = static_cast<diag_logical_channel *>(arg);
    if (!tx_idle(conn->fd))
        return;
    tx_unwatch(conn);
    tester_transmit_done(conn);
}

// After a send: the socket stays unwritable while the kernel sends the
// message's consecutive frames. DIAG_SEND_IN_PROGRESS with a watch on the
// connection's copy of the socket (the socket itself is watched for
// reading), else 0. The copy lives as long as the connection: a copy closed
// while the socket stays open would leave its registration in the loop's
// epoll set.
int tx_watch(diag_logical_channel *conn)
{
    if (tx_idle(conn->fd))
        return 0;
    if (conn->tx_watched)
        return DIAG_SEND_IN_PROGRESS;
    if (conn->tx_fd < 0 ||
        rtu_module_register_fd_write(static_cast<rtu_module *>(conn->channel->usr_data),
                                     conn->tx_fd, isotp_tx_done, conn) < 0)
        return 0;  // unwatched: P2 runs from now
    conn->tx_watched = true;
    return DIAG_SEND_IN_PROGRESS;
}

void isotp_release(diag_logical_channel *conn)
{
    if (!conn)
        return;
    tx_unwatch(conn);
    if (conn->tx_fd >= 0)
        close(conn->tx_fd);
    if (conn->fd >= 0) {
        rtu_module_unregister_fd(static_cast<rtu_module *>(conn->channel->usr_data), conn->fd);
        close(conn->fd);
    }
    list_remove(conn->channel->logical_channels, conn);
    put_buf(conn->par);
    put_buf(conn);
}

void isotp_destroy(diag_channel *ch)
{
    while (list_size(ch->logical_channels) > 0)
        isotp_release(static_cast<diag_logical_channel *>(list_get_head(ch->logical_channels)));
}

int isotp_set_par(diag_logical_channel *, const void *, int)
{
    return -1;
}

int isotp_send(diag_logical_channel *conn, const uint8_t *data, int len, int functional)
{
    if (!conn || conn->fd < 0 || !data || len <= 0) {
        log_at(4, "Invalid parameter.");
        return -1;
    }
    // Every node listening on a functional identifier takes what is sent
    // there: a first frame would have each send its flow control on its own
    // answer identifier (MCU2's where the box's transfer to it hears), and
    // the functional connection hears none of them. One single frame only.
    if (functional && len > ISOTP_SF_MAX) {
        log_at(1, "A functional request of %d bytes is more than one frame.", len);
        return -1;
    }
    int n = can_tp_send(conn->fd, data, len);
    // The socket is non-blocking: while the previous message (a suppressed
    // request sent just before, say) is still on the bus the kernel refuses
    // the whole new one with EAGAIN, nothing of it sent. Wait for the socket
    // to become writable (the kernel reports it once its message is out),
    // at most 5 x 100 ms, rather than fail the request.
    for (int tries = 0; n < 0 && (errno == EAGAIN || errno == EBUSY) && tries < 5; tries++) {
        struct pollfd pfd = {conn->fd, POLLOUT, 0};
        if (poll(&pfd, 1, 100) < 0 && errno != EINTR)
            break;
        n = can_tp_send(conn->fd, data, len);
    }
    if (n != len) {
        log_at(1, "The data is NOT sent to network.");
        return -1;
    }
    printf("isotp send data %d B, fd %d\n", len, conn->fd);
    if (len <= 15) {
        if (data[0] == 0x27)
            printf("(%d bytes)\n", len);
        else
            print_bytes(data, len);
    }
    fflush(stdout);
    return tx_watch(conn);
}

int ext_isotp_send(diag_logical_channel *conn, const uint8_t *data, int len, int functional)
{
    if (!conn || conn->fd < 0 || !data || len <= 0) {
        log_at(4, "Invalid parameter.");
        return -1;
    }
    if (!functional) {
        if (!inner_can_ifindex) {
            printf("ERR : inner can status is not ready.\n");
            fflush(stdout);
            return -1;
        }
        int s = can_raw_open(static_cast<int>(inner_can_ifindex));
        if (s < 0) {
            printf("ERR : open raw socket fail.\n");
            fflush(stdout);
            return -1;
        }
        struct can_frame f;
        memset(&f, 0, sizeof f);
        f.can_id = 1;
        f.can_dlc = 2;
        f.data[0] = 2;
        f.data[1] = 2;
        int r = can_send(s, &f);
        close(s);
        if (r < 0) {
            printf("ERR : open raw socket fail.\n");
            fflush(stdout);
            return -1;
        }
    }
    return isotp_send(conn, data, len, functional);
}

const diag_channel_ops isotp_ops = {isotp_init, isotp_create, isotp_destroy,
                                    isotp_set_par, isotp_send, isotp_release};
const diag_channel_ops ext_isotp_ops = {isotp_init, isotp_create, isotp_destroy,
                                        isotp_set_par, ext_isotp_send, isotp_release};

void builtin_types()
{
    if (!g_types[0].name) {
        g_types[0] = {"isotp", &isotp_ops};
        g_types[1] = {"ext_isotp", &ext_isotp_ops};
    }
}

const diag_channel_ops *type_ops(const char *name)
{
    builtin_types();
    for (const channel_type &t : g_types)
        if (t.name && strcmp(t.name, name) == 0)
            return t.ops;
    return nullptr;
}

}  // namespace

void channel_set_isotp_opener(channel_isotp_opener open)
{
    g_isotp_open = open ? open : isotp_open_socket;
}

int channel_register_type(const char *name, const diag_channel_ops *ops)
{
    builtin_types();
    for (channel_type &t : g_types)
        if (!t.name || strcmp(t.name, name) == 0) {
            t = {name, ops};
            return 0;
        }
    return -1;
}

diag_channel *channel_find(const char *name)
{
    return g_channels && name ? static_cast<diag_channel *>(hashlist_find_string(g_channels, name))
                              : nullptr;
}

int channel_init(const diag_channel_conf *conf, rtu_module *module)
{
    if (!conf || !conf->name)
        return -1;
    const diag_channel_ops *ops = type_ops(conf->name);
    if (!ops) {
        log_at(1, "The channel[%s] is NOT supported.", conf->name);
        return -1;
    }
    if (!g_channels) {
        g_channels = hashlist_create();
        g_channel_order = list_create();
    }
    if (channel_find(conf->name)) {
        log_at(1, "The channel[%s] is initialized.", conf->name);
        return 0;
    }
    auto *ch = static_cast<diag_channel *>(sysbuf_getz(sizeof(diag_channel)));
    ch->name = dup_cstr(conf->name);
    ch->ops = ops;
    ch->usr_data = module;
    ch->logical_channels = list_create();
    if (ops->init && ops->init(ch, conf->par, conf->par_len) < 0) {
        log_at(4, "The channel[%s] is NOT initialized.", conf->name);
        list_destroy(ch->logical_channels);
        put_buf(ch->name);
        put_buf(ch);
        return -1;
    }
    hashlist_add_string(g_channels, ch, ch->name);
    list_append(g_channel_order, ch);
    return 0;
}

void channel_destroy()
{
    if (!g_channels)
        return;
    while (list_size(g_channel_order) > 0) {
        auto *ch = static_cast<diag_channel *>(list_retrieve(g_channel_order, 1));
        if (ch->ops && ch->ops->destroy)
            ch->ops->destroy(ch);
        list_destroy(ch->logical_channels);
        put_buf(ch->def_par);
        put_buf(ch->name);
        put_buf(ch);
    }
    list_destroy(g_channel_order);
    hashlist_destroy(g_channels);
    g_channels = nullptr;
    g_channel_order = nullptr;
}

diag_logical_channel *channel_create_logical_conn(const char *name, const void *par, int par_len)
{
    diag_channel *ch = channel_find(name);
    if (!ch || !ch->ops || !ch->ops->create) {
        log_at(1, "Invalid parameters.");
        return nullptr;
    }
    return ch->ops->create(ch, par, par_len);
}

int channel_set_conn_par(diag_logical_channel *conn, const void *par, int par_len)
{
    if (!conn || !conn->channel || !conn->channel->ops || !conn->channel->ops->set_par) {
        log_at(1, "Invalid parameters.");
        return -1;
    }
    return conn->channel->ops->set_par(conn, par, par_len);
}

bool channel_routed(const diag_logical_channel *conn)
{
    return conn && conn->channel && conn->channel->name &&
           strcmp(conn->channel->name, "ext_isotp") == 0;
}

int channel_send_data(diag_logical_channel *conn, const uint8_t *data, int len, int functional)
{
    if (!conn || !conn->channel || !conn->channel->ops || !conn->channel->ops->send_data) {
        log_at(1, "Invalid parameters.");
        return -1;
    }
    return conn->channel->ops->send_data(conn, data, len, functional);
}

void channel_release_logical_conn(diag_logical_channel *conn)
{
    if (!conn || !conn->channel || !conn->channel->ops || !conn->channel->ops->release) {
        log_at(1, "Invalid parameters.");
        return;
    }
    conn->channel->ops->release(conn);
}
