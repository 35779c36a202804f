// The diagnosis script reader. The tree is the configuration layout; the
// parser never loads a DTD or the network, and a script that declares one is
// refused before it is parsed at all, so no entity can grow or reach out.
#include "telematics/diag/vyk_diag_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/config_array.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/xmlconfig.h"

namespace {

struct table_row {
    int protocol;
    const char *name;
    const char *service;
};

// The actions each protocol allows. The same name can mean another service: action_ReadStream is
// 0x22 under 14229 and 0x21 under 14230. The service text is also the prefix every request must
// carry, compared letter by letter, so "0x1a" does not match "0x1A".
constexpr table_row action_table[] = {
    {DIAG_PRO_14229, "action_ReadStream", "0x22"},
    {DIAG_PRO_14229, "action_ReadDTC", "0x19"},
    {DIAG_PRO_14229, "action_ClearDTC", "0x14"},
    {DIAG_PRO_14229, "action_ReadBasicInfo", "0x22"},
    {DIAG_PRO_14229, "action_ReadFreezeFrame", "0x19"},
    {DIAG_PRO_14230, "action_ReadStream", "0x21"},
    {DIAG_PRO_14230, "action_ReadDTC", "0x18"},
    {DIAG_PRO_14230, "action_ClearDTC", "0x14"},
    {DIAG_PRO_14230, "action_ReadBasicInfo", "0x1A"},
    {DIAG_PRO_14230, "action_ReadFreezeFrame", "0x12"},
    {DIAG_PRO_15031, "action_ReadData_OBD", "0x01"},
    {DIAG_PRO_15031, "action_ReadFreezeFrame_OBD", "0x02"},
    {DIAG_PRO_15031, "action_ClearDTC_OBD", "0x04"},
    {DIAG_PRO_15031, "action_ReadConfirmedDTC_OBD", "0x03"},
    {DIAG_PRO_15031, "action_ReadCurrentDTC_OBD", "0x07"},
    {DIAG_PRO_15031, "action_ReadVehicleInformation_OBD", "0x09"},
};

constexpr size_t SCRIPT_MAX = 1 << 20;

// A missing key reads as empty text; callers that must tell the two apart ask has_key. The value
// is copied, so the result outlives the array.
std::string text_of(config_array *a, const char *key)
{
    octstr *v = config_find_value(a, octstr_imm(key));
    return v ? std::string(octstr_get_cstr(v), size_t(octstr_len(v))) : std::string();
}

bool has_key(config_array *a, const char *key)
{
    return config_find_value(a, octstr_imm(key)) != nullptr;
}

int int_of(config_array *a, const char *key, int def)
{
    int v;
    if (config_get_value_int(a, octstr_imm(key), &v) < 0)
        return def;
    // So -5 gives 0, not the default, which is kept for values that could not be got.
    return v < 0 ? 0 : v;  // negative times and counts count as 0
}

// "0x" and an even, non-zero number of hex digits, at most DIAG_REQ_MAX
// bytes; false otherwise.
bool request_bytes(const std::string &t, std::vector<uint8_t> *out)
{
    // Four characters are the least: "0x" and one byte. "0x22F190" has 6 digits and gives the
    // bytes 22 f1 90; "0x22F" fails as an odd count.
    if (t.size() < 4 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X'))
        return false;
    size_t n = t.size() - 2;
    if (n % 2 || n / 2 > DIAG_REQ_MAX)
        return false;
    octstr *os = octstr_create(t.data() + 2, int(n));
    // Converts the digits in place and so also finds out characters that are not hex; out is left
    // untouched then.
    bool ok = os && octstr_hex_to_binary(os) == 0;
    if (ok)
        out->assign(os->data, os->data + octstr_len(os));
    octstr_destroy(os);
    return ok;
}

// A CAN identifier: hex (an optional "0x"), at most 0x1FFFFFFF.
bool identifier(const std::string &t, uint32_t *out)
{
    size_t i = 0;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        i = 2;
    // At most 8 digits, so the value always fits 32 bits before it is compared with the limit.
    if (i >= t.size() || t.size() - i > 8)
        return false;
    // Each character is checked because strtoul alone would also take leading blanks, a sign or a
    // second "0x", and would stop quietly at the first bad character.
    for (size_t j = i; j < t.size(); j++)
        if (!isxdigit(static_cast<unsigned char>(t[j])))
            return false;
    uint32_t v = uint32_t(strtoul(t.c_str() + i, nullptr, 16));
    if (v > 0x1FFFFFFF)
        return false;
    *out = v;
    return true;
}

std::string trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && isspace(static_cast<unsigned char>(s[a])))
        a++;
    while (b > a && isspace(static_cast<unsigned char>(s[b - 1])))
        b--;
    return s.substr(a, b - a);
}

// What the two array callbacks share through their void argument. The array pointers are borrowed
// from the root and are only good until it is destroyed; s is the caller's script.
struct walk {
    diag_script *s;
    config_array *actions;
    config_array *ecu;
    bool invalid;
};

int root_array(octstr *name, void *value, void *arg)
{
    auto *w = static_cast<walk *>(arg);
    std::string n = octstr_get_cstr(name);
    if (n == "actions") {
        w->actions = static_cast<config_array *>(value);
    } else {
        // Any array at the root not called "actions" is taken for the ECU, and its own name
        // becomes ecu_name.
        w->ecu = static_cast<config_array *>(value);  // the last one found wins
        w->s->ecu_name = n;
    }
    return 0;
}

// Builds one action and adds it only when it is complete. One bad action sets invalid, which makes
// the parser refuse the whole script rather than run a part of it.
int one_action(octstr *name, void *value, void *arg)
{
    auto *w = static_cast<walk *>(arg);
    auto *a = static_cast<config_array *>(value);
    diag_action act;
    act.action_name = octstr_get_cstr(name);
    log_debug("key name[%s]", act.action_name.c_str());
    const char *svc = diag_action_service(w->s->protocol, act.action_name.c_str());
    if (!svc) {
        log_warning("the action_name is wrong");
        w->invalid = true;
        return 1;
    }
    act.service = svc;
    if (!has_key(a, "TimeOut")) {
        log_error(" TimeOut is NULL in diag script file !");
        act.time_out = 5000;
    } else {
        // A missing or unreadable value gives 5000 ms; anything below 2000, a negative one
        // included, is raised to 2000.
        act.time_out = int_of(a, "TimeOut", 5000);
        if (act.time_out < 2000) {
            log_warning("TimeOut < 2000 ms [%d] in diag script file !", act.time_out);
            act.time_out = 2000;
        }
    }
    act.time_interval = int_of(a, "intervalM", 0);
    int oc = int_of(a, "order_cnt", 0);
    // The script counts all passes, the runner the further ones: 3 becomes 2, while 0 and 1 both
    // mean a single pass.
    act.order_cnt = oc > 0 ? oc - 1 : 0;
    int ov = int_of(a, "over_cnt", 0);
    // The same for tries: 3 in the script means one try and two repeats after time-outs.
    act.over_cnt = ov > 0 ? ov - 1 : 0;
    act.param_diag_again_cnt = act.over_cnt;
    act.interval_sec = int_of(a, "intervalSection", 0);
    act.act_loop = text_of(a, "ActionLoopType");
    act.isloop = act.act_loop == "LOOP" ? 1 : 0;
    std::string params = text_of(a, "requst-param");
    size_t start = 0;
    // Walks the comma-separated list. After the last item end is the text's size and start becomes
    // size + 1, which ends the loop; empty items, as after a trailing comma, are skipped.
    while (start <= params.size()) {
        size_t end = params.find(',', start);
        if (end == std::string::npos)
            end = params.size();
        std::string t = trim(params.substr(start, end - start));
        start = end + 1;
        if (t.empty())
            continue;
        log_debug("the param is %s", t.c_str());
        std::vector<uint8_t> bytes;
        // the first four characters name the service, exactly
        if (t.compare(0, 4, act.service) != 0 || !request_bytes(t, &bytes))
            continue;
        // Items that fail the check are left out without failing the action: for service 0x22,
        // "0x22F190,0x1902" keeps only the first. Both lists grow together, so an index means the
        // same request in each.
        act.requst_param_list.push_back(t);
        act.requests.push_back(std::move(bytes));
    }
    bool ok = !act.requests.empty();
    log_debug("======isloop[%d]", act.isloop);
    log_debug("======interval[%d]", act.time_interval);
    log_debug("======time_out[%d]", act.time_out);
    log_debug("======requst-param[%s]", params.substr(0, 512).c_str());
    log_debug("======diag-state[%d]", ok ? 0 : 1);
    if (!ok) {
        w->invalid = true;
        return 1;
    }
    // One clearing action marks the whole script; the runner then refuses it if the vehicle moves
    // or the engine turns.
    if (act.action_name == "action_ClearDTC" || act.action_name == "action_ClearDTC_OBD")
        w->s->iscleardtc = 1;
    w->s->actions.push_back(std::move(act));
    return 0;
}

bool has_dtd(const std::string &text)
{
    for (size_t i = 0; i + 2 < text.size(); i++) {
        if (text[i] != '<' || text[i + 1] != '!')
            continue;
        std::string w;
        // Collects up to 8 letters, one more than either keyword it is compared with would need at
        // most, in any case. Comments and CDATA sections have no letter after "<!", give an empty
        // word and pass.
        for (size_t j = i + 2; j < text.size() && j < i + 10 && isalpha(static_cast<unsigned char>(text[j])); j++)
            w += char(toupper(static_cast<unsigned char>(text[j])));
        if (w == "DOCTYPE" || w == "ENTITY")
            return true;
    }
    return false;
}

}  // namespace

const xml_bound diag_script_bound = {
    .bytes = SCRIPT_MAX,
    .nodes = 8192,     // the text between elements and comments too
    .elements = 512,
    .attributes = 1024,
    .depth = 16,
    .text = SCRIPT_MAX,
    .class_bytes = 96 * 1024,
};

const char *diag_action_service(int protocol, const char *name)
{
    if (!name)
        return nullptr;
    for (const auto &r : action_table)
        if (r.protocol == protocol && strcmp(r.name, name) == 0)
            return r.service;
    return nullptr;
}

int diag_script_parse_file(const char *path, diag_script *out)
{
    *out = diag_script{};
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the S_ISREG test then
    // turns it away. A null path ends as -1 like a failed open.
    int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > SCRIPT_MAX) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::string text(size_t(st.st_size), '\0');
    ssize_t n = read(fd, text.data(), text.size());
    close(fd);
    // A short read is refused, since the DTD check would otherwise have seen only a part of the
    // text.
    if (n != ssize_t(text.size()) || has_dtd(text))
        return -1;
    config_array *root = config_array_create_bounded(path, &diag_script_bound);
    if (!root)
        return -1;
    walk w{out, nullptr, nullptr, false};
    out->protocol_name = text_of(root, "ApplicationLayerProtocol");
    // a decimal number, whatever its leading zeros
    std::string pt = trim(out->protocol_name);
    int proto = 0;
    // At most 9 digits are read, so the sum cannot overflow an int; longer text is refused below.
    // "0014229" gives 14229, and "14229a" falls back to 0.
    for (char c : pt.substr(0, 9)) {
        if (!isdigit(static_cast<unsigned char>(c))) {
            proto = 0;
            break;
        }
        proto = proto * 10 + (c - '0');
    }
    if (pt.empty() || pt.size() > 9 ||
        (proto != DIAG_PRO_14229 && proto != DIAG_PRO_14230 && proto != DIAG_PRO_15031)) {
        log_warning("the protocol is wrong");
        config_array_destroy(root);
        return -1;
    }
    // Must be set before the actions are walked, because one_action looks up the services by
    // protocol.
    out->protocol = proto;
    out->loop_timeout = int_of(root, "ExecutionDiagnosticScriptTimeOut", 0);
    // Only notes where the arrays are. The actions are read after this walk, so their order in the
    // file does not matter.
    config_get_array_iter(root, root_array, &w);
    bool ok = w.ecu && w.actions;
    if (ok) {
        ok = identifier(trim(text_of(w.ecu, "Requst_ID")), &out->tx_id) &&
             identifier(trim(text_of(w.ecu, "Response_ID")), &out->rx_id);
    }
    if (ok) {
        config_get_array_iter(w.actions, one_action, &w);
        ok = !w.invalid && !out->actions.empty();
    }
    config_array_destroy(root);
    // On -1 out may be partly filled, so only a script that came with 0 may be used.
    return ok ? 0 : -1;
}

// One line of the result file: time, identifier, length as two bytes with the high one first, then
// the data. Time 12.5, id 0x7e0 and the bytes 22 f1 90 give "12.500000 7e0 00 03 22 f1 90". With
// len 0 data is not read and may be null.
std::string diag_line(double t, uint32_t id, const uint8_t *data, size_t len)
{
    char head[64];
    snprintf(head, sizeof head, "%.6lf %x %02x %02x", t, id, unsigned(len >> 8 & 0xff),
             unsigned(len & 0xff));
    std::string s = head;
    s.reserve(s.size() + len * 3 + 1);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    s += '\n';
    return s;
}

// Makes the VIN fit for a file name: anything but letters and digits becomes "_", so "AB/1" gives
// "AB_1" and no slash can change the directory. At most 64 characters are kept; null or empty text
// gives "unknown".
std::string diag_vin_part(const char *vin)
{
    std::string s;
    for (const char *p = vin ? vin : ""; *p && s.size() < 64; p++)
        s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s.empty() ? "unknown" : s;
}
