// The frame codec against the platform peer's own codec (tests/peers/
// jt808.py, written independently from the message format): frames the box
// packs decode there, and frames the peer packs decode here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/octstr.h"
#include "../support/octstr_util.h"
#include "conf_fixture.h"
#include "telematics/jt808_prot.h"
#include "telematics/vyk_pto.h"

namespace {

// Both sides must hold the same values: SetUp() puts these four into the box's configuration and
// peer() passes them on the command line.
const char *KEY = "2b7e151628aed2a6abf7158809cf4f3c";
const char *IV = "7e7d7e7d7e7d7e7d0001020304050607";
const char *ROOT_KEY = "0f0e0d0c0b0a09080706050403020100";
const char *ROOT_IV = "00000000000000000000000000000000";

// Runs the peer codec on input; its output lines.
std::vector<std::string> peer(const std::string &mode, const std::string &input)
{
    // A writable array, because mkstemp replaces the six X characters in place. The input goes
    // through a file since popen with "r" gives a pipe for the output only.
    char tmpl[] = "/tmp/kxb_jt808_peer_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    std::string cmd = std::string("/usr/bin/python3 ") + KXB_SOURCE_DIR +
                      "/tests/peers/jt808.py " + mode + " --key " + KEY + " --iv " + IV +
                      " --root-key " + ROOT_KEY + " --root-iv " + ROOT_IV + " < " + tmpl;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::vector<std::string> lines;
    // fgets would split a longer output line into two entries. The longest body here, 990 bytes or
    // 1980 hex digits, fits with room to spare.
    char line[8192];
    while (p && fgets(line, sizeof line, p)) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        lines.push_back(s);
    }
    // A failing peer marks the test as failed, but the lines read so far are still returned, so
    // callers that index the result check its size first.
    EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
    unlink(tmpl);
    return lines;
}

// One message in plain form, used in both directions: packed by the box and expected from the
// peer, or encoded by the peer and expected from the box.
struct peer_msg {
    uint16_t id;
    int multi, resend;
    // Twelve hex digits for the six number bytes of the header; box_pack() copies exactly six, so
    // a shorter string would make it read past the end.
    const char *number;
    uint16_t seq; // as the frame carries it
    // They count only when multi is set; line_of() prints zeros for them otherwise.
    uint16_t total, num;
    std::string body; // hex, "" for none
};

// Builds the line that the peer's decode mode must print. len is the body length inside the frame,
// after any encryption, while body is the plain text. The first entry of msgs with the cipher on
// gives "0200 2 0 0 012345678901 0001 0000 0000 010 7e7d7e7d00ff".
std::string line_of(const peer_msg &m, int enc, int len, const std::string &body)
{
    char head[128];
    snprintf(head, sizeof head, "%04x %x %x %x %s %04x %04x %04x %03x ", m.id, enc, m.multi,
             m.resend, m.number, m.seq, m.multi ? m.total : 0, m.multi ? m.num : 0, len);
    return head + (body.empty() ? std::string("-") : body);
}

std::string repeat(const char *h, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += h;
    return s;
}

// Escape bytes everywhere: terminal number, serial, sub-packet fields, body.
const peer_msg msgs[] = {
    {0x0200, 0, 0, "012345678901", 0x0001, 0, 0, "7e7d7e7d00ff"},
    {0x0002, 0, 0, "7e7d00000000", 0x7e7d, 0, 0, ""},
    {0x0FB1, 1, 0, "000000000000", 0x7d7e, 0x7e7d, 0x007e, repeat("7e", 40)},
    {0x0FB2, 0, 1, "999999999999", 0x0102, 0, 0, "7d"},
    {0x0FB0, 0, 0, "012345678901", 0x0003, 0, 0, "0102030405"},
    {0x0001, 0, 0, "012345678901", 0xffff, 0, 0, "7e7d810301"},
    {0x0FB5, 1, 1, "012345678901", 0x0000, 3, 3, repeat("a55a7e", 330)},
};

class PeerCodec : public testing::Test {
protected:
    // Prepares the keys only; each test then calls cipher(), which sets the switch and runs
    // vyk_pto_init() before a frame is packed or parsed.
    void SetUp() override
    {
        conf_fixture::start();
        conf_fixture::set("remote.skey", KEY);
        conf_fixture::set("remote.s_iv", IV);
        conf_fixture::set("remote.rootKey", ROOT_KEY);
        conf_fixture::set("remote.iv", ROOT_IV);
    }

    // Returns void because ASSERT_EQ needs it. A failed assertion leaves this helper only, and the
    // calling test goes on.
    static void cipher(bool on)
    {
        conf_fixture::set("vyk.remote.enc", on ? "true" : "false");
        ASSERT_EQ(vyk_pto_init(), 0);
    }

    // Packs m as the link does; the frame's bytes.
    static bytes box_pack(const peer_msg &m, const std::string &body_hex)
    {
        jt808_msg *msg = jt808_msg_create();
        msg->header.id = m.id;
        msg->header.prop.multi = m.multi;
        msg->header.prop.resend = m.resend;
        bytes num = hex(m.number);
        memcpy(msg->header.number, num.data(), 6);
        // The header gets one less than the serial expected in the frame, since packing moves it
        // on by one. For m.seq 0 the cast gives 0xffff, which must wrap to 0x0000 on the wire.
        msg->header.seq = uint16_t(m.seq - 1);
        msg->header.mp = {m.total, m.num};
        if (!body_hex.empty()) {
            bytes b = hex(body_hex);
            msg->body = octstr_create(b.data(), int(b.size()));
        }
        octstr *f = jt808_msg_pack(msg);
        // EXPECT and not ASSERT, as the function returns a value. A failed pack yields empty
        // bytes, and the comparison in the caller then fails as well.
        EXPECT_NE(f, nullptr);
        bytes out = f ? bytes(f->data, f->data + octstr_len(f)) : bytes{};
        octstr_destroy(f);
        jt808_msg_destroy(msg);
        return out;
    }
};

TEST_F(PeerCodec, BoxFramesDecodeInPeer)
{
    // All frames of a pass go to the peer as one stream, so it must also find the frame borders
    // itself.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "cipher on" : "cipher off");
        cipher(on);
        std::string stream;
        std::vector<std::string> want, want_ck;
        for (const auto &m : msgs) {
            stream += to_hex(box_pack(m, m.body));
            // 0x0FB0 is expected in plain even with the cipher on. An empty body still carries the
            // value 2, with length 0.
            int enc = on && m.id != 0x0FB0 ? 2 : 0;
            int len = int(m.body.size() / 2);
            // Padding adds 1 to 16 bytes, a whole block when the length already fits: 6 becomes
            // 16, 40 becomes 48 and 990 becomes 992.
            if (enc && len)
                len = (len / 16 + 1) * 16;
            want.push_back(line_of(m, enc, len, m.body));
        }
        // Check codes that need escaping themselves: the last body bytes are
        // chosen so that the check code comes out as 0x7E, then as 0x7D.
        for (uint8_t want : {0x02, 0x01}) {
            // Tries two-byte endings until one gives the wanted check code. The loop variable
            // hides the vector named want, so the expected lines are gathered in want_ck and
            // joined after the loop.
            for (int v = 0; v < 65536; ++v) {
                char b[8];
                snprintf(b, sizeof b, "%04x", v);
                peer_msg m = {0x0200, 0, 0, "012345678901", 0x0042, 0, 0, std::string("0a") + b};
                bytes f = box_pack(m, m.body);
                size_t n = f.size();
                // 0x7E is escaped as 7D 02 and 0x7D as 7D 01. The closing flag is the last byte,
                // so an escaped check code fills the two places before it. A 7D on the wire only
                // ever starts an escape pair, so body bytes cannot be mistaken for this.
                if (n < 3 || f[n - 3] != 0x7D || f[n - 2] != want)
                    continue;
                stream += to_hex(f);
                int len = on ? 16 : 3;
                want_ck.push_back(line_of(m, on ? 2 : 0, len, m.body));
                break;
            }
        }
        ASSERT_EQ(want_ck.size(), 2u);
        want.insert(want.end(), want_ck.begin(), want_ck.end());
        want_ck.clear();

        // The registration body goes under the root key, put on by the link.
        peer_msg reg = {0x0100, 0, 0, "012345678901", 0x0010, 0, 0, "7e00"};
        // The length is given because the second byte is zero and would end a C string.
        octstr *plain = octstr_create("\x7e\x00", 2);
        octstr *sealed = vyk_pto_encrypt_cbc_with_rootkey(plain, 1);
        ASSERT_NE(sealed, nullptr);
        stream += to_hex(box_pack(reg, to_hex(sealed->data, octstr_len(sealed))));
        // The body is sealed under the root key in both passes, so its length stays the sealed one
        // even when the header says 0. The peer must hand back the plain "7e00".
        want.push_back(line_of(reg, on ? 2 : 0, octstr_len(sealed), "7e00"));
        octstr_destroy(plain);
        octstr_destroy(sealed);
        // The peer's closing line for bytes left over; "-" stands for none, so the whole stream
        // was consumed.
        want.push_back("rest -");

        EXPECT_EQ(peer("decode", stream), want);
    }
}

TEST_F(PeerCodec, PeerFramesDecodeInBox)
{
    cipher(true);
    // For the "root" case the last field is not compared; the loop opens the delivered body and
    // checks it against m.body.
    struct {
        peer_msg m;
        int enc;
        const char *cipher; // how the peer seals the body
        std::string body;   // what the box must deliver
    } cases[] = {
        {{0x8103, 0, 0, "012345678901", 0x7e7d, 0, 0, "7e7d7e"}, 2, "session", "7e7d7e"},
        {{0x8001, 0, 0, "012345678901", 0x0001, 0, 0, "00017d7e00"}, 0, "plain", "00017d7e00"},
        {{0x8FB5, 1, 0, "7e7d7e7d7e7d", 0x0002, 0x7e, 0x7d, repeat("7d", 900)}, 2, "session",
         repeat("7d", 900)},
        {{0x8108, 0, 1, "012345678901", 0x0003, 0, 0, repeat("00", 14)}, 2, "session",
         repeat("00", 14)},
        // The registration response keeps its root-key body for the link.
        {{0x8100, 0, 0, "012345678901", 0x0004, 0, 0, "0001000a0b0c"}, 2, "root", ""},
        {{0x8104, 0, 0, "012345678901", 0x0005, 0, 0, ""}, 2, "session", ""},
        {{0x8104, 0, 0, "012345678901", 0x0006, 0, 0, ""}, 0, "plain", ""},
    };
    std::string input;
    for (const auto &c : cases) {
        const peer_msg &m = c.m;
        // Must hold the longest case, 900 bytes or 1800 hex digits plus the fields before it. A
        // cut line would lose its newline and run into the next record.
        char line[4096];
        snprintf(line, sizeof line, "%04x %x %x %x %s %04x %04x %04x %s %s\n", m.id, c.enc,
                 m.multi, m.resend, m.number, m.seq, m.total, m.num, c.cipher,
                 m.body.empty() ? "-" : m.body.c_str());
        input += line;
    }
    std::vector<std::string> frames = peer("encode", input);
    // Has to stop the test here, because the loop below uses the frame index to pick the case.
    ASSERT_EQ(frames.size(), std::size(cases));

    // One buffer serves all cases. Each frame must be consumed to the last byte, which the length
    // check at the end of the loop confirms, or its remains would spoil the next case.
    octstr *buf = octstr_create(nullptr, 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i]);
        const auto &c = cases[i];
        bytes f = hex(frames[i]);
        octstr_append_data(buf, f.data(), long(f.size()));
        jt808_msg *got = jt808_prot_process(buf);
        ASSERT_NE(got, nullptr);
        const jt808_header &h = got->header;
        EXPECT_EQ(h.id, c.m.id);
        EXPECT_EQ(h.seq, c.m.seq);
        EXPECT_EQ(h.prop.enc, c.enc);
        EXPECT_EQ(h.prop.multi, c.m.multi);
        EXPECT_EQ(h.prop.resend, c.m.resend);
        EXPECT_EQ(to_hex(h.number, 6), c.m.number);
        if (c.m.multi) {
            EXPECT_EQ(h.mp.total, c.m.total);
            EXPECT_EQ(h.mp.num, c.m.num);
        }
        if (std::string(c.cipher) == "root") {
            // Still sealed: the link opens it with the root key.
            ASSERT_NE(got->body, nullptr);
            octstr *open = vyk_pto_encrypt_cbc_with_rootkey(got->body, 0);
            ASSERT_NE(open, nullptr);
            EXPECT_EQ(to_hex(open->data, octstr_len(open)), c.m.body);
            octstr_destroy(open);
        } else {
            EXPECT_EQ(to_hex(got->body ? got->body->data : nullptr, octstr_len(got->body)),
                      c.body);
        }
        jt808_msg_destroy(got);
        EXPECT_EQ(octstr_len(buf), 0);
    }
    octstr_destroy(buf);
}

// A stream from the peer with damage between and inside its frames: the
// box delivers exactly the good frames, in order.
TEST_F(PeerCodec, DamagedPeerStream)
{
    cipher(true);
    std::string input;
    // The serial is also the middle byte of the body, between a 7e and a 7d, so the plain text
    // holds both special bytes.
    for (int seq = 1; seq <= 6; ++seq) {
        char line[256];
        snprintf(line, sizeof line, "8103 2 0 0 012345678901 %04x 0 0 session 7e%02x7d\n", seq,
                 seq);
        input += line;
    }
    // A frame whose body is not the session cipher's.
    input += "8103 2 0 0 012345678901 0007 0 0 asis 00112233445566778899aabbccddeeff\n";
    std::vector<std::string> f = peer("encode", input);
    ASSERT_EQ(f.size(), 7u);
    // Eight hex digits are four bytes: the closing flag and the three bytes before it. f[1] is
    // serial 2, as the index runs one behind the serial.
    std::string cut2 = f[1].substr(0, f[1].size() - 8);     // cut off before its flag
    // The next flag in the stream, the opening one of f[6], has to end this frame, and serial 3 is
    // still expected.
    std::string noflag3 = f[2].substr(0, f[2].size() - 2); // lost its closing flag only
    bytes b4 = hex(f[3]);
    // Index 5 follows the flag, two id bytes and two property bytes. The number byte 01 becomes
    // 00, which needs no escape, so the framing stays intact.
    b4[5] ^= 1; // a terminal number byte: the check code no longer fits
    std::string bad_ck4 = to_hex(b4);
    // Junk stands before the first flag, two extra flags follow frame 1, a stray 7d follows the
    // bad check code, and the end opens a frame that never finishes.
    std::string stream = "00ff7d01" + f[0] + "7e7e" + cut2 + noflag3 + f[6] + bad_ck4 + "7d" +
                         f[4] + f[5] + "7e0102";
    bytes wire = hex(stream);

    // The result must not depend on how reads cut the stream: all at once, byte by byte, which
    // splits every escape pair, and in fives.
    for (size_t step : {wire.size(), size_t(1), size_t(5)}) {
        SCOPED_TRACE(step);
        octstr *buf = octstr_create(nullptr, 0);
        std::vector<int> seqs;
        for (size_t off = 0; off < wire.size(); off += step) {
            size_t n = std::min(step, wire.size() - off);
            octstr_append_data(buf, wire.data() + off, long(n));
            // One read may complete several frames, so the buffer is drained until null. With the
            // whole stream in one read, damaged frames must be skipped within a call, or the loop
            // would end before the good ones behind them.
            while (jt808_msg *m = jt808_prot_process(buf)) {
                seqs.push_back(m->header.seq);
                EXPECT_EQ(octstr_len(m->body), 3);
                jt808_msg_destroy(m);
            }
        }
        // Serial 2 was cut short, 4 fails its check code and 7 does not decrypt.
        EXPECT_EQ(seqs, (std::vector<int>{1, 3, 5, 6}));
        // The unfinished tail stays for the next read.
        EXPECT_EQ(to_hex(buf->data, octstr_len(buf)), "7e0102");
        octstr_destroy(buf);
    }
}

} // namespace
