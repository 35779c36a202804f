// The MCU2 link. All handlers run on loop "main", where a post reaches this
// loop's handlers at once (the power manager's answer to a device request
// runs inside our post): state is recorded before each post.
//
// MCU2's frames come from outside: only standard data frames with the
// report identifiers count, and a report is acted on only when it carries
// every byte its type reads. No byte of it indexes a table.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/can.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/config_array.h"
#include "base/gpio.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "vehicle/can/can.h"
#include "vehicle/mcuinteract/mcuinteract.h"

// Carries this side of the dialogue with MCU2: application events become CAN frames, and reports
// read from a raw CAN socket become events. A power mode change records the target state and
// starts a 500 ms timer, whose handler runs the wake or sleep sequence once the socket is open.
// The socket follows the CAN status events, and frames sent while it is closed are lost.
// Torque-limit enable, time and car model stay marked for resending until MCU2 acknowledges them
// or the send count reaches three. After a sleep sequence a watch timer waits for the handshake to
// go quiet, then hands back the CAN and MCU2 devices.
const char MCU2_UDS_IF_CONFIG[] = "/etc/conf/kxb/uds_if_config.xml";
const char MCU2_EMMC_POWEROFF[] =
    "/sys/devices/soc0/soc.0/2100000.aips-bus/2198000.usdhc/mmc_host/mmc2/mmc2:0001/"
    "poweroff_notification";

namespace {

const char module_name[] = "mcuinteract";
constexpr int MCU2_CHANNEL = 2;
constexpr int MCU2_HEART_GPIO = 95;
constexpr int MCU2_STATE_MS = 500;
constexpr int MCU2_SLEEP_WATCH_MS = 1000;
constexpr int MCU2_HEART_MS = 5000;
constexpr int MCU2_RESEND_MS = 1000;
constexpr int MCU2_REOPEN_MS = 100;
// Delay before the first frame of a repeated command; the later ones follow at interval_siglight.
constexpr int MCU2_REPEAT_FIRST_MS = 20;
constexpr int MCU2_REPEATS = 3;
// Despite the name, this spacing serves the AC control repeater as well, because repeat_fire reads
// the same field for both.
constexpr int MCU2_INTERVAL_SIGLIGHT = 100;
// Used only when the configuration holds no car model value at all; a value that is present but
// unusable yields 0xFF instead.
constexpr int MCU2_DEFAULT_CAR_MODEL = 2;

// Kinds of byte 1 of identifier 1.
enum {
    KIND_STATE = 1,
    KIND_TSC_EN = 5,
    KIND_CAR_MODEL = 6,
    KIND_NM_ECHO = 0x44,
};
// State commands.
enum {
    CMD_SLEEP = 1,
    CMD_WAKEUP = 2,
    CMD_SHUTDOWN = 3,
    CMD_ENABLE_SEND = 4,
};
// Report types on identifier 3.
enum {
    TYPE_AD_VOLTAGE = 1,
    TYPE_NEUTRAL = 2,
    TYPE_WAKESRC = 3,
    TYPE_NM = 4,
    TYPE_TESTER_TIMEOUT = 6,
    TYPE_CLOSE_EMMC = 7,
    TYPE_MCU2_ACK = 65,
};
// Acknowledgement codes are numbered apart from the kinds that were sent: kind 5 is answered by 1
// and kind 6 by 3.
enum { TSC_EN_ACK = 1, TIME_SYNC_ACK = 2, CAR_MODEL_ACK = 3 };
enum { IGN_WAKE = 1, MCU1_WAKE = 3, CAN_WAKE = 4, ME909_WAKE = 6 };
constexpr int EXT_REPORT_BUSOFF = 3;

void wakeup_action(module_mcuinteract *m);
void sleep_action(module_mcuinteract *m);

// Indexed directly by m->state, so the rows must stay in the order of the state values. Row 0 has
// no action, which makes info_cb return without doing anything before the first power mode
// arrives.
const mcu2_timer_ctx timer_ctx_table[] = {
    {0, nullptr},
    {MCU2_STATE_MS, sleep_action},
    {MCU2_STATE_MS, wakeup_action},
};

const char *mname(module_mcuinteract *m)
{
    return m->name ? m->name : module_name;
}

// Builds one standard frame and sends it at once; nothing is queued, so a frame offered without a
// socket is dropped with -1. len must not exceed 8, the size of the frame's data, because the copy
// does not check it.
int send_frame(module_mcuinteract *m, uint32_t id, const void *data, int len)
{
    if (m->sock < 0) {
        log_error("module[%s]: no socket, frame 0x%x to mcu2 lost", mname(m), id);
        return -1;
    }
    can_frame f{};
    f.can_id = id;
    f.can_dlc = static_cast<uint8_t>(len);
    memcpy(f.data, data, static_cast<size_t>(len));
    return can_send(m->sock, &f);
}

// The value goes first and the kind second: a wake-up is sent as bytes 2, 1 and a sleep as 1, 1.
int send_cmd(module_mcuinteract *m, uint8_t value, uint8_t kind)
{
    uint8_t d[2] = {value, kind};
    return send_frame(m, MCU2_ID_CMD, d, 2);
}

// One timer serves all three settings. If it is already running it is left alone, so a setting
// sent 600 ms into the period is first resent about 400 ms later, not a full second.
void resend_arm(module_mcuinteract *m)
{
    if (!m->resend_running) {
        m->resend_running = 1;
        sys_timer_start(m->resend_mcu2_msg_timer, MCU2_RESEND_MS);
    }
}

void resend_stop(module_mcuinteract *m)
{
    m->resend_running = 0;
    sys_timer_stop(m->resend_mcu2_msg_timer);
}

void send_tsc_en(module_mcuinteract *m)
{
    log_info("send to mcu2 -> torque_limit_send_en: [%u]", m->tsc_en_st);
    int r = send_cmd(m, m->tsc_en_st, KIND_TSC_EN);
    log_info("send result = %d", r);
    m->tsc_en_msg_cnt++;
    // The mark is set whatever the send returned, so a frame lost for want of a socket is tried
    // again by resend_cb.
    m->resend |= MCU2_RESEND_TSC_EN;
    resend_arm(m);
}

int send_time_frame(module_mcuinteract *m, uint32_t now)
{
    // The seconds go out low byte first, with four zero bytes behind: 0x12345678 becomes 78 56 34
    // 12 00 00 00 00.
    uint8_t d[8] = {static_cast<uint8_t>(now), static_cast<uint8_t>(now >> 8),
                    static_cast<uint8_t>(now >> 16), static_cast<uint8_t>(now >> 24), 0, 0, 0, 0};
    return send_frame(m, MCU2_ID_TIME, d, 8);
}

// One send of the time setting: times frames of the same clock.
void send_time(module_mcuinteract *m, int times)
{
    // The clock is read once, before the loop, so that repeated frames carry the same second.
    uint32_t now = static_cast<uint32_t>(time_get_sec());
    log_info("send time sync to mcu2 = %d", static_cast<int>(now));
    for (int i = 0; i < times; i++)
        log_info("send result = %d", send_time_frame(m, now));
    // Counts calls, not frames: the double frame sent on wake-up uses up one of the three
    // attempts.
    m->time_sync_msg_cnt++;
    m->resend |= MCU2_RESEND_TIME;
    resend_arm(m);
}

void send_car_model(module_mcuinteract *m)
{
    log_info("send to mcu2 the car model is [%d] [%d]", m->car_model, KIND_CAR_MODEL);
    int r = send_cmd(m, m->car_model, KIND_CAR_MODEL);
    log_info("send result = %d", r);
    m->car_model_msg_cnt++;
    m->resend |= MCU2_RESEND_CAR_MODEL;
    resend_arm(m);
}

// Resends whatever is still marked, one second after the last round. Starting from a count of 0,
// the first send makes it 1, two rounds here make it 2 and 3, and the next round finds 3, logs the
// failure and clears the mark. When every mark has been given up nothing re-arms the timer, and
// the resending ends.
void resend_cb(void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    // Inside its own handler the timer is not running: a resend re-arms it.
    m->resend_running = 0;
    if (m->resend & MCU2_RESEND_TSC_EN) {
        if (m->tsc_en_msg_cnt > 2) {
            log_error("resend mcu2 tsc en msg failed!\n");
            m->tsc_en_msg_cnt = 0;
            m->resend &= ~MCU2_RESEND_TSC_EN;
        } else {
            log_warning("resend mcu2 tsc en msg cnt: [%d]\n", m->tsc_en_msg_cnt);
            send_tsc_en(m);
        }
    }
    if (m->resend & MCU2_RESEND_TIME) {
        if (m->time_sync_msg_cnt > 2) {
            log_error("resend mcu2 time sync msg failed!\n");
            m->time_sync_msg_cnt = 0;
            m->resend &= ~MCU2_RESEND_TIME;
        } else {
            log_warning("resend mcu2 time sync msg cnt: [%d]\n", m->time_sync_msg_cnt);
            send_time(m, 1);
        }
    }
    if (m->resend & MCU2_RESEND_CAR_MODEL) {
        if (m->car_model_msg_cnt >= 3) {
            log_error("resend mcu2 car model msg failed!\n");
            m->car_model_msg_cnt = 0;
            m->resend &= ~MCU2_RESEND_CAR_MODEL;
        } else {
            log_warning("resend mcu2 car model msg cnt: [%d]\n", m->car_model_msg_cnt);
            send_car_model(m);
        }
    }
}

// ------------------------------------------------------------ repeaters

void repeat_start(timer *t, int *cnt)
{
    *cnt = MCU2_REPEATS;
    // Starting from the full count of 3 also applies when an earlier command is still being
    // repeated, so the new data gets its own three sends.
    sys_timer_start(t, MCU2_REPEAT_FIRST_MS);
}

// Leaves a sequence that is already running as it is; restarting it would reload its count and
// lengthen it. The buffers keep their last content, so without a new command this repeats the idle
// pattern.
void repeaters_start(module_mcuinteract *m)
{
    if (!sys_timer_status(m->timer_siglight))
        repeat_start(m->timer_siglight, &m->cnt_siglight);
    if (!sys_timer_status(m->timer_acctrl))
        repeat_start(m->timer_acctrl, &m->cnt_acctrl);
}

void repeaters_stop(module_mcuinteract *m)
{
    sys_timer_stop(m->timer_siglight);
    sys_timer_stop(m->timer_acctrl);
}

void siglight_idle(uint8_t *d)
{
    d[0] = 0x00;
    // Keeps the two low bits of byte 1 and sets the other six: 0x56 becomes 0xFE.
    d[1] = static_cast<uint8_t>((d[1] & 0x03) | 0xFC);
    memset(d + 2, 0xFF, 6);
}

// One step of a repeated command. With a count of 3 the frames leave after about 20, 120, 220 and
// 320 ms: the first three carry the command while the count falls to 0, the fourth takes it to -1
// and carries the idle pattern, which ends the sequence.
void repeat_fire(module_mcuinteract *m, timer *t, int *cnt, uint8_t *data, uint32_t id,
                 const char *line, bool siglight)
{
    if (*cnt > 0) {
        (*cnt)--;
    } else {
        (*cnt)--;
        if (siglight)
            siglight_idle(data);
        else
            memset(data, 0xFF, 8);
    }
    log_debug("%s", line);
    send_frame(m, id, data, 8);
    // A count of 0 still restarts the timer, because the closing idle frame has yet to be sent.
    if (*cnt >= 0)
        sys_timer_start(t, m->interval_siglight);
}

void siglight_cb(void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    repeat_fire(m, m->timer_siglight, &m->cnt_siglight, m->siglight_data, MCU2_ID_SIGLIGHT,
                "send to mcu2 -> 0x18FFC64A", true);
}

void acctrl_cb(void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    repeat_fire(m, m->timer_acctrl, &m->cnt_acctrl, m->acctrl_data, MCU2_ID_ACCTRL,
                "send to mcu2 -> 0x18FF4E4A", false);
}

// ------------------------------------------------------------ socket

void socket_close(module_mcuinteract *m)
{
    if (m->sock < 0)
        return;
    int fd = m->sock;
    // Cleared before the descriptor is released, so that send_frame and the loop in read_handler
    // see the socket as gone. The main loop must forget the descriptor before close, since its
    // number may be reused at once.
    m->sock = -1;
    log_debug("module[%s]: mainloop_unregister_fd!", mname(m));
    mainloop_unregister_fd(fd);
    close(fd);
    log_debug("module[%s]: close socket ##%d##", mname(m), fd);
}

void read_handler(int fd, void *data);

void socket_open(module_mcuinteract *m)
{
    if (m->sock >= 0)
        return;
    int fd = can_raw_open(m->ifindex);
    if (fd < 0) {
        log_error("module[%s]: fail to open socket, ifindex[%d]", mname(m), m->ifindex);
        // reopen_cb calls this function again, so a failure is retried every 100 ms until it
        // succeeds or on_can_status stops the timer.
        sys_timer_start(m->can_reopen_timer, MCU2_REOPEN_MS);
        return;
    }
    // The mask compares all 29 identifier bits, so just these two report identifiers reach the
    // socket.
    const can_filter filters[2] = {{MCU2_ID_REPORT, CAN_EFF_MASK},
                                   {MCU2_ID_EXT_REPORT, CAN_EFF_MASK}};
    can_set_filter(fd, 2, filters);
    log_debug("module[%s]: open socket success! sock [%d]", mname(m), fd);
    if (mainloop_register_fd(fd, read_handler, m) != 0) {
        log_error("module[%s]: fail to register fd %d", mname(m), fd);
        close(fd);
        log_debug("module[%s]: close socket ##%d##", mname(m), fd);
        sys_timer_start(m->can_reopen_timer, MCU2_REOPEN_MS);
        return;
    }
    // Set only after registration succeeded: a value of 0 or more means both that frames can be
    // sent and that reports are being read.
    m->sock = fd;
    log_debug("module[%s]: register fd %d success!", mname(m), fd);
}

void reopen_cb(void *data)
{
    socket_open(static_cast<module_mcuinteract *>(data));
}

// Frames taken per readiness: a burst of reports costs one wake-up of the
// loop, not one each.
constexpr int MCU2_READ_BATCH = 32;

// Drains up to 32 frames, then returns to the loop even if more are queued, so other handlers get
// their turn. The socket is compared again before each read because handling a frame can post an
// event that closes it.
void read_handler(int fd, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    for (int i = 0; i < MCU2_READ_BATCH && m->sock == fd; i++) {
        can_frame f{};
        // the first read is the one the readiness promised; the others only
        // take what is already queued
        int n = i == 0 ? can_recv(fd, &f)
                       : static_cast<int>(recv(fd, &f, sizeof f, MSG_DONTWAIT));
        if (n < 0 && i > 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Both an error and a result of 0 end this socket; a fresh one is opened after 100 ms.
        if (n < 1) {
            log_error("module[%s]: read can message fail, close socket ##%d##", mname(m), fd);
            socket_close(m);
            sys_timer_start(m->can_reopen_timer, MCU2_REOPEN_MS);
            return;
        }
        // Anything but a whole classic CAN frame is passed over without closing the socket.
        if (n == static_cast<int>(sizeof f))
            mcuinteract_handle_frame(m, &f);
    }
}

// ------------------------------------------------------------ state actions

void heart_cb(void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    if (gpio_set_value(m->master_pwm_gpio, m->power_level) != 0)
        log_error("fail to set mcu2 heart: %d", MCU2_HEART_GPIO);
    // power_level holds the level to write next. wakeup_action drives the pin high and sets this
    // to 1, so when it also starts the timer, the first tick at 5 s writes high again and the
    // first low comes at 10 s; from then on the level changes every 5 s.
    m->power_level = !m->power_level;
    sys_timer_start(m->mcu2_heart_timer, MCU2_HEART_MS);
}

void wakeup_action(module_mcuinteract *m)
{
    gpio_set_value(m->master_pwm_gpio, 1);
    log_info("set gpio high");
    m->power_level = 1;
    // A heartbeat that is already running keeps its rhythm; starting it again would delay the next
    // change.
    if (!sys_timer_status(m->mcu2_heart_timer))
        sys_timer_start(m->mcu2_heart_timer, MCU2_HEART_MS);
    for (int i = 0; i < 2; i++) {
        log_info("####################send to mcu2 -> time=0x%02x",
                 static_cast<unsigned>(time_get_sec()));
        log_info("send result = %d", send_cmd(m, CMD_WAKEUP, KIND_STATE));
    }
    // Time and car model are sent again at every wake-up, and both then wait for their
    // acknowledgement through resend_cb.
    send_time(m, 2);
    send_car_model(m);
}

void send_sleep_twice(module_mcuinteract *m)
{
    for (int i = 0; i < 2; i++) {
        log_info("####################send to mcu2 -> sleep");
        log_info("send result = %d", send_cmd(m, CMD_SLEEP, KIND_STATE));
    }
}

void sleep_action(module_mcuinteract *m)
{
    // The heartbeat has to stop before the pin goes low, or its next tick could raise the pin
    // again during sleep.
    sys_timer_stop(m->mcu2_heart_timer);
    gpio_set_value(m->master_pwm_gpio, 0);
    log_info("set gpio low");
    m->power_level = 0;
    send_sleep_twice(m);
}

// Runs the action of the recorded state once, 500 ms after the power mode changed. Without a
// socket the commands would be lost, so it waits another interval and looks again, for as long as
// it takes.
void info_cb(void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    log_debug("state = %d !, sock = %d", m->state, m->sock);
    const mcu2_timer_ctx &ctx = m->timer_ctx[m->state];
    if (!ctx.action)
        return;
    if (m->sock < 0) {
        sys_timer_start(m->mcu2_info_timer, ctx.interval);
        return;
    }
    ctx.action(m);
    if (ctx.action == sleep_action) {
        usleep(10 * 1000);
        // Cleared after the sleep commands, so that only handshake activity handled from here on
        // tells the watch that MCU2 is still awake.
        m->mcu2_handshake = 0;
        sys_timer_start(m->mcu2_sleeping_timer, MCU2_SLEEP_WATCH_MS);
    }
}

// Takes or returns a device in this module's name. Callers guard it with the dev_get flags, so a
// device is taken once and put back once however often the power mode changes.
void dev_post(int id, dev_type type)
{
    event_app_dev d{};
    d.type = type;
    d.name = octstr_imm(module_name);
    event_add(id, &d);
}

void dev_st_post(int on)
{
    event_app_dev_ctrl st{};
    st.type = DEV_MCU2;
    st.on = on;
    event_post<EVENT_APP_DEV_ST>(st);
}

// Looks once a second at whether the handshake moved since the last look. If it did and the
// network is asleep, the sleep command is repeated; during the end-of-line test it just waits on.
// In other states the watch ends here and the devices stay held. A second without movement means
// MCU2 sleeps, and the devices are released.
void sleeping_cb(void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    if (m->mcu2_handshake) {
        if (m->nm_state == NETWORK_SLEEP) {
            send_sleep_twice(m);
        } else if (!(m->in_eol && m->state == MCU2_ST_SLEEP)) {
            log_error("Unexpected state, cannot enter sleep mode");
            return;
        }
        m->mcu2_handshake = 0;
        sys_timer_start(m->mcu2_sleeping_timer, MCU2_SLEEP_WATCH_MS);
        return;
    }
    // MCU2 has gone quiet.
    m->handshake_st = 0;
    if (m->dev_get.can) {
        m->dev_get.can = 0;
        log_info("mcuinteract put can dev");
        dev_post(EVENT_APP_DEV_PUT, DEV_CAN);
    }
    if (m->dev_get.mcu2) {
        m->dev_get.mcu2 = 0;
        log_info("mcuinteract put mcu2");
        dev_post(EVENT_APP_DEV_PUT, DEV_MCU2);
        dev_st_post(0);
    }
}

// ------------------------------------------------------------ events

void on_can_status(event_app_can_status *rec, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    // Repeats of the same status are dropped; the initial -1 lets the first real one through.
    if (rec->channel != m->channel || rec->status == m->can_status)
        return;
    m->can_status = rec->status;
    log_debug("module[%s]: receive can status [%d]!", mname(m), rec->status);
    switch (rec->status) {
    case CAN_STATUS_BUSOFF:
    case CAN_STATUS_DISABLE:
        // A pending reopen would otherwise bring the socket back while the channel is down.
        sys_timer_stop(m->can_reopen_timer);
        socket_close(m);
        break;
    case CAN_STATUS_NORMAL:
    case CAN_STATUS_LISTEN_ONLY:
        if (m->sock >= 0)
            break;
        sys_timer_stop(m->can_reopen_timer);
        // Must be stored before socket_open, which binds to it, and later retries use it too.
        m->ifindex = rec->ifindex;
        socket_open(m);
        if (rec->status == CAN_STATUS_NORMAL)
            repeaters_start(m);
        else
            repeaters_stop(m);
        break;
    default:  // CAN_STATUS_NULL, CAN_STATUS_BUS_ERR
        repeaters_stop(m);
        break;
    }
}

// Keeps two separate notes of the handshake. handshake_st remembers the level while the power is
// off, for on_resume to find; mcu2_handshake merely records that something moved, rising or
// falling, and is what the sleep watch reads.
void on_sw(event_app_sw *rec, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    if (rec->code != SW_HANDSHAKE)
        return;
    // The resume came first and the handshake follows: this is the wake-up by MCU2. Clearing
    // resume_st limits it to one wake event per resume; on_resume covers the opposite order.
    if (m->resume_st && rec->val) {
        m->resume_st = 0;
        m->handshake_st = 0;
        log_info("MCU2 wake");
        m->mcu2_handshake = 1;
        event_post_bare<EVENT_APP_MCU2_WAKE>();
        return;
    }
    if (m->power_st == 0) {
        m->handshake_st = rec->val;
        log_debug("handshake = %d, val = %d", m->handshake_st, rec->val);
    }
    m->mcu2_handshake = 1;
}

// Records the new state and leaves the sequence itself to info_cb. power_st starts at -1, so the
// first power mode counts as a change whether it is on or off.
void on_powermode(event_app_powermode *rec, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    log_info("mcuinteract rev power mode %d", rec->on);
    if (rec->on == m->power_st)
        return;
    m->power_st = rec->on;
    if (!rec->on) {
        // The CAN device is needed even on the way down, since the sleep commands still have to be
        // sent; sleeping_cb returns it afterwards.
        if (!m->dev_get.can) {
            m->dev_get.can = 1;
            dev_post(EVENT_APP_DEV_GET, DEV_CAN);
        }
        m->state = MCU2_ST_SLEEP;
        sys_timer_start(m->mcu2_info_timer, m->timer_ctx[MCU2_ST_SLEEP].interval);
        return;
    }
    m->handshake_st = 0;
    // Awake again: the sleep watch must not put MCU2 back to sleep or
    // release the devices while it wakes.
    sys_timer_stop(m->mcu2_sleeping_timer);
    if (!m->dev_get.mcu2) {
        m->dev_get.mcu2 = 1;
        dev_post(EVENT_APP_DEV_GET, DEV_MCU2);
        log_info("mcuinteract get dev mcu2");
        dev_st_post(1);
    }
    if (!m->dev_get.can) {
        m->dev_get.can = 1;
        dev_post(EVENT_APP_DEV_GET, DEV_CAN);
        log_info("mcuinteract get dev can");
    }
    m->state = MCU2_ST_WAKEUP;
    sys_timer_start(m->mcu2_info_timer, m->timer_ctx[MCU2_ST_WAKEUP].interval);
    if (m->can_status == CAN_STATUS_NORMAL)
        repeaters_start(m);
}

void on_resume(event *, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    log_info("in resume");
    m->resume_st = 1;
    // The handshake was already high before the resume was reported, so no further edge need come:
    // the wake event is posted now, and resume_st is cleared so that on_sw does not post a second
    // one.
    if (m->handshake_st) {
        m->handshake_st = 0;
        m->resume_st = 0;
        log_info("MCU2 wake");
        event_post_bare<EVENT_APP_MCU2_WAKE>();
    }
}

void on_torque_limit(event_app_vyk_torque_limit *rec, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    const uint8_t *d = reinterpret_cast<const uint8_t *>(rec->data);
    // The speed limit is read low byte first: d[1] = 0x2C and d[2] = 0x01 give 300.
    log_info("send to mcu2 -> torque_limit %u speed_limit %u", d[3],
             static_cast<unsigned>(d[1] | d[2] << 8));
    send_frame(m, MCU2_ID_TORQUE_LIMIT, d, 8);
    // The limits go out before the enable flag that refers to them. Only the flag is stored and
    // resent; the limit frame itself is sent once.
    m->tsc_en_st = rec->limit_en;
    send_tsc_en(m);
}

void on_doorlock(event_app_vyk_doorlock_ctl *rec, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    log_info("send to mcu2 -> doorlock_ctl");
    send_frame(m, MCU2_ID_DOORLOCK, rec->data, 8);
}

void on_siglight(event_app_vyk_siglight_blink *rec, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    // The command is copied because the repeater sends it after this event is over, and later
    // overwrites the copy with the idle pattern.
    memcpy(m->siglight_data, rec->data, 8);
    repeat_start(m->timer_siglight, &m->cnt_siglight);
}

void on_acctrl(event_app_vyk_ac_ctrl *rec, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    memcpy(m->acctrl_data, rec->data, 8);
    repeat_start(m->timer_acctrl, &m->cnt_acctrl);
}

// Writes the single character 2 to the notification file. Failures are only logged, so the caller
// carries on either way.
void emmc_poweroff(module_mcuinteract *m)
{
    int fd = open(m->emmc_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        log_error("open emmc file --->failed!");
        return;
    }
    if (write(fd, "2", 1) != 1)
        log_error("close emmc ---->write 2 filed!");
    close(fd);
}

void on_shutdown(event_app_shutdown *rec, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    if (rec->dev != SHUTDOWN_MCU2)
        return;
    log_info("shuting down mcu2");
    sys_timer_stop(m->mcu2_heart_timer);
    // Unlike sleep, shutdown leaves the pin high, with the heartbeat stopped so that it stays
    // there.
    gpio_set_value(m->master_pwm_gpio, 1);
    for (int i = 0; i < 2; i++) {
        if (i)
            usleep(10 * 1000);
        log_info("send to mcu2 -> shutdown");
        log_info("send result = %d", send_cmd(m, CMD_SHUTDOWN, KIND_STATE));
    }
    emmc_poweroff(m);
}

void on_time_sync(event *, void *data)
{
    send_time(static_cast<module_mcuinteract *>(data), 1);
}

void on_enable_send(event *, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    // With the network awake the command is not sent.
    if (m->nm_state == NETWORK_AWAKE)
        return;
    int r = send_cmd(m, CMD_ENABLE_SEND, KIND_STATE);
    log_info("send to mcu2 -> enable mcu2 send, ret = %d", r);
}

// Set at the start of the end-of-line test and not cleared by any handler here. It changes how
// report_wakesrc and sleeping_cb behave.
void on_eol(event_proc_eol *rec, void *data)
{
    if (rec->item == TEST_START)
        static_cast<module_mcuinteract *>(data)->in_eol = 1;
}

void on_car_model(event_proc_car_model *rec, void *data)
{
    module_mcuinteract *m = static_cast<module_mcuinteract *>(data);
    // Stored as well as sent, so later wake-ups and resends carry the new model.
    m->car_model = rec->data;
    send_car_model(m);
}

void on_reboot_kxb(event *, void *data)
{
    log_info("receive sys problem stop mcu2 heart timer");
    // The pin keeps the level it last had.
    sys_timer_stop(static_cast<module_mcuinteract *>(data)->mcu2_heart_timer);
}

// ------------------------------------------------------------ reports

bool report_short(int type, int dlc, int need)
{
    // Returns true when the report must be ignored. A voltage report of 5 bytes, for example,
    // fails its need of 6.
    if (dlc >= need)
        return false;
    log_warning("mcu2 report type %d with %d bytes, needs %d: ignored", type, dlc, need);
    return true;
}

const char *nm_name(int st, char *buf, size_t len)
{
    switch (st) {
    case NETWORK_SLEEP:
        return "SLEEP";
    case NETWORK_AWAKE:
        return "AWAKE";
    case NETWORK_PRE_SLEEP:
        return "PRESLEEP";
    case NETWORK_INTERRUPT:
        return "INTERRUPT";
    default:
        // Numbers without a name are printed into the caller's buffer, so the result is valid only
        // as long as that buffer. A report byte takes at most three digits.
        snprintf(buf, len, "%d", st);
        return buf;
    }
}

void report_voltage(const uint8_t *d)
{
    // All ones in either pair marks the measurement as missing; the whole report is then dropped,
    // the antenna state included.
    if ((d[1] == 0xFF && d[2] == 0xFF) || (d[3] == 0xFF && d[4] == 0xFF))
        return;
    event_app_voltage v{};
    // These values come high byte first, unlike the time frame: 0x2E, 0xE0 is 12000 and gives
    // 12.0, and 0x01, 0xF4 is 500 and gives 5.0.
    v.power_voltage = (d[1] << 8 | d[2]) / 1000.0;
    v.gps_rf_voltage = (d[3] << 8 | d[4]) / 100.0;
    event_post<EVENT_APP_VOLTAGE>(v);
    event_app_4g_antenna a{};
    a.state = static_cast<state_4g_antenna>(d[5]);
    event_post<EVENT_APP_4G_ANTENNA>(a);
}

void report_wakesrc(module_mcuinteract *m, int src)
{
    switch (src) {
    case IGN_WAKE:
        log_info("WAKESRC: %s", "IGN WAKE");
        break;
    case MCU1_WAKE:
        log_info("WAKESRC: %s", "MCU1 WAKE");
        break;
    case CAN_WAKE:
        log_info("WAKESRC: %s", "CAN WAKE");
        break;
    case ME909_WAKE:
        log_info("WAKESRC: %s", "4G WAKE");
        break;
    default:
        log_error("error wake src = %d", src);
        return;
    }
    // This module also receives the event it posts here, but on_eol reacts to TEST_START alone, so
    // it does not feed back.
    if (m->in_eol && (src == IGN_WAKE || src == ME909_WAKE)) {
        event_proc_eol e{};
        e.item = WAKEUP_4G;
        e.phone_num = nullptr;
        event_post<EVENT_PROC_EOL>(e);
    }
}

void report_nm(module_mcuinteract *m, int st)
{
    // The echo precedes the comparison below, so a repeated report of the same state is answered
    // too.
    if (m->sock >= 0)
        send_cmd(m, static_cast<uint8_t>(st), KIND_NM_ECHO);
    // Such a state is logged as an error but still recorded and posted below.
    if (st >= 6)
        log_error("error network management = %d", st);
    if (st == m->nm_state)
        return;
    char buf[8];
    log_info("Network State [%s]", nm_name(st, buf, sizeof buf));
    // Recorded before the posts, because handlers they reach at once, such as on_enable_send,
    // decide by it.
    m->nm_state = st;
    if (st == NETWORK_NOT_IG_AWAKE) {
        event_app_network_not_ig_awake_lark e{};
        e.state = static_cast<network_state>(st);
        event_post<EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK>(e);
    } else {
        event_app_network_management e{};
        e.state = static_cast<network_state>(st);
        event_post<EVENT_APP_NETWORK_MANAGEMENT>(e);
    }
}

// Clears the mark and the count of the acknowledged setting, leaving the others to be resent. The
// caller has checked for two bytes; the car model answer needs a third, its result.
void report_ack(module_mcuinteract *m, const uint8_t *d, int dlc)
{
    int kind = d[1];
    if (kind == CAR_MODEL_ACK && report_short(TYPE_MCU2_ACK, dlc, 3))
        return;
    log_info("recv mcu2 ACK , --->value is [%d]", kind);
    switch (kind) {
    case TSC_EN_ACK:
        m->tsc_en_msg_cnt = 0;
        m->resend &= ~MCU2_RESEND_TSC_EN;
        break;
    case TIME_SYNC_ACK:
        m->time_sync_msg_cnt = 0;
        m->resend &= ~MCU2_RESEND_TIME;
        break;
    case CAR_MODEL_ACK:
        // A failed write keeps the mark and the count, so resend_cb sends the model again until
        // its limit is reached.
        if (d[2] == 1) {
            log_error("MCU2 write car model num failed!!!\n");
        } else {
            m->car_model_msg_cnt = 0;
            m->resend &= ~MCU2_RESEND_CAR_MODEL;
        }
        break;
    default:
        break;
    }
    // The shared timer may stop only when no setting is still waiting.
    if (!m->resend)
        resend_stop(m);
}

void report(module_mcuinteract *m, const uint8_t *d, int dlc)
{
    // An empty frame has no type byte to name in the log, hence -1.
    if (report_short(-1, dlc, 1))
        return;
    int type = d[0];
    switch (type) {
    case TYPE_AD_VOLTAGE:
        if (!report_short(type, dlc, 6))
            report_voltage(d);
        break;
    case TYPE_WAKESRC:
        if (!report_short(type, dlc, 2))
            report_wakesrc(m, d[1]);
        break;
    case TYPE_NM:
        if (!report_short(type, dlc, 2))
            report_nm(m, d[1]);
        break;
    case TYPE_TESTER_TIMEOUT: {
        event_proc_can_commctl c{};
        c.disable_tx_rx = false;
        event_post<EVENT_PROC_CAN_COMM_CTL>(c);
        break;
    }
    case TYPE_CLOSE_EMMC:
        // The same step that ends on_shutdown, here without any command to MCU2.
        emmc_poweroff(m);
        break;
    case TYPE_MCU2_ACK:
        if (!report_short(type, dlc, 2))
            report_ack(m, d, dlc);
        break;
    default:  // TYPE_NEUTRAL and unknown types
        break;
    }
}

// Adds the heartbeat pin and the event subscriptions to the state that mcuinteract_new builds. No
// socket is opened here; the first usable CAN status does that.
module *mcuinteract_create(module_info *)
{
    module_mcuinteract *m = mcuinteract_new(MCU2_UDS_IF_CONFIG);
    if (!m)
        return nullptr;
    gpio_init();
    m->master_pwm_gpio = gpio_get(MCU2_HEART_GPIO);
    gpio_set_direction(m->master_pwm_gpio, GPIO_OUT);
    gpio_set_active_low(m->master_pwm_gpio, 0);
    event_subscribe<EVENT_APP_CAN_STATUS, on_can_status>(m);
    event_subscribe<EVENT_APP_SW, on_sw>(m);
    event_subscribe<EVENT_APP_POWERMODE, on_powermode>(m);
    event_register(EVENT_APP_RESUME, on_resume, m);
    event_subscribe<EVENT_APP_VYK_TORQUE_LIMIT, on_torque_limit>(m);
    event_subscribe<EVENT_APP_VYK_DOORLOCK_CTL, on_doorlock>(m);
    event_subscribe<EVENT_APP_VYK_SIGLIGHT_BLINK, on_siglight>(m);
    event_subscribe<EVENT_APP_VYK_AC_CTRL, on_acctrl>(m);
    event_subscribe<EVENT_APP_SHUTDOWN, on_shutdown>(m);
    event_register(EVENT_APP_TIME_SYNC, on_time_sync, m);
    event_register(EVENT_APP_ENABLE_MCU2_SEND, on_enable_send, m);
    event_subscribe<EVENT_PROC_EOL, on_eol>(m);
    event_subscribe<EVENT_PROC_CAR_MODEL, on_car_model>(m);
    event_register(EVENT_APP_REBOOT_KXB, on_reboot_kxb, m);
    return m;
}

module_info mcuinteract_info = {module_name, mcuinteract_create};

}  // namespace

// Returns 2 when the file or the value is missing, otherwise the 16th byte of the decoded value,
// so at least 32 hex digits are needed. Text that is shorter or not hex gives 0xFF.
int mcuinteract_read_car_model(const char *uds_path)
{
    config_array *uds = config_array_create(uds_path);
    octstr *val = uds ? config_get_value(uds, octstr_imm("did.ConfigurationInformation.val"))
                      : nullptr;
    int model;
    if (!val) {
        log_error("can not find the car model,default is Lark\n");
        model = MCU2_DEFAULT_CAR_MODEL;
    } else if (octstr_hex_to_binary(val) == 0 && octstr_len(val) >= 16) {
        model = octstr_get_u8(val, 15);
    } else {
        model = 0xFF;
    }
    octstr_destroy(val);
    config_array_destroy(uds);
    return model;
}

// Builds the state and the timers without touching the pin, subscribing to events or starting a
// timer. Returns null if the memory cannot be had.
module_mcuinteract *mcuinteract_new(const char *uds_path)
{
    module_mcuinteract *m = sysbuf_new<module_mcuinteract>();
    if (!m)
        return nullptr;
    m->timer_ctx = timer_ctx_table;
    m->state = DEFAULT;
    // -1 stands for not yet known, which no real power mode or status should equal, so the first
    // event is not mistaken for a repeat.
    m->power_st = -1;
    m->neutral_st = -1;
    m->can_status = -1;
    m->channel = MCU2_CHANNEL;
    m->sock = -1;
    m->interval_siglight = MCU2_INTERVAL_SIGLIGHT;
    // Both buffers start with their idle pattern, so a repeater started before any command sends
    // nothing but idle frames.
    memset(m->acctrl_data, 0xFF, sizeof m->acctrl_data);
    m->siglight_data[0] = 0x00;
    m->siglight_data[1] = 0xFC;
    memset(m->siglight_data + 2, 0xFF, 6);
    m->emmc_path = MCU2_EMMC_POWEROFF;
    m->car_model = static_cast<uint8_t>(mcuinteract_read_car_model(uds_path));
    m->can_reopen_timer = sys_timer_create(nullptr, m, reopen_cb);
    m->mcu2_info_timer = sys_timer_create(nullptr, m, info_cb);
    m->mcu2_sleeping_timer = sys_timer_create(nullptr, m, sleeping_cb);
    m->mcu2_heart_timer = sys_timer_create(nullptr, m, heart_cb);
    m->resend_mcu2_msg_timer = sys_timer_create(nullptr, m, resend_cb);
    m->timer_siglight = sys_timer_create(nullptr, m, siglight_cb);
    m->timer_acctrl = sys_timer_create(nullptr, m, acctrl_cb);
    return m;
}

void mcuinteract_handle_frame(module_mcuinteract *m, const can_frame *f)
{
    // Standard data frames only: the filters also pass extended and remote
    // frames with these identifiers.
    if (f->can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG))
        return;
    // The length is capped at 8 so that the checks further down never let a handler read beyond
    // the frame's data.
    int dlc = f->can_dlc > CAN_MAX_DLEN ? CAN_MAX_DLEN : f->can_dlc;
    if (f->can_id == MCU2_ID_REPORT) {
        report(m, f->data, dlc);
    } else if (f->can_id == MCU2_ID_EXT_REPORT) {
        // The length is tested before byte 0 is read, and byte 1 is required only once the type
        // matches.
        if (dlc < 1 || f->data[0] != EXT_REPORT_BUSOFF || report_short(EXT_REPORT_BUSOFF, dlc, 2))
            return;
        event_app_extcan_busoff b{};
        b.val = f->data[1];
        event_post<EVENT_APP_EXTCAN_BUSOFF>(b);
    }
}

void module_mcuinteract_register()
{
    module_register(&mcuinteract_info);
}
