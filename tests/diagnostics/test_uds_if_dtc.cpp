// The box's DTCs in-process: the proc in loop main, which never runs, its
// answers read from a socket pair standing for the DCM. The operation cycles
// are driven by calling the cycle rules; the enabling inputs and fault inputs
// are fed as the events' handlers would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/uds_if/uds_if.h"
#include "support_uds.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "vehicle/can/can.h"
#include "../support/octstr_util.h"

#include "../runtime/support_rt.h"

namespace {

std::string dir;
proc_uds_if *u;
int dcm = -1;

std::string arr(const char *name, const char *code, const char *status,
                const std::string &extra = "")
{
    std::string s = std::string("<array name=\"") + name + "\">";
    if (code)
        s += std::string("<key name=\"code\">") + code + "</key>";
    if (status)
        s += std::string("<key name=\"status\">") + status + "</key>";
    return s + extra + "</array>";
}

std::string mon(const char *id, int period, int cnt, int channel, const char *extra = "")
{
    return std::string("<key name=\"id\">") + id + "</key><key name=\"period\">" +
           std::to_string(period) + "</key><key name=\"cnt\">" + std::to_string(cnt) +
           "</key><key name=\"channel\">" + std::to_string(channel) + "</key>" + extra;
}

const std::string uds_file =
    "<config><key name=\"isbigend\">true</key><key name=\"confirm_cnt\">40</key>"
    "<array name=\"dtc\">" +
    arr("GpsErr", "956D12", "64") + arr("GpsAntOC", "956E13", "64") +
    arr("GpsAntSC", "0x956E11", "64") + arr("ModemErr", "956F12", "64") +
    arr("ModemAntOC", "957513", "64") + arr("ModemAntSC", "957511", "64") +
    arr("WlanErr", "957012", "64") + arr("SimCardErr", "957112", "64") +
    arr("PowerLow", "957216", "64") + arr("NeutralSwitchOC", "957413", "64") +
    arr("Extra", "000001", "9", "<key name=\"rcnt\">3</key>") +
    arr("EMSTimeOut", "C10000", "64", mon("18FECA00", 1000, 3, 3)) +
    arr("TCUTimeOut", "C10100", "64", mon("18F00503", 100, 3, 1, "<key name=\"ign_ctrl\">1</key>")) +
    arr("BCMTimeOut", "C14000", "64", mon("18FEF121", 100, 3, 1)) +
    arr("BrixTimeOut", "C25500", "64", mon("18FEF1FF", 1000, 3, 1)) +
    arr("DCMTimeOut", "C19900", "64", mon("18FEF199", 100, 3, 2)) +
    arr("VCUTimeOut", "C16800", "64", mon("18FECA00", 100, 3, 1)) +
    arr("ComCANPrtTmOut", "C03A00", "64") + arr("PowTrCANPrtTmOut", "C03B00", "64") +
    arr("AECUTmOut", "C03800", "64") + arr("AllECUTmOut", "C00200", "64") +
    arr("ComCANBusOff", "C03700", "64") + arr("CAN1BusOff", "C00100", "64") +
    arr("PowTrCANBusOff", "C03900", "64") +
    arr("Stop", "XYZ", "64") + arr("CameraErr", "957312", "64") +
    "</array><array name=\"dtc2\">" + arr("WlanErr", "111111", "64") +
    "</array></config>";

std::string bin(const std::string &h)
{
    return uds_test_bin(h);
}

struct Env : ::testing::Environment {
    void SetUp() override
    {
        rt_capture_log();
        u = uds_test_start(uds_file, "", &dir, &dcm);
        ASSERT_NE(nullptr, u);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

const ::testing::Environment *env = ::testing::AddGlobalTestEnvironment(new Env);

std::string ask(const std::string &req)
{
    std::string r = bin(req);
    uds_if_request(u, reinterpret_cast<const uint8_t *>(r.data()), static_cast<int>(r.size()));
    char buf[8192];
    ssize_t n = read(dcm, buf, sizeof buf);
    return n > 0 ? to_hex(reinterpret_cast<const uint8_t *>(buf), static_cast<size_t>(n))
                 : "none";
}

_dtc_info *dtc(const char *name)
{
    return uds_if_dtc_type(u, name);
}

int st(const char *name)
{
    return dtc(name)->status;
}

std::string file_value(const std::string &path)
{
    octstr *v = config_get_value(u->ca, octstr_imm(path.c_str()));
    std::string s = v ? octstr_get_cstr(v) : "<none>";
    octstr_destroy(v);
    return s;
}

int reset_one(void *data, void *)
{
    _dtc_info *d = static_cast<_dtc_info *>(data);
    d->status = 0x40;
    d->errCnt = 0;
    d->rcnt = 0;
    return 0;
}

// Every DTC back to 0x40, recording off and the inputs at their start.
void reset_all()
{
    hashlist_iter(u->dtc_types_hl, reset_one, nullptr);
    u->ctlDtcSet = 0;
    u->dctrl = diag_ctrl{};
    u->listen_chn_up = 0;
    u->simcnt = 0;
    u->power_range = -1;
    u->gpserr = 0;
    u->rf = 0;
    u->isbigend = 1;
    u->clr_cfrm_cnt = 40;
    sys_timer_stop(u->dm1_timer);
    sys_timer_stop(u->diag_start_timer);
    u->dm1_after = -1;
    u->comf_busoff = u->pwr_busoff = 0;
    uds_if_monitor_restart(u);
}

void enable()
{
    uds_if_dtc_power(u, POWER_RANGE_DIAG);
    uds_if_dtc_network(u, NETWORK_AWAKE);
    uds_if_dtc_can_status(u, CAN_STATUS_NORMAL);
    uds_if_dtc_ign_on(u);
    uds_if_dtc_diag_start(u);
    ASSERT_EQ(1, u->ctlDtcSet);
}

void (*enable_cb())()
{
    return [] { enable(); };
}

struct Dtc : ::testing::Test {
    void SetUp() override { reset_all(); }
};

int code_of_entry(void *data, void *arg)
{
    _dtc_info *d = static_cast<_dtc_info *>(data);
    static_cast<std::vector<std::string> *>(arg)->push_back(d->type);
    return 0;
}

TEST_F(Dtc, LoadingStopsAtAnArrayWithoutCode)
{
    std::vector<std::string> names;
    hashlist_iter(u->dtc_hl, code_of_entry, &names);
    std::vector<std::string> want = {"GpsErr",     "GpsAntOC",   "GpsAntSC",
                                     "ModemErr",   "ModemAntOC", "ModemAntSC",
                                     "WlanErr",    "SimCardErr", "PowerLow",
                                     "NeutralSwitchOC", "Extra", "EMSTimeOut",
                                     "TCUTimeOut", "BCMTimeOut", "BrixTimeOut",
                                     "DCMTimeOut", "VCUTimeOut", "ComCANPrtTmOut",
                                     "PowTrCANPrtTmOut", "AECUTmOut", "AllECUTmOut",
                                     "ComCANBusOff", "CAN1BusOff", "PowTrCANBusOff"};
    EXPECT_EQ(want, names);
    // The invalid code ended the list: neither CameraErr nor the later
    // array of "dtc2" was read.
    EXPECT_EQ(nullptr, uds_if_dtc_find(u, 0x957312));
    EXPECT_EQ(nullptr, uds_if_dtc_find(u, 0x111111));
    EXPECT_EQ(dtc("WlanErr"), uds_if_dtc_find(u, 0x957012));
    EXPECT_EQ(dtc("Extra"), uds_if_dtc_find(u, 0x000001));
    EXPECT_EQ(dtc("GpsAntSC"), uds_if_dtc_find(u, 0x956E11));
    // A built-in DTC that is not configured still has its row.
    EXPECT_EQ("9", file_value("dtc.Extra.status"));
    EXPECT_EQ("3", file_value("dtc.Extra.rcnt"));
    ASSERT_NE(nullptr, dtc("PSTimeOut"));
    EXPECT_EQ(nullptr, uds_if_dtc_find(u, 0xC18500));
}

TEST_F(Dtc, StatusMachineAndReports)
{
    _dtc_info *g = dtc("GpsErr");
    _dev_err_pro(u, g, 1);
    EXPECT_EQ(0x4B, g->status);
    EXPECT_EQ(1, g->errCnt);
    EXPECT_EQ("75", file_value("dtc.GpsErr.status"));
    _dev_err_pro(u, g, 1);
    EXPECT_EQ(0x4F, g->status);
    EXPECT_EQ(2, g->errCnt);
    _dev_err_pro(u, g, 0);
    EXPECT_EQ(0x4E, g->status);
    EXPECT_EQ(0, g->errCnt);
    // testNotCompletedSinceLastClear set: a failure sets the since-last-clear bit.
    g->status = 0x50;
    _dev_err_pro(u, g, 1);
    EXPECT_EQ(0x7B, g->status);

    reset_all();
    _dev_err_pro(u, g, 1);
    // Big-endian: number high first, then the status AND 0x09. The report
    // marks the failing DTC as failed this cycle and pending, unsaved.
    EXPECT_EQ("590209956d1209", ask("19 02 09"));
    EXPECT_EQ(0x4F, g->status);
    EXPECT_EQ("75", file_value("dtc.GpsErr.status"));
    EXPECT_EQ("590209", ask("19 02 04"));
    EXPECT_EQ("59010900" "0001", ask("19 01 09"));
    EXPECT_EQ("59010900" "0001", ask("19 01 01"));
    u->isbigend = 0;
    EXPECT_EQ("59020909126d95", ask("19 02 09"));
    EXPECT_EQ("59010900" "0100", ask("19 01 08"));
    u->isbigend = 1;
    // 0x0A: every DTC whose status is not zero, in the order of the file.
    std::string all = ask("19 0a");
    EXPECT_EQ(0u, all.find("590a09956d1209956e1300"));
    EXPECT_EQ(6u + 24 * 8, all.size());
    EXPECT_EQ("7f1913", ask("19 01"));
    EXPECT_EQ("7f1913", ask("19 02"));
}

TEST_F(Dtc, Clearing)
{
    _dev_err_pro(u, dtc("GpsAntOC"), 1);
    _dev_err_pro(u, dtc("GpsErr"), 1);
    dtc("GpsErr")->rcnt = 5;
    // Group 00 00 01: numbers with bit 0 set, failing or not.
    EXPECT_EQ("54", ask("14 00 00 01"));
    EXPECT_EQ(0x50, st("GpsAntOC"));
    EXPECT_EQ(0x50, st("GpsAntSC"));
    EXPECT_EQ(0x50, st("Extra"));
    EXPECT_EQ(0x4B, st("GpsErr"));
    EXPECT_EQ(0x40, st("WlanErr"));
    EXPECT_EQ("80", file_value("dtc.GpsAntOC.status"));
    // Little-endian group: 01 00 00 is the same bit.
    u->isbigend = 0;
    _dev_err_pro(u, dtc("GpsAntOC"), 1);
    EXPECT_EQ("54", ask("14 01 00 00"));
    EXPECT_EQ(0x50, st("GpsAntOC"));
    u->isbigend = 1;
    EXPECT_EQ("54", ask("14 ff ff ff"));
    EXPECT_EQ(0x50, st("GpsErr"));
    EXPECT_EQ(5, dtc("GpsErr")->rcnt);
    EXPECT_EQ(0x50, st("WlanErr"));
    // The clear was saved.
    config_array *saved = config_array_create((dir + "uds_if_config.xml").c_str());
    ASSERT_NE(nullptr, saved);
    octstr *v = config_get_value(saved, octstr_imm("dtc.GpsErr.status"));
    EXPECT_STREQ("80", v ? octstr_get_cstr(v) : "<none>");
    octstr_destroy(v);
    config_array_destroy(saved);
}

TEST_F(Dtc, OperationCycles)
{
    struct row {
        int start;
        bool failing;
        int after_off;
    } rows[] = {
        {0x4B, true, 0x0B},   // failing: only not-completed-this-cycle cleared
        {0x5B, true, 0x2B},   // not completed since clear becomes failed since clear
        {0x7E, false, 0x0A},  // passing: pending and the since-clear bits cleared
        {0x40, false, 0x00},
    };
    for (const auto &r : rows) {
        _dtc_info *d = dtc("WlanErr");
        d->status = static_cast<uint8_t>(r.start);
        d->rcnt = 0;
        uds_if_dtc_cycle(u, 0);
        EXPECT_EQ(r.after_off, d->status) << r.start;
        uds_if_dtc_cycle(u, 1);
        EXPECT_EQ((r.after_off & ~0x02) | 0x40, d->status) << r.start;
    }

    // Threshold 40: confirmed and passing for 40 ends of cycle, aged out at
    // the 41st start.
    reset_all();
    _dtc_info *d = dtc("ModemErr");
    _dev_err_pro(u, d, 1);
    _dev_err_pro(u, d, 0);
    for (int i = 1; i <= 40; i++) {
        uds_if_dtc_cycle(u, 0);
        uds_if_dtc_cycle_save(u);
        EXPECT_EQ(i, d->rcnt);
        uds_if_dtc_cycle(u, 1);
        if (i < 40) {
            ASSERT_TRUE(d->status & 0x08) << i;
        }
    }
    EXPECT_FALSE(d->status & 0x08);
    EXPECT_EQ(0, d->rcnt);
    EXPECT_EQ("40", file_value("dtc.ModemErr.rcnt"));
    // A failing one never counts.
    d->rcnt = 5;
    _dev_err_pro(u, d, 1);
    uds_if_dtc_cycle(u, 0);
    uds_if_dtc_cycle_save(u);
    EXPECT_EQ(0, d->rcnt);

    // Threshold 0: every confirmed DTC loses 0x08 at the next start,
    // failing or not.
    reset_all();
    u->clr_cfrm_cnt = 0;
    _dev_err_pro(u, dtc("GpsErr"), 1);
    uds_if_dtc_cycle(u, 0);
    uds_if_dtc_cycle(u, 1);
    EXPECT_EQ(0x41, st("GpsErr"));

    // The save writes status and rcnt of every active DTC and the file.
    reset_all();
    _dev_err_pro(u, dtc("NeutralSwitchOC"), 1);
    _dev_err_pro(u, dtc("NeutralSwitchOC"), 0);
    uds_if_dtc_cycle(u, 0);
    uds_if_dtc_cycle_save(u);
    config_array *saved = config_array_create((dir + "uds_if_config.xml").c_str());
    ASSERT_NE(nullptr, saved);
    octstr *s = config_get_value(saved, octstr_imm("dtc.NeutralSwitchOC.status"));
    octstr *c = config_get_value(saved, octstr_imm("dtc.NeutralSwitchOC.rcnt"));
    EXPECT_STREQ("10", s ? octstr_get_cstr(s) : "<none>");
    EXPECT_STREQ("1", c ? octstr_get_cstr(c) : "<none>");
    octstr_destroy(s);
    octstr_destroy(c);
    config_array_destroy(saved);
}

TEST_F(Dtc, FaultInputs)
{
    enable();
    // The delayed start applies the GNSS state kept so far: none failed.
    EXPECT_EQ(0x40, st("GpsErr"));
    EXPECT_EQ(0x40, st("GpsAntOC"));
    EXPECT_EQ(0x40, st("GpsAntSC"));
    struct row {
        const char *what;
        void (*feed)(int);
        int value;
        std::vector<std::pair<const char *, int>> want;  // name, testFailed
    } rows[] = {
        {"gps ok", [](int v) { uds_if_dtc_gps(u, GPS_STATUS_LOCATED, v); }, GPS_RF_OK,
         {{"GpsErr", 0}, {"GpsAntOC", 0}, {"GpsAntSC", 0}}},
        {"gps open", [](int v) { uds_if_dtc_gps(u, GPS_STATUS_ERR, v); }, GPS_RF_OPEN,
         {{"GpsErr", 1}, {"GpsAntOC", 1}, {"GpsAntSC", 0}}},
        {"gps short", [](int v) { uds_if_dtc_gps(u, GPS_STATUS_LOCATED, v); }, GPS_RF_SHORT,
         {{"GpsErr", 0}, {"GpsAntOC", 0}, {"GpsAntSC", 1}}},
        {"gps 3", [](int v) { uds_if_dtc_gps(u, GPS_STATUS_LOCATED, v); }, 3,
         {{"GpsAntOC", 1}, {"GpsAntSC", 1}}},
        {"gps 4", [](int v) { uds_if_dtc_gps(u, GPS_STATUS_LOCATED, v); }, 4,
         {{"GpsAntOC", 1}, {"GpsAntSC", 1}}},
        {"4g normal", [](int v) { uds_if_dtc_4g_antenna(u, v); }, ANTENNA_NORMAL,
         {{"ModemAntOC", 0}, {"ModemAntSC", 0}}},
        {"4g open", [](int v) { uds_if_dtc_4g_antenna(u, v); }, ANTENNA_OPEN,
         {{"ModemAntOC", 1}, {"ModemAntSC", 0}}},
        {"4g short", [](int v) { uds_if_dtc_4g_antenna(u, v); }, ANTENNA_SHORT_GND,
         {{"ModemAntOC", 0}, {"ModemAntSC", 1}}},
        {"4g 0", [](int v) { uds_if_dtc_4g_antenna(u, v); }, 0,
         {{"ModemAntOC", 1}, {"ModemAntSC", 1}}},
        {"4g 4", [](int v) { uds_if_dtc_4g_antenna(u, v); }, 4,
         {{"ModemAntOC", 1}, {"ModemAntSC", 1}}},
        {"modem err", [](int v) { uds_if_dtc_modem(u, v, 1); }, 0x01, {{"ModemErr", 1}}},
        {"modem high byte", [](int v) { uds_if_dtc_modem(u, v, 1); }, 0x100, {{"ModemErr", 0}}},
        {"wlan err", [](int v) { uds_if_dtc_wlan(u, v); }, 0x80, {{"WlanErr", 1}}},
        {"wlan high byte", [](int v) { uds_if_dtc_wlan(u, v); }, 0x200, {{"WlanErr", 0}}},
        {"neutral", [](int v) { uds_if_dtc_neutral(u, v); }, 1, {{"NeutralSwitchOC", 1}}},
        {"neutral high", [](int v) { uds_if_dtc_neutral(u, v); }, 0x100,
         {{"NeutralSwitchOC", 0}}},
    };
    for (const auto &r : rows) {
        r.feed(r.value);
        for (const auto &w : r.want)
            EXPECT_EQ(w.second, st(w.first) & 1) << r.what << " " << w.first;
    }

    // The first missing SIM is ignored, so is a present one after it; the
    // second fails it.
    uds_if_dtc_modem(u, 0, 0);
    EXPECT_EQ(0x40, st("SimCardErr"));
    uds_if_dtc_modem(u, 0, 1);
    EXPECT_EQ(0x40, st("SimCardErr"));
    uds_if_dtc_modem(u, 0, 0);
    EXPECT_EQ(0x4B, st("SimCardErr"));
    uds_if_dtc_modem(u, 0, 1);
    EXPECT_EQ(0x4A, st("SimCardErr"));


    // Recording off: no input changes anything.
    reset_all();
    uds_if_dtc_gps(u, GPS_STATUS_ERR, 4);
    uds_if_dtc_4g_antenna(u, 0);
    uds_if_dtc_modem(u, 1, 0);
    uds_if_dtc_modem(u, 1, 0);
    uds_if_dtc_wlan(u, 1);
    uds_if_dtc_neutral(u, 1);
    for (const char *n : {"GpsErr", "GpsAntOC", "GpsAntSC", "ModemAntOC", "ModemAntSC", "ModemErr",
                          "SimCardErr", "WlanErr", "NeutralSwitchOC"})
        EXPECT_EQ(0x40, st(n)) << n;
    // The GNSS state is kept for the start after ignition on.
    enable();
    EXPECT_EQ(0x4B, st("GpsErr"));
    EXPECT_EQ(0x4B, st("GpsAntOC"));
    EXPECT_EQ(0x4B, st("GpsAntSC"));
}

// The log written since `from`, and whether the needles stand in it in order.
bool in_order(size_t from, const std::vector<std::string> &needles)
{
    std::string t = rt_log_text().substr(from);
    size_t pos = 0;
    for (const auto &n : needles) {
        pos = t.find(n, pos);
        if (pos == std::string::npos) {
            ADD_FAILURE() << "missing in order: " << n << "\n" << t;
            return false;
        }
        pos += n.size();
    }
    return true;
}

TEST_F(Dtc, Enabling)
{
    struct row {
        const char *name;
        std::vector<void (*)()> steps;
        int ctl;
        int tick_after;  // -1: not started by the sequence
        std::vector<std::string> lines;
    } rows[] = {
        {"all met by ignition",
         {[] { uds_if_dtc_power(u, POWER_RANGE_DIAG); },
          [] { uds_if_dtc_can_status(u, CAN_STATUS_NORMAL); },
          [] { u->dctrl.net_state = DIAG_NET_AWAKE; }, [] { uds_if_dtc_ign_on(u); },
          [] { uds_if_dtc_diag_start(u); }},
         1, 10,
         {"network not awake, open DTC record func fail.", "uds_if diag power status => 2",
          "uds_if in diag_start_timer", "ctlDtcSet conds fullfill, open DTC record func.",
          "diag_start_timer start dm1_timer with 10 ms!", "gps ant setting."}},
        {"network wake last",
         {[] { uds_if_dtc_power(u, POWER_RANGE_DIAG); },
          [] { uds_if_dtc_can_status(u, CAN_STATUS_NORMAL); },
          [] { u->dctrl.ign_state = DIAG_IGN_ON; },
          [] { uds_if_dtc_network(u, NETWORK_AWAKE); }},
         1, 1650,
         {"uds_if network managerment state => 2", "ctlDtcSet conds fullfill",
          "NETWORK_AWAKE start dm1_timer with 1650 ms !"}},
        {"supply normal last",
         {[] { uds_if_dtc_network(u, NETWORK_AWAKE); },
          [] { uds_if_dtc_can_status(u, CAN_STATUS_NORMAL); },
          [] { u->dctrl.ign_state = DIAG_IGN_ON; },
          [] { uds_if_dtc_power(u, POWER_RANGE_DIAG); }},
         1, 200,
         {"wrong diag power range", "ctlDtcSet conds fullfill",
          "POWER_RANGE_NORMAL start dm1_timer with 200 ms!"}},
        {"interrupt starts the tick as a wake does",
         {[] { uds_if_dtc_power(u, POWER_RANGE_DIAG); },
          [] { uds_if_dtc_can_status(u, CAN_STATUS_NORMAL); },
          [] { u->dctrl.ign_state = DIAG_IGN_ON; },
          [] { uds_if_dtc_network(u, NETWORK_INTERRUPT); }},
         1, 1650,
         {"ctlDtcSet conds fullfill"}},
        {"supply low then repeat",
         {enable_cb(), [] { uds_if_dtc_power(u, POWER_RANGE_DIAG_LOW); },
          [] { uds_if_dtc_power(u, POWER_RANGE_DIAG_LOW); }},
         0, -2,
         {"directly close DTC record func!", "uds_if diag power status => 1"}},
        {"supply high", {enable_cb(), [] { uds_if_dtc_power(u, POWER_RANGE_DIAG_HIGH); }}, 0,
         -2, {"directly close DTC record func!", "uds_if diag power status => 3"}},
        {"other range", {enable_cb(), [] { uds_if_dtc_power(u, POWER_RANGE_HIGH); }}, 1, 10,
         {}},
        {"pre-sleep", {enable_cb(), [] { uds_if_dtc_network(u, NETWORK_PRE_SLEEP); }}, 0, -2,
         {"uds_if network managerment state => 3", "directly close DTC record func!"}},
        {"sleep keeps recording", {enable_cb(), [] { uds_if_dtc_network(u, NETWORK_SLEEP); }},
         1, -2, {"uds_if network managerment state => 1"}},
        {"unknown network state", {enable_cb(), [] { uds_if_dtc_network(u, 9); }}, 1, 10,
         {"wrong network state."}},
        {"can not normal",
         {[] { uds_if_dtc_power(u, POWER_RANGE_DIAG); },
          [] { u->dctrl.net_state = DIAG_NET_AWAKE; },
          [] { uds_if_dtc_can_status(u, CAN_STATUS_BUSOFF); }, [] { uds_if_dtc_diag_start(u); }},
         0, -1,
         {"can status not normal, open DTC record func fail.",
          "diag_start_timer open record DTC func error!"}},
        {"network asleep",
         {[] { uds_if_dtc_power(u, POWER_RANGE_DIAG); }, [] { uds_if_dtc_diag_start(u); }}, 0,
         -1, {"network not awake, open DTC record func fail."}},
        {"85 01 with ignition off",
         {[] { uds_if_dtc_power(u, POWER_RANGE_DIAG); },
          [] { uds_if_dtc_can_status(u, CAN_STATUS_NORMAL); },
          [] { u->dctrl.net_state = DIAG_NET_AWAKE; },
          [] { EXPECT_EQ("c501", ask("85 01")); }},
         0, -1, {"ign state is off, open DTC record func fail."}},
        {"85 02 then 85 01",
         {enable_cb(), [] { EXPECT_EQ("c502", ask("85 02")); },
          [] { EXPECT_EQ("0", file_value("dtc_en")); },
          [] { EXPECT_EQ("c501", ask("85 01")); }},
         1, 200, {"directly close DTC record func!", "ctlDtcSet conds fullfill"}},
        {"85 01 twice", {enable_cb(), [] { EXPECT_EQ("c501", ask("85 01")); }}, 1, 10,
         {"DTC record func opened before."}},
    };
    for (const auto &r : rows) {
        reset_all();
        size_t from = rt_log_text().size();
        for (auto s : r.steps)
            s();
        EXPECT_EQ(r.ctl, u->ctlDtcSet) << r.name;
        if (r.tick_after == -2) {
            EXPECT_EQ(0, sys_timer_status(u->dm1_timer)) << r.name;
        } else {
            EXPECT_EQ(r.tick_after, u->dm1_after) << r.name;
            EXPECT_EQ(r.tick_after > 0 ? 1 : 0, sys_timer_status(u->dm1_timer) ? 1 : 0)
                << r.name;
        }
        EXPECT_TRUE(in_order(from, r.lines)) << r.name;
    }
}

TEST_F(Dtc, IgnitionOffBeforeTheDelayedStart)
{
    uds_if_dtc_ign_on(u);
    EXPECT_NE(0, sys_timer_status(u->diag_start_timer));
    EXPECT_EQ(DIAG_IGN_OFF, u->dctrl.ign_state);
    uds_if_dtc_ign_off(u);
    EXPECT_EQ(0, sys_timer_status(u->diag_start_timer));
    EXPECT_EQ(DIAG_IGN_OFF, u->dctrl.ign_state);
}

TEST_F(Dtc, HostileRequests)
{
    const char *reqs[] = {"19", "19 01", "19 02", "19 0a", "19 ff ff", "14", "14 00", "14 00 00",
                          "85", "19 0a 00 00 00 00 00 00 00"};
    for (const char *r : reqs) {
        std::string a = ask(r);
        EXPECT_NE("none", a) << r;
    }
}

}  // namespace

namespace {

timer_ctx *monitor(uint32_t id)
{
    return static_cast<timer_ctx *>(hashlist_find_int(u->timeout_hl, static_cast<int>(id)));
}

void ticks(int n)
{
    for (int i = 0; i < n; i++)
        uds_if_monitor_tick(u);
}

// One J1939 message as the socket gives it.
void frame(uint32_t pgn, int src, int prio, int dst = 0xFF, int len = 8)
{
    j1939 m{};
    m.src_pgn = pgn;
    m.src_addr = static_cast<uint8_t>(src);
    m.src_prio = static_cast<uint8_t>(prio);
    m.dst_addr = static_cast<uint8_t>(dst);
    m.len = len;
    uds_if_monitor_msg(u, &m);
}

// Every monitor seen now.
void all_seen()
{
    frame(0xFECA, 0x00, 6);
    frame(0xF005, 0x03, 6);
    frame(0xFEF1, 0x21, 6);
    frame(0xFEF1, 0xFF, 6);
}

TEST_F(Dtc, MonitorsAndFilters)
{
    ASSERT_NE(nullptr, monitor(0x18FECA00));
    EXPECT_EQ(dtc("EMSTimeOut"), monitor(0x18FECA00)->dtc);  // the first of the id stays
    EXPECT_EQ(3, monitor(0x18FECA00)->channel);
    EXPECT_EQ(1, dtc("TCUTimeOut")->ign_ctrl);
    EXPECT_EQ(nullptr, monitor(0x18FEF199));                 // channel 2: none
    EXPECT_EQ(4, hashlist_size(u->timeout_hl));
    EXPECT_EQ(1, u->filter.pwr_can_cnt);
    EXPECT_EQ(3, u->filter.comfort_can_cnt);
    const j1939_filter &f0 = u->filter.filters[0];
    EXPECT_EQ(0xFECAu, f0.pgn);
    EXPECT_EQ(0x00, f0.addr);
    EXPECT_EQ(0xFF, f0.addr_mask);
    EXPECT_EQ(~0ULL, f0.name_mask);
    const j1939_filter &f3 = u->filter.filters[3];
    EXPECT_EQ(0xFEF1u, f3.pgn);
    EXPECT_EQ(0xFF, f3.addr);
    EXPECT_EQ(0, f3.addr_mask);  // any source
    // the rest all-zero: every message of the channel still arrives
    const j1939_filter zero{};
    for (int i = 4; i < UDS_IF_FILTERS; i++)
        EXPECT_EQ(0, memcmp(&zero, &u->filter.filters[i], sizeof zero)) << i;
}

TEST_F(Dtc, TickTimesOutAndFramesPass)
{
    // Recording off: nothing counts.
    ticks(400);
    EXPECT_EQ(0x40, st("EMSTimeOut"));
    EXPECT_EQ(0, monitor(0x18FECA00)->timeout);
    enable();
    // 100 ms × 3: the 30th tick fails it, not the 29th
    all_seen();
    ticks(29);
    EXPECT_EQ(0x40, st("TCUTimeOut"));
    frame(0xFEF1, 0x21, 6);
    ticks(1);
    EXPECT_EQ(0x4B, st("TCUTimeOut"));
    EXPECT_EQ(0x40, st("BCMTimeOut"));
    // one frame passes it and restarts the count
    frame(0xF005, 0x03, 6);
    EXPECT_EQ(0x4A, st("TCUTimeOut"));
    EXPECT_EQ(0, monitor(0x18F00503)->timeout);
    // 1000 ms × 3: EMS fails at the 300th tick without its message
    all_seen();
    for (int i = 0; i < 299; i++) {
        frame(0xF005, 0x03, 6);
        frame(0xFEF1, 0x21, 6);
        frame(0xFEF1, 0xFF, 6);
        ticks(1);
    }
    EXPECT_EQ(0x40, st("EMSTimeOut"));
    EXPECT_EQ(0x40, st("PowTrCANPrtTmOut"));
    ticks(1);
    EXPECT_EQ(0x4B, st("EMSTimeOut"));
    // the only power-train monitor out: its bus's summary fails
    EXPECT_EQ(0x4B, st("PowTrCANPrtTmOut"));
    EXPECT_EQ(0x40, st("ComCANPrtTmOut"));
    // a priority-7 DM1 from 0x00 counts for 0x18FECA00
    frame(0xFECA, 0x00, 7);
    EXPECT_EQ(0x4A, st("EMSTimeOut"));
    ticks(1);
    EXPECT_EQ(0x4A, st("PowTrCANPrtTmOut"));
    // a peer-to-peer message names its destination in the identifier
    frame(0xEF00, 0x03, 6, 0x4A);
    EXPECT_EQ(nullptr, monitor(0x18EF4A03));

    // a long silence: the count stops growing past its limit
    monitor(0x18FECA00)->timeout = 3000;
    ticks(1000);
    EXPECT_EQ(3000, monitor(0x18FECA00)->timeout);
    monitor(0x18F00503)->timeout = 1000;
    ticks(150);
    EXPECT_EQ(2000, monitor(0x18F00503)->timeout);
}

TEST_F(Dtc, SummaryOfTheComfortBus)
{
    enable();
    const char *sums[] = {"ComCANPrtTmOut", "AECUTmOut", "AllECUTmOut"};
    // every comfort monitor silent (Brix 1000 × 3 the longest)
    for (int i = 0; i < 299; i++) {
        frame(0xFECA, 0x00, 6);
        ticks(1);
    }
    for (const char *n : sums)
        EXPECT_EQ(0x40, st(n)) << n;
    frame(0xFECA, 0x00, 6);
    ticks(1);
    for (const char *n : sums)
        EXPECT_EQ(0x4B, st(n)) << n;
    frame(0xFEF1, 0x21, 6);
    for (const char *n : sums)
        EXPECT_EQ(0x4B, st(n)) << n;
    ticks(1);
    for (const char *n : sums)
        EXPECT_EQ(0x4A, st(n)) << n;

    // the ignition off: a monitor with ign_ctrl never times out
    reset_all();
    enable();
    u->dctrl.ign_state = DIAG_IGN_OFF;
    for (int i = 0; i < 100; i++) {
        all_seen();
        monitor(0x18F00503)->timeout = 290;
        ticks(1);
        EXPECT_EQ(0, monitor(0x18F00503)->timeout);
    }
    EXPECT_EQ(0x40, st("TCUTimeOut"));
}

TEST_F(Dtc, BusOff)
{
    // Recording off: reported, nothing changes.
    uds_if_monitor_busoff(u, 0x01);
    EXPECT_EQ(0, u->comf_busoff);
    EXPECT_EQ(0x40, st("ComCANBusOff"));
    enable();
    // TCU silent 1 s, BCM 3 s: only the first is withdrawn
    _dev_err_pro(u, dtc("TCUTimeOut"), 1);
    _dev_err_pro(u, dtc("BCMTimeOut"), 1);
    monitor(0x18F00503)->timeout = 1000;
    monitor(0x18FEF121)->timeout = 3000;
    monitor(0x18FECA00)->timeout = 1000;
    uds_if_monitor_busoff(u, 0x101);  // the low byte counts
    EXPECT_EQ(1, u->comf_busoff);
    EXPECT_EQ(0x42, st("TCUTimeOut"));
    EXPECT_EQ("66", file_value("dtc.TCUTimeOut.status"));
    EXPECT_EQ(0x4B, st("BCMTimeOut"));
    EXPECT_EQ(0, monitor(0x18F00503)->timeout);
    EXPECT_EQ(0, monitor(0x18FEF121)->timeout);
    EXPECT_EQ(1000, monitor(0x18FECA00)->timeout);
    EXPECT_EQ(0x4B, st("ComCANBusOff"));
    EXPECT_EQ(0x4B, st("CAN1BusOff"));
    // comfort monitors rest while the bus is off
    ticks(100);
    EXPECT_EQ(0, monitor(0x18F00503)->timeout);
    EXPECT_EQ(2000, monitor(0x18FECA00)->timeout);
    uds_if_monitor_busoff(u, 0x81);
    EXPECT_EQ(0, u->comf_busoff);
    EXPECT_EQ(0x4A, st("ComCANBusOff"));
    EXPECT_EQ(0x4A, st("CAN1BusOff"));
    uds_if_monitor_busoff(u, 0x03);
    EXPECT_EQ(1, u->pwr_busoff);
    EXPECT_EQ(0, monitor(0x18FECA00)->timeout);
    EXPECT_EQ(0x4B, st("PowTrCANBusOff"));
    uds_if_monitor_busoff(u, 0x83);
    EXPECT_EQ(0, u->pwr_busoff);
    EXPECT_EQ(0x4A, st("PowTrCANBusOff"));
    uds_if_monitor_busoff(u, 0x02);
    EXPECT_EQ(0, u->comf_busoff + u->pwr_busoff);
}

TEST_F(Dtc, SignalsAndChannelStates)
{
    enable();
    _dev_err_pro(u, dtc("TCUTimeOut"), 1);
    monitor(0x18F00503)->timeout = 500;
    uds_if_monitor_seen(u, 0x18F00503);
    EXPECT_EQ(0x4A, st("TCUTimeOut"));
    EXPECT_EQ(0, monitor(0x18F00503)->timeout);
    uds_if_monitor_seen(u, 0x12345678);  // no monitor: nothing

    // Bus-off of the followed channel: the tick stops, the state leaves
    // NORMAL; NORMAL again opens the socket 200 ms later.
    ASSERT_NE(0, sys_timer_status(u->dm1_timer));
    uds_if_monitor_can_status(u, CAN_STATUS_BUSOFF, 7);
    EXPECT_EQ(0, sys_timer_status(u->dm1_timer));
    EXPECT_EQ(DIAG_CAN_LISTEN_ONLY, u->dctrl.can_state);
    EXPECT_EQ(7, u->listen_chn_ifindex);
    uds_if_monitor_can_status(u, CAN_STATUS_NORMAL, 7);
    EXPECT_EQ(DIAG_CAN_NORMAL, u->dctrl.can_state);
    EXPECT_NE(0, sys_timer_status(u->can_timer));
    uds_if_monitor_can_status(u, CAN_STATUS_BUS_ERR, 7);
    EXPECT_EQ(DIAG_CAN_BUSERR, u->dctrl.can_state);
    sys_timer_stop(u->can_timer);
}

// A bus-off, listen-only or disable of the followed channel stops the tick;
// back to NORMAL with recording on, it runs again (after the socket's
// 200 ms), with every count restarted.
TEST_F(Dtc, TheTickRunsAgainWhenTheFollowedChannelIsNormalAgain)
{
    const int stops[] = {CAN_STATUS_BUSOFF, CAN_STATUS_LISTEN_ONLY, CAN_STATUS_DISABLE};
    for (int stop : stops) {
        reset_all();
        enable();
        ASSERT_NE(0, sys_timer_status(u->dm1_timer));
        uds_if_monitor_can_status(u, stop, 7);
        EXPECT_EQ(0, sys_timer_status(u->dm1_timer)) << stop;
        EXPECT_EQ(1, u->ctlDtcSet) << stop;
        monitor(0x18FECA00)->timeout = 500;
        u->dm1_after = -1;
        uds_if_monitor_can_status(u, CAN_STATUS_NORMAL, 7);
        EXPECT_NE(0, sys_timer_status(u->dm1_timer)) << stop;
        EXPECT_EQ(200, u->dm1_after) << stop;
        EXPECT_EQ(0, monitor(0x18FECA00)->timeout) << stop;
        // a further NORMAL report leaves a running tick alone
        u->dm1_after = -1;
        uds_if_monitor_can_status(u, CAN_STATUS_NORMAL, 7);
        EXPECT_EQ(-1, u->dm1_after) << stop;
        sys_timer_stop(u->can_timer);
    }
    // recording off, or the network asleep: NORMAL starts no tick
    reset_all();
    uds_if_monitor_can_status(u, CAN_STATUS_BUSOFF, 7);
    uds_if_monitor_can_status(u, CAN_STATUS_NORMAL, 7);
    EXPECT_EQ(0, sys_timer_status(u->dm1_timer));
    enable();
    uds_if_dtc_network(u, NETWORK_SLEEP);
    uds_if_monitor_can_status(u, CAN_STATUS_BUSOFF, 7);
    uds_if_monitor_can_status(u, CAN_STATUS_NORMAL, 7);
    EXPECT_EQ(0, sys_timer_status(u->dm1_timer));
    sys_timer_stop(u->can_timer);
}

// When DTCs are recorded and the monitor tick runs, kept from the inputs a
// test gives, as the rules of recording state them, apart from the proc's
// own state. Recording goes on only through the check of the enabling
// conditions, which tests them in its order: supply low or high (off), no
// supply report yet (recording left as it is), the network not awake, the
// channel not normal (bus errors included), the ignition not on (all off).
// Supply low or high, network pre-sleep and 85 02 switch it off; ignition
// off and network sleep leave it as it is. The tick counts while recording
// is on, and stands while the network sleeps, the supply is low or high or
// the followed channel is down: from a bus-off, listen-only or disabled
// report (which close the monitor socket) until the next normal one (which
// opens it again); a report of bus errors neither stops nor starts it.
struct recording_rules {
    enum { NO_SUPPLY, SUPPLY_NORMAL, SUPPLY_LOW, SUPPLY_HIGH } supply = NO_SUPPLY;
    int range = -1;  // the last supply range reported: only a change counts
    bool awake = false;
    enum { NO_CHANNEL, CHANNEL_NORMAL, CHANNEL_DOWN, CHANNEL_ERRORS } channel = NO_CHANNEL;
    bool channel_up = false;  // normal reported, and no down since
    bool ign = false;
    bool recording = false;

    void check_on()
    {
        if (supply == SUPPLY_LOW || supply == SUPPLY_HIGH)
            recording = false;
        else if (supply == NO_SUPPLY)
            return;
        else
            recording = awake && channel == CHANNEL_NORMAL && ign;
    }
    void supply_range(int r)
    {
        if (r == range)
            return;
        range = r;
        if (r == POWER_RANGE_DIAG && supply != SUPPLY_NORMAL) {
            supply = SUPPLY_NORMAL;
            if (!recording)
                check_on();
        } else if ((r == POWER_RANGE_DIAG_LOW && supply != SUPPLY_LOW) ||
                   (r == POWER_RANGE_DIAG_HIGH && supply != SUPPLY_HIGH)) {
            supply = r == POWER_RANGE_DIAG_LOW ? SUPPLY_LOW : SUPPLY_HIGH;
            recording = false;
        }
    }
    void network(int state)
    {
        awake = state == NETWORK_AWAKE || state == NETWORK_INTERRUPT;
        if (awake && !recording)
            check_on();
        if (state == NETWORK_PRE_SLEEP)
            recording = false;
    }
    void channel_status(int st)
    {
        if (st == CAN_STATUS_NORMAL)
            channel = CHANNEL_NORMAL;
        else if (st == CAN_STATUS_BUS_ERR)
            channel = CHANNEL_ERRORS;
        else
            channel = CHANNEL_DOWN;
        if (st != CAN_STATUS_BUS_ERR)
            channel_up = st == CAN_STATUS_NORMAL;
    }
    bool ticks() const
    {
        return recording && awake && supply != SUPPLY_LOW && supply != SUPPLY_HIGH && channel_up;
    }
};

recording_rules rules;

bool tick_running()
{
    return sys_timer_status(u->dm1_timer) != 0;
}

// One input: given to the proc, and the same to the rules.
struct step {
    const char *name;
    void (*proc_input)();
    void (*rules_input)();
    void operator()() const
    {
        proc_input();
        rules_input();
    }
};

template <int RANGE>
void supply_range()
{
    uds_if_dtc_power(u, RANGE);
}

template <int STATE>
void network()
{
    uds_if_dtc_network(u, STATE);
}

template <int STATUS>
void channel()
{
    uds_if_monitor_can_status(u, STATUS, 7);
}

const step all_steps[] = {
    {"supply normal", supply_range<POWER_RANGE_DIAG>,
     [] { rules.supply_range(POWER_RANGE_DIAG); }},
    {"supply low", supply_range<POWER_RANGE_DIAG_LOW>,
     [] { rules.supply_range(POWER_RANGE_DIAG_LOW); }},
    {"supply high", supply_range<POWER_RANGE_DIAG_HIGH>,
     [] { rules.supply_range(POWER_RANGE_DIAG_HIGH); }},
    {"network awake", network<NETWORK_AWAKE>, [] { rules.network(NETWORK_AWAKE); }},
    {"network sleep", network<NETWORK_SLEEP>, [] { rules.network(NETWORK_SLEEP); }},
    {"network pre-sleep", network<NETWORK_PRE_SLEEP>, [] { rules.network(NETWORK_PRE_SLEEP); }},
    {"network interrupt", network<NETWORK_INTERRUPT>, [] { rules.network(NETWORK_INTERRUPT); }},
    {"channel normal", channel<CAN_STATUS_NORMAL>,
     [] { rules.channel_status(CAN_STATUS_NORMAL); }},
    {"channel bus-off", channel<CAN_STATUS_BUSOFF>,
     [] { rules.channel_status(CAN_STATUS_BUSOFF); }},
    {"channel listen-only", channel<CAN_STATUS_LISTEN_ONLY>,
     [] { rules.channel_status(CAN_STATUS_LISTEN_ONLY); }},
    {"channel disabled", channel<CAN_STATUS_DISABLE>,
     [] { rules.channel_status(CAN_STATUS_DISABLE); }},
    {"channel bus errors", channel<CAN_STATUS_BUS_ERR>,
     [] { rules.channel_status(CAN_STATUS_BUS_ERR); }},
    {"85 01", [] { EXPECT_EQ("c501", ask("85 01")); }, [] { rules.check_on(); }},
    {"85 02", [] { EXPECT_EQ("c502", ask("85 02")); }, [] { rules.recording = false; }},
    {"ignition on", [] { uds_if_dtc_ign_on(u); uds_if_dtc_diag_start(u); },
     [] {
         rules.ign = true;
         rules.check_on();
     }},
    {"ignition off", [] { uds_if_dtc_ign_off(u); }, [] { rules.ign = false; }},
};

void run_step(const char *name)
{
    for (const step &st : all_steps)
        if (std::string(st.name) == name)
            return st();
    FAIL() << "no step " << name;
}

// Both: the proc's state, fresh, and the rules' own.
void reset_both()
{
    reset_all();
    rules = recording_rules{};
}

// The proc and the rules agree on recording and on the tick.
testing::AssertionResult as_the_rules_say(const std::string &trace)
{
    if ((u->ctlDtcSet == 1) != rules.recording)
        return testing::AssertionFailure() << "recording " << u->ctlDtcSet << " after " << trace;
    if (tick_running() != rules.ticks())
        return testing::AssertionFailure() << "tick " << tick_running() << " after " << trace;
    return testing::AssertionSuccess();
}

// The conditions of the tick come in any order and go and come back in any
// order: the tick runs exactly while the rules above let it. The field's
// order, every order of the five steps that allow it (ignition on with its
// delayed start among them), every three inputs from recording, then a
// walk through every input.
TEST_F(Dtc, TheTickRunsExactlyWhileEveryConditionAllows)
{
    reset_both();
    std::string trace;
    // the order of the field report: bus-off, 85 02, normal, 85 01
    for (const char *s : {"supply normal", "network awake", "channel normal", "ignition on",
                          "channel bus-off", "85 02", "channel normal", "85 01"}) {
        run_step(s);
        trace += std::string(s) + ", ";
        EXPECT_TRUE(as_the_rules_say(trace));
    }
    EXPECT_EQ(1, u->ctlDtcSet);
    EXPECT_TRUE(tick_running());

    const char *allow[] = {"supply normal", "network awake", "channel normal", "85 01",
                           "ignition on"};
    int order[] = {0, 1, 2, 3, 4};
    do {
        reset_both();
        trace.clear();
        for (int i : order) {
            run_step(allow[i]);
            trace += std::string(allow[i]) + ", ";
            EXPECT_TRUE(as_the_rules_say(trace));
        }
        // whatever the order left, a switch-on now records and ticks
        run_step("85 01");
        EXPECT_EQ(1, u->ctlDtcSet) << trace;
        EXPECT_TRUE(tick_running()) << trace;
    } while (std::next_permutation(order, order + 5));

    // from recording and ticking, every three inputs in a row
    for (const step &a : all_steps) {
        for (const step &b : all_steps) {
            for (const step &c : all_steps) {
                reset_both();
                for (const char *on : allow)
                    run_step(on);
                ASSERT_TRUE(as_the_rules_say("all on"));
                trace = "all on";
                for (const step *st : {&a, &b, &c}) {
                    (*st)();
                    trace += std::string(", ") + st->name;
                    ASSERT_TRUE(as_the_rules_say(trace));
                }
            }
        }
    }

    // a walk through every input, each step checked
    reset_both();
    unsigned seed = 47;
    const size_t n = sizeof all_steps / sizeof all_steps[0];
    int recorded = 0, ticked = 0;
    for (int i = 0; i < 3000; i++) {
        seed = seed * 1103515245u + 12345u;
        const step &st = all_steps[(seed >> 16) % n];
        st();
        ASSERT_TRUE(as_the_rules_say("step " + std::to_string(i) + ": " + st.name));
        recorded += rules.recording;
        ticked += rules.ticks();
    }
    // the walk went through both sides of each
    EXPECT_GT(recorded, 10);
    EXPECT_GT(ticked, 10);
    EXPECT_LT(ticked, 2990);
    sys_timer_stop(u->can_timer);
}

// The monitor socket's receive results, on a datagram socket pair standing
// for it: a frame without data and an interrupted or empty read keep it; a
// failing read closes it until the next NORMAL.
TEST_F(Dtc, SocketReceiveResults)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv));
    u->j1939_sock = sv[0];
    ASSERT_EQ(0, send(sv[1], "", 0, 0));
    proc_j1939_in_listen_socket_handler(sv[0], u);
    EXPECT_EQ(sv[0], u->j1939_sock);
    proc_j1939_in_listen_socket_handler(sv[0], u);  // nothing there: EAGAIN
    EXPECT_EQ(sv[0], u->j1939_sock);
    ASSERT_EQ(8, send(sv[1], "12345678", 8, 0));
    proc_j1939_in_listen_socket_handler(sv[0], u);
    EXPECT_EQ(sv[0], u->j1939_sock);
    close(sv[1]);
    int bad = sv[0];
    close(sv[0]);
    proc_j1939_in_listen_socket_handler(bad, u);  // EBADF
    EXPECT_EQ(-1, u->j1939_sock);
}

}  // namespace
