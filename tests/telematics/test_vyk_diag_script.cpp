// The diagnosis script reader: one table of scripts and what is kept of
// them, scripts past their bound, and the result file's lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/sysbuf.h"
#include "base/xmlconfig.h"
#include "telematics/diag/vyk_diag_script.h"
#include "../support/log_capture.h"

namespace {

// Builds a whole script. The extra text goes in ahead of the known keys, which lets a test pad a
// script without touching its protocol, ECU or actions; an empty ecu leaves the ECU out.
std::string script(const std::string &proto, const std::string &ecu, const std::string &actions,
                   const std::string &extra = "")
{
    return "<?xml version=\"1.0\"?><config>" + extra +
           "<key name=\"ApplicationLayerProtocol\">" + proto + "</key>"
           "<key name=\"ExecutionDiagnosticScriptTimeOut\">5000</key>" + ecu +
           "<array name=\"actions\">" + actions + "</array></config>";
}

// The key names, "Requst_ID" among them, are spelled as the reader looks them up; correcting one
// here would make the reader miss the identifier.
std::string ecu(const std::string &tx = "18DA00FA", const std::string &rx = "18DAFA00")
{
    return "<array name=\"EMS\"><key name=\"Requst_ID\">" + tx +
           "</key><key name=\"Response_ID\">" + rx + "</key></array>";
}

// The params are a comma-separated list of hex requests, and more takes further keys of the same
// action.
std::string action(const std::string &name, const std::string &params,
                   const std::string &more = "")
{
    return "<array name=\"" + name + "\"><key name=\"requst-param\">" + params + "</key>" + more +
           "</array>";
}

// One script and what should be left of it; requests is compared only for a script that is
// accepted.
struct row {
    const char *what;
    std::string text;
    bool ok;
    size_t requests;  // of the first action
};

} // namespace

TEST(VykDiagScript, Table)
{
    // Two digits a byte: 8190 digits for 4095 bytes and 8192 for 4096. The rows below swap the
    // first two digits for the service 22, so the totals stay 4095, the longest request kept, and
    // 4096, which is dropped while its neighbour 0x2201 survives.
    std::string big(4095 * 2, 'a'), over(4096 * 2, 'a');
    // A bad request is dropped by itself, but an action left with none makes the whole script
    // fail. 0x22F is dropped for its odd digit, and the identifier 20000000 is 2 to the power of
    // 29, one more than 29 bits hold. In the DOCTYPE row substr(21) cuts off the XML declaration,
    // which may stand only once; the entity would expand to a valid request, so the refusal is due
    // to the DOCTYPE.
    std::vector<row> rows = {
        {"read stream", script("14229", ecu(), action("action_ReadStream", "0x22F190,0x22F187")),
         true, 2},
        {"0x19 kept, 0x22 dropped", script("14229", ecu(), action("action_ReadDTC",
                                                                  "0x1902FF,0x22F190")),
         true, 1},
        {"only 0x22 in ReadDTC", script("14229", ecu(), action("action_ReadDTC", "0x22F190")),
         false, 0},
        {"14230 stream", script("14230", ecu(), action("action_ReadStream", "0x2101")), true, 1},
        {"15031 OBD", script("15031", ecu("7DF", "7E8"), action("action_ReadData_OBD", "0x010D")),
         true, 1},
        {"unknown protocol", script("9999", ecu(), action("action_ReadStream", "0x22F190")), false,
         0},
        {"unknown action", script("14229", ecu(), action("action_Fly", "0x22F190")), false, 0},
        {"no ECU", script("14229", "", action("action_ReadStream", "0x22F190")), false, 0},
        {"no actions", "<config><key name=\"ApplicationLayerProtocol\">14229</key>" + ecu() +
                           "</config>",
         false, 0},
        {"bad hex dropped", script("14229", ecu(), action("action_ReadStream",
                                                          "0x22zz,0x22F,0x22F190")),
         true, 1},
        {"only bad hex", script("14229", ecu(), action("action_ReadStream", "0x22zz")), false, 0},
        {"identifier past 29 bits", script("14229", ecu("20000000"), action("action_ReadStream",
                                                                            "0x22F190")),
         false, 0},
        {"identifier not hex", script("14229", ecu("18DAxx"), action("action_ReadStream",
                                                                     "0x22F190")),
         false, 0},
        {"DOCTYPE with entities",
         "<?xml version=\"1.0\"?><!DOCTYPE config [<!ENTITY a \"0x22F190\">]>" +
             script("14229", ecu(), action("action_ReadStream", "&a;")).substr(21),
         false, 0},
        {"4095-byte request", script("14229", ecu(), action("action_ReadStream", "0x22" + big.substr(2))),
         true, 1},
        {"4096-byte request dropped",
         script("14229", ecu(), action("action_ReadStream", "0x22" + over.substr(2) + ",0x2201")),
         true, 1},
        {"not parsable", "<config><array", false, 0},
    };
    char tmpl[] = "/tmp/kxb_diag_script_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/s.xml";
    for (const auto &r : rows) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(r.text.c_str(), f);
        fclose(f);
        // A fresh result for each row, so nothing from an earlier script can satisfy a later
        // check.
        diag_script s;
        EXPECT_EQ(diag_script_parse_file(path.c_str(), &s) == 0, r.ok) << r.what;
        if (r.ok) {
            // Has to stop the test, since the next line indexes the first action.
            ASSERT_FALSE(s.actions.empty()) << r.what;
            EXPECT_EQ(s.actions[0].requests.size(), r.requests) << r.what;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(VykDiagScript, ActionSettings)
{
    char tmpl[] = "/tmp/kxb_diag_script_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/s.xml";
    // Mixes accepted spellings, an identifier with and without 0x, with settings out of range, to
    // show what the reader turns them into.
    std::string text = script(
        "014229", ecu("0x18DA00FA", "18DAFA00"),
        action("action_ClearDTC", "0x14FFFFFF",
               "<key name=\"TimeOut\">100</key><key name=\"order_cnt\">2</key>"
               "<key name=\"over_cnt\">3</key><key name=\"intervalM\">-5</key>") +
            action("action_ReadStream", "0x22F190",
                   "<key name=\"ActionLoopType\">LOOP</key><key name=\"intervalSection\">500</key>"));
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    diag_script s;
    ASSERT_EQ(diag_script_parse_file(path.c_str(), &s), 0);
    EXPECT_EQ(s.protocol, 14229);  // decimal, leading zero and all
    EXPECT_EQ(s.tx_id, 0x18DA00FAu);
    EXPECT_EQ(s.rx_id, 0x18DAFA00u);
    EXPECT_EQ(s.ecu_name, "EMS");
    EXPECT_EQ(s.iscleardtc, 1);
    ASSERT_EQ(s.actions.size(), 2u);
    const diag_action &a = s.actions[0];
    // The script asks for 100 and gets 2000.
    EXPECT_EQ(a.time_out, 2000);
    // Counts are kept as repeats after the first go: order_cnt 2 becomes 1 and over_cnt 3 becomes
    // 2. param_diag_again_cnt starts at the same 2.
    EXPECT_EQ(a.order_cnt, 1);
    EXPECT_EQ(a.over_cnt, 2);
    EXPECT_EQ(a.param_diag_again_cnt, 2);
    // A negative interval becomes 0.
    EXPECT_EQ(a.time_interval, 0);
    EXPECT_EQ(a.isloop, 0);
    EXPECT_EQ(a.requests[0], (std::vector<uint8_t>{0x14, 0xFF, 0xFF, 0xFF}));
    // This action has no TimeOut key of its own.
    EXPECT_EQ(s.actions[1].time_out, 5000);
    EXPECT_EQ(s.actions[1].isloop, 1);
    EXPECT_EQ(s.actions[1].interval_sec, 500);
    std::filesystem::remove_all(dir);
}

// Checks two things together: which scripts are refused for their size in memory, and that parsing
// many of them one after another does not let the buffer pool grow with their number.
TEST(VykDiagScript, ScriptsPastTheirBoundRefusedThePoolKeptLow)
{
    logcap::start();
    const size_t mib = 1 << 20;
    // every key a runner reads
    auto full = [](const std::string &name, const std::string &params) {
        return action(name, params,
                      "<key name=\"TimeOut\">3000</key><key name=\"intervalM\">10</key>"
                      "<key name=\"order_cnt\">1</key><key name=\"over_cnt\">2</key>"
                      "<key name=\"intervalSection\">100</key>"
                      "<key name=\"ActionLoopType\">ONCE</key>");
    };
    std::string wide, longest;
    for (int i = 0; i < 55; i++)
        wide += full("action_ReadStream", "0x22F190,0x22F187");
    // a few actions whose request lists (of the longest requests: a line of
    // log each) fill the bytes
    const std::string kinds[] = {"action_ReadStream", "action_ReadDTC", "action_ReadBasicInfo",
                                 "action_ReadFreezeFrame", "action_ClearDTC", "action_ReadStream"};
    const std::string services[] = {"0x22", "0x19", "0x22", "0x19", "0x14", "0x22"};
    for (int k = 0; k < 6; k++) {
        std::string params;
        // The loop stops once a list has passed its share, so it can overshoot by part of a
        // request. The check against 1 MiB before parsing makes sure the six lists still fit. Each
        // request is the service byte and DIAG_REQ_MAX - 1 bytes of 0xAA.
        while (params.size() < (mib - 8192 * 2) / 6)
            params += services[k] + std::string(2 * (DIAG_REQ_MAX - 1), 'A') + ",";
        longest += full(kinds[k], params);
    }
    // n keys of one size (n 0: as many as 1 MiB takes)
    auto filled = [&](size_t name, size_t value, size_t n = 0) {
        std::string keys;
        std::string one = "<key name=\"" + std::string(name, 'n') + "\">" +
                          std::string(value, 'v') + "</key>";
        std::string text = script("14229", ecu(), action("action_ReadStream", "0x22F190"));
        for (size_t i = 0; n ? i < n : text.size() + keys.size() + one.size() <= mib; i++)
            keys += one;
        return script("14229", ecu(), action("action_ReadStream", "0x22F190"), keys);
    };
    struct row {
        std::string what, text;
        size_t actions;  // of the script the runner gets; 0: refused past the bound
    };
    std::vector<row> rows = {
        {"one ECU, six actions, 1 MiB of requests", script("14229", ecu(), longest), 6},
        {"55 actions of every key", script("14229", ecu(), wide), 55},
        {"1 MiB of tiny keys", filled(1, 0), 0},
    };
    // past 2047 bytes a name or value is a block of its own, given back
    for (size_t len = 3; len < 8192; len = len * 2 + 1) {
        rows.push_back({"1 MiB of names of " + std::to_string(len) + " bytes", filled(len, 1),
                        len > 2047 ? 1u : 0u});
        rows.push_back({"1 MiB of values of " + std::to_string(len) + " bytes", filled(1, len),
                        len > 2047 ? 1u : 0u});
    }
    char tmpl[] = "/tmp/kxb_diag_script_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/s.xml";
    auto put = [&path](const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    };
    // Each class filled to the bound, one script after another: the most
    // keys of one size a script may hold, one more refused.
    auto most = [&](size_t name, size_t value) {
        size_t lo = 1, hi = 1024;
        while (lo < hi) {
            // Rounds up, because lo = mid must make progress: at lo 3 and hi 4, rounding down
            // would try 3 forever.
            size_t mid = (lo + hi + 1) / 2;
            put(filled(name, value, mid));
            diag_script s;
            logcap::clear();
            if (diag_script_parse_file(path.c_str(), &s) == 0)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    };
    // Taken before the first parse of this test, so the growth checked at the end also covers the
    // trial scripts of the search.
    uint32_t before = sysbuf_mem_total();
    // Ten lengths, 3 to 2047, each tried as a name and as a value. For each the largest accepted
    // script and the one with a single key more are added as rows.
    for (size_t len = 3; len < 2048; len = len * 2 + 1) {
        for (bool names : {true, false}) {
            size_t n = most(names ? len : 1, names ? 1 : len);
            rows.push_back({(names ? "names of " : "values of ") + std::to_string(len) +
                                " bytes, " + std::to_string(n) + " of them",
                            filled(names ? len : 1, names ? 1 : len, n), 1});
            rows.push_back({"one more", filled(names ? len : 1, names ? 1 : len, n + 1), 0});
        }
    }
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Rules out the size of the text as the cause of a refusal, and stands before the thread
        // starts: leaving the test with a thread still to be joined would end the process.
        ASSERT_LE(r.text.size(), mib);
        put(r.text);
        logcap::clear();
        // a line of log per request: read while it comes
        std::atomic<bool> parsed{false};
        // Drains the captured log alongside the parser, which could otherwise block on a full pipe
        // in the middle of a script with many requests.
        std::thread reader([&parsed] {
            while (!parsed) {
                logcap::text();
                usleep(1000);
            }
        });
        diag_script s;
        int rc = diag_script_parse_file(path.c_str(), &s);
        // The flag has to be set before the join, or the reader would loop on and the join would
        // not return.
        parsed = true;
        reader.join();
        EXPECT_EQ(rc == 0, r.actions > 0);
        // The refusal line has to be there for refused scripts and absent for accepted ones.
        EXPECT_EQ(logcap::has("xml file [" + path + "] refused: "), r.actions == 0);
        // For a refused script this also requires that no action is left in the result.
        EXPECT_EQ(s.actions.size(), r.actions);
    }
    std::filesystem::remove_all(dir);
    // each pooled class holds at most its share of one script, in whole
    // chunks, however many came
    EXPECT_LT(sysbuf_mem_total() - before, 10 * diag_script_bound.class_bytes + 160 * 1024);
}

TEST(VykDiagScript, LinesAndNames)
{
    // Time with six decimals, identifier in hex without padding, length as high and low byte, then
    // the data. 4095 is 0x0FFF, hence "0f ff", and each data byte adds a space and two digits.
    const uint8_t req[] = {0x22, 0xF1, 0x90};
    EXPECT_EQ(diag_line(12.5, 0x18DA00FA, req, 3), "12.500000 18da00fa 00 03 22 f1 90\n");
    std::vector<uint8_t> big(4095, 0xAB);
    std::string l = diag_line(1, 0x7E8, big.data(), big.size());
    EXPECT_EQ(l.size(), std::string("1.000000 7e8 0f ff").size() + 4095 * 3 + 1);
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(diag_vin_part("LKXB123"), "LKXB123");
    // Each of the six dots and slashes becomes an underscore, so the name cannot lead out of its
    // directory. An empty VIN gets a fixed word.
    EXPECT_EQ(diag_vin_part("../../x"), "______x");
    EXPECT_EQ(diag_vin_part(""), "unknown");
    // Gives the service an action has to use under a protocol, or null when the action does not
    // belong to it: 15031 has its own action names.
    EXPECT_EQ(diag_action_service(14229, "action_ReadDTC"), std::string("0x19"));
    EXPECT_EQ(diag_action_service(14230, "action_ReadBasicInfo"), std::string("0x1A"));
    EXPECT_EQ(diag_action_service(15031, "action_ReadStream"), nullptr);
}
