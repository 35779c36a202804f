#pragma once
// The driving-behaviour inspector, proc type "proc-vyk-inspector": decoded
// vehicle signals, GNSS data, switches and supply turned into location
// reports (0x0200), driving-event records (0x0FB1) and a few vehicle-state
// events. Detectors are created from the rows of inspection_infos for the
// sections that the vehicle model's "inspection.xml" has; signal names map
// to their calc functions through `signals`.
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

struct config_array;
struct hashlist;
struct list;
struct octstr;
struct timer;
struct proc_inspector;
struct inspection;

// ------------------------------------------------------------ shared helpers

// A floating value as an unsigned field of `bits` bits (1..32): truncated
// toward zero, NaN and negatives 0, beyond 64 bits saturated, then the low
// bits kept.
uint32_t to_uint(double value, int bits);
// The flag of event number n: 1u << n below 32, else 0 (low 8 bits of n).
uint32_t event_bit(int n);
// Takes the new time into *stored when it is a set clock (above 1441036800
// s): 1; else 0 and *stored unchanged.
int _time_sync_pro(timeval *stored, const timeval *newtv);

// The clocks and timers the inspector uses, replaceable by tests (null
// restores the runtime's). Times: `now` the wall clock (s), `now_tv` the
// same with microseconds, `mono` the monotonic clock (s), `loop_time` the
// loop's time (s), `steady` the clock that no setting moves and that runs
// through a suspend too (s): a step of the wall clock is told against it.
struct insp_seam {
    time_t (*now)();
    void (*now_tv)(timeval *tv);
    double (*mono)();
    double (*loop_time)();
    timer *(*timer_create)(proc *p, void *data, timer_callback callback);
    int (*timer_start)(timer *t, int ms);
    void (*timer_stop)(timer *t);
    int (*timer_status)(timer *t);
    double (*steady)();
};
void inspector_set_seam(const insp_seam *seam);
const insp_seam *inspector_seam();

// Prefix of the inspector's two fixed paths (empty in the product; test
// builds put them in a temporary directory).
void inspector_set_root(const char *root);
const char *inspector_root();
extern const char inspector_config_file[];  // "/etc/conf/kxb/inspector_config.xml"
extern const char total_fuel_file[];         // "/cache/total_fuel_value"

// ------------------------------------------------------------ detectors

typedef void (*insp_calc_func)(proc_inspector *p, inspection *in,
                               event_proc_cansig_law_signal *e);

// The head of every detector record.
struct inspection {
    int timeout;         // ms: the period of the position and statistics detectors
    int sample_timeout;  // 200 ms ticks between two timer_func calls
    int valid;
    void (*statistic_upload_func)(proc_inspector *p, inspection *in);
    void (*position_upload_func)(proc_inspector *p, inspection *in);
    void (*ig_status)(proc_inspector *p, inspection *in, int value);
    void (*neutral_status)(proc_inspector *p, inspection *in, int value);
    void (*timer_func)(proc_inspector *p, inspection *in);
    void (*config_update)(proc_inspector *p, inspection *in, config_array *array);
};

#define INSPECTION_MAX_PARAMS 35

struct inspection_param {
    const char *signame;
    insp_calc_func func;
};

struct inspection_info {
    const char *name;
    inspection *(*create)();
    void (*load_config)(inspection *in, config_array *array);
    inspection_param params[INSPECTION_MAX_PARAMS + 1];  // ended by a null name
};

#define INSPECTION_ROWS 31
extern const inspection_info inspection_infos[INSPECTION_ROWS + 1];

struct db_ctx {
    inspection *db;
    insp_calc_func func;
};

// Namespaced: the GNSS manager has a timer_ctx of its own.
namespace insp {
struct timer_ctx {
    int count;
    inspection *in;
};
}  // namespace insp

// ------------------------------------------------------------ state record

struct tire {
    uint8_t num;
    uint16_t temp;
    uint8_t pressure;
    uint16_t pressure_extended;
};

// Last reported air-conditioner items.
struct air_status {
    uint8_t ac_status_fromer;
    uint8_t ac_mode_status_fromer;
    uint8_t ac_auto_mode_status_fromer;
    uint8_t ac_blow_rate_fromer;
    uint8_t ac_AC_mode_status_fromer;
    uint8_t ac_circle_mode_status_fromer;
    uint8_t warm_air_blower_status_fromer;
    uint8_t warm_air_temp_fromer;
    uint8_t park_ac_status_fromer;
    uint8_t park_ac_blow_rate_fromer;
    uint16_t ac_temp_fromer;
    uint16_t park_ac_temp_fromer;
    uint8_t cab_temp_fromer;
    uint8_t ac_ventilation_status_fromer;
    uint8_t park_ac_auto_status_fromer;
};

struct proc_inspector : proc {
    octstr *funcid;
    hashlist *signals;  // signal name -> list of db_ctx
    int event_time;
    int powermode;
    int ign;
    double lon, lat, altitude, course, gps_speed;
    network_state nm_state;
    int rssi;
    int use_sat_num;
    uint32_t alert_flag;
    uint32_t status;
    gps_status gps_st;
    int gps_loca_st;
    gps_rf_status rf_st;
    int power_st;
    uint8_t acc_st, lat_dir, lon_dir;
    uint8_t engine_coolant_temp;
    uint8_t engine_intake_manifold_pressure;
    uint8_t engine_intake_manifold_temp;
    uint8_t engine_oil_pressure;
    hashlist *tires;  // tire number -> tire
    uint8_t tire_now;
    uint8_t tire_extended_now;
    uint8_t extended_tire_pressure_support;
    uint64_t tire_msec_tv;  // whole monotonic seconds of the last valid tire number
    uint8_t speed_status;
    uint8_t engine_speed_status;
    double fuel;
    double total_fuel_cal;
    FILE *total_fuel_fd;
    double distance;
    double integration_distance;
    double speed;
    double engine_speed;
    double period_fuel_tmp;
    double instant_fuel_economy;
    double period_brake_distance;
    double period_retarder_distance;
    double period_fuel;
    double period_highest_speed;
    double period_highest_enginespeed;
    double catalyst_tank_level;
    double fuel_level;
    uint8_t fr_invalid;
    double period_brake_retarder_distance;
    double brake_occur_distance;
    double retarder_occur_distance;
    double brake_retarder_occur_distance;
    uint32_t brake_status;
    uint32_t db_status;
    uint32_t brake_distance_default_status;
    int stop_status;
    inspection *fatiguedriving_in;
    struct timer *timer;
    struct timer *statistic_upload_timer;
    struct timer *position_upload_timer;
    struct timer *wire_timer;
    list *ig_st_list;
    list *nl_st_list;
    list *timer_list;
    list *config_update_list;
    int torque_cfg_update;
    time_t time_sync_diff;
    int ignon_time;  // clock seconds
    int16_t coolant_temp_ignon;
    int enginestart_time;  // clock seconds
    int16_t coolant_temp_start;
    uint8_t engine_preheat_flag;
    uint8_t first_coolant_temp;
    int if_engine_start;
    double enginestart_distance;
    air_status air_state;
    double ac_temp;
    double park_ac_temp;
    uint8_t lockcan_status;
    inspection *statistic_upload;
    inspection *position_upload;
    // The statistics detector's two sampling timers (none until it sets them).
    struct timer *statistic_sample_timers[2];
};

// Bits of brake_status and brake_distance_default_status.
enum {
    INSP_BRAKE = 1u << 0,
    INSP_RETARDER = 1u << 1,
};
enum {
    INSP_DEFAULT_BRAKE = 1u << 0,
    INSP_DEFAULT_SPEED = 1u << 1,
    INSP_DEFAULT_RETARDER_DR = 1u << 2,
    INSP_DEFAULT_RETARDER_ER = 1u << 3,
    INSP_DEFAULT_RETARDER_EXR = 1u << 4,
};

void proc_module_vyk_inspector_register();
proc *proc_vyk_inspector_create();
int proc_inspector_prepare(proc *p);

// Reloads the platform settings file: 0, or 1 when it cannot be read.
int _vyk_remote_update(proc_inspector *p);
// Starts the tick (1 ms), position (2 ms) and statistics (10 ms) timers.
void inspector_start_timers(proc_inspector *p);
// The timer callbacks (data: the proc).
void proc_inspector_timer_handler(void *data);
void inspector_position_upload_timer_handler(void *data);
void inspector_statistic_upload_timer_handler(void *data);
FILE *open_total_fuel_file();

// ------------------------------------------------------------ reports

enum { EXT_EVENT_1 = 0, EXT_EVENT_2 = 1 };

#define EVENT_REPORT_HEAD 40
#define EVENT_REPORT_MAX 240

// Standard driving event `number` with data (may be null).
void _event_report(int number, proc_inspector *p, const octstr *data);
// Extended driving event: bit `number` of reserve1 (EXT_EVENT_1) or
// reserve2 (EXT_EVENT_2).
void _ext1_event_report(int number, proc_inspector *p, const octstr *data, int ext);
void _position_report(proc_inspector *p);

// ------------------------------------------------------------ monitor

struct insp_monitor {
    inspection in;
    uint8_t retarder_status;  // bit 0 er, 1 xr, 2 dr
    double speed;
    double engine_speed;
    double distance;
    double fuel_rate;
    timeval fr_tv;
    int former_timeout;
    unsigned fuel_count;  // fuel samples since the total last grew
};

inspection *insp_monitor_create();
void insp_monitor_load_config(inspection *in, config_array *array);
// Its calc functions, one per parameter of its row.
#define INSP_MONITOR_CALCS(X)                                                                    \
    X(speed) X(distance) X(fuel_rate) X(engine_speed) X(brake) X(er_retarder) X(xr_retarder)    \
    X(dr_retarder) X(coolant_temperature) X(engine_intake_manifold_pressure)                     \
    X(engine_intake_manifold_temp) X(engine_oil_pressure) X(tire_num) X(tire_temp)             \
    X(tire_pressure) X(extended_tire_pressure_support) X(tire_num_extended)                    \
    X(tire_pressure_extended_range) X(instantaneous_fuel_economy) X(catalyst_tank_level)       \
    X(fuel_level)
#define INSP_MONITOR_DECL(NAME)                                                                  \
    void insp_monitor_##NAME##_calc(proc_inspector *p, inspection *in,                            \
                                    event_proc_cansig_law_signal *e);
INSP_MONITOR_CALCS(INSP_MONITOR_DECL)
#undef INSP_MONITOR_DECL
