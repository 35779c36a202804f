// The accident-doubt record store in-process, on a directory of its own:
// names, the newest 100, the range query and the re-stamp.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/octstr.h"
#include "telematics/proc_vyk_accident_doubt_record.h"

namespace fs = std::filesystem;

namespace {

// Packs a number from 0 to 99 into one byte with the tens in the high nibble, so 26 becomes 0x26.
// From 100 on the high nibble is no decimal digit any more.
uint8_t bcd(int v)
{
    return uint8_t((v / 10) << 4 | (v % 10));
}

// A record stamped with the six fields, its check byte right.
std::vector<uint8_t> record(int yy, int mo, int dd, int hh, int mi, int ss, uint8_t fill = 0x33)
{
    // The fill stays in each byte outside the stamp and the check byte, so tests give records
    // different fills to tell their contents apart.
    std::vector<uint8_t> r(ADR_RECORD_LEN, fill);
    int f[6] = {yy, mo, dd, hh, mi, ss};
    // The stamp takes bytes 6 to 11, year first; the re-stamp test reads a file name back from the
    // same offset.
    for (int i = 0; i < 6; i++)
        r[size_t(6 + i)] = bcd(f[i]);
    uint8_t x = 0;
    // The check byte is the XOR of all bytes before it, so this loop has to run after the stamp is
    // in place.
    for (int i = 0; i < ADR_RECORD_LEN - 1; i++)
        x ^= r[size_t(i)];
    r[ADR_RECORD_LEN - 1] = x;
    return r;
}

// Reads the fields as UTC whatever TZ says. struct tm counts years from 1900 and months from 0,
// hence the two subtractions.
time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// A file that is missing yields an empty vector, so a comparison fails instead of the helper
// throwing.
std::vector<uint8_t> file_bytes(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

// Gives each test an empty directory of its own and wraps the store and query calls, so the tests
// deal only in vectors and file names.
class AccidentDoubtRecord : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // names are local time; the box runs in UTC
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new zone before a name is built; in another zone the
        // names written out in the tests would be off by its offset.
        tzset();
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/kxb_adr_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The closing slash lets a test append a bare file name to dir.
        dir = std::string(tmpl) + "/";
    }
    void TearDown() override { fs::remove_all(dir); }
    // Lists links, directories and ".tmp" files too. A set is used because directory order is
    // unspecified.
    std::set<std::string> names()
    {
        std::set<std::string> out;
        for (auto &e : fs::directory_iterator(dir))
            out.insert(e.path().filename().string());
        return out;
    }
    void store(time_t t, const std::vector<uint8_t> &r)
    {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(adr_store(dir.c_str(), t, r.data(), int(r.size())), 0);
    }
    std::vector<uint8_t> query(const std::vector<uint8_t> &s, const std::vector<uint8_t> &e,
                               int max)
    {
        const uint8_t seq[2] = {0x12, 0x34};
        // The reply belongs to the caller: its bytes are copied out before it is destroyed. The
        // two sequence bytes come back at the head of the answer.
        octstr *os = adr_query(dir.c_str(), s.data(), e.data(), max, seq, nullptr);
        std::vector<uint8_t> out(os->data, os->data + octstr_len(os));
        octstr_destroy(os);
        return out;
    }
    std::string dir;
};

// The answer when no record qualifies: the sequence bytes from query(), then seven fixed bytes,
// the last of which is the XOR of the six before it.
const std::vector<uint8_t> EMPTY = {0x12, 0x34, 0x55, 0x7A, 0x10, 0x00, 0x00, 0x00, 0x3F};

TEST_F(AccidentDoubtRecord, Names)
{
    // Twelve letters and the closing zero. Each nibble of the six BCD bytes becomes a letter, 0 as
    // a up to 15 as p: 19 08 05 11 26 46 gives bj ai af bb cg eg.
    char n[13];
    adr_name_from_time(utc(2019, 8, 5, 11, 26, 46), n);
    EXPECT_STREQ(n, "bjaiafbbcgeg");
    const uint8_t b[6] = {0x19, 0x08, 0x05, 0x11, 0x26, 0x46};
    adr_name_from_bcd(b, n);
    EXPECT_STREQ(n, "bjaiafbbcgeg");
    // Nibbles above 9 are not refused here: FF gives pp and A0 gives ka.
    const uint8_t odd[6] = {0xFF, 0xA0, 0, 0, 0, 0};
    adr_name_from_bcd(odd, n);
    EXPECT_STREQ(n, "ppkaaaaaaaaa");
    // before the clock is set: ".tmp"
    store(utc(2000, 1, 1, 0, 0, 5), record(0, 1, 1, 0, 0, 5));
    store(utc(2019, 8, 5, 11, 26, 46), record(19, 8, 5, 11, 26, 46));
    EXPECT_EQ(names(), (std::set<std::string>{"aaababaaaaaf.tmp", "bjaiafbbcgeg.txt"}));
}

TEST_F(AccidentDoubtRecord, NewestHundredKept)
{
    store(100, record(0, 1, 1, 0, 1, 40));  // ".tmp" neither counted nor deleted
    time_t t0 = utc(2020, 3, 1, 0, 0, 0);
    // One record a second, one more than the store keeps, so exactly the first has to go.
    for (int i = 0; i < 101; i++)
        store(t0 + i, record(20, 3, 1, 0, i / 60, i % 60));
    auto n = names();
    EXPECT_EQ(n.size(), 101u);
    char oldest[13];
    adr_name_from_time(t0, oldest);
    EXPECT_EQ(n.count(std::string(oldest) + ".txt"), 0u);
    char second[13];
    adr_name_from_time(t0 + 1, second);
    EXPECT_EQ(n.count(std::string(second) + ".txt"), 1u);
    // 200 seconds after t0 is 00:03:20, as stamped. One store at the limit deletes one record, so
    // the count stands still.
    store(t0 + 200, record(20, 3, 1, 0, 3, 20));
    EXPECT_EQ(names().size(), 101u);  // still 100 ".txt" and the ".tmp"
}

TEST_F(AccidentDoubtRecord, RangeQueries)
{
    EXPECT_EQ(query({0x20, 1, 1, 0, 0, 0}, {0x21, 1, 1, 0, 0, 0}, 10), EMPTY);  // empty directory
    std::vector<std::vector<uint8_t>> recs;
    for (int i = 0; i < 5; i++) {
        // The index doubles as the fill, so a record in the wrong place of an answer shows up.
        recs.push_back(record(20, 5, 10 + i, 8, 0, 0, uint8_t(i)));
        store(utc(2020, 5, 10 + i, 8, 0, 0), recs.back());
    }
    auto join = [&](std::vector<int> idx) {
        // One pair of sequence bytes heads the whole answer; the records follow end to end, newest
        // first.
        std::vector<uint8_t> out = {0x12, 0x34};
        for (int i : idx)
            out.insert(out.end(), recs[size_t(i)].begin(), recs[size_t(i)].end());
        return out;
    };
    // The bounds are BCD: 5 reads the same either way, but day 10 has to be written 0x10.
    const struct {
        const char *what;
        std::vector<uint8_t> start, end;
        int max;
        std::vector<uint8_t> want;
    } rows[] = {
        {"5 in range, max 3", {0x20, 5, 1, 0, 0, 0}, {0x20, 6, 1, 0, 0, 0}, 3, join({4, 3, 2})},
        {"all", {0x20, 5, 1, 0, 0, 0}, {0x20, 6, 1, 0, 0, 0}, 100, join({4, 3, 2, 1, 0})},
        {"bounds exclusive", {0x20, 5, 0x10, 8, 0, 0}, {0x20, 5, 0x14, 8, 0, 0}, 100,
         join({3, 2, 1})},
        {"end before start", {0x20, 6, 1, 0, 0, 0}, {0x20, 5, 1, 0, 0, 0}, 3, EMPTY},
        {"none in range", {0x21, 1, 1, 0, 0, 0}, {0x22, 1, 1, 0, 0, 0}, 3, EMPTY},
        {"max 0", {0x20, 5, 1, 0, 0, 0}, {0x20, 6, 1, 0, 0, 0}, 0, EMPTY},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(query(r.start, r.end, r.max), r.want);
    }
    // the bounds' own records are untouched
    EXPECT_EQ(names().size(), 5u);
}

TEST_F(AccidentDoubtRecord, CutWriteLeavesNoShortRecordAndHidesNone)
{
    auto older = record(20, 5, 10, 8, 0, 0, 1);
    auto newer = record(20, 5, 11, 8, 0, 0, 2);
    store(utc(2020, 5, 10, 8, 0, 0), older);
    store(utc(2020, 5, 11, 8, 0, 0), newer);
    // a full disk: the write stops after 100 bytes, and no short record stays
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit cut = was;
    // Only the soft limit is lowered, so the saved value can be put back without privileges.
    cut.rlim_cur = 100;
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that
    // adr_store can report as -1.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    int rc = adr_store(dir.c_str(), utc(2020, 5, 12, 8, 0, 0), newer.data(), int(newer.size()));
    // Restored before the first check, since the limit holds for any regular file this process
    // writes, a redirected test log included.
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(names(), (std::set<std::string>{"caafbaaiaaaa.txt", "caafbbaiaaaa.txt"}));
    // a short record of an older write counts toward no maximum: the newest
    // whole records are answered
    { std::ofstream(dir + "caafbdaiaaaa.txt") << std::string(100, 'y'); }
    // The short file's name reads 13 May 2020, later than both records. If it were counted, a
    // maximum of 1 would leave no room for the whole record of 11 May.
    std::vector<uint8_t> want = {0x12, 0x34};
    want.insert(want.end(), newer.begin(), newer.end());
    EXPECT_EQ(query({0x20, 5, 1, 0, 0, 0}, {0x20, 6, 1, 0, 0, 0}, 1), want);
    want.insert(want.end(), older.begin(), older.end());
    EXPECT_EQ(query({0x20, 5, 1, 0, 0, 0}, {0x20, 6, 1, 0, 0, 0}, 2), want);
}

TEST_F(AccidentDoubtRecord, HostileEntries)
{
    auto good = record(20, 5, 10, 8, 0, 0);
    store(utc(2020, 5, 10, 8, 0, 0), good);
    // The target has a full record's length, so its size gives no ground for passing over a link
    // to it. The process id keeps parallel runs apart.
    std::string outside = dir + "../kxb_adr_outside_" + std::to_string(getpid());
    { std::ofstream(outside) << std::string(ADR_RECORD_LEN, 'X'); }
    fs::create_directory(dir + "cjafbaaiaaab.txt");
    fs::create_symlink(outside, dir + "cjafbaaiaaac.txt");
    { std::ofstream(dir + "cjafbaaiaaad.txt") << std::string(100, 'y'); }
    { std::ofstream(dir + "a b;c'\".txt") << std::string(ADR_RECORD_LEN, 'z'); }
    { std::ofstream(dir + "aaabababaaaf.tmp") << "short"; }
    fs::create_symlink(outside, dir + "aaabababaaag.tmp");
    auto before = names();
    // only the good record is a 241-byte regular file in range
    std::vector<uint8_t> want = {0x12, 0x34};
    want.insert(want.end(), good.begin(), good.end());
    EXPECT_EQ(query({0x20, 1, 1, 0, 0, 0}, {0x20, 9, 1, 0, 0, 0}, 10), want);
    // Both ".tmp" names stand for valid times, 1 January 2000 at 01:00:05 and 01:00:06; the short
    // content and the link are what keep the count at 0.
    EXPECT_EQ(adr_restamp(dir.c_str(), 3600, nullptr), 0);
    EXPECT_EQ(names(), before);
    EXPECT_EQ(file_bytes(outside), std::vector<uint8_t>(ADR_RECORD_LEN, 'X'));
    // The fixture's remove_all deletes links without following them, so their target has to be
    // removed here.
    fs::remove(outside);
}

TEST_F(AccidentDoubtRecord, ReStampAtTheFirstClockSetting)
{
    // The seconds the clock jumps. Row two lies 60 days and an hour after 1 January 2000, which
    // from 28 February 2024 23:00 leads to 29 April 00:00; without the leap day it would be 28
    // April.
    const long d = utc(2024, 2, 28, 23, 0, 0) - utc(2000, 1, 1, 0, 0, 0);
    const struct {
        std::vector<int> f;   // yy mm dd hh mi ss as stored
        std::vector<int> to;  // after + d
    } rows[] = {
        // across 29 February 2000: 2000 has one, 1900 would not
        {{0, 1, 1, 0, 0, 5}, {24, 2, 28, 23, 0, 5}},
        {{0, 3, 1, 1, 0, 0}, {24, 4, 29, 0, 0, 0}},
        {{0, 10, 15, 12, 0, 0}, {24, 12, 13, 11, 0, 0}},  // October keeps its month
    };
    for (const auto &r : rows)
        store(utc(2000 + r.f[0], r.f[1], r.f[2], r.f[3], r.f[4], r.f[5]), record(r.f[0], r.f[1], r.f[2], r.f[3], r.f[4], r.f[5]));
    // not a valid time: left as it is
    auto bad = record(0, 0x13, 1, 0, 0, 0);
    // Byte 7 is the month, and 0x1A has a nibble above 9. The file name below spells the same six
    // bytes.
    bad[7] = 0x1A;
    { std::ofstream(dir + "aabkabaaaaaa.tmp", std::ios::binary).write(
          reinterpret_cast<const char *>(bad.data()), std::streamsize(bad.size())); }
    EXPECT_EQ(adr_restamp(dir.c_str(), d, nullptr), 3);
    for (const auto &r : rows) {
        // Built afresh from the new time, so the byte comparison also covers the recomputed check
        // byte.
        auto want = record(r.to[0], r.to[1], r.to[2], r.to[3], r.to[4], r.to[5]);
        char n[13];
        adr_name_from_bcd(want.data() + 6, n);
        SCOPED_TRACE(n);
        EXPECT_EQ(file_bytes(dir + n + ".txt"), want);
    }
    EXPECT_TRUE(fs::exists(dir + "aabkabaaaaaa.tmp"));
    // Three ".txt" files and the invalid ".tmp": the old names of the re-stamped records are gone.
    EXPECT_EQ(names().size(), 4u);
}

} // namespace
