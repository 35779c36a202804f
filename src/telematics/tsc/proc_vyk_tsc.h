#pragma once
// The remote vehicle-control executor, proc type "proc-vyk-tsc": the
// platform's torque, speed, door, signal-light and air-conditioner commands
// (EVENT_APP_VYK_REMOTE_CTRL) turned into the 8-byte frames that the MCU2
// link sends (TSC1, door lock, SDCV, SDCV_2), with the repetitions, the
// persisted limits and the comfort commands' feedback time-out.
#include <cstdint>

#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

struct hashlist;
struct timer;

// The executor's names of the commands: the catalogue's numbers.
constexpr remote_ctrl_id SIG_LIGHT_BLINK = SIG_LIGHT_BLINK_ID;
constexpr remote_ctrl_id DOOR_CONTROL = DOOR_CONTROL_ID;
constexpr remote_ctrl_id AIR_CONDITIONER_CONTROL = AIR_CONDITIONER_CONTROL_ID;
constexpr remote_ctrl_id AIR_CONDITIONER_MODE_CONTROL = AIR_CONDITIONER_MODE_CONTROL_ID;
constexpr remote_ctrl_id AIR_CONDITIONER_BLOW_RATE_CONTROL = AIR_CONDITIONER_BLOW_RATE_CONTROL_ID;
constexpr remote_ctrl_id AIR_CONDITIONER_TEMP_CONTROL = AIR_CONDITIONER_TEMP_CONTROL_ID;
constexpr remote_ctrl_id AIR_CONDITIONER_CIRCLE_CONTROL = AIR_CONDITIONER_CIRCLE_CONTROL_ID;
constexpr remote_ctrl_id SET_TORQUE_LIMIT = SET_TORQUE_LIMIT_ID;
constexpr remote_ctrl_id DIS_TORQUE_LIMIT = DIS_TORQUE_LIMIT_ID;
constexpr remote_ctrl_id SET_SPEED_LIMIT = SET_SPEED_LIMIT_ID;
constexpr remote_ctrl_id DIS_SPEED_LIMIT = DIS_SPEED_LIMIT_ID;
constexpr remote_ctrl_id AIR_CONDITIONER_COMPRESSOR_CONTROL =
    AIR_CONDITIONER_COMPRESSOR_CONTROL_ID;
constexpr remote_ctrl_id AIR_CONDITIONER_AUTO_CONTROL = AIR_CONDITIONER_AUTO_CONTROL_ID;
constexpr remote_ctrl_id AIR_CONDITIONER_DEFROST_CONTROL = AIR_CONDITIONER_DEFROST_CONTROL_ID;
constexpr remote_ctrl_id WARM_AIR_CONTROL = WARM_AIR_CONTROL_ID;
constexpr remote_ctrl_id WARM_AIR_TEMP_CONTROL = WARM_AIR_TEMP_CONTROL_ID;
constexpr remote_ctrl_id PARK_AIR_CONTROL = PARK_AIR_CONTROL_ID;
constexpr remote_ctrl_id PARK_AIR_TEMP_CONTROL = PARK_AIR_TEMP_CONTROL_ID;
constexpr remote_ctrl_id PARK_AIR_BLOW_RATE_CONTROL = PARK_AIR_BLOW_RATE_CONTROL_ID;
constexpr remote_ctrl_id PARK_AIR_AUTO_CONTROL = PARK_AIR_AUTO_CONTROL_ID;
constexpr remote_ctrl_id AIR_CONDITIONER_ONE_KEY_VENTILATION =
    AIR_CONDITIONER_ONE_KEY_VENTILATION_ID;

// Which comfort frame the current command filled. Namespaced: the MCU2
// link's states have a DEFAULT of their own.
namespace tsc {
enum remote_ctr_msg_name {
    DEFAULT = 0,
    SDCV = 1,
    SDCV_2 = 2,
};
}  // namespace tsc

// TSC1 (torque/speed control); multi-byte fields little-endian.
struct vyk_can_fm_tsc {
    uint8_t ocm : 2;   // override control mode
    uint8_t rscc : 2;
    uint8_t ocmp : 2;
    uint8_t resv : 2;  // always set
    uint8_t speed_limit[2];
    uint8_t torque_limit;
    uint8_t reserve[4];
};

// SDCV: signal lights and air conditioner.
struct vyk_can_fm_sdcv {
    uint8_t driver_side_rd_light : 2;
    uint8_t passeg_side_rd_light : 2;
    uint8_t cab_interior_light : 2;
    uint8_t search_vehicle : 2;
    uint8_t remote_operation_status : 2;
    uint8_t warm_air_blower : 2;
    uint8_t warm_air_temp : 4;
    uint8_t reserve2 : 2;
    uint8_t ac_on_off : 2;
    uint8_t ac_mode_control : 4;
    uint8_t ac_auto_mode : 2;
    uint8_t ac_blow_rate : 4;
    uint8_t ac_AC_mode_control : 2;
    uint8_t ac_circle_mode : 2;
    uint8_t park_air_on_off : 2;
    uint8_t park_air_blow_rate : 4;
    uint8_t regulate_ac_temp;
    uint8_t park_ac_temp;
    uint8_t reserve3;
};

// SDCV_2: temperatures (0.03125 K per bit), ventilation, parking auto mode.
struct vyk_can_fm_sdcv_2 {
    uint8_t hr_temp_regulation_command[2];
    uint8_t park_ac_hr_temp_regulation_command[2];
    uint8_t ac_ventilation_control : 2;
    uint8_t park_ac_auto_mode_control_command : 2;
    uint8_t reserve1 : 4;
    uint8_t reserve2[3];
};

static_assert(sizeof(vyk_can_fm_tsc) == 8 && sizeof(vyk_can_fm_sdcv) == 8 &&
                  sizeof(vyk_can_fm_sdcv_2) == 8,
              "the frames are 8 bytes");

// One command waiting for its feedback.
struct timeout_ctx {
    remote_ctrl_id id;
    int count;          // ticks so far
    int timeout_count;  // ticks allowed
};

struct vyk_ctrl_mode {
    uint8_t engine_speed_st : 1;  // speed limitation on
    uint8_t torque_st : 1;        // torque limitation on
    uint8_t torque_send_en : 1;   // TSC1 sending enabled
    uint8_t door_control : 3;     // door command code (4 lock, 5 unlock)
    uint8_t resv : 2;
};

struct proc_vyk_tsc : proc {
    struct timer *timer;                 // TSC1 repetition
    struct timer *timer_doorlock;        // door-lock repetition
    struct timer *ac_ctrl_timeout_timer; // 200 ms feedback tick
    int interval;                        // ms
    int interval_doorlock;               // ms
    tsc::remote_ctr_msg_name msg_type;
    int cnt_doorlock;
    int cnt_tsc;
    int remote_ctrl_timeout;             // ms
    int channel;
    hashlist *timeout_list;              // remote_ctrl_id -> timeout_ctx
    vyk_ctrl_mode ctrl_mode;
    vyk_can_fm_sdcv remote_control;
    vyk_can_fm_sdcv_2 remote_control_ac;
    int speed_limit;
    int torque_limit;                    // percent + 125
    int limit_en;
    int powermode;
    int can_status;
    int test_st;
    uint8_t torque_limit_4g_en;
    uint8_t torque_limit_4g_value;       // percent + 125
    uint8_t torque_limit_4g_state;
    int stop_send;
};

void proc_module_vyk_tsc_register();
proc *proc_vyk_tsc_create();
int proc_vyk_tsc_prepare(proc *p);

// The handlers, reachable by the in-process tests and the fuzz target.
void proc_vyk_tsc_timer_handler(void *data);
void proc_vyk_tsc_timer_doorlock_handler(void *data);
void proc_vyk_tsc_timeout_handler(void *data);
void proc_vyk_tsc_remote_ctrl_handler(event_vyk_remote_ctrl *e, proc *p);
void proc_vyk_ac_resp_info_handler(event_app_ac_info *e, proc *p);
// The TSC1 frame as it would be posted now (limit_en and data).
event_app_vyk_torque_limit proc_vyk_tsc_frame(const proc_vyk_tsc *t);
// Both comfort frames to their resting values.
void proc_vyk_tsc_reset_comfort(proc_vyk_tsc *t);

// The platform settings file read for "remote_control_timeout"; null (the
// default) is "/etc/conf/kxb/inspector_config.xml". For tests.
void proc_vyk_tsc_set_inspector_file(const char *path);
