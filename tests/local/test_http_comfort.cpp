// The phone app's comfort controls in-process, on loops that never run (this
// thread delivers every post at once): each row's no-op check, limit, field
// and frame against an encoder of the test's own, the refusals, and the
// feedback watch with its timer fired by the test, tick by tick.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/hashlist.h"
#include "base/sysbuf.h"
#include "http_fixture.h"

using namespace http_fixture;

namespace {

using frame = std::vector<uint8_t>;

// A command frame that asks for nothing: a field with all its bits set is left alone, so a frame
// carries one change and the rest stays at ones. Byte 0 differs in that its top two bits are zero.
frame f1_rest()
{
    return {0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

frame f2_rest()
{
    return frame(8, 0xFF);
}

// Sets one field and leaves the other bits. bits(f1_rest(), 2, 2, 2, 1) has the mask 0x0C and
// turns byte 2 from 0xFF into 0xF7. f is a copy, so the rest frame passed in can be used again,
// and v is masked, so a value too wide cannot spill into the next field.
frame bits(frame f, int byte, int shift, int width, unsigned v)
{
    unsigned mask = ((1u << width) - 1u) << shift;
    f[static_cast<size_t>(byte)] = static_cast<uint8_t>((f[static_cast<size_t>(byte)] & ~mask) | ((v << shift) & mask));
    return f;
}

// Temperatures travel as 1/32 degree steps above -273, low byte first: 24.5 gives 297.5 * 32 =
// 9520 = 0x2530, so the bytes are 0x30, 0x25. Worked out here apart from http_temp_code(), so a
// mistake there is not repeated in the expected frame.
frame le16(frame f, int byte, double celsius)
{
    unsigned v = static_cast<unsigned>((celsius + 273.0) * 32.0);
    f[static_cast<size_t>(byte)] = static_cast<uint8_t>(v & 0xFF);
    f[static_cast<size_t>(byte) + 1] = static_cast<uint8_t>(v >> 8);
    return f;
}

// Copies by length, so zero bytes inside the recorded event data are kept.
frame bytes_of(const std::string &d)
{
    return frame(d.begin(), d.end());
}

// The caller owns the object and deletes it after the handler returns.
cJSON *params(int type, int state)
{
    cJSON *j = cJSON_CreateObject();
    cJSON_AddNumberToObject(j, "type", type);
    cJSON_AddNumberToObject(j, "state", state);
    return j;
}

// Nothing here waits or sleeps: a posted event has been handled by the time the call returns, so a
// test can post a report, send a command and look at the state right away.
class Comfort : public ::testing::Test {
protected:
    void SetUp() override { s = start(false, true, inspector()); }
    // The settings text handed to start(); derived fixtures replace it to change the timeout, or
    // return null to have no file.
    virtual const char *inspector() { return "<config><key name=\"remote_control_timeout\">5</key></config>"; }

    // Plays the vehicle's report of one item. Temperatures go in value, the other items in data;
    // both are filled in, and the item decides which one is read.
    void ac_info(int item, uint8_t data, double value = 0)
    {
        event_app_ac_info r{};
        r.item = static_cast<ac_type>(item);
        r.data = data;
        r.value = value;
        event_post<EVENT_APP_AC_INFO>(r);
    }

    void ac(int type, int state)
    {
        cJSON *j = params(type, state);
        airconditioner_handler(0, j);
        cJSON_Delete(j);
    }

    // The frames posted since the last call: {1 or 2, bytes}.
    std::vector<std::pair<int, frame>> frames()
    {
        std::vector<std::pair<int, frame>> out;
        // Frame 1 entries come first, then frame 2, so the order of the result is not the order of
        // posting. The clearing drops all recorded events, timeout reports included.
        for (const seen &e : events_of(EVENT_APP_VYK_SIGLIGHT_BLINK))
            out.push_back({1, bytes_of(e.data)});
        for (const seen &e : events_of(EVENT_APP_VYK_AC_CTRL))
            out.push_back({2, bytes_of(e.data)});
        clear_events();
        return out;
    }

    bool watching(int type) { return hashlist_find_int(s->timeout_list, type) != nullptr; }

    // Lets many rows share one server: unreported state, frames at rest, no watches, no events.
    // Without it a watch or value from one row would decide the outcome of the next.
    void fresh()
    {
        reset_ac_state(s);
        reset_sdcv_msg(s);
        // The list entries are sysbuf memory, so each is freed as it is taken out.
        hashlist_remove_iter(s->timeout_list, [](void *d, void *) {
            sysbuf_delete(static_cast<timeout_sig *>(d));
            return 0;
        }, nullptr);
        // Comes last, so nothing recorded during the reset counts for the next row.
        clear_events();
    }

    proc_http_server *s = nullptr;
};

// The override may be private: SetUp calls it through the base class, where it is accessible.
class ComfortTimeoutTwo : public Comfort {
    const char *inspector() override { return "<config><key name=\"remote_control_timeout\">2</key></config>"; }
};

class ComfortTimeoutZero : public Comfort {
    const char *inspector() override { return "<config><key name=\"remote_control_timeout\">0</key></config>"; }
};

class ComfortNoSettings : public Comfort {
    const char *inspector() override { return nullptr; }
};

// One request and what must come of it. A result of 100 with frame_no 0 means the wanted state was
// already there: a success that sends nothing and waits for nothing.
struct row {
    const char *name;
    std::vector<std::pair<int, double>> state;  // item, value (data or temperature)
    int type, st;
    int result;
    int frame_no;  // 0: none
    frame bytes;
    int watch;     // -1: none
};

// Each row sets the reported state, checks the bare decision, then sends the same request through
// the handler and checks frame, watch and clean-up. Levels run from 1 to 13, warm temperatures
// from 1 to 7, air temperatures from 17.0 to 33.0 in steps of 0.5.
TEST_F(Comfort, Rows)
{
    const frame r1 = f1_rest(), r2 = f2_rest();
    // The rows sit on both sides of each limit: 32.5 + 0.5 = 33.0 is sent, 32.75 + 0.5 = 33.25 is
    // refused. A switch with no report yet is sent, but a step up or down is refused, having no
    // value to start from. Defrost has no field of its own: it goes out as mode 4 for on and 5 for
    // off, and is watched as AC_MODE_TYPE.
    const row rows[] = {
        {"AC on", {{AC_ON_OFF_TYPE, 0}}, AC_ON_OFF_TYPE, ON_STATE, 100, 1, bits(r1, 2, 2, 2, 1), AC_ON_OFF_TYPE},
        {"AC on, no report yet", {}, AC_ON_OFF_TYPE, ON_STATE, 100, 1, bits(r1, 2, 2, 2, 1), AC_ON_OFF_TYPE},
        {"AC on while on", {{AC_ON_OFF_TYPE, 1}}, AC_ON_OFF_TYPE, ON_STATE, 100, 0, {}, -1},
        {"AC off", {{AC_ON_OFF_TYPE, 1}}, AC_ON_OFF_TYPE, OFF_STATE, 100, 1, bits(r1, 2, 2, 2, 0), AC_ON_OFF_TYPE},
        {"AC off while off", {{AC_ON_OFF_TYPE, 0}}, AC_ON_OFF_TYPE, OFF_STATE, 100, 0, {}, -1},
        {"AC on/off state 2", {}, AC_ON_OFF_TYPE, 2, 101, 0, {}, -1},
        {"mode 3", {{AC_MODE_TYPE, 1}}, AC_MODE_TYPE, 3, 100, 1, bits(r1, 2, 4, 4, 3), AC_MODE_TYPE},
        {"mode already", {{AC_MODE_TYPE, 2}}, AC_MODE_TYPE, 2, 100, 0, {}, -1},
        {"mode 4", {}, AC_MODE_TYPE, 4, 101, 0, {}, -1},
        {"level up from 12", {{AC_LEVEL_TYPE, 12}}, AC_LEVEL_TYPE, LEVEL_UP, 100, 1, bits(r1, 3, 2, 4, 13),
         AC_LEVEL_TYPE},
        {"level up from 13", {{AC_LEVEL_TYPE, 13}}, AC_LEVEL_TYPE, LEVEL_UP, 101, 0, {}, -1},
        {"level up from 0", {{AC_LEVEL_TYPE, 0}}, AC_LEVEL_TYPE, LEVEL_UP, 101, 0, {}, -1},
        {"level down from 2", {{AC_LEVEL_TYPE, 2}}, AC_LEVEL_TYPE, LEVEL_DOWN, 100, 1, bits(r1, 3, 2, 4, 1),
         AC_LEVEL_TYPE},
        {"level down from 1", {{AC_LEVEL_TYPE, 1}}, AC_LEVEL_TYPE, LEVEL_DOWN, 101, 0, {}, -1},
        {"level unreported", {}, AC_LEVEL_TYPE, LEVEL_UP, 101, 0, {}, -1},
        {"temp up from 24.0", {{AC_TEMP_TYPE, 24.0}}, AC_TEMP_TYPE, TEMP_UP, 100, 2,
         {0x30, 0x25, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, AC_TEMP_TYPE},
        {"temp up from 32.5", {{AC_TEMP_TYPE, 32.5}}, AC_TEMP_TYPE, TEMP_UP, 100, 2, le16(r2, 0, 33.0), AC_TEMP_TYPE},
        {"temp up from 32.75", {{AC_TEMP_TYPE, 32.75}}, AC_TEMP_TYPE, TEMP_UP, 101, 0, {}, -1},
        {"temp down from 17.5", {{AC_TEMP_TYPE, 17.5}}, AC_TEMP_TYPE, TEMP_DOWN, 100, 2, le16(r2, 0, 17.0),
         AC_TEMP_TYPE},
        {"temp down from 17.0", {{AC_TEMP_TYPE, 17.0}}, AC_TEMP_TYPE, TEMP_DOWN, 101, 0, {}, -1},
        {"temp unreported (NaN)", {}, AC_TEMP_TYPE, TEMP_UP, 101, 0, {}, -1},
        {"temp NaN reported", {{AC_TEMP_TYPE, NAN}}, AC_TEMP_TYPE, TEMP_DOWN, 101, 0, {}, -1},
        {"outer", {{AC_CYCLE_TYPE, 0}}, AC_CYCLE_TYPE, OUTER_STATE, 100, 1, bits(r1, 4, 0, 2, 1), AC_CYCLE_TYPE},
        {"outer already", {{AC_CYCLE_TYPE, 1}}, AC_CYCLE_TYPE, OUTER_STATE, 100, 0, {}, -1},
        {"inner", {{AC_CYCLE_TYPE, 1}}, AC_CYCLE_TYPE, INNER_STATE, 100, 1, bits(r1, 4, 0, 2, 0), AC_CYCLE_TYPE},
        {"inner already", {{AC_CYCLE_TYPE, 0}}, AC_CYCLE_TYPE, INNER_STATE, 100, 0, {}, -1},
        {"cycle 1", {}, AC_CYCLE_TYPE, 1, 101, 0, {}, -1},
        {"compressor on", {}, AC_COMPRESSOR_ON_OFF_TYPE, ON_STATE, 100, 1, bits(r1, 3, 6, 2, 1),
         AC_COMPRESSOR_ON_OFF_TYPE},
        {"compressor off already", {{AC_COMPRESSOR_ON_OFF_TYPE, 0}}, AC_COMPRESSOR_ON_OFF_TYPE, OFF_STATE, 100, 0,
         {}, -1},
        {"auto off", {{AC_AUTO_ON_OFF_TYPE, 1}}, AC_AUTO_ON_OFF_TYPE, OFF_STATE, 100, 1, bits(r1, 3, 0, 2, 0),
         AC_AUTO_ON_OFF_TYPE},
        {"auto on already", {{AC_AUTO_ON_OFF_TYPE, 1}}, AC_AUTO_ON_OFF_TYPE, ON_STATE, 100, 0, {}, -1},
        {"defrost on from mode 2", {{AC_MODE_TYPE, 2}}, DEFROST_ON_OFF_TYPE, ON_STATE, 100, 1,
         bits(r1, 2, 4, 4, 4), AC_MODE_TYPE},
        {"defrost on already", {{AC_MODE_TYPE, 4}}, DEFROST_ON_OFF_TYPE, ON_STATE, 100, 0, {}, -1},
        {"defrost off", {{AC_MODE_TYPE, 4}}, DEFROST_ON_OFF_TYPE, OFF_STATE, 100, 1, bits(r1, 2, 4, 4, 5),
         AC_MODE_TYPE},
        {"defrost off already", {{AC_MODE_TYPE, 1}}, DEFROST_ON_OFF_TYPE, OFF_STATE, 100, 0, {}, -1},
        {"warm on", {{WARM_ON_OFF_TYPE, 0}}, WARM_ON_OFF_TYPE, ON_STATE, 100, 1, bits(r1, 1, 2, 2, 1),
         WARM_ON_OFF_TYPE},
        {"warm off already", {{WARM_ON_OFF_TYPE, 0}}, WARM_ON_OFF_TYPE, OFF_STATE, 100, 0, {}, -1},
        {"warm temp up from 6", {{WARM_TEMP_TYPE, 6}}, WARM_TEMP_TYPE, 1, 100, 1, bits(r1, 1, 4, 4, 7),
         WARM_TEMP_TYPE},
        {"warm temp up from 7", {{WARM_TEMP_TYPE, 7}}, WARM_TEMP_TYPE, 1, 101, 0, {}, -1},
        {"warm temp down from 2", {{WARM_TEMP_TYPE, 2}}, WARM_TEMP_TYPE, 0, 100, 1, bits(r1, 1, 4, 4, 1),
         WARM_TEMP_TYPE},
        {"warm temp down from 1", {{WARM_TEMP_TYPE, 1}}, WARM_TEMP_TYPE, 0, 101, 0, {}, -1},
        {"park on", {{PARK_AC_ON_OFF_TYPE, 0}}, PARK_AC_ON_OFF_TYPE, ON_STATE, 100, 1, bits(r1, 4, 2, 2, 1),
         PARK_AC_ON_OFF_TYPE},
        {"park on already", {{PARK_AC_ON_OFF_TYPE, 1}}, PARK_AC_ON_OFF_TYPE, ON_STATE, 100, 0, {}, -1},
        {"park temp up", {{PARK_AC_TEMP_TYPE, 20.0}}, PARK_AC_TEMP_TYPE, TEMP_UP, 100, 2, le16(r2, 2, 20.5),
         PARK_AC_TEMP_TYPE},
        {"park temp down from 17.0", {{PARK_AC_TEMP_TYPE, 17.0}}, PARK_AC_TEMP_TYPE, TEMP_DOWN, 101, 0, {}, -1},
        {"park level down from 13", {{PARK_AC_LEVEL_TYPE, 13}}, PARK_AC_LEVEL_TYPE, LEVEL_DOWN, 100, 1,
         bits(r1, 4, 4, 4, 12), PARK_AC_LEVEL_TYPE},
        {"park level up from 13", {{PARK_AC_LEVEL_TYPE, 13}}, PARK_AC_LEVEL_TYPE, LEVEL_UP, 101, 0, {}, -1},
        {"park auto on", {{PARK_AC_AUTO_ON_OFF_TYPE, 0}}, PARK_AC_AUTO_ON_OFF_TYPE, ON_STATE, 100, 2,
         bits(r2, 4, 2, 2, 1), PARK_AC_AUTO_ON_OFF_TYPE},
        {"park auto off already", {{PARK_AC_AUTO_ON_OFF_TYPE, 0}}, PARK_AC_AUTO_ON_OFF_TYPE, OFF_STATE, 100, 0, {},
         -1},
        {"ventilation", {{VENTILATION_ON_OFF_TYPE, 1}}, VENTILATION_ON_OFF_TYPE, ON_STATE, 101, 0, {}, -1},
        {"ask temperature", {}, ASK_TEMP_TYPE, ON_STATE, 101, 0, {}, -1},
        {"type 16", {}, 16, ON_STATE, 101, 0, {}, -1},
        {"type -1", {}, -1, ON_STATE, 101, 0, {}, -1},
    };
    for (const row &r : rows) {
        fresh();
        for (const auto &[item, v] : r.state) {
            // The two temperatures are the items read from value; the cast in the other branch
            // would cut off their half degrees.
            if (item == AC_TEMP_TYPE || item == PARK_AC_TEMP_TYPE)
                ac_info(item, 0, v);
            else
                ac_info(item, static_cast<uint8_t>(v));
        }
        // Asked separately because the handler returns no result; this is where the 100 or 101 can
        // be seen.
        ac_decision d = http_ac_decide(s, r.type, r.st);
        EXPECT_EQ(r.result, d.result) << r.name;
        EXPECT_EQ(r.frame_no, d.frame) << r.name;
        // Puts the frames at rest again before the handler runs, so the frame it posts cannot owe
        // a field to the decision made just above.
        reset_sdcv_msg(s);
        ac(r.type, r.st);
        auto got = frames();
        if (r.frame_no == 0) {
            EXPECT_TRUE(got.empty()) << r.name;
        } else {
            // Fatal, since got[0] is read next; it ends the whole test and not only the row.
            ASSERT_EQ(1u, got.size()) << r.name;
            EXPECT_EQ(r.frame_no, got[0].first) << r.name;
            EXPECT_EQ(r.bytes, got[0].second) << r.name;
        }
        // Goes over all types, so a watch started under the wrong one fails as well as a missing
        // one. With r.watch at -1 none may exist.
        for (int t = 0; t < AC_CTRL_TYPE_NUM; t++)
            EXPECT_EQ(t == r.watch, watching(t)) << r.name << " type " << t;
        // the frames are back at rest after every request
        frame now1(reinterpret_cast<uint8_t *>(&s->sdcv_ctrl1), reinterpret_cast<uint8_t *>(&s->sdcv_ctrl1) + 8);
        frame now2(reinterpret_cast<uint8_t *>(&s->sdcv_ctrl2), reinterpret_cast<uint8_t *>(&s->sdcv_ctrl2) + 8);
        // A field left behind would be sent again with the next, unrelated command.
        EXPECT_EQ(r1, now1) << r.name;
        EXPECT_EQ(r2, now2) << r.name;
    }
}

// The three lights take neighbouring 2-bit fields of byte 0: 0x3F becomes 0x3D for the driver,
// 0x37 for the passenger and 0x1F for the interior. Type 7 matches none of them and still posts a
// frame, with every field at rest.
TEST_F(Comfort, Lights)
{
    const frame r1 = f1_rest();
    const struct {
        int type;
        frame bytes;
    } rows[] = {
        {DRIVER_LIGHT_TYPE, {0x3D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {PASSENGER_LIGHT_TYPE, bits(r1, 0, 2, 2, 1)},
        {INTERIOR_LIGHT_TYPE, bits(r1, 0, 4, 2, 1)},
        {7, r1},
    };
    for (const auto &r : rows) {
        fresh();
        cJSON *j = params(r.type, 1);
        bcm_handler(0, j);
        cJSON_Delete(j);
        auto got = frames();
        ASSERT_EQ(1u, got.size()) << r.type;
        EXPECT_EQ(1, got[0].first);
        EXPECT_EQ(r.bytes, got[0].second) << r.type;
        // Lights are sent without waiting for feedback, so no watch starts.
        EXPECT_EQ(0, hashlist_size(s->timeout_list));
    }
}

// Once the test has started, neither handler may post a frame. No watch may start either, or the
// app would get a timeout report for a command never sent.
TEST_F(Comfort, RefusedDuringEndOfLineTest)
{
    event_proc_eol e{};
    e.item = TEST_START;
    event_post<EVENT_PROC_EOL>(e);
    ac(AC_ON_OFF_TYPE, ON_STATE);
    cJSON *j = params(DRIVER_LIGHT_TYPE, 1);
    bcm_handler(0, j);
    cJSON_Delete(j);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(0, hashlist_size(s->timeout_list));
}

TEST_F(Comfort, RefusedWhileCommunicationDisabled)
{
    event_proc_can_commctl c{};
    c.disable_tx_rx = true;
    event_post<EVENT_PROC_CAN_COMM_CTL>(c);
    ac(AC_ON_OFF_TYPE, ON_STATE);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(0, hashlist_size(s->timeout_list));
    // The same command goes through once communication is back, so the refusal came from the flag
    // and left nothing behind that blocks later requests.
    c.disable_tx_rx = false;
    event_post<EVENT_PROC_CAN_COMM_CTL>(c);
    ac(AC_ON_OFF_TYPE, ON_STATE);
    EXPECT_EQ(1u, frames().size());
}

// Ticks of the watch until the report; the timer must be armed before each.
int ticks_to_report(proc_http_server *s, int type, int limit = 1000)
{
    // Returns the tick that brought the report, -i if the timer was found unarmed before tick i,
    // and 0 if the limit passed without one. Callers clear the events first, as an older report
    // would be taken for the first tick's.
    for (int i = 1; i <= limit; i++) {
        // The handler is called by hand and would run even with a stopped timer, so the arming has
        // to be checked here.
        if (!sys_timer_status(s->timeout_timer))
            return -i;
        httpServer_timeout_handler(s);
        auto r = events_of(EVENT_APP_SDCV_REPORT);
        if (!r.empty()) {
            EXPECT_EQ(1u, r.size());
            // The report names the command that got no answer, so the app can tell which control
            // failed.
            EXPECT_EQ(type, r[0].ints[0]);
            return i;
        }
    }
    return 0;
}

TEST_F(Comfort, WatchReportsAtTheAllowedTick)
{
    // A setting of 5 gives 25 ticks, five for each unit of the setting.
    EXPECT_EQ(25, s->cft.count);
    ac(AC_ON_OFF_TYPE, ON_STATE);
    // the first tick at once
    EXPECT_TRUE(sys_timer_status(s->timeout_timer));
    EXPECT_DOUBLE_EQ(0.0, s->timeout_timer->tm.after);
    clear_events();
    EXPECT_EQ(25, ticks_to_report(s, AC_ON_OFF_TYPE));
    // The report also ends the watch, so one command is reported once.
    EXPECT_EQ(0, hashlist_size(s->timeout_list));
    EXPECT_FALSE(sys_timer_status(s->timeout_timer) && hashlist_size(s->timeout_list) > 0);
}

// Watches share the timer but each has its own count, and a report of an item ends the watch on
// that item alone.
TEST_F(Comfort, FeedbackEndsTheWatch)
{
    ac(AC_ON_OFF_TYPE, ON_STATE);
    ac(WARM_ON_OFF_TYPE, ON_STATE);
    clear_events();
    for (int i = 0; i < 10; i++)
        httpServer_timeout_handler(s);
    ac_info(AC_ON_OFF_TYPE, 1);
    EXPECT_FALSE(watching(AC_ON_OFF_TYPE));
    EXPECT_EQ(1, s->ac_state.ac_on_off);
    // The second watch has used 10 of its 25 ticks, so its report is due after 15 more.
    EXPECT_EQ(15, ticks_to_report(s, WARM_ON_OFF_TYPE));
    // a repeated command starts its count again
    fresh();
    ac(AC_ON_OFF_TYPE, ON_STATE);
    // After 20 ticks the repeated command sets the count back, so the report takes another 25
    // ticks and not 5. The repeat is no no-op, because the stored state changes with a report and
    // not with a command.
    for (int i = 0; i < 20; i++)
        httpServer_timeout_handler(s);
    ac(AC_ON_OFF_TYPE, ON_STATE);
    clear_events();
    EXPECT_EQ(25, ticks_to_report(s, AC_ON_OFF_TYPE));
    // feedback with nothing waiting only stores the state
    ac_info(AC_LEVEL_TYPE, 5);
    EXPECT_EQ(5, s->ac_state.ac_level);
}

TEST_F(Comfort, ItemsOutsideTheTableAreIgnored)
{
    // Taken before the command, so the comparison also shows that sending one leaves the stored
    // state alone.
    ac_status before = s->ac_state;
    ac(AC_ON_OFF_TYPE, ON_STATE);
    for (int item : {16, -1, 1000})
        ac_info(item, 1, 25.0);
    // Compares bytes: the unreported temperature is NaN, which would not compare equal to itself
    // as a number.
    EXPECT_EQ(0, memcmp(&before, &s->ac_state, sizeof before));
    EXPECT_TRUE(watching(AC_ON_OFF_TYPE));
    ac_info(AC_TEMP_TYPE, 0, 22.5);
    // These two are known item numbers, but their reports are not stored: both fields keep 0xFF,
    // the mark for not reported.
    ac_info(DEFROST_ON_OFF_TYPE, 1);
    ac_info(ASK_TEMP_TYPE, 1);
    EXPECT_DOUBLE_EQ(22.5, s->ac_state.ac_temp);
    EXPECT_EQ(0xFF, s->ac_state.defrost_on_off);
    EXPECT_EQ(0xFF, s->ac_state.cab_temp);
}

// The fixture that shows the setting is read: 2 gives 10 ticks, while the 5 used elsewhere gives
// the same 25 as the default.
TEST_F(ComfortTimeoutTwo, WatchOfTenTicks)
{
    EXPECT_EQ(10, s->cft.count);
    ac(AC_MODE_TYPE, 1);
    clear_events();
    EXPECT_EQ(10, ticks_to_report(s, AC_MODE_TYPE));
}

// Zero is not taken as a limit of no ticks, which would leave the vehicle no time to answer.
TEST_F(ComfortTimeoutZero, ZeroKeepsTheDefault)
{
    EXPECT_EQ(25, s->cft.count);
    ac(AC_MODE_TYPE, 1);
    clear_events();
    EXPECT_EQ(25, ticks_to_report(s, AC_MODE_TYPE));
}

// With no settings file the count must still be usable, since every watch depends on it.
TEST_F(ComfortNoSettings, MissingFileKeepsTheDefault)
{
    EXPECT_EQ(25, s->cft.count);
}

// The code has to fit 16 bits: 5000 would give 5273 * 32 = 168736 and is held at 65535 instead of
// wrapping round, and NaN, which has no defined conversion to an integer, gives 0.
TEST(ComfortCode, TemperatureCode)
{
    EXPECT_EQ(9520, http_temp_code(24.5));
    EXPECT_EQ(static_cast<uint16_t>((17.0 + 273) * 32), http_temp_code(17.0));
    EXPECT_EQ(0, http_temp_code(NAN));
    EXPECT_EQ(65535, http_temp_code(5000));
}

}  // namespace
