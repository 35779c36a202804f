// The box's UDS server in-process: the proc in loop main, which never runs, its
// answers read from a socket pair standing for the DCM. Tables of requests
// and answers for the services and the DIDs in both byte orders, the keys,
// file values and key-store files they change.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <ev.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/update_hold.h"
#include "diagnostics/uds_if/uds_if.h"
#include "support_uds.h"
#include "platform/secstore.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "../support/octstr_util.h"

namespace {

std::string dir;
proc_uds_if *u;
int dcm = -1;

const char uds_file[] =
    "<config><key name=\"isbigend\">true</key>"
    "<array name=\"dtc\"><array name=\"TCUTimeOut\"><key name=\"tab\">00000000000000000000</key>"
    "</array></array>"
    "<array name=\"did\">"
    "<array name=\"ConfigurationInformation\"><key name=\"code\">F1A0</key>"
    "<key name=\"datalen\">16</key><key name=\"val\">00000000000000000000000000000002</key></array>"
    "<array name=\"vin\"><key name=\"code\">F190</key><key name=\"datalen\">17</key></array>"
    "<array name=\"OEMPartNumber\"><key name=\"code\">F187</key><key name=\"datalen\">8</key></array>"
    "<array name=\"RemoteAddress\"><key name=\"code\">F1B1</key><key name=\"datalen\">32</key></array>"
    "<array name=\"SoftwareVersionNumber\"><key name=\"code\">F195</key><key name=\"datalen\">4</key></array>"
    "<array name=\"local.rootKey\"><key name=\"code\">F1C2</key><key name=\"datalen\">16</key></array>"
    "<array name=\"TimeNow\"><key name=\"code\">F1D3</key><key name=\"datalen\">7</key></array>"
    "<array name=\"ECUInstallDate\"><key name=\"code\">F19D</key><key name=\"datalen\">4</key></array>"
    "<array name=\"DataUsage\"><key name=\"code\">F1E0</key><key name=\"datalen\">4</key></array>"
    "<array name=\"DataLeft\"><key name=\"code\">F1E1</key><key name=\"datalen\">4</key></array>"
    "<array name=\"MemmoryStatus\"><key name=\"code\">F1E3</key><key name=\"datalen\">1</key></array>"
    "<array name=\"GpsStatus\"><key name=\"code\">F1E4</key><key name=\"datalen\">2</key></array>"
    "<array name=\"TboxCertificate\"><key name=\"code\">F1F1</key><key name=\"datalen\">4096</key></array>"
    "<array name=\"TboxCertificateMD5-128\"><key name=\"code\">F1F5</key><key name=\"datalen\">16</key></array>"
    "<array name=\"Extra\"><key name=\"code\">F200</key><key name=\"datalen\">6</key>"
    "<key name=\"rw\">rw</key><key name=\"val\">AB</key></array>"
    "<array name=\"NoOps\"><key name=\"code\">F201</key><key name=\"val\">XY</key></array>"
    "<array name=\"Flag\"><key name=\"code\">1010</key><key name=\"datalen\">2</key>"
    "<key name=\"rw\">rw</key></array>"
    "</array></config>";

void write(const std::string &path, const std::string &text)
{
    uds_test_write(path, text);
}

std::string hex(const std::string &b)
{
    return to_hex(reinterpret_cast<const uint8_t *>(b.data()), b.size());
}

std::string bin(const std::string &h)
{
    return uds_test_bin(h);
}

struct Env : ::testing::Environment {
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        u = uds_test_start(uds_file,
                           "<key name=\"vin\">LKXBSAMPLE0000001</key>"
                           "<key name=\"OEMPartNumber\">OEM-1</key>",
                           &dir, &dcm);
        ASSERT_NE(nullptr, u);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

const ::testing::Environment *env = ::testing::AddGlobalTestEnvironment(new Env);

// The answer to a request given in hex, in hex ("none" for no answer).
std::string ask(const std::string &req)
{
    std::string r = bin(req);
    uds_if_request(u, reinterpret_cast<const uint8_t *>(r.data()), static_cast<int>(r.size()));
    char buf[8192];
    ssize_t n = read(dcm, buf, sizeof buf);
    return n > 0 ? hex(std::string(buf, static_cast<size_t>(n))) : "none";
}

// A DID number in the wire's byte order.
std::string d16(int v)
{
    char b[5];
    if (u->isbigend)
        snprintf(b, sizeof b, "%04x", v);
    else
        snprintf(b, sizeof b, "%02x%02x", v & 0xFF, v >> 8);
    return b;
}

std::string key(const char *k)
{
    octstr *v = config_manager_get_value(octstr_imm(k));
    std::string s = v ? octstr_get_cstr(v) : "<none>";
    octstr_destroy(v);
    return s;
}

std::string file_value(const char *path)
{
    octstr *v = config_get_value(u->ca, octstr_imm(path));
    std::string s = v ? octstr_get_cstr(v) : "<none>";
    octstr_destroy(v);
    return s;
}

struct Uds : ::testing::TestWithParam<int> {
    void SetUp() override { u->isbigend = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(ByteOrder, Uds, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param ? "Big" : "Little";
                         });

TEST_P(Uds, Services)
{
    struct row {
        std::string req, want;
    } rows[] = {
        {"10 03", "7f1012"},
        {"27 01", "7f2712"},
        {"00", "7f0012"},
        {"19", "7f1913"},
        {"19 81", "7f1912"},
        {"19 00", "7f1912"},   // not the service's own row again
        {"19 01 09", "7f1912"},
        {"19 02 09", "7f1912"},
        {"19 0a", "7f1912"},
        {"14 ff ff ff", "54"},
        {"14 ff", "7f1413"},
        {"85 01", "c501"},
        {"85 02", "c502"},
        {"85 09", "c509"},
        {"85", "7f8513"},
        {"28 83 01", "6803"},
        {"28 00 01", "6800"},
        {"28 01 01", "none"},
        {"28 80", "6800"},
        {"28", "7f2813"},
        {"3e 80", "7e80"},
        {"3e 75", "7e75"},
        {"3e", "7f3e13"},
        {"31 01" + d16(0xFF00) + "44", "7101" + d16(0xFF00) + "00"},
        {"31 01" + d16(0xFF00) + "45", "7f3122"},
        {"31 01" + d16(0xFF00), "7f3122"},
        {"31 02" + d16(0xFF00), "7f3112"},
        {"31 01" + d16(0xFF01), "7f3112"},   // no description
        {"31 01" + d16(0x0102), "7f3112"},
        {"31 01 ff", "7f3113"},
        {"22", "7f2213"},
        {"22 f1", "7f2213"},
        {"22" + d16(0x4242), "7f2213"},
        {"22" + d16(0xF201), "7f2213"},      // a DID of the file without "rw"
        {"22" + d16(0xF1F1), "7f2213"},      // write only
        {"2e" + d16(0xF187) + "41", "7f2e13"},
        {"2e" + d16(0xF201) + "41", "7f2e13"},
        {"2e f1", "7f2e13"},
        {"11", "7f1113"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.want, ask(r.req)) << r.req;
    // recording stays off without DTCs
    EXPECT_EQ("0", file_value("dtc_en"));
}

TEST_P(Uds, StaticReadsAndTheAddress)
{
    EXPECT_EQ("62" + d16(0xF190) + hex("LKXBSAMPLE0000001"), ask("22" + d16(0xF190)));
    EXPECT_EQ("62" + d16(0xF187) + hex("OEM-1") + "000000", ask("22" + d16(0xF187)));
    EXPECT_EQ("62" + d16(0xF195) + hex("0126"), ask("22" + d16(0xF195)));
    // the address: a host alone reads with ":80"; a missing host is 31
    if (key("remote.host") == "<none>") {
        EXPECT_EQ("7f2231", ask("22" + d16(0xF1B1)));
        octstr *h = octstr_str_create("10.0.0.1");
        config_manager_set_value(octstr_imm("remote.host"), h);
        octstr_destroy(h);
        std::string want = hex("10.0.0.1:80");
        want.resize(64, '0');
        EXPECT_EQ("62" + d16(0xF1B1) + want, ask("22" + d16(0xF1B1)));
    }
    struct row {
        std::string text;
        bool ok;
        std::string host, port;
    } rows[] = {
        {"1.2.3.4", true, "1.2.3.4", "80"},
        {"tsp.example.com:10001", true, "tsp.example.com", "10001"},
        {"a-b_c.tsp.example.com.cn:1", true, "a-b_c.tsp.example.com.cn", "1"},
        {"255.255.255.255:65535", true, "255.255.255.255", "65535"},
        {"example.com", false, "", ""},
        {"1.2.3.4;x", false, "", ""},
        {"x1.2.3.4", false, "", ""},
        {"01.2.3.4", false, "", ""},
        {"1.2.3.4:0", false, "", ""},
        {"1.2.3.4:65536", false, "", ""},
        {"1.2.3.4:100000", false, "", ""},
        {"1.2.3.4:", false, "", ""},
        {"1.2.3.4:1:2", false, "", ""},
        {"1.2.3.4.com", false, "", ""},
        {"tsp.example.com:8o", false, "", ""},
        {"tsp.exa mple.com", false, "", ""},
        {"tsp.EXAMPLE.COM", false, "", ""},
        // top-level domains past 3 letters; still anchored
        {"tsp.example.info", true, "tsp.example.info", "80"},
        {"tbox.diag.test:7000", true, "tbox.diag.test", "7000"},
        {"platform.vendor.online", true, "platform.vendor.online", "80"},
        {"a.my-vendor.io", true, "a.my-vendor.io", "80"},
        {"tsp.example.info;x", false, "", ""},
        {"tsp.example.info1", false, "", ""},
        {"tsp.example.c", false, "", ""},
        {"tsp.-vendor.info", false, "", ""},
        {"tsp.vendor-.info", false, "", ""},
        {"example.online", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &r : rows) {
        std::string before_host = key("remote.host"), before_port = key("remote.port");
        std::string ans = ask("2e" + d16(0xF1B1) + hex(r.text));
        if (r.ok) {
            EXPECT_EQ("6e" + d16(0xF1B1), ans) << r.text;
            EXPECT_EQ(r.host, key("remote.host")) << r.text;
            EXPECT_EQ(r.port, key("remote.port")) << r.text;
            EXPECT_EQ("", key("vyk.remote.credential")) << r.text;
        } else {
            EXPECT_EQ("7f2e31", ans) << r.text;
            EXPECT_EQ(before_host, key("remote.host")) << r.text;
            EXPECT_EQ(before_port, key("remote.port")) << r.text;
        }
    }
    // a text ends at its first zero byte
    EXPECT_EQ("6e" + d16(0xF1B1), ask("2e" + d16(0xF1B1) + hex("9.8.7.6") + "00" + hex(":1")));
    EXPECT_EQ("80", key("remote.port"));
    // the VIN and the pass phrase; text the file cannot hold is refused
    EXPECT_EQ("6e" + d16(0xF190), ask("2e" + d16(0xF190) + hex("LKXBTEST123456789")));
    EXPECT_EQ("23456789", key("wland.psk"));
    EXPECT_EQ("6e" + d16(0xF190), ask("2e" + d16(0xF190) + hex("SHORT")));
    EXPECT_EQ("SHORT", key("vin"));
    EXPECT_EQ("23456789", key("wland.psk"));
    EXPECT_EQ("7f2e31", ask("2e" + d16(0xF190) + "41 0a 42"));
    EXPECT_EQ("7f2e31", ask("2e" + d16(0xF190) + "41 ff fe"));
    EXPECT_EQ("SHORT", key("vin"));
    // as it was, for the next case of this process
    EXPECT_EQ("6e" + d16(0xF190), ask("2e" + d16(0xF190) + hex("LKXBSAMPLE0000001")));
}

TEST_P(Uds, KeysTimesAndValues)
{
    // a root key with a zero byte, whole
    std::string k = "00112233445566778899aabbccdd0000";
    EXPECT_EQ("6e" + d16(0xF1C2), ask("2e" + d16(0xF1C2) + k));
    EXPECT_EQ(k, key("local.rootKey"));
    EXPECT_EQ("62" + d16(0xF1C2) + k, ask("22" + d16(0xF1C2)));
    EXPECT_EQ("7f2e13", ask("2e" + d16(0xF1C2)));
    EXPECT_EQ(k, key("local.rootKey"));
    // the clock: BCD, in range, from 2016
    auto t = [](const char *big) {
        std::string b = bin(big);
        if (!u->isbigend)
            std::swap(b[0], b[1]);
        return hex(b);
    };
    struct row {
        const char *bcd;
        const char *want;
    } rows[] = {
        {"20 30 01 02 03 04 05", "6e"},
        {"20 16 01 01 00 00 00", "6e"},
        {"20 15 12 31 23 59 59", "7f2e31"},
        {"20 30 13 01 00 00 00", "7f2e31"},
        {"20 30 00 01 00 00 00", "7f2e31"},
        {"20 30 1a 01 00 00 00", "7f2e31"},
        {"20 30 02 30 00 00 00", "7f2e31"},
        {"20 30 01 01 24 00 00", "7f2e31"},
        {"20 30 01 01 00 60 00", "7f2e31"},
        {"20 30 01 01 00 00 60", "7f2e31"},
        {"20 30 01 01 00 00", "7f2e13"},
    };
    for (const auto &r : rows) {
        std::string want = r.want == std::string("6e") ? "6e" + d16(0xF1D3) : r.want;
        EXPECT_EQ(want, ask("2e" + d16(0xF1D3) + t(r.bcd))) << r.bcd;
    }
    // the clock read: 7 BCD bytes of now
    std::string now = ask("22" + d16(0xF1D3));
    ASSERT_EQ(2 * 10u, now.size());
    std::string c = u->isbigend ? now.substr(6, 2) : now.substr(8, 2);
    EXPECT_EQ("20", c);
    // dates: a stored one shorter than its length reads 72
    if (file_value("did.ECUInstallDate.val") == "<none>") {
        EXPECT_EQ("7f2272", ask("22" + d16(0xF19D)));
    }
    EXPECT_EQ("6e" + d16(0xF19D), ask("2e" + d16(0xF19D) + "20 24 01 02"));
    EXPECT_EQ("20240102", file_value("did.ECUInstallDate.val"));
    EXPECT_EQ("62" + d16(0xF19D) + "20240102", ask("22" + d16(0xF19D)));
    EXPECT_EQ("7f2e13", ask("2e" + d16(0xF19D) + "20 24"));
    // data volume: the keys missing
    EXPECT_EQ("62" + d16(0xF1E0) + "00000000", ask("22" + d16(0xF1E0)));
    EXPECT_EQ("62" + d16(0xF1E1) + "ffffffff", ask("22" + d16(0xF1E1)));
    EXPECT_EQ("62" + d16(0xF1E3) + "00", ask("22" + d16(0xF1E3)));
    // status: kept from the events
    uds_if_did_gps_status(u, GPS_STATUS_LOCATED);
    uds_if_did_gps_view(u, 9);
    EXPECT_EQ("62" + d16(0xF1E4) + "0109", ask("22" + d16(0xF1E4)));
    uds_if_did_gps_status(u, GPS_STATUS_LOCATING);
    EXPECT_EQ("62" + d16(0xF1E4) + "0009", ask("22" + d16(0xF1E4)));
}

TEST_P(Uds, ModelAndFileOnlyDids)
{
    auto cfg = [](int model, int at, int v) {
        std::string b(16, '\0');
        b[15] = static_cast<char>(model);
        if (at >= 0)
            b[static_cast<size_t>(at)] = static_cast<char>(v);
        return hex(b);
    };
    for (int model = 0; model < 12; model++)
        EXPECT_EQ(model < 10 ? "6e" + d16(0xF1A0) : "7f2e31",
                  ask("2e" + d16(0xF1A0) + cfg(model, -1, 0)))
            << model;
    // model 2 checks byte 5 though it does not copy it
    EXPECT_EQ("7f2e31", ask("2e" + d16(0xF1A0) + cfg(2, 5, 2)));
    EXPECT_EQ("7f2e31", ask("2e" + d16(0xF1A0) + cfg(0, 4, 2)));
    EXPECT_EQ("6e" + d16(0xF1A0), ask("2e" + d16(0xF1A0) + cfg(2, 1, 1)));
    EXPECT_EQ("00010000000000000000000000000002", file_value("did.ConfigurationInformation.val"));
    EXPECT_EQ("00000100000000000000", file_value("dtc.TCUTimeOut.tab"));
    EXPECT_EQ("62" + d16(0xF1A0) + "00010000000000000000000000000002", ask("22" + d16(0xF1A0)));
    EXPECT_EQ("7f2e13", ask("2e" + d16(0xF1A0) + "00 01"));
    // a DID of the file only: padded reads, trailing zeros off the file,
    // text the file cannot hold refused
    EXPECT_EQ("62" + d16(0xF200) + hex("AB") + "00000000", ask("22" + d16(0xF200)));
    EXPECT_EQ("6e" + d16(0xF200), ask("2e" + d16(0xF200) + hex("XYZ") + "000000"));
    EXPECT_EQ("XYZ", file_value("did.Extra.val"));
    EXPECT_EQ("62" + d16(0xF200) + hex("XYZ") + "000000", ask("22" + d16(0xF200)));
    EXPECT_EQ("7f2e72", ask("2e" + d16(0xF200) + "41 00 42 43 44 45"));
    EXPECT_EQ("7f2e72", ask("2e" + d16(0xF200) + "41 09 42 43 44 45"));
    EXPECT_EQ("7f2e72", ask("2e" + d16(0xF200) + "41 c3 28 43 44 45"));
    EXPECT_EQ("7f2e13", ask("2e" + d16(0xF200) + "41"));
    EXPECT_EQ("XYZ", file_value("did.Extra.val"));
    // DID 0x1010 starts with zero bytes
    EXPECT_EQ("6e" + d16(0x1010), ask("2e" + d16(0x1010) + hex("OK")));
    EXPECT_EQ("62" + d16(0x1010) + hex("OK"), ask("22" + d16(0x1010)));
    EXPECT_EQ("6e" + d16(0xF200), ask("2e" + d16(0xF200) + hex("AB") + "00000000"));
}

TEST_P(Uds, RefusedConfigurationWriteLeavesTheTablesAsTheyWere)
{
    // a good flag for TCUTimeOut (byte 1) before a bad one further on
    struct row {
        int model, bad_at;
    } rows[] = {{2, 9}, {2, 5}, {0, 4}, {5, 10}, {4, 6}};
    for (const auto &r : rows) {
        std::string tab = file_value("dtc.TCUTimeOut.tab");
        size_t at = static_cast<size_t>(r.model) * 2;
        bool set = tab.size() >= at + 2 && tab.substr(at, 2) == "01";
        std::string b(16, '\0');
        b[15] = static_cast<char>(r.model);
        b[1] = set ? 0 : 1;  // a change, whatever the table holds now
        b[static_cast<size_t>(r.bad_at)] = 2;
        std::string val = file_value("did.ConfigurationInformation.val");
        EXPECT_EQ("7f2e31", ask("2e" + d16(0xF1A0) + hex(b))) << r.model << " " << r.bad_at;
        EXPECT_EQ(tab, file_value("dtc.TCUTimeOut.tab")) << r.model << " " << r.bad_at;
        EXPECT_EQ(val, file_value("did.ConfigurationInformation.val"));
    }
}

// A DCM that stops reading: what its socket does not take waits, in order,
// up to the bound; past it the DCM is dropped, and nothing ever blocks.
TEST(UdsIf, ADcmThatStopsReadingIsDroppedAtTheBound)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int kept = u->clt_sock;
    u->clt_sock = sv[0];
    u->isbigend = 1;
    const std::string req = bin("22 f1 90");
    const std::string want = bin("62 f1 90") + "LKXBSAMPLE0000001";
    bool waited = false;
    int asked = 0;
    while (u->clt_sock >= 0 && asked < 100000) {
        uds_if_request(u, reinterpret_cast<const uint8_t *>(req.data()),
                       static_cast<int>(req.size()));
        asked++;
        if (u->clt_sock >= 0 && u->clt_out && octstr_len(u->clt_out) > 0)
            waited = true;
    }
    EXPECT_TRUE(waited);
    EXPECT_EQ(-1, u->clt_sock);
    EXPECT_EQ(nullptr, u->clt_out);
    EXPECT_EQ(-1, u->clt_tx_fd);
    // the queue took answers up to its bound past what the socket took
    EXPECT_GE(static_cast<size_t>(asked), static_cast<size_t>(UDS_IF_OUT_MAX) / want.size());
    // the socket's: whole answers in order, then the end of the connection
    // (the loop never runs here, so what waited is dropped with the DCM)
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(0, n);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(0u, got.size() % want.size());
    for (size_t i = 0; i + want.size() <= got.size(); i += want.size())
        ASSERT_EQ(want, got.substr(i, want.size())) << i;
    EXPECT_LT(got.size() / want.size(), static_cast<size_t>(asked));
    close(sv[1]);
    u->clt_sock = kept;
}

// A DCM that half-closes with answers still waiting in the box (its socket
// full) gets every one of them, then the end of the connection: the box
// sends what is queued before it closes. Through the listening socket, with
// the loop run by the test.
TEST(UdsIf, AHalfClosedDcmGetsEveryQueuedAnswerBeforeTheEnd)
{
    struct ev_loop *el = rtu_loop_ev(rtu_get_loop("main"));
    auto spin = [el] { ev_run(el, EVRUN_NOWAIT); };
    int c = -1;
    for (int i = 0; i < 200 && c < 0; i++) {
        spin();
        c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", uds_if_socket_path());
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(c);
            c = -1;
            usleep(10000);
        }
    }
    ASSERT_GE(c, 0);
    // accepted: the connection the box serves is this one
    auto inode = [](int fd) {
        struct stat st {};
        return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
    };
    ino_t before = inode(u->clt_sock);
    for (int i = 0; i < 200 && inode(u->clt_sock) == before; i++)
        spin();
    ASSERT_NE(before, inode(u->clt_sock));
    // a small socket: most answers wait in the box
    int small = 4096;
    setsockopt(u->clt_sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    u->isbigend = 1;
    const std::string req = bin("22 f1 90");
    const std::string want = bin("62 f1 90") + "LKXBSAMPLE0000001";
    const int asked = 48;
    for (int i = 0; i < asked; i++) {
        ASSERT_EQ(static_cast<ssize_t>(req.size()), ::write(c, req.data(), req.size()));
        // one request a read
        int left = 1;
        for (int j = 0; j < 200 && left > 0; j++) {
            spin();
            ioctl(u->clt_sock, FIONREAD, &left);
        }
    }
    ASSERT_TRUE(u->clt_out && octstr_len(u->clt_out) > 0);
    ASSERT_EQ(0, shutdown(c, SHUT_WR));
    std::string got;
    char buf[8192];
    ssize_t n = -1;
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    for (int i = 0; i < 100000 && n != 0; i++) {
        spin();
        n = ::read(c, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(0, n);
    EXPECT_EQ(static_cast<size_t>(asked) * want.size(), got.size());
    for (size_t i = 0; i + want.size() <= got.size(); i += want.size())
        ASSERT_EQ(want, got.substr(i, want.size())) << i;
    EXPECT_EQ(-1, u->clt_sock);
    EXPECT_EQ(nullptr, u->clt_out);
    close(c);
}

// An ECU reset ends the process with status 19: the answers still waiting
// for the DCM (its socket full), the reset's own last, are sent before the
// end, as the DCM reads them. The reset runs in a child process.
TEST(UdsIf, AResetSendsTheWaitingAnswersBeforeTheEnd)
{
    int sv[2], go[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    ASSERT_EQ(0, pipe(go));
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string req = bin("22 f1 90");
    const std::string want = bin("62 f1 90") + "LKXBSAMPLE0000001";
    const int asked = 48;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(sv[1]);
        u->clt_sock = sv[0];
        u->isbigend = 1;
        for (int i = 0; i < asked; i++)
            uds_if_request(u, reinterpret_cast<const uint8_t *>(req.data()),
                           static_cast<int>(req.size()));
        // answers wait in the box: the DCM starts reading now
        bool queued = u->clt_out && octstr_len(u->clt_out) > 0;
        if (!queued || ::write(go[1], "q", 1) != 1)
            _exit(2);
        const std::string reset = bin("11 01");
        uds_if_request(u, reinterpret_cast<const uint8_t *>(reset.data()),
                       static_cast<int>(reset.size()));
        _exit(3);
    }
    close(sv[0]);
    pollfd q{go[0], POLLIN, 0};
    char c;
    ASSERT_EQ(1, poll(&q, 1, 60000));
    ASSERT_EQ(1, ::read(go[0], &c, 1));
    std::string got;
    char buf[8192];
    for (;;) {
        pollfd p{sv[1], POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            break;
        ssize_t n = ::read(sv[1], buf, sizeof buf);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(19, WEXITSTATUS(status));
    std::string all;
    for (int i = 0; i < asked; i++)
        all += want;
    EXPECT_EQ(all + bin("51 01"), got);
    close(sv[1]);
    close(go[0]);
    close(go[1]);
}

TEST_P(Uds, KeyStore)
{
    std::string content(40, 'k');
    content[3] = '\0';
    std::string der = std::string("\x30\x82\x00\x28", 4) + content;
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), md, &n, EVP_md5(), nullptr);
    std::string md5 = hex(std::string(reinterpret_cast<char *>(md), 16));
    // the DER's bytes only, stored 0600
    EXPECT_EQ("6e" + d16(0xF1F1), ask("2e" + d16(0xF1F1) + hex(der) + "ffff"));
    std::ifstream f(dir + "secstore/certificate", std::ios::binary);
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_EQ(der, got.str());
    struct stat st;
    ASSERT_EQ(0, stat((dir + "secstore/certificate").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("62" + d16(0xF1F5) + md5, ask("22" + d16(0xF1F5)));
    // a length past the request is refused, nothing read past it
    EXPECT_EQ("7f2e13", ask("2e" + d16(0xF1F1) + "30 82 01 00 41"));
    EXPECT_EQ("7f2e13", ask("2e" + d16(0xF1F1) + "30 82"));
    // a failing store: 31, the MD5 updated all the same
    write(dir + "secstore_fail", "");
    std::string other = std::string("\x30\x82\x00\x02xy", 6);
    EVP_Digest(other.data(), other.size(), md, &n, EVP_md5(), nullptr);
    EXPECT_EQ("7f2e31", ask("2e" + d16(0xF1F1) + hex(other)));
    unlink((dir + "secstore_fail").c_str());
    EXPECT_EQ("62" + d16(0xF1F5) + hex(std::string(reinterpret_cast<char *>(md), 16)),
              ask("22" + d16(0xF1F5)));
}

}  // namespace

namespace {

std::string md5_of(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    return hex(std::string(reinterpret_cast<char *>(md), n));
}

std::string description(const std::string &name, const std::string &file, const std::string &data)
{
    return "<config><array name=\"update\"><array name=\"" + name + "\"><key name=\"file\">" +
           file + "</key><key name=\"sign\">" + md5_of(data) + "</key></array></array></config>";
}

}  // namespace

TEST_P(Uds, TheUpdateCheckLeavesAPackageInOthersHandsAlone)
{
    namespace fs = std::filesystem;
    std::string upd = dir + "root/data/update/";
    fs::create_directories(upd);
    auto lay = [&](const std::string &name, const std::string &file) {
        write(upd + file, "part");
        write(upd + "extra.bin", "another's");
        write(upd + "update.xml", description(name, file, "part"));
    };
    std::string check = "31 01" + d16(0xFF01);
    // the self-update's or the download's package: nothing pruned, nothing flashed
    for (update_holder other : {UPDATE_HOLDER_SELF_UPDATE, UPDATE_HOLDER_DOWNLOAD}) {
        update_dir_hold_reset();
        ASSERT_EQ(0, update_dir_take(other));
        lay("mcu2", "mcu2.bin");
        EXPECT_EQ("7f3122", ask(check)) << other;
        EXPECT_TRUE(fs::exists(upd + "update.xml"));
        EXPECT_TRUE(fs::exists(upd + "extra.bin"));
        EXPECT_EQ(other, update_dir_holder());
        update_dir_release(other);
    }
    // nobody's: the check runs, and holds the directory no longer than it
    // when it accepts nothing
    update_dir_hold_reset();
    write(upd + "update.xml", description("mcu2", "mcu2.bin", "not the part"));
    EXPECT_EQ("7101" + d16(0xFF01) + "00", ask(check));
    EXPECT_EQ(UPDATE_HOLDER_NONE, update_dir_holder());
    // a part for the box itself: held for the program's end, while a later
    // check replaces it
    lay("kxb", "kxb.tar");
    EXPECT_EQ("7101" + d16(0xFF01) + "00", ask(check));
    EXPECT_FALSE(fs::exists(upd + "extra.bin"));
    EXPECT_EQ(UPDATE_HOLDER_TESTER, update_dir_holder());
    EXPECT_NE(0, update_dir_take(UPDATE_HOLDER_SELF_UPDATE));
    EXPECT_EQ("7f3112", ask(check));  // no description: the package still waits
    EXPECT_EQ(UPDATE_HOLDER_TESTER, update_dir_holder());
    lay("kxb", "kxb2.tar");
    EXPECT_EQ("7101" + d16(0xFF01) + "00", ask(check));
    EXPECT_FALSE(fs::exists(upd + "kxb.tar"));
    EXPECT_TRUE(fs::exists(upd + "kxb2.tar"));
    EXPECT_EQ(UPDATE_HOLDER_TESTER, update_dir_holder());
    // an MCU2 part: held while its flash runs, a second check is refused
    lay("mcu2", "mcu2.bin");
    EXPECT_EQ("7101" + d16(0xFF01) + "02", ask(check));
    EXPECT_EQ(UPDATE_HOLDER_TESTER, update_dir_holder());
    lay("mcu2", "mcu2.bin");
    EXPECT_EQ("7f3122", ask(check));
    EXPECT_NE(0, update_dir_take(UPDATE_HOLDER_SELF_UPDATE));
    update_dir_hold_reset();
}
