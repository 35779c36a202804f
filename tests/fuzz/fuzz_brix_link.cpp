// The head-unit link's proc over any input: the input is a script of the
// OTA client's calls, the phone app's near controls, head-unit frames (a
// command byte and a body), raw bytes and lost links, played on one proc
// whose head unit is a socket pair, with the D-Bus server's time-outs. Every
// call and every near control is answered at most once, and none is left
// waiting after a lost link or its deadline; one whose app has gone is given
// up unanswered; none waits while the answer of one given up may still
// come; a deadline or a call timed out with its answer still owed ends the
// link and leaves nothing of its stream; the receive buffer never holds more
// than its bound.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "local/brix_server/brix_server.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"

namespace {

proc_brix_server *srv;
int peer = -1;
int answers;
// near controls by their connection: answers seen, and those left waiting
std::map<int, int> near_answers;
std::set<int> near_waiting;
int next_sock = 1000;

void count(event *, void *)
{
    answers++;
}

void count_near(event *e, void *)
{
    int sock = reinterpret_cast<event_proc_near_ctrl_ret *>(e)->sock;
    if (++near_answers[sock] > 1)
        abort();
    near_waiting.erase(sock);
}

// A lost link answers every near control still waiting.
void check_near_after_loss()
{
    if (srv->near_pending || !near_waiting.empty())
        abort();
}

void setup()
{
    fuzz::runtime();
    proc_module_brix_server_register();
    fuzz::manager_config();
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("brix-server", "brix", "main");
    if (!m || !m->proc)
        abort();
    do_pendings();
    if (rtu_module_prepare(m) != 0)
        abort();
    srv = static_cast<proc_brix_server *>(m->proc);
    event_register(EVENT_PROC_HU_RET, count, nullptr);
    event_register(EVENT_PROC_HU_VERSION_RET, count, nullptr);
    event_register(EVENT_PROC_NEAR_CTRL_RET, count_near, nullptr);
    sys_state.store(SYS_STATE_RUN);
}

void connect_peer()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        abort();
    if (peer >= 0)
        close(peer);
    peer = sv[1];
    srv->client_sock = sv[0];
    srv->is_brix_connected = 1;
}

void drain()
{
    char b[65536];
    while (read(peer, b, sizeof b) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (srv->client_sock < 0)
        connect_peer();
    size_t i = 0;
    auto next = [&]() -> int { return i < size ? data[i++] : 0; };
    int calls = 0;
    answers = 0;
    near_answers.clear();
    near_waiting.clear();
    while (i < size) {
        int op = next();
        if (op >= 0x30 && op < 0x40) {
            // a near control: operation, type, state (out of range included)
            event_proc_near_ctrl e{};
            e.sock = next_sock++;
            e.opt = next() % 8;
            e.type = next() % 8;
            e.state = next() % 8;
            brix_near_ctrl(srv, &e);
            // answered, waiting, or one never answered (the body controller's, the LCD switch)
            if (!near_answers.count(e.sock) && srv->near_pending && srv->http_sock == e.sock)
                near_waiting.insert(e.sock);
        } else if (op < 0x40) {
            // a call: API, index, value, a short text
            event_proc_hu_ctrl e{};
            e.API_index = 1 + op % 13;
            e.index = next();
            e.value = next();
            int n = next() % 8;
            std::string text;
            while (n-- > 0 && i < size)
                text += static_cast<char>(next());
            e.os = octstr_create(text.data(), static_cast<int>(text.size()));
            brix_hu_ctrl(srv, &e);
            octstr_destroy(e.os);
            calls++;
        } else if (op < 0xC0) {
            // a frame of the head unit
            brix_msg m{};
            static const int cmds[] = {LINK_PROBE, BRIX_ASK_VERSION, BRIX_SEND_UPDATE_PACK, MEDIA_CTRL,
                                       BRIX_CTRL, BRIX_OPTION_REPORT, BRIX_STAT_REPORT, 0x55};
            m.header.cmd = static_cast<uint8_t>(cmds[op % 8]);
            int n = next() % 16;
            m.body = octstr_create(nullptr, 0);
            while (n-- > 0 && i < size)
                octstr_append_char(m.body, next());
            octstr *f = brix_msg_pack(&m);
            brix_server_input(srv, octstr_get_cstr(f), octstr_len(f));
            octstr_destroy(f);
            brix_msg_free(&m);
        } else if (op < 0xF0) {
            // raw bytes
            int n = next() % 32;
            std::vector<uint8_t> raw;
            while (n-- > 0 && i < size)
                raw.push_back(static_cast<uint8_t>(next()));
            brix_server_input(srv, raw.data(), static_cast<int>(raw.size()));
        } else if (op < 0xF8) {
            brix_link_err(srv);
            if (srv->req_not_answered || srv->ver_not_answered || octstr_len(srv->data) != 0)
                abort();
            check_near_after_loss();
            connect_peer();
        } else if (op < 0xFC) {
            // the near control's deadline: answered, nothing left waiting, and
            // the link closed when its answer was still owed
            bool owed = srv->near_pending || srv->near_late;
            brix_near_timer_handler(srv);
            if (srv->near_pending || srv->near_late || !near_waiting.empty())
                abort();
            if (owed && (srv->client_sock >= 0 || octstr_len(srv->data) != 0))
                abort();
        } else if (op < 0xFE) {
            // the waiting control's app closes its connection: given up, unanswered
            event_proc_near_ctrl e{};
            e.sock = srv->http_sock;
            e.opt = NEAR_CTRL_WITHDRAWN;
            bool was = srv->near_pending;
            brix_near_ctrl(srv, &e);
            if (srv->near_pending)
                abort();
            if (was)
                near_waiting.erase(e.sock);
        } else {
            // the D-Bus server's time-out of a call (getVersion's or another's)
            event_proc_hu_ctrl e{};
            e.API_index = HU_CTRL_WITHDRAWN;
            e.index = op & 1;
            uint8_t *waits = e.index == 1 ? &srv->ver_not_answered : &srv->req_not_answered;
            bool owed = *waits;
            bool beside = (e.index == 1 ? srv->req_not_answered : srv->ver_not_answered) &&
                          (srv->is_brix_connected || srv->client_sock >= 0);
            int before = answers;
            brix_hu_ctrl(srv, &e);
            // the call beside the given-up one is answered -1 by the closed link
            if (answers != before + (owed && beside) || (owed && (*waits || srv->client_sock >= 0)))
                abort();
        }
        // a media control never waits while a given-up one's answer may come
        if (srv->near_pending && srv->near_late)
            abort();
        if (octstr_len(srv->data) > BRIX_DATA_MAX)
            abort();
        if (srv->client_sock < 0)
            connect_peer();
        drain();
    }
    brix_link_err(srv);
    if (srv->req_not_answered || srv->ver_not_answered || answers > calls)
        abort();
    check_near_after_loss();
    connect_peer();
    return 0;
}
