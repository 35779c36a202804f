// The platform's parameter, attribute, terminal-control, update and
// driving-record requests, and the platform settings file they share with
// the special settings.
#include "telematics/vyk_pto_req.h"

#include <climits>
#include <cstring>
#include <string>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "telematics/vyk_pto.h"
#include "telematics/vyk_pto_reg.h"

namespace {

// Answers platform requests that read or change the terminal's parameters, report its attributes,
// control it, start an update or ask for driving records. Each handler checks the body and then
// either fills out with its own reply or returns a result code that vyk_pto_req_dispatch turns
// into a general response; a negative code sends nothing. Values live in the configuration
// manager, except the two position-report settings, which live in the settings file held in
// s_fp->ins_conf. vyk_pto_req_init must run after s_fp and its hash lists exist, since it loads
// that file and registers the setters. Changes are announced by posted update events.
std::string inspector_path = VYK_INSPECTOR_CONFIG;

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put32(octstr *os, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    octstr_append_data(os, b, 4);
}

int body_len(const jt808_msg *req)
{
    return octstr_len(req->body);
}

// Null when the request has no body, so callers test body_len before they read a byte.
const uint8_t *body(const jt808_msg *req)
{
    return req->body ? req->body->data : nullptr;
}

// Returns 0 once the general response with result 0 is in out, so the dispatcher sends it as the
// handler's own reply. If it cannot be built, the 1 makes the dispatcher try a response with
// result 1 instead.
int success(jt808_msg *req, jt808_msg *out)
{
    return vyk_pto_general_resp(out, req, 0) == 0 ? 0 : 1;
}

void post_update(remote_update_event up)
{
    event_vyk_update u{};
    u.up = up;
    event_post<EVENT_APP_VYK_REMOTE_UPDATE>(u);
}

// One row of the link parameters: the key it lives under (null: the
// platform settings file) and its reported default (-1: a text).
struct setting_row {
    uint32_t id;
    const char *key;
    int def;
};

// The order of the rows is the order of the items in the reply to a request for all settings.
constexpr setting_row settings_rows[] = {
    {SET_KEEP_TIME, "vyk.remote.keeptime", 60},
    {SET_TCP_OUT_TIME, "vyk.remote.tcpuottime", 60},
    {SET_TCP_RESEND_CNT, "vyk.remote.tcpresendcnt", 3},
    {SET_APN, "apn", -1},
    {SET_PPP_NAME, "ppp.name", -1},
    {SET_PPP_PASSWORD, "ppp.password", -1},
    {SET_REMOTE_ADDRR, "remote.host", -1},
    {SET_BAK_APN, "apn_bak", -1},
    {SET_BAK_PPP_NAME, "ppp.name_bak", -1},
    {SET_BAK_PPP_PASSWORD, "ppp.password_bak", -1},
    {SET_BAK_REMOTE_HOST, "remote.host_bak", -1},
    {SET_REMOTE_TCP_PORT, "remote.port", 5000},
    {SET_GPS_REPORT_RULE, "Monitor.position.up_rule", 0},
    {SET_GPS_REPORT_TIME, "Monitor.position.up_period", 0},
};

const setting_row *setting_find(uint32_t id)
{
    for (const auto &r : settings_rows)
        if (r.id == id)
            return &r;
    return nullptr;
}

// The id decides where a value lives, not the key: these two rows have a key as well, and it is
// looked up in the settings file.
bool in_ins_file(const setting_row *r)
{
    return r->id == SET_GPS_REPORT_RULE || r->id == SET_GPS_REPORT_TIME;
}

// The default is put back after a failed read, so the result does not depend on what the getter
// left in v. A settings file that was not loaded counts as a failed read too.
int setting_int(const setting_row *r)
{
    int v = r->def;
    if (in_ins_file(r)) {
        if (!s_fp || !s_fp->ins_conf ||
            config_get_value_int(s_fp->ins_conf, octstr_imm(r->key), &v) < 0)
            v = r->def;
    } else if (config_manager_get_value_int(octstr_imm(r->key), &v) < 0) {
        v = r->def;
    }
    return v;
}

// Appends the item {id, length, value}; an absent text is left out unless
// keep_absent (then length 0).
void append_setting(octstr *os, const setting_row *r, bool keep_absent, int *count)
{
    // An integer item is always 9 bytes: id (4), the length 4, value (4). With 60 for the keep
    // time the value is 00 00 00 3C.
    if (r->def >= 0) {  // the integers; texts have no default
        put32(os, r->id);
        octstr_append_char(os, 4);
        put32(os, uint32_t(setting_int(r)));
        (*count)++;
        return;
    }
    octstr *v = config_manager_get_value(octstr_imm(r->key));
    if (!v && !keep_absent)
        return;
    // The length byte cannot say more than 255.
    int n = octstr_len(v);
    if (n > 255)
        n = 255;
    put32(os, r->id);
    octstr_append_char(os, n);
    if (n > 0)
        octstr_append_data(os, v->data, n);
    // The rows include passwords, so the copy is wiped before it is released.
    if (v && v->data)
        memset(v->data, 0, octstr_len(v));
    octstr_destroy(v);
    (*count)++;
}

// Puts the 0x0104 reply into out; result 1 when it cannot travel in one frame.
int settings_reply(jt808_msg *out, octstr *reply)
{
    int rc = 0;
    if (!vyk_pto_reply_fits(octstr_len(reply))) {
        log_warning("remote settings reply of %d bytes does not fit a frame!", octstr_len(reply));
        rc = 1;
    } else {
        octstr_destroy(out->body);
        out->body = reply;
        // Cleared because out owns the string now; otherwise the code below would wipe and free
        // the body about to be sent.
        reply = nullptr;
        out->header.id = MSG_ID_GET_SET_RESP;
        out->header.prop.multi = 0;
    }
    if (reply && reply->data)
        memset(reply->data, 0, octstr_len(reply));
    octstr_destroy(reply);
    return rc;
}

// ---- 0x8103

struct pending_setting {
    const setting_row *row;
    int ival;
    const uint8_t *text;
    int tlen;
};

// ---- 0x8105

int store_text(const char *key, const uint8_t *p, int len)
{
    octstr *v = octstr_create(p, len);
    if (!v)
        return -1;
    int rc = config_text_storable(v) ? config_manager_set_value(octstr_imm(key), v) : -1;
    if (v->data)
        memset(v->data, 0, octstr_len(v));
    octstr_destroy(v);
    return rc < 0 ? -1 : 0;
}

int store_int(const char *key, int v)
{
    return config_manager_set_value_int(octstr_imm(key), v) < 0 ? -1 : 0;
}

enum field_kind { F_TEXT, F_PORT, F_BYTE, F_LINK, F_SKIP };

// A field is known only by its position in the list, so the order of a table is the wire format.
// required is read for command 1 only.
struct ctrl_field {
    field_kind kind;
    const char *key;
    int required;
};

// The F_SKIP row keeps the place of a field that is not stored; without it every later field would
// land under the wrong key.
constexpr ctrl_field cmd1_fields[] = {
    {F_TEXT, "vyk.ftp.url", 1},        {F_SKIP, nullptr, 0},
    {F_TEXT, "vyk.ftp.name", 1},       {F_TEXT, "vyk.ftp.pwd", 1},
    {F_TEXT, "vyk.ftp.host", 1},       {F_PORT, "vyk.ftp.port", 1},
    {F_PORT, "vyk.ftp.udpport", 0},    {F_TEXT, "vyk.mfrs", 0},
    {F_TEXT, "vyk.hardware_version", 0}, {F_TEXT, "vyk.software_version", 0},
    {F_BYTE, "vyk.remote.jumpkeeptime", 0},
};

constexpr ctrl_field cmd2_fields[] = {
    {F_LINK, "vyk.remote.link", 0},
    {F_TEXT, "vyk.remote.credential", 0},
    {F_TEXT, "vyk.remote.contingency_apn", 0},
    {F_TEXT, "vyk.remote.contingency_name", 0},
    {F_TEXT, "vyk.remote.contingency_pwd", 0},
    {F_TEXT, "vyk.remote.contingency_host", 0},
    {F_PORT, "vyk.remote.contingency_port", 0},
    {F_PORT, "vyk.remote.contingency_udpport", 0},
    {F_BYTE, "vyk.remote.jumpkeeptime", 0},
};

// Stores one field: 0 stored (or nothing to store), -1 the field is missing
// or cannot be kept.
int store_field(const ctrl_field &f, const uint8_t *p, int len)
{
    switch (f.kind) {
    case F_TEXT:
        return store_text(f.key, p, len);
    case F_PORT:
        // A port is two raw bytes, high byte first, not digits: 0x13 0x88 is stored as 5000.
        if (len != 2)
            return -1;
        return store_int(f.key, p[0] << 8 | p[1]);
    case F_BYTE:
        if (len < 1)
            return -1;
        return store_int(f.key, p[0]);
    case F_LINK:
        if (len < 1)
            return -1;
        // Only a zero byte is stored. Another value counts as success and leaves the setting as it
        // was.
        return p[0] == 0 ? store_int(f.key, 0) : 0;
    case F_SKIP:
        return 0;
    }
    return -1;
}

#define CTRL_FIELDS_MAX 16

// Serves both commands. Command 1 stops at the first required field that is missing or cannot be
// kept, and the fields before it stay stored; its update event is posted only if none failed.
// Command 2 goes on after a failure, and only a text that could not be kept changes its result.
int _ctrl_set_cfg_func(int cmd, const uint8_t *rest, int len)
{
    int off[CTRL_FIELDS_MAX], flen[CTRL_FIELDS_MAX];
    int n = vyk_pto_ctrl_split(rest, len, off, flen, CTRL_FIELDS_MAX);
    if (cmd == 1) {
        int nf = int(sizeof cmd1_fields / sizeof cmd1_fields[0]);
        for (int i = 0; i < nf; i++) {
            const ctrl_field &f = cmd1_fields[i];
            // Fields past the end of the list are absent. The loop still visits them, because a
            // required one may be among them.
            if (i >= n) {
                if (f.required) {
                    log_warning("remote ctrl kxb: field %d missing!", i);
                    return -1;
                }
                continue;
            }
            if (store_field(f, rest + off[i], flen[i]) < 0 && f.required) {
                log_warning("remote ctrl kxb: field %d missing!", i);
                return -1;
            }
        }
        post_update(REMOTE_UP_KXB);
        return 0;
    }
    int rc = 0;
    int nf = int(sizeof cmd2_fields / sizeof cmd2_fields[0]);
    for (int i = 0; i < nf && i < n; i++) {
        const ctrl_field &f = cmd2_fields[i];
        // a text that cannot be kept leaves the old value
        if (store_field(f, rest + off[i], flen[i]) < 0 && f.kind == F_TEXT)
            rc = -2;
    }
    return rc;
}

} // namespace

// One function stands behind both numbers, so it gets the command as its first argument to pick
// the table.
const vyk_remote_req_ctrl_func_ctx remote_req_ctrl_func_ctxs[2] = {
    {1, _ctrl_set_cfg_func},
    {2, _ctrl_set_cfg_func},
};

// Loading uses the path set when vyk_pto_req_init first loads the file, saving the path set at
// that moment; null brings the default back.
void vyk_pto_set_inspector_path(const char *path)
{
    inspector_path = path ? path : VYK_INSPECTOR_CONFIG;
}

const char *vyk_pto_inspector_path()
{
    return inspector_path.c_str();
}

// May be called again: the file is loaded only while ins_conf is null, so a failed load is tried
// again. For each hash list the presence of one known id stands for the whole table, which keeps
// the setters from being added twice.
void vyk_pto_req_init()
{
    if (!s_fp)
        return;
    // Loaded once: what a refused request applied waits here for the next save.
    if (!s_fp->ins_conf) {
        s_fp->ins_conf = config_array_create(inspector_path.c_str());
        if (!s_fp->ins_conf)
            log_error("vyk-remote:load inspector config failed!");
    }
    if (s_fp->inspec_cfg_hl && !hashlist_find_int(s_fp->inspec_cfg_hl, SET_CAN_WORK))
        for (const auto &r : vyk_pto::remote_req_func_ctxs)
            hashlist_add_int(s_fp->inspec_cfg_hl, reinterpret_cast<void *>(r.set_func),
                             int(r.cfg_inx));
    if (s_fp->req_ctrl_hl && !hashlist_find_int(s_fp->req_ctrl_hl, 1))
        for (const auto &r : remote_req_ctrl_func_ctxs)
            hashlist_add_int(s_fp->req_ctrl_hl, reinterpret_cast<void *>(r.func), r.cmd);
}

// The event is posted only after the file is written, so whoever reads the file on it finds the
// new values.
int _vyk_save_inspecrot_cfg(config_array *conf)
{
    if (!conf || config_save_file(conf, inspector_path.c_str()) != 0) {
        log_error("vyk-remote:save inspector config failed!");
        return -1;
    }
    post_update(REMOTE_UP_CFG_INSPEC);
    return 0;
}

int vyk_pto_reply_fits(int len)
{
    // The cipher pads to whole blocks, always adding at least one byte.
    if (vyk_pto_is_encrypt())
        len = (len / 16 + 1) * 16;
    return len <= JT808_BODY_MAX ? 1 : 0;
}

// Gives positions, not copies. "a;;b" yields offset and length (0,1), (2,0), (3,1), so an empty
// field keeps its place; "a;" yields just (0,1). At most max fields are reported and the rest is
// ignored.
int vyk_pto_ctrl_split(const uint8_t *rest, int len, int *off, int *flen, int max)
{
    if (len <= 0 || max <= 0)
        return 0;
    // A list that begins with a separator is not split: the whole of it, separator included, is
    // field 0.
    if (rest[0] == ';') {
        off[0] = 0;
        flen[0] = len;
        return 1;
    }
    int n = 0, start = 0;
    // i runs up to len itself, so that the last field is closed without a ";" behind it. The test
    // for the end comes first and keeps rest[len] from being read.
    for (int i = 0; i <= len && n < max; i++) {
        if (i == len || rest[i] == ';') {
            // the end right after a ";" adds no field
            if (i == len && start == len)
                break;
            off[n] = start;
            flen[n] = i - start;
            n++;
            start = i + 1;
        }
    }
    return n;
}

// Works in two passes. The first parses and checks every item and stores nothing, so a malformed
// request changes no setting. The second stores the items in their order, which lets the last of a
// repeated id win; a failed store there sets result 1 but does not stop the rest.
int vyk_pto_remote_req_settings(jt808_msg *req, jt808_msg *out)
{
    int len = body_len(req);
    if (len == 0)
        return 2;
    const uint8_t *b = body(req);
    int count = b[0];
    pending_setting items[256];
    int n = 0, pos = 1;
    bool stop = false;
    while (pos < len) {
        // Each item needs at least its id (4 bytes) and its length byte. The count byte cannot
        // exceed 255, so 256 places hold every valid request.
        if (n >= int(sizeof items / sizeof items[0]) || len - pos < 5) {
            stop = true;
            break;
        }
        uint32_t id = be32(b + pos);
        int ilen = b[pos + 4];
        pos += 5;
        const setting_row *r = setting_find(id);
        if (!r) {
            log_warning("get invalid Parameter configuration id!");
            return 2;
        }
        pending_setting &s = items[n];
        s = pending_setting{r, 0, nullptr, 0};
        if (r->def >= 0) {  // the integers; texts have no default
            // an integer takes four bytes whatever its length byte says
            if (len - pos < 4) {
                stop = true;
                break;
            }
            s.ival = int(be32(b + pos));
            pos += 4;
            // pos is already past the value, hence the - 4 where it is read again unsigned: as an
            // int, a value from 0x80000000 up would be negative and slip under the upper limit.
            if ((id == SET_KEEP_TIME && (s.ival < 1 || s.ival > 1800)) ||
                (id == SET_GPS_REPORT_RULE && s.ival != 0) ||
                (id == SET_GPS_REPORT_TIME && (be32(b + pos - 4) > 1800)))
                return 2;
            // The link counts its time-out in milliseconds of an int: one
            // that does not fit would never let it become active again.
            if (id == SET_TCP_OUT_TIME && be32(b + pos - 4) > uint32_t(INT_MAX / 1000)) {
                log_warning("link time-out %u s refused: too long", be32(b + pos - 4));
                return 1;
            }
        } else {
            if (len - pos < ilen) {
                stop = true;
                break;
            }
            s.text = b + pos;
            s.tlen = ilen;
            pos += ilen;
            octstr *t = octstr_create(s.text, s.tlen);
            int ok = config_text_storable(t);
            octstr_destroy(t);
            if (!ok) {
                log_warning("Parameter configuration text refused!");
                return 2;
            }
        }
        n++;
    }
    // All three must agree: no item was cut short, the count byte equals the items found, and no
    // byte is left over. A body of the single byte 0 passes as a request with no items.
    if (stop || n != count || pos != len) {
        log_warning("Parameter configuration cnt wrong!!");
        return 2;
    }
    bool ins = false, server = false;
    int rc = 0;
    for (int i = 0; i < n; i++) {
        const pending_setting &s = items[i];
        const setting_row *r = s.row;
        if (s.text) {
            if (store_text(r->key, s.text, s.tlen) < 0)
                rc = 1;
            if (r->id == SET_REMOTE_ADDRR)
                server = true;
            continue;
        }
        switch (r->id) {
        case SET_KEEP_TIME:
        case SET_REMOTE_TCP_PORT:
        case SET_TCP_OUT_TIME:
        case SET_TCP_RESEND_CNT:
            // Zero and negative values are passed over without an error, so the old setting stays
            // and the request can still succeed.
            if (s.ival > 0) {
                if (store_int(r->key, s.ival) < 0)
                    rc = 1;
                if (r->id == SET_REMOTE_TCP_PORT)
                    server = true;
            }
            break;
        case SET_GPS_REPORT_RULE:
        case SET_GPS_REPORT_TIME:
            if (r->id == SET_GPS_REPORT_TIME && s.ival <= 0)
                break;
            // This changes the copy in memory only; the file is written once, after the loop.
            if (!s_fp || !s_fp->ins_conf ||
                config_set_value_int(s_fp->ins_conf, octstr_imm(r->key), s.ival) < 0)
                rc = 1;
            ins = true;
            break;
        default:
            break;
        }
    }
    // A new server knows nothing of the old credential: register again.
    if (server)
        config_manager_set_value(octstr_imm("vyk.remote.credential"), octstr_imm(""));
    if (ins && (!s_fp || _vyk_save_inspecrot_cfg(s_fp->ins_conf) < 0))
        rc = 1;
    // Posted even when a store failed, since other items may have been changed.
    post_update(REMOTE_UP_CFG_SYS);
    return rc ? rc : success(req, out);
}

int vyk_pto_remote_req_get_all_settings(jt808_msg *req, jt808_msg *out)
{
    if (body_len(req) != 0)
        return 2;
    log_info("-remote req get all settings----");
    octstr *reply = octstr_create(nullptr, 0);
    if (!reply)
        return 1;
    uint8_t head[3] = {uint8_t(req->header.seq >> 8), uint8_t(req->header.seq), 0};
    octstr_append_data(reply, head, 3);
    int count = 0;
    for (const auto &r : settings_rows)
        append_setting(reply, &r, false, &count);
    // The count is known only after the rows are appended, as absent texts are left out. data is
    // read afresh here because appending may have moved the buffer.
    reply->data[2] = uint8_t(count);
    return settings_reply(out, reply);
}

int vyk_pto_remote_req_get_settings(jt808_msg *req, jt808_msg *out)
{
    log_info("----remote req get settings----");
    int len = body_len(req);
    if (len == 0)
        return 2;
    const uint8_t *b = body(req);
    octstr *reply = octstr_create(nullptr, 0);
    if (!reply)
        return 1;
    // The count can be copied from the request at once: absent texts are kept as items of length
    // 0, so each requested id yields one item, and a differing number of ids is refused below.
    uint8_t head[3] = {uint8_t(req->header.seq >> 8), uint8_t(req->header.seq), b[0]};
    octstr_append_data(reply, head, 3);
    int read = 0, count = 0;
    int pos = 1;
    for (; len - pos >= 4; pos += 4) {
        const setting_row *r = setting_find(be32(b + pos));
        if (!r) {
            octstr_destroy(reply);
            return 2;
        }
        append_setting(reply, r, true, &count);
        read++;
    }
    // Only whole ids are read: a partial one is a count that does not match.
    if (read != b[0] || pos != len) {
        log_info("scent is ##%d##", read);
        if (reply->data)
            memset(reply->data, 0, octstr_len(reply));
        octstr_destroy(reply);
        return 2;
    }
    return settings_reply(out, reply);
}

// The fixed part is type (2), manufacturer (5), model (20), serial number (7) and card number
// (10), 44 bytes in all. Absent values stay zero. Two texts with a length byte and two constant
// bytes follow.
int vyk_pto_remote_req_get_kxb_prop(jt808_msg *req, jt808_msg *out)
{
    if (body_len(req) != 0)
        return 2;
    log_info("-remote req get kxb prop ----");
    uint8_t fixed[44] = {0};
    int type = 0;
    if (config_manager_get_value_int(octstr_imm("vyk.kxbtype"), &type) >= 0) {
        fixed[0] = uint8_t(type >> 8);
        fixed[1] = uint8_t(type);
    }
    vyk_pto_put_text(fixed + 2, 5, "mfrs");
    vyk_pto_put_text(fixed + 7, 20, "productmodel");
    vyk_pto_put_text(fixed + 27, 7, "sn");
    octstr *iccid = config_manager_get_value(octstr_imm("modem.iccid"));
    // The digits are packed two to a byte in place, so 20 digits fill the 10 bytes. A value that
    // does not convert leaves the field zero.
    if (iccid && octstr_hex_to_binary(iccid) == 0) {
        int n = octstr_len(iccid);
        memcpy(fixed + 34, iccid->data, n < 10 ? n : 10);
    }
    octstr_destroy(iccid);
    octstr *reply = octstr_create(fixed, sizeof fixed);
    if (!reply)
        return 1;
    for (const char *key : {"hardware_version", "software_version"}) {
        octstr *v = config_manager_get_value(octstr_imm(key));
        // An absent version has length 0 and still gets its length byte, so the fields behind it
        // can be found.
        int n = octstr_len(v);
        if (n > 255)
            n = 255;
        octstr_append_char(reply, n);
        if (n > 0)
            octstr_append_data(reply, v->data, n);
        octstr_destroy(v);
    }
    octstr_append_char(reply, 1);  // GNSS module
    octstr_append_char(reply, 5);  // communication module
    octstr_destroy(out->body);
    out->body = reply;
    out->header.id = MSG_ID_GET_ATTRIBUATES_RESP;
    out->header.prop.multi = 0;
    return 0;
}

// The first byte selects the command and the rest is its field list, which may be empty. Any
// failure of the setter, whatever its code, is answered with result 2.
int vyk_pto_remote_req_ctl_kxb(jt808_msg *req, jt808_msg *out)
{
    int len = body_len(req);
    if (len == 0)
        return 2;
    if (!s_fp || !s_fp->req_ctrl_hl)
        return 1;
    const uint8_t *b = body(req);
    auto func = reinterpret_cast<vyk_remote_req_ctrl_func>(
        hashlist_find_int(s_fp->req_ctrl_hl, b[0]));
    if (!func) {
        log_warning("remote ctrl kxb: unknown command %d!", b[0]);
        return 2;
    }
    if (func(b[0], b + 1, len - 1) != 0)
        return 2;
    return success(req, out);
}

int vyk_pto_remote_req_update_kxb(jt808_msg *req, jt808_msg *out)
{
    if (body_len(req) != 14)
        return 2;
    log_info("@Recv Update CMD From Server@");
    post_update(REMOTE_UP_KXB);
    // Result 0 says that the event was posted; how the update ends is not known here.
    return success(req, out);
}

// The 15 bytes are a leading 0x10, two 6-byte times and a 2-byte block size.
int vyk_pto_remote_req_trave_check(jt808_msg *req)
{
    int len = body_len(req);
    if (len != 15) {
        log_error("req is invalid, os len %d", len);
        return 2;
    }
    const uint8_t *b = body(req);
    if (b[0] != 0x10) {
        log_error("req content invalid, 0x%x != 0x%x", b[0], 0x10);
        return 2;
    }
    return 0;
}

int vyk_pto_remote_req_trave_data(jt808_msg *req, jt808_msg *)
{
    if (int rc = vyk_pto_remote_req_trave_check(req))
        return rc;
    const uint8_t *b = body(req);
    event_app_accident_doubt_record_check c{};
    memcpy(c.bcd_start_time, b + 1, 6);
    memcpy(c.bcd_end_time, b + 7, 6);
    c.block_max_cnt = uint16_t(b[13] << 8 | b[14]);
    // the serial's two bytes in memory as they are on the wire
    uint8_t seq[2] = {uint8_t(req->header.seq >> 8), uint8_t(req->header.seq)};
    // Copied byte by byte, so seq_inx is not the serial as a number on a little-endian machine:
    // 0x1234 reads as 0x3412 there. Code that puts it into a frame must copy the bytes unswapped.
    memcpy(&c.seq_inx, seq, 2);
    event_post<EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK>(c);
    // A negative result keeps the dispatcher from replying at once; the event carries the serial
    // so that an answer can still be matched to this request.
    return -1;
}

int vyk_pto_remote_req_trave_settings(jt808_msg *req, jt808_msg *out)
{
    if (body_len(req) != 14)
        return 2;
    return success(req, out);
}
