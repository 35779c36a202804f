// The CAN send proc.
#include "vehicle/cansend/cansend.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "vehicle/can/can.h"

using cansend::can_channel;
using cansend::equation_info;
using cansend::send_group;

namespace {

// The wait between a failed socket open and the next attempt. One timer serves all channels of a
// proc, so this is also the pace at which every missing socket is retried.
const int reopen_ms = 5000;
const int min_interval = 10;
// The parsed tree costs several times the file's size in pool buffers: a
// file far beyond any real send file must not exhaust the pool.
const long max_file_bytes = 256 * 1024;
// Used twice: as the key that marks a remote-command group in the send file, and as the entry of
// signal_list under which read_group files such groups.
const char remote_key[] = "remote-cmd";

int layer_open(int ifindex)
{
    return can_raw_open(ifindex);
}

int layer_send(int sock, const struct can_frame *frame)
{
    return ::can_send(sock, frame);
}

void layer_close(int sock)
{
    close(sock);
}

const can_send_io layer_io = {layer_open, layer_send, layer_close};
// Shared by all procs in the process. A socket is closed through whichever table is current at
// that moment, so swapping tables while sockets are open hands them to the other table's close.
const can_send_io *io = &layer_io;

const char *pname(proc *p)
{
    return octstr_get_cstr(p->name);
}

proc_can_send *me(proc *p)
{
    return static_cast<proc_can_send *>(p);
}

// ------------------------------------------------------------ conditions

int eq_result(equation_info *eq, bool r)
{
    // Flips the outcome when invert is set: with "left" and val1 10, a value of 12 gives 0, or 1
    // when inverted.
    return (eq->f.invert ? !r : r) ? 1 : 0;
}

int eq_between(equation_info *eq, double v)
{
    // Both ends are exclusive: with val1 10 and val2 20, the values 10 and 20 themselves fail, and
    // inverted they pass.
    return eq_result(eq, eq->val1 < v && v < eq->val2);
}

int eq_left(equation_info *eq, double v)
{
    return eq_result(eq, v < eq->val1);
}

int eq_right(equation_info *eq, double v)
{
    return eq_result(eq, v > eq->val1);
}

int eq_equal(equation_info *eq, double v)
{
    // An exact comparison of doubles without tolerance, so it suits values that decode to exactly
    // val1, such as states and whole numbers.
    return eq_result(eq, v == eq->val1);
}

// The previous value is kept in val1; invert does not apply.
int eq_change(equation_info *eq, double v)
{
    // The received bit makes the first value count as a change even when it equals the 0 that val1
    // starts with.
    bool r = !eq->f.received || v != eq->val1;
    eq->f.received = 1;
    eq->val1 = v;
    return r ? 1 : 0;
}

// A type added here also depends on read_condition, which demands val1 for everything but "change"
// and val2 just for "between".
const struct {
    const char *name;
    cansend::equation_handler func;
} equation_types[] = {
    {"between", eq_between}, {"left", eq_left},     {"right", eq_right},
    {"equal", eq_equal},     {"change", eq_change},
};

// ------------------------------------------------------------- sockets

void start_reopen(proc_can_send *c)
{
    // A timer already running is left alone, so a second channel failing does not push back the
    // retry of the first. The timer is null until prepare has created it.
    if (c->timer && !sys_timer_status(c->timer))
        sys_timer_start(c->timer, reopen_ms);
}

void open_socket(proc_can_send *c, can_channel *ch)
{
    // A failure leaves sock at -1 and arms the reopen timer, whose callback comes back here
    // through open_missing. A channel that keeps failing is thus retried every 5 seconds.
    int fd = io->open(ch->ifindex);
    if (fd < 0) {
        log_error("proc[%s]: open socket can ifindex[%d] failed", pname(c), ch->ifindex);
        ch->sock = -1;
        start_reopen(c);
        return;
    }
    ch->sock = fd;
    log_info("proc[%s]: open socket success, can channel [%d] sock [[%d]]", pname(c), ch->channel,
             fd);
}

void close_socket(proc_can_send *c, can_channel *ch)
{
    // Makes closing repeatable: the power, configuration and status handlers may each close a
    // channel that another has closed already.
    if (ch->sock < 0)
        return;
    log_info("proc[%s]:  close socket **%d**", pname(c), ch->sock);
    io->close(ch->sock);
    ch->sock = -1;
}

int open_missing(void *data, void *arg)
{
    can_channel *ch = static_cast<can_channel *>(data);
    if (ch->sock < 0)
        open_socket(static_cast<proc_can_send *>(arg), ch);
    return 0;
}

int close_one(void *data, void *arg)
{
    close_socket(static_cast<proc_can_send *>(arg), static_cast<can_channel *>(data));
    return 0;
}

void reopen_timer_cb(void *data)
{
    // Walks all channels, not just the one that failed; those with a socket are skipped. A new
    // failure during the walk re-arms this one-shot timer.
    proc_can_send *c = static_cast<proc_can_send *>(data);
    hashlist_iter(c->channel_list, open_missing, c);
}

// -------------------------------------------------------------- groups

void group_start(send_group *g)
{
    // An empty list is possible: when the first frame of a group is bad, read_group still keeps
    // the group without frames.
    if (!g->send_list || list_size(g->send_list) == 0) {
        log_warning("proc can send: diagnose list is NULL!");
        return;
    }
    // A non-null node is what marks the group as sending. Starting a group that is already sending
    // rewinds it to the first frame and to round zero.
    g->node = g->send_list->head;
    g->cur_times = 0;
    // The first frame goes out from the timer callback 1 ms later, not from the event handler that
    // started the group. A group read without a loop has no timer.
    if (g->timer)
        sys_timer_start(g->timer, 1);
    log_info("proc can send: group send start");
}

void group_stop(send_group *g)
{
    if (g->timer)
        sys_timer_stop(g->timer);
    // Returns the group to idle, so on_can_signal evaluates it again. last_eq_result is kept: a
    // condition that held before the stop must fail once before it can start the group.
    g->node = nullptr;
}

void group_timer_cb(void *data)
{
    send_group *g = static_cast<send_group *>(data);
    if (!g->node)
        return;
    cansend::can_send *s = static_cast<cansend::can_send *>(g->node->data);
    // Re-armed before the channel is checked, so the group keeps ticking while its channel is
    // away. The interval is the wait after this frame: with A at 20 ms and B at 50 ms, A goes at
    // 0, B at 20 and A again at 70.
    sys_timer_start(g->timer, s->interval);
    can_channel *ch = static_cast<can_channel *>(hashlist_find_int(g->channel_list, s->channel));
    // No channel or no socket: the same frame again after its interval.
    if (!ch || ch->sock < 0)
        return;
    // The result is not looked at; the sequence moves on to the next frame either way.
    io->send(ch->sock, &s->frame);
    g->node = g->node->next;
    if (g->node)
        return;
    // The end of the list completes a round. With three frames and times 2, the sixth frame stops
    // the timer, and node, already null here, leaves the group idle. With times 0 the test is
    // skipped and the rounds go on until group_stop.
    g->cur_times++;
    if (g->times && g->cur_times >= g->times) {
        sys_timer_stop(g->timer);
        return;
    }
    g->node = g->send_list->head;
}

list *group_list(proc_can_send *c, const octstr *key)
{
    return static_cast<list *>(
        hashlist_find(c->signal_list, octstr_get_cstr(key), octstr_len(key)));
}

int stop_group_list(void *data, void *)
{
    list *l = static_cast<list *>(data);
    for (node *n = l->head; n; n = n->next)
        group_stop(static_cast<send_group *>(n->data));
    return 0;
}

void stop_all(proc_can_send *c)
{
    hashlist_iter(c->signal_list, stop_group_list, nullptr);
}

void free_group(send_group *g)
{
    // The timer goes first because its callback data is the group freed below. channel_list
    // belongs to the proc and is left alone.
    if (g->timer)
        sys_timer_destroy(g->timer);
    // Null when read_group gave the group up before creating its frame list.
    if (g->send_list) {
        while (void *s = list_retrieve(g->send_list, 1))
            sysbuf_put(s);
        list_destroy(g->send_list);
    }
    octstr_destroy(g->eq.type);
    sysbuf_put(g);
}

int free_group_list(void *data, void *)
{
    list *l = static_cast<list *>(data);
    while (void *g = list_retrieve(l, 1))
        free_group(static_cast<send_group *>(g));
    list_destroy(l);
    return 0;
}

// The identifiers each proc's loaded groups send, kept for those who must
// keep off them (the OTA client's links) and read from their loops.
std::mutex ids_lock;
// Copies of the identifiers, guarded by ids_lock, so that a reader on another loop does not walk
// lists which the owning proc may be freeing.
std::map<const proc_can_send *, std::vector<canid_t>> sent_ids;

int collect_ids(void *data, void *arg)
{
    // Identifiers keep the extended flag as stored in can_id, and one sent by several frames is
    // listed several times.
    auto *out = static_cast<std::vector<canid_t> *>(arg);
    for (node *n = static_cast<list *>(data)->head; n; n = n->next) {
        auto *g = static_cast<send_group *>(n->data);
        for (node *f = g->send_list ? g->send_list->head : nullptr; f; f = f->next)
            out->push_back(static_cast<cansend::can_send *>(f->data)->frame.can_id);
    }
    return 0;
}

void publish_ids(proc_can_send *p)
{
    // The vector is filled before the lock is taken, so readers wait just for the map update. A
    // proc without frames loses its entry.
    std::vector<canid_t> ids;
    hashlist_iter(p->signal_list, collect_ids, &ids);
    std::lock_guard<std::mutex> g(ids_lock);
    if (ids.empty())
        sent_ids.erase(p);
    else
        sent_ids[p] = std::move(ids);
}

// Remote-command groups on when the stored command is not "false".
void start_remote(proc_can_send *c)
{
    // Runs after a send file is loaded, at start and after a configuration update, so that a
    // remote command given earlier carries over to the freshly read groups, which all begin idle.
    list *l = static_cast<list *>(hashlist_find_string(c->signal_list, remote_key));
    if (!l)
        return;
    octstr *v = config_manager_get_value(octstr_imm("remote-cmd.torque-limit"));
    // No stored command leaves the groups off, whereas any stored text other than "false", such as
    // "1", switches them on.
    if (!v)
        return;
    bool on = octstr_str_case_compare(v, "false") != 0;
    octstr_destroy(v);
    if (!on)
        return;
    for (node *n = l->head; n; n = n->next) {
        log_info("proc[%s]: remote cmd start send message", pname(c));
        group_start(static_cast<send_group *>(n->data));
    }
}

// ---------------------------------------------------------- send file

bool is_true(const octstr *v)
{
    return v && octstr_str_case_compare(v, "true") == 0;
}

// A frame name: hexadecimal only, an identifier up to 0x7FF or the extended
// flag with 29 bits; other flags make no frame this proc may send.
bool frame_id(const octstr *name, canid_t *id)
{
    // The "0x" prefix is optional. At most eight digits are taken, which is what fits the 32 bits
    // of v, so the shifts below lose nothing.
    const char *s = octstr_get_cstr(name);
    int len = octstr_len(name);
    int i = 0;
    if (len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        i = 2;
    if (i == len || len - i > 8)
        return false;
    uint32_t v = 0;
    for (; i < len; i++) {
        char ch = s[i];
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    // Up to 0x7FF passes as a standard identifier. Above that the extended flag must be written
    // out: 0x98FEF100 passes, while 0x18FEF100 fails for want of the flag. 0x40000123 fails too,
    // because a remaining flag bit exceeds the 29-bit mask.
    if (v > CAN_SFF_MASK && ((v & ~CAN_EFF_FLAG) > CAN_EFF_MASK || !(v & CAN_EFF_FLAG)))
        return false;
    *id = v;
    return true;
}

// Carries the group under construction through the single argument that the configuration walk
// passes to read_frame.
struct frame_walk {
    proc_can_send *c;
    send_group *g;
};

// One frame; non-zero (a bad frame) ends the reading of the group's frames.
int read_frame(octstr *name, void *value, void *arg)
{
    frame_walk *w = static_cast<frame_walk *>(arg);
    config_array *a = static_cast<config_array *>(value);
    canid_t id = 0;
    if (!frame_id(name, &id)) {
        log_error("proc can send: message name [%s] is not a can id", octstr_get_cstr(name));
        return 1;
    }
    int channel = 0, interval = 0;
    if (config_get_value_int(a, octstr_imm("channel"), &channel) != 0) {
        log_error("proc can send: cann't get channel config");
        return 1;
    }
    if (config_get_value_int(a, octstr_imm("interval"), &interval) != 0) {
        log_error("proc can send: cann't get interval config");
        return 1;
    }
    // Raised, not rejected: 3, 0 and negative values all become 10. group_timer_cb re-arms with
    // this number, so the floor bounds how often one group can send.
    if (interval < min_interval) {
        log_warning("proc can send: interval [%d] value is wrong, set to 10", interval);
        interval = min_interval;
    }
    octstr *data = config_get_value(a, octstr_imm("data"));
    if (!data) {
        log_error("proc can send: cann't get send data config");
        return 1;
    }
    octstr_strip_blanks(data);
    // Converts in place, two digits to a byte, so the length read next counts bytes: "0A1B2C"
    // becomes 3.
    if (octstr_hex_to_binary(data) != 0) {
        log_error("proc can send: transfer data type from hex to binary fail!");
        octstr_destroy(data);
        return 1;
    }
    int len = octstr_len(data);
    // Bounds the copy into frame.data below: 8 bytes, or 16 hexadecimal digits, are the most a
    // classic CAN frame holds.
    if (len > CAN_MAX_DLEN) {
        log_error("proc can send:  send data len [%d] config error", len);
        octstr_destroy(data);
        return 1;
    }
    cansend::can_send *s = sysbuf_new<cansend::can_send>();
    s->channel = channel;
    s->interval = interval;
    s->frame.can_id = id;
    s->frame.len = static_cast<uint8_t>(len);
    // Empty data is accepted and gives a frame of length 0.
    if (len)
        memcpy(s->frame.data, octstr_get_cstr(data), static_cast<size_t>(len));
    octstr_destroy(data);
    // From here the group's list owns the frame, and free_group releases it.
    list_append(w->g->send_list, s);
    return 0;
}

// The condition keys of a signal group; the key to list it under, or null
// (logged) when one is missing or bad.
octstr *read_condition(proc_can_send *c, config_array *a, send_group *g)
{
    // On success sig passes to the caller, who destroys it; each error path after this one has to
    // destroy it here.
    octstr *sig = config_get_value(a, octstr_imm("condition.signal"));
    if (!sig) {
        log_error("proc[%s]: can't get signal name of the condition", pname(c));
        return nullptr;
    }
    octstr *type = config_get_value(a, octstr_imm("condition.type"));
    if (!type) {
        log_info("proc[%s]: can't get condition type", pname(c));
        octstr_destroy(sig);
        return nullptr;
    }
    octstr_strip_blanks(type);
    // The group owns the type from now on, so the error paths below leave it to free_group.
    g->eq.type = type;
    g->eq_handler = cansend::equation_handler_of(octstr_get_cstr(type));
    // The length check catches a zero byte inside the text. The name lookup stops at such a byte
    // and would take "left" followed by a zero and more text for a plain "left".
    if (!g->eq_handler || static_cast<int>(strlen(octstr_get_cstr(type))) != octstr_len(type)) {
        g->eq_handler = nullptr;
        log_error("proc can send: unsupported condition.type");
        octstr_destroy(sig);
        return nullptr;
    }
    bool change = octstr_str_case_compare(type, "change") == 0;
    if (!change && config_get_value_double(a, octstr_imm("condition.val1"), &g->eq.val1) != 0) {
        log_error("proc[%s]: can't get val1 for the condition", pname(c));
        octstr_destroy(sig);
        return nullptr;
    }
    if (octstr_str_case_compare(type, "between") == 0 &&
        config_get_value_double(a, octstr_imm("condition.val2"), &g->eq.val2) != 0) {
        log_error("proc[%s]: can't get val2 for the condition", pname(c));
        octstr_destroy(sig);
        return nullptr;
    }
    if (change)
        g->eq.val1 = 0;
    octstr *inv = config_get_value(a, octstr_imm("condition.invert"));
    if (inv)
        octstr_strip_blanks(inv);
    // A missing condition.invert counts as false, as does any text other than "true".
    g->eq.f.invert = is_true(inv) ? 1 : 0;
    octstr_destroy(inv);
    return sig;
}

// One group; non-zero (a bad group, dropped) stops the reading of the file.
int read_group(octstr *name, void *value, void *arg)
{
    proc_can_send *c = static_cast<proc_can_send *>(arg);
    config_array *a = static_cast<config_array *>(value);
    send_group *g = sysbuf_new<send_group>();
    // Copies the pointer, so the proc's channel_list has to exist before a send file is read; the
    // send timer finds its channels through it.
    g->channel_list = c->channel_list;
    octstr *key = nullptr;
    octstr *remote = config_get_value(a, octstr_imm(remote_key));
    if (remote)
        octstr_strip_blanks(remote);
    // Such a group needs no condition keys. Its eq_handler stays unset, which makes on_can_signal
    // pass over it even if a signal carries the same name as the key.
    if (is_true(remote)) {
        log_info("proc[%s]: find remote-cmd config", pname(c));
        key = octstr_str_create(remote_key);
    } else {
        key = read_condition(c, a, g);
    }
    octstr_destroy(remote);
    config_array *msg = nullptr;
    // A null key stands for failure in this chain: a step that fails destroys the key and clears
    // it, the later steps are skipped, and the cleanup below is shared.
    if (key && config_get_value_int(a, octstr_imm("times"), &g->times) != 0) {
        log_error("proc[%s]: can't get diagnose times", pname(c));
        octstr_destroy(key);
        key = nullptr;
    }
    if (key && !(msg = config_get_config_array(a, octstr_imm("message")))) {
        log_error("proc[%s]: can't find message config node", pname(c));
        octstr_destroy(key);
        key = nullptr;
    }
    if (!key) {
        log_error("proc[%s]: failed to parse config [%s].", pname(c), octstr_get_cstr(name));
        free_group(g);
        return 1;
    }
    g->send_list = list_create();
    frame_walk w{c, g};
    // The result is ignored, so a bad frame shortens the group without dropping it: if the third
    // of four frames is bad, the first two are sent.
    config_get_array_iter(msg, read_frame, &w);
    if (c->loop)
        g->timer = sys_timer_create(c, g, group_timer_cb);
    list *l = group_list(c, key);
    // Several groups may wait on the same signal. They share one list under its name, and each
    // keeps its own condition and timer.
    if (!l) {
        l = list_create();
        hashlist_add(c->signal_list, l, octstr_get_cstr(key), octstr_len(key));
    }
    list_append(l, g);
    octstr_destroy(key);
    return 0;
}

// -------------------------------------------------------------- events

void on_can_signal(event_record_t<EVENT_PROC_CAN_SIGNAL> *e, proc *p)
{
    if (!e || !e->signal_name)
        return;
    list *l = group_list(me(p), e->signal_name);
    if (!l)
        return;
    for (node *n = l->head; n; n = n->next) {
        send_group *g = static_cast<send_group *>(n->data);
        // A sending group is not evaluated.
        if (g->node || !g->eq_handler)
            continue;
        // Starts on the rising edge. With "right" and val1 50, the values 40 then 60 start the
        // group; once it has finished, 70 does nothing, and it takes a 30 followed by an 80 to
        // start it again. Changes during sending go unseen, since last_eq_result is not updated
        // then.
        int r = g->eq_handler(&g->eq, e->value);
        if (r && r != g->last_eq_result)
            group_start(g);
        g->last_eq_result = r;
    }
}

void on_remote_cmd(event_record_t<EVENT_PROC_REMOTE_CMD> *e, proc *p)
{
    if (!e)
        return;
    proc_can_send *c = me(p);
    // Stored before the groups are looked up, so the command is kept for start_remote even when
    // the present file has no remote-command group.
    config_manager_set_value(octstr_imm("remote-cmd.torque-limit"),
                             octstr_imm(e->torque_limit ? "true" : "false"));
    list *l = static_cast<list *>(hashlist_find_string(c->signal_list, remote_key));
    if (!l)
        return;
    log_info("proc[%s]: find remote  cmd", pname(c));
    for (node *n = l->head; n; n = n->next) {
        send_group *g = static_cast<send_group *>(n->data);
        if (e->torque_limit) {
            group_start(g);
        } else {
            log_info("proc can send: group send stop");
            group_stop(g);
        }
    }
}

void on_can_status(event_record_t<EVENT_APP_CAN_STATUS> *e, proc *p)
{
    if (!e)
        return;
    proc_can_send *c = me(p);
    // Null for a channel not yet reported as normal or already removed; the cases below treat that
    // differently.
    can_channel *ch = static_cast<can_channel *>(hashlist_find_int(c->channel_list, e->channel));
    switch (e->status) {
    case CAN_STATUS_LISTEN_ONLY:
    case CAN_STATUS_BUSOFF:
    case CAN_STATUS_DISABLE:
        if (!ch)
            return;
        log_info("proc[%s]: can status [%d]!", pname(c), e->status);
        // The order matters: the socket number lives in the record, and the record must leave the
        // list before it is freed. Groups look channels up by number at each tick, so they hold no
        // pointer to it and simply repeat their frame until the channel returns.
        close_socket(c, ch);
        hashlist_remove_int(c->channel_list, e->channel);
        sysbuf_put(ch);
        return;
    case CAN_STATUS_NORMAL:
        // A record left from before (after a bus error) is reused.
        if (!ch) {
            ch = sysbuf_new<can_channel>();
            if (!ch) {
                log_error("proc[%s]: cann't get buffer!", pname(c));
                return;
            }
            ch->channel = e->channel;
            ch->sock = -1;
            log_info("proc[%s]: add channel [%d] before", pname(c), e->channel);
            hashlist_add_int(c->channel_list, ch, e->channel);
        }
        // Refreshed on every normal report, so that a later open uses the current index. A socket
        // that is already open is kept as it is.
        ch->ifindex = e->ifindex;
        if (ch->sock < 0)
            open_socket(c, ch);
        return;
    default:
        return;
    }
}

void on_powermode(event_record_t<EVENT_APP_POWERMODE> *e, proc *p)
{
    if (!e)
        return;
    proc_can_send *c = me(p);
    // A repeated report of the same mode does nothing; otherwise each repeated "off" would stop
    // groups that had been started since.
    if (e->on == c->powermode)
        return;
    c->powermode = e->on;
    if (e->on) {
        hashlist_iter(c->channel_list, open_missing, c);
        return;
    }
    hashlist_iter(c->channel_list, close_one, c);
    // Idle, not just paused: the next trigger starts each group afresh.
    stop_all(c);
}

octstr *send_file(proc_can_send *c)
{
    // The caller owns the returned string.
    return octstr_format("%s%S-can-out.xml", confpath, c->funcid);
}

void on_cfg_up(event_record_t<EVENT_PROC_CFG_UP> *e, proc *p)
{
    proc_can_send *c = me(p);
    if (!e || !e->funcname || octstr_compare(e->funcname, c->funcid) != 0)
        return;
    log_info("proc[%s]: cfg update event received!", pname(c));
    // The old groups have to be gone before the new file is read, because read_group appends to
    // whatever lists signal_list already holds and both sets would then send.
    hashlist_iter(c->channel_list, close_one, c);
    stop_all(c);
    can_send_free_groups(c);
    octstr *path = send_file(c);
    int r = can_send_read_file(c, octstr_get_cstr(path));
    octstr_destroy(path);
    // After a failed read no groups are loaded, and the handler leaves before it reopens the
    // sockets closed above.
    if (r != 0) {
        log_error("proc[%s]: parse send config fail, proc do nothing", pname(c));
        return;
    }
    start_remote(c);
    hashlist_iter(c->channel_list, open_missing, c);
    log_info("proc[%s]: get new config success!", pname(c));
}

void on_suspend(event *, proc *) {}
void on_resume(event *, proc *) {}

// ------------------------------------------------------------------ proc

const xml_proc *funcid_setting(xmlNodePtr node, void *data, void **)
{
    proc_can_send *c = me(static_cast<proc *>(data));
    // Replaces the empty string set at creation, or an earlier setting: the last funcid wins.
    octstr_destroy(c->funcid);
    c->funcid = xml_node_text(node);
    octstr_strip_blanks(c->funcid);
    return nullptr;
}

const xml_proc can_send_settings[] = {{"funcid", funcid_setting}, {nullptr, nullptr}};

const xml_proc *can_send_get_xml_procs(proc *)
{
    return can_send_settings;
}

int can_send_prepare(proc *p)
{
    proc_can_send *c = me(p);
    // Must come before the file is read, since each group copies this pointer.
    c->channel_list = hashlist_create();
    octstr *path = send_file(c);
    log_info("proc[%s]: config file is [%s]", pname(p), octstr_get_cstr(path));
    int r = can_send_read_file(c, octstr_get_cstr(path));
    octstr_destroy(path);
    // Fails before the reopen timer and the subscriptions exist, so a proc without a readable send
    // file receives none of these events.
    if (r != 0) {
        log_error("proc[%s]: parse send config fail", pname(p));
        return -1;
    }
    // No channel is known yet. The groups tick, but hold their first frame until on_can_status has
    // added the channel and opened its socket.
    start_remote(c);
    // Created ahead of the subscriptions, because a status event can lead to a failed open that
    // needs this timer.
    c->timer = sys_timer_create(p, c, reopen_timer_cb);
    proc_event_subscribe<EVENT_PROC_CAN_SIGNAL, on_can_signal>(p);
    proc_event_subscribe<EVENT_PROC_REMOTE_CMD, on_remote_cmd>(p);
    proc_event_subscribe<EVENT_APP_CAN_STATUS, on_can_status>(p);
    proc_event_subscribe<EVENT_APP_POWERMODE, on_powermode>(p);
    proc_event_subscribe<EVENT_PROC_CFG_UP, on_cfg_up>(p);
    proc_event_subscribe<EVENT_APP_SUSPEND, on_suspend>(p);
    proc_event_subscribe<EVENT_APP_RESUME, on_resume>(p);
    return 0;
}

const proc_ops can_send_ops = {can_send_prepare, nullptr, nullptr, can_send_get_xml_procs};

proc *proc_can_send_create()
{
    proc_can_send *c = sysbuf_new<proc_can_send>();
    c->ops = &can_send_ops;
    // Gives send_file and on_cfg_up a string to work with even when the settings name no funcid.
    c->funcid = octstr_str_create("");
    c->signal_list = hashlist_create();
    return c;
}

proc_module_info can_send_info = {"proc-can-send", proc_can_send_create, nullptr, nullptr};

}  // namespace

cansend::equation_handler cansend::equation_handler_of(const char *type)
{
    // A plain search that ignores letter case; a null type matches nothing.
    for (const auto &t : equation_types)
        if (type && strcasecmp(type, t.name) == 0)
            return t.func;
    return nullptr;
}

void proc_module_can_send_register()
{
    proc_module_register(&can_send_info);
}

int can_send_read_file(proc_can_send *p, const char *file)
{
    struct stat st;
    // A failing stat is not an error here: the file then goes on to config_array_create, which
    // decides. A file of exactly 262144 bytes is still accepted.
    if (stat(file, &st) == 0 && st.st_size > max_file_bytes) {
        log_error("proc[%s]: send file [%s] too large [%ld]", pname(p), file,
                  static_cast<long>(st.st_size));
        return -1;
    }
    config_array *root = config_array_create(file);
    if (!root)
        return -1;
    // A bad group ends the walk, but the groups before it stay loaded and the function still
    // returns 0.
    config_get_array_iter(root, read_group, p);
    config_array_destroy(root);
    publish_ids(p);
    return 0;
}

void can_send_free_groups(proc_can_send *p)
{
    hashlist_remove_iter(p->signal_list, free_group_list, nullptr);
    // With signal_list empty this withdraws the proc's identifiers, so can_send_frame_ids stops
    // reporting frames that are no longer sent.
    publish_ids(p);
}

std::vector<uint32_t> can_send_frame_ids()
{
    std::lock_guard<std::mutex> g(ids_lock);
    // The caller gets its own copy, made under the lock. An identifier used by several frames or
    // procs appears more than once.
    std::vector<uint32_t> out;
    for (const auto &e : sent_ids)
        out.insert(out.end(), e.second.begin(), e.second.end());
    return out;
}

void can_send_set_io(const can_send_io *replacement)
{
    io = replacement ? replacement : &layer_io;
}
