// The platform link in-process, without prepare (which acts on the system):
// the cache settings, the retry rule, the registration body and answer, the
// cache records and their time stamps, the time-difference and count files,
// and the state machine driven through its timer handler over a socket pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/aes.h"
#include "base/config_manager.h"
#include "base/data_store.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/rtu_internal.h"
#include "conf_fixture.h"
#include "../support/log_capture.h"
#include "telematics/jt808_prot.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/vyk_pto.h"
#include "telematics/vyk_pto_reg.h"
#include "telematics/vyk_pto_req.h"

namespace {

const char *ROOT_KEY = "00112233445566778899aabbccddeeff";
const char *ROOT_IV = "0f0e0d0c0b0a09080706050403020100";

std::vector<uint8_t> bytes(const octstr *os)
{
    return os ? std::vector<uint8_t>(os->data, os->data + octstr_len(os)) : std::vector<uint8_t>{};
}

TEST(VykRemoteSettings, FilesizeTable)
{
    const struct {
        const char *text;
        int ok, size;
        const char *unit;
    } cases[] = {
        {"20MB", 0, 10, "MB"}, {"3GB", 0, 3, "MB"},   {"100KB", 0, 100, "KB"},
        {"2mb", 0, 2, "MB"},   {"512B", 0, 512, "B"}, {"20000KB", 0, 10240, "KB"},
        {"", -1, 0, nullptr},  {"MB", -1, 0, nullptr}, {"KB", -1, 0, nullptr},
        {"x5MB", -1, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int size = -7;
        const char *unit = "keep";
        EXPECT_EQ(vyk_remote_parse_filesize(c.text, &size, &unit), c.ok);
        if (c.ok == 0) {
            EXPECT_EQ(size, c.size);
            EXPECT_STREQ(unit, c.unit);
        } else {
            EXPECT_EQ(size, -7);
            EXPECT_STREQ(unit, "keep");
        }
    }
}

TEST(VykRemoteRetry, BaseTimesVisitsAndLimit)
{
    // the heartbeat without acknowledgements: 1, 2, 4, 7 periods, drop at 11
    int t = 0, cnt = 0, to = 1;
    std::vector<int> beats;
    for (;;) {
        t += to;
        int next = proc_vyk_remote_retry_to(1, cnt, 0);
        if (next < 0)
            break;
        cnt++;
        beats.push_back(t);
        to = next;
    }
    EXPECT_EQ(beats, (std::vector<int>{1, 2, 4, 7}));
    EXPECT_EQ(t, 11);
    EXPECT_EQ(proc_vyk_remote_retry_to(60000, 0, 0), 60000);
    EXPECT_EQ(proc_vyk_remote_retry_to(60000, 3, 0), 240000);
    EXPECT_EQ(proc_vyk_remote_retry_to(60000, 4, 0), -1);
    EXPECT_EQ(proc_vyk_remote_retry_to(1000, 1, 3), 2000);
    EXPECT_EQ(proc_vyk_remote_retry_to(1000, 2, 3), -1);
}

TEST(VykRemoteCache, RecordReader)
{
    uint8_t good[7] = {0x00, 0x02, 3, 0, 'a', 'b', 'c'};
    uint16_t id;
    const uint8_t *body;
    int n;
    ASSERT_EQ(vyk_cache_record_parse(good, 7, &id, &body, &n), 0);
    EXPECT_EQ(id, 0x0200);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(body, good + 4);
    EXPECT_EQ(vyk_cache_record_parse(good, 3, &id, &body, &n), -1);  // under its header
    EXPECT_EQ(vyk_cache_record_parse(good, 6, &id, &body, &n), -1);  // len says more
    EXPECT_EQ(vyk_cache_record_parse(good, 8, &id, &body, &n), -1);  // len says less
    EXPECT_EQ(vyk_cache_record_parse(nullptr, 7, &id, &body, &n), -1);
    uint8_t empty[4] = {0x01, 0x0F, 0, 0};
    EXPECT_EQ(vyk_cache_record_parse(empty, 4, &id, &body, &n), 0);
    EXPECT_EQ(n, 0);
}

// 2000-01-01 00:05: a stamp of a clock that was never set.
time_t unset_clock_stamp()
{
    struct tm old_tm = {};
    old_tm.tm_year = 100;
    old_tm.tm_mday = 1;
    old_tm.tm_min = 5;
    return timegm(&old_tm);
}

TEST(VykRemoteCache, TimeStampsMovedWhenStampedBeforeTheClock)
{
    time_t old_t = unset_clock_stamp();
    time_t new_t = 1772600000;
    const long diff = 86400 * 3 + 11;
    const struct {
        uint16_t id;
        int off;
    } kinds[] = {{0x0200, 22}, {0x0FB1, 26}, {0x0FB2, 0}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.id);
        for (time_t stamp : {old_t, new_t}) {
            for (int have : {0, 1}) {
                std::vector<uint8_t> body(48, 0xAA);
                ASSERT_EQ(fillin_bcd_time(reinterpret_cast<bcd_time *>(body.data() + k.off),
                                          stamp), 0);
                int rc = vyk_cache_time_fix(k.id, body.data(), int(body.size()), diff, have);
                time_t got = retrieve_bcd_time(reinterpret_cast<bcd_time *>(body.data() + k.off));
                bool moved = stamp == old_t && have;
                EXPECT_EQ(rc, moved ? 1 : 0);
                EXPECT_EQ(got, moved ? stamp + diff : stamp);
            }
        }
        // a body too short for its stamp stays as it is
        std::vector<uint8_t> shortb(size_t(k.off + 5), 0);
        EXPECT_EQ(vyk_cache_time_fix(k.id, shortb.data(), int(shortb.size()), diff, 1), -1);
    }
    uint8_t other[32] = {0};
    EXPECT_EQ(vyk_cache_time_fix(0x0108, other, 32, diff, 1), -1);
}

class VykRemoteConf : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        conf_fixture::start();
        conf_fixture::set("remote.rootKey", ROOT_KEY);
        conf_fixture::set("remote.iv", ROOT_IV);
        conf_fixture::set("vyk.remote.enc", "true");
        conf_fixture::set("modem.imsi", "460011234567890");
        conf_fixture::set("vin", "LKXBTEST000000001");
        ASSERT_EQ(vyk_pto_init(), 0);
    }
};

TEST_F(VykRemoteConf, RegistrationBodies)
{
    // no plate colour: the VIN after a zero colour byte
    conf_fixture::set("province", "31");
    conf_fixture::set("city", "4660");
    conf_fixture::set("mfrs", "KXBMFRS");
    conf_fixture::set("productmodel", std::string(30, 'M').c_str());
    conf_fixture::set("sn", "SN1");
    octstr *b = vyk_pto_req_reg();
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> want = {0, 31, 0x12, 0x34, 'K', 'X', 'B', 'M', 'F'};
    want.insert(want.end(), 20, 'M');
    want.insert(want.end(), {'S', 'N', '1', 0, 0, 0, 0, 0});
    for (char c : std::string("LKXBTEST000000001"))
        want.push_back(uint8_t(c));
    EXPECT_EQ(bytes(b), want);
    octstr_destroy(b);

    // a colour without a plate ends after the colour byte; with one it follows
    conf_fixture::set("platecolor", "2");
    b = vyk_pto_req_reg();
    ASSERT_EQ(octstr_len(b), VYK_REG_BODY_FIXED);
    EXPECT_EQ(octstr_get_u8(b, 36), '2');
    octstr_destroy(b);
    conf_fixture::set("plate", "ABC123");
    b = vyk_pto_req_reg();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->data) + 37, 6), "ABC123");
    EXPECT_EQ(octstr_len(b), VYK_REG_BODY_FIXED + 6);
    octstr_destroy(b);
}

octstr *reg_resp(uint16_t seq, uint8_t result, const std::string &cred)
{
    std::string plain;
    plain += char(seq >> 8);
    plain += char(seq);
    plain += char(result);
    plain += cred;
    octstr *p = octstr_create(plain.data(), int(plain.size()));
    octstr *c = vyk_pto_encrypt_cbc_with_rootkey(p, 1);
    octstr_destroy(p);
    return c;
}

TEST_F(VykRemoteConf, RegistrationAnswers)
{
    logcap::start();
    logcap::clear();
    jt808_msg out{};
    out.header.seq = 5;
    const struct {
        uint8_t result;
        std::string cred;
        int rc;
    } cases[] = {
        {0, "GOODCRED", 0},
        {1, "GOODCRED", -1},
        {0, "", -1},
        {0, std::string("AB\x01" "CD", 5), -1},
        {0, std::string("AB\0CD", 5), -1},
        {0, std::string(300, 'x'), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cred.size());
        conf_fixture::set("vyk.remote.credential", "BEFORE");
        jt808_msg resp{};
        resp.header.id = MSG_ID_REG_RESP;
        resp.body = reg_resp(5, c.result, c.cred);
        EXPECT_EQ(vyk_pto_resp_reg(&out, &resp), c.rc);
        octstr *v = config_manager_get_value(octstr_imm("vyk.remote.credential"));
        EXPECT_STREQ(octstr_get_cstr(v), c.rc == 0 ? c.cred.c_str() : "BEFORE");
        octstr_destroy(v);
        octstr_destroy(resp.body);
    }
    // bodies that are not a response at all
    for (const char *hex : {"00", "0011", "00112233445566778899aabbccddeeff"}) {
        jt808_msg resp{};
        resp.header.id = MSG_ID_REG_RESP;
        resp.body = octstr_str_create(hex);
        octstr_hex_to_binary(resp.body);
        EXPECT_EQ(vyk_pto_resp_reg(&out, &resp), -1) << hex;
        octstr_destroy(resp.body);
    }
    EXPECT_EQ(logcap::text().find("GOODCRED"), std::string::npos);
}

// The state machine over a socket pair: the box's end is the link's socket.
class VykRemoteLink : public VykRemoteConf {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fr = static_cast<proc_vyk_remote *>(proc_vyk_remote_create());
        ASSERT_NE(fr, nullptr);
        fr->name = octstr_str_create("vyk-remote");
        fr->sock = sv[0];
        fr->online = 1;
        fr->powermode = 1;
    }
    void TearDown() override
    {
        vyk_remote_out_clear(fr);
        if (fr->sock >= 0)
            close(fr->sock);
        close(sv[1]);
        for (jt808_msg *m : got)
            jt808_msg_destroy(m);
        octstr_destroy(rx);
    }
    // The split messages' pieces out, as the split timer sends them.
    void flush()
    {
        while (vyk_remote_split_pending(fr, 0))
            vyk_remote_split_timer(fr);
    }
    // Every frame the link has written so far, once every piece is out
    // (turn: the split timer has run out of pieces first).
    std::vector<jt808_msg *> frames(bool turn = true)
    {
        if (turn)
            flush();
        std::vector<jt808_msg *> out;
        uint8_t buf[8192];
        ssize_t n;
        // what waits in the link's queue follows as the socket takes it
        for (;;) {
            while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
                octstr_append_data(rx, buf, n);
            auto waiting = [&] {
                return fr->out_head ? fr->out_bytes - fr->out_head->off : 0L;
            };
            long before = waiting();
            if (!fr->out_head || fr->sock < 0 || vyk_remote_out_flush(fr) < 0 ||
                waiting() == before)
                break;
        }
        jt808_msg *m;
        while ((m = jt808_prot_process(rx)) != nullptr) {
            out.push_back(m);
            got.push_back(m);
        }
        return out;
    }
    std::vector<jt808_msg *> got;  // destroyed at the end
    int sv[2];
    proc_vyk_remote *fr = nullptr;
    octstr *rx = octstr_create(nullptr, 0);
};

// The platform may send without a pause, so that the loop is never idle:
// each read of the link's socket stamps it alive. The loop never runs on a
// thread of its own here: the test turns it.
TEST_F(VykRemoteLink, ReadsStampTheLoopAlive)
{
    close(fr->sock);
    fr->sock = -1;
    rtu_loop *lp = rtu_loop_create("remote");
    ASSERT_NE(lp, nullptr);
    fr->loop = lp;
    fr->st = STATE_CONNECT;
    int was = sys_state.exchange(SYS_STATE_RUN);  // the watch is made at once
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    proc_vyk_remote_connected(fr, fr->connect_gen, p[0]);
    ASSERT_EQ(fr->sock, p[0]);
    ev_run(lp->ev_peer, EVRUN_NOWAIT);  // the watch is set up on the loop
    lp->refresh_time.store(1.0);
    ASSERT_EQ(send(p[1], "~junk~", 6, MSG_NOSIGNAL), 6);
    for (int i = 0; i < 10000 && rtu_loop_refresh_time(lp) <= 1.0; i++) {
        ev_run(lp->ev_peer, EVRUN_NOWAIT);
        usleep(1000);
    }
    EXPECT_GT(rtu_loop_refresh_time(lp), 1.0);
    close(p[1]);
    sys_state.store(was);
}

TEST_F(VykRemoteLink, RegistrationTwiceThenRetriesRunOut)
{
    logcap::start();
    logcap::clear();
    proc_vyk_remote_set_state(fr, STATE_REGISTER);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->header.id, MSG_ID_REG);
    EXPECT_EQ(fr->cur_to, 60000);
    // the state timer sends it once more and counts the retry
    proc_vyk_remote_timer_handler(fr);
    f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->header.id, MSG_ID_REG);
    EXPECT_EQ(fr->resend_cnt, 1);
    EXPECT_EQ(fr->cur_to, 60000);
    proc_vyk_remote_timer_handler(fr);
    EXPECT_EQ(fr->cur_to, 120000);
    proc_vyk_remote_timer_handler(fr);
    proc_vyk_remote_timer_handler(fr);
    EXPECT_EQ(fr->resend_cnt, 4);
    EXPECT_EQ(fr->cur_to, 240000);
    // the fifth expiry drops the link
    proc_vyk_remote_timer_handler(fr);
    EXPECT_NE(logcap::text().find("vyk send maximumt!, close fd"), std::string::npos);
    EXPECT_EQ(fr->sock, -1);
    EXPECT_EQ(fr->st, STATE_CONNECT);
    fr->sock = -1;
}

TEST_F(VykRemoteLink, LateConnectCompletionOnlyClosesItsSocket)
{
    logcap::start();
    close(fr->sock);
    fr->sock = -1;
    // the other end of the completion's socket sees it closed
    auto closed = [](int other) {
        char c;
        return recv(other, &c, 1, MSG_DONTWAIT) == 0;
    };
    const struct {
        const char *what;
        int dosleep;
        state st;
        int gen_moved;
    } cases[] = {
        {"asleep", 1, STATE_CONNECT, 0},
        {"a newer connect", 0, STATE_CONNECT, 1},
        {"moved on", 0, STATE_SLEEP, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int p[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
        fr->dosleep = c.dosleep;
        fr->st = c.st;
        unsigned gen = ++fr->connect_gen;
        if (c.gen_moved)
            fr->connect_gen++;
        proc_vyk_remote_connected(fr, gen, p[0]);
        EXPECT_TRUE(closed(p[1]));
        EXPECT_EQ(fr->sock, -1);
        EXPECT_EQ(fr->st, c.st);
        close(p[1]);
    }
    // a failed connect counts and waits for the next attempt
    fr->dosleep = 0;
    fr->st = STATE_CONNECT;
    int before = fr->reconnect_cnt;
    proc_vyk_remote_connected(fr, fr->connect_gen, -1);
    EXPECT_EQ(fr->reconnect_cnt, before + 1);
    EXPECT_EQ(fr->st, STATE_CONNECT);
    // the current one is taken
    int p[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
    proc_vyk_remote_connected(fr, fr->connect_gen, p[0]);
    EXPECT_EQ(fr->sock, p[0]);
    EXPECT_GE(fr->st, STATE_REGISTER);
    close(p[1]);
}

TEST_F(VykRemoteLink, HostileFramesInEveryState)
{
    logcap::start();
    logcap::clear();
    // garbage, a bad check code, an unterminated frame, a frame of a state
    // without a handler: every state takes them and the buffer stays bounded
    std::string junk = "\x7e\x01\x02\x7e garbage \x7e\x80\x01\x00\x05";
    std::string big(20000, '\x11');
    for (int st : {STATE_CONNECT, STATE_CONNECTED, STATE_REGISTER, STATE_AUTH, STATE_ACTIVE_WORK,
                   STATE_SLEEP, STATE_AUTH_ZR_AUTH1, STATE_AUTH_ZR_GET_KEY2,
                   STATE_AUTH_ZR_AUTH_TSP3, STATE_AUTH_ZR_AUTH_SESSION4}) {
        SCOPED_TRACE(st);
        fr->st = state(st);
        proc_vyk_remote_sock_handler_data(fr, junk.data(), int(junk.size()));
        proc_vyk_remote_sock_handler_data(fr, "\x7e", 1);
        proc_vyk_remote_sock_handler_data(fr, big.data(), int(big.size()));
        EXPECT_LE(octstr_len(fr->data), JT808_FRAME_MAX + 4096);
    }
}

TEST_F(VykRemoteLink, GeneralResponseToReplyIdZeroDoesNotRecurse)
{
    fr->st = STATE_ACTIVE_WORK;
    jt808_msg m{};
    m.header.id = MSG_ID_REMOTE_USUAL_RESP;
    const uint8_t body[] = {0, 1, 0, 0, 0};
    m.body = octstr_create(body, sizeof body);
    octstr *frame = jt808_msg_pack(&m);
    ASSERT_NE(frame, nullptr);
    proc_vyk_remote_sock_handler_data(fr, frame->data, octstr_len(frame));
    EXPECT_EQ(fr->st, STATE_ACTIVE_WORK);  // an unknown serial with result 0 changes nothing
    octstr_destroy(frame);
    octstr_destroy(m.body);
}

TEST_F(VykRemoteLink, RequestsAnsweredWithResultTwo)
{
    logcap::start();
    fr->st = STATE_ACTIVE_WORK;
    // a request of the table whose body its handler refuses, and one outside it
    for (uint16_t id : {uint16_t(MSG_ID_REMOTE_SET_SPEC_SETTINGS), uint16_t(0x1234)}) {
        SCOPED_TRACE(id);
        logcap::clear();
        jt808_msg m{};
        m.header.id = id;
        m.header.seq = 0x4140;
        m.body = octstr_create("\x00\x01\x00\x00\x00\x10secretsecret", 18);
        octstr *frame = jt808_msg_pack(&m);
        proc_vyk_remote_sock_handler_data(fr, frame->data, octstr_len(frame));
        auto f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0]->header.id, MSG_ID_RESP);
        const uint8_t want[] = {0x41, 0x41, uint8_t(id >> 8), uint8_t(id), 2};
        EXPECT_EQ(bytes(f[0]->body), std::vector<uint8_t>(want, want + 5));
        EXPECT_EQ(logcap::has("invalid req id"), id == 0x1234);
        octstr_destroy(frame);
        octstr_destroy(m.body);
    }
}

// ---- the link with the sample's offline cache (20 files of 2 MB) in a
// directory of its own, a session key, and the platform's end of the socket.

const char *SKEY = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const char *S_IV = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

// A location report whose first four bytes number it, stamped at t.
octstr *report(uint32_t n, time_t t)
{
    std::vector<uint8_t> b(40, 0x5A);
    b[0] = uint8_t(n >> 24), b[1] = uint8_t(n >> 16), b[2] = uint8_t(n >> 8), b[3] = uint8_t(n);
    fillin_bcd_time(reinterpret_cast<bcd_time *>(b.data() + 22), t);
    return octstr_create(b.data(), int(b.size()));
}

uint32_t report_no(const uint8_t *b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

class VykRemoteStore : public VykRemoteLink {
protected:
    void SetUp() override
    {
        static int registered = (proc_module_vyk_remote_register(), 1);
        (void)registered;
        conf_fixture::set("remote.skey", SKEY);
        conf_fixture::set("remote.s_iv", S_IV);
        conf_fixture::set("vyk.remote.credential", "STOREDCRED");
        conf_fixture::set("vyk.remote.zr_auth", "0");
        vyk_pto_s_key_iv_init();
        ASSERT_TRUE(vyk_pto_is_encrypt());
        VykRemoteLink::SetUp();
        // The store syncs every append: on a memory file system that costs
        // nothing.
        char tmpl[] = "/dev/shm/kxb_vyk_store_XXXXXX";
        if (!mkdtemp(tmpl)) {
            memcpy(tmpl, "/tmp/kxb_vyk_store_XXXXXX", sizeof "/tmp/kxb_vyk_store_XXXXXX");
            ASSERT_NE(mkdtemp(tmpl), nullptr);
        }
        dir = tmpl;
        td = dir + "/time_diff";
        cnt = dir + "/count";
        vyk_remote_set_file_paths(td.c_str(), cnt.c_str());
        use(fr);
    }
    void use(proc_vyk_remote *link)
    {
        octstr_destroy(link->cache_path);
        link->cache_path = octstr_str_create((dir + "/cache").c_str());
        std::filesystem::create_directories(dir + "/cache");
        link->cache_filenum = 20;
        link->cache_filesize = 2;
        link->power = POWER_RANGE_NORMAL;
    }
    void TearDown() override
    {
        vyk_remote_store_close(fr);
        if (fr->datastore_time_diff_file)
            fclose(fr->datastore_time_diff_file);
        fr->datastore_time_diff_file = nullptr;
        VykRemoteLink::TearDown();
        std::filesystem::remove_all(dir);
    }
    // Reports from..to-1 stamped at t, handed to the link as the inspector's.
    void upload(uint32_t from, uint32_t to, time_t t)
    {
        for (uint32_t i = from; i < to; i++) {
            octstr *b = report(i, t);
            vyk_remote_inspector_upload(fr, 0x0200, b);
            octstr_destroy(b);
        }
    }
    // n reports cached while the link was down, then the link active with
    // the clock set by the platform: the drain runs.
    void cached_then_draining(uint32_t n)
    {
        fr->time_sync = 1;
        fr->st = STATE_CONNECT;
        upload(0, n, time(nullptr));
        fr->st = STATE_ACTIVE_WORK;
        vyk_remote_drain_start(fr);
    }
    // Power mode off, the sleep timer's expiry, power mode on.
    void sleep_and_wake()
    {
        vyk_remote_powermode(fr, 0);
        proc_vyk_remote_set_state(fr, STATE_SLEEP);
        vyk_remote_powermode(fr, 1);
    }
    // The link back on a new connection and active.
    void reconnect()
    {
        vyk_remote_out_clear(fr);
        if (fr->sock >= 0)
            close(fr->sock);
        close(sv[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        octstr_truncate(rx, 0);
        fr->sock = sv[0];
        fr->online = 1;
        proc_vyk_remote_set_state(fr, STATE_ACTIVE_WORK);
    }
    // Every report number the store holds, oldest first (the store is read
    // through a second open of its own files).
    std::vector<uint32_t> stored()
    {
        vyk_remote_store_close(fr);
        std::vector<uint32_t> out;
        data_store *ds = data_store_open("vyk_remote", (dir + "/cache/").c_str(), 20, 0,
                                         DS_FILE_LIMIT_FILE_SIZE, 2, "MB", 0);
        EXPECT_NE(ds, nullptr);
        if (!ds)
            return out;
        for (;;) {
            void *rec = nullptr;
            int len = 0;
            data_store_get_head(ds, &rec, &len);
            if (!rec)
                break;
            uint16_t id;
            const uint8_t *b;
            int n;
            EXPECT_EQ(vyk_cache_record_parse(rec, len, &id, &b, &n), 0);
            out.push_back(report_no(b));
            sysbuf_put(rec);
            data_store_remove_head(ds);
        }
        data_store_close(ds);
        return out;
    }
    // The platform acknowledges every report frame it has read, once per
    // serial; what it acknowledged is what it accepted.
    std::vector<uint32_t> ack_all()
    {
        std::vector<uint32_t> acked;
        std::vector<std::pair<uint16_t, uint16_t>> serials;
        for (jt808_msg *m : frames()) {
            if (m->header.id == MSG_ID_GPS_UPLOAD) {
                acked.push_back(report_no(m->body->data));
                serials.push_back({m->header.seq, m->header.id});
            }
        }
        for (auto [seq, id] : serials)
            ack(seq, id);
        return acked;
    }
    void ack(uint16_t seq, uint16_t id, uint8_t result = 0)
    {
        jt808_msg m{};
        m.header.id = MSG_ID_REMOTE_USUAL_RESP;
        const uint8_t body[] = {uint8_t(seq >> 8), uint8_t(seq), uint8_t(id >> 8), uint8_t(id),
                                result};
        m.body = octstr_create(body, sizeof body);
        octstr *frame = jt808_msg_pack(&m);
        ASSERT_NE(frame, nullptr);
        proc_vyk_remote_sock_handler_data(fr, frame->data, octstr_len(frame));
        octstr_destroy(frame);
        octstr_destroy(m.body);
    }
    std::string dir, td, cnt;
};

TEST_F(VykRemoteStore, KeptCopiesBoundedAndRetiredToTheCache)
{
    fr->st = STATE_ACTIVE_WORK;
    fr->time_sync = 1;
    uint32_t before = sysbuf_mem_total();
    std::vector<uint8_t> sink(1 << 16);
    time_t now = time(nullptr);
    for (uint32_t i = 0; i < 700; i++) {
        octstr *body = report(i, now);
        vyk_remote_inspector_upload(fr, 0x0200, body);
        octstr_destroy(body);
        while (recv(sv[1], sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    }
    EXPECT_EQ(hashlist_size(fr->msg_hl), 512);
    // a wrapped serial retires the copy that still holds it
    fr->msg.header.seq = uint16_t(fr->msg.header.seq - 600);
    octstr *body = report(700, now);
    vyk_remote_inspector_upload(fr, 0x0200, body);
    octstr_destroy(body);
    EXPECT_EQ(hashlist_size(fr->msg_hl), 512);
    EXPECT_LT(sysbuf_mem_total() - before, 512u * 1024u);
    // the oldest 188 went to the cache at the bound, then the one of the
    // wrapped serial (sent as number 100 of this run)
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 188; i++)
        want.push_back(i);
    want.push_back(100);
    EXPECT_EQ(testing::PrintToString(stored()), testing::PrintToString(want));
}

TEST_F(VykRemoteStore, EveryCachedAndKeptReportSurvivesSleep)
{
    // 3 cached while the modem is offline, then 25 sent and never acknowledged
    time_t now = time(nullptr);
    fr->st = STATE_CONNECT;
    fr->time_sync = 1;
    upload(0, 3, now);
    fr->st = STATE_ACTIVE_WORK;
    upload(3, 28, now);
    EXPECT_EQ(frames().size(), 25u);
    EXPECT_EQ(hashlist_size(fr->msg_hl), 25);
    // power mode off: the store is closed, then the link goes to sleep
    vyk_remote_powermode(fr, 0);
    proc_vyk_remote_set_state(fr, STATE_SLEEP);
    std::vector<uint32_t> got = stored();
    std::sort(got.begin(), got.end());
    std::vector<uint32_t> want(28);
    for (uint32_t i = 0; i < 28; i++)
        want[i] = i;
    EXPECT_EQ(got, want);
}

TEST_F(VykRemoteStore, FailedDrainSendDeliversTheReportOnce)
{
    // two reports cached, the drain's send fails, a reconnect, a sleep, and
    // the drain again: the platform accepts each once
    cached_then_draining(2);
    close(sv[1]);  // the connection is gone: the drain's send fails
    sv[1] = -1;
    vyk_remote_drain_timer(fr);
    EXPECT_EQ(fr->st, STATE_CONNECT);
    reconnect();
    std::vector<uint32_t> accepted;
    // a sleep, then the link back
    sleep_and_wake();
    reconnect();
    vyk_remote_drain_start(fr);
    for (int i = 0; i < 10; i++) {
        vyk_remote_drain_timer(fr);
        for (uint32_t n : ack_all())
            accepted.push_back(n);
    }
    std::sort(accepted.begin(), accepted.end());
    EXPECT_EQ(accepted, (std::vector<uint32_t>{0, 1}));
}

// A TCP connection over the loopback: the box's end (non-blocking, with room
// to queue) and the platform's, whose small receive buffer leaves frames
// waiting in the box's send queue while the platform reads nothing.
void tcp_pair(int sv[2])
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(l, 0);
    int small = 2048;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    int big = 1 << 20;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int s = accept(l, nullptr, nullptr);
    close(l);
    ASSERT_GE(s, 0);
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    timeval tv{30, 0};  // a read that never ends fails the test instead
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sv[0] = c;
    sv[1] = s;
}

TEST_F(VykRemoteStore, FramesLeftOnADeadConnectionReachThePlatformOnlyAsResends)
{
    // the platform stops reading (its address gone from the network): the
    // reports wait in the box's send queue, and the link gives up the
    // connection; they must not trickle out of the old connection later,
    // since the box sends its kept copies again on the next one
    close(sv[0]);
    close(sv[1]);
    tcp_pair(sv);
    ASSERT_FALSE(HasFatalFailure());
    fr->sock = sv[0];
    fr->st = STATE_ACTIVE_WORK;
    fr->time_sync = 1;
    const uint32_t n = 120;
    upload(0, n, time(nullptr));
    ASSERT_EQ(hashlist_size(fr->msg_hl), int(n));
    int queued = 0, held = 0;
    ASSERT_EQ(ioctl(sv[0], SIOCOUTQ, &queued), 0);
    ASSERT_EQ(ioctl(sv[1], FIONREAD, &held), 0);
    ASSERT_GT(queued, held) << "frames waiting in the box's send queue";
    _vyk_link_err(fr);
    // what the platform's end yields from now on, to its end
    std::map<uint32_t, int> seen;
    std::vector<uint8_t> buf(1 << 16);
    octstr *old = octstr_create(nullptr, 0);
    long read_old = 0;
    ssize_t r;
    while ((r = recv(sv[1], buf.data(), buf.size(), 0)) > 0) {
        octstr_append_data(old, buf.data(), int(r));
        read_old += r;
    }
    auto reports_in = [](octstr *os, std::map<uint32_t, int> &out) {
        jt808_msg *m;
        while ((m = jt808_prot_process(os)) != nullptr) {
            if (m->header.id == MSG_ID_GPS_UPLOAD)
                out[report_no(m->body->data)]++;
            jt808_msg_destroy(m);
        }
        octstr_destroy(os);
    };
    // what the platform had taken before the link gave up, whole frames
    std::map<uint32_t, int> had;
    reports_in(octstr_create(old->data, int(std::min<long>(held, octstr_len(old)))), had);
    reports_in(old, seen);
    EXPECT_LE(read_old, held);
    // the next connection, and the clock set by the platform: the copies again
    reconnect();
    vyk_remote_drain_start(fr);
    for (uint32_t k : ack_all())
        seen[k]++;
    for (uint32_t i = 0; i < n; i++) {
        // a frame the platform had taken but never acknowledged comes again:
        // the box cannot know that it arrived
        if (had.count(i))
            EXPECT_EQ(seen[i], 2) << "report " << i;
        else
            EXPECT_EQ(seen[i], 1) << "report " << i;
    }
    EXPECT_EQ(hashlist_size(fr->msg_hl), 0);
}

TEST_F(VykRemoteStore, DrainWaitsForAuthenticationAfterReconnect)
{
    logcap::start();
    // the drain runs, the link drops and comes back: authentication first
    cached_then_draining(3);
    _vyk_link_err(fr);
    reconnect();
    fr->st = STATE_CONNECT;
    proc_vyk_remote_set_state(fr, STATE_CONNECTED);
    ASSERT_EQ(fr->st, STATE_AUTH);
    for (int i = 0; i < 3; i++)
        vyk_remote_drain_timer(fr);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->header.id, MSG_ID_AUTH);
    uint16_t auth_seq = f[0]->header.seq;
    // an answer to another id is refused, the one to 0x0102 accepted
    ack(uint16_t(auth_seq + 1), MSG_ID_GPS_UPLOAD);
    EXPECT_EQ(fr->st, STATE_AUTH);
    ack(auth_seq, MSG_ID_AUTH);
    EXPECT_EQ(fr->st, STATE_ACTIVE_WORK);
    // now the drain goes on
    vyk_remote_drain_timer(fr);
    f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->header.id, MSG_ID_GPS_UPLOAD);
    EXPECT_EQ(f[0]->header.prop.resend, 1);
}

TEST_F(VykRemoteStore, CorrectionSurvivesALaterReSync)
{
    time_t old_t = unset_clock_stamp();
    const long diff = 820000000;
    fr->st = STATE_CONNECT;
    fr->time_sync = 0;
    upload(0, 1, old_t);
    upload(1, 2, old_t + 1);
    // the clock is set from 2000, then re-synced with a step of 0
    vyk_remote_time_sync(fr, old_t + 10, diff);
    vyk_remote_time_sync(fr, old_t + 10 + diff + 14400, 0);
    reconnect();
    vyk_remote_drain_start(fr);
    std::vector<time_t> stamps;
    for (int i = 0; i < 3; i++) {
        vyk_remote_drain_timer(fr);
        for (jt808_msg *m : frames())
            stamps.push_back(retrieve_bcd_time(reinterpret_cast<bcd_time *>(m->body->data + 22)));
    }
    EXPECT_EQ(stamps, (std::vector<time_t>{old_t + diff, old_t + 1 + diff}));
}

// No report lost or duplicated across random sequences of uploads, modem
// offline and online, failed sends, acknowledgements, drain steps and
// sleeps: at the end every report was accepted by the platform exactly once.
TEST_F(VykRemoteStore, NoReportLostOrDuplicated)
{
    logcap::start();
    time_t now = time(nullptr);
    for (unsigned seed = 1; seed <= 100; seed++) {
        SCOPED_TRACE(seed);
        std::filesystem::remove_all(dir + "/cache");
        std::filesystem::create_directories(dir + "/cache");
        std::filesystem::remove(cnt);
        fr->msg.header.seq = uint16_t(seed * 977);
        std::mt19937 rng(seed);
        std::map<uint32_t, int> accepted;
        uint32_t next = 0;
        int sleeps = 0;
        fr->time_sync = 1;
        proc_vyk_remote_set_state(fr, STATE_ACTIVE_WORK);
        auto upload_one = [&] {
            upload(next, next + 1, now);
            next++;
        };
        // What the platform reads after the box closed its end never gets
        // its acknowledgement through: not accepted.
        auto accept = [&] {
            if (sv[1] < 0)
                return;
            bool through = fr->sock >= 0 && fr->sock == sv[0];
            for (uint32_t n : ack_all())
                if (through)
                    accepted[n]++;
        };
        for (int step = 0; step < 60; step++) {
            logcap::clear();  // the capture's pipe holds one test case's worth
            switch (rng() % 8) {
            case 0:
            case 1:
                upload_one();
                break;
            case 2:  // modem offline
                vyk_remote_modem_st(fr, 0);
                fr->online = 0;
                break;
            case 3:  // back online, authenticated, the clock set by the platform
                if (fr->st != STATE_ACTIVE_WORK) {
                    reconnect();
                    vyk_remote_drain_start(fr);
                }
                break;
            case 4:  // the connection breaks under the next send
                if (sv[1] >= 0) {
                    close(sv[1]);
                    sv[1] = -1;
                }
                if (rng() % 2)
                    upload_one();
                else
                    vyk_remote_drain_timer(fr);
                break;
            case 5:
                accept();
                break;
            case 6:
                vyk_remote_drain_timer(fr);
                break;
            case 7:  // power mode off and on; the ring has room for the sessions
                if (sleeps >= 8)
                    break;
                sleeps++;
                sleep_and_wake();
                break;
            }
        }
        // everything drains over a last good connection
        reconnect();
        vyk_remote_drain_start(fr);
        for (int i = 0; i < int(next) + 5; i++) {
            logcap::clear();
            vyk_remote_drain_timer(fr);
            accept();
        }
        for (uint32_t n = 0; n < next; n++)
            EXPECT_EQ(accepted[n], 1) << "report " << n;
        EXPECT_EQ(hashlist_size(fr->msg_hl), 0);
        // the sequence ends with a sleep and its store closed
        sleep_and_wake();
        vyk_remote_store_close(fr);
        if (HasFailure())
            break;
    }
}

// A 0x8103 body: count, then {id, length 4, value} items.
octstr *settings_body(std::vector<std::pair<uint32_t, uint32_t>> items)
{
    std::vector<uint8_t> b = {uint8_t(items.size())};
    for (auto [id, v] : items) {
        for (int sh : {24, 16, 8, 0})
            b.push_back(uint8_t(id >> sh));
        b.push_back(4);
        for (int sh : {24, 16, 8, 0})
            b.push_back(uint8_t(v >> sh));
    }
    return octstr_create(b.data(), int(b.size()));
}

// The request as a frame, with the body cipher on or off for its packing.
octstr *request_frame(uint16_t id, octstr *body, bool sealed)
{
    conf_fixture::set("vyk.remote.enc", sealed ? "true" : "false");
    vyk_pto_s_key_iv_init();
    jt808_msg m{};
    m.header.id = id;
    m.header.seq = 0x2000;
    m.body = body;
    octstr *frame = jt808_msg_pack(&m);
    octstr_destroy(body);
    return frame;
}

TEST_F(VykRemoteStore, PlainCommandsRefusedWhileEncrypted)
{
    logcap::start();
    fr->st = STATE_ACTIVE_WORK;
    auto speed_limit = [] {
        const uint8_t b[] = {0xB0, 0xA1, 60};
        return octstr_create(b, sizeof b);
    };
    const struct {
        const char *what;
        bool link_enc, frame_enc;
        uint16_t id;
        octstr *(*body)();
        uint8_t result;
    } cases[] = {
        {"plain 0x8103 on an encrypted link", true, false, MSG_ID_REMOTE_SETTINGS,
         [] { return settings_body({{1, 77}}); }, 1},
        {"plain 0x8FB4 on an encrypted link", true, false, MSG_ID_REMOTE_CAR_CTRL, +speed_limit, 1},
        {"sealed 0x8103", true, true, MSG_ID_REMOTE_SETTINGS,
         [] { return settings_body({{1, 78}}); }, 0},
        {"plain 0x8103, encryption off", false, false, MSG_ID_REMOTE_SETTINGS,
         [] { return settings_body({{1, 79}}); }, 0},
        {"plain 0x8FB4, encryption off", false, false, MSG_ID_REMOTE_CAR_CTRL, +speed_limit, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        conf_fixture::set("vyk.remote.keeptime", "5");
        logcap::clear();
        octstr *frame = request_frame(c.id, c.body(), c.frame_enc);
        ASSERT_NE(frame, nullptr);
        conf_fixture::set("vyk.remote.enc", c.link_enc ? "true" : "false");
        vyk_pto_s_key_iv_init();
        ASSERT_EQ(vyk_pto_is_encrypt(), c.link_enc ? 1 : 0);
        proc_vyk_remote_sock_handler_data(fr, frame->data, octstr_len(frame));
        octstr_destroy(frame);
        auto f = frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0]->header.id, MSG_ID_RESP);
        ASSERT_EQ(octstr_len(f[0]->body), 5);
        EXPECT_EQ(octstr_get_u16(f[0]->body, 2), c.id);
        EXPECT_EQ(octstr_get_u8(f[0]->body, 4), c.result);
        octstr *keep = config_manager_get_value(octstr_imm("vyk.remote.keeptime"));
        if (c.id == MSG_ID_REMOTE_SETTINGS) {
            EXPECT_EQ(std::string(octstr_get_cstr(keep)) == "5", c.result != 0);
        }
        octstr_destroy(keep);
        EXPECT_EQ(logcap::has("plain"), c.result != 0);
    }
    conf_fixture::set("vyk.remote.enc", "true");
    vyk_pto_s_key_iv_init();
}

TEST_F(VykRemoteStore, LinkTimeOutThatOverflowsIsRefusedAndClamped)
{
    logcap::start();
    // at 0x8103: the largest time-out whose milliseconds fit is stored
    const struct {
        uint32_t s;
        int result;
    } cases[] = {{2147483, 0}, {2147484, 1}, {0x7FFFFFFF, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        conf_fixture::set("vyk.remote.tcpuottime", "90");
        jt808_msg req{}, out{};
        req.header.id = MSG_ID_REMOTE_SETTINGS;
        req.body = settings_body({{2, c.s}});
        EXPECT_EQ(vyk_pto_remote_req_settings(&req, &out), c.result);
        octstr *v = config_manager_get_value(octstr_imm("vyk.remote.tcpuottime"));
        EXPECT_STREQ(octstr_get_cstr(v), c.result ? "90" : std::to_string(c.s).c_str());
        octstr_destroy(v);
        octstr_destroy(req.body);
        octstr_destroy(out.body);
    }
    // one stored before is clamped at power-mode-on
    logcap::clear();
    conf_fixture::set("vyk.remote.tcpuottime", "2147484");
    fr->powermode = 0;
    vyk_remote_powermode(fr, 1);
    EXPECT_EQ(fr->link_outtime, 2147483000);
    EXPECT_EQ(logcap::level_of("vyk.remote.tcpuottime"), "warning");
}

TEST_F(VykRemoteStore, RegistrationRetryArmedWhenTheCipherFails)
{
    logcap::start();
    // the registration goes under the root key: count what arrives in bytes
    auto sent = [this] {
        uint8_t buf[4096];
        ssize_t n, total = 0;
        while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            total += n;
        return total;
    };
    proc_vyk_remote_set_state(fr, STATE_REGISTER);
    ASSERT_GT(sent(), 0);
    // the root key is gone: the retry cannot be encrypted, nothing is sent,
    // and the state timer is armed again all the same (without a loop here
    // the attempt is what shows)
    conf_fixture::set("remote.rootKey", "");
    sys_state = SYS_STATE_PREPARE;
    logcap::clear();
    proc_vyk_remote_timer_handler(fr);
    sys_state = SYS_STATE_INIT;
    conf_fixture::set("remote.rootKey", ROOT_KEY);
    EXPECT_EQ(sent(), 0);
    EXPECT_TRUE(logcap::has("registration not sent"));
    EXPECT_EQ(logcap::count("Timer without a loop can not be started!"), 1u);
    EXPECT_EQ(fr->st, STATE_REGISTER);
}

TEST(VykRemoteFiles, TimeDifferenceAndCount)
{
    char tmpl[] = "/tmp/kxb_vyk_remote_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    static std::string td, cnt;  // the link keeps the pointers
    td = dir + "/time_diff";
    cnt = dir + "/count";
    vyk_remote_set_file_paths(td.c_str(), cnt.c_str());
    EXPECT_EQ(vyk_statistic_read(), 0u);
    vyk_statistic_save(1234);
    EXPECT_EQ(std::filesystem::file_size(cnt), 20u);
    EXPECT_EQ(vyk_statistic_read(), 1234u);

    auto *fr = static_cast<proc_vyk_remote *>(sysbuf_getz(sizeof(proc_vyk_remote)));
    fr->session_id = 7;
    vyk_remote_time_sync(fr, 0, 100);
    fr->session_id = 9;
    vyk_remote_time_sync(fr, 0, -5);
    fr->session_id = 7;
    vyk_remote_time_sync(fr, 0, 300);  // overwrites its own record
    EXPECT_EQ(std::filesystem::file_size(td), 16u);
    int d = 0;
    EXPECT_EQ(datastore_timediff_file_read(fr->datastore_time_diff_file, 7, &d), 0);
    EXPECT_EQ(d, 300);
    EXPECT_EQ(datastore_timediff_file_read(fr->datastore_time_diff_file, 9, &d), 0);
    EXPECT_EQ(d, -5);
    EXPECT_EQ(datastore_timediff_file_read(fr->datastore_time_diff_file, 8, &d), -1);
    fclose(fr->datastore_time_diff_file);
    sysbuf_put(fr);
    std::filesystem::remove_all(dir);
}


// ---- transfers: split messages, re-send requests, update result, records

int g_pauses = 0;

class VykRemoteTransfer : public VykRemoteStore {
protected:
    void SetUp() override
    {
        VykRemoteStore::SetUp();
        fr->st = STATE_ACTIVE_WORK;
        g_pauses = 0;
        vyk_remote_piece_pause = [](proc_vyk_remote *) { g_pauses++; };
    }
    void TearDown() override
    {
        vyk_remote_multip_clear(fr);
        VykRemoteStore::TearDown();
    }
    // The platform sends request id with body.
    void request(uint16_t id, const std::vector<uint8_t> &body, uint16_t seq = 0x2000)
    {
        jt808_msg m{};
        m.header.id = id;
        m.header.seq = uint16_t(seq - 1);
        m.body = body.empty() ? nullptr : octstr_create(body.data(), int(body.size()));
        octstr *frame = jt808_msg_pack(&m);
        ASSERT_NE(frame, nullptr);
        proc_vyk_remote_sock_handler_data(fr, frame->data, octstr_len(frame));
        octstr_destroy(frame);
        octstr_destroy(m.body);
    }
};

std::vector<uint8_t> payload(int n)
{
    std::vector<uint8_t> b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        b[size_t(i)] = uint8_t(i * 7 + i / 251);
    return b;
}

TEST_F(VykRemoteTransfer, PayloadsCutIntoNumberedPieces)
{
    const struct {
        int len;
        int pieces;  // 0: one ordinary frame
    } rows[] = {{992, 0}, {993, 2}, {1984, 2}, {1985, 3}, {24100, 25}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        g_pauses = 0;
        int kept = hashlist_size(fr->msg_hl);
        auto want = payload(r.len);
        ASSERT_EQ(_proc_remote_split_pack(fr, octstr_create(want.data(), r.len), 0x0FB5), 0);
        auto f = frames();
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < f.size(); i++) {
            EXPECT_EQ(f[i]->header.id, 0x0FB5);
            EXPECT_EQ(f[i]->header.prop.resend, 0);
            auto b = bytes(f[i]->body);
            joined.insert(joined.end(), b.begin(), b.end());
            if (r.pieces == 0)
                continue;
            EXPECT_EQ(f[i]->header.prop.multi, 1);
            EXPECT_EQ(f[i]->header.mp.total, r.pieces);
            EXPECT_EQ(f[i]->header.mp.num, i + 1);
            EXPECT_EQ(f[i]->header.seq, uint16_t(f[0]->header.seq + i));
            EXPECT_EQ(b.size(), i + 1 < f.size() ? 992u : size_t(r.len - 992 * (r.pieces - 1)));
        }
        EXPECT_EQ(f.size(), size_t(r.pieces ? r.pieces : 1));
        if (r.pieces == 0) {
            EXPECT_EQ(f[0]->header.prop.multi, 0);
        }
        EXPECT_EQ(joined, want);
        // every piece waits for its acknowledgement; the pauses follow the pieces
        EXPECT_EQ(hashlist_size(fr->msg_hl), kept + int(f.size()));
        EXPECT_EQ(g_pauses, r.pieces);
        if (r.pieces) {
            EXPECT_NE(hashlist_find_int(fr->multip_hl, f[0]->header.seq), nullptr);
        }
        for (jt808_msg *m : f)
            ack(m->header.seq, m->header.id);
    }
    // the frames after a split message are ordinary ones
    proc_vyk_remote_timer_handler(fr);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->header.prop.multi, 0);
    EXPECT_EQ(f[0]->header.mp.total, 0);
}

TEST_F(VykRemoteTransfer, KeptPiecesSentAgainWithBit14)
{
    auto want = payload(1985);
    ASSERT_EQ(_proc_remote_split_pack(fr, octstr_create(want.data(), 1985), 0x0700), 0);
    auto sent = frames();
    ASSERT_EQ(sent.size(), 3u);
    vyk_remote_resend_copies(fr);
    auto again = frames();
    ASSERT_EQ(again.size(), 3u);
    std::sort(again.begin(), again.end(),
              [](jt808_msg *a, jt808_msg *b) { return a->header.mp.num < b->header.mp.num; });
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(again[i]->header.prop.resend, 1);
        EXPECT_EQ(again[i]->header.prop.multi, 1);
        EXPECT_EQ(again[i]->header.mp.num, i + 1);
        EXPECT_EQ(again[i]->header.mp.total, 3);
        EXPECT_EQ(again[i]->header.seq, sent[i]->header.seq);
        EXPECT_EQ(bytes(again[i]->body), bytes(sent[i]->body));
    }
}

TEST_F(VykRemoteTransfer, ReSendRequests)
{
    auto want = payload(1985);
    ASSERT_EQ(_proc_remote_split_pack(fr, octstr_create(want.data(), 1985), 0x0700), 0);
    auto sent = frames();
    ASSERT_EQ(sent.size(), 3u);
    uint16_t s0 = sent[0]->header.seq;
    uint8_t hi = uint8_t(s0 >> 8), lo = uint8_t(s0);
    const struct {
        const char *what;
        std::vector<uint8_t> body;
        std::vector<int> pieces;  // re-sent; empty with no answer either
        bool answered;
    } rows[] = {
        {"2 and 5 of 3", {hi, lo, 2, 0, 2, 0, 5}, {2}, true},
        {"all", {hi, lo, 3, 0, 1, 0, 2, 0, 3}, {1, 2, 3}, true},
        {"4 bytes", {hi, lo, 0, 0}, {}, false},
        {"one byte short", {hi, lo, 2, 0, 2, 0}, {}, false},
        {"one byte over", {hi, lo, 1, 0, 2, 0}, {}, false},
        {"more than held", {hi, lo, 4, 0, 1, 0, 2, 0, 3, 0, 1}, {}, false},
        {"unknown serial", {uint8_t(hi ^ 0x80), lo, 1, 0, 1}, {}, false},
        {"empty", {}, {}, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        request(MSG_ID_REMOTE_CACHE_UP, r.body);
        auto f = frames();
        ASSERT_EQ(f.size(), r.pieces.size() + (r.answered ? 1 : 0));
        for (size_t i = 0; i < r.pieces.size(); i++) {
            const jt808_msg *o = sent[size_t(r.pieces[i] - 1)];
            // the first send's frame again: serial, numbers, bit 14 clear
            EXPECT_EQ(f[i]->header.seq, o->header.seq);
            EXPECT_EQ(f[i]->header.mp.num, o->header.mp.num);
            EXPECT_EQ(f[i]->header.prop.resend, 0);
            EXPECT_EQ(bytes(f[i]->body), bytes(o->body));
        }
        if (r.answered) {
            EXPECT_EQ(f.back()->header.id, MSG_ID_RESP);
            EXPECT_EQ(bytes(f.back()->body),
                      (std::vector<uint8_t>{0x20, 0x00, 0x80, 0x03, 0}));
        }
    }
}

// A platform that reads slowly or not at all never holds the link's loop:
// what the socket does not take waits in the link's queue and goes, whole
// frames in order, as the loop finds the socket writable; the link ends only
// when the head frame waits past the send budget or the queue passes its
// bound, and then every kept copy is still kept. The box's end is
// non-blocking, as the link makes it, with a small send buffer, so that it
// fills at once; the link's loop is turned here.
TEST_F(VykRemoteTransfer, SlowPlatformNeverHoldsTheLoop)
{
    logcap::start();
    fr->time_sync = 1;
    rtu_loop *lp = rtu_loop_create("remote_out");
    ASSERT_NE(lp, nullptr);
    fr->loop = lp;
    int was = sys_state.exchange(SYS_STATE_RUN);  // the write watch is made at once
    auto narrow = [&] {
        int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    };
    std::vector<uint8_t> sink(1 << 16);
    auto read_all = [&] {
        while (recv(sv[1], sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    };
    // n live reports (bodies of len bytes) while the platform reads nothing
    int made = 0;
    auto reports = [&](uint32_t n, int len) {
        time_t now = time(nullptr);
        made = 0;
        for (uint32_t i = 0; i < n && fr->sock >= 0; i++, made++) {
            octstr *b = report(i, now);
            octstr_append_data(b, std::vector<uint8_t>(size_t(len - 40), 0x3C).data(),
                               len - 40);
            vyk_remote_inspector_upload(fr, MSG_ID_GPS_UPLOAD, b);
            octstr_destroy(b);
        }
    };
    struct outcome {
        bool link_up;
        long peak = 0;  // the most the queue held
        std::vector<jt808_msg *> msgs;
        long cut = 0;   // bytes of a frame begun when the stream ended
    };
    // The platform reads up to chunk bytes a turn of the loop (0: nothing)
    // for turns turns or until the queue is empty.
    auto platform = [&](int chunk, int turns) {
        outcome o;
        octstr *in = octstr_create(nullptr, 0);
        for (int t = 0; t < turns && fr->sock >= 0 && (fr->out_head || t == 0); t++) {
            ssize_t n = chunk ? recv(sv[1], sink.data(), size_t(chunk), MSG_DONTWAIT) : 0;
            if (n > 0)
                octstr_append_data(in, sink.data(), int(n));
            ev_run(lp->ev_peer, EVRUN_NOWAIT);
            o.peak = std::max(o.peak, fr->out_bytes);
        }
        // what the socket holds besides
        ssize_t n;
        while (chunk && (n = recv(sv[1], sink.data(), sink.size(), MSG_DONTWAIT)) > 0)
            octstr_append_data(in, sink.data(), int(n));
        while (jt808_msg *m = jt808_prot_process(in)) {
            o.msgs.push_back(m);
            got.push_back(m);
        }
        o.cut = octstr_len(in);
        octstr_destroy(in);
        o.link_up = fr->sock >= 0;
        return o;
    };
    auto report_nos = [](const std::vector<jt808_msg *> &msgs, bool resend) {
        std::vector<uint32_t> out;
        for (jt808_msg *m : msgs)
            if (m->header.id == MSG_ID_GPS_UPLOAD && m->header.prop.resend == resend)
                out.push_back(report_no(m->body->data));
        return out;
    };
    auto upto = [](uint32_t n) {
        std::vector<uint32_t> v(n);
        for (uint32_t i = 0; i < n; i++)
            v[i] = i;
        return v;
    };
    const struct row {
        const char *what;
        std::function<void()> produce;
        int chunk;      // what the platform reads a turn; 0 nothing
        std::function<void(outcome &)> check;
    } rows[] = {
        {"reports to a platform that trickles",
         [&] { reports(60, 120); }, 256,
         [&](outcome &o) {
             EXPECT_TRUE(o.link_up);
             EXPECT_GT(o.peak, 0);  // frames waited
             EXPECT_EQ(report_nos(o.msgs, false), upto(60));
             EXPECT_EQ(o.cut, 0);
             EXPECT_EQ(hashlist_size(fr->msg_hl), 60);
         }},
        {"kept copies again at a clock setting to a platform that trickles",
         [&] {
             // 300 reports the platform read and never acknowledged
             for (uint32_t i = 0; i < 300; i += 20) {
                 time_t now = time(nullptr);
                 for (uint32_t k = i; k < i + 20; k++) {
                     octstr *b = report(k, now);
                     vyk_remote_inspector_upload(fr, MSG_ID_GPS_UPLOAD, b);
                     octstr_destroy(b);
                 }
                 read_all();
             }
             ASSERT_EQ(hashlist_size(fr->msg_hl), 300);
             vyk_remote_drain_start(fr);
             // a request meanwhile is answered after what waits before it
             request(MSG_ID_REMOTE_SET_TRIVE_SETTINGS, std::vector<uint8_t>(14, 0), 0x3100);
         },
         512,
         [&](outcome &o) {
             EXPECT_TRUE(o.link_up);
             EXPECT_GT(o.peak, 0);
             EXPECT_EQ(report_nos(o.msgs, true), upto(300));
             // fed to the queue as it empties, not all at once
             EXPECT_LE(o.peak, VYK_REMOTE_OUT_LOW + 4096);
             int answers = 0;
             for (jt808_msg *m : o.msgs)
                 answers += m->header.id == MSG_ID_RESP && octstr_get_u16(m->body, 0) == 0x3100;
             EXPECT_EQ(answers, 1);
             EXPECT_EQ(o.cut, 0);
         }},
        {"a hundred re-send requests for every piece, in one read",
         [&] {
             auto data = payload(25 * VYK_REMOTE_PIECE - 100);
             ASSERT_EQ(_proc_remote_split_pack(fr, octstr_create(data.data(), int(data.size())),
                                               0x0700),
                       0);
             for (int i = 0; i < 25 && fr->sock >= 0; i++) {
                 read_all();
                 vyk_remote_out_flush(fr);
                 flush();
             }
             read_all();
             ASSERT_EQ(fr->out_head, nullptr);
             int s0 = static_cast<_vyk_remote_multipacket *>(fr->multip_hl->n->data)->seq;
             std::vector<uint8_t> b = {uint8_t(s0 >> 8), uint8_t(s0), 25};
             for (int n = 1; n <= 25; n++)
                 b.insert(b.end(), {0, uint8_t(n)});
             octstr *all = octstr_create(nullptr, 0);
             for (int k = 0; k < 100; k++) {
                 jt808_msg m{};
                 m.header.id = MSG_ID_REMOTE_CACHE_UP;
                 m.header.seq = uint16_t(0x3200 + k);
                 m.body = octstr_create(b.data(), int(b.size()));
                 octstr *frame = jt808_msg_pack(&m);
                 octstr_append(all, frame);
                 octstr_destroy(frame);
                 octstr_destroy(m.body);
             }
             proc_vyk_remote_sock_handler_data(fr, all->data, octstr_len(all));
             octstr_destroy(all);
         },
         1024,
         [&](outcome &o) {
             EXPECT_TRUE(o.link_up);
             EXPECT_GT(o.peak, 0);
             int pieces = 0, answers = 0;
             for (jt808_msg *m : o.msgs) {
                 pieces += m->header.id == 0x0700;
                 answers += m->header.id == MSG_ID_RESP;
             }
             // every request answered, each piece queued once while it waits
             EXPECT_EQ(answers, 100);
             EXPECT_GE(pieces, 25);
             EXPECT_LE(pieces, 2 * 25);
             EXPECT_EQ(o.cut, 0);
         }},
        {"reports to a platform that stops reading, past the send budget",
         [&] {
             reports(60, 120);
             // the loop was not held: the link is up with frames waiting
             ASSERT_GE(fr->sock, 0);
             ASSERT_NE(fr->out_head, nullptr);
             EXPECT_FALSE(logcap::has("send msg failed"));
             // not yet: the budget counts from when the head frame began
             vyk_remote_out_timer(fr);
             ASSERT_GE(fr->sock, 0);
             fr->out_head_at -= VYK_REMOTE_SEND_BUDGET_MS;
             vyk_remote_out_timer(fr);
         },
         0,
         [&](outcome &o) {
             EXPECT_FALSE(o.link_up);
             EXPECT_EQ(fr->st, STATE_CONNECT);
             EXPECT_TRUE(logcap::has("send msg failed, close fd"));
             EXPECT_EQ(hashlist_size(fr->msg_hl), 60);
             // the frames the platform got are whole, in order, the last
             // perhaps begun
             auto nos = report_nos(o.msgs, false);
             EXPECT_EQ(nos, upto(uint32_t(nos.size())));
             EXPECT_LT(nos.size(), 60u);
             // the next link and the clock: every report again
             reconnect();
             narrow();
             vyk_remote_drain_start(fr);
             std::vector<uint32_t> again;
             for (jt808_msg *m : frames())
                 if (m->header.id == MSG_ID_GPS_UPLOAD && m->header.prop.resend)
                     again.push_back(report_no(m->body->data));
             EXPECT_EQ(again, upto(60));
         }},
        {"reports to a platform that stops reading, past the queue's bound",
         [&] { reports(500, 1000); }, 0,
         [&](outcome &o) {
             EXPECT_FALSE(o.link_up);
             EXPECT_TRUE(logcap::has("no room for"));
             EXPECT_TRUE(logcap::has("send msg failed, close fd"));
             EXPECT_LT(made, 500);
             // every report sent is kept, the one that found no room too
             EXPECT_EQ(hashlist_size(fr->msg_hl), made);
             auto nos = report_nos(o.msgs, false);
             EXPECT_EQ(nos, upto(uint32_t(nos.size())));
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        logcap::clear();
        reconnect();
        narrow();
        for (hashnode *h = fr->msg_hl->n, *next; h; h = next) {
            next = static_cast<hashnode *>(h->hh.next);
            auto *c = static_cast<vyk_kept_copy *>(h->data);
            hashlist_remove_data(fr->msg_hl, c);
            vyk_kept_copy_destroy(c);
        }
        r.produce();
        if (HasFatalFailure())
            break;
        outcome o = platform(r.chunk, 100000);
        r.check(o);
    }
    vyk_remote_out_clear(fr);
    fr->loop = nullptr;
    sys_state.store(was);
}

TEST_F(VykRemoteTransfer, UpdateResultReportedOnceAndAcknowledged)
{
    logcap::start();
    const struct {
        state st;
        int stored;  // vyk.remote.up before
        int value;
        bool report;
    } rows[] = {
        {STATE_ACTIVE_WORK, 3, 1, true},
        {STATE_ACTIVE_WORK, 1, 1, false},  // an equal value
        {STATE_CONNECT, 3, 2, false},      // stored, reported at the drain start
        {STATE_ACTIVE_WORK, 3, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        conf_fixture::set("vyk.remote.up", std::to_string(r.stored).c_str());
        fr->st = r.st;
        logcap::clear();
        vyk_remote_update_result(fr, r.value);
        int up = -1;
        config_manager_get_value_int(octstr_imm("vyk.remote.up"), &up);
        EXPECT_EQ(up, r.value);
        auto f = frames();
        ASSERT_EQ(f.size(), r.report ? 1u : 0u);
        EXPECT_EQ(logcap::has("kxb upload update result !"), r.report);
        if (!r.report)
            continue;
        EXPECT_EQ(f[0]->header.id, MSG_ID_UP_RET);
        EXPECT_EQ(bytes(f[0]->body), (std::vector<uint8_t>{0, uint8_t(r.value)}));
        // no kept copy: the report comes again at the next drain start
        EXPECT_EQ(hashlist_find_int(fr->msg_hl, f[0]->header.seq), nullptr);
    }
    // the drain start reports what is not acknowledged
    fr->st = STATE_ACTIVE_WORK;
    fr->time_sync = 1;
    vyk_remote_drain_start(fr);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0]->header.id, MSG_ID_UP_RET);
    ack(f[0]->header.seq, MSG_ID_UP_RET, 0);
    int up = -1;
    config_manager_get_value_int(octstr_imm("vyk.remote.up"), &up);
    EXPECT_EQ(up, 3);
    vyk_remote_drain_start(fr);
    EXPECT_TRUE(frames().empty());
    // a refused result drops the link
    vyk_remote_update_result(fr, 1);
    f = frames();
    ASSERT_EQ(f.size(), 1u);
    logcap::clear();
    ack(f[0]->header.seq, MSG_ID_UP_RET, 1);
    EXPECT_TRUE(logcap::has("wrong up resp [1]"));
    EXPECT_EQ(fr->sock, -1);
    config_manager_get_value_int(octstr_imm("vyk.remote.up"), &up);
    EXPECT_EQ(up, 1);
}

TEST_F(VykRemoteTransfer, DrivingRecordsWithTheCommandWord)
{
    logcap::start();
    for (int len : {9, 992, 993, 2411}) {
        SCOPED_TRACE(len);
        auto data = payload(len);
        octstr *os = octstr_create(data.data(), len);
        vyk_remote_accident_record_upload(fr, os);
        octstr_destroy(os);
        std::vector<uint8_t> want(data.begin(), data.begin() + 2);
        want.push_back(0x10);
        want.insert(want.end(), data.begin() + 2, data.end());
        std::vector<uint8_t> got_bytes;
        auto f = frames();
        for (jt808_msg *m : f) {
            EXPECT_EQ(m->header.id, 0x0700);
            EXPECT_EQ(m->header.prop.multi, len > 992 ? 1 : 0);
            auto b = bytes(m->body);
            got_bytes.insert(got_bytes.end(), b.begin(), b.end());
            ack(m->header.seq, m->header.id);
        }
        EXPECT_EQ(f.size(), len > 992 ? size_t((len + 1 + 991) / 992) : 1u);
        EXPECT_EQ(got_bytes, want);
    }
    logcap::clear();
    vyk_remote_accident_record_upload(fr, nullptr);
    octstr *empty = octstr_create(nullptr, 0);
    vyk_remote_accident_record_upload(fr, empty);
    octstr_destroy(empty);
    EXPECT_TRUE(logcap::has("invalid accident data!!"));
    EXPECT_TRUE(frames().empty());
}


// A split message goes one piece per turn of the split timer, so that the
// link answers the platform and beats its heart between pieces; the pieces
// keep consecutive serials whatever goes between them, and a second message
// waits for the first.
TEST_F(VykRemoteTransfer, SplitMessagesGoPieceByPieceWhileTheLinkServes)
{
    auto a = payload(1985), b = payload(993);
    ASSERT_EQ(_proc_remote_split_pack(fr, octstr_create(a.data(), 1985), 0x0700), 0);
    ASSERT_EQ(_proc_remote_split_pack(fr, octstr_create(b.data(), 993), 0x0FB5), 0);
    // (what the turn does, the frames it sends: id and piece number, 0 for
    // an ordinary frame)
    const struct {
        const char *what;
        std::function<void()> turn;
        std::vector<std::pair<uint16_t, int>> out;
    } rows[] = {
        {"the call", [] {}, {{0x0700, 1}}},
        {"a request", [&] { request(MSG_ID_REMOTE_SET_TRIVE_SETTINGS, std::vector<uint8_t>(14)); },
         {{MSG_ID_RESP, 0}}},
        {"the heartbeat", [&] { proc_vyk_remote_timer_handler(fr); }, {{MSG_ID_KEEP, 0}}},
        {"the split timer", [&] { vyk_remote_split_timer(fr); }, {{0x0700, 2}}},
        {"a record query", [&] {
             request(MSG_ID_REMOTE_DRIVE_RD_REQ,
                     {0x10, 0x20, 1, 1, 0, 0, 0, 0x30, 1, 1, 0, 0, 0, 0, 1});
         }, {}},
        {"the split timer", [&] { vyk_remote_split_timer(fr); }, {{0x0700, 3}}},
        {"the split timer", [&] { vyk_remote_split_timer(fr); }, {{0x0FB5, 1}}},
        {"the split timer", [&] { vyk_remote_split_timer(fr); }, {{0x0FB5, 2}}},
        {"the split timer", [&] { vyk_remote_split_timer(fr); }, {}},
    };
    std::map<uint16_t, std::vector<jt808_msg *>> pieces;
    std::vector<uint16_t> others_seq;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        r.turn();
        std::vector<std::pair<uint16_t, int>> out;
        for (jt808_msg *m : frames(false)) {
            out.push_back({m->header.id, m->header.prop.multi ? int(m->header.mp.num) : 0});
            if (m->header.prop.multi)
                pieces[m->header.id].push_back(m);
            else
                others_seq.push_back(m->header.seq);
        }
        EXPECT_EQ(out, r.out);
    }
    EXPECT_EQ(vyk_remote_split_pending(fr, 0), 0);
    EXPECT_EQ(g_pauses, 5);
    for (auto &[id, ps] : pieces) {
        SCOPED_TRACE(id);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < ps.size(); i++) {
            EXPECT_EQ(ps[i]->header.seq, uint16_t(ps[0]->header.seq + i));
            auto body = bytes(ps[i]->body);
            joined.insert(joined.end(), body.begin(), body.end());
        }
        EXPECT_EQ(joined, id == 0x0700 ? a : b);
        for (uint16_t s : others_seq)
            EXPECT_FALSE(s >= ps[0]->header.seq && s < uint16_t(ps[0]->header.seq + ps.size()));
    }
}

// A link lost in the middle of a split message ends it: the pieces it did not
// send are kept as copies beside the ones it sent, so that the whole message
// goes again, with bit 14, once the platform has set the clock on the next
// link; and its record holds them all for the platform's re-send requests.
TEST_F(VykRemoteTransfer, SplitMessageCutByALostLinkKeptWhole)
{
    auto want = payload(2 * 992 + 500);
    g_pauses = 0;
    vyk_remote_piece_pause = [](proc_vyk_remote *link) {
        if (++g_pauses == 1)
            _vyk_link_err(link);
    };
    uint16_t first = uint16_t(fr->msg.header.seq + 1);
    _proc_remote_split_pack(fr, octstr_create(want.data(), int(want.size())), 0x0700);
    flush();
    vyk_remote_piece_pause = [](proc_vyk_remote *) { g_pauses++; };
    EXPECT_EQ(fr->sock, -1);
    EXPECT_EQ(hashlist_size(fr->msg_hl), 3);
    auto *mp = static_cast<_vyk_remote_multipacket *>(hashlist_find_int(fr->multip_hl, first));
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(hashlist_size(mp->packet_hl), 3);
    reconnect();
    fr->time_sync = 1;
    vyk_remote_resend_copies(fr);
    auto again = frames();
    ASSERT_EQ(again.size(), 3u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < again.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(again[i]->header.prop.resend, 1);
        EXPECT_EQ(again[i]->header.mp.num, i + 1);
        EXPECT_EQ(again[i]->header.seq, uint16_t(first + i));
        auto body = bytes(again[i]->body);
        joined.insert(joined.end(), body.begin(), body.end());
    }
    EXPECT_EQ(joined, want);
}

TEST_F(VykRemoteTransfer, SplitRecordsBoundedAndRenewedAFewTimes)
{
    logcap::start();
    std::vector<uint8_t> sink(1 << 16);
    auto drain = [&] {
        while (recv(sv[1], sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    };
    // the platform reads as the pieces come
    static int peer;
    peer = sv[1];
    vyk_remote_piece_pause = [](proc_vyk_remote *) {
        char buf[1 << 16];
        while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    };
    uint32_t before = sysbuf_mem_total();
    const struct {
        int len, sends;
    } rows[] = {{1985, 3 * VYK_REMOTE_MULTI_MAX}, {200000, 60}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        logcap::clear();
        auto data = payload(r.len);
        std::vector<int> seqs;
        for (int i = 0; i < r.sends; i++) {
            seqs.push_back(fr->msg.header.seq + 1);
            ASSERT_EQ(_proc_remote_split_pack(fr, octstr_create(data.data(), r.len), 0x0700), 0);
            flush();
            drain();
            // every record asked for again, as a hostile platform would
            uint16_t s0 = uint16_t(seqs.back());
            request(MSG_ID_REMOTE_CACHE_UP, {uint8_t(s0 >> 8), uint8_t(s0), 1, 0, 1});
            drain();
        }
        EXPECT_LE(hashlist_size(fr->multip_hl), VYK_REMOTE_MULTI_MAX);
        EXPECT_LE(fr->multip_bytes, VYK_REMOTE_MULTI_BYTES);
        EXPECT_TRUE(logcap::has("given up for re-sends"));
        // the oldest went, the newest stays
        EXPECT_EQ(hashlist_find_int(fr->multip_hl, uint16_t(seqs.front())), nullptr);
        EXPECT_NE(hashlist_find_int(fr->multip_hl, uint16_t(seqs.back())), nullptr);
        // the records' budget and the kept copies, not every answer asked for
        EXPECT_LT(sysbuf_mem_total() - before, 8u * 1024u * 1024u);
        vyk_remote_multip_clear(fr);
    }
    // re-send requests renew a record a few times only, then it ends
    vyk_remote_piece_pause = [](proc_vyk_remote *) { g_pauses++; };
    auto data = payload(1985);
    ASSERT_EQ(_proc_remote_split_pack(fr, octstr_create(data.data(), 1985), 0x0700), 0);
    auto sent = frames();
    ASSERT_EQ(sent.size(), 3u);
    uint16_t s0 = sent[0]->header.seq;
    auto *mp = static_cast<_vyk_remote_multipacket *>(hashlist_find_int(fr->multip_hl, s0));
    ASSERT_NE(mp, nullptr);
    for (int i = 0; i < 10; i++) {
        request(MSG_ID_REMOTE_CACHE_UP, {uint8_t(s0 >> 8), uint8_t(s0), 1, 0, 2});
        EXPECT_EQ(frames().size(), 2u);
    }
    EXPECT_EQ(mp->extends, VYK_REMOTE_MULTI_EXTENDS);
    vyk_remote_multip_expire(mp);
    EXPECT_EQ(hashlist_find_int(fr->multip_hl, s0), nullptr);
    EXPECT_EQ(fr->multip_bytes, 0);
}

// The split records' budget is what they hold of the pool, the record being
// sent included: frames of 1034 bytes hold 2048-byte buffers.
struct peak_watch {
    static int fd;
    static uint32_t base;
    static uint32_t peak;    // most pool growth seen between pieces
    static long in_flight;   // most the records' count rose within one send
    static long at_start;
    static proc_vyk_remote *link;
    static void pause(proc_vyk_remote *)
    {
        char buf[1 << 16];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        peak = std::max(peak, sysbuf_mem_total() - base);
        in_flight = std::max(in_flight, link->multip_bytes - at_start);
        if (quiet) {
            given_up |= logcap::has("given up for re-sends");
            logcap::clear();
        }
    }
    static bool quiet;  // the log read away as it comes
    static bool given_up;
};
bool peak_watch::quiet = false;
bool peak_watch::given_up = false;
int peak_watch::fd = -1;
uint32_t peak_watch::base = 0;
uint32_t peak_watch::peak = 0;
long peak_watch::in_flight = 0;
long peak_watch::at_start = 0;
proc_vyk_remote *peak_watch::link = nullptr;

TEST_F(VykRemoteTransfer, SplitRecordsBudgetInPoolBytesWithTheOneBeingSent)
{
    logcap::start();
    peak_watch::fd = sv[1];
    peak_watch::link = fr;
    peak_watch::base = sysbuf_mem_total();
    vyk_remote_piece_pause = peak_watch::pause;
    auto cost_of = [](_vyk_remote_multipacket *mp) {
        uint64_t n = 0;
        hashlist_iter(
            mp->packet_hl,
            [](void *d, void *arg) {
                *static_cast<uint64_t *>(arg) += octstr_cost(static_cast<octstr *>(d));
                return 0;
            },
            &n);
        return n;
    };
    const struct {
        const char *what;
        int len, sends;
        bool kept;  // the last one's record held for re-sends
    } rows[] = {
        {"records of 202 pieces, more than the budget holds", 200000, 16, true},
        {"the largest result file, whole", VYK_DIAG_MAX + 3, 1, true},
        {"one message past the budget alone", 3 * VYK_DIAG_MAX / 2, 1, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        logcap::clear();
        auto data = payload(r.len);
        for (int i = 0; i < r.sends; i++) {
            uint16_t first = uint16_t(fr->msg.header.seq + 1);
            peak_watch::at_start = fr->multip_bytes;
            peak_watch::in_flight = 0;
            ASSERT_EQ(_proc_remote_split_pack(fr, octstr_create(data.data(), r.len), 0x0700), 0);
            flush();
            // counted from its first piece on, not once it is out
            EXPECT_GT(peak_watch::in_flight, 0);
            auto *mp =
                static_cast<_vyk_remote_multipacket *>(hashlist_find_int(fr->multip_hl, first));
            if (i + 1 < r.sends)
                continue;
            if (!r.kept) {
                EXPECT_EQ(mp, nullptr);
                EXPECT_TRUE(logcap::has("not kept for re-sends"));
                continue;
            }
            ASSERT_NE(mp, nullptr);
            EXPECT_EQ(hashlist_size(mp->packet_hl), (r.len + VYK_REMOTE_PIECE - 1) / VYK_REMOTE_PIECE);
            // each frame at what its buffers cost, not its length
            EXPECT_GE(uint64_t(mp->bytes), cost_of(mp));
        }
        EXPECT_LE(fr->multip_bytes, VYK_REMOTE_MULTI_BYTES);
        // the records, the kept copies (512 pieces' bodies), the payload being
        // cut (a 2 MiB block for the largest) and little else
        EXPECT_LT(peak_watch::peak, uint32_t(VYK_REMOTE_MULTI_BYTES) + 7u * 512u * 1024u);
    }
    vyk_remote_multip_clear(fr);
    EXPECT_EQ(fr->multip_bytes, 0);
}

class VykRemoteDiag : public VykRemoteTransfer {
protected:
    void SetUp() override
    {
        VykRemoteTransfer::SetUp();
        diagdir = dir + "/diag/";
        conf_fixture::set("remote.diagpath", diagdir.c_str());
        vyk_remote_diag_reset(fr);
    }
    void TearDown() override
    {
        vyk_remote_diag_reset(fr);
        VykRemoteTransfer::TearDown();
    }
    // A 0x8FB5 piece (num 0: single) of the message whose first sub-packet
    // has serial seq, as the platform numbers them; the general responses'
    // results.
    std::vector<int> script(const std::string &body, int num = 0, int total = 0,
                            uint16_t seq = 0x3000)
    {
        return script_at(body, num, total, uint16_t(seq + (num > 0 ? num - 1 : 0)));
    }
    // The same with the piece's own serial.
    std::vector<int> script_at(const std::string &body, int num, int total, uint16_t serial)
    {
        jt808_msg m{};
        m.header.id = MSG_ID_REMOTE_DIAGNOSE_REQ;
        m.header.seq = uint16_t(serial - 1);
        m.header.prop.multi = num || total ? 1 : 0;
        m.header.mp.num = uint16_t(num);
        m.header.mp.total = uint16_t(total);
        m.body = octstr_create(body.data(), int(body.size()));
        octstr *frame = jt808_msg_pack(&m);
        EXPECT_NE(frame, nullptr);
        if (frame)
            proc_vyk_remote_sock_handler_data(fr, frame->data, octstr_len(frame));
        octstr_destroy(frame);
        octstr_destroy(m.body);
        std::vector<int> results;
        for (jt808_msg *f : frames()) {
            if (f->header.id == MSG_ID_RESP)
                results.push_back(f->body->data[4]);
            else
                others.push_back(f);
        }
        return results;
    }
    std::vector<std::string> files()
    {
        std::vector<std::string> out;
        if (std::filesystem::is_directory(diagdir))
            for (auto &e : std::filesystem::directory_iterator(diagdir))
                out.push_back(e.path().string());
        return out;
    }
    std::string content(const std::string &p)
    {
        std::string out;
        FILE *f = fopen(p.c_str(), "rb");
        if (!f)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    void clear_dir() { std::filesystem::remove_all(diagdir); }
    // The one script stored holds want and runs; then the transfer is made
    // idle again, with no file left.
    void expect_stored_then_reset(const std::string &want)
    {
        auto f = files();
        EXPECT_EQ(f.size(), 1u);
        if (!f.empty()) {
            EXPECT_EQ(content(f[0]), want);
        }
        EXPECT_EQ(fr->diag.state, DIAG_STATE_DOING);
        vyk_remote_diag_reset(fr);
        clear_dir();
    }
    // A script run whose result file of size bytes the runner hands back;
    // the file's path.
    std::string run_with_result(uint16_t serial, size_t size)
    {
        script("Xrun", 0, 0, serial);
        EXPECT_EQ(fr->diag.state, DIAG_STATE_DOING);
        std::string path = dir + "/result.txt";
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(std::string(size, 'r').data(), 1, size, f);
        fclose(f);
        octstr *p = octstr_str_create(path.c_str());
        vyk_remote_diag_result(fr, p);
        octstr_destroy(p);
        return path;
    }
    std::vector<jt808_msg *> others;  // frames other than general responses
    std::string diagdir;
};

TEST_F(VykRemoteDiag, ScriptsStoredAndRefusedWhileOneRuns)
{
    logcap::start();
    // single: the body without its first byte
    EXPECT_EQ(script("Xecho one"), std::vector<int>{0});
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(content(f[0]), "echo one");
    EXPECT_NE(f[0].find("/WrenQuelvo_"), std::string::npos);
    EXPECT_EQ(fr->diag.state, DIAG_STATE_DOING);
    // busy: result 1, state unchanged
    EXPECT_EQ(script("Xother"), std::vector<int>{1});
    EXPECT_EQ(fr->diag.state, DIAG_STATE_DOING);
    EXPECT_EQ(files().size(), 1u);
    vyk_remote_diag_reset(fr);
    clear_dir();
    // three pieces: the first without its first byte, then two whole
    EXPECT_EQ(script("Xab", 1, 3), std::vector<int>{0});
    EXPECT_EQ(fr->diag.state, DIAG_STATE_MULTI_DOWNLOADING);
    EXPECT_EQ(script("cd", 2, 3), std::vector<int>{0});
    EXPECT_EQ(script("ef", 3, 3), std::vector<int>{0});
    f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(content(f[0]), "abcdef");
    EXPECT_EQ(fr->diag.state, DIAG_STATE_DOING);
    vyk_remote_diag_reset(fr);
    clear_dir();
    // stale pieces: a new first piece or a single script drops them
    script("Xold", 1, 3);
    script("Xnew", 1, 2);
    script("two", 2, 2);
    f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(content(f[0]), "newtwo");
    vyk_remote_diag_reset(fr);
    clear_dir();
    script("Xold", 1, 3);
    script("Xsingle");
    f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(content(f[0]), "single");
    vyk_remote_diag_reset(fr);
    clear_dir();
}

TEST_F(VykRemoteDiag, ScriptsWithinTheBytesTakenInThePiecesPlatformsCut)
{
    logcap::start();
    // on a plain link: sealed bodies hold at most 1007 plain bytes
    conf_fixture::set("vyk.remote.enc", "false");
    vyk_pto_s_key_iv_init();
    const struct {
        int piece;  // bytes of every piece but the last
        long bytes; // of the script
    } rows[] = {
        {992, 1040L * 992 - 1},       // 1040 pieces, as the link itself would cut
        {992, VYK_DIAG_MAX},          // the largest script in them
        {882, VYK_DIAG_MAX},          // the smallest pieces it is taken in whole
        {JT808_BODY_MAX, VYK_DIAG_MAX},
        {1007, VYK_DIAG_MAX / 3},
    };
    uint16_t seq = 0x4000;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.piece) + " " + std::to_string(r.bytes));
        std::string text(size_t(r.bytes), '\0');
        for (long i = 0; i < r.bytes; i++)
            text[size_t(i)] = char('a' + i % 26 + (i / 4096) % 2);
        // the first piece's leading byte is no script text
        std::string all = "X" + text;
        int total = int((all.size() + size_t(r.piece) - 1) / size_t(r.piece));
        std::vector<int> results;
        for (int n = 1; n <= total; n++) {
            auto got = script(all.substr(size_t(n - 1) * size_t(r.piece), size_t(r.piece)), n,
                              total, seq);
            results.insert(results.end(), got.begin(), got.end());
            if (n % 256 == 0)
                logcap::clear();
        }
        seq = uint16_t(seq + total + 1);
        EXPECT_EQ(results, std::vector<int>(size_t(total), 0));
        auto f = files();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_TRUE(content(f[0]) == text);
        EXPECT_EQ(fr->diag.state, DIAG_STATE_DOING);
        vyk_remote_diag_reset(fr);
        clear_dir();
    }
    conf_fixture::set("vyk.remote.enc", "true");
    vyk_pto_s_key_iv_init();
}

TEST_F(VykRemoteDiag, PiecesOfAnySizeHoldWhatWholeOnesDo)
{
    logcap::start();
    // scripts of the largest count, one short, one after another (a new
    // message drops the one before): after whole pieces, pieces of every
    // other size add nothing to the pool, whatever class their bytes take
    uint16_t seq = 0x4800;
    auto answers_read = [&] {
        logcap::clear();
        others.clear();
        for (jt808_msg *m : got)
            jt808_msg_destroy(m);
        got.clear();
    };
    auto fill = [&](int len) {
        std::string b(size_t(len), 'p');
        for (int n = 1; n < VYK_DIAG_PIECES_MAX; n++) {
            EXPECT_EQ(script(b, n, VYK_DIAG_PIECES_MAX, seq), std::vector<int>{0});
            if (n % 256 == 0)
                answers_read();
        }
        answers_read();
        seq = uint16_t(seq + VYK_DIAG_PIECES_MAX + 1);
        EXPECT_EQ(fr->diag.state, DIAG_STATE_MULTI_DOWNLOADING);
    };
    fill(1007);
    uint32_t whole = sysbuf_mem_total();
    for (int len : {1, 2, 6, 12, 24, 48, 100, 200, 400, 700, 1007}) {
        SCOPED_TRACE(len);
        fill(len);
        // not a class raised by what the count allows (a piece's bytes in
        // the 512-byte class alone, for one: 595 KiB); the frames' own
        // buffers coming and going leave a few chunks behind that the pool
        // does not reclaim (some 260 KiB)
        EXPECT_LT(sysbuf_mem_total() - whole, 512u * 1024u);
    }
    vyk_remote_diag_reset(fr);
}

TEST_F(VykRemoteDiag, PiecesOutOfRangeOrRepeatedChangeNothing)
{
    logcap::start();
    EXPECT_EQ(script("Xab", 1, 3), std::vector<int>{0});
    // numbers no script has: refused as malformed, the pieces held kept
    struct {
        const char *what;
        int num, total;
    } bad[] = {{"number 0", 0, 3},
               {"past the total", 4, 3},
               {"total 0", 1, 0},
               {"more pieces than the largest script", 1, VYK_DIAG_PIECES_MAX + 1},
               {"total 65535", 2, 65535}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(script("zz", b.num, b.total), std::vector<int>{2});
        EXPECT_EQ(fr->diag.state, DIAG_STATE_MULTI_DOWNLOADING);
    }
    EXPECT_TRUE(logcap::has("out of range, refused"));
    EXPECT_EQ(script("cd", 2, 3), std::vector<int>{0});
    // the same piece again: answered, taken once
    EXPECT_EQ(script("cd", 2, 3), std::vector<int>{0});
    EXPECT_TRUE(logcap::has("remote_diag piece 2 of 3 again, ignored"));
    EXPECT_EQ(script("ef", 3, 3), std::vector<int>{0});
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(content(f[0]), "abcdef");
    EXPECT_EQ(fr->diag.state, DIAG_STATE_DOING);
    vyk_remote_diag_reset(fr);
    clear_dir();
}

TEST_F(VykRemoteDiag, FailuresAnsweredAndReset)
{
    logcap::start();
    auto failed = [&](uint16_t serial) {
        for (jt808_msg *m : others)
            if (m->header.id == MSG_ID_REMOTE_DIAGNOSE_RESP &&
                bytes(m->body) == std::vector<uint8_t>{uint8_t(serial >> 8), uint8_t(serial), 1})
                return true;
        return false;
    };
    // a one-byte script: empty once assembled
    others.clear();
    EXPECT_EQ(script("X", 0, 0, 0x3101), std::vector<int>{0});
    for (jt808_msg *m : frames())
        others.push_back(m);
    EXPECT_TRUE(failed(0x3101));
    EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
    EXPECT_TRUE(files().empty());
    // a file where the directory should be
    clear_dir();
    { FILE *f = fopen(diagdir.substr(0, diagdir.size() - 1).c_str(), "w"); fclose(f); }
    others.clear();
    script("Xscript", 0, 0, 0x3102);
    for (jt808_msg *m : frames())
        others.push_back(m);
    EXPECT_TRUE(failed(0x3102));
    EXPECT_TRUE(logcap::has("open remote_diag file err"));
    EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
    std::filesystem::remove(diagdir.substr(0, diagdir.size() - 1));
    // whole pieces adding up to more than 1 MiB, within the count (on a
    // plain link: sealed bodies are shorter): refused at the piece that
    // passes the bytes
    others.clear();
    conf_fixture::set("vyk.remote.enc", "false");
    vyk_pto_s_key_iv_init();
    std::string big(JT808_BODY_MAX, 'b');
    script(big, 1, VYK_DIAG_PIECES_MAX, 0x3103);
    int last = 1;
    for (int i = 2; i <= VYK_DIAG_PIECES_MAX && fr->diag.state == DIAG_STATE_MULTI_DOWNLOADING;
         i++, last++)
        script(big, i, VYK_DIAG_PIECES_MAX, 0x3103);
    for (jt808_msg *m : frames())
        others.push_back(m);
    conf_fixture::set("vyk.remote.enc", "true");
    vyk_pto_s_key_iv_init();
    int over = 1;
    for (long held = JT808_BODY_MAX - 1; held <= VYK_DIAG_MAX; held += JT808_BODY_MAX)
        over++;
    ASSERT_LT(over, VYK_DIAG_PIECES_MAX);
    EXPECT_EQ(last, over);
    EXPECT_TRUE(failed(uint16_t(0x3103 + last - 1)));
    EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
    EXPECT_EQ(list_size(fr->diag.msgs), 0);
    EXPECT_TRUE(files().empty());
}

TEST_F(VykRemoteDiag, ResultFilesSentBack)
{
    logcap::start();
    const struct {
        const char *what;
        long size;  // -1 none, -2 missing, -3 a directory, else a file of this size
        int pieces; // 0: the failure answer
    } rows[] = {
        {"small", 20, 1}, {"split", 3000, 4}, {"empty path", -1, 0}, {"missing", -2, 0},
        {"a directory", -3, 0}, {"over 1 MiB", 1024 * 1024 + 1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        script("Xrun", 0, 0, 0x3200);
        ASSERT_EQ(fr->diag.state, DIAG_STATE_DOING);
        std::string path = dir + "/result.txt";
        std::string data;
        if (r.size >= 0) {
            data.assign(size_t(r.size), 'r');
            for (size_t i = 0; i < data.size(); i++)
                data[i] = char('a' + i % 26);
            FILE *f = fopen(path.c_str(), "wb");
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        } else if (r.size == -2) {
            path = dir + "/nothing";
        } else if (r.size == -3) {
            path = dir;
        }
        octstr *p = r.size == -1 ? octstr_create(nullptr, 0) : octstr_str_create(path.c_str());
        vyk_remote_diag_result(fr, p);
        octstr_destroy(p);
        // a failure is answered and done; a result waits for its acknowledgements
        EXPECT_EQ(fr->diag.state, r.pieces ? DIAG_STATE_UPLOADING : DIAG_STATE_NULL);
        auto f = frames();
        if (r.pieces == 0) {
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(bytes(f[0]->body), (std::vector<uint8_t>{0x32, 0x00, 1}));
        } else {
            ASSERT_EQ(f.size(), size_t(r.pieces));
            std::string got;
            for (jt808_msg *m : f) {
                EXPECT_EQ(m->header.id, MSG_ID_REMOTE_DIAGNOSE_RESP);
                got.append(reinterpret_cast<char *>(m->body->data), octstr_len(m->body));
            }
            EXPECT_EQ(got, std::string("\x32\x00\x00", 3) + data);
        }
        for (size_t i = 0; i < f.size(); i++) {
            // every piece but the last acknowledged, one of them twice: kept
            if (r.pieces > 1 && i + 1 == f.size()) {
                ack(f[0]->header.seq, f[0]->header.id);
                EXPECT_EQ(fr->diag.state, DIAG_STATE_UPLOADING);
                EXPECT_TRUE(std::filesystem::exists(path));
            }
            ack(f[i]->header.seq, f[i]->header.id);
        }
        // the result file does not stay (one over the bound is deleted too)
        if (r.size >= 0) {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
        vyk_remote_multip_clear(fr);
        clear_dir();
    }
}

} // namespace

namespace {

// A send of a split message that fails once the given number of pieces is
// out: the platform side reads what came, then stops reading.
struct cut_after {
    static int pieces;
    static int fd;
    static std::string got;
};
int cut_after::pieces = 0;
int cut_after::fd = -1;
std::string cut_after::got;

// Answers that are not the result's acknowledgements leave it kept; a piece
// the platform refuses gives the result up, as any refused message is.
TEST_F(VykRemoteDiag, ResultRefusedPieceGivesItUp)
{
    logcap::start();
    std::string path = run_with_result(0x3400, 3000);
    auto f = frames();
    ASSERT_EQ(f.size(), 4u);
    uint16_t first = f[0]->header.seq;
    // another id, serials beside the pieces, the same piece again
    ack(first, MSG_ID_DRIVE_RD_UPLOAD);
    ack(uint16_t(first - 1), MSG_ID_REMOTE_DIAGNOSE_RESP);
    ack(uint16_t(first + 4), MSG_ID_REMOTE_DIAGNOSE_RESP);
    for (int i = 0; i < 3; i++)
        ack(first, MSG_ID_REMOTE_DIAGNOSE_RESP);
    EXPECT_EQ(fr->diag.state, DIAG_STATE_UPLOADING);
    EXPECT_TRUE(std::filesystem::exists(path));
    // the third piece refused
    ack(uint16_t(first + 2), MSG_ID_REMOTE_DIAGNOSE_RESP, 1);
    EXPECT_TRUE(logcap::has("refused by the platform"));
    EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
    EXPECT_FALSE(std::filesystem::exists(path));
    vyk_remote_multip_clear(fr);
    clear_dir();
}

TEST_F(VykRemoteDiag, ResultKeptUntilAcknowledgedAndSentAgainWhole)
{
    logcap::start();
    const struct {
        const char *what;
        long size;
        int cut;     // pieces out before the link fails; -1 the link is down,
                     // 0 every piece in the socket, none acknowledged
        bool sleep;  // a sleep and a wake before the reconnect
    } rows[] = {
        {"link down", 3000, -1, false},
        {"link down, then a sleep", 3000, -1, true},
        {"fails after piece 2 of 6", 5000, 2, false},
        {"every piece in the socket, then a sleep", 5000, 0, true},
        {"every piece in the socket, then a link loss", 5000, 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        others.clear();
        script("Xrun", 0, 0, 0x3300);
        ASSERT_EQ(fr->diag.state, DIAG_STATE_DOING);
        std::string path = dir + "/result.txt";
        std::string data(size_t(r.size), 'r');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char('a' + i % 26);
        {
            FILE *f = fopen(path.c_str(), "wb");
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        uint16_t first = 0;
        if (r.cut < 0) {
            close(fr->sock);
            fr->sock = -1;
            fr->st = STATE_CONNECT;
        } else {
            first = uint16_t(fr->msg.header.seq + 1);
            g_pauses = 0;
            cut_after::pieces = r.cut;
            cut_after::fd = sv[1];
            vyk_remote_piece_pause = [](proc_vyk_remote *) {
                if (++g_pauses == cut_after::pieces)
                    shutdown(cut_after::fd, SHUT_RDWR);
            };
        }
        octstr *p = octstr_str_create(path.c_str());
        vyk_remote_diag_result(fr, p);
        flush();
        octstr_destroy(p);
        vyk_remote_piece_pause = [](proc_vyk_remote *) { g_pauses++; };
        // kept: the file, and the state that refuses a new script
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(fr->diag.state, DIAG_STATE_UPLOADING);
        if (r.cut >= 0) {
            // the failed record holds every piece for the platform to ask for
            auto *mp = static_cast<_vyk_remote_multipacket *>(hashlist_find_int(fr->multip_hl, first));
            ASSERT_NE(mp, nullptr);
            EXPECT_EQ(hashlist_size(mp->packet_hl), 6);
        }
        if (r.cut == 0) {
            // the platform has read them all and answers none
            for (jt808_msg *m : frames())
                EXPECT_EQ(m->header.id, MSG_ID_REMOTE_DIAGNOSE_RESP);
        }
        if (r.sleep)
            sleep_and_wake();
        EXPECT_TRUE(std::filesystem::exists(path));
        reconnect();
        // sent again whole on the authenticated link, then deleted
        std::string got;
        int pieces = 0;
        for (jt808_msg *m : frames()) {
            if (m->header.id != MSG_ID_REMOTE_DIAGNOSE_RESP)
                continue;
            pieces++;
            got.append(reinterpret_cast<char *>(m->body->data), octstr_len(m->body));
            ack(m->header.seq, m->header.id);
        }
        EXPECT_EQ(pieces, int((r.size + 3 + 991) / 992));
        EXPECT_EQ(got, std::string("\x33\x00\x00", 3) + data);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
        // nothing of the earlier send went again beside it
        EXPECT_EQ(hashlist_size(fr->msg_hl), 0);
        if (r.cut > 0) {
            // pieces 4 to 6 of the failed send are answered on the new link
            request(MSG_ID_REMOTE_CACHE_UP,
                    {uint8_t(first >> 8), uint8_t(first), 3, 0, 4, 0, 5, 0, 6});
            auto f = frames();
            ASSERT_EQ(f.size(), 4u);
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(f[size_t(i)]->header.mp.num, 4 + i);
        }
        vyk_remote_multip_clear(fr);
        clear_dir();
    }
}

TEST_F(VykRemoteDiag, ScriptPiecesPlacedByNumberRepeatsIgnored)
{
    logcap::start();
    const std::map<int, std::string> body = {{1, "Xab"}, {2, "cd"}, {3, "ef"}, {4, "gh"}};
    const struct {
        std::vector<int> order;
        int total;
        const char *want;
    } rows[] = {
        {{1, 2, 3, 2, 4}, 4, "abcdefgh"},
        {{1, 2, 1, 3}, 3, "abcdef"},
        {{2, 1, 3}, 3, "abcdef"},
        {{3, 3, 1, 2}, 3, "abcdef"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.order));
        std::vector<int> results;
        for (int n : r.order)
            for (int res : script(body.at(n), n, r.total))
                results.push_back(res);
        EXPECT_EQ(results, std::vector<int>(r.order.size(), 0));
        expect_stored_then_reset(r.want);
    }
    // an incomplete script ends after the split records' 15 s
    script("Xab", 1, 3);
    script("ef", 3, 3);
    EXPECT_EQ(fr->diag.state, DIAG_STATE_MULTI_DOWNLOADING);
    vyk_remote_diag_piece_timeout(fr);
    EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
    EXPECT_TRUE(logcap::has("incomplete"));
    script("Xgh", 1, 3);
    script("cd", 2, 3);
    script("ef", 3, 3);
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(content(f[0]), "ghcdef");
}

TEST_F(VykRemoteDiag, PiecesOfAnotherMessageOfTheSameCountNotMerged)
{
    logcap::start();
    // {body, piece number, serial}: every script has 3 pieces
    struct piece {
        const char *body;
        int num;
        uint16_t serial;
    };
    const struct {
        const char *what;
        std::vector<piece> pieces;
        const char *want;
    } rows[] = {
        {"a new script after a link loss",
         {{"XAAAA", 1, 0x4000}, {"BBBB", 2, 0x4001}, {"Xxxxx", 1, 0x4100}, {"yyyy", 2, 0x4101},
          {"zzzz", 3, 0x4102}},
         "xxxxyyyyzzzz"},
        {"the new one's first piece last",
         {{"XAAAA", 1, 0x4000}, {"BBBB", 2, 0x4001}, {"yyyy", 2, 0x4201}, {"zzzz", 3, 0x4202},
          {"Xxxxx", 1, 0x4200}},
         "xxxxyyyyzzzz"},
        {"a re-send keeps its serial",
         {{"Xxxxx", 1, 0x4300}, {"yyyy", 2, 0x4301}, {"yyyy", 2, 0x4301}, {"zzzz", 3, 0x4302}},
         "xxxxyyyyzzzz"},
        {"serials wrapping within the message",
         {{"Xxxxx", 1, 0xFFFF}, {"yyyy", 2, 0x0000}, {"zzzz", 3, 0x0001}},
         "xxxxyyyyzzzz"},
        {"an old piece after the new script began",
         {{"XAAAA", 1, 0x4400}, {"Xxxxx", 1, 0x4500}, {"CCCC", 3, 0x4402}, {"Xxxxx", 1, 0x4600},
          {"yyyy", 2, 0x4601}, {"zzzz", 3, 0x4602}},
         "xxxxyyyyzzzz"},
        // a re-send is the same frame: other bytes under a held serial are
        // the next script on the same serials
        {"serials reused for other bytes",
         {{"XAAAA", 1, 0x4700}, {"BBBB", 2, 0x4701}, {"Xxxxx", 1, 0x4700}, {"yyyy", 2, 0x4701},
          {"zzzz", 3, 0x4702}},
         "xxxxyyyyzzzz"},
        {"serials reused for other bytes, out of order",
         {{"CCCC", 3, 0x4802}, {"XAAAA", 1, 0x4800}, {"Xxxxx", 1, 0x4800}, {"yyyy", 2, 0x4801},
          {"zzzz", 3, 0x4802}},
         "xxxxyyyyzzzz"},
        {"serials reused, only the first byte of piece 1 other",
         {{"XAAAA", 1, 0x4900}, {"YAAAA", 1, 0x4900}, {"BBBB", 2, 0x4901}, {"CCCC", 3, 0x4902}},
         "AAAABBBBCCCC"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<int> results;
        for (const piece &p : r.pieces)
            for (int res : script_at(p.body, p.num, 3, p.serial))
                results.push_back(res);
        EXPECT_EQ(results, std::vector<int>(r.pieces.size(), 0));
        expect_stored_then_reset(r.want);
    }
    EXPECT_TRUE(logcap::has("stale pieces dropped"));
}

// A connection's pieces never join the next one's: the platform numbers
// anew after a link loss. And a script whose pieces stop coming (a piece sent
// again under a new serial starts a message of its own) is answered as
// failed once it expires.
TEST_F(VykRemoteDiag, ScriptPiecesEndWithTheirConnectionOrTheirTime)
{
    logcap::start();
    auto failed = [&](uint16_t serial) {
        int n = 0;
        for (jt808_msg *m : others)
            n += m->header.id == MSG_ID_REMOTE_DIAGNOSE_RESP &&
                 bytes(m->body) == std::vector<uint8_t>{uint8_t(serial >> 8), uint8_t(serial), 1};
        return n;
    };
    // pieces 1 and 2 of 3, then the link lost, then a new script of 3 with
    // the same serials
    EXPECT_EQ(script_at("XAAAA", 1, 3, 101), std::vector<int>{0});
    EXPECT_EQ(script_at("BBBB", 2, 3, 102), std::vector<int>{0});
    _vyk_link_err(fr);
    EXPECT_TRUE(logcap::has("pieces of a split script dropped with the connection"));
    EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
    reconnect();
    EXPECT_EQ(script_at("Xxxxx", 1, 3, 101), std::vector<int>{0});
    EXPECT_EQ(script_at("yyyy", 2, 3, 102), std::vector<int>{0});
    EXPECT_EQ(script_at("zzzz", 3, 3, 103), std::vector<int>{0});
    expect_stored_then_reset("xxxxyyyyzzzz");
    // piece 2 again under a new serial: the pieces of serials 201 and 202 go,
    // the re-sent one waits alone, and its expiry is answered
    others.clear();
    EXPECT_EQ(script_at("Xxxxx", 1, 3, 201), std::vector<int>{0});
    EXPECT_EQ(script_at("yyyy", 2, 3, 202), std::vector<int>{0});
    EXPECT_EQ(script_at("yyyy", 2, 3, 209), std::vector<int>{0});
    EXPECT_EQ(fr->diag.state, DIAG_STATE_MULTI_DOWNLOADING);
    vyk_remote_diag_piece_timeout(fr);
    for (jt808_msg *m : frames())
        others.push_back(m);
    EXPECT_EQ(failed(209), 1);
    EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
    EXPECT_TRUE(files().empty());
    // the next script is taken
    EXPECT_EQ(script("Xnext", 0, 0, 0x3500), std::vector<int>{0});
    expect_stored_then_reset("next");
}

// What the platform asked for and has not acknowledged is kept across a
// sleep as a result is: a driving-record answer, of one frame or of pieces,
// and a diagnosis script's failure answer go again once the platform has set
// the clock on the link after the wake.
TEST_F(VykRemoteDiag, AnswersNotAcknowledgedKeptAcrossASleep)
{
    conf_fixture::set("vyk.remote.up", "3");
    auto small = payload(9), big = payload(1985);
    octstr *os = octstr_create(small.data(), 9);
    vyk_remote_accident_record_upload(fr, os);
    octstr_destroy(os);
    os = octstr_create(big.data(), 1985);
    vyk_remote_accident_record_upload(fr, os);
    octstr_destroy(os);
    others.clear();
    EXPECT_EQ(script("X", 0, 0, 0x3601), std::vector<int>{0});  // empty: the failure answer
    std::vector<jt808_msg *> sent = others;
    for (jt808_msg *m : frames())
        sent.push_back(m);
    auto key = [](const jt808_msg *m) {
        return std::make_tuple(m->header.seq, m->header.id, int(m->header.mp.num), bytes(m->body));
    };
    std::vector<decltype(key(nullptr))> want;
    for (jt808_msg *m : sent)
        if (m->header.id != MSG_ID_RESP)
            want.push_back(key(m));
    ASSERT_EQ(want.size(), 5u);  // 1 + 3 pieces + 1
    sleep_and_wake();
    reconnect();
    fr->time_sync = 1;
    vyk_remote_drain_start(fr);
    std::vector<decltype(key(nullptr))> again;
    for (jt808_msg *m : frames()) {
        EXPECT_EQ(m->header.prop.resend, 1);
        again.push_back(key(m));
    }
    std::sort(want.begin(), want.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, want);
}

// A result the platform never acknowledges does not hold the next script off
// for good: it is sent whole at most VYK_DIAG_UP_SENDS times, and kept until
// its time from the first send is up.
TEST_F(VykRemoteDiag, ResultNeverAcknowledgedGivenUp)
{
    logcap::start();
    const struct {
        const char *what;
        bool expire;  // its time up; else reconnects until the sends are used
    } rows[] = {{"sent whole at each reconnect, then given up", false},
                {"its time up", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        logcap::clear();
        std::string path = run_with_result(0x3700, 3000);
        auto count = [&] {
            int n = 0;
            for (jt808_msg *m : frames())
                n += m->header.id == MSG_ID_REMOTE_DIAGNOSE_RESP;
            return n;
        };
        std::vector<int> sends = {count()};
        if (r.expire) {
            // the next script refused while it is kept
            EXPECT_EQ(script("Xbusy", 0, 0, 0x3701), std::vector<int>{1});
            vyk_remote_diag_up_expire(fr);
        } else {
            for (int k = 0; k < VYK_DIAG_UP_SENDS; k++) {
                _vyk_link_err(fr);
                reconnect();
                sends.push_back(count());
            }
            std::vector<int> want(VYK_DIAG_UP_SENDS, 4);
            want.push_back(0);
            EXPECT_EQ(sends, want);
        }
        EXPECT_TRUE(logcap::has("given up"));
        EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
        EXPECT_FALSE(std::filesystem::exists(path));
        // nothing of it waits any more; the next script is taken
        EXPECT_EQ(hashlist_size(fr->msg_hl), 0);
        EXPECT_EQ(script("Xnext", 0, 0, 0x3702), std::vector<int>{0});
        expect_stored_then_reset("next");
        vyk_remote_multip_clear(fr);
    }
}

// Every store a platform message makes the link fill, each driven to its
// bound and all held at once: the pool's charge stays under the one figure
// of what the platform can make the link hold, and the link still answers.
TEST_F(VykRemoteDiag, EveryStoreThePlatformFillsStaysUnderOneFigure)
{
    logcap::start();
    peak_watch::fd = sv[1];
    peak_watch::link = fr;
    peak_watch::base = sysbuf_mem_total();
    peak_watch::peak = 0;
    peak_watch::quiet = true;
    vyk_remote_piece_pause = peak_watch::pause;
    std::vector<uint8_t> sink(1 << 16);
    // what the platform reads, the frames read and the log, kept from
    // filling up
    bool &given_up = peak_watch::given_up;
    given_up = false;
    auto drain = [&] {
        for (;;) {
            while (recv(sv[1], sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
            }
            long before = fr->out_head ? fr->out_bytes - fr->out_head->off : 0;
            if (!fr->out_head || vyk_remote_out_flush(fr) < 0 || !fr->out_head ||
                fr->out_bytes - fr->out_head->off == before)
                break;
        }
        given_up |= logcap::has("given up for re-sends");
        logcap::clear();
        others.clear();
        for (jt808_msg *m : got)
            jt808_msg_destroy(m);
        got.clear();
    };
    // each fill a message of its own (its serials), so that none is taken
    // for a repeat of the one before
    uint16_t serials = 0x5000;
    auto pieces = [&](int from, int to, int total, int len) {
        std::string b(size_t(len), 's');
        for (int n = from; n <= to; n++) {
            script_at(b, n, total, uint16_t(serials + n));
            if (n % 256 == 0)
                drain();
        }
        serials = uint16_t(serials + total + 1);
        drain();
    };
    struct row {
        std::string what;
        std::function<void()> fill;
    };
    std::vector<row> rows = {
        {"a result file of the largest size being sent",
         [&] {
             script("Xrun", 0, 0, 0x3400);
             std::string path = dir + "/result.txt";
             std::string data(VYK_DIAG_MAX, 'r');
             FILE *f = fopen(path.c_str(), "wb");
             fwrite(data.data(), 1, data.size(), f);
             fclose(f);
             uint16_t first = uint16_t(fr->msg.header.seq + 1);
             octstr *p = octstr_str_create(path.c_str());
             vyk_remote_diag_result(fr, p);
             flush();
             octstr_destroy(p);
             // kept until the platform has acknowledged every piece
             for (int i = 0; i < VYK_DIAG_UP_PIECES; i++)
                 ack(uint16_t(first + i), MSG_ID_REMOTE_DIAGNOSE_RESP);
             EXPECT_EQ(fr->diag.state, DIAG_STATE_NULL);
             drain();
         }},
        {"split records past their budget and count",
         [&] {
             auto data = payload(60000);
             for (int i = 0; i < 2 * VYK_REMOTE_MULTI_MAX; i++) {
                 _proc_remote_split_pack(fr, octstr_create(data.data(), 60000), 0x0700);
                 flush();
                 drain();
             }
             EXPECT_TRUE(given_up);
         }},
        {"re-send requests for every piece held, again and again",
         [&] {
             std::vector<int> seqs;
             for (hashnode *h = fr->multip_hl->n; h; h = static_cast<hashnode *>(h->hh.next))
                 seqs.push_back(static_cast<_vyk_remote_multipacket *>(h->data)->seq);
             for (int k = 0; k < 2 * VYK_REMOTE_MULTI_EXTENDS; k++) {
                 for (int s0 : seqs) {
                     std::vector<uint8_t> b = {uint8_t(s0 >> 8), uint8_t(s0), 61};
                     for (int n = 1; n <= 61; n++)
                         b.insert(b.end(), {0, uint8_t(n)});
                     request(MSG_ID_REMOTE_CACHE_UP, b, uint16_t(0x6000 + k));
                     drain();
                 }
             }
         }},
        {"kept copies of whole frames never acknowledged",
         [&] {
             auto data = payload(VYK_REMOTE_PIECE);
             octstr *os = octstr_create(data.data(), VYK_REMOTE_PIECE);
             for (int i = 0; i < 600; i++) {
                 vyk_remote_accident_record_upload(fr, os);
                 flush();
                 drain();
             }
             octstr_destroy(os);
             EXPECT_LE(hashlist_size(fr->msg_hl), 512);
         }},
        {"tiny pieces of a script of 65535", [&] { pieces(1, 65000, 65535, 16); }},
        {"tiny pieces of the largest count", [&] { pieces(1, VYK_DIAG_PIECES_MAX - 1, VYK_DIAG_PIECES_MAX, 16); }},
        // sealed bodies hold at most 1007 plain bytes
        {"whole pieces of the largest count",
         [&] { pieces(1, VYK_DIAG_PIECES_MAX - 1, VYK_DIAG_PIECES_MAX, 1007); }},
    };
    // pieces of the largest count through every other class of the pool,
    // one script after another: the pool keeps each class's chunks
    for (int len : {2, 6, 12, 24, 48, 100, 200, 400})
        rows.push_back({"pieces of " + std::to_string(len) + " bytes of the largest count",
                        [&pieces, len] {
                            pieces(1, VYK_DIAG_PIECES_MAX - 1, VYK_DIAG_PIECES_MAX, len);
                        }});
    std::vector<row> more = {
        {"a burst of driving-record queries, their answers of 100 records",
         [&] {
             std::vector<uint8_t> q = {0x10, 0x20, 1, 1, 0, 0, 0, 0x30, 1, 1, 0, 0, 0, 0, 100};
             int refused = 0;
             for (int i = 0; i < 300; i++) {
                 request(MSG_ID_REMOTE_DRIVE_RD_REQ, q, uint16_t(0x7100 + i));
                 for (jt808_msg *m : frames())
                     refused += m->header.id == MSG_ID_RESP && m->body->data[4] == 1;
             }
             EXPECT_EQ(refused, 300 - VYK_REMOTE_QUERIES_MAX);
             // a malformed one is still refused as malformed
             request(MSG_ID_REMOTE_DRIVE_RD_REQ, std::vector<uint8_t>(14, 0x10), 0x7300);
             int malformed = 0;
             for (jt808_msg *m : frames())
                 malformed += m->header.id == MSG_ID_RESP && m->body->data[4] == 2;
             EXPECT_EQ(malformed, 1);
             // the answers the record store sends back free the places
             auto data = payload(2 + 100 * 241);
             octstr *os = octstr_create(data.data(), int(data.size()));
             for (int i = 0; i < VYK_REMOTE_QUERIES_MAX; i++) {
                 vyk_remote_accident_record_upload(fr, os);
                 flush();
                 drain();
             }
             octstr_destroy(os);
             EXPECT_EQ(fr->record_queries, 0);
             request(MSG_ID_REMOTE_DRIVE_RD_REQ, q, 0x7400);
             EXPECT_EQ(fr->record_queries, 1);
             // an answer that never comes frees its place after a while
             for (int i = 1; i < VYK_REMOTE_QUERIES_MAX; i++)
                 request(MSG_ID_REMOTE_DRIVE_RD_REQ, q, uint16_t(0x7400 + i));
             fr->record_query_at -= VYK_REMOTE_QUERY_LOST_S + 1;
             request(MSG_ID_REMOTE_DRIVE_RD_REQ, q, 0x7410);
             EXPECT_EQ(fr->record_queries, 1);
             drain();
         }},
        {"answers the platform does not read, the output queue at its bound",
         [&] {
             for (int i = 0; fr->out_bytes < VYK_REMOTE_OUT_BYTES - 4096 && i < 100000; i++) {
                 request(MSG_ID_REMOTE_SET_TRIVE_SETTINGS, std::vector<uint8_t>(14, 0),
                         uint16_t(0x7500 + i));
                 peak_watch::peak = std::max(peak_watch::peak, sysbuf_mem_total() -
                                                                   peak_watch::base);
             }
             EXPECT_GE(fr->sock, 0);
             EXPECT_GE(fr->out_bytes, VYK_REMOTE_OUT_BYTES - 4096);
             drain();
             EXPECT_EQ(fr->out_head, nullptr);
         }},
        {"a frame that never ends",
         [&] {
             std::vector<uint8_t> junk(4096, 0x55);
             junk[0] = 0x7e;
             for (int i = 0; i < 64; i++) {
                 proc_vyk_remote_sock_handler_data(fr, junk.data(), int(junk.size()));
                 junk[0] = 0x55;
                 drain();
             }
         }},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        r.fill();
        drain();
        uint32_t now = sysbuf_mem_total() - peak_watch::base;
        EXPECT_LT(std::max(now, peak_watch::peak), uint32_t(VYK_REMOTE_PLATFORM_POOL));
        // still serving: a request answered at once
        request(MSG_ID_REMOTE_SET_TRIVE_SETTINGS, std::vector<uint8_t>(14, 0), 0x7000);
        bool answered = false;
        for (jt808_msg *m : frames())
            answered |= m->header.id == MSG_ID_RESP && octstr_get_u16(m->body, 2) ==
                                                           MSG_ID_REMOTE_SET_TRIVE_SETTINGS;
        EXPECT_TRUE(answered);
    }
    EXPECT_EQ(fr->diag.state, DIAG_STATE_MULTI_DOWNLOADING);
    peak_watch::quiet = false;
}

} // namespace
