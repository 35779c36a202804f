// The engine's detectors: EngineStart (event 1, the start bookkeeping of
// event 17, the torque-feedback cycles), EngineCoolantTemp (the preheat
// report, extended 1 bit 2, and the over-temperature lines),
// EngineOilPressure (lines only), EngineTemperature (its record is
// discarded) and FuelLeakageAlert (event 7).
#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

// Turns decoded signal samples into engine events and alert log lines. A create function allocates
// a detector's record and hands out the inspection inside it; the calc functions later cast that
// pointer back and keep the latest value and alert state in the record. Two latches, valid and
// alert_flag, turn a lasting condition into a single report or log line. The detectors also meet
// through proc_inspector: the engine start detector stores enginestart_time there, and the coolant
// detector needs it to send its preheat report.
const int64_t clock_set_floor = 1441036800;

// The cast is right only while the inspection sits at the very start of T and the caller passes
// the inspection of that same detector; nothing checks either at run time.
template <class T>
T *of(inspection *in)
{
    return reinterpret_cast<T *>(in);
}

// ------------------------------------------------------------ EngineStart

void engine_start_ig(proc_inspector *, inspection *in, int value)
{
    insp_engine_start *s = of<insp_engine_start>(in);
    s->ig_st = value;
    // Ignition off re-arms the detector. Until then valid stays 1, so an engine that stalls and
    // restarts with the ignition on gives no second start event.
    if (!value && s->in.valid)
        s->in.valid = 0;
}

void engine_start_update(proc_inspector *, inspection *in, config_array *a)
{
    config_array *s = config_get_config_array(a, octstr_imm("vehicle_run_stop_status"));
    double d = 0;
    // The updated value counts in steps of 50, so 10 gives 500.0, the default set at creation.
    // insp_engine_start_load_config stores its own key unscaled, so the two keys are not
    // interchangeable.
    if (s && insp::key_double(s, "engine_start_speed_thr", &d))
        of<insp_engine_start>(in)->engine_speed_thr = d * 50.0;
}

// ------------------------------------------------------------ EngineTemperature

void engine_temperature_eval(proc_inspector *p, insp_engine_temperature *t)
{
    // Any bit in signal means that one of the two inputs last came as a default value. Such an
    // input, or ignition off, re-arms the detector.
    if (t->signal || !t->ig_st) {
        t->in.valid = 0;
        return;
    }
    // Zero stands for no reading yet, so the log line waits until both temperatures are non-zero.
    // Once valid is set, later samples are stored but not evaluated.
    if (t->in.valid || t->engine_coolant_temperature == 0 || t->engine_intake_temperature == 0)
        return;
    t->in.valid = 1;
    log_debug("proc[%s]: ign on up engine temperature %f, intake_tmp %f", insp::name(p),
              t->engine_coolant_temperature, t->engine_intake_temperature);
    // The record {intake, coolant} of this moment has no event number: not sent.
    t->engine_coolant_temperature = t->engine_intake_temperature = 0;
}

void engine_temperature_ig(proc_inspector *, inspection *in, int value)
{
    insp_engine_temperature *t = of<insp_engine_temperature>(in);
    t->ig_st = value != 0;
    if (!value)
        t->in.valid = 0;
}

// ------------------------------------------------------------ EngineCoolantTemp

void coolant_update(proc_inspector *, inspection *in, config_array *a)
{
    double d = 0;
    // The configured number lies 40 above the value compared with the samples: 250 gives 210.0,
    // which is also the default.
    if (insp::key_double(a, "EngineCoolantTemp.coolant_thr", &d))
        of<insp_engine_coolant_temp>(in)->engine_coolant_temp_thr = d - 40.0;
}

// Saturates instead of wrapping, so 40000 becomes 32767 and not a negative temperature. The clamps
// must come before the narrowing cast.
int16_t whole16(double v)
{
    int w = insp::whole(v);
    if (w > INT16_MAX)
        return INT16_MAX;
    if (w < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(w);
}

// Runs for every coolant sample that is not a default. It keeps the first temperature of the cycle
// as the ignition value, then sends one report that pairs it with the temperature at engine start.
// With a start at second 1000, samples stamped up to 1001 can report; if the first one comes at
// 1002, this cycle has no report.
void preheat(proc_inspector *p, const event_proc_cansig_law_signal *e)
{
    if (p->first_coolant_temp) {
        p->ignon_time = static_cast<int>(e->tv.tv_sec);
        p->coolant_temp_ignon = whole16(e->value);
        p->first_coolant_temp = 0;
    }
    // Once per ignition cycle, at the first sample in the second after the
    // engine start (enginestart_time is -100 until then).
    if (p->engine_preheat_flag ||
        static_cast<int64_t>(e->tv.tv_sec) > static_cast<int64_t>(p->enginestart_time) + 1)
        return;
    p->coolant_temp_start = whole16(e->value);
    // Copies: ignition off takes the difference off the stored start itself.
    int64_t ign = p->ignon_time, start = p->enginestart_time;
    // Only times above the floor were taken on a set clock, so only they lose the offset. With
    // ignition at 100, start at 1700000012 and an offset of 1699999900, the start becomes 112 and
    // the duration 12 s.
    if (ign > clock_set_floor)
        ign -= p->time_sync_diff;
    if (start > clock_set_floor)
        start -= p->time_sync_diff;
    // The unsigned cast folds a negative difference into the upper cap: -60 becomes 4294967236 and
    // is sent as 0xFFFF, just like a duration too long for two bytes.
    uint32_t d = static_cast<uint32_t>(start - ign);
    if (d >= 0xFFFF)
        d = 0xFFFF;
    log_debug("proc[%s]: engine preheat ign=%d(C) start=%d(C) dur=%d(S)", insp::name(p),
              p->coolant_temp_ignon, p->coolant_temp_start, static_cast<int>(d));
    // Going through uint16_t keeps the two's complement bits of a negative temperature: -5 is sent
    // as FF FB. The three fields go out high byte first: temperature at ignition, temperature at
    // start, seconds between them.
    uint16_t a = static_cast<uint16_t>(p->coolant_temp_ignon);
    uint16_t b = static_cast<uint16_t>(p->coolant_temp_start);
    uint8_t data[6] = {uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 8), uint8_t(b),
                       uint8_t(d >> 8), uint8_t(d)};
    octstr *os = octstr_create(data, sizeof data);
    // The flag is still 0 here, so after a failed allocation the next sample within the time
    // window tries again.
    if (!os)
        return;
    _ext1_event_report(2, p, os, EXT_EVENT_1);
    octstr_destroy(os);
    p->engine_preheat_flag = 1;
}

// ------------------------------------------------------------ EngineOilPressure

void oil_update(proc_inspector *, inspection *in, config_array *a)
{
    insp_engine_oil_pressure *o = of<insp_engine_oil_pressure>(in);
    config_array *s = config_get_config_array(a, octstr_imm("EngineOilPressure"));
    double d = 0;
    // Both limits are scaled by 4, so 62.5 in the configuration becomes 250.0, the default upper
    // limit. A missing section or key leaves the limit in force.
    if (s && insp::key_double(s, "oil_pressure_h", &d))
        o->engine_oil_pressure_h = d * 4.0;
    if (s && insp::key_double(s, "oil_pressure_l", &d))
        o->engine_oil_pressure_l = d * 4.0;
}

}  // namespace

// ------------------------------------------------------------ EngineStart

inspection *insp_engine_start_create()
{
    insp_engine_start *s = sysbuf_new<insp_engine_start>();
    if (!s)
        return nullptr;
    s->engine_speed_thr = 500.0;
    s->in.ig_status = engine_start_ig;
    s->in.config_update = engine_start_update;
    return &s->in;
}

void insp_engine_start_load_config(inspection *in, config_array *a)
{
    insp::key_double(a, "engine_speed_thr", &of<insp_engine_start>(in)->engine_speed_thr);
}

// Reports the rising edge of engine speed over the threshold, once per ignition cycle.
void db_engine_start_engine_speed_calc(proc_inspector *p, inspection *in,
                                       event_proc_cansig_law_signal *e)
{
    insp_engine_start *s = of<insp_engine_start>(in);
    if (insp::is_default(e))
        return;
    s->engine_speed = e->value;
    // Written as a negated comparison so that a NaN speed cannot count as a start. A speed equal
    // to the threshold does not count either.
    if (!(e->value > s->engine_speed_thr) || s->in.valid || !s->ig_st)
        return;
    // preheat() opens its reporting window from this time, so without it the coolant detector
    // would send nothing for this cycle.
    p->enginestart_time = static_cast<int>(e->tv.tv_sec);
    p->enginestart_distance = p->distance;
    s->in.valid = 1;
    p->if_engine_start = 1;
    _event_report(1, p, nullptr);
    log_debug("proc[%s]: engine start", insp::name(p));
    int cycle = 0;
    // A failed read counts as 0, which skips the write below, so no counter is created or changed
    // by accident. A stored 3 becomes 2, and once it is 0 it stays there.
    if (config_manager_get_value_int(octstr_imm("vyk.torque_feedback_cycle"), &cycle) != 0)
        cycle = 0;
    if (cycle != 0) {
        // An engine start used up one of the starts before feedback checking.
        config_manager_set_value_int(octstr_imm("vyk.torque_feedback_cycle"), cycle - 1);
        p->torque_cfg_update = 1;
    }
}

// ------------------------------------------------------------ EngineTemperature

inspection *insp_engine_temperature_create()
{
    insp_engine_temperature *t = sysbuf_new<insp_engine_temperature>();
    if (!t)
        return nullptr;
    t->in.ig_status = engine_temperature_ig;
    return &t->in;
}

void insp_engine_temperature_load_config(inspection *, config_array *) {}

void db_engine_temperature_coolant_temperature_calc(proc_inspector *p, inspection *in,
                                                    event_proc_cansig_law_signal *e)
{
    insp_engine_temperature *t = of<insp_engine_temperature>(in);
    t->engine_coolant_temperature = e->value;
    // Bit 0 belongs to the coolant and bit 1 to the intake temperature. Each function touches its
    // own bit only, so with both at default (3) a good coolant sample leaves 2 and the evaluation
    // still holds off.
    t->signal = static_cast<uint8_t>(insp::is_default(e) ? t->signal | 1 : t->signal & ~1);
    engine_temperature_eval(p, t);
}

void db_engine_temperature_intake_temperature_calc(proc_inspector *p, inspection *in,
                                                   event_proc_cansig_law_signal *e)
{
    insp_engine_temperature *t = of<insp_engine_temperature>(in);
    t->engine_intake_temperature = e->value;
    t->signal = static_cast<uint8_t>(insp::is_default(e) ? t->signal | 2 : t->signal & ~2);
    engine_temperature_eval(p, t);
}

// ------------------------------------------------------------ FuelLeakageAlert

inspection *insp_fuel_leakage_alert_create()
{
    insp_fuel_leakage_alert *f = sysbuf_new<insp_fuel_leakage_alert>();
    return f ? &f->in : nullptr;
}

void insp_fuel_leakage_alert_load_config(inspection *, config_array *) {}

void db_fuel_leakage_alert_fuelleakage_calc(proc_inspector *p, inspection *in,
                                            event_proc_cansig_law_signal *e)
{
    insp_fuel_leakage_alert *f = of<insp_fuel_leakage_alert>(in);
    f->fuel_leakage_alert = insp::whole(e->value);
    // Losing the normal signal also clears the latch, without a log line, so a leak still present
    // when the signal returns is reported again.
    if (!insp::is_normal(e)) {
        f->in.valid = 0;
        return;
    }
    // Only changes act: the values 0, 1, 1, 0, 1 give two events, one at each step from 0 to 1.
    if (f->fuel_leakage_alert == 1 && !f->in.valid) {
        f->in.valid = 1;
        _event_report(7, p, nullptr);
        log_debug("proc[%s]: fuel leakage on", insp::name(p));
    } else if (f->fuel_leakage_alert != 1 && f->in.valid) {
        f->in.valid = 0;
        log_debug("proc[%s]: fuel leakage off", insp::name(p));
    }
}

// ------------------------------------------------------------ EngineCoolantTemp

inspection *insp_engine_coolant_temp_create()
{
    insp_engine_coolant_temp *c = sysbuf_new<insp_engine_coolant_temp>();
    if (!c)
        return nullptr;
    c->engine_coolant_temp_thr = 210.0;
    c->in.config_update = coolant_update;
    return &c->in;
}

void insp_engine_coolant_temp_load_config(inspection *in, config_array *a)
{
    double d = 0;
    if (insp::key_double(a, "coolant_thr", &d))
        of<insp_engine_coolant_temp>(in)->engine_coolant_temp_thr = d - 40.0;
}

void db_engine_coolant_temp_coolant_temperature_calc(proc_inspector *p, inspection *in,
                                                     event_proc_cansig_law_signal *e)
{
    insp_engine_coolant_temp *c = of<insp_engine_coolant_temp>(in);
    if (insp::is_default(e))
        return;
    c->engine_coolant_temp = e->value;
    // Must come before the threshold logic, whose early returns would otherwise skip the preheat
    // report on nearly all samples.
    preheat(p, e);
    // Two separate comparisons, because a NaN makes both false and so leaves the alert as it is.
    // With 210.0, a sample of 210 raises the alert, 212 changes nothing and 209.9 ends it.
    bool high = e->value >= c->engine_coolant_temp_thr;
    bool low = e->value < c->engine_coolant_temp_thr;
    if (!((high && !c->alert_flag) || (low && c->alert_flag)))
        return;
    // Leaving here keeps alert_flag unchanged, so the change is picked up by the next sample that
    // still meets the condition.
    if (insp::clock_set(&c->tv, e->tv))
        return;
    if (!c->alert_flag) {
        c->tv = e->tv;
        c->alert_flag = 1;
        log_debug("proc[%s]: engine_coolant_temperature high alert -> %ld", insp::name(p),
                  static_cast<long>(c->tv.tv_sec));
    } else {
        log_debug("proc[%s]: engine_coolant_temperature alert over -> %d", insp::name(p),
                  insp::whole(insp::dt(c->tv, e->tv)));
        c->alert_flag = 0;
    }
}

// ------------------------------------------------------------ EngineOilPressure

inspection *insp_engine_oil_pressure_create()
{
    insp_engine_oil_pressure *o = sysbuf_new<insp_engine_oil_pressure>();
    if (!o)
        return nullptr;
    o->engine_oil_pressure_h = 250.0;
    o->engine_oil_pressure_l = 0.0;
    o->in.config_update = oil_update;
    return &o->in;
}

void insp_engine_oil_pressure_load_config(inspection *in, config_array *a)
{
    insp_engine_oil_pressure *o = of<insp_engine_oil_pressure>(in);
    double d = 0;
    if (insp::key_double(a, "oil_pressure_h", &d))
        o->engine_oil_pressure_h = d * 4.0;
    if (insp::key_double(a, "oil_pressure_l", &d))
        o->engine_oil_pressure_l = d * 4.0;
}

void db_engine_oil_pressure_engine_oil_pressure_calc(proc_inspector *p, inspection *in,
                                                     event_proc_cansig_law_signal *e)
{
    insp_engine_oil_pressure *o = of<insp_engine_oil_pressure>(in);
    if (!insp::is_normal(e))
        return;
    double v = e->value;
    o->engine_oil_pressure = v;
    // The limits themselves already raise the alert, and it ends only strictly between them. With
    // the defaults 250 and 0, a pressure of 0 starts an alert and 0.5 ends it.
    bool start = !o->alert_flag && (v >= o->engine_oil_pressure_h || v <= o->engine_oil_pressure_l);
    bool end = o->alert_flag && v > o->engine_oil_pressure_l && v < o->engine_oil_pressure_h;
    if (!start && !end)
        return;
    if (insp::clock_set(&o->tv, e->tv))
        return;
    if (start) {
        // Since start is true, a value below the upper limit can only have met the lower one.
        if (v < o->engine_oil_pressure_h)
            log_debug("proc[%s]: engine_oil_pressure low alert -> %ld", insp::name(p),
                      static_cast<long>(e->tv.tv_sec));
        else
            log_debug("proc[%s]: engine_oil_pressure high alert -> %ld", insp::name(p),
                      static_cast<long>(e->tv.tv_sec));
        o->tv = e->tv;
        o->alert_flag = 1;
        return;
    }
    // tv still holds the moment the alert began, as it is written only at a start, so the
    // difference is the alert's whole length.
    log_debug("proc[%s]: engine_oil_pressure alert over -> %d", insp::name(p),
              insp::whole(insp::dt(o->tv, e->tv)));
    o->alert_flag = 0;
}
