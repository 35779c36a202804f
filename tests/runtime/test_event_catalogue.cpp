// The event catalogue: every identifier's value, copy kind, registered
// operations and payload copies, checked against a table of what each
// identifier must be.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "support_rt.h"

namespace {

// Compares the event catalogue with an independent, hand-written table of what each identifier
// must be. The rows of expected() drive three tests: the catalogue's own data, the copies made by
// event_create, and creation without a source record. Records are handled as raw bytes there, with
// offsets from the table leading to their byte strings, so one loop serves every record type. Two
// further tests cover an operations table shared by two identifiers and a real post between loops.
// The suite's set-up registers the catalogue once, before any of them runs.
struct expect {
    int id;
    // Written out as a literal instead of taken from the identifier, so that renumbering an
    // identifier fails the test.
    unsigned value;
    evcat_kind kind;
    // Size of the whole record, header included; sizeof(event) where there are no fields after the
    // header.
    size_t size;
    // Null for EVCAT_NONE and EVCAT_UNREG, which have no table. Identifiers may share one:
    // EVENT_APP_DEV_CTRL and EVENT_APP_DEV_ST do, while EVENT_APP_DEV_GET and EVENT_APP_DEV_PUT
    // share only the record type.
    const event_ops *ops;
    std::vector<size_t> deep;  // offsets of the byte strings the copy owns
};

// What every identifier must be: value, kind, record size, the operations
// registered for it (shared ones by the same table) and its byte-string
// members.
const std::vector<expect> &expected()
{
    // Adding an identifier to the catalogue needs a row here as well, since the first test
    // compares the counts. A byte string inside a nested struct is listed by its full path, as
    // data.data in EVENT_PROC_CAN_DATA is.
    static const std::vector<expect> rows = {
    {EVENT_APP_STARTUP, 0x02000001, EVCAT_NONE, sizeof(event), nullptr, {}},
    {EVENT_APP_RESUME, 0x02000002, EVCAT_NONE, sizeof(event), nullptr, {}},
    {EVENT_APP_SUSPEND, 0x02000003, EVCAT_NONE, sizeof(event), nullptr, {}},
    {EVENT_APP_TEST_SESSION, 0x02000004, EVCAT_NONE, sizeof(event), nullptr, {}},
    {EVENT_APP_EXIT_SESSION, 0x02000005, EVCAT_NONE, sizeof(event), nullptr, {}},
    {EVENT_APP_PROGRAMING_SESSION, 0x02000006, EVCAT_NONE, sizeof(event), nullptr, {}},
    {EVENT_APP_TIME_SYNC, 0x02010001, EVCAT_FLAT, sizeof(event_app_time_sync), &event_app_time_sync_ops, {}},
    {EVENT_APP_CAN_STATUS, 0x02010002, EVCAT_FLAT, sizeof(event_app_can_status), &event_app_can_status_ops, {}},
    {EVENT_APP_POWERMODE, 0x02010003, EVCAT_FLAT, sizeof(event_app_powermode), &event_app_powermode_ops, {}},
    {EVENT_APP_APPSTATUS, 0x02010004, EVCAT_DEEP, sizeof(event_app_appstatus), &event_app_appstatus_ops, {offsetof(event_app_appstatus, id)}},
    {EVENT_APP_VIN, 0x02010005, EVCAT_DEEP, sizeof(event_app_vin), &event_app_vin_ops, {offsetof(event_app_vin, vin)}},
    {EVENT_APP_SW, 0x02010006, EVCAT_FLAT, sizeof(event_app_sw), &event_app_sw_ops, {}},
    {EVENT_APP_GPS_DATA, 0x02010007, EVCAT_FLAT, sizeof(event_app_gps_data), &event_app_gps_data_ops, {}},
    {EVENT_APP_GPS_STATUS, 0x02010008, EVCAT_FLAT, sizeof(event_app_gps_status), &event_app_gps_status_ops, {}},
    {EVENT_APP_DEFAULT_SESSION, 0x02010009, EVCAT_UNREG, sizeof(event), nullptr, {}},
    {EVENT_APP_POWER, 0x0201000A, EVCAT_FLAT, sizeof(event_app_power), &event_app_power_ops, {}},
    {EVENT_APP_SD, 0x0201000B, EVCAT_FLAT, sizeof(event_app_sd), &event_app_sd_ops, {}},
    {EVENT_APP_REMOTE, 0x0201000C, EVCAT_FLAT, sizeof(event_app_remote), &event_app_remote_ops, {}},
    {EVENT_APP_DEV_GET, 0x0201000D, EVCAT_DEEP, sizeof(event_app_dev), &event_app_dev_get_ops, {offsetof(event_app_dev, name)}},
    {EVENT_APP_DEV_PUT, 0x0201000E, EVCAT_DEEP, sizeof(event_app_dev), &event_app_dev_put_ops, {offsetof(event_app_dev, name)}},
    {EVENT_APP_DEV_CTRL, 0x0201000F, EVCAT_FLAT, sizeof(event_app_dev_ctrl), &event_app_dev_ctrl_ops, {}},
    {EVENT_APP_DEV_ST, 0x02010010, EVCAT_FLAT, sizeof(event_app_dev_ctrl), &event_app_dev_ctrl_ops, {}},
    {EVENT_APP_WLAN_ST, 0x02010011, EVCAT_DEEP, sizeof(event_app_wlan_st), &event_app_wlan_st_ops, {offsetof(event_app_wlan_st, ap), offsetof(event_app_wlan_st, mac)}},
    {EVENT_APP_CLEAN_BOOTINFO, 0x02010012, EVCAT_FLAT, sizeof(event_app_clean_bootinfo), &event_app_clean_bootinfo_ops, {}},
    {EVENT_APP_VYK_REMOTE_UPDATE, 0x02010013, EVCAT_FLAT, sizeof(event_vyk_update), &event_app_vyk_remote_update_ops, {}},
    {EVENT_APP_VYK_REMOTE_CTRL, 0x02010014, EVCAT_FLAT, sizeof(event_vyk_remote_ctrl), &event_app_vyk_remote_ctrl_ops, {}},
    {EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK, 0x02010015, EVCAT_FLAT, sizeof(event_app_accident_doubt_record_check), &event_app_vyk_remote_accident_ops, {}},
    {EVENT_APP_NEUTRAL_ALERT, 0x02010016, EVCAT_FLAT, sizeof(event_app_neutral_alert), &event_app_neutral_alert_ops, {}},
    {EVENT_APP_POWER_UDS, 0x02010017, EVCAT_FLAT, sizeof(event_app_power), &event_app_power_ops, {}},
    {EVENT_APP_VOLTAGE, 0x02010018, EVCAT_FLAT, sizeof(event_app_voltage), &event_app_voltage_ops, {}},
    {EVENT_APP_EXTCAN_BUSOFF, 0x02010019, EVCAT_FLAT, sizeof(event_app_extcan_busoff), &event_app_extcan_busoff_ops, {}},
    {EVENT_APP_NEUTRAL, 0x0201001A, EVCAT_FLAT, sizeof(event_app_neutral), &event_app_neutral_ops, {}},
    {EVENT_APP_4G_ANTENNA, 0x0201001B, EVCAT_FLAT, sizeof(event_app_4g_antenna), &event_app_4g_antenna_ops, {}},
    {EVENT_APP_VYK_TORQUE_LIMIT, 0x0201001C, EVCAT_FLAT, sizeof(event_app_vyk_torque_limit), &event_app_vyk_torque_limit_ops, {}},
    {EVENT_APP_VYK_DOORLOCK_CTL, 0x0201001D, EVCAT_FLAT, sizeof(event_app_vyk_doorlock_ctl), &event_app_vyk_doorlock_ctl_ops, {}},
    {EVENT_APP_VYK_SIGLIGHT_BLINK, 0x0201001E, EVCAT_FLAT, sizeof(event_app_vyk_siglight_blink), &event_app_vyk_siglight_blink_ops, {}},
    {EVENT_APP_SHUTDOWN, 0x0201001F, EVCAT_FLAT, sizeof(event_app_shutdown), &event_app_shutdown_ops, {}},
    {EVENT_APP_MCU2_WAKE, 0x02010020, EVCAT_BARE, sizeof(event), &event_app_mcu2_wake_ops, {}},
    {EVENT_APP_NETWORK_MANAGEMENT, 0x02010021, EVCAT_FLAT, sizeof(event_app_network_management), &event_app_network_management_ops, {}},
    {EVENT_APP_ENABLE_MCU2_SEND, 0x02010022, EVCAT_BARE, sizeof(event), &event_app_enable_mcu2_send_ops, {}},
    {EVENT_APP_TESTER_TIMEOUT, 0x02010023, EVCAT_BARE, sizeof(event), &event_app_tester_timeout_ops, {}},
    {EVENT_APP_RESET_CFUN, 0x02010024, EVCAT_BARE, sizeof(event), &event_app_reset_cfun_ops, {}},
    {EVENT_APP_AC_INFO, 0x02010025, EVCAT_FLAT, sizeof(event_app_ac_info), &event_app_ac_info_ops, {}},
    {EVENT_APP_VYK_REMOTE_CTRL_RESULT, 0x02010026, EVCAT_UNREG, sizeof(event), nullptr, {}},
    {EVENT_APP_VYK_AC_CTRL, 0x02010027, EVCAT_FLAT, sizeof(event_app_vyk_ac_ctrl), &event_app_vyk_ac_ctrl_ops, {}},
    {EVENT_APP_TSC_TIMEOUT, 0x02010028, EVCAT_FLAT, sizeof(event_app_tsc_timeout), &event_app_tsc_timeout_ops, {}},
    {EVENT_APP_SDCV_REPORT, 0x02010029, EVCAT_FLAT, sizeof(event_app_sdcv_report), &event_app_sdcv_report_ops, {}},
    {EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK, 0x0201002A, EVCAT_FLAT, sizeof(event_app_network_not_ig_awake_lark), &event_app_network_not_ig_awake_lark_ops, {}},
    {EVENT_APP_REBOOT_KXB, 0x0201002B, EVCAT_BARE, sizeof(event), &event_app_reboot_kxb_ops, {}},
    {EVENT_APP_CONFIRM_4G_SHUTDOWN, 0x0201002C, EVCAT_BARE, sizeof(event), &event_app_confirm_4g_shutdown_ops, {}},
    {EVENT_APP_NOTIFY_CLIENT_CONNECT_OTA, 0x0201002D, EVCAT_FLAT, sizeof(event_notify_client_connect_ota), &event_app_notify_client_connect_ota_ops, {}},
    {EVENT_PROC_FILE_UPDATE, 0x03000001, EVCAT_NONE, sizeof(event), nullptr, {}},
    {EVENT_PROC_J1939_DATA, 0x03010001, EVCAT_DEEP, sizeof(event_proc_j1939_data), &event_proc_j1939_data_ops, {offsetof(event_proc_j1939_data, data)}},
    {EVENT_PROC_CAN_ENDLINE_DATA, 0x03010002, EVCAT_UNREG, sizeof(event), nullptr, {}},
    {EVENT_PROC_DIAGNOSE_REQ, 0x03010003, EVCAT_UNREG, sizeof(event), nullptr, {}},
    {EVENT_PROC_DIAGNOSE_RESP, 0x03010004, EVCAT_FLAT, sizeof(event_proc_diagnose_resp), &event_proc_diagnose_resp_ops, {}},
    {EVENT_PROC_CFG_UP, 0x03010005, EVCAT_DEEP, sizeof(event_proc_cfg_up), &event_proc_cfg_up_ops, {offsetof(event_proc_cfg_up, funcname)}},
    {EVENT_PROC_DTC, 0x03010006, EVCAT_FLAT, sizeof(event_proc_dtc), &event_proc_dtc_ops, {}},
    {EVENT_PROC_DTC_CMD, 0x03010007, EVCAT_UNREG, sizeof(event), nullptr, {}},
    {EVENT_PROC_REMOTE_DTC, 0x03010008, EVCAT_UNREG, sizeof(event), nullptr, {}},
    {EVENT_PROC_SYS_RESET, 0x03010009, EVCAT_FLAT, sizeof(event_proc_sys_reset), &event_proc_sys_reset_ops, {}},
    {EVENT_PROC_HTTP_RESULT, 0x0301000A, EVCAT_FLAT, sizeof(event_proc_http_result), &event_proc_http_result_ops, {}},
    {EVENT_PROC_CAN_SIGNAL, 0x0301000B, EVCAT_DEEP, sizeof(event_proc_can_signal), &event_proc_can_signal_ops, {offsetof(event_proc_can_signal, signal_name)}},
    {EVENT_PROC_CAN_DATA, 0x0301000C, EVCAT_DEEP, sizeof(event_proc_can_data), &event_proc_can_data_ops, {offsetof(event_proc_can_data, src_name), offsetof(event_proc_can_data, data.data)}},
    {EVENT_PROC_CANSIG_LAW_SIGNAL, 0x0301000D, EVCAT_DEEP, sizeof(event_proc_cansig_law_signal), &event_proc_cansig_law_signal_ops, {offsetof(event_proc_cansig_law_signal, signal_name)}},
    {EVENT_PROC_REMOTE_CMD, 0x0301000E, EVCAT_FLAT, sizeof(event_proc_remote_cmd), &event_proc_remote_cmd_ops, {}},
    {EVENT_PROC_DRIVE_BEHAVE, 0x0301000F, EVCAT_DEEP, sizeof(event_proc_drive_behave), &event_proc_behave_ops, {offsetof(event_proc_drive_behave, name)}},
    {EVENT_PROC_MODEM_ST, 0x03010010, EVCAT_FLAT, sizeof(event_proc_modem_st), &event_proc_modem_st_ops, {}},
    {EVENT_PROC_TEXT, 0x03010011, EVCAT_DEEP, sizeof(event_proc_octstr), &event_proc_octstr_ops, {offsetof(event_proc_octstr, os)}},
    {EVENT_PROC_TIME_SYNC, 0x03010012, EVCAT_FLAT, sizeof(event_proc_time_sync), &event_proc_remote_sync_ops, {}},
    {EVENT_PROC_UPDATE_RESULT, 0x03010013, EVCAT_FLAT, sizeof(event_proc_up_result), &event_proc_up_result_ops, {}},
    {EVENT_PROC_CAN_COMM_CTL, 0x03010014, EVCAT_FLAT, sizeof(event_proc_can_commctl), &event_proc_can_comm_ctl_ops, {}},
    {EVENT_PROC_DM1_DTC, 0x03010015, EVCAT_DEEP, sizeof(event_proc_dm1_dtc), &event_proc_dm1_dtc_ops, {offsetof(event_proc_dm1_dtc, birth_dtc), offsetof(event_proc_dm1_dtc, disappear_dtc)}},
    {EVENT_PROC_INSPECTION, 0x03010016, EVCAT_UNREG, sizeof(event), nullptr, {}},
    {EVENT_PROC_INSPECTOR_UPLOAD, 0x03010017, EVCAT_DEEP, sizeof(event_proc_inspector_upload), &event_proc_inspector_upload_ops, {offsetof(event_proc_inspector_upload, data)}},
    {EVNET_PROC_VEHICLE_INFO, 0x03010018, EVCAT_FLAT, sizeof(event_proc_vehicle_info), &event_proc_vehicle_info_ops, {}},
    {EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT, 0x03010019, EVCAT_DEEP, sizeof(event_proc_inspector_accident_doubt), &event_proc_inspector_accident_doubt_ops, {offsetof(event_proc_inspector_accident_doubt, accident_doubt_data)}},
    {EVENT_PROC_ACCIDENT_DOUBT_RECORD_DATA, 0x0301001A, EVCAT_DEEP, sizeof(event_proc_accident_doubt_record_data), &event_proc_accident_doubt_record_data_ops, {offsetof(event_proc_accident_doubt_record_data, record_data)}},
    {EVENT_PROC_HTTP_SERVER_DRIVER_INFO, 0x0301001B, EVCAT_FLAT, sizeof(event_proc_http_server_driver_info), &event_proc_http_server_driver_info_ops, {}},
    {EVENT_PROC_USB_STATE, 0x0301001C, EVCAT_FLAT, sizeof(event_proc_usb_state), &event_proc_usb_state_ops, {}},
    {EVENT_PROC_SYS_TIMER_NOTIFY, 0x0301001D, EVCAT_BARE, sizeof(event), &event_proc_sys_timer_notify_ops, {}},
    {EVENT_PROC_REMOTE_DIAG, 0x0301001E, EVCAT_DEEP, sizeof(event_proc_remote_diag), &event_proc_remote_diag_ops, {offsetof(event_proc_remote_diag, file_req)}},
    {EVENT_PROC_DIAG_REMOTE, 0x0301001F, EVCAT_DEEP, sizeof(event_proc_diag_remote), &event_proc_diag_remote_ops, {offsetof(event_proc_diag_remote, file_resp)}},
    {EVENT_PROC_DIAGNOSE_TESTER, 0x03010020, EVCAT_FLAT, sizeof(event_proc_diagnose_tester), &event_proc_diagnose_tester_ops, {}},
    {EVENT_PROC_INSPECTOR_SPEED, 0x03010021, EVCAT_FLAT, sizeof(event_proc_inspector_speed), &event_proc_inspector_speed_ops, {}},
    {EVENT_PROC_PARKING_AND_GEAR, 0x03010022, EVCAT_FLAT, sizeof(event_proc_uds_parking_and_gear), &event_proc_parking_and_gear_ops, {}},
    {EVENT_PROC_NEAR_CTRL, 0x03010023, EVCAT_FLAT, sizeof(event_proc_near_ctrl), &event_proc_near_ctrl_ops, {}},
    {EVENT_PROC_NEAR_CTRL_RET, 0x03010024, EVCAT_FLAT, sizeof(event_proc_near_ctrl_ret), &event_proc_near_ctrl_ret_ops, {}},
    {EVENT_PROC_REMOTE_RECONNECT, 0x03010025, EVCAT_FLAT, sizeof(event_proc_remote_reconnect), &event_proc_remote_reconnect_ops, {}},
    {EVENT_PROC_ECU_UPDATE, 0x03010026, EVCAT_FLAT, sizeof(event_proc_ecu_update), &event_proc_ecu_update_ops, {}},
    {EVENT_PROC_ECU_UPDATE_RESULT, 0x03010027, EVCAT_FLAT, sizeof(event_proc_ecu_update_result), &event_proc_ecu_update_result_ops, {}},
    {EVENT_REDIAL_CMD_PROC, 0x03010028, EVCAT_BARE, sizeof(event), &event_proc_redial_cmd_ops, {}},
    {EVENT_EXPORT_CACHES_PROC, 0x03010029, EVCAT_BARE, sizeof(event), &event_proc_export_caches_ops, {}},
    {EVENT_PROC_GYRO, 0x0301002A, EVCAT_FLAT, sizeof(event_proc_gyro), &event_proc_gyro_ops, {}},
    {EVENT_PROC_EOL, 0x0301002B, EVCAT_DEEP, sizeof(event_proc_eol), &event_proc_eol_ops, {offsetof(event_proc_eol, phone_num)}},
    {EVENT_PROC_CAN_BCM_SEND, 0x0301002C, EVCAT_DEEP, sizeof(event_proc_can_bcm_send), &event_proc_can_bcm_send_ops, {offsetof(event_proc_can_bcm_send, funcid)}},
    {EVENT_PROC_INSPECTOR_TIRE, 0x0301002D, EVCAT_FLAT, sizeof(event_proc_inspector_tire), &event_proc_inspector_tire_ops, {}},
    {EVENT_PROC_INSPECTOR_RETARDER, 0x0301002E, EVCAT_FLAT, sizeof(event_proc_inspector_retarder), &event_proc_inspector_retarder_ops, {}},
    {EVENT_PROC_CAR_MODEL, 0x0301002F, EVCAT_FLAT, sizeof(event_proc_car_model), &event_proc_car_model_ops, {}},
    {EVENT_PROC_VPN_CONTROL, 0x03010030, EVCAT_UNREG, sizeof(event), nullptr, {}},
    {EVENT_PROC_VPN_INFO, 0x03010031, EVCAT_UNREG, sizeof(event), nullptr, {}},
    {EVENT_PROC_GCT_FUEL_LEV, 0x03010032, EVCAT_FLAT, sizeof(event_proc_gct_fuel_level), &event_proc_gct_fuel_lev_ops, {}},
    {EVENT_PROC_OTA_CREATE_LOGICAL_LINK, 0x03010033, EVCAT_FLAT, sizeof(event_proc_ota_create_logical_link), &event_proc_ota_create_logical_link_ops, {}},
    {EVENT_PROC_OTA_CLLINK_RESULT, 0x03010034, EVCAT_FLAT, sizeof(event_proc_ota_cllink_result), &event_proc_ota_cllink_result_ops, {}},
    {EVENT_PROC_OTA_RELEASE_LOGICAL_LINK, 0x03010035, EVCAT_FLAT, sizeof(event_proc_ota_release_logical_link), &event_proc_ota_release_logical_link_ops, {}},
    {EVENT_PROC_OTA_REQUEST, 0x03010036, EVCAT_DEEP, sizeof(event_proc_ota_request), &event_proc_ota_request_ops, {offsetof(event_proc_ota_request, requ_data)}},
    {EVENT_PROC_OTA_RSPONSE, 0x03010037, EVCAT_DEEP, sizeof(event_proc_ota_response), &event_proc_ota_rsponse_ops, {offsetof(event_proc_ota_response, resp_num), offsetof(event_proc_ota_response, resp_data)}},
    {EVENT_PROC_OTA_SETLLPARAM, 0x03010038, EVCAT_DEEP, sizeof(event_proc_ota_setllparam), &event_proc_ota_setllparam_ops, {offsetof(event_proc_ota_setllparam, param_name), offsetof(event_proc_ota_setllparam, param_value)}},
    {EVENT_PROC_OTA_PARAM_SETRESULT, 0x03010039, EVCAT_FLAT, sizeof(event_proc_ota_param_setresult), &event_proc_ota_param_setresult_ops, {}},
    {EVENT_PROC_OTA_DCANCTL, 0x0301003A, EVCAT_FLAT, sizeof(event_proc_ota_diag_can_ctl), &event_proc_ota_diag_can_ctl_ops, {}},
    {EVENT_PROC_SELF_UPDATE_ST, 0x0301003B, EVCAT_FLAT, sizeof(event_proc_self_update_st), &event_proc_self_update_st_ops, {}},
    {EVENT_PROC_HU_CTRL, 0x0301003C, EVCAT_DEEP, sizeof(event_proc_hu_ctrl), &event_proc_hu_ctrl_ops, {offsetof(event_proc_hu_ctrl, os)}},
    {EVENT_PROC_HU_RET, 0x0301003D, EVCAT_FLAT, sizeof(event_proc_hu_ret), &event_proc_hu_ret_ops, {}},
    {EVENT_PROC_HU_VERSION_RET, 0x0301003E, EVCAT_DEEP, sizeof(event_proc_hu_version_ret), &event_proc_hu_version_ret_ops, {offsetof(event_proc_hu_version_ret, os)}},
    {EVENT_PROC_OTA_REPORT, 0x0301003F, EVCAT_FLAT, sizeof(event_proc_ota_report), &event_proc_ota_report_ops, {}},
    {EVENT_PROC_OTA_HMI_HU_STATUS, 0x03010040, EVCAT_FLAT, sizeof(event_proc_ota_hmi_hu_status), &event_proc_ota_hmi_hu_status_ops, {}},
    {EVENT_PROC_OTA_HMI_APP_STATUS, 0x03010041, EVCAT_FLAT, sizeof(event_proc_ota_hmi_app_status), &event_proc_ota_hmi_app_status_ops, {}},
    };
    return rows;
}

std::string hex(int id)
{
    // The text takes 10 characters and a terminator, such as 0x02010001, so 16 bytes are enough.
    char b[16];
    snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(id));
    return b;
}

// Tests the whole width of the pointer, not just its first byte: with 8-byte pointers a member at
// offset 24 covers offsets 24 to 31. The copy's pointers must differ from the source's, so these
// bytes have to stay out of the byte comparison.
bool is_deep_slot(const expect &x, size_t off)
{
    for (size_t d : x.deep)
        if (off >= d && off < d + sizeof(octstr *))
            return true;
    return false;
}

// Gives the address of the pointer inside the record, so callers can both read the member and set
// it. The offset is not checked and must come from the row of that same record type.
octstr **slot(void *rec, size_t off)
{
    return reinterpret_cast<octstr **>(static_cast<char *>(rec) + off);
}

// Buffers taken from the pool right now, over every class.
long pool_in_use()
{
    // Adds up total minus available buffers per class. The counts are converted to a signed type
    // before subtracting, and a class whose statistics cannot be read adds nothing. The figure
    // means something only as a difference between two calls.
    long used = 0;
    for (int i = 0; i <= 10; i++) {
        sysbuf_class_stats st{};
        if (sysbuf_get_class_stats(i, &st) == 0)
            used += static_cast<long>(st.total_buffers) - static_cast<long>(st.avail_buffers);
    }
    return used;
}

class Catalogue : public ::testing::Test {
protected:
    // googletest calls this once before the first test of the suite, so all tests share one
    // registration and one captured log.
    static void SetUpTestSuite()
    {
        // Leak accounting needs the pool's own chunks; a sanitizer build
        // hands every buffer to malloc and checks leaks itself.
        pool_counts = sysbuf_init_mode(0) == 0;
        // Capturing starts ahead of registration and of every test, because CreatingWithoutARecord
        // counts logged lines.
        rt_capture_log();
        ASSERT_EQ(event_catalogue_register(), 0);
        // A second call (a test, a second entry) registers nothing twice.
        ASSERT_EQ(event_catalogue_register(), 0);
    }
    // True only when the pool itself hands out the buffers. Otherwise its statistics say nothing
    // about leaks and the final check of the copy test is skipped.
    static bool pool_counts;
};
bool Catalogue::pool_counts = false;

TEST_F(Catalogue, EveryIdentifierHasItsValueKindAndOperations)
{
    // Together with the count compared at the end this works in both directions: each expected
    // identifier is found, none is listed twice, and equal totals then leave no room for an
    // unexpected one.
    std::set<int> seen;
    for (const expect &x : expected()) {
        SCOPED_TRACE(hex(x.id));
        // Ties the identifier to its number: the code that posts uses the name, the table the
        // literal.
        EXPECT_EQ(static_cast<unsigned>(x.id), x.value);
        EXPECT_TRUE(seen.insert(x.id).second) << "listed twice";
        const evcat_entry *row = event_catalogue_find(x.id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->kind, x.kind);
        EXPECT_EQ(row->size, x.size);
        EXPECT_EQ(row->ops, x.ops);
        // The registry is asked separately from the catalogue row, since a row can name a table
        // that was never registered. For identifiers without a table both must give null.
        EXPECT_EQ(event_get_ops(x.id), x.ops);
        // Bit 16 of the number tells the two groups apart: 0x02010001 has it and 0x02000001 does
        // not. Unregistered identifiers such as 0x02010009 carry the bit too, so it does not
        // promise that a table exists.
        bool payload_bit = (x.value & 0x00010000u) != 0;
        EXPECT_EQ(payload_bit, x.kind != EVCAT_NONE);
        if (x.ops) {
            EXPECT_EQ(x.ops->size, x.size);
            // Bare-record tables have neither operation, copying ones both.
            EXPECT_EQ(x.ops->create == nullptr, x.kind == EVCAT_BARE);
            EXPECT_EQ(x.ops->destroy == nullptr, x.kind == EVCAT_BARE);
        }
        // Must stop the test on a mismatch, because the loop below reads row->deep by the expected
        // count.
        ASSERT_EQ(row->ndeep, static_cast<int>(x.deep.size()));
        for (size_t i = 0; i < x.deep.size(); i++)
            EXPECT_EQ(row->deep[i], x.deep[i]);
    }
    // Nothing in the catalogue that is not expected.
    EXPECT_EQ(event_catalogue_count, static_cast<int>(expected().size()));
}

// For every identifier with a copy operation: a source record whose every
// byte after the header is distinct, byte strings in its byte-string
// members; the copy made through the framework must equal it byte for byte
// outside the header and the byte strings, carry the identifier and its
// table, and own byte strings of its own that outlive the source's.
TEST_F(Catalogue, CopiesEqualTheSourceAndOwnTheirByteStrings)
{
    // Taken before the first copy and compared after the last one, so a buffer left behind by any
    // record type shows at the end.
    long before = pool_in_use();
    for (const expect &x : expected()) {
        if (x.kind != EVCAT_FLAT && x.kind != EVCAT_DEEP)
            continue;
        SCOPED_TRACE(hex(x.id));
        // Each record is copied twice, with strings in its byte-string members and with null ones.
        // For a flat record, which has no such members, the two passes are alike.
        for (bool null_members : {false, true}) {
            SCOPED_TRACE(null_members ? "null byte strings" : "byte strings");
            // A plain byte buffer stands in for any record type. It comes from operator new, so it
            // is aligned well enough to be used as an event.
            std::vector<unsigned char> src(x.size);
            // 7 is odd, so i * 7 takes 256 different values in its low byte before repeating, and
            // a skipped or shifted byte shows. Mixing in the identifier varies the pattern between
            // records: for 0x02010001 the first two bytes are 0x5B and 0x5C.
            for (size_t i = 0; i < x.size; i++)
                src[i] = static_cast<unsigned char>(0x5A ^ (i * 7) ^ (x.id & 0xFF));
            // The header gets values that no copy may carry over: a foreign name, no table and a
            // lock pointer of 1 that must not be followed. The copy has to come out with its own
            // identifier, its own table and a null lock.
            event *se = reinterpret_cast<event *>(src.data());
            se->name = 0x7777;
            se->ops = nullptr;
            se->lock = reinterpret_cast<void *>(0x1);
            std::vector<std::string> texts;
            // The text names both the member and the identifier, so two members swapped in the
            // copy would be noticed. texts keeps the wording for the comparison made after the
            // source string is gone.
            for (size_t k = 0; k < x.deep.size(); k++) {
                texts.push_back("member " + std::to_string(k) + " of " + hex(x.id));
                *slot(src.data(), x.deep[k]) =
                    null_members ? nullptr : octstr_str_create(texts.back().c_str());
            }

            // Goes through event_create rather than the table's own create, so the lookup of the
            // table is tested along with the copy.
            event *c = event_create(x.id, src.data());
            ASSERT_NE(c, nullptr);
            EXPECT_NE(static_cast<void *>(c), static_cast<void *>(src.data()));
            EXPECT_EQ(c->name, x.id);
            EXPECT_EQ(c->ops, x.ops);
            EXPECT_EQ(c->lock, nullptr);
            const unsigned char *cb = reinterpret_cast<const unsigned char *>(c);
            // Mismatches are counted, so a bad copy gives one failure instead of one per byte.
            // Padding is compared as well, which means that a copy made member by member could
            // fail here even with all its fields right.
            size_t differing = 0;
            for (size_t off = sizeof(event); off < x.size; off++)
                if (!is_deep_slot(x, off) && cb[off] != src[off])
                    differing++;
            EXPECT_EQ(differing, 0u) << "bytes of the record not copied";

            for (size_t k = 0; k < x.deep.size(); k++) {
                octstr *orig = *slot(src.data(), x.deep[k]);
                octstr *mine = *slot(c, x.deep[k]);
                // A null member must stay null and must not turn into an empty string. There is
                // nothing to destroy in this pass.
                if (null_members) {
                    EXPECT_EQ(mine, nullptr);
                    continue;
                }
                ASSERT_NE(mine, nullptr);
                EXPECT_NE(mine, orig) << "member " << k << " shared with the source";
                // The source's string goes before the copy's is read: a copy that had only taken
                // over the pointer would now refer to freed memory.
                octstr_destroy(orig);
                // Reuse the freed buffers, so that a shared member would show.
                octstr *scribble = octstr_str_create("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
                EXPECT_STREQ(octstr_get_cstr(mine), texts[k].c_str());
                octstr_destroy(scribble);
            }
            // Has to release the copy's byte strings along with the record. The source needs
            // nothing more: its strings were destroyed in the loop above and the vector frees the
            // bytes.
            event_destroy(c);
        }
    }
    // One comparison covers all record types, so a failure tells that something leaked but not
    // which identifier did it.
    if (pool_counts) {
        EXPECT_EQ(pool_in_use(), before) << "a release left buffers behind";
    }
}

// What a post without a record gives, for every kind: a bare record for the
// identifiers without payload, bare-record tables and header-only records;
// nothing (logged) for unregistered identifiers and records with fields.
TEST_F(Catalogue, CreatingWithoutARecord)
{
    for (const expect &x : expected()) {
        SCOPED_TRACE(hex(x.id));
        event *e = event_create(x.id, nullptr);
        // A copying table whose record is nothing but the header counts as bare too, as no field
        // could be missing. Unregistered identifiers are excluded by kind, because their rows also
        // give sizeof(event) as the size.
        bool bare = x.kind == EVCAT_NONE || x.kind == EVCAT_BARE ||
                    (x.kind != EVCAT_UNREG && x.size == sizeof(event));
        if (bare) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->name, x.id);
            // For EVCAT_NONE this is null, so event_destroy below must also cope with a record
            // that has no table.
            EXPECT_EQ(e->ops, x.ops);
            event_destroy(e);
        } else {
            EXPECT_EQ(e, nullptr);
        }
        if (x.kind == EVCAT_UNREG) {
            char line[64];
            // Here %x prints no leading zeros and lower-case digits, unlike hex(): 0x02010009 is
            // logged as 0x2010009.
            snprintf(line, sizeof line, "can not find ops for event [0x%x].", x.id);
            // Exactly one, since no other test of this suite creates an event for an unregistered
            // identifier.
            EXPECT_EQ(rt_log_count(line), 1);
        }
    }
}

// The shared table of EVENT_APP_POWER and EVENT_APP_POWER_UDS makes copies
// that carry the identifier they are made for, from one and the same record.
TEST_F(Catalogue, SharedOperationsNameTheCopyAfterItsIdentifier)
{
    event_app_power p{};
    // 27.5 has an exact float representation, so the copy can be compared with ==.
    p.value = 27.5f;
    p.range = POWER_RANGE_NORMAL;
    // The source keeps this name in both passes. In the second one, a create function that copied
    // the name from the source instead of using its id argument would therefore fail.
    p.e.name = EVENT_APP_POWER;
    for (int id : {EVENT_APP_POWER, EVENT_APP_POWER_UDS}) {
        // Called straight from the table, without event_create, so that the name can only have
        // been set by the operation itself.
        event *c = event_app_power_ops.create(id, &p.e);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->name, id);
        EXPECT_EQ(reinterpret_cast<event_app_power *>(c)->value, 27.5f);
        event_app_power_ops.destroy(c);
    }
    // A null source gives none, and a null copy is ignored.
    EXPECT_EQ(event_proc_can_data_create(EVENT_PROC_CAN_DATA, nullptr), nullptr);
    // There is no result to check; the test passes if the call returns.
    event_proc_can_data_destroy(nullptr);
}

// Posted across loops: a CAN data record whose poster destroys its byte
// strings right after the post reaches the handlers of two loops intact,
// nested member included, through the typed helpers.
struct seen_can {
    // Texts are copied into std::string inside the handler, so nothing kept here points into the
    // record after the handler has returned.
    std::string loop, src, bytes;
    uint32_t id;
    int name;
};
// Guards seen, which is filled from the handlers of two loops and read by the test's thread.
std::mutex seen_mutex;
std::vector<seen_can> seen;

// Shared body of both CAN handlers. The payload is taken with its length, because it holds a zero
// byte at which a plain C string would end.
void on_can(event_record_t<EVENT_PROC_CAN_DATA> *d, const char *where)
{
    std::lock_guard<std::mutex> g(seen_mutex);
    seen.push_back({where, octstr_get_cstr(d->src_name),
                    std::string(octstr_get_cstr(d->data.data), octstr_len(d->data.data)),
                    d->data.id, d->e.name});
}
// Two wrappers are needed because the subscribing helpers pass different second arguments, a void
// pointer or a proc. The loop name is a fixed text, so it tells which subscription ran and not
// which thread ran it.
void on_can_main(event_record_t<EVENT_PROC_CAN_DATA> *d, void *) { on_can(d, "main"); }
void on_can_proc(event_record_t<EVENT_PROC_CAN_DATA> *d, proc *) { on_can(d, "can"); }

// Atomic because a handler on a loop raises it while the test's thread reads it.
std::atomic<int> wakes{0};
// Counts only a record that is present and carries the right name and table. Anything else leaves
// the counter at 0, and the test sees it there.
void on_wake(event_record_t<EVENT_APP_MCU2_WAKE> *e, proc *)
{
    if (e && e->name == EVENT_APP_MCU2_WAKE && e->ops == &event_app_mcu2_wake_ops)
        wakes++;
}

TEST_F(Catalogue, DeepCopyReachesEveryLoopAfterThePosterFreedItsStrings)
{
    rt_register_probe();
    rt_setup_config("main,can", 0);
    rtu_enable_block_rst(0);
    // The loops come from the configuration set above, and the module below is placed in "can" by
    // name, so both have to exist in this order.
    rtu_create_loops();
    rtu_module *m = rtu_module_create("probe", "listener", "can");
    ASSERT_NE(m, nullptr);
    // Set before subscribing, with the loops started only after the last subscription, so every
    // handler is in place when the first event is posted.
    sys_state.store(SYS_STATE_PREPARE);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    ASSERT_EQ((event_subscribe<EVENT_PROC_CAN_DATA, on_can_main>(nullptr)), 0);
    ASSERT_EQ((proc_event_subscribe<EVENT_PROC_CAN_DATA, on_can_proc>(m->proc)), 0);
    ASSERT_EQ((proc_event_subscribe<EVENT_APP_MCU2_WAKE, on_wake>(m->proc)), 0);
    rt_start_loops_no_watchdog();

    // The second byte is zero on purpose: a copy made as a C string would arrive with one byte
    // instead of four.
    const char payload[] = {0x11, 0x00, 0x22, 0x33};
    event_proc_can_data rec{};
    rec.src_name = octstr_str_create("spi");
    rec.data.chan = 1;
    rec.data.id = 0x18FEF100;
    rec.data.data = octstr_create(payload, sizeof payload);
    ASSERT_EQ(event_post<EVENT_PROC_CAN_DATA>(rec), 0);
    // Destroyed while the handlers may not have run yet, so each of them can only see the right
    // text if its record owns its strings.
    octstr_destroy(rec.src_name);
    octstr_destroy(rec.data.data);
    // A bare-record table: the handler gets a record of its own all the same.
    ASSERT_EQ(event_post_bare<EVENT_APP_MCU2_WAKE>(), 0);
    // Waits for the queued events to be handled; without it the counter and the list could be read
    // too early.
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(wakes.load(), 1);
    std::lock_guard<std::mutex> g(seen_mutex);
    // One entry per subscription. Their order is left open, as the two loops run independently of
    // each other.
    ASSERT_EQ(seen.size(), 2u);
    for (const seen_can &s : seen) {
        SCOPED_TRACE(s.loop);
        EXPECT_EQ(s.src, "spi");
        // The expected string is built with its length too, so all four bytes are compared,
        // including those after the zero.
        EXPECT_EQ(s.bytes, std::string(payload, sizeof payload));
        EXPECT_EQ(s.id, 0x18FEF100u);
        EXPECT_EQ(s.name, EVENT_PROC_CAN_DATA);
    }
}

}  // namespace
