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
    return reinterpret_cast<insp_long_idle *>(in);
}

void long_idle_update(proc_inspector *, inspection *in, config_array *a)
{
    insp_long_idle *l = li(in);
    config_array *s = config_get_config_array(a, octstr_imm(vrss));
    if (!s)
        return;
    int v = 0;
    if (insp::key_int(a, "long_idle_duration", &v))
        l->timeout = insp::count32(static_cast<double>(v) * 5.0);
    double d = 0;
    if (insp::key_double(s, "speed_thr", &d))
        l->speed_thr = d * 0.1;
    if (insp::key_double(s, "engine_speed_thr", &d))
        l->engine_speed_thr = d * 100.0;
}

void long_idle_eval(proc_inspector *p, insp_long_idle *l, const timeval &tv)
{
    bool idling = l->signal == 0 && l->speed <= l->speed_thr && l->engine_speed > l->engine_speed_thr;
    if (idling) {
        if (l->in.valid)
            return;
        if (l->time == 0) {
            l->tv = tv;
            l->time = 1;
            return;
        }
        if (insp::clock_set(&l->tv, tv))
            return;
        double dt = insp::dt(l->tv, tv);
        if (std::trunc(dt) < static_cast<double>(l->timeout))
            return;
        l->in.valid = 1;
        l->li_occur_fuel = p->total_fuel_cal;
        l->li_occur_time = static_cast<int>(tv.tv_sec);
        l->report_occur_time = static_cast<int>(inspector_seam()->now());
        p->event_time = l->report_occur_time;
        log_debug("proc[%s]: DB Long Idle ON", insp::name(p));
        _event_report(4, p, nullptr);
        return;
    }
    l->time = 0;
    if (!l->in.valid)
        return;
    l->in.valid = 0;
    uint32_t fuel = to_uint((p->total_fuel_cal - l->li_occur_fuel) * 1000.0, 16);
    int64_t d = insp::end_duration(p, tv.tv_sec, l->li_occur_time);
    uint32_t dur = to_uint(static_cast<double>(d), 16);
    p->event_time = static_cast<int>(l->report_occur_time + d);
    log_debug("proc[%s]: DB Long Idle OFF %f -fuel %u -time %u", insp::name(p),
              p->fuel - l->li_occur_fuel, fuel, dur);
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
    if (insp::key_double(c, "engine_speed_thr", &d))
        s->engine_speed_thr = d * 100.0;
    insp::key_double(c, "super_duration", &s->super_duration);
}

// The end of a timed condition: its duration counted from the start event.
int64_t timed_end(proc_inspector *p, int64_t end, int64_t occur, int64_t report)
{
    int64_t d = insp::end_duration(p, end, occur);
    p->event_time = static_cast<int>(report + d);
    return d;
}

}  // namespace

// ------------------------------------------------------------ LongIdle

inspection *insp_long_idle_create()
{
    insp_long_idle *l = sysbuf_new<insp_long_idle>();
    if (!l)
        return nullptr;
    l->signal = 0x03;
    l->timeout = 300;
    l->speed_thr = 1.0;
    l->engine_speed_thr = 500.0;
    l->in.config_update = long_idle_update;
    return &l->in;
}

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
    l->speed = e->value;
    l->signal = static_cast<uint8_t>(insp::is_default(e) ? l->signal | 1 : l->signal & ~1);
    long_idle_eval(p, l, e->tv);
}

void db_long_idle_engine_speed_calc(proc_inspector *p, inspection *in,
                                    event_proc_cansig_law_signal *e)
{
    insp_long_idle *l = li(in);
    l->engine_speed = e->value;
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
    if (e->value > o->speed_thr && !insp::is_default(e)) {
        if (o->in.valid)
            return;
        if (o->over_speed == 0) {
            o->os_time = e->tv;
            o->over_speed = 1;
            return;
        }
        if (insp::clock_set(&o->os_time, e->tv))
            return;
        if (insp::dt(o->os_time, e->tv) < static_cast<double>(o->os_duration))
            return;
        o->in.valid = 1;
        o->os_occur_time = static_cast<int>(e->tv.tv_sec);
        log_debug("time = %d", o->os_occur_time);
        o->report_occur_time = static_cast<int>(inspector_seam()->now());
        p->event_time = o->report_occur_time;
        _event_report(8, p, nullptr);
        log_debug("proc[%s]: over speed on", insp::name(p));
        return;
    }
    o->over_speed = 0;
    if (!o->in.valid)
        return;
    o->in.valid = 0;
    int64_t d = timed_end(p, e->tv.tv_sec, o->os_occur_time, o->report_occur_time);
    uint32_t dur = to_uint(static_cast<double>(d), 16);
    insp::event_u16(p, 9, dur);
    log_debug("proc[%s]: over speed off, total time %d", insp::name(p), static_cast<int>(dur));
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
    if (e->value > s->engine_speed_thr && !insp::is_default(e)) {
        if (s->in.valid)
            return;
        if (s->engine_super_speed == 0) {
            s->ess_tv = e->tv;
            s->engine_super_speed = 1;
            return;
        }
        if (insp::clock_set(&s->ess_tv, e->tv))
            return;
        // Strictly longer than the duration, where over-speed takes it equal.
        if (!(insp::dt(s->ess_tv, e->tv) > s->super_duration))
            return;
        s->in.valid = 1;
        s->ess_occur_time = static_cast<uint32_t>(e->tv.tv_sec);
        s->report_occur_time = static_cast<uint32_t>(inspector_seam()->now());
        p->event_time = static_cast<int>(s->report_occur_time);
        _event_report(10, p, nullptr);
        log_debug("proc[%s]: engine super speed on", insp::name(p));
        return;
    }
    s->engine_super_speed = 0;
    if (!s->in.valid)
        return;
    s->in.valid = 0;
    int64_t d = timed_end(p, e->tv.tv_sec, s->ess_occur_time, s->report_occur_time);
    uint32_t dur = to_uint(static_cast<double>(d), 16);
    insp::event_u16(p, 11, dur);
    log_debug("proc[%s]: engine super speed off, ess_time %d", insp::name(p), static_cast<int>(dur));
}
