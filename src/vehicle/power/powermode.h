#pragma once
// Power mode ("powermode") and the application state ("appsys"): the two
// older modules of loop "main" that decide when the box is awake. Power mode
// is the only source of EVENT_APP_POWERMODE; appsys holds the CAN device
// while power mode is on, and radio, location and WLAN while power mode is on
// and the supply is usable. Neither has a callable interface beyond its
// registration; the records and handlers are here for the tests that drive
// them in-process.
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

enum powermode {
    POWERMODE_OFF = 0,
    POWERMODE_ON = 1,
};

struct module_powermode : module {
    sw_val sw_on;            // last ignition state; SW_MIN until the first report
    int nm_state;            // last network_state from MCU2; 0 until the first
    int radio_sleep;         // 1 when the radio last reported RILD_SLEEP; kept only
    int wait_sleep_timeout;  // minutes of the countdown (powermode.wait_minutes)
    int powermode;           // the state last posted
    int in_eol;              // 1 once the end-of-line test started
    struct timer *timer;            // the countdown, 5 s a tick
};

struct module_appsys : module {
    int powermode;       // last power mode seen
    power_range range;   // last application power range seen
    int dev_on;          // 1 while holding radio, location and WLAN
    int can_on;          // 1 while holding the CAN device
};

// Registrations of the older modules (create order is registration order).
void module_powermode_register();
void module_appsys_register();

struct module *module_powermode_create(module_info *info);
struct module *module_appsys_create(module_info *info);
// One tick of the sleep countdown (the countdown timer's handler).
void module_powermode_timer_handler(void *data);
