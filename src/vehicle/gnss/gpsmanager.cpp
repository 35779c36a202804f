// The GNSS manager.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/gpio.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "vehicle/gnss/gpsmanager.h"

// Runs a GNSS receiver on a serial port: it powers the device, configures it, reads its output and
// posts position and status events. A device control event leads to module_gpsmanager_dev_start,
// which arms three timers. The first to expire sets up the port and registers the receive handler,
// which only collects bytes in m->buf; the periodic tick parses them, judges the antenna and posts
// the results. The third timer is a watchdog that each received chunk pushes back, and on silence
// it cycles the power through the handlers in timer_ctxs. All of this shares one module_gpsmanager
// and uses its timers and callbacks.
const unsigned char gps_ubx_cfg_rate[22] = {
    0xB5, 0x62, 0x06, 0x08, 0x06, 0x00, 0x64, 0x00, 0x01, 0x00, 0x01,
    0x00, 0x7A, 0x12, 0xB5, 0x62, 0x06, 0x08, 0x00, 0x00, 0x0E, 0x30,
};
const unsigned char gps_ubx_cfg_prt[28] = {
    0xB5, 0x62, 0x06, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0xD0, 0x08, 0x00, 0x00,
    0x00, 0xC2, 0x01, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x7E,
};
const unsigned char gps_ubx_cfg_rst[12] = {
    0xB5, 0x62, 0x06, 0x04, 0x04, 0x00, 0xFF, 0x87, 0x02, 0x00, 0x96, 0xF9,
};

namespace {

constexpr int TICK_MS = 200;
constexpr int FIRST_TICK_MS = 1000;
constexpr int SET_UART_MS = 500;
// Counted in ticks of 200 ms. The test is "greater than", so the restart comes on the 301st tick
// without a fix, after roughly 60 seconds.
constexpr int NO_FIX_TICKS = 300;
// Posted as both longitude and latitude while there is no fix, so that subscribers do not take 0/0
// for a real place.
constexpr double NO_POSITION = 4294967295.0;

void module_gpsmanager_dev_start(module_gpsmanager *m);
void module_gpsmanager_st_poweron(module_gpsmanager *m);
void module_gpsmanager_st_reset(module_gpsmanager *m);

// Indexed by m->st, so the rows must keep the order of the state values. The number is the
// watchdog time in ms; with 0 the receive handler does not re-arm the watchdog, and a null handler
// makes an expiry do nothing.
const timer_ctx timer_ctxs[] = {
    {5000, module_gpsmanager_st_poweron},   // GPS_ST_PWRON
    {5000, module_gpsmanager_st_reset},     // GPS_ST_RESET
    {0, nullptr},                           // GPS_ST_PWROFF
    {0, nullptr},                           // GPS_ST_ATTEN_ST
};

void post_status(module_gpsmanager *m, gps_status status)
{
    event_app_gps_status rec{};
    rec.status = status;
    // The antenna state travels with every status, also when only the other one changed; the DM1
    // proc evaluates both from the same event.
    rec.rf_st = m->rf_st;
    event_post<EVENT_APP_GPS_STATUS>(rec);
}

void report_error(module_gpsmanager *m)
{
    m->dev_status = GPS_STATUS_ERR;
    post_status(m, GPS_STATUS_ERR);
}

std::string dev_path(const module_gpsmanager *m)
{
    return std::string("/dev/") + octstr_get_cstr(m->ctrlport);
}

// Every start and stop drives the line as active-low.
void power_line(module_gpsmanager *m, int on)
{
    if (!m->pwr_gpio)
        return;
    gpio_set_active_low(m->pwr_gpio, 1);
    // the raw level of the value in one write: "out" (raw low) is "on" for an
    // active-low line, a power pulse at every switch-off
    gpio_set_output(m->pwr_gpio, on ? 0 : 1);
    // This call takes the logical value, which the active-low setting inverts: on = 1 is raw 0,
    // the same level the line above has already put out.
    gpio_set_value(m->pwr_gpio, on);
}

void close_port(module_gpsmanager *m)
{
    if (m->fd < 0)
        return;
    // Unregistered before the close, so that the main loop does not watch a descriptor number that
    // the system may hand out again.
    mainloop_unregister_fd(m->fd);
    close(m->fd);
    m->fd = -1;
}

void module_gpsmanager_dev_start(module_gpsmanager *m)
{
    m->count = 0;
    m->st = GPS_ST_PWRON;
    power_line(m, 1);
    // Discards what was parsed before the start, so an old fix is not posted as a current one.
    gps_nmea_init(&m->gps_data);
    // Arms the watchdog: if no bytes arrive within 5000 ms, module_gpsmanager_st_poweron runs.
    sys_timer_start(m->timer_dev, m->timer_ctx[GPS_ST_PWRON].to);
    sys_timer_start(m->timer, FIRST_TICK_MS);
    // Due at 500 ms, ahead of the first tick at 1000 ms, so the port is normally configured before
    // the parser looks at the buffer.
    sys_timer_start(m->timer_set_uart, SET_UART_MS);
    m->dev_status = GPS_STATUS_LOCATING;
    post_status(m, GPS_STATUS_LOCATING);
}

void module_gpsmanager_st_poweron(module_gpsmanager *m)
{
    // Reached when the receiver stayed silent for the whole watchdog time. The error goes out
    // first, then the power is cut and the module waits in GPS_ST_RESET.
    report_error(m);
    if (m->pwr_gpio)
        gpio_set_value(m->pwr_gpio, 0);
    // No ticks while the receiver is off; module_gpsmanager_dev_start arms the timer again.
    sys_timer_stop(m->timer);
    gps_nmea_init(&m->gps_data);
    m->rf_ad_index = m->ad_valid = 0;
    m->st = GPS_ST_RESET;
    sys_timer_start(m->timer_dev, m->timer_ctx[GPS_ST_RESET].to);
}

void module_gpsmanager_st_reset(module_gpsmanager *m)
{
    // Ends the 5-second power cut with a complete new start. A receiver that remains silent goes
    // through this cycle again and again.
    module_gpsmanager_dev_start(m);
}

void judge_antenna(module_gpsmanager *m)
{
    // The voltage is judged only while searching. In the located and error states the last antenna
    // state is kept.
    if (m->dev_status != GPS_STATUS_LOCATING)
        return;
    gps_rf_status rf = GPS_RF_OK;
    // The limits themselves count as good: 3.24 and 2.5 are OK, 3.3 reads as open and 2.0 as
    // short.
    if (m->gps_rf_voltage > 3.24)
        rf = GPS_RF_OPEN;
    else if (m->gps_rf_voltage < 2.5)
        rf = GPS_RF_SHORT;
    // Posted on a change only, otherwise every 200 ms tick would repeat the status.
    if (rf != m->rf_st) {
        m->rf_st = rf;
        post_status(m, GPS_STATUS_LOCATING);
    }
}

void post_data(module_gpsmanager *m)
{
    const gps_nmea_type &g = m->gps_data;
    event_app_gps_data rec{};
    int view = g.gsv.view_sat_num;
    // Bounds the copy loop and the reported number alike: with 20 satellites in view, 16 are
    // copied and 16 reported.
    if (view > 16)
        view = 16;
    rec.view_sat_num = view;
    for (int i = 0; i < view; i++) {
        rec.sats[i].id = g.gsv.sats[i].id;
        rec.sats[i].snr = g.gsv.sats[i].snr;
    }
    if (g.rmc.st) {
        rec.st = 1;
        struct tm tm {};
        // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
        tm.tm_year = g.rmc.utc.year - 1900;
        tm.tm_mon = g.rmc.utc.month - 1;
        tm.tm_mday = g.rmc.utc.day;
        tm.tm_hour = g.rmc.utc.hour;
        tm.tm_min = g.rmc.utc.minute;
        tm.tm_sec = g.rmc.utc.second;
        tm.tm_isdst = 0;
        rec.gps_time = mktime(&tm);
        rec.lon = g.rmc.lon_type.lon;
        rec.lat = g.rmc.lat_type.lat;
        rec.speed = g.rmc.speed;
        rec.course = g.rmc.course;
        // Remembered for the switch-off, which writes the last position to the configuration.
        // Without a fix the previous values stay.
        m->lon = rec.lon;
        m->lat = rec.lat;
    } else {
        rec.st = 0;
        rec.lon = rec.lat = NO_POSITION;
    }
    // Altitude, precision and satellites used come from other sentences with their own validity;
    // where one is not valid, its fields keep the zeros from rec{}.
    if (g.gga.st) {
        rec.altitude = g.gga.altitude;
        rec.hdop = g.gga.hdop;
        rec.use_sat_num = g.gga.use_sat_num;
    }
    if (g.gsa.st) {
        rec.pdop = g.gsa.pdop;
        rec.vdop = g.gsa.vdop;
    }
    event_post<EVENT_APP_GPS_DATA>(rec);
}

std::string config_text(config_array *a, const char *key)
{
    // A missing key and an empty value both give "", so a caller that must tell them apart has to
    // look up the key itself, as the create function does for ctrlport.
    octstr *v = config_find_value(a, octstr_imm(key));
    return v ? octstr_get_cstr(v) : "";
}

}  // namespace

void module_gpsmanager_timer_handler(void *data)
{
    module_gpsmanager *m = static_cast<module_gpsmanager *>(data);
    // Parsing comes first, because everything below decides on the values it leaves in gps_data.
    gps_buf_process(m->buf, &m->gps_data);
    judge_antenna(m);
    if (!m->gps_data.rmc.st) {
        // The tick that loses the fix only announces it. Counting towards the restart begins with
        // the next tick.
        if (m->data_valid == 1) {
            m->dev_status = GPS_STATUS_LOCATING;
            post_status(m, GPS_STATUS_LOCATING);
        } else if (++m->inv_count > NO_FIX_TICKS) {
            log_info("module[%s]: GPS positioning timeout, cold restart.", m->name);
            gps_nmea_init(&m->gps_data);
            // The port may be closed after a failed set-up; the counter is then reset all the
            // same, and the next attempt comes a full waiting time later.
            if (m->fd >= 0 && write(m->fd, gps_ubx_cfg_rst, sizeof gps_ubx_cfg_rst) < 0)
                log_error("gpsmanager: cold restart write failed: %s", strerror(errno));
            m->inv_count = 0;
            sys_timer_start(m->timer, TICK_MS);
            return;
        }
        m->data_valid = 0;
    } else if (m->data_valid == 0) {
        // Flips once per fix, so the located status is posted on the transition and not on every
        // tick.
        m->data_valid = 1;
        m->inv_count = 0;
        m->dev_status = GPS_STATUS_LOCATED;
        post_status(m, GPS_STATUS_LOCATED);
    }
    m->count++;
    // The period is rounded up to whole ticks: 200 ms posts on each tick, 500 ms on every third,
    // which is 600 ms.
    if (TICK_MS * m->count >= m->period) {
        m->count = 0;
        post_data(m);
    }
    // The timer is one-shot, so each path out of this handler has to arm it again; the restart
    // branch does so before its return.
    sys_timer_start(m->timer, TICK_MS);
}

void module_gpsmanager_timer_dev_handler(void *data)
{
    module_gpsmanager *m = static_cast<module_gpsmanager *>(data);
    const timer_ctx &row = m->timer_ctx[m->st];
    if (row.cb)
        row.cb(m);
}

void module_gpsmanager_timer_set_uart_handler(void *data)
{
    module_gpsmanager *m = static_cast<module_gpsmanager *>(data);
    close_port(m);
    std::string path = dev_path(m);
    uartopt slow = m->uartarg;
    // The set-up always talks at 9600 first and ends at 115200, whatever speed was configured.
    // Copies are used, so m->uartarg keeps the configured values.
    slow.bps = 9600;
    m->fd = uart_open(path.c_str(), &slow);
    if (m->fd < 0) {
        log_error("gpsmanager: open uart dev failed. fd = %d", m->fd);
        report_error(m);
        return;
    }
    ssize_t ret = write(m->fd, gps_ubx_cfg_rate, sizeof gps_ubx_cfg_rate);
    // A partial write is treated like a failed one, since the receiver cannot use half a message.
    // After any of these error returns no handler is registered, so the watchdog expires and the
    // power cycle repeats the set-up.
    if (ret < static_cast<ssize_t>(sizeof gps_ubx_cfg_rate)) {
        log_error("gpsmanager: set frequncy failed. ret = %d", static_cast<int>(ret));
        report_error(m);
        return;
    }
    // The receiver takes the rate before it is asked to change its speed.
    usleep(100 * 1000);
    ret = write(m->fd, gps_ubx_cfg_prt, sizeof gps_ubx_cfg_prt);
    if (ret < static_cast<ssize_t>(sizeof gps_ubx_cfg_prt)) {
        log_error("gpsmanager: set baudrate failed. ret = %d", static_cast<int>(ret));
        report_error(m);
        return;
    }
    // A plain close is enough here: this descriptor was never registered with the main loop.
    close(m->fd);
    uartopt fast = m->uartarg;
    fast.bps = 115200;
    m->fd = uart_open(path.c_str(), &fast);
    if (m->fd < 0) {
        log_error("gpsmanager: open uart dev failed. fd = %d", m->fd);
        report_error(m);
        return;
    }
    log_debug("gpsmanager: set gps frequncy and baudrate ok.");
    // Reading starts only at the final speed; bytes sampled during the change would be garbage for
    // the parser.
    mainloop_register_fd(m->fd, module_gpsmanager_data_recv_handler, m);
}

void module_gpsmanager_data_recv_handler(int fd, void *data)
{
    module_gpsmanager *m = static_cast<module_gpsmanager *>(data);
    char buf[100];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // A peer that hung up stays readable: stop watching until the next
        // set-up instead of waking the loop forever.
        log_error("gpsmanager: port %s gone (%s), no longer watched", dev_path(m).c_str(),
                  n == 0 ? "end of file" : strerror(errno));
        // The descriptor stays open and in m->fd until close_port takes it at the next set-up. The
        // silence that follows lets the watchdog expire, which leads there.
        mainloop_unregister_fd(fd);
        return;
    }
    gps_buf_append(m->buf, buf, n);
    // Each chunk postpones the watchdog by the time of the current state. The dev_started test
    // matters because the port stays registered after a switch-off, and late bytes must not arm
    // the timer again.
    if (m->dev_started && m->timer_ctx[m->st].to > 0)
        sys_timer_start(m->timer_dev, m->timer_ctx[m->st].to);
}

void module_gpsmanager_dev_ctrl_handler(event_app_dev_ctrl *rec, void *data)
{
    module_gpsmanager *m = static_cast<module_gpsmanager *>(data);
    if (rec->type != DEV_LOCATION)
        return;
    event_app_dev_ctrl st{};
    st.type = rec->type;
    st.on = rec->on;
    // A request for the state already reached changes nothing on the device, but it is still
    // answered with the status event below.
    if (rec->on && !m->dev_started) {
        module_gpsmanager_dev_start(m);
    } else if (!rec->on && m->dev_started) {
        config_manager_set_value_double(octstr_imm("gpsmanager.last_lon"), m->lon);
        config_manager_set_value_double(octstr_imm("gpsmanager.last_lat"), m->lat);
        if (m->pwr_gpio) {
            power_line(m, 0);
            // Once switched off, the line is no longer driven; power_line makes it an output again
            // at the next start.
            gpio_set_direction(m->pwr_gpio, GPIO_IN);
        }
        sys_timer_stop(m->timer);
        sys_timer_stop(m->timer_dev);
    }
    // Updated before the post, so that a re-entrant request sees the new state.
    m->dev_started = st.on;
    // The last act: the power manager on this loop may re-enter us.
    event_post<EVENT_APP_DEV_ST>(st);
}

void module_gpsmanager_event_app_voltage_handler(event_app_voltage *rec, void *data)
{
    // Only stored; judge_antenna evaluates it on the next tick.
    static_cast<module_gpsmanager *>(data)->gps_rf_voltage = rec->gps_rf_voltage;
}

struct module *module_gpsmanager_create(module_info *)
{
    module_gpsmanager *m = sysbuf_new<module_gpsmanager>();
    // 0 is a valid descriptor, so "closed" has to be set explicitly before anything can test it.
    m->fd = -1;
    m->dev_status = GPS_STATUS_INIT;
    m->timer_ctx = timer_ctxs;
    post_status(m, GPS_STATUS_INIT);

    config_array *a = config_manager_dup_config_array(octstr_imm("gpsmanager"));
    if (!a) {
        log_error("gpsmanager: Get config failed !!!");
        sysbuf_delete(m);
        return nullptr;
    }
    std::string port = config_text(a, "ctrlport");
    // Checked separately because config_text returns "" for a missing key as well. Without a port
    // name the module cannot run.
    if (!config_find_value(a, octstr_imm("ctrlport"))) {
        log_error("gpsmanager: Get ctrlport failed.");
        config_array_destroy(a);
        sysbuf_delete(m);
        return nullptr;
    }
    m->ctrlport = octstr_str_create(port.c_str());
    m->uartarg = {9600, 8, 1, 'N'};
    m->period = 200;
    int v, pwr = 0, active_low = 0;
    // The defaults above stay in force when a key is missing or cannot be read.
    if (config_get_value_int(a, octstr_imm("baudrate"), &v) == 0)
        m->uartarg.bps = v;
    config_get_value_int(a, octstr_imm("pwr_gpio"), &pwr);
    if (config_get_value_int(a, octstr_imm("period"), &v) == 0)
        m->period = v;
    config_get_value_bool(a, octstr_imm("gpio_active_low"), &active_low);
    // A power-off before any fix writes back the stored position, not 0.
    config_get_value_double(a, octstr_imm("last_lon"), &m->lon);
    config_get_value_double(a, octstr_imm("last_lat"), &m->lat);
    config_array_destroy(a);

    // 0 stands for "no power line", so GPIO number 0 cannot be configured. power_line does nothing
    // while pwr_gpio is null.
    if (pwr > 0) {
        m->pwr_gpio = gpio_get(pwr);
        if (m->pwr_gpio) {
            gpio_set_active_low(m->pwr_gpio, active_low);
            gpio_set_output(m->pwr_gpio, active_low ? 1 : 0);  // off, without a pulse
            gpio_set_value(m->pwr_gpio, 0);
        }
    }

    std::string path = dev_path(m);
    m->fd = uart_open(path.c_str(), &m->uartarg);
    log_debug("fd = %d", m->fd);
    log_debug("gpsmanager: dev = %s, bps = %d, even = %c, nbits = %d, nstop = %d", path.c_str(),
              m->uartarg.bps, m->uartarg.even, m->uartarg.nbits, m->uartarg.nstop);
    // A port that does not open ends the creation here, rather than at the first start. When it
    // does open, the set-up timer later replaces this descriptor with its own.
    if (m->fd < 0) {
        log_error("gpsmanager: open uart dev failed.");
        report_error(m);
        octstr_destroy(m->ctrlport);
        sysbuf_delete(m);
        return nullptr;
    }
    m->buf = gps_buf_create();
    int ret = mainloop_register_fd(m->fd, module_gpsmanager_data_recv_handler, m);
    if (ret != 0) {
        log_error("gpsmanager: mainloop_register_fd failed! ret = %d", ret);
        close(m->fd);
        octstr_destroy(m->buf);
        octstr_destroy(m->ctrlport);
        sysbuf_delete(m);
        return nullptr;
    }
    // Created after the last error return, so none of the failure paths has timers to release.
    m->timer = sys_timer_create(nullptr, m, module_gpsmanager_timer_handler);
    m->timer_dev = sys_timer_create(nullptr, m, module_gpsmanager_timer_dev_handler);
    m->timer_set_uart = sys_timer_create(nullptr, m, module_gpsmanager_timer_set_uart_handler);
    m->st = GPS_ST_PWRON;
    // Subscribed last: an event can then only meet a complete module, and the failure paths never
    // free one that is still subscribed. Nothing is powered until a control event asks for it.
    event_subscribe<EVENT_APP_DEV_CTRL, module_gpsmanager_dev_ctrl_handler>(m);
    event_subscribe<EVENT_APP_VOLTAGE, module_gpsmanager_event_app_voltage_handler>(m);
    return m;
}

namespace {
module_info gpsmanager_info = {"gpsmanager", module_gpsmanager_create};
}

void module_gpsmanager_register()
{
    module_register(&gpsmanager_info);
}
