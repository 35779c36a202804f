// Power mode: on at start, at ignition on, when MCU2 reports the vehicle
// network awake and when MCU2 wakes the box while the network sleeps; off
// when the persistent sleep countdown ends. The countdown's remaining ticks
// live in the system file, so a restart of the program goes on counting.
#include "vehicle/power/powermode.h"

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"

namespace {

// Twelve ticks of 5000 ms make one minute, so the two constants must change together or the
// configured minutes no longer match real time.
constexpr int TICK_MS = 5000;
constexpr int TICKS_PER_MINUTE = 12;
constexpr int WAIT_MINUTES_DEFAULT = 20;

const octstr *sleep_cnt_key()
{
    return octstr_imm("powermode.sleep_cnt");
}

// A negative count means that no countdown is under way, so the next tick begins a full one; zero
// or more is taken up where it stands.
void set_sleep_cnt(int v)
{
    config_manager_set_value_int(sleep_cnt_key(), v);
}

// Stores the state before posting: the handlers it reaches may post again.
void _powermode_inform(module_powermode *pm, int on)
{
    pm->powermode = on;
    event_app_powermode e{};
    e.on = on;
    event_post<EVENT_APP_POWERMODE>(e);
}

// Clearing the stored count as well as stopping the timer makes the next countdown run its full
// length. The event goes out only on a change, so repeated wake reports while power mode is on
// post nothing.
void powermode_turn_on(module_powermode *pm)
{
    set_sleep_cnt(-1);
    sys_timer_stop(pm->timer);
    if (pm->powermode != POWERMODE_ON)
        _powermode_inform(pm, POWERMODE_ON);
}

void module_powermode_event_ign(event_app_sw *e, void *data)
{
    module_powermode *pm = static_cast<module_powermode *>(data);
    if (e->code != SW_IGN)
        return;
    pm->sw_on = e->val;
    if (e->val == SW_ON) {
        log_debug("IGN ON, send powermode on");
        powermode_turn_on(pm);
    } else if (pm->nm_state == NETWORK_SLEEP) {
        log_debug("start sleep count after ign off");
        // The countdown needs both ignition off and a sleeping network, and either may come last,
        // so this handler and the network one both start it. The zero delay brings the first tick
        // without the 5 s wait.
        sys_timer_start(pm->timer, 0);
    }
}

// Cancels the countdown but leaves power mode as it is and posts no power mode event, unlike
// powermode_turn_on.
void module_powermode_event_vyk_remote_ctrl(event_vyk_remote_ctrl *, void *data)
{
    module_powermode *pm = static_cast<module_powermode *>(data);
    if (pm->nm_state == NETWORK_AWAKE)
        return;
    log_debug("recv remote ctrl, enable mcu2 send");
    event_post_bare<EVENT_APP_ENABLE_MCU2_SEND>();
    set_sleep_cnt(-1);
    sys_timer_stop(pm->timer);
}

void module_powermode_event_mcu2_wake(event *, void *data)
{
    module_powermode *pm = static_cast<module_powermode *>(data);
    if (pm->nm_state == NETWORK_SLEEP) {
        log_debug("recv mcu2 wake, send powermode on");
        powermode_turn_on(pm);
    } else {
        log_debug("recv mcu2 wake, current NM [%d]", pm->nm_state);
    }
}

void module_powermode_event_network_management(event_app_network_management *e, void *data)
{
    module_powermode *pm = static_cast<module_powermode *>(data);
    // Once the end-of-line test has begun, network reports are ignored, so they cannot overwrite
    // the state which that test sets.
    if (pm->in_eol)
        return;
    pm->nm_state = e->state;
    switch (e->state) {
    case NETWORK_SLEEP:
        if (pm->sw_on == SW_OFF) {
            log_debug("start sleep count after network sleep");
            sys_timer_start(pm->timer, 0);
        }
        break;
    case NETWORK_AWAKE:
        log_info("network awake now");
        powermode_turn_on(pm);
        break;
    case NETWORK_PRE_SLEEP:
    case NETWORK_INTERRUPT:
        break;
    default:
        log_error("wrong network state.");
        break;
    }
}

void module_powermode_nm_not_ig_awake_lark(event_app_network_not_ig_awake_lark *e, void *data)
{
    module_powermode *pm = static_cast<module_powermode *>(data);
    if (pm->in_eol)
        return;
    pm->nm_state = e->state;
    if (e->state != NETWORK_NOT_IG_AWAKE) {
        log_error("wrong lark network state.");
        return;
    }
    if (pm->sw_on == SW_OFF) {
        log_debug("start sleep immediately");
        // the countdown then ends at its first tick
        set_sleep_cnt(0);
        sys_timer_start(pm->timer, 0);
    }
}

void module_powermode_event_eol(event_proc_eol *e, void *data)
{
    module_powermode *pm = static_cast<module_powermode *>(data);
    if (e->item == TEST_START) {
        pm->in_eol = 1;
    } else if (e->item == EOL_SLEEP) {
        log_debug("powermode recv eol sleep test");
        // The sleep test skips the countdown. Marking the network asleep also lets a later MCU2
        // wake turn power mode on again, as that handler acts only in this state.
        pm->nm_state = NETWORK_SLEEP;
        if (pm->powermode == POWERMODE_ON)
            _powermode_inform(pm, POWERMODE_OFF);
    }
}

void module_powermode_radio_st(event_app_dev_ctrl *e, void *data)
{
    module_powermode *pm = static_cast<module_powermode *>(data);
    if (e->type == DEV_RADIO)
        pm->radio_sleep = e->on == 0;
}

module_info powermode_info = {"powermode", module_powermode_create};

}  // namespace

// Takes one tick off the stored count, then either ends the countdown or saves the rest and arms
// itself again. With 20 minutes a new count is 20 * 12 + 1 = 241; the first tick stores 240, and
// 240 ticks of 5 s later, after 1200 s, it reaches 0.
void module_powermode_timer_handler(void *data)
{
    module_powermode *pm = static_cast<module_powermode *>(data);
    int cnt = -1;
    if (config_manager_get_value_int(sleep_cnt_key(), &cnt) != 0)
        cnt = -1;
    if (cnt < 0) {
        log_debug("sleep_cnt not found or not valid. Start new count.");
        // The extra one makes up for the decrement below, which the first tick does without having
        // waited.
        cnt = pm->wait_sleep_timeout * TICKS_PER_MINUTE + 1;
    }
    cnt -= 1;
    if (cnt < 1) {
        log_debug("sleep_cnt reaches 0, enter sleep mode.");
        // Cleared before the event is posted, so a countdown started in response begins anew. The
        // timer is not armed again on this path.
        set_sleep_cnt(-1);
        log_debug("powermode off after %d minutes", pm->wait_sleep_timeout);
        if (pm->powermode != POWERMODE_OFF)
            _powermode_inform(pm, POWERMODE_OFF);
        return;
    }
    if (cnt % TICKS_PER_MINUTE == 0)
        log_debug("sleep_cnt shutting down in [%d] minutes", cnt / TICKS_PER_MINUTE);
    // Saved on each tick, so a restart repeats no more than the tick in progress.
    set_sleep_cnt(cnt);
    sys_timer_start(pm->timer, TICK_MS);
}

struct module *module_powermode_create(module_info *)
{
    module_powermode *pm = sysbuf_new<module_powermode>();
    pm->sw_on = SW_MIN;
    event_subscribe<EVENT_APP_SW, module_powermode_event_ign>(pm);
    if (config_manager_get_value_int(octstr_imm("powermode.wait_minutes"),
                                     &pm->wait_sleep_timeout) != 0)
        pm->wait_sleep_timeout = WAIT_MINUTES_DEFAULT;
    log_debug("wait sleep timeout is %d minutes", pm->wait_sleep_timeout);
    event_subscribe<EVENT_APP_VYK_REMOTE_CTRL, module_powermode_event_vyk_remote_ctrl>(pm);
    event_subscribe<EVENT_APP_MCU2_WAKE, module_powermode_event_mcu2_wake>(pm);
    event_subscribe<EVENT_APP_NETWORK_MANAGEMENT, module_powermode_event_network_management>(pm);
    event_subscribe<EVENT_PROC_EOL, module_powermode_event_eol>(pm);
    event_subscribe<EVENT_APP_DEV_ST, module_powermode_radio_st>(pm);
    event_subscribe<EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK, module_powermode_nm_not_ig_awake_lark>(pm);
    // Only created here: after a restart a saved count resumes when an ignition or network event
    // starts the timer.
    pm->timer = sys_timer_create(nullptr, pm, module_powermode_timer_handler);
    log_debug("powermode on when first start");
    // Posted without comparing states, so subscribers hear of the initial state. It comes after
    // the timer exists because an event posted in response may lead to powermode_turn_on, which
    // stops that timer.
    _powermode_inform(pm, POWERMODE_ON);
    return pm;
}

void module_powermode_register()
{
    module_register(&powermode_info);
}
