// The CAN channel manager. Every handler runs on loop "main", where a post
// reaches this loop's handlers at once: a user's answer to a state report
// (and the power manager's request it may cause) runs inside our post. So
// every step records its state before it posts, and checks it again after.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "vehicle/can/can.h"
#include "vehicle/can/ip_cmd.h"
#include "vehicle/canmanager/canmanager.h"

namespace {

const char sysfs_net_dir[] = "/sys/class/net/";
const char module_name[] = "canmanager";
// The two defaults apply to a new channel record and to the settings read at switch-on.
constexpr int CAN_DEFAULT_BITRATE = 250000;
constexpr int CAN_DEFAULT_BUSOFF_RESET = 200;
// Appears only in the log texts of switch_on and switch_off; it does not choose a channel.
constexpr int CAN_START_CHANNEL_LOG = 3;

const char *mname(module_canmanager *cm)
{
    return cm && cm->name ? cm->name : module_name;
}

// A sysfs value as a whole decimal number (surrounding blanks and the line
// end allowed): 0 or -1.
int read_sysfs_number(const char *path, int *out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_error("open file %s fail", path);
        return -1;
    }
    // One byte is kept back for the terminating zero written after the read.
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n > 0) {
        buf[n] = '\0';
        char *p = buf;
        while (*p == ' ' || *p == '\t')
            p++;
        char *end = p;
        errno = 0;
        // The digit test refuses a sign, which strtol would accept: "-1" leaves end at p and fails
        // below.
        long v = (*p >= '0' && *p <= '9') ? strtol(p, &end, 10) : 0;
        while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
            end++;
        // "12\n" gives 12, while "12a" stops at the letter and "0x10" at the x, so both are
        // refused. The upper bound keeps the cast to int exact.
        if (end != p && *end == '\0' && errno == 0 && v <= 0x7fffffff) {
            *out = static_cast<int>(v);
            return 0;
        }
    }
    log_error("read file %s fail", path);
    return -1;
}

void chan_timer_cb(void *data);
void chan_bus_chk_cb(void *data);
void err_handler(int fd, void *data);
void listen_handler(int fd, void *data);

can_chan_info *chan_new(module_canmanager *cm, int ifindex, int channel)
{
    can_chan_info *c = sysbuf_new<can_chan_info>();
    if (!c)
        return nullptr;
    // -1 means no socket; open_socket and close_socket both decide by it, so it must be set before
    // either can run.
    c->fd = -1;
    c->ifindex = ifindex;
    c->channel = channel;
    c->bitrate = CAN_DEFAULT_BITRATE;
    c->status = CAN_STATUS_DISABLE;
    c->busoff_reset = CAN_DEFAULT_BUSOFF_RESET;
    c->first_start = -1;
    c->cm = cm;
    c->bus_chk_timer = sys_timer_create(nullptr, c, chan_bus_chk_cb);
    c->timer_restart = sys_timer_create(nullptr, c, chan_timer_cb);
    return c;
}

// Handlers run before event_post returns and may switch the channels off or on, so a caller must
// read c->status and can_started afresh afterwards.
void post_status(can_chan_info *c)
{
    event_app_can_status st{};
    st.channel = c->channel;
    st.ifindex = c->ifindex;
    st.status = c->status;
    st.j1939_sa = c->j1939_sa;
    event_post<EVENT_APP_CAN_STATUS>(st);
}

// Stops watching the channel's socket, closes it and forgets it.
void close_socket(can_chan_info *c)
{
    if (c->fd < 0)
        return;
    int fd = c->fd;
    // Forgotten before the rest, so the record never names a descriptor that is being closed. The
    // watch is removed before close, after which the number may be reused.
    c->fd = -1;
    mainloop_unregister_fd(fd);
    hashlist_remove_int(c->cm->fd_list, fd);
    close(fd);
}

// The one timer of a channel serves failed bring-ups, bus-off and bus-error pauses and failed
// sockets alike; chan_timer_cb tells them apart by retry and then by status.
void arm_restart(can_chan_info *c, int ms)
{
    sys_timer_start(c->timer_restart, ms);
}

// The buffer must hold IF_NAMESIZE bytes, as if_indextoname requires. The name is looked up by
// index on each use, so a renamed interface is still found.
bool ifname_of(can_chan_info *c, char *ifname)
{
    if (if_indextoname(static_cast<unsigned>(c->ifindex), ifname))
        return true;
    log_error("module[%s]: failed to get ifname for ifindex[%d]", mname(c->cm), c->ifindex);
    return false;
}

// Opens the socket the channel's state asks for: error frames only in
// normal mode, every frame in listen-only mode, none otherwise.
void open_socket(can_chan_info *c)
{
    // An open socket is kept together with its handler, so a caller changing mode must call
    // close_socket first; otherwise the old filter and handler would stay in place.
    if (c->fd >= 0)
        return;
    bool normal = c->status == CAN_STATUS_NORMAL;
    if (!normal && c->status != CAN_STATUS_LISTEN_ONLY)
        return;
    int fd = can_raw_open(c->ifindex);
    if (fd < 0) {
        log_error("module[%s]: open socket can fail", mname(c->cm));
        // The status stays as it is and retry is none, so the timer comes back to open_socket
        // alone and does not bring the interface up again.
        arm_restart(c, CAN_RESTART_FAIL_MS);
        return;
    }
    int r = normal ? can_set_err_filter(fd, CAN_MANAGER_ERR_MASK) : can_set_recv_all(fd);
    if (r == 0)
        r = mainloop_register_fd(fd, normal ? err_handler : listen_handler, c);
    if (r != 0) {
        // The descriptor is not yet in c->fd or fd_list, so it is closed directly; close_socket
        // would find nothing to do.
        close(fd);
        log_error("module[%s]: open socket can fail", mname(c->cm));
        arm_restart(c, CAN_RESTART_FAIL_MS);
        return;
    }
    c->fd = fd;
    hashlist_add_int(c->cm->fd_list, c, fd);
}

// The full bring-up, in normal mode: 0, or -1 with the retry armed.
int bring_up(can_chan_info *c)
{
    module_canmanager *cm = c->cm;
    char ifname[IF_NAMESIZE] = {0};
    c->first_start = 0;
    bool named = ifname_of(c, ifname);
    if (!named || can_dev_up(ifname, c->bitrate, 0) != 0) {
        if (named)
            log_error("module[%s]: start [%s] failed, bitrate[%d]", mname(cm), ifname,
                      c->bitrate);
        // The channel may be the only link to a peer: try again until it
        // comes up, or until switch-off.
        c->retry = CAN_RETRY_NORMAL;
        arm_restart(c, CAN_RESTART_FAIL_MS);
        return -1;
    }
    c->retry = CAN_RETRY_NONE;
    log_info("module[%s]: Bring up [%s] bitrate [%d] J1939 SA:[0x%02x] channel[%d]", mname(cm),
             ifname, c->bitrate, c->j1939_sa, c->channel);
    // Address 0 means no J1939 on this channel. Where J1939 is already on, it is switched off and
    // on again before the address is set.
    if (c->j1939_sa) {
        if (can_dev_status_j1939(ifname))
            can_dev_set_j1939(ifname, 0);
        can_dev_set_j1939(ifname, 1);
        can_dev_set_j1939_addr(ifname, static_cast<uint8_t>(c->j1939_sa));
    }
    // Recorded before the post, so a handler that switches the channels off finds this one up and
    // takes it down.
    c->status = CAN_STATUS_NORMAL;
    post_status(c);
    // A handler of the post may have switched the channels off meanwhile.
    if (c->status == CAN_STATUS_NORMAL && cm->can_started)
        open_socket(c);
    return 0;
}

// Into listen-only mode after error-passive: 0, or -1 with the retry armed.
int bring_up_listen(can_chan_info *c)
{
    module_canmanager *cm = c->cm;
    char ifname[IF_NAMESIZE] = {0};
    if (!ifname_of(c, ifname) || can_dev_up(ifname, c->bitrate, 1) != 0) {
        log_error("module[%s]: bring up can channel [%d] failed.", mname(cm), c->channel);
        // The status is left unchanged on failure; retry alone sends the timer back here and not
        // into the normal bring-up.
        c->retry = CAN_RETRY_LISTEN_ONLY;
        arm_restart(c, CAN_RESTART_FAIL_MS);
        return -1;
    }
    c->retry = CAN_RETRY_NONE;
    c->status = CAN_STATUS_LISTEN_ONLY;
    post_status(c);
    if (c->status == CAN_STATUS_LISTEN_ONLY && cm->can_started)
        open_socket(c);
    return 0;
}

// Reports a bus-off and arms the restart. A bus error is not reported here, because err_handler
// has posted it already.
void schedule_restart(can_chan_info *c)
{
    if (c->status == CAN_STATUS_BUSOFF)
        post_status(c);
    // The post may have switched the channel off.
    int ms = canmanager_restart_delay(c);
    // A channel switched off during the post is disabled and gets -1, so no restart is armed for
    // it. The same holds if it was switched off and brought up again.
    if (ms >= 0 && c->cm->can_started)
        arm_restart(c, ms);
}

// Acts on one error frame, which may carry several class bits at once: bus-off is looked at first
// and ends the handling, then the controller state, then the bus error.
void err_handler(int fd, void *data)
{
    can_chan_info *c = static_cast<can_chan_info *>(data);
    module_canmanager *cm = c->cm;
    can_frame frame{};
    int n = can_recv(fd, &frame);
    if (n < 1) {
        log_error("read can message fail, channel [%d] close socket **%d**", c->channel, fd);
        close_socket(c);
        // The status is kept, so for a channel in normal mode the timer only opens a new socket.
        arm_restart(c, CAN_RESTART_FAIL_MS);
        return;
    }
    if (!(frame.can_id & CAN_ERR_FLAG))
        return;
    uint32_t cls = frame.can_id & CAN_ERR_MASK;
    if (cls & CAN_ERR_BUSOFF) {
        // Started on each bus-off frame; when it fires, the count of fast restarts goes back to
        // zero.
        sys_timer_start(c->bus_chk_timer, CAN_BUS_CHK_MS);
        log_error("module[%s]: can bus off on channel [%d]", mname(cm), c->channel);
        // Further bus-off frames are not reported again and do not use up another fast restart.
        if (c->status != CAN_STATUS_BUSOFF) {
            c->status = CAN_STATUS_BUSOFF;
            close_socket(c);
            schedule_restart(c);
        }
        return;
    }
    if (cls & CAN_ERR_CRTL) {
        log_error("module[%s]: can controller error on channel [%d] code [0x%02x]", mname(cm),
                  c->channel, frame.data[1]);
        if (frame.data[1] & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) {
            // Without the listen-only setting an error-passive channel stays in normal mode with
            // its socket open.
            if (!c->lo)
                return;
            // Closed first, because open_socket would otherwise keep the error-frame socket and
            // listen_handler would never be installed.
            close_socket(c);
            log_warning("module[%s]: channel[%d] enter listen only mode.", mname(cm), c->channel);
            bring_up_listen(c);
            return;
        }
    }
    if (cls & CAN_ERR_BUSERROR) {
        log_error("module[%s]: can bus error on channel [%d] code [0x%02x]", mname(cm),
                  c->channel, frame.data[3]);
        // One common bit with 0x19 is enough: 0x08 passes, 0x06 does not. The no_ack_strategy flag
        // is set by sys_timer_cb, so this branch stays closed until that timer has fired for the
        // first time.
        if (c->status != CAN_STATUS_BUS_ERR && (frame.data[3] & 0x19) && cm->no_ack_strategy) {
            c->status = CAN_STATUS_BUS_ERR;
            close_socket(c);
            // The socket is closed and the status set before users hear of it, so a switch-off
            // from inside the post finds a consistent channel.
            post_status(c);
            schedule_restart(c);
        }
    }
}

// One readable event is enough to leave this socket, whatever the frame holds. It is closed before
// bring_up, which needs fd at -1 to install err_handler.
void listen_handler(int fd, void *data)
{
    can_chan_info *c = static_cast<can_chan_info *>(data);
    can_frame frame{};
    int n = can_recv(fd, &frame);
    close_socket(c);
    if (n < 1) {
        log_error("module[%s]: read can msg fail channel [%d] close socket **%d**",
                  mname(c->cm), c->channel, fd);
        // Status is still listen-only and retry is none, so the timer opens a new listening
        // socket.
        arm_restart(c, CAN_RESTART_FAIL_MS);
        return;
    }
    // The bus carries traffic again: back to normal mode.
    bring_up(c);
}

void chan_timer_cb(void *data)
{
    can_chan_info *c = static_cast<can_chan_info *>(data);
    // An expiry that arrives after switch-off must not bring an interface up again.
    if (!c->cm->can_started)
        return;
    // A pending retry goes before the status, which after a failed bring-up still shows the state
    // before it: a channel failing to enter listen-only mode may still read as normal.
    if (c->retry == CAN_RETRY_NORMAL) {
        bring_up(c);
        return;
    }
    if (c->retry == CAN_RETRY_LISTEN_ONLY) {
        bring_up_listen(c);
        return;
    }
    char ifname[IF_NAMESIZE];
    if (!ifname_of(c, ifname))
        return;
    switch (c->status) {
    // These two states need the full bring-up, which also sets the bitrate and J1939 again.
    case CAN_STATUS_BUSOFF:
    case CAN_STATUS_BUS_ERR:
        bring_up(c);
        break;
    // The interface is already up here and only its socket is missing.
    case CAN_STATUS_NORMAL:
    case CAN_STATUS_LISTEN_ONLY:
        open_socket(c);
        break;
    default:
        break;
    }
}

void chan_bus_chk_cb(void *data)
{
    canmanager_bus_chk(static_cast<can_chan_info *>(data));
}

void sys_timer_cb(void *data)
{
    // From now on err_handler may take a channel out of service for a bus error.
    static_cast<module_canmanager *>(data)->no_ack_strategy = 1;
}

// The initial values are the result for a key that read_chan_conf does not write.
struct chan_conf {
    int bitrate = CAN_DEFAULT_BITRATE;
    int j1939_sa = 0;
    int lo = 0;
    int busoff_reset = CAN_DEFAULT_BUSOFF_RESET;
};

int read_chan_conf(config_array *array, void *arg)
{
    chan_conf *cc = static_cast<chan_conf *>(arg);
    config_get_value_int(array, octstr_imm("bitrate"), &cc->bitrate);
    config_get_value_int(array, octstr_imm("j1939-sa"), &cc->j1939_sa);
    config_get_value_bool(array, octstr_imm("listen-only"), &cc->lo);
    config_get_value_int(array, octstr_imm("busoff-reset"), &cc->busoff_reset);
    return 0;
}

int channel_count()
{
    int count = 0;
    // An unreadable count is taken as 0, with which switch_on starts no channel.
    if (config_manager_get_value_int(octstr_imm("can_manager.channel"), &count) != 0)
        count = 0;
    return count;
}

// The settings of channel ch ("can_manager.canN"): false when it has none.
bool chan_conf_of(int ch, chan_conf *cc)
{
    char key[32];
    // Channel 3 reads the array "can_manager.can3".
    snprintf(key, sizeof key, "can_manager.can%d", ch);
    octstr *k = octstr_create(key, static_cast<int>(strlen(key)));
    int found = config_manager_config_array_walk(k, read_chan_conf, cc) == 0;
    octstr_destroy(k);
    return found;
}

void switch_on(module_canmanager *cm)
{
    // Marked first: a request from inside a post below finds the channels on.
    cm->can_started = 1;
    // Runs from switch-on; switch_off stops it, so a short on period may end before sys_timer_cb
    // sets its flag.
    sys_timer_start(cm->can_sys_timer, CAN_SYS_TIMER_MS);
    // A negative count becomes 0 and a large one CAN_MAX_START, which also keeps the channel
    // numbers inside the array below.
    int count = std::clamp(channel_count(), 0, CAN_MAX_START);
    if (count == 0) {
        log_warning("module[%s]: can_manager.total_channel is [%d].can_manager.start_channel is [%d]",
                    mname(cm), count, CAN_START_CHANNEL_LOG);
        return;
    }
    // Indexed by channel number itself, so the entries below CAN_FIRST_CHANNEL stay unused.
    bool started[CAN_FIRST_CHANNEL + CAN_MAX_START] = {};
    // can_started is tested on each round because bring_up posts, and a handler may switch
    // everything off between two channels.
    for (int attempt = 0; attempt < count && cm->can_started; attempt++) {
        int ch = 0;
        for (int n = CAN_FIRST_CHANNEL; n < CAN_FIRST_CHANNEL + CAN_MAX_START && !ch; n++)
            if (!started[n])
                ch = n;
        if (!ch)
            break;
        chan_conf cc;
        if (!chan_conf_of(ch, &cc))
            continue;
        can_chan_info *c = static_cast<can_chan_info *>(hashlist_find_int(cm->channel_list, ch));
        if (!c) {
            log_error("module[%s]: channel [%d] is not ready", mname(cm), ch);
            continue;
        }
        // The settings are read again at each switch-on and overwrite those of the last run, along
        // with its bus-off count and pending retry.
        c->bitrate = cc.bitrate;
        c->status = CAN_STATUS_DISABLE;
        c->j1939_sa = cc.j1939_sa;
        c->lo = cc.lo;
        c->busoff_reset = cc.busoff_reset;
        c->busoff_cnt = 0;
        c->retry = CAN_RETRY_NONE;
        // Marked before the outcome is known: a channel that fails to come up is not picked again
        // here, as its own restart timer takes over.
        started[ch] = true;
        bring_up(c);
    }
}

int close_chan_socket(void *data, void *)
{
    can_chan_info *c = static_cast<can_chan_info *>(data);
    // Stopped even when no socket is open, since a channel waiting for a retry or a bus-off
    // restart has none.
    sys_timer_stop(c->timer_restart);
    c->retry = CAN_RETRY_NONE;
    if (c->fd >= 0) {
        log_debug("module[%s]: close channel [%d] socket **%d**", mname(c->cm), c->channel,
                  c->fd);
        sys_timer_stop(c->bus_chk_timer);
        close_socket(c);
    }
    return 0;
}

void switch_off(module_canmanager *cm)
{
    // Marked first, as for switch-on.
    cm->can_started = 0;
    sys_timer_stop(cm->can_sys_timer);
    log_warning("module[%s]: stop can_manager.total_channel is [%d].can_manager.start_channel is [%d]",
                mname(cm), channel_count(), CAN_START_CHANNEL_LOG);
    // All sockets and restart timers go before the first interface is taken down, so the shutdown
    // itself is not read as a channel failure that arms a restart.
    hashlist_iter(cm->channel_list, close_chan_socket, nullptr);
    // Collected first: the posts below may re-enter the manager.
    std::vector<can_chan_info *> chans;
    hashlist_iter(cm->channel_list, [](void *data, void *arg) {
        static_cast<std::vector<can_chan_info *> *>(arg)->push_back(
            static_cast<can_chan_info *>(data));
        return 0;
    }, &chans);
    for (can_chan_info *c : chans) {
        // A disabled channel has nothing to take down or report. If a handler switched the
        // channels on again during a post, the rest of the list belongs to the new run and is left
        // alone.
        if (c->status == CAN_STATUS_DISABLE || cm->can_started)
            continue;
        char ifname[IF_NAMESIZE];
        if (ifname_of(c, ifname)) {
            can_dev_set_down(ifname);
            if (c->j1939_sa)
                can_dev_set_j1939(ifname, 0);
            log_info("module[%s]: Bring down [%s].", mname(cm), ifname);
        }
        // Reached even when the interface name cannot be found, so users still hear that the
        // channel is gone.
        c->status = CAN_STATUS_DISABLE;
        post_status(c);
    }
}

void on_dev_ctrl(event_app_dev_ctrl *rec, void *data)
{
    module_canmanager *cm = static_cast<module_canmanager *>(data);
    if (rec->type != DEV_CAN)
        return;
    int on = rec->on;
    // Only a change of state acts: a repeated request, or a value other than 0 and 1, falls
    // through to the report alone.
    if (on == 1 && !cm->can_started)
        switch_on(cm);
    else if (on == 0 && cm->can_started)
        switch_off(cm);
    // The state reached, which the power manager keeps.
    event_app_dev_ctrl st{};
    st.type = DEV_CAN;
    // Read after the switch and not copied from the request, as a handler may have changed it
    // meanwhile. It says that the manager is on, not that each channel came up.
    st.on = cm->can_started ? 1 : 0;
    event_post<EVENT_APP_DEV_ST>(st);
}

module *canmanager_create(module_info *)
{
    module_canmanager *cm = canmanager_new();
    if (!cm)
        return nullptr;
    // The result is not checked: without a CAN interface the module still exists and answers
    // requests. The search runs only here, so an interface that appears later has no record.
    canmanager_discover(cm, sysfs_net_dir);
    event_subscribe<EVENT_APP_DEV_CTRL, on_dev_ctrl>(cm);
    return cm;
}

module_info canmanager_info = {module_name, canmanager_create};

}  // namespace

module_canmanager *canmanager_new()
{
    module_canmanager *cm = sysbuf_new<module_canmanager>();
    if (!cm)
        return nullptr;
    cm->channel_list = hashlist_create();
    cm->fd_list = hashlist_create();
    cm->can_sys_timer = sys_timer_create(nullptr, cm, sys_timer_cb);
    if (!cm->channel_list || !cm->fd_list)
        return nullptr;
    return cm;
}

// Returns the number of channels recorded, or -1 when the directory cannot be opened; 0 is a valid
// result.
int canmanager_discover(module_canmanager *cm, const char *sysfs_net)
{
    DIR *d = opendir(sysfs_net);
    if (!d) {
        log_error("can't find any can device");
        return -1;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, "can", 3) == 0)
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    int found = 0;
    // Walks the sorted names backwards, and the sort is by text: can1, can2 and can10 are visited
    // as can2, can10, can1.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        std::string base = std::string(sysfs_net) + *it;
        int channel = 0, ifindex = 0;
        // Both files must hold a plain number; an interface lacking either is passed over and the
        // search goes on.
        if (read_sysfs_number((base + "/channel").c_str(), &channel) != 0 ||
            read_sysfs_number((base + "/ifindex").c_str(), &ifindex) != 0)
            continue;
        can_chan_info *c = chan_new(cm, ifindex, channel);
        if (!c) {
            log_error("module[%s]: system buffer full", mname(cm));
            break;
        }
        log_debug("module[%s]: found can dev ifindex = %d, channel = %d\n", mname(cm), ifindex,
                  channel);
        hashlist_add_int(cm->channel_list, c, channel);
        found++;
    }
    return found;
}

// Has a side effect: each call in bus-off uses up one fast restart, so it must be called once per
// restart. If the limit were 5, calls one to five would give the short delay and the sixth the
// long one, until canmanager_bus_chk clears the count.
int canmanager_restart_delay(can_chan_info *c)
{
    if (c->status == CAN_STATUS_BUSOFF) {
        if (c->busoff_cnt < CAN_RESTART_BUSOFF_FAST_MAX) {
            c->busoff_cnt++;
            return CAN_RESTART_BUSOFF_MS;
        }
        return CAN_RESTART_BUSOFF_SLOW_MS;
    }
    if (c->status == CAN_STATUS_BUS_ERR)
        return CAN_RESTART_BUS_ERR_MS;
    // No restart is due in the other states, and schedule_restart arms nothing for a negative
    // delay.
    return -1;
}

void canmanager_bus_chk(can_chan_info *c)
{
    c->busoff_cnt = 0;
}

void module_canmanager_register()
{
    module_register(&canmanager_info);
}

// Reads the configuration and not the channel record, so the answer does not depend on a
// switch-on. 0 stands both for a channel without settings and for one without an address.
int canmanager_conf_j1939_sa(int channel)
{
    chan_conf cc;
    return chan_conf_of(channel, &cc) ? cc.j1939_sa : 0;
}
