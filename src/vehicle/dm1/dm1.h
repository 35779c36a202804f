#pragma once
// The DM1 proc "proc-vyk-dm1": the box's own active faults broadcast as a
// J1939 DM1 (PGN 0xFECA) once a second on CAN channel 2, and the DM1 of the
// vehicle's other ECUs followed, their appearing and disappearing DTCs
// posted as EVENT_PROC_DM1_DTC.
#include <cstdint>

#include "runtime/rtu.h"

struct hashlist;
struct list;
struct octstr;
struct timer;

// One DTC in the J1939 layout: bits 0-15 SPN bits 0-15 (little-endian),
// bits 16-20 FMI, bits 21-23 SPN bits 16-18, bits 24-30 occurrence count,
// bit 31 conversion method.
struct vyk_can_fm_dm1_sp {
    uint8_t b[4];
};

// The highest occurrence count a fault reaches.
constexpr int DM1_MAX_OC = 126;
// The DM1's PGN, sent from the J1939 source address of its channel.
constexpr uint32_t DM1_PGN = 0xFECA;

void dm1_sp_init(vyk_can_fm_dm1_sp *sp, uint32_t spn, int fmi);
// One report of the fault: its count up by one, to DM1_MAX_OC at most.
void dm1_sp_report(vyk_can_fm_dm1_sp *sp);
// A report of its absence.
void dm1_sp_clear(vyk_can_fm_dm1_sp *sp);
int dm1_sp_count(const vyk_can_fm_dm1_sp *sp);

// A DTC of another ECU as last seen, with its mark while a message is
// compared.
struct dm1_dtc {
    uint8_t dtc[4];
    int mark;
};

struct dm1_info {
    uint8_t sa;
    list *dtc_data_list;  // dm1_dtc
};

struct proc_vyk_dm1 : proc {
    struct timer *timer;  // one-shot send timer
    int interval;         // ms
    int powermode;
    int ifindex;
    int channel;
    int sock;  // -1 when closed
    int sa;    // 0: none
    uint32_t pgn;
    int priority;
    uint8_t dst;
    int count;
    int stop_report;
    int can_state;
    int bus_err_ctrl_flag;  // not used
    int time_edge_st;       // not used
    octstr *os_buf;         // the DM1 without active faults
    hashlist *dtc_list;     // other ECU's address -> dm1_info
    // in the order they are sent
    vyk_can_fm_dm1_sp gpsao_sp;
    vyk_can_fm_dm1_sp gpsas_sp;
    vyk_can_fm_dm1_sp gpsd_sp;
    vyk_can_fm_dm1_sp sim_sp;
    vyk_can_fm_dm1_sp modem_sp;
    vyk_can_fm_dm1_sp power_sp;
    vyk_can_fm_dm1_sp wlan_sp;
    vyk_can_fm_dm1_sp neualt_sp;
};

void proc_module_vyk_dm1_register();

// The DM1 the box sends now (lamps, then each active fault; os_buf when none
// is; one fault padded with FF FF). The caller destroys it.
octstr *vyk_dm1_build(const proc_vyk_dm1 *d);

// Follows one DM1 of another ECU (sa) in dtc_list: data is read within its
// own length. *birth and *gone get the DTCs that appeared and went (null when
// none; the caller destroys them). 1 when either is set, else 0.
int vyk_dm1_dtc_update(hashlist *dtc_list, uint8_t sa, const octstr *data, octstr **birth,
                       octstr **gone);
// Frees every dm1_info of dtc_list (the list itself stays).
void vyk_dm1_dtc_list_clear(hashlist *dtc_list);

// The socket calls, replaceable by in-process tests (null: the CAN layer's).
struct vyk_dm1_io {
    int (*open)(int ifindex, int sa);  // descriptor, or below 0
    long (*send)(int sock, const octstr *msg);
    void (*close)(int sock);
};
void vyk_dm1_set_io(const vyk_dm1_io *io);
