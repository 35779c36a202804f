#pragma once
// The diagnosis runner: runs a script of the platform (handed over by the
// link as a file) against one ECU through the diagnosis service, one request
// at a time, and writes every request, every response and every time-out
// into a result file "/extdata/diag/<VIN>_<time>.txt" that goes back to the
// link. A tester or scan tool coming online, ignition off or an OTA update
// holding the CAN bus ends a run early, with its marker as the last line.
//
// The service reports on its own loop; the report is copied there and
// handed to the runner's loop, the only one that touches the run.
#include <atomic>
#include <cstdint>
#include <string>

#include "base/octstr.h"
#include "runtime/rtu.h"
#include "telematics/diag/doctor.h"
#include "telematics/diag/vyk_diag_script.h"

struct timer;

enum _diag_category { TESTER_ONLINE = 0, OBD_ONLINE = 1 };

struct vyk_ecu_info {
    uint32_t tx_id;
    uint32_t rx_id;
    std::string ecu_name;
};

struct vyk_can_diag_info {
    std::string protocol_name;
    vyk_ecu_info ecu_info;
    diag_script script;      // its actions (action_list) as read
    int diag_timeout_server; // ExecutionDiagnosticScriptTimeOut, ms
};

struct proc_vyk_diagnose : proc {
    proc *p;
    octstr *funcid;
    doctor *doc;
    std::string ecu_name;
    timer *diag_timer;
    timer *loop_timer;
    int file;                 // the result file's descriptor, -1 when none
    octstr *file_fullname;
    octstr *file_req;         // the script file of the run
    vyk_can_diag_info can_diag_info;
    diagnose_req *diag_req;   // the last request made
    int action_record;
    int requst_param_record;
    int diag_again_flag;
    diag_action *curr_action;
    int tester_online;
    int category;
    int ign_status;
    int on_diag;
    double veh_speed;
    double engine_speed;
    int iscleardtc;
    int state;
    int loop_flag;
    int lock_can_state;
    int diag_num;
    // ours: the request a report may answer (0: none outstanding); the
    // service's thread reads req_seq when it reports
    std::atomic<unsigned> req_seq;
    unsigned waiting_seq;
    int in_flight;  // a request handed to the service whose report has not come
    long file_bytes;  // written into the result file so far
    // the script is being read off the loop (a platform's script is up to
    // 1 MiB of requests): an interruption meanwhile is only noted, and the
    // read's end acts on it as on one that came before the script
    int reading;
};

// A finished request as the runner's loop gets it: the first response (the
// copy of its bytes follows the record), or none for a time-out.
struct vyk_diag_report {
    unsigned seq;
    int has_resp;
    int num_resp;
    uint32_t id;
    double time;
    size_t len;
    uint8_t data[1];
};

enum vyk_diag_timer { VYK_DIAG_TIMER, VYK_LOOP_TIMER };

// What the runner does to the world, replaceable by tests: its timers, the
// diagnosis service, the hand-over to its own loop and the result event.
struct vyk_diagnose_seam {
    void (*timer_start)(proc_vyk_diagnose *me, vyk_diag_timer t, int ms);
    void (*timer_stop)(proc_vyk_diagnose *me, vyk_diag_timer t);
    doctor *(*doctor_create)(proc *p, doctor_report_func cb);
    diagnose_req *(*req_create)(const char *protocol, int channel, uint32_t req_id,
                                const uint8_t *data, int len, uint32_t resp_id, int timeout);
    void (*req_destroy)(diagnose_req *req);
    int (*do_diagnose)(doctor *doc, const diagnose_req *req);
    list *(*get_resp_list)(doctor *doc);
    // runs proc_vyk_diagnose_callback(me, data) on the runner's loop; 0 or -1
    int (*handover)(proc_vyk_diagnose *me, vyk_diag_report *r);
    // EVENT_PROC_DIAG_REMOTE {path or none}
    void (*send_result)(proc_vyk_diagnose *me, const octstr *path);
};
// null restores the real one.
void vyk_diagnose_set_seam(const vyk_diagnose_seam *seam);
// "/extdata/diag/" below root, for tests (null: none).
void vyk_diagnose_set_root(const char *root);

void proc_module_vyk_diagnose_register();
proc *proc_vyk_diagnose_create();
int proc_vyk_diagnose_prepare(proc *p);
const xml_proc *proc_vyk_diagnose_get_xml_procs(proc *p);
// The hand-over's receiver on the runner's loop (a vyk_diag_report).
void proc_vyk_diagnose_callback(proc *p, void *data);

// The steps, on the runner's loop.
void vyk_diagnose_remote_diag(proc_vyk_diagnose *me, const octstr *file_req);
void proc_vyk_diag_timer_handler(void *data);
void vyk_diag_loop_timer_handler(void *data);
void vyk_diagnose_tester(proc_vyk_diagnose *me, int flag, int category);
void vyk_diagnose_ign(proc_vyk_diagnose *me, int val);
void vyk_diagnose_lock_can(proc_vyk_diagnose *me, int ctl_ops);
void vyk_diagnose_speed(proc_vyk_diagnose *me, int type, double data);
void _complete_diag_report(proc_vyk_diagnose *me);
// The service's report (its loop): copies the first response and hands it
// to the runner's loop.
void proc_diagnose_doctor_callback(proc *p, doctor *doc);
