#pragma once
// Types that event payloads carry and that the components posting and
// receiving them share: enumerations of payload fields, the satellite and DTC
// records, and the objects a few payloads refer to. The components that own
// a subject complete what is only declared here (doctor, http_client); they
// add to this header rather than define the types again.
// Every enumeration is int-based: peers and tests fill these fields with any
// value, and reading one outside an implicit enumeration's range would be
// undefined.
#include <cstdint>

// Diagnosis object of the diagnosis service; a client hands it one request
// at a time.
struct doctor;
// One client of the phone-app HTTP server.
struct http_client;

// One satellite of a GNSS report.
struct sats_type {
    uint16_t id;
    uint16_t elevation;
    uint16_t azimuth;
    uint16_t snr;
};

// A DTC of the box: 24-bit code and its status bits, in one 32-bit word.
struct dtc {
    uint32_t code : 24;
    uint32_t cur_st : 1;
    uint32_t : 1;
    uint32_t history_st : 1;
    uint32_t : 5;
};
static_assert(sizeof(dtc) == 4, "a dtc is one 32-bit word");

// Enumerations of fields that peers fill have int as their type, so that a
// value outside the list (which the receivers log and ignore) is a value and
// not undefined behaviour.

// Devices of the device request protocol.
enum dev_type : int {
    DEV_RADIO = 0,
    DEV_WLAN = 1,
    DEV_LOCATION = 2,
    DEV_MCU2 = 3,
    DEV_CAN = 4,
    DEV_BT = 5,
};

enum can_status : int {
    CAN_STATUS_NULL = 0,
    CAN_STATUS_NORMAL = 1,
    CAN_STATUS_LISTEN_ONLY = 2,
    CAN_STATUS_BUSOFF = 3,
    CAN_STATUS_DISABLE = 4,
    CAN_STATUS_BUS_ERR = 5,
};

enum power_range : int {
    POWER_RANGE_LOW_RESET = 0,
    POWER_RANGE_LOW = 1,
    POWER_RANGE_NORMAL = 2,
    POWER_RANGE_HIGH = 3,
    POWER_RANGE_SUPER_HIGH = 4,
    POWER_RANGE_MAX = 5,
    POWER_RANGE_DIAG_HIGH = 6,
    POWER_RANGE_DIAG = 7,
    POWER_RANGE_DIAG_LOW = 8,
    POWER_RANGE_DIAG_MAX = 9,
};

enum sw_code : int {
    SW_IGN = 0,
    SW_HANDSHAKE = 1,
    SW_RADIO_WAKEUP = 2,
    SW_NPARK = 3,
    SW_RING = 4,
    SW_ESR1 = 5,
};

enum sw_val : int {
    SW_MIN = -1,
    SW_OFF = 0,
    SW_ON = 1,
    SW_DOUBLE = 2,
};

enum gps_status : int {
    GPS_STATUS_INIT = 0,
    GPS_STATUS_LOCATING = 1,
    GPS_STATUS_LOCATED = 2,
    GPS_STATUS_ERR = 3,
};

enum gps_rf_status : int {
    GPS_RF_OK = 0,
    GPS_RF_OPEN = 1,
    GPS_RF_SHORT = 2,
};

// Vehicle network management as MCU2 reports it.
enum network_state : int {
    NETWORK_SLEEP = 1,
    NETWORK_AWAKE = 2,
    NETWORK_PRE_SLEEP = 3,
    NETWORK_INTERRUPT = 4,
    NETWORK_NOT_IG_AWAKE = 5,
};

// EVENT_PROC_OTA_DCANCTL's ctl_ops: the OTA client holds the diagnostic CAN
// traffic; any other value releases it.
enum ota_can_ops : int {
    LOCK_CAN_OPS = 1,
};

// A CAN signal after the plausibility rules.
enum cansig_law_st : int {
    CANSIG_NORMAL = 0,
    CANSIG_INVALID_PRO = 1,
    CANSIG_DEFAULT = 2,
};

// Platform link state.
enum remote_status : int {
    REMOTE_STATUS_ISCONNING = 0,
    REMOTE_STATUS_CONNED = 1,
    REMOTE_STATUS_DISCONNECT = 2,
    REMOTE_STATUS_TIME_SYNC = 3,
    REMOTE_STATUS_AUTH_ING = 4,
};

// End-of-line test items.
enum test_item : int {
    LED1_TEST = 0,
    LED2_TEST = 1,
    LED3_TEST = 2,
    TEST_START = 3,
    WIFI_RXTX_TEST = 4,
    WAKEUP_4G = 5,
    EOL_SLEEP = 6,
};

// Remote vehicle-control commands and the settings that go with them.
enum remote_ctrl_id : int {
    SIG_LIGHT_BLINK_ID = 0xB001,
    DOOR_CONTROL_ID = 0xB002,
    ENGINE_STATUS_CONTROL_ID = 0xB003,
    IGN_CONTROL_ID = 0xB004,
    DOOR_CONTROL_ID_1 = 0xB005,
    AIR_CONDITIONER_CONTROL_ID = 0xB006,
    AIR_CONDITIONER_MODE_CONTROL_ID = 0xB007,
    AIR_CONDITIONER_BLOW_RATE_CONTROL_ID = 0xB008,
    AIR_CONDITIONER_TEMP_CONTROL_ID = 0xB009,
    EN_SPEED_LIMIT_ID = 0xB00A,
    DIS_SPEED_LIMIT_ID_1 = 0xB00B,
    AIR_CONDITIONER_CIRCLE_CONTROL_ID = 0xB0A0,
    SET_TORQUE_LIMIT_ID = 0xB0A1,
    DIS_TORQUE_LIMIT_ID = 0xB0A2,
    SET_SPEED_LIMIT_ID = 0xB0A3,
    DIS_SPEED_LIMIT_ID = 0xB0A4,
    AIR_CONDITIONER_COMPRESSOR_CONTROL_ID = 0xB0A5,
    AIR_CONDITIONER_AUTO_CONTROL_ID = 0xB0A6,
    AIR_CONDITIONER_DEFROST_CONTROL_ID = 0xB0A7,
    WARM_AIR_CONTROL_ID = 0xB0A8,
    WARM_AIR_TEMP_CONTROL_ID = 0xB0A9,
    PARK_AIR_CONTROL_ID = 0xB0AA,
    PARK_AIR_TEMP_CONTROL_ID = 0xB0AB,
    PARK_AIR_BLOW_RATE_CONTROL_ID = 0xB0AC,
    PARK_AIR_AUTO_CONTROL_ID = 0xB0AD,
    AIR_CONDITIONER_ONE_KEY_VENTILATION_ID = 0xB0AE,
    NOTIFY_CLIENT_CONNECT_OTA_ID = 0xC001,
    // Commands of the special settings; no wire or file carries them.
    EN_LIMIT = 0xF001,
    DIS_LIMIT = 0xF002,
    TORQUE_LIMIT_4G_EN = 0xF003,
    TORQUE_LIMIT_4G_VALUE = 0xF004,
    FORESEE_NAV_EN = 0xF005,
    SET_WLAN_PSK = 0xF006,
};

// foresee_nav of event_vyk_remote_ctrl.
enum foresee_nav_state : int {
    FORESEE_NAV_ON = 1,
    FORESEE_NAV_OFF = 2,
};

enum app_status : int {
    APP_STATUS_RUN = 0,
    APP_STATUS_IDLE = 1,
};

enum sd_status : int {
    SD_STATUS_MOUNT = 0,
    SD_STATUS_UMOUNT = 1,
    SD_STATUS_MOUNT_ERR = 2,
    SD_STATUS_RW_ERR = 3,
    SD_STATUS_ERR = 4,
};

enum remote_update_event : int {
    REMOTE_UP_CFG_SYS = 0,
    REMOTE_UP_CFG_INSPEC = 1,
    REMOTE_UP_KXB = 2,
};

enum state_4g_antenna : int {
    ANTENNA_SHORT_GND = 1,
    ANTENNA_NORMAL = 2,
    ANTENNA_OPEN = 3,
};

enum shutdown_dev : int {
    SHUTDOWN_4G = 0,
    SHUTDOWN_MCU2 = 1,
    SHUTMAX = 2,
};

enum ac_type : int {
    AC_ON_OFF_TYPE = 0,
    AC_MODE_TYPE = 1,
    AC_LEVEL_TYPE = 2,
    AC_TEMP_TYPE = 3,
    AC_CYCLE_TYPE = 4,
    AC_COMPRESSOR_ON_OFF_TYPE = 5,
    AC_AUTO_ON_OFF_TYPE = 6,
    DEFROST_ON_OFF_TYPE = 7,
    WARM_ON_OFF_TYPE = 8,
    WARM_TEMP_TYPE = 9,
    PARK_AC_ON_OFF_TYPE = 10,
    PARK_AC_TEMP_TYPE = 11,
    PARK_AC_LEVEL_TYPE = 12,
    ASK_TEMP_TYPE = 13,
    PARK_AC_AUTO_ON_OFF_TYPE = 14,
    VENTILATION_ON_OFF_TYPE = 15,
    AC_CTRL_TYPE_NUM = 16,
};

enum behave_opt : int {
    BEHAVE_UP = 0,
    BEHAVE_WR = 1,
};

enum modem_mode : int {
    NOSERVICE = 0,
    GSM = 1,
    WCDMA = 2,
    TD_SCDMA = 3,
    LTE = 4,
};

enum remote_info_type : int {
    INFO_TYPE_CAN = 0,
    INFO_TYPE_INSPECTOR_POSITION = 1,
    INFO_TYPE_INSPECTOR_EVENT = 2,
    INFO_TYPE_INSPECTOR_STATISTICS = 3,
    INFO_TYPE_INSPECTOR_TIMING_UPLOAD = 4,
};

enum OTA_vehicle_info_type {
    INFO_TYPE_DISTANCE = 0,
    INFO_TYPE_TRANSMISSION_NEUTRAL = 1,
    INFO_TYPE_PARKING_BRAKE = 2,
    INFO_TYPE_SPEED = 3,
    INFO_TYPE_ENGINE_SPEED = 4,
};

enum veh_property_status : int {
    PRO_FALSE = 0,
    PRO_TRUE = 1,
    PRO_UNKNOWN = 2,
    PRO_UNSUPPORTED = 3,
};

enum driver_st : int {
    LOGOUT = 0,
    LOGIN = 1,
};

enum speed_type : int {
    ENGINE_SPEED = 0,
    VEHICLE_SPEED = 1,
};

enum switch_type : int {
    BRAKE_SWITCH = 0,
    CURRENT_GEAR = 1,
};

enum self_update_state : int {
    UPDATE_START = 0,
    UPDATE_STOP = 1,
};

enum wlan_mode : int {
    WLAN_MODE_INF = 0,
    WLAN_MODE_ADHOC = 1,
    WLAN_MODE_AP = 2,
};
