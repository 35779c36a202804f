// Test-only proc type "inspstub" of kxb_test: stands in for the switches,
// the MCU2 link's network state, the signal road and the GNSS manager
// around the driving-behaviour inspector. Instance N reads commands from the
// FIFO /tmp/kxb_test/N.cmd, one a line:
//     sw CODE VAL              EVENT_APP_SW {code, val}
//     nm STATE                 EVENT_APP_NETWORK_MANAGEMENT {state}
//     sig NAME ST VALUE ORIG [SEC USEC]   EVENT_PROC_CANSIG_LAW_SIGNAL (time: now or SEC.USEC)
//     gps ST LAT LON ALT SPEED COURSE SATS   EVENT_APP_GPS_DATA
//     reload                   EVENT_APP_VYK_REMOTE_UPDATE {REMOTE_UP_CFG_INSPEC}
//     ctrl ID LIMIT [PARAM]    EVENT_APP_VYK_REMOTE_CTRL {id, toroue_limit,
//                              remote_control_parameter}
//     rep N sig ...            the "sig" command N times
//     tsync DIFF               EVENT_APP_TIME_SYNC {diff}
//     driver ST ID             EVENT_PROC_HTTP_SERVER_DRIVER_INFO {st, uuid} (a login, ST 1)
//     sdcv TYPE                EVENT_APP_SDCV_REPORT {type}
//     tscto ID                 EVENT_APP_TSC_TIMEOUT {id}
// and logs "prepare" and "done VERB" after each command to N.log, and the
// inspector's vehicle-state events as they come:
//     ev NEUTRAL alert=A   ev GEAR type=T sta=S data=D   ev VINFO type=T distance=D state=S
//     ev AC item=I id=ID data=D value=V   ev DOUBT time=T data=HEX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

void kxb_test_inspector_register();

namespace {

const char stub_dir[] = "/tmp/kxb_test";

struct inspstub : proc {
    int fd;
    char log_path[128];
    std::string pending;
};

void stub_log(inspstub *me, const std::string &line)
{
    int fd = open(me->log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

void post_signal(std::istringstream &in)
{
    std::string name;
    int st = 0;
    double value = 0;
    unsigned long orig = 0;
    long sec = 0, usec = 0;
    in >> name >> st >> value >> orig;
    event_proc_cansig_law_signal r{};
    r.signal_name = octstr_str_create(name.c_str());
    r.st = cansig_law_st(st);
    r.value = value;
    r.orig = uint32_t(orig);
    gettimeofday(&r.tv, nullptr);
    if (in >> sec >> usec) {
        // the sample time the test gave its oracle
        r.tv.tv_sec = sec;
        r.tv.tv_usec = usec;
    }
    event_post<EVENT_PROC_CANSIG_LAW_SIGNAL>(r);
    octstr_destroy(r.signal_name);
}

void run(inspstub *me, const std::string &line)
{
    std::istringstream in(line);
    std::string v;
    if (!(in >> v))
        return;
    if (v == "rep") {
        long n = 0;
        std::string verb;
        in >> n >> verb;
        std::string rest;
        std::getline(in, rest);
        for (long i = 0; i < n && verb == "sig"; i++) {
            std::istringstream one(rest);
            post_signal(one);
        }
    } else if (v == "ctrl") {
        event_vyk_remote_ctrl r{};
        std::string id;
        int limit = 0, param = 0;
        in >> id >> limit;
        if (!(in >> param))
            param = 0;
        r.id = remote_ctrl_id(strtol(id.c_str(), nullptr, 0));
        r.toroue_limit = limit;
        r.remote_control_parameter = param;
        event_post<EVENT_APP_VYK_REMOTE_CTRL>(r);
    } else if (v == "sw") {
        event_app_sw r{};
        int code = 0, val = 0;
        in >> code >> val;
        r.code = code;
        r.val = sw_val(val);
        event_post<EVENT_APP_SW>(r);
    } else if (v == "nm") {
        event_app_network_management r{};
        int st = 0;
        in >> st;
        r.state = network_state(st);
        event_post<EVENT_APP_NETWORK_MANAGEMENT>(r);
    } else if (v == "sig") {
        post_signal(in);
    } else if (v == "gps") {
        event_app_gps_data r{};
        in >> r.st >> r.lat >> r.lon >> r.altitude >> r.speed >> r.course >> r.use_sat_num;
        r.gps_time = time(nullptr);
        event_post<EVENT_APP_GPS_DATA>(r);
    } else if (v == "tsync") {
        event_app_time_sync r{};
        long long diff = 0;
        in >> diff;
        r.diff = diff;
        event_post<EVENT_APP_TIME_SYNC>(r);
    } else if (v == "driver") {
        event_proc_http_server_driver_info r{};
        int st = 0;
        std::string id;
        in >> st >> id;
        r.st = driver_st(st);
        r.uuid = int(uint32_t(strtoul(id.c_str(), nullptr, 0)));
        event_post<EVENT_PROC_HTTP_SERVER_DRIVER_INFO>(r);
    } else if (v == "sdcv") {
        event_app_sdcv_report r{};
        int type = 0;
        in >> type;
        r.type = ac_type(type);
        event_post<EVENT_APP_SDCV_REPORT>(r);
    } else if (v == "tscto") {
        event_app_tsc_timeout r{};
        std::string id;
        in >> id;
        r.id = remote_ctrl_id(strtol(id.c_str(), nullptr, 0));
        event_post<EVENT_APP_TSC_TIMEOUT>(r);
    } else if (v == "reload") {
        event_vyk_update r{};
        r.up = REMOTE_UP_CFG_INSPEC;
        event_post<EVENT_APP_VYK_REMOTE_UPDATE>(r);
    }
    stub_log(me, "done " + v);
}

int on_command(int fd, proc *p)
{
    auto *me = static_cast<inspstub *>(p);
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

std::string fmt_double(double d)
{
    char b[64];
    snprintf(b, sizeof b, "%.17g", d);
    return b;
}

void on_neutral(event_record_t<EVENT_APP_NEUTRAL_ALERT> *e, proc *p)
{
    stub_log(static_cast<inspstub *>(p), "ev NEUTRAL alert=" + std::to_string(e->alert));
}

void on_gear(event_record_t<EVENT_PROC_PARKING_AND_GEAR> *e, proc *p)
{
    stub_log(static_cast<inspstub *>(p), "ev GEAR type=" + std::to_string(int(e->type)) +
                                             " sta=" + std::to_string(int(e->sta)) +
                                             " data=" + fmt_double(e->data));
}

void on_vinfo(event_record_t<EVNET_PROC_VEHICLE_INFO> *e, proc *p)
{
    stub_log(static_cast<inspstub *>(p), "ev VINFO type=" + std::to_string(int(e->info_type)) +
                                             " distance=" + fmt_double(e->distance) +
                                             " state=" + std::to_string(int(e->state)));
}

void on_ac(event_record_t<EVENT_APP_AC_INFO> *e, proc *p)
{
    stub_log(static_cast<inspstub *>(p), "ev AC item=" + std::to_string(int(e->item)) +
                                             " id=" + std::to_string(int(e->id)) +
                                             " data=" + std::to_string(int(e->data)) +
                                             " value=" + fmt_double(e->value));
}

void on_doubt(event_record_t<EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT> *e, proc *p)
{
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    const octstr *d = e->accident_doubt_data;
    const char *b = octstr_get_cstr(d);
    for (int i = 0; d && i < octstr_len(d); i++) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    stub_log(static_cast<inspstub *>(p), "ev DOUBT time=" + std::to_string(long(e->time)) +
                                             " data=" + (hex.empty() ? "-" : hex));
}

int inspstub_prepare(proc *p)
{
    auto *me = static_cast<inspstub *>(p);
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
    proc_register_fd(p, me->fd, on_command);
    proc_event_subscribe<EVENT_APP_NEUTRAL_ALERT, on_neutral>(p);
    proc_event_subscribe<EVENT_PROC_PARKING_AND_GEAR, on_gear>(p);
    proc_event_subscribe<EVNET_PROC_VEHICLE_INFO, on_vinfo>(p);
    proc_event_subscribe<EVENT_APP_AC_INFO, on_ac>(p);
    proc_event_subscribe<EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT, on_doubt>(p);
    stub_log(me, "prepare");
    return 0;
}

const proc_ops inspstub_ops = {inspstub_prepare, nullptr, nullptr, nullptr};

proc *inspstub_create()
{
    inspstub *p = sysbuf_new<inspstub>();
    p->fd = -1;
    p->ops = &inspstub_ops;
    return p;
}

proc_module_info inspstub_info = {"proc-inspstub", inspstub_create, nullptr, nullptr};

}  // namespace

void kxb_test_inspector_register()
{
    proc_module_register(&inspstub_info);
}
