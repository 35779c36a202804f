// The Statistics detector: the speed by engine-speed histogram, the
// accelerator histogram, fuel, distances and the use of lamps and switches
// over each statistics period, sent as one period-statistics body (0x0FB2).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "telematics/inspector/inspector_statistics.h"

namespace {

// Message id given to the period body that build_body posts.
const uint16_t msg_statistics = 0x0FB2;
// Bounds both axes of the speed histogram and the accelerator histogram. clamp_count limits
// configured segment numbers to it, so the highest index used is 254, and build_body scans this
// many cells. The buffers in insp_statistics must be at least this large.
const int max_segments = 255;
// Capacity of the threshold array. apply_settings copies the whole array with memcpy, so
// enginespeed_thr_list must hold at least this many ints.
const int max_thresholds = 64;
// Each histogram's entry count goes into a single byte, so build_body stops appending after 255
// entries.
const int max_entries = 255;
// Taken off a turn or hazard lamp's open time at closing, because turn_lamp accepts the off state
// only after 21 zero frames in a row.
const double turn_close_ms = 735.0;
// Moves a turn lamp's start back, because the opening is noticed some frames after the first
// nonzero one.
const double turn_open_s = 0.035;
// Default period length, and also the duration lamp_period reports for an open lamp with no
// counted change.
const int whole_period_ms = 30000;

// The cast relies on the inspection being the first member of insp_statistics;
// insp_statistics_create hands out &s->in on the same assumption.
insp_statistics *st(inspection *in)
{
    return reinterpret_cast<insp_statistics *>(in);
}

// Monotonic seconds. Start times taken from here use 0 to mean "not open", so a running record is
// recognised by a nonzero start time.
double now_s()
{
    return inspector_seam()->mono();
}

// Milliseconds open from tv to now, as the 16-bit fields take them.
uint16_t open_ms(double tv, double less = 0)
{
    return static_cast<uint16_t>(to_uint((now_s() - tv) * 1000.0 - less, 16));
}

const char *signame(const event_proc_cansig_law_signal *e)
{
    return e->signal_name ? octstr_get_cstr(e->signal_name) : "";
}

// A segment number still as a double: NaN and negatives 0, at most last.
int clamp_segment(double d, int last)
{
    // Written as a negated comparison because NaN fails each ordered comparison and so lands here
    // too. Casting NaN to int would be undefined.
    if (!(d > 0))
        return 0;
    // Checked before the cast, so infinity or a huge value never reaches the int conversion.
    if (d >= last)
        return last;
    return static_cast<int>(d);
}

// ------------------------------------------------------------ settings

struct seg_settings {
    // -1 means the key was absent or out of range, which leaves the current timeout alone. 0 is a
    // real setting.
    int timeout_ms = -1;
    // The has_ flags separate an absent key from one present with a bad value: apply_settings
    // skips the first silently, and logs the second while keeping the old value.
    bool has_speed_sample = false, has_ap_sample = false;
    int speed_sample = 0, ap_sample = 0;
    bool has_seg_number = false, has_seg_thr = false;
    int seg_number = 0;
    double seg_thr = 0;
    bool has_speed_number = false, has_speed_thr = false;
    int speed_number = 0;
    double speed_thr = 0;
    int thr_count = -1;  // -1: no "enginespeed" array
    int thr[max_thresholds] = {};
};

// seen counts the elements offered, including those past the capacity, so that read_settings can
// log how many there were.
struct thr_ctx {
    seg_settings *s;
    int seen;
};

int read_thr(octstr *, void *value, void *arg)
{
    thr_ctx *c = static_cast<thr_ctx *>(arg);
    double v = 0;
    c->seen++;
    if (c->s->thr_count >= max_thresholds)
        return 0;
    if (config_value_double(static_cast<octstr *>(value), &v) != 0 || !std::isfinite(v))
        v = 0;
    double r = v * 100.0;
    // Limits the product to the int range first, since an out-of-range cast is undefined. The
    // minimum is spelled as a subtraction because 2147483648 does not fit an int literal.
    int n = r >= 2147483647.0 ? 2147483647 : (r <= -2147483648.0 ? -2147483647 - 1
                                                                   : static_cast<int>(r));
    c->s->thr[c->s->thr_count++] = n;
    return 0;
}

// Only collects values; apply_settings decides which are usable. The two callers use different key
// prefixes, period keys and speed width scales: loading passes 1.0, a live update 5.0, so an
// updated width of 2 means 10.
void read_settings(config_array *a, const char *prefix, const char *period_key, double thr_scale,
                   seg_settings *s)
{
    std::string pre = prefix;
    int v = 0;
    double d = 0;
    if (config_get_value_int(a, octstr_imm((pre + period_key).c_str()), &v) == 0) {
        // The upper bound, 2147483 s, is the largest number of seconds whose milliseconds still
        // fit an int.
        if (v >= 0 && v <= 2147483647 / 1000)
            s->timeout_ms = v * 1000;
        else
            log_warning("statistics: period %d s ignored", v);
    }
    s->has_speed_sample = config_get_value_int(a, octstr_imm((pre + "speed_sample_period").c_str()),
                                               &s->speed_sample) == 0;
    s->has_ap_sample =
        config_get_value_int(a, octstr_imm((pre + "ap_sample_period").c_str()), &s->ap_sample) == 0;
    if (config_get_value_int(a, octstr_imm((pre + "fuelrate_statistic.segment_number").c_str()),
                             &v) == 0)
        s->has_seg_number = true, s->seg_number = v;
    if (config_get_value_double(a, octstr_imm((pre + "fuelrate_statistic.segment_thr").c_str()),
                                &d) == 0)
        s->has_seg_thr = true, s->seg_thr = d;
    std::string se = pre + "speed_enginespeed_statistic.";
    if (config_get_value_int(a, octstr_imm((se + "speed_segment_number").c_str()), &v) == 0)
        s->has_speed_number = true, s->speed_number = v;
    if (config_get_value_double(a, octstr_imm((se + "speed_segment_thr").c_str()), &d) == 0)
        s->has_speed_thr = true, s->speed_thr = d * thr_scale;
    config_array *es = config_get_config_array(a, octstr_imm((se + "enginespeed").c_str()));
    if (es) {
        // Set to 0 as soon as the array exists, so an empty array differs from a missing one (-1).
        // read_thr then uses it as its write position.
        s->thr_count = 0;
        thr_ctx c{s, 0};
        config_get_value_iter(es, read_thr, &c);
        if (c.seen > max_thresholds)
            log_warning("statistics: %d engine-speed thresholds, the first %d kept", c.seen,
                        max_thresholds);
    }
}

// Limits only from above. Callers reject values below 1 beforehand, so the result lies between 1
// and max.
int clamp_count(int v, int max, const char *what)
{
    if (v > max) {
        log_warning("statistics: %s %d above %d, clamped", what, v, max);
        return max;
    }
    return v;
}

// Moves usable settings into the live state, then recomputes what is derived from them. p is null
// while loading, when there is no timer to start yet.
void apply_settings(insp_statistics *s, const seg_settings &n, proc_inspector *p)
{
    if (n.timeout_ms >= 0) {
        s->former_timeout = s->in.timeout;
        s->in.timeout = n.timeout_ms;
        // A former timeout of 0 means the upload timer has to be started again. For a change
        // between two nonzero periods no start is made here.
        if (p && s->former_timeout == 0 && n.timeout_ms != 0)
            inspector_seam()->timer_start(p->statistic_upload_timer, 1);
    }
    // The sample period must stay above 0, because it is the divisor for speed_count below. The
    // same holds for ap_sample_period and ap_count.
    if (n.has_speed_sample && n.speed_sample > 0)
        s->speed_sample_period = n.speed_sample;
    else if (n.has_speed_sample)
        log_warning("statistics: speed sample period %d kept at %d", n.speed_sample,
                    s->speed_sample_period);
    if (n.has_ap_sample && n.ap_sample > 0)
        s->ap_sample_period = n.ap_sample;
    else if (n.has_ap_sample)
        log_warning("statistics: ap sample period %d kept at %d", n.ap_sample,
                    s->ap_sample_period);
    if (n.has_seg_number) {
        if (n.seg_number < 1)
            log_warning("statistics: ap segment number %d kept at %d", n.seg_number,
                        s->fuelrate_statistics.segment_number);
        else
            s->fuelrate_statistics.segment_number =
                clamp_count(n.seg_number, max_segments, "ap segment number");
    }
    if (n.has_seg_thr) {
        if (n.seg_thr > 0 && std::isfinite(n.seg_thr))
            s->fuelrate_statistics.segment_thr = n.seg_thr;
        else
            log_warning("statistics: ap segment width kept at %f",
                        s->fuelrate_statistics.segment_thr);
    }
    auto &se = s->speed_enginespeed_statistics;
    if (n.has_speed_number) {
        if (n.speed_number < 1)
            log_warning("statistics: speed segment number %d kept at %d", n.speed_number,
                        se.speed_segment_number);
        else
            se.speed_segment_number =
                clamp_count(n.speed_number, max_segments, "speed segment number");
    }
    if (n.has_speed_thr) {
        if (n.speed_thr > 0 && std::isfinite(n.speed_thr))
            se.speed_segment_thr = n.speed_thr;
        else
            log_warning("statistics: speed segment width kept at %f", se.speed_segment_thr);
    }
    if (n.thr_count == 0) {
        log_warning("statistics: empty enginespeed kept");
    } else if (n.thr_count > 0) {
        // Copies all 64 slots; those past thr_count are zero from the initialiser and are not
        // searched.
        memcpy(se.enginespeed_thr_list, n.thr, sizeof n.thr);
        // Holds the last index, not the number of thresholds: five thresholds give 4.
        // db_statistics_engine_speed_calc adds the 1 back.
        se.enginespeed_segment_number = n.thr_count - 1;
    }
    // The current cells go back to the last segment of each axis, so an index computed under a
    // larger former segment number cannot outlive the change. Samples land there until the next
    // signal. This has to follow the updates of the segment numbers above.
    s->ap_number_cal = s->fuelrate_statistics.segment_number - 1;
    s->speed_number_cal = se.speed_segment_number - 1;
    s->engine_speed_number_cal = se.enginespeed_segment_number;
    // The number of samples a full period should contain, against which build_body corrects the
    // histograms: 30000 ms at 100 ms gives 300, and 30000 ms at 50 ms gives 600.
    s->speed_count = static_cast<uint16_t>(s->in.timeout / s->speed_sample_period);
    s->ap_count = static_cast<uint32_t>(s->in.timeout / s->ap_sample_period);
}

// ------------------------------------------------------------ records

lamp *lamp_of(insp_statistics *s, int id)
{
    // Finds the record or creates it on first use; null only if the allocation fails.
    lamp *l = static_cast<lamp *>(hashlist_find_int(s->lamps, id));
    if (l)
        return l;
    l = sysbuf_new<lamp>();
    if (!l)
        return nullptr;
    // The list key is id, but lamp_period removes by num, so lamp ids must fit in a byte for the
    // two to match.
    l->num = static_cast<uint8_t>(id);
    // A new lamp is assumed off, so a first value of 0 is no change and a first 1 counts as an
    // opening.
    l->former_state_cnt = l->former_state_tv = 0;
    hashlist_add_int(s->lamps, l, id);
    return l;
}

// Creates the record if needed and marks it, so that lamp_period drops the lamp instead of
// reporting it. The mark stays for the rest of the period, even if good values follow.
void lamp_invalid(insp_statistics *s, int id)
{
    if (lamp *l = lamp_of(s, id))
        l->invalid = 1;
}

// Counts only the states 0 and 1; any other value changes neither counter. Callers must filter out
// repeated values first.
void lamp_count(lamp *l, int v, const char *name)
{
    if (v == 0) {
        l->close_times++;
        log_debug("%s close %d times", name, l->close_times);
    } else if (v == 1) {
        l->open_times++;
        log_debug("%s open %d times", name, l->open_times);
    }
}

// Closes a timed lamp, adding its open time less `less` ms (never below 0).
void lamp_close(lamp *l, double less)
{
    if (l->open_tv == 0)
        return;
    // For a lamp opened 2.0 s ago and closed with less = 735, this gives 1265 ms, which is added
    // to what earlier openings in the period left.
    double ms = (now_s() - l->open_tv) * 1000.0 - less;
    l->open_duration = static_cast<uint16_t>(l->open_duration + to_uint(ms, 16));
    l->open_tv = 0;
}

// Overwrites the report record with the caller's running totals; nothing is added up here, so it
// can be called on each frame.
void set_report(insp_statistics *s, int id, uint16_t times, uint16_t dur, double tv)
{
    // Returns before the lookup, so a switch that was not used in the period gets no record and
    // takes no room in the body.
    if (times == 0 && dur == 0 && tv == 0)
        return;
    switch_report *r = static_cast<switch_report *>(hashlist_find_int(s->switchreport, id));
    if (!r) {
        r = sysbuf_new<switch_report>();
        if (!r)
            return;
        r->switch_item_id = static_cast<uint8_t>(id);
        hashlist_add_int(s->switchreport, r, id);
    }
    r->switch_state_times = times;
    r->switch_open_duration = dur;
    r->switch_open_tv = tv;
}

// Find or create, as lamp_of does. It may return null, which bm_open and bm_close accept.
switch_bm *bm_of(insp_statistics *s, int id)
{
    switch_bm *b = static_cast<switch_bm *>(hashlist_find_int(s->bm_switches, id));
    if (b)
        return b;
    b = sysbuf_new<switch_bm>();
    if (!b)
        return nullptr;
    b->switch_id = static_cast<uint8_t>(id);
    hashlist_add_int(s->bm_switches, b, id);
    return b;
}

void bm_open(switch_bm *b)
{
    if (!b)
        return;
    b->open_times++;
    // Keeps the earlier start if the switch is already open, so a second opening raises the count
    // without losing elapsed time.
    if (b->open_tv == 0)
        b->open_tv = now_s();
}

void bm_close(switch_bm *b)
{
    if (!b)
        return;
    b->close_times++;
    // A close without a known start is still counted, but adds no time.
    if (b->open_tv != 0) {
        b->open_duration = static_cast<uint16_t>(b->open_duration + open_ms(b->open_tv));
        b->open_tv = 0;
    }
}

// The open time belongs to the open id alone; the close id carries just its count.
void dual_refresh(insp_statistics *s, dual_state_switch &d, int open_id, int close_id)
{
    set_report(s, open_id, d.open_times, d.open_duration, d.open_tv);
    set_report(s, close_id, d.close_times, 0, 0);
}

void dual_calc(insp_statistics *s, dual_state_switch &d, const event_proc_cansig_law_signal *e)
{
    // The negated comparison rejects NaN as well as values above 1.
    if (!insp::is_normal(e) || !(e->value <= 1.0))
        return;
    int v = insp::whole(e->value);
    // Signals repeat in frame after frame, so only a change of state counts.
    if (v == d.former_state)
        return;
    if (v == 1) {
        d.open_times++;
        d.open_tv = now_s();
        log_debug("%s open %d times", signame(e), d.open_times);
    } else if (v == 0) {
        d.close_times++;
        if (d.open_tv != 0)
            d.open_duration = static_cast<uint16_t>(d.open_duration + open_ms(d.open_tv));
        d.open_tv = 0;
        log_debug("%s close %d times", signame(e), d.close_times);
    }
    d.former_state = v;
    (void)s;
}

// Slots 0 and 1 are the start and end of moving up, 2 and 3 those of moving down; time is kept
// only in the start slots 0 and 2. The four slots map to report ids base to base + 3.
void window_calc(insp_statistics *s, quartering_state_switch &w, int base,
                 const event_proc_cansig_law_signal *e)
{
    // A value of 2 is dropped entirely: it neither ends a movement nor becomes the former state.
    if (!insp::is_normal(e) || !(e->value <= 3.0) || e->value == 2.0)
        return;
    int v = static_cast<int>(e->orig);
    if (v != w.former_state) {
        if (v == 0) {
            w.state_times[0]++;
            w.open_tv[0] = now_s();
            log_debug("%s up start %d times", signame(e), w.state_times[0]);
        } else if (v == 1) {
            w.state_times[2]++;
            w.open_tv[2] = now_s();
            log_debug("%s down start %d times", signame(e), w.state_times[2]);
        }
        // Ends the movement that was running, and also handles a direct reversal. Going from 0 to
        // 1 first raises state_times[2] above, then picks slot 0, raises state_times[1] and adds
        // the elapsed time to open_duration[0]. A former state of 3 gives -1, as nothing was
        // moving.
        int slot = w.former_state == 1 ? 2 : (w.former_state == 0 ? 0 : -1);
        if (slot >= 0) {
            w.state_times[slot + 1]++;
            if (w.open_tv[slot] != 0)
                w.open_duration[slot] =
                    static_cast<uint16_t>(w.open_duration[slot] + open_ms(w.open_tv[slot]));
            w.open_tv[slot] = 0;
            log_debug(slot == 2 ? "%s down end %d times" : "%s up end %d times", signame(e),
                      w.state_times[slot + 1]);
        }
        w.former_state = v;
    }
    // Runs for each accepted frame, changed or not; set_report skips slots that are entirely zero.
    for (int i = 0; i < 4; i++)
        set_report(s, base + i, w.state_times[i], w.open_duration[i], w.open_tv[i]);
}

// ------------------------------------------------------------ sampling

void sample_speed(void *data)
{
    // Adds one sample to the cell the speed and engine-speed handlers selected last, then arms the
    // timer again for the next one. The histogram thus measures time spent in a cell rather than
    // the number of signal frames.
    proc_inspector *p = static_cast<proc_inspector *>(data);
    insp_statistics *s = st(p->statistic_upload);
    if (!s)
        return;
    s->speed_enginespeed_buf[s->speed_number_cal][s->engine_speed_number_cal]++;
    inspector_seam()->timer_start(s->statistics_speed_count_timer, s->speed_sample_period);
}

void sample_ap(void *data)
{
    // Works as sample_speed does, on the one-dimensional accelerator histogram and with its own
    // period.
    proc_inspector *p = static_cast<proc_inspector *>(data);
    insp_statistics *s = st(p->statistic_upload);
    if (!s)
        return;
    s->ap_buf[s->ap_number_cal]++;
    inspector_seam()->timer_start(s->statistics_ap_count_timer, s->ap_sample_period);
}

// ------------------------------------------------------------ end of period

struct period_ctx {
    // Passed to the list callbacks: the state owning the lists, the body being written, and the
    // number of entries written so far.
    insp_statistics *s;
    octstr *os;
    int count;
};

// Writes the low 16 bits, high byte first.
void put16(octstr *os, uint32_t v)
{
    octstr_append_char(os, static_cast<int>((v >> 8) & 0xFF));
    octstr_append_char(os, static_cast<int>(v & 0xFF));
}

// Writes and then resets or frees one lamp. It removes the element it was called with, so
// hashlist_iter has to allow that during the walk.
int lamp_period(void *data, void *arg)
{
    lamp *l = static_cast<lamp *>(data);
    period_ctx *c = static_cast<period_ctx *>(arg);
    // An invalid lamp is dropped with no entry, whatever it counted before. The next signal
    // creates a fresh record.
    if (l->invalid) {
        hashlist_remove_int(c->s->lamps, l->num);
        sysbuf_put(l);
        return 0;
    }
    bool open = l->open_tv != 0;
    if (open) {
        // With no change counted in the period, an open lamp reports the fixed 30000 ms instead of
        // a measured time.
        if (l->open_times == 0 && l->close_times == 0)
            l->open_duration = whole_period_ms;
        else
            l->open_duration = static_cast<uint16_t>(l->open_duration + open_ms(l->open_tv));
        // Starts the next period's measurement here; otherwise the time just added would be
        // counted again.
        l->open_tv = now_s();
    }
    // An entry takes five bytes. A closed lamp with no open time is not sent, even if it has
    // counts.
    if (open || l->open_duration != 0) {
        octstr_append_char(c->os, l->num);
        octstr_append_char(c->os, l->open_times);
        octstr_append_char(c->os, l->close_times);
        put16(c->os, l->open_duration);
        c->count++;
    }
    // An open lamp lives on with its start time and former states, so a repeated 1 in the next
    // period is not taken for a new opening. A closed one is freed and recreated on demand.
    if (open) {
        l->open_times = l->close_times = 0;
        l->open_duration = 0;
    } else {
        hashlist_remove_int(c->s->lamps, l->num);
        sysbuf_put(l);
    }
    return 0;
}

int switch_period(void *data, void *arg)
{
    switch_report *r = static_cast<switch_report *>(data);
    period_ctx *c = static_cast<period_ctx *>(arg);
    // Adds the running time up to now and restarts the clock, so an operation spanning two periods
    // is split between them.
    if (r->switch_open_tv != 0) {
        r->switch_open_duration =
            static_cast<uint16_t>(r->switch_open_duration + open_ms(r->switch_open_tv));
        r->switch_open_tv = now_s();
    }
    octstr_append_char(c->os, r->switch_item_id);
    put16(c->os, r->switch_state_times);
    put16(c->os, r->switch_open_duration);
    c->count++;
    // Only records of switches still open survive. switch_restore depends on this.
    if (r->switch_open_tv != 0) {
        r->switch_state_times = 0;
        r->switch_open_duration = 0;
    } else {
        hashlist_remove_int(c->s->switchreport, r->switch_item_id);
        sysbuf_put(r);
    }
    return 0;
}

// Gives the start times back to the switch states after build_body has cleared them, without which
// a switch held across the period end would lose its start. switch_period has already removed
// records with a zero start, so a close id cannot overwrite a running time with 0.
int switch_restore(void *data, void *arg)
{
    switch_report *r = static_cast<switch_report *>(data);
    insp_statistics *s = static_cast<insp_statistics *>(arg);
    int id = r->switch_item_id;
    double tv = r->switch_open_tv;
    // The id ranges must match those used when reporting: the wiper counts from WIPER_OFF, the
    // windows from 13, 17 and 21. Id 23, for example, is slot 2 of passenger_window.
    if (id == HORN_OPEN || id == HORN_CLOSE)
        s->horn.open_tv = tv;
    else if (id >= WIPER_OFF && id <= WIPER_INTERVAL_2)
        s->wiper.open_tv[id - WIPER_OFF] = tv;
    else if (id == WASHER_CLOSE || id == WASHER_OPEN)
        s->washer.open_tv = tv;
    else if (id >= 13 && id <= 16)
        s->driver_window.open_tv[id - 13] = tv;
    else if (id >= 17 && id <= 20)
        s->driver_con_window.open_tv[id - 17] = tv;
    else if (id >= 21 && id <= 24)
        s->passenger_window.open_tv[id - 21] = tv;
    return 0;
}

int bm_period(void *data, void *arg)
{
    switch_bm *b = static_cast<switch_bm *>(data);
    period_ctx *c = static_cast<period_ctx *>(arg);
    // Id 0 stands for no switch in db_statistics_bm_adjust_calc, so such a record is freed unsent.
    if (b->switch_id == 0) {
        hashlist_remove_int(c->s->bm_switches, 0);
        sysbuf_put(b);
        return 0;
    }
    bool open = b->open_tv != 0;
    if (open) {
        b->open_duration = static_cast<uint16_t>(b->open_duration + open_ms(b->open_tv));
        b->open_tv = now_s();
    }
    // An entry takes seven bytes, with 16-bit counts where the lamps have 8-bit ones.
    if (b->open_times || b->close_times || b->open_duration) {
        octstr_append_char(c->os, b->switch_id);
        put16(c->os, b->open_times);
        put16(c->os, b->close_times);
        put16(c->os, b->open_duration);
        c->count++;
    }
    // An open switch keeps its record and its restarted clock, with only the totals cleared.
    if (open) {
        b->open_times = b->close_times = b->open_duration = 0;
    } else {
        hashlist_remove_int(c->s->bm_switches, b->switch_id);
        sysbuf_put(b);
    }
    return 0;
}

// Appends a counted list: its count byte first, set afterwards.
template <class F>
void counted(octstr *os, insp_statistics *s, hashlist *h, F func)
{
    // The callbacks may skip records, so the number of entries is known only after the walk. Its
    // position is remembered here and the byte filled in last.
    int at = octstr_len(os);
    octstr_append_char(os, 0);
    period_ctx c{s, os, 0};
    hashlist_iter(h, func, &c);
    octstr_set_char(os, at, c.count);
}

// 0xFFFF marks a highest value that is not available, either because the signal is at default or
// because the value already converts to 0xFFFF before scaling. Otherwise 85.5 with scale 100 gives
// 8550, sent as 0x2166.
uint32_t highest(uint8_t status, double v, double scale)
{
    if (status == CANSIG_DEFAULT || to_uint(v, 16) == 0xFFFF)
        return 0xFFFF;
    return to_uint(v * scale, 16);
}

// Writes the body in its fixed field order while closing the running distances, lamps and switches
// at this moment. It changes the state as it goes, so it must run once per period and before the
// timer function clears the totals.
void build_body(proc_inspector *p, insp_statistics *s)
{
    octstr *os = octstr_create(nullptr, 0);
    if (!os)
        return;
    bcd_time bcd{};
    // If the time cannot be converted, the field is sent as zeros so that the offsets after it
    // stay the same.
    if (fillin_bcd_time(&bcd, inspector_seam()->now()) != 0)
        memset(&bcd, 0, sizeof bcd);
    octstr_append_data(os, reinterpret_cast<const char *>(&bcd), sizeof bcd);
    // Placeholders for the entry counts of the two histograms, patched later at the fixed offsets
    // 6 and 7. This requires bcd_time to be six bytes long.
    octstr_append_char(os, 0);  // m
    octstr_append_char(os, 0);  // a
    put16(os, highest(p->speed_status, p->period_highest_speed, 100.0));
    put16(os, highest(p->engine_speed_status, p->period_highest_enginespeed, 4.0));
    // The tiny addend lifts a product that floating point left just under a whole number. Fuel is
    // sent as 0 if the rate was at default at any time in the period.
    put16(os, p->fr_invalid ? 0 : to_uint(p->period_fuel * 1000.0 + 0.0000001, 16));
    // Without a usable brake or speed signal the distance is discarded, and the start point moves
    // up to the present position.
    if (p->brake_distance_default_status & (INSP_DEFAULT_BRAKE | INSP_DEFAULT_SPEED)) {
        p->period_brake_distance = 0;
        p->brake_occur_distance = p->integration_distance;
    } else if (p->brake_status & INSP_BRAKE) {
        // Braking still in progress is split at the period end: with a start at 1000 and a present
        // distance of 1600, 600 is added now and the next period counts from 1600.
        p->period_brake_distance += p->integration_distance - p->brake_occur_distance;
        p->brake_occur_distance = p->integration_distance;
    }
    put16(os, to_uint(p->period_brake_distance / 10.0, 16));
    // The retarder distance comes first in the body, but needs the brake-retarder distance taken
    // off, which is computed further down. Two bytes are reserved and patched.
    int retarder_at = octstr_len(os);
    put16(os, 0);

    // Speed by engine speed, corrected to the samples the period should have had.
    auto &se = s->speed_enginespeed_statistics;
    int m = 0;
    if (se.speed_segment_number >= 1) {
        uint16_t sum = 0;
        for (auto &row : s->speed_enginespeed_buf)
            for (uint16_t v : row)
                sum = static_cast<uint16_t>(sum + v);
        uint16_t &cur = s->speed_enginespeed_buf[s->speed_number_cal][s->engine_speed_number_cal];
        // Timer delays make the sample total differ from the expected one, and the difference goes
        // to the current cell. With 300 expected, 297 samples add 3, while 302 take 2 away if the
        // cell holds more than 2. An empty histogram is left empty.
        if (sum != 0 && sum < s->speed_count)
            cur = static_cast<uint16_t>(cur + (s->speed_count - sum));
        else if (sum > s->speed_count && cur > sum - s->speed_count)
            cur = static_cast<uint16_t>(cur - (sum - s->speed_count));
        for (int i = 0; i < max_segments && m < max_entries; i++)
            for (int j = 0; j < max_segments && m < max_entries; j++) {
                uint16_t v = s->speed_enginespeed_buf[i][j];
                if (!v)
                    continue;
                // The engine-speed index goes out before the speed index, the reverse of the
                // buffer's own order.
                octstr_append_char(os, j);
                octstr_append_char(os, i);
                put16(os, v);
                m++;
            }
    }
    octstr_set_char(os, 6, m);

    uint32_t ap_sum = 0;
    for (uint32_t v : s->ap_buf)
        ap_sum += v;
    uint32_t diff = 0;
    uint32_t &ap_cur = s->ap_buf[s->ap_number_cal];
    // The same correction as for the speed histogram, against ap_count: 597 samples of 600 add 3
    // to the current segment.
    if (ap_sum != 0 && ap_sum < s->ap_count) {
        diff = (s->ap_count - ap_sum) % 65536;
        ap_cur += diff;
    } else if (ap_sum > s->ap_count && ap_cur > ap_sum - s->ap_count) {
        diff = ap_sum - s->ap_count;
        ap_cur -= diff;
    }
    log_debug("the ap count is [%d], invalid count is [%d],diff count is [%d]. \n",
              static_cast<int>(ap_sum), static_cast<int>(s->ap_invalid_count),
              static_cast<int>(diff));
    int a = 0;
    for (int i = 0; i < max_segments && a < max_entries; i++) {
        if (!s->ap_buf[i])
            continue;
        octstr_append_char(os, i);
        put16(os, s->ap_buf[i] & 0xFFFF);
        a++;
    }
    octstr_set_char(os, 7, a);

    // Here any default bit discards both retarder distances, whereas the brake distance above
    // looks at just two of the bits.
    if (p->brake_distance_default_status) {
        p->period_retarder_distance = p->period_brake_retarder_distance = 0;
        p->retarder_occur_distance = p->brake_retarder_occur_distance = p->integration_distance;
    } else {
        if (p->brake_status & INSP_RETARDER) {
            p->period_retarder_distance += p->integration_distance - p->retarder_occur_distance;
            p->retarder_occur_distance = p->integration_distance;
        }
        // A nonzero start distance serves as the sign that brake and retarder are in use together.
        if (p->brake_retarder_occur_distance != 0) {
            p->period_brake_retarder_distance +=
                p->integration_distance - p->brake_retarder_occur_distance;
            p->brake_retarder_occur_distance = p->integration_distance;
        }
    }
    put16(os, to_uint(p->period_brake_retarder_distance / 10.0, 16));
    // Leaves the distance with the retarder alone, so it must follow both sums: 900 in total with
    // 300 shared gives 600, sent as 60. The shared distance has already been written.
    p->period_retarder_distance -= p->period_brake_retarder_distance;
    uint32_t r = to_uint(p->period_retarder_distance / 10.0, 16);
    octstr_set_char(os, retarder_at, static_cast<int>(r >> 8));
    octstr_set_char(os, retarder_at + 1, static_cast<int>(r & 0xFF));

    // The lists are written in this order, and writing them also resets them. The switch states
    // may be cleared only after switch_period has taken their records.
    counted(os, s, s->lamps, lamp_period);
    counted(os, s, s->switchreport, switch_period);
    // former_state is kept, so a switch that stays as it was is not counted again in the new
    // period.
    for (dual_state_switch *d : {&s->horn, &s->washer}) {
        d->open_times = d->close_times = 0;
        d->open_duration = 0;
        d->open_tv = 0;
    }
    // Clears counts, durations and start times but carries former_state over. The braces are
    // positional, so former_state must remain the fourth member; the same goes for the windows
    // below.
    s->wiper = switch_wiper_state{{}, {}, {}, s->wiper.former_state};
    for (quartering_state_switch *w : {&s->driver_window, &s->driver_con_window,
                                       &s->passenger_window})
        *w = quartering_state_switch{{}, {}, {}, w->former_state};
    // Has to come after the clearing above, which would otherwise wipe the restored start times.
    hashlist_iter(s->switchreport, switch_restore, s);
    counted(os, s, s->bm_switches, bm_period);

    octstr_dump(os);
    log_debug("####################EVENT_PROC_INSPECTOR_STATISTICS");
    event_proc_inspector_upload rec{};
    rec.msg_id = msg_statistics;
    rec.data = os;
    // The buffer remains owned by this function and is destroyed as soon as the post returns.
    proc_event_post<EVENT_PROC_INSPECTOR_UPLOAD>(p, rec);
    octstr_destroy(os);
}

// Runs at the end of each period: writes the body, then zeroes the period totals for the next one.
void insp_statistics_timer_func(proc_inspector *p, inspection *in)
{
    insp_statistics *s = st(in);
    // The sampling timers are created on the first call, since insp_statistics_create has no
    // proc_inspector to attach them to. p keeps copies of both handles.
    if (!s->statistics_speed_count_timer) {
        s->statistics_speed_count_timer = inspector_seam()->timer_create(p, p, sample_speed);
        s->statistics_ap_count_timer = inspector_seam()->timer_create(p, p, sample_ap);
        p->statistic_sample_timers[0] = s->statistics_speed_count_timer;
        p->statistic_sample_timers[1] = s->statistics_ap_count_timer;
    }
    // The first call sends nothing. It only marks the row valid and, through the resets below,
    // drops what was gathered before the first full period.
    if (!in->valid)
        in->valid = 1;
    else
        build_body(p, s);
    p->brake_distance_default_status = 0;
    p->fr_invalid = 0;
    p->period_highest_speed = p->period_highest_enginespeed = 0;
    p->period_fuel = 0;
    p->period_brake_distance = p->period_retarder_distance = 0;
    p->period_brake_retarder_distance = 0;
    // Only the samples are cleared. The current cell indexes stay, so sampling goes on in the
    // segment of the last known values.
    memset(s->ap_buf, 0, sizeof s->ap_buf);
    memset(s->speed_enginespeed_buf, 0, sizeof s->speed_enginespeed_buf);
}

void insp_statistics_ig_status(proc_inspector *, inspection *, int) {}

void insp_statistics_config_update(proc_inspector *p, inspection *in, config_array *a)
{
    seg_settings n;
    read_settings(a, "statistics.", "up_period", 5.0, &n);
    apply_settings(st(in), n, p);
}

void add_table(hashlist *h, config_array *a, const char *param, int id)
{
    // param is a configuration key and its value is the signal name, which becomes the key of the
    // table.
    octstr *sig = config_get_value(a, octstr_imm(param));
    if (!sig)
        return;
    // The first entry for a signal wins; a later one with the same name is ignored.
    if (hashlist_find(h, octstr_get_cstr(sig), octstr_len(sig))) {
        octstr_destroy(sig);
        return;
    }
    // The id itself is stored in the pointer, with nothing allocated. Lamp ids must not be 0,
    // because table_id returns 0 for a signal not in the table.
    hashlist_add(h, reinterpret_cast<void *>(static_cast<intptr_t>(id)), octstr_get_cstr(sig),
                 octstr_len(sig));
    octstr_destroy(sig);
}

int table_id(hashlist *h, const event_proc_cansig_law_signal *e)
{
    if (!e->signal_name)
        return 0;
    return static_cast<int>(reinterpret_cast<intptr_t>(
        hashlist_find(h, octstr_get_cstr(e->signal_name), octstr_len(e->signal_name))));
}

// param is the configuration key under which the signal name is looked up, not the signal name
// itself.
struct lamp_name {
    const char *param;
    int id;
};

// Signals whose changes are counted. The centre stop lamp is counted from brake_switch but timed
// from center_stop_light_command, so two signals can feed one lamp record; that is why a lamp
// keeps separate former states for counting and timing.
const lamp_name counted_lamps[] = {
    {"high_beam_light_command", HIGH_BEAM_LIGHT},
    {"low_beam_light_command", LOW_BEAM_LIGHT},
    {"tractor_front_fog_light_command", TRACTOR_FRONT_FOG_LIGHT},
    {"rear_fog_light_command", REAR_FOG_LIGHT},
    {"implement_marker_light_command", IMPLEMENT_MARKER_LIGHT},
    {"rear_work_light_switch", REAR_WORK_LIGHT},
    {"running_light_command", RUNNING_LIGHT},
    {"brake_switch", CENTER_STOP_LIGHT},
    {"sleep_area_light_switch", SLEEP_AREA_LIGHT},
    {"indoor_light_switch", INDOOR_LIGHT},
};

// Signals whose open time is measured. The counts of a lamp come from counted_lamps.
const lamp_name timed_lamps[] = {
    {"high_beam_light_command", HIGH_BEAM_LIGHT},
    {"low_beam_light_command", LOW_BEAM_LIGHT},
    {"tractor_front_fog_light_command", TRACTOR_FRONT_FOG_LIGHT},
    {"rear_fog_light_command", REAR_FOG_LIGHT},
    {"implement_marker_light_command", IMPLEMENT_MARKER_LIGHT},
    {"rear_work_light_switch", REAR_WORK_LIGHT},
    {"running_light_command", RUNNING_LIGHT},
    {"backup_light_command", BACKUP_LIGHT},
    {"center_stop_light_command", CENTER_STOP_LIGHT},
    {"sleep_area_light_switch", SLEEP_AREA_LIGHT},
    {"indoor_light_switch", INDOOR_LIGHT},
};

// Debounces one side's command, then times that side's lamp and the hazard lamp, which is inferred
// from both sides being on. The open and close counts of these lamps come from
// db_statistics_turn_signal_calc and db_statistics_hazard_calc.
void turn_lamp(proc_inspector *, insp_statistics *s, const event_proc_cansig_law_signal *e,
               bool left)
{
    uint8_t &start = left ? s->left_turn_light_start_cnt : s->right_turn_light_start_cnt;
    uint8_t &end = left ? s->left_turn_light_end_cnt : s->right_turn_light_end_cnt;
    uint8_t &cur = left ? s->current_left_command : s->current_right_command;
    uint8_t v = static_cast<uint8_t>(e->orig);
    if (v != 0) {
        end = 0;
        // Stops at 255, because wrapping round to 0 would start the debouncing over.
        if (start < 255)
            start++;
        // The command is taken as on from the third nonzero frame in a row.
        if (start > 2)
            cur = v;
    } else {
        start = 0;
        if (end < 255)
            end++;
        // The off state needs 21 zero frames in a row, so shorter gaps do not end the command.
        if (end > 20)
            cur = 0;
    }
    (left ? s->left_turn_light_sig_val : s->right_turn_light_sig_val) = v;
    uint8_t other = left ? s->right_turn_light_sig_val : s->left_turn_light_sig_val;
    const char *side = left ? "left" : "right";
    int id = left ? LEFT_TURN_LIGHT : RIGHT_TURN_LIGHT;
    if (insp::is_default(e)) {
        lamp_invalid(s, id);
    } else if (lamp *l = lamp_of(s, id)) {
        // The other side's raw value is tested as well as the alert state, because the alert state
        // is updated further down and still reflects the frame before. Both sides on means hazard,
        // not a turn.
        if (cur == 1 && !s->current_danger_alert_state && other != 1) {
            if (l->open_tv == 0) {
                l->open_tv = now_s() - turn_open_s;
                log_debug("%s turn command open.\n", side);
            }
        } else if (cur == 1) {
            if (l->open_tv != 0) {
                lamp_close(l, 0);
                log_debug("%s turn command close after alert open.\n", side);
            }
        } else if (cur == 0 && l->open_tv != 0) {
            lamp_close(l, turn_close_ms);
            log_debug("%s turn command close.\n", side);
        }
    }
    if (insp::is_default(e)) {
        lamp_invalid(s, HAZARD_LIGHT);
        return;
    }
    lamp *h = lamp_of(s, HAZARD_LIGHT);
    if (!h)
        return;
    uint8_t l = s->current_left_command, r = s->current_right_command;
    // Uses the debounced commands of both sides, so a single stray frame does not start the hazard
    // lamp.
    if (l == 1 && r == 1) {
        if (h->open_tv == 0) {
            h->open_tv = now_s();
            log_debug("alert open.\n");
        }
        s->current_danger_alert_state = 1;
    } else if (h->open_tv != 0 && ((l == 0 && r == 0) || l != r)) {
        lamp_close(h, turn_close_ms);
        s->current_danger_alert_state = 0;
        log_debug(l == r ? "alert close after both left and right 0.\n"
                         : "alert close after diff left and right.\n");
    }
}

}  // namespace

// ------------------------------------------------------------ the row

inspection *insp_statistics_create()
{
    insp_statistics *s = sysbuf_new<insp_statistics>();
    if (!s)
        return nullptr;
    // These defaults agree with each other: 30000 ms at 100 and 50 ms gives the 300 and 600
    // samples below, and the current cells 9 and 10 are the last of 10 and 11 segments. The sample
    // periods must be nonzero before apply_settings divides by them.
    s->in.timeout = whole_period_ms;
    s->in.statistic_upload_func = insp_statistics_timer_func;
    s->in.ig_status = insp_statistics_ig_status;
    s->in.config_update = insp_statistics_config_update;
    s->speed_count = 300;
    s->ap_count = 600;
    s->speed_sample_period = 100;
    s->ap_sample_period = 50;
    s->fuelrate_statistics.segment_number = 11;
    s->fuelrate_statistics.segment_thr = 10.0;
    s->speed_enginespeed_statistics.speed_segment_number = 10;
    s->speed_enginespeed_statistics.speed_segment_thr = 10.0;
    s->engine_speed_number_cal = 0;
    s->speed_number_cal = 9;
    s->ap_number_cal = 10;
    s->lamps = hashlist_create();
    s->lamps_str_cnt = hashlist_create();
    s->lamps_str_tv = hashlist_create();
    s->switchreport = hashlist_create();
    s->bm_switches = hashlist_create();
    // 3 is neither of the moving states, so a first 0 or 1 counts as a start without also ending a
    // movement.
    s->driver_window.former_state = s->driver_con_window.former_state = 3;
    s->passenger_window.former_state = 3;
    // -1 equals neither valid value, so the first one received counts as a change.
    s->bm_select_former_state = -1;
    return &s->in;
}

void insp_statistics_load_config(inspection *in, config_array *a)
{
    insp_statistics *s = st(in);
    seg_settings n;
    // Loading uses keys without a prefix, and passes no proc_inspector on, so no timer is started
    // here.
    read_settings(a, "", "timeout", 1.0, &n);
    apply_settings(s, n, nullptr);
    for (const lamp_name &l : counted_lamps)
        add_table(s->lamps_str_cnt, a, l.param, l.id);
    for (const lamp_name &l : timed_lamps)
        add_table(s->lamps_str_tv, a, l.param, l.id);
    const char *model = car_model ? car_model : "";
    // One car model takes its backup lamp from another signal. For the other models the timed
    // table already holds this entry and add_table ignores the repeat, while the counted table
    // gets it here for the first time.
    const char *nine = strcmp(model, "Wren_1.5_conf/") == 0 ? "reverse_gear_switch"
                                                             : "backup_light_command";
    add_table(s->lamps_str_cnt, a, nine, BACKUP_LIGHT);
    add_table(s->lamps_str_tv, a, nine, BACKUP_LIGHT);
}

void db_statistics_speed_calc(proc_inspector *, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    double v = insp::is_default(e) ? static_cast<double>(e->orig) : e->value;
    s->speed = v;
    // Subtracting 1 puts a segment's upper limit inside it: with a width of 10, speed 10 gives 0.9
    // and segment 0, and 11 gives segment 1. Speeds below 1 go negative and are clamped to 0, and
    // with 10 segments 120 gives 11.9, clamped to 9.
    double x = v != 0 ? v - 1 : 0;
    s->speed_number_cal = clamp_segment(x / s->speed_enginespeed_statistics.speed_segment_thr,
                                        s->speed_enginespeed_statistics.speed_segment_number - 1);
}

void db_statistics_engine_speed_calc(proc_inspector *, inspection *in,
                                     event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    auto &se = s->speed_enginespeed_statistics;
    double v = insp::is_default(e) ? static_cast<double>(e->orig) : e->value;
    s->engine_speed = v;
    // At least 1 even with no thresholds configured, in which case the result is segment 0 for any
    // speed.
    int n = se.enginespeed_segment_number + 1;
    // Finds the first threshold not below the speed. With 600, 1000 and 1500, a speed of 600 gives
    // 0, 601 gives 1, and 2000 passes the end and is put in the last segment, 2. The binary search
    // needs the configured thresholds in ascending order, as they are not sorted on reading.
    const int *t = std::lower_bound(se.enginespeed_thr_list, se.enginespeed_thr_list + n, v,
                                    [](int thr, double val) { return thr < val; });
    int i = static_cast<int>(t - se.enginespeed_thr_list);
    s->engine_speed_number_cal = i >= n ? n - 1 : i;
}

void db_statistics_ap_calc(proc_inspector *, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    int last = s->fuelrate_statistics.segment_number - 1;
    if (insp::is_default(e)) {
        s->ap_invalid_count++;
        // Time without a valid pedal position is sampled into the last segment.
        s->ap_number_cal = last;
        return;
    }
    // The same shift by 1 as for speed: with a width of 10, a position of 35 gives 3.4 and segment
    // 3.
    double x = e->value != 0 ? e->value - 1 : 0;
    s->ap_number_cal = clamp_segment(x / s->fuelrate_statistics.segment_thr, last);
}

void insp_statistic_fuel_rate_calc(proc_inspector *p, inspection *in,
                                   event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    unsigned &count = s->fuel_count;
    if (insp::is_default(e)) {
        // Clearing the time makes the next good value a new starting point, so no fuel is
        // integrated across the gap. fr_invalid makes build_body send 0 for this period.
        s->fr_tv = timeval{};
        p->fr_invalid = 1;
        return;
    }
    // The period's fuel is reported: a value that is no number must not enter it.
    if (!std::isfinite(e->value))
        return;
    // The first value only sets the baseline, since an average needs two.
    if (s->fr_tv.tv_sec == 0) {
        s->fr_tv = e->tv;
        s->fuel_rate = e->value;
        return;
    }
    if (insp::clock_set(&s->fr_tv, e->tv))
        return;
    bool gas = e->signal_name && strcmp(signame(e), "Fuel Rate Gaseous") == 0;
    // The mean of two neighbouring rates, taken over a fixed step of 1 s for the gaseous signal
    // and 0.1 s otherwise, with 3600 turning an hourly rate into seconds. Two readings of 36 add
    // 0.001 at the 0.1 s step.
    s->period_fuel_tmp += (s->fuel_rate + e->value) * 0.5 / 3600.0 * (gas ? 1.0 : 0.1);
    // Publishes the subtotal after a period's worth of samples, 300 for a 30000 ms period at 0.1
    // s. The sample is added before the test, so restarting count at 1 makes the next block
    // exactly 300 long again. period_fuel is replaced, not added to.
    if (count >= static_cast<unsigned>(in->timeout) / (gas ? 1000u : 100u)) {
        p->period_fuel = s->period_fuel_tmp;
        s->period_fuel_tmp = 0;
        count = 1;
    } else {
        count++;
    }
    s->fr_tv = e->tv;
    s->fuel_rate = e->value;
}

void db_statistics_lights_calc(proc_inspector *, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    int cnt = table_id(s->lamps_str_cnt, e), tv = table_id(s->lamps_str_tv, e);
    // A signal may stand in both tables, but only for the same lamp; otherwise the frame is logged
    // and dropped.
    if (cnt && tv && cnt != tv) {
        log_error("find 2 different lights: %s, %02X, %02X", signame(e), cnt, tv);
        return;
    }
    int raw = static_cast<int>(e->orig);
    if (cnt) {
        lamp *l = lamp_of(s, cnt);
        if (!l)
            return;
        // Leaves before the timing part too, since the mark covers the whole lamp record.
        if (insp::is_default(e)) {
            l->invalid = 1;
            return;
        }
        if (raw == l->former_state_cnt)
            return;
        lamp_count(l, raw, signame(e));
        l->former_state_cnt = raw;
    }
    if (!tv)
        return;
    lamp *l = lamp_of(s, tv);
    if (!l)
        return;
    if (insp::is_default(e)) {
        l->invalid = 1;
        return;
    }
    // Compared with its own former state, because the counting part above has already updated
    // former_state_cnt for this same frame.
    if (raw == l->former_state_tv)
        return;
    if (raw == 0)
        lamp_close(l, 0);
    else if (raw == 1 && l->open_tv == 0)
        l->open_tv = now_s();
    l->former_state_tv = raw;
}

// Only counts the hazard switch's changes; its open time is measured in turn_lamp from the two
// turn commands.
void db_statistics_hazard_calc(proc_inspector *, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    lamp *l = lamp_of(s, HAZARD_LIGHT);
    if (!l)
        return;
    if (insp::is_default(e)) {
        l->invalid = 1;
        return;
    }
    int raw = static_cast<int>(e->orig);
    if (raw == l->former_state_cnt)
        return;
    lamp_count(l, raw, signame(e));
    l->former_state_cnt = raw;
}

// Counts turn lever changes, where 1 is left and 2 is right. The open times come from turn_lamp.
void db_statistics_turn_signal_calc(proc_inspector *, inspection *in,
                                    event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    if (insp::is_default(e)) {
        lamp_invalid(s, LEFT_TURN_LIGHT);
        lamp_invalid(s, RIGHT_TURN_LIGHT);
        return;
    }
    uint8_t raw = static_cast<uint8_t>(e->orig);
    if (raw == s->former_turn_sig_state)
        return;
    if (raw == 1 || raw == 2) {
        lamp *l = lamp_of(s, raw == 1 ? LEFT_TURN_LIGHT : RIGHT_TURN_LIGHT);
        if (l) {
            l->open_times++;
            log_debug(raw == 1 ? "left %s open %d times" : "right %s open %d times", signame(e),
                      l->open_times);
        }
    } else if (raw == 0) {
        // A 0 does not say which side went off, so the close is credited to the side of the former
        // state.
        lamp *l = lamp_of(s, s->former_turn_sig_state == 2 ? RIGHT_TURN_LIGHT : LEFT_TURN_LIGHT);
        if (l) {
            l->close_times++;
            log_debug("%s close %d times", signame(e), l->close_times);
        }
    }
    s->former_turn_sig_state = raw;
}

void db_statistics_left_turn_calc(proc_inspector *p, inspection *in,
                                  event_proc_cansig_law_signal *e)
{
    turn_lamp(p, st(in), e, true);
}

void db_statistics_right_turn_calc(proc_inspector *p, inspection *in,
                                   event_proc_cansig_law_signal *e)
{
    turn_lamp(p, st(in), e, false);
}

void db_statistics_horn_calc(proc_inspector *, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    dual_calc(s, s->horn, e);
    // Refreshed on each normal frame, even one dual_calc ignored as unchanged; repeating it does
    // no harm because set_report overwrites.
    if (insp::is_normal(e))
        dual_refresh(s, s->horn, HORN_OPEN, HORN_CLOSE);
}

void db_statistics_washer_calc(proc_inspector *, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    dual_calc(s, s->washer, e);
    if (!insp::is_normal(e))
        return;
    set_report(s, WASHER_CLOSE, s->washer.close_times, 0, 0);
    set_report(s, WASHER_OPEN, s->washer.open_times, s->washer.open_duration, s->washer.open_tv);
}

void db_statistics_wiper_calc(proc_inspector *, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    if (!insp::is_normal(e) || !(e->value <= 5.0))
        return;
    switch_wiper_state &w = s->wiper;
    int q = static_cast<int>(e->orig);
    int p = w.former_state;
    // The range test also protects the indexing below, as q is used directly as a slot number.
    if (q != p && q >= 0 && q <= 5) {
        // Counts each position passed on the way, then takes back the one started from. Going from
        // 1 to 4 adds one to 2, 3 and 4; going from 4 to 2 adds one to 3 and 2.
        for (int k = std::min(p, q); k <= std::max(p, q); k++)
            w.times[k]++;
        w.times[p]--;
        if (w.open_tv[q] == 0)
            w.open_tv[q] = now_s();
        if (w.open_tv[p] != 0) {
            w.open_duration[p] = static_cast<uint16_t>(w.open_duration[p] + open_ms(w.open_tv[p]));
            w.open_tv[p] = 0;
        }
        w.former_state = q;
    }
    // The off position reports its count only. The others use WIPER_OFF + k, so the wiper ids must
    // be consecutive, as switch_restore also assumes.
    set_report(s, WIPER_OFF, w.times[0], 0, 0);
    for (int k = 1; k <= 5; k++)
        set_report(s, WIPER_OFF + k, w.times[k], w.open_duration[k], w.open_tv[k]);
}

void db_statistics_driver_window_calc(proc_inspector *, inspection *in,
                                      event_proc_cansig_law_signal *e)
{
    // The base ids 13, 17 and 21 of the three windows are four apart, one id per slot, and must
    // match the ranges in switch_restore.
    window_calc(st(in), st(in)->driver_window, 13, e);
}

void db_statistics_driver_con_window_calc(proc_inspector *, inspection *in,
                                          event_proc_cansig_law_signal *e)
{
    window_calc(st(in), st(in)->driver_con_window, 17, e);
}

void db_statistics_passenger_window_calc(proc_inspector *, inspection *in,
                                         event_proc_cansig_law_signal *e)
{
    window_calc(st(in), st(in)->passenger_window, 21, e);
}

void db_statistics_bm_select_calc(proc_inspector *, inspection *in,
                                  event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    if (!insp::is_normal(e) || (e->orig != 0 && e->orig != 1))
        return;
    int v = static_cast<int>(e->orig);
    if (v == s->bm_select_former_state)
        return;
    // Either record may be null after a failed allocation, which the open and close helpers
    // tolerate.
    switch_bm *l = bm_of(s, BM_SELECT_LEFT_OPEN), *r = bm_of(s, BM_SELECT_RIGHT_OPEN);
    // Left and right exclude each other, so each change opens one and closes the other. On the
    // first value the other side was never open: it gets a close count but no time.
    if (v == 0) {
        bm_open(l);
        bm_close(r);
    } else {
        bm_close(l);
        bm_open(r);
    }
    s->bm_select_former_state = v;
}

void db_statistics_bm_adjust_calc(proc_inspector *, inspection *in,
                                  event_proc_cansig_law_signal *e)
{
    insp_statistics *s = st(in);
    if (!insp::is_normal(e) || (e->orig > 3 && e->orig != 15))
        return;
    // Raw values 0 to 3 become ids 1 to 4, and 15 becomes 0, meaning nothing is being adjusted.
    // The shift by one keeps raw 0 apart from that idle state.
    int id = e->orig == 15 ? 0 : static_cast<int>(e->orig) + 1;
    if (id == s->bm_adjust_former_id)
        return;
    if (id)
        bm_open(bm_of(s, id));
    // A direct change from one adjustment to another closes the former one here; from idle there
    // is nothing to close.
    if (s->bm_adjust_former_id)
        bm_close(bm_of(s, s->bm_adjust_former_id));
    s->bm_adjust_former_id = id;
}
