// The platform's special settings (0x8FB3: the analysis's thresholds in the
// platform settings file, keys of other components, the clock, the access
// point's pass phrase) and vehicle control (0x8FB4: one command for the
// remote-control executor or the OTA client).
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/vyk_pto.h"
#include "telematics/vyk_pto_req.h"

namespace {

// Length of the value alone, without these two bytes. An item with length bytes 00 04 has a 4-byte
// value and takes 6 bytes from the length field on. The setters compare this with the layout they
// expect before they touch the value.
int item_len(const uint8_t *item)
{
    return item[0] << 8 | item[1];
}

// Start of the value, just past the length field. What may be read from here is bounded by
// item_len, so a setter tests the length first.
const uint8_t *item_val(const uint8_t *item)
{
    return item + 2;
}

int u16(const uint8_t *p)
{
    return p[0] << 8 | p[1];
}

// Takes the event by value: the caller fills in the fields its command uses and leaves the rest
// zero from the value-initialisation.
void post_ctrl(event_vyk_remote_ctrl c)
{
    event_post<EVENT_APP_VYK_REMOTE_CTRL>(c);
}

// For commands that are complete with their id and carry no parameter.
void post_ctrl_id(remote_ctrl_id id)
{
    event_vyk_remote_ctrl c{};
    c.id = id;
    post_ctrl(c);
}

// Changes the settings tree in memory. The file is written once, by
// vyk_pto_remote_req_set_kxb_prop, after the setters of a request have all succeeded. Results
// below 0 become -1, so setters can test for < 0 or hand the result on as their own.
int file_int(config_array *conf, const std::string &key, int v)
{
    return config_set_value_int(conf, octstr_imm(key.c_str()), v) < 0 ? -1 : 0;
}

// The same for keys held as floating point, such as the acceleration thresholds. The platform
// sends whole bytes, so 7 is stored as 7.0.
int file_double(config_array *conf, const std::string &key, double v)
{
    return config_set_value_double(conf, octstr_imm(key.c_str()), v) < 0 ? -1 : 0;
}

// Goes to config_manager, not to the settings tree of the request. The value is therefore set
// while the item is handled and does not wait for the save at the end.
int conf_int(const char *key, int v)
{
    return config_manager_set_value_int(octstr_imm(key), v) < 0 ? -1 : 0;
}

// ---- one value in a range: a key of another component, or of the file

enum single_where { TO_CONF, TO_FILE, TO_NONE };

// Describes a setting that is one big-endian number: its exact length in bytes, its inclusive
// limits and where it goes. single_set does the work from this row alone, apart from the few ids
// it and single_event name.
struct single_row {
    uint32_t id;
    int len;
    long lo, hi;
    // TO_CONF writes through config_manager, TO_FILE into the settings tree. TO_NONE stores
    // nothing, and key may then be null, since the setting acts only through its event.
    single_where where;
    const char *key;
    const char *err;  // what the line names; null: nothing logged
    int with_id;      // the line's form: "cfg id[..]" or "cfg[..]"
};

// The position of a row matters: remote_req_func_ctxs refers to it as single_set<index>. A row
// inserted in the middle shifts the later ones, and the indexes there must follow, or an id would
// be checked and stored by another setting's row.
constexpr single_row single_rows[] = {
    {SET_CAN_WORK, 1, 0, 1, TO_CONF, "vyk.remote.colle_store_dis", nullptr, 0},
    {SET_GPS_REFRESH_TIME, 4, 200, 1800000, TO_CONF, "gpsmanager.period",
     "gps period", 1},
    {SET_SHUTDOWN_DELAY_TIME, 2, 0, 10080, TO_CONF, "powermanager.shutdown_delay",
     "shutdown delay", 1},
    {SET_TORQUE_LIMIT_4G_EN, 1, 0, 1, TO_CONF, "vyk.torque_limit_4g_en",
     "torque limit 4g enable", 1},
    {SET_TORQUE_FEEDBACK_CYCLE, 1, 0, 3, TO_CONF, "vyk.torque_feedback_cycle",
     "torque feedback cycle", 1},
    {SET_TORQUE_FEEDBACK_OFFSET, 1, 0, 20, TO_CONF, "vyk.torque_feedback_offset",
     "torque feedback offset", 1},
    {SET_TORQUE_FEEDBACK_INTETVAL, 1, 0, 30, TO_CONF, "vyk.torque_feedback_interval",
     "torque feedback interval", 1},
    {SET_TORQUE_LIMIT_4G_THRESHOLD, 1, 0, 125, TO_CONF, "vyk.torque_limit_4g_value",
     "torque limit 4g threshold", 1},
    {SET_SLEEP_DELAY_TIME, 1, 0, 60, TO_CONF, "powermode.wait_minutes",
     "sleep delay", 1},
    {SET_FORESEE_NAV_EN, 1, 0, 1, TO_CONF, "vyk.foresee_nav_en",
     "foresee nav enable", 1},
    {SET_REMOTE_CONTROL_TIMEOUT, 1, 1, 30, TO_FILE, "remote_control_timeout",
     "remote control timeout", 1},
    {SET_TS1_EN, 1, 0, 1, TO_NONE, nullptr, nullptr, 0},
    {SET_SPEED_PERIOD_INSPEC, 2, 50, 1000, TO_FILE, "statistics.speed_sample_period",
     "speed sample period", 0},
    {SET_PERIOD_UP, 2, 1, 1800, TO_FILE, "statistics.up_period",
     "statistics period", 0},
    {SET_PERIOD_TIMING, 2, 0, 1800, TO_FILE, "Monitor.position.up_period",
     "position period", 0},
    {SET_AP_PERIOD_INSPEC, 2, 50, 1000, TO_FILE, "statistics.ap_sample_period",
     "ap sample period", 0},
};

// Announces the settings that a running component has to hear about; other ids fall through to
// default and post nothing. single_set calls this after the value is stored, so a failed store
// announces nothing.
void single_event(uint32_t id, long v)
{
    event_vyk_remote_ctrl c{};
    switch (id) {
    case SET_TORQUE_LIMIT_4G_EN:
        post_ctrl_id(TORQUE_LIMIT_4G_EN);
        break;
    case SET_TORQUE_LIMIT_4G_THRESHOLD:
        // The threshold travels inside the event, while the enable switch above sends its id
        // alone.
        c.id = TORQUE_LIMIT_4G_VALUE;
        c.torque_limit_4g = int(v);
        post_ctrl(c);
        break;
    case SET_FORESEE_NAV_EN:
        c.id = FORESEE_NAV_EN;
        c.foresee_nav = v ? FORESEE_NAV_ON : FORESEE_NAV_OFF;
        post_ctrl(c);
        break;
    case SET_TS1_EN:
        // The value picks between two commands: 1 posts EN_LIMIT, 0 posts DIS_LIMIT.
        post_ctrl_id(v ? EN_LIMIT : DIS_LIMIT);
        break;
    default:
        break;
    }
}

// The setter signature passes no setting id, so the row is bound at compile time. Each index gives
// a function of its own that fits the pointer type of the setter table.
template <int I>
int single_set(config_array *conf, const uint8_t *item)
{
    const single_row &r = single_rows[I];
    // The length must match exactly. A shorter item would let the loop below read past the value,
    // and a longer one is not the format this row describes.
    if (item_len(item) != r.len)
        return -1;
    const uint8_t *p = item_val(item);
    long v = 0;
    // Most significant byte first. A 4-byte value 00 00 03 E8 becomes 0x3E8 = 1000, which lies
    // within 200 to 1800000 and passes as a GPS period.
    for (int i = 0; i < r.len; i++)
        v = v << 8 | p[i];
    // Both limits are allowed values. The check comes before any store, so a rejected number
    // changes nothing; the branches below differ just in what they log.
    if (v < r.lo || v > r.hi) {
        if (r.id == SET_TS1_EN)
            log_error("wrong remote conf tsc1 en: %d", int(v));
        else if (r.err && r.with_id)
            log_warning("vyk remote up inspector cfg id[%4x]: %s conf err!", r.id, r.err);
        else if (r.err)
            log_warning("vyk remote up inspector cfg[%4x]: %s conf err!", r.id, r.err);
        return -1;
    }
    if (r.where == TO_FILE && file_int(conf, r.key, int(v)) < 0)
        return -1;
    if (r.where == TO_CONF) {
        int old = 0;
        // For SET_CAN_WORK a write is skipped when the stored value is already the requested one.
        // When the old value can't be read, same stays false and the write takes place.
        bool same = r.id == SET_CAN_WORK &&
                    config_manager_get_value_int(octstr_imm(r.key), &old) >= 0 && old == v;
        if (!same && conf_int(r.key, int(v)) < 0)
            return -1;
    }
    single_event(r.id, v);
    return 0;
}

// ---- voice fields: flags, k threshold bytes, optionally a text

// 0 when the item's voice fields are well formed (and then written into
// array arr), -1 otherwise; zero: a bad text writes 0 to both keys.
int voice(config_array *conf, const char *arr, const uint8_t *item, int k, bool zero)
{
    int len = item_len(item);
    // The item ends after its thresholds. That is valid and leaves the voice keys as they were.
    if (len == 1 + k)
        return 0;
    const uint8_t *p = item_val(item);
    std::string en = std::string(arr) + ".voice_en", cnt = std::string(arr) + ".voice_cnt";
    // The length byte must account for the rest of the item. With k = 2 and a 5-byte text, len is
    // 1 + 2 + 1 + 5 = 9 and p[3] must be 9 - 4 = 5. The text itself is not stored here.
    if (p[1 + k] != len - (k + 2)) {
        if (zero) {
            file_int(conf, en, 0);
            file_int(conf, cnt, 0);
        }
        return -1;
    }
    // The flag bits are kept in place, not shifted down. Flags of 0x0E give voice_en = 2 and
    // voice_cnt = 12, so voice_en is 0 or 2, not 0 or 1.
    if (file_int(conf, en, p[0] & 2) < 0 || file_int(conf, cnt, p[0] & 0xFC) < 0)
        return -1;
    return 0;
}

// Both ends belong to the range.
bool in(int v, int lo, int hi)
{
    return v >= lo && v <= hi;
}

// Layout: flags, threshold (81 to 100), duration (0 to 120), then the optional text.
int set_overspeed_vehicle(config_array *conf, const uint8_t *item)
{
    if (item_len(item) < 3)
        return -1;
    const uint8_t *p = item_val(item);
    // The order of the conditions matters: voice writes keys, and || reaches it only when both
    // numbers are in range.
    if (!in(p[1], 81, 100) || !in(p[2], 0, 120) || voice(conf, "OverSpeed", item, 2, false) < 0) {
        log_warning("vyk remote up inspector cfg id[%4x]:over speed conf err!",
                    SET_OVERSPEED_VEHICLE);
        return -1;
    }
    if (file_int(conf, "OverSpeed.over_speed_thr", p[1]) < 0 ||
        file_int(conf, "OverSpeed.over_speed_duration", p[2]) < 0)
        return -1;
    return 0;
}

// Like the vehicle overspeed setter, but with limits 21 to 30 and 0 to 30, and a text whose length
// does not fit sets both voice keys to 0 before the item is rejected.
int set_overspeed_engine(config_array *conf, const uint8_t *item)
{
    if (item_len(item) < 3)
        return -1;
    const uint8_t *p = item_val(item);
    if (!in(p[1], 21, 30) || !in(p[2], 0, 30) ||
        voice(conf, "EngineSuperSpeed", item, 2, true) < 0) {
        log_warning("vyk remote up inspector cfg: EngineSuperSpeed conf err!");
        return -1;
    }
    if (file_int(conf, "EngineSuperSpeed.engine_speed_thr", p[1]) < 0 ||
        file_int(conf, "EngineSuperSpeed.super_duration", p[2]) < 0)
        return -1;
    return 0;
}

// Rapid acceleration and deceleration: speed_h, accel_h, speed_l, accel_l.
int set_rapid(config_array *conf, const uint8_t *item, const char *arr, int accel_h_lo,
              int accel_h_hi, const char *what, uint32_t id)
{
    if (item_len(item) < 5)
        return -1;
    const uint8_t *p = item_val(item);
    if (!in(p[1], 0, 40) || !in(p[2], accel_h_lo, accel_h_hi) || !in(p[3], 0, 40) ||
        !in(p[4], 1, 7) || voice(conf, arr, item, 4, true) < 0) {
        log_warning("vyk remote up inspector cfg[%4x]: %s conf err!", id, what);
        return -1;
    }
    std::string a = arr;
    // Speeds are stored as integers and accelerations as doubles.
    if (file_int(conf, a + ".speed_h", p[1]) < 0 || file_double(conf, a + ".accel_h", p[2]) < 0 ||
        file_int(conf, a + ".speed_l", p[3]) < 0 || file_double(conf, a + ".accel_l", p[4]) < 0)
        return -1;
    return 0;
}

// accel_h may be 1 to 10 here, against 8 to 10 for deceleration.
int set_rapidaccel(config_array *conf, const uint8_t *item)
{
    return set_rapid(conf, item, "RapidAccel", 1, 10,
                     "rapidaccel", SET_RAPIDACCEL);
}

int set_rapiddecel(config_array *conf, const uint8_t *item)
{
    return set_rapid(conf, item, "RapidDecel", 8, 10,
                     "rapiddecel", SET_RAPIDECEL);
}

// Two durations of 0 to 10, one for neutral and one for the clutch, with the optional voice text
// after them.
int set_neutralglide(config_array *conf, const uint8_t *item)
{
    if (item_len(item) < 3)
        return -1;
    const uint8_t *p = item_val(item);
    if (!in(p[1], 0, 10) || !in(p[2], 0, 10) || voice(conf, "NeutralGlide", item, 2, false) < 0) {
        log_warning("vyk remote up inspector cfg[%4x]: neutralglide conf err!", SET_NEUTRALGLIDE);
        return -1;
    }
    if (file_int(conf, "NeutralGlide.neutral_duration", p[1]) < 0 ||
        file_int(conf, "NeutralGlide.clutch_duration", p[2]) < 0)
        return -1;
    return 0;
}

// A BCD byte as its decimal value, or -1 when a digit is not below 10.
int bcd(uint8_t b)
{
    // Each half of the byte is one decimal digit: 0x59 gives 5 * 10 + 9 = 59, while 0x5A has a low
    // digit of 10 and gives -1.
    if ((b >> 4) > 9 || (b & 0xF) > 9)
        return -1;
    return (b >> 4) * 10 + (b & 0xF);
}

// h, m, s in BCD naming a time of day; the decimal values in out.
bool bcd_clock(const uint8_t *p, int *out)
{
    // All three values are written even when the time is invalid, so out may hold -1 and is to be
    // used only after a true result. 23 59 59 in BCD passes; 24 00 00 fails on the hour.
    for (int i = 0; i < 3; i++)
        out[i] = bcd(p[i]);
    return out[0] >= 0 && out[0] < 24 && out[1] >= 0 && out[1] < 60 && out[2] >= 0 &&
           out[2] < 60;
}

// The value is flags, then five bytes for the day and five for the night: driving time, rest time
// and a BCD start time. That makes 11 bytes before the optional text, and k = 10 for voice.
int set_flating(config_array *conf, const uint8_t *item)
{
    if (item_len(item) < 11)
        return -1;
    const uint8_t *p = item_val(item);
    int day[3], night[3];
    if (!in(p[1], 60, 240)) {
        log_warning("Invalid param: day_continue_drive_time out of range");
        return -1;
    }
    if (!in(p[2], 20, 60)) {
        log_warning("Invalid param: day_least_rest_time out of range");
        return -1;
    }
    if (!bcd_clock(p + 3, day)) {
        log_warning("Invalid param: day_start_time not valid");
        return -1;
    }
    if (!in(p[6], 60, 240) || !in(p[7], 20, 60)) {
        log_warning("vyk remote up inspector cfg[%4x]: night drive or rest time conf err!",
                    SET_FLATING);
        return -1;
    }
    if (!bcd_clock(p + 8, night)) {
        log_warning("Invalid param: day_night_time not valid");
        return -1;
    }
    // Run after the other checks, since it is the first step here that writes to the tree.
    if (voice(conf, "FatigueDriving", item, 10, false) < 0)
        return -1;
    const std::string a = "FatigueDriving.";
    // Pairs each key with its decoded value so that one loop writes them in turn and stops at the
    // first failure. The start times are stored in decimal, split into hour, minute and second.
    const struct {
        const char *key;
        int v;
    } keys[] = {
        {"day_continue_drive_time", p[1]},   {"day_least_relax_time", p[2]},
        {"day_start_time_h", day[0]},        {"day_start_time_m", day[1]},
        {"day_start_time_s", day[2]},        {"night_continue_drive_time", p[6]},
        {"night_least_relax_time", p[7]},    {"night_start_time_h", night[0]},
        {"night_start_time_m", night[1]},    {"night_start_time_s", night[2]},
    };
    for (const auto &k : keys)
        if (file_int(conf, a + k.key, k.v) < 0)
            return -1;
    return 0;
}

// Unlike the voice settings above, this one stores its text, as oil.prompt. A value of just the
// flags byte is accepted and changes nothing.
int set_oil(config_array *conf, const uint8_t *item)
{
    int len = item_len(item);
    if (len < 1)
        return -1;
    if (len == 1)
        return 0;
    const uint8_t *p = item_val(item);
    // The second byte counts the text after it: an item of 7 bytes must have 5 here.
    if (p[1] != len - 2)
        return -1;
    octstr *text = octstr_create(p + 2, len - 2);
    int rc = -1;
    // The chain stops at the first failure and leaves rc at -1. The text is tested before anything
    // is written, and a null octstr ends the chain before it is used.
    if (text && config_text_storable(text) &&
        config_set_value(conf, octstr_imm("oil.prompt"), text) == 0 &&
        file_int(conf, "oil.voice_en", p[0] & 2) == 0 &&
        file_int(conf, "oil.voice_cnt", p[0] & 0xFC) == 0)
        rc = 0;
    // Reached on success and failure alike, which is why the chain above sets rc instead of
    // returning.
    octstr_destroy(text);
    return rc;
}

// One threshold, so k = 1 for voice. The duration has a lower limit of 36 and is otherwise bounded
// by its byte, giving 36 to 255.
int set_idling(config_array *conf, const uint8_t *item)
{
    if (item_len(item) < 2)
        return -1;
    const uint8_t *p = item_val(item);
    if (p[1] < 36 || voice(conf, "idle", item, 1, false) < 0) {
        log_warning("vyk remote up inspector cfg[%4x]: idling conf err!", SET_IDLING_SPEED);
        return -1;
    }
    return file_int(conf, "long_idle_duration", p[1]);
}

// Has the shape of the idling item, with a duration of 0 to 60 that is stored as a double.
int set_boom_throttle(config_array *conf, const uint8_t *item)
{
    if (item_len(item) < 2)
        return -1;
    const uint8_t *p = item_val(item);
    if (!in(p[1], 0, 60) || voice(conf, "throttle", item, 1, false) < 0) {
        log_warning("vyk remote up inspector cfg[%4x]: parking boom conf err!", SET_BOOM_THROTTLE);
        return -1;
    }
    return file_double(conf, "long_throttle_duration", p[1]);
}

// No flags byte here: the three bytes are the coolant threshold, then the high and the low oil
// pressure.
int set_coolant_oil(config_array *conf, const uint8_t *item)
{
    if (item_len(item) != 3)
        return -1;
    const uint8_t *p = item_val(item);
    if (file_int(conf, "EngineCoolantTemp.coolant_thr", p[0]) < 0 ||
        file_int(conf, "EngineOilPressure.oil_pressure_h", p[1]) < 0 ||
        file_int(conf, "EngineOilPressure.oil_pressure_l", p[2]) < 0)
        return -1;
    return 0;
}

// Three big-endian words: temperature threshold, high pressure, low pressure.
int set_tire(config_array *conf, const uint8_t *item)
{
    if (item_len(item) != 6)
        return -1;
    const uint8_t *p = item_val(item);
    // The first value refused is 0xFB00, so bytes FA FF (64255) still pass.
    if (u16(p) >= 64256) {
        log_debug("tire temp out of range");
        return -1;
    }
    if (file_int(conf, "TireTemp.tire_temp_thr", u16(p)) < 0 ||
        file_int(conf, "TirePressure.tire_pressure_h", u16(p + 2)) < 0 ||
        file_int(conf, "TirePressure.tire_pressure_l", u16(p + 4)) < 0)
        return -1;
    return 0;
}

// Four plain bytes without flags, all checked before the first is stored. The vehicle speed is
// kept as a double, the other three as integers.
int set_driver_st(config_array *conf, const uint8_t *item)
{
    if (item_len(item) != 4)
        return -1;
    const uint8_t *p = item_val(item);
    if (!in(p[0], 0, 10) || !in(p[1], 5, 10) || !in(p[2], 0, 30) || !in(p[3], 10, 20)) {
        log_warning("vyk remote up inspector cfg id[%4x]: run stop speed conf err!", SET_DRIVER_ST);
        return -1;
    }
    const std::string a = "vehicle_run_stop_status.";
    if (file_double(conf, a + "speed_thr", p[0]) < 0 ||
        file_int(conf, a + "engine_speed_thr", p[1]) < 0 ||
        file_int(conf, a + "duration", p[2]) < 0 ||
        file_int(conf, a + "engine_start_speed_thr", p[3]) < 0)
        return -1;
    return 0;
}

// The value is segment number, segment threshold, a count n, then n engine-speed limits of one
// byte each.
int set_speed_seg(config_array *conf, const uint8_t *item)
{
    int len = item_len(item);
    if (len < 3)
        return -1;
    const uint8_t *p = item_val(item);
    const std::string a = "statistics.speed_enginespeed_statistic.";
    if (!in(p[0], 14, 28) || !in(p[1], 1, 2)) {
        log_warning("vyk remote up inspector cfg[%4x]: speed enginespeed conf err!", SET_SPEED_SEG);
        return -1;
    }
    if (file_int(conf, a + "speed_segment_number", p[0]) < 0 ||
        file_int(conf, a + "speed_segment_thr", p[1]) < 0)
        return -1;
    int n = p[2];
    // The count must match what is left of the item: with n = 6 the whole value is 9 bytes. The
    // loop below relies on this to stay inside it.
    if (!in(n, 6, 30) || n != len - 3) {
        log_warning("vyk remote up inspector cfg[%4x]: speed enginespeed conf err!", SET_SPEED_SEG);
        return -1;
    }
    if (file_int(conf, a + "enginespeed_segment_number", n) < 0)
        return -1;
    std::string arr = a + "enginespeed";
    // Elements are rewritten under keys 0 to n - 1. Without removing the old array, going from 10
    // limits to 6 would leave old elements 6 to 9 in place.
    config_array_destroy_by_key(conf, octstr_imm(arr.c_str()));
    for (int i = 0; i < n; i++) {
        int v = p[3 + i];
        // p[2 + i] is the limit before this one, so the list must rise strictly: 5, 8, 12 passes,
        // and 5, 8, 8 fails at the third. The test i > 0 keeps the count byte from being taken as
        // a limit.
        if (!in(v, 5, 30) || (i > 0 && v <= p[2 + i])) {
            log_warning("vyk remote up inspector cfg[%4x]: speed enginespeed conf err!", SET_SPEED_SEG);
            return -1;
        }
        if (file_int(conf, arr + "." + std::to_string(i), v) < 0)
            return -1;
    }
    return 0;
}

// Exactly two bytes: a segment number of 10 to 20 and a segment threshold of 5 to 10.
int set_throttle_seg(config_array *conf, const uint8_t *item)
{
    if (item_len(item) != 2)
        return -1;
    const uint8_t *p = item_val(item);
    if (!in(p[0], 10, 20) || !in(p[1], 5, 10)) {
        log_warning("vyk remote up inspector cfg[%4x]: fuelrate conf err!", SET_THROOLE_SEG);
        return -1;
    }
    if (file_int(conf, "statistics.fuelrate_statistic.segment_number", p[0]) < 0 ||
        file_int(conf, "statistics.fuelrate_statistic.segment_thr", p[1]) < 0)
        return -1;
    return 0;
}

// Key and vector (16 bytes each) as lower-case hex under two keys.
int set_key_pair(const uint8_t *item, const char *key, const char *iv)
{
    if (item_len(item) != 32)
        return -1;
    const uint8_t *p = item_val(item);
    if (_auth_set_binary_config(key, p, 16) < 0 || _auth_set_binary_config(iv, p + 16, 16) < 0)
        return -1;
    return 0;
}

// Keys don't belong to the settings tree, so the first parameter is unused. The reconnect is
// broadcast only once both parts are stored; if either store fails, no reconnect is asked for.
int set_remote_root_key(config_array *, const uint8_t *item)
{
    if (set_key_pair(item, "remote.rootKey", "remote.iv") < 0)
        return -1;
    log_debug("remote rootkey by server");
    log_debug("remote iv by server");
    log_debug("New rootKey received. Reconnecting to server.");
    event_proc_remote_reconnect r{};
    proc_event_broadcast(EVENT_PROC_REMOTE_RECONNECT, &r);
    return 0;
}

// Stores the pair without a broadcast, unlike the remote key.
int set_local_root_key(config_array *, const uint8_t *item)
{
    return set_key_pair(item, "local.rootKey", "local.iv");
}

// Gregorian rule: 2024 is a leap year, 2100 is not, 2000 is.
bool leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Six BCD bytes: year within the century, month, day, hour, minute, second. The clock is not set
// here; the time goes out in a broadcast.
int set_time(config_array *, const uint8_t *item)
{
    if (item_len(item) != 6)
        return -1;
    const uint8_t *p = item_val(item);
    int f[6];
    for (int i = 0; i < 6; i++)
        f[i] = bcd(p[i]);
    static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A bad BCD digit arrives as -1 and fails the lower bound of its field. Years before 2016 are
    // refused.
    bool ok = f[0] >= 16 && in(f[1], 1, 12) && f[2] >= 1 && f[3] >= 0 && f[3] < 24 &&
              f[4] >= 0 && f[4] < 60 && f[5] >= 0 && f[5] < 60;
    // a day past its month would carry mktime into the next one
    if (ok)
        ok = f[2] <= mdays[f[1] - 1] + (f[1] == 2 && leap(2000 + f[0]) ? 1 : 0);
    if (!ok) {
        log_warning("vyk remote up inspector cfg id[%4x]: set time conf err!", SET_TIME);
        return -1;
    }
    struct tm t {};
    // struct tm counts years from 1900 and months from 0: year 24 gives 124, and December gives
    // 11.
    t.tm_year = 2000 + f[0] - 1900;
    t.tm_mon = f[1] - 1;
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    // A negative value lets mktime work out whether daylight saving time applies. The fields are
    // read as local time.
    t.tm_isdst = -1;
    time_t v = mktime(&t);
    // mktime reports failure with -1, and that must not go out as a time.
    if (v == time_t(-1))
        return -1;
    log_debug("send set time event!");
    event_proc_time_sync s{};
    s.time = v;
    proc_event_broadcast(EVENT_PROC_TIME_SYNC, &s);
    return 0;
}

#define WLAN_PSK_MIN 8
#define WLAN_PSK_MAX 64

int set_login_pwd(config_array *, const uint8_t *item)
{
    int len = item_len(item);
    // the access point refuses a longer phrase
    if (len < WLAN_PSK_MIN || len > WLAN_PSK_MAX) {
        log_warning("Invalid remote wlan psk setting, len %d", len);
        return -1;
    }
    const uint8_t *p = item_val(item);
    // p[i] is an unsigned byte, as isprint requires: a negative char other than EOF would be
    // undefined. A single bad character rejects the whole phrase.
    for (int i = 0; i < len; i++)
        if (!isprint(p[i])) {
            log_warning("Invalid remote wlan psk setting, existence of non printable characters");
            return -1;
        }
    octstr *v = octstr_create(p, len);
    int rc = v ? config_manager_set_value(octstr_imm("wland.psk"), v) : -1;
    // Overwrites the phrase in this octstr before its memory is released. The data test covers an
    // octstr without a buffer.
    if (v && v->data)
        memset(v->data, 0, octstr_len(v));
    octstr_destroy(v);
    if (rc < 0)
        return -1;
    // Posted only after the phrase is stored. The event carries just the id, not the phrase.
    post_ctrl_id(SET_WLAN_PSK);
    return 0;
}

} // namespace

// Ties each setting id to its setter. Rows are looked up by id, so their order is free, but the
// number in single_set<> must name the single_rows entry with the same id. A new setting needs a
// row here and the array size raised in the header too.
const vyk_remote_req_cfg_func_ctx vyk_pto::remote_req_func_ctxs[34] = {
    {SET_CAN_WORK, single_set<0>, nullptr},
    {SET_REMOTE_COMM_ROOT_KEY, set_remote_root_key, nullptr},
    {SET_LOCAL_COMM_ROOT_KEY, set_local_root_key, nullptr},
    {SET_GPS_REFRESH_TIME, single_set<1>, nullptr},
    {SET_SHUTDOWN_DELAY_TIME, single_set<2>, nullptr},
    {SET_TORQUE_LIMIT_4G_EN, single_set<3>, nullptr},
    {SET_TORQUE_FEEDBACK_CYCLE, single_set<4>, nullptr},
    {SET_TORQUE_FEEDBACK_OFFSET, single_set<5>, nullptr},
    {SET_TORQUE_FEEDBACK_INTETVAL, single_set<6>, nullptr},
    {SET_TORQUE_LIMIT_4G_THRESHOLD, single_set<7>, nullptr},
    {SET_SLEEP_DELAY_TIME, single_set<8>, nullptr},
    {SET_FORESEE_NAV_EN, single_set<9>, nullptr},
    {SET_REMOTE_CONTROL_TIMEOUT, single_set<10>, nullptr},
    {SET_TIME, set_time, nullptr},
    {SET_LOGIN_PWD, set_login_pwd, nullptr},
    {SET_TS1_EN, single_set<11>, nullptr},
    {SET_DRIVER_ST, set_driver_st, nullptr},
    {SET_OVERSPEED_VEHICLE, set_overspeed_vehicle, nullptr},
    {SET_OVERSPEED_ENGINE, set_overspeed_engine, nullptr},
    {SET_RAPIDACCEL, set_rapidaccel, nullptr},
    {SET_RAPIDECEL, set_rapiddecel, nullptr},
    {SET_NEUTRALGLIDE, set_neutralglide, nullptr},
    {SET_FLATING, set_flating, nullptr},
    {SET_OIL, set_oil, nullptr},
    {SET_IDLING_SPEED, set_idling, nullptr},
    {SET_BOOM_THROTTLE, set_boom_throttle, nullptr},
    {SET_ENGINE_COOLANT_TEMP_AND_OIL_PRESSURE, set_coolant_oil, nullptr},
    {SET_TIRE_TEMP_AND_PRESSURE, set_tire, nullptr},
    {SET_SPEED_PERIOD_INSPEC, single_set<12>, nullptr},
    {SET_PERIOD_UP, single_set<13>, nullptr},
    {SET_SPEED_SEG, set_speed_seg, nullptr},
    {SET_THROOLE_SEG, set_throttle_seg, nullptr},
    {SET_PERIOD_TIMING, single_set<14>, nullptr},
    {SET_AP_PERIOD_INSPEC, single_set<15>, nullptr},
};

// The body is a 2-byte count followed by items of a 4-byte id, a 2-byte length and the value. The
// layout of the whole body is checked before the first setter runs, since setters store values and
// post events at once. Returns 2 for a body or setting that is refused, 1 when the state, the save
// or the reply fails.
int vyk_pto_remote_req_set_kxb_prop(jt808_msg *req, jt808_msg *out)
{
    int len = octstr_len(req->body);
    if (len == 0)
        return 2;
    const uint8_t *b = req->body->data;
    const char *line = "set [%d] failed ,tol cnt or msg len is unexpected,";
    if (len < 2) {
        log_warning(line, MSG_ID_REMOTE_SET_SPEC_SETTINGS);
        return 2;
    }
    int count = u16(b);
    int n = 0, pos = 2;
    // First pass: the items must tile the body and match the count.
    while (pos < len) {
        // The 6 header bytes must be present before the length at pos + 4 is read, so the order of
        // the conditions counts. An item with a 1-byte value takes 7 bytes: with a count of 1, pos
        // goes from 2 to 9, and the body must end there.
        if (n >= count || len - pos < 6 || len - pos - 6 < u16(b + pos + 4)) {
            log_warning(line, MSG_ID_REMOTE_SET_SPEC_SETTINGS);
            return 2;
        }
        pos += 6 + u16(b + pos + 4);
        n++;
    }
    // The loop refuses too many items, this refuses too few. A body of just a zero count passes
    // and goes on to the save.
    if (n != count) {
        log_warning(line, MSG_ID_REMOTE_SET_SPEC_SETTINGS);
        return 2;
    }
    // Tested before any setter runs, as both the lookup table and the settings tree are needed
    // below.
    if (!s_fp || !s_fp->inspec_cfg_hl || !s_fp->ins_conf)
        return 1;
    int handled = 0;
    for (pos = 2; pos < len; handled++) {
        uint32_t id = uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 |
                      uint32_t(b[pos + 2]) << 8 | b[pos + 3];
        // The table is keyed by int, so ids above 0x7FFFFFFF would turn negative; they are treated
        // as unknown instead.
        auto set = reinterpret_cast<vyk_remote_req_cfg_set_func>(
            id <= 0x7FFFFFFF ? hashlist_find_int(s_fp->inspec_cfg_hl, int(id)) : nullptr);
        // The setter gets the address of the length field, as its type demands. An unknown id or a
        // refused value ends the request before the save.
        if (!set || set(s_fp->ins_conf, b + pos + 4) != 0)
            return 2;
        pos += 6 + u16(b + pos + 4);
    }
    if (handled != count)
        return 2;
    // Success would claim settings that no detector reads and a restart loses.
    if (_vyk_save_inspecrot_cfg(s_fp->ins_conf) < 0)
        return 1;
    if (vyk_pto_general_resp(out, req, 0) != 0)
        return 1;
    log_info("update inspector cfg success!");
    return 0;
}

// ---- 0x8FB4

namespace {

// How the byte after the command id is treated: P_NONE ignores it, P_RANGE requires 0 to hi,
// P_DOOR takes it if present, and P_LIMIT splits it into a mode bit and a limit.
enum param_kind { P_NONE, P_RANGE, P_DOOR, P_LIMIT };

struct ctrl_row {
    uint16_t id;
    param_kind kind;
    // For P_LIMIT it applies to the low 7 bits only, so a value above 127 would check nothing. The
    // other two kinds don't use it.
    int hi;  // top of the range (P_RANGE, P_LIMIT)
};

// Lists the commands that may reach the remote-control executor; an id without a row is refused. A
// new command that fits one of the kinds needs just a row, but a further P_LIMIT one also needs
// its target field chosen in the handler.
constexpr ctrl_row ctrl_rows[] = {
    {SIG_LIGHT_BLINK_ID, P_NONE, 0},
    {DOOR_CONTROL_ID, P_DOOR, 0},
    {AIR_CONDITIONER_CONTROL_ID, P_RANGE, 1},
    {AIR_CONDITIONER_MODE_CONTROL_ID, P_RANGE, 3},
    {AIR_CONDITIONER_BLOW_RATE_CONTROL_ID, P_RANGE, 13},
    {AIR_CONDITIONER_TEMP_CONTROL_ID, P_RANGE, 32},
    {EN_SPEED_LIMIT_ID, P_NONE, 0},
    {DIS_SPEED_LIMIT_ID_1, P_NONE, 0},
    {AIR_CONDITIONER_CIRCLE_CONTROL_ID, P_RANGE, 1},
    {SET_TORQUE_LIMIT_ID, P_LIMIT, 100},
    {DIS_TORQUE_LIMIT_ID, P_NONE, 0},
    {SET_SPEED_LIMIT_ID, P_LIMIT, 80},
    {DIS_SPEED_LIMIT_ID, P_NONE, 0},
    {AIR_CONDITIONER_COMPRESSOR_CONTROL_ID, P_RANGE, 1},
    {AIR_CONDITIONER_AUTO_CONTROL_ID, P_RANGE, 1},
    {AIR_CONDITIONER_DEFROST_CONTROL_ID, P_RANGE, 1},
    {WARM_AIR_CONTROL_ID, P_RANGE, 1},
    {WARM_AIR_TEMP_CONTROL_ID, P_RANGE, 7},
    {PARK_AIR_CONTROL_ID, P_RANGE, 1},
    {PARK_AIR_TEMP_CONTROL_ID, P_RANGE, 32},
    {PARK_AIR_BLOW_RATE_CONTROL_ID, P_RANGE, 13},
    {PARK_AIR_AUTO_CONTROL_ID, P_RANGE, 1},
    {AIR_CONDITIONER_ONE_KEY_VENTILATION_ID, P_RANGE, 1},
};

} // namespace

// The body is a 2-byte command id and at most one parameter byte. The command is checked in full
// before its event is posted, so a refused request (2) posts nothing. A result of 1 means that the
// reply could not be built.
int vyk_pto_remote_req_ctrl(jt808_msg *req, jt808_msg *out)
{
    int len = octstr_len(req->body);
    if (len != 2 && len != 3)
        return 2;
    const uint8_t *b = req->body->data;
    uint16_t id = uint16_t(u16(b));
    bool has = len == 3;
    // -1 stands for an absent parameter. It is not a possible byte value, yet the cases below test
    // has first, because -1 & 0x7F would look like 127.
    int v = has ? b[2] : -1;
    log_debug("receive remote control msg evend_ID: %d", id);
    // Handled ahead of the table because it goes out as a different event. Its parameter is
    // required and must be 1 or 2.
    if (id == NOTIFY_CLIENT_CONNECT_OTA_ID) {
        if (!has || !in(v, 1, 2))
            return 2;
        event_notify_client_connect_ota o{};
        o.val = uint8_t(v);
        event_post<EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA>(o);
        return vyk_pto_general_resp(out, req, 0) == 0 ? 0 : 1;
    }
    const ctrl_row *row = nullptr;
    for (const auto &r : ctrl_rows)
        if (r.id == id)
            row = &r;
    if (!row)
        return 2;
    // Zeroed, so fields that the command doesn't use go out as 0. The sequence number of the
    // request travels with the command.
    event_vyk_remote_ctrl c{};
    c.id = remote_ctrl_id(id);
    c.seq_number = req->header.seq;
    switch (row->kind) {
    case P_NONE:
        break;
    case P_DOOR:
        // The parameter is optional for doors; 0xFF marks that none was sent.
        c.door_control = has ? uint8_t(v) : 0xFF;
        break;
    case P_RANGE:
        if (!has || !in(v, 0, row->hi))
            return 2;
        c.remote_control_parameter = v;
        break;
    case P_LIMIT:
        // Only the low 7 bits are compared with the limit. For a speed limit with a top of 80,
        // 0xD0 is mode 0x80 with limit 80 and passes, while 0xD1 means 81 and is refused.
        if (!has || !in(v & 0x7F, 0, row->hi))
            return 2;
        // Keeps the bit in place, so the mode is 0 or 0x80, not 0 or 1.
        c.ctrl_mode = v & 0x80;
        if (id == SET_TORQUE_LIMIT_ID)
            c.toroue_limit = v & 0x7F;
        else
            c.speed_limit = v & 0x7F;
        break;
    }
    post_ctrl(c);
    return vyk_pto_general_resp(out, req, 0) == 0 ? 0 : 1;
}
