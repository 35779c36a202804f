// The CAN send proc in-process, its sockets stood for by a recorder: the
// condition tests, the send file's reader with each refusal, and the groups'
// timing, channels, power mode, remote commands and reloads on a running
// loop (lower time bounds only).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "support_signal.h"
#include "vehicle/cansend/cansend.h"

namespace {

using cansend::equation_info;
using cansend::send_group;

// ------------------------------------------------------------ conditions

TEST(CanSendCondition, TestsWithAndWithoutInvert)
{
    // Both ends are left out: between 10 and 20 accepts 15 but neither 10 nor 20, and left, right
    // and equal are strict in the same way. "BETWEEN" and "Right" show that type names match
    // whatever their case.
    struct row {
        const char *type;
        double val1, val2, value;
        int plain;  // result without invert; inverted is its negation
    } rows[] = {
        {"between", 10, 20, 15, 1}, {"between", 10, 20, 10, 0}, {"between", 10, 20, 20, 0},
        {"BETWEEN", 10, 20, 5, 0},  {"left", 10, 0, 9.5, 1},    {"left", 10, 0, 10, 0},
        {"right", 10, 0, 10.5, 1},  {"Right", 10, 0, 10, 0},    {"equal", 10, 0, 10, 1},
        {"equal", 10, 0, 10.000001, 0},
    };
    for (const auto &r : rows) {
        for (int inv = 0; inv < 2; inv++) {
            auto h = cansend::equation_handler_of(r.type);
            ASSERT_TRUE(h) << r.type;
            // A fresh, zeroed equation_info for each call keeps one row's operands and flags out
            // of the next.
            equation_info eq{};
            eq.val1 = r.val1;
            eq.val2 = r.val2;
            eq.f.invert = inv;
            // The result is compared as an int, so a handler has to return exactly 0 or 1,
            // inverted or not.
            EXPECT_EQ(inv ? !r.plain : r.plain, h(&eq, r.value))
                << r.type << " " << r.value << " invert " << inv;
        }
    }
    EXPECT_EQ(nullptr, cansend::equation_handler_of("above"));
    EXPECT_EQ(nullptr, cansend::equation_handler_of(""));
}

// "change" is the one tested condition with memory: it keeps the last value in val1, so a call
// depends on the calls before it. Traced: 7 gives 1 as the first value, 7 again gives 0, 8 gives 1
// and leaves val1 at 8, and 8 again gives 0.
TEST(CanSendCondition, ChangeFirstAndLaterValuesIgnoringInvert)
{
    // Both rounds expect the same results, which is how the test shows that the invert bit has no
    // effect here.
    for (int inv = 0; inv < 2; inv++) {
        auto h = cansend::equation_handler_of("change");
        equation_info eq{};
        eq.f.invert = inv;
        eq.val1 = 7;  // the first value counts as a change even if it matches
        EXPECT_EQ(1, h(&eq, 7));
        EXPECT_EQ(0, h(&eq, 7));
        EXPECT_EQ(1, h(&eq, 8));
        EXPECT_EQ(8, eq.val1);
        EXPECT_EQ(0, h(&eq, 8));
    }
}

// ------------------------------------------------------------ the reader

std::string group(const char *name, const std::string &body)
{
    return std::string("<array name=\"") + name + "\">" + body + "</array>\n";
}

// A null argument leaves its key out altogether, which is how the refusal tests build a frame with
// a missing setting. The id becomes the array's name, not a key.
std::string frame(const char *id, const char *chan, const char *interval, const char *data)
{
    std::string s = std::string("<array name=\"") + id + "\">";
    if (chan)
        s += std::string("<key name=\"channel\">") + chan + "</key>";
    if (interval)
        s += std::string("<key name=\"interval\">") + interval + "</key>";
    if (data)
        s += std::string("<key name=\"data\">") + data + "</key>";
    return s + "</array>";
}

// Same rule as frame(): null means no such key. The operands default to null so that "change" can
// be written without them, and invert can be reached by passing null for val2.
std::string cond(const char *sig, const char *type, const char *v1 = nullptr,
                 const char *v2 = nullptr, const char *invert = nullptr)
{
    std::string s = "<array name=\"condition\">";
    if (sig)
        s += std::string("<key name=\"signal\">") + sig + "</key>";
    if (type)
        s += std::string("<key name=\"type\">") + type + "</key>";
    if (v1)
        s += std::string("<key name=\"val1\">") + v1 + "</key>";
    if (v2)
        s += std::string("<key name=\"val2\">") + v2 + "</key>";
    if (invert)
        s += std::string("<key name=\"invert\">") + invert + "</key>";
    return s + "</array>";
}

// A count of 0 makes a group that repeats until it is stopped; the tests below use it for endless
// sending.
std::string times(const char *t)
{
    return std::string("<key name=\"times\">") + t + "</key>";
}

std::string msgs(const std::string &frames)
{
    return "<array name=\"message\">" + frames + "</array>";
}

std::string file(const std::string &groups)
{
    return "<?xml version=\"1.0\"?>\n<config>\n" + groups + "</config>\n";
}

// Bit 31 of the name is the extended-frame flag, so this is the 29-bit id 18FF0001 with a full
// eight bytes of data.
const std::string good_frame = frame("98FF0001", "1", "100", "0102030405060708");

// Runs the reader alone on a hand-built proc that has just a name and its two lists. No module is
// created and no loop runs, so everything happens on the test's own thread.
class Reader : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt_capture_log();
        rt_setup_config("main", 0);
        p = sysbuf_new<proc_can_send>();
        p->name = octstr_str_create("send");
        p->signal_list = hashlist_create();
        p->channel_list = hashlist_create();
    }
    // The groups go first, while the lists that hold them still exist; the struct itself goes
    // last, after the members it points to.
    void TearDown() override
    {
        can_send_free_groups(p);
        hashlist_destroy(p->signal_list);
        hashlist_destroy(p->channel_list);
        octstr_destroy(p->name);
        sysbuf_put(p);
    }
    // Returns the reader's own result: 0 when the file was read, even if a group in it was
    // dropped, and -1 when the file was refused. The temporary path string lives until the call
    // returns.
    int read(const std::string &text)
    {
        return can_send_read_file(p, sig_write_file("r-can-out.xml", text).c_str());
    }
    // The key is a signal name, or "remote-cmd" for groups started by command. A key with no list
    // gives an empty vector. The pointers still belong to the proc and dangle after
    // can_send_free_groups().
    std::vector<send_group *> groups(const char *key)
    {
        std::vector<send_group *> out;
        list *l = static_cast<list *>(hashlist_find_string(p->signal_list, key));
        for (node *n = l ? l->head : nullptr; n; n = n->next)
            out.push_back(static_cast<send_group *>(n->data));
        return out;
    }
    static int frames(send_group *g) { return list_size(g->send_list); }
    proc_can_send *p = nullptr;
};

TEST_F(Reader, GoodGroupsInFileOrderUnderTheirTrigger)
{
    // Two groups share "speed" to show that they are kept in file order in one list, and the third
    // has no condition so it lands under "remote-cmd".
    std::string text = file(
        group("g1", cond("speed", "between", "10", "20", "TRUE") + times("2") +
                        msgs(good_frame + frame("123", "2", "5", "AB"))) +
        group("g2", cond("speed", "change") + times("0") + msgs(frame("0x7FF", "1", "10", ""))) +
        group("r1", "<key name=\"remote-cmd\">True</key>" + times("1") + msgs(good_frame)));
    ASSERT_EQ(0, read(text));
    auto s = groups("speed");
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(2, s[0]->times);
    EXPECT_EQ(1u, s[0]->eq.f.invert);
    EXPECT_EQ(10, s[0]->eq.val1);
    EXPECT_EQ(20, s[0]->eq.val2);
    ASSERT_EQ(2, frames(s[0]));
    auto *a = static_cast<cansend::can_send *>(list_get_data(s[0]->send_list, 0));
    auto *b = static_cast<cansend::can_send *>(list_get_data(s[0]->send_list, 1));
    EXPECT_EQ(0x98FF0001u, a->frame.can_id);  // the name as it stands, flags included
    EXPECT_EQ(8, a->frame.len);
    EXPECT_EQ(8, a->frame.data[7]);
    EXPECT_EQ(100, a->interval);
    // Ids are read as hex with or without a prefix: "123" here and "0x7FF" in the second group.
    EXPECT_EQ(0x123u, b->frame.can_id);
    EXPECT_EQ(2, b->channel);
    // Intervals have a floor of 10 ms: the file's 5 is raised and logged once, while the second
    // group's 10 passes without a line.
    EXPECT_EQ(10, b->interval);
    EXPECT_EQ(1, rt_log_count("proc can send: interval [5] value is wrong, set to 10"));
    EXPECT_EQ(0, s[1]->times);
    EXPECT_EQ(0, static_cast<cansend::can_send *>(list_get_data(s[1]->send_list, 0))->frame.len);
    auto r = groups("remote-cmd");
    ASSERT_EQ(1u, r.size());
    // A remote group has no condition to evaluate, so its handler stays null and code walking the
    // groups can't call it blindly.
    EXPECT_EQ(nullptr, r[0]->eq_handler);
    EXPECT_EQ(1, rt_log_count("proc[send]: find remote-cmd config"));
    EXPECT_EQ(0, rt_log_count("failed to parse config"));
}

// A fault at group level costs the whole group and stops the reading, unlike a bad frame, which
// the next test covers.
TEST_F(Reader, ABadGroupIsDroppedAndEndsTheFile)
{
    // Each body lacks or spoils one setting, so the expected line tells which check refused it.
    // "left" needs val1 alone, while "between" needs val2 as well.
    struct row {
        std::string body;
        const char *line;
    } rows[] = {
        {cond(nullptr, "left", "1") + times("1") + msgs(good_frame),
         "proc[send]: can't get signal name of the condition"},
        {cond("speed", nullptr, "1") + times("1") + msgs(good_frame),
         "proc[send]: can't get condition type"},
        {cond("speed", "above", "1") + times("1") + msgs(good_frame),
         "proc can send: unsupported condition.type"},
        {cond("speed", "left") + times("1") + msgs(good_frame),
         "proc[send]: can't get val1 for the condition"},
        {cond("speed", "between", "1") + times("1") + msgs(good_frame),
         "proc[send]: can't get val2 for the condition"},
        {cond("speed", "left", "1") + msgs(good_frame), "proc[send]: can't get diagnose times"},
        {cond("speed", "left", "1") + times("1"), "proc[send]: can't find message config node"},
    };
    for (const auto &r : rows) {
        // The rows share one proc, so the log and the groups are reset first; otherwise the counts
        // of 1 below would add up from row to row.
        rt_capture_log();
        can_send_free_groups(p);
        std::string text = file(group("first", cond("speed", "right", "3") + times("1") +
                                                   msgs(good_frame)) +
                                group("bad", r.body) +
                                group("after", cond("rpm", "right", "3") + times("1") +
                                                   msgs(good_frame)));
        // Still 0: a dropped group doesn't fail the read, so a caller learns of it from the log
        // and not from the result.
        ASSERT_EQ(0, read(text));
        EXPECT_EQ(1, rt_log_count(r.line)) << r.line;
        EXPECT_EQ(1, rt_log_count("proc[send]: failed to parse config [bad].")) << r.line;
        EXPECT_EQ(1u, groups("speed").size()) << r.line;  // the one before stays
        EXPECT_EQ(0u, groups("rpm").size()) << r.line;    // the ones after are not read
    }
}

// The group survives with the frames read before the bad one, and reading goes on with the next
// group.
TEST_F(Reader, ABadFrameEndsItsGroupsFramesOnly)
{
    // The refused ids each break a different limit: 800 is one above 7FF, the largest standard id,
    // and has no extended flag; C0000001 sets bit 30 besides bit 31; 123456789 has nine digits and
    // doesn't fit 32 bits. In the data, "0x01" fails because x is no hex digit, and nine bytes
    // exceed the eight of a classic frame.
    struct row {
        std::string bad;
        const char *line;
    } rows[] = {
        {frame("100", nullptr, "10", "01"), "proc can send: cann't get channel config"},
        {frame("100", "1", nullptr, "01"), "proc can send: cann't get interval config"},
        {frame("100", "1", "10", nullptr), "proc can send: cann't get send data config"},
        {frame("100", "1", "10", "0G"), "proc can send: transfer data type from hex to binary fail!"},
        {frame("100", "1", "10", "0x01"), "proc can send: transfer data type from hex to binary fail!"},
        {frame("100", "1", "10", "010203040506070809"), "proc can send:  send data len [9] config error"},
        {frame("1G0", "1", "10", "01"), "proc can send: message name [1G0] is not a can id"},
        {frame("800", "1", "10", "01"), "proc can send: message name [800] is not a can id"},
        {frame("C0000001", "1", "10", "01"), "proc can send: message name [C0000001] is not a can id"},
        {frame("123456789", "1", "10", "01"), "proc can send: message name [123456789] is not a can id"},
    };
    for (const auto &r : rows) {
        rt_capture_log();
        can_send_free_groups(p);
        // The bad frame stands between two good ones, so a count of 1 proves both that the first
        // was kept and that 101 was never reached.
        std::string text = file(
            group("g", cond("speed", "right", "3") + times("1") +
                           msgs(good_frame + r.bad + frame("101", "1", "10", "02"))) +
            group("next", cond("rpm", "right", "3") + times("1") + msgs(good_frame)));
        ASSERT_EQ(0, read(text));
        EXPECT_EQ(1, rt_log_count(r.line)) << r.line;
        auto s = groups("speed");
        ASSERT_EQ(1u, s.size()) << r.line;
        EXPECT_EQ(1, frames(s[0])) << r.line;       // the frame before stays
        EXPECT_EQ(1u, groups("rpm").size()) << r.line;  // the next group is read
        EXPECT_EQ(0, rt_log_count("failed to parse config")) << r.line;
    }
}

TEST_F(Reader, UnreadableFileAndHostileOnes)
{
    EXPECT_EQ(-1, can_send_read_file(p, (rt_dir() + "missing-can-out.xml").c_str()));
    // The arrays are never closed, so this fails as XML before any group is looked at.
    EXPECT_EQ(-1, read("<config><array name=\"x\">"));
    // many groups under one name; a file far too large is refused whole,
    // leaving the pool's charge where it was
    auto many = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += group(("g" + std::to_string(i)).c_str(),
                       cond("speed", "left", "1") + times("1") + msgs(good_frame));
        return file(s);
    };
    ASSERT_EQ(0, read(many(500)));
    EXPECT_EQ(500u, groups("speed").size());
    // The 500 groups are released before the baseline is taken, so the later comparison measures
    // the refused file alone.
    can_send_free_groups(p);
    long before = pool_in_use();
    EXPECT_EQ(-1, read(many(10000)));
    EXPECT_EQ(1, rt_log_count("proc[send]: send file ["));
    EXPECT_EQ(0u, groups("speed").size());
    EXPECT_EQ(before, pool_in_use());
    // 200 nested message arrays are well-formed XML, so the reader has to come back with 0. What
    // the group ends up holding is not checked.
    std::string deep;
    for (int i = 0; i < 200; i++)
        deep += "<array name=\"message\">";
    for (int i = 0; i < 200; i++)
        deep += "</array>";
    EXPECT_EQ(0, read(file(group("d", cond("speed", "left", "1") + times("1") + deep))));
}

// ------------------------------------------------------------ the running proc

struct sent {
    // One call of fake_send. The sock value tells the channel, since fake_open derives it from the
    // interface index.
    int sock;
    uint32_t id;
    std::string data;
    double ms;  // steady clock
};

// Guards sent_frames and closed, which the fakes fill while the loops run and the test reads. It
// is not recursive, so a test holding it must not call frames().
std::mutex sent_mutex;
std::vector<sent> sent_frames;
std::vector<int> closed;
// The one interface index for which fake_open reports failure.
int fail_ifindex = 99;

// Uses the steady clock, so a change of the system time can't disturb the intervals. Tests take
// their start time from here too, which makes it comparable with sent::ms.
double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The socket number is 100 plus the index, so index 2 gives 102 and index 3 gives 103, the numbers
// the tests look for.
int fake_open(int ifindex)
{
    return ifindex == fail_ifindex ? -1 : 100 + ifindex;
}

// The payload is copied by its length, not as a C string, so zero bytes survive. The result is 0
// each time: no test here makes a send fail.
int fake_send(int sock, const struct can_frame *f)
{
    std::lock_guard<std::mutex> g(sent_mutex);
    sent_frames.push_back({sock, f->can_id, std::string(reinterpret_cast<const char *>(f->data), f->len),
                           now_ms()});
    return 0;
}

void fake_close(int sock)
{
    std::lock_guard<std::mutex> g(sent_mutex);
    closed.push_back(sock);
}

const can_send_io fake_io = {fake_open, fake_send, fake_close};

// Runs the real module on running loops with the recorder in place of sockets. Tests call start(),
// bring channels and power up, then post events and watch the recorded frames.
class Running : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt_capture_log();
        proc_module_can_send_register();
        event_catalogue_register();
        rt_setup_config("main,can", 0);
        // The fakes go in before the module exists, so no channel event can reach a real socket.
        can_send_set_io(&fake_io);
        // The records are globals that outlive each test, so they are emptied here under the lock.
        std::lock_guard<std::mutex> g(sent_mutex);
        sent_frames.clear();
        closed.clear();
    }
    void TearDown() override { can_send_set_io(nullptr); }

    // Returns 0 once the loops run, -2 when the module or its proc is missing, and otherwise the
    // failure of prepare, in which case the loops are not started.
    int start(const std::string &text)
    {
        sig_write_file("t-can-out.xml", text);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        rtu_module *m = rtu_module_create("can-send", "send", "can");
        if (!m || !m->proc)
            return -2;
        c = static_cast<proc_can_send *>(m->proc);
        // The funcid selects the send file, "t" for t-can-out.xml, so it has to be replaced before
        // prepare reads the file.
        octstr_destroy(c->funcid);
        c->funcid = octstr_str_create("t");
        int r = rtu_module_prepare(m);
        if (r == 0)
            rt_start_loops_no_watchdog();
        return r;
    }

    // Posts the event and flushes, so callers can check logs straight after. A failed ASSERT
    // leaves just this helper, not the test that called it; the same holds for the helpers below.
    void status(int channel, int ifindex, int st)
    {
        event_app_can_status s{};
        s.channel = channel;
        s.ifindex = ifindex;
        s.status = st;
        event_post<EVENT_APP_CAN_STATUS>(s);
        ASSERT_TRUE(rt_flush_all());
    }
    void power(int on)
    {
        event_app_powermode pm{};
        pm.on = on;
        event_post<EVENT_APP_POWERMODE>(pm);
        ASSERT_TRUE(rt_flush_all());
    }
    void signal(const char *name, double v)
    {
        event_proc_can_signal s{};
        s.signal_name = octstr_str_create(name);
        s.value = v;
        event_post<EVENT_PROC_CAN_SIGNAL>(s);
        octstr_destroy(s.signal_name);
        ASSERT_TRUE(rt_flush_all());
    }
    void remote(int on)
    {
        event_proc_remote_cmd r{};
        r.torque_limit = on;
        event_post<EVENT_PROC_REMOTE_CMD>(r);
        ASSERT_TRUE(rt_flush_all());
    }
    void cfg_up(const char *funcname)
    {
        event_proc_cfg_up u{};
        u.funcname = octstr_str_create(funcname);
        event_post<EVENT_PROC_CFG_UP>(u);
        octstr_destroy(u.funcname);
        ASSERT_TRUE(rt_flush_all());
    }
    // Both channels up and power on.
    void ready()
    {
        // Channel 1 gets socket 102 and channel 2 gets 103.
        status(1, 2, CAN_STATUS_NORMAL);
        status(2, 3, CAN_STATUS_NORMAL);
        power(1);
    }
    // Returns a copy taken under the lock, so a test can examine it while the loops go on sending.
    static std::vector<sent> frames()
    {
        std::lock_guard<std::mutex> g(sent_mutex);
        return sent_frames;
    }
    // Waits for at least n frames; an endless group may have sent more by the time it returns.
    static bool wait_frames(size_t n, double timeout_s = 30)
    {
        return rt_wait_until([n]() { return frames().size() >= n; }, timeout_s);
    }
    // Nothing more is sent for a while (the group's next frame would be due).
    static size_t settle(double ms)
    {
        // Returns how many frames arrived during the sleep. After a stop, tests call it once and
        // ignore the result, to let a frame already under way land, then expect 0 from a second
        // call.
        size_t n = frames().size();
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
        return frames().size() - n;
    }
    proc_can_send *c = nullptr;
};

std::string one(const char *id, int chan, int interval, const char *data = "01")
{
    return frame(id, std::to_string(chan).c_str(), std::to_string(interval).c_str(), data);
}

TEST_F(Running, EndlessGroupOfIntervalFiveSendsEveryTenMs)
{
    ASSERT_EQ(0, start(file(group("g", cond("speed", "right", "0") + times("0") +
                                           msgs(one("100", 1, 5))))));
    ready();
    // The timer keeps its cadence from its first run, so each frame is at
    // least its place times 10 ms after the start.
    double t0 = now_ms();
    // The start time is taken before the trigger, so delays in handling it can only make the
    // frames later and the lower bounds still hold.
    signal("speed", 1);
    ASSERT_TRUE(wait_frames(6));
    auto f = frames();
    for (size_t i = 0; i < 6; i++)
        EXPECT_GE(f[i].ms - t0, 10.0 * i) << i;
    EXPECT_EQ(102, f[0].sock);
}

TEST_F(Running, TimesTwoWithAAndB)
{
    ASSERT_EQ(0, start(file(group("g", cond("speed", "right", "0") + times("2") +
                                           msgs(one("A", 1, 100, "0A") + one("B", 2, 200, "0B"))))));
    ready();
    double t0 = now_ms();
    signal("speed", 1);
    ASSERT_TRUE(wait_frames(4));
    // 500 ms is well past the longest interval of 200, so a third round would show up here.
    EXPECT_EQ(0u, settle(500));
    auto f = frames();
    ASSERT_EQ(4u, f.size());
    const uint32_t ids[] = {0xA, 0xB, 0xA, 0xB};
    const int socks[] = {102, 103, 102, 103};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ids[i], f[i].id);
        EXPECT_EQ(socks[i], f[i].sock);
    }
    // A frame's interval is the wait after it: A at 1, B 100 later at 101, the second A 200 after
    // that at 301, and the last B at 401. The check allows 1 ms less for rounding.
    const double at[] = {1, 101, 301, 401};
    for (int i = 0; i < 4; i++)
        EXPECT_GE(f[i].ms - t0, at[i] - 1) << i;
}

TEST_F(Running, BetweenStartsOnTheRisingEdgeAndNotWhileSending)
{
    // The first frame's 2000 ms interval keeps the group sending long enough for a signal to
    // arrive in the middle of a round.
    ASSERT_EQ(0, start(file(group("g", cond("speed", "between", "10", "20") + times("1") +
                                           msgs(one("100", 1, 2000) + one("101", 1, 10))))));
    ready();
    signal("speed", 5);
    signal("speed", 15);  // starts
    signal("speed", 16);  // still true: no new start
    ASSERT_TRUE(wait_frames(1));
    signal("speed", 5);   // while sending (2 s to its next frame): not evaluated
    ASSERT_TRUE(wait_frames(2));
    ASSERT_TRUE(rt_wait_log("proc can send: group send start", 5));
    EXPECT_EQ(0u, settle(100));
    signal("speed", 15);  // last result still true: no start
    EXPECT_EQ(0u, settle(100));
    // Now idle, the group does evaluate 5 as false, so the 15 after it is a rising edge and sends
    // the second pair of frames.
    signal("speed", 5);
    signal("speed", 15);
    ASSERT_TRUE(wait_frames(4));
    // Seven signals, four of them inside the range, make just two starts.
    EXPECT_EQ(2, rt_log_count("proc can send: group send start"));
}

// Both groups see each value. 5 is left of 10, so a fires and the inverted b stays false; 50 turns
// b true, and its frame 2 follows.
TEST_F(Running, TwoGroupsUnderOneSignalAndInvert)
{
    ASSERT_EQ(0, start(file(
        group("a", cond("speed", "left", "10") + times("1") + msgs(one("1", 1, 10))) +
        group("b", cond("speed", "left", "10", nullptr, "true") + times("1") + msgs(one("2", 1, 10))))));
    ready();
    signal("speed", 5);
    ASSERT_TRUE(wait_frames(1));
    signal("speed", 50);
    ASSERT_TRUE(wait_frames(2));
    auto f = frames();
    EXPECT_EQ(1u, f[0].id);
    EXPECT_EQ(2u, f[1].id);
}

TEST_F(Running, BusOffHoldsTheGroupUntilNormal)
{
    ASSERT_EQ(0, start(file(group("g", cond("speed", "right", "0") + times("1") +
                                           msgs(one("1", 1, 20) + one("2", 1, 20))))));
    ready();
    // The trigger below arrives while channel 1 is down. The group starts but waits on its first
    // frame, so the trigger is not lost.
    status(1, 2, CAN_STATUS_BUSOFF);
    EXPECT_EQ(1, rt_log_count("proc[send]: can status [3]!"));
    signal("speed", 1);
    EXPECT_EQ(0u, settle(200));
    status(1, 2, CAN_STATUS_NORMAL);
    ASSERT_TRUE(wait_frames(2));
    auto f = frames();
    EXPECT_EQ(1u, f[0].id);  // from its first frame, not skipped
    EXPECT_EQ(2u, f[1].id);
    // Taken only now because frames() above locks the same mutex. One entry in closed means that
    // bus-off closed channel 1's socket and left channel 2's open.
    std::lock_guard<std::mutex> g(sent_mutex);
    ASSERT_EQ(1u, closed.size());
    EXPECT_EQ(102, closed[0]);
}

// Unlike bus-off, a bus error leaves the channel's socket in place: the second NORMAL finds the
// record, and the open is logged once for both.
TEST_F(Running, BusErrorKeepsTheRecordAndNormalReusesIt)
{
    ASSERT_EQ(0, start(file(group("g", cond("speed", "right", "0") + times("1") +
                                           msgs(one("1", 1, 20))))));
    ready();
    status(1, 2, CAN_STATUS_BUS_ERR);
    status(1, 2, CAN_STATUS_NORMAL);
    EXPECT_EQ(1, rt_log_count("proc[send]: add channel [1] before"));
    EXPECT_EQ(1, rt_log_count("open socket success, can channel [1]"));
}

TEST_F(Running, OpenFailureRetriesAfterFiveSeconds)
{
    ASSERT_EQ(0, start(file(group("g", cond("speed", "right", "0") + times("1") +
                                           msgs(one("1", 1, 20))))));
    // ready() is not used here, as it would open channel 1 on a working interface.
    power(1);
    status(1, fail_ifindex, CAN_STATUS_NORMAL);
    EXPECT_EQ(1, rt_log_count("proc[send]: open socket can ifindex[99] failed"));
    signal("speed", 1);
    // The first failure is already in the log, so this waits for a second line, which proves the
    // retry without any new status event.
    ASSERT_TRUE(rt_wait_log("proc[send]: open socket can ifindex[99] failed", 30, 2));
    EXPECT_TRUE(frames().empty());
}

TEST_F(Running, PowerModeOffStopsAllAndALaterTriggerRestarts)
{
    ASSERT_EQ(0, start(file(group("g", cond("speed", "right", "0") + times("0") +
                                           msgs(one("1", 1, 10))))));
    ready();
    // The count of 2 is one open for each channel; a second power-on must not open them again.
    power(1);  // repeated: nothing
    EXPECT_EQ(2, rt_log_count("open socket success"));
    signal("speed", 1);
    ASSERT_TRUE(wait_frames(3));
    power(0);
    EXPECT_EQ(1, rt_log_count("proc[send]:  close socket **102**"));
    EXPECT_EQ(1, rt_log_count("proc[send]:  close socket **103**"));
    settle(50);
    EXPECT_EQ(0u, settle(100));
    power(1);
    EXPECT_EQ(0u, settle(100));  // idle until its next trigger
    // The condition was last true, so it has to go false before 2 can count as a rising edge.
    signal("speed", -1);
    signal("speed", 2);
    size_t n = frames().size();
    ASSERT_TRUE(wait_frames(n + 2));
}

TEST_F(Running, RemoteGroupsFromTheKeyAndOnCommands)
{
    // Set before start() because the stored value decides whether remote groups begin on their
    // own. The start is logged before any command arrives, and the frames follow once the channel
    // and power are up.
    config_manager_set_value(octstr_imm("remote-cmd.torque-limit"), octstr_imm("TRUE"));
    ASSERT_EQ(0, start(file(group("r", "<key name=\"remote-cmd\">true</key>" + times("0") +
                                           msgs(one("7", 2, 10))))));
    EXPECT_EQ(1, rt_log_count("proc[send]: remote cmd start send message"));
    ready();
    ASSERT_TRUE(wait_frames(2));
    remote(0);
    EXPECT_EQ(1, rt_log_count("proc[send]: find remote  cmd"));
    EXPECT_EQ(1, rt_log_count("proc can send: group send stop"));
    octstr *v = config_manager_get_value(octstr_imm("remote-cmd.torque-limit"));
    // A command also updates the stored key, in lower case, so the setting follows the last
    // command: 0 stores "false" and 1 stores "true".
    EXPECT_STREQ("false", octstr_get_cstr(v));
    octstr_destroy(v);
    settle(50);
    EXPECT_EQ(0u, settle(100));
    remote(1);
    v = config_manager_get_value(octstr_imm("remote-cmd.torque-limit"));
    EXPECT_STREQ("true", octstr_get_cstr(v));
    octstr_destroy(v);
    size_t n = frames().size();
    ASSERT_TRUE(wait_frames(n + 2));
}

TEST_F(Running, ReloadWithAGoodAndABadFile)
{
    ASSERT_EQ(0, start(file(group("g", cond("speed", "right", "0") + times("1") +
                                           msgs(one("1", 1, 10))))));
    ready();
    sig_write_file("t-can-out.xml",
                   file(group("g", cond("rpm", "right", "0") + times("1") + msgs(one("2", 1, 10)))));
    // A reload answers only to the proc's own funcid, which start() set to "t".
    cfg_up("other");
    EXPECT_EQ(0, rt_log_count("cfg update event received!"));
    cfg_up("t");
    EXPECT_EQ(1, rt_log_count("proc[send]: get new config success!"));
    signal("speed", 1);  // gone
    signal("rpm", 1);
    ASSERT_TRUE(wait_frames(1));
    // The first recorded frame has id 2, so the speed signal found no group left from the old
    // file.
    EXPECT_EQ(2u, frames()[0].id);
    sig_write_file("t-can-out.xml", "<config>");
    cfg_up("t");
    EXPECT_EQ(1, rt_log_count("proc[send]: parse send config fail, proc do nothing"));
    // 0 then 1 would be a rising edge for the rpm group, yet nothing is sent: after a failed
    // reload the earlier groups no longer run.
    signal("rpm", 0);
    signal("rpm", 1);
    EXPECT_EQ(0u, settle(100));
}

// Repeats the steps of start() by hand, since start() would write a file and set the matching
// funcid. No file is written for "none", so prepare has nothing to read and must return nonzero.
TEST_F(Running, PrepareFailsWithoutAFile)
{
    rtu_enable_block_rst(0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    rtu_module *m = rtu_module_create("can-send", "send", "can");
    ASSERT_TRUE(m && m->proc);
    auto *pc = static_cast<proc_can_send *>(m->proc);
    octstr_destroy(pc->funcid);
    pc->funcid = octstr_str_create("none");
    EXPECT_NE(0, rtu_module_prepare(m));
}

}  // namespace
