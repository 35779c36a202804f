// The remote vehicle-control executor.
#include "telematics/tsc/proc_vyk_tsc.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"

using tsc::DEFAULT;
using tsc::SDCV;
using tsc::SDCV_2;

namespace {

// The torque and door timers start 20 ms apart, here (10 and 30) and on the resume after
// communication control (100 and 120).
const int tsc_first_ms = 10;
const int door_first_ms = 30;
const int resume_tsc_ms = 100;
const int resume_door_ms = 120;
const int tick_ms = 200;
// Re-arms of a torque series after its first frame, so it posts four: with the default interval,
// the first after 10 ms and the others at 5 s steps. A door series posts three frames with the
// code and then one closing frame of 0xFF bytes.
const int repeats = 3;
const int speed_unlimited = 64255;
const int torque_unlimited = 250;
const char default_inspector_file[] = "/etc/conf/kxb/inspector_config.xml";

std::string inspector_file = default_inspector_file;

proc_vyk_tsc *me(proc *p)
{
    return static_cast<proc_vyk_tsc *>(p);
}

const char *pname(const proc *p)
{
    return octstr_get_cstr(p->name);
}

// Low byte first, whatever the host's byte order; bits above the 16th are dropped. 64000 (0xFA00)
// is stored as 00 FA.
void put_le16(uint8_t *b, unsigned v)
{
    b[0] = static_cast<uint8_t>(v & 0xFF);
    b[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// ------------------------------------------------------------ persisted keys

void save(proc_vyk_tsc *t, const char *key, const char *value)
{
    if (config_manager_set_value(octstr_imm(key), octstr_imm(value)) != 0)
        log_error("proc[%s]: save [%s] failed", pname(t), key);
}

void save_int(proc_vyk_tsc *t, const char *key, int value)
{
    if (config_manager_set_value_int(octstr_imm(key), value) != 0)
        log_error("proc[%s]: save [%s] failed", pname(t), key);
}

bool read_bool(const char *key)
{
    int v = 0;
    // The return value itself carries the setting: only a positive one counts as true, and v is
    // not looked at.
    return config_manager_get_value_bool(octstr_imm(key), &v) > 0;
}

bool read_int(const char *key, int *v)
{
    return config_manager_get_value_int(octstr_imm(key), v) == 0;
}

// "remote_control_timeout" of the platform settings file, in seconds. A file
// that cannot be parsed, or a value that makes no time-out (none, or one
// whose milliseconds do not fit), keeps the time-out as it was.
void get_inspector_cfg_value(proc_vyk_tsc *t)
{
    log_debug("proc[%s]: config file is [%s].", pname(t), inspector_file.c_str());
    config_array *root = config_array_create(inspector_file.c_str());
    if (!root)
        return;
    int secs = 0;
    if (config_get_value_int(root, octstr_imm("remote_control_timeout"), &secs) == 0) {
        // The upper bound keeps secs * 1000 inside an int. The smallest accepted value, 1 s, still
        // makes five 200 ms ticks, so timeout_count does not become 0, which tick_one takes as no
        // time-out.
        if (secs > 0 && secs <= INT_MAX / 1000)
            t->remote_ctrl_timeout = secs * 1000;
        else
            log_warning("proc[%s]: remote_control_timeout [%d] ignored", pname(t), secs);
    }
    config_array_destroy(root);
}

// ------------------------------------------------------------ series

void post_tsc(proc_vyk_tsc *t)
{
    // The frame is built anew for each post, so a limit changed during a series goes out with its
    // next frame.
    event_app_vyk_torque_limit r = proc_vyk_tsc_frame(t);
    event_post<EVENT_APP_VYK_TORQUE_LIMIT>(r);
}

// Starts a torque series for a wake, bus or power event. A series under way is left to run out, so
// a burst of such events does not refill its counter; commands start the timer directly instead.
void start_tsc(proc_vyk_tsc *t)
{
    if (!sys_timer_status(t->timer) && t->ctrl_mode.torque_send_en) {
        t->cnt_tsc = repeats;
        sys_timer_start(t->timer, tsc_first_ms);
    }
}

// Not tied to torque_send_en. With no door command pending, door_control is 0 and byte 1 of the
// first three frames carries that 0.
void start_doorlock(proc_vyk_tsc *t)
{
    if (!sys_timer_status(t->timer_doorlock)) {
        t->cnt_doorlock = repeats;
        sys_timer_start(t->timer_doorlock, door_first_ms);
    }
}

void stop_series(proc_vyk_tsc *t)
{
    sys_timer_stop(t->timer);
    sys_timer_stop(t->timer_doorlock);
}

// ------------------------------------------------------------ feedback

void start_timeout_count_handler(proc_vyk_tsc *t, remote_ctrl_id id)
{
    timeout_ctx *c = static_cast<timeout_ctx *>(hashlist_find_int(t->timeout_list, id));
    if (!c) {
        c = sysbuf_new<timeout_ctx>();
        c->id = id;
        hashlist_add_int(t->timeout_list, c, id);
    }
    // Whole ticks: the default 5000 ms gives 5000 / 200 = 25. A time-out loaded later does not
    // reach a waiting entry unless the same command comes again.
    c->timeout_count = t->remote_ctrl_timeout / tick_ms;
    log_debug("timeout count is [%d]\n", c->timeout_count);
    // One timer serves the whole list, and starting it again while it runs would delay the entries
    // already waiting. A new entry joins the tick under way, so its 25 ticks span about 4.8 to 5
    // s.
    if (!sys_timer_status(t->ac_ctrl_timeout_timer))
        sys_timer_start(t->ac_ctrl_timeout_timer, tick_ms);
}

struct tick_walk {
    hashlist *list;
    std::vector<remote_ctrl_id> due;
};

// Counts one tick for an entry and drops it when the count reaches timeout_count. The id is copied
// into due first, because the entry must not be read once it is back in sysbuf.
int tick_one(void *data, void *arg)
{
    tick_walk *w = static_cast<tick_walk *>(arg);
    timeout_ctx *c = static_cast<timeout_ctx *>(data);
    c->count++;
    if (c->timeout_count && c->count >= c->timeout_count) {
        w->due.push_back(c->id);
        hashlist_remove_data(w->list, c);
        sysbuf_put(c);
    }
    return 0;
}

// ------------------------------------------------------------ comfort frames

// One comfort frame to MCU2, with its bytes in the log.
template <int ID>
void post_comfort(const void *frame, const char *req_line, const char *start_line)
{
    log_debug("%s", req_line);
    log_debug("%s", start_line);
    // Eight bytes are read for the log and sizeof r.data for the event, so the frame behind the
    // pointer must be at least that long.
    const uint8_t *b = static_cast<const uint8_t *>(frame);
    for (int i = 0; i < 8; i++)
        log_debug("%x", b[i]);
    log_debug("end siglight data:\n");
    event_record_t<ID> r{};
    memcpy(r.data, frame, sizeof r.data);
    event_post<ID>(r);
}

void send_comfort(proc_vyk_tsc *t, remote_ctrl_id id)
{
    bool first = t->msg_type == SDCV;
    log_debug(first ? "send air control 1 data->" : "send air control 2 data->");
    if (t->test_st != 1) {
        if (first)
            post_comfort<EVENT_APP_VYK_SIGLIGHT_BLINK>(&t->remote_control,
                                                       "send search vehicle req to mcu2 ",
                                                       "start siglight data:\n");
        else
            post_comfort<EVENT_APP_VYK_AC_CTRL>(&t->remote_control_ac, "send ac ctrl req to mcu2\n",
                                                "start ac ctrl data:\n");
        // Both frames go back to their resting bytes, so the next command carries only the field
        // it fills. This must follow the post, which copies the bytes.
        proc_vyk_tsc_reset_comfort(t);
    }
    // Back to no frame, in the end-of-line test too: a frame type left set
    // would start a time-out for every later command.
    t->msg_type = DEFAULT;
    start_timeout_count_handler(t, id);
}

// (°C + 273) × 32 for the SDCV_2 temperatures; p counts half degrees from 17.
void set_temp(uint8_t *field, int p)
{
    // For p = 16, which is 25 °C, (25 + 273) * 32 = 9536 = 0x2540, stored as 40 25. One step of p
    // adds 16, so the result is a whole number and the cast loses nothing.
    double v = (p * 0.5 + 17.0 + 273.0) * 32.0;
    // Through a wide integer: a value out of the field's range wraps, it is
    // never an undefined conversion.
    put_le16(field, static_cast<unsigned>(static_cast<long long>(v)));
}

// The comfort commands: the field each fills, as the name logged.
enum comfort_field {
    F_AC_ON_OFF,
    F_AC_MODE,
    F_AC_DEFROST,
    F_AC_BLOW_RATE,
    F_AC_AUTO,
    F_AC_COMPRESSOR,
    F_AC_CIRCLE,
    F_WARM_AIR,
    F_WARM_AIR_TEMP,
    F_PARK_AIR,
    F_PARK_AIR_BLOW_RATE,
    F_AC_TEMP,
    F_PARK_AIR_TEMP,
    F_PARK_AIR_AUTO,
    F_VENTILATION,
};

// Searched from the top by id, so the order of the rows is free, but a second row for the same id
// would not be reached. A new command needs a field name, a row here and a case in fill_comfort.
const struct {
    remote_ctrl_id id;
    comfort_field field;
    const char *name;
} comfort_table[] = {
    {AIR_CONDITIONER_CONTROL, F_AC_ON_OFF, "AIR_CONDITIONER_CONTROL"},
    {AIR_CONDITIONER_MODE_CONTROL, F_AC_MODE, "AIR_CONDITIONER_MODE_CONTROL"},
    {AIR_CONDITIONER_DEFROST_CONTROL, F_AC_DEFROST, "AIR_CONDITIONER_DEFROST_CONTROL"},
    {AIR_CONDITIONER_BLOW_RATE_CONTROL, F_AC_BLOW_RATE, "AIR_CONDITIONER_BLOW_RATE_CONTROL"},
    {AIR_CONDITIONER_AUTO_CONTROL, F_AC_AUTO, "AIR_CONDITIONER_AUTO_CONTROL"},
    {AIR_CONDITIONER_COMPRESSOR_CONTROL, F_AC_COMPRESSOR, "AIR_CONDITIONER_COMPRESSOR_CONTROL"},
    {AIR_CONDITIONER_CIRCLE_CONTROL, F_AC_CIRCLE, "AIR_CONDITIONER_CIRCLE_CONTROL"},
    {WARM_AIR_CONTROL, F_WARM_AIR, "WARM_AIR_CONTROL"},
    {WARM_AIR_TEMP_CONTROL, F_WARM_AIR_TEMP, "WARM_AIR_TEMP_CONTROL"},
    {PARK_AIR_CONTROL, F_PARK_AIR, "PARK_AIR_CONTROL"},
    {PARK_AIR_BLOW_RATE_CONTROL, F_PARK_AIR_BLOW_RATE, "PARK_AIR_BLOW_RATE_CONTROL"},
    {AIR_CONDITIONER_TEMP_CONTROL, F_AC_TEMP, "AIR_CONDITIONER_TEMP_CONTROL"},
    {PARK_AIR_TEMP_CONTROL, F_PARK_AIR_TEMP, "PARK_AIR_TEMP_CONTROL"},
    {PARK_AIR_AUTO_CONTROL, F_PARK_AIR_AUTO, "PARK_AIR_AUTO_CONTROL"},
    {AIR_CONDITIONER_ONE_KEY_VENTILATION, F_VENTILATION, "AIR_CONDITIONER_ONE_KEY_VENTILATION"},
};

// Fills the field of a comfort command; false for any other identifier.
bool fill_comfort(proc_vyk_tsc *t, remote_ctrl_id id, int p)
{
    for (const auto &row : comfort_table) {
        if (row.id != id)
            continue;
        log_debug("%s, param ===> %d", row.name, p);
        vyk_can_fm_sdcv &s = t->remote_control;
        vyk_can_fm_sdcv_2 &s2 = t->remote_control_ac;
        // The default, which the cases that fill s2 replace. send_comfort picks the frame by it,
        // so filling s2 without setting SDCV_2 would send the other frame.
        t->msg_type = SDCV;
        switch (row.field) {
        // The masks fold a parameter that is too large instead of refusing it: 5 & 3 sends 1.
        case F_AC_ON_OFF: s.ac_on_off = p & 3; break;
        case F_AC_MODE: s.ac_mode_control = p & 15; break;
        // Defrost writes the same field as the mode command: 4 for a non-zero parameter, 0 for
        // zero. The later of the two commands decides only its own frame, as the fields are reset
        // after each post.
        case F_AC_DEFROST: s.ac_mode_control = p ? 4 : 0; break;
        case F_AC_BLOW_RATE: s.ac_blow_rate = p & 15; break;
        case F_AC_AUTO: s.ac_auto_mode = p & 3; break;
        case F_AC_COMPRESSOR: s.ac_AC_mode_control = p & 3; break;
        case F_AC_CIRCLE: s.ac_circle_mode = p & 3; break;
        case F_WARM_AIR: s.warm_air_blower = p & 3; break;
        case F_WARM_AIR_TEMP: s.warm_air_temp = p & 15; break;
        case F_PARK_AIR: s.park_air_on_off = p & 3; break;
        case F_PARK_AIR_BLOW_RATE: s.park_air_blow_rate = p & 15; break;
        case F_AC_TEMP:
            t->msg_type = SDCV_2;
            set_temp(s2.hr_temp_regulation_command, p);
            break;
        case F_PARK_AIR_TEMP:
            t->msg_type = SDCV_2;
            set_temp(s2.park_ac_hr_temp_regulation_command, p);
            break;
        case F_PARK_AIR_AUTO:
            t->msg_type = SDCV_2;
            s2.park_ac_auto_mode_control_command = p & 3;
            break;
        case F_VENTILATION:
            t->msg_type = SDCV_2;
            s2.ac_ventilation_control = p & 3;
            break;
        }
        return true;
    }
    return false;
}

// Integer arithmetic of the commands: the event's fields are whatever the
// poster put there, so the products wrap instead of overflowing.
int wrap(long long v)
{
    // Keeps the low 32 bits. The argument must already be computed in long long, since an int
    // product would have overflowed before it got here.
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

// ------------------------------------------------------------ events

void on_network_management(event_app_network_management *e, proc *p)
{
    proc_vyk_tsc *t = me(p);
    if (e->state == NETWORK_AWAKE) {
        // Communication control holds the series, whatever wakes.
        if (t->stop_send)
            return;
        log_debug("start sending can frame");
        start_tsc(t);
        start_doorlock(t);
    } else if (e->state == NETWORK_SLEEP) {
        log_debug("stop sending can frame");
        stop_series(t);
    }
}

void on_can_status(event_app_can_status *e, proc *p)
{
    proc_vyk_tsc *t = me(p);
    if (e->channel != t->channel)
        return;
    // Recorded even while communication control holds the series, because on_powermode tests it
    // later; the return below must stay after it.
    t->can_status = e->status;
    if (t->stop_send)
        return;
    switch (e->status) {
    case CAN_STATUS_NORMAL:
        // A bus that comes up with the power mode off starts nothing; on_powermode starts the
        // series later if the bus is still normal.
        if (!t->powermode) {
            log_debug("can status normal when powermode off");
            return;
        }
        start_tsc(t);
        start_doorlock(t);
        return;
    case CAN_STATUS_LISTEN_ONLY:
    case CAN_STATUS_BUSOFF:
    case CAN_STATUS_DISABLE:
    case CAN_STATUS_BUS_ERR:
        stop_series(t);
        return;
    default:
        return;
    }
}

void on_4g_antenna(event_app_4g_antenna *e, proc *p)
{
    me(p)->torque_limit_4g_state = static_cast<uint8_t>(e->state);
}

void on_powermode(event_app_powermode *e, proc *p)
{
    proc_vyk_tsc *t = me(p);
    // Only a change counts. Switching off does not stop a running series, which ends by its own
    // counter.
    if (e->on == t->powermode)
        return;
    t->powermode = e->on;
    if (!e->on || t->can_status != CAN_STATUS_NORMAL || t->stop_send)
        return;
    log_debug("powermode on");
    start_tsc(t);
    start_doorlock(t);
}

void on_eol(event_proc_eol *e, proc *p)
{
    if (e->item == TEST_START)
        me(p)->test_st = 1;
}

void on_comm_ctl(event_proc_can_commctl *e, proc *p)
{
    proc_vyk_tsc *t = me(p);
    // Only a change of state acts: a repeated disable is ignored, and an enable with no disable
    // before it does not restart the series.
    if (e->disable_tx_rx && !t->stop_send) {
        t->stop_send = 1;
        stop_series(t);
        log_info("vyk tsc timer stopped");
    } else if (!e->disable_tx_rx && t->stop_send) {
        t->stop_send = 0;
        // Both series begin again with full counters, whatever was left when they were stopped.
        // Bus status, power mode and torque_send_en are not consulted here; with torque sending
        // off, the events go out with limit_en 0.
        t->cnt_tsc = repeats;
        t->cnt_doorlock = repeats;
        sys_timer_start(t->timer, resume_tsc_ms);
        sys_timer_start(t->timer_doorlock, resume_door_ms);
        log_info("vyk tsc timer start");
    }
}

void on_remote_update(event_vyk_update *e, proc *p)
{
    if (e->up == REMOTE_UP_CFG_INSPEC)
        get_inspector_cfg_value(me(p));
}

// ------------------------------------------------------------ proc

const xml_proc *int_setting(xmlNodePtr node, int *field)
{
    octstr *text = xml_node_text(node);
    // Base 0 accepts decimal, hexadecimal and octal: 0x10 is 16 and 010 is 8. Text that does not
    // begin with a number gives 0, which is stored like any other value.
    long v = strtol(text ? octstr_get_cstr(text) : "", nullptr, 0);
    octstr_destroy(text);
    if (field)
        *field = static_cast<int>(v);
    return nullptr;
}

const xml_proc *channel_setting(xmlNodePtr node, void *data, void **)
{
    return int_setting(node, &me(static_cast<proc *>(data))->channel);
}

const xml_proc *interval_setting(xmlNodePtr node, void *data, void **)
{
    return int_setting(node, &me(static_cast<proc *>(data))->interval);
}

// Accepted for the task configuration's sake; nothing reads them.
const xml_proc *unused_setting(xmlNodePtr node, void *, void **)
{
    return int_setting(node, nullptr);
}

const xml_proc proc_vyk_xml_procs[] = {
    {"channel", channel_setting},   {"dst", unused_setting},
    {"priority", unused_setting},   {"pgn", unused_setting},
    {"interval", interval_setting}, {"pwr_cycle", unused_setting},
    {nullptr, nullptr},
};

const xml_proc *proc_vyk_get_xml_procs(proc *)
{
    return proc_vyk_xml_procs;
}

const proc_ops proc_vyk_tsc_ops = {proc_vyk_tsc_prepare, nullptr, nullptr, proc_vyk_get_xml_procs};

proc_module_info proc_module_vyk_tsc_info = {"proc-vyk-tsc", proc_vyk_tsc_create, nullptr,
                                             nullptr};

}  // namespace

void proc_module_vyk_tsc_register()
{
    proc_module_register(&proc_module_vyk_tsc_info);
}

// The buffer is zeroed and the object is then built in it by placement new, so the assignments
// below must follow the constructor. They give the values that hold until the task configuration
// or the saved keys replace them.
proc *proc_vyk_tsc_create()
{
    void *buf = sysbuf_getz(sizeof(proc_vyk_tsc));
    if (!buf) {
        log_error("sysbuf_getz -> proc_vyk_tsc err");
        return nullptr;
    }
    proc_vyk_tsc *t = new (buf) proc_vyk_tsc();
    t->ops = &proc_vyk_tsc_ops;
    t->interval = 5000;
    t->interval_doorlock = 1000;
    t->remote_ctrl_timeout = 5000;
    t->channel = 1;
    t->speed_limit = speed_unlimited;
    t->torque_limit = torque_unlimited;
    t->limit_en = 1;
    t->torque_limit_4g_state = ANTENNA_NORMAL;
    return t;
}

// Builds the list and timers, loads the saved settings and then subscribes. The handlers use the
// list and timers without checking them, so the subscriptions must come after. No timer is started
// here: the first series waits for an event.
int proc_vyk_tsc_prepare(proc *p)
{
    proc_vyk_tsc *t = me(p);
    t->timeout_list = hashlist_create();
    t->timer = sys_timer_create(p, t, proc_vyk_tsc_timer_handler);
    t->timer_doorlock = sys_timer_create(p, t, proc_vyk_tsc_timer_doorlock_handler);
    t->ac_ctrl_timeout_timer = sys_timer_create(p, t, proc_vyk_tsc_timeout_handler);

    t->ctrl_mode.torque_send_en = read_bool("vyk.torque_limit_send_en") ? 1 : 0;
    t->ctrl_mode.torque_st = read_bool("vyk.torque_limit_en") ? 1 : 0;
    t->ctrl_mode.engine_speed_st = read_bool("vyk.speed_limit_en") ? 1 : 0;
    int v = 0;
    // Only a successful read of a positive value replaces the default. This key is saved with the
    // offset of 125 already added, so it is taken as it is.
    if (read_int("vyk.torque_limit", &v) && v > 0)
        t->torque_limit = v;
    if (read_int("vyk.speed_limit", &v) && v > 0)
        t->speed_limit = v;
    if (read_int("vyk.torque_limit_4g_en", &v) && v > 0)
        t->torque_limit_4g_en = static_cast<uint8_t>(v);
    // Unlike vyk.torque_limit, this key holds the value without the offset, so 40 becomes 165
    // here.
    if (read_int("vyk.torque_limit_4g_value", &v) && v > 0)
        t->torque_limit_4g_value = static_cast<uint8_t>(v + 125);
    t->torque_limit_4g_state = ANTENNA_NORMAL;
    get_inspector_cfg_value(t);
    proc_vyk_tsc_reset_comfort(t);

    proc_event_subscribe<EVENT_APP_NETWORK_MANAGEMENT, on_network_management>(p);
    proc_event_subscribe<EVENT_APP_CAN_STATUS, on_can_status>(p);
    proc_event_subscribe<EVENT_APP_VYK_REMOTE_CTRL, proc_vyk_tsc_remote_ctrl_handler>(p);
    proc_event_subscribe<EVENT_APP_4G_ANTENNA, on_4g_antenna>(p);
    proc_event_subscribe<EVENT_APP_POWERMODE, on_powermode>(p);
    proc_event_subscribe<EVENT_PROC_EOL, on_eol>(p);
    proc_event_subscribe<EVENT_PROC_CAN_COMM_CTL, on_comm_ctl>(p);
    proc_event_subscribe<EVENT_APP_VYK_REMOTE_UPDATE, on_remote_update>(p);
    proc_event_subscribe<EVENT_APP_AC_INFO, proc_vyk_ac_resp_info_handler>(p);
    return 0;
}

// Builds the torque event from the current state without changing that state. With sending
// disabled the event is all zero, limit_en included, and the timer handler still posts it; a
// DIS_LIMIT series consists of such events.
event_app_vyk_torque_limit proc_vyk_tsc_frame(const proc_vyk_tsc *t)
{
    event_app_vyk_torque_limit r{};
    if (!t->ctrl_mode.torque_send_en)
        return r;
    r.limit_en = 1;
    vyk_can_fm_tsc f{};
    // One value covers both limits: 3 as soon as either is in force. The other limit still goes
    // out in the frame with its stored value, which the disable commands set to the unlimited one.
    f.ocm = (t->ctrl_mode.engine_speed_st || t->ctrl_mode.torque_st) ? 3 : 0;
    f.rscc = 0;
    f.ocmp = 0;
    f.resv = 3;
    // A speed command of 80 is stored as 64000 and goes out as 00 FA; a torque command of 40 is
    // stored as 165 and goes out as that byte.
    put_le16(f.speed_limit, static_cast<unsigned>(t->speed_limit));
    // The 4G limit replaces the ordinary one only while it is enabled and the antenna state is
    // ANTENNA_OPEN; the two are not compared.
    bool use_4g = t->torque_limit_4g_en && t->torque_limit_4g_state == ANTENNA_OPEN;
    f.torque_limit = use_4g ? t->torque_limit_4g_value : static_cast<uint8_t>(t->torque_limit);
    memset(f.reserve, 0xFF, sizeof f.reserve);
    memcpy(r.data, &f, sizeof r.data);
    return r;
}

void proc_vyk_tsc_reset_comfort(proc_vyk_tsc *t)
{
    uint8_t rest[8] = {0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    memcpy(&t->remote_control, rest, sizeof rest);
    memset(&t->remote_control_ac, 0xFF, sizeof t->remote_control_ac);
}

// Posts first and then decides on another round: the timer is re-armed at counts 3, 2 and 1, and
// the post at 0 ends the series. In the end-of-line test it neither posts nor re-arms.
void proc_vyk_tsc_timer_handler(void *data)
{
    proc_vyk_tsc *t = static_cast<proc_vyk_tsc *>(data);
    if (t->test_st == 1)
        return;
    post_tsc(t);
    if (t->cnt_tsc > 0) {
        sys_timer_start(t->timer, t->interval);
        t->cnt_tsc--;
    }
}

// At counts 3, 2 and 1 the frame carries the door code in byte 1; at 0 it stays all 0xFF and the
// code is cleared. The counter then falls to -1, which keeps the timer from being armed again.
void proc_vyk_tsc_timer_doorlock_handler(void *data)
{
    proc_vyk_tsc *t = static_cast<proc_vyk_tsc *>(data);
    event_app_vyk_doorlock_ctl r{};
    memset(r.data, 0xFF, sizeof r.data);
    if (t->cnt_doorlock > 0) {
        r.data[1] = static_cast<char>(t->ctrl_mode.door_control);
    } else {
        // The series is over: its code is not sent again at the next one.
        t->ctrl_mode.door_control = 0;
    }
    event_post<EVENT_APP_VYK_DOORLOCK_CTL>(r);
    t->cnt_doorlock--;
    if (t->cnt_doorlock >= 0)
        sys_timer_start(t->timer_doorlock, t->interval_doorlock);
}

void proc_vyk_tsc_timeout_handler(void *data)
{
    proc_vyk_tsc *t = static_cast<proc_vyk_tsc *>(data);
    // An empty list ends the ticking until the next comfort command arms the timer. The re-arm
    // below does not look at the list, so one idle tick may follow the last entry.
    if (hashlist_size(t->timeout_list) == 0)
        return;
    tick_walk w{t->timeout_list, {}};
    hashlist_iter(t->timeout_list, tick_one, &w);
    sys_timer_start(t->ac_ctrl_timeout_timer, tick_ms);
    // Posted after the walk: a handler that answers at once may change the
    // list.
    for (remote_ctrl_id id : w.due) {
        event_app_tsc_timeout r{};
        r.id = id;
        event_post<EVENT_APP_TSC_TIMEOUT>(r);
        log_debug("send TSC timeout to inspector ==>");
    }
}

void proc_vyk_ac_resp_info_handler(event_app_ac_info *e, proc *p)
{
    proc_vyk_tsc *t = me(p);
    // With its entry gone, the command posts no time-out. An answer that comes too late, or to a
    // command that is not waiting, finds no entry and changes nothing.
    void *c = hashlist_remove_int(t->timeout_list, e->id);
    if (c)
        sysbuf_put(c);
}

// Works in three steps: the switch changes the state and the saved keys, a comfort frame goes out
// if msg_type was set, and then a series whose counter was filled is started. Under communication
// control the command is dropped whole, with nothing saved and no time-out started.
void proc_vyk_tsc_remote_ctrl_handler(event_vyk_remote_ctrl *e, proc *p)
{
    proc_vyk_tsc *t = me(p);
    if (t->stop_send)
        return;
    log_debug("tsc receive remote control~~tsc");
    int v = 0;
    switch (e->id) {
    case EN_LIMIT:
        t->ctrl_mode.torque_send_en = 1;
        t->cnt_tsc = repeats;
        save(t, "vyk.torque_limit_send_en", "true");
        break;
    case DIS_LIMIT:
        t->ctrl_mode.torque_send_en = 0;
        t->cnt_tsc = repeats;
        save(t, "vyk.torque_limit_send_en", "false");
        break;
    case TORQUE_LIMIT_4G_EN:
        // Zero first, so a read that fails and leaves v alone turns the 4G limit off.
        v = 0;
        read_int("vyk.torque_limit_4g_en", &v);
        t->torque_limit_4g_en = static_cast<uint8_t>(v);
        t->cnt_tsc = repeats;
        break;
    case TORQUE_LIMIT_4G_VALUE:
        // A value that cannot be read leaves the last one.
        if (read_int("vyk.torque_limit_4g_value", &v))
            t->torque_limit_4g_value = static_cast<uint8_t>(v + 125);
        t->cnt_tsc = repeats;
        break;
    case SET_TORQUE_LIMIT:
        t->ctrl_mode.torque_st = 1;
        t->cnt_tsc = repeats;
        // 100 stands for no limit and gives 250, not 225. Other values get 125 added, so 40 is
        // kept and saved as 165.
        t->torque_limit = e->toroue_limit == 100 ? torque_unlimited
                                                 : wrap(static_cast<long long>(e->toroue_limit) + 125);
        save_int(t, "vyk.torque_limit", t->torque_limit);
        save(t, "vyk.torque_limit_en", "true");
        save_int(t, "vyk.torque_feedback_alert", 0);
        break;
    case DIS_TORQUE_LIMIT:
        t->ctrl_mode.torque_st = 0;
        t->cnt_tsc = repeats;
        // The unlimited value is saved as well, so the next prepare does not load the old limit.
        t->torque_limit = torque_unlimited;
        save_int(t, "vyk.torque_limit", torque_unlimited);
        save(t, "vyk.torque_limit_en", "false");
        save_int(t, "vyk.torque_feedback_alert", 1);
        break;
    case SET_SPEED_LIMIT:
        t->ctrl_mode.engine_speed_st = 1;
        t->cnt_tsc = repeats;
        t->speed_limit = wrap(static_cast<long long>(e->speed_limit) * 100 * 8);
        save_int(t, "vyk.speed_limit", t->speed_limit);
        save(t, "vyk.speed_limit_en", "true");
        break;
    case DIS_SPEED_LIMIT:
        t->ctrl_mode.engine_speed_st = 0;
        t->cnt_tsc = repeats;
        t->speed_limit = speed_unlimited;
        save_int(t, "vyk.speed_limit", speed_unlimited);
        save(t, "vyk.speed_limit_en", "false");
        break;
    case DOOR_CONTROL:
        log_debug("door = %d", e->door_control);
        // 1 becomes code 4 and 2 becomes code 5. Other values leave the code and the counter
        // alone, so they ask for no new series.
        if (e->door_control == 1) {
            t->ctrl_mode.door_control = 4;
            t->cnt_doorlock = repeats;
        } else if (e->door_control == 2) {
            t->ctrl_mode.door_control = 5;
            t->cnt_doorlock = repeats;
        }
        log_debug("door = %d, cnt = %d", t->ctrl_mode.door_control, t->cnt_doorlock);
        break;
    case SIG_LIGHT_BLINK:
        t->remote_control.search_vehicle = 1;
        t->msg_type = SDCV;
        break;
    default:
        // The result is not needed: an id outside the table leaves msg_type at DEFAULT, and no
        // comfort frame is sent.
        fill_comfort(t, e->id, e->remote_control_parameter);
        break;
    }
    if (t->msg_type != DEFAULT)
        send_comfort(t, e->id);
    // A full counter marks a series that was asked for. The timer is started even if it is already
    // running, so a new limit does not wait for the rest of the interval. A command that arrives
    // before the first frame also finds the counter full and starts the timer again.
    if (t->cnt_tsc == repeats)
        sys_timer_start(t->timer, tsc_first_ms);
    if (t->cnt_doorlock == repeats)
        sys_timer_start(t->timer_doorlock, door_first_ms);
}

void proc_vyk_tsc_set_inspector_file(const char *path)
{
    // Null goes back to the default path. Nothing is loaded here: the new path counts from the
    // next prepare or REMOTE_UP_CFG_INSPEC update, and it holds for all procs of this type.
    inspector_file = path ? path : default_inspector_file;
}
