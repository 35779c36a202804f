// The UART driver on a pseudo-terminal of the test's own.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "base/uart.h"

// A pseudo-terminal keeps no parity or character size of its own (its driver
// forces CS8 and clears PARENB), so the settings handed to the kernel are
// seen here, on their way to the C library's own calls.
namespace {
struct termios last_set;
int last_action = -1, set_calls = 0, flushes = 0, flush_before_set = 0;
}

extern "C" int tcsetattr(int fd, int action, const struct termios *t)
{
    using fn = int (*)(int, int, const struct termios *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    last_set = *t;
    last_action = action;
    set_calls++;
    flush_before_set = flushes;
    return real(fd, action, t);
}

extern "C" int tcflush(int fd, int queue)
{
    using fn = int (*)(int, int);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "tcflush"));
    if (queue == TCIFLUSH)
        flushes++;
    return real(fd, queue);
}

namespace {

class Uart : public ::testing::Test {
protected:
    int master = -1;
    std::string slave;

    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(0, grantpt(master));
        ASSERT_EQ(0, unlockpt(master));
        slave = ptsname(master);
    }
    void TearDown() override
    {
        if (master >= 0)
            close(master);
    }
};

struct uart_case {
    uartopt opt;
    speed_t speed;
    tcflag_t parity;  // PARENB / PARODD bits wanted
    bool two_stop;
};

const uart_case uart_cases[] = {
    {{115200, 8, 1, 'N'}, B115200, 0, false},
    {{9600, 8, 1, 'E'}, B9600, PARENB, false},
    {{4000000, 8, 2, 'O'}, B4000000, PARENB | PARODD, true},
    {{57600, 7, 1, 'e'}, B9600, 0, false},  // unknown speed: 9600; lower case: no parity
    {{0, 5, 3, 0}, B9600, 0, false},
};

class UartSettings : public Uart, public ::testing::WithParamInterface<uart_case> {};

TEST_P(UartSettings, RawModeReadBack)
{
    const uart_case &c = GetParam();
    set_calls = flushes = 0;
    int fd = uart_open(slave.c_str(), &c.opt);
    ASSERT_GE(fd, 0);
    // What was asked of the kernel: input discarded first, applied at once.
    ASSERT_EQ(1, set_calls);
    EXPECT_EQ(TCSANOW, last_action);
    EXPECT_EQ(1, flush_before_set);
    EXPECT_EQ(tcflag_t(CS8), last_set.c_cflag & CSIZE);  // always 8 data bits
    EXPECT_EQ(c.parity, last_set.c_cflag & (PARENB | PARODD));
    EXPECT_EQ(c.two_stop, (last_set.c_cflag & CSTOPB) != 0);
    // What the terminal holds now.
    struct termios t;
    ASSERT_EQ(0, tcgetattr(fd, &t));
    EXPECT_EQ(c.speed, cfgetispeed(&t));
    EXPECT_EQ(c.speed, cfgetospeed(&t));
    EXPECT_EQ(tcflag_t(CS8), t.c_cflag & CSIZE);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_EQ(c.parity & PARODD, t.c_cflag & PARODD);
    EXPECT_EQ(c.two_stop, (t.c_cflag & CSTOPB) != 0);
    EXPECT_EQ(0u, t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_EQ(0u, t.c_iflag & (ICRNL | IXON | INLCR | ISTRIP));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // A read returns at once with nothing.
    char b;
    EXPECT_EQ(0, read(fd, &b, 1));
    // Bytes pass untranslated.
    ASSERT_EQ(3, write(master, "a\r\n", 3));
    char buf[8];
    ssize_t n = 0;
    for (int i = 0; i < 30000 && n < 3; i++) {
        ssize_t r = read(fd, buf + n, sizeof(buf) - size_t(n));
        if (r > 0)
            n += r;
        else
            usleep(1000);
    }
    EXPECT_EQ(3, n);
    EXPECT_EQ(0, memcmp(buf, "a\r\n", 3));
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Uart, UartSettings, ::testing::ValuesIn(uart_cases));

TEST_F(Uart, NullOptionsLeaveTheSettings)
{
    int fd0 = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd0, 0);
    struct termios before;
    ASSERT_EQ(0, tcgetattr(fd0, &before));
    set_calls = flushes = 0;
    int fd = uart_open(slave.c_str(), nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, set_calls);
    EXPECT_EQ(0, flushes);
    struct termios after;
    ASSERT_EQ(0, tcgetattr(fd, &after));
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_TRUE(after.c_lflag & ICANON);  // the default cooked mode stays
    close(fd);
    close(fd0);
}

TEST_F(Uart, Failures)
{
    uartopt o{115200, 8, 1, 'N'};
    EXPECT_EQ(-1, uart_open(nullptr, &o));
    EXPECT_EQ(-1, uart_open("/nonexistent/tty", &o));
    // Not a terminal: the settings cannot be applied and the descriptor is
    // not leaked.
    char tmpl[] = "/tmp/kxb_uart.XXXXXX";
    int tf = mkstemp(tmpl);
    ASSERT_GE(tf, 0);
    close(tf);
    int probe = dup(0);
    EXPECT_EQ(-1, uart_open(tmpl, &o));
    int next = dup(0);
    EXPECT_EQ(probe + 1, next);
    close(probe);
    close(next);
    unlink(tmpl);
}

// A session leader without a terminal opens the port: the port must not
// become its controlling terminal.
TEST_F(Uart, NeverTheControllingTerminal)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setsid() < 0)
            _exit(2);
        uartopt o{115200, 8, 1, 'N'};
        int fd = uart_open(slave.c_str(), &o);
        if (fd < 0)
            _exit(3);
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(tty < 0 && errno == ENXIO ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
}

} // namespace
