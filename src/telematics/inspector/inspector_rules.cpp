// The rules every detector shares: sample intervals, the clock-set and
// end-time rules, safe conversions of signal values, the settings readers
// and the one writer of the inspector's stop state.
#include <climits>
#include <cmath>

#include "base/config_array.h"
#include "base/log.h"
#include "base/octstr.h"
#include "telematics/inspector/inspector_detectors.h"

namespace {

// 2015-09-01: a clock below it has not been set yet.
const int64_t clock_set_floor = 1441036800;

// The wall clock ahead of (or behind) the steady clock by more than this
// between two samples is a step of the clock: samples reach the inspector
// late by a second or two when its loop lags, never by this much.
const double clock_step_slack = 5.0;

}  // namespace

namespace insp {

const char *name(proc_inspector *p)
{
    if (p && p->name)
        return octstr_get_cstr(p->name);
    return "proc-vyk-inspector";
}

double dt(const timeval &from, const timeval &to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_usec - from.tv_usec) / 1000000.0;
}

bool clock_set(timeval *stored, const timeval &tv)
{
    double s =
        static_cast<double>(stored->tv_sec) + static_cast<double>(stored->tv_usec) / 1000000.0;
    if (s >= static_cast<double>(clock_set_floor))
        return false;
    return _time_sync_pro(stored, &tv) == 1;
}

bool restart_if_back(timeval *stored, const timeval &tv)
{
    if (dt(*stored, tv) >= 0)
        return false;
    *stored = tv;
    return true;
}

double seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

double steady_now()
{
    return inspector_seam()->steady();
}

double clock_step(insp_clock_mark *mark, double wall, double steady)
{
    double step = mark->steady > 0 ? (wall - mark->wall) - (steady - mark->steady) : 0;
    mark->wall = wall;
    mark->steady = steady;
    return step;
}

bool is_clock_step(double step)
{
    return std::fabs(step) > clock_step_slack;
}

void timing_start(timeval *start, insp_clock_mark *mark, const timeval &tv)
{
    *start = tv;
    clock_step(mark, seconds(tv), steady_now());
}

bool timing_restarted(timeval *start, insp_clock_mark *mark, const timeval &tv)
{
    bool restart = clock_set(start, tv) || restart_if_back(start, tv);
    double step = clock_step(mark, seconds(tv), steady_now());
    if (!restart && step > 0 && is_clock_step(step)) {
        *start = tv;
        restart = true;
    }
    return restart;
}

int64_t end_duration(const proc_inspector *p, int64_t end, int64_t start)
{
    if (end > clock_set_floor && start < clock_set_floor)
        end -= p->time_sync_diff;
    int64_t d = end - start;
    return d < 0 ? 0 : d;
}

int whole(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT_MAX;
    if (v <= -2147483648.0)
        return INT_MIN;
    return static_cast<int>(v);
}

uint32_t count32(double v)
{
    if (std::isnan(v) || v <= 0)
        return 0;
    if (v >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

bool same(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

void event_u16(proc_inspector *p, int n, uint32_t v)
{
    uint8_t d[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    octstr *os = octstr_create(d, sizeof d);
    if (!os) {
        log_warning("octstr create failed");
        return;
    }
    _event_report(n, p, os);
    octstr_destroy(os);
}

bool key_int(config_array *a, const char *key, int *out)
{
    return a && config_get_value_int(a, octstr_imm(key), out) == 0;
}

bool key_double(config_array *a, const char *key, double *out)
{
    return a && config_get_value_double(a, octstr_imm(key), out) == 0;
}

int tire_number(double v)
{
    // Truncation: -0.5 is tire 0, as 0.5 is; anything outside 0..83 is none.
    if (!(v > -1.0 && v < 84.0))
        return -1;
    int n = static_cast<int>(v);
    return n % 16 < 4 ? n : -1;
}

}  // namespace insp

void inspector_stop_status_set(proc_inspector *p, int stopped)
{
    p->stop_status = stopped;
}
