// The diagnosis service on the test box's real CAN sockets: loops "main",
// "client" and "can" on threads of their own, a client proc "cli" with one
// doctor, and commands on standard input from the box test
// (tests/box/test_diag_service_box.py), one a line, each answered on
// standard output:
//   powermode ON                  EVENT_APP_POWERMODE {ON}          -> "ok"
//   status CH STATUS IFINDEX      EVENT_APP_CAN_STATUS              -> "ok"
//   req TIMEOUT HEX               a request on channel 2, 0x18DA00F1 -> 0x18DAF100
//                                 (29-bit)                          -> "sent RESULT TIME"
//   pool                          the pool's charge once every loop is idle -> "pool BYTES"
//   log TEXT                      how often TEXT was logged          -> "log COUNT"
//   quit                                                            -> "bye"
// and each report, when it comes: "report COUNT TIME [ID HEX RTIME]..."
// (TIME the wall clock at the report, RTIME each response's receive stamp).
#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/list.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "telematics/diag/doctor.h"
#include "telematics/diag/proc_diagnose.h"

namespace {

std::mutex out_lock;

void say(const std::string &line)
{
    std::lock_guard<std::mutex> g(out_lock);
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

double now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

std::string hex(const octstr *os)
{
    char b[3];
    std::string s;
    for (int i = 0; i < octstr_len(os); i++) {
        snprintf(b, sizeof b, "%02x", octstr_get_u8(os, i));
        s += b;
    }
    return s.empty() ? "-" : s;
}

void on_report(proc *, doctor *doc)
{
    list *l = doctor_get_resp_list(doc);
    std::ostringstream o;
    o.precision(6);
    o << std::fixed << "report " << list_size(l) << " " << now();
    for (node *n = l ? l->head : nullptr; n; n = n->next) {
        auto *r = static_cast<diagnose_resp *>(n->data);
        o << " " << std::hex << r->id << std::dec << " " << hex(r->data) << " " << r->time;
    }
    say(o.str());
}

}  // namespace

int main()
{
    rt_capture_log();
    rtu_register_sys_evops();
    event_catalogue_register();
    rt_register_probe();
    proc_module_diagnose_register();
    rt_setup_config("main,client,can", 0,
                    "<task><module type=\"probe\" name=\"cli\" loop=\"client\" active=\"1\"/></task>");
    rtu_enable_block_rst(0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    rtu_load_modconf();
    rtu_module *m = rtu_get_module("cli");
    if (!m || !m->proc || rtu_module_prepare(m) != 0)
        return 2;
    doctor *doc = doctor_create(m->proc, on_report);
    if (!doc)
        return 3;
    rt_start_loops_no_watchdog();
    say("ready");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "powermode") {
            event_app_powermode r{};
            in >> r.on;
            event_post<EVENT_APP_POWERMODE>(r);
            say("ok");
        } else if (verb == "status") {
            event_app_can_status r{};
            in >> r.channel >> r.status >> r.ifindex;
            event_post<EVENT_APP_CAN_STATUS>(r);
            say("ok");
        } else if (verb == "req") {
            int timeout = 0;
            std::string h;
            in >> timeout >> h;
            std::vector<uint8_t> b;
            for (size_t i = 0; i + 1 < h.size(); i += 2)
                b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
            diagnose_req *req = diagnose_req_create(
                DIAGNOSE_PROTOCOL_ISOTP, 2, 0x18DA00F1u | DIAGNOSE_EFF_FLAG, b.data(),
                static_cast<int>(b.size()), 0x18DAF100u | DIAGNOSE_EFF_FLAG, timeout);
            double t = now();
            int r = doctor_do_diagnose(doc, req);
            diagnose_req_destroy(req);
            std::ostringstream o;
            o.precision(6);
            o << std::fixed << "sent " << r << " " << t;
            say(o.str());
        } else if (verb == "pool") {
            rt_flush_all();
            say("pool " + std::to_string(sysbuf_mem_total()));
        } else if (verb == "log") {
            std::string text;
            std::getline(in >> std::ws, text);
            say("log " + std::to_string(rt_log_count(text)));
        } else if (verb == "quit") {
            say("bye");
            fflush(stdout);
            _exit(0);
        } else {
            say("bad " + verb);
        }
    }
    _exit(0);
}
