// The platform link: its record, the state table with the retry rule,
// connecting, registration, authentication, heartbeat, receiving and
// dispatch, and the reactions to power mode, supply and modem.
#include "telematics/proc_vyk_remote.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/config_manager.h"
#include "base/data_store.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/socket.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "telematics/vyk_pto_reg.h"
#include "telematics/vyk_pto_req.h"

// Keeps one connection to the platform going by walking the rows of proc_vyk_remote_sm: connect on
// a pool thread, register when no credential is stored, authenticate, then work with heartbeats.
// proc_vyk_remote_set_state enters a row, running its prep and starting its timer; the timer
// handler repeats the step or gives up, and received frames go to the row's sock_handler. A lost
// link passes through _vyk_link_err back to STATE_CONNECT, or to sleep when that is wanted and no
// copies wait. The senders share fr->msg as their outgoing message, so it is filled and packed
// under fr->lock.
proc_vyk_remote *g_vyk_remote = nullptr;

namespace {

#define REMOTE_RECV_MAX 4096
#define REMOTE_DEFAULT_PORT 5000
#define REMOTE_LINK_OUTTIME_MS 180000
#define REMOTE_CLOCK_SET 1441036800L

int last_status = -1;       // last EVENT_APP_REMOTE broadcast
int zr_auth = 0;            // vyk.remote.zr_auth at the last STATE_CONNECTED
int number_done = 0;        // the terminal number is set once per process

const char *pname(proc_vyk_remote *fr)
{
    return octstr_get_cstr(fr->name);
}

int conf_int(const char *key, int *out)
{
    return config_manager_get_value_int(octstr_imm(key), out);
}

// Called again before each connection attempt, so a changed host or port takes effect without a
// restart. A port that cannot be read becomes 5000, whatever the failed read left in the variable.
void read_host_port(proc_vyk_remote *fr)
{
    octstr_destroy(fr->host);
    fr->host = config_manager_get_value(octstr_imm("remote.host"));
    int port = REMOTE_DEFAULT_PORT;
    if (conf_int("remote.port", &port) < 0)
        port = REMOTE_DEFAULT_PORT;
    fr->port = port;
}

// Does nothing without a socket, so callers need not test first.
void close_socket(proc_vyk_remote *fr)
{
    if (fr->sock < 0)
        return;
    // The descriptor leaves the loop before it is closed, because the kernel may give the same
    // number to the next file opened.
    proc_unregister_fd(fr, fr->sock);
    // Frames still waiting for the socket go with it (their kept copies stay).
    bool cut = fr->out_head && fr->out_head->off > 0;
    // cut had to be read before this call, which empties the queue. An offset above 0 means that
    // the first frame had gone out in part.
    vyk_remote_out_clear(fr);
    // What the platform has not taken yet is dropped with the connection, not
    // left to the kernel to deliver after the close: the kept copies go again
    // on the next connection, and a frame must not arrive twice, nor a part
    // of one before an orderly end.
    int queued = 0;
    if ((ioctl(fr->sock, SIOCOUTQ, &queued) == 0 && queued > 0) || cut) {
        // Lingering for zero seconds makes close() reset the connection and discard the unsent
        // bytes.
        struct linger abort_close = {1, 0};
        setsockopt(fr->sock, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    }
    close(fr->sock);
    fr->sock = -1;
    // No stale frame may reach the next connection.
    octstr_truncate(fr->data, 0);
    // Nor what this one brought or was carrying part by part.
    vyk_remote_split_cut(fr);
    vyk_remote_diag_link_lost(fr);
}

void dev_post(int id)
{
    event_app_dev d{};
    d.type = DEV_RADIO;
    d.name = octstr_str_create("remote");
    event_add(id, &d);
    octstr_destroy(d.name);
}

// dev_get remembers that the radio is held, so that timer_sm_sleep gives it back once, and only if
// it was taken.
void take_radio(proc_vyk_remote *fr)
{
    dev_post(EVENT_APP_DEV_GET);
    fr->dev_get = 1;
}

// Takes over body, which may be null for a message without one: it stays in fr->msg until the next
// message replaces it. Returns -2 when packing fails and otherwise what the send returned; callers
// treat every negative value alike.
int send_plain(proc_vyk_remote *fr, uint16_t id, octstr *body)
{
    {
        lock_guard_t g(fr->lock);
        octstr_destroy(fr->msg.body);
        fr->msg.body = body;
        fr->msg.header.id = id;
        // The properties are reset so that flags of the previous message do not carry over into
        // this one.
        fr->msg.header.prop = jt808_prop{};
    }
    // Packed after the block above has released the lock, because _vyk_remote_pack takes it
    // itself.
    octstr *frame = _vyk_remote_pack(fr);
    if (!frame)
        return -2;
    int rc = _proc_remote_send(fr, frame, 0);
    octstr_destroy(frame);
    return rc;
}

// ---- rows of the state table

void sm_connected_prep(proc_vyk_remote *fr)
{
    // Set to 0 first, so a missing setting selects the plain authentication. The value then holds
    // for this connection, and after_register uses it too.
    zr_auth = 0;
    conf_int("vyk.remote.zr_auth", &zr_auth);
    octstr *cred = config_manager_get_value(octstr_imm("vyk.remote.credential"));
    int have = octstr_len(cred) > 0;
    octstr_destroy(cred);
    if (have) {
        proc_vyk_remote_set_state(fr, zr_auth == 1 ? STATE_AUTH_ZR_AUTH1 : STATE_AUTH);
        return;
    }
    log_warning("proc[%s]: no credential, register again!", pname(fr));
    proc_vyk_remote_set_state(fr, STATE_REGISTER);
}

void after_register(proc_vyk_remote *fr)
{
    proc_vyk_remote_set_state(fr, zr_auth == 1 ? STATE_AUTH_ZR_AUTH1 : STATE_AUTH);
}

// Serves its row both as prep and as timer step, so a retry builds and encrypts the registration
// afresh.
void sm_reg_prep(proc_vyk_remote *fr)
{
    octstr *plain = vyk_pto_req_reg();
    octstr *body = plain ? vyk_pto_encrypt_cbc_with_rootkey(plain, 1) : nullptr;
    octstr_destroy(plain);
    // With the cipher on, a body the root key cannot encrypt is not sent in
    // the clear; the retry timer runs all the same, or the link would wait
    // in STATE_REGISTER for the server to close.
    if (!body) {
        log_error("proc[%s]: registration not sent, root-key cipher failed!", pname(fr));
        if (fr->st == STATE_REGISTER)
            sys_timer_start(fr->tm, fr->cur_to);
        return;
    }
    // The state is tested again because a send that ends the link leaves another state behind,
    // whose timer must not be overwritten.
    if (send_plain(fr, MSG_ID_REG, body) < 0 && fr->st == STATE_REGISTER)
        sys_timer_start(fr->tm, fr->cur_to);
}

// Owns msg and frees it before moving on. A frame that is not a good registration answer does not
// end the attempt: the timer runs again with the current time-out and leads to a retry.
void sm_reg_resp(proc_vyk_remote *fr, jt808_msg *msg)
{
    sys_timer_stop(fr->tm);
    int ok = msg->header.id == MSG_ID_REG_RESP && vyk_pto_resp_reg(&fr->msg, msg) == 0;
    jt808_msg_destroy(msg);
    if (ok) {
        after_register(fr);
        return;
    }
    sys_timer_start(fr->tm, fr->cur_to);
}

void sm_auth_prep(proc_vyk_remote *fr)
{
    octstr *body = vyk_pto_req_auth();
    if (!body) {
        log_error("proc[%s]: get auth code failed!", pname(fr));
        if (fr->st == STATE_AUTH)
            sys_timer_start(fr->tm, fr->cur_to);
        return;
    }
    // The header is saved whether or not the send succeeded, and before any other frame can be
    // built in fr->msg.
    int rc = send_plain(fr, MSG_ID_AUTH, body);
    // The answer names this frame; fr->msg serves every later frame.
    fr->auth_sent = fr->msg.header;
    if (rc < 0 && fr->st == STATE_AUTH)
        sys_timer_start(fr->tm, fr->cur_to);
}

void sm_auth_resp(proc_vyk_remote *fr, jt808_msg *msg)
{
    sys_timer_stop(fr->tm);
    // A message holding just the saved header stands in for the request when the answer is
    // matched.
    jt808_msg sent{};
    sent.header = fr->auth_sent;
    int ok = msg->header.id == MSG_ID_REMOTE_USUAL_RESP &&
             vyk_pto_remote_common_resp(msg, &sent) == 0;
    jt808_msg_destroy(msg);
    if (ok) {
        proc_vyk_remote_set_state(fr, STATE_ACTIVE_WORK);
        // sm_active_prep has already run inside the call above and may have sent data; the link is
        // reported as connected only if it is still in the working state.
        if (fr->st == STATE_ACTIVE_WORK)
            proc_vyk_remote_notify(fr, REMOTE_STATUS_CONNED);
        return;
    }
    sys_timer_start(fr->tm, fr->cur_to);
}

void sm_active_prep(proc_vyk_remote *fr)
{
    // The count falls here and not when the socket opens, so connections that open but never
    // authenticate do not hide earlier failures.
    fr->reconnect_cnt = 0;
    // A diagnosis result that did not get out whole goes now.
    vyk_remote_diag_upload(fr);
}

// The timer handler has already counted this heartbeat as a retry and set cur_to; keep_resp clears
// the count when the platform answers. With no answers the intervals grow until the link is given
// up.
void timer_sm_keep(proc_vyk_remote *fr)
{
    if (send_plain(fr, MSG_ID_KEEP, nullptr) >= 0 && fr->st == STATE_ACTIVE_WORK)
        sys_timer_start(fr->tm, fr->cur_to);
}

void sm_active_work_pro(proc_vyk_remote *fr, jt808_msg *msg)
{
    // Answers are looked up before requests. An answer handler only reads msg, which is freed here
    // either way.
    auto resp = reinterpret_cast<vyk_remote_resp_func>(
        hashlist_find_int(fr->resp_func_hl, msg->header.id));
    if (resp) {
        if (resp(fr, msg) < 0)
            log_warning("no resp func, resp is ##%x##", msg->header.id);
        jt808_msg_destroy(msg);
        return;
    }
    auto func = reinterpret_cast<vyk_pto_req_func>(
        hashlist_find_int(fr->req_func_hl, msg->header.id));
    log_debug("********************sock handler in active working : req id = %04x",
              msg->header.id);
    octstr *frame;
    {
        // The reply is built in the shared fr->msg, so the lock covers that step; the finished
        // frame is sent after it is released.
        lock_guard_t g(fr->lock);
        frame = vyk_pto_req_reply(func, msg, &fr->msg);
    }
    jt808_msg_destroy(msg);
    if (frame) {
        _proc_remote_send(fr, frame, 0);
        octstr_destroy(frame);
    }
}

// The prep of STATE_SLEEP: it stops the timers, closes what the link holds, saves the kept
// messages and gives the radio back last, once nothing here needs it.
void timer_sm_sleep(proc_vyk_remote *fr)
{
    sys_timer_stop(fr->tm);
    sys_timer_stop(fr->link_timer);
    sys_timer_stop(fr->sleep_timer);
    sys_timer_stop(fr->caches_timer);
    fr->drain_pending = 0;
    // Makes a connection attempt still running on the pool out of date; proc_vyk_remote_connected
    // then closes the socket it brings.
    fr->connect_gen++;
    if (fr->cache.file) {
        fclose(fr->cache.file);
    }
    octstr_destroy(fr->cache.file_name);
    // Clears the file and name pointers just released, so that a second sleep does not release
    // them again.
    memset(&fr->cache, 0, sizeof fr->cache);
    if (fr->caches) {
        list_destroy(fr->caches);
        fr->caches = nullptr;
    }
    if (fr->hcaches) {
        hashlist_destroy(fr->hcaches);
        fr->hcaches = nullptr;
    }
    // First the socket: a split message it ends keeps what it did not send.
    close_socket(fr);
    if (hashlist_size(fr->msg_hl) > 0) {
        log_warning("proc[%s]: del caches msg!", pname(fr));
        // Not lost: the reports among them wait in the cache, the answers
        // stay kept for the next link.
        vyk_remote_copies_to_cache(fr);
    }
    // Written directly and not through proc_vyk_remote_set_state, so no timer starts and the link
    // rests until an event wakes it. The set_state call that ran this prep sees the changed state
    // and starts none either.
    fr->st = STATE_CONNECT;
    fr->resend_cnt = 0;
    if (fr->dev_get) {
        dev_post(EVENT_APP_DEV_PUT);
        fr->dev_get = 0;
        log_debug("proc[%s]: remote stop work and put rild dev!", pname(fr));
    }
}

// ---- connect on the pool

struct connect_job {
    proc_vyk_remote *fr;
    // Room for 255 characters; a longer host name is cut when it is copied in.
    char host[256];
    int port;
    // The value of connect_gen when the attempt began, by which its result is recognised as
    // current or stale.
    unsigned gen;
    int sock;
};

// Runs on a pool thread because connecting can block. It works on the job and on the atomic
// reconnect_cnt, not on the host and port that the loop may replace.
void *connect_task(rtu_module *m, void *arg)
{
    auto *job = static_cast<connect_job *>(arg);
    auto *fr = static_cast<proc_vyk_remote *>(m->proc);
    log_debug("reconnect_cnt: %d", fr->reconnect_cnt.load());
    // Five failures in a row bring the count to 5, so the sixth attempt first asks for a redial
    // and starts counting again.
    if (fr->reconnect_cnt > 4) {
        proc_event_send(fr, EVENT_REDIAL_CMD_PROC, nullptr);
        fr->reconnect_cnt = 0;
    }
    log_info("connect TSP use IP");
    job->sock = nBtcpcon2host(job->host, job->port);
    return job;
}

void connect_done(rtu_module *m, void *arg)
{
    auto *job = static_cast<connect_job *>(arg);
    auto *fr = static_cast<proc_vyk_remote *>(m->proc);
    // The values are taken out before the buffer goes back, since the call below must not read
    // from it.
    unsigned gen = job->gen;
    int fd = job->sock;
    sysbuf_put(job);
    proc_vyk_remote_connected(fr, gen, fd);
}

} // namespace

void proc_vyk_remote_connected(proc_vyk_remote *fr, unsigned gen, int fd)
{
    // If attempt 7 is under way when the link goes to sleep, connect_gen becomes 8 and result 7 no
    // longer fits. Its socket is closed here, because nobody else knows of it.
    bool current = gen == fr->connect_gen && fr->st == STATE_CONNECT && !fr->dosleep;
    if (!current) {
        // The link went to sleep or moved on meanwhile.
        if (fd >= 0)
            close(fd);
        return;
    }
    if (fd < 0) {
        fr->reconnect_cnt++;
        log_warning("proc[%s]: connect to host[%s] failed.", pname(fr), octstr_get_cstr(fr->host));
        // Entering STATE_CONNECT again starts the 10 s timer, whose handler makes the next
        // attempt; there is no limit on these.
        proc_vyk_remote_set_state(fr, STATE_CONNECT);
        return;
    }
    sockblkset(fd, 0);
    fr->sock = fd;
    octstr_truncate(fr->data, 0);
    log_info("Now, Tbox had connect to the TSP");
    proc_register_fd(fr, fd, [](int sfd, proc *p) {
        auto *link = static_cast<proc_vyk_remote *>(p);
        // A call for a descriptor that is no longer the link's is ignored, so it cannot end the
        // current connection.
        if (sfd < 0 || sfd != link->sock) {
            log_error("get wrong fd = %d", sfd);
            return 0;
        }
        // One call takes at most 4096 bytes; frames longer than that, or split between calls, are
        // put together in fr->data.
        uint8_t buf[REMOTE_RECV_MAX];
        ssize_t n = recv(sfd, buf, sizeof buf, 0);
        if (n < 0) {
            // Nothing to read yet, or a signal came in between: the link is kept.
            if (errno == EAGAIN || errno == EINTR)
                return 0;
            log_error("socket recv error");
            _vyk_link_err(link);
            return 0;
        }
        if (n == 0) {
            log_error("socket was closed by server");
            _vyk_link_err(link);
            return 0;
        }
        // The platform may send without a pause: the socket never lets the
        // loop be idle, yet the loop serves.
        proc_tick_inc(link);
        proc_vyk_remote_sock_handler_data(link, buf, int(n));
        return 0;
    });
    // Comes last because the prep of STATE_CONNECTED goes straight on to registration or
    // authentication, which needs the socket in place.
    proc_vyk_remote_set_state(fr, STATE_CONNECTED);
}

namespace {

// ---- events

void on_modem_st(event *e, proc *p)
{
    vyk_remote_modem_st(static_cast<proc_vyk_remote *>(p),
                        reinterpret_cast<event_proc_modem_st *>(e)->online);
}

} // namespace

void vyk_remote_modem_st(proc_vyk_remote *fr, int online)
{
    if (online) {
        if (!number_done) {
            // Set before the attempt, so that a failure is logged once and not at every online
            // report.
            number_done = 1;
            lock_guard_t g(fr->lock);
            if (vyk_pto_set_msg_header_phone_number(&fr->msg) != 0)
                log_error("Failed go get phone number!");
        }
        // Repeated online reports do not disturb a link already on its way. Without power mode the
        // flag stays 0, so the first report after power-on still starts the link.
        if (fr->powermode && (!fr->online || fr->st == STATE_SLEEP)) {
            fr->online = 1;
            proc_vyk_remote_set_state(fr, STATE_CONNECT);
        }
        return;
    }
    fr->online = 0;
    // In the other states only the flag falls, and proc_vyk_remote_timer_sm_connect then declines
    // to connect.
    if (fr->st == STATE_ACTIVE_WORK) {
        log_debug("3g offline disconnect server!");
        _vyk_link_err(fr);
    }
}

namespace {

// A link left in STATE_CONNECT with nothing under way while the modem stays
// online begins again: the modem may not report once more.
void wake_idle(proc_vyk_remote *fr)
{
    // An open socket, a running timer or a connection attempt on the pool each mean that something
    // is under way, and a second start would get in its way.
    if (fr->st == STATE_CONNECT && fr->online && fr->sock < 0 && !sys_timer_status(fr->tm) &&
        !rtu_module_is_asyntask_running(fr))
        proc_vyk_remote_set_state(fr, STATE_CONNECT);
}

void on_powermode(event *e, proc *p)
{
    vyk_remote_powermode(static_cast<proc_vyk_remote *>(p),
                         reinterpret_cast<event_app_powermode *>(e)->on);
}

} // namespace

void vyk_remote_powermode(proc_vyk_remote *fr, int on)
{
    // A repeated report changes nothing, so the counters and the stores are touched only on a real
    // switch.
    if (on == fr->powermode)
        return;
    fr->powermode = on;
    if (on) {
        fr->dosleep = 0;
        sys_timer_stop(fr->sleep_timer);
        sys_timer_stop(fr->caches_timer);
        log_debug("remote get mode on event!");
        fr->resend_time = 5;
        fr->link_outtime = REMOTE_LINK_OUTTIME_MS;
        fr->max_cnt = 0;
        fr->resend_cnt = 0;
        // A clock already past this mark counts as set, so there is no need to wait for a clock
        // event.
        if (time(nullptr) > REMOTE_CLOCK_SET)
            fr->time_sync = 1;
        int s = 0;
        if (conf_int("vyk.remote.tcpuottime", &s) >= 0 && s > 0) {
            // The time-out is kept in milliseconds in an int, so more than 2147483 s would
            // overflow when multiplied by 1000.
            if (s > INT_MAX / 1000) {
                log_warning("vyk.remote.tcpuottime %d s is too long, %d s used", s,
                            INT_MAX / 1000);
                s = INT_MAX / 1000;
            }
            fr->link_outtime = s * 1000;
        }
        if (!fr->datastore_time_diff_file)
            datastore_timediff_file_open_at(fr);
        // The radio is taken only with a normal supply. Before the first supply report fr->power
        // is POWER_RANGE_MAX, and on_power then takes the radio when the normal range is reported.
        if (!fr->dev_get && fr->power == POWER_RANGE_NORMAL) {
            take_radio(fr);
            if (!fr->ds && vyk_remote_store_open(fr) == 0)
                log_debug("powermode on, open vyk_remote date store");
        }
        wake_idle(fr);
        return;
    }
    log_debug("remote get mode off event!");
    // dosleep stays set until the sleep is carried out or withdrawn: it also turns away a
    // connection that completes meanwhile and makes _vyk_link_err prefer sleep to a reconnect.
    fr->dosleep = 1;
    sys_timer_start(fr->sleep_timer, 0);
    if (fr->ds) {
        vyk_remote_store_close(fr);
        log_debug("powermode off, close vyk_remote date store");
    }
    if (fr->datastore_time_diff_file) {
        fclose(fr->datastore_time_diff_file);
        // The null pointer lets the next power-on open the file again.
        fr->datastore_time_diff_file = nullptr;
        log_debug("powermode off, close datastore time diff file");
    }
}

namespace {

void on_power(event *e, proc *p)
{
    auto *fr = static_cast<proc_vyk_remote *>(p);
    uint32_t range = reinterpret_cast<event_app_power *>(e)->range;
    if (range == fr->power)
        return;
    switch (range) {
    case POWER_RANGE_LOW:
    case POWER_RANGE_HIGH:
    case POWER_RANGE_SUPER_HIGH:
        log_warning("remote recv power low or high!");
        // A supply outside the normal range puts the link to sleep as power mode off does, but
        // leaves the store and the time difference file open.
        fr->dosleep = 1;
        sys_timer_start(fr->sleep_timer, 0);
        fr->power = range;
        break;
    case POWER_RANGE_NORMAL:
        // If the radio has been given back, a return to normal supply withdraws the sleep and
        // takes it again. With power mode off, only the range is noted.
        if (fr->powermode && !fr->dev_get) {
            fr->dosleep = 0;
            sys_timer_stop(fr->sleep_timer);
            take_radio(fr);
            // Whenever the link takes the radio the cache is there for the
            // drain, not only at power-mode-on.
            if (!fr->ds && vyk_remote_store_open(fr) == 0)
                log_debug("powermode on, open vyk_remote date store");
            log_info("revert nomal or high power!");
        }
        fr->power = POWER_RANGE_NORMAL;
        if (fr->powermode)
            wake_idle(fr);
        break;
    // An unknown range is not stored, so the next report is still compared with the last known
    // one.
    default:
        break;
    }
}

void on_reconnect(event *, proc *p)
{
    proc_vyk_remote_set_state(static_cast<proc_vyk_remote *>(p), STATE_CONNECT);
}

void on_app_time_sync(event *e, proc *p)
{
    auto *t = reinterpret_cast<event_app_time_sync *>(e);
    vyk_remote_time_sync(static_cast<proc_vyk_remote *>(p), long(t->raw_time), long(t->diff));
}

void on_proc_time_sync(event *, proc *p)
{
    vyk_remote_drain_start(static_cast<proc_vyk_remote *>(p));
}

void on_inspector_upload(event *e, proc *p)
{
    auto *u = reinterpret_cast<event_proc_inspector_upload *>(e);
    vyk_remote_inspector_upload(static_cast<proc_vyk_remote *>(p), u->msg_id, u->data);
}

void on_update_result(event *e, proc *p)
{
    vyk_remote_update_result(static_cast<proc_vyk_remote *>(p),
                             reinterpret_cast<event_proc_up_result *>(e)->up_err);
}

void on_record_data(event *e, proc *p)
{
    vyk_remote_accident_record_upload(
        static_cast<proc_vyk_remote *>(p),
        reinterpret_cast<event_proc_accident_doubt_record_data *>(e)->record_data);
}

void on_diag_remote(event *e, proc *p)
{
    vyk_remote_diag_result(static_cast<proc_vyk_remote *>(p),
                           reinterpret_cast<event_proc_diag_remote *>(e)->file_resp);
}

// A request of the table whose handler is not built yet: result 2, and no
// dump of its body (a special setting can carry the root key).
int req_later(jt808_msg *, jt808_msg *)
{
    return 2;
}

// ---- timers

void sleep_timer_cb(void *data)
{
    proc_vyk_remote_set_state(static_cast<proc_vyk_remote *>(data), STATE_SLEEP);
}

// Each accepted frame stops this timer in proc_vyk_remote_sock_handler_data, so when it fires the
// platform has been silent for its whole run.
void link_timer_cb(void *data)
{
    auto *fr = static_cast<proc_vyk_remote *>(data);
    log_error("proc[%s]: vyk link timer outtime!", pname(fr));
    _vyk_link_err(fr);
}

int keep_resp(proc_vyk_remote *fr, jt808_msg *msg)
{
    // Starts as a failure, so an answer from which no result can be read is not taken for a good
    // one.
    uint8_t result = 1;
    vyk_pto_parse_usual_resp(msg, nullptr, nullptr, &result);
    if (result != 0) {
        log_error("wrong keep resp [%d]", result);
        return -1;
    }
    // An answered heartbeat ends the row of retries, so the next interval is the base one again.
    fr->resend_cnt = 0;
    // When sleep is wanted but was put off for kept messages, this is a point at which their
    // absence is noticed.
    if (fr->dosleep && !_vyk_link_has_copies(fr))
        sys_timer_start(fr->sleep_timer, 0);
    return 0;
}

const proc_ops vyk_remote_proc_ops = {proc_vyk_remote_prepare, nullptr, nullptr,
                                      proc_remote_get_xml_procs};

proc_module_info proc_module_vyk_remote_info = {"proc-vyk-remote", proc_vyk_remote_create,
                                                nullptr, nullptr};

data_store_info ds_vyk_remote_info = {"vyk_remote", nullptr};

int ds_vyk_remote_filter(const struct dirent *entry)
{
    return is_data_store_file("vyk_remote", entry);
}

} // namespace

// Indexed by state, so the rows must stay in the order of the enum. The columns are the prep run
// on entry, the timer step, the frame handler and the time-out in ms. A time-out of 0 starts no
// timer, and frames arriving in a row without a handler are dropped. STATE_CONNECT has no prep, so
// an attempt starts when its 10 s are over.
const proc_vyk_remote_sm_row proc_vyk_remote_sm[STATE_MAX] = {
    {nullptr, proc_vyk_remote_timer_sm_connect, nullptr, 10000},
    {sm_connected_prep, nullptr, nullptr, 0},
    {sm_reg_prep, sm_reg_prep, sm_reg_resp, 60000},
    {sm_auth_prep, sm_auth_prep, sm_auth_resp, 60000},
    {sm_active_prep, timer_sm_keep, sm_active_work_pro, 60000},
    {timer_sm_sleep, nullptr, nullptr, 0},
    {proc_vyk_remote_sm_Auth_Ask_uplink_prep, proc_vyk_remote_sm_auth_restart,
     proc_vyk_remote_sm_Auth_Ask_downlink_resp, 7000},
    {proc_vyk_remote_sm_ZrGetKey_uplink_prep, proc_vyk_remote_sm_auth_restart,
     proc_vyk_remote_sm_ZrGetKey_downlink_resp, 7000},
    {proc_vyk_remote_sm_ZrAuthTSP_uplink_prep, proc_vyk_remote_sm_auth_restart,
     proc_vyk_remote_sm_ZrAuthTSP_downlink_resp, 7000},
    {proc_vyk_remote_sm_TerminalAuth_uplink_prep, proc_vyk_remote_sm_auth_restart,
     proc_vyk_remote_sm_TerminalAuth_downlink_resp, 7000},
};

// The length is written out, so a new request needs a larger number as well as a row.
const remote_req_func_ctx remote_req_func_ctxs[12] = {
    {MSG_ID_REMOTE_GET_SPEC_SETTINGS, vyk_pto_remote_req_get_settings},
    {MSG_ID_REMOTE_GET_SETTINGS, vyk_pto_remote_req_get_all_settings},
    {MSG_ID_REMOTE_CAR_CTRL, vyk_pto_remote_req_ctrl},
    {MSG_ID_REMOTE_CTRL, vyk_pto_remote_req_ctl_kxb},
    {MSG_ID_REMOTE_SETTINGS, vyk_pto_remote_req_settings},
    {MSG_ID_REMOTE_GET_ATTRIBUATES, vyk_pto_remote_req_get_kxb_prop},
    {MSG_ID_REMOTE_SET_SPEC_SETTINGS, vyk_pto_remote_req_set_kxb_prop},
    {MSG_ID_REMOTE_DRIVE_RD_REQ, vyk_remote_record_query},
    {MSG_ID_REMOTE_SET_TRIVE_SETTINGS, vyk_pto_remote_req_trave_settings},
    {MSG_ID_REMOTE_UP, vyk_pto_remote_req_update_kxb},
    {MSG_ID_REMOTE_CACHE_UP, vyk_remote_multi_req_pro},
    {MSG_ID_REMOTE_DIAGNOSE_REQ, vyk_remote_diagnose},
};

// Rows with a message id in the upper 16 bits are keyed by the message answered together with the
// answer's own id. The lookup by bare id in sm_active_work_pro cannot reach them; it finds the
// first row.
const remote_resp_func_ctx remote_resp_func_ctxs[3] = {
    {MSG_ID_REMOTE_USUAL_RESP, vyk_remote_common_resp},
    {uint32_t(MSG_ID_KEEP) << 16 | MSG_ID_REMOTE_USUAL_RESP, keep_resp},
    {uint32_t(MSG_ID_UP_RET) << 16 | MSG_ID_REMOTE_USUAL_RESP, vyk_remote_update_result_resp},
};

void proc_module_vyk_remote_register()
{
    proc_module_register(&proc_module_vyk_remote_info);
    register_data_store_info(&ds_vyk_remote_info);
    register_data_store_file_filter("vyk_remote", ds_vyk_remote_filter);
}

proc *proc_vyk_remote_create()
{
    auto *fr = static_cast<proc_vyk_remote *>(sysbuf_getz(sizeof(proc_vyk_remote)));
    if (!fr) {
        log_error("sysbuf_getz -> proc_vyk_remote err");
        return nullptr;
    }
    // The memory comes zeroed but without any constructor having run, so the atomic is built in
    // place.
    new (&fr->reconnect_cnt) std::atomic<int>(0);
    fr->ops = &vyk_remote_proc_ops;
    // 0 is a valid descriptor, so the zeroed memory alone would look like an open socket.
    fr->sock = -1;
    fr->power = POWER_RANGE_MAX;
    fr->link_outtime = REMOTE_LINK_OUTTIME_MS;
    fr->data = octstr_create(nullptr, 0);
    fr->sm = proc_vyk_remote_sm;
    // Set directly, so no timer runs yet; the first modem or power event gets the link going.
    fr->st = STATE_CONNECT;
    fr->tm = sys_timer_create(fr, fr, proc_vyk_remote_timer_handler);
    fr->sleep_timer = sys_timer_create(fr, fr, sleep_timer_cb);
    fr->link_timer = sys_timer_create(fr, fr, link_timer_cb);
    fr->caches_timer = sys_timer_create(fr, fr, vyk_remote_drain_timer);
    fr->lock = lock_create(0, 0);
    fr->msg_hl = hashlist_create();
    fr->multip_hl = hashlist_create();
    fr->splits = list_create();
    fr->split_timer = sys_timer_create(fr, fr, vyk_remote_split_timer);
    fr->tx_fd = -1;
    fr->out_keys = hashlist_create();
    fr->out_timer = sys_timer_create(fr, fr, vyk_remote_out_timer);
    fr->req_func_hl = hashlist_create();
    fr->resp_func_hl = hashlist_create();
    fr->diag.msgs = list_create();
    fr->diag.piece_hl = hashlist_create();
    fr->diag.piece_timer = sys_timer_create(fr, fr, vyk_remote_diag_piece_timeout);
    fr->diag.up_timer = sys_timer_create(fr, fr, vyk_remote_diag_up_expire);
    fr->cache_path = octstr_str_create("/extdata/kxb/cache");
    fr->size_unit = octstr_str_create("MB");
    if (!fr->data || !fr->tm || !fr->sleep_timer || !fr->link_timer || !fr->caches_timer ||
        !fr->lock || !fr->msg_hl || !fr->multip_hl || !fr->splits || !fr->split_timer ||
        !fr->req_func_hl || !fr->resp_func_hl || !fr->diag.msgs || !fr->diag.piece_hl ||
        !fr->diag.piece_timer || !fr->diag.up_timer || !fr->out_keys || !fr->out_timer)
        return nullptr;
    // A request without a function is still entered, with req_later, so it gets an answer; an
    // answer without one is left out.
    for (const auto &r : remote_req_func_ctxs)
        hashlist_add_int(fr->req_func_hl, reinterpret_cast<void *>(r.func ? r.func : req_later),
                         r.idx);
    for (const auto &r : remote_resp_func_ctxs)
        if (r.func)
            hashlist_add_int(fr->resp_func_hl, reinterpret_cast<void *>(r.func), int(r.idx));
    // Published only once every part exists, so other code never finds a half-built link here.
    g_vyk_remote = fr;
    return fr;
}

int proc_vyk_remote_prepare(proc *p)
{
    auto *fr = static_cast<proc_vyk_remote *>(p);
    read_host_port(fr);
    // Give up on a dead link sooner than the kernel's defaults.
    system_call_with_check("echo 3 > /proc/sys/net/ipv4/tcp_syn_retries");
    system_call_with_check("echo 3 > /proc/sys/net/ipv4/tcp_retries2");
    fr->resend_time = 1;
    // Each failed check returns before the handlers are registered, so a link without host,
    // protocol set-up or vin reacts to no event.
    if (octstr_len(fr->host) == 0) {
        log_error("proc[%s]: remote host not set", pname(fr));
        return -1;
    }
    if (vyk_pto_init() != 0) {
        log_error("vyk_pto_init exe err");
        return -1;
    }
    // Only its presence matters here; the value is dropped at once.
    octstr *vin = config_manager_get_value(octstr_imm("vin"));
    if (!vin) {
        log_error("proc[%s]: Can't connect remote, because the vin get failed!", pname(fr));
        return -1;
    }
    octstr_destroy(vin);
    if (!is_dir(octstr_get_cstr(fr->cache_path)))
        mkpath(octstr_get_cstr(fr->cache_path), 0755);
    proc_event_register(fr, EVENT_PROC_MODEM_ST, on_modem_st);
    proc_event_register(fr, EVENT_APP_POWERMODE, on_powermode);
    proc_event_register(fr, EVENT_APP_POWER, on_power);
    proc_event_register(fr, EVENT_PROC_REMOTE_RECONNECT, on_reconnect);
    proc_event_register(fr, EVENT_PROC_UPDATE_RESULT, on_update_result);
    proc_event_register(fr, EVENT_APP_TIME_SYNC, on_app_time_sync);
    proc_event_register(fr, EVENT_PROC_TIME_SYNC, on_proc_time_sync);
    proc_event_register(fr, EVENT_PROC_INSPECTOR_UPLOAD, on_inspector_upload);
    proc_event_register(fr, EVENT_PROC_ACCIDENT_DOUBT_RECORD_DATA, on_record_data);
    proc_event_register(fr, EVENT_PROC_DIAG_REMOTE, on_diag_remote);
    return 0;
}

void proc_vyk_remote_notify(proc_vyk_remote *, remote_status st)
{
    // Only changes are broadcast. last_status starts at -1, which is meant to equal no status, so
    // the first one goes out.
    if (int(st) == last_status)
        return;
    last_status = int(st);
    event_app_remote r{};
    r.status = st;
    proc_event_broadcast(EVENT_APP_REMOTE, &r);
}

void proc_vyk_remote_set_state(proc_vyk_remote *fr, state st)
{
    log_debug("*******************remote state %d", int(st));
    if (st < 0 || st >= STATE_MAX)
        return;
    // Entering the same state again keeps the retry count; only a real change clears it.
    if (st != fr->st) {
        fr->st = st;
        fr->resend_cnt = 0;
    }
    // Every visit starts again from the configured time-out.
    fr->base_to = fr->sm[st].to;
    if (st == STATE_ACTIVE_WORK) {
        int keep = 0;
        // The configured heartbeat interval, in seconds, replaces the row's 60000 ms: 30 gives
        // 30000.
        if (conf_int("vyk.remote.keeptime", &keep) >= 0 && keep > 0)
            fr->base_to = keep * 1000;
    }
    fr->cur_to = fr->base_to;
    proc_tick_inc(fr);
    // A prep may call back into this function: from STATE_CONNECTED it can enter STATE_AUTH, whose
    // inner call starts the 60 s timer, and the outer call then finds the state changed and leaves
    // that timer alone.
    if (fr->sm[st].prep)
        fr->sm[st].prep(fr);
    // A prep that moved the link on, or dropped it, keeps its own timer.
    if (fr->st == st && fr->sm[st].to)
        sys_timer_start(fr->tm, fr->cur_to);
}

// The wait grows with each retry. With a base of 60000 and max_cnt 0, counts 0 to 3 give 60000,
// 120000, 180000 and 240000, and count 4 gives -1, to give up. With max_cnt 3 the limit is 2, so
// two retries are allowed.
int proc_vyk_remote_retry_to(int base, int resend_cnt, int max_cnt)
{
    int limit = max_cnt ? max_cnt - 1 : 4;
    if (resend_cnt >= limit)
        return -1;
    return base * (resend_cnt + 1);
}

void proc_vyk_remote_timer_handler(void *arg)
{
    auto *fr = static_cast<proc_vyk_remote *>(arg);
    // The limit applies only beyond STATE_CONNECTED, where there is a link to give up; connecting
    // itself is tried without end.
    if (fr->st > STATE_CONNECTED) {
        int to = proc_vyk_remote_retry_to(fr->base_to, fr->resend_cnt, fr->max_cnt);
        if (to < 0) {
            log_error("vyk send maximumt!, close fd");
            _vyk_link_err(fr);
            return;
        }
        fr->cur_to = to;
    }
    if (fr->sm[fr->st].timer) {
        // Counted before the step, because the step may change the state, which clears the count;
        // adding afterwards would charge the new state with a retry.
        fr->resend_cnt++;
        fr->sm[fr->st].timer(fr);
    }
}

void proc_vyk_remote_timer_sm_connect(proc_vyk_remote *fr)
{
    // Returns without starting the timer again, so attempts stop while the modem is offline;
    // vyk_remote_modem_st begins anew at the next online report.
    if (!fr->online)
        return;
    log_debug("proc[%s]: connecting to host [%s]", pname(fr), octstr_get_cstr(fr->host));
    read_host_port(fr);
    proc_vyk_remote_notify(fr, REMOTE_STATUS_ISCONNING);
    close_socket(fr);
    proc_tick_inc(fr);
    auto *job = static_cast<connect_job *>(sysbuf_getz(sizeof(connect_job)));
    int rc = -1;
    if (job) {
        // The task works on copies: the loop may change host and port meanwhile.
        job->fr = fr;
        snprintf(job->host, sizeof job->host, "%s", octstr_get_cstr(fr->host));
        job->port = fr->port;
        // The new number makes the result of any earlier attempt stale.
        job->gen = ++fr->connect_gen;
        job->sock = -1;
        // Once the task has started, connect_done gives the job back; if it cannot start, that
        // falls to this function.
        rc = rtu_module_run_asyntask(fr, connect_task, job, connect_done);
        if (rc != 0)
            sysbuf_put(job);
    }
    if (rc != 0) {
        log_error("connect asyntask failed!");
        // Starts the 10 s timer again, since no completion will come to do it.
        proc_vyk_remote_set_state(fr, STATE_CONNECT);
    }
}

namespace {

// While the body cipher is on, anyone on the path could send a plain body:
// only the frames exchanged before there is a key come plain. A refused
// request is answered with the failure result, and nothing is carried out.
bool refuse_plain(proc_vyk_remote *fr, jt808_msg *msg)
{
    uint16_t id = msg->header.id;
    // An empty body passes, as it carries nothing to encrypt, and so do the two answers that come
    // before there is a key.
    if (!vyk_pto_is_encrypt() || msg->header.prop.enc != JT808_ENC_NONE ||
        octstr_len(msg->body) == 0 || id == MSG_ID_REG_RESP || id == MSG_ID_REMOTE_AUTH_DOWNLINK)
        return false;
    log_warning("proc[%s]: plain msg 0x%04x on an encrypted link refused", pname(fr), id);
    octstr *frame = nullptr;
    // An answer is not answered in turn, and before STATE_ACTIVE_WORK a refused frame is dropped
    // in silence.
    if (fr->st == STATE_ACTIVE_WORK && id != MSG_ID_REMOTE_USUAL_RESP) {
        lock_guard_t g(fr->lock);
        if (vyk_pto_general_resp(&fr->msg, msg, 1) == 0)
            frame = jt808_msg_pack(&fr->msg);
    }
    // True tells the caller that msg has been consumed and must not reach the handler.
    jt808_msg_destroy(msg);
    if (frame) {
        _proc_remote_send(fr, frame, VYK_KEEP_NONE);
        octstr_destroy(frame);
    }
    return true;
}

} // namespace

void proc_vyk_remote_sock_handler_data(proc_vyk_remote *fr, const void *data, int len)
{
    // Bytes collect here across calls: two and a half frames give two handler calls, and the half
    // waits for the rest.
    octstr_append_data(fr->data, data, len);
    int sock = fr->sock;
    jt808_msg *msg;
    // A handler may drop the link (the buffer is emptied then) or move the
    // state on; every frame meets the state current at its turn.
    while (fr->sock == sock && (msg = jt808_prot_process(fr->data)) != nullptr) {
        // Looked up anew for each frame, so that a frame right behind the authentication answer
        // already meets the working state's handler.
        auto handler = fr->sm[fr->st].sock_handler;
        if (!handler) {
            jt808_msg_destroy(msg);
            continue;
        }
        if (refuse_plain(fr, msg))
            continue;
        // Placed after both checks, so a dropped or refused frame does not count as a sign of
        // life.
        sys_timer_stop(fr->link_timer);
        handler(fr, msg);
    }
}

// Counts both the messages kept for an answer and the cached ones being worked through; either is
// a reason to put sleep off.
int _vyk_link_has_copies(proc_vyk_remote *fr)
{
    return hashlist_size(fr->msg_hl) > 0 || (fr->caches && list_get_head(fr->caches));
}

void _vyk_link_err(proc_vyk_remote *fr)
{
    if (fr->sock >= 0) {
        sys_timer_stop(fr->caches_timer);
        close_socket(fr);
    }
    // With sleep wanted and nothing left to deliver, the link does not reconnect. If copies
    // remain, it goes on below and connects again to deliver them first.
    if (fr->dosleep && !_vyk_link_has_copies(fr)) {
        sys_timer_start(fr->sleep_timer, 0);
        return;
    }
    // The link is already waiting to connect: going on would report a second disconnect and
    // restart the running 10 s timer.
    if (fr->st == STATE_CONNECT)
        return;
    proc_vyk_remote_notify(fr, REMOTE_STATUS_DISCONNECT);
    sys_timer_stop(fr->link_timer);
    proc_vyk_remote_set_state(fr, STATE_CONNECT);
}

// Stores the bytes as hex text, two characters each, so 16 bytes become 32 characters. Returns -1
// when the string cannot be made, otherwise the result of the store.
int _auth_set_binary_config(const char *name, const uint8_t *bytes, int len)
{
    octstr *v = octstr_create(bytes, len);
    if (!v)
        return -1;
    octstr_binary_to_hex(v, 0);
    int rc = config_manager_set_value(octstr_imm(name), v);
    // Zeroed over its length after the conversion, so the hex text does not stay behind in freed
    // memory.
    memset(v->data, 0, octstr_len(v));
    octstr_destroy(v);
    return rc;
}

// The lock keeps another sender from changing fr->msg halfway through. The frame belongs to the
// caller, and null means it could not be packed.
octstr *_vyk_remote_pack(proc_vyk_remote *fr)
{
    lock_guard_t g(fr->lock);
    return jt808_msg_pack(&fr->msg);
}
