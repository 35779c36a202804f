// The phone-app server in-process with its loops running, listening on
// 127.0.0.1: the WLAN hold, the listen timer, HTTP framing and its bounds,
// hostile bytes, the users' login and logout, near controls answered by a
// stand-in of the head-unit link, late answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hashlist.h"
#include "base/list.h"
#include "base/sysbuf.h"
#include "http_fixture.h"

using namespace http_fixture;

namespace {

// Set by the test's thread and read in the event handler, hence atomic. The value outlives a test,
// so one that changes it leaves it changed for the next test in the same process unless it sets it
// back.
std::atomic<int> hu_answer{100};  // what the head-unit stand-in answers; -1: nothing
std::atomic<int> hu_opt{-1};      // the opt it answers with; -1: the request's

// Stands in for the head-unit link: each near-control request is answered by an event carrying the
// same sock, the number by which the server finds the waiting connection. With hu_answer at -1 the
// request stays unanswered.
void head_unit(event *e, void *)
{
    auto *r = reinterpret_cast<event_proc_near_ctrl *>(e);
    if (hu_answer.load() < 0)
        return;
    event_proc_near_ctrl_ret a{};
    a.sock = r->sock;
    a.opt = hu_opt.load() >= 0 ? hu_opt.load() : r->opt;
    a.ret = hu_answer.load();
    event_post<EVENT_PROC_NEAR_CTRL_RET>(a);
}

// The steady clock, so that a change of the wall clock cannot stretch or cut a time-out.
double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A blocking TCP connection to the server on the loopback interface. It owns fd and closes it when
// destroyed, so it must not be copied: two objects would close the same descriptor. Tests that
// need many keep them in unique_ptr.
struct client {
    int fd = -1;
    explicit client(int port, int rcvbuf = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect, because the receive window is negotiated in the handshake.
        if (rcvbuf)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connect leaves fd at -1, which is how a test sees that nobody listens.
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        // Without this, small writes could be merged while earlier data is unacknowledged, and the
        // byte-by-byte tests would not send single bytes.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~client()
    {
        if (fd >= 0)
            close(fd);
    }
    bool send_all(const std::string &b)
    {
        size_t off = 0;
        while (off < b.size()) {
            // The kernel may take less than asked, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the server into a false return; SIGPIPE would end the whole test program.
            ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Everything until the server closes (true) or timeout_s passes (false).
    bool read_to_close(std::string *out, double timeout_s = 30)
    {
        double end = now_s() + timeout_s;
        char buf[65536];
        for (;;) {
            double left = end - now_s();
            if (left <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            // Rounded up by a millisecond: the last fraction would otherwise become a time-out of
            // 0 and the loop would spin.
            int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
            // Covers a time-out and an interrupted poll alike; the check at the top of the loop
            // decides whether time is left.
            if (r <= 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0)
                return true;
            // A reset counts as a close too: the kernel sends one when a socket is closed with
            // received bytes still unread, as may happen after a refused request.
            if (n < 0)
                return errno == ECONNRESET;
            out->append(buf, static_cast<size_t>(n));
        }
    }
};

std::string http_post(const std::string &path, const std::string &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 192.168.48.100\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Everything after the first blank line, or an empty string when there is none, as for a
// connection closed without an answer.
std::string body_of(const std::string &answer)
{
    size_t p = answer.find("\r\n\r\n");
    return p == std::string::npos ? "" : answer.substr(p + 4);
}

const char page501[] =
    "HTTP/1.1 501 Method Not Allowed\r\nServer: httpServer/0.1.1\r\nAllow: GET\r\nContent-Type: text/html\r\n"
    "Content-Length: 121\r\n\r\n"
    "<HTML><HEAD><TITLE>Method Not Implemented</TITLE></HEAD>\r\n"
    "<BODY><P>HTTP request method not supported.</P></BODY></HTML>\r\n";

// The test's thread plays the app while the server works on its own loop. Server state is
// therefore read and changed through on_local, and other modules' messages arrive as events. What
// an event causes comes later, so a test waits for it with rt_wait_until, or calls rt_flush_all
// before it claims that nothing happened.
class Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = start(true);
        ASSERT_NE(s, nullptr);
        event_register(EVENT_PROC_NEAR_CTRL, head_unit, nullptr);
        local = rtu_module_get_loop(s);
    }

    // Callers use variables captured by reference right after this returns, so fn must have
    // finished by then. A failed ASSERT leaves this helper alone and the caller goes on with its
    // initial values.
    void on_local(const std::function<void()> &fn) { ASSERT_TRUE(rt_run_on(local, fn)); }

    void sw(int val)
    {
        event_app_sw e{};
        e.code = SW_IGN;
        e.val = static_cast<sw_val>(val);
        event_post<EVENT_APP_SW>(e);
    }

    // The voltage is the same for each range; tests vary the range alone and use 1 for a low
    // supply.
    void power(int range)
    {
        event_app_power e{};
        e.value = 24.0f;
        e.range = static_cast<power_range>(range);
        event_post<EVENT_APP_POWER>(e);
    }

    size_t count(int id) { return events_of(id).size(); }

    // Ignition and supply on, the interface there, the listen timer run by
    // hand on a free port.
    void listening()
    {
        // The listen timer looks for this file as the sign that the interface exists; without it
        // the log says that uap0 is missing.
        write_file(dir() + "uap0", "");
        power(POWER_RANGE_NORMAL);
        sw(SW_ON);
        ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_DEV_GET) == 1; }, 30));
        // Seeded with the process id so that test programs running side by side tend to try
        // different ports.
        std::mt19937 rng(static_cast<unsigned>(getpid()));
        // Up to 50 ports between 20000 and 49999 are tried. A port already taken leaves listen_st
        // at 0, and the next round picks another.
        for (int i = 0; i < 50 && !listen_st(); i++) {
            int p = 20000 + static_cast<int>(rng() % 30000);
            // Port and timer run go in one closure, so nothing else on that loop can come between
            // them.
            on_local([&] {
                s->port = p;
                httpServer_timer_handler(s);
            });
            // Once the loop ends with listen_st set, the port tried last is the one in use.
            port = p;
        }
        ASSERT_TRUE(listen_st());
    }

    // Goes through the loop because listen_st belongs to it; conns and users read their lists in
    // the same way.
    int listen_st()
    {
        int v = 0;
        on_local([&] { v = s->listen_st; });
        return v;
    }

    int conns()
    {
        int v = 0;
        on_local([&] { v = hashlist_size(s->conns); });
        return v;
    }

    int users()
    {
        int v = 0;
        on_local([&] { v = list_size(s->user_list); });
        return v;
    }

    // One request; the whole answer, "<open>" when none came in timeout_s.
    std::string exchange(const std::string &raw, double timeout_s = 30)
    {
        // A new connection for each request, since the server closes it after the answer. The
        // "<open>" prefix tells a time-out from a close without an answer, which gives an empty
        // string.
        client c(port);
        EXPECT_GE(c.fd, 0);
        c.send_all(raw);
        std::string out;
        if (!c.read_to_close(&out, timeout_s))
            return "<open>" + out;
        return out;
    }

    std::string call(const std::string &path, const std::string &body) { return body_of(exchange(http_post(path, body))); }

    // The fields common to requests of a logged-in user. data_json is encrypted with the session
    // key; when it is empty the data member is left out, which tests use for missing parameters.
    std::string common(int uid, const std::string &token, const std::string &data_json = "")
    {
        std::string b = "{\"uid\":" + std::to_string(uid) + ",\"token\":\"" + token + "\",\"EncryptMode\":1";
        if (!data_json.empty())
            b += ",\"data\":\"" + enc_session(data_json) + "\"";
        return b + "}";
    }

    // appAuth and zrAuth over HTTP; the token.
    std::string authenticate(int uid)
    {
        // Two steps: appAuth proves knowledge of the VIN under the root key and returns rand as
        // hex, then zrAuth sends those bytes back under the session key and returns the token. The
        // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
        std::string a = call("/rest/appAuth", "{\"uid\":" + std::to_string(uid) + ",\"EncryptMode\":1,\"VINC\":\"" +
                                                  enc_root(vin) + "\"}");
        EXPECT_EQ(100, result_of(a)) << a;
        std::string z = call("/rest/zrAuth", "{\"uid\":" + std::to_string(uid) + ",\"EncryptMode\":1,\"randC\":\"" +
                                                 enc_session(unhex(member(a, "rand"))) + "\"}");
        EXPECT_EQ(100, result_of(z)) << z;
        return member(z, "token");
    }

    proc_http_server *s = nullptr;
    rtu_loop *local = nullptr;
    int port = 0;
};

// The WLAN is requested while ignition is on and the supply is normal, and released when either
// goes. A repeated event must not request or release it again.
TEST_F(Server, WlanHoldFollowsIgnitionAndSupply)
{
    sw(SW_ON);  // supply not yet normal
    power(1);
    // A count of 0 proves nothing until the posted events have been handled.
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(0u, count(EVENT_APP_DEV_GET));
    power(POWER_RANGE_NORMAL);
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_DEV_GET) == 1; }, 30));
    auto g = events_of(EVENT_APP_DEV_GET)[0];
    EXPECT_EQ(DEV_WLAN, g.ints[0]);
    EXPECT_EQ("httpServer", g.data);
    // The timer belongs to the server's loop, so its state is copied out there and checked here.
    bool armed = false;
    double after = 0;
    on_local([&] {
        armed = sys_timer_status(s->timer);
        after = s->timer->tm.after;
    });
    EXPECT_TRUE(armed);
    EXPECT_DOUBLE_EQ(10.0, after);
    sw(SW_ON);  // again: no second request
    power(1);   // low supply releases
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_DEV_PUT) == 1; }, 30));
    EXPECT_EQ("httpServer", events_of(EVENT_APP_DEV_PUT)[0].data);
    power(POWER_RANGE_NORMAL);
    // Ignition is still on, so the return of the supply is enough for a second request.
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_DEV_GET) == 2; }, 30));
    sw(SW_OFF);
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_DEV_PUT) == 2; }, 30));
    on_local([&] { armed = sys_timer_status(s->timer); });
    EXPECT_FALSE(armed);
    sw(SW_OFF);
    ASSERT_TRUE(rt_flush_all());
    // The repeated ignition-off has been handled by now and posted no third release.
    EXPECT_EQ(2u, count(EVENT_APP_DEV_PUT));
}

TEST_F(Server, ListenTimerWaitsForTheInterfaceAndRetriesTheBind)
{
    power(POWER_RANGE_NORMAL);
    sw(SW_ON);
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_DEV_GET) == 1; }, 30));
    double after = 0;
    on_local([&] {
        // Run by hand while the interface file is missing: the timer keeps its 10 s interval,
        // unlike the 1 s used after a failed bind.
        httpServer_timer_handler(s);
        after = s->timer->tm.after;
    });
    EXPECT_DOUBLE_EQ(10.0, after);
    EXPECT_TRUE(rt_wait_log("uap0 is not exist", 10));
    write_file(dir() + "uap0", "");
    int retry = 0;
    on_local([&] {
        snprintf(s->address, sizeof s->address, "%s", "192.0.2.55");  // not this machine's
        // Twenty failed binds are counted in silence at 1 s intervals; the 21st, run below, writes
        // the log line and sets the count back to 0.
        for (int i = 0; i < 20; i++)
            httpServer_timer_handler(s);
        after = s->timer->tm.after;
        retry = s->retry_cnt;
    });
    EXPECT_DOUBLE_EQ(1.0, after);
    EXPECT_EQ(20, retry);
    EXPECT_EQ(0, rt_log_count("Can't bind to specific port and address"));
    on_local([&] {
        httpServer_timer_handler(s);
        retry = s->retry_cnt;
    });
    EXPECT_EQ(0, retry);
    EXPECT_TRUE(rt_wait_log("Can't bind to specific port and address,systerm will try latter", 10));
    // no longer wanted: the failure releases the device
    sw(SW_OFF);
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_DEV_PUT) == 1; }, 30));
    // The ignition event has already released the device, so the timer run after it must not post
    // a second release.
    on_local([&] { httpServer_timer_handler(s); });
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(1u, count(EVENT_APP_DEV_PUT));
}

TEST_F(Server, ListeningStopsOnceTheWlanIsNotWanted)
{
    listening();
    sw(SW_OFF);
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_DEV_PUT) == 1; }, 30));
    // the listener stays until the timer runs
    EXPECT_EQ(1, listen_st());
    on_local([&] { httpServer_timer_handler(s); });
    EXPECT_EQ(0, listen_st());
    // With no listener the loopback interface refuses the connection, which the client shows as fd
    // -1.
    client c(port);
    EXPECT_LT(c.fd, 0);
}

TEST_F(Server, AnswerFraming)
{
    listening();
    // The whole text is compared, so a changed, added or reordered header fails too. The missing
    // VINC makes the result 102.
    std::string a = exchange(http_post("/rest/appAuth", "{\"uid\":1,\"EncryptMode\":1}"));
    std::string body = body_of(a);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nServer: httpServer/0.1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body,
              a);
    EXPECT_EQ(102, result_of(body));
    EXPECT_EQ(page501, exchange("GET /rest/appAuth HTTP/1.1\r\n\r\n"));
    // Checks the constant itself: the length written in its header has to match its body.
    EXPECT_EQ(121u, body_of(page501).size());
    // unknown path: no answer, the connection stays open
    {
        client c(port);
        c.send_all(http_post("/rest/nothing", "{}"));
        std::string out;
        double t0 = now_s();
        EXPECT_FALSE(c.read_to_close(&out, 1.0));
        // read_to_close also returns false at once on some socket errors; the elapsed time shows
        // that the connection really stayed open for the whole second.
        EXPECT_GE(now_s() - t0, 1.0);
        EXPECT_EQ("", out);
        EXPECT_EQ(1, conns());
    }
    // The client closed its end on leaving the block, and the server has to drop the connection
    // then.
    ASSERT_TRUE(rt_wait_until([&] { return conns() == 0; }, 30));
    EXPECT_TRUE(rt_wait_log("socket was closed by APP", 10));
}

// An app may send without a pause while it reads the answers, so that the
// loop is never idle: each served connection and request stamps it alive.
TEST_F(Server, ServedRequestsStampTheLoopAlive)
{
    listening();
    ASSERT_TRUE(rt_hold_idle_stamps(local));
    std::string a = exchange(http_post("/rest/appAuth", "{\"uid\":1,\"EncryptMode\":1}"));
    EXPECT_EQ(102, result_of(body_of(a)));
    EXPECT_GT(rtu_loop_refresh_time(local), 1.0);
}

TEST_F(Server, SplitPipelinedAndFoldedRequests)
{
    listening();
    // Lacks required members on purpose: the answer 102 shows that the request was read whole,
    // with no need for keys or a login.
    std::string req = http_post("/rest/appAuth", "{\"uid\":1}");
    {
        client c(port);
        // The pause lets bytes arrive apart, so the server has to keep a partial request over many
        // wake-ups.
        for (char ch : req) {
            ASSERT_TRUE(c.send_all(std::string(1, ch)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string out;
        ASSERT_TRUE(c.read_to_close(&out));
        EXPECT_EQ(102, result_of(body_of(out)));
    }
    // two requests in one segment: one answer, then the close
    std::string two = exchange(req + req);
    // Counts status lines: a second answer would carry a second "HTTP/1.1".
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t p = two.find("HTTP/1.1"); p != std::string::npos; p = two.find("HTTP/1.1", p + 1))
            n++;
        return n;
    }());
    // folded and lower-case headers
    std::string folded = "POST /rest/appAuth HTTP/1.1\r\ncontent-length:\r\n  9\r\nX-Long: a\r\n\tb\r\n\r\n{\"uid\":1}";
    // The folded value is 9, the exact size of the body; a length lost with the fold would leave
    // the body unread.
    EXPECT_EQ(102, result_of(body_of(exchange(folded))));
}

// Pool buffers in use, all classes.
long pool_in_use()
{
    // Total minus available, summed over classes 0 to 10; an index for which no statistics are
    // returned adds nothing.
    long n = 0;
    for (int i = 0; i <= 10; i++) {
        sysbuf_class_stats st{};
        if (sysbuf_get_class_stats(i, &st) == 0)
            n += static_cast<long>(st.total_buffers) - static_cast<long>(st.avail_buffers);
    }
    return n;
}

TEST_F(Server, MalformedRequestsCloseWithoutAnswer)
{
    listening();
    // The baseline is taken after one served request, with its connection gone and the loops
    // flushed, so that what a first request sets up does not count as a loss.
    EXPECT_EQ(102, result_of(call("/rest/appAuth", "{}")));
    ASSERT_TRUE(rt_wait_until([&] { return conns() == 0; }, 30));
    ASSERT_TRUE(rt_flush_all());
    long before = pool_in_use();
    std::string big_headers;
    for (int i = 0; i < 20; i++)
        big_headers += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    // Each row has to be refused by its own rule. "POST /rest/appAuth" is 18 bytes, so 8078 more
    // give a request line of exactly 8096.
    const struct {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"length 10^12", "POST /rest/appAuth HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n"},
        {"length -1", "POST /rest/appAuth HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        {"length 12a", "POST /rest/appAuth HTTP/1.1\r\nContent-Length: 12a\r\n\r\n"},
        {"length twice", "POST /rest/appAuth HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
        {"header without colon", "POST /rest/appAuth HTTP/1.1\r\nnocolon\r\n\r\n"},
        {"request line 8096", "POST /rest/appAuth" + std::string(8078, 'x') + "\r\n\r\n"},
        {"URL 256", "POST /" + std::string(255, 'u') + " HTTP/1.1\r\n\r\n"},
        {"headers 20 KiB", "POST /rest/appAuth HTTP/1.1\r\n" + big_headers + "\r\n"},
        {"NUL bytes", std::string(64, '\0') + "\n\n"},
        {"no URL", "POST\r\n\r\n"},
    };
    for (const auto &r : rows) {
        // Empty means closed without a byte; a connection left waiting would give "<open>".
        std::string a = exchange(r.bytes);
        EXPECT_EQ("", a) << r.name;
    }
    // random bytes: an answer or nothing, never a crash
    std::mt19937 rng(7);
    // The fixed seed gives the same bytes in each run, so a failure at some i can be repeated.
    for (int i = 0; i < 30; i++) {
        std::string junk(static_cast<size_t>(rng() % 3000), '\0');
        for (char &ch : junk)
            ch = static_cast<char>(rng());
        client c(port);
        c.send_all(junk);
        // Tells the server that nothing more will come. Junk that looks like the start of a
        // request would otherwise wait for its rest until the deadline.
        shutdown(c.fd, SHUT_WR);
        std::string out;
        EXPECT_TRUE(c.read_to_close(&out)) << i;
    }
    // the end of the stream in the middle of a body
    {
        client c(port);
        // 6 of the 100 promised bytes.
        c.send_all("POST /rest/appAuth HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"uid\"");
        shutdown(c.fd, SHUT_WR);
        std::string out;
        EXPECT_TRUE(c.read_to_close(&out));
        EXPECT_EQ("", out);
    }
    EXPECT_TRUE(rt_wait_log("socket was closed by phone app", 10));
    ASSERT_TRUE(rt_wait_until([&] { return conns() == 0; }, 30));
    // and the server still answers
    EXPECT_EQ(102, result_of(call("/rest/appAuth", "{}")));
    EXPECT_TRUE(rt_wait_log("invalid header", 10));
    // forty connections later the pool holds what it held (a few buffers of
    // other loops' work aside)
    ASSERT_TRUE(rt_wait_until([&] { return conns() == 0; }, 30));
    ASSERT_TRUE(rt_flush_all());
    // One buffer lost per connection would add about forty, well above the slack of ten.
    EXPECT_LT(pool_in_use() - before, 10);
}

TEST_F(Server, LargeAnswerReadSlowlyArrivesWhole)
{
    listening();
    client c(port, 4096);  // a small window: the answer leaves in many writes
    // A path without a handler leaves the connection open and unanswered, so the test can supply
    // an answer of its own below.
    c.send_all(http_post("/rest/nowhere", "{}"));
    ASSERT_TRUE(rt_wait_until([&] { return conns() == 1; }, 30));
    // An accepted connection is not yet a handled request; this line is awaited so that
    // client_socket is read after the request has been taken up.
    ASSERT_TRUE(rt_wait_log("user number = ", 30));
    std::string big = "{\"pad\":\"" + std::string(200000, 'p') + "\"}";
    on_local([&] {
        char *body = static_cast<char *>(malloc(big.size() + 1));
        memcpy(body, big.c_str(), big.size() + 1);
        ok(body, s->client_socket);
    });
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{c.fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 30000), 0);
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        // Slow for the first 64 KiB, to keep the small window full and make the server's writes
        // stop and resume; then at full speed to keep the test short.
        if (out.size() < 64 * 1024)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(big, body_of(out));
    EXPECT_NE(std::string::npos, out.find("Content-Length: " + std::to_string(big.size()) + "\r\n"));
}

// Two limits on connections that send no complete request: at most 16 at a time, and 10 s for a
// request to arrive.
TEST_F(Server, ConnectionBoundsAndRequestDeadline)
{
    listening();
    std::vector<std::unique_ptr<client>> open;
    for (int i = 0; i < 17; i++) {
        open.push_back(std::make_unique<client>(port));
        ASSERT_TRUE(open.back()->send_all("POST /rest/appAuth"));
        // Waiting after each connect fixes the order in which the server sees them, so open[0] is
        // the oldest. The 17th leaves the count at 16.
        ASSERT_TRUE(rt_wait_until([&] { return conns() == std::min(i + 1, 16); }, 30)) << i;
    }
    std::string out;
    EXPECT_TRUE(open[0]->read_to_close(&out));  // the oldest closed for the 17th
    EXPECT_TRUE(rt_wait_log("too many app connections", 10));
    open.clear();
    ASSERT_TRUE(rt_wait_until([&] { return conns() == 0; }, 30));
    // a byte a second: closed once the request is 10 s old
    double t0 = now_s();  // before the connect: the server's clock starts later
    client c(port);
    std::string req = http_post("/rest/appAuth", "{}");
    bool closed = false;
    // Each byte is followed by up to a second of waiting. A deadline counted from the last byte
    // would be renewed every time and the request would get through; counted from its start, it
    // ends this one.
    for (size_t i = 0; i < req.size() && !closed; i++) {
        if (!c.send_all(std::string(1, req[i])))
            break;
        pollfd p{c.fd, POLLIN, 0};
        closed = poll(&p, 1, 1000) > 0;
    }
    out.clear();
    EXPECT_TRUE(c.read_to_close(&out));
    EXPECT_GE(now_s() - t0, 10.0);
    EXPECT_EQ("", out);
}

// When room is needed, a connection that still waits for the head unit's answer is passed over,
// even as the oldest.
TEST_F(Server, TheBoundSparesAWaitingConnection)
{
    listening();
    std::string tok = authenticate(5);
    hu_answer = -1;
    client waiting(port);
    ASSERT_TRUE(waiting.send_all(http_post("/rest/controlVolume", common(5, tok, "{\"type\":1,\"state\":2}"))));
    ASSERT_TRUE(rt_wait_until([&] { return events_of(EVENT_PROC_NEAR_CTRL).size() == 1; }, 30));
    // The number the server gave the request; the answer posted by hand at the end has to carry
    // it.
    int serial = events_of(EVENT_PROC_NEAR_CTRL)[0].ints[0];
    // a request to no handler holds no answer either
    client idle(port);
    ASSERT_TRUE(idle.send_all(http_post("/rest/none", "{}")));
    std::vector<std::unique_ptr<client>> bare;
    for (int i = 0; i < 16; i++) {
        bare.push_back(std::make_unique<client>(port));
        // Two connections exist already, so the i-th new one makes i + 3, up to 16. All sixteen
        // make 18 in total: two must go, first idle and then bare[0].
        ASSERT_TRUE(rt_wait_until([&] { return conns() == std::min(i + 3, 16); }, 30)) << i;
    }
    std::string out;
    EXPECT_TRUE(idle.read_to_close(&out));  // given up first
    EXPECT_TRUE(bare[0]->read_to_close(&out));
    EXPECT_TRUE(rt_wait_log("too many app connections", 10, 2));
    event_proc_near_ctrl_ret a{};
    a.sock = serial;
    a.opt = VOLUME_OP;
    a.ret = 100;
    event_post<EVENT_PROC_NEAR_CTRL_RET>(a);
    out.clear();
    EXPECT_TRUE(waiting.read_to_close(&out));
    EXPECT_EQ(100, result_of(body_of(out))) << out;
    // The value is shared by the tests, so it goes back to answering.
    hu_answer = 100;
}

TEST_F(Server, RequestEndedByAHalfCloseIsAnswered)
{
    listening();
    std::string tok = authenticate(5);
    const struct {
        const char *name;
        std::string request;
        int result;
    } rows[] = {
        {"answered at once", http_post("/rest/login", common(5, tok)), 100},
        {"answered by the head unit", http_post("/rest/controlVolume", common(5, tok, "{\"type\":1,\"state\":3}")),
         100},
    };
    for (const auto &r : rows) {
        client c(port);
        // The client's constructor switched TCP_NODELAY on; it is switched off again so that the
        // cork decides when data leaves. The server then meets the request and the end of the
        // stream together and must not take the end for a reason to drop the answer.
        int zero = 0, one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &zero, sizeof zero);
        // corked: the FIN leaves on the request's last segment, one wake-up
        setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        ASSERT_TRUE(c.send_all(r.request)) << r.name;
        ASSERT_EQ(0, shutdown(c.fd, SHUT_WR)) << r.name;
        std::string out;
        EXPECT_TRUE(c.read_to_close(&out)) << r.name;
        EXPECT_EQ(r.result, result_of(body_of(out))) << r.name << ": " << out;
    }
    // an incomplete request ended so is closed without answer
    client c(port);
    // One body byte of the 50 announced.
    ASSERT_TRUE(c.send_all("POST /rest/login HTTP/1.1\r\nContent-Length: 50\r\n\r\n{"));
    ASSERT_EQ(0, shutdown(c.fd, SHUT_WR));
    std::string out;
    EXPECT_TRUE(c.read_to_close(&out));
    EXPECT_EQ("", out);
    ASSERT_TRUE(rt_wait_until([&] { return conns() == 0; }, 30));
}

TEST_F(Server, UsersLogInAndOut)
{
    listening();
    // Has the length of a real token but was not issued, so the refusal is 104; a missing token
    // gives 102 below.
    EXPECT_EQ(104, result_of(call("/rest/login", common(1, std::string(64, 'a')))));
    std::string t1 = authenticate(1);
    ASSERT_EQ(64u, t1.size());
    EXPECT_EQ(102, result_of(call("/rest/login", "{\"uid\":1}")));
    // A correct beginning is not enough: the token has to match in its whole length.
    EXPECT_EQ(104, result_of(call("/rest/login", common(1, t1.substr(0, 63)))));
    EXPECT_EQ(100, result_of(call("/rest/login", common(1, t1))));
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_PROC_HTTP_SERVER_DRIVER_INFO) == 1; }, 30));
    auto d = events_of(EVENT_PROC_HTTP_SERVER_DRIVER_INFO)[0];
    EXPECT_EQ(LOGIN, d.ints[0]);
    EXPECT_EQ(1, d.ints[1]);
    // logout by another authenticated uid: refused, the user stays
    std::string t2 = authenticate(2);
    // uid 2 holds a valid token, but uid 1 is the one logged in; the user count shows that neither
    // was removed.
    EXPECT_EQ(104, result_of(call("/rest/logout", common(2, t2))));
    EXPECT_EQ(2, users());
    EXPECT_EQ(100, result_of(call("/rest/logout", common(1, t1))));
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_PROC_HTTP_SERVER_DRIVER_INFO) == 2; }, 30));
    d = events_of(EVENT_PROC_HTTP_SERVER_DRIVER_INFO)[1];
    EXPECT_EQ(LOGOUT, d.ints[0]);
    EXPECT_EQ(1, users());
    // The logout removed the user, so the token that worked before is refused.
    EXPECT_EQ(104, result_of(call("/rest/login", common(1, t1))));
    EXPECT_EQ(100, result_of(call("/rest/releaseControl", common(2, t2))));
    EXPECT_EQ(0, users());
    // five in turn: the first is out
    std::vector<std::string> t;
    // There is room for four users, so the fifth puts out the one who came first: uid 10 is
    // refused while uid 14 gets in.
    for (int uid = 10; uid < 15; uid++)
        t.push_back(authenticate(uid));
    EXPECT_EQ(104, result_of(call("/rest/login", common(10, t[0]))));
    EXPECT_EQ(100, result_of(call("/rest/login", common(14, t[4]))));
    // no token anywhere in the log or on standard error
    ASSERT_TRUE(rt_wait_log("kick out 10: ***", 10));
    // Read after the awaited line, whose stars stand where the token would be, so the text
    // searched includes the step most likely to show one.
    std::string log = rt_log_text();
    for (const std::string &tok : {t1, t2, t[0], t[4]})
        EXPECT_EQ(std::string::npos, log.find(tok));
    EXPECT_EQ(std::string::npos, log.find(skey));
}

TEST_F(Server, NearControls)
{
    listening();
    std::string tok = authenticate(5);
    const struct {
        const char *path;
        std::string data;
        int opt, type, state;
    } rows[] = {
        {"/rest/controlVolume", "{\"type\":1,\"state\":20}", VOLUME_OP, 1, 20},
        {"/rest/controlSound", "{\"type\":0,\"state\":1}", SOUND_OP, 0, 1},
        {"/QJ4/rest/user/controlLCD", "{\"Brightness\":7}", LCD_OP, BRIGHT_TYPE, 7},
        {"/QJ4/rest/user/controlRadio", "{\"type\":2,\"state\":3}", RADIO_OP, 2, 3},
        {"/QJ4/rest/user/controlAudio", "{\"type\":4,\"state\":0}", AUDIO_OP, 4, 0},
    };
    int n = 0;
    for (const auto &r : rows) {
        // Alternates between 100 and 101 to show that the app gets the head unit's answer and not
        // a fixed value.
        hu_answer = n % 2 ? 101 : 100;
        EXPECT_EQ(hu_answer.load(), result_of(call(r.path, common(5, tok, r.data)))) << r.path;
        auto e = events_of(EVENT_PROC_NEAR_CTRL);
        ASSERT_EQ(static_cast<size_t>(++n), e.size());
        EXPECT_GT(e.back().ints[0], 0);
        // The serial differs from run to run, so it is compared with itself; the line above has
        // checked that it is positive. The LCD row sends Brightness alone and has its type filled
        // in by the server.
        EXPECT_EQ((std::vector<int>{e.back().ints[0], r.opt, r.type, r.state}), e.back().ints) << r.path;
    }
    // missing parameters, none at all, or of the wrong kind: 102 and nothing posted
    EXPECT_EQ(102, result_of(call("/rest/controlVolume", common(5, tok, "{\"type\":1}"))));
    EXPECT_EQ(102, result_of(call("/rest/controlVolume", common(5, tok))));
    EXPECT_EQ(102, result_of(call("/QJ4/rest/user/controlLCD", common(5, tok, "{\"type\":1,\"state\":1}"))));
    // The token is genuine but belongs to uid 5, so it is refused for uid 6.
    EXPECT_EQ(104, result_of(call("/rest/controlVolume", common(6, tok, "{\"type\":1,\"state\":1}"))));
    EXPECT_EQ(static_cast<size_t>(n), events_of(EVENT_PROC_NEAR_CTRL).size());
    // an operation outside 0..6: the 501 page
    hu_opt = 7;
    EXPECT_EQ(page501, exchange(http_post("/rest/controlVolume", common(5, tok, "{\"type\":1,\"state\":1}"))));
    hu_opt = -1;
    // the update display is the head unit's for now
    std::string ota = call("/rest/ota", common(5, tok, "{\"ScreenNum\":\"302\",\"ControlButton\":0}"));
    // Two results at two levels: 100 says that the request was carried, and the encrypted data
    // holds the display's own Result, 2 for a display held by the head unit.
    EXPECT_EQ(100, result_of(ota));
    EXPECT_EQ("{\"Result\":2,\"ScreenNum\":\"0302\"}", dec_session(member(ota, "data")));
    ota = call("/rest/ota", common(5, tok, "{\"ControlButton\":0}"));
    EXPECT_EQ(102, result_of(ota));
    // The display's Result is a bare number, so it is wrapped in an object for result_of to read.
    // An unreadable poll gives 102 outside and 4 inside.
    EXPECT_EQ(4, result_of("{\"result\":" + member(dec_session(member(ota, "data")), "Result") + "}"));
}

TEST_F(Server, LateAnswerReachesNoOtherClient)
{
    listening();
    std::string tok = authenticate(5);
    hu_answer = -1;
    int serial = 0;
    {
        // Leaving this block closes the client while its request still waits for the head unit.
        client c(port);
        c.send_all(http_post("/rest/controlVolume", common(5, tok, "{\"type\":1,\"state\":1}")));
        ASSERT_TRUE(rt_wait_until([&] { return events_of(EVENT_PROC_NEAR_CTRL).size() == 1; }, 30));
        serial = events_of(EVENT_PROC_NEAR_CTRL)[0].ints[0];
    }
    ASSERT_TRUE(rt_wait_until([&] { return conns() == 0; }, 30));
    // the head-unit link is told that nothing waits for the answer now
    ASSERT_TRUE(rt_wait_until([&] { return events_of(EVENT_PROC_NEAR_CTRL).size() == 2; }, 30));
    EXPECT_EQ((std::vector<int>{serial, NEAR_CTRL_WITHDRAWN, 0, 0}), events_of(EVENT_PROC_NEAR_CTRL)[1].ints);
    // The new connection may get the descriptor number just freed. The answer is addressed by
    // serial, so it must find no one instead of reaching this client.
    client other(port);
    ASSERT_TRUE(rt_wait_until([&] { return conns() == 1; }, 30));
    event_proc_near_ctrl_ret a{};
    a.sock = serial;
    a.opt = VOLUME_OP;
    a.ret = 100;
    event_post<EVENT_PROC_NEAR_CTRL_RET>(a);
    // A number that belongs to no connection; together with the stale serial it accounts for the
    // two log lines awaited.
    a.sock = -1;
    event_post<EVENT_PROC_NEAR_CTRL_RET>(a);
    EXPECT_TRUE(rt_wait_log("APP FD not registered, should not have local control response", 10, 2));
    std::string out;
    EXPECT_FALSE(other.read_to_close(&out, 0.5));
    EXPECT_EQ("", out);
}

TEST_F(Server, ComfortAnswers)
{
    listening();
    std::string tok = authenticate(5);
    const char *ac = "/QJ5/rest/user/controlAirConditioner";
    EXPECT_EQ(100, result_of(call(ac, common(5, tok, "{\"type\":0,\"state\":0}"))));
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_VYK_SIGLIGHT_BLINK) == 1; }, 30));
    EXPECT_EQ("3ffff7ffffffffff", hex(events_of(EVENT_APP_VYK_SIGLIGHT_BLINK)[0].data));
    // Well formed but not carried out, hence 101; the next request lacks a parameter and gives
    // 102.
    EXPECT_EQ(101, result_of(call(ac, common(5, tok, "{\"type\":3,\"state\":1}"))));
    EXPECT_EQ(102, result_of(call(ac, common(5, tok, "{\"type\":3}"))));
    EXPECT_EQ(100, result_of(call("/QJ4/rest/user/controlBCM", common(5, tok, "{\"type\":0,\"state\":1}"))));
    ASSERT_TRUE(rt_wait_until([&] { return count(EVENT_APP_VYK_SIGLIGHT_BLINK) == 2; }, 30));
    EXPECT_EQ("3dffffffffffffff", hex(events_of(EVENT_APP_VYK_SIGLIGHT_BLINK)[1].data));
    event_proc_eol e{};
    e.item = TEST_START;
    event_post<EVENT_PROC_EOL>(e);
    // The test-mode event must have been handled before the next request, or that request could
    // still be carried out.
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ(101, result_of(call(ac, common(5, tok, "{\"type\":0,\"state\":0}"))));
    EXPECT_EQ(101, result_of(call("/QJ4/rest/user/controlBCM", common(5, tok, "{\"type\":0,\"state\":1}"))));
    ASSERT_TRUE(rt_flush_all());
    // The count is still 2: the requests refused during the test mode sent nothing to the vehicle.
    EXPECT_EQ(2u, count(EVENT_APP_VYK_SIGLIGHT_BLINK));
}

}  // namespace
