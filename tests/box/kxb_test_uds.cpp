// Test-only proc type "udsprobe" of kxb_test, for the tests of the box's UDS
// server (the stand-in of the components around it). Instance N keeps its
// files in /tmp/kxb_test/:
//   N.cmd, a FIFO read on the proc's loop, one command a line:
//       update_result ID RESULT EVENT_PROC_ECU_UPDATE_RESULT
//       gps_status STATUS       EVENT_APP_GPS_STATUS
//       gps_view N              EVENT_APP_GPS_DATA with view_sat_num N
//       modem RSSI              EVENT_PROC_MODEM_ST {rssi}
//       wlan DEV_ERR            EVENT_APP_WLAN_ST {dev_err}
//       remote STATUS           EVENT_APP_REMOTE {status}
//       powermode ON            EVENT_APP_POWERMODE
//       ign VAL                 EVENT_APP_SW {SW_IGN, VAL}
//       time_shift DIFF         EVENT_APP_TIME_SYNC {now, DIFF}
//       pool                    logs "pool N", the pool's charge in bytes
//   N.log, one line per thing seen:
//       prepare / done VERB RESULT
//       tester FLAG CATEGORY / comm_ctl DISABLE / ecu_update ID
//       car_model MODEL / time_sync TIME
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <sstream>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

void kxb_test_uds_register();

namespace {

struct udsprobe : proc {
    int fd;
    std::string log_path;
    std::string pending;
};

void log_line(proc *p, const std::string &line)
{
    udsprobe *me = static_cast<udsprobe *>(p);
    int fd = open(me->log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

void on_tester(event_record_t<EVENT_PROC_DIAGNOSE_TESTER> *r, proc *p)
{
    log_line(p, "tester " + std::to_string(r->flag) + " " + std::to_string(r->category));
}

void on_comm_ctl(event_record_t<EVENT_PROC_CAN_COMM_CTL> *r, proc *p)
{
    log_line(p, "comm_ctl " + std::to_string(r->disable_tx_rx ? 1 : 0));
}

void on_ecu_update(event_record_t<EVENT_PROC_ECU_UPDATE> *r, proc *p)
{
    log_line(p, "ecu_update " + std::to_string(r->id));
}

void on_car_model(event_record_t<EVENT_PROC_CAR_MODEL> *r, proc *p)
{
    log_line(p, "car_model " + std::to_string(r->data));
}

void on_time_sync(event_record_t<EVENT_PROC_TIME_SYNC> *r, proc *p)
{
    log_line(p, "time_sync " + std::to_string(static_cast<long long>(r->time)));
}

int run_command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "update_result") {
        event_proc_ecu_update_result r{};
        in >> r.id >> r.result;
        return event_post<EVENT_PROC_ECU_UPDATE_RESULT>(r);
    }
    if (verb == "gps_status") {
        int st = 0;
        in >> st;
        event_app_gps_status r{};
        r.status = static_cast<gps_status>(st);
        return event_post<EVENT_APP_GPS_STATUS>(r);
    }
    if (verb == "gps_view") {
        event_app_gps_data r{};
        in >> r.view_sat_num;
        return event_post<EVENT_APP_GPS_DATA>(r);
    }
    if (verb == "modem") {
        event_proc_modem_st r{};
        in >> r.rssi;
        return event_post<EVENT_PROC_MODEM_ST>(r);
    }
    if (verb == "wlan") {
        event_app_wlan_st r{};
        in >> r.dev_err;
        return event_post<EVENT_APP_WLAN_ST>(r);
    }
    if (verb == "remote") {
        int st = 0;
        in >> st;
        event_app_remote r{};
        r.status = static_cast<remote_status>(st);
        r.time = time(nullptr);
        return event_post<EVENT_APP_REMOTE>(r);
    }
    if (verb == "powermode") {
        event_app_powermode r{};
        in >> r.on;
        return event_post<EVENT_APP_POWERMODE>(r);
    }
    if (verb == "ign") {
        int v = 0;
        in >> v;
        event_app_sw r{};
        r.code = SW_IGN;
        r.val = static_cast<sw_val>(v);
        return event_post<EVENT_APP_SW>(r);
    }
    if (verb == "time_shift") {
        long long d = 0;
        in >> d;
        event_app_time_sync r{};
        r.raw_time = time(nullptr);
        r.diff = static_cast<time_t>(d);
        return event_post<EVENT_APP_TIME_SYNC>(r);
    }
    if (verb == "pool")
        return 0;
    return -100;
}

int on_command(int fd, proc *p)
{
    udsprobe *me = static_cast<udsprobe *>(p);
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

int udsprobe_prepare(proc *p)
{
    udsprobe *me = static_cast<udsprobe *>(p);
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
    proc_event_subscribe<EVENT_PROC_DIAGNOSE_TESTER, on_tester>(p);
    proc_event_subscribe<EVENT_PROC_CAN_COMM_CTL, on_comm_ctl>(p);
    proc_event_subscribe<EVENT_PROC_ECU_UPDATE, on_ecu_update>(p);
    proc_event_subscribe<EVENT_PROC_CAR_MODEL, on_car_model>(p);
    proc_event_subscribe<EVENT_PROC_TIME_SYNC, on_time_sync>(p);
    proc_register_fd(p, me->fd, on_command);
    log_line(p, "prepare");
    return 0;
}

const proc_ops udsprobe_ops = {udsprobe_prepare, nullptr, nullptr, nullptr};

proc *udsprobe_create()
{
    udsprobe *p = sysbuf_new<udsprobe>();
    p->fd = -1;
    p->ops = &udsprobe_ops;
    return p;
}

proc_module_info udsprobe_info = {"proc-udsprobe", udsprobe_create, nullptr, nullptr};

}  // namespace

void kxb_test_uds_register()
{
    proc_module_register(&udsprobe_info);
}
