// The head-unit link: the listening socket on the head-unit network, one
// head-unit connection at a time, the probes, power mode, the availability
// hand-over to the phone app and the phone app's near controls.
#include "local/brix_server/brix_server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/socket.h"
#include "base/sysbuf.h"

namespace {

const int listen_restart_ms = 5000;
const int probe_ms = 30000;
const int link_ms = 3000;
const int first_check_ms = 120000;
const int check_ms = 5000;
const int send_tries = 3;

brix_iface_lookup iface_lookup;

// The kernel's answer: the index of the interface that holds the address
// (never its label, which names no device) and that interface's name.
int kernel_iface(uint32_t ip, int prefer, char *name, size_t size)
{
    int index = -1;
    return ip2ifname(ip, name, size, &index, prefer) == 0 ? index : -1;
}

int iface_of(uint32_t ip, int prefer, char *name, size_t size)
{
    return (iface_lookup ? iface_lookup : kernel_iface)(ip, prefer, name, size);
}

proc_brix_server *me(proc *p)
{
    return static_cast<proc_brix_server *>(p);
}

void post_hu_status(proc_brix_server *s)
{
    event_proc_ota_hmi_hu_status r{};
    r.hu_in_operation = s->hu_in_operation;
    proc_event_post<EVENT_PROC_OTA_HMI_HU_STATUS>(s, r);
}

void post_near_ret(proc_brix_server *s, int sock, int opt, int ret)
{
    event_proc_near_ctrl_ret r{};
    r.sock = sock;
    r.opt = opt;
    r.ret = ret;
    proc_event_post<EVENT_PROC_NEAR_CTRL_RET>(s, r);
}

void near_done(proc_brix_server *s)
{
    s->near_pending = 0;
    sys_timer_stop(s->near_timer);
}

void near_late_end(proc_brix_server *s)
{
    s->near_late = 0;
    sys_timer_stop(s->near_timer);
}

// The waiting control's app has gone while the head unit may still answer
// it. A MEDIA_CTRL answer carries no more than its result: nothing tells it
// from the next media control's, whatever else the head unit answers
// meanwhile. So the answer that would have been its own (the next MEDIA_CTRL
// with a result) is this control's, and no media control goes out until it
// has come; the control's deadline still runs and ends the link without it.
void near_withdraw(proc_brix_server *s)
{
    s->near_pending = 0;
    s->near_late = 1;
}

void close_client(proc_brix_server *s)
{
    if (s->client_sock < 0)
        return;
    rtu_module_unregister_fd(s, s->client_sock);
    close(s->client_sock);
    s->client_sock = -1;
}

void on_client(int fd, void *arg)
{
    proc_brix_server *s = static_cast<proc_brix_server *>(arg);
    if (fd != s->client_sock)
        return;
    char buf[BRIX_DATA_MAX];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        log_debug(n < 0 ? "socket recv error" : "socket was closed by brix");
        log_debug("client_sock killed");
        brix_link_err(s);
        return;
    }
    // A head unit may send frames without a pause while it reads the
    // answers: the socket never lets the loop be idle, yet the loop serves.
    proc_tick_inc(s);
    brix_server_input(s, buf, static_cast<int>(n));
}

void on_accept(int fd, void *arg)
{
    proc_brix_server *s = static_cast<proc_brix_server *>(arg);
    if (fd != s->listen_sock) {
        log_debug("wrong listen socket, fd = %d, listen_sock = %d", fd, s->listen_sock);
        brix_listen_server_err(s, 1);
        return;
    }
    // The linked head unit is dropped only for a connection that is there.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        log_debug("accept err, %s", strerror(errno));
        brix_listen_server_err(s, 1);
        return;
    }
    // Connections made again and again keep the loop from idling too.
    proc_tick_inc(s);
    if (s->is_brix_connected) {
        log_debug("close former client socket first");
        brix_link_err(s);
    }
    s->client_entity = peer;
    s->addr_len = static_cast<int>(len);
    inet_ntop(AF_INET, &s->client_entity.sin_addr, s->clienthost, sizeof s->clienthost);
    log_debug("client:%s", s->clienthost);
    s->client_sock = c;
    s->is_brix_connected = 1;
    log_debug("HU connected, [is_brix_connected] turns to [%d]", s->is_brix_connected);
    sys_timer_stop(s->check_connection_timer);
    near_late_end(s);
    s->hu_in_operation = 1;
    post_hu_status(s);
    if (rtu_module_register_fd(s, c, on_client, s) != 0) {
        log_error("socket watch failed, client_sock killed");
        brix_link_err(s);
        return;
    }
    sys_timer_start(s->probe_timer, probe_ms);
}

// ------------------------------------------------------------ events

void on_near_ctrl(event_proc_near_ctrl *e, proc *p)
{
    brix_near_ctrl(me(p), e);
}

void on_hu_ctrl(event_proc_hu_ctrl *e, proc *p)
{
    brix_hu_ctrl(me(p), e);
}

void on_app_status(event_proc_ota_hmi_app_status *e, proc *p)
{
    brix_app_status(me(p), e->app_in_operation);
}

void on_powermode(event_app_powermode *e, proc *p)
{
    brix_powermode(me(p), e->on);
}

// ------------------------------------------------------------ settings

const xml_proc *address_setting(xmlNodePtr node, void *data, void **)
{
    proc_brix_server *s = me(static_cast<proc *>(data));
    octstr *text = xml_node_text(node);
    snprintf(s->serverhost, sizeof s->serverhost, "%s", text ? octstr_get_cstr(text) : "");
    octstr_destroy(text);
    return nullptr;
}

const xml_proc *port_setting(xmlNodePtr node, void *data, void **)
{
    proc_brix_server *s = me(static_cast<proc *>(data));
    octstr *text = xml_node_text(node);
    long v = text ? strtol(octstr_get_cstr(text), nullptr, 10) : 0;
    octstr_destroy(text);
    if (v > 0 && v < 65536)
        s->port = static_cast<int>(v);
    return nullptr;
}

const xml_proc brix_xml_procs[] = {
    {"address", address_setting},
    {"port", port_setting},
    {nullptr, nullptr},
};

const xml_proc *get_xml_procs(proc *)
{
    return brix_xml_procs;
}

const proc_ops brix_ops = {proc_brix_server_prepare, nullptr, nullptr, get_xml_procs};

proc_module_info brix_info = {"proc-brix-server", proc_brix_server_create, nullptr, nullptr};

}  // namespace

// ------------------------------------------------------------ listening

int brix_server_start(proc_brix_server *s)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *ai = nullptr;
    if (getaddrinfo(s->serverhost, nullptr, &hints, &ai) != 0 || !ai) {
        log_error("Unable to resolve hostname %s", s->serverhost);
        brix_listen_server_err(s, 1);
        return -1;
    }
    s->host_entity = *reinterpret_cast<sockaddr_in *>(ai->ai_addr);
    freeaddrinfo(ai);
    s->host_entity.sin_port = htons(static_cast<uint16_t>(s->port));
    // Linux takes a packet for any of its addresses on any interface: bound
    // to the interface that holds the address, the link hears the head-unit
    // network only, never a WLAN client routing to it through the box.
    char dev[IFNAMSIZ];
    int ifindex = iface_of(s->host_entity.sin_addr.s_addr, s->last_ifindex, dev, sizeof dev);
    if (ifindex <= 0) {
        log_error("no interface holds %s", s->serverhost);
        brix_listen_server_err(s, 1);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_debug("Unable to open socket");
        brix_listen_server_err(s, 1);
        return -1;
    }
    s->listen_sock = fd;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        log_warning("set SO_REUSEADDR failed: %s", strerror(errno));
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, static_cast<socklen_t>(strlen(dev) + 1)) != 0) {
        log_error("Unable to bind to device %s: %s", dev, strerror(errno));
        brix_listen_server_err(s, 1);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&s->host_entity), sizeof s->host_entity) != 0) {
        log_debug("Unable to bind to socket: %s", strerror(errno));
        brix_listen_server_err(s, 1);
        return -1;
    }
    if (listen(fd, 5) != 0) {
        log_debug("Unable to listen on socket");
        brix_listen_server_err(s, 1);
        return -1;
    }
    log_info("Listening");
    log_debug("brix server on %s of %s (index %d)", s->serverhost, dev, ifindex);
    if (rtu_module_register_fd(s, fd, on_accept, s) != 0) {
        brix_listen_server_err(s, 1);
        return -1;
    }
    s->listen_ifindex = ifindex;
    s->last_ifindex = ifindex;
    sys_timer_start(s->iface_timer, BRIX_IFACE_CHECK_MS);
    return 0;
}

void brix_listen_server_err(proc_brix_server *s, int restart)
{
    log_info("brix listen server close, restart = %d", restart);
    if (s->listen_sock >= 0) {
        rtu_module_unregister_fd(s, s->listen_sock);
        close(s->listen_sock);
        s->listen_sock = -1;
    }
    s->listen_ifindex = 0;
    sys_timer_stop(s->iface_timer);
    if (restart)
        sys_timer_start(s->listen_timer, listen_restart_ms);
    else
        sys_timer_stop(s->listen_timer);
}

void brix_check_interface(proc_brix_server *s)
{
    if (s->listen_sock < 0)
        return;
    char dev[IFNAMSIZ];
    // Another interface given the address too takes nothing from the head
    // unit's: the socket stays while its own still holds it.
    int now = iface_of(s->host_entity.sin_addr.s_addr, s->listen_ifindex, dev, sizeof dev);
    if (now == s->listen_ifindex)
        return;
    // Tied to an interface that is gone or no longer holds the address, the
    // socket would refuse the head unit until the next power mode on.
    if (now > 0)
        log_info("%s moved to %s (index %d, was %d), listen again", s->serverhost, dev, now,
                 s->listen_ifindex);
    else
        log_info("%s left its interface (index %d), listen again", s->serverhost, s->listen_ifindex);
    rtu_module_unregister_fd(s, s->listen_sock);
    close(s->listen_sock);
    s->listen_sock = -1;
    s->listen_ifindex = 0;
    brix_server_start(s);
}

void brix_iface_timer_handler(void *data)
{
    proc_brix_server *s = static_cast<proc_brix_server *>(data);
    brix_check_interface(s);
    if (s->listen_sock >= 0 && !sys_timer_status(s->iface_timer))
        sys_timer_start(s->iface_timer, BRIX_IFACE_CHECK_MS);
}

void brix_server_set_iface_lookup(brix_iface_lookup lookup)
{
    iface_lookup = lookup;
}

void brix_listen_timer_handler(void *data)
{
    proc_brix_server *s = static_cast<proc_brix_server *>(data);
    log_debug("restarting brix server after %ds", listen_restart_ms / 1000);
    brix_server_start(s);
}

// ------------------------------------------------------------ the link

void brix_link_err(proc_brix_server *s)
{
    log_info("brix link close");
    s->is_brix_connected = 0;
    log_debug("HU disconnected, [is_brix_connected] turns to [%d]", s->is_brix_connected);
    sys_timer_start(s->check_connection_timer, check_ms);
    brix_hmi_link_lost(s);
    // The app would wait for ever for an answer that cannot come now.
    if (s->near_pending) {
        near_done(s);
        post_near_ret(s, s->http_sock, s->opt, 101);
    }
    near_late_end(s);
    sys_timer_stop(s->probe_timer);
    sys_timer_stop(s->link_timer);
    close_client(s);
    // Nothing of this connection reaches the next: a frame it left open
    // would be closed by the next head unit's first flag, checksum and all.
    octstr_truncate(s->data, 0);
    s->near_sent_at = s->hu_sent_at = s->ver_sent_at = s->rx_total;
    // The head unit may be gone with its interface (an adapter re-made).
    brix_check_interface(s);
}

int _proc_brix_send(proc_brix_server *s, const octstr *frame)
{
    log_debug("pvs->client_sock = %d", s->client_sock);
    const char *p = octstr_get_cstr(frame);
    long len = octstr_len(frame);
    long off = 0;
    int tries = 0;
    int cmd = len > 7 ? static_cast<unsigned char>(p[7]) : 0;
    int result = -1;
    while (s->client_sock >= 0) {
        ssize_t n = send(s->client_sock, p + off, static_cast<size_t>(len - off), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            off += n;
        if (off >= len) {
            result = static_cast<int>(off);
            break;
        }
        int err = n < 0 ? errno : EAGAIN;
        log_error("send msg failed, errno [%d],ret [%d]!", err, static_cast<int>(n));
        if ((err == EAGAIN || err == EWOULDBLOCK || err == EINTR) && ++tries < send_tries) {
            // A full socket: wait for the head unit, telling the watchdog.
            proc_tick_inc(s);
            sleep(1);
            proc_tick_inc(s);
            continue;
        }
        if (err == EPIPE)
            log_debug("brix closed!");
        log_debug("client_sock killed");
        log_debug("send cmd msg to brix, cmd_id = 0x%02X, data:", cmd);
        octstr_dump(frame);
        brix_link_err(s);
        return -1;
    }
    log_debug("send cmd msg to brix, cmd_id = 0x%02X, data:", cmd);
    octstr_dump(frame);
    return result;
}

int brix_send_cmd(proc_brix_server *s, int cmd, octstr *body)
{
    octstr_destroy(s->msg.body);
    s->msg.header = brix_header{0, 0, 0, static_cast<uint8_t>(cmd)};
    s->msg.body = body;
    octstr *frame = brix_msg_pack(&s->msg);
    octstr_destroy(s->msg.body);
    s->msg.body = nullptr;
    if (!frame)
        return -2;
    int r = _proc_brix_send(s, frame);
    octstr_destroy(frame);
    return r;
}

unsigned long long brix_rx_mark(proc_brix_server *s)
{
    int queued = 0;
    if (s->client_sock < 0 || ioctl(s->client_sock, FIONREAD, &queued) != 0 || queued < 0)
        queued = 0;
    return s->rx_total + static_cast<unsigned>(queued);
}

void brix_server_input(proc_brix_server *s, const void *bytes, int n)
{
    log_debug(" octstr recv:");
    octstr *got = octstr_create(bytes, n);
    octstr_dump(got);
    octstr_destroy(got);
    const char *p = static_cast<const char *>(bytes);
    int sock = s->client_sock;
    while (n > 0) {
        // The buffer holds BRIX_DATA_MAX bytes at most: a longer frame is
        // dropped unfinished, never decoded.
        int take = BRIX_DATA_MAX - octstr_len(s->data);
        if (take > n)
            take = n;
        octstr_append_data(s->data, p, take);
        s->rx_total += static_cast<unsigned>(take);
        p += take;
        n -= take;
        brix_msg m{};
        for (;;) {
            unsigned long long base = s->rx_total - static_cast<unsigned>(octstr_len(s->data));
            unsigned long long cut = std::max({s->near_sent_at, s->hu_sent_at, s->ver_sent_at});
            long at = 0;
            if (!brix_prot_take(s->data, &m, cut > base ? static_cast<long>(cut - base) : 0, &at))
                break;
            sys_timer_stop(s->link_timer);
            brix_handle_msg(s, &m, base + static_cast<unsigned>(at));
            brix_msg_free(&m);
            // A handler lost the link: the rest was the old connection's.
            if (s->client_sock != sock)
                return;
        }
    }
}

void brix_handle_msg(proc_brix_server *s, const brix_msg *m, unsigned long long at)
{
    switch (m->header.cmd) {
    case LINK_PROBE:
        break;
    case MEDIA_CTRL:
        log_debug("resp from brix");
        // Begun before the waiting control went out: not its answer.
        if ((s->near_pending || s->near_late) && at < s->near_sent_at) {
            log_warning("media answer begun before the near control was sent, dropped");
            break;
        }
        if (octstr_len(m->body) < 1)
            break;
        // The answer the given-up control would have had: no other was sent since.
        if (s->near_late) {
            near_late_end(s);
            log_warning("late answer of a near control given up, dropped");
            break;
        }
        // An answer nothing waits for would go to a connection long answered.
        if (!s->near_pending) {
            log_warning("no near control waits, answer dropped");
            break;
        }
        {
            near_done(s);
            int ret = octstr_get_u8(m->body, 0) == 1 ? 100 : 101;
            log_debug("operation result = %d, opt = %d, sock = %d", ret, s->opt, s->http_sock);
            post_near_ret(s, s->http_sock, s->opt, ret);
        }
        break;
    case BRIX_ASK_VERSION:
    case BRIX_SEND_UPDATE_PACK:
    case BRIX_CTRL:
        // An update-display answer is the waiting call's only when it began
        // after the call's frame went out; a version answers getVersion,
        // which waits beside the other calls.
        if (m->header.cmd == BRIX_ASK_VERSION ? !s->ver_not_answered || at < s->ver_sent_at
                                               : !s->req_not_answered || at < s->hu_sent_at) {
            log_warning("answer 0x%02X of no waiting update-display call, dropped", m->header.cmd);
            break;
        }
        if (m->header.cmd == BRIX_ASK_VERSION)
            brix_handle_ask_version(s, m);
        else if (m->header.cmd == BRIX_SEND_UPDATE_PACK)
            brix_handle_send_update_pack(s, m);
        else
            brix_handle_ctrl(s, m);
        break;
    case BRIX_OPTION_REPORT:
        brix_handle_option_report(s, m);
        break;
    case BRIX_STAT_REPORT:
        brix_handle_stat_report(s, m);
        break;
    default:
        log_warning("undefined message recieved");
        break;
    }
}

void brix_probe_timer_handler(void *data)
{
    proc_brix_server *s = static_cast<proc_brix_server *>(data);
    sys_timer_start(s->probe_timer, probe_ms);
    log_debug("send link probe msg");
    octstr *body = octstr_create("\x00\x1E", 2);
    if (!body) {
        log_debug("octstr create fail");
        return;
    }
    if (brix_send_cmd(s, LINK_PROBE, body) > 0)
        sys_timer_start(s->link_timer, link_ms);
}

void brix_near_timer_handler(void *data)
{
    proc_brix_server *s = static_cast<proc_brix_server *>(data);
    if (!s->near_pending && !s->near_late)
        return;
    if (s->near_pending)
        log_warning("no answer from brix within %ds, sock = %d, opt = %d", BRIX_NEAR_ANSWER_MS / 1000,
                    s->http_sock, s->opt);
    else
        log_warning("no answer from brix within %ds for a near control given up", BRIX_NEAR_ANSWER_MS / 1000);
    // Its answer may still come, and nothing in it would tell it from the
    // next control's: the link ends (the waiting app answered 101), and the
    // head unit links again with nothing of this stream.
    log_info("near control unanswered, brix link closed");
    brix_link_err(s);
}

void brix_link_timer_handler(void *data)
{
    proc_brix_server *s = static_cast<proc_brix_server *>(data);
    log_error("probe timeout after %ds", link_ms / 1000);
    log_debug("client_sock closed");
    brix_link_err(s);
}

void brix_check_connection_timer_handler(void *data)
{
    proc_brix_server *s = static_cast<proc_brix_server *>(data);
    if (s->is_brix_connected)
        return;
    log_info("wait for HU reconnction timeout");
    if (s->ota_under_process)
        return;
    log_debug("hu unavailable, inform http-server to accept OTA req");
    s->hu_in_operation = 0;
    post_hu_status(s);
}

// ------------------------------------------------------------ power, app, near controls

void brix_powermode(proc_brix_server *s, int on)
{
    on = on ? 1 : 0;
    if (on == s->powermode)
        return;
    s->powermode = on;
    if (on) {
        log_debug("powermode on, start brix server");
        sys_timer_stop(s->listen_timer);
        if (s->listen_sock < 0)
            brix_server_start(s);
    } else {
        log_debug("powermode off, stop brix server");
        log_debug("client_sock killed");
        if (s->is_brix_connected || s->client_sock >= 0)
            brix_link_err(s);
        brix_listen_server_err(s, 0);
    }
}

void brix_app_status(proc_brix_server *s, int app_in_operation)
{
    if (app_in_operation == s->app_in_operation)
        return;
    s->app_in_operation = app_in_operation;
    log_debug("brix-server : app_in_operation turns to [%d]", app_in_operation);
}

void brix_near_ctrl(proc_brix_server *s, const event_proc_near_ctrl *e)
{
    if (e->opt == NEAR_CTRL_WITHDRAWN) {
        // Nothing can take the answer now: the control is given up, and its
        // slot freed for the next one.
        if (s->near_pending && e->sock == s->http_sock) {
            log_info("near control of sock = %d withdrawn, its app has gone", e->sock);
            near_withdraw(s);
        }
        return;
    }
    if (e->opt == 5)  // BCM_OP: the body controller's, not the head unit's
        return;
    log_debug("sock = %d, op = %d, type = %d, state = %d", e->sock, e->opt, e->type, e->state);
    // The head unit's answer names no request: one waits at a time, and the
    // waiting one keeps its connection and gets its own answer.
    if (s->near_pending) {
        log_warning("near control of sock = %d still waits, sock = %d refused", s->http_sock, e->sock);
        post_near_ret(s, e->sock, e->opt, 101);
        return;
    }
    s->http_sock = e->sock;
    s->opt = e->opt;
    if (!s->is_brix_connected) {
        log_debug("brix not online");
        post_near_ret(s, e->sock, e->opt, 101);
        return;
    }
    // No operation of the app's: nothing to send, and the app is not left waiting.
    if (e->opt < 0 || e->opt > 6) {
        log_error("wrong arguments");
        post_near_ret(s, e->sock, e->opt, 101);
        return;
    }
    int cmd = MEDIA_CTRL;
    octstr *body = octstr_create(nullptr, 0);
    int bad = brix_near_ctrl_frame(e->opt, e->type, e->state, &cmd, body);
    // Its answer could not be told from the given-up one's (the power
    // control gets none, so it goes).
    if (cmd == MEDIA_CTRL && s->near_late) {
        octstr_destroy(body);
        log_warning("near control of sock = %d refused, the answer of one given up may still come", e->sock);
        post_near_ret(s, e->sock, e->opt, 101);
        return;
    }
    if (bad != 0)
        log_error("wrong arguments");
    if (cmd == MEDIA_CTRL)
        s->near_sent_at = brix_rx_mark(s);
    if (brix_send_cmd(s, cmd, body) < 0) {
        post_near_ret(s, e->sock, e->opt, 101);
    } else if (cmd == MEDIA_CTRL) {
        s->near_pending = 1;
        sys_timer_start(s->near_timer, BRIX_NEAR_ANSWER_MS);
    }
}

// ------------------------------------------------------------ the proc

void proc_module_brix_server_register()
{
    proc_module_register(&brix_info);
}

proc *proc_brix_server_create()
{
    void *buf = sysbuf_getz(sizeof(proc_brix_server));
    if (!buf) {
        log_error("out of memory for brix server proc");
        return nullptr;
    }
    proc_brix_server *s = new (buf) proc_brix_server();
    s->ops = &brix_ops;
    s->data = octstr_create(nullptr, 0);
    s->listen_sock = -1;
    s->client_sock = -1;
    s->http_sock = -1;
    s->app_in_operation = 0;
    s->hu_in_operation = 1;
    s->powermode = -1;
    snprintf(s->serverhost, sizeof s->serverhost, "%s", "2.2.2.2");
    s->port = 7001;
    s->hu_ctrl_handler_hl = hashlist_create();
    for (const hu_ctrl_handler_ctx &row : hu_ctrl_handler_ctxs)
        hashlist_add_int(s->hu_ctrl_handler_hl, const_cast<hu_ctrl_handler_ctx *>(&row), row.API_index);
    brix_hmi_reset(s);
    return s;
}

int proc_brix_server_prepare(proc *p)
{
    proc_brix_server *s = me(p);
    if (!s->listen_timer) {
        s->listen_timer = sys_timer_create(s, s, brix_listen_timer_handler);
        s->probe_timer = sys_timer_create(s, s, brix_probe_timer_handler);
        s->link_timer = sys_timer_create(s, s, brix_link_timer_handler);
        s->check_connection_timer = sys_timer_create(s, s, brix_check_connection_timer_handler);
        s->hu_update_timer = sys_timer_create(s, s, brix_hu_update_timer_handler);
        s->near_timer = sys_timer_create(s, s, brix_near_timer_handler);
        s->iface_timer = sys_timer_create(s, s, brix_iface_timer_handler);
    }
    proc_event_subscribe<EVENT_PROC_NEAR_CTRL, on_near_ctrl>(p);
    proc_event_subscribe<EVENT_PROC_HU_CTRL, on_hu_ctrl>(p);
    proc_event_subscribe<EVENT_PROC_OTA_HMI_APP_STATUS, on_app_status>(p);
    proc_event_subscribe<EVENT_APP_POWERMODE, on_powermode>(p);
    sys_timer_start(s->check_connection_timer, first_check_ms);
    return 0;
}
