// Test-only proc type "wlanprobe" of kxb_test, for the tests of the WLAN
// daemon (the power manager's and the UDS server's stand-in). Instance N
// keeps its files in /tmp/kxb_test/:
//   N.cmd, a FIFO read on the proc's loop, one command a line:
//       dev_ctrl TYPE ON        EVENT_APP_DEV_CTRL
//       comm_ctl DISABLE        EVENT_PROC_CAN_COMM_CTL
//       tester FLAG CATEGORY    EVENT_PROC_DIAGNOSE_TESTER
//       eol ITEM START          EVENT_PROC_EOL
//       pool                    logs "pool N", the pool's charge in bytes
//   N.log, one line per thing seen:
//       prepare / done VERB RESULT
//       dev_st TYPE ON
//       wlan_st DEV_ERR MODE AP MAC RSSI   (AP and MAC "-" when empty)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <sstream>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

void kxb_test_wlan_register();

namespace {

struct wlanprobe : proc {
    int fd;
    std::string log_path;
    std::string pending;
};

void log_line(proc *p, const std::string &line)
{
    wlanprobe *me = static_cast<wlanprobe *>(p);
    int fd = open(me->log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

std::string word(const octstr *s)
{
    return octstr_len(s) ? octstr_get_cstr(s) : "-";
}

void on_dev_st(event_app_dev_ctrl *r, proc *p)
{
    log_line(p, "dev_st " + std::to_string(r->type) + " " + std::to_string(r->on));
}

void on_wlan_st(event_app_wlan_st *r, proc *p)
{
    log_line(p, "wlan_st " + std::to_string(r->dev_err) + " " + std::to_string(r->mode) + " " +
                    word(r->ap) + " " + word(r->mac) + " " + std::to_string(r->rssi));
}

int run_command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "dev_ctrl") {
        int type = 0;
        event_app_dev_ctrl r{};
        in >> type >> r.on;
        r.type = static_cast<dev_type>(type);
        return event_post<EVENT_APP_DEV_CTRL>(r);
    }
    if (verb == "comm_ctl") {
        int d = 0;
        in >> d;
        event_proc_can_commctl r{};
        r.disable_tx_rx = d != 0;
        return event_post<EVENT_PROC_CAN_COMM_CTL>(r);
    }
    if (verb == "tester") {
        event_proc_diagnose_tester r{};
        in >> r.flag >> r.category;
        return event_post<EVENT_PROC_DIAGNOSE_TESTER>(r);
    }
    if (verb == "eol") {
        int item = 0;
        event_proc_eol r{};
        in >> item >> r.start;
        r.item = static_cast<test_item>(item);
        return event_post<EVENT_PROC_EOL>(r);
    }
    if (verb == "pool")
        return 0;
    return -100;
}

int on_command(int fd, proc *p)
{
    wlanprobe *me = static_cast<wlanprobe *>(p);
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = me->pending.find('\n')) != std::string::npos) {
        std::string line = me->pending.substr(0, nl);
        me->pending.erase(0, nl + 1);
        if (line == "pool")
            log_line(p, "pool " + std::to_string(sysbuf_mem_total()));
        int r = run_command(line);
        log_line(p, "done " + line.substr(0, line.find(' ')) + " " + std::to_string(r));
    }
    return 0;
}

int wlanprobe_prepare(proc *p)
{
    wlanprobe *me = static_cast<wlanprobe *>(p);
    std::string base = std::string("/tmp/kxb_test/") + octstr_get_cstr(p->name);
    mkdir("/tmp/kxb_test", 0755);
    me->log_path = base + ".log";
    std::string cmd = base + ".cmd";
    unlink(cmd.c_str());
    if (mkfifo(cmd.c_str(), 0600) != 0)
        return -1;
    // Held open for writing too, so that a writer going away is no EOF.
    me->fd = open(cmd.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (me->fd < 0)
        return -1;
    proc_event_subscribe<EVENT_APP_DEV_ST, on_dev_st>(p);
    proc_event_subscribe<EVENT_APP_WLAN_ST, on_wlan_st>(p);
    proc_register_fd(p, me->fd, on_command);
    log_line(p, "prepare");
    return 0;
}

const proc_ops wlanprobe_ops = {wlanprobe_prepare, nullptr, nullptr, nullptr};

proc *wlanprobe_create()
{
    wlanprobe *p = sysbuf_new<wlanprobe>();
    p->fd = -1;
    p->ops = &wlanprobe_ops;
    return p;
}

proc_module_info wlanprobe_info = {"proc-wlanprobe", wlanprobe_create, nullptr, nullptr};

}  // namespace

void kxb_test_wlan_register()
{
    proc_module_register(&wlanprobe_info);
}
