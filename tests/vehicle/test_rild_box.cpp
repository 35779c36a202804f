// The modem's power layer against the simulated module of tests/peers/modem.py
// powered through the box's GPIO files: the power key's timeline, the reset
// pulse and the AT port scan. Skipped outside the test box.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <ctime>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "../base/utils_box.h"
#include "../support/log_capture.h"
#include "base/gpio.h"
#include "base/octstr.h"
#include "base/uart.h"
#include "rild_free.h"
#include "rild_peer.h"
#include "vehicle/modem/rild.h"

namespace fs = std::filesystem;

namespace {

constexpr int RESET_LINE = 240, KEY_LINE = 241;

std::string line_dir(int n)
{
    return "/sys/class/gpio/gpio" + std::to_string(n);
}


// Reads only the first line. A file that cannot be opened gives an empty string, on which the
// callers' substr(0, 1) still works, so a missing value file shows up as a failed comparison and
// not as an exception.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

// File-wide because the plain callback on_power writes them. settle() sees a finished power change
// by changes moving; SetUp sets both back so that one test's result does not count for the next.
int changes = 0, last_power = -1;

void on_power(proc_rild *, int power)
{
    changes++;
    last_power = power;
}

class RildPower : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_OUTSIDE_THE_BOX();
        logcap::start();
        logcap::clear();
        gpio_init();
        box::gpio_line_reset(RESET_LINE);
        box::gpio_line_reset(KEY_LINE);
        p = new proc_rild{};
        // The value-initialised struct would hold 0 here, a real descriptor that TearDown would
        // close.
        p->fd = -1;
        p->ctrl_port = octstr_str_create("ctrlport");
        p->pwr_state_change = on_power;
        ASSERT_EQ(rild_pwr_init(&p->pwr), 0);
        ASSERT_EQ(rild_msg_init(&p->msg), 0);
        p->pwr.pwr_en = gpio_get(RESET_LINE);
        p->pwr.pwr_on = gpio_get(KEY_LINE);
        ASSERT_NE(p->pwr.pwr_en, nullptr);
        ASSERT_NE(p->pwr.pwr_on, nullptr);
        // Both lines go low before the peer starts watching them, so the first change it records
        // is a real key press.
        gpio_set_direction_out(p->pwr.pwr_en, 0);
        gpio_set_direction_out(p->pwr.pwr_on, 0);
        changes = 0;
        last_power = -1;
        peer = new rildpeer::Peer({"--power", line_dir(KEY_LINE) + "/value", "--reset",
                                   line_dir(RESET_LINE) + "/value", "--boot", "1"});
        ASSERT_FALSE(peer->path().empty()) << "the modem peer did not start";
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp was skipped or failed half-way, so peer and p
        // may still be null here.
        delete peer;
        if (p && p->fd >= 0)
            close(p->fd);
        rild_test_free(p);
    }

    // Runs the power checks as their timer would (first after 20 ms, then
    // every second) until the change has settled; the checks made.
    int settle(int on)
    {
        // Taken before the request, so a change reported at any point after it ends the loop. The
        // return value is the number of checks made, 1 if the first one settles it, or -1 if the
        // request was refused. The limit of 20 keeps a change that is not reported from hanging
        // the test; the callers' exact counts and last_power then fail.
        int before = changes;
        if (rild_huawei_modem_set_power(p, on) != 0)
            return -1;
        usleep(20 * 1000);
        int checks = 0;
        while (changes == before && checks < 20) {
            rild_huawei_pwr_qry(p);
            checks++;
            if (changes == before)
                sleep(1);
        }
        return checks;
    }
    // The key's changes, once the peer has seen at least n of them (it
    // polls the value file).
    std::vector<std::string> timeline(size_t n = 0)
    {
        // Waits at most 100 times 100 ms, about 10 s, then returns what there is, so a missing
        // change fails the caller's comparison. With n = 0 it is a single snapshot.
        std::vector<std::string> v = timeline_now();
        for (int i = 0; i < 100 && v.size() < n; i++) {
            usleep(100 * 1000);
            v = timeline_now();
        }
        return v;
    }
    std::vector<std::string> timeline_now()
    {
        std::string t = peer->request("{\"op\":\"timeline\"}");
        std::vector<std::string> values;
        size_t pos = 0;
        // Each value is the one character after a colon: "a:1 b:0" gives "1", "0". The ++pos steps
        // past the colon before the substr, without which find would return the same colon again.
        while ((pos = t.find(':', pos)) != std::string::npos)
            values.push_back(t.substr(++pos, 1));
        return values;
    }
    std::string key_value() { return slurp(line_dir(KEY_LINE) + "/value"); }

    proc_rild *p = nullptr;
    rildpeer::Peer *peer = nullptr;
};

TEST_F(RildPower, KeyTimelineOnAndOff)
{
    int checks = settle(1);
    // The first check finds no port and presses the key, so success takes at least one more.
    // Giving up takes 13 checks, as NeverBoots shows, hence the upper bound of 12.
    EXPECT_GE(checks, 2);
    EXPECT_LE(checks, 12);
    EXPECT_EQ(last_power, 1);
    EXPECT_EQ(p->modem_st.power, 1u);
    EXPECT_EQ(peer->request("{\"op\":\"power\"}"), "ok on=1 boots=1");
    // held down from the first mismatching check until the port appeared
    EXPECT_EQ(timeline(2), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(key_value().substr(0, 1), "0");

    // the AT port found by the scan answers
    ASSERT_EQ(rild_huawei_scan_pcui(p), 0);
    EXPECT_STREQ(octstr_get_cstr(p->pcui), "ttyUSB2");
    uartopt opt = {115200, 8, 1, 'N'};
    p->fd = uart_open((std::string("/dev/") + octstr_get_cstr(p->pcui)).c_str(), &opt);
    ASSERT_GE(p->fd, 0);
    EXPECT_EQ(rild_huawei_send_at_cmd(p, "AT"), 0);
    close(p->fd);
    // Cleared after the close so that TearDown does not close the same number a second time.
    p->fd = -1;

    checks = settle(0);
    EXPECT_GE(checks, 2);
    EXPECT_EQ(last_power, 0);
    EXPECT_EQ(peer->request("{\"op\":\"power\"}"), "ok on=0 boots=1");
    // The timeline runs on from the first press. Switching off adds a second press and release of
    // the same key, which makes four values.
    EXPECT_EQ(timeline(4), (std::vector<std::string>{"1", "0", "1", "0"}));
    EXPECT_FALSE(fs::exists("/dev/ctrlport"));
    EXPECT_EQ(rild_huawei_scan_pcui(p), -1);
}

TEST_F(RildPower, AlreadyOnSettlesWithoutKey)
{
    // Powers the module through the peer and not through the key, so a press in the timeline could
    // only come from the code under test.
    peer->request("{\"op\":\"power_on\"}");
    EXPECT_EQ(settle(1), 1);
    EXPECT_EQ(last_power, 1);
    EXPECT_TRUE(timeline().empty());
    EXPECT_TRUE(logcap::has("checking [/dev/ctrlport], ret = 1"));
}

TEST_F(RildPower, NeverBoots)
{
    peer->request("{\"op\":\"dead\"}");
    // One check at 20 ms and twelve more a second apart. The callback then reports power 0
    // although 1 was asked for, and the key must have been let go.
    EXPECT_EQ(settle(1), 13);
    EXPECT_EQ(last_power, 0);
    EXPECT_TRUE(logcap::has("fail to operate modem power"));
    EXPECT_EQ(key_value().substr(0, 1), "0");
    EXPECT_EQ(timeline(2), (std::vector<std::string>{"1", "0"}));
}

TEST_F(RildPower, ResetPulseRestarts)
{
    ASSERT_GE(settle(1), 2);
    ASSERT_EQ(last_power, 1);
    EXPECT_EQ(rild_huawei_force_reset(p), 0);
    EXPECT_TRUE(logcap::has("modem force reset"));
    std::string st;
    // The peer notices the pulse and boots in its own time, so its state is polled for up to about
    // 10 s. boots=2 tells a restart from a module that simply stayed on.
    for (int i = 0; i < 100 && st != "ok on=1 boots=2"; i++) {
        usleep(100 * 1000);
        st = peer->request("{\"op\":\"power\"}");
    }
    EXPECT_EQ(st, "ok on=1 boots=2");
    EXPECT_EQ(slurp(line_dir(RESET_LINE) + "/value").substr(0, 1), "0");
    // A missing reset line is no error and returns 0, unlike a missing power key, which makes
    // rild_huawei_modem_set_power return -1.
    p->pwr.pwr_en = nullptr;
    EXPECT_EQ(rild_huawei_force_reset(p), 0);  // without the line: nothing
}

TEST_F(RildPower, NoKeyLine)
{
    p->pwr.pwr_on = nullptr;
    EXPECT_EQ(rild_huawei_modem_set_power(p, 1), -1);
    EXPECT_TRUE(logcap::has("no pwr_on gpio found"));
}

TEST_F(RildPower, PortScan)
{
    // powered off: no ttyUSB entries at all
    EXPECT_EQ(rild_huawei_scan_pcui(p), -1);
    for (const char *n : {"ttyUSB0", "ttyUSB1"})
        fs::create_directories(std::string("/sys/class/tty/") + n);
    logcap::clear();
    EXPECT_EQ(rild_huawei_scan_pcui(p), -1);
    EXPECT_TRUE(logcap::has("scan dir /sys/class/tty failed[2]."));
    fs::create_directories("/sys/class/tty/ttyUSB10");
    fs::create_directories("/sys/class/tty/ttyUSB2");
    EXPECT_EQ(rild_huawei_scan_pcui(p), 0);
    // In text order the names are ttyUSB0, ttyUSB1, ttyUSB10, ttyUSB2, and the third is expected;
    // by number the third would be ttyUSB2.
    EXPECT_STREQ(octstr_get_cstr(p->pcui), "ttyUSB10");  // sorted as text
    for (const char *n : {"ttyUSB0", "ttyUSB1", "ttyUSB10", "ttyUSB2"})
        fs::remove_all(std::string("/sys/class/tty/") + n);
}

}  // namespace

// ---------------------------------------------------------------- VPN by SMS

namespace {

const char *const SENDER = "+4915112345678";

// Counts matching lines over the whole journal, one per line however often the text occurs in it,
// so the tests expect running totals. A missing journal counts as 0.
int journal_has(const std::string &needle)
{
    std::ifstream f("/run/testbox.d/journal");
    std::string l;
    int n = 0;
    while (std::getline(f, l))
        n += l.find(needle) != std::string::npos;
    return n;
}

class RildVpn : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_OUTSIDE_THE_BOX();
        logcap::start();
        logcap::clear();
        ASSERT_FALSE(peer.path().empty());
        p = new proc_rild{};
        uartopt opt = {115200, 8, 1, 'N'};
        p->fd = uart_open(peer.path().c_str(), &opt);
        ASSERT_GE(p->fd, 0);
        ASSERT_EQ(rild_msg_init(&p->msg), 0);
        p->sms_senders = octstr_str_create(SENDER);
    }
    void TearDown() override
    {
        if (p && p->fd >= 0)
            close(p->fd);
        rild_test_free(p);
    }
    // Handles input until the port has been quiet for 150 ms. Testing POLLIN as well ends the loop
    // on a bare hang-up or error, where poll would otherwise keep returning at once.
    void drain()
    {
        pollfd pf = {p->fd, POLLIN, 0};
        while (poll(&pf, 1, 150) > 0 && (pf.revents & POLLIN))
            rild_huawei_msg_proc(p);
    }
    // Returns the commands since the previous call and moves seen past them, so each call consumes
    // its result. It relies on the peer's list only growing.
    std::vector<std::string> new_cmds()
    {
        auto c = peer.cmds();
        std::vector<std::string> out(c.begin() + static_cast<long>(seen), c.end());
        seen = c.size();
        return out;
    }
    // Held by value, so it exists before SetUp runs and outlives TearDown, which closes the port
    // first.
    rildpeer::Peer peer;
    proc_rild *p = nullptr;
    size_t seen = 0;
};

TEST_F(RildVpn, OnReportOff)
{
    const std::string cmgs = std::string("AT+CMGS=\"") + SENDER + "\"";
    // GNU date takes a date to set only after -s; the box's own takes it
    // bare, as the command is written. The stand-in journals the call and
    // sets the guest's clock.
    char bin[] = "/tmp/rild_bin.XXXXXX";
    ASSERT_NE(mkdtemp(bin), nullptr);
    std::ofstream(std::string(bin) + "/date")
        << "#!/bin/sh\n/usr/libexec/testbox/tbox journal date \"$@\"\n"
           "exec /usr/bin/date -s \"$@\" >/dev/null\n";
    ASSERT_EQ(chmod((std::string(bin) + "/date").c_str(), 0755), 0);
    setenv("PATH", (std::string(bin) + ":" + getenv("PATH")).c_str(), 1);
    // a clock that was never set: the guest's becomes 2018-11-21
    ASSERT_EQ(system("/usr/bin/date -s @1400000000 >/dev/null"), 0);
    peer.sms(SENDER, "vpn on");
    drain();
    // An SMS goes out as two entries, the command with the recipient and then the text, ended by
    // Ctrl-Z (0x1a).
    EXPECT_EQ(new_cmds(), (std::vector<std::string>{cmgs, "vpn starting\x1a"}));
    time_t now = time(nullptr);
    EXPECT_GE(now, 1542758400);  // 2018-11-21 00:00 UTC
    EXPECT_LT(now, 1542758400 + 3 * 86400);
    EXPECT_EQ(journal_has("vpnstart.sh start"), 1);
    EXPECT_EQ(box::journal_count("date 2018-11-21"), 1);

    // four checks without an address, then the VPN is stopped
    for (int i = 0; i < 4; i++)
        _vpn_qry(p);
    EXPECT_TRUE(new_cmds().empty());
    // The fifth check without an address gives up, reports the failure and stops the VPN.
    _vpn_qry(p);
    EXPECT_EQ(new_cmds(), (std::vector<std::string>{cmgs, "vpn start failed\x1a"}));
    EXPECT_EQ(journal_has("vpnstart.sh stop"), 1);

    // A dummy interface named tun0 supplies the address without a real tunnel. The reply carries
    // it without the /24.
    ASSERT_EQ(system("ip link add tun0 type dummy && ip addr add 10.8.0.6/24 dev tun0 && "
                     "ip link set tun0 up"), 0);
    _vpn_qry(p);
    EXPECT_EQ(new_cmds(), (std::vector<std::string>{cmgs, "10.8.0.6\x1a"}));
    EXPECT_TRUE(logcap::has("================vpn client ip is [10.8.0.6]"));

    // a clock already set is left alone
    ASSERT_EQ(system("/usr/bin/date -s @1700000000 >/dev/null"), 0);
    peer.sms(SENDER, "vpn on");
    drain();
    EXPECT_GE(time(nullptr), 1700000000);
    peer.sms(SENDER, "vpn off");
    drain();
    auto c = new_cmds();
    // Two messages of two entries each, "vpn starting" and "vpn closed". No _vpn_qry ran in
    // between, so no address was sent.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[3], "vpn closed\x1a");
    // One stop from the failed start above and one from "vpn off".
    EXPECT_EQ(journal_has("vpnstart.sh stop"), 2);
    EXPECT_EQ(journal_has("vpnstart.sh start"), 2);
    EXPECT_EQ(box::journal_count("date 2018-11-21"), 1);
    // an unlisted sender starts nothing
    peer.sms("+4915199999999", "vpn on");
    drain();
    EXPECT_TRUE(new_cmds().empty());
    EXPECT_EQ(journal_has("vpnstart.sh start"), 2);
}

}  // namespace
