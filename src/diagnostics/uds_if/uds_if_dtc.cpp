// The DTCs of the box's UDS server: the built-in rows, the DTCs of the file,
// their status bytes and every rule that moves them, the conditions under
// which faults are recorded, and the services 0x19, 0x14 and 0x85.
#include <sys/time.h>

#include <cstring>
#include <string>

#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "diagnostics/uds_if/uds_if.h"
#include "runtime/event_types.h"

namespace {

// Holds the fault records of the UDS server and the rules that change them. A record sits in
// dtc_types_hl under its name and, once the config lists it, in dtc_hl under its number: faults
// find it by name, while reports, clears and cycle changes walk it by number. Supply, network, bus
// and ignition states are kept in u->dctrl, from which diag_ctrl_check derives ctlDtcSet, and
// fault() drops reports while that is not 1. _dev_err_pro then moves the status bits and writes
// them to the config. Loading comes first: the cycle functions do nothing until dtc_loaded is set.
struct dtc_row {
    const char *type;
    uint32_t code;
};

// The box's own DTCs and the ECUs it watches; all start with status 0x40.
const dtc_row stac_dtcs[] = {
    {"GpsErr", 0x956D12},          {"GpsAntOC", 0x956E13},
    {"GpsAntSC", 0x956E11},        {"ModemErr", 0x956F12},
    {"ModemAntOC", 0x957513},      {"ModemAntSC", 0x957511},
    {"WlanErr", 0x957012},         {"SimCardErr", 0x957112},
    {"PowerLow", 0x957216},        {"CameraErr", 0x957312},
    {"NeutralSwitchOC", 0x957413}, {"ComCANBusOff", 0xC03700},
    {"PowTrCANBusOff", 0xC03900},  {"ComCANPrtTmOut", 0xC03A00},
    {"PowTrCANPrtTmOut", 0xC03B00}, {"CAN1BusOff", 0xC00100},
    {"AECUTmOut", 0xC03800},       {"EMSTimeOut", 0xC10000},
    {"DCMTimeOut", 0xC19900},      {"ICTimeOut", 0xC15500},
    {"BCMTimeOut", 0xC14000},      {"TCUTimeOut", 0xC10100},
    {"PSTimeOut", 0xC18500},       {"TPMSTimeOut", 0xC12700},
    {"LDWTimeOut", 0xE9F500},      {"VCUTimeOut", 0xC16800},
    {"ECASTimeOut", 0xC13200},     {"AVMTimeOut", 0xD03500},
    {"RetarderTimeOut", 0xC12A00}, {"ABS/EBSTimeOut", 0xC12200},
    {"GWTimeOut", 0xC14600},       {"BrixTimeOut", 0xC25500},
    {"AllECUTmOut", 0xC00200},     {nullptr, 0},
};
// uds_if_dtc_types_add stops at the null type, so a new row belongs before it and this count rises
// with it.
static_assert(sizeof stac_dtcs / sizeof stac_dtcs[0] == 34, "33 built-in DTCs and the end row");

// The bytes lie low first: 0x12, 0x6D, 0x95 give 0x956D12. The result is the record's key in
// dtc_hl.
int code_of(const _dtc_info *d)
{
    return d->dtc_code[2] << 16 | d->dtc_code[1] << 8 | d->dtc_code[0];
}

// Changes the record but not its key in dtc_hl, so a listed record has to be taken out of that
// table before it gets another number.
void set_code(_dtc_info *d, uint32_t code)
{
    d->dtc_code[0] = static_cast<uint8_t>(code);
    d->dtc_code[1] = static_cast<uint8_t>(code >> 8);
    d->dtc_code[2] = static_cast<uint8_t>(code >> 16);
}

// "code": hexadecimal text ("0x" allowed) of at most 24 bits; anything else
// counts as missing.
bool parse_code(config_array *a, uint32_t *out)
{
    octstr *v = config_find_value(a, octstr_imm("code"));
    if (!v)
        return false;
    // Trimming works on a copy, so the config keeps its text as written.
    std::string t(octstr_get_cstr(v), static_cast<size_t>(octstr_len(v)));
    size_t b = t.find_first_not_of(" \t\r\n");
    size_t e = t.find_last_not_of(" \t\r\n");
    if (b == std::string::npos)
        return false;
    t = t.substr(b, e - b + 1);
    // A bare "0x" is not stripped; its 'x' then fails in the digit loop, and the code counts as
    // missing.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    if (t.empty())
        return false;
    uint32_t val = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // The range is tested after each digit, so val never exceeds 24 bits before the next shift
        // and cannot overflow. "1000000" is refused at its seventh digit, while leading zeros as
        // in "00956D12" do no harm. out is written only when the whole text has passed.
        val = val << 4 | static_cast<uint32_t>(d);
        if (val > 0xFFFFFF)
            return false;
    }
    *out = val;
    return true;
}

// For GpsErr and "status" this gives "dtc.GpsErr.status", the path of the key in the DTC's own
// array.
std::string status_path(const _dtc_info *d, const char *key)
{
    return std::string("dtc.") + d->type + "." + key;
}

// Changes the loaded config; uds_if_save_config is a separate step. Without a config it returns
// -1, which the callers log while the record keeps its new status.
int write_key(proc_uds_if *u, const _dtc_info *d, const char *key, int val)
{
    if (!u->ca)
        return -1;
    octstr *path = octstr_str_create(status_path(d, key).c_str());
    int r = config_set_value_int(u->ca, path, val);
    octstr_destroy(path);
    return r;
}

void now_tv(int *sec, int *usec)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = static_cast<int>(tv.tv_sec);
    *usec = static_cast<int>(tv.tv_usec);
}

// Handles one "dtc" array: takes the record of that name or makes one, gives it the array's
// number, status and count, and lists it in dtc_hl. A built-in row thereby takes its number from
// the config and becomes visible to the 0x19 services.
int load_one(octstr *name, void *value, void *arg)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(arg);
    config_array *a = static_cast<config_array *>(value);
    uint32_t code;
    if (!parse_code(a, &code)) {
        // The file's DTC list ends here, also for later "dtc" arrays.
        u->dtc_load_done = 1;
        return 1;
    }
    const char *n = octstr_get_cstr(name);
    _dtc_info *d = uds_if_dtc_type(u, n);
    if (!d) {
        // A name outside the built-in rows gets a new record, also entered by name so that
        // model_dtc and a repeated array find the same one.
        d = sysbuf_new<_dtc_info>();
        if (!d)
            return 1;
        d->type = util_str_copy(n);
        d->status = DTC_TNCTOC;
        hashlist_add_string(u->dtc_types_hl, d, n);
    } else if (uds_if_dtc_find(u, code_of(d)) == d) {
        // Configured twice: the later array stands.
        hashlist_remove_int(u->dtc_hl, code_of(d));
    }
    int st;
    // A missing "status" keeps what the record has, which is DTC_TNCTOC for a new one.
    if (config_get_value_int(a, octstr_imm("status"), &st) == 0)
        d->status = static_cast<uint8_t>(st);
    // Has to follow the removal above, which still needs the old number to find the entry.
    set_code(d, code);
    int period = 0;
    // The monitor keeps a pointer to d, so the record must outlive it.
    if (config_get_value_int(a, octstr_imm("period"), &period) == 0 && period >= 1)
        uds_if_monitor_create(u, d, a);
    int rcnt = 0;
    config_get_value_int(a, octstr_imm("rcnt"), &rcnt);
    d->rcnt = rcnt < 0 ? 0 : rcnt;
    // One DTC per number: a later one of the same number replaces it.
    _dtc_info *old = uds_if_dtc_find(u, static_cast<int>(code));
    // Only the entry by number goes. The replaced record stays in dtc_types_hl, so faults reported
    // by name still reach it, but reports no longer show it.
    if (old)
        hashlist_remove_int(u->dtc_hl, static_cast<int>(code));
    hashlist_add_int(u->dtc_hl, d, static_cast<int>(code));
    return 0;
}

bool no_dtcs(proc_uds_if *u)
{
    return !u->dtc_hl || hashlist_size(u->dtc_hl) == 0;
}

// ------------------------------------------------------------- cycles

struct cycle_ctx {
    proc_uds_if *u;
    int on;
};

// Moves one record over a cycle boundary: with on set the cycle begins, otherwise it ends.
int cycle_one(void *data, void *arg)
{
    _dtc_info *d = static_cast<_dtc_info *>(data);
    cycle_ctx *c = static_cast<cycle_ctx *>(arg);
    if (c->on) {
        d->status = static_cast<uint8_t>((d->status & ~DTC_TFTOC) | DTC_TNCTOC);
        // Ages out a confirmed DTC. With clr_cfrm_cnt at 3, three saves that find it confirmed and
        // not failing raise rcnt to 3, and the next cycle start drops DTC_CDTC. A save that finds
        // it failing sets rcnt back to 0.
        if (d->rcnt >= c->u->clr_cfrm_cnt && (d->status & DTC_CDTC)) {
            d->rcnt = 0;
            d->status = static_cast<uint8_t>(d->status & ~DTC_CDTC);
        }
    } else if (d->status & DTC_TF) {
        // A failure is a finished test, so both not-completed bits go; DTC_TFSLC takes over from
        // DTC_TNCSLC.
        int st = d->status & ~DTC_TNCTOC;
        if (st & DTC_TNCSLC)
            st = (st & ~DTC_TNCSLC) | DTC_TFSLC;
        d->status = static_cast<uint8_t>(st);
    } else {
        // Without a present failure the pending bit ends with the cycle. DTC_CDTC stays until it
        // ages out, and DTC_TFTOC until the next start.
        d->status =
            static_cast<uint8_t>(d->status & ~(DTC_PDTC | DTC_TNCSLC | DTC_TFSLC | DTC_TNCTOC));
    }
    return 0;
}

// Walks the config's arrays instead of dtc_hl, because the values go back into the array they
// belong to. Arrays whose number is not listed keep what they have.
int save_one(octstr *, void *value, void *arg)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(arg);
    config_array *a = static_cast<config_array *>(value);
    uint32_t code;
    if (!parse_code(a, &code))
        return 1;
    _dtc_info *d = uds_if_dtc_find(u, static_cast<int>(code));
    if (!d)
        return 0;
    // Runs once per save, so rcnt counts saves and not time. A failing or unconfirmed DTC starts
    // again from 0.
    if ((d->status & DTC_CDTC) && !(d->status & DTC_TF)) {
        // Counted up to where it ages out anyway: no overflow on a box
        // that runs for years.
        if (d->rcnt < 0x7FFFFFFF)
            d->rcnt++;
    } else {
        d->rcnt = 0;
    }
    if (config_set_value_int(a, octstr_imm("status"), d->status) != 0 ||
        config_set_value_int(a, octstr_imm("rcnt"), d->rcnt) != 0)
        log_error("save uds config err!!");
    return 0;
}

// ------------------------------------------------------------- reporting

struct report_ctx {
    proc_uds_if *u;
    int mask;
    int count;
    octstr *out;  // null: count only
};

int report_one(void *data, void *arg)
{
    _dtc_info *d = static_cast<_dtc_info *>(data);
    report_ctx *c = static_cast<report_ctx *>(arg);
    // Tested against the stored status, before the bits added below, so those cannot make a DTC
    // match.
    if (!(d->status & c->mask))
        return 0;
    c->count++;
    // A failing DTC that was read counts as failed in this cycle and
    // pending; the file learns it at the next save.
    if (d->status & DTC_TF)
        d->status = static_cast<uint8_t>(d->status | DTC_TFTOC | DTC_PDTC);
    // The status byte is cut to the availability mask. For 0x956D12 with a masked status of 0x09
    // the record is 95 6D 12 09 with isbigend and 09 12 6D 95 without.
    if (c->out) {
        uint8_t st = static_cast<uint8_t>(d->status & DTC_AVAIL_MASK);
        uint8_t rec[4];
        if (c->u->isbigend) {
            rec[0] = d->dtc_code[2];
            rec[1] = d->dtc_code[1];
            rec[2] = d->dtc_code[0];
            rec[3] = st;
        } else {
            rec[0] = st;
            rec[1] = d->dtc_code[0];
            rec[2] = d->dtc_code[1];
            rec[3] = d->dtc_code[2];
        }
        octstr_append_data(c->out, rec, 4);
    }
    return 0;
}

// Builds the answer to 0x19 from one walk over dtc_hl. Records are appended during the walk,
// whereas a count is known only after it and is added then. Callers make sure the table exists.
void report(proc_uds_if *u, int sub, int mask, bool records)
{
    uint8_t head[3] = {RDTCI + 0x40, static_cast<uint8_t>(sub), DTC_AVAIL_MASK};
    octstr *a = octstr_create(head, 3);
    // The null out makes report_one count without writing records.
    report_ctx c{u, mask, 0, records ? a : nullptr};
    hashlist_iter(u->dtc_hl, report_one, &c);
    if (!records) {
        octstr_append_char(a, 0x00);
        uds_if_put16(u, a, c.count);
    }
    uds_if_answer(u, reinterpret_cast<const uint8_t *>(octstr_get_cstr(a)), octstr_len(a));
    octstr_destroy(a);
}

struct clear_ctx {
    proc_uds_if *u;
    int group;
};

int clear_one(void *data, void *arg)
{
    _dtc_info *d = static_cast<_dtc_info *>(data);
    clear_ctx *c = static_cast<clear_ctx *>(arg);
    // Group 0xFFFFFF shares a bit with each nonzero number and so reaches all of those.
    if (!(code_of(d) & c->group))
        return 0;
    // Back to untested: failure, pending and confirmed bits are gone. rcnt is left alone here, as
    // save_one zeroes it for a DTC that is not confirmed.
    d->status = DTC_TNCSLC | DTC_TNCTOC;
    if (write_key(c->u, d, "status", d->status) != 0)
        log_error("uds status up err!");
    return 0;
}

// The delay is noted in dm1_after even when there is no timer to start.
void start_tick(proc_uds_if *u, int ms)
{
    u->dm1_after = ms;
    if (u->dm1_timer)
        sys_timer_start(u->dm1_timer, ms);
}

void stop_tick(proc_uds_if *u)
{
    if (u->dm1_timer)
        sys_timer_stop(u->dm1_timer);
}

// What the tick needs: recording on, the network awake, the followed
// channel up (normal since it was last down, bus errors or not: without
// that the monitor socket is closed, and every monitor would time out) and
// the supply in range.
bool tick_allowed(const proc_uds_if *u)
{
    // Ignition is not asked here, because the tick treats it per monitor through ign_ctrl.
    // DIAG_POWER_NULL does not hold the tick up either, as only the low and high ranges do.
    const diag_ctrl &c = u->dctrl;
    return u->ctlDtcSet == 1 && c.net_state == DIAG_NET_AWAKE && u->listen_chn_up &&
           c.power_state != DIAG_POWER_LOW && c.power_state != DIAG_POWER_HIGH;
}

// The tick runs exactly while all allow it, whatever order the conditions
// came in: started (after ms, every count restarted, as no silence was
// counted while it stood) when it stands, stopped when one no longer holds.
void tick_follow(proc_uds_if *u, int ms)
{
    if (!u->dm1_timer)
        return;
    if (!tick_allowed(u)) {
        stop_tick(u);
        return;
    }
    // A running tick is left alone: repeated inputs would otherwise push it back and zero the
    // counts each time, and a silent ECU might never reach its limit.
    if (sys_timer_status(u->dm1_timer))
        return;
    uds_if_monitor_restart(u);
    start_tick(u, ms);
}

// The way in for faults reported by name. While recording is off the report is lost and not
// queued, which is why uds_if_dtc_diag_start applies the GPS state again. Unknown names are
// ignored.
void fault(proc_uds_if *u, const char *name, int failed)
{
    if (u->ctlDtcSet != 1)
        return;
    _dtc_info *d = uds_if_dtc_type(u, name);
    if (d)
        _dev_err_pro(u, d, failed);
}

// GPS_RF_OK clears both DTCs, GPS_RF_OPEN sets GpsAntOC and clears GpsAntSC, and GPS_RF_SHORT does
// the reverse. Another value sets both.
void apply_gps_rf(proc_uds_if *u, int rf)
{
    fault(u, "GpsAntOC", rf != GPS_RF_OK && rf != GPS_RF_SHORT);
    fault(u, "GpsAntSC", rf != GPS_RF_OK && rf != GPS_RF_OPEN);
}

}  // namespace

// Gives the other files the same reading of "code": 0 with *code set, or -1 with *code untouched,
// also for a null array.
int uds_if_dtc_code(config_array *a, uint32_t *code)
{
    return a && parse_code(a, code) ? 0 : -1;
}

// Enters the built-in rows by name only; they are not reported until a config array lists them.
// type points at the static row, so it needs no copy.
void uds_if_dtc_types_add(proc_uds_if *u)
{
    if (!u->dtc_types_hl)
        u->dtc_types_hl = hashlist_create();
    for (const dtc_row *r = stac_dtcs; r->type; r++) {
        _dtc_info *d = sysbuf_new<_dtc_info>();
        if (!d)
            return;
        d->type = r->type;
        d->status = DTC_TNCTOC;
        set_code(d, r->code);
        hashlist_add_string(u->dtc_types_hl, d, r->type);
    }
}

_dtc_info *uds_if_dtc_type(proc_uds_if *u, const char *name)
{
    return u->dtc_types_hl ? static_cast<_dtc_info *>(hashlist_find_string(u->dtc_types_hl, name))
                           : nullptr;
}

_dtc_info *uds_if_dtc_find(proc_uds_if *u, int code)
{
    return u->dtc_hl ? static_cast<_dtc_info *>(hashlist_find_int(u->dtc_hl, code)) : nullptr;
}

// May be called for several groups of arrays. Once load_one has met an array without a valid code,
// later calls add nothing.
void uds_if_dtc_load(proc_uds_if *u, config_array *dtcs)
{
    if (!u->dtc_hl)
        u->dtc_hl = hashlist_create();
    if (!u->dtc_types_hl)
        uds_if_dtc_types_add(u);
    if (u->dtc_load_done || !dtcs)
        return;
    config_get_array_iter(dtcs, load_one, u);
}

// The one place where a failure or its end moves the status. It does not look at ctlDtcSet, so
// callers check that first. A null record is ignored, which lets callers pass a lookup by name
// straight in.
void _dev_err_pro(proc_uds_if *u, _dtc_info *dtc, int setOrClr)
{
    if (!dtc)
        return;
    if (setOrClr) {
        // The status before this call decides on DTC_PDTC. Starting from DTC_TNCTOC, the first
        // failure gives DTC_TF, DTC_TFTOC and DTC_CDTC on top; a second one finds DTC_CDTC already
        // set and adds DTC_PDTC.
        int was = dtc->status;
        int st = was | DTC_TF | DTC_TFTOC | DTC_PDTC;
        if (st & DTC_TNCSLC)
            st |= DTC_TFSLC;
        if (dtc->errCnt < 0x7FFFFFFF)
            dtc->errCnt++;
        // Confirmed at the first failure; pending only from the second on.
        if (!(was & DTC_CDTC))
            st &= ~DTC_PDTC;
        st |= DTC_CDTC;
        dtc->status = static_cast<uint8_t>(st);
    } else {
        // Only the present failure ends. The confirmed and pending bits stay for the cycle
        // functions.
        dtc->status = static_cast<uint8_t>(dtc->status & ~DTC_TF);
        dtc->errCnt = 0;
    }
    if (write_key(u, dtc, "status", dtc->status) != 0)
        log_error("set uds config err!");
}

void uds_if_dtc_cycle(proc_uds_if *u, int on)
{
    if (!u->dtc_loaded || !u->dtc_hl)
        return;
    cycle_ctx c{u, on};
    hashlist_iter(u->dtc_hl, cycle_one, &c);
}

// Puts status and rcnt into the config before saving it. This also advances the ageing count, so
// an extra call makes confirmed DTCs age sooner.
void uds_if_dtc_cycle_save(proc_uds_if *u)
{
    if (!u->dtc_loaded || !u->ca)
        return;
    config_array *dtc = config_get_config_array(u->ca, octstr_imm("dtc"));
    if (dtc)
        config_get_array_iter(dtc, save_one, u);
    uds_if_save_config(u);
}


// Derives ctlDtcSet and returns it. With check 0 recording stops at once; otherwise it opens only
// if supply, network, bus and ignition all fit, and a condition that fails closes a recording
// already open. The tick is not touched here: callers start or stop it according to the result.
int diag_ctrl_check(proc_uds_if *u, int check)
{
    int sec, usec;
    if (!check) {
        u->ctlDtcSet = 0;
        now_tv(&sec, &usec);
        log_debug("directly close DTC record func! time : %d %d", sec, usec);
        return u->ctlDtcSet;
    }
    const diag_ctrl &c = u->dctrl;
    if (c.power_state == DIAG_POWER_HIGH || c.power_state == DIAG_POWER_LOW) {
        u->ctlDtcSet = 0;
        log_debug("diag power range unnormal, open DTC record func fail.");
    } else if (c.power_state == DIAG_POWER_NULL) {
        // Leaves ctlDtcSet as it was, so the return value may still be 1 here.
        log_debug("wrong diag power range");
    } else if (c.net_state != DIAG_NET_AWAKE) {
        u->ctlDtcSet = 0;
        log_debug("network not awake, open DTC record func fail.");
    } else if (c.can_state != DIAG_CAN_NORMAL) {
        u->ctlDtcSet = 0;
        log_debug("can status not normal, open DTC record func fail.");
    } else if (c.ign_state != DIAG_IGN_ON) {
        u->ctlDtcSet = 0;
        log_debug("ign state is off, open DTC record func fail.");
    } else if (u->ctlDtcSet) {
        log_debug("DTC record func opened before.");
    } else {
        u->ctlDtcSet = 1;
        log_debug("ctlDtcSet conds fullfill, open DTC record func.");
    }
    return u->ctlDtcSet;
}

// ------------------------------------------------------------- inputs

void uds_if_dtc_network(proc_uds_if *u, int state)
{
    int sec, usec;
    now_tv(&sec, &usec);
    log_info("uds_if network managerment state => %d %d %d", state, sec, usec);
    switch (state) {
    case NETWORK_SLEEP:
        u->dctrl.net_state = DIAG_NET_SLEEP;
        // Recording stays as it is through a sleep, unlike in NETWORK_PRE_SLEEP, so the next wake
        // may find it still on.
        stop_tick(u);
        break;
    case NETWORK_AWAKE:
        u->dctrl.net_state = DIAG_NET_AWAKE;
        if (!u->ctlDtcSet) {
            // The counts are zeroed before recording can open, or silence from the time without
            // recording would count as a timeout.
            uds_if_monitor_restart(u);
            if (diag_ctrl_check(u, 1)) {
                log_debug("NETWORK_AWAKE start dm1_timer with 1650 ms !");
                start_tick(u, 1650);
            }
        }
        // recording kept on through a sleep: the tick it stopped runs again
        tick_follow(u, 1650);
        break;
    case NETWORK_PRE_SLEEP:
        u->dctrl.net_state = DIAG_NET_SLEEP;
        // With recording off tick_follow stops the tick, and its delay of 0 is not used.
        diag_ctrl_check(u, 0);
        tick_follow(u, 0);
        break;
    case NETWORK_INTERRUPT:
        u->dctrl.net_state = DIAG_NET_AWAKE;
        if (!u->ctlDtcSet) {
            uds_if_monitor_restart(u);
            diag_ctrl_check(u, 1);
        }
        tick_follow(u, 1650);
        break;
    default:
        log_error("wrong network state.");
        break;
    }
}

void uds_if_dtc_power(proc_uds_if *u, int range)
{
    if (range == u->power_range)
        return;
    u->power_range = range;
    int sec, usec;
    if (range == POWER_RANGE_DIAG) {
        // power_range also takes values outside the three known ranges, which leave dctrl alone.
        // Coming back from such a value to the same state ends here without side effects.
        if (u->dctrl.power_state == DIAG_POWER_NORMAL)
            return;
        u->dctrl.power_state = DIAG_POWER_NORMAL;
        if (!u->ctlDtcSet) {
            uds_if_monitor_restart(u);
            if (diag_ctrl_check(u, 1)) {
                log_debug("POWER_RANGE_NORMAL start dm1_timer with 200 ms!");
                start_tick(u, 200);
            }
        }
        tick_follow(u, 200);
        // Comes after recording may have been opened again, because fault() would drop it before
        // that.
        fault(u, "PowerLow", 0);
    } else if (range == POWER_RANGE_DIAG_LOW) {
        if (u->dctrl.power_state == DIAG_POWER_LOW)
            return;
        u->dctrl.power_state = DIAG_POWER_LOW;
        stop_tick(u);
        // Has to come before the next line: once recording is off, fault() would not record
        // PowerLow.
        fault(u, "PowerLow", 1);
        diag_ctrl_check(u, 0);
    } else if (range == POWER_RANGE_DIAG_HIGH) {
        if (u->dctrl.power_state == DIAG_POWER_HIGH)
            return;
        u->dctrl.power_state = DIAG_POWER_HIGH;
        stop_tick(u);
        diag_ctrl_check(u, 0);
    } else {
        return;
    }
    now_tv(&sec, &usec);
    log_debug("uds_if diag power status => %d ,time : %d %d", u->dctrl.power_state, sec, usec);
}

void uds_if_dtc_can_status(proc_uds_if *u, int status)
{
    switch (status) {
    case CAN_STATUS_NORMAL:
        // The tick stopped at listen-only, bus-off or disable while recording
        // stayed on: it runs again, or no silent ECU would be reported until
        // the next wake. It starts with the monitor socket's opening.
        u->dctrl.can_state = DIAG_CAN_NORMAL;
        u->listen_chn_up = 1;
        tick_follow(u, 200);
        break;
    case CAN_STATUS_LISTEN_ONLY:
    case CAN_STATUS_BUSOFF:
    case CAN_STATUS_DISABLE:
        // Bus-off and disable share the listen-only state; diag_ctrl_check only asks whether the
        // bus is normal. ctlDtcSet stays unchanged.
        u->dctrl.can_state = DIAG_CAN_LISTEN_ONLY;
        u->listen_chn_up = 0;
        stop_tick(u);
        break;
    case CAN_STATUS_BUS_ERR:
        // listen_chn_up and the tick stay as they are. The state only keeps recording from being
        // opened until the bus is normal again.
        u->dctrl.can_state = DIAG_CAN_BUSERR;
        break;
    default:
        break;
    }
}

// ign_state does not change yet. uds_if_dtc_diag_start sets it, and uds_if_dtc_ign_off can still
// cancel the start.
void uds_if_dtc_ign_on(proc_uds_if *u)
{
    if (u->diag_start_timer)
        sys_timer_start(u->diag_start_timer, 1650);
}

void uds_if_dtc_ign_off(proc_uds_if *u)
{
    // Recording stays on, but from the next tick monitors whose DTC has ign_ctrl are held at 0.
    u->dctrl.ign_state = DIAG_IGN_OFF;
    // An ignition that went off again before the delayed start ends it:
    // the start would record as if the ignition were on.
    if (u->diag_start_timer)
        sys_timer_stop(u->diag_start_timer);
}

void uds_if_dtc_diag_start(proc_uds_if *u)
{
    int sec, usec;
    now_tv(&sec, &usec);
    log_debug("uds_if in diag_start_timer : %d %d ", sec, usec);
    // Set before the check, which refuses to open recording without it.
    u->dctrl.ign_state = DIAG_IGN_ON;
    uds_if_monitor_restart(u);
    if (diag_ctrl_check(u, 1)) {
        log_debug("diag_start_timer start dm1_timer with 10 ms!");
        start_tick(u, 10);
        // GPS reports that came while recording was off were dropped, so the last stored state is
        // applied now.
        fault(u, "GpsErr", u->gpserr);
        log_debug("gps ant setting.");
        apply_gps_rf(u, u->rf);
    } else {
        log_error("diag_start_timer open record DTC func error!");
        tick_follow(u, 10);
    }
}

void uds_if_dtc_gps(proc_uds_if *u, int status, int rf_st)
{
    // Stored whether or not recording is on, for the delayed start to use.
    u->gpserr = status == GPS_STATUS_ERR ? 1 : 0;
    u->rf = rf_st;
    fault(u, "GpsErr", u->gpserr);
    apply_gps_rf(u, rf_st);
}

void uds_if_dtc_4g_antenna(proc_uds_if *u, int state)
{
    fault(u, "ModemAntOC", state != ANTENNA_NORMAL && state != ANTENNA_SHORT_GND);
    fault(u, "ModemAntSC", state != ANTENNA_NORMAL && state != ANTENNA_OPEN);
}

void uds_if_dtc_modem(proc_uds_if *u, int dev_err, int sim_ok)
{
    fault(u, "ModemErr", (dev_err & 0xFF) != 0);
    if (u->ctlDtcSet != 1)
        return;
    // One missing SIM right after start is the modem still coming up.
    // Counted only as far as the rule looks.
    if (!sim_ok && u->simcnt < 2)
        u->simcnt++;
    // At 0 no missing SIM has been counted, and SimCardErr is cleared. At 1 it is neither set nor
    // cleared, even if the SIM is back. A second miss makes it 2, and from then on the DTC follows
    // sim_ok.
    if (u->simcnt == 1)
        return;
    fault(u, "SimCardErr", !sim_ok);
}

void uds_if_dtc_wlan(proc_uds_if *u, int dev_err)
{
    fault(u, "WlanErr", (dev_err & 0xFF) != 0);
}

void uds_if_dtc_neutral(proc_uds_if *u, int alert)
{
    fault(u, "NeutralSwitchOC", (alert & 0xFF) != 0);
}

// ------------------------------------------------------------- services

namespace {

// The sub-functions: 7F 19 12 while no DTC is configured; with_mask when
// the request carries a status mask (ANDed with the availability mask).
void read_dtcs(proc_uds_if *u, const uint8_t *req, int len, bool with_mask, bool records)
{
    if (no_dtcs(u)) {
        uds_if_nrc(u, RDTCI, UDS_NRC_SFNS);
        return;
    }
    if (with_mask && len < 2) {
        uds_if_nrc(u, RDTCI, UDS_NRC_IMLOIF);
        return;
    }
    // req[0] goes back in the answer, so the request must hold at least the sub-function byte.
    report(u, req[0], with_mask ? req[1] & DTC_AVAIL_MASK : 0xFF, records);
}

}  // namespace

void _uds_if_RNODTCBSM(proc_uds_if *u, const uint8_t *req, int len)
{
    read_dtcs(u, req, len, true, false);
}

void _uds_if_RDTCBSM(proc_uds_if *u, const uint8_t *req, int len)
{
    read_dtcs(u, req, len, true, true);
}

void _uds_if_RSUPDTC(proc_uds_if *u, const uint8_t *req, int len)
{
    read_dtcs(u, req, len, false, true);
}

void _uds_if_CDTCI(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 3) {
        uds_if_nrc(u, CDTCI, UDS_NRC_IMLOIF);
        return;
    }
    // The group has the byte order of the reported records: 95 6D 12 is 0x956D12 with isbigend,
    // and 12 6D 95 without.
    int group = u->isbigend ? (req[0] << 16 | req[1] << 8 | req[2])
                            : (req[2] << 16 | req[1] << 8 | req[0]);
    if (u->dtc_hl) {
        clear_ctx c{u, group};
        hashlist_iter(u->dtc_hl, clear_one, &c);
    }
    // The answer depends on the save alone. The records in memory are already cleared by then,
    // also when the save fails.
    if (uds_if_save_config(u) == 0) {
        uint8_t a[1] = {CDTCI + 0x40};
        uds_if_answer(u, a, 1);
    } else {
        uds_if_nrc(u, CDTCI, UDS_NRC_ROOR);
    }
    // A monitor already past its limit would fail its DTC again at the next tick; now the ECU must
    // first be silent for a full limit.
    uds_if_monitor_restart(u);
}

void _uds_if_CTLDTC(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 1) {
        uds_if_nrc(u, CTLDTC, UDS_NRC_IMLOIF);
        return;
    }
    if (req[0] == 0x01) {
        diag_ctrl_check(u, 1);
        tick_follow(u, 200);
    } else if (req[0] == 0x02) {
        diag_ctrl_check(u, 0);
        uds_if_monitor_restart(u);
        tick_follow(u, 0);
    }
    // Keeps the resulting state and not the request: a refused opening stores 0.
    config_set_value_int(u->ca, octstr_imm("dtc_en"), u->ctlDtcSet);
    uint8_t a[2] = {CTLDTC + 0x40, req[0]};
    uds_if_answer(u, a, 2);
}
