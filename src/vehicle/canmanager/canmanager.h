#pragma once
// The CAN channel manager, older module "canmanager" on loop "main": finds the
// box's CAN interfaces, brings the configured channels up when DEV_CAN is
// switched on, watches their error frames, recovers from bus-off,
// error-passive and bus errors, and tells every CAN user each channel's state
// (EVENT_APP_CAN_STATUS).
#include "runtime/event_types.h"
#include "runtime/rtu.h"

struct hashlist;
struct module_canmanager;

// What a retry of the restart timer has to do after a failed bring-up.
enum can_chan_retry {
    CAN_RETRY_NONE = 0,
    CAN_RETRY_NORMAL = 1,       // bring-up in normal mode
    CAN_RETRY_LISTEN_ONLY = 2,  // bring-up in listen-only mode
};

struct can_chan_info {
    int fd;              // raw socket, -1 when none is open
    int ifindex;
    int channel;
    int bitrate;
    int status;          // can_status
    int j1939_sa;
    int busoff_reset;    // read from configuration; nothing uses it
    int lo;              // listen-only fallback allowed
    int busoff_cnt;      // bus-off restarts since the last quiet second
    int first_start;
    int retry;           // can_chan_retry
    timer *bus_chk_timer;
    timer *timer_restart;
    module_canmanager *cm;
};

struct module_canmanager : module {
    hashlist *channel_list;   // channel number -> can_chan_info
    hashlist *fd_list;        // socket -> can_chan_info
    timer *can_sys_timer;
    int ign_dis;
    int can_started;
    int no_ack_strategy;
};

// Delays of the restart timer, in ms.
constexpr int CAN_RESTART_BUSOFF_MS = 1;
constexpr int CAN_RESTART_BUSOFF_SLOW_MS = 90;
constexpr int CAN_RESTART_BUSOFF_FAST_MAX = 5;
constexpr int CAN_RESTART_BUS_ERR_MS = 100;
constexpr int CAN_RESTART_FAIL_MS = 1000;
constexpr int CAN_BUS_CHK_MS = 1000;
constexpr int CAN_SYS_TIMER_MS = 1000;
// Error classes the channel socket receives: controller, protocol,
// transceiver, no-acknowledge and bus-off.
constexpr unsigned CAN_MANAGER_ERR_MASK = 0x7C;

// Registration of the older module (explicit, in main's order).
void module_canmanager_register();

// The channel numbers a switch-on takes, lowest first, and how many.
constexpr int CAN_FIRST_CHANNEL = 1;
constexpr int CAN_MAX_START = 2;
// The J1939 source address the configuration gives channel (0: none), as a
// switch-on would take it.
int canmanager_conf_j1939_sa(int channel);

// The pieces below are the module's own; they are declared here so that
// tests can drive them without the system's interfaces.

// Discovers the interfaces under sysfs_net ("/sys/class/net/") into
// channel_list. Returns the number found, or -1 when the directory cannot be
// listed.
int canmanager_discover(module_canmanager *cm, const char *sysfs_net);
// A module record with empty lists and its timer; null on allocation failure.
module_canmanager *canmanager_new();
// The restart delay (ms) that the scheduling step arms for the channel's
// state, counting fast bus-off restarts; -1 for a state without a restart.
int canmanager_restart_delay(can_chan_info *c);
// The bus check: a second without bus-off brings the fast restarts back.
void canmanager_bus_chk(can_chan_info *c);
