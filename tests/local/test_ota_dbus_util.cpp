// The OTA D-Bus server's pure pieces: texts made safe for libdbus, the
// bus-monitor record, the supply judgement and the display report count.
#include <gtest/gtest.h>

#include <string>

#include "base/can_data.h"
#include "base/octstr.h"
#include "local/ota_dbus/ota_dbus_util.h"
#include "runtime/event_types.h"

namespace {

// Each row gives the input, whether it is accepted and the length kept. Cuts fall only between
// characters: 125 letters plus a four-byte character would end at 129, so the whole character goes
// and 125 bytes remain.
TEST(OtaDbusUtil, TextsAreUtf8CutAtACharacter)
{
    // The row with an embedded zero byte passes its length, 5, because a plain literal would end
    // the string after "ab".
    struct row {
        std::string in;
        bool ok;
        size_t out_len;
    } rows[] = {
        {"LKXBSAMPLE0000001", true, 17},
        {"", true, 0},
        {"\xff\xfe", false, 0},
        {std::string("ab\0cd", 5), false, 0},
        {"\xc3\x28", false, 0},            // a broken sequence
        {"\xe0\x80\xaf", false, 0},        // overlong
        {"\xed\xa0\x80", false, 0},        // a surrogate
        {std::string(200, 'a'), true, 128},
        {std::string(127, 'a') + "\xc3\xa9", true, 127},  // é would end past 128
        {std::string(126, 'a') + "\xc3\xa9", true, 128},
        {std::string(125, 'a') + "\xf0\x9f\x98\x80", true, 125},
    };
    for (const row &w : rows) {
        // The marker text shows that a refused input leaves the output string alone.
        std::string out = "untouched";
        EXPECT_EQ(w.ok, dbus_text_prepare(w.in.data(), w.in.size(), &out)) << w.in.size();
        if (w.ok)
            EXPECT_EQ(w.out_len, out.size());
        else
            EXPECT_EQ("untouched", out);
    }
}

// The record starts with the low byte of the channel (0x102 gives 0x02). The id follows at 1 to 4,
// the data at 5 to 12, the seconds at 13 to 16 and the microseconds at 17 to 20, numbers with the
// lowest byte first.
TEST(OtaDbusUtil, BusMonitorRecord)
{
    can_data cd{};
    cd.chan = 0x102;
    cd.id = 0x98FECA4A;
    cd.tv.tv_sec = 0x11223344;
    cd.tv.tv_usec = 999999;
    uint8_t rec[BUS_MONITOR_FRAME_SIZE];
    // Short data must be filled up with zeroes and 12 bytes cut to eight. The buffer is not
    // cleared between rounds, so bus_monitor_frame has to write the zeroes itself.
    for (int len : {0, 3, 8, 12}) {
        std::string d(static_cast<size_t>(len), '\x5a');
        cd.data = octstr_create(d.data(), len);
        bus_monitor_frame(&cd, rec);
        EXPECT_EQ(0x02, rec[0]);
        EXPECT_EQ(0x4A, rec[1]);
        EXPECT_EQ(0x98, rec[4]);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(i < len ? 0x5a : 0, rec[5 + i]) << len << " " << i;
        EXPECT_EQ(0x44, rec[13]);
        EXPECT_EQ(0x11, rec[16]);
        // 999999 is 0x0F423F, so the four bytes are 3F, 42, 0F and 00.
        EXPECT_EQ(999999u, static_cast<unsigned>(rec[17] | rec[18] << 8 | rec[19] << 16 | rec[20] << 24));
        octstr_destroy(cd.data);
    }
}

// Both limits count as good: 23.5 and 31.5 lead to PRO_TRUE, while 23.49 and 31.51 do not. A
// reading that agrees with the present state breaks the run, which is why ten alternating values
// change nothing.
TEST(OtaDbusUtil, BatteryFollowsSixReadingsInARow)
{
    struct row {
        int start;
        std::vector<double> volts;
        int end;
        int changes;
    } rows[] = {
        {PRO_UNKNOWN, {24, 24, 24, 24, 24}, PRO_UNKNOWN, 0},
        {PRO_UNKNOWN, {24, 24, 24, 24, 24, 20}, PRO_FALSE, 1},   // the sixth decides
        {PRO_TRUE, {24, 20, 24, 20, 24, 20, 24, 20, 24, 20}, PRO_TRUE, 0},
        {PRO_TRUE, {20, 20, 20, 20, 20, 20}, PRO_FALSE, 1},
        {PRO_FALSE, {23.5, 31.5, 23.5, 31.5, 23.5, 31.5}, PRO_TRUE, 1},
        {PRO_FALSE, {23.49, 31.51, 0, 100, 23.4, 40}, PRO_FALSE, 0},
    };
    for (const row &w : rows) {
        int st = w.start;
        // The caller keeps state and count between calls; each row starts a fresh run.
        uint8_t cnt = 0;
        int changes = 0;
        for (double v : w.volts)
            changes += battery_safe_step(&st, &cnt, v);
        EXPECT_EQ(w.end, st);
        EXPECT_EQ(w.changes, changes);
    }
}

// Report 19 only stores a number and returns -1; a later 14 or 15 hands it out through num.
TEST(OtaDbusUtil, DisplayReports)
{
    int update_num = 0, num = -5;
    EXPECT_EQ(-1, display_report_step(&update_num, 19, "3", &num));
    EXPECT_EQ(3, update_num);
    EXPECT_EQ(1, display_report_step(&update_num, 15, "x", &num));
    EXPECT_EQ(3, num);
    // The first report 15 used up the stored 3, so a repeat yields 0.
    EXPECT_EQ(1, display_report_step(&update_num, 15, "x", &num));
    EXPECT_EQ(0, num);
    EXPECT_EQ(-1, display_report_step(&update_num, 19, "abc", &num));
    EXPECT_EQ(0, update_num);
    // Leading digits are enough: "12x" stores 12, whereas "abc" above stored 0.
    display_report_step(&update_num, 19, "12x", &num);
    EXPECT_EQ(2, display_report_step(&update_num, 14, nullptr, &num));
    EXPECT_EQ(12, num);
    EXPECT_EQ(0, display_report_step(&update_num, 16, "", &num));
    for (unsigned i : {17u, 18u, 7u, 0u})
        EXPECT_EQ(-1, display_report_step(&update_num, i, "9", &num));
}

}  // namespace
