// Fuzz target: the diagnosis runner over a script of the platform and what
// the ECU answers. Piece 0 of the input is the script file; piece 1 the steps:
// the script handed over (again), the diagnosis timer or the loop timer
// firing, the service reporting the outstanding request (a response from the
// input, or a time-out), a report reaching the runner's loop, a hand-over or
// request refused, and the tester, ignition, OTA bus hold and speeds
// changing. The runner sits on its own seam: its timers and the service are
// the target's, the result event is recorded.
//
// What must hold: every script taken gives exactly one result, and the
// result file is only of whole lines: request lines of the ECU's request
// identifier, each followed by at most one answer (a response line of the
// response identifier with a response the service reported for that very
// request, or "<!TimeOut>"), and the markers, last; at most one request is
// out at a time; nothing is written outside the result directory, and the script
// file is gone once the run has ended.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/list.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "runtime/rtu_internal.h"
#include "telematics/diag/proc_vyk_diagnose.h"
#include "telematics/diag/vyk_diag_script.h"
#include "telematics/proc_vyk_remote.h"

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void wrong(const char *what, const std::string &more = "")
{
    fprintf(stderr, "vyk_diagnose: %s %s\n", what, more.c_str());
    abort();
}

proc_vyk_diagnose *me;
std::string root, diag_dir, script;

// ------------------------------------------------------------ the seam

bool armed[2];
doctor fake_doc;
bool out;                         // a request handed to the "service"
bytes out_req;                    // its bytes
std::set<bytes> script_reqs;      // the requests of the script that runs
std::set<std::pair<bytes, bytes>> answered;  // (request, response) reported
std::vector<vyk_diag_report *> queued;       // hand-overs not yet on the loop
bool refuse_req, refuse_handover;
std::vector<std::string> results;  // result paths ("" for none)
list *resp_list;

void s_timer_start(proc_vyk_diagnose *, vyk_diag_timer t, int)
{
    armed[t] = true;
}

void s_timer_stop(proc_vyk_diagnose *, vyk_diag_timer t)
{
    armed[t] = false;
}

doctor *s_doctor_create(proc *, doctor_report_func)
{
    return &fake_doc;
}

diagnose_req *s_req_create(const char *protocol, int channel, uint32_t req_id, const uint8_t *data,
                           int len, uint32_t resp_id, int timeout)
{
    if (!script_reqs.count(bytes(data, data + len)))
        wrong("a request that is not the script's");
    return diagnose_req_create(protocol, channel, req_id, data, len, resp_id, timeout);
}

int s_do_diagnose(doctor *, const diagnose_req *req)
{
    if (out)
        wrong("a second request while one is out");
    if (refuse_req)
        return -1;
    out = true;
    const auto *b = reinterpret_cast<const uint8_t *>(octstr_get_cstr(req->req_data));
    out_req.assign(b, b + octstr_len(req->req_data));
    return 0;
}

list *s_get_resp_list(doctor *)
{
    return resp_list;
}

int s_handover(proc_vyk_diagnose *, vyk_diag_report *r)
{
    if (refuse_handover)
        return -1;
    queued.push_back(r);
    return 0;
}

void check_result(const std::string &path, uint32_t tx, uint32_t rx);

// The file is closed when the result goes out: it is checked then (the next
// run may reuse its name) and removed, as the link does once it is sent.
void s_send_result(proc_vyk_diagnose *p, const octstr *path)
{
    std::string r = path ? octstr_get_cstr(path) : "";
    results.push_back(r);
    if (r.empty())
        return;
    check_result(r, p->can_diag_info.ecu_info.tx_id, p->can_diag_info.ecu_info.rx_id);
    unlink(r.c_str());
}

const vyk_diagnose_seam seam = {s_timer_start,  s_timer_stop,    s_doctor_create,
                                s_req_create,   diagnose_req_destroy, s_do_diagnose,
                                s_get_resp_list, s_handover,     s_send_result};

// The service reports the outstanding request: one response, or none.
void service_reports(const bytes *resp)
{
    if (!out)
        return;
    out = false;
    diagnose_resp *r = nullptr;
    if (resp) {
        r = static_cast<diagnose_resp *>(sysbuf_getz(sizeof(diagnose_resp)));
        r->channel = 2;
        r->id = me->can_diag_info.ecu_info.rx_id | DIAGNOSE_EFF_FLAG;
        r->data = octstr_create(resp->data(), static_cast<int>(resp->size()));
        r->time = 1700000000.5;
        list_append(resp_list, r);
        answered.insert({out_req, *resp});
    }
    proc_diagnose_doctor_callback(me, &fake_doc);
    if (r) {
        list_retrieve(resp_list, 1);
        octstr_destroy(r->data);
        sysbuf_put(r);
    }
}

void deliver(size_t k)
{
    if (queued.empty())
        return;
    k %= queued.size();
    vyk_diag_report *r = queued[k];
    queued.erase(queued.begin() + static_cast<long>(k));
    proc_vyk_diagnose_callback(me, r);
}

// ------------------------------------------------------------ the result file

bool hex_byte(const std::string &s, size_t at, uint8_t *v)
{
    if (at + 2 > s.size() || !isxdigit(static_cast<unsigned char>(s[at])) ||
        !isxdigit(static_cast<unsigned char>(s[at + 1])))
        return false;
    *v = static_cast<uint8_t>(std::stoi(s.substr(at, 2), nullptr, 16));
    return true;
}

// "%.6lf %x LL LL BB ...": the identifier and the message, or false.
bool parse_line(const std::string &l, uint32_t *id, bytes *msg)
{
    size_t sp = l.find(' ');
    if (sp == std::string::npos || sp < 8 || l[sp - 7] != '.')
        return false;
    for (size_t i = 0; i < sp; i++)
        if (!isdigit(static_cast<unsigned char>(l[i])) && i != sp - 7)
            return false;
    size_t sp2 = l.find(' ', sp + 1);
    if (sp2 == std::string::npos || sp2 == sp + 1 || sp2 - sp - 1 > 8)
        return false;
    for (size_t i = sp + 1; i < sp2; i++)
        if (!isxdigit(static_cast<unsigned char>(l[i])) || isupper(static_cast<unsigned char>(l[i])))
            return false;
    *id = static_cast<uint32_t>(std::stoul(l.substr(sp + 1, sp2 - sp - 1), nullptr, 16));
    uint8_t hi = 0, lo = 0;
    if (!hex_byte(l, sp2 + 1, &hi) || l.size() < sp2 + 6 || l[sp2 + 3] != ' ' || !hex_byte(l, sp2 + 4, &lo))
        return false;
    size_t n = static_cast<size_t>(hi) << 8 | lo, at = sp2 + 6;
    msg->clear();
    while (at < l.size()) {
        uint8_t b = 0;
        if (l[at] != ' ' || !hex_byte(l, at + 1, &b))
            return false;
        msg->push_back(b);
        at += 3;
    }
    return at == l.size() && msg->size() == (n & 0xFFFF) && n == (msg->size() & 0xFFFF);
}

void check_result(const std::string &path, uint32_t tx, uint32_t rx)
{
    if (path.empty())
        return;
    if (path.compare(0, diag_dir.size(), diag_dir) != 0 || path.find('/', diag_dir.size()) != std::string::npos)
        wrong("a result outside the result directory", path);
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    if (!f)
        wrong("a result file that is not there", path);
    if (text.size() > VYK_DIAG_MAX)
        wrong("a result file past its bound");
    if (!text.empty() && text.back() != '\n')
        wrong("a result file ending in a cut line");
    static const std::set<std::string> markers = {"<!TesterPresent>", "<!OBD_Present>", "<!IG_OFF>",
                                                  "<!OTA_Running>"};
    bool have_req = false, answered_req = false, ended = false;
    bytes last_req;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string l = text.substr(pos, nl - pos);
        pos = nl + 1;
        // the markers tell why the run ended: nothing but markers after them
        if (markers.count(l)) {
            ended = true;
            continue;
        }
        if (ended)
            wrong("a line after the run's end marker", l.substr(0, 80));
        if (l == "<!TimeOut>") {
            if (!have_req || answered_req)
                wrong("a time-out of no request");
            answered_req = true;
            continue;
        }
        uint32_t id = 0;
        bytes msg;
        if (!parse_line(l, &id, &msg))
            wrong("not a whole line", l.substr(0, 80));
        if (id == tx && (!have_req || answered_req || tx != rx)) {
            // a request of the run
            if (!script_reqs.count(msg))
                wrong("a request line that is not the script's", l.substr(0, 80));
            have_req = true;
            answered_req = false;
            last_req = msg;
            continue;
        }
        if (id != rx)
            wrong("a line of neither identifier", l.substr(0, 80));
        if (!have_req || answered_req)
            wrong("a response of no request", l.substr(0, 80));
        if (!answered.count({last_req, msg}))
            wrong("a response the service did not report for its request", l.substr(0, 80));
        answered_req = true;
    }
}

// Nothing but the result directory under the root, and no script left.
void check_tree()
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string p = it->path().string();
        if (p + "/" == diag_dir || p == root + "/extdata")
            continue;
        wrong("a file outside the result directory", p);
    }
}

void setup()
{
    fuzz::runtime();
    proc_module_vyk_diagnose_register();
    fuzz::manager_config("main", "", "<key name=\"vin\">LKXB0TEST12345678</key>");
    root = fuzz::dir() + "root";
    diag_dir = root + "/extdata/diag/";
    script = fuzz::dir() + "WrenQuelvo_1";
    vyk_diagnose_set_root(root.c_str());
    vyk_diagnose_set_seam(&seam);
    resp_list = list_create();
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("vyk-diagnose", "vdiag", "main");
    if (!m || !m->proc || rtu_module_prepare(m) != 0)
        abort();
    me = static_cast<proc_vyk_diagnose *>(m->proc);
    sys_state.store(SYS_STATE_RUN);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    auto parts = fuzz::pieces(data, size, 2);
    // the box as it stands before the script: awake, no tester, bus free
    vyk_diagnose_tester(me, 0, TESTER_ONLINE);
    vyk_diagnose_ign(me, SW_ON);
    vyk_diagnose_lock_can(me, 0);
    vyk_diagnose_speed(me, VEHICLE_SPEED, 0);
    vyk_diagnose_speed(me, 2, 0);
    refuse_req = refuse_handover = false;
    size_t taken = 0;
    auto hand_script = [&]() {
        bool running = me->on_diag;
        // one that comes while a run goes on is dropped: it must not touch
        // the run's state or files
        std::string path = running ? script + "_busy" : script;
        fuzz::write_file(path, parts[0]);
        if (!running) {
            diag_script sc;
            script_reqs.clear();
            answered.clear();
            if (diag_script_parse_file(path.c_str(), &sc) == 0)
                for (const auto &a : sc.actions)
                    script_reqs.insert(a.requests.begin(), a.requests.end());
        }
        octstr *p = octstr_str_create(path.c_str());
        size_t before = results.size();
        vyk_diagnose_remote_diag(me, p);
        octstr_destroy(p);
        if (running) {
            if (results.size() != before)
                wrong("a result for a script dropped while one runs");
            unlink(path.c_str());
        } else {
            taken++;
        }
    };
    hand_script();
    fuzz::reader in{reinterpret_cast<const uint8_t *>(parts[1].data()), parts[1].size()};
    while (in.n > 0) {
        uint8_t op = in.u8();
        switch (op % 12) {
        case 0:
        case 1:
        case 2:
            if (armed[VYK_DIAG_TIMER]) {
                armed[VYK_DIAG_TIMER] = false;
                proc_vyk_diag_timer_handler(me);
            }
            break;
        case 3: {
            std::string s = in.bytes(40);
            bytes b(s.begin(), s.end());
            service_reports(op & 0x10 ? nullptr : &b);
            break;
        }
        case 4:
        case 5:
            deliver(in.u8());
            break;
        case 6:
            if (armed[VYK_LOOP_TIMER]) {
                armed[VYK_LOOP_TIMER] = false;
                vyk_diag_loop_timer_handler(me);
            }
            break;
        case 7:
            vyk_diagnose_tester(me, in.u8() & 1, (op >> 4) & 1);
            break;
        case 8:
            vyk_diagnose_ign(me, in.u8() & 1);
            break;
        case 9:
            vyk_diagnose_lock_can(me, in.u8() & 1);
            break;
        case 10: {
            uint8_t b = in.u8();
            refuse_req = b & 1;
            refuse_handover = b & 2;
            if (b & 4)
                vyk_diagnose_speed(me, (b & 8) ? VEHICLE_SPEED : 2, b >> 4);
            break;
        }
        default:
            hand_script();
            break;
        }
    }
    // the run ends, whatever it waits for; reports still on their way arrive
    refuse_req = refuse_handover = false;
    if (me->on_diag)
        vyk_diag_loop_timer_handler(me);
    service_reports(nullptr);
    while (!queued.empty())
        deliver(0);
    if (me->on_diag)
        wrong("a run that never ended");
    if (results.size() != taken)
        wrong("not one result per script taken");
    results.clear();
    if (access(script.c_str(), F_OK) == 0)
        wrong("the script file left after its run");
    check_tree();
    armed[0] = armed[1] = false;
    return 0;
}
