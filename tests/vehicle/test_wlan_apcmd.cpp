// The access point's configuration commands against a small chip on the
// desk variant's socket: what each command carries, and each step failing
// each way with its own line and summary.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "base/sysbuf.h"
#include "platform/wlan_chip.h"
#include "vehicle/wlan/apcmd.h"

namespace {

using bytes = std::vector<uint8_t>;

// Reads a 16-bit value low byte first, as the command fields are laid out: bytes 34 12 give
// 0x1234.
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Overwrites two bytes in place, so the caller must have checked that both lie inside the buffer.
void put16(uint8_t *p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Appends four bytes, low byte first. The cast to unsigned makes the shift work on the bit
// pattern, so -1 goes out as four bytes of 0xFF.
void put32(bytes &b, int32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

// How the chip answers a command whose first TLV has the tag.
enum fault { NONE, SEND, CODE, TAG, RESULT, SHORT };

// The chip: answers as firmware would unless told otherwise, and keeps
// every command it was sent.
struct fake_chip {
    std::string dir, path;
    int lfd = -1;
    std::thread th;
    // Set by the destructor's thread and read by the serving thread, hence atomic.
    std::atomic<bool> stop{false};
    // Held by serve() around handle() and by sent(), which run on different threads and share
    // cmds.
    std::mutex m;
    std::vector<bytes> cmds;        // uap_ioctl requests
    // A tag without an entry is answered normally. Tests fill this in before they send the first
    // command.
    std::map<int, fault> faults;    // by first TLV tag (0x005B: the country command)
    // Call 2 reports this value and call 5 changes it; 0 means started.
    int bss_status = 1;             // stopped
    // Call 8 returns this as its result, even where the data holds fewer records.
    int n_sub_bands = 1;
    bool fail_11n = false, fail_band = false, random_answers = false;
    // The fixed seed gives the same sequence of junk answers in each run.
    std::mt19937 rng{7};

    fake_chip()
    {
        // mkdtemp() writes the final name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char d[] = "/tmp/kxb_wlan_chip.XXXXXX";
        dir = mkdtemp(d);
        path = dir + "/chip.sock";
        lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The structure is zeroed and one byte is held back from the copy, so the path stays
        // terminated.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 8) != 0)
            std::abort();
        // The socket is already listening when its path is handed out, so a connection made before
        // the thread reaches accept4() waits in the backlog.
        wlan_chip_set_socket(path.c_str());
        th = std::thread([this] { serve(); });
    }
    ~fake_chip()
    {
        // The order matters: stop is set before shutdown() wakes the blocked accept4(), and the
        // descriptor is closed after the join, so the thread cannot be using a number that has
        // been given to another file. The socket file goes before its directory because rmdir()
        // needs an empty one.
        stop = true;
        shutdown(lfd, SHUT_RDWR);
        th.join();
        close(lfd);
        unlink(path.c_str());
        rmdir(dir.c_str());
        wlan_chip_set_socket("");
    }

    // A stream socket may deliver a request in pieces, so this reads on until n bytes are in. End
    // of stream and a read error both count as failure.
    static bool rd(int fd, void *b, size_t n)
    {
        uint8_t *p = static_cast<uint8_t *>(b);
        while (n) {
            ssize_t r = read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // An answer is a 4-byte length, a 4-byte result and the data. The length counts the result but
    // not itself: three bytes of data give a length of 7.
    static void answer(int fd, int32_t result, const bytes &data)
    {
        bytes out;
        put32(out, static_cast<int32_t>(4 + data.size()));
        put32(out, result);
        out.insert(out.end(), data.begin(), data.end());
        ssize_t w = write(fd, out.data(), out.size());
        (void)w;
    }

    // Takes one request per connection, then closes it. A request is a 4-byte length followed by
    // that many bytes, the first of which is the call number and the rest its argument.
    void serve()
    {
        for (;;) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            // A connection may still be accepted after stop is set; it is closed unanswered so
            // that the join can finish.
            if (fd < 0 || stop) {
                if (fd >= 0)
                    close(fd);
                return;
            }
            uint8_t h[4];
            if (rd(fd, h, 4)) {
                // The top byte is widened to unsigned first, since shifting it as an int could run
                // into the sign bit.
                uint32_t n = h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
                bytes req(n);
                // At least one byte is needed because req[0] is read as the call number.
                if (n >= 1 && n < 65536 && rd(fd, req.data(), n)) {
                    std::lock_guard<std::mutex> g(m);
                    handle(fd, req[0], bytes(req.begin() + 1, req.end()));
                }
            }
            close(fd);
        }
    }

    // Runs with m held by serve(), so it must not call sent(), which takes the same mutex. The
    // result in an answer is call-specific: mostly 1 for success and 0 for failure, but a count
    // for call 8.
    void handle(int fd, int call, const bytes &a)
    {
        if (random_answers) {
            bytes junk(rng() % 3000);
            for (auto &c : junk)
                c = static_cast<uint8_t>(rng());
            answer(fd, static_cast<int32_t>(rng() % 3), junk);
            return;
        }
        bytes d;
        switch (call) {
        case 1: {  // uap_ioctl
            // Recorded before a fault is applied, so sent() also returns commands that were
            // answered with a failure.
            cmds.push_back(a);
            bytes r = a;
            // The reads and writes below reach into the first TLV's header, so a shorter command
            // is turned away here.
            if (r.size() < APCMD_HDR_LEN + 4) {
                answer(fd, 0, {});
                return;
            }
            int code = le16(r.data() + 4);
            // The country command is looked up by its command code, the others by the tag of their
            // first TLV.
            int tag = code == APCMD_CFG_80211D ? APCMD_CFG_80211D : le16(r.data() + APCMD_HDR_LEN);
            fault f = faults.count(tag) ? faults[tag] : NONE;
            if (f == SEND) {
                answer(fd, 0, {});
                return;
            }
            // A good answer echoes the command with bit 0x8000 set in its code. The CODE fault
            // sets 0x4000 instead, so the code no longer matches.
            put16(r.data() + 4, code | (f == CODE ? 0x4000 : 0x8000));
            if (f == TAG)
                put16(r.data() + APCMD_HDR_LEN, 0x7777);
            if (f == RESULT)
                put16(r.data() + 10, 1);
            // Cuts the answer in the middle of the TLV header: the tag remains, its length is
            // gone. The size test of the next step then keeps the key management write inside the
            // buffer.
            if (f == SHORT)
                r.resize(APCMD_HDR_LEN + 2);
            // A get of the protocol reads key management PSK.
            if (code == APCMD_SYS_CONFIGURE && le16(r.data() + 12) == 0 && r.size() >= 28)
                put16(r.data() + APCMD_HDR_LEN + 6 + 4, 0x0002);
            answer(fd, 1, r);
            return;
        }
        case 2:
            put32(d, bss_status);
            answer(fd, 1, d);
            return;
        case 3:
            answer(fd, 1, bytes(UAP_BSS_CONFIG_LEN, 0));
            return;
        case 4:
            answer(fd, 1, {});
            return;
        case 5:
            // An argument of 0 starts the BSS and other values stop it. A repeated start is
            // accepted here as well.
            if (a.size() == 4)
                bss_status = a[0] == 0 ? 0 : 1;
            answer(fd, 1, {});
            return;
        case 6: {
            // The filler value lets a test tell bytes kept from the firmware from bytes the host
            // has set.
            bytes cap(26, 0x11);
            answer(fd, fail_11n ? 0 : 1, cap);
            return;
        }
        case 7:
            put32(d, 0);
            answer(fd, fail_band ? 0 : 1, d);
            return;
        case 8:
            // The data stops growing once it reaches 4000 bytes. With 5000 sub-bands it ends at
            // 1334 records, 4002 bytes, while the result still says 5000.
            for (int i = 0; i < n_sub_bands && d.size() < 4000; i++)
                d.insert(d.end(), {1, 13, 20});
            answer(fd, n_sub_bands, d);
            return;
        case 9:
            // Accepts just the pair 8 and 8, sent as two 4-byte values.
            answer(fd, (a.size() == 8 && a[0] == 8 && a[4] == 8) ? 1 : 0, {});
            return;
        case 10:
            answer(fd, 1, bytes{a.size() == 7 ? a[6] : uint8_t(0)});
            return;
        default:
            answer(fd, -1, {});
        }
    }

    // The commands sent whose first TLV has the tag.
    std::vector<bytes> sent(int tag)
    {
        // The matches are copied out under the lock, in sending order, so tests can index them
        // while the thread goes on serving.
        std::lock_guard<std::mutex> g(m);
        std::vector<bytes> out;
        for (auto &c : cmds) {
            int code = le16(c.data() + 4);
            if ((code == APCMD_CFG_80211D && tag == APCMD_CFG_80211D) ||
                (code == APCMD_SYS_CONFIGURE && le16(c.data() + APCMD_HDR_LEN) == tag))
                out.push_back(c);
        }
        return out;
    }
};

// Clears the captured log before each test, so that a line left by an earlier one cannot satisfy a
// check.
class WlanApcmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        sysbuf_init();
        logcap::start();
        logcap::clear();
    }
};

// The checks use fixed offsets into a command: code at 4, size at 6, action at 12 and the first
// TLV's value at 18.
TEST_F(WlanApcmd, WholeSetUpCarriesWhatTheChipNeeds)
{
    fake_chip chip;
    ASSERT_EQ(apcmd_cfg_ap(1, "LVXYZ123456789012", "12345678"), 1);
    auto ssid = chip.sent(MRVL_SSID_TLV_ID);
    ASSERT_EQ(ssid.size(), 1u);
    EXPECT_EQ(std::string(ssid[0].begin() + 18, ssid[0].end()), "LVXYZ123456789012");
    EXPECT_EQ(le16(ssid[0].data() + 6), ssid[0].size());
    auto ch = chip.sent(MRVL_CHANNELCONFIG_TLV_ID);
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0][19], AP_CHANNEL);
    auto ht = chip.sent(HT_CAPABILITY_TLV_ID);
    ASSERT_EQ(ht.size(), 1u);
    // The first four bytes of the capability are the host's; from offset 22 on, the 0x11 filler
    // must have survived.
    EXPECT_EQ(le16(ht[0].data() + 18), AP_HT_CAP);
    EXPECT_EQ(ht[0][20], AP_AMPDU_PARAM);
    EXPECT_EQ(ht[0][21], 0xFF);
    EXPECT_EQ(ht[0][22], 0x11);  // the firmware's own field kept
    auto cc = chip.sent(APCMD_CFG_80211D);
    ASSERT_EQ(cc.size(), 1u);
    // One sub-band gives 17 + 3 = 20.
    EXPECT_EQ(le16(cc[0].data() + 6), 17 + 3 * 1);
    EXPECT_EQ(std::string(cc[0].begin() + 18, cc[0].begin() + 21), "CN ");
    auto proto = chip.sent(MRVL_PROTOCOL_TLV_ID);
    ASSERT_EQ(proto.size(), 2u);  // the get, then the set
    EXPECT_EQ(le16(proto[0].data() + 12), APCMD_ACTION_GET);
    EXPECT_EQ(le16(proto[1].data() + 12), APCMD_ACTION_SET);
    EXPECT_EQ(le16(proto[1].data() + 6), 28);
    EXPECT_EQ(le16(proto[1].data() + 18), PROTOCOL_WPA2);
    EXPECT_EQ(le16(proto[1].data() + 24), 0x0002);  // key management as read
    auto ci = chip.sent(MRVL_CIPHER_TLV_ID);
    ASSERT_EQ(ci.size(), 1u);
    EXPECT_EQ(ci[0][18], CIPHER_AES_CCMP);
    EXPECT_EQ(ci[0][19], CIPHER_AES_CCMP);
    auto pp = chip.sent(MRVL_WPA_PASSPHRASE_TLV_ID);
    ASSERT_EQ(pp.size(), 1u);
    EXPECT_EQ(std::string(pp[0].begin() + 18, pp[0].end()), "12345678");
    EXPECT_EQ(chip.bss_status, 0);
    EXPECT_TRUE(logcap::has("802.11d enabled"));
    // The SSID above contains the same digits, so this also fails if the SSID is logged.
    EXPECT_FALSE(logcap::has("12345678"));
}

TEST_F(WlanApcmd, OpenNetworkSetsTheProtocolOnly)
{
    fake_chip chip;
    ASSERT_EQ(apcmd_cfg_ap(0, "VIN", ""), 1);
    auto proto = chip.sent(MRVL_PROTOCOL_TLV_ID);
    // Just the set: without security there is no key management to read first, and the size drops
    // from 28 to 20.
    ASSERT_EQ(proto.size(), 1u);
    EXPECT_EQ(le16(proto[0].data() + 6), 20);
    EXPECT_EQ(le16(proto[0].data() + 18), PROTOCOL_NO_SECURITY);
    EXPECT_TRUE(chip.sent(MRVL_CIPHER_TLV_ID).empty());
    EXPECT_TRUE(chip.sent(MRVL_WPA_PASSPHRASE_TLV_ID).empty());
}

TEST_F(WlanApcmd, EachStepFailingEachWay)
{
    struct step {
        int tag;
        const char *refused;
        const char *summary;
    };
    const step steps[] = {
        {MRVL_SSID_TLV_ID, "ERR:Could not set SSID!", "apcmd_cfg_set_ssid failed !"},
        {MRVL_CHANNELCONFIG_TLV_ID, "ERR:Could not set channel!",
         "apcmd_cfg_set channel failed !"},
        {HT_CAPABILITY_TLV_ID, "ERR: Could not set 802.11n parameters!",
         "apcmd_cfg_set 80211n failed !"},
        {APCMD_CFG_80211D, "ERR:Command Response incorrect!", "apcmd_cfg_set 80211d failed !"},
        {MRVL_AUTH_TLV_ID, "ERR:Could not set authentication mode!",
         "apcmd_cfg_set auth failed !"},
        {MRVL_PROTOCOL_TLV_ID, "ERR:Could not set protocol!", "apcmd_cfg_set protocol failed !"},
        {MRVL_CIPHER_TLV_ID, "ERR:Could not set cipher parameters!",
         "apcmd_cfg_set cipher failed !"},
        {MRVL_WPA_PASSPHRASE_TLV_ID, "ERR:Could not set WPA passphrase!",
         "apcmd_cfg_set passwd failed !"},
    };
    // Eight steps by five faults, less the one skipped pair, make 39 rounds, each with a new chip
    // so that no state carries over. The protocol's fault meets the get first, as it has the same
    // tag as the set.
    for (const step &s : steps) {
        for (fault f : {SEND, CODE, TAG, RESULT, SHORT}) {
            // The country command's answer is judged by its code and result.
            if (s.tag == APCMD_CFG_80211D && f == TAG)
                continue;
            SCOPED_TRACE(std::to_string(s.tag) + " fault " + std::to_string(f));
            fake_chip chip;
            chip.faults[s.tag] = f;
            logcap::clear();
            EXPECT_EQ(apcmd_cfg_ap(1, "VIN0123456789", "12345678"), 0);
            const char *line = nullptr;
            // SEND gives no data and SHORT too little, whatever the step. A wrong code or tag is
            // reported with the code received, and a refusal with the step's own line; the country
            // command uses its own line for a wrong code too.
            if (f == SEND)
                line = "ERR:Command sending failed!";
            else if (f == SHORT)
                line = "ERR:Corrupted response!";
            else if (s.tag == APCMD_CFG_80211D || f == RESULT)
                line = s.refused;
            else
                line = "ERR:Corrupted response! cmd_code=";
            EXPECT_TRUE(logcap::has(line)) << line;
            EXPECT_TRUE(logcap::has(s.summary));
            EXPECT_EQ(logcap::level_of(s.summary), "error");
            // The BSS is started after the configuration, so a failed step must leave the status
            // at stopped.
            EXPECT_EQ(chip.bss_status, 1) << "the BSS must not start";
        }
    }
}

TEST_F(WlanApcmd, LibraryAnswersAndEdges)
{
    struct edge {
        const char *name;
        void (*setup)(fake_chip &);
        const char *ssid;
        const char *pass;
        const char *line;
        const char *summary;
    };
    const edge edges[] = {
        {"no HT capability", [](fake_chip &c) { c.fail_11n = true; }, "VIN", "12345678",
         "Fail to get 11n parameters from firmware", "apcmd_cfg_set 80211n failed !"},
        {"no band", [](fake_chip &c) { c.fail_band = true; }, "VIN", "12345678",
         "ERR:couldn't get band from channel!", "apcmd_cfg_set 80211d failed !"},
        {"no sub-bands", [](fake_chip &c) { c.n_sub_bands = 0; }, "VIN", "12345678",
         "Parsing Failed", "apcmd_cfg_set 80211d failed !"},
        {"more sub-bands than fit", [](fake_chip &c) { c.n_sub_bands = 5000; }, "VIN",
         "12345678", "Parsing Failed", "apcmd_cfg_set 80211d failed !"},
        {"BSS already started", [](fake_chip &c) { c.bss_status = 0; }, "VIN", "12345678",
         "ERR: 11d status can not be changed after BSS start!", "apcmd_cfg_set 80211d failed !"},
        {"SSID of 33", [](fake_chip &) {}, "123456789012345678901234567890123", "12345678",
         "ERR:Could not set SSID!", "apcmd_cfg_set_ssid failed !"},
        {"pass phrase of 7", [](fake_chip &) {}, "VIN", "1234567", "ERR:PASSPHRASE too short.",
         "apcmd_cfg_set passwd failed !"},
        {"pass phrase of 65", [](fake_chip &) {}, "VIN", nullptr,
         "ERR:PASSPHRASE too long.", "apcmd_cfg_set passwd failed !"},
    };
    std::string p65(65, 'p');
    for (const edge &e : edges) {
        SCOPED_TRACE(e.name);
        fake_chip chip;
        e.setup(chip);
        logcap::clear();
        // The over-long phrase is built at run time and chosen by the entry's name; if that entry
        // is renamed, its null pointer is passed instead.
        const char *pass = std::string(e.name) == "pass phrase of 65" ? p65.c_str() : e.pass;
        EXPECT_EQ(apcmd_cfg_ap(1, e.ssid, pass), 0);
        EXPECT_TRUE(logcap::has(e.line)) << e.line;
        EXPECT_TRUE(logcap::has(e.summary)) << e.summary;
    }
    // 64 characters are set whole; more sub-bands are sized 17 + 3n.
    fake_chip chip;
    chip.n_sub_bands = 4;
    std::string p64(64, 'q');
    // 32 characters is the longest SSID accepted, one less than the failing entry above.
    ASSERT_EQ(apcmd_cfg_ap(1, std::string(32, 's').c_str(), p64.c_str()), 1);
    auto pp = chip.sent(MRVL_WPA_PASSPHRASE_TLV_ID);
    ASSERT_EQ(pp.size(), 1u);
    EXPECT_EQ(std::string(pp[0].begin() + 18, pp[0].end()), p64);
    EXPECT_EQ(le16(chip.sent(APCMD_CFG_80211D)[0].data() + 6), 17 + 3 * 4);
}

TEST_F(WlanApcmd, CipherChecksAndBssStartStop)
{
    fake_chip chip;
    // The pairwise cipher comes first and the group cipher second; the log shows them in decimal,
    // so 0x10 appears as 16.
    EXPECT_EQ(apcmd_cfg_cipher(0x10, 8), 0);
    EXPECT_TRUE(logcap::has("ERR:Illegal PAIRWISE_CIPHER parameter 16."));
    EXPECT_EQ(apcmd_cfg_cipher(8, 0x02), 0);
    EXPECT_TRUE(logcap::has("ERR:Illegal GROUP_CIPHER parameter 2."));
    EXPECT_EQ(apcmd_cfg_cipher(4, 8), 0);
    EXPECT_TRUE(logcap::has("ERR:Wrong group and pairwise cipher combination!"));
    EXPECT_TRUE(chip.sent(MRVL_CIPHER_TLV_ID).empty());

    EXPECT_EQ(ap_stop(), 0);  // sent to a stopped BSS, reported
    EXPECT_TRUE(logcap::has("ERR: Could not stop BSS! BSS already stopped!"));
    EXPECT_EQ(ap_start(), 1);
    // The chip would accept a second start, so the refusal comes from the status that the host
    // reads.
    EXPECT_EQ(ap_start(), 0);
    EXPECT_TRUE(logcap::has("ERR: Could not start BSS! BSS already started!"));
    EXPECT_EQ(ap_stop(), 1);
    EXPECT_EQ(chip.bss_status, 1);
}

TEST_F(WlanApcmd, NoChipOrAHostileOneFailsCleanly)
{
    wlan_chip_set_socket("/nonexistent/chip.sock");
    EXPECT_EQ(apcmd_cfg_ap(1, "VIN", "12345678"), 0);
    EXPECT_TRUE(logcap::has("ERR:Command sending failed!"));
    EXPECT_EQ(ap_start(), 0);
    wlan_chip_set_socket("");

    fake_chip chip;
    chip.random_answers = true;
    uint32_t before = sysbuf_mem_total();
    // Alternates open and protected set-ups. The results are ignored because random answers may
    // pass or fail; what counts is that the buffer total returns to its starting value, so no path
    // taken keeps a buffer.
    for (int i = 0; i < 200; i++) {
        apcmd_cfg_ap(i & 1, "VIN", "12345678");
        ap_stop();
    }
    EXPECT_EQ(sysbuf_mem_total(), before);
}

}  // namespace
