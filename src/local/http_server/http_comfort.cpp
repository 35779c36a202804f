// The phone app's comfort controls: air conditioner, warm-air heater,
// parking air conditioner and cab lights, as the two comfort frames that the
// MCU2 link sends, answered from the state the vehicle last reported, with a
// watch for the feedback of each command.
#include <cjson/cJSON.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "local/http_server/http_server.h"

namespace {

// The watch's tick length. http_server_read_timeout_setting turns seconds into ticks with a factor
// of 5, so the two have to change together.
const int tick_ms = 200;
// 25 ticks of 200 ms are about 5 s; this holds when the inspector file cannot be read or its value
// is refused.
const int default_ticks = 25;
const char default_inspector_file[] = "/etc/conf/kxb/inspector_config.xml";
std::string inspector_file = default_inspector_file;

// Low byte first, whatever the host's order: 17.0 °C has the code 9280 = 0x2440 and is stored as
// 0x40, 0x24.
void put_le16(uint8_t *b, uint16_t v)
{
    b[0] = static_cast<uint8_t>(v & 0xFF);
    b[1] = static_cast<uint8_t>(v >> 8);
}

// lo <= v <= hi; never for NaN.
bool within(double v, double lo, double hi)
{
    // Both comparisons fail for NaN, so a temperature that is not a number counts as out of range
    // and its step is refused.
    return v >= lo && v <= hi;
}

// The watch is the type whose feedback ends the wait; it can differ from the type asked for, as it
// does with defrost.
ac_decision done(int frame, int watch)
{
    return {OPERATION_SUCCEED, frame, static_cast<ac_type>(watch)};
}

// Success with frame 0 makes airconditioner_handler answer at once, with nothing sent and no watch
// started; the type is just a filler.
ac_decision noop(const char *line)
{
    log_debug("%s", line);
    return {OPERATION_SUCCEED, 0, AC_ON_OFF_TYPE};
}

// Also frame 0, but answered as a failure. Without a line the refusal is silent, as for a state
// that the type does not know.
ac_decision refuse(const char *line = nullptr)
{
    if (line)
        log_debug("%s", line);
    return {OPERATION_FAILED, 0, AC_ON_OFF_TYPE};
}

// An on/off row: the stored value equal to the wanted one is a no-op.
template <typename F>
ac_decision on_off(int state, uint8_t stored, const char *on_line, const char *off_line, F set,
                   int frame, int type)
{
    // A stored 0xFF, left by reset_ac_state until the vehicle reports, equals neither 1 nor 0, so
    // the command is then sent in both directions.
    if (state == ON_STATE) {
        if (stored == 1)
            return noop(on_line);
        set(1);
    } else if (state == OFF_STATE) {
        if (stored == 0)
            return noop(off_line);
        set(0);
    } else {
        // Left before set has run, so the frame has not been touched.
        return refuse();
    }
    return done(frame, type);
}

// A step row of a level kept as an integer (blower, warm-air temperature).
template <typename F>
ac_decision step(int state, int up, int down, uint8_t stored, int lo, int hi, const char *limit_line,
                 F set, int type)
{
    // The limit is checked on the stored value so that the result stays within lo..hi: with 1..13
    // a stored 12 becomes 13, while 13 is refused. The 0xFF of an unreported level is refused in
    // both directions, since there is nothing to count from.
    if (state == up) {
        if (!within(stored, lo, hi - 1))
            return refuse(limit_line);
        set(stored + 1);
    } else if (state == down) {
        if (!within(stored, lo + 1, hi))
            return refuse(limit_line);
        set(stored - 1);
    } else {
        return refuse();
    }
    // Frame 1 is fixed here, so a set function passed in has to write into sdcv_ctrl1.
    return done(1, type);
}

// A temperature step in half degrees between 17.0 and 33.0 °C.
ac_decision temp_step(int state, double stored, const char *limit_line, uint8_t *field, int type)
{
    // The bounds lie half a degree inside the range on the side of the step: 32.5 may still go up
    // to 33.0, and 17.5 down to 17.0.
    if (state == TEMP_UP) {
        if (!within(stored, 17.0, 32.5))
            return refuse(limit_line);
        // A stored 20.0 gives 20.5, that is 293.5 * 32 = 9392 = 0x24B0, written as 0xB0, 0x24.
        put_le16(field, http_temp_code(stored + 0.5));
    } else if (state == TEMP_DOWN) {
        if (!within(stored, 17.5, 33.0))
            return refuse(limit_line);
        put_le16(field, http_temp_code(stored - 0.5));
    } else {
        return refuse();
    }
    // Both temperature fields lie in sdcv_ctrl2, hence frame 2.
    return done(2, type);
}

// Counts one watch up and gathers it if its time is over. It does not remove it here, because the
// list is being walked; httpServer_timeout_handler does that afterwards.
int tick_one(void *data, void *arg)
{
    auto *due = static_cast<std::vector<timeout_sig *> *>(arg);
    timeout_sig *sig = static_cast<timeout_sig *>(data);
    sig->count++;
    if (httpServer && sig->count >= httpServer->cft.count)
        due->push_back(sig);
    return 0;
}

void answer(int conn, int code)
{
    ok(create_common_res_data(code, 1, nullptr), conn);
}

template <int ID>
int post_frame(proc_http_server *s, const void *frame)
{
    // While the line test runs or diagnostics have stopped the sending, nothing is posted. The -1
    // reaches the app as OPERATION_FAILED, and no watch is started for a command that never left.
    if (s->eol_test_st || s->uds_on_stop_send) {
        log_warning("comfort control refused: %s", s->eol_test_st ? "eol test" : "can comm disabled");
        return -1;
    }
    event_record_t<ID> r{};
    // The size is that of the event's data, so the control structure passed in must be at least as
    // long.
    memcpy(r.data, frame, sizeof r.data);
    event_post<ID>(r);
    return 0;
}

}  // namespace

// Degrees Celsius to units of 1/32 degree counted from -273. Half-degree steps are 16 units, so
// they convert without loss; finer fractions are cut off.
uint16_t http_temp_code(double celsius)
{
    double v = (celsius + 273.0) * 32.0;
    // Written as a negation so that NaN ends here too; casting NaN or a value out of range to an
    // integer would be undefined.
    if (!(v >= 0))
        return 0;
    if (v >= 65535.0)
        return 65535;
    return static_cast<uint16_t>(v);
}

// Puts both frames to rest, so that the next command carries just the field it sets. A field left
// over from an earlier command would be sent again with the next one.
void reset_sdcv_msg(proc_http_server *s)
{
    uint8_t f1[8] = {0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    memcpy(&s->sdcv_ctrl1, f1, sizeof f1);
    memset(&s->sdcv_ctrl2, 0xFF, sizeof s->sdcv_ctrl2);
}

// Marks everything as unreported. On/off commands then go out, since 0xFF matches no wanted value,
// while level steps are refused until the vehicle has reported a level to start from.
void reset_ac_state(proc_http_server *s)
{
    memset(&s->ac_state, 0xFF, sizeof s->ac_state);
}

// Compares the wish with the last reported state and writes at most one field into one of the
// shared frames. It sends nothing: the caller must reset the frames before, send the one named in
// the result, and reset them again.
ac_decision http_ac_decide(proc_http_server *s, int type, int state)
{
    const ac_status &a = s->ac_state;
    vyk_can_fm_sdcv &f1 = s->sdcv_ctrl1;
    vyk_can_fm_sdcv_2 &f2 = s->sdcv_ctrl2;
    switch (type) {
    case AC_ON_OFF_TYPE:
        return on_off(state, a.ac_on_off, "AC already on, take no action",
                      "AC already off, take no action", [&](int v) { f1.ac_on_off = v & 3; }, 1, type);
    // Only modes 0 to 3 can be asked for here; 4 is defrost, which has its own type below.
    case AC_MODE_TYPE:
        if (state < 0 || state > 3)
            return refuse();
        if (a.ac_mode == state) {
            log_debug("AC already under [%d] mode, take no action", state);
            return {OPERATION_SUCCEED, 0, AC_ON_OFF_TYPE};
        }
        f1.ac_mode_control = state & 15;
        return done(1, type);
    case AC_LEVEL_TYPE:
        return step(state, LEVEL_UP, LEVEL_DOWN, a.ac_level, 1, 13, "AC_BLOW_RATE reaches limit value",
                    [&](int v) { f1.ac_blow_rate = v & 15; }, type);
    case AC_TEMP_TYPE:
        return temp_step(state, a.ac_temp, "AC_TEMP reaches limit value", f2.hr_temp_regulation_command,
                         type);
    case AC_CYCLE_TYPE:
        // The stored and the sent value share one coding, 1 for outer and 0 for inner air.
        if (state == OUTER_STATE) {
            if (a.ac_cycle == 1)
                return noop("AC already under OUTER_CIRCULATION mode, take no action");
            f1.ac_circle_mode = 1;
        } else if (state == INNER_STATE) {
            if (a.ac_cycle == 0)
                return noop("AC already under INNER_CIRCULATION mode, take no action");
            f1.ac_circle_mode = 0;
        } else {
            return refuse();
        }
        return done(1, type);
    case AC_COMPRESSOR_ON_OFF_TYPE:
        return on_off(state, a.ac_compressor_on_off, "AC COMPRESSOR already on, ytake no action",
                      "AC COMPRESSOR already off, ytake no action",
                      [&](int v) { f1.ac_AC_mode_control = v & 3; }, 1, type);
    case AC_AUTO_ON_OFF_TYPE:
        return on_off(state, a.ac_auto_on_off, "AC AUTOMODE already on, take no action",
                      "AC AUTOMODE already off, take no action", [&](int v) { f1.ac_auto_mode = v & 3; },
                      1, type);
    case DEFROST_ON_OFF_TYPE:
        // Defrost shows in the mode: its feedback is the mode's.
        if (state == ON_STATE) {
            // The reported mode stands in for a defrost state. Off sends mode 5, and only when
            // mode 4 was reported; with an unreported mode, off is therefore a no-op.
            if (a.ac_mode == 4)
                return noop("AC already under DEFROST mode, take no action");
            f1.ac_mode_control = 4;
        } else if (state == OFF_STATE) {
            if (a.ac_mode != 4)
                return noop("AC already out of DEFROST mode, take no action");
            f1.ac_mode_control = 5;
        } else {
            return refuse();
        }
        // Watched as AC_MODE_TYPE, since a mode report is what http_server_ac_info will receive; a
        // watch under the defrost type would miss it.
        return done(1, AC_MODE_TYPE);
    case WARM_ON_OFF_TYPE:
        return on_off(state, a.warm_on_off, "WARM AIR alreay on, take no action",
                      "WARM AIR alreay off, take no action", [&](int v) { f1.warm_air_blower = v & 3; },
                      1, type);
    case WARM_TEMP_TYPE:
        // The steps here are the plain numbers 1 for up and 0 for down, and the range is 1 to 7.
        return step(state, 1, 0, a.warm_temp, 1, 7, "WARM AIR TEMP reaches limit",
                    [&](int v) { f1.warm_air_temp = v & 15; }, type);
    case PARK_AC_ON_OFF_TYPE:
        return on_off(state, a.park_ac_on_off, "PARK AC already on, take no action",
                      "PARK AC already off, take no action", [&](int v) { f1.park_air_on_off = v & 3; },
                      1, type);
    case PARK_AC_TEMP_TYPE:
        return temp_step(state, a.park_ac_temp, "PARK_AC_TEMP reaches limit",
                         f2.park_ac_hr_temp_regulation_command, type);
    case PARK_AC_LEVEL_TYPE:
        return step(state, LEVEL_UP, LEVEL_DOWN, a.park_ac_level, 1, 13,
                    "PARK_AC_WIND_LEVEL reaches limit", [&](int v) { f1.park_air_blow_rate = v & 15; },
                    type);
    case PARK_AC_AUTO_ON_OFF_TYPE: {
        // Frame 2, unlike the other on/off rows, because this field lies in sdcv_ctrl2.
        ac_decision d = on_off(state, a.park_ac_auto_on_off, "PARK_AC_AUTOMODE already on, take no action",
                               "PARK_AC_AUTOMODE already off, take no action",
                               [&](int v) { f2.park_ac_auto_mode_control_command = v & 3; }, 2, type);
        return d;
    }
    case VENTILATION_ON_OFF_TYPE:
        if (state == ON_STATE && a.ventilation_on_off == 1)
            log_debug("AC_VENTILATION alreay on, take no action");
        else if (state == OFF_STATE && a.ventilation_on_off == 0)
            log_debug("AC_VENTILATION alreay off, take no action");
        return refuse();
    default:
        return refuse();
    }
}

// Frame 1 leaves under this event whoever filled it: airconditioner_handler or, for the cab
// lights, bcm_handler.
int proc_http_server_sdcv1_handler(proc_http_server *s)
{
    return post_frame<EVENT_APP_VYK_SIGLIGHT_BLINK>(s, &s->sdcv_ctrl1);
}

int proc_http_server_sdcv2_handler(proc_http_server *s)
{
    return post_frame<EVENT_APP_VYK_AC_CTRL>(s, &s->sdcv_ctrl2);
}

// Runs one command from request to answer: reset, read the parameters, decide, post, reset, watch.
// Each path answers the connection exactly once.
void airconditioner_handler(int conn, cJSON *data)
{
    proc_http_server *s = httpServer;
    log_debug("AC handler called");
    reset_sdcv_msg(s);
    int type = 0, state = 0;
    if (get_controlAIRCONDITIONER_para(data, &type, &state) != 0) {
        answer(conn, ARGUMENTS_FEW);
        return;
    }
    ac_decision d = http_ac_decide(s, type, state);
    // A refusal and a no-op both end here, told apart for the app only by the result code.
    if (d.result != OPERATION_SUCCEED || d.frame == 0) {
        reset_sdcv_msg(s);
        answer(conn, d.result);
        return;
    }
    int r = d.frame == 1 ? proc_http_server_sdcv1_handler(s) : proc_http_server_sdcv2_handler(s);
    // The event holds its own copy by now, so the frames can be put to rest whether or not the
    // post was refused.
    reset_sdcv_msg(s);
    if (r != 0) {
        answer(conn, OPERATION_FAILED);
        return;
    }
    // Started only once the frame has been posted; a report for this type ends the watch,
    // otherwise the inspector is told.
    start_timout_count(s, d.watch);
    answer(conn, OPERATION_SUCCEED);
}

void bcm_handler(int conn, cJSON *data)
{
    proc_http_server *s = httpServer;
    int type = 0, state = 0;
    if (get_controlBCM_para(data, &type, &state) != 0) {
        answer(conn, ARGUMENTS_FEW);
        return;
    }
    // There is no reset beforehand: this counts on the frame being at rest, which is why each
    // sender resets it after use.
    if (type == DRIVER_LIGHT_TYPE)
        s->sdcv_ctrl1.driver_side_rd_light = 1;
    else if (type == PASSENGER_LIGHT_TYPE)
        s->sdcv_ctrl1.passeg_side_rd_light = 1;
    else if (type == INTERIOR_LIGHT_TYPE)
        s->sdcv_ctrl1.cab_interior_light = 1;
    int r = proc_http_server_sdcv1_handler(s);
    reset_sdcv_msg(s);
    // Success means that the frame was posted. No watch is started for the lights.
    answer(conn, r == 0 ? OPERATION_SUCCEED : OPERATION_FAILED);
}

// ------------------------------------------------------------ feedback watch

void start_timout_count(proc_http_server *s, ac_type type)
{
    // One watch per type: repeating a command restarts its count instead of adding a second entry.
    timeout_sig *sig = static_cast<timeout_sig *>(hashlist_find_int(s->timeout_list, type));
    if (!sig) {
        log_debug("create new sig");
        sig = sysbuf_new<timeout_sig>();
        sig->type = type;
        hashlist_add_int(s->timeout_list, sig, type);
    }
    sig->count = 0;
    log_debug("sig type : [%d], sig count [%d]", sig->type, sig->count);
    // One timer serves all watches, so a running one is left alone.
    if (!sys_timer_status(s->timeout_timer)) {
        log_debug("start timeout timer");
        sys_timer_start(s->timeout_timer, 0);
    }
}

// One tick for all watches. Those that are due are first gathered, then reported, taken out of the
// list and freed.
void httpServer_timeout_handler(void *data)
{
    proc_http_server *s = static_cast<proc_http_server *>(data);
    std::vector<timeout_sig *> due;
    hashlist_iter(s->timeout_list, tick_one, &due);
    for (timeout_sig *sig : due) {
        log_debug("sig type : [%d], sig count : [%d], cft count : [%d]", sig->type, sig->count,
                  s->cft.count);
        log_debug("timeout reached, send event to inspector");
        event_app_sdcv_report r{};
        r.type = sig->type;
        event_post<EVENT_APP_SDCV_REPORT>(r);
        hashlist_remove_data(s->timeout_list, sig);
        log_debug("remove node from hashlist");
        sysbuf_delete(sig);
    }
    // Started again only while something is being watched; after that, start_timout_count sets it
    // going with the next command.
    if (hashlist_size(s->timeout_list) > 0)
        sys_timer_start(s->timeout_timer, tick_ms);
}

// Takes over what the vehicle reports. These values are what http_ac_decide compares with, and a
// report also ends the watch on its item.
void http_server_ac_info(proc_http_server *s, const event_app_ac_info *e)
{
    log_debug("AC info event recved");
    int item = e->item;
    if (item < 0 || item >= AC_CTRL_TYPE_NUM)
        return;
    ac_status &a = s->ac_state;
    uint8_t v = e->data;
    switch (item) {
    case AC_ON_OFF_TYPE: a.ac_on_off = v; break;
    case AC_MODE_TYPE: a.ac_mode = v; break;
    case AC_LEVEL_TYPE: a.ac_level = v; break;
    case AC_TEMP_TYPE: a.ac_temp = e->value; break;
    case AC_CYCLE_TYPE: a.ac_cycle = v; break;
    case AC_COMPRESSOR_ON_OFF_TYPE: a.ac_compressor_on_off = v; break;
    case AC_AUTO_ON_OFF_TYPE: a.ac_auto_on_off = v; break;
    case WARM_ON_OFF_TYPE: a.warm_on_off = v; break;
    case WARM_TEMP_TYPE: a.warm_temp = v; break;
    case PARK_AC_ON_OFF_TYPE: a.park_ac_on_off = v; break;
    case PARK_AC_TEMP_TYPE: a.park_ac_temp = e->value; break;
    case PARK_AC_LEVEL_TYPE: a.park_ac_level = v; break;
    case PARK_AC_AUTO_ON_OFF_TYPE: a.park_ac_auto_on_off = v; break;
    case VENTILATION_ON_OFF_TYPE: a.ventilation_on_off = v; break;
    default: break;  // defrost shows in the mode; the asked temperature is not kept
    }
    // Any report for the item ends the wait, whatever its value; it is not compared with what was
    // asked. Without a waiting command there is no entry to remove.
    void *sig = hashlist_remove_int(s->timeout_list, item);
    if (sig) {
        log_debug("remove sig form hashlist, sig type [%d]", item);
        sysbuf_delete(static_cast<timeout_sig *>(sig));
    } else {
        log_debug("cannot find sig in hashlist");
    }
}

// Takes effect at the next http_server_read_timeout_setting; null goes back to the default path.
void http_server_set_inspector_file(const char *path)
{
    inspector_file = path ? path : default_inspector_file;
}

void http_server_read_timeout_setting(proc_http_server *s)
{
    // Set first, so that a missing file, a missing entry or a refused value leaves a usable count.
    s->cft.count = default_ticks;
    log_debug("config file is [%s].", inspector_file.c_str());
    config_array *root = config_array_create(inspector_file.c_str());
    if (!root)
        return;
    int secs = 0;
    // 10 seconds become 50 ticks. Zero or less would end each watch at its first tick, and the
    // upper bound keeps the multiplication from overflowing.
    if (config_get_value_int(root, octstr_imm("remote_control_timeout"), &secs) == 0) {
        if (secs >= 1 && secs <= INT_MAX / 5)
            s->cft.count = secs * 5;
        else
            log_warning("remote_control_timeout [%d] ignored", secs);
    }
    config_array_destroy(root);
}
