#pragma once
// The box's three LEDs, older module "led" of loop "main", through the Linux
// LED class: LED 0 the cellular network and the platform link, LED 1 the run
// LED (the supply range), LED 2 the GNSS state. Once the end-of-line test
// takes them, only its items change them.
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

enum LED_ST {
    LED_OFF = 0,
    LED_ON = 1,
    LED_FAST_BLINK_1 = 2,     // 100 ms on, 100 ms off
    LED_FAST_BLINK_2 = 3,     // 500 ms on, 500 ms off
    LED_LOW_BLINK = 4,        // 1000 ms on, 2000 ms off
    LED_SUPER_LOW_BLINK = 5,  // not implemented: setting it does nothing
};

struct module_io_led {
    char led_no;              // '0', '1', '2'
    char led_trigger[40];
    int led_delay_on_tim;
    int led_delay_off_tim;
    char led_state[4];
    LED_ST led_st;            // the state last written
};

struct module_ioctrl : module {
    int led_gps_no;
    int led_4g_no;
    int led_run_no;
    power_range range;
    int eol_state;            // 1 once the end-of-line test has the LEDs
    int power_state;          // last power mode
    gps_status status;        // last GNSS state
    gps_rf_status rf_st;
    module_io_led led[3];     // this module's rows of the LED table
};

void module_led_register();
struct module *module_led_create(module_info *info);
// Sets one LED; 0, or -1 (no such LED, a file that cannot be written).
int _module_led_set_status(module_ioctrl *m, int led, LED_ST st);
// The root under which "/sys/class/leds" is found; "" (default) the real one.
void led_set_sysfs_root(const char *root);
