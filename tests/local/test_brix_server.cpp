// The head-unit link in-process: the frame codec and the near-control table
// as tables, then the proc with one end of a socket pair as its head unit
// (what it sends is read and decoded here), its events recorded and its
// timers fired by the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "hmi_events.h"
#include "base/octstr.h"
#include "local/brix_server/brix_server.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"

namespace {

using bytes = std::vector<uint8_t>;

octstr *os_of(const bytes &b)
{
    return octstr_create(b.data(), static_cast<int>(b.size()));
}

bytes bytes_of(const octstr *os)
{
    const auto *p = reinterpret_cast<const uint8_t *>(octstr_get_cstr(os));
    return bytes(p, p + octstr_len(os));
}

// A frame built here by the rule, independent of the codec: escaped content
// between flags.
bytes frame(uint8_t cmd, const bytes &body, int cksum = -1)
{
    bytes c = {0, 0, 0, 0, 0, 0, cmd};
    c.insert(c.end(), body.begin(), body.end());
    unsigned sum = 0;
    for (size_t i = 3; i < c.size(); i++)
        sum += c[i];
    c[0] = cksum >= 0 ? static_cast<uint8_t>(cksum) : static_cast<uint8_t>(sum);
    bytes f = {0x7E};
    for (uint8_t b : c) {
        if (b == 0x7E) {
            f.push_back(0x7D);
            f.push_back(0x02);
        } else if (b == 0x7D) {
            f.push_back(0x7D);
            f.push_back(0x01);
        } else {
            f.push_back(b);
        }
    }
    f.push_back(0x7E);
    return f;
}

struct decoded {
    int cmd;
    bytes body;
};

std::vector<decoded> decode_all(octstr *buf)
{
    std::vector<decoded> out;
    brix_msg m{};
    while (brix_prot_process(buf, &m)) {
        out.push_back({m.header.cmd, bytes_of(m.body)});
        brix_msg_free(&m);
    }
    return out;
}

TEST(BrixCodec, PackedFramesByteForByte)
{
    struct row {
        int cmd;
        bytes body;
        bytes wire;
    } rows[] = {
        {LINK_PROBE, {0x00, 0x1E}, {0x7E, 0x20, 0, 0, 0, 0, 0, 0x02, 0x00, 0x1E, 0x7E}},
        // 7E and 7D in the body; checksum 0x7E + 0x7D + 0x62 wraps to 0x5D
        {BRIX_CTRL, {0x7E, 0x7D}, {0x7E, 0x5D, 0, 0, 0, 0, 0, 0x62, 0x7D, 0x02, 0x7D, 0x01, 0x7E}},
        // a checksum that is itself a flag: 0x62 + 0x1C = 0x7E
        {BRIX_CTRL, {0x1C}, {0x7E, 0x7D, 0x02, 0, 0, 0, 0, 0, 0x62, 0x1C, 0x7E}},
        {MEDIA_CTRL, {}, {0x7E, 0x50, 0, 0, 0, 0, 0, 0x50, 0x7E}},
    };
    for (const row &r : rows) {
        brix_msg m{{0, 0, 0, static_cast<uint8_t>(r.cmd)}, os_of(r.body)};
        octstr *f = brix_msg_pack(&m);
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(r.wire, bytes_of(f)) << r.cmd;
        // and back
        auto got = decode_all(f);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(r.cmd, got[0].cmd);
        EXPECT_EQ(r.body, got[0].body);
        octstr_destroy(f);
        brix_msg_free(&m);
    }
    EXPECT_EQ(0, brix_prot_cksum_calc(nullptr, 0));
    const uint8_t b[] = {0xFF, 0x02};
    EXPECT_EQ(1, brix_prot_cksum_calc(b, 2));
}

TEST(BrixCodec, ReceivedStreams)
{
    bytes good = frame(BRIX_CTRL, {1, 0, 1, 0});
    bytes probe = frame(LINK_PROBE, {});
    auto cat = [](std::initializer_list<bytes> parts) {
        bytes r;
        for (const bytes &p : parts)
            r.insert(r.end(), p.begin(), p.end());
        return r;
    };
    bytes noflag(10240, 0x55);
    struct row {
        const char *name;
        bytes in;
        std::vector<int> cmds;  // decoded, in order
        size_t left;            // bytes kept
    } rows[] = {
        {"two flags in a row", cat({{0x7E}, good}), {BRIX_CTRL}, 0},
        {"junk first", cat({{1, 2, 3}, good}), {BRIX_CTRL}, 0},
        {"bad checksum then good", cat({frame(BRIX_CTRL, {1}, 0x33), good}), {BRIX_CTRL}, 0},
        {"content of 0 bytes", cat({{0x7E, 0x7E}, probe}), {LINK_PROBE}, 0},
        {"content of 6 bytes", cat({{0x7E, 0, 0, 0, 0, 0, 0, 0x7E}, probe}), {LINK_PROBE}, 0},
        {"7D last", cat({{0x7E, 0x7D, 0, 0, 0, 0, 0, 0x7D, 0x7E}}), {0x7D}, 0},
        {"a shared flag loses the second", cat({bytes(good.begin(), good.end() - 1), probe}), {BRIX_CTRL}, 1},
        {"no end flag yet", bytes(good.begin(), good.end() - 1), {}, good.size() - 1},
        {"no flag at all", {1, 2, 3}, {}, 0},
        {"10 KiB without end flag", cat({{0x7E}, noflag, good}), {BRIX_CTRL}, 0},
    };
    for (const row &r : rows) {
        octstr *buf = os_of(r.in);
        auto got = decode_all(buf);
        std::vector<int> cmds;
        for (const decoded &d : got)
            cmds.push_back(d.cmd);
        EXPECT_EQ(r.cmds, cmds) << r.name;
        EXPECT_EQ(r.left, static_cast<size_t>(octstr_len(buf))) << r.name;
        octstr_destroy(buf);
    }
}

TEST(BrixCodec, SplitOverReadsAndBounded)
{
    bytes good = frame(BRIX_CTRL, {1, 0, 1, 0});
    octstr *buf = octstr_create(nullptr, 0);
    for (size_t i = 0; i + 1 < good.size(); i++) {
        octstr_append_char(buf, good[i]);
        EXPECT_TRUE(decode_all(buf).empty());
    }
    octstr_append_char(buf, good.back());
    EXPECT_EQ(1u, decode_all(buf).size());
    // A flag and endless bytes: the buffer never holds more than one read past the bound.
    octstr_append_char(buf, 0x7E);
    bytes chunk(4096, 0x41);
    for (int i = 0; i < 64; i++) {
        octstr_append_data(buf, chunk.data(), static_cast<long>(chunk.size()));
        decode_all(buf);
        EXPECT_LE(octstr_len(buf), 2 * BRIX_DATA_MAX);
    }
    octstr_append_data(buf, good.data(), static_cast<long>(good.size()));
    octstr_append_data(buf, good.data(), static_cast<long>(good.size()));
    EXPECT_GE(decode_all(buf).size(), 1u);
    // 1 MB of random bytes in reads of 4096
    std::mt19937 rng(7);
    for (int i = 0; i < 256; i++) {
        for (uint8_t &b : chunk)
            b = static_cast<uint8_t>(rng());
        octstr_append_data(buf, chunk.data(), static_cast<long>(chunk.size()));
        decode_all(buf);
        EXPECT_LE(octstr_len(buf), 2 * BRIX_DATA_MAX);
    }
    octstr_destroy(buf);
}

TEST(BrixNearCtrl, TheTable)
{
    struct row {
        int opt, type, state, cmd;
        bytes body;
        int ret;
    } rows[] = {
        {0, 0, 0, MEDIA_CTRL, {1, 18}, 0},  {0, 0, 1, MEDIA_CTRL, {1, 17}, 0},
        {0, 1, 0, MEDIA_CTRL, {1, 20}, 0},  {0, 1, 1, MEDIA_CTRL, {1, 19}, 0},
        {0, 2, 9, MEDIA_CTRL, {1, 32}, 0},  {0, 3, 0, MEDIA_CTRL, {1}, -1},
        {0, 4, 0, MEDIA_CTRL, {1, 50}, 0},  {0, 4, 1, MEDIA_CTRL, {1, 49}, 0},
        {1, 0, 0, MEDIA_CTRL, {1, 64}, 0},  {1, 0, 6, MEDIA_CTRL, {1, 70}, 0},
        {1, 0, 7, MEDIA_CTRL, {1}, -1},     {1, 1, 0, MEDIA_CTRL, {1, 81}, 0},
        {1, 1, 2, MEDIA_CTRL, {1, 83}, 0},  {2, 0, 0, MEDIA_CTRL, {4, 1}, 0},
        {2, 0, 2, MEDIA_CTRL, {4, 3}, 0},   {2, 1, 0, BRIX_POWER_CTRL, {0}, 0},
        {2, 1, 2, BRIX_POWER_CTRL, {2}, 0}, {2, 1, 3, BRIX_POWER_CTRL, {}, -1},
        {2, 2, 0, MEDIA_CTRL, {4, 4}, 0},   {2, 2, 1, MEDIA_CTRL, {4, 5}, 0},
        {3, 0, 0, MEDIA_CTRL, {2, 1}, 0},   {3, 0, 1, MEDIA_CTRL, {2, 2}, 0},
        {3, 1, 5, MEDIA_CTRL, {2, 3}, 0},   {3, 2, 5, MEDIA_CTRL, {2, 4}, 0},
        {3, 3, 5, MEDIA_CTRL, {2, 5}, 0},   {3, 4, 0, MEDIA_CTRL, {2, 6}, 0},
        {3, 4, 1, MEDIA_CTRL, {2, 7}, 0},   {3, 4, 2, MEDIA_CTRL, {2, 10}, 0},
        {3, 4, 3, MEDIA_CTRL, {2, 11}, 0},  {3, 5, 0, MEDIA_CTRL, {2}, -1},
        {3, 6, 0, MEDIA_CTRL, {2, 9}, 0},   {3, 6, 1, MEDIA_CTRL, {2, 8}, 0},
        {3, 6, 2, MEDIA_CTRL, {2, 11}, 0},  {3, 6, 3, MEDIA_CTRL, {2, 10}, 0},
        {4, 0, 0, MEDIA_CTRL, {3, 1}, 0},   {4, 0, 1, MEDIA_CTRL, {3, 2}, 0},
        {4, 0, 2, MEDIA_CTRL, {3, 3}, 0},   {4, 1, 7, MEDIA_CTRL, {3, 4}, 0},
        {4, 2, 0, MEDIA_CTRL, {3, 5}, 0},   {4, 2, 1, MEDIA_CTRL, {3, 6}, 0},
        {4, 2, -1, MEDIA_CTRL, {3}, -1},    {4, 9, 0, MEDIA_CTRL, {}, -1},
        {6, 0, 0, MEDIA_CTRL, {}, -1},      {-1, 0, 0, MEDIA_CTRL, {}, -1},
    };
    for (const row &r : rows) {
        octstr *b = octstr_create(nullptr, 0);
        int cmd = -1;
        EXPECT_EQ(r.ret, brix_near_ctrl_frame(r.opt, r.type, r.state, &cmd, b))
            << r.opt << " " << r.type << " " << r.state;
        EXPECT_EQ(r.cmd, cmd);
        EXPECT_EQ(r.body, bytes_of(b)) << r.opt << " " << r.type << " " << r.state;
        octstr_destroy(b);
    }
}

// ------------------------------------------------------------ the proc

const int recorded[] = {EVENT_PROC_NEAR_CTRL_RET, EVENT_PROC_HU_RET, EVENT_PROC_HU_VERSION_RET,
                        EVENT_PROC_OTA_REPORT, EVENT_PROC_OTA_HMI_HU_STATUS};

class Brix : public ::testing::Test {
protected:
    proc_brix_server *s = nullptr;
    int peer = -1;
    octstr *rx = nullptr;
    std::string dir;
    std::string dir_slash;

    void SetUp() override
    {
        rt_capture_log();
        rtu_register_sys_evops();
        event_catalogue_register();
        proc_module_brix_server_register();
        rt_setup_config("main", 0);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        rtu_module *m = rtu_module_create("brix-server", "brix", "main");
        ASSERT_TRUE(m && m->proc);
        ASSERT_EQ(0, rtu_module_prepare(m));
        s = static_cast<proc_brix_server *>(m->proc);
        for (int id : recorded)
            event_register(id, record, nullptr);
        sys_state.store(SYS_STATE_RUN);
        g_posted.clear();
        rx = octstr_create(nullptr, 0);
        char tmpl[] = "/tmp/brix_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        dir_slash = dir + "/";
        brix_server_set_file_dir(dir_slash.c_str());
        connect();
    }
    void TearDown() override
    {
        brix_server_set_file_dir(nullptr);
        if (s->client_sock >= 0)
            brix_link_err(s);
        if (peer >= 0)
            close(peer);
        octstr_destroy(rx);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    void connect()
    {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
        if (peer >= 0)
            close(peer);
        peer = sv[1];
        s->client_sock = sv[0];
        s->is_brix_connected = 1;
    }
    // what the box sent since the last look
    std::vector<decoded> sent()
    {
        char b[65536];
        ssize_t n;
        while ((n = read(peer, b, sizeof b)) > 0)
            octstr_append_data(rx, b, n);
        return decode_all(rx);
    }
    void hu(uint8_t cmd, const bytes &body)
    {
        bytes f = frame(cmd, body);
        brix_server_input(s, f.data(), static_cast<int>(f.size()));
    }
    void call(int api, int index = 0, const char *text = nullptr, int value = 0)
    {
        event_proc_hu_ctrl e{};
        e.API_index = api;
        e.index = index;
        e.value = value;
        e.os = text ? octstr_str_create(text) : nullptr;
        brix_hu_ctrl(s, &e);
        octstr_destroy(e.os);
    }
    std::vector<posted> take(int id)
    {
        std::vector<posted> r;
        for (const posted &p : g_posted)
            if (p.id == id)
                r.push_back(p);
        g_posted.clear();
        return r;
    }
    // the single HU_RET posted since the last look: {API, index, result}
    std::vector<int> ret()
    {
        auto r = take(EVENT_PROC_HU_RET);
        if (r.size() != 1)
            return {static_cast<int>(r.size()) + 1000};
        return r[0].ints;
    }
    bool armed(timer *t) { return sys_timer_status(t) != 0; }
    void ctrl(int sock, int opt, int type = 0, int state = 0)
    {
        event_proc_near_ctrl e{};
        e.sock = sock;
        e.opt = opt;
        e.type = type;
        e.state = state;
        brix_near_ctrl(s, &e);
    }
    // the single NEAR_CTRL_RET posted since the last look: {sock, opt, ret}
    std::vector<int> one()
    {
        auto r = take(EVENT_PROC_NEAR_CTRL_RET);
        return r.size() == 1 ? r[0].ints : std::vector<int>{static_cast<int>(r.size()) + 1000};
    }
    void touch(const std::string &name, const std::string &content = "x")
    {
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(content.c_str(), f);
        fclose(f);
    }
};

TEST_F(Brix, NearControlsToTheHeadUnitAndBack)
{
    event_proc_near_ctrl e{};
    e.sock = 7;
    e.opt = 0;
    e.type = 0;
    e.state = 1;
    brix_near_ctrl(s, &e);
    auto f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(MEDIA_CTRL, f[0].cmd);
    EXPECT_EQ((bytes{1, 17}), f[0].body);
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    struct {
        bytes body;
        int ret;  // 0: none
    } answers[] = {{{1}, 100}, {{0}, 101}, {{}, 0}, {{2, 1}, 101}};
    bool waiting = true;
    for (const auto &a : answers) {
        if (!waiting) {  // each answer for a request of its own
            brix_near_ctrl(s, &e);
            ASSERT_EQ(1u, sent().size());
        }
        hu(MEDIA_CTRL, a.body);
        auto r = take(EVENT_PROC_NEAR_CTRL_RET);
        waiting = a.ret == 0;
        if (a.ret == 0) {
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ((std::vector<int>{7, 0, a.ret}), r[0].ints);
        }
    }
    // LCD switch 2: the power frame, never an answer event
    e = {};
    e.sock = 8;
    e.opt = 2;
    e.type = 1;
    e.state = 2;
    brix_near_ctrl(s, &e);
    f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(BRIX_POWER_CTRL, f[0].cmd);
    EXPECT_EQ(bytes{2}, f[0].body);
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    // the body controller's: ignored
    e.opt = 5;
    brix_near_ctrl(s, &e);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    // a wrong type: the partial frame goes out
    e.opt = 0;
    e.type = 9;
    brix_near_ctrl(s, &e);
    f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_TRUE(f[0].body.empty());
    EXPECT_EQ(1, rt_log_count("wrong arguments"));
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    hu(MEDIA_CTRL, {0});  // the head unit refuses it
    auto refused = take(EVENT_PROC_NEAR_CTRL_RET);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ((std::vector<int>{8, 0, 101}), refused[0].ints);
    // no operation of the app's: nothing sent, failed at once
    e.opt = 9;
    brix_near_ctrl(s, &e);
    EXPECT_TRUE(sent().empty());
    auto failed = take(EVENT_PROC_NEAR_CTRL_RET);
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ((std::vector<int>{8, 9, 101}), failed[0].ints);
    // the head unit gone while the app waits: failed
    e.opt = 3;
    e.type = 1;
    e.sock = 10;
    brix_near_ctrl(s, &e);
    ASSERT_EQ(1u, sent().size());
    brix_link_err(s);
    failed = take(EVENT_PROC_NEAR_CTRL_RET);
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ((std::vector<int>{10, 3, 101}), failed[0].ints);
    // no head unit: failed at once
    e.opt = 0;
    e.type = 0;
    e.sock = 9;
    brix_near_ctrl(s, &e);
    auto r = take(EVENT_PROC_NEAR_CTRL_RET);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ((std::vector<int>{9, 0, 101}), r[0].ints);
}

// One near control waits for the head unit at a time: the head unit's answer
// names no request, so a second one is refused at once and each connection
// gets its own answer, a waiting one at link loss too.
TEST_F(Brix, TwoNearControlsAtOnceEachGetsItsOwnAnswer)
{
    ctrl(7, 0, 0, 1);  // volume up: waits
    ASSERT_EQ(1u, sent().size());
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    // a second control, and the LCD switch that is never answered: refused at once, not sent
    ctrl(8, 3, 4, 3);
    EXPECT_EQ((std::vector<int>{8, 3, 101}), one());
    ctrl(9, 2, 1, 2);
    EXPECT_EQ((std::vector<int>{9, 2, 101}), one());
    EXPECT_TRUE(sent().empty());
    // the head unit's answer goes to the first
    hu(MEDIA_CTRL, {1});
    EXPECT_EQ((std::vector<int>{7, 0, 100}), one());
    // an answer nothing waits for reaches nobody
    hu(MEDIA_CTRL, {1});
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    // free again; a waiting one is answered at link loss, once
    ctrl(10, 4, 1, 0);
    ASSERT_EQ(1u, sent().size());
    ctrl(11, 0, 2, 0);
    EXPECT_EQ((std::vector<int>{11, 0, 101}), one());
    brix_link_err(s);
    EXPECT_EQ((std::vector<int>{10, 4, 101}), one());
    brix_link_err(s);
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
}

// A near control whose answer is lost (an empty body, a frame that fails
// its checksum, nothing at all) fails at its deadline. Its answer may still
// be on its way, and nothing in it would tell it from the next media
// control's: the link ends there, and with it everything the old stream
// still holds; the next control goes to the head unit linked again and gets
// its own answer.
TEST_F(Brix, ALostAnswerFailsItsControlAtTheDeadlineAndEndsTheLink)
{
    struct row {
        const char *name;
        bytes lost;  // what the head unit's answer became on the way
    } rows[] = {
        {"empty body", frame(MEDIA_CTRL, {})},
        {"bad checksum", frame(MEDIA_CTRL, {1}, 0x33)},
        {"nothing", {}},
    };
    int sock = 20;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ctrl(++sock, 0, 0, 1);
        ASSERT_EQ(1u, sent().size());
        ASSERT_TRUE(armed(s->near_timer));
        EXPECT_DOUBLE_EQ(BRIX_NEAR_ANSWER_MS / 1000.0, s->near_timer->tm.after);
        EXPECT_GE(BRIX_NEAR_ANSWER_MS, 2 * 3000);  // a live head unit answers a probe within 3 s
        if (!r.lost.empty())
            brix_server_input(s, r.lost.data(), static_cast<int>(r.lost.size()));
        EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
        // while it waits, the next is refused as ever
        ctrl(99, 3, 4, 3);
        EXPECT_EQ((std::vector<int>{99, 3, 101}), one());
        EXPECT_TRUE(sent().empty());
        // an answer begun and left open: the closed link takes it along
        bytes open = frame(MEDIA_CTRL, {0});
        open.pop_back();
        brix_server_input(s, open.data(), static_cast<int>(open.size()));
        // the deadline: failed, and the link closed
        brix_near_timer_handler(s);
        EXPECT_EQ((std::vector<int>{sock, 0, 101}), one());
        EXPECT_EQ(0, s->is_brix_connected);
        EXPECT_EQ(-1, s->client_sock);
        EXPECT_EQ(0, octstr_len(s->data));
        EXPECT_FALSE(armed(s->near_timer));
        EXPECT_EQ(0, s->near_late);
        brix_near_timer_handler(s);  // fired once only
        EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
        // no head unit: failed at once
        ctrl(++sock, 0, 0, 0);
        EXPECT_EQ((std::vector<int>{sock, 0, 101}), one());
        // linked again: sent, and its own answer is what it gets
        connect();
        ctrl(++sock, 0, 0, 0);
        ASSERT_EQ(1u, sent().size());
        hu(MEDIA_CTRL, {1});
        EXPECT_EQ((std::vector<int>{sock, 0, 100}), one());
        EXPECT_FALSE(armed(s->near_timer));
    }
    // answered in time: no deadline and no wait left behind
    ctrl(++sock, 0, 0, 1);
    sent();
    hu(MEDIA_CTRL, {1});
    EXPECT_EQ((std::vector<int>{sock, 0, 100}), one());
    EXPECT_FALSE(armed(s->near_timer));
    brix_near_timer_handler(s);
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    EXPECT_EQ(1, s->is_brix_connected);
}

// The answer of a control whose app has gone may still come: it is the
// answer the control would have had (the first MEDIA_CTRL with a result
// begun after its send), whatever the head unit answered before it, and it
// reaches nobody; media controls meanwhile are refused at once (the LCD
// switch, never answered, still goes). The next control goes out after it
// and gets its own. Without it by the control's deadline the link ends.
TEST_F(Brix, ALateAnswerReachesNoOtherControl)
{
    struct row {
        const char *name;
        std::vector<std::pair<int, bytes>> before;  // frames ahead of the late answer
        bytes late;                                  // empty: none comes
    } rows[] = {
        {"after other frames", {{BRIX_STAT_REPORT, {0}}, {LINK_PROBE, {}}}, {1}},
        {"alone", {}, {0}},
        {"after an answer without result", {{MEDIA_CTRL, {}}}, {1}},
        {"after a display answer", {{BRIX_CTRL, {0x02, 0x00, 1, 0}}}, {0}},
        {"never", {{MEDIA_CTRL, {}}, {LINK_PROBE, {}}}, {}},
    };
    int sock = 40;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (s->client_sock < 0)
            connect();
        int dropped = rt_log_count("late answer of a near control given up, dropped");
        ctrl(++sock, 0, 0, 1);
        ASSERT_EQ(1u, sent().size());
        ctrl(sock, NEAR_CTRL_WITHDRAWN);
        EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
        EXPECT_TRUE(armed(s->near_timer));  // its deadline still runs
        for (const auto &b : r.before)
            hu(static_cast<uint8_t>(b.first), b.second);
        sent();
        // the next app's control, before the late answer: refused, not sent
        ctrl(++sock, 0, 0, 0);
        EXPECT_EQ((std::vector<int>{sock, 0, 101}), one());
        EXPECT_TRUE(sent().empty());
        // the screen switch goes, and leaves the wait as it was
        ctrl(++sock, 2, 1, 2);
        ASSERT_EQ(1u, sent().size());
        EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
        EXPECT_TRUE(armed(s->near_timer));
        if (r.late.empty()) {
            brix_near_timer_handler(s);
            EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
            EXPECT_EQ(-1, s->client_sock);
            EXPECT_EQ(0, s->near_late);
            continue;
        }
        hu(MEDIA_CTRL, r.late);
        EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
        EXPECT_EQ(dropped + 1, rt_log_count("late answer of a near control given up, dropped"));
        EXPECT_FALSE(armed(s->near_timer));
        // after it: sent, and its own answer (failed) is what it gets
        ctrl(++sock, 3, 4, 3);
        ASSERT_EQ(1u, sent().size());
        hu(MEDIA_CTRL, {0});
        EXPECT_EQ((std::vector<int>{sock, 3, 101}), one());
        ctrl(++sock, 0, 0, 0);
        ASSERT_EQ(1u, sent().size());
        hu(MEDIA_CTRL, {1});
        EXPECT_EQ((std::vector<int>{sock, 0, 100}), one());
        EXPECT_EQ(1, s->is_brix_connected);
    }
    // a lost link ends the wait: the next head unit's answers are its own
    connect();
    ctrl(++sock, 0, 0, 1);
    sent();
    ctrl(sock, NEAR_CTRL_WITHDRAWN);
    brix_link_err(s);
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    connect();
    EXPECT_FALSE(armed(s->near_timer));
    ctrl(++sock, 0, 0, 0);
    ASSERT_EQ(1u, sent().size());
    hu(MEDIA_CTRL, {1});
    EXPECT_EQ((std::vector<int>{sock, 0, 100}), one());
}

// The app's connection closed while its control waits: the control is given
// up at once (no answer to post), and only the waiting one's connection
// gives it up.
TEST_F(Brix, AControlWhoseAppHasGoneIsGivenUp)
{
    ctrl(7, 0);
    ASSERT_EQ(1u, sent().size());
    // another connection's closing frees nothing
    ctrl(8, NEAR_CTRL_WITHDRAWN);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(armed(s->near_timer));
    EXPECT_EQ(1, s->near_pending);
    ctrl(7, NEAR_CTRL_WITHDRAWN);
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    EXPECT_EQ(0, s->near_pending);
    EXPECT_EQ(1, s->near_late);
    EXPECT_TRUE(armed(s->near_timer));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(1, rt_log_count("near control of sock = 7 withdrawn"));
    hu(MEDIA_CTRL, {0});  // the answer of 7's control
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    ctrl(9, 0);
    ASSERT_EQ(1u, sent().size());
    hu(MEDIA_CTRL, {1});
    EXPECT_EQ((std::vector<int>{9, 0, 100}), one());
    // withdrawn when nothing waits: nothing happens
    ctrl(9, NEAR_CTRL_WITHDRAWN);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
    EXPECT_FALSE(armed(s->near_timer));
    EXPECT_EQ(0, s->near_late);
}

// Bytes the head unit sent before a request went out never make its
// answer: a frame left open (its end flag missing) that the answer's start
// flag would close, a whole answer still waiting in the socket at the send,
// either left by the link before a lost one. A frame of another kind split
// across the send is still heard, and the answer after it is the request's.
TEST_F(Brix, BytesReceivedBeforeARequestWentOutNeverMakeItsAnswer)
{
    auto open = [](uint8_t cmd, const bytes &body) {
        bytes f = frame(cmd, body);
        f.pop_back();
        return f;
    };
    bytes report = frame(BRIX_STAT_REPORT, {10});
    bytes half(report.begin(), report.begin() + 3);
    bytes rest(report.begin() + 3, report.end());
    enum kind { NEAR, DISPLAY, VERSION };
    struct row {
        const char *name;
        kind k;
        bytes before;  // from the head unit ahead of the request
        bool in_socket;  // still unread at the send
        bool relinked;   // the link lost and made again in between
        bytes after;     // ahead of the answer, after the send
        int result;      // near or display; version: the text's length
        int acks;        // state reports acknowledged
    } rows[] = {
        {"media answer left open", NEAR, open(MEDIA_CTRL, {0}), false, false, {}, 100, 0},
        {"media answer left open, unread", NEAR, open(MEDIA_CTRL, {0}), true, false, {}, 100, 0},
        {"whole media answer unread", NEAR, frame(MEDIA_CTRL, {0}), true, false, {}, 100, 0},
        {"media answer left open by the last link", NEAR, open(MEDIA_CTRL, {0}), false, true, {}, 100, 0},
        {"junk and a flag", NEAR, {0x55, 0x7E}, false, false, {}, 100, 0},
        {"a report split across the send", NEAR, half, false, false, rest, 100, 1},
        {"a report split across the send, unread", NEAR, half, true, false, rest, 100, 1},
        {"display answer left open", DISPLAY, open(BRIX_CTRL, {0x02, 0x00, 1, 0}), false, false, {}, -3, 0},
        {"whole display answer unread", DISPLAY, frame(BRIX_CTRL, {0x02, 0x00, 1, 0}), true, false, {}, -3, 0},
        {"display answer left open by the last link", DISPLAY, open(BRIX_CTRL, {0x02, 0x00, 1, 0}), false, true,
         {}, -3, 0},
        {"version left open", VERSION, open(BRIX_ASK_VERSION, {'o', 'l', 'd'}), false, false, {}, 5, 0},
        {"whole version unread", VERSION, frame(BRIX_ASK_VERSION, {'o', 'l', 'd'}), true, false, {}, 5, 0},
    };
    // what the box's socket holds, read as the loop would
    auto pump = [&] {
        char b[8192];
        ssize_t n;
        while ((n = recv(s->client_sock, b, sizeof b, MSG_DONTWAIT)) > 0)
            brix_server_input(s, b, static_cast<int>(n));
    };
    int sock = 60;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        brix_link_err(s);
        connect();
        sent();
        g_posted.clear();
        if (r.in_socket)
            ASSERT_EQ(static_cast<ssize_t>(r.before.size()), write(peer, r.before.data(), r.before.size()));
        else
            brix_server_input(s, r.before.data(), static_cast<int>(r.before.size()));
        if (r.relinked) {
            brix_link_err(s);
            connect();
        }
        if (r.k == NEAR)
            ctrl(++sock, 0, 0, 1);
        else if (r.k == DISPLAY)
            call(HU_DISPLAY, 5);
        else
            call(HU_GETVERSION);
        pump();
        brix_server_input(s, r.after.data(), static_cast<int>(r.after.size()));
        EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
        EXPECT_TRUE(take(EVENT_PROC_HU_RET).empty());
        EXPECT_TRUE(take(EVENT_PROC_HU_VERSION_RET).empty());
        int acks = 0;
        for (const decoded &d : sent())
            acks += d.cmd == BRIX_STAT_REPORT;
        EXPECT_EQ(r.acks, acks);
        // the request's own answer
        if (r.k == NEAR) {
            hu(MEDIA_CTRL, {1});
            EXPECT_EQ((std::vector<int>{sock, 0, r.result}), one());
        } else if (r.k == DISPLAY) {
            hu(BRIX_CTRL, {0x02, 0x00, 1, 4});
            EXPECT_EQ((std::vector<int>{7, 5, r.result}), ret());
        } else {
            hu(BRIX_ASK_VERSION, {'n', 'e', 'w', '-', '2'});
            auto v = take(EVENT_PROC_HU_VERSION_RET);
            ASSERT_EQ(1u, v.size());
            EXPECT_EQ("new-2", v[0].text);
            EXPECT_EQ(static_cast<size_t>(r.result), v[0].text.size());
        }
    }
}

// The receive buffer holds BRIX_DATA_MAX bytes, frames included: a longer
// frame is dropped unfinished however its bytes arrive, and the frame after
// it is heard; the buffer never holds more.
TEST_F(Brix, AFrameLongerThanTheReceiveBufferIsNeverDecoded)
{
    // a frame is its body and 9 bytes (flags, checksum, header, command)
    struct row {
        const char *name;
        uint8_t cmd;
        size_t body;
        size_t read;  // bytes per read
        bool heard;
    } rows[] = {
        {"version filling the buffer", BRIX_ASK_VERSION, BRIX_DATA_MAX - 9, 65536, true},
        {"version a byte longer", BRIX_ASK_VERSION, BRIX_DATA_MAX - 8, 65536, false},
        {"media answer of 6000 bytes", MEDIA_CTRL, 6000, 65536, false},
        {"media answer of 6000 bytes in reads of 1000", MEDIA_CTRL, 6000, 1000, false},
        {"version of 6000 bytes byte by byte", BRIX_ASK_VERSION, 6000, 1, false},
    };
    int sock = 80;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bool version = r.cmd == BRIX_ASK_VERSION;
        if (version)
            call(HU_GETVERSION);
        else
            ctrl(++sock, 0, 0, 1);
        sent();
        bytes body(r.body, 0x22);
        body[0] = 0;  // "failed"
        bytes big = frame(r.cmd, body);
        for (size_t off = 0; off < big.size(); off += r.read) {
            size_t n = std::min(r.read, big.size() - off);
            brix_server_input(s, big.data() + off, static_cast<int>(n));
            EXPECT_LE(octstr_len(s->data), BRIX_DATA_MAX);
        }
        if (version) {
            auto v = take(EVENT_PROC_HU_VERSION_RET);
            ASSERT_EQ(r.heard ? 1u : 0u, v.size());
            if (r.heard) {
                EXPECT_EQ(r.body, v[0].text.size());
                continue;
            }
            hu(BRIX_ASK_VERSION, {'V', '2'});
            v = take(EVENT_PROC_HU_VERSION_RET);
            ASSERT_EQ(1u, v.size());
            EXPECT_EQ("V2", v[0].text);
        } else {
            EXPECT_TRUE(take(EVENT_PROC_NEAR_CTRL_RET).empty());
            hu(MEDIA_CTRL, {1});
            EXPECT_EQ((std::vector<int>{sock, 0, 100}), one());
        }
    }
}

// An update-display call the D-Bus server has answered -1 at its time-out is
// given up here too: its answer may still come and nothing in it would tell
// it from a later call's, so the link ends (the call is not answered again);
// the call of the next link gets its own answer. A time-out of another
// kind's reply, or with nothing waiting, changes nothing.
TEST_F(Brix, ACallTimedOutByTheDBusServerIsGivenUpAndEndsTheLink)
{
    struct row {
        const char *name;
        int api, index;       // the call; answered at once when no frame goes
        bool version_timed;   // which reply timed out
        bool ends;
    } rows[] = {
        {"display", HU_DISPLAY, 5, false, true},
        {"startUpdate", HU_STARTUPDATE, 0, false, true},
        {"getVersion", HU_GETVERSION, 0, true, true},
        {"display, getVersion's reply timed out", HU_DISPLAY, 5, true, false},
        {"getVersion, the other reply timed out", HU_GETVERSION, 0, false, false},
        {"a display answered at once", HU_DISPLAY, 8, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (s->client_sock < 0)
            connect();
        g_posted.clear();
        call(r.api, r.index);
        bool waits = s->req_not_answered || s->ver_not_answered;
        sent();
        g_posted.clear();
        event_proc_hu_ctrl w{};
        w.API_index = HU_CTRL_WITHDRAWN;
        w.index = r.version_timed ? HU_GETVERSION : 0;
        brix_hu_ctrl(s, &w);
        EXPECT_TRUE(take(EVENT_PROC_HU_RET).empty());
        EXPECT_TRUE(take(EVENT_PROC_HU_VERSION_RET).empty());
        EXPECT_EQ(r.ends, s->client_sock < 0);
        EXPECT_EQ(r.ends ? 0 : 1, s->is_brix_connected);
        EXPECT_EQ(r.ends, !s->req_not_answered && !s->ver_not_answered && waits);
        if (r.ends) {
            // the next link's call: its own answer only
            connect();
            call(HU_DISPLAY, 5);
            sent();
            hu(BRIX_CTRL, {0x02, 0x00, 1, 4});
            EXPECT_EQ((std::vector<int>{7, 5, -3}), ret());
        } else if (waits) {
            // still its answer
            if (r.api == HU_GETVERSION) {
                hu(BRIX_ASK_VERSION, {'V'});
                EXPECT_EQ(1u, take(EVENT_PROC_HU_VERSION_RET).size());
            } else {
                hu(BRIX_CTRL, {0x02, 0x00, 1, 0});
                EXPECT_EQ((std::vector<int>{7, 5, 0}), ret());
            }
        }
    }
    EXPECT_EQ(0, rt_log_count("Unknown HU ctrl cmd recved!"));
}

// getVersion waits beside one other call (the D-Bus server keeps a reply for
// each): whatever the order of the calls and of the head unit's answers,
// each call gets its own answer once, and a lost link or a given-up
// getVersion answers the other -1.
TEST_F(Brix, GetVersionWaitsBesideAnotherCallAndEachGetsItsOwnAnswer)
{
    const bytes version = {'v', '2'}, screen = {0x02, 0x00, 1, 4};
    enum end { VERSION_THEN_SCREEN, SCREEN_THEN_VERSION, ONE_SEGMENT, LINK_LOST, VERSION_GIVEN_UP };
    struct row {
        const char *name;
        bool version_first;  // getVersion called before display (5)
        end how;
        std::vector<int> ver;     // {result}
        std::vector<int> screen;  // {API, index, result}
    } rows[] = {
        {"version first, answered in call order", true, VERSION_THEN_SCREEN, {0}, {7, 5, -3}},
        {"version first, the screen answered first", true, SCREEN_THEN_VERSION, {0}, {7, 5, -3}},
        {"screen first, the version answered first", false, VERSION_THEN_SCREEN, {0}, {7, 5, -3}},
        {"screen first, answered in call order", false, SCREEN_THEN_VERSION, {0}, {7, 5, -3}},
        {"both answers in one segment", false, ONE_SEGMENT, {0}, {7, 5, -3}},
        {"the link lost with both waiting", true, LINK_LOST, {-1}, {7, 5, -1}},
        {"getVersion given up, the screen waiting", false, VERSION_GIVEN_UP, {}, {7, 5, -1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (s->client_sock < 0)
            connect();
        if (r.version_first)
            call(HU_GETVERSION);
        call(HU_DISPLAY, 5);
        if (!r.version_first)
            call(HU_GETVERSION);
        sent();
        g_posted.clear();
        bytes both;
        switch (r.how) {
        case VERSION_THEN_SCREEN:
            hu(BRIX_ASK_VERSION, version);
            hu(BRIX_CTRL, screen);
            break;
        case SCREEN_THEN_VERSION:
            hu(BRIX_CTRL, screen);
            hu(BRIX_ASK_VERSION, version);
            break;
        case ONE_SEGMENT:
            both = frame(BRIX_CTRL, screen);
            for (uint8_t b : frame(BRIX_ASK_VERSION, version))
                both.push_back(b);
            brix_server_input(s, both.data(), static_cast<int>(both.size()));
            break;
        case LINK_LOST:
            brix_link_err(s);
            break;
        case VERSION_GIVEN_UP: {
            event_proc_hu_ctrl w{};
            w.API_index = HU_CTRL_WITHDRAWN;
            w.index = HU_GETVERSION;
            brix_hu_ctrl(s, &w);
            break;
        }
        }
        std::vector<posted> v;
        for (const posted &p : g_posted)
            if (p.id == EVENT_PROC_HU_VERSION_RET)
                v.push_back(p);
        if (r.ver.empty()) {
            EXPECT_TRUE(v.empty());
        } else {
            ASSERT_EQ(1u, v.size());
            EXPECT_EQ(r.ver, v[0].ints);
            EXPECT_EQ(r.ver[0] == 0 ? "v2" : "", v[0].text);
        }
        EXPECT_EQ(r.screen, ret());
        EXPECT_FALSE(s->req_not_answered || s->ver_not_answered);
    }
    EXPECT_EQ(0, rt_log_count("no waiting update-display call"));
}

// A call answered from the state at once beside a waiting getVersion
// leaves the version's answer to getVersion.
TEST_F(Brix, CallsAnsweredAtOnceLeaveTheWaitingGetVersionItsAnswer)
{
    struct row {
        const char *name;
        int api, index, value;
    } rows[] = {
        {"readyForUpdate", HU_READYFORUPDATE, 0, 0}, {"updateRunning", HU_UPDATERUNNING, 0, 0},
        {"updateFinished", HU_UPDATEFINISHED, 0, 0}, {"display (8)", HU_DISPLAY, 8, 0},
        {"displayListStart", HU_DISPLAYLISTSTART, 2, 0}, {"setdisplayvalue", HU_SETDISPLAYVALUE, 2, 3},
        {"readResponse", HU_READRESPONSE, 0, 0},    {"readOption", HU_READOPTION, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        call(HU_GETVERSION);
        sent();
        g_posted.clear();
        call(r.api, r.index, nullptr, r.value);
        ASSERT_EQ(1u, take(EVENT_PROC_HU_RET).size());
        hu(BRIX_ASK_VERSION, {'v'});
        auto v = take(EVENT_PROC_HU_VERSION_RET);
        ASSERT_EQ(1u, v.size());
        EXPECT_EQ(std::vector<int>{0}, v[0].ints);
        EXPECT_EQ("v", v[0].text);
    }
    // getVersion does not break the pattern of the calls around it
    call(HU_SETDISPLAYVALUE, 1, nullptr, 5);
    EXPECT_EQ((std::vector<int>{11, 1, 0}), ret());
    call(HU_GETVERSION);
    call(HU_DISPLAYLISTADD, ECU_NAME_LIST, "");
    EXPECT_EQ((std::vector<int>{9, ECU_NAME_LIST, 0}), ret());
}

TEST_F(Brix, ProbesLinkLossAndTheHandOver)
{
    brix_probe_timer_handler(s);
    auto f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(LINK_PROBE, f[0].cmd);
    EXPECT_EQ((bytes{0x00, 0x1E}), f[0].body);
    EXPECT_TRUE(armed(s->link_timer));
    EXPECT_TRUE(armed(s->probe_timer));
    hu(LINK_PROBE, {});  // any frame answers a probe
    EXPECT_FALSE(armed(s->link_timer));
    brix_probe_timer_handler(s);
    EXPECT_TRUE(armed(s->link_timer));
    brix_link_timer_handler(s);  // silent for 3 s
    EXPECT_EQ(1, rt_log_count("probe timeout after 3s"));
    EXPECT_EQ(0, s->is_brix_connected);
    EXPECT_EQ(-1, s->client_sock);
    EXPECT_FALSE(armed(s->probe_timer));
    EXPECT_TRUE(armed(s->check_connection_timer));
    // not while the head unit runs an update display
    s->ota_under_process = 1;
    brix_check_connection_timer_handler(s);
    EXPECT_TRUE(take(EVENT_PROC_OTA_HMI_HU_STATUS).empty());
    EXPECT_EQ(1, s->hu_in_operation);
    s->ota_under_process = 0;
    brix_check_connection_timer_handler(s);
    auto st = take(EVENT_PROC_OTA_HMI_HU_STATUS);
    ASSERT_EQ(1u, st.size());
    EXPECT_EQ(std::vector<int>{0}, st[0].ints);
    EXPECT_EQ(0, s->hu_in_operation);
    // the app shows the display now: the calls are left to it
    brix_app_status(s, 1);
    EXPECT_EQ(1, rt_log_count("brix-server : app_in_operation turns to [1]"));
    connect();
    s->hu_in_operation = 1;
    call(HU_READOPTION);
    EXPECT_TRUE(take(EVENT_PROC_HU_RET).empty());
    brix_app_status(s, 0);
    call(HU_READOPTION);
    EXPECT_EQ((std::vector<int>{13, 0, 0}), ret());
}

TEST_F(Brix, SetDisplayValueAndLists)
{
    const std::string too_long(33, 'v');
    struct row {
        int api, index;
        const char *text;
        int value;
        int result;
    } rows[] = {
        {HU_SETDISPLAYVALUE, 1, nullptr, 42, -202},
        {HU_SETDISPLAYVALUE, 2, nullptr, 9, -202},
        {HU_SETDISPLAYVALUE, 3, nullptr, 0, -201},
        {HU_SETDISPLAYVALUE, 1, nullptr, -1, -202},  // a huge unsigned value
        {HU_READRESPONSE, 0, nullptr, 0, 0},
        {HU_DISPLAYLISTADD, ECU_NAME_LIST, "", 0, -9999},
        {HU_SETDISPLAYVALUE, 1, nullptr, 5, 0},
        {HU_DISPLAYLISTADD, ECU_NAME_LIST, "", 0, 0},
        {HU_DISPLAYLISTADD, ECU_NAME_LIST, "", 0, -9999},
        {HU_SETDISPLAYVALUE, 2, nullptr, 8, 0},
        {HU_DISPLAYLISTADD, CONDITIONS_NOT_MET_LIST, "", 0, 0},
        {HU_DISPLAYLISTADD, 0, "", 0, -203},
        {HU_DISPLAYLISTADD, 5, "", 0, -203},
        {HU_DISPLAYLISTSTART, 5, nullptr, 0, -203},
        {HU_DISPLAYLISTSTART, -1, nullptr, 0, -203},
        {HU_DISPLAYLISTADD, BOOKING_LIST, "300", 0, -9999},
        {HU_DISPLAYLISTADD, NEW_SW_VERSION, too_long.c_str(), 0, -204},
        {HU_DISPLAYLISTADD, NEW_SW_VERSION, "1.2.3", 0, 0},
    };
    for (const row &r : rows) {
        call(r.api, r.index, r.text, r.value);
        auto got = ret();
        ASSERT_EQ(3u, got.size()) << r.api << " " << r.index;
        EXPECT_EQ(r.api, got[0]);
        EXPECT_EQ(r.result, got[2]) << r.api << " " << r.index << " " << r.value;
    }
    EXPECT_EQ(5, DisplayList[ECU_NAME_LIST][0][0]);
    EXPECT_EQ(8, DisplayList[CONDITIONS_NOT_MET_LIST][0][0]);
    // six entries, then full, then room again
    for (int i = 0; i < 6; i++) {
        call(HU_DISPLAYLISTADD, BOOKING_LIST, std::to_string(10 + i).c_str());
        EXPECT_EQ(0, ret()[2]);
    }
    call(HU_DISPLAYLISTADD, BOOKING_LIST, "99");
    EXPECT_EQ(-205, ret()[2]);
    call(HU_DISPLAYLISTSHOW, BOOKING_LIST);
    EXPECT_TRUE(take(EVENT_PROC_HU_RET).empty());  // the head unit answers
    auto f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ((bytes{0x06, 0x01, 6, 10, 11, 12, 13, 14, 15}), f[0].body);
    hu(BRIX_CTRL, {0x06, 0x01, 1, 0});
    EXPECT_EQ((std::vector<int>{10, 1, 0}), ret());
    call(HU_DISPLAYLISTSTART, BOOKING_LIST);
    EXPECT_EQ(0, ret()[2]);
    call(HU_DISPLAYLISTADD, BOOKING_LIST, "99");
    EXPECT_EQ(0, ret()[2]);
    // the other lists' bodies
    call(HU_DISPLAYLISTSHOW, ECU_NAME_LIST);
    f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ((bytes{0x01, 0x02, 2, 5, '#'}), f[0].body);
    hu(BRIX_CTRL, {0x01, 0x02, 1, 0});
    EXPECT_EQ((std::vector<int>{10, 3, 0}), ret());
    call(HU_DISPLAYLISTSHOW, CONDITIONS_NOT_MET_LIST);
    f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ((bytes{0x03, 0x01, 2, 8, '#'}), f[0].body);
    hu(BRIX_CTRL, {0x03, 0x01, 1, 0});
    EXPECT_EQ((std::vector<int>{10, 2, 0}), ret());
    call(HU_DISPLAYLISTSHOW, NEW_SW_VERSION);
    f = sent();
    ASSERT_EQ(1u, f.size());
    bytes want = {0x01, 0x03, 32, '1', '.', '2', '.', '3'};
    want.resize(3 + 32, 0);
    EXPECT_EQ(want, f[0].body);
}

TEST_F(Brix, DisplayFramesAndAnswers)
{
    struct row {
        int index;
        const char *text;
        bytes body;  // empty: no frame
        int screen;  // -1: unchanged
    } rows[] = {
        {0, nullptr, {0x01, 0x00, 0}, 1},
        {1, nullptr, {0xFF, 0x00, 1, 0}, 3},
        {2, nullptr, {0xFF, 0x00, 1, 1}, 3},
        {3, "EMS", {0x01, 0x02, 1, 12}, -1},
        {4, "305419896", {0x04, 0x00, 4, 0x12, 0x34, 0x56, 0x78}, 4},
        {5, nullptr, {0x02, 0x00, 0}, 2},
        {6, nullptr, {0x50, 0x00, 1, 0}, -1},
        {7, nullptr, {0x60, 0x00, 1, 0}, -1},
        {9, nullptr, {0x06, 0x00, 0}, 6},
        {10, nullptr, {0x70, 0x00, 0}, -1},
        {11, nullptr, {0x80, 0x00, 1, 0}, -1},
        {12, nullptr, {0x07, 0x02, 0}, 7},
        {1, nullptr, {0xFF, 0x00, 1, 0}, 7},  // screen 7 stays
        {14, nullptr, {0x09, 0x00, 0}, 9},
        {15, nullptr, {0x0A, 0x00, 0}, 10},
        {16, nullptr, {0x08, 0x00, 0}, 8},
        {17, nullptr, {0x05, 0x00, 0}, 5},
        {18, nullptr, {0x07, 0x01, 0}, 7},
        {19, "7", {0x01, 0x01, 4, 0, 0, 0, 7}, -1},
        {20, nullptr, {0x0B, 0x00, 0}, 11},
    };
    for (const row &r : rows) {
        int before = s->cur_screen_id;
        call(HU_DISPLAY, r.index, r.text);
        auto f = sent();
        ASSERT_EQ(1u, f.size()) << r.index;
        EXPECT_EQ(BRIX_CTRL, f[0].cmd);
        EXPECT_EQ(r.body, f[0].body) << r.index;
        EXPECT_EQ(r.screen < 0 ? before : r.screen, s->cur_screen_id) << r.index;
        EXPECT_TRUE(take(EVENT_PROC_HU_RET).empty()) << r.index;
        // the head unit's answer
        hu(BRIX_CTRL, {r.body[0], r.body[1], 1, 0});
        EXPECT_EQ((std::vector<int>{7, r.index, 0}), ret()) << r.index;
    }
    // display 13 only right after the ECU lookup
    call(HU_DISPLAY, 13, "3");
    EXPECT_EQ(-9999, ret()[2]);
    call(HU_SETDISPLAYVALUE, 1, nullptr, 9);
    EXPECT_EQ(0, ret()[2]);
    call(HU_DISPLAY, 13, "3");
    auto f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ((bytes{0x07, 0x03, 3, 9, 3, '#'}), f[0].body);
    hu(BRIX_CTRL, {0x07, 0x03, 1, 0});
    EXPECT_EQ(0, ret()[2]);
    // answered at once, or refused
    struct {
        int index;
        const char *text;
        int result;
    } now[] = {{8, nullptr, 0}, {21, nullptr, -200}, {-1, nullptr, -200}, {3, "Nothing", -9999},
               {4, "4294967296", -9999}, {19, "99999999999", -9999}};
    for (const auto &n : now) {
        call(HU_DISPLAY, n.index, n.text);
        EXPECT_EQ(n.result, ret()[2]) << n.index;
        EXPECT_TRUE(sent().empty()) << n.index;
    }
}

TEST_F(Brix, ResultsOfTheHeadUnitAndStrayAnswers)
{
    struct {
        int resp;
        int result;
    } rows[] = {{0, 0}, {4, -3}, {17, -102}, {21, -100}, {33, -9999}, {99, -9999}};
    for (const auto &r : rows) {
        call(HU_DISPLAY, 5);
        sent();
        hu(BRIX_CTRL, {0x02, 0x00, 1, static_cast<uint8_t>(r.resp)});
        EXPECT_EQ(r.result, ret()[2]) << r.resp;
    }
    // the answer of another index, another API, unsolicited, late: dropped
    call(HU_DISPLAY, 5);
    sent();
    hu(BRIX_CTRL, {0x05, 0x00, 1, 0});         // display 17's
    hu(BRIX_CTRL, {0x06, 0x01, 1, 0});         // a list's
    hu(BRIX_CTRL, {0x12, 0x34, 1, 0});         // nobody's
    hu(BRIX_CTRL, {0x02, 0x00, 1});            // too short
    hu(BRIX_ASK_VERSION, {'1'});
    hu(BRIX_SEND_UPDATE_PACK, {0});
    EXPECT_TRUE(take(EVENT_PROC_HU_RET).empty());
    hu(BRIX_CTRL, {0x02, 0x00, 1, 0});
    EXPECT_EQ((std::vector<int>{7, 5, 0}), ret());
    hu(BRIX_CTRL, {0x02, 0x00, 1, 0});  // twice: once answered
    EXPECT_TRUE(take(EVENT_PROC_HU_RET).empty());
    // getVersion
    call(HU_GETVERSION);
    auto f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(BRIX_ASK_VERSION, f[0].cmd);
    hu(BRIX_ASK_VERSION, {'V', '1'});
    auto v = take(EVENT_PROC_HU_VERSION_RET);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(0, v[0].ints[0]);
    EXPECT_EQ("V1", v[0].text);
    call(HU_GETVERSION);
    hu(BRIX_ASK_VERSION, {});
    v = take(EVENT_PROC_HU_VERSION_RET);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(-9999, v[0].ints[0]);
    // link lost while waiting
    call(HU_GETVERSION);
    brix_link_err(s);
    v = take(EVENT_PROC_HU_VERSION_RET);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(-1, v[0].ints[0]);
    EXPECT_EQ("", v[0].text);
    connect();
    call(HU_DISPLAY, 9);
    brix_link_err(s);
    EXPECT_EQ((std::vector<int>{7, 9, -1}), ret());
    // not connected: -1 at once, except the state queries
    call(HU_DISPLAY, 0);
    EXPECT_EQ(-1, ret()[2]);
    call(HU_GETVERSION);
    v = take(EVENT_PROC_HU_VERSION_RET);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(-1, v[0].ints[0]);
    call(HU_UPDATERUNNING);
    EXPECT_EQ(0, ret()[2]);
    call(HU_READYFORUPDATE);
    EXPECT_EQ(1, ret()[2]);
}

TEST_F(Brix, TheHeadUnitsOwnUpdate)
{
    call(HU_STARTUPDATE);
    auto f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ((bytes{0x05, 0x01, 0}), f[0].body);
    hu(BRIX_CTRL, {0x05, 0x01, 1, 0x21});
    EXPECT_EQ((std::vector<int>{4, 0, 0}), ret());
    EXPECT_TRUE(armed(s->hu_update_timer));
    call(HU_UPDATERUNNING);
    EXPECT_EQ(1, ret()[2]);
    hu(BRIX_STAT_REPORT, {8});
    f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ((bytes{0}), f[0].body);  // acknowledged
    EXPECT_FALSE(armed(s->hu_update_timer));
    call(HU_UPDATERUNNING);
    EXPECT_EQ(0, ret()[2]);
    call(HU_UPDATEFINISHED);
    EXPECT_EQ(1, ret()[2]);
    // failure, then the deadline
    call(HU_STARTUPDATE);
    hu(BRIX_CTRL, {0x05, 0x01, 1, 0x21});
    ret();
    hu(BRIX_STAT_REPORT, {9});
    call(HU_UPDATERUNNING);
    EXPECT_EQ(-103, ret()[2]);
    call(HU_STARTUPDATE);
    hu(BRIX_CTRL, {0x05, 0x01, 1, 0x21});
    ret();
    brix_hu_update_timer_handler(s);
    call(HU_UPDATERUNNING);
    EXPECT_EQ(-9999, ret()[2]);
    call(HU_UPDATEFINISHED);
    EXPECT_EQ(-9999, ret()[2]);
    // state reports with and without a body
    sent();
    struct {
        bytes body;
        int ack;
        int ready;
    } st[] = {{{3}, 0, 0}, {{4}, 0, -9999}, {{3}, 0, 0}, {{7}, 0, -9999}, {{}, 1, -9999}, {{200}, 0, -9999}};
    for (const auto &r : st) {
        hu(BRIX_STAT_REPORT, r.body);
        f = sent();
        ASSERT_EQ(1u, f.size());
        EXPECT_EQ(bytes{static_cast<uint8_t>(r.ack)}, f[0].body);
        EXPECT_EQ(r.ready, s->hu_ready_state);
    }
    hu(BRIX_STAT_REPORT, {1});
    EXPECT_EQ(1, s->is_brix_busy);
    hu(BRIX_STAT_REPORT, {2});
    EXPECT_EQ(0, s->is_brix_busy);
}

TEST_F(Brix, SendFile)
{
    touch("pkg.bin");
    touch("desc.scr2");
    mkdir((dir + "/sub").c_str(), 0755);
    struct {
        const char *name;
        int result;  // 1: sent
    } rows[] = {{"a/b", -100}, {"..", -100}, {"", -100}, {"missing", -100}, {"sub", -100},
                {"pkg.bin", 1}, {"desc.scr2", 1}};
    for (const auto &r : rows) {
        call(HU_SENDFILE, 0, r.name);
        auto f = sent();
        if (r.result == 1) {
            ASSERT_EQ(1u, f.size()) << r.name;
            EXPECT_TRUE(take(EVENT_PROC_HU_RET).empty());
        } else {
            EXPECT_TRUE(f.empty());
            EXPECT_EQ(r.result, ret()[2]) << r.name;
        }
    }
    std::string long_name(256, 'n');
    call(HU_SENDFILE, 0, long_name.c_str());
    EXPECT_EQ(-100, ret()[2]);
    // the description file goes as a control, its answer from the head unit
    call(HU_SENDFILE, 0, "desc.scr2");
    auto f = sent();
    ASSERT_EQ(1u, f.size());
    bytes want = {0x02, 0x01, 9};
    want.insert(want.end(), {'d', 'e', 's', 'c', '.', 's', 'c', 'r', '2'});
    EXPECT_EQ(want, f[0].body);
    hu(BRIX_CTRL, {0x02, 0x01, 1, 0});
    EXPECT_EQ((std::vector<int>{2, 0, 0}), ret());
    call(HU_SENDFILE, 0, "pkg.bin");
    f = sent();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(BRIX_SEND_UPDATE_PACK, f[0].cmd);
    EXPECT_EQ((bytes{'p', 'k', 'g', '.', 'b', 'i', 'n'}), f[0].body);
    hu(BRIX_SEND_UPDATE_PACK, {0});
    EXPECT_EQ(0, ret()[2]);
    EXPECT_EQ(1, s->hu_ready_state);
    call(HU_SENDFILE, 0, "pkg.bin");
    hu(BRIX_SEND_UPDATE_PACK, {3});
    EXPECT_EQ(-9999, ret()[2]);
    EXPECT_EQ(-9999, s->hu_ready_state);
}

TEST_F(Brix, OptionReports)
{
    call(HU_DISPLAY, 4, "1");
    sent();
    hu(BRIX_CTRL, {0x04, 0x00, 1, 0});
    ret();
    struct row {
        bytes body;
        int ack;      // -1: none
        int option;   // hu_option after
    } rows[] = {
        {{4, 0, 0, 2, 0}, 0, 2004},
        {{4, 0, 0, 3, 0}, 0, 2004},   // a repeat for the same screen
        {{5, 0, 0, 1, 0}, 0, 2004},   // another screen
        {{12, 0, 0, 1, 0}, 1, 2004},  // no such screen
        {{4, 0, 0, 2}, -1, 2004},     // 4 bytes
    };
    for (const row &r : rows) {
        hu(BRIX_OPTION_REPORT, r.body);
        auto f = sent();
        if (r.ack < 0) {
            EXPECT_TRUE(f.empty());
        } else {
            ASSERT_EQ(1u, f.size());
            EXPECT_EQ(BRIX_OPTION_REPORT, f[0].cmd);
            EXPECT_EQ((bytes{r.body[0], r.body[1], static_cast<uint8_t>(r.ack)}), f[0].body);
        }
        EXPECT_EQ(r.option, s->hu_option);
    }
    call(HU_READOPTION);
    EXPECT_EQ(2004, ret()[2]);
    call(HU_READOPTION);
    EXPECT_EQ(0, ret()[2]);
    // every option on a fresh screen each time
    struct {
        int option;
        int ack;
        int hu_option;
    } opts[] = {{0, 0, 0},      {1, 0, 1002}, {2, 0, 2002}, {3, 0, 2002},    {4, 0, 3002},
                {5, 0, 2002},   {6, 0, 2002}, {7, 0, -1002}, {8, 1, -9999}};
    for (const auto &o : opts) {
        call(HU_DISPLAY, 5);
        sent();
        last_screen = -1;
        hu(BRIX_OPTION_REPORT, {2, 0, 0, static_cast<uint8_t>(o.option), 0});
        auto f = sent();
        ASSERT_EQ(1u, f.size());
        EXPECT_EQ(o.ack, f[0].body[2]) << o.option;
        EXPECT_EQ(o.hu_option, s->hu_option) << o.option;
    }
    // screen 6, a delayed update: its time among list 1's entries
    call(HU_DISPLAYLISTSTART, BOOKING_LIST);
    call(HU_DISPLAYLISTADD, BOOKING_LIST, "3");
    call(HU_DISPLAYLISTADD, BOOKING_LIST, "6");
    g_posted.clear();
    struct {
        int time_opt;
        int ack;
        int hu_option;
    } delays[] = {{6, 0, 2}, {0, 0, 0}, {9, 1, -9999}};
    for (const auto &d : delays) {
        call(HU_DISPLAY, 9);
        sent();
        last_screen = -1;
        s->ota_under_process = 1;
        hu(BRIX_OPTION_REPORT, {6, 0, 0, 5, static_cast<uint8_t>(d.time_opt)});
        auto f = sent();
        ASSERT_EQ(1u, f.size());
        EXPECT_EQ(d.ack, f[0].body[2]) << d.time_opt;
        EXPECT_EQ(d.hu_option, s->hu_option) << d.time_opt;
        EXPECT_EQ(d.hu_option == 2 ? 0 : 1, s->ota_under_process) << d.time_opt;
    }
    // pass-through on screen 3
    call(HU_DISPLAY, 1);
    sent();
    hu(BRIX_STAT_REPORT, {11});
    EXPECT_EQ(1, s->hu_option);
}

TEST_F(Brix, TheUpdateSessionAndItsReport)
{
    call(HU_DISPLAY, 19, "42");
    auto r = take(EVENT_PROC_OTA_REPORT);
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ((std::vector<int>{8, 1, 42}), r[0].ints);
    sent();
    hu(BRIX_CTRL, {0x01, 0x01, 1, 0});
    call(HU_DISPLAY, 0);
    sent();
    hu(BRIX_CTRL, {0x01, 0x00, 1, 0});
    EXPECT_EQ(1, s->ota_under_process);
    EXPECT_EQ(1, rt_log_count("HU begin ota-hmi process"));
    g_posted.clear();
    call(HU_DISPLAY, 19, "43");  // under way: no second report
    EXPECT_TRUE(take(EVENT_PROC_OTA_REPORT).empty());
    sent();
    hu(BRIX_CTRL, {0x01, 0x01, 1, 0});
    call(HU_DISPLAY, 14);
    EXPECT_EQ(0, s->ota_under_process);
    // a silent head unit lost during the display: no hand-over while under way
    s->ota_under_process = 1;
    brix_link_err(s);
    brix_check_connection_timer_handler(s);
    EXPECT_TRUE(take(EVENT_PROC_OTA_HMI_HU_STATUS).empty());
}

TEST_F(Brix, HostileHeadUnit)
{
    std::mt19937 rng(11);
    int calls = 0;
    int answers = 0;
    for (int round = 0; round < 200; round++) {
        if (s->client_sock < 0)
            connect();
        call(1 + static_cast<int>(rng() % 13), static_cast<int>(rng() % 24), "5", static_cast<int>(rng() % 50));
        calls++;
        bytes junk(rng() % 64);
        for (uint8_t &b : junk)
            b = static_cast<uint8_t>(rng());
        int cmd = static_cast<int>(rng() % 5);
        static const int cmds[] = {BRIX_ASK_VERSION, BRIX_SEND_UPDATE_PACK, BRIX_CTRL, BRIX_OPTION_REPORT,
                                   BRIX_STAT_REPORT};
        hu(static_cast<uint8_t>(cmds[cmd]), junk);
        brix_server_input(s, junk.data(), static_cast<int>(junk.size()));
        sent();
        for (const posted &p : g_posted)
            answers += p.id == EVENT_PROC_HU_RET || p.id == EVENT_PROC_HU_VERSION_RET;
        g_posted.clear();
        // what is still waiting is answered by a lost link
        if (s->req_not_answered || s->ver_not_answered) {
            brix_link_err(s);
            for (const posted &p : g_posted)
                answers += p.id == EVENT_PROC_HU_RET || p.id == EVENT_PROC_HU_VERSION_RET;
            g_posted.clear();
        }
    }
    EXPECT_EQ(calls, answers);
    // a 4000-byte, non-UTF-8 version
    call(HU_GETVERSION);
    bytes v(4000, 0xFF);
    hu(BRIX_ASK_VERSION, v);
    auto got = take(EVENT_PROC_HU_VERSION_RET);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(4000u, got[0].text.size());
}

}  // namespace

namespace {

// The interfaces that hold the address as the test says, in the kernel's
// order (none: -1), and the loopback interface's name to bind to.
std::vector<int> fake_holders;
int fake_iface(uint32_t, int prefer, char *name, size_t size)
{
    if (fake_holders.empty())
        return -1;
    snprintf(name, size, "%s", "lo");
    for (int i : fake_holders)
        if (i == prefer)
            return i;
    return fake_holders.front();
}

// The link set to listen on 127.0.0.1, any port, behind interface 1000 of
// the test's; the real lookup back at the end of the scope.
struct on_loopback {
    explicit on_loopback(proc_brix_server *s)
    {
        brix_server_set_iface_lookup(fake_iface);
        snprintf(s->serverhost, sizeof s->serverhost, "%s", "127.0.0.1");
        s->port = 0;
        fake_holders = {1000};
    }
    ~on_loopback() { brix_server_set_iface_lookup(nullptr); }
};

// The listening socket follows the interface that holds its address: an
// interface re-made under its name (a new index), an address that left and
// came back; checked by its timer and at link loss. Another interface given
// the address too takes nothing while its own still holds it.
TEST_F(Brix, TheListeningSocketFollowsItsInterface)
{
    on_loopback lo(s);
    brix_powermode(s, 1);
    ASSERT_GE(s->listen_sock, 0);
    EXPECT_EQ(1000, s->listen_ifindex);
    ASSERT_TRUE(armed(s->iface_timer));
    EXPECT_DOUBLE_EQ(BRIX_IFACE_CHECK_MS / 1000.0, s->iface_timer->tm.after);
    // the same interface: left alone
    brix_iface_timer_handler(s);
    EXPECT_EQ(1, rt_log_count("Listening"));
    EXPECT_TRUE(armed(s->iface_timer));
    struct row {
        const char *name;
        std::vector<int> holders;  // in the kernel's order; none: the address gone
        bool by_link_loss;
        int index;                 // listened on after; -1 none
        const char *logged;        // null: stays, nothing logged
    } rows[] = {
        {"re-made under its name", {1001}, false, 1001, "127.0.0.1 moved to lo (index 1001, was 1000), listen again"},
        {"another listed ahead of it holds it too", {7, 1001}, false, 1001, nullptr},
        {"the same, seen at link loss", {7, 1001}, true, 1001, nullptr},
        {"another listed after it holds it too", {1001, 1200}, false, 1001, nullptr},
        {"its own lost it, the other holds it", {7}, false, 7, "127.0.0.1 moved to lo (index 7, was 1001), listen again"},
        {"another interface, seen at link loss", {1002}, true, 1002, "127.0.0.1 moved to lo (index 1002, was 7)"},
        {"the address gone", {}, false, -1, "127.0.0.1 left its interface (index 1002), listen again"},
    };
    int listening = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int moves = rt_log_count("listen again");
        fake_holders = r.holders;
        if (r.by_link_loss)
            brix_link_err(s);
        else
            brix_iface_timer_handler(s);
        if (r.logged) {
            EXPECT_EQ(1, rt_log_count(r.logged));
            if (r.index > 0)
                ++listening;
        } else {
            EXPECT_EQ(moves, rt_log_count("listen again"));
        }
        EXPECT_EQ(listening, rt_log_count("Listening"));
        if (r.index > 0) {
            EXPECT_GE(s->listen_sock, 0);
            EXPECT_EQ(r.index, s->listen_ifindex);
            EXPECT_TRUE(armed(s->iface_timer));
        } else {
            EXPECT_EQ(-1, s->listen_sock);
            EXPECT_FALSE(armed(s->iface_timer));
            EXPECT_TRUE(armed(s->listen_timer));
        }
    }
    // back: the restart listens on it
    fake_holders = {1003};
    brix_listen_timer_handler(s);
    EXPECT_EQ(++listening, rt_log_count("Listening"));
    EXPECT_EQ(1003, s->listen_ifindex);
    // a restart with two holding it keeps the one listened on last
    brix_powermode(s, 0);
    EXPECT_FALSE(armed(s->iface_timer));
    EXPECT_EQ(0, s->listen_ifindex);
    fake_holders = {8, 1003};
    brix_powermode(s, 1);
    EXPECT_EQ(++listening, rt_log_count("Listening"));
    EXPECT_EQ(1003, s->listen_ifindex);
    // power mode off: no check left running
    brix_powermode(s, 0);
    EXPECT_FALSE(armed(s->iface_timer));
    EXPECT_EQ(0, s->listen_ifindex);
}

// A head unit may send frames without a pause while it reads the answers,
// so that the loop is never idle: each accepted connection and each read
// stamps it alive. The loop never runs on a thread of its own here: the
// test turns it.
TEST_F(Brix, ServedConnectionsAndFramesStampTheLoopAlive)
{
    on_loopback lo(s);
    brix_powermode(s, 1);
    ASSERT_GE(s->listen_sock, 0);
    sockaddr_in at{};
    socklen_t len = sizeof at;
    ASSERT_EQ(0, getsockname(s->listen_sock, reinterpret_cast<sockaddr *>(&at), &len));
    rtu_loop *lp = rt_loop("main");
    auto turn_until = [lp](const std::function<bool()> &done) {
        for (int i = 0; i < 10000 && !done(); i++) {
            ev_run(lp->ev_peer, EVRUN_NOWAIT);
            usleep(1000);
        }
        return done();
    };
    int before = s->client_sock;
    lp->refresh_time.store(1.0);
    int hu = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hu, 0);
    ASSERT_EQ(0, ::connect(hu, reinterpret_cast<sockaddr *>(&at), len));
    EXPECT_TRUE(turn_until([&] { return s->client_sock >= 0 && s->client_sock != before; }));
    EXPECT_GT(rtu_loop_refresh_time(lp), 1.0);
    lp->refresh_time.store(1.0);
    bytes f = frame(BRIX_ASK_VERSION, {});
    ASSERT_EQ(static_cast<ssize_t>(f.size()), send(hu, f.data(), f.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(turn_until([lp] { return rtu_loop_refresh_time(lp) > 1.0; }));
    close(hu);
    brix_powermode(s, 0);
}

TEST_F(Brix, ListeningAndPowerMode)
{
    // no usable address: a restart every 5 s
    snprintf(s->serverhost, sizeof s->serverhost, "%s", "no-address");
    brix_powermode(s, 1);
    EXPECT_EQ(1, rt_log_count("Unable to resolve hostname no-address"));
    EXPECT_TRUE(armed(s->listen_timer));
    EXPECT_EQ(-1, s->listen_sock);
    brix_listen_timer_handler(s);
    EXPECT_EQ(1, rt_log_count("restarting brix server after 5s"));
    EXPECT_EQ(2, rt_log_count("Unable to resolve hostname no-address"));
    // a good one: listening
    snprintf(s->serverhost, sizeof s->serverhost, "%s", "127.0.0.1");
    s->port = 0;  // any free port
    sys_timer_stop(s->listen_timer);
    brix_listen_timer_handler(s);
    EXPECT_GE(s->listen_sock, 0);
    EXPECT_EQ(1, rt_log_count("Listening"));
    // heard on the interface that holds the address only
    char dev[IFNAMSIZ] = "";
    socklen_t dev_len = sizeof dev;
    ASSERT_EQ(0, getsockopt(s->listen_sock, SOL_SOCKET, SO_BINDTODEVICE, dev, &dev_len));
    EXPECT_STREQ("lo", dev);
    // power mode off: the head unit and the listening socket closed, no restart
    brix_powermode(s, 0);
    EXPECT_EQ(-1, s->listen_sock);
    EXPECT_EQ(-1, s->client_sock);
    EXPECT_EQ(0, s->is_brix_connected);
    EXPECT_FALSE(armed(s->listen_timer));
    EXPECT_EQ(1, rt_log_count("powermode off, stop brix server"));
    brix_powermode(s, 0);  // no change: nothing
    EXPECT_EQ(1, rt_log_count("powermode off, stop brix server"));
    // an address no interface holds: not listened on, a restart every 5 s
    snprintf(s->serverhost, sizeof s->serverhost, "%s", "192.0.2.77");
    brix_powermode(s, 1);
    EXPECT_EQ(1, rt_log_count("no interface holds 192.0.2.77"));
    EXPECT_EQ(-1, s->listen_sock);
    EXPECT_TRUE(armed(s->listen_timer));
}

}  // namespace
