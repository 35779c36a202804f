#pragma once
// The head-unit link, proc type "proc-brix-server": the box listens on the
// head-unit network and serves one head unit at a time over TCP. Over the
// link go the phone app's media and screen controls, the OTA client's update
// display and the link's own probes; the proc also tells the phone-app server
// whether the head unit is there to show the update display.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

struct hashlist;
struct octstr;
struct timer;

// The head unit's commands.
enum brix_msg_id {
    LINK_PROBE = 2,
    BRIX_POWER_CTRL = 3,
    BRIX_ASK_VERSION = 4,
    BRIX_SEND_UPDATE_PACK = 6,
    MEDIA_CTRL = 80,
    BRIX_CTRL = 98,
    BRIX_OPTION_REPORT = 99,
    BRIX_STAT_REPORT = 112,
};

enum media_id { VOLUME_CTRL = 1, RADIO_CTRL = 2, AUDIO_PLAYER_CTRL = 3, LCD_CTRL = 4 };

enum volume_ctrl {
    SYS_VOL_INC = 17,
    SYS_VOL_DEC = 18,
    CALL_VOL_INC = 19,
    CALL_VOL_DEC = 20,
    VOL_MUTE = 32,
    SOUND_BALANCE_INC = 49,
    SOUND_BALANCE_DEC = 50,
    SOUND_EFFECT_NON = 64,
    ROCK = 65,
    JAZZ = 66,
    CLASSIC = 67,
    VOCAL = 68,
    ELEC = 69,
    POP = 70,
    TONE_LOW = 81,
    TONE_MID = 82,
    TONE_HIGH = 83,
};

enum radio_ctrl {
    FM = 1,
    AM = 2,
    SEARCH_STATION = 3,
    FAVORITE = 4,
    FAVORITE_LIST = 5,
    SW_UP = 6,
    SW_DOWN = 7,
    FREQ_DEC = 8,
    FREQ_INC = 9,
    SW_LEFT = 10,
    SW_RIGHT = 11,
};

enum audio_player_ctrl {
    SINGLE_CYCLE = 1,
    ALL_CYCLE = 2,
    RANDOM_PLAY = 3,
    PLAY_PAUSE = 4,
    PLAY_UP = 5,
    PLAY_DOWN = 6,
};

enum lcd_ctrl { DAY_MODE = 1, NIGHT_MODE = 2, AUTO_MODE = 3, LIGHT_DEC = 4, LIGHT_INC = 5 };

enum brix_power_ctrl { BRIX_NORMAL = 0, BRIX_CLOSE_LCD_PLAY = 1, BRIX_CLOSE_LCD = 2 };

// The update display's calls (API_index of EVENT_PROC_HU_CTRL).
enum API_LISTS {
    HU_GETVERSION = 1,
    HU_SENDFILE = 2,
    HU_READYFORUPDATE = 3,
    HU_STARTUPDATE = 4,
    HU_UPDATERUNNING = 5,
    HU_UPDATEFINISHED = 6,
    HU_DISPLAY = 7,
    HU_DISPLAYLISTSTART = 8,
    HU_DISPLAYLISTADD = 9,
    HU_DISPLAYLISTSHOW = 10,
    HU_SETDISPLAYVALUE = 11,
    HU_READRESPONSE = 12,
    HU_READOPTION = 13,
};

enum HU_ERROR_CODES {
    HU_SUCCESS = 0,
    HU_PASS_THROUGH = 1,
    HU_HEADUNIT_NOT_CONNECTED = -1,
    HU_BUSY = -3,
    HU_FILE_NOT_FOUND = -100,
    HU_FILE_EMPTY = -101,
    HU_INSUFFICIENT_DISK_SPACE = -102,
    HU_ERROR_DURING_UPDATE = -103,
    HU_UNABLE_TO_START_DELTA_GENERATION = -110,
    HU_DELTA_GENERATIONA_ALREADY_IN_PROGRESS = -111,
    HU_INVALID_MESSAGE = -200,
    HU_SET_DISPLAY_PARAMETER_ERROR = -201,
    HU_SET_DISPLAY_VALUE_ERROR = -202,
    HU_UNKNOWN_LIST = -203,
    HU_LIST_ENTRY_TOO_LONG = -204,
    HU_TOO_MANY_LIST_ENTRIES = -205,
    HU_INVALID_RESPONSE = -210,
    HU_TIMEOUT = -1000,
    HU_UNKNOWN_ERROR = -9999,
    HU_PREVIOUS_BUTTON = 1000,
    HU_NEXT_BUTTON = 2000,
    HU_OTHER_BUTTON = 3000,
};

enum DISPLAY_LISTS {
    BOOKING_LIST = 1,
    CONDITIONS_NOT_MET_LIST = 2,
    ECU_NAME_LIST = 3,
    NEW_SW_VERSION = 4,
};
#define MAX_DISPLAY_LISTS 4
#define DISPLAY_LIST_ENTRIES 6
#define DISPLAY_ENTRY_SIZE 256

enum PARAMETERS_VIA_LOOKUP { LOOKUP_ECU_NAME = 1, LOOKUP_FLASH_CONDITION = 2 };

enum HuUpdateState { HU_UPDATE_FINISHED = 0, HU_UPDATE_RUNNING = 1 };
enum HuFinishedState { HU_UPDATE_STILL_RUNNING = 0, HU_UPDATE_SUCCESS = 1, HU_UPDATE_FAILED = -9999 };
enum HuUpdateReady { READY_FOR_UPDATE = 0, NOT_READY_FOR_UPDATE = 1, PRODUCE_UPDATE_FILE_ERROR = -9999 };

#define BRIX_DATA_MAX 4096

struct brix_header {
    uint16_t version;
    uint16_t vendor;
    uint8_t device_num;
    uint8_t cmd;
};

struct brix_msg {
    brix_header header;
    octstr *body;
};

struct proc_brix_server : proc {
    brix_msg msg;
    octstr *data;
    struct timer *listen_timer;
    struct timer *probe_timer;
    struct timer *link_timer;
    char serverhost[64];
    sockaddr_in host_entity;
    char clienthost[64];
    sockaddr_in client_entity;
    int listen_sock;
    int client_sock;
    int addr_len;
    int http_sock;
    int opt;
    hashlist *hu_ctrl_handler_hl;
    uint8_t cur_ecu_index;
    uint8_t cur_condition_index;
    uint8_t last_API_index;
    uint8_t last_msg_index;
    uint8_t req_not_answered;
    uint8_t cur_screen_id;
    int is_brix_busy;
    int hu_update_state;
    int hu_update_finished;
    int hu_ready_state;
    int hu_option;
    int hu_response;
    struct timer *hu_update_timer;
    int ota_under_process;
    int is_brix_connected;
    struct timer *check_connection_timer;
    int app_in_operation;
    int hu_in_operation;
    int powermode;
    // Settings: the address and port listened on.
    int port;
    // The call being served (its text kept for the answer's context).
    event_proc_hu_ctrl cur_req;
    // 1 while the last near control waits for the head unit's answer.
    int near_pending;
    // The waiting near control's deadline (BRIX_NEAR_ANSWER_MS from its
    // send); the wait for the answer of one whose app has gone ends there too.
    struct timer *near_timer;
    // 1 while the answer of a near control whose app has gone may still
    // come: the answer names no control, so it could not be told from the
    // next one's and no media control is sent until it has come; past the
    // control's deadline the link is closed instead.
    int near_late;
    // The head unit's byte stream: rx_total counts every byte taken into
    // `data` on every link so far. A request's answer begins after its
    // send: the stream's place then (the bytes already waiting in the
    // socket counted before it), of the waiting near control and of the
    // waiting update-display call.
    unsigned long long rx_total;
    unsigned long long near_sent_at;
    unsigned long long hu_sent_at;
    // getVersion waits beside one other call (the D-Bus server keeps a reply
    // for each): 1 while it waits, and where its answer may begin.
    uint8_t ver_not_answered;
    unsigned long long ver_sent_at;
    // The interface the listening socket is tied to (its index: a re-made
    // interface gets a new one under its old name), and its check.
    int listen_ifindex;
    struct timer *iface_timer;
    // The one listened on last: kept through a restart while it still
    // holds the address, whatever other interface holds it too.
    int last_ifindex;
};

// How long a near control waits for the head unit's answer: twice the
// window a head unit has to answer a probe.
#define BRIX_NEAR_ANSWER_MS 6000
// How often the interface behind the listened address is checked.
#define BRIX_IFACE_CHECK_MS 5000

struct hu_ctrl_handler_ctx {
    int API_index;
    void (*handler)(proc_brix_server *s, const event_proc_hu_ctrl *req);
};

extern const hu_ctrl_handler_ctx hu_ctrl_handler_ctxs[13];
extern uint8_t DisplayList[MAX_DISPLAY_LISTS + 1][DISPLAY_LIST_ENTRIES][DISPLAY_ENTRY_SIZE];
extern uint8_t DisplayListAddPoint[MAX_DISPLAY_LISTS + 1];
extern int last_screen;
extern int last_option;

// ------------------------------------------------------------ the frame codec

// The 8-bit sum of n bytes (0 for n below 1).
uint8_t brix_prot_cksum_calc(const uint8_t *bytes, int n);
// The whole frame, flags included, as a new string; null when it cannot be made.
octstr *brix_msg_pack(const brix_msg *msg);
// The next good frame taken out of buf (new body; free with brix_msg_free),
// or false when no whole frame is left. Unusable bytes are dropped.
bool brix_prot_process(octstr *buf, brix_msg *out);
// brix_prot_process telling where the frame stood: *at, the place of its
// start flag in buf as it was before any byte was taken out. A frame begun
// before `cut` (a place in buf; 0 or less: none) whose closing flag lies at
// or after it leaves that flag in buf to start the next frame.
bool brix_prot_take(octstr *buf, brix_msg *out, long cut, long *at);
void brix_msg_free(brix_msg *msg);

// One near control as a frame: the command and body (appended to body).
// 0, or -1 for arguments outside the table (body holds what was built).
int brix_near_ctrl_frame(int opt, int type, int state, int *cmd, octstr *body);

// ------------------------------------------------------------ the proc

void proc_module_brix_server_register();
proc *proc_brix_server_create();
int proc_brix_server_prepare(proc *p);

int brix_server_start(proc_brix_server *s);
void brix_listen_server_err(proc_brix_server *s, int restart);
void brix_link_err(proc_brix_server *s);
// Count sent, or negative when the link failed (and was closed).
int _proc_brix_send(proc_brix_server *s, const octstr *frame);
// Builds s->msg with cmd and body (taken) and sends it; the count or negative.
int brix_send_cmd(proc_brix_server *s, int cmd, octstr *body);

// Bytes from the head unit: appended to `data` (never past BRIX_DATA_MAX)
// and every whole frame handled.
void brix_server_input(proc_brix_server *s, const void *bytes, int n);
// A frame whose start flag stood at `at` in the head unit's stream.
void brix_handle_msg(proc_brix_server *s, const brix_msg *m, unsigned long long at);
// The stream's place for a request sent now (rx_total and what waits in
// the socket).
unsigned long long brix_rx_mark(proc_brix_server *s);

void brix_listen_timer_handler(void *data);
void brix_probe_timer_handler(void *data);
void brix_link_timer_handler(void *data);
void brix_check_connection_timer_handler(void *data);
void brix_hu_update_timer_handler(void *data);

void brix_near_ctrl(proc_brix_server *s, const event_proc_near_ctrl *e);
void brix_powermode(proc_brix_server *s, int on);
void brix_app_status(proc_brix_server *s, int app_in_operation);

// ------------------------------------------------------------ the update display

void brix_hu_ctrl(proc_brix_server *s, const event_proc_hu_ctrl *e);
// Posts the answer to the waiting call (dropped when none waits).
void resp_to_dbus_server(proc_brix_server *s, int API_index, int msg_index, int result);
void resp_version_to_dbus_server(proc_brix_server *s, int result, const octstr *os);
// The waiting calls answered for a lost link.
void brix_hmi_link_lost(proc_brix_server *s);
// The waiting call (getVersion when version, else any other) answered by
// the D-Bus server's time-out: given up, and the link closed.
void brix_hmi_withdrawn(proc_brix_server *s, bool version);
void brix_hmi_reset(proc_brix_server *s);

void brix_handle_ask_version(proc_brix_server *s, const brix_msg *m);
void brix_handle_send_update_pack(proc_brix_server *s, const brix_msg *m);
void brix_handle_ctrl(proc_brix_server *s, const brix_msg *m);
void brix_handle_stat_report(proc_brix_server *s, const brix_msg *m);
void brix_handle_option_report(proc_brix_server *s, const brix_msg *m);

// The interface that holds the listened address: its index and name (size
// bytes), or -1 when none holds it; prefer (an index, or 0) when it is one
// of several that hold it. Null (the default) asks the kernel.
typedef int (*brix_iface_lookup)(uint32_t ip, int prefer, char *name, size_t size);
void brix_server_set_iface_lookup(brix_iface_lookup lookup);
// The listening socket listens anew when the interface it is tied to no
// longer holds its address (another one may, or none).
void brix_check_interface(proc_brix_server *s);
void brix_iface_timer_handler(void *data);
void brix_near_timer_handler(void *data);

// Where sendFile looks for its files; null (the default) is "/extdata/ecu/".
void brix_server_set_file_dir(const char *dir);
