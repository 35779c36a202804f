// The diagnostic module's OTA links in-process, as the OTA client's server
// drives them with its events: the module runs with a configuration of MCU2
// under a functional node, its ISO-TP connections are socket pairs (the
// kernel's ISO-TP is not here) whose identifiers the test records, and the
// test plays the ECUs at the other ends. Links that would alias the box's own
// traffic are refused; the links' functional nodes are bounded and go with
// their last link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "ota_links_conf.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/diagnostic/diag_channel.h"
#include "diagnostics/diagnostic/diag_module.h"
#include "diagnostics/tester/tester.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "vehicle/cansend/cansend.h"

namespace {

constexpr uint32_t MCU2_REQ = 0x18DA4AF1, MCU2_RESP = 0x18DAF14A, FUNC_ID = 0x18DB33F1;
constexpr uint32_t EFF = 0x80000000u;

// Every connection the module opened: its identifiers and the ECU's end.
struct conn {
    int fd, peer;
    uint32_t rxid, txid;
};
std::vector<conn> opened;
uint32_t refuse_txid;   // an open of this transmit identifier fails

int pair_open(int, const isotp_logical_channel_par *par)
{
    if (refuse_txid && par->txid == refuse_txid)
        return -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    opened.push_back({sv[0], sv[1], par->rxid, par->txid});
    return sv[0];
}

std::vector<int> links;   // creation results
struct answer {
    int func, result;
    std::string num, data;
};
std::vector<answer> answers;

std::string str(const octstr *o)
{
    return o ? std::string(octstr_get_cstr(o), static_cast<size_t>(octstr_len(o))) : "";
}

void on_result(event *e, void *)
{
    if (e->name == EVENT_PROC_OTA_CLLINK_RESULT) {
        links.push_back(reinterpret_cast<event_proc_ota_cllink_result *>(e)->result);
    } else {
        auto *r = reinterpret_cast<event_proc_ota_response *>(e);
        answers.push_back({r->func_resp, r->result, str(r->resp_num), str(r->resp_data)});
    }
}

rtu_module *mod;

class OtaLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt_capture_log();
        sysbuf_init();
        octstr_init();
        rtu_register_sys_evops();
        event_catalogue_register();
        rtu_register_diagnostic_modinfo();
        // the CAN channels as configured: J1939 on channel 2 from 0x4A
        rt_setup_config("main", 0, nullptr,
                        "<array name=\"can_manager\"><key name=\"channel\">2</key>"
                        "<array name=\"can1\"><key name=\"j1939-sa\">0</key></array>"
                        "<array name=\"can2\"><key name=\"j1939-sa\">0x4A</key></array>"
                        "</array>");
        std::ofstream(rt_dir() + "remote_diag_config.xml") << conf();
        // a triggered frame of the send configuration
        cansender = sysbuf_new<proc_can_send>();
        cansender->name = octstr_str_create("send");
        cansender->signal_list = hashlist_create();
        std::ofstream(rt_dir() + "t-can-out.xml")
            << "<config><array name=\"g\"><key name=\"remote-cmd\">true</key>"
               "<key name=\"times\">0</key><array name=\"message\"><array name=\"98FF124A\">"
               "<key name=\"channel\">2</key><key name=\"interval\">1000</key>"
               "<key name=\"data\">01FF</key></array></array></array></config>";
        ASSERT_EQ(0, can_send_read_file(cansender, (rt_dir() + "t-can-out.xml").c_str()));
        diag_set_update_dir((rt_dir() + "update/").c_str());
        channel_set_isotp_opener(pair_open);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        mod = rtu_module_create("diagnostic", "diagnostic", "main");
        ASSERT_TRUE(mod);
        do_pendings();
        ASSERT_EQ(0, rtu_module_prepare(mod));
        for (int id : {EVENT_PROC_OTA_CLLINK_RESULT, EVENT_PROC_OTA_RSPONSE})
            event_register(id, on_result, nullptr);
        sys_state.store(SYS_STATE_RUN);
        ASSERT_EQ(configured(), opened.size());   // FUNC and MCU2 (and the more)
    }

    // The tester configuration, and how many connections its nodes open.
    virtual std::string conf() const { return OTA_LINKS_CONF; }
    virtual size_t configured() const { return 2; }

    void TearDown() override
    {
        can_send_free_groups(cansender);
        hashlist_destroy(cansender->signal_list);
        octstr_destroy(cansender->name);
        sysbuf_put(cansender);
    }

    proc_can_send *cansender = nullptr;

    // A creation as the server posts it: the result.
    static int create(uint32_t func, uint32_t phys, uint32_t resp)
    {
        event_proc_ota_create_logical_link e{};
        e.interface_id = 7;
        e.iso_15765_2[13] = func;
        e.iso_15765_2[16] = phys;
        e.iso_15765_2[19] = resp;
        size_t before = links.size();
        event_post<EVENT_PROC_OTA_CREATE_LOGICAL_LINK>(e);
        return links.size() == before + 1 ? links.back() : -100;
    }

    static void release(int handle)
    {
        event_proc_ota_release_logical_link e{};
        e.release_handle = handle;
        event_post<EVENT_PROC_OTA_RELEASE_LOGICAL_LINK>(e);
    }

    static void request(int handle, const std::string &data, int func)
    {
        event_proc_ota_request e{};
        e.func_requ = func;
        e.handle = handle;
        e.requ_data = octstr_create(data.data(), static_cast<int>(data.size()));
        event_post<EVENT_PROC_OTA_REQUEST>(e);
        octstr_destroy(e.requ_data);
    }

    static const conn *by_txid(uint32_t txid)
    {
        for (auto it = opened.rbegin(); it != opened.rend(); ++it)
            if (it->txid == txid)
                return &*it;
        return nullptr;
    }

    // What the box sent on a connection since the last look.
    static std::vector<std::string> sent(const conn *c)
    {
        std::vector<std::string> out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(c->peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }

    static void ecu_answers(const conn *c, const std::string &msg)
    {
        ASSERT_EQ(static_cast<ssize_t>(msg.size()), send(c->peer, msg.data(), msg.size(), 0));
        ev_run(mod->loop->ev_peer, EVRUN_NOWAIT);
    }

    static bool closed(int fd) { return fcntl(fd, F_GETFD) < 0; }
};

TEST_F(OtaLinks, ACreationAliasingTheBoxsOwnIdentifiersIsRefused)
{
    // MCU2's request and answer identifiers in every place and form, the
    // configured functional node's as a physical or answer identifier, the
    // remote-frame and error bits that a mask would drop, and the MCU2
    // link's own command frames
    const uint32_t ok_func = 0x18DBFEF1, ok_phys = 0x18DA10F1, ok_resp = 0x18DAF110;
    struct {
        uint32_t func, phys, resp;
    } cases[] = {
        {MCU2_REQ, ok_phys, ok_resp},
        {MCU2_REQ | EFF, ok_phys, ok_resp},
        {MCU2_RESP, ok_phys, ok_resp},
        {ok_func, MCU2_REQ, ok_resp},
        {ok_func, MCU2_REQ | EFF, ok_resp},
        {ok_func, MCU2_RESP, ok_resp},
        {ok_func, ok_phys, MCU2_RESP},
        {ok_func, ok_phys, MCU2_RESP | EFF},
        {ok_func, ok_phys, MCU2_REQ},
        {ok_func, FUNC_ID, ok_resp},
        {ok_func, ok_phys, FUNC_ID | EFF},
        {MCU2_REQ | 0x40000000u, ok_phys, ok_resp},
        {ok_func, MCU2_REQ | 0x20000000u, ok_resp},
        {ok_func, ok_phys, MCU2_RESP | 0x60000000u},
        {ok_func, ok_phys, 0xFFFFFFFFu},
        {ok_func, 0x18FF4E4A, ok_resp},
        {ok_func, ok_phys, 0x14FC124A},
        {0x0C00004A, ok_phys, ok_resp},
        // the MCU2 link's and the end-of-line test's standard identifiers,
        // with and without the extended flag, and the test's own answers
        {ok_func, 1, ok_resp},
        {ok_func, ok_phys, 3 | EFF},
        {7, ok_phys, ok_resp},
        {ok_func, 0x6E2, ok_resp},
        {ok_func, ok_phys, 0x6E2 | EFF},
        {ok_func, 0x100006E3, ok_resp},
        {ok_func, ok_phys, 0x100007E3 | EFF},
        // the box's DM1 from its J1939 address and the transport frames the
        // kernel sends and answers from it, at any priority and to anyone
        {ok_func, 0x18FECA4A, ok_resp},
        {0x18FECA4A | EFF, ok_phys, ok_resp},
        {ok_func, ok_phys, 0x1CFECA4A},
        {ok_func, 0x1CEBFF4A, ok_resp},
        {ok_func, ok_phys, 0x1CECFF4A},
        {0x9CECFF4A, ok_phys, ok_resp},
        {ok_func, 0x18EC104A, ok_resp},
        {ok_func, 0x1CEB104A | EFF, ok_resp},
        {ok_func, 0x18C8FF4A, ok_resp},
        {ok_func, ok_phys, 0x18C7104A},
        // a triggered frame of the send configuration
        {ok_func, 0x18FF124A, ok_resp},
        {ok_func, ok_phys, 0x98FF124A},
        // zero, written with the extended flag too
        {EFF, ok_phys, ok_resp},
        {ok_func, EFF, ok_resp},
        {ok_func, ok_phys, EFF},
        {ok_func, ok_phys, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.func << " " << c.phys << " " << c.resp);
        EXPECT_EQ(-1, create(c.func, c.phys, c.resp));
    }
    EXPECT_EQ(2u, opened.size());   // nothing opened for any of them
    EXPECT_EQ(2, list_size(g_tester->nodes) + list_size(g_tester->func_nodes));
    // a handle of no link reaches MCU2 by no request
    request(static_cast<int>(MCU2_REQ), std::string("\x11\x01", 2), 1);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(-2, answers[0].result);
    EXPECT_TRUE(sent(by_txid(MCU2_REQ | EFF)).empty());
    EXPECT_TRUE(sent(by_txid(FUNC_ID | EFF)).empty());

    // the configured functional node's identifier, in either form, is shared
    EXPECT_EQ(static_cast<int>(ok_phys), create(FUNC_ID, ok_phys, ok_resp));
    EXPECT_EQ(static_cast<int>(ok_phys + 1), create(FUNC_ID | EFF, ok_phys + 1, ok_resp + 1));
    EXPECT_EQ(4u, opened.size());
    for (size_t i = 2; i < opened.size(); i++) {
        EXPECT_NE(MCU2_REQ | EFF, opened[i].txid);
        EXPECT_NE(MCU2_RESP | EFF, opened[i].rxid);
    }
    EXPECT_EQ(tester_find_node("FUNC"), tester_find_phys_node_by_txid(ok_phys | EFF)->u.func_node);
    // a handle given with the extended flag is the same link, answered
    // without it (a handle is positive)
    EXPECT_EQ(static_cast<int>(ok_phys), create(FUNC_ID, ok_phys | EFF, ok_resp | EFF));
    EXPECT_EQ(4u, opened.size());
    // near the box's own but not its own: another address's DM1, another
    // PGN from the box's address, an address no channel has
    for (uint32_t near : {0x18FECA4Bu, 0x18FECB4Au, 0x18EC4A10u, 0x1CECFF33u}) {
        SCOPED_TRACE(testing::Message() << std::hex << near);
        EXPECT_EQ(static_cast<int>(near), create(ok_func, near, ok_resp + 0x100));
        release(static_cast<int>(near));
    }
    // a J1939 address that a channel reports is the box's too from then on
    event_app_can_status st{};
    st.channel = 1;
    st.ifindex = 2;
    st.j1939_sa = 0x33;
    event_post<EVENT_APP_CAN_STATUS>(st);
    EXPECT_EQ(-1, create(ok_func, 0x1CECFF33, ok_resp + 0x100));
    EXPECT_EQ(-1, create(ok_func, 0x18FECA33, ok_resp + 0x100));
}

// More configured nodes: a 29-bit gateway under FUNC, and an 11-bit body
// controller under an 11-bit functional node.
constexpr uint32_t GW_REQ = 0x18DA55F1, GW_RESP = 0x18DAF155;
constexpr uint32_t BCM_REQ = 0x7E0, BCM_RESP = 0x7E8, OBD_FUNC = 0x7DF;

std::string node_xml(const char *name, uint32_t txid, uint32_t rxid, const char *func)
{
    char b[512];
    snprintf(b, sizeof b,
             "<array name=\"%s\"><array name=\"logical_channel\"><key name=\"channel\">isotp</key>"
             "%s%s%s<array name=\"init\"><key name=\"txid\">%X</key><key name=\"rxid\">%X</key>"
             "</array></array></array>",
             name, func ? "<key name=\"func_channel\">" : "", func ? func : "",
             func ? "</key>" : "", txid, rxid);
    return b;
}

class OtaLinksMoreNodes : public OtaLinks {
protected:
    std::string conf() const override
    {
        std::string c = OTA_LINKS_CONF;
        size_t at = c.find("<array name=\"node\">");
        c.insert(at + strlen("<array name=\"node\">"),
                 node_xml("GW", GW_REQ | EFF, GW_RESP | EFF, "FUNC") +
                     node_xml("BCM", BCM_REQ, BCM_RESP, "OBD"));
        // the end of the functional nodes' array
        c.insert(at - strlen("</array>"), node_xml("OBD", OBD_FUNC, 0, nullptr));
        return c;
    }
    size_t configured() const override { return 5; }
};

// Each of the box's identifiers is refused in every way a client may write
// it: a 29-bit one at each of the eight priorities (J1939 and ISO 15765
// receivers take a frame at any of them), with and without the extended
// flag, zero at any priority, a standard one as its number with and without
// the flag; as the functional, the physical and the answer identifier.
// Only the configured 29-bit functional node's own identifier is a link's
// functional one: the link shares that node.
TEST_F(OtaLinksMoreNodes, TheBoxsIdentifiersAreRefusedInEveryWrittenForm)
{
    const uint32_t ok_func = 0x18DBFEF1, ok_phys = 0x18DA10F1, ok_resp = 0x18DAF110;
    struct row {
        const char *name;
        std::vector<uint32_t> ids;
        bool standard;
    } rows[] = {
        {"MCU2's request and answer", {MCU2_REQ, MCU2_RESP}, false},
        {"the configured functional node", {FUNC_ID}, false},
        {"a configured gateway", {GW_REQ, GW_RESP}, false},
        {"the MCU2 link's frames", {0x0C00004A, 0x14FC124A, 0x18FFC64A, 0x18FF4E4A}, false},
        {"the end-of-line frames", {0x100006E3, 0x100007E3}, false},
        {"a triggered frame", {0x18FF124A}, false},
        {"the box's DM1 and transport frames", {0x18FECA4A, 0x1CECFF4A}, false},
        {"zero", {0}, false},
        {"the 11-bit body controller and its functional node", {BCM_REQ, BCM_RESP, OBD_FUNC},
         true},
        {"the MCU2 link's and the end-of-line test's 11-bit frames", {1, 3, 0x6E2}, true},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<uint32_t> forms;
        for (uint32_t id : w.ids)
            for (uint32_t flag : {0u, EFF}) {
                if (w.standard) {
                    forms.push_back(id | flag);
                    continue;
                }
                for (uint32_t prio = 0; prio < 8; prio++)
                    forms.push_back((id & 0x03FFFFFFu) | prio << 26 | flag);
            }
        for (uint32_t f : forms) {
            SCOPED_TRACE(testing::Message() << std::hex << f);
            struct {
                const char *where;
                uint32_t func, phys, resp;
            } places[] = {{"functional", f, ok_phys, ok_resp},
                          {"physical", ok_func, f, ok_resp},
                          {"answer", ok_func, ok_phys, f}};
            for (auto &p : places) {
                SCOPED_TRACE(p.where);
                if (p.func == f && (f & ~EFF) == FUNC_ID)
                    continue;   // shared by design
                int h = create(p.func, p.phys, p.resp);
                EXPECT_EQ(-1, h);
                if (h > 0)
                    release(h);
            }
        }
    }
    EXPECT_EQ(configured(), opened.size());   // nothing opened for any of them
    // near the box's own at another priority but not its own: made
    for (uint32_t near : {0x1CDA4BF1u, 0x0CDAF14Bu, 0x14FECA4Bu}) {
        SCOPED_TRACE(testing::Message() << std::hex << near);
        EXPECT_EQ(static_cast<int>(near), create(ok_func, near, ok_resp + 0x100));
        release(static_cast<int>(near));
    }
    // the shared node at its own priority, in either form
    EXPECT_EQ(static_cast<int>(ok_phys), create(FUNC_ID, ok_phys, ok_resp));
    EXPECT_EQ(static_cast<int>(ok_phys), create(FUNC_ID | EFF, ok_phys, ok_resp));
    EXPECT_EQ(tester_find_node("FUNC"), tester_find_phys_node_by_txid(ok_phys | EFF)->u.func_node);
}

// While the box flashes MCU2 (the flash's hold over its node), MCU2 routes
// nothing: no request of a link goes out (nor is announced) on the
// "ext_isotp" channel, and each is answered as one that cannot be sent;
// once the hold is let go they go out again.
TEST_F(OtaLinks, NoRequestOfALinkGoesOutWhileMCU2IsFlashed)
{
    const uint32_t func = 0x18DBFEF1, phys = 0x18DA10F1, resp = 0x18DAF110;
    ASSERT_EQ(static_cast<int>(phys), create(func, phys, resp));
    const conn *f = by_txid(func | EFF), *p = by_txid(phys | EFF);
    ASSERT_EQ(0, tester_hold_node("MCU2", true));
    struct {
        const char *name;
        std::string data;
        int func, suprs;
    } rows[] = {{"functional", "\x22\xF1\x90", 1, 0},
                {"functional, suppressed", "\x3E\x00", 1, 1},
                {"physical", "\x11\x01", 0, 0}};
    for (auto &w : rows) {
        SCOPED_TRACE(w.name);
        answers.clear();
        event_proc_ota_request e{};
        e.func_requ = w.func;
        e.handle = static_cast<int>(phys);
        e.suprs = w.suprs;
        e.requ_data = octstr_create(w.data.data(), static_cast<int>(w.data.size()));
        event_post<EVENT_PROC_OTA_REQUEST>(e);
        octstr_destroy(e.requ_data);
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ(-2, answers[0].result);
        EXPECT_TRUE(sent(f).empty());
        EXPECT_TRUE(sent(p).empty());
    }
    ASSERT_EQ(0, tester_hold_node("MCU2", false));
    answers.clear();
    request(static_cast<int>(phys), "\x22\xF1\x90", 1);
    EXPECT_EQ(std::vector<std::string>{"\x22\xF1\x90"}, sent(f));
    EXPECT_TRUE(answers.empty());   // waits for its ECU
}

TEST_F(OtaLinks, AFunctionalRequestIsOneSingleFrame)
{
    // every node on the functional identifier takes it, and would send its
    // flow control for a first frame on its own answer identifier
    const uint32_t phys = 0x18DA10F1, resp = 0x18DAF110;
    ASSERT_EQ(static_cast<int>(phys), create(0x18DBFEF1, phys, resp));
    const conn *func = by_txid(0x18DBFEF1 | EFF);
    struct {
        size_t len;
        int result;   // -2: refused, 0: answered at P2
    } rows[] = {{7, 0}, {8, -2}, {62, -2}, {4095, -2}};
    for (auto &w : rows) {
        SCOPED_TRACE(w.len);
        answers.clear();
        request(static_cast<int>(phys), std::string(w.len, '\x22'), 1);
        EXPECT_EQ(w.result == 0 ? 1u : 0u, sent(func).size());
        if (w.result == 0)
            tester_cancel_request(tester_find_phys_node_by_txid(phys | EFF)->name,
                                  tester_find_func_node_by_txid(0x18DBFEF1 | EFF)->wait_resp->request);
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ(w.result == 0 ? -1 : -2, answers[0].result);
    }
}

TEST_F(OtaLinks, NoAnswerOfAConfiguredNodeReachesAClient)
{
    // a link on the shared functional node: its functional request goes out
    // on that node, MCU2 answers it too, and only the link's ECU's answer is
    // the client's
    const uint32_t phys = 0x18DA10F1, resp = 0x18DAF110;
    ASSERT_EQ(static_cast<int>(phys), create(FUNC_ID, phys, resp));
    const conn *func = by_txid(FUNC_ID | EFF), *mcu2 = by_txid(MCU2_REQ | EFF),
               *ecu = by_txid(phys | EFF);
    request(static_cast<int>(phys), "\x22\xF1\x90", 1);
    EXPECT_EQ(std::vector<std::string>{"\x22\xF1\x90"}, sent(func));
    ecu_answers(mcu2, "\x62\xF1\x90MCU2");
    EXPECT_TRUE(answers.empty());
    ecu_answers(ecu, "\x62\xF1\x90" "E1");
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(0, answers[0].result);
    EXPECT_EQ(1, answers[0].func);
    EXPECT_EQ("\x62\xF1\x90" "E1", answers[0].data);
    EXPECT_EQ(std::string("\x05\x00\x00\x00", 4), answers[0].num);
    EXPECT_TRUE(sent(mcu2).empty());
}

// The flash flow's own request to MCU2, as it would send one mid-flash.
struct box_request {
    diag_request r{};
    std::string data;
    std::string answer;
    int result = -999;
};

void box_respond(diag_response *resp, diag_response_data *d)
{
    auto *b = static_cast<box_request *>(tester_get_request_from_response(resp)->usr_data);
    b->answer.assign(reinterpret_cast<const char *>(d->data), static_cast<size_t>(d->data_len));
}

void box_finished(diag_response *resp, int result)
{
    static_cast<box_request *>(resp->request->usr_data)->result = result;
}

TEST_F(OtaLinks, AClientsRequestOnTheSharedNodeHoldsUpNoRequestOfTheBox)
{
    // a client's functional request waits on the shared functional node
    // (its ECU asks for time): the box's TransferData to MCU2 goes all the same
    const uint32_t phys = 0x18DA10F1, resp = 0x18DAF110;
    ASSERT_EQ(static_cast<int>(phys), create(FUNC_ID, phys, resp));
    const conn *func = by_txid(FUNC_ID | EFF), *mcu2 = by_txid(MCU2_REQ | EFF),
               *ecu = by_txid(phys | EFF);
    request(static_cast<int>(phys), "\x3E\x00", 1);
    EXPECT_EQ(std::vector<std::string>{"\x3E\x00"}, sent(func));
    box_request b;
    b.data = std::string("\x36\x01\xAA\xBB", 4);
    b.r.srv_id = 0x36;
    b.r.request_len = 4;
    b.r.request_data = reinterpret_cast<uint8_t *>(b.data.data());
    b.r.usr_data = &b;
    b.r.respond = box_respond;
    b.r.finished = box_finished;
    ASSERT_EQ(0, tester_send_request("MCU2", &b.r));
    EXPECT_EQ(std::vector<std::string>{b.data}, sent(mcu2));
    ecu_answers(mcu2, "\x7E\x00");   // MCU2 answers the client's functional request too
    ecu_answers(mcu2, "\x76\x01");
    EXPECT_EQ(0, b.result);
    EXPECT_EQ("\x76\x01", b.answer);
    EXPECT_TRUE(answers.empty());
    ecu_answers(ecu, "\x7E\x00");
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ("\x7E\x00", answers[0].data);
}

TEST_F(OtaLinks, FunctionalNodesOfLinksAreBoundedAndGoWithTheirLastLink)
{
    auto count_fds = [] {
        int n = 0;
        for (int fd = 0; fd < 4096; fd++)
            n += fcntl(fd, F_GETFD) >= 0;
        return n;
    };
    int fds_before = count_fds();
    // a new functional identifier on every creation, each link released
    // again: nothing is left of any
    for (uint32_t i = 0; i < 600; i++) {
        int h = create(0x18DB0000 + i, 0x18DA10F1, 0x18DAF110);
        ASSERT_EQ(0x18DA10F1, h) << i;
        release(h);
    }
    EXPECT_EQ(0, tester_dyn_func_node_count());
    EXPECT_EQ(1, g_tester->func_node_num);
    // the box's ends are closed: only the ECUs' are left
    for (size_t i = 2; i < opened.size(); i++)
        close(opened[i].peer);
    EXPECT_EQ(fds_before, count_fds());

    // a link of an existing handle with another functional identifier is
    // refused, and adds no functional node
    ASSERT_EQ(0x18DA10F1, create(0x18DBFEF1, 0x18DA10F1, 0x18DAF110));
    size_t conns = opened.size();
    for (uint32_t i = 0; i < 100; i++)
        EXPECT_EQ(-1, create(0x18DB1000 + i, 0x18DA10F1, 0x18DAF110));
    EXPECT_EQ(-1, create(0x18DBFEF1, 0x18DA10F1, 0x18DAF111));   // another answer identifier
    EXPECT_EQ(conns, opened.size());
    EXPECT_EQ(1, tester_dyn_func_node_count());
    EXPECT_EQ(0x18DA10F1, create(0x18DBFEF1, 0x18DA10F1, 0x18DAF110));   // the same: reused

    // 64 physical nodes, each link with a functional node of its own: the
    // next creation is refused before anything is added
    for (uint32_t i = 1; i < 63; i++)
        ASSERT_EQ(static_cast<int>(0x18DA8000 + i), create(0x18DB2000 + i, 0x18DA8000 + i,
                                                          0x18DAF000 + i)) << i;
    ASSERT_EQ(64, list_size(g_tester->nodes));
    int funcs = tester_dyn_func_node_count();
    conns = opened.size();
    EXPECT_EQ(-1, create(0x18DB3000, 0x18DA9000, 0x18DAF900));
    EXPECT_EQ(-1, create(FUNC_ID, 0x18DA9000, 0x18DAF900));
    EXPECT_EQ(funcs, tester_dyn_func_node_count());
    EXPECT_EQ(conns, opened.size());
    EXPECT_NE(std::string::npos, rt_log_text().find("create dynm node over the limit >64."));
    for (uint32_t i = 1; i < 63; i++)
        release(static_cast<int>(0x18DA8000 + i));
    EXPECT_EQ(1, tester_dyn_func_node_count());

    // a functional node shared by two links stays until the second goes
    ASSERT_EQ(0x18DA11F1, create(0x18DBFEF1, 0x18DA11F1, 0x18DAF111));
    release(0x18DA10F1);
    EXPECT_EQ(1, tester_dyn_func_node_count());
    const conn *f = by_txid(0x18DBFEF1 | EFF);
    // its last link goes while a functional request of the link waits on
    // it: the request is answered as cancelled and the node goes
    request(0x18DA11F1, "\x22\xF1\x90", 1);
    EXPECT_EQ(std::vector<std::string>{"\x22\xF1\x90"}, sent(f));
    ASSERT_TRUE(answers.empty());
    release(0x18DA11F1);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(-1, answers[0].result);
    EXPECT_EQ(0, tester_dyn_func_node_count());
    EXPECT_TRUE(closed(f->fd));

    // a creation whose physical connection cannot be opened leaves no
    // functional node behind
    refuse_txid = 0x18DA12F1 | EFF;
    EXPECT_EQ(-1, create(0x18DBFEF3, 0x18DA12F1, 0x18DAF112));
    refuse_txid = 0;
    EXPECT_EQ(0, tester_dyn_func_node_count());
    EXPECT_TRUE(closed(by_txid(0x18DBFEF3 | EFF)->fd));
    // the configured nodes are where they were
    EXPECT_TRUE(tester_find_node("FUNC"));
    EXPECT_TRUE(tester_find_node("MCU2"));
    EXPECT_EQ(1, list_size(g_tester->nodes));
}

TEST_F(OtaLinks, SettingAParameterRetunesTimingOnly)
{
    ASSERT_EQ(0x18DA10F1, create(0x18DBFEF1, 0x18DA10F1, 0x18DAF110));
    std::vector<int> results;
    event_register(EVENT_PROC_OTA_PARAM_SETRESULT,
                   [](event *e, void *arg) {
                       static_cast<std::vector<int> *>(arg)->push_back(
                           reinterpret_cast<event_proc_ota_param_setresult *>(e)->result);
                   },
                   &results);
    for (const char *name : {"CP_CanPhysReqId", "CP_CanRespUSDTId", "CP_CanFuncReqId"}) {
        event_proc_ota_setllparam e{};
        e.lg_handler = 0x18DA10F1;
        e.param_name = octstr_create(name, -1);
        e.param_value = octstr_create("416959729", -1);   // MCU2's request identifier
        event_post<EVENT_PROC_OTA_SETLLPARAM>(e);
        octstr_destroy(e.param_name);
        octstr_destroy(e.param_value);
    }
    EXPECT_EQ((std::vector<int>{-1, -1, -1}), results);
    const conn *c = by_txid(0x18DA10F1 | EFF);
    ASSERT_TRUE(c);
    EXPECT_EQ(0x18DAF110 | EFF, c->rxid);
    EXPECT_EQ(4u, opened.size());
}

}  // namespace
