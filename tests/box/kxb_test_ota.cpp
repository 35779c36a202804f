// Test-only proc type "otaprobe" of kxb_test, around the OTA D-Bus server
// and the diagnostic module: it posts their inputs on command, stands for
// the head-unit display (answers EVENT_PROC_HU_CTRL when told to) and
// records what they post. Instance N keeps /tmp/kxb_test/N.cmd, a FIFO read
// on the proc's loop, one command a line (numbers in C notation, HEX bytes
// as hexadecimal text, "-" for none):
//     canstatus CHANNEL IFINDEX STATUS | sw CODE VAL | modem ONLINE2
//     tester FLAG | voltage VOLTS | vehinfo TYPE DISTANCE STATE | notify VAL
//     ecuupdate ID | huret API RESULT | huversion RESULT HEX
//     canframe CHAN ID HEX SEC USEC [COUNT] | cllink RESULT
//     hu auto RESULT HEX    answer every HU_CTRL (API 1 with the text HEX)
//     hu off                answer none
// each acknowledged by "done VERB" in N.log, and one line per event seen:
//     huctrl API INDEX VALUE HEX | report ID STATUS NUM | dcanctl OPS
//     ecuresult ID RESULT | release HANDLE | cllink RESULT | setresult RESULT
//     otaresp FUNC RESULT NUMHEX DATAHEX | createlink HEX | request FUNC HANDLE SUPRS HEX
//     setparam HANDLE NAME VALUE | ecuupdate ID | selfupdate STATE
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

struct otaprobe : proc {
    int fd;
    char log_path[128];
    char cmd_path[128];
    std::string pending;
    int hu_auto;
    int hu_result;
    std::string hu_version;
};

otaprobe *g_probe;

void log_line(const std::string &line)
{
    if (!g_probe)
        return;
    int fd = open(g_probe->log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

std::string hex(const octstr *os)
{
    if (!os)
        return "-";
    std::string r;
    char b[3];
    const auto *p = reinterpret_cast<const unsigned char *>(octstr_get_cstr(os));
    for (int i = 0; i < octstr_len(os); i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        r += b;
    }
    return r.empty() ? "-" : r;
}

octstr *unhex(const std::string &h)
{
    if (h == "-" || h.empty())
        return nullptr;
    std::string raw;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        raw += static_cast<char>(strtol(h.substr(i, 2).c_str(), nullptr, 16));
    return octstr_create(raw.data(), static_cast<int>(raw.size()));
}

void hu_answer(int api, int result, const std::string &version)
{
    if (api == 1) {
        event_proc_hu_version_ret r{};
        r.result = result;
        r.os = unhex(version);
        proc_event_post<EVENT_PROC_HU_VERSION_RET>(g_probe, r);
        octstr_destroy(r.os);
    } else {
        event_proc_hu_ret r{};
        r.API_index = api;
        r.result = result;
        proc_event_post<EVENT_PROC_HU_RET>(g_probe, r);
    }
}

void on_event(event *e, proc *)
{
    std::ostringstream o;
    switch (e->name) {
    case EVENT_PROC_HU_CTRL: {
        auto *r = reinterpret_cast<event_proc_hu_ctrl *>(e);
        o << "huctrl " << r->API_index << " " << r->index << " " << r->value << " " << hex(r->os);
        log_line(o.str());
        if (g_probe->hu_auto)
            hu_answer(r->API_index, g_probe->hu_result, g_probe->hu_version);
        return;
    }
    case EVENT_PROC_OTA_REPORT: {
        auto *r = reinterpret_cast<event_proc_ota_report *>(e);
        o << "report " << r->id << " " << r->status << " " << r->num;
        break;
    }
    case EVENT_PROC_OTA_DCANCTL:
        o << "dcanctl " << reinterpret_cast<event_proc_ota_diag_can_ctl *>(e)->ctl_ops;
        break;
    case EVENT_PROC_ECU_UPDATE_RESULT: {
        auto *r = reinterpret_cast<event_proc_ecu_update_result *>(e);
        o << "ecuresult " << r->id << " " << r->result;
        break;
    }
    case EVENT_PROC_OTA_RELEASE_LOGICAL_LINK:
        o << "release " << reinterpret_cast<event_proc_ota_release_logical_link *>(e)->release_handle;
        break;
    case EVENT_PROC_OTA_CLLINK_RESULT:
        o << "cllink " << reinterpret_cast<event_proc_ota_cllink_result *>(e)->result;
        break;
    case EVENT_PROC_OTA_PARAM_SETRESULT:
        o << "setresult " << reinterpret_cast<event_proc_ota_param_setresult *>(e)->result;
        break;
    case EVENT_PROC_OTA_RSPONSE: {
        auto *r = reinterpret_cast<event_proc_ota_response *>(e);
        o << "otaresp " << r->func_resp << " " << r->result << " " << hex(r->resp_num) << " "
          << hex(r->resp_data);
        break;
    }
    case EVENT_PROC_OTA_CREATE_LOGICAL_LINK:
        o << "createlink " << reinterpret_cast<event_proc_ota_create_logical_link *>(e)->interface_id;
        break;
    case EVENT_PROC_OTA_REQUEST: {
        auto *r = reinterpret_cast<event_proc_ota_request *>(e);
        o << "request " << r->func_requ << " " << r->handle << " " << r->suprs << " "
          << hex(r->requ_data);
        break;
    }
    case EVENT_PROC_OTA_SETLLPARAM: {
        auto *r = reinterpret_cast<event_proc_ota_setllparam *>(e);
        o << "setparam " << r->lg_handler << " " << hex(r->param_name) << " " << hex(r->param_value);
        break;
    }
    case EVENT_PROC_ECU_UPDATE:
        o << "ecuupdate " << reinterpret_cast<event_proc_ecu_update *>(e)->id;
        break;
    case EVENT_PROC_SELF_UPDATE_ST:
        o << "selfupdate " << reinterpret_cast<event_proc_self_update_st *>(e)->state;
        break;
    default:
        return;
    }
    log_line(o.str());
}

long num(const std::string &s)
{
    return strtol(s.c_str(), nullptr, 0);
}

void run(const std::string &line)
{
    std::istringstream in(line);
    std::string verb, a, b, c, d, e, f;
    in >> verb >> a >> b >> c >> d >> e >> f;
    if (verb == "canstatus") {
        event_app_can_status r{};
        r.channel = static_cast<int>(num(a));
        r.ifindex = static_cast<int>(num(b));
        r.status = static_cast<int>(num(c));
        proc_event_post<EVENT_APP_CAN_STATUS>(g_probe, r);
    } else if (verb == "sw") {
        event_app_sw r{};
        r.code = static_cast<int>(num(a));
        r.val = static_cast<sw_val>(num(b));
        proc_event_post<EVENT_APP_SW>(g_probe, r);
    } else if (verb == "modem") {
        event_proc_modem_st r{};
        r.online2 = static_cast<int>(num(a));
        proc_event_post<EVENT_PROC_MODEM_ST>(g_probe, r);
    } else if (verb == "tester") {
        event_proc_diagnose_tester r{};
        r.flag = static_cast<int>(num(a));
        proc_event_post<EVENT_PROC_DIAGNOSE_TESTER>(g_probe, r);
    } else if (verb == "voltage") {
        event_app_voltage r{};
        r.power_voltage = strtod(a.c_str(), nullptr);
        proc_event_post<EVENT_APP_VOLTAGE>(g_probe, r);
    } else if (verb == "vehinfo") {
        event_proc_vehicle_info r{};
        r.info_type = static_cast<OTA_vehicle_info_type>(num(a));
        r.distance = strtod(b.c_str(), nullptr);
        r.state = static_cast<veh_property_status>(num(c));
        proc_event_post<EVNET_PROC_VEHICLE_INFO>(g_probe, r);
    } else if (verb == "notify") {
        event_notify_client_connect_ota r{};
        r.val = static_cast<uint8_t>(num(a));
        proc_event_post<EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA>(g_probe, r);
    } else if (verb == "ecuupdate") {
        event_proc_ecu_update r{};
        r.id = static_cast<int>(num(a));
        proc_event_post<EVENT_PROC_ECU_UPDATE>(g_probe, r);
    } else if (verb == "huret") {
        hu_answer(static_cast<int>(num(a)), static_cast<int>(num(b)), "");
    } else if (verb == "huversion") {
        hu_answer(1, static_cast<int>(num(a)), b);
    } else if (verb == "cllink") {
        event_proc_ota_cllink_result r{};
        r.result = static_cast<int>(num(a));
        proc_event_post<EVENT_PROC_OTA_CLLINK_RESULT>(g_probe, r);
    } else if (verb == "canframe") {
        long count = f.empty() ? 1 : num(f);
        for (long i = 0; i < count; i++) {
            event_proc_can_data r{};
            r.data.chan = static_cast<uint32_t>(num(a));
            r.data.id = static_cast<uint32_t>(strtoul(b.c_str(), nullptr, 0));
            r.data.data = unhex(c);
            r.data.tv.tv_sec = num(d);
            r.data.tv.tv_usec = num(e) + i;
            proc_event_post<EVENT_PROC_CAN_DATA>(g_probe, r);
            octstr_destroy(r.data.data);
        }
    } else if (verb == "hu") {
        g_probe->hu_auto = a == "auto";
        g_probe->hu_result = static_cast<int>(num(b));
        g_probe->hu_version = c;
    } else {
        log_line("unknown " + verb);
        return;
    }
    log_line("done " + verb);
}

int on_command(int fd, proc *p)
{
    auto *me = static_cast<otaprobe *>(p);
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = me->pending.find('\n')) != std::string::npos) {
        std::string line = me->pending.substr(0, nl);
        me->pending.erase(0, nl + 1);
        run(line);
    }
    return 0;
}

const int recorded[] = {
    EVENT_PROC_HU_CTRL,          EVENT_PROC_OTA_REPORT,          EVENT_PROC_OTA_DCANCTL,
    EVENT_PROC_ECU_UPDATE_RESULT, EVENT_PROC_OTA_RELEASE_LOGICAL_LINK,
    EVENT_PROC_OTA_CLLINK_RESULT, EVENT_PROC_OTA_PARAM_SETRESULT, EVENT_PROC_OTA_RSPONSE,
    EVENT_PROC_OTA_CREATE_LOGICAL_LINK, EVENT_PROC_OTA_REQUEST,  EVENT_PROC_OTA_SETLLPARAM,
    EVENT_PROC_ECU_UPDATE,       EVENT_PROC_SELF_UPDATE_ST,
};

int otaprobe_prepare(proc *p)
{
    auto *me = static_cast<otaprobe *>(p);
    const char *name = octstr_get_cstr(p->name);
    mkdir("/tmp/kxb_test", 0755);
    snprintf(me->log_path, sizeof me->log_path, "/tmp/kxb_test/%s.log", name);
    snprintf(me->cmd_path, sizeof me->cmd_path, "/tmp/kxb_test/%s.cmd", name);
    unlink(me->cmd_path);
    if (mkfifo(me->cmd_path, 0600) != 0)
        return -1;
    me->fd = open(me->cmd_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (me->fd < 0)
        return -1;
    g_probe = me;
    for (int id : recorded)
        proc_event_register(p, id, on_event);
    proc_register_fd(p, me->fd, on_command);
    return 0;
}

const proc_ops otaprobe_ops = {otaprobe_prepare, nullptr, nullptr, nullptr};

proc *otaprobe_create()
{
    auto *p = sysbuf_new<otaprobe>();
    p->fd = -1;
    p->ops = &otaprobe_ops;
    return p;
}

proc_module_info otaprobe_info = {"proc-otaprobe", otaprobe_create, nullptr, nullptr};

}  // namespace

void kxb_test_ota_register()
{
    proc_module_register(&otaprobe_info);
}
