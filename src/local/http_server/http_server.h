#pragma once
// The phone-app server, proc type "proc-http-server": the driver's phone on
// the box's access point authenticates in two exchanges, logs the driver in
// and out, and sends media, screen, air-conditioner and light commands, each
// one HTTP POST with a JSON body per connection.
#include <cstdint>
#include <netinet/in.h>

#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "telematics/tsc/proc_vyk_tsc.h"

struct cJSON;
struct hashlist;
struct list;
struct octstr;
struct timer;

// Result codes of every answer.
enum near_ctrl_ret {
    OPERATION_SUCCEED = 100,
    OPERATION_FAILED = 101,
    ARGUMENTS_FEW = 102,
    PERMISSION_DENIED = 103,
    LOGIN_FAILED = 104,
    USER_TOO_MUCH = 105,
    OTHER_ERR = 999,
};

// The near controls' operations (`opt` of EVENT_PROC_NEAR_CTRL and _RET).
enum near_ctrl_opt {
    VOLUME_OP = 0,
    SOUND_OP = 1,
    LCD_OP = 2,
    RADIO_OP = 3,
    AUDIO_OP = 4,
    BCM_OP = 5,
    AIRCONDITIONER_OP = 6,
};

// The screen request's member read as its type.
enum lcd_ctrl_type {
    WORK_MODE_TYPE = 0,
    SWITCH_TYPE = 1,
    BRIGHT_TYPE = 2,
};

enum on_off_state { ON_STATE = 0, OFF_STATE = 1 };
enum wind_mode_state { FACE_STATE = 0, FACE_FOOT_STATE = 1, FOOT_STATE = 2, FOOT_DEFROST_STATE = 3 };
enum wind_level_change_mode { LEVEL_DOWN = 0, LEVEL_UP = 1 };
enum temp_change_mode { TEMP_DOWN = 0, TEMP_UP = 1 };
enum ac_cycle_state { INNER_STATE = 0, OUTER_STATE = 2 };
enum bcm_type { DRIVER_LIGHT_TYPE = 0, PASSENGER_LIGHT_TYPE = 1, INTERIOR_LIGHT_TYPE = 2 };

// ------------------------------------------------------------ authentication

struct APP_AUTH {
    int uid;
    int EncryptMode;
    uint8_t VIN[32];
    int parse_res;
};

struct ZR_AUTH {
    int uid;
    int EncryptMode;
    uint8_t rand[32];
    int parse_res;
};

struct COMMON_REQ {
    int uid;
    octstr *token;
    int EncryptMode;
    cJSON *data;
    int parse_res;
};

struct user_info {
    int uid;
    octstr *token;  // 64 hex digits
};

extern APP_AUTH app_auth;
extern ZR_AUTH zr_auth;

APP_AUTH rest_AppAuth_parse(const char *body);
// New text (free with free()), or null when it cannot be made.
char *rest_AppAuth_create(int result, int EncryptMode);
ZR_AUTH rest_ZrAuth_parse(const char *body);
// The answer; with 100 the token is made, stored in `vyk.app.token` and
// handed out in *token (new string) for the user list. With 100 but no token
// (no session key) the answer is 101 and *token stays null.
char *rest_ZrAuth_create(int result, octstr **token);
COMMON_REQ get_common_req_data(const char *body);
void release_common_req(COMMON_REQ *req);
char *create_common_res_data(int result, int EncryptMode, const cJSON *data);

// {type, state} of a control request's parameters; 0, or -1 when a member is
// missing or not an integer.
int get_controlVolume_para(const cJSON *data, int *type, int *state);
int get_controlSound_para(const cJSON *data, int *type, int *state);
int get_controlRadio_para(const cJSON *data, int *type, int *state);
int get_controlAudio_para(const cJSON *data, int *type, int *state);
int get_controlBCM_para(const cJSON *data, int *type, int *state);
int get_controlAIRCONDITIONER_para(const cJSON *data, int *type, int *state);
int get_controlLCD_para(const cJSON *data, int *type, int *state);

// The token for uid now (64 hex digits), or null without a session key.
octstr *http_auth_make_token(int uid, uint32_t now);

// The user list: at most 4, oldest first.
void user_list_add(list *users, int uid, octstr *token);  // takes the token
void user_list_remove(list *users, int uid);
// 0 when uid is listed with exactly this token (constant-time compare).
int user_list_check(list *users, int uid, const octstr *token);
void user_list_clear(list *users);

// ------------------------------------------------------------ comfort controls

struct ac_status {
    uint8_t ac_on_off;
    uint8_t ac_mode;
    uint8_t ac_level;
    double ac_temp;
    uint8_t ac_cycle;
    uint8_t ac_compressor_on_off;
    uint8_t ac_auto_on_off;
    uint8_t defrost_on_off;
    uint8_t warm_on_off;
    uint8_t warm_temp;
    uint8_t park_ac_on_off;
    double park_ac_temp;
    uint8_t park_ac_level;
    uint8_t cab_temp;
    uint8_t park_ac_auto_on_off;
    uint8_t ventilation_on_off;
};

struct timeout_sig {
    ac_type type;
    int count;
};

struct ctx_for_timeout {
    hashlist *timeout_list;
    int count;  // ticks allowed
};

// What one air-conditioner request comes to: the result, the frame (0 for
// none, 1 or 2), the type to watch, the no-op or limit line logged.
struct ac_decision {
    int result;
    int frame;
    ac_type watch;
};

// ------------------------------------------------------------ the update display

struct hmi_condition {
    int API_index;
    int msg_index;
};

struct screen_condition {
    uint16_t current_screen;
    hmi_condition enter_condition;
    hmi_condition display_condition;
    uint8_t force_update;
};

struct OTA_APP {
    uint16_t screen_num;
    int control_button;
    int delay;
};

struct http_ota_req {
    int socket;  // connection serial of a held poll, -1 for none
    OTA_APP ota_app;
};

struct http_hu_ctrl_handler_ctx {
    int API_index;
    int (*handler)(const event_proc_hu_ctrl *req);
};

struct ota_info {
    int socket;
    uint8_t cur_ecu_index;
    uint8_t cur_condition_index;
    uint16_t screen_to_dispaly;
    int last_API_index;
    int last_msg_index;
    int hu_ctrl_not_answered;
    int ota_under_process;
    int wait_for_app;
    int option;
    int response;
    hashlist *hu_ctrl_handler_hl;
    hashlist *update_process_hl;   // ECU index -> int percent
    hashlist *switch_condition_hl; // screen -> screen_condition row
    octstr *description_content;
    int PackageNum;
    int VehicleStatus;
    int NeedTime;
    int http_report_screen;
    screen_condition cur_switch_condition;
    http_ota_req req_to_reply;
    int hu_in_operation;
    int app_in_operation;
};

extern ota_info *http_ota_hmi;
extern const screen_condition http_screen_conditions[13];
extern const http_hu_ctrl_handler_ctx http_hu_ctrl_handler_ctxs[13];
extern uint8_t http_DisplayList[5][6][256];
extern uint8_t http_DisplayListAddPoint[5];
extern int last_button;

// ------------------------------------------------------------ HTTP

struct http_conn;

struct proc_http_server : proc {
    int dev_wlan_st;
    int dev_wlan_hold_st;
    int power_mode;
    int power;
    int login_uuid;
    int listen_st;
    int retry_cnt;
    hashlist *rest_handler_hl;
    int sockfd;
    int client_socket;       // serial of the connection accepted last
    list *user_list;         // user_info
    char clienthost[64];
    sockaddr_in client_entity;
    socklen_t addr_len;
    int response_ign;
    vyk_can_fm_sdcv sdcv_ctrl1;
    vyk_can_fm_sdcv_2 sdcv_ctrl2;
    ac_status ac_state;
    hashlist *timeout_list;  // ac_type -> timeout_sig
    ctx_for_timeout cft;
    int timeout_count;
    struct timer *timeout_timer;
    struct timer *timer;     // the listen timer
    int eol_test_st;
    int uds_on_stop_send;
    // Settings: where it listens and the interface it waits for.
    char address[64];
    int port;
    char ap_path[128];
    // Open connections by serial; the serial is what events carry.
    hashlist *conns;
    int next_serial;
    struct timer *conn_timer;  // request deadlines and pending output
    ota_info ota_hmi;
    struct timer *ota_hmi_timer;  // the app's heartbeat while it shows the update display
};

struct rest_handler_ctx {
    const char *rest_url;
    void (*rhandler)(int conn, const char *body);
    void (*chandler)(int conn, cJSON *data);
};

extern proc_http_server *httpServer;
extern int latest_uid;
extern const rest_handler_ctx rest_handler_ctxs[13];

void proc_module_http_server_register();
proc *proc_httpServer_create();
int proc_httpServer_prepare(proc *p);
const xml_proc *proc_httpServer_get_xml_procs(proc *p);

void httpServer_timer_handler(void *data);
void httpServer_timeout_handler(void *data);
int http_server_start(proc_http_server *s);

// Answers on connection `conn` (a serial); both close it after writing.
void ok(char *body, int conn);
void method_not_allowed(int conn);

void rest_app_auth_handler(int conn, const char *body);
void rest_zr_auth_handler(int conn, const char *body);
void rest_login_handler(int conn, const char *body);
void rest_logout_handler(int conn, const char *body);
void rest_release_control_handler(int conn, const char *body);
void rest_control_handler(int conn, const char *body);
void volume_handler(int conn, cJSON *data);
void sound_handler(int conn, cJSON *data);
void lcd_handler(int conn, cJSON *data);
void radio_handler(int conn, cJSON *data);
void audio_handler(int conn, cJSON *data);
void airconditioner_handler(int conn, cJSON *data);
void bcm_handler(int conn, cJSON *data);
void ota_handler(int conn, cJSON *data);

// The update display on the app.
void init_http_server_ota_info(proc_http_server *s);
void http_reset_ota_hmi();
void http_ota_ctrl_handler(const event_proc_hu_ctrl *e);
void http_ota_hu_status(int hu_in_operation);
void begin_data_storage(uint16_t screen);
bool http_check_for_screen_switch();
void http_check_and_display(int conn);
void ota_hmi_timer_handler(void *data);
// Where sendFile looks for its files; null (the default) is "/extdata/ecu/".
void http_ota_set_file_dir(const char *dir);
// For tests: the poll answers ("data" object as JSON text) go to the hook.
void http_ota_set_answer_hook(void (*hook)(int conn, int result, const char *json));
// True while connection conn (a serial) waits for its answer.
bool http_conn_waiting(int conn);
// Connection conn (a serial) is gone: the display forgets it.
void http_ota_conn_closed(int conn);

// Comfort controls.
void reset_sdcv_msg(proc_http_server *s);
void reset_ac_state(proc_http_server *s);
ac_decision http_ac_decide(proc_http_server *s, int type, int state);
// Posts frame 1 or 2; -1 when refused (end-of-line test, CAN disabled).
int proc_http_server_sdcv1_handler(proc_http_server *s);
int proc_http_server_sdcv2_handler(proc_http_server *s);
void start_timout_count(proc_http_server *s, ac_type type);
void http_server_ac_info(proc_http_server *s, const event_app_ac_info *e);
// Temperature command: (°C + 273) x 32, toward zero, 16 bits.
uint16_t http_temp_code(double celsius);

// The platform settings file read for "remote_control_timeout"; null (the
// default) is "/etc/conf/kxb/inspector_config.xml". For tests.
void http_server_set_inspector_file(const char *path);
void http_server_read_timeout_setting(proc_http_server *s);
