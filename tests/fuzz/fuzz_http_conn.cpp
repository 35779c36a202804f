// The phone-app server's connections over any input: the server listens on
// 127.0.0.1 and the input is a script of connections opened, written (raw
// bytes, or whole POSTs split at random points, a user's parameters
// encrypted under the session key), half-closed, closed and read, the head
// unit's answers to near controls and the OTA client's calls to the update
// display; the server's loop runs after each step. Never more than 16
// connections, a held poll always belongs to a connection still waiting,
// and what a connection receives before the server closes it is nothing or
// one whole answer.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <ev.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/hashlist.h"
#include "base/octstr.h"
#include "fuzz_http.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "local/http_server/http_server.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_loop.h"
#include "runtime/rtu_module.h"

namespace {

const int slots = 20;  // more than the server's bound
const int uid = 7;

proc_http_server *srv;
rtu_loop *loop;
int port;
std::string token;
std::vector<int> near_serials;

void near_ctrl(event *e, void *)
{
    near_serials.push_back(reinterpret_cast<event_proc_near_ctrl *>(e)->sock);
}

void pump()
{
    for (int i = 0; i < 3; i++)
        ev_run(rtu_loop_ev(loop), EVRUN_NOWAIT);
}

// A new connection to the server; -1 when the system cannot make one (a
// TIME_WAIT pair of the server's side met again, say): the step is skipped.
int connect_server()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        abort();
    // Source addresses in turn across 127.0.0.0/8: the closes of a long run
    // leave more TIME_WAIT pairs than one address has ports.
    static unsigned turn;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + turn++ % 250);
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)
        abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 2000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

void send_bytes(int fd, const std::string &b)
{
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            return;  // closed by the server, or its buffer full
        off += static_cast<size_t>(n);
    }
}

// What arrived; 1 once the server closed cleanly, -1 on a reset, 0 open.
int drain(int fd, std::string *got)
{
    char b[65536];
    for (;;) {
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) {
            got->append(b, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return 1;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Nothing, or one whole answer: its status line, a Content-Length matching
// the body, a JSON body with a result for 200.
void check_answer(const std::string &got)
{
    if (got.empty())
        return;
    static const char ok200[] = "HTTP/1.1 200 OK\r\n", no501[] = "HTTP/1.1 501 Method Not Allowed\r\n";
    bool is200 = got.compare(0, sizeof ok200 - 1, ok200) == 0;
    if (!is200 && got.compare(0, sizeof no501 - 1, no501) != 0)
        abort();
    size_t head = got.find("\r\n\r\n");
    size_t cl = got.find("Content-Length: ");
    if (head == std::string::npos || cl == std::string::npos || cl > head)
        abort();
    size_t len = strtoul(got.c_str() + cl + 16, nullptr, 10);
    if (got.size() - head - 4 != len)
        abort();
    if (is200) {
        cJSON *r = cJSON_Parse(got.c_str() + head + 4);
        if (!cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(r, "result")))
            abort();
        cJSON_Delete(r);
    }
}

std::string post(const char *path, const std::string &body, const char *method = "POST")
{
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 192.168.48.100\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One whole exchange outside the script; the answer's JSON body.
std::string exchange(const char *path, const std::string &body)
{
    int fd = connect_server();
    if (fd < 0)
        abort();
    send_bytes(fd, post(path, body));
    std::string got;
    int r = 0;
    for (int i = 0; i < 100 && r == 0; i++) {
        pump();
        r = drain(fd, &got);
    }
    close(fd);
    check_answer(got);
    size_t head = got.find("\r\n\r\n");
    return head == std::string::npos ? "" : got.substr(head + 4);
}

std::string member(const std::string &json, const char *name)
{
    cJSON *r = cJSON_Parse(json.c_str());
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(r, name);
    std::string v = cJSON_IsString(m) ? m->valuestring : "";
    cJSON_Delete(r);
    return v;
}

void setup()
{
    fuzz::runtime();
    proc_module_http_server_register();
    fuzz_http::keys("<key name=\"loop_names\">main</key><key name=\"threads_in_pool\">0</key>");
    const std::string &d = fuzz::dir();
    static std::string inspector = d + "inspector_config.xml";
    http_server_set_inspector_file(inspector.c_str());
    fuzz::write_file(d + "uap0", "");
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("http-server", "http", "main");
    if (!m || !m->proc)
        abort();
    do_pendings();
    if (rtu_module_prepare(m) != 0)
        abort();
    srv = static_cast<proc_http_server *>(m->proc);
    loop = rtu_module_get_loop(m);
    event_register(EVENT_PROC_NEAR_CTRL, near_ctrl, nullptr);
    sys_state.store(SYS_STATE_RUN);
    // listening on a port of the system's choice
    snprintf(srv->address, sizeof srv->address, "%s", "127.0.0.1");
    srv->port = 0;
    snprintf(srv->ap_path, sizeof srv->ap_path, "%s", (d + "uap0").c_str());
    httpServer_timer_handler(srv);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (!srv->listen_st || getsockname(srv->sockfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        abort();
    port = ntohs(a.sin_port);
    // one user through both exchanges; the display the app's
    std::string app = exchange("/rest/appAuth", "{\"uid\":7,\"EncryptMode\":1,\"VINC\":\"" +
                                                    fuzz_http::enc_root(fuzz_http::vin) + "\"}");
    std::string rand = member(app, "rand");
    if (rand.size() != 32)
        abort();
    std::string zr = exchange("/rest/zrAuth", "{\"uid\":7,\"EncryptMode\":1,\"randC\":\"" +
                                                  fuzz_http::enc_session(fuzz_http::unhex(rand.c_str())) + "\"}");
    token = member(zr, "token");
    if (token.size() != 64)
        abort();
    http_ota_hu_status(0);
}

void check_server()
{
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
                body = "{\"uid\":" + std::to_string(uid) + ",\"token\":\"" + token +
                       "\",\"EncryptMode\":1,\"data\":\"" + fuzz_http::enc_session(payload) + "\"}";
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
