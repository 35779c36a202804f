// Test-only proc type "gnssprobe" of kxb_test, for the tests of the GNSS
// manager, the time synchronisation, the LEDs, the watchdog and the motion
// sensors. Instance N keeps its files in /tmp/kxb_test/:
//   N.cmd, a FIFO read on the proc's loop, one command a line:
//       voltage POWER GPS_RF         EVENT_APP_VOLTAGE (doubles)
//       gps_status STATUS RF         EVENT_APP_GPS_STATUS
//       modem_st DEV_ERR SIM_OK RSSI ONLINE ONLINE2 MODE
//       remote STATUS TIME           EVENT_APP_REMOTE
//       power VALUE RANGE            EVENT_APP_POWER (VALUE a float)
//       powermode ON                 EVENT_APP_POWERMODE
//       time_sync TIME               EVENT_PROC_TIME_SYNC
//       eol ITEM START               EVENT_PROC_EOL
//       resume                       EVENT_APP_RESUME
//       dev_ctrl TYPE ON             EVENT_APP_DEV_CTRL
//       block MS                     keeps the proc's loop busy for MS ms
//   N.log, one line per thing seen:
//       prepare
//       done VERB RESULT             a command carried out
//       gps_data ST TIME LON LAT SPEED COURSE ALT HDOP PDOP VDOP USED VIEW
//       gps_status STATUS RF / dev_st TYPE ON / time_sync RAW DIFF
//       export_caches / gyro AX AY AZ GX GY GZ
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

void kxb_test_gnss_register();

namespace {

struct gnssprobe : proc {
    int fd;
    char log_path[128];
    char cmd_path[128];
    std::string pending;
};

void log_line(proc *p, const std::string &line)
{
    gnssprobe *me = static_cast<gnssprobe *>(p);
    int fd = open(me->log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

void on_gps_data(event_app_gps_data *r, proc *p)
{
    log_line(p, fmt("gps_data %d %ld %.6f %.6f %.2f %.2f %.1f %.2f %.2f %.2f %d %d", r->st,
                    static_cast<long>(r->gps_time), r->lon, r->lat, r->speed, r->course,
                    r->altitude, r->hdop, r->pdop, r->vdop, r->use_sat_num, r->view_sat_num));
}

void on_gps_status(event_app_gps_status *r, proc *p)
{
    log_line(p, fmt("gps_status %d %d", r->status, r->rf_st));
}

void on_dev_st(event_app_dev_ctrl *r, proc *p)
{
    log_line(p, fmt("dev_st %d %d", r->type, r->on));
}

void on_time_sync(event_app_time_sync *r, proc *p)
{
    log_line(p, fmt("time_sync %ld %ld", static_cast<long>(r->raw_time), static_cast<long>(r->diff)));
}

void on_export(event *, proc *p)
{
    log_line(p, "export_caches");
}

void on_gyro(event_proc_gyro *r, proc *p)
{
    log_line(p, fmt("gyro %d %d %d %d %d %d", r->acc_x, r->acc_y, r->acc_z, r->gyr_x, r->gyr_y,
                    r->gyr_z));
}

int run_command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "voltage") {
        event_app_voltage r{};
        in >> r.power_voltage >> r.gps_rf_voltage;
        return event_post<EVENT_APP_VOLTAGE>(r);
    }
    if (verb == "gps_status") {
        int s = 0, rf = 0;
        in >> s >> rf;
        event_app_gps_status r{};
        r.status = static_cast<gps_status>(s);
        r.rf_st = static_cast<gps_rf_status>(rf);
        return event_post<EVENT_APP_GPS_STATUS>(r);
    }
    if (verb == "modem_st") {
        event_proc_modem_st r{};
        int mode = 0;
        in >> r.dev_err >> r.sim_ok >> r.rssi >> r.online >> r.online2 >> mode;
        r.mode = static_cast<modem_mode>(mode);
        return event_post<EVENT_PROC_MODEM_ST>(r);
    }
    if (verb == "remote") {
        int s = 0;
        long t = 0;
        in >> s >> t;
        event_app_remote r{};
        r.status = static_cast<remote_status>(s);
        r.time = t;
        return event_post<EVENT_APP_REMOTE>(r);
    }
    if (verb == "power") {
        int range = 0;
        event_app_power r{};
        in >> r.value >> range;
        r.range = static_cast<power_range>(range);
        return event_post<EVENT_APP_POWER>(r);
    }
    if (verb == "powermode") {
        event_app_powermode r{};
        in >> r.on;
        return event_post<EVENT_APP_POWERMODE>(r);
    }
    if (verb == "time_sync") {
        long t = 0;
        in >> t;
        event_proc_time_sync r{};
        r.time = t;
        return event_post<EVENT_PROC_TIME_SYNC>(r);
    }
    if (verb == "eol") {
        int item = 0;
        event_proc_eol r{};
        in >> item >> r.start;
        r.item = static_cast<test_item>(item);
        return event_post<EVENT_PROC_EOL>(r);
    }
    if (verb == "resume")
        return event_add(EVENT_APP_RESUME, nullptr);
    if (verb == "dev_ctrl") {
        int type = 0;
        event_app_dev_ctrl r{};
        in >> type >> r.on;
        r.type = static_cast<dev_type>(type);
        return event_post<EVENT_APP_DEV_CTRL>(r);
    }
    if (verb == "block") {
        int ms = 0;
        in >> ms;
        usleep(static_cast<useconds_t>(ms) * 1000);
        return 0;
    }
    return -100;
}

int on_command(int fd, proc *p)
{
    gnssprobe *me = static_cast<gnssprobe *>(p);
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = me->pending.find('\n')) != std::string::npos) {
        std::string line = me->pending.substr(0, nl);
        me->pending.erase(0, nl + 1);
        int r = run_command(line);
        log_line(p, fmt("done %s %d", line.substr(0, line.find(' ')).c_str(), r));
    }
    return 0;
}

int gnssprobe_prepare(proc *p)
{
    gnssprobe *me = static_cast<gnssprobe *>(p);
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
    proc_event_subscribe<EVENT_APP_GPS_DATA, on_gps_data>(p);
    proc_event_subscribe<EVENT_APP_GPS_STATUS, on_gps_status>(p);
    proc_event_subscribe<EVENT_APP_DEV_ST, on_dev_st>(p);
    proc_event_subscribe<EVENT_APP_TIME_SYNC, on_time_sync>(p);
    proc_event_register(p, EVENT_EXPORT_CACHES_PROC, on_export);
    proc_event_subscribe<EVENT_PROC_GYRO, on_gyro>(p);
    proc_register_fd(p, me->fd, on_command);
    log_line(p, "prepare");
    return 0;
}

const proc_ops gnssprobe_ops = {gnssprobe_prepare, nullptr, nullptr, nullptr};

proc *gnssprobe_create()
{
    gnssprobe *p = sysbuf_new<gnssprobe>();
    p->fd = -1;
    p->ops = &gnssprobe_ops;
    return p;
}

proc_module_info gnssprobe_info = {"proc-gnssprobe", gnssprobe_create, nullptr, nullptr};

}  // namespace

void kxb_test_gnss_register()
{
    proc_module_register(&gnssprobe_info);
}
