#pragma once
// The box's own UDS server, proc type "proc-uds-if": the DCM peer forwards
// the requests meant for the box over the unix stream socket
// "/tmp/uds.domain", one raw UDS request per read, and takes one raw answer
// per request back. The proc owns "uds_if_config.xml" (with its backup and
// factory copies), the box's DIDs, tester presence, communication control,
// the update check that starts an MCU2 update, and the exit with status 19
// after an ECU reset or a successful MCU2 update.
//
// The DTCs and the CAN timeout monitors live in this record too; until they
// are configured, ReadDTCInformation, ClearDiagnosticInformation and
// ControlDTCSetting answer as for a file without DTCs.
#include <cstdint>
#include <ctime>

#include "runtime/rtu.h"

struct config_array;
struct hashlist;
struct octstr;
struct timer;
struct proc_uds_if;
struct _did_info;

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

// The DTC enabling inputs (filled by the DTCs).
enum { DIAG_IGN_OFF = 0, DIAG_IGN_ON = 1 };
struct diag_ctrl {
    int net_state;
    int power_state;
    int ign_state;
    int can_state;
};

// The J1939 receive filters of the monitor socket, per channel.
struct proc_j1939_socket_filter {
    void *filters;
    int counts[4];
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
};

void proc_module_uds_if_register();

proc *proc_uds_if_create();
int proc_uds_if_prepare(proc *p);
const xml_proc *proc_uds_if_get_xml_procs(proc *p);

// Handles one request read from the DCM (data[0] the service identifier).
void uds_if_request(proc_uds_if *u, const uint8_t *data, int len);
// Sends r->resp to the DCM (dropped when none is connected) and frees it.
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

// The DTCs' services (uds_if_dtc.cpp): answered as for a file without DTCs
// until DTCs are configured.
void uds_if_dtc_load(proc_uds_if *u, config_array *dtcs);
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
