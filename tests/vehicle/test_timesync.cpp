// Time synchronisation in-process with a fake clock: the clock read, its
// step and the RTC write are the test's, so nothing here touches this
// machine's clock. Handlers run on loop main as events reach them; the
// re-synchronisation timer is driven by the test.
#include "gnss_fixture.h"

#include "vehicle/time/timesync.h"

namespace {

using namespace gnss_test;

struct fake_clock {
    time_t now = 1000;
    int steps = 0;
    int step_fails = 0;
    int rtc_writes = 0;
    int rtc_fails = 0;   // the next writes that fail
} clk;

const timesync_ops fake_ops = {
    []() { return clk.now; },
    [](time_t t) {
        if (clk.step_fails) {
            errno = EPERM;
            return -1;
        }
        clk.now = t;
        clk.steps++;
        return 0;
    },
    []() {
        clk.rtc_writes++;
        if (clk.rtc_fails) {
            clk.rtc_fails--;
            return -1;
        }
        return 0;
    },
};

constexpr time_t FIX_0300 = 1776567600;     // 2026-04-19 03:00:00 UTC
constexpr time_t PLATFORM = 1776600000;

class TimeSync : public ::testing::Test {
protected:
    void SetUp() override { make(""); }

    void make(const std::string &extra)
    {
        timesync_set_ops(&fake_ops);
        start(extra, {EVENT_APP_TIME_SYNC, EVENT_EXPORT_CACHES_PROC});
        on_main([&]() {
            m = static_cast<module_time *>(module_timesync_create(nullptr));
            m->name = "timesync";
            // After the module: sees the record as the module left it.
            event_register(EVENT_APP_GPS_DATA, on_event, nullptr);
        });
    }

    void fix(time_t utc, int st = 1)
    {
        event_app_gps_data rec{};
        rec.st = st;
        rec.gps_time = utc;
        event_post<EVENT_APP_GPS_DATA>(rec);
        rt_flush_all();
    }

    void platform(time_t t)
    {
        event_proc_time_sync rec{};
        rec.time = t;
        event_post<EVENT_PROC_TIME_SYNC>(rec);
        rt_flush_all();
    }

    void powermode(int on)
    {
        event_app_powermode rec{};
        rec.on = on;
        event_post<EVENT_APP_POWERMODE>(rec);
        rt_flush_all();
    }

    void resume()
    {
        event_add(EVENT_APP_RESUME, nullptr);
        rt_flush_all();
    }

    std::vector<std::pair<time_t, time_t>> syncs()
    {
        std::vector<std::pair<time_t, time_t>> out;
        for (const recorded &r : of(EVENT_APP_TIME_SYNC))
            out.emplace_back(r.as<event_app_time_sync>().raw_time,
                             r.as<event_app_time_sync>().diff);
        return out;
    }

    int timer_armed()
    {
        int a = 0;
        on_main([&]() { a = sys_timer_status(m->timer); });
        return a;
    }

    module_time *m = nullptr;
};

using pairs = std::vector<std::pair<time_t, time_t>>;

TEST_F(TimeSync, FirstFixSetsTheUnsetClock)
{
    EXPECT_EQ(1, rt_log_count("gps time sync interval is 14400s"));
    EXPECT_EQ(0, timer_armed());
    fix(FIX_0300);
    EXPECT_EQ(FIX_0300 + 28800, clk.now);   // shows 11:00:00
    EXPECT_EQ((pairs{{1000, FIX_0300 + 28800 - 1000}}), syncs());
    EXPECT_EQ(2, m->synType);
    EXPECT_EQ(1, clk.rtc_writes);
    EXPECT_EQ(1, timer_armed());
    EXPECT_EQ(1, rt_log_count("module[timesync]: GPS sync time success"));
    EXPECT_EQ(1, rt_log_count("sync time is 20260419110000.diff time ="));
    // Later handlers of loop main see the local time.
    ASSERT_EQ(1u, of(EVENT_APP_GPS_DATA).size());
    EXPECT_EQ(FIX_0300 + 28800, of(EVENT_APP_GPS_DATA)[0].as<event_app_gps_data>().gps_time);
    // A fix a minute later changes nothing.
    fix(FIX_0300 + 60);
    EXPECT_EQ(1, clk.steps);
    EXPECT_EQ(1u, syncs().size());
}

TEST_F(TimeSync, FixesThatAreNotUsed)
{
    fix(FIX_0300, 0);             // no fix
    fix(1441007999);              // before the earliest time
    EXPECT_EQ(0, clk.steps);
    EXPECT_EQ(-1, m->synType);
    fix(1441008000);
    EXPECT_EQ(1, clk.steps);
}

TEST_F(TimeSync, OldClockOfZeroIsNotAnnounced)
{
    clk.now = 0;
    fix(FIX_0300);
    EXPECT_EQ(FIX_0300 + 28800, clk.now);
    EXPECT_TRUE(syncs().empty());
    EXPECT_EQ(2, m->synType);
}

TEST_F(TimeSync, PlatformTime)
{
    // Unset clock: taken as it is.
    platform(PLATFORM);
    EXPECT_EQ(PLATFORM, clk.now);
    EXPECT_EQ((pairs{{1000, PLATFORM - 1000}}), syncs());
    EXPECT_EQ(1u, of(EVENT_EXPORT_CACHES_PROC).size());
    EXPECT_EQ(1, m->synType);
    EXPECT_EQ(1, rt_log_count("module[timesync]: 3g sync time success"));
    // Set already: the offset is kept, the clock stays.
    clk.now += 100;
    platform(PLATFORM + 130);
    EXPECT_EQ(PLATFORM + 100, clk.now);
    EXPECT_EQ(30, m->syn_time);
    EXPECT_EQ(2u, of(EVENT_EXPORT_CACHES_PROC).size());
    EXPECT_EQ(1, rt_log_count("module[timesync]: p->syn_time = 30  "));
    // Too early: ignored entirely.
    platform(1441036799);
    EXPECT_EQ(2u, of(EVENT_EXPORT_CACHES_PROC).size());
    EXPECT_EQ(30, m->syn_time);
}

TEST_F(TimeSync, PlatformTimeWhileSetByGnss)
{
    fix(FIX_0300);
    clear_events();
    platform(FIX_0300 + 28800 + 5);
    EXPECT_EQ(FIX_0300 + 28800, clk.now);
    EXPECT_EQ(5, m->syn_time);
    EXPECT_EQ(1u, of(EVENT_EXPORT_CACHES_PROC).size());
    EXPECT_TRUE(syncs().empty());
    EXPECT_EQ(2, m->synType);
}

TEST_F(TimeSync, IntervalFreesTheClock)
{
    fix(FIX_0300);
    on_main([&]() { proc_timesync_timer_handler(m); });
    EXPECT_EQ(-1, m->synType);
    EXPECT_EQ(1, rt_log_count("To the time of gps sync timer,p->synType change to [-1]"));
    EXPECT_EQ(1, timer_armed());
    clk.now += 3;
    fix(FIX_0300 + 600);
    EXPECT_EQ(FIX_0300 + 600 + 28800, clk.now);
    EXPECT_EQ(2u, syncs().size());
    EXPECT_EQ(600 - 3, syncs()[1].second);
}

TEST_F(TimeSync, PowerModeStopsAndRestartsTheTimer)
{
    powermode(1);
    EXPECT_EQ(0, timer_armed());   // free: nothing to time
    fix(FIX_0300);
    powermode(0);
    EXPECT_EQ(0, timer_armed());
    EXPECT_EQ(1, rt_log_count("powermode off,stop the gps sync timer"));
    EXPECT_EQ(1, clk.rtc_writes);   // nothing pending
    powermode(1);
    EXPECT_EQ(1, timer_armed());
    EXPECT_EQ(1, rt_log_count("powermode resume,start the gps sync timer"));
}

TEST_F(TimeSync, PendingOffsetWritesTheRtcAtPowerOffAndResume)
{
    fix(FIX_0300);
    platform(FIX_0300 + 28800 + 7);
    clear_events();
    // The RTC write fails once: the offset stays pending.
    clk.rtc_fails = 1;
    powermode(0);
    EXPECT_EQ(1, rt_log_count("rtc re-sync failed!!"));
    EXPECT_EQ(7, m->syn_time);
    resume();
    EXPECT_EQ(3, clk.rtc_writes);
    EXPECT_EQ(0, m->syn_time);
    EXPECT_EQ(FIX_0300 + 28800, clk.now);   // the clock keeps its value
    EXPECT_TRUE(syncs().empty());
    resume();
    EXPECT_EQ(3, clk.rtc_writes);   // nothing pending any more
}

TEST_F(TimeSync, FailedRtcWriteStillAnnouncesTheStep)
{
    clk.rtc_fails = 1;
    fix(FIX_0300);
    EXPECT_EQ((pairs{{1000, FIX_0300 + 28800 - 1000}}), syncs());
    EXPECT_EQ(2, m->synType);
    EXPECT_EQ(1, timer_armed());
    EXPECT_EQ(1, rt_log_count("set rtc clock failed!!"));
    EXPECT_EQ(1, rt_log_count("rtc sync by gps failed!!"));
    // Written at the next resume, unannounced.
    resume();
    EXPECT_EQ(2, clk.rtc_writes);
    EXPECT_EQ(1u, syncs().size());
    resume();
    EXPECT_EQ(2, clk.rtc_writes);

    // The platform's first time with a failing RTC: announced, cached data
    // exported, written at the next power mode off.
    on_main([&]() { proc_timesync_timer_handler(m); });
    clk.rtc_fails = 1;
    platform(PLATFORM);
    EXPECT_EQ(2u, syncs().size());
    EXPECT_EQ(1u, of(EVENT_EXPORT_CACHES_PROC).size());
    EXPECT_EQ(1, rt_log_count("rtc sync by remote failed!!"));
    EXPECT_EQ(1, m->synType);
    powermode(0);
    EXPECT_EQ(4, clk.rtc_writes);
}

TEST_F(TimeSync, FailedStepDoesNothingMore)
{
    clk.step_fails = 1;
    fix(FIX_0300);
    platform(PLATFORM);
    EXPECT_EQ(1000, clk.now);
    EXPECT_TRUE(syncs().empty());
    EXPECT_TRUE(of(EVENT_EXPORT_CACHES_PROC).empty());
    EXPECT_EQ(0, clk.rtc_writes);
    EXPECT_EQ(-1, m->synType);
    EXPECT_EQ(0, timer_armed());
}

class TimeSyncInterval : public TimeSync {
protected:
    void SetUp() override
    {
        make("<array name=\"gpstimesync\"><key name=\"interval\">10</key></array>");
    }
};

TEST_F(TimeSyncInterval, TenMinutes)
{
    EXPECT_EQ(1, rt_log_count("gps time sync interval is 600s"));
    EXPECT_EQ(600000, m->interval_time);
    fix(FIX_0300);
    double after = 0;
    on_main([&]() { after = m->timer->tm.after; });
    EXPECT_DOUBLE_EQ(600.0, after);
}

}  // namespace
