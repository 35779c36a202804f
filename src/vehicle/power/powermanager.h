#pragma once
// The power manager ("powermanager"): arbitrates the box's devices (holders
// get and put them, owners switch them and report), turns MCU2's supply
// voltage into the debounced application and diagnostic power ranges, and
// once power mode is off and every device is off suspends the box to RAM in
// cycles until the shutdown delay has passed, then powers it off. It meets
// the rest of the system only through events and configuration keys; the
// record and the status word's layout are here for the tests.
#include <cstdint>

#include "base/gpio.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

struct list;

// Radio states: the `on` of EVENT_APP_DEV_CTRL / EVENT_APP_DEV_ST for DEV_RADIO.
enum rild_state {
    RILD_SLEEP = 0,  // asleep, kept registered so that it can wake the box
    RILD_ON = 1,     // data service
    RILD_OFF = 2,    // off: the supply is outside its normal range
};

// The `status` word of the devices, from the least significant bit up: per
// device the state its owner last reported (1 bit) and its holders (4 bits).
// It shows in the log as "dev_status = 0x%x", so the layout is fixed.
enum dev_status_bits : unsigned {
    DEV_ST_RADIO = 0,
    DEV_ST_RADIO_CNT = 1,
    DEV_ST_WLAN = 5,
    DEV_ST_WLAN_CNT = 6,
    DEV_ST_LOCATION = 10,
    DEV_ST_LOCATION_CNT = 11,
    DEV_ST_MCU2 = 15,
    DEV_ST_MCU2_CNT = 16,
    DEV_ST_CAN = 20,
    DEV_ST_CAN_CNT = 21,
    DEV_ST_RESERVE = 25,
};
constexpr unsigned DEV_CNT_MAX = 15;
static_assert(DEV_ST_CAN_CNT + 4 == DEV_ST_RESERVE && DEV_ST_RESERVE + 7 == 32,
              "the status word is 32 bits with 7 reserved at the top");

struct power_range_state {
    int cnt;              // readings of the candidate so far
    power_range current;
    power_range next;     // the candidate
};

// Switching bookkeeping of the WLAN and of the location device.
struct switched_dev {
    unsigned pending : 1;      // wanted on
    unsigned dev_opening : 1;  // a command is outstanding
    unsigned repeat : 1;       // the wanted command waits on repeat_timer
};

struct module_powermanager : module {
    int period;           // seconds from suspend to the RTC wake alarm
    struct {
        unsigned suspend : 1;   // power mode is off
        unsigned shutdown : 1;  // the final shutdown has begun, MCU2 not yet told
    } f;
    power_range_state r;      // application range
    power_range_state r_uds;  // diagnostic range
    struct {
        uint32_t status;
    } dev;
    uint32_t sd_delay;            // seconds of suspending before the power-off
    uint32_t off_time;            // wall-clock second power mode last went off
    uint32_t modem_sleep_time;    // wall-clock second the radio last went asleep
    uint32_t modem_reset_period;  // seconds of modem sleep before a radio reset
    list *wakesrc;                // wake-up source names (byte strings)
    struct timer *timer;                 // suspend retry, 2 s after a resume
    struct timer *radio_timer;           // the radio decision, on the next iteration
    struct timer *shutdown_4g_timer;     // the modem's shutdown confirmation wait
    struct timer *repeat_timer;          // repeats a WLAN / location command
    gpio *pmic_gpio;              // power-hold line (high: stay on)
    struct {
        unsigned radio_pending : 2;      // the radio state wanted
        unsigned radio_dev_opening : 1;  // a radio command is outstanding
        switched_dev wlan;
        switched_dev gps;  // the location device
    } st;
    int shutdown_4g;           // 1 once the modem has been told to shut down
    int shutdown_4g_finished;  // 1 once it confirmed or the wait expired
    double ubd_value_range[5];
};

void module_powermanager_register();
struct module *module_powermanager_create(module_info *info);

// The status word's fields.
inline unsigned dev_status_field(uint32_t status, unsigned shift, unsigned width)
{
    return (status >> shift) & ((1u << width) - 1);
}
