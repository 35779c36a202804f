#pragma once
// The signal plausibility proc "proc-cansig-law-pro": every
// EVENT_PROC_CAN_SIGNAL checked against the vehicle model's "cansig-law.xml"
// rules; values out of range and signals that stop arriving are replaced,
// and the result goes out as EVENT_PROC_CANSIG_LAW_SIGNAL.
#include <sys/time.h>
#include <cstdint>

#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

struct hashlist;
struct octstr;
struct timer;

struct cansig_law_info {
    double latest_law_sig;
    uint32_t latest_law_orig;
    struct timeval latest_sig_tv;
    int node_time_cnt;
    int invalid_value_cnt;
    int sig_stamp_cnt;
    int valid;
    int discard_cnt;
    octstr *c_sig_name;
    int c_node_time_cyc;
    int c_invalid_value_cyc;
    int c_sig_period;   // in 10-ms ticks
    uint32_t c_default_orig;
    double c_default_value;
    double c_value_start;
    double c_value_end;
};

struct proc_cansig_law_pro : proc {
    timer *node_timer;
    hashlist *sig_list;   // signal name -> cansig_law_info
};

void proc_module_cansig_law_pro_register();

// --- the proc's steps, also for tests and the benchmark
void cansig_law_signal(proc_cansig_law_pro *p, const event_proc_can_signal *sig);
// One 10-ms tick of the check timer (without re-arming).
void cansig_law_tick(proc_cansig_law_pro *p);
// The clock of the time-out reports (gettimeofday unless a test sets another;
// null restores it).
void cansig_law_set_clock(void (*clock)(struct timeval *tv));
