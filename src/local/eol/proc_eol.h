#pragma once
// The production line's end-of-line test, proc type "vyk-eol": the tester on
// CAN channel 2 unlocks the test mode with a one-byte challenge and key, then
// asks the box for its switches, GNSS, motion sensor, supply, modem, SIM,
// WLAN and SPI link, switches its outputs, writes and reads the serial number
// and runs the two sleep tests. Requests are 8-byte standard frames 0x6E2,
// answers 8-byte extended frames 0x100006E3.
#include <cstdint>
#include <linux/can.h>

#include "base/gpio.h"
#include "base/hashlist.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

#define EOL_RX_ID 0x6E2
#define EOL_TX_ID 0x6E3
#define EOL_RESP_ID 0x100006E3
#define EOL_MCU2_STATE_ID 0x100007E3
// The test's frames on the bus (can_frame form), for those who must keep off
// them; its command to MCU2 goes on the MCU2 link's identifier 1.
constexpr uint32_t EOL_BUS_IDS[] = {EOL_RX_ID, EOL_RESP_ID | CAN_EFF_FLAG,
                                    EOL_MCU2_STATE_ID | CAN_EFF_FLAG};

struct proc_eol;
typedef void (*eol_frame_cb)(proc_eol *pt, const struct can_frame *frame);

struct _test_can_info {
    int chn;
    int ifindex;
    int sock;            // -1 when closed
    int write_sock;      // not used
    uint32_t rx_id;
    uint32_t tx_id;
    uint8_t checksum;    // the key expected to the last challenge
    struct can_frame frame;
    eol_frame_cb cb;
};

struct _test_monitor {
    int ring_st;
    int sim_st;
    int online_st;
    int gps_st;
    int gps_conn_st;
    int gps_ante_st;
    int gps_sate_cnt;
    uint8_t gps_lon_deg;
    uint8_t gps_lon_min;
    uint16_t gps_lon_sec;
    uint8_t gps_lat_deg;
    uint8_t gps_lat_min;
    uint16_t gps_lat_sec;
    int modem_st;
    int modem_rssi;
    int wlan_st;
    int wlan_rssi;
    sats_type psats[4];
    int Gsensor_x;
    int Gsensor_y;
    int Gsensor_z;
};

struct _test_ad {
    int pwr_val;
    int ign_val;
};

union test_sw_union {
    uint16_t test_sw_state;
    struct {
        uint16_t pad0 : 7;
        uint16_t acc : 1;
        uint16_t pad1 : 5;
        uint16_t np : 1;
        uint16_t pad2 : 2;
    } bits;
};

struct proc_eol : proc {
    int m_st;                 // 0 idle, 1 challenge given, 2 test mode
    int state_4g_flag;
    hashlist *hl;             // channel -> _test_can_info
    hashlist *hl_fd;          // socket -> _test_can_info
    hashlist *hl_req_funcs;   // request code -> item handler
    _test_monitor m;
    struct timer *timer;
    _test_ad ad;
    int io1;
    uint8_t sn[16];
    uint8_t sn_read[20];
    uint8_t test_cnt;
    test_sw_union sw;
    uint8_t is_lte_shutdown;
    gpio *pmic_gpio;
    struct timer *sleep_timer;
    // Which parts of the serial number's series have arrived (bit 0: 43 01,
    // bit 1: 43 02): 43 03 writes only a whole number.
    int sn_parts;
    int secret_ok;
    uint8_t secret[64];
    int secret_len;
    // Wrong keys in a row, kept in "/data/eol_key_fails" across restarts;
    // from the third on, keys are not checked until key_wait_until (ms on
    // the monotonic clock), so that the one-byte key cannot be found by
    // trying them all.
    int key_fails;
    long key_wait_until;
};

typedef void (*eol_req_func)(proc_eol *pt, const struct can_frame *frame);
struct output_req_func_ctx {
    int idx;
    eol_req_func func;
};

// What the proc does to the world, replaceable by tests.
struct eol_io {
    int (*open)(int ifindex);                       // raw CAN socket or -1
    int (*send)(int sock, const struct can_frame *frame);
    int (*run)(const char *command);                // shell command, raw wait status
    int (*spi_open)(int flag);
    void (*msleep)(int ms);
    int (*post)(proc *p, int event, const void *data);
    gpio *(*pmic_get)();
    int (*pmic_set)(gpio *g, int high);
    long (*now_ms)();                               // monotonic clock, ms
};

void proc_module_eol_register();
proc *proc_eol_create();
int proc_eol_prepare(proc *p);
// Hands one received frame to the dispatcher (the socket's reader does).
void proc_eol_can_recv_pro(proc_eol *pt, const struct can_frame *frame);
void proc_vyk_eol_sleep_timer_handler(void *data);
// The start's part of the key wait (run by the prepare): the stored count
// read, and the wait for it begun afresh.
void proc_eol_key_start(proc_eol *pt);
// Replaces the io (null: the real one).
void proc_eol_set_io(const eol_io *io);
// Prefix of "/tmp/sn", "/tmp/sn_read", "/tmp/rxpacket" and
// "/data/eol_key_fails"; "" the real ones.
void proc_eol_set_file_root(const char *root);
// The key the tester must send for a challenge under the secret.
uint8_t eol_key_of(const uint8_t *secret, int len, uint8_t challenge);
