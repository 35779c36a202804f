#pragma once
// Time synchronisation, older module "timesync" of loop "main": sets the
// clock from the GNSS fix and from the platform's time, writes it to the RTC
// and announces every step with EVENT_APP_TIME_SYNC.
//
// The clock holds local time of UTC+8 as its seconds (the box runs with the
// time zone UTC): GNSS time becomes clock time by adding 28800 s, the
// platform's time is taken as it is. A clock below 1441036800 is unset.
#include <ctime>

#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

// How the module reads and steps the clock and writes the RTC.
struct timesync_ops {
    time_t (*now)();
    int (*step)(time_t t);   // 0 or -1 (errno set)
    int (*rtc_write)();      // 0 when the RTC took the system clock
};

// settimeofday and "hwclock -w".
extern const timesync_ops timesync_sys_ops;
// The operations of modules created from now on (tests put a fake clock in).
void timesync_set_ops(const timesync_ops *ops);

struct module_time : module {
    int synType;          // -1 free, 1 set by the platform, 2 set by GNSS
    int syn_time;         // pending offset: platform time - clock (0: none)
    time_t stime;         // the clock just before the last setting
    int interval_time;    // ms
    struct timer *timer;
    int rtc_failed;       // the last RTC write failed: written again later
    const timesync_ops *ops;
};

void module_timesync_register();
struct module *module_timesync_create(module_info *info);

void module_gps_handler(event_app_gps_data *rec, void *data);
void module_app_handler(event *rec, void *data);
void module_app_powermode_handler(event_app_powermode *rec, void *data);
void module_remote_handler(event_proc_time_sync *rec, void *data);
void proc_timesync_timer_handler(void *data);
