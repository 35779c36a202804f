#pragma once
// The FatigueDriving detector (inspector_fatigue.cpp): up to three drivers
// who log in through the phone app, their driving and rest times, and the
// fatigue event when a driver has driven too long without enough rest.
#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "telematics/inspector/inspector_detectors.h"

struct driver_st_record {
    int fatigue;      // 1 after a fatigue event until a sufficient rest
    int fatigue_pro;  // 1 once a continuous-driving start is held
    int sign_in_st;   // 1 while logged in
    uint32_t driver_id;
    // seconds of the wall clock
    time_t fatigue_occur_time;
    time_t virtual_sign_in_time;  // start of the current continuous driving
    time_t sign_in_time;
    time_t stop_drive_time;
    time_t start_drive_time;
    time_t sign_out_time;
};

struct insp_fatigue_driving {
    inspection in;
    hashlist *driver_list;  // driver id -> driver_st_record
    int driver_cnt;         // at most 3
    uint32_t first_driver_id;
    timeval speed_tv;
    double speed;
    int stop_status;  // 1 while the vehicle counts as stopped
    double speed_thr;
    int speed_duration;
    double day_continue_drive_time, day_least_relax_time;  // seconds
    int day_start_time_h, day_start_time_m, day_start_time_s;
    double night_continue_drive_time, night_least_relax_time;
    int night_start_time_h, night_start_time_m, night_start_time_s;
};

inspection *insp_fatigue_driving_create();
void insp_fatigue_driving_load_config(inspection *in, config_array *array);
void db_fatigue_driving_speed_calc(proc_inspector *p, inspection *in,
                                   event_proc_cansig_law_signal *e);
// A driver's login (st 1) or logout (st 0), once the clock is set.
void proc_inspector_event_driver_info_handler(proc_inspector *p, inspection *in, int st,
                                              uint32_t id);
// True when the break from stop to start counts as a rest.
bool drive_has_relaxed(const insp_fatigue_driving *d, time_t stop, time_t start);
// True when driving from v to now is too long.
bool drive_is_fatigued(const insp_fatigue_driving *d, time_t v, time_t now);
