// The diagnosis service in-process: loops "main", "client" and "can" that
// never run on threads of their own (this thread is theirs: the test pumps
// each once at a time), socket pairs in place of the ISO-TP and raw CAN
// sockets (this host has no SocketCAN), and the doctor's time-out timer fired
// by a clock of the test's, so that the time-out arithmetic is exact.
#include <gtest/gtest.h>

#include <ev.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/lock.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"
#include "telematics/diag/doctor.h"
#include "telematics/diag/proc_diagnose.h"
#include "vehicle/can/can.h"

namespace {

using bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ the test's clock

// Tracks the doctor's timer: a start is due its time from the clock's now.
// The timer's libev watcher is stopped as soon as it is seen armed, so that
// only this clock ever fires it.
struct vclock {
    double now_ms = 0;
    rtu_timer *t = nullptr;
    unsigned gen = 0;
    bool armed = false;
    double due = 0;

    static unsigned state(rtu_timer *t) { return std::atomic_ref<unsigned>(t->state).load(); }

    void watch(rtu_timer *timer)
    {
        t = timer;
        gen = state(t) >> 1;
        armed = false;
    }
    void sync()
    {
        if (!t)
            return;
        unsigned st = state(t);
        if ((st >> 1) != gen) {
            gen = st >> 1;
            armed = st & 1;
            if (armed)
                due = now_ms + t->after * 1000.0;
        } else if (!(st & 1)) {
            armed = false;
        }
        if (armed)
            ev_timer_stop(t->ev_loop, &t->ev_peer);
    }
    // Fires the timer when it is due up to now + ms.
    bool advance(double ms, const std::function<void()> &pump)
    {
        double end = now_ms + (ms > 0 ? ms : 0);
        bool fired = false;
        for (;;) {
            sync();
            if (!armed || due > end + 1e-6)
                break;
            now_ms = due;
            armed = false;
            ev_invoke(t->ev_loop, &t->ev_peer, EV_TIMER);
            fired = true;
            pump();
        }
        now_ms = end;
        sync();
        return fired;
    }
};

// ------------------------------------------------------------ sockets of the test

struct opened {
    int ifindex;
    uint32_t rx_id, tx_id;
    int fd, peer;
};

struct fake_net {
    std::vector<opened> isotp;
    std::vector<std::pair<int, can_frame>> frames;  // ifindex, frame
    std::vector<bytes> sent;                         // requests, in order
    std::vector<int> sent_fd;
    std::map<int, int> raw_ifindex;                  // raw fd -> ifindex
    int open_fds = 0;
    int fail_raw = 0, fail_isotp_at = -1, fail_send = 0, fail_recv = 0;
};
fake_net *net;

int pair(int *peer)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return -1;
    *peer = sv[1];
    return sv[0];
}

int f_raw_open(int ifindex)
{
    if (net->fail_raw)
        return -1;
    int peer = -1;
    int fd = pair(&peer);
    close(peer);
    net->raw_ifindex[fd] = ifindex;
    net->open_fds++;
    return fd;
}

int f_raw_send(int sock, const can_frame *f)
{
    net->frames.push_back({net->raw_ifindex[sock], *f});
    return 0;
}

int f_isotp_open(int ifindex, uint32_t rx, uint32_t tx)
{
    if (net->fail_isotp_at == static_cast<int>(net->isotp.size()))
        return -1;
    int peer = -1;
    int fd = pair(&peer);
    net->isotp.push_back({ifindex, rx, tx, fd, peer});
    net->open_fds++;
    return fd;
}

int f_tp_send(int sock, const void *data, int len)
{
    if (net->fail_send)
        return -1;
    const uint8_t *b = static_cast<const uint8_t *>(data);
    net->sent.emplace_back(b, b + len);
    net->sent_fd.push_back(sock);
    return len;
}

octstr *f_tp_recv(int sock, struct timeval *tv)
{
    uint8_t buf[CAN_TP_MAX_RECV];
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n < 0 || net->fail_recv)
        return nullptr;
    tv->tv_sec = 1700000000;
    tv->tv_usec = 250000;
    return octstr_create(buf, static_cast<int>(n));
}

void f_close(int sock)
{
    net->raw_ifindex.erase(sock);
    close(sock);
    net->open_fds--;
}

const diagnose_io fake_io = {f_raw_open, f_raw_send, f_isotp_open, f_tp_send, f_tp_recv, f_close};

// ------------------------------------------------------------ reports

struct resp_seen {
    int channel;
    uint32_t id;
    bytes data;
    double time;
};

struct report {
    proc *p;
    std::vector<resp_seen> resps;
    double at_ms;
    int busy_retry;  // doctor_do_diagnose's result from inside the callback
};

std::vector<report> reports;
vclock *clk;
const diagnose_req *retry_req;
const diagnose_req *handover_req;
std::thread handover;
std::atomic<int> handover_result{-2};

void on_report(proc *p, doctor *doc)
{
    report r{p, {}, clk ? clk->now_ms : 0, 0};
    list *l = doctor_get_resp_list(doc);
    for (node *n = l ? l->head : nullptr; n; n = n->next) {
        auto *d = static_cast<diagnose_resp *>(n->data);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(octstr_get_cstr(d->data));
        r.resps.push_back({d->channel, d->id, bytes(b, b + octstr_len(d->data)), d->time});
    }
    if (retry_req)
        r.busy_retry = doctor_do_diagnose(doc, retry_req);
    if (handover_req) {
        // As a client on another loop does: the report handed over, the next
        // request made there at once, while this callback has yet to return.
        handover = std::thread([doc]() { handover_result = doctor_do_diagnose(doc, handover_req); });
        usleep(50000);
    }
    reports.push_back(r);
}

// Whether another thread can take the service lock now.
bool lock_free_elsewhere()
{
    auto f = std::async(std::launch::async, []() {
        lock *l = doctor_service_lock();
        if (trymutexlock(l) != 0)
            return false;
        unlock(l);
        return true;
    });
    return f.get();
}

constexpr uint32_t REQ = 0x18DA00F1u | DIAGNOSE_EFF_FLAG;
constexpr uint32_t RESP = 0x18DAF100u | DIAGNOSE_EFF_FLAG;

// ------------------------------------------------------------ the fixture

class Doctor : public ::testing::Test {
public:  // the rows' actions call the helpers
    void SetUp() override
    {
        net = &fnet;
        clk = &clock;
        reports.clear();
        retry_req = nullptr;
        handover_req = nullptr;
        diagnose_set_io(&fake_io);
    }
    void TearDown() override
    {
        // The doctor goes, so that nothing is left behind (a request still
        // out is finished first); its release is the timer's, on loop
        // "client", which the pump runs.
        clock.t = nullptr;
        for (doctor *d : {doc, other}) {
            if (!d)
                continue;
            doctor_send_report(d);
            doctor_destroy(d);
        }
        pump();
        diagnose_set_io(nullptr);
        for (auto &o : fnet.isotp)
            close(o.peer);
        clk = nullptr;
        net = nullptr;
    }

    // Loops and the client proc "cli" (in loop "client"); the service type
    // registered unless told otherwise.
    void start(const char *loops = "main,client,can", bool register_service = true)
    {
        rt_capture_log();
        rtu_register_sys_evops();
        event_catalogue_register();
        rt_register_probe();
        if (register_service)
            proc_module_diagnose_register();
        rt_setup_config(loops, 0,
                        "<task><module type=\"probe\" name=\"cli\" loop=\"client\" "
                        "active=\"1\"/></task>");
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        rtu_load_modconf();
        rtu_module *m = rtu_get_module("cli");
        ASSERT_TRUE(m && m->proc);
        cli = m->proc;
        ASSERT_EQ(0, rtu_module_prepare(m));
        sys_state.store(SYS_STATE_RUN);
    }

    // The usual client: a doctor with the box awake and channel 2 up.
    void ready(int ifindex2 = 3)
    {
        doc = doctor_create(cli, on_report);
        ASSERT_NE(nullptr, doc);
        clock.watch(doc->timer);
        powermode(1);
        can_status(2, CAN_STATUS_NORMAL, ifindex2);
    }

    void pump()
    {
        for (int pass = 0; pass < 4; pass++) {
            list *loops = rtu_get_loops();
            for (node *n = loops ? loops->head : nullptr; n; n = n->next)
                ev_run(rtu_loop_ev(static_cast<rtu_loop *>(n->data)), EVRUN_NOWAIT);
            clock.sync();
        }
    }
    void advance(double ms)
    {
        clock.advance(ms, [this]() { pump(); });
    }

    void powermode(int on)
    {
        event_app_powermode r{};
        r.on = on;
        event_post<EVENT_APP_POWERMODE>(r);
        pump();
    }
    void can_status(int channel, int status, int ifindex)
    {
        event_app_can_status r{};
        r.channel = channel;
        r.ifindex = ifindex;
        r.status = status;
        event_post<EVENT_APP_CAN_STATUS>(r);
        pump();
    }

    int request(const bytes &data, int timeout = 3000, const char *protocol = "15765",
                int channel = 2, int extra_resp = 0)
    {
        diagnose_req *req = diagnose_req_create(protocol, channel, REQ, data.data(),
                                                static_cast<int>(data.size()), RESP, timeout);
        for (int i = 0; i < extra_resp; i++)
            diagnose_req_add_resp_id(req, RESP + 1 + static_cast<uint32_t>(i));
        int r = doctor_do_diagnose(doc, req);
        diagnose_req_destroy(req);
        pump();
        return r;
    }

    // The ECU answers on the socket of the idx-th response identifier opened.
    void answer(const bytes &b, size_t idx = 0)
    {
        ASSERT_LT(idx, fnet.isotp.size());
        ASSERT_EQ(static_cast<ssize_t>(b.size()),
                  send(fnet.isotp[idx].peer, b.data(), b.size(), 0));
        pump();
    }
    // The newest request's sockets (the earlier requests' are closed).
    size_t last_socket(size_t back = 0) { return fnet.isotp.size() - 1 - back; }

    fake_net fnet;
    vclock clock;
    proc *cli = nullptr;
    doctor *doc = nullptr;
    doctor *other = nullptr;
};

// ------------------------------------------------------------ creation and the lock

TEST_F(Doctor, CreateMakesOneServiceInLoopCanAndReleasesTheLock)
{
    start();
    EXPECT_EQ(nullptr, proc_diagnose_service());
    doctor *a = doc = doctor_create(cli, on_report);
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(lock_free_elsewhere());
    proc_diagnose *svc = proc_diagnose_service();
    ASSERT_NE(nullptr, svc);
    EXPECT_STREQ("can", rtu_loop_name(static_cast<rtu_module *>(svc)->loop));
    EXPECT_EQ(a->p, cli);
    EXPECT_EQ(ST_IDLE, static_cast<int>(a->ctrl.status));
    EXPECT_EQ(0, list_size(doctor_get_resp_list(a)));
    doctor *b = other = doctor_create(cli, on_report);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(svc, proc_diagnose_service());
    EXPECT_TRUE(lock_free_elsewhere());
    // Refused arguments touch neither the lock nor the service.
    EXPECT_EQ(nullptr, doctor_create(nullptr, on_report));
    EXPECT_EQ(nullptr, doctor_create(cli, nullptr));
    EXPECT_TRUE(lock_free_elsewhere());
    EXPECT_EQ(0, rt_log_count("can not find proc [diagnose]."));
}

TEST_F(Doctor, CreateWithoutTheServiceTypeFailsAndReleasesTheLock)
{
    start("main,client,can", false);
    EXPECT_EQ(nullptr, doctor_create(cli, on_report));
    EXPECT_TRUE(lock_free_elsewhere());
    EXPECT_EQ(1, rt_log_count("can not find proc [diagnose]."));
    EXPECT_EQ(nullptr, proc_diagnose_service());
}

TEST_F(Doctor, CreateWithoutLoopCanFailsAndReleasesTheLock)
{
    start("main,client");
    EXPECT_EQ(nullptr, doctor_create(cli, on_report));
    EXPECT_TRUE(lock_free_elsewhere());
    EXPECT_EQ(nullptr, doctor_create(cli, on_report));
    EXPECT_TRUE(lock_free_elsewhere());
    EXPECT_EQ(2, rt_log_count("can not find proc [diagnose]."));
    EXPECT_EQ(nullptr, proc_diagnose_service());
}

// ------------------------------------------------------------ refusals

TEST_F(Doctor, RequestsTheServiceCannotTakeAreRefused)
{
    start();
    ready();
    uint8_t one = 0x22;
    bytes big(4096, 0x22);
    struct row {
        const char *what;
        diagnose_req *req;
    } rows[] = {
        {"no request", nullptr},
        {"no data", diagnose_req_create("15765", 2, REQ, nullptr, 0, RESP, 3000)},
        {"past 4095 bytes", diagnose_req_create("15765", 2, REQ, big.data(), 4096, RESP, 3000)},
        {"no response identifier", diagnose_req_create("15765", 2, REQ, &one, 1, RESP, 3000)},
    };
    rows[3].req->num_resp = 0;
    for (auto &r : rows) {
        EXPECT_EQ(-1, doctor_do_diagnose(doc, r.req)) << r.what;
        EXPECT_EQ(ST_IDLE, static_cast<int>(doc->ctrl.status)) << r.what;
        diagnose_req_destroy(r.req);
    }
    EXPECT_EQ(-1, doctor_do_diagnose(nullptr, nullptr));
    EXPECT_EQ(nullptr, diagnose_req_create("15765", 2, REQ, nullptr, 3, RESP, 0));
    pump();
    EXPECT_TRUE(fnet.sent.empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(Doctor, ABusyDoctorRefusesTheNextRequestUntilItsReport)
{
    start();
    ready();
    ASSERT_EQ(0, request({0x22, 0xF1, 0x90}));
    EXPECT_EQ(ST_REQUESTING, static_cast<int>(doc->ctrl.status));
    EXPECT_EQ(-1, request({0x22, 0xF1, 0x91}));
    ASSERT_EQ(1u, fnet.sent.size());
    // A request made from inside the callback finds the doctor still busy.
    diagnose_req *next = diagnose_req_create("15765", 2, REQ, fnet.sent[0].data(), 3, RESP, 0);
    retry_req = next;
    answer({0x62, 0xF1, 0x90, 0x41});
    retry_req = nullptr;
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(-1, reports[0].busy_retry);
    EXPECT_EQ(ST_IDLE, static_cast<int>(doc->ctrl.status));
    EXPECT_EQ(0, doctor_do_diagnose(doc, next));
    diagnose_req_destroy(next);
    pump();
    EXPECT_EQ(2u, fnet.sent.size());
}

TEST_F(Doctor, ANextRequestFromAnotherLoopWaitsForTheEndOfTheReport)
{
    start();
    ready();
    ASSERT_EQ(0, request({0x22, 0xF1, 0x90}));
    const uint8_t next_data[] = {0x19, 0x02, 0xFF};
    diagnose_req *next = diagnose_req_create("15765", 2, REQ, next_data, 3, RESP, 3000);
    handover_req = next;
    answer({0x62, 0xF1, 0x90, 0x41});
    handover_req = nullptr;
    ASSERT_TRUE(handover.joinable());
    handover.join();
    diagnose_req_destroy(next);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0, handover_result.load());
    pump();
    ASSERT_EQ(2u, fnet.sent.size());
    EXPECT_EQ(bytes(next_data, next_data + 3), fnet.sent[1]);
    EXPECT_EQ(ST_REQUESTING, static_cast<int>(doc->ctrl.status));
}

TEST_F(Doctor, AddResponseIdentifierStopsAtTwenty)
{
    uint8_t b = 0x3E;
    diagnose_req *req = diagnose_req_create("15765", 2, REQ, &b, 1, RESP, 0);
    for (int i = 1; i < DIAGNOSE_RESP_MAX; i++)
        EXPECT_EQ(0, diagnose_req_add_resp_id(req, RESP + static_cast<uint32_t>(i)));
    EXPECT_EQ(-1, diagnose_req_add_resp_id(req, 0x123));
    EXPECT_EQ(DIAGNOSE_RESP_MAX, req->num_resp);
    EXPECT_EQ(-1, diagnose_req_add_resp_id(nullptr, 1));
    diagnose_req_destroy(req);
    diagnose_req_destroy(nullptr);
}

// ------------------------------------------------------------ what is sent

TEST_F(Doctor, ARequestTellsMcu2ItsChannelThenGoesOutOnTheLastSocket)
{
    start();
    ready(3);
    can_status(1, CAN_STATUS_NORMAL, 2);
    ASSERT_EQ(0, request({0x19, 0x02, 0xFF}, 3000, "15765", 1, 2));
    // 01 02 on identifier 1 of channel 2's interface, before the request.
    ASSERT_EQ(1u, fnet.frames.size());
    EXPECT_EQ(3, fnet.frames[0].first);
    EXPECT_EQ(1u, fnet.frames[0].second.can_id);
    EXPECT_EQ(2, fnet.frames[0].second.can_dlc);
    EXPECT_EQ(1, fnet.frames[0].second.data[0]);
    EXPECT_EQ(2, fnet.frames[0].second.data[1]);
    // One socket per response identifier on the request channel's interface.
    ASSERT_EQ(3u, fnet.isotp.size());
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(2, fnet.isotp[i].ifindex);
        EXPECT_EQ(RESP + i, fnet.isotp[i].rx_id);
        EXPECT_EQ(REQ, fnet.isotp[i].tx_id);
    }
    ASSERT_EQ(1u, fnet.sent.size());
    EXPECT_EQ(bytes({0x19, 0x02, 0xFF}), fnet.sent[0]);
    EXPECT_EQ(fnet.isotp[2].fd, fnet.sent_fd[0]);
    EXPECT_EQ(3, fnet.open_fds);  // three ISO-TP sockets; the raw one is closed
    EXPECT_EQ(1, rt_log_count("diagnose send channel[1]"));
    EXPECT_EQ(3, rt_log_count("]: diagnose open socket [["));
    // Every expected response: one report, in arrival order, with its
    // socket's identifier, the request's channel and the receive time.
    answer({0x59, 0x02, 0x01}, 1);
    EXPECT_TRUE(reports.empty());
    answer({0x59, 0x02, 0x00}, 0);
    EXPECT_TRUE(reports.empty());
    answer({0x59, 0x02, 0x02}, 2);
    ASSERT_EQ(1u, reports.size());
    ASSERT_EQ(3u, reports[0].resps.size());
    EXPECT_EQ(RESP + 1, reports[0].resps[0].id);
    EXPECT_EQ(RESP, reports[0].resps[1].id);
    EXPECT_EQ(RESP + 2, reports[0].resps[2].id);
    EXPECT_EQ(bytes({0x59, 0x02, 0x00}), reports[0].resps[1].data);
    EXPECT_EQ(1, reports[0].resps[0].channel);
    EXPECT_DOUBLE_EQ(1700000000.25, reports[0].resps[0].time);
    EXPECT_EQ(cli, reports[0].p);
    EXPECT_EQ(0, fnet.open_fds);
    EXPECT_EQ(0, hashlist_size(proc_diagnose_service()->sock_list));
    EXPECT_EQ(nullptr, doc->req);
    EXPECT_EQ(0, list_size(doctor_get_resp_list(doc)));
    EXPECT_FALSE(rtu_timer_status(doc->timer));
    EXPECT_EQ(1, rt_log_count("tp message received, chann[1] id [0x98daf100] len [3], data [59 02 00]!"));
}

// Each row: what the service knows when the request arrives, and what comes
// of it. Every refusal is one report without responses, at once.
TEST_F(Doctor, ConditionsThatReportAtOnce)
{
    struct row {
        const char *what;
        std::function<void(Doctor &)> before;
        const char *protocol;
        int channel;
        const char *line;   // logged for it
        bool sent;          // the request goes out
    } rows[] = {
        {"awake, channel 2 up", [](Doctor &) {}, "15765", 2, nullptr, true},
        {"power mode off", [](Doctor &t) { t.powermode(0); }, "15765", 2,
         "]: current power mode is off", false},
        {"another protocol", [](Doctor &) {}, "14229", 2, "]: diagnose protocol is not supported",
         false},
        {"channel 2 in listen-only",
         [](Doctor &t) { t.can_status(2, CAN_STATUS_LISTEN_ONLY, 3); }, "15765", 2, nullptr, false},
        {"channel 2 bus-off", [](Doctor &t) { t.can_status(2, CAN_STATUS_BUSOFF, 3); }, "15765",
         2, nullptr, false},
        {"channel 2 disabled", [](Doctor &t) { t.can_status(2, CAN_STATUS_DISABLE, 3); },
         "15765", 2, nullptr, false},
        {"request channel 1 never up", [](Doctor &) {}, "15765", 1, nullptr, false},
        {"channel 2 back after bus-off",
         [](Doctor &t) {
             t.can_status(2, CAN_STATUS_BUSOFF, 3);
             t.can_status(2, CAN_STATUS_NORMAL, 3);
         },
         "15765", 2, nullptr, true},
        {"raw socket fails", [](Doctor &t) { t.fnet.fail_raw = 1; }, "15765", 2,
         "]:  open raw socket fail", false},
        {"ISO-TP socket fails",
         [](Doctor &t) { t.fnet.fail_isotp_at = static_cast<int>(t.fnet.isotp.size()); }, "15765", 2,
         "]:  open isotp socket fail", false},
        {"send fails", [](Doctor &t) { t.fnet.fail_send = 1; }, "15765", 2,
         "]: send tp can data failed!", false},
    };
    start();
    ready();
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        fnet.fail_raw = fnet.fail_send = 0;
        fnet.fail_isotp_at = -1;
        powermode(1);
        can_status(2, CAN_STATUS_NORMAL, 3);
        r.before(*this);
        reports.clear();
        size_t sent = fnet.sent.size();
        int lines = r.line ? rt_log_count(r.line) : 0;
        ASSERT_EQ(0, request({0x22, 0xF1, 0x90}, 3000, r.protocol, r.channel));
        EXPECT_EQ(r.sent ? sent + 1 : sent, fnet.sent.size());
        if (r.line) {
            EXPECT_EQ(lines + 1, rt_log_count(r.line));
        }
        if (r.sent) {
            EXPECT_TRUE(reports.empty());
            answer({0x62, 0xF1, 0x90, 0x01}, last_socket());
        }
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ(r.sent ? 1u : 0u, reports[0].resps.size());
        EXPECT_EQ(ST_IDLE, static_cast<int>(doc->ctrl.status));
        EXPECT_EQ(0, fnet.open_fds);
    }
    EXPECT_LE(1, rt_log_count("]: powermode status is [off]!"));
    EXPECT_LE(1, rt_log_count("]: add channel [2] before, add in channel_list"));
}

TEST_F(Doctor, AFailedSecondSocketClosesTheFirst)
{
    start();
    ready();
    fnet.fail_isotp_at = 1;
    ASSERT_EQ(0, request({0x22, 0xF1, 0x90}, 3000, "15765", 2, 1));
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0, fnet.open_fds);
    EXPECT_EQ(0, hashlist_size(proc_diagnose_service()->sock_list));
}

// ------------------------------------------------------------ answers and time-outs

// Each row: the ECU's messages with the time each is sent at (ms after the
// request, time-out 3000 ms), the responses reported and the report's time.
TEST_F(Doctor, PendingAnswersAndTimeOuts)
{
    struct msg {
        double at;
        bytes b;
    };
    struct row {
        const char *what;
        int timeout;
        std::vector<msg> ecu;
        std::vector<bytes> resps;
        double report_at;   // ms after the request
    } rows[] = {
        {"silence: the time-out", 3000, {}, {}, 3000},
        {"an answer", 3000, {{1000, {0x62, 0xF1, 0x90, 0x01}}}, {{0x62, 0xF1, 0x90, 0x01}}, 1000},
        {"7F 19 78 then data 4 s later", 3000,
         {{1000, {0x7F, 0x19, 0x78}}, {5000, {0x59, 0x02, 0xFF}}}, {{0x59, 0x02, 0xFF}}, 5000},
        {"7F 19 78 then silence: 5 s from the pending answer", 3000,
         {{1000, {0x7F, 0x19, 0x78}}}, {}, 6000},
        {"78 twice", 3000, {{1000, {0x7F, 0x22, 0x78}}, {4000, {0x7F, 0x22, 0x78}}}, {}, 9000},
        {"78 twice then data", 3000,
         {{1000, {0x7F, 0x22, 0x78}}, {4000, {0x7F, 0x22, 0x78}}, {8500, {0x62, 0x01}}},
         {{0x62, 0x01}}, 8500},
        {"41 0D 78 is an answer (120 km/h)", 3000, {{500, {0x41, 0x0D, 0x78}}},
         {{0x41, 0x0D, 0x78}}, 500},
        {"7F 19 78 00 is an answer", 3000, {{500, {0x7F, 0x19, 0x78, 0x00}}},
         {{0x7F, 0x19, 0x78, 0x00}}, 500},
        {"7F 19 31 is an answer", 3000, {{500, {0x7F, 0x19, 0x31}}}, {{0x7F, 0x19, 0x31}}, 500},
        {"no time-out: waits for the answer", 0, {{60000, {0x62, 0x02}}}, {{0x62, 0x02}}, 60000},
        {"no time-out, pending: 5 s", 0, {{1000, {0x7F, 0x19, 0x78}}}, {}, 6000},
    };
    start();
    ready();
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        reports.clear();
        double t0 = clock.now_ms;
        ASSERT_EQ(0, request({0x19, 0x02, 0xFF}, r.timeout));
        size_t s = last_socket();
        for (auto &m : r.ecu) {
            advance(t0 + m.at - clock.now_ms - 1);
            ASSERT_TRUE(reports.empty()) << "reported before the answer at " << m.at;
            advance(1);
            answer(m.b, s);
        }
        if (reports.empty()) {
            advance(t0 + r.report_at - clock.now_ms - 1);
            EXPECT_TRUE(reports.empty()) << "reported before its time";
            advance(1);
        }
        ASSERT_EQ(1u, reports.size());
        EXPECT_DOUBLE_EQ(t0 + r.report_at, reports[0].at_ms);
        ASSERT_EQ(r.resps.size(), reports[0].resps.size());
        for (size_t i = 0; i < r.resps.size(); i++)
            EXPECT_EQ(r.resps[i], reports[0].resps[i].data);
        advance(20000);
        EXPECT_EQ(1u, reports.size()) << "reported twice";
        EXPECT_EQ(0, fnet.open_fds);
    }
    EXPECT_LE(5, rt_log_count("again wait for 5s"));
}

TEST_F(Doctor, PendingRule)
{
    struct row {
        bytes b;
        int pending;
    } rows[] = {
        {{0x7F, 0x19, 0x78}, 1}, {{0x7F, 0x00, 0x78}, 1}, {{0x41, 0x0D, 0x78}, 0},
        {{0x7F, 0x19, 0x78, 0x00}, 0}, {{0x7F, 0x78}, 0}, {{0x7F, 0x19, 0x31}, 0},
        {{0x78, 0x19, 0x7F}, 0}, {{}, 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(r.pending, diagnose_resp_is_pending(r.b.data(), static_cast<int>(r.b.size())))
            << testing::PrintToString(r.b);
    EXPECT_EQ(0, diagnose_resp_is_pending(nullptr, 3));
}

TEST_F(Doctor, ATimeOutRacingAResponseReportsOnce)
{
    start();
    ready();
    // The time-out fires on the client's loop while the answer is on its
    // way: both reach loop "can" in one pass.
    ASSERT_EQ(0, request({0x22, 0xF1, 0x90}));
    ASSERT_EQ(0, static_cast<int>(send(fnet.isotp[last_socket()].peer, "\x62\xF1\x90", 3, 0)) - 3);
    clock.sync();
    ev_invoke(doc->timer->ev_loop, &doc->timer->ev_peer, EV_TIMER);
    pump();
    ASSERT_EQ(1u, reports.size());
    advance(20000);
    EXPECT_EQ(1u, reports.size());

    // A time-out handed over after the answer's report is dropped, also when
    // the next request (without a time-out of its own) is out by then.
    reports.clear();
    ASSERT_EQ(0, request({0x22, 0xF1, 0x91}));
    clock.sync();
    ev_invoke(doc->timer->ev_loop, &doc->timer->ev_peer, EV_TIMER);   // queued to "can"
    doctor_send_report(doc);                                        // the answer's report
    doctor_send_report(doc);                                        // and once more: nothing
    EXPECT_EQ(1u, reports.size());
    uint8_t b[] = {0x22, 0xF1, 0x92};
    diagnose_req *next = diagnose_req_create("15765", 2, REQ, b, 3, RESP, 0);
    ASSERT_EQ(0, doctor_do_diagnose(doc, next));
    diagnose_req_destroy(next);
    pump();
    EXPECT_EQ(1u, reports.size());
    EXPECT_EQ(ST_REQUESTING, static_cast<int>(doc->ctrl.status));
    answer({0x62, 0xF1, 0x92}, last_socket());
    EXPECT_EQ(2u, reports.size());

    // A pending answer that restarted the timer after it fired wins too.
    reports.clear();
    ASSERT_EQ(0, request({0x22, 0xF1, 0x93}));
    clock.sync();
    ev_invoke(doc->timer->ev_loop, &doc->timer->ev_peer, EV_TIMER);
    rtu_timer_start_after(doc->timer, 5.0);   // as the pending answer does
    pump();
    EXPECT_TRUE(reports.empty());
    advance(5000);
    EXPECT_EQ(1u, reports.size());
}

TEST_F(Doctor, AReceiveFailureReportsAtOnce)
{
    start();
    ready();
    ASSERT_EQ(0, request({0x22, 0xF1, 0x90}));
    fnet.fail_recv = 1;
    answer({0x62});
    ASSERT_EQ(1u, reports.size());
    EXPECT_TRUE(reports[0].resps.empty());
    EXPECT_EQ(1, rt_log_count("]: read tp can data faild!"));
    EXPECT_EQ(0, fnet.open_fds);
}

// ------------------------------------------------------------ hostile ECU and the pool

TEST_F(Doctor, HostileEcuCrashesNothingAndKeepsThePoolFlat)
{
    start();
    ready();
    bytes huge(4095, 0xA5);
    auto cycle = [&](int kind) {
        reports.clear();
        ASSERT_EQ(0, request({0x22, 0xF1, 0x90}, 3000, "15765", 2, kind % 3 == 0 ? 1 : 0));
        size_t s = fnet.isotp.size() - (kind % 3 == 0 ? 2 : 1);
        switch (kind % 4) {
        case 0:  // a flood: everything beyond the expected answers is dropped with the socket
            for (int i = 0; i < 50; i++)
                send(fnet.isotp[s].peer, huge.data(), huge.size(), MSG_DONTWAIT);
            break;
        case 1:  // pending answers without end, then garbage
            for (int i = 0; i < 20; i++)
                answer({0x7F, 0x19, 0x78}, s);
            answer({0xFF, 0x00}, s);
            break;
        case 2:  // silence
            break;
        default:  // an empty message, then a huge one
            answer({}, s);
            break;
        }
        pump();
        advance(200000);
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ(ST_IDLE, static_cast<int>(doc->ctrl.status));
    };
    for (int i = 0; i < 12; i++)
        cycle(i);
    uint32_t before = sysbuf_mem_total();
    for (int i = 0; i < 240; i++)
        cycle(i);
    EXPECT_EQ(before, sysbuf_mem_total());
    EXPECT_EQ(0, fnet.open_fds);
}

// ------------------------------------------------------------ release

TEST_F(Doctor, DestroyReleasesOnTheClientsLoopOnceNothingIsOut)
{
    start();
    ready();
    // warm up the records a request and a release use
    for (int i = 0; i < 3; i++) {
        doctor *d = doctor_create(cli, on_report);
        doctor_destroy(d);
        pump();
    }
    ASSERT_EQ(0, request({0x22, 0xF1, 0x90}));
    answer({0x62});
    uint32_t before = sysbuf_mem_total();
    for (int i = 0; i < 100; i++) {
        doctor *d = doctor_create(cli, on_report);
        ASSERT_NE(nullptr, d);
        doctor_destroy(d);
        pump();
    }
    EXPECT_EQ(before, sysbuf_mem_total());

    // Busy: the request is finished without its callback, then released
    // (by its timer, which the test's clock no longer holds).
    reports.clear();
    ASSERT_EQ(0, request({0x22, 0xF1, 0x91}));
    clock.sync();
    rtu_timer *t = doc->timer;
    clock.t = nullptr;
    doctor_destroy(doc);
    uint8_t b = 0x3E;
    diagnose_req *req = diagnose_req_create("15765", 2, REQ, &b, 1, RESP, 0);
    EXPECT_EQ(-1, doctor_do_diagnose(doc, req));
    diagnose_req_destroy(req);
    ev_invoke(t->ev_loop, &t->ev_peer, EV_TIMER);   // its time-out
    pump();
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(0, fnet.open_fds);
    doc = nullptr;
}

}  // namespace
