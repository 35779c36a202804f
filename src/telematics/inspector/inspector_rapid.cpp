// RapidAccel and RapidDecel: the acceleration over the last two sample
// intervals against a threshold that falls from `accel_h` at low speed to
// `accel_l` at high speed. Events 12 and 13 mark the start; the end is only
// logged.
#include <cmath>

#include "base/config_array.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

// Turns vehicle speed samples into start and end decisions for rapid acceleration and rapid
// deceleration. Both detectors run through rapid_calc and differ only in their rapid_kind, their
// default numbers and the sign given to configured thresholds. A sample passes the clock checks,
// yields an acceleration and a mean speed, and is compared with threshold(). The two share
// p->db_status, where the bit of one ends the event of the other. The cast here undoes the &r->in
// handed out by create, so `in` has to stay the first member of insp_rapid_acdecel.
insp_rapid_acdecel *rad(inspection *in)
{
    return reinterpret_cast<insp_rapid_acdecel *>(in);
}

struct rapid_kind {
    bool accel;
    uint32_t own_bit, other_bit;
    int event;
    const char *on, *off;
};

const rapid_kind accel_kind = {
    true, INSP_DB_RAPID_ACCEL, INSP_DB_RAPID_DECEL, 12,
    "proc[%s]: DB[RapidAccel]: Rapid Acceleration ON, the accel is [%lf]",
    "proc[%s]: DB[RapidAccel]: Rapid Acceleration OFF"};
const rapid_kind decel_kind = {false, INSP_DB_RAPID_DECEL, INSP_DB_RAPID_ACCEL, 13,
                               "proc[%s]: DB Rapid Deceleration ON, the accel is [%lf]",
                               "proc[%s]: DB Rapid Deceleration OFF"};

inspection *create(int vcount, double accel_h, double accel_l, void (*update)(proc_inspector *,
                                                                               inspection *,
                                                                               config_array *))
{
    insp_rapid_acdecel *r = sysbuf_new<insp_rapid_acdecel>();
    if (!r)
        return nullptr;
    r->resolution = 2000;
    r->vcount = vcount;
    r->accel_h = accel_h;
    r->accel_l = accel_l;
    r->speed_h = 20.0;
    r->speed_l = 5.0;
    r->in.config_update = update;
    return &r->in;
}

// A key that is absent leaves the default as it is, sign included. The deceleration side passes
// -1, so a configured accel_h of 4 is stored as -4.
void load(insp_rapid_acdecel *r, config_array *a, double sign)
{
    insp::key_int(a, "resolution", &r->resolution);
    insp::key_int(a, "count", &r->vcount);
    if (insp::key_double(a, "accel_h", &r->accel_h))
        r->accel_h *= sign;
    if (insp::key_double(a, "accel_l", &r->accel_l))
        r->accel_l *= sign;
    insp::key_double(a, "speed_h", &r->speed_h);
    insp::key_double(a, "speed_l", &r->speed_l);
}

// Unlike load, this leaves resolution and count alone and scales the thresholds by one half: a
// value of 3 becomes 1.5 for acceleration and -1.5 for deceleration.
void update(insp_rapid_acdecel *r, config_array *a, const char *section, double scale)
{
    config_array *s = config_get_config_array(a, octstr_imm(section));
    if (!s)
        return;
    if (insp::key_double(s, "accel_h", &r->accel_h))
        r->accel_h *= scale;
    if (insp::key_double(s, "accel_l", &r->accel_l))
        r->accel_l *= scale;
    insp::key_double(s, "speed_h", &r->speed_h);
    insp::key_double(s, "speed_l", &r->speed_l);
}

void accel_update(proc_inspector *, inspection *in, config_array *a)
{
    update(rad(in), a, "RapidAccel", 0.5);
}

void decel_update(proc_inspector *, inspection *in, config_array *a)
{
    update(rad(in), a, "RapidDecel", -0.5);
}

// With the acceleration defaults a speed of 12.5 gives 2.0 - 1.5 * 7.5 / 15 = 1.25; with the
// deceleration defaults it gives -3. A NaN speed ends in NAN, which fails both comparisons in
// rapid_calc and so counts as no event.
double threshold(const insp_rapid_acdecel *r, double s)
{
    if (s < r->speed_l)
        return r->accel_h;
    if (s >= r->speed_h)
        return r->accel_l;
    // Only here is speed_l <= s < speed_h, so the line never divides by 0.
    if (s >= r->speed_l && s < r->speed_h)
        return r->accel_h -
               (r->accel_h - r->accel_l) * (s - r->speed_l) / (r->speed_h - r->speed_l);
    return NAN;
}

void rapid_calc(proc_inspector *p, insp_rapid_acdecel *r, const event_proc_cansig_law_signal *e,
                const rapid_kind &k)
{
    if (insp::is_default(e)) {
        r->tv.tv_sec = 0;
        r->count = 0;
        r->v = 0;
        r->in.valid = 0;
        return;
    }
    // From km/h to m/s, the unit in which speed_l and speed_h are compared.
    double u = e->value / 3.6;
    // Zero seconds mean that no measurement is running; this sample becomes its start.
    if (r->tv.tv_sec == 0) {
        r->tv = e->tv;
        r->speed_start = r->speed_middle = u;
        return;
    }
    // The stored time has just moved onto the newly set clock, so no interval can be taken from
    // this sample.
    if (insp::clock_set(&r->tv, e->tv))
        return;
    double dt = insp::dt(r->tv, e->tv);
    // A sample at or before the last one (the clock stepped back) cannot be
    // measured against it (dt 0 would divide by 0): the measurement restarts
    // there, else every later sample of the step would be ignored.
    if (!(dt > 0)) {
        r->tv = e->tv;
        r->speed_start = r->speed_middle = u;
        return;
    }
    // The stored time is kept, so close samples add up until one is far enough away: at 2000 that
    // is one second.
    if (2.0 * dt * 1000.0 < static_cast<double>(r->resolution))
        return;
    // speed_start is two accepted samples old while dt covers the last interval, hence the
    // doubling, which takes both intervals as equal. Speeds of 5, 7 and 10 m/s one second apart
    // give (10 - 5) / 2 = 2.5 at a mean of 7.5, above the default threshold of 1.75.
    r->accel = (u - r->speed_start) / (2.0 * dt);
    double s = (u + r->speed_start) / 2.0;
    double thr = threshold(r, s);
    r->speed_start = r->speed_middle;
    r->speed_middle = u;
    r->tv = e->tv;
    int res = k.accel ? (thr < r->accel ? 1 : 0) : (r->accel < thr ? 1 : 0);
    // The first differing result sets the count to 0, so an end by count takes vcount + 1 results
    // of 0 in a row: five for a vcount of 4.
    if (res == r->v)
        r->count += 1;
    else
        r->count = 0;
    r->v = res;
    if (res == 1 && !r->in.valid) {
        log_debug(k.on, insp::name(p), r->accel);
        r->in.valid = 1;
        p->db_status |= k.own_bit;
        _event_report(k.event, p, nullptr);
        return;
    }
    if (r->in.valid && ((p->db_status & k.other_bit) || (r->count == r->vcount && res == 0))) {
        log_debug(k.off, insp::name(p));
        r->in.valid = 0;
        p->db_status &= ~k.own_bit;
    }
}

}  // namespace

inspection *insp_rapid_accel_create()
{
    return create(16, 2.0, 0.5, accel_update);
}

inspection *insp_rapid_decel_create()
{
    return create(4, -4.0, -2.0, decel_update);
}

void insp_rapid_accel_load_config(inspection *in, config_array *a)
{
    load(rad(in), a, 1.0);
}

void insp_rapid_decel_load_config(inspection *in, config_array *a)
{
    load(rad(in), a, -1.0);
}

void db_rapid_accel_speed_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    rapid_calc(p, rad(in), e, accel_kind);
}

void db_rapid_decel_speed_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    rapid_calc(p, rad(in), e, decel_kind);
}
