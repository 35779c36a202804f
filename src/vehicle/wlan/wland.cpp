// The WLAN daemon.
#include "vehicle/wlan/wland.h"

#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/config_manager.h"
#include "base/fatal.h"
#include "base/gpio.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/xmlconfig.h"
#include "platform/wlan_chip.h"
#include "vehicle/wlan/apcmd.h"

namespace {

// The driver exposes this file while the chip is present, so its existence is the test for
// "powered and detected" in the power functions below. Its contents are not read.
const char *const chip_state_file = "/sys/kernel/debug/mmc1/mmc1:0001/state";
const char *const uap_dir = "/sys/class/net/uap0";
const char *const uap_address = "/sys/class/net/uap0/address";
const char *const uap_flags = "/sys/class/net/uap0/flags";
const char *const default_psk = "31597253";
// Power cycles a start tries before it gives the chip up.
const int max_power_downs = 3;
const int max_power_ups = 3;

const char *pname(proc *p)
{
    return octstr_get_cstr(p->name);
}

// Existence is all that is tested: any stat failure, including a denied directory, counts as
// absent.
bool path_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The file's first line without its line end; false when it cannot be read.
bool read_text(const char *path, std::string *out, bool keep_newline = false)
{
    // The "e" mode closes the file on exec, so commands started from other threads do not inherit
    // it.
    FILE *f = std::fopen(path, "re");
    if (!f)
        return false;
    // One fgets reads at most 127 characters, so a longer first line is cut there. An empty file
    // gives false, and on false *out keeps its old value.
    char buf[128];
    bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    if (!ok)
        return false;
    *out = buf;
    if (!keep_newline)
        while (!out->empty() && (out->back() == '\n' || out->back() == '\r'))
            out->pop_back();
    return true;
}

octstr *cfg_value(const char *key)
{
    return config_manager_get_value(octstr_imm(key));
}

// Every wait in the start and stop paths goes through here, because they block the daemon's loop
// for many seconds and the watchdog must still be fed.
void tick_sleep(proc_wland *w)
{
    sleep(1);
    proc_tick_inc(w);
}

// A command of the start, whose loop waits for it: ifdown and ifup take
// seconds on a busy box, so the command runs on a thread of its own (not the
// pool, whose queue may hold long jobs) while the loop feeds its watchdog. A
// command still running after max_fed_s is left to the watchdog, as a hung
// loop would be.
const int max_fed_s = 60;

// Shared between the waiting loop and the command's thread. It lives on the stack of
// fed_system_call, which joins the thread before returning; lock guards status and done.
struct fed_command {
    const char *command;
    int status = -1;
    bool done = false;
    std::mutex lock;
    std::condition_variable cond;
};

void *fed_command_thread(void *arg)
{
    fed_command *c = static_cast<fed_command *>(arg);
    int status = system_call_with_FEH(c->command, 0);
    // The lock is taken only after the command has ended, so the waiting loop can wake each second
    // and tick while it runs.
    std::lock_guard<std::mutex> g(c->lock);
    c->status = status;
    c->done = true;
    c->cond.notify_one();
    return nullptr;
}

// Runs the command on its own thread and returns its status, ticking about once a second
// meanwhile. The caller still blocks until the command ends, so the order of successive commands
// is kept.
int fed_system_call(proc_wland *w, const char *command)
{
    fed_command c;
    c.command = command;
    pthread_t tid;
    // Without a thread the command still runs, directly on the loop, but nothing feeds the
    // watchdog during it.
    if (pthread_create(&tid, nullptr, fed_command_thread, &c) != 0)
        return system_call_with_FEH(command, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_fed_s);
    {
        std::unique_lock<std::mutex> g(c.lock);
        // done is tested before each wait, so a command that finished before the lock was taken is
        // not missed, and a spurious wake-up only costs an extra tick.
        while (!c.done) {
            c.cond.wait_for(g, std::chrono::seconds(1));
            if (std::chrono::steady_clock::now() < end)
                proc_tick_inc(w);
        }
    }
    pthread_join(tid, nullptr);
    return c.status;
}

// Reports the current dev_err, so callers set that field first. The signal strength is always sent
// as 0.
void post_wlan_st(proc_wland *w)
{
    event_record_t<EVENT_APP_WLAN_ST> st{};
    st.dev_err = w->s.dev_err;
    st.mode = w->mode;
    st.ap = w->ap_name;
    st.mac = w->mac;
    st.rssi = 0;
    event_post<EVENT_APP_WLAN_ST>(st);
}

void post_dev_st(int on)
{
    event_record_t<EVENT_APP_DEV_ST> st{};
    st.type = DEV_WLAN;
    st.on = on;
    event_post<EVENT_APP_DEV_ST>(st);
}

// An unreadable address leaves the previous one in place, so a MAC learnt in an earlier start is
// still reported while "uap0" is gone.
void read_mac(proc_wland *w)
{
    std::string mac;
    if (read_text(uap_address, &mac)) {
        octstr_destroy(w->mac);
        w->mac = octstr_str_create(mac.c_str());
    }
}

// Drives both lines to the same level, the power line first. Without a configured power line
// neither is touched; the reset line is optional.
void set_lines(proc_wland *w, int v)
{
    if (!w->pwr_on)
        return;
    gpio_set_value(w->pwr_on, v);
    if (w->pdn)
        gpio_set_value(w->pdn, v);
}

// 0 when the chip came up, 1 otherwise.
int proc_wland_dev_set_power(proc_wland *w)
{
    // A chip already present is left alone and its lines are not driven.
    if (path_exists(chip_state_file))
        return 0;
    log_debug("power on wland device");
    set_lines(w, 1);
    // Up to six one-second waits, each preceded by a check; the check after the loop covers a chip
    // that appears during the last second.
    for (int i = 0; i < 6; i++) {
        if (path_exists(chip_state_file))
            return 0;
        tick_sleep(w);
    }
    return path_exists(chip_state_file) ? 0 : 1;
}

void proc_wland_dev_poweroff(proc_wland *w)
{
    // The lines are left untouched when the chip is already absent, which is why ap_failed drives
    // them itself.
    if (!path_exists(chip_state_file))
        return;
    log_debug("power off wland device");
    set_lines(w, 0);
    for (int i = 0; i < 6 && path_exists(chip_state_file); i++)
        tick_sleep(w);
}

void ap_failed(proc_wland *w)
{
    proc_wland_dev_poweroff(w);
    // A chip that never came up still has its lines driven: left high, a
    // dead chip would be kept powered.
    set_lines(w, 0);
    w->s.dev_err = 1;
    post_wlan_st(w);
}

// Picks the access point's pass phrase in order: the configured key if it has at least 8
// characters, the end of the VIN, then the default. psk is read again here, so a changed
// configuration takes effect at the next start.
void choose_passphrase(proc_wland *w)
{
    octstr_destroy(w->psk);
    w->psk = cfg_value("wland.psk");
    octstr *pass = nullptr;
    if (octstr_len(w->psk) >= AP_MIN_PASSPHRASE_LEN) {
        pass = octstr_duplicate(w->psk);
    } else {
        log_error("no psk, use vin as psk");
        octstr *vin = cfg_value("vin");
        int n = octstr_len(vin);
        if (n >= 8) {
            // The last eight characters: for a VIN of 17 the copy starts at index 9 and takes 9 to
            // 16.
            pass = octstr_copy(vin, n - 8, 8);
        } else {
            log_warning("fail to get valid vin, use default psk");
            pass = cfg_value("wland.default_psk");
            if (octstr_len(pass) == 0) {
                octstr_destroy(pass);
                pass = octstr_str_create(default_psk);
            }
        }
        octstr_destroy(vin);
    }
    octstr_destroy(w->passwd);
    // w takes over pass, whichever branch made it; the old value was released just before.
    w->passwd = pass;
}

void proc_wland_set_work_ap_mode_handler(proc_wland *w)
{
    octstr_destroy(w->ssid);
    w->ssid = octstr_duplicate(w->ap_name);
    int encry;
    // A missing setting keeps the present auth_mode, which is 1 (WPA2-PSK) from creation.
    if (config_manager_get_value_int(octstr_imm("wland.encry"), &encry) == 0)
        w->auth_mode = encry;
    choose_passphrase(w);
    // The interface is cycled before the configuration commands. The results of these commands are
    // not checked; only apcmd_cfg_ap decides whether the start failed.
    fed_system_call(w, "ifdown uap0");
    fed_system_call(w, "ifup uap0");
    if (!apcmd_cfg_ap(w->auth_mode, octstr_get_cstr(w->ssid), octstr_get_cstr(w->passwd))) {
        log_error("Wlan init failed!");
        ap_failed(w);
        return;
    }
    fed_system_call(w, "echo 1 >/proc/sys/net/ipv4/ip_forward");
    fed_system_call(w, "route del default uap0");
    log_debug("Set wlan at AP mode success");
    // Reported and then watched, so that a failed access point is
    // restarted and its fault clears.
    w->s.dev_err = 0;
    post_wlan_st(w);
    w->timer_state = STATE_STATUS;
    sys_timer_start(w->timer, w->timer_st_ctxs[STATE_STATUS].ms);
}

// A station value the driver can take: present, short enough, and without
// ';', which the driver would read as the start of another field.
octstr *station_value(const char *key, int max)
{
    // On success the caller owns the returned string. An unusable value is released here and
    // reported as null, the same as a missing one.
    octstr *v = cfg_value(key);
    int n = octstr_len(v);
    if (v && n > 0 && n <= max && !std::strchr(octstr_get_cstr(v), ';'))
        return v;
    octstr_destroy(v);
    return nullptr;
}

void mlan_send_cmd(int sock, char *buf, const char *name, const char *text)
{
    // Zeroed before each command so that no bytes of an earlier one follow the text, and again
    // afterwards so that neither the pass phrase nor a reply stays in the buffer. Text of
    // MLAN_CMD_BUF_LEN bytes or more is cut, and a failed command is logged without stopping the
    // sequence.
    std::memset(buf, 0, MLAN_CMD_BUF_LEN);
    std::snprintf(buf, MLAN_CMD_BUF_LEN, "%s", text);
    if (mlan_priv_cmd(sock, "mlan0", buf) != 0)
        log_debug("mlan_send_cmd: %s fail\n", name);
    std::memset(buf, 0, MLAN_CMD_BUF_LEN);
}

void proc_wland_set_work_sta_mode_handler(proc_wland *w)
{
    octstr *ssid = station_value("wland.sta_ssid", AP_MAX_SSID_LEN);
    if (!ssid)
        log_error("no ssid, check config file");
    int encry;
    if (config_manager_get_value_int(octstr_imm("wland.encry"), &encry) == 0)
        w->auth_mode = encry;
    octstr *pass = station_value("wland.sta_psk", AP_MAX_PASSPHRASE_LEN);
    if (!pass)
        log_error("no psk, check config file");
    // Both values or neither: with one missing, the pair already held in w stays as it was and
    // nothing is sent to the driver.
    if (!ssid || !pass) {
        octstr_destroy(ssid);
        octstr_destroy(pass);
        return;
    }
    octstr_destroy(w->ssid);
    octstr_destroy(w->passwd);
    // w owns both strings from here on; the local pointers stay valid for building the commands
    // below.
    w->ssid = ssid;
    w->passwd = pass;
    // The socket is only a handle for the driver's private commands on "mlan0"; nothing is
    // connected.
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        log_debug("%s: Cannot open socket.\n", __func__);
        return;
    }
    char *buf = static_cast<char *>(sysbuf_getz(MLAN_CMD_BUF_LEN));
    if (!buf) {
        log_error("%s: Cannot allocate buffer for command!\n", __func__);
        close(sock);
        return;
    }
    const char *s = octstr_get_cstr(ssid);
    std::string text = std::string("MRVL_CMD") + "countrycode" + "CN";
    mlan_send_cmd(sock, buf, "countrycode", text.c_str());
    // The fields run together with no space: SSID "net" gives
    // "MRVL_CMDpassphrase1;ssid=net;passphrase=" and then the key. This is why station_value
    // refuses a ';'.
    text = std::string("MRVL_CMD") + "passphrase" + "1;ssid=" + s + ";passphrase=" +
           octstr_get_cstr(pass);
    mlan_send_cmd(sock, buf, "passphrase", text.c_str());
    // Overwrites the pass phrase held in text before the string is reused.
    std::fill(text.begin(), text.end(), '\0');
    mlan_send_cmd(sock, buf, "reassoctrl", "MRVL_CMDreassoctrl1");
    mlan_send_cmd(sock, buf, "assocctrl", "MRVL_CMDassocctrl2 1 30 10");
    text = std::string("MRVL_CMD") + "assocessid" + s;
    mlan_send_cmd(sock, buf, "assocessid", text.c_str());
    sysbuf_put(buf);
    close(sock);
    fed_system_call(w, "ifdown mlan0");
    fed_system_call(w, "ifup mlan0");
}

// 0 when "uap0" exists on a powered chip; -1 when the chip stayed dead.
int power_cycle(proc_wland *w)
{
    // Both counters sit outside the loop, so the limits hold for the whole start and not for each
    // round.
    int downs = 0, ups = 0;
    for (;;) {
        // A chip found powered is taken down first, so each attempt begins cold. With downs at 0,
        // 1 and 2 it is powered off; if it is still present at 3, the start gives up.
        while (path_exists(chip_state_file)) {
            if (downs++ == max_power_downs)
                return -1;
            proc_wland_dev_poweroff(w);
            log_debug("Wait for wlan power down!");
            tick_sleep(w);
        }
        if (ups++ == max_power_ups)
            return -1;
        proc_wland_dev_set_power(w);
        // The chip's state file alone is not enough: the driver must also create "uap0". If it has
        // not after about six seconds, the outer loop powers the chip down and tries again, up to
        // three power-ups in all.
        for (int i = 0; i < 6; i++) {
            if (path_exists(uap_dir))
                return 0;
            log_debug("Wait for wlan power up!");
            tick_sleep(w);
        }
        if (path_exists(uap_dir))
            return 0;
    }
}

void proc_wland_dev_start(proc_wland *w)
{
    read_mac(w);
    if (power_cycle(w) != 0) {
        log_error("wlan device not ready");
        ap_failed(w);
        return;
    }
    // A cold chip has no address before "uap0" exists.
    read_mac(w);
    switch (w->mode) {
    case WLAN_MODE_INF:
        proc_wland_set_work_sta_mode_handler(w);
        break;
    case WLAN_MODE_AP:
        // The access point goes first because the station handler replaces w->ssid and w->passwd
        // with its own values; by then the access point has been configured from them.
        proc_wland_set_work_ap_mode_handler(w);
        proc_wland_set_work_sta_mode_handler(w);
        break;
    default:
        proc_wland_set_work_ap_mode_handler(w);
        break;
    }
}

void proc_wland_timer_st_pwr_on_handler(proc_wland *w)
{
    // The switch may have gone off while this timer was pending, so the restart only happens if
    // the device is still wanted.
    if (w->s.dev_started)
        proc_wland_dev_start(w);
}

void proc_wland_timer_st_status_handler(proc_wland *w)
{
    std::string flags;
    bool up = path_exists(uap_dir);
    // The newline is kept, so the last hex digit is the second character from the end: "0x1003\n"
    // gives '3', the up and broadcast bits. If the flags cannot be read, the existence of "uap0"
    // alone counts as up.
    if (up && read_text(uap_flags, &flags, true))
        up = flags.size() >= 2 && flags[flags.size() - 2] == '3';
    if (up) {
        post_wlan_st(w);
        w->timer_state = STATE_STATUS;
        // The timer is armed again on each pass, which keeps the check and the state report going
        // every 5 seconds.
        sys_timer_start(w->timer, w->timer_st_ctxs[STATE_STATUS].ms);
        return;
    }
    log_debug("uap0 is not start");
    w->s.dev_err = 1;
    post_wlan_st(w);
    // The access point is stopped while the chip still has power to take the command; the restart
    // follows 5 seconds later from the STATE_PWR_ON handler.
    ap_stop();
    proc_wland_dev_poweroff(w);
    w->timer_state = STATE_PWR_ON;
    sys_timer_start(w->timer, w->timer_st_ctxs[STATE_PWR_ON].ms);
}

// Indexed by timer_state, so the rows must stay in the order of STATE_INIT, STATE_PWR_ON and
// STATE_STATUS. The first number is the delay in milliseconds.
const timer_st_ctx wland_timer_table[] = {
    {0, nullptr},
    {5000, proc_wland_timer_st_pwr_on_handler},
    {5000, proc_wland_timer_st_status_handler},
};

void proc_wland_timer_callback(void *data)
{
    proc_wland *w = static_cast<proc_wland *>(data);
    const timer_st_ctx &row = w->timer_st_ctxs[w->timer_state];
    // STATE_INIT has no handler, so an expiry that arrives after the device was switched off does
    // nothing.
    if (row.handler)
        row.handler(w);
}

void proc_wland_event_dev_ctrl_handler(event_record_t<EVENT_APP_DEV_CTRL> *e, proc *p)
{
    proc_wland *w = static_cast<proc_wland *>(p);
    if (!e || e->type != DEV_WLAN)
        return;
    // While communication is held off the switch is not carried out, only remembered; hold_lifted
    // sends the answer later.
    if (w->stop_diag) {
        w->switch_ignored = 1;
        return;
    }
    // Only a change of state starts or stops the chip. A repeated "on" or "off" falls through to
    // the answer below.
    if (e->on && !w->s.dev_started) {
        log_debug("wlan start");
        proc_wland_dev_start(w);
    } else if (!e->on && w->s.dev_started) {
        log_debug("wlan stop");
        // The timer goes first, so that the status check cannot take the deliberate shutdown for a
        // failure and restart the chip.
        sys_timer_stop(w->timer);
        w->timer_state = STATE_INIT;
        ap_stop();
        proc_wland_dev_poweroff(w);
    }
    // Records what was asked for, not whether the start succeeded; a failure is reported through
    // dev_err in EVENT_APP_WLAN_ST.
    w->s.dev_started = e->on ? 1 : 0;
    post_dev_st(e->on);
}

// The power manager waits for an answer to each switch: one ignored while
// communication was off is answered with the present state when it comes
// back, and the power manager repeats what it wants.
void hold_lifted(proc_wland *w)
{
    w->stop_diag = 0;
    if (w->switch_ignored) {
        w->switch_ignored = 0;
        post_dev_st(w->s.dev_started);
    }
}

void proc_wland_stop_dial_handler(event_record_t<EVENT_PROC_CAN_COMM_CTL> *e, proc *p)
{
    proc_wland *w = static_cast<proc_wland *>(p);
    if (!e)
        return;
    // Acts on changes only, so a repeated request neither logs again nor sends a second answer.
    if (e->disable_tx_rx && !w->stop_diag) {
        log_info("stop dial process of wland proc controlled by 28 SERVICE ! ");
        w->stop_diag = 1;
    } else if (!e->disable_tx_rx && w->stop_diag) {
        log_info("start dial process of wland proc controlled by 28 SERVICE ! ");
        hold_lifted(w);
    }
}

void proc_wland_diagnose_handler(event_record_t<EVENT_PROC_DIAGNOSE_TESTER> *e, proc *p)
{
    proc_wland *w = static_cast<proc_wland *>(p);
    // A flag of 0 also ends the hold, without waiting for the communication control event; other
    // values are ignored here.
    if (e && e->flag == 0 && w->stop_diag) {
        log_info("diagnose set stop_diag false");
        hold_lifted(w);
    }
}

void proc_wland_event_eol_handler(event_record_t<EVENT_PROC_EOL> *e, proc *p)
{
    proc_wland *w = static_cast<proc_wland *>(p);
    if (!e || e->item != WIFI_RXTX_TEST)
        return;
    log_debug("wlan entering eol start  test rx tx--------------------");
    if (e->start) {
        // The periodic check is stopped for the test, so it cannot power the chip down or restart
        // it meanwhile.
        sys_timer_stop(w->timer);
        w->timer_state = STATE_INIT;
    }
}

int proc_wland_prepare(proc *p)
{
    proc_wland *w = static_cast<proc_wland *>(p);
    int mode;
    if (config_manager_get_value_int(octstr_imm("wland.mode"), &mode) == 0) {
        w->mode = static_cast<wlan_mode>(mode);
    } else {
        log_error("proc[%s]: no wland.mode, access point only", pname(p));
        // This mode has no case of its own in proc_wland_dev_start and so takes the default
        // branch, the access point alone.
        w->mode = WLAN_MODE_ADHOC;
    }
    octstr_destroy(w->ap_name);
    w->ap_name = cfg_value("vin");
    // ap_name is never left null, since it is logged here and later duplicated as the SSID.
    if (!w->ap_name)
        w->ap_name = octstr_str_create("");
    log_debug("proc[%s]: ap name %s", pname(p), octstr_get_cstr(w->ap_name));
    octstr_destroy(w->psk);
    w->psk = cfg_value("wland.psk");
    proc_event_subscribe<EVENT_PROC_CAN_COMM_CTL, proc_wland_stop_dial_handler>(p);
    proc_event_subscribe<EVENT_PROC_DIAGNOSE_TESTER, proc_wland_diagnose_handler>(p);
    proc_event_subscribe<EVENT_APP_DEV_CTRL, proc_wland_event_dev_ctrl_handler>(p);
    proc_event_subscribe<EVENT_PROC_EOL, proc_wland_event_eol_handler>(p);
    return 0;
}

// Turns a setting's text into a GPIO set up as an output. Missing text, text that is not a number,
// a negative number or an unavailable GPIO all give null, and set_lines then skips that line.
gpio *output_line(xmlNodePtr node, proc *p, const char *what)
{
    octstr *t = xml_node_text(node);
    int num = -1;
    if (t && std::sscanf(octstr_get_cstr(t), "%d", &num) != 1)
        num = -1;
    octstr_destroy(t);
    gpio *g = num >= 0 ? gpio_get(num) : nullptr;
    if (!g) {
        log_error("proc[%s]: can not get %s gpio num [%d].", pname(p), what, num);
        return nullptr;
    }
    // An output already (a restart finds the chip powered) keeps its level:
    // "out" would cut the chip's power here, before the power cycle that
    // takes it down in order.
    if (gpio_get_direction(g) != GPIO_OUT)
        gpio_set_output(g, 0);
    return g;
}

const xml_proc *power_on_gpio_setting(xmlNodePtr node, void *data, void **)
{
    // data is taken as a proc first and then downcast, the reverse of the conversion made when a
    // proc_wland is handed out as its base.
    proc *p = static_cast<proc *>(data);
    static_cast<proc_wland *>(p)->pwr_on = output_line(node, p, "power on");
    return nullptr;
}

const xml_proc *reset_gpio_setting(xmlNodePtr node, void *data, void **)
{
    proc *p = static_cast<proc *>(data);
    static_cast<proc_wland *>(p)->pdn = output_line(node, p, "reset");
    return nullptr;
}

// The setting names accepted in the configuration, each with its handler; the null row ends the
// table.
const xml_proc wland_settings[] = {
    {"power_on_gpio", power_on_gpio_setting},
    {"reset_gpio", reset_gpio_setting},
    {nullptr, nullptr},
};

const xml_proc *proc_wland_get_xml_procs(proc *)
{
    return wland_settings;
}

const proc_ops wland_ops = {proc_wland_prepare, nullptr, nullptr, proc_wland_get_xml_procs};

proc_module_info wland_info = {"proc-wland", proc_wland_create, nullptr, nullptr};

}  // namespace

proc *proc_wland_create()
{
    proc_wland *w = sysbuf_new<proc_wland>();
    if (!w)
        return nullptr;
    w->ops = &wland_ops;
    // The timer is created but not started; it first runs once an access point is up.
    w->timer = sys_timer_create(w, w, proc_wland_timer_callback);
    w->timer_st_ctxs = wland_timer_table;
    w->auth_mode = 1;
    // Counts as failed until an access point has started, so a report sent earlier does not claim
    // a working one.
    w->s.dev_err = 1;
    w->timer_state = STATE_INIT;
    return w;
}

void proc_module_wland_register()
{
    proc_module_register(&wland_info);
}
