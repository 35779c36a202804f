// NeutralGlide (events 14, 15): driving above 20 km/h in neutral or with
// the clutch held, each for its duration; the NPARK wire times its neutral
// with the inspector's wire timer. NeutralAlert: EVENT_APP_NEUTRAL_ALERT for
// the box's own fault reporting when the vehicle moves with its engine
// running and a neutral switch that has not shown neutral.
#include <climits>
#include <cmath>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

// ------------------------------------------------------------ NeutralGlide

insp_neutral_glide *ng_of(inspection *in)
{
    // Valid only while `in` is the first member of insp_neutral_glide, as the create method
    // returns &ng->in.
    return reinterpret_cast<insp_neutral_glide *>(in);
}

// Each input has one bit in `signal`, set while its last sample was default; the evaluations
// require `signal` to be 0, so one missing input is enough to block them.
void set_bit(uint8_t *bits, uint8_t bit, bool on)
{
    *bits = static_cast<uint8_t>(on ? *bits | bit : *bits & ~bit);
}

// Neutral (or the clutch pressed) held: the first sample starts the timing,
// a later one sets the flag once the duration has passed.
void hold(int *occur, timeval *first, insp_clock_mark *mark, int *flag, double duration,
          const timeval &tv)
{
    // `occur` tells whether a timing is running, so repeated samples keep the first time.
    if (*occur == 0) {
        *occur = 1;
        insp::timing_start(first, mark, tv);
        return;
    }
    // The timing has just begun again at this sample, so there is no elapsed time to judge yet.
    if (insp::timing_restarted(first, mark, tv))
        return;
    // With a duration of 3.0 and a start at 10.0, a sample at 12.9 changes nothing and one at 13.0
    // sets the flag. It stays set until the caller's release path or the end of the glide clears
    // it.
    if (insp::dt(*first, tv) >= duration)
        *flag = 1;
}

// Timing starts only after a speed sample has put the vehicle above the threshold, so neutral held
// before that does not count towards the duration.
void neutral_on(insp_neutral_glide *ng, const timeval &tv)
{
    if (ng->speed_valid_flag)
        hold(&ng->gear_neutral_occur, &ng->gear_frist_time, &ng->gear_frist_mark,
             &ng->gear_neutral_flag, ng->gear_duration, tv);
}

// Clearing `occur` as well makes the next neutral start its timing from its own first sample.
void neutral_off(insp_neutral_glide *ng)
{
    ng->gear_neutral_occur = 0;
    ng->gear_neutral_flag = 0;
}

// `data` is the detector that neutral_glide_npark passed when it created the timer.
void wire_expired(void *data)
{
    // Only the flag: the event follows at the next evaluation.
    static_cast<insp_neutral_glide *>(data)->gear_neutral_flag = 1;
}

int duration_ms(double s)
{
    double ms = s * 1000.0;
    // Written as a negated comparison so that a NaN also gives 0. The limit below keeps the cast
    // in range: 3.0 gives 3000, and a huge setting gives INT_MAX.
    if (!(ms > 0))
        return 0;
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Stops a running wire timer at ignition off, so that it cannot set the neutral flag afterwards.
void neutral_glide_ig(proc_inspector *p, inspection *, int value)
{
    if (!value && p->wire_timer)
        inspector_seam()->timer_stop(p->wire_timer);
}

// The wire's neutral is timed by a timer and not by sample times as in hold. The timer is created
// at the first call and then reused; if that fails, the next call tries again.
void neutral_glide_npark(proc_inspector *p, inspection *in, int value)
{
    insp_neutral_glide *ng = ng_of(in);
    const insp_seam *s = inspector_seam();
    if (!p->wire_timer)
        p->wire_timer = s->timer_create(p, ng, wire_expired);
    if (value == 1) {
        // The timer runs only if the vehicle is already above the speed threshold when the wire
        // changes to neutral.
        if (ng->speed_valid_flag && p->wire_timer)
            s->timer_start(p->wire_timer, duration_ms(ng->gear_duration));
    } else {
        if (p->wire_timer)
            s->timer_stop(p->wire_timer);
        // Leaving neutral clears the flag before the evaluation below, so a glide held only by the
        // wire ends in this same call.
        ng->gear_neutral_flag = 0;
    }
    db_neutral_glide_calc(p, ng);
}

void neutral_glide_update(proc_inspector *, inspection *in, config_array *a)
{
    insp_neutral_glide *ng = ng_of(in);
    // This section is only checked for being there; without it the NeutralGlide settings are
    // ignored too. The neutral time is called neutral_duration here but gear_duration in the
    // detector's own configuration.
    if (!config_get_config_array(a, octstr_imm("vehicle_run_stop_status")))
        return;
    config_array *s = config_get_config_array(a, octstr_imm("NeutralGlide"));
    if (!s)
        return;
    insp::key_double(s, "clutch_duration", &ng->clutch_duration);
    insp::key_double(s, "neutral_duration", &ng->gear_duration);
}

// ------------------------------------------------------------ NeutralAlert

insp_neutral_alert *na_of(inspection *in)
{
    return reinterpret_cast<insp_neutral_alert *>(in);
}

void post_alert(int alert)
{
    event_app_neutral_alert a{};
    a.alert = alert;
    event_post<EVENT_APP_NEUTRAL_ALERT>(a);
}

void neutral_alert_ig(proc_inspector *, inspection *in, int value)
{
    insp_neutral_alert *na = na_of(in);
    na->ig_st = value;
    if (value)
        return;
    // Ignition off forgets the inputs. A `valid` of -1 blocks the alert until the wire has
    // reported again, and the zeroed speeds keep old values from meeting the thresholds.
    na->neutral_st = 0;
    na->in.valid = -1;
    na->speed = na->enginespeed = 0;
}

void neutral_alert_npark(proc_inspector *, inspection *in, int value)
{
    insp_neutral_alert *na = na_of(in);
    na->in.valid = 0;
    if (!na->ig_st)
        return;
    // What counts is that the key exists, not its value: it is written once the wire has shown a
    // non-zero state, which proves that there is a switch.
    octstr *key = config_manager_get_value(octstr_imm("neutral"));
    if (key) {
        na->vehicle_nature = 0;
        na->neutral_st = value;
    } else if (value == 0) {
        // A wire at 0 on a vehicle not yet known to have a switch may just be unconnected, so -1
        // blocks the alert instead of taking it as "in gear".
        na->vehicle_nature = -1;
        na->neutral_st = 0;
    } else {
        // The vehicle has a neutral switch: remembered across restarts.
        config_manager_set_value_int(octstr_imm("neutral"), 1);
        na->vehicle_nature = 1;
        na->neutral_st = value;
    }
    octstr_destroy(key);
    // Neutral shown after an alert takes it back once; clearing `alert` also lets a later drive
    // raise a new one.
    if (value != 0 && na->alert) {
        na->alert = 0;
        post_alert(0);
    }
}

void neutral_alert_eval(insp_neutral_alert *na)
{
    // `alert` works as a latch, so one is posted per episode and not per sample. With both inputs
    // present, a speed of 10 and an engine speed of 200 are just enough; a speed of 9.9 is not.
    if (na->signal == 0 && na->in.valid >= 0 && na->alert == 0 && na->speed >= 10.0 &&
        na->enginespeed >= 200.0 && na->vehicle_nature >= 0 && na->neutral_st != 1) {
        na->alert = 1;
        post_alert(1);
    }
}

}  // namespace

// ------------------------------------------------------------ NeutralGlide

inspection *insp_neutral_glide_create()
{
    insp_neutral_glide *ng = sysbuf_new<insp_neutral_glide>();
    if (!ng)
        return nullptr;
    ng->gear_duration = 3.0;
    ng->clutch_duration = 5.0;
    ng->speed_thr = 20.0;
    ng->in.ig_status = neutral_glide_ig;
    ng->in.neutral_status = neutral_glide_npark;
    ng->in.config_update = neutral_glide_update;
    return &ng->in;
}

void insp_neutral_glide_load_config(inspection *in, config_array *a)
{
    insp_neutral_glide *ng = ng_of(in);
    insp::key_double(a, "clutch_duration", &ng->clutch_duration);
    insp::key_double(a, "gear_duration", &ng->gear_duration);
}

void db_neutral_glide_calc(proc_inspector *p, insp_neutral_glide *ng)
{
    // A glide starts when the speed is above the threshold and either flag is set. It ends when
    // the speed falls, both flags are gone or an input turns default; a default input skips both
    // branches and reaches the ending below.
    if (ng->signal == 0 && ng->speed_now > ng->speed_thr) {
        ng->speed_valid_flag = 1;
        if (ng->gear_neutral_flag || ng->clutch_pressed_flag) {
            // While the glide goes on, `valid` keeps event 14 from being sent again for each
            // sample.
            if (!ng->in.valid) {
                ng->in.valid = 1;
                ng->event_occur_time = static_cast<int>(inspector_seam()->now());
                p->event_time = ng->event_occur_time;
                _event_report(14, p, nullptr);
                log_debug("proc[%s]: neutral glide on", insp::name(p));
            }
            return;
        }
    } else if (ng->signal == 0 && ng->speed_now <= ng->speed_thr) {
        ng->speed_valid_flag = 0;
    }
    // No glide is running, so there is nothing to end, and timings in progress are left alone.
    if (!ng->in.valid)
        return;
    // Both timings are cleared, so the next glide needs its full duration again even if neutral or
    // the clutch is still held.
    ng->gear_neutral_occur = ng->clutch_pressed_occur = 0;
    ng->gear_neutral_flag = ng->clutch_pressed_flag = 0;
    ng->in.valid = 0;
    int64_t end = inspector_seam()->now();
    // If the clock was set during the glide, start and end lie on different clocks. With a start
    // at 1000, a difference of 1500000000 and an end at 1500001060, the subtraction gives 1060 and
    // a duration of 60.
    if (end > 1441036800 && ng->event_occur_time < 1441036800)
        end -= p->time_sync_diff;
    int64_t d = end - ng->event_occur_time;
    p->event_time = static_cast<int>(end);
    uint32_t dur = to_uint(static_cast<double>(d), 16);
    insp::event_u16(p, 15, dur);
    log_debug("proc[%s]: neutral glide off, totaltime %d", insp::name(p), static_cast<int>(dur));
}

void db_neutral_glide_speed_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_neutral_glide *ng = ng_of(in);
    ng->speed_now = e->value;
    set_bit(&ng->signal, 1, insp::is_default(e));
    db_neutral_glide_calc(p, ng);
}

void db_neutral_glide_gear_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_neutral_glide *ng = ng_of(in);
    // Gear 0 is neutral; other gears end the timing.
    if (insp::whole(e->value) != 0)
        neutral_off(ng);
    else
        neutral_on(ng, e->tv);
    // Shares bit 2 with the neutral switch, so the gear and the switch count as one input and the
    // latest sample of either decides.
    set_bit(&ng->signal, 2, insp::is_default(e));
    db_neutral_glide_calc(p, ng);
}

// Here 1 is neutral and 0 in gear. Another value is logged and leaves the timing as it was, but
// the evaluation still runs.
void db_neutral_glide_neutral_switch_calc(proc_inspector *p, inspection *in,
                                          event_proc_cansig_law_signal *e)
{
    insp_neutral_glide *ng = ng_of(in);
    if (e->value == 0.0)
        neutral_off(ng);
    else if (e->value == 1.0)
        neutral_on(ng, e->tv);
    else
        log_warning("the neutral signal value invalid");
    set_bit(&ng->signal, 2, insp::is_default(e));
    db_neutral_glide_calc(p, ng);
}

void db_neutral_glide_clutch_calc(proc_inspector *p, inspection *in,
                                  event_proc_cansig_law_signal *e)
{
    insp_neutral_glide *ng = ng_of(in);
    if (e->value == 0.0) {
        ng->clutch_pressed_occur = ng->clutch_pressed_flag = 0;
    } else if (e->value == 1.0 && ng->speed_valid_flag) {
        // As with neutral, a clutch held before the vehicle is above the threshold is not timed;
        // the first pressed sample after that starts the duration.
        hold(&ng->clutch_pressed_occur, &ng->clutch_frist_time, &ng->clutch_frist_mark,
             &ng->clutch_pressed_flag, ng->clutch_duration, e->tv);
    }
    set_bit(&ng->signal, 4, insp::is_default(e));
    db_neutral_glide_calc(p, ng);
}

// ------------------------------------------------------------ NeutralAlert

inspection *insp_neutral_alert_create()
{
    insp_neutral_alert *na = sysbuf_new<insp_neutral_alert>();
    if (!na)
        return nullptr;
    // No alert is possible until the wire has reported for the first time, because the evaluation
    // needs `valid` to be at least 0.
    na->in.valid = -1;
    na->in.ig_status = neutral_alert_ig;
    na->in.neutral_status = neutral_alert_npark;
    return &na->in;
}

void insp_neutral_alert_load_config(inspection *, config_array *) {}

void db_neutral_alert_speed_calc(proc_inspector *, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_neutral_alert *na = na_of(in);
    na->speed = e->value;
    set_bit(&na->signal, 1, insp::is_default(e));
    neutral_alert_eval(na);
}

void db_neutral_alert_engine_speed_calc(proc_inspector *, inspection *in,
                                        event_proc_cansig_law_signal *e)
{
    insp_neutral_alert *na = na_of(in);
    na->enginespeed = e->value;
    set_bit(&na->signal, 2, insp::is_default(e));
    neutral_alert_eval(na);
}
