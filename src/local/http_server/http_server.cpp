// The phone-app server: the WLAN hold, the listening socket, connections
// with one request each, the answers and the request handlers.
#include "local/http_server/http_server.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "local/http_server/http_request.h"

// Set by proc_httpServer_create. The connection helpers reach the proc through this pointer, as
// their callers often hold only a serial.
proc_http_server *httpServer;
// The uid of the last successful login, -1 before the first. rest_logout_handler accepts a logout
// from this uid only.
int latest_uid = -1;

// The URL picks the row. The third column is used by rest_control_handler, which checks the user
// first and then hands the request's data to it. The lookup table keeps pointers to these rows, so
// they must live as long as the proc.
const rest_handler_ctx rest_handler_ctxs[13] = {
    {"/rest/appAuth", rest_app_auth_handler, nullptr},
    {"/rest/zrAuth", rest_zr_auth_handler, nullptr},
    {"/rest/login", rest_login_handler, nullptr},
    {"/rest/logout", rest_logout_handler, nullptr},
    {"/rest/releaseControl", rest_release_control_handler, nullptr},
    {"/rest/controlVolume", rest_control_handler, volume_handler},
    {"/rest/controlSound", rest_control_handler, sound_handler},
    {"/QJ4/rest/user/controlLCD", rest_control_handler, lcd_handler},
    {"/QJ4/rest/user/controlRadio", rest_control_handler, radio_handler},
    {"/QJ4/rest/user/controlAudio", rest_control_handler, audio_handler},
    {"/QJ4/rest/user/controlBCM", rest_control_handler, bcm_handler},
    {"/QJ5/rest/user/controlAirConditioner", rest_control_handler, airconditioner_handler},
    {"/rest/ota", rest_control_handler, ota_handler},
};

// One connection. The serial names it in events and answers: a descriptor
// may belong to another client by the time a late answer comes.
struct http_conn {
    // Kept to match a callback with its connection; lookups go by serial.
    int fd;
    int serial;
    double accepted;     // monotonic seconds
    // One of the CONN_ values. It decides whether bytes are still collected, whether an answer is
    // accepted and how early the connection is given up at the bound.
    int state;
    std::string in;
    std::string out;
    // Bytes of out the socket has already taken; the next send starts here.
    size_t out_off;
    // Failed sends over the connection's whole life. A full socket buffer is not counted, and a
    // later success does not reset it.
    int write_fails;
    bool near_waiting;   // a near control of it waits for the head unit
};

namespace {

// CONN_IDLE: a request no handler answers (unknown path); the app closes it.
enum { CONN_READING, CONN_WAITING, CONN_WRITING, CONN_IDLE };

// Delay before the first look for the access point, and between looks while its path is absent.
const int listen_ms = 10000;
const int retry_ms = 1000;
// The bind failure is logged on the 21st failed try in a row, then the count starts again, so a
// long wait does not flood the log.
const int retry_log_after = 20;
const int conns_max = 16;
const double request_deadline_s = 10.0;
const int flush_ms = 20;
const int sweep_ms = 1000;
const int write_tries = 5;
// The largest request the parser accepts, with two bytes to spare: 8095 + 1 + 16384 + 2 + 16384 =
// 40866. The size is tested before an append, so the buffer may pass this by less than one read of
// 4096 bytes.
const size_t in_max = HTTP_LINE_MAX + 1 + HTTP_HEADERS_MAX + 2 + HTTP_BODY_MAX;

// Carries the matched row into rest_control_handler, whose signature has room only for the
// connection and the body. It is set only while a handler runs.
const rest_handler_ctx *current_row;

proc_http_server *me(proc *p)
{
    return static_cast<proc_http_server *>(p);
}

const char *pname(const proc *p)
{
    return octstr_get_cstr(p->name);
}

double mono_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

http_conn *conn_find(int serial)
{
    // Returns null for a connection that has closed, so late events and callbacks can ask by
    // serial and need no pointer that may have been freed.
    if (!httpServer || serial <= 0 || !httpServer->conns)
        return nullptr;
    return static_cast<http_conn *>(hashlist_find_int(httpServer->conns, serial));
}

// Stops watching, closes and forgets the connection.
void conn_close(http_conn *c)
{
    // The descriptor leaves the loop before it is closed, since the system may hand the same
    // number to the next client. c is freed at the end, so no caller may touch it afterwards.
    proc_http_server *s = httpServer;
    rtu_module_unregister_fd(s, c->fd);
    close(c->fd);
    hashlist_remove_int(s->conns, c->serial);
    // The head-unit link frees the control for the next app at once.
    if (c->near_waiting) {
        event_proc_near_ctrl r{};
        r.sock = c->serial;
        r.opt = NEAR_CTRL_WITHDRAWN;
        event_post<EVENT_PROC_NEAR_CTRL>(r);
    }
    // client_socket names the newest connection, so closing an older one must leave it alone.
    if (s->client_socket == c->serial)
        s->client_socket = -1;
    // A held poll of this connection can no longer be answered.
    http_ota_conn_closed(c->serial);
    sysbuf_delete(c);
}

// The connection to give up at the bound: the oldest that no answer is due
// on (reading or idle), else the oldest waiting, a writing one last.
struct evict_walk {
    http_conn *best;
    int best_rank;
};

int evict_rank(const http_conn *c)
{
    // A lower rank is given up sooner: 0 where no answer is due, 1 where one is awaited, 2 where
    // one is partly sent.
    if (c->state == CONN_READING || c->state == CONN_IDLE)
        return 0;
    return c->state == CONN_WAITING ? 1 : 2;
}

int find_evictable(void *data, void *arg)
{
    http_conn *c = static_cast<http_conn *>(data);
    evict_walk *w = static_cast<evict_walk *>(arg);
    // Insertion order: the first of a rank is its oldest.
    int rank = evict_rank(c);
    // The strict comparison keeps the older of two equals. With waiting A, waiting B and reading C
    // in that order, A is taken first, B does not replace it, and C does. Nothing can beat rank 0,
    // so the walk need not go on.
    if (!w->best || rank < w->best_rank) {
        w->best = c;
        w->best_rank = rank;
    }
    return rank == 0 ? 1 : 0;
}

// The walk only collects; closing or flushing inside it would remove entries from the list being
// walked.
struct sweep_walk {
    double now;
    std::vector<http_conn *> expired;
    std::vector<http_conn *> writing;
    bool reading;
};

int sweep_one(void *data, void *arg)
{
    http_conn *c = static_cast<http_conn *>(data);
    sweep_walk *w = static_cast<sweep_walk *>(arg);
    // Only a request still being read has a deadline, counted from accept and not from the last
    // byte, so a trickle of bytes does not extend it. Waiting and idle connections are passed
    // over.
    if (c->state == CONN_READING) {
        if (w->now - c->accepted >= request_deadline_s)
            w->expired.push_back(c);
        else
            w->reading = true;
    } else if (c->state == CONN_WRITING) {
        w->writing.push_back(c);
    }
    return 0;
}

void conn_timer_arm(int ms)
{
    // One timer serves both periods. A flush request restarts it at 20 ms even when the 1000 ms
    // sweep is pending, while a sweep request leaves a running timer alone so it cannot delay a
    // flush.
    proc_http_server *s = httpServer;
    if (!sys_timer_status(s->conn_timer) || ms == flush_ms)
        sys_timer_start(s->conn_timer, ms);
}

// Writes what the socket takes; closes once all is out or the writes fail.
void conn_flush(http_conn *c)
{
    // A send may take only part: of 300 bytes it might take 200, and the next round starts at
    // out_off = 200. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE
    // that would end the process.
    while (c->out_off < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out_off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket buffer is no failure. The rest stays in out and the timer handler tries
        // again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            conn_timer_arm(flush_ms);
            return;
        }
        // The fifth real error closes the connection; before that the timer brings another try.
        if (++c->write_fails >= write_tries) {
            log_error("write to app failed, %s", strerror(errno));
            conn_close(c);
            return;
        }
        conn_timer_arm(flush_ms);
        return;
    }
    // Each connection carries one answer, so it ends here. Callers must treat c as freed once
    // conn_flush returns.
    conn_close(c);
}

void conn_send(int serial, std::string bytes)
{
    http_conn *c = conn_find(serial);
    // Drops an answer whose connection is gone and also a second answer, which would otherwise
    // overwrite the bytes still being sent.
    if (!c || c->state == CONN_WRITING) {
        log_error("socket FD not registered, should not send anything");
        return;
    }
    c->state = CONN_WRITING;
    c->out = std::move(bytes);
    c->out_off = 0;
    // Tries to send at once, so a short answer may be out and the connection freed before
    // conn_send returns.
    conn_flush(c);
}

void conn_timer_handler(void *)
{
    proc_http_server *s = httpServer;
    // State puts a connection in one list at most, so closing the expired ones does not free an
    // entry of the writing list.
    sweep_walk w{mono_now(), {}, {}, false};
    hashlist_iter(s->conns, sweep_one, &w);
    for (http_conn *c : w.expired) {
        log_warning("request not complete in time, close client %d", c->serial);
        conn_close(c);
    }
    for (http_conn *c : w.writing)
        conn_flush(c);
    // A flush may have re-armed the short period already.
    if (!sys_timer_status(s->conn_timer) && w.reading)
        sys_timer_start(s->conn_timer, sweep_ms);
}

void handle_request(http_conn *c, const http_request &req)
{
    proc_http_server *s = httpServer;
    log_debug("Recv-URL: %s", req.url.c_str());
    // The body carries tokens: never shown.
    fprintf(stderr, "Content: %s\n", "***");
    // Set before any handler runs, because a handler may answer within the call. That moves the
    // state to writing or frees the connection, and a later assignment would undo it or touch
    // freed memory.
    c->state = CONN_WAITING;
    if (req.method != "POST") {
        fprintf(stderr, "=========> Method Not Allowed: %s\n", req.method.c_str());
        method_not_allowed(c->serial);
        return;
    }
    log_debug("==> URL:%s\n", req.url.c_str());
    const rest_handler_ctx *row =
        static_cast<const rest_handler_ctx *>(hashlist_find_string(s->rest_handler_hl, req.url.c_str()));
    log_debug("user number = %d", list_size(s->user_list));
    if (!row) {
        // No answer is sent for an unknown URL. The idle state exempts the connection from the
        // request deadline but makes it one of the first to go when the limit is reached.
        c->state = CONN_IDLE;
        return;
    }
    current_row = row;
    // c may be freed when this returns and is not used again. The body pointer is good only for
    // the duration of the call, so a handler that answers later must keep what it needs from it.
    row->rhandler(c->serial, req.body.c_str());
    current_row = nullptr;
}

void handle_client_connection(int fd, void *arg)
{
    // The argument is the serial, not a pointer, so a callback arriving after the close finds
    // nothing. The descriptor check also rejects a mismatch.
    int serial = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    http_conn *c = conn_find(serial);
    if (!c || c->fd != fd)
        return;
    log_debug("recved post from app");
    // An app may send without a pause while it reads the answers: the
    // socket never lets the loop be idle, yet the loop serves.
    proc_tick_inc(httpServer);
    char buf[4096];
    ssize_t end = 1;  // 0: end of stream, -1: read error
    for (;;) {
        // Reads until the socket is empty or ended. Bytes beyond the request are still taken out,
        // since only then does the end of the stream show.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            // Past the request only the end of the stream matters.
            if (c->state == CONN_READING && c->in.size() < in_max)
                c->in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        end = n;
        break;
    }
    // What arrived before the end of the stream is read first: the app may
    // shut down its sending side right after the body.
    bool handled = false;
    if (c->state == CONN_READING && !c->in.empty()) {
        http_request req;
        // Parses the collected bytes from the start each time. An incomplete result changes
        // nothing here, and the next readable event adds to c->in.
        int r = http_request_parse(c->in.data(), c->in.size(), &req);
        if (r == HTTP_PARSE_BAD) {
            if (strcmp(req.why, "invalid header") == 0)
                log_error("invalid header\n");
            else
                log_error("bad request from app: %s", req.why);
            conn_close(c);
            return;
        }
        if (r == HTTP_PARSE_DONE) {
            log_debug("end of http header");
            // req holds its own copies of the method, URL and body, so the input can be dropped
            // before the handler runs.
            c->in.clear();
            handle_request(c, req);
            handled = true;
            // The answer may have closed it already.
            c = conn_find(serial);
            if (!c)
                return;
        }
    }
    // The stream is still open. An unfinished request needs the sweep timer running so that its
    // deadline is noticed.
    if (end > 0) {
        if (c->state == CONN_READING)
            conn_timer_arm(sweep_ms);
        return;
    }
    // Past the request line the loss is the header section's.
    bool in_headers = c->state == CONN_READING && c->in.find('\n') != std::string::npos;
    if (end == 0) {
        log_info(in_headers ? "socket was closed by phone app" : "socket was closed by APP");
        log_debug("client_sockfd = %d, httpServer->client_sockfd = %d", serial, httpServer->client_socket);
    } else {
        log_error(in_headers ? "read header err" : "Unable to read from socket");
    }
    // An ended stream stays readable, so it is no longer watched while the answer is due. This
    // holds for a request handled in this very call or an answer being sent. If the end comes in a
    // later call while a control is pending, the connection closes and conn_close withdraws the
    // control.
    if (c->state == CONN_WRITING || (handled && c->state == CONN_WAITING))
        rtu_module_unregister_fd(httpServer, fd);  // the answer still leaves
    else
        conn_close(c);
}

void on_accept(int fd, void *arg)
{
    proc_http_server *s = static_cast<proc_http_server *>(arg);
    if (fd != s->sockfd) {
        log_error("wrong listen socket");
        return;
    }
    // Connections made again and again keep the loop from idling too.
    proc_tick_inc(s);
    // Takes all queued connections in one go. The listening socket is non-blocking, so an empty
    // queue ends the loop with EAGAIN instead of stalling the proc.
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int cfd = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &len,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                log_error("accept err, %s", strerror(errno));
            return;
        }
        // Makes room before adding: at 16 connections one is closed, so the new one brings the
        // count back to 16.
        if (hashlist_size(s->conns) >= conns_max) {
            evict_walk w{nullptr, 0};
            hashlist_iter(s->conns, find_evictable, &w);
            if (w.best) {
                log_warning("too many app connections, close the oldest %d", w.best->serial);
                conn_close(w.best);
            }
        }
        http_conn *c = sysbuf_new<http_conn>();
        c->fd = cfd;
        // A serial must be above 0, as conn_find and on_near_ctrl_ret take anything else as no
        // connection.
        if (++s->next_serial <= 0)
            s->next_serial = 1;
        c->serial = s->next_serial;
        c->accepted = mono_now();
        c->state = CONN_READING;
        s->client_entity = peer;
        s->addr_len = len;
        inet_ntop(AF_INET, &peer.sin_addr, s->clienthost, sizeof s->clienthost);
        log_debug("client:%s", s->clienthost);
        // Added to the list before the descriptor is watched, so that conn_close can undo
        // everything if registering fails.
        hashlist_add_int(s->conns, c, c->serial);
        // This holds the serial, not the descriptor, although the log text in
        // handle_client_connection calls it client_sockfd.
        s->client_socket = c->serial;
        if (rtu_module_register_fd(s, cfd, handle_client_connection,
                                   reinterpret_cast<void *>(static_cast<intptr_t>(c->serial))) != 0) {
            conn_close(c);
            continue;
        }
        conn_timer_arm(sweep_ms);
    }
}

void answer(int conn, int code)
{
    // ok takes over the body and frees it.
    char *body = create_common_res_data(code, 1, nullptr);
    ok(body, conn);
}

// ------------------------------------------------------------ WLAN hold

void dev_event(int id)
{
    event_app_dev d{};
    d.type = DEV_WLAN;
    d.name = octstr_imm("httpServer");
    proc_event_broadcast(id, &d);
}

void wlan_want(proc_http_server *s)
{
    // dev_wlan_st says whether the WLAN is wanted, dev_wlan_hold_st whether a get is outstanding.
    // Keeping them apart pairs each get with one put, even if the want returns before the hold was
    // given back.
    s->dev_wlan_st = 1;
    if (!s->dev_wlan_hold_st) {
        dev_event(EVENT_APP_DEV_GET);
        log_debug("dev get");
        s->dev_wlan_hold_st = 1;
    }
    sys_timer_start(s->timer, listen_ms);
}

void wlan_release(proc_http_server *s)
{
    if (s->dev_wlan_hold_st) {
        dev_event(EVENT_APP_DEV_PUT);
        s->dev_wlan_hold_st = 0;
    }
}

void wlan_drop(proc_http_server *s)
{
    // Stopping the timer cancels a pending look for the access point or a bind retry.
    s->dev_wlan_st = 0;
    wlan_release(s);
    sys_timer_stop(s->timer);
}

void on_sw(event_app_sw *e, proc *p)
{
    proc_http_server *s = me(p);
    if (e->code != SW_IGN)
        return;
    // The WLAN is wanted only with ignition on and power in the normal range. Each handler stores
    // its own half and tests the other, so the two events may come in either order. A value other
    // than on or off is stored without further effect.
    s->power_mode = e->val;
    if (e->val == SW_ON) {
        if (s->power == POWER_RANGE_NORMAL && s->dev_wlan_st == 0)
            wlan_want(s);
    } else if (e->val == SW_OFF && s->dev_wlan_st == 1) {
        wlan_drop(s);
    }
}

void on_power(event_app_power *e, proc *p)
{
    proc_http_server *s = me(p);
    // A repeated range is ignored; a change to anything but normal gives the WLAN up.
    if (e->range == s->power)
        return;
    s->power = e->range;
    if (e->range == POWER_RANGE_NORMAL) {
        if (s->power_mode == SW_ON && s->dev_wlan_st == 0)
            wlan_want(s);
    } else if (s->dev_wlan_st == 1) {
        wlan_drop(s);
    }
}

void on_near_ctrl_ret(event_proc_near_ctrl_ret *e, proc *)
{
    // sock carries the connection's serial, as set by post_near_ctrl. Only a connection still
    // waiting may get the result, so one that closed or was answered meanwhile is refused.
    http_conn *c = e->sock > 0 ? conn_find(e->sock) : nullptr;
    if (!c || c->state != CONN_WAITING) {
        log_error("APP FD not registered, should not have local control response");
        return;
    }
    log_debug("sock = %d, mode = %d, result = %d", e->sock, e->opt, e->ret);
    // Cleared before answering, because the answer may close the connection at once and conn_close
    // would then withdraw a control that has already finished.
    c->near_waiting = false;
    // The result code goes straight into the answer for operations from VOLUME_OP to
    // AIRCONDITIONER_OP; any other operation gets the 501 page.
    if (e->opt >= VOLUME_OP && e->opt <= AIRCONDITIONER_OP)
        answer(e->sock, e->ret);
    else
        method_not_allowed(e->sock);
}

void on_hu_ctrl(event_proc_hu_ctrl *e, proc *)
{
    http_ota_ctrl_handler(e);
}

void on_hu_status(event_proc_ota_hmi_hu_status *e, proc *)
{
    http_ota_hu_status(e->hu_in_operation);
}

void on_ac_info(event_app_ac_info *e, proc *p)
{
    http_server_ac_info(me(p), e);
}

void on_eol(event_proc_eol *e, proc *p)
{
    if (e->item == TEST_START)
        me(p)->eol_test_st = 1;
}

void on_comm_ctl(event_proc_can_commctl *e, proc *p)
{
    me(p)->uds_on_stop_send = e->disable_tx_rx ? 1 : 0;
}

// ------------------------------------------------------------ settings

void copy_text(xmlNodePtr node, char *field, size_t size)
{
    // A node without text gives an empty field, and text longer than the field is cut to size - 1
    // characters. The text is released here.
    octstr *text = xml_node_text(node);
    snprintf(field, size, "%s", text ? octstr_get_cstr(text) : "");
    octstr_destroy(text);
}

const xml_proc *address_setting(xmlNodePtr node, void *data, void **)
{
    proc_http_server *s = me(static_cast<proc *>(data));
    copy_text(node, s->address, sizeof s->address);
    return nullptr;
}

const xml_proc *port_setting(xmlNodePtr node, void *data, void **)
{
    proc_http_server *s = me(static_cast<proc *>(data));
    char b[16];
    copy_text(node, b, sizeof b);
    long v = strtol(b, nullptr, 10);
    // A port outside 1 to 65535 keeps the previous value: "70000" or text without leading digits
    // leaves 5001 if nothing else was set.
    if (v > 0 && v < 65536)
        s->port = static_cast<int>(v);
    return nullptr;
}

const xml_proc *ap_path_setting(xmlNodePtr node, void *data, void **)
{
    proc_http_server *s = me(static_cast<proc *>(data));
    copy_text(node, s->ap_path, sizeof s->ap_path);
    return nullptr;
}

const xml_proc http_server_xml_procs[] = {
    {"address", address_setting},
    {"port", port_setting},
    {"ap_path", ap_path_setting},
    {nullptr, nullptr},
};

const proc_ops proc_httpServer_ops = {proc_httpServer_prepare, nullptr, nullptr,
                                      proc_httpServer_get_xml_procs};

proc_module_info proc_module_http_server_info = {"proc-http-server", proc_httpServer_create,
                                                 nullptr, nullptr};

}  // namespace

// ------------------------------------------------------------ answers

void ok(char *body, int conn)
{
    if (!body) {
        log_error("no answer body, sock = %d", conn);
        return;
    }
    // The body may hold a token: never shown.
    log_debug("ok body: %s, sock = %d", "***", conn);
    // The length is taken and the bytes copied before body is freed. The body must come from
    // malloc, and it is released even when the connection is already gone.
    size_t n = strlen(body);
    std::string out = "HTTP/1.1 200 OK\r\nServer: httpServer/0.1.1\r\nContent-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(n) + "\r\n\r\n";
    out.append(body, n);
    free(body);
    conn_send(conn, std::move(out));
}

void method_not_allowed(int conn)
{
    static const char page[] =
        "<HTML><HEAD><TITLE>Method Not Implemented</TITLE></HEAD>\r\n"
        "<BODY><P>HTTP request method not supported.</P></BODY></HTML>\r\n";
    std::string out = "HTTP/1.1 501 Method Not Allowed\r\nServer: httpServer/0.1.1\r\nAllow: GET\r\n"
                      "Content-Type: text/html\r\n";
    // page is an array, so sizeof counts its closing zero byte, which is not sent.
    out += "Content-Length: " + std::to_string(sizeof page - 1) + "\r\n\r\n";
    out += page;
    conn_send(conn, std::move(out));
}

// ------------------------------------------------------------ listening

int http_server_start(proc_http_server *s)
{
    addrinfo hints{};
    // AI_NUMERICHOST accepts only a numeric address, so the call does no name lookup that could
    // hold up the loop.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *ai = nullptr;
    if (getaddrinfo(s->address, nullptr, &hints, &ai) != 0 || !ai) {
        log_error("=====================> Unable to resolve hostname %s\n", s->address);
        return -1;
    }
    // Copied out because freeaddrinfo releases the original. AF_INET in the hints makes the cast
    // to sockaddr_in valid.
    sockaddr_in addr = *reinterpret_cast<sockaddr_in *>(ai->ai_addr);
    freeaddrinfo(ai);
    addr.sin_port = htons(static_cast<uint16_t>(s->port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("=======================> Unable to open socket\n");
        return -1;
    }
    // Allows binding again while connections from an earlier listening socket are still in
    // TIME_WAIT.
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        log_error("=======setsockopt SO_REUSEADDR Failed!! ======>> \n");
        close(fd);
        return -1;
    }
    // Fails, for one, while no interface carries the address yet. httpServer_timer_handler then
    // tries again after a second.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        log_error("Unable to bind to socket, %s", strerror(errno));
        close(fd);
        return -1;
    }
    if (listen(fd, 5) != 0) {
        log_error("=======================> Unable to listen on socket\n");
        close(fd);
        return -1;
    }
    log_debug("==================>>>Listend\n");
    // Stored only once listening works; each failure path closes its own descriptor and leaves
    // sockfd as it was.
    s->sockfd = fd;
    return 0;
}

void httpServer_timer_handler(void *data)
{
    proc_http_server *s = static_cast<proc_http_server *>(data);
    struct stat st{};
    // The access point counts as up once its path exists. Until then nothing is bound and the look
    // is repeated every 10 seconds.
    if (stat(s->ap_path, &st) != 0) {
        log_debug("proc[%s]: uap0 is not exist", pname(s));
        sys_timer_start(s->timer, listen_ms);
        return;
    }
    if (!s->listen_st) {
        if (http_server_start(s) == 0) {
            if (rtu_module_register_fd(s, s->sockfd, on_accept, s) == 0) {
                s->listen_st = 1;
                s->retry_cnt = 0;
                log_debug("registered handle, listenfd = %d", s->sockfd);
            } else {
                // Without a watch no connection would ever be accepted, so the socket is closed
                // and the whole start counts as failed.
                close(s->sockfd);
                s->sockfd = -1;
            }
        }
        if (!s->listen_st) {
            if (s->dev_wlan_st == 1) {
                // Retries every second, but only while the WLAN is still wanted; otherwise the
                // hold is given back and the timer is left off.
                if (++s->retry_cnt > retry_log_after) {
                    log_info("proc[%s]: Can't bind to specific port and address,systerm will try latter",
                             pname(s));
                    s->retry_cnt = 0;
                }
                sys_timer_start(s->timer, retry_ms);
            } else {
                s->retry_cnt = 0;
                wlan_release(s);
            }
            return;
        }
    } else if (s->dev_wlan_st == 0) {
        // Already listening but no longer wanted: unwatch first, then close, then return the hold.
        // Clearing listen_st lets a later want bind anew.
        rtu_module_unregister_fd(s, s->sockfd);
        close(s->sockfd);
        s->sockfd = -1;
        s->listen_st = 0;
        s->retry_cnt = 0;
        wlan_release(s);
    }
    log_debug("wifi is ok! find /sys/class/net/uap0 \n");
}

// ------------------------------------------------------------ request handlers

void rest_app_auth_handler(int conn, const char *body)
{
    log_debug("app authentication");
    // The parsed request replaces the previous one in app_auth. The parse result goes into the
    // answer, so a bad body is answered too.
    app_auth = rest_AppAuth_parse(body);
    log_debug("uid = %d, EncryptMode = %d, vin = %s", app_auth.uid, app_auth.EncryptMode,
              reinterpret_cast<const char *>(app_auth.VIN));
    ok(rest_AppAuth_create(app_auth.parse_res, app_auth.EncryptMode), conn);
}

void rest_zr_auth_handler(int conn, const char *body)
{
    log_debug("zr authentication");
    zr_auth = rest_ZrAuth_parse(body);
    log_debug("uid = %d, EncryptMode = %d", zr_auth.uid, zr_auth.EncryptMode);
    octstr *token = nullptr;
    char *text = rest_ZrAuth_create(zr_auth.parse_res, &token);
    // The token created for the answer is also what later requests are checked against, so it is
    // handed to the user list under this uid. If it cannot be handed over, it is released here.
    if (token && httpServer)
        user_list_add(httpServer->user_list, zr_auth.uid, token);
    else
        octstr_destroy(token);
    ok(text, conn);
}

namespace {

// The common request of an authenticated user, or the answer sent: false.
bool common_checked(int conn, const char *body, COMMON_REQ *req)
{
    *req = get_common_req_data(body);
    // false means the answer has been sent, so the caller must not send another. req is filled
    // either way, which is why the callers release it outside their if.
    if (req->parse_res != OPERATION_SUCCEED) {
        answer(conn, ARGUMENTS_FEW);
        return false;
    }
    if (user_list_check(httpServer->user_list, req->uid, req->token) != 0) {
        log_error("common uid : [%d]", req->uid);
        log_error("common token : %s", "***");
        answer(conn, LOGIN_FAILED);
        return false;
    }
    return true;
}

void post_near_ctrl(int conn, int opt, int type, int state)
{
    event_proc_near_ctrl r{};
    r.sock = conn;
    r.opt = opt;
    r.type = type;
    r.state = state;
    // Marked before posting, so that a close from this point on tells the head-unit link to
    // withdraw the control.
    if (http_conn *c = conn_find(conn))
        c->near_waiting = true;
    event_post<EVENT_PROC_NEAR_CTRL>(r);
}

void near_control(int conn, cJSON *data, int opt, int (*reader)(const cJSON *, int *, int *))
{
    int type = 0, state = 0;
    // Missing or unusable arguments are answered at once. Otherwise no answer is sent here: the
    // connection stays waiting until on_near_ctrl_ret brings the result.
    if (reader(data, &type, &state) != 0) {
        answer(conn, ARGUMENTS_FEW);
        return;
    }
    post_near_ctrl(conn, opt, type, state);
}

void post_driver(driver_st st, int uid)
{
    event_proc_http_server_driver_info r{};
    r.st = st;
    r.uuid = uid;
    event_post<EVENT_PROC_HTTP_SERVER_DRIVER_INFO>(r);
}

}  // namespace

void rest_login_handler(int conn, const char *body)
{
    COMMON_REQ req;
    if (common_checked(conn, body, &req)) {
        log_debug("login");
        // The newest login takes over. After uid 7 and then uid 9 log in, a logout from 7 gets
        // LOGIN_FAILED and one from 9 succeeds.
        latest_uid = req.uid;
        post_driver(LOGIN, req.uid);
        answer(conn, OPERATION_SUCCEED);
    }
    release_common_req(&req);
}

void rest_logout_handler(int conn, const char *body)
{
    COMMON_REQ req;
    if (common_checked(conn, body, &req)) {
        log_debug("logout");
        if (req.uid == latest_uid) {
            log_info("uid = %d logout", req.uid);
            post_driver(LOGOUT, req.uid);
            answer(conn, OPERATION_SUCCEED);
            // Removed only after the check has passed; from then on requests with this uid's old
            // token are no longer backed by this entry.
            user_list_remove(httpServer->user_list, req.uid);
        } else {
            log_warning("invalid logout, latest uid = %d, app uid = %d", latest_uid, req.uid);
            answer(conn, LOGIN_FAILED);
        }
    }
    release_common_req(&req);
}

void rest_release_control_handler(int conn, const char *body)
{
    COMMON_REQ req;
    if (common_checked(conn, body, &req)) {
        // Unlike a logout, this needs no match with latest_uid and posts no driver event; it just
        // drops the user's entry.
        answer(conn, OPERATION_SUCCEED);
        user_list_remove(httpServer->user_list, req.uid);
    }
    release_common_req(&req);
}

void rest_control_handler(int conn, const char *body)
{
    const rest_handler_ctx *row = current_row;
    COMMON_REQ req;
    if (common_checked(conn, body, &req)) {
        // req.data is released right after the call, so a control handler has to read its values
        // before it returns. near_control does so by copying them into two integers.
        if (!req.data || !row || !row->chandler)
            answer(conn, ARGUMENTS_FEW);
        else
            row->chandler(conn, req.data);
    }
    release_common_req(&req);
}

void volume_handler(int conn, cJSON *data)
{
    // The control handlers differ only in the operation code and in the reader that takes type and
    // state out of the data.
    near_control(conn, data, VOLUME_OP, get_controlVolume_para);
}

void sound_handler(int conn, cJSON *data)
{
    near_control(conn, data, SOUND_OP, get_controlSound_para);
}

void lcd_handler(int conn, cJSON *data)
{
    near_control(conn, data, LCD_OP, get_controlLCD_para);
}

void radio_handler(int conn, cJSON *data)
{
    near_control(conn, data, RADIO_OP, get_controlRadio_para);
}

void audio_handler(int conn, cJSON *data)
{
    near_control(conn, data, AUDIO_OP, get_controlAudio_para);
}

// ------------------------------------------------------------ the proc

bool http_conn_waiting(int conn)
{
    // Lets code that holds a serial for a late answer ask whether that answer is still due.
    http_conn *c = conn_find(conn);
    return c && c->state == CONN_WAITING;
}

void proc_module_http_server_register()
{
    proc_module_register(&proc_module_http_server_info);
}

proc *proc_httpServer_create()
{
    void *buf = sysbuf_getz(sizeof(proc_http_server));
    if (!buf) {
        log_error("out of memory for http_server proc");
        return nullptr;
    }
    proc_http_server *s = new (buf) proc_http_server();
    s->ops = &proc_httpServer_ops;
    s->timeout_list = hashlist_create();
    // Both fields refer to the same list, so an entry added through one is seen through the other.
    s->cft.timeout_list = s->timeout_list;
    s->cft.count = 25;
    s->user_list = list_create();
    s->rest_handler_hl = hashlist_create();
    // The table stores the address of each static row, not a copy. The cast only drops const for
    // the list's interface.
    for (const rest_handler_ctx &row : rest_handler_ctxs)
        hashlist_add_string(s->rest_handler_hl, const_cast<rest_handler_ctx *>(&row), row.rest_url);
    s->conns = hashlist_create();
    // -1 marks no socket, since 0 is a valid descriptor.
    s->sockfd = -1;
    s->client_socket = -1;
    // Defaults for address, port and path; the settings handlers overwrite them.
    snprintf(s->address, sizeof s->address, "%s", "192.168.48.100");
    s->port = 5001;
    snprintf(s->ap_path, sizeof s->ap_path, "%s", "/sys/class/net/uap0");
    httpServer = s;
    init_http_server_ota_info(s);
    return s;
}

int proc_httpServer_prepare(proc *p)
{
    proc_http_server *s = me(p);
    // A zero timeout stays zero; any other value becomes 5000.
    if (p->timeout)
        p->timeout = 5000;
    // The timers belong to the proc's loop, known once it is bound.
    if (!s->timer) {
        s->timer = sys_timer_create(s, s, httpServer_timer_handler);
        s->timeout_timer = sys_timer_create(s, s, httpServer_timeout_handler);
        s->conn_timer = sys_timer_create(s, s, conn_timer_handler);
        s->ota_hmi_timer = sys_timer_create(s, s, ota_hmi_timer_handler);
    }
    s->dev_wlan_st = 0;
    s->dev_wlan_hold_st = 0;
    // Both halves of the WLAN condition start at 0 and are then updated by the switch and power
    // events subscribed to below.
    s->power_mode = 0;
    s->power = 0;
    s->listen_st = 0;
    s->retry_cnt = 0;
    s->sockfd = -1;
    reset_sdcv_msg(s);
    reset_ac_state(s);
    proc_event_subscribe<EVENT_APP_SW, on_sw>(p);
    proc_event_subscribe<EVENT_APP_POWER, on_power>(p);
    proc_event_subscribe<EVENT_PROC_NEAR_CTRL_RET, on_near_ctrl_ret>(p);
    proc_event_subscribe<EVENT_APP_AC_INFO, on_ac_info>(p);
    proc_event_subscribe<EVENT_PROC_EOL, on_eol>(p);
    proc_event_subscribe<EVENT_PROC_CAN_COMM_CTL, on_comm_ctl>(p);
    proc_event_subscribe<EVENT_PROC_HU_CTRL, on_hu_ctrl>(p);
    proc_event_subscribe<EVENT_PROC_OTA_HMI_HU_STATUS, on_hu_status>(p);
    http_server_read_timeout_setting(s);
    return 0;
}

const xml_proc *proc_httpServer_get_xml_procs(proc *)
{
    return http_server_xml_procs;
}
