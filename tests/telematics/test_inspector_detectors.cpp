// The inspector's driving-event and vehicle-state detectors in-process: both
// settings tables with their scalings and the defaults that missing keys
// keep, settings that would divide by zero or never end, the log lines that
// are all some detectors give, and the pool staying flat under hostile
// input into every detector. Their records are checked against the oracle
// by the timelines (test_inspector_timelines.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "../runtime/support_rt.h"
#include "inspector_fixture.h"
#include "telematics/inspector/inspector_fatigue.h"
#include "vehicle/can_filter/can_filter.h"

namespace {

using namespace insp_test;

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Every detector, each parameter on a signal of its own name, with `extra`
// keys per section (detector name -> key text).
std::string every_detector(const std::map<std::string, std::string> &extra)
{
    std::string s = "<config>";
    for (int i = 0; inspection_infos[i].name; i++) {
        const inspection_info &row = inspection_infos[i];
        if (!row.create || std::string(row.name) == "Monitor")
            continue;
        s += std::string("<array name=\"") + row.name + "\">";
        for (const inspection_param *par = row.params; par->signame; par++)
            s += fmt("<key name=\"%s\">%s</key>", par->signame, par->signame);
        auto it = extra.find(row.name);
        if (it != extra.end())
            s += it->second;
        s += "</array>";
    }
    return s + "</config>";
}

std::string k(const char *name, const char *value)
{
    return fmt("<key name=\"%s\">%s</key>", name, value);
}

void ignition_on()
{
    event_app_sw ig{};
    ig.code = SW_IGN;
    ig.val = SW_ON;
    event_post<EVENT_APP_SW>(ig);
}

// A proc with every detector under `extra`, the ignition on.
proc_inspector *proc_of(const std::map<std::string, std::string> &extra)
{
    write_inspection(every_detector(extra));
    proc_inspector *p = make_proc();
    if (p)
        ignition_on();
    return p;
}

struct detectors {
    insp_rapid_acdecel *ra, *rd;
    insp_long_idle *li;
    insp_neutral_glide *ng;
    insp_over_speed *os;
    insp_engine_start *es;
    insp_engine_super_speed *ess;
    insp_parking_boom *pb;
    insp_parking *pk;
    insp_engine_coolant_temp *ct;
    insp_engine_oil_pressure *op;
    insp_tire_temp *tt;
    insp_tire_pressure *tp;
    insp_torque_feedback *tf;
    insp_OTA_vehicle_info *ota;
    insp_door *door;
    insp_cruise_stat *cruise;
};

detectors find(proc_inspector *p)
{
    detectors d{};
    d.ra = detector<insp_rapid_acdecel>(p, db_rapid_accel_speed_calc);
    d.rd = detector<insp_rapid_acdecel>(p, db_rapid_decel_speed_calc);
    d.li = detector<insp_long_idle>(p, db_long_idle_speed_calc);
    d.ng = detector<insp_neutral_glide>(p, db_neutral_glide_speed_calc);
    d.os = detector<insp_over_speed>(p, db_over_speed_speed_calc);
    d.es = detector<insp_engine_start>(p, db_engine_start_engine_speed_calc);
    d.ess = detector<insp_engine_super_speed>(p, db_engine_super_speed_engine_speed_calc);
    d.pb = detector<insp_parking_boom>(p, db_parking_boom_speed_calc);
    d.pk = detector<insp_parking>(p, db_parking_speed_calc);
    d.ct = detector<insp_engine_coolant_temp>(p, db_engine_coolant_temp_coolant_temperature_calc);
    d.op = detector<insp_engine_oil_pressure>(p, db_engine_oil_pressure_engine_oil_pressure_calc);
    d.tt = detector<insp_tire_temp>(p, db_tire_temp_tire_temp_calc);
    d.tp = detector<insp_tire_pressure>(p, db_tire_pressure_tire_num_calc);
    d.tf = detector<insp_torque_feedback>(p, db_torque_feedback_torque_feedback_calc);
    d.ota = detector<insp_OTA_vehicle_info>(p, db_OTA_vehicle_info_speed_calc);
    d.door = detector<insp_door>(p, db_door_door_driver_calc);
    d.cruise = detector<insp_cruise_stat>(p, db_cruise_stat_cruise_ctrl_calc);
    return d;
}

void all_found(const detectors &d)
{
    for (const void *x : {(const void *)d.ra, (const void *)d.rd, (const void *)d.li,
                          (const void *)d.ng, (const void *)d.os, (const void *)d.es,
                          (const void *)d.ess, (const void *)d.pb, (const void *)d.pk,
                          (const void *)d.ct, (const void *)d.op, (const void *)d.tt,
                          (const void *)d.tp, (const void *)d.tf, (const void *)d.ota,
                          (const void *)d.door, (const void *)d.cruise})
        ASSERT_NE(nullptr, x);
}

TEST(InspectorDetectorSettings, SampleModelHasEveryBuiltRow)
{
    setup();
    write_inspection(sample_inspection());
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    for (int i = 0; inspection_infos[i].name; i++)
        EXPECT_EQ(inspection_infos[i].create ? 1 : 0,
                  rt_log_count(std::string("creating Driving behavior analysis for [") +
                               inspection_infos[i].name + "]"))
            << inspection_infos[i].name;
    EXPECT_EQ(0, rt_log_count("can not get DB["));
    all_found(find(p));
}

TEST(InspectorDetectorSettings, MissingKeysKeepTheDefaults)
{
    setup();
    write_inspection(every_detector({}));
    write_text(platform_file(), "<config><array name=\"vehicle_run_stop_status\"/></config>");
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    detectors d = find(p);
    all_found(d);
    EXPECT_EQ(2000, d.ra->resolution);
    EXPECT_EQ(16, d.ra->vcount);
    EXPECT_EQ(4, d.rd->vcount);
    EXPECT_DOUBLE_EQ(2.0, d.ra->accel_h);
    EXPECT_DOUBLE_EQ(0.5, d.ra->accel_l);
    EXPECT_DOUBLE_EQ(-4.0, d.rd->accel_h);
    EXPECT_DOUBLE_EQ(-2.0, d.rd->accel_l);
    EXPECT_DOUBLE_EQ(20.0, d.rd->speed_h);
    EXPECT_DOUBLE_EQ(5.0, d.rd->speed_l);
    EXPECT_EQ(300u, d.li->timeout);
    EXPECT_DOUBLE_EQ(1.0, d.li->speed_thr);
    EXPECT_DOUBLE_EQ(500.0, d.li->engine_speed_thr);
    EXPECT_EQ(3, d.li->signal);
    EXPECT_DOUBLE_EQ(3.0, d.ng->gear_duration);
    EXPECT_DOUBLE_EQ(5.0, d.ng->clutch_duration);
    EXPECT_DOUBLE_EQ(20.0, d.ng->speed_thr);
    EXPECT_DOUBLE_EQ(100.0, d.os->speed_thr);
    EXPECT_EQ(300u, d.os->os_duration);
    EXPECT_DOUBLE_EQ(500.0, d.es->engine_speed_thr);
    EXPECT_DOUBLE_EQ(2100.0, d.ess->engine_speed_thr);
    EXPECT_DOUBLE_EQ(5.0, d.ess->super_duration);
    EXPECT_DOUBLE_EQ(500.0, d.pb->engine_speed_thr);
    EXPECT_DOUBLE_EQ(1.0, d.pb->speed_thr);
    EXPECT_DOUBLE_EQ(0.5, d.pb->boom_duration);
    EXPECT_DOUBLE_EQ(1.0, d.pk->speed_thr);
    EXPECT_EQ(10, d.pk->speed_duration);
    EXPECT_DOUBLE_EQ(210.0, d.ct->engine_coolant_temp_thr);
    EXPECT_DOUBLE_EQ(250.0, d.op->engine_oil_pressure_h);
    EXPECT_DOUBLE_EQ(0.0, d.op->engine_oil_pressure_l);
    EXPECT_DOUBLE_EQ(1734.96875, d.tt->tire_temp_thr);
    EXPECT_EQ(255, d.tt->now);
    EXPECT_EQ(250, d.tf->torque_thr);
    EXPECT_DOUBLE_EQ(250.0, d.tf->torque_thr_real);
    EXPECT_EQ(5, d.tf->wait_time);
    EXPECT_EQ(30000, d.tf->wait_count);
    EXPECT_EQ(PRO_UNKNOWN, d.ota->engine_running_st);
    EXPECT_DOUBLE_EQ(2.0, d.ota->speed_thr);
    EXPECT_EQ(1, d.door->first_report);
    EXPECT_EQ(0xFF, d.cruise->status);
    EXPECT_EQ(-1, detector<insp_neutral_alert>(p, db_neutral_alert_speed_calc)->in.valid);
}

TEST(InspectorDetectorSettings, PerModelKeys)
{
    setup();
    std::map<std::string, std::string> x = {
        {"RapidAccel", k("resolution", "1000") + k("count", "8") + k("accel_h", "3") +
                           k("accel_l", "1") + k("speed_h", "25") + k("speed_l", "4")},
        {"RapidDecel", k("accel_h", "5") + k("accel_l", "2.5") + k("count", "6")},
        {"LongIdle", k("timeout", "120") + k("speed_thr", "2") + k("engine_speed_thr", "600")},
        {"NeutralGlide", k("clutch_duration", "7") + k("gear_duration", "4")},
        {"OverSpeed", k("over_speed_thr", "110") + k("over_speed_duration", "20")},
        {"EngineStart", k("engine_speed_thr", "450")},
        {"EngineSuperSpeed", k("engine_speed_thr", "23") + k("super_duration", "7.5")},
        {"ParkingBoom", k("engine_speed_thr", "900") + k("speed_thr", "2") +
                            k("boom_duration", "1.5")},
        {"Parking", k("speed_thr", "3") + k("speed_duration", "20")},
        {"EngineCoolantTemp", k("coolant_thr", "140")},
        {"EngineOilPressure", k("oil_pressure_h", "100") + k("oil_pressure_l", "10")},
        {"TireTemp", k("tire_temp_thr", "11936")},
        {"TirePressure", k("tire_pressure_h", "900") + k("tire_pressure_l", "500")},
    };
    write_inspection(every_detector(x));
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    detectors d = find(p);
    all_found(d);
    EXPECT_EQ(1000, d.ra->resolution);
    EXPECT_EQ(8, d.ra->vcount);
    EXPECT_DOUBLE_EQ(3.0, d.ra->accel_h);
    EXPECT_DOUBLE_EQ(1.0, d.ra->accel_l);
    EXPECT_DOUBLE_EQ(25.0, d.ra->speed_h);
    EXPECT_DOUBLE_EQ(4.0, d.ra->speed_l);
    EXPECT_DOUBLE_EQ(-5.0, d.rd->accel_h);  // negated
    EXPECT_DOUBLE_EQ(-2.5, d.rd->accel_l);
    EXPECT_EQ(6, d.rd->vcount);
    EXPECT_EQ(120u, d.li->timeout);
    EXPECT_DOUBLE_EQ(2.0, d.li->speed_thr);
    EXPECT_DOUBLE_EQ(600.0, d.li->engine_speed_thr);
    EXPECT_DOUBLE_EQ(7.0, d.ng->clutch_duration);
    EXPECT_DOUBLE_EQ(4.0, d.ng->gear_duration);
    EXPECT_DOUBLE_EQ(110.0, d.os->speed_thr);
    EXPECT_EQ(20u, d.os->os_duration);
    EXPECT_DOUBLE_EQ(450.0, d.es->engine_speed_thr);
    EXPECT_DOUBLE_EQ(2300.0, d.ess->engine_speed_thr);  // x 100
    EXPECT_DOUBLE_EQ(7.5, d.ess->super_duration);
    EXPECT_DOUBLE_EQ(900.0, d.pb->engine_speed_thr);
    EXPECT_DOUBLE_EQ(2.0, d.pb->speed_thr);
    EXPECT_DOUBLE_EQ(1.5, d.pb->boom_duration);
    EXPECT_DOUBLE_EQ(3.0, d.pk->speed_thr);
    EXPECT_EQ(20, d.pk->speed_duration);
    EXPECT_DOUBLE_EQ(100.0, d.ct->engine_coolant_temp_thr);  // - 40
    EXPECT_DOUBLE_EQ(400.0, d.op->engine_oil_pressure_h);    // x 4
    EXPECT_DOUBLE_EQ(40.0, d.op->engine_oil_pressure_l);
    EXPECT_DOUBLE_EQ(100.0, d.tt->tire_temp_thr);  // x 0.03125 - 273
    EXPECT_DOUBLE_EQ(900.0, d.tp->tire_pressure_h);
    EXPECT_DOUBLE_EQ(500.0, d.tp->tire_pressure_l);
}

TEST(InspectorDetectorSettings, PlatformKeysWithTheirScalings)
{
    setup();
    write_inspection(every_detector({}));
    write_text(platform_file(),
               "<config>"
               "<array name=\"RapidAccel\">" + k("accel_h", "3") + k("accel_l", "5") +
                   k("speed_h", "20") + k("speed_l", "10") + "</array>"
               "<array name=\"RapidDecel\">" + k("accel_h", "9") + k("accel_l", "5") + "</array>"
               "<array name=\"vehicle_run_stop_status\">" + k("speed_thr", "5") +
                   k("engine_speed_thr", "7") + k("duration", "12") +
                   k("engine_start_speed_thr", "15") + "</array>"
               "<array name=\"NeutralGlide\">" + k("neutral_duration", "6") +
                   k("clutch_duration", "8") + "</array>"
               "<array name=\"OverSpeed\">" + k("over_speed_thr", "90") +
                   k("over_speed_duration", "30") + "</array>"
               "<array name=\"EngineSuperSpeed\">" + k("engine_speed_thr", "25") +
                   k("super_duration", "10") + "</array>"
               "<array name=\"EngineCoolantTemp\">" + k("coolant_thr", "105") + "</array>"
               "<array name=\"EngineOilPressure\">" + k("oil_pressure_h", "150") +
                   k("oil_pressure_l", "20") + "</array>"
               "<array name=\"TireTemp\">" + k("tire_temp_thr", "11616") + "</array>"
               "<array name=\"TirePressure\">" + k("tire_pressure_h", "1000") +
                   k("tire_pressure_l", "600") + "</array>" +
                   k("long_idle_duration", "60") + k("long_throttle_duration", "30") +
               "</config>");
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    detectors d = find(p);
    all_found(d);
    EXPECT_DOUBLE_EQ(1.5, d.ra->accel_h);  // x 0.5
    EXPECT_DOUBLE_EQ(2.5, d.ra->accel_l);
    EXPECT_DOUBLE_EQ(20.0, d.ra->speed_h);
    EXPECT_DOUBLE_EQ(10.0, d.ra->speed_l);
    EXPECT_DOUBLE_EQ(-4.5, d.rd->accel_h);  // x -0.5
    EXPECT_DOUBLE_EQ(-2.5, d.rd->accel_l);
    EXPECT_EQ(300u, d.li->timeout);  // x 5
    EXPECT_DOUBLE_EQ(0.5, d.li->speed_thr);          // x 0.1
    EXPECT_DOUBLE_EQ(700.0, d.li->engine_speed_thr);  // x 100
    EXPECT_DOUBLE_EQ(6.0, d.ng->gear_duration);
    EXPECT_DOUBLE_EQ(8.0, d.ng->clutch_duration);
    EXPECT_DOUBLE_EQ(90.0, d.os->speed_thr);
    EXPECT_EQ(150u, d.os->os_duration);  // x 5
    EXPECT_DOUBLE_EQ(750.0, d.es->engine_speed_thr);  // x 50
    EXPECT_DOUBLE_EQ(2500.0, d.ess->engine_speed_thr);
    EXPECT_DOUBLE_EQ(10.0, d.ess->super_duration);
    EXPECT_DOUBLE_EQ(700.0, d.pb->engine_speed_thr);
    EXPECT_DOUBLE_EQ(0.5, d.pb->speed_thr);
    EXPECT_DOUBLE_EQ(15.0, d.pb->boom_duration);  // x 0.5
    EXPECT_DOUBLE_EQ(0.5, d.pk->speed_thr);
    EXPECT_EQ(12, d.pk->speed_duration);
    EXPECT_DOUBLE_EQ(65.0, d.ct->engine_coolant_temp_thr);
    EXPECT_DOUBLE_EQ(600.0, d.op->engine_oil_pressure_h);
    EXPECT_DOUBLE_EQ(80.0, d.op->engine_oil_pressure_l);
    EXPECT_DOUBLE_EQ(90.0, d.tt->tire_temp_thr);
    EXPECT_DOUBLE_EQ(1000.0, d.tp->tire_pressure_h);
    EXPECT_DOUBLE_EQ(600.0, d.tp->tire_pressure_l);

    // A reload without "vehicle_run_stop_status" leaves those detectors;
    // the glide's keys are read only with it.
    write_text(platform_file(), "<config><array name=\"NeutralGlide\">" +
                                    k("neutral_duration", "1") + "</array>" +
                                    k("long_idle_duration", "1") + "</config>");
    event_vyk_update u{};
    u.up = REMOTE_UP_CFG_INSPEC;
    event_post<EVENT_APP_VYK_REMOTE_UPDATE>(u);
    EXPECT_DOUBLE_EQ(6.0, d.ng->gear_duration);
    EXPECT_EQ(300u, d.li->timeout);
    EXPECT_DOUBLE_EQ(1.5, d.ra->accel_h);
}

TEST(InspectorDetectorSettings, TorqueKeysAtCreation)
{
    setup();
    set_key("vyk.torque_limit", "185");
    set_key("vyk.torque_limit_en", "true");
    set_key("vyk.torque_feedback_offset", "7");
    set_key("vyk.torque_feedback_interval", "2");
    set_key("vyk.torque_feedback_cycle", "3");
    set_key("vyk.torque_feedback_alert", "1");
    write_inspection(every_detector({}));
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    insp_torque_feedback *t = find(p).tf;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(185, t->torque_thr);
    EXPECT_DOUBLE_EQ(192.0, t->torque_thr_real);
    EXPECT_EQ(2, t->wait_time);
    EXPECT_EQ(12000, t->wait_count);
    EXPECT_EQ(3, t->allow_flag);
    EXPECT_EQ(1, t->alert_flag);
    set_key("vyk.torque_limit_en", "false");
    insp_torque_feedback_reload(t);
    EXPECT_EQ(250, t->torque_thr);
}

// Settings of 0, negative and NaN: nothing divides by zero (UBSan), nothing
// reports at every sample.
TEST(InspectorDetectorSettings, DegenerateSettingsStayQuiet)
{
    setup();
    std::map<std::string, std::string> x = {
        {"RapidAccel", k("resolution", "0") + k("speed_h", "5") + k("speed_l", "5")},
        {"RapidDecel", k("resolution", "-10") + k("speed_h", "nan") + k("accel_h", "nan")},
        {"LongIdle", k("timeout", "-5") + k("engine_speed_thr", "nan")},
        {"NeutralGlide", k("gear_duration", "-1") + k("clutch_duration", "nan")},
        {"OverSpeed", k("over_speed_duration", "0")},
        {"EngineSuperSpeed", k("super_duration", "nan") + k("engine_speed_thr", "-1")},
        {"ParkingBoom", k("boom_duration", "-2") + k("engine_speed_thr", "0")},
        {"Parking", k("speed_duration", "-100")},
        {"TireTemp", k("tire_temp_thr", "nan")},
    };
    proc_inspector *p = proc_of(x);
    ASSERT_NE(p, nullptr);
    out().clear();
    const double speeds[] = {0, 0, 30, 30, 120, 120, 30, 0, nan_, inf, -inf, 1e300, 0};
    timeval tv{1767225600, 0};
    for (int round = 0; round < 20; round++)
        for (double v : speeds) {
            tv.tv_sec += 1;
            for (const char *s : {"speed", "engine_speed", "gear", "ap", "clutch", "tire_temp"})
                post_signal(s, CANSIG_NORMAL, v, 0, &tv);
            // the same time again: dt 0
            post_signal("speed", CANSIG_NORMAL, v, 0, &tv);
        }
    // Quiet: only what the samples really do under the settings' sound
    // reading, never a record per sample. The engine starts once (1e300 rpm
    // above 500 with the ignition on) and the one rapid acceleration (0 to
    // 30 km/h in 2 s) is raised once. With a duration of 0 each run above
    // 100 km/h (120 120, inf, 1e300) is an over-speed at once: its start,
    // then its end with the run's length (2 s, 1 s, 1 s). The detectors whose
    // durations are negative or NaN, the gliding (never in neutral above
    // 20 km/h) and the tires (no tire number) raise nothing.
    std::map<uint32_t, int> events;
    std::vector<std::string> over_speed;  // 8 and 9 in their order, 9 with its duration
    for (const auto &l : out()) {
        if (l.rfind("up ", 0) != 0)
            continue;
        std::string hexs = l.substr(l.find(' ', 3) + 1);
        ASSERT_EQ(hexs.substr(0, 5), "0FB1 ") << l;
        hexs = hexs.substr(5);
        uint32_t bits = static_cast<uint32_t>(std::stoul(hexs.substr(0, 8), nullptr, 16));
        EXPECT_EQ(hexs.substr(8, 16), std::string(16, '0')) << l;  // no extended event
        events[bits]++;
        if (bits == 1u << 8)
            over_speed.push_back("8");
        if (bits == 1u << 9)
            over_speed.push_back("9:" + std::to_string(std::stoul(hexs.substr(hexs.size() - 4),
                                                                  nullptr, 16)));
    }
    EXPECT_EQ(events, (std::map<uint32_t, int>{
                          {1u << 1, 1}, {1u << 8, 60}, {1u << 9, 60}, {1u << 12, 1}}));
    std::vector<std::string> round = {"8", "9:2", "8", "9:1", "8", "9:1"}, want;
    for (int i = 0; i < 20; i++)
        want.insert(want.end(), round.begin(), round.end());
    EXPECT_EQ(over_speed, want);
}

// Driving-event records with flag bit n, and the last one's body.
int records_of(int n, std::string *last = nullptr)
{
    char flag[9];
    snprintf(flag, sizeof flag, "%08X", 1u << n);
    int c = 0;
    for (const auto &l : out()) {
        size_t at = l.find(" 0FB1 ");
        if (at == std::string::npos)
            continue;
        std::string body = l.substr(at + 6);
        for (auto &ch : body)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        if (body.compare(0, 8, flag) == 0) {
            c++;
            if (last)
                *last = body;
        }
    }
    return c;
}

// Each detector that times a held condition, the condition begun and then
// the clock stepped back an hour while it holds: the measurement restarts
// at the first sample after the step and the condition is still seen once
// its time has passed, not an hour later.
struct held_sig {
    const char *name;
    double value;
};

struct held_case {
    const char *name;
    const char *section, *key, *value;  // the detector's timing setting
    std::vector<held_sig> held;         // at the start, then every second after the step
    int event;                          // the record expected, or -1: parking's stop state
    int within_s;                       // seconds after the step
};

void PrintTo(const held_case &c, std::ostream *os) { *os << c.name; }

class HeldAfterStepBack : public ::testing::TestWithParam<held_case> {};

TEST_P(HeldAfterStepBack, IsSeenOnceItsTimeHasPassed)
{
    const held_case &c = GetParam();
    setup();
    std::map<std::string, std::string> settings;
    if (c.section)
        settings[c.section] = k(c.key, c.value);
    proc_inspector *p = proc_of(settings);
    ASSERT_NE(p, nullptr);
    // the speed valid above 20 km/h first, for the glide
    timeval tv{1767225600, 0};
    post_signal("speed", CANSIG_NORMAL, 50, 0, &tv);
    tv.tv_sec += 1;
    for (const held_sig &s : c.held)
        post_signal(s.name, CANSIG_NORMAL, s.value, 0, &tv);
    out().clear();
    tv.tv_sec -= 3600;
    int seen_after = -1;
    for (int i = 0; i <= c.within_s && seen_after < 0; i++, tv.tv_sec++) {
        for (const held_sig &s : c.held)
            post_signal(s.name, CANSIG_NORMAL, s.value, 0, &tv);
        if (c.event < 0 ? p->stop_status != 0 : records_of(c.event) > 0)
            seen_after = i;
    }
    EXPECT_GE(seen_after, 0) << "not within " << c.within_s << " s of the step";
}

const held_case held_cases[] = {
    {"OverSpeed", "OverSpeed", "over_speed_duration", "10", {{"speed", 120}}, 8, 12},
    {"EngineSuperSpeed", "EngineSuperSpeed", "super_duration", "5", {{"engine_speed", 2500}}, 10,
     8},
    {"LongIdle", "LongIdle", "timeout", "10", {{"speed", 0}, {"engine_speed", 800}}, 4, 12},
    {"NeutralGlide", "NeutralGlide", "gear_duration", "3", {{"speed", 50}, {"gear", 0}}, 14, 6},
    {"Parking", "Parking", "speed_duration", "10", {{"speed", 0}}, -1, 12},
};

INSTANTIATE_TEST_SUITE_P(InspectorDetectorClock, HeldAfterStepBack,
                         ::testing::ValuesIn(held_cases),
                         [](const ::testing::TestParamInfo<held_case> &i) {
                             return std::string(i.param.name);
                         });

// Each timed detector, its condition held for part of its time (30 s) and
// then the wall clock stepped forward while the steady clock runs on (an
// hour, or 10 s after 22 s): the measurement restarts at the step, so no
// start comes at it, and the start still comes once the time has passed
// after the step.
struct stepped_case {
    const char *name;
    const char *section, *key, *value;  // the detector's timing setting: 30 s
    std::vector<held_sig> held;         // every second
    int event;                          // the record expected; -1 parking's stop
                                        // state, -2 the fatigue detector's
    const char *more = "";              // further keys of the section
};

void PrintTo(const stepped_case &c, std::ostream *os) { *os << c.name; }

class HeldAcrossStepForward
    : public ::testing::TestWithParam<std::tuple<stepped_case, std::pair<int, int>>> {};

TEST_P(HeldAcrossStepForward, StartsOnlyOnceItsTimeHasPassedAfterTheStep)
{
    const stepped_case &c = std::get<0>(GetParam());
    const int held_s = std::get<1>(GetParam()).first, step_s = std::get<1>(GetParam()).second;
    setup();
    std::map<std::string, std::string> settings{{c.section, k(c.key, c.value) + c.more}};
    proc_inspector *p = proc_of(settings);
    ASSERT_NE(p, nullptr);
    auto seen = [&] {
        if (c.event == -1)
            return p->stop_status != 0;
        if (c.event == -2)
            return reinterpret_cast<insp_fatigue_driving *>(p->fatiguedriving_in)->stop_status != 0;
        return records_of(c.event) > 0;
    };
    // the speed valid above 20 km/h first, for the glide
    timeval tv{1767225600, 0};
    post_signal("speed", CANSIG_NORMAL, 50, 0, &tv);
    out().clear();
    auto second = [&] {
        advance(clk().now_ms + 1000);
        tv.tv_sec += 1;
        for (const held_sig &s : c.held)
            post_signal(s.name, CANSIG_NORMAL, s.value, 0, &tv);
    };
    for (int i = 0; i <= held_s; i++)
        second();
    ASSERT_FALSE(seen()) << "held " << held_s << " s";
    // the wall clock jumps between two samples; the steady one moves 1 s
    tv.tv_sec += step_s;
    for (int i = 1; i < 30; i++) {
        second();
        EXPECT_FALSE(seen()) << i << " s after a step of " << step_s << " s";
    }
    for (int i = 0; i < 3 && !seen(); i++)
        second();
    EXPECT_TRUE(seen()) << "not 32 s after the step";
}

const stepped_case stepped_cases[] = {
    {"OverSpeed", "OverSpeed", "over_speed_duration", "30", {{"speed", 120}}, 8},
    {"EngineSuperSpeed", "EngineSuperSpeed", "super_duration", "30", {{"engine_speed", 2500}},
     10},
    {"LongIdle", "LongIdle", "timeout", "30", {{"speed", 0}, {"engine_speed", 800}}, 4},
    {"NeutralGlide", "NeutralGlide", "gear_duration", "30", {{"speed", 50}, {"gear", 0}}, 14},
    {"Parking", "Parking", "speed_duration", "30", {{"speed", 0}}, -1},
    {"FatigueStop", "FatigueDriving", "speed_duration", "30", {{"speed", 0}}, -2,
     "<key name=\"speed_thr\">5</key>"},
};

INSTANTIATE_TEST_SUITE_P(
    InspectorDetectorClock, HeldAcrossStepForward,
    ::testing::Combine(::testing::ValuesIn(stepped_cases),
                       ::testing::Values(std::make_pair(1, 3600), std::make_pair(22, 10))),
    [](const ::testing::TestParamInfo<HeldAcrossStepForward::ParamType> &i) {
        return std::string(std::get<0>(i.param).name) + "_held" +
               std::to_string(std::get<1>(i.param).first) + "_step" +
               std::to_string(std::get<1>(i.param).second);
    });

// Engine racing at standstill is timed on the loop's clock, which follows
// the wall clock: a step of it while the accelerator is held restarts the
// hold there (held 0.2 s, the step, then 0.2 s or 0.7 s more; 0.5 s needed).
TEST(InspectorDetectorClock, RacingHoldRestartsAtAClockStep)
{
    const struct {
        long step_s;
        int after_ms;
        int events;
    } rows[] = {{0, 200, 0}, {10, 200, 0}, {3600, 200, 0}, {10, 700, 1}, {-3600, 700, 1}};
    setup();
    proc_inspector *p = proc_of({});
    ASSERT_NE(p, nullptr);
    post_signal("speed", CANSIG_NORMAL, 0, 0);
    post_signal("gear", CANSIG_NORMAL, 0, 0);
    post_signal("engine_speed", CANSIG_NORMAL, 800, 0);
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.step_s << " s, then " << r.after_ms << " ms");
        out().clear();
        auto hold = [&](int ms) {
            for (int t = 0; t < ms; t += 100) {
                advance(clk().now_ms + 100);
                post_signal("engine_speed", CANSIG_NORMAL, 800, 0);
            }
        };
        post_signal("ap", CANSIG_NORMAL, 50, 0);
        hold(200);
        clk().wall_at_set += r.step_s;
        hold(r.after_ms);
        post_signal("ap", CANSIG_NORMAL, 0, 0);
        EXPECT_EQ(r.events, records_of(6));
        advance(clk().now_ms + 1000);
    }
}

// Rapid acceleration and deceleration measured over the samples after a
// step back of the clock.
TEST(InspectorDetectorClock, RapidAccelerationAndBrakingAfterTheClockStepsBack)
{
    setup();
    write_inspection(every_detector({}));
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    timeval tv{1767225600, 0};
    post_signal("speed", CANSIG_NORMAL, 0, 0, &tv);
    out().clear();
    tv.tv_sec -= 3600;
    // 0 to 60 km/h in 6 s, then to a stop in 3 s, samples every second
    for (double v : {0.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 40.0, 20.0, 0.0}) {
        post_signal("speed", CANSIG_NORMAL, v, 0, &tv);
        tv.tv_sec += 1;
    }
    EXPECT_EQ(1, records_of(12));
    EXPECT_EQ(1, records_of(13));
}

// The tire temperature's end report carries the whole seconds of the alarm,
// microseconds included: 55.2 s are 55, though 56 whole-second fields apart.
TEST(InspectorDetectorTires, TemperatureAlarmLastsTheWholeSecondsOfTheDifference)
{
    setup();
    write_inspection(every_detector({{"TireTemp", k("tire_temp_thr", "11936")}}));  // 100 C
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    timeval tv{1767225600, 0};
    post_signal("tire_num", CANSIG_NORMAL, 1, 0, &tv);
    post_signal("tire_temp", CANSIG_NORMAL, 20, 0, &tv);
    out().clear();
    tv = {1767225601, 900000};
    post_signal("tire_temp", CANSIG_NORMAL, 120, 0, &tv);
    ASSERT_EQ(1, records_of(24));
    tv = {1767225657, 100000};
    post_signal("tire_temp", CANSIG_NORMAL, 20, 0, &tv);
    std::string last;
    ASSERT_EQ(2, records_of(24, &last));
    EXPECT_EQ(last.substr(last.size() - 8), "00010037") << last;  // {0, tire 1, 55}
}

// The sample platform settings hold real temperatures: the raw tire value
// -273 + x 0.03125 C, the coolant's x - 40 C. A tire at 20 C or coolant at
// 90 C is no alarm.
TEST(InspectorDetectorSettings, SamplePlatformThresholdsAreRealTemperatures)
{
    setup();
    write_inspection(every_detector({}));
    write_text(platform_file(), read_text(std::string(KXB_SOURCE_DIR) +
                                          "/conf/inspector_config.xml"));
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    detectors d = find(p);
    all_found(d);
    EXPECT_DOUBLE_EQ(90.0, d.tt->tire_temp_thr);
    EXPECT_DOUBLE_EQ(105.0, d.ct->engine_coolant_temp_thr);
    timeval tv{1767225600, 0};
    post_signal("tire_num", CANSIG_NORMAL, 1, 0, &tv);
    out().clear();
    for (int i = 0; i < 5; i++, tv.tv_sec++) {
        post_signal("tire_temp", CANSIG_NORMAL, 20, 0, &tv);
        post_signal("coolant_temperature", CANSIG_NORMAL, 90, 0, &tv);
    }
    EXPECT_EQ(0, records_of(24));
    EXPECT_EQ(0, rt_log_count("engine_coolant_temperature high alert"));
    post_signal("tire_temp", CANSIG_NORMAL, 95, 0, &tv);
    EXPECT_EQ(1, records_of(24));
}

TEST(InspectorDetectorLogs, LinesOfTheDetectorsThatOnlyLog)
{
    setup();
    write_inspection(every_detector({{"EngineCoolantTemp", k("coolant_thr", "140")},
                                     {"EngineOilPressure", k("oil_pressure_h", "100") +
                                                               k("oil_pressure_l", "10")}}));
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    timeval tv{1767225600, 0};
    // the driven clock runs with the samples: no step of the wall clock
    long base = clk().now_ms;
    auto at = [&](const char *sig, int st, double v, int s) {
        timeval t{tv.tv_sec + s, 0};
        advance(base + s * 1000L);
        post_signal(sig, st, v, 0, &t);
    };
    // Threshold 100 C; the first alarm of a never-set time only takes the
    // sample's time (the clock-set rule), the next one starts.
    at("coolant_temperature", CANSIG_NORMAL, 99.9, 0);
    at("coolant_temperature", CANSIG_NORMAL, 100, 1);
    at("coolant_temperature", CANSIG_NORMAL, 100, 2);  // at the threshold: high
    at("coolant_temperature", CANSIG_NORMAL, 120, 3);
    at("coolant_temperature", CANSIG_NORMAL, 99.5, 7);  // over after 5 s
    at("engine_oil_pressure", CANSIG_NORMAL, 200, 9);    // between 40 and 400: normal
    at("engine_oil_pressure", CANSIG_NORMAL, 30, 10);
    at("engine_oil_pressure", CANSIG_NORMAL, 40, 11);    // low, at the bound
    at("engine_oil_pressure", CANSIG_DEFAULT, 200, 12);  // not normal: nothing
    at("engine_oil_pressure", CANSIG_NORMAL, 200, 14);   // over after 3 s
    at("engine_oil_pressure", CANSIG_NORMAL, 400, 15);   // high
    at("neutral_switch", CANSIG_NORMAL, 3, 16);
    at("speed", CANSIG_NORMAL, 0, 20);
    at("speed", CANSIG_NORMAL, 0, 30);
    at("speed", CANSIG_NORMAL, 5, 31);
    at("coolant_temperature", CANSIG_NORMAL, 80, 32);
    at("intake_temperature", CANSIG_NORMAL, 30, 32);
    EXPECT_EQ(1, rt_log_count("engine_coolant_temperature high alert -> 1767225602"));
    EXPECT_EQ(1, rt_log_count("engine_coolant_temperature alert over -> 5"));
    EXPECT_EQ(1, rt_log_count("engine_oil_pressure low alert -> 1767225611"));
    EXPECT_EQ(1, rt_log_count("engine_oil_pressure alert over -> 3"));
    EXPECT_EQ(1, rt_log_count("engine_oil_pressure high alert -> 1767225615"));
    EXPECT_EQ(1, rt_log_count("the neutral signal value invalid"));
    EXPECT_EQ(1, rt_log_count("parking on"));
    EXPECT_EQ(1, rt_log_count("parking off"));
    // the engine temperature record is prepared once the ignition is on only
    EXPECT_EQ(0, rt_log_count("ign on up engine temperature"));
    ignition_on();
    at("coolant_temperature", CANSIG_NORMAL, 80, 33);
    at("intake_temperature", CANSIG_NORMAL, 30, 33);
    at("intake_temperature", CANSIG_NORMAL, 30, 34);
    EXPECT_EQ(1, rt_log_count("ign on up engine temperature 80.000000, intake_tmp 30.000000"));
}

// The keys two detectors write go to the system file: the engine start's
// feedback cycle (and the reload it asks for), the neutral switch seen.
TEST(InspectorDetectorKeys, CycleAndNeutralPersisted)
{
    setup();
    set_key("vyk.torque_feedback_cycle", "2");
    write_inspection(every_detector({}));
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    event_app_sw e{};
    e.code = SW_IGN;
    e.val = SW_ON;
    event_post<EVENT_APP_SW>(e);
    post_signal("engine_speed", CANSIG_NORMAL, 500, 0);  // not above 500
    EXPECT_EQ(0, p->torque_cfg_update);
    post_signal("engine_speed", CANSIG_NORMAL, 501, 0);
    EXPECT_EQ(1, p->torque_cfg_update);
    EXPECT_EQ(1, p->if_engine_start);
    int v = 0;
    EXPECT_EQ(0, config_manager_get_value_int(octstr_imm("vyk.torque_feedback_cycle"), &v));
    EXPECT_EQ(1, v);
    post_signal("engine_speed", CANSIG_NORMAL, 900, 0);  // started: once
    EXPECT_EQ(0, config_manager_get_value_int(octstr_imm("vyk.torque_feedback_cycle"), &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(nullptr, config_manager_get_value(octstr_imm("neutral")));
    e.code = SW_NPARK;
    e.val = SW_OFF;
    event_post<EVENT_APP_SW>(e);
    EXPECT_EQ(nullptr, config_manager_get_value(octstr_imm("neutral")));
    e.val = SW_ON;
    event_post<EVENT_APP_SW>(e);
    std::string sys = read_text(rt_dir() + "sys_config.xml");
    EXPECT_NE(std::string::npos, sys.find("neutral")) << sys;
    EXPECT_NE(std::string::npos, sys.find("torque_feedback_cycle")) << sys;
}

TEST(InspectorDetectorHostile, PoolFlatWithEveryDetector)
{
    setup();
    std::string s = "<config>";
    for (int i = 0; inspection_infos[i].name; i++) {
        const inspection_info &row = inspection_infos[i];
        if (!row.create || std::string(row.name) == "Monitor")
            continue;
        s += std::string("<array name=\"") + row.name + "\">";
        for (const inspection_param *par = row.params; par->signame; par++)
            s += fmt("<key name=\"%s\">x</key>", par->signame);
        s += "</array>";
    }
    write_inspection(s + "</config>");
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    const double values[] = {nan_, inf, -inf, 1e300, -1e300, -1, 0, 1, 2, 3, 17, 83,
                             1e10, 4294967296.0, 0.5, 250};
    auto round = [&]() {
        for (int sw = 0; sw < 2; sw++) {
            event_app_sw e{};
            e.code = sw ? SW_NPARK : SW_IGN;
            e.val = SW_ON;
            event_post<EVENT_APP_SW>(e);
        }
        for (double v : values)
            for (int st = 0; st < 3; st++)
                post_signal("x", st, v, 0xFFFFFFFF);
        p->torque_cfg_update = 1;
        post_signal("x", 0, 1, 0);
        event_app_sw e{};
        e.code = SW_IGN;
        e.val = SW_OFF;
        event_post<EVENT_APP_SW>(e);
        advance(clk().now_ms + 5000);
        out().clear();
    };
    round();
    uint32_t total = sysbuf_mem_total();
    for (int i = 0; i < 100; i++)
        round();
    EXPECT_EQ(total, sysbuf_mem_total());
}

}  // namespace

// The vehicle speed's unit from the signal road to the detectors: the sample
// capture file decodes the instrument cluster's TCO1 (1/256 km/h) to km/h, the
// unit of every speed threshold of the sample model. Over-speed (100 km/h
// held 300 s) fires for 100.5 km/h and not for 99.5 km/h, each held 301 s; a
// scaling of 1/100 anywhere between would give neither.
namespace {

std::vector<std::pair<std::string, double>> &decoded()
{
    static std::vector<std::pair<std::string, double>> v;
    return v;
}

void on_decoded(proc *, octstr *name, uint32_t, double value)
{
    decoded().emplace_back(octstr_get_cstr(name), value);
}

int over_speed_events()
{
    int n = 0;
    for (const auto &l : out()) {
        size_t at = l.find(" 0FB1 ");
        if (at != std::string::npos && l.compare(at + 6, 8, "00000100") == 0)
            n++;
    }
    return n;
}

}  // namespace

TEST(InspectorSampleRoad, VehicleSpeedInKilometresPerHour)
{
    std::string conf = std::string(KXB_SOURCE_DIR) + "/conf/Lark_conf/";
    can_msg_filter *road = can_filter_create((conf + "vehicle-can-in.xml").c_str(), on_decoded,
                                             nullptr);
    ASSERT_NE(nullptr, road);
    setup();
    write_inspection(sample_inspection());
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    out().clear();
    timeval tv{};
    f_now_tv(&tv);
    // 99.5 km/h for 301 s, then 100.5 km/h for 301 s
    int expected[] = {0, 1};
    double speeds[] = {99.5, 100.5};
    for (int c = 0; c < 2; c++) {
        auto raw = static_cast<unsigned>(speeds[c] * 256);
        can_frame tco1{};
        tco1.can_id = 0x8CFE6C17;
        tco1.can_dlc = 8;
        tco1.data[6] = static_cast<uint8_t>(raw & 0xFF);
        tco1.data[7] = static_cast<uint8_t>(raw >> 8);
        for (int s = 0; s <= 301; s += 7) {
            decoded().clear();
            can_filter_process(road, 1, &tco1);
            ASSERT_EQ(1u, decoded().size());
            ASSERT_EQ("speed", decoded()[0].first);
            EXPECT_DOUBLE_EQ(speeds[c], decoded()[0].second);
            tv.tv_sec += 7;
            advance(clk().now_ms + 7000);
            post_signal("speed", CANSIG_NORMAL, decoded()[0].second, raw, &tv);
        }
        EXPECT_EQ(expected[c], over_speed_events()) << speeds[c];
    }
    can_filter_destroy(road);
}
