// Fuzz target: the phone app's comfort controls through the phone-app
// server, each request a POST of the authenticated user on a connection of
// its own (fuzz_http_server.h). Byte 0 of the input and the next ones set the
// state the vehicle last reported (one feedback per item, the temperatures
// among chosen values); then each step is an air-conditioner or light
// request (type and state from the input, or parameters of the input's own
// text), a feedback of the vehicle, a tick of the feedback watch, or CAN
// communication switched off or on by a tester.
//
// What must hold: one answer per request; a comfort frame only from a known
// row, and for a request of given parameters exactly the frame, the answer
// and the feedback watch that row gives for the state last reported (a
// model of the rows kept here); no frame with a refusal or while CAN
// communication is off; a missed-feedback report only for a command still
// waiting for its feedback, once.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_http_server.h"
#include "local/http_server/http_server.h"
#include "runtime/event_catalogue.h"

namespace {

using frame = std::vector<uint8_t>;

[[noreturn]] void wrong(const char *what, int type = -1, int state = -1)
{
    fprintf(stderr, "http_comfort: %s (type %d, state %d)\n", what, type, state);
    abort();
}

// ------------------------------------------------------------ what is posted

std::vector<std::pair<int, frame>> frames;  // 1 or 2, the bytes
std::vector<int> reports;                   // missed feedback, by type

void on_frame1(event *e, void *)
{
    const auto *d = reinterpret_cast<const uint8_t *>(reinterpret_cast<event_app_vyk_siglight_blink *>(e)->data);
    frames.push_back({1, frame(d, d + 8)});
}

void on_frame2(event *e, void *)
{
    const auto *d = reinterpret_cast<const uint8_t *>(reinterpret_cast<event_app_vyk_ac_ctrl *>(e)->data);
    frames.push_back({2, frame(d, d + 8)});
}

void on_report(event *e, void *)
{
    reports.push_back(reinterpret_cast<event_app_sdcv_report *>(e)->type);
}

// ------------------------------------------------------------ the rows' model

// The state last reported, as the vehicle gave it.
struct reported {
    uint8_t v[16];
    double ac_temp, park_temp;
};

reported st;
std::set<int> watched;  // commands waiting for their feedback
bool can_off;

const frame rest1 = {0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const frame rest2(8, 0xFF);

frame bits(frame f, int byte, int shift, int width, unsigned v)
{
    unsigned mask = ((1u << width) - 1u) << shift;
    f[static_cast<size_t>(byte)] =
        static_cast<uint8_t>((f[static_cast<size_t>(byte)] & ~mask) | ((v << shift) & mask));
    return f;
}

frame temp(int byte, double celsius)
{
    frame f = rest2;
    unsigned v = static_cast<unsigned>((celsius + 273.0) * 32.0) & 0xFFFF;
    f[static_cast<size_t>(byte)] = static_cast<uint8_t>(v & 0xFF);
    f[static_cast<size_t>(byte) + 1] = static_cast<uint8_t>(v >> 8);
    return f;
}

struct expect {
    int result;    // 100 or 101
    int frame_no;  // 0: none
    frame bytes;
    int watch;
};

const expect refused = {OPERATION_FAILED, 0, {}, -1};
const expect noop = {OPERATION_SUCCEED, 0, {}, -1};

expect sets(int no, frame f, int watch)
{
    return {OPERATION_SUCCEED, no, std::move(f), watch};
}

// An on/off row: field at (byte, shift) of frame no.
expect on_off(int type, int state, uint8_t stored, int no, int byte, int shift)
{
    const frame &r = no == 1 ? rest1 : rest2;
    if (state == ON_STATE)
        return stored == 1 ? noop : sets(no, bits(r, byte, shift, 2, 1), type);
    if (state == OFF_STATE)
        return stored == 0 ? noop : sets(no, bits(r, byte, shift, 2, 0), type);
    return refused;
}

// A step of a level between lo and hi, 4 bits at (byte, shift) of frame 1.
expect step(int type, int state, int up, int down, uint8_t stored, int lo, int hi, int byte, int shift)
{
    if (state == up)
        return stored >= lo && stored <= hi - 1 ? sets(1, bits(rest1, byte, shift, 4, stored + 1u), type)
                                                : refused;
    if (state == down)
        return stored >= lo + 1 && stored <= hi ? sets(1, bits(rest1, byte, shift, 4, stored - 1u), type)
                                                : refused;
    return refused;
}

expect temp_step(int type, int state, double stored, int byte)
{
    if (state == TEMP_UP)
        return stored >= 17.0 && stored <= 32.5 ? sets(2, temp(byte, stored + 0.5), type) : refused;
    if (state == TEMP_DOWN)
        return stored >= 17.5 && stored <= 33.0 ? sets(2, temp(byte, stored - 0.5), type) : refused;
    return refused;
}

expect air_row(int type, int state)
{
    const uint8_t *v = st.v;
    switch (type) {
    case AC_ON_OFF_TYPE: return on_off(type, state, v[AC_ON_OFF_TYPE], 1, 2, 2);
    case AC_MODE_TYPE:
        if (state < 0 || state > 3)
            return refused;
        return v[AC_MODE_TYPE] == state ? noop : sets(1, bits(rest1, 2, 4, 4, unsigned(state)), type);
    case AC_LEVEL_TYPE: return step(type, state, LEVEL_UP, LEVEL_DOWN, v[AC_LEVEL_TYPE], 1, 13, 3, 2);
    case AC_TEMP_TYPE: return temp_step(type, state, st.ac_temp, 0);
    case AC_CYCLE_TYPE:
        if (state == OUTER_STATE)
            return v[AC_CYCLE_TYPE] == 1 ? noop : sets(1, bits(rest1, 4, 0, 2, 1), type);
        if (state == INNER_STATE)
            return v[AC_CYCLE_TYPE] == 0 ? noop : sets(1, bits(rest1, 4, 0, 2, 0), type);
        return refused;
    case AC_COMPRESSOR_ON_OFF_TYPE: return on_off(type, state, v[AC_COMPRESSOR_ON_OFF_TYPE], 1, 3, 6);
    case AC_AUTO_ON_OFF_TYPE: return on_off(type, state, v[AC_AUTO_ON_OFF_TYPE], 1, 3, 0);
    case DEFROST_ON_OFF_TYPE:
        // defrost shows in the mode, and its feedback comes as the mode's
        if (state == ON_STATE)
            return v[AC_MODE_TYPE] == 4 ? noop : sets(1, bits(rest1, 2, 4, 4, 4), AC_MODE_TYPE);
        if (state == OFF_STATE)
            return v[AC_MODE_TYPE] != 4 ? noop : sets(1, bits(rest1, 2, 4, 4, 5), AC_MODE_TYPE);
        return refused;
    case WARM_ON_OFF_TYPE: return on_off(type, state, v[WARM_ON_OFF_TYPE], 1, 1, 2);
    case WARM_TEMP_TYPE: return step(type, state, 1, 0, v[WARM_TEMP_TYPE], 1, 7, 1, 4);
    case PARK_AC_ON_OFF_TYPE: return on_off(type, state, v[PARK_AC_ON_OFF_TYPE], 1, 4, 2);
    case PARK_AC_TEMP_TYPE: return temp_step(type, state, st.park_temp, 2);
    case PARK_AC_LEVEL_TYPE: return step(type, state, LEVEL_UP, LEVEL_DOWN, v[PARK_AC_LEVEL_TYPE], 1, 13, 4, 4);
    case PARK_AC_AUTO_ON_OFF_TYPE: return on_off(type, state, v[PARK_AC_AUTO_ON_OFF_TYPE], 2, 4, 2);
    default: return refused;  // ventilation, the asked temperature, unknown types
    }
}

expect light_row(int type)
{
    static const int shift[] = {0, 2, 4};
    frame f = type >= 0 && type <= 2 ? bits(rest1, 0, shift[type], 2, 1) : rest1;
    return {OPERATION_SUCCEED, 1, f, -1};
}

// Every frame some row can give: the reset frame with one field set.
bool known_frame(int no, const frame &f)
{
    if (no == 1) {
        if (f == rest1)
            return true;
        static const int fields[][3] = {{0, 0, 2}, {0, 2, 2}, {0, 4, 2}, {1, 2, 2}, {1, 4, 4}, {2, 2, 2},
                                        {2, 4, 4}, {3, 0, 2}, {3, 2, 4}, {3, 6, 2}, {4, 0, 2}, {4, 2, 2},
                                        {4, 4, 4}};
        for (const auto &fd : fields)
            for (unsigned v = 0; v < (1u << fd[2]); v++)
                if (bits(rest1, fd[0], fd[1], fd[2], v) == f && (fd[0] != 0 || v == 1))
                    return true;
        return false;
    }
    for (unsigned v = 0; v < 4; v++)
        if (bits(rest2, 4, 2, 2, v) == f)
            return true;
    for (int byte : {0, 2}) {
        frame g = f;
        g[static_cast<size_t>(byte)] = g[static_cast<size_t>(byte) + 1] = 0xFF;
        unsigned code = f[static_cast<size_t>(byte)] | f[static_cast<size_t>(byte) + 1] << 8;
        // 16.5 to 33.5 degrees
        if (g == rest2 && code >= 9264 && code <= 9808)
            return true;
    }
    return false;
}

// ------------------------------------------------------------ the steps

int result_of(const std::string &json)
{
    cJSON *r = cJSON_Parse(json.c_str());
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(r, "result");
    int v = cJSON_IsNumber(m) ? m->valueint : -1;
    cJSON_Delete(r);
    return v;
}

void take_reports()
{
    for (int t : reports) {
        if (!watched.count(t))
            wrong("a missed feedback of no command waiting", t);
        watched.erase(t);
    }
    reports.clear();
}

// One request; the parameters' type and state when they are known.
void request(bool air, const std::string &params, bool known, int type, int state)
{
    frames.clear();
    std::string body = fuzz_http::exchange(air ? "/QJ5/rest/user/controlAirConditioner" : "/QJ4/rest/user/controlBCM",
                                           fuzz_http::user_body(params));
    fuzz_http::pump();
    int result = result_of(body);
    if (result < 0)
        wrong("no answer", type, state);
    if (frames.size() > 1)
        wrong("more than one frame for one request", type, state);
    for (const auto &f : frames)
        if (!known_frame(f.first, f.second))
            wrong("a frame of no row", type, state);
    if (!frames.empty() && (result != OPERATION_SUCCEED || can_off))
        wrong("a frame with a refusal or while CAN communication is off", type, state);
    if (!known) {
        if (result != OPERATION_SUCCEED && result != OPERATION_FAILED && result != ARGUMENTS_FEW)
            wrong("an answer of no row", type, state);
        // a command the model cannot tell: its watch is unknown, so is
        // every report after it
        if (!frames.empty())
            for (int t = 0; t < AC_CTRL_TYPE_NUM; t++)
                watched.insert(t);
        take_reports();
        return;
    }
    expect e = air ? air_row(type, state) : light_row(type);
    if (e.frame_no && can_off)
        e = refused;
    if (result != e.result)
        wrong("not the row's answer", type, state);
    if ((e.frame_no != 0) != !frames.empty())
        wrong(e.frame_no ? "no frame for the row" : "a frame where the row has none", type, state);
    if (e.frame_no && (frames[0].first != e.frame_no || frames[0].second != e.bytes))
        wrong("not the row's frame", type, state);
    // the watch may have run out while the request was served
    if (e.watch >= 0)
        watched.insert(e.watch);
    take_reports();
}

void feedback(int item, uint8_t data, double value)
{
    event_app_ac_info r{};
    r.item = static_cast<ac_type>(item);
    r.data = data;
    r.value = value;
    event_post<EVENT_APP_AC_INFO>(r);
    fuzz_http::pump();
    take_reports();
    if (item < 0 || item >= AC_CTRL_TYPE_NUM)
        return;
    if (item == AC_TEMP_TYPE)
        st.ac_temp = value;
    else if (item == PARK_AC_TEMP_TYPE)
        st.park_temp = value;
    else if (item != DEFROST_ON_OFF_TYPE && item != ASK_TEMP_TYPE)
        st.v[item] = data;
    watched.erase(item);
}

double temp_of(fuzz::reader &in)
{
    static const double temps[] = {24.0, 17.0, 17.5, 32.5, 32.75, 33.0, 16.5, 20.25, NAN, INFINITY, -40.0, 1e10};
    uint8_t c = in.u8();
    if (c < 0xF0)
        return temps[c % 12];
    double d;
    uint64_t bitsv = static_cast<uint64_t>(in.u32()) << 32 | in.u32();
    memcpy(&d, &bitsv, sizeof d);
    return d;
}

void comm_ctl(bool off)
{
    event_proc_can_commctl r{};
    r.disable_tx_rx = off;
    event_post<EVENT_PROC_CAN_COMM_CTL>(r);
    fuzz_http::pump();
    can_off = off;
}

void setup()
{
    fuzz_http::serve("<config><key name=\"remote_control_timeout\">1</key></config>");
    event_register(EVENT_APP_VYK_SIGLIGHT_BLINK, on_frame1, nullptr);
    event_register(EVENT_APP_VYK_AC_CTRL, on_frame2, nullptr);
    event_register(EVENT_APP_SDCV_REPORT, on_report, nullptr);
}

int small_int(fuzz::reader &in, int lo, int span)
{
    uint8_t b = in.u8();
    if (b == 0xFF)
        return static_cast<int>(in.u32());
    return lo + b % span;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    fuzz::reader in{data, size};
    comm_ctl(false);
    // the vehicle's last report of every item; every watch ends
    for (int item = 0; item < AC_CTRL_TYPE_NUM; item++) {
        bool t = item == AC_TEMP_TYPE || item == PARK_AC_TEMP_TYPE;
        double value = t ? temp_of(in) : 0;
        feedback(item, t ? 0 : in.u8(), value);
    }
    if (!watched.empty())
        abort();
    while (in.n > 0) {
        uint8_t op = in.u8();
        switch (op % 8) {
        case 0:
        case 1:
        case 2: {
            int type = small_int(in, -1, 18), state = small_int(in, -1, 6);
            std::string params = "{\"type\":" + std::to_string(type) + ",\"state\":" + std::to_string(state) + "}";
            request(op % 8 != 2, params, true, type, state);
            break;
        }
        case 3:
            // parameters of the input's own text
            request(op & 0x10, in.bytes(64), false, -1, -1);
            break;
        case 4: {
            int item = in.u8() % 18;
            uint8_t d = in.u8();
            feedback(item, d, temp_of(in));
            break;
        }
        case 5:
        case 6:
            // a tick of the watch, as its timer gives it
            httpServer_timeout_handler(fuzz_http::app().srv);
            take_reports();
            break;
        default:
            comm_ctl(in.u8() & 1);
            break;
        }
    }
    comm_ctl(false);
    return 0;
}
