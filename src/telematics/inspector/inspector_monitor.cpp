// The Monitor detector: the current vehicle values that the location report
// and the period statistics use, the distances driven while braking or
// retarding, the tires, and the position period's report.
#include <climits>
#include <cmath>
#include <cstring>

#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector.h"

namespace {

// Compared with the seconds of the stored fuel-rate time: a smaller one counts as taken before the
// clock was set and goes through _time_sync_pro first.
const time_t clock_set_floor = 1441036800;
const int default_period_ms = 30000;

// This cast holds only while `in` stays the first member of insp_monitor, because
// insp_monitor_create hands out &m->in and the callbacks get that pointer back.
insp_monitor *mon(inspection *in)
{
    return reinterpret_cast<insp_monitor *>(in);
}

const char *pname(proc_inspector *p)
{
    // A process without a name still gets a printable text, so the log calls can pass the result
    // straight to %s.
    return p->name ? octstr_get_cstr(p->name) : "proc-vyk-inspector";
}

bool is_default(const event_proc_cansig_law_signal *e)
{
    return e->st == CANSIG_DEFAULT;
}

// The length is compared first, so memcmp stays inside both texts and a name that merely begins
// with the wanted one does not match. A signal without a name matches nothing.
bool named(const event_proc_cansig_law_signal *e, const char *name)
{
    return e->signal_name && octstr_len(e->signal_name) == static_cast<int>(strlen(name)) &&
           memcmp(octstr_get_cstr(e->signal_name), name, strlen(name)) == 0;
}

// Seconds in the settings, milliseconds in the detector: -1 when the key is
// missing or would not fit.
int period_ms(config_array *a, const char *key)
{
    int v = 0;
    // The upper limit keeps the multiplication below from overflowing: 2147483 gives 2147483000,
    // while 2147484 is refused. Zero is accepted and stays 0, so callers test for a negative
    // result and not for 0.
    if (config_get_value_int(a, octstr_imm(key), &v) != 0 || v < 0 || v > INT_MAX / 1000)
        return -1;
    return v * 1000;
}

// A default sample is posted with its raw count instead of the decoded value, so a receiver has to
// look at `sta` before it reads `data`.
void post_speed(speed_type type, const event_proc_cansig_law_signal *e)
{
    event_proc_inspector_speed s{};
    s.type = type;
    s.sta = e->st;
    s.data = is_default(e) ? static_cast<double>(e->orig) : e->value;
    event_post<EVENT_PROC_INSPECTOR_SPEED>(s);
}

// The first call marks the detector valid and reports nothing; with `valid` set, the calls after
// it send the position report.
void insp_monitor_timer_func(proc_inspector *p, inspection *in)
{
    if (!in->valid) {
        in->valid = 1;
        return;
    }
    _position_report(p);
}

// Switching off reports at once, without waiting for the timer or looking at `valid`. acc_st is
// cleared before the report so that the report is made with the ignition state already off.
void insp_monitor_ig_status(proc_inspector *p, inspection *, int value)
{
    if (value) {
        p->acc_st = 1;
        return;
    }
    p->acc_st = 0;
    _position_report(p);
}

// A missing or unusable key leaves the running period alone. The previous period is kept in
// former_timeout because the step from 0 to a non-zero period is the one case where the timer is
// started here, with a delay of 1; other changes just store the new period.
void insp_monitor_config_update(proc_inspector *p, inspection *in, config_array *a)
{
    int ms = period_ms(a, "Monitor.position.up_period");
    if (ms < 0)
        return;
    insp_monitor *m = mon(in);
    m->former_timeout = in->timeout;
    in->timeout = ms;
    if (m->former_timeout == 0 && ms != 0)
        inspector_seam()->timer_start(p->position_upload_timer, 1);
}

// Tire numbers are 16 k to 16 k + 3 for k from 0 to 5.
bool valid_tire(uint32_t n)
{
    // 18 is valid (remainder 2, k = 1) and 20 is not (remainder 4). 0xFE leaves the remainder 14,
    // so the "no number" result of tire_number fails here too.
    return n % 16 < 4 && n / 16 <= 5;
}

// The signal's tire number truncated; a negative, non-finite or too large
// value is no number (0xFE), never tire 0 or a wrapped one.
uint32_t tire_number(double value)
{
    // The range is tested before the cast because converting an out-of-range double to an unsigned
    // integer is undefined. -0.5 is refused instead of becoming tire 0, and 17.9 becomes 17.
    if (!std::isfinite(value) || value < 0.0 || value >= 256.0)
        return 0xFE;
    return static_cast<uint32_t>(value);
}

// A level at 0.4 % per count: the nearest whole count, so that a value
// decoded from a raw count gives that count back (64.8 / 0.4 is just below 162).
double level_count(double value)
{
    return std::round(value / 0.4);
}

// Returns null for a number that was not added; the temperature and pressure methods depend on
// that to drop values that belong to no known tire.
tire *tire_of(proc_inspector *p, uint8_t num)
{
    return static_cast<tire *>(hashlist_find_int(p->tires, num));
}

// A tire that is already listed keeps its record, and with it the last temperature and pressures.
// If the allocation fails the tire stays unlisted, and the next sample with this number tries
// again.
void add_tire(proc_inspector *p, uint8_t num)
{
    if (tire_of(p, num))
        return;
    tire *t = sysbuf_new<tire>();
    if (!t)
        return;
    t->num = num;
    hashlist_add_int(p->tires, t, num);
}

// `bit` marks one source in the detector's retarder_status; `default_bit` marks the same source in
// the inspector's brake_distance_default_status.
struct retarder_bits {
    uint8_t bit;
    uint32_t default_bit;
};

// Several sources share one retarding stretch: it opens when the first goes negative and closes
// when the last one leaves. If one source starts at distance 100, a second at 120, and they end at
// 150 and 180, the period grows once, by 80, at 180.
void retarder_calc(proc_inspector *p, insp_monitor *m, const event_proc_cansig_law_signal *e,
                   retarder_bits r)
{
    // A source without data is taken out of the stretch and no distance is added for it. If it was
    // active, the overlap with the brake is dropped as well; a later negative sample from another
    // source opens a new overlap if the brake is still on.
    if (is_default(e)) {
        if (m->retarder_status & r.bit)
            p->brake_retarder_occur_distance = 0;
        m->retarder_status &= static_cast<uint8_t>(~r.bit);
        if (m->retarder_status == 0)
            p->brake_status &= ~static_cast<uint32_t>(INSP_RETARDER);
        p->brake_distance_default_status |= r.default_bit;
        return;
    }
    if (e->value < 0) {
        // The start must be taken before this source's bit is set, since a status of 0 is what
        // tells that no source was active yet.
        if (m->retarder_status == 0)
            p->retarder_occur_distance = p->integration_distance;
        m->retarder_status |= r.bit;
        p->brake_status |= INSP_RETARDER;
        // Opens the overlap when the brake came first; insp_monitor_brake_calc opens it when the
        // retarder came first. A mark of 0 means that no overlap is running, so repeated samples
        // do not move the start.
        if ((p->brake_status & INSP_BRAKE) && p->brake_retarder_occur_distance == 0)
            p->brake_retarder_occur_distance = p->integration_distance;
        return;
    }
    // The comparison looks redundant after the return above, but a NaN fails both tests and so
    // leaves the state as it was.
    if (e->value >= 0 && m->retarder_status) {
        // Read before the bit is cleared: it tells whether this source was the last active one. A
        // source that was not active itself also gets here, clears nothing and leaves at the next
        // test.
        bool only = m->retarder_status == r.bit;
        m->retarder_status &= static_cast<uint8_t>(~r.bit);
        if (!only)
            return;
        p->brake_status &= ~static_cast<uint32_t>(INSP_RETARDER);
        p->period_retarder_distance += p->integration_distance - p->retarder_occur_distance;
        // The overlap ends with the retarder even if the brake stays on, and its mark returns to 0
        // so that a new stretch can open another one.
        if (p->brake_retarder_occur_distance != 0) {
            p->period_brake_retarder_distance +=
                p->integration_distance - p->brake_retarder_occur_distance;
            p->brake_retarder_occur_distance = 0;
        }
    }
}

// A default sample passes its raw count through unscaled. The callers work out `v` in both cases,
// but it is used only for a sample that is not default.
uint8_t byte_or_raw(const event_proc_cansig_law_signal *e, double v)
{
    return static_cast<uint8_t>(is_default(e) ? to_uint(e->orig, 8) : to_uint(v, 8));
}

}  // namespace

// Returns the embedded inspection, or null when there is no memory. The report period starts at
// 30000 ms and holds until one of the two configuration methods replaces it.
inspection *insp_monitor_create()
{
    insp_monitor *m = sysbuf_new<insp_monitor>();
    if (!m)
        return nullptr;
    m->in.timeout = default_period_ms;
    m->in.position_upload_func = insp_monitor_timer_func;
    m->in.ig_status = insp_monitor_ig_status;
    m->in.config_update = insp_monitor_config_update;
    return &m->in;
}

// Reads the period from the detector's own `timeout` key, in seconds: 5 becomes 5000. A missing
// key keeps the period set at creation.
void insp_monitor_load_config(inspection *in, config_array *a)
{
    int ms = period_ms(a, "timeout");
    if (ms >= 0)
        in->timeout = ms;
}

// Besides the current and highest speed, this builds integration_distance, the running distance
// from which the brake and retarder stretches are measured. Each finite sample adds a fixed step
// that does not depend on its time stamp: 72 adds 72 / 3.6 * 0.05 = 1.0. A default sample adds
// nothing.
void insp_monitor_speed_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    post_speed(VEHICLE_SPEED, e);
    p->speed_status = static_cast<uint8_t>(e->st);
    if (is_default(e)) {
        p->speed = e->orig;
        p->period_highest_speed = e->orig;
        return;
    }
    p->speed = e->value;
    mon(in)->speed = e->value;
    if (e->value > p->period_highest_speed)
        p->period_highest_speed = e->value;
    // A value that is no number would spoil every distance after it.
    if (std::isfinite(e->value))
        p->integration_distance += e->value / 3.6 * 0.05;
}

void insp_monitor_engine_speed_calc(proc_inspector *p, inspection *in,
                                    event_proc_cansig_law_signal *e)
{
    post_speed(ENGINE_SPEED, e);
    p->engine_speed_status = static_cast<uint8_t>(e->st);
    if (is_default(e)) {
        p->engine_speed = e->orig;
        p->period_highest_enginespeed = e->orig;
        return;
    }
    p->engine_speed = e->value;
    mon(in)->engine_speed = e->value;
    // A NaN fails this comparison and so cannot displace the highest value of the period.
    if (e->value > p->period_highest_enginespeed)
        p->period_highest_enginespeed = e->value;
}

// A default sample is skipped, so the last good odometer reading stays in place for both the
// inspector and the detector.
void insp_monitor_distance_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    if (is_default(e))
        return;
    p->distance = e->value;
    mon(in)->distance = e->value;
}

// Integrates an hourly rate over time by averaging two neighbouring samples. The first good sample
// after a start or a default one merely opens a pair, so no fuel is counted across a gap.
void insp_monitor_fuel_rate_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_monitor *m = mon(in);
    if (is_default(e)) {
        // A zero time means "no previous sample": the next good one starts over instead of being
        // paired with a rate from before the gap.
        m->fr_tv = timeval{};
        p->fr_invalid = 1;
        return;
    }
    // The total is kept for good: a value that is no number must not enter it.
    if (!std::isfinite(e->value))
        return;
    if (m->fr_tv.tv_sec == 0) {
        m->fr_tv = e->tv;
        m->fuel_rate = e->value;
        return;
    }
    // A stored time from before the clock was set is handed to _time_sync_pro together with the
    // new one. If that returns non-zero, this sample adds no fuel and the stored rate stays.
    if (m->fr_tv.tv_sec + m->fr_tv.tv_usec / 1000000.0 < static_cast<double>(clock_set_floor) &&
        _time_sync_pro(&m->fr_tv, &e->tv))
        return;
    // The time between samples is assumed from the signal's name and not measured: 1 s for the
    // gaseous rate and 0.1 s otherwise. `f` holds it in seconds and `d` the same in milliseconds,
    // so they must be changed together.
    bool gas = named(e, "Fuel Rate Gaseous");
    double f = gas ? 1.0 : 0.1;
    unsigned d = gas ? 1000 : 100;
    // With rates of 10 and 14 and a step of 0.1 s, this is 12 / 3600 * 0.1, about 0.00033.
    double q = (m->fuel_rate + e->value) * 0.5 / 3600.0 * f;
    p->period_fuel_tmp += q;
    p->total_fuel_cal += q;
    // With a period of 30000 ms and a step of 100 ms the limit is 300 samples. Restarting at 1
    // keeps the cycle that long: 299 samples raise the count to 300 and the next one moves the
    // collected fuel, its own share included, into p->fuel.
    if (m->fuel_count >= static_cast<unsigned>(in->timeout) / d) {
        p->fuel += p->period_fuel_tmp;
        p->period_fuel_tmp = 0;
        m->fuel_count = 1;
    } else {
        m->fuel_count++;
    }
    m->fr_tv = e->tv;
    m->fuel_rate = e->value;
}

// The brake's own stretch and its overlap with the retarder are both measured from
// integration_distance and added when the brake is released. Pressed at 100, retarder from 120,
// released at 150: the brake gets 50 and the overlap 30.
void insp_monitor_brake_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    if (is_default(e)) {
        // Both open stretches are discarded without adding distance, because the end of the
        // braking is not known.
        p->brake_occur_distance = p->brake_retarder_occur_distance = 0;
        p->brake_distance_default_status |= INSP_DEFAULT_BRAKE;
        return;
    }
    if (e->value != 0) {
        // Already braking: returning here keeps the start at the first pressed sample.
        if (p->brake_occur_distance != 0)
            return;
        p->brake_status |= INSP_BRAKE;
        p->brake_occur_distance = p->integration_distance;
        if (mon(in)->retarder_status && p->brake_retarder_occur_distance == 0)
            p->brake_retarder_occur_distance = p->integration_distance;
        return;
    }
    if (p->brake_occur_distance != 0) {
        p->period_brake_distance += p->integration_distance - p->brake_occur_distance;
        p->brake_occur_distance = 0;
    }
    // Only the overlap ends here; a retarder that is still active keeps its own stretch running.
    if (p->brake_retarder_occur_distance != 0) {
        p->period_brake_retarder_distance +=
            p->integration_distance - p->brake_retarder_occur_distance;
        p->brake_retarder_occur_distance = 0;
    }
    p->brake_status &= ~static_cast<uint32_t>(INSP_BRAKE);
}

void insp_monitor_er_retarder_calc(proc_inspector *p, inspection *in,
                                   event_proc_cansig_law_signal *e)
{
    // Each source needs a bit of its own, since retarder_calc finds the last active one by
    // comparing the whole status with that bit.
    retarder_calc(p, mon(in), e, {1u << 0, INSP_DEFAULT_RETARDER_ER});
}

void insp_monitor_xr_retarder_calc(proc_inspector *p, inspection *in,
                                   event_proc_cansig_law_signal *e)
{
    retarder_calc(p, mon(in), e, {1u << 1, INSP_DEFAULT_RETARDER_EXR});
}

void insp_monitor_dr_retarder_calc(proc_inspector *p, inspection *in,
                                   event_proc_cansig_law_signal *e)
{
    retarder_calc(p, mon(in), e, {1u << 2, INSP_DEFAULT_RETARDER_DR});
    if (is_default(e))
        return;
    // Unlike the other two sources, this one also posts its value, after the shared state has been
    // updated; default samples are not posted.
    event_proc_inspector_retarder r{};
    r.sta = e->st;
    r.data = e->value;
    event_post<EVENT_PROC_INSPECTOR_RETARDER>(r);
}

void insp_monitor_coolant_temperature_calc(proc_inspector *p, inspection *,
                                           event_proc_cansig_law_signal *e)
{
    // Stored with an offset of 40, so 85 becomes 125 and values down to -40 stay non-negative.
    p->engine_coolant_temp = byte_or_raw(e, e->value + 40.0);
}

void insp_monitor_engine_intake_manifold_pressure_calc(proc_inspector *p, inspection *,
                                                       event_proc_cansig_law_signal *e)
{
    p->engine_intake_manifold_pressure = byte_or_raw(e, e->value * 0.5);
}

void insp_monitor_engine_intake_manifold_temp_calc(proc_inspector *p, inspection *,
                                                   event_proc_cansig_law_signal *e)
{
    p->engine_intake_manifold_temp = byte_or_raw(e, e->value + 40.0);
}

void insp_monitor_engine_oil_pressure_calc(proc_inspector *p, inspection *,
                                           event_proc_cansig_law_signal *e)
{
    // Stored at a quarter of the value: 400 becomes 100.
    p->engine_oil_pressure = byte_or_raw(e, e->value * 0.25);
}

// Selects the tire that the following temperature and pressure samples belong to, so those signals
// depend on this one coming first.
void insp_monitor_tire_num_calc(proc_inspector *p, inspection *, event_proc_cansig_law_signal *e)
{
    uint32_t n = tire_number(e->value);
    if (!valid_tire(n)) {
        // 0xFE is a number that valid_tire refuses, so it is not added from here and the samples
        // that follow find no tire instead of changing the previous one.
        p->tire_now = 0xFE;
        return;
    }
    // A zero time means that no valid number has come yet. The record under key 255 is then taken
    // out of the list and released, in that order, so that the list never points to freed memory.
    if (p->tire_msec_tv == 0) {
        tire *placeholder = static_cast<tire *>(hashlist_remove_int(p->tires, 255));
        if (placeholder)
            sysbuf_put(placeholder);
    }
    p->tire_msec_tv = to_uint(inspector_seam()->mono(), 32);
    p->tire_now = static_cast<uint8_t>(n);
    add_tire(p, p->tire_now);
}

// The extended pressure has its own selector, so its tire numbers do not disturb tire_now. Both
// selectors refer to the same list of tires.
void insp_monitor_tire_num_extended_calc(proc_inspector *p, inspection *,
                                         event_proc_cansig_law_signal *e)
{
    uint32_t n = tire_number(e->value);
    if (!valid_tire(n)) {
        p->tire_extended_now = 0xFE;
        return;
    }
    p->tire_extended_now = static_cast<uint8_t>(n);
    add_tire(p, p->tire_extended_now);
}

void insp_monitor_tire_temp_calc(proc_inspector *p, inspection *, event_proc_cansig_law_signal *e)
{
    tire *t = tire_of(p, p->tire_now);
    if (!t) {
        log_debug("proc[%s]: tire_temp come, but hashlist no this tire - %d.", pname(p),
                  p->tire_now);
        return;
    }
    // 27 is stored as (27 + 273) * 32 = 9600; a default sample keeps its raw count.
    t->temp = static_cast<uint16_t>(is_default(e) ? to_uint(e->orig, 16)
                                                  : to_uint((e->value + 273.0) * 32.0, 16));
}

void insp_monitor_tire_pressure_calc(proc_inspector *p, inspection *,
                                     event_proc_cansig_law_signal *e)
{
    tire *t = tire_of(p, p->tire_now);
    if (!t) {
        log_debug("proc[%s]: tire_pressure come, but hashlist no this tire - %d.", pname(p),
                  p->tire_now);
        return;
    }
    if (is_default(e)) {
        t->pressure = static_cast<uint8_t>(to_uint(e->orig, 8));
        return;
    }
    // The event carries the pressure as decoded, while the record keeps a quarter of it: 800 is
    // posted as 800 and stored as 200. Default samples are stored but not posted.
    event_proc_inspector_tire r{};
    r.sta = e->st;
    r.data = e->value;
    event_post<EVENT_PROC_INSPECTOR_TIRE>(r);
    t->pressure = static_cast<uint8_t>(to_uint(e->value * 0.25, 8));
}

void insp_monitor_tire_pressure_extended_range_calc(proc_inspector *p, inspection *,
                                                    event_proc_cansig_law_signal *e)
{
    tire *t = tire_of(p, p->tire_extended_now);
    if (!t) {
        log_debug("proc[%s]: tire_pressure_extended_range_come, but hashlist no this tire - %d.",
                  pname(p), p->tire_extended_now);
        return;
    }
    t->pressure_extended =
        static_cast<uint16_t>(is_default(e) ? to_uint(e->orig, 16) : to_uint(e->value, 16));
}

void insp_monitor_extended_tire_pressure_support_calc(proc_inspector *p, inspection *,
                                                      event_proc_cansig_law_signal *e)
{
    // Another status leaves the last answer in place; with a normal one, values other than exactly
    // 1 mean no support.
    if (e->st == CANSIG_NORMAL)
        p->extended_tire_pressure_support = e->value == 1.0 ? 1 : 0;
}

void insp_monitor_instantaneous_fuel_economy_calc(proc_inspector *p, inspection *,
                                                  event_proc_cansig_law_signal *e)
{
    // The raw count is kept whatever the status, so no scaling applies here.
    p->instant_fuel_economy = e->orig;
}

void insp_monitor_catalyst_tank_level_calc(proc_inspector *p, inspection *,
                                           event_proc_cansig_law_signal *e)
{
    p->catalyst_tank_level = is_default(e) ? e->orig : level_count(e->value);
}

void insp_monitor_fuel_level_calc(proc_inspector *p, inspection *, event_proc_cansig_law_signal *e)
{
    p->fuel_level = is_default(e) ? e->orig : level_count(e->value);
    if (!named(e, "Fuel Level 1 Gas"))
        return;
    // The event carries the decoded level and not the count stored above. It is posted for default
    // samples too, with the status telling them apart.
    event_proc_gct_fuel_level g{};
    g.sta = e->st;
    g.fuel_level = e->value;
    event_post<EVENT_PROC_GCT_FUEL_LEV>(g);
}
