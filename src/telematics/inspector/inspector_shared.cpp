// What every detector of the inspector shares: the field conversions, the
// event flag, the clock-set rule, the seam of clocks and timers, and the
// paths of the two fixed files.
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <string>

#include "base/log.h"
#include "base/utils.h"
#include "runtime/rtu_loop.h"
#include "runtime/rtu_timer.h"
#include "telematics/inspector/inspector.h"

const char inspector_config_file[] = "/etc/conf/kxb/inspector_config.xml";
const char total_fuel_file[] = "/cache/total_fuel_value";

namespace {

// 1441036800: 2015-09-01, a clock below it has not been set yet.
const time_t clock_set_floor = 1441036800;

time_t wall_now()
{
    return time(nullptr);
}

void wall_now_tv(timeval *tv)
{
    gettimeofday(tv, nullptr);
}

double mono_now()
{
    return time_get_sec_since_boot();
}

// The monotonic clock stops while the box is suspended; this one does not,
// so that a suspend is not taken for a step of the wall clock.
double steady_now()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const insp_seam runtime_seam = {
    wall_now, wall_now_tv, mono_now, rtu_get_time,
    sys_timer_create, sys_timer_start, sys_timer_stop, sys_timer_status, steady_now,
};

const insp_seam *seam = &runtime_seam;

std::string &root()
{
    static std::string r;
    return r;
}

}  // namespace

uint32_t to_uint(double value, int bits)
{
    if (std::isnan(value) || value <= 0.0)
        return 0;
    uint64_t v;
    // 18446744073709551616.0 is 2^64: at and beyond it the cast is undefined.
    if (value >= 18446744073709551616.0)
        v = UINT64_MAX;
    else
        v = static_cast<uint64_t>(value);
    if (bits >= 32)
        return static_cast<uint32_t>(v);
    if (bits <= 0)
        return 0;
    return static_cast<uint32_t>(v & ((1ull << bits) - 1));
}

uint32_t event_bit(int n)
{
    unsigned b = static_cast<unsigned>(n) & 0xFFu;
    return b < 32 ? 1u << b : 0u;
}

int _time_sync_pro(timeval *stored, const timeval *newtv)
{
    if (!stored || !newtv)
        return 0;
    time_t t = newtv->tv_sec + newtv->tv_usec / 1000000;
    if (t > clock_set_floor) {
        *stored = *newtv;
        return 1;
    }
    return 0;
}

void inspector_set_seam(const insp_seam *s)
{
    seam = s ? s : &runtime_seam;
}

const insp_seam *inspector_seam()
{
    return seam;
}

void inspector_set_root(const char *r)
{
    root() = r ? r : "";
}

const char *inspector_root()
{
    return root().c_str();
}

FILE *open_total_fuel_file()
{
    std::string path = root() + total_fuel_file;
    FILE *f;
    if (access(path.c_str(), F_OK) == 0) {
        f = fopen(path.c_str(), "rb+");
        if (!f)
            log_error("open total fuel file failed!!");
        return f;
    }
    log_debug("total fuel file not exist,create now!!");
    f = fopen(path.c_str(), "wb+");
    if (!f)
        log_error("create total fuel file failed!");
    return f;
}
