// The application state: the system's own device holder. While power mode is
// on it holds the CAN device; while power mode is on and the supply is in a
// usable range it holds radio, location and WLAN, always together.
#include "vehicle/power/powermode.h"

#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"

namespace {

// Requested and released in this order.
constexpr dev_type three_devs[] = {DEV_RADIO, DEV_LOCATION, DEV_WLAN};

template <int ID>
void dev_request(dev_type type)
{
    event_app_dev e{};
    e.type = type;
    e.name = octstr_imm("appsys");
    event_post<ID>(e);
}

// The flags change before the posts: what the posts reach may come back here.
void dev_get_three(module_appsys *as)
{
    as->dev_on = 1;
    for (dev_type t : three_devs)
        dev_request<EVENT_APP_DEV_GET>(t);
}

void dev_put_three(module_appsys *as, const char *why)
{
    log_debug("%s", why);
    as->dev_on = 0;
    for (dev_type t : three_devs)
        dev_request<EVENT_APP_DEV_PUT>(t);
}

bool range_usable(power_range r)
{
    return r == POWER_RANGE_NORMAL || r == POWER_RANGE_HIGH;
}

void module_appsys_event_powermode_handler(event_app_powermode *e, void *data)
{
    module_appsys *as = static_cast<module_appsys *>(data);
    if (e->on == as->powermode)
        return;
    as->powermode = e->on;
    int on = e->on;
    if (on && !as->can_on) {
        log_debug("appsys==powermode on==> can get");
        as->can_on = 1;
        dev_request<EVENT_APP_DEV_GET>(DEV_CAN);
    } else if (!on && as->can_on) {
        log_debug("appsys==powermode off==> can put");
        as->can_on = 0;
        dev_request<EVENT_APP_DEV_PUT>(DEV_CAN);
    }
    if (range_usable(as->range) && on && !as->dev_on) {
        log_debug("appsys==powermode on==> dev get");
        dev_get_three(as);
    } else if (!on && as->dev_on) {
        dev_put_three(as, "appsys==powermode off==> dev put");
    }
}

void module_appsys_event_power_handler(event_app_power *e, void *data)
{
    module_appsys *as = static_cast<module_appsys *>(data);
    as->range = e->range;
    if (!as->powermode)
        return;
    if (e->range >= POWER_RANGE_MAX) {
        log_warning("appsys gets wrong power range %d", e->range);
    } else if (e->range == POWER_RANGE_NORMAL) {
        if (!as->dev_on) {
            log_debug("appsys==powerange normal ==> dev get");
            dev_get_three(as);
        }
    } else if (as->dev_on) {
        dev_put_three(as, "appsys==power range low or high ==> dev put");
    }
}

module_info appsys_info = {"appsys", module_appsys_create};

}  // namespace

struct module *module_appsys_create(module_info *)
{
    module_appsys *as = sysbuf_new<module_appsys>();
    if (!as) {
        log_error("failed to create module [appsys].");
        return nullptr;
    }
    as->range = POWER_RANGE_NORMAL;
    event_post_bare<EVENT_APP_STARTUP>();
    event_subscribe<EVENT_APP_POWERMODE, module_appsys_event_powermode_handler>(as);
    event_subscribe<EVENT_APP_POWER, module_appsys_event_power_handler>(as);
    return as;
}

void module_appsys_register()
{
    module_register(&appsys_info);
}
