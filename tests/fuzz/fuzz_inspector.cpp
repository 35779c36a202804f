// Fuzz target: the driving-behaviour inspector fed arbitrary signal values
// (every Monitor parameter and every detector built, hostile doubles and raw
// values, torque-limit commands between them), DM1 fault
// strings, OTA and lock reports, GNSS fixes and states, with its periods
// fired in between; every body it builds is checked for its length rules.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "fuzz_support.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "telematics/inspector/inspector.h"
#include "../telematics/inspector_fake_seam.h"

namespace {

// The first 21 entries pair by position with params in setup(), so an entry added or moved among
// them shifts the Monitor's signals; new names belong further down. "unknown" is matched to no
// Monitor parameter there.
const char *const names[] = {
    "speed", "total_vehicle_distance", "fuel_rate", "engine_speed", "brake_switch",
    "er_retarder_torque", "xr_retarder_torque", "dr_retarder_torque", "coolant_temperature",
    "intake_manifold_pressure", "intake_manifold_temp", "engine_oil_pressure", "tire_location",
    "tire_temp", "tire_pressure", "extended_tire_pressure_support", "tire_location_extended",
    "tire_pressure_extended", "instantaneous_fuel_economy", "catalyst_tank_level",
    "Fuel Level 1 Gas", "Fuel Rate Gaseous", "unknown",
    // the other detectors' own parameters
    "gear", "clutch", "neutral_switch", "neutral_switch_AMT", "intake_temperature", "fuelleakage",
    "ap", "tire_pressure_threshold_detection", "parking_brake", "trailer_parking_brake",
    "reverse_gear_switch", "nav_info_status", "cruise_ctrl", "torque_feedback", "door_driver",
    "tire_status"};

// A detector's parameter on the Monitor's signal where both have it.
std::string signal_of(const char *param)
{
    // Only two parameter names are translated; the rest pass through unchanged, so a detector's
    // other signals are reached only if names lists them under the same spelling.
    std::string s = param;
    if (s == "tire_num")
        return "tire_location";
    if (s == "distance")
        return "total_vehicle_distance";
    return s;
}

using insp_test::advance;
using insp_test::clk;

// Runs for each upload event the recorder module receives and aborts on a length outside the rules
// for the two message ids below; bodies with other ids pass unchecked.
void check_body(rtu_event *ev, void *)
{
    auto *u = static_cast<event_proc_inspector_upload *>(ev->data);
    int n = octstr_len(u->data);
    if (u->msg_id == 0x0FB1 && (n < 40 || n > 240))
        abort();
    // Besides the fixed length 77, a body must be 78 bytes plus at least one group of 6: 84 and 90
    // pass, while 78 (no group) and 85 (7 % 6 = 1) abort.
    if (u->msg_id == 0x0200 && n != 77 && (n < 84 || (n - 78) % 6 != 0))
        abort();
}

// Set at the end of setup() and never cleared, so it doubles as the "already built" flag. One
// inspector serves the whole run, and its state carries over from input to input.
proc_inspector *p;

// Order matters here: the configuration files are written before config_manager_init and the
// module's creation, the loops are created before the modules that name them, and the file root
// and fake seam are in place before the inspector is created and prepared.
void setup()
{
    fuzz::setup();
    sysbuf_init();
    octstr_init();
    const std::string &d = fuzz::dir();
    // Static because md5path keeps bare pointers into these strings after setup() returns.
    static std::string sys = d + "sys_config.xml", side = d + "md5_sys_config",
                       bak = d + "sys_config_bak.xml", bak_side = d + "md5_sys_config_bak";
    md5path[0] = {sys.c_str(), side.c_str()};
    md5path[1] = {bak.c_str(), bak_side.c_str()};
    confpath_set(d.c_str());
    // The loop name "vyk" must stay the same as the one given to both rtu_module_create calls
    // below.
    fuzz::write_file(d + "config.xml",
                     "<config><array name=\"config_manager\"><key name=\"loop_names\">vyk</key>"
                     "<key name=\"threads_in_pool\">0</key></array>"
                     "<key name=\"SoftwareVersionNumber\">123</key></config>");
    mkdir((d + "Lark_conf").c_str(), 0700);
    std::string monitor = "<config><array name=\"Monitor\"><key name=\"timeout\">1</key>";
    const char *params[] = {"speed", "distance", "fuelrate", "engine_speed", "brake",
                            "er_retarder", "xr_retarder", "dr_retarder", "coolant_temperature",
                            "engine_intake_manifold_pressure", "engine_intake_manifold_temp",
                            "engine_oil_pressure", "tire_num", "tire_temp", "tire_pressure",
                            "extended_tire_pressure_support", "tire_num_extended",
                            "tire_pressure_extended_range", "instantaneous_fuel_economy",
                            "catalyst_tank_level", "fuel_level"};
    // Each parameter takes the name at its own index, e.g. params[12] "tire_num" gets names[12]
    // "tire_location". Index 2 is the real exception: "fuelrate" gets "Fuel Rate Gaseous" instead
    // of names[2], "fuel_rate".
    for (size_t i = 0; i < sizeof params / sizeof params[0]; i++)
        monitor += std::string("<key name=\"") + params[i] + "\">" +
                   (i == 20 ? "Fuel Level 1 Gas" : i == 2 ? "Fuel Rate Gaseous" : names[i]) +
                   "</key>";
    monitor += "</array>";
    // Row 0 is skipped and the Monitor array is written by hand above. The table ends at a null
    // name and each parameter list at a null signame; rows without a create function get no array.
    for (int i = 1; inspection_infos[i].name; i++) {
        const inspection_info &row = inspection_infos[i];
        if (!row.create)
            continue;
        monitor += std::string("<array name=\"") + row.name + "\">";
        for (const inspection_param *par = row.params; par->signame; par++)
            monitor += std::string("<key name=\"") + par->signame + "\">" +
                       signal_of(par->signame) + "</key>";
        monitor += "</array>";
    }
    fuzz::write_file(d + "Lark_conf/inspection.xml", monitor + "</config>");
    std::string root = d + "root";
    // Parents come before children, since mkdir makes one level at a time.
    for (const char *sub : {"", "/etc", "/etc/conf", "/etc/conf/kxb", "/cache"})
        mkdir((root + sub).c_str(), 0700);
    config_manager_init((d + "config.xml").c_str());
    rtu_register_sys_evops();
    event_catalogue_register();
    rtu_create_loops();
    sys_state.store(SYS_STATE_RUN);
    inspector_set_root(root.c_str());
    inspector_set_seam(&insp_test::fake_seam);
    rtu_module *rec = rtu_module_create("recorder", "recorder", "vyk");
    // Registered before the inspector exists, so a body posted while it is being created or
    // prepared is checked too.
    rtu_module_register_event(rec, EVENT_PROC_INSPECTOR_UPLOAD, check_body, nullptr);
    proc_module_vyk_inspector_register();
    rtu_module *m = rtu_module_create("vyk-inspector", "vyk-inspector", "vyk");
    if (!m || !m->proc)
        abort();
    rtu_module_prepare(m);
    p = static_cast<proc_inspector *>(m->proc);
}

// A cursor over the input that never passes its end: pos stops at n and later reads give zeros, so
// a step cut short by the end of the input still runs with zero fields.
struct reader {
    const uint8_t *d;
    size_t n, pos;
    uint8_t u8() { return pos < n ? d[pos++] : 0; }
    uint32_t u32()
    {
        // The first byte is the highest: 00 00 4E 20 gives 20000. When the input ends early the
        // missing low bytes are zero, so a final 4E 20 gives 0x4E200000.
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | u8();
        return v;
    }
    // The eight bytes become the double's bit pattern unfiltered, so NaN, infinities and denormals
    // all occur; 7F F0 followed by six zero bytes is plus infinity.
    double f64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = v << 8 | u8();
        double x;
        memcpy(&x, &v, sizeof x);
        return x;
    }
    // The length 0xFFFF asks for a null string rather than a long one. Any other length is cut to
    // what is left, down to an empty string, and the caller destroys the result.
    octstr *bytes(size_t len)
    {
        if (len == 0xFFFF)
            return nullptr;
        size_t take = len < n - pos ? len : n - pos;
        octstr *os = octstr_create(d + pos, static_cast<int>(take));
        pos += take;
        return os;
    }
};

}  // namespace

// The input is a script: one byte picks a step modulo 10, and the step reads its own fields. Each
// round uses at least that byte, so the loop ends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!p)
        setup();
    reader r{data, size, 0};
    while (r.pos < r.n) {
        switch (r.u8() % 10) {
        case 0: {
            event_proc_cansig_law_signal s{};
            const char *name = names[r.u8() % (sizeof names / sizeof names[0])];
            s.signal_name = octstr_str_create(name);
            s.st = static_cast<cansig_law_st>(r.u8() % 3);
            s.value = r.f64();
            s.orig = r.u32();
            s.tv.tv_sec = static_cast<time_t>(r.u32());
            // Goes up to 1999999, so microseconds beyond a full second are tried as well.
            s.tv.tv_usec = r.u32() % 2000000;
            event_post<EVENT_PROC_CANSIG_LAW_SIGNAL>(s);
            octstr_destroy(s.signal_name);
            break;
        }
        case 1: {
            event_proc_dm1_dtc e{};
            e.sa = r.u8();
            // Lengths are multiples of 16 up to 254 * 16 = 4064. A byte of 255 gives 4080, which
            // is turned into the null marker below, while 0 gives an empty string.
            size_t b = r.u8() * 16u, g = r.u8() * 16u;
            e.birth_dtc = r.bytes(b == 255 * 16 ? 0xFFFF : b);
            e.disappear_dtc = r.bytes(g == 255 * 16 ? 0xFFFF : g);
            event_post<EVENT_PROC_DM1_DTC>(e);
            octstr_destroy(e.birth_dtc);
            octstr_destroy(e.disappear_dtc);
            break;
        }
        case 2: {
            event_proc_ota_report e{};
            e.id = static_cast<int>(r.u32());
            e.status = static_cast<int>(r.u32());
            e.num = static_cast<int>(r.u32());
            event_post<EVENT_PROC_OTA_REPORT>(e);
            break;
        }
        case 3: {
            event_proc_ota_diag_can_ctl e{};
            e.ctl_ops = static_cast<int>(r.u32());
            event_post<EVENT_PROC_OTA_DCANCTL>(e);
            event_proc_self_update_st s{};
            s.state = static_cast<self_update_state>(r.u8() % 3);
            event_post<EVENT_PROC_SELF_UPDATE_ST>(s);
            break;
        }
        case 4: {
            event_app_gps_data g{};
            g.st = static_cast<int>(r.u32());
            g.lat = r.f64();
            g.lon = r.f64();
            g.altitude = r.f64();
            g.speed = r.f64();
            g.course = r.f64();
            g.use_sat_num = static_cast<int>(r.u32());
            event_post<EVENT_APP_GPS_DATA>(g);
            break;
        }
        case 5: {
            event_app_gps_status g{};
            g.status = static_cast<gps_status>(r.u8() % 4);
            g.rf_st = static_cast<gps_rf_status>(r.u8() % 3);
            event_post<EVENT_APP_GPS_STATUS>(g);
            event_app_power pw{};
            pw.range = static_cast<power_range>(r.u8() % 10);
            event_post<EVENT_APP_POWER>(pw);
            break;
        }
        case 6: {
            event_app_sw s{};
            s.code = r.u8() % 6;
            s.val = static_cast<sw_val>(r.u8() % 3);
            // An odd byte writes the engine start straight into the module, so the switch event
            // meets start times and distances of any value, NaN included. An even byte leaves
            // whatever earlier steps set.
            if (r.u8() & 1) {
                p->if_engine_start = 1;
                p->enginestart_time = static_cast<int>(r.u32());
                p->enginestart_distance = r.f64();
            }
            event_post<EVENT_APP_SW>(s);
            break;
        }
        case 7: {
            event_app_network_management n{};
            // Going through int8_t makes bytes from 128 up negative, so 0xFF arrives as state -1.
            n.state = static_cast<network_state>(static_cast<int8_t>(r.u8()));
            event_post<EVENT_APP_NETWORK_MANAGEMENT>(n);
            event_app_powermode m{};
            m.on = r.u8() & 1;
            event_post<EVENT_APP_POWERMODE>(m);
            break;
        }
        case 8: {
            event_app_time_sync t{};
            t.diff = static_cast<int32_t>(r.u32());
            event_post<EVENT_APP_TIME_SYNC>(t);
            event_proc_modem_st m{};
            m.rssi = static_cast<int>(r.u32());
            event_post<EVENT_PROC_MODEM_ST>(m);
            event_vyk_remote_ctrl c{};
            c.id = (r.u8() & 1) ? SET_TORQUE_LIMIT_ID : DIS_TORQUE_LIMIT_ID;
            event_post<EVENT_APP_VYK_REMOTE_CTRL>(c);
            break;
        }
        default:
            // Reached when the step byte modulo 10 is 9. Time moves on from the fake clock's
            // present value by 0 to 19999 ms; a field of 20001 advances it by 1 ms.
            advance(clk().now_ms + (r.u32() % 20000));
            break;
        }
    }
    return 0;
}
