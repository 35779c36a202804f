// Time synchronisation.
#include <cerrno>
#include <cstring>
#include <sys/time.h>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "vehicle/time/timesync.h"

namespace {

constexpr time_t CLOCK_SET_MIN = 1441036800;   // below: the clock is unset
// Adding LOCAL_OFFSET gives CLOCK_SET_MIN: 1441008000 + 28800 = 1441036800. A fix that passes this
// limit therefore yields a clock that clock_set accepts, so change the three values together.
constexpr time_t GPS_TIME_MIN = 1441008000;    // the same instant in UTC
constexpr time_t LOCAL_OFFSET = 28800;         // UTC+8
constexpr int DEFAULT_INTERVAL_MS = 14400000;  // 4 hours

time_t sys_now()
{
    return time(nullptr);
}

int sys_step(time_t t)
{
    struct timeval tv {};
    tv.tv_sec = t;
    return settimeofday(&tv, nullptr);
}

int sys_rtc_write()
{
    return system_call_with_check("hwclock -w") == 0 ? 0 : -1;
}

// Read when a module is created, which then keeps the pointer in m->ops: a replacement table has
// to outlive the modules made with it.
const timesync_ops *current_ops = &timesync_sys_ops;

bool clock_set(module_time *m)
{
    return m->ops->now() >= CLOCK_SET_MIN;
}

// Writes the system clock to the RTC and, given the clock before the step
// (0: none), announces the step. The announcement does not wait for the RTC:
// the clock has moved either way. 0, or -1 when the RTC write failed.
int _module_time_sync(module_time *m, time_t now, time_t prev)
{
    int rc = 0;
    if (m->ops->rtc_write() != 0) {
        log_error("set rtc clock failed!!");
        // Remembered so that pending_rtc writes again at the next resume or power-off.
        m->rtc_failed = 1;
        rc = -1;
    } else {
        m->rtc_failed = 0;
    }
    if (prev != 0) {
        event_app_time_sync rec{};
        rec.raw_time = prev;
        rec.diff = now - prev;
        event_post<EVENT_APP_TIME_SYNC>(rec);
    }
    // Read again after the RTC write, so the logged time can be later than the value stepped to.
    time_t t = m->ops->now();
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        log_warning("convert time failed.");
        memset(&tm, 0, sizeof tm);
    }
    log_info("sync time is %4d%02d%02d%02d%02d%02d.diff time =%d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(prev ? now - prev : 0));
    return rc;
}

// Steps the clock to t; false (logged) when the kernel refuses.
bool step_clock(module_time *m, time_t t)
{
    if (m->ops->step(t) != 0) {
        log_error("set system clock to %ld failed: %s", static_cast<long>(t), strerror(errno));
        return false;
    }
    return true;
}

// A platform offset still pending or an RTC write that failed: the RTC takes
// the clock as it is now, without an announcement (the clock did not move).
void pending_rtc(module_time *m)
{
    if (m->syn_time == 0 && !m->rtc_failed)
        return;
    // On failure syn_time is kept and rtc_failed is set, so the next resume or power-off tries
    // again.
    if (_module_time_sync(m, m->ops->now(), 0) == 0)
        m->syn_time = 0;
    else
        log_error("rtc re-sync failed!!");
}

}  // namespace

const timesync_ops timesync_sys_ops = {sys_now, sys_step, sys_rtc_write};

void timesync_set_ops(const timesync_ops *ops)
{
    current_ops = ops ? ops : &timesync_sys_ops;
}

void module_gps_handler(event_app_gps_data *rec, void *data)
{
    module_time *m = static_cast<module_time *>(data);
    if (rec->st != 1 || rec->gps_time < GPS_TIME_MIN)
        return;
    // The handlers of loop main after this one see the local time.
    rec->gps_time += LOCAL_OFFSET;
    // Once a source has set the clock, fixes are ignored until the timer puts synType back to -1;
    // a clock below the limit is set all the same. The offset is added before this check, so later
    // handlers get local time even when the clock is kept.
    if (m->synType != -1 && clock_set(m))
        return;
    // Taken before the step, which destroys the old value: going from 1500000000 to 1500000060,
    // the announcement carries raw_time 1500000000 and diff 60.
    m->stime = m->ops->now();
    if (!step_clock(m, rec->gps_time))
        return;
    int rc = _module_time_sync(m, rec->gps_time, m->stime);
    // Started even after a failed RTC write: the system clock has moved, and pending_rtc still
    // owes only the RTC its copy.
    sys_timer_start(m->timer, m->interval_time);
    m->synType = 2;
    if (rc == 0)
        log_debug("module[%s]: GPS sync time success", m->name);
    else
        log_error("rtc sync by gps failed!!");
}

void module_remote_handler(event_proc_time_sync *rec, void *data)
{
    module_time *m = static_cast<module_time *>(data);
    // Platform time is already clock time, so it is held against the local limit and gets no
    // offset.
    if (rec->time < CLOCK_SET_MIN)
        return;
    if (m->synType == -1 || !clock_set(m)) {
        m->stime = m->ops->now();
        // A refused step leaves synType as it was and posts no event, so a later message can try
        // again.
        if (!step_clock(m, rec->time))
            return;
        if (_module_time_sync(m, rec->time, m->stime) != 0)
            log_error("rtc sync by remote failed!!");
        sys_timer_start(m->timer, m->interval_time);
    }
    event_post_bare<EVENT_EXPORT_CACHES_PROC>();
    if (m->synType == -1) {
        m->synType = 1;
        log_debug("module[%s]: 3g sync time success", m->name);
    } else {
        // With a source already in place the difference is only recorded: platform time 1500000010
        // against a clock of 1500000000 gives 10, which makes pending_rtc write the RTC but does
        // not step the clock. If an unset clock was stepped just above, the difference is about 0.
        m->syn_time = static_cast<int>(rec->time - m->ops->now());
        log_debug("module[%s]: p->syn_time = %d  ", m->name, m->syn_time);
    }
}

void proc_timesync_timer_handler(void *data)
{
    module_time *m = static_cast<module_time *>(data);
    // Lets whichever source reports next set the clock; the clock itself is not touched here.
    m->synType = -1;
    log_debug("To the time of gps sync timer,p->synType change to [%d]", m->synType);
    sys_timer_start(m->timer, m->interval_time);
}

void module_app_powermode_handler(event_app_powermode *rec, void *data)
{
    module_time *m = static_cast<module_time *>(data);
    if (rec->on == 1) {
        // Power-off stops the timer but keeps synType. Without this restart the source would stay
        // locked with no timer to release it; a free source needs none.
        if (m->synType != -1) {
            log_debug("powermode resume,start the gps sync timer");
            sys_timer_start(m->timer, m->interval_time);
        }
    } else if (rec->on == 0) {
        log_debug("powermode off,stop the gps sync timer");
        sys_timer_stop(m->timer);
        pending_rtc(m);
    }
}

void module_app_handler(event *, void *data)
{
    pending_rtc(static_cast<module_time *>(data));
}

struct module *module_timesync_create(module_info *)
{
    module_time *m = sysbuf_new<module_time>();
    m->ops = current_ops;
    m->synType = -1;
    m->interval_time = DEFAULT_INTERVAL_MS;
    int minutes;
    // The setting is in minutes: 240 gives 14400000 ms, the same as the default. The product has
    // to fit an int, which holds up to 35791 minutes.
    if (config_manager_get_value_int(octstr_imm("gpstimesync.interval"), &minutes) == 0)
        m->interval_time = minutes * 60000;
    log_debug("gps time sync interval is %ds", m->interval_time / 1000);
    // Created idle; the first successful clock setting starts it.
    m->timer = sys_timer_create(nullptr, m, proc_timesync_timer_handler);
    event_subscribe<EVENT_APP_GPS_DATA, module_gps_handler>(m);
    event_register(EVENT_APP_RESUME, module_app_handler, m);
    event_subscribe<EVENT_APP_POWERMODE, module_app_powermode_handler>(m);
    event_subscribe<EVENT_PROC_TIME_SYNC, module_remote_handler>(m);
    return m;
}

namespace {
module_info timesync_info = {"timesync", module_timesync_create};
}

void module_timesync_register()
{
    module_register(&timesync_info);
}
