// The timed conditions: LongIdle (events 4, 5), OverSpeed (8, 9) and
// EngineSuperSpeed (10, 11). Each keeps the sample time of its start for the
// duration and the current time for the records' time stamps, so that the
// start and end records carry times on one clock.
#include <cmath>

#include "base/config_array.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

const char vrss[] = "vehicle_run_stop_status";

// ------------------------------------------------------------ LongIdle

insp_long_idle *li(inspection *in)
{
    // The create function hands out the address of the in member, so this cast holds only while in
    // stays the first member of insp_long_idle.
    return reinterpret_cast<insp_long_idle *>(in);
}

// Applies values given in coarser units than the detector's own. The duration is read from the
// outer array but the thresholds from the section, and without the section nothing changes, the
// duration included. A key that is not found keeps the current value.
void long_idle_update(proc_inspector *, inspection *in, config_array *a)
{
    insp_long_idle *l = li(in);
    config_array *s = config_get_config_array(a, octstr_imm(vrss));
    if (!s)
        return;
    int v = 0;
    // A configured 60 becomes 60 * 5 = 300, the same timeout that creation sets.
    if (insp::key_int(a, "long_idle_duration", &v))
        l->timeout = insp::count32(static_cast<double>(v) * 5.0);
    double d = 0;
    // Scaled to the unit of the speed signal: 10 gives 1.0. The engine speed below is scaled by
    // 100, so 5 gives 500.
    if (insp::key_double(s, "speed_thr", &d))
        l->speed_thr = d * 0.1;
    if (insp::key_double(s, "engine_speed_thr", &d))
        l->engine_speed_thr = d * 100.0;
}

// Run after a sample of either signal, with the latest value of both. It moves from not idling,
// through timing (time is 1), to reported (valid is 1), and back to the start on the first sample
// that breaks the condition.
void long_idle_eval(proc_inspector *p, insp_long_idle *l, const timeval &tv)
{
    // Both bits of signal must be clear, so both inputs need a current real value. A speed equal
    // to its threshold still counts as standing, while the engine speed must be above its own.
    bool idling =
        l->signal == 0 && l->speed <= l->speed_thr && l->engine_speed > l->engine_speed_thr;
    if (idling) {
        if (l->in.valid)
            return;
        // The first idling sample only starts the timing, so even a timeout of 0 needs a second
        // sample before the event.
        if (l->time == 0) {
            insp::timing_start(&l->tv, &l->tv_mark, tv);
            l->time = 1;
            return;
        }
        // A restarted timing has nothing to measure yet, so this sample cannot raise the event.
        if (insp::timing_restarted(&l->tv, &l->tv_mark, tv))
            return;
        double dt = insp::dt(l->tv, tv);
        // Compares whole seconds: with a timeout of 300, 299.9 is cut to 299 and waits, and 300.0
        // passes.
        if (std::trunc(dt) < static_cast<double>(l->timeout))
            return;
        l->in.valid = 1;
        l->li_occur_fuel = p->total_fuel_cal;
        // The duration counts from the event, not from the start of idling: idling from 1000 with
        // a timeout of 300 puts 1300 here, and an end at 1420 is measured against that.
        l->li_occur_time = static_cast<int>(tv.tv_sec);
        l->report_occur_time = static_cast<int>(inspector_seam()->now());
        p->event_time = l->report_occur_time;
        log_debug("proc[%s]: DB Long Idle ON", insp::name(p));
        _event_report(4, p, nullptr);
        return;
    }
    // One sample outside the condition, or one input turning default, discards the time gathered
    // so far, so separate short stretches do not add up.
    l->time = 0;
    if (!l->in.valid)
        return;
    l->in.valid = 0;
    // The fuel used since the start event, in thousandths: a difference of 0.25 is sent as 250.
    uint32_t fuel = to_uint((p->total_fuel_cal - l->li_occur_fuel) * 1000.0, 16);
    int64_t d = insp::end_duration(p, tv.tv_sec, l->li_occur_time);
    uint32_t dur = to_uint(static_cast<double>(d), 16);
    // Built from the start record's stamp plus the duration instead of reading the clock again, so
    // the two records differ by exactly the reported duration, before that is fitted to 16 bits.
    p->event_time = static_cast<int>(l->report_occur_time + d);
    log_debug("proc[%s]: DB Long Idle OFF %f -fuel %u -time %u", insp::name(p),
              p->fuel - l->li_occur_fuel, fuel, dur);
    // Two big-endian 16-bit fields, duration first: 420 seconds go out as 0x01, 0xA4.
    uint8_t data[4] = {uint8_t(dur >> 8), uint8_t(dur), uint8_t(fuel >> 8), uint8_t(fuel)};
    octstr *os = octstr_create(data, sizeof data);
    if (!os)
        return;
    _event_report(5, p, os);
    octstr_destroy(os);
}

// ------------------------------------------------------------ OverSpeed

insp_over_speed *os_of(inspection *in)
{
    return reinterpret_cast<insp_over_speed *>(in);
}

// The threshold is taken unscaled, but the duration is multiplied by 5, unlike in
// insp_over_speed_load_config: 60 here equals 300 there.
void over_speed_update(proc_inspector *, inspection *in, config_array *a)
{
    insp_over_speed *o = os_of(in);
    config_array *s = config_get_config_array(a, octstr_imm("OverSpeed"));
    if (!s)
        return;
    insp::key_double(s, "over_speed_thr", &o->speed_thr);
    int v = 0;
    if (insp::key_int(s, "over_speed_duration", &v))
        o->os_duration = insp::count32(static_cast<double>(v) * 5.0);
}

// ------------------------------------------------------------ EngineSuperSpeed

insp_engine_super_speed *ess(inspection *in)
{
    return reinterpret_cast<insp_engine_super_speed *>(in);
}

void super_speed_update(proc_inspector *, inspection *in, config_array *a)
{
    insp_engine_super_speed *s = ess(in);
    config_array *c = config_get_config_array(a, octstr_imm("EngineSuperSpeed"));
    if (!c)
        return;
    double d = 0;
    // A configured 21 becomes 2100, the value set at creation; the duration below is used as it
    // is.
    if (insp::key_double(c, "engine_speed_thr", &d))
        s->engine_speed_thr = d * 100.0;
    insp::key_double(c, "super_duration", &s->super_duration);
}

// A value held above a threshold for a duration: the start event once it
// has, the end event (with the duration from the start event) when it drops.
struct timed {
    // The pointers refer to fields of the detector, so the timing lives on between samples
    // although this struct is built anew for each of them.
    int *timing;    // 1 while a first sample is held
    timeval *first;
    insp_clock_mark *mark;  // its last sample
    double thr;
    double duration;
    bool strict;  // more than the duration, else at least it
    int start_event, end_event;
    // These are used as format strings: on receives the process name, off the name and an int, and
    // at a single int.
    const char *on, *off;
    const char *at;  // the start's sample time, or none
};

template <class T>
void timed_calc(proc_inspector *p, inspection *in, const timed &t, T *occur, T *report,
                const event_proc_cansig_law_signal *e)
{
    // A default sample takes the same way as a value at or below the threshold: it drops the
    // timing and ends an event in progress.
    if (e->value > t.thr && !insp::is_default(e)) {
        if (in->valid)
            return;
        if (*t.timing == 0) {
            insp::timing_start(t.first, t.mark, e->tv);
            *t.timing = 1;
            return;
        }
        if (insp::timing_restarted(t.first, t.mark, e->tv))
            return;
        double dt = insp::dt(*t.first, e->tv);
        // With a duration of 5.0 and exactly 5.0 elapsed, the strict form keeps waiting and the
        // other one raises the event.
        if (t.strict ? !(dt > t.duration) : dt < t.duration)
            return;
        // From here on valid means that a start event was sent, so further high samples return
        // early and the next drop owes an end event.
        in->valid = 1;
        *occur = static_cast<T>(e->tv.tv_sec);
        if (t.at)
            log_debug(t.at, static_cast<int>(*occur));
        *report = static_cast<T>(inspector_seam()->now());
        p->event_time = static_cast<int>(*report);
        _event_report(t.start_event, p, nullptr);
        log_debug(t.on, insp::name(p));
        return;
    }
    *t.timing = 0;
    // A drop before the duration was reached has no start event to match, so it clears the timing
    // and reports nothing.
    if (!in->valid)
        return;
    in->valid = 0;
    // Takes the second of the start event, not of the first high sample: high from 1000, event at
    // 1300 and drop at 1400 are measured from 1300.
    int64_t d = insp::end_duration(p, e->tv.tv_sec, static_cast<int64_t>(*occur));
    p->event_time = static_cast<int>(static_cast<int64_t>(*report) + d);
    uint32_t dur = to_uint(static_cast<double>(d), 16);
    insp::event_u16(p, t.end_event, dur);
    log_debug(t.off, insp::name(p), static_cast<int>(dur));
}

}  // namespace

// ------------------------------------------------------------ LongIdle

inspection *insp_long_idle_create()
{
    insp_long_idle *l = sysbuf_new<insp_long_idle>();
    if (!l)
        return nullptr;
    // Both inputs start as missing, so no idling can be seen until speed and engine speed have
    // each delivered a real value.
    l->signal = 0x03;
    l->timeout = 300;
    l->speed_thr = 1.0;
    l->engine_speed_thr = 500.0;
    l->in.config_update = long_idle_update;
    return &l->in;
}

// Values here are already in the detector's units, without the factors of long_idle_update: a
// timeout of 300 is written as 300, not 60.
void insp_long_idle_load_config(inspection *in, config_array *a)
{
    insp_long_idle *l = li(in);
    int v = 0;
    if (insp::key_int(a, "timeout", &v))
        l->timeout = insp::count32(v);
    insp::key_double(a, "speed_thr", &l->speed_thr);
    insp::key_double(a, "engine_speed_thr", &l->engine_speed_thr);
}

void db_long_idle_speed_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_long_idle *l = li(in);
    // The value is stored even if it is default; bit 0 of signal is what keeps it from being used.
    l->speed = e->value;
    l->signal = static_cast<uint8_t>(insp::is_default(e) ? l->signal | 1 : l->signal & ~1);
    long_idle_eval(p, l, e->tv);
}

void db_long_idle_engine_speed_calc(proc_inspector *p, inspection *in,
                                    event_proc_cansig_law_signal *e)
{
    insp_long_idle *l = li(in);
    l->engine_speed = e->value;
    // Bit 1 belongs to the engine speed, so the two handlers do not disturb each other's bit.
    l->signal = static_cast<uint8_t>(insp::is_default(e) ? l->signal | 2 : l->signal & ~2);
    long_idle_eval(p, l, e->tv);
}

// ------------------------------------------------------------ OverSpeed

inspection *insp_over_speed_create()
{
    insp_over_speed *o = sysbuf_new<insp_over_speed>();
    if (!o)
        return nullptr;
    o->speed_thr = 100.0;
    o->os_duration = 300;
    o->in.config_update = over_speed_update;
    return &o->in;
}

void insp_over_speed_load_config(inspection *in, config_array *a)
{
    insp_over_speed *o = os_of(in);
    insp::key_double(a, "over_speed_thr", &o->speed_thr);
    int v = 0;
    if (insp::key_int(a, "over_speed_duration", &v))
        o->os_duration = insp::count32(v);
}

void db_over_speed_speed_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_over_speed *o = os_of(in);
    o->speed = e->value;
    // The initialisers follow the member order of timed, so reordering that struct means changing
    // this list too. The cast is needed because braces reject an implicit integer to double
    // conversion.
    timed t{&o->over_speed, &o->os_time, &o->os_mark, o->speed_thr, static_cast<double>(o->os_duration),
            false, 8, 9, "proc[%s]: over speed on", "proc[%s]: over speed off, total time %d",
            "time = %d"};
    timed_calc(p, in, t, &o->os_occur_time, &o->report_occur_time, e);
}

// ------------------------------------------------------------ EngineSuperSpeed

inspection *insp_engine_super_speed_create()
{
    insp_engine_super_speed *s = sysbuf_new<insp_engine_super_speed>();
    if (!s)
        return nullptr;
    s->engine_speed_thr = 2100.0;
    s->super_duration = 5.0;
    s->in.config_update = super_speed_update;
    return &s->in;
}

// Unlike the load functions of the other two detectors, this one scales as its update does: 21 is
// stored as 2100.
void insp_engine_super_speed_load_config(inspection *in, config_array *a)
{
    insp_engine_super_speed *s = ess(in);
    double d = 0;
    if (insp::key_double(a, "engine_speed_thr", &d))
        s->engine_speed_thr = d * 100.0;
    insp::key_double(a, "super_duration", &s->super_duration);
}

void db_engine_super_speed_engine_speed_calc(proc_inspector *p, inspection *in,
                                             event_proc_cansig_law_signal *e)
{
    insp_engine_super_speed *s = ess(in);
    s->engine_speed = e->value;
    // Strictly longer than the duration, where over-speed takes it equal.
    timed t{&s->engine_super_speed, &s->ess_tv, &s->ess_mark, s->engine_speed_thr, s->super_duration, true,
            10, 11, "proc[%s]: engine super speed on",
            "proc[%s]: engine super speed off, ess_time %d", nullptr};
    timed_calc(p, in, t, &s->ess_occur_time, &s->report_occur_time, e);
}
