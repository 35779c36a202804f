// The tires: TireTemp (event 24), TirePressure (event 25) and TireGasLeak
// (extended 1 bit 4). The tire number signal says which tire the next value
// belongs to; a value for no tire or an invalid one is dropped.
#include <cstring>

#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

// Times above this count as coming from a set clock; synced() leaves the others unchanged.
const int64_t clock_set_floor = 1441036800;
// Stored in now while no tire is selected; the value handlers test for it before they look up a
// tire.
const uint8_t no_tire = 255;
// Both the initial alert_flag and the detection value that closes an alert. It is not the status 2
// sent in a report, which marks an open alert.
const uint8_t pressure_ok = 2;

// Relies on in being the first member of T, since the create functions return the address of that
// member.
template <class T>
T *of(inspection *in)
{
    return reinterpret_cast<T *>(in);
}

// Sends four bytes: status, tire number, then the low 16 bits of data, high byte first. The end of
// an alert on tire 5 after 300 seconds is 0x00, 0x05, 0x01, 0x2C. Larger data would lose its upper
// bits, so callers limit it beforehand.
void tire_report(proc_inspector *p, int event, uint8_t status, uint8_t num, uint32_t data)
{
    uint8_t d[4] = {status, num, static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data)};
    octstr *os = octstr_create(d, sizeof d);
    if (!os) {
        log_warning("octstr create failed");
        return;
    }
    _event_report(event, p, os);
    octstr_destroy(os);
}

// ------------------------------------------------------------ TireTemp

double temp_of_raw(double v)
{
    // Converts a raw setting in steps of 1/32 degree with an offset of -273: 11616 gives 363 - 273
    // = 90. The creation default of 1734.96875 corresponds to raw 64255.
    return -273.0 + v * 0.03125;
}

// Expects the same raw unit as insp_tire_temp_load_config, but under a key with the detector's
// name in front.
void tire_temp_update(proc_inspector *, inspection *in, config_array *a)
{
    double d = 0;
    if (insp::key_double(a, "TireTemp.tire_temp_thr", &d))
        of<insp_tire_temp>(in)->tire_temp_thr = temp_of_raw(d);
}

// ------------------------------------------------------------ TirePressure

void pressure_update(proc_inspector *, inspection *in, config_array *a)
{
    insp_tire_pressure *t = of<insp_tire_pressure>(in);
    insp::key_double(a, "TirePressure.tire_pressure_h", &t->tire_pressure_h);
    insp::key_double(a, "TirePressure.tire_pressure_l", &t->tire_pressure_l);
}

// Fits a duration into the report's 16 bits. An end that lies before its start gives 0, and 70000
// gives 65535 instead of wrapping to 4464.
uint32_t capped(int64_t d)
{
    if (d < 0)
        return 0;
    return d > 65535 ? 65535u : static_cast<uint32_t>(d);
}

// Seconds of a time with the time-sync difference taken off a set clock.
int64_t synced(const proc_inspector *p, int64_t t)
{
    return t > clock_set_floor ? t - p->time_sync_diff : t;
}

// Needs an alert opened by pressure_start, whose stored time is already synced; that is why only
// now is converted here. With both times from a set clock and an unchanged time_sync_diff, the
// difference cancels out.
void pressure_end(proc_inspector *p, tire_pressure *t, int64_t now)
{
    uint32_t d = capped(synced(p, now) - t->tv.tv_sec);
    t->alert_flag = pressure_ok;
    log_debug("tire_num[%u] tire_state[%u] alert_time[%u]", t->num, 0u, d);
    tire_report(p, 25, 0, t->num, d);
}

// Overwrites both the state and the start time, so a running alert has to be ended first or its
// duration is lost.
void pressure_start(proc_inspector *p, tire_pressure *t, uint8_t s, int64_t sec)
{
    t->alert_flag = s;
    t->tv.tv_sec = static_cast<time_t>(synced(p, sec));
    t->tv.tv_usec = 0;
    log_debug("s = %d, t = %d", s, static_cast<int>(t->tv.tv_sec));
    // State 1 is reported as 1 and any other as 2, while alert_flag keeps the real state: 3 is
    // stored as 3 but sent as 2.
    uint8_t status = s == 1 ? 1 : 2;
    log_debug("tire_num[%u] tire_state[%u] alert_time[%u]", t->num, status, 0u);
    tire_report(p, 25, status, t->num, 0);
}

// ------------------------------------------------------------ TireGasLeak

void gasleak_report(proc_inspector *p, insp_tire_gasleak *g)
{
    uint8_t n = g->now;
    log_debug("proc[%s]: tire %d %s", insp::name(p), n,
              n < 96 && g->tire_state[n / 8] ? "leakgas" : "nofault");
    // The whole bitmap is sent, so a report carries the state of all the tires and not just of the
    // one that changed.
    octstr *os = octstr_create(g->tire_state, sizeof g->tire_state);
    if (!os) {
        log_warning("octstr create failed");
        return;
    }
    _ext1_event_report(4, p, os, EXT_EVENT_1);
    octstr_destroy(os);
}

}  // namespace

// ------------------------------------------------------------ TireTemp

inspection *insp_tire_temp_create()
{
    insp_tire_temp *t = sysbuf_new<insp_tire_temp>();
    if (!t)
        return nullptr;
    t->tire_temp_thr = 1734.96875;
    t->tires = hashlist_create();
    t->now = no_tire;
    t->in.config_update = tire_temp_update;
    return &t->in;
}

void insp_tire_temp_load_config(inspection *in, config_array *a)
{
    double d = 0;
    if (insp::key_double(a, "tire_temp_thr", &d))
        of<insp_tire_temp>(in)->tire_temp_thr = temp_of_raw(d);
}

// Selects the tire for the temperature samples that follow and makes its record the first time the
// number is seen. Looking it up first keeps a known tire's alert state instead of adding a second
// record.
void db_tire_temp_tire_num_calc(proc_inspector *, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_tire_temp *t = of<insp_tire_temp>(in);
    int n = insp::tire_number(e->value);
    if (n < 0) {
        t->now = no_tire;
        return;
    }
    if (!hashlist_find_int(t->tires, n)) {
        tire_temp *r = sysbuf_new<tire_temp>();
        if (!r)
            return;
        r->num = static_cast<uint8_t>(n);
        // Gives the record a time from the start, because the first alert hands it to clock_set
        // before a sample time has been stored.
        inspector_seam()->now_tv(&r->tv);
        hashlist_add_int(t->tires, r, n);
    }
    t->now = static_cast<uint8_t>(n);
}

void db_tire_temp_tire_temp_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_tire_temp *t = of<insp_tire_temp>(in);
    // A sample that is not normal is ignored altogether, so it leaves an open temperature alert
    // open, whereas a default pressure sample ends the pressure alerts.
    if (!insp::is_normal(e) || t->now == no_tire)
        return;
    tire_temp *r = static_cast<tire_temp *>(hashlist_find_int(t->tires, t->now));
    if (!r)
        return;
    r->tire_temp = e->value;
    // A value equal to the threshold counts as high, so an alert ends on the first value below it.
    bool high = e->value >= t->tire_temp_thr;
    bool low = e->value < t->tire_temp_thr;
    // Goes on only when the sample contradicts the stored flag, so a lasting high temperature is
    // reported once.
    if (!((high && !r->alert_flag) || (low && r->alert_flag)))
        return;
    // Returns before the flag changes, so the next sample that still differs from the state can
    // raise or end the alert.
    if (insp::clock_set(&r->tv, e->tv))
        return;
    if (!r->alert_flag) {
        r->tv = e->tv;
        log_debug("proc[%s]: tire_temperature %d high alert -> %ld", insp::name(p), r->num,
                  static_cast<long>(r->tv.tv_sec));
        r->alert_flag = 1;
        tire_report(p, 24, 1, r->num, 0);
        return;
    }
    // Whole seconds of the difference, microseconds included.
    uint32_t d = to_uint(insp::dt(r->tv, e->tv), 16);
    log_debug("proc[%s]: tire_temperature %d alert over -> %d", insp::name(p), r->num,
              static_cast<int>(d));
    r->alert_flag = 0;
    tire_report(p, 24, 0, r->num, d);
}

// ------------------------------------------------------------ TirePressure

inspection *insp_tire_pressure_create()
{
    insp_tire_pressure *t = sysbuf_new<insp_tire_pressure>();
    if (!t)
        return nullptr;
    t->tires = hashlist_create();
    t->now = no_tire;
    t->in.config_update = pressure_update;
    return &t->in;
}

void insp_tire_pressure_load_config(inspection *in, config_array *a)
{
    insp_tire_pressure *t = of<insp_tire_pressure>(in);
    insp::key_double(a, "tire_pressure_h", &t->tire_pressure_h);
    insp::key_double(a, "tire_pressure_l", &t->tire_pressure_l);
}

void db_tire_pressure_tire_num_calc(proc_inspector *, inspection *in,
                                    event_proc_cansig_law_signal *e)
{
    insp_tire_pressure *t = of<insp_tire_pressure>(in);
    int n = insp::tire_number(e->value);
    if (n < 0) {
        t->now = no_tire;
        return;
    }
    if (!hashlist_find_int(t->tires, n)) {
        tire_pressure *r = sysbuf_new<tire_pressure>();
        if (!r)
            return;
        r->num = static_cast<uint8_t>(n);
        // Starting as ok means that a first detection of 2 does nothing and any other value opens
        // an alert.
        r->alert_flag = pressure_ok;
        inspector_seam()->now_tv(&r->tv);
        hashlist_add_int(t->tires, r, n);
    }
    t->now = static_cast<uint8_t>(n);
}

// Follows the state given by the signal itself. Leaving ok opens an alert, returning to 2 closes
// it, and a change between the alert states 1 and 3 closes one and opens the other.
void db_tire_pressure_tire_pressure_threshold_detection_calc(proc_inspector *p, inspection *in,
                                                             event_proc_cansig_law_signal *e)
{
    insp_tire_pressure *t = of<insp_tire_pressure>(in);
    // Checked before the selected tire, so open alerts are closed even while no tire is selected.
    if (insp::is_default(e)) {
        // By tire number, so that the reports come in a fixed order.
        int64_t now = inspector_seam()->now();
        // Covers tire numbers 0 to 83; a record with a higher number would not be reached by this
        // loop.
        for (int n = 0; n < 84; n++) {
            tire_pressure *r = static_cast<tire_pressure *>(hashlist_find_int(t->tires, n));
            if (r && r->alert_flag != pressure_ok)
                pressure_end(p, r, now);
        }
        return;
    }
    if (t->now == no_tire)
        return;
    tire_pressure *r = static_cast<tire_pressure *>(hashlist_find_int(t->tires, t->now));
    if (!r)
        return;
    r->detection = e->value;
    uint8_t s = static_cast<uint8_t>(to_uint(e->value, 8));
    // A repeated state keeps the original start time, so the duration runs from the first sample
    // of that state.
    if (s == r->alert_flag)
        return;
    if (r->alert_flag == pressure_ok) {
        pressure_start(p, r, s, e->tv.tv_sec);
        return;
    }
    if (r->alert_flag != 1 && r->alert_flag != 3)
        return;  // only a default sample ends another state
    int64_t sec = e->tv.tv_sec;
    // Serves the log line only; pressure_end works out the reported duration again from the same
    // times.
    uint32_t d = capped(synced(p, sec) - r->tv.tv_sec);
    log_debug("s = %d, t = %d, duration = %d", s, static_cast<int>(r->tv.tv_sec),
              static_cast<int>(d));
    // The end must come first, while the record still holds the old start. State 1 followed 60
    // seconds later by 3 sends status 0 with 60, then status 2 with 0.
    pressure_end(p, r, sec);
    if (s != pressure_ok)
        pressure_start(p, r, s, sec);
}

// ------------------------------------------------------------ TireGasLeak

inspection *insp_tire_gasleak_create()
{
    insp_tire_gasleak *g = sysbuf_new<insp_tire_gasleak>();
    if (!g)
        return nullptr;
    g->now = no_tire;
    return &g->in;
}

// This detector has no settings to read.
void insp_tire_gasleak_load_config(inspection *, config_array *) {}

void db_tire_gasleak_tire_num_calc(proc_inspector *, inspection *in,
                                   event_proc_cansig_law_signal *e)
{
    int n = insp::tire_number(e->value);
    // No record per tire is needed, because the state of a tire is a single bit in tire_state.
    of<insp_tire_gasleak>(in)->now = n < 0 ? no_tire : static_cast<uint8_t>(n);
}

void db_tire_gasleak_tire_status_calc(proc_inspector *p, inspection *in,
                                      event_proc_cansig_law_signal *e)
{
    insp_tire_gasleak *g = of<insp_tire_gasleak>(in);
    if (g->now == no_tire)
        return;
    // Clears all tires with a single report, but is reached only with a tire selected, unlike the
    // default case of the pressure detector.
    if (insp::is_default(e)) {
        bool any = false;
        for (uint8_t b : g->tire_state)
            any = any || b != 0;
        // With no bit set there is nothing to end, so repeated default samples do not repeat the
        // report.
        if (!any)
            return;
        memset(g->tire_state, 0, sizeof g->tire_state);
        gasleak_report(p, g);
        return;
    }
    uint8_t n = g->now;
    uint8_t v = static_cast<uint8_t>(to_uint(e->value, 8));
    // Tire 13 is bit 5 of byte 1: 13 / 8 = 1 and 13 % 8 = 5, which makes the mask 0x20.
    uint8_t mask = static_cast<uint8_t>(1u << (n % 8));
    uint8_t bit = (g->tire_state[n / 8] & mask) ? 1 : 0;
    // Reports on a change only; bit is reduced to 0 or 1 above so that it can be compared with the
    // value directly.
    if (bit == v)
        return;
    // Only the value 1 sets the bit; any other value that gets here clears it.
    if (v == 1)
        g->tire_state[n / 8] |= mask;
    else
        g->tire_state[n / 8] &= static_cast<uint8_t>(~mask);
    gasleak_report(p, g);
}
