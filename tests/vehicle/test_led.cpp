// The LEDs in-process against a private LED class tree of plain files: one
// sequence of events with each LED's four files after every step, and the
// edge cases (a state set twice, a missing file, unknown LEDs and states).
#include "gnss_fixture.h"

#include "base/octstr.h"
#include "vehicle/led/led.h"

namespace {

using namespace gnss_test;

// Fixture that gives the module a private tree of three LED directories. Tests either post events
// or call _module_led_set_status() on the main loop, then read the files back as one string per
// LED.
class Led : public ::testing::Test {
protected:
    void SetUp() override
    {
        start("", {});
        root = rt_dir() + "ledroot";
        // The files have to exist before the module runs, because it does not create a missing one
        // (see MissingFileIsLoggedAndRetried).
        for (int i = 0; i < 3; i++) {
            std::string dir = root + "/sys/class/leds/kxb_led_" + std::to_string(i);
            ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
            // The first element spells out std::pair so that the list's type can be deduced; bare
            // inner braces alone would not compile.
            for (auto [f, v] : {std::pair{"trigger", "none"}, {"brightness", "0"},
                                {"delay_on", "0"}, {"delay_off", "0"}})
                put(i, f, v);
        }
        // The root is set before the module is created, so that its file accesses go to the
        // private tree. The string is a member, so the pointer stays valid for the whole test.
        led_set_sysfs_root(root.c_str());
        on_main([&]() {
            m = static_cast<module_ioctrl *>(module_led_create(nullptr));
            m->name = "led";
        });
    }

    std::string file(int led, const char *attr)
    {
        return root + "/sys/class/leds/kxb_led_" + std::to_string(led) + "/" + attr;
    }
    void put(int led, const char *attr, const char *text)
    {
        // Mode "w" truncates an existing file and creates one that is gone, so put() both resets a
        // value and brings back a file a test has unlinked.
        FILE *f = fopen(file(led, attr).c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(text, f);
        fclose(f);
    }
    // "trigger brightness delay_on delay_off"
    std::string files(int led)
    {
        std::string s;
        for (const char *a : {"trigger", "brightness", "delay_on", "delay_off"})
            s += (s.empty() ? "" : " ") + read_text(file(led, a));
        return s;
    }

    std::string root;
    module_ioctrl *m = nullptr;
};

// Posts one GNSS status. The antenna state defaults to good, so a step names it just where the
// antenna matters. Files may be read after rt_flush_all(), not straight after the post.
void gps(gps_status s, gps_rf_status rf = GPS_RF_OK)
{
    event_app_gps_status r{};
    r.status = s;
    r.rf_st = rf;
    event_post<EVENT_APP_GPS_STATUS>(r);
}

void modem(int dev_err, int sim_ok, int online)
{
    event_proc_modem_st r{};
    r.dev_err = dev_err;
    r.sim_ok = sim_ok;
    r.online = online;
    event_post<EVENT_PROC_MODEM_ST>(r);
}

void remote(remote_status s)
{
    event_app_remote r{};
    r.status = s;
    event_post<EVENT_APP_REMOTE>(r);
}

void power(power_range range)
{
    event_app_power r{};
    // The voltage stays at 24 for both ranges, so what the tests see comes from range, not from
    // value.
    r.value = 24;
    r.range = range;
    event_post<EVENT_APP_POWER>(r);
}

void powermode(int on)
{
    event_app_powermode r{};
    r.on = on;
    event_post<EVENT_APP_POWERMODE>(r);
}

void eol(test_item item, int start)
{
    event_proc_eol r{};
    r.item = item;
    r.start = start;
    event_post<EVENT_PROC_EOL>(r);
}

// The files as SetUp() leaves them, so an LED still reading this has had no visible write.
const char OFF[] = "none 0 0 0";

TEST_F(Led, EventSequence)
{
    struct step {
        const char *what;
        std::function<void()> post;
        const char *led0, *led1, *led2;   // the files after the step
    };
    // The steps build on each other and cannot be reordered. A steady state leaves the delay files
    // alone, and a blinking one leaves brightness alone. So "gnss located" reads "none 1 1000
    // 2000" with the delays of the locating blink before it, and the open antenna then reads
    // "timer 1 500 500" with the 1 left by the steady light.
    const step steps[] = {
        {"gnss init", [] { gps(GPS_STATUS_INIT); }, OFF, OFF, "timer 0 100 100"},
        {"gnss locating", [] { gps(GPS_STATUS_LOCATING); }, OFF, OFF, "timer 0 1000 2000"},
        {"gnss located", [] { gps(GPS_STATUS_LOCATED); }, OFF, OFF, "none 1 1000 2000"},
        {"open antenna, located", [] { gps(GPS_STATUS_LOCATED, GPS_RF_OPEN); }, OFF, OFF,
         "timer 1 500 500"},
        {"gnss error", [] { gps(GPS_STATUS_ERR); }, OFF, OFF, "timer 1 500 500"},
        {"modem before power mode on", [] { modem(0, 1, 0); }, OFF, OFF, "timer 1 500 500"},
        {"modem searching", [] { powermode(1); modem(0, 1, 0); }, "timer 0 100 100", OFF,
         "timer 1 500 500"},
        {"modem online, run LED off", [] { modem(0, 1, 1); }, "none 1 100 100", OFF,
         "timer 1 500 500"},
        {"no SIM", [] { modem(0, 0, 1); }, "timer 1 500 500", OFF, "timer 1 500 500"},
        {"platform connecting", [] { remote(REMOTE_STATUS_ISCONNING); }, "timer 1 1000 2000", OFF,
         "timer 1 500 500"},
        {"platform connected", [] { remote(REMOTE_STATUS_CONNED); }, "none 1 1000 2000", OFF,
         "timer 1 500 500"},
        {"platform authenticating: nothing", [] { remote(REMOTE_STATUS_AUTH_ING); },
         "none 1 1000 2000", OFF, "timer 1 500 500"},
        {"gnss locating", [] { gps(GPS_STATUS_LOCATING); }, "none 1 1000 2000", OFF,
         "timer 1 1000 2000"},
        {"supply low", [] { power(POWER_RANGE_LOW); }, "timer 1 500 500", "timer 0 500 500",
         "timer 1 500 500"},
        {"gnss while low: stored only", [] { gps(GPS_STATUS_LOCATED); }, "timer 1 500 500",
         "timer 0 500 500", "timer 1 500 500"},
        {"modem while low: nothing", [] { modem(0, 1, 0); }, "timer 1 500 500",
         "timer 0 500 500", "timer 1 500 500"},
        {"supply normal", [] { power(POWER_RANGE_NORMAL); }, "timer 1 500 500",
         "none 1 500 500", "none 1 500 500"},
        {"modem online, run LED on: LED 0 kept", [] { modem(0, 1, 1); }, "timer 1 500 500",
         "none 1 500 500", "none 1 500 500"},
        {"power mode off", [] { powermode(0); }, "none 0 500 500", "none 0 500 500",
         "none 0 500 500"},
        {"modem while off: nothing", [] { modem(1, 1, 1); }, "none 0 500 500", "none 0 500 500",
         "none 0 500 500"},
        {"end-of-line LED2 on", [] { powermode(1); eol(LED2_TEST, 1); }, "none 0 500 500",
         "none 1 500 500", "none 0 500 500"},
        {"status events after it: nothing",
         [] {
             // Any of these acting would show: the GNSS status would blink LED 2 at 100/100, low
             // supply would blink LED 1, and power mode off would clear LED 1, which the step
             // before has lit.
             gps(GPS_STATUS_INIT);
             remote(REMOTE_STATUS_ISCONNING);
             power(POWER_RANGE_LOW);
             powermode(0);
         },
         "none 0 500 500", "none 1 500 500", "none 0 500 500"},
        {"end-of-line LED3 on, LED2 off", [] { eol(LED3_TEST, 1); eol(LED2_TEST, 0); },
         "none 0 500 500", "none 0 500 500", "none 1 500 500"},
        {"other end-of-line items: nothing", [] { eol(TEST_START, 1); }, "none 0 500 500",
         "none 0 500 500", "none 1 500 500"},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        s.post();
        // The flush lets the handlers finish before the files are read. A failed flush ends the
        // test, since later steps would start from an unknown state.
        ASSERT_TRUE(rt_flush_all());
        EXPECT_EQ(s.led0, files(0));
        EXPECT_EQ(s.led1, files(1));
        EXPECT_EQ(s.led2, files(2));
    }
    // Still set although LED2's item was stopped: stopping an item turns its LED off but does not
    // leave end-of-line mode.
    EXPECT_EQ(1, m->eol_state);
}

// LED1_TEST drives LED 0, as LED2_TEST drives LED 1 and LED3_TEST LED 2. The first item also turns
// off the LEDs it does not name.
TEST_F(Led, EndOfLineTakesAllLedsAtItsFirstItem)
{
    powermode(1);
    remote(REMOTE_STATUS_CONNED);
    gps(GPS_STATUS_LOCATED);
    power(POWER_RANGE_NORMAL);
    ASSERT_TRUE(rt_flush_all());
    EXPECT_EQ("none 1 0 0", files(0));
    eol(LED1_TEST, 1);
    ASSERT_TRUE(rt_flush_all());
    // LED 0 was already steady, so its files look the same before and after. The takeover shows in
    // the other two LEDs and in the log line.
    EXPECT_EQ("none 1 0 0", files(0));
    EXPECT_EQ(OFF, files(1));
    EXPECT_EQ(OFF, files(2));
    EXPECT_EQ(1, rt_log_count("enter led eol state[0]"));
}

TEST_F(Led, SameStateTwiceWritesOnce)
{
    int rc = -1;
    on_main([&]() { rc = _module_led_set_status(m, 0, LED_FAST_BLINK_1); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("timer 0 100 100", files(0));
    // A marker the module would not write: a second write of the blink state would put 100 back
    // here.
    put(0, "delay_on", "x");
    on_main([&]() { rc = _module_led_set_status(m, 0, LED_FAST_BLINK_1); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("timer 0 x 100", files(0));
    // The log line comes with each call, even the one that writes nothing.
    EXPECT_EQ(2, rt_log_count("led_no = 0, st = 2"));
}

TEST_F(Led, MissingFileIsLoggedAndRetried)
{
    struct row {
        const char *attr;
        LED_ST st;
        const char *log;
        const char *after;
    };
    const row rows[] = {
        {"trigger", LED_ON, "led module can't open led's trigger, no = 0", "none 1 0 0"},
        {"brightness", LED_ON, "led module can't open 4g leds brightness", "none 1 0 0"},
        {"delay_on", LED_LOW_BLINK, "led module can't open leds delay_on or delay_off",
         "timer 0 1000 2000"},
        {"delay_off", LED_FAST_BLINK_2, "led module can't open leds delay_on or delay_off",
         "timer 0 500 500"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.attr);
        // Turning the LED off first makes the stored state differ from the row's. Without it the
        // second row, LED_ON like the first, would be taken as a repeat and skip the missing file.
        on_main([&]() { _module_led_set_status(m, 0, LED_OFF); });
        for (auto [f, v] : {std::pair{"trigger", "none"}, {"brightness", "0"}, {"delay_on", "0"},
                            {"delay_off", "0"}})
            put(0, f, v);
        // Counted afresh for each row, because the log adds up over the loop and the last two rows
        // share one message.
        int before = rt_log_count(r.log);
        ASSERT_EQ(0, unlink(file(0, r.attr).c_str()));
        int rc = 0;
        on_main([&]() { rc = _module_led_set_status(m, 0, r.st); });
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(before + 1, rt_log_count(r.log));
        // A failed write must not be stored as the current state, or the retry below would return
        // early as a repeat.
        EXPECT_NE(r.st, m->led[0].led_st);
        // Not created by us.
        EXPECT_NE(0, access(file(0, r.attr).c_str(), F_OK));
        // The "0" is a placeholder even for trigger: the retry overwrites it, since each row
        // removes a file that its state writes.
        put(0, r.attr, "0");
        on_main([&]() { rc = _module_led_set_status(m, 0, r.st); });
        EXPECT_EQ(0, rc);
        EXPECT_EQ(r.after, files(0));
    }
}

TEST_F(Led, UnknownLedAndUnimplementedState)
{
    int rc = 0;
    // LEDs are numbered 0 to 2, so 3 is the first number past the end. The one call logs both
    // messages below.
    on_main([&]() { rc = _module_led_set_status(m, 3, LED_ON); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(1, rt_log_count("led module get led from table err"));
    EXPECT_EQ(1, rt_log_count("led module parameter err"));
    // This state is accepted with 0, yet neither the files nor the stored state change.
    on_main([&]() { rc = _module_led_set_status(m, 1, LED_SUPER_LOW_BLINK); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(OFF, files(1));
    EXPECT_EQ(LED_OFF, m->led[1].led_st);
}

}  // namespace
