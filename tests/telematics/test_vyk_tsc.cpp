// The remote vehicle-control executor in-process, on loops that never run:
// the test's thread is their thread, posts reach the handlers at once, and
// the proc's timers are fired by a clock of the test's (each armed timer is
// due its requested milliseconds after its start), so series counts and
// periods are exact. The frames are checked against an encoder of the
// test's own, bit by bit.
#include <gtest/gtest.h>

#include <ev.h>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"
#include "telematics/tsc/proc_vyk_tsc.h"

namespace {

// ------------------------------------------------------------ the test's clock

struct seen {
    // The event's name value as posted, one of recorded_ids; of() filters on it.
    int id;
    // Virtual time from the test's clock, not wall time; it stays 0 when no clock is set.
    double at_ms;
    std::vector<uint8_t> bytes;  // TSC1: limit_en then the 8 data bytes; others: data / id
};

// Stands in for the event loop's clock. It learns of starts and stops by reading each watched
// timer's state word: the lowest bit says armed, the bits above count starts. A start must be seen
// while now_ms is still the moment it happened, because the due time is computed from now_ms;
// advance therefore syncs before it moves the time.
struct vclock {
    double now_ms = 0;
    struct track {
        timer *t;
        // The start count last seen. A different count means a new start, even when the timer was
        // armed before and is armed now.
        unsigned gen;
        bool armed;
        double due;
    };
    std::vector<track> tracks;

    // The proc's state word is a plain unsigned, so it is read through an atomic_ref rather than
    // directly.
    static unsigned state(timer *t) { return std::atomic_ref<unsigned>(t->tm.state).load(); }

    // Takes the present start count as the baseline and marks the timer unarmed, so a timer
    // already running when it is watched is not fired until it is started again.
    void watch(timer *t) { tracks.push_back({t, state(t) >> 1, false, 0}); }

    // A start since the last look is due its milliseconds from now.
    void sync()
    {
        for (auto &tr : tracks) {
            // Comparing counts rather than the armed bit catches a restart: a timer moved from 10
            // ms to 5000 ms looks armed both times, but its due time must be computed anew.
            unsigned st = state(tr.t);
            if ((st >> 1) != tr.gen) {
                tr.gen = st >> 1;
                tr.armed = st & 1;
                if (tr.armed)
                    tr.due = now_ms + tr.t->tm.after * 1000.0;
            } else if (!(st & 1)) {
                // Same start count but the armed bit has gone: the timer was stopped and must not
                // fire at its old due time.
                tr.armed = false;
            }
        }
    }

    // Fires every timer due up to now + ms, in order of their expiry.
    void advance(double ms)
    {
        double end = now_ms + ms;
        for (;;) {
            // Looks again on each round, because the callback fired in the previous round may have
            // restarted its own timer or another one. That is how one long advance plays out a
            // whole series.
            sync();
            track *next = nullptr;
            // Picks the earliest due timer. The small tolerance absorbs rounding from the seconds
            // to milliseconds conversion, and on equal due times the timer watched first wins.
            for (auto &tr : tracks)
                if (tr.armed && tr.due <= end + 1e-6 && (!next || tr.due < next->due))
                    next = &tr;
            if (!next)
                break;
            // The clock moves before the callback runs, so recorded frames carry the expiry time
            // and a restart is counted from it. With an interval of 250, a frame at 10 is followed
            // by one at 260, however far the advance reaches.
            now_ms = next->due;
            // Cleared here because the state word may still read armed after the callback. With an
            // unchanged start count sync leaves this flag alone, so the timer does not fire twice
            // for one start.
            next->armed = false;
            struct ev_loop *el = next->t->tm.ev_loop;
            // A running libev loop stops a one-shot timer before calling it, but ev_invoke only
            // makes the call. The stop is done by hand so that the callback finds its watcher
            // inactive.
            ev_timer_stop(el, &next->t->tm.ev_peer);
            ev_invoke(el, &next->t->tm.ev_peer, EV_TIMER);
        }
        // The time ends at the full distance asked for, even when the last timer fired earlier or
        // none did.
        now_ms = end;
        sync();
    }

    // Syncs first, so starts and stops since the last advance count. A timer that was never
    // watched reads as not armed.
    bool armed(timer *t)
    {
        sync();
        for (auto &tr : tracks)
            if (tr.t == t)
                return tr.armed;
        return false;
    }
};

// A global because record is a plain callback registered with a null argument. It points into the
// running fixture: start sets it and TearDown clears it.
vclock *g_clock;
// Grows in delivery order over all recorded events. Tests clear it between stages, so counts and
// indexes refer to the stage since the last clear.
std::vector<seen> g_seen;

// Copies the payload bytes, so g_seen keeps no pointer into the event after the handler returns.
void record(event *e, void *)
{
    seen s{e->name, g_clock ? g_clock->now_ms : 0, {}};
    auto raw = [&](const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        s.bytes.assign(b, b + n);
    };
    switch (e->name) {
    case EVENT_APP_VYK_TORQUE_LIMIT: {
        auto *r = reinterpret_cast<event_app_vyk_torque_limit *>(e);
        raw(r->data, 8);
        // Putting limit_en in front gives nine bytes, the same layout tsc1() builds, so the two
        // can be compared whole.
        s.bytes.insert(s.bytes.begin(), r->limit_en);
        break;
    }
    case EVENT_APP_VYK_DOORLOCK_CTL:
        raw(reinterpret_cast<event_app_vyk_doorlock_ctl *>(e)->data, 8);
        break;
    case EVENT_APP_VYK_SIGLIGHT_BLINK:
        raw(reinterpret_cast<event_app_vyk_siglight_blink *>(e)->data, 8);
        break;
    case EVENT_APP_VYK_AC_CTRL:
        raw(reinterpret_cast<event_app_vyk_ac_ctrl *>(e)->data, 8);
        break;
    case EVENT_APP_TSC_TIMEOUT: {
        int id = reinterpret_cast<event_app_tsc_timeout *>(e)->id;
        // The id is kept as the raw bytes of an int, which is why the feedback tests compare it
        // with memcmp against an int.
        raw(&id, sizeof id);
        break;
    }
    default:
        break;
    }
    g_seen.push_back(s);
}

// An empty g_seen means none of these events was posted; other events pass unrecorded.
const int recorded_ids[] = {EVENT_APP_VYK_TORQUE_LIMIT, EVENT_APP_VYK_DOORLOCK_CTL,
                            EVENT_APP_VYK_SIGLIGHT_BLINK, EVENT_APP_VYK_AC_CTRL,
                            EVENT_APP_TSC_TIMEOUT};

// ------------------------------------------------------------ the test's encoder

using frame = std::vector<uint8_t>;

// Writes v into one field of one byte and keeps the other bits. The field must lie within the
// byte, and a v too wide for it loses its high bits. Byte 0xFF with shift 4, width 4 and v 4
// becomes 0x4F.
void put_bits(frame &f, int byte, int shift, int width, unsigned v)
{
    unsigned mask = ((1u << width) - 1u) << shift;
    f[byte] = static_cast<uint8_t>((f[byte] & ~mask) | ((v << shift) & mask));
}

// limit_en followed by the eight bytes
frame tsc1(bool send_en, bool limited, unsigned speed, unsigned torque)
{
    // With sending off the remaining arguments do not matter: limit_en and all eight data bytes
    // are zero.
    if (!send_en)
        return frame(9, 0);
    // The first data byte is 0xC3 when limited and 0xC0 when not. The speed goes low byte first:
    // 9600 is 0x2580 and gives 0x80, 0x25, while 64255 gives 0xFF, 0xFA. The torque takes one byte
    // and the rest stay 0xFF.
    return {1, static_cast<uint8_t>(0xC0 | (limited ? 3 : 0)), static_cast<uint8_t>(speed & 0xFF),
            static_cast<uint8_t>(speed >> 8), static_cast<uint8_t>(torque), 0xFF, 0xFF, 0xFF, 0xFF};
}

// The code goes into byte 1 with the other bytes 0xFF. A negative code leaves all eight bytes
// 0xFF, the frame that ends a door series; code 0 is different and clears byte 1.
frame door(int code)
{
    frame f(8, 0xFF);
    if (code >= 0)
        f[1] = static_cast<uint8_t>(code);
    return f;
}

// Not all ones: byte 0 and the two lowest bits of byte 1 rest at zero. A blink command thus turns
// byte 0 into 0x40, not 0x7F.
frame sdcv_rest()
{
    return {0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

frame sdcv2_rest()
{
    return frame(8, 0xFF);
}

// Counting in half degrees keeps the arithmetic whole, since half a degree is 16 of the units. p 0
// gives 580 half degrees and 9280 (0x2440); p 32 gives 612 and 9792, which is 33 °C.
unsigned kelvin32(int p)
{
    // (17 °C + p half degrees + 273) in 1/32 K
    return static_cast<unsigned>((17 * 2 + p + 273 * 2) * 16);
}

// ------------------------------------------------------------ the fixture

class Tsc : public ::testing::Test {
public:  // the rows' actions call the helpers
    // Builds the runtime from a generated configuration with the proc on the remote loop and
    // carries it through load and prepare to the running state. The defaults give a feedback
    // time-out of 5 s and no stored limits. Helpers that post events or use t work only after this
    // call.
    void start(const std::string &children = "", const std::string &extra_main = "",
               const char *inspector = "<config><key name=\"remote_control_timeout\">5</key></config>")
    {
        rt_capture_log();
        rtu_register_sys_evops();
        event_catalogue_register();
        proc_module_vyk_tsc_register();
        std::string task = "<task><module type=\"vyk-tsc\" name=\"tsc\" loop=\"remote\" active=\"1\">" +
                           children + "</module></task>";
        rt_setup_config("main,remote", 0, task.c_str(), extra_main.c_str());
        inspector_path = rt_dir() + "inspector_config.xml";
        // A null inspector leaves the file unwritten, though its path is still handed to the proc.
        if (inspector)
            write_inspector(inspector);
        // Must come before the module is loaded and prepared, because the time-out from this file
        // is expected to be in place when start returns.
        proc_vyk_tsc_set_inspector_file(inspector_path.c_str());
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        rtu_load_modconf();
        rtu_module *m = rtu_get_module("tsc");
        ASSERT_TRUE(m && m->proc);
        t = static_cast<proc_vyk_tsc *>(m->proc);
        // The recorder is registered before prepare, and what it collected up to the end of start
        // is dropped by the clear below.
        for (int id : recorded_ids)
            event_register(id, record, nullptr);
        ASSERT_EQ(0, rtu_module_prepare(m));
        // Never run: this thread is the loops' thread.
        sys_state.store(SYS_STATE_RUN);
        g_clock = &clk;
        // The timers are watched after prepare, so their start counts at that point are the
        // baseline and the tests see later starts only.
        clk.watch(t->timer);
        clk.watch(t->timer_doorlock);
        clk.watch(t->ac_ctrl_timeout_timer);
        g_seen.clear();
    }
    void TearDown() override
    {
        // Undoes the two process-wide settings made by start, since clk and inspector_path end
        // with the fixture.
        g_clock = nullptr;
        proc_vyk_tsc_set_inspector_file(nullptr);
    }

    // Replaces the whole file. The stream closes on return, so the text is on disk before a
    // following update makes the proc read it.
    void write_inspector(const std::string &text)
    {
        std::ofstream f(inspector_path);
        f << text;
    }

    // The vehicle as it is when the box runs: power mode on, channel 1 normal.
    void running(int channel = 1)
    {
        // CAN normal comes first and starts nothing while power mode is off; the power mode event
        // then starts the series, so frame times count from it. With torque sending off, only the
        // door series starts.
        can_status(channel, CAN_STATUS_NORMAL);
        powermode(1);
    }

    // Fields not named by the caller are zero. The handler has run by the time event_post returns,
    // and the sync then times any timer it started from the present moment.
    void ctrl(remote_ctrl_id id, int param = 0, int speed = 0, int torque = 0, int door_code = 0)
    {
        event_vyk_remote_ctrl r{};
        r.id = id;
        r.remote_control_parameter = param;
        r.speed_limit = speed;
        r.toroue_limit = torque;
        r.door_control = static_cast<uint8_t>(door_code);
        event_post<EVENT_APP_VYK_REMOTE_CTRL>(r);
        clk.sync();
    }
    void can_status(int channel, int status)
    {
        event_app_can_status r{};
        r.channel = channel;
        r.status = status;
        event_post<EVENT_APP_CAN_STATUS>(r);
        clk.sync();
    }
    void powermode(int on)
    {
        event_app_powermode r{};
        r.on = on;
        event_post<EVENT_APP_POWERMODE>(r);
        clk.sync();
    }
    void network(network_state st)
    {
        event_app_network_management r{};
        r.state = st;
        event_post<EVENT_APP_NETWORK_MANAGEMENT>(r);
        clk.sync();
    }
    void commctl(bool disable)
    {
        event_proc_can_commctl r{};
        r.disable_tx_rx = disable;
        event_post<EVENT_PROC_CAN_COMM_CTL>(r);
        clk.sync();
    }
    void antenna(state_4g_antenna st)
    {
        event_app_4g_antenna r{};
        r.state = st;
        event_post<EVENT_APP_4G_ANTENNA>(r);
    }
    void ac_info(remote_ctrl_id id)
    {
        event_app_ac_info r{};
        r.id = id;
        event_post<EVENT_APP_AC_INFO>(r);
    }
    void eol_start()
    {
        event_proc_eol r{};
        r.item = TEST_START;
        event_post<EVENT_PROC_EOL>(r);
    }
    void inspec_update()
    {
        event_vyk_update r{};
        r.up = REMOTE_UP_CFG_INSPEC;
        event_post<EVENT_APP_VYK_REMOTE_UPDATE>(r);
    }

    // Returns copies, so a result stays valid after g_seen is cleared for the next stage.
    static std::vector<seen> of(int id)
    {
        std::vector<seen> out;
        for (const auto &s : g_seen)
            if (s.id == id)
                out.push_back(s);
        return out;
    }
    static std::vector<double> times(const std::vector<seen> &v)
    {
        std::vector<double> out;
        for (const auto &s : v)
            out.push_back(s.at_ms);
        return out;
    }
    static std::string key(const char *k)
    {
        octstr *v = config_manager_get_value(octstr_imm(k));
        std::string s = v ? octstr_get_cstr(v) : "<none>";
        octstr_destroy(v);
        return s;
    }

    vclock clk;
    // Set by start and owned by its module. Tests read its fields and also overwrite them to put
    // the proc into a given state.
    proc_vyk_tsc *t = nullptr;
    std::string inspector_path;
};

// ------------------------------------------------------------ frames

TEST_F(Tsc, DefaultsAndTaskConfigurationChildren)
{
    // The channel is written in hex to show that the number parser takes it: 0x2 must arrive as 2.
    start("<channel>0x2</channel><interval>250</interval><dst>0x21</dst><priority>3</priority>"
          "<pgn>0</pgn><pwr_cycle>9</pwr_cycle>");
    EXPECT_EQ(2, t->channel);
    EXPECT_EQ(250, t->interval);
    EXPECT_EQ(1000, t->interval_doorlock);
    // Five seconds from the platform file, held in milliseconds.
    EXPECT_EQ(5000, t->remote_ctrl_timeout);
    // 64255 is 0xFAFF and the torque default 250 is 0xFA. These are also the values that the
    // disable commands put back.
    EXPECT_EQ(64255, t->speed_limit);
    EXPECT_EQ(250, t->torque_limit);
    EXPECT_EQ(1, t->limit_en);
    EXPECT_EQ(ANTENNA_NORMAL, t->torque_limit_4g_state);
    EXPECT_EQ(0, t->ctrl_mode.torque_send_en);
    EXPECT_EQ(tsc::DEFAULT, t->msg_type);
    frame rest = sdcv_rest(), rest2 = sdcv2_rest();
    EXPECT_EQ(0, memcmp(&t->remote_control, rest.data(), 8));
    EXPECT_EQ(0, memcmp(&t->remote_control_ac, rest2.data(), 8));
    // The channel followed is the configured one.
    can_status(1, CAN_STATUS_NORMAL);
    EXPECT_EQ(0, t->can_status);
    can_status(2, CAN_STATUS_BUSOFF);
    EXPECT_EQ(CAN_STATUS_BUSOFF, t->can_status);
}

TEST_F(Tsc, Tsc1FrameOfEveryState)
{
    start();
    struct row {
        bool send_en, torque_st, speed_st;
        int speed, torque;
        uint8_t en4g, value4g, state4g;
        frame want;
    } rows[] = {
        {false, true, true, 9600, 185, 0, 0, ANTENNA_NORMAL, tsc1(false, true, 9600, 185)},
        {true, false, false, 64255, 250, 0, 0, ANTENNA_NORMAL, tsc1(true, false, 64255, 250)},
        {true, true, false, 64255, 185, 0, 0, ANTENNA_NORMAL, tsc1(true, true, 64255, 185)},
        {true, false, true, 9600, 250, 0, 0, ANTENNA_NORMAL, tsc1(true, true, 9600, 250)},
        {true, true, true, 0x1234, 125, 0, 0, ANTENNA_NORMAL, tsc1(true, true, 0x1234, 125)},
        // the 4G value only with the antenna open and the 4G limit on
        {true, true, false, 64255, 185, 1, 150, ANTENNA_OPEN, tsc1(true, true, 64255, 150)},
        {true, true, false, 64255, 185, 1, 150, ANTENNA_SHORT_GND, tsc1(true, true, 64255, 185)},
        {true, true, false, 64255, 185, 0, 150, ANTENNA_OPEN, tsc1(true, true, 64255, 185)},
    };
    for (const auto &r : rows) {
        // Each row sets all the fields it varies, so no row depends on the one before. The frame
        // is built by a direct call, with no timer or CAN state involved.
        t->ctrl_mode.torque_send_en = r.send_en;
        t->ctrl_mode.torque_st = r.torque_st;
        t->ctrl_mode.engine_speed_st = r.speed_st;
        t->speed_limit = r.speed;
        t->torque_limit = r.torque;
        t->torque_limit_4g_en = r.en4g;
        t->torque_limit_4g_value = r.value4g;
        t->torque_limit_4g_state = r.state4g;
        event_app_vyk_torque_limit f = proc_vyk_tsc_frame(t);
        // Joined in the recorder's order, limit_en first, to match tsc1().
        frame got{f.limit_en};
        got.insert(got.end(), reinterpret_cast<uint8_t *>(f.data), reinterpret_cast<uint8_t *>(f.data) + 8);
        EXPECT_EQ(r.want, got) << "speed " << r.speed << " torque " << r.torque;
    }
}

// The rows build on each other: the speed of 9600 set in the fourth row is still in the frame
// after DIS_TORQUE_LIMIT. A torque of 60 is sent as 60 + 125 = 185, but 100 becomes 250 and not
// 225. A speed of 12 becomes 12 * 800 = 9600.
TEST_F(Tsc, LimitCommandsSetTheFrameAndTheKeys)
{
    start();
    running();
    struct row {
        remote_ctrl_id id;
        int speed, torque;
        frame want;  // the first TSC1 frame after the command
        std::vector<std::pair<const char *, const char *>> keys;
    } rows[] = {
        {EN_LIMIT, 0, 0, tsc1(true, false, 64255, 250), {{"vyk.torque_limit_send_en", "true"}}},
        {SET_TORQUE_LIMIT, 0, 100, tsc1(true, true, 64255, 0xFA),
         {{"vyk.torque_limit", "250"}, {"vyk.torque_limit_en", "true"},
          {"vyk.torque_feedback_alert", "0"}}},
        {SET_TORQUE_LIMIT, 0, 60, tsc1(true, true, 64255, 185), {{"vyk.torque_limit", "185"}}},
        {SET_SPEED_LIMIT, 12, 0, tsc1(true, true, 9600, 185),
         {{"vyk.speed_limit", "9600"}, {"vyk.speed_limit_en", "true"}}},
        {DIS_TORQUE_LIMIT, 0, 0, tsc1(true, true, 9600, 250),
         {{"vyk.torque_limit", "250"}, {"vyk.torque_limit_en", "false"},
          {"vyk.torque_feedback_alert", "1"}}},
        {DIS_SPEED_LIMIT, 0, 0, tsc1(true, false, 64255, 250),
         {{"vyk.speed_limit", "64255"}, {"vyk.speed_limit_en", "false"}}},
        {DIS_LIMIT, 0, 0, tsc1(false, false, 0, 0), {{"vyk.torque_limit_send_en", "false"}}},
    };
    for (const auto &r : rows) {
        g_seen.clear();
        ctrl(r.id, 0, r.speed, r.torque);
        // The first TSC1 frame is due 10 ms after the command, so this step lets out exactly one.
        clk.advance(10);
        auto f = of(EVENT_APP_VYK_TORQUE_LIMIT);
        ASSERT_EQ(1u, f.size()) << std::hex << r.id;
        EXPECT_EQ(r.want, f[0].bytes) << std::hex << r.id;
        for (const auto &k : r.keys)
            EXPECT_EQ(k.second, key(k.first)) << k.first;
        // Otherwise the leftover frames of this command could be mistaken for the first frame of
        // the next row.
        clk.advance(20000);  // the series runs out
    }
}

TEST_F(Tsc, ComfortCommandsFillTheirFieldsFromRest)
{
    start();
    struct row {
        remote_ctrl_id id;
        // The parameter as commanded. Values wider than the field are cut to it: 7 in two bits
        // arrives as 3, and 0x1F in four bits as 15. Defrost shares its field with the mode and is
        // translated: 1 gives 4, 0 gives 0.
        int p;
        int frame_id;
        int byte, shift, width;  // -1 byte: the temperature at shift (0 or 2)
        unsigned value;
    } rows[] = {
        {SIG_LIGHT_BLINK, 0, EVENT_APP_VYK_SIGLIGHT_BLINK, 0, 6, 2, 1},
        {AIR_CONDITIONER_CONTROL, 1, EVENT_APP_VYK_SIGLIGHT_BLINK, 2, 2, 2, 1},
        {AIR_CONDITIONER_CONTROL, 7, EVENT_APP_VYK_SIGLIGHT_BLINK, 2, 2, 2, 3},
        {AIR_CONDITIONER_MODE_CONTROL, 3, EVENT_APP_VYK_SIGLIGHT_BLINK, 2, 4, 4, 3},
        {AIR_CONDITIONER_MODE_CONTROL, 0x1F, EVENT_APP_VYK_SIGLIGHT_BLINK, 2, 4, 4, 15},
        {AIR_CONDITIONER_DEFROST_CONTROL, 1, EVENT_APP_VYK_SIGLIGHT_BLINK, 2, 4, 4, 4},
        {AIR_CONDITIONER_DEFROST_CONTROL, 0, EVENT_APP_VYK_SIGLIGHT_BLINK, 2, 4, 4, 0},
        {AIR_CONDITIONER_BLOW_RATE_CONTROL, 13, EVENT_APP_VYK_SIGLIGHT_BLINK, 3, 2, 4, 13},
        {AIR_CONDITIONER_AUTO_CONTROL, 1, EVENT_APP_VYK_SIGLIGHT_BLINK, 3, 0, 2, 1},
        {AIR_CONDITIONER_COMPRESSOR_CONTROL, 1, EVENT_APP_VYK_SIGLIGHT_BLINK, 3, 6, 2, 1},
        {AIR_CONDITIONER_CIRCLE_CONTROL, 0, EVENT_APP_VYK_SIGLIGHT_BLINK, 4, 0, 2, 0},
        {WARM_AIR_CONTROL, 1, EVENT_APP_VYK_SIGLIGHT_BLINK, 1, 2, 2, 1},
        {WARM_AIR_TEMP_CONTROL, 7, EVENT_APP_VYK_SIGLIGHT_BLINK, 1, 4, 4, 7},
        {PARK_AIR_CONTROL, 1, EVENT_APP_VYK_SIGLIGHT_BLINK, 4, 2, 2, 1},
        {PARK_AIR_BLOW_RATE_CONTROL, 13, EVENT_APP_VYK_SIGLIGHT_BLINK, 4, 4, 4, 13},
        {AIR_CONDITIONER_TEMP_CONTROL, 0, EVENT_APP_VYK_AC_CTRL, -1, 0, 16, kelvin32(0)},
        {AIR_CONDITIONER_TEMP_CONTROL, 32, EVENT_APP_VYK_AC_CTRL, -1, 0, 16, kelvin32(32)},
        {PARK_AIR_TEMP_CONTROL, 5, EVENT_APP_VYK_AC_CTRL, -1, 2, 16, kelvin32(5)},
        {PARK_AIR_AUTO_CONTROL, 1, EVENT_APP_VYK_AC_CTRL, 4, 2, 2, 1},
        {AIR_CONDITIONER_ONE_KEY_VENTILATION, 1, EVENT_APP_VYK_AC_CTRL, 4, 0, 2, 1},
    };
    for (const auto &r : rows) {
        g_seen.clear();
        ctrl(r.id, r.p);
        // The frame goes out within the command itself: no clock step, CAN status or power mode is
        // needed, unlike the TSC1 and door series.
        ASSERT_EQ(1u, g_seen.size()) << std::hex << r.id;
        EXPECT_EQ(r.frame_id, g_seen[0].id) << std::hex << r.id;
        // Starting from the rest frame means that a field left over from an earlier row would show
        // up as a difference.
        frame want = r.frame_id == EVENT_APP_VYK_AC_CTRL ? sdcv2_rest() : sdcv_rest();
        if (r.byte < 0) {
            // The temperature is stored low byte first. For the park air temperature with p 5,
            // 9360 is 0x2490, so byte 2 is 0x90 and byte 3 is 0x24.
            want[r.shift] = static_cast<uint8_t>(r.value & 0xFF);
            want[r.shift + 1] = static_cast<uint8_t>(r.value >> 8);
        } else {
            put_bits(want, r.byte, r.shift, r.width, r.value);
        }
        EXPECT_EQ(want, g_seen[0].bytes) << std::hex << r.id << " p " << std::dec << r.p;
        // Back to rest and to no frame after every command.
        EXPECT_EQ(tsc::DEFAULT, t->msg_type);
        frame rest = sdcv_rest(), rest2 = sdcv2_rest();
        EXPECT_EQ(0, memcmp(&t->remote_control, rest.data(), 8));
        EXPECT_EQ(0, memcmp(&t->remote_control_ac, rest2.data(), 8));
    }
    EXPECT_EQ(1, rt_log_count("PARK_AIR_AUTO_CONTROL, param ===> 1"));
    EXPECT_EQ(1, rt_log_count("AIR_CONDITIONER_CONTROL, param ===> 7"));
}

TEST_F(Tsc, UnknownAndHostileCommandsChangeNoFrame)
{
    start();
    ctrl(ENGINE_STATUS_CONTROL_ID, 1);
    ctrl(static_cast<remote_ctrl_id>(0xFFFF), -1, INT32_MIN, INT32_MAX, 255);
    ctrl(EN_SPEED_LIMIT_ID);
    ctrl(DIS_SPEED_LIMIT_ID_1);
    // Far longer than the 5 s time-out, so a command that wrongly waited for feedback would show
    // up as a time-out event.
    clk.advance(60000);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(0, hashlist_size(t->timeout_list));
    // Fields at their extremes wrap in the frame; nothing overflows.
    ctrl(SET_SPEED_LIMIT, 0, INT32_MAX);
    ctrl(SET_TORQUE_LIMIT, 0, 0, INT32_MAX);
    ctrl(AIR_CONDITIONER_TEMP_CONTROL, INT32_MIN);
    ctrl(PARK_AIR_TEMP_CONTROL, INT32_MAX);
    // Only the number of frames is checked here; the wrapped temperatures themselves are not
    // compared.
    EXPECT_EQ(2u, of(EVENT_APP_VYK_AC_CTRL).size());
}

// ------------------------------------------------------------ series

TEST_F(Tsc, SeriesCountsAndPeriods)
{
    start("<interval>5000</interval>");
    running();
    // Sending was off when running() was called, so the TSC1 series counted below is started by
    // this command alone.
    ctrl(EN_LIMIT);
    clk.advance(60000);
    auto f = of(EVENT_APP_VYK_TORQUE_LIMIT);
    EXPECT_EQ((std::vector<double>{10, 5010, 10010, 15010}), times(f));
    // DIS_LIMIT: four frames of zeros, 5 s apart after the first.
    g_seen.clear();
    // The clock keeps running through the test, so later stages are checked relative to their own
    // start.
    double t0 = clk.now_ms;
    ctrl(DIS_LIMIT);
    clk.advance(60000);
    f = of(EVENT_APP_VYK_TORQUE_LIMIT);
    ASSERT_EQ(4u, f.size());
    for (size_t i = 0; i < f.size(); i++) {
        EXPECT_EQ(frame(9, 0), f[i].bytes);
        EXPECT_EQ(t0 + 10 + 5000.0 * static_cast<double>(i), f[i].at_ms);
    }
    // A door command: three frames with its code 1 s apart, then all 0xFF.
    for (int code : {1, 2}) {
        g_seen.clear();
        t0 = clk.now_ms;
        ctrl(DOOR_CONTROL, 0, 0, 0, code);
        clk.advance(60000);
        auto d = of(EVENT_APP_VYK_DOORLOCK_CTL);
        // The commanded values are translated for the frame: 1 is sent as 4 and 2 as 5.
        int want = code == 1 ? 4 : 5;
        ASSERT_EQ(4u, d.size());
        EXPECT_EQ((std::vector<double>{t0 + 30, t0 + 1030, t0 + 2030, t0 + 3030}), times(d));
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(door(want), d[static_cast<size_t>(i)].bytes);
        EXPECT_EQ(door(-1), d[3].bytes);
        // A door command starts its own series only, even though 60 s would leave room for a whole
        // TSC1 series.
        EXPECT_TRUE(of(EVENT_APP_VYK_TORQUE_LIMIT).empty());
    }
    EXPECT_EQ(1, rt_log_count("door = 4, cnt = 3"));
    // Any other door value changes nothing.
    g_seen.clear();
    ctrl(DOOR_CONTROL, 0, 0, 0, 3);
    clk.advance(60000);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(Tsc, ConfiguredIntervalSpacesTsc1)
{
    // The interval applies from the second frame on: the first still comes at 10 ms, then 250 ms
    // lie between the four frames.
    start("<interval>250</interval>");
    running();
    ctrl(EN_LIMIT);
    clk.advance(5000);
    EXPECT_EQ((std::vector<double>{10, 260, 510, 760}), times(of(EVENT_APP_VYK_TORQUE_LIMIT)));
}

TEST_F(Tsc, DoorCodeEndsWithItsSeries)
{
    start();
    running();
    ctrl(DOOR_CONTROL, 0, 0, 0, 2);
    clk.advance(10000);
    // The code is cleared once the closing 0xFF frame is out, so a later start cannot repeat the
    // command.
    EXPECT_EQ(0, t->ctrl_mode.door_control);
    // The next wake's series carries no unlock.
    g_seen.clear();
    network(NETWORK_AWAKE);
    clk.advance(10000);
    auto d = of(EVENT_APP_VYK_DOORLOCK_CTL);
    ASSERT_EQ(4u, d.size());
    // A wake still sends a full door series, but with 0 in byte 1 instead of a door code.
    EXPECT_EQ(door(0), d[0].bytes);
    EXPECT_EQ(door(-1), d[3].bytes);
    // A series stopped early keeps its code for the next one.
    ctrl(DOOR_CONTROL, 0, 0, 0, 1);
    // The door frames at 30 and 1030 ms are out and two are still to come when the network goes to
    // sleep.
    clk.advance(1500);
    network(NETWORK_SLEEP);
    EXPECT_EQ(4, t->ctrl_mode.door_control);
    g_seen.clear();
    network(NETWORK_AWAKE);
    clk.advance(10000);
    d = of(EVENT_APP_VYK_DOORLOCK_CTL);
    // The series starts over with its full four frames rather than going on with the two left.
    ASSERT_EQ(4u, d.size());
    EXPECT_EQ(door(4), d[0].bytes);
    EXPECT_EQ(0, t->ctrl_mode.door_control);
}

// Each row's action runs on a fresh state, once with torque sending off and once with it on.
// Waking the network is enough by itself, whereas the power mode and CAN path needs both
// conditions, in either order, on the configured channel.
TEST_F(Tsc, WhatStartsAndStopsTheSeries)
{
    struct row {
        const char *name;
        std::function<void(Tsc *)> act;
        int tsc, door;  // frames within 30 s
        // Milliseconds from the action, or 0 where no frame is expected. Re-enabling starts both
        // series 90 ms later than the other causes do.
        double first_tsc, first_door;
    } rows[] = {
        {"power mode on, CAN normal", [](Tsc *f) { f->can_status(1, CAN_STATUS_NORMAL); f->powermode(1); },
         4, 4, 10, 30},
        {"power mode on, CAN not normal", [](Tsc *f) { f->powermode(1); }, 0, 0, 0, 0},
        {"CAN normal, power mode on", [](Tsc *f) { f->powermode(1); f->can_status(1, CAN_STATUS_NORMAL); },
         4, 4, 10, 30},
        {"CAN normal, power mode off", [](Tsc *f) { f->can_status(1, CAN_STATUS_NORMAL); }, 0, 0, 0, 0},
        {"CAN normal on another channel", [](Tsc *f) { f->powermode(1); f->can_status(0, CAN_STATUS_NORMAL); },
         0, 0, 0, 0},
        {"network awake", [](Tsc *f) { f->network(NETWORK_AWAKE); }, 4, 4, 10, 30},
        {"network pre-sleep", [](Tsc *f) { f->network(NETWORK_PRE_SLEEP); }, 0, 0, 0, 0},
        {"sending re-enabled", [](Tsc *f) { f->commctl(true); f->commctl(false); }, 4, 4, 100, 120},
        {"re-enabled twice", [](Tsc *f) { f->commctl(false); }, 0, 0, 0, 0},
        // while communication control holds, nothing starts
        {"awake while disabled", [](Tsc *f) { f->commctl(true); f->network(NETWORK_AWAKE); }, 0, 0, 0, 0},
        {"power mode while disabled",
         [](Tsc *f) { f->can_status(1, CAN_STATUS_NORMAL); f->commctl(true); f->powermode(1); }, 0, 0, 0, 0},
        {"CAN normal while disabled",
         [](Tsc *f) { f->powermode(1); f->commctl(true); f->can_status(1, CAN_STATUS_NORMAL); }, 0, 0, 0, 0},
    };
    start();
    for (int send_en = 0; send_en < 2; send_en++) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (send_en ? " (sending on)" : " (sending off)"));
            // a fresh state for each row
            t->powermode = 0;
            t->can_status = 0;
            t->stop_send = 0;
            t->ctrl_mode.torque_send_en = send_en;
            sys_timer_stop(t->timer);
            sys_timer_stop(t->timer_doorlock);
            g_seen.clear();
            double t0 = clk.now_ms;
            r.act(this);
            clk.advance(30000);
            auto f = of(EVENT_APP_VYK_TORQUE_LIMIT);
            auto d = of(EVENT_APP_VYK_DOORLOCK_CTL);
            // TSC1 starts only with sending on, except when re-enabled
            bool resumed = r.first_tsc == 100;
            int tsc = send_en || resumed ? r.tsc : 0;
            // The sizes are asserted, not merely expected, because the first elements are read
            // below.
            ASSERT_EQ(static_cast<size_t>(tsc), f.size());
            ASSERT_EQ(static_cast<size_t>(r.door), d.size());
            if (tsc) {
                EXPECT_EQ(t0 + r.first_tsc, f[0].at_ms);
            }
            if (r.door) {
                EXPECT_EQ(t0 + r.first_door, d[0].at_ms);
            }
        }
    }
}

TEST_F(Tsc, StopsEndARunningSeries)
{
    struct row {
        const char *name;
        std::function<void(Tsc *)> stop;
    } rows[] = {
        {"network sleep", [](Tsc *f) { f->network(NETWORK_SLEEP); }},
        {"listen only", [](Tsc *f) { f->can_status(1, CAN_STATUS_LISTEN_ONLY); }},
        {"bus off", [](Tsc *f) { f->can_status(1, CAN_STATUS_BUSOFF); }},
        {"disabled", [](Tsc *f) { f->can_status(1, CAN_STATUS_DISABLE); }},
        {"bus error", [](Tsc *f) { f->can_status(1, CAN_STATUS_BUS_ERR); }},
        {"sending disabled", [](Tsc *f) { f->commctl(true); }},
    };
    start();
    // Sending is disabled by the last row and stays so after the loop; the dropped commands at the
    // end rely on that, so this row must remain last.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Undoes the previous row, so that running() sees power mode come on from off and no send
        // stop is in force.
        t->powermode = 0;
        t->stop_send = 0;
        t->ctrl_mode.torque_send_en = 1;
        running();
        clk.advance(1500);  // one TSC1 and two door frames out
        g_seen.clear();
        r.stop(this);
        clk.advance(30000);
        EXPECT_TRUE(g_seen.empty());
    }
    // While sending is disabled a command is dropped.
    ctrl(DOOR_CONTROL, 0, 0, 0, 1);
    ctrl(AIR_CONDITIONER_CONTROL, 1);
    // Long enough for a door series and for the 5 s time-out, so the empty list shows that the
    // dropped commands did not start waiting for feedback either.
    clk.advance(30000);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(0, t->ctrl_mode.door_control);
    EXPECT_EQ(1, rt_log_count("vyk tsc timer stopped"));
}

// ------------------------------------------------------------ feedback

TEST_F(Tsc, FeedbackTimeOutOnTheTick)
{
    start();
    ctrl(AIR_CONDITIONER_CONTROL, 1);
    // The proc counts 200 ms ticks: a time-out of 5000 ms is 25 of them. After 24 ticks, at 4800
    // ms, nothing may have been reported; the next one reports it.
    clk.advance(24 * 200);
    EXPECT_TRUE(of(EVENT_APP_TSC_TIMEOUT).empty());
    clk.advance(200);
    auto to = of(EVENT_APP_TSC_TIMEOUT);
    ASSERT_EQ(1u, to.size());
    EXPECT_EQ(25 * 200.0, to[0].at_ms);
    int id = AIR_CONDITIONER_CONTROL;
    EXPECT_EQ(0, memcmp(&id, to[0].bytes.data(), sizeof id));
    EXPECT_EQ(1, rt_log_count("timeout count is [25]"));
    // one more tick finds the list empty and the tick stops
    clk.advance(200);
    EXPECT_FALSE(clk.armed(t->ac_ctrl_timeout_timer));

    // Feedback in time: no time-out; a context of another id goes on.
    g_seen.clear();
    double t0 = clk.now_ms;
    ctrl(PARK_AIR_TEMP_CONTROL, 4);
    // Both commands wait at the same time under one tick timer, and feedback is matched by id.
    ctrl(SIG_LIGHT_BLINK);
    clk.advance(4800);
    ac_info(PARK_AIR_TEMP_CONTROL);
    ac_info(WARM_AIR_CONTROL);  // nothing waits for it
    clk.advance(10000);
    to = of(EVENT_APP_TSC_TIMEOUT);
    ASSERT_EQ(1u, to.size());
    id = SIG_LIGHT_BLINK;
    EXPECT_EQ(0, memcmp(&id, to[0].bytes.data(), sizeof id));
    // The feedback for the other command at 4800 ms neither ends nor prolongs this wait.
    EXPECT_EQ(t0 + 5000, to[0].at_ms);
}

TEST_F(Tsc, RemoteControlTimeoutFromThePlatformFile)
{
    start("", "", "<config><key name=\"remote_control_timeout\">3</key></config>");
    EXPECT_EQ(3000, t->remote_ctrl_timeout);
    ctrl(WARM_AIR_CONTROL, 1);
    clk.advance(3000);
    ASSERT_EQ(1u, of(EVENT_APP_TSC_TIMEOUT).size());
    EXPECT_EQ(3000, of(EVENT_APP_TSC_TIMEOUT)[0].at_ms);
    // Reloaded on the platform's update; a file that cannot be parsed or a
    // value that makes no time-out keeps the last one.
    struct row {
        const char *text;
        int want;
    } rows[] = {
        {"<config><key name=\"remote_control_timeout\">30</key></config>", 30000},
        {"<config><key name=\"remote_control_timeout\">1</key></config>", 1000},
        {"<config><key", 1000},
        {"<config><key name=\"other\">3</key></config>", 1000},
        {"<config><key name=\"remote_control_timeout\">0</key></config>", 1000},
        {"<config><key name=\"remote_control_timeout\">-4</key></config>", 1000},
        {"<config><key name=\"remote_control_timeout\">3000000</key></config>", 1000},
        {"<config><key name=\"remote_control_timeout\">0x10</key></config>", 16000},
    };
    for (const auto &r : rows) {
        write_inspector(r.text);
        inspec_update();
        EXPECT_EQ(r.want, t->remote_ctrl_timeout) << r.text;
    }
    // Other updates do not reread it.
    write_inspector("<config><key name=\"remote_control_timeout\">7</key></config>");
    event_vyk_update u{};
    u.up = REMOTE_UP_CFG_SYS;
    event_post<EVENT_APP_VYK_REMOTE_UPDATE>(u);
    EXPECT_EQ(16000, t->remote_ctrl_timeout);
    // One read at start and one for each of the eight rows, which includes the texts that are
    // refused.
    EXPECT_GE(rt_log_count("config file is [" + inspector_path + "]."), 9);
}

TEST_F(Tsc, EndOfLineTestHoldsFramesNotTimeOuts)
{
    start();
    running();
    ctrl(EN_LIMIT);
    // The first TSC1 frame, due at 10 ms, is out and the timer is armed for the next when the test
    // begins.
    clk.advance(100);
    eol_start();
    g_seen.clear();
    clk.advance(30000);
    EXPECT_TRUE(of(EVENT_APP_VYK_TORQUE_LIMIT).empty());  // not re-armed
    ctrl(AIR_CONDITIONER_CONTROL, 1);
    ctrl(PARK_AIR_AUTO_CONTROL, 1);
    EXPECT_TRUE(of(EVENT_APP_VYK_SIGLIGHT_BLINK).empty());
    EXPECT_TRUE(of(EVENT_APP_VYK_AC_CTRL).empty());
    // The held commands still return the proc to its rest state, so no half-built frame waits for
    // the end of the test.
    EXPECT_EQ(tsc::DEFAULT, t->msg_type);
    // a torque command now starts no time-out of its own
    ctrl(SET_TORQUE_LIMIT, 0, 0, 60);
    // The two waiting entries come from the air conditioner commands above; the torque command
    // adds none.
    EXPECT_EQ(2, hashlist_size(t->timeout_list));
    clk.advance(5000);
    EXPECT_EQ(2u, of(EVENT_APP_TSC_TIMEOUT).size());
    EXPECT_TRUE(of(EVENT_APP_VYK_TORQUE_LIMIT).empty());
    // door frames are not part of the test's hold
    g_seen.clear();
    ctrl(DOOR_CONTROL, 0, 0, 0, 1);
    clk.advance(5000);
    EXPECT_EQ(4u, of(EVENT_APP_VYK_DOORLOCK_CTL).size());
}

TEST_F(Tsc, FourGTorqueValue)
{
    start("", "<array name=\"vyk\"><key name=\"torque_limit_4g_en\">1</key>"
              "<key name=\"torque_limit_4g_value\">40</key></array>");
    EXPECT_EQ(1, t->torque_limit_4g_en);
    // The configured 40 is stored with the same offset as a commanded torque: 40 + 125 = 165.
    EXPECT_EQ(165, t->torque_limit_4g_value);
    running();
    ctrl(EN_LIMIT);
    clk.advance(10);
    // Sent between the first and second frame of a running series. The value is looked up anew for
    // each frame, so the second one carries 165 without a new command.
    antenna(ANTENNA_OPEN);
    clk.advance(5000);
    auto f = of(EVENT_APP_VYK_TORQUE_LIMIT);
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ(tsc1(true, false, 64255, 250), f[0].bytes);
    // The 4G value replaces the torque byte only; the limited bits stay clear because no torque or
    // speed limit is on.
    EXPECT_EQ(tsc1(true, false, 64255, 165), f[1].bytes);
    // New values through the configuration, taken on their commands.
    config_manager_set_value_int(octstr_imm("vyk.torque_limit_4g_value"), 20);
    ctrl(TORQUE_LIMIT_4G_VALUE);
    // Stored before the next frame but not taken yet: that frame still uses the 4G value, now 20 +
    // 125 = 145, until TORQUE_LIMIT_4G_EN makes the proc read the switch.
    config_manager_set_value_int(octstr_imm("vyk.torque_limit_4g_en"), 0);
    g_seen.clear();
    clk.advance(10);
    EXPECT_EQ(tsc1(true, false, 64255, 145), of(EVENT_APP_VYK_TORQUE_LIMIT)[0].bytes);
    ctrl(TORQUE_LIMIT_4G_EN);
    g_seen.clear();
    clk.advance(10);
    // With the 4G limit off the frame returns to the normal torque limit of 250, although the
    // antenna is still open.
    EXPECT_EQ(tsc1(true, false, 64255, 250), of(EVENT_APP_VYK_TORQUE_LIMIT)[0].bytes);
}

TEST_F(Tsc, LimitsFromTheConfigurationAtPrepare)
{
    // The letter case of "TRUE" does not matter. The stored speed of 9600 goes into the frame even
    // with its switch false; the limited bits are set here by the torque switch.
    start("", "<array name=\"vyk\"><key name=\"torque_limit_send_en\">true</key>"
              "<key name=\"torque_limit_en\">TRUE</key><key name=\"speed_limit_en\">false</key>"
              "<key name=\"torque_limit\">185</key><key name=\"speed_limit\">9600</key></array>");
    // No EN_LIMIT is sent: sending was switched on by the stored key, so power mode alone starts
    // the TSC1 series.
    running();
    clk.advance(10);
    auto f = of(EVENT_APP_VYK_TORQUE_LIMIT);
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(tsc1(true, true, 9600, 185), f[0].bytes);
}

TEST_F(Tsc, NonPositiveStoredLimitsAreNotTaken)
{
    // Zero and negative limits leave the defaults in place. A 4G value of 0 stays 0 and does not
    // become 125, and "yes" counts as true for the sending switch.
    start("", "<array name=\"vyk\"><key name=\"torque_limit_send_en\">yes</key>"
              "<key name=\"torque_limit\">0</key><key name=\"speed_limit\">-5</key>"
              "<key name=\"torque_limit_4g_value\">0</key></array>");
    EXPECT_EQ(250, t->torque_limit);
    EXPECT_EQ(64255, t->speed_limit);
    EXPECT_EQ(0, t->torque_limit_4g_value);
    EXPECT_EQ(1, t->ctrl_mode.torque_send_en);
}

}  // namespace
