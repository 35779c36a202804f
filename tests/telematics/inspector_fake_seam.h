#pragma once
// The inspector's fake seam: a wall clock (2026-01-01 00:00:00 at 0 ms until
// a test sets it), a monotonic clock (1000 s at 0 ms, so that a whole second
// is never 0) and timers that fire when the test advances the time, earliest
// first (starts in order). Shared by the timeline fixture, the fuzz target and
// the benchmark.
#include <sys/time.h>

#include <ctime>
#include <vector>

#include "runtime/rtu_timer.h"
#include "telematics/inspector/inspector.h"

namespace insp_test {

struct fake_timer {
    timer t;  // first: the inspector holds a timer *
    timer_callback cb;
    void *data;
    bool armed;
    long due;
    long seq;
};

struct clock_state {
    long now_ms = 0;
    time_t wall_at_set = 1767225600;  // 2026-01-01 00:00:00
    long wall_set_ms = 0;
    long seq = 0;
    std::vector<fake_timer *> timers;
};

inline clock_state &clk()
{
    static clock_state c;
    return c;
}

inline time_t f_now()
{
    return clk().wall_at_set + (clk().now_ms - clk().wall_set_ms) / 1000;
}

inline void f_now_tv(timeval *tv)
{
    long d = clk().now_ms - clk().wall_set_ms;
    tv->tv_sec = clk().wall_at_set + d / 1000;
    tv->tv_usec = (d % 1000) * 1000;
}

// Monotonic seconds start at 1000 so that a whole second is never 0.
inline double f_mono()
{
    return 1000.0 + static_cast<double>(clk().now_ms) / 1000.0;
}

// The loop's clock with its milliseconds, on the wall clock's seconds.
inline double f_loop_time()
{
    return static_cast<double>(clk().wall_at_set) +
           static_cast<double>(clk().now_ms - clk().wall_set_ms) / 1000.0;
}

inline timer *f_timer_create(proc *, void *data, timer_callback cb)
{
    fake_timer *t = new fake_timer{};
    t->cb = cb;
    t->data = data;
    clk().timers.push_back(t);
    return &t->t;
}

inline fake_timer *ft(timer *t)
{
    return reinterpret_cast<fake_timer *>(t);
}

inline int f_timer_start(timer *t, int ms)
{
    if (!t)
        return 0;
    ft(t)->armed = true;
    ft(t)->due = clk().now_ms + ms;
    ft(t)->seq = ++clk().seq;
    return 0;
}

inline void f_timer_stop(timer *t)
{
    if (t)
        ft(t)->armed = false;
}

inline int f_timer_status(timer *t)
{
    return t && ft(t)->armed ? 1 : 0;
}

// The steady clock is the monotonic one: nothing here suspends.
inline const insp_seam fake_seam = {f_now,          f_now_tv,      f_mono,
                                    f_loop_time,    f_timer_create, f_timer_start,
                                    f_timer_stop,   f_timer_status, f_mono};

// Fires every timer due at or before ms, earliest first (starts in order).
inline void advance(long ms)
{
    for (;;) {
        fake_timer *next = nullptr;
        for (fake_timer *t : clk().timers)
            if (t->armed && t->due <= ms &&
                (!next || t->due < next->due || (t->due == next->due && t->seq < next->seq)))
                next = t;
        if (!next)
            break;
        if (next->due > clk().now_ms)
            clk().now_ms = next->due;
        next->armed = false;
        next->cb(next->data);
    }
    if (ms > clk().now_ms)
        clk().now_ms = ms;
}

}  // namespace insp_test
