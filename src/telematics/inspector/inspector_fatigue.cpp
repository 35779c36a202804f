// The FatigueDriving detector: drivers' logins and logouts, the stopped
// state, and the day and night limits of continuous driving and rest.
#include <cmath>
#include <string>

#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_fatigue.h"

namespace {

// Decides when a logged-in driver has driven too long and raises event 16. Speed samples, ignition
// changes and logins only stamp start_drive_time and stop_drive_time in the driver records and
// keep stop_status, which they share. The timer then compares those stamps with the day and night
// limits, in check_driver(). Because the stamps are wall-clock times, each timer run first shifts
// them by any clock step and only then judges the drivers.
const int max_drivers = 3;
const int check_ticks = 5;  // 200 ms ticks: once a second
const double default_drive_s = 14400.0;
const double default_relax_s = 1200.0;
// 2015-09-01: a clock below it has not been set yet.
const double clock_floor = 1441036800.0;

// Works because the inspection is the first member of insp_fatigue_driving.
insp_fatigue_driving *fd(inspection *in)
{
    return reinterpret_cast<insp_fatigue_driving *>(in);
}

// The drivers' stamps come from this clock, while speed_tv holds the times carried by the samples.
// The two are never subtracted from each other.
time_t now()
{
    return inspector_seam()->now();
}

// Gives the wanted local time on the calendar day of t, which may lie after t itself: for 02:00
// and 6, 0, 0 it is 06:00 later that same morning.
time_t at_time_of(time_t t, int h, int m, int s)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return mktime(&tm);
}

time_t day_start(const insp_fatigue_driving *d, time_t t)
{
    return at_time_of(t, d->day_start_time_h, d->day_start_time_m, d->day_start_time_s);
}

time_t night_start(const insp_fatigue_driving *d, time_t t)
{
    return at_time_of(t, d->night_start_time_h, d->night_start_time_m, d->night_start_time_s);
}

// The share of the second limit still owed after p seconds against the first.
int64_t owed(double p, double first, double second)
{
    // With 7200 s spent against a first limit of 14400, half is still open, so a second limit of
    // 7200 leaves 3600 s owed. The negated test also turns a NaN into 0, and the cap avoids
    // casting a double that does not fit into int64_t, which is undefined.
    double v = (1.0 - p / first) * second;
    if (!(v > 0))
        return 0;
    return v >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(v);
}

// hashlist_iter takes a plain function and a void pointer, so the callable travels through ctx on
// the stack. It must not be used after the iteration returns.
template <class F>
void each_driver(insp_fatigue_driving *d, F f)
{
    struct ctx {
        F *f;
    } c{&f};
    hashlist_iter(
        d->driver_list,
        [](void *data, void *arg) {
            (*static_cast<ctx *>(arg)->f)(static_cast<driver_st_record *>(data));
            return 0;
        },
        &c);
}

// Called before a login so that at most one driver is signed in. Time spent logged out starts as a
// break, hence stop_drive_time; drivers already out keep their earlier times.
void sign_out_all(insp_fatigue_driving *d, time_t t)
{
    each_driver(d, [t](driver_st_record *r) {
        if (!r->sign_in_st)
            return;
        r->sign_in_st = 0;
        r->sign_out_time = r->stop_drive_time = t;
    });
}

// One step of a driver's state, run at every timer check. virtual_sign_in_time is the start of the
// driving being counted, and only a sufficient rest moves it forward; a shorter break stays inside
// the count.
void check_driver(proc_inspector *p, insp_fatigue_driving *d, driver_st_record *r)
{
    if (!r->sign_in_st)
        return;
    time_t t = now();
    if (r->fatigue) {
        // A fatigued driver is released only by a break that began after the event and has ended
        // by driving off again. Until then no further event is raised.
        if (r->fatigue_occur_time < r->stop_drive_time &&
            r->stop_drive_time < r->start_drive_time &&
            drive_has_relaxed(d, r->stop_drive_time, r->start_drive_time)) {
            r->virtual_sign_in_time = t;
            r->fatigue = 0;
        }
        return;
    }
    if (r->start_drive_time == 0)
        return;
    // A pending stop suspends the count. Once the driver has moved off, the break is judged a
    // single time and the stop is cleared, so the next check goes on counting.
    if (r->stop_drive_time != 0) {
        if (r->start_drive_time > r->stop_drive_time) {
            if (drive_has_relaxed(d, r->stop_drive_time, r->start_drive_time))
                r->virtual_sign_in_time = t;
            r->stop_drive_time = 0;
        }
        return;
    }
    // Reached by a driver who logged in while the vehicle stood: counting starts at the first
    // check after it moves.
    if (!r->fatigue_pro) {
        r->virtual_sign_in_time = t;
        r->fatigue_pro = 1;
        return;
    }
    log_debug("proc[%s]: Vsign_in_time: %d  time_sys:%d  driver has drived: %d", insp::name(p),
              static_cast<int>(r->virtual_sign_in_time), static_cast<int>(t),
              static_cast<int>(t - r->virtual_sign_in_time));
    if (t <= r->virtual_sign_in_time || !drive_is_fatigued(d, r->virtual_sign_in_time, t))
        return;
    r->fatigue_occur_time = t;
    r->fatigue = 1;
    log_debug("\n\n---------------------------------------------------------------\n");
    log_debug("&&&&&&&&&&& -------- fatigue EVENT occurred !--------&&&&&&&&&&&& \n");
    log_debug("----------------------------------------------------------------\n\n");
    _event_report(16, p, nullptr);
}

// The drivers' times are on the wall clock: a step of it between two checks
// (either way) moves them with it, so that a step neither adds driving or
// rest nor takes any away.
void follow_clock_step(insp_fatigue_driving *d)
{
    double wall = static_cast<double>(now());
    // Taken before clock_step() gets the mark, because the wall time of the previous check is
    // needed. The jump from an unset clock to a set one is not applied to the stamps.
    bool set = d->check_mark.wall > clock_floor && wall > clock_floor;
    double step = insp::clock_step(&d->check_mark, wall, insp::steady_now());
    if (set && insp::is_clock_step(step)) {
        time_t by = static_cast<time_t>(std::llround(step));
        each_driver(d, [by](driver_st_record *r) {
            // Zero means that the time was never stamped and must stay zero. For a step of 3600 s,
            // a start at 10:00 becomes 11:00, so the driving time counted so far is unchanged.
            for (time_t *t : {&r->fatigue_occur_time, &r->virtual_sign_in_time, &r->sign_in_time,
                              &r->stop_drive_time, &r->start_drive_time, &r->sign_out_time})
                if (*t != 0)
                    *t += by;
        });
    }
}

void driver_list_timer_check_iter(proc_inspector *p, inspection *in)
{
    insp_fatigue_driving *d = fd(in);
    // Has to run first: check_driver() reads the stepped clock and would otherwise count the step
    // as driving.
    follow_clock_step(d);
    each_driver(d, [p, d](driver_st_record *r) { check_driver(p, d, r); });
}

void fatigue_ig_status(proc_inspector *p, inspection *in, int value)
{
    insp_fatigue_driving *d = fd(in);
    if (!value) {
        // Ignition off counts as a stop at once. When the vehicle already stood, the earlier stop
        // time is kept, as a new one would shorten the break.
        if (!d->stop_status) {
            time_t t = now();
            each_driver(d, [t](driver_st_record *r) {
                if (r->sign_in_st)
                    r->stop_drive_time = t;
            });
        }
        d->stop_status = 1;
    }
    log_debug("proc[%s]: ign status: %d  stop status:%d", insp::name(p), value, d->stop_status);
    d->speed_tv = timeval{};
}

// A limit in minutes: stored in seconds; 0 or less (or no number) keeps the
// previous value, since the rules divide by it.
void limit(config_array *a, const char *key, double *out)
{
    double v = 0;
    if (!insp::key_double(a, key, &v))
        return;
    if (!(v > 0) || !std::isfinite(v)) {
        log_warning("FatigueDriving: %s %f kept at %f s", key, v, *out);
        return;
    }
    *out = v * 60.0;
}

void load(insp_fatigue_driving *d, config_array *a, const std::string &pre)
{
    // The same keys serve both callers: an update looks for "FatigueDriving.speed_thr", the
    // initial load for the key with its own prefix.
    auto k = [&pre](const char *key) { return pre + key; };
    insp::key_double(a, k("speed_thr").c_str(), &d->speed_thr);
    insp::key_int(a, k("speed_duration").c_str(), &d->speed_duration);
    limit(a, k("day_continue_drive_time").c_str(), &d->day_continue_drive_time);
    limit(a, k("day_least_relax_time").c_str(), &d->day_least_relax_time);
    limit(a, k("night_continue_drive_time").c_str(), &d->night_continue_drive_time);
    limit(a, k("night_least_relax_time").c_str(), &d->night_least_relax_time);
    insp::key_int(a, k("day_start_time_h").c_str(), &d->day_start_time_h);
    insp::key_int(a, k("day_start_time_m").c_str(), &d->day_start_time_m);
    insp::key_int(a, k("day_start_time_s").c_str(), &d->day_start_time_s);
    insp::key_int(a, k("night_start_time_h").c_str(), &d->night_start_time_h);
    insp::key_int(a, k("night_start_time_m").c_str(), &d->night_start_time_m);
    insp::key_int(a, k("night_start_time_s").c_str(), &d->night_start_time_s);
}

void fatigue_config_update(proc_inspector *, inspection *in, config_array *a)
{
    load(fd(in), a, "FatigueDriving.");
}

}  // namespace

bool drive_has_relaxed(const insp_fatigue_driving *d, time_t stop, time_t start)
{
    if (start <= stop)
        return false;
    // D and N are the day and night starts on the date of the stop, D2 the day start on the date
    // of driving off. The branches below expect D to come before N within a date.
    time_t D = day_start(d, stop), N = night_start(d, stop), D2 = day_start(d, start);
    double rest = static_cast<double>(start - stop);
    if (stop > D && stop <= N) {
        if (start <= N)
            return rest > d->day_least_relax_time;
        // The break runs from day into night. With night from 22:00, limits of 1200 s by day and
        // 2400 s by night and a stop at 21:50, half the day limit is met, so half the night limit,
        // 1200 s, is owed and the rest is complete at 22:20.
        double part = static_cast<double>(N - stop);
        if (part >= d->day_least_relax_time)
            return true;
        return start - N >= owed(part, d->day_least_relax_time, d->night_least_relax_time);
    }
    if (stop > N) {
        // A break from the evening past the next date's day start counts as a rest without
        // measuring its length.
        if (D2 != D && start > D2)
            return true;
        return rest > d->night_least_relax_time;
    }
    // The stop came before or exactly at the day start, so the night share is used first. A stop
    // exactly at D has no night share and owes the full day limit.
    if (start > D) {
        double part = static_cast<double>(D - stop);
        if (part >= d->night_least_relax_time)
            return true;
        return start - D >= owed(part, d->night_least_relax_time, d->day_least_relax_time);
    }
    return rest > d->night_least_relax_time;
}

// Mirrors drive_has_relaxed() with the driving limits. Within one period the limit must be
// exceeded, while across a boundary reaching the owed share is enough.
bool drive_is_fatigued(const insp_fatigue_driving *d, time_t v, time_t t)
{
    time_t D = day_start(d, v), N = night_start(d, v), D2 = day_start(d, t);
    double drive = static_cast<double>(t - v);
    if (v > D && v <= N) {
        if (t <= N)
            return drive > d->day_continue_drive_time;
        // With both limits at 14400 s, night from 22:00 and driving since 20:00, half is used up
        // by 22:00 and the other 7200 s run out at midnight.
        double part = static_cast<double>(N - v);
        return part >= d->day_continue_drive_time ||
               t - N >= owed(part, d->day_continue_drive_time, d->night_continue_drive_time);
    }
    if (v > N) {
        if (D2 != D && t > D2)
            return true;
        return drive > d->night_continue_drive_time;
    }
    if (t <= D)
        return drive > d->night_continue_drive_time;
    double part = static_cast<double>(D - v);
    return part >= d->night_continue_drive_time ||
           t - D >= owed(part, d->night_continue_drive_time, d->day_continue_drive_time);
}

inspection *insp_fatigue_driving_create()
{
    insp_fatigue_driving *d = sysbuf_new<insp_fatigue_driving>();
    if (!d)
        return nullptr;
    d->in.sample_timeout = check_ticks;
    d->in.timer_func = driver_list_timer_check_iter;
    d->in.ig_status = fatigue_ig_status;
    d->in.config_update = fatigue_config_update;
    d->driver_list = hashlist_create();
    d->day_continue_drive_time = d->night_continue_drive_time = default_drive_s;
    d->day_least_relax_time = d->night_least_relax_time = default_relax_s;
    return &d->in;
}

void insp_fatigue_driving_load_config(inspection *in, config_array *a)
{
    load(fd(in), a, "");
}

void db_fatigue_driving_speed_calc(proc_inspector *, inspection *in,
                                   event_proc_cansig_law_signal *e)
{
    insp_fatigue_driving *d = fd(in);
    // A default sample drops a running low-speed timing but leaves stop_status alone, so losing
    // the signal neither stops nor starts the vehicle.
    if (insp::is_default(e)) {
        d->speed_tv = timeval{};
        in->valid = 0;
        d->speed = e->orig;
        return;
    }
    // A value that is no number says nothing about moving or standing.
    if (std::isnan(e->value))
        return;
    in->valid = 1;
    d->speed = e->value;
    if (e->value >= d->speed_thr) {
        d->speed_tv = timeval{};
        // Only the first fast sample after a stop stamps the start; later ones must not move it.
        if (d->stop_status) {
            d->stop_status = 0;
            time_t t = now();
            each_driver(d, [t](driver_st_record *r) {
                if (r->sign_in_st)
                    r->start_drive_time = t;
            });
        }
        return;
    }
    if (d->stop_status)
        return;
    // A zero speed_tv means that no low-speed timing is running.
    if (d->speed_tv.tv_sec == 0 && d->speed_tv.tv_usec == 0) {
        insp::timing_start(&d->speed_tv, &d->speed_mark, e->tv);
        // A stop needs no time at all when speed_duration is 0.
        if (d->speed_duration > 0)
            return;
    } else if (insp::timing_restarted(&d->speed_tv, &d->speed_mark, e->tv)) {
        return;
    }
    // The whole seconds of the difference, not the difference of the whole
    // seconds: a break of 56.5 s from x.9 s is no 57 s.
    if (insp::whole(insp::dt(d->speed_tv, e->tv)) < d->speed_duration)
        return;
    d->stop_status = 1;
    // The break starts when the stop is recognised, so with a speed_duration of 10 the ten slow
    // seconds before it do not count as rest.
    time_t t = now();
    each_driver(d, [t](driver_st_record *r) {
        if (r->sign_in_st)
            r->stop_drive_time = t;
    });
}

void proc_inspector_event_driver_info_handler(proc_inspector *, inspection *in, int st,
                                              uint32_t id)
{
    insp_fatigue_driving *d = fd(in);
    time_t t = now();
    driver_st_record *r = static_cast<driver_st_record *>(
        hashlist_find_int(d->driver_list, static_cast<int>(id)));
    if (r) {
        // Repeated logins or logouts change nothing, so they cannot restart a driver's times.
        if (r->sign_in_st == st)
            return;
        if (!st) {
            r->sign_in_st = 0;
            r->sign_out_time = r->stop_drive_time = t;
            return;
        }
        sign_out_all(d, t);
        r->sign_in_st = 1;
        r->sign_in_time = t;
        // A return while moving puts the start after the stop stamped at logout, so the next check
        // judges the absence as a break. In a standing vehicle the speed function stamps the start
        // later.
        if (!d->stop_status)
            r->start_drive_time = t;
        return;
    }
    if (!st)
        return;
    if (d->driver_cnt == 0)
        d->first_driver_id = id;
    if (d->driver_cnt >= max_drivers) {
        driver_st_record *old = static_cast<driver_st_record *>(
            hashlist_remove_int(d->driver_list, static_cast<int>(d->first_driver_id)));
        if (old)
            sysbuf_put(old);
        d->first_driver_id = id;
        // Leaves room for the increment at the end, which brings the count back to three. If the
        // allocation below fails, the count still matches the list.
        d->driver_cnt = max_drivers - 1;
    }
    sign_out_all(d, t);
    r = sysbuf_new<driver_st_record>();
    if (!r)
        return;
    r->driver_id = id;
    r->sign_in_st = 1;
    // Driving counts from the login itself here, so fatigue_pro is set at once and check_driver()
    // does not restart the count.
    if (!d->stop_status) {
        r->fatigue_pro = 1;
        r->sign_in_time = r->start_drive_time = r->virtual_sign_in_time = t;
    }
    hashlist_add_int(d->driver_list, r, static_cast<int>(id));
    d->driver_cnt++;
}
