// Fatigue driving, accident doubt and the air-conditioner state on the fake
// seam: logins and logouts, the rest rule and its mirror as tables, hours of
// driving on the driven clock with event 16, the accident-doubt ring and its
// records, the air-conditioner reports and the last-state answers.
#include <gtest/gtest.h>

#include "inspector_fixture.h"
#include "telematics/inspector/inspector_fatigue.h"

namespace {

using namespace insp_test;

const time_t jan1 = 1767225600;  // 2026-01-01 00:00:00 UTC

time_t hms(int day, int h, int m, int s)
{
    return jan1 + day * 86400 + h * 3600 + m * 60 + s;
}

void driver(int st, uint32_t id)
{
    event_proc_http_server_driver_info d{};
    d.st = static_cast<driver_st>(st);
    d.uuid = static_cast<int>(id);
    event_post<EVENT_PROC_HTTP_SERVER_DRIVER_INFO>(d);
}

void ign(int v)
{
    event_app_sw s{};
    s.code = SW_IGN;
    s.val = static_cast<sw_val>(v);
    event_post<EVENT_APP_SW>(s);
}

// Driving-event records with flag bit n since the start of out().
int events(int n, size_t from = 0)
{
    char flag[9];
    snprintf(flag, sizeof flag, "%08x", 1u << n);
    int c = 0;
    for (size_t i = from; i < out().size(); i++) {
        const std::string &l = out()[i];
        size_t at = l.find(" 0FB1 ");
        if (at != std::string::npos && l.compare(at + 6, 8, flag) == 0)
            c++;
    }
    return c;
}

void set_wall(time_t t)
{
    clk().wall_at_set = t;
    clk().wall_set_ms = clk().now_ms;
}

void run_s(long seconds)
{
    advance(clk().now_ms + seconds * 1000);
}

struct fixture {
    proc_inspector *p = nullptr;
    insp_fatigue_driving *d = nullptr;
    explicit fixture(const std::string &inspection = sample_inspection())
    {
        setup();
        write_inspection(inspection);
        p = make_proc();
        if (p)
            d = detector<insp_fatigue_driving>(p, db_fatigue_driving_speed_calc);
        out().clear();
    }
    driver_st_record *rec(uint32_t id)
    {
        return static_cast<driver_st_record *>(hashlist_find_int(d->driver_list, int(id)));
    }
};

TEST(InspectorFatigue, LoginsEvictionAndTheClockRule)
{
    fixture f;
    ASSERT_NE(nullptr, f.d);
    set_wall(1441036800);  // not past the set-clock floor
    driver(LOGIN, 7);
    driver(LOGOUT, 7);
    EXPECT_EQ(1, events(2));
    EXPECT_EQ(1, events(3));
    EXPECT_NE(std::string::npos, out()[0].find("00000007", out()[0].size() - 8));
    EXPECT_EQ(0, f.d->driver_cnt);
    set_wall(hms(0, 8, 0, 0));
    driver(LOGOUT, 99);  // unknown: the event only
    EXPECT_EQ(2, events(3));
    EXPECT_EQ(0, f.d->driver_cnt);
    driver(LOGIN, 0);
    driver(LOGIN, 0xFFFFFFFF);
    driver(LOGIN, 2);
    EXPECT_EQ(3, f.d->driver_cnt);
    EXPECT_EQ(0u, f.d->first_driver_id);
    ASSERT_NE(nullptr, f.rec(0xFFFFFFFF));
    EXPECT_EQ(0, f.rec(0)->sign_in_st);  // signed out by the next login
    EXPECT_EQ(hms(0, 8, 0, 0), f.rec(0)->sign_out_time);
    EXPECT_EQ(1, f.rec(2)->sign_in_st);
    // moving (never stopped yet): the newcomer's continuous driving starts now
    EXPECT_EQ(1, f.rec(2)->fatigue_pro);
    EXPECT_EQ(hms(0, 8, 0, 0), f.rec(2)->virtual_sign_in_time);
    driver(LOGIN, 4);  // a fourth evicts the first, and is the next to go
    EXPECT_EQ(3, f.d->driver_cnt);
    EXPECT_EQ(nullptr, f.rec(0));
    EXPECT_EQ(4u, f.d->first_driver_id);
    driver(LOGIN, 5);
    EXPECT_EQ(nullptr, f.rec(4));
    EXPECT_NE(nullptr, f.rec(2));
    EXPECT_EQ(5u, f.d->first_driver_id);
    // a known driver again: signed in, the others out
    run_s(10);
    driver(LOGIN, 2);
    EXPECT_EQ(1, f.rec(2)->sign_in_st);
    EXPECT_EQ(0, f.rec(5)->sign_in_st);
    EXPECT_EQ(hms(0, 8, 0, 10), f.rec(2)->sign_in_time);
    driver(LOGIN, 2);  // the same state: nothing
    EXPECT_EQ(3, f.d->driver_cnt);
    // while stopped: no driving start
    ign(1);
    ign(0);
    EXPECT_EQ(1, f.d->stop_status);
    EXPECT_EQ(hms(0, 8, 0, 10), f.rec(2)->stop_drive_time);
    driver(LOGIN, 6);
    EXPECT_EQ(0, f.rec(6)->fatigue_pro);
    EXPECT_EQ(0, f.rec(6)->start_drive_time);
    // a flood of logins keeps three records
    for (uint32_t id = 100; id < 400; id++)
        driver(LOGIN, id);
    EXPECT_EQ(3, f.d->driver_cnt);
    EXPECT_EQ(3, hashlist_size(f.d->driver_list));
}

TEST(InspectorFatigue, RestRuleAndItsMirror)
{
    fixture f;
    ASSERT_NE(nullptr, f.d);
    insp_fatigue_driving *d = f.d;
    d->day_start_time_h = 6;
    d->night_start_time_h = 22;
    struct rest {
        time_t stop, start;
        bool rested;
    } rests[] = {
        {hms(0, 21, 50, 0), hms(0, 22, 5, 0), false},    // 5 min after night start short of 10
        {hms(0, 21, 50, 0), hms(0, 22, 15, 0), true},    // 25 min: 15 after night start
        {hms(0, 21, 30, 0), hms(0, 22, 0, 1), true},     // 20 min before night start suffice
        {hms(0, 12, 0, 0), hms(0, 12, 20, 0), false},    // in the day: more than 20 min
        {hms(0, 12, 0, 0), hms(0, 12, 20, 1), true},
        {hms(0, 23, 0, 0), hms(0, 23, 20, 0), false},    // in the night, same date
        {hms(0, 23, 0, 0), hms(0, 23, 20, 1), true},
        {hms(0, 23, 50, 0), hms(1, 0, 5, 0), false},     // next date before its day start
        {hms(0, 23, 50, 0), hms(1, 6, 0, 1), true},      // next date after its day start
        {hms(0, 5, 50, 0), hms(0, 6, 5, 0), false},      // early morning: 5 of 10 min owed
        {hms(0, 5, 50, 0), hms(0, 6, 15, 0), true},
        {hms(0, 5, 0, 0), hms(0, 6, 0, 1), true},        // an hour before day start
        {hms(0, 3, 0, 0), hms(0, 3, 20, 1), true},       // all before day start
        {hms(0, 3, 0, 0), hms(0, 3, 20, 0), false},
        {hms(0, 12, 0, 0), hms(0, 12, 0, 0), false},     // no break
        {hms(0, 12, 0, 0), hms(0, 11, 0, 0), false},
    };
    for (const rest &r : rests)
        EXPECT_EQ(r.rested, drive_has_relaxed(d, r.stop, r.start)) << r.stop << " " << r.start;
    struct span {
        time_t v, now;
        bool fatigued;
    } spans[] = {
        {hms(0, 8, 0, 0), hms(0, 12, 0, 0), false},      // day: more than 4 h
        {hms(0, 8, 0, 0), hms(0, 12, 0, 1), true},
        {hms(0, 20, 0, 0), hms(0, 22, 30, 0), false},    // 2 h of day, half the night limit owed
        {hms(0, 20, 0, 0), hms(1, 0, 0, 0), true},
        {hms(0, 17, 0, 0), hms(0, 22, 0, 1), true},      // 5 h of day before night start
        {hms(0, 3, 0, 0), hms(0, 6, 30, 0), false},      // 3 h of night: a quarter owed
        {hms(0, 3, 0, 0), hms(0, 7, 0, 0), true},
        {hms(0, 1, 0, 0), hms(0, 5, 0, 0), false},       // all before day start
        {hms(0, 1, 0, 0), hms(0, 5, 0, 1), true},
        {hms(0, 23, 0, 0), hms(1, 3, 0, 0), false},      // night into the next date
        {hms(0, 23, 0, 0), hms(1, 3, 0, 1), true},
        {hms(0, 23, 59, 0), hms(1, 6, 0, 1), true},      // past the next day start: at once
        {hms(0, 22, 30, 0), hms(0, 23, 30, 0), false},
    };
    for (const span &s : spans)
        EXPECT_EQ(s.fatigued, drive_is_fatigued(d, s.v, s.now)) << s.v << " " << s.now;
}

TEST(InspectorFatigue, FourHoursAndASecondOnTheDefaultsRaiseEventSixteenOnce)
{
    fixture f;
    ASSERT_NE(nullptr, f.d);
    set_wall(hms(0, 0, 10, 0));
    ign(1);
    post_signal("speed", CANSIG_NORMAL, 50.0, 0);
    driver(LOGIN, 7);
    run_s(14400);
    EXPECT_EQ(0, events(16));  // exactly 4 h
    run_s(2);
    EXPECT_EQ(1, events(16));
    run_s(3600);
    EXPECT_EQ(1, events(16));  // still fatigued: once
    // a rest of exactly 20 min does not clear it
    ign(0);
    run_s(1200);
    ign(1);
    post_signal("speed", CANSIG_NORMAL, 50.0, 0);
    run_s(14402);
    EXPECT_EQ(1, events(16));
    // 20 min 1 s does: the next 4 h 1 s raise it again
    ign(0);
    run_s(1201);
    ign(1);
    post_signal("speed", CANSIG_NORMAL, 50.0, 0);
    run_s(2);
    EXPECT_EQ(0, f.rec(7)->fatigue);
    run_s(14398);
    EXPECT_EQ(1, events(16));
    run_s(4);
    EXPECT_EQ(2, events(16));
}

// The stopped state on a 60 s hold below 5 km/h, samples at their own times.
struct stop_fixture : fixture {
    stop_fixture()
        : fixture(with_stop_hold())
    {
    }
    static std::string with_stop_hold()
    {
        std::string s = sample_inspection();
        const std::string at = "<array name=\"FatigueDriving\">";
        size_t i = s.find(at);
        if (i != std::string::npos)
            s.insert(i + at.size(), "<key name=\"speed_thr\">5</key>"
                                    "<key name=\"speed_duration\">60</key>");
        return s;
    }
    // A sample at that time; the driven clock runs with samples that move on
    // (a sample before the last is a step back of the wall clock).
    void speed(double v, time_t sec, long usec)
    {
        timeval tv{sec, usec};
        long ms = static_cast<long>(sec - last.tv_sec) * 1000 + (usec - last.tv_usec) / 1000;
        if (last.tv_sec && ms > 0)
            advance(clk().now_ms + ms);
        last = tv;
        post_signal("speed", CANSIG_NORMAL, v, 0, &tv);
    }
    timeval last{};
};

TEST(InspectorFatigue, StopCountsTheWholeSecondsOfTheDifference)
{
    stop_fixture f;
    ASSERT_NE(nullptr, f.d);
    ASSERT_EQ(60, f.d->speed_duration);
    ign(1);
    time_t t = hms(0, 8, 0, 0);
    f.speed(50, t, 0);
    EXPECT_EQ(0, f.d->stop_status);
    // 59.2 s below the threshold (60 whole-second fields apart): not yet
    f.speed(0, t + 10, 900000);
    f.speed(0, t + 70, 100000);
    EXPECT_EQ(0, f.d->stop_status);
    f.speed(0, t + 70, 900000);  // 60.0 s
    EXPECT_EQ(1, f.d->stop_status);
}

// A step of the wall clock while a driver drives (forward 4 h or 10 s, back
// an hour) neither adds driving nor takes any away: the fatigue event comes
// after 4 h of driving on the steady clock.
TEST(InspectorFatigue, ContinuousDrivingFollowsAClockStep)
{
    for (long step : {4 * 3600L, 10L, -3600L}) {
        SCOPED_TRACE(step);
        fixture f;
        ASSERT_NE(nullptr, f.d);
        set_wall(hms(0, 8, 0, 0));
        ign(1);
        post_signal("speed", CANSIG_NORMAL, 50, 0);
        driver(LOGIN, 2);
        ASSERT_NE(nullptr, f.rec(2));
        size_t from = out().size();
        run_s(600);
        set_wall(clk().wall_at_set + 600 + step);
        run_s(14400 - 600 - 10);
        EXPECT_EQ(0, events(16, from)) << "fatigued before 4 h of driving";
        run_s(20);
        EXPECT_EQ(1, events(16, from)) << "not fatigued after 4 h of driving";
        ign(0);
        driver(LOGOUT, 2);
    }
}

TEST(InspectorFatigue, StopIsSeenAfterTheClockStepsBack)
{
    stop_fixture f;
    ASSERT_NE(nullptr, f.d);
    ign(1);
    time_t t = hms(0, 8, 0, 0);
    f.speed(50, t, 0);
    f.speed(0, t + 1, 0);
    // the clock steps back an hour while the vehicle stands: the hold
    // restarts at the first sample after the step and ends 60 s later
    for (int s = 0; s < 60; s++)
        f.speed(0, t - 3600 + s, 0);
    EXPECT_EQ(0, f.d->stop_status);
    f.speed(0, t - 3600 + 60, 0);
    EXPECT_EQ(1, f.d->stop_status);
}

TEST(InspectorFatigue, DrivingBegunTheDayBeforeRaisesAtTheFirstCheckAfterMidnight)
{
    fixture f;
    ASSERT_NE(nullptr, f.d);
    set_wall(hms(0, 23, 0, 0));
    ign(1);
    post_signal("speed", CANSIG_NORMAL, 50.0, 0);
    driver(LOGIN, 9);
    run_s(3599);
    EXPECT_EQ(0, events(16));
    run_s(3);
    EXPECT_EQ(1, events(16));
    EXPECT_GT(f.rec(9)->fatigue_occur_time, hms(1, 0, 0, 0));
    EXPECT_LE(f.rec(9)->fatigue_occur_time, hms(1, 0, 0, 2));
}

TEST(InspectorFatigue, LimitsOfZeroOrLessKeepThePreviousValue)
{
    std::string s = sample_inspection();
    size_t at = s.find("<key name=\"day_continue_drive_time\">240</key>");
    ASSERT_NE(std::string::npos, at);
    s.replace(at, strlen("<key name=\"day_continue_drive_time\">240</key>"),
              "<key name=\"day_continue_drive_time\">0</key>"
              "<key name=\"night_least_relax_time\">-5</key><key name=\"speed_thr\">3</key>");
    setup();
    write_text(platform_file(),
               "<config><array name=\"FatigueDriving\"><key name=\"night_continue_drive_time\">"
               "nan</key><key name=\"day_least_relax_time\">30</key></array></config>");
    fixture f(s);
    ASSERT_NE(nullptr, f.d);
    EXPECT_DOUBLE_EQ(14400.0, f.d->day_continue_drive_time);
    EXPECT_DOUBLE_EQ(1200.0, f.d->night_least_relax_time);
    EXPECT_DOUBLE_EQ(14400.0, f.d->night_continue_drive_time);
    EXPECT_DOUBLE_EQ(1800.0, f.d->day_least_relax_time);
    EXPECT_DOUBLE_EQ(3.0, f.d->speed_thr);
    EXPECT_LE(2, rt_log_count("FatigueDriving: "));  // "nan" may not read as a number at all
}

}  // namespace

// ------------------------------------------------------------ accident doubt

namespace {

std::vector<std::string> &records()
{
    static std::vector<std::string> v;
    return v;
}

void on_record(rtu_event *ev, void *)
{
    auto *r = reinterpret_cast<event_proc_inspector_accident_doubt *>(ev->data);
    records().push_back(std::string(octstr_get_cstr(r->accident_doubt_data),
                                    octstr_len(r->accident_doubt_data)));
}

void record_doubts()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    rtu_module *m = rtu_module_create("adrec", "recorder", "vyk");
    ASSERT_NE(nullptr, m);
    rtu_module_register_event(m, EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT, on_record, nullptr);
}

uint8_t at(const std::string &r, int i)
{
    return static_cast<uint8_t>(r[static_cast<size_t>(i)]);
}

// The record's fixed layout: marks, length, reserve, 18 zero bytes, status
// bits 0 to 2 clear, the check byte.
void check_layout(const std::string &r)
{
    ASSERT_EQ(241u, r.size());
    EXPECT_EQ(0x55, at(r, 0));
    EXPECT_EQ(0x7A, at(r, 1));
    EXPECT_EQ(0x10, at(r, 2));
    EXPECT_EQ(234, at(r, 3) << 8 | at(r, 4));
    EXPECT_EQ(0, at(r, 5));
    for (int i = 12; i < 30; i++)
        EXPECT_EQ(0, at(r, i));
    for (int k = 0; k < 100; k++)
        EXPECT_EQ(0, at(r, 31 + 2 * k) & 0x07);
    uint8_t x = 0;
    for (int i = 0; i < 240; i++)
        x ^= at(r, i);
    EXPECT_EQ(x, at(r, 240));
}

int samples(const std::string &r)
{
    int n = 0;
    while (n < 100 && (at(r, 30 + 2 * n) || at(r, 31 + 2 * n)))
        n++;
    for (int k = n; k < 100; k++)
        if (at(r, 30 + 2 * k) || at(r, 31 + 2 * k))
            return -1;  // a gap: not newest first
    return n;
}

uint32_t be32(const std::string &r, int i)
{
    return uint32_t(at(r, i)) << 24 | uint32_t(at(r, i + 1)) << 16 | uint32_t(at(r, i + 2)) << 8 |
           at(r, i + 3);
}

}  // namespace

TEST(InspectorAccidentDoubt, OneRecordPerStopNewestFirst)
{
    fixture f;
    ASSERT_NE(nullptr, f.p);
    record_doubts();
    records().clear();
    event_app_gps_data g{};
    g.lat = -22.5;
    g.lon = 116.25;
    g.altitude = -3;
    event_post<EVENT_APP_GPS_DATA>(g);
    // ignition on, 5 s of driving, ignition off: 25 samples, then 75 zero
    ign(1);
    post_signal("speed", CANSIG_NORMAL, 40.7, 0);
    advance(clk().now_ms + 5000);
    ign(0);
    run_s(2);
    ASSERT_EQ(1u, records().size());
    const std::string r = records()[0];
    check_layout(r);
    EXPECT_EQ(25, samples(r));
    EXPECT_EQ(40, at(r, 30));
    EXPECT_EQ(0, at(r, 31));
    EXPECT_EQ(static_cast<uint32_t>(116.25 * 600000), be32(r, 230));
    EXPECT_EQ(static_cast<uint32_t>(static_cast<int32_t>(-22.5 * 600000)), be32(r, 234));
    EXPECT_EQ(0, at(r, 238) << 8 | at(r, 239));  // negative altitude as 0
    // still stopped: nothing more; on and off again with no sample: none
    run_s(5);
    ign(1);
    ign(0);
    run_s(2);
    EXPECT_EQ(1u, records().size());
    // a long drive, brake and lamps, then a stop by speed after Parking's wait
    ign(1);
    post_signal("low_beam_head_light", CANSIG_NORMAL, 1, 1);
    post_signal("left_turn_light", CANSIG_NORMAL, 1, 1);
    post_signal("right_turn_light", CANSIG_DEFAULT, 1, 1);  // default: not taken
    for (int i = 0; i < 60; i++) {
        post_signal("speed", CANSIG_NORMAL, 300.0, 0);  // above 8 bits: truncated
        run_s(1);
    }
    post_signal("brake_switch", CANSIG_NORMAL, 1, 1);
    post_signal("speed", CANSIG_DEFAULT, 0, 0x1FE);  // the raw value, 8 bits
    run_s(1);
    for (int i = 0; i < 12 && records().size() == 1; i++) {
        post_signal("speed", CANSIG_NORMAL, 0.0, 0);
        run_s(1);
    }
    run_s(1);
    ASSERT_EQ(2u, records().size());
    const std::string s = records()[1];
    check_layout(s);
    EXPECT_EQ(100, samples(s));
    // the newest are Parking's wait at speed 0, braking, low beam and left lamp
    EXPECT_EQ(0, at(s, 30));
    EXPECT_EQ(0x80 | 0x40 | 0x08, at(s, 31));
    // the oldest still the drive: 300 truncated to 8 bits, no brake yet
    EXPECT_EQ(300 & 0xFF, at(s, 30 + 2 * 99));
    EXPECT_EQ(0x40 | 0x08, at(s, 31 + 2 * 99));
    int zero_speed = 0;
    for (int k = 0; k < 100; k++)
        zero_speed += at(s, 30 + 2 * k) == 0;
    EXPECT_GE(zero_speed, 45);
    EXPECT_LE(zero_speed, 70);
    // the platform side's decoder takes both records
    std::string lines;
    for (const std::string &rec : records())
        lines += "doubt 0 " + hex(rec.data(), static_cast<int>(rec.size())) + "\n";
    std::string file = rt_dir() + "doubts.txt";
    write_text(file, lines);
    std::string cmd = "/usr/bin/python3 " + std::string(KXB_SOURCE_DIR) +
                      "/tests/peers/inspector_bodies.py " + file + " > /dev/null";
    EXPECT_EQ(0, system(cmd.c_str()));
}

TEST(InspectorAccidentDoubt, NoParkingSectionNoRecord)
{
    std::string s = sample_inspection();
    size_t a = s.find("  <array name=\"Parking\">");
    ASSERT_NE(std::string::npos, a);
    size_t b = s.find("</array>", a);
    s.erase(a, b + 9 - a);
    fixture f(s);
    ASSERT_NE(nullptr, f.p);
    record_doubts();
    records().clear();
    ign(1);
    post_signal("speed", CANSIG_NORMAL, 40.0, 0);
    run_s(5);
    ign(0);
    run_s(5);
    EXPECT_EQ(0u, records().size());
}

// ------------------------------------------------------------ air conditioner

namespace {

std::vector<std::string> &ac_infos()
{
    static std::vector<std::string> v;
    return v;
}

void on_ac_info(rtu_event *ev, void *)
{
    auto *a = reinterpret_cast<event_app_ac_info *>(ev->data);
    ac_infos().push_back(fmt("%d %04X %d %g", static_cast<int>(a->item),
                             static_cast<unsigned>(a->id), a->data, a->value));
}

void record_ac()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    rtu_module *m = rtu_module_create("acrec", "recorder", "vyk");
    ASSERT_NE(nullptr, m);
    rtu_module_register_event(m, EVENT_APP_AC_INFO, on_ac_info, nullptr);
}

// The extended events since `from`: "1:21:01" (reserve, bit, data hex).
std::vector<std::string> extended(size_t from)
{
    std::vector<std::string> v;
    for (size_t i = from; i < out().size(); i++) {
        const std::string &l = out()[i];
        size_t at = l.find(" 0FB1 ");
        if (at == std::string::npos || l.compare(at + 6, 8, "80000000") != 0)
            continue;
        std::string h = l.substr(at + 6);
        uint32_t r1 = static_cast<uint32_t>(strtoul(h.substr(64, 8).c_str(), nullptr, 16));
        uint32_t r2 = static_cast<uint32_t>(strtoul(h.substr(72, 8).c_str(), nullptr, 16));
        int which = r1 ? 1 : 2;
        uint32_t r = r1 ? r1 : r2;
        int bit = 0;
        while (bit < 31 && !(r >> bit & 1))
            bit++;
        v.push_back(fmt("%d:%d:%s", which, bit, h.substr(80).c_str()));
    }
    return v;
}

}  // namespace

TEST(InspectorAirConditioner, ItemsRangesAndChanges)
{
    fixture f;
    ASSERT_NE(nullptr, f.p);
    record_ac();
    ign(1);
    ac_infos().clear();
    struct step {
        const char *sig;
        double value;
        uint32_t orig;
        const char *ext;  // null: nothing reported
        const char *info;
    } steps[] = {
        {"ac_temp", 17.0, 34, "1:24:00", "3 B009 0 17"},
        {"ac_temp", 22.5, 45, "1:24:0b", "3 B009 11 22.5"},
        {"ac_temp", 33.0, 66, "1:24:20", "3 B009 32 33"},
        {"ac_temp", 33.5, 67, nullptr, nullptr},
        {"ac_temp", 30.0, 66, nullptr, nullptr},  // the same raw value
        {"park_ac_temp", 20.0, 40, "1:31:06", "11 B0AB 6 20"},
        {"cab_temp", -40.0, 0, "2:1:00", nullptr},
        {"cab_temp", 210.0, 250, "2:1:fa", nullptr},
        {"cab_temp", 210.5, 251, nullptr, nullptr},
        {"ac_status", 1, 1, "1:21:01", "0 B006 1 1"},
        {"ac_status", 1, 1, nullptr, nullptr},
        {"ac_status", 2, 2, nullptr, nullptr},
        {"ac_blow_rate", 13, 13, "1:23:0d", "2 B008 13 13"},
        {"ac_blow_rate", 14, 14, nullptr, nullptr},
        {"warm_air_temp", 7, 7, "1:29:07", "9 B0A9 7 7"},
        {"park_ac_blow_rate", 3, 3, "2:0:03", "12 B0AC 3 3"},
        {"park_ac_auto_status", 1, 1, "2:6:01", "14 B0AD 1 1"},
        {"ac_ventilation_status", 1, 1, "2:7:01", "15 B0AE 1 1"},
        {"ac_circle_mode_status", 0, 0, "1:25:00", "4 B0A0 0 0"},
        {"ac_AC_mode_status", 1, 1, "1:26:01", "5 B0A5 1 1"},
        {"ac_auto_mode_status", 1, 1, "1:27:01", "6 B0A6 1 1"},
        {"warm_air_blower_status", 1, 1, "1:28:01", "8 B0A8 1 1"},
        {"park_ac_status", 1, 1, "1:30:01", "10 B0AA 1 1"},
        // defrost, then another mode under the defrost id, then the mode id
        {"ac_mode_status", 4, 4, "1:22:04", "1 B0A7 4 4"},
        {"ac_mode_status", 0, 0, "1:22:00", "1 B0A7 0 0"},
        {"ac_mode_status", 2, 2, "1:22:02", "1 B007 2 2"},
        {"ac_mode_status", 5, 5, nullptr, nullptr},
    };
    for (const step &s : steps) {
        size_t e0 = out().size(), i0 = ac_infos().size();
        post_signal(s.sig, CANSIG_NORMAL, s.value, s.orig);
        std::vector<std::string> got = extended(e0);
        SCOPED_TRACE(std::string(s.sig) + " " + std::to_string(s.value));
        if (s.ext) {
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(s.ext, got[0]);
        } else {
            EXPECT_EQ(0u, got.size());
        }
        if (s.info) {
            ASSERT_EQ(i0 + 1, ac_infos().size());
            EXPECT_EQ(s.info, ac_infos().back());
        } else {
            EXPECT_EQ(i0, ac_infos().size());
        }
    }
    // a default sample is not taken; ignition on resets the state
    size_t e0 = out().size();
    post_signal("ac_status", CANSIG_DEFAULT, 0, 0);
    EXPECT_EQ(0u, extended(e0).size());
    ign(0);
    ign(1);
    e0 = out().size();
    post_signal("ac_status", CANSIG_NORMAL, 1, 1);
    EXPECT_EQ(1u, extended(e0).size());
    EXPECT_EQ(2, rt_log_count("report extend event2  1"));
    EXPECT_GE(rt_log_count("report extend event1 21"), 2);
}

TEST(InspectorAirConditioner, LastStateAnswers)
{
    fixture f;
    ASSERT_NE(nullptr, f.p);
    record_ac();
    ign(1);
    post_signal("ac_status", CANSIG_NORMAL, 1, 1);
    post_signal("ac_temp", CANSIG_NORMAL, 22.5, 45);
    post_signal("ac_mode_status", CANSIG_NORMAL, 4, 4);
    struct ask {
        int type;
        const char *ext;
        const char *info;
    } asks[] = {
        {AC_ON_OFF_TYPE, "1:21:01", "0 B006 1 1"},
        {AC_MODE_TYPE, "1:22:04", "1 B0A7 4 4"},
        {DEFROST_ON_OFF_TYPE, "1:22:04", "1 B0A7 4 4"},
        {AC_TEMP_TYPE, "1:24:0b", "3 B009 11 22.5"},
        {AC_LEVEL_TYPE, "1:23:ff", "2 B008 255 255"},  // never reported since ignition on
        {PARK_AC_TEMP_TYPE, "1:31:00", "11 B0AB 0 0"},
        {VENTILATION_ON_OFF_TYPE, "2:7:ff", "15 B0AE 255 255"},
        {ASK_TEMP_TYPE, nullptr, nullptr},
        {99, nullptr, nullptr},
    };
    for (const ask &a : asks) {
        size_t e0 = out().size(), i0 = ac_infos().size();
        event_app_sdcv_report r{};
        r.type = static_cast<ac_type>(a.type);
        event_post<EVENT_APP_SDCV_REPORT>(r);
        SCOPED_TRACE(a.type);
        std::vector<std::string> got = extended(e0);
        if (a.ext) {
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(a.ext, got[0]);
            ASSERT_EQ(i0 + 1, ac_infos().size());
            EXPECT_EQ(a.info, ac_infos().back());
        } else {
            EXPECT_EQ(0u, got.size());
            EXPECT_EQ(i0, ac_infos().size());
        }
    }
    EXPECT_EQ(2, rt_log_count("unrecognized sdcv type"));
    struct tmo {
        remote_ctrl_id id;
        const char *ext;
    } tmos[] = {
        {AIR_CONDITIONER_CONTROL_ID, "1:21:01"},
        {AIR_CONDITIONER_DEFROST_CONTROL_ID, "1:22:04"},
        {AIR_CONDITIONER_TEMP_CONTROL_ID, "1:24:0b"},
        {PARK_AIR_BLOW_RATE_CONTROL_ID, "2:0:ff"},
        {DOOR_CONTROL_ID, nullptr},
        {SIG_LIGHT_BLINK_ID, nullptr},
        {EN_SPEED_LIMIT_ID, nullptr},
    };
    for (const tmo &t : tmos) {
        size_t e0 = out().size();
        event_app_tsc_timeout r{};
        r.id = t.id;
        event_post<EVENT_APP_TSC_TIMEOUT>(r);
        std::vector<std::string> got = extended(e0);
        SCOPED_TRACE(static_cast<int>(t.id));
        if (t.ext) {
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(t.ext, got[0]);
        } else {
            EXPECT_EQ(0u, got.size());
        }
    }
    EXPECT_EQ(1, rt_log_count("Tsc timeout  report extend[1] the last status event [0]"));
}
