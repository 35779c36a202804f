// The CAN timeout monitors of the box's UDS server: one per watched CAN
// identifier, counted by a 10 ms tick and reset by the frames of the J1939
// socket on the followed channel (which also hands the other ECUs' DM1s on),
// the four summary DTCs of the buses and the bus-off reports of MCU2.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "diagnostics/uds_if/uds_if.h"
#include "runtime/event_catalogue.h"
#include "vehicle/can/can.h"

namespace {

// Finds silent ECUs by counting the time since the last frame of each watched CAN identifier and
// failing the linked DTC at cnt times period. Monitors live in timeout_hl under their identifier.
// uds_if_monitor_model adapts them to the model byte, and uds_if_monitor_filters then packs them
// into one array and builds the socket filters, so the model step has to come before it. After
// that, received frames zero the counts through uds_if_monitor_seen, while dm1_timer_callback
// raises them and updates the bus summaries. Bus-off freezes the counts of its bus, and the
// channel state opens and closes the socket.
const int socket_retry_ms = 5000;
// An elapsed wait shows up as EAGAIN, which the socket handler takes as nothing received.
const int rcv_timeout_s = 30;
// A comfort bus-off forgives a silence that began less than this before.
const int busoff_grace_ms = 2000;

// A missing record counts as not failed.
bool failed(const _dtc_info *d)
{
    return d && (d->status & DTC_TF);
}

void now_tv(int *sec, int *usec)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = static_cast<int>(tv.tv_sec);
    *usec = static_cast<int>(tv.tv_usec);
}

// Multiplied as long long, since cnt and period come from the config and their product could
// overflow an int. cnt 5 with period 1000 gives 5000 ms; cnt 0 is past its limit at the first
// tick.
long long limit_of(const timer_ctx *m)
{
    return static_cast<long long>(m->cnt) * m->period;
}

// The buses' summary DTCs: the power train's, then the comfort bus's three.
const char *const summary_names[4] = {"PowTrCANPrtTmOut", "ComCANPrtTmOut", "AECUTmOut",
                                      "AllECUTmOut"};

// The summary DTC of a bus follows whether every counted monitor of the bus
// timed out.
void summary(proc_uds_if *u, int i, bool all_out)
{
    // pack_monitors stores these pointers; before that, or if the name was unknown then, the table
    // is asked.
    _dtc_info *d = u->summary_dtc[i] ? u->summary_dtc[i] : uds_if_dtc_type(u, summary_names[i]);
    if (!d)
        return;
    // Acts only on a change. Calling _dev_err_pro at each tick would raise errCnt, turn a first
    // failure into a pending one and write the config over and over.
    if (all_out && !failed(d))
        _dev_err_pro(u, d, 1);
    else if (!all_out && failed(d))
        _dev_err_pro(u, d, 0);
}

// What one tick reads of the proc, taken once per tick.
struct tick_ctx {
    proc_uds_if *u;
    int comfort_out;
    int pwr_out;
    bool comf_busoff;
    bool pwr_busoff;
    bool ign_off;
    int step;
};

tick_ctx tick_start(proc_uds_if *u)
{
    return tick_ctx{u, 0, 0, u->comf_busoff != 0, u->pwr_busoff != 0,
                    u->dctrl.ign_state == DIAG_IGN_OFF, u->dm1_mintime};
}

// A monitor past its limit: its DTC fails, it counts for its bus.
__attribute__((noinline)) void timed_out(timer_ctx *m, tick_ctx *c)
{
    // The DTC fails once, but the monitor counts for its bus at each tick while the silence lasts,
    // because the summaries are worked out anew every time.
    if (!failed(m->dtc))
        _dev_err_pro(c->u, m->dtc, 1);
    if (m->channel == COMFORT_CAN)
        c->comfort_out++;
    else if (m->channel == PWR_TRAIN_CAN)
        c->pwr_out++;
}

inline void tick_step(timer_ctx *m, tick_ctx *c)
{
    // The count stands still while its bus is off, and the monitor does not add to the bus's
    // timed-out number either.
    if ((m->channel == COMFORT_CAN && c->comf_busoff) ||
        (m->channel == PWR_TRAIN_CAN && c->pwr_busoff))
        return;
    // The count is held at 0, so the ECU gets its full limit once the ignition is back. A DTC that
    // has already failed stays so.
    if (c->ign_off && m->dtc->ign_ctrl) {
        m->timeout = 0;
        return;
    }
    // With a step of 10 and a limit of 500 the count goes on to 2000, because busoff_one must tell
    // a silence of 800 from an older one; with a limit of 5000 it stops at 5000. The INT_MAX test
    // subtracts the step so that it cannot overflow itself.
    long long limit = limit_of(m);
    // It stops growing once past both its limit and the bus-off grace: the
    // count of a long silence would overflow otherwise.
    if ((m->timeout < limit || m->timeout < busoff_grace_ms) && m->timeout <= INT_MAX - c->step)
        m->timeout += c->step;
    if (m->timeout < limit)
        return;
    timed_out(m, c);
}

int tick_one(void *data, void *arg)
{
    tick_step(static_cast<timer_ctx *>(data), static_cast<tick_ctx *>(arg));
    return 0;
}

int restart_one(void *data, void *)
{
    static_cast<timer_ctx *>(data)->timeout = 0;
    return 0;
}

// Runs over the monitors when a bus goes off. Both buses restart their counts, but only the
// comfort bus takes back fresh failures, since such a silence may come from the bus itself. With a
// limit of 500, a silence of 800 ms is forgiven and one of 2500 ms stays failed.
int busoff_one(void *data, void *arg)
{
    timer_ctx *m = static_cast<timer_ctx *>(data);
    proc_uds_if *u = static_cast<proc_uds_if *>(arg);
    if (u->comf_busoff && m->channel == COMFORT_CAN) {
        _dtc_info *d = m->dtc;
        if (failed(d) && m->timeout < busoff_grace_ms) {
            // DTC_PDTC is a sign that the DTC was confirmed before this failure, as _dev_err_pro
            // leaves it out on the first one. Without it the confirmation came from the forgiven
            // failure and goes too.
            int st = d->status & ~DTC_TF;
            if (!(st & DTC_PDTC))
                st &= ~DTC_CDTC;
            d->status = static_cast<uint8_t>(st);
            octstr *path = octstr_format("dtc.%s.status", d->type);
            if (config_set_value_int(u->ca, path, d->status) != 0)
                log_error("set uds config err!");
            octstr_destroy(path);
        }
        m->timeout = 0;
    } else if (u->pwr_busoff && m->channel == PWR_TRAIN_CAN) {
        m->timeout = 0;
    }
    return 0;
}

struct filter_walk {
    proc_uds_if *u;
    int n;
};

// Turns a monitor's identifier into a filter record and counts the monitor for its bus.
int filter_key(const void *key, unsigned int key_len, void *data, void *arg)
{
    filter_walk *c = static_cast<filter_walk *>(arg);
    timer_ctx *m = static_cast<timer_ctx *>(data);
    // Every monitor counts for its bus's summaries: past the filters its
    // frames still arrive through the all-zero record.
    if (m->channel == COMFORT_CAN)
        c->u->comfort_monitor_cnt++;
    else if (m->channel == PWR_TRAIN_CAN)
        c->u->pwr_monitor_cnt++;
    // UDS_IF_MONITOR_FILTERS bounds the records written here. Monitors beyond it have been counted
    // above, so the summaries stay right.
    if (c->n >= UDS_IF_MONITOR_FILTERS || key_len != 4)
        return 0;
    uint32_t id;
    memcpy(&id, key, 4);
    j1939_filter &f = c->u->filter.filters[c->n++];
    f.name = 0;
    f.name_mask = ~0ULL;
    // 0x18FECA03 gives PGN 0xFECA and source address 0x03; the priority is left out of the filter.
    f.pgn = (id >> 8) & 0xFFFF;
    f.pgn_mask = ~0U;
    f.addr = static_cast<uint8_t>(id);
    // Address 0xFF in the identifier accepts any sender.
    f.addr_mask = f.addr == 0xFF ? 0 : 0xFF;
    if (m->channel == COMFORT_CAN)
        c->u->filter.comfort_can_cnt++;
    else if (m->channel == PWR_TRAIN_CAN)
        c->u->filter.pwr_can_cnt++;
    return 0;
}

void close_socket(proc_uds_if *u)
{
    if (u->j1939_sock < 0)
        return;
    // Unregistered while the descriptor is still open; after close its number could already belong
    // to something else.
    proc_unregister_fd(u, u->j1939_sock);
    close(u->j1939_sock);
    // -1 marks the socket as closed, which the open callback and the channel state test for.
    u->j1939_sock = -1;
}

// ---------------------------------------------------------- per-model build

config_array *dtc_array(proc_uds_if *u, const char *name)
{
    octstr *path = octstr_format("dtc.%s", name);
    config_array *a = config_get_config_array(u->ca, path);
    octstr_destroy(path);
    return a;
}

int dtc_key_hex(proc_uds_if *u, const char *name, const char *key, uint32_t *out)
{
    config_array *a = dtc_array(u, name);
    return a ? config_get_value_hex(a, octstr_imm(key), out) : -1;
}

void set_dtc_key(proc_uds_if *u, const char *name, const char *key, const octstr *v)
{
    octstr *path = octstr_format("dtc.%s.%s", name, key);
    config_set_value(u->ca, path, v);
    octstr_destroy(path);
}

// Finds the monitor through the id in the config, so that key and the one in timeout_hl have to
// change together, as change_id sees to.
timer_ctx *monitor_of(proc_uds_if *u, const char *name)
{
    uint32_t id;
    if (dtc_key_hex(u, name, "id", &id) != 0)
        return nullptr;
    return static_cast<timer_ctx *>(hashlist_find_int(u->timeout_hl, static_cast<int>(id)));
}

// Frees a monitor that still has its own buffer. After pack_monitors the monitors are slots of one
// array, so this is for the time before uds_if_monitor_filters.
void remove_monitor(proc_uds_if *u, uint32_t id)
{
    timer_ctx *m =
        static_cast<timer_ctx *>(hashlist_remove_int(u->timeout_hl, static_cast<int>(id)));
    sysbuf_delete(m);
}

// The record stays in dtc_types_hl, where model_dtc can pick it up again.
void remove_dtc(proc_uds_if *u, uint32_t code)
{
    hashlist_remove_int(u->dtc_hl, static_cast<int>(code));
}

// A monitor exists only with a period of 1 or more.
void make_monitor(proc_uds_if *u, _dtc_info *d, config_array *a)
{
    int period = 0;
    if (config_get_value_int(a, octstr_imm("period"), &period) == 0 && period >= 1)
        uds_if_monitor_create(u, d, a);
}

// A period ("period") or channel ("channel") change: the file and the
// monitor under the array's current id, when there is one.
void change_int(proc_uds_if *u, const char *name, const char *key, int val)
{
    octstr *v = octstr_format("%d", val);
    set_dtc_key(u, name, key, v);
    octstr_destroy(v);
    timer_ctx *m = monitor_of(u, name);
    if (!m)
        return;
    if (key[0] == 'p')
        m->period = val;
    else
        m->channel = val;
}

// The monitor moves to another identifier; false when the DTC is not active,
// which ends the build.
bool change_id(proc_uds_if *u, const char *name, uint32_t id)
{
    // Also yields the DTC's number; only a record listed in dtc_hl gets a moved monitor.
    config_array *a = dtc_array(u, name);
    uint32_t code;
    _dtc_info *d = uds_if_dtc_code(a, &code) == 0 ? uds_if_dtc_find(u, static_cast<int>(code))
                                                  : nullptr;
    if (!d)
        return false;
    uint32_t old;
    // The old id must be read before the config gets the new one, or the old monitor could no
    // longer be found.
    if (config_get_value_hex(a, octstr_imm("id"), &old) == 0)
        remove_monitor(u, old);
    octstr *v = octstr_format("%08X", id);
    set_dtc_key(u, name, "id", v);
    octstr_destroy(v);
    // Builds the monitor from the array, so period and channel changes made earlier in the table
    // are taken over.
    make_monitor(u, d, dtc_array(u, name));
    return true;
}

struct model_change {
    const char *dtc;
    char what;  // 'p' period, 'c' channel, 'i' id
    // the value for models 2 and 7, 3 and 8, and the others
    uint32_t val[3];
};

// Worked through from top to bottom. Rows before an 'i' row of the same DTC reach the new monitor
// through the config; rows after it, like the period of GWTimeOut, change the new monitor
// directly.
const model_change model_changes[] = {
    {"EMSTimeOut", 'p', {10, 1000, 1000}},
    {"EMSTimeOut", 'c', {1, 3, 3}},
    {"EMSTimeOut", 'i', {0x0CF00400, 0x18FECA00, 0x18FECA00}},
    {"TCUTimeOut", 'p', {100, 1000, 1000}},
    {"TCUTimeOut", 'c', {1, 3, 3}},
    {"TCUTimeOut", 'i', {0x18F00503, 0x18FECA03, 0x18FECA03}},
    {"TPMSTimeOut", 'i', {0x18FEF433, 0x18FEF433, 0x18FECA33}},
    {"GWTimeOut", 'i', {0x18FECAE6, 0x0CFE6C17, 0x18FECAE6}},
    {"GWTimeOut", 'p', {1000, 50, 1000}},
    {"ECASTimeOut", 'c', {1, 3, 3}},
};

const char *const model_dtcs[] = {
    "ComCANBusOff", "PowTrCANBusOff", "CAN1BusOff",     "AllECUTmOut",  "ComCANPrtTmOut",
    "PowTrCANPrtTmOut", "AECUTmOut",  "EMSTimeOut",     "DCMTimeOut",   "ICTimeOut",
    "VCUTimeOut",   "PSTimeOut",      "TCUTimeOut",     "LDWTimeOut",   "TPMSTimeOut",
    "ECASTimeOut",  "AVMTimeOut",     "RetarderTimeOut", "BCMTimeOut",  "ABS/EBSTimeOut",
    "GWTimeOut",    "BrixTimeOut",    "GCTTimeOut",
};

const uint32_t ic_monitor_id = 0x0CFE6C17;
const uint32_t ic_dtc_code = 0xC15500;

bool fixed_changes(proc_uds_if *u, int model)
{
    // Models 2 and 7 use column 0, models 3 and 8 column 1, and all others column 2.
    int col = (model == 2 || model == 7) ? 0 : (model == 3 || model == 8) ? 1 : 2;
    for (const model_change &c : model_changes) {
        if (col == 1 && strcmp(c.dtc, "GWTimeOut") == 0 && c.what == 'i') {
            // In this column GWTimeOut takes over 0x0CFE6C17. uds_if_monitor_create refuses an
            // identifier that is in use, so a monitor already there has to go first.
            // uds_if_monitor_model skips ICTimeOut for these models, or the walk could list its
            // DTC again.
            remove_monitor(u, ic_monitor_id);
            remove_dtc(u, ic_dtc_code);
        }
        if (c.what == 'i') {
            if (!change_id(u, c.dtc, c.val[col]))
                return false;
        } else {
            change_int(u, c.dtc, c.what == 'p' ? "period" : "channel",
                       static_cast<int>(c.val[col]));
        }
    }
    return true;
}

// One ECU of the walk; false ends the build (a tab too short for the model).
bool model_dtc(proc_uds_if *u, const char *name, int model)
{
    config_array *a = dtc_array(u, name);
    // "tab" is hexadecimal text with one byte per model, converted in place. For "00010001" model
    // 3 reads the last byte, 1. The string is freed here on each path.
    octstr *tab = a ? config_get_value(a, octstr_imm("tab")) : nullptr;
    if (tab && octstr_hex_to_binary(tab) != 0) {
        octstr_destroy(tab);
        tab = nullptr;
    }
    // The model is an index from 0, so model 3 needs at least four bytes.
    if (!tab || octstr_len(tab) <= model) {
        octstr_destroy(tab);
        return false;
    }
    int has = tab->data[model];
    octstr_destroy(tab);
    uint32_t code, id;
    bool has_code = uds_if_dtc_code(a, &code) == 0;
    bool has_id = config_get_value_hex(a, octstr_imm("id"), &id) == 0;
    // 0 takes the DTC and its monitor out and 1 makes sure both are there. Other values change
    // nothing.
    if (has == 0) {
        if (has_code)
            remove_dtc(u, code);
        if (has_id)
            remove_monitor(u, id);
    } else if (has == 1 && has_code) {
        _dtc_info *d = uds_if_dtc_find(u, static_cast<int>(code));
        // Not listed yet: the record known by name is reused, so faults reported by name and the
        // list share one status.
        if (!d) {
            d = uds_if_dtc_type(u, name);
            if (!d) {
                d = sysbuf_new<_dtc_info>();
                if (!d)
                    return false;
                d->type = util_str_copy(name);
                d->status = DTC_TNCTOC;
                hashlist_add_string(u->dtc_types_hl, d, name);
            }
            int st;
            if (config_get_value_int(a, octstr_imm("status"), &st) == 0)
                d->status = static_cast<uint8_t>(st);
            d->dtc_code[0] = static_cast<uint8_t>(code);
            d->dtc_code[1] = static_cast<uint8_t>(code >> 8);
            d->dtc_code[2] = static_cast<uint8_t>(code >> 16);
            int rcnt = 0;
            config_get_value_int(a, octstr_imm("rcnt"), &rcnt);
            d->rcnt = rcnt < 0 ? 0 : rcnt;
            hashlist_add_int(u->dtc_hl, d, static_cast<int>(code));
        }
        // An existing monitor keeps its count. Without an id none is made, but
        // uds_if_monitor_create still takes ign_ctrl from the array.
        if (!has_id || !hashlist_find_int(u->timeout_hl, static_cast<int>(id)))
            make_monitor(u, d, a);
    }
    return true;
}

}  // namespace

int proc_j1939_in_listen_socket_handler(int fd, proc *p)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    j1939 m{};
    timeval tv{};
    // Cleared first, so that an old EAGAIN cannot pass a later failure off as a timeout.
    errno = 0;
    int n = j1939_recv_with_time(fd, u->listen_chn_ifindex, &tv, &m);
    // 0 from a datagram socket is a frame without data, no end of stream:
    // one such frame on the bus must not blind every monitor.
    if (n == 0)
        return 0;
    // A receive timeout or an interrupted call leaves the socket open.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n < 0) {
        // Opened again at the next NORMAL state of the channel.
        close_socket(u);
        return 0;
    }
    uds_if_monitor_msg(u, &m);
    return 0;
}

timer_ctx *uds_if_monitor_create(proc_uds_if *u, _dtc_info *dtc, config_array *a)
{
    int period = 0, cnt = 0, channel = 0, ign = 0;
    config_get_value_int(a, octstr_imm("period"), &period);
    config_get_value_int(a, octstr_imm("cnt"), &cnt);
    config_get_value_int(a, octstr_imm("channel"), &channel);
    // Belongs to the DTC and is taken over even if no monitor comes of this call.
    if (config_get_value_int(a, octstr_imm("ign_ctrl"), &ign) == 0)
        dtc->ign_ctrl = ign ? 1 : 0;
    uint32_t id;
    if (config_get_value_hex(a, octstr_imm("id"), &id) != 0)
        return nullptr;
    // On another channel the monitor would count for neither bus.
    if (channel != COMFORT_CAN && channel != PWR_TRAIN_CAN) {
        log_error("uds_if monitor of %s on channel %d not made", dtc->type, channel);
        return nullptr;
    }
    // One monitor per identifier: the first stays, and the caller gets null.
    if (hashlist_find_int(u->timeout_hl, static_cast<int>(id)))
        return nullptr;
    timer_ctx *m = sysbuf_new<timer_ctx>();
    if (!m)
        return nullptr;
    m->cnt = cnt < 0 ? 0 : cnt;
    m->period = period;
    m->channel = channel;
    m->dtc = dtc;
    hashlist_add_int(u->timeout_hl, m, static_cast<int>(id));
    return m;
}

void uds_if_monitor_model(proc_uds_if *u, const octstr *config_hex)
{
    if (!config_hex || octstr_len(config_hex) == 0 || !u->ca)
        return;
    // The conversion works in place, so it is done on a copy of the caller's string.
    octstr *b = octstr_duplicate(config_hex);
    if (octstr_hex_to_binary(b) != 0 || octstr_len(b) < 16) {
        octstr_destroy(b);
        return;
    }
    // Byte 15 is the 31st and 32nd hexadecimal digit, hence the minimum of 16 bytes above.
    int model = b->data[15];
    octstr_destroy(b);
    if (!u->dtc_hl)
        u->dtc_hl = hashlist_create();
    if (!fixed_changes(u, model))
        return;
    // Saves the table's changes to the config. The walk below only changes the lists in memory,
    // which follow from "tab" anyway.
    uds_if_save_config(u);
    for (const char *name : model_dtcs) {
        if ((model == 3 || model == 8) && strcmp(name, "ICTimeOut") == 0)
            continue;
        if (!model_dtc(u, name, model))
            return;
    }
    if (model == 1 || model == 6) {
        uint32_t code;
        if (uds_if_dtc_code(dtc_array(u, "NeutralSwitchOC"), &code) == 0)
            remove_dtc(u, code);
    }
}

namespace {

struct pack_ctx {
    proc_uds_if *u;
    timer_ctx *to;
    hashlist *hl;
};

// Copies one monitor into the next slot, enters the slot under the same key and frees the old
// buffer. Pointers to the old monitor are invalid afterwards.
int pack_one(const void *key, unsigned int key_len, void *data, void *arg)
{
    pack_ctx *c = static_cast<pack_ctx *>(arg);
    timer_ctx *m = static_cast<timer_ctx *>(data);
    timer_ctx *slot = c->to + c->u->monitor_cnt++;
    *slot = *m;
    hashlist_add(c->hl, slot, key, static_cast<int>(key_len));
    sysbuf_delete(m);
    return 0;
}

// The tick walks one array instead of the table's chain of entries.
void pack_monitors(proc_uds_if *u)
{
    for (int i = 0; i < 4; i++)
        u->summary_dtc[i] = uds_if_dtc_type(u, summary_names[i]);
    int n = hashlist_size(u->timeout_hl);
    // Packs once; a later call only refreshes the summary pointers.
    if (u->monitors || n == 0)
        return;
    timer_ctx *to = static_cast<timer_ctx *>(sysbuf_getz(sizeof(timer_ctx) * n));
    hashlist *hl = hashlist_create();
    if (!to || !hl) {
        // Without memory the old table stays in use, and the tick walks that instead.
        sysbuf_put(to);
        hashlist_destroy(hl);
        return;
    }
    u->monitor_cnt = 0;
    pack_ctx c{u, to, hl};
    hashlist_iter2(u->timeout_hl, pack_one, &c);
    hashlist_destroy(u->timeout_hl);
    u->timeout_hl = hl;
    u->monitors = to;
}

}  // namespace

// Needs to run before the socket is opened, which hands these filters over. Records and monitor
// counts are built from zero, so a repeated call does not count twice.
void uds_if_monitor_filters(proc_uds_if *u)
{
    pack_monitors(u);
    memset(&u->filter, 0, sizeof u->filter);
    u->comfort_monitor_cnt = u->pwr_monitor_cnt = 0;
    filter_walk c{u, 0};
    hashlist_iter2(u->timeout_hl, filter_key, &c);
}

void uds_if_monitor_restart(proc_uds_if *u)
{
    if (u->timeout_hl)
        hashlist_iter(u->timeout_hl, restart_one, nullptr);
}

void uds_if_monitor_tick(proc_uds_if *u)
{
    if (u->ctlDtcSet != 1)
        return;
    tick_ctx c = tick_start(u);
    // uds_if_monitor_create adds to the table only. A monitor made after packing makes the sizes
    // differ, and the table is walked so that it is not missed.
    if (u->monitors && u->monitor_cnt == hashlist_size(u->timeout_hl)) {
        for (timer_ctx *m = u->monitors, *end = m + u->monitor_cnt; m != end; ++m)
            tick_step(m, &c);
    } else {
        hashlist_iter(u->timeout_hl, tick_one, &c);
    }
    // Index 0 is the power train's summary; the three others share the comfort bus's result.
    summary(u, 0, c.pwr_out == u->pwr_monitor_cnt);
    bool comfort = c.comfort_out == u->comfort_monitor_cnt;
    for (int i = 1; i < 4; i++)
        summary(u, i, comfort);
}

void dm1_timer_callback(void *data)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(data);
    uds_if_monitor_tick(u);
    // The tick starts itself again with the interval that tick_step adds as its step, which keeps
    // the counts in milliseconds. The first delay, such as 1650 ms, is not counted.
    sys_timer_start(u->dm1_timer, u->dm1_mintime);
}

void open_j1939_socket_timer_callback(void *data)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(data);
    int sec, usec;
    now_tv(&sec, &usec);
    log_debug("uds_if in the can_timer : open j1939 socket ! time : %d %d", sec, usec);
    if (u->j1939_sock >= 0)
        return;
    int s = j1939_open(u->listen_chn_ifindex, nullptr, nullptr, 1);
    if (s < 0) {
        log_error("proc[%s]: open J1939 socket can ifindex[%d] failed.[%s]",
                  octstr_get_cstr(u->name), u->listen_chn_ifindex, strerror(errno));
        sys_timer_start(u->can_timer, socket_retry_ms);
        return;
    }
    j1939_set_time_stamp(s, 1);
    // All UDS_IF_FILTERS records are handed over, also the all-zero ones, which let other frames
    // through, such as DM1s of ECUs without a monitor.
    j1939_set_filter(s, u->filter.filters, UDS_IF_FILTERS);
    timeval tv{rcv_timeout_s, 0};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        log_error("Socket setsockopt SO_RCVTIMEO REUSE failed: %s", strerror(errno));
    u->j1939_sock = s;
    proc_register_fd(u, s, proc_j1939_in_listen_socket_handler);
}

// Rebuilds the 29-bit identifier, passes DM1s on as events and resets the monitor. The event goes
// out whether or not recording is on.
void uds_if_monitor_msg(proc_uds_if *u, const j1939 *m)
{
    // Priority 6, PGN 0xFECA and source 0x03 give 0x18FECA03, the form of the keys in timeout_hl.
    uint32_t id = m->src_addr | (m->src_pgn & 0x3FFFF) << 8 | (m->src_prio & 7u) << 26;
    // In J1939 a PGN below 0xF000 is addressed to one receiver, whose address takes the place of
    // the low PGN byte.
    if ((m->src_pgn & 0x3FFFF) < 0xF000)
        id |= static_cast<uint32_t>(m->dst_addr) << 8;
    if ((id & 0xFFFF00) == 0xFECA00) {
        event_proc_j1939_data ev{};
        ev.dst_name = m->dst_name;
        ev.src_pgn = m->src_pgn;
        // The length is held to the size of m->data before it is used for copying.
        int len = m->len < 0 ? 0 : m->len;
        if (len > static_cast<int>(sizeof m->data))
            len = static_cast<int>(sizeof m->data);
        ev.len = len;
        ev.can_id = static_cast<int32_t>(id);
        ev.dst_addr = m->dst_addr;
        ev.src_addr = m->src_addr;
        ev.src_prio = m->src_prio;
        ev.data = octstr_create(m->data, len);
        proc_event_post<EVENT_PROC_J1939_DATA>(u, ev);
        octstr_destroy(ev.data);
    }
    // A priority-7 DM1 counts for the monitor of its priority-6 identifier.
    if ((id & 0x1CFECA00) == 0x1CFECA00)
        id &= 0x18FFFFFF;
    // The lookup needs the exact key: a DM1 with 0x1CFECA03 has become 0x18FECA03 by now.
    uds_if_monitor_seen(u, static_cast<int>(id));
}

void uds_if_monitor_seen(proc_uds_if *u, int can_id)
{
    timer_ctx *t = static_cast<timer_ctx *>(hashlist_find_int(u->timeout_hl, can_id));
    if (!t)
        return;
    // The count restarts even while recording is off; the DTC's failure ends only while it is on.
    t->timeout = 0;
    if (failed(t->dtc) && u->ctlDtcSet == 1)
        _dev_err_pro(u, t->dtc, 0);
}

void uds_if_monitor_can_status(proc_uds_if *u, int status, int ifindex)
{
    u->listen_can_status = status;
    u->listen_chn_ifindex = ifindex;
    // Updates listen_chn_up and the tick before the socket is dealt with below.
    uds_if_dtc_can_status(u, status);
    switch (status) {
    case CAN_STATUS_NORMAL: {
        int sec, usec;
        now_tv(&sec, &usec);
        log_debug("uds_if can_status normal, time : %d %d", sec, usec);
        if (u->j1939_sock >= 0) {
            // An open socket belongs to the earlier state, so it is closed and opened again at
            // once with the ifindex just stored. Without one the opening waits 200 ms.
            close_socket(u);
            sys_timer_start(u->can_timer, 0);
        } else {
            sys_timer_start(u->can_timer, 200);
        }
        break;
    }
    case CAN_STATUS_LISTEN_ONLY:
    case CAN_STATUS_BUSOFF:
    case CAN_STATUS_DISABLE:
        // Cancels an opening or retry still pending, which would otherwise open the socket on a
        // channel that is down.
        sys_timer_stop(u->can_timer);
        sys_timer_stop(u->dm1_timer);
        if (u->j1939_sock >= 0) {
            close_socket(u);
            // No frames arrive from here on, so the silence gathered so far is dropped.
            uds_if_monitor_restart(u);
        }
        break;
    default:
        break;
    }
}

void uds_if_monitor_busoff(proc_uds_if *u, int val)
{
    log_debug("Recv ExtCAN  Busoff Event !");
    log_debug("TYPE  VALUE : %02x ", val & 0xFF);
    if (u->ctlDtcSet != 1)
        return;
    switch (val & 0xFF) {
    case 0x01:
        // Set before the walk, because busoff_one reads the flag to know which bus went off.
        u->comf_busoff = 1;
        hashlist_iter(u->timeout_hl, busoff_one, u);
        _dev_err_pro(u, uds_if_dtc_type(u, "ComCANBusOff"), 1);
        _dev_err_pro(u, uds_if_dtc_type(u, "CAN1BusOff"), 1);
        break;
    case 0x03:
        u->pwr_busoff = 1;
        hashlist_iter(u->timeout_hl, busoff_one, u);
        _dev_err_pro(u, uds_if_dtc_type(u, "PowTrCANBusOff"), 1);
        break;
    case 0x81:
        _dev_err_pro(u, uds_if_dtc_type(u, "ComCANBusOff"), 0);
        _dev_err_pro(u, uds_if_dtc_type(u, "CAN1BusOff"), 0);
        // The monitors count again from the next tick, starting at 0, where busoff_one put them.
        u->comf_busoff = 0;
        break;
    case 0x83:
        _dev_err_pro(u, uds_if_dtc_type(u, "PowTrCANBusOff"), 0);
        u->pwr_busoff = 0;
        break;
    default:
        break;
    }
}
