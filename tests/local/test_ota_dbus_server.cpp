// The OTA D-Bus server in-process, without a bus: calls are built here and
// handed to its dispatch, what it would send is caught by the send hook, the
// events it posts are recorded, and its reply timer is fired by a clock of
// the test's (the loop never runs: the test's thread is its thread).
#include <gtest/gtest.h>
#include "base/hashlist.h"
#include <algorithm>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <dirent.h>

#include <dbus/dbus.h>
#include <ev.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "../base/tar_maker.h"
#include "base/update_desc.h"
#include "../runtime/support_rt.h"
#include "base/octstr.h"
#include "base/update_hold.h"
#include "local/ota_dbus/ota_dbus_server.h"
#include "local/ota_dbus/self_update.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"

namespace {

// ------------------------------------------------------------ what goes out

struct sent {
    int type;
    unsigned reply_to;      // the serial of the call answered (0: none)
    std::string member;     // signals: the member; replies: empty
    std::string error;
    std::string sig;
    std::vector<int32_t> ints;
    std::vector<std::string> strs;
    std::vector<int32_t> int_array;
    std::vector<uint8_t> bytes;
};
std::vector<sent> g_sent;
// Runs once for the next message sent, after it is recorded (what the
// connection would take in while that message is flushed).
std::function<void(const sent &)> g_on_send;

void hook(DBusMessage *m)
{
    sent s;
    s.type = dbus_message_get_type(m);
    s.reply_to = dbus_message_get_reply_serial(m);
    if (dbus_message_get_member(m))
        s.member = dbus_message_get_member(m);
    if (dbus_message_get_error_name(m))
        s.error = dbus_message_get_error_name(m);
    s.sig = dbus_message_get_signature(m);
    DBusMessageIter it;
    if (dbus_message_iter_init(m, &it)) {
        do {
            int t = dbus_message_iter_get_arg_type(&it);
            if (t == DBUS_TYPE_INT32) {
                int32_t v;
                dbus_message_iter_get_basic(&it, &v);
                s.ints.push_back(v);
            } else if (t == DBUS_TYPE_STRING) {
                const char *c;
                dbus_message_iter_get_basic(&it, &c);
                s.strs.push_back(c);
            } else if (t == DBUS_TYPE_ARRAY) {
                DBusMessageIter sub;
                dbus_message_iter_recurse(&it, &sub);
                int n = 0;
                if (dbus_message_iter_get_element_type(&it) == DBUS_TYPE_INT32) {
                    const int32_t *p;
                    dbus_message_iter_get_fixed_array(&sub, &p, &n);
                    s.int_array.assign(p, p + n);
                } else {
                    const uint8_t *p;
                    dbus_message_iter_get_fixed_array(&sub, &p, &n);
                    s.bytes.assign(p, p + n);
                }
            }
        } while (dbus_message_iter_next(&it));
    }
    g_sent.push_back(s);
    if (g_on_send) {
        auto f = std::move(g_on_send);
        g_on_send = nullptr;
        f(s);
    }
}

// ------------------------------------------------------------ what is posted

struct posted {
    int id;
    std::vector<int> ints;
    std::string text;
};
std::vector<posted> g_posted;

void record(event *e, void *)
{
    posted p{e->name, {}, {}};
    switch (e->name) {
    case EVENT_PROC_ECU_UPDATE: {
        auto *r = reinterpret_cast<event_proc_ecu_update *>(e);
        p.ints = {r->id};
        p.text = std::string(r->file, strnlen(r->file, sizeof r->file));
        break;
    }
    case EVENT_PROC_OTA_RELEASE_LOGICAL_LINK:
        p.ints = {reinterpret_cast<event_proc_ota_release_logical_link *>(e)->release_handle};
        break;
    case EVENT_PROC_OTA_REPORT: {
        auto *r = reinterpret_cast<event_proc_ota_report *>(e);
        p.ints = {r->id, r->status, r->num};
        break;
    }
    case EVENT_PROC_HU_CTRL: {
        auto *r = reinterpret_cast<event_proc_hu_ctrl *>(e);
        p.ints = {r->API_index, r->index, r->value};
        break;
    }
    case EVENT_PROC_OTA_REQUEST: {
        auto *r = reinterpret_cast<event_proc_ota_request *>(e);
        p.ints = {r->func_requ, r->handle, r->suprs, octstr_len(r->requ_data)};
        break;
    }
    default:
        break;
    }
    g_posted.push_back(p);
}

const int recorded[] = {EVENT_PROC_OTA_CREATE_LOGICAL_LINK, EVENT_PROC_OTA_RELEASE_LOGICAL_LINK,
                        EVENT_PROC_OTA_REQUEST,             EVENT_PROC_OTA_SETLLPARAM,
                        EVENT_PROC_HU_CTRL,                 EVENT_PROC_OTA_REPORT,
                        EVENT_PROC_OTA_DCANCTL,             EVENT_PROC_ECU_UPDATE,
                        EVENT_PROC_SELF_UPDATE_ST};

const char IF[] = "com.quelvo.TBOX.OTA.Server.";

class Server : public ::testing::Test {
protected:
    proc_dbus_server *s = nullptr;
    double now = 0;
    int pool_threads = 0;  // none: a task's work runs inside the call
    unsigned gen = 0;
    bool armed = false;
    double due = 0;
    unsigned serial = 1;

    void SetUp() override
    {
        rt_capture_log();
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        rtu_register_sys_evops();
        event_catalogue_register();
        proc_module_dbus_server_register();
        rt_setup_config("main", pool_threads);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        rtu_module *m = rtu_module_create("dbus-server", "dbus", "main");
        ASSERT_TRUE(m && m->proc);
        ASSERT_EQ(0, rtu_module_prepare(m));
        s = static_cast<proc_dbus_server *>(m->proc);
        snprintf(s->client_owner, sizeof s->client_owner, ":1.5");
        for (int id : recorded)
            event_register(id, record, nullptr);
        sys_state.store(SYS_STATE_RUN);
        dbus_server_set_send_hook(hook);
        g_sent.clear();
        g_posted.clear();
    }
    void TearDown() override
    {
        g_on_send = nullptr;
        dbus_server_set_send_hook(nullptr);
    }

    // the reply timer on the test's clock
    rtu_timer *rt() { return &s->reply_timer->tm; }
    void sync()
    {
        unsigned st = std::atomic_ref<unsigned>(rt()->state).load();
        if ((st >> 1) != gen) {
            gen = st >> 1;
            armed = st & 1;
            if (armed)
                due = now + rt()->after;
        } else if (!(st & 1)) {
            armed = false;
        }
    }
    void advance(double sec)
    {
        double end = now + sec;
        sync();
        while (armed && due <= end + 1e-9) {
            now = due;
            armed = false;
            ev_timer_stop(rt()->ev_loop, &rt()->ev_peer);
            ev_invoke(rt()->ev_loop, &rt()->ev_peer, EV_TIMER);
            sync();
        }
        now = end;
    }

    // A method call of the client; args appended by fill.
    template <typename F>
    void call(const char *iface, const char *member, F fill, const char *sender = ":1.5")
    {
        DBusMessage *m = dbus_message_new_method_call("com.quelvo.TBOX.OTA.Server",
                                                      "/com/quelvo/TBOX/OTA/Server",
                                                      (std::string(IF) + iface).c_str(), member);
        dbus_message_set_serial(m, serial++);
        dbus_message_set_sender(m, sender);
        DBusMessageIter it;
        dbus_message_iter_init_append(m, &it);
        fill(&it);
        dbus_server_dispatch(s, m);
        dbus_message_unref(m);
        sync();
    }
    void call(const char *iface, const char *member)
    {
        call(iface, member, [](DBusMessageIter *) {});
    }
    static void u32(DBusMessageIter *it, uint32_t v) { dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &v); }
    static void i32(DBusMessageIter *it, int32_t v) { dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &v); }
    static void str(DBusMessageIter *it, const char *v) { dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &v); }
    static void au(DBusMessageIter *it, int n)
    {
        DBusMessageIter sub;
        std::vector<uint32_t> v(static_cast<size_t>(n), 1);
        const uint32_t *p = v.data();
        dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "u", &sub);
        dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_UINT32, &p, n);
        dbus_message_iter_close_container(it, &sub);
    }
    static void ay(DBusMessageIter *it, std::vector<uint8_t> v)
    {
        DBusMessageIter sub;
        const uint8_t *p = v.data();
        dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &sub);
        dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &p, static_cast<int>(v.size()));
        dbus_message_iter_close_container(it, &sub);
    }
    void create_link()
    {
        call("TPAPI_1", "createUdsOnCanLogicalLink", [](DBusMessageIter *it) {
            u32(it, 1);
            au(it, 12);
            au(it, 20);
        });
    }
    int count(int id)
    {
        int n = 0;
        for (const posted &p : g_posted)
            n += p.id == id;
        return n;
    }
    bool is_error(const sent &x) { return x.type == DBUS_MESSAGE_TYPE_ERROR; }
};

TEST_F(Server, CreateLinkOnceAtATimeAndTheTimeOut)
{
    create_link();
    EXPECT_EQ(1, count(EVENT_PROC_OTA_CREATE_LOGICAL_LINK));
    EXPECT_TRUE(g_sent.empty());
    create_link();  // the first is not answered yet
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_TRUE(is_error(g_sent[0]));
    EXPECT_EQ("org.freedesktop.DBus.Error.InvalidArgs", g_sent[0].error);
    EXPECT_EQ(1, count(EVENT_PROC_OTA_CREATE_LOGICAL_LINK));
    // 5 s after the last call the create is answered -1
    advance(4.999);
    EXPECT_EQ(1u, g_sent.size());
    advance(0.002);
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ(std::vector<int32_t>{-1}, g_sent[1].ints);
    // its result, late: the link is released
    event_proc_ota_cllink_result r{};
    r.result = 0x18DA10F1;
    event_post<EVENT_PROC_OTA_CLLINK_RESULT>(r);
    ASSERT_EQ(1, count(EVENT_PROC_OTA_RELEASE_LOGICAL_LINK));
    EXPECT_EQ(0x18DA10F1, g_posted.back().ints[0]);
    EXPECT_EQ(2u, g_sent.size());
    // answered in time: the result itself
    create_link();
    r.result = 0x18DA11F1;
    event_post<EVENT_PROC_OTA_CLLINK_RESULT>(r);
    ASSERT_EQ(3u, g_sent.size());
    EXPECT_EQ(std::vector<int32_t>{0x18DA11F1}, g_sent[2].ints);
    advance(10);
    EXPECT_EQ(3u, g_sent.size());  // nothing pending: the timer answers nothing
}

TEST_F(Server, ReleaseActsOnlyOnHandlesThatACreationAnswered)
{
    auto release = [&](int32_t h) {
        g_sent.clear();
        call("TPAPI_1", "releaseUdsOnCanLogicalLink", [h](DBusMessageIter *it) { i32(it, h); });
        return g_sent.size() == 1 ? g_sent[0].ints : std::vector<int32_t>{};
    };
    // a configured node's identifier (MCU2's), or any number never answered
    for (int32_t h : {0x18DA4AF1, 0x1234, 1})
        EXPECT_EQ(std::vector<int32_t>{-1}, release(h)) << h;
    EXPECT_EQ(0, count(EVENT_PROC_OTA_RELEASE_LOGICAL_LINK));
    // a link the client made, answered by its creation: released once
    create_link();
    event_proc_ota_cllink_result r{};
    r.result = 0x18DA10F1;
    event_post<EVENT_PROC_OTA_CLLINK_RESULT>(r);
    EXPECT_EQ(std::vector<int32_t>{0}, release(0x18DA10F1));
    ASSERT_EQ(1, count(EVENT_PROC_OTA_RELEASE_LOGICAL_LINK));
    EXPECT_EQ(0x18DA10F1, g_posted.back().ints[0]);
    EXPECT_EQ(std::vector<int32_t>{-1}, release(0x18DA10F1));
    EXPECT_EQ(1, count(EVENT_PROC_OTA_RELEASE_LOGICAL_LINK));
    // a failed creation answers no handle
    create_link();
    r.result = -1;
    event_post<EVENT_PROC_OTA_CLLINK_RESULT>(r);
    EXPECT_EQ(std::vector<int32_t>{-1}, release(-1));
    EXPECT_EQ(1, count(EVENT_PROC_OTA_RELEASE_LOGICAL_LINK));
}

TEST_F(Server, EveryCallRestartsTheCountOfAPendingHeadUnitReply)
{
    call("HUAPI_1", "readOption");
    ASSERT_EQ(1, count(EVENT_PROC_HU_CTRL));
    EXPECT_EQ((std::vector<int>{13, 0, 0}), g_posted.back().ints);
    advance(3);
    call("EnvAPI_1", "getLanguage");
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(std::vector<std::string>{"en"}, g_sent[0].strs);
    advance(4.9);  // 7.9 s after the head-unit call, 4.9 after the last
    EXPECT_EQ(1u, g_sent.size());
    advance(0.2);
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ(std::vector<int32_t>{-1}, g_sent[1].ints);
    // a late answer finds nobody
    event_proc_hu_ret r{};
    r.API_index = 13;
    r.result = 3;
    event_post<EVENT_PROC_HU_RET>(r);
    EXPECT_EQ(2u, g_sent.size());
    EXPECT_GE(rt_log_count("hucommon_reply is null."), 1);
    // getVersion has its own reply beside the others
    call("HUAPI_1", "getVersion");
    call("HUAPI_1", "readResponse");
    EXPECT_EQ(2u, g_sent.size());
    event_proc_hu_version_ret v{};
    v.result = 4;
    v.os = octstr_create("\xff\xfe", 2);  // no text: the result is answered
    event_post<EVENT_PROC_HU_VERSION_RET>(v);
    octstr_destroy(v.os);
    ASSERT_EQ(3u, g_sent.size());
    EXPECT_EQ(std::vector<int32_t>{4}, g_sent[2].ints);
    EXPECT_TRUE(g_sent[2].strs.empty());
    r.API_index = 12;
    r.result = 0;
    event_post<EVENT_PROC_HU_RET>(r);
    ASSERT_EQ(4u, g_sent.size());
    EXPECT_EQ(std::vector<int32_t>{0}, g_sent[3].ints);
}

// A head-unit call answered -1 at the time-out is given up on the head-unit
// side too (EVENT_PROC_HU_CTRL HU_CTRL_WITHDRAWN, index 1 for getVersion,
// 0 for the others), so that its late answer reaches no later call; one
// answered in time, or a UDS reply timed out, gives nothing up.
TEST_F(Server, AHeadUnitCallTimedOutIsGivenUpOnTheHeadUnitSide)
{
    auto withdrawn = [&] {
        std::vector<std::vector<int>> w;
        for (const posted &p : g_posted)
            if (p.id == EVENT_PROC_HU_CTRL && p.ints[0] == HU_CTRL_WITHDRAWN)
                w.push_back(p.ints);
        return w;
    };
    struct row {
        const char *name;
        std::function<void()> call;
        bool answered;                   // in time
        std::vector<std::vector<int>> want;
    } rows[] = {
        {"display", [&] { call("HUAPI_1", "display", [](DBusMessageIter *it) { u32(it, 5); str(it, ""); }); },
         false, {{HU_CTRL_WITHDRAWN, 0, 0}}},
        {"getVersion", [&] { call("HUAPI_1", "getVersion"); }, false, {{HU_CTRL_WITHDRAWN, 1, 0}}},
        {"display answered", [&] { call("HUAPI_1", "display", [](DBusMessageIter *it) { u32(it, 5); str(it, ""); }); },
         true, {}},
        {"a link's creation", [&] { create_link(); }, false, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_posted.clear();
        g_sent.clear();
        r.call();
        if (r.answered) {
            event_proc_hu_ret a{};
            a.API_index = 7;
            event_post<EVENT_PROC_HU_RET>(a);
        }
        advance(5.1);
        ASSERT_EQ(1u, g_sent.size());
        EXPECT_EQ(std::vector<int32_t>{r.answered ? 0 : -1}, g_sent[0].ints);
        EXPECT_EQ(r.want, withdrawn());
    }
}

// getVersion's reply and another head-unit reply (or a UDS one) pending
// together: each ends once, with its answer or -1 at the time-out, and
// nothing of one answers or stops the other. Script: V getVersion, D
// display (5), R readyForUpdate, L createUdsOnCanLogicalLink; v, d, r the
// head-unit link's answers to them; t 5.1 s without a call.
TEST_F(Server, RepliesPendingTogetherEachEndOnce)
{
    struct row {
        const char *script;
        std::vector<std::string> want;  // per call in order: its one reply
        std::vector<int> withdrawn;     // the index of each call given up
    } rows[] = {
        {"VDvd", {"own", "-3"}, {}},
        {"VDdvt", {"own", "-3"}, {}},
        {"VDdt", {"-1", "-3"}, {1}},
        {"DVdt", {"-3", "-1"}, {1}},
        {"DVvt", {"-1", "own"}, {0}},
        {"VRrt", {"-1", "0"}, {1}},
        {"VDt", {"-1", "-1"}, {0, 1}},
        {"LVt", {"-1", "-1"}, {1}},
        {"VDtVDvd", {"-1", "-1", "own", "-3"}, {0, 1}},
        // a second call of a pending kind is still refused
        {"VVt", {"-1", "error"}, {1}},
        {"DVDt", {"-1", "-1", "error"}, {0, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.script);
        g_sent.clear();
        g_posted.clear();
        std::vector<unsigned> serials;
        for (const char *c = r.script; *c; c++) {
            if (strchr("VDRL", *c))
                serials.push_back(serial);
            switch (*c) {
            case 'V':
                call("HUAPI_1", "getVersion");
                break;
            case 'D':
                call("HUAPI_1", "display", [](DBusMessageIter *it) { u32(it, 5); str(it, ""); });
                break;
            case 'R':
                call("HUAPI_1", "readyForUpdate");
                break;
            case 'L':
                create_link();
                break;
            case 'v': {
                event_proc_hu_version_ret v{};
                v.os = octstr_str_create("own");
                event_post<EVENT_PROC_HU_VERSION_RET>(v);
                octstr_destroy(v.os);
                break;
            }
            case 'd':
            case 'r': {
                event_proc_hu_ret a{};
                a.API_index = *c == 'd' ? 7 : 3;
                a.result = *c == 'd' ? -3 : 0;
                event_post<EVENT_PROC_HU_RET>(a);
                break;
            }
            case 't':
                advance(5.1);
                break;
            }
        }
        advance(20);  // nothing more comes
        std::vector<std::string> got;
        for (unsigned serial_of_call : serials) {
            std::string one = "none";
            int n = 0;
            for (const sent &x : g_sent)
                if (x.reply_to == serial_of_call) {
                    n++;
                    one = is_error(x) ? "error" : !x.strs.empty() ? x.strs[0]
                                          : x.ints.size() == 1 ? std::to_string(x.ints[0]) : "?";
                }
            got.push_back(n > 1 ? "twice" : one);
        }
        EXPECT_EQ(r.want, got);
        std::vector<int> w;
        for (const posted &p : g_posted)
            if (p.id == EVENT_PROC_HU_CTRL && p.ints[0] == HU_CTRL_WITHDRAWN)
                w.push_back(p.ints[1]);
        EXPECT_EQ(r.withdrawn, w);
    }
}

TEST_F(Server, DisplayReports)
{
    auto display = [this](uint32_t index, const char *text) {
        call("HUAPI_1", "display", [&](DBusMessageIter *it) {
            u32(it, index);
            str(it, text);
        });
        event_proc_hu_ret r{};
        r.API_index = 7;
        event_post<EVENT_PROC_HU_RET>(r);
    };
    display(19, "3");
    display(15, "x");
    display(15, "x");
    display(17, "x");
    display(19, "7");
    display(14, "x");
    display(16, "x");
    std::vector<std::vector<int>> reports;
    for (const posted &p : g_posted)
        if (p.id == EVENT_PROC_OTA_REPORT)
            reports.push_back(p.ints);
    EXPECT_EQ((std::vector<std::vector<int>>{{9, 1, 3}, {9, 1, 0}, {9, 2, 7}, {9, 0, 0}}), reports);
    EXPECT_EQ(7, count(EVENT_PROC_HU_CTRL));
}

TEST_F(Server, UdsAnswersByTheRequestsKind)
{
    auto send = [this](const char *member, int32_t handle) {
        call("TPAPI_1", member, [&](DBusMessageIter *it) {
            i32(it, handle);
            i32(it, 0);
            ay(it, {0x22, 0xF1, 0x90});
        });
    };
    auto answer = [](int result, const char *num, int num_len, const char *data, int data_len) {
        event_proc_ota_response r{};
        r.result = result;
        r.resp_num = num ? octstr_create(num, num_len) : nullptr;
        r.resp_data = data ? octstr_create(data, data_len) : nullptr;
        event_post<EVENT_PROC_OTA_RSPONSE>(r);
        octstr_destroy(r.resp_num);
        octstr_destroy(r.resp_data);
    };
    send("sendUdsOnCanRequestFunc", 0x18DA10F1);
    ASSERT_EQ(1, count(EVENT_PROC_OTA_REQUEST));
    EXPECT_EQ((std::vector<int>{1, 0x18DA10F1, 0, 3}), g_posted.back().ints);
    send("sendUdsOnCanRequest", 0x18DA10F1);  // one at a time
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_TRUE(is_error(g_sent[0]));
    answer(0, "\x03\0\0\0\x04\0\0\0", 8, "\x62\xf1\x90\x62\xf1\x90\x01", 7);
    ASSERT_EQ(2u, g_sent.size());
    EXPECT_EQ("iaiay", g_sent[1].sig);
    EXPECT_EQ((std::vector<int32_t>{3, 4}), g_sent[1].int_array);
    EXPECT_EQ(7u, g_sent[1].bytes.size());
    // a physical one after it: two values
    send("sendUdsOnCanRequest", 0x18DA10F1);
    answer(0, nullptr, 0, "\x62\xf1\x90", 3);
    ASSERT_EQ(3u, g_sent.size());
    EXPECT_EQ("iay", g_sent[2].sig);
    // a failure: the result alone; a functional one with a broken count: an empty array
    send("sendUdsOnCanRequest", 0x18DA10F1);
    answer(-2, nullptr, 0, nullptr, 0);
    EXPECT_EQ("i", g_sent[3].sig);
    send("sendUdsOnCanRequestFunc", 0x18DA10F1);
    answer(0, "\x03\0\0", 3, "\x62", 1);
    EXPECT_EQ("iaiay", g_sent[4].sig);
    EXPECT_TRUE(g_sent[4].int_array.empty());
    // the request reply is never timed out by the server
    send("sendUdsOnCanRequest", 0x18DA10F1);
    advance(60);
    EXPECT_EQ(5u, g_sent.size());
    // an answer nobody waits for
    answer(0, nullptr, 0, nullptr, 0);
    answer(0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(6u, g_sent.size());
    EXPECT_GE(rt_log_count("requ_reply is null."), 1);
}

TEST_F(Server, OnlyTheOwnerIsAnswered)
{
    call("EnvAPI_1", "getManufacturer", [](DBusMessageIter *) {}, ":1.99");
    EXPECT_TRUE(g_sent.empty());
    s->client_owner[0] = 0;  // nobody owns the name
    call("EnvAPI_1", "getManufacturer", [](DBusMessageIter *) {}, ":1.5");
    EXPECT_TRUE(g_sent.empty());
    snprintf(s->client_owner, sizeof s->client_owner, ":1.5");
    call("EnvAPI_1", "getManufacturer");
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(std::vector<std::string>{"QUELVO"}, g_sent[0].strs);
    call("LockCANAPI_1", "lockCan");
    ASSERT_EQ(1, count(EVENT_PROC_OTA_DCANCTL));
    EXPECT_EQ(std::vector<int32_t>{0}, g_sent[1].ints);
}


// ------------------------------------------------------------ self-update
// Paths below a root of the test's; the outside programs are ones that
// cannot run, so only what happens before and without them is seen here
// (the box test runs tar and the installer).

// A bus that takes the connection (the authentication a bus daemon gives)
// and then reads nothing more.
class StalledBus {
public:
    explicit StalledBus(const std::string &path)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(lfd, 1);
        t = std::thread([this] {
            cfd = accept(lfd, nullptr, nullptr);
            std::string line;
            char c;
            while (cfd >= 0 && read(cfd, &c, 1) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                const char *answer = nullptr;
                if (line.find("AUTH") != std::string::npos)
                    answer = "OK 0123456789abcdef0123456789abcdef\r\n";
                else if (line.find("NEGOTIATE_UNIX_FD") != std::string::npos)
                    answer = "AGREE_UNIX_FD\r\n";
                else if (line.find("BEGIN") != std::string::npos)
                    break;  // from here on nothing is read
                else
                    answer = "ERROR\r\n";
                line.clear();
                if (write(cfd, answer, strlen(answer)) < 0)
                    break;
            }
        });
    }
    // the peer goes: a send waiting on it ends
    void close_peer()
    {
        if (t.joinable())
            t.join();
        if (cfd >= 0)
            close(cfd);
        cfd = -1;
    }
    ~StalledBus()
    {
        close_peer();
        close(lfd);
    }

private:
    int lfd = -1, cfd = -1;
    std::thread t;
};

TEST_F(Server, ABusThatStopsReadingHoldsNoSendAndNoMoreThanItsMaximum)
{
    std::string path = rt_dir() + "/bus.sock";
    StalledBus bus(path);
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *c = dbus_connection_open_private(("unix:path=" + path).c_str(), &err);
    ASSERT_TRUE(c) << (err.message ? err.message : "");
    EXPECT_TRUE(rt_wait_until(
        [&] {
            dbus_connection_read_write(c, 10);
            return dbus_connection_get_is_authenticated(c) != 0;
        },
        30));
    int fd = -1;
    ASSERT_TRUE(dbus_connection_get_unix_fd(c, &fd));
    dbus_server_set_send_hook(nullptr);
    s->connection = c;
    s->dbus_wfd = dup(fd);
    // far more answers than the socket and the maximum hold, each a few
    // hundred bytes
    const int calls = 3 * static_cast<int>(DBUS_OUTGOING_MAX / 100);
    std::atomic<int> done{0};
    std::thread client([&] {
        for (int i = 0; i < calls; i++, done++)
            call("SelfUpdateAPI_1", "getVersions");
    });
    bool all = rt_wait_until([&] { return done.load() == calls; }, 120);
    if (!all)
        bus.close_peer();  // the sends wait on the bus: let them end
    client.join();
    EXPECT_TRUE(all) << done.load() << " of " << calls;
    EXPECT_LE(dbus_connection_get_outgoing_size(c), DBUS_OUTGOING_MAX + 4096);
    EXPECT_EQ(1, rt_log_count("the bus does not read"));
    if (s->write_armed)
        rtu_module_unregister_fd(s, s->dbus_wfd);
    s->write_armed = 0;
    close(s->dbus_wfd);
    s->dbus_wfd = -1;
    s->connection = nullptr;
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

class SelfUpdate : public Server {
protected:
    std::string root;
    void SetUp() override
    {
        Server::SetUp();
        root = rt_dir() + "/box";
        for (const char *d : {"", "/data", "/data/update", "/extdata", "/extdata/update",
                              "/extdata/base", "/extdata/bak"})
            mkdir((root + d).c_str(), 0755);
        selfupdate_set_root(root.c_str());
        selfupdate_set_programs("/nonexistent/tar", "/nonexistent/installer_linux",
                                "/nonexistent/sync");
    }
    void TearDown() override
    {
        selfupdate_set_root(nullptr);
        selfupdate_set_programs(nullptr, nullptr, nullptr);
        Server::TearDown();
    }
    sent one(const char *member, const char *arg)
    {
        g_sent.clear();
        call("SelfUpdateAPI_1", member, [arg](DBusMessageIter *it) { str(it, arg); });
        EXPECT_EQ(1u, g_sent.size()) << member << " " << arg;
        return g_sent.empty() ? sent{} : g_sent[0];
    }
    int code(const char *member, const char *arg)
    {
        sent x = one(member, arg);
        EXPECT_FALSE(is_error(x)) << member << " " << arg;
        return x.ints.empty() ? -12345 : x.ints[0];
    }
    void touch(const std::string &p, const char *text = "x")
    {
        FILE *f = fopen(p.c_str(), "w");
        ASSERT_TRUE(f);
        fputs(text, f);
        fclose(f);
    }
    int entries(const std::string &dir)
    {
        int n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
            closedir(d);
        }
        return n;
    }
};

TEST_F(SelfUpdate, VersionsAndArgumentErrors)
{
    g_sent.clear();
    call("SelfUpdateAPI_1", "getVersions");
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(std::vector<int32_t>{0}, g_sent[0].ints);
    ASSERT_EQ(2u, g_sent[0].strs.size());
    EXPECT_EQ(4, std::count(g_sent[0].strs[0].begin(), g_sent[0].strs[0].end(), '-'));
    // DeltaVersionNumber is not set in the test's configuration
    EXPECT_EQ("-000", g_sent[0].strs[0].substr(g_sent[0].strs[0].size() - 4));
    EXPECT_EQ("V000", g_sent[0].strs[1]);
    for (const char *m : {"startGeneration", "generationFinished", "startUpdate_tbox",
                          "getErrorCode"}) {
        SCOPED_TRACE(m);
        g_sent.clear();
        call("SelfUpdateAPI_1", m);
        call("SelfUpdateAPI_1", m, [](DBusMessageIter *it) { i32(it, 1); });
        EXPECT_TRUE(is_error(one(m, "")));
        ASSERT_EQ(1u, g_sent.size());
        g_sent.clear();
        call("SelfUpdateAPI_1", m);
        call("SelfUpdateAPI_1", m, [](DBusMessageIter *it) { i32(it, 1); });
        ASSERT_EQ(2u, g_sent.size());
        EXPECT_TRUE(is_error(g_sent[0]) && is_error(g_sent[1]));
    }
    call("SelfUpdateAPI_1", "getVersions", [](DBusMessageIter *it) { str(it, "x"); });
    EXPECT_TRUE(is_error(g_sent.back()));
}

TEST_F(SelfUpdate, UnknownPathsAreAnsweredWithoutBeingRecorded)
{
    EXPECT_EQ(-2, code("getErrorCode", "/nowhere"));
    EXPECT_EQ(-2, code("generationFinished", "/nowhere"));
    // -2 goes out alone: the empty package path is left out
    sent x = one("startGeneration", "/nowhere.lfs");
    EXPECT_EQ(std::vector<int32_t>{-2}, x.ints);
    EXPECT_TRUE(x.strs.empty());
    EXPECT_EQ(-2, code("generationFinished", "/nowhere.lfs"));
    for (int i = 0; i < 10000; i++)
        selfupdate_get_error_code(s, ("/p/" + std::to_string(i)).c_str());
    EXPECT_EQ(0, hashlist_size(s->tbox_ota_selfupdate_states));
    EXPECT_TRUE(g_posted.empty());
}

TEST_F(SelfUpdate, ClientPathsMustBeAbsoluteRegularFiles)
{
    std::string fifo = root + "/data/fifo.tar.gz";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    touch(root + "/extdata/rel.tar.gz");
    std::string longp = "/" + std::string(4200, 'a');
    for (const std::string &p : {std::string("relative.tar.gz"), std::string("-x"), fifo,
                                 root + "/data", root + "/nowhere.tar.gz", longp}) {
        SCOPED_TRACE(p.substr(0, 60));
        sent x = one("startUpdate_tbox", p.c_str());
        if (p.size() > 4095) {
            EXPECT_TRUE(is_error(x));
            continue;
        }
        EXPECT_EQ(std::vector<int32_t>{-2}, x.ints);
        EXPECT_EQ(-2, code("getErrorCode", p.c_str()));
        EXPECT_EQ(-2, code("startGeneration", p.c_str()));
    }
    EXPECT_EQ(0, entries(root + "/data/update"));
    EXPECT_TRUE(g_posted.empty());
    EXPECT_EQ(0, hashlist_size(s->tbox_ota_selfupdate_states));
}

TEST_F(SelfUpdate, ProgramsThatCannotRunFailTheStep)
{
    std::string delta = root + "/extdata/update/d.lfs";
    touch(delta);
    // the installer cannot run: the error reply, -10 recorded
    EXPECT_TRUE(is_error(one("startGeneration", delta.c_str())));
    EXPECT_EQ(-10, code("getErrorCode", delta.c_str()));
    EXPECT_EQ(0, code("generationFinished", delta.c_str()));
    EXPECT_GE(rt_log_count("generation ota update file Err."), 1);
    // tar cannot run: -20, nothing left in /data/update/, no event
    std::string pkg = root + "/extdata/update/full.tar.gz";
    touch(pkg);
    s->updt_mcu1 = 0;
    EXPECT_EQ(-20, code("startUpdate_tbox", pkg.c_str()));
    EXPECT_EQ(-20, code("getErrorCode", pkg.c_str()));
    EXPECT_EQ(0, entries(root + "/data/update"));
    EXPECT_TRUE(g_posted.empty());
    EXPECT_EQ(0, s->updt_mcu1);
    EXPECT_EQ(CHECK_MAX, s->check_md5_result);
    // a full package while one waits to be applied
    s->updt_mcu1 = 1;
    EXPECT_EQ(-20, code("startUpdate_tbox", pkg.c_str()));
    EXPECT_GE(rt_log_count("tbox already in updating..."), 1);
    EXPECT_EQ(1, s->updt_mcu1);
    s->updt_mcu1 = 0;
    // without a generation, a package that is no full update is never
    // taken on an earlier check
    unlink(pkg.c_str());
    std::string gen = root + "/data/update/VYK_Wren_update.tar.gz";
    touch(gen);
    s->check_md5_result = CHECK_SUCCESS;
    EXPECT_EQ(-20, code("startUpdate_tbox", gen.c_str()));
    EXPECT_TRUE(g_posted.empty());
}

TEST_F(SelfUpdate, StartUndoesWhatAPowerCutLeft)
{
    // an unpack cut short: its marker and what it wrote go
    touch(root + "/data/update/.kxb_unpacking");
    touch(root + "/data/update/update.zip");
    symlink("/etc", (root + "/data/update/link").c_str());
    mkdir((root + "/data/update/sub").c_str(), 0755);
    touch(root + "/data/update/sub/f");
    // the base set aside and not yet replaced: it comes back
    mkdir((root + "/extdata/base/VYK_Wren_tbox_update.old").c_str(), 0755);
    touch(root + "/extdata/base/VYK_Wren_tbox_update.old/kxb", "old");
    selfupdate_recover(s);
    EXPECT_EQ(0, entries(root + "/data/update"));
    struct stat st;
    EXPECT_EQ(0, stat((root + "/extdata/base/VYK_Wren_tbox_update/kxb").c_str(), &st));
    EXPECT_NE(0, lstat((root + "/extdata/base/VYK_Wren_tbox_update.old").c_str(), &st));
    // both there: the new base is whole, the old one goes
    mkdir((root + "/extdata/base/VYK_Wren_tbox_update.old").c_str(), 0755);
    touch(root + "/extdata/base/VYK_Wren_tbox_update.old/kxb", "old");
    selfupdate_recover(s);
    EXPECT_NE(0, lstat((root + "/extdata/base/VYK_Wren_tbox_update.old").c_str(), &st));
    EXPECT_EQ(1, entries(root + "/extdata/base/VYK_Wren_tbox_update"));
    // an accepted package (no marker) stays for the suspend step; a
    // generated package cut short while packed goes
    touch(root + "/data/update/update.zip");
    touch(root + "/data/update/VYK_Wren_update.tar.gz.part");
    selfupdate_recover(s);
    EXPECT_EQ(1, entries(root + "/data/update"));
    EXPECT_NE(0, lstat((root + "/data/update/VYK_Wren_update.tar.gz.part").c_str(), &st));
}

TEST_F(SelfUpdate, AGenerationStartsFromAnEmptyTree)
{
    // what an interrupted generation left would be packed with the next tree
    std::string tree = root + "/extdata/update/VYK_Wren_tbox_update";
    mkdir(tree.c_str(), 0755);
    touch(tree + "/stale.bin");
    std::string delta = root + "/extdata/bak/d.lfs";
    touch(delta);
    EXPECT_TRUE(is_error(one("startGeneration", delta.c_str())));  // the installer cannot run
    struct stat st;
    EXPECT_NE(0, lstat((tree + "/stale.bin").c_str(), &st));
}

// With the real tar: packages as the OTA client hands them over.
class SelfUpdateTar : public SelfUpdate {
protected:
    std::string data;
    void SetUp() override
    {
        SelfUpdate::SetUp();
        selfupdate_set_programs("tar", "/nonexistent/installer_linux", "true");
        data = root + "/data/update/";
    }
    static std::string md5(const std::string &d)
    {
        unsigned char m[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_Digest(d.data(), d.size(), m, &n, EVP_md5(), nullptr);
        std::string out;
        char x[3];
        for (unsigned i = 0; i < n; i++) {
            snprintf(x, sizeof x, "%02x", m[i]);
            out += x;
        }
        return out;
    }
    static tar_maker::member file(const std::string &name, const std::string &d)
    {
        tar_maker::member m;
        m.name = name;
        m.data = d;
        return m;
    }
    // (part, file, contents) parts with their description, and extra members
    static std::string description(const std::vector<std::vector<std::string>> &parts)
    {
        std::string x = "<config><array name=\"update\">";
        for (const auto &p : parts)
            x += "<array name=\"" + p[0] + "\"><key name=\"file\">" + p[1] +
                 "</key><key name=\"sign\">" + md5(p[2]) + "</key></array>";
        return x + "</array></config>";
    }
    // A full package in "/extdata/update/" handed to startUpdate_tbox.
    int start(const std::vector<tar_maker::member> &members, std::string *path = nullptr)
    {
        std::string p = root + "/extdata/update/pkg.tar.gz";
        tar_maker::write(p, tar_maker::gzip(tar_maker::tar(members)));
        if (path)
            *path = p;
        return code("startUpdate_tbox", p.c_str());
    }
    bool there(const std::string &rel)
    {
        struct stat st;
        return lstat((data + rel).c_str(), &st) == 0;
    }
    std::vector<std::string> flashed()
    {
        std::vector<std::string> out;
        for (const posted &p : g_posted)
            if (p.id == EVENT_PROC_ECU_UPDATE)
                out.push_back(p.text);
        return out;
    }
};

TEST_F(SelfUpdateTar, OnlyWhatTheCheckCoveredStaysAndTheNamedMcu2FileIsFlashed)
{
    const std::string fw = "mcu2 firmware";
    g_posted.clear();
    EXPECT_EQ(0, start({file("update.xml", description({{"mcu2", "fw/m2.bin", fw}})),
                        file("fw/m2.bin", fw), file("kxb.zip", "unchecked"),
                        file("fw/extra", "unchecked")}));
    EXPECT_TRUE(there("fw/m2.bin"));
    EXPECT_FALSE(there("kxb.zip"));
    EXPECT_FALSE(there("fw/extra"));
    EXPECT_EQ(std::vector<std::string>{data + "fw/m2.bin"}, flashed());
}

TEST_F(SelfUpdateTar, AnMcu2PathLongerThanTheFlashRequestTakesIsRefused)
{
    const std::string fw = "mcu2 firmware";
    // (relative path, ustar prefix and name) making a full path of len
    auto part = [&](size_t len, tar_maker::member *m) {
        std::string rel;
        while (data.size() + rel.size() + 10 < len)
            rel += "d/";
        rel += std::string(len - data.size() - rel.size(), 'm');
        size_t cut = rel.rfind('/', 150);
        *m = file(rel.substr(cut + 1), fw);
        m->prefix = rel.substr(0, cut);
        return rel;
    };
    tar_maker::member m;
    std::string rel = part(256, &m);
    g_posted.clear();
    EXPECT_EQ(-20, start({file("update.xml", description({{"mcu2", rel, fw}})), m}));
    EXPECT_TRUE(flashed().empty());
    EXPECT_EQ(0, s->updt_mcu2);
    EXPECT_GE(rt_log_count("update file path too long"), 1);
    // the longest that fits is flashed as it is
    rel = part(UPDATE_PART_PATH_MAX, &m);
    EXPECT_EQ(0, start({file("update.xml", description({{"mcu2", rel, fw}})), m}));
    EXPECT_EQ(std::vector<std::string>{data + rel}, flashed());
}

TEST_F(SelfUpdateTar, APackageIsCheckedAgainstItsOwnDescriptionOnly)
{
    // an earlier package's description and files, still there
    const std::string fw = "new firmware";
    mkdir(data.c_str(), 0755);
    touch(data + "update.xml", description({{"mcu2", "mcu2.bin", fw}}).c_str());
    touch(data + "update.zip", "earlier");
    g_posted.clear();
    EXPECT_EQ(-20, start({file("mcu2.bin", fw)}));
    EXPECT_TRUE(flashed().empty());
    EXPECT_EQ(0, entries(data));
}

TEST_F(SelfUpdateTar, AStartNeverUndoesAnAcceptedPackage)
{
    const std::string fw = "mcu2 firmware";
    tar_maker::member dot = file(".", "");
    dot.type = '5';
    dot.mode = 0777;
    // nothing accepted, a refused listing: what lies there stays, and so
    // does what a generation's check left
    mkdir(data.c_str(), 0755);
    touch(data + "left.bin", "left");
    std::string other = root + "/other.tar.gz";
    tar_maker::write(other, tar_maker::gzip(tar_maker::tar({dot})));
    s->check_md5_result = CHECK_SUCCESS;
    s->updt_mcu1 = 1;
    EXPECT_EQ(-20, code("startUpdate_tbox", other.c_str()));
    EXPECT_EQ(CHECK_SUCCESS, s->check_md5_result);
    EXPECT_EQ(1, s->updt_mcu1);
    s->updt_mcu1 = 0;
    EXPECT_EQ(-20, start({dot, file("kxb.zip", "k")}));
    EXPECT_TRUE(there("left.bin"));
    struct stat st;
    ASSERT_EQ(0, stat(data.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    // an MCU2 package accepted and being flashed
    EXPECT_EQ(0, start({file("update.xml", description({{"mcu2", "mcu2.bin", fw}})),
                        file("mcu2.bin", fw)}));
    ASSERT_EQ(1, s->updt_mcu2);
    // a refused package, a good one, and one outside "/extdata/update/"
    EXPECT_EQ(-20, start({dot, file("kxb.zip", "k")}));
    EXPECT_EQ(-20, start({file("update.xml", description({{"kxb", "kxb.zip", "k"}})),
                          file("kxb.zip", "k")}));
    EXPECT_EQ(-20, code("startUpdate_tbox", other.c_str()));
    EXPECT_EQ(1, s->updt_mcu2);
    EXPECT_TRUE(there("mcu2.bin"));
    EXPECT_FALSE(there("kxb.zip"));
    EXPECT_GE(rt_log_count("tbox already in updating..."), 3);
}

TEST_F(SelfUpdateTar, AFlashCutShortIsReportedFailedAtTheNextStart)
{
    const std::string fw = "mcu2 firmware";
    std::string path;
    auto pkg = [&] {
        return start({file("update.xml", description({{"mcu2", "mcu2.bin", fw}})),
                      file("mcu2.bin", fw)},
                     &path);
    };
    // a flash that ends with a failure: the client reads it
    ASSERT_EQ(0, pkg());
    EXPECT_EQ(1, code("getErrorCode", path.c_str()));
    s->updt_mcu2 = 0;
    selfupdate_flash_ended(s, 1);
    EXPECT_EQ(-20, code("getErrorCode", path.c_str()));
    // a power cut mid-flash: the next start reports it and keeps nothing
    ASSERT_EQ(0, pkg());
    EXPECT_EQ(1, code("getErrorCode", path.c_str()));
    selfupdate_set_root(root.c_str());  // the program's state after a restart
    s->updt_mcu2 = 0;
    selfupdate_recover(s);
    EXPECT_EQ(-20, code("getErrorCode", path.c_str()));
    EXPECT_EQ(0, entries(data));
    EXPECT_GE(rt_log_count("An MCU2 flash cut short"), 1);
    // and the update can be sent again
    EXPECT_EQ(0, pkg());
}

TEST_F(SelfUpdateTar, NoStartOfAnyKindWhileAPackageIsInHand)
{
    // an installer that runs and writes no tree: the generation's check fails
    selfupdate_set_programs("tar", "true", "true");
    const std::string fw = "mcu2 firmware";
    std::string path;
    ASSERT_EQ(0, start({file("update.xml", description({{"mcu2", "mcu2.bin", fw},
                                                        {"kxb", "kxb.zip", "k"}})),
                        file("kxb.zip", "k"), file("mcu2.bin", fw)},
                       &path));
    ASSERT_EQ(1, s->updt_mcu2);
    ASSERT_TRUE(there(".kxb_flashing"));
    std::string delta = root + "/extdata/junk.lfs";
    touch(delta, "junk");
    // a full package of the box's own part alone, as the client leaves it
    std::string kxb_only = root + "/extdata/update/kxb.tar.gz";
    auto start_kxb_only = [&] {
        tar_maker::write(kxb_only,
                         tar_maker::gzip(tar_maker::tar(
                             {file("update.xml", description({{"kxb", "kxb.zip", "new"}})),
                              file("kxb.zip", "new")})));
        return code("startUpdate_tbox", kxb_only.c_str());
    };
    auto exit_armed = [&] {
        return (std::atomic_ref<unsigned>(s->exit_kxb_timer->tm.state).load() & 1) != 0;
    };
    auto refused_all = [&](const char *what) {
        SCOPED_TRACE(what);
        g_posted.clear();
        sent g = one("startGeneration", delta.c_str());
        EXPECT_FALSE(is_error(g));
        EXPECT_EQ(std::vector<int32_t>{-20}, g.ints);
        EXPECT_EQ(-20, start_kxb_only());
        EXPECT_FALSE(exit_armed());
        EXPECT_TRUE(g_posted.empty());
        EXPECT_TRUE(there("mcu2.bin"));
        EXPECT_TRUE(there("kxb.zip"));
        EXPECT_TRUE(there(".kxb_flashing"));
        unlink(kxb_only.c_str());
    };
    refused_all("flashing");
    EXPECT_EQ(1, s->updt_mcu2);
    EXPECT_EQ(1, s->updt_mcu1);
    EXPECT_EQ(1, code("getErrorCode", path.c_str()));
    // the flash fails; the box's own part still waits for the program's end
    s->updt_mcu2 = 0;
    selfupdate_flash_ended(s, 1);
    EXPECT_EQ(-20, code("getErrorCode", path.c_str()));
    touch(data + ".kxb_flashing");  // only to see that nothing empties the directory
    refused_all("the box's part waits");
    EXPECT_EQ(1, s->updt_mcu1);
    // a fresh program, the download's package in hand
    selfupdate_set_root(root.c_str());
    s->updt_mcu1 = s->updt_mcu2 = 0;
    ASSERT_EQ(0, update_dir_take(UPDATE_HOLDER_DOWNLOAD));
    refused_all("the download's");
    // the results of flashes that others asked for change nothing here
    selfupdate_flash_ended(s, 1);
    selfupdate_flash_ended(s, 0);
    EXPECT_EQ(UPDATE_HOLDER_DOWNLOAD, update_dir_holder());
    EXPECT_TRUE(there(".kxb_flashing"));
    update_dir_release(UPDATE_HOLDER_DOWNLOAD);
    // nothing in hand: a generation fails on its own, a package is taken
    EXPECT_TRUE(is_error(one("startGeneration", delta.c_str())));
    EXPECT_EQ(-20, code("getErrorCode", delta.c_str()));
    EXPECT_EQ(UPDATE_HOLDER_NONE, update_dir_holder());
    EXPECT_EQ(0, start_kxb_only());
    EXPECT_TRUE(exit_armed());
    EXPECT_EQ(UPDATE_HOLDER_SELF_UPDATE, update_dir_holder());
}

// With the thread pool, as the program runs: a start's work runs on a pool
// thread while the loop serves every other call, and the start is answered
// once the loop has applied the work's outcome.
class SelfUpdatePool : public SelfUpdateTar {
protected:
    std::string gate, stage;
    SelfUpdatePool() { pool_threads = 2; }
    void SetUp() override
    {
        SelfUpdateTar::SetUp();
        gate = root + "/gate";
        stage = root + "/stage";
        // an installer that waits for the test's gate (20 s at most), then
        // writes the staged tree, when there is one
        std::string installer = root + "/installer";
        touch(installer, ("#!/bin/sh\nfor i in $(seq 400); do [ -e '" + gate +
                          "' ] && break; sleep 0.05; done\n[ -d '" + stage + "' ] && cp -r '" +
                          stage + "/.' \"$2\"\nexit 0\n")
                             .c_str());
        chmod(installer.c_str(), 0755);
        selfupdate_set_programs("tar", installer.c_str(), "true");
    }
    // A tree the installer writes: the box's part and its description.
    void stage_tree(const std::string &kxb)
    {
        mkdir(stage.c_str(), 0755);
        touch(stage + "/kxb", kxb.c_str());
        touch(stage + "/tbox_update.xml",
              description({{"kxb", "VYK_Wren_tbox_update/kxb", kxb}}).c_str());
    }
    // The loop's turn: the ends of the tasks handed to it are taken.
    void loop_turn()
    {
        rtu_loop *l = rtu_get_loop("main");
        ev_invoke(l->ev_peer, &l->event_watcher, EV_ASYNC);
    }
    // A start of the client; the serial of its call.
    unsigned start_call(const char *member, const std::string &arg, const char *sender = ":1.5")
    {
        call("SelfUpdateAPI_1", member, [&](DBusMessageIter *it) { str(it, arg.c_str()); },
             sender);
        return serial - 1;
    }
    const sent *answer_of(unsigned call_serial)
    {
        for (const sent &x : g_sent)
            if (x.reply_to == call_serial)
                return &x;
        return nullptr;
    }
    // The answer to the call, once the loop has taken its work's end.
    sent answer_to(unsigned call_serial)
    {
        EXPECT_TRUE(rt_wait_until(
            [&] {
                loop_turn();
                return answer_of(call_serial) != nullptr;
            },
            30));
        const sent *x = answer_of(call_serial);
        return x ? *x : sent{};
    }
    // The start's work has ended and its end is taken.
    bool work_ended()
    {
        return rt_wait_until(
            [&] {
                loop_turn();
                return !rtu_module_is_asyntask_running(s) &&
                       update_dir_holder() == UPDATE_HOLDER_NONE;
            },
            30);
    }
    void owner(const char *old_owner, const char *new_owner)
    {
        DBusMessage *m = dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                 "NameOwnerChanged");
        dbus_message_set_sender(m, DBUS_SERVICE_DBUS);
        const char *name = "com.quelvo.TBOX.OTA.Client";
        dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                 DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID);
        dbus_server_dispatch(s, m);
        dbus_message_unref(m);
    }
};

TEST_F(SelfUpdatePool, AStartIsAnsweredWhileItsWorkRuns)
{
    std::string delta = root + "/extdata/d.lfs";
    touch(delta);
    std::string gen = root + "/data/update/VYK_Wren_update.tar.gz";
    std::string pkg = root + "/extdata/update/pkg.tar.gz";
    touch(pkg);
    g_sent.clear();
    unsigned first = start_call("startGeneration", delta);
    // not answered while the installer waits; every other call is served,
    // and a start meanwhile is refused: "/data/update/" is the generation's
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(0, code("getErrorCode", delta.c_str()));
    EXPECT_EQ(-2, code("generationFinished", gen.c_str()));
    g_sent.clear();
    call("SelfUpdateAPI_1", "getVersions");
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(std::vector<int32_t>{0}, g_sent[0].ints);
    EXPECT_EQ(-20, code("startUpdate_tbox", pkg.c_str()));
    sent again = one("startGeneration", delta.c_str());
    EXPECT_EQ(std::vector<int32_t>{-20}, again.ints);
    EXPECT_TRUE(again.strs.empty());
    EXPECT_GE(rt_log_count("tbox already in updating..."), 2);
    EXPECT_EQ(UPDATE_HOLDER_SELF_UPDATE, update_dir_holder());
    EXPECT_EQ(nullptr, answer_of(first));
    // the installer ends without a tree: the start's answer is the failure's
    // error reply, and its record is there by then
    touch(gate);
    EXPECT_TRUE(is_error(answer_to(first)));
    EXPECT_EQ(-20, code("getErrorCode", delta.c_str()));
    EXPECT_EQ(UPDATE_HOLDER_NONE, update_dir_holder());
    EXPECT_EQ(0, s->updt_mcu1 + s->updt_mcu2);
    // a package that is no archive (the generation emptied
    // "/extdata/update/"): answered -20 once refused
    touch(pkg);
    g_sent.clear();
    unsigned second = start_call("startUpdate_tbox", pkg);
    sent refused = answer_to(second);
    EXPECT_FALSE(is_error(refused));
    EXPECT_EQ(std::vector<int32_t>{-20}, refused.ints);
    EXPECT_EQ(-20, code("getErrorCode", pkg.c_str()));
    // a missing package: -2, and nothing recorded
    unsigned third = start_call("startUpdate_tbox", root + "/extdata/update/gone.tar.gz");
    EXPECT_EQ(std::vector<int32_t>{-2}, answer_to(third).ints);
    EXPECT_EQ(2, hashlist_size(s->tbox_ota_selfupdate_states));  // the delta and pkg
    EXPECT_EQ(UPDATE_HOLDER_NONE, update_dir_holder());
    EXPECT_TRUE(g_posted.empty());
}

TEST_F(SelfUpdatePool, TheAnswerComesAfterTheOutcomeAndWhatItsSendTakesInSeesIt)
{
    stage_tree("new kxb");
    touch(gate);
    std::string delta = root + "/extdata/d.lfs";
    touch(delta);
    std::string gen = root + "/data/update/VYK_Wren_update.tar.gz";
    // what the generation's answer's send takes in, sent before the answer:
    // the package's record, and a start of it while the generation's task
    // is still ending, which is refused and leaves its check alone
    std::vector<sent> during;
    g_on_send = [&](const sent &) {
        size_t n = g_sent.size();
        call("SelfUpdateAPI_1", "getErrorCode", [&](DBusMessageIter *it) { str(it, gen.c_str()); });
        call("SelfUpdateAPI_1", "startUpdate_tbox",
             [&](DBusMessageIter *it) { str(it, gen.c_str()); });
        during.assign(g_sent.begin() + static_cast<long>(n), g_sent.end());
    };
    g_sent.clear();
    unsigned first = start_call("startGeneration", delta);
    sent made = answer_to(first);
    EXPECT_EQ(std::vector<int32_t>{0}, made.ints);
    EXPECT_EQ(std::vector<std::string>{gen}, made.strs);
    ASSERT_EQ(2u, during.size());
    EXPECT_EQ(std::vector<int32_t>{-11}, during[0].ints);
    EXPECT_EQ(std::vector<int32_t>{-20}, during[1].ints);
    EXPECT_EQ(CHECK_SUCCESS, s->check_md5_result);
    EXPECT_EQ(1, s->updt_mcu1);
    EXPECT_EQ(0, code("generationFinished", gen.c_str()));
    // once it has ended, the generated package is taken on its check
    EXPECT_TRUE(work_ended());
    g_posted.clear();
    unsigned second = start_call("startUpdate_tbox", gen);
    EXPECT_EQ(std::vector<int32_t>{0}, answer_to(second).ints);
    EXPECT_EQ(1, code("getErrorCode", gen.c_str()));
    EXPECT_EQ(1, count(EVENT_PROC_SELF_UPDATE_ST));
    EXPECT_TRUE(there("kxb"));
    EXPECT_EQ(UPDATE_HOLDER_SELF_UPDATE, update_dir_holder());
}

TEST_F(SelfUpdatePool, AClientThatLeavesMeanwhileGetsNoAnswerAndTheOutcomeStands)
{
    std::string delta = root + "/extdata/d.lfs";
    touch(delta);
    g_sent.clear();
    unsigned first = start_call("startGeneration", delta);
    owner(":1.5", "");  // the client has left the bus
    touch(gate);
    EXPECT_TRUE(work_ended());
    EXPECT_EQ(nullptr, answer_of(first));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_GE(rt_log_count("is no longer the client"), 1);
    // the client again, under a new name: the failure is recorded, and its
    // next start is answered to it alone
    owner("", ":1.6");
    g_sent.clear();
    call("SelfUpdateAPI_1", "getErrorCode", [&](DBusMessageIter *it) { str(it, delta.c_str()); },
         ":1.6");
    ASSERT_EQ(1u, g_sent.size());
    EXPECT_EQ(std::vector<int32_t>{-20}, g_sent[0].ints);
    std::string pkg = root + "/extdata/update/pkg.tar.gz";
    touch(pkg);
    unsigned second = start_call("startUpdate_tbox", pkg, ":1.6");
    owner(":1.6", ":1.7");  // and another takes the name over
    EXPECT_TRUE(work_ended());
    EXPECT_EQ(nullptr, answer_of(second));
    owner(":1.7", ":1.5");
    EXPECT_EQ(-20, code("getErrorCode", pkg.c_str()));
}

// A client that names ever new paths (one package spelled anew each time)
// never grows the answers kept for getErrorCode past their maximum: the
// oldest goes first, never the answer of what the client still follows.
TEST_F(SelfUpdatePool, KeptAnswersAreBoundedAndThoseInUseStay)
{
    std::string delta = root + "/extdata/d.lfs";
    std::string gen = root + "/data/update/VYK_Wren_update.tar.gz";
    std::string mcu2 = root + "/extdata/update/m2.tar.gz";
    const std::string fw = "mcu2 firmware";
    struct row {
        const char *what;
        std::function<void()> set_up;  // leaves `path` in use, `code` kept for it
        std::string path;
        int code;
    };
    std::vector<row> rows = {
        {"nothing in use", [] {}, "", 0},
        {"a generation whose installer runs",
         [&] {
             touch(delta);
             start_call("startGeneration", delta);
         },
         delta, 0},
        {"the package a generation made",
         [&] {
             stage_tree("new kxb");
             touch(gate);
             touch(delta);
             EXPECT_EQ(std::vector<int32_t>{0}, answer_to(start_call("startGeneration", delta)).ints);
             EXPECT_TRUE(work_ended());
         },
         gen, -11},
        {"an accepted package whose MCU2 part is flashed",
         [&] {
             tar_maker::write(mcu2, tar_maker::gzip(tar_maker::tar(
                                        {file("update.xml", description({{"mcu2", "m2.bin", fw}})),
                                         file("m2.bin", fw)})));
             EXPECT_EQ(std::vector<int32_t>{0}, answer_to(start_call("startUpdate_tbox", mcu2)).ints);
         },
         mcu2, 1},
    };
    const int n = 3 * SELFUPDATE_STATES_MAX;
    auto spelled = [&](const row &r, int i) {
        return root + "/extdata" + std::string(1 + i, '/') + r.what;
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        r.set_up();
        if (!r.path.empty()) {
            ASSERT_EQ(r.code, code("getErrorCode", r.path.c_str()));
        }
        for (int i = 0; i < n; i++)
            set_tbox_selfUpdate_errorCode(s, spelled(r, i).c_str(), TBOX_ERROR_UPDATE_FAILED);
        EXPECT_EQ(SELFUPDATE_STATES_MAX, hashlist_size(s->tbox_ota_selfupdate_states));
        if (!r.path.empty()) {
            EXPECT_EQ(r.code, code("getErrorCode", r.path.c_str()));
        }
        EXPECT_EQ(-2, code("getErrorCode", spelled(r, 0).c_str()));
        EXPECT_EQ(-20, code("getErrorCode", spelled(r, n - 1).c_str()));
        EXPECT_GE(rt_log_count("answers kept, the oldest"), 1);
        touch(gate);
        EXPECT_TRUE(rt_wait_until(
            [&] {
                loop_turn();
                return !rtu_module_is_asyntask_running(s);
            },
            30));
    }
    // the same through the client's door: a file that is no archive, under
    // ever new spellings, each answered -20
    TearDown();
    SetUp();
    std::string bad = root + "/extdata/update/bad.tar.gz";
    for (int i = 0; i < n; i++) {
        touch(bad, "no archive");
        std::string p = root + "/extdata/update" + std::string(1 + i, '/') + "bad.tar.gz";
        EXPECT_EQ(std::vector<int32_t>{-20}, answer_to(start_call("startUpdate_tbox", p)).ints);
        ASSERT_TRUE(work_ended());
    }
    EXPECT_LE(hashlist_size(s->tbox_ota_selfupdate_states), SELFUPDATE_STATES_MAX);
}

}  // namespace

