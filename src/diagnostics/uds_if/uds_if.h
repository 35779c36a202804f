#pragma once
// The box's own UDS server, proc type "proc-uds-if": the DCM peer forwards
// the requests meant for the box over the unix stream socket
// "/tmp/uds.domain", one raw UDS request per read, and takes one raw answer
// per request back. The proc owns "uds_if_config.xml" (with its backup and
// factory copies), the box's DIDs, tester presence, communication control,
// the update check that starts an MCU2 update, and the exit with status 19
// after an ECU reset or a successful MCU2 update.
//
// The DTCs and the CAN timeout monitors live in this record too: the DTCs
// of the file, their ISO 14229 status bytes kept in the file across
// restarts, and the conditions under which faults are recorded.
#include <cstdint>
#include <ctime>

#include "platform/j1939.h"
#include "runtime/rtu.h"

struct config_array;
struct hashlist;
struct octstr;
struct timer;
struct proc_uds_if;
struct _did_info;
struct j1939;

// Multi-byte fields on the wire follow "isbigend" of the file.
enum { ECU_UPDATE_NULL = 0, ECU_UPDATE_START = 1, ECU_UPDATE_FAILED = 2, ECU_UPDATE_SUCCEED = 3 };

// The tester's category, from TesterPresent's sub-function.
enum _diag_category { TESTER_ONLINE = 0, OBD_ONLINE = 1 };

// TesterPresent's sub-functions.
enum _diagnosis_sid { TESTER_WITH_RESP = 0x00, TESTER_NO_RESP = 0x80, OBD_WITH_RESP = 0x75 };

// The services.
enum _dtc_sid {
    RDTCI = 0x19,
    CDTCI = 0x14,
    CTLDTC = 0x85,
    RESET = 0x11,
    RDID = 0x22,
    WDID = 0x2E,
    COMMCTL = 0x28,
    RCTL = 0x31,
    TESTER_ON_LINE = 0x3E,
};

// ReadDTCInformation's sub-functions.
enum _dtc_s19_tid { RNODTCBSM = 0x01, RDTCBSM = 0x02, RSUPDTC = 0x0A };

// RoutineControl's one served control type.
enum { STARTROUN = 0x01 };

// Negative response codes.
enum {
    UDS_NRC_SFNS = 0x12,   // subFunctionNotSupported (also: service not supported)
    UDS_NRC_IMLOIF = 0x13, // incorrectMessageLengthOrInvalidFormat
    UDS_NRC_CNC = 0x22,    // conditionsNotCorrect
    UDS_NRC_ROOR = 0x31,   // requestOutOfRange
    UDS_NRC_GPF = 0x72,    // generalProgrammingFailure
};

// The DTC enabling inputs.
enum diag_network_status { DIAG_NET_NULL = 0, DIAG_NET_SLEEP = 1, DIAG_NET_AWAKE = 2 };
enum diag_power_status {
    DIAG_POWER_NULL = 0,
    DIAG_POWER_LOW = 1,
    DIAG_POWER_NORMAL = 2,
    DIAG_POWER_HIGH = 3,
};
enum diag_ign_status { DIAG_IGN_OFF = 0, DIAG_IGN_ON = 1 };
enum diag_can_status {
    DIAG_CAN_NULL = 0,
    DIAG_CAN_BUSOFF = 1,
    DIAG_CAN_DISABLE = 2,
    DIAG_CAN_LISTEN_ONLY = 3,
    DIAG_CAN_NORMAL = 4,
    DIAG_CAN_BUSERR = 5,
};
struct diag_ctrl {
    int net_state;
    int power_state;
    int ign_state;
    int can_state;
};

// The ISO 14229 status bits of a DTC; reports carry only the available ones.
enum {
    DTC_TF = 0x01,     // testFailed
    DTC_TFTOC = 0x02,  // testFailedThisOperationCycle
    DTC_PDTC = 0x04,   // pendingDTC
    DTC_CDTC = 0x08,   // confirmedDTC
    DTC_TNCSLC = 0x10, // testNotCompletedSinceLastClear
    DTC_TFSLC = 0x20,  // testFailedSinceLastClear
    DTC_TNCTOC = 0x40, // testNotCompletedThisOperationCycle
    DTC_WIR = 0x80,    // warningIndicatorRequested (never set)
    DTC_AVAIL_MASK = 0x09,
};

// One DTC.
struct _dtc_info {
    const char *type;    // its name, also its array's name in the file
    uint8_t status;
    uint8_t dtc_code[3]; // low byte first
    int errCnt;          // failed reports since the last passed one
    int rcnt;            // cycles in a row ended confirmed and not failing
    uint8_t ign_ctrl;    // its monitor pauses while the ignition is off
};

// The buses a CAN timeout monitor watches.
enum { COMFORT_CAN = 1, DIAGNOSE_CAN = 2, PWR_TRAIN_CAN = 3, MAX_CAN = 4 };

// One CAN timeout monitor: the DTC fails once the message has not been seen
// for cnt periods.
struct timer_ctx {
    int cnt;
    int period;   // ms
    int timeout;  // ms since the message was last seen
    int channel;
    _dtc_info *dtc;
};

// The J1939 receive filters of the monitor socket. At most
// UDS_IF_MONITOR_FILTERS are filled: the last record stays all-zero so that
// the socket still receives every message of the channel (the DM1s of every
// source among them).
enum { UDS_IF_FILTERS = 25, UDS_IF_MONITOR_FILTERS = 24 };
struct proc_j1939_socket_filter {
    j1939_filter filters[UDS_IF_FILTERS];
    int pwr_can_cnt;
    int comfort_can_cnt;
};

// A service's operation: called with the request bytes after the service
// identifier and their count (never read past it).
typedef void (*uds_if_func)(proc_uds_if *u, const uint8_t *req, int len);

struct uds_if_func_ctx {
    int idx;
    uds_if_func func;
};

// One answer on its way to the DCM.
struct resp_info {
    int len;
    int sid;
    octstr *resp;
    void (*cb)(resp_info *r);
};

struct proc_uds_if : proc {
    octstr *funcid;
    config_array *ca;
    hashlist *req_func_hl;   // int: service table
    hashlist *types_hl;      // C string: built-in DTC and DID rows by name
    hashlist *dtc_hl;        // int: active DTCs by number
    hashlist *did_hl;        // int: active DIDs by number
    hashlist *timeout_hl;    // int: CAN timeout monitors by CAN identifier
    hashlist *dtc_types_hl;  // C string: the built-in DTC rows by name (kept apart
                             // from the DID rows, so no name reaches a row of the
                             // other kind)
    proc_j1939_socket_filter filter;
    int ctlDtcSet;
    timer *dm1_timer;
    timer *sock_timer;
    timer *can_timer;
    timer *diag_start_timer;
    time_t powertime;
    int listen_channel;
    int listen_can_status;
    int listen_chn_ifindex;
    int isbigend;
    int sock;
    int clt_sock;
    int j1939_sock;
    // The answers the DCM has not taken yet, bounded: the socket is
    // non-blocking, so a DCM that stops reading never stalls the loop. The
    // copy of clt_sock is watched for writability while they wait (the
    // socket itself is watched for reading).
    octstr *clt_out;
    int clt_tx_fd;
    int clt_tx_watched;
    // The DCM has ended its side with answers still waiting: it is no longer
    // read, and is closed once they are sent.
    int clt_eof;
    // counts the DCM connections accepted: an answer that comes once a
    // long check is done goes only to the connection that asked
    unsigned clt_serial;
    int dm1_mintime;
    int clr_cfrm_cnt;
    time_t trigger;
    timer *tester_timer;
    int timeout;
    int ecu_update;
    int comf_busoff;
    int pwr_busoff;
    uint8_t updt_mcu1;
    uint8_t updt_mcu2;
    diag_ctrl dctrl;
    int powermode;
    int gpserr;
    int rf;
    int simcnt;
    int tester_category;
    int power_range;         // the last supply range received, -1 for none
    int dtc_load_done;       // an array without "code" ended the DTC loading
    int dtc_loaded;          // the file is read: the operation cycles count
    int dm1_after;           // the delay the monitor tick was last started with
    // The followed channel reported normal and not down since: the monitor
    // socket is opened for it (bus errors change neither).
    int listen_chn_up;
    // Once the monitor set is fixed at start, its records lie in one array in
    // the table's order (the table's entries point into it), which the tick
    // walks; the bus summaries' DTCs are looked up once.
    timer_ctx *monitors;
    int monitor_cnt;
    // The monitors of each bus, all of them: what the summaries compare the
    // timed-out ones with (the filters hold only the first ones).
    int comfort_monitor_cnt;
    int pwr_monitor_cnt;
    _dtc_info *summary_dtc[4];
};

void proc_module_uds_if_register();

proc *proc_uds_if_create();
int proc_uds_if_prepare(proc *p);
const xml_proc *proc_uds_if_get_xml_procs(proc *p);

// Handles one request read from the DCM (data[0] the service identifier).
void uds_if_request(proc_uds_if *u, const uint8_t *data, int len);
// Sends r->resp to the DCM (dropped when none is connected) and frees it;
// what the socket does not take at once waits in clt_out. A DCM whose
// waiting answers would pass UDS_IF_OUT_MAX bytes is dropped.
enum { UDS_IF_OUT_MAX = 65536 };
void _send_to_uds(proc_uds_if *u, resp_info *r);
// A positive or negative answer built and sent.
void uds_if_answer(proc_uds_if *u, const uint8_t *data, int len);
void uds_if_nrc(proc_uds_if *u, int sid, int nrc);

// Loading the three files (the prepare's first step): 0, or -1 when none
// parses ("parse uds cfg err!").
int uds_if_load_config(proc_uds_if *u);
// Saves the working file; 0 or -1 (logged).
int uds_if_save_config(proc_uds_if *u);
// The path of one of the three files: "_config.xml", "_config_bak.xml" or
// "_config_orig.xml" after confpath and funcid. A new pool string.
char *uds_if_cfg_path(proc_uds_if *u, const char *suffix);

// The DIDs (uds_if_did.cpp).
void uds_if_did_types_add(proc_uds_if *u);
// Reads the arrays of one top-level array whose name begins with "did".
void uds_if_did_load(proc_uds_if *u, config_array *dids);
void uds_if_did_startup(proc_uds_if *u);
void _uds_if_RDID(proc_uds_if *u, const uint8_t *req, int len);
void _uds_if_WDID(proc_uds_if *u, const uint8_t *req, int len);
// The hooks run by the proc's events.
void uds_if_did_powermode(proc_uds_if *u, int on, time_t now);
void uds_if_did_time_shift(proc_uds_if *u, time_t diff);
void uds_if_did_remote(proc_uds_if *u, int status, time_t now);
void uds_if_did_gps_status(proc_uds_if *u, int status);
void uds_if_did_gps_view(proc_uds_if *u, int view_sat_num);
void uds_if_did_modem_rssi(proc_uds_if *u, int rssi);
void uds_if_did_wlan(proc_uds_if *u, int dev_err);
// 1 when the DID number is one whose data is never logged (root keys, IVs).
int uds_if_did_is_secret(proc_uds_if *u, int code);
// A 16-bit number in the file's byte order.
void uds_if_put16(proc_uds_if *u, octstr *os, int v);
int uds_if_get16(proc_uds_if *u, const uint8_t *p);

// The DTCs (uds_if_dtc.cpp).
void uds_if_dtc_types_add(proc_uds_if *u);
// Reads the arrays of one top-level array whose name begins with "dtc".
void uds_if_dtc_load(proc_uds_if *u, config_array *dtcs);
// The built-in row of that name (active or not); null when none.
_dtc_info *uds_if_dtc_type(proc_uds_if *u, const char *name);
// An array's "code" (hexadecimal, at most 24 bits): 0, or -1 when it counts
// as missing.
int uds_if_dtc_code(config_array *a, uint32_t *code);
// The active DTC of that number; null when none.
_dtc_info *uds_if_dtc_find(proc_uds_if *u, int code);
// One test result: setOrClr non-zero failed, 0 passed.
void _dev_err_pro(proc_uds_if *u, _dtc_info *dtc, int setOrClr);
// The operation cycle: power mode on starts one, off ends it; the save at
// the end runs after the DIDs' power-off hook.
void uds_if_dtc_cycle(proc_uds_if *u, int on);
void uds_if_dtc_cycle_save(proc_uds_if *u);
// Every monitor restarts its count (the monitors live in the proc).
void uds_if_monitor_restart(proc_uds_if *u);
// The CAN timeout monitors (uds_if_monitor.cpp).
// A monitor from a DTC's array (with "period" 1 or more); null when none is
// made (no "id", one already there, a channel other than 1 or 3).
timer_ctx *uds_if_monitor_create(proc_uds_if *u, _dtc_info *dtc, config_array *a);
// The per-model build from the vehicle configuration's hex text (the file
// value of ConfigurationInformation): the fixed changes of the model, the
// file saved, the monitored ECUs the model has or lacks.
void uds_if_monitor_model(proc_uds_if *u, const octstr *config_hex);
// Fills the receive filters from the monitors, in order; the monitor set is
// fixed from then on (packed for the tick).
void uds_if_monitor_filters(proc_uds_if *u);
// One run of the tick (the timer re-arms itself around it).
void uds_if_monitor_tick(proc_uds_if *u);
void dm1_timer_callback(void *data);
void open_j1939_socket_timer_callback(void *data);
// The monitor socket's readiness: one message received and handled.
int proc_j1939_in_listen_socket_handler(int fd, proc *p);
// One J1939 message of the followed channel.
void uds_if_monitor_msg(proc_uds_if *u, const j1939 *m);
// A monitor seen alive by a decoded signal instead of its frame.
void uds_if_monitor_seen(proc_uds_if *u, int can_id);
// The followed channel's state (its DTC enabling part included).
void uds_if_monitor_can_status(proc_uds_if *u, int status, int ifindex);
// MCU2's bus-off report.
void uds_if_monitor_busoff(proc_uds_if *u, int val);

// The inputs of the enabling state and the faults.
void uds_if_dtc_network(proc_uds_if *u, int state);
void uds_if_dtc_power(proc_uds_if *u, int range);
void uds_if_dtc_can_status(proc_uds_if *u, int status);
void uds_if_dtc_ign_on(proc_uds_if *u);
void uds_if_dtc_ign_off(proc_uds_if *u);
void uds_if_dtc_diag_start(proc_uds_if *u);
void uds_if_dtc_gps(proc_uds_if *u, int status, int rf_st);
void uds_if_dtc_4g_antenna(proc_uds_if *u, int state);
void uds_if_dtc_modem(proc_uds_if *u, int dev_err, int sim_ok);
void uds_if_dtc_wlan(proc_uds_if *u, int dev_err);
void uds_if_dtc_neutral(proc_uds_if *u, int alert);
// The services.
void _uds_if_RDTCI(proc_uds_if *u, const uint8_t *req, int len);
void _uds_if_RNODTCBSM(proc_uds_if *u, const uint8_t *req, int len);
void _uds_if_RDTCBSM(proc_uds_if *u, const uint8_t *req, int len);
void _uds_if_RSUPDTC(proc_uds_if *u, const uint8_t *req, int len);
// check 1 tries to switch recording on, 0 switches it off; ctlDtcSet.
int diag_ctrl_check(proc_uds_if *u, int check);
void _uds_if_CDTCI(proc_uds_if *u, const uint8_t *req, int len);
void _uds_if_CTLDTC(proc_uds_if *u, const uint8_t *req, int len);

// Fixed paths, moved only by in-process tests: the socket, and a prefix put
// before "/data/update/" (empty by default).
void uds_if_set_paths(const char *socket_path, const char *update_root);
const char *uds_if_socket_path();
// The update root prefix followed by path.
char *uds_if_update_path(const char *path);
