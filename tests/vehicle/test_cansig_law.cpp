// The signal plausibility proc in-process: range and delay handling and the
// time-out, with the check timer's ticks driven by hand on the proc's loop.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "support_signal.h"
#include "vehicle/cansig_law/cansig_law.h"

namespace {

// The proc's clock in these tests. It stands at 5000 s unless a test moves it, so a post stamped
// from the clock can be told from one stamped by the signal.
timeval clock_now{5000, 0};
void test_clock(timeval *tv)
{
    *tv = clock_now;
}

// The first rule sets each key the tests use. The second has neither node_time_cyc nor
// default_orig, and Ranges expects its default to go out with orig 0. The third has no sig_name
// and must give exactly one log line.
const char rules[] =
    "<config>\n"
    "<array name=\"r1\"><key name=\"sig_name\">speed</key><key name=\"node_time_cyc\">2</key>"
    "<key name=\"invalid_value_cyc\">3</key><key name=\"default_value\">7.5</key>"
    "<key name=\"default_orig\">0x1F</key><key name=\"value_start\">0</key>"
    "<key name=\"value_end\">100</key><key name=\"sig_period\">105</key></array>\n"
    "<array name=\"r2\"><key name=\"sig_name\">rpm</key><key name=\"invalid_value_cyc\">0</key>"
    "<key name=\"default_value\">1</key><key name=\"value_start\">0</key>"
    "<key name=\"value_end\">100</key><key name=\"sig_period\">100</key></array>\n"
    "<array name=\"nameless\"><key name=\"value_end\">100</key></array>\n"
    "</config>\n";

class Law : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt_capture_log();
        proc_module_cansig_law_pro_register();
        event_catalogue_register();
        rt_setup_config("main,can", 0);
        // The clock is set before the proc exists. It is a process-wide setting, which is why
        // TearDown puts it back with nullptr.
        cansig_law_set_clock(test_clock);
    }
    void TearDown() override { cansig_law_set_clock(nullptr); }

    // Brings the proc up as far as running loops, then takes its timer away. The rule file is
    // written before the module is created, and a null rules_text writes none.
    void start(const char *rules_text)
    {
        if (rules_text)
            sig_write_file("Lark_conf/cansig-law.xml", rules_text);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        sig_recorder_create("can");
        rtu_module *m = rtu_module_create("cansig-law-pro", "law", "can");
        ASSERT_TRUE(m && m->proc);
        p = static_cast<proc_cansig_law_pro *>(m->proc);
        ASSERT_EQ(0, rtu_module_prepare(m));
        rt_start_loops_no_watchdog();
        // the ticks are the test's
        ASSERT_TRUE(rt_run_on(rt_loop("can"), [this]() {
            // Without rules there is no timer, hence the check. The stop runs on the can loop,
            // where the timer's own handler would run, so the two can't overlap.
            if (p->node_timer)
                sys_timer_stop(p->node_timer);
        }));
        // Drops whatever the start-up recorded, so that a test counts only its own events.
        sig_take();
    }

    // Calls the proc's handler directly on its loop instead of going through the event queue, so a
    // test can read law() straight afterwards. The name belongs to this helper, which frees it
    // after the call.
    void signal(const char *name, long sec, long usec, double value, uint32_t orig = 0)
    {
        ASSERT_TRUE(rt_run_on(rt_loop("can"), [&]() {
            event_proc_can_signal s{};
            s.signal_name = octstr_str_create(name);
            s.tv.tv_sec = sec;
            s.tv.tv_usec = usec;
            s.value = value;
            s.orig = orig;
            cansig_law_signal(p, &s);
            octstr_destroy(s.signal_name);
        }));
    }

    void ticks(int n)
    {
        ASSERT_TRUE(rt_run_on(rt_loop("can"), [&]() {
            for (int i = 0; i < n; i++)
                cansig_law_tick(p);
        }));
    }

    // The law events posted so far.
    std::vector<sig_rec> law()
    {
        std::vector<sig_rec> out;
        // Taking empties the whole record, so each law event is seen by one call only, and events
        // of other kinds are dropped on the way.
        for (auto &r : sig_take())
            if (r.id == EVENT_PROC_CANSIG_LAW_SIGNAL)
                out.push_back(r);
        return out;
    }

    proc_cansig_law_pro *p = nullptr;
};

TEST_F(Law, Ranges)
{
    start(rules);
    EXPECT_EQ(1, rt_log_count("config file is ["));
    EXPECT_EQ(1, rt_log_count("without sig_name"));
    // The rows run in order against one proc, so each depends on those before it. After the valid
    // 0 with orig 4, the values 100.5, -0.1 and 1000 repeat that pair; the fourth bad value, 101,
    // exceeds the 3 allowed and gives the default. The valid 60 clears the count, so 120 is a
    // first bad value again. Both ends of the range, 0 and 100, are valid.
    struct {
        const char *name;
        double value;
        uint32_t orig;
        int st;
        double posted;
        uint32_t posted_orig;
    } steps[] = {
        // invalid_value_cyc 3: a first value out of range gives the default
        {"speed", 100.5, 1, CANSIG_DEFAULT, 7.5, 0x1F},
        {"speed", 50, 2, CANSIG_NORMAL, 50, 2},
        {"speed", 100, 3, CANSIG_NORMAL, 100, 3},
        {"speed", 0, 4, CANSIG_NORMAL, 0, 4},
        {"speed", 100.5, 5, CANSIG_INVALID_PRO, 0, 4},
        {"speed", -0.1, 6, CANSIG_INVALID_PRO, 0, 4},
        {"speed", 1000, 7, CANSIG_INVALID_PRO, 0, 4},
        {"speed", 101, 8, CANSIG_DEFAULT, 7.5, 0x1F},
        {"speed", 102, 9, CANSIG_DEFAULT, 7.5, 0x1F},
        {"speed", 60, 10, CANSIG_NORMAL, 60, 10},
        {"speed", 120, 11, CANSIG_INVALID_PRO, 60, 10},
        // invalid_value_cyc 0: never the default once a value was valid
        {"rpm", 150, 1, CANSIG_DEFAULT, 1, 0},
        {"rpm", 50, 2, CANSIG_NORMAL, 50, 2},
        {"rpm", 150, 3, CANSIG_INVALID_PRO, 50, 2},
        {"rpm", 150, 4, CANSIG_INVALID_PRO, 50, 2},
        {"rpm", 150, 5, CANSIG_INVALID_PRO, 50, 2},
        {"rpm", 150, 6, CANSIG_INVALID_PRO, 50, 2},
        {"rpm", 150, 7, CANSIG_INVALID_PRO, 50, 2},
        // no rule: unchanged
        {"other", 1e9, 0xDEADBEEF, CANSIG_NORMAL, 1e9, 0xDEADBEEF},
        {"", -5, 0, CANSIG_NORMAL, -5, 0},
    };
    long t = 1000;
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.name) + " " + std::to_string(s.value));
        // A rising stamp keeps every row newer than the last report, so none is taken for a
        // delayed signal.
        t++;
        signal(s.name, t, 500, s.value, s.orig);
        auto got = law();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(s.name, got[0].name);
        EXPECT_EQ(s.st, got[0].st);
        EXPECT_DOUBLE_EQ(s.posted, got[0].value);
        EXPECT_EQ(s.posted_orig, got[0].orig);
        // Replaced values carry the stamp of the signal that caused them too, not the clock's
        // 5000.
        EXPECT_EQ(t, got[0].tv.tv_sec);
        EXPECT_EQ(500, got[0].tv.tv_usec);
    }
}

TEST_F(Law, FirstSignalWithARealTimeStamp)
{
    start(rules);
    // seconds times 1000 is far beyond 32 bits
    signal("speed", 1766000000, 999999, 42);
    auto got = law();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(CANSIG_NORMAL, got[0].st);
    EXPECT_EQ(1766000000, got[0].tv.tv_sec);
}

TEST_F(Law, TimeOutAndDelayedSignals)
{
    start(rules);
    ticks(3);  // before a valid value nothing counts
    signal("speed", 100, 0, 50, 5);
    ASSERT_EQ(1u, law().size());
    // sig_period 105 ms: 10 ticks; node_time_cyc 2
    std::vector<int> at;
    for (int i = 1; i <= 80; i++) {
        // One second per tick makes the stamp name the tick: a default posted on tick 23 must
        // carry 6023.
        clock_now = {6000 + i, 0};
        ticks(1);
        for (auto &r : law()) {
            EXPECT_EQ("speed", r.name);
            EXPECT_EQ(CANSIG_DEFAULT, r.st);
            EXPECT_DOUBLE_EQ(7.5, r.value);
            EXPECT_EQ(0x1Fu, r.orig);
            EXPECT_EQ(6000 + i, r.tv.tv_sec);
            at.push_back(i);
        }
    }
    ASSERT_GE(at.size(), 3u);
    // A cycle is 11 ticks, so 23 is 2 * 11 + 1 and 33 is 3 * 11: the first default falls somewhere
    // in the third cycle. Even starting at 33, the 80 ticks hold defaults at 33, 44, 55, 66 and
    // 77, more than the three asked for.
    EXPECT_GE(at[0], 23);
    EXPECT_LE(at[0], 33);
    for (size_t k = 1; k < at.size(); k++)
        EXPECT_EQ(11, at[k] - at[k - 1]);

    // delayed signals (older than the report): five discarded, out-of-range
    // ones dropped without counting, the sixth posted but not kept
    signal("speed", 200, 0, 500);
    // Stamps 300 to 304 lie far behind the last default's, which is above 6000.
    for (int i = 0; i < 5; i++)
        signal("speed", 300 + i, 0, 20 + i);
    EXPECT_TRUE(law().empty());
    EXPECT_EQ(5, rt_log_count("discard delayed can_sig[speed]"));
    signal("speed", 400, 0, 77, 9);
    auto got = law();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(CANSIG_NORMAL, got[0].st);
    EXPECT_DOUBLE_EQ(77, got[0].value);
    // The last valid pair comes back as 50 and 5, not 77 and 9, which shows that the sixth delayed
    // value was not kept.
    signal("speed", 401, 0, 200);
    got = law();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(CANSIG_INVALID_PRO, got[0].st);
    EXPECT_DOUBLE_EQ(50, got[0].value);
    EXPECT_EQ(5u, got[0].orig);

    // a received signal restarts the count
    ticks(20);
    // 20 ticks stay below 23, the earliest a time-out can come.
    EXPECT_TRUE(law().empty());
}

TEST_F(Law, NodeTimeCycleZeroNeverTimesOut)
{
    start(rules);
    signal("rpm", 100, 0, 50);
    // Takes the signal's own post out of the record, so that the check after the ticks sees
    // time-outs only.
    law();
    ticks(500);
    EXPECT_TRUE(law().empty());
}

TEST_F(Law, ThroughTheEvents)
{
    start(rules);
    ASSERT_TRUE(rt_run_on(rt_loop("can"), []() {
        event_proc_can_signal s{};
        s.signal_name = octstr_str_create("speed");
        s.tv = {10, 0};
        s.value = 12;
        event_add(EVENT_PROC_CAN_SIGNAL, &s);
        octstr_destroy(s.signal_name);
    }));
    ASSERT_TRUE(rt_wait_until([this]() {
        // Peeking leaves the record as it is, so law() still finds the event after the wait.
        for (auto &r : sig_peek())
            if (r.id == EVENT_PROC_CANSIG_LAW_SIGNAL)
                return true;
        return false;
    }, 30));
    auto got = law();
    ASSERT_EQ(1u, got.size());
    EXPECT_DOUBLE_EQ(12, got[0].value);
}

TEST_F(Law, WithoutRulesNothingIsPosted)
{
    start(nullptr);
    EXPECT_EQ(nullptr, p->sig_list);
    EXPECT_EQ(nullptr, p->node_timer);
    ASSERT_TRUE(rt_run_on(rt_loop("can"), []() {
        event_proc_can_signal s{};
        s.signal_name = octstr_str_create("speed");
        s.value = 12;
        event_add(EVENT_PROC_CAN_SIGNAL, &s);
        octstr_destroy(s.signal_name);
    }));
    // Lets the queued event be handled first; otherwise a law event could still be on its way when
    // the record is counted.
    ASSERT_TRUE(rt_flush_all());
    auto all = sig_take();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(EVENT_PROC_CAN_SIGNAL, all[0].id);
}

}  // namespace
