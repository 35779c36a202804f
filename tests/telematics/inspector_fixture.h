/*
 * Replays a text timeline against one inspector proc and returns what the proc posted as lines a
 * test can compare. run_timeline gathers the directives and steps, prepares the files and keys,
 * makes the proc, then moves the fake clock to each step's time and hands the step to step(),
 * which posts an event or touches the proc directly. Events coming back from the proc go through
 * on_recorded into out(). The clock, the recorded lines, the configuration and the registries are
 * shared by the whole process and nothing here resets them. Files and keys must be in place before
 * make_proc, and setup must come before both.
 */
#pragma once
// The inspector on loop "vyk" that never runs: events posted from the test
// thread reach its handlers at once, its clocks and timers are a fake that
// the test drives, its fixed files sit under a temporary root. What it
// posts is recorded as text lines:
//   up <ms> <msg id hex> <body hex>
//   ev <ms> <EVENT> <fields>
//   doubt <ms> <record hex>        (an accident-doubt record)
//   state <ms> <fields>            (a "dump" step)
// A timeline is one step a line, "<ms> <step> <args>" ("#" comments):
//   sig NAME ST VALUE ORIG [SEC USEC]   sw CODE VAL     gps ST LAT LON ALT SPEED COURSE SATS
//   gpsst STATUS RF   power RANGE   nm STATE   pm ON   wall SECONDS   dump   end
//   post DM1 SA BIRTH_HEX|- GONE_HEX|-   post TIME_SYNC DIFF   post REMOTE_CTRL ID
//   post SELF_UPDATE STATE   post OTA_REPORT ID STATUS NUM   post DCANCTL OPS
//   post MODEM RSSI   post SDCV_REPORT TYPE   post TSC_TIMEOUT ID   post REMOTE_UPDATE UP
//   up_period SECONDS (file rewritten, then REMOTE_UPDATE 1)
//   engine_start SECONDS DISTANCE (what the engine-start detector keeps)
//   key NAME VALUE (a configuration key written)   platform FILE (the settings file
//   replaced by FILE of the timelines folder, then REMOTE_UPDATE 1)
//   flags (a "flags <ms> stop=.. db=.. move=.. cruise=.." line: the states nobody reports)
//   driver ST ID (a phone-app login, ST 1, or logout, ST 0)
//   rep N DT STEP... (STEP N times, DT ms apart)
// and directives before the first step: "@up_period N", "@no_platform",
// "@fuel VALUE", "@version TEXT", "@inspection FILE" (under the timelines folder),
// "@key NAME VALUE" (a configuration key before the proc is made), "@platform FILE".
// A signal name starting with "@" stands for the rest of it with every "_"
// read as a space ("@Fuel_Rate_Gaseous").
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "telematics/inspector/inspector_detectors.h"
#include "inspector_fake_seam.h"

namespace insp_test {

// ------------------------------------------------------------ recording

inline std::vector<std::string> &out()
{
    // One vector for the process, filled by on_recorded and by the "flags" and "dump" steps, so
    // lines stand in the order things happened. Nothing here empties it: a second timeline adds to
    // the lines of the first.
    static std::vector<std::string> v;
    return v;
}

// Lower-case hex of n bytes; "" when n is 0.
inline std::string hex(const void *d, int n)
{
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        // The cast to unsigned char matters where char is signed: 0x80 would widen to ffffff80,
        // and the three-byte buffer would keep only "ff".
        snprintf(b, sizeof b, "%02x", static_cast<const unsigned char *>(d)[i]);
        s += b;
    }
    return s;
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string.
inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *f, ...)
{
    // Text beyond 1023 characters is cut. Hex bodies are therefore joined to the result outside
    // this function, where their length does not matter.
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Formats one event by its id. The stamp is the fake clock's time when the handler runs, which is
// the time of the post, since posts are delivered at once.
inline void on_recorded(rtu_event *ev, void *)
{
    // The payload arrives as the common event type and each case casts it to its own struct, so a
    // case must name the struct that belongs to its id.
    event *e = static_cast<event *>(ev->data);
    long t = clk().now_ms;
    switch (ev->id) {
    case EVENT_PROC_INSPECTOR_UPLOAD: {
        auto *u = reinterpret_cast<event_proc_inspector_upload *>(e);
        out().push_back(fmt("up %ld %04X ", t, u->msg_id) +
                        hex(octstr_get_cstr(u->data), octstr_len(u->data)));
        break;
    }
    case EVENT_PROC_INSPECTOR_SPEED: {
        auto *s = reinterpret_cast<event_proc_inspector_speed *>(e);
        // 17 significant digits identify a double exactly, so two lines are equal only if the
        // values are: 0.1 prints as 0.10000000000000001.
        out().push_back(fmt("ev %ld SPEED type=%d sta=%d data=%.17g", t, s->type, s->sta, s->data));
        break;
    }
    case EVENT_PROC_INSPECTOR_TIRE: {
        auto *s = reinterpret_cast<event_proc_inspector_tire *>(e);
        out().push_back(fmt("ev %ld TIRE sta=%d data=%.17g", t, s->sta, s->data));
        break;
    }
    case EVENT_PROC_INSPECTOR_RETARDER: {
        auto *s = reinterpret_cast<event_proc_inspector_retarder *>(e);
        out().push_back(fmt("ev %ld RETARDER sta=%d data=%.17g", t, s->sta, s->data));
        break;
    }
    case EVENT_PROC_GCT_FUEL_LEV: {
        auto *s = reinterpret_cast<event_proc_gct_fuel_level *>(e);
        out().push_back(fmt("ev %ld FUEL_LEV sta=%d data=%.17g", t, s->sta, s->fuel_level));
        break;
    }
    case EVENT_PROC_PARKING_AND_GEAR: {
        auto *s = reinterpret_cast<event_proc_uds_parking_and_gear *>(e);
        out().push_back(fmt("ev %ld GEAR type=%d sta=%d data=%.17g", t, s->type, s->sta, s->data));
        break;
    }
    case EVENT_APP_NEUTRAL_ALERT: {
        auto *s = reinterpret_cast<event_app_neutral_alert *>(e);
        out().push_back(fmt("ev %ld NEUTRAL alert=%d", t, s->alert));
        break;
    }
    case EVNET_PROC_VEHICLE_INFO: {
        auto *s = reinterpret_cast<event_proc_vehicle_info *>(e);
        out().push_back(fmt("ev %ld VINFO type=%d distance=%.17g state=%d", t,
                            static_cast<int>(s->info_type), s->distance,
                            static_cast<int>(s->state)));
        break;
    }
    case EVENT_APP_AC_INFO: {
        auto *s = reinterpret_cast<event_app_ac_info *>(e);
        out().push_back(fmt("ev %ld AC item=%d id=%d data=%d value=%.17g", t,
                            static_cast<int>(s->item), static_cast<int>(s->id), s->data,
                            s->value));
        break;
    }
    case EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT: {
        auto *s = reinterpret_cast<event_proc_inspector_accident_doubt *>(e);
        out().push_back(fmt("doubt %ld ", t) + hex(octstr_get_cstr(s->accident_doubt_data),
                                                   octstr_len(s->accident_doubt_data)));
        break;
    }
    default:
        break;
    }
}

// ------------------------------------------------------------ set-up

inline std::string timelines_dir()
{
    // Ends in a slash, so a file name from a timeline can be appended as it stands.
    return std::string(KXB_SOURCE_DIR) + "/tests/telematics/timelines/";
}

inline std::string root_dir()
{
    return rt_dir() + "root";
}

inline void write_text(const std::string &path, const std::string &text)
{
    // Replaces any earlier content. The folder must already exist, which is why setup runs before
    // the writers that use the root.
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline std::string read_text(const std::string &path)
{
    // A file that cannot be opened reads as "", without an error.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string platform_file()
{
    // The path constant comes from the inspector's header and is placed under the same root that
    // setup passes to inspector_set_root.
    return root_dir() + inspector_config_file;
}

inline std::string fuel_path()
{
    return root_dir() + total_fuel_file;
}

// Writes the whole settings file anew with this one key, so whatever a "platform" step or
// directive put there is gone.
inline void write_platform(int up_period)
{
    write_text(platform_file(),
               fmt("<config><array name=\"Monitor\"><array name=\"position\">"
                   "<key name=\"up_period\">%d</key></array></array></config>\n",
                   up_period));
}

inline void write_fuel(double v)
{
    // The eight raw bytes of the double in the machine's own byte order, not its decimal text.
    write_text(fuel_path(), std::string(reinterpret_cast<const char *>(&v), sizeof v));
}

// Everything before the proc: configuration (extra inside the main file),
// loop "vyk", the recorder, the fake seam, the root with its two folders.
inline void setup(const std::string &extra_main = "")
{
    // Loops, registries and the recorder once per process; a table of cases
    // makes one proc per case.
    static bool done = false;
    // Later calls return here, so their extra_main has no effect: the first timeline of a process
    // fixes the main file, "@version" included.
    if (done)
        return;
    // Set before the work is done, so a set-up that fails half-way is not tried again.
    done = true;
    // Local time equals UTC on whatever machine runs the test, so times derived from the fake wall
    // clock come out the same everywhere. tzset makes the C library take up the new zone.
    setenv("TZ", "UTC", 1);
    tzset();
    rt_capture_log();
    rtu_register_sys_evops();
    event_catalogue_register();
    // Keys the detectors persist go to a system file of the temporary directory.
    write_text(rt_dir() + "sys_config.xml", "<config></config>\n");
    rt_setup_config("vyk", 0, nullptr, extra_main.c_str(),
                    "<key name=\"sys_config_file\">sys_config.xml</key>");
    rtu_enable_block_rst(0);
    rtu_create_loops();
    // The loops are created but not started here, so the running state is set by hand.
    sys_state.store(SYS_STATE_RUN);
    mkdir((rt_dir() + "Lark_conf").c_str(), 0700);
    mkdir(root_dir().c_str(), 0700);
    // mkdir makes one level at a time, so each parent comes before its child.
    mkdir((root_dir() + "/etc").c_str(), 0700);
    mkdir((root_dir() + "/etc/conf").c_str(), 0700);
    mkdir((root_dir() + "/etc/conf/kxb").c_str(), 0700);
    mkdir((root_dir() + "/cache").c_str(), 0700);
    // The root and the seam go in before a proc exists, so that its first file access and its
    // first timer already use the fakes.
    inspector_set_root(root_dir().c_str());
    inspector_set_seam(&fake_seam);
    rtu_module *rec = rtu_module_create("recorder", "recorder", "vyk");
    // A failed ASSERT leaves only setup; the caller carries on and has to check what it gets.
    ASSERT_NE(rec, nullptr);
    // To record another event, add its id here and a case in on_recorded: an id without a case is
    // dropped silently.
    const int recorded[] = {EVENT_PROC_INSPECTOR_UPLOAD, EVENT_PROC_INSPECTOR_SPEED,
                            EVENT_PROC_INSPECTOR_TIRE,   EVENT_PROC_INSPECTOR_RETARDER,
                            EVENT_PROC_GCT_FUEL_LEV,     EVENT_PROC_PARKING_AND_GEAR,
                            EVENT_APP_NEUTRAL_ALERT,     EVNET_PROC_VEHICLE_INFO,
                            EVENT_APP_AC_INFO,           EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT};
    for (int id : recorded)
        rtu_module_register_event(rec, id, on_recorded, nullptr);
    proc_module_vyk_inspector_register();
}

inline void write_inspection(const std::string &text)
{
    // The Lark_conf folder is made by setup, and the text has to be there before make_proc.
    write_text(rt_dir() + "Lark_conf/inspection.xml", text);
}

inline std::string sample_inspection()
{
    return read_text(std::string(KXB_SOURCE_DIR) + "/conf/Lark_conf/inspection.xml");
}

// The sample's Monitor section alone.
inline std::string monitor_inspection()
{
    // Works on the text, not on parsed XML: it cuts from the opening tag to the first closing
    // array tag after it, so the section must not contain a nested array. If either tag is missing
    // the whole sample is returned.
    std::string s = sample_inspection();
    size_t a = s.find("  <array name=\"Monitor\">");
    size_t b = s.find("</array>", a);
    if (a == std::string::npos || b == std::string::npos)
        return s;
    // The 9 is the eight characters of the closing tag plus its line break: with a = 100 and b =
    // 400, 309 characters are copied.
    return "<config>\n" + s.substr(a, b + 9 - a) + "</config>\n";
}

// The proc, created and prepared.
inline proc_inspector *make_proc()
{
    // Null when the module or its proc could not be made. The result of the prepare call is not
    // passed on.
    rtu_module *m = rtu_module_create("vyk-inspector", "vyk-inspector", "vyk");
    if (!m || !m->proc)
        return nullptr;
    rtu_module_prepare(m);
    return static_cast<proc_inspector *>(m->proc);
}

// ------------------------------------------------------------ posting

inline void post_signal(const std::string &name, int st, double value, uint32_t orig,
                        const timeval *tv = nullptr)
{
    // Without tv the signal carries the fake wall clock's present time; with tv a test can give it
    // a stamp that differs from the clock.
    event_proc_cansig_law_signal s{};
    s.signal_name = octstr_create(name.data(), static_cast<int>(name.size()));
    s.st = static_cast<cansig_law_st>(st);
    s.value = value;
    s.orig = orig;
    if (tv)
        s.tv = *tv;
    else
        f_now_tv(&s.tv);
    event_post<EVENT_PROC_CANSIG_LAW_SIGNAL>(s);
    // The name still belongs to this function after the post, so it is freed here and not before.
    octstr_destroy(s.signal_name);
}

// "-" gives null, meaning no list at all. Otherwise the caller destroys the result.
inline octstr *from_hex(const std::string &h)
{
    if (h == "-")
        return nullptr;
    octstr *os = octstr_str_create(h.c_str());
    octstr_hex_to_binary(os);
    return os;
}

inline double num(const std::string &s)
{
    // Text that is no number gives 0, while "nan" and "inf" are accepted, so a timeline can post
    // those values too.
    return strtod(s.c_str(), nullptr);
}

inline void set_key(const std::string &k, const std::string &v)
{
    config_manager_set_value(octstr_imm(k.c_str()), octstr_imm(v.c_str()));
}

// The detector whose calc function `func` is mapped, or null.
struct find_ctx {
    // Carried through hashlist_iter's untyped argument: func is what is sought, found is the
    // answer.
    insp_calc_func func;
    inspection *found;
};

inline int find_in_list(void *data, void *arg)
{
    auto *f = static_cast<find_ctx *>(arg);
    for (node *n = static_cast<list *>(data)->head; n; n = n->next) {
        auto *c = static_cast<db_ctx *>(n->data);
        // Several signals may map the same function; the test on found keeps the first match while
        // the walk goes on.
        if (c->func == f->func && !f->found)
            f->found = c->db;
    }
    return 0;
}

inline inspection *detector_of(proc_inspector *p, insp_calc_func func)
{
    find_ctx f{func, nullptr};
    // Detectors are reached through the signal map, so one whose signal the inspection file does
    // not map is not found, and null comes back.
    hashlist_iter(p->signals, find_in_list, &f);
    return f.found;
}

// The cast is unchecked: func must be a calc function of detector type T, and T must have its
// inspection at the very start. Null stays null.
template <class T>
T *detector(proc_inspector *p, insp_calc_func func)
{
    return reinterpret_cast<T *>(detector_of(p, func));
}

inline int move_flag(proc_inspector *p)
{
    auto *m = detector<insp_vehicle_move_stat>(p, db_vehicle_move_stat_speed_calc);
    // -1 marks a detector that is not mapped, so the "flags" line shows that apart from a state of
    // 0.
    return m ? m->former_state : -1;
}

inline int cruise_flag(proc_inspector *p)
{
    auto *c = detector<insp_cruise_stat>(p, db_cruise_stat_cruise_ctrl_calc);
    return c ? c->status : -1;
}

// Runs one step; false for a step it does not know.
inline bool step(proc_inspector *p, const std::vector<std::string> &w)
{
    // w[0] is the time, which the caller has already acted on and which is ignored here. w needs
    // at least two words.
    const std::string &c = w[1];
    // A missing argument reads as "0", so "pm" without a value posts on = 0.
    auto a = [&](size_t i) { return i < w.size() ? w[i] : std::string("0"); };
    if (c == "sig") {
        std::string name = a(2);
        // Steps are split at white space, so a name with spaces can only be written this way:
        // "@Fuel_Rate_Gaseous" becomes "Fuel Rate Gaseous". Every underscore is turned, so such a
        // name cannot keep one.
        if (name[0] == '@') {
            name = name.substr(1);
            for (char &ch : name)
                if (ch == '_')
                    ch = ' ';
        }
        // A stamp needs both SEC and USEC, eight words in all. With SEC alone there are seven, and
        // the signal takes the clock's time.
        if (w.size() > 7) {
            timeval tv{static_cast<time_t>(strtoll(a(6).c_str(), nullptr, 10)),
                       static_cast<suseconds_t>(strtol(a(7).c_str(), nullptr, 10))};
            // Base 0 reads ORIG as decimal, as hex after 0x, or as octal after a leading 0: "010"
            // is 8.
            post_signal(name, atoi(a(3).c_str()), num(a(4)),
                        static_cast<uint32_t>(strtoul(a(5).c_str(), nullptr, 0)), &tv);
        } else {
            post_signal(name, atoi(a(3).c_str()), num(a(4)),
                        static_cast<uint32_t>(strtoul(a(5).c_str(), nullptr, 0)));
        }
    } else if (c == "sw") {
        event_app_sw s{};
        s.code = atoi(a(2).c_str());
        s.val = static_cast<sw_val>(atoi(a(3).c_str()));
        event_post<EVENT_APP_SW>(s);
    } else if (c == "gps") {
        event_app_gps_data g{};
        g.st = atoi(a(2).c_str());
        g.lat = num(a(3));
        g.lon = num(a(4));
        g.altitude = num(a(5));
        g.speed = num(a(6));
        g.course = num(a(7));
        g.use_sat_num = atoi(a(8).c_str());
        event_post<EVENT_APP_GPS_DATA>(g);
    } else if (c == "gpsst") {
        event_app_gps_status g{};
        g.status = static_cast<gps_status>(atoi(a(2).c_str()));
        g.rf_st = static_cast<gps_rf_status>(atoi(a(3).c_str()));
        event_post<EVENT_APP_GPS_STATUS>(g);
    } else if (c == "power") {
        event_app_power pw{};
        pw.range = static_cast<power_range>(atoi(a(2).c_str()));
        event_post<EVENT_APP_POWER>(pw);
    } else if (c == "nm") {
        event_app_network_management n{};
        n.state = static_cast<network_state>(atoi(a(2).c_str()));
        event_post<EVENT_APP_NETWORK_MANAGEMENT>(n);
    } else if (c == "pm") {
        event_app_powermode m{};
        m.on = atoi(a(2).c_str());
        event_post<EVENT_APP_POWERMODE>(m);
    } else if (c == "wall") {
        // Both fields change together, so the new time counts from now. Setting 1000 at 5000 ms
        // makes the wall clock read 1002 at 7500 ms. The monotonic clock and the timers' due times
        // do not move.
        clk().wall_at_set = static_cast<time_t>(strtoll(a(2).c_str(), nullptr, 10));
        clk().wall_set_ms = clk().now_ms;
    } else if (c == "engine_start") {
        // Written straight into the proc; no event is posted, so no handler runs at this step.
        p->if_engine_start = 1;
        p->enginestart_time = atoi(a(2).c_str());
        p->enginestart_distance = num(a(3));
    } else if (c == "up_period") {
        // The file comes first because the handlers run within the post below.
        write_platform(atoi(a(2).c_str()));
        event_vyk_update u{};
        u.up = REMOTE_UP_CFG_INSPEC;
        event_post<EVENT_APP_VYK_REMOTE_UPDATE>(u);
    } else if (c == "rep") {
        long n = strtol(a(2).c_str(), nullptr, 10), dt = strtol(a(3).c_str(), nullptr, 10);
        // Starts at DT, not at STEP, so that DT fills the place of the time, which step ignores,
        // and STEP becomes the second word. This also lets one "rep" contain another.
        std::vector<std::string> sub(w.begin() + 3, w.end());
        for (long i = 0; i < n; i++) {
            // No wait before the first run: "0 rep 3 100 pm 1" posts at 0, 100 and 200 ms and
            // leaves the clock at 200. A following line with an earlier time does not turn it
            // back.
            if (i > 0)
                advance(clk().now_ms + dt);
            if (!step(p, sub))
                return false;
        }
    } else if (c == "key") {
        set_key(a(2), a(3));
    } else if (c == "driver") {
        event_proc_http_server_driver_info d{};
        d.st = static_cast<driver_st>(atoi(a(2).c_str()));
        // Read as unsigned so that ids above 0x7FFFFFFF can be written; 0xFFFFFFFF is stored as
        // -1.
        d.uuid = static_cast<int>(strtoul(a(3).c_str(), nullptr, 0));
        event_post<EVENT_PROC_HTTP_SERVER_DRIVER_INFO>(d);
    } else if (c == "platform") {
        write_text(platform_file(), read_text(timelines_dir() + a(2)));
        event_vyk_update u{};
        u.up = REMOTE_UP_CFG_INSPEC;
        event_post<EVENT_APP_VYK_REMOTE_UPDATE>(u);
    } else if (c == "flags") {
        out().push_back(fmt("flags %ld stop=%d db=%u move=%d cruise=%d", clk().now_ms,
                            p->stop_status, p->db_status, move_flag(p), cruise_flag(p)));
    } else if (c == "dump") {
        // Taken directly from the proc's fields, after the timers due by this time have fired.
        out().push_back(fmt("state %ld torque=%d tsd=%ld integ=%.17g pbd=%.17g prd=%.17g "
                            "pbrd=%.17g brake=%u dflt=%u fuel=%.17g cal=%.17g",
                            clk().now_ms, p->torque_cfg_update, static_cast<long>(p->time_sync_diff),
                            p->integration_distance, p->period_brake_distance,
                            p->period_retarder_distance, p->period_brake_retarder_distance,
                            p->brake_status, p->brake_distance_default_status, p->fuel,
                            p->total_fuel_cal));
    } else if (c == "end") {
    } else if (c == "post") {
        const std::string &ev = a(2);
        if (ev == "DM1") {
            event_proc_dm1_dtc d{};
            d.sa = static_cast<uint8_t>(strtoul(a(3).c_str(), nullptr, 0));
            d.birth_dtc = from_hex(a(4));
            d.disappear_dtc = from_hex(a(5));
            event_post<EVENT_PROC_DM1_DTC>(d);
            // Both lists remain this step's own after the post.
            octstr_destroy(d.birth_dtc);
            octstr_destroy(d.disappear_dtc);
        } else if (ev == "TIME_SYNC") {
            event_app_time_sync t{};
            t.diff = strtoll(a(3).c_str(), nullptr, 10);
            event_post<EVENT_APP_TIME_SYNC>(t);
        } else if (ev == "REMOTE_CTRL") {
            event_vyk_remote_ctrl r{};
            // Base 0 takes hex ids. Fields read with atoi, OTA_REPORT's id among them, take
            // decimal only: "0x10" there gives 0.
            r.id = static_cast<remote_ctrl_id>(strtol(a(3).c_str(), nullptr, 0));
            event_post<EVENT_APP_VYK_REMOTE_CTRL>(r);
        } else if (ev == "SELF_UPDATE") {
            event_proc_self_update_st s{};
            s.state = static_cast<self_update_state>(atoi(a(3).c_str()));
            event_post<EVENT_PROC_SELF_UPDATE_ST>(s);
        } else if (ev == "OTA_REPORT") {
            event_proc_ota_report r{};
            r.id = atoi(a(3).c_str());
            r.status = atoi(a(4).c_str());
            r.num = atoi(a(5).c_str());
            event_post<EVENT_PROC_OTA_REPORT>(r);
        } else if (ev == "DCANCTL") {
            event_proc_ota_diag_can_ctl d{};
            d.ctl_ops = atoi(a(3).c_str());
            event_post<EVENT_PROC_OTA_DCANCTL>(d);
        } else if (ev == "MODEM") {
            event_proc_modem_st m{};
            m.rssi = atoi(a(3).c_str());
            event_post<EVENT_PROC_MODEM_ST>(m);
        } else if (ev == "SDCV_REPORT") {
            event_app_sdcv_report r{};
            r.type = static_cast<ac_type>(strtol(a(3).c_str(), nullptr, 0));
            event_post<EVENT_APP_SDCV_REPORT>(r);
        } else if (ev == "TSC_TIMEOUT") {
            event_app_tsc_timeout r{};
            r.id = static_cast<remote_ctrl_id>(strtol(a(3).c_str(), nullptr, 0));
            event_post<EVENT_APP_TSC_TIMEOUT>(r);
        } else if (ev == "REMOTE_UPDATE") {
            event_vyk_update u{};
            u.up = static_cast<remote_update_event>(atoi(a(3).c_str()));
            event_post<EVENT_APP_VYK_REMOTE_UPDATE>(u);
        } else {
            return false;
        }
    } else {
        // Fails the expectation in run_timeline, which then goes on with the next step. Its
        // message names the outer word, so a bad step inside "rep" is reported as "rep".
        return false;
    }
    return true;
}

inline std::vector<std::string> words(const std::string &line)
{
    std::istringstream ss(line);
    std::vector<std::string> w;
    std::string s;
    while (ss >> s)
        w.push_back(s);
    return w;
}

// Runs a timeline file from set-up to its end; the recorded lines.
inline std::vector<std::string> run_timeline(const std::string &file)
{
    std::ifstream f(file);
    std::string line;
    // The whole file is read before anything runs, since the directives decide what the proc finds
    // when it is made. A directive therefore counts from the start even if it stands below a step.
    std::vector<std::vector<std::string>> steps;
    std::string extra, inspection = sample_inspection();
    int up_period = 30;
    std::vector<std::pair<std::string, std::string>> keys;
    std::string platform_text;
    bool platform = true;
    bool fuel = false;
    double fuel_v = 0;
    while (std::getline(f, line)) {
        // Cuts at the first "#" anywhere in the line, so no value can contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        auto w = words(line);
        if (w.empty())
            continue;
        // What matches no directive is kept as a step, an "@key" without its value included. Its
        // second word is then taken as the step's name, and the test fails if step does not know
        // it.
        if (w[0] == "@up_period")
            up_period = atoi(w[1].c_str());
        else if (w[0] == "@no_platform")
            platform = false;
        else if (w[0] == "@fuel")
            fuel = true, fuel_v = num(w[1]);
        else if (w[0] == "@version")
            extra += "<key name=\"SoftwareVersionNumber\">" + w[1] + "</key>";
        else if (w[0] == "@inspection")
            inspection = read_text(timelines_dir() + w[1]);
        else if (w[0] == "@key" && w.size() > 2)
            keys.emplace_back(w[1], w[2]);
        else if (w[0] == "@platform")
            platform_text = read_text(timelines_dir() + w[1]);
        else
            steps.push_back(w);
    }
    setup(extra);
    write_inspection(inspection);
    if (platform)
        write_platform(up_period);
    // Written after the default file and so replaces it; it also applies together with
    // "@no_platform", which only skips the default.
    if (!platform_text.empty())
        write_text(platform_file(), platform_text);
    for (const auto &k : keys)
        set_key(k.first, k.second);
    if (fuel)
        write_fuel(fuel_v);
    // Made last, so that creation and preparation already see every file and key above.
    proc_inspector *p = make_proc();
    EXPECT_NE(p, nullptr);
    // EXPECT_NE does not stop the function, and the steps below need a proc.
    if (!p)
        return {};
    for (const auto &w : steps) {
        // step reads the second word, so a line with one word is passed over.
        if (w.size() < 2)
            continue;
        // Times are absolute milliseconds, not gaps. Timers due up to and including this time fire
        // before the step, so the time on an "end" line lets the last timers run. Lines with equal
        // times run in file order.
        advance(strtol(w[0].c_str(), nullptr, 10));
        EXPECT_TRUE(step(p, w)) << "unknown step: " << w[1];
    }
    return out();
}

}  // namespace insp_test
