/*
 * Describes every event once, as a table row, and expands the rows into enumerators, declarations
 * of copy and release functions, compile-time checks and typed helpers; a second list describes
 * the fields of each record. A poster fills a record and passes it to event_post, which fixes the
 * record type from the identifier, and the subscribe helpers turn the event pointer a handler is
 * called with back into that type. Records, field lists and rows must be changed together, and the
 * static assertions compare them at compile time.
 */
#pragma once
// The event catalogue: every identifier of the system, its payload record and
// how that record is copied for each receiving loop.
//
// The two tables EVCAT_APP_EVENTS and EVCAT_PROC_EVENTS below are the one
// place an identifier is described; the enumerations, the operation tables,
// their copy and release functions, the registrations and the typed helpers
// are all expanded from them, so they cannot drift apart. EVCAT_RECORDS
// names every payload record's fields for the tools that read and write
// payloads as text; compile-time checks hold it to the records.
//
// Copy kinds:
//   NONE   no payload (no bit 0x00010000): nothing registered, every loop
//          gets a bare event record
//   BARE   payload bit, an operations table with neither operation: bare
//          records all the same
//   UNREG  payload bit and nothing registered: creating such an event fails
//          ("can not find ops for event [0x%x].")
//   FLAT   the copy holds the same field values; released as a whole
//   DEEP   FLAT, and the listed byte-string members are duplicated by the
//          copy and destroyed by its release (a null member stays null)
// A copy's header carries name = the identifier it is made for and ops = the
// table registered for that identifier; the other header fields are cleared.
#include <linux/can.h>
#include <sys/time.h>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "base/can_data.h"
#include "runtime/event_types.h"
#include "runtime/rtu_event.h"

// A forward declaration is enough: the records hold octstr only through pointers, and
// evcat_field_of compares the pointer type without looking inside.
struct octstr;
struct proc;

// ------------------------------------------------------------ payload records

struct event_app_time_sync {
    // The header must stay the first member here and in every payload record. The copy and release
    // functions treat a record pointer and an event pointer as the same address, the subscribe
    // helpers cast the handler's event pointer back to the record type, and the field lists begin
    // at sizeof(event).
    event e;
    time_t raw_time;
    time_t diff;
};

// A new member in this or another record needs an F() entry at the same place in EVCAT_RECORDS.
// When the list skips a member that moves the ones after it, or the record's end,
// evcat_fields_cover gives false and the build stops with the record's name.
struct event_app_can_status {
    event e;
    int channel;
    int ifindex;
    int status;
    int j1939_sa;
};

struct event_app_powermode {
    event e;
    int on;
};

// The row lists id as a byte string, so each copy gets a duplicate of its own and destroys it on
// release, while the poster goes on owning the string it put in. The same holds for the listed
// members of the other DEEP records.
struct event_app_appstatus {
    event e;
    octstr *id;
    app_status status;
};

// How a copy is made: event_app_vin_create copies the whole record, puts the identifier in the
// header and replaces vin with a duplicate unless it is null. event_app_vin_destroy later destroys
// that duplicate before it gives the buffer back. change is done with the byte copy alone.
struct event_app_vin {
    event e;
    octstr *vin;
    int change;
};

struct event_app_sw {
    event e;
    int code;
    // sw_val has no S() entry in EVCAT_RECORDS, so evcat_field_of can describe it only as a
    // number, an enumeration or a pointer. Turning it into a structure needs an entry there first.
    sw_val val;
};

struct event_app_gps_data {
    event e;
    int st;
    time_t gps_time;
    double lon;
    double lat;
    double speed;
    double course;
    double altitude;
    double hdop;
    double pdop;
    double vdop;
    int use_sat_num;
    int view_sat_num;
    // The 16 elements lie inside the record, so a copy carries all of them, however many are
    // filled in. The field list describes them as one EVCAT_F_STRUCT with a count of 16 and the
    // fields of sats_type as sub.
    sats_type sats[16];
};

struct event_app_gps_status {
    event e;
    gps_status status;
    gps_rf_status rf_st;
};

// EVENT_APP_POWER and EVENT_APP_POWER_UDS.
struct event_app_power {
    // Both identifiers share event_app_power_ops, the second row being an alias. The copy's header
    // name is what tells a handler which of the two it got, because the copy function is given the
    // identifier and is not tied to one.
    event e;
    float value;
    power_range range;
};

struct event_app_sd {
    event e;
    sd_status status;
};

struct event_app_remote {
    event e;
    remote_status status;
    time_t time;
};

// EVENT_APP_DEV_GET and EVENT_APP_DEV_PUT: name is the holder.
struct event_app_dev {
    event e;
    dev_type type;
    // Duplicated for both identifiers. Unlike the alias rows, these two each define operations of
    // their own, event_app_dev_get_ops and event_app_dev_put_ops, over this one layout, so a
    // change of the record reaches two sets of functions.
    octstr *name;
};

// EVENT_APP_DEV_CTRL and EVENT_APP_DEV_ST.
struct event_app_dev_ctrl {
    // One set of operations serves both identifiers: the EVENT_APP_DEV_CTRL row defines
    // event_app_dev_ctrl_ops and the EVENT_APP_DEV_ST row only refers to it. Removing the first
    // row would leave the second without a definition.
    event e;
    dev_type type;
    int on;
};

// ap and mac make this a D2 row, as many byte strings as EVCAT_MAX_DEEP allows. A third one would
// need a larger limit, a D3 form of the offset and count macros in event_catalogue.cpp and an
// EVCAT_NDEEP_D3 below.
struct event_app_wlan_st {
    event e;
    int dev_err;
    wlan_mode mode;
    octstr *ap;
    octstr *mac;
    int rssi;
};

struct event_app_clean_bootinfo {
    event e;
    int status;
};

struct event_vyk_update {
    event e;
    remote_update_event up;
};

struct event_vyk_remote_ctrl {
    event e;
    remote_ctrl_id id;
    int ctrl_mode;
    int speed_limit;
    int toroue_limit;
    // Two bytes after an int, so the compiler puts two bytes of padding before torque_limit_4g,
    // which needs a multiple of 4. The same happens after the two single bytes that follow it.
    // evcat_fields_cover allows for this by rounding up to each field's alignment.
    uint16_t seq_number;
    int torque_limit_4g;
    uint8_t door_control;
    uint8_t foresee_nav;
    int remote_control_parameter;
};

struct event_app_accident_doubt_record_check {
    event e;
    // The two arrays begin 0 and 6 bytes after the header and the two counters 12 and 14 bytes
    // after it, so 16 bytes follow the header without padding. As char arrays they are listed as
    // EVCAT_F_BYTES with a count of 6, not as text.
    char bcd_start_time[6];
    char bcd_end_time[6];
    uint16_t block_max_cnt;
    uint16_t seq_inx;
};

struct event_app_neutral_alert {
    event e;
    int alert;
};

struct event_app_voltage {
    event e;
    double power_voltage;
    double gps_rf_voltage;
};

struct event_app_extcan_busoff {
    event e;
    int val;
};

struct event_app_neutral {
    event e;
    int neutral_st;
};

struct event_app_4g_antenna {
    event e;
    state_4g_antenna state;
};

// limit_en takes one byte and data the next eight, since a char array needs no alignment. The 9
// bytes are then padded up to the record's alignment, which the last line of evcat_fields_cover
// accounts for.
struct event_app_vyk_torque_limit {
    event e;
    uint8_t limit_en;
    char data[8];
};

// This record, event_app_vyk_siglight_blink and event_app_vyk_ac_ctrl have the same layout but are
// separate types. That lets event_post refuse, at compile time, a record filled for one of the
// other identifiers.
struct event_app_vyk_doorlock_ctl {
    event e;
    char data[8];
};

struct event_app_vyk_siglight_blink {
    event e;
    char data[8];
};

struct event_app_shutdown {
    event e;
    shutdown_dev dev;
};

struct event_app_network_management {
    event e;
    network_state state;
};

struct event_app_ac_info {
    event e;
    ac_type item;
    remote_ctrl_id id;
    uint8_t data;
    double value;
};

struct event_app_vyk_ac_ctrl {
    event e;
    char data[8];
};

struct event_app_tsc_timeout {
    event e;
    remote_ctrl_id id;
};

struct event_app_sdcv_report {
    event e;
    ac_type type;
};

// Laid out like event_app_network_management, yet a type of its own, so a handler subscribed
// through the typed helpers for one identifier cannot be given to the other by mistake.
struct event_app_network_not_ig_awake_lark {
    event e;
    network_state state;
};

struct event_notify_client_connect_ota {
    event e;
    uint8_t val;
};

struct event_proc_j1939_data {
    event e;
    uint64_t dst_name;
    uint32_t src_pgn;
    // Copied as it stands: the copy function duplicates data without comparing it with len, so the
    // poster has to keep the two in agreement.
    int32_t len;
    int32_t can_id;
    uint8_t dst_addr;
    uint8_t src_addr;
    uint8_t src_prio;
    octstr *data;
};

// doc is not owned by the record: it stays the poster's and is valid only
// while the handlers of the posting loop run.
struct event_proc_diagnose_resp {
    event e;
    // A pointer other than octstr * is listed as EVCAT_F_PTR and is not counted as a byte string,
    // so the row stays FLAT with D0. The copy takes over the address alone, and its release leaves
    // the object untouched.
    doctor *doc;
};

struct event_proc_cfg_up {
    event e;
    octstr *funcname;
};

struct event_proc_dtc {
    event e;
    // Held by value, so the byte copy is complete and the row is FLAT. The fields of this
    // structure are bit-fields, listed with B() instead of F(), because offsetof cannot be applied
    // to them.
    struct dtc dtc;
};

// FLAT although it has no fields: the row has real create and destroy functions, and evcat_copy
// gives back null when it gets no source. A copy therefore needs a source record, even though
// there is nothing in it to read beyond the header.
struct event_proc_sys_reset {
    event e;
};

// c is not owned by the record: it stays the poster's and is valid only
// while the handlers of the posting loop run.
struct event_proc_http_result {
    event e;
    http_client *c;
};

// Only signal_name is duplicated. tv is a structure held by value, described through the timeval
// entry of EVCAT_RECORDS, and comes along with the byte copy.
struct event_proc_can_signal {
    event e;
    timeval tv;
    octstr *signal_name;
    uint32_t orig;
    double value;
};

struct event_proc_can_data {
    event e;
    octstr *src_name;
    // The structure carries a byte string of its own, which the row lists as data.data: offsetof
    // accepts such a nested name, and the copy duplicates that string in place. The check counts
    // it too: 1 for src_name and 1 found inside can_data make the 2 of D2.
    can_data data;
};

// Has the members of event_proc_can_signal and st besides, but in another order, so a pointer to
// one record must not be cast to the other.
struct event_proc_cansig_law_signal {
    event e;
    octstr *signal_name;
    timeval tv;
    cansig_law_st st;
    double value;
    uint32_t orig;
};

struct event_proc_remote_cmd {
    event e;
    int torque_limit;
};

// The operations are named event_proc_behave, not after the record. The table has separate columns
// for the two names, and event_proc_time_sync with event_proc_remote_sync is another such pair, so
// look an operation up by the row's ops column.
struct event_proc_drive_behave {
    event e;
    octstr *name;
    double val;
    behave_opt opt;
};

struct event_proc_modem_st {
    event e;
    int dev_err;
    int sim_ok;
    int rssi;
    int online;
    int online2;
    modem_mode mode;
};

// EVENT_PROC_TEXT.
struct event_proc_octstr {
    event e;
    remote_info_type type;
    octstr *os;
};

struct event_proc_time_sync {
    event e;
    time_t time;
};

struct event_proc_up_result {
    event e;
    int up_err;
};

struct event_proc_can_commctl {
    event e;
    // Listed as EVCAT_F_UINT, since bool is an integral type without a sign. It is the one byte
    // after the header, and the rest up to the record's alignment is padding.
    bool disable_tx_rx;
};

struct event_proc_dm1_dtc {
    event e;
    uint8_t sa;
    // Each of the two strings is handled by itself: one may be null while the other is set, and
    // the copy then has a null and a duplicate in the same places.
    octstr *birth_dtc;
    octstr *disappear_dtc;
};

struct event_proc_inspector_upload {
    event e;
    uint16_t msg_id;
    octstr *data;
};

struct event_proc_vehicle_info {
    event e;
    OTA_vehicle_info_type info_type;
    double distance;
    veh_property_status state;
};

struct event_proc_inspector_accident_doubt {
    event e;
    time_t time;
    octstr *accident_doubt_data;
};

struct event_proc_accident_doubt_record_data {
    event e;
    octstr *record_data;
};

struct event_proc_http_server_driver_info {
    event e;
    driver_st st;
    int uuid;
};

struct event_proc_usb_state {
    event e;
    int usb_state;
};

struct event_proc_remote_diag {
    event e;
    octstr *file_req;
};

struct event_proc_diag_remote {
    event e;
    octstr *file_resp;
};

struct event_proc_diagnose_tester {
    event e;
    int flag;
    int category;
};

struct event_proc_inspector_speed {
    event e;
    speed_type type;
    cansig_law_st sta;
    double data;
};

struct event_proc_uds_parking_and_gear {
    event e;
    switch_type type;
    cansig_law_st sta;
    double data;
};

struct event_proc_near_ctrl {
    event e;
    int sock;
    int opt;
    int type;
    int state;
};

// `opt` of EVENT_PROC_NEAR_CTRL from the phone-app server when the app's
// connection `sock` has closed: the control it waits on is given up.
constexpr int NEAR_CTRL_WITHDRAWN = -1;

struct event_proc_near_ctrl_ret {
    event e;
    int sock;
    int opt;
    int ret;
};

// The field list R(event_proc_remote_reconnect, ) is empty and holds just its end mark. The check
// still works: it starts at sizeof(event), finds no field, and compares that with the size of the
// record, which is the same.
struct event_proc_remote_reconnect {
    event e;
};

// file is an array inside the record and not a byte string, so the row is FLAT and there is
// nothing to duplicate or destroy. A path of 255 characters and its NUL is the longest that fits,
// and each copy takes all 256 bytes.
struct event_proc_ecu_update {
    event e;
    int id;
    // the checked MCU2 part's file; empty: "/data/update/mcu2.bin"
    char file[256];
};

struct event_proc_ecu_update_result {
    event e;
    int id;
    int result;
};

struct event_proc_gyro {
    event e;
    int acc_x;
    int acc_y;
    int acc_z;
    int gyr_x;
    int gyr_y;
    int gyr_z;
};

struct event_proc_eol {
    event e;
    test_item item;
    int start;
    octstr *phone_num;
};

struct event_proc_can_bcm_send {
    event e;
    octstr *funcid;
    // The frame lies in the record itself and is copied with it; funcid is the single member that
    // is duplicated. Its own fields are listed under S(can_frame, ...), using the member names of
    // linux/can.h.
    can_frame msg;
};

// The same layout as event_proc_inspector_retarder, but the identifiers have separate records and
// separate operations, so either can gain a field without touching the other.
struct event_proc_inspector_tire {
    event e;
    cansig_law_st sta;
    double data;
};

struct event_proc_inspector_retarder {
    event e;
    cansig_law_st sta;
    double data;
};

struct event_proc_car_model {
    event e;
    uint8_t data;
};

struct event_proc_gct_fuel_level {
    event e;
    cansig_law_st sta;
    double fuel_level;
};

struct event_proc_ota_create_logical_link {
    event e;
    uint32_t interface_id;
    // Elements of four bytes make this array and the next EVCAT_F_UINT with counts of 12 and 20,
    // not EVCAT_F_BYTES. After the header, interface_id is at 0, this array at 4 and the next at 4
    // + 48 = 52, and the fields end at 52 + 80 = 132.
    uint32_t iso_15765_3[12];
    uint32_t iso_15765_2[20];
};

struct event_proc_ota_cllink_result {
    event e;
    int result;
};

struct event_proc_ota_release_logical_link {
    event e;
    int release_handle;
};

struct event_proc_ota_request {
    event e;
    int func_requ;
    int handle;
    int suprs;
    octstr *requ_data;
};

// The record is spelled response, while its identifier and operations are spelled RSPONSE and
// rsponse, so a search for one spelling does not find the others. resp_num and resp_data are both
// duplicated.
struct event_proc_ota_response {
    event e;
    int func_resp;
    int result;
    octstr *resp_num;
    octstr *resp_data;
};

struct event_proc_ota_setllparam {
    event e;
    int lg_handler;
    octstr *param_name;
    octstr *param_value;
};

struct event_proc_ota_param_setresult {
    event e;
    int result;
};

struct event_proc_ota_diag_can_ctl {
    event e;
    int ctl_ops;
};

struct event_proc_self_update_st {
    event e;
    self_update_state state;
};

struct event_proc_hu_ctrl {
    event e;
    int API_index;
    int index;
    int value;
    // Passed on as null when the poster leaves it null; the copy duplicates a string only where
    // there is one, so a handler has to be ready for both.
    octstr *os;
};

// `API_index` of EVENT_PROC_HU_CTRL from the D-Bus server when its reply
// timer has answered a waiting update-display call -1: the call is given
// up. `index` is 1 (HU_GETVERSION) for getVersion, 0 for the other calls,
// which share one reply.
constexpr int HU_CTRL_WITHDRAWN = -1;

struct event_proc_hu_ret {
    event e;
    int API_index;
    int msg_index;
    int result;
};

struct event_proc_hu_version_ret {
    event e;
    int result;
    octstr *os;
};

struct event_proc_ota_report {
    event e;
    int id;
    int status;
    int num;
};

struct event_proc_ota_hmi_hu_status {
    event e;
    int hu_in_operation;
};

struct event_proc_ota_hmi_app_status {
    event e;
    int app_in_operation;
};

// ------------------------------------------------------------ the records' fields
//
// EVCAT_RECORDS(R, S, F, B) names every field of every payload record (R:
// after the header) and of the structures inside them (S), in declaration
// order: F(field) for a member, B(field) for a bit-field. It is for tools
// that read and write any payload by its fields (the test build's probe); the
// product never reads the tables it expands to, so they cost it nothing at
// run time. The checks below the tables refuse a record whose list misses a
// field, so a record added to the catalogue comes with its list.

#define EVCAT_RECORDS(R, S, F, B)                                                                \
    S(timeval, F(tv_sec) F(tv_usec))                                                             \
    S(can_data, F(type) F(chan) F(id) F(data) F(tv))                                             \
    S(can_frame, F(can_id) F(len) F(__pad) F(__res0) F(len8_dlc) F(data))                        \
    S(sats_type, F(id) F(elevation) F(azimuth) F(snr))                                           \
    S(dtc, B(code) B(cur_st) B(history_st))                                                      \
    R(event, )                                                                                   \
    R(event_app_time_sync, F(raw_time) F(diff))                                                    \
    R(event_app_can_status, F(channel) F(ifindex) F(status) F(j1939_sa))                           \
    R(event_app_powermode, F(on))                                                                  \
    R(event_app_appstatus, F(id) F(status))                                                        \
    R(event_app_vin, F(vin) F(change))                                                             \
    R(event_app_sw, F(code) F(val))                                                                \
    R(event_app_gps_data, F(st) F(gps_time) F(lon) F(lat) F(speed) F(course) F(altitude) F(hdop)   \
        F(pdop) F(vdop) F(use_sat_num) F(view_sat_num) F(sats))                                    \
    R(event_app_gps_status, F(status) F(rf_st))                                                    \
    R(event_app_power, F(value) F(range))                                                          \
    R(event_app_sd, F(status))                                                                     \
    R(event_app_remote, F(status) F(time))                                                         \
    R(event_app_dev, F(type) F(name))                                                              \
    R(event_app_dev_ctrl, F(type) F(on))                                                           \
    R(event_app_wlan_st, F(dev_err) F(mode) F(ap) F(mac) F(rssi))                                  \
    R(event_app_clean_bootinfo, F(status))                                                         \
    R(event_vyk_update, F(up))                                                                     \
    R(event_vyk_remote_ctrl, F(id) F(ctrl_mode) F(speed_limit) F(toroue_limit) F(seq_number)       \
        F(torque_limit_4g) F(door_control) F(foresee_nav) F(remote_control_parameter))             \
    R(event_app_accident_doubt_record_check, F(bcd_start_time) F(bcd_end_time) F(block_max_cnt)    \
        F(seq_inx))                                                                                \
    R(event_app_neutral_alert, F(alert))                                                           \
    R(event_app_voltage, F(power_voltage) F(gps_rf_voltage))                                       \
    R(event_app_extcan_busoff, F(val))                                                             \
    R(event_app_neutral, F(neutral_st))                                                            \
    R(event_app_4g_antenna, F(state))                                                              \
    R(event_app_vyk_torque_limit, F(limit_en) F(data))                                             \
    R(event_app_vyk_doorlock_ctl, F(data))                                                         \
    R(event_app_vyk_siglight_blink, F(data))                                                       \
    R(event_app_shutdown, F(dev))                                                                  \
    R(event_app_network_management, F(state))                                                      \
    R(event_app_ac_info, F(item) F(id) F(data) F(value))                                           \
    R(event_app_vyk_ac_ctrl, F(data))                                                              \
    R(event_app_tsc_timeout, F(id))                                                                \
    R(event_app_sdcv_report, F(type))                                                              \
    R(event_app_network_not_ig_awake_lark, F(state))                                               \
    R(event_notify_client_connect_ota, F(val))                                                     \
    R(event_proc_j1939_data, F(dst_name) F(src_pgn) F(len) F(can_id) F(dst_addr) F(src_addr)       \
        F(src_prio) F(data))                                                                       \
    R(event_proc_diagnose_resp, F(doc))                                                            \
    R(event_proc_cfg_up, F(funcname))                                                              \
    R(event_proc_dtc, F(dtc))                                                                      \
    R(event_proc_sys_reset, )                                                                      \
    R(event_proc_http_result, F(c))                                                                \
    R(event_proc_can_signal, F(tv) F(signal_name) F(orig) F(value))                                \
    R(event_proc_can_data, F(src_name) F(data))                                                    \
    R(event_proc_cansig_law_signal, F(signal_name) F(tv) F(st) F(value) F(orig))                   \
    R(event_proc_remote_cmd, F(torque_limit))                                                      \
    R(event_proc_drive_behave, F(name) F(val) F(opt))                                              \
    R(event_proc_modem_st, F(dev_err) F(sim_ok) F(rssi) F(online) F(online2) F(mode))              \
    R(event_proc_octstr, F(type) F(os))                                                            \
    R(event_proc_time_sync, F(time))                                                               \
    R(event_proc_up_result, F(up_err))                                                             \
    R(event_proc_can_commctl, F(disable_tx_rx))                                                    \
    R(event_proc_dm1_dtc, F(sa) F(birth_dtc) F(disappear_dtc))                                     \
    R(event_proc_inspector_upload, F(msg_id) F(data))                                              \
    R(event_proc_vehicle_info, F(info_type) F(distance) F(state))                                  \
    R(event_proc_inspector_accident_doubt, F(time) F(accident_doubt_data))                         \
    R(event_proc_accident_doubt_record_data, F(record_data))                                       \
    R(event_proc_http_server_driver_info, F(st) F(uuid))                                           \
    R(event_proc_usb_state, F(usb_state))                                                          \
    R(event_proc_remote_diag, F(file_req))                                                         \
    R(event_proc_diag_remote, F(file_resp))                                                        \
    R(event_proc_diagnose_tester, F(flag) F(category))                                             \
    R(event_proc_inspector_speed, F(type) F(sta) F(data))                                          \
    R(event_proc_uds_parking_and_gear, F(type) F(sta) F(data))                                     \
    R(event_proc_near_ctrl, F(sock) F(opt) F(type) F(state))                                       \
    R(event_proc_near_ctrl_ret, F(sock) F(opt) F(ret))                                             \
    R(event_proc_remote_reconnect, )                                                               \
    R(event_proc_ecu_update, F(id) F(file))                                                        \
    R(event_proc_ecu_update_result, F(id) F(result))                                               \
    R(event_proc_gyro, F(acc_x) F(acc_y) F(acc_z) F(gyr_x) F(gyr_y) F(gyr_z))                      \
    R(event_proc_eol, F(item) F(start) F(phone_num))                                               \
    R(event_proc_can_bcm_send, F(funcid) F(msg))                                                   \
    R(event_proc_inspector_tire, F(sta) F(data))                                                   \
    R(event_proc_inspector_retarder, F(sta) F(data))                                               \
    R(event_proc_car_model, F(data))                                                               \
    R(event_proc_gct_fuel_level, F(sta) F(fuel_level))                                             \
    R(event_proc_ota_create_logical_link, F(interface_id) F(iso_15765_3) F(iso_15765_2))           \
    R(event_proc_ota_cllink_result, F(result))                                                     \
    R(event_proc_ota_release_logical_link, F(release_handle))                                      \
    R(event_proc_ota_request, F(func_requ) F(handle) F(suprs) F(requ_data))                        \
    R(event_proc_ota_response, F(func_resp) F(result) F(resp_num) F(resp_data))                    \
    R(event_proc_ota_setllparam, F(lg_handler) F(param_name) F(param_value))                       \
    R(event_proc_ota_param_setresult, F(result))                                                   \
    R(event_proc_ota_diag_can_ctl, F(ctl_ops))                                                     \
    R(event_proc_self_update_st, F(state))                                                         \
    R(event_proc_hu_ctrl, F(API_index) F(index) F(value) F(os))                                    \
    R(event_proc_hu_ret, F(API_index) F(msg_index) F(result))                                      \
    R(event_proc_hu_version_ret, F(result) F(os))                                                  \
    R(event_proc_ota_report, F(id) F(status) F(num))                                               \
    R(event_proc_ota_hmi_hu_status, F(hu_in_operation))                                            \
    R(event_proc_ota_hmi_app_status, F(app_in_operation))

// ------------------------------------------------------------ the tables
//
// X(identifier, value, kind, record, ops, own, D<n>, byte-string members...)
//   record  the payload record (event for identifiers without one)
//   ops     the operations are <ops>_ops, <ops>_create, <ops>_destroy
//   own     "own": this row defines them; "alias": the row uses the ones
//           another row defines; "no": nothing registered
//   D<n>    the number of byte-string members duplicated by the copy

#define EVCAT_APP_EVENTS(X)                                                                      \
    X(EVENT_APP_STARTUP, 0x02000001, NONE, event, none, no, D0)                                  \
    X(EVENT_APP_RESUME, 0x02000002, NONE, event, none, no, D0)                                   \
    X(EVENT_APP_SUSPEND, 0x02000003, NONE, event, none, no, D0)                                  \
    X(EVENT_APP_TEST_SESSION, 0x02000004, NONE, event, none, no, D0)                             \
    X(EVENT_APP_EXIT_SESSION, 0x02000005, NONE, event, none, no, D0)                             \
    X(EVENT_APP_PROGRAMING_SESSION, 0x02000006, NONE, event, none, no, D0)                       \
    X(EVENT_APP_TIME_SYNC, 0x02010001, FLAT, event_app_time_sync, event_app_time_sync, own, D0)  \
    X(EVENT_APP_CAN_STATUS, 0x02010002, FLAT, event_app_can_status, event_app_can_status, own,   \
      D0)                                                                                        \
    X(EVENT_APP_POWERMODE, 0x02010003, FLAT, event_app_powermode, event_app_powermode, own, D0)  \
    X(EVENT_APP_APPSTATUS, 0x02010004, DEEP, event_app_appstatus, event_app_appstatus, own, D1,  \
      id)                                                                                        \
    X(EVENT_APP_VIN, 0x02010005, DEEP, event_app_vin, event_app_vin, own, D1, vin)               \
    X(EVENT_APP_SW, 0x02010006, FLAT, event_app_sw, event_app_sw, own, D0)                       \
    X(EVENT_APP_GPS_DATA, 0x02010007, FLAT, event_app_gps_data, event_app_gps_data, own, D0)     \
    X(EVENT_APP_GPS_STATUS, 0x02010008, FLAT, event_app_gps_status, event_app_gps_status, own,   \
      D0)                                                                                        \
    X(EVENT_APP_DEFAULT_SESSION, 0x02010009, UNREG, event, none, no, D0)                         \
    X(EVENT_APP_POWER, 0x0201000A, FLAT, event_app_power, event_app_power, own, D0)              \
    X(EVENT_APP_SD, 0x0201000B, FLAT, event_app_sd, event_app_sd, own, D0)                       \
    X(EVENT_APP_REMOTE, 0x0201000C, FLAT, event_app_remote, event_app_remote, own, D0)           \
    X(EVENT_APP_DEV_GET, 0x0201000D, DEEP, event_app_dev, event_app_dev_get, own, D1, name)      \
    X(EVENT_APP_DEV_PUT, 0x0201000E, DEEP, event_app_dev, event_app_dev_put, own, D1, name)      \
    X(EVENT_APP_DEV_CTRL, 0x0201000F, FLAT, event_app_dev_ctrl, event_app_dev_ctrl, own, D0)     \
    X(EVENT_APP_DEV_ST, 0x02010010, FLAT, event_app_dev_ctrl, event_app_dev_ctrl, alias, D0)     \
    X(EVENT_APP_WLAN_ST, 0x02010011, DEEP, event_app_wlan_st, event_app_wlan_st, own, D2, ap,    \
      mac)                                                                                       \
    X(EVENT_APP_CLEAN_BOOTINFO, 0x02010012, FLAT, event_app_clean_bootinfo,                      \
      event_app_clean_bootinfo, own, D0)                                                         \
    X(EVENT_APP_VYK_REMOTE_UPDATE, 0x02010013, FLAT, event_vyk_update,                           \
      event_app_vyk_remote_update, own, D0)                                                      \
    X(EVENT_APP_VYK_REMOTE_CTRL, 0x02010014, FLAT, event_vyk_remote_ctrl,                        \
      event_app_vyk_remote_ctrl, own, D0)                                                        \
    X(EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK, 0x02010015, FLAT,                                   \
      event_app_accident_doubt_record_check, event_app_vyk_remote_accident, own, D0)             \
    X(EVENT_APP_NEUTRAL_ALERT, 0x02010016, FLAT, event_app_neutral_alert,                        \
      event_app_neutral_alert, own, D0)                                                          \
    X(EVENT_APP_POWER_UDS, 0x02010017, FLAT, event_app_power, event_app_power, alias, D0)        \
    X(EVENT_APP_VOLTAGE, 0x02010018, FLAT, event_app_voltage, event_app_voltage, own, D0)        \
    X(EVENT_APP_EXTCAN_BUSOFF, 0x02010019, FLAT, event_app_extcan_busoff,                        \
      event_app_extcan_busoff, own, D0)                                                          \
    X(EVENT_APP_NEUTRAL, 0x0201001A, FLAT, event_app_neutral, event_app_neutral, own, D0)        \
    X(EVENT_APP_4G_ANTENNA, 0x0201001B, FLAT, event_app_4g_antenna, event_app_4g_antenna, own,   \
      D0)                                                                                        \
    X(EVENT_APP_VYK_TORQUE_LIMIT, 0x0201001C, FLAT, event_app_vyk_torque_limit,                  \
      event_app_vyk_torque_limit, own, D0)                                                       \
    X(EVENT_APP_VYK_DOORLOCK_CTL, 0x0201001D, FLAT, event_app_vyk_doorlock_ctl,                  \
      event_app_vyk_doorlock_ctl, own, D0)                                                       \
    X(EVENT_APP_VYK_SIGLIGHT_BLINK, 0x0201001E, FLAT, event_app_vyk_siglight_blink,              \
      event_app_vyk_siglight_blink, own, D0)                                                     \
    X(EVENT_APP_SHUTDOWN, 0x0201001F, FLAT, event_app_shutdown, event_app_shutdown, own, D0)     \
    X(EVENT_APP_MCU2_WAKE, 0x02010020, BARE, event, event_app_mcu2_wake, own, D0)                \
    X(EVENT_APP_NETWORK_MANAGEMENT, 0x02010021, FLAT, event_app_network_management,              \
      event_app_network_management, own, D0)                                                     \
    X(EVENT_APP_ENABLE_MCU2_SEND, 0x02010022, BARE, event, event_app_enable_mcu2_send, own, D0)  \
    X(EVENT_APP_TESTER_TIMEOUT, 0x02010023, BARE, event, event_app_tester_timeout, own, D0)      \
    X(EVENT_APP_RESET_CFUN, 0x02010024, BARE, event, event_app_reset_cfun, own, D0)              \
    X(EVENT_APP_AC_INFO, 0x02010025, FLAT, event_app_ac_info, event_app_ac_info, own, D0)        \
    X(EVENT_APP_VYK_REMOTE_CTRL_RESULT, 0x02010026, UNREG, event, none, no, D0)                  \
    X(EVENT_APP_VYK_AC_CTRL, 0x02010027, FLAT, event_app_vyk_ac_ctrl, event_app_vyk_ac_ctrl,     \
      own, D0)                                                                                   \
    X(EVENT_APP_TSC_TIMEOUT, 0x02010028, FLAT, event_app_tsc_timeout, event_app_tsc_timeout,     \
      own, D0)                                                                                   \
    X(EVENT_APP_SDCV_REPORT, 0x02010029, FLAT, event_app_sdcv_report, event_app_sdcv_report,     \
      own, D0)                                                                                   \
    X(EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK, 0x0201002A, FLAT,                                     \
      event_app_network_not_ig_awake_lark, event_app_network_not_ig_awake_lark, own, D0)         \
    X(EVENT_APP_REBOOT_KXB, 0x0201002B, BARE, event, event_app_reboot_kxb, own, D0)              \
    X(EVENT_APP_CONFIRM_4G_SHUTDOWN, 0x0201002C, BARE, event, event_app_confirm_4g_shutdown,     \
      own, D0)                                                                                   \
    X(EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA, 0x0201002D, FLAT, event_notify_client_connect_ota,    \
      event_app_notify_client_connect_ota, own, D0)

// The payload values run without a gap from 0x03010001 to 0x03010041, in row order. A new row
// needs an unused value, because a second row with the same one would specialise event_record
// twice and not compile. The kind has to agree with the value by hand: NONE rows lack the bit
// 0x00010000 and the rows of the other kinds have it.
#define EVCAT_PROC_EVENTS(X)                                                                     \
    X(EVENT_PROC_FILE_UPDATE, 0x03000001, NONE, event, none, no, D0)                             \
    X(EVENT_PROC_J1939_DATA, 0x03010001, DEEP, event_proc_j1939_data, event_proc_j1939_data,     \
      own, D1, data)                                                                             \
    X(EVENT_PROC_CAN_ENDLINE_DATA, 0x03010002, UNREG, event, none, no, D0)                       \
    X(EVENT_PROC_DIAGNOSE_REQ, 0x03010003, UNREG, event, none, no, D0)                           \
    X(EVENT_PROC_DIAGNOSE_RESP, 0x03010004, FLAT, event_proc_diagnose_resp,                      \
      event_proc_diagnose_resp, own, D0)                                                         \
    X(EVENT_PROC_CFG_UP, 0x03010005, DEEP, event_proc_cfg_up, event_proc_cfg_up, own, D1,        \
      funcname)                                                                                  \
    X(EVENT_PROC_DTC, 0x03010006, FLAT, event_proc_dtc, event_proc_dtc, own, D0)                 \
    X(EVENT_PROC_DTC_CMD, 0x03010007, UNREG, event, none, no, D0)                                \
    X(EVENT_PROC_REMOTE_DTC, 0x03010008, UNREG, event, none, no, D0)                             \
    X(EVENT_PROC_SYS_RESET, 0x03010009, FLAT, event_proc_sys_reset, event_proc_sys_reset, own,   \
      D0)                                                                                        \
    X(EVENT_PROC_HTTP_RESULT, 0x0301000A, FLAT, event_proc_http_result, event_proc_http_result,  \
      own, D0)                                                                                   \
    X(EVENT_PROC_CAN_SIGNAL, 0x0301000B, DEEP, event_proc_can_signal, event_proc_can_signal,     \
      own, D1, signal_name)                                                                      \
    X(EVENT_PROC_CAN_DATA, 0x0301000C, DEEP, event_proc_can_data, event_proc_can_data, own, D2,  \
      src_name, data.data)                                                                       \
    X(EVENT_PROC_CANSIG_LAW_SIGNAL, 0x0301000D, DEEP, event_proc_cansig_law_signal,              \
      event_proc_cansig_law_signal, own, D1, signal_name)                                        \
    X(EVENT_PROC_REMOTE_CMD, 0x0301000E, FLAT, event_proc_remote_cmd, event_proc_remote_cmd,     \
      own, D0)                                                                                   \
    X(EVENT_PROC_DRIVE_BEHAVE, 0x0301000F, DEEP, event_proc_drive_behave, event_proc_behave,     \
      own, D1, name)                                                                             \
    X(EVENT_PROC_MODEM_ST, 0x03010010, FLAT, event_proc_modem_st, event_proc_modem_st, own, D0)  \
    X(EVENT_PROC_TEXT, 0x03010011, DEEP, event_proc_octstr, event_proc_octstr, own, D1, os)      \
    X(EVENT_PROC_TIME_SYNC, 0x03010012, FLAT, event_proc_time_sync, event_proc_remote_sync, own, \
      D0)                                                                                        \
    X(EVENT_PROC_UPDATE_RESULT, 0x03010013, FLAT, event_proc_up_result, event_proc_up_result,    \
      own, D0)                                                                                   \
    X(EVENT_PROC_CAN_COMM_CTL, 0x03010014, FLAT, event_proc_can_commctl,                         \
      event_proc_can_comm_ctl, own, D0)                                                          \
    X(EVENT_PROC_DM1_DTC, 0x03010015, DEEP, event_proc_dm1_dtc, event_proc_dm1_dtc, own, D2,     \
      birth_dtc, disappear_dtc)                                                                  \
    X(EVENT_PROC_INSPECTION, 0x03010016, UNREG, event, none, no, D0)                             \
    X(EVENT_PROC_INSPECTOR_UPLOAD, 0x03010017, DEEP, event_proc_inspector_upload,                \
      event_proc_inspector_upload, own, D1, data)                                                \
    X(EVNET_PROC_VEHICLE_INFO, 0x03010018, FLAT, event_proc_vehicle_info,                        \
      event_proc_vehicle_info, own, D0)                                                          \
    X(EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT, 0x03010019, DEEP, event_proc_inspector_accident_doubt, \
      event_proc_inspector_accident_doubt, own, D1, accident_doubt_data)                         \
    X(EVENT_PROC_ACCIDENT_DOUBT_RECORD_DATA, 0x0301001A, DEEP,                                   \
      event_proc_accident_doubt_record_data, event_proc_accident_doubt_record_data, own, D1,     \
      record_data)                                                                               \
    X(EVENT_PROC_HTTP_SERVER_DRIVER_INFO, 0x0301001B, FLAT, event_proc_http_server_driver_info,  \
      event_proc_http_server_driver_info, own, D0)                                               \
    X(EVENT_PROC_USB_STATE, 0x0301001C, FLAT, event_proc_usb_state, event_proc_usb_state, own,   \
      D0)                                                                                        \
    X(EVENT_PROC_SYS_TIMER_NOTIFY, 0x0301001D, BARE, event, event_proc_sys_timer_notify, own,    \
      D0)                                                                                        \
    X(EVENT_PROC_REMOTE_DIAG, 0x0301001E, DEEP, event_proc_remote_diag, event_proc_remote_diag,  \
      own, D1, file_req)                                                                         \
    X(EVENT_PROC_DIAG_REMOTE, 0x0301001F, DEEP, event_proc_diag_remote, event_proc_diag_remote,  \
      own, D1, file_resp)                                                                        \
    X(EVENT_PROC_DIAGNOSE_TESTER, 0x03010020, FLAT, event_proc_diagnose_tester,                  \
      event_proc_diagnose_tester, own, D0)                                                       \
    X(EVENT_PROC_INSPECTOR_SPEED, 0x03010021, FLAT, event_proc_inspector_speed,                  \
      event_proc_inspector_speed, own, D0)                                                       \
    X(EVENT_PROC_PARKING_AND_GEAR, 0x03010022, FLAT, event_proc_uds_parking_and_gear,            \
      event_proc_parking_and_gear, own, D0)                                                      \
    X(EVENT_PROC_NEAR_CTRL, 0x03010023, FLAT, event_proc_near_ctrl, event_proc_near_ctrl, own,   \
      D0)                                                                                        \
    X(EVENT_PROC_NEAR_CTRL_RET, 0x03010024, FLAT, event_proc_near_ctrl_ret,                      \
      event_proc_near_ctrl_ret, own, D0)                                                         \
    X(EVENT_PROC_REMOTE_RECONNECT, 0x03010025, FLAT, event_proc_remote_reconnect,                \
      event_proc_remote_reconnect, own, D0)                                                      \
    X(EVENT_PROC_ECU_UPDATE, 0x03010026, FLAT, event_proc_ecu_update, event_proc_ecu_update,     \
      own, D0)                                                                                   \
    X(EVENT_PROC_ECU_UPDATE_RESULT, 0x03010027, FLAT, event_proc_ecu_update_result,              \
      event_proc_ecu_update_result, own, D0)                                                     \
    X(EVENT_REDIAL_CMD_PROC, 0x03010028, BARE, event, event_proc_redial_cmd, own, D0)            \
    X(EVENT_EXPORT_CACHES_PROC, 0x03010029, BARE, event, event_proc_export_caches, own, D0)      \
    X(EVENT_PROC_GYRO, 0x0301002A, FLAT, event_proc_gyro, event_proc_gyro, own, D0)              \
    X(EVENT_PROC_EOL, 0x0301002B, DEEP, event_proc_eol, event_proc_eol, own, D1, phone_num)      \
    X(EVENT_PROC_CAN_BCM_SEND, 0x0301002C, DEEP, event_proc_can_bcm_send,                        \
      event_proc_can_bcm_send, own, D1, funcid)                                                  \
    X(EVENT_PROC_INSPECTOR_TIRE, 0x0301002D, FLAT, event_proc_inspector_tire,                    \
      event_proc_inspector_tire, own, D0)                                                        \
    X(EVENT_PROC_INSPECTOR_RETARDER, 0x0301002E, FLAT, event_proc_inspector_retarder,            \
      event_proc_inspector_retarder, own, D0)                                                    \
    X(EVENT_PROC_CAR_MODEL, 0x0301002F, FLAT, event_proc_car_model, event_proc_car_model, own,   \
      D0)                                                                                        \
    X(EVENT_PROC_VPN_CONTROL, 0x03010030, UNREG, event, none, no, D0)                            \
    X(EVENT_PROC_VPN_INFO, 0x03010031, UNREG, event, none, no, D0)                               \
    X(EVENT_PROC_GCT_FUEL_LEV, 0x03010032, FLAT, event_proc_gct_fuel_level,                      \
      event_proc_gct_fuel_lev, own, D0)                                                          \
    X(EVENT_PROC_OTA_CREATE_LOGICAL_LINK, 0x03010033, FLAT, event_proc_ota_create_logical_link,  \
      event_proc_ota_create_logical_link, own, D0)                                               \
    X(EVENT_PROC_OTA_CLLINK_RESULT, 0x03010034, FLAT, event_proc_ota_cllink_result,              \
      event_proc_ota_cllink_result, own, D0)                                                     \
    X(EVENT_PROC_OTA_RELEASE_LOGICAL_LINK, 0x03010035, FLAT,                                     \
      event_proc_ota_release_logical_link, event_proc_ota_release_logical_link, own, D0)         \
    X(EVENT_PROC_OTA_REQUEST, 0x03010036, DEEP, event_proc_ota_request, event_proc_ota_request,  \
      own, D1, requ_data)                                                                        \
    X(EVENT_PROC_OTA_RSPONSE, 0x03010037, DEEP, event_proc_ota_response,                         \
      event_proc_ota_rsponse, own, D2, resp_num, resp_data)                                      \
    X(EVENT_PROC_OTA_SETLLPARAM, 0x03010038, DEEP, event_proc_ota_setllparam,                    \
      event_proc_ota_setllparam, own, D2, param_name, param_value)                               \
    X(EVENT_PROC_OTA_PARAM_SETRESULT, 0x03010039, FLAT, event_proc_ota_param_setresult,          \
      event_proc_ota_param_setresult, own, D0)                                                   \
    X(EVENT_PROC_OTA_DCANCTL, 0x0301003A, FLAT, event_proc_ota_diag_can_ctl,                     \
      event_proc_ota_diag_can_ctl, own, D0)                                                      \
    X(EVENT_PROC_SELF_UPDATE_ST, 0x0301003B, FLAT, event_proc_self_update_st,                    \
      event_proc_self_update_st, own, D0)                                                        \
    X(EVENT_PROC_HU_CTRL, 0x0301003C, DEEP, event_proc_hu_ctrl, event_proc_hu_ctrl, own, D1, os) \
    X(EVENT_PROC_HU_RET, 0x0301003D, FLAT, event_proc_hu_ret, event_proc_hu_ret, own, D0)        \
    X(EVENT_PROC_HU_VERSION_RET, 0x0301003E, DEEP, event_proc_hu_version_ret,                    \
      event_proc_hu_version_ret, own, D1, os)                                                    \
    X(EVENT_PROC_OTA_REPORT, 0x0301003F, FLAT, event_proc_ota_report, event_proc_ota_report,     \
      own, D0)                                                                                   \
    X(EVENT_PROC_OTA_HMI_HU_STATUS, 0x03010040, FLAT, event_proc_ota_hmi_hu_status,              \
      event_proc_ota_hmi_hu_status, own, D0)                                                     \
    X(EVENT_PROC_OTA_HMI_APP_STATUS, 0x03010041, FLAT, event_proc_ota_hmi_app_status,            \
      event_proc_ota_hmi_app_status, own, D0)

// ------------------------------------------------------------ identifiers

#define EVCAT_ENUMERATOR(ID, VALUE, ...) ID = VALUE,

// Each row adds one enumerator here through EVCAT_ENUMERATOR, for example EVENT_APP_VIN =
// 0x02010005. The further columns of a row disappear in the macro's variable arguments, so rows of
// different length can share it.
enum app_event {
    EVENT_APP = 0x02000000,      // class marker
    EVENT_APP_DUP = 0x02010000,  // first value with a payload
    EVCAT_APP_EVENTS(EVCAT_ENUMERATOR)
};

enum event_proc {
    // The class marker, like EVENT_APP above. The markers and the two _DUP values stand outside
    // the tables, so they have no record type, and event_catalogue_find returns null for them.
    EVENT_PROC = 0x03000000,
    EVENT_PROC_DUP = 0x03010000,
    EVCAT_PROC_EVENTS(EVCAT_ENUMERATOR)
};

#undef EVCAT_ENUMERATOR

// ------------------------------------------------------------ operations

// The rows that define operations declare them here.
#define EVCAT_DECL_NONE_no(REC, OPS)
#define EVCAT_DECL_UNREG_no(REC, OPS)
// Only the table is declared: a BARE row has neither a copy nor a release function, and its
// operations table holds two null pointers and the record's size.
#define EVCAT_DECL_BARE_own(REC, OPS) extern const event_ops OPS##_ops;
// The table is declared along with the functions because event_catalogue.cpp needs it early: the
// generated create function takes the table's address before the table is defined.
#define EVCAT_DECL_FLAT_own(REC, OPS)                                                            \
    extern const event_ops OPS##_ops;                                                            \
    event *OPS##_create(int id, const event *source);                                            \
    void OPS##_destroy(event *e);
// The same declarations as FLAT. The two kinds differ in the offsets handed to the shared copy and
// release functions, which is a matter of the definitions and not of the names.
#define EVCAT_DECL_DEEP_own(REC, OPS) EVCAT_DECL_FLAT_own(REC, OPS)
// Empty, because the row that owns the operations declares them already. An alias row only
// mentions their name again.
#define EVCAT_DECL_FLAT_alias(REC, OPS)
#define EVCAT_DECL_DEEP_alias(REC, OPS)
// The kind and the own column together pick one of the macros above. EVENT_APP_POWER becomes
// EVCAT_DECL_FLAT_own and declares three names, while EVENT_APP_POWER_UDS becomes
// EVCAT_DECL_FLAT_alias and declares nothing. A pair with no macro stops the build.
#define EVCAT_DECL(ID, VALUE, KIND, REC, OPS, OWN, ...) EVCAT_DECL_##KIND##_##OWN(REC, OPS)

// The first of several expansions of the two tables. Every one has to name both, or the events of
// one class would lack that part.
EVCAT_APP_EVENTS(EVCAT_DECL)
EVCAT_PROC_EVENTS(EVCAT_DECL)

// Registers the operations of every identifier that has some, once; later
// calls do nothing. 0, or -1 when a registration was refused (logged).
int event_catalogue_register();

// ------------------------------------------------------------ the catalogue as data

enum evcat_kind {
    // The names have to match the kind column, because EVCAT_ROW pastes EVCAT_ in front of it. A
    // new kind needs an enumerator here, an EVCAT_OPS_ macro, and a DECL and a DEF macro for each
    // own value it is used with.
    EVCAT_NONE = 0,
    EVCAT_UNREG = 1,
    EVCAT_BARE = 2,
    EVCAT_FLAT = 3,
    EVCAT_DEEP = 4,
};

// The length of the offset array in each evcat_entry. Raising it is not enough for a row with
// three byte strings: the macros that turn D1 and D2 into counts and offsets have to gain a D3 as
// well.
#define EVCAT_MAX_DEEP 2

// One table row in a form that can be searched at run time. The fields are in the order EVCAT_ROW
// writes them, by position and without names, so a field added or moved here must be added or
// moved there too.
struct evcat_entry {
    int id;
    const char *name;          // the identifier's name
    // Needed beside ops, because NONE and UNREG rows both have a null ops and only the kind tells
    // them apart.
    evcat_kind kind;
    const char *record;        // the payload record's name
    size_t size;               // its size
    // Points at the table the registration uses. Alias rows point at the owner's table, so two
    // entries can hold the same address, and an address does not identify a row.
    const event_ops *ops;      // what is registered for it, or none
    int ndeep;                 // byte-string members duplicated by the copy
    // Read only the first ndeep of them. The rest are 0, which is not the offset of a byte string
    // but the start of the record, where the header lies.
    size_t deep[EVCAT_MAX_DEEP];  // their offsets in the record
};

// Every identifier, in table order.
extern const evcat_entry event_catalogue[];
// This declaration also gives the constant external linkage; a const defined without it would be
// private to event_catalogue.cpp.
extern const int event_catalogue_count;
// The row of an identifier, or none.
const evcat_entry *event_catalogue_find(int id);

// ------------------------------------------------------------ the fields as data

enum evcat_ftype : uint8_t {
    // Must stay 0: each list ends with a value-initialised evcat_field, whose type is therefore
    // this one, and the loops over a list stop at it.
    EVCAT_F_END = 0,   // ends a list
    EVCAT_F_INT,       // signed integer or enumeration of size bytes
    EVCAT_F_UINT,      // unsigned integer, bool included
    EVCAT_F_FLOAT,     // float or double, by size
    EVCAT_F_BYTES,     // array of count single-byte integers
    EVCAT_F_OCTSTR,    // byte string (octstr *)
    EVCAT_F_PTR,       // any other pointer: the poster's, never followed
    EVCAT_F_STRUCT,    // a structure with the fields sub
    EVCAT_F_BITS,      // an unsigned bit-field, through get and set
};

// Describes one member, so that a tool can find and convert it without knowing the record's type.
// A list of these is a constexpr array ended by EVCAT_F_END, and walking it needs no separate
// length.
struct evcat_field {
    const char *name;
    evcat_ftype type;
    size_t offset;                       // in the record or structure around it
    // An array takes size * count bytes: a uint32_t array of 12 has a size of 4 and a count of 12,
    // 48 bytes in all.
    size_t size;                         // of one element
    size_t align;                        // of one element
    size_t count;                        // elements: 1, or an array's length
    // Points at the static list of the structure's type, shared by every field of that type. Its
    // offsets count from the start of the structure, so add the outer field's offset, and size
    // times the index for an array.
    const evcat_field *sub;              // EVCAT_F_STRUCT: its fields
    // whole is the structure that directly contains the bit-field and not the payload record: for
    // event_proc_dtc it is the address of the dtc member. The accessors are null for the other
    // types.
    uint64_t (*get)(const void *whole);  // EVCAT_F_BITS, given the structure around it
    // Keeps only the bits that fit: an unsigned field of three bits given 9 would hold 1.
    void (*set)(void *whole, uint64_t value);
};

// evcat_fields<T>::list: T's fields, ended by EVCAT_F_END; ::start: where
// they begin (after the header for a payload record). Defined for every
// record and structure of EVCAT_RECORDS only.
template <class T>
struct evcat_fields;

// Works out a field's description from its declared type alone. remove_extent_t takes one array
// level off, so T is the member's type and E that of one element; the branches are resolved at
// compile time, and just the matching one is compiled.
template <class T>
constexpr evcat_field evcat_field_of(const char *name, size_t offset)
{
    using E = std::remove_extent_t<T>;
    // The type starts as EVCAT_F_END and one of the branches below replaces it; left as it is, the
    // entry would cut the list short at this field.
    evcat_field f{name, EVCAT_F_END, offset, sizeof(E), alignof(E),
                  std::is_array_v<T> ? std::extent_v<T> : 1, nullptr, nullptr, nullptr};
    // Has to come before the integer test, which would take these elements too. char[6] becomes
    // EVCAT_F_BYTES with a count of 6, while a single uint8_t is no array and goes on to
    // EVCAT_F_UINT.
    if constexpr (std::is_array_v<T> && std::is_integral_v<E> && sizeof(E) == 1) {
        f.type = EVCAT_F_BYTES;
    } else if constexpr (std::is_same_v<E, octstr *>) {
        // Tested before the general pointer case, which would match as well. The difference
        // matters for the checks: only EVCAT_F_OCTSTR fields are counted against the D column of
        // the row.
        f.type = EVCAT_F_OCTSTR;
    } else if constexpr (std::is_pointer_v<E>) {
        f.type = EVCAT_F_PTR;
    } else if constexpr (std::is_enum_v<E>) {
        // is_signed_v is false for any enumeration, so the sign is taken from the underlying type.
        // Where the enumeration does not fix that type the compiler chooses it, and GCC takes an
        // unsigned one when no enumerator is negative.
        f.type = std::is_signed_v<std::underlying_type_t<E>> ? EVCAT_F_INT : EVCAT_F_UINT;
    } else if constexpr (std::is_integral_v<E>) {
        f.type = std::is_signed_v<E> ? EVCAT_F_INT : EVCAT_F_UINT;
    } else if constexpr (std::is_floating_point_v<E>) {
        f.type = EVCAT_F_FLOAT;
    } else {
        // Stops the build for a union or an array of arrays: the first is no class type for this
        // test, and of the second a plain array is left after one level is taken off.
        static_assert(std::is_class_v<E>, "a field of a kind the catalogue cannot describe");
        f.type = EVCAT_F_STRUCT;
        // Needs evcat_fields<E> to be complete already. That is why the S() entries come before
        // the R() entries in EVCAT_RECORDS, and timeval before can_data, which contains one.
        f.sub = evcat_fields<E>::list;
    }
    return f;
}

// self gives the field macros a fixed name for the type, as they get only the member's name. The
// closing evcat_field{} is the end mark and also keeps the array from being empty for a type with
// no fields.
#define EVCAT_FIELDS_AT(T, START, ...)                                                           \
    template <>                                                                                  \
    struct evcat_fields<T> {                                                                     \
        using self = T;                                                                          \
        static constexpr size_t start = START;                                                   \
        static constexpr evcat_field list[] = {__VA_ARGS__ evcat_field{}};                       \
    };
// A record's list leaves out the header and starts behind it. That position is right because each
// record begins with its event member.
#define EVCAT_FIELDS_R(T, ...) EVCAT_FIELDS_AT(T, sizeof(event), __VA_ARGS__)
// An inner structure has no header, so its fields count from its first byte.
#define EVCAT_FIELDS_S(T, ...) EVCAT_FIELDS_AT(T, 0, __VA_ARGS__)
// The comma at the end lets the entries stand side by side in EVCAT_RECORDS without separators,
// with the end mark following directly. decltype takes the member's declared type, array length
// included.
#define EVCAT_FIELD(NAME) evcat_field_of<decltype(self::NAME)>(#NAME, offsetof(self, NAME)),
// offsetof is not allowed on a bit-field, so offset and size are 0 and two lambdas do the access.
// They capture nothing and so convert to the plain function pointers of evcat_field.
#define EVCAT_BIT_FIELD(NAME)                                                                    \
    evcat_field{#NAME, EVCAT_F_BITS, 0, 0, 1, 1, nullptr,                                        \
                [](const void *w) -> uint64_t { return static_cast<const self *>(w)->NAME; },    \
                [](void *w, uint64_t v) { static_cast<self *>(w)->NAME = v; }},
// Defines evcat_fields for each structure and record of the list. The macros are removed right
// after it, so their names cannot be picked up further down.
EVCAT_RECORDS(EVCAT_FIELDS_R, EVCAT_FIELDS_S, EVCAT_FIELD, EVCAT_BIT_FIELD)
#undef EVCAT_FIELDS_AT
#undef EVCAT_FIELDS_R
#undef EVCAT_FIELDS_S
#undef EVCAT_FIELD
#undef EVCAT_BIT_FIELD

// Whether T's list names every field: each one where the previous one ends
// (aligned), and the last one ending where T does. A structure of bit-fields
// has no offsets to compare.
template <class T>
constexpr bool evcat_fields_cover()
{
    // end is the first byte not yet accounted for. For a record it begins after the header, so the
    // header itself is not expected in the list.
    size_t end = evcat_fields<T>::start;
    for (const evcat_field *f = evcat_fields<T>::list; f->type != EVCAT_F_END; f++) {
        if (f->type == EVCAT_F_BITS)
            return true;
        // Integer division rounds the end up to the field's alignment: an end of 13 with an
        // alignment of 4 gives 16 / 4 * 4 = 16, and an end of 16 stays 16. A field that begins
        // elsewhere means that one is missing before it or that the order is wrong.
        if (f->offset != (end + f->align - 1) / f->align * f->align)
            return false;
        // A structure counts with its whole size here; its own list is not walked.
        end = f->offset + f->size * f->count;
    }
    // The end is rounded up as the compiler pads a type. With an alignment of 8, the single byte
    // of event_proc_can_commctl gives sizeof(event) + 1, rounded to sizeof(event) + 8, the size of
    // the record. A last member that is not listed leaves the result too small.
    return (end + alignof(T) - 1) / alignof(T) * alignof(T) == sizeof(T);
}

// The byte strings of a field list, those of its structures included.
constexpr int evcat_count_octstr(const evcat_field *f)
{
    // For event_proc_can_data, src_name adds 1 and the structure data adds 1 * 1 through the
    // recursion, 2 in all. An array of structures multiplies: the 16 elements of sats add 16 * 0.
    // Other pointers add nothing, as the copy does not duplicate them.
    int n = 0;
    for (; f->type != EVCAT_F_END; f++) {
        if (f->type == EVCAT_F_OCTSTR)
            n += static_cast<int>(f->count);
        else if (f->type == EVCAT_F_STRUCT)
            n += static_cast<int>(f->count) * evcat_count_octstr(f->sub);
    }
    return n;
}

// Counts for the checks only, removed again below; event_catalogue.cpp has a set of its own for
// the definitions, and both need the same entries.
#define EVCAT_NDEEP_D0 0
#define EVCAT_NDEEP_D1 1
#define EVCAT_NDEEP_D2 2
// The second assertion is what keeps a copy from sharing a string with its source: an octstr *
// added to a record and its field list, but not to the row, makes the count exceed the D number
// and stops the build. A FLAT row with D0 fails in the same way as soon as its record gains one.
#define EVCAT_CHECK_ROW(ID, VALUE, KIND, REC, OPS, OWN, DN, ...)                                 \
    static_assert(evcat_fields_cover<REC>(), "the field list of " #REC " misses a field");       \
    static_assert(evcat_count_octstr(evcat_fields<REC>::list) == EVCAT_NDEEP_##DN,               \
                  #ID ": every byte string of " #REC " is a duplicated member");
// Runs the check for each row, so a record used by two identifiers is checked against both rows
// and their D columns have to agree.
EVCAT_APP_EVENTS(EVCAT_CHECK_ROW)
EVCAT_PROC_EVENTS(EVCAT_CHECK_ROW)
#undef EVCAT_CHECK_ROW
#undef EVCAT_NDEEP_D0
#undef EVCAT_NDEEP_D1
#undef EVCAT_NDEEP_D2

// ------------------------------------------------------------ typed helpers

// event_record<ID>::type is the payload record of the identifier (event for
// identifiers without one).
template <int ID>
struct event_record;

// The general template above is only declared, so an identifier without a row has no type and a
// helper used with it does not compile. Each row adds one specialisation:
// event_record<EVENT_APP_DEV_ST>::type is event_app_dev_ctrl.
#define EVCAT_TRAITS(ID, VALUE, KIND, REC, ...)                                                  \
    template <>                                                                                  \
    struct event_record<ID> {                                                                    \
        using type = REC;                                                                        \
    };
EVCAT_APP_EVENTS(EVCAT_TRAITS)
EVCAT_PROC_EVENTS(EVCAT_TRAITS)
#undef EVCAT_TRAITS

template <int ID>
using event_record_t = typename event_record<ID>::type;

// Posts with the record that belongs to the identifier; the record is
// copied, so it stays the caller's.
template <int ID>
int event_post(const event_record_t<ID> &rec)
{
    // The copy function gets an address and no size: it reads as many bytes as the row's record
    // has. The parameter's type makes sure that rec is that record. event_add's result is passed
    // on unchanged.
    return event_add(ID, &rec);
}

// As event_post, but handed to proc_event_send together with p. ID has to be given explicitly,
// since it cannot be deduced from the record, which several identifiers may share.
template <int ID>
int proc_event_post(proc *p, const event_record_t<ID> &rec)
{
    return proc_event_send(p, ID, &rec);
}

// Posts an identifier that carries no fields.
template <int ID>
int event_post_bare()
{
    // Compares the sizes, so EVENT_APP_STARTUP passes and EVENT_APP_VIN, whose record is larger
    // than the header, does not compile.
    static_assert(sizeof(event_record_t<ID>) == sizeof(event), "the identifier has fields");
    // Null because there is no record to copy: NONE and BARE rows have no create function that
    // would read one.
    return event_add(ID, nullptr);
}

// Subscribes H(record, p) for proc p: the handler receives the identifier's
// own record type.
template <int ID, void (*H)(event_record_t<ID> *rec, proc *p)>
int proc_event_subscribe(proc *p)
{
    // The lambda captures nothing, as H is a template argument and known at compile time, and so
    // converts to a plain function pointer. Each pair of ID and H gets its own. The cast back to
    // the record relies on the header being its first member.
    return proc_event_register(p, ID, [](event *e, proc *pr) {
        H(reinterpret_cast<event_record_t<ID> *>(e), pr);
    });
}

// Subscribes H(record, data) in loop "main", belonging to no module.
template <int ID, void (*H)(event_record_t<ID> *rec, void *data)>
int event_subscribe(void *data)
{
    // data is handed to event_register and comes back as the second argument of H, with no use
    // made of it here. Because H's type depends on ID, a handler written for another record type
    // does not compile.
    return event_register(ID, [](event *e, void *d) {
        H(reinterpret_cast<event_record_t<ID> *>(e), d);
    }, data);
}
