// The tester configuration's reader and the "ext_isotp" announcement rule,
// in-process: configurations missing, malformed and with bad values, and a
// physical request before channel 2's status (nothing may be sent).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>

#include "../runtime/support_rt.h"
#include "base/config_array.h"
#include "base/list.h"
#include "diagnostics/diagnostic/diag_channel.h"
#include "diagnostics/diagnostic/diag_module.h"
#include "diagnostics/tester/tester.h"

namespace {

// The init keys are nested inside logical_channel, while protocol follows it as a sibling. An
// empty protocol therefore gives a node with no timing section at all.
std::string node(const char *name, const char *channel_keys, const char *init,
                 const char *protocol)
{
    return std::string("<array name=\"") + name + "\"><array name=\"logical_channel\">" +
           channel_keys + "<array name=\"init\">" + init + "</array></array>" + protocol +
           "</array>";
}

// Leaves p2star_timeout out on purpose, so that a test can see what the reader stores for a key
// that is not given.
const char *UDS = "<array name=\"protocol\"><key name=\"name\">uds</key><array name=\"param\">"
                  "<key name=\"p2_timeout\">0.25</key><key name=\"pending_type\">2</key>"
                  "</array></array>";

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before it is parsed. The caller destroys the returned tree.
config_array *tree(const std::string &body)
{
    std::string path = rt_dir() + "rd.xml";
    std::ofstream(path) << "<config>" << body << "</config>";
    return config_array_create(path.c_str());
}

// Every list made here also holds a "bogus" channel, so each configuration built with it exercises
// the skipping of an unknown type.
std::string channels(const char *param)
{
    return std::string("<array name=\"channel\"><array name=\"isotp\"><array name=\"param\">") +
           param + "</array></array><array name=\"bogus\"/></array>";
}

class DiagConf : public ::testing::Test {
protected:
    // Log capture starts before the configuration is set up, since the tests check refusals by
    // counting logged lines.
    void SetUp() override
    {
        rt_capture_log();
        rt_setup_config("main", 0);
    }
};

TEST_F(DiagConf, ReadsChannelsAndNodes)
{
    std::string body =
        channels("<key name=\"can_index\">3</key><key name=\"bs\">8</key>"
                 "<key name=\"stmin\">300</key><key name=\"txpad\">0xAA</key>") +
        "<array name=\"func_node\">" +
        node("F", "<key name=\"channel\">isotp</key>", "<key name=\"txid\">98DB33F1</key>", "") +
        "</array><array name=\"node\">" +
        node("MCU2", "<key name=\"channel\">isotp</key><key name=\"func_channel\">F</key>",
             "<key name=\"txid\">98DA4AF1</key><key name=\"rxid\">98DAF14A</key>"
             "<key name=\"bs\">10</key><key name=\"stmin\">1FF</key>"
             "<key name=\"txpad_enable\">1</key><key name=\"txpad\">55</key>",
             UDS) +
        "</array>";
    config_array *t = tree(body);
    ASSERT_TRUE(t);
    diag_tester_conf *c = diag_conf_parse(t);
    // The tree goes before the result is looked at, so the parsed configuration may not point into
    // it.
    config_array_destroy(t);
    ASSERT_TRUE(c);
    ASSERT_EQ(1, list_size(c->channels));  // "bogus" has no parser
    auto *ch = static_cast<diag_channel_conf *>(list_get_data(c->channels, 0));
    auto *cp = static_cast<isotp_channel_par *>(ch->par);
    EXPECT_EQ(3, cp->can_index);
    EXPECT_EQ(8, cp->bs);
    EXPECT_EQ(0, cp->stmin);  // 300 is not taken
    EXPECT_EQ(0xAA, cp->txpad);
    ASSERT_EQ(1, list_size(c->nodes));
    auto *n = static_cast<diag_node_conf *>(list_get_data(c->nodes, 0));
    EXPECT_STREQ("MCU2", n->name);
    EXPECT_STREQ("F", n->func_name);
    auto *p = static_cast<isotp_logical_channel_par *>(n->init_par);
    EXPECT_EQ(0x98DA4AF1u, p->txid);
    EXPECT_EQ(0x98DAF14Au, p->rxid);
    // The flag has a bit only for values that were accepted, so the refused stmin leaves its bit
    // out while bs and txpad set theirs.
    EXPECT_EQ(ISOTP_PAR_BS | ISOTP_PAR_TXPAD, p->flag);  // stmin 0x1FF refused
    EXPECT_EQ(0x55, p->txpad);
    // A node's init values are read as hexadecimal even without a prefix: "10" is 16 here, just as
    // "55" was 0x55 above.
    EXPECT_EQ(0x10, p->bs);
    ASSERT_TRUE(n->timer_par);
    EXPECT_DOUBLE_EQ(0.25, n->timer_par->p2_timeout);
    EXPECT_DOUBLE_EQ(0.0, n->timer_par->p2star_timeout);  // exactly what is given
    // The reader turns pending_type 2 into this value.
    EXPECT_EQ(UNLIMIT_SUPPORT, n->timer_par->type);
    auto *f = static_cast<diag_node_conf *>(list_get_data(c->func_nodes, 0));
    // F was built with an empty protocol, and a null pointer is how the reader reports that.
    EXPECT_EQ(nullptr, f->timer_par);  // the tester's defaults
    diag_conf_free(c);
    EXPECT_GE(rt_log_count("There is a invalid stmin in the configuration of CHANNEL[isotp]."), 1);
    EXPECT_GE(rt_log_count("There is a invalid stmin in the configuation file"), 1);
}

TEST_F(DiagConf, UnusableConfigurations)
{
    const std::string fnode = "<array name=\"func_node\">" +
                              node("F", "<key name=\"channel\">isotp</key>", "", "") + "</array>";
    // The rows go from nothing at all, through a configuration that lacks only the "node" array,
    // to a node that names no channel. Each must give null and log its line.
    struct row {
        std::string body;
        const char *line;
    } rows[] = {
        {"", "Out of memory."},
        {channels("<key name=\"can_index\">3</key>") + fnode, "Out of memory."},
        {channels("<key name=\"can_index\">3</key>") + fnode + "<array name=\"node\">" +
             node("A", "", "", "") + "</array>",
         "The diagnostic node need a channel to send diagnostic message."},
    };
    for (const row &w : rows) {
        config_array *t = tree(w.body);
        ASSERT_TRUE(t);
        EXPECT_EQ(nullptr, diag_conf_parse(t)) << w.body;
        // A failed parse leaves the tree with the caller, just as a successful one does.
        config_array_destroy(t);
        EXPECT_GE(rt_log_count(w.line), 1) << w.line;
    }
    // a channel without can_index is left out; a negative one keeps the default
    config_array *t = tree(channels("<key name=\"bs\">1</key>") + fnode + "<array name=\"node\"/>");
    // An empty "node" array is enough for the parse to succeed, whereas the second row above,
    // without the array, fails.
    diag_tester_conf *c = diag_conf_parse(t);
    config_array_destroy(t);
    ASSERT_TRUE(c);
    // Both entries are gone, "isotp" for its missing can_index and "bogus" for its type, yet the
    // result is a valid configuration with an empty list.
    EXPECT_EQ(0, list_size(c->channels));
    EXPECT_GE(rt_log_count("CHANNEL[isotp] does NOT have a can index."), 1);
    diag_conf_free(c);
    t = tree(channels("<key name=\"can_index\">-4</key>") + fnode + "<array name=\"node\"/>");
    c = diag_conf_parse(t);
    config_array_destroy(t);
    ASSERT_TRUE(c);
    auto *ch = static_cast<diag_channel_conf *>(list_get_data(c->channels, 0));
    // The -4 is dropped and the channel stays in the list with index 3.
    EXPECT_EQ(3, static_cast<isotp_channel_par *>(ch->par)->can_index);
    diag_conf_free(c);
    // malformed XML: nothing to read
    std::string path = rt_dir() + "bad.xml";
    // Both elements are left open, so the parser reaches the end of the file inside them.
    std::ofstream(path) << "<config><array name=\"channel\">";
    EXPECT_EQ(nullptr, config_array_create(path.c_str()));
}

TEST_F(DiagConf, ExtIsotpAnnouncesOnlyOnceChannelTwoIsKnown)
{
    diag_channel_conf cc{const_cast<char *>("ext_isotp"), nullptr, 0};
    // This makes "ext_isotp" available to the channel_find below; channel_destroy at the end
    // undoes it for later tests.
    ASSERT_EQ(0, channel_init(&cc, nullptr));
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // With the write end still open, a blocking read of the empty pipe would wait forever;
    // non-blocking, it returns -1, which is the proof that nothing was written.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    diag_logical_channel conn{};
    conn.fd = p[1];
    conn.channel = channel_find("ext_isotp");
    ASSERT_TRUE(conn.channel);
    // Zero stands for channel 2's interface not being known yet. It is set explicitly because the
    // variable is global and could carry a value from elsewhere.
    inner_can_ifindex = 0;
    // The refusal is looked for on standard output, not in the captured log, so the capture must
    // surround just this call.
    testing::internal::CaptureStdout();
    const uint8_t req[] = {0x22, 0xF1, 0x90};
    // The last argument, 0, marks the request as physical. The refusals further down pass 1, so
    // they do not rest on the rule for physical requests.
    EXPECT_EQ(-1, channel_send_data(&conn, req, 3, 0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("ERR : inner can status is not ready."));
    char b[8];
    EXPECT_EQ(-1, read(p[0], b, sizeof b));  // nothing sent
    // without data or socket: refused
    EXPECT_EQ(-1, channel_send_data(&conn, req, 0, 1));
    // The pipe's write end is still held in p[1], which is what gets closed below.
    conn.fd = -1;
    EXPECT_EQ(-1, channel_send_data(&conn, req, 3, 1));
    close(p[0]);
    close(p[1]);
    channel_destroy();
}

}  // namespace
