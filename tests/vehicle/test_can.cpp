// The CAN socket layer's own logic, on this machine: argument refusals, and
// the receive paths (time stamps, lengths, truncation, source addresses) on
// local datagram sockets, which carry time stamps as CAN sockets do. The
// kernel's CAN stack itself is exercised in the test box (test_can_box).
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../support/log_capture.h"
#include "base/octstr.h"
#include "platform/platform.h"
#include "vehicle/can/can.h"

namespace {

// A connected pair of local datagram sockets: a stands for the bus side.
class CanLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        logcap::start();
        logcap::clear();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_));
    }
    void TearDown() override
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    void put(const std::string &data)
    {
        ASSERT_EQ(static_cast<ssize_t>(data.size()), send(fds_[0], data.data(), data.size(), 0));
    }
    int bus() const { return fds_[0]; }
    int box() const { return fds_[1]; }
    int fds_[2] = {-1, -1};
};

std::string bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 13 + seed) & 0xFF);
    return s;
}

TEST_F(CanLocal, IsoTpReceiveLengths)
{
    struct {
        size_t len;
        bool whole;  // handed on as a string of that length
    } cases[] = {{0, true}, {1, true}, {7, true}, {4095, true}, {4096, true}, {4097, false},
                 {6000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        logcap::clear();
        std::string data = bytes(c.len, static_cast<unsigned>(c.len));
        put(data);
        struct timeval tv = {7, 8};
        octstr *got = can_tp_recv_with_time(box(), &tv);
        if (c.whole) {
            ASSERT_NE(nullptr, got);
            ASSERT_EQ(static_cast<int>(c.len), octstr_len(got));
            if (c.len > 0) {
                EXPECT_EQ(0, memcmp(data.data(), got->data, c.len));
            }
        } else {
            EXPECT_EQ(nullptr, got) << "a message cut short must not pass for a whole one";
            EXPECT_TRUE(logcap::has("recv msg error, errno Message too long")) << logcap::text();
        }
        octstr_destroy(got);
        EXPECT_EQ(7, tv.tv_sec) << "no time stamp asked for: the caller's value stays";
        EXPECT_EQ(8, tv.tv_usec);
        // A receive of 0 bytes is logged, yet yields an empty string.
        EXPECT_EQ(c.len == 0 || !c.whole, logcap::has("recv msg error")) << logcap::text();
    }
}

TEST_F(CanLocal, IsoTpReceiveFailureAndTimeStamp)
{
    ASSERT_EQ(0, fcntl(box(), F_SETFL, O_NONBLOCK));
    struct timeval tv = {0, 0};
    EXPECT_EQ(nullptr, can_tp_recv_with_time(box(), &tv));
    EXPECT_TRUE(logcap::has("recv msg error, errno Resource temporarily unavailable"))
        << logcap::text();
    EXPECT_EQ(nullptr, can_tp_recv_with_time(-1, &tv));

    ASSERT_EQ(0, can_set_time_stamp(box(), 1));
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    put("\x01\x02");
    octstr *got = can_tp_recv_with_time(box(), &tv);
    gettimeofday(&after, nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(2, octstr_len(got));
    octstr_destroy(got);
    long long t = tv.tv_sec * 1000000LL + tv.tv_usec;
    EXPECT_GE(t, before.tv_sec * 1000000LL + before.tv_usec);
    EXPECT_LE(t, after.tv_sec * 1000000LL + after.tv_usec);
    // A null time value is fine: the message still comes.
    put("\x03");
    got = can_tp_recv_with_time(box(), nullptr);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(1, octstr_len(got));
    octstr_destroy(got);
    // Switching off again leaves the caller's value alone.
    ASSERT_EQ(0, can_set_time_stamp(box(), 0));
    put("\x04");
    tv = {5, 6};
    got = can_tp_recv_with_time(box(), &tv);
    octstr_destroy(got);
    EXPECT_EQ(5, tv.tv_sec);
}

TEST_F(CanLocal, J1939ReceiveFillsEveryField)
{
    struct j1939 *msg = new struct j1939;
    memset(msg, 0x5A, sizeof(*msg));  // what an earlier message left
    ASSERT_EQ(0, j1939_set_time_stamp(box(), 1));
    std::string data = bytes(J1939_MAX_DATA, 1);
    put(data);
    struct timeval tv = {0, 0};
    ASSERT_EQ(J1939_MAX_DATA, j1939_recv_with_time(box(), 3, &tv, msg));
    EXPECT_EQ(J1939_MAX_DATA, msg->len);
    EXPECT_EQ(0, memcmp(data.data(), msg->data, data.size()));
    // No J1939 source and no destination reported: the "none" values, not
    // what the record held before.
    EXPECT_EQ(J1939_ADDR_NONE, msg->src_addr);
    EXPECT_EQ(J1939_PGN_NONE, msg->src_pgn);
    EXPECT_EQ(J1939_ADDR_NONE, msg->dst_addr);
    EXPECT_EQ(J1939_NAME_NONE, msg->dst_name);
    EXPECT_NE(0, tv.tv_sec);

    // One byte more than the largest J1939 message: refused, nothing kept.
    logcap::clear();
    put(bytes(J1939_MAX_DATA + 1, 2));
    errno = 0;
    EXPECT_EQ(-1, j1939_recv_with_time(box(), 3, &tv, msg));
    EXPECT_EQ(EMSGSIZE, errno);
    EXPECT_TRUE(logcap::has("j1939 recv msg error, errno Message too long"));
    put("\x09");
    EXPECT_EQ(1, j1939_recv_with_time(box(), 3, &tv, msg));
    EXPECT_EQ(1, msg->len);

    // Both records must be given.
    EXPECT_EQ(-1, j1939_recv_with_time(box(), 3, nullptr, msg));
    EXPECT_EQ(-1, j1939_recv_with_time(box(), 3, &tv, nullptr));
    delete msg;
}

TEST_F(CanLocal, FramesAreSixteenBytesEachWay)
{
    struct can_frame out;
    memset(&out, 0, sizeof(out));
    out.can_id = 0x18FECA00u | CAN_EFF_FLAG;
    out.can_dlc = 8;
    memcpy(out.data, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    ASSERT_EQ(0, can_send(box(), &out));
    struct can_frame in;
    ASSERT_EQ(16, recv(bus(), &in, sizeof(in), 0));
    EXPECT_EQ(0, memcmp(&out, &in, 16));
    ASSERT_EQ(16, send(bus(), &out, 16, 0));
    memset(&in, 0, sizeof(in));
    EXPECT_EQ(16, can_recv(box(), &in));
    EXPECT_EQ(out.can_id, in.can_id);
    // A short datagram is reported as its length, for the caller to judge.
    ASSERT_EQ(5, send(bus(), "abcde", 5, 0));
    EXPECT_EQ(5, can_recv(box(), &in));
    // The write of a frame that cannot go is a logged failure.
    close(fds_[0]);
    fds_[0] = -1;
    logcap::clear();
    EXPECT_EQ(-1, can_send(box(), &out));
    EXPECT_TRUE(logcap::has("write err: ")) << logcap::text();
}

TEST_F(CanLocal, IsoTpSendIsOneMessage)
{
    std::string data = bytes(62, 3);
    EXPECT_EQ(62, can_tp_send(box(), data.data(), 62));
    char buf[100];
    EXPECT_EQ(62, recv(bus(), buf, sizeof(buf), 0));
    EXPECT_EQ(-1, can_tp_send(box(), data.data(), -1));
    EXPECT_EQ(-1, can_tp_send(-1, data.data(), 3));
}

// Descriptor 0 is a socket like any other; only -1 is "no socket".
TEST_F(CanLocal, DescriptorZeroIsASocket)
{
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(0, dup2(box(), 0));
    put("\x11\x22");
    EXPECT_EQ(0, can_set_time_stamp(0, 1));
    struct timeval tv = {0, 0};
    octstr *got = can_tp_recv_with_time(0, &tv);
    EXPECT_NE(nullptr, got);
    EXPECT_EQ(2, octstr_len(got));
    octstr_destroy(got);
    EXPECT_NE(0, tv.tv_sec);
    struct can_frame f;
    memset(&f, 0, sizeof(f));
    EXPECT_EQ(0, can_send(0, &f));
    // These reach the kernel, which refuses CAN options on this socket.
    struct j1939_filter jf;
    memset(&jf, 0, sizeof(jf));
    EXPECT_EQ(-1, can_set_recv_all(0));
    EXPECT_EQ(-1, j1939_set_filter(0, &jf, 1));
    dup2(saved, 0);
    close(saved);
    EXPECT_FALSE(logcap::has("socket invalid!"));
    EXPECT_TRUE(logcap::has("set socket filter fail, err: "));
    EXPECT_TRUE(logcap::has("set j1939 filter fail, err: "));
}

TEST(CanArgs, RefusedBeforeAnySystemCall)
{
    logcap::start();
    logcap::clear();
    struct can_filter f = {0x100, CAN_SFF_MASK};
    struct j1939_filter jf;
    memset(&jf, 0, sizeof(jf));
    struct can_frame frame;
    memset(&frame, 0, sizeof(frame));
    struct {
        const char *what;
        int result;
        const char *log;  // null: nothing logged
    } cases[] = {
        {"filter on no socket", can_set_filter(-1, 1, &f), nullptr},
        {"filters without count", can_set_filter(0, 0, &f), nullptr},
        {"count without filters", can_set_filter(0, 1, nullptr), nullptr},
        {"257 filters", can_set_filter(0, 257, &f), nullptr},
        {"negative count", can_set_filter(0, -2, &f), nullptr},
        {"receive all on no socket", can_set_recv_all(-1), "socket invalid!"},
        {"error mask on no socket", can_set_err_filter(-1, 0x1FF), "socket invalid!"},
        {"send without a frame", can_send(0, nullptr), nullptr},
        {"send on no socket", can_send(-1, &frame), nullptr},
        {"receive without a frame", can_recv(0, nullptr), nullptr},
        {"j1939 filter on no socket", j1939_set_filter(-1, &jf, 1), nullptr},
        {"j1939 filter without filters", j1939_set_filter(0, nullptr, 1), nullptr},
        {"j1939 filter count 0", j1939_set_filter(0, &jf, 0), nullptr},
        {"priority 9", j1939_set_priority(0, 9), nullptr},
        {"priority -1", j1939_set_priority(0, -1), nullptr},
        {"isotp without addresses", can_isotp_open(3, nullptr, nullptr, 1), "tx_id & rx_id NULL"},
        {"isotp options into nothing", can_isotp_get_opts(0, nullptr), nullptr},
        {"isotp options from nothing", can_isotp_set_opts(0, nullptr), nullptr},
        {"isotp stmin into nothing", can_isotp_get_tx_stmin(0, nullptr), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(-1, c.result);
    }
    const std::string &t = logcap::text();
    EXPECT_EQ(2u, logcap::count("socket invalid!")) << t;
    EXPECT_EQ(1u, logcap::count("tx_id & rx_id NULL")) << t;
    EXPECT_EQ(3u, logcap::count("\n")) << "nothing else is logged: " << t;
}

// Refuses every CAN socket of the calling process as a kernel without CAN
// does, before the kernel sees the request (so asking cannot load this
// machine's CAN modules). 0, or -1.
int refuse_can_sockets()
{
#if defined(__x86_64__)
    const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    const uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return -1;
#endif
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_CAN, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 ? 0 : -1;
}

// In a child that stands for a kernel without CAN: no CAN socket is opened
// on this machine.
TEST(CanNoStack, OpenFailsWithTheReasonWhereTheKernelHasNoCan)
{
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        std::string failures;
        if (refuse_can_sockets() != 0) {
            failures = "no socket filter: " + std::string(strerror(errno));
        } else {
            logcap::start();
            struct tp pair = {0x7E8, 0x7E0};
            struct {
                const char *what;
                int result;
                const char *log;
            } cases[] = {
                {"raw", can_raw_open(2), "create raw socket fail, err: "},
                {"j1939", j1939_open(3, nullptr, nullptr, 1), "create j1939 socket fail, err: "},
                {"isotp", can_isotp_open(3, &pair, nullptr, 1), "create socket err, errno "},
            };
            for (const auto &c : cases) {
                if (c.result != -1)
                    failures += std::string(c.what) + ": opened; ";
                if (!logcap::has(c.log) || logcap::level_of(c.log) != "error")
                    failures += std::string(c.what) + ": no error line \"" + c.log + "\"; ";
            }
            if (!failures.empty())
                failures += "log: " + logcap::text();
        }
        ssize_t w = write(report[1], failures.data(), failures.size());
        (void)w;
        _exit(failures.empty() ? 0 : 1);
    }
    close(report[1]);
    std::string failures;
    char buf[4096];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        failures.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ("", failures);
}

} // namespace

// The stock kernel sends the connected PGN; the program expects a socket to
// send the PGN it is bound to, as the box's kernel does.
TEST(CanPlatform, ConnectPgnOnAStockKernel)
{
    if (strcmp(platform_variant_name(), "desk") != 0)
        GTEST_SKIP() << "the box variant speaks the box kernel's numbers";
    struct {
        uint32_t bound, dst, sent;
    } cases[] = {
        {0xFECA, 0, 0xFECA},                  // the DM1 sender's socket
        {J1939_PGN_NONE, 0xEF00, 0xEF00},     // bound to no PGN: the destination's
        {J1939_PGN_NONE, J1939_PGN_NONE, J1939_PGN_NONE},
        {0x3FFFF, 0xEF00, 0x3FFFF},           // the highest PGN is a PGN
        {0x40001, 0xEF00, 0xEF00},            // anything above is none
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.sent, j1939_connect_pgn(c.bound, c.dst)) << std::hex << c.bound;
    EXPECT_EQ(J1939_CMSG_DEST_ADDR, j1939_cmsg_type(1));
    EXPECT_EQ(J1939_CMSG_DEST_NAME, j1939_cmsg_type(2));
    EXPECT_EQ(J1939_CMSG_PRIO, j1939_cmsg_type(3));
    EXPECT_EQ(J1939_CMSG_OTHER, j1939_cmsg_type(4)) << "the error queue is not ours";
}
