// The platform frame codec: escaping, check code, packing, parsing of good
// and hostile receive buffers, and the reply rule of platform requests.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/aes.h"
#include "base/jt808_escape.h"
#include "base/octstr.h"
#include "conf_fixture.h"
#include "../support/log_capture.h"
#include "../support/octstr_util.h"
#include "telematics/jt808_prot.h"
#include "telematics/vyk_pto.h"

namespace {

const char *KEY = "000102030405060708090a0b0c0d0e0f";
const char *IV = "f0e0d0c0b0a090807060504030201000";

// ---- escaping and check code -------------------------------------------

TEST(Jt808Escape, StoreAndRestoreTable)
{
    const struct {
        const char *raw, *wire;
    } cases[] = {
        {"", ""},
        {"7e7d", "7d027d01"},
        {"7d02", "7d0102"},
        {"7e7e7e", "7d027d027d02"},
        {"0102030405060708090a0b0c0d0e0f", "0102030405060708090a0b0c0d0e0f"},
        {"00112233445566777e8899aabbccddee7d", "00112233445566777d028899aabbccddee7d01"},
        {"7d", "7d01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        octstr *os = os_of(hex(c.raw));
        ASSERT_EQ(jt808_prot_store(os), 0);
        EXPECT_EQ(to_hex(os_bytes(os)), c.wire);
        ASSERT_EQ(jt808_prot_restore(os), 0);
        EXPECT_EQ(to_hex(os_bytes(os)), c.raw);
        octstr_destroy(os);
    }
    EXPECT_EQ(jt808_prot_store(nullptr), -1);
    EXPECT_EQ(jt808_prot_restore(nullptr), -1);
}

TEST(Jt808Escape, RestoreLeavesStrayEscapeBytes)
{
    const struct {
        const char *wire, *raw;
    } cases[] = {
        {"7d03", "7d03"},
        {"7d00", "7d00"},
        {"aa7d", "aa7d"},         // an escape byte at the end
        {"7d7d01", "7d7d"},       // the first is stray, the second escapes
        {"7d7d02", "7d7e"},
        {"7d0101", "7d01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        octstr *os = os_of(hex(c.wire));
        ASSERT_EQ(jt808_prot_restore(os), 0);
        EXPECT_EQ(to_hex(os_bytes(os)), c.raw);
        EXPECT_EQ(os->data[octstr_len(os)], 0);
        octstr_destroy(os);
    }
}

// The scans go a word at a time: every length and every position of the
// special bytes must come out as the plain byte-by-byte rule says.
TEST(Jt808Escape, MatchesByteRuleOnRandomBuffers)
{
    std::mt19937 rng(7);
    const uint8_t pool[] = {0x7E, 0x7D, 0x01, 0x02, 0x00, 0xFF, 0x7C, 0x7F, 0xFE, 0xFD};
    for (int iter = 0; iter < 3000; ++iter) {
        bytes raw(rng() % 70);
        for (auto &b : raw)
            b = rng() % 3 ? pool[rng() % sizeof pool] : uint8_t(rng());
        bytes want;
        uint8_t want_ck = 0x5A; // the running check code carries on
        for (uint8_t b : raw) {
            want_ck ^= b;
            if (b == 0x7E)
                want.insert(want.end(), {0x7D, 0x02});
            else if (b == 0x7D)
                want.insert(want.end(), {0x7D, 0x01});
            else
                want.push_back(b);
        }
        octstr *os = os_of(raw);
        ASSERT_EQ(jt808_prot_store(os), 0);
        ASSERT_EQ(os_bytes(os), want) << to_hex(raw);
        ASSERT_EQ(jt808_escaped_len(raw.data(), int(raw.size())), int(want.size()));
        bytes out(2 * raw.size() + 1);
        uint8_t ck = 0x5A;
        uint8_t *e = jt808_escape_xor_to(out.data(), raw.data(), int(raw.size()), &ck);
        out.resize(e - out.data());
        ASSERT_EQ(out, want) << to_hex(raw);
        ASSERT_EQ(ck, want_ck) << to_hex(raw);
        ASSERT_EQ(jt808_prot_restore(os), 0);
        ASSERT_EQ(os_bytes(os), raw) << to_hex(raw);
        octstr_destroy(os);
    }
}

TEST(Jt808Cksum, XorOfFirstBytes)
{
    const struct {
        const char *data;
        int n;
        int ck;
    } cases[] = {
        {"", 5, 0x00},
        {"a5", 1, 0xA5},
        {"a5ff", 0, 0xA5},            // below 2: the first byte
        {"a5ff", -3, 0xA5},
        {"a5ff", 2, 0x5A},
        {"0102040810204080", 8, 0xFF},
        {"01020408102040807e", 9, 0x81},
        {"01020408102040807e", 8, 0xFF},
        {"0102", 50, 0x03},           // clamped to the length
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        octstr *os = os_of(hex(c.data));
        EXPECT_EQ(jt808_prot_cksum_calc(os, c.n), c.ck);
        octstr_destroy(os);
    }
}

// ---- packing and parsing ----------------------------------------------

class Codec : public testing::Test {
protected:
    void SetUp() override
    {
        logcap::start();
        conf_fixture::start();
        logcap::clear();
        conf_fixture::set("remote.skey", KEY);
        conf_fixture::set("remote.s_iv", IV);
        cipher(true);
        msg_ = jt808_msg_create();
        ASSERT_NE(msg_, nullptr);
    }
    void TearDown() override
    {
        jt808_msg_destroy(msg_);
        octstr_destroy(buf_);
        // Keys are never written to the log, whatever went wrong.
        EXPECT_FALSE(logcap::has(KEY));
        EXPECT_FALSE(logcap::has(IV));
        EXPECT_FALSE(logcap::has("000102030405060708090A0B0C0D0E0F"));
    }

    static void cipher(bool on)
    {
        conf_fixture::set("vyk.remote.enc", on ? "true" : "false");
        ASSERT_EQ(vyk_pto_init(), 0);
        ASSERT_EQ(vyk_pto_is_encrypt(), on ? 1 : 0);
    }

    void set_msg(uint16_t id, const char *body_hex, int multi = 0)
    {
        msg_->header.id = id;
        msg_->header.prop.multi = multi;
        octstr_destroy(msg_->body);
        msg_->body = body_hex ? os_of(hex(body_hex)) : nullptr;
    }

    bytes pack()
    {
        octstr *f = jt808_msg_pack(msg_);
        bytes b = f ? os_bytes(f) : bytes{};
        octstr_destroy(f);
        return b;
    }

    // Appends to the receive buffer and takes out every message it yields.
    std::vector<jt808_msg *> feed(const bytes &b)
    {
        if (!buf_)
            buf_ = octstr_create(nullptr, 0);
        octstr_append_data(buf_, b.data(), long(b.size()));
        std::vector<jt808_msg *> out;
        while (jt808_msg *m = jt808_prot_process(buf_))
            out.push_back(m);
        return out;
    }

    static std::vector<int> seqs(std::vector<jt808_msg *> &ms)
    {
        std::vector<int> s;
        for (auto *m : ms) {
            s.push_back(m->header.seq);
            jt808_msg_destroy(m);
        }
        ms.clear();
        return s;
    }

    // A frame as the wire has it, from unescaped header, body and an
    // optional wrong check code.
    static bytes raw_frame(const bytes &content, int bad_ck = 0)
    {
        uint8_t ck = 0;
        for (uint8_t b : content)
            ck ^= b;
        octstr *os = os_of(content);
        uint8_t c = uint8_t(ck ^ bad_ck);
        octstr_append_data(os, &c, 1);
        jt808_prot_store(os);
        bytes f = {0x7E};
        bytes e = os_bytes(os);
        f.insert(f.end(), e.begin(), e.end());
        f.push_back(0x7E);
        octstr_destroy(os);
        return f;
    }

    jt808_msg *msg_ = nullptr;
    octstr *buf_ = nullptr;
};

TEST_F(Codec, PlainFramesByteForByte)
{
    cipher(false);
    const struct {
        uint16_t id;
        const char *body;
        int multi;
        const char *frame;
    } cases[] = {
        // Escaping in the body; the check code 0x8a is plain.
        {0x0200, "7e7d", 0, "7e0200000201234567890100017d027d018a7e"},
        // No body: a 12-byte header and the check code.
        {0x0002, nullptr, 0, "7e0002000001234567890100018b7e"},
        // Sub-packet: mp follows seq.
        {0x0002, nullptr, 1, "7e00022000012345678901000100020001a87e"},
        {0x0200, "7c", 0, "7e0200000101234567890100017cf67e"},
    };
    const uint8_t number[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0x01};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame);
        set_msg(c.id, c.body, c.multi);
        memcpy(msg_->header.number, number, 6);
        msg_->header.seq = 0;
        msg_->header.mp = {2, 1};
        EXPECT_EQ(to_hex(pack()), c.frame);
        EXPECT_EQ(msg_->header.seq, 1);
    }

    // Check code 0x7E and 0x7D, with a zero terminal number.
    memset(msg_->header.number, 0, 6);
    const struct {
        const char *body, *frame;
    } ck_cases[] = {
        {"7c", "7e0200000100000000000000017c7d027e"},
        {"7f", "7e0200000100000000000000017f7d017e"},
    };
    for (const auto &c : ck_cases) {
        set_msg(0x0200, c.body);
        msg_->header.seq = 0;
        EXPECT_EQ(to_hex(pack()), c.frame);
    }
}

TEST_F(Codec, CipherKindAndBodyPerMessage)
{
    const struct {
        bool on;
        uint16_t id;
        const char *body;
        int enc;
        int len;       // body length on the wire
        bool as_is;    // body sent as given
        const char *wire = nullptr;  // otherwise: the body on the wire (openssl's, as below)
    } cases[] = {
        {true, 0x0200, "616263", 2, 16, false, "0db576f4dedee8a11f0253422b9f3e3f"},
        {true, 0x0200, "000102030405060708090a0b0c0d0e0f", 2, 32, false,
         "5580eaf48c486370ed5481c9d9b7afabe292734d5326c0df8470fe719521b32f"},
        {true, 0x0100, "616263", 2, 3, true},   // root-key encrypted by the link
        {true, 0x0FB0, "616263", 0, 3, true},   // the key exchange goes in plain
        {true, 0x0002, nullptr, 2, 0, true},
        {false, 0x0200, "616263", 0, 3, true},
        {false, 0x0100, "616263", 0, 3, true},
        {false, 0x0200, "", 0, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.on << " " << std::hex << c.id);
        cipher(c.on);
        set_msg(c.id, c.body);
        bytes f = pack();
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(msg_->header.prop.enc, c.enc);
        EXPECT_EQ(msg_->header.prop.len, c.len);
        octstr *wire = octstr_create(f.data() + 1, int(f.size()) - 2);
        jt808_prot_restore(wire);
        bytes wire_body(wire->data + 12, wire->data + 12 + c.len);
        octstr_destroy(wire);
        if (c.as_is)
            EXPECT_EQ(to_hex(wire_body), c.body ? c.body : "");
        else {
            EXPECT_NE(to_hex(wire_body).substr(0, 6), c.body);
            EXPECT_EQ(to_hex(wire_body), c.wire);
        }
        if (c.id == 0x0100)
            continue; // an uplink only: the box never parses one
        auto got = feed(f);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->header.prop.enc, c.enc);
        EXPECT_EQ(got[0]->header.prop.len, c.len);
        // The session cipher opens on receipt what it closed for sending.
        EXPECT_EQ(to_hex(os_bytes(got[0]->body)), c.body ? c.body : "");
        seqs(got);
    }
}

TEST_F(Codec, SessionCipherMatchesOpensslAndRestartsFromSessionIv)
{
    // openssl enc -aes-128-cbc -K <KEY> -iv <IV> (PKCS#7 padding)
    const struct {
        const char *plain, *cipher;
    } cases[] = {
        {"616263", "0db576f4dedee8a11f0253422b9f3e3f"},
        {"000102030405060708090a0b0c0d0e0f",
         "5580eaf48c486370ed5481c9d9b7afabe292734d5326c0df8470fe719521b32f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        for (int round = 0; round < 2; ++round) {
            octstr *p = os_of(hex(c.plain));
            octstr *e = vyk_pto_encrypt_cbc(p, 1);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(to_hex(os_bytes(e)), c.cipher);
            octstr *d = vyk_pto_encrypt_cbc(e, 0);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(to_hex(os_bytes(d)), c.plain);
            octstr_destroy(p);
            octstr_destroy(e);
            octstr_destroy(d);
        }
    }
    octstr *empty = octstr_create(nullptr, 0);
    EXPECT_EQ(vyk_pto_encrypt_cbc(empty, 1), nullptr);
    EXPECT_EQ(vyk_pto_encrypt_cbc(empty, 0), nullptr);
    EXPECT_EQ(vyk_pto_encrypt_cbc(nullptr, 1), nullptr);
    octstr_destroy(empty);
}

TEST_F(Codec, SessionDecryptRefusesHostileBodies)
{
    // Padding counts that would reach outside the block, or that disagree,
    // and bodies that are not whole blocks.
    const char *plains[] = {
        "000102030405060708090a0b0c0d0e00",   // count 0
        "000102030405060708090a0b0c0d0e11",   // count 17 > length
        "0001020304050607080910111213ff80",   // count 128
        "000102030405060708090a0b0c0d0304",   // first padding byte differs
        "000102030405060708090a0b0c0d0e0f1011121314151617181920212223242f",
    };
    uint8_t key[16], iv[16];
    memcpy(key, hex(KEY).data(), 16);
    for (const char *p : plains) {
        SCOPED_TRACE(p);
        bytes b = hex(p);
        memcpy(iv, hex(IV).data(), 16);
        ASSERT_EQ(aes_cbc_encrypt(b.data(), int(b.size()), key, iv, b.data()), 0);
        octstr *e = os_of(b);
        EXPECT_EQ(vyk_pto_encrypt_cbc(e, 0), nullptr);
        octstr_destroy(e);
    }
    for (int len : {1, 15, 17, 33}) {
        bytes b(len, 0x10);
        octstr *e = os_of(b);
        EXPECT_EQ(vyk_pto_encrypt_cbc(e, 0), nullptr) << len;
        octstr_destroy(e);
    }
}

TEST_F(Codec, BadSessionKeysFailClosed)
{
    const struct {
        const char *skey;
        const char *s_iv;
        int encrypt;      // switch after loading
        bool packs;       // a 0x0200 with a body can be packed
        int enc;          // and its cipher kind
    } cases[] = {
        {KEY, IV, 1, true, 2},
        {"000102030405060708090a0b0c0d0e", IV, 1, false, 0},        // 15 bytes
        {"000102030405060708090a0b0c0d0e0f10", IV, 1, false, 0},    // 17 bytes
        {"", IV, 1, false, 0},
        {KEY, "f0e0d0c0b0a0908070605040302010", 1, false, 0},       // 15-byte vector
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.skey << " " << c.s_iv);
        conf_fixture::set("remote.skey", KEY);
        conf_fixture::set("remote.s_iv", IV);
        cipher(true);
        conf_fixture::set("remote.skey", c.skey);
        conf_fixture::set("remote.s_iv", c.s_iv);
        vyk_pto_s_key_iv_init();
        EXPECT_EQ(vyk_pto_is_encrypt(), c.encrypt);
        set_msg(0x0200, "616263");
        msg_->header.seq = 9;
        bytes f = pack();
        EXPECT_EQ(msg_->header.seq, 10);
        EXPECT_EQ(!f.empty(), c.packs);
        if (!f.empty()) {
            EXPECT_EQ(msg_->header.prop.enc, c.enc);
            auto got = feed(f);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(to_hex(os_bytes(got[0]->body)), "616263");
            seqs(got);
        }
        // A refused cipher also refuses to open received bodies.
        if (!c.packs) {
            EXPECT_TRUE(feed(raw_frame(hex("02000810" "000000000000" "0001"
                                           "0db576f4dedee8a11f0253422b9f3e3f")))
                            .empty());
        }
    }
    EXPECT_EQ(logcap::level_of("remote.skey is 15 bytes, not a 16-byte key!"), "error");
    EXPECT_EQ(logcap::level_of("remote.s_iv is 15 bytes, not a 16-byte key!"), "error");
    EXPECT_FALSE(logcap::has("000102030405060708090a0b0c0d0e"));
    EXPECT_FALSE(logcap::has("f0e0d0c0b0a0908070605040302010"));
}

TEST_F(Codec, PackRefusesWhatCannotBeSent)
{
    // Plain: 1023 bytes is the largest body.
    cipher(false);
    const struct {
        bool on;
        int len;
        bool ok;
    } cases[] = {
        {false, 1023, true}, {false, 1024, false}, {false, 2000, false},
        {true, 1007, true},  // padded to 1008
        {true, 1008, false}, // padded to 1024
        {true, 0, false},    // a present but empty body cannot be encrypted
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.on << " " << c.len);
        cipher(c.on);
        bytes body(c.len, 0x5A);
        set_msg(0x0200, nullptr);
        msg_->body = os_of(body);
        msg_->header.seq = 100;
        bytes f = pack();
        EXPECT_EQ(msg_->header.seq, 101); // incremented whatever the outcome
        EXPECT_EQ(!f.empty(), c.ok);
        if (c.ok) {
            auto got = feed(f);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(octstr_len(got[0]->body), c.len);
            seqs(got);
        }
    }
    EXPECT_EQ(jt808_msg_pack(nullptr), nullptr);
    EXPECT_EQ(logcap::level_of("copy err!!"), "info");
    EXPECT_EQ(logcap::level_of("jt808 encrypt failed!"), "error");
}

TEST_F(Codec, ResendBitAndHeaderFieldsTravel)
{
    set_msg(0x0FB1, "0102", 1);
    msg_->header.prop.resend = 1;
    msg_->header.mp = {0x7E7D, 0x7D7E};
    const uint8_t number[6] = {0x7E, 0x7D, 0x00, 0x11, 0x22, 0x7E};
    memcpy(msg_->header.number, number, 6);
    msg_->header.seq = 0x7E7C;
    bytes f = pack();
    auto got = feed(f);
    ASSERT_EQ(got.size(), 1u);
    const jt808_header &h = got[0]->header;
    EXPECT_EQ(h.id, 0x0FB1);
    EXPECT_EQ(h.seq, 0x7E7D);
    EXPECT_EQ(h.prop.resend, 1);
    EXPECT_EQ(h.prop.multi, 1);
    EXPECT_EQ(h.prop.enc, 2);
    EXPECT_EQ(h.mp.total, 0x7E7D);
    EXPECT_EQ(h.mp.num, 0x7D7E);
    EXPECT_EQ(0, memcmp(h.number, number, 6));
    EXPECT_EQ(to_hex(os_bytes(got[0]->body)), "0102");
    seqs(got);
    EXPECT_EQ(octstr_len(buf_), 0);
}

// Receive buffers as a peer may send them. Tokens: "F<n>" a good frame with
// serial n, anything else hex bytes as they are; "F<n>-" the frame without
// its closing flag.
TEST_F(Codec, HostileReceiveBuffers)
{
    cipher(false);
    auto frame = [&](int seq, bool cut) {
        set_msg(0x8001, "0001000200");
        msg_->header.seq = uint16_t(seq - 1);
        bytes f = pack();
        if (cut)
            f.pop_back();
        return f;
    };
    // Hand-made bad frames (the wire bytes between the flags unescaped).
    const bytes short_hdr = raw_frame(hex("8001000500"));
    const bytes bad_ck = raw_frame(hex("800100050000000000000063" "0001000200"), 0x40);
    const bytes len_past = raw_frame(hex("800100090000000000000063" "0001000200"));
    const bytes multi_short = raw_frame(hex("800120000000000000000063"));
    bytes cut_short = frame(1, true);
    cut_short.resize(cut_short.size() - 3);
    bytes cut_header = frame(1, true);
    cut_header.resize(9);
    bytes long_frame(2200, 0x11);
    long_frame.front() = 0x7E;
    long_frame.back() = 0x7E;
    bytes unterminated_big(2100, 0x22);
    unterminated_big.front() = 0x7E;
    bytes unterminated_max(2082, 0x22);
    unterminated_max.front() = 0x7E;
    bytes unterminated_over(2083, 0x22);
    unterminated_over.front() = 0x7E;

    const struct {
        const char *name;
        std::vector<bytes> chunks;
        std::vector<int> seqs;
        size_t rest;  // bytes left in the buffer
    } cases[] = {
        {"garbage, frame, half frame", {hex("0102037d"), frame(1, false), hex("7e800100")},
         {1}, 4},
        {"no flag at all", {hex("00112233445566")}, {}, 0},
        {"back to back", {frame(1, false), frame(2, false), frame(3, false)}, {1, 2, 3}, 0},
        {"7e 7e before a frame", {hex("7e7e"), frame(4, false)}, {4}, 0},
        {"lone flags between frames", {frame(1, false), hex("7e7e7e"), frame(2, false)}, {1, 2}, 0},
        // The next frame's opening flag closed it: what follows that flag
        // is junk, up to the flag that opens the third.
        {"lost its closing flag", {frame(1, true), frame(2, false), frame(3, false)},
         {1, 3}, 0},
        // Garbage run into an unclosed frame spoils only that frame.
        {"lost its closing flag, garbage next", {frame(1, true), hex("0102"), frame(2, false)},
         {2}, 0},
        {"frame, then garbage after its flag", {frame(1, false), hex("0102"), frame(2, false)},
         {1, 2}, 0},
        {"cut off before its flag, then good", {cut_short, frame(2, false), frame(3, false)},
         {2, 3}, 0},
        {"cut off after its header, then good", {cut_header, frame(2, false)}, {2}, 0},
        {"bad check code", {bad_ck, frame(5, false)}, {5}, 0},
        {"truncated header", {short_hdr, frame(6, false)}, {6}, 0},
        {"sub-packet header truncated", {multi_short, frame(6, false)}, {6}, 0},
        {"length field past the frame", {len_past, frame(7, false)}, {7}, 0},
        {"longer than any frame", {long_frame, frame(8, false)}, {8}, 0},
        {"unterminated over the cap", {unterminated_big}, {}, 0},
        {"unterminated at the cap stays", {unterminated_max}, {}, 2082},
        {"unterminated one past the cap", {unterminated_over}, {}, 0},
        {"unterminated over the cap, then good", {unterminated_big, frame(9, false)}, {9}, 0},
        {"garbage with escapes between", {frame(1, false), hex("7d7d01ff"), frame(2, false)},
         {1, 2}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        octstr_destroy(buf_);
        buf_ = nullptr;
        std::vector<int> got;
        for (const bytes &ch : c.chunks) {
            auto ms = feed(ch);
            for (int s : seqs(ms))
                got.push_back(s);
        }
        EXPECT_EQ(got, c.seqs);
        EXPECT_EQ(size_t(octstr_len(buf_)), c.rest);
    }
    EXPECT_EQ(logcap::level_of("calc msg cksum failed, calc[0x"), "debug");
    EXPECT_EQ(logcap::level_of("prot parse goto out!"), "info");
    EXPECT_EQ(logcap::level_of("unterminated frame of 2100 bytes discarded"), "warning");
}

// What follows a good frame's closing flag is junk up to the next flag, even
// when it would check as a frame: that flag closed the good frame alone.
TEST_F(Codec, BytesAfterAGoodFrameAreJunkUntilTheNextFlag)
{
    cipher(false);
    auto frame = [&](int seq) {
        set_msg(0x8001, "0001000200");
        msg_->header.seq = uint16_t(seq - 1);
        return pack();
    };
    bytes f2 = frame(2);
    const bytes no_open(f2.begin() + 1, f2.end());
    const struct {
        const char *name;
        std::vector<bytes> chunks;
        std::vector<int> seqs;
    } cases[] = {
        {"in one read", {frame(1), no_open, frame(3)}, {1, 3}},
        {"junk in its own read", {frame(1), no_open}, {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        octstr_destroy(buf_);
        buf_ = nullptr;
        bytes all;
        for (const bytes &ch : c.chunks)
            all.insert(all.end(), ch.begin(), ch.end());
        // whether it arrives in one read or one read a chunk
        for (bool whole : {true, false}) {
            SCOPED_TRACE(whole);
            octstr_destroy(buf_);
            buf_ = nullptr;
            std::vector<int> got;
            for (const bytes &ch : whole ? std::vector<bytes>{all} : c.chunks) {
                auto ms = feed(ch);
                for (int s : seqs(ms))
                    got.push_back(s);
            }
            EXPECT_EQ(got, c.seqs);
        }
    }
}

// A flood of flags or of junk costs one pass over the buffer and one line.
TEST_F(Codec, AFloodOfFlagsCostsOneLine)
{
    cipher(false);
    set_msg(0x8001, "0001000200");
    bytes good = pack();
    for (uint8_t fill : {uint8_t(0x7E), uint8_t(0x11)}) {
        SCOPED_TRACE(int(fill));
        octstr_destroy(buf_);
        buf_ = nullptr;
        // (small enough that a line per byte would still fit the capture)
        bytes flood(200, fill);
        logcap::clear();
        auto ms = feed(flood);
        EXPECT_TRUE(ms.empty());
        EXPECT_LE(logcap::count("prot parse goto out!"), 1u) << logcap::text().substr(0, 400);
        EXPECT_LE(logcap::count("\n"), 1u);
        // the last flag of the run is kept: it may open a frame
        EXPECT_LE(octstr_len(buf_), 1);
        ms = feed(bytes(good.begin() + (fill == 0x7E ? 1 : 0), good.end()));
        EXPECT_EQ(seqs(ms).size(), 1u);
        EXPECT_EQ(octstr_len(buf_), 0);
    }
}

TEST_F(Codec, SplitFramesArriveWhole)
{
    cipher(true);
    bytes stream;
    for (int i = 1; i <= 4; ++i) {
        set_msg(0x8103, "7e7d7e0000");
        msg_->header.seq = uint16_t(i - 1);
        bytes f = pack();
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (size_t step : {size_t(1), size_t(3), size_t(7), size_t(64)}) {
        SCOPED_TRACE(step);
        octstr_destroy(buf_);
        buf_ = nullptr;
        std::vector<int> got;
        for (size_t off = 0; off < stream.size(); off += step) {
            bytes ch(stream.begin() + off, stream.begin() + std::min(stream.size(), off + step));
            auto ms = feed(ch);
            for (auto *m : ms)
                EXPECT_EQ(to_hex(os_bytes(m->body)), "7e7d7e0000");
            for (int s : seqs(ms))
                got.push_back(s);
        }
        EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(octstr_len(buf_), 0);
    }
}

TEST_F(Codec, ReceivedCipherRules)
{
    cipher(true);
    // Plain downlinks are accepted while the cipher is on; a registration
    // response keeps its body for the link's root key; a body that does not
    // decrypt is dropped and the frame behind it still arrives.
    const bytes enc_body = hex("0db576f4dedee8a11f0253422b9f3e3f");
    const bytes garbage16 = hex("00112233445566778899aabbccddeeff");
    auto frame = [&](uint16_t id, int enc, const bytes &body, int seq) {
        bytes c = {uint8_t(id >> 8), uint8_t(id), uint8_t(enc << 2 | (body.size() >> 8)),
                   uint8_t(body.size()), 0, 0, 0, 0, 0, 0, 0, uint8_t(seq)};
        c.insert(c.end(), body.begin(), body.end());
        return raw_frame(c);
    };
    const struct {
        const char *name;
        bytes wire;
        bool delivered;
        const char *body;
    } cases[] = {
        {"encrypted", frame(0x8103, 2, enc_body, 1), true, "616263"},
        {"any non-zero kind", frame(0x8103, 5, enc_body, 1), true, "616263"},
        {"plain", frame(0x8103, 0, hex("616263"), 1), true, "616263"},
        {"registration response", frame(0x8100, 2, enc_body, 1), true,
         "0db576f4dedee8a11f0253422b9f3e3f"},
        {"bad padding", frame(0x8103, 2, garbage16, 1), false, ""},
        {"not whole blocks", frame(0x8103, 2, hex("0102030405"), 1), false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        octstr_destroy(buf_);
        buf_ = nullptr;
        bytes wire = c.wire;
        bytes next = frame(0x8001, 0, hex("0001000200"), 2);
        wire.insert(wire.end(), next.begin(), next.end());
        auto ms = feed(wire);
        ASSERT_EQ(ms.size(), c.delivered ? 2u : 1u);
        if (c.delivered) {
            EXPECT_EQ(to_hex(os_bytes(ms[0]->body)), c.body);
        }
        EXPECT_EQ(ms.back()->header.seq, 2);
        seqs(ms);
        EXPECT_EQ(octstr_len(buf_), 0);
    }
    EXPECT_EQ(logcap::level_of("jt808 decrypt failed!"), "error");
    EXPECT_EQ(logcap::level_of("get wrong vyk remote padding!!!!"), "error");
    EXPECT_EQ(logcap::level_of("vyk remote rm padding failed!"), "info");
}

// ---- the reply rule ----------------------------------------------------

int handler_result;
int handler_calls;

int test_handler(jt808_msg *req, jt808_msg *out)
{
    ++handler_calls;
    if (handler_result == 0) {
        out->header.id = 0x0104;
        octstr_destroy(out->body);
        out->body = octstr_create(req->body->data, octstr_len(req->body));
    }
    return handler_result;
}

TEST_F(Codec, HandlerResultsBecomeReplies)
{
    cipher(false);
    const struct {
        bool has_handler;
        int result;
        bool sent;
        uint16_t id;
        const char *body;
    } cases[] = {
        {true, 1, true, 0x0001, "7e7d810301"},
        {true, 7, true, 0x0001, "7e7d810307"},
        {true, 0, true, 0x0104, "aabb"},
        {true, -1, false, 0, ""},
        {false, 0, true, 0x0001, "7e7d810302"}, // no handler: unknown message
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.has_handler << " " << c.result);
        jt808_msg req{};
        req.header.id = 0x8103;
        req.header.seq = 0x7E7D;
        req.body = os_of(hex("aabb"));
        jt808_msg *out = jt808_msg_create();
        out->header.seq = 41;
        out->header.prop.multi = 1; // left over from a split upload
        handler_result = c.result;
        handler_calls = 0;
        octstr *frame = vyk_pto_req_reply(c.has_handler ? test_handler : nullptr, &req, out);
        EXPECT_EQ(handler_calls, c.has_handler ? 1 : 0);
        EXPECT_EQ(frame != nullptr, c.sent);
        if (frame) {
            EXPECT_EQ(out->header.seq, 42);
            auto ms = feed(os_bytes(frame));
            ASSERT_EQ(ms.size(), 1u);
            EXPECT_EQ(ms[0]->header.id, c.id);
            EXPECT_EQ(ms[0]->header.prop.multi, 0);
            EXPECT_EQ(to_hex(os_bytes(ms[0]->body)), c.body);
            seqs(ms);
        }
        octstr_destroy(frame);
        octstr_destroy(req.body);
        jt808_msg_destroy(out);
    }
    EXPECT_EQ(logcap::level_of("invalid req id ##8103##"), "error");
}

TEST_F(Codec, UsualResponseBody)
{
    jt808_msg m{};
    uint16_t seq = 0, id = 0;
    uint8_t result = 9;
    EXPECT_EQ(vyk_pto_parse_usual_resp(&m, &seq, &id, &result), -1);
    m.body = os_of(hex("12340102"));
    EXPECT_EQ(vyk_pto_parse_usual_resp(&m, &seq, &id, &result), -1);
    octstr_destroy(m.body);
    m.body = os_of(hex("1234010203"));
    EXPECT_EQ(vyk_pto_parse_usual_resp(&m, &seq, &id, &result), 0);
    EXPECT_EQ(seq, 0x1234);
    EXPECT_EQ(id, 0x0102);
    EXPECT_EQ(result, 3);
    octstr_destroy(m.body);
}

TEST_F(Codec, TerminalNumberFromImsi)
{
    const struct {
        const char *imsi;
        int rc;
        const char *number;
    } cases[] = {
        {"460011234567890", 0, "011234567890"},
        {"123456789012", 0, "123456789012"},
        {"12345", 0, "000000012345"},
        {"46001123456x890", -1, "000000000000"},  // not digits: no number
        {"", 0, "000000000000"},                  // no IMSI yet: all zeros
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.imsi);
        conf_fixture::set("modem.imsi", c.imsi);
        jt808_msg m{};
        EXPECT_EQ(vyk_pto_set_msg_header_phone_number(&m), c.rc);
        EXPECT_EQ(to_hex(bytes(m.header.number, m.header.number + 6)), c.number);
    }
}

TEST_F(Codec, RootKeyCipher)
{
    conf_fixture::set("remote.rootKey", KEY);
    conf_fixture::set("remote.iv", IV);
    octstr *p = os_of(hex("616263"));
    octstr *e = vyk_pto_encrypt_cbc_with_rootkey(p, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(to_hex(os_bytes(e)), "0db576f4dedee8a11f0253422b9f3e3f");
    octstr *d = vyk_pto_encrypt_cbc_with_rootkey(e, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(to_hex(os_bytes(d)), "616263");
    octstr_destroy(d);

    const struct {
        const char *root, *iv;
    } bad[] = {
        {"0001020304050607", IV},
        {KEY, "0001"},
        {"", IV},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(testing::Message() << c.root << " " << c.iv);
        conf_fixture::set("remote.rootKey", c.root);
        conf_fixture::set("remote.iv", c.iv);
        EXPECT_EQ(vyk_pto_encrypt_cbc_with_rootkey(p, 1), nullptr);
        EXPECT_EQ(vyk_pto_encrypt_cbc_with_rootkey(e, 0), nullptr);
    }
    // With the switch off the body goes as it is.
    cipher(false);
    d = vyk_pto_encrypt_cbc_with_rootkey(p, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(to_hex(os_bytes(d)), "616263");
    octstr_destroy(d);
    octstr_destroy(p);
    octstr_destroy(e);
}

} // namespace
