// The diagnosis script reader: one table of scripts and what is kept of
// them, and the result file's lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "telematics/diag/vyk_diag_script.h"

namespace {

std::string script(const std::string &proto, const std::string &ecu, const std::string &actions,
                   const std::string &extra = "")
{
    return "<?xml version=\"1.0\"?><config>" + extra +
           "<key name=\"ApplicationLayerProtocol\">" + proto + "</key>"
           "<key name=\"ExecutionDiagnosticScriptTimeOut\">5000</key>" + ecu +
           "<array name=\"actions\">" + actions + "</array></config>";
}

std::string ecu(const std::string &tx = "18DA00FA", const std::string &rx = "18DAFA00")
{
    return "<array name=\"EMS\"><key name=\"Requst_ID\">" + tx +
           "</key><key name=\"Response_ID\">" + rx + "</key></array>";
}

std::string action(const std::string &name, const std::string &params,
                   const std::string &more = "")
{
    return "<array name=\"" + name + "\"><key name=\"requst-param\">" + params + "</key>" + more +
           "</array>";
}

struct row {
    const char *what;
    std::string text;
    bool ok;
    size_t requests;  // of the first action
};

} // namespace

TEST(VykDiagScript, Table)
{
    std::string big(4095 * 2, 'a'), over(4096 * 2, 'a');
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
        diag_script s;
        EXPECT_EQ(diag_script_parse_file(path.c_str(), &s) == 0, r.ok) << r.what;
        if (r.ok) {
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
    EXPECT_EQ(a.time_out, 2000);
    EXPECT_EQ(a.order_cnt, 1);
    EXPECT_EQ(a.over_cnt, 2);
    EXPECT_EQ(a.param_diag_again_cnt, 2);
    EXPECT_EQ(a.time_interval, 0);
    EXPECT_EQ(a.isloop, 0);
    EXPECT_EQ(a.requests[0], (std::vector<uint8_t>{0x14, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(s.actions[1].time_out, 5000);
    EXPECT_EQ(s.actions[1].isloop, 1);
    EXPECT_EQ(s.actions[1].interval_sec, 500);
    std::filesystem::remove_all(dir);
}

TEST(VykDiagScript, LinesAndNames)
{
    const uint8_t req[] = {0x22, 0xF1, 0x90};
    EXPECT_EQ(diag_line(12.5, 0x18DA00FA, req, 3), "12.500000 18da00fa 00 03 22 f1 90\n");
    std::vector<uint8_t> big(4095, 0xAB);
    std::string l = diag_line(1, 0x7E8, big.data(), big.size());
    EXPECT_EQ(l.size(), std::string("1.000000 7e8 0f ff").size() + 4095 * 3 + 1);
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(diag_vin_part("LKXB123"), "LKXB123");
    EXPECT_EQ(diag_vin_part("../../x"), "______x");
    EXPECT_EQ(diag_vin_part(""), "unknown");
    EXPECT_EQ(diag_action_service(14229, "action_ReadDTC"), std::string("0x19"));
    EXPECT_EQ(diag_action_service(14230, "action_ReadBasicInfo"), std::string("0x1A"));
    EXPECT_EQ(diag_action_service(15031, "action_ReadStream"), nullptr);
}
