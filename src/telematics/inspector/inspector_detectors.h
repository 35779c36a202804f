#pragma once
// The inspector's driving-event and vehicle-state detectors: their records,
// create and load_config functions (the rows of inspection_infos) and calc
// functions, and the rules they share. Files: inspector_rapid.cpp,
// inspector_timed.cpp (long idle, over-speed, engine over-speed),
// inspector_neutral.cpp, inspector_engine.cpp, inspector_parking.cpp,
// inspector_tires.cpp, inspector_states.cpp, inspector_torque.cpp,
// inspector_ota.cpp; inspector_rules.cpp the shared rules.
#include <sys/time.h>

#include <cstdint>

#include "telematics/inspector/inspector.h"

struct hashlist;

// ------------------------------------------------------------ shared rules

// The last sample a timed measurement took: its wall time and the steady
// clock when it came (s; steady 0: none yet).
struct insp_clock_mark {
    double wall;
    double steady;
};

namespace insp {

const char *name(proc_inspector *p);
inline bool is_default(const event_proc_cansig_law_signal *e)
{
    return e->st == CANSIG_DEFAULT;
}
inline bool is_normal(const event_proc_cansig_law_signal *e)
{
    return e->st == CANSIG_NORMAL;
}
// Seconds from `from` to `to`, microseconds included.
double dt(const timeval &from, const timeval &to);
// The clock-set rule: a stored time below the set-clock floor takes a set
// sample time; true then, and the sample is evaluated no further.
bool clock_set(timeval *stored, const timeval &tv);
// A sample before the stored time (the clock stepped back) restarts the
// measurement there: true then, and the sample is evaluated no further.
// Without it every sample of the step would count a negative time and the
// stored time would never be replaced.
bool restart_if_back(timeval *stored, const timeval &tv);
// A timed measurement keeps the sample time of its start and marks each
// sample it takes. Every later sample first meets timing_restarted: a
// sample not on the start's clock restarts the measurement there (true
// then, and the sample is evaluated no further). Not on its clock: the
// clock-set rule took it, it lies before the start (the clock stepped back),
// or the wall clock reached it from the last sample far sooner than the
// steady clock did (stepped forward). The condition's time then counts from
// the step.
void timing_start(timeval *start, insp_clock_mark *mark, const timeval &tv);
bool timing_restarted(timeval *start, insp_clock_mark *mark, const timeval &tv);
// Seconds the wall clock moved beyond the steady clock from a mark to now
// (negative: it moved less), and whether that is a step of the clock and no
// lag of the samples; the mark then moves to now.
double clock_step(insp_clock_mark *mark, double wall, double steady);
bool is_clock_step(double step);
// The steady clock now (s); a sample's time in seconds.
double steady_now();
double seconds(const timeval &tv);
// The end-time rule: end less the time-sync difference when only the end
// follows the clock setting; a negative duration (clock set back) is 0.
int64_t end_duration(const proc_inspector *p, int64_t end, int64_t start);
// A value as a whole number: truncated, saturated to int, NaN 0.
int whole(double v);
// Seconds or milliseconds of a setting as an unsigned count, saturated.
uint32_t count32(double v);
// Equal values, NaN equal to NaN (a stuck NaN is no change).
bool same(double a, double b);
// Standard event n with one 16-bit big-endian value.
void event_u16(proc_inspector *p, int n, uint32_t v);
// Per-model and platform keys: true and *out set when present and readable.
bool key_int(config_array *a, const char *key, int *out);
bool key_double(config_array *a, const char *key, double *out);
// Valid tire numbers 16 k .. 16 k + 3 for k 0..5 (truncated): the number, or -1.
int tire_number(double v);

}  // namespace insp

// The stop state kept by Parking. Every change of the inspector's
// `stop_status` goes through here; a detector that acts on the vehicle being
// stopped (the accident-doubt records) reads p->stop_status at its samples.
void inspector_stop_status_set(proc_inspector *p, int stopped);

// db_status bits.
enum {
    INSP_DB_RAPID_ACCEL = 1u << 0,
    INSP_DB_RAPID_DECEL = 1u << 1,
};

// ------------------------------------------------------------ records

struct insp_rapid_acdecel {
    inspection in;
    double accel;
    double speed_start, speed_middle;
    timeval tv;
    int count;
    int v;
    int resolution;
    int vcount;
    double accel_h, accel_l;
    double speed_h, speed_l;
};

struct insp_long_idle {
    inspection in;
    double speed, engine_speed;
    uint32_t time;
    timeval tv;
    insp_clock_mark tv_mark;
    int li_occur_time;
    int report_occur_time;
    double li_occur_fuel;
    uint8_t signal;  // bit 0 speed, bit 1 engine speed: last value default
    uint32_t timeout;
    double speed_thr;
    double engine_speed_thr;
};

struct insp_neutral_glide {
    inspection in;
    uint8_t signal;  // bit 0 speed, bit 1 gear or neutral switch, bit 2 clutch
    int gear_neutral_occur;
    timeval gear_frist_time;
    insp_clock_mark gear_frist_mark;
    double gear_duration;
    int gear_neutral_flag;
    int clutch_pressed_occur;
    timeval clutch_frist_time;
    insp_clock_mark clutch_frist_mark;
    double clutch_duration;
    int clutch_pressed_flag;
    double speed_now;
    double speed_thr;
    int speed_valid_flag;
    int event_occur_time;
};

struct insp_neutral_alert {
    inspection in;
    int ig_st;
    int neutral_st;
    int alert;
    int vehicle_nature;
    uint8_t signal;  // bit 0 speed, bit 1 engine speed
    double speed;
    double enginespeed;
};

struct insp_over_speed {
    inspection in;
    int os_occur_time;
    int report_occur_time;
    int over_speed;
    double speed;
    timeval os_time;
    insp_clock_mark os_mark;
    double speed_thr;
    uint32_t os_duration;
};

struct insp_engine_start {
    inspection in;
    double engine_speed;
    double engine_speed_thr;
    int ig_st;
};

struct insp_engine_super_speed {
    inspection in;
    timeval ess_tv;
    insp_clock_mark ess_mark;
    double engine_speed;
    int engine_super_speed;
    uint32_t ess_occur_time;
    uint32_t report_occur_time;
    double engine_speed_thr;
    double super_duration;
};

struct insp_engine_temperature {
    inspection in;
    int ig_st;
    uint8_t signal;  // bit 0 coolant, bit 1 intake
    double engine_coolant_temperature;
    double engine_intake_temperature;
};

struct insp_fuel_leakage_alert {
    inspection in;
    int fuel_leakage_alert;
};

struct insp_parking_boom {
    inspection in;
    double engine_speed, speed, ap;
    int gear;        // 0 neutral
    uint8_t signal;  // bit 0 speed, 1 engine speed, 2 accelerator, 3 gear
    double engine_speed_thr;
    double speed_thr;
    double boom_duration;
    double start_time;  // loop time
    insp_clock_mark start_mark;
};

struct insp_parking {
    inspection in;
    timeval speed_tv;
    insp_clock_mark speed_mark;
    double speed;
    int stop_status;
    double speed_thr;
    int speed_duration;
};

struct insp_engine_coolant_temp {
    inspection in;
    timeval tv;
    double engine_coolant_temp;
    uint8_t alert_flag;
    double engine_coolant_temp_thr;
};

struct insp_engine_oil_pressure {
    inspection in;
    timeval tv;
    double engine_oil_pressure;
    uint8_t alert_flag;
    double engine_oil_pressure_h;
    double engine_oil_pressure_l;
};

struct tire_temp {
    uint8_t num;
    uint8_t alert_flag;
    double tire_temp;
    timeval tv;
};

struct insp_tire_temp {
    inspection in;
    double tire_temp_thr;
    hashlist *tires;  // tire number -> tire_temp
    uint8_t now;      // 255 none
};

struct tire_pressure {
    uint8_t num;
    uint8_t alert_flag;  // 2 no alarm, 1 over, 3 under, others as received
    double detection;
    timeval tv;
};

struct insp_tire_pressure {
    inspection in;
    hashlist *tires;  // tire number -> tire_pressure
    uint8_t now;
    double tire_pressure_h;  // read, not used by the rule
    double tire_pressure_l;
};

struct insp_tire_gasleak {
    inspection in;
    uint8_t tire_state[12];  // bit n % 8 of byte n / 8: tire n leaking
    uint8_t now;
};

// ParkingBrake, TrailerParkingBrake, ReverseGearSwitch.
struct insp_switch_state {
    inspection in;
    double status;
};
typedef insp_switch_state insp_parking_brake;
typedef insp_switch_state insp_trailer_parking_brake;
typedef insp_switch_state insp_reverse_gear;

struct insp_navinfo {
    inspection in;
    uint8_t status;
};

struct insp_door {
    inspection in;
    uint8_t driver : 1;  // 1 open
    uint8_t passenger : 1;
    uint8_t first_report : 1;
};

struct insp_torque_feedback {
    inspection in;
    uint8_t torque_thr;  // limit in percent + 125; 250 checking off
    uint8_t alert_flag;
    int32_t allow_flag;
    uint32_t trigger_times;
    int32_t wait_time;   // minutes
    int32_t wait_count;  // samples since the last alert
    double torque_thr_real;
    int cfg_update_wait;
};

struct insp_OTA_vehicle_info {
    inspection in;
    double distance;
    veh_property_status gear_neutral_st;
    veh_property_status parking_brake_st;
    veh_property_status vechicle_moving_st;
    veh_property_status engine_running_st;
    double speed_thr;
    double engine_speed_thr;
    uint8_t distance_cnt;
};

struct insp_vehicle_move_stat {
    inspection in;
    uint8_t former_state;
    double speed_thr;
    double eng_speed_thr;
    double speed, eng_speed;
};

struct insp_cruise_stat {
    inspection in;
    uint8_t status;
};

// ------------------------------------------------------------ rows

#define INSP_CALC(NAME)                                                                          \
    void NAME(proc_inspector *p, inspection *in, event_proc_cansig_law_signal *e);
#define INSP_ROW(NAME)                                                                           \
    inspection *NAME##_create();                                                                 \
    void NAME##_load_config(inspection *in, config_array *array);

INSP_ROW(insp_rapid_accel)
INSP_ROW(insp_rapid_decel)
INSP_ROW(insp_long_idle)
INSP_ROW(insp_neutral_glide)
INSP_ROW(insp_neutral_alert)
INSP_ROW(insp_over_speed)
INSP_ROW(insp_engine_start)
INSP_ROW(insp_engine_super_speed)
INSP_ROW(insp_engine_temperature)
INSP_ROW(insp_fuel_leakage_alert)
INSP_ROW(insp_parking_boom)
INSP_ROW(insp_parking)
INSP_ROW(insp_engine_coolant_temp)
INSP_ROW(insp_engine_oil_pressure)
INSP_ROW(insp_tire_temp)
INSP_ROW(insp_tire_pressure)
INSP_ROW(insp_parking_brake)
INSP_ROW(insp_trailer_parking_brake)
INSP_ROW(insp_reverse_gear)
INSP_ROW(insp_navinfo)
INSP_ROW(insp_vehicle_move_stat)
INSP_ROW(insp_cruise_stat)
INSP_ROW(insp_torque_feedback)
INSP_ROW(insp_door)
INSP_ROW(insp_tire_gasleak)
INSP_ROW(insp_OTA_vehicle_info)

INSP_CALC(db_rapid_accel_speed_calc)
INSP_CALC(db_rapid_decel_speed_calc)
INSP_CALC(db_long_idle_speed_calc)
INSP_CALC(db_long_idle_engine_speed_calc)
INSP_CALC(db_neutral_glide_speed_calc)
INSP_CALC(db_neutral_glide_gear_calc)
INSP_CALC(db_neutral_glide_clutch_calc)
INSP_CALC(db_neutral_glide_neutral_switch_calc)
INSP_CALC(db_neutral_alert_speed_calc)
INSP_CALC(db_neutral_alert_engine_speed_calc)
INSP_CALC(db_over_speed_speed_calc)
INSP_CALC(db_engine_start_engine_speed_calc)
INSP_CALC(db_engine_super_speed_engine_speed_calc)
INSP_CALC(db_engine_temperature_coolant_temperature_calc)
INSP_CALC(db_engine_temperature_intake_temperature_calc)
INSP_CALC(db_fuel_leakage_alert_fuelleakage_calc)
INSP_CALC(db_parking_boom_speed_calc)
INSP_CALC(db_parking_boom_engine_speed_calc)
INSP_CALC(db_parking_boom_gear_calc)
INSP_CALC(db_parking_boom_ap_calc)
INSP_CALC(db_parking_boom_neutral_switch_calc)
INSP_CALC(db_parking_speed_calc)
INSP_CALC(db_engine_coolant_temp_coolant_temperature_calc)
INSP_CALC(db_engine_oil_pressure_engine_oil_pressure_calc)
INSP_CALC(db_tire_temp_tire_num_calc)
INSP_CALC(db_tire_temp_tire_temp_calc)
INSP_CALC(db_tire_pressure_tire_num_calc)
INSP_CALC(db_tire_pressure_tire_pressure_threshold_detection_calc)
INSP_CALC(db_parking_brake_parking_brake_calc)
INSP_CALC(db_trailer_parking_brake_trailer_parking_brake_calc)
INSP_CALC(db_reverse_gear_reverse_gear_switch_calc)
INSP_CALC(db_navinfo_nav_info_status_calc)
INSP_CALC(db_vehicle_move_stat_speed_calc)
INSP_CALC(db_vehicle_move_stat_engine_speed_calc)
INSP_CALC(db_cruise_stat_cruise_ctrl_calc)
INSP_CALC(db_torque_feedback_torque_feedback_calc)
INSP_CALC(db_door_door_driver_calc)
INSP_CALC(db_tire_gasleak_tire_num_calc)
INSP_CALC(db_tire_gasleak_tire_status_calc)
INSP_CALC(db_OTA_vehicle_info_distance_calc)
INSP_CALC(db_OTA_vehicle_info_gear_calc)
INSP_CALC(db_OTA_vehicle_info_parking_brake_calc)
INSP_CALC(db_OTA_vehicle_info_speed_calc)
INSP_CALC(db_OTA_vehicle_info_engine_speed_calc)

#undef INSP_CALC
#undef INSP_ROW

// NeutralGlide's evaluation (also run by its NPARK hook).
void db_neutral_glide_calc(proc_inspector *p, insp_neutral_glide *ng);
// TorqueFeedback's settings from the merged configuration.
void insp_torque_feedback_reload(insp_torque_feedback *t);
