// The AT message layer: commands, the line reader, the result-line table and
// the command sequences of the modem daemon.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "rild_internal.h"

namespace {

// Sends AT commands to the modem and reads everything it sends back, one line or one SMS text at a
// time. A command is written by at_send, which then reads lines until a final answer; other lines
// met on the way go through the prefix table to handlers that update modem_st, location_st or
// stored configuration. With no command waiting, rild_huawei_msg_proc uses the same reader for a
// single line. The shared msg.last_cmd marks a command in progress, so work that must send a
// command of its own is queued meanwhile and run after the answer. The start-up and radio-reset
// sequences are built on these calls, and rild_msg_init must have filled the table before lines
// are read.
constexpr int AT_LINE_MAX = 1024;
// The wait before a call is hung up.
std::atomic<int> ring_wait_ms{200};
// The limit covers one line or one SMS text, not a whole command: every read_chunk call starts a
// new budget, so reports arriving before the final answer extend the wait.
constexpr double AT_LINE_BUDGET_S = 3.0;

const char *last_cmd_text(const proc_rild *p)
{
    return p->msg.last_cmd ? octstr_get_cstr(p->msg.last_cmd) : "";
}

// False when no command is waiting, so a prompt-like line outside a command is treated as ordinary
// text.
bool last_cmd_starts(const proc_rild *p, const char *prefix)
{
    return p->msg.last_cmd && octstr_str_ncompare(p->msg.last_cmd, prefix, strlen(prefix)) == 0;
}

// Uses the monotonic clock because a deadline built on wall time would move when the system time
// is set.
double mono_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The value is passed with its length and released here whether or not the store succeeded; a
// failure is only logged, so handlers carry on.
void store_key(const char *key, const std::string &value)
{
    octstr *v = octstr_create(value.data(), static_cast<int>(value.size()));
    if (config_manager_set_value_ex(octstr_imm(key), v, KEEP_CONF) != 0)
        log_warning("fail to set %s", key);
    octstr_destroy(v);
}

// ---------------------------------------------------------------- handlers

int at_urc_cme_error_proc(proc_rild *p, const std::string &text)
{
    log_info("Got error response [+CME ERROR: %s]", text.c_str());
    // The match is on the verbose error text, which the modem gives only after "AT+CMEE=2" from
    // the initialisation sequence.
    if (text == "SIM busy")
        p->modem_st.sim_ready = 0;
    return 0;
}

// Any text other than exactly "READY", such as "SIM PIN", clears the flag. rild_huawei_modem_init
// tests it right after "AT+CPIN?".
int at_urc_cpin_proc(proc_rild *p, const std::string &text)
{
    p->modem_st.sim_ready = text == "READY";
    return 0;
}

int at_urc_cfun_proc(proc_rild *p, const std::string &text)
{
    long v = 0;
    // Only a clean 1 counts as on; another number or an unreadable value clears the flag that
    // _rild_cfun_reset polls.
    p->modem_st.cfun = rild_parse_long(text, 10, &v) == 0 && v == 1;
    return 0;
}

int at_urc_cgreg_proc(proc_rild *p, const std::string &text)
{
    std::vector<std::string> f = rild_split_fields(text);
    long v = 0;
    // Taking the last field serves both forms of the report: "2,1" (setting, then state) and plain
    // "1" both give state 1.
    if (rild_parse_long(f.back(), 10, &v) != 0) {
        log_warning("invalid CGREG report [%s]", text.c_str());
        return 0;
    }
    // reg_stat is three bits wide, so the mask makes the cut explicit.
    p->modem_st.reg_stat = static_cast<unsigned>(v) & 7;
    return 0;
}

// Picks the interface commands from the model name in the "ATI" answer. Only the first six
// characters count, so suffixed variants match too. Other models get eth0 for the first
// connection, and the second connection's commands stay as they were.
int at_urc_model_proc(proc_rild *p, const std::string &text)
{
    if (text.compare(0, 6, "ME909s") == 0) {
        snprintf(p->ifup_ecm1, sizeof(p->ifup_ecm1), "%s", "ifup lte0");
        snprintf(p->ifdown_ecm1, sizeof(p->ifdown_ecm1), "%s", "ifdown lte0");
        snprintf(p->ifup_ecm2, sizeof(p->ifup_ecm2), "%s", "ifup lte1");
        snprintf(p->ifdown_ecm2, sizeof(p->ifdown_ecm2), "%s", "ifdown lte1");
        log_debug(" usb1 is the ecm1  %s/%s", p->ifup_ecm1, p->ifdown_ecm1);
    } else {
        snprintf(p->ifup_ecm1, sizeof(p->ifup_ecm1), "%s", "ifup eth0");
        snprintf(p->ifdown_ecm1, sizeof(p->ifdown_ecm1), "%s", "ifdown eth0");
        log_debug("eth0 is the ecm1");
    }
    return 0;
}

// The line is matched to a connection by in_qry_apn, not by its own content: 2 means the first, 4
// the second. The sender of the query must therefore set it beforehand, and it is cleared here so
// that one query accounts for one report.
int at_urc_ndisstatqry_proc(proc_rild *p, const std::string &text)
{
    std::vector<std::string> f = rild_split_fields(text);
    long st = 0;
    // States 1 and 2 both count as up. For "1,,,\"IPV4\"" the first field is 1, so up is 1; an
    // unreadable field counts as down.
    int up = rild_parse_long(f[0], 10, &st) == 0 && (st == 1 || st == 2);
    if (p->in_qry_apn == 2) {
        p->modem_st.ndis_stat1 = up;
        // A lost connection also ends the online state, but a connection that is up does not set
        // it here.
        if (!up)
            p->modem_st.online = 0;
    } else if (p->in_qry_apn == 4) {
        p->modem_st.ndis_stat2 = up;
        if (!up)
            p->modem_st.online2 = 0;
    } else {
        log_warning("Invalid qry result, qry[%d]", p->in_qry_apn);
    }
    p->in_qry_apn = 0;
    return 0;
}

int at_urc_hcsq_proc(proc_rild *p, const std::string &text)
{
    // The names include their quotes because rild_split_fields leaves quotes in place.
    static const struct {
        const char *name;
        int mode;
    } modes[] = {{"\"LTE\"", LTE},
                 {"\"WCDMA\"", WCDMA},
                 {"\"TD-SCDMA\"", TD_SCDMA},
                 {"\"GSM\"", GSM},
                 {"\"NOSERVICE\"", NOSERVICE}};
    std::vector<std::string> f = rild_split_fields(text);
    // Set before the mode is checked, so even a report with an unknown mode marks that one has
    // arrived.
    p->modem_st.hcsq_flag = 1;
    int mode = -1;
    for (const auto &m : modes)
        if (f[0] == m.name)
            mode = m.mode;
    if (mode < 0) {
        log_warning("invalid mode %s", f[0].c_str());
        p->modem_st.mode = 0;
        return 0;
    }
    p->modem_st.mode = static_cast<unsigned>(mode);
    // Returns early because no signal value is read in this mode; rssi keeps its last value.
    if (mode == NOSERVICE)
        return 0;
    long rssi = 0;
    if (f.size() < 2 || rild_parse_long(f[1], 10, &rssi) != 0) {
        log_warning("fail to parse rssi");
        rssi = 0;
    }
    // For "\"LTE\",46,45,120" the second field gives 46; the mask fits the value to the eight-bit
    // field.
    p->modem_st.rssi = static_cast<unsigned>(rssi) & 0xff;
    return 0;
}

int at_urc_simst_proc(proc_rild *p, const std::string &text)
{
    std::vector<std::string> f = rild_split_fields(text);
    long v = 0;
    // Only 255 is acted on; other states leave sim_ready to the "+CPIN" handler.
    if (rild_parse_long(f[0], 10, &v) == 0 && v == 255) {
        log_error("sim state 255");
        p->modem_st.sim_ready = 0;
        p->modem_st.hcsq_flag = 1;
    }
    return 0;
}

// An empty value is skipped so that it cannot overwrite a number stored earlier.
int at_urc_imei_proc(proc_rild *, const std::string &text)
{
    if (!text.empty())
        store_key("modem.imei", text);
    return 0;
}

int at_urc_iccid_proc(proc_rild *, const std::string &text)
{
    if (!text.empty())
        store_key("modem.iccid", text);
    return 0;
}

// The header's fields; a comma inside quotes (the time stamp's) stays in its field.
std::vector<std::string> header_fields(const std::string &text)
{
    // Starts with one empty field, so the result is never empty and callers may use f[0] and
    // f.back() unchecked. For "\"123\",,\"24/01/01,10:20:30\"" it gives three fields where
    // rild_split_fields would give four, and header_text_len relies on that count.
    std::vector<std::string> f(1);
    bool quoted = false;
    for (char c : text) {
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted)
            f.emplace_back();
        else
            f.back() += c;
    }
    for (std::string &s : f) {
        size_t a = s.find_first_not_of(" \t");
        size_t b = s.find_last_not_of(" \t");
        s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    }
    return f;
}

// The text's length that the long header ("AT+CSDH=1") ends with; -1 for a
// header without one.
long header_text_len(const std::vector<std::string> &f)
{
    // sender, name, time stamp: the short header
    if (f.size() < 4 || f.back().empty() || f.back().size() > 5)
        return -1;
    // At most five digits get this far, so the value is at most 99999 and strtol cannot overflow.
    // A sign or a quote makes the header count as having no length.
    for (char c : f.back())
        if (c < '0' || c > '9')
            return -1;
    return strtol(f.back().c_str(), nullptr, 10);
}

// Handles only the header. It leaves the sender, the text's length and in_sms_proc behind, and the
// next rild_huawei_line_proc call uses them to read the text itself.
int at_urc_cmt_proc(proc_rild *p, const std::string &text)
{
    std::vector<std::string> f = header_fields(text);
    // What follows is text, whoever sent it: it never reaches the result-line table.
    p->sms_len = header_text_len(f);
    std::string num = rild_unquote(f[0]);
    if (!rild_sms_sender_valid(num.data(), static_cast<int>(num.size()))) {
        // Never cut: a cut number could match an authorised one.
        log_error("invalid SMS sender [%s], message ignored", rild_printable(num).c_str());
        // The refused message's text still follows on the port, so it has to be consumed; 2 makes
        // sms_text_proc read and drop it.
        p->in_sms_proc = 2;
        return 0;
    }
    // A valid sender has at most 14 characters, which with the terminator just fills phone_num.
    snprintf(p->phone_num, sizeof(p->phone_num), "%s", num.c_str());
    p->in_sms_proc = 1;
    log_debug("phone num=%s", p->phone_num);
    return 0;
}

// Reads one cell of a "^MONSC" or "^NETSCAN" line into index cell_no - 1.
int rild_huawei_cell_ID(proc_rild *p, const std::vector<std::string> &f, const int idx[5])
{
    // The order matches idx and v: mcc, mnc, cell id, lac, signal strength. Cell id and lac are
    // hexadecimal, so "1A2B" is stored as 6699.
    static const int bases[5] = {10, 10, 16, 16, 10};
    long v[5];
    for (int i = 0; i < 5; i++) {
        if (static_cast<size_t>(idx[i]) >= f.size() ||
            rild_parse_long(f[static_cast<size_t>(idx[i])], bases[i], &v[i]) != 0) {
            log_error("cannot find the registed cell ID");
            return -1;
        }
    }
    // Reached only when all five fields were parsed, so a cell is never half written. The caller
    // must have set cell_no to 1..RILD_MAX_CELLS, as the index is cell_no - 1.
    _location_st &l = p->location_st;
    int c = l.cell_no - 1;
    l.mcc[c] = v[0];
    l.mnc[c] = v[1];
    l.cell_id[c] = v[2];
    l.lac[c] = v[3];
    l.signal_strength[c] = v[4];
    log_debug("signal_strength is %d", static_cast<int>(v[4]));
    log_debug("mcc is %d", static_cast<int>(v[0]));
    log_debug("mnc is %d", static_cast<int>(v[1]));
    log_debug("cell id is %d", static_cast<int>(v[2]));
    log_debug("lac is %d", static_cast<int>(v[3]));
    return 0;
}

// Field positions in a "^MONSC" line for each radio type, in the order rild_huawei_cell_ID
// expects. For LTE, field 4 is the cell id, field 6 the lac and field 7 the signal strength.
struct param_info {
    const char *name;
    int para_loca[5];
};

constexpr param_info param_infos[] = {
    {"TD-SCDMA", {1, 2, 6, 7, 8}},
    {"GSM", {1, 2, 6, 7, 8}},
    {"WCDMA", {1, 2, 5, 6, 7}},
    {"LTE", {1, 2, 4, 6, 7}},
};

// Appends one neighbour cell after the serving cell that "^MONSC" put at index 0; the record holds
// five cells in all.
int at_urc_netscan_proc(proc_rild *p, const std::string &text)
{
    static const int idx[5] = {2, 3, 6, 1, 5};
    std::vector<std::string> f = rild_split_fields(text);
    if (f[0].empty())
        return 0;
    if (p->location_st.cell_no >= RILD_MAX_CELLS) {
        log_warning("cell list full, neighbour cell ignored");
        return 0;
    }
    // The count goes up first because the cell reader writes at cell_no - 1: going from 1 to 2
    // fills index 1. A line that cannot be parsed gives its slot back.
    p->location_st.cell_no += 1;
    if (rild_huawei_cell_ID(p, f, idx) != 0)
        p->location_st.cell_no -= 1;
    return 0;
}

int at_urc_monsc_proc(proc_rild *p, const std::string &text)
{
    std::vector<std::string> f = rild_split_fields(text);
    if (f[0] == "NONE") {
        log_debug("no more  cell has been find currently");
        return 0;
    }
    // A new serving cell starts the record afresh, dropping the neighbours of the previous scan.
    // "NONE" returns before this and keeps the old record.
    memset(&p->location_st, 0, sizeof(p->location_st));
    p->location_st.cell_no = 1;
    for (const auto &pi : param_infos) {
        if (strcasecmp(pi.name, f[0].c_str()) == 0) {
            log_debug("using [%s]", pi.name);
            rild_huawei_cell_ID(p, f, pi.para_loca);
            return 0;
        }
    }
    log_error("cannot find the registed Cell");
    return 0;
}

int at_urc_cnum_proc(proc_rild *, const std::string &text)
{
    std::vector<std::string> f = rild_split_fields(text);
    if (f.size() < 2) {
        log_warning("invalid CNUM report");
        return 0;
    }
    // The number is the second field, after the name: "\"\",\"123\",129" stores 123.
    std::string num = rild_unquote(f[1]);
    store_key("modem.msisdn", num);
    log_info("set msisdn [%s]", rild_printable(num).c_str());
    return 0;
}

// Unlike "^NDISSTATQRY", this report names its channel, so in_qry_apn plays no part.
// "1,1,,,\"IPV4\"" sets ndis_stat1 to 1.
int at_urc_ndisstatex_proc(proc_rild *p, const std::string &text)
{
    std::vector<std::string> f = rild_split_fields(text);
    // IPv6 reports are skipped, so they cannot overwrite the state taken from the IPv4 ones.
    if (f.back() == "\"IPV6\"")
        return 0;
    long st = 0;
    if (f.size() < 2 || rild_parse_long(f[1], 10, &st) != 0) {
        log_warning("invalid NDISSTATEX report");
        return 0;
    }
    if (f[0] == "1")
        p->modem_st.ndis_stat1 = static_cast<unsigned>(st) & 1;
    else if (f[0] == "2")
        p->modem_st.ndis_stat2 = static_cast<unsigned>(st) & 1;
    else
        log_warning("Invalid channel %s", rild_printable(f[0]).c_str());
    return 0;
}

// Ties the text before a line's first colon to its handler, which gets the trimmed rest. A null
// handler means the line is recognised and ignored. The handlers return 0 even for malformed
// reports, because another result would make the reader fail the command being waited for.
struct at_urc_func_ctx {
    const char *prefix;
    int (*func)(proc_rild *p, const std::string &text);
};

const at_urc_func_ctx at_urc_func_ctxs[] = {
    {"^SYSSTART", nullptr},
    {"+CME ERROR", at_urc_cme_error_proc},
    {"+CPIN", at_urc_cpin_proc},
    {"+CFUN", at_urc_cfun_proc},
    {"+CGREG", at_urc_cgreg_proc},
    {"Model", at_urc_model_proc},
    {"^NDISSTATQRY", at_urc_ndisstatqry_proc},
    {"^HCSQ", at_urc_hcsq_proc},
    {"^SIMST", at_urc_simst_proc},
    {"IMEI", at_urc_imei_proc},
    {"^ICCID", at_urc_iccid_proc},
    {"+CMT", at_urc_cmt_proc},
    {"^NETSCAN", at_urc_netscan_proc},
    {"^MONSC", at_urc_monsc_proc},
    {"+CNUM", at_urc_cnum_proc},
    {"^NDISSTATEX", at_urc_ndisstatex_proc},
    {nullptr, nullptr},
};

// Separates errors that mean the descriptor is no longer usable, which at_send reports as -2, from
// other write errors, reported as -1.
bool closed_errno(int e)
{
    return e == EBADF || e == ENOMEM || e == EFAULT || e == ENODEV || e == EBADFD ||
           e == EOPNOTSUPP;
}

// Writes one command (with "\r\n" when crlf) and waits for its final answer.
int at_send(proc_rild *p, const char *cmd, size_t len, bool crlf)
{
    // The result is 0 for a final answer, -1 for "ERROR", a time-out or a write error, and -2 when
    // the port is gone.
    if (!p || !cmd || p->fd < 0)
        return -1;
    octstr_destroy(p->msg.last_cmd);
    // Set before writing, since the reader needs it to recognise the SMS prompt and a boot notice
    // answering "AT", and to decide whether a hang-up or an SMS must be deferred.
    p->msg.last_cmd = octstr_create(cmd, static_cast<int>(len));
    p->send_depth++;
    int rc = 0;
    const char *fail = nullptr;
    if (write_all(p->fd, cmd, len) < 0)
        fail = "octstr_write AT error %d: %s";
    else if (crlf && write_all(p->fd, "\r\n", 2) < 0)
        fail = "write AT error %d: %s";
    if (fail) {
        int e = errno;
        log_error(fail, e, strerror(e));
        rc = -1;
        if (closed_errno(e)) {
            log_error("write failed, fd closed");
            rc = -2;
        }
    } else {
        rc = rild_huawei_read_resp(p, AT_LINE_RESP);
        if (rc > 0)
            rc = 0;
    }
    // Cleared before the deferred work starts: a non-null last_cmd would still tell the reader
    // that a command is waiting.
    octstr_destroy(p->msg.last_cmd);
    p->msg.last_cmd = nullptr;
    p->send_depth--;
    // Only the outermost command runs the queue, when no answer is outstanding that the queued
    // commands could mix with.
    if (p->send_depth == 0)
        rild_deferred_run(p);
    return rc;
}

}  // namespace

// ------------------------------------------------------------ field helpers

std::vector<std::string> rild_split_fields(const std::string &text)
{
    // There is always at least one field, even for empty text, so handlers may use f[0] and
    // f.back() unchecked. "2, 1" gives "2" and "1", and "a,,b" keeps its empty middle field.
    // Quotes are not honoured, so a comma inside them splits too.
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t c = text.find(',', start);
        std::string piece = text.substr(start, c == std::string::npos ? std::string::npos : c - start);
        size_t a = piece.find_first_not_of(" \t");
        size_t b = piece.find_last_not_of(" \t");
        f.push_back(a == std::string::npos ? std::string() : piece.substr(a, b - a + 1));
        if (c == std::string::npos)
            break;
        start = c + 1;
    }
    return f;
}

int rild_parse_long(const std::string &s, int base, long *out)
{
    // Twenty characters are enough for the longest 64-bit decimal value with its sign.
    if (s.empty() || s.size() > 20)
        return -1;
    // strtol stops at a zero byte, so without this check "12" followed by a zero byte and junk
    // would pass as 12.
    for (char c : s)
        if (c == '\0')
            return -1;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, base);
    // Rejects overflow, text without digits and trailing characters. *out is written only on
    // success, so callers keep their preset value otherwise.
    if (errno != 0 || end == s.c_str() || *end != '\0')
        return -1;
    *out = v;
    return 0;
}

std::string rild_unquote(const std::string &s)
{
    // Strips one pair and only when both quotes are there; a lone quote comes back unchanged.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

std::string rild_printable(const std::string &s, size_t max)
{
    std::string out;
    for (unsigned char c : s.substr(0, max))
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

// ------------------------------------------------------------------- deferred

struct rild_deferred {
    int hangup;         // 1: "AT+CHUP"; 0: an SMS text
    char sender[15];
    octstr *text;
};

static int defer(proc_rild *p, rild_deferred *d)
{
    if (!p->deferred)
        p->deferred = list_create();
    return list_append(p->deferred, d);
}

// Sends at once only when no command is waiting; inside a wait, a second command's answer could be
// taken for the first one's.
static int rild_hangup(proc_rild *p)
{
    if (p->msg.last_cmd) {
        rild_deferred *d = sysbuf_new<rild_deferred>();
        d->hangup = 1;
        return defer(p, d);
    }
    return at_send(p, "AT+CHUP", 7, true);
}

int rild_deferred_add_sms(proc_rild *p, const char *sender, const octstr *text)
{
    // Sender and text are copied because the caller destroys its text, and another "+CMT" header
    // may overwrite phone_num before the queue runs.
    rild_deferred *d = sysbuf_new<rild_deferred>();
    snprintf(d->sender, sizeof(d->sender), "%s", sender);
    d->text = octstr_duplicate(text);
    return defer(p, d);
}

void rild_deferred_run(proc_rild *p)
{
    // Each queued item may send a command, and at_send calls back here when it finishes. The flag
    // stops that inner call, so items run one after another and not nested.
    if (!p->deferred || p->deferred_running)
        return;
    p->deferred_running = 1;
    // The size is checked again on each pass, so items queued while an earlier one runs are
    // handled in the same loop.
    while (list_size(p->deferred) > 0) {
        auto *d = static_cast<rild_deferred *>(list_retrieve(p->deferred, 1));
        if (d->hangup)
            at_send(p, "AT+CHUP", 7, true);
        else
            rild_sms_text_proc(p, d->sender, d->text);
        octstr_destroy(d->text);
        sysbuf_delete(d);
    }
    p->deferred_running = 0;
}

// ------------------------------------------------------------------- reader

namespace {

// Reads one line (count < 0: carriage returns dropped, a line feed ends it,
// a full buffer starts again at its beginning; the SMS prompt ends it too)
// or exactly count bytes, all kept as they are (an SMS text), within one
// budget. 0, or the reader's failure.
int read_chunk(proc_rild *p, std::string *out, long count, bool *prompt)
{
    char buf[AT_LINE_MAX];
    int pos = 0;
    long got = 0;
    bool wrapped = false;
    double deadline = mono_now() + AT_LINE_BUDGET_S;
    // With a count of 0 the loop is skipped: the text is empty and nothing is read from the port.
    while (count < 0 || got < count) {
        proc_tick_inc(p);
        double left = deadline - mono_now();
        if (left <= 0) {
            log_debug("select timeout, cmd[%s]", last_cmd_text(p));
            return -1;
        }
        // poll, not select: an fd_set cannot hold a descriptor above 1023
        pollfd pf = {p->fd, POLLIN, 0};
        // The extra millisecond makes up for truncation: with 0.4 ms left the cast gives 0, and
        // poll would return without waiting.
        int ms = static_cast<int>(left * 1000.0) + 1;
        int r = poll(&pf, 1, ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            log_error("wait response error[%s]", strerror(errno));
            return -1;
        }
        if (r == 0) {
            log_debug("select timeout, cmd[%s]", last_cmd_text(p));
            return -1;
        }
        char c;
        ssize_t n = read(p->fd, &c, 1);
        if (n == 0) {
            // End of file means the port is gone, so the result is -2, unlike the -1 of a
            // time-out, after which the port may still be used.
            log_error("the fd is closed");
            return -2;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            log_error("socket read err");
            return -2;
        }
        if (count >= 0) {
            // a text longer than the buffer cannot be a command: its rest is dropped
            if (got++ < AT_LINE_MAX)
                buf[pos++] = c;
            continue;
        }
        if (c == '\r')
            continue;
        if (c == '\n')
            break;
        // An overlong line keeps only its tail: with 1030 characters, the 1025th goes to index 0
        // and six remain. wrapped stops such a tail from passing as a prompt.
        if (pos == AT_LINE_MAX) {
            pos = 0;
            wrapped = true;
        }
        buf[pos++] = c;
        // The SMS text prompt comes without a line feed.
        if (pos == 2 && !wrapped && buf[0] == '>' && buf[1] == ' ' &&
            last_cmd_starts(p, "AT+CMGS")) {
            *prompt = true;
            break;
        }
    }
    out->assign(buf, static_cast<size_t>(pos));
    return 0;
}

// The text after a "+CMT" header: exactly its length, or one line when the
// header gave none. Nothing in it is read as a modem answer.
int sms_text_proc(proc_rild *p)
{
    int sms = p->in_sms_proc;
    long count = p->sms_len;
    // Cleared before reading and before the text is handled, because an answer sent from there
    // reads its own lines through rild_huawei_line_proc, which would otherwise take them for SMS
    // text.
    p->in_sms_proc = 0;
    p->sms_len = -1;
    std::string line;
    bool prompt = false;
    int r = read_chunk(p, &line, count, &prompt);
    if (r < 0)
        return r;
    if (count < 0 && line.empty()) {
        // still waiting for the text's one line
        p->in_sms_proc = sms;
        return AT_LINE_EMPTY;
    }
    if (sms == 2) {
        log_info("SMS from a refused sender ignored");
        return AT_LINE_URC;
    }
    octstr *text = octstr_create(line.data(), static_cast<int>(line.size()));
    int rc = 0;
    // Sent inside the wait, the answer would take the waiting command's "OK".
    if (p->msg.last_cmd)
        rild_deferred_add_sms(p, p->phone_num, text);
    else
        rc = rild_sms_text_proc(p, nullptr, text);
    octstr_destroy(text);
    return rc < 0 ? -1 : AT_LINE_URC;
}

}  // namespace

int rild_huawei_line_proc(proc_rild *p)
{
    // Must come before the other checks, or an SMS reading "OK" or "+CPIN: READY" would act as a
    // modem answer.
    if (p->in_sms_proc)
        return sms_text_proc(p);
    std::string line;
    bool prompt = false;
    int r = read_chunk(p, &line, -1, &prompt);
    if (r < 0)
        return r;
    if (line.empty())
        return AT_LINE_EMPTY;
    if (line == "OK")
        return AT_LINE_RESP;
    if (line == "ERROR") {
        log_warning("AT rtn \"ERROR\", cmd[%s]", last_cmd_text(p));
        return -1;
    }
    if (prompt)
        return AT_LINE_RESP;
    // A modem that announces its start while being probed with a plain "AT" counts as having
    // answered; under other commands the notice is ignored.
    if (line == "^SYSSTART" && p->msg.last_cmd && octstr_str_compare(p->msg.last_cmd, "AT") == 0)
        return AT_LINE_RESP;
    // Splits at the first colon only, so later ones, as in a time stamp, stay in the text.
    // "+CGREG: 2,1" calls the "+CGREG" handler with "2,1".
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string prefix = line.substr(0, colon);
        auto *ctx = static_cast<const at_urc_func_ctx *>(
            hashlist_find(p->msg.resp_funcs, prefix.data(), static_cast<int>(prefix.size())));
        if (!ctx || !ctx->func)
            return AT_LINE_URC;
        std::string rest = line.substr(colon + 1);
        size_t a = rest.find_first_not_of(" \t");
        size_t b = rest.find_last_not_of(" \t");
        rest = a == std::string::npos ? std::string() : rest.substr(a, b - a + 1);
        if (ctx->func(p, rest) == 0)
            return AT_LINE_URC;
        log_error("at urc proc failed");
        return -1;
    }
    if (line == "RING") {
        usleep(static_cast<useconds_t>(ring_wait_ms.load()) * 1000);
        log_debug("hang up");
        rild_hangup(p);
        return AT_LINE_URC;
    }
    // The IMSI arrives as a bare line without a prefix, so it is recognised only while in_qry_imsi
    // is set, and the first match clears it.
    if (line[0] == '4' && p->in_qry_imsi) {
        store_key("modem.imsi", line);
        p->in_qry_imsi = 0;
        return AT_LINE_URC;
    }
    return AT_LINE_URC;
}

void rild_set_ring_wait_ms(int ms)
{
    // Negative values become 0 because the wait is converted to an unsigned type before usleep.
    ring_wait_ms = ms < 0 ? 0 : ms;
}

int rild_huawei_read_resp(proc_rild *p, int mask)
{
    for (;;) {
        int r = rild_huawei_line_proc(p);
        if (r < 0) {
            log_warning("line process failed");
            return r;
        }
        // The kinds are bits: AT_LINE_RESP (8) skips empty lines (2) and reports (4), while
        // AT_LINE_ALL (15) accepts the first line of whatever kind. Failures are negative and are
        // returned before the mask is applied.
        if (r & mask)
            return r;
    }
}

int rild_huawei_send_at_cmd(proc_rild *p, const char *cmd)
{
    if (!cmd)
        return -1;
    return at_send(p, cmd, strlen(cmd), true);
}

// Serves data that must not be followed by a line end; apart from that it waits and defers like a
// normal command.
int rild_at_send_raw(proc_rild *p, const char *data, size_t len)
{
    return at_send(p, data, len, false);
}

int rild_huawei_msg_send(proc_rild *p, const char *cmd)
{
    return rild_huawei_send_at_cmd(p, cmd);
}

int rild_huawei_msg_proc(proc_rild *p)
{
    if (!p || p->fd < 0)
        return -1;
    // Handles one line per call, so an SMS header and its text take separate calls.
    int r = rild_huawei_read_resp(p, AT_LINE_ALL);
    rild_deferred_run(p);
    return r;
}

int rild_msg_init(_rild_msg *msg)
{
    if (!msg)
        return -1;
    msg->send = rild_huawei_msg_send;
    msg->proc = rild_huawei_msg_proc;
    msg->resp_funcs = hashlist_create();
    // The hash list holds pointers into the static table, which outlives it; the entry with the
    // null prefix ends the loop.
    for (const at_urc_func_ctx *c = at_urc_func_ctxs; c->prefix; c++)
        hashlist_add_string(msg->resp_funcs, const_cast<at_urc_func_ctx *>(c), c->prefix);
    msg->sms_funcs = rild_sms_funcs_create();
    msg->last_cmd = nullptr;
    msg->vpn_qry_timer = nullptr;
    return 0;
}

// ---------------------------------------------------------------- sequences

int rild_huawei_modem_init(proc_rild *p)
{
    // Tries "AT" up to five times and stops at the first success. A silent modem uses the full
    // line budget each time, about 15 seconds in all.
    int answered = 0;
    for (int i = 0; i < 5 && !answered; i++)
        answered = rild_huawei_send_at_cmd(p, "AT") == 0;
    if (!answered) {
        log_warning("modem init failed.");
        log_warning("modem init failed");
        return -1;
    }
    // The results are not checked; what counts are the lines handled during the waits. "ATI"
    // brings the model that selects the interface commands, and "AT+CMEE=2" precedes "AT+CPIN?" so
    // that its errors arrive as text.
    static const char *const first[] = {"ATZ", "ATE0", "ATS0=0", "ATI", "AT+CMEE=2", "AT+CPIN?"};
    for (const char *c : first)
        rild_huawei_send_at_cmd(p, c);
    if (!p->modem_st.sim_ready) {
        log_info("SIM card not ready.");
        log_warning("modem init failed");
        return -1;
    }
    rild_huawei_send_at_cmd(p, "AT^ICCID?");
    // Must be set before the command is sent, as the IMSI line is read inside that command's wait.
    p->in_qry_imsi = 1;
    rild_huawei_send_at_cmd(p, "AT+CIMI");
    // An IMSI that was not stored must not let a later line take its place.
    p->in_qry_imsi = 0;
    static const char *const rest[] = {
        "AT^CURC=1",        "AT^STSF=0",         "AT^WAKEUPCFG=1,3,3", "AT^WAKEUPCFG?",
        "AT+CNMI=1,2,0,0,0", "AT+CMGF=1",
        // the header then carries the text's length, so that the text is read as text
        "AT+CSDH=1",        "AT+CSCS=\"GSM\"", "AT^SLEEPCFG=1,1",    "AT^SETETHNUM=2",
        "AT^HCSQ?"};
    for (const char *c : rest)
        rild_huawei_send_at_cmd(p, c);
    p->modem_st.init = 1;
    return 0;
}

// Turns the radio off and on, and returns 0 once the modem itself reports it on. It blocks the
// caller, sleeping one second after switching off and one after each failed round, up to five
// seconds plus the waits for answers.
int _rild_cfun_reset(proc_rild *p)
{
    if (!p || !p->modem_st.power || p->fd < 0)
        return -1;
    rild_huawei_send_at_cmd(p, "AT+CFUN=0");
    sleep(1);
    // Cleared by hand so that only a "+CFUN" report received from here on can end the loop as a
    // success.
    p->modem_st.cfun = 0;
    for (int i = 0; i < 4; i++) {
        rild_huawei_send_at_cmd(p, "AT+CFUN=1");
        rild_huawei_send_at_cmd(p, "AT+CFUN?");
        if (p->modem_st.cfun)
            return 0;
        sleep(1);
        proc_tick_inc(p);
    }
    return -1;
}
