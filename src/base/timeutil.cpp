// Clocks, the six-byte BCD time and the small arithmetic helpers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/select.h>
#include <sys/time.h>

#include "base/log.h"
#include "base/sysbuf.h"
#include "base/utils.h"

time_t time_get_sec(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

uint64_t time_get_msec(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // 64-bit throughout: a 32-bit product would wrap every 49.7 days.
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// Unaffected by wall clock changes, so differences between two readings are true elapsed times.
static struct timespec monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

double time_get_sec_since_boot(void)
{
    struct timespec ts = monotonic_now();
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long time_get_msec_since_boot(void)
{
    struct timespec ts = monotonic_now();
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Sleeps in select with no descriptors, split so that the microseconds stay below a million: 2500
// ms is 2 s and 500000 us. Returns 0 after the full time, or -1 when a signal cuts it short; the
// rest is not slept.
int msleep(unsigned int ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return select(0, nullptr, nullptr, nullptr, &tv);
}

int vyk_gmtime(const time_t *timep, struct tm *result)
{
    if (!timep || !result || !gmtime_r(timep, result)) {
        log_warning("converts time failed!!!");
        return -1;
    }
    return 0;
}

int vyk_localtime(const time_t *timep, struct tm *result)
{
    if (!timep || !result || !localtime_r(timep, result)) {
        log_warning("converts time failed!!!");
        return -1;
    }
    return 0;
}

// Tens go in the high four bits, units in the low: 59 becomes 0x59. Takes non-negative values;
// hundreds are dropped.
static uint8_t to_bcd(int v)
{
    return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10));
}

static int from_bcd(uint8_t b)
{
    return (b >> 4) * 10 + (b & 0x0F);
}

// A negative time means now. Returns -1, with the record untouched, when bcd is null or the
// conversion fails.
int fillin_bcd_time(bcd_time *bcd, time_t seconds)
{
    if (!bcd)
        return -1;
    if (seconds < 0)
        seconds = time_get_sec();
    // The clock holds local time, so its broken-down UTC fields are the
    // local wall time the platform expects.
    struct tm tm;
    if (!gmtime_r(&seconds, &tm)) {
        log_warning("converts the calendar time to UTC time representation failed!!!");
        return -1;
    }
    // Only two year digits are kept: for 2024 tm_year is 124, stored as 0x24. The century is put
    // back on reading.
    bcd->year = to_bcd(tm.tm_year % 100);
    bcd->month = to_bcd(tm.tm_mon + 1);
    bcd->day = to_bcd(tm.tm_mday);
    bcd->hour = to_bcd(tm.tm_hour);
    bcd->minute = to_bcd(tm.tm_min);
    bcd->second = to_bcd(tm.tm_sec);
    return 0;
}

time_t retrieve_bcd_time(const bcd_time *bcd)
{
    if (!bcd) {
        log_error("bcd time is NULL");
        return -1;
    }
    int year = from_bcd(bcd->year);
    int month = from_bcd(bcd->month);
    int day = from_bcd(bcd->day);
    // Checked before the month is used as an index. Day 31 passes for every month, and timegm
    // carries the excess: 30 February 2023 becomes 2 March.
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        log_error("wrong bcd time: %x-%x-%x", bcd->year, bcd->month, bcd->day);
        return -1;
    }
    // Years 70 to 99 belong to the 1900s and 0 to 69 to the 2000s, so times from 1970 through 2069
    // survive the round trip.
    year += year < 70 ? 2000 : 1900;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = from_bcd(bcd->hour);
    tm.tm_min = from_bcd(bcd->minute);
    tm.tm_sec = from_bcd(bcd->second);
    tm.tm_isdst = 0;
    // The exact inverse of fillin_bcd_time, whatever TZ this process has.
    return timegm(&tm);
}

int fibonacci(int n)
{
    if (n < 1 || n > 25) {
        log_debug("The parameter n should be greater than 0 and less than 25\xA3\xA1");
        return 0;
    }
    // a and b hold the last two terms. For n = 5 the loop yields 2, 3 and 5; for n of 1 or 2 it
    // does not run and the result is 1.
    int a = 1, b = 1;
    for (int i = 3; i <= n; i++) {
        int c = a + b;
        a = b;
        b = c;
    }
    return b;
}

char *time_get_string(void)
{
    time_t now = time_get_sec();
    struct tm tm;
    if (!localtime_r(&now, &tm))
        return nullptr;
    char buf[32];
    size_t n = strftime(buf, sizeof(buf), "%y%m%d%H%M%S", &tm);
    // The twelve digits and their terminating NUL, 13 bytes, go into a pool buffer that the caller
    // must give back with sysbuf_put.
    char *s = static_cast<char *>(sysbuf_get(n + 1));
    memcpy(s, buf, n + 1);
    return s;
}
