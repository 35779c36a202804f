// Test-only proc type "tscprobe" of kxb_test, around the remote-control
// executor: it posts the executor's inputs on command and records the frames
// and time-outs the executor sends. Instance N keeps /tmp/kxb_test/N.cmd, a
// FIFO read on the proc's loop, one command a line:
//     ctrl ID PARAM [SPEED TORQUE DOOR]   EVENT_APP_VYK_REMOTE_CTRL
//     acinfo ID                           EVENT_APP_AC_INFO {id}
//     powermode ON | network STATE | canstatus CHANNEL STATUS | antenna STATE
//     commctl DISABLE | eol ITEM | update UP
// (numbers in C notation), each answered by "done VERB RESULT" in N.log, and
// one line per event seen, stamped with the monotonic clock in ms:
//     tsc MS LIMIT_EN HEX | door MS HEX | siglight MS HEX | acctrl MS HEX
//     timeout MS ID
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

namespace {

struct tscprobe : proc {
    int fd;
    char log_path[128];
    char cmd_path[128];
    std::string pending;
};

void log_line(proc *p, const std::string &line)
{
    int fd = open(static_cast<tscprobe *>(p)->log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

std::string stamp()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char b[32];
    snprintf(b, sizeof b, "%.1f", ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6);
    return b;
}

std::string hex(const char *data)
{
    char b[17];
    for (int i = 0; i < 8; i++)
        snprintf(b + 2 * i, 3, "%02x", static_cast<unsigned char>(data[i]));
    return b;
}

void on_tsc(event_app_vyk_torque_limit *e, proc *p)
{
    log_line(p, "tsc " + stamp() + " " + std::to_string(e->limit_en) + " " + hex(e->data));
}

void on_door(event_app_vyk_doorlock_ctl *e, proc *p)
{
    log_line(p, "door " + stamp() + " " + hex(e->data));
}

void on_siglight(event_app_vyk_siglight_blink *e, proc *p)
{
    log_line(p, "siglight " + stamp() + " " + hex(e->data));
}

void on_acctrl(event_app_vyk_ac_ctrl *e, proc *p)
{
    log_line(p, "acctrl " + stamp() + " " + hex(e->data));
}

void on_timeout(event_app_tsc_timeout *e, proc *p)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(e->id));
    log_line(p, "timeout " + stamp() + " " + b);
}

// The next number of the line in C notation; 0 when there is none.
long num(std::istringstream &in)
{
    std::string w;
    in >> w;
    return strtol(w.c_str(), nullptr, 0);
}

int run_command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "ctrl") {
        event_vyk_remote_ctrl r{};
        r.id = static_cast<remote_ctrl_id>(num(in));
        r.remote_control_parameter = static_cast<int>(num(in));
        r.speed_limit = static_cast<int>(num(in));
        r.toroue_limit = static_cast<int>(num(in));
        r.door_control = static_cast<uint8_t>(num(in));
        return event_post<EVENT_APP_VYK_REMOTE_CTRL>(r);
    }
    if (verb == "acinfo") {
        event_app_ac_info r{};
        r.id = static_cast<remote_ctrl_id>(num(in));
        return event_post<EVENT_APP_AC_INFO>(r);
    }
    if (verb == "powermode") {
        event_app_powermode r{};
        r.on = static_cast<int>(num(in));
        return event_post<EVENT_APP_POWERMODE>(r);
    }
    if (verb == "network") {
        event_app_network_management r{};
        r.state = static_cast<network_state>(num(in));
        return event_post<EVENT_APP_NETWORK_MANAGEMENT>(r);
    }
    if (verb == "canstatus") {
        event_app_can_status r{};
        r.channel = static_cast<int>(num(in));
        r.status = static_cast<int>(num(in));
        return event_post<EVENT_APP_CAN_STATUS>(r);
    }
    if (verb == "antenna") {
        event_app_4g_antenna r{};
        r.state = static_cast<state_4g_antenna>(num(in));
        return event_post<EVENT_APP_4G_ANTENNA>(r);
    }
    if (verb == "commctl") {
        event_proc_can_commctl r{};
        r.disable_tx_rx = num(in) != 0;
        return event_post<EVENT_PROC_CAN_COMM_CTL>(r);
    }
    if (verb == "eol") {
        event_proc_eol r{};
        r.item = static_cast<test_item>(num(in));
        r.start = 1;
        return event_post<EVENT_PROC_EOL>(r);
    }
    if (verb == "update") {
        event_vyk_update r{};
        r.up = static_cast<remote_update_event>(num(in));
        return event_post<EVENT_APP_VYK_REMOTE_UPDATE>(r);
    }
    return -100;
}

int on_command(int fd, proc *p)
{
    tscprobe *me = static_cast<tscprobe *>(p);
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = me->pending.find('\n')) != std::string::npos) {
        std::string line = me->pending.substr(0, nl);
        me->pending.erase(0, nl + 1);
        int r = run_command(line);
        log_line(p, "done " + line.substr(0, line.find(' ')) + " " + std::to_string(r));
    }
    return 0;
}

int tscprobe_prepare(proc *p)
{
    tscprobe *me = static_cast<tscprobe *>(p);
    const char *name = octstr_get_cstr(p->name);
    mkdir("/tmp/kxb_test", 0755);
    snprintf(me->log_path, sizeof me->log_path, "/tmp/kxb_test/%s.log", name);
    snprintf(me->cmd_path, sizeof me->cmd_path, "/tmp/kxb_test/%s.cmd", name);
    unlink(me->cmd_path);
    if (mkfifo(me->cmd_path, 0600) != 0)
        return -1;
    // Held open for writing too, so that a writer going away is no EOF.
    me->fd = open(me->cmd_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (me->fd < 0)
        return -1;
    proc_event_subscribe<EVENT_APP_VYK_TORQUE_LIMIT, on_tsc>(p);
    proc_event_subscribe<EVENT_APP_VYK_DOORLOCK_CTL, on_door>(p);
    proc_event_subscribe<EVENT_APP_VYK_SIGLIGHT_BLINK, on_siglight>(p);
    proc_event_subscribe<EVENT_APP_VYK_AC_CTRL, on_acctrl>(p);
    proc_event_subscribe<EVENT_APP_TSC_TIMEOUT, on_timeout>(p);
    proc_register_fd(p, me->fd, on_command);
    log_line(p, "prepare");
    return 0;
}

const proc_ops tscprobe_ops = {tscprobe_prepare, nullptr, nullptr, nullptr};

proc *tscprobe_create()
{
    tscprobe *p = sysbuf_new<tscprobe>();
    p->fd = -1;
    p->ops = &tscprobe_ops;
    return p;
}

proc_module_info tscprobe_info = {"proc-tscprobe", tscprobe_create, nullptr, nullptr};

}  // namespace

void kxb_test_tsc_register()
{
    proc_module_register(&tscprobe_info);
}
