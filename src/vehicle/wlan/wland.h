#pragma once
// The WLAN daemon, proc type "wland": powers the WLAN chip when the power
// manager switches DEV_WLAN, sets up the phone app's access point on "uap0"
// (SSID the VIN, WPA2-PSK/AES) and/or joins a configured network as a
// station on "mlan0", answers each switch with EVENT_APP_DEV_ST and reports
// the access point's state with EVENT_APP_WLAN_ST.
#include <cstdint>

#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

struct gpio;
struct octstr;
struct timer;
// The member below is named as the system names it.
using wland_timer = timer;

enum { STATE_INIT = 0, STATE_PWR_ON = 1, STATE_STATUS = 2 };

struct proc_wland;
struct timer_st_ctx {
    int ms;
    void (*handler)(proc_wland *w);
};

struct proc_wland_status {
    unsigned dev_err : 2;      // 1: the chip or the access point failed
    unsigned dev_started : 1;  // switched on by the power manager
    unsigned data_valid : 1;   // not used
};

struct proc_wland : proc {
    proc_wland_status s;
    gpio *pdn;                 // reset/power-down line ("reset_gpio")
    gpio *pwr_on;              // power line ("power_on_gpio")
    int power_on_retry;        // not used
    octstr *mac;
    wland_timer *timer;
    const timer_st_ctx *timer_st_ctxs;
    int timer_state;
    wlan_mode mode;
    octstr *ap_name;           // the VIN: the access point's SSID
    octstr *psk;
    // The configuration being applied, held whole: a cut SSID names another
    // network and a cut pass phrase is another key.
    octstr *ssid;
    octstr *passwd;
    int auth_mode;
    uint8_t stop_diag;         // 1 while the UDS server has communication off
    uint8_t switch_ignored;    // a switch came while stop_diag was 1
};

void proc_module_wland_register();
proc *proc_wland_create();
