// The modem daemon's recovery in-process, on a running loop main: the error
// ladder and its counts, the halving after a streak of passed checks, the
// redial back-off, the denial wait and the power-cycle wait cut short by a
// radio-on command. The test calls the proc's handlers on its loop and reads
// the interval each timer was started with; nothing waits for a timer. No
// GPIO line, port or command is reached (no lines, no port, ping targets that
// are refused before any command).
#include <atomic>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "gnss_fixture.h"
#include "base/octstr.h"
#include "vehicle/modem/rild.h"
#include "vehicle/power/powermanager.h"

using namespace gnss_test;

namespace {

double after_s(timer *t)
{
    return t->tm.after;
}

// The loops running with the settings extra_main, and a proc created and
// prepared as at start-up: its timers and subscriptions recorded, then set up
// in loop main.
proc_rild *start_rild(const std::string &extra_main)
{
    proc_rild *p = nullptr;
    start(extra_main, {EVENT_PROC_MODEM_ST, EVENT_APP_DEV_ST}, [&]() {
        sys_state.store(SYS_STATE_INIT);
        p = static_cast<proc_rild *>(proc_rild_create());
        if (!p)
            return;
        p->loop = main_loop();
        p->rtu_module::proc = p;  // as binding sets it: a task's completion finds the proc
        proc_rild_prepare(p);
        do_pendings();
        sys_state.store(SYS_STATE_PREPARE);
    }, 2);  // a pool for the bring-up task
    return p;
}

std::string text_of(const octstr *o)
{
    return o ? octstr_get_cstr(o) : "(none)";
}

class RildLadder : public ::testing::Test {
protected:
    void SetUp() override
    {
        p = start_rild("");
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->timer_redial, nullptr);
        ASSERT_TRUE(p->timer_redial->set_up);
        clear_events();
        on_main([&]() {
            // no public APN: a check passes without a ping
            p->if_public_apn1 = 0;
            p->apn_number = 1;
        });
    }
    void TearDown() override
    {
        if (p)
            on_main([&]() { proc_rild_dev_stop(p); });
    }
    int cnt(int level) { return proc_rild_err_table()[level].cur_cnt; }

    proc_rild *p = nullptr;
};

TEST_F(RildLadder, EscalatesApnCfunPowerReboot)
{
    on_main([&]() {
        // 30 redials of APN1, each after fibonacci(4) = 3 s
        for (int i = 1; i <= 30; i++) {
            proc_rild_err(p, RILD_ERR_RESET_APN1);
            ASSERT_EQ(cnt(RILD_ERR_RESET_APN1), i);
            ASSERT_EQ(after_s(p->timer_redial), 3.0);
            ASSERT_TRUE(sys_timer_status(p->timer_redial));
            ASSERT_FALSE(sys_timer_status(p->timer_pending));
        }
        // the 31st: a radio-function reset, the APN counts back to 0
        proc_rild_err(p, RILD_ERR_RESET_APN1);
        EXPECT_EQ(cnt(RILD_ERR_RESET_APN1), 0);
        EXPECT_EQ(cnt(RILD_ERR_RESET_CFUN), 1);
        EXPECT_EQ(p->fsm_state_pending, RILD_STATE_REGISTER);
        EXPECT_EQ(after_s(p->timer_pending), 0.2);
        EXPECT_FALSE(sys_timer_status(p->timer_redial));
        for (int i = 2; i <= 60; i++)
            proc_rild_err(p, RILD_ERR_RESET_CFUN);
        EXPECT_EQ(cnt(RILD_ERR_RESET_CFUN), 60);
        // the 61st: a power cycle, INIT 5 minutes later
        proc_rild_err(p, RILD_ERR_RESET_CFUN);
        EXPECT_EQ(cnt(RILD_ERR_RESET_CFUN), 0);
        EXPECT_EQ(cnt(RILD_ERR_RESET_MODEM), 1);
        EXPECT_EQ(p->fsm_state_pending, RILD_STATE_INIT);
        EXPECT_EQ(after_s(p->timer_pending), 300.0);
        proc_rild_err(p, RILD_ERR_RESET_MODEM);
        EXPECT_EQ(cnt(RILD_ERR_RESET_MODEM), 2);
        proc_rild_err(p, RILD_ERR_RESET_APN2);
        EXPECT_EQ(cnt(RILD_ERR_RESET_APN2), 1);
        // the third power cycle: a hardware reset, every count back to 0
        proc_rild_err(p, RILD_ERR_RESET_MODEM);
        for (int l = 0; l < RILD_ERR_MAX; l++)
            EXPECT_EQ(cnt(l), 0) << l;
        EXPECT_EQ(p->fsm_state_pending, RILD_STATE_INIT);
        EXPECT_EQ(after_s(p->timer_pending), 30.0);
        proc_rild_err(p, 7);
    });
    EXPECT_EQ(rt_log_count("retry_cnt exceed maximum, roll back to [CFUN RESET]"), 1);
    EXPECT_EQ(rt_log_count("retry_cnt exceed maximum, roll back to [MODEM PWR RESET]"), 1);
    EXPECT_EQ(rt_log_count("retry_cnt exceed maximum, roll back to [MODEM REBOOT]"), 1);
    EXPECT_EQ(rt_log_count("err handler level [MODEM REBOOT], cur_cnt[1], max_cnt[1]"), 1);
    EXPECT_EQ(rt_log_count("Invalid err handle level [7]"), 1);
    EXPECT_EQ(rt_log_count("wait 5 minutes before restart modem"), 2);
    // every error handling ends with a report
    EXPECT_TRUE(rt_wait_until([] { return of(EVENT_PROC_MODEM_ST).size() >= 95; }, 20));
}

TEST_F(RildLadder, HalvesAfterFifteenPassedChecks)
{
    on_main([&]() {
        for (int i = 0; i < 9; i++)
            proc_rild_err(p, RILD_ERR_RESET_APN1);
        for (int i = 0; i < 5; i++)
            proc_rild_err(p, RILD_ERR_RESET_CFUN);  // sets APN1 back to 0
        for (int i = 0; i < 7; i++)
            proc_rild_err(p, RILD_ERR_RESET_APN2);
        for (int i = 0; i < 9; i++)
            proc_rild_err(p, RILD_ERR_RESET_APN1);
        proc_rild_err(p, RILD_ERR_RESET_MODEM);  // CFUN, APN1 and APN2 back to 0
        for (int i = 0; i < 5; i++)
            proc_rild_err(p, RILD_ERR_RESET_CFUN);
        for (int i = 0; i < 9; i++)
            proc_rild_err(p, RILD_ERR_RESET_APN1);
        ASSERT_EQ(cnt(RILD_ERR_RESET_MODEM), 1);
        ASSERT_EQ(cnt(RILD_ERR_RESET_CFUN), 5);
        ASSERT_EQ(cnt(RILD_ERR_RESET_APN1), 9);
        p->redial_count_apn1 = 9;
        p->redial_count_apn2 = 4;
        p->fsm_state = RILD_STATE_PING;
        for (int i = 1; i <= 14; i++) {
            proc_rild_fsm_timer_ping(p);
            ASSERT_EQ(p->online_elaspe, i);
        }
        EXPECT_EQ(cnt(RILD_ERR_RESET_APN1), 9);
        proc_rild_fsm_timer_ping(p);  // the 15th in a row
        EXPECT_EQ(p->online_elaspe, 0);
        EXPECT_EQ(cnt(RILD_ERR_RESET_MODEM), 0);
        EXPECT_EQ(cnt(RILD_ERR_RESET_CFUN), 2);
        EXPECT_EQ(cnt(RILD_ERR_RESET_APN1), 4);
        EXPECT_EQ(p->redial_count_apn1, 8);
        EXPECT_EQ(p->redial_count_apn2, 4);
        // each pass enters PING again
        EXPECT_EQ(p->fsm_state_pending, RILD_STATE_PING);
        // a failed check ends the streak: refused targets count as failed
        p->if_public_apn1 = 1;
        octstr_destroy(p->ping_ip1);
        octstr_destroy(p->ping_ip2);
        p->ping_ip1 = octstr_str_create("192.0.2.1;reboot");
        p->ping_ip2 = octstr_str_create("-f 198.51.100.1");
        proc_rild_fsm_timer_ping(p);
        proc_rild_fsm_timer_ping(p);
        EXPECT_EQ(p->online_elaspe, 0);
        EXPECT_EQ(cnt(RILD_ERR_RESET_APN1), 6);
        EXPECT_EQ(after_s(p->timer_redial), 21.0);  // fibonacci of the lowered count 8
    });
    EXPECT_EQ(rt_log_count("reduce error count"), 1);
    EXPECT_EQ(rt_log_count("modem online for 1680s"), 1);
    EXPECT_EQ(rt_log_count("is not an IPv4 address"), 4);
}

TEST_F(RildLadder, RedialBackOff)
{
    std::vector<double> got;
    on_main([&]() {
        proc_rild_err(p, RILD_ERR_RESET_APN1);
        got.push_back(after_s(p->timer_redial));
        for (int i = 0; i < 16; i++) {
            proc_rild_redial(p);
            got.push_back(after_s(p->timer_redial));
            EXPECT_EQ(p->fsm_state_pending, RILD_STATE_DIAL1);
        }
        // online: the redial stops and does not re-arm
        sys_timer_stop(p->timer_redial);
        p->modem_st.online = 1;
        proc_rild_redial(p);
        EXPECT_FALSE(sys_timer_status(p->timer_redial));
        // two APNs with APN1 online: APN2 is redialled on its own count
        p->apn_number = 2;
        proc_rild_redial(p);
        EXPECT_EQ(p->fsm_state_pending, RILD_STATE_DIAL2);
        EXPECT_EQ(after_s(p->timer_redial), 5.0);
        EXPECT_EQ(p->redial_count_apn2, 5);
        p->modem_st.online2 = 1;
        sys_timer_stop(p->timer_redial);
        proc_rild_redial(p);
        EXPECT_FALSE(sys_timer_status(p->timer_redial));
    });
    EXPECT_EQ(got, (std::vector<double>{3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597,
                                        2584, 5, 8}));
    EXPECT_EQ(rt_log_count("apn1 has online"), 1);
    EXPECT_EQ(rt_log_count("apn1 && apn2 has online"), 1);
}

TEST_F(RildLadder, DenialWaitsThirtyMinutes)
{
    on_main([&]() {
        p->fsm_state = RILD_STATE_REGISTER;
        p->modem_st.sim_ready = 1;
        p->modem_st.reg_stat = 3;
        sys_timer_stop(p->timer_qry);
        // no port: the query goes unanswered and the last status holds
        proc_rild_network_qry(p);
        EXPECT_EQ(p->fsm_state_pending, RILD_STATE_REGISTER);
        EXPECT_EQ(after_s(p->timer_pending), 1800.0);
        EXPECT_FALSE(sys_timer_status(p->timer_qry));
        // the fourth unanswered query in a row is a power cycle
        for (int i = 0; i < 3; i++)
            proc_rild_network_qry(p);
        EXPECT_EQ(proc_rild_err_table()[RILD_ERR_RESET_MODEM].cur_cnt, 1);
        EXPECT_EQ(p->fsm_state_pending, RILD_STATE_INIT);
        // no SIM: a power cycle without a query
        p->fsm_state = RILD_STATE_PING;
        p->modem_st.sim_ready = 0;
        proc_rild_network_qry(p);
        EXPECT_EQ(proc_rild_err_table()[RILD_ERR_RESET_MODEM].cur_cnt, 2);
        // states before REGISTER query nothing
        for (rild_fsm_state st : {RILD_STATE_NULL, RILD_STATE_INIT, RILD_STATE_PWR_ON,
                                  RILD_STATE_SLEEP}) {
            p->fsm_state = st;
            proc_rild_network_qry(p);
        }
        EXPECT_EQ(proc_rild_err_table()[RILD_ERR_RESET_MODEM].cur_cnt, 2);
    });
    EXPECT_EQ(rt_log_count("registration denied, retry after 30 mins"), 3);
    EXPECT_EQ(rt_log_count("sim card error"), 1);
}

TEST_F(RildLadder, RadioOnCutsThePowerCycleWaitShort)
{
    on_main([&]() {
        p->fsm_state = RILD_STATE_PING;
        p->dev_state = RILD_ON;
        proc_rild_err(p, RILD_ERR_RESET_MODEM);
        EXPECT_EQ(after_s(p->timer_pending), 300.0);
        // the radio command on, as its handler runs it
        proc_rild_dev_start(p);
        EXPECT_EQ(p->fsm_state_pending, RILD_STATE_INIT);
        EXPECT_EQ(after_s(p->timer_pending), 0.2);
        sys_timer_stop(p->timer_pending);
        // from SLEEP: PWR_ON after a second, RILD_ON reported at once
        p->fsm_state = RILD_STATE_SLEEP;
        p->dev_lock = 1;
        proc_rild_dev_start(p);
        EXPECT_EQ(p->dev_lock, 0);
        EXPECT_EQ(p->fsm_state_pending, RILD_STATE_PWR_ON);
        EXPECT_EQ(after_s(p->timer_pending), 1.0);
        sys_timer_stop(p->timer_pending);
        EXPECT_EQ(p->dev_state, RILD_ON);
    });
}

// A bring-up task held on the pool thread until the test lets it finish.
std::atomic<int> work_started{0}, work_release{0};

int held_work(int)
{
    work_started = 1;
    while (!work_release)
        usleep(1000);
    return 2;  // online
}

// The module's answers for a registered network with connection 1 up.
int answer_up(proc_rild *p, const char *cmd)
{
    if (strcmp(cmd, "AT+CGREG?") == 0)
        p->modem_st.reg_stat = 1;
    else if (strcmp(cmd, "AT^NDISSTATQRY=1") == 0)
        p->modem_st.ndis_stat1 = 1;
    return 0;
}

// DIAL1 with connection 1 up: the bring-up starts and is held on the pool
// thread; true once it runs.
bool start_held_bringup(proc_rild *p)
{
    work_started = 0;
    work_release = 0;
    on_main([&]() {
        p->msg.send = answer_up;
        p->modem_st.sim_ready = 1;
        p->fsm_state = RILD_STATE_DIAL1;
        proc_rild_network_qry(p);
        EXPECT_EQ(p->in_ifup, 1);
    });
    return rt_wait_until([] { return work_started.load() == 1; }, 20);
}

// Lets the held bring-up finish; true once its result was handled.
bool release_bringup(proc_rild *p)
{
    work_release = 1;
    return rt_wait_until([&] {
        int busy = 1;
        on_main([&]() { busy = p->in_ifup; });
        return busy == 0;
    }, 20);
}

TEST_F(RildLadder, LateBringUpAfterAStopOrResetIsDropped)
{
    struct Case {
        const char *name;
        void (*stop)(proc_rild *p);
        bool pending_init;  // the power cycle's restart waits
        int settles_in;     // the state the stop reaches before the release, or 0
    } cases[] = {
        {"radio off", [](proc_rild *p) { proc_rild_dev_stop(p); p->pwr.set_pwr(p, 0); }, false, 0},
        {"power cycle", [](proc_rild *p) { proc_rild_err(p, RILD_ERR_RESET_MODEM); }, true, 0},
        // power mode off while a bring-up runs: asleep, not online
        {"sleep", [](proc_rild *p) { p->set_state(p, RILD_STATE_SLEEP); }, false,
         RILD_STATE_SLEEP},
    };
    rild_set_ifup_work(held_work);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start_held_bringup(p));
        on_main([&]() { c.stop(p); });
        if (c.settles_in) {
            ASSERT_TRUE(rt_wait_until([&] {
                int st = 0;
                on_main([&]() { st = p->fsm_state; });
                return st == c.settles_in;
            }, 20));
        }
        clear_events();
        ASSERT_TRUE(release_bringup(p));
        on_main([&]() {
            EXPECT_EQ(p->modem_st.online, 0u);
            EXPECT_NE(p->fsm_state_pending, RILD_STATE_PING);
            EXPECT_NE(p->fsm_state_pending, RILD_STATE_DIAL2);
            if (c.pending_init) {
                EXPECT_EQ(p->fsm_state_pending, RILD_STATE_INIT);
                EXPECT_EQ(after_s(p->timer_pending), 300.0);
                EXPECT_TRUE(sys_timer_status(p->timer_pending));
            } else {
                EXPECT_FALSE(sys_timer_status(p->timer_pending));
            }
        });
        for (const recorded &r : of(EVENT_PROC_MODEM_ST))
            EXPECT_EQ(r.as<event_record_t<EVENT_PROC_MODEM_ST>>().online, 0);
        // one more dropped bring-up for each case
        EXPECT_EQ(rt_log_count("late bring-up of apn1 dropped"), static_cast<int>(&c - cases) + 1);
    }
    rild_set_ifup_work(nullptr);
}

TEST_F(RildLadder, RedialWaitsForARunningBringUp)
{
    rild_set_ifup_work(held_work);
    ASSERT_TRUE(start_held_bringup(p));
    on_main([&]() {
        proc_rild_redial(p);
        // no hang-up of the connection being brought up: asked again later
        EXPECT_NE(p->fsm_state_pending, RILD_STATE_DIAL1);
        EXPECT_TRUE(sys_timer_status(p->timer_redial));
    });
    EXPECT_EQ(rt_log_count("bring-up still running, redial later"), 1);
    ASSERT_TRUE(release_bringup(p));
    rild_set_ifup_work(nullptr);
}

// The settings read at prepare: an APN number other than 1 or 2 is 2, an APN
// text the dial command cannot carry or an absent one is the built-in APN (or
// the configured default), an empty one is none; ping targets as configured.
TEST(RildSettings, ReadAtPrepare)
{
    proc_rild *p = start_rild(
        "<array name=\"vyk\"><array name=\"rild\">"
        "<key name=\"apn_number\">3</key>"
        "<array name=\"apn1\"><key name=\"value\">a\"b</key>"
        "<key name=\"if_public_apn\">true</key></array>"
        "<array name=\"apn2\"><key name=\"default\">fallback.apn</key>"
        "<key name=\"if_public_apn\">1</key></array>"
        "<key name=\"ping_ip1\">192.0.2.9</key>"
        "<key name=\"sms_senders\">+4915112345678</key>"
        "</array></array>");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->apn_number, 2);
    EXPECT_EQ(text_of(p->apn1), "\"cmnet\"");
    EXPECT_EQ(text_of(p->apn2), "\"fallback.apn\"");
    EXPECT_EQ(p->if_public_apn1, 1);
    EXPECT_EQ(p->if_public_apn2, 1);
    EXPECT_EQ(text_of(p->ping_ip1), "192.0.2.9");
    EXPECT_EQ(text_of(p->ping_ip2), "114.114.114.114");
    EXPECT_EQ(text_of(p->sms_senders), "+4915112345678");
    EXPECT_EQ(rt_log_count("APN number set to [2]"), 1);
    EXPECT_EQ(rt_log_count("fail to get apn1"), 1);
    EXPECT_EQ(rt_log_count("fail to get apn2"), 1);
    EXPECT_EQ(p->fsm_state, RILD_STATE_NULL);
    EXPECT_EQ(p->redial_count_apn1, 4);
    EXPECT_EQ(p->fd, -1);
}

TEST(RildSettings, OneApnAndEmptyText)
{
    proc_rild *p = start_rild(
        "<array name=\"vyk\"><array name=\"rild\">"
        "<key name=\"apn_number\">1</key>"
        "<array name=\"apn1\"><key name=\"value\"></key></array>"
        "<array name=\"apn2\"><key name=\"value\">never.read</key></array>"
        "</array></array>");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->apn_number, 1);
    EXPECT_EQ(p->apn1, nullptr);
    EXPECT_EQ(p->apn2, nullptr);
    EXPECT_EQ(p->if_public_apn1, 0);
    EXPECT_EQ(text_of(p->sms_senders), "");
    EXPECT_EQ(rt_log_count("fail to get apn"), 0);
}

// The values the host route and the ping may carry.
TEST(RildValues, HostAndPingTargets)
{
    const struct {
        const char *v;
        int host, ipv4;
    } cases[] = {
        {"203.0.113.7", 1, 1},      {"platform.example-1.com", 1, 0},
        {"-net", 0, 0},             {"-host 1.2.3.4", 0, 0},
        {"1.2.3.4;reboot", 0, 0},   {"a b", 0, 0},
        {"$(reboot)", 0, 0},        {"", 0, 0},
        {"1.2.3.4\n", 0, 0},        {"256.1.1.1", 1, 0},
        {"1.2.3", 1, 0},            {"0x7f.0.0.1", 1, 0},
        {"198.51.100.1", 1, 1},     {"01.2.3.4", 1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rild_host_valid(c.v), c.host) << c.v;
        EXPECT_EQ(rild_ipv4_valid(c.v), c.ipv4) << c.v;
    }
    std::string long_name(254, 'a');
    EXPECT_EQ(rild_host_valid(long_name.c_str()), 0);
    EXPECT_EQ(rild_host_valid(long_name.substr(1).c_str()), 1);
    EXPECT_EQ(rild_host_valid(nullptr), 0);
    EXPECT_EQ(rild_ipv4_valid(nullptr), 0);
}

}  // namespace
