// The inspector proc: creation, prepare (detectors from "inspection.xml",
// the signal map, the platform settings, the fuel total), the dispatcher,
// the 200 ms tick, the two periods, the start and stop of its timers and the
// handlers of the events it takes itself.
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/rtu_timer.h"
#include "telematics/inspector/inspector.h"

namespace {

// Wall-clock seconds above this count as a set clock. ign_off takes the sync correction only off
// times above it, since a lower time was read before the clock was set.
const time_t clock_set_floor = 1441036800;
// The largest 32-bit value stands for a distance not known yet. A double holds it exactly, so the
// plain comparisons in ign_off are reliable.
const double unknown_distance = 4294967295.0;
// The sample_timeout of a detector counts these ticks, so a value of 5 means one call a second.
const int tick_ms = 200;
// Faults of one driving-event record: 3 + 5 * 39 of its 200 data bytes.
const int dm1_per_record = 39;

// The cast is unchecked. It holds because procs of this type are created by
// proc_vyk_inspector_create, which allocates a whole proc_inspector.
proc_inspector *me(proc *p)
{
    return static_cast<proc_inspector *>(p);
}

const char *pname(proc *p)
{
    if (p->name)
        return octstr_get_cstr(p->name);
    return p->mod_name ? p->mod_name : "proc-vyk-inspector";
}

// The seam is asked for on each use instead of being kept, so one set later by inspector_set_seam
// takes effect at the next call.
const insp_seam *S()
{
    return inspector_seam();
}

// Clearing the pointer makes a second call do nothing and lets read_total_fuel tell that the file
// has to be opened again.
void close_fuel(proc_inspector *p, const char *line)
{
    if (!p->total_fuel_fd)
        return;
    fclose(p->total_fuel_fd);
    p->total_fuel_fd = nullptr;
    log_debug("%s", line);
}

// The slots stay null until the statistics detector sets them, hence the test before each stop.
void stop_sampling(proc_inspector *p)
{
    for (timer *t : p->statistic_sample_timers)
        if (t)
            S()->timer_stop(t);
}

// ------------------------------------------------------------ prepare

int param_map(proc_inspector *p, inspection *in, const inspection_info *row, config_array *a)
{
    // The table ends at a null name. The first parameter without a signal in the section ends the
    // mapping with -1; those mapped before it stay in p->signals and those after it are not looked
    // at.
    for (const inspection_param *par = row->params; par->signame; par++) {
        octstr *sig = config_get_value(a, octstr_imm(par->signame));
        if (!sig) {
            log_error("proc[%s]: can not get DB[%s] signal map for Param[%s]", pname(p), row->name,
                      par->signame);
            return -1;
        }
        log_debug("proc[%s]: DB[%s] param[%s] mapped to signal [%s]", pname(p), row->name,
                  par->signame, octstr_get_cstr(sig));
        db_ctx *ctx = sysbuf_new<db_ctx>();
        if (!ctx) {
            octstr_destroy(sig);
            return -1;
        }
        ctx->db = in;
        ctx->func = par->func;
        // Parameters that share a signal share one list. If two detectors both name the same
        // signal, its list holds two contexts, and on_can_signal calls both in the order of the
        // detector table.
        list *l = static_cast<list *>(hashlist_find(p->signals, octstr_get_cstr(sig),
                                                    octstr_len(sig)));
        if (!l) {
            l = list_create();
            hashlist_add(p->signals, l, octstr_get_cstr(sig), octstr_len(sig));
        }
        list_append(l, ctx);
        octstr_destroy(sig);
    }
    return 0;
}

// Walks the detector table and creates a detector for each row whose section the model's file has;
// without a file none is created. Each detector is then entered in the lists and slots that match
// the callbacks it offers, and these are what the switch handler, the timers and the settings
// update walk later.
void load_detectors(proc_inspector *p, config_array *conf)
{
    for (int i = 0; inspection_infos[i].name; i++) {
        const inspection_info *row = &inspection_infos[i];
        config_array *a = conf ? config_get_config_array(conf, octstr_imm(row->name)) : nullptr;
        if (!a)
            continue;
        inspection *in = row->create ? row->create() : nullptr;
        if (!in) {
            log_debug("inspection load funcs[%d]", i);
            continue;
        }
        log_debug("proc[%s]: creating Driving behavior analysis for [%s]", pname(p), row->name);
        if (strcmp(row->name, "FatigueDriving") == 0)
            p->fatiguedriving_in = in;
        // The section is read before the callbacks are tested below, so whatever load_config sets
        // in the record already counts when the detector is put in its lists.
        if (row->load_config)
            row->load_config(in, a);
        if (in->ig_status)
            list_append(p->ig_st_list, in);
        if (in->neutral_status)
            list_append(p->nl_st_list, in);
        // There is a single slot for statistics and another for position. If several rows offer
        // such a callback, the last one created holds the slot.
        if (in->statistic_upload_func)
            p->statistic_upload = in;
        if (in->position_upload_func)
            p->position_upload = in;
        // The tick count lives in a context of its own, so the detector's record holds just the
        // period and the callback.
        if (in->timer_func) {
            insp::timer_ctx *t = sysbuf_new<insp::timer_ctx>();
            if (t) {
                t->in = in;
                list_append(p->timer_list, t);
            }
        }
        if (in->config_update)
            list_append(p->config_update_list, in);
        // The result is not used: a detector with an unmapped parameter remains in the lists it
        // has joined and gets the signals mapped so far.
        param_map(p, in, row, a);
        log_debug("inspection load funcs[%d]", i);
    }
}

// The fuel total of the file: a short file or a value that cannot be a
// total leaves it at 0, so that one torn write does not spoil it for good.
void read_total_fuel(proc_inspector *p)
{
    // A file left open by an earlier use is taken again. Its position can then be anywhere, which
    // is why the read below first seeks to the start.
    if (!p->total_fuel_fd)
        p->total_fuel_fd = open_total_fuel_file();
    if (!p->total_fuel_fd) {
        log_error("open total fuel failed!");
        return;
    }
    struct stat st {};
    if (fseek(p->total_fuel_fd, 0, SEEK_SET) != 0 || fstat(fileno(p->total_fuel_fd), &st) != 0) {
        log_error("read total fuelfile error");
        return;
    }
    // An empty file holds no total yet. This is no error, and the fuel value stays as it is.
    if (st.st_size == 0)
        return;
    double v = 0;
    // The total is stored as the raw bytes of a double, so damaged bytes would still read as some
    // number. NaN, infinity and negative values are refused before they can reach p->fuel.
    if (fread(&v, sizeof v, 1, p->total_fuel_fd) != 1 || !std::isfinite(v) || v < 0) {
        log_error("read total fuelfile error");
        return;
    }
    p->fuel = v;
    log_debug("read total fuel:%f", p->fuel);
}

// ------------------------------------------------------------ handlers

void on_can_signal(event_record_t<EVENT_PROC_CANSIG_LAW_SIGNAL> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    if (!e || !e->signal_name)
        return;
    list *l = static_cast<list *>(
        hashlist_find(p->signals, octstr_get_cstr(e->signal_name), octstr_len(e->signal_name)));
    if (!l)
        return;
    // One signal can feed several detectors. A mapped parameter may have no function, and its
    // entry is then passed over.
    for (node *n = l->head; n; n = n->next) {
        db_ctx *c = static_cast<db_ctx *>(n->data);
        if (c->func)
            c->func(p, c->db, e);
    }
}

// Adds five bytes: the flag, 0 for a new fault and 1 for one that has gone, then the four bytes of
// fault number rec. With rec 2 these are bytes 8 to 11 of dtc, so rec must be below its length
// divided by 4.
void append_fault(octstr *os, int flag, const octstr *dtc, int rec)
{
    octstr_append_char(os, flag);
    octstr_append_data(os, octstr_get_cstr(dtc) + rec * 4, 4);
}

void on_dm1_dtc(event_record_t<EVENT_PROC_DM1_DTC> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    if (!e)
        return;
    log_debug("proc[%s]: proc_inspector_event_dm1_dtc_handler", pname(p));
    // A fault takes four bytes, and the division leaves out an incomplete one at the end.
    int births = octstr_len(e->birth_dtc) / 4;
    int gone = octstr_len(e->disappear_dtc) / 4;
    int total = births + gone;
    int done = 0;
    // New and gone faults are numbered as one run and cut into records. With 30 new and 15 gone,
    // the first record takes 39 faults, all 30 new and gone 0 to 8, in 3 + 195 = 198 bytes; the
    // second takes gone 9 to 14 in 33 bytes. As the test comes last, an event without faults still
    // sends one record with count 0.
    do {
        int n = total - done < dm1_per_record ? total - done : dm1_per_record;
        octstr *os = octstr_create(nullptr, 0);
        if (!os)
            return;
        octstr_append_char(os, 0x01);
        octstr_append_char(os, e->sa);
        octstr_append_char(os, n);
        for (int k = done; k < done + n; k++) {
            if (k < births)
                append_fault(os, 0, e->birth_dtc, k);
            else
                append_fault(os, 1, e->disappear_dtc, k - births);
        }
        _event_report(19, p, os);
        octstr_destroy(os);
        done += n;
    } while (done < total);
}

void on_driver_info(event_record_t<EVENT_PROC_HTTP_SERVER_DRIVER_INFO> *, proc *) {}

void on_gps_data(event_record_t<EVENT_APP_GPS_DATA> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    if (!e)
        return;
    // Zero counts as north and east. A change of either flag or of the fix state sends a report at
    // once, outside the regular period.
    uint8_t south = e->lat < 0 ? 1 : 0;
    uint8_t west = e->lon < 0 ? 1 : 0;
    if (south != p->lat_dir || west != p->lon_dir || e->st != p->gps_loca_st) {
        p->lat_dir = south;
        p->lon_dir = west;
        p->gps_loca_st = e->st;
        _position_report(p);
    }
    p->lat = e->lat;
    p->lon = e->lon;
    p->altitude = e->altitude;
    p->course = e->course;
    p->gps_speed = e->speed;
    p->use_sat_num = e->use_sat_num;
}

void on_remote_update(event_record_t<EVENT_APP_VYK_REMOTE_UPDATE> *e, proc *pr)
{
    if (e && e->up == REMOTE_UP_CFG_INSPEC)
        _vyk_remote_update(me(pr));
}

void on_modem_st(event_record_t<EVENT_PROC_MODEM_ST> *e, proc *pr)
{
    if (e)
        me(pr)->rssi = e->rssi;
}

// Resets the values that belong to one ignition cycle and reports event 0. The start value of
// enginestart_time lies below clock_set_floor, so it can't be taken for a time from a set clock.
void ign_on(proc_inspector *p)
{
    p->engine_preheat_flag = 0;
    p->coolant_temp_ignon = p->coolant_temp_start = -210;
    p->ignon_time = static_cast<int>(S()->now());
    p->first_coolant_temp = 1;
    p->enginestart_time = -100;
    // While the network sleeps the timers stay off; on_network starts them on waking if the
    // ignition is still on.
    if (p->nm_state != NETWORK_SLEEP)
        inspector_start_timers(p);
    log_debug("proc[%s]: IGN ON", pname(p));
    _event_report(0, p, nullptr);
    air_status &a = p->air_state;
    // Fills the ten one-byte items that stand before ac_temp_fromer, so it depends on the order of
    // the fields in air_status. The two temperatures are 16 bits wide and must start at 255, where
    // a memset over the whole record would make them 65535; the three bytes behind them are set by
    // name.
    memset(&a, 0xFF, offsetof(air_status, ac_temp_fromer));
    a.cab_temp_fromer = a.ac_ventilation_status_fromer = a.park_ac_auto_status_fromer = 0xFF;
    a.ac_temp_fromer = a.park_ac_temp_fromer = 255;
}

// Closes the ignition cycle. If the engine ran, event 17 carries the running time and the average
// speed; if not, extended event 8 is sent. The engine flag is cleared last, because the choice
// depends on it.
void ign_off(proc_inspector *p)
{
    log_debug("proc[%s]: IGN OFF", pname(p));
    if (p->if_engine_start) {
        log_debug("proc[%s]: IGN OFF && engine started", pname(p));
        time_t now = S()->now();
        time_t start = p->enginestart_time;
        // Brings both times back to the clock as it was before the syncs, so that a clock set
        // during the trip does not count as driving time. With a start of 500, a sync of
        // 1700000000 and a now of 1700000600, now becomes 600, start stays 500 and the duration is
        // 100 s.
        if (now > clock_set_floor)
            now -= p->time_sync_diff;
        if (start > clock_set_floor)
            start -= p->time_sync_diff;
        p->enginestart_time = static_cast<int>(start);
        // A duration of zero or less sends no record, which also keeps the division below from
        // dividing by zero.
        if (now > start) {
            time_t duration = now - start;
            uint32_t avg = 0;
            if (p->distance != unknown_distance && p->enginestart_distance != unknown_distance)
                avg = to_uint((p->distance - p->enginestart_distance) * 360000.0 /
                                  static_cast<double>(duration),
                              16);
            uint32_t d = to_uint(static_cast<double>(duration), 32);
            // Both numbers go out with the high byte first: 1800 s and 6000 become 00 00 07 08 17
            // 70.
            uint8_t data[6] = {uint8_t(d >> 24), uint8_t(d >> 16), uint8_t(d >> 8),
                               uint8_t(d),       uint8_t(avg >> 8), uint8_t(avg)};
            octstr *os = octstr_create(data, sizeof data);
            _event_report(17, p, os);
            octstr_destroy(os);
            p->enginestart_distance = 0;
        }
    } else {
        log_debug("proc[%s]: IGN OFF && engine not started", pname(p));
        _ext1_event_report(8, p, nullptr, EXT_EVENT_1);
    }
    p->if_engine_start = 0;
}

void on_switch(event_record_t<EVENT_APP_SW> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    if (!e)
        return;
    if (e->code == SW_IGN) {
        p->ign = e->val;
        // The detectors hear of the switch before ign_on or ign_off runs, so they still find the
        // engine flag and start values of the cycle so far.
        for (node *n = p->ig_st_list->head; n; n = n->next) {
            inspection *in = static_cast<inspection *>(n->data);
            in->ig_status(p, in, e->val);
        }
        if (e->val)
            ign_on(p);
        else
            ign_off(p);
    } else if (e->code == SW_NPARK) {
        // The switch is also posted as a gear signal with normal status, for other subscribers: 0
        // when it is on, 1 for any other value.
        event_proc_uds_parking_and_gear g{};
        g.type = CURRENT_GEAR;
        g.sta = CANSIG_NORMAL;
        g.data = e->val == SW_ON ? 0.0 : 1.0;
        event_post<EVENT_PROC_PARKING_AND_GEAR>(g);
        log_debug("proc[%s]: NPARK [%d]", pname(p), static_cast<int>(e->val));
        for (node *n = p->nl_st_list->head; n; n = n->next) {
            inspection *in = static_cast<inspection *>(n->data);
            in->neutral_status(p, in, e->val);
        }
    }
}

void on_power_mode(event_record_t<EVENT_APP_POWERMODE> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    if (!e || e->on == p->powermode)
        return;
    p->powermode = e->on;
    // With the ignition on, starting the timers is left to ign_on and on_network; power mode
    // matters here just for a vehicle whose ignition is off.
    if (e->on && p->ign == 0) {
        log_debug("powermode on");
        inspector_start_timers(p);
    }
}

void on_power(event_record_t<EVENT_APP_POWER> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    if (!e)
        return;
    // Each event in the low range sends a report, even if the state was low before. Leaving the
    // range clears the state without a report.
    if (e->range == POWER_RANGE_LOW) {
        p->power_st = 1;
        _position_report(p);
    } else {
        p->power_st = 0;
    }
}

void on_gps_status(event_record_t<EVENT_APP_GPS_STATUS> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    if (!e)
        return;
    // Both states are stored before any report, so _position_report finds the new pair and not one
    // new and one old value.
    p->rf_st = e->rf_st;
    p->gps_st = e->status;
    if (p->rf_st != GPS_RF_OK)
        _position_report(p);
    if (p->gps_st == GPS_STATUS_ERR)
        _position_report(p);
}

void on_remote_ctrl(event_record_t<EVENT_APP_VYK_REMOTE_CTRL> *e, proc *pr)
{
    if (e && (e->id == SET_TORQUE_LIMIT_ID || e->id == DIS_TORQUE_LIMIT_ID))
        me(pr)->torque_cfg_update = 1;
}

void on_time_sync(event_record_t<EVENT_APP_TIME_SYNC> *e, proc *pr)
{
    // The steps add up: syncs of +5 and -2 leave 3. ign_off takes this sum off the times read from
    // a set clock.
    if (e)
        me(pr)->time_sync_diff += e->diff;
}

void on_network(event_record_t<EVENT_APP_NETWORK_MANAGEMENT> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    // The MCU2 link passes on whatever MCU2 sends.
    if (!e || e->state < NETWORK_SLEEP || e->state > NETWORK_NOT_IG_AWAKE)
        return;
    // A repeated state must not start the timers again, as that would bring extra reports.
    if (e->state == p->nm_state)
        return;
    p->nm_state = e->state;
    // Only the tick is stopped here. The position and statistics timers run out once more; their
    // handlers then send a last report, see the sleep state and do not start again.
    if (e->state == NETWORK_SLEEP) {
        S()->timer_stop(p->timer);
        return;
    }
    if (p->ign == 1) {
        log_debug("network awake && IGN ON, start upload");
        inspector_start_timers(p);
    }
}

void on_tsc_timeout(event_record_t<EVENT_APP_TSC_TIMEOUT> *, proc *) {}
void on_sdcv_report(event_record_t<EVENT_APP_SDCV_REPORT> *, proc *) {}

void on_self_update(event_record_t<EVENT_PROC_SELF_UPDATE_ST> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    if (!e || (e->state != UPDATE_START && e->state != UPDATE_STOP))
        return;
    octstr *ver = config_manager_get_value(octstr_imm("SoftwareVersionNumber"));
    // A missing version goes out padded as "00000".
    if (!ver)
        ver = octstr_create(nullptr, 0);
    // The report has room for five characters of version, so a longer one is refused and nothing
    // is sent.
    if (octstr_len(ver) >= 6) {
        log_error("SoftwareVersionNumber is wrong !!");
        octstr_destroy(ver);
        return;
    }
    // One state byte, then the version filled up on the left with '0' to five characters: "123"
    // goes out as "00123", six bytes in all.
    octstr *data = octstr_create(nullptr, 0);
    octstr_append_char(data, e->state);
    for (int i = octstr_len(ver); i < 5; i++)
        octstr_append_char(data, '0');
    octstr_append(data, ver);
    log_debug("report self update state extend 2 10 ~~~~~~~~~~%d", static_cast<int>(e->state));
    _ext1_event_report(10, p, data, EXT_EVENT_2);
    octstr_destroy(data);
    octstr_destroy(ver);
}

void on_ota_report(event_record_t<EVENT_PROC_OTA_REPORT> *e, proc *pr)
{
    if (!e)
        return;
    // Each value is sent as one byte, so only its low 8 bits go out. The event number itself comes
    // from the event.
    uint8_t data[2] = {static_cast<uint8_t>(e->status), static_cast<uint8_t>(e->num)};
    octstr *os = octstr_create(data, sizeof data);
    _ext1_event_report(e->id, me(pr), os, EXT_EVENT_2);
    octstr_destroy(os);
}

void on_canctl(event_record_t<EVENT_PROC_OTA_DCANCTL> *e, proc *pr)
{
    proc_inspector *p = me(pr);
    if (!e)
        return;
    // The value is cut to a byte before the comparison because a byte is what is stored; a wider
    // value would otherwise look new each time. Creation sets the state to 2, so a first event
    // with 2 reports nothing.
    uint8_t op = static_cast<uint8_t>(e->ctl_ops);
    if (op == p->lockcan_status)
        return;
    p->lockcan_status = op;
    octstr *os = octstr_create(&op, 1);
    _ext1_event_report(16, p, os, EXT_EVENT_2);
    octstr_destroy(os);
}

// ------------------------------------------------------------ the proc

const xml_proc *funcid_setting(xmlNodePtr node, void *data, void **)
{
    proc_inspector *p = me(static_cast<proc *>(data));
    // The proc owns this text. The old one is released first, so that a second funcid element
    // replaces it without a leak.
    octstr_destroy(p->funcid);
    p->funcid = xml_node_text(node);
    return nullptr;
}

const xml_proc proc_inspector_xml_procs[] = {{"funcid", funcid_setting}, {nullptr, nullptr}};

const xml_proc *proc_inspector_get_xml_procs(proc *)
{
    return proc_inspector_xml_procs;
}

const proc_ops proc_inspector_ops = {proc_inspector_prepare, nullptr, nullptr,
                                     proc_inspector_get_xml_procs};

proc_module_info proc_module_vyk_inspector_info = {"proc-vyk-inspector", proc_vyk_inspector_create,
                                                   nullptr, nullptr};

}  // namespace

// ------------------------------------------------------------ timers

void inspector_start_timers(proc_inspector *p)
{
    // The short delays make the first round run almost at once, in the order tick, position,
    // statistics. After that each handler starts its own timer again with the regular period.
    S()->timer_start(p->timer, 1);
    S()->timer_start(p->position_upload_timer, 2);
    S()->timer_start(p->statistic_upload_timer, 10);
}

void proc_inspector_timer_handler(void *data)
{
    proc_inspector *p = static_cast<proc_inspector *>(data);
    for (node *n = p->timer_list->head; n; n = n->next) {
        insp::timer_ctx *t = static_cast<insp::timer_ctx *>(n->data);
        t->count += 1;
        // With a sample_timeout of 5 the function runs on each fifth tick, about once a second;
        // with 1 or less it runs on every tick.
        if (t->count >= t->in->sample_timeout) {
            t->in->timer_func(p, t->in);
            t->count = 0;
        }
    }
    // The timer fires once per start, so leaving this out would end the tick. It is on_network
    // that stops it when the network goes to sleep.
    S()->timer_start(p->timer, tick_ms);
}

void inspector_position_upload_timer_handler(void *data)
{
    proc_inspector *p = static_cast<proc_inspector *>(data);
    inspection *d = p->position_upload;
    if (!d) {
        log_warning("position inspection NULL!\n");
        return;
    }
    // A period of zero turns position reports off. The timer isn't started again, so a later
    // change of the period takes effect after the next inspector_start_timers.
    if (d->timeout == 0) {
        close_fuel(p, "position information reporting period is zero ,close total fuel file fd!");
        return;
    }
    // The report comes before the sleep test, so going to sleep still gives one last report. Then
    // the detector's data is marked not valid, the fuel file is closed and the timer is left
    // stopped until the timers are started again.
    d->position_upload_func(p, d);
    if (p->nm_state == NETWORK_SLEEP) {
        d->valid = 0;
        close_fuel(p, "NETWORK_SLEEP state ,close total fuel file fd!");
        return;
    }
    S()->timer_start(p->position_upload_timer, d->timeout);
}

void inspector_statistic_upload_timer_handler(void *data)
{
    proc_inspector *p = static_cast<proc_inspector *>(data);
    inspection *d = p->statistic_upload;
    if (!d || d->timeout == 0) {
        log_warning("statistic inspection NULL or period zero!");
        return;
    }
    d->statistic_upload_func(p, d);
    // Sleep ends the statistics after this last report, and with them the sampling timers, which
    // would otherwise go on by themselves.
    if (p->nm_state == NETWORK_SLEEP) {
        d->valid = 0;
        stop_sampling(p);
        return;
    }
    S()->timer_start(p->statistic_upload_timer, d->timeout);
    // A sampling timer that is already running is left alone, since a new start would disturb its
    // rhythm. Those stopped by an earlier sleep come back here after the first report on waking.
    for (timer *t : p->statistic_sample_timers)
        if (t && !S()->timer_status(t))
            S()->timer_start(t, 1);
}

// ------------------------------------------------------------ creation

proc *proc_vyk_inspector_create()
{
    proc_inspector *p = sysbuf_new<proc_inspector>();
    if (!p)
        return nullptr;
    p->ops = &proc_inspector_ops;
    p->signals = hashlist_create();
    p->tires = hashlist_create();
    p->timer = S()->timer_create(p, p, proc_inspector_timer_handler);
    p->statistic_upload_timer = S()->timer_create(p, p, inspector_statistic_upload_timer_handler);
    p->position_upload_timer = S()->timer_create(p, p, inspector_position_upload_timer_handler);
    p->ig_st_list = list_create();
    p->nl_st_list = list_create();
    p->timer_list = list_create();
    p->config_update_list = list_create();
    // Nothing has been measured yet, so the readings start at the highest value of one or two
    // bytes; 0 could pass for a real reading.
    p->engine_coolant_temp = p->engine_intake_manifold_pressure = 0xFF;
    p->engine_intake_manifold_temp = p->engine_oil_pressure = 0xFF;
    p->lockcan_status = 2;
    p->speed_status = p->engine_speed_status = CANSIG_DEFAULT;
    p->speed = p->instant_fuel_economy = 65535.0;
    p->engine_speed = p->catalyst_tank_level = p->fuel_level = 255.0;
    p->distance = unknown_distance;
    p->nm_state = static_cast<network_state>(6);
    // The tire table starts with one entry under number 255, its readings at their highest values.
    // If it can't be allocated the table stays empty and the proc is still created.
    tire *t = sysbuf_new<tire>();
    if (t) {
        t->num = 255;
        t->temp = 0xFFFF;
        t->pressure = 0xFF;
        t->pressure_extended = 0xFFFF;
        hashlist_add_int(p->tires, t, 255);
    }
    return p;
}

// Runs once in prepare and again on a remote configuration update. If the file can't be read, no
// detector is called and the settings in force stay.
int _vyk_remote_update(proc_inspector *p)
{
    std::string path = std::string(inspector_root()) + inspector_config_file;
    log_debug("proc[%s]: config file is [%s].", pname(p), path.c_str());
    config_array *a = config_array_create(path.c_str());
    if (!a)
        return 1;
    for (node *n = p->config_update_list->head; n; n = n->next) {
        inspection *in = static_cast<inspection *>(n->data);
        in->config_update(p, in, a);
    }
    config_array_destroy(a);
    return 0;
}

int proc_inspector_prepare(proc *pr)
{
    proc_inspector *p = me(pr);
    const char *model = car_model ? car_model : get_car_model();
    // The parts are joined without separators, so confpath and the model text must bring their
    // own. Without a model the file is looked for directly under confpath.
    octstr *path = octstr_format("%s%sinspection.xml", confpath, model ? model : "");
    log_debug("proc[%s]: config file is [%s].", pname(p), octstr_get_cstr(path));
    config_array *conf = config_array_create(octstr_get_cstr(path));
    octstr_destroy(path);
    // The order matters: this call fills config_update_list, which the settings update walks next.
    // The platform's settings thus come after those of the model's file and can replace them.
    load_detectors(p, conf);
    _vyk_remote_update(p);
    read_total_fuel(p);
    // Copied after the read, so the calculated total goes on from the stored one.
    p->total_fuel_cal = p->fuel;
    config_array_destroy(conf);

    // The subscriptions come last, when the signal map and the lists that the handlers use are
    // filled. A missing file does not stop this: the proc then runs with fewer detectors or none,
    // and 0 is returned all the same.
    proc_event_subscribe<EVENT_PROC_CANSIG_LAW_SIGNAL, on_can_signal>(p);
    proc_event_subscribe<EVENT_PROC_DM1_DTC, on_dm1_dtc>(p);
    proc_event_subscribe<EVENT_PROC_HTTP_SERVER_DRIVER_INFO, on_driver_info>(p);
    proc_event_subscribe<EVENT_APP_GPS_DATA, on_gps_data>(p);
    proc_event_subscribe<EVENT_APP_VYK_REMOTE_UPDATE, on_remote_update>(p);
    proc_event_subscribe<EVENT_PROC_MODEM_ST, on_modem_st>(p);
    proc_event_subscribe<EVENT_APP_SW, on_switch>(p);
    proc_event_subscribe<EVENT_APP_POWERMODE, on_power_mode>(p);
    proc_event_subscribe<EVENT_APP_POWER, on_power>(p);
    proc_event_subscribe<EVENT_APP_GPS_STATUS, on_gps_status>(p);
    proc_event_subscribe<EVENT_APP_VYK_REMOTE_CTRL, on_remote_ctrl>(p);
    proc_event_subscribe<EVENT_APP_TIME_SYNC, on_time_sync>(p);
    proc_event_subscribe<EVENT_APP_NETWORK_MANAGEMENT, on_network>(p);
    proc_event_subscribe<EVENT_APP_TSC_TIMEOUT, on_tsc_timeout>(p);
    proc_event_subscribe<EVENT_APP_SDCV_REPORT, on_sdcv_report>(p);
    proc_event_subscribe<EVENT_PROC_SELF_UPDATE_ST, on_self_update>(p);
    proc_event_subscribe<EVENT_PROC_OTA_REPORT, on_ota_report>(p);
    proc_event_subscribe<EVENT_PROC_OTA_DCANCTL, on_canctl>(p);
    return 0;
}

void proc_module_vyk_inspector_register()
{
    proc_module_register(&proc_module_vyk_inspector_info);
}
