// Test-only proc type "happprobe" of kxb_test, around the phone-app server:
// it posts the server's inputs on command, stands in for the head-unit link
// (answers every near control), and records what the server posts.
// Instance N keeps /tmp/kxb_test/N.cmd, a FIFO read on the proc's loop, one
// command a line:
//     sw CODE VAL                 EVENT_APP_SW
//     power VALUE RANGE           EVENT_APP_POWER (VALUE a float)
//     nearret SOCK OPT RET        EVENT_PROC_NEAR_CTRL_RET
//     acinfo ITEM DATA VALUE      EVENT_APP_AC_INFO (VALUE a double)
//     eol ITEM | commctl DISABLE  EVENT_PROC_EOL {ITEM, start 1}, EVENT_PROC_CAN_COMM_CTL
//     hu RET                      answer each EVENT_PROC_NEAR_CTRL with RET (-1: never)
// each answered by "done VERB RESULT" in N.log, and one line per event seen:
//     devget TYPE NAME | devput TYPE NAME | nearctrl SOCK OPT TYPE STATE
//     driver ST UUID | siglight HEX | acctrl HEX | sdcvreport TYPE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

namespace {

struct happprobe : proc {
    int fd;
    int hu_ret;
    char log_path[128];
    char cmd_path[128];
    std::string pending;
};

happprobe *me(proc *p)
{
    return static_cast<happprobe *>(p);
}

void log_line(proc *p, const std::string &line)
{
    int fd = open(me(p)->log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

std::string hex(const char *data)
{
    char b[17];
    for (int i = 0; i < 8; i++)
        snprintf(b + 2 * i, 3, "%02x", static_cast<unsigned char>(data[i]));
    return b;
}

std::string ints(std::initializer_list<int> v)
{
    std::string s;
    for (int i : v)
        s += " " + std::to_string(i);
    return s;
}

void on_get(event_app_dev *e, proc *p)
{
    log_line(p, "devget" + ints({e->type}) + " " + octstr_get_cstr(e->name));
}

void on_put(event_app_dev *e, proc *p)
{
    log_line(p, "devput" + ints({e->type}) + " " + octstr_get_cstr(e->name));
}

void on_near(event_proc_near_ctrl *e, proc *p)
{
    log_line(p, "nearctrl" + ints({e->sock, e->opt, e->type, e->state}));
    if (me(p)->hu_ret < 0)
        return;
    event_proc_near_ctrl_ret r{};
    r.sock = e->sock;
    r.opt = e->opt;
    r.ret = me(p)->hu_ret;
    event_post<EVENT_PROC_NEAR_CTRL_RET>(r);
}

void on_driver(event_proc_http_server_driver_info *e, proc *p)
{
    log_line(p, "driver" + ints({e->st, e->uuid}));
}

void on_siglight(event_app_vyk_siglight_blink *e, proc *p)
{
    log_line(p, "siglight " + hex(e->data));
}

void on_acctrl(event_app_vyk_ac_ctrl *e, proc *p)
{
    log_line(p, "acctrl " + hex(e->data));
}

void on_report(event_app_sdcv_report *e, proc *p)
{
    log_line(p, "sdcvreport" + ints({e->type}));
}

long num(std::istringstream &in)
{
    std::string w;
    in >> w;
    return strtol(w.c_str(), nullptr, 0);
}

double real(std::istringstream &in)
{
    std::string w;
    in >> w;
    return strtod(w.c_str(), nullptr);
}

int run_command(proc *p, const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "sw") {
        event_app_sw r{};
        r.code = static_cast<int>(num(in));
        r.val = static_cast<sw_val>(num(in));
        return event_post<EVENT_APP_SW>(r);
    }
    if (verb == "power") {
        event_app_power r{};
        r.value = static_cast<float>(real(in));
        r.range = static_cast<power_range>(num(in));
        return event_post<EVENT_APP_POWER>(r);
    }
    if (verb == "nearret") {
        event_proc_near_ctrl_ret r{};
        r.sock = static_cast<int>(num(in));
        r.opt = static_cast<int>(num(in));
        r.ret = static_cast<int>(num(in));
        return event_post<EVENT_PROC_NEAR_CTRL_RET>(r);
    }
    if (verb == "acinfo") {
        event_app_ac_info r{};
        r.item = static_cast<ac_type>(num(in));
        r.data = static_cast<uint8_t>(num(in));
        r.value = real(in);
        return event_post<EVENT_APP_AC_INFO>(r);
    }
    if (verb == "eol") {
        event_proc_eol r{};
        r.item = static_cast<test_item>(num(in));
        r.start = 1;
        return event_post<EVENT_PROC_EOL>(r);
    }
    if (verb == "commctl") {
        event_proc_can_commctl r{};
        r.disable_tx_rx = num(in) != 0;
        return event_post<EVENT_PROC_CAN_COMM_CTL>(r);
    }
    if (verb == "hu") {
        me(p)->hu_ret = static_cast<int>(num(in));
        return 0;
    }
    return -100;
}

int on_command(int fd, proc *p)
{
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me(p)->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = me(p)->pending.find('\n')) != std::string::npos) {
        std::string line = me(p)->pending.substr(0, nl);
        me(p)->pending.erase(0, nl + 1);
        int r = run_command(p, line);
        log_line(p, "done " + line.substr(0, line.find(' ')) + " " + std::to_string(r));
    }
    return 0;
}

int happprobe_prepare(proc *p)
{
    happprobe *h = me(p);
    const char *name = octstr_get_cstr(p->name);
    mkdir("/tmp/kxb_test", 0755);
    snprintf(h->log_path, sizeof h->log_path, "/tmp/kxb_test/%s.log", name);
    snprintf(h->cmd_path, sizeof h->cmd_path, "/tmp/kxb_test/%s.cmd", name);
    unlink(h->cmd_path);
    if (mkfifo(h->cmd_path, 0600) != 0)
        return -1;
    // Held open for writing too, so that a writer going away is no EOF.
    h->fd = open(h->cmd_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (h->fd < 0)
        return -1;
    proc_event_subscribe<EVENT_APP_DEV_GET, on_get>(p);
    proc_event_subscribe<EVENT_APP_DEV_PUT, on_put>(p);
    proc_event_subscribe<EVENT_PROC_NEAR_CTRL, on_near>(p);
    proc_event_subscribe<EVENT_PROC_HTTP_SERVER_DRIVER_INFO, on_driver>(p);
    proc_event_subscribe<EVENT_APP_VYK_SIGLIGHT_BLINK, on_siglight>(p);
    proc_event_subscribe<EVENT_APP_VYK_AC_CTRL, on_acctrl>(p);
    proc_event_subscribe<EVENT_APP_SDCV_REPORT, on_report>(p);
    proc_register_fd(p, h->fd, on_command);
    log_line(p, "prepare");
    return 0;
}

const proc_ops happprobe_ops = {happprobe_prepare, nullptr, nullptr, nullptr};

proc *happprobe_create()
{
    happprobe *p = sysbuf_new<happprobe>();
    p->fd = -1;
    p->hu_ret = 100;
    p->ops = &happprobe_ops;
    return p;
}

proc_module_info happprobe_info = {"proc-happprobe", happprobe_create, nullptr, nullptr};

}  // namespace

void kxb_test_happ_register()
{
    proc_module_register(&happprobe_info);
}
