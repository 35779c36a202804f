// Clocks, BCD time, Fibonacci, pool strings and the small codecs.
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>

#include "base/sysbuf.h"
#include "base/utils.h"
#include "../support/log_capture.h"

namespace {

// Pairs a UTC calendar time with its six BCD bytes. The year byte holds the last two digits alone,
// so 2069 is 0x69 and 1970 is 0x70.
struct bcd_case {
    int year, month, day, hour, minute, second;
    bcd_time bytes;
};

// The 2069 and 1970 rows sit on either side of the century switch: 0x69 must read back as 2069 and
// 0x70 as 1970. The 2000 row adds a leap day and a year byte of 0x00.
const bcd_case bcd_cases[] = {
    {2020, 1, 31, 10, 20, 30, {0x20, 0x01, 0x31, 0x10, 0x20, 0x30}},
    {2069, 12, 31, 23, 59, 59, {0x69, 0x12, 0x31, 0x23, 0x59, 0x59}},
    {1970, 1, 1, 0, 0, 0, {0x70, 0x01, 0x01, 0x00, 0x00, 0x00}},
    {1999, 12, 31, 23, 59, 59, {0x99, 0x12, 0x31, 0x23, 0x59, 0x59}},
    {2000, 2, 29, 12, 0, 1, {0x00, 0x02, 0x29, 0x12, 0x00, 0x01}},
};

// timegm takes the fields as UTC whatever TZ says, which mktime would not. struct tm counts years
// from 1900 and months from 0, so January 2020 becomes 120 and 0.
time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

class BcdTime : public ::testing::TestWithParam<bcd_case> {};

TEST_P(BcdTime, FillAndRetrieveAreInverses)
{
    const bcd_case &c = GetParam();
    time_t t = utc(c.year, c.month, c.day, c.hour, c.minute, c.second);
    bcd_time b;
    // 0xEE occurs in no expected row, so a byte that fillin_bcd_time leaves unwritten fails the
    // comparison.
    memset(&b, 0xEE, sizeof(b));
    ASSERT_EQ(0, fillin_bcd_time(&b, t));
    EXPECT_EQ(0, memcmp(&b, &c.bytes, sizeof(b)))
        << std::hex << int(b.year) << " " << int(b.month) << " " << int(b.day) << " "
        << int(b.hour) << " " << int(b.minute) << " " << int(b.second);
    // Reads the table's bytes rather than b, so matching mistakes in the two directions cannot
    // cancel out.
    EXPECT_EQ(t, retrieve_bcd_time(&c.bytes));
}

INSTANTIATE_TEST_SUITE_P(Utils, BcdTime, ::testing::ValuesIn(bcd_cases));

// Whatever TZ the process runs with, the BCD fields are the clock's own.
TEST(BcdTimeZone, IndependentOfTz)
{
    setenv("TZ", "Asia/Shanghai", 1);
    // The C library picks up the changed TZ here. Shanghai is eight hours ahead of UTC, so a
    // conversion through local time would miss by that much.
    tzset();
    bcd_time b{0x20, 0x01, 0x31, 0x10, 0x20, 0x30};
    time_t t = retrieve_bcd_time(&b);
    EXPECT_EQ(utc(2020, 1, 31, 10, 20, 30), t);
    bcd_time back;
    ASSERT_EQ(0, fillin_bcd_time(&back, t));
    EXPECT_EQ(0, memcmp(&b, &back, sizeof(b)));
    unsetenv("TZ");
    // TZ belongs to the whole process; this second call makes its removal take effect for tests
    // that run later.
    tzset();
}

struct bad_bcd {
    const char *what;
    bcd_time bytes;
    const char *log;
};

// Each row has one date field out of range and zero time bytes, so nothing else can cause the
// refusal. The message drops leading zeros: 0x05 shows as 5.
const bad_bcd bad_bcds[] = {
    {"month00", {0x20, 0x00, 0x10, 0, 0, 0}, "wrong bcd time: 20-0-10"},
    {"month13", {0x20, 0x13, 0x10, 0, 0, 0}, "wrong bcd time: 20-13-10"},
    {"day00", {0x20, 0x05, 0x00, 0, 0, 0}, "wrong bcd time: 20-5-0"},
    {"day32", {0x20, 0x05, 0x32, 0, 0, 0}, "wrong bcd time: 20-5-32"},
};

class BadBcd : public ::testing::TestWithParam<bad_bcd> {};

TEST_P(BadBcd, RefusedAndLogged)
{
    logcap::start();
    logcap::clear();
    EXPECT_EQ(-1, retrieve_bcd_time(&GetParam().bytes));
    EXPECT_EQ("error", logcap::level_of(GetParam().log)) << logcap::text();
}

// The generator names each test after its row, so a new row needs a unique name made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Utils, BadBcd, ::testing::ValuesIn(bad_bcds),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(BcdTimeEdges, NullAndNow)
{
    logcap::start();
    logcap::clear();
    EXPECT_EQ(-1, retrieve_bcd_time(nullptr));
    EXPECT_EQ("error", logcap::level_of("bcd time is NULL"));
    EXPECT_EQ(-1, fillin_bcd_time(nullptr, 0));

    // A negative clock value means now.
    time_t before = time(nullptr);
    bcd_time b;
    ASSERT_EQ(0, fillin_bcd_time(&b, -1));
    time_t got = retrieve_bcd_time(&b);
    // time() reads the coarse clock, which may still name the second before
    // the precise one.
    EXPECT_GE(got, before);
    EXPECT_LE(got, time(nullptr) + 1);
}

TEST(Fibonacci, Table)
{
    logcap::start();
    // The three rows outside the range, 0, 26 and -1, return 0 and log one message each, which
    // gives the count of 3 below.
    const struct {
        int n, value;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {10, 55}, {24, 46368}, {25, 75025},
                 {0, 0}, {26, 0}, {-1, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.value, fibonacci(c.n)) << "n=" << c.n;
    EXPECT_TRUE(logcap::has("The parameter n should be greater than 0 and less than 25\xA3\xA1"));
    EXPECT_EQ(3u, logcap::count("should be greater than 0"));
}

TEST(Clocks, AgreeWithTheSystemClock)
{
    // a and b are taken before and after the calls under test, so the results are bracketed
    // instead of matched exactly.
    struct timeval a, b;
    gettimeofday(&a, nullptr);
    uint64_t ms = time_get_msec();
    time_t s = time_get_sec();
    gettimeofday(&b, nullptr);
    // 64-bit milliseconds of today's clock (far above 2^32): no truncation.
    uint64_t lo = uint64_t(a.tv_sec) * 1000 + uint64_t(a.tv_usec) / 1000;
    uint64_t hi = uint64_t(b.tv_sec) * 1000 + uint64_t(b.tv_usec) / 1000;
    EXPECT_GE(ms, lo);
    EXPECT_LE(ms, hi);
    EXPECT_GE(s, a.tv_sec);
    EXPECT_LE(s, b.tv_sec);

    struct timespec m0, m1;
    clock_gettime(CLOCK_MONOTONIC, &m0);
    double since = time_get_sec_since_boot();
    clock_gettime(CLOCK_MONOTONIC, &m1);
    EXPECT_GE(since, double(m0.tv_sec));
    // The lower bound drops the fraction of a second and this one rounds it up: with m1 at 12.7 s
    // the limit is 13.0.
    EXPECT_LE(since, double(m1.tv_sec) + 1.0);
}

TEST(Clocks, MsleepWaits)
{
    double t0 = time_get_sec_since_boot();
    EXPECT_EQ(0, msleep(30));
    // Allows 1 ms less than the 30 ms asked for, to absorb clock granularity.
    EXPECT_GE(time_get_sec_since_boot() - t0, 0.029);
}

TEST(Clocks, ConversionsRefuseNull)
{
    logcap::start();
    logcap::clear();
    struct tm tm;
    time_t t = 0;
    EXPECT_EQ(-1, vyk_gmtime(nullptr, &tm));
    EXPECT_EQ(-1, vyk_localtime(&t, nullptr));
    EXPECT_EQ(2u, logcap::count("converts time failed!!!"));
    ASSERT_EQ(0, vyk_gmtime(&t, &tm));
    // Time 0 is in 1970 and tm_year counts from 1900.
    EXPECT_EQ(70, tm.tm_year);

    char *s = time_get_string();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(12u, strlen(s));
    // Equal lengths mean that the string has no character other than a digit.
    EXPECT_EQ(strlen(s), strspn(s, "0123456789"));
    sysbuf_put(s);
}

// Pool strings: every result is a fresh pool buffer.
TEST(PoolStrings, Table)
{
    const struct {
        const char *a, *b, *sep, *want;
    } cases[] = {
        {"abc", "def", nullptr, "abcdef"}, {"abc", "def", "/", "abc/def"},
        {"", "def", "/", "def"},           {nullptr, "def", "/", "def"},
        {"abc", nullptr, "/", "abc/"},     {"abc", "", nullptr, "abc"},
    };
    // The separator depends on the first string alone: an empty or null one drops it, giving
    // "def", while a null second string keeps it, giving "abc/".
    for (const auto &c : cases) {
        char *r = util_str_cat_sep(c.a, c.b, c.sep);
        ASSERT_NE(nullptr, r);
        EXPECT_STREQ(c.want, r);
        sysbuf_put(r);
        if (!c.sep) {
            r = util_str_cat(c.a, c.b);
            EXPECT_STREQ(c.want, r);
            sysbuf_put(r);
        }
    }
    EXPECT_EQ(nullptr, util_str_copy(nullptr));
    // One null string counts as empty in the table above, but two together give null instead of an
    // empty buffer.
    EXPECT_EQ(nullptr, util_str_cat(nullptr, nullptr));
    char *c = util_str_copy("x y");
    EXPECT_STREQ("x y", c);
    sysbuf_put(c);
    EXPECT_EQ(1, util_str_isempty(nullptr));
    EXPECT_EQ(1, util_str_isempty(""));
    EXPECT_EQ(0, util_str_isempty(" "));
    char *n = util_str_append_int("can", -12);
    EXPECT_STREQ("can-12", n);
    sysbuf_put(n);
    n = util_str_append_int(nullptr, 7);
    EXPECT_STREQ("7", n);
    sysbuf_put(n);
}

TEST(Codecs, Crc16AndBinary)
{
    EXPECT_EQ(0x6F91, crc16_calc("123456789", 9));  // CRC-16/MCRF4XX check value
    // With no input consumed the result is the starting value 0xFFFF; a null pointer gives the
    // same even with a length of 3.
    EXPECT_EQ(0xFFFF, crc16_calc("", 0));
    EXPECT_EQ(0xFFFF, crc16_calc(nullptr, 3));
    const struct {
        unsigned long v;
        const char *want;
    } bins[] = {{0, "0"}, {1, "1"}, {5, "101"}, {0x80000000ul, "10000000000000000000000000000000"}};
    // Leading zeros are left out, yet 0 itself still gives one digit.
    for (const auto &b : bins) {
        char *s = to_binary(b.v);
        EXPECT_STREQ(b.want, s);
        sysbuf_put(s);
    }
}

} // namespace
