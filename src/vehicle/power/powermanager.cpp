// The power manager: device arbitration, the debounced power ranges, the
// suspend cycles once power mode is off, and the final power-off.
//
// Everything runs on loop "main", where the CAN and GNSS managers answer a
// control event while it is being posted: every handler here may be entered
// again from inside its own posts. So nothing is held across a post: a count
// is raised after the control event of a get and lowered before that of a
// put, and the outstanding flags are set before their posts.
#include "vehicle/power/powermanager.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/config_manager.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/sysexit.h"
#include "base/utils.h"

namespace {

// Keeps holder counts and reported device states in one status word and derives from it when to
// switch a device and when the box may sleep. Get and put events change the counts and lead to
// control events; the owners' reports come back through the status handler and set the state bits.
// With power mode off and the word at 0, do_suspend runs one sleep cycle, which the timer repeats,
// or starts the final power-off, which waits for the modem and the CAN channel. Voltage readings
// are debounced into ranges alongside, and the lowest range cuts the power directly.
constexpr int PMIC_GPIO = 124;
// In minutes, like the configured value; create turns it into seconds: 2880 * 60 = 172800, which
// is 48 hours.
constexpr int SHUTDOWN_DELAY_DEFAULT_MIN = 2880;
constexpr int PERIOD_DEFAULT_S = 10;
constexpr uint32_t MODEM_RESET_DEFAULT_S = 14400;
constexpr int RESUME_RETRY_MS = 2000;
constexpr int SHUTDOWN_4G_WAIT_MS = 10000;
constexpr int R_LIMIT = 4;
constexpr int R_UDS_LIMIT = 1;
constexpr int SHUTDOWN_EXIT = 500;

const char update_dir[] = "/data/update/";
const char rtc_dev[] = "/dev/rtc0";
const char power_state_file[] = "/sys/power/state";

struct wakeup_src {
    const char *name;
    const char *syspath;
};

const wakeup_src wakeup_srcs[] = {
    {"uart", "/sys/class/tty/ttymxc0/power/wakeup"},
    {"can2", "/sys/bus/platform/drivers/flexcan/2090000.can/power/wakeup"},
    {"can1", "/sys/bus/platform/drivers/flexcan/2094000.can/power/wakeup"},
    {"rtc", "/sys/class/rtc/rtc0/device/power/wakeup"},
    {nullptr, nullptr},
};

const double ubd_24v[5] = {0, 9.0, 15.5, 31.5, 35.5};
const double ubd_12v[5] = {0, 6.0, 7.5, 15.5, 25.5};

// ---- the status word

unsigned cnt_of(module_powermanager *pm, unsigned shift)
{
    return dev_status_field(pm->dev.status, shift, 4);
}

void set_field(module_powermanager *pm, unsigned shift, unsigned width, unsigned v)
{
    // With shift 4, width 4 and v 3 the mask is 0xf0 and the field becomes 0x30, while the bits
    // outside it stay as they are. Masking v as well keeps an oversized value out of the
    // neighbouring field.
    uint32_t mask = ((1u << width) - 1) << shift;
    pm->dev.status = (pm->dev.status & ~mask) | ((v << shift) & mask);
}

// One holder more; a sixteenth would wrap the four bits to none and switch
// the device off under its holders, so it is refused.
void count_up(module_powermanager *pm, unsigned shift, int type)
{
    unsigned c = cnt_of(pm, shift);
    if (c >= DEV_CNT_MAX) {
        log_error("module[%s]: too many holders of dev [%d]", pm->name, type);
        return;
    }
    set_field(pm, shift, 4, c + 1);
}

time_t now()
{
    return time_get_sec();
}

// Seconds since a stamp; a clock set back before it counts as none.
int64_t elapsed_since(uint32_t stamp)
{
    // Signed 64-bit arithmetic keeps a stamp in the future from wrapping: stamp 1000 at time 990
    // gives -10, which becomes 0.
    int64_t d = static_cast<int64_t>(now()) - static_cast<int64_t>(stamp);
    return d < 0 ? 0 : d;
}

void module_powermanager_dev_ctrl(dev_type type, int on)
{
    log_debug("event_add dev ctrl type = %d, on = %d", type, on);
    event_app_dev_ctrl e{};
    e.type = type;
    e.on = on;
    event_post<EVENT_APP_DEV_CTRL>(e);
}

void reset_ranges(module_powermanager *pm)
{
    // The MAX values mean that no range is known yet. They equal no range that a reading can give,
    // so the first settled range is posted even if it is the same as before the reset.
    pm->r = {0, POWER_RANGE_MAX, POWER_RANGE_MAX};
    pm->r_uds = {0, POWER_RANGE_DIAG_MAX, POWER_RANGE_DIAG_MAX};
}

// ---- the final power-off; never returns

[[noreturn]] void _shutdown_mcu2_mcu1(module_powermanager *pm)
{
    // Cleared before the post: a report that comes back during it could otherwise pass
    // shutdown_if_ready and start the power-off a second time.
    pm->f.shutdown = 0;
    log_debug("send shutdown to mcuinteract");
    event_app_shutdown e{};
    e.dev = SHUTDOWN_MCU2;
    event_post<EVENT_APP_SHUTDOWN>(e);
    log_info("shuting down");
    sleep(1);
    if (!pm->pmic_gpio || gpio_set_value(pm->pmic_gpio, 0) < 0)
        log_error("gpio get failed");
    log_debug("before sleep 10s");
    // If the box still runs ten seconds later it is rebooted, and the exit comes into play should
    // the reboot command return. The sleeps block the calling loop throughout.
    sleep(10);
    log_error("module[%s]: shutdown failed, reboot.", pm->name);
    system_call_with_check("reboot");
    sys_exit(SHUTDOWN_EXIT);
}

void shutdown_if_ready(module_powermanager *pm)
{
    // Three things must have come together: the request from do_suspend, the CAN device reported
    // on, and the modem finished or timed out. Both the CAN report and shutdown_4g_done call this
    // function, so the order in which they arrive does not matter.
    if (dev_status_field(pm->dev.status, DEV_ST_CAN, 1) && pm->f.shutdown &&
        pm->shutdown_4g == 1 && pm->shutdown_4g_finished == 1)
        _shutdown_mcu2_mcu1(pm);
}

// ---- the suspend step

int update_archive_filter(const dirent *d)
{
    return fnmatch("kxb.zip", d->d_name, 0) == 0 || fnmatch("update.zip", d->d_name, 0) == 0;
}

bool update_waiting()
{
    dirent **names = nullptr;
    int n = scandir(update_dir, &names, update_archive_filter, nullptr);
    if (n < 0)
        return false;
    for (int i = 0; i < n; i++)
        free(names[i]);
    free(names);
    return n > 0;
}

// The wake alarm `period` seconds after the RTC's own time. The descriptor is
// closed before the suspend: the RTC takes one opener at a time.
void set_wake_alarm(module_powermanager *pm)
{
    int fd = open(rtc_dev, O_RDONLY | O_CLOEXEC);
    rtc_time rt{};
    if (fd < 0 || ioctl(fd, RTC_RD_TIME, &rt) < 0) {
        log_error("module[%s]: read rtc time fail", pm->name);
        if (fd >= 0)
            close(fd);
        return;
    }
    tm t{};
    t.tm_sec = rt.tm_sec;
    t.tm_min = rt.tm_min;
    t.tm_hour = rt.tm_hour;
    t.tm_mday = rt.tm_mday;
    t.tm_mon = rt.tm_mon;
    t.tm_year = rt.tm_year;
    t.tm_isdst = -1;
    // mktime carries the added seconds into minutes, hours and days: 23:59:55 plus 10 seconds
    // becomes 00:00:05 of the next day. localtime_r converts back in the same zone, so the zone's
    // offset cancels out and the alarm is in the RTC's own terms.
    time_t at = mktime(&t) + pm->period;
    tm w{};
    localtime_r(&at, &w);
    rtc_wkalrm alarm{};
    alarm.enabled = 1;
    alarm.time.tm_sec = w.tm_sec;
    alarm.time.tm_min = w.tm_min;
    alarm.time.tm_hour = w.tm_hour;
    alarm.time.tm_mday = w.tm_mday;
    alarm.time.tm_mon = w.tm_mon;
    alarm.time.tm_year = w.tm_year;
    alarm.time.tm_wday = -1;
    alarm.time.tm_yday = -1;
    alarm.time.tm_isdst = -1;
    if (ioctl(fd, RTC_WKALM_SET, &alarm) < 0)
        log_error("module[%s]: set rtc wake alarm fail", pm->name);
    close(fd);
}

void suspend_to_ram(module_powermanager *pm)
{
    int fd = open(power_state_file, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        log_error("module[%s]: failed to open power state file. [%s]", pm->name,
                  strerror(errno));
        return;
    }
    // returns once the box has woken up
    ssize_t w = write(fd, "mem", 3);
    (void)w;
    close(fd);
    int rfd = open(rtc_dev, O_RDONLY | O_CLOEXEC);
    // The alarm has done its work once the box is awake, so its interrupt is turned off;
    // set_wake_alarm arms a new one before the next sleep.
    if (rfd < 0 || ioctl(rfd, RTC_AIE_OFF, 0) < 0)
        log_error("module powermanager: disable rtc alarm interrupt fail");
    if (rfd >= 0)
        close(rfd);
}

// One step of the cycle, entered with the status word at 0, which the three callers check. It ends
// in one of four ways: an exit for a waiting update, a modem reset, a sleep, or the start of the
// final power-off.
void module_powermanager_do_suspend(module_powermanager *pm)
{
    if (update_waiting()) {
        log_info("module[%s]: performing update, exit...", pm->name);
        sys_exit(0);
    }
    int64_t elapsed = elapsed_since(pm->off_time);
    log_debug("sd_delay = %ds, elapsed = %ds", static_cast<int>(pm->sd_delay),
              static_cast<int>(elapsed));
    // A delay of 0 skips the sleep cycles and goes straight to the power-off. With the default of
    // 172800 seconds the cycles go on for 48 hours after power mode went off, the last second
    // included.
    if (pm->sd_delay != 0 && elapsed <= static_cast<int64_t>(pm->sd_delay)) {
        int64_t slept = elapsed_since(pm->modem_sleep_time);
        log_debug("modem slept for %ds, target %ds", static_cast<int>(slept),
                  static_cast<int>(pm->modem_reset_period));
        // The stamp is renewed when the radio next reports RILD_SLEEP. No timer is started on this
        // path, so the next suspend step is left to a later device report or power mode event.
        if (slept > static_cast<int64_t>(pm->modem_reset_period)) {
            log_debug("modem has slept for 8 hours, reset cfun");
            event_post_bare<EVENT_APP_RESET_CFUN>();
            return;
        }
        log_info("module[%s]: powermode off, enter suspend..", pm->name);
        set_wake_alarm(pm);
        suspend_to_ram(pm);
        event_add(EVENT_APP_RESUME, nullptr);
        reset_ranges(pm);
        // The box stays awake for about 2 seconds; if the status word is still 0 then, the timer
        // handler starts the next step.
        sys_timer_start(pm->timer, RESUME_RETRY_MS);
        return;
    }
    log_info("module[%s]: shuting down..", pm->name);
    // The flags are set before the posts because the modem's confirmation and the CAN report may
    // arrive during them, and shutdown_if_ready tests these flags.
    pm->f.shutdown = 1;
    pm->shutdown_4g = 1;
    log_debug("send shutdown to 4G");
    event_app_shutdown e{};
    e.dev = SHUTDOWN_4G;
    event_post<EVENT_APP_SHUTDOWN>(e);
    sys_timer_start(pm->shutdown_4g_timer, SHUTDOWN_4G_WAIT_MS);
    log_info("module[%s]: can enable to send shutdown msg to mcu2", pm->name);
    // uncounted: the CAN channel to MCU2 must be up for its shutdown command
    module_powermanager_dev_ctrl(DEV_CAN, 1);
}

// ---- the WLAN and the location device: switched by command, one at a time

struct switched_info {
    dev_type type;
    switched_dev decltype(module_powermanager::st)::*st;
    unsigned cnt_shift;
    unsigned bit_shift;
    const char *title;  // in "Starting %s." and the report line
    const char *busy;   // the warning of a command outstanding
};

const switched_info switched_devs[] = {
    {DEV_WLAN, &decltype(module_powermanager::st)::wlan, DEV_ST_WLAN_CNT, DEV_ST_WLAN, "WLan",
     "wlan is already in processing!"},
    {DEV_LOCATION, &decltype(module_powermanager::st)::gps, DEV_ST_LOCATION_CNT,
     DEV_ST_LOCATION, "Location", "gps is already in processing!"},
};

const switched_info &switched_of(dev_type type)
{
    // Whatever is not DEV_WLAN gets the location entry, so callers must pass one of the two; the
    // case labels around the calls see to that.
    return type == DEV_WLAN ? switched_devs[0] : switched_devs[1];
}

// The wanted state; the command only when none is outstanding (the owner's
// report of another state brings the wanted one again).
void want_switched(module_powermanager *pm, const switched_info &d, int on)
{
    switched_dev &sd = pm->st.*d.st;
    sd.pending = on;
    if (sd.dev_opening) {
        log_warning("%s", d.busy);
        return;
    }
    // Set before the post: an owner that answers nested clears it during the post, and setting it
    // afterwards would hold back later commands.
    sd.dev_opening = 1;
    module_powermanager_dev_ctrl(d.type, on);
}

// ---- handlers

void module_powermanager_event_dev_get(event_app_dev *e, void *data)
{
    module_powermanager *pm = static_cast<module_powermanager *>(data);
    log_debug("dev get type = %d, name = %s", e->type, octstr_get_cstr(e->name));
    switch (e->type) {
    case DEV_RADIO:
        if (cnt_of(pm, DEV_ST_RADIO_CNT) == 0) {
            log_info("module[%s]: Starting Radio.", pm->name);
            // The command is left to the timer handler, which runs after the count below has been
            // raised and so sees the holder. A get and a put close together thus end in one
            // decision.
            sys_timer_start(pm->radio_timer, 0);
        }
        count_up(pm, DEV_ST_RADIO_CNT, e->type);
        break;
    case DEV_WLAN:
    case DEV_LOCATION: {
        const switched_info &d = switched_of(e->type);
        if (cnt_of(pm, d.cnt_shift) == 0) {
            log_info("module[%s]: Starting %s.", pm->name, d.title);
            want_switched(pm, d, 1);
        }
        count_up(pm, d.cnt_shift, e->type);
        log_debug("name = %s, count = %d", octstr_get_cstr(e->name),
                  static_cast<int>(cnt_of(pm, d.cnt_shift)));
        break;
    }
    case DEV_MCU2:
        if (cnt_of(pm, DEV_ST_MCU2_CNT) == 0) {
            log_info("module[%s]: Starting Mcu2.", pm->name);
            module_powermanager_dev_ctrl(DEV_MCU2, 1);
        }
        count_up(pm, DEV_ST_MCU2_CNT, e->type);
        break;
    case DEV_CAN:
        if (cnt_of(pm, DEV_ST_CAN_CNT) == 0) {
            log_info("module[%s]: Starting CAN.", pm->name);
            module_powermanager_dev_ctrl(DEV_CAN, 1);
        }
        count_up(pm, DEV_ST_CAN_CNT, e->type);
        log_debug("some body get dev can %d", static_cast<int>(cnt_of(pm, DEV_ST_CAN_CNT)));
        break;
    default:
        log_error("module[%s]: unknow dev get [%d]", pm->name, e->type);
        break;
    }
}

// Lowers the count of the device; true when it reached 0 (false also when
// there was no holder).
bool count_down(module_powermanager *pm, unsigned shift)
{
    unsigned c = cnt_of(pm, shift);
    if (c == 0)
        return false;
    set_field(pm, shift, 4, c - 1);
    return c == 1;
}

void module_powermanager_event_dev_put(event_app_dev *e, void *data)
{
    module_powermanager *pm = static_cast<module_powermanager *>(data);
    const char *name = octstr_get_cstr(e->name);
    log_debug("dev put type = %d, name = %s", e->type, name);
    switch (e->type) {
    case DEV_RADIO:
        log_debug("module[%s]: radio count = %d, name = %s", pm->name,
                  static_cast<int>(cnt_of(pm, DEV_ST_RADIO_CNT)), name);
        if (count_down(pm, DEV_ST_RADIO_CNT)) {
            log_info("module[%s]: Stoping Radio", pm->name);
            sys_timer_start(pm->radio_timer, 0);
        }
        break;
    case DEV_WLAN:
    case DEV_LOCATION: {
        const switched_info &d = switched_of(e->type);
        if (e->type == DEV_WLAN)
            log_debug("module[%s]: wlan count = %d, name = %s", pm->name,
                      static_cast<int>(cnt_of(pm, d.cnt_shift)), name);
        else
            log_debug("module[%s]: location count = %d", pm->name,
                      static_cast<int>(cnt_of(pm, d.cnt_shift)));
        if (count_down(pm, d.cnt_shift)) {
            log_info("module[%s]: Stoping %s", pm->name, d.title);
            want_switched(pm, d, 0);
        }
        break;
    }
    case DEV_MCU2:
        log_debug("module[%s]: mcu2 count = %d", pm->name,
                  static_cast<int>(cnt_of(pm, DEV_ST_MCU2_CNT)));
        if (count_down(pm, DEV_ST_MCU2_CNT))
            log_info("module[%s]: Stoping mcu2", pm->name);
        break;
    case DEV_CAN:
        log_debug("module[%s]: can count = %d", pm->name,
                  static_cast<int>(cnt_of(pm, DEV_ST_CAN_CNT)));
        // The count reaches 0 before the command goes out, so a nested report that the CAN device
        // is off can find the whole status word at 0 and start the suspend.
        if (count_down(pm, DEV_ST_CAN_CNT)) {
            log_info("module[%s]: Stoping can", pm->name);
            module_powermanager_dev_ctrl(DEV_CAN, 0);
        }
        break;
    default:
        log_error("module[%s]: unknow dev put [%d]", pm->name, e->type);
        break;
    }
}

void module_powermanager_radio_timer_handler(void *data)
{
    module_powermanager *pm = static_cast<module_powermanager *>(data);
    // POWER_RANGE_MAX, the unknown range after a start or a wake-up, is treated like normal. In
    // the other ranges the radio is switched off however many holders it has.
    if (pm->r.current == POWER_RANGE_NORMAL || pm->r.current == POWER_RANGE_MAX)
        pm->st.radio_pending = cnt_of(pm, DEV_ST_RADIO_CNT) > 0 ? RILD_ON : RILD_SLEEP;
    else
        pm->st.radio_pending = RILD_OFF;
    // With a command outstanding only the wanted state is updated; the owner's report shows the
    // difference and starts this timer again.
    if (pm->st.radio_dev_opening) {
        log_warning("radio is already in processing!");
        return;
    }
    pm->st.radio_dev_opening = 1;
    module_powermanager_dev_ctrl(DEV_RADIO, pm->st.radio_pending);
}

// A WLAN or location owner that reported another state than the one wanted
// gets the wanted command again on the next iteration, not from inside its
// own report: an owner on loop "main" answers nested, and one that keeps
// failing would otherwise recurse without end.
void module_powermanager_repeat_timer_handler(void *data)
{
    module_powermanager *pm = static_cast<module_powermanager *>(data);
    for (const switched_info &d : switched_devs) {
        switched_dev &sd = pm->st.*d.st;
        if (sd.repeat) {
            // Cleared before the post, since a nested report of the wrong state sets it again and
            // restarts the timer. dev_opening stays set all this time, so want_switched does not
            // add a second command.
            sd.repeat = 0;
            module_powermanager_dev_ctrl(d.type, sd.pending);
        }
    }
}

const char *started(int on)
{
    return on ? "Started" : "Stoped";
}

void module_powermanager_event_dev_status(event_app_dev_ctrl *e, void *data)
{
    module_powermanager *pm = static_cast<module_powermanager *>(data);
    log_debug("dev_status = 0x%x", pm->dev.status);
    switch (e->type) {
    case DEV_RADIO:
        pm->st.radio_dev_opening = 0;
        // Only RILD_ON counts as on: a sleeping radio leaves the bit at 0 and so does not keep the
        // box awake.
        set_field(pm, DEV_ST_RADIO, 1, e->on == RILD_ON);
        log_info("module[%s]: Radio %s.", pm->name, started(e->on == RILD_ON));
        if (e->on == RILD_SLEEP)
            pm->modem_sleep_time = static_cast<uint32_t>(now());
        if (static_cast<int>(pm->st.radio_pending) != e->on)
            sys_timer_start(pm->radio_timer, 0);
        break;
    case DEV_WLAN:
    case DEV_LOCATION: {
        const switched_info &d = switched_of(e->type);
        switched_dev &sd = pm->st.*d.st;
        set_field(pm, d.bit_shift, 1, e->on != 0);
        log_info("module[%s]: %s %s.", pm->name, d.title, started(e->on != 0));
        if (static_cast<int>(sd.pending) == e->on) {
            sd.dev_opening = 0;
            sd.repeat = 0;
        } else {
            sd.repeat = 1;
            sys_timer_start(pm->repeat_timer, 0);
        }
        break;
    }
    case DEV_MCU2:
        set_field(pm, DEV_ST_MCU2, 1, e->on != 0);
        log_info("module[%s]: Mcu2 %s.", pm->name, started(e->on != 0));
        break;
    case DEV_CAN:
        set_field(pm, DEV_ST_CAN, 1, e->on != 0);
        log_info("module[%s]: can %s.", pm->name, started(e->on != 0));
        if (e->on)
            shutdown_if_ready(pm);
        break;
    default:
        log_error("module[%s]: unknow dev type [%d]", pm->name, e->type);
        break;
    }
    log_debug("dev_status = %x", pm->dev.status);
    // The word is 0 when there are no holders and no device is reported on, so the report of the
    // last switch-off leads into the suspend from here.
    if (pm->f.suspend && pm->dev.status == 0) {
        log_info("module[%s]: receive device status, try suspend", pm->name);
        module_powermanager_do_suspend(pm);
    }
}

void module_powermanager_event_powermode(event_app_powermode *e, void *data)
{
    module_powermanager *pm = static_cast<module_powermanager *>(data);
    log_info("module[%s]: power mode [%d]", pm->name, e->on);
    // the time is taken only at the change from on to off
    if (!pm->f.suspend && e->on == 0)
        pm->off_time = static_cast<uint32_t>(now());
    pm->f.suspend = e->on == 0;
    if (e->on) {
        // The timer handler does not look at the power mode, so a sleep step that is still due has
        // to be cancelled here.
        sys_timer_stop(pm->timer);
        return;
    }
    if (pm->dev.status == 0)
        module_powermanager_do_suspend(pm);
}

void module_powermanager_timer_handler(void *data)
{
    module_powermanager *pm = static_cast<module_powermanager *>(data);
    log_debug("timeout");
    // A device in use after the short waking time stops the cycle; the status handler takes it up
    // again when a report finds the word back at 0.
    if (pm->dev.status == 0)
        module_powermanager_do_suspend(pm);
    else
        log_debug("dev status [%x], sleep interrupted", pm->dev.status);
}

void module_powermanager_event_timesync(event_app_time_sync *e, void *data)
{
    module_powermanager *pm = static_cast<module_powermanager *>(data);
    // Both stamps move with the clock, so the elapsed time is kept: stamp 1000 at time 1600 is 600
    // seconds, and a step of 5000 gives 6000 and 6600, again 600.
    pm->off_time = static_cast<uint32_t>(pm->off_time + e->diff);
    pm->modem_sleep_time = static_cast<uint32_t>(pm->modem_sleep_time + e->diff);
}

power_range app_range(const module_powermanager *pm, double v)
{
    const double *t = pm->ubd_value_range;
    // A value equal to a limit belongs to the lower range: with the 12 V table, 15.5 is normal and
    // 6.0 is the reset range.
    if (v > t[4])
        return POWER_RANGE_SUPER_HIGH;
    if (v > t[3])
        return POWER_RANGE_HIGH;
    if (v > t[2])
        return POWER_RANGE_NORMAL;
    if (v > t[1])
        return POWER_RANGE_LOW;
    return POWER_RANGE_LOW_RESET;
}

power_range uds_range(double v)
{
    if (v > 30.3)
        return POWER_RANGE_DIAG_HIGH;
    if (v > 19.3)
        return POWER_RANGE_DIAG;
    return POWER_RANGE_DIAG_LOW;
}

// One reading of a range; true when it made the candidate current (the
// record is updated before the caller posts).
bool debounce(power_range_state *s, power_range got, int limit)
{
    // A reading of the current range leaves the candidate and its count alone; a different
    // candidate starts the count again.
    if (got == s->current)
        return false;
    if (got != s->next) {
        s->next = got;
        s->cnt = 0;
        return false;
    }
    // The first reading of a candidate sets the count to 0, and the change comes when the count
    // passes the limit: limit 4 takes 6 readings, limit 1 takes 3.
    if (++s->cnt <= limit)
        return false;
    s->current = s->next = got;
    s->cnt = 0;
    return true;
}

template <int ID>
void post_power(double v, power_range range)
{
    event_app_power e{};
    e.value = static_cast<float>(v);
    e.range = range;
    event_post<ID>(e);
}

void module_powermanager_event_app_voltage_handler(event_app_voltage *e, void *data)
{
    module_powermanager *pm = static_cast<module_powermanager *>(data);
    double v = e->power_voltage;
    power_range old = pm->r_uds.current;
    if (debounce(&pm->r_uds, uds_range(v), R_UDS_LIMIT)) {
        log_debug("module[%s]: uds power range %d -> %d, power value %f", pm->name, old,
                  pm->r_uds.current, v);
        post_power<EVENT_APP_POWER_UDS>(v, pm->r_uds.current);
    }
    old = pm->r.current;
    if (debounce(&pm->r, app_range(pm, v), R_LIMIT)) {
        // Copied before the post: a nested suspend step may call reset_ranges, and the test below
        // must still see the range that was posted.
        power_range now_range = pm->r.current;
        log_debug("module[%s]: power range chang, current %d, changed to %d, power value %f",
                  pm->name, old, now_range, v);
        post_power<EVENT_APP_POWER>(v, now_range);
        if (now_range == POWER_RANGE_LOW_RESET) {
            log_debug("power below 9V, SHUT DOWN");
            // Goes straight to the power-off, without waiting for the modem or the CAN device. The
            // range is posted first, while the system still runs.
            _shutdown_mcu2_mcu1(pm);
        }
    }
}

void shutdown_4g_done(module_powermanager *pm)
{
    pm->shutdown_4g_finished = 1;
    shutdown_if_ready(pm);
}

void module_powermanager_event_app_confirm_4g_shutdown_handler(event *, void *data)
{
    log_info("4G has been shutdown,starting shutdown MCU1&MCU2!");
    shutdown_4g_done(static_cast<module_powermanager *>(data));
}

void module_powermanager_shutdown_4g_timer_handler(void *data)
{
    log_info("4G shutdown timeout,starting shutdown MCU1&MCU2!");
    shutdown_4g_done(static_cast<module_powermanager *>(data));
}

void set_wakeup_sources(module_powermanager *pm)
{
    for (node *n = pm->wakesrc ? pm->wakesrc->head : nullptr; n; n = n->next) {
        const octstr *want = static_cast<const octstr *>(n->data);
        for (const wakeup_src *w = wakeup_srcs; w->name; w++) {
            // Names match without regard to case, so "CAN2" finds the can2 entry. Unknown names
            // are passed over, and sources not listed keep their setting.
            if (octstr_str_case_compare(want, w->name) != 0)
                continue;
            log_debug("module[%s]: set [%s] as wake up source", pm->name, w->name);
            int fd = open(w->syspath, O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0)
                continue;
            ssize_t r = write(fd, "enabled", 7);
            (void)r;
            close(fd);
        }
    }
}

void take_power_hold(module_powermanager *pm)
{
    pm->pmic_gpio = gpio_get(PMIC_GPIO);
    if (!pm->pmic_gpio) {
        log_error("gpio get failed");
        return;
    }
    if (gpio_get_direction(pm->pmic_gpio) == GPIO_OUT) {
        log_info("already out");
        return;
    }
    // at 1 from the first moment: a dip would cut the box's power hold
    gpio_set_output(pm->pmic_gpio, 1);
    gpio_set_value(pm->pmic_gpio, 1);
}

int conf_int(const char *key, int dflt)
{
    int v = dflt;
    if (config_manager_get_value_int(octstr_imm(key), &v) != 0)
        v = dflt;
    return v;
}

module_info powermanager_info = {"powermanager", module_powermanager_create};

}  // namespace

struct module *module_powermanager_create(module_info *info)
{
    module_powermanager *pm = sysbuf_new<module_powermanager>();
    pm->name = info->name;
    int voltage = conf_int("powermanager.voltage", 0);
    log_info("module[%s]: supply voltage is [%d]", info->name, voltage);
    // The 24 V table needs exactly 24; a missing or different value selects the 12 V table.
    memcpy(pm->ubd_value_range, voltage == 24 ? ubd_24v : ubd_12v, sizeof pm->ubd_value_range);
    pm->sd_delay = static_cast<uint32_t>(conf_int("powermanager.shutdown_delay",
                                                  SHUTDOWN_DELAY_DEFAULT_MIN));
    pm->wakesrc = config_manager_get_value_list(octstr_imm("powermanager.wakesrc"));
    pm->period = conf_int("powermanager.period", PERIOD_DEFAULT_S);
    pm->sd_delay *= 60;
    int cfun = conf_int("powermanager.cfunreset_intv", 0);
    // 0 or a missing key means the default, which is already in seconds; other values are minutes,
    // so 30 gives 1800.
    pm->modem_reset_period = cfun ? static_cast<uint32_t>(cfun) * 60 : MODEM_RESET_DEFAULT_S;
    take_power_hold(pm);
    set_wakeup_sources(pm);
    // The timers exist before the subscriptions because the event handlers start them.
    pm->timer = sys_timer_create(nullptr, pm, module_powermanager_timer_handler);
    pm->radio_timer = sys_timer_create(nullptr, pm, module_powermanager_radio_timer_handler);
    pm->shutdown_4g_timer =
        sys_timer_create(nullptr, pm, module_powermanager_shutdown_4g_timer_handler);
    pm->repeat_timer = sys_timer_create(nullptr, pm, module_powermanager_repeat_timer_handler);
    event_subscribe<EVENT_APP_DEV_GET, module_powermanager_event_dev_get>(pm);
    event_subscribe<EVENT_APP_DEV_PUT, module_powermanager_event_dev_put>(pm);
    event_subscribe<EVENT_APP_DEV_ST, module_powermanager_event_dev_status>(pm);
    event_subscribe<EVENT_APP_POWERMODE, module_powermanager_event_powermode>(pm);
    event_subscribe<EVENT_APP_TIME_SYNC, module_powermanager_event_timesync>(pm);
    event_subscribe<EVENT_APP_VOLTAGE, module_powermanager_event_app_voltage_handler>(pm);
    event_subscribe<EVENT_APP_CONFIRM_4G_SHUTDOWN,
                    module_powermanager_event_app_confirm_4g_shutdown_handler>(pm);
    reset_ranges(pm);
    // Stands in as the start of the modem's sleep until the radio reports one; a stamp of 0 would
    // look like a period long expired and lead to a modem reset at the first suspend step.
    pm->modem_sleep_time = static_cast<uint32_t>(now());
    return pm;
}

void module_powermanager_register()
{
    module_register(&powermanager_info);
}
