#pragma once
// The MCU2 link, older module "mcuinteract" on loop "main": the private CAN
// protocol with the second microcontroller on channel 2 and the heartbeat
// line to it. Wakes MCU2 and puts it to sleep with power mode, hands it the
// time, the vehicle model and the remote vehicle-control frames, resends
// unacknowledged settings, and turns its reports into events.
#include <linux/can.h>
#include <cstdint>

#include "runtime/event_types.h"
#include "runtime/rtu.h"

struct gpio;

enum info_mcu2_state {
    DEFAULT = 0,
    MCU2_ST_SLEEP = 1,
    MCU2_ST_WAKEUP = 2,
};

struct mcu2_timer_ctx {
    int interval;   // ms
    void (*action)(struct module_mcuinteract *m);
};

struct module_mcuinteract : module {
    timer *can_reopen_timer;
    timer *mcu2_info_timer;
    timer *mcu2_sleeping_timer;
    timer *mcu2_heart_timer;
    const mcu2_timer_ctx *timer_ctx;
    timer *resend_mcu2_msg_timer;
    int resend_running;        // the resend timer is armed (not inside its handler)
    gpio *master_pwm_gpio;
    int mcu2_info_sleep_timer_cnt;
    int state;                 // info_mcu2_state
    int ign_st;
    int power_st;
    int neutral_st;
    int handshake_st;
    int resume_st;
    int nm_state;
    struct {
        int mcu2;
        int can;
    } dev_get;
    int master_gpio_pwm_st;
    int can_status;
    int channel;
    int sock;
    int ifindex;
    int in_eol;
    int interval_siglight;
    timer *timer_siglight;
    timer *timer_acctrl;
    uint8_t siglight_data[8];
    uint8_t acctrl_data[8];
    int cnt_siglight;
    int cnt_acctrl;
    int mcu2_handshake;
    int power_level;
    uint8_t tsc_en_st;
    uint8_t car_model;
    int tsc_en_msg_cnt;
    int time_sync_msg_cnt;
    int car_model_msg_cnt;
    uint8_t resend;            // MCU2_RESEND_* bits
    const char *emmc_path;     // the eMMC power-off request file
};

enum {
    MCU2_RESEND_TSC_EN = 0x01,
    MCU2_RESEND_TIME = 0x02,
    MCU2_RESEND_CAR_MODEL = 0x04,
};

// Identifiers of the link (can_frame form: 29-bit ones carry CAN_EFF_FLAG).
constexpr uint32_t MCU2_ID_CMD = 1;
constexpr uint32_t MCU2_ID_TIME = 2;
constexpr uint32_t MCU2_ID_REPORT = 3;
constexpr uint32_t MCU2_ID_EXT_REPORT = 7;
constexpr uint32_t MCU2_ID_TORQUE_LIMIT = 0x8C00004A;
constexpr uint32_t MCU2_ID_DOORLOCK = 0x94FC124A;
constexpr uint32_t MCU2_ID_SIGLIGHT = 0x98FFC64A;
constexpr uint32_t MCU2_ID_ACCTRL = 0x98FF4E4A;
// Every identifier of the link, both ways, for those who must keep off them.
constexpr uint32_t MCU2_LINK_IDS[] = {MCU2_ID_CMD,          MCU2_ID_TIME,     MCU2_ID_REPORT,
                                      MCU2_ID_EXT_REPORT,   MCU2_ID_TORQUE_LIMIT,
                                      MCU2_ID_DOORLOCK,     MCU2_ID_SIGLIGHT, MCU2_ID_ACCTRL};

extern const char MCU2_UDS_IF_CONFIG[];
extern const char MCU2_EMMC_POWEROFF[];

void module_mcuinteract_register();

// The pieces below are the module's own, declared for tests and the fuzz
// target.

// A module record with its defaults, timers and the vehicle model read from
// uds_path; the GPIO line is not set up. Null on allocation failure.
module_mcuinteract *mcuinteract_new(const char *uds_path);
// The vehicle model of the UDS settings file: byte 15 of the configuration
// DID (0xFF when shorter or not hex), 2 when the key is missing.
int mcuinteract_read_car_model(const char *uds_path);
// One frame received on the link's socket.
void mcuinteract_handle_frame(module_mcuinteract *m, const can_frame *frame);
