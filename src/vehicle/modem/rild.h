#pragma once
// The modem daemon's state record and its two lower layers: the AT message
// layer (commands, the line reader, result lines, sequences, SMS commands)
// and the power layer (power key, reset pulse, AT port scan).
#include <cstdint>

#include "base/uart.h"
#include "runtime/event_types.h"
#include "runtime/rtu.h"

struct octstr;
struct hashlist;
struct gpio;
struct list;
struct proc_rild;

// Kinds of line the reader returns; negative results are failures.
enum {
    AT_LINE_EMPTY = 2,
    AT_LINE_URC = 4,
    AT_LINE_RESP = 8,  // a final answer
    AT_LINE_ALL = 15,
};
// -1: "ERROR", time-out or a write error; -2: the port is gone.
enum { AT_ERR = -1, AT_ERR_CLOSED = -2 };

enum rild_fsm_state {
    RILD_STATE_NULL = 0,
    RILD_STATE_INIT,
    RILD_STATE_PWR_ON,
    RILD_STATE_SLEEP,
    RILD_STATE_REGISTER,
    RILD_STATE_WAIT_DIAL,
    RILD_STATE_DIAL1,
    RILD_STATE_DIAL2,
    RILD_STATE_PING,
};


struct _rild_msg {
    int (*send)(proc_rild *p, const char *cmd);
    int (*proc)(proc_rild *p);
    hashlist *resp_funcs;   // line prefix -> at_urc_func_ctx
    hashlist *sms_funcs;    // SMS text -> sms_cmd_ctx
    octstr *last_cmd;       // the command being answered, null between commands
    timer *vpn_qry_timer;
};

struct _rild_pwr {
    int (*set_pwr)(proc_rild *p, int on);
    int (*set_usb_bind)(proc_rild *p, int on);
    int (*scan_pcui)(proc_rild *p);
    int (*force_reset)(proc_rild *p);
    gpio *pwr_en;     // the reset line
    gpio *pwr_on;     // the power key
    gpio *pwr_reset;  // made an output, never driven
};

struct _modem_st {
    uint32_t dev_err : 1;
    uint32_t power : 1;
    uint32_t init : 1;
    uint32_t sim_ready : 1;
    uint32_t cfun : 1;
    uint32_t reg_stat : 3;
    uint32_t ndis_stat1 : 1;
    uint32_t ndis_stat2 : 1;
    uint32_t rssi : 8;
    uint32_t online : 1;
    uint32_t online2 : 1;
    uint32_t mode : 3;
    uint32_t hcsq_flag : 1;
};

enum { RILD_MAX_CELLS = 5 };

struct _location_st {
    int cell_no;  // 1-based count of cells filled
    long mcc[RILD_MAX_CELLS];
    long mnc[RILD_MAX_CELLS];
    long cell_id[RILD_MAX_CELLS];
    long lac[RILD_MAX_CELLS];
    long signal_strength[RILD_MAX_CELLS];
};

struct proc_rild : proc {
    _rild_pwr pwr;
    _rild_msg msg;
    uartopt uart_opt;
    octstr *ctrl_port;
    octstr *pcui;
    int fd;
    timer *timer_state;
    timer *timer_pending;
    timer *timer_qry;
    timer *timer_redial;
    const void *timer_st_ctxs;
    rild_fsm_state fsm_state, fsm_state_pending;
    int (*set_state)(proc_rild *p, rild_fsm_state st);
    int (*set_state_later)(proc_rild *p, rild_fsm_state st, int ms);
    void (*pwr_state_change)(proc_rild *p, int power);
    int online_elaspe;
    int in_qry_imsi;
    int in_sms_proc;  // 1: an SMS text from phone_num comes next;
                      // 2: it is from a refused sender and only logged
    long sms_len;     // the text's length from its header; -1: one line
    int in_qry_apn;
    int in_ifup;
    unsigned ifup_gen;  // counts stops and resets: a bring-up started before one is stale
    _modem_st modem_st;
    char phone_num[15];
    char ifdown_ecm1[16], ifup_ecm1[16], ifdown_ecm2[16], ifup_ecm2[16];
    octstr *apn1, *apn2;
    int if_public_apn1, if_public_apn2;
    _location_st location_st;
    uint8_t dev_lock : 1, diag_lock : 1, resv : 6;
    int dev_state;
    int apn_number;
    int redial_count_apn1, redial_count_apn2;
    int shutdown_4g;
    // Authorised SMS senders ("vyk.rild.sms_senders"), comma-separated.
    octstr *sms_senders;
    // What the reader must send while a command waits for its final answer
    // runs after that answer, in order (rild_deferred records).
    list *deferred;
    int send_depth;
    int deferred_running;
    // The connectivity check's two targets ("vyk.rild.ping_ip1", "_ip2").
    octstr *ping_ip1, *ping_ip2;
};

// ---- message layer
int rild_msg_init(_rild_msg *msg);
int rild_huawei_send_at_cmd(proc_rild *p, const char *cmd);
int rild_huawei_msg_send(proc_rild *p, const char *cmd);
int rild_huawei_msg_proc(proc_rild *p);
// Reads lines until one whose kind is in mask; the last line's result.
int rild_huawei_read_resp(proc_rild *p, int mask);
// One line: its kind, or a failure.
int rild_huawei_line_proc(proc_rild *p);
// The wait before a "RING" is hung up (200 ms); the fuzz target sets 0.
void rild_set_ring_wait_ms(int ms);
// The initialisation sequence: 0 when the SIM was ready, else -1.
int rild_huawei_modem_init(proc_rild *p);
int _rild_cfun_reset(proc_rild *p);

// ---- APN texts
// 1 for 1..100 letters, digits, '.', '-' and '_'.
int rild_apn_text_valid(const octstr *text);
// The key's APN text in double quotes (the dial command's form); null when
// absent, empty or not a valid APN text (logged as an error).
octstr *rild_apn_load(const char *key);
// "AT^NDISDUP=<cid>,1,<apn>" for cid 1 or 2 with a quoted, valid APN.
int rild_huawei_dial(proc_rild *p, int cid, const octstr *apn);

// ---- SMS commands
// Reads "vyk.rild.sms_senders" into p->sms_senders (empty when absent).
void rild_sms_senders_load(proc_rild *p);
// 1 when sender equals, whole, one authorised number.
int rild_sms_sender_authorised(const proc_rild *p, const char *sender);
// 1 for a leading '+' (optional) and 1..14 characters of digits in all.
int rild_sms_sender_valid(const char *sender, int len);
int rild_huawei_send_sms(proc_rild *p, const char *text);
// The text of an SMS from sender (null: phone_num); 0 or -1 (answer failed).
int rild_sms_text_proc(proc_rild *p, const char *sender, const octstr *text);
void _vpn_qry(void *data);
// The first IPv4 address of the interface as text, or null.
octstr *rild_if_ipv4(const char *ifname);

// ---- power layer
int rild_pwr_init(_rild_pwr *pwr);
int rild_huawei_modem_set_power(proc_rild *p, int on);
void rild_huawei_pwr_qry(void *data);
int rild_huawei_set_usb_bind(proc_rild *p, int on);
int rild_huawei_scan_pcui(proc_rild *p);
int rild_huawei_force_reset(proc_rild *p);

// Internal to the message layer's files.
void rild_deferred_run(proc_rild *p);
int rild_deferred_add_sms(proc_rild *p, const char *sender, const octstr *text);

// ---- the daemon, proc type "rild"
enum rild_err {
    RILD_ERR_REBOOT = 0,
    RILD_ERR_RESET_MODEM,
    RILD_ERR_RESET_CFUN,
    RILD_ERR_RESET_APN1,
    RILD_ERR_RESET_APN2,
    RILD_ERR_MAX,
};

struct _err_reset {
    int cur_cnt;
    int max_cnt;
    const char *name;
};

void proc_rild_register();
proc *proc_rild_create();
int proc_rild_prepare(proc *p);
const xml_proc *proc_rild_get_xml_procs(proc *p);
int proc_rild_set_state(proc_rild *p, rild_fsm_state st);
int proc_rild_set_state_later(proc_rild *p, rild_fsm_state st, int ms);
void proc_rild_pwr_state_change(proc_rild *p, int on);
void proc_rild_network_qry(void *data);
void proc_rild_redial(void *data);
void proc_rild_fsm_timer_ping(proc_rild *p);
void proc_rild_err(proc_rild *p, int level);
void proc_rild_dev_stop(proc_rild *p);
// The radio-on command: from SLEEP back to PWR_ON, else a restart from INIT.
void proc_rild_dev_start(proc_rild *p);
int proc_rild_send_cmd(proc_rild *p, const char *cmd);
// Tests: the bring-up's work on the pool thread in place of the commands,
// returning 2 for online, 1 for no address, 0 for a failed "ifup" (null: the
// commands).
void rild_set_ifup_work(int (*work)(int apn));
void proc_rild_send_dev_status(proc_rild *p);
const char *proc_rild_state_name(int st);
// The process-wide error table (its counts), indexed by rild_err.
_err_reset *proc_rild_err_table();
// 1 for a value the host route may carry: a dotted IPv4 address or a host
// name of letters, digits, dots and hyphens, not beginning with '-'.
int rild_host_valid(const char *host);
// 1 for a dotted IPv4 address (the ping targets).
int rild_ipv4_valid(const char *addr);
