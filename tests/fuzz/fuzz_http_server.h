#pragma once
// The phone-app server of the connection targets, made once: in loop "main",
// which never runs on a thread of its own (pump() runs it), listening on
// 127.0.0.1 at a port of the system's choice, with one user (uid 7) through
// both authentication exchanges and the app's connections to it.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <ev.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_http.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "local/http_server/http_server.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_loop.h"
#include "runtime/rtu_module.h"

namespace fuzz_http {

inline const int app_uid = 7;

struct served {
    proc_http_server *srv = nullptr;
    rtu_loop *loop = nullptr;
    int port = 0;
    std::string token;  // the user's
};

inline served &app()
{
    static served s;
    return s;
}

inline void pump()
{
    for (int i = 0; i < 3; i++)
        ev_run(rtu_loop_ev(app().loop), EVRUN_NOWAIT);
}

// A new connection to the server; -1 when the system cannot make one (a
// TIME_WAIT pair of the server's side met again, say): the step is skipped.
inline int connect_server()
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
    a.sin_port = htons(static_cast<uint16_t>(app().port));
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

inline void send_bytes(int fd, const std::string &b)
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
inline int drain(int fd, std::string *got)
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
inline void check_answer(const std::string &got)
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

inline std::string post(const char *path, const std::string &body, const char *method = "POST")
{
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 192.168.48.100\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One whole exchange on a connection of its own; the answer's JSON body.
inline std::string exchange(const char *path, const std::string &body)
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

inline std::string member(const std::string &json, const char *name)
{
    cJSON *r = cJSON_Parse(json.c_str());
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(r, name);
    std::string v = cJSON_IsString(m) ? m->valuestring : "";
    cJSON_Delete(r);
    return v;
}

// The user's request body: uid, token, and the parameters encrypted under
// the session key.
inline std::string user_body(const std::string &params)
{
    return "{\"uid\":" + std::to_string(app_uid) + ",\"token\":\"" + app().token +
           "\",\"EncryptMode\":1,\"data\":\"" + enc_session(params) + "\"}";
}

// The server made and listening, the user authenticated; inspector: the
// platform settings file's text (none: no file).
inline void serve(const char *inspector = nullptr)
{
    fuzz::runtime();
    proc_module_http_server_register();
    keys("<key name=\"loop_names\">main</key><key name=\"threads_in_pool\">0</key>");
    const std::string &d = fuzz::dir();
    static std::string inspector_file = d + "inspector_config.xml";
    if (inspector)
        fuzz::write_file(inspector_file, inspector);
    http_server_set_inspector_file(inspector_file.c_str());
    fuzz::write_file(d + "uap0", "");
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("http-server", "http", "main");
    if (!m || !m->proc)
        abort();
    do_pendings();
    if (rtu_module_prepare(m) != 0)
        abort();
    served &s = app();
    s.srv = static_cast<proc_http_server *>(m->proc);
    s.loop = rtu_module_get_loop(m);
    sys_state.store(SYS_STATE_RUN);
    snprintf(s.srv->address, sizeof s.srv->address, "%s", "127.0.0.1");
    s.srv->port = 0;
    snprintf(s.srv->ap_path, sizeof s.srv->ap_path, "%s", (d + "uap0").c_str());
    httpServer_timer_handler(s.srv);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (!s.srv->listen_st || getsockname(s.srv->sockfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        abort();
    s.port = ntohs(a.sin_port);
    std::string id = exchange("/rest/appAuth", "{\"uid\":" + std::to_string(app_uid) +
                                                   ",\"EncryptMode\":1,\"VINC\":\"" + enc_root(vin) + "\"}");
    std::string rand = member(id, "rand");
    if (rand.size() != 32)
        abort();
    std::string zr = exchange("/rest/zrAuth", "{\"uid\":" + std::to_string(app_uid) +
                                                  ",\"EncryptMode\":1,\"randC\":\"" +
                                                  enc_session(unhex(rand.c_str())) + "\"}");
    s.token = member(zr, "token");
    if (s.token.size() != 64)
        abort();
}

}  // namespace fuzz_http
