#pragma once
// The platform's requests of the protocol layer: link parameters (0x8103,
// 0x8104, 0x8106), terminal control (0x8105), attributes (0x8107), the
// update command (0x8108), the driving-record requests (0x8700, 0x8701), the
// special settings (0x8FB3) and vehicle control (0x8FB4). Every byte of a
// body comes from the platform: each handler checks lengths before it reads.
#include <cstdint>

#include "telematics/jt808_prot.h"

struct config_array;
struct octstr;

// Link parameters of 0x8103, 0x8104 and 0x8106.
enum SETTINGS_ID : uint32_t {
    SET_KEEP_TIME = 0x0001,
    SET_TCP_OUT_TIME = 0x0002,
    SET_TCP_RESEND_CNT = 0x0003,
    SET_APN = 0x0010,
    SET_PPP_NAME = 0x0011,
    SET_PPP_PASSWORD = 0x0012,
    SET_REMOTE_ADDRR = 0x0013,
    SET_BAK_APN = 0x0014,
    SET_BAK_PPP_NAME = 0x0015,
    SET_BAK_PPP_PASSWORD = 0x0016,
    SET_BAK_REMOTE_HOST = 0x0017,
    SET_REMOTE_TCP_PORT = 0x0018,
    SET_GPS_REPORT_RULE = 0x0020,
    SET_GPS_REPORT_TIME = 0x0029,
};

// Special settings of 0x8FB3.
enum INSPEC_SETTINGS_ID : uint32_t {
    SET_CAN_WORK = 2,
    SET_REMOTE_COMM_ROOT_KEY = 16,
    SET_LOCAL_COMM_ROOT_KEY = 17,
    SET_GPS_REFRESH_TIME = 257,
    SET_SHUTDOWN_DELAY_TIME = 258,
    SET_TORQUE_LIMIT_4G_EN = 259,
    SET_TORQUE_FEEDBACK_CYCLE = 260,
    SET_TORQUE_FEEDBACK_OFFSET = 261,
    SET_TORQUE_FEEDBACK_INTETVAL = 262,
    SET_TORQUE_LIMIT_4G_THRESHOLD = 263,
    SET_SLEEP_DELAY_TIME = 264,
    SET_FORESEE_NAV_EN = 265,
    SET_REMOTE_CONTROL_TIMEOUT = 266,
    SET_TIME = 513,
    SET_LOGIN_PWD = 514,
    SET_TS1_EN = 515,
    SET_DRIVER_ST = 4096,
    SET_OVERSPEED_VEHICLE = 4097,
    SET_OVERSPEED_ENGINE = 4098,
    SET_RAPIDACCEL = 4099,
    SET_RAPIDECEL = 4100,
    SET_NEUTRALGLIDE = 4101,
    SET_FLATING = 4102,
    SET_OIL = 4103,
    SET_IDLING_SPEED = 4104,
    SET_BOOM_THROTTLE = 4105,
    SET_ENGINE_COOLANT_TEMP_AND_OIL_PRESSURE = 4106,
    SET_TIRE_TEMP_AND_PRESSURE = 4107,
    SET_SPEED_PERIOD_INSPEC = 8193,
    SET_PERIOD_UP = 8194,
    SET_SPEED_SEG = 8195,
    SET_THROOLE_SEG = 8196,
    SET_PERIOD_TIMING = 8197,
    SET_AP_PERIOD_INSPEC = 8198,
};

// A special setting: item points at the 2-byte length (big-endian) and its
// value, which the caller has checked to lie inside the body. 0 or -1.
typedef int (*vyk_remote_req_cfg_set_func)(config_array *conf, const uint8_t *item);
typedef int (*vyk_remote_req_cfg_get_func)(config_array *conf, uint8_t *out);

struct vyk_remote_req_cfg_func_ctx {
    uint32_t cfg_inx;
    vyk_remote_req_cfg_set_func set_func;
    vyk_remote_req_cfg_get_func get_func;  // always null
};
// The protocol layer's setter table (the link has a request table of the
// same name).
namespace vyk_pto {
extern const vyk_remote_req_cfg_func_ctx remote_req_func_ctxs[34];
}

// A terminal control command: the body after the command word. 0 or -1
// (-2: done, but a field could not be kept).
typedef int (*vyk_remote_req_ctrl_func)(int cmd, const uint8_t *rest, int len);
struct vyk_remote_req_ctrl_func_ctx {
    uint8_t cmd;
    vyk_remote_req_ctrl_func func;
};
extern const vyk_remote_req_ctrl_func_ctx remote_req_ctrl_func_ctxs[2];

// The platform settings file (tests point it into a directory of their own).
#define VYK_INSPECTOR_CONFIG "/etc/conf/kxb/inspector_config.xml"
void vyk_pto_set_inspector_path(const char *path);
const char *vyk_pto_inspector_path();
// Loads the settings file into s_fp->ins_conf and fills the setter and
// command tables; from vyk_pto_init.
void vyk_pto_req_init();

// Saves ins_conf and, on success, sends EVENT_APP_VYK_REMOTE_UPDATE
// {REMOTE_UP_CFG_INSPEC}. 0 or -1.
int _vyk_save_inspecrot_cfg(config_array *conf);

// Terminal control: the fields of the body after the command word, split at
// ";" (a body that begins with ";" is one field, a trailing ";" adds none).
// Returns the number of fields (at most max), each as offset and length.
int vyk_pto_ctrl_split(const uint8_t *rest, int len, int *off, int *flen, int max);

// The request handlers (results by the reply rule).
int vyk_pto_remote_req_get_settings(jt808_msg *req, jt808_msg *out);      // 0x8106
int vyk_pto_remote_req_get_all_settings(jt808_msg *req, jt808_msg *out);  // 0x8104
int vyk_pto_remote_req_ctrl(jt808_msg *req, jt808_msg *out);              // 0x8FB4
int vyk_pto_remote_req_ctl_kxb(jt808_msg *req, jt808_msg *out);           // 0x8105
int vyk_pto_remote_req_settings(jt808_msg *req, jt808_msg *out);          // 0x8103
int vyk_pto_remote_req_get_kxb_prop(jt808_msg *req, jt808_msg *out);      // 0x8107
int vyk_pto_remote_req_set_kxb_prop(jt808_msg *req, jt808_msg *out);      // 0x8FB3
int vyk_pto_remote_req_trave_data(jt808_msg *req, jt808_msg *out);        // 0x8700
// The 0x8700 body's check alone: 0, or 2 for a malformed query.
int vyk_pto_remote_req_trave_check(jt808_msg *req);
int vyk_pto_remote_req_trave_settings(jt808_msg *req, jt808_msg *out);    // 0x8701
int vyk_pto_remote_req_update_kxb(jt808_msg *req, jt808_msg *out);        // 0x8108

// 1 when a reply body of len bytes fits one frame after the body cipher.
int vyk_pto_reply_fits(int len);
