// The CAN capture proc.
#include "vehicle/can_in/can_in.h"

#include <strings.h>
#include <cerrno>
#include <cstring>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "vehicle/can_filter/can_filter.h"
#include "vehicle/spi/vyk_spi.h"

namespace {

const int reopen_ms = 1000;
// Both ends count: a power change visits channels 1, 2, 3 and 4, and a channel without a filter
// drops out in open_channel.
const int first_channel = 1, last_channel = 4;

const char *pname(proc *p)
{
    return octstr_get_cstr(p->name);
}

proc_can_in *me(proc *p)
{
    return static_cast<proc_can_in *>(p);
}

// Runs inside can_filter_process, so the record can take its time from c->tv, which
// can_in_pipe_readable sets from the frame just before.
void signal_post_func(proc *p, octstr *name, uint32_t raw, double value)
{
    event_record_t<EVENT_PROC_CAN_SIGNAL> rec{};
    rec.tv = me(p)->tv;
    rec.signal_name = name;
    rec.orig = raw;
    rec.value = value;
    proc_event_post<EVENT_PROC_CAN_SIGNAL>(p, rec);
}

void start_reopen(proc_can_in *c)
{
    // One timer serves all channels, and a running one is left alone so that a later failure does
    // not push the retry back: with channel 1 failing at 0 ms and channel 2 at 400 ms, both are
    // tried again at 1000 ms.
    if (!sys_timer_status(c->timer))
        sys_timer_start(c->timer, reopen_ms);
}

// Stops watching and closes a channel's pipe.
void drop_pipe(proc_can_in *c, can_channel *ch)
{
    if (ch->sock < 0)
        return;
    // The watch and the list entry go before the close, because the system may give the same
    // number to the next descriptor opened.
    proc_unregister_fd(c, ch->sock);
    hashlist_remove_int(c->sock_list, ch->sock);
    can_dev_spi_close(ch->sock);
    ch->sock = -1;
}

// Serves both power-on and the reopen timer, so it must accept a channel that already has a
// record, with or without an open pipe.
void open_channel(proc_can_in *c, int chan)
{
    can_filter_channel *fch = can_filter_get_channel(c->can_filter, chan);
    if (!fch) {
        log_info("proc[%s]: no filter for ext_can[%d]", pname(c), chan);
        return;
    }
    can_channel *ch = static_cast<can_channel *>(hashlist_find_int(c->channel_list, chan));
    if (!ch) {
        ch = sysbuf_new<can_channel>();
        ch->channel = chan;
        ch->sock = -1;
        hashlist_add_int(c->channel_list, ch, chan);
    }
    // Set before the open is tried: status 1 with sock -1 is how reopen_one recognises a channel
    // to retry.
    ch->status = 1;
    log_debug("proc[%s]: ext_can [%d] status[%d]", pname(c), chan, ch->status);
    if (ch->sock >= 0)
        return;
    int fd = can_dev_spi_open(chan);
    if (fd < 0) {
        log_error("proc[%s]: open ext_can [%d] failed [%s]", pname(c), chan, strerror(errno));
        ch->sock = -1;
        start_reopen(c);
        return;
    }
    ch->sock = fd;
    log_info("proc[%s]: open ext_can [%d] success, sock[%d]", pname(c), chan, fd);
    if (fch->captureall)
        log_debug("proc[%s]: ext_can [%d] captureall", pname(c), chan);
    // The list entry comes before the watch, since can_in_pipe_readable looks the channel up by
    // descriptor and closes a pipe it cannot find.
    hashlist_add_int(c->sock_list, ch, fd);
    event_record_t<EVENT_APP_APPSTATUS> st{};
    st.id = c->name;
    st.status = APP_STATUS_RUN;
    proc_event_post<EVENT_APP_APPSTATUS>(c, st);
    proc_register_fd(c, fd, can_in_pipe_readable);
}

void close_channel(proc_can_in *c, int chan)
{
    // Out of the list first, so a reopen timer still running after power-off finds no record to
    // open.
    can_channel *ch = static_cast<can_channel *>(hashlist_remove_int(c->channel_list, chan));
    if (!ch)
        return;
    log_info("proc[%s]: ext_can [%d] close.", pname(c), chan);
    drop_pipe(c, ch);
    sysbuf_put(ch);
}

int reopen_one(void *data, void *arg)
{
    proc_can_in *c = static_cast<proc_can_in *>(arg);
    can_channel *ch = static_cast<can_channel *>(data);
    if (ch->status && ch->sock < 0) {
        log_info("proc[%s]: try to reopen channel %d", pname(c), ch->channel);
        // The record is already in channel_list, so open_channel adds nothing to the list being
        // walked.
        open_channel(c, ch->channel);
    }
    return 0;
}

void reopen_timer_cb(void *data)
{
    proc_can_in *c = static_cast<proc_can_in *>(data);
    log_info("proc[%s]: reopen timer", pname(c));
    hashlist_iter(c->channel_list, reopen_one, c);
}

void on_powermode(event_record_t<EVENT_APP_POWERMODE> *e, proc *p)
{
    if (e)
        can_in_powermode(me(p), e->on);
}

// A repeated element replaces the earlier text, which is freed first.
const xml_proc *funcid_setting(xmlNodePtr node, void *data, void **)
{
    proc_can_in *c = me(static_cast<proc *>(data));
    octstr_destroy(c->funcid);
    c->funcid = xml_node_text(node);
    octstr_strip_blanks(c->funcid);
    return nullptr;
}

// The element is accepted, but its value is not read.
const xml_proc *timeout_setting(xmlNodePtr, void *, void **)
{
    return nullptr;
}

const xml_proc *signal_post_setting(xmlNodePtr node, void *data, void **)
{
    octstr *t = xml_node_text(node);
    octstr_strip_blanks(t);
    // Only "true", in any letter case and with blanks around it ignored, turns signal events on.
    me(static_cast<proc *>(data))->signal_post = octstr_str_case_compare(t, "true") == 0;
    octstr_destroy(t);
    return nullptr;
}

const xml_proc can_in_settings[] = {{"funcid", funcid_setting},
                                    {"timeout", timeout_setting},
                                    {"signal-post", signal_post_setting},
                                    {nullptr, nullptr}};

const xml_proc *can_in_get_xml_procs(proc *)
{
    return can_in_settings;
}

int can_in_prepare(proc *p)
{
    proc_can_in *c = me(p);
    // The transport's pipe lists carry no lock: both procs on one loop.
    if (!s_spi_ind || s_spi_ind->loop != p->loop) {
        log_error("proc[%s]: no spi link proc in loop of this proc", pname(p));
        return -1;
    }
    const char *model = get_car_model();
    // With model "m1" and funcid "a" the name ends in "m1a-can-in.xml"; with no model it is
    // "a-can-in.xml".
    octstr *path = octstr_format("%s%s%S-can-in.xml", confpath, model ? model : "", c->funcid);
    log_info("proc[%s]: config file is [%s]", pname(p), octstr_get_cstr(path));
    c->can_filter = can_filter_create(octstr_get_cstr(path),
                                      c->signal_post ? signal_post_func : nullptr, p);
    octstr_destroy(path);
    if (!c->can_filter) {
        log_error("proc[%s]: can filter create fail", pname(p));
        return -1;
    }
    // Timer and subscription wait until the filter exists, as a power-on event leads straight to a
    // lookup in it.
    c->timer = sys_timer_create(p, c, reopen_timer_cb);
    proc_event_subscribe<EVENT_APP_POWERMODE, on_powermode>(p);
    return 0;
}

const proc_ops can_in_ops = {can_in_prepare, nullptr, nullptr, can_in_get_xml_procs};

proc *proc_can_in_create()
{
    proc_can_in *c = sysbuf_new<proc_can_in>();
    c->ops = &can_in_ops;
    c->funcid = octstr_str_create("");
    c->sock_list = hashlist_create();
    c->channel_list = hashlist_create();
    return c;
}

proc_module_info can_in_info = {"proc-can-in", proc_can_in_create, nullptr, nullptr};

}  // namespace

void proc_module_can_in_register()
{
    proc_module_register(&can_in_info);
}

int can_in_pipe_readable(int fd, proc *p)
{
    proc_can_in *c = me(p);
    can_channel *ch = static_cast<can_channel *>(hashlist_find_int(c->sock_list, fd));
    struct can_frame frame;
    struct timeval tv;
    if (!ch || can_dev_spi_recv_withtime(fd, &tv, &frame) != 0) {
        log_error("proc[%s]: read ext_can pipe failed, close socket **%d**", pname(p), fd);
        if (ch) {
            drop_pipe(c, ch);
            start_reopen(c);
        } else {
            // The descriptor has no channel record here, so there is nothing to retry: it is only
            // unwatched and closed.
            proc_unregister_fd(p, fd);
            can_dev_spi_close(fd);
        }
        return 0;
    }
    c->tv = tv;
    // A refused frame ends here, but its signals have already been posted from inside the call.
    if (!can_filter_process(c->can_filter, ch->channel, &frame))
        return 0;
    event_record_t<EVENT_PROC_CAN_DATA> rec{};
    rec.data.type = 0;
    rec.data.chan = static_cast<uint32_t>(ch->channel);
    rec.data.id = frame.can_id;
    // Eight bytes are taken whatever length the frame states, so a reader of the event cannot tell
    // a short frame by its data.
    rec.data.data = octstr_create(frame.data, 8);
    rec.data.tv = tv;
    proc_event_post<EVENT_PROC_CAN_DATA>(p, rec);
    // The bytes belong to this function and are freed as soon as the post returns.
    octstr_destroy(rec.data.data);
    return 0;
}

void can_in_powermode(proc_can_in *c, int on)
{
    // Only off and on: a repeated "on" of another value must not open the
    // channels twice.
    on = on != 0;
    if (on == c->powermode)
        return;
    c->powermode = on;
    for (int chan = first_channel; chan <= last_channel; chan++) {
        if (on)
            open_channel(c, chan);
        else
            close_channel(c, chan);
    }
}
