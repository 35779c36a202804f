// The diagnosis runner. One run at a time: the link refuses scripts until the
// result event. A run touches its state only on the runner's loop; the
// service's report is copied on the service's loop and handed over, and a
// report that no longer belongs to the run (it ended meanwhile) is dropped
// there, so nothing is ever written into a closed or newer file.
#include "telematics/diag/proc_vyk_diagnose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/config_manager.h"
#include "base/list.h"
#include "base/log.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_task.h"
#include "runtime/rtu_timer.h"
#include "telematics/proc_vyk_remote.h"

namespace {

const char DIAG_DIR[] = "/extdata/diag/";
// Put in front of DIAG_DIR by diag_dir(). DIAG_DIR starts with a slash, so a root needs none at
// its end: "/tmp/t" gives "/tmp/t/extdata/diag/".
std::string g_root;

std::string diag_dir()
{
    return g_root + DIAG_DIR;
}

const char *pname(proc *p)
{
    return p->name ? octstr_get_cstr(p->name) : "vyk-diagnose";
}

// Wall-clock seconds with a microsecond fraction. It stamps the request lines, and a response
// whose own time is not positive, so a clock set during a run shows as a jump in the file.
double now_s()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// ------------------------------------------------------------ real seam

timer *timer_of(proc_vyk_diagnose *me, vyk_diag_timer t)
{
    return t == VYK_DIAG_TIMER ? me->diag_timer : me->loop_timer;
}

void real_timer_start(proc_vyk_diagnose *me, vyk_diag_timer t, int ms)
{
    sys_timer_start(timer_of(me, t), ms);
}

void real_timer_stop(proc_vyk_diagnose *me, vyk_diag_timer t)
{
    sys_timer_stop(timer_of(me, t));
}

int real_handover(proc_vyk_diagnose *me, vyk_diag_report *r)
{
    return proc_send_data(me, r);
}

void real_send_result(proc_vyk_diagnose *me, const octstr *path)
{
    event_proc_diag_remote d{};
    // The cast only fits the event's non-const field. The string still belongs to the run, and
    // _complete_diag_report destroys it once this has returned.
    d.file_resp = const_cast<octstr *>(path);
    proc_event_post<EVENT_PROC_DIAG_REMOTE>(me, d);
}

// Filled by position: the entries must stay in the field order of vyk_diagnose_seam.
const vyk_diagnose_seam real_seam = {
    real_timer_start,     real_timer_stop,    doctor_create,         diagnose_req_create,
    diagnose_req_destroy, doctor_do_diagnose, doctor_get_resp_list, real_handover,
    real_send_result,
};

const vyk_diagnose_seam *g_seam = &real_seam;

// A hand-over that could not be queued: the timer's next step takes it as a
// time-out (a timer may be started from any thread), so the run goes on.
std::atomic<int> g_lost_report{0};

// ------------------------------------------------------------ the file

// The link uploads a result file of at most VYK_DIAG_MAX bytes: a line that
// would pass it is not written, and false tells the caller to end the run
// with what it has (a looping action could otherwise fill the flash).
bool write_text(proc_vyk_diagnose *me, const std::string &s)
{
    // With no file open the text is dropped and the answer is still true, so a missing file is
    // never mistaken for a full one.
    if (me->file < 0)
        return true;
    // The whole line is weighed before any of it is written, so the limit never cuts a line in
    // two. With 10 bytes left, a 10-byte line goes in and an 11-byte one does not; a shorter
    // marker may still fit afterwards.
    if (me->file_bytes + long(s.size()) > VYK_DIAG_MAX) {
        log_warning("proc[%s]: diag file reaches %d bytes, diag stopped", pname(me),
                    VYK_DIAG_MAX);
        return false;
    }
    // Counted before the write, so a failed write uses up room as well. Such a failure is only
    // logged and the run goes on.
    me->file_bytes += long(s.size());
    if (write_all(me->file, s.data(), s.size()) < 0)
        log_error("proc[%s]: write diag file failed[%s]", pname(me), strerror(errno));
    return true;
}

bool write_req_line(proc_vyk_diagnose *me, double t, const std::vector<uint8_t> &req)
{
    std::string line = diag_line(t, me->can_diag_info.ecu_info.tx_id, req.data(), req.size());
    // diag_line ends every line with a newline, so the size is at least 1 and size - 1 keeps that
    // newline out of the log. Longer lines are logged up to 512 characters.
    log_debug("write req data[%.*s]", int(line.size() > 512 ? 512 : line.size() - 1),
              line.c_str());
    return write_text(me, line);
}

void stop_timers(proc_vyk_diagnose *me)
{
    g_seam->timer_stop(me, VYK_DIAG_TIMER);
    g_seam->timer_stop(me, VYK_LOOP_TIMER);
}

// The action being run, or null once action_record has passed the last one, which is how the timer
// step learns that the script is done. The pointer goes into the script's vector and dies when
// _complete_diag_report replaces the script.
diag_action *current(proc_vyk_diagnose *me)
{
    auto &acts = me->can_diag_info.script.actions;
    if (me->action_record < 0 || size_t(me->action_record) >= acts.size())
        return nullptr;
    return &acts[size_t(me->action_record)];
}

// An interruption's end: its marker as the last line.
void interrupt(proc_vyk_diagnose *me, const char *marker)
{
    stop_timers(me);
    // The result is ignored on purpose: the run ends here whether or not the marker still fits.
    write_text(me, marker);
    _complete_diag_report(me);
}

// A finished request on the runner's loop: its response's line, or a
// time-out with its retry; then the next step after intervalM.
void report(proc_vyk_diagnose *me, int has_resp, uint32_t id, double t, const uint8_t *data,
            size_t len)
{
    diag_action *act = current(me);
    if (!act)
        return;
    std::string line;
    bool room;
    if (has_resp) {
        // send_request adds the flag to the identifiers for the service. It is taken off again so
        // that responses are written like the request lines, which print the script's plain tx_id.
        line = diag_line(t, id & ~DIAGNOSE_EFF_FLAG, data, len);
        room = write_text(me, line);
    } else {
        log_debug("proc[%s]: diag time out", pname(me));
        line = "<!TimeOut>\n";
        room = write_text(me, line);
        log_debug("curr action over_cnt");
        // param_diag_again_cnt holds the repeats left. With over_cnt 2 stored, the first and
        // second time-outs ask for a repeat (2 to 1, 1 to 0, lowered in the timer step); the third
        // finds 0, refills the count to 2 and lets the script move on, so the request went out
        // three times.
        if (act->param_diag_again_cnt > 0)
            me->diag_again_flag = 1;
        else
            act->param_diag_again_cnt = act->over_cnt;
    }
    log_debug("write resp [%.*s]", int(line.size() > 512 ? 512 : line.size() - 1),
              line.c_str());
    // A full file ends the run at once. act points into the script that the call throws away, so
    // nothing may use it afterwards.
    if (!room) {
        _complete_diag_report(me);
        return;
    }
    g_seam->timer_start(me, VYK_DIAG_TIMER, act->time_interval);
}

// Makes and hands over the current action's next request.
void send_request(proc_vyk_diagnose *me, diag_action *act, const std::vector<uint8_t> &bytes)
{
    const vyk_ecu_info &ecu = me->can_diag_info.ecu_info;
    uint32_t req_id = ecu.tx_id | DIAGNOSE_EFF_FLAG, resp_id = ecu.rx_id | DIAGNOSE_EFF_FLAG;
    // the previous request is done with: the service holds its own copy
    if (me->diag_req) {
        g_seam->req_destroy(me->diag_req);
        me->diag_req = nullptr;
    }
    me->diag_req = g_seam->req_create(DIAGNOSE_PROTOCOL_ISOTP, 2, req_id, bytes.data(),
                                      int(bytes.size()), resp_id, act->time_out);
    log_debug("do diag req_id[%x], resp_id[%x], time_out[%d]", req_id, resp_id, act->time_out);
    // Normally made in prepare; if that gave null, each request tries again here.
    if (!me->doc)
        me->doc = g_seam->doctor_create(me, proc_diagnose_doctor_callback);
    int rc = -1;
    // Taken before the hand-over, so the request's line bears a time no later than the moment the
    // service got it.
    double t = now_s();
    // A report of an earlier run still on its way would be taken for this
    // request's: the doctor is as good as busy until it has come.
    if (me->diag_req && me->doc && me->waiting_seq == 0 && !me->in_flight) {
        // 0 in waiting_seq means that nothing is outstanding, so a number that wraps round to 0
        // becomes 1.
        unsigned seq = me->req_seq.load() + 1;
        if (seq == 0)
            seq = 1;
        // Stored before do_diagnose because the service may report from its own loop before that
        // call returns, and its callback copies req_seq into the report.
        me->req_seq.store(seq);
        rc = g_seam->do_diagnose(me->doc, me->diag_req);
        if (rc == 0) {
            // Setting this after the call is early enough: the report is judged on the runner's
            // loop, which is still busy here.
            me->waiting_seq = seq;
            me->in_flight = 1;
        } else {
            me->req_seq.store(seq + 1 ? seq + 1 : 1);  // nothing can answer it
        }
    }
    // Counts every attempt, repeats and refused ones included, and goes on counting across runs;
    // only prepare sets it to 0.
    me->diag_num++;
    log_debug("diag %d times!", me->diag_num);
    // Response lines are written on this same loop, so even a very quick answer lands below its
    // request. If there is no room the run ends, but in_flight stays set for a request the service
    // has accepted.
    if (!write_req_line(me, t, bytes)) {
        _complete_diag_report(me);  // a report still out is dropped
        return;
    }
    if (rc != 0) {
        log_warning("proc[%s]: diag request refused, counted as time out", pname(me));
        // Takes the time-out path directly: the time-out line follows the request's line, the
        // repeat count is used and the next step is armed.
        report(me, 0, 0, 0, nullptr, 0);
    }
}

void timer_cb_diag(void *data)
{
    proc_vyk_diag_timer_handler(data);
}

void timer_cb_loop(void *data)
{
    vyk_diag_loop_timer_handler(data);
}

void on_remote_diag(event_record_t<EVENT_PROC_REMOTE_DIAG> *e, proc *p)
{
    vyk_diagnose_remote_diag(static_cast<proc_vyk_diagnose *>(p), e->file_req);
}

void on_tester(event_record_t<EVENT_PROC_DIAGNOSE_TESTER> *e, proc *p)
{
    vyk_diagnose_tester(static_cast<proc_vyk_diagnose *>(p), e->flag, e->category);
}

void on_sw(event_record_t<EVENT_APP_SW> *e, proc *p)
{
    if (e->code == SW_IGN)
        vyk_diagnose_ign(static_cast<proc_vyk_diagnose *>(p), e->val);
}

void on_speed(event_record_t<EVENT_PROC_INSPECTOR_SPEED> *e, proc *p)
{
    vyk_diagnose_speed(static_cast<proc_vyk_diagnose *>(p), e->type, e->data);
}

void on_dcanctl(event_record_t<EVENT_PROC_OTA_DCANCTL> *e, proc *p)
{
    vyk_diagnose_lock_can(static_cast<proc_vyk_diagnose *>(p), e->ctl_ops);
}

const xml_proc *funcid_setting(xmlNodePtr node, void *data, void **)
{
    // Cast in two steps, because the void pointer is read as a proc first and only then narrowed
    // to the runner.
    auto *me = static_cast<proc_vyk_diagnose *>(static_cast<proc *>(data));
    // The old value is released first, so a repeated funcid element leaves the last one in force.
    octstr_destroy(me->funcid);
    me->funcid = xml_node_text(node);
    return nullptr;
}

const xml_proc diag_settings[] = {{"funcid", funcid_setting}, {nullptr, nullptr}};

const proc_ops diag_ops = {proc_vyk_diagnose_prepare, proc_vyk_diagnose_callback, nullptr,
                           proc_vyk_diagnose_get_xml_procs};

proc_module_info diag_info = {"proc-vyk-diagnose", proc_vyk_diagnose_create, nullptr, nullptr};

// "YYYYMMDDhhmmss" of t in local time; false when it cannot be converted.
bool local_stamp(time_t t, char *out, size_t n)
{
    tm lt{};
    return localtime_r(&t, &lt) && strftime(out, n, "%Y%m%d%H%M%S", &lt) > 0;
}

} // namespace

// Set this before prepare and between runs: the doctor is made through the seam once and then
// kept, and g_seam is a plain pointer read from both loops.
void vyk_diagnose_set_seam(const vyk_diagnose_seam *seam)
{
    g_seam = seam ? seam : &real_seam;
}

void vyk_diagnose_set_root(const char *root)
{
    g_root = root ? root : "";
}

void proc_module_vyk_diagnose_register()
{
    proc_module_register(&diag_info);
}

proc *proc_vyk_diagnose_create()
{
    void *mem = sysbuf_getz(sizeof(proc_vyk_diagnose));
    if (!mem)
        return nullptr;
    // The strings, the script's vectors and the atomic need their constructors run, which a raw
    // sysbuf block does not do. Hence the placement new before any field is set.
    auto *me = new (mem) proc_vyk_diagnose;
    me->ops = &diag_ops;
    // 0 is a valid descriptor, so "no file" has to be -1; otherwise _complete_diag_report would
    // close descriptor 0.
    me->file = -1;
    return me;
}

const xml_proc *proc_vyk_diagnose_get_xml_procs(proc *)
{
    return diag_settings;
}

int proc_vyk_diagnose_prepare(proc *p)
{
    auto *me = static_cast<proc_vyk_diagnose *>(p);
    me->p = p;
    me->doc = nullptr;
    me->file = -1;
    me->diag_req = nullptr;
    me->action_record = me->requst_param_record = me->diag_again_flag = 0;
    me->curr_action = nullptr;
    me->tester_online = me->category = me->ign_status = me->on_diag = 0;
    me->veh_speed = me->engine_speed = 0;
    me->iscleardtc = me->state = me->loop_flag = me->lock_can_state = me->diag_num = 0;
    me->waiting_seq = 0;
    me->in_flight = 0;
    // The timers must exist before the subscriptions below, since the event steps start and stop
    // them.
    me->diag_timer = sys_timer_create(p, me, timer_cb_diag);
    me->loop_timer = sys_timer_create(p, me, timer_cb_loop);
    std::string dir = diag_dir();
    // A failure is only logged here; script_read_done tries to make the directory again for each
    // run.
    if (!is_dir(dir.c_str()) && mkpath(dir.c_str(), 0755) != 0)
        log_error("proc[%s]: can not create %s", pname(p), dir.c_str());
    proc_event_subscribe<EVENT_PROC_REMOTE_DIAG, on_remote_diag>(p);
    proc_event_subscribe<EVENT_PROC_DIAGNOSE_TESTER, on_tester>(p);
    proc_event_subscribe<EVENT_APP_SW, on_sw>(p);
    proc_event_subscribe<EVENT_PROC_INSPECTOR_SPEED, on_speed>(p);
    proc_event_subscribe<EVENT_PROC_OTA_DCANCTL, on_dcanctl>(p);
    // the service is made now, so that it sees the CAN channels come up
    me->doc = g_seam->doctor_create(p, proc_diagnose_doctor_callback);
    return 0;
}

namespace {

// A script's reading, on the thread pool: what the platform sized (the
// parse and the requests' conversion) never holds the runner's loop.
struct script_read {
    std::string path;
    // When the script came in, not when its reading ended; it names the result file.
    time_t arrived;
    diag_script script;
    int rc = -1;
};

void *script_read_work(rtu_module *, void *arg)
{
    auto *r = static_cast<script_read *>(arg);
    // A run without a script file has an empty path. The parser gets null for it and answers -1,
    // so the run ends by the ordinary failure path.
    r->rc = diag_script_parse_file(r->path.empty() ? nullptr : r->path.c_str(), &r->script);
    return r;
}

void script_read_done(rtu_module *m, void *result);

}  // namespace

void vyk_diagnose_remote_diag(proc_vyk_diagnose *me, const octstr *file_req)
{
    if (me->on_diag) {
        // the link hands over one script at a time; another would clobber
        // the run that holds the link
        log_warning("proc[%s]: diag running, script %s dropped", pname(me),
                    file_req ? octstr_get_cstr(file_req) : "");
        return;
    }
    // Set before the reading starts, so a second script that comes during it is dropped as well.
    me->on_diag = 1;
    log_debug(" Recv diag requst file !\n");
    octstr_destroy(me->file_req);
    // The run needs the name after this call has returned, to read the file and to remove it at
    // the end, so it keeps a copy.
    me->file_req = file_req ? octstr_duplicate(file_req) : nullptr;
    me->action_record = me->requst_param_record = me->diag_again_flag = 0;
    me->loop_flag = 0;
    me->state = 0;
    auto *r = new script_read;
    r->arrived = time(nullptr);
    if (me->file_req)
        r->path = octstr_get_cstr(me->file_req);
    // Must come before the call below: the task may run inline, and then script_read_done has
    // already cleared this, and perhaps ended the run, by the time the call returns.
    me->reading = 1;
    if (rtu_module_run_asyntask_or_inline(me, script_read_work, r, script_read_done) != 0) {
        // On failure r is still ours. On success it belongs to script_read_done, which may have
        // deleted it already, so it is not touched after the call.
        delete r;
        me->reading = 0;
        me->state = 1;
        log_error("proc[%s]: vyk diagnose xml process failed!", pname(me));
        _complete_diag_report(me);
    }
}

namespace {

void script_read_done(rtu_module *m, void *result)
{
    auto *me = static_cast<proc_vyk_diagnose *>(static_cast<proc *>(m));
    auto *r = static_cast<script_read *>(result);
    // Cleared first: while it is set, the timer steps and the interruptions leave the run alone.
    me->reading = 0;
    time_t arrived = r->arrived;
    int rc = r->rc;
    vyk_can_diag_info &info = me->can_diag_info;
    info.script = std::move(r->script);
    delete r;
    if (rc != 0) {
        me->state = 1;
        log_error("proc[%s]: vyk diagnose xml process failed!", pname(me));
        // No result file has been opened yet, so the link gets a result event without a path, and
        // the script file is removed.
        _complete_diag_report(me);
        return;
    }
    info.protocol_name = info.script.protocol_name;
    info.ecu_info.tx_id = info.script.tx_id;
    info.ecu_info.rx_id = info.script.rx_id;
    info.ecu_info.ecu_name = info.script.ecu_name;
    info.diag_timeout_server = info.script.loop_timeout;
    me->ecu_name = info.script.ecu_name;
    me->iscleardtc = info.script.iscleardtc;

    // Fault codes are not cleared while the vehicle moves or the engine turns. Both speeds are the
    // last ones reported, 0 until the first report. The run ends before a file is made, so the
    // event carries no path.
    if (me->iscleardtc && (me->veh_speed != 0 || me->engine_speed != 0)) {
        log_debug("vechicle speed is [%f],engine speed is [%f]!\n", me->veh_speed,
                  me->engine_speed);
        _complete_diag_report(me);
        return;
    }

    char stamp[32];
    if (!local_stamp(arrived, stamp, sizeof stamp)) {
        log_warning("convert time failed.");
        // Without a local time the raw seconds go into the name, so the run still gets its file.
        snprintf(stamp, sizeof stamp, "%ld", long(arrived));
    }
    if (me->file_fullname) {
        log_debug("file_fullname not NULL!");
        octstr_destroy(me->file_fullname);
        me->file_fullname = nullptr;
    }
    octstr *vin = config_manager_get_value(octstr_imm("vin"));
    std::string vinpart = diag_vin_part(vin ? octstr_get_cstr(vin) : "");
    octstr_destroy(vin);
    std::string dir = diag_dir();
    // Looked at again for each run, as the directory may have gone since prepare or could not be
    // made then.
    if (!is_dir(dir.c_str()))
        mkpath(dir.c_str(), 0755);
    me->file_fullname = octstr_format("%s%s_%s.txt", dir.c_str(), vinpart.c_str(), stamp);
    me->file_bytes = 0;
    // O_NOFOLLOW makes the open fail on a symbolic link instead of emptying its target. O_TRUNC
    // means that a second run with the same VIN and second replaces the first file.
    me->file = open(octstr_get_cstr(me->file_fullname),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (me->file < 0) {
        log_info("null diag file");
        log_debug("create resp file failed\n");
        // The name is dropped so that the event does not announce a file that does not exist.
        octstr_destroy(me->file_fullname);
        me->file_fullname = nullptr;
        _complete_diag_report(me);
        return;
    }

    if (!me->tester_online && me->ign_status != SW_OFF && !me->lock_can_state) {
        // The first request goes out from the timer step like all later ones, not from inside this
        // function.
        g_seam->timer_start(me, VYK_DIAG_TIMER, 1);
        log_debug("start to diag!\n");
        if (me->file_req)
            unlink(octstr_get_cstr(me->file_req));
        return;
    }
    // Not now: the first request as if it had been sent, then why not.
    const diag_action &first = info.script.actions.front();
    // Both front() calls rest on the parser: a result of 0 means at least one action, and each
    // action it keeps has at least one request.
    write_req_line(me, now_s(), first.requests.front());
    if (me->tester_online) {
        if (me->category == OBD_ONLINE) {
            log_debug("obd online!");
            write_text(me, "<!OBD_Present>\n");
        } else {
            log_debug("tester online!");
            write_text(me, "<!TesterPresent>\n");
        }
    }
    // Unlike interrupt(), which writes a single marker, this lists every reason that holds: with a
    // tester online and the ignition off, both lines are written.
    if (me->ign_status == SW_OFF)
        write_text(me, "<!IG_OFF>\n");
    if (me->lock_can_state)
        write_text(me, "<!OTA_Running>\n");
    _complete_diag_report(me);
}

}  // namespace

// The one way out of a run: finished, failed, interrupted, full or out of time. It throws away the
// script, so any action or request bytes a caller holds are gone afterwards and the caller must
// return at once. in_flight is left alone: the service still owes that report, and send_request
// holds back new requests until it has come.
void _complete_diag_report(proc_vyk_diagnose *me)
{
    stop_timers(me);
    me->action_record = me->requst_param_record = me->diag_again_flag = 0;
    me->curr_action = nullptr;
    me->loop_flag = 0;
    me->waiting_seq = 0;  // a report still out is dropped when it comes
    log_debug("diag complete, send result to remote!");
    if (me->file >= 0) {
        // Closed before the result event, so the link never gets a file that is still being
        // written.
        close(me->file);
        me->file = -1;
    }
    g_seam->send_result(me, me->file_fullname);
    octstr_destroy(me->file_fullname);
    me->file_fullname = nullptr;
    // Only now can the next script be accepted; until the result has been sent, a new one is
    // dropped.
    me->on_diag = 0;
    me->can_diag_info.script = diag_script{};
    me->can_diag_info.protocol_name.clear();
    me->iscleardtc = 0;
    if (me->diag_req) {
        g_seam->req_destroy(me->diag_req);
        me->diag_req = nullptr;
    }
    if (me->file_req) {
        unlink(octstr_get_cstr(me->file_req));
        octstr_destroy(me->file_req);
        me->file_req = nullptr;
    }
}

void proc_vyk_diag_timer_handler(void *data)
{
    auto *me = static_cast<proc_vyk_diagnose *>(data);
    if (me->reading)
        return;  // the run starts once its script is read
    // The exchange takes the flag once. in_flight is cleared because the lost report will never
    // come, and a run that waited for it goes on as after a time-out. With no request waited for,
    // the step continues normally.
    if (g_lost_report.exchange(0)) {
        me->in_flight = 0;
        if (me->on_diag && me->waiting_seq) {
            me->waiting_seq = 0;
            report(me, 0, 0, 0, nullptr, 0);
            return;
        }
    }
    if (!me->on_diag)
        return;
    if (me->waiting_seq)
        return;  // the report re-arms
    auto &acts = me->can_diag_info.script.actions;
    log_debug("action record[%d], action list size[%d]", me->action_record, int(acts.size()));
    diag_action *act = current(me);
    // Running past the last action is the normal end of a script.
    if (!act) {
        _complete_diag_report(me);
        return;
    }
    me->curr_action = act;
    // every looping action ends at the script's time, or never
    if (act->isloop && !me->loop_flag) {
        // Armed once per run: restarting the timer on every pass of the loop would push its end
        // away for good.
        me->loop_flag = 1;
        g_seam->timer_start(me, VYK_LOOP_TIMER, me->can_diag_info.diag_timeout_server);
    }
    if (me->diag_again_flag) {
        // requst_param_record already points past the request that timed out, so going one back
        // sends it again. This must come before the end-of-list test: after the last of 3 requests
        // the record is 3, and the repeat needs it at 2.
        log_debug("param_diag_again_cnt cnt[%d], diag again!", act->param_diag_again_cnt);
        act->param_diag_again_cnt--;
        if (me->requst_param_record > 0)
            me->requst_param_record--;
        me->diag_again_flag = 0;
    }
    log_debug("param_record[%d], isloop[%d], ExecutionDiagnosticScriptTimeOut[%d]",
              me->requst_param_record, act->isloop, me->can_diag_info.diag_timeout_server);
    if (size_t(me->requst_param_record) >= act->requests.size()) {
        me->requst_param_record = 0;
        // A looping action never moves action_record on. It is left only when the run ends: by the
        // loop timer, an interruption or a full file.
        if (act->isloop) {
            g_seam->timer_start(me, VYK_DIAG_TIMER, act->interval_sec);
            return;
        }
        // order_cnt holds the passes still to come after the current one. With 2 stored, the
        // passes end at 2, 1 and 0, so the list runs three times before the next action.
        if (act->order_cnt > 0) {
            act->order_cnt--;
            log_debug("order cnt[%d] param turn to 0", act->order_cnt);
        } else {
            log_debug("order_cnt is 0, next action");
            me->action_record++;
        }
        g_seam->timer_start(me, VYK_DIAG_TIMER, 1);
        return;
    }
    const std::vector<uint8_t> &bytes = act->requests[size_t(me->requst_param_record)];
    // Moved on before sending, because send_request may end the run and set the record to 0; an
    // increment after that would make the next run skip its first request.
    me->requst_param_record++;
    send_request(me, act, bytes);
}

void vyk_diag_loop_timer_handler(void *data)
{
    auto *me = static_cast<proc_vyk_diagnose *>(data);
    if (!me->on_diag || me->reading)
        return;
    diag_action *act = current(me);
    if (act)
        act->isloop = 0;
    g_seam->timer_stop(me, VYK_DIAG_TIMER);
    log_debug("now loop is stop,isloop[%d]", act ? act->isloop : 0);
    // Ends the run without a marker. A request still out is not waited for; its report is dropped
    // when it comes.
    _complete_diag_report(me);
}

void proc_diagnose_doctor_callback(proc *p, doctor *doc)
{
    auto *me = static_cast<proc_vyk_diagnose *>(p);
    if (!me || !doc)
        return;
    list *l = g_seam->get_resp_list(doc);
    int n = l ? list_size(l) : 0;
    auto *first = n > 0 ? static_cast<diagnose_resp *>(list_get_data(l, 0)) : nullptr;
    size_t len = first && first->data ? size_t(octstr_len(first->data)) : 0;
    // The record and its bytes share one block, so a single pointer crosses to the other loop. The
    // buffer comes zeroed, so has_resp stays 0 when there was no response.
    auto *r = static_cast<vyk_diag_report *>(sysbuf_getz(sizeof(vyk_diag_report) + len));
    if (!r) {
        // Stored before the timer is started, so that the step it triggers finds the flag.
        g_lost_report.store(1);
        g_seam->timer_start(me, VYK_DIAG_TIMER, 0);
        return;
    }
    // While a request is in flight send_request does not advance req_seq, so this is the number of
    // the request being answered, even if its run has ended since.
    r->seq = me->req_seq.load();
    r->num_resp = n;
    if (first) {
        r->has_resp = 1;
        r->id = first->id;
        r->time = first->time > 0 ? first->time : now_s();
        r->len = len;
        if (len)
            memcpy(r->data, first->data->data, len);
    }
    if (g_seam->handover(me, r) != 0) {
        // A report that was not queued is still ours to release; a queued one is released by
        // proc_vyk_diagnose_callback.
        sysbuf_put(r);
        g_lost_report.store(1);
        g_seam->timer_start(me, VYK_DIAG_TIMER, 0);
    }
}

void proc_vyk_diagnose_callback(proc *p, void *data)
{
    auto *me = static_cast<proc_vyk_diagnose *>(p);
    auto *r = static_cast<vyk_diag_report *>(data);
    if (!r)
        return;
    // Cleared for any report, a dropped one too: the service is free again, and the next request
    // may go out.
    me->in_flight = 0;
    bool ours = me->on_diag && me->waiting_seq != 0 && r->seq == me->waiting_seq;
    if (!ours) {
        log_debug("proc[%s]: diag report of an ended run dropped", pname(me));
    } else if (me->tester_online || me->ign_status == SW_OFF) {
        me->waiting_seq = 0;
    } else {
        me->waiting_seq = 0;
        report(me, r->has_resp, r->id, r->time, r->data, r->len);
    }
    // Reached on every path that got a report, so report() must not keep a pointer to its data.
    sysbuf_put(r);
}

void vyk_diagnose_tester(proc_vyk_diagnose *me, int flag, int category)
{
    if (flag == me->tester_online) {
        log_debug("has recieved tester %s before!", flag ? "online" : "offline");
        // a tester that stays on line may turn out to be a scan tool
        if (category != me->category) {
            me->category = category;
            log_debug("RECV diag category => %d", me->category);
        }
        return;
    }
    log_debug("RECV tester category => %d", category);
    // Stored before the checks, so a tester that comes while the script is being read is found by
    // script_read_done, which picks its marker by category.
    me->category = category;
    log_debug("RECV diag category => %d", me->category);
    me->tester_online = flag;
    log_debug("RECV tester EVENT state => %d", flag);
    if (!me->on_diag || me->reading || flag != 1)
        return;
    if (category == OBD_ONLINE) {
        log_info(" DIAGNOSE OBD online!");
        interrupt(me, "<!OBD_Present>\n");
    } else {
        log_info(" DIAGNOSE tester online!");
        interrupt(me, "<!TesterPresent>\n");
    }
}

void vyk_diagnose_ign(proc_vyk_diagnose *me, int val)
{
    if (val == me->ign_status) {
        log_debug("has recieved ign %s before!", val == SW_OFF ? "off" : "on");
        return;
    }
    me->ign_status = val;
    // Only switching off ends a run; any other change is just remembered for the next script's
    // start.
    if (!me->on_diag || me->reading || val != SW_OFF)
        return;
    log_debug("proc[%s]: IGN_OFF, stop diag!", pname(me));
    interrupt(me, "<!IG_OFF>\n");
}

void vyk_diagnose_lock_can(proc_vyk_diagnose *me, int ctl_ops)
{
    if (ctl_ops == me->lock_can_state) {
        log_debug("The can is %s !", ctl_ops == 1 ? "locked" : "unlocked");
        return;
    }
    me->lock_can_state = ctl_ops;
    log_debug("RECV lock_can EVENT state => %d", ctl_ops);
    if (!me->on_diag || me->reading || ctl_ops != 1)
        return;
    log_info(" DIAGNOSE OTA online!");
    interrupt(me, "<!OTA_Running>\n");
}

// The speeds only matter when a script that clears fault codes is about to start; a change during
// a run does not stop it. Any type but VEHICLE_SPEED counts as engine speed.
void vyk_diagnose_speed(proc_vyk_diagnose *me, int type, double data)
{
    if (type == VEHICLE_SPEED)
        me->veh_speed = data;
    else
        me->engine_speed = data;
}
