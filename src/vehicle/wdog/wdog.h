#pragma once
// The board's watchdog, older module "wdog" of loop "main": GPIO line 101
// toggled every 200 ms. It runs on loop main, so a blocked loop main stops
// the feeding and the hardware watchdog resets the board.
#include "runtime/rtu.h"

struct gpio;

constexpr int WDOG_GPIO = 101;
constexpr int WDOG_FEED_MS = 200;

struct module_wdog_monitor : module {
    gpio *gpio_wd;
    struct timer *wdog_timer;
    int power_level;   // the level written next
};

void module_wdog_register();
struct module *module_wdog_create(module_info *info);
void module_wdog_monitor_handler(void *data);
