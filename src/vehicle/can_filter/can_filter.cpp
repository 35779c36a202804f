// The CAN signal filter: reading the signal definition file, decoding and
// judging frames.
#include "vehicle/can_filter/can_filter.h"

#include <strings.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "base/xmlconfig.h"

namespace {

// Loads an XML signal definition into a tree of channels, messages, signals and conditions, then
// decodes CAN frames with it and tells which ones to keep. can_filter_create walks the XML through
// tables in which an element's function returns the table for its children, and afterwards ties
// each equation to its signal by name. can_filter_process finds the message of a frame, decodes
// its signals, reports them to the handler and then judges the frame by conditions and sample
// type. Decoded values, time stamps and last payloads live in the tree without a lock, so calls on
// one filter must not overlap. This clock is shared by all filters.
uint64_t (*filter_clock)() = time_get_msec;

// ------------------------------------------------------------ equations

bool eq_ready(const can_filter_equation *eq)
{
    // signal is null when the name was not found, and can_filter_process sets valid once a frame
    // has carried the signal. The tests ask this before applying invert, so an equation without a
    // value fails even when inverted.
    return eq->signal && eq->signal->valid;
}

bool eq_result(const can_filter_equation *eq, bool r)
{
    return eq->f.invert ? !r : r;
}

bool eq_between(can_filter_equation *eq)
{
    if (!eq_ready(eq))
        return false;
    double v = eq->signal->value;
    // Both bounds are exclusive: with val1 10 and val2 20, 15 holds but 10 and 20 do not. With
    // invert, 10 and 20 hold and 15 does not.
    return eq_result(eq, eq->val1 < v && v < eq->val2);
}

bool eq_left(can_filter_equation *eq)
{
    return eq_ready(eq) && eq_result(eq, eq->signal->value < eq->val1);
}

bool eq_right(can_filter_equation *eq)
{
    return eq_ready(eq) && eq_result(eq, eq->signal->value > eq->val1);
}

bool eq_equal(can_filter_equation *eq)
{
    // An exact comparison of doubles, so val1 must be what the scaling really yields: raw 3 with
    // factor 0.5 gives exactly 1.5, but with factor 0.1 it gives 0.30000000000000004 and not 0.3.
    return eq_ready(eq) && eq_result(eq, eq->signal->value == eq->val1);
}

// The previous value is kept in val1; invert does not apply.
bool eq_change(can_filter_equation *eq)
{
    if (!eq_ready(eq))
        return false;
    double v = eq->signal->value;
    // The first evaluation counts as a change: the values 5, 5, 6 give true, false, true. Testing
    // has a side effect, as each evaluation makes the current value the new reference, so
    // evaluating twice for one frame would lose the change.
    bool r = !eq->f.received || v != eq->val1;
    eq->f.received = 1;
    eq->val1 = v;
    return r;
}

// The type attribute is looked up here by name, ignoring case; a new kind of equation needs a row
// with its test function.
const struct {
    const char *name;
    equation_type type;
    equation_func func;
} equation_types[] = {
    {"between", CALCULATE_TYPE_BETWEEN, eq_between}, {"left", CALCULATE_TYPE_LEFT, eq_left},
    {"right", CALCULATE_TYPE_RIGHT, eq_right},       {"change", CALCULATE_TYPE_CHANGE, eq_change},
    {"equal", CALCULATE_TYPE_EQUAL, eq_equal},
};

// ------------------------------------------------------------ reading

// What the walk below an element needs: the filter and the records the
// enclosing elements made.
struct parse_ctx {
    // filter stays the same for the whole walk. The other three are replaced whenever an element
    // of their kind is entered, so a child element finds the record of its own parent there.
    can_msg_filter *filter;
    can_filter_channel *channel;
    can_filter_message *message;
    can_filter_condition *condition;
};

bool is_true(const char *v)
{
    return strcasecmp(v, "true") == 0 || strcmp(v, "1") == 0;
}

// Text without leading digits gives 0 and trailing text is ignored, so "12ab" is 12. Callers for
// which 0 is no legal value must check for it.
long to_long(const char *v)
{
    return strtol(v, nullptr, 10);
}

double to_double(const char *v)
{
    return strtod(v, nullptr);
}

// The element's text without surrounding blanks.
std::string node_text(xmlNodePtr node)
{
    octstr *t = xml_node_text(node);
    octstr_strip_blanks(t);
    std::string s = octstr_get_cstr(t);
    octstr_destroy(t);
    return s;
}

// Only the exact lower-case "intel" selects Intel byte order; other text selects the opposite one.
void root_order(void *data, const char *v)
{
    static_cast<parse_ctx *>(data)->filter->order = strcmp(v, "intel") == 0;
}

// The attribute and element tables carry no count; a row of nulls ends each of them.
const xml_attribute_proc root_attrs[] = {{"order", root_order}, {nullptr, nullptr}};

// index is kept as a long so that channel_elem can still see a number that does not fit an int.
struct channel_attrs_t {
    long index;
    int all;
};

const xml_attribute_proc channel_attrs[] = {
    {"index", [](void *d, const char *v) { static_cast<channel_attrs_t *>(d)->index = to_long(v); }},
    {"all", [](void *d, const char *v) { static_cast<channel_attrs_t *>(d)->all = is_true(v); }},
    {nullptr, nullptr}};

// The ID is read as hexadecimal with or without a 0x prefix.
const xml_attribute_proc message_attrs[] = {
    {"id",
     [](void *d, const char *v) {
         *static_cast<uint32_t *>(d) = static_cast<uint32_t>(strtoul(v, nullptr, 16));
     }},
    {nullptr, nullptr}};

// A signal without startbit or bitlen keeps 0 there and fails the range check in signal_elem.
// Without a factor, every decoded value equals the offset.
struct signal_attrs_t {
    std::string name;
    long startbit = 0;
    long bitlen = 0;
    double offset = 0;
    double factor = 0;
    int sign = 0;
};

signal_attrs_t *sa(void *d)
{
    return static_cast<signal_attrs_t *>(d);
}

const xml_attribute_proc signal_attrs[] = {
    {"name", [](void *d, const char *v) { sa(d)->name = v; }},
    {"startbit", [](void *d, const char *v) { sa(d)->startbit = to_long(v); }},
    {"bitlen", [](void *d, const char *v) { sa(d)->bitlen = to_long(v); }},
    {"offset", [](void *d, const char *v) { sa(d)->offset = to_double(v); }},
    {"factor", [](void *d, const char *v) { sa(d)->factor = to_double(v); }},
    // a number truncated to an integer (no cast: NaN and huge values have none)
    {"signed",
     [](void *d, const char *v) {
         double x = to_double(v);
         // Numbers of magnitude 1 or more mean signed, so "1" and "-1" do while "0.9" does not.
         // The word "true" reads as 0 and means unsigned, unlike in the attributes read with
         // is_true.
         sa(d)->sign = !std::isnan(x) && std::trunc(x) != 0;
     }},
    {nullptr, nullptr}};

can_filter_equation *eqa(void *d)
{
    return static_cast<can_filter_equation *>(d);
}

const xml_attribute_proc calculate_attrs[] = {
    {"signal",
     [](void *d, const char *v) {
         // Frees the name of an earlier call, so that setting it again leaks nothing.
         octstr_destroy(eqa(d)->sig_name);
         eqa(d)->sig_name = octstr_str_create(v);
     }},
    {"type",
     [](void *d, const char *v) {
         // Cleared first, so an unknown type name leaves filter null, which condition_holds takes
         // as a failed test.
         eqa(d)->type = CALCULATE_TYPE_NONE;
         eqa(d)->filter = nullptr;
         for (const auto &t : equation_types)
             if (strcasecmp(v, t.name) == 0) {
                 eqa(d)->type = t.type;
                 eqa(d)->filter = t.func;
             }
     }},
    {"val1", [](void *d, const char *v) { eqa(d)->val1 = to_double(v); }},
    {"val2", [](void *d, const char *v) { eqa(d)->val2 = to_double(v); }},
    {"invert", [](void *d, const char *v) { eqa(d)->f.invert = is_true(v); }},
    {nullptr, nullptr}};

// Checks the position and the name before a record is made, so a refused signal leaves nothing
// behind. Names must be unique across the whole filter, not just within a message, because
// equations find signals by name alone; the first definition wins.
const xml_proc *signal_elem(xmlNodePtr node, void *data, void **child)
{
    parse_ctx *c = static_cast<parse_ctx *>(data);
    *child = data;
    signal_attrs_t a;
    xml_process_attribute(node, signal_attrs, &a);
    const char *name = a.name.c_str();
    // The value is shifted and masked as one 64-bit word: the bits must lie
    // inside it, start bits counting from 1.
    if (a.startbit < 1 || a.startbit > 64 || a.bitlen < 1 || a.bitlen > 65 - a.startbit) {
        log_error("invalid signal[%s]: out of bound, startbit[%d], bitlen[%d]", name,
                  static_cast<int>(a.startbit), static_cast<int>(a.bitlen));
        return nullptr;
    }
    if (hashlist_find_string(c->filter->signals, name)) {
        log_warning("signal[%s] for ID[0x%x] already defined.", name, c->message->id);
        return nullptr;
    }
    can_filter_signal *s = sysbuf_new<can_filter_signal>();
    s->name = octstr_str_create(name);
    s->startbit = static_cast<int>(a.startbit);
    s->bitlen = static_cast<int>(a.bitlen);
    s->offset = a.offset;
    s->factor = a.factor;
    s->sign = a.sign;
    // A 12-bit signal gets 0xFFF. 64 bits need their own case, since shifting a 64-bit one by 64
    // is undefined.
    s->mask = a.bitlen == 64 ? ~0ULL : (1ULL << a.bitlen) - 1;
    // Matches the word can_filter_process builds. Start bit 9 with 8 bits means data[1] in both
    // orders: Intel has data[0] in the lowest byte and shifts by 9 - 1 = 8, the other order has it
    // in the highest byte and shifts by 65 - 9 - 8 = 48.
    s->shift = static_cast<uint64_t>(c->filter->order ? a.startbit - 1 : 65 - a.startbit - a.bitlen);
    s->handler = c->filter->sig_handler;
    s->p = c->filter->p;
    log_debug("added signal[%s], offset[%.2f],factor[%.2f],mask[%#llx],shift[%d]", name, s->offset,
              s->factor, static_cast<unsigned long long>(s->mask), static_cast<int>(s->shift));
    // The message's list is what destroy_channel frees signals through; the filter-wide hash
    // serves the lookup by name.
    list_append(c->message->signals, s);
    hashlist_add_string(c->filter->signals, s, name);
    return nullptr;
}

// Text that matches none of the three names leaves the sample type as it was.
const xml_proc *filter_elem(xmlNodePtr node, void *data, void **)
{
    parse_ctx *c = static_cast<parse_ctx *>(data);
    std::string t = node_text(node);
    if (strcasecmp(t.c_str(), "normal") == 0)
        c->message->sample_type = SAMPLE_TYPE_NORMAL;
    else if (strcasecmp(t.c_str(), "period") == 0)
        c->message->sample_type = SAMPLE_TYPE_PERIOD;
    else if (strcasecmp(t.c_str(), "onchange") == 0)
        c->message->sample_type = SAMPLE_TYPE_ONCHANGE;
    return nullptr;
}

// The period is in the unit of filter_clock, since can_filter_process compares it with a
// difference of two clock readings.
const xml_proc *period_elem(xmlNodePtr node, void *data, void **)
{
    static_cast<parse_ctx *>(data)->message->msg_period =
        static_cast<int>(to_long(node_text(node).c_str()));
    return nullptr;
}

const xml_proc *signal_period_elem(xmlNodePtr node, void *data, void **)
{
    static_cast<parse_ctx *>(data)->message->signal_period =
        static_cast<int>(to_long(node_text(node).c_str()));
    return nullptr;
}

// An equation of unknown type is logged but still added: it makes its condition fail, whereas
// dropping it would let the condition hold on fewer tests. A missing signal name becomes an empty
// string, so resolve_equation has a string to look up.
const xml_proc *calculate_elem(xmlNodePtr node, void *data, void **)
{
    parse_ctx *c = static_cast<parse_ctx *>(data);
    can_filter_equation *eq = sysbuf_new<can_filter_equation>();
    xml_process_attribute(node, calculate_attrs, eq);
    if (!eq->sig_name)
        eq->sig_name = octstr_str_create("");
    if (!eq->filter)
        log_error("invalid equation type [%d]", static_cast<int>(eq->type));
    list_append(c->condition->equations, eq);
    return nullptr;
}

const xml_proc condition_children[] = {{"calculate", calculate_elem}, {nullptr, nullptr}};

// The calculate elements below land in this condition and must all hold together, while several
// conditions of one message are alternatives.
const xml_proc *condition_elem(xmlNodePtr, void *data, void **child)
{
    parse_ctx *c = static_cast<parse_ctx *>(data);
    can_filter_condition *cond = sysbuf_new<can_filter_condition>();
    cond->equations = list_create();
    list_append(c->message->conditions, cond);
    c->condition = cond;
    *child = data;
    return condition_children;
}

const xml_proc message_children[] = {
    {"signal", signal_elem},       {"filter", filter_elem},
    {"period", period_elem},       {"signal-period", signal_period_elem},
    {"condition", condition_elem}, {nullptr, nullptr}};

const xml_proc *message_elem(xmlNodePtr node, void *data, void **child)
{
    parse_ctx *c = static_cast<parse_ctx *>(data);
    uint32_t id = 0;
    xml_process_attribute(node, message_attrs, &id);
    can_filter_message *m = sysbuf_new<can_filter_message>();
    m->id = id;
    m->signals = list_create();
    m->conditions = list_create();
    // The key is the raw bytes of the ID, so a lookup has to pass a 32-bit value of the same size.
    hashlist_add(c->channel->messages, m, &m->id, sizeof m->id);
    c->channel->msg_num++;
    c->message = m;
    *child = data;
    return message_children;
}

const xml_proc channel_children[] = {{"message", message_elem}, {nullptr, nullptr}};

// A missing or non-numeric index comes out as 0 and is refused. No child table is returned then,
// so the messages below are not added to the channel read before.
const xml_proc *channel_elem(xmlNodePtr node, void *data, void **child)
{
    parse_ctx *c = static_cast<parse_ctx *>(data);
    channel_attrs_t a{0, 0};
    xml_process_attribute(node, channel_attrs, &a);
    // an index beyond int would alias another channel
    if (a.index == 0 || a.index != static_cast<int>(a.index)) {
        log_error("can channel index [%d] error.", static_cast<int>(a.index));
        return nullptr;
    }
    can_filter_channel *ch = sysbuf_new<can_filter_channel>();
    ch->messages = hashlist_create();
    ch->channel = static_cast<int>(a.index);
    ch->captureall = a.all;
    hashlist_add_int(c->filter->channels, ch, ch->channel);
    c->channel = ch;
    *child = data;
    return channel_children;
}

const xml_proc config_children[] = {{"channel", channel_elem}, {nullptr, nullptr}};

const xml_proc *config_elem(xmlNodePtr node, void *data, void **child)
{
    // The byte order has to be known before any signal is read, because signal_elem computes the
    // shift from it.
    xml_process_attribute(node, root_attrs, data);
    *child = data;
    return config_children;
}

const xml_proc root_procs[] = {{"config", config_elem}, {nullptr, nullptr}};

// Runs once the whole file is read, so an equation may name a signal defined further down or in
// another message or channel; it then tests the value last decoded there. An equation whose signal
// is not found stays in place and fails.
int resolve_equation(void *data, void *arg)
{
    can_msg_filter *f = static_cast<can_msg_filter *>(arg);
    can_filter_channel *ch = static_cast<can_filter_channel *>(data);
    for (hashnode *mn = ch->messages->n; mn; mn = static_cast<hashnode *>(mn->hh.next)) {
        can_filter_message *m = static_cast<can_filter_message *>(mn->data);
        for (node *cn = m->conditions->head; cn; cn = cn->next) {
            can_filter_condition *cond = static_cast<can_filter_condition *>(cn->data);
            for (node *en = cond->equations->head; en; en = en->next) {
                can_filter_equation *eq = static_cast<can_filter_equation *>(en->data);
                eq->signal = static_cast<can_filter_signal *>(
                    hashlist_find_string(f->signals, octstr_get_cstr(eq->sig_name)));
                if (!eq->signal)
                    log_warning("can not find signal [%s].", octstr_get_cstr(eq->sig_name));
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------ judging

bool condition_holds(const can_filter_condition *cond)
{
    // Stops at the first failing equation, so a "change" equation after it is not evaluated and
    // keeps its older reference value. A condition without equations holds.
    for (node *en = cond->equations->head; en; en = en->next) {
        can_filter_equation *eq = static_cast<can_filter_equation *>(en->data);
        // an equation without a test function never holds
        if (!eq->filter || !eq->filter(eq))
            return false;
    }
    return true;
}

// One condition that holds is enough, and those after it are not evaluated. The result is false
// for a message without conditions, which is why can_filter_process looks at the list head first.
bool conditions_hold(const can_filter_message *m)
{
    for (node *cn = m->conditions->head; cn; cn = cn->next)
        if (condition_holds(static_cast<can_filter_condition *>(cn->data)))
            return true;
    return false;
}

// ------------------------------------------------------------ freeing

int destroy_channel(void *data, void *)
{
    can_filter_channel *ch = static_cast<can_filter_channel *>(data);
    // Frees from the leaves up: signals, then each condition's equations, then the message. The
    // hash nodes are still needed to reach the next message, so the hash itself goes only after
    // the loop.
    for (hashnode *mn = ch->messages->n; mn; mn = static_cast<hashnode *>(mn->hh.next)) {
        can_filter_message *m = static_cast<can_filter_message *>(mn->data);
        while (list_size(m->signals)) {
            can_filter_signal *s = static_cast<can_filter_signal *>(list_retrieve(m->signals, 1));
            octstr_destroy(s->name);
            sysbuf_put(s);
        }
        list_destroy(m->signals);
        while (list_size(m->conditions)) {
            can_filter_condition *cond =
                static_cast<can_filter_condition *>(list_retrieve(m->conditions, 1));
            while (list_size(cond->equations)) {
                can_filter_equation *eq =
                    static_cast<can_filter_equation *>(list_retrieve(cond->equations, 1));
                octstr_destroy(eq->sig_name);
                sysbuf_put(eq);
            }
            list_destroy(cond->equations);
            sysbuf_put(cond);
        }
        list_destroy(m->conditions);
        sysbuf_put(m);
    }
    hashlist_destroy(ch->messages);
    sysbuf_put(ch);
    return 0;
}

}  // namespace

// Takes effect for all filters at once; null brings back time_get_msec.
void can_filter_set_clock(uint64_t (*clock)())
{
    filter_clock = clock ? clock : time_get_msec;
}

// Returns null when the path is null, the file cannot be parsed or it does not fit the schema. The
// caller releases the result with can_filter_destroy, and p must stay usable as long as frames are
// processed.
can_msg_filter *can_filter_create(const char *path, signal_func handler, proc *p)
{
    if (!path)
        return nullptr;
    xml_context *ctx = xml_parser_create(path);
    if (!ctx) {
        log_info("can not parse can filter config file <%s>\n", path);
        return nullptr;
    }
    std::string schema = std::string(confpath) + "can_filter_config.xsd";
    if (xml_validate(ctx, schema.c_str()) != 0) {
        log_error("invalid can filter config file[%s]\n", path);
        xml_parser_destroy(ctx);
        return nullptr;
    }
    can_msg_filter *f = sysbuf_new<can_msg_filter>();
    f->channels = hashlist_create();
    f->signals = hashlist_create();
    // Handler and p must be set before the walk, since signal_elem copies them into each signal.
    f->sig_handler = handler;
    f->p = p;
    parse_ctx c{f, nullptr, nullptr, nullptr};
    xml_parser_process(ctx, root_procs, &c);
    xml_parser_destroy(ctx);
    hashlist_iter(f->channels, resolve_equation, f);
    return f;
}

can_filter_channel *can_filter_get_channel(can_msg_filter *filter, int chan)
{
    return filter ? static_cast<can_filter_channel *>(hashlist_find_int(filter->channels, chan))
                  : nullptr;
}

// True means the frame is to be kept. Signals are decoded and reported before the judging, because
// the conditions read the new values; the handler therefore also hears of frames that are then
// turned down. On a channel with captureall, a frame that fails its conditions, period or change
// test is kept all the same.
bool can_filter_process(can_msg_filter *filter, int chan, const struct can_frame *frame)
{
    if (!frame || !filter)
        return false;
    can_filter_channel *ch = can_filter_get_channel(filter, chan);
    if (!ch)
        return false;
    // The ID is compared whole, including flag bits: if an extended frame 0x18FEF100 still carries
    // CAN_EFF_FLAG, it is looked up as 0x98FEF100.
    uint32_t id = frame->can_id;
    can_filter_message *m =
        static_cast<can_filter_message *>(hashlist_find(ch->messages, &id, sizeof id));
    if (!m)
        return ch->captureall;
    uint64_t now = filter_clock();
    m->sig_timestamp = now;

    // Packs the data bytes into one word. Data 01 02 followed by zeros becomes 0x0201 in Intel
    // order and 0x0102000000000000 otherwise. All eight bytes go in whatever the frame's length
    // says.
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) {
        int b = filter->order ? 7 - i : i;
        value = value << 8 | frame->data[b];
    }
    for (node *sn = m->signals->head; sn; sn = sn->next) {
        can_filter_signal *s = static_cast<can_filter_signal *>(sn->data);
        uint64_t raw = (value >> s->shift) & s->mask;
        double num;
        // A set top bit is extended upwards: 8 bits of 0xFE become -2, and with factor 0.5 and
        // offset 10 the value is 9. A 64-bit signal needs no extension, as the cast alone gives
        // its sign.
        if (s->sign && s->bitlen < 64 && (raw >> (s->bitlen - 1)) & 1)
            num = static_cast<double>(static_cast<int64_t>(raw | ~s->mask));
        else if (s->sign)
            num = static_cast<double>(static_cast<int64_t>(raw));
        else
            num = static_cast<double>(raw);
        s->value = s->offset + num * s->factor;
        s->valid = 1;
        // The handler gets only the low 32 bits of the raw value, while the scaled value is
        // computed from all of them.
        if (s->handler)
            s->handler(s->p, s->name, static_cast<uint32_t>(raw), s->value);
    }

    if (m->sample_type == SAMPLE_TYPE_NONE)
        return ch->captureall;
    if (m->conditions->head && !conditions_hold(m))
        return ch->captureall;
    // The first frame to meet the conditions passes whatever the sample type, and sets the
    // starting point for the period and change tests.
    if (!m->received) {
        m->received = 1;
        m->msg_timestamp = now;
        m->last_val = value;
        return true;
    }
    switch (m->sample_type) {
    case SAMPLE_TYPE_NORMAL:
        return true;
    // With a period of 100 and the last pass at 1000, a frame at 1100 is still too early and one
    // at 1101 passes. Frames kept only through captureall do not restart the period.
    case SAMPLE_TYPE_PERIOD:
        // unsigned: a clock set backwards passes the next frame
        if (now - m->msg_timestamp > static_cast<uint64_t>(static_cast<int64_t>(m->msg_period))) {
            m->msg_timestamp = now;
            return true;
        }
        return ch->captureall;
    // Compares the whole payload, so a change in bits that belong to no signal counts as well.
    case SAMPLE_TYPE_ONCHANGE:
        if (value != m->last_val) {
            m->last_val = value;
            return true;
        }
        return ch->captureall;
    default:
        log_error("invalid sample type for can message [0x%x] on channle [%d].", m->id, chan);
        return false;
    }
}

void can_filter_destroy(can_msg_filter *filter)
{
    if (!filter)
        return;
    // The records are reached through the channel hash, so they are freed before it. Channel
    // pointers obtained from can_filter_get_channel are invalid from here on.
    hashlist_iter(filter->channels, destroy_channel, nullptr);
    hashlist_destroy(filter->channels);
    hashlist_destroy(filter->signals);
    sysbuf_put(filter);
}
