/*
 * Defines the ids, counters and running state from which a period's usage statistics are gathered,
 * and declares the functions that work on them. One insp_statistics holds the whole state: the
 * histogram arrays sit inside it, while lamps, reported switches and mirror switches are separate
 * records reached through hash lists. The horn, washer, wiper and windows have their state
 * embedded directly. The signal handlers share one signature and are declared from a single macro
 * list, so that list is the place to add another one.
 */
#pragma once
// The Statistics detector's records (inspector_statistics.cpp): the period's
// histograms, lamps, switches and mirror switches.
#include <sys/time.h>

#include <cstdint>

#include "telematics/inspector/inspector_detectors.h"

// The ids run from 1 to 15 with 12 left out, so the number of entries is not the highest id.
enum lamps_id {
    LEFT_TURN_LIGHT = 1,
    RIGHT_TURN_LIGHT = 2,
    HAZARD_LIGHT = 3,
    HIGH_BEAM_LIGHT = 4,
    LOW_BEAM_LIGHT = 5,
    TRACTOR_FRONT_FOG_LIGHT = 6,
    REAR_FOG_LIGHT = 7,
    IMPLEMENT_MARKER_LIGHT = 8,
    BACKUP_LIGHT = 9,
    REAR_WORK_LIGHT = 10,
    RUNNING_LIGHT = 11,
    CENTER_STOP_LIGHT = 13,
    SLEEP_AREA_LIGHT = 14,
    INDOOR_LIGHT = 15,
};

// Driver window 13 to 16, driver-controlled passenger window 17 to 20,
// passenger window 21 to 24: start up, end up, start down, end down.
enum switch_item_id {
    // Ids 3 and 4 have no entry, and 13 to 24 belong to the windows although they have no names
    // here; a new item must stay clear of both wiper and window ranges.
    HORN_OPEN = 1,
    HORN_CLOSE = 2,
    WIPER_OFF = 5,
    WIPER_LOW = 6,
    WIPER_MEDIUM = 7,
    WIPER_HIGH = 8,
    WIPER_INTERVAL_1 = 9,
    WIPER_INTERVAL_2 = 10,
    WASHER_CLOSE = 11,
    WASHER_OPEN = 12,
};

enum bm_switch_id {
    BM_MOVE_UP = 1,
    BM_MOVE_DOWN = 2,
    BM_MOVE_LEFT = 3,
    BM_MOVE_RIGHT = 4,
    BM_SELECT_LEFT_OPEN = 5,
    BM_SELECT_RIGHT_OPEN = 6,
};

struct lamp {
    uint8_t num;
    uint8_t open_times, close_times;
    uint16_t open_duration;  // ms
    int former_state_cnt, former_state_tv;
    double open_tv;  // monotonic seconds; 0 closed
    uint8_t invalid;
};

struct dual_state_switch {
    uint16_t open_times, close_times;
    int former_state;
    double open_tv;
    uint16_t open_duration;
};

struct quartering_state_switch {
    uint16_t state_times[4];  // up start, up end, down start, down end
    // Slots 1 and 3 stand for the end of a movement, so an opening time has a meaning for the two
    // start slots.
    double open_tv[4];        // 0 up, 2 down
    uint16_t open_duration[4];
    int former_state;
};

struct switch_wiper_state {
    // Six slots, as many as there are wiper ids (5 to 10); the three arrays are parallel and share
    // one index.
    uint16_t times[6];
    double open_tv[6];
    uint16_t open_duration[6];
    int former_state;
};

struct switch_report {
    uint8_t switch_item_id;
    uint16_t switch_state_times, switch_open_duration;
    double switch_open_tv;
    uint8_t invalid;
};

struct switch_bm {
    uint8_t switch_id;
    uint16_t open_times, close_times, open_duration;
    double open_tv;
};

struct insp_statistics {
    // Being the first member, it has the same address as the record, which lets code given an
    // inspection pointer get back to the whole record.
    inspection in;
    uint32_t ap_buf[255];
    // Takes 255 * 255 * 2 = 130050 bytes, so the record is too large to put on a small thread
    // stack.
    uint16_t speed_enginespeed_buf[255][255];
    double speed, engine_speed;
    int engine_speed_number_cal, speed_number_cal, ap_number_cal;
    struct timer *statistics_speed_count_timer, *statistics_ap_count_timer;
    uint16_t speed_count;
    uint32_t ap_count;
    uint32_t ap_invalid_count;
    int speed_sample_period, ap_sample_period;
    struct {
        int segment_number;
        double segment_thr;
    } fuelrate_statistics;
    struct {
        int speed_segment_number;
        double speed_segment_thr;
        // As an index it is one less than the number of thresholds: three thresholds give 2, and
        // 63 is the highest value the list below can hold.
        int enginespeed_segment_number;  // index of the last threshold
        int enginespeed_thr_list[64];
    } speed_enginespeed_statistics;
    hashlist *lamps;          // lamp id -> lamp
    hashlist *lamps_str_cnt;  // signal name -> counted lamp id
    hashlist *lamps_str_tv;   // signal name -> timed lamp id
    dual_state_switch horn, washer;
    switch_wiper_state wiper;
    quartering_state_switch driver_window, driver_con_window, passenger_window;
    int bm_select_former_state;
    int bm_adjust_former_id;
    hashlist *switchreport;  // switch item id -> switch_report
    hashlist *bm_switches;   // mirror switch id -> switch_bm
    uint8_t former_turn_sig_state, current_left_command, current_right_command;
    uint8_t current_danger_alert_state;
    uint8_t left_turn_light_end_cnt, right_turn_light_end_cnt;
    uint8_t left_turn_light_start_cnt, right_turn_light_start_cnt;
    uint8_t left_turn_light_sig_val, right_turn_light_sig_val;
    timeval fr_tv;
    double fuel_rate;
    double period_fuel_tmp;
    unsigned fuel_count;  // fuel samples since the period's fuel was last taken
    int former_timeout;
};

inspection *insp_statistics_create();
void insp_statistics_load_config(inspection *in, config_array *array);

// Each name is passed to the macro given as X, so one list can produce declarations here and
// something else, such as a table, where it is expanded again.
#define INSP_STATISTICS_CALCS(X)                                                                 \
    X(db_statistics_speed_calc) X(db_statistics_engine_speed_calc) X(db_statistics_ap_calc)     \
    X(insp_statistic_fuel_rate_calc) X(db_statistics_lights_calc) X(db_statistics_hazard_calc)  \
    X(db_statistics_turn_signal_calc) X(db_statistics_left_turn_calc)                           \
    X(db_statistics_right_turn_calc) X(db_statistics_horn_calc) X(db_statistics_washer_calc)    \
    X(db_statistics_wiper_calc) X(db_statistics_driver_window_calc)                             \
    X(db_statistics_driver_con_window_calc) X(db_statistics_passenger_window_calc)              \
    X(db_statistics_bm_select_calc) X(db_statistics_bm_adjust_calc)
#define INSP_STATISTICS_DECL(NAME)                                                               \
    void NAME(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e);
INSP_STATISTICS_CALCS(INSP_STATISTICS_DECL)
#undef INSP_STATISTICS_DECL
