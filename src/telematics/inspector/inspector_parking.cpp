// Standing still: ParkingBoom (event 6, the engine raced in neutral at
// standstill for longer than `boom_duration`; every gear sample also goes to
// the UDS side as EVENT_PROC_PARKING_AND_GEAR) and Parking, which keeps the
// inspector's stop state.
#include "base/config_array.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

// The settings section that both update functions below read; without it they change nothing.
const char vrss[] = "vehicle_run_stop_status";

// ------------------------------------------------------------ ParkingBoom

insp_parking_boom *pb_of(inspection *in)
{
    return reinterpret_cast<insp_parking_boom *>(in);
}

// Speed uses bit 1, engine speed 2, the accelerator 4 and gear or neutral switch 8. A set bit
// means that the last sample was default, and boom_eval needs all of them clear.
void set_bit(insp_parking_boom *b, uint8_t bit, const event_proc_cansig_law_signal *e)
{
    b->signal = static_cast<uint8_t>(insp::is_default(e) ? b->signal | bit : b->signal & ~bit);
}

// The loop's clock follows the wall clock: a step of it while the
// accelerator is held restarts the hold there, as a timed measurement does.
void boom_restart_if_stepped(insp_parking_boom *b)
{
    // Compares the loop time with a steady clock since the last mark. A wall time before the start
    // shows a step back, and a forward jump is judged by is_clock_step. The time held so far is
    // then given up: with a start at 100 and a wall time of 90, the hold counts from 90.
    double wall = inspector_seam()->loop_time();
    double step = insp::clock_step(&b->start_mark, wall, insp::steady_now());
    if (b->start_time > 0 && (wall < b->start_time || (step > 0 && insp::is_clock_step(step))))
        b->start_time = wall;
}

void boom_eval(proc_inspector *p, insp_parking_boom *b)
{
    // With a threshold of 500, an engine speed below 450 ends the hold, 450 to 500 leaves
    // everything as it is and above 500 the accelerator is looked at. The band keeps a speed
    // wavering around the threshold from cancelling a hold.
    if (b->gear == 0 && b->speed <= b->speed_thr && b->engine_speed >= b->engine_speed_thr - 50.0 &&
        b->signal == 0) {
        // Within 50 rpm below the threshold nothing changes either way.
        if (b->engine_speed <= b->engine_speed_thr)
            return;
        // `valid` means that a hold is running: the first sample with the accelerator pressed
        // stores the start and the clock mark, and later ones only watch for a clock step.
        if (b->ap > 0) {
            if (!b->in.valid) {
                log_debug("proc[%s]: parking boom start", insp::name(p));
                b->in.valid = 1;
                b->start_time = inspector_seam()->loop_time();
                insp::clock_step(&b->start_mark, b->start_time, insp::steady_now());
            } else {
                boom_restart_if_stepped(b);
            }
            return;
        }
        if (!b->in.valid)
            return;
        // The accelerator was released, which is the moment the event is decided; nothing is sent
        // while it is still held.
        b->in.valid = 0;
        // Checked once more before measuring, because the clock may have been stepped since the
        // last sample.
        boom_restart_if_stepped(b);
        // With a duration of 0.5, a hold of 0.6 sends event 6 and one of exactly 0.5 does not.
        if (b->start_time > 0 && inspector_seam()->loop_time() - b->start_time > b->boom_duration) {
            log_debug("proc[%s]: parking boom off", insp::name(p));
            _event_report(6, p, nullptr);
        } else {
            log_debug("proc[%s]: parking boom off early", insp::name(p));
        }
        b->start_time = 0;
        return;
    }
    // The vehicle moved, left neutral, lost engine speed or lost an input: the hold is dropped
    // without an event, however long it lasted. The old start time does no harm, since the next
    // hold overwrites it.
    if (b->in.valid) {
        log_debug("proc[%s]: parking boom not satisfied.", insp::name(p));
        b->in.valid = 0;
    }
}

void boom_ig(proc_inspector *, inspection *, int) {}

// A non-zero switch is in gear here, where the other detectors take 1 as
// neutral. The next sample evaluates it.
void boom_npark(proc_inspector *, inspection *in, int value)
{
    pb_of(in)->gear = value != 0 ? 1 : 0;
}

void boom_update(proc_inspector *, inspection *in, config_array *a)
{
    insp_parking_boom *b = pb_of(in);
    config_array *s = config_get_config_array(a, octstr_imm(vrss));
    if (!s)
        return;
    // The values in this update are scaled, unlike those of insp_parking_boom_load_config: 8 sets
    // an engine threshold of 800 and a speed of 10 sets 1.0.
    double d = 0;
    if (insp::key_double(s, "engine_speed_thr", &d))
        b->engine_speed_thr = d * 100.0;
    if (insp::key_double(s, "speed_thr", &d))
        b->speed_thr = d * 0.1;
    // This key is read from the top level and not from the section, and counts in halves: 4 gives
    // a duration of 2.0.
    if (insp::key_double(a, "long_throttle_duration", &d))
        b->boom_duration = d * 0.5;
}

// ------------------------------------------------------------ Parking

insp_parking *pk_of(inspection *in)
{
    return reinterpret_cast<insp_parking *>(in);
}

// The ignition decides the stop state at once, without the waiting time that the speed needs. The
// detector's copy and the inspector's state are set together so that they agree afterwards.
void parking_ig(proc_inspector *p, inspection *in, int value)
{
    insp_parking *k = pk_of(in);
    if (value) {
        if (k->stop_status || p->stop_status)
            log_debug("proc[%s]: parking ign on status", insp::name(p));
        k->stop_status = 0;
        inspector_stop_status_set(p, 0);
    } else {
        if (!k->stop_status || !p->stop_status)
            log_debug("proc[%s]: parking ign off status", insp::name(p));
        k->stop_status = 1;
        inspector_stop_status_set(p, 1);
    }
    // A timing begun before the ignition changed must not count towards the next stop.
    k->speed_tv = timeval{};
}

void parking_update(proc_inspector *, inspection *in, config_array *a)
{
    insp_parking *k = pk_of(in);
    config_array *s = config_get_config_array(a, octstr_imm(vrss));
    if (!s)
        return;
    double d = 0;
    // The update gives the speed in tenths, so 10 becomes 1.0; the duration is taken as it is.
    if (insp::key_double(s, "speed_thr", &d))
        k->speed_thr = d * 0.1;
    insp::key_int(s, "duration", &k->speed_duration);
}

}  // namespace

// ------------------------------------------------------------ ParkingBoom

inspection *insp_parking_boom_create()
{
    insp_parking_boom *b = sysbuf_new<insp_parking_boom>();
    if (!b)
        return nullptr;
    b->engine_speed_thr = 500.0;
    b->speed_thr = 1.0;
    b->boom_duration = 0.5;
    b->in.ig_status = boom_ig;
    b->in.neutral_status = boom_npark;
    b->in.config_update = boom_update;
    return &b->in;
}

// These settings are taken unscaled, in the units that boom_eval compares with.
void insp_parking_boom_load_config(inspection *in, config_array *a)
{
    insp_parking_boom *b = pb_of(in);
    insp::key_double(a, "engine_speed_thr", &b->engine_speed_thr);
    insp::key_double(a, "speed_thr", &b->speed_thr);
    insp::key_double(a, "boom_duration", &b->boom_duration);
}

void db_parking_boom_speed_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_parking_boom *b = pb_of(in);
    // A value above 255 is ignored completely: the last speed and its default bit stay, and no
    // evaluation runs.
    if (e->value > 255.0)
        return;
    b->speed = e->value;
    set_bit(b, 1, e);
    boom_eval(p, b);
}

void db_parking_boom_engine_speed_calc(proc_inspector *p, inspection *in,
                                       event_proc_cansig_law_signal *e)
{
    insp_parking_boom *b = pb_of(in);
    b->engine_speed = e->value;
    set_bit(b, 2, e);
    boom_eval(p, b);
}

void db_parking_boom_ap_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_parking_boom *b = pb_of(in);
    b->ap = e->value;
    set_bit(b, 4, e);
    boom_eval(p, b);
}

void db_parking_boom_gear_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_parking_boom *b = pb_of(in);
    b->gear = insp::whole(e->value);
    set_bit(b, 8, e);
    // The event goes out for each gear sample, default ones included, with the status and the
    // decoded value. It does not depend on the result of the evaluation.
    event_proc_uds_parking_and_gear g{};
    g.type = CURRENT_GEAR;
    g.sta = e->st;
    g.data = e->value;
    event_post<EVENT_PROC_PARKING_AND_GEAR>(g);
    boom_eval(p, b);
}

void db_parking_boom_neutral_switch_calc(proc_inspector *p, inspection *in,
                                         event_proc_cansig_law_signal *e)
{
    insp_parking_boom *b = pb_of(in);
    // The switch is turned into the gear form that boom_eval expects: 0 becomes gear 1 (in gear),
    // and other values become gear 0 (neutral). It shares bit 8 with the gear signal.
    b->gear = e->value == 0.0 ? 1 : 0;
    set_bit(b, 8, e);
    boom_eval(p, b);
}

// ------------------------------------------------------------ Parking

inspection *insp_parking_create()
{
    insp_parking *k = sysbuf_new<insp_parking>();
    if (!k)
        return nullptr;
    // Until configured otherwise, the vehicle counts as stopped after 10 seconds below a speed of
    // 1.0.
    k->speed_thr = 1.0;
    k->speed_duration = 10;
    k->in.ig_status = parking_ig;
    k->in.config_update = parking_update;
    return &k->in;
}

void insp_parking_load_config(inspection *in, config_array *a)
{
    insp_parking *k = pk_of(in);
    insp::key_double(a, "speed_thr", &k->speed_thr);
    insp::key_int(a, "speed_duration", &k->speed_duration);
}

// Moving is recognised at the first sample at or above the threshold, while stopping needs the
// speed to stay below it for speed_duration seconds.
void db_parking_speed_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_parking *k = pk_of(in);
    if (insp::is_default(e)) {
        // Without a usable speed the timing starts over and the detector's own stop state is
        // cleared, but the inspector's state is left as it was.
        k->stop_status = 0;
        k->speed_tv = timeval{};
        k->speed = static_cast<double>(e->orig);
        return;
    }
    k->speed = e->value;
    if (e->value >= k->speed_thr) {
        k->speed_tv = timeval{};
        // The inspector's state too: after a default sample cleared only ours
        // it would stay set while driving.
        if (k->stop_status || p->stop_status) {
            k->stop_status = 0;
            inspector_stop_status_set(p, 0);
            log_debug("proc[%s]: parking off", insp::name(p));
        }
        return;
    }
    // The negated form also turns away a NaN, which fails the comparison above as well. Once
    // stopped, further slow samples have nothing to do.
    if (!(e->value < k->speed_thr) || k->stop_status)
        return;
    // A zero time means that no timing is running; the first slow sample starts it.
    if (k->speed_tv.tv_sec == 0 && k->speed_tv.tv_usec == 0) {
        insp::timing_start(&k->speed_tv, &k->speed_mark, e->tv);
        return;
    }
    // After a clock step the timing has begun again at this sample, so the stop waits its full
    // duration from here.
    if (insp::timing_restarted(&k->speed_tv, &k->speed_mark, e->tv))
        return;
    // The time is compared in whole seconds: with a duration of 10, a difference of 9.0 keeps
    // waiting and 10.0 sets the stop state.
    double whole_s = static_cast<double>(insp::whole(insp::dt(k->speed_tv, e->tv)));
    if (whole_s < static_cast<double>(k->speed_duration))
        return;
    k->stop_status = 1;
    inspector_stop_status_set(p, 1);
    log_debug("proc[%s]: parking on", insp::name(p));
}
