// Fuzz target: the diagnosis service's ISO-TP side fed what ECUs send. A
// client proc in loop "client" holds one doctor; loops "main", "client" and
// "can" never run on threads of their own (this thread pumps them), socket
// pairs stand in for the raw CAN and ISO-TP sockets, and the doctor's time-out
// fires only when a step says so. Each step of the input makes a request
// (data, extra response identifiers, time-out, protocol, channel), answers on
// one of the request's sockets (a "response pending" 7F xx 78 among the
// answers), fires the time-out, switches power mode or a channel, makes a
// socket operation fail.
//
// What must hold: every request the service took is reported exactly once,
// and nothing is reported that was not asked; a request is reported at its
// time-out, and once every identifier has its answer; a report holds no more
// responses than identifiers, never a "response pending", only what the ECU
// sent on a socket of that request, with its identifiers and channel; the request
// goes on the bus once, as given; once reported, none of its sockets is left
// open.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/octstr.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_loop.h"
#include "runtime/rtu_timer.h"
#include "telematics/diag/doctor.h"
#include "telematics/diag/proc_diagnose.h"
#include "vehicle/can/can.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t REQ_ID = 0x18DA00F1u | DIAGNOSE_EFF_FLAG;
constexpr uint32_t RESP_ID = 0x18DAF100u | DIAGNOSE_EFF_FLAG;

[[noreturn]] void wrong(const char *what)
{
    fprintf(stderr, "diagnose: %s\n", what);
    abort();
}

// ------------------------------------------------------------ sockets

struct opened {
    uint32_t rx_id, tx_id;
    int fd, peer;
    unsigned req;  // the request it was opened for
    bool closed;
};

std::vector<opened> socks;
// what the ECU sent: the request and identifier of the socket, the bytes
struct sent_answer {
    unsigned req;
    uint32_t rx_id;
    bytes b;
};
std::vector<sent_answer> answered;
std::vector<bytes> on_bus;
int open_fds;
bool fail_raw, fail_isotp, fail_send, fail_recv;
unsigned running;  // number of the request the service is working on

int pair(int *peer)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    *peer = sv[1];
    return sv[0];
}

int f_raw_open(int)
{
    if (fail_raw)
        return -1;
    int peer = -1;
    int fd = pair(&peer);
    close(peer);
    open_fds++;
    return fd;
}

int f_raw_send(int, const can_frame *)
{
    return 0;
}

int f_isotp_open(int, uint32_t rx, uint32_t tx)
{
    if (fail_isotp)
        return -1;
    int peer = -1;
    int fd = pair(&peer);
    socks.push_back({rx, tx, fd, peer, running, false});
    open_fds++;
    return fd;
}

int f_tp_send(int, const void *data, int len)
{
    if (fail_send)
        return -1;
    const auto *b = static_cast<const uint8_t *>(data);
    on_bus.emplace_back(b, b + len);
    return len;
}

octstr *f_tp_recv(int sock, struct timeval *tv)
{
    uint8_t buf[CAN_TP_MAX_RECV];
    ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 || fail_recv)
        return nullptr;
    tv->tv_sec = 1700000000;
    tv->tv_usec = 0;
    return octstr_create(buf, static_cast<int>(n));
}

void f_close(int sock)
{
    for (opened &o : socks)
        if (o.fd == sock && !o.closed) {
            o.closed = true;
            close(o.peer);
        }
    close(sock);
    open_fds--;
}

const diagnose_io fake_io = {f_raw_open, f_raw_send, f_isotp_open, f_tp_send, f_tp_recv, f_close};

// ------------------------------------------------------------ the client

struct pending {
    unsigned no;
    int channel;
    std::vector<uint32_t> resp_ids;
    bytes data;
};

proc *cli;
doctor *doc;
std::vector<pending> out;  // requests taken, not yet reported (at most one)
unsigned next_no;

void on_report(proc *p, doctor *d)
{
    if (p != cli || d != doc)
        wrong("a report for another client");
    if (out.empty())
        wrong("a report of no request");
    pending q = out.front();
    out.erase(out.begin());
    list *l = doctor_get_resp_list(d);
    int n = l ? list_size(l) : 0;
    if (n > static_cast<int>(q.resp_ids.size()))
        wrong("more responses than identifiers");
    for (int i = 0; i < n; i++) {
        auto *r = static_cast<diagnose_resp *>(list_get_data(l, i));
        const auto *b = reinterpret_cast<const uint8_t *>(octstr_get_cstr(r->data));
        bytes got(b, b + octstr_len(r->data));
        if (got.size() == 3 && got[0] == 0x7F && got[2] == 0x78)
            wrong("a response pending in a report");
        if (r->channel != q.channel)
            wrong("a response on another channel");
        size_t k = 0;
        while (k < q.resp_ids.size() && q.resp_ids[k] != r->id)
            k++;
        if (k == q.resp_ids.size())
            wrong("a response of an identifier not asked");
        bool sent = false;
        for (const auto &a : answered)
            if (a.req == q.no && a.rx_id == r->id && a.b == got)
                sent = true;
        if (!sent)
            wrong("a response the ECU did not send for this request");
    }
}

bool timer_armed()
{
    return doc && (std::atomic_ref<unsigned>(doc->timer->state).load() & 1u);
}

// Only the steps fire the time-out: an armed watcher is taken off libev.
void hold_timer()
{
    if (timer_armed() && ev_is_active(&doc->timer->ev_peer))
        ev_timer_stop(doc->timer->ev_loop, &doc->timer->ev_peer);
}

void pump()
{
    for (int pass = 0; pass < 4; pass++) {
        list *loops = rtu_get_loops();
        for (node *n = loops ? loops->head : nullptr; n; n = n->next) {
            hold_timer();
            ev_run(rtu_loop_ev(static_cast<rtu_loop *>(n->data)), EVRUN_NOWAIT);
        }
        hold_timer();
    }
}

// The time-out expires: a request still out is reported now.
void fire_timer()
{
    if (!timer_armed())
        return;
    bool was_out = !out.empty();
    hold_timer();
    ev_invoke(doc->timer->ev_loop, &doc->timer->ev_peer, EV_TIMER);
    pump();
    if (was_out && !out.empty())
        wrong("a request not reported at its time-out");
}

// Sockets of reported requests are closed; an unreported one holds at most
// one per identifier.
void check_sockets()
{
    int live = 0;
    for (const opened &o : socks) {
        if (o.closed)
            continue;
        live++;
        bool current = !out.empty() && out.front().no == o.req;
        if (!current)
            wrong("a socket left open after its report");
    }
    size_t ids = out.empty() ? 0 : out.front().resp_ids.size();
    if (static_cast<size_t>(live) > ids || open_fds != live)
        wrong("more sockets than the request's identifiers");
}

void forget_closed()
{
    std::vector<opened> keep;
    for (const opened &o : socks)
        if (!o.closed)
            keep.push_back(o);
    socks.swap(keep);
    answered.clear();
}

proc_module_info cli_proc = {"proc-fuzzcli", [] { return static_cast<proc *>(sysbuf_getz(sizeof(proc))); },
                             nullptr, nullptr};

void setup()
{
    fuzz::runtime();
    proc_module_register(&cli_proc);
    proc_module_diagnose_register();
    fuzz::manager_config("main,client,can");
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("fuzzcli", "cli", "client");
    if (!m || !m->proc)
        abort();
    cli = m->proc;
    sys_state.store(SYS_STATE_RUN);
    diagnose_set_io(&fake_io);
    doc = doctor_create(cli, on_report);
    if (!doc)
        abort();
}

void post_powermode(int on)
{
    event_app_powermode r{};
    r.on = on;
    event_post<EVENT_APP_POWERMODE>(r);
    pump();
}

void post_can(int channel, int status, int ifindex)
{
    event_app_can_status r{};
    r.channel = channel;
    r.status = status;
    r.ifindex = ifindex;
    event_post<EVENT_APP_CAN_STATUS>(r);
    pump();
}

// The request's end, whatever it waits for: every report is in.
void finish()
{
    if (!out.empty())
        doctor_send_report(doc);
    pump();
    if (!out.empty())
        wrong("a request never reported");
    check_sockets();
    forget_closed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    fuzz::reader in{data, size};
    fail_raw = fail_isotp = fail_send = fail_recv = false;
    on_bus.clear();
    post_powermode(1);
    post_can(2, CAN_STATUS_NORMAL, 3);
    post_can(1, CAN_STATUS_NORMAL, 4);
    while (in.n > 0) {
        uint8_t op = in.u8();
        switch (op % 10) {
        case 0:
        case 1: {
            // a request
            uint8_t how = in.u8();
            bytes req;
            if (how & 0x80) {
                req.assign(static_cast<size_t>(in.u8()) << 4 | 1, 0x22);  // up to 4081
                if (how & 0x40)
                    req.resize(4096, 0x22);
            } else {
                std::string s = in.bytes(32);
                req.assign(s.begin(), s.end());
            }
            int extra = in.u8() % 24;
            int timeout = (how & 3) == 0 ? 0 : (how & 3) == 1 ? -1 : static_cast<int>(in.u8()) * 40;
            static const char *protocols[] = {"15765", "15765", "15765", "iso", "", "1576"};
            const char *protocol = protocols[(how >> 2) % 6];
            int channel = (how & 0x20) ? 1 : (how & 0x10) ? 5 : 2;
            diagnose_req *r = diagnose_req_create(protocol, channel, REQ_ID, req.data(),
                                                  static_cast<int>(req.size()), RESP_ID, timeout);
            if (!r)
                wrong("a request not made");
            std::vector<uint32_t> ids{RESP_ID};
            for (int i = 0; i < extra; i++) {
                uint32_t id = RESP_ID + 1 + static_cast<uint32_t>(i);
                if (diagnose_req_add_resp_id(r, id) == 0)
                    ids.push_back(id);
                else if (ids.size() < DIAGNOSE_RESP_MAX)
                    wrong("an identifier refused below the limit");
            }
            size_t before = on_bus.size();
            bool busy = !out.empty();
            unsigned no = ++next_no;
            running = no;
            if (doctor_do_diagnose(doc, r) == 0) {
                if (busy)
                    wrong("a second request taken while one is out");
                if (req.empty() || req.size() > 4095)
                    wrong("a request the bus cannot carry taken");
                out.push_back({no, channel, ids, req});
                pump();
                if (on_bus.size() > before + 1)
                    wrong("a request sent more than once");
                if (on_bus.size() == before + 1 && on_bus.back() != req)
                    wrong("a request sent other than asked");
            } else if (!busy && !req.empty() && req.size() <= 4095) {
                wrong("an idle doctor refused a request");
            }
            diagnose_req_destroy(r);
            break;
        }
        case 2:
        case 3:
        case 4: {
            // an ECU answers on one of the open sockets
            std::vector<size_t> live;
            for (size_t i = 0; i < socks.size(); i++)
                if (!socks[i].closed)
                    live.push_back(i);
            uint8_t pick = in.u8();
            bytes b;
            if (op & 0x10) {
                b = {0x7F, in.u8(), 0x78};  // response pending
            } else {
                std::string s = in.bytes(48);
                b.assign(s.begin(), s.end());
            }
            if (live.empty() || b.empty())
                break;
            opened &o = socks[live[pick % live.size()]];
            if (send(o.peer, b.data(), b.size(), MSG_DONTWAIT) == static_cast<ssize_t>(b.size()))
                answered.push_back({o.req, o.rx_id, b});
            pump();
            // every identifier's answer in (a pending one is none): reported
            if (!out.empty()) {
                size_t finals = 0;
                for (const auto &a : answered)
                    if (a.req == out.front().no && !(a.b.size() == 3 && a.b[0] == 0x7F && a.b[2] == 0x78))
                        finals++;
                if (finals >= out.front().resp_ids.size())
                    wrong("every answer in and no report");
            }
            break;
        }
        case 5:
            fire_timer();
            break;
        case 6:
            post_powermode(in.u8() & 1);
            break;
        case 7: {
            uint8_t b = in.u8();
            static const int st[] = {CAN_STATUS_NORMAL, CAN_STATUS_LISTEN_ONLY, CAN_STATUS_BUSOFF,
                                     CAN_STATUS_DISABLE};
            post_can(b & 3, st[(b >> 2) & 3], 3 + (b >> 4));
            break;
        }
        case 8: {
            uint8_t b = in.u8();
            fail_raw = b & 1;
            fail_isotp = b & 2;
            fail_send = b & 4;
            fail_recv = b & 8;
            break;
        }
        default:
            fire_timer();
            break;
        }
        check_sockets();
    }
    fail_raw = fail_isotp = fail_send = fail_recv = false;
    finish();
    return 0;
}
