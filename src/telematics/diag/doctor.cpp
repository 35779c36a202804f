// The diagnosis service: the doctor interface of its clients and the proc
// "proc-diagnose" on loop "can" that carries their requests out.
//
// A request is reported once. Every report happens on loop "can": the
// client's time-out timer hands the doctor over there instead of closing
// sockets that loop "can" watches. The service lock guards the doctor's state
// between the client's thread (doctor_do_diagnose, doctor_destroy, the
// timer) and loop "can"; a hand-over that finds the request reported already
// is dropped.
#include "telematics/diag/proc_diagnose.h"

#include <unistd.h>
#include <cstring>
#include <string>
#include <linux/can.h>

#include "base/hashlist.h"
#include "base/list.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "vehicle/can/can.h"

namespace {

using doctor_svc::can_channel;

// ------------------------------------------------------------ sockets

int layer_isotp_open(int ifindex, uint32_t rx_id, uint32_t tx_id)
{
    struct tp t = {rx_id, tx_id};
    return can_isotp_open(ifindex, &t, nullptr, 1);
}

void layer_close(int sock)
{
    close(sock);
}

const diagnose_io layer_io = {can_raw_open, can_send, layer_isotp_open,
                              can_tp_send,  can_tp_recv_with_time, layer_close};
const diagnose_io *io = &layer_io;

// ------------------------------------------------------------ state

// What goes to loop "can": a request to run or the expiry of its time-out.
enum { MSG_RUN = 1, MSG_EXPIRE = 2 };

struct doctor_msg {
    int op;
    doctor *doc;
    unsigned gen;  // the request it is about
};

proc_diagnose *s_service;

// The doctor whose report callback runs on this thread, if any.
thread_local const doctor *t_in_report;
// How long a request waits for the end of its doctor's report on loop "can"
// (bounded, so that a stuck report refuses the request instead).
constexpr int REPORT_WAIT_STEP_US = 500;
constexpr int REPORT_WAIT_STEPS = 10000;

const char *pname(proc *p)
{
    return p ? octstr_get_cstr(p->name) : "";
}

void free_responses(list *l)
{
    while (l && list_size(l) > 0) {
        auto *r = static_cast<diagnose_resp *>(list_retrieve(l, 1));
        octstr_destroy(r->data);
        sysbuf_put(r);
    }
}

void doctor_free(doctor *doc)
{
    rtu_timer_destroy(doc->timer);
    free_responses(doc->resp_list);
    list_destroy(doc->resp_list);
    diagnose_req_destroy(doc->req);
    sysbuf_put(doc);
}

// Under the service lock: a dying doctor with nothing out any more is
// released by its own timer, on the client's loop, where its expiry could
// otherwise still be running.
void release_if_done_locked(doctor *doc)
{
    if (doc->dying && !doc->freeing && doc->ctrl.status == ST_IDLE && doc->inflight == 0) {
        doc->freeing = 1;
        rtu_timer_start_after(doc->timer, 0.0);
    }
}

int post_msg(doctor *doc, int op, unsigned gen)
{
    auto *m = static_cast<doctor_msg *>(sysbuf_getz(sizeof(doctor_msg)));
    m->op = op;
    m->doc = doc;
    m->gen = gen;
    if (proc_send_data(s_service, m) != 0) {
        sysbuf_put(m);
        return -1;
    }
    return 0;
}

// The client's timer: the time-out of the request, or the doctor's release.
void doctor_timer_handler(void *arg)
{
    auto *doc = static_cast<doctor *>(arg);
    lock *l = doctor_service_lock();
    mutexlock(l);
    if (doc->freeing) {
        unlock(l);
        doctor_free(doc);
        return;
    }
    if (doc->ctrl.status != ST_REQUESTING || doc->reporting || !s_service) {
        unlock(l);
        return;
    }
    unsigned gen = doc->gen;
    doc->inflight++;
    unlock(l);
    if (post_msg(doc, MSG_EXPIRE, gen) != 0) {
        // Loop "can" could not take it: look again in a second.
        mutexlock(l);
        doc->inflight--;
        unlock(l);
        log_error("proc[%s]: diagnose time out can not be handed over", pname(doc->p));
        rtu_timer_start_after(doc->timer, 1.0);
    }
}

// ------------------------------------------------------------ the service

void close_sockets(proc_diagnose *svc, doctor *doc)
{
    for (int i = 0; i < doc->num_sock; i++) {
        int fd = doc->sock[i];
        if (svc) {
            rtu_module_unregister_fd(svc, fd);
            hashlist_remove_int(svc->sock_list, fd);
        }
        io->close(fd);
        doc->sock[i] = -1;
    }
    doc->num_sock = 0;
}

can_channel *find_channel(proc_diagnose *svc, int channel)
{
    return static_cast<can_channel *>(hashlist_find_int(svc->channel_list, channel));
}

void on_socket(int fd, void *arg);

// Sends the request: MCU2 is told which channel a request goes to, then one
// ISO-TP socket per response identifier listens, and the request goes out
// on the last of them.
void diagnose_run(proc_diagnose *svc, doctor *doc)
{
    diagnose_req *req = doc->req;
    if (!svc->on) {
        log_warning("proc[%s]: current power mode is off", pname(svc));
        doctor_send_report(doc);
        return;
    }
    if (!req->protocol || octstr_str_case_compare(req->protocol, DIAGNOSE_PROTOCOL_ISOTP) != 0) {
        doctor_send_report(doc);
        log_error("proc[%s]: diagnose protocol is not supported", pname(svc));
        return;
    }
    can_channel *ch = find_channel(svc, req->channel);
    can_channel *mcu2 = find_channel(svc, DIAGNOSE_MCU2_CHANNEL);
    if (!ch || !mcu2) {
        doctor_send_report(doc);
        return;
    }
    log_debug("diagnose send channel[%d]", req->channel);
    int raw = io->raw_open(mcu2->ifindex);
    if (raw < 0) {
        log_error("proc[%s]:  open raw socket fail", pname(svc));
        doctor_send_report(doc);
        return;
    }
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = 1;
    f.can_dlc = 2;
    f.data[0] = static_cast<uint8_t>(req->channel);
    f.data[1] = 2;
    io->raw_send(raw, &f);
    io->close(raw);

    for (int i = 0; i < req->num_resp; i++) {
        int fd = io->isotp_open(ch->ifindex, req->resp_id[i], req->req_id);
        if (fd < 0) {
            log_error("proc[%s]:  open isotp socket fail", pname(svc));
            doctor_send_report(doc);
            return;
        }
        log_debug("proc[%s]: diagnose open socket [[%d]]!", pname(svc), fd);
        doc->sock[doc->num_sock++] = fd;
        hashlist_add_int(svc->sock_list, doc, fd);
        if (rtu_module_register_fd(svc, fd, on_socket, svc) != 0) {
            doctor_send_report(doc);
            return;
        }
    }
    doc->num_resp = req->num_resp;
    int len = octstr_len(req->req_data);
    const char *data = octstr_get_cstr(req->req_data);
    if (io->tp_send(doc->sock[doc->num_sock - 1], data, len) < 0) {
        log_error("proc[%s]: send tp can data failed!", pname(svc));
        doctor_send_report(doc);
        return;
    }
    if (req->timeout > 0)
        rtu_timer_start_after(doc->timer, req->timeout / 1000.0);
}

std::string hex_text(const octstr *os)
{
    static const char digits[] = "0123456789abcdef";
    int n = octstr_len(os);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(octstr_get_cstr(os));
    std::string s;
    s.reserve(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; i++) {
        if (i)
            s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

void on_socket(int fd, void *arg)
{
    auto *svc = static_cast<proc_diagnose *>(arg);
    auto *doc = static_cast<doctor *>(hashlist_find_int(svc->sock_list, fd));
    if (!doc) {
        log_error("proc[%s]: can not find doctor for socket [%d]", pname(svc), fd);
        rtu_module_unregister_fd(svc, fd);
        io->close(fd);
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    octstr *data = io->tp_recv(fd, &tv);
    if (!data) {
        log_error("proc[%s]: read tp can data faild!", pname(svc));
        doctor_send_report(doc);
        return;
    }
    const uint8_t *b = reinterpret_cast<const uint8_t *>(octstr_get_cstr(data));
    if (diagnose_resp_is_pending(b, octstr_len(data))) {
        octstr_destroy(data);
        log_debug("again wait for 5s");
        rtu_timer_start_after(doc->timer, DIAGNOSE_PENDING_WAIT_MS / 1000.0);
        return;
    }
    uint32_t id = 0;
    for (int i = 0; i < doc->num_sock; i++)
        if (doc->sock[i] == fd)
            id = doc->req->resp_id[i];
    auto *r = static_cast<diagnose_resp *>(sysbuf_getz(sizeof(diagnose_resp)));
    r->channel = doc->req->channel;
    r->id = id;
    r->data = data;
    r->time = static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
    list_append(doc->resp_list, r);
    log_debug("proc[%s]: tp message received, chann[%d] id [0x%x] len [%d], data [%s]!",
              pname(svc), r->channel, id, octstr_len(data), hex_text(data).c_str());
    if (--doc->num_resp <= 0)
        doctor_send_report(doc);
}

void on_can_status(event_record_t<EVENT_APP_CAN_STATUS> *e, proc *p)
{
    auto *svc = static_cast<proc_diagnose *>(p);
    if (!e)
        return;
    can_channel *ch = find_channel(svc, e->channel);
    switch (e->status) {
    case CAN_STATUS_NORMAL:
        if (ch) {
            ch->ifindex = e->ifindex;
            return;
        }
        ch = static_cast<can_channel *>(sysbuf_getz(sizeof(can_channel)));
        if (!ch) {
            log_debug("proc[%s]: cann't get buffer!", pname(p));
            return;
        }
        ch->channel = e->channel;
        ch->ifindex = e->ifindex;
        log_debug("proc[%s]: add channel [%d] before, add in channel_list", pname(p), e->channel);
        hashlist_add_int(svc->channel_list, ch, e->channel);
        return;
    case CAN_STATUS_LISTEN_ONLY:
    case CAN_STATUS_BUSOFF:
    case CAN_STATUS_DISABLE:
        if (!ch)
            return;
        hashlist_remove_int(svc->channel_list, e->channel);
        sysbuf_put(ch);
        return;
    default:
        return;
    }
}

void on_powermode(event_record_t<EVENT_APP_POWERMODE> *e, proc *p)
{
    if (!e)
        return;
    static_cast<proc_diagnose *>(p)->on = e->on;
    log_debug("proc[%s]: powermode status is [%s]!", pname(p), e->on ? "on" : "off");
}

void on_suspend(event *, proc *) {}
void on_resume(event *, proc *) {}

const proc_ops diagnose_ops = {proc_diagnose_prepare, proc_diagnostic_callback, nullptr, nullptr};
proc_module_info diagnose_info = {"proc-diagnose", proc_diagnose_create, nullptr, nullptr};

}  // namespace

// ------------------------------------------------------------ the proc type

lock *doctor_service_lock()
{
    // Made on first use, which the registration makes sure happens before
    // any loop runs; thread-safe in any case.
    static lock *l = lock_create(0, 0);
    return l;
}

void proc_module_diagnose_register()
{
    doctor_service_lock();
    proc_module_register(&diagnose_info);
}

proc *proc_diagnose_create()
{
    auto *me = static_cast<proc_diagnose *>(sysbuf_getz(sizeof(proc_diagnose)));
    if (!me)
        return nullptr;
    me->ops = &diagnose_ops;
    return me;
}

int proc_diagnose_prepare(proc *p)
{
    auto *svc = static_cast<proc_diagnose *>(p);
    svc->channel_list = hashlist_create();
    svc->sock_list = hashlist_create();
    proc_event_subscribe<EVENT_APP_CAN_STATUS, on_can_status>(p);
    proc_event_subscribe<EVENT_APP_POWERMODE, on_powermode>(p);
    proc_event_subscribe<EVENT_APP_SUSPEND, on_suspend>(p);
    proc_event_subscribe<EVENT_APP_RESUME, on_resume>(p);
    return 0;
}

void proc_diagnostic_callback(proc *p, void *data)
{
    auto *svc = static_cast<proc_diagnose *>(p);
    auto *m = static_cast<doctor_msg *>(data);
    if (!m)
        return;
    doctor *doc = m->doc;
    int op = m->op;
    unsigned gen = m->gen;
    sysbuf_put(m);

    lock *l = doctor_service_lock();
    mutexlock(l);
    doc->inflight--;
    // Only the request the hand-over was made for, and only while nothing
    // has reported it: a time-out that a response or a pending answer
    // overtook (its timer armed again) is dropped.
    bool current = doc->ctrl.status == ST_REQUESTING && !doc->reporting && doc->gen == gen;
    bool dying = doc->dying;
    if (!current) {
        release_if_done_locked(doc);
        unlock(l);
        return;
    }
    unlock(l);
    if (op == MSG_EXPIRE) {
        if (!rtu_timer_status(doc->timer))
            doctor_send_report(doc);
    } else if (dying) {
        doctor_send_report(doc);
    } else {
        diagnose_run(svc, doc);
    }
    mutexlock(l);
    release_if_done_locked(doc);
    unlock(l);
}

void doctor_send_report(doctor *doc)
{
    if (!doc)
        return;
    lock *l = doctor_service_lock();
    mutexlock(l);
    if (doc->ctrl.status != ST_REQUESTING || doc->reporting) {
        unlock(l);
        return;
    }
    doc->reporting = 1;
    bool dying = doc->dying;
    unlock(l);

    rtu_timer_stop(doc->timer);
    close_sockets(s_service, doc);
    diagnose_req_destroy(doc->req);
    doc->req = nullptr;
    if (!dying && doc->cb) {
        t_in_report = doc;
        doc->cb(doc->p, doc);
        t_in_report = nullptr;
    }
    free_responses(doc->resp_list);
    mutexlock(l);
    doc->ctrl.status = ST_IDLE;
    doc->reporting = 0;
    release_if_done_locked(doc);
    unlock(l);
}

int diagnose_resp_is_pending(const uint8_t *data, int len)
{
    return data && len == 3 && data[0] == 0x7F && data[2] == 0x78;
}

proc_diagnose *proc_diagnose_service()
{
    lock *l = doctor_service_lock();
    mutexlock(l);
    proc_diagnose *svc = s_service;
    unlock(l);
    return svc;
}

void diagnose_set_io(const diagnose_io *table)
{
    io = table ? table : &layer_io;
}

// ------------------------------------------------------------ clients

doctor *doctor_create(proc *p, doctor_report_func cb)
{
    if (!p || !cb)
        return nullptr;
    lock *l = doctor_service_lock();
    if (!l)
        return nullptr;
    lock_guard_t guard(l);
    if (!s_service) {
        proc *sp = proc_create("diagnose");
        if (sp && proc_start(sp) == 0) {
            s_service = static_cast<proc_diagnose *>(sp);
        } else {
            // Never bound to a loop: nothing but the record names it.
            if (sp)
                sysbuf_put(sp);
            log_error("can not find proc [diagnose].");
            return nullptr;
        }
    }
    auto *doc = static_cast<doctor *>(sysbuf_getz(sizeof(doctor)));
    doc->p = p;
    doc->cb = cb;
    doc->ctrl.status = ST_IDLE;
    for (int &s : doc->sock)
        s = -1;
    doc->timer = rtu_timer_create(p, 0.0, 0.0, doctor_timer_handler, doc);
    doc->resp_list = list_create();
    if (!doc->timer || !doc->resp_list) {
        rtu_timer_destroy(doc->timer);
        list_destroy(doc->resp_list);
        sysbuf_put(doc);
        return nullptr;
    }
    return doc;
}

void doctor_destroy(doctor *doc)
{
    if (!doc)
        return;
    lock *l = doctor_service_lock();
    mutexlock(l);
    doc->dying = 1;
    release_if_done_locked(doc);
    unlock(l);
}

diagnose_req *diagnose_req_create(const char *protocol, int channel, uint32_t req_id,
                                  const uint8_t *data, int len, uint32_t resp_id, int timeout)
{
    if (len < 0 || (len > 0 && !data))
        return nullptr;
    auto *req = static_cast<diagnose_req *>(sysbuf_getz(sizeof(diagnose_req)));
    req->protocol = octstr_str_create(protocol);
    req->channel = channel;
    req->req_id = req_id;
    req->resp_id[0] = resp_id;
    req->num_resp = 1;
    req->req_data = octstr_create(data, len);
    req->timeout = timeout;
    return req;
}

int diagnose_req_add_resp_id(diagnose_req *req, uint32_t id)
{
    if (!req || req->num_resp < 0 || req->num_resp >= DIAGNOSE_RESP_MAX)
        return -1;
    req->resp_id[req->num_resp++] = id;
    return 0;
}

void diagnose_req_destroy(diagnose_req *req)
{
    if (!req)
        return;
    octstr_destroy(req->protocol);
    octstr_destroy(req->req_data);
    sysbuf_put(req);
}

namespace {

diagnose_req *req_copy(const diagnose_req *req)
{
    auto *c = static_cast<diagnose_req *>(sysbuf_getz(sizeof(diagnose_req)));
    *c = *req;
    c->protocol = octstr_duplicate(req->protocol);
    c->req_data = octstr_duplicate(req->req_data);
    return c;
}

// A request the service can send: 1 to 20 response identifiers and 1 to
// 4095 bytes (an ISO-TP message on classic CAN).
bool req_valid(const diagnose_req *req)
{
    int len = octstr_len(req->req_data);
    return req->num_resp >= 1 && req->num_resp <= DIAGNOSE_RESP_MAX && len >= 1 && len <= 4095;
}

}  // namespace

int doctor_do_diagnose(doctor *doc, const diagnose_req *req)
{
    if (!doc || !req || !req_valid(req))
        return -1;
    lock *l = doctor_service_lock();
    mutexlock(l);
    // A client that makes its next request as soon as its report reaches its
    // own loop may call while loop "can" still finishes that report: wait
    // for its end rather than refuse, which the client would take for an
    // unanswered request. From inside the report callback the doctor stays
    // busy.
    if (t_in_report != doc) {
        for (int i = 0; doc->reporting && i < REPORT_WAIT_STEPS; i++) {
            unlock(l);
            usleep(REPORT_WAIT_STEP_US);
            mutexlock(l);
        }
    }
    if (!s_service || doc->dying || doc->ctrl.status != ST_IDLE) {
        unlock(l);
        return -1;
    }
    diagnose_req_destroy(doc->req);
    doc->req = req_copy(req);
    doc->ctrl.status = ST_REQUESTING;
    doc->gen++;
    doc->inflight++;
    free_responses(doc->resp_list);
    unsigned gen = doc->gen;
    unlock(l);
    int ret = post_msg(doc, MSG_RUN, gen);
    if (ret != 0) {
        mutexlock(l);
        doc->inflight--;
        doc->ctrl.status = ST_IDLE;
        diagnose_req_destroy(doc->req);
        doc->req = nullptr;
        unlock(l);
    }
    return ret;
}

list *doctor_get_resp_list(doctor *doc)
{
    return doc ? doc->resp_list : nullptr;
}
