// The UDS tester in-process over a channel of the test's own: what it sends
// is recorded, answers are handed to it as a channel would, and its timers
// are fired by a clock of the test's (a loop that never runs: the test's
// thread is the loop's thread), so P2, P2* and the pending time-out are
// exact without waiting.
#include <gtest/gtest.h>

#include <ev.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/list.h"
#include "base/sysbuf.h"
#include "diagnostics/diagnostic/diag_channel.h"
#include "diagnostics/tester/tester.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"

#include "loop_channel.h"

namespace {

// ------------------------------------------------------------ requests

struct req {
    diag_request r{};
    bytes data;
    std::vector<bytes> answers;
    std::vector<int> answer_types;
    int result = -999;
    int finished = 0;
    double finished_at = -1;
    int pendings = 0;
};
vclock *g_clock;

void on_respond(diag_response *resp, diag_response_data *d)
{
    auto *q = static_cast<req *>(tester_get_request_from_response(resp)->usr_data);
    q->answers.emplace_back(d->data, d->data + d->data_len);
    q->answer_types.push_back(d->type);
}

void on_finished(diag_response *resp, int result)
{
    auto *q = static_cast<req *>(resp->request->usr_data);
    q->result = result;
    q->finished++;
    q->finished_at = g_clock ? g_clock->now : 0;
}

void on_pending(diag_response *resp)
{
    static_cast<req *>(resp->request->usr_data)->pendings++;
}

rtu_modinfo tmod_info = {"tmod", {nullptr, nullptr, nullptr, nullptr, nullptr}};

struct node_def {
    const char *name;
    const char *func;   // physical: its functional node
    int pending;        // pending_type
    double pending_timeout;
};

class Tester : public ::testing::Test {
protected:
    rtu_module *mod = nullptr;
    vclock clk;
    std::vector<req *> reqs;

    void SetUp() override
    {
        mod = loop_module_setup(&tmod_info, "tm");
        ASSERT_TRUE(mod);
        g_clock = &clk;
    }
    void TearDown() override
    {
        tester_destroy();
        for (req *q : reqs)
            delete q;
        g_clock = nullptr;
    }

    // Functional nodes first (txid 0x700 + i), then physical (0x600 + i).
    int init(const std::vector<node_def> &funcs, const std::vector<node_def> &phys)
    {
        diag_tester_conf conf{};
        conf.nodes = list_create();
        conf.func_nodes = list_create();
        conf.channels = list_create();
        diag_channel_conf cc{const_cast<char *>("loop"), nullptr, 0};
        list_append(conf.channels, &cc);
        std::vector<diag_node_conf *> all;
        std::vector<isotp_logical_channel_par> pars(funcs.size() + phys.size());
        std::vector<diag_timer_par> tps(funcs.size() + phys.size());
        size_t k = 0;
        for (int pass = 0; pass < 2; pass++) {
            const auto &v = pass == 0 ? funcs : phys;
            for (size_t i = 0; i < v.size(); i++, k++) {
                auto *c = new diag_node_conf{};
                c->name = const_cast<char *>(v[i].name);
                c->channel_name = const_cast<char *>("loop");
                pars[k].txid = static_cast<uint32_t>((pass == 0 ? 0x700 : 0x600) + i);
                c->init_par = &pars[k];
                c->init_len = sizeof pars[k];
                c->func_name = const_cast<char *>(v[i].func);
                tps[k] = {v[i].pending, 0.15, 5.0, 5.1, v[i].pending_timeout};
                c->timer_par = &tps[k];
                list_append(pass == 0 ? conf.func_nodes : conf.nodes, c);
                all.push_back(c);
            }
        }
        int r = tester_init(&conf, mod);
        for (auto *c : all)
            delete c;
        loop_conf_release(&conf);
        if (r == 0)
            watch_all();
        return r;
    }
    void watch_all() { clk.watch_tester(); }
    // F with A, B, C (pending type given to all physical nodes)
    int init_fabc(int pending = NOT_SUPPORT, double pending_timeout = 0)
    {
        return init({{"F", nullptr, NOT_SUPPORT, pending_timeout}},
                    {{"A", "F", pending, pending_timeout},
                     {"B", "F", pending, pending_timeout},
                     {"C", "F", pending, pending_timeout}});
    }

    req *make(bytes data, uint16_t flags = 0)
    {
        req *q = new req;
        reqs.push_back(q);
        q->data = data;
        q->r.flags = flags;
        q->r.srv_id = data.empty() ? 0 : data[0];
        q->r.request_len = static_cast<int>(data.size());
        q->r.request_data = q->data.data();
        q->r.usr_data = q;
        q->r.respond = on_respond;
        q->r.finished = on_finished;
        q->r.pending = on_pending;
        return q;
    }
    int send(const char *node, req *q)
    {
        int r = tester_send_request(node, &q->r);
        clk.sync();
        return r;
    }
    void answer(const char *node, bytes b)
    {
        diag_node *n = tester_find_node(node);
        ASSERT_TRUE(n);
        tester_receive_response(n->channel, b.data(), static_cast<int>(b.size()));
        clk.sync();
    }
    diag_node *node(const char *name) { return tester_find_node(name); }
    // A client's link: the dynamic physical node D (0x800) on F, its timers
    // on the clock.
    diag_node *add_d(int pending = NOT_SUPPORT)
    {
        isotp_logical_channel_par p{};
        p.txid = 0x800;
        diag_timer_par tp = {pending, 1.0, 8.0, 4.8, 0};
        diag_node *d = tester_add_phys_node("D", "loop", &p, sizeof p, &tp, node("F"));
        if (d) {
            clk.watch(d->timer);
            clk.watch(d->pends.pd_timer);
        }
        return d;
    }
};

// ------------------------------------------------------------ matching

TEST_F(Tester, FunctionalRequestEndsWhenEveryNodeAnsweredOrAtP2)
{
    struct row {
        std::vector<const char *> answering;
        int result;
        double at;  // when it finished
    } rows[] = {
        {{"A", "B", "C"}, 0, 0},
        {{"A", "C"}, 256, 0.15},
        {{}, 256, 0.15},
    };
    for (const row &w : rows) {
        ASSERT_EQ(0, init_fabc());
        clk.now = 0;
        req *q = make({0x22, 0xF1, 0x90});
        ASSERT_EQ(0, send("F", q));
        ASSERT_EQ(1u, g_sent.size());
        EXPECT_EQ("F", g_sent[0].node);
        EXPECT_EQ(1, g_sent[0].functional);
        for (const char *n : w.answering)
            answer(n, {0x62, 0xF1, 0x90, 1});
        clk.advance(0.149);
        if (w.result == 256) {
            EXPECT_EQ(0, q->finished);
        }
        clk.advance(1.0);
        EXPECT_EQ(1, q->finished);
        EXPECT_EQ(w.result, q->result);
        EXPECT_NEAR(w.at, q->finished_at, 1e-6);
        EXPECT_EQ(w.answering.size(), q->answers.size());
        EXPECT_EQ(nullptr, node("F")->wait_resp);
        tester_destroy();
        g_sent.clear();
        clk.tracks.clear();
    }
}

TEST_F(Tester, AnswersNobodyWaitsForAndMalformedOnesAreDropped)
{
    ASSERT_EQ(0, init_fabc());
    req *q = make({0x22, 0xF1, 0x90});
    ASSERT_EQ(0, send("A", q));
    long before = g_tester->stat.discard_resp_num;
    const bytes junk[] = {{0x7F}, {0x7F, 0x22}, {}, {0x50, 0x01}, {0x7F, 0x10, 0x11}};
    for (const bytes &b : junk)
        answer("A", b);
    answer("B", {0x62, 0xF1, 0x90});  // B has no request
    EXPECT_EQ(0, q->finished);
    EXPECT_TRUE(q->answers.empty());
    EXPECT_EQ(before + 3, g_tester->stat.discard_resp_num);  // 50, 7F 10 11, B's
    EXPECT_GE(rt_log_count("Invalid negative response"), 2);
    answer("A", {0x62, 0xF1, 0x90});
    EXPECT_EQ(1, q->finished);
    EXPECT_EQ(0, q->result);
    // a message on a functional connection is no answer
    req *f = make({0x22, 0xF1, 0x90});
    ASSERT_EQ(0, send("F", f));
    answer("F", {0x62, 0xF1, 0x90});
    EXPECT_TRUE(f->answers.empty());
}

TEST_F(Tester, ARequestsOwnCheckDropsAnAnswerThatIsNotItsOwn)
{
    // a check that takes only answers echoing the request's second byte;
    // without one (the OTA links) the service identifier alone decides
    auto echoes = [](const diag_request *r, const diag_response_data *d) {
        return d->type != 1 || (d->data_len > 1 && d->data[1] == r->request_data[1]);
    };
    for (bool checked : {true, false}) {
        SCOPED_TRACE(checked);
        ASSERT_EQ(0, init_fabc());
        req *q = make({0x27, 0x02, 1, 2, 3, 4});
        if (checked)
            q->r.solicited = echoes;
        ASSERT_EQ(0, send("A", q));
        long before = g_tester->stat.discard_resp_num;
        answer("A", {0x67, 0x01, 0x11, 0x22, 0x33, 0x44});  // a late seed
        EXPECT_EQ(checked ? 0 : 1, q->finished);
        EXPECT_EQ(before + (checked ? 1 : 0), g_tester->stat.discard_resp_num);
        answer("A", {0x7F, 0x27, 0x35});
        ASSERT_EQ(1, q->finished);
        EXPECT_EQ(0, q->result);
        ASSERT_EQ(1u, q->answers.size());
        EXPECT_EQ(checked ? bytes({0x7F, 0x27, 0x35}) : bytes({0x67, 0x01, 0x11, 0x22, 0x33, 0x44}),
                  q->answers[0]);
        tester_destroy();
        g_sent.clear();
        clk.tracks.clear();
    }
}

// ------------------------------------------------------------ 0x78

TEST_F(Tester, ResponsePendingByPendingType)
{
    struct row {
        int type;
        double pending_timeout;
        double pend_spacing;  // 7F 22 78 every so many seconds
        int pends;
        bool final_answer;
        int result;
        int answers;          // reaching respond
        double at;            // finished at
    } rows[] = {
        // a 0x78 is an ordinary negative answer
        {NOT_SUPPORT, 0, 0, 1, false, 0, 1, 0},
        // P2* restarts: 78 at 0, final at 4 s
        {TIMEOUT_SUPPORT, 20, 4, 1, true, 0, 1, 4},
        // 78 every 4 s, pending time-out 10 s ends it
        {TIMEOUT_SUPPORT, 10, 4, 5, false, 256, 0, 10},
        // without bound: 78 every 4 s for 20 s, then the final answer
        {UNLIMIT_SUPPORT, 10, 4, 6, true, 0, 1, 24},
        // one 78 and silence: P2* ends it
        {UNLIMIT_SUPPORT, 0, 0, 1, false, 256, 0, 5.0},
    };
    for (const row &w : rows) {
        ASSERT_EQ(0, init({{"F", nullptr, NOT_SUPPORT, 0}}, {{"A", "F", w.type, w.pending_timeout}}));
        clk.now = 0;
        req *q = make({0x22, 0xF1, 0x90});
        ASSERT_EQ(0, send("A", q));
        for (int i = 0; i < w.pends && !q->finished; i++) {
            if (i)
                clk.advance(w.pend_spacing);
            answer("A", {0x7F, 0x22, 0x78});
        }
        if (w.final_answer && !q->finished) {
            clk.advance(w.pend_spacing);
            answer("A", {0x62, 0xF1, 0x90, 7});
        }
        clk.advance(30);
        EXPECT_EQ(1, q->finished) << w.type;
        EXPECT_EQ(w.result, q->result) << w.type;
        EXPECT_EQ(w.answers, static_cast<int>(q->answers.size())) << w.type;
        EXPECT_NEAR(w.at, q->finished_at, 1e-6) << w.type;
        if (w.type != NOT_SUPPORT) {
            for (const bytes &a : q->answers)
                EXPECT_NE(0x7F, a[0]);
        }
        tester_destroy();
        clk.tracks.clear();
    }
}

TEST_F(Tester, FunctionalPendingWaitsForThePendingNodesOwnAnswer)
{
    ASSERT_EQ(0, init_fabc(TIMEOUT_SUPPORT, 20));
    req *q = make({0x31, 0x01, 0xFF, 0x00});
    ASSERT_EQ(0, send("F", q));
    answer("A", {0x7F, 0x31, 0x78});
    answer("B", {0x71, 0x01, 0xFF, 0x00, 0});
    answer("C", {0x71, 0x01, 0xFF, 0x00, 0});
    clk.advance(1.0);  // beyond P2: P2* runs
    EXPECT_EQ(0, q->finished);
    EXPECT_EQ(2u, q->answers.size());
    answer("A", {0x71, 0x01, 0xFF, 0x00, 0});
    EXPECT_EQ(1, q->finished);
    EXPECT_EQ(0, q->result);
    EXPECT_EQ(3u, q->answers.size());
    EXPECT_EQ(1, q->pendings);
    // the pending timer of the ended wait does not end the next request
    req *n = make({0x22, 0xF1, 0x90});
    ASSERT_EQ(0, send("F", n));
    clk.advance(0.1);
    answer("A", {0x62, 0xF1, 0x90});
    answer("B", {0x62, 0xF1, 0x90});
    answer("C", {0x62, 0xF1, 0x90});
    EXPECT_EQ(0, n->result);
}

// ------------------------------------------------------------ admission

// P2 is the ECU's time to answer a request it has whole: a long multi-frame
// request (TransferData of 4093 bytes at 1 ms per frame) must not use it up
// while it is still on the bus.
TEST_F(Tester, P2RunsFromTheEndOfTheTransmission)
{
    struct row {
        const char *what;
        int pending;
        double done_at;       // the channel's notice of the end; < 0: never
        double answer_at;     // < 0: no answer
        bytes answer;
        int result;
        double finished_at;
    } rows[] = {
        {"silent ECU: P2 after the end", NOT_SUPPORT, 5.0, -1, {}, 256, 5.15},
        {"answer after the end, within P2", NOT_SUPPORT, 5.0, 5.1, {0x76, 0x01}, 0, 5.1},
        {"answer before the notice", NOT_SUPPORT, 5.0, 2.0, {0x76, 0x01}, 0, 2.0},
        // a 0x78 seen first keeps P2* (5 s); the late notice does not shorten it
        {"78 before the notice", UNLIMIT_SUPPORT, 1.5, 1.0, {0x7F, 0x36, 0x78}, 256, 6.0},
        {"notice lost: the guard ends it", NOT_SUPPORT, -1, -1, {}, 256, DIAG_TX_GUARD + 0.15},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(0, init({{"F", nullptr, NOT_SUPPORT, 0}}, {{"A", "F", w.pending, 0}}));
        clk.now = 0;
        g_send_in_progress = true;
        bytes td(4095, 0x5A);
        td[0] = 0x36;
        td[1] = 0x01;
        req *q = make(td);
        ASSERT_EQ(0, send("A", q));
        struct step {
            double at;
            int kind;  // 0 notice, 1 answer
        };
        std::vector<step> steps;
        if (w.done_at >= 0)
            steps.push_back({w.done_at, 0});
        if (w.answer_at >= 0)
            steps.push_back({w.answer_at, 1});
        std::sort(steps.begin(), steps.end(), [](const step &a, const step &b) { return a.at < b.at; });
        for (const step &st : steps) {
            clk.advance(st.at - clk.now);
            if (st.kind == 0)
                tester_transmit_done(node("A")->channel);
            else
                answer("A", w.answer);
            clk.sync();
        }
        if (w.finished_at > clk.now + 0.001) {
            // nothing ends it before its time
            clk.advance(w.finished_at - clk.now - 0.001);
            EXPECT_EQ(0, q->finished);
        }
        clk.advance(DIAG_TX_GUARD + 10);
        EXPECT_EQ(1, q->finished);
        EXPECT_EQ(w.result, q->result);
        EXPECT_NEAR(w.finished_at, q->finished_at, 1e-6);
        // a notice for a request that has ended changes nothing
        tester_transmit_done(node("A")->channel);
        clk.advance(1.0);
        EXPECT_EQ(1, q->finished);
        tester_destroy();
        g_sent.clear();
        clk.tracks.clear();
    }
    // a suppressed request finishes as it is handed over, whatever the bus
    ASSERT_EQ(0, init({{"F", nullptr, NOT_SUPPORT, 0}}, {{"A", "F", NOT_SUPPORT, 0}}));
    g_send_in_progress = true;
    req *s = make({0x3E, 0x00}, DIAG_REQ_SUPPRESS);
    ASSERT_EQ(0, send("A", s));
    EXPECT_EQ(1, s->finished);
    EXPECT_EQ(0, s->result);
}

TEST_F(Tester, Admission)
{
    ASSERT_EQ(0, init_fabc());
    // a second request to a waiting node
    req *a1 = make({0x22, 0xF1, 0x90});
    req *a2 = make({0x22, 0xF1, 0x91});
    ASSERT_EQ(0, send("A", a1));
    EXPECT_EQ(-1, send("A", a2));
    EXPECT_EQ(1, node("A")->stat.unallowed_req_num);
    // a functional request awaiting answers while a physical one runs
    req *f1 = make({0x22, 0xF1, 0x90});
    EXPECT_EQ(-1, send("F", f1));
    // a suppressed functional request is admitted
    req *tp = make({0x3E, 0x00}, DIAG_REQ_SUPPRESS);
    EXPECT_EQ(0, send("F", tp));
    EXPECT_EQ(1, tp->finished);
    EXPECT_EQ(0, tp->result);
    EXPECT_EQ(0x80, g_sent.back().data[1]);
    // the physical request ends; now the functional one goes
    answer("A", {0x62, 0xF1, 0x90});
    EXPECT_EQ(0, send("F", f1));
    // and back: a physical request while the functional one waits
    req *b1 = make({0x22, 0xF1, 0x90});
    EXPECT_EQ(-1, send("B", b1));
    // a physical node's functional request goes through its functional node
    clk.advance(1);
    EXPECT_EQ(256, f1->result);
    req *bf = make({0x10, 0x03}, DIAG_REQ_FUNCTIONAL);
    ASSERT_EQ(0, send("B", bf));
    EXPECT_EQ("F", g_sent.back().node);
    EXPECT_EQ(node("F")->wait_resp->request, &bf->r);
    // a one-byte suppressed request has no byte for bit 7
    clk.advance(1);
    req *one = make({0x11}, DIAG_REQ_SUPPRESS);
    EXPECT_EQ(-1, send("A", one));
    // unknown node, no request
    long inv = g_tester->stat.invalid_req_num;
    EXPECT_EQ(-1, tester_send_request("nobody", &a2->r));
    EXPECT_EQ(-1, tester_send_request("A", nullptr));
    EXPECT_EQ(inv + 2, g_tester->stat.invalid_req_num);
    // a failed send leaves the request with the caller
    g_fail_send = true;
    req *x = make({0x22, 0xF1, 0x90});
    EXPECT_EQ(-1, send("A", x));
    EXPECT_EQ(0, x->finished);
    EXPECT_EQ(nullptr, node("A")->wait_resp);
}

TEST_F(Tester, Cancel)
{
    ASSERT_EQ(0, init_fabc());
    req *q = make({0x22, 0xF1, 0x90});
    req *other = make({0x22, 0xF1, 0x90});
    ASSERT_EQ(0, send("A", q));
    EXPECT_EQ(-1, tester_cancel_request("A", &other->r));
    EXPECT_EQ(-1, tester_cancel_request("B", &q->r));
    EXPECT_EQ(0, tester_cancel_request("A", &q->r));
    EXPECT_EQ(258, q->result);
    EXPECT_EQ(-1, tester_cancel_request("A", &q->r));
    clk.advance(10);
    EXPECT_EQ(1, q->finished);
}

// ------------------------------------------------------------ TesterPresent

TEST_F(Tester, TesterPresentRunsOnTheFunctionalNode)
{
    ASSERT_EQ(0, init_fabc());
    ASSERT_EQ(0, tester_start_present_request("A", 0));
    EXPECT_EQ(-1, tester_start_present_request("B", 0));  // one at a time
    clk.sync();
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ("F", g_sent[0].node);
    EXPECT_EQ((bytes{0x3E, 0x80}), g_sent[0].data);
    // every 0.6 x S3 (5.1 s)
    clk.advance(3.05);
    EXPECT_EQ(1u, g_sent.size());
    clk.advance(0.02);
    EXPECT_EQ(2u, g_sent.size());
    // refused while a functional request waits: tried again after a third
    clk.advance(2.93);  // 6.00
    req *f = make({0x22, 0xF1, 0x90});
    ASSERT_EQ(0, send("F", f));
    size_t n = g_sent.size();
    clk.advance(0.13);  // 6.13: the present due at 6.12 was refused
    EXPECT_EQ(n, g_sent.size());
    EXPECT_EQ(1, rt_log_count("Present request try again."));
    clk.advance(1.0);   // 7.13
    EXPECT_EQ(256, f->result);
    EXPECT_EQ(n, g_sent.size());
    clk.advance(0.02);  // 7.15: retried at 7.14
    EXPECT_EQ(n + 1, g_sent.size());
    // stopped by the physical name
    EXPECT_EQ(-1, tester_stop_present_request("nobody"));
    EXPECT_EQ(0, tester_stop_present_request("B"));
    size_t m = g_sent.size();
    clk.advance(30);
    EXPECT_EQ(m, g_sent.size());
    EXPECT_EQ(-1, tester_stop_present_request("A"));
}

// A functional request awaiting some of its nodes only and a physical request
// to another node wait side by side, each answered on its own; requests that
// await the same node do not.
TEST_F(Tester, RequestsAwaitingDisjointNodesWaitSideBySide)
{
    ASSERT_EQ(0, init_fabc());
    diag_exp_response_list only_b{};
    diag_exp_add(&only_b, node("B")->id);
    // a functional request for B alone, then a physical one to A, and back
    req *fb = make({0x3E, 0x00}, DIAG_REQ_FUNCTIONAL);
    fb->r.exp_resp = &only_b;
    ASSERT_EQ(0, send("F", fb));
    req *a = make({0x36, 0x01, 0xAA});
    ASSERT_EQ(0, send("A", a));
    req *b = make({0x22, 0xF1, 0x90});
    EXPECT_EQ(-1, send("B", b));   // B is awaited by the functional one
    answer("A", {0x7E, 0x00});      // A's answer to the functional request: not awaited
    EXPECT_EQ(0, fb->finished);
    answer("A", {0x76, 0x01});
    EXPECT_EQ(1, a->finished);
    EXPECT_EQ(0, a->result);
    EXPECT_EQ((std::vector<bytes>{{0x76, 0x01}}), a->answers);
    answer("B", {0x7E, 0x00});
    EXPECT_EQ(1, fb->finished);
    EXPECT_EQ((std::vector<bytes>{{0x7E, 0x00}}), fb->answers);
    // a physical request to C, then a functional one awaiting A alone
    diag_exp_response_list only_a{};
    diag_exp_add(&only_a, node("A")->id);
    req *c = make({0x22, 0xF1, 0x90});
    ASSERT_EQ(0, send("C", c));
    req *fa = make({0x3E, 0x00}, DIAG_REQ_FUNCTIONAL);
    fa->r.exp_resp = &only_a;
    EXPECT_EQ(0, send("F", fa));
    req *fc = make({0x3E, 0x00}, DIAG_REQ_FUNCTIONAL);   // the whole set, C among it
    answer("A", {0x7E, 0x00});
    EXPECT_EQ(1, fa->finished);
    EXPECT_EQ(-1, send("F", fc));
    answer("C", {0x62, 0xF1, 0x90});
    EXPECT_EQ(0, c->result);
    EXPECT_EQ(0, send("F", fc));
}

// A client's link (the dynamic node D on the configured functional node F
// with A, B and C): its requests through F await D alone, as the OTA links'
// do. While the box talks to A (a request in progress, or a sequence's hold
// over A), nothing of the client's goes out on F, suppressed or not; once the
// box is done, it does.
TEST_F(Tester, ClientRequestsKeepOffAFunctionalNodeWhileTheBoxTalksToOneOfItsNodes)
{
    struct row {
        const char *name;
        bool box_request, hold;   // what the box does with A
        uint16_t client_flags;
        int result;               // of the client's request
    } rows[] = {
        {"a box request to A", true, false, DIAG_REQ_FUNCTIONAL, -1},
        {"a box request to A, suppressed", true, false,
         DIAG_REQ_FUNCTIONAL | DIAG_REQ_SUPPRESS, -1},
        {"A held", false, true, DIAG_REQ_FUNCTIONAL, -1},
        {"A held, suppressed", false, true, DIAG_REQ_FUNCTIONAL | DIAG_REQ_SUPPRESS, -1},
        {"both", true, true, DIAG_REQ_FUNCTIONAL, -1},
        {"the box idle", false, false, DIAG_REQ_FUNCTIONAL, 0},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(0, init_fabc());
        diag_node *d = add_d();
        ASSERT_TRUE(d);
        diag_exp_response_list only_d{};
        diag_exp_add(&only_d, d->id);
        req *box = make({0x36, 0x01, 0xAA});
        if (w.box_request) {
            ASSERT_EQ(0, send("A", box));
        }
        if (w.hold) {
            ASSERT_EQ(0, tester_hold_node("A", true));
        }
        size_t before = g_sent.size();
        req *c = make({0x3E, 0x00}, w.client_flags);
        c->r.exp_resp = &only_d;
        EXPECT_EQ(w.result, send("D", c));
        auto on_f = [&] {
            return std::count_if(g_sent.begin() + static_cast<long>(before), g_sent.end(),
                                 [](const sent &x) { return x.node == "F"; });
        };
        EXPECT_EQ(w.result == 0 ? 1 : 0, on_f());
        if (w.result != 0) {
            EXPECT_EQ(1, node("F")->stat.unallowed_req_num);
            // the box done with A, the client's request goes
            if (w.box_request)
                answer("A", {0x76, 0x01});
            if (w.hold) {
                ASSERT_EQ(0, tester_hold_node("A", false));
            }
            EXPECT_EQ(0, box->finished ? box->result : 0);
            EXPECT_EQ(0, send("D", c));
            EXPECT_EQ(1, on_f());
        }
        tester_destroy();
        g_sent.clear();
        clk.tracks.clear();
    }
    // only a configured physical node takes a hold
    ASSERT_EQ(0, init_fabc());
    EXPECT_EQ(-1, tester_hold_node("F", true));
    EXPECT_EQ(-1, tester_hold_node("nobody", true));
}

// MCU2 routes the "ext_isotp" connections (the OTA links'): while a sequence
// of the box's holds MCU2 (its flash), no request of a client goes out on
// such a connection, physical or functional, suppressed or not; a link on
// another channel, or another node held, or a request of the box's to MCU2
// without the hold, keeps nothing back. Once the hold is let go the
// refused request goes.
TEST_F(Tester, ClientRequestsMCU2RoutesWaitForTheEndOfItsFlash)
{
    // "ext_isotp" as a channel of the test's own
    ASSERT_EQ(0, channel_register_type("ext_isotp", &loop_ops));
    struct row {
        const char *name;
        const char *held;       // the configured node held, if any
        bool box_request;       // a request of the box's to MCU2 in progress
        const char *link;       // the client's node
        uint16_t flags;
        int result;
    } rows[] = {
        {"MCU2 held, physical", "MCU2", false, "D", 0, -1},
        {"MCU2 held, functional", "MCU2", false, "D", DIAG_REQ_FUNCTIONAL, -1},
        {"MCU2 held, suppressed", "MCU2", false, "D", DIAG_REQ_SUPPRESS, -1},
        {"MCU2 held, functional node", "MCU2", false, "X", 0, -1},
        {"MCU2 held, a link on another channel", "MCU2", false, "E", 0, 0},
        {"another node held", "A", false, "D", 0, 0},
        {"a request of the box's to MCU2", nullptr, true, "D", DIAG_REQ_FUNCTIONAL, 0},
        {"nothing held", nullptr, false, "D", 0, 0},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(0, init({{"F", nullptr, NOT_SUPPORT, 0}},
                          {{"MCU2", "F", NOT_SUPPORT, 0}, {"A", "F", NOT_SUPPORT, 0}}));
        diag_channel_conf ext{const_cast<char *>("ext_isotp"), nullptr, 0};
        ASSERT_EQ(0, channel_init(&ext, mod));
        isotp_logical_channel_par p{};
        diag_timer_par tp = {NOT_SUPPORT, 1.0, 8.0, 4.8, 0};
        p.txid = 0x900;
        diag_node *x = tester_add_func_node("X", "ext_isotp", &p, sizeof p, &tp);
        p.txid = 0x800;
        ASSERT_TRUE(x && tester_add_phys_node("D", "ext_isotp", &p, sizeof p, &tp, x));
        p.txid = 0x901;
        diag_node *y = tester_add_func_node("Y", "loop", &p, sizeof p, &tp);
        p.txid = 0x801;
        ASSERT_TRUE(y && tester_add_phys_node("E", "loop", &p, sizeof p, &tp, y));
        req *box = make({0x36, 0x01, 0xAA});
        if (w.box_request) {
            ASSERT_EQ(0, send("MCU2", box));
        }
        if (w.held) {
            ASSERT_EQ(0, tester_hold_node(w.held, true));
        }
        size_t before = g_sent.size();
        req *c = make({0x22, 0xF1, 0x90}, w.flags);
        EXPECT_EQ(w.result, send(w.link, c));
        auto clients = [&] {
            return std::count_if(g_sent.begin() + static_cast<long>(before), g_sent.end(),
                                 [](const sent &s) { return s.node != "MCU2" && s.node != "F"; });
        };
        EXPECT_EQ(w.result == 0 ? 1 : 0, clients());
        if (w.result != 0) {
            EXPECT_GE(rt_log_count("needs MCU2 to route it"), 1);
            ASSERT_EQ(0, tester_hold_node(w.held, false));
            EXPECT_EQ(0, send(w.link, c));
            EXPECT_EQ(1, clients());
        }
        tester_destroy();
        g_sent.clear();
        clk.tracks.clear();
    }
}

// A client's functional request that its ECU holds on the shared node with
// 0x78s keeps the box's own TesterPresent there from going out no longer
// than it takes to send it: it goes beside the client's request, which goes
// on waiting and gets its ECU's answer. A request of the box that awaits an
// answer still waits for the node.
TEST_F(Tester, TheBoxsTesterPresentGoesOutBesideAClientsHeldRequest)
{
    ASSERT_EQ(0, init_fabc());
    diag_node *d = add_d(UNLIMIT_SUPPORT);
    ASSERT_TRUE(d);
    diag_exp_response_list only_d{};
    diag_exp_add(&only_d, d->id);
    req *c = make({0x31, 0x01, 0xFF, 0x00}, DIAG_REQ_FUNCTIONAL);
    c->r.exp_resp = &only_d;
    ASSERT_EQ(0, send("D", c));
    answer("D", {0x7F, 0x31, 0x78});
    size_t before = g_sent.size();
    ASSERT_EQ(0, tester_start_present_request("A", 0));
    clk.sync();
    ASSERT_EQ(before + 1, g_sent.size());
    EXPECT_EQ("F", g_sent.back().node);
    EXPECT_EQ((bytes{0x3E, 0x80}), g_sent.back().data);
    EXPECT_EQ(0, rt_log_count("Present request try again."));
    // every period while the client's request is held
    for (int i = 0; i < 3; i++) {
        clk.advance(3.0);
        answer("D", {0x7F, 0x31, 0x78});
        clk.advance(0.1);
    }
    EXPECT_EQ(before + 4, g_sent.size());
    EXPECT_EQ(0, c->finished);
    req *box = make({0x22, 0xF1, 0x90}, DIAG_REQ_FUNCTIONAL);
    EXPECT_EQ(-1, send("F", box));
    answer("D", {0x71, 0x01, 0xFF, 0x00, 0x00});
    ASSERT_EQ(1, c->finished);
    EXPECT_EQ(0, c->result);
    EXPECT_EQ((std::vector<bytes>{{0x71, 0x01, 0xFF, 0x00, 0x00}}), c->answers);
    EXPECT_EQ(0, tester_stop_present_request("A"));
}

// An answer of a node that a request does not await (MCU2's to a client's
// request on the shared node) neither ends the request nor, as a 0x78,
// extends it past its P2.
TEST_F(Tester, AnAnswerOfANodeNotAwaitedNeitherEndsNorExtendsARequest)
{
    struct row {
        const char *name;
        bytes from_a;
    } rows[] = {
        {"a 0x78", {0x7F, 0x3E, 0x78}},
        {"a negative answer", {0x7F, 0x3E, 0x11}},
        {"a positive answer", {0x7E, 0x00}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(0, init_fabc(UNLIMIT_SUPPORT));
        clk.now = 0;
        diag_exp_response_list only_b{};
        diag_exp_add(&only_b, node("B")->id);
        req *q = make({0x3E, 0x00}, DIAG_REQ_FUNCTIONAL);
        q->r.exp_resp = &only_b;
        ASSERT_EQ(0, send("F", q));
        answer("A", w.from_a);
        EXPECT_EQ(0, q->finished);
        EXPECT_EQ(0, q->pendings);
        clk.advance(10);
        EXPECT_EQ(1, q->finished);
        EXPECT_EQ(256, q->result);
        EXPECT_NEAR(0.15, q->finished_at, 1e-6);
        EXPECT_TRUE(q->answers.empty());
        tester_destroy();
        clk.tracks.clear();
    }
}

TEST_F(Tester, TesterPresentRefusedIsRetriedAtAThird)
{
    ASSERT_EQ(0, init_fabc());
    g_fail_send = true;
    ASSERT_EQ(0, tester_start_present_request("F", 0));
    EXPECT_EQ(0u, g_sent.size());
    g_fail_send = false;
    clk.advance(1.019);   // a third of 3.06 s
    EXPECT_EQ(0u, g_sent.size());
    clk.advance(0.002);
    EXPECT_EQ(1u, g_sent.size());
    EXPECT_GE(rt_log_count("Present request try again."), 1);
}

TEST_F(Tester, TesterPresentOfANodeWithoutS3TakesTheTestersS3)
{
    ASSERT_EQ(0, init_fabc());
    node("F")->timer_par.s3_timeout = 0;  // "s3_timeout" not given
    ASSERT_EQ(0, tester_start_present_request("A", 0));
    clk.sync();
    EXPECT_EQ(1u, g_sent.size());
    clk.advance(3.05);  // not back to back: every 0.6 x 5.1 s
    EXPECT_EQ(1u, g_sent.size());
    clk.advance(0.02);
    EXPECT_EQ(2u, g_sent.size());
}

// ------------------------------------------------------------ initialisation

TEST_F(Tester, FailedInits)
{
    std::vector<node_def> many;
    static char names[65][8];
    for (int i = 0; i < 65; i++) {
        snprintf(names[i], sizeof names[i], "N%d", i);
        many.push_back({names[i], "F", NOT_SUPPORT, 0});
    }
    EXPECT_EQ(-1, init({{"F", nullptr, 0, 0}}, many));
    many.pop_back();
    EXPECT_EQ(0, init({{"F", nullptr, 0, 0}}, many));
    tester_destroy();
    EXPECT_EQ(-1, init({}, {{"A", nullptr, 0, 0}}));
    EXPECT_EQ(-1, init({{"F", nullptr, 0, 0}}, {}));
    g_fail_create_txid = 0x601;
    EXPECT_EQ(-1, init({{"F", nullptr, 0, 0}}, {{"A", "F", 0, 0}, {"B", "F", 0, 0}}));
    EXPECT_EQ(nullptr, g_tester);
    g_fail_create_txid = 0;
    EXPECT_EQ(0, init({{"F", nullptr, 0, 0}}, {{"A", "F", 0, 0}, {"B", "F", 0, 0}}));
    EXPECT_EQ(3LL, diag_exp_value(&node("F")->exp_resp));
}

// ------------------------------------------------------------ dynamic nodes

TEST_F(Tester, DynamicNodesTakeFreeIdsAndReleaseCancels)
{
    ASSERT_EQ(0, init_fabc());
    isotp_logical_channel_par p{};
    p.txid = 0x800;
    diag_timer_par tp = {0, 1.0, 8.0, 4.8, 0};
    diag_node *d = tester_add_phys_node("D", "loop", &p, sizeof p, &tp, node("F"));
    ASSERT_TRUE(d);
    EXPECT_EQ(3, d->id);
    clk.watch(d->timer);
    req *q = make({0x22, 0xF1, 0x90});
    ASSERT_EQ(0, send("D", q));
    tester_remove_phys_node(d);
    EXPECT_EQ(258, q->result);
    EXPECT_EQ(7LL, diag_exp_value(&node("F")->exp_resp));
    EXPECT_EQ(nullptr, node("D"));
    // the freed id is taken again
    p.txid = 0x801;
    diag_node *e = tester_add_phys_node("E", "loop", &p, sizeof p, &tp, node("F"));
    ASSERT_TRUE(e);
    EXPECT_EQ(3, e->id);
    // 64 physical nodes at most
    static char names[64][8];
    int made = 4;
    for (int i = 0; made < 64; i++, made++) {
        snprintf(names[i], sizeof names[i], "X%d", i);
        p.txid = static_cast<uint32_t>(0x900 + i);
        ASSERT_TRUE(tester_add_phys_node(names[i], "loop", &p, sizeof p, &tp, node("F")));
    }
    p.txid = 0xA00;
    EXPECT_EQ(nullptr, tester_add_phys_node("over", "loop", &p, sizeof p, &tp, node("F")));
    EXPECT_GE(rt_log_count("create dynm node over the limit >64."), 1);
}

}  // namespace
