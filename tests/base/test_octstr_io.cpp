// Byte strings: descriptors, streams and sockets, the dump, and the codecs
// (base64, bit fields, variable-length integers, the scanf-like reader).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/octstr.h"
#include "../support/log_capture.h"
#include "../support/octstr_util.h"

namespace {

// Sends byte strings through pipes, a temporary file and socket pairs and reads them back, then
// checks the dump and the codecs against bytes worked out by hand. The descriptor tests keep both
// ends in fd_pair, whose destructor closes what is still open, so an ASSERT that returns early
// leaks nothing. Tests on io_test begin with an empty log capture, because they also assert on
// logged lines and their number. The two full-socket tests first call small_pair to learn how much
// one send can take, and size their payloads from that.
struct fd_pair {
    int fd[2] = {-1, -1};
    ~fd_pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void close_end(int i)
    {
        close(fd[i]);
        // Marks the end as gone; otherwise the destructor would close the same number again, which
        // may by then belong to another descriptor.
        fd[i] = -1;
    }
};

struct io_test : ::testing::Test {
    void SetUp() override
    {
        logcap::start();
        logcap::clear();
        // A peer that has gone must give an error, not end the test.
        signal(SIGPIPE, SIG_IGN);
    }
};

}  // namespace

TEST_F(io_test, read_write_on_descriptors)
{
    fd_pair p;
    ASSERT_EQ(pipe(p.fd), 0);
    // The explicit length carries the string past its NUL, so all 5 bytes must be written, not the
    // 2 before it.
    owned msg(octstr_create("ab\0cd", 5));
    EXPECT_EQ(octstr_write(p.fd[1], msg.os), 5);
    owned empty(octstr_create(nullptr, 0));
    EXPECT_EQ(octstr_write(p.fd[1], empty.os), 0);
    EXPECT_EQ(octstr_write(p.fd[1], nullptr), -EINVAL);

    owned part(octstr_read(p.fd[0], 3));
    EXPECT_EQ(str(part.os), std::string("ab\0", 3));
    EXPECT_EQ(part.os->size, 4);   // cut to what was read
    // Only "cd" is left and the write end is still open, so the read must return what is there;
    // waiting for all 100 bytes would block.
    owned rest(octstr_read(p.fd[0], 100));
    EXPECT_EQ(str(rest.os), "cd");
    p.close_end(1);
    owned eof(octstr_read(p.fd[0], 100));
    // End of file is an empty string, while a failed read is null; callers tell the two apart by
    // this.
    ASSERT_NE(eof.os, nullptr);
    EXPECT_EQ(octstr_len(eof.os), 0);

    EXPECT_EQ(octstr_read(-1, 10), nullptr);
    // A duplicate closed at once gives a number that is no longer open, so the read fails with
    // EBADF.
    int closed = dup(p.fd[0]);
    close(closed);
    EXPECT_EQ(octstr_read(closed, 10), nullptr);
    EXPECT_TRUE(logcap::has("read failed [Bad file descriptor], length 10"));
    EXPECT_EQ(logcap::level_of("read failed"), "warning");

    // A large read goes through a scratch buffer of its own.
    fd_pair q;
    ASSERT_EQ(pipe(q.fd), 0);
    std::string big(6000, 'z');
    // Written before anything reads, so 6000 bytes must fit in the pipe's buffer or this call
    // would block.
    ASSERT_EQ(write(q.fd[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    owned got(octstr_read(q.fd[0], 10000));
    EXPECT_EQ(str(got.os), big);
}

TEST_F(io_test, streams)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    owned msg(octstr_create("x\0yz", 4));
    EXPECT_EQ(octstr_write_stream(f, msg.os), 4);
    EXPECT_EQ(octstr_write_stream(nullptr, msg.os), -EINVAL);
    EXPECT_EQ(octstr_write_stream(f, nullptr), -EINVAL);
    // Unlike octstr_write_stream, success is 0 and not a byte count, yet all 4 bytes go out, NUL
    // included. The file now holds 8 bytes: the first read takes 6 and the second gets the last 2.
    EXPECT_EQ(octstr_print(f, msg.os), 0);
    rewind(f);
    owned back(octstr_read_stream(f, 6));
    EXPECT_EQ(str(back.os), std::string("x\0yzx\0", 6));
    owned tail(octstr_read_stream(f, 6));
    EXPECT_EQ(str(tail.os), "yz");
    fclose(f);

    EXPECT_EQ(octstr_read_stream(nullptr, 6), nullptr);
    EXPECT_TRUE(logcap::has("no f"));
}

TEST_F(io_test, socket_send_and_recv)
{
    fd_pair s;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s.fd), 0);
    owned msg(mk("hello"));
    EXPECT_EQ(octstr_send(s.fd[0], msg.os), 5);
    EXPECT_EQ(octstr_send(s.fd[0], nullptr), -EINVAL);
    owned got(octstr_recv(s.fd[1], 64));
    EXPECT_EQ(str(got.os), "hello");

    fd_pair pp;
    ASSERT_EQ(pipe(pp.fd), 0);
    // A pipe is not a socket, so recv fails with ENOTSOCK and the result is null.
    EXPECT_EQ(octstr_recv(pp.fd[0], 8), nullptr);
    EXPECT_TRUE(logcap::has("recv: the errno is " + std::to_string(ENOTSOCK)));

    // A peer that has gone: three attempts, then the time-out result.
    s.close_end(1);
    // Drops earlier lines so that the count below covers this one send.
    logcap::clear();
    EXPECT_EQ(octstr_send(s.fd[0], msg.os), -ETIMEDOUT);
    EXPECT_EQ(logcap::count("upexpected -1, " + std::to_string(EPIPE)), 3u);
    EXPECT_TRUE(logcap::has("octstr send timeout, ret -1, -1"));
}

namespace {

// A non-blocking stream pair with small buffers; the bytes one send takes
// before the socket is full.
long small_pair(fd_pair &s)
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s.fd) != 0)
        return -1;
    int small = 4096;
    setsockopt(s.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(s.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(s.fd[0], F_SETFL, O_NONBLOCK);
    // The capacity is measured on a second pair with the same options, so the caller's pair stays
    // empty. Both pairs must be set up alike, or the figure would not hold for the one under test.
    fd_pair probe;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, probe.fd) != 0)
        return -1;
    setsockopt(probe.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(probe.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(probe.fd[0], F_SETFL, O_NONBLOCK);
    // At 1 MiB this is far more than the small buffers hold; the non-blocking send stops when they
    // are full and returns the bytes it took.
    std::string big(1 << 20, 'p');
    return send(probe.fd[0], big.data(), big.size(), 0);
}

}  // namespace

TEST_F(io_test, send_resumes_after_a_full_socket)
{
    fd_pair s;
    long cap = small_pair(s);
    ASSERT_GT(cap, 0);

    // More than one full socket: the first attempt stops short, the reader
    // drains, and the rest must go from where the first attempt stopped.
    std::string payload;
    // One and a half times the capacity cannot go in one attempt. As 7 is odd, the bytes pass
    // through all 256 values before repeating, so a wrong resume point shows up as a shifted
    // pattern or a wrong length.
    for (long i = 0; i < cap + cap / 2; i++)
        payload.push_back(static_cast<char>(i * 7));
    owned msg(mk(payload));

    std::string received;
    std::thread reader([&] {
        // Drains as soon as the first attempt has filled the socket: the
        // sender retries only for a short while.
        for (int i = 0; i < 30000; i++) {
            int queued = 0;
            // FIONREAD gives the bytes waiting unread. The loop ends after about 30 seconds at the
            // latest, so a sender that never fills the socket cannot hang the test.
            if (ioctl(s.fd[1], FIONREAD, &queued) == 0 && queued >= cap)
                break;
            usleep(1000);
        }
        char buf[8192];
        for (;;) {
            ssize_t n = read(s.fd[1], buf, sizeof buf);
            if (n <= 0)
                break;
            received.append(buf, n);
        }
    });
    long r = octstr_send(s.fd[0], msg.os);
    // Gives the reader its end of file. Without it the read loop would block for good and the join
    // would never return, since the pair is closed only at the end of the test.
    shutdown(s.fd[0], SHUT_WR);
    // The reader appends to received without a lock, so it may be looked at only after the join.
    reader.join();
    EXPECT_EQ(r, static_cast<long>(payload.size()));
    EXPECT_TRUE(received == payload);
}

TEST_F(io_test, send_gives_up_on_a_socket_that_stays_full)
{
    fd_pair s;
    long cap = small_pair(s);
    ASSERT_GT(cap, 0);
    // Nobody reads, so at three times the capacity the send cannot finish. The bytes that did go
    // are not reported; the result is the time-out alone.
    owned msg(mk(std::string(cap * 3, 'q')));
    EXPECT_EQ(octstr_send(s.fd[0], msg.os), -ETIMEDOUT);
    EXPECT_TRUE(logcap::has("octstr send timeout"));
    EXPECT_FALSE(logcap::has("upexpected"));   // EAGAIN is waited for, not reported
}

TEST_F(io_test, dump_layout)
{
    // The x ends the hex escape, as it is no hex digit. The 11 bytes make one group of 8 and one
    // of 3; the 5 missing bytes leave 15 spaces, three columns each, and the byte 01 appears as a
    // dot.
    owned os(mk(std::string("ABCDEFGH\x01xy", 11)));
    octstr_dump(os.os);
    octstr_dump(nullptr);
    EXPECT_TRUE(logcap::has("len:  11"));
    EXPECT_TRUE(logcap::has("size: 12"));
    EXPECT_TRUE(logcap::has("data: 41 42 43 44 45 46 47 48   ABCDEFGH"));
    // A last partial group is padded to the width of a full one.
    EXPECT_TRUE(logcap::has("data: 01 78 79 " + std::string(15, ' ') + "  .xy"));
    EXPECT_TRUE(logcap::has("Octet string dump ends."));
    EXPECT_EQ(logcap::level_of("Octet string at"), "debug");
    // Two dumps were asked for but one header is logged: the null string prints none.
    EXPECT_EQ(logcap::count("Octet string at"), 1u);
}

TEST(octstr_codec, base64)
{
    // Even an empty input gets a line end. The last row reaches the end of the alphabet: 00 ff fe
    // splits into the 6-bit values 0, 15, 63 and 62, giving A, P, / and +.
    struct { std::string bin, text; } rows[] = {
        {"", "\r\n"},
        {"M", "TQ==\r\n"},
        {"Ma", "TWE=\r\n"},
        {"Man", "TWFu\r\n"},
        {std::string("\x00\xff\xfe", 3), "AP/+\r\n"},
    };
    for (const auto &r : rows) {
        owned os(mk(r.bin));
        octstr_binary_to_base64(os.os);
        EXPECT_EQ(str(os.os), r.text);
        octstr_base64_to_binary(os.os);
        EXPECT_EQ(str(os.os), r.bin);
    }

    // 57 bytes fill exactly one 76-character line; a 58th starts a second.
    for (int n : {57, 58, 300}) {
        std::string bin;
        for (int i = 0; i < n; i++)
            bin.push_back(static_cast<char>(i * 31));
        owned os(mk(bin));
        octstr_binary_to_base64(os.os);
        std::string t = str(os.os);
        // Each started group of 3 bytes becomes 4 characters, and each started line of 76 adds 2
        // for its line end. For 58 bytes: 20 groups, 80 characters, 2 lines, 84 in all.
        size_t chars = (n + 2) / 3 * 4;
        EXPECT_EQ(t.size(), chars + 2 * ((chars + 75) / 76)) << n;
        for (size_t at = 76; at < t.size(); at += 78)
            EXPECT_EQ(t.substr(at, 2), "\r\n") << n << "@" << at;
        octstr_base64_to_binary(os.os);
        EXPECT_EQ(str(os.os), bin) << n;
    }

    logcap::start();
    logcap::clear();
    // White space and characters outside the alphabet are skipped, and what follows the padding is
    // ignored: TWFu gives "Man", TQ== gives "M". Both # and ! are unusual, yet the log line comes
    // once.
    owned junk(mk(" TW\tFu\r\n#T!Q==trailing"));
    octstr_base64_to_binary(junk.os);
    EXPECT_EQ(str(junk.os), "ManM");
    EXPECT_EQ(logcap::count("Unusual characters in base64 encoded text."), 1u);
    // The fifth character holds only 6 bits, less than a byte, so it is dropped and logged while
    // the full group before it is kept.
    owned bad(mk("TWFuT"));
    octstr_base64_to_binary(bad.os);
    EXPECT_EQ(str(bad.os), "Man");
    EXPECT_TRUE(logcap::has("Bad padding in base64 encoded text."));
}

TEST(octstr_codec, bits_and_uintvar)
{
    owned os(octstr_create(nullptr, 0));
    // Bits count from the top of the first byte, and the string grows to hold them: four zero
    // bits, then 1010 1011, then four zeros of fill make 0a b0.
    octstr_set_bits(os.os, 4, 8, 0xAB);
    EXPECT_EQ(str(os.os), std::string("\x0a\xb0", 2));
    EXPECT_EQ(octstr_get_bits(os.os, 4, 8), 0xABUL);
    EXPECT_EQ(octstr_get_bits(os.os, 0, 4), 0UL);
    octstr_set_bits(os.os, 0, 32, 0xDEADBEEFUL);
    EXPECT_EQ(octstr_get_bits(os.os, 0, 32), 0xDEADBEEFUL);
    EXPECT_EQ(octstr_len(os.os), 4);
    EXPECT_EQ(octstr_get_bits(os.os, 28, 8), 0xF0UL);   // past the end reads zeros
    EXPECT_EQ(octstr_get_bits(os.os, 0, 33), 0UL);

    // Seven bits go in each byte, highest first, with the top bit set on all but the last. So 128
    // is 1 * 128 + 0, giving 81 00, and zero still takes one byte.
    struct { unsigned long v; std::string bytes; } rows[] = {
        {0, std::string("\x00", 1)},
        {127, "\x7f"},
        {128, std::string("\x81\x00", 2)},
        {0x3fff, "\xff\x7f"},
        {0x4000, std::string("\x81\x80\x00", 3)},
        {0xFFFFFFFFUL, "\x8f\xff\xff\xff\x7f"},
    };
    for (const auto &r : rows) {
        owned u(octstr_create(nullptr, 0));
        octstr_append_uintvar(u.os, r.v);
        EXPECT_EQ(str(u.os), r.bytes) << r.v;
    }
}

TEST(octstr_codec, scanf)
{
    owned os(mk("id=12 name=truck 3.5 ff 0x10 XYrest"));
    // The integer conversions store through long pointers and %f through a double pointer, unlike
    // the C library's scanf; narrower variables here would be overrun.
    long id = 0, auto_base = 0;
    unsigned long hex = 0;
    char name[16] = {};
    double d = 0;
    // Room for exactly two characters: %2c adds no terminator, so the check below passes the
    // length itself.
    char two[2];
    octstr *word = nullptr;
    int n = octstr_scanf(os.os, "id=%d name=%s %f %x %i %2c%S", &id, name, &d, &hex, &auto_base,
                         two, &word);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(id, 12);
    EXPECT_STREQ(name, "truck");
    EXPECT_DOUBLE_EQ(d, 3.5);
    EXPECT_EQ(hex, 0xffUL);
    EXPECT_EQ(auto_base, 16);
    EXPECT_EQ(std::string(two, 2), "XY");
    EXPECT_EQ(str(word), "rest");
    // %S hands back a new string that the caller must destroy.
    octstr_destroy(word);

    long a = 0, b = 0;
    owned partial(mk("7 x"));
    // The second %d meets x and stops the scan; the result counts the conversions done before it.
    EXPECT_EQ(octstr_scanf(partial.os, "%d %d", &a, &b), 1);
    EXPECT_EQ(a, 7);
    owned width(mk("12345"));
    EXPECT_EQ(octstr_scanf(width.os, "%2d%d", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 345);
    EXPECT_EQ(octstr_scanf(nullptr, "%d", &a), -1);
}
