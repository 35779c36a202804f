// The CAN signal filter: reading signal definition files (good, bad and
// hostile ones) and decoding and judging frames, with the clock set by the
// test.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/hashlist.h"
#include "base/octstr.h"
#include "support_signal.h"
#include "vehicle/can_filter/can_filter.h"

namespace {

// One signal value as the filter's callback received it; got keeps these in the order of the
// calls. Most tests write an XML file through make, pass frames to can_filter_process and then
// compare got and the returned pass flag with a table. The globals got and now_ms outlive a test:
// SetUp empties got but leaves now_ms, so a test that depends on time sets the clock itself.
struct decoded {
    std::string name;
    uint32_t raw;
    double value;
};
std::vector<decoded> got;

// The name is copied into a std::string, so a record stays readable after make has destroyed the
// filter that produced it.
void handler(proc *, octstr *name, uint32_t raw, double value)
{
    got.push_back({octstr_get_cstr(name), raw, value});
}

uint64_t now_ms = 0;
// SetUp installs this as the filter's clock, so a test lets time pass by assigning now_ms between
// two frames.
uint64_t test_clock()
{
    return now_ms;
}

// Bytes that data does not give are 0, bytes past the eighth are dropped, and the length is 8
// either way: {7, 9} becomes 7, 9 and six zeros. Tests that need another length or identifier
// change the returned frame.
can_frame frame(uint32_t id, std::vector<uint8_t> data)
{
    can_frame f{};
    f.can_id = id;
    f.can_dlc = 8;
    for (size_t i = 0; i < data.size() && i < 8; i++)
        f.data[i] = data[i];
    return f;
}

// Holds one filter at a time in f. Going through make keeps ownership simple: the previous filter
// is destroyed on each call and the last one in TearDown.
class Filter : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt_capture_log();
        rt_setup_config("main", 0);
        sig_install_schema();
        can_filter_set_clock(test_clock);
        got.clear();
    }
    // f is null here when a test made no filter or its last make failed, so this relies on
    // can_filter_destroy accepting null. The clock is then handed back so that test_clock does not
    // stay installed.
    void TearDown() override
    {
        can_filter_destroy(f);
        can_filter_set_clock(nullptr);
    }
    // A file with root attributes attrs and body; the filter made from it.
    can_msg_filter *make(const std::string &body, const std::string &attrs = "order=\"intel\"",
                         signal_func h = handler)
    {
        // The same file name is overwritten by each call. Without attrs the bit order is intel.
        std::string path = sig_write_file("f.xml", "<?xml version=\"1.0\"?>\n<config " + attrs +
                                                       ">\n" + body + "</config>\n");
        // The old filter goes first, and with it its signal values and sampling state, so each
        // table row starts as if no frame had been seen. Pointers taken from the old filter are
        // dead after this.
        can_filter_destroy(f);
        // Stored before it is returned, so TearDown frees it even when the caller's assertion ends
        // the test. A refused file leaves f null.
        f = can_filter_create(path.c_str(), h, nullptr);
        return f;
    }
    can_msg_filter *f = nullptr;
};

// The message has no filter element, so its frames are decoded but not passed on an ordinary
// channel. That lets a test look at decoding alone.
std::string one_signal(const std::string &sig, const std::string &extra = "")
{
    return "<channel index=\"1\"><message id=\"0x100\">" + sig + extra + "</message></channel>\n";
}

TEST_F(Filter, Decoding)
{
    struct {
        const char *what;
        const char *order;
        // Start bits count from 1, so bit 9 is the first bit of byte 1. The signed attribute is
        // read as a number and cut to an integer: 1.9 and 1e300 mean signed, 0.5 and NaN mean
        // unsigned.
        const char *sig;
        std::vector<uint8_t> data;
        // The field's bits before any sign or scaling, and just the low 32 of them: a 64-bit field
        // of 0xFFFFFFFFFFFFFFFE is reported as 0xFFFFFFFE, and a 12-bit -1 stays 0xFFF.
        uint32_t raw;
        // Offset plus factor times the number, taken from the whole field and not from raw. 0x1234
        // is 4660, so factor 0.5 and offset 10 give 2340; the signed 12-bit 0xFFF is -1, so factor
        // 0.25 and offset 3 give 2.75.
        double value;
    } cases[] = {
        {"motorola bit 1, 8 bits: byte 0", "motorola",
         "startbit=\"1\" bitlen=\"8\" factor=\"1\" offset=\"0\"", {0xAB, 0xCD}, 0xAB, 171},
        {"intel bit 1, 8 bits: byte 0", "intel", "startbit=\"1\" bitlen=\"8\" factor=\"1\"",
         {0xAB, 0xCD}, 0xAB, 171},
        {"intel bit 9, 16 bits: bytes 1 and 2 little-endian", "intel",
         "startbit=\"9\" bitlen=\"16\" factor=\"0.5\" offset=\"10\"", {0x00, 0x34, 0x12, 0xFF},
         0x1234, 10 + 0x1234 * 0.5},
        {"motorola bit 9, 16 bits: bytes 1 and 2 big-endian", "motorola",
         "startbit=\"9\" bitlen=\"16\" factor=\"1\"", {0x00, 0x12, 0x34, 0xFF}, 0x1234, 0x1234},
        {"signed 12 bits, raw 0xFFF", "intel",
         "startbit=\"1\" bitlen=\"12\" factor=\"0.25\" offset=\"3\" signed=\"1\"", {0xFF, 0x0F},
         0xFFF, 3 - 0.25},
        {"signed given as 1.9 is signed", "intel",
         "startbit=\"1\" bitlen=\"8\" factor=\"1\" signed=\"1.9\"", {0x80}, 0x80, -128},
        {"signed given as 0.5 is unsigned", "intel",
         "startbit=\"1\" bitlen=\"8\" factor=\"1\" signed=\"0.5\"", {0x80}, 0x80, 128},
        {"signed given as NaN is unsigned", "intel",
         "startbit=\"1\" bitlen=\"8\" factor=\"1\" signed=\"NaN\"", {0x80}, 0x80, 128},
        {"signed given as 1e300 is signed", "intel",
         "startbit=\"1\" bitlen=\"8\" factor=\"1\" signed=\"1e300\"", {0x80}, 0x80, -128},
        {"intel 64 bits: the whole value", "intel", "startbit=\"1\" bitlen=\"64\" factor=\"1\"",
         {1, 0, 0, 0, 0, 0, 0, 0x80}, 1, 9223372036854775809.0},
        {"motorola 64 bits signed", "motorola",
         "startbit=\"1\" bitlen=\"64\" factor=\"1\" signed=\"1\"",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFE, -2},
        {"intel last bit", "intel", "startbit=\"64\" bitlen=\"1\" factor=\"1\"",
         {0, 0, 0, 0, 0, 0, 0, 0x80}, 1, 1},
        {"motorola last bit", "motorola", "startbit=\"64\" bitlen=\"1\" factor=\"1\"",
         {0, 0, 0, 0, 0, 0, 0, 0x01}, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The bit order belongs to the root element, so each row needs a filter of its own.
        ASSERT_NE(nullptr, make(one_signal(std::string("<signal name=\"s\" ") + c.sig + "/>"),
                                std::string("order=\"") + c.order + "\""));
        got.clear();
        can_frame fr = frame(0x100, c.data);
        EXPECT_FALSE(can_filter_process(f, 1, &fr));  // no sampling: not captured
        // Asserted, not just expected, because the lines below index got[0].
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("s", got[0].name);
        EXPECT_EQ(c.raw, got[0].raw);
        // Compares within a few units in the last place. The 64-bit intel row needs a double's
        // rounding anyway, since 2^63 + 1 has no exact double.
        EXPECT_DOUBLE_EQ(c.value, got[0].value);
    }
}

TEST_F(Filter, AllEightBytesWhateverTheLength)
{
    // Bit 57 is the first bit of byte 7, the last byte of the frame.
    ASSERT_NE(nullptr, make(one_signal("<signal name=\"s\" startbit=\"57\" bitlen=\"8\" factor=\"1\"/>")));
    can_frame fr = frame(0x100, {0, 0, 0, 0, 0, 0, 0, 0x42});
    // A length of 1 covers byte 0 alone, yet the signal in byte 7 must still decode. Whoever fills
    // a frame therefore has to set the bytes beyond its length too.
    fr.can_dlc = 1;
    can_filter_process(f, 1, &fr);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x42u, got[0].raw);
}

TEST_F(Filter, RejectedSignalsAndChannels)
{
    // A signal must end at bit 64 or before, so start plus length may reach 65: 64 + 1 is accepted
    // in Decoding, 60 + 6 is refused here. "huge" adds up to 4294967294, which a 32-bit int would
    // hold as -2, and channel 4294967297 cut to 32 bits would be 1. Both must be refused, not
    // wrapped into range. The message identifiers have no 0x here and are still hex.
    std::string body =
        "<channel index=\"1\"><message id=\"100\">"
        "<signal name=\"sum66\" startbit=\"60\" bitlen=\"6\" factor=\"1\"/>"
        "<signal name=\"start0\" startbit=\"0\" bitlen=\"8\" factor=\"1\"/>"
        "<signal name=\"negative\" startbit=\"-5\" bitlen=\"8\" factor=\"1\"/>"
        "<signal name=\"len0\" startbit=\"1\" bitlen=\"0\" factor=\"1\"/>"
        "<signal name=\"len65\" startbit=\"1\" bitlen=\"65\" factor=\"1\"/>"
        "<signal name=\"huge\" startbit=\"2147483647\" bitlen=\"2147483647\" factor=\"1\"/>"
        "<signal name=\"largest\" startbit=\"9223372036854775807\" bitlen=\"16\" factor=\"1\"/>"
        "<signal name=\"ok\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/>"
        "<signal name=\"ok\" startbit=\"9\" bitlen=\"8\" factor=\"2\"/>"
        "</message></channel>"
        "<channel index=\"0\"><message id=\"200\">"
        "<signal name=\"in_channel_0\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/>"
        "</message></channel>"
        "<channel index=\"4294967297\"><message id=\"100\"/></channel>"
        "<channel index=\"2\"><message id=\"300\">"
        "<signal name=\"ok\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/>"
        "</message></channel>";
    // Bad signals and channels are logged and left out; the file as a whole still loads.
    ASSERT_NE(nullptr, make(body));
    for (const char *n : {"sum66", "start0", "negative", "len0", "len65", "largest"})
        EXPECT_EQ(1, rt_log_count(std::string("invalid signal[") + n + "]: out of bound")) << n;
    EXPECT_EQ(1, rt_log_count("invalid signal[huge]: out of bound"));
    // Signal names are unique across the filter, not per message or channel. One duplicate is in
    // message 0x100, the other in message 0x300 on channel 2.
    EXPECT_EQ(2, rt_log_count("signal[ok] for ID[0x"));
    EXPECT_EQ(1, rt_log_count("signal[ok] for ID[0x100] already defined."));
    EXPECT_EQ(1, rt_log_count("can channel index [0] error."));
    // Channel 0 and channel 4294967297 each log this once.
    EXPECT_EQ(2, rt_log_count("] error."));
    // Just the first "ok" remains; the signal in channel 0 goes with its channel.
    EXPECT_EQ(1, hashlist_size(f->signals));
    EXPECT_EQ(nullptr, can_filter_get_channel(f, 0));
    can_frame fr = frame(0x100, {7, 9});
    can_filter_process(f, 1, &fr);
    ASSERT_EQ(1u, got.size());
    // The first definition wins: it reads byte 0, which is 7, while the refused duplicate would
    // have read 9 from byte 1.
    EXPECT_EQ(7u, got[0].raw);
    // the second channel's message has no signal left
    got.clear();
    fr.can_id = 0x300;
    can_filter_process(f, 2, &fr);
    EXPECT_TRUE(got.empty());
}

TEST_F(Filter, BadFiles)
{
    EXPECT_EQ(nullptr, can_filter_create((rt_dir() + "missing.xml").c_str(), handler, nullptr));
    EXPECT_EQ(1, rt_log_count("can not parse can filter config file <"));
    // A null path is refused like a missing file.
    EXPECT_EQ(nullptr, can_filter_create(nullptr, handler, nullptr));
    // Each text has a single defect, so a row that is accepted points to the check that let it
    // through.
    struct {
        const char *what;
        std::string text;
    } refused[] = {
        {"not XML", "<config><channel index=\"1\">"},
        {"empty", ""},
        {"an unknown element", "<config><channel index=\"1\"><bogus/></channel></config>"},
        {"an unknown attribute", "<config><channel index=\"1\" speed=\"1\"/></config>"},
        {"an unknown equation type",
         "<config><channel index=\"1\"><message id=\"1\"><condition>"
         "<calculate signal=\"s\" type=\"above\"/></condition></message></channel></config>"},
        {"a start bit that is no number",
         "<config><channel index=\"1\"><message id=\"1\">"
         "<signal name=\"s\" startbit=\"x\" bitlen=\"8\"/></message></channel></config>"},
        {"an identifier that is no hex number",
         "<config><channel index=\"1\"><message id=\"0xZZ\"/></channel></config>"},
        {"another root", "<filter/>"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        std::string path = sig_write_file("bad.xml", r.text);
        EXPECT_EQ(nullptr, can_filter_create(path.c_str(), handler, nullptr));
    }
    // The count runs over the whole loop. As a lower bound it does not tell which rows logged this
    // message, since a file can also fail in parsing.
    EXPECT_GE(rt_log_count("invalid can filter config file["), 5);

    // entities are never expanded: the root's attribute stays a reference
    std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE config [<!ENTITY a \"intel\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
        "<config order=\"&a;\"><channel index=\"1\" all=\"&c;\"/></config>";
    can_filter_destroy(f);
    // Kept in f so that TearDown frees it if an assertion below ends the test.
    f = can_filter_create(sig_write_file("bomb.xml", bomb).c_str(), handler, nullptr);
    // Refusing the file is as good as loading it; a loaded one must show that nothing was
    // expanded.
    if (f) {
        // Expanding &a; would give "intel" and so order 1. An unexpanded reference is just another
        // text, which gives 0.
        EXPECT_EQ(0, f->order);
        can_filter_channel *ch = can_filter_get_channel(f, 1);
        ASSERT_NE(nullptr, ch);
        EXPECT_EQ(0, ch->captureall);
    }
}

TEST_F(Filter, Order)
{
    const std::string sig = one_signal("<signal name=\"s\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/>");
    // Only the exact text "intel" gives order 1. Letter case and blanks count, and a missing or
    // different value gives 0, the motorola order.
    struct {
        const char *attrs;
        int order;
        uint32_t raw;
    } cases[] = {{"order=\"intel\"", 1, 0x11}, {"order=\"Intel\"", 0, 0x11},
                 {"order=\"intel \"", 0, 0x11}, {"", 0, 0x11}, {"order=\"motorola\"", 0, 0x11}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attrs);
        ASSERT_NE(nullptr, make(sig, c.attrs));
        EXPECT_EQ(c.order, f->order);
    }
    // the same bits read in the two orders
    ASSERT_NE(nullptr, make(one_signal("<signal name=\"s\" startbit=\"5\" bitlen=\"8\" factor=\"1\"/>"),
                            "order=\"intel\""));
    // From bit 5 the field crosses a byte border, so the orders differ. Intel reads the bytes as
    // 0xCDAB and skips the low 4 bits, giving 0xDA; motorola reads 0xABCD and skips the high 4
    // bits, giving 0xBC.
    can_frame fr = frame(0x100, {0xAB, 0xCD});
    can_filter_process(f, 1, &fr);
    ASSERT_NE(nullptr, make(one_signal("<signal name=\"s\" startbit=\"5\" bitlen=\"8\" factor=\"1\"/>"),
                            "order=\"big\""));
    // got is not cleared in between, so the intel result is got[0] and this one got[1].
    can_filter_process(f, 1, &fr);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0xDAu, got[0].raw);
    EXPECT_EQ(0xBCu, got[1].raw);
}

TEST_F(Filter, PassRules)
{
    // Channels 1 and 3 capture everything, 2 has no such attribute, and 4 has a value that is not
    // recognised. An unknown filter text does not refuse the message: it counts as no sampling, so
    // 0x22 on channel 2 is held back while 0x30 passes through its channel's setting.
    std::string body =
        "<channel index=\"1\" all=\"TRUE\">"
        "<message id=\"0x10\"><signal name=\"a\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/></message>"
        "</channel>"
        "<channel index=\"2\">"
        "<message id=\"0x20\"><signal name=\"b\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/></message>"
        "<message id=\"0x21\"><filter> Normal </filter><signal name=\"c\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/></message>"
        "<message id=\"0x22\"><filter>sometimes</filter></message>"
        "<message id=\"0x80000123\"><filter>normal</filter></message>"
        "</channel>"
        "<channel index=\"3\" all=\"1\"><message id=\"0x30\"><filter>bogus</filter></message></channel>"
        "<channel index=\"4\" all=\"yes\"/>";
    ASSERT_NE(nullptr, make(body));
    struct {
        int chan;
        uint32_t id;
        // Passing and decoding are independent: 0x20 on channel 2 is decoded and not passed, 0x99
        // on channel 1 is passed with nothing to decode.
        bool pass;
        size_t decoded;
    } cases[] = {
        {1, 0x10, true, 1},       // configured, no sampling, capture-all
        {1, 0x99, true, 0},       // unconfigured on a capture-all channel
        {2, 0x20, false, 1},      // no sampling, not capture-all: decoded only
        {2, 0x99, false, 0},      // unconfigured
        {2, 0x21, true, 1},       // normal (blanks and letter case ignored)
        {2, 0x21, true, 1},
        {2, 0x22, false, 0},      // another text: no sampling
        {2, 0x123, false, 0},     // whole identifiers: the 29-bit flag counts
        {2, 0x80000123, true, 0},
        {3, 0x30, true, 0},
        {4, 0x40, false, 0},      // "yes" is not capture-all
        {5, 0x10, false, 0},      // no such channel
        {0, 0x10, false, 0},
        {-1, 0x10, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.chan) + "/" + std::to_string(c.id));
        // Cleared per row so that the count belongs to this frame alone.
        got.clear();
        can_frame fr = frame(c.id, {1});
        EXPECT_EQ(c.pass, can_filter_process(f, c.chan, &fr));
        EXPECT_EQ(c.decoded, got.size());
    }
    // A null frame or a null filter is answered with false.
    EXPECT_FALSE(can_filter_process(f, 1, nullptr));
    can_frame fr = frame(0x10, {1});
    EXPECT_FALSE(can_filter_process(nullptr, 1, &fr));
}

TEST_F(Filter, Conditions)
{
    // message 0x10 carries the signals; 0x11's conditions test them
    auto file = [](const std::string &calc) {
        // Sampling "normal" lets each 0x11 frame through, so its condition alone decides the
        // result. The signal "never" sits in message 0x12, which no step sends, so it stays
        // without a value.
        return "<channel index=\"1\">"
               "<message id=\"0x10\"><signal name=\"v\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/>"
               "<signal name=\"w\" startbit=\"9\" bitlen=\"8\" factor=\"1\"/></message>"
               "<message id=\"0x11\"><filter>normal</filter>"
               "<condition>" + calc + "</condition></message>"
               "<message id=\"0x12\"><signal name=\"never\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/></message>"
               "</channel>";
    };
    struct {
        // Bounds are exclusive: between 10 and 20 fails at 10 and at 20, and inverted it holds
        // there. Type names ignore letter case. For invert, "1", "true" and "True" count while
        // "yes" does not, and "change" gives the same results with or without it.
        const char *calc;
        // The steps run in order on one filter, which matters for "change": the first value counts
        // as a change, and a repeated value does not.
        std::vector<std::pair<int, bool>> steps;  // value of v, then whether 0x11 passes
    } cases[] = {
        {"<calculate signal=\"v\" type=\"between\" val1=\"10\" val2=\"20\"/>",
         {{15, true}, {10, false}, {20, false}, {5, false}}},
        {"<calculate signal=\"v\" type=\"BETWEEN\" val1=\"10\" val2=\"20\" invert=\"true\"/>",
         {{15, false}, {10, true}, {25, true}}},
        {"<calculate signal=\"v\" type=\"left\" val1=\"10\"/>", {{9, true}, {10, false}}},
        {"<calculate signal=\"v\" type=\"left\" val1=\"10\" invert=\"1\"/>", {{9, false}, {10, true}}},
        {"<calculate signal=\"v\" type=\"right\" val1=\"10\"/>", {{11, true}, {10, false}}},
        {"<calculate signal=\"v\" type=\"Right\" val1=\"10\" invert=\"True\"/>", {{11, false}, {10, true}}},
        {"<calculate signal=\"v\" type=\"equal\" val1=\"10\"/>", {{10, true}, {11, false}}},
        {"<calculate signal=\"v\" type=\"equal\" val1=\"10\" invert=\"yes\"/>", {{10, true}, {11, false}}},
        {"<calculate signal=\"v\" type=\"equal\" val1=\"10\" invert=\"1\"/>", {{10, false}, {11, true}}},
        {"<calculate signal=\"v\" type=\"change\"/>", {{3, true}, {3, false}, {4, true}, {4, false}}},
        {"<calculate signal=\"v\" type=\"change\" invert=\"1\"/>", {{3, true}, {3, false}, {4, true}}},
        // all equations of a condition
        {"<calculate signal=\"v\" type=\"right\" val1=\"10\"/><calculate signal=\"w\" type=\"equal\" val1=\"0\"/>",
         {{11, true}, {9, false}}},
        // unknown signal, a signal never decoded: never true
        {"<calculate signal=\"nosuch\" type=\"right\" val1=\"-1000\"/>", {{11, false}}},
        {"<calculate signal=\"never\" type=\"right\" val1=\"-1000\"/>", {{11, false}}},
        {"<calculate signal=\"never\" type=\"left\" val1=\"1000\" invert=\"1\"/>", {{11, false}}},
        // a condition without equations holds
        {"", {{1, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.calc);
        // A new filter per row, so "change" starts without a previous value.
        ASSERT_NE(nullptr, make(file(c.calc)));
        for (const auto &s : c.steps) {
            SCOPED_TRACE(s.first);
            // v is set by a frame of 0x10 before 0x11 is judged, because 0x11 carries no signals.
            // The bytes not given are 0, so w is 0 and the row that needs w equal to 0 depends on
            // v alone.
            can_frame sig = frame(0x10, {static_cast<uint8_t>(s.first)});
            can_filter_process(f, 1, &sig);
            can_frame fr = frame(0x11, {});
            EXPECT_EQ(s.second, can_filter_process(f, 1, &fr));
        }
    }
    // An unknown signal name is logged and does not refuse the file; the equation simply never
    // holds.
    EXPECT_GE(rt_log_count("can not find signal [nosuch]."), 1);

    // before any frame of 0x10 the signal is not valid
    ASSERT_NE(nullptr, make(file("<calculate signal=\"v\" type=\"left\" val1=\"1000\"/>")));
    // An unset value of 0 would be below 1000, so the false shows that a signal without a decoded
    // value cannot satisfy an equation.
    can_frame fr = frame(0x11, {});
    EXPECT_FALSE(can_filter_process(f, 1, &fr));

    // one of two conditions is enough
    ASSERT_NE(nullptr,
              make("<channel index=\"1\"><message id=\"0x10\"><filter>normal</filter>"
                   "<signal name=\"v\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/>"
                   "<condition><calculate signal=\"v\" type=\"left\" val1=\"5\"/></condition>"
                   "<condition><calculate signal=\"v\" type=\"right\" val1=\"50\"/></condition>"
                   "</message></channel>"));
    // Here the message tests its own signal, and one frame is enough: signals are decoded before
    // the conditions are judged. 1 satisfies the first condition, 60 the second and 20 neither.
    for (auto s : std::vector<std::pair<int, bool>>{{1, true}, {20, false}, {60, true}}) {
        can_frame sig = frame(0x10, {static_cast<uint8_t>(s.first)});
        EXPECT_EQ(s.second, can_filter_process(f, 1, &sig)) << s.first;
    }
}

TEST_F(Filter, UnknownEquationTypeWithoutSchema)
{
    // With the schema in place this type is refused at load, as BadFiles shows. Removing it before
    // make lets the file reach the filter's own reading of the type. SetUp installs the schema
    // again for the next test.
    unlink((rt_dir() + "can_filter_config.xsd").c_str());
    ASSERT_NE(nullptr,
              make("<channel index=\"1\"><message id=\"0x10\"><filter>normal</filter>"
                   "<signal name=\"v\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/>"
                   "<condition><calculate signal=\"v\" type=\"above\" val1=\"0\"/></condition>"
                   "</message></channel>"));
    // Logged while the file is read, before any frame has been processed.
    EXPECT_EQ(1, rt_log_count("invalid equation type [0]"));
    can_frame fr = frame(0x10, {5});
    // The sampling is "normal", so the false comes from the equation: an unknown type keeps the
    // condition from holding, on the first frame and on a repeat.
    EXPECT_FALSE(can_filter_process(f, 1, &fr));
    EXPECT_FALSE(can_filter_process(f, 1, &fr));
}

TEST_F(Filter, Sampling)
{
    // Channel 2 repeats the two identifiers with capture-all on. It shows that capture-all passes
    // frames that sampling would hold back, and that each channel keeps its own message settings.
    ASSERT_NE(nullptr,
              make("<channel index=\"1\">"
                   "<message id=\"1\"><filter>onchange</filter></message>"
                   "<message id=\"2\"><filter>period</filter><period>1000</period>"
                   "<signal-period>50</signal-period></message>"
                   "</channel>"
                   "<channel index=\"2\" all=\"true\">"
                   "<message id=\"1\"><filter>onchange</filter></message>"
                   "<message id=\"2\"><filter>PERIOD</filter><period>1000</period></message>"
                   "</channel>"));
    // on change
    struct {
        uint8_t b;
        bool pass;
    } onchange[] = {{1, true}, {1, false}, {2, true}, {2, false}, {1, true}};
    // A frame is compared with the one before it, not with all seen so far, so going back to 1
    // passes again.
    for (const auto &c : onchange) {
        can_frame fr = frame(1, {c.b});
        EXPECT_EQ(c.pass, can_filter_process(f, 1, &fr)) << int(c.b);
        EXPECT_TRUE(can_filter_process(f, 2, &fr));
    }
    // period 1000 ms, frames every 100 ms: once a second (strictly more)
    std::vector<uint64_t> passed;
    // The first frame passes at once. At 6000 exactly 1000 ms have gone by, which is not more than
    // the period, so 6100 is next and 7200 follows by the same rule.
    for (uint64_t t = 5000; t <= 8000; t += 100) {
        now_ms = t;
        can_frame fr = frame(2, {});
        if (can_filter_process(f, 1, &fr))
            passed.push_back(t);
        EXPECT_TRUE(can_filter_process(f, 2, &fr));
    }
    EXPECT_EQ((std::vector<uint64_t>{5000, 6100, 7200}), passed);
    // the clock set backwards passes the next frame and restarts the period
    now_ms = 1000;
    // The last pass was at 7200, so waiting for the clock to catch up would block the message for
    // over 6 seconds.
    can_frame fr = frame(2, {});
    EXPECT_TRUE(can_filter_process(f, 1, &fr));
    now_ms = 1500;
    EXPECT_FALSE(can_filter_process(f, 1, &fr));
    // The period now counts from 1000: 1500 is 500 ms later and is held back, 2001 is 1001 ms
    // later and passes.
    now_ms = 2001;
    EXPECT_TRUE(can_filter_process(f, 1, &fr));
}

TEST_F(Filter, WithoutHandlerValuesAreStillDecoded)
{
    // Conditions read the stored values, so decoding must not depend on a handler being set.
    ASSERT_NE(nullptr, make(one_signal("<signal name=\"s\" startbit=\"1\" bitlen=\"8\" factor=\"2\"/>"),
                            "order=\"intel\"", nullptr));
    can_frame fr = frame(0x100, {21});
    can_filter_process(f, 1, &fr);
    // The list stores untyped pointers, hence the cast. The signal belongs to the filter and is
    // valid until f is destroyed.
    can_filter_signal *s = static_cast<can_filter_signal *>(hashlist_find_string(f->signals, "s"));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, s->valid);
    EXPECT_DOUBLE_EQ(42, s->value);
    EXPECT_TRUE(got.empty());
}

}  // namespace

namespace {

TEST_F(Filter, SampleCaptureFileAgainstTheSchema)
{
    std::string conf = std::string(KXB_SOURCE_DIR) + "/conf/";
    // Kept in a local and freed at the end of the test, because the fixture handles only f.
    can_msg_filter *sample =
        can_filter_create((conf + "Lark_conf/vehicle-can-in.xml").c_str(), handler, nullptr);
    ASSERT_NE(nullptr, sample);
    EXPECT_EQ(0, rt_log_count("invalid signal["));
    EXPECT_EQ(0, rt_log_count("can not find signal"));
    // every signal that the sample model's driving analysis names is on the road
    std::ifstream in(conf + "Lark_conf/inspection.xml");
    std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Takes keys whose text starts with a letter or underscore, which leaves out keys that hold
    // plain numbers.
    std::regex key("<key name=\"[^\"]+\">([A-Za-z_][A-Za-z0-9_ ]*)</key>");
    // A set, because a signal may be named by more than one key and the sizes are compared below.
    std::set<std::string> named;
    for (std::sregex_iterator it(model.begin(), model.end(), key), end; it != end; ++it)
        named.insert((*it)[1]);
    // Guards the loop that follows: with no matches it would pass without checking anything. The
    // number has to follow changes to the sample model.
    EXPECT_EQ(78u, named.size());
    for (const std::string &n : named)
        EXPECT_NE(nullptr, hashlist_find_string(sample->signals, n.c_str())) << n;
    // Every named signal was found and the sizes agree, so the capture file defines no signal
    // beyond those the analysis names.
    EXPECT_EQ(static_cast<int>(named.size()), hashlist_size(sample->signals));
    // The speed at the interval the driving analysis counts a sample as (50 ms):
    // every TCO1 frame of the instrument cluster, 80 km/h in bytes 7 and 8.
    can_frame fr = frame(0x8CFE6C17, {0, 0, 0, 0, 0, 0, 0x00, 0x50});
    // The same frame three times with the clock standing still: on-change or period sampling would
    // hold back the second one.
    for (int i = 0; i < 3; i++) {
        got.clear();
        EXPECT_TRUE(can_filter_process(sample, 1, &fr)) << i;
        ASSERT_EQ(1u, got.size()) << i;
        EXPECT_EQ("speed", got[0].name);
        EXPECT_DOUBLE_EQ(80, got[0].value);
    }
    // CCVS (every 100 ms) carries no speed
    got.clear();
    // Bytes 2 and 3 hold the same 0x00 0x50, so a speed signal defined on this message would show
    // up in got.
    can_frame ccvs = frame(0x98FEF100, {0x04, 0x00, 0x50});
    can_filter_process(sample, 1, &ccvs);
    for (const auto &g : got)
        EXPECT_NE("speed", g.name);
    // frames are judged without a pool buffer of their own
    can_frame others[] = {frame(0x8CF00400, {1, 2, 3, 4, 5}), frame(0x98FEEE00, {100}),
                          frame(0x12345, {})};
    // Taken after the filter has already handled frames, so what loading allocates is not counted.
    long before = pool_in_use();
    for (int i = 0; i < 1000; i++)
        for (auto &o : others) {
            // The first byte changes from round to round, wrapping after 255, so on-change
            // messages take the changed path as well.
            o.data[0] = static_cast<uint8_t>(i);
            can_filter_process(sample, 1, &o);
        }
    EXPECT_EQ(before, pool_in_use());
    can_filter_destroy(sample);
}

}  // namespace
