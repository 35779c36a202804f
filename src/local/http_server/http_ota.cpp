// The update display on the phone app, while the head unit is not there: the
// OTA client's calls prepare screens, the app's "/rest/ota" polls report the
// shown screen and the driver's button and get the next screen with its
// data, or are held until a call makes it ready.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "local/http_server/http_server.h"
#include "local/local_hmi.h"

// Points into the proc's own ota_hmi and is null until init_http_server_ota_info. Some entry
// points check for that; ota_handler and the reset do not and need the init first.
ota_info *http_ota_hmi;
// List number, entry, bytes. The calls accept lists 1 to 4, so row 0 stays empty. Lists 1 to 3
// keep a number in the first byte, list 4 a zero-terminated text.
uint8_t http_DisplayList[5][6][256];
// Filled entries per list, 0 to 6, and so also the place of the next one.
uint8_t http_DisplayListAddPoint[5];
// With last_screen this lets one choice per screen through: see the check in ota_handler.
int last_button = -1;

namespace {

int last_screen = -1;  // the screen id of the last poll that carried a choice

// Polls must come within 6 s of each other, or the timer runs out.
const int hmi_heartbeat_ms = 6000;
// In bytes; used both to refuse a larger file and to bound the read.
const long description_max = 65536;
const char *file_dir = "/extdata/ecu/";
// When set, it receives the answers in place of the connection. The text is freed as soon as the
// hook returns, so the hook has to copy what it keeps.
void (*answer_hook)(int, int, const char *);


enum { API_GETVERSION = 1, API_SENDFILE = 2, API_DISPLAY = 7, API_LISTSHOW = 10, API_SETVALUE = 11,
       API_READOPTION = 13 };

// The call before the present one, saved by http_ota_ctrl_handler before it records the new one.
int prev_api;
int prev_index;

ota_info *hmi()
{
    return http_ota_hmi;
}

// True only if the call directly before was a setValue for this lookup list, 1 for the ECU or 2
// for the condition. Any other call in between breaks the pair, and cur_ecu_index or
// cur_condition_index is then not taken as meant for this call.
bool after_lookup(int lookup)
{
    return prev_api == API_SETVALUE && prev_index == lookup;
}

std::string dec(int v)
{
    return std::to_string(v);
}

// The mask keeps it to four digits, so the text and its end fit the callers' 8 bytes: 0x0302 gives
// "0302".
void hex4(char *b, unsigned v)
{
    snprintf(b, 8, "%04X", v & 0xFFFF);
}

// The poll's answer: the common answer with {"Result", "ScreenNum", "data"}.
void answer_poll(int conn, int result, int Result, unsigned screen, cJSON *data)
{
    // Takes over data: once added it belongs to this object and goes with it at the end, so
    // callers must not free it.
    cJSON *out = cJSON_CreateObject();
    char b[8];
    hex4(b, screen);
    cJSON_AddNumberToObject(out, "Result", Result);
    cJSON_AddStringToObject(out, "ScreenNum", b);
    if (data)
        cJSON_AddItemToObject(out, "data", data);
    if (answer_hook) {
        char *text = cJSON_PrintUnformatted(out);
        answer_hook(conn, result, text);
        free(text);
    } else if (!http_conn_waiting(conn)) {
        log_debug("socket already closed, cannot send resp to app");
    } else {
        ok(create_common_res_data(result, 1, out), conn);
    }
    cJSON_Delete(out);
}

// True while a poll's answer can still reach the app.
bool poll_open(int conn)
{
    // With a hook set no connection is needed, so an answer always counts as deliverable.
    return answer_hook || http_conn_waiting(conn);
}

void answer_plain(int conn, int Result, unsigned screen)
{
    answer_poll(conn, OPERATION_SUCCEED, Result, screen, nullptr);
}

// Frees one progress value as http_reset_ota_hmi empties the list; the values come from the sysbuf
// pool in progress_of.
int progress_free(void *data, void *)
{
    sysbuf_delete(static_cast<int *>(data));
    return 0;
}

// Finds the progress value of an ECU, or with make adds one that starts at 0. Null means not found
// or no memory.
int *progress_of(int ecu, bool make)
{
    int *p = static_cast<int *>(hashlist_find_int(hmi()->update_process_hl, ecu));
    if (!p && make) {
        p = static_cast<int *>(sysbuf_getz(sizeof(int)));
        if (p)
            hashlist_add_int(hmi()->update_process_hl, p, ecu);
    }
    return p;
}

void post_app_status(int on)
{
    event_proc_ota_hmi_app_status r{};
    r.app_in_operation = on;
    event_post<EVENT_PROC_OTA_HMI_APP_STATUS>(r);
}

// ------------------------------------------------------------ the calls

int c_get_version(const event_proc_hu_ctrl *)
{
    log_debug("send virtual version to zup");
    event_proc_hu_version_ret r{};
    r.result = 0;
    r.os = octstr_str_create("MOBILE_APP");
    event_post<EVENT_PROC_HU_VERSION_RET>(r);
    octstr_destroy(r.os);
    return 0;
}

int c_send_file(const event_proc_hu_ctrl *req)
{
    std::string path = std::string(file_dir) + octstr_get_cstr(req->os);
    struct stat st{};
    // The name is checked first, so stat never runs on one that hmi_plain_file_name refuses. A bad
    // name or a missing file gives -100; an existing file that cannot serve as description gives
    // -9999.
    if (!hmi_plain_file_name(req->os) || stat(path.c_str(), &st) != 0) {
        log_debug("invalid file name or file not exist");
        return -100;
    }
    if (octstr_str_search(req->os, ".scr2", 0) < 0) {
        log_debug("not update description file");
        return -9999;
    }
    // Non-blocking, then checked: a FIFO would stall the loop, a big file fill the pool.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Checked again on the open descriptor, so that type and size are those of the file actually
    // read.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > description_max) {
        if (fd >= 0)
            close(fd);
        log_debug("open file error");
        return -9999;
    }
    octstr *text = octstr_read(fd, static_cast<int>(description_max));
    close(fd);
    if (!text || octstr_len(text) == 0) {
        octstr_destroy(text);
        log_debug("create description content octstr failed");
        return -9999;
    }
    // The old description goes only after the new one has been read; a failed call leaves the
    // former text on screen 0200.
    octstr_destroy(hmi()->description_content);
    hmi()->description_content = text;
    return 0;
}

int c_not_here(const event_proc_hu_ctrl *)
{
    return -1;
}

// Most messages choose a screen through begin_data_storage, others add data to it. The screen
// itself goes out later, when http_check_for_screen_switch finds its display condition met or an
// update forced.
int c_display(const event_proc_hu_ctrl *req)
{
    ota_info *o = hmi();
    // As unsigned, a negative index falls into the default row.
    unsigned index = static_cast<unsigned>(req->index);
    unsigned cur = o->cur_switch_condition.current_screen;
    long long v = 0;
    switch (index) {
    case 0:
        // A running update keeps its data. The app's status is announced just once, until the
        // heartbeat timeout clears it again.
        if (!o->ota_under_process)
            http_reset_ota_hmi();
        if (!o->app_in_operation) {
            o->app_in_operation = 1;
            post_app_status(1);
        }
        return 0;
    case 1:
    case 2:
        // Message 1 stands for status 0 and screen 0301, message 2 for status 1 and screen 0302.
        // During the progress screen only the status is kept, and screen_data shows it there
        // instead of switching screens.
        o->VehicleStatus = index == 1 ? 0 : 1;
        if (cur != 0x0702)
            begin_data_storage(index == 1 ? 0x0301 : 0x0302);
        return 0;
    case 3: {
        unsigned pos = 0;
        // The ECU comes from the setValue just before, else from its name in the table. Position 0
        // is not accepted, so it also serves as "not found".
        if (after_lookup(1)) {
            pos = o->cur_ecu_index;
        } else {
            log_debug("call of hu_Display(3) without setting display value");
            while (pos < 42 && octstr_str_compare(req->os, VYK_ECU_Names[pos]) != 0)
                pos++;
            if (pos == 42)
                pos = 0;
        }
        if (pos == 0) {
            log_debug("invalid message");
            return -9999;
        }
        // The screen being shown then goes out at the next check, without waiting for its display
        // condition.
        o->cur_switch_condition.force_update = 1;
        return 0;
    }
    case 4:
        if (!hmi_text_number(req->os, INT_MIN, INT_MAX, &v))
            return -9999;
        o->NeedTime = static_cast<int>(v);
        return 0;
    case 5:
        begin_data_storage(0x0200);
        return 0;
    case 8:
        begin_data_storage(0x0400);
        return 0;
    case 9:
        begin_data_storage(0x0600);
        return 0;
    case 17:
        begin_data_storage(0x0500);
        return 0;
    case 18:
        begin_data_storage(0x0701);
        return 0;
    case 20:
        begin_data_storage(0x0B00);
        return 0;
    // Accepted without effect, so that the caller gets 0 rather than the -200 of an unknown
    // message.
    case 6:
    case 7:
    case 10:
    case 11:
        return 0;
    case 12:
        begin_data_storage(0x0702);
        // Unsafe conditions gathered for an earlier screen would otherwise appear beside the
        // progress.
        http_DisplayListAddPoint[2] = 0;
        return 0;
    case 13: {
        // Progress needs screen 0702 and a setValue(1, ecu) directly before: setValue(1, 5) and
        // then message 13 with "40" stores 40 for ECU 5.
        if (cur != 0x0702) {
            log_debug("Recieving update progress while not in screen 0702");
            return -9999;
        }
        if (!after_lookup(1)) {
            log_debug("Recieving update progress without setting ECU name");
            return -9999;
        }
        if (!hmi_text_number(req->os, INT_MIN, INT_MAX, &v))
            return -9999;
        int *p = progress_of(o->cur_ecu_index, true);
        if (!p)
            return -9999;
        *p = static_cast<int>(v);
        return 0;
    }
    case 14:
    case 15:
    case 16:
        begin_data_storage(index == 14 ? 0x0900 : index == 15 ? 0x0A00 : 0x0800);
        // Set after begin_data_storage, which overwrites the whole condition. It lets a held poll
        // get the closing screen with this very call instead of waiting for a readOption.
        o->cur_switch_condition.force_update = 1;
        log_info(index == 14   ? "OTA progress finished with success"
                 : index == 15 ? "OTA process finished with roll back"
                               : "OTA process finished with failure");
        o->ota_under_process = 0;
        return 0;
    case 19:
        // Parsed before the screen is chosen, so a bad number leaves the current screen as it was.
        if (!hmi_text_number(req->os, INT_MIN, INT_MAX, &v))
            return -9999;
        begin_data_storage(0x0100);
        o->PackageNum = static_cast<int>(v);
        if (!o->ota_under_process) {
            log_debug("http-server send begin-ota event to TSP");
            event_proc_ota_report r{};
            r.id = 8;
            r.status = 1;
            r.num = o->PackageNum;
            event_post<EVENT_PROC_OTA_REPORT>(r);
            // Holds screen 0100 back until the app's first request in ota_handler clears the flag.
            o->wait_for_app = 1;
        }
        return 0;
    default:
        return -200;
    }
}

int c_list_start(const event_proc_hu_ctrl *req)
{
    unsigned index = static_cast<unsigned>(req->index);
    if (index < 1 || index > 4) {
        log_debug("list index : %d", static_cast<int>(index));
        return -203;
    }
    // Only the count is cleared; the old bytes stay but are not read, since list_array stops at
    // the count.
    http_DisplayListAddPoint[index] = 0;
    return 0;
}

// Adds one entry, giving -203 for an unknown list, -205 for a full one and -204 for a text that
// would leave no room for its end.
int c_list_add(const event_proc_hu_ctrl *req)
{
    ota_info *o = hmi();
    unsigned index = static_cast<unsigned>(req->index);
    if (index < 1 || index > 4) {
        log_debug("list index : %d", static_cast<int>(index));
        return -203;
    }
    uint8_t &count = http_DisplayListAddPoint[index];
    if (count >= 6)
        return -205;
    size_t len = static_cast<size_t>(octstr_len(req->os));
    if (len >= 256)
        return -204;
    uint8_t entry[256] = {};
    long long v = 0;
    if (index == 1) {
        if (!hmi_text_number(req->os, 0, 255, &v))
            return -9999;
        entry[0] = static_cast<uint8_t>(v);
    } else if (index == 2 || index == 3) {
        // These lists store the index chosen by the setValue directly before, not the text:
        // setValue(1, 7) and then an add to list 3 stores 7. Each further entry needs its own
        // setValue.
        if (!after_lookup(index == 3 ? 1 : 2)) {
            log_warning("API call not follow pattern");
            return -9999;
        }
        entry[0] = index == 3 ? o->cur_ecu_index : o->cur_condition_index;
    } else {
        memcpy(entry, octstr_get_cstr(req->os), len);
    }
    // The whole zeroed entry is copied, so nothing of a longer former text remains; the count is
    // raised only afterwards.
    memcpy(http_DisplayList[index][count], entry, sizeof entry);
    count++;
    log_debug("list index : %d, add data : %s", static_cast<int>(index), octstr_get_cstr(req->os));
    return 0;
}

int c_list_show(const event_proc_hu_ctrl *req)
{
    unsigned index = static_cast<unsigned>(req->index);
    if (index < 1 || index > 4)
        return -203;
    // On the progress screen each listed ECU gets an entry at 0 if it has none, so that the app
    // sees it before its first progress report. For other screens the call matters only as a
    // display condition.
    if (index == 3 && hmi()->cur_switch_condition.current_screen == 0x0702)
        for (int i = 0; i < http_DisplayListAddPoint[3]; i++)
            progress_of(http_DisplayList[3][i][0], true);
    return 0;
}

int c_set_value(const event_proc_hu_ctrl *req)
{
    unsigned index = static_cast<unsigned>(req->index);
    unsigned value = static_cast<unsigned>(req->value);
    // List 1 takes 0 to 41 and list 2 takes 0 to 8; as unsigned, a negative value is too large and
    // gets -202. Another list gives -201.
    if (index == 1 || index == 2) {
        if (value >= (index == 1 ? 42u : 9u))
            return -202;
        if (index == 1)
            hmi()->cur_ecu_index = static_cast<uint8_t>(value);
        else
            hmi()->cur_condition_index = static_cast<uint8_t>(value);
        return 0;
    }
    log_debug("lookup list index : %d, item index : %d", static_cast<int>(index), static_cast<int>(value));
    return -201;
}

int c_read_response(const event_proc_hu_ctrl *)
{
    return hmi()->response;
}

// Hands the driver's choice over once. Clearing it also lifts the hold that an unread choice puts
// on the next screen.
int c_read_option(const event_proc_hu_ctrl *)
{
    int r = hmi()->option;
    hmi()->option = 0;
    // "next" on a closing screen: the display starts afresh
    if (r >= 2008 && r <= 2010)
        http_reset_ota_hmi();
    return r;
}

// ------------------------------------------------------------ screens

cJSON *list_array(int list, const char *key)
{
    // An empty list gives an empty array. Numbers are sent as decimal text, and the text of list 4
    // is bounded by its 256 bytes.
    cJSON *a = cJSON_CreateArray();
    for (int i = 0; i < http_DisplayListAddPoint[list]; i++) {
        cJSON *e = cJSON_CreateObject();
        const uint8_t *d = http_DisplayList[list][i];
        if (list == 4)
            cJSON_AddStringToObject(
                e, key, std::string(reinterpret_cast<const char *>(d), strnlen(reinterpret_cast<const char *>(d), 256)).c_str());
        else
            cJSON_AddStringToObject(e, key, dec(d[0]).c_str());
        cJSON_AddItemToArray(a, e);
    }
    return a;
}

struct schedule_walk {
    cJSON *array;
};

// Copied out rather than cast, so the key's alignment does not matter; a key of another size is
// reported as ECU 0.
int schedule_one(const void *key, unsigned int key_len, void *data, void *arg)
{
    int ecu = 0;
    if (key_len == sizeof ecu)
        memcpy(&ecu, key, sizeof ecu);
    cJSON *e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "ECUID", dec(ecu).c_str());
    cJSON_AddStringToObject(e, "PERCENT", dec(*static_cast<int *>(data)).c_str());
    cJSON_AddItemToArray(static_cast<schedule_walk *>(arg)->array, e);
    return 0;
}

// Null for a screen without data, such as 0500 or 0200 without a description; the answer then has
// no "data". The caller owns the result.
cJSON *screen_data(unsigned screen)
{
    ota_info *o = hmi();
    cJSON *d = nullptr;
    switch (screen) {
    case 0x0100:
        d = cJSON_CreateObject();
        cJSON_AddNumberToObject(d, "PackageNum", o->PackageNum);
        cJSON_AddItemToObject(d, "UpdateInfo", list_array(3, "ECUID"));
        cJSON_AddItemToObject(d, "UpdateVersion", list_array(4, "VersionID"));
        break;
    case 0x0200:
        if (o->description_content) {
            d = cJSON_CreateObject();
            cJSON_AddStringToObject(d, "UpdateContent", octstr_get_cstr(o->description_content));
        }
        break;
    case 0x0301:
        d = cJSON_CreateObject();
        cJSON_AddStringToObject(d, "VehicleStatus", "00");
        break;
    case 0x0302:
        d = cJSON_CreateObject();
        cJSON_AddStringToObject(d, "VehicleStatus", "01");
        cJSON_AddItemToObject(d, "UnsafeCondition", list_array(2, "UNSAFEID"));
        break;
    case 0x0400:
        d = cJSON_CreateObject();
        cJSON_AddStringToObject(d, "NeedTime", dec(o->NeedTime).c_str());
        break;
    case 0x0600:
        d = cJSON_CreateObject();
        cJSON_AddItemToObject(d, "DelayTime", list_array(1, "DTID"));
        break;
    case 0x0702: {
        d = cJSON_CreateObject();
        schedule_walk w{cJSON_CreateArray()};
        hashlist_iter2(o->update_process_hl, schedule_one, &w);
        cJSON_AddItemToObject(d, "UpdateSchedule", w.array);
        // On this screen the status appears only when it is 1, and the conditions only when there
        // are some.
        if (o->VehicleStatus == 1)
            cJSON_AddStringToObject(d, "VehicleStatus", "01");
        if (http_DisplayListAddPoint[2] > 0)
            cJSON_AddItemToObject(d, "UnsafeCondition", list_array(2, "UNSAFEID"));
        break;
    }
    default:
        break;
    }
    return d;
}

}  // namespace

// Each row holds the screen, the call that stores it, the call that displays it and the initial
// force_update. Screen 0400 is chosen by call 7 message 8 and goes out at call 7 message 4, once
// the needed time is known. Screens 0301, 0500 and 0701 have one call for both.
const screen_condition http_screen_conditions[13] = {
    {0x0100, {7, 19}, {13, 0}, 0}, {0x0200, {7, 5}, {2, 0}, 0},   {0x0301, {7, 1}, {7, 1}, 0},
    {0x0302, {7, 2}, {10, 2}, 0},  {0x0400, {7, 8}, {7, 4}, 0},   {0x0500, {7, 17}, {7, 17}, 0},
    {0x0600, {7, 9}, {10, 1}, 0},  {0x0701, {7, 18}, {7, 18}, 0}, {0x0702, {7, 12}, {10, 3}, 0},
    {0x0800, {7, 16}, {13, 0}, 0}, {0x0900, {7, 14}, {13, 0}, 0}, {0x0A00, {7, 15}, {13, 0}, 0},
    {0x0B00, {7, 20}, {13, 0}, 0},
};

// Looked up by API number in http_ota_ctrl_handler; a number without a row gets no reply from
// here.
const http_hu_ctrl_handler_ctx http_hu_ctrl_handler_ctxs[13] = {
    {1, c_get_version}, {2, c_send_file},  {3, c_not_here},   {4, c_not_here},
    {5, c_not_here},    {6, c_not_here},   {7, c_display},    {8, c_list_start},
    {9, c_list_add},    {10, c_list_show}, {11, c_set_value}, {12, c_read_response},
    {13, c_read_option},
};

// Only the pointer is kept, so the string must outlive its use; it needs its closing slash, as the
// file name is appended directly.
void http_ota_set_file_dir(const char *dir)
{
    file_dir = dir ? dir : "/extdata/ecu/";
}

void http_ota_set_answer_hook(void (*hook)(int, int, const char *))
{
    answer_hook = hook;
}

// Must run before any call or poll is handled. The list and the null description have to be in
// place before the closing reset, which empties the one and destroys the other.
void init_http_server_ota_info(proc_http_server *s)
{
    ota_info *o = &s->ota_hmi;
    http_ota_hmi = o;
    o->hu_ctrl_handler_hl = hashlist_create();
    // The lists hold pointers into the constant tables, so their entries must never be freed or
    // written through.
    for (const http_hu_ctrl_handler_ctx &row : http_hu_ctrl_handler_ctxs)
        hashlist_add_int(o->hu_ctrl_handler_hl, const_cast<http_hu_ctrl_handler_ctx *>(&row), row.API_index);
    o->update_process_hl = hashlist_create();
    o->switch_condition_hl = hashlist_create();
    for (const screen_condition &row : http_screen_conditions)
        hashlist_add_int(o->switch_condition_hl, const_cast<screen_condition *>(&row), row.current_screen);
    o->cur_switch_condition = screen_condition{};
    o->req_to_reply.socket = -1;
    o->app_in_operation = 0;
    // Until http_ota_hu_status says otherwise the head unit is taken to be in charge, and polls
    // are answered with Result 2.
    o->hu_in_operation = 1;
    o->description_content = nullptr;
    memset(http_DisplayList, 0, sizeof http_DisplayList);
    memset(http_DisplayListAddPoint, 0, sizeof http_DisplayListAddPoint);
    last_screen = -1;
    last_button = -1;
    http_reset_ota_hmi();
}

// Starts the display afresh but keeps the held poll, the status of app and head unit, and the
// display lists; a poll waiting during a reset can still be answered.
void http_reset_ota_hmi()
{
    ota_info *o = hmi();
    log_debug("reset struct ota_hmi");
    o->socket = -1;
    o->cur_ecu_index = 0;
    o->cur_condition_index = 0;
    o->screen_to_dispaly = 0;
    o->last_API_index = 0;
    o->last_msg_index = 0;
    o->hu_ctrl_not_answered = 0;
    o->ota_under_process = 0;
    o->wait_for_app = 0;
    o->option = 0;
    o->response = 0;
    o->PackageNum = 0;
    o->VehicleStatus = 0;
    o->NeedTime = 0;
    hashlist_remove_iter(o->update_process_hl, progress_free, nullptr);
    octstr_destroy(o->description_content);
    o->description_content = nullptr;
    o->cur_switch_condition = screen_condition{};
}

void begin_data_storage(uint16_t screen)
{
    log_debug("begin storing data for screen [%04X]", screen);
    ota_info *o = hmi();
    // An unread choice from the former screen would otherwise hold the new one back.
    o->option = 0;
    const screen_condition *row =
        static_cast<const screen_condition *>(hashlist_find_int(o->switch_condition_hl, screen));
    // A copy, so that force_update can change for this showing without altering the table. An
    // unknown screen becomes 0, which is not displayed by a matching call.
    o->cur_switch_condition = row ? *row : screen_condition{};
}

// The order decides: a wait for the app holds screen 0100 even if forced, a forced update passes
// an unread choice, and only without either does the last call count.
bool http_check_for_screen_switch()
{
    ota_info *o = hmi();
    const screen_condition &c = o->cur_switch_condition;
    if (c.current_screen == 0x0100 && o->wait_for_app) {
        log_debug("wait for app to connect to send screen 1");
        return false;
    }
    if (c.force_update)
        return true;
    if (o->option != 0) {
        log_debug("valid user choice not reported, wait for screen switch");
        return false;
    }
    // For screen 0302 this is true after call 10 with index 2, when its list of conditions is
    // complete.
    return c.current_screen != 0 && o->last_API_index == c.display_condition.API_index &&
           o->last_msg_index == c.display_condition.msg_index;
}

void http_check_and_display(int conn)
{
    ota_info *o = hmi();
    screen_condition &c = o->cur_switch_condition;
    unsigned screen = c.current_screen;
    // Undelivered, the screen stays ready for the next poll.
    if (!poll_open(conn)) {
        log_debug("socket already closed, cannot send resp to app");
        return;
    }
    log_debug("creating data for screen [%04X]", screen);
    // Both vehicle checks reach the app as 0300 and differ only in their data. The app must report
    // this number back in its next poll.
    o->screen_to_dispaly = static_cast<uint16_t>(screen == 0x0301 || screen == 0x0302 ? 0x0300 : screen);
    answer_poll(conn, OPERATION_SUCCEED, 0, o->screen_to_dispaly, screen_data(screen));
    log_debug("http_ota_req responsed");
    // The vehicle warning and the progress stay ready, so each later poll can get fresh data.
    // Another screen is cleared after its answer, lest it go out twice, unless an update was
    // forced on it.
    if (screen == 0x0302 || screen == 0x0702)
        c.force_update = 1;
    else if (!c.force_update)
        c = screen_condition{};
}

// Carries out one call of the OTA client: record it, run its handler, answer a held poll if a
// screen has become ready, then return the result.
void http_ota_ctrl_handler(const event_proc_hu_ctrl *e)
{
    ota_info *o = hmi();
    if (!o)
        return;
    // The head unit serves the client itself here; once the app is in operation, calls are handled
    // even if the head unit is back.
    if (o->hu_in_operation == 1 && o->app_in_operation == 0) {
        log_debug("hu in operation, do not deal with HU ctrl event in http-server");
        return;
    }
    const http_hu_ctrl_handler_ctx *row =
        static_cast<const http_hu_ctrl_handler_ctx *>(hashlist_find_int(o->hu_ctrl_handler_hl, e->API_index));
    if (!row) {
        log_debug("unexpected HU ctrl event for http_server");
        return;
    }
    o->hu_ctrl_not_answered = 1;
    log_debug("ota ctrl recved");
    // Saved before the new call is recorded, as after_lookup needs the former one while the
    // handler runs.
    prev_api = o->last_API_index;
    prev_index = o->last_msg_index;
    o->last_API_index = e->API_index;
    o->last_msg_index = e->index;
    int result = row->handler(e);
    // Checked after the handler, whose data the screen may need. The held poll is forgotten before
    // it is answered, so it cannot be answered twice.
    if (o->req_to_reply.socket > 0 && http_check_for_screen_switch()) {
        int conn = o->req_to_reply.socket;
        o->req_to_reply.socket = -1;
        http_check_and_display(conn);
    }
    if (e->API_index == API_GETVERSION) {
        log_debug("hu_GetVersion handled elsewhere");
        o->hu_ctrl_not_answered = 0;
        return;
    }
    // The call's own numbers: a reset by readOption has cleared the last call.
    log_debug("send resp to dbus server, API=[%d], index=[%d], result=[%d]", e->API_index, e->index, result);
    event_proc_hu_ret r{};
    r.API_index = e->API_index;
    r.msg_index = e->index;
    r.result = result;
    event_post<EVENT_PROC_HU_RET>(r);
    o->hu_ctrl_not_answered = 0;
    log_debug("ota ctrl responsed");
}

// Forgets a closed connection, so that a later one with the same number is not taken for the held
// poll.
void http_ota_conn_closed(int conn)
{
    ota_info *o = hmi();
    if (!o || conn <= 0)
        return;
    if (o->req_to_reply.socket == conn)
        o->req_to_reply.socket = -1;
    if (o->socket == conn)
        o->socket = -1;
}

// Together with app_in_operation this decides who serves the display, for the client's calls as
// well as for the polls.
void http_ota_hu_status(int hu_in_operation)
{
    if (!hmi())
        return;
    hmi()->hu_in_operation = hu_in_operation;
    log_debug("http-server : hu_in_operation turns to [%d]", hu_in_operation);
}

void ota_hmi_timer_handler(void *)
{
    ota_info *o = hmi();
    // During an update the app's silence does not end its role, so the client's calls go on being
    // handled.
    if (o->ota_under_process)
        return;
    log_info("app heartbeat timeout, app no longer in operation");
    o->app_in_operation = 0;
    post_app_status(0);
}

namespace {

// Checks a poll before anything acts on it: screen and button are required, the delay is 0 when
// absent.
bool read_poll(const cJSON *data, OTA_APP *app)
{
    const cJSON *screen = cJSON_GetObjectItemCaseSensitive(data, "ScreenNum");
    const cJSON *button = cJSON_GetObjectItemCaseSensitive(data, "ControlButton");
    const cJSON *delay = cJSON_GetObjectItemCaseSensitive(data, "Delay");
    // cJSON clamps valueint to the int range: a number equal to it is an
    // int, and nothing out of range is ever cast.
    auto integer = [](const cJSON *n) {
        // 1.5 is refused because its valueint is 1.
        return cJSON_IsNumber(n) && n->valuedouble == static_cast<double>(n->valueint);
    };
    if (!cJSON_IsString(screen) || !screen->valuestring) {
        log_debug("this json does not have attr ScreenNum or type not right");
        return false;
    }
    size_t n = strlen(screen->valuestring);
    // One to four hex digits always fit 16 bits. The span check also refuses a sign, a space or
    // "0x", which strtoul would accept.
    if (n < 1 || n > 4 || strspn(screen->valuestring, "0123456789abcdefABCDEF") != n) {
        log_debug("this json does not have attr ScreenNum or type not right");
        return false;
    }
    if (!integer(button)) {
        log_debug("this json does not have attr ControlButton or type not write");
        return false;
    }
    app->delay = 0;
    if (delay) {
        if (!integer(delay))
            return false;
        log_debug("this json has attr Delay");
        app->delay = delay->valueint;
    }
    app->screen_num = static_cast<uint16_t>(strtoul(screen->valuestring, nullptr, 16));
    app->control_button = button->valueint;
    return true;
}

}  // namespace

// Handles one poll: checks it against the shown screen, turns the button into the option that
// readOption fetches, then answers with the next screen or holds the connection until there is
// one.
void ota_handler(int conn, cJSON *data)
{
    ota_info *o = hmi();
    log_debug("http_ota_req recved");
    OTA_APP app{};
    if (!read_poll(data, &app)) {
        log_debug("json prase failed, send response immediately");
        answer_poll(conn, ARGUMENTS_FEW, 4, o->screen_to_dispaly, nullptr);
        return;
    }
    o->socket = conn;
    // Only a running heartbeat is prolonged; it is first started when the app begins the update
    // below.
    if (httpServer && httpServer->ota_hmi_timer && sys_timer_status(httpServer->ota_hmi_timer))
        sys_timer_start(httpServer->ota_hmi_timer, hmi_heartbeat_ms);
    unsigned screen = app.screen_num;
    int button = app.control_button;
    log_debug("recv http-ota req, screen_num : [%04X], control_button : [%d]", screen, button);
    if (o->hu_in_operation == 1 && o->app_in_operation == 0) {
        log_debug("hu in operation");
        answer_plain(conn, 2, screen);
        return;
    }
    // Screen 0 is a request without a shown screen. Otherwise the app must name the one last sent,
    // or its button would be taken for a different screen.
    if (screen != 0 && screen != o->screen_to_dispaly) {
        log_debug("app report screen does not match");
        log_debug("report screen : [%04X], display screen : [%04X]", screen, o->screen_to_dispaly);
        answer_plain(conn, 0, 0);
        return;
    }
    // The high byte is the id, so 0300 becomes 3, and 0701 and 0702 both become 7.
    int id = static_cast<int>(screen >> 8);
    // After a real choice, further polls with the same id are answered but not used, so a repeated
    // press cannot overwrite it. Buttons 0 and 255 are no choices and do not block.
    if (id == last_screen && last_button != 0 && last_button != 255) {
        log_debug("valid option already reported in this screen, ignore new rquest");
        answer_plain(conn, 0, 0);
        return;
    }
    last_screen = id;
    last_button = button;
    o->http_report_screen = id;
    log_debug("http_report_screen : [%d]", id);
    if (id > 11) {
        log_debug("invalid screen report, ignore");
        answer_plain(conn, 0, 0);
        return;
    }
    screen_condition &c = o->cur_switch_condition;
    int choice = 0;
    // Button 0 on a shown screen is just a sign of life, and the timer has already been prolonged
    // above.
    if (button == 0 && screen != 0) {
        log_debug("recv heartbeat, take no action, respond immediately");
        answer_plain(conn, 0, 0);
        return;
    } else if (button == 0) {
        // Button 0 without a screen asks to begin: refused with 2 while an update is under way,
        // ignored when no package has been announced.
        if (o->ota_under_process) {
            log_debug("Other user already under ota process");
            answer_plain(conn, 2, screen);
            return;
        }
        if (!o->wait_for_app) {
            log_debug("recv OTA request when there is no update, ignore request");
            answer_plain(conn, 0, 0);
            return;
        }
        log_debug("APP made first OTA req, begin ota hmi process");
        // Only now does the update count as under way; clearing wait_for_app lets screen 0100 out.
        // The poll goes on below and is held if the screen is not ready.
        o->ota_under_process = 1;
        if (httpServer && httpServer->ota_hmi_timer)
            sys_timer_start(httpServer->ota_hmi_timer, hmi_heartbeat_ms);
        o->wait_for_app = 0;
    } else if (button == 1 || button == 2 || button == 3 || button == 4 || button == 5 || button == 6) {
        // The option tells both screen and button: on screen 0300 button 1 gives 1003, button 4
        // gives 3003 and the others 2003.
        choice = id + (button == 1 ? 1000 : button == 4 ? 3000 : 2000);
        // After a choice the warning must not be sent again; the next screen has to wait for the
        // client's calls.
        if (c.current_screen == 0x0302)
            c.force_update = 0;
    } else if (button == 255) {
        // Button 255 asks for the screen's follow-up without a choice: on id 3 it gives option 1,
        // and the warning 0302 is sent again with its current conditions.
        choice = id == 3 ? 1 : 0;
        if (c.current_screen == 0x0302)
            c.force_update = 1;
    } else {
        log_debug("Unknown choice reported");
        answer_plain(conn, 0, 0);
        return;
    }
    // Postponing: the option is the delay itself instead of a screen code. The update is no longer
    // under way, and the poll is answered at once instead of held.
    if (id == 6 && button == 5) {
        if (app.delay == 0) {
            log_debug("invalid delay choice, ignore request");
            // Lets the driver choose again on this screen; the button recorded above would block
            // the next try.
            last_button = 0;
            answer_plain(conn, 0, 0);
            return;
        }
        o->option = app.delay;
        log_debug("option turns to [%d]", o->option);
        o->ota_under_process = 0;
        answer_plain(conn, 0, screen);
        return;
    }
    o->option = choice;
    log_debug("option turns to [%d]", o->option);
    // Result 3 tells the app that this was the closing screen. The option stays set for the
    // client's readOption, which may then reset the display.
    if (screen == 0x0800 || screen == 0x0900 || screen == 0x0A00) {
        log_debug("OTA process finished, inform user to power off");
        o->ota_under_process = 0;
        answer_plain(conn, 3, screen);
        return;
    }
    if (http_check_for_screen_switch()) {
        http_check_and_display(conn);
        return;
    }
    // Held until a call makes the screen ready; an older held poll is let go.
    if (o->req_to_reply.socket > 0 && o->req_to_reply.socket != conn)
        answer_plain(o->req_to_reply.socket, 0, 0);
    // Answered from http_ota_ctrl_handler once a screen is ready, let go by a newer poll, or
    // dropped when the connection closes.
    o->req_to_reply.socket = conn;
    o->req_to_reply.ota_app = app;
}
