// The update display on the head unit: the OTA client's calls become head-unit
// frames or are answered from the state kept here, and the head unit's
// answers and reports go back as the calls' answers.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "local/brix_server/brix_server.h"
#include "local/local_hmi.h"


// The first index is the list number itself. known_list accepts 1 to MAX_DISPLAY_LISTS, so row 0
// stays unused.
uint8_t DisplayList[MAX_DISPLAY_LISTS + 1][DISPLAY_LIST_ENTRIES][DISPLAY_ENTRY_SIZE];
// How many entries each list holds, which is also the slot the next displayListAdd writes.
uint8_t DisplayListAddPoint[MAX_DISPLAY_LISTS + 1];
// Screen and option of the last option report handled in full, kept so that a repeat from the same
// screen is not handled twice; -1 means none yet.
int last_screen = -1;
int last_option = -1;

namespace {

// How long the head unit may take from accepting startUpdate to reporting a result: 30 minutes.
// After that brix_hu_update_timer_handler records an unknown error.
const int hu_update_ms = 1800000;
// Bounds both the index setDisplayValue accepts (0 to 41) and the name search in VYK_ECU_Names, so
// it must not exceed that table's length.
const unsigned ecu_names = 42;
const unsigned flash_conditions = 9;
// A version text takes exactly this many bytes in a frame. h_list_show's length sum repeats the
// 32, so the two must change together.
const size_t version_text_max = 32;
// The file name is appended with no separator, so the directory must end in a slash.
const char *file_dir = "/extdata/ecu/";

// the call before the one being handled
int prev_api;
// Both are moved on by brix_hu_ctrl before a handler runs. getVersion leaves them alone, so it can
// come between a setDisplayValue and the call that uses it.
int prev_index;

// True when the call just before this one was setDisplayValue for the given lookup. The display or
// list call then takes its index from cur_ecu_index or cur_condition_index.
bool after_lookup(int lookup)
{
    return prev_api == HU_SETDISPLAYVALUE && prev_index == lookup;
}

// Lays out a BRIX_CTRL body: function number high byte first, one length byte, then the data.
// Function 0x0501 without data gives 05 01 00. The new string is handed on to brix_send_cmd, and
// the callers here do not destroy it.
octstr *ctrl_body(unsigned func, const void *data, int n)
{
    octstr *b = octstr_create(nullptr, 0);
    octstr_append_char(b, (func >> 8) & 0xFF);
    octstr_append_char(b, func & 0xFF);
    octstr_append_char(b, n);
    if (n > 0)
        octstr_append_data(b, data, n);
    return b;
}

// Writes exactly four bytes, highest first: 1000 becomes 00 00 03 E8. A negative value wraps to
// its 32-bit pattern, so -1 becomes FF FF FF FF.
void append_u32(uint8_t *p, long long v)
{
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u >> 24);
    p[1] = static_cast<uint8_t>(u >> 16);
    p[2] = static_cast<uint8_t>(u >> 8);
    p[3] = static_cast<uint8_t>(u);
}

// Sends a frame for the waiting call; a frame that cannot be built answers
// -9999, a lost link has answered -1 already.
void send_for_call(proc_brix_server *s, int cmd, octstr *body)
{
    s->hu_sent_at = brix_rx_mark(s);
    int r = brix_send_cmd(s, cmd, body);
    if (r == -2) {
        log_debug("brix_msg pack failed");
        resp_to_dbus_server(s, s->last_API_index, s->last_msg_index, HU_UNKNOWN_ERROR);
    }
}

// Answers the call recorded in last_API_index and last_msg_index. If that call already has its
// answer, resp_to_dbus_server drops this one, so a second answer does no harm.
void answer(proc_brix_server *s, int result)
{
    resp_to_dbus_server(s, s->last_API_index, s->last_msg_index, result);
}

// On false the call has been answered already, so the caller just returns.
bool connected_or_answer(proc_brix_server *s)
{
    if (s->is_brix_connected)
        return true;
    answer(s, HU_HEADUNIT_NOT_CONNECTED);
    return false;
}

// The option is cleared with the change of screen, so that readOption cannot return a button
// pressed on the screen before.
void enter_screen(proc_brix_server *s, int screen)
{
    s->cur_screen_id = static_cast<uint8_t>(screen);
    s->hu_option = 0;
    log_debug("enter screen [%d], reset hu_option to [%d]", screen, s->hu_option);
}

// ------------------------------------------------------------ the display table

enum data_kind { D_NONE, D_ZERO, D_ONE, D_ECU, D_U32, D_ECU_NUM, D_ANSWER };

// One row per display index: the screen it brings up (-1 leaves the current one), the function
// sent, and how the data bytes are made from the call.
struct display_row {
    int screen;  // -1: none
    unsigned func;
    data_kind kind;
};

// The position in the table is the display index. Rows 1 and 2 share 0xFF00 and differ in their
// data byte, and row 3 shares 0x0102 with the ECU name list, so a reply's function alone cannot
// identify these three. The size 21 is repeated in h_display and display_of_func.
const display_row display_rows[21] = {
    {1, 0x0100, D_NONE},   {3, 0xFF00, D_ZERO},  {3, 0xFF00, D_ONE},   {-1, 0x0102, D_ECU},
    {4, 0x0400, D_U32},    {2, 0x0200, D_NONE},  {-1, 0x5000, D_ZERO}, {-1, 0x6000, D_ZERO},
    {-1, 0, D_ANSWER},     {6, 0x0600, D_NONE},  {-1, 0x7000, D_NONE}, {-1, 0x8000, D_ZERO},
    {7, 0x0702, D_NONE},   {-1, 0x0703, D_ECU_NUM}, {9, 0x0900, D_NONE}, {10, 0x0A00, D_NONE},
    {8, 0x0800, D_NONE},   {5, 0x0500, D_NONE},  {7, 0x0701, D_NONE},  {-1, 0x0101, D_U32},
    {11, 0x0B00, D_NONE},
};

// ------------------------------------------------------------ the calls

void h_get_version(proc_brix_server *s, const event_proc_hu_ctrl *)
{
    log_debug("getVersion called");
    // Answered through resp_version_to_dbus_server and not answer(), because last_API_index may
    // belong to another call that is waiting beside this one.
    if (!s->is_brix_connected) {
        resp_version_to_dbus_server(s, HU_HEADUNIT_NOT_CONNECTED, nullptr);
        return;
    }
    s->ver_sent_at = brix_rx_mark(s);
    // The request has an empty body. The version comes back later through brix_handle_ask_version,
    // which answers the call.
    int r = brix_send_cmd(s, BRIX_ASK_VERSION, octstr_create(nullptr, 0));
    if (r == -2)
        resp_version_to_dbus_server(s, HU_UNKNOWN_ERROR, nullptr);
}

void h_send_file(proc_brix_server *s, const event_proc_hu_ctrl *req)
{
    log_debug("sendFile called");
    struct stat st{};
    bool ok = hmi_plain_file_name(req->os);
    if (ok) {
        std::string path = std::string(file_dir) + octstr_get_cstr(req->os);
        // A directory or a missing path fails here. The file is checked before the link, so a bad
        // name answers HU_FILE_NOT_FOUND even while the head unit is away.
        ok = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!ok) {
        answer(s, HU_FILE_NOT_FOUND);
        return;
    }
    if (!connected_or_answer(s))
        return;
    // The kind of file decides the way back too. A name containing ".scr2" goes as function 0x0201
    // and is answered in brix_handle_ctrl; other names are answered in
    // brix_handle_send_update_pack, which also sets hu_ready_state.
    if (octstr_str_search(req->os, ".scr2", 0) >= 0) {
        log_debug("get package description file");
        send_for_call(s, BRIX_CTRL, ctrl_body(0x0201, octstr_get_cstr(req->os), octstr_len(req->os)));
    } else {
        log_debug("get update package");
        // Sent as a copy, because req->os belongs to cur_req and is destroyed when the next call
        // arrives.
        send_for_call(s, BRIX_SEND_UPDATE_PACK, octstr_duplicate(req->os));
    }
}

void h_ready_for_update(proc_brix_server *s, const event_proc_hu_ctrl *)
{
    log_debug("readyForUpdate called");
    log_debug("send [Ready For Update] to dbus-server [%d]", s->hu_ready_state);
    // Answered from the kept state, so it works without a link. The state moves with the reply to
    // sendFile or startUpdate and with state reports 3 to 7.
    answer(s, s->hu_ready_state);
}

void h_start_update(proc_brix_server *s, const event_proc_hu_ctrl *)
{
    log_debug("startUpdate called");
    // The reply only says whether the update was taken on. Its outcome comes later as state report
    // 8 or 9, or as the timer's error.
    if (connected_or_answer(s))
        send_for_call(s, BRIX_CTRL, ctrl_body(0x0501, nullptr, 0));
}

void h_update_running(proc_brix_server *s, const event_proc_hu_ctrl *)
{
    log_debug("updateRunning called");
    log_debug("send [Update Running] to dbus-server [%d]", s->hu_update_state);
    answer(s, s->hu_update_state);
}

void h_update_finished(proc_brix_server *s, const event_proc_hu_ctrl *)
{
    log_debug("updateFinished called");
    log_debug("send [Update Finished] to dbus-server [%d]", s->hu_update_finished);
    // Reads HU_UPDATE_STILL_RUNNING from the reset until state report 8 or 9 or the timer stores a
    // result.
    answer(s, s->hu_update_finished);
}

void h_display(proc_brix_server *s, const event_proc_hu_ctrl *req)
{
    log_debug("huDisplay called");
    if (!connected_or_answer(s))
        return;
    // As unsigned, a negative index becomes a huge one and fails the same bound check.
    unsigned index = static_cast<unsigned>(req->index);
    if (index >= 21) {
        answer(s, HU_INVALID_MESSAGE);
        return;
    }
    const display_row &row = display_rows[index];
    uint8_t data[4] = {0, 0, 0, 0};
    int n = 0;
    long long v = 0;
    switch (row.kind) {
    // Display 8 has no frame: it succeeds at once, with no change of screen.
    case D_ANSWER:
        answer(s, HU_SUCCESS);
        return;
    case D_NONE:
        break;
    case D_ZERO:
        n = 1;
        break;
    case D_ONE:
        data[0] = 1;
        n = 1;
        break;
    case D_ECU:
        n = 1;
        // Display 3 names an ECU in one of two ways: by the index a setDisplayValue just before
        // has stored, or else by the call's text, searched for in VYK_ECU_Names.
        if (after_lookup(LOOKUP_ECU_NAME)) {
            data[0] = s->cur_ecu_index;
        } else {
            log_debug("call of hu_Display(3) without setting display value");
            unsigned i = 0;
            while (i < ecu_names && octstr_str_compare(req->os, VYK_ECU_Names[i]) != 0)
                i++;
            // The search ran to the end, so the name is unknown and nothing is sent.
            if (i == ecu_names) {
                answer(s, HU_UNKNOWN_ERROR);
                return;
            }
            data[0] = static_cast<uint8_t>(i);
        }
        break;
    case D_U32:
        // The range covers signed and unsigned 32-bit numbers alike, so "-1" and "4294967295" are
        // both accepted and give the same four bytes.
        if (!hmi_text_number(req->os, INT_MIN, UINT32_MAX, &v)) {
            answer(s, HU_UNKNOWN_ERROR);
            return;
        }
        append_u32(data, v);
        n = 4;
        break;
    case D_ECU_NUM:
        if (!after_lookup(LOOKUP_ECU_NAME)) {
            log_warning("API call not follow pattern");
            answer(s, HU_UNKNOWN_ERROR);
            return;
        }
        if (!hmi_text_number(req->os, 0, 255, &v)) {
            answer(s, HU_UNKNOWN_ERROR);
            return;
        }
        // With ECU index 5 and the text "40" the data is 05 28 23, the last byte being the '#'
        // that closes the entry.
        data[0] = s->cur_ecu_index;
        data[1] = static_cast<uint8_t>(v);
        data[2] = '#';
        n = 3;
        break;
    }
    // Calls with bad text have returned by now, so they leave the screen as it was. Displays 1 and
    // 2 normally bring up screen 3, but while screen 7 is shown they leave it, and any option
    // waiting there, in place.
    if (row.screen >= 0 && !((index == 1 || index == 2) && s->cur_screen_id == 7))
        enter_screen(s, row.screen);
    // Displays 14, 15 and 16 are the three endings (success, roll back, failure), so the OTA
    // process counts as over even before the head unit has replied.
    if (index >= 14 && index <= 16) {
        if (index == 14)
            log_info("OTA progress finished with success");
        else
            log_debug(index == 15 ? "OTA process finished with roll back" : "OTA process finished with failure");
        s->ota_under_process = 0;
    }
    // Display 19 reports the start of an OTA only while none is under way. The number parsed from
    // the call's text is still in v at this point.
    if (index == 19 && !s->ota_under_process) {
        log_debug("brix-server send begin-ota event to TSP");
        event_proc_ota_report r{};
        r.id = 8;
        r.status = 1;
        // Keeps the 32-bit pattern: 4294967295 is posted as -1, just as "-1" is.
        r.num = static_cast<int>(static_cast<uint32_t>(v));
        proc_event_post<EVENT_PROC_OTA_REPORT>(s, r);
    }
    send_for_call(s, BRIX_CTRL, ctrl_body(row.func, data, n));
}

bool known_list(proc_brix_server *s, unsigned index)
{
    // List numbers start at 1. Zero, and a negative number turned unsigned, are refused and
    // answered here, so the caller only returns.
    if (index >= 1 && index <= MAX_DISPLAY_LISTS)
        return true;
    log_debug("list index : %d", static_cast<int>(index));
    answer(s, HU_UNKNOWN_LIST);
    return false;
}

void h_list_start(proc_brix_server *s, const event_proc_hu_ctrl *req)
{
    log_debug("displayListStart called");
    unsigned index = static_cast<unsigned>(req->index);
    if (!known_list(s, index))
        return;
    // Resetting the count is enough to empty the list: old entries stay in memory, but h_list_show
    // stops at the count and h_list_add overwrites a whole entry.
    DisplayListAddPoint[index] = 0;
    answer(s, HU_SUCCESS);
}

void h_list_add(proc_brix_server *s, const event_proc_hu_ctrl *req)
{
    log_debug("displayListAdd called");
    if (!connected_or_answer(s))
        return;
    unsigned index = static_cast<unsigned>(req->index);
    if (!known_list(s, index))
        return;
    // A reference, so the increment at the end moves the stored count.
    uint8_t &count = DisplayListAddPoint[index];
    if (count >= DISPLAY_LIST_ENTRIES) {
        answer(s, HU_TOO_MANY_LIST_ENTRIES);
        return;
    }
    size_t len = static_cast<size_t>(octstr_len(req->os));
    // A version text longer than its 32-byte slot would break the frame.
    if (len >= DISPLAY_ENTRY_SIZE || (index == NEW_SW_VERSION && len > version_text_max)) {
        answer(s, HU_LIST_ENTRY_TOO_LONG);
        return;
    }
    // Zero-filled, so a text, which is shorter than the entry, always ends in a zero that
    // h_list_show can find, and a one-byte entry leaves its second byte zero.
    uint8_t entry[DISPLAY_ENTRY_SIZE] = {};
    long long v = 0;
    switch (index) {
    case BOOKING_LIST:
        // Must fit one byte: the head unit later names its choice by this value, and
        // brix_handle_option_report searches the list for it.
        if (!hmi_text_number(req->os, 0, 255, &v)) {
            answer(s, HU_UNKNOWN_ERROR);
            return;
        }
        entry[0] = static_cast<uint8_t>(v);
        break;
    case CONDITIONS_NOT_MET_LIST:
    case ECU_NAME_LIST: {
        int lookup = index == ECU_NAME_LIST ? LOOKUP_ECU_NAME : LOOKUP_FLASH_CONDITION;
        // The entry is the index stored by setDisplayValue, and the call's text is only logged.
        // Each add needs its own setDisplayValue directly before it, since the add itself then
        // becomes the previous call.
        if (!after_lookup(lookup)) {
            log_warning("API call not follow pattern");
            answer(s, HU_UNKNOWN_ERROR);
            return;
        }
        entry[0] = index == ECU_NAME_LIST ? s->cur_ecu_index : s->cur_condition_index;
        break;
    }
    default:
        memcpy(entry, octstr_get_cstr(req->os), len);
        break;
    }
    memcpy(DisplayList[index][count], entry, sizeof entry);
    count++;
    log_debug("list index : %d, add data : %s", static_cast<int>(index), octstr_get_cstr(req->os));
    answer(s, HU_SUCCESS);
}

void h_list_show(proc_brix_server *s, const event_proc_hu_ctrl *req)
{
    log_debug("displayListShow called");
    if (!connected_or_answer(s))
        return;
    unsigned index = static_cast<unsigned>(req->index);
    if (!known_list(s, index))
        return;
    log_debug("show list index : %d", static_cast<int>(index));
    // Indexed by list number, with slot 0 as filler. brix_handle_ctrl maps these functions back to
    // the lists, so a change here needs one there.
    static const unsigned funcs[] = {0, 0x0601, 0x0301, 0x0102, 0x0103};
    static const char *const names[] = {"", "booking list", "flash condition list", "ecu name list", ""};
    // An empty list is still sent, as a frame with length 0.
    int count = DisplayListAddPoint[index];
    std::string data;
    for (int i = 0; i < count; i++) {
        const uint8_t *e = DisplayList[index][i];
        if (index == NEW_SW_VERSION) {
            size_t n = strnlen(reinterpret_cast<const char *>(e), DISPLAY_ENTRY_SIZE);
            std::string t(reinterpret_cast<const char *>(e), n);
            // Pads with zero bytes to the fixed width and never shortens: "1.2" becomes three
            // characters and 29 zeros.
            t.resize(version_text_max < n ? n : version_text_max, '\0');
            data += t;
            continue;
        }
        if (e[1] != 0)
            log_warning("%s not follow data structure", names[index]);
        // Booking entries are sent as bare bytes, so 1 and 3 give 01 03. Conditions and ECUs get a
        // '#' after each, so 2 and 5 give 02 23 05 23.
        data += static_cast<char>(e[0]);
        if (index != BOOKING_LIST)
            data += '#';
    }
    // For three entries this is 3 for bookings, 96 for version texts and 6 for the '#'-closed
    // lists.
    int len = index == BOOKING_LIST ? count : index == NEW_SW_VERSION ? 32 * count : 2 * count;
    octstr *b = ctrl_body(funcs[index], nullptr, 0);
    // Offset 2 is the length byte, which ctrl_body left at 0 because the data is appended
    // separately.
    octstr_set_char(b, 2, len & 0xFF);
    octstr_append_data(b, data.data(), static_cast<long>(data.size()));
    send_for_call(s, BRIX_CTRL, b);
}

void h_set_value(proc_brix_server *s, const event_proc_hu_ctrl *req)
{
    log_debug("setdisplayvalue called");
    unsigned index = static_cast<unsigned>(req->index);
    unsigned value = static_cast<unsigned>(req->value);
    if (index == LOOKUP_ECU_NAME || index == LOOKUP_FLASH_CONDITION) {
        unsigned max = index == LOOKUP_ECU_NAME ? ecu_names : flash_conditions;
        // Indexes count from 0, so the maximum itself is already out of range; a negative value
        // turned unsigned fails as well. A refused value leaves the stored index unchanged.
        if (value >= max) {
            answer(s, HU_SET_DISPLAY_VALUE_ERROR);
            return;
        }
        if (index == LOOKUP_ECU_NAME)
            s->cur_ecu_index = static_cast<uint8_t>(value);
        else
            s->cur_condition_index = static_cast<uint8_t>(value);
        answer(s, HU_SUCCESS);
        return;
    }
    log_debug("lookup list index : %d, item index : %d", static_cast<int>(index), static_cast<int>(value));
    // The lookup number itself is unknown, which has its own error code, apart from that of a bad
    // value.
    answer(s, HU_SET_DISPLAY_PARAMETER_ERROR);
}

void h_read_response(proc_brix_server *s, const event_proc_hu_ctrl *)
{
    log_debug("readResponse called");
    answer(s, s->hu_response);
}

void h_read_option(proc_brix_server *s, const event_proc_hu_ctrl *)
{
    log_debug("readOption called");
    log_debug("send [Read Option] to dbus-server [%d]", s->hu_option);
    answer(s, s->hu_option);
    // An option is handed out once. Later reads return 0 until the head unit reports again.
    s->hu_option = 0;
    log_debug("[hu_option] reset to %d", s->hu_option);
}

// The display index answered by a BRIX_CTRL function; -1 for none.
int display_of_func(unsigned func)
{
    // Skips the rows whose function does not identify them: 1, 2 and 3 share theirs, and 8 sends
    // no frame. So 0x0702 gives 12 and 0x0701 gives 18, while 0xFF00 and 0x0102 give -1 and are
    // settled in brix_handle_ctrl.
    for (int i = 0; i < 21; i++)
        if (i != 8 && i != 1 && i != 2 && i != 3 && display_rows[i].func == func)
            return i;
    return -1;
}

// The case values are decimal: 21 here is not the 0x21 that startUpdate's reply uses, which
// brix_handle_ctrl treats before this result is sent on.
int result_of(int resp_value)
{
    switch (resp_value) {
    case 0:
        return HU_SUCCESS;
    case 4:
        return HU_BUSY;
    case 17:
        return HU_INSUFFICIENT_DISK_SPACE;
    case 21:
        return HU_FILE_NOT_FOUND;
    default:
        return HU_UNKNOWN_ERROR;
    }
}

}  // namespace

const hu_ctrl_handler_ctx hu_ctrl_handler_ctxs[13] = {
    {HU_GETVERSION, h_get_version},      {HU_SENDFILE, h_send_file},
    {HU_READYFORUPDATE, h_ready_for_update}, {HU_STARTUPDATE, h_start_update},
    {HU_UPDATERUNNING, h_update_running}, {HU_UPDATEFINISHED, h_update_finished},
    {HU_DISPLAY, h_display},             {HU_DISPLAYLISTSTART, h_list_start},
    {HU_DISPLAYLISTADD, h_list_add},     {HU_DISPLAYLISTSHOW, h_list_show},
    {HU_SETDISPLAYVALUE, h_set_value},   {HU_READRESPONSE, h_read_response},
    {HU_READOPTION, h_read_option},
};

void brix_server_set_file_dir(const char *dir)
{
    // Keeps the pointer and not a copy, so the caller's text must outlive its use. Null goes back
    // to the default.
    file_dir = dir ? dir : "/extdata/ecu/";
}

// Puts the display state back to its start. Waiting calls are forgotten without an answer, so any
// that need one must be answered first.
void brix_hmi_reset(proc_brix_server *s)
{
    s->cur_ecu_index = 0;
    s->cur_condition_index = 0;
    s->last_API_index = 0;
    s->last_msg_index = 0;
    s->req_not_answered = 0;
    s->ver_not_answered = 0;
    s->cur_screen_id = 0;
    s->is_brix_busy = 0;
    // Before any update these two look opposed but agree: nothing is running, and no result has
    // come in yet.
    s->hu_update_state = HU_UPDATE_FINISHED;
    s->hu_update_finished = HU_UPDATE_STILL_RUNNING;
    s->hu_ready_state = NOT_READY_FOR_UPDATE;
    s->hu_option = 0;
    s->hu_response = 0;
    s->ota_under_process = 0;
    memset(DisplayList, 0, sizeof DisplayList);
    memset(DisplayListAddPoint, 0, sizeof DisplayListAddPoint);
    // A screen number read from a frame is never negative, so the first report after a reset is
    // not taken for a repeat.
    last_screen = -1;
    last_option = -1;
    prev_api = 0;
    prev_index = 0;
}

void brix_hu_ctrl(proc_brix_server *s, const event_proc_hu_ctrl *e)
{
    log_debug("HU ctrl event recved");
    // Tested before the operating state, so a call can be given up even when other calls are being
    // ignored.
    if (e->API_index == HU_CTRL_WITHDRAWN) {
        brix_hmi_withdrawn(s, e->index == HU_GETVERSION);
        return;
    }
    if (s->hu_in_operation != 1 || s->app_in_operation != 0) {
        log_debug("app in operation, do not deal with HU ctrl cmd in brix-server");
        return;
    }
    const hu_ctrl_handler_ctx *row =
        static_cast<const hu_ctrl_handler_ctx *>(hashlist_find_int(s->hu_ctrl_handler_hl, e->API_index));
    if (!row) {
        log_debug("Unknown HU ctrl cmd recved!");
        return;
    }
    // getVersion waits on its own: the call waiting beside it keeps its
    // place, its answer and the pattern of the calls before it.
    if (row->API_index == HU_GETVERSION) {
        // Must be set before the handler runs, because an answer is dropped while no call is
        // marked as waiting.
        s->ver_not_answered = 1;
        row->handler(s, e);
        return;
    }
    // The D-Bus server sends a call of this kind only once the last one
    // was answered or given up: never left waiting unseen.
    if (s->req_not_answered)
        log_warning("update-display call %d still waited, call %d takes its place", s->last_API_index,
                    row->API_index);
    s->req_not_answered = 1;
    // cur_req owns its string. The old one is freed, the event is copied field by field, and the
    // borrowed pointer is at once replaced by a duplicate, so handlers do not depend on the
    // event's lifetime.
    octstr_destroy(s->cur_req.os);
    s->cur_req = *e;
    s->cur_req.os = octstr_duplicate(e->os);
    // Saved before last_API_index and last_msg_index are overwritten below; after_lookup depends
    // on this order.
    prev_api = s->last_API_index;
    prev_index = s->last_msg_index;
    // Recorded before the handler runs: a link lost while sending answers this call.
    bool has_index = row->API_index == HU_DISPLAY || (row->API_index >= HU_DISPLAYLISTSTART &&
                                                      row->API_index <= HU_SETDISPLAYVALUE);
    s->last_API_index = static_cast<uint8_t>(row->API_index);
    // Calls without an index record 0, which is also the index brix_handle_ctrl expects for
    // sendFile and startUpdate replies.
    s->last_msg_index = has_index ? static_cast<uint8_t>(e->index) : 0;
    row->handler(s, &s->cur_req);
}

void resp_to_dbus_server(proc_brix_server *s, int API_index, int msg_index, int result)
{
    if (!s->req_not_answered) {
        log_debug("no request to be answered");
        return;
    }
    // Cleared as the answer goes out, so a call gets one answer however many paths try to give it.
    s->req_not_answered = 0;
    event_proc_hu_ret r{};
    r.API_index = API_index;
    r.msg_index = msg_index;
    r.result = result;
    proc_event_post<EVENT_PROC_HU_RET>(s, r);
    log_debug("response sent to dbus_server");
}

void resp_version_to_dbus_server(proc_brix_server *s, int result, const octstr *os)
{
    if (!s->ver_not_answered) {
        log_debug("no request to be answered");
        return;
    }
    s->ver_not_answered = 0;
    event_proc_hu_version_ret r{};
    r.result = result;
    // The event gets its own copy, freed after the post, while the frame body passed in stays with
    // the caller.
    r.os = octstr_duplicate(os);
    proc_event_post<EVENT_PROC_HU_VERSION_RET>(s, r);
    octstr_destroy(r.os);
    log_debug("response sent to dbus_server");
}

void brix_hmi_link_lost(proc_brix_server *s)
{
    // The two waits are independent, so one lost link may have to answer two calls.
    if (s->ver_not_answered)
        resp_version_to_dbus_server(s, HU_HEADUNIT_NOT_CONNECTED, nullptr);
    if (s->req_not_answered)
        answer(s, HU_HEADUNIT_NOT_CONNECTED);
}

void brix_hmi_withdrawn(proc_brix_server *s, bool version)
{
    uint8_t *waits = version ? &s->ver_not_answered : &s->req_not_answered;
    // The answer went out before the withdrawal came in, so there is nothing to give up and the
    // link stays up.
    if (!*waits)
        return;
    // Answered -1 by the D-Bus server already. The head unit's answer may
    // still come, and nothing in it would tell it from a later call's of the
    // same function: the call is given up and the link ends, so that the head
    // unit links again with nothing of this stream (a call waiting beside it
    // is answered -1 as at any link loss).
    *waits = 0;
    log_warning("update-display call %d given up unanswered, brix link closed",
                version ? static_cast<int>(HU_GETVERSION) : s->last_API_index);
    // The wait is cleared before the link is closed, so brix_hmi_link_lost cannot answer the
    // withdrawn call a second time. The socket test also covers a link that is open but not yet
    // marked connected.
    if (s->is_brix_connected || s->client_sock >= 0)
        brix_link_err(s);
}

// ------------------------------------------------------------ the head unit's frames

void brix_handle_ask_version(proc_brix_server *s, const brix_msg *m)
{
    if (!s->ver_not_answered) {
        log_debug("uexpected version report from HU, [last_API_index] = [%d]", s->last_API_index);
        return;
    }
    log_debug("handle ask_version response");
    // An empty body carries no version, so the call fails instead of returning an empty text.
    if (octstr_len(m->body) > 0)
        resp_version_to_dbus_server(s, HU_SUCCESS, m->body);
    else
        resp_version_to_dbus_server(s, HU_UNKNOWN_ERROR, nullptr);
}

void brix_handle_send_update_pack(proc_brix_server *s, const brix_msg *m)
{
    if (s->last_API_index != HU_SENDFILE) {
        log_debug("unexpected send package resp from HU, [last_API_index] = [%d]", s->last_API_index);
        return;
    }
    log_debug("handle send_update_pack response");
    // A first byte of 0 means the head unit took the file name. Any other value, or an empty body,
    // counts as a failure and is also what readyForUpdate will then return.
    if (octstr_len(m->body) > 0 && octstr_get_u8(m->body, 0) == 0) {
        s->hu_ready_state = 1;
        log_debug("send file name success, [hu_ready_state] turns to %d", s->hu_ready_state);
        answer(s, HU_SUCCESS);
    } else {
        s->hu_ready_state = PRODUCE_UPDATE_FILE_ERROR;
        log_debug("send file name failed, [hu_ready_state] turns to %d", s->hu_ready_state);
        answer(s, HU_UNKNOWN_ERROR);
    }
}

void brix_handle_ctrl(proc_brix_server *s, const brix_msg *m)
{
    log_debug("handle brix_ctrl response");
    // The value is the fourth byte, after the function and the length: 05 01 01 21 is function
    // 0x0501 with value 0x21.
    if (octstr_len(m->body) <= 3) {
        log_debug("resp message not long enough");
        return;
    }
    unsigned func = static_cast<unsigned>(octstr_get_u16(m->body, 0));
    int resp_value = octstr_get_u8(m->body, 3);
    log_debug("function ID : %04X, response value : %02X", func, resp_value);
    int api = -1, index = 0;
    // Functions that identify one display are settled by the table. The shared ones are told apart
    // below by the call made last.
    int disp = display_of_func(func);
    if (disp >= 0) {
        api = HU_DISPLAY;
        index = disp;
    } else if (func == 0xFF00) {
        if (!(s->last_API_index == HU_DISPLAY && (s->last_msg_index == 1 || s->last_msg_index == 2))) {
            log_warning("API call not follow pattern");
            return;
        }
        api = HU_DISPLAY;
        // The reply is the same for displays 1 and 2, so the index has to come from the call.
        index = s->last_msg_index;
    } else if (func == 0x0102) {
        // 0x0102 answers both display 3 and the ECU name list. It is taken for the list unless
        // display 3 was the last call.
        if (s->last_API_index == HU_DISPLAY && s->last_msg_index == 3) {
            api = HU_DISPLAY;
            index = 3;
        } else {
            api = HU_DISPLAYLISTSHOW;
            index = ECU_NAME_LIST;
        }
    } else if (func == 0x0601 || func == 0x0301 || func == 0x0103) {
        api = HU_DISPLAYLISTSHOW;
        index = func == 0x0601 ? BOOKING_LIST : func == 0x0301 ? CONDITIONS_NOT_MET_LIST : NEW_SW_VERSION;
    } else if (func == 0x0201) {
        api = HU_SENDFILE;
    } else if (func == 0x0501) {
        api = HU_STARTUPDATE;
    } else if (func == 0x0401) {
        return;
    } else {
        log_debug("invalid brix response recieved");
        return;
    }
    // A late answer must not answer the next call of the same kind.
    if (s->last_API_index != api || s->last_msg_index != index) {
        log_warning("unexpexted response from HU, [last_API_index] = [%d], [HU_ret_index] = [%d]",
                    s->last_API_index, api);
        return;
    }
    int result = result_of(resp_value);
    // 0x21 means the update has been taken on, which result_of would turn into an error. The call
    // succeeds now, and the timer guards the wait for state report 8 or 9.
    if (api == HU_STARTUPDATE && resp_value == 0x21) {
        log_debug("HU begin to update, wait for result");
        result = HU_SUCCESS;
        sys_timer_start(s->hu_update_timer, hu_update_ms);
        s->hu_ready_state = 1;
        s->hu_update_state = HU_UPDATE_RUNNING;
    }
    // A reply to display 0 opens the OTA process. The call must still be waiting, so a repeated
    // reply cannot open it again after it has ended.
    if (func == 0x0100 && !s->ota_under_process && s->req_not_answered) {
        log_info("HU begin ota-hmi process");
        s->ota_under_process = 1;
    }
    log_debug("EVENT_PROC_HU_RET sent : %d  %d", api, result);
    resp_to_dbus_server(s, api, index, result);
}

void brix_handle_stat_report(proc_brix_server *s, const brix_msg *m)
{
    bool has_body = octstr_len(m->body) > 0;
    if (has_body) {
        int id = octstr_get_u8(m->body, 0);
        log_debug("BRIX state report ID : 0x%X", id);
        switch (id) {
        case 1:
            s->is_brix_busy = 1;
            break;
        case 2:
            s->is_brix_busy = 0;
            break;
        case 3:
            s->hu_ready_state = READY_FOR_UPDATE;
            log_debug("[hu_ready_state] turn to %d", s->hu_ready_state);
            break;
        // Four different report numbers lead to the same file error, which readyForUpdate returns.
        case 4:
        case 5:
        case 6:
        case 7:
            s->hu_ready_state = PRODUCE_UPDATE_FILE_ERROR;
            log_debug("[hu_ready_state] turn to %d", s->hu_ready_state);
            break;
        case 8:
            log_debug("HU update succeeded");
            // Stopped first, or the timer would later replace this result with an unknown error.
            sys_timer_stop(s->hu_update_timer);
            s->hu_update_state = HU_UPDATE_FINISHED;
            s->hu_update_finished = HU_UPDATE_SUCCESS;
            break;
        case 9:
            log_debug("HU update failed");
            sys_timer_stop(s->hu_update_timer);
            s->hu_update_state = HU_ERROR_DURING_UPDATE;
            s->hu_update_finished = HU_ERROR_DURING_UPDATE;
            break;
        case 10:
            break;
        case 11:
            log_debug("HU reports HU_PASS_THROUGH");
            // Taken only while screen 3 is shown and no option is waiting, so it cannot replace a
            // button the user has already pressed.
            if (s->cur_screen_id == 3 && s->hu_option == 0)
                s->hu_option = HU_PASS_THROUGH;
            break;
        default:
            log_warning("report stat not defined, no need to handle");
            break;
        }
    }
    octstr *ack = octstr_create(nullptr, 0);
    // Every report is acknowledged, undefined numbers included: 0 if it had a body, 1 if it was
    // empty.
    octstr_append_char(ack, has_body ? 0 : 1);
    brix_send_cmd(s, BRIX_STAT_REPORT, ack);
}

void brix_handle_option_report(proc_brix_server *s, const brix_msg *m)
{
    log_debug("handle brix option report");
    if (octstr_len(m->body) < 5) {
        log_debug("resp message not long enough");
        return;
    }
    // The screen is byte 0, the option bytes 2 and 3, and the delay time byte 4. Byte 1 is not
    // used but goes back in the acknowledgement.
    int screen = octstr_get_u8(m->body, 0);
    int option = octstr_get_u16(m->body, 2);
    int time_opt = octstr_get_u8(m->body, 4);
    log_debug("screen id : %d, report option : 0x%04X", screen, option);
    // Stays 0 for a report from another screen or a repeat: these are acknowledged as good but
    // change nothing.
    int result = 0;
    bool full = false;
    if (screen > 11) {
        log_debug("invalid screen ID");
        result = 1;
    } else if (screen != s->cur_screen_id) {
        log_debug("app report screen does not match");
        log_debug("report screen : [%04X], display screen : [%04X]", screen, s->cur_screen_id);
    } else if (screen == last_screen && last_option != 0) {
        // a repeated report
    } else {
        // Once a screen has reported an option other than 0, its further reports are skipped until
        // another screen has been handled. Option 0 does not block: 0 followed by 1 on the same
        // screen are both handled.
        full = true;
        int before = s->hu_option;
        // The stored code joins the button and the screen, so option 2 on screen 4 gives
        // HU_NEXT_BUTTON + 4. A timeout counts downwards instead, as HU_TIMEOUT - screen.
        if (option == 0)
            log_debug("user no action, wait");
        else if (option == 1)
            s->hu_option = HU_PREVIOUS_BUTTON + screen;
        else if (option == 2 || option == 3 || option == 5 || option == 6)
            s->hu_option = HU_NEXT_BUTTON + screen;
        else if (option == 4)
            s->hu_option = HU_OTHER_BUTTON + screen;
        else if (option == 7) {
            log_debug("user no action for 30 seconds, timeout");
            s->hu_option = HU_TIMEOUT - screen;
        } else {
            result = 1;
            s->hu_option = HU_UNKNOWN_ERROR;
        }
        // On the booking screen option 5 picks a delay, so the button code set just above is
        // replaced by the choice, by an error, or by the option held before.
        if (screen == 6 && option == 5) {
            if (time_opt == 0) {
                log_debug("invalid delay time choice, ignore");
                s->hu_option = before;
            } else {
                int pos = -1;
                for (int i = 0; i < DisplayListAddPoint[BOOKING_LIST] && pos < 0; i++)
                    if (DisplayList[BOOKING_LIST][i][0] == time_opt)
                        pos = i;
                if (pos >= 0) {
                    // The answer is the place in the booking list counted from 1, since 0 means no
                    // option. With bookings 1, 3 and 8, a reported 3 gives 2; of equal entries the
                    // first counts.
                    s->hu_option = pos + 1;
                    log_debug("user choose to delay update, ota-hmi finishes");
                    s->ota_under_process = 0;
                } else {
                    result = 1;
                    s->hu_option = HU_UNKNOWN_ERROR;
                }
            }
        }
        if (option != 0) {
            log_debug("[hu_option] turns to %d", s->hu_option);
            log_debug("option sent : screen_id : %d, result : %d", screen, result);
            // Any action on the closing screens 8 to 10, a timeout included, ends the OTA process.
            if (screen >= 8 && screen <= 10) {
                log_debug("ota process finished");
                s->ota_under_process = 0;
            }
        }
    }
    if (full) {
        last_screen = screen;
        last_option = option;
    }
    // The acknowledgement repeats the first two bytes of the report and adds the result: 06 00 00
    // 05 03 with a known booking is answered by 06 00 00.
    octstr *ack = octstr_copy(m->body, 0, 2);
    octstr_append_char(ack, result);
    brix_send_cmd(s, BRIX_OPTION_REPORT, ack);
}

void brix_hu_update_timer_handler(void *data)
{
    // The timer's data must be the proc itself, as it is cast back without a check.
    proc_brix_server *s = static_cast<proc_brix_server *>(data);
    log_debug("wait for HU update result timeout");
    // Runs when neither state report 8 nor 9 stopped the timer in time. Both states are set, so
    // updateRunning and updateFinished agree that the outcome is unknown.
    s->hu_update_state = HU_UNKNOWN_ERROR;
    s->hu_update_finished = HU_UNKNOWN_ERROR;
}
