// Test-only proc type "pwrstub" of kxb_test: stands in for the components
// that meet the power modules before they exist (MCU2 link, modem and WLAN
// daemons, CAN and GNSS managers, platform layer, end-of-line test, the
// other device holders). Never part of the product kxb.
//
// Instance N reads commands from the FIFO /tmp/kxb_test/N.cmd on its loop,
// one a line, and appends to /tmp/kxb_test/N.log "done VERB" after each:
//   voltage V                 EVENT_APP_VOLTAGE {V, 0}
//   nm STATE / lark STATE     EVENT_APP_NETWORK_MANAGEMENT / _NOT_IG_AWAKE_LARK
//   mcu2wake / confirm4g      EVENT_APP_MCU2_WAKE / EVENT_APP_CONFIRM_4G_SHUTDOWN
//   devst TYPE ON             EVENT_APP_DEV_ST {TYPE, ON}
//   timesync RAW DIFF         EVENT_APP_TIME_SYNC
//   remotectrl ID             EVENT_APP_VYK_REMOTE_CTRL {ID}
//   eol ITEM                  EVENT_PROC_EOL {ITEM}
//   get TYPE NAME / put TYPE NAME   EVENT_APP_DEV_GET / _PUT
// and, as a device owner:
//   answer TYPE MODE          how EVENT_APP_DEV_CTRL {TYPE, on} is answered:
//                             echo (DEV_ST {TYPE, on}), silent, N (always
//                             DEV_ST {TYPE, N}), once N (N once, then echo)
//   confirm 0|1               answer EVENT_APP_SHUTDOWN {SHUTDOWN_4G}
//   cfun 0|1                  report the radio on at EVENT_APP_RESET_CFUN
// The lines of /tmp/kxb_test/N.init, when it exists, run as commands at
// prepare, before any event reaches the instance.
// Posts are event_add from the instance's own loop: an instance in loop
// "main" answers inside the posting handler, one in another loop queued.
// Every event of the power modules it gets is logged in order as
// "recv NAME FIELDS...".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

namespace {

const char stub_dir[] = "/tmp/kxb_test";

enum answer_mode { ANSWER_SILENT, ANSWER_ECHO, ANSWER_FIXED, ANSWER_ONCE };

struct pwrstub : proc {
    int fd;
    std::string log_path;
    std::string pending;
    answer_mode mode[8];
    int value[8];
    int confirm;
    int cfun;
};

void note(pwrstub *me, const std::string &line)
{
    std::ofstream f(me->log_path, std::ios::app);
    f << line << "\n";
}

void post_dev_st(int type, int on)
{
    event_app_dev_ctrl e{};
    e.type = static_cast<dev_type>(type);
    e.on = on;
    event_post<EVENT_APP_DEV_ST>(e);
}

// ---- what it records

std::string fields(event *e)
{
    char b[128];
    b[0] = 0;
    switch (e->name) {
    case EVENT_APP_POWERMODE:
        snprintf(b, sizeof b, " %d", reinterpret_cast<event_app_powermode *>(e)->on);
        break;
    case EVENT_APP_SW: {
        auto *s = reinterpret_cast<event_app_sw *>(e);
        snprintf(b, sizeof b, " %d %d", s->code, s->val);
        break;
    }
    case EVENT_APP_DEV_GET:
    case EVENT_APP_DEV_PUT: {
        auto *d = reinterpret_cast<event_app_dev *>(e);
        snprintf(b, sizeof b, " %d %s", d->type, octstr_get_cstr(d->name));
        break;
    }
    case EVENT_APP_DEV_CTRL:
    case EVENT_APP_DEV_ST: {
        auto *d = reinterpret_cast<event_app_dev_ctrl *>(e);
        snprintf(b, sizeof b, " %d %d", d->type, d->on);
        break;
    }
    case EVENT_APP_POWER:
    case EVENT_APP_POWER_UDS: {
        auto *p = reinterpret_cast<event_app_power *>(e);
        snprintf(b, sizeof b, " %.1f %d", p->value, p->range);
        break;
    }
    case EVENT_APP_SHUTDOWN:
        snprintf(b, sizeof b, " %d", reinterpret_cast<event_app_shutdown *>(e)->dev);
        break;
    case EVENT_APP_VOLTAGE:
        snprintf(b, sizeof b, " %.1f", reinterpret_cast<event_app_voltage *>(e)->power_voltage);
        break;
    case EVENT_APP_TIME_SYNC: {
        auto *t = reinterpret_cast<event_app_time_sync *>(e);
        snprintf(b, sizeof b, " %lld %lld", static_cast<long long>(t->raw_time),
                 static_cast<long long>(t->diff));
        break;
    }
    case EVENT_APP_NETWORK_MANAGEMENT:
        snprintf(b, sizeof b, " %d", reinterpret_cast<event_app_network_management *>(e)->state);
        break;
    case EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK:
        snprintf(b, sizeof b, " %d",
                 reinterpret_cast<event_app_network_not_ig_awake_lark *>(e)->state);
        break;
    case EVENT_APP_VYK_REMOTE_CTRL:
        snprintf(b, sizeof b, " %d", reinterpret_cast<event_vyk_remote_ctrl *>(e)->id);
        break;
    case EVENT_PROC_EOL:
        snprintf(b, sizeof b, " %d", reinterpret_cast<event_proc_eol *>(e)->item);
        break;
    default:
        break;
    }
    return b;
}

const struct {
    int id;
    const char *name;
} recorded[] = {
    {EVENT_APP_STARTUP, "STARTUP"},
    {EVENT_APP_RESUME, "RESUME"},
    {EVENT_APP_POWERMODE, "POWERMODE"},
    {EVENT_APP_SW, "SW"},
    {EVENT_APP_DEV_GET, "DEV_GET"},
    {EVENT_APP_DEV_PUT, "DEV_PUT"},
    {EVENT_APP_DEV_CTRL, "DEV_CTRL"},
    {EVENT_APP_DEV_ST, "DEV_ST"},
    {EVENT_APP_POWER, "POWER"},
    {EVENT_APP_POWER_UDS, "POWER_UDS"},
    {EVENT_APP_SHUTDOWN, "SHUTDOWN"},
    {EVENT_APP_RESET_CFUN, "RESET_CFUN"},
    {EVENT_APP_ENABLE_MCU2_SEND, "ENABLE_MCU2_SEND"},
    {EVENT_APP_CONFIRM_4G_SHUTDOWN, "CONFIRM_4G_SHUTDOWN"},
    {EVENT_APP_TIME_SYNC, "TIME_SYNC"},
    {EVENT_APP_VOLTAGE, "VOLTAGE"},
    {EVENT_APP_NETWORK_MANAGEMENT, "NETWORK_MANAGEMENT"},
    {EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK, "NETWORK_NOT_IG_AWAKE_LARK"},
    {EVENT_APP_MCU2_WAKE, "MCU2_WAKE"},
    {EVENT_APP_VYK_REMOTE_CTRL, "VYK_REMOTE_CTRL"},
    {EVENT_PROC_EOL, "EOL"},
};

void answer_ctrl(pwrstub *me, const event_app_dev_ctrl *c)
{
    int t = c->type;
    if (t < 0 || t >= 8)
        return;
    switch (me->mode[t]) {
    case ANSWER_SILENT:
        break;
    case ANSWER_ECHO:
        post_dev_st(t, c->on);
        break;
    case ANSWER_FIXED:
        post_dev_st(t, me->value[t]);
        break;
    case ANSWER_ONCE:
        me->mode[t] = ANSWER_ECHO;
        post_dev_st(t, me->value[t]);
        break;
    }
}

void on_event(event *e, proc *p)
{
    pwrstub *me = static_cast<pwrstub *>(p);
    for (const auto &r : recorded)
        if (r.id == e->name)
            note(me, std::string("recv ") + r.name + fields(e));
    if (e->name == EVENT_APP_DEV_CTRL) {
        answer_ctrl(me, reinterpret_cast<event_app_dev_ctrl *>(e));
    } else if (e->name == EVENT_APP_SHUTDOWN) {
        if (me->confirm && reinterpret_cast<event_app_shutdown *>(e)->dev == SHUTDOWN_4G)
            event_post_bare<EVENT_APP_CONFIRM_4G_SHUTDOWN>();
    } else if (e->name == EVENT_APP_RESET_CFUN) {
        if (me->cfun)
            post_dev_st(DEV_RADIO, 1);
    }
}

// ---- commands

void dev_request(int id, int type, const std::string &name)
{
    event_app_dev e{};
    e.type = static_cast<dev_type>(type);
    e.name = octstr_str_create(name.c_str());
    event_add(id, &e);
    octstr_destroy(e.name);
}

void run_command(pwrstub *me, const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "voltage") {
        event_app_voltage e{};
        in >> e.power_voltage;
        event_post<EVENT_APP_VOLTAGE>(e);
    } else if (verb == "nm") {
        event_app_network_management e{};
        int s = 0;
        in >> s;
        e.state = static_cast<network_state>(s);
        event_post<EVENT_APP_NETWORK_MANAGEMENT>(e);
    } else if (verb == "lark") {
        event_app_network_not_ig_awake_lark e{};
        int s = 0;
        in >> s;
        e.state = static_cast<network_state>(s);
        event_post<EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK>(e);
    } else if (verb == "mcu2wake") {
        event_post_bare<EVENT_APP_MCU2_WAKE>();
    } else if (verb == "confirm4g") {
        event_post_bare<EVENT_APP_CONFIRM_4G_SHUTDOWN>();
    } else if (verb == "devst") {
        int t = 0, on = 0;
        in >> t >> on;
        post_dev_st(t, on);
    } else if (verb == "timesync") {
        event_app_time_sync e{};
        long long raw = 0, diff = 0;
        in >> raw >> diff;
        e.raw_time = static_cast<time_t>(raw);
        e.diff = static_cast<time_t>(diff);
        event_post<EVENT_APP_TIME_SYNC>(e);
    } else if (verb == "remotectrl") {
        event_vyk_remote_ctrl e{};
        int id = 0;
        in >> std::hex >> id;
        e.id = static_cast<remote_ctrl_id>(id);
        event_post<EVENT_APP_VYK_REMOTE_CTRL>(e);
    } else if (verb == "eol") {
        event_proc_eol e{};
        int item = 0;
        in >> item;
        e.item = static_cast<test_item>(item);
        event_post<EVENT_PROC_EOL>(e);
    } else if (verb == "get" || verb == "put") {
        int t = 0;
        std::string name;
        in >> t >> name;
        dev_request(verb == "get" ? EVENT_APP_DEV_GET : EVENT_APP_DEV_PUT, t, name);
    } else if (verb == "answer") {
        int t = -1;
        std::string mode;
        in >> t >> mode;
        if (t >= 0 && t < 8) {
            if (mode == "echo") {
                me->mode[t] = ANSWER_ECHO;
            } else if (mode == "silent") {
                me->mode[t] = ANSWER_SILENT;
            } else if (mode == "once") {
                me->mode[t] = ANSWER_ONCE;
                in >> me->value[t];
            } else {
                me->mode[t] = ANSWER_FIXED;
                me->value[t] = atoi(mode.c_str());
            }
        }
    } else if (verb == "confirm") {
        in >> me->confirm;
    } else if (verb == "cfun") {
        in >> me->cfun;
    } else {
        note(me, "unknown " + line);
        return;
    }
    note(me, "done " + verb);
}

int on_command(int fd, proc *p)
{
    pwrstub *me = static_cast<pwrstub *>(p);
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = me->pending.find('\n')) != std::string::npos) {
        std::string line = me->pending.substr(0, nl);
        me->pending.erase(0, nl + 1);
        run_command(me, line);
    }
    return 0;
}

int pwrstub_prepare(proc *p)
{
    pwrstub *me = static_cast<pwrstub *>(p);
    std::string base = std::string(stub_dir) + "/" + octstr_get_cstr(p->name);
    mkdir(stub_dir, 0755);
    me->log_path = base + ".log";
    std::string cmd = base + ".cmd";
    unlink(cmd.c_str());
    if (mkfifo(cmd.c_str(), 0600) != 0)
        return -1;
    // held open for writing too, so that a writer going away is no EOF
    me->fd = open(cmd.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (me->fd < 0)
        return -1;
    for (const auto &r : recorded)
        proc_event_register(p, r.id, on_event);
    proc_register_fd(p, me->fd, on_command);
    std::ifstream init(base + ".init");
    std::string line;
    while (std::getline(init, line))
        run_command(me, line);
    note(me, "prepare");
    return 0;
}

const proc_ops pwrstub_ops = {pwrstub_prepare, nullptr, nullptr, nullptr};

proc *pwrstub_create()
{
    pwrstub *p = sysbuf_new<pwrstub>();
    p->fd = -1;
    p->ops = &pwrstub_ops;
    return p;
}

proc_module_info pwrstub_info = {"proc-pwrstub", pwrstub_create, nullptr, nullptr};

}  // namespace

void kxb_test_power_register()
{
    proc_module_register(&pwrstub_info);
}
