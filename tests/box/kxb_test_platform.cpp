// Test-only proc type "platstub" of kxb_test: stands in for the modem, power
// and time components around the platform link. Instance N reads commands
// from the FIFO /tmp/kxb_test/N.cmd, one a line:
//     powermode ON            EVENT_APP_POWERMODE {on}
//     power RANGE             EVENT_APP_POWER {24.0, range}
//     modem ONLINE            EVENT_PROC_MODEM_ST {online}
//     upload ID HEX           EVENT_PROC_INSPECTOR_UPLOAD {id, bytes}
//     reconnect               EVENT_PROC_REMOTE_RECONNECT
//     proctime                EVENT_PROC_TIME_SYNC {now}
//     timediff DIFF [RAW]     EVENT_APP_TIME_SYNC {RAW, DIFF}, the clock before the
//                             step RAW (now - DIFF when not given; clock untouched)
//     settime SECONDS         sets the guest's clock ("date -s") as the time
//                             synchronisation does, then EVENT_APP_TIME_SYNC
//     pool                    logs "pool BYTES" (the pool's charge)
// and logs to N.log: "remote STATUS", "devget TYPE NAME", "devput TYPE NAME",
// "redial", and "done VERB" after each command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

void kxb_test_platform_register();

namespace {

const char stub_dir[] = "/tmp/kxb_test";

struct platstub : proc {
    int fd;
    char log_path[128];
    std::string pending;
};

void stub_log(platstub *me, const std::string &line)
{
    int fd = open(me->log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

void on_remote(event *e, proc *p)
{
    stub_log(static_cast<platstub *>(p),
             "remote " + std::to_string(int(reinterpret_cast<event_app_remote *>(e)->status)));
}

void on_dev(event *e, proc *p)
{
    auto *d = reinterpret_cast<event_app_dev *>(e);
    stub_log(static_cast<platstub *>(p), std::string(e->name == EVENT_APP_DEV_GET ? "devget "
                                                                                   : "devput ") +
                                             std::to_string(int(d->type)) + " " +
                                             octstr_get_cstr(d->name));
}

void on_redial(event *, proc *p)
{
    stub_log(static_cast<platstub *>(p), "redial");
}

void post_time_sync(long raw, long diff)
{
    event_app_time_sync t{};
    t.raw_time = raw;
    t.diff = diff;
    event_post<EVENT_APP_TIME_SYNC>(t);
}

void run(platstub *me, const std::string &line)
{
    char verb[16] = {0};
    char arg2[2200] = {0};
    long a = 0;
    int n = sscanf(line.c_str(), "%15s %li %2199s", verb, &a, arg2);
    if (n < 1)
        return;
    std::string v = verb;
    if (v == "powermode") {
        event_app_powermode r{};
        r.on = int(a);
        event_post<EVENT_APP_POWERMODE>(r);
    } else if (v == "power") {
        event_app_power r{};
        r.value = 24.0f;
        r.range = power_range(a);
        event_post<EVENT_APP_POWER>(r);
    } else if (v == "modem") {
        event_proc_modem_st r{};
        r.sim_ok = 1;
        r.online = int(a);
        r.mode = LTE;
        event_post<EVENT_PROC_MODEM_ST>(r);
    } else if (v == "upload") {
        event_proc_inspector_upload r{};
        r.msg_id = uint16_t(a);
        r.data = octstr_str_create(arg2);
        octstr_hex_to_binary(r.data);
        event_post<EVENT_PROC_INSPECTOR_UPLOAD>(r);
        octstr_destroy(r.data);
    } else if (v == "reconnect") {
        event_proc_remote_reconnect r{};
        event_post<EVENT_PROC_REMOTE_RECONNECT>(r);
    } else if (v == "proctime") {
        event_proc_time_sync r{};
        r.time = time(nullptr);
        event_post<EVENT_PROC_TIME_SYNC>(r);
    } else if (v == "timediff") {
        post_time_sync(n == 3 ? strtol(arg2, nullptr, 0) : long(time(nullptr) - a), a);
    } else if (v == "settime") {
        time_t before = time(nullptr);
        std::string at = "@" + std::to_string(a);
        char *argv[] = {const_cast<char *>("date"), const_cast<char *>("-s"),
                        const_cast<char *>(at.c_str()), nullptr};
        run_process("date", argv);
        post_time_sync(long(before), long(a - before));
    } else if (v == "pool") {
        stub_log(me, "pool " + std::to_string(sysbuf_mem_total()));
    }
    stub_log(me, "done " + v);
}

int on_command(int fd, proc *p)
{
    auto *me = static_cast<platstub *>(p);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me->pending.append(buf, size_t(n));
    size_t nl;
    while ((nl = me->pending.find('\n')) != std::string::npos) {
        std::string line = me->pending.substr(0, nl);
        me->pending.erase(0, nl + 1);
        run(me, line);
    }
    return 0;
}

int platstub_prepare(proc *p)
{
    auto *me = static_cast<platstub *>(p);
    const char *name = octstr_get_cstr(p->name);
    mkdir(stub_dir, 0755);
    char cmd_path[128];
    snprintf(me->log_path, sizeof me->log_path, "%s/%s.log", stub_dir, name);
    snprintf(cmd_path, sizeof cmd_path, "%s/%s.cmd", stub_dir, name);
    unlink(cmd_path);
    if (mkfifo(cmd_path, 0600) != 0)
        return -1;
    me->fd = open(cmd_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (me->fd < 0)
        return -1;
    proc_event_register(p, EVENT_APP_REMOTE, on_remote);
    proc_event_register(p, EVENT_APP_DEV_GET, on_dev);
    proc_event_register(p, EVENT_APP_DEV_PUT, on_dev);
    proc_event_register(p, EVENT_REDIAL_CMD_PROC, on_redial);
    proc_register_fd(p, me->fd, on_command);
    stub_log(me, "prepare");
    return 0;
}

const proc_ops platstub_ops = {platstub_prepare, nullptr, nullptr, nullptr};

proc *platstub_create()
{
    platstub *p = sysbuf_new<platstub>();
    p->fd = -1;
    p->ops = &platstub_ops;
    return p;
}

proc_module_info platstub_info = {"proc-platstub", platstub_create, nullptr, nullptr};

} // namespace

void kxb_test_platform_register()
{
    proc_module_register(&platstub_info);
}
