#pragma once
// The proc "proc-dbus-server": the box's endpoint for the OTA update client
// on the D-Bus session bus. It answers only the current owner of the
// client's well-known name. Each method answers at once from settings and
// kept state, or posts a proc event and answers when the result event comes
// back (the diagnostic module for the UDS links, the head-unit display for
// HUAPI_1: EVENT_PROC_HU_CTRL out, EVENT_PROC_HU_RET and
// EVENT_PROC_HU_VERSION_RET back). The self-update members
// (SelfUpdateAPI_1) are local/ota_dbus/self_update.*: a start's call is kept
// while its work runs on the thread pool and answered when it has ended
// (not at all when its caller is no longer the client by then).
#include <cstdint>

#include "runtime/rtu_module.h"

struct DBusConnection;
struct DBusMessage;
struct hashlist;
struct timer;

struct vehical_info {
    double odometer;
    int ext_tester_present_st;
    int ign_on_st;
    int neutral_st;
    int park_brake_set_st;
    int veh_moving_st;
    int eng_running_st;
    int bat_safe_st;
};

enum event_type {
    TP_CREATE_LOGICAL_LINK_REPLY = 0,
    TP_SET_LOGICAL_LINK_PARAM_REPLY = 1,
    HU_CONMMON_REPLY = 2,
    HU_GET_VERSION_REPLY = 3,
    OTHER_TYPE_REPLY = 4,
};

enum CheckMD5Result {
    CHECK_SUCCESS = 0,
    CHECK_FAIL = 1,
    CHECK_MAX = 2,
};

struct fifo_file {
    int fd;
    char file_path[128];
};

struct tbox_update_file {
    int state;
    char file_path[128];
};

struct proc_dbus_server : proc {
    int dbus_fd;
    DBusConnection *connection;
    int online2;
    vehical_info veh_info;
    hashlist *hl_interface;
    hashlist *can_router_list;
    hashlist *tbox_ota_selfupdate_states;
    DBusMessage *cllink_reply;
    DBusMessage *requ_reply;
    DBusMessage *setparam_reply;
    DBusMessage *huversion_reply;
    DBusMessage *hucommon_reply;
    uint32_t func_requ;
    int updt_mcu2;
    int updt_mcu1;
    int type;
    timer *reply_timer;
    uint8_t voltage_cnt;
    timer *exit_kxb_timer;
    uint8_t connect_ota_flag;
    uint8_t check_md5_result;
    // the unique name that owns the client's name now ("" for none)
    char client_owner[256];
    int closed;       // the connection's end was seen and logged
    int draining;     // the queue is being taken
    // the bus's descriptor again, watched for writability while messages
    // wait to go out (-1 when none); what was dropped since the queue was
    // last below its maximum
    int dbus_wfd;
    int write_armed;
    long send_dropped;
    // takes up the queue on the next turn when one turn's share was taken
    timer *drain_timer;
    // the link handles answered to the client: release acts on these alone
    hashlist *ota_links;
};

typedef int (*dbus_member_func)(proc_dbus_server *s, DBusMessage *msg);

void proc_module_dbus_server_register();
proc *proc_dbus_server_create();
int proc_dbus_server_prepare(proc *p);

// The software version text: five version keys joined by "-".
void dbus_server_software_version(char *buf, int size);

// What may wait to go out to a bus that has stopped reading: past it a
// message is dropped rather than held, and the loop never waits for the bus.
constexpr long DBUS_OUTGOING_MAX = 1L << 20;
// What libdbus holds of what it read and the server has not yet taken: past
// it the bus's socket is left unread (one larger message is still read
// whole), so a client that calls without a pause costs no more than this.
constexpr long DBUS_INCOMING_MAX = 1L << 20;
// The messages one turn of the loop takes; the rest wait for the next turn.
constexpr int DBUS_DRAIN_PER_TURN = 64;

// Hands one message to the dispatch as if it had been read (fuzzing and
// tests; the connection may be none, then nothing is sent).
void dbus_server_dispatch(proc_dbus_server *s, DBusMessage *msg);
// Tests: every message the server would send goes to hook instead (none:
// to the connection). The message is released after the call.
typedef void (*dbus_server_send_hook)(DBusMessage *msg);
void dbus_server_set_send_hook(dbus_server_send_hook hook);
