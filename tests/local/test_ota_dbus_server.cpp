// The OTA D-Bus server in-process, without a bus: calls are built here and
// handed to its dispatch, what it would send is caught by the send hook, the
// events it posts are recorded, and its reply timer is fired by a clock of
// the test's (the loop never runs: the test's thread is its thread).
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <ev.h>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/octstr.h"
#include "local/ota_dbus/ota_dbus_server.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"

namespace {

// ------------------------------------------------------------ what goes out

struct sent {
    int type;
    std::string member;     // signals: the member; replies: empty
    std::string error;
    std::string sig;
    std::vector<int32_t> ints;
    std::vector<std::string> strs;
    std::vector<int32_t> int_array;
    std::vector<uint8_t> bytes;
};
std::vector<sent> g_sent;

void hook(DBusMessage *m)
{
    sent s;
    s.type = dbus_message_get_type(m);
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
}

// ------------------------------------------------------------ what is posted

struct posted {
    int id;
    std::vector<int> ints;
};
std::vector<posted> g_posted;

void record(event *e, void *)
{
    posted p{e->name, {}};
    switch (e->name) {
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
                        EVENT_PROC_OTA_DCANCTL};

const char IF[] = "com.quelvo.TBOX.OTA.Server.";

class Server : public ::testing::Test {
protected:
    proc_dbus_server *s = nullptr;
    double now = 0;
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
        rt_setup_config("main", 0);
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
    void TearDown() override { dbus_server_set_send_hook(nullptr); }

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

}  // namespace
