#pragma once
// The GNSS manager, older module "gpsmanager" of loop "main": powers, sets up
// and reads the u-blox receiver on its serial port, judges the fix and the
// antenna, and posts EVENT_APP_GPS_DATA and EVENT_APP_GPS_STATUS.
#include "base/uart.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "vehicle/gnss/nmea.h"

struct gpio;

enum gps_state {
    GPS_ST_PWRON = 0,
    GPS_ST_RESET = 1,
    GPS_ST_PWROFF = 2,
    GPS_ST_ATTEN_ST = 3,
};

struct module_gpsmanager;

struct timer_ctx {
    int to;   // ms
    void (*cb)(module_gpsmanager *m);
};

struct module_gpsmanager : module {
    gps_nmea_type gps_data;
    uartopt uartarg;
    int fd;
    octstr *buf;
    struct timer *timer;            // the 200 ms processing timer
    struct timer *timer_dev;        // the silence watchdog
    struct timer *timer_set_uart;   // receiver set-up
    octstr *ctrlport;
    gpio *pwr_gpio;
    const struct timer_ctx *timer_ctx;   // the watchdog table, by st
    gps_state st;
    int count;
    int data_valid;
    int inv_count;
    int period;
    int dev_started;
    int retry;
    gps_status dev_status;
    gps_rf_status rf_st;
    double rf_ad[4];
    int rf_ad_index;
    int ad_valid;
    double lon;
    double lat;
    double gps_rf_voltage;
};

// The UBX messages written to the receiver.
extern const unsigned char gps_ubx_cfg_rate[22];   // CFG-RATE set and poll
extern const unsigned char gps_ubx_cfg_prt[28];
extern const unsigned char gps_ubx_cfg_rst[12];

void module_gpsmanager_register();
struct module *module_gpsmanager_create(module_info *info);

// Handlers, on loop "main".
void module_gpsmanager_dev_ctrl_handler(event_app_dev_ctrl *rec, void *data);
void module_gpsmanager_event_app_voltage_handler(event_app_voltage *rec, void *data);
void module_gpsmanager_timer_handler(void *data);
void module_gpsmanager_timer_dev_handler(void *data);
void module_gpsmanager_timer_set_uart_handler(void *data);
void module_gpsmanager_data_recv_handler(int fd, void *data);
