// The board's watchdog.
#include "base/gpio.h"
#include "base/log.h"
#include "base/sysbuf.h"
#include "vehicle/wdog/wdog.h"

void module_wdog_monitor_handler(void *data)
{
    module_wdog_monitor *m = static_cast<module_wdog_monitor *>(data);
    int ret = gpio_set_value(m->gpio_wd, m->power_level);
    if (ret < 0) {
        // Not re-armed: the hardware watchdog is left to reset the board.
        log_error("fail to feed wdog: %d", ret);
        return;
    }
    // Flipped only after a successful write. Creation drives the line to 1, so the first run
    // writes 0 at about 200 ms and the next writes 1 at about 400 ms.
    m->power_level = !m->power_level;
    // The timer is armed again by each run, so a run that returns early ends the feeding for good.
    sys_timer_start(m->wdog_timer, WDOG_FEED_MS);
}

struct module *module_wdog_create(module_info *)
{
    module_wdog_monitor *m = sysbuf_new<module_wdog_monitor>();
    m->gpio_wd = gpio_get(WDOG_GPIO);
    if (m->gpio_wd) {
        log_debug("create wdog: %d", WDOG_GPIO);
        gpio_set_output(m->gpio_wd, 1);
        gpio_set_value(m->gpio_wd, 1);
    }
    // The opposite of the level just set, so that the first run already produces an edge.
    m->power_level = 0;
    m->wdog_timer = sys_timer_create(nullptr, m, module_wdog_monitor_handler);
    sys_timer_start(m->wdog_timer, WDOG_FEED_MS);
    return m;
}

namespace {
module_info wdog_info = {"wdog", module_wdog_create};
}

void module_wdog_register()
{
    module_register(&wdog_info);
}
