// The box's LEDs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/sysbuf.h"
#include "vehicle/led/led.h"

namespace {

std::string sysfs_root;

// led_no is a character, not a number: '1' with "trigger" gives /sys/class/leds/kxb_led_1/trigger
// below the root.
std::string led_path(const module_io_led &row, const char *attr)
{
    return sysfs_root + "/sys/class/leds/kxb_led_" + row.led_no + "/" + attr;
}

// Opened read-write without creating it, as "r+" does, and truncated (which
// sysfs ignores), so that a plain file reads back exactly what was written.
// The write counts only when the stream's close succeeds.
int write_attr(const module_io_led &row, const char *attr, const char *text)
{
    int fd = open(led_path(row, attr).c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // From here the stream owns the descriptor and fclose closes it; a separate close is right
    // only when fdopen fails.
    FILE *f = fdopen(fd, "r+");
    if (!f) {
        close(fd);
        return -1;
    }
    int rc = fputs(text, f) < 0 ? -1 : 0;
    // The text is buffered, so an error from the kernel may show up only when fclose flushes it.
    if (fclose(f) != 0)
        rc = -1;
    return rc;
}

// Times in milliseconds, kept as the text written to the timer trigger's attributes.
struct blink {
    const char *on;
    const char *off;
};

// Goes on to the next LED even when one can't be set, as the results are not looked at.
void set_all(module_ioctrl *m, LED_ST st)
{
    _module_led_set_status(m, m->led_run_no, st);
    _module_led_set_status(m, m->led_4g_no, st);
    _module_led_set_status(m, m->led_gps_no, st);
}

// The antenna comes first: unless rf is GPS_RF_OK the LED shows the error blink, whatever the fix
// status. Otherwise the fix decides, and an unknown status leaves the LED as it is.
void _module_led_gps_status_judge(module_ioctrl *m, int led, gps_status status, gps_rf_status rf)
{
    if (rf != GPS_RF_OK) {
        _module_led_set_status(m, led, LED_FAST_BLINK_2);
        return;
    }
    switch (status) {
    case GPS_STATUS_INIT:
        _module_led_set_status(m, led, LED_FAST_BLINK_1);
        break;
    case GPS_STATUS_LOCATING:
        _module_led_set_status(m, led, LED_LOW_BLINK);
        break;
    case GPS_STATUS_LOCATED:
        _module_led_set_status(m, led, LED_ON);
        break;
    case GPS_STATUS_ERR:
        _module_led_set_status(m, led, LED_FAST_BLINK_2);
        break;
    default:
        log_error("module[%s]: led module gps unexcept events!", m->name);
        break;
    }
}

void _module_led_gps_status_handler(event_app_gps_status *rec, void *data)
{
    module_ioctrl *m = static_cast<module_ioctrl *>(data);
    // Stored before the early return, because the power handler redraws the GPS LED from these two
    // when the supply is normal again.
    m->status = rec->status;
    m->rf_st = rec->rf_st;
    if (m->eol_state || m->range != POWER_RANGE_NORMAL)
        return;
    log_debug("module[%s]: gps st = %d, as->rf_st = %d", m->name, rec->status, rec->rf_st);
    _module_led_gps_status_judge(m, m->led_gps_no, rec->status, rec->rf_st);
}

// Draws only outside the LED test, with power mode on and the supply in its normal range. A device
// error or an unusable SIM outranks the online state.
void _module_led_4g_status_handler(event_proc_modem_st *rec, void *data)
{
    module_ioctrl *m = static_cast<module_ioctrl *>(data);
    if (m->eol_state || !m->power_state || m->range != POWER_RANGE_NORMAL)
        return;
    if (rec->dev_err == 1 || !rec->sim_ok)
        _module_led_set_status(m, m->led_4g_no, LED_FAST_BLINK_2);
    else if (rec->online) {
        if (m->led[m->led_run_no].led_st != LED_ON)
            _module_led_set_status(m, m->led_4g_no, LED_ON);
    } else
        _module_led_set_status(m, m->led_4g_no, LED_FAST_BLINK_1);
}

// Shares the 4G LED with the modem handler, so the later event decides what it shows. A status
// other than these three leaves it alone.
void _module_led_remote_handler(event_app_remote *rec, void *data)
{
    module_ioctrl *m = static_cast<module_ioctrl *>(data);
    if (m->eol_state)
        return;
    log_debug("module[%s]: remote st = %d", m->name, rec->status);
    if (rec->status == REMOTE_STATUS_CONNED)
        _module_led_set_status(m, m->led_4g_no, LED_ON);
    else if (rec->status == REMOTE_STATUS_ISCONNING || rec->status == REMOTE_STATUS_DISCONNECT)
        _module_led_set_status(m, m->led_4g_no, LED_LOW_BLINK);
}

// A range other than normal puts the error blink on all three LEDs, and the stored range then
// holds back the GPS and modem handlers. On return to normal, the run and GPS LEDs are redrawn
// here, while the 4G LED waits for its next modem or remote event.
void _module_led_power_handler(event_app_power *rec, void *data)
{
    module_ioctrl *m = static_cast<module_ioctrl *>(data);
    if (m->eol_state)
        return;
    m->range = rec->range;
    log_debug("_module_led_power_handler: power->range = %d", rec->range);
    if (rec->range == POWER_RANGE_NORMAL) {
        _module_led_set_status(m, m->led_run_no, LED_ON);
        _module_led_gps_status_judge(m, m->led_gps_no, m->status, m->rf_st);
    } else {
        set_all(m, LED_FAST_BLINK_2);
    }
}

void _module_led_powermode_handler(event_app_powermode *rec, void *data)
{
    module_ioctrl *m = static_cast<module_ioctrl *>(data);
    // Recorded even during the LED test, since the modem handler consults it. Switching on draws
    // nothing by itself; later events do.
    m->power_state = rec->on;
    if (m->eol_state)
        return;
    log_debug("_module_led_powermode_handler: powermode [%d]", rec->on);
    if (!rec->on)
        set_all(m, LED_OFF);
}

void _module_led_eol_handler(event_proc_eol *rec, void *data)
{
    module_ioctrl *m = static_cast<module_ioctrl *>(data);
    if (rec->item != LED1_TEST && rec->item != LED2_TEST && rec->item != LED3_TEST)
        return;
    log_debug("enter led eol state[%d]", m->eol_state);
    // The first start darkens all the LEDs so that only the tested one is lit. None of these
    // handlers resets eol_state, so from then on the status handlers no longer draw.
    if (!m->eol_state && rec->start) {
        m->eol_state = 1;
        set_all(m, LED_OFF);
    }
    // The test item itself serves as the LED index, so it must be 0 to 2 to reach a row; the
    // setter refuses others.
    _module_led_set_status(m, rec->item, rec->start ? LED_ON : LED_OFF);
}

}  // namespace

void led_set_sysfs_root(const char *root)
{
    sysfs_root = root ? root : "";
}

// The handlers here change LEDs through this one function. led_st remembers what was last written
// in full, so a repeated request touches no file. It is updated only after every write has
// succeeded, so a failed request can be repeated and is then tried again.
int _module_led_set_status(module_ioctrl *m, int led, LED_ST st)
{
    log_debug("led_no = %d, st = %d", led, st);
    if (led < 0 || led > 2) {
        log_error("led module get led from table err");
        log_error("led module parameter err");
        return -1;
    }
    module_io_led &row = m->led[led];
    if (row.led_st == st)
        return 0;
    // The trigger first: the blink attributes exist only under "timer".
    static const blink blinks[] = {
        {"100", "100"},     // LED_FAST_BLINK_1
        {"500", "500"},     // LED_FAST_BLINK_2
        {"1000", "2000"},   // LED_LOW_BLINK
    };
    switch (st) {
    case LED_OFF:
    case LED_ON:
        // The trigger is released before the brightness is written, so a running blink timer
        // doesn't go on driving the LED.
        if (write_attr(row, "trigger", "none") != 0) {
            log_error("led module can't open led's trigger, no = %d", led);
            return -1;
        }
        if (write_attr(row, "brightness", st == LED_ON ? "1" : "0") != 0) {
            log_error("led module can't open 4g leds brightness");
            return -1;
        }
        break;
    case LED_FAST_BLINK_1:
    case LED_FAST_BLINK_2:
    case LED_LOW_BLINK: {
        if (write_attr(row, "trigger", "timer") != 0) {
            log_error("led module can't open led's trigger, no = %d", led);
            return -1;
        }
        // The index relies on the three blink values being consecutive and in the table's order:
        // LED_FAST_BLINK_2 gives 1, so 500 ms on and 500 ms off.
        const blink &b = blinks[st - LED_FAST_BLINK_1];
        if (write_attr(row, "delay_on", b.on) != 0 || write_attr(row, "delay_off", b.off) != 0) {
            log_error("led module can't open leds delay_on or delay_off");
            return -1;
        }
        break;
    }
    default:
        return 0;
    }
    row.led_st = st;
    return 0;
}

struct module *module_led_create(module_info *)
{
    module_ioctrl *m = sysbuf_new<module_ioctrl>();
    // Indexes into led, which must stay within 0 to 2 and differ from one another, or two
    // functions would share an LED.
    m->led_gps_no = 2;
    m->led_4g_no = 0;
    m->led_run_no = 1;
    // Assumed normal until the first power event, so GPS status events can draw from the start.
    m->range = POWER_RANGE_NORMAL;
    for (int i = 0; i < 3; i++) {
        module_io_led &row = m->led[i];
        row.led_no = static_cast<char>('0' + i);
        strcpy(row.led_trigger, "NONE");
        strcpy(row.led_state, "on");
        // Only the record is set, nothing is written to the LED, so a first request for LED_OFF
        // returns early in _module_led_set_status.
        row.led_st = LED_OFF;
    }
    // Subscribing comes last, when the rows and indexes the handlers use are filled in.
    event_subscribe<EVENT_PROC_MODEM_ST, _module_led_4g_status_handler>(m);
    event_subscribe<EVENT_APP_GPS_STATUS, _module_led_gps_status_handler>(m);
    event_subscribe<EVENT_APP_REMOTE, _module_led_remote_handler>(m);
    event_subscribe<EVENT_APP_POWERMODE, _module_led_powermode_handler>(m);
    event_subscribe<EVENT_APP_POWER, _module_led_power_handler>(m);
    event_subscribe<EVENT_PROC_EOL, _module_led_eol_handler>(m);
    return m;
}

namespace {
module_info led_info = {"led", module_led_create};
}

void module_led_register()
{
    module_register(&led_info);
}
