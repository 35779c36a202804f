// The MCU2 flash flow in-process: the tester runs over the test's loop
// channel, a small bootloader of the test's answers every request (and
// keeps the image), and the timers run on the test's driven clock, so
// retries and time-outs are exact without waiting.
#include <gtest/gtest.h>

#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/list.h"
#include "diagnostics/remote_update/ru_flow.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"

#include "loop_channel.h"

namespace {

// Both ends of the security access start from these bytes: SetUp hands them to the flow through
// ru_set_secret, and boot copies them into its own secret. The keys agree while the two are equal,
// so a test that needs a refused key changes one side.
const uint8_t kSecret[] = {0x10, 0x20, 0x30, 0x40, 0x55};

// ------------------------------------------------------------ packages

struct seg {
    // The load address and data of one segment. package() writes the address and the data's size
    // into the block's table and puts the data itself after that table.
    uint32_t address;
    bytes data;
};
// One file record with its block. type and driver go into the 16-byte record as they stand; cs is
// the stored checksum, whose length the record also carries, so a test can give it a length the
// flow must refuse.
struct pfile {
    uint8_t type;
    uint16_t driver;
    bytes cs;
    std::vector<seg> segs;
};

// Appends the low n bytes of v, lowest first: le(b, 0x03E8, 4) adds E8 03 00 00. Bytes of v above
// n are dropped, so the 2-byte counts in package() must stay below 65536.
void le(bytes &b, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds the package image: an 8-byte header (total size, version, a zero, file count), one
// 16-byte record a file, then the blocks. One file with a 4-byte checksum and one segment of 1000
// bytes gives a block of 4 + 8 + 1000 = 1012 bytes at offset 24, and a total of 1036. Nothing is
// checked here, so the same function also makes the packages that must be refused.
bytes package(const std::vector<pfile> &files, uint8_t version = 1)
{
    bytes blocks;
    bytes recs;
    // Offsets in the records count from the start of the package, so the length of header and
    // records has to be known before the first record is written.
    uint32_t base = 8 + 16 * static_cast<uint32_t>(files.size());
    for (const pfile &f : files) {
        bytes blk = f.cs;
        for (const seg &s : f.segs) {
            le(blk, s.address, 4);
            le(blk, static_cast<uint32_t>(s.data.size()), 4);
        }
        // The data follows in a second pass because a block holds its complete address and size
        // table before the first data byte.
        for (const seg &s : f.segs)
            blk.insert(blk.end(), s.data.begin(), s.data.end());
        recs.push_back(f.type);
        recs.push_back(0);
        le(recs, f.driver, 2);
        // blocks does not hold this file's block yet, so its size is the place where the block
        // will start. Appending blk before this line would make the record point behind its own
        // data.
        le(recs, base + static_cast<uint32_t>(blocks.size()), 4);
        le(recs, static_cast<uint32_t>(blk.size()), 4);
        le(recs, static_cast<uint32_t>(f.segs.size()), 2);
        le(recs, static_cast<uint32_t>(f.cs.size()), 2);
        blocks.insert(blocks.end(), blk.begin(), blk.end());
    }
    bytes out;
    // The total counts the header and records too. The truncated package in the tests has one byte
    // less than this field says.
    le(out, base + static_cast<uint32_t>(blocks.size()), 4);
    out.push_back(version);
    out.push_back(0);
    le(out, static_cast<uint32_t>(files.size()), 2);
    out.insert(out.end(), recs.begin(), recs.end());
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
}

// Test data that depends on its position: pattern(10, 1) starts 01 08 0F. A different salt shifts
// the whole sequence, so segments mixed up with each other show in the image.
bytes pattern(size_t n, int salt)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + salt);
    return b;
}

// An application file with type 0x10 and driver 0xFFFF, the value used here when the package holds
// no driver file. DriverFirstWithoutFingerprintAndErase sets driver to 0 afterwards.
pfile app(std::vector<seg> segs, bytes cs = {0xC0, 0xC1, 0xC2, 0xC3})
{
    return {0x10, 0xFFFF, cs, std::move(segs)};
}

// ------------------------------------------------------------ the bootloader

struct boot {
    // A key is accepted only for a seed of four bytes; the tests with one or eight bytes expect
    // the flow to stop before it sends a key.
    std::vector<uint8_t> seed{0x11, 0x22, 0x33, 0x44};
    bytes secret{kSecret, kSecret + sizeof kSecret};
    bytes max_block{0x20, 0x01, 0x02};  // after 74: length format, maximum
    // The status byte that ends the answer to the erase and to the F0 routine. Zero means success;
    // the answer stays a positive one either way, so the flow has to look at the byte itself.
    uint8_t erase_status = 0, check_status = 0;
    // a request whose first bytes match gets this answer (empty: none)
    std::vector<std::pair<bytes, bytes>> faults;
    // state
    std::map<uint32_t, bytes> image;  // RequestDownload address -> data
    // Set by the last 34. Later 36 requests append to the image entry of this address, whatever
    // their own counter says.
    uint32_t cur_addr = 0;
    // Eight bits wide on purpose: after block 255 it becomes 0, as the counter in the requests
    // must.
    uint8_t expect_seq = 1;
    // The whole erase requests, kept even when erase_status makes the erase fail, so tests can
    // compare the range byte for byte.
    std::vector<bytes> erases;
    // Once true it stays so until fresh() makes a new bootloader. A wrong counter is noted here
    // but the block is still stored and answered, so the flow's result alone would not show it.
    bool bad_seq = false;
    int key_ok = 0;
    // Set by a right key and cleared by each seed request that reaches the switch. While it is
    // false, writes, downloads, blocks and erases get a refusal.
    bool unlocked = false;
    // flash is written only where it was erased; RAM (a flash driver's
    // place) needs no erase. Ranges are [from, to).
    std::vector<std::pair<uint64_t, uint64_t>> erased, ram;
    // End and next free address of the current download. They are 64-bit because a range may end
    // at 2^32: 0xFFFFFF00 + 0x100 would be 0 in 32 bits, and each write there would look out of
    // range.
    uint64_t cur_end = 0, cur_pos = 0;
    int refused_writes = 0;
    // a request that gets its answer only while it is sent again (late)
    bytes late;
    // The answer made for the late request, kept until a request of the same service comes;
    // answer() then moves it to before, and run() delivers it ahead of the current one.
    bytes held;
    std::vector<bytes> before;  // answers that arrive ahead of this one

    // The length is compared first, so a request shorter than the prefix is no match and is not
    // read past its end. An empty prefix matches any request.
    static bool starts(const bytes &d, const bytes &p)
    {
        return d.size() >= p.size() && std::equal(p.begin(), p.end(), d.begin());
    }
    // Reads n bytes, highest first, the opposite order to le(). d must hold at + n bytes, as
    // nothing is checked here, and n may be at most 4.
    static uint32_t be(const bytes &d, size_t at, int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 8) | d[at + i];
        return v;
    }
    // The range must lie inside one single entry. Two erased ranges that touch are not joined, so
    // a download across their border is refused.
    bool writable(uint64_t from, uint64_t to) const
    {
        for (const auto *set : {&erased, &ram})
            for (const auto &r : *set)
                if (from >= r.first && to <= r.second)
                    return true;
        return false;
    }
    // The key is the first 4 of the 16 bytes of an HMAC-MD5 over 01 followed by the seed. With the
    // default seed the input is 01 11 22 33 44. The input buffer has room for a seed of up to
    // eight bytes.
    bytes key_of(const std::vector<uint8_t> &s) const
    {
        uint8_t in[9] = {0x01};
        memcpy(in + 1, s.data(), s.size());
        uint8_t mac[16];
        unsigned ml = 0;
        HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), in, 1 + s.size(), mac,
             &ml);
        return bytes(mac, mac + 4);
    }
    // The answer to d, or nothing (no answer at all).
    bool answer(const bytes &d, bytes &out)
    {
        // Traced with late = 27 01: the first seed request makes 67 01 11 22 33 44, which is held,
        // and the seed turns into EE 22 33 44. The second request puts the held answer into before
        // and returns its own, with the new seed.
        if (!late.empty() && starts(d, late)) {
            // Cleared at the first match so that the delay happens once; otherwise the retry would
            // be held back as well and the flow would never get a seed.
            late.clear();
            if (answer_now(d, out)) {
                // this answer comes during the next send; the next seed
                // is another one
                held = out;
                seed[0] ^= 0xFF;
                return false;
            }
        } else if (!held.empty() && d[0] == held[0] - 0x40) {
            before.push_back(held);
            held.clear();
        }
        return answer_now(d, out);
    }
    bool answer_now(const bytes &d, bytes &out)
    {
        // Faults come before the lock and the switch, and the first match wins. A faulted request
        // therefore changes no state: a faulted erase leaves no erased range, and a faulted 34
        // opens no download.
        for (auto &f : faults)
            if (starts(d, f.first)) {
                out = f.second;
                return !out.empty();
            }
        uint8_t sid = d[0];
        out = {static_cast<uint8_t>(sid + 0x40)};
        // The routine identifier FF 00 marks the erase. The size is tested first because the
        // identifier bytes are read from the request.
        bool erase = sid == 0x31 && d.size() >= 4 && d[2] == 0xFF && d[3] == 0x00;
        // The check routine, 37 and the reset are not in this list, so they are answered even
        // while locked.
        if (!unlocked && (sid == 0x2E || sid == 0x34 || sid == 0x36 || erase)) {
            out = {0x7F, sid, 0x33};
            return true;
        }
        switch (sid) {
        case 0x10:
            // The session is echoed, followed by the timing values of the session answer: 0x0032
            // is 50 ms, and 0x01F4 is 500 steps of 10 ms, that is 5 s.
            out.insert(out.end(), {d[1], 0x00, 0x32, 0x01, 0xF4});
            return true;
        case 0x85:
        case 0x28:
        case 0x11:
            out.push_back(d[1]);
            return true;
        case 0x3E:
            // The top bit of the subfunction asks for no positive answer. The flow's 3E 80 on MCU2
            // therefore gets none, and the flow must go on to the first block without waiting for
            // it.
            if (d.size() > 1 && (d[1] & 0x80))
                return false;
            out.push_back(d[1]);
            return true;
        case 0x27:
            if (d[1] == 0x01) {
                // Asking for a seed locks the bootloader again, so a key sent before it gives no
                // access to what follows.
                unlocked = false;
                out.push_back(0x01);
                out.insert(out.end(), seed.begin(), seed.end());
                return true;
            }
            // The key starts after the service and subfunction bytes and must have exactly the
            // length and value of key_of(). It is compared with the present seed, so a key made
            // from an earlier one fails.
            if (seed.size() == 4 && bytes(d.begin() + 2, d.end()) == key_of(seed)) {
                key_ok++;
                unlocked = true;
                out.push_back(0x02);
                return true;
            }
            out = {0x7F, 0x27, 0x35};
            return true;
        case 0x2E:
            // The data identifier is echoed. The flow compares it, and the failure table has a row
            // for another identifier and one for a cut-off answer.
            out.insert(out.end(), {d[1], d[2]});
            return true;
        case 0x31: {
            // Subfunction and routine identifier come back before the status, which lets the flow
            // tell the erase's answer from the check's.
            out.insert(out.end(), {d[1], d[2], d[3]});
            uint8_t st = 0;
            if (erase) {
                erases.push_back(d);
                // 13 bytes are 31 01 FF 00 44, a 4-byte address and a 4-byte length. The range
                // becomes writable only if the erase succeeds, and its end is summed in 64 bits so
                // that it can reach 2^32. Routines other than the erase and F0 simply answer 0.
                if (d.size() >= 13 && d[4] == 0x44 && erase_status == 0)
                    erased.push_back({be(d, 5, 4), uint64_t{be(d, 5, 4)} + be(d, 9, 4)});
                st = erase_status;
            } else if (d[2] == 0xF0) {
                st = check_status;
            }
            out.push_back(st);
            return true;
        }
        case 0x34:
            // Address and length stand at bytes 3 and 7, behind 34 00 44.
            cur_addr = be(d, 3, 4);
            cur_pos = cur_addr;
            cur_end = uint64_t{cur_addr} + be(d, 7, 4);
            // The whole announced range must be writable before the first block comes. A flow that
            // erases too little is caught here, for the segment it missed, and refused_writes
            // tells the test why.
            if (!writable(cur_pos, cur_end)) {
                refused_writes++;
                out = {0x7F, 0x34, 0x70};
                return true;
            }
            // Makes the entry exist even if no block follows. Data already there is kept, so a
            // second download to the same address would append to the first; fresh() avoids that
            // between table rows.
            image[cur_addr];
            expect_seq = 1;
            out.insert(out.end(), max_block.begin(), max_block.end());
            return true;
        case 0x36:
            if (d[1] != expect_seq)
                bad_seq = true;
            // Two bytes of the request are the service and the counter, the rest is data. More
            // data than the 34 announced is refused without storing it.
            if (cur_pos + (d.size() - 2) > cur_end) {
                refused_writes++;
                out = {0x7F, 0x36, 0x71};
                return true;
            }
            cur_pos += d.size() - 2;
            expect_seq++;
            image[cur_addr].insert(image[cur_addr].end(), d.begin() + 2, d.end());
            out.push_back(d[1]);
            return true;
        // The end of the transfer is accepted even if fewer bytes came than announced; the tests
        // find missing data by comparing the image.
        case 0x37:
            return true;
        default:
            out = {0x7F, sid, 0x11};
            return true;
        }
    }
};

// ------------------------------------------------------------ fixture

rtu_modinfo fmod_info = {"fmod", {nullptr, nullptr, nullptr, nullptr, nullptr}};
// Results live in globals because the finished notifier is a plain function without a pointer to
// the fixture. run() loops while this count is 0, and tests expect 1 to show that the end was
// reported once.
int g_results;
// fresh() leaves this value alone, so in a table it still holds the previous row's result until
// the flow ends. Check g_results as well before trusting it.
int g_last_result;

void on_flow_finished(rtu_module *, int result)
{
    g_results++;
    g_last_result = result;
}

// Each test gets a tester, an initialised flow and a new bootloader. start() writes a package and
// begins the update; its first request then waits in g_sent until run() passes it to peer and
// feeds the answers back through MCU2's channel.
class Flow : public ::testing::Test {
protected:
    rtu_module *mod = nullptr;
    vclock clk;
    boot peer;
    std::string path;
    // Index of the first entry of g_sent that run() has not handled. It must return to 0 when
    // g_sent is cleared after a run, or run() would pass over the new requests.
    size_t seen = 0;

    // The tester is set up before the flow, and the flow's wait timer is watched after ru_init. A
    // test that rebuilds the tester has to repeat these steps, with the notifier and the secret,
    // in this order.
    void SetUp() override
    {
        mod = loop_module_setup(&fmod_info, "fm");
        ASSERT_TRUE(mod);
        g_results = 0;
        g_last_result = -1;
        path = rt_dir() + "/mcu2.bin";
        ASSERT_EQ(0, init_tester(NOT_SUPPORT));
        ASSERT_EQ(0, ru_init(mod));
        ru_register_finished_notifier(on_flow_finished);
        ru_set_secret(kSecret, sizeof kSecret);
        clk.watch(ru_wait_timer());
    }
    // The flow is shut down before the tester it sends through. Tests may end with an update still
    // running, as the first one does.
    void TearDown() override
    {
        ru_shutdown();
        tester_destroy();
    }

    // The timers of the tester join the driven clock only if the set-up worked. pending and
    // pending_timeout choose how 7F xx 78 answers are treated.
    int init_tester(int pending, double pending_timeout = 0)
    {
        int r = loop_mcu2_tester(mod, pending, pending_timeout);
        if (r == 0)
            clk.watch_tester();
        return r;
    }

    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // flow opens a complete file. An older package at the same path is replaced.
    void write(const bytes &b)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    // Lets the bootloader answer everything sent, and time pass while
    // nothing is sent, until the flow has ended; each() runs at every step.
    void run(double max_time = 600, const std::function<void()> &each = [] {})
    {
        // The limit is in seconds of the driven clock. If it runs out, run() just returns with
        // g_results still 0, so the caller has to check the count.
        double end = clk.now + max_time;
        while (g_results == 0 && clk.now < end) {
            each();
            if (seen < g_sent.size()) {
                // seen moves on before the answer is delivered, since an answer can make the flow
                // send its next request, which is then added to g_sent and handled on the next
                // pass.
                sent s = g_sent[seen++];
                bytes out;
                // Frames of other nodes, such as the functional TesterPresent or a client's
                // request, are used up here without an answer.
                if (s.node == "MCU2") {
                    bool now = peer.answer(s.data, out);
                    diag_node *n = tester_find_node("MCU2");
                    // Held answers go in first: to the flow they look like the answer to the
                    // request just sent, and the real answer comes second.
                    for (const bytes &b : peer.before)
                        tester_receive_response(n->channel, b.data(), static_cast<int>(b.size()));
                    peer.before.clear();
                    if (now)
                        tester_receive_response(n->channel, out.data(),
                                                static_cast<int>(out.size()));
                }
                clk.sync();
                continue;
            }
            // Time moves only when everything sent has been handled, so an answered request never
            // runs into its time-out, and an unanswered one waits in steps of 50 ms.
            clk.advance(0.05);
        }
    }
    // The next case of a table: nothing sent, no result, a new bootloader.
    void fresh()
    {
        g_sent.clear();
        seen = 0;
        g_results = 0;
        // This also drops the faults, the erased ranges and the unlocked state and restores the
        // default secret. A row's changes to peer must therefore come after fresh() and before
        // run().
        peer = boot{};
    }
    // Returns what ru_start_update returned: 0 when the flow has begun, -1 when it was refused. No
    // answer is given yet, so a test can act while the first request is open.
    int start(const bytes &pkg)
    {
        write(pkg);
        int r = ru_start_update("MCU2", path.c_str());
        clk.sync();
        return r;
    }
    // The requests the node was sent (TesterPresent of the functional node
    // left out), as their first bytes.
    std::vector<bytes> heads(size_t n = 2) const
    {
        // Requests shorter than n are kept whole, which is why 37 stands alone in the expected
        // lists.
        std::vector<bytes> v;
        for (const sent &s : g_sent)
            if (s.node == "MCU2")
                v.emplace_back(s.data.begin(), s.data.begin() + std::min(n, s.data.size()));
        return v;
    }
    // A client's request on node, sent again and again as the flow runs:
    // sent (and cancelled at once) or refused, each counted.
    void client_asks(const char *node, diag_request *r, int &sent_ok, int &refused)
    {
        // (bounded: a client's frame that went out is one more for run())
        if (sent_ok + refused > 5000)
            return;
        // A request that went out is cancelled at once, so the client's node is free again and a
        // later refusal comes from the running flow and not from the client's own open request.
        if (tester_send_request(node, r) == 0) {
            sent_ok++;
            tester_cancel_request(node, r);
        } else {
            refused++;
        }
        clk.sync();
    }
    // The complete 36 requests in the order sent. Index 0 has counter 1, and the data length is
    // the size less 2.
    std::vector<bytes> blocks() const
    {
        std::vector<bytes> v;
        for (const sent &s : g_sent)
            if (s.node == "MCU2" && s.data[0] == 0x36)
                v.push_back(s.data);
        return v;
    }
};

// ------------------------------------------------------------ main paths

TEST_F(Flow, OneApplicationGoesThroughTheWholeSequence)
{
    // 1000 bytes are three full blocks of 256 and a rest of 232, so with the two leading bytes the
    // last request has 234.
    bytes data = pattern(1000, 3);
    ASSERT_EQ(0, start(package({app({{0x00010000, data}})})));
    EXPECT_TRUE(ru_flow_running());
    run();
    ASSERT_EQ(1, g_results);
    EXPECT_EQ(0, g_last_result);
    EXPECT_FALSE(ru_flow_running());
    // The order is the point of this test: session and security access first, then fingerprint and
    // erase, the download, two closing routines and the reset. MCU2's own 3E 80 comes after the
    // download is accepted and before the first block.
    std::vector<bytes> want = {{0x10, 0x03}, {0x85, 0x02}, {0x28, 0x03}, {0x10, 0x02},
                               {0x27, 0x01}, {0x27, 0x02}, {0x2E, 0xF1}, {0x31, 0x01},
                               {0x34, 0x00}, {0x3E, 0x80}, {0x36, 0x01}, {0x36, 0x02},
                               {0x36, 0x03}, {0x36, 0x04}, {0x37},       {0x31, 0x01},
                               {0x31, 0x01}, {0x11, 0x01}};
    EXPECT_EQ(want, heads());
    // a maximum of 258 gives 256 data bytes a block
    auto b = blocks();
    ASSERT_EQ(4u, b.size());
    EXPECT_EQ(258u, b[0].size());
    EXPECT_EQ(234u, b[3].size());
    EXPECT_FALSE(peer.bad_seq);
    EXPECT_EQ(data, peer.image[0x00010000]);
    EXPECT_EQ(1, peer.key_ok);
    EXPECT_EQ(0, peer.refused_writes);
    // the fingerprint, the download and the checksum (last stored byte first)
    for (const sent &s : g_sent) {
        if (s.node != "MCU2")
            continue;
        if (s.data[0] == 0x2E) {
            EXPECT_EQ((bytes{0x2E, 0xF1, 0x5A, 0x17, 0x05, 0x04, 'T', 'B', 'O', 'X', '0', '1'}),
                      s.data);
        }
        if (s.data[0] == 0x34) {
            EXPECT_EQ((bytes{0x34, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8}),
                      s.data);
        }
        if (s.data[0] == 0x31 && s.data[2] == 0xF0) {
            EXPECT_EQ((bytes{0x31, 0x01, 0xF0, 0x01, 0xC3, 0xC2, 0xC1, 0xC0}), s.data);
        }
        if (s.data[0] == 0x31 && s.data[2] == 0xFF && s.data[3] == 0x00) {
            EXPECT_EQ((bytes{0x31, 0x01, 0xFF, 0x00, 0x44, 0, 1, 0, 0, 0, 0, 0x03, 0xE8}),
                      s.data);
        }
    }
    // TesterPresent on the functional node from the security access to the erase
    int tp = 0;
    for (const sent &s : g_sent)
        if (s.node == "FUNC" && s.data[0] == 0x3E)
            tp++;
    EXPECT_GE(tp, 1);
    // An empty node here means the flow has stopped its periodic TesterPresent; left running, it
    // would keep the functional node busy after the update.
    EXPECT_EQ(nullptr, g_tester->present_request.node);
    // the package is closed: it can be flashed again at once
    EXPECT_EQ(0, start(package({app({{0x00010000, data}})})));
}

TEST_F(Flow, DriverFirstWithoutFingerprintAndErase)
{
    // The driver goes to 0x2000, which is listed as RAM below, so its download is accepted without
    // an erase.
    pfile drv{0x01, 0, {0xD0, 0xD1, 0xD2, 0xD3}, {{0x2000, pattern(40, 1)}}};
    pfile ap = app({{0x8000, pattern(60, 2)}});
    ap.driver = 0;
    peer.ram = {{0x2000, 0x2000 + 40}};
    ASSERT_EQ(0, start(package({drv, ap})));
    run();
    EXPECT_EQ(0, g_last_result);
    // The first download, transfer and check belong to the driver. 2E and the erase come after
    // them, right before the application's download, so the driver is in place when flash is first
    // touched.
    std::vector<bytes> want = {{0x10, 0x03}, {0x85, 0x02}, {0x28, 0x03}, {0x10, 0x02},
                               {0x27, 0x01}, {0x27, 0x02}, {0x34, 0x00}, {0x3E, 0x80},
                               {0x36, 0x01}, {0x37},       {0x31, 0x01}, {0x2E, 0xF1},
                               {0x31, 0x01}, {0x34, 0x00}, {0x3E, 0x80}, {0x36, 0x01},
                               {0x37},       {0x31, 0x01}, {0x31, 0x01}, {0x11, 0x01}};
    EXPECT_EQ(want, heads());
    EXPECT_EQ(pattern(40, 1), peer.image[0x2000]);
    EXPECT_EQ(pattern(60, 2), peer.image[0x8000]);
    // One erase for two files: the driver caused none.
    ASSERT_EQ(1u, peer.erases.size());
    EXPECT_EQ(0, peer.refused_writes);
}

TEST_F(Flow, SegmentsEachGetTheirDownloadAndOneEraseCoversThem)
{
    // The last segment ends at 0x7000 + 30 = 0x701E. Less the start 0x1000 that is a length of
    // 0x601E, gaps included.
    ASSERT_EQ(0, start(package({app({{0x1000, pattern(10, 1)},
                                      {0x3000, pattern(20, 2)},
                                      {0x7000, pattern(30, 3)}},
                                     {0xA1, 0xA2})})));
    run();
    EXPECT_EQ(0, g_last_result);
    ASSERT_EQ(1u, peer.erases.size());
    // from the start of the first segment to the end of the last: no
    // segment is written where nothing was erased
    EXPECT_EQ((bytes{0x31, 0x01, 0xFF, 0x00, 0x44, 0, 0, 0x10, 0, 0, 0, 0x60, 0x1E}),
              peer.erases[0]);
    EXPECT_EQ(0, peer.refused_writes);
    EXPECT_EQ(pattern(10, 1), peer.image[0x1000]);
    EXPECT_EQ(pattern(20, 2), peer.image[0x3000]);
    EXPECT_EQ(pattern(30, 3), peer.image[0x7000]);
    int downloads = 0;
    // One 34 is expected for each segment, although the erase was shared.
    for (auto &h : heads(1))
        downloads += h[0] == 0x34;
    EXPECT_EQ(3, downloads);
    // a 2-byte checksum goes out zero-filled, reversed
    for (const sent &s : g_sent)
        if (s.data[0] == 0x31 && s.data[2] == 0xF0) {
            EXPECT_EQ((bytes{0x31, 0x01, 0xF0, 0x01, 0x00, 0x00, 0xA2, 0xA1}), s.data);
        }
}

TEST_F(Flow, TheEraseRangeCoversEveryByteOfEverySegment)
{
    // The second row lists the higher segment first, so the range must come from the lowest start
    // and the highest end, not from the first and last entry. The third ends exactly at 2^32,
    // where an end kept in 32 bits would be 0 while the length must still be 0x100.
    struct row {
        const char *name;
        std::vector<seg> segs;
        uint32_t from, length;
    } rows[] = {
        {"one segment", {{0x00010000, pattern(1000, 1)}}, 0x00010000, 1000},
        {"out of order", {{0x7000, pattern(30, 3)}, {0x1000, pattern(10, 1)}}, 0x1000, 0x601E},
        {"up to the top", {{0xFFFFFF00, pattern(0x100, 2)}}, 0xFFFFFF00, 0x100},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        fresh();
        ASSERT_EQ(0, start(package({app(w.segs)})));
        run();
        EXPECT_EQ(0, g_last_result);
        ASSERT_EQ(1u, peer.erases.size());
        // Address and length go out highest byte first, four bytes each, as the 0x44 before them
        // says.
        bytes want = {0x31, 0x01, 0xFF, 0x00, 0x44};
        for (uint32_t v : {w.from, w.length})
            for (int i = 3; i >= 0; i--)
                want.push_back(static_cast<uint8_t>(v >> (8 * i)));
        EXPECT_EQ(want, peer.erases[0]);
        EXPECT_EQ(0, peer.refused_writes);
        for (const seg &x : w.segs)
            EXPECT_EQ(x.data, peer.image[x.address]);
    }
}

TEST_F(Flow, BlockSizeFromTheMaximumBlockLengthField)
{
    // The high half of the first byte counts the length bytes, and two bytes of the maximum go to
    // service and counter: 0x80 gives 128 - 2 = 126. No length bytes, five of them, or a maximum
    // of 2 that leaves no room for data fall back to 512. 65537 is cut to 4095, giving 4093.
    struct row {
        bytes field;
        size_t data_per_block;
    } rows[] = {
        {{0x10, 0x80}, 126},
        {{0x20, 0x01, 0x02}, 256},
        {{0x40, 0x00, 0x01, 0x00, 0x01}, 4093},  // 65537: ISO-TP's limit
        {{0x00, 0x10}, 512},
        {{0x50, 0, 0, 0, 1, 2}, 512},
        {{0x10, 0x02}, 512},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.data_per_block);
        fresh();
        peer.max_block = w.field;
        // 5000 bytes are more than the largest block in the table, so the first block is a full
        // one in each row.
        ASSERT_EQ(0, start(package({app({{0x100, pattern(5000, 9)}})})));
        run();
        EXPECT_EQ(0, g_last_result);
        auto b = blocks();
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(w.data_per_block + 2, b[0].size());
        EXPECT_EQ(pattern(5000, 9), peer.image[0x100]);
        EXPECT_FALSE(peer.bad_seq);
    }
}

TEST_F(Flow, TesterPresentEveryEightBlocksAndCountersWrap)
{
    // A maximum of 3 less the two leading bytes leaves one data byte, so 300 bytes need 300
    // blocks, enough to pass the counter's end at 255.
    peer.max_block = {0x10, 0x03};  // one data byte a block
    ASSERT_EQ(0, start(package({app({{0x100, pattern(300, 4)}})})));
    run();
    EXPECT_EQ(0, g_last_result);
    auto h = heads();
    // The first 3E 80 comes before any block, then after blocks 8 and 16, so the expected entries
    // are 0, 8 and 16.
    std::vector<size_t> tp_after;  // blocks sent before each 3E 80
    size_t nblocks = 0;
    for (auto &x : h) {
        if (x[0] == 0x36)
            nblocks++;
        if (x == bytes{0x3E, 0x80})
            tp_after.push_back(nblocks);
    }
    EXPECT_EQ(300u, nblocks);
    ASSERT_GE(tp_after.size(), 3u);
    EXPECT_EQ(0u, tp_after[0]);
    EXPECT_EQ(8u, tp_after[1]);
    EXPECT_EQ(16u, tp_after[2]);
    auto b = blocks();
    // Index 254 is the 255th block. The counter starts at 1 but goes on with 0 after 0xFF;
    // restarting at 1 would set bad_seq and put the bootloader out of step.
    EXPECT_EQ(0xFF, b[254][1]);
    EXPECT_EQ(0x00, b[255][1]);
    EXPECT_EQ(0x01, b[256][1]);
    EXPECT_EQ(pattern(300, 4), peer.image[0x100]);
}

// ------------------------------------------------------------ failures

TEST_F(Flow, FailuresEndTheFlowWithTheirResult)
{
    // A refusal ends the flow with its own code, such as 0x35 or 0x72. 256 means that no fitting
    // answer came in time, which includes answers that echo another request. 259 stands for an
    // answer that fits but cannot be used: a non-zero status or a seed of the wrong length. last
    // shows that nothing else, not even a reset, is sent after the failure.
    struct row {
        const char *name;
        std::function<void(boot &)> fault;
        int result;
        bytes last;  // the last request the node saw
    } rows[] = {
        {"key refused", [](boot &b) { b.faults.push_back({{0x27, 0x02}, {0x7F, 0x27, 0x35}}); },
         0x35, {0x27, 0x02}},
        {"wrong secret", [](boot &b) { b.secret = {1, 2, 3}; }, 0x35, {0x27, 0x02}},
        {"no answer to 10 03", [](boot &b) { b.faults.push_back({{0x10, 0x03}, {}}); }, 256,
         {0x10, 0x03}},
        {"erase status 1", [](boot &b) { b.erase_status = 1; }, 259, {0x31, 0x01}},
        {"check status 1", [](boot &b) { b.check_status = 1; }, 259, {0x31, 0x01}},
        {"one-byte seed", [](boot &b) { b.seed = {0x42}; }, 259, {0x27, 0x01}},
        {"eight-byte seed", [](boot &b) { b.seed = {1, 2, 3, 4, 5, 6, 7, 8}; }, 259,
         {0x27, 0x01}},
        {"seed answer too short", [](boot &b) { b.faults.push_back({{0x27, 0x01}, {0x67}}); },
         259, {0x27, 0x01}},
        {"transfer refused",
         [](boot &b) { b.faults.push_back({{0x36}, {0x7F, 0x36, 0x72}}); }, 0x72, {0x36, 0x01}},
        {"reset refused", [](boot &b) { b.faults.push_back({{0x11}, {0x7F, 0x11, 0x22}}); },
         0x22, {0x11, 0x01}},
        {"reset unanswered", [](boot &b) { b.faults.push_back({{0x11}, {}}); }, 256,
         {0x11, 0x01}},
        {"wrong answer to the session", [](boot &b) { b.faults.push_back({{0x10, 0x03},
                                                                         {0x62, 0x01}}); },
         256, {0x10, 0x03}},
        // answers of the request's service that echo another request
        {"another session's answer",
         [](boot &b) { b.faults.push_back({{0x10, 0x03}, {0x50, 0x02, 0, 0x32, 1, 0xF4}}); },
         256, {0x10, 0x03}},
        {"the erase's answer to the check",
         [](boot &b) { b.faults.push_back({{0x31, 0x01, 0xF0}, {0x71, 0x01, 0xFF, 0x00, 0}}); },
         256, {0x31, 0x01}},
        {"the key's answer to the seed",
         [](boot &b) { b.faults.push_back({{0x27, 0x01}, {0x67, 0x02}}); }, 256, {0x27, 0x01}},
        // a block's answer is its own only with its counter, a write's with
        // its data identifier
        {"another block's answer",
         [](boot &b) { b.faults.push_back({{0x36, 0x01}, {0x76, 0x02}}); }, 256, {0x36, 0x01}},
        {"a block's answer without its counter",
         [](boot &b) { b.faults.push_back({{0x36}, {0x76}}); }, 256, {0x36, 0x01}},
        {"another identifier's write answer",
         [](boot &b) { b.faults.push_back({{0x2E}, {0x6E, 0xF1, 0x90}}); }, 256, {0x2E, 0xF1}},
        {"a write's answer without its identifier",
         [](boot &b) { b.faults.push_back({{0x2E}, {0x6E, 0xF1}}); }, 256, {0x2E, 0xF1}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        fresh();
        w.fault(peer);
        // 700 bytes make three blocks, so a flow that went on after a refused or unanswered first
        // block would end with another request than 36 01.
        ASSERT_EQ(0, start(package({app({{0x100, pattern(700, 5)}})})));
        run();
        ASSERT_EQ(1, g_results);
        EXPECT_EQ(w.result, g_last_result);
        auto h = heads();
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(w.last, h.back());
        // The periodic TesterPresent must stop on a failure just as on success.
        EXPECT_EQ(nullptr, g_tester->present_request.node);
        EXPECT_FALSE(ru_flow_running());
    }
}

// A client's link on the node's functional node: from the flow's start to
// its end nothing of the client's goes out there, not even while the flow
// waits to send again; before and after it does. The flow's own
// TesterPresent goes out there all the same.
TEST_F(Flow, NoClientRequestGoesOutOnTheFunctionalNodeWhileTheFlowRuns)
{
    isotp_logical_channel_par p{};
    p.txid = 0x800;
    diag_timer_par tp = {0, 1.0, 8.0, 4.8, 0};
    diag_node *d = tester_add_phys_node("D", "loop", &p, sizeof p, &tp, tester_find_node("FUNC"));
    ASSERT_TRUE(d);
    // The client's timer joins the driven clock too, as it belongs to a node added after the
    // fixture's watch.
    clk.watch(d->timer);
    // The request keeps pointers to data, exp and the struct itself, so all of them live here
    // together until the test ends. finished is a plain function and finds its counter through
    // usr_data.
    struct client {
        diag_request r{};
        bytes data{0x36, 0x01, 0x00};
        diag_exp_response_list exp{};
        int finished = 0;
    } c;
    diag_exp_add(&c.exp, d->id);
    // With this flag the request for D goes out on FUNC, the node D was added with. That is the
    // node the flow uses for its TesterPresent.
    c.r.flags = DIAG_REQ_FUNCTIONAL;
    c.r.srv_id = 0x36;
    c.r.request_len = 3;
    c.r.request_data = c.data.data();
    c.r.exp_resp = &c.exp;
    c.r.usr_data = &c;
    c.r.finished = [](diag_response *resp, int) {
        static_cast<client *>(resp->request->usr_data)->finished++;
    };
    int sent_ok = 0, refused = 0;
    auto ask = [&] {
        client_asks("D", &c.r, sent_ok, refused);
    };
    // What FUNC sent apart from 3E 80, which is the flow's own frame there.
    auto client_frames = [] {
        int n = 0;
        for (const sent &s : g_sent)
            n += s.node == "FUNC" && s.data != bytes{0x3E, 0x80};
        return n;
    };
    ask();
    EXPECT_EQ(1, sent_ok);
    g_sent.clear();
    // the first send fails: the flow waits 0.1 s to send again, MCU2 idle
    g_fail_send = true;
    ASSERT_EQ(0, start(package({app({{0x100, pattern(2000, 3)}})})));
    g_fail_send = false;
    ASSERT_EQ(nullptr, tester_find_node("MCU2")->wait_resp);
    ask();
    run(600, ask);
    ASSERT_EQ(1, g_results);
    EXPECT_EQ(0, g_last_result);
    EXPECT_EQ(pattern(2000, 3), peer.image[0x100]);
    EXPECT_FALSE(peer.bad_seq);
    EXPECT_EQ(1, sent_ok);
    // Shows that the client really kept asking during the run; with no attempts, the zero frames
    // checked next would prove nothing.
    EXPECT_GT(refused, 10);
    EXPECT_EQ(0, client_frames());
    bool present = false;
    for (const sent &s : g_sent)
        present = present || (s.node == "FUNC" && s.data == bytes{0x3E, 0x80});
    EXPECT_TRUE(present);
    // The flow has ended, so the same request must go out again: the block may not outlast the
    // update.
    ask();
    EXPECT_EQ(2, sent_ok);
    EXPECT_EQ(1, client_frames());
}

// A client's link on "ext_isotp", whose every request MCU2 routes (a
// physical one announced on MCU2's own link first): from the flow's start to
// its end none of its requests goes out, physical or functional; before and
// after they do.
TEST_F(Flow, NoRequestMCU2RoutesGoesOutWhileTheFlowRuns)
{
    // A second channel type with the same loop operations, so frames of its nodes are recorded in
    // g_sent like the others.
    ASSERT_EQ(0, channel_register_type("ext_isotp", &loop_ops));
    diag_channel_conf ext{const_cast<char *>("ext_isotp"), nullptr, 0};
    ASSERT_EQ(0, channel_init(&ext, mod));
    struct row {
        const char *name;
        uint16_t flags;
    } rows[] = {{"physical", 0}, {"functional", DIAG_REQ_FUNCTIONAL}};
    // Both rows use the same request on D; the flag decides whether it leaves by D or by its
    // functional node X, and client_frames counts either.
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        fresh();
        isotp_logical_channel_par p{};
        diag_timer_par tp = {0, 1.0, 8.0, 4.8, 0};
        p.txid = 0x900;
        diag_node *x = tester_add_func_node("X", "ext_isotp", &p, sizeof p, &tp);
        p.txid = 0x800;
        diag_node *d = x ? tester_add_phys_node("D", "ext_isotp", &p, sizeof p, &tp, x) : nullptr;
        ASSERT_TRUE(d);
        bytes data{0x11, 0x01};
        diag_request r{};
        r.flags = w.flags;
        r.srv_id = 0x11;
        r.request_len = 2;
        r.request_data = data.data();
        r.finished = [](diag_response *, int) {};
        int sent_ok = 0, refused = 0;
        auto ask = [&] { client_asks("D", &r, sent_ok, refused); };
        auto client_frames = [] {
            int n = 0;
            for (const sent &s : g_sent)
                n += s.node == "D" || s.node == "X";
            return n;
        };
        ask();
        EXPECT_EQ(1, sent_ok);
        g_sent.clear();
        ASSERT_EQ(0, start(package({app({{0x100, pattern(2000, 3)}})})));
        ask();
        run(600, ask);
        ASSERT_EQ(1, g_results);
        EXPECT_EQ(0, g_last_result);
        EXPECT_EQ(pattern(2000, 3), peer.image[0x100]);
        EXPECT_EQ(1, sent_ok);
        EXPECT_GT(refused, 10);
        EXPECT_EQ(0, client_frames());
        ask();
        EXPECT_EQ(2, sent_ok);
        EXPECT_EQ(1, client_frames());
        // D is removed before X because it refers to X as its functional node. Both must be gone
        // before the next row adds nodes of the same names.
        tester_remove_phys_node(d);
        EXPECT_TRUE(tester_remove_func_node(x));
    }
}

TEST_F(Flow, ThreeSendsOfASessionRequestWithoutAnswer)
{
    peer.faults.push_back({{0x10, 0x03}, {}});
    ASSERT_EQ(0, start(package({app({{0x100, pattern(10, 5)}})})));
    run();
    EXPECT_EQ(256, g_last_result);
    // The first send and two retries, each after a time-out, and nothing behind them.
    EXPECT_EQ(3u, heads().size());
}

TEST_F(Flow, ALateSeedIsNotTakenForTheKeysAnswer)
{
    // the first 27 01 is answered only while it is sent again: its late seed
    // is taken for the retry's, and the retry's own seed arrives while the
    // key waits; the bootloader then knows the new seed only
    peer.late = {0x27, 0x01};
    ASSERT_EQ(0, start(package({app({{0x100, pattern(64, 5)}})})));
    run();
    ASSERT_EQ(1, g_results);
    // the key of the old seed, refused: not a flow that went on unlocked
    EXPECT_EQ(0x35, g_last_result);
    EXPECT_EQ((bytes{0x27, 0x02}), heads().back());
    EXPECT_EQ(0, peer.key_ok);
    // The retry's own seed, 67 01, came while 27 02 was waiting. It has the right service but the
    // wrong subfunction, so it is dropped; taken as the key's answer, it would have let the flow
    // go on while locked.
    EXPECT_EQ(1, rt_log_count("answer of service 27 is not its request's: dropped."));
}

TEST_F(Flow, NoSecretNoKey)
{
    // The seed itself is good here. Without a secret no key can be made, so 27 01 stays the last
    // request and the result is 259 as for an unusable seed.
    ru_set_secret(nullptr, 0);
    ASSERT_EQ(0, start(package({app({{0x100, pattern(10, 5)}})})));
    run();
    EXPECT_EQ(259, g_last_result);
    EXPECT_EQ((bytes{0x27, 0x01}), heads().back());
    EXPECT_GE(rt_log_count("Do NOT get a valid key."), 1);
}

TEST_F(Flow, RefusedSendsAreRetriedThenReported)
{
    g_fail_send = true;
    // the first send is refused: the flow starts and tries again 0.1 s later
    ASSERT_EQ(0, start(package({app({{0x100, pattern(10, 5)}})})));
    int before = rt_log_count("Remote Update Send Request[10]");
    EXPECT_EQ(1, before);
    // Just short of the 0.1 s wait, so no result yet. The next second of clock time covers the
    // remaining tries.
    clk.advance(0.099);
    EXPECT_EQ(0, g_results);
    clk.advance(1.0);
    ASSERT_EQ(1, g_results);
    // 261 tells a request that could not be sent from one that got no answer, which gives 256.
    // Three tries are logged in both the count and the wait.
    EXPECT_EQ(261, g_last_result);
    EXPECT_EQ(3, rt_log_count("Remote Update Send Request[10]"));
}

TEST_F(Flow, ABadPackageSendsNothing)
{
    // 100 bytes: header 8, record 16, checksum 4, table 8, data 64. The damaged copies below
    // change this package in one respect, so a refusal has one cause.
    bytes good = package({app({{0x100, pattern(64, 5)}})});
    bytes v2 = package({app({{0x100, pattern(64, 5)}})}, 2);
    bytes truncated(good.begin(), good.end() - 1);
    bytes no_files = package({});
    bytes drivers_only = package({{0x01, 0, {}, {{0x100, pattern(8, 1)}}}});
    bytes cs5 = package({app({{0x100, pattern(8, 1)}}, {1, 2, 3, 4, 5})});
    bytes empty_seg = package({app({{0x100, {}}, {0x200, pattern(8, 1)}})});
    bytes no_segs = package({app({})});
    bytes rec_out = good;
    // The record starts at 8 and its offset field at 8 + 4. The low byte becomes 240 in a package
    // of 100 bytes.
    rec_out[8 + 4] = 0xF0;  // the file's offset beyond the package
    bytes size_wrap = good;
    // 0xFFFFFFF0 + 32 is 0x100000010, 16 bytes beyond the 32-bit address range.
    bytes past_4g = package({app({{0xFFFFFFF0, pattern(32, 1)}})});
    rec_out[8 + 11] = 0xFF;
    // The size becomes 0xFFFFFFFF. Added to the offset 24 in 32 bits that gives 23, which looks
    // well inside the package, so the bounds check must not wrap.
    size_wrap[8 + 8] = 0xFF;  // offset + size past 2^32
    size_wrap[8 + 9] = 0xFF;
    size_wrap[8 + 10] = 0xFF;
    size_wrap[8 + 11] = 0xFF;
    struct row {
        const char *name;
        bytes pkg;
    } rows[] = {
        {"version 2", v2},       {"truncated data", truncated}, {"header only", bytes(good.begin(), good.begin() + 8)},
        {"short header", {1, 2, 3}}, {"no files", no_files}, {"drivers only", drivers_only},
        {"checksum of 5", cs5},  {"empty segment", empty_seg},   {"no segments", no_segs},
        {"record outside", rec_out}, {"size wraps", size_wrap}, {"empty file", {}},
        {"segment past 4 GiB", past_4g},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        g_sent.clear();
        // The log keeps growing over the rows, so each one compares with the count before it.
        int before = rt_log_count("The remote update file is invalid.");
        EXPECT_EQ(-1, start(w.pkg));
        EXPECT_TRUE(g_sent.empty());
        EXPECT_FALSE(ru_flow_running());
        EXPECT_EQ(before + 1, rt_log_count("The remote update file is invalid."));
    }
    // A refused start is reported by its return value alone; the finished notifier is not called.
    EXPECT_EQ(0, g_results);
    // missing, a FIFO (never blocks), another node
    EXPECT_EQ(-1, ru_start_update("MCU2", (rt_dir() + "/none.bin").c_str()));
    std::string fifo = rt_dir() + "/fifo.bin";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(-1, ru_start_update("MCU2", fifo.c_str()));
    // A valid package is put in place first, so the node name is the sole reason for the next two
    // refusals.
    write(good);
    EXPECT_EQ(-1, ru_start_update("MCU3", path.c_str()));
    EXPECT_EQ(-1, ru_start_update(nullptr, path.c_str()));
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(0, g_results);
}

TEST_F(Flow, ASecondUpdateIsRefusedWhileOneRuns)
{
    bytes pkg = package({app({{0x100, pattern(64, 5)}})});
    ASSERT_EQ(0, start(pkg));
    // The first request is still open. The refusal must leave the running update alone, which then
    // ends with 0 and one report.
    EXPECT_EQ(-1, ru_start_update("MCU2", path.c_str()));
    EXPECT_GE(rt_log_count("The Node[MCU2] is updating"), 1);
    run();
    EXPECT_EQ(1, g_results);
    EXPECT_EQ(0, g_last_result);
}

TEST_F(Flow, PendingAnswersAtTheEraseFollowThePendingType)
{
    // Without support for pending answers, 0x78 is an ordinary refusal and becomes the result. In
    // the other two modes the flow keeps waiting and ends with 256, after the pending time-out of
    // 3 s or the node's own.
    struct row {
        int type;
        double timeout;
        int result;
    } rows[] = {{NOT_SUPPORT, 0, 0x78}, {TIMEOUT_SUPPORT, 3.0, 256}, {UNLIMIT_SUPPORT, 0, 256}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.type);
        // The pending type is given when the tester is made, so both layers are taken down and
        // built again for each row.
        ru_shutdown();
        tester_destroy();
        // The tracks belong to timers of the tester and flow just shut down. They are cleared
        // before the new timers are watched.
        clk.tracks.clear();
        ASSERT_EQ(0, init_tester(w.type, w.timeout));
        ASSERT_EQ(0, ru_init(mod));
        ru_register_finished_notifier(on_flow_finished);
        ru_set_secret(kSecret, sizeof kSecret);
        clk.watch(ru_wait_timer());
        fresh();
        // the erase only ever answers "pending"
        peer.faults.push_back({{0x31, 0x01, 0xFF, 0x00}, {0x7F, 0x31, 0x78}});
        ASSERT_EQ(0, start(package({app({{0x100, pattern(64, 5)}})})));
        run(20);
        if (w.type == UNLIMIT_SUPPORT) {
            // only the P2* time-out of a silent node ends it
            EXPECT_EQ(1, g_results);
        }
        ASSERT_EQ(1, g_results);
        EXPECT_EQ(w.result, g_last_result);
    }
}

TEST_F(Flow, StrayAnswersChangeNothing)
{
    diag_node *n = tester_find_node("MCU2");
    // An empty frame, a refusal and a session answer cut to one byte, and two complete answers to
    // requests that are not open.
    const bytes stray[] = {{}, {0x7F}, {0x50}, {0x71, 0x01, 0xFF, 0x00, 0x00}, {0x76, 0x01}};
    // before any flow, and between the requests of one
    for (const bytes &b : stray)
        tester_receive_response(n->channel, b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(0, g_results);
    ASSERT_EQ(0, start(package({app({{0x100, pattern(64, 5)}})})));
    // These arrive while 10 03 is waiting. The lone 0x50 has the right service but lacks the
    // session, so it must not count as the answer, and the lone 0x7F must not count as a refusal.
    for (const bytes &b : stray)
        tester_receive_response(n->channel, b.data(), static_cast<int>(b.size()));
    run();
    ASSERT_EQ(1, g_results);
    EXPECT_EQ(0, g_last_result);
    EXPECT_EQ(pattern(64, 5), peer.image[0x100]);
    for (const bytes &b : stray)
        tester_receive_response(n->channel, b.data(), static_cast<int>(b.size()));
    // After the end, a late answer may not report a second result.
    EXPECT_EQ(1, g_results);
}

}  // namespace
