// Test-only proc type "reqprobe" of kxb_test: records the events that the
// platform's requests post, one line each in /tmp/kxb_test/N.log:
//     prepare
//     update UP                                EVENT_APP_VYK_REMOTE_UPDATE
//     ctrl ID mode M speed S torque T seq Q t4g G door D nav F param P
//                                              EVENT_APP_VYK_REMOTE_CTRL (ID hex)
//     record START END MAX SEQINX              EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK
//                                              (the times and seq_inx as hex bytes)
//     ota VAL                                  EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA
//     timesync SECONDS                         EVENT_PROC_TIME_SYNC
//     reconnect                                EVENT_PROC_REMOTE_RECONNECT
//     ecuupdate ID                             EVENT_PROC_ECU_UPDATE
//     upresult ERR                             EVENT_PROC_UPDATE_RESULT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

// Registers a proc type whose instances turn events into text lines that a test can read back.
// Once an instance is prepared, each subscribed event reaches its handler, which formats the
// fields and passes one line to the shared logging helper. That helper appends to the path kept in
// the instance, so the path has to be built before anything is logged. Nothing is posted or
// answered here; the log file is the only output.
void kxb_test_requests_register();

namespace {

const char probe_dir[] = "/tmp/kxb_test";

struct reqprobe : proc {
    char log_path[128];
};

// Opens and closes the log for every line, so no descriptor is kept and a log removed between two
// events is created again. If the open fails, the line is dropped silently and the handler carries
// on.
void probe_log(proc *p, const std::string &line)
{
    int fd = open(static_cast<reqprobe *>(p)->log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

// Gives two lowercase digits per byte in memory order: the bytes 0x24 0x01 become "2401". A
// multi-byte integer passed by address therefore shows the machine's byte order, not its numeric
// value. With n of 0 the result is empty.
std::string hex(const void *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        // The cast keeps a byte from 0x80 up from being sign-extended, which would print more than
        // the two digits that b has room for.
        snprintf(b, sizeof b, "%02x", static_cast<const unsigned char *>(p)[i]);
        s += b;
    }
    return s;
}

void on_update(event_vyk_update *e, proc *p)
{
    probe_log(p, "update " + std::to_string(int(e->up)));
}

void on_ctrl(event_vyk_remote_ctrl *e, proc *p)
{
    char b[256];
    snprintf(b, sizeof b, "ctrl %x mode %d speed %d torque %d seq %u t4g %d door %u nav %u param %d",
             unsigned(e->id), e->ctrl_mode, e->speed_limit, e->toroue_limit, e->seq_number,
             e->torque_limit_4g, e->door_control, e->foresee_nav, e->remote_control_parameter);
    probe_log(p, b);
}

void on_record(event_app_accident_doubt_record_check *e, proc *p)
{
    probe_log(p, "record " + hex(e->bcd_start_time, 6) + " " + hex(e->bcd_end_time, 6) + " " +
                     std::to_string(e->block_max_cnt) + " " + hex(&e->seq_inx, 2));
}

void on_ota(event_notify_client_connect_ota *e, proc *p)
{
    probe_log(p, "ota " + std::to_string(e->val));
}

void on_time(event_proc_time_sync *e, proc *p)
{
    probe_log(p, "timesync " + std::to_string(long(e->time)));
}

void on_reconnect(event_proc_remote_reconnect *, proc *p)
{
    probe_log(p, "reconnect");
}

void on_ecu_update(event_proc_ecu_update *e, proc *p)
{
    probe_log(p, "ecuupdate " + std::to_string(e->id));
}

void on_up_result(event_proc_up_result *e, proc *p)
{
    probe_log(p, "upresult " + std::to_string(e->up_err));
}

int reqprobe_prepare(proc *p)
{
    auto *me = static_cast<reqprobe *>(p);
    mkdir(probe_dir, 0755);
    // Must come before the first probe_log, which opens this path.
    snprintf(me->log_path, sizeof me->log_path, "%s/%s.log", probe_dir, octstr_get_cstr(p->name));
    proc_event_subscribe<EVENT_APP_VYK_REMOTE_UPDATE, on_update>(p);
    proc_event_subscribe<EVENT_APP_VYK_REMOTE_CTRL, on_ctrl>(p);
    proc_event_subscribe<EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK, on_record>(p);
    proc_event_subscribe<EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA, on_ota>(p);
    proc_event_subscribe<EVENT_PROC_TIME_SYNC, on_time>(p);
    proc_event_subscribe<EVENT_PROC_REMOTE_RECONNECT, on_reconnect>(p);
    proc_event_subscribe<EVENT_PROC_ECU_UPDATE, on_ecu_update>(p);
    proc_event_subscribe<EVENT_PROC_UPDATE_RESULT, on_up_result>(p);
    // Written after the subscriptions, so a test that waits for this line knows the subscribe
    // calls have been made.
    probe_log(p, "prepare");
    return 0;
}

const proc_ops reqprobe_ops = {reqprobe_prepare, nullptr, nullptr, nullptr};

proc *reqprobe_create()
{
    reqprobe *p = sysbuf_new<reqprobe>();
    p->ops = &reqprobe_ops;
    return p;
}

proc_module_info reqprobe_info = {"proc-reqprobe", reqprobe_create, nullptr, nullptr};

} // namespace

void kxb_test_requests_register()
{
    proc_module_register(&reqprobe_info);
}
