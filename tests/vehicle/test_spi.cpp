// The SPI link proc in-process: its two devices are stood for by a file
// (MCU2's frames in) and a pipe (the answers out), so the frame checks, the answers, the
// drain and the fan-out into consumer pipes run here exactly as on the box.
// The devices themselves are exercised in the test box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "base/hashlist.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "support_signal.h"
#include "vehicle/spi/vyk_spi.h"

namespace {

// Feeds hand-built frames into the SPI link and checks what comes out: the answers on one pipe,
// the CAN records on the consumer pipes and the messages in the log. A frame is 128 bytes, and one
// poll reads up to 32 of them and gives at most one answer. Tests that drive the link by hand call
// feed() and then spi_rx_poll(); the last test starts the loops and lets device events switch the
// reading on and off. The data bytes of a record follow from its ID, so the reading side can
// verify them without knowing what was sent.
spi_record rec(uint32_t id, unsigned chan = 1, unsigned type = 5, uint32_t sec = 100,
               uint32_t ms = 250)
{
    // Byte i is the ID plus i, cut to eight bits: ID 0x1FF gives FF, 00, 01 and so on.
    spi_record r{type, chan, id, {}, sec, ms};
    for (int i = 0; i < 8; i++)
        r.data[i] = static_cast<uint8_t>(id + i);
    return r;
}

// The answer to a good batch carries the code of its last frame: 32 frames numbered from 1 are
// acknowledged with a single ack(32).
std::string ack(unsigned code)
{
    return spi_answer(9, code, 0);
}

// The code gives the reason. In the table below it is 1 for a bad length, 2 for a wrong checksum
// and 17 for a wrong type.
std::string nack(unsigned code)
{
    return spi_answer(10, 1, code);
}

class Spi : public ::testing::Test {
protected:
    // The order matters: the modules, events, configuration and loops must exist before the module
    // is created, and the descriptors are put in last, in place of the real devices.
    void SetUp() override
    {
        rt_capture_log();
        proc_module_vyk_spi_register();
        event_catalogue_register();
        rt_setup_config("main,can", 0);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        rtu_module *m = rtu_module_create("vyk-spi", "spi", "can");
        ASSERT_TRUE(m && m->proc);
        s = static_cast<proc_spi *>(m->proc);
        // The can_dev_spi functions take no proc argument and find the link through this global
        // pointer, so it has to be the proc under test.
        ASSERT_EQ(s, s_spi_ind);
        spi_standin_open("spidev1.0", rx);
        // Non-blocking, so that answers() ends when the pipe is empty instead of waiting.
        ASSERT_EQ(0, pipe2(rsp, O_NONBLOCK | O_CLOEXEC));
        s->spi_rx_fd = rx[0];
        s->spi_rsp_fd = rsp[1];
        sys_state.store(SYS_STATE_PREPARE);
    }

    // the stand-ins never fail, so the link never reaches for the device
    void TearDown() override { EXPECT_EQ(0, rt_log_count("spi read fail")); }

    // In the run state the "can" loop is passed along too; in the other tests no loop is running
    // and it is null.
    void feed(const std::string &bytes)
    {
        spi_standin_feed(rx, bytes, sys_state.load() == SYS_STATE_RUN ? rt_loop("can") : nullptr);
    }

    // Empties the pipe, so a call returns only the answers since the previous one. A truncated
    // answer would show up as a piece shorter than 128 bytes and fail the comparison.
    std::vector<std::string> answers()
    {
        std::vector<std::string> out;
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(rsp[0], buf, sizeof buf)) > 0)
            all.append(buf, static_cast<size_t>(n));
        for (size_t i = 0; i < all.size(); i += 128)
            out.push_back(all.substr(i, 128));
        return out;
    }

    // Reads a consumer pipe until it is empty and checks every data byte against the pattern of
    // rec(). The time stamps are collected only if the caller asks for them.
    static std::vector<uint32_t> ids(int fd, std::vector<timeval> *tvs = nullptr)
    {
        std::vector<uint32_t> out;
        can_frame f;
        timeval tv;
        while (can_dev_spi_recv_withtime(fd, &tv, &f) == 0) {
            EXPECT_EQ(8, f.can_dlc);
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(static_cast<uint8_t>(f.can_id + i), f.data[i]);
            out.push_back(f.can_id);
            if (tvs)
                tvs->push_back(tv);
        }
        return out;
    }

    // Bytes that the link has not read yet.
    size_t queued() { return spi_standin_queued(rx); }

    proc_spi *s = nullptr;
    int rx[2] = {-1, -1};
    int rsp[2] = {-1, -1};
};

// Byte 5 holds the length and the checksum follows the data, at 6 plus that length. Flipping one
// bit there leaves the length and types valid, so only the checksum test can refuse the frame.
std::string corrupt_crc(std::string f)
{
    f[6 + static_cast<uint8_t>(f[5])] ^= 0x01;
    return f;
}

// Codes and record IDs both count up, so the answer shows which frame was last and the IDs show
// which ones arrived.
std::string frames(int n, unsigned first_code)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += spi_frame(first_code + static_cast<unsigned>(i), {rec(0x100u + static_cast<unsigned>(i))});
    return out;
}

TEST_F(Spi, FrameTable)
{
    // The only consumer in this test, which is why records for the other channels are absent from
    // the expected IDs.
    int pipe1 = can_dev_spi_open(1);
    ASSERT_GE(pipe1, 0);
    std::vector<uint32_t> thirty_two;
    for (unsigned i = 0; i < 32; i++)
        thirty_two.push_back(0x100 + i);
    // One batch with the answers and channel 1 IDs it must produce. A bad frame ends the batch but
    // does not take back what came before it: with record types 5, 10 and 6, the first two records
    // are delivered, the fourth is not, and the only answer is the refusal.
    struct row {
        const char *what;
        std::string batch;
        std::vector<std::string> answers;
        std::vector<uint32_t> ids;
    } rows[] = {
        {"one record", spi_frame(7, {rec(1)}), {ack(7)}, {1}},
        {"five records", spi_frame(0x123, {rec(1), rec(2), rec(3), rec(4), rec(5)}), {ack(0x123)},
         {1, 2, 3, 4, 5}},
        {"32 frames in one read", frames(32, 1), {ack(32)}, thirty_two},
        {"len 20 carries no record", spi_frame(5, {}, 20), {ack(5)}, {}},
        {"len 120: five records, the rest ignored",
         spi_frame(6, {rec(1), rec(2), rec(3), rec(4), rec(5)}, 120), {ack(6)}, {1, 2, 3, 4, 5}},
        {"len 121", spi_frame(6, {rec(1)}, 121), {nack(1)}, {}},
        {"bad checksum second", spi_frame(1, {rec(1)}) + corrupt_crc(spi_frame(2, {rec(2)})),
         {nack(2)}, {1}},
        {"bad layer-2 type after a good frame",
         spi_frame(1, {rec(1)}) + spi_frame(2, {rec(2)}, -1, 7), {nack(17)}, {1}},
        {"acknowledgement as input", spi_frame(1, {rec(1)}, -1, 9), {nack(17)}, {}},
        {"bad layer-3 type", spi_frame(1, {rec(1)}, -1, 8, 0, 1), {nack(17)}, {}},
        {"record types 5, 10, then 6", spi_frame(3, {rec(1), rec(2, 1, 10), rec(3, 1, 6), rec(4)}),
         {nack(17)}, {1, 2}},
        {"rsp not 0 ends the batch unanswered",
         spi_frame(1, {rec(1)}) + spi_frame(2, {rec(2)}, -1, 8, 5), {}, {1}},
        {"channels 0 and 5 to 15 reach no pipe",
         spi_frame(9, {rec(1, 0), rec(2, 5), rec(3, 15), rec(4, 1), rec(5, 2)}), {ack(9)}, {4}},
        {"a short read", spi_frame(1, {rec(1)}).substr(0, 100), {}, {}},
        {"a frame and a tail", spi_frame(4, {rec(1)}) + std::string(50, '\x08'), {ack(4)}, {1}},
        {"all ones", std::string(128, '\xff'), {nack(17)}, {}},
        {"all zeros", std::string(256, '\0'), {nack(17)}, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        feed(r.batch);
        spi_rx_poll(s);
        EXPECT_EQ(r.answers, answers());
        EXPECT_EQ(r.ids, ids(pipe1));
        // Nothing may stay behind, or the next row would begin with the rest of this one.
        EXPECT_EQ(0u, queued());
    }
    // Records are counted per channel even where no pipe is open or none is possible. The four
    // channels checked occur in one row only, once each.
    EXPECT_EQ(1u, s->rx_count[0]);
    EXPECT_EQ(1u, s->rx_count[5]);
    EXPECT_EQ(1u, s->rx_count[15]);
    EXPECT_EQ(1u, s->rx_count[2]);
}

TEST_F(Spi, NegativeAcknowledgementBytes)
{
    std::string n = nack(17);
    const uint8_t head[] = {0x0A, 0x01, 0x10, 0x01};
    EXPECT_EQ(0, memcmp(n.data(), head, 4));
    feed(spi_frame(1, {}, -1, 8, 0, 3));
    spi_rx_poll(s);
    auto a = answers();
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(0, memcmp(a[0].data(), head, 4));
    // the inverted sum of the four bytes, then zeros
    EXPECT_EQ(static_cast<char>(0xE3), a[0][4]);
    // The bytes 0x0A, 0x01, 0x10 and 0x01 add up to 0x001C. Inverted over sixteen bits that is
    // 0xFFE3, stored with the low byte first.
    EXPECT_EQ(static_cast<char>(0xFF), a[0][5]);
    // Four bytes of content and two of checksum leave 122 of the 128.
    EXPECT_EQ(std::string(122, '\0'), a[0].substr(6));
}

TEST_F(Spi, NegativeAcknowledgementDrainsFourReads)
{
    int pipe1 = can_dev_spi_open(1);
    // the bad frame first, then five more full reads queued behind it
    feed(spi_frame(1, {}, -1, 3) + frames(31, 1));
    for (int i = 0; i < 5; i++)
        feed(frames(32, 100));
    // One read takes 32 frames, 4096 bytes, and six such reads are queued. The poll reads the
    // first, refuses it and throws away four more, which leaves exactly one.
    spi_rx_poll(s);
    EXPECT_EQ(std::vector<std::string>{nack(17)}, answers());
    EXPECT_EQ(4096u, queued());
    // The good frames behind the bad one in the same read are discarded as well.
    EXPECT_TRUE(ids(pipe1).empty());
    // the drain stops at the first empty read
    char sink[4096];
    ASSERT_EQ(4096, read(rx[0], sink, sizeof sink));
    ASSERT_EQ(0u, queued());
    feed(spi_frame(1, {}, -1, 3) + frames(1, 1));
    spi_rx_poll(s);
    EXPECT_EQ(std::vector<std::string>{nack(17)}, answers());
    EXPECT_EQ(0u, queued());
}

TEST_F(Spi, ChecksumFailuresLogEveryHundredth)
{
    for (int i = 0; i < 250; i++) {
        feed(corrupt_crc(spi_frame(1, {rec(1)})));
        spi_rx_poll(s);
    }
    EXPECT_EQ(250u, s->crc_count);
    // Of 250 failures only three are logged, which fits a message at the 1st, 101st and 201st. The
    // counter and the answers still cover every one.
    EXPECT_EQ(3, rt_log_count("spi frame crc is invalid"));
    EXPECT_EQ(250u, answers().size());
}

TEST_F(Spi, TimeStamps)
{
    int pipe1 = can_dev_spi_open(1);
    // Milliseconds of 1000 and more carry over into the seconds: 100 s and 123456 ms give 223 s
    // and 456000 microseconds. The largest 32-bit value, 4294967295 ms, must not overflow on the
    // way and gives 4294967 s and 295000 microseconds.
    struct {
        uint32_t sec, ms;
        int32_t tv_sec, tv_usec;
    } cases[] = {
        {100, 0, 100, 0},
        {100, 999, 100, 999000},
        {100, 1000, 101, 0},
        {100, 123456, 223, 456000},
        {0, 0xFFFFFFFFu, 4294967, 295000},
        {0x7FFFFFFF, 0, 0x7FFFFFFF, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        feed(spi_frame(1, {rec(7, 1, 5, c.sec, c.ms)}));
        spi_rx_poll(s);
        std::vector<timeval> tvs;
        ASSERT_EQ(std::vector<uint32_t>{7}, ids(pipe1, &tvs));
        EXPECT_EQ(c.tv_sec, tvs[0].tv_sec);
        EXPECT_EQ(c.tv_usec, tvs[0].tv_usec);
        EXPECT_LT(tvs[0].tv_usec, 1000000);
    }
    answers();
}

TEST_F(Spi, Pipes)
{
    // Numbers just outside the valid range of 1 to 4, a negative one and one beyond the fifteen
    // that a record can carry here.
    for (int chan : {0, 5, -1, 16}) {
        SCOPED_TRACE(chan);
        EXPECT_EQ(-1, can_dev_spi_open(chan));
    }
    EXPECT_GE(rt_log_count("chan_num 5 is invalid"), 1);
    EXPECT_GE(rt_log_count("hashlist_add_int fail"), 1);

    // the full pipe was opened first: the one after it still gets everything
    int full = can_dev_spi_open(1);
    int other = can_dev_spi_open(1);
    int chan2 = can_dev_spi_open(2);
    ASSERT_TRUE(full >= 0 && other >= 0 && chan2 >= 0);
    ASSERT_GT(fcntl(full, F_SETPIPE_SZ, 4096), 0);
    // The kernel may round the requested size up, so the real size is asked for. Divided by the
    // record size, it tells how many whole records fit.
    size_t room = static_cast<size_t>(fcntl(full, F_GETPIPE_SZ)) / sizeof(can_dev_pkt_s);
    std::vector<uint32_t> sent;
    // Three batches of 32 frames with five records are 480 records, more than the small pipe
    // holds. Each batch fills exactly one read.
    for (int batch = 0; batch < 3; batch++) {
        std::string b;
        for (int f = 0; f < 32; f++) {
            std::vector<spi_record> recs;
            for (int r = 0; r < 5; r++) {
                uint32_t id = static_cast<uint32_t>(sent.size());
                sent.push_back(id);
                recs.push_back(rec(id));
            }
            b += spi_frame(1, recs);
        }
        feed(b);
        spi_rx_poll(s);
    }
    std::vector<uint32_t> got_full = ids(full), got_other = ids(other);
    EXPECT_EQ(sent, got_other);
    ASSERT_EQ(room, got_full.size());
    // A full pipe keeps its oldest records and loses the new ones, without gaps in what it kept.
    EXPECT_EQ(std::vector<uint32_t>(sent.begin(), sent.begin() + static_cast<long>(room)), got_full);
    EXPECT_TRUE(ids(chan2).empty());
    // emptied, it gets records again
    feed(spi_frame(2, {rec(500)}));
    spi_rx_poll(s);
    EXPECT_EQ(std::vector<uint32_t>{500}, ids(full));
    EXPECT_EQ(std::vector<uint32_t>{500}, ids(other));

    // a short record fails; so does no frame
    can_fd_s *c = static_cast<can_fd_s *>(hashlist_find_int(s->raw_fds[1], other));
    ASSERT_NE(nullptr, c);
    // Written directly to the sending end, to leave fewer bytes in the pipe than one record needs.
    ASSERT_EQ(10, write(c->wr_fd, "0123456789", 10));
    can_frame fr;
    timeval tv;
    EXPECT_EQ(-1, can_dev_spi_recv_withtime(other, &tv, &fr));
    EXPECT_EQ(-1, can_dev_spi_recv_withtime(other, &tv, nullptr));

    // closing removes the pipe: a reused descriptor number is a new pipe
    can_dev_spi_close(full);
    can_dev_spi_close(-1);
    // 0 is never a pipe of the link: standard input stays open
    int held = -1;
    if (fcntl(0, F_GETFD) < 0) {
        // If the test was started without standard input, 0 is the lowest free number and open()
        // returns it, so the check works either way.
        held = open("/dev/null", O_RDONLY);
        ASSERT_EQ(held, 0);
    }
    can_dev_spi_close(0);
    EXPECT_GE(fcntl(0, F_GETFD), 0) << "descriptor 0 closed";
    if (held == 0)
        close(held);
    EXPECT_EQ(nullptr, hashlist_find_int(s->raw_fds[1], full));
    // Only the second pipe is left on channel 1.
    EXPECT_EQ(1, hashlist_size(s->raw_fds[1]));
    // The new pipe may get the number of the closed one. It must receive channel 3 only and
    // nothing of the old registration.
    int again = can_dev_spi_open(3);
    ASSERT_GE(again, 0);
    feed(spi_frame(3, {rec(600, 3), rec(601, 1)}));
    spi_rx_poll(s);
    EXPECT_EQ(std::vector<uint32_t>{600}, ids(again));
    EXPECT_EQ(std::vector<uint32_t>{601}, ids(other));
    answers();
}

TEST_F(Spi, NoPoolBufferPerFrame)
{
    int pipe1 = can_dev_spi_open(1);
    std::string batch = frames(32, 1);
    feed(batch);
    spi_rx_poll(s);
    ids(pipe1);
    // Measured after a first complete round, so that buffers taken once on first use do not count
    // as growth.
    long before = pool_in_use();
    for (int i = 0; i < 50; i++) {
        // These are 33 frames, one more than a read takes, so the bad frame leads the read of the
        // following round. Both the accepting and the refusing path, with its drain, are therefore
        // covered.
        feed(batch + corrupt_crc(spi_frame(1, {rec(1)})));
        spi_rx_poll(s);
        ids(pipe1);
    }
    EXPECT_EQ(before, pool_in_use());
    answers();
}

TEST_F(Spi, EndOfLineDescriptors)
{
    int r = spi_eol_open(0), w = spi_eol_open(1);
    ASSERT_GE(r, 0);
    ASSERT_GE(w, 0);
    struct stat a, b;
    fstat(r, &a);
    fstat(rx[0], &b);
    // The same inode shows that the returned descriptor refers to the very file the link uses.
    EXPECT_EQ(a.st_ino, b.st_ino);
    fstat(w, &a);
    fstat(rsp[1], &b);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_TRUE(fcntl(r, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(w, F_GETFD) & FD_CLOEXEC);
    // Only 0 for reading and 1 for writing are accepted.
    EXPECT_EQ(-1, spi_eol_open(2));
    EXPECT_EQ(1, rt_log_count("only support flags: O_RDONLY, O_WRONLY!"));
    s->spi_rx_fd = -1;
    // Without an open device there is nothing to hand out, so the call must fail.
    EXPECT_EQ(-1, spi_eol_open(0));
    s->spi_rx_fd = rx[0];
    close(r);
    close(w);
}

TEST_F(Spi, WithoutTheLinkProcNothingIsTouched)
{
    // Taking the global pointer away puts the functions in the state they have before the link
    // exists. It is restored before the log is checked.
    proc_spi *saved = s_spi_ind;
    s_spi_ind = nullptr;
    can_frame f;
    timeval tv;
    EXPECT_EQ(-1, can_dev_spi_open(1));
    can_dev_spi_close(rx[0]);
    EXPECT_EQ(-1, can_dev_spi_recv_withtime(rx[0], &tv, &f));
    EXPECT_EQ(-1, spi_eol_open(0));
    s_spi_ind = saved;
    // the descriptor handed to close is still open
    EXPECT_NE(-1, fcntl(rx[0], F_GETFD));
    // One message for each of the four calls above.
    EXPECT_EQ(4, rt_log_count("no spi link proc"));
}

TEST_F(Spi, ShortAnswerIsLogged)
{
    close(rsp[0]);
    rsp[0] = -1;
    // With the reading end closed, the write would raise SIGPIPE and end the process. Ignored, it
    // becomes an ordinary write error that the link can log.
    signal(SIGPIPE, SIG_IGN);
    feed(spi_frame(1, {rec(1)}));
    spi_rx_poll(s);
    EXPECT_EQ(1, rt_log_count("send_ack_frame failed"));
}

TEST_F(Spi, DevCanStartsAndStopsTheReads)
{
    ASSERT_EQ(0, proc_spi_setup(s));
    rt_start_loops_no_watchdog();
    auto dev = [](dev_type type, int on) {
        event_app_dev_ctrl c{};
        c.type = type;
        c.on = on;
        event_post<EVENT_APP_DEV_CTRL>(c);
    };
    // Answers now come from the loop at some later moment, so they are collected here across
    // several tries until one has arrived.
    std::vector<std::string> got;
    auto wait_answer = [&]() {
        return rt_wait_until([&]() {
            auto a = answers();
            got.insert(got.end(), a.begin(), a.end());
            return !got.empty();
        }, 30);
    };
    dev(DEV_CAN, 1);
    ASSERT_TRUE(rt_wait_log("spi rx start", 30));
    feed(spi_frame(11, {rec(1)}));
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(ack(11), got[0]);
    // Without this the next wait would end at once on the old answer.
    got.clear();

    dev(DEV_CAN, 0);
    ASSERT_TRUE(rt_wait_log("spi rx stop", 30));
    // Lets work that is already queued finish, so that no read from before the stop can still take
    // the next frame.
    ASSERT_TRUE(rt_flush_all());
    feed(spi_frame(12, {rec(1)}));
    // An event for another device must not start the reads; the pause below gives a wrong start
    // time to show itself.
    dev(static_cast<dev_type>(DEV_CAN + 1), 1);
    usleep(300 * 1000);
    EXPECT_TRUE(answers().empty());
    // The frame is still unread, all 128 bytes of it. It is not lost by the stop and is answered
    // after the next start.
    EXPECT_EQ(128u, queued());
    dev(DEV_CAN, 1);
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(ack(12), got[0]);
}

}  // namespace
