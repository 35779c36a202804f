// The per-model build of the CAN timeout monitors in-process: a proc record
// made without its prepare, its file read from a temporary directory, the
// build run on the vehicle configuration's hex text, and the file, the
// active DTCs, the monitors and the filters checked after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/uds_if/uds_if.h"
#include "support_uds.h"

namespace {

std::string tab10(const char *bytes)
{
    return std::string("<key name=\"tab\">") + bytes + "</key>";
}

const char *const all_in = "01010101010101010101";

std::string arr(const char *name, const char *code, const std::string &extra)
{
    return std::string("<array name=\"") + name + "\"><key name=\"code\">" + code +
           "</key><key name=\"status\">64</key><key name=\"rcnt\">0</key>" + extra + "</array>";
}

std::string mon(const char *id, int period, int channel, const char *tab = all_in)
{
    return std::string("<key name=\"id\">") + id + "</key><key name=\"period\">" +
           std::to_string(period) + "</key><key name=\"cnt\">3</key><key name=\"channel\">" +
           std::to_string(channel) + "</key>" + tab10(tab);
}

// The monitored ECUs, with LDW present in models 1 to 3 and 5 to 8 only. The
// walk ends at an ECU without a tab, so GCT (the walk's last) is there too.
std::string ecus()
{
    return arr("EMSTimeOut", "C10000", mon("18FECA00", 1000, 3)) +
           arr("DCMTimeOut", "C19900", mon("18FECA4A", 1000, 1)) +
           arr("ICTimeOut", "C15500", mon("0CFE6C17", 50, 1)) +
           arr("VCUTimeOut", "C16800", mon("18FECA27", 1000, 3)) +
           arr("PSTimeOut", "C18500", mon("18FECA13", 1000, 1)) +
           arr("TCUTimeOut", "C10100", mon("18FECA03", 1000, 3)) +
           arr("LDWTimeOut", "E9F500", mon("18FECAE8", 100, 1, "00010101000101010100")) +
           arr("TPMSTimeOut", "C12700", mon("18FECA33", 1000, 1)) +
           arr("ECASTimeOut", "C13200", mon("18FECA2F", 1000, 3)) +
           arr("AVMTimeOut", "D03500", mon("18FECAEA", 1000, 1)) +
           arr("RetarderTimeOut", "C12A00", mon("18F00010", 100, 3)) +
           arr("BCMTimeOut", "C14000", mon("18FEF121", 100, 1)) +
           arr("ABS/EBSTimeOut", "C12200", mon("18FECA0B", 1000, 3)) +
           arr("GWTimeOut", "C14600", mon("18FECAE6", 1000, 1)) +
           arr("BrixTimeOut", "C25500", mon("18FEF1FF", 1000, 1)) +
           arr("GCTTimeOut", "C12300", mon("18FEFCC6", 1000, 3));
}

std::string summaries()
{
    std::string s;
    const char *rows[][2] = {{"ComCANBusOff", "C03700"}, {"PowTrCANBusOff", "C03900"},
                             {"CAN1BusOff", "C00100"},   {"AllECUTmOut", "C00200"},
                             {"ComCANPrtTmOut", "C03A00"}, {"PowTrCANPrtTmOut", "C03B00"},
                             {"AECUTmOut", "C03800"}};
    for (auto &r : rows)
        s += arr(r[0], r[1], tab10(all_in));
    return s + arr("NeutralSwitchOC", "957413", "");
}

std::string file(const std::string &dtcs, const std::string &after = "")
{
    return "<config><key name=\"isbigend\">true</key><array name=\"dtc\">" + dtcs + after +
           "</array><array name=\"did\"></array></config>";
}

std::string config_info(int model)
{
    char b[40];
    snprintf(b, sizeof b, "0000000000000000000000000000%02X%02X", 0, model);
    return b;
}

// Every proc made stays here: the proc has no destroy, and what it holds must
// stay reachable for the leak check (a plain array: no destructor empties it
// before the check at exit).
proc_uds_if *made[64];
int made_cnt;

struct Model : ::testing::Test {
    std::string dir;
    proc_uds_if *u = nullptr;

    void SetUp() override
    {
        sysbuf_init();
        octstr_init();
        char tmpl[] = "/tmp/kxb_uds_model_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = std::string(tmpl) + "/";
        confpath_set(dir.c_str());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The proc on text, the build run for the configuration value.
    void build(const std::string &text, const std::string &value)
    {
        uds_test_write(dir + "uds_if_config.xml", text);
        u = static_cast<proc_uds_if *>(proc_uds_if_create());
        ASSERT_NE(nullptr, u);
        ASSERT_LT(made_cnt, 64);
        made[made_cnt++] = u;
        u->ca = config_array_create((dir + "uds_if_config.xml").c_str());
        ASSERT_NE(nullptr, u->ca);
        uds_if_dtc_load(u, config_get_config_array(u->ca, octstr_imm("dtc")));
        octstr *v = octstr_str_create(value.c_str());
        uds_if_monitor_model(u, v);
        octstr_destroy(v);
        uds_if_monitor_filters(u);
    }

    std::string key(const std::string &path, config_array *ca = nullptr)
    {
        octstr *v = config_get_value(ca ? ca : u->ca, octstr_imm(path.c_str()));
        std::string s = v ? octstr_get_cstr(v) : "<none>";
        octstr_destroy(v);
        return s;
    }

    // The saved file's key (what the next start reads).
    std::string saved(const std::string &path)
    {
        config_array *ca = config_array_create((dir + "uds_if_config.xml").c_str());
        std::string s = ca ? key(path, ca) : "<no file>";
        config_array_destroy(ca);
        return s;
    }

    timer_ctx *monitor(uint32_t id)
    {
        return static_cast<timer_ctx *>(hashlist_find_int(u->timeout_hl, static_cast<int>(id)));
    }

    bool active(const char *name)
    {
        _dtc_info *d = uds_if_dtc_type(u, name);
        if (!d)
            return false;
        int code = d->dtc_code[2] << 16 | d->dtc_code[1] << 8 | d->dtc_code[0];
        return uds_if_dtc_find(u, code) == d;
    }
};

struct Watched {
    const char *dtc;
    const char *id;
    int period;
    int channel;
};

// What the fixed changes make of the five ECUs: models 2 and 7, 3 and 8,
// the others.
const Watched fixed[3][5] = {
    {{"EMSTimeOut", "0CF00400", 10, 1},
     {"TCUTimeOut", "18F00503", 100, 1},
     {"TPMSTimeOut", "18FEF433", 1000, 1},
     {"GWTimeOut", "18FECAE6", 1000, 1},
     {"ECASTimeOut", "18FECA2F", 1000, 1}},
    {{"EMSTimeOut", "18FECA00", 1000, 3},
     {"TCUTimeOut", "18FECA03", 1000, 3},
     {"TPMSTimeOut", "18FEF433", 1000, 1},
     {"GWTimeOut", "0CFE6C17", 50, 1},
     {"ECASTimeOut", "18FECA2F", 1000, 3}},
    {{"EMSTimeOut", "18FECA00", 1000, 3},
     {"TCUTimeOut", "18FECA03", 1000, 3},
     {"TPMSTimeOut", "18FECA33", 1000, 1},
     {"GWTimeOut", "18FECAE6", 1000, 1},
     {"ECASTimeOut", "18FECA2F", 1000, 3}},
};

TEST_F(Model, EveryModel)
{
    const bool ldw[10] = {false, true, true, true, false, true, true, true, true, false};
    for (int model = 0; model < 10; model++) {
        SCOPED_TRACE("model " + std::to_string(model));
        build(file(summaries() + ecus()), config_info(model));
        int col = (model == 2 || model == 7) ? 0 : (model == 3 || model == 8) ? 1 : 2;
        for (const Watched &w : fixed[col]) {
            SCOPED_TRACE(w.dtc);
            std::string base = std::string("dtc.") + w.dtc + ".";
            EXPECT_EQ(w.id, key(base + "id"));
            EXPECT_EQ(w.id, saved(base + "id"));
            EXPECT_EQ(std::to_string(w.period), key(base + "period"));
            EXPECT_EQ(std::to_string(w.channel), key(base + "channel"));
            timer_ctx *m = monitor(static_cast<uint32_t>(std::stoul(w.id, nullptr, 16)));
            ASSERT_NE(nullptr, m);
            EXPECT_EQ(uds_if_dtc_type(u, w.dtc), m->dtc);
            EXPECT_EQ(w.period, m->period);
            EXPECT_EQ(w.channel, m->channel);
            EXPECT_EQ(3, m->cnt);
            EXPECT_TRUE(active(w.dtc));
        }
        // the identifiers moved away from are no longer watched
        if (col == 0) {
            EXPECT_EQ(nullptr, monitor(0x18FECA00));
        }
        if (col != 2) {
            EXPECT_EQ(nullptr, monitor(0x18FECA33));
        }
        // IC: gone for models 3 and 8 (its identifier is the gateway's then)
        bool ic = col != 1;
        EXPECT_EQ(ic, active("ICTimeOut"));
        timer_ctx *vs = monitor(0x0CFE6C17);
        ASSERT_NE(nullptr, vs);
        EXPECT_EQ(uds_if_dtc_type(u, ic ? "ICTimeOut" : "GWTimeOut"), vs->dtc);
        EXPECT_EQ(model != 1 && model != 6, active("NeutralSwitchOC"));
        EXPECT_EQ(ldw[model], active("LDWTimeOut"));
        EXPECT_EQ(ldw[model], monitor(0x18FECAE8) != nullptr);
        // the filters follow the monitors the build left
        int filters = 0;
        for (const j1939_filter &f : u->filter.filters)
            if (f.pgn_mask)
                filters++;
        EXPECT_EQ(hashlist_size(u->timeout_hl), filters);
        EXPECT_EQ(filters, u->filter.comfort_can_cnt + u->filter.pwr_can_cnt);
        bool ldw_filter = false;
        for (const j1939_filter &f : u->filter.filters)
            if (f.pgn_mask && f.pgn == 0xFECA && f.addr == 0xE8)
                ldw_filter = true;
        EXPECT_EQ(ldw[model], ldw_filter);
    }
}

TEST_F(Model, TabBytes)
{
    // After the array without "code" nothing is loaded: AVM and GCT start
    // inactive and the walk brings them in by their tabs.
    const std::string late =
        "<array name=\"End\"></array>" +
        arr("AVMTimeOut", "D03500", mon("18FECAEA", 1000, 1, "01010101010101010101")) +
        arr("GCTTimeOut", "C12300", mon("18FEFCC6", 500, 3, "02020202020202020202"));
    std::string dtcs = summaries() + ecus();
    // AVM moved behind the end; Retarder's tab says "no such ECU", BCM's "keep".
    for (const char *late_one : {"AVMTimeOut", "GCTTimeOut"}) {
        size_t a = dtcs.find(std::string("<array name=\"") + late_one + "\"");
        dtcs.erase(a, dtcs.find("</array>", a) + 8 - a);
    }
    auto set_tab = [&](const char *name, const char *tab) {
        size_t p = dtcs.find(std::string("<array name=\"") + name + "\"");
        size_t t = dtcs.find("<key name=\"tab\">", p) + 16;
        dtcs.replace(t, 20, tab);
    };
    set_tab("RetarderTimeOut", "00000000000000000000");
    set_tab("BCMTimeOut", "02020202020202020202");
    std::string text = file(dtcs, late);
    build(text, config_info(5));
    // 1: active, its status, code and monitor from the file
    EXPECT_TRUE(active("AVMTimeOut"));
    EXPECT_EQ(0x40, uds_if_dtc_type(u, "AVMTimeOut")->status);
    ASSERT_NE(nullptr, monitor(0x18FECAEA));
    EXPECT_EQ(1000, monitor(0x18FECAEA)->period);
    // 2: nothing, so an inactive one stays out and an active one stays in
    EXPECT_FALSE(active("GCTTimeOut"));
    EXPECT_EQ(nullptr, monitor(0x18FEFCC6));
    EXPECT_TRUE(active("BCMTimeOut"));
    EXPECT_NE(nullptr, monitor(0x18FEF121));
    // 0: the DTC and its monitor removed
    EXPECT_FALSE(active("RetarderTimeOut"));
    EXPECT_EQ(nullptr, monitor(0x18F00010));
}

TEST_F(Model, ABuildThatEnds)
{
    // A tab too short for the model ends the walk there: DCM is past the
    // fixed changes, so they stand, but the ECUs after it are not walked.
    std::string dtcs = summaries() + ecus();
    size_t p = dtcs.find("<array name=\"DCMTimeOut\"");
    size_t t = dtcs.find("<key name=\"tab\">", p) + 16;
    dtcs.replace(t, 20, "0101");
    size_t l = dtcs.find("<array name=\"LDWTimeOut\"");
    l = dtcs.find("<key name=\"tab\">", l) + 16;
    dtcs.replace(l, 20, "00000000000000000000");
    build(file(dtcs), config_info(4));
    EXPECT_EQ("18FECA33", key("dtc.TPMSTimeOut.id"));
    EXPECT_EQ("18FECA33", saved("dtc.TPMSTimeOut.id"));
    EXPECT_TRUE(active("LDWTimeOut"));
    EXPECT_NE(nullptr, monitor(0x18FECAE8));
    EXPECT_TRUE(active("NeutralSwitchOC"));

    // An id change of an inactive DTC ends the build before the save: TCU
    // lies behind the end of the loaded list.
    TearDown();
    SetUp();
    dtcs = summaries() + ecus();
    size_t c = dtcs.find("<array name=\"TCUTimeOut\"");
    std::string tcu = dtcs.substr(c, dtcs.find("</array>", c) + 8 - c);
    dtcs.erase(c, tcu.size());
    l = dtcs.find("<array name=\"LDWTimeOut\"");
    l = dtcs.find("<key name=\"tab\">", l) + 16;
    dtcs.replace(l, 20, "00000000000000000000");
    build(file(dtcs, "<array name=\"End\"></array>" + tcu), config_info(2));
    EXPECT_EQ("0CF00400", key("dtc.EMSTimeOut.id"));  // done before
    EXPECT_NE(nullptr, monitor(0x0CF00400));
    EXPECT_EQ("100", key("dtc.TCUTimeOut.period"));   // the file only
    EXPECT_EQ("18FECA03", key("dtc.TCUTimeOut.id"));
    EXPECT_EQ("18FECA33", key("dtc.TPMSTimeOut.id")); // not reached
    EXPECT_EQ("18FECA00", saved("dtc.EMSTimeOut.id")); // not saved
    EXPECT_TRUE(active("LDWTimeOut"));                 // no walk
    EXPECT_FALSE(active("TCUTimeOut"));
}

TEST_F(Model, NothingToBuild)
{
    // empty, short and non-hex values, and a file without the DID at all
    for (const char *v : {"", "00000000000000000000000000", "zz00000000000000000000000000000002"}) {
        SCOPED_TRACE(v);
        build(file(summaries() + ecus()), v);
        EXPECT_EQ("18FECA00", key("dtc.EMSTimeOut.id"));
        EXPECT_NE(nullptr, monitor(0x18FECA00));
        EXPECT_NE(nullptr, monitor(0x18FECAE8));
        EXPECT_EQ(16, hashlist_size(u->timeout_hl));
    }
}

}  // namespace

namespace {

// Past the filters' 24 records a monitor still counts for its bus: while
// the 25th ECU sends, its bus is not "all ECUs out".
TEST_F(Model, EveryMonitorCountsInTheBusSummaries)
{
    for (int n : {25, 30}) {
        std::string dtcs;
        for (int i = 0; i < n; i++) {
            char name[16], code[16], id[16];
            snprintf(name, sizeof name, "M%d", i);
            snprintf(code, sizeof code, "D0%04X", i);
            snprintf(id, sizeof id, "18FEF1%02X", i);
            dtcs += arr(name, code, mon(id, 100, 1));
        }
        build(file(dtcs + summaries()), "");
        ASSERT_EQ(n, hashlist_size(u->timeout_hl));
        EXPECT_EQ(24, u->filter.comfort_can_cnt);
        u->ctlDtcSet = 1;
        u->dctrl.ign_state = DIAG_IGN_ON;
        u->dm1_mintime = 10;
        const char *sums[] = {"ComCANPrtTmOut", "AECUTmOut", "AllECUTmOut"};
        // only the last ECU sends
        uint32_t last = 0x18FEF100 + static_cast<uint32_t>(n - 1);
        for (int t = 0; t < 40; t++) {
            uds_if_monitor_seen(u, static_cast<int>(last));
            uds_if_monitor_tick(u);
        }
        for (const char *s : sums)
            EXPECT_EQ(0, uds_if_dtc_type(u, s)->status & DTC_TF) << n << " " << s;
        EXPECT_EQ(DTC_TF, uds_if_dtc_type(u, "M0")->status & DTC_TF) << n;
        // then it too is silent: all out
        for (int t = 0; t < 40; t++)
            uds_if_monitor_tick(u);
        for (const char *s : sums)
            EXPECT_EQ(DTC_TF, uds_if_dtc_type(u, s)->status & DTC_TF) << n << " " << s;
    }
}

TEST_F(Model, TheSample)
{
    std::ifstream f(std::string(KXB_SOURCE_DIR) + "/conf/uds_if_config.xml");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    uds_test_write(dir + "uds_if_config.xml", text);
    config_array *ca = config_array_create((dir + "uds_if_config.xml").c_str());
    ASSERT_NE(nullptr, ca);
    std::string value = key("did.ConfigurationInformation.val", ca);
    config_array_destroy(ca);
    ASSERT_EQ(32u, value.size());
    build(text, value);
    // every built-in DTC, every ECU watched, the model's own changes made
    EXPECT_EQ(33, hashlist_size(u->dtc_hl));
    EXPECT_EQ(15, hashlist_size(u->timeout_hl));
    EXPECT_EQ(15, u->filter.comfort_can_cnt + u->filter.pwr_can_cnt);
    ASSERT_NE(nullptr, monitor(0x0CF00400));
    EXPECT_EQ(10, monitor(0x0CF00400)->period);
    EXPECT_NE(nullptr, monitor(0x18F00503));
    EXPECT_NE(nullptr, monitor(0x18FEF433));
    EXPECT_EQ(nullptr, monitor(0x18FEFCC6));
}

}  // namespace
