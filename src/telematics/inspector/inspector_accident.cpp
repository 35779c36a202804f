// The AccidentDoubt detector: a ring of the last 20 s of speed and lamp
// samples while moving, and one accident-doubt record at each stop.
#include <climits>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "telematics/inspector/inspector_fatigue.h"

namespace {

// The coordinate value that means no position. coord compares it exactly, before any scaling.
const double no_fix = 4294967295.0;

// The cast relies on `in` being the first member of the record, as create hands out its address.
insp_accident_doubt *ad(inspection *in)
{
    return reinterpret_cast<insp_accident_doubt *>(in);
}

// Degrees as units of 0.0001 minute, signed; all ones without a fix.
uint32_t coord(double deg)
{
    // Has to come before the range checks, which would otherwise turn the marker into the largest
    // positive coordinate.
    if (deg == no_fix)
        return 0xFFFFFFFFu;
    // 60 minutes times 10000: 116.5 degrees becomes 69900000, and -1 becomes -600000, sent as
    // 0xFFF6D840. NaN and out-of-range results are settled before the cast, since converting them
    // to int32_t is undefined.
    double v = deg * 600000.0;
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return 0x7FFFFFFFu;
    if (v <= -2147483648.0)
        return 0x80000000u;
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// Writes the most significant byte first, whatever the byte order of the host.
void put32(uint8_t *b, uint32_t v)
{
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

// Packs the brake and the four lamps into the top five bits; the low three stay 0. Brake and left
// lamp together give 0xC0.
uint8_t status_byte(const proc_inspector *p, const insp_accident_doubt *a)
{
    return static_cast<uint8_t>(((p->brake_status & INSP_BRAKE) ? 0x80 : 0) |
                                (a->left_light ? 0x40 : 0) | (a->right_light ? 0x20 : 0) |
                                (a->high_light ? 0x10 : 0) | (a->low_light ? 0x08 : 0));
}

// Runs on the inspection's timer. While moving, each call puts the latest speed and lamp state
// into the ring; the first call after stop_status is set turns the ring into a record and empties
// it.
void insp_accident_doubt_timer_func(proc_inspector *p, inspection *in)
{
    insp_accident_doubt *a = ad(in);
    if (p->stop_status) {
        // `valid` marks a stop that is already recorded, and a negative index an empty ring, so
        // standing still before the first drive yields no record.
        if (in->valid || a->cache.current_index < 0)
            return;
        time_t t = inspector_seam()->now();
        struct tm tm {};
        localtime_r(&t, &tm);
        log_debug("proc[%s]: accident doubt year %d month %d day %d hour %d minute %d second %d "
                  "index %d",
                  insp::name(p), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, a->cache.current_index);
        uint8_t rec[ACCIDENT_DOUBT_RECORD];
        // Must run before the ring is cleared and the index reset below, as it reads both.
        accident_doubt_report(p, a, t, rec);
        log_debug("proc[%s]: ##EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT, index %d", insp::name(p),
                  a->cache.current_index);
        event_proc_inspector_accident_doubt e{};
        e.time = t;
        e.accident_doubt_data = octstr_create(rec, sizeof rec);
        if (e.accident_doubt_data) {
            proc_event_post<EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT>(p, e);
            octstr_destroy(e.accident_doubt_data);
        }
        // Cleared so that a next drive too short to fill the ring shows zero pairs instead of
        // samples from this one.
        memset(a->cache.os_buf, 0, sizeof a->cache.os_buf);
        in->valid = 1;
        a->cache.current_index = -1;
        return;
    }
    in->valid = 0;
    // The index counts down and wraps to the top slot, both from 0 and from the empty mark -1.
    // Reading upwards from it therefore goes back in time.
    int i = a->cache.current_index <= 0 ? ACCIDENT_DOUBT_SAMPLES - 1 : a->cache.current_index - 1;
    a->cache.current_index = i;
    a->cache.os_buf[2 * i] = a->speed;
    a->cache.os_buf[2 * i + 1] = status_byte(p, a);
}

// A sample without normal status leaves the lamp as it was. NaN needs its own test because it
// compares unequal to 0 and would otherwise count as on.
int lamp_value(const event_proc_cansig_law_signal *e, int former)
{
    if (!insp::is_normal(e))
        return former;
    return e->value != 0 && !std::isnan(e->value) ? 1 : 0;
}

}  // namespace

// Fills the whole of `out`, which must hold ACCIDENT_DOUBT_RECORD bytes. Fields not written below,
// including the time if its conversion fails, stay zero.
void accident_doubt_report(proc_inspector *p, const insp_accident_doubt *a, time_t t,
                           uint8_t *out)
{
    memset(out, 0, ACCIDENT_DOUBT_RECORD);
    out[0] = 0x55;
    out[1] = 0x7A;
    out[2] = 0x10;
    out[3] = 0;
    out[4] = 234;
    bcd_time bcd{};
    if (fillin_bcd_time(&bcd, t) == 0)
        memcpy(out + 6, &bcd, sizeof bcd);
    // newest first, then older ones: the ring is written downwards
    int newest = a->cache.current_index < 0 ? 0 : a->cache.current_index;
    for (int k = 0; k < ACCIDENT_DOUBT_SAMPLES; k++) {
        // After three samples in a ring of N slots the index is N - 3: the first three pairs come
        // from N - 3, N - 2 and N - 1, then the read wraps to the unused slots from 0.
        int i = (newest + k) % ACCIDENT_DOUBT_SAMPLES;
        // Pairs start at byte 30 and the longitude at 230, which leaves room for 100 pairs;
        // ACCIDENT_DOUBT_SAMPLES must not exceed that.
        out[30 + 2 * k] = a->cache.os_buf[2 * i];
        out[31 + 2 * k] = a->cache.os_buf[2 * i + 1];
    }
    put32(out + 230, coord(p->lon));
    put32(out + 234, coord(p->lat));
    uint32_t alt = to_uint(p->altitude, 16);
    out[238] = static_cast<uint8_t>(alt >> 8);
    out[239] = static_cast<uint8_t>(alt);
    uint8_t x = 0;
    // The checksum is the XOR of every byte before the last, so it has to be computed after all
    // other fields are in place.
    for (int k = 0; k < ACCIDENT_DOUBT_RECORD - 1; k++)
        x ^= out[k];
    out[240] = x;
}

inspection *insp_accident_doubt_create()
{
    insp_accident_doubt *a = sysbuf_new<insp_accident_doubt>();
    if (!a)
        return nullptr;
    a->in.sample_timeout = 1;
    a->in.timer_func = insp_accident_doubt_timer_func;
    // Marks the ring as empty; 0 would already count as a sample and allow a record.
    a->cache.current_index = -1;
    return &a->in;
}

void insp_accident_doubt_load_config(inspection *, config_array *) {}

// Only keeps the latest speed, limited to a byte; the timer decides when it becomes a sample. With
// default status the raw value is taken in place of the converted one.
void db_accident_doubt_speed_calc(proc_inspector *, inspection *in,
                                  event_proc_cansig_law_signal *e)
{
    ad(in)->speed = static_cast<uint8_t>(insp::is_default(e) ? to_uint(e->orig, 8)
                                                             : to_uint(e->value, 8));
}

void db_accident_doubt_low_light_calc(proc_inspector *, inspection *in,
                                      event_proc_cansig_law_signal *e)
{
    // The former state is passed in so that an unusable sample keeps it; the other three lamps
    // work the same way.
    ad(in)->low_light = lamp_value(e, ad(in)->low_light);
}

void db_accident_doubt_high_light_calc(proc_inspector *, inspection *in,
                                       event_proc_cansig_law_signal *e)
{
    ad(in)->high_light = lamp_value(e, ad(in)->high_light);
}

void db_accident_doubt_right_light_calc(proc_inspector *, inspection *in,
                                        event_proc_cansig_law_signal *e)
{
    ad(in)->right_light = lamp_value(e, ad(in)->right_light);
}

void db_accident_doubt_left_light_calc(proc_inspector *, inspection *in,
                                       event_proc_cansig_law_signal *e)
{
    ad(in)->left_light = lamp_value(e, ad(in)->left_light);
}
