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
    insp_clock_mark speed_mark;
    // The clocks at the last check of the drivers: a step between two checks
    // moves the drivers' times with the clock.
    insp_clock_mark check_mark;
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

// ------------------------------------------------------------ AccidentDoubt
// The last 100 samples (20 s) of speed and lamps, taken every 200 ms while
// moving, and one 241-byte accident-doubt record at each stop.

#define ACCIDENT_DOUBT_SAMPLES 100
#define ACCIDENT_DOUBT_RECORD 241

struct insp_accident_doubt {
    inspection in;
    struct {
        uint8_t os_buf[ACCIDENT_DOUBT_SAMPLES * 2];  // {speed, status} per sample
        int current_index;                           // the newest; -1 empty
    } cache;
    int low_light, high_light, right_light, left_light;
    uint8_t speed;
};

inspection *insp_accident_doubt_create();
void insp_accident_doubt_load_config(inspection *in, config_array *array);
// The record of the ring as it stands (out: ACCIDENT_DOUBT_RECORD bytes).
void accident_doubt_report(proc_inspector *p, const insp_accident_doubt *a, time_t t,
                           uint8_t *out);
#define INSP_ACCIDENT_DOUBT_CALCS(X)                                                             \
    X(db_accident_doubt_speed_calc) X(db_accident_doubt_low_light_calc)                         \
    X(db_accident_doubt_high_light_calc) X(db_accident_doubt_right_light_calc)                  \
    X(db_accident_doubt_left_light_calc)
#define INSP_ACCIDENT_DOUBT_DECL(NAME)                                                           \
    void NAME(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e);
INSP_ACCIDENT_DOUBT_CALCS(INSP_ACCIDENT_DOUBT_DECL)
#undef INSP_ACCIDENT_DOUBT_DECL

// ------------------------------------------------------------ AirConditionerState
// Every change of the air-conditioner and heater items, reported as an
// extended driving event and as EVENT_APP_AC_INFO; the last state again on
// the executor's time-outs and the phone app's requests.

struct insp_air_conditioner_state {
    inspection in;
    remote_ctrl_id former_ac_mode_id;  // last mode command identifier posted
};

inspection *insp_air_conditioner_state_create();
void insp_air_conditioner_state_load_config(inspection *in, config_array *array);
#define INSP_AC_PARAMS(X)                                                                        \
    X(ac_status) X(ac_mode_status) X(ac_auto_mode_status) X(ac_blow_rate) X(ac_AC_mode_status) \
    X(ac_circle_mode_status) X(warm_air_blower_status) X(warm_air_temp) X(park_ac_status)      \
    X(park_ac_blow_rate) X(ac_temp) X(park_ac_temp) X(cab_temp) X(ac_ventilation_status)       \
    X(park_ac_auto_status)
#define INSP_AC_DECL(NAME)                                                                       \
    void db_air_conditioner_##NAME##_calc(proc_inspector *p, inspection *in,                     \
                                          event_proc_cansig_law_signal *e);
INSP_AC_PARAMS(INSP_AC_DECL)
#undef INSP_AC_DECL
void proc_vyk_inspector_event_sdcv_report_handler(proc_inspector *p, ac_type type);
void proc_vyk_inspector_tsc_timeout_handler(proc_inspector *p, remote_ctrl_id id);
