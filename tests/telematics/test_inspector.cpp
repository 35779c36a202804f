// The inspector's shared conversions, its prepare step (detectors, signal
// map, settings files and their log lines), the fuel total file in every
// state it can be found in, and the pool staying flat under hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "../runtime/support_rt.h"
#include "base/list.h"
#include "inspector_fixture.h"

namespace {

using namespace insp_test;

const double inf = std::numeric_limits<double>::infinity();
const double nan_ = std::numeric_limits<double>::quiet_NaN();

// The table pins two different endings for large values. Moderate ones are truncated and then cut
// to the low bits, so 256 in 8 bits and 65536.5 in 16 both give 0, while 1e300 and infinity give
// all ones. 18446744073709551615.0 belongs to the second group because the nearest double is 2^64
// itself. NaN and negative values give 0.
TEST(InspectorShared, ToUint)
{
    struct row {
        double v;
        int bits;
        uint32_t want;
    } rows[] = {
        {0, 16, 0},           {-1, 16, 0},          {-0.0, 8, 0},          {nan_, 32, 0},
        {-inf, 32, 0},        {inf, 32, 0xFFFFFFFF}, {inf, 16, 0xFFFF},    {1e300, 8, 0xFF},
        {1.9999, 8, 1},       {255.9, 8, 255},      {256, 8, 0},           {65536.5, 16, 0},
        {65535.99, 16, 65535}, {4294967296.0, 32, 0}, {4294967295.9, 32, 0xFFFFFFFF},
        {18446744073709551615.0, 32, 0xFFFFFFFF}, {123456.7, 16, 123456 & 0xFFFF},
        {0.5, 1, 0},          {3, 1, 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.want, to_uint(r.v, r.bits)) << r.v << " in " << r.bits << " bits";
}

// The number counts modulo 256 before the shift: 257 acts as 1 and gives 2, -256 acts as 0 and
// gives 1, and -1 acts as 255. What is then 32 or more gives no bit at all, rather than a shift
// wider than the word.
TEST(InspectorShared, EventBit)
{
    struct row {
        int n;
        uint32_t want;
    } rows[] = {{0, 1}, {8, 0x100}, {31, 0x80000000u}, {32, 0}, {255, 0}, {256, 1},
                {257, 2}, {-1, 0}, {-256, 1}};
    for (const auto &r : rows)
        EXPECT_EQ(r.want, event_bit(r.n)) << r.n;
}

// A fresh time is taken over only when its seconds field is above 1441036800; the bound itself is
// refused. The fields are not normalised, which is why 2000000 microseconds do not lift the third
// row over it.
TEST(InspectorShared, TimeSyncPro)
{
    struct row {
        timeval stored, fresh;
        int ret;
    } rows[] = {
        {{100, 0}, {1441036801, 0}, 1},
        {{100, 0}, {1441036800, 999999}, 0},  // microseconds do not count up a second
        {{100, 0}, {1441036799, 2000000}, 1},
        {{100, 0}, {5000, 0}, 0},
    };
    for (const auto &r : rows) {
        // The call gets a copy, so the row still holds the old time to compare with when the
        // stored one must stay as it was.
        timeval s = r.stored;
        EXPECT_EQ(r.ret, _time_sync_pro(&s, &r.fresh));
        EXPECT_EQ(r.ret ? r.fresh.tv_sec : r.stored.tv_sec, s.tv_sec);
    }
}

// ------------------------------------------------------------ prepare

int mapped(proc_inspector *p, const char *sig)
{
    // A signal that nobody listens to has no list, and counts as 0 here.
    list *l = static_cast<list *>(hashlist_find_string(p->signals, sig));
    return l ? list_size(l) : 0;
}

TEST(InspectorPrepare, SampleModelMapsEveryMonitorParameter)
{
    setup();
    write_inspection(monitor_inspection());
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->position_upload, nullptr);
    // The model's period is held in milliseconds, so this is 30 s.
    EXPECT_EQ(30000, p->position_upload->timeout);
    EXPECT_EQ(1, mapped(p, "speed"));
    EXPECT_EQ(1, mapped(p, "fuel_level"));
    // Each of the 21 parameters has a signal of its own in this sample, so signals and parameters
    // are equal in number. The hostile test below puts the same 21 on one signal.
    EXPECT_EQ(21, hashlist_size(p->signals));
    EXPECT_EQ(1, list_size(p->ig_st_list));
    EXPECT_EQ(1, list_size(p->config_update_list));
    EXPECT_EQ(1, rt_log_count("DB[Monitor] param[fuel_level] mapped to signal [fuel_level]"));
    EXPECT_EQ(1, rt_log_count("creating Driving behavior analysis for [Monitor]"));
    EXPECT_EQ(1, rt_log_count("inspection load funcs[0]"));
    EXPECT_EQ(1, rt_log_count("Lark_conf/inspection.xml]."));
    // the platform file is absent: the model's period stays, nothing logged as error
    EXPECT_EQ(1, rt_log_count("inspector_config.xml]."));
}

// Both sections are present in the file but nothing is created for them. Only the row number is
// logged, and even the speed key of the first maps no signal.
TEST(InspectorPrepare, DetectorsNotBuiltLogTheirRow)
{
    setup();
    write_inspection("<config><array name=\"AccidentDoubt\"><key name=\"speed\">speed</key></array>"
                     "<array name=\"AirConditionerState\"/></config>");
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(1, rt_log_count("inspection load funcs[1]"));
    EXPECT_EQ(1, rt_log_count("inspection load funcs[29]"));
    EXPECT_EQ(0, rt_log_count("inspection load funcs[0]"));  // absent sections are silent
    EXPECT_EQ(0, hashlist_size(p->signals));
    EXPECT_EQ(nullptr, p->position_upload);
    // Without a position detector the handler must log and return with its timer left unarmed,
    // instead of reading the period through a null pointer.
    inspector_position_upload_timer_handler(p);
    EXPECT_EQ(1, rt_log_count("position inspection NULL!"));
    EXPECT_EQ(0, f_timer_status(p->position_upload_timer));
}

// The mapping stops at the first parameter without a key and does not skip it: the four before
// brake stay mapped, while er_retarder_torque stays unmapped although its key is still in the
// file.
TEST(InspectorPrepare, MissingKeyEndsTheMapping)
{
    setup();
    std::string s = monitor_inspection();
    size_t at = s.find("    <key name=\"brake\">");
    // Removes the whole line with its newline. If the sample no longer held this key, find would
    // give npos and erase would throw, so the test cannot pass on an unchanged file.
    s.erase(at, s.find('\n', at) - at + 1);
    write_inspection(s);
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(1, rt_log_count("can not get DB[Monitor] signal map for Param[brake]"));
    EXPECT_EQ(1, mapped(p, "engine_speed"));
    EXPECT_EQ(0, mapped(p, "er_retarder_torque"));
    EXPECT_EQ(4, hashlist_size(p->signals));
}

TEST(InspectorPrepare, NoFileOrBadFileGivesNoDetectors)
{
    // The three rounds are no file at all (the empty text is not written), XML that breaks off,
    // and well-formed XML with a foreign root.
    for (const char *text : {"", "<config><array name=\"Monitor\">", "<other/>"}) {
        setup();
        if (*text)
            write_inspection(text);
        proc_inspector *p = make_proc();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(nullptr, p->position_upload) << text;
        EXPECT_EQ(0, hashlist_size(p->signals)) << text;
        unlink((rt_dir() + "Lark_conf/inspection.xml").c_str());
    }
}

TEST(InspectorPrepare, PlatformPeriodBadFileChangesNothing)
{
    setup();
    write_inspection(sample_inspection());
    write_text(platform_file(), "<config><array name=\"Monitor\">");
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(30000, p->position_upload->timeout);
    // 1 means the file could not be read as settings. The 0 further down means only that it was
    // parsed: a period out of range also returns 0 and is ignored.
    EXPECT_EQ(1, _vyk_remote_update(p));
    write_platform(12);
    EXPECT_EQ(0, _vyk_remote_update(p));
    EXPECT_EQ(12000, p->position_upload->timeout);
    write_text(platform_file(), "<config><array name=\"Monitor\"><array name=\"position\">"
                                "<key name=\"up_period\">3000000</key></array></array></config>");
    // 3000000 s are 3000000000 ms, above the largest 32-bit signed value of 2147483647, so the 12
    // s set before must stay.
    EXPECT_EQ(0, _vyk_remote_update(p));
    EXPECT_EQ(12000, p->position_upload->timeout);  // would overflow the milliseconds
}

// ------------------------------------------------------------ the fuel total

struct fuel_case {
    const char *name;
    int kind;  // 0 absent, 1 bytes, 2 a directory
    std::string bytes;
    double want;
    const char *line;  // an error line expected at prepare, or none
};

// The raw bytes of the double in the host's own order, the same form the test reads back with
// memcpy.
std::string le(double v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

TEST(InspectorFuelFile, EveryStateAtStartAndAfterAReport)
{
    // An absent or empty file is a normal start from 0, without an error line. A short one, or a
    // value that is NaN, infinite or negative, also starts from 0 but is logged. Of a longer one
    // the first eight bytes count and the rest is ignored.
    const fuel_case cases[] = {
        {"absent", 0, "", 0, nullptr},
        {"eight bytes", 1, le(12.625), 12.625, nullptr},
        {"empty", 1, "", 0, nullptr},
        {"five bytes", 1, "\1\2\3\4\5", 0, "read total fuelfile error"},
        {"NaN", 1, le(std::nan("")), 0, "read total fuelfile error"},
        {"infinite", 1, le(inf), 0, "read total fuelfile error"},
        {"negative", 1, le(-3.0), 0, "read total fuelfile error"},
        {"longer", 1, le(7.5) + "junk", 7.5, nullptr},
        {"directory", 2, "", 0, "open total fuel file failed!!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setup();
        write_inspection(sample_inspection());
        // The path may hold a file or a directory from before. One of the two calls removes it and
        // the other fails without effect.
        rmdir(fuel_path().c_str());
        unlink(fuel_path().c_str());
        if (c.kind == 1)
            write_text(fuel_path(), c.bytes);
        if (c.kind == 2) {
            ASSERT_EQ(0, mkdir(fuel_path().c_str(), 0700));
        }
        // Several cases expect the same text, so the counts are taken before the prepare and only
        // what it adds is compared.
        int before = c.line ? rt_log_count(c.line) : 0;
        int created = rt_log_count("total fuel file not exist,create now!!");
        proc_inspector *p = make_proc();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(c.want, p->fuel);
        EXPECT_EQ(c.want, p->total_fuel_cal);
        if (c.line) {
            EXPECT_EQ(before + 1, rt_log_count(c.line));
        }
        EXPECT_EQ(created + (c.kind == 0 ? 1 : 0),
                  rt_log_count("total fuel file not exist,create now!!"));
        size_t sent = out().size();
        // 42.125 is exact in binary, as are the other totals here, so plain equality is enough
        // after the trip through the file.
        p->fuel = 42.125;
        _position_report(p);
        EXPECT_EQ(sent + 1, out().size());  // the report goes out whatever the file
        if (c.kind == 2) {
            // This text differs from the prepare's "open total fuel file failed!!", so that line
            // cannot satisfy the count.
            EXPECT_GE(rt_log_count("open total fuel failed!"), 2);
        } else {
            std::string text = read_text(fuel_path());
            // Must stop the test here, as the memcpy below would read past a shorter string. More
            // than eight is allowed, since the longer case began with twelve.
            ASSERT_GE(text.size(), 8u);
            double v;
            memcpy(&v, text.data(), 8);
            EXPECT_EQ(42.125, v);
        }
        // A period of zero closes the file; the next report opens it again.
        p->position_upload->timeout = 0;
        inspector_position_upload_timer_handler(p);
        EXPECT_EQ(nullptr, p->total_fuel_fd);
        if (c.kind != 2) {
            p->fuel = 1.0;
            _position_report(p);
            EXPECT_NE(nullptr, p->total_fuel_fd);
            // The file is still open at this point, so the report must have flushed the new total
            // and not left it in the stream's buffer.
            std::string text = read_text(fuel_path());
            double v;
            memcpy(&v, text.data(), 8);
            EXPECT_EQ(1.0, v);
        }
        if (p->total_fuel_fd)
            fclose(p->total_fuel_fd);
        // Cleared so that nothing can close the same stream again through p.
        p->total_fuel_fd = nullptr;
        out().clear();
    }
}

// ------------------------------------------------------------ timers

TEST(InspectorTimers, StartArmsAllThreeAndSleepEndsThem)
{
    setup();
    write_inspection(sample_inspection());
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    long t0 = clk().now_ms;
    inspector_start_timers(p);
    EXPECT_EQ(t0 + 1, ft(p->timer)->due);
    EXPECT_EQ(t0 + 2, ft(p->position_upload_timer)->due);
    EXPECT_EQ(t0 + 10, ft(p->statistic_upload_timer)->due);
    // Runs the three timers at 1, 2 and 10 ms. The tick re-arms from its own due time: 1 + 200
    // gives the 201 below.
    advance(t0 + 10);
    // the tick re-arms itself; no statistics detector: a warning, no re-arm
    EXPECT_EQ(1, f_timer_status(p->timer));
    EXPECT_EQ(t0 + 201, ft(p->timer)->due);
    EXPECT_EQ(0, f_timer_status(p->statistic_upload_timer));
    EXPECT_EQ(1, rt_log_count("statistic inspection NULL or period zero!"));
    EXPECT_EQ(1, p->position_upload->valid);  // the first period only arms the next
    EXPECT_EQ(t0 + 2 + 30000, ft(p->position_upload_timer)->due);
    event_app_network_management n{};
    n.state = NETWORK_SLEEP;
    // The tick stops inside the post itself, but the position timer stays armed so that the period
    // already running still ends in a report.
    event_post<EVENT_APP_NETWORK_MANAGEMENT>(n);
    EXPECT_EQ(0, f_timer_status(p->timer));  // at once
    EXPECT_EQ(1, f_timer_status(p->position_upload_timer));
    size_t sent = out().size();
    advance(t0 + 2 + 30000);
    EXPECT_EQ(sent + 1, out().size());  // its last report, then it ends
    EXPECT_EQ(0, f_timer_status(p->position_upload_timer));
    EXPECT_EQ(0, p->position_upload->valid);
    EXPECT_EQ(nullptr, p->total_fuel_fd);
    EXPECT_EQ(1, rt_log_count("NETWORK_SLEEP state ,close total fuel file fd!"));
}

// ------------------------------------------------------------ event time

// The BCD time of a recorded 0x0FB1 line ("up MS 0FB1 HEX").
std::string record_time(const std::string &line)
{
    // The hex starts after the last space. 26 bytes of two digits each are skipped, and the next 6
    // bytes are year, month, day, hour, minute and second.
    return line.substr(line.rfind(' ') + 1 + 26 * 2, 12);
}

TEST(InspectorReports, EventTimeUsedOnceAndNotByExtendedEvents)
{
    setup();
    write_inspection(sample_inspection());
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    out().clear();
    p->event_time = 1767225600 - 3600;  // 2025-12-31 23:00:00
    // The extended event carries the current time and leaves event_time alone. The next plain
    // event uses it and sets it to 0, so the third is back on the current time.
    _ext1_event_report(3, p, nullptr, EXT_EVENT_1);
    _event_report(4, p, nullptr);
    _event_report(5, p, nullptr);
    ASSERT_EQ(3u, out().size());
    EXPECT_EQ("260101000000", record_time(out()[0]));
    EXPECT_EQ("251231230000", record_time(out()[1]));
    EXPECT_EQ("260101000000", record_time(out()[2]));
    EXPECT_EQ(0, p->event_time);
    // the data part holds at most 200 bytes: a longer one is refused whole
    octstr *big = octstr_create(nullptr, 201);
    memset(big->data, 0, 201);
    _event_report(7, p, big);
    EXPECT_EQ(3u, out().size());
    octstr_truncate(big, 200);
    _event_report(7, p, big);
    ASSERT_EQ(4u, out().size());
    // 240 bytes are the 200 of data and 40 around them, two hex digits each.
    EXPECT_EQ(240u * 2, out()[3].size() - out()[3].rfind(' ') - 1);
    // The reports do not take the string over: the same one was passed twice and is still the
    // test's to free.
    octstr_destroy(big);
}

// ------------------------------------------------------------ hostile input

TEST(InspectorHostile, PoolFlatUnderHostileSignals)
{
    setup();
    std::string s = monitor_inspection();
    // every Monitor parameter from one signal
    std::string one;
    // Copies the text piece by piece and puts x in place of each key's value. Each piece ends
    // before the closing tag, which the next one starts with.
    for (size_t i = 0; i < s.size();) {
        size_t k = s.find("<key name=\"", i);
        if (k == std::string::npos) {
            one += s.substr(i);
            break;
        }
        size_t gt = s.find('>', k), end = s.find("</key>", gt);
        one += s.substr(i, gt + 1 - i);
        // The timeout is a number and not a signal name, so it keeps its own value.
        one += s.compare(k, 20, "<key name=\"timeout\">") == 0 ? s.substr(gt + 1, end - gt - 1)
                                                               : std::string("x");
        i = end;
    }
    write_inspection(one);
    proc_inspector *p = make_proc();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(21, mapped(p, "x"));
    const double values[] = {nan_, inf, -inf, 1e300, -1e300, -1, 0, 17, 4294967296.0};
    auto round = [&]() {
        for (double v : values)
            for (int st = 0; st < 3; st++) {
                // Three names per value and status: the one all parameters listen to, a very long
                // one and an empty one, neither of which is mapped.
                post_signal("x", st, v, 0xFFFFFFFF);
                post_signal(std::string(4096, 'y'), st, v, 0);
                post_signal("", st, v, 0);
            }
        _position_report(p);
        out().clear();
    };
    // The first round is left out of the measurement, so what is allocated once and kept does not
    // count as growth. The 200 that follow post 81 signals each, and a single block lost per round
    // would show.
    round();
    uint32_t total = sysbuf_mem_total();
    for (int i = 0; i < 200; i++)
        round();
    EXPECT_EQ(total, sysbuf_mem_total());
    // NaN and infinity were fed into every parameter, and one of them added to a running sum would
    // stay there for good.
    EXPECT_TRUE(std::isfinite(p->integration_distance));
    EXPECT_TRUE(std::isfinite(p->fuel));
    EXPECT_TRUE(std::isfinite(p->total_fuel_cal));
    if (p->total_fuel_fd)
        fclose(p->total_fuel_fd);
}

}  // namespace
