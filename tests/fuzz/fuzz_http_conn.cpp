// The phone-app server's connections over any input: the server listens on
// 127.0.0.1 and the input is a script of connections opened, written (raw
// bytes, or whole POSTs split at random points, a user's parameters
// encrypted under the session key), half-closed, closed and read, the head
// unit's answers to near controls and the OTA client's calls to the update
// display; the server's loop runs after each step. Never more than 16
// connections, a held poll always belongs to a connection still waiting,
// and what a connection receives before the server closes it is nothing or
// one whole answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hashlist.h"
#include "base/octstr.h"
#include "fuzz_http_server.h"
#include "local/http_server/http_server.h"
#include "runtime/event_catalogue.h"

namespace {

using fuzz_http::check_answer;
using fuzz_http::connect_server;
using fuzz_http::drain;
using fuzz_http::post;
using fuzz_http::pump;
using fuzz_http::send_bytes;

const int slots = 20;  // more than the server's bound

std::vector<int> near_serials;

void near_ctrl(event *e, void *)
{
    near_serials.push_back(reinterpret_cast<event_proc_near_ctrl *>(e)->sock);
}

void setup()
{
    fuzz_http::serve();
    event_register(EVENT_PROC_NEAR_CTRL, near_ctrl, nullptr);
    http_ota_hu_status(0);
}

void check_server()
{
    proc_http_server *srv = fuzz_http::app().srv;
    if (hashlist_size(srv->conns) > 16)
        abort();
    int held = srv->ota_hmi.req_to_reply.socket;
    if (held > 0 && !http_conn_waiting(held))
        abort();
}

const char *const paths[] = {"/rest/appAuth",
                             "/rest/zrAuth",
                             "/rest/login",
                             "/rest/logout",
                             "/rest/releaseControl",
                             "/rest/controlVolume",
                             "/rest/controlSound",
                             "/QJ4/rest/user/controlLCD",
                             "/QJ4/rest/user/controlRadio",
                             "/QJ4/rest/user/controlAudio",
                             "/QJ4/rest/user/controlBCM",
                             "/QJ5/rest/user/controlAirConditioner",
                             "/rest/ota",
                             "/rest/none"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    size_t i = 0;
    auto next = [&]() -> int { return i < size ? data[i++] : 0; };
    auto take = [&](size_t n) {
        n = std::min(n, size - i);
        std::string s(reinterpret_cast<const char *>(data + i), n);
        i += n;
        return s;
    };
    int fds[slots];
    std::string got[slots];
    for (int &fd : fds)
        fd = -1;
    auto finish = [&](int k) {
        // read what is there before letting go
        if (drain(fds[k], &got[k]) == 1)
            check_answer(got[k]);
        close(fds[k]);
        fds[k] = -1;
        got[k].clear();
    };
    while (i < size) {
        int op = next();
        int k = next() % slots;
        switch (op % 8) {
        case 0:
            if (fds[k] >= 0)
                finish(k);
            fds[k] = connect_server();
            break;
        case 1: {
            // raw bytes
            size_t n = static_cast<size_t>(next()) | static_cast<size_t>(next()) << 8;
            std::string b = take(n);
            if (fds[k] >= 0)
                send_bytes(fds[k], b);
            break;
        }
        case 2: {
            // a whole request, split at up to three points
            const char *path = paths[next() % (sizeof paths / sizeof paths[0])];
            int kind = next();
            size_t n = static_cast<size_t>(next()) | static_cast<size_t>(next()) << 8;
            std::string payload = take(n);
            std::string body = payload;
            if (kind & 1)
                body = fuzz_http::user_body(payload);
            std::string req = post(path, body, kind & 2 ? "GET" : "POST");
            if (fds[k] < 0)
                break;
            size_t at = 0;
            for (int cuts = next() % 4; cuts > 0 && at < req.size(); cuts--) {
                size_t to = at + (req.size() - at) * static_cast<size_t>(next()) / 256;
                send_bytes(fds[k], req.substr(at, to - at));
                at = to;
                pump();
            }
            send_bytes(fds[k], req.substr(at));
            if (kind & 4)
                shutdown(fds[k], SHUT_WR);
            break;
        }
        case 3:
            if (fds[k] >= 0)
                shutdown(fds[k], SHUT_WR);
            break;
        case 4:
            if (fds[k] >= 0)
                finish(k);
            break;
        case 5:
            if (fds[k] >= 0) {
                int r = drain(fds[k], &got[k]);
                if (r == 1)
                    check_answer(got[k]);
                if (r != 0) {
                    close(fds[k]);
                    fds[k] = -1;
                    got[k].clear();
                }
            }
            break;
        case 6:
            // the head unit answers a near control
            if (!near_serials.empty()) {
                event_proc_near_ctrl_ret r{};
                r.sock = near_serials[static_cast<size_t>(k) % near_serials.size()];
                r.opt = next() % 8;
                r.ret = 100 + next() % 2;
                event_post<EVENT_PROC_NEAR_CTRL_RET>(r);
            }
            break;
        default: {
            // a call of the OTA client to the display
            event_proc_hu_ctrl e{};
            e.API_index = 1 + k % 13;
            e.index = next() % 24;
            e.value = next();
            std::string text = take(static_cast<size_t>(next() % 6));
            e.os = octstr_create(text.data(), static_cast<int>(text.size()));
            http_ota_ctrl_handler(&e);
            octstr_destroy(e.os);
            break;
        }
        }
        pump();
        check_server();
    }
    for (int k = 0; k < slots; k++)
        if (fds[k] >= 0)
            finish(k);
    // every near control answered, so no connection waits into the next input
    for (int serial : near_serials) {
        event_proc_near_ctrl_ret r{};
        r.sock = serial;
        r.opt = VOLUME_OP;
        r.ret = 100;
        event_post<EVENT_PROC_NEAR_CTRL_RET>(r);
    }
    near_serials.clear();
    pump();
    check_server();
    return 0;
}
