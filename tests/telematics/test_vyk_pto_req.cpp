// The platform's requests in-process: each handler fed the bodies of a
// table, its answer read as the link would send it, the keys and the
// platform settings file it wrote, and the events it posted (recorded on
// loop "main").
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../vehicle/gnss_fixture.h"
#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/octstr.h"
#include "conf_fixture.h"
#include "runtime/event_catalogue.h"
#include "telematics/jt808_prot.h"
#include "telematics/vyk_pto.h"
#include "telematics/vyk_pto_req.h"

namespace {

using bytes = std::vector<uint8_t>;
using gnss_test::clear_events;
using gnss_test::of;

// Only these ids get the recorder registered in start(). A test that reads another id through of()
// finds nothing even when the event was posted, so an id has to be added here before a test relies
// on it, above all when the test expects that nothing was sent.
const int RECORDED[] = {EVENT_APP_VYK_REMOTE_UPDATE, EVENT_APP_VYK_REMOTE_CTRL,
                        EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK,
                        EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA, EVENT_PROC_TIME_SYNC,
                        EVENT_PROC_REMOTE_RECONNECT};

// Later checks depend on these starting values: a query reports up_period 10, over_speed_thr 85
// must survive a save that changes other keys, and remote_control_timeout 5 must still be on disk
// after a refused message. Nested arrays are addressed with dots, as in
// Monitor.position.up_period.
const char INSPECTOR[] =
    "<config><key name=\"remote_control_timeout\">5</key>"
    "<array name=\"Monitor\"><array name=\"position\"><key name=\"up_rule\">0</key>"
    "<key name=\"up_period\">10</key></array></array>"
    "<array name=\"OverSpeed\"><key name=\"over_speed_thr\">85</key></array></config>";

std::string ins_path()
{
    return conf_fixture::dir() + "/inspector_config.xml";
}

// Loop main running with the recorder, the configuration of conf_fixture,
// the settings file (when with_file) and the protocol state.
void start(bool with_file)
{
    // The zone is fixed before the loops start, because setenv is not safe beside threads that
    // read the environment. The time setting test compares its result through gmtime_r, so local
    // time and UTC have to agree.
    setenv("TZ", "UTC", 1);
    tzset();
    logcap::start();
    conf_fixture::start();
    // The file has to be in place before vyk_pto_init() runs below. Without it s_fp->ins_conf
    // stays null after the init, which is the state that ReqNoFile tests.
    if (with_file)
        conf_fixture::write_file(ins_path(), INSPECTOR);
    rtu_register_sys_evops();
    event_catalogue_register();
    rtu_enable_block_rst(0);
    // ASSERT macros need a function returning void, which is why start() returns nothing. A
    // failure here leaves start() only; the caller carries on from its next statement.
    ASSERT_NE(rtu_loop_create("main"), nullptr);
    sys_state.store(SYS_STATE_PREPARE);
    rt_start_loops_no_watchdog();
    // The recorder is registered by a function run on loop "main", once the loops are up and
    // before the protocol layer is initialised, so it is in place before a test sends its first
    // request.
    ASSERT_TRUE(rt_run_on(rt_loop("main"), [] {
        for (int id : RECORDED)
            event_register(id, gnss_test::on_event, nullptr);
    }));
    ASSERT_EQ(vyk_pto_init(), 0);
}

// A missing key reads as "<absent>", so it can be told from a key stored with an empty value:
// after an accepted empty APN the key reads "", while a refused message leaves it "<absent>". The
// string is built from pointer and length, so bytes after an embedded NUL would show too.
std::string key(const char *k)
{
    octstr *v = config_manager_get_value(octstr_imm(k));
    std::string s = v ? std::string(reinterpret_cast<char *>(v->data), size_t(octstr_len(v)))
                      : std::string("<absent>");
    octstr_destroy(v);
    return s;
}

// Reads the settings held in memory, not the file. The two can differ: after a message refused
// halfway ins() gives the new value while saved() still gives the old one. It also returns
// "<absent>" when no settings are loaded at all.
std::string ins(const char *k)
{
    octstr *v = s_fp->ins_conf ? config_get_value(s_fp->ins_conf, octstr_imm(k)) : nullptr;
    std::string s = v ? octstr_get_cstr(v) : "<absent>";
    octstr_destroy(v);
    return s;
}

// What the file on disk holds under k.
std::string saved(const char *k)
{
    // The file is parsed afresh into its own array on each call and released afterwards, so a
    // value that was changed in memory but not saved cannot pass for a saved one.
    config_array *a = config_array_create(ins_path().c_str());
    octstr *v = a ? config_get_value(a, octstr_imm(k)) : nullptr;
    std::string s = v ? octstr_get_cstr(v) : "<absent>";
    octstr_destroy(v);
    config_array_destroy(a);
    return s;
}

// The reply of one handler, copied out of the message so that it outlives it. With sent 0 the
// handler gave no reply at once, as for a valid 0x8700 request.
struct answer {
    int sent = 0;      // a reply would go out
    uint16_t id = 0;   // its message id
    bytes body;
    // the result of a general response, -1 for another reply or none
    int result() const
    {
        // A general response has five bytes: the request's sequence number in two, its id in two,
        // then the result. The length test guards body[4], and -1 equals no result that the tests
        // expect, so a reply of another kind fails the comparison.
        return sent && id == MSG_ID_RESP && body.size() == 5 ? body[4] : -1;
    }
};

// Builds a request from raw body bytes, runs it through vyk_pto_req_dispatch() with the given
// handler and returns the reply. Each general response is checked on the way to echo the sequence
// number and id, so the tests themselves only compare results. The default sequence number shows
// up as 0x12, 0x34 at the start of query replies.
answer ask(vyk_pto_req_func f, uint16_t id, const bytes &body, uint16_t seq = 0x1234)
{
    jt808_msg req{};
    req.header.id = id;
    req.header.seq = seq;
    // An empty vector becomes a null body rather than an empty string, so the "no body" cases of
    // the tables exercise the handlers' null path.
    req.body = body.empty() ? nullptr : octstr_create(body.data(), int(body.size()));
    jt808_msg out{};
    answer a;
    a.sent = vyk_pto_req_dispatch(f, &req, &out);
    a.id = out.header.id;
    if (out.body)
        a.body.assign(out.body->data, out.body->data + octstr_len(out.body));
    if (a.sent && a.id == MSG_ID_RESP) {
        // every general response answers the request
        EXPECT_EQ(a.body.size(), 5u);
        if (a.body.size() == 5) {
            // Both fields are big-endian: 0x12 and 0x34 give 0x12 << 8 | 0x34 = 0x1234. The size
            // is tested again first because the EXPECT above does not stop the function.
            EXPECT_EQ(a.body[0] << 8 | a.body[1], seq);
            EXPECT_EQ(a.body[2] << 8 | a.body[3], id);
        }
    }
    // Both bodies are released here, the request's and the reply's, which is why the reply's bytes
    // were copied into the answer first.
    octstr_destroy(req.body);
    octstr_destroy(out.body);
    return a;
}

// Appends v with the highest byte first, by shifts of 24, 16, 8 and 0: 1800 becomes 00 00 07 08.
void u32(bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

// Appends the low 16 bits of v, high byte first; higher bits are dropped. 300 becomes 01 2C.
void u16(bytes &b, int v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// The value takes four bytes whatever len says; len only fills the length byte. item_int(1, 1, 2)
// gives 00 00 00 01, 02, 00 00 00 01, an item whose stated length does not match its value.
bytes item_int(uint32_t id, uint32_t v, uint8_t len = 4)
{
    bytes b;
    u32(b, id);
    b.push_back(len);
    u32(b, v);
    return b;
}

// The length is a single byte, so t may have at most 255 characters; a longer text would wrap the
// length while all its bytes were still appended.
bytes item_text(uint32_t id, const std::string &t)
{
    bytes b;
    u32(b, id);
    b.push_back(uint8_t(t.size()));
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// The count is given apart from the items so that a body can state a wrong one: settings(2, {one
// item}) claims an item that is not there.
bytes settings(int count, const std::vector<bytes> &items)
{
    bytes b{uint8_t(count)};
    for (const bytes &i : items)
        b.insert(b.end(), i.begin(), i.end());
    return b;
}

// One 0x8FB3 item {id, length, value}.
bytes spec_item(uint32_t id, const bytes &v, int len = -1)
{
    bytes b;
    u32(b, id);
    // A negative len means the true size of v. Any other value is written as it is, which lets a
    // test claim more bytes than follow, such as 2 for a one-byte value.
    u16(b, len < 0 ? int(v.size()) : len);
    b.insert(b.end(), v.begin(), v.end());
    return b;
}

// Like settings(), but with a count of two bytes; here too the count may disagree with the items.
bytes special(int count, const std::vector<bytes> &items)
{
    bytes b;
    u16(b, count);
    for (const bytes &i : items)
        b.insert(b.end(), i.begin(), i.end());
    return b;
}

// Keeps bytes after a NUL as long as the string was built with an explicit length.
bytes txt(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// Counts the events recorded so far, which arrive through a loop and not within the request. A
// caller that expects some waits with rt_wait_until(); one that expects none calls rt_flush_all()
// first, or the zero would prove nothing.
size_t updates(remote_update_event up)
{
    size_t n = 0;
    for (const auto &r : of(EVENT_APP_VYK_REMOTE_UPDATE))
        n += r.as<event_vyk_update>().up == up;
    return n;
}

// start() runs once for the suite, and SetUp() clears only the events and the log. Stored keys and
// settings carry over from one test to the next in the same process, so a test that expects
// "<absent>" or a default needs a process in which nothing has written that key.
class Req : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        start(true);
    }
    void SetUp() override
    {
        // The queue is drained before the record is cleared. In the other order an event still
        // under way from earlier work would land in the cleared record and upset the next count.
        ASSERT_TRUE(rt_flush_all());
        clear_events();
        logcap::clear();
    }
};

// The same start-up without a settings file. It is a suite of its own because the file is looked
// at during start-up, once per suite.
class ReqNoFile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        start(false);
    }
};

// ---- 0x8103

TEST_F(Req, SetParametersAllOrNothing)
{
    // These values appear in none of the refused bodies, so any partial store would show. The
    // credential is watched as well because an accepted change of host empties it, and one refused
    // body carries a host.
    conf_fixture::set("vyk.remote.keeptime", "77");
    conf_fixture::set("vyk.remote.credential", "OLDCRED");
    const struct {
        const char *what;
        bytes body;
        const char *line;
    } refused[] = {
        {"no body", {}, nullptr},
        {"count 2, three items",
         settings(2, {item_int(1, 30), item_int(2, 40), item_int(3, 5)}),
         "Parameter configuration cnt wrong!!"},
        {"count 2, one item", settings(2, {item_int(1, 30)}), "Parameter configuration cnt wrong!!"},
        {"item past the end", bytes{1, 0, 0, 0, 0x10, 10, 'a', 'b', 'c'},
         "Parameter configuration cnt wrong!!"},
        {"integer past the end", bytes{1, 0, 0, 0, 1, 4, 0, 0}, "Parameter configuration cnt wrong!!"},
        {"a header cut", bytes{1, 0, 0, 0}, "Parameter configuration cnt wrong!!"},
        {"a byte after the last item", [] {
             bytes b = settings(1, {item_int(1, 30)});
             b.push_back(0);
             return b;
         }(), "Parameter configuration cnt wrong!!"},
        {"id 4", settings(2, {item_int(1, 30), item_int(4, 1)}),
         "get invalid Parameter configuration id!"},
        {"id 25", settings(1, {item_int(25, 1)}), "get invalid Parameter configuration id!"},
        {"id 33", settings(1, {item_int(33, 1)}), "get invalid Parameter configuration id!"},
        {"keep time 0", settings(1, {item_int(1, 0)}), nullptr},
        {"keep time 1801", settings(1, {item_int(1, 1801)}), nullptr},
        {"rule 1", settings(1, {item_int(0x20, 1)}), nullptr},
        {"period 1801", settings(1, {item_int(0x29, 1801)}), nullptr},
        {"period 0xFFFFFFFF", settings(1, {item_int(0x29, 0xFFFFFFFF)}), nullptr},
        {"text with NUL", settings(2, {item_int(1, 30), item_text(0x10, std::string("a\0b", 3))}),
         nullptr},
        {"text with a control byte", settings(1, {item_text(0x13, "ho\x01st")}), nullptr},
    };
    // Several bodies put a valid keep time of 30 before the faulty item. That 77 is still stored
    // after the loop shows that the whole message is checked before its first value is written.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        logcap::clear();
        answer a = ask(vyk_pto_remote_req_settings, 0x8103, c.body);
        EXPECT_EQ(a.result(), 2);
        if (c.line) {
            EXPECT_TRUE(logcap::has(c.line));
        }
    }
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(key("vyk.remote.keeptime"), "77");
    EXPECT_EQ(key("apn"), "<absent>");
    EXPECT_EQ(key("remote.host"), "<absent>");
    EXPECT_EQ(key("vyk.remote.credential"), "OLDCRED");
    EXPECT_EQ(ins("Monitor.position.up_period"), "10");
    EXPECT_TRUE(of(EVENT_APP_VYK_REMOTE_UPDATE).empty());

    // the bounds themselves; an integer takes four bytes whatever its length says
    const struct {
        // k names only one key of the message. The third case also carries id 3, whose value 4 is
        // checked on its own after the loop.
        bytes body;
        const char *k;
        const char *v;
    } stored[] = {
        {settings(1, {item_int(1, 1, 2)}), "vyk.remote.keeptime", "1"},
        {settings(1, {item_int(1, 1800)}), "vyk.remote.keeptime", "1800"},
        {settings(2, {item_int(2, 90), item_int(3, 4)}), "vyk.remote.tcpuottime", "90"},
        {settings(1, {item_int(2, 0)}), "vyk.remote.tcpuottime", "90"},  // 0 is not stored
        {settings(1, {item_text(0x12, "pass word")}), "ppp.password", "pass word"},
        {settings(1, {item_text(0x10, "")}), "apn", ""},
    };
    // The cases run in order and build on each other: the one that sends 0 for id 2 expects 90,
    // the value left by the case before it.
    for (const auto &c : stored) {
        SCOPED_TRACE(c.k);
        EXPECT_EQ(ask(vyk_pto_remote_req_settings, 0x8103, c.body).result(), 0);
        EXPECT_EQ(key(c.k), c.v);
    }
    EXPECT_EQ(key("vyk.remote.tcpresendcnt"), "4");
    EXPECT_EQ(key("vyk.remote.credential"), "OLDCRED");
    // Each of the six accepted messages is expected to announce itself, the one whose only value
    // was 0 and not stored included. The refused messages before them had posted nothing, so the
    // count starts from zero.
    ASSERT_TRUE(rt_wait_until([] { return updates(REMOTE_UP_CFG_SYS) >= 6; }, 30));
    EXPECT_EQ(updates(REMOTE_UP_CFG_INSPEC), 0u);
    // the password never reaches the log
    EXPECT_FALSE(logcap::has("pass word"));
}

TEST_F(Req, SetParametersServerAndPeriod)
{
    // A new host or main port empties the stored credential; port 0, which is ignored, and the
    // backup host leave it alone. Only the position parameters 0x20 and 0x29 are expected to add a
    // REMOTE_UP_CFG_INSPEC event to the REMOTE_UP_CFG_SYS that each case posts.
    const struct {
        const char *what;
        bytes body;
        bool emptied;
        bool file;
    } cases[] = {
        {"host only", settings(1, {item_text(0x13, "tsp.example")}), true, false},
        {"port", settings(1, {item_int(0x18, 6001)}), true, false},
        {"port 0 keeps", settings(1, {item_int(0x18, 0)}), false, false},
        {"backup host", settings(1, {item_text(0x17, "bak.example")}), false, false},
        {"period and rule", settings(2, {item_int(0x29, 30), item_int(0x20, 0)}), false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The credential is put back for each case, since the case before may have emptied it.
        conf_fixture::set("vyk.remote.credential", "CRED");
        ASSERT_TRUE(rt_flush_all());
        clear_events();
        EXPECT_EQ(ask(vyk_pto_remote_req_settings, 0x8103, c.body).result(), 0);
        EXPECT_EQ(key("vyk.remote.credential"), c.emptied ? "" : "CRED");
        ASSERT_TRUE(rt_wait_until([] { return updates(REMOTE_UP_CFG_SYS) == 1; }, 30));
        // The wait above ends at the first system event. Draining the queue afterwards makes the
        // next count final, which matters most where it has to be 0.
        ASSERT_TRUE(rt_flush_all());
        EXPECT_EQ(updates(REMOTE_UP_CFG_INSPEC), c.file ? 1u : 0u);
    }
    EXPECT_EQ(key("remote.host"), "tsp.example");
    EXPECT_EQ(key("remote.port"), "6001");
    EXPECT_EQ(key("remote.host_bak"), "bak.example");
    EXPECT_EQ(saved("Monitor.position.up_period"), "30");
    EXPECT_EQ(saved("Monitor.position.up_rule"), "0");
    // A key that the message did not touch: saving the period and rule must keep the rest of the
    // file.
    EXPECT_EQ(saved("OverSpeed.over_speed_thr"), "85");
}

// ---- 0x8104 and 0x8106

TEST_F(Req, QueryParametersDefaultsAndTexts)
{
    // nothing stored yet but the file's period and one text
    conf_fixture::set("apn", "cmnet");
    answer a = ask(vyk_pto_remote_req_get_all_settings, 0x8104, {}, 0x0102);
    ASSERT_EQ(a.sent, 1);
    EXPECT_EQ(a.id, MSG_ID_GET_SET_RESP);
    // The request's sequence number, then the number of items: ids 1, 2, 3, 0x10, 0x18, 0x20 and
    // 0x29 make 7. Texts that were never stored are left out here, while the listed query below
    // has to report them. 60, 60, 3 and 5000 are what is reported before anything is stored.
    bytes want{0x01, 0x02, 7};
    for (auto [id, v] : {std::pair<uint32_t, uint32_t>{1, 60}, {2, 60}, {3, 3}}) {
        bytes i = item_int(id, v);
        want.insert(want.end(), i.begin(), i.end());
    }
    bytes t = item_text(0x10, "cmnet");
    want.insert(want.end(), t.begin(), t.end());
    for (auto [id, v] : {std::pair<uint32_t, uint32_t>{0x18, 5000}, {0x20, 0}, {0x29, 10}}) {
        bytes i = item_int(id, v);
        want.insert(want.end(), i.begin(), i.end());
    }
    EXPECT_EQ(a.body, want);
    EXPECT_TRUE(logcap::has("-remote req get all settings----"));
    EXPECT_EQ(ask(vyk_pto_remote_req_get_all_settings, 0x8104, {0}).result(), 2);

    // the listed query reports an absent text with length 0
    bytes q{3};
    // The ids are deliberately not in rising order, because the reply has to follow the order of
    // the request.
    for (uint32_t id : {0x12u, 0x10u, 0x01u})
        u32(q, id);
    a = ask(vyk_pto_remote_req_get_settings, 0x8106, q, 0x0A0B);
    bytes w{0x0A, 0x0B, 3, 0, 0, 0, 0x12, 0};
    bytes i1 = item_text(0x10, "cmnet"), i2 = item_int(1, 60);
    w.insert(w.end(), i1.begin(), i1.end());
    w.insert(w.end(), i2.begin(), i2.end());
    EXPECT_EQ(a.id, MSG_ID_GET_SET_RESP);
    EXPECT_EQ(a.body, w);
    EXPECT_TRUE(logcap::has("----remote req get settings----"));
    // Asking for no parameters is valid and gives a count of 0 after the default sequence number
    // 0x1234. Only a body that is missing altogether is refused.
    EXPECT_EQ(ask(vyk_pto_remote_req_get_settings, 0x8106, bytes{0}).body, (bytes{0x12, 0x34, 0}));

    // The logged number is how many whole ids follow the count byte. In the last case seven bytes
    // follow, 7 / 4 = 1, which does not match the stated 2.
    const struct {
        const char *what;
        bytes body;
        const char *line;
    } refused[] = {
        {"no body", {}, nullptr},
        {"unknown id", {1, 0, 0, 0, 4}, nullptr},
        {"count one more", {2, 0, 0, 0, 1}, "scent is ##1##"},
        {"count one less", {1, 0, 0, 0, 1, 0, 0, 0, 2}, "scent is ##2##"},
        {"a partial id", {2, 0, 0, 0, 1, 0, 0, 0}, "scent is ##1##"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        logcap::clear();
        EXPECT_EQ(ask(vyk_pto_remote_req_get_settings, 0x8106, c.body).result(), 2);
        if (c.line) {
            EXPECT_TRUE(logcap::has(c.line));
        }
    }
}

// A text of 255 characters makes an item of 4 + 1 + 255 = 260 bytes, so five of them need 1300,
// more than the 1023 bytes a plain body may have. The request is then answered with result 1 and
// not with a shortened list.
TEST_F(Req, QueryParametersTooLongForAFrame)
{
    std::string t(255, 'x');
    for (const char *k : {"apn", "ppp.name", "ppp.password", "remote.host", "apn_bak"})
        conf_fixture::set(k, t.c_str());
    logcap::clear();
    answer a = ask(vyk_pto_remote_req_get_all_settings, 0x8104, {});
    EXPECT_EQ(a.result(), 1);
    EXPECT_TRUE(logcap::has("does not fit a frame"));
    // three long texts and two empty ones still fit
    conf_fixture::set("apn_bak", "");
    conf_fixture::set("ppp.name", "");
    a = ask(vyk_pto_remote_req_get_all_settings, 0x8104, {});
    EXPECT_EQ(a.id, MSG_ID_GET_SET_RESP);
    // Three bytes of head, six integers of 9, three texts of 260 and two empty texts of 5 come to
    // 847, which fits with or without the cipher. The count is 6 + 3 + 2 = 11: a text stored as
    // empty is listed, unlike one never stored.
    EXPECT_EQ(a.body.size(), 3u + 6 * 9 + 3 * 260 + 2 * 5);
    EXPECT_EQ(a.body[2], 11);
}

// ---- 0x8107

TEST_F(Req, Attributes)
{
    const struct {
        const char *mfrs, *model, *sn, *iccid, *hw;
        // Maker 5 bytes, model 20, serial number 7 and card number 10, the last packed two digits
        // to a byte. Short values are filled with zeros on the right.
        bytes fixed;  // the 42 bytes after the type
    } cases[] = {
        {"KX", "M1", "S1", "8986", "H1", [] {
             bytes b(42, 0);
             memcpy(b.data(), "KX", 2);
             memcpy(b.data() + 5, "M1", 2);
             memcpy(b.data() + 25, "S1", 2);
             b[32] = 0x89;
             b[33] = 0x86;
             return b;
         }()},
        {"KXBMF", "MODEL-MODEL-MODEL-20", "SN12345", "89860012345678901234", "H2", [] {
             bytes b;
             for (const char *s : {"KXBMF", "MODEL-MODEL-MODEL-20", "SN12345"})
                 b.insert(b.end(), s, s + strlen(s));
             for (uint8_t x : {0x89, 0x86, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34})
                 b.push_back(x);
             return b;
         }()},
        {"KXBMFRSLONG", "MODEL-MODEL-MODEL-20-LONGER", "SN1234567", "89860012345678901234FF",
         "H3", [] {
             // Longer values are cut to the field widths, so this case expects the same 42 bytes
             // as the one before it. The card number loses the FF after its twentieth digit.
             bytes b;
             for (const char *s : {"KXBMF", "MODEL-MODEL-MODEL-20", "SN12345"})
                 b.insert(b.end(), s, s + strlen(s));
             for (uint8_t x : {0x89, 0x86, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34})
                 b.push_back(x);
             return b;
         }()},
    };
    // The type is stored as hexadecimal text and goes out as two bytes, high byte first: "0x0102"
    // becomes 01 02.
    conf_fixture::set("vyk.kxbtype", "0x0102");
    conf_fixture::set("software_version", "SW-1.0");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mfrs);
        conf_fixture::set("mfrs", c.mfrs);
        conf_fixture::set("productmodel", c.model);
        conf_fixture::set("sn", c.sn);
        conf_fixture::set("modem.iccid", c.iccid);
        conf_fixture::set("hardware_version", c.hw);
        answer a = ask(vyk_pto_remote_req_get_kxb_prop, 0x8107, {});
        EXPECT_EQ(a.id, MSG_ID_GET_ATTRIBUATES_RESP);
        bytes want{0x01, 0x02};
        want.insert(want.end(), c.fixed.begin(), c.fixed.end());
        want.push_back(2);
        // The versions follow with a length byte each, since their size is not fixed. The 2 pushed
        // before and the hw + 2 here assume hardware versions of exactly two characters, so a
        // longer one in the table needs both changed.
        want.insert(want.end(), c.hw, c.hw + 2);
        want.push_back(6);
        for (char ch : std::string("SW-1.0"))
            want.push_back(uint8_t(ch));
        want.push_back(1);
        want.push_back(5);
        EXPECT_EQ(a.body, want);
    }
    EXPECT_TRUE(logcap::has("-remote req get kxb prop ----"));
    EXPECT_EQ(ask(vyk_pto_remote_req_get_kxb_prop, 0x8107, {1}).result(), 2);
}

// ---- 0x8105

TEST(ReqSplit, FieldsOfTerminalControl)
{
    // The input is what follows the command byte. One ";" at the very end closes the last field
    // and adds none, so "a;b;" has two fields and "a;b;;" three. A leading ";" switches splitting
    // off and the whole rest becomes one field.
    const struct {
        const char *rest;
        std::vector<std::string> fields;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a;b", {"a", "b"}},
        {"a;b;", {"a", "b"}},
        {"a;;b", {"a", "", "b"}},
        {"a;b;;", {"a", "b", ""}},
        {";a;b", {";a;b"}},
        {";", {";"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rest);
        // The splitter returns positions and lengths within the input and copies nothing, so its
        // result is usable only while the input lives. The last argument is the capacity of both
        // arrays.
        int off[16], len[16];
        int n = vyk_pto_ctrl_split(reinterpret_cast<const uint8_t *>(c.rest), int(strlen(c.rest)),
                                   off, len, 16);
        std::vector<std::string> got;
        for (int i = 0; i < n; i++)
            got.emplace_back(c.rest + off[i], size_t(len[i]));
        EXPECT_EQ(got, c.fields);
    }
}

// Joins the fields with ";" behind the command byte. An empty first field yields the leading ";"
// that the splitter treats specially, and trailing adds a ";" after the last field.
bytes ctl(uint8_t cmd, const std::vector<bytes> &fields, bool trailing = false)
{
    bytes b{cmd};
    for (size_t i = 0; i < fields.size(); i++) {
        if (i)
            b.push_back(';');
        b.insert(b.end(), fields[i].begin(), fields[i].end());
    }
    if (trailing)
        b.push_back(';');
    return b;
}

TEST_F(Req, TerminalControl)
{
    // a 3-byte TCP port after four stored fields
    answer a = ask(vyk_pto_remote_req_ctl_kxb, 0x8105,
                   ctl(1, {txt("ftp://u"), txt("dial"), txt("user"), txt("pw"), txt("host"),
                           bytes{0, 21, 1}}));
    // Fields are stored as they are reached, unlike the parameters of 0x8103: the URL, user,
    // password and host stay although the port is refused. The port must have exactly two bytes.
    // No update event follows such a refusal.
    EXPECT_EQ(a.result(), 2);
    EXPECT_EQ(key("vyk.ftp.url"), "ftp://u");
    EXPECT_EQ(key("vyk.ftp.name"), "user");
    EXPECT_EQ(key("vyk.ftp.pwd"), "pw");
    EXPECT_EQ(key("vyk.ftp.host"), "host");
    EXPECT_EQ(key("vyk.ftp.port"), "<absent>");
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(updates(REMOTE_UP_KXB), 0u);

    // every field of command 1
    a = ask(vyk_pto_remote_req_ctl_kxb, 0x8105,
            ctl(1, {txt("ftp://v"), txt("dial"), txt("u2"), txt("p2"), txt("h2"), bytes{0x1F, 0x90},
                    bytes{0x00, 0x45}, txt("MF"), txt("HW"), txt("FW"), bytes{7, 8}}));
    EXPECT_EQ(a.result(), 0);
    // The ports are big-endian, 0x1F90 = 8080 and 0x0045 = 69. Of the last field, which holds the
    // bytes 7 and 8, only the first is used. The second field, "dial", has no key in this list.
    const std::pair<const char *, const char *> want[] = {
        {"vyk.ftp.url", "ftp://v"},     {"vyk.ftp.name", "u2"},
        {"vyk.ftp.pwd", "p2"},          {"vyk.ftp.host", "h2"},
        {"vyk.ftp.port", "8080"},       {"vyk.ftp.udpport", "69"},
        {"vyk.mfrs", "MF"},             {"vyk.hardware_version", "HW"},
        {"vyk.software_version", "FW"}, {"vyk.remote.jumpkeeptime", "7"},
    };
    for (auto [k, v] : want) {
        EXPECT_EQ(key(k), v) << k;
    }
    ASSERT_TRUE(rt_wait_until([] { return updates(REMOTE_UP_KXB) == 1; }, 30));

    const struct {
        const char *what;
        bytes body;
        int result;
    } cases[] = {
        {"no body", {}, 2},
        {"command 3", ctl(3, {txt("x")}), 2},
        {"command 1, leading ;", ctl(1, {txt(""), txt("d"), txt("u"), txt("p"), txt("h"),
                                         bytes{0, 21}}), 2},
        {"command 1, no port", ctl(1, {txt("u"), txt("d"), txt("u"), txt("p"), txt("h")}, true), 2},
        {"command 1, a NUL in the user", ctl(1, {txt("u"), txt("d"), bytes{'a', 0}, txt("p"),
                                                 txt("h"), bytes{0, 21}}), 2},
        {"command 1, trailing ;", ctl(1, {txt("ftp://w"), txt("d"), txt("u"), txt("p"), txt("h"),
                                          bytes{0, 21}}, true), 0},
        {"command 1, doubled ;", ctl(1, {txt("ftp://x"), txt(""), txt("u"), txt("p"), txt("h"),
                                         bytes{0, 22}}), 0},
        {"command 2", ctl(2, {bytes{0}, txt("NEWCRED"), txt("apn2"), txt("n2"), txt("pw2"),
                              txt("h2"), bytes{0x13, 0x88}, bytes{0, 1}, bytes{9}}), 0},
        {"command 2, a control byte keeps the old key", ctl(2, {bytes{1}, txt("BAD\x01")}), 2},
    };
    // The order of the table matters, because several cases write the same keys and the checks
    // after the loop see what the last writer left.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(vyk_pto_remote_req_ctl_kxb, 0x8105, c.body).result(), c.result);
    }
    // URL and port come from the doubled ";" case, the last accepted command 1. It also shows that
    // an empty middle field keeps its place, so the port is still found in the sixth.
    EXPECT_EQ(key("vyk.ftp.url"), "ftp://x");
    EXPECT_EQ(key("vyk.ftp.port"), "22");
    // The refused command 2 at the end of the table carried link 1 and a bad credential. Both keys
    // still hold the values of the accepted command 2 before it.
    EXPECT_EQ(key("vyk.remote.link"), "0");
    EXPECT_EQ(key("vyk.remote.credential"), "NEWCRED");
    EXPECT_EQ(key("vyk.remote.contingency_port"), "5000");
    EXPECT_EQ(key("vyk.remote.contingency_udpport"), "1");
    EXPECT_EQ(key("vyk.remote.jumpkeeptime"), "9");
    // the leading ";" made the whole rest the URL, then failed on the user
    ASSERT_TRUE(rt_wait_until([] { return updates(REMOTE_UP_KXB) == 3; }, 30));
}

TEST(ReqNoState, TerminalControlWithoutTheTable)
{
    logcap::start();
    vyk_pto_private *saved_fp = s_fp;
    // The protocol state is taken away for two requests and then put back, because other code
    // reaches it through the same global. The checks between are EXPECTs, which do not return
    // early, so the pointer is restored even when one fails.
    s_fp = nullptr;
    EXPECT_EQ(ask(vyk_pto_remote_req_ctl_kxb, 0x8105, ctl(2, {bytes{0}})).result(), 1);
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3,
                  special(1, {spec_item(264, {5})})).result(), 1);
    s_fp = saved_fp;
}

// ---- 0x8108, 0x8700, 0x8701

TEST_F(Req, UpdateAndDrivingRecords)
{
    // The body must be exactly 14 bytes long, so one byte less and one byte more are both tried.
    // Its content is arbitrary filler here.
    EXPECT_EQ(ask(vyk_pto_remote_req_update_kxb, 0x8108, bytes(13, 1)).result(), 2);
    EXPECT_EQ(ask(vyk_pto_remote_req_update_kxb, 0x8108, bytes(15, 1)).result(), 2);
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(updates(REMOTE_UP_KXB), 0u);
    EXPECT_EQ(ask(vyk_pto_remote_req_update_kxb, 0x8108, bytes(14, 1)).result(), 0);
    EXPECT_TRUE(logcap::has("@Recv Update CMD From Server@"));
    ASSERT_TRUE(rt_wait_until([] { return updates(REMOTE_UP_KXB) == 1; }, 30));

    for (size_t n : {13u, 15u}) {
        EXPECT_EQ(ask(vyk_pto_remote_req_trave_settings, 0x8701, bytes(n, 0)).result(), 2) << n;
    }
    EXPECT_EQ(ask(vyk_pto_remote_req_trave_settings, 0x8701, bytes(14, 0)).result(), 0);

    // A command byte 0x10, start and end time as six packed decimal bytes each, and the largest
    // block count in two: 1 + 6 + 6 + 2 = 15 bytes. 01 2C is 300, and the start reads 24-01-02
    // 03:04:05.
    bytes q{0x10, 0x24, 0x01, 0x02, 0x03, 0x04, 0x05, 0x24, 0x01, 0x03, 0x00, 0x00, 0x00,
            0x01, 0x2C};
    answer a = ask(vyk_pto_remote_req_trave_data, 0x8700, q, 0xA1B2);
    EXPECT_EQ(a.sent, 0);  // the record store answers later
    ASSERT_TRUE(rt_wait_until([] { return of(EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK).size() == 1; },
                              30));
    const auto c = of(EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK)[0]
                        .as<event_app_accident_doubt_record_check>();
    EXPECT_EQ(0, memcmp(c.bcd_start_time, q.data() + 1, 6));
    EXPECT_EQ(0, memcmp(c.bcd_end_time, q.data() + 7, 6));
    EXPECT_EQ(c.block_max_cnt, 300);
    // The event carries the sequence number already in the byte order of the link. It is therefore
    // compared byte by byte, which holds on any host; as a number it would differ on a
    // little-endian one.
    const uint8_t *seq = reinterpret_cast<const uint8_t *>(&c.seq_inx);
    EXPECT_EQ(seq[0], 0xA1);
    EXPECT_EQ(seq[1], 0xB2);

    bytes bad = q;
    bad[0] = 0x11;
    logcap::clear();
    EXPECT_EQ(ask(vyk_pto_remote_req_trave_data, 0x8700, bad).result(), 2);
    EXPECT_TRUE(logcap::has("req content invalid, 0x11 != 0x10"));
    EXPECT_EQ(ask(vyk_pto_remote_req_trave_data, 0x8700, bytes(q.begin(), q.end() - 1)).result(), 2);
    EXPECT_TRUE(logcap::has("req is invalid, os len 14"));
    ASSERT_TRUE(rt_flush_all());
    // The one event is that of the valid request. The wrong command byte and the body of 14 bytes
    // added none, which is certain only after the flush.
    EXPECT_EQ(of(EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK).size(), 1u);
}

// ---- 0x8FB3

struct spec_case {
    // One setting sent alone in a message. A null k or line means that nothing is checked for it;
    // after a refused case v is the value that has to be still there.
    uint32_t id;
    bytes value;
    int result;
    const char *k;  // a key it wrote: "f:" the file, "c:" the configuration
    const char *v;
    const char *line;
};

// Drops the two-character prefix and picks the store. "f:" reads the settings in memory, so it
// does not prove that the file was written.
std::string read_key(const char *k)
{
    return k[0] == 'f' ? ins(k + 2) : key(k + 2);
}

TEST_F(Req, SpecialSettingsBounds)
{
    // Most settings come as a value on the bound followed by one just past it, and the second
    // expects the first one's value, so the order must be kept. Numbers are big-endian: 00 1B 77
    // 40 is 1800000 and 27 60 is 10080. The width counts too: 257 with three bytes is refused
    // although 200 would be in range.
    const spec_case cases[] = {
        {2, {1}, 0, "c:vyk.remote.colle_store_dis", "1", nullptr},
        {2, {2}, 2, "c:vyk.remote.colle_store_dis", "1", nullptr},
        {257, {0, 0, 0, 200}, 0, "c:gpsmanager.period", "200", nullptr},
        {257, {0, 0, 0, 199}, 2, "c:gpsmanager.period", "200", "gps period conf err!"},
        {257, {0, 0x1B, 0x77, 0x40}, 0, "c:gpsmanager.period", "1800000", nullptr},
        {257, {0, 0x1B, 0x77, 0x41}, 2, "c:gpsmanager.period", "1800000", "cfg id[ 101]"},
        {257, {0, 0, 200}, 2, "c:gpsmanager.period", "1800000", nullptr},
        {258, {0x27, 0x60}, 0, "c:powermanager.shutdown_delay", "10080", nullptr},
        {258, {0x27, 0x61}, 2, "c:powermanager.shutdown_delay", "10080", "shutdown delay conf err!"},
        {259, {1}, 0, "c:vyk.torque_limit_4g_en", "1", nullptr},
        {259, {2}, 2, "c:vyk.torque_limit_4g_en", "1", "torque limit 4g enable conf err!"},
        {260, {3}, 0, "c:vyk.torque_feedback_cycle", "3", nullptr},
        {260, {4}, 2, "c:vyk.torque_feedback_cycle", "3", "torque feedback cycle conf err!"},
        {261, {20}, 0, "c:vyk.torque_feedback_offset", "20", nullptr},
        {261, {21}, 2, "c:vyk.torque_feedback_offset", "20", "torque feedback offset conf err!"},
        {262, {30}, 0, "c:vyk.torque_feedback_interval", "30", nullptr},
        {262, {31}, 2, "c:vyk.torque_feedback_interval", "30", "torque feedback interval conf err!"},
        {263, {125}, 0, "c:vyk.torque_limit_4g_value", "125", nullptr},
        {263, {126}, 2, "c:vyk.torque_limit_4g_value", "125", "threshold conf err!"},
        {264, {60}, 0, "c:powermode.wait_minutes", "60", nullptr},
        {264, {61}, 2, "c:powermode.wait_minutes", "60", "sleep delay conf err!"},
        {265, {0}, 0, "c:vyk.foresee_nav_en", "0", nullptr},
        {265, {2}, 2, "c:vyk.foresee_nav_en", "0", "foresee nav enable conf err!"},
        {266, {1}, 0, "f:remote_control_timeout", "1", nullptr},
        {266, {30}, 0, "f:remote_control_timeout", "30", nullptr},
        {266, {0}, 2, "f:remote_control_timeout", "30", "remote control timeout conf err!"},
        {266, {31}, 2, "f:remote_control_timeout", "30", nullptr},
        {266, {5, 5}, 2, "f:remote_control_timeout", "30", nullptr},
        {515, {2}, 2, nullptr, nullptr, "wrong remote conf tsc1 en: 2"},
        {4096, {10, 5, 30, 20}, 0, "f:vehicle_run_stop_status.speed_thr", "10.000000", nullptr},
        {4096, {11, 5, 30, 20}, 2, "f:vehicle_run_stop_status.speed_thr", "10.000000",
         "run stop speed conf err!"},
        {4096, {0, 4, 0, 10}, 2, nullptr, nullptr, "run stop speed conf err!"},
        {4096, {0, 10, 31, 10}, 2, nullptr, nullptr, "run stop speed conf err!"},
        {4096, {0, 10, 0, 21}, 2, nullptr, nullptr, "run stop speed conf err!"},
        {4097, {0, 90, 30}, 0, "f:OverSpeed.over_speed_thr", "90", nullptr},
        {4097, {0, 80, 30}, 2, "f:OverSpeed.over_speed_thr", "90", "over speed conf err!"},
        {4097, {0, 101, 30}, 2, nullptr, nullptr, "over speed conf err!"},
        {4097, {0, 100, 121}, 2, nullptr, nullptr, "over speed conf err!"},
        {4097, {0, 100}, 2, nullptr, nullptr, nullptr},
        {4098, {0, 21, 30}, 0, "f:EngineSuperSpeed.engine_speed_thr", "21", nullptr},
        {4098, {0, 31, 30}, 2, "f:EngineSuperSpeed.engine_speed_thr", "21",
         "EngineSuperSpeed conf err!"},
        {4099, {0, 40, 10, 40, 7}, 0, "f:RapidAccel.accel_h", "10.000000", nullptr},
        {4099, {0, 40, 11, 40, 7}, 2, nullptr, nullptr, "rapidaccel conf err!"},
        {4099, {0, 40, 0, 40, 7}, 2, nullptr, nullptr, "rapidaccel conf err!"},
        {4099, {0, 40, 10, 40, 8}, 2, nullptr, nullptr, "rapidaccel conf err!"},
        {4100, {0, 0, 8, 0, 1}, 0, "f:RapidDecel.accel_h", "8.000000", nullptr},
        {4100, {0, 0, 7, 0, 1}, 2, "f:RapidDecel.accel_h", "8.000000", "cfg[1004]"},
        {4101, {0, 10, 10}, 0, "f:NeutralGlide.clutch_duration", "10", nullptr},
        {4101, {0, 10, 11}, 2, nullptr, nullptr, "neutralglide conf err!"},
        {4104, {0, 36}, 0, "f:long_idle_duration", "36", nullptr},
        {4104, {0, 35}, 2, "f:long_idle_duration", "36", "idling conf err!"},
        {4105, {0, 60}, 0, "f:long_throttle_duration", "60.000000", nullptr},
        {4105, {0, 61}, 2, nullptr, nullptr, "parking boom conf err!"},
        {4106, {1, 2, 3}, 0, "f:EngineOilPressure.oil_pressure_l", "3", nullptr},
        {4106, {1, 2}, 2, nullptr, nullptr, nullptr},
        {4107, {0xFA, 0xFF, 0, 2, 0, 1}, 0, "f:TireTemp.tire_temp_thr", "64255", nullptr},
        {4107, {0xFB, 0x00, 0, 2, 0, 1}, 2, "f:TireTemp.tire_temp_thr", "64255",
         "tire temp out of range"},
        {8193, {0, 50}, 0, "f:statistics.speed_sample_period", "50", nullptr},
        {8193, {0x03, 0xE9}, 2, nullptr, nullptr, "speed sample period conf err!"},
        {8194, {0x07, 0x08}, 0, "f:statistics.up_period", "1800", nullptr},
        {8194, {0, 0}, 2, nullptr, nullptr, "statistics period conf err!"},
        {8196, {20, 5}, 0, "f:statistics.fuelrate_statistic.segment_number", "20", nullptr},
        {8196, {21, 5}, 2, nullptr, nullptr, "fuelrate conf err!"},
        {8196, {10, 11}, 2, nullptr, nullptr, "fuelrate conf err!"},
        {8197, {0, 0}, 0, "f:Monitor.position.up_period", "0", nullptr},
        {8197, {0x07, 0x09}, 2, nullptr, nullptr, "position period conf err!"},
        {8198, {0x03, 0xE8}, 0, "f:statistics.ap_sample_period", "1000", nullptr},
        {8198, {0, 49}, 2, nullptr, nullptr, "ap sample period conf err!"},
        {3, {0}, 2, nullptr, nullptr, nullptr},
        {0x80000001u, {0}, 2, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " result " + std::to_string(c.result) + " len " +
                     std::to_string(c.value.size()));
        logcap::clear();
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(c.id, c.value)}))
                      .result(),
                  c.result);
        if (c.k) {
            EXPECT_EQ(read_key(c.k), c.v);
        }
        if (c.line) {
            EXPECT_TRUE(logcap::has(c.line)) << c.line;
        }
        // The settings file is saved after each accepted message, even when the setting itself
        // went to the configuration and not to the file.
        if (c.result == 0) {
            EXPECT_TRUE(logcap::has("update inspector cfg success!"));
        }
    }
    // what was applied is on disk after the last success
    EXPECT_EQ(saved("remote_control_timeout"), "30");
    EXPECT_EQ(saved("statistics.ap_sample_period"), "1000");
}

TEST_F(Req, SpecialSettingsEvents)
{
    const struct {
        uint32_t id;
        bytes v;
        remote_ctrl_id ev;
        // Compared only for TORQUE_LIMIT_4G_VALUE and FORESEE_NAV_EN; the 0 in the other rows is a
        // filler that no check reads.
        int field;  // torque_limit_4g or foresee_nav
    } cases[] = {
        {259, {1}, TORQUE_LIMIT_4G_EN, 0},
        {263, {60}, TORQUE_LIMIT_4G_VALUE, 60},
        {265, {1}, FORESEE_NAV_EN, FORESEE_NAV_ON},
        {265, {0}, FORESEE_NAV_EN, FORESEE_NAV_OFF},
        {515, {1}, EN_LIMIT, 0},
        {515, {0}, DIS_LIMIT, 0},
        {514, txt("12345678"), SET_WLAN_PSK, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(rt_flush_all());
        clear_events();
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(c.id, c.v)}))
                      .result(),
                  0);
        // Exactly one control event is expected for each of these settings, and below one
        // REMOTE_UP_CFG_INSPEC for the message. The record is cleared per case, so the counts do
        // not add up over the table.
        ASSERT_TRUE(rt_wait_until([] { return of(EVENT_APP_VYK_REMOTE_CTRL).size() == 1; }, 30));
        const auto e = of(EVENT_APP_VYK_REMOTE_CTRL)[0].as<event_vyk_remote_ctrl>();
        EXPECT_EQ(e.id, c.ev);
        if (c.ev == TORQUE_LIMIT_4G_VALUE) {
            EXPECT_EQ(e.torque_limit_4g, c.field);
        }
        if (c.ev == FORESEE_NAV_EN) {
            EXPECT_EQ(e.foresee_nav, c.field);
        }
        ASSERT_TRUE(rt_wait_until([] { return updates(REMOTE_UP_CFG_INSPEC) == 1; }, 30));
    }
    EXPECT_EQ(key("vyk.torque_limit_4g_value"), "60");
    EXPECT_EQ(key("wland.psk"), "12345678");
}

TEST_F(Req, SpecialSettingsVoiceFields)
{
    const struct {
        uint32_t id;
        bytes v;
        int result;
        const char *arr;
        // Both values are bits of the flag byte left in place, not shifted down: voice_en is flags
        // & 2 and voice_cnt is flags & 0xFC. So 0x06 gives 2 and 4, 0x0A gives 2 and 8, and 0xFE
        // gives 2 and 252.
        const char *en, *cnt;
    } cases[] = {
        // flags 0x06 and a 2-byte text
        {4097, {0x06, 90, 30, 2, 'h', 'i'}, 0, "OverSpeed", "2", "4"},
        {4097, {0xFF, 90, 30, 3, 'h', 'i'}, 2, "OverSpeed", "2", "4"},
        {4101, {0xFE, 1, 1, 0}, 0, "NeutralGlide", "2", "252"},
        {4104, {0x04, 40, 1, 'x'}, 0, "idle", "0", "4"},
        {4105, {0x02, 10, 1, 'x'}, 0, "throttle", "2", "0"},
        {4102, {0x0A, 60, 20, 0x06, 0x30, 0x00, 240, 60, 0x22, 0x00, 0x59, 1, 'z'}, 0,
         "FatigueDriving", "2", "8"},
        // the three that write 0 on a wrong text length
        {4098, {0x06, 25, 10, 2, 'h', 'i'}, 0, "EngineSuperSpeed", "2", "4"},
        {4098, {0x06, 25, 10, 1, 'h', 'i'}, 2, "EngineSuperSpeed", "0", "0"},
        {4099, {0x06, 1, 1, 1, 1, 1, 'a'}, 0, "RapidAccel", "2", "4"},
        {4099, {0x06, 1, 1, 1, 1, 5, 'a'}, 2, "RapidAccel", "0", "0"},
        {4100, {0x06, 1, 9, 1, 1, 0}, 0, "RapidDecel", "2", "4"},
        {4100, {0x06, 1, 9, 1, 1, 2}, 2, "RapidDecel", "0", "0"},
    };
    // The flags are read back after refused cases too. For 4097 a stated text length of 3 with two
    // bytes present leaves the earlier flags, while for 4098 to 4100 the same kind of error resets
    // them.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + std::to_string(c.result));
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(c.id, c.v)}))
                      .result(),
                  c.result);
        EXPECT_EQ(ins((std::string(c.arr) + ".voice_en").c_str()), c.en);
        EXPECT_EQ(ins((std::string(c.arr) + ".voice_cnt").c_str()), c.cnt);
    }
    // Start times are packed decimal, so 0x22 reads as 22, whereas the driving and rest times are
    // plain binary: the byte 240 stays 240.
    EXPECT_EQ(ins("FatigueDriving.day_start_time_h"), "6");
    EXPECT_EQ(ins("FatigueDriving.day_start_time_m"), "30");
    EXPECT_EQ(ins("FatigueDriving.night_start_time_h"), "22");
    EXPECT_EQ(ins("FatigueDriving.night_start_time_s"), "59");
    EXPECT_EQ(ins("FatigueDriving.night_continue_drive_time"), "240");

    // oil: the text is kept; length 1 stores nothing
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3,
                  special(1, {spec_item(4103, {0x06, 3, 'o', 'i', 'l'})})).result(), 0);
    EXPECT_EQ(ins("oil.prompt"), "oil");
    EXPECT_EQ(ins("oil.voice_cnt"), "4");
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3,
                  special(1, {spec_item(4103, {0xFF})})).result(), 0);
    EXPECT_EQ(ins("oil.voice_cnt"), "4");
    // First a stated length of 4 with only three bytes, then a text containing a NUL. Neither may
    // replace the prompt stored before.
    for (const bytes &v : {bytes{0x06, 4, 'o', 'i', 'l'}, bytes{0x06, 2, 'o', 0}}) {
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(4103, v)}))
                      .result(), 2);
    }
    EXPECT_EQ(ins("oil.prompt"), "oil");
}

TEST_F(Req, SpecialSettingsFatigueAndSegments)
{
    // Flags, then for the day the driving time, rest time and start as hour, minute and second in
    // packed decimal, then the same five bytes for the night.
    const bytes good{0, 60, 20, 0x06, 0x00, 0x00, 60, 20, 0x22, 0x00, 0x00};
    const struct {
        // The index of the byte in good that is replaced by b, which alone makes the item invalid.
        // 59 and 241 lie just outside the driving time bounds, 0x24 is no hour, and 0x0A is not a
        // pair of decimal digits.
        int at;
        uint8_t b;
        const char *line;
    } fatigue[] = {
        {1, 59, "day_continue_drive_time out of range"},
        {1, 241, "day_continue_drive_time out of range"},
        {2, 61, "day_least_rest_time out of range"},
        {3, 0x24, "day_start_time not valid"},
        {4, 0x60, "day_start_time not valid"},
        {5, 0x0A, "day_start_time not valid"},
        {6, 241, "cfg[1006]"},
        {7, 19, "cfg[1006]"},
        {8, 0x3A, "day_night_time not valid"},
        {10, 0x60, "day_night_time not valid"},
    };
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(4102, good)})).result(),
              0);
    for (const auto &c : fatigue) {
        SCOPED_TRACE(c.at);
        bytes v = good;
        v[size_t(c.at)] = c.b;
        v[1] = c.at == 1 ? c.b : 200;  // a changed day time shows what was stored
        logcap::clear();
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(4102, v)}))
                      .result(), 2);
        EXPECT_TRUE(logcap::has(c.line));
        // The 200 put into byte 1 is itself valid. Reading 60 here therefore shows that the item
        // is checked to its end before any of it is stored.
        EXPECT_EQ(ins("FatigueDriving.day_continue_drive_time"), "60");
    }

    // 8195: the bounds stop at the first one that does not rise
    bytes seg{14, 1, 6, 5, 6, 7, 8, 9, 30};
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(8195, seg)})).result(),
              0);
    const char *arr = "statistics.speed_enginespeed_statistic.";
    // The third byte of seg says that six bounds follow, stored under index 0 to 5, so this is the
    // last of them.
    EXPECT_EQ(ins((std::string(arr) + "enginespeed.5").c_str()), "30");
    bytes falling{28, 2, 6, 10, 11, 12, 11, 20, 21};
    logcap::clear();
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(8195, falling)}))
                  .result(), 2);
    EXPECT_TRUE(logcap::has("speed enginespeed conf err!"));
    // Part of this refused item is stored all the same. The number 28 replaces the earlier 14, and
    // the bounds 10, 11 and 12 are written before the next 11 fails to rise.
    EXPECT_EQ(ins((std::string(arr) + "speed_segment_number").c_str()), "28");
    EXPECT_EQ(ins((std::string(arr) + "enginespeed.2").c_str()), "12");
    EXPECT_EQ(ins((std::string(arr) + "enginespeed.3").c_str()), "<absent>");
    // The item accepted before had stored 30 at this index. Its absence shows that the old list is
    // dropped before the new bounds are written, so no mixture of two lists remains.
    EXPECT_EQ(ins((std::string(arr) + "enginespeed.5").c_str()), "<absent>");
    // One fault in each body: 13 segments, a second byte of 3, a bound count of 5 and of 7, a
    // first bound of 4 and a last bound of 31.
    for (const bytes &v : {bytes{13, 1, 6, 5, 6, 7, 8, 9, 10}, bytes{14, 3, 6, 5, 6, 7, 8, 9, 10},
                           bytes{14, 1, 5, 5, 6, 7, 8, 9}, bytes{14, 1, 7, 5, 6, 7, 8, 9, 10},
                           bytes{14, 1, 6, 4, 6, 7, 8, 9, 10}, bytes{14, 1, 6, 5, 6, 7, 8, 9, 31}})
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(8195, v)}))
                      .result(), 2);
}

TEST_F(Req, SpecialSettingsTimeKeysAndPassPhrase)
{
    const struct {
        // Year, month, day, hour, minute and second in packed decimal, with 2000 added to the
        // year. 2016 is accepted and 2015 is not. Days are checked against the calendar: 29
        // February passes for 2024 and fails for 2023.
        bytes v;
        int result;
        const char *when;  // the clock set, UTC (the box's zone)
    } times[] = {
        {{0x19, 0x08, 0x05, 0x11, 0x26, 0x46}, 0, "2019-08-05 11:26:46"},
        {{0x24, 0x02, 0x29, 0x00, 0x00, 0x00}, 0, "2024-02-29 00:00:00"},
        {{0x16, 0x12, 0x31, 0x23, 0x59, 0x59}, 0, "2016-12-31 23:59:59"},
        {{0x15, 0x08, 0x05, 0x11, 0x26, 0x46}, 2, nullptr},
        {{0x19, 0x02, 0x30, 0x11, 0x26, 0x46}, 2, nullptr},
        {{0x23, 0x02, 0x29, 0x11, 0x26, 0x46}, 2, nullptr},
        {{0x19, 0x04, 0x31, 0x11, 0x26, 0x46}, 2, nullptr},
        {{0x19, 0x08, 0x05, 0x24, 0x26, 0x46}, 2, nullptr},
        {{0x19, 0x08, 0x05, 0x11, 0x60, 0x46}, 2, nullptr},
        {{0x19, 0x08, 0x05, 0x11, 0x26, 0x60}, 2, nullptr},
        {{0x19, 0x0A, 0x05, 0x11, 0x26, 0x46}, 2, nullptr},
        {{0x19, 0x13, 0x05, 0x11, 0x26, 0x46}, 2, nullptr},
        {{0x19, 0x08, 0x00, 0x11, 0x26, 0x46}, 2, nullptr},
        {{0x19, 0x08, 0x05, 0x11, 0x26}, 2, nullptr},
    };
    // The record is not cleared between the cases, so this is the running total expected, and
    // back() is the event of the current case. Refused cases skip the wait; the comparison after
    // the loop shows that none of them posted.
    size_t sets = 0;
    for (const auto &c : times) {
        SCOPED_TRACE(c.when ? c.when : "refused");
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(513, c.v)}))
                      .result(),
                  c.result);
        if (!c.when)
            continue;
        sets++;
        ASSERT_TRUE(rt_wait_until([&] { return of(EVENT_PROC_TIME_SYNC).size() == sets; }, 30));
        time_t t = of(EVENT_PROC_TIME_SYNC).back().as<event_proc_time_sync>().time;
        char buf[32];
        struct tm tm;
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", gmtime_r(&t, &tm));
        EXPECT_STREQ(buf, c.when);
    }
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(of(EVENT_PROC_TIME_SYNC).size(), sets);
    EXPECT_TRUE(logcap::has("send set time event!"));

    // 16: both keys in lower-case hex, then the link reconnects
    bytes k16;
    // The bytes run from 0xA0 to 0xBF. The first 16 become the key and the last 16 the vector, so
    // a wrong split would show in either text.
    for (int i = 0; i < 32; i++)
        k16.push_back(uint8_t(0xA0 + i));
    // Clearing the log here lets the check below prove that this request announced a new key
    // without writing its digits.
    logcap::clear();
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(16, k16)})).result(),
              0);
    EXPECT_EQ(key("remote.rootKey"), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(key("remote.iv"), "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    ASSERT_TRUE(rt_wait_until([] { return of(EVENT_PROC_REMOTE_RECONNECT).size() == 1; }, 30));
    EXPECT_TRUE(logcap::has("New rootKey received. Reconnecting to server."));
    EXPECT_FALSE(logcap::has("a0a1a2a3"));
    // Changing one byte tells the key of setting 17 from that of setting 16, and 01 shows that
    // small values keep their leading zero in the stored text.
    k16[0] = 0x01;
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(17, k16)})).result(),
              0);
    EXPECT_EQ(key("local.rootKey"), "01a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    // One byte short of the 32 needed. Both settings refuse it, and the key stored under
    // remote.rootKey is the one from setting 16, untouched by setting 17 as well.
    for (uint32_t id : {16u, 17u}) {
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3,
                      special(1, {spec_item(id, bytes(k16.begin(), k16.end() - 1))})).result(), 2);
    }
    EXPECT_EQ(key("remote.rootKey"), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

    // 514: 8 to 64 printable characters
    const struct {
        // The last entry is built with an explicit length of 10, because a plain literal would end
        // at its NUL and the bytes after it would never be sent.
        std::string v;
        int result;
        const char *line;
    } psk[] = {
        {"1234567", 2, "Invalid remote wlan psk setting, len 7"},
        {"abcdefgh", 0, nullptr},
        {std::string(64, 'p'), 0, nullptr},
        {std::string(65, 'q'), 2, "Invalid remote wlan psk setting, len 65"},
        {"secret\x01xyz", 2, "existence of non printable characters"},
        {std::string("secret\0xyz", 10), 2, "existence of non printable characters"},
    };
    for (const auto &c : psk) {
        SCOPED_TRACE(c.v.size());
        logcap::clear();
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(514, txt(c.v))}))
                      .result(),
                  c.result);
        if (c.line) {
            EXPECT_TRUE(logcap::has(c.line));
        }
        // Both accepted pass phrases are looked for in the log after every case, so that storing
        // one never writes it there.
        EXPECT_FALSE(logcap::has("abcdefgh"));
        EXPECT_FALSE(logcap::has("pppppppp"));
    }
    EXPECT_EQ(key("wland.psk"), std::string(64, 'p'));
}

TEST_F(Req, SpecialSettingsPasses)
{
    const bytes good = spec_item(264, {7});
    const struct {
        const char *what;
        bytes body;
        int result;
        // Whether the log must carry the message about count and length. It is compared for
        // equality below, so the line may not appear for a body that is refused for another
        // reason, such as an id without a setter.
        bool line;
    } cases[] = {
        {"no body", {}, 2, false},
        {"one byte", {0}, 2, true},
        {"count 0, no items", {0, 0}, 0, false},
        {"count 2, one item", special(2, {good}), 2, true},
        {"count 1, two items", special(1, {good, good}), 2, true},
        {"a header cut", [] {
             // Id 264 followed by one of the two length bytes.
             bytes b = special(1, {});
             b.insert(b.end(), {0, 0, 1, 8, 0});
             return b;
         }(), 2, true},
        {"a value past the end", special(1, {spec_item(264, {7}, 2)}), 2, true},
        {"length 0xFFFF", special(1, {spec_item(264, {7}, 0xFFFF)}), 2, true},
        {"an id without a setter", special(1, {spec_item(1, {7})}), 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        logcap::clear();
        EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, c.body).result(), c.result);
        // The message id is logged in decimal: 0x8FB3 is 36787.
        EXPECT_EQ(logcap::has("set [36787] failed ,tol cnt or msg len is unexpected,"), c.line);
    }
    // Some refused bodies begin with a valid item for this key. That it was never written shows
    // that the item headers are followed to the end of the body before the first value is applied.
    EXPECT_EQ(key("powermode.wait_minutes"), "<absent>");

    // a refused item after good ones: what came before stays applied, in
    // memory until the next save
    conf_fixture::set("gpsmanager.period", "1000");
    bytes body = special(3, {spec_item(266, {9}), spec_item(257, {0, 0, 7, 0xD0}),
                          spec_item(4097, {0, 80, 1})});
    // The first two items are valid, 9 for the timeout and 07 D0 = 2000 for the period; the third
    // is refused for its speed of 80. Nothing is saved after a refusal, so the file keeps 5.
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, body).result(), 2);
    EXPECT_EQ(ins("remote_control_timeout"), "9");
    EXPECT_EQ(key("gpsmanager.period"), "2000");
    EXPECT_EQ(saved("remote_control_timeout"), "5");
    // This message sets something else, but its save writes all the settings held in memory, and
    // so the 9 from the refused message reaches the file.
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {good})).result(), 0);
    EXPECT_EQ(saved("remote_control_timeout"), "9");
    EXPECT_EQ(key("powermode.wait_minutes"), "7");

    // a save that fails is answered 1, and what was applied stays
    std::filesystem::remove(ins_path());
    // A directory in the file's place makes the write fail whatever the rights of the user who
    // runs the tests, which a read-only file would not do for root.
    ASSERT_EQ(mkdir(ins_path().c_str(), 0700), 0);
    logcap::clear();
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(266, {11})})).result(),
              1);
    EXPECT_TRUE(logcap::has("vyk-remote:save inspector config failed!"));
    EXPECT_EQ(ins("remote_control_timeout"), "11");
    // the same for 0x8103's report period
    EXPECT_EQ(ask(vyk_pto_remote_req_settings, 0x8103, settings(1, {item_int(0x29, 20)})).result(),
              1);
    rmdir(ins_path().c_str());
}

TEST_F(ReqNoFile, SettingsWithoutTheFile)
{
    logcap::clear();
    EXPECT_EQ(s_fp->ins_conf, nullptr);
    // Setting 264 goes to the configuration and not to the file, yet without loaded settings it is
    // answered 1 and not stored.
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(1, {spec_item(264, {5})})).result(),
              1);
    EXPECT_EQ(key("powermode.wait_minutes"), "<absent>");
    // the headers are still checked first
    EXPECT_EQ(ask(vyk_pto_remote_req_set_kxb_prop, 0x8FB3, special(2, {spec_item(264, {5})})).result(),
              2);
    EXPECT_EQ(ask(vyk_pto_remote_req_settings, 0x8103, settings(1, {item_int(0x29, 20)})).result(),
              1);
    // A system parameter needs no settings file, so of the two 0x8103 requests only the one with
    // the report period fails.
    EXPECT_EQ(ask(vyk_pto_remote_req_settings, 0x8103, settings(1, {item_int(1, 20)})).result(), 0);
}

// ---- 0x8FB4

TEST_F(Req, VehicleControl)
{
    // The body is the two-byte id, high byte first, and at most one parameter byte. Some commands
    // need the parameter and others do without; 0xB002 then reports 0xFF, so that a missing value
    // differs from a 0.
    const struct {
        bytes body;
        int result;
        int id;       // the event's id, 0 none
        int field;    // door_control, remote_control_parameter, limit
        // For 0xB0A1 and 0xB0A3 the top bit of the parameter becomes the mode and the other seven
        // the value: 0xE4 is 0x80 and 100, 0x85 is 0x80 and 5. The bounds apply to the value: 101
        // is refused for the first, and 0x51 = 81 for the second.
        int mode;
    } cases[] = {
        {{0xB0, 0x01}, 0, 0xB001, 0, 0},
        {{0xB0, 0x02, 0x05}, 0, 0xB002, 5, 0},
        {{0xB0, 0x02}, 0, 0xB002, 0xFF, 0},
        {{0xB0, 0x03, 0x01}, 2, 0, 0, 0},
        {{0xB0, 0x04, 0x01}, 2, 0, 0, 0},
        {{0xB0, 0x05, 0x01}, 2, 0, 0, 0},
        {{0xB0, 0x06, 0x01}, 0, 0xB006, 1, 0},
        {{0xB0, 0x06, 0x02}, 2, 0, 0, 0},
        {{0xB0, 0x06}, 2, 0, 0, 0},
        {{0xB0, 0x07, 0x03}, 0, 0xB007, 3, 0},
        {{0xB0, 0x07, 0x04}, 2, 0, 0, 0},
        {{0xB0, 0x08, 13}, 0, 0xB008, 13, 0},
        {{0xB0, 0x08, 14}, 2, 0, 0, 0},
        {{0xB0, 0x09, 32}, 0, 0xB009, 32, 0},
        {{0xB0, 0x09, 33}, 2, 0, 0, 0},
        {{0xB0, 0x0A}, 0, 0xB00A, 0, 0},
        {{0xB0, 0x0B}, 0, 0xB00B, 0, 0},
        {{0xB0, 0xA0, 1}, 0, 0xB0A0, 1, 0},
        {{0xB0, 0xA1, 0xE4}, 0, 0xB0A1, 100, 0x80},
        {{0xB0, 0xA1, 60}, 0, 0xB0A1, 60, 0},
        {{0xB0, 0xA1, 101}, 2, 0, 0, 0},
        {{0xB0, 0xA1}, 2, 0, 0, 0},
        {{0xB0, 0xA2}, 0, 0xB0A2, 0, 0},
        {{0xB0, 0xA3, 0x85}, 0, 0xB0A3, 5, 0x80},
        {{0xB0, 0xA3, 80}, 0, 0xB0A3, 80, 0},
        {{0xB0, 0xA3, 0x51}, 2, 0, 0, 0},
        {{0xB0, 0xA3}, 2, 0, 0, 0},
        {{0xB0, 0xA4}, 0, 0xB0A4, 0, 0},
        {{0xB0, 0xA9, 7}, 0, 0xB0A9, 7, 0},
        {{0xB0, 0xA9, 8}, 2, 0, 0, 0},
        {{0xB0, 0xAB, 32}, 0, 0xB0AB, 32, 0},
        {{0xB0, 0xAC, 14}, 2, 0, 0, 0},
        {{0xB0, 0xAE, 1}, 0, 0xB0AE, 1, 0},
        {{0xB0, 0xAF, 1}, 2, 0, 0, 0},
        {{0xF0, 0x01, 1}, 2, 0, 0, 0},
        {{0xB0, 0xA2, 0, 0}, 2, 0, 0, 0},
        {{0xB0}, 2, 0, 0, 0},
        {{}, 2, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        ASSERT_TRUE(rt_flush_all());
        clear_events();
        EXPECT_EQ(ask(vyk_pto_remote_req_ctrl, 0x8FB4, c.body, 0x0777).result(), c.result);
        if (!c.id) {
            // The flush comes before the check that nothing was posted, because an event still in
            // the queue would otherwise be missed.
            ASSERT_TRUE(rt_flush_all());
            EXPECT_TRUE(of(EVENT_APP_VYK_REMOTE_CTRL).empty());
            continue;
        }
        ASSERT_TRUE(rt_wait_until([] { return of(EVENT_APP_VYK_REMOTE_CTRL).size() == 1; }, 30));
        const auto e = of(EVENT_APP_VYK_REMOTE_CTRL)[0].as<event_vyk_remote_ctrl>();
        EXPECT_EQ(int(e.id), c.id);
        EXPECT_EQ(e.seq_number, 0x0777);
        EXPECT_EQ(e.ctrl_mode, c.mode);
        // The value lands in a different member of the event depending on the command, so the one
        // to compare is chosen by id.
        int got = c.id == 0xB002   ? e.door_control
                  : c.id == 0xB0A1 ? e.toroue_limit
                  : c.id == 0xB0A3 ? e.speed_limit
                                   : e.remote_control_parameter;
        EXPECT_EQ(got, c.field);
    }
    // The id is logged in decimal: 45217 is 0xB0A1.
    EXPECT_TRUE(logcap::has("receive remote control msg evend_ID: 45217"));

    // the OTA client's notice
    for (int v = 0; v <= 3; v++) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(rt_flush_all());
        clear_events();
        EXPECT_EQ(ask(vyk_pto_remote_req_ctrl, 0x8FB4, {0xC0, 0x01, uint8_t(v)}).result(),
                  v >= 1 && v <= 2 ? 0 : 2);
        // A flush is used here instead of a wait, since for 0 and 3 there is no event to wait for.
        // The accepted values 1 and 2 go out as their own event and never as a vehicle control.
        ASSERT_TRUE(rt_flush_all());
        auto n = of(EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA);
        ASSERT_EQ(n.size(), v >= 1 && v <= 2 ? 1u : 0u);
        if (!n.empty()) {
            EXPECT_EQ(n[0].as<event_notify_client_connect_ota>().val, v);
        }
        EXPECT_TRUE(of(EVENT_APP_VYK_REMOTE_CTRL).empty());
    }
    EXPECT_EQ(ask(vyk_pto_remote_req_ctrl, 0x8FB4, {0xC0, 0x01}).result(), 2);
}

TEST_F(Req, ReplyFitsOneFrameUnderTheCipher)
{
    // the cipher pads to whole blocks and always adds at least one byte
    const struct {
        // A plain body may have 1023 bytes. Under the cipher it grows to the next multiple of 16,
        // and by a whole block when it is one already: 1007 becomes 1008 and fits, 1008 becomes
        // 1024 and does not, and an empty body becomes 16.
        int encrypt, len, fits;
    } cases[] = {
        {0, 1023, 1}, {0, 1024, 0}, {1, 1007, 1}, {1, 1008, 0}, {1, 0, 1},
    };
    // The switch belongs to the shared protocol state, so it is saved here and put back after the
    // loop; ask() and later tests would otherwise run with the setting of the last case.
    int saved = s_fp->encrypt;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.encrypt) + " " + std::to_string(c.len));
        s_fp->encrypt = c.encrypt;
        EXPECT_EQ(vyk_pto_reply_fits(c.len), c.fits);
    }
    s_fp->encrypt = saved;
}

} // namespace
