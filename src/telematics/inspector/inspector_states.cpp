// Vehicle states reported on change: the parking brake (event 27, and every
// sample to the UDS side), the trailer's parking brake (28), the reverse gear
// switch (29), the navigation unit (extended 2 bits 2, 3), the doors
// (extended 1 bit 3); and two flags kept for nobody yet, the vehicle moving
// and the cruise control.
#include "base/config_array.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

// Turns single vehicle signals into reports on change, or into flags kept in the detector's own
// state. Each detector has a create function that returns the embedded `in`, and calc functions
// that get it back through of<T>, which works only while `in` is the first member. The switches
// share switch_change; navigation and doors build their own payload for _ext1_event_report. Where
// a report is raised, the new state is stored first, so a report that fails for want of memory is
// not repeated for the same value.
template <class T>
T *of(inspection *in)
{
    return reinterpret_cast<T *>(in);
}

// Status is not set here, so the first sample is compared with whatever sysbuf_new leaves in it.
inspection *switch_create()
{
    insp_switch_state *s = sysbuf_new<insp_switch_state>();
    return s ? &s->in : nullptr;
}

// A changed normal value: stored, logged and raised as `event` with its low
// 8 bits. False when nothing changed.
bool switch_change(proc_inspector *p, insp_switch_state *s, const event_proc_cansig_law_signal *e,
                   const char *line, int event)
{
    // Two NaN values count as equal here; with a plain comparison a repeated NaN would raise the
    // event on each sample.
    if (insp::same(e->value, s->status))
        return false;
    s->status = e->value;
    // The comparison uses the full value but the report only its low 8 bits: a change from 0 to
    // 256 is reported, as 0 and "unset".
    uint8_t v = static_cast<uint8_t>(to_uint(e->value, 8));
    log_debug(line, insp::name(p), v ? "set" : "unset");
    octstr *os = octstr_create(&v, 1);
    if (!os) {
        log_warning("octstr create failed");
        return true;
    }
    _event_report(event, p, os);
    octstr_destroy(os);
    return true;
}

void post_brake(cansig_law_st st, double value)
{
    event_proc_uds_parking_and_gear g{};
    g.type = BRAKE_SWITCH;
    g.sta = st;
    g.data = value;
    event_post<EVENT_PROC_PARKING_AND_GEAR>(g);
}

// Setting the flag needs both values above their thresholds, clearing it needs both at or below; a
// mix keeps the former state. With thresholds 1 and 0, speed 5 and engine speed 800 set it, speed
// 0 at 800 keeps it, and engine speed 0 then clears it.
void move_eval(insp_vehicle_move_stat *m)
{
    if (m->speed > m->speed_thr && m->eng_speed > m->eng_speed_thr)
        m->former_state = 1;
    else if (m->speed <= m->speed_thr && m->eng_speed <= m->eng_speed_thr)
        m->former_state = 0;
}

}  // namespace

// ------------------------------------------------------------ switches

inspection *insp_parking_brake_create()
{
    return switch_create();
}

inspection *insp_trailer_parking_brake_create()
{
    return switch_create();
}

inspection *insp_reverse_gear_create()
{
    return switch_create();
}

// The three switches have no settings; the configuration is ignored.
void insp_parking_brake_load_config(inspection *, config_array *) {}
void insp_trailer_parking_brake_load_config(inspection *, config_array *) {}
void insp_reverse_gear_load_config(inspection *, config_array *) {}

// A sample that is not normal is passed on each time and leaves the stored status alone. A normal
// one is passed on only when its value changed.
void db_parking_brake_parking_brake_calc(proc_inspector *p, inspection *in,
                                         event_proc_cansig_law_signal *e)
{
    insp_switch_state *s = of<insp_switch_state>(in);
    if (!insp::is_normal(e)) {
        post_brake(e->st, e->value);
        return;
    }
    if (insp::same(e->value, s->status))
        return;
    // Has to follow the comparison and precede nothing that needs the old status: switch_change
    // compares once more and then overwrites it.
    post_brake(CANSIG_NORMAL, e->value);
    switch_change(p, s, e, "proc[%s]: parking_brake %s", 27);
}

// Samples that are not normal are dropped without touching the status, so the same value after a
// gap raises no second event.
void db_trailer_parking_brake_trailer_parking_brake_calc(proc_inspector *p, inspection *in,
                                                         event_proc_cansig_law_signal *e)
{
    if (insp::is_normal(e))
        switch_change(p, of<insp_switch_state>(in), e, "proc[%s]: trailer_parking_brake %s", 28);
}

void db_reverse_gear_reverse_gear_switch_calc(proc_inspector *p, inspection *in,
                                              event_proc_cansig_law_signal *e)
{
    if (insp::is_normal(e))
        switch_change(p, of<insp_switch_state>(in), e, "proc[%s]: reverse_gear_switch %s", 29);
}

// ------------------------------------------------------------ NavinfoStart

inspection *insp_navinfo_create()
{
    insp_navinfo *n = sysbuf_new<insp_navinfo>();
    return n ? &n->in : nullptr;
}

void insp_navinfo_load_config(inspection *, config_array *) {}

void db_navinfo_nav_info_status_calc(proc_inspector *p, inspection *in,
                                     event_proc_cansig_law_signal *e)
{
    insp_navinfo *n = of<insp_navinfo>(in);
    // A default sample counts as status 0, so losing the signal while the status is 1 is reported
    // as a change.
    uint8_t st = insp::is_default(e) ? 0 : static_cast<uint8_t>(to_uint(e->value, 8));
    if (st == n->status)
        return;
    n->status = st;
    // An unknown distance stays unknown rather than wrapping to 0xFFFFFFF6.
    uint32_t dist = p->distance == 4294967295.0 ? 0xFFFFFFFFu : to_uint(p->distance * 10.0, 32);
    uint32_t fuel = to_uint(p->total_fuel_cal * 1000.0, 32);
    // Big-endian, distance first, then fuel: a distance of 100 and a fuel value of 2.5 become 1000
    // and 2500, sent as 00 00 03 E8 00 00 09 C4.
    uint8_t d[8] = {uint8_t(dist >> 24), uint8_t(dist >> 16), uint8_t(dist >> 8), uint8_t(dist),
                    uint8_t(fuel >> 24), uint8_t(fuel >> 16), uint8_t(fuel >> 8), uint8_t(fuel)};
    octstr *os = octstr_create(d, sizeof d);
    if (!os) {
        log_warning("octstr create failed");
        return;
    }
    // Bit 2 reports a change to status 1, bit 3 a change to anything else, so going from 0 to 2
    // also raises bit 3.
    _ext1_event_report(st == 1 ? 2 : 3, p, os, EXT_EVENT_2);
    octstr_destroy(os);
}

// ------------------------------------------------------------ DoorState

inspection *insp_door_create()
{
    insp_door *d = sysbuf_new<insp_door>();
    if (!d)
        return nullptr;
    // Makes the first usable sample count as a change even if it equals the initial door state.
    d->first_report = 1;
    return &d->in;
}

void insp_door_load_config(inspection *, config_array *) {}

void db_door_door_driver_calc(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e)
{
    insp_door *d = of<insp_door>(in);
    if (!insp::is_normal(e))
        return;
    uint32_t v = to_uint(e->value, 8);
    if (v > 1)
        return;
    // The signal is inverted: 0 means open, 1 means closed. Larger values were dropped above,
    // since 1 - v would wrap.
    uint8_t open = static_cast<uint8_t>(1 - v);
    if (!d->first_report && d->driver == open)
        return;
    d->driver = open;
    // One signal drives both doors, so the payload below is either 3 (both open) or 0.
    d->passenger = open;
    d->first_report = 0;
    log_debug("proc[%s]: door driver and passenger %s", insp::name(p), open ? "open" : "close");
    uint8_t bits = static_cast<uint8_t>(d->driver | d->passenger << 1);
    octstr *os = octstr_create(&bits, 1);
    if (!os) {
        log_warning("octstr create failed");
        return;
    }
    _ext1_event_report(3, p, os, EXT_EVENT_1);
    octstr_destroy(os);
}

// ------------------------------------------------------------ flags

inspection *insp_vehicle_move_stat_create()
{
    insp_vehicle_move_stat *m = sysbuf_new<insp_vehicle_move_stat>();
    if (!m)
        return nullptr;
    m->speed_thr = 1.0;
    m->eng_speed_thr = 0.0;
    return &m->in;
}

void insp_vehicle_move_stat_load_config(inspection *, config_array *) {}

void db_vehicle_move_stat_speed_calc(proc_inspector *, inspection *in,
                                     event_proc_cansig_law_signal *e)
{
    insp_vehicle_move_stat *m = of<insp_vehicle_move_stat>(in);
    // Clears the flag directly, because move_eval would keep it at 1 while the other value is
    // still above its threshold.
    if (insp::is_default(e)) {
        m->former_state = 0;
        return;
    }
    m->speed = e->value;
    move_eval(m);
}

void db_vehicle_move_stat_engine_speed_calc(proc_inspector *, inspection *in,
                                            event_proc_cansig_law_signal *e)
{
    insp_vehicle_move_stat *m = of<insp_vehicle_move_stat>(in);
    if (insp::is_default(e)) {
        m->former_state = 0;
        return;
    }
    m->eng_speed = e->value;
    move_eval(m);
}

inspection *insp_cruise_stat_create()
{
    insp_cruise_stat *c = sysbuf_new<insp_cruise_stat>();
    if (!c)
        return nullptr;
    // Neither 0 nor 1, so the state before the first sample can be told from both results.
    c->status = 0xFF;
    return &c->in;
}

void insp_cruise_stat_load_config(inspection *, config_array *) {}

void db_cruise_stat_cruise_ctrl_calc(proc_inspector *, inspection *in,
                                     event_proc_cansig_law_signal *e)
{
    // Exactly 1.0 in a normal sample gives 1; anything else, a default sample included, gives 0.
    of<insp_cruise_stat>(in)->status = insp::is_normal(e) && e->value == 1.0 ? 1 : 0;
}
