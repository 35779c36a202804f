// The AirConditionerState detector and the last-state answers.
#include <cstring>

#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/inspector/inspector_fatigue.h"

namespace {

// The three kinds differ in how calc checks a sample and forms the reported byte. RAW takes the
// signal's raw value as it is, TEMP sends half-degree steps above 17, and CAB sends whole degrees
// above -40.
enum kind { RAW, TEMP, CAB };

// One signal's rule: what is accepted, which extended event bit reports it, and which app item and
// identifier go with it. A negative item means no app event is posted. The `stored` member is null
// in TEMP rows, so code must settle the TEMP case before using it.
struct ac_row {
    const char *param;
    kind k;
    uint32_t limit;  // raw values below it are accepted
    int ext;         // 1 or 2
    int bit;
    const char *line;
    int item;  // ac_type, -1 none
    remote_ctrl_id id;
    uint8_t air_status::*stored;
};

const remote_ctrl_id no_id = static_cast<remote_ctrl_id>(0);

// Both the live path and the two last-state handlers work from this table. Lookups stop at the
// first match, so param, item and id have to stay unique among rows that can be looked up. The
// limit is exclusive: 5 for ac_mode_status accepts 0 to 4.
const ac_row rows[] = {
    {"ac_status", RAW, 2, 1, 21, "report extend event1 21", AC_ON_OFF_TYPE,
     AIR_CONDITIONER_CONTROL_ID, &air_status::ac_status_fromer},
    {"ac_mode_status", RAW, 5, 1, 22, "report extend event1 22", AC_MODE_TYPE,
     AIR_CONDITIONER_MODE_CONTROL_ID, &air_status::ac_mode_status_fromer},
    {"ac_blow_rate", RAW, 14, 1, 23, "report extend event1 23", AC_LEVEL_TYPE,
     AIR_CONDITIONER_BLOW_RATE_CONTROL_ID, &air_status::ac_blow_rate_fromer},
    {"ac_temp", TEMP, 0, 1, 24, "report extend event1 24", AC_TEMP_TYPE,
     AIR_CONDITIONER_TEMP_CONTROL_ID, nullptr},
    {"ac_circle_mode_status", RAW, 2, 1, 25, "report extend event1 25", AC_CYCLE_TYPE,
     AIR_CONDITIONER_CIRCLE_CONTROL_ID, &air_status::ac_circle_mode_status_fromer},
    {"ac_AC_mode_status", RAW, 2, 1, 26, "report extend event1 26", AC_COMPRESSOR_ON_OFF_TYPE,
     AIR_CONDITIONER_COMPRESSOR_CONTROL_ID, &air_status::ac_AC_mode_status_fromer},
    {"ac_auto_mode_status", RAW, 2, 1, 27, "report extend event1 27", AC_AUTO_ON_OFF_TYPE,
     AIR_CONDITIONER_AUTO_CONTROL_ID, &air_status::ac_auto_mode_status_fromer},
    {"warm_air_blower_status", RAW, 2, 1, 28, "report extend event1 28", WARM_ON_OFF_TYPE,
     WARM_AIR_CONTROL_ID, &air_status::warm_air_blower_status_fromer},
    {"warm_air_temp", RAW, 8, 1, 29, "report extend event1 29", WARM_TEMP_TYPE,
     WARM_AIR_TEMP_CONTROL_ID, &air_status::warm_air_temp_fromer},
    {"park_ac_status", RAW, 2, 1, 30, "report extend event1 30", PARK_AC_ON_OFF_TYPE,
     PARK_AIR_CONTROL_ID, &air_status::park_ac_status_fromer},
    {"park_ac_temp", TEMP, 0, 1, 31, "report extend event1 31", PARK_AC_TEMP_TYPE,
     PARK_AIR_TEMP_CONTROL_ID, nullptr},
    {"park_ac_blow_rate", RAW, 14, 2, 0, "report extend event2 0", PARK_AC_LEVEL_TYPE,
     PARK_AIR_BLOW_RATE_CONTROL_ID, &air_status::park_ac_blow_rate_fromer},
    {"cab_temp", CAB, 0, 2, 1, "report extend event2  1", -1, no_id,
     &air_status::cab_temp_fromer},
    {"park_ac_auto_status", RAW, 2, 2, 6, "report extend event2 6", PARK_AC_AUTO_ON_OFF_TYPE,
     PARK_AIR_AUTO_CONTROL_ID, &air_status::park_ac_auto_status_fromer},
    {"ac_ventilation_status", RAW, 2, 2, 7, "report extend event2 7", VENTILATION_ON_OFF_TYPE,
     AIR_CONDITIONER_ONE_KEY_VENTILATION_ID, &air_status::ac_ventilation_status_fromer},
};

// Only meaningful for TEMP rows, where it chooses between the two temperatures kept outside the
// `stored` member.
bool is_park(const ac_row &r)
{
    return r.item == PARK_AC_TEMP_TYPE;
}

// The one-byte string is owned here and released once the report call returns. If it can't be
// created only this report is dropped; the callers still go on to the app event.
void ext_report(proc_inspector *p, const ac_row &r, uint8_t data)
{
    octstr *os = octstr_create(&data, 1);
    if (!os) {
        log_error("create octstr failed");
        return;
    }
    _ext1_event_report(r.bit, p, os, r.ext == 1 ? EXT_EVENT_1 : EXT_EVENT_2);
    octstr_destroy(os);
}

void ac_info(const ac_row &r, remote_ctrl_id id, uint8_t data, double value)
{
    event_app_ac_info a{};
    a.item = static_cast<ac_type>(r.item);
    a.id = id;
    a.data = data;
    a.value = value;
    event_add_later(EVENT_APP_AC_INFO, &a);
}

// The match is exact and case-sensitive, which keeps ac_mode_status and ac_AC_mode_status apart.
// Returns null for a name without a row.
const ac_row *row_of_param(const char *param)
{
    for (const ac_row &r : rows)
        if (strcmp(r.param, param) == 0)
            return &r;
    return nullptr;
}

// The stored state as it is reported again: its data byte and value.
void stored(const proc_inspector *p, const ac_row &r, uint8_t *data, double *value)
{
    if (r.k == TEMP) {
        // The byte is rebuilt from the kept degrees with the same formula as in calc, so a repeat
        // equals the first report: 22.5 gives (22.5 - 17) * 2 = 11.
        double c = is_park(r) ? p->park_ac_temp : p->ac_temp;
        *data = static_cast<uint8_t>(to_uint((c - 17.0) * 2.0, 8));
        *value = c;
        return;
    }
    // the raw state in both, as a change reports it
    *data = p->air_state.*r.stored;
    *value = *data;
}

// Sends both reports from the kept state without changing it. The defrost identifier depends here
// on the stored mode alone; former_ac_mode_id is neither read nor updated, so a repeat doesn't
// disturb the "defrost off" sequence in calc.
void report_again(proc_inspector *p, const ac_row &r)
{
    uint8_t data = 0;
    double value = 0;
    stored(p, r, &data, &value);
    remote_ctrl_id id = r.id;
    if (r.item == AC_MODE_TYPE && data == 4)
        id = AIR_CONDITIONER_DEFROST_CONTROL_ID;
    ext_report(p, r, data);
    ac_info(r, id, data, value);
}

// Handles one live sample: it must have normal status, lie in range and differ from the stored raw
// value. The new state is stored before anything is reported, so a steady signal is reported once
// per change.
void calc(proc_inspector *p, insp_air_conditioner_state *s, const ac_row &r,
          const event_proc_cansig_law_signal *e)
{
    if (!insp::is_normal(e))
        return;
    uint8_t data = 0;
    air_status &a = p->air_state;
    if (r.k == RAW) {
        // The range check comes first, so the narrowing to a byte below can't lose anything for
        // the limits in the table.
        if (e->orig >= r.limit || a.*r.stored == e->orig)
            return;
        a.*r.stored = static_cast<uint8_t>(e->orig);
        data = static_cast<uint8_t>(e->orig);
    } else if (r.k == TEMP) {
        // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
        if (!(e->value >= 17.0 && e->value <= 33.0))
            return;
        // Change is judged on the raw value, while the degrees are kept separately for stored() to
        // report again.
        uint16_t &raw = is_park(r) ? a.park_ac_temp_fromer : a.ac_temp_fromer;
        if (raw == static_cast<uint16_t>(e->orig))
            return;
        raw = static_cast<uint16_t>(e->orig);
        (is_park(r) ? p->park_ac_temp : p->ac_temp) = e->value;
        // Half-degree steps from 17: 17 gives 0, 22.5 gives 11 and 33 gives 32.
        data = static_cast<uint8_t>(to_uint((e->value - 17.0) * 2.0, 8));
    } else {
        if (!(e->value >= -40.0 && e->value <= 210.0) ||
            a.*r.stored == static_cast<uint8_t>(e->orig))
            return;
        a.*r.stored = static_cast<uint8_t>(e->orig);
        // The offset makes the lowest accepted temperature 0: -40 gives 0, 25 gives 65 and 210
        // gives 250, so the accepted range fits one byte.
        data = static_cast<uint8_t>(to_uint(e->value + 40.0, 8));
    }
    log_debug("%s", r.line);
    ext_report(p, r, data);
    // cab_temp ends here: it has an extended event but no app item or identifier.
    if (r.item < 0)
        return;
    remote_ctrl_id id = r.id;
    if (r.item == AC_MODE_TYPE) {
        // The report after a defrost one answers "defrost off" under the
        // defrost identifier; later ones go back to the mode identifier.
        if (data == 4)
            id = AIR_CONDITIONER_DEFROST_CONTROL_ID;
        else if (s->former_ac_mode_id == AIR_CONDITIONER_DEFROST_CONTROL_ID)
            id = AIR_CONDITIONER_DEFROST_CONTROL_ID;
        // Updated only after the identifier is chosen, because that choice needs the previous
        // report's state. Modes 4, 2, 1 in turn go out under the defrost, defrost and mode
        // identifiers.
        s->former_ac_mode_id = data == 4 ? AIR_CONDITIONER_DEFROST_CONTROL_ID
                                         : AIR_CONDITIONER_MODE_CONTROL_ID;
    }
    // The app gets degrees for a temperature and the raw state for the rest, matching what
    // stored() returns for a repeat.
    ac_info(r, id, data, r.k == TEMP ? e->value : static_cast<double>(e->orig));
}

}  // namespace

// Starts with the mode identifier so that the first mode report isn't taken for the end of a
// defrost. The calc functions cast the returned pointer back to the whole record, which relies on
// `in` being its first member.
inspection *insp_air_conditioner_state_create()
{
    insp_air_conditioner_state *s = sysbuf_new<insp_air_conditioner_state>();
    if (!s)
        return nullptr;
    s->former_ac_mode_id = AIR_CONDITIONER_MODE_CONTROL_ID;
    return &s->in;
}

// Nothing is configurable here; the limits are fixed in the table and in calc.
void insp_air_conditioner_state_load_config(inspection *, config_array *) {}

// Generates one calc function per name in INSP_AC_PARAMS. The name is also turned into the lookup
// string, so it must be spelled exactly like the row's param; otherwise the function silently does
// nothing.
#define AC_CALC(NAME)                                                                            \
    void db_air_conditioner_##NAME##_calc(proc_inspector *p, inspection *in,                     \
                                          event_proc_cansig_law_signal *e)                       \
    {                                                                                            \
        const ac_row *r = row_of_param(#NAME);                                                \
        if (r)                                                                                   \
            calc(p, reinterpret_cast<insp_air_conditioner_state *>(in), *r, e);                  \
    }
INSP_AC_PARAMS(AC_CALC)
#undef AC_CALC

void proc_vyk_inspector_event_sdcv_report_handler(proc_inspector *p, ac_type type)
{
    log_debug("SDCV timeout event recved");
    // Defrost has no row of its own: it is mode 4 of the mode row, so a defrost request is
    // answered from there.
    int item = type == DEFROST_ON_OFF_TYPE ? AC_MODE_TYPE : static_cast<int>(type);
    for (const ac_row &r : rows) {
        // ASK_TEMP_TYPE is refused for every row, so such a request always ends in the warning
        // below.
        if (r.item != item || item == ASK_TEMP_TYPE)
            continue;
        log_debug("report event, event_num : [%d]", r.bit);
        report_again(p, r);
        return;
    }
    log_warning("unrecognized sdcv type");
}

void proc_vyk_inspector_tsc_timeout_handler(proc_inspector *p, remote_ctrl_id id)
{
    log_debug("inspector receive ac timeout.\n");
    // The mode row answers for defrost as well. report_again puts the defrost identifier back only
    // if the stored mode is 4; otherwise the answer carries the mode identifier.
    remote_ctrl_id want = id == AIR_CONDITIONER_DEFROST_CONTROL_ID ? AIR_CONDITIONER_MODE_CONTROL_ID
                                                                   : id;
    for (const ac_row &r : rows) {
        // Rows without an app item are passed over, so the zero placeholder identifier of cab_temp
        // can't match a request. An identifier that matches no row gets no answer.
        if (r.item < 0 || r.id != want)
            continue;
        log_debug("Tsc timeout  report extend[%d] the last status event [%d]", r.ext - 1, r.bit);
        report_again(p, r);
        return;
    }
}
