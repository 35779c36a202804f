// Test-only proc type "probe" of kxb_test (never the product): posts any
// catalogue event with the fields it is given, records the events it is
// told to, with every field of their payloads, and answers events by the
// rules it is given, standing in for the components that would. The
// catalogue's field lists (EVCAT_RECORDS) drive all three, so an identifier
// added to the catalogue needs nothing here. tests/box/probe_support.py speaks it.
//
// Instance N keeps its files in /tmp/kxb_test/:
//   N.cmd   a FIFO read on the proc's loop, one command a line
//   N.init  when it exists at prepare: commands run then, before any event
//           reaches the instance (records of start-up events, a stand-in's
//           answers)
//   N.log   one line per thing done or seen (kept open: truncate it to
//           start afresh, never remove it while the proc runs)
//
// Commands (words separated by blanks):
//   post NAME [PATH=VALUE]...  event_add(NAME, record): the fields named get
//                              the values, all others are 0 or null
//   send NAME [PATH=VALUE]...  proc_event_send from this proc (its own
//                              handlers do not get it)
//   record NAME...             records these identifiers from now on
//   answer NAME [PATH=VALUE]... post|send NAME2 [PATH=VALUE|PATH=@PATH]...
//                              from now on, every NAME whose fields hold
//                              those values is answered by that post or
//                              send of NAME2 (PATH=@P: NAME's field P);
//                              the first of NAME's rules that matches, in
//                              the order given, answers (after NAME's
//                              record, when it is recorded)
//   answer NAME off            drops NAME's rules
//   pool                       the memory pool's charge in bytes as RESULT
//   block MS                   keeps the proc's loop busy for MS ms
//   shell SECONDS CMD          logs "shell start", then system_ex(CMD,
//                              SECONDS), its status as RESULT
//   segv | abort               a real crash on the proc's loop thread
// each answered by "done VERB RESULT" (RESULT: what the call returned), or
// "done VERB bad WHY" for a line it cannot carry out (nothing posted).
//
// NAME is a catalogue identifier (EVENT_APP_SW) or its number (0x02010006).
// PATH is a field of the identifier's payload record as the catalogue names
// it: "on", a structure's field "data.chan", an array element "sats[3].snr"
// or "iso_15765_3[0]". VALUE by the field's type:
//   integers, enumerations, bool   C notation: 12, -3, 0x1f (quoted or not)
//   float, double                  12.5, -1e3, nan, inf (quoted or not)
//   byte string (octstr *)         null, hex:0a0b (bytes in hex), "text"
//                                  (\" \\ \xNN escapes), or any other word
//                                  as it stands
//   byte array (char data[8])      as a byte string, shorter ones padded
//                                  with 0; "data[2]=0x12" sets one byte
//   other pointers                 null only
//
// Lines of N.log:
//   prepare THREAD
//   done VERB RESULT | done VERB bad WHY
//   shell start
//   recv NAME THREAD STATE MS [PATH=VALUE]...
//   answer NAME bad WHY        (an answer that could not be made)
// recv: a recorded event; THREAD the receiving thread (its loop's name),
// STATE the start-up state then, MS the monotonic clock in ms (one
// decimal), then every field of the payload in the record's order, values as
// above: integers in decimal, floating values in the shortest form that
// reads back the same (always with a "." or an exponent), byte strings as
// "text" when every byte is printable ASCII, else hex:..., null when absent,
// byte arrays always hex:..., other pointers null or set.
#include "kxb_test_probe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"

void kxb_test_probe_register();

namespace {

const char probe_dir[] = "/tmp/kxb_test";

struct probe_row {
    int id;
    const char *name;
    size_t size;
    const evcat_field *fields;
};

#define PROBE_ROW(ID, VALUE, KIND, REC, ...) {ID, #ID, sizeof(REC), evcat_fields<REC>::list},
const probe_row rows[] = {EVCAT_APP_EVENTS(PROBE_ROW) EVCAT_PROC_EVENTS(PROBE_ROW)};
#undef PROBE_ROW

const probe_row *row_of(int id)
{
    for (const probe_row &r : rows)
        if (r.id == id)
            return &r;
    return nullptr;
}

// A catalogue name or a number; 0 when neither.
int id_of(const std::string &name)
{
    for (const probe_row &r : rows)
        if (name == r.name)
            return r.id;
    char *end = nullptr;
    unsigned long v = strtoul(name.c_str(), &end, 0);
    return !name.empty() && *end == 0 ? static_cast<int>(v) : 0;
}

std::string id_name(int id)
{
    if (const probe_row *r = row_of(id))
        return r->name;
    char b[16];
    snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(id));
    return b;
}

std::string thread_name()
{
    char name[17] = {0};
    prctl(PR_GET_NAME, name);
    return name;
}

// ------------------------------------------------------------ rendering

std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s = "hex:";
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string bytes_value(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] < 0x20 || p[i] > 0x7e)
            return hex(p, n);
    std::string s = "\"";
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '"' || p[i] == '\\')
            s += '\\';
        s += static_cast<char>(p[i]);
    }
    return s + "\"";
}

int64_t read_int(const char *at, size_t size)
{
    switch (size) {
    case 1: { int8_t v; memcpy(&v, at, 1); return v; }
    case 2: { int16_t v; memcpy(&v, at, 2); return v; }
    case 4: { int32_t v; memcpy(&v, at, 4); return v; }
    default: { int64_t v; memcpy(&v, at, 8); return v; }
    }
}

uint64_t read_uint(const char *at, size_t size)
{
    switch (size) {
    case 1: { uint8_t v; memcpy(&v, at, 1); return v; }
    case 2: { uint16_t v; memcpy(&v, at, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, at, 4); return v; }
    default: { uint64_t v; memcpy(&v, at, 8); return v; }
    }
}

template <class T>
std::string float_value(T v)
{
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, v);
    std::string s(b, r.ptr);
    if (s.find_first_of(".eni") == std::string::npos)
        s += ".0";
    return s;
}

// One element of a field that is no structure; at: the element, whole: the
// structure around it (for bit-fields).
std::string scalar_value(const evcat_field &f, const char *at, const char *whole)
{
    switch (f.type) {
    case EVCAT_F_INT:
        return std::to_string(read_int(at, f.size));
    case EVCAT_F_UINT:
        return std::to_string(read_uint(at, f.size));
    case EVCAT_F_BITS:
        return std::to_string(f.get(whole));
    case EVCAT_F_FLOAT:
        if (f.size == sizeof(float)) {
            float v;
            memcpy(&v, at, sizeof v);
            return float_value(v);
        } else {
            double v;
            memcpy(&v, at, sizeof v);
            return float_value(v);
        }
    case EVCAT_F_OCTSTR: {
        octstr *os;
        memcpy(&os, at, sizeof os);
        if (!os)
            return "null";
        return bytes_value(reinterpret_cast<const unsigned char *>(octstr_get_cstr(os)),
                           static_cast<size_t>(octstr_len(os)));
    }
    case EVCAT_F_PTR: {
        void *p;
        memcpy(&p, at, sizeof p);
        return p ? "set" : "null";
    }
    default:
        return "?";
    }
}

// Every field of the structure at whole as (PATH, VALUE), in order.
void render_fields(std::vector<std::pair<std::string, std::string>> &out, const evcat_field *f,
                   const char *whole, const std::string &prefix)
{
    for (; f->type != EVCAT_F_END; f++) {
        std::string name = prefix + f->name;
        const char *at = whole + f->offset;
        if (f->type == EVCAT_F_BYTES) {
            out.emplace_back(name, hex(reinterpret_cast<const unsigned char *>(at), f->count));
            continue;
        }
        for (size_t i = 0; i < f->count; i++) {
            std::string n = f->count > 1 ? name + "[" + std::to_string(i) + "]" : name;
            const char *el = at + i * f->size;
            if (f->type == EVCAT_F_STRUCT)
                render_fields(out, f->sub, el, n + ".");
            else
                out.emplace_back(n, scalar_value(*f, el, whole));
        }
    }
}

typedef std::vector<std::pair<std::string, std::string>> field_values;

field_values values_of(const event *e)
{
    field_values out;
    if (const probe_row *row = row_of(e->name))
        render_fields(out, row->fields, reinterpret_cast<const char *>(e), "");
    return out;
}

const std::string *value_at(const field_values &v, const std::string &path)
{
    for (const auto &kv : v)
        if (kv.first == path)
            return &kv.second;
    return nullptr;
}

// "NAME PATH=VALUE..." of an event, as a recorded line writes it.
std::string render(const event *e)
{
    std::string out = id_name(e->name);
    for (const auto &kv : values_of(e))
        out += " " + kv.first + "=" + kv.second;
    return out;
}


// ------------------------------------------------------------ parsing

// The words of a command line; a word may hold "..." with blanks in it.
// False for an unterminated quote.
bool split_words(const std::string &line, std::vector<std::string> &words)
{
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i >= line.size())
            break;
        std::string w;
        bool quoted = false;
        for (; i < line.size(); i++) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            if (c == '"')
                quoted = !quoted;
            else if (quoted && c == '\\' && i + 1 < line.size())
                w += c, c = line[++i];
            w += c;
        }
        if (quoted)
            return false;
        words.push_back(w);
    }
    return true;
}

// Hex digits as bytes (the base library's reading); false when they are not.
bool hex_bytes(const std::string &digits, std::string &out)
{
    octstr *os = octstr_create(digits.data(), static_cast<int>(digits.size()));
    bool ok = octstr_hex_to_binary(os) == 0;
    if (ok)
        out.append(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)));
    octstr_destroy(os);
    return ok;
}

// The bytes of a byte-string value; false when it is malformed. A quoted
// value arrives with its quote marks and escapes as split_words kept them.
bool parse_bytes(const std::string &v, std::string &out, std::string &why)
{
    out.clear();
    if (v.compare(0, 4, "hex:") == 0) {
        if ((v.size() - 4) % 2 || !hex_bytes(v.substr(4), out)) {
            why = "not pairs of hex digits: " + v;
            return false;
        }
        return true;
    }
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        for (size_t i = 1; i + 1 < v.size(); i++) {
            char c = v[i];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i + 2 >= v.size()) {
                why = "escape at the end";
                return false;
            }
            c = v[++i];
            if (c == 'x') {
                if (i + 3 >= v.size() || !hex_bytes(v.substr(i + 1, 2), out)) {
                    why = "bad \\x escape";
                    return false;
                }
                i += 2;
            } else if (c == 'n') {
                out += '\n';
            } else if (c == 'r') {
                out += '\r';
            } else if (c == 't') {
                out += '\t';
            } else {
                out += c;
            }
        }
        return true;
    }
    out = v;
    return true;
}

void write_int(char *at, size_t size, uint64_t v)
{
    switch (size) {
    case 1: { uint8_t x = static_cast<uint8_t>(v); memcpy(at, &x, 1); break; }
    case 2: { uint16_t x = static_cast<uint16_t>(v); memcpy(at, &x, 2); break; }
    case 4: { uint32_t x = static_cast<uint32_t>(v); memcpy(at, &x, 4); break; }
    default: memcpy(at, &v, 8); break;
    }
}

bool parse_number(const std::string &v, bool is_signed, uint64_t &out)
{
    if (v.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    if (is_signed || v[0] == '-')
        out = static_cast<uint64_t>(strtoll(v.c_str(), &end, 0));
    else
        out = strtoull(v.c_str(), &end, 0);
    return *end == 0 && errno == 0;
}

// A record being filled: its bytes and the byte strings made for it.
struct filling {
    char *rec;
    std::vector<octstr *> made;
};

bool set_scalar(filling &fl, const evcat_field &f, char *at, char *whole, const std::string &word,
                std::string &why)
{
    // a number may come quoted too
    std::string v = word;
    if (f.type != EVCAT_F_OCTSTR && v.size() >= 2 && v.front() == '"' && !parse_bytes(word, v, why))
        return false;
    uint64_t n = 0;
    switch (f.type) {
    case EVCAT_F_INT:
    case EVCAT_F_UINT:
    case EVCAT_F_BITS:
        if (!parse_number(v, f.type == EVCAT_F_INT, n)) {
            why = "not a number: " + v;
            return false;
        }
        if (f.type == EVCAT_F_BITS)
            f.set(whole, n);
        else
            write_int(at, f.size, n);
        return true;
    case EVCAT_F_FLOAT: {
        char *end = nullptr;
        double d = strtod(v.c_str(), &end);
        if (v.empty() || *end != 0) {
            why = "not a number: " + v;
            return false;
        }
        if (f.size == sizeof(float)) {
            float x = static_cast<float>(d);
            memcpy(at, &x, sizeof x);
        } else {
            memcpy(at, &d, sizeof d);
        }
        return true;
    }
    case EVCAT_F_OCTSTR: {
        octstr *os = nullptr;
        if (v != "null") {
            std::string bytes;
            if (!parse_bytes(v, bytes, why))
                return false;
            os = octstr_create(bytes.data(), static_cast<int>(bytes.size()));
            fl.made.push_back(os);
        }
        memcpy(at, &os, sizeof os);
        return true;
    }
    case EVCAT_F_PTR:
        if (v != "null" && v != "0") {
            why = "a pointer can only be null";
            return false;
        }
        memset(at, 0, f.size);
        return true;
    default:
        why = "not a value field";
        return false;
    }
}

// Sets PATH=VALUE in the fields f of the structure at whole.
bool set_path(filling &fl, const evcat_field *f, char *whole, const std::string &path,
              const std::string &v, std::string &why)
{
    size_t stop = path.find_first_of(".[");
    std::string name = path.substr(0, stop);
    for (; f->type != EVCAT_F_END; f++)
        if (name == f->name)
            break;
    if (f->type == EVCAT_F_END) {
        why = "no field " + name;
        return false;
    }
    std::string rest = stop == std::string::npos ? "" : path.substr(stop);
    size_t index = 0;
    bool indexed = false;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        char *end = nullptr;
        std::string num = close == std::string::npos ? "" : rest.substr(1, close - 1);
        index = strtoul(num.c_str(), &end, 10);
        if (num.empty() || *end != 0 || index >= f->count) {
            why = "bad index in " + path;
            return false;
        }
        indexed = true;
        rest = rest.substr(close + 1);
    }
    char *at = whole + f->offset + index * f->size;
    if (f->type == EVCAT_F_STRUCT) {
        if ((f->count > 1 && !indexed) || rest.size() < 2 || rest[0] != '.') {
            why = "name a field inside " + name;
            return false;
        }
        return set_path(fl, f->sub, at, rest.substr(1), v, why);
    }
    if (!rest.empty()) {
        why = "no field " + path;
        return false;
    }
    if (f->type == EVCAT_F_BYTES) {
        if (indexed) {
            evcat_field one = *f;
            one.type = EVCAT_F_UINT;
            return set_scalar(fl, one, at, whole, v, why);
        }
        std::string bytes;
        if (!parse_bytes(v, bytes, why))
            return false;
        if (bytes.size() > f->count) {
            why = name + " holds " + std::to_string(f->count) + " bytes";
            return false;
        }
        memset(at, 0, f->count);
        memcpy(at, bytes.data(), bytes.size());
        return true;
    }
    if (f->count > 1 && !indexed) {
        why = name + " is an array: name an element";
        return false;
    }
    return set_scalar(fl, *f, at, whole, v, why);
}

// ------------------------------------------------------------ the proc

void log_record(probe *me, event *e)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char ms[32];
    snprintf(ms, sizeof ms, "%.1f", static_cast<double>(ts.tv_sec) * 1000.0 + ts.tv_nsec / 1e6);
    std::string line = render(e);
    size_t sp = line.find(' ');
    std::string name = line.substr(0, sp);
    std::string fields = sp == std::string::npos ? "" : line.substr(sp);
    probe_log(me, "recv " + name + " " + thread_name() + " " + std::to_string(sys_state.load()) +
                      " " + ms + fields);
}

// Fills a record of w[1] from the PATH=VALUE words w[2...]; false with why.
bool fill(const std::vector<std::string> &w, int &id, filling &fl, size_t &size, std::string &why)
{
    if (w.size() < 2) {
        why = "name the identifier";
        return false;
    }
    id = id_of(w[1]);
    if (!id) {
        why = "no identifier " + w[1];
        return false;
    }
    const probe_row *row = row_of(id);
    size = row ? row->size : sizeof(event);
    fl.rec = static_cast<char *>(sysbuf_getz(size));
    for (size_t i = 2; i < w.size() && why.empty(); i++) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0)
            why = "not PATH=VALUE: " + w[i];
        else if (!row || !set_path(fl, row->fields, fl.rec, w[i].substr(0, eq),
                                   w[i].substr(eq + 1), why))
            why = why.empty() ? "no fields in " + w[1] : why;
    }
    return why.empty();
}

void release(filling &fl)
{
    // every byte string of a record is a duplicated member: each receiving
    // loop has its own copy
    for (octstr *os : fl.made)
        octstr_destroy(os);
    fl.made.clear();
    sysbuf_put(fl.rec);
    fl.rec = nullptr;
}

// A post or send of w[1] with the fields w[2...]; RESULT or "bad WHY".
std::string post(probe *me, bool send, const std::vector<std::string> &w)
{
    filling fl{nullptr, {}};
    int id = 0;
    size_t size = 0;
    std::string why, result;
    if (!fill(w, id, fl, size, why)) {
        result = "bad " + why;
    } else {
        const void *data = size > sizeof(event) ? fl.rec : nullptr;
        int r = send ? proc_event_send(me, id, data) : event_add(id, data);
        result = std::to_string(r);
    }
    if (fl.rec)
        release(fl);
    return result;
}

// ------------------------------------------------------------ answers

void on_event(event *e, proc *p);

// The words of an answer with its @PATH values taken from the event's
// fields; false with why when one is not there.
bool answer_words(const probe_rule &r, const field_values &v, std::vector<std::string> &out,
                  std::string &why)
{
    out.clear();
    for (const std::string &word : r.reply) {
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq + 1 >= word.size() || word[eq + 1] != '@') {
            out.push_back(word);
            continue;
        }
        const std::string *from = value_at(v, word.substr(eq + 2));
        if (!from) {
            why = "no field " + word.substr(eq + 2);
            return false;
        }
        out.push_back(word.substr(0, eq + 1) + *from);
    }
    return true;
}

void answer(probe *me, event *e)
{
    field_values v = values_of(e);
    for (const probe_rule &r : *me->rules) {
        if (r.trigger != e->name)
            continue;
        bool match = true;
        for (const auto &want : r.when) {
            const std::string *have = value_at(v, want.first);
            if (!have || *have != want.second) {
                match = false;
                break;
            }
        }
        if (!match)
            continue;
        std::vector<std::string> w;
        std::string why;
        std::string result = answer_words(r, v, w, why) ? post(me, r.send, w) : "bad " + why;
        if (result.compare(0, 3, "bad") == 0)
            probe_log(me, "answer " + id_name(e->name) + " " + result);
        return;
    }
}

void listen(probe *me, int id)
{
    if (me->listened->insert(id).second)
        proc_event_register(me, id, on_event);
}

// Records the identifier from now on (once, however often asked).
void record_id(probe *me, int id)
{
    me->recorded->insert(id);
    listen(me, id);
}

// "answer NAME [PATH=VALUE]... post|send NAME2 [PATH=VALUE|PATH=@PATH]..."
// or "answer NAME off"; RESULT or "bad WHY".
std::string add_answer(probe *me, const std::vector<std::string> &w)
{
    if (w.size() < 3)
        return "bad answer NAME ... post|send NAME2 ...";
    int id = id_of(w[1]);
    if (!id)
        return "bad no identifier " + w[1];
    if (w.size() == 3 && w[2] == "off") {
        std::vector<probe_rule> kept;
        for (const probe_rule &r : *me->rules)
            if (r.trigger != id)
                kept.push_back(r);
        me->rules->swap(kept);
        return "0";
    }
    probe_rule r;
    r.trigger = id;
    size_t i = 2;
    // the conditions, each held as the trigger's record renders the value
    std::vector<std::string> cond = {"post", w[1]};
    for (; i < w.size() && w[i] != "post" && w[i] != "send"; i++)
        cond.push_back(w[i]);
    if (i >= w.size())
        return "bad no post or send in the answer";
    filling fl{nullptr, {}};
    int cid = 0;
    size_t size = 0;
    std::string why;
    if (!fill(cond, cid, fl, size, why)) {
        if (fl.rec)
            release(fl);
        return "bad " + why;
    }
    event *sample = reinterpret_cast<event *>(fl.rec);
    sample->name = id;
    field_values held = values_of(sample);
    release(fl);
    for (size_t c = 2; c < cond.size(); c++) {
        std::string path = cond[c].substr(0, cond[c].find('='));
        const std::string *v = value_at(held, path);
        if (!v)
            return "bad a record shows no field " + path + " by itself";
        r.when.emplace_back(path, *v);
    }
    r.send = w[i] == "send";
    r.reply.assign(w.begin() + static_cast<long>(i), w.end());
    // tried once on the sample record, so that a bad line is refused now
    std::vector<std::string> trial;
    filling tf{nullptr, {}};
    if (!answer_words(r, held, trial, why) || !fill(trial, cid, tf, size, why)) {
        if (tf.rec)
            release(tf);
        return "bad " + why;
    }
    release(tf);
    me->rules->push_back(r);
    listen(me, id);
    return "0";
}

void on_event(event *e, proc *p)
{
    probe *me = static_cast<probe *>(p);
    if (me->recorded->count(e->name))
        log_record(me, e);
    answer(me, e);
}

void run_command(probe *me, const std::string &line)
{
    std::vector<std::string> w;
    if (!split_words(line, w)) {
        probe_log(me, "done " + line.substr(0, line.find(' ')) + " bad unterminated quote");
        return;
    }
    if (w.empty())
        return;
    const std::string &verb = w[0];
    std::string result = "0";
    if (verb == "post" || verb == "send") {
        result = post(me, verb == "send", w);
    } else if (verb == "answer") {
        result = add_answer(me, w);
    } else if (verb == "record") {
        for (size_t i = 1; i < w.size(); i++) {
            int id = id_of(w[i]);
            if (!id) {
                result = "bad no identifier " + w[i];
                break;
            }
            record_id(me, id);
        }
    } else if (verb == "pool") {
        result = std::to_string(sysbuf_mem_total());
    } else if (verb == "block" && w.size() == 2) {
        usleep(static_cast<useconds_t>(atoi(w[1].c_str())) * 1000);
    } else if (verb == "shell" && w.size() >= 3) {
        size_t at = line.find(w[1]) + w[1].size();
        probe_log(me, "shell start");
        result = std::to_string(system_ex(line.c_str() + at + 1, atoi(w[1].c_str())));
    } else if (verb == "segv") {
        // a store into a page without access: a real fault that no compiler
        // can see coming and drop
        void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int *>(page) = 1;
    } else if (verb == "abort") {
        abort();
    } else {
        result = "bad unknown command";
    }
    probe_log(me, "done " + verb + " " + result);
}

int on_command(int fd, proc *p)
{
    probe *me = static_cast<probe *>(p);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me->pending->append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = me->pending->find('\n')) != std::string::npos) {
        std::string line = me->pending->substr(0, nl);
        me->pending->erase(0, nl + 1);
        run_command(me, line);
    }
    return 0;
}

int generic_prepare(proc *p)
{
    return probe_prepare(static_cast<probe *>(p));
}

const proc_ops probe_ops = {generic_prepare, nullptr, nullptr, nullptr};

proc *probe_create()
{
    probe *p = sysbuf_new<probe>();
    probe_init(p);
    p->ops = &probe_ops;
    return p;
}

proc_module_info probe_info = {"proc-probe", probe_create, nullptr, nullptr};

}  // namespace

void probe_init(probe *me)
{
    me->fd = -1;
    me->log_fd = -1;
    me->base = new std::string;
    me->pending = new std::string;
    me->recorded = new std::set<int>;
    me->listened = new std::set<int>;
    me->rules = new std::vector<probe_rule>;
}

void probe_log(probe *me, const std::string &line)
{
    // one write a line: a reader never sees half of one
    std::string l = line + "\n";
    ssize_t w = write(me->log_fd, l.data(), l.size());
    (void)w;
}

int probe_prepare(probe *me)
{
    mkdir(probe_dir, 0755);
    *me->base = std::string(probe_dir) + "/" + octstr_get_cstr(me->name);
    // kept open: a record costs one write (the tests truncate the file,
    // never remove it)
    me->log_fd = open((*me->base + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                      0644);
    if (me->log_fd < 0)
        return -1;
    std::string cmd = *me->base + ".cmd";
    unlink(cmd.c_str());
    if (mkfifo(cmd.c_str(), 0600) != 0)
        return -1;
    // held open for writing too, so that a writer going away is no EOF
    me->fd = open(cmd.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (me->fd < 0)
        return -1;
    proc_register_fd(me, me->fd, on_command);
    std::ifstream init(*me->base + ".init");
    std::string line;
    while (std::getline(init, line))
        run_command(me, line);
    probe_log(me, "prepare " + thread_name());
    return 0;
}

void kxb_test_probe_register()
{
    proc_module_register(&probe_info);
}
