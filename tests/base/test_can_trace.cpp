// CAN trace files: the temporary name while writing, the byte layouts of the
// binary formats, the text lines of "asc" and "csv", and the raw formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/can.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/can_data.h"
#include "base/can_trace.h"
#include "base/octstr.h"

namespace {

// Gives each test its own directory and a base path without extension, to which a format adds its
// own. Records made by rec() live until TearDown, so tests can pass them straight into file_write.
class CanTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs before every test, but the formats are registered once per process; the
        // static flag carries that over from one fixture object to the next.
        static bool registered;
        if (!registered) {
            can_trace_register_formats();
            registered = true;
        }
        // The headers of the text and seq formats contain calendar dates and clock times. Fixing
        // the zone to UTC makes the expected strings independent of the machine, and tzset makes
        // the C library take up the change.
        setenv("TZ", "UTC0", 1);
        tzset();
        char tmpl[] = "/tmp/kxb_trace_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        base = octstr_str_create((dir + "/trace").c_str());
    }
    void TearDown() override
    {
        // Data strings and the records pointing to them are released together, after the test body
        // has finished with both.
        for (octstr *o : made)
            octstr_destroy(o);
        octstr_destroy(base);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // A can_data record as the formats take it: the record's own bytes.
    octstr *rec(uint32_t id, const std::string &data, long sec, long usec, uint32_t chan = 1,
                int type = 0)
    {
        octstr *d = octstr_create(data.data(), static_cast<int>(data.size()));
        // The record stores just a pointer to this string, so the string has to live as long as
        // the record. Keeping it in made ensures that.
        made.push_back(d);
        can_data c{};
        c.type = type;
        c.chan = chan;
        c.id = id;
        c.data = d;
        c.tv.tv_sec = sec;
        c.tv.tv_usec = usec;
        // The record is the raw struct, pointer included, not a serialised form. Its length is
        // always sizeof(can_data), however long the data are.
        octstr *o = octstr_create(&c, sizeof c);
        made.push_back(o);
        return o;
    }
    // Reads in binary so that the \r\n line ends and null bytes arrive unchanged. A missing file
    // yields an empty string, not an error.
    std::string slurp(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Asks the file system, not the file object, and so shows what has really been written while a
    // trace is still open. The result is -1 when the path does not exist.
    long disk_size(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    bool exists(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }

    std::string dir;
    octstr *base = nullptr;
    std::vector<octstr *> made;
};

// The length is given explicitly, as for the other binary strings here; eight bytes are a full
// classic CAN frame.
const std::string eight("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
constexpr long t0 = 1766016000;   // 2025-12-18 00:00:00 UTC

// Follows one trace through its life: open creates the temporary name, close renames it to the
// final one, and opening for append moves it back before writing goes on.
TEST_F(CanTrace, TemporaryNameWhileWritingAndBackForAppending)
{
    file *f = file_create("asc");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(file_open(f, base, "w"), 0);
    // A second open of an object already open is neither success (0) nor failure (-1): it returns
    // 1.
    EXPECT_EQ(file_open(f, base, "w"), 1);
    EXPECT_TRUE(exists(dir + "/trace.asc._mp"));
    EXPECT_FALSE(exists(dir + "/trace.asc"));
    ASSERT_GT(file_write(f, rec(0x123, "ab", t0, 0)), 0);
    EXPECT_GT(file_get_size(f), 0);
    octstr *fn = file_get_fname(f);
    // The reported name is the final one, even though only the temporary name exists on disk at
    // this moment.
    EXPECT_EQ(std::string(octstr_get_cstr(fn)), dir + "/trace.asc");
    octstr_destroy(fn);
    file_close(f);
    EXPECT_TRUE(exists(dir + "/trace.asc"));
    EXPECT_FALSE(exists(dir + "/trace.asc._mp"));
    std::string first = slurp(dir + "/trace.asc");

    // Appending continues the same content under the temporary name.
    ASSERT_EQ(file_open(f, base, "a"), 0);
    EXPECT_TRUE(exists(dir + "/trace.asc._mp"));
    EXPECT_FALSE(exists(dir + "/trace.asc"));
    ASSERT_GT(file_write(f, rec(0x124, "cd", t0 + 1, 0)), 0);
    file_close(f);
    std::string both = slurp(dir + "/trace.asc");
    // The old content must be an exact prefix of the new, so appending neither truncates nor
    // rewrites what was there.
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_GT(both.size(), first.size());
    file_destroy(f);
}

// Covers the names an interrupted run can leave behind. A lone temporary file is renamed and read;
// if both names exist, the temporary one wins and the final one is dropped, and closing then gives
// the survivor the final name.
TEST_F(CanTrace, OpenResolvesLeftoverNames)
{
    std::string fin = dir + "/trace.txt", tmp = fin + "._mp";
    // Only a temporary file (a write cut short): reading takes it over.
    std::ofstream(tmp) << "left over";
    // The ofstream above is a temporary object, closed at the end of its statement, so its text is
    // in the file before the trace is opened.
    file *f = file_create("txt");
    ASSERT_EQ(file_open(f, base, "r"), 0);
    EXPECT_TRUE(exists(fin));
    EXPECT_FALSE(exists(tmp));
    octstr *got = file_read(f, 100);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(octstr_get_cstr(got), "left over");
    octstr_destroy(got);
    file_close(f);
    EXPECT_TRUE(exists(fin));
    // Both names: writing goes on in the temporary file, the final one goes.
    std::ofstream(tmp) << "newer";
    ASSERT_EQ(file_open(f, base, "a"), 0);
    EXPECT_FALSE(exists(fin));
    file_close(f);
    // Nothing was written between open and close, so the content is just that of the temporary
    // file; the older text is gone.
    EXPECT_EQ(slurp(fin), "newer");
    file_destroy(f);
}

// Checks the refusals in each state of the object: unknown format, not yet open, open in a format
// that cannot be read, and a failed open.
TEST_F(CanTrace, FileObjectRefusals)
{
    EXPECT_EQ(file_create("nosuch"), nullptr);
    EXPECT_EQ(file_create(nullptr), nullptr);
    file *f = file_create("seq");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_open(f, base, nullptr), -1);
    EXPECT_EQ(file_write(f, rec(1, "", t0, 0)), -1);      // not open
    EXPECT_EQ(file_read(f, 10), nullptr);
    EXPECT_EQ(file_get_size(f), 0);
    octstr *ext = file_get_ext(f);
    EXPECT_STREQ(octstr_get_cstr(ext), "seq");
    octstr_destroy(ext);
    ASSERT_EQ(file_open(f, base, "w"), 0);
    EXPECT_EQ(file_read(f, 10), nullptr);                 // write-only format
    EXPECT_EQ(file_seek(f, 0, SEEK_SET), -1);
    file_close(f);
    // A directory that does not exist: the open fails, nothing is left open.
    octstr *bad = octstr_str_create((dir + "/no/such/trace").c_str());
    EXPECT_EQ(file_open(f, bad, "w"), -1);
    // The flag is read directly because a failed open must leave the object closed; otherwise a
    // later open would report it as already open.
    EXPECT_EQ(f->opened, 0);
    octstr_destroy(bad);
    file_destroy(f);
}

// The record formats take exactly one record's bytes.
class CanTraceRecordFormats : public CanTrace, public ::testing::WithParamInterface<const char *> {};

// A record is taken as the bytes of a can_data struct, so one byte less or more must be refused.
// The good record is written after the two bad ones to show that a refusal leaves the trace
// usable.
TEST_P(CanTraceRecordFormats, OtherLengthsRefused)
{
    file *f = file_create(GetParam());
    ASSERT_EQ(file_open(f, base, "w"), 0);
    octstr *r = rec(0x100, "x", t0, 0);
    octstr *shorter = octstr_copy(r, 0, octstr_len(r) - 1);
    octstr *longer = octstr_duplicate(r);
    octstr_append_char(longer, 0);
    EXPECT_EQ(file_write(f, shorter), -1);
    EXPECT_EQ(file_write(f, longer), -1);
    EXPECT_GT(file_write(f, r), 0);
    // A data string too long for a one-byte length field (binary formats).
    long big = file_write(f, rec(0x100, std::string(300, 'z'), t0, 0));
    // The parameter is a const char pointer, so it is wrapped in a string to compare text and not
    // addresses. A length of 300 exceeds the 255 that one byte can hold.
    if (std::string(GetParam()) == "seq" || std::string(GetParam()) == "tmp") {
        EXPECT_EQ(big, -1);
    } else {
        EXPECT_GT(big, 0);  // a text line has no length field: written
    }
    octstr_destroy(shorter);
    octstr_destroy(longer);
    file_close(f);
    file_destroy(f);
}

// The raw formats are left out, since they accept strings of any length.
INSTANTIATE_TEST_SUITE_P(Formats, CanTraceRecordFormats, ::testing::Values("seq", "asc", "csv", "tmp"));

// Checks the whole layout: a 10-byte header, then a block of 3 bytes (type 2 and a 16-bit size)
// plus its records. A record takes 11 bytes and its data, here 11 + 8 = 19, so the file ends up
// with 10 + 3 + 57 = 70 bytes.
TEST_F(CanTrace, SeqHeaderRecordsAndBlocks)
{
    file *f = file_create("seq");
    ASSERT_EQ(file_open(f, base, "w"), 0);
    EXPECT_EQ(file_write(f, rec(0x18FEF100 | CAN_EFF_FLAG, eight, t0 + 3661, 250000, 2)), 10 + 19);
    EXPECT_EQ(file_write(f, rec(0x123, eight, t0 + 3662, 500000, 1)), 19);
    EXPECT_EQ(file_write(f, rec(0x124, eight, t0 + 3661, 999999, 1)), 19);
    // Three records: the header only, the records wait in the cache.
    EXPECT_EQ(file_get_size(f), 10);
    // Closing writes the cached records out as one block, which is why the size jumps from 10 to
    // 70.
    file_close(f);
    std::string s = slurp(dir + "/trace.seq");
    ASSERT_EQ(s.size(), 10u + 3 + 3 * 19);
    // Each byte passes through unsigned char first, because a plain char may be signed and 0xFE
    // would turn negative. The wider readers put the low byte first, so the fields are
    // little-endian.
    auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
    auto u16 = [&](size_t i) { return u8(i) | u8(i + 1) << 8; };
    auto u32 = [&](size_t i) { return u16(i) | u16(i + 2) << 16; };
    // type 1, rtc 0, 2025-12-18 01:01:01, millisec 0
    EXPECT_EQ(s.substr(0, 10), std::string("\x01\x00\x19\x0c\x12\x01\x01\x01\x00\x00", 10));
    EXPECT_EQ(u8(10), 2u);
    EXPECT_EQ(u16(11), 57u);
    // Offsets are milliseconds from the whole second in the header, t0 + 3661. The second record
    // gives 1000 + 500 = 1500; 999999 microseconds give 999, so the value is cut off and not
    // rounded. The third offset is smaller than the second: records keep the order of writing. The
    // id keeps its flag bit.
    struct { unsigned offset, chan, mid; } want[] = {
        {250, 2, 0x18FEF100 | CAN_EFF_FLAG}, {1500, 1, 0x123}, {999, 1, 0x124}};
    for (int i = 0; i < 3; i++) {
        size_t p = 13 + i * 19;
        EXPECT_EQ(u8(p), 16u) << i;
        EXPECT_EQ(u32(p + 1), want[i].offset) << i;
        EXPECT_EQ(u8(p + 5), want[i].chan) << i;
        EXPECT_EQ(u8(p + 6), 8u) << i;
        EXPECT_EQ(u32(p + 7), want[i].mid) << i;
        EXPECT_EQ(s.substr(p + 11, 8), eight) << i;
    }
    file_destroy(f);
}

// Writes enough to overflow the cache several times: 200 records of 11 bytes and 793 bytes of data
// make 2993 bytes, while a block holds 1024 at most, so there must be at least three blocks.
TEST_F(CanTrace, SeqCacheSpillsInBlocksThatAddUp)
{
    file *f = file_create("seq");
    ASSERT_EQ(file_open(f, base, "w"), 0);
    long total = 0;
    int blocks_reported = 0;
    for (int i = 0; i < 200; i++) {
        // Data lengths cycle through 0 to 8, so records vary in size and block ends fall at uneven
        // places.
        std::string d(i % 9, static_cast<char>(i));
        long r = file_write(f, rec(0x200 + i, d, t0 + i / 10, (i % 10) * 100000));
        ASSERT_GT(r, 0);
        // The return value counts what the call adds to the finished file, even if the record
        // still sits in the cache. A call that spills the cache reports 3 bytes more, for the
        // block's own header.
        long base_len = 11 + static_cast<long>(d.size()) + (i == 0 ? 10 : 0);
        if (r == base_len + 3)
            blocks_reported++;
        else
            ASSERT_EQ(r, base_len) << i;
        total += r;
    }
    file_close(f);
    std::string s = slurp(dir + "/trace.seq");
    // Walk the blocks: each size covers whole records, none above the cache's
    // spill point by more than one record; together they hold all 200.
    size_t p = 10;
    int records = 0, blocks = 0;
    while (p < s.size()) {
        ASSERT_EQ(s[p], 2);
        size_t n = static_cast<unsigned char>(s[p + 1]) | static_cast<unsigned char>(s[p + 2]) << 8;
        // Must stop the test, not just record a failure, since the inner loop would otherwise
        // index past the end of the string.
        ASSERT_LE(p + 3 + n, s.size());
        EXPECT_LE(n, 1005u + 19);
        size_t q = p + 3;
        while (q < p + 3 + n) {
            ASSERT_EQ(s[q], 16);
            // The data length is the byte at offset 6 of the record. Stepping by it has to land
            // exactly on the block's end; any other position would mean that a record was split
            // between blocks.
            q += 11 + static_cast<unsigned char>(s[q + 6]);
            records++;
        }
        EXPECT_EQ(q, p + 3 + n);
        p = q;
        blocks++;
    }
    EXPECT_EQ(records, 200);
    EXPECT_EQ(blocks, blocks_reported + 1);   // the last one at close
    // The block header written by file_close appears in no return value, which accounts for the
    // extra 3 bytes.
    EXPECT_EQ(static_cast<long>(s.size()), total + 3);
    file_destroy(f);
}

// One record and the line it must produce. The description also becomes part of the test's name,
// so it has to be unique within the list.
struct asc_case {
    const char *what;
    uint32_t id;
    std::string data;
    long sec, usec;     // after the first record's time
    uint32_t chan;
    const char *line;
};

class CanTraceAsc : public CanTrace, public ::testing::WithParamInterface<asc_case> {};

// A fixed record at t0 goes first, to take the header and set the time origin. The return value
// for the second record is then the length of its line alone.
TEST_P(CanTraceAsc, Line)
{
    const asc_case &c = GetParam();
    file *f = file_create("asc");
    ASSERT_EQ(file_open(f, base, "w"), 0);
    ASSERT_GT(file_write(f, rec(0x1, "", t0, 0, 1)), 0);
    long n = file_write(f, rec(c.id, c.data, t0 + c.sec, c.usec, c.chan));
    file_close(f);
    std::string s = slurp(dir + "/trace.asc");
    EXPECT_EQ(n, static_cast<long>(strlen(c.line)));
    // Guards the subtraction below: if the file were shorter than the line, the start position
    // would wrap around and substr would throw.
    ASSERT_GE(s.size(), strlen(c.line));
    EXPECT_EQ(s.substr(s.size() - strlen(c.line)), c.line) << c.what;
    file_destroy(f);
}

// Times are right-aligned in 11 columns, and one before the first record is shown as 0.000000, not
// as a negative number. A remote frame has neither length nor data, and an error frame drops its
// id and data although both are given.
INSTANTIATE_TEST_SUITE_P(
    Frames, CanTraceAsc,
    ::testing::Values(
        asc_case{"extended 1.5 s", 0x18FEF100 | CAN_EFF_FLAG, eight, 1, 500000, 1,
                 "   1.500000 1  18FEF100x       RX      d 8 01 02 03 04 05 06 07 08\r\n"},
        asc_case{"standard", 0x7DF, std::string("\x02\x01\x0D", 3), 0, 250, 2,
                 "   0.000250 2  7DF             RX      d 3 02 01 0D\r\n"},
        asc_case{"remote", 0x123 | CAN_RTR_FLAG, "", 12, 0, 1,
                 "  12.000000 1  123             RX      r\r\n"},
        asc_case{"error frame", CAN_ERR_FLAG | 0x4, eight, 3, 0, 11, "   3.000000 11 ErrorFrame\r\n"},
        asc_case{"before the start", 0x10, "", -5, 0, 1,
                 "   0.000000 1  10              RX      d 0\r\n"}),
    [](const auto &info) {
        // Test names may hold letters, digits and underscores, so other characters are replaced:
        // "extended 1.5 s" becomes extended_1_5_s. Descriptions that differ in punctuation alone
        // would collide.
        std::string n = info.param.what;
        for (auto &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST_F(CanTrace, AscHeaderOnFirstRecordOnly)
{
    file *f = file_create("asc");
    ASSERT_EQ(file_open(f, base, "w"), 0);
    ASSERT_GT(file_write(f, rec(0x1, "", t0, 0)), 0);
    ASSERT_GT(file_write(f, rec(0x2, "", t0, 1)), 0);
    file_close(f);
    std::string s = slurp(dir + "/trace.asc");
    // The date is that of the first record, not of the moment of writing. It ends in a newline of
    // its own, as ctime text does, before the usual \r\n.
    const std::string head = "\r\ndate Thu Dec 18 00:00:00 2025\n\r\nbase hex  timestamps absolute\r\n"
                             "no internal events logged\r\n";
    EXPECT_EQ(s.substr(0, head.size()), head);
    // The header's own "date" starts at index 2, so a search from index 5 passes it and would find
    // a second header.
    EXPECT_EQ(s.find("date", 5), std::string::npos);
    EXPECT_NE(s.find("   0.000001 1  2 "), std::string::npos);
    file_destroy(f);
}

// Compares the start and the end of the file separately. The dates and times in the header come
// from the first record: t0 + 3600 is 01:00:00.
TEST_F(CanTrace, CsvHeaderAndLines)
{
    file *f = file_create("csv");
    ASSERT_EQ(file_open(f, base, "w"), 0);
    ASSERT_GT(file_write(f, rec(0x123, "\x01\x02\x03", t0 + 3600, 0, 1)), 0);
    ASSERT_GT(file_write(f, rec(0x18FEF100 | CAN_EFF_FLAG, eight, t0 + 3601, 250000, 2)), 0);
    ASSERT_GT(file_write(f, rec(0x10 | CAN_RTR_FLAG, "", t0 + 3601, 0, 4)), 0);
    ASSERT_GT(file_write(f, rec(CAN_ERR_FLAG, "", t0 + 3602, 0, 7)), 0);   // no such channel
    file_close(f);
    std::string s = slurp(dir + "/trace.csv");
    // A result of 0 from rfind with position 0 means that the file starts with this text. The
    // spelling must match the output byte for byte.
    EXPECT_EQ(s.rfind("Vehicle Spy 3 Bus Tracffic File\r\nSave Date,18/12/2025\r\nStart Date,18/12/2025\r\n"
                      "Save Time,01:00:00\r\nStart Time,01:00:00\r\nSystem Time,\r\nNotes,\r\n\r\n"
                      "Network Description,Hardware,Network,Protocol,Baud Rate\r\n"
                      "HS CAN,Default,HS CAN,CAN,500000,\r\n",
                      0),
              0u);
    const char *lines =
        "Line,Abs Time(Sec),Rel Time (Sec),Status,Er,Tx,Description,Network,Node,PT,Trgt,Src,B1,B2,"
        "B3,B4,B5,B6,B7,B8,Value,Trigger,Signals\r\n"
        "1,0.000000,0.000000,67108864,F,F,,HS CAN,,123,F,F,01,02,03,,,,,,,,,\r\n"
        "2,1.250000,1.250000,67108868,F,F,,HS CAN2 (neoVI 3G),,18FEF100,F,T,01,02,03,04,05,06,07,08,,,,\r\n"
        "3,1.000000,0.000000,67108868,F,F,,HS CAN3 (neoVI 3G),,10,T,F,,,,,,,,,,,,\r\n"
        "4,2.000000,1.000000,,T,F,,,,0,F,F,,,,,,,,,,,,\r\n";
    ASSERT_GE(s.size(), strlen(lines));
    EXPECT_EQ(s.substr(s.size() - strlen(lines)), lines);
    file_destroy(f);
}

// This format has neither file header nor blocks, so the sizes are simply 11 bytes plus data: 19 +
// 13 + 11 = 43.
TEST_F(CanTrace, TmpRecordsReadBack)
{
    file *f = file_create("tmp");
    ASSERT_EQ(file_open(f, base, "w"), 0);
    EXPECT_EQ(file_write(f, rec(0x18FEF100 | CAN_EFF_FLAG, eight, t0, 7, 2, 5)), 19);
    EXPECT_EQ(file_write(f, rec(0x7DF, "\x02\x01", t0 + 9, 0, 1, 1)), 13);
    EXPECT_EQ(file_write(f, rec(0x80, "", t0 + 10, 0, 3, 0)), 11);
    file_close(f);
    std::string s = slurp(dir + "/trace.tmp");
    // The first record's bytes follow. Its time, 00 44 43 69, is 0x69434400 = 1766016000 with the
    // low byte first, which is t0 in whole seconds; the 7 microseconds are not stored. The id ends
    // in 98 because the extended flag 0x80000000 is added to 0x18.
    ASSERT_EQ(s.size(), 43u);
    // {type, chan, dlc, offset u32 = seconds, mid u32}
    EXPECT_EQ(s.substr(0, 11), std::string("\x05\x02\x08", 3) + std::string("\x00\x44\x43\x69", 4) +
                                   std::string("\x00\xF1\xFE\x98", 4));

    // Cut the last record short: reading stops before it.
    ASSERT_EQ(truncate((dir + "/trace.tmp").c_str(), 43 - 3), 0);
    // Of the third record 8 of 11 bytes remain. It must not be returned in part, so the loop
    // expects two records and the read after it gives null.
    ASSERT_EQ(file_open(f, base, "r"), 0);
    struct { int type; uint32_t chan, id; std::string data; long sec; } want[] = {
        {5, 2, 0x18FEF100 | CAN_EFF_FLAG, eight, t0}, {1, 1, 0x7DF, "\x02\x01", t0 + 9}};
    for (auto &w : want) {
        octstr *o = file_read(f, 0);
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(octstr_len(o), static_cast<int>(sizeof(can_data)));
        can_data c;
        // Copied into a local struct, which avoids relying on the alignment of the string's
        // buffer.
        memcpy(&c, o->data, sizeof c);
        EXPECT_EQ(c.type, w.type);
        EXPECT_EQ(c.chan, w.chan);
        EXPECT_EQ(c.id, w.id);
        EXPECT_EQ(c.tv.tv_sec, w.sec);
        ASSERT_NE(c.data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(c.data->data), octstr_len(c.data)), w.data);
        // The record carries a pointer to a second string that the reader created. The caller
        // releases it separately, before losing the pointer along with the record.
        octstr_destroy(c.data);
        octstr_destroy(o);
    }
    EXPECT_EQ(file_read(f, 0), nullptr);
    file_close(f);
    file_destroy(f);
}

// The null byte inside the sample proves that lengths count, not terminators. Reading 4 bytes
// gives "one" with its null, a request for 100 gives the remaining 3, and the next read gives null
// at the end of the file.
TEST_F(CanTrace, RawFormatsRoundTrip)
{
    for (const char *fmt : {"txt", "vyk_txt"}) {
        file *f = file_create(fmt);
        ASSERT_EQ(file_open(f, base, "w"), 0);
        octstr *a = octstr_create("one\0two", 7);
        EXPECT_EQ(file_write(f, a), 7);
        if (std::string(fmt) == "vyk_txt") {   // flushed at once
            EXPECT_EQ(disk_size(dir + "/trace.vyk_txt._mp"), 7);
        }
        file_close(f);
        ASSERT_EQ(file_open(f, base, "r"), 0);
        octstr *b = file_read(f, 4);
        octstr *c = file_read(f, 100);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(octstr_len(b), 4);
        EXPECT_EQ(octstr_len(c), 3);
        EXPECT_EQ(file_read(f, 100), nullptr);
        file_close(f);
        octstr_destroy(a);
        octstr_destroy(b);
        octstr_destroy(c);
        file_destroy(f);
    }
}

// Here extra is the amount by which the value returned by file_write exceeds the length of the
// data.
struct content_case {
    const char *content;    // null: none given
    long extra;             // -1: refused
};

class CanTraceVykTmp : public CanTrace, public ::testing::WithParamInterface<content_case> {};

// The content type set beforehand decides whether a write is accepted and what it returns. For
// inspector-position the result is 6 + 78 = 84, yet the file grows by just the 6 data bytes, so
// the return value is not the size on disk.
TEST_P(CanTraceVykTmp, WriteByContentType)
{
    file *f = file_create("vyk_tmp");
    if (GetParam().content)
        file_regcontent(f, GetParam().content);
    ASSERT_EQ(file_open(f, base, "w"), 0);
    octstr *a = octstr_create("abcdef", 6);
    long r = file_write(f, a);
    if (GetParam().extra < 0) {
        EXPECT_EQ(r, -1);
        // A refused write must leave nothing behind in the open file.
        EXPECT_EQ(file_get_size(f), 0);
    } else {
        EXPECT_EQ(r, 6 + GetParam().extra);
        EXPECT_EQ(disk_size(dir + "/trace.vyk_tmp._mp"), 6);   // flushed at once
    }
    file_close(f);
    if (GetParam().extra >= 0) {
        ASSERT_EQ(file_open(f, base, "r"), 0);
        // Unlike seq, this format can be positioned: from offset 2 a read of up to 10 bytes
        // returns the remaining four.
        EXPECT_EQ(file_seek(f, 2, SEEK_SET), 0);
        octstr *b = file_read(f, 10);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(octstr_get_cstr(b), "cdef");
        octstr_destroy(b);
        file_close(f);
    }
    octstr_destroy(a);
    file_destroy(f);
}

// A known-looking name such as inspector-timing is refused just like an unknown one, and so is a
// file for which no content type was given.
INSTANTIATE_TEST_SUITE_P(Contents, CanTraceVykTmp,
                         ::testing::Values(content_case{"inspector-position", 78},
                                           content_case{"inspector-event", 40},
                                           content_case{"inspector-statistics", 18},
                                           content_case{"inspector-timing", -1},
                                           content_case{"something-else", -1},
                                           content_case{nullptr, -1}));

} // namespace
