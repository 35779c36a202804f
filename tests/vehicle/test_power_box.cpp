// The power modules in-process in the test box (tests/box/test_power_box.sh
// runs each case in a process of its own): the countdown's ticks, appsys's
// rules, the device requests with an owner answering inside the post, the
// debounced voltage ranges, creation, and the suspend step with the guest's
// own RTC and clock. Skipped outside the test box.
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/gpio.h"
#include "power_box_fixture.h"

using namespace powerbox;
using strings = std::vector<std::string>;

namespace {

// `more` is pasted as raw markup inside the same array, so it has to hold complete key elements,
// such as the period or wakesrc keys used further down.
std::string powermanager_conf(int voltage, const std::string &more = "")
{
    return "<array name=\"powermanager\"><key name=\"voltage\">" + std::to_string(voltage) +
           "</key>" + more + "</array>\n";
}

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected text instead of stopping the test.
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The stream is closed when the function returns, so the text is on disk before the caller boots a
// module that reads it. Errors are not reported here; a failed write shows up in the later
// read_file() checks.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// Returns -100 when the key cannot be read. The value has to differ from -1, which is what a
// finished countdown stores, so that a missing key and an ended count stay distinguishable.
int conf_int(const char *key)
{
    int v = -100;
    if (config_manager_get_value_int(octstr_imm(key), &v) != 0)
        return -100;
    return v;
}

// The suspend tests rewrite and rename this path, which works on a plain file but not on the
// kernel's own sysfs entry.
const char POWER_STATE[] = "/sys/power/state";

// Moves the guest's clock (the test box is the boundary: never this machine's).
void shift_clock(long seconds)
{
    // Relative to the current time, so shifts add up, and a test puts the clock back by shifting
    // the negated sum. A failed ASSERT leaves only this helper; the calling test goes on.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += seconds;
    ASSERT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0) << strerror(errno);
}

// rtc_time counts months from 0 and years from 1900 just as tm does, so the fields are copied
// without offsets. timegm() ignores the local time zone; only differences between two such results
// are used.
long rtc_seconds(const rtc_time &t)
{
    tm x{};
    x.tm_sec = t.tm_sec;
    x.tm_min = t.tm_min;
    x.tm_hour = t.tm_hour;
    x.tm_mday = t.tm_mday;
    x.tm_mon = t.tm_mon;
    x.tm_year = t.tm_year;
    return static_cast<long>(timegm(&x));
}

// Reads the time, and the wake alarm too unless `alarm` is null. The descriptor is closed before
// returning because the RTC takes one opener at a time: left open, it would make the module's own
// RTC use fail.
bool rtc_read(rtc_time *now, rtc_wkalrm *alarm)
{
    int fd = open("/dev/rtc0", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ioctl(fd, RTC_RD_TIME, now) == 0 && (!alarm || ioctl(fd, RTC_WKALM_RD, alarm) == 0);
    close(fd);
    return ok;
}

// ------------------------------------------------------------ power mode

class Ticks : public PowerBox {};

// Twelve ticks make one minute of wait. Without a valid stored count the first tick stores wait *
// 12 and does not count down: wait 20 gives 240 after tick 1 and reaches 0 on tick 241. A stored
// 30 is decremented at once, so it shows 29 after tick 1 and ends on tick 30. The end stores -1
// and posts power mode off.
TEST_F(Ticks, CountdownPerWaitAndStoredCount)
{
    boot(WITH_POWERMODE, "");
    ASSERT_EQ(take(), strings{"POWERMODE 1"});
    struct tick_case {
        const char *name;
        int wait;
        int stored;   // -100: leave the key as it is (missing at first)
        int after_first;
        int ticks;    // until power mode off
        // One line for each multiple of 12 that the count passes: 240 down to 12 gives 20 lines,
        // while a stored 30 passes only 24 and 12 and gives 2.
        int minute_lines;
    } cases[] = {
        {"missing", 20, -100, 240, 241, 20},
        {"wait 0", 0, -1, -1, 1, 0},
        {"wait 1", 1, -1, 12, 13, 1},
        {"wait 2", 2, -1, 24, 25, 2},
        {"wait 20", 20, -1, 240, 241, 20},
        {"stored 30 continues", 20, 30, 29, 30, 2},
        {"stored 0 ends at once", 20, 0, -1, 1, 0},
    };
    for (const tick_case &c : cases) {
        SCOPED_TRACE(c.name);
        module_powermode *p = pmode();
        int ticks = 0, after_first = -100;
        // The log is not cleared between cases, so the counts are compared as differences from
        // these starting values.
        int lines_before = rt_log_count("minutes");
        int fresh_before = rt_log_count("sleep_cnt not found or not valid. Start new count.");
        // The whole countdown runs in one call on the main loop, with the handler called by hand,
        // so 241 ticks take no real waiting time.
        on_main([&]() {
            p->wait_sleep_timeout = c.wait;
            // Set directly in the module, so no POWERMODE 1 is posted and take() below finds only
            // the event of the countdown's end.
            p->powermode = POWERMODE_ON;
            if (c.stored != -100)
                config_manager_set_value_int(octstr_imm("powermode.sleep_cnt"), c.stored);
            // The bound turns a countdown that never ends into a failed tick count instead of a
            // hang.
            while (p->powermode == POWERMODE_ON && ticks < 1000) {
                module_powermode_timer_handler(p);
                // Stopped after each hand-made tick, so that the timer cannot fire later and add a
                // tick the loop does not count.
                sys_timer_stop(p->timer);
                if (++ticks == 1)
                    after_first = conf_int("powermode.sleep_cnt");
            }
        });
        EXPECT_EQ(after_first, c.after_first);
        EXPECT_EQ(ticks, c.ticks);
        EXPECT_EQ(conf_int("powermode.sleep_cnt"), -1);
        EXPECT_EQ(take(), strings{"POWERMODE 0"});
        // "shutting down in [N] minutes" once a minute, plus "off after N minutes"
        EXPECT_EQ(rt_log_count("minutes") - lines_before, c.minute_lines + 1);
        EXPECT_EQ(rt_log_count("sleep_cnt not found or not valid. Start new count.") - fresh_before,
                  c.stored < 0 ? 1 : 0);
    }
    // already off: the end of a countdown posts nothing
    on_main([&]() {
        // The last case left power mode off, and a stored 0 makes this tick the end of a count.
        // Only the missing POWERMODE event tells it from the case "stored 0 ends at once".
        config_manager_set_value_int(octstr_imm("powermode.sleep_cnt"), 0);
        module_powermode_timer_handler(pmode());
    });
    EXPECT_EQ(take(), strings{});
    // Two of the cases, "missing" and "wait 20", start from 240 and so pass the 20 minute mark
    // once each.
    EXPECT_EQ(rt_log_count("sleep_cnt shutting down in [20] minutes"), 2);
}

// ------------------------------------------------------------ appsys

class Appsys : public PowerBox {
protected:
    // The value stays at 13.0 whatever the range, because the expected reactions depend on the
    // range alone; that is why LOW can appear here with 13 V.
    void power(power_range r)
    {
        on_main([r]() {
            event_app_power e{};
            e.value = 13.0f;
            e.range = r;
            event_post<EVENT_APP_POWER>(e);
        });
    }
    void mode(int on)
    {
        on_main([on]() { powermode(on); });
    }
    // Builds the expected request lines in the order of `types`, so a test checks the order of the
    // requests as well as the set. {DEV_CAN, DEV_RADIO} becomes "GET 4 appsys", "GET 0 appsys".
    static strings gets(std::initializer_list<int> types, const char *verb = "GET")
    {
        strings v;
        for (int t : types)
            v.push_back(std::string(verb) + " " + std::to_string(t) + " appsys");
        return v;
    }
    static strings puts(std::initializer_list<int> types) { return gets(types, "PUT"); }
    // The event that triggers a reaction is recorded ahead of the requests it causes, hence the
    // insertion at the front. `rest` is a copy and may be changed.
    static strings with_mode(int on, strings rest)
    {
        rest.insert(rest.begin(), "POWERMODE " + std::to_string(on));
        return rest;
    }
    static strings with_power(int range, strings rest = {})
    {
        rest.insert(rest.begin(), "POWER 13.0 " + std::to_string(range));
        return rest;
    }
};

// CAN follows power mode alone, while radio, location and WLAN also need a suitable range.
// Requests are posted only when what is held changes, so each expectation depends on the steps
// before it.
TEST_F(Appsys, TheSequenceOfThePart)
{
    boot(WITH_APPSYS, "");
    EXPECT_EQ(take(), strings{"STARTUP"});
    mode(1);
    EXPECT_EQ(take(), with_mode(1, gets({DEV_CAN, DEV_RADIO, DEV_LOCATION, DEV_WLAN})));
    mode(1);  // no change, nothing
    EXPECT_EQ(take(), strings{"POWERMODE 1"});
    power(POWER_RANGE_LOW);
    EXPECT_EQ(take(), with_power(POWER_RANGE_LOW, puts({DEV_RADIO, DEV_LOCATION, DEV_WLAN})));
    power(POWER_RANGE_NORMAL);
    EXPECT_EQ(take(), with_power(POWER_RANGE_NORMAL, gets({DEV_RADIO, DEV_LOCATION, DEV_WLAN})));
    power(POWER_RANGE_LOW_RESET);
    EXPECT_EQ(take(), with_power(POWER_RANGE_LOW_RESET, puts({DEV_RADIO, DEV_LOCATION, DEV_WLAN})));
    // LOW_RESET has already released the other three, so only CAN is left to give back.
    mode(0);
    EXPECT_EQ(take(), with_mode(0, puts({DEV_CAN})));
    EXPECT_EQ(rt_log_count("STARTUP"), 0);  // no line, one event
}

TEST_F(Appsys, HighRangeAsymmetryRangesKeptWhileOffAndMax)
{
    boot(WITH_APPSYS, "");
    take();
    // (what happens, what appsys posts then)
    power(POWER_RANGE_HIGH);  // while off: only kept
    EXPECT_EQ(take(), with_power(POWER_RANGE_HIGH));
    mode(1);                  // on in HIGH: keeps all four
    EXPECT_EQ(take(), with_mode(1, gets({DEV_CAN, DEV_RADIO, DEV_LOCATION, DEV_WLAN})));
    power(POWER_RANGE_HIGH);  // moving to HIGH while on gives them up
    EXPECT_EQ(take(), with_power(POWER_RANGE_HIGH, puts({DEV_RADIO, DEV_LOCATION, DEV_WLAN})));
    // The three devices were released on the move to HIGH, so a further rise has nothing to
    // release.
    power(POWER_RANGE_SUPER_HIGH);
    EXPECT_EQ(take(), with_power(POWER_RANGE_SUPER_HIGH));
    mode(0);
    EXPECT_EQ(take(), with_mode(0, puts({DEV_CAN})));
    power(POWER_RANGE_LOW);   // kept while off
    EXPECT_EQ(take(), with_power(POWER_RANGE_LOW));
    // The LOW kept while off applies at switch-on: CAN is taken, the other three are not.
    mode(1);
    EXPECT_EQ(take(), with_mode(1, gets({DEV_CAN})));
    // Neither value is a range appsys works with: each is logged once and leads to no request.
    for (power_range r : {POWER_RANGE_MAX, POWER_RANGE_DIAG_LOW}) {
        power(r);
        EXPECT_EQ(take(), with_power(r));
        EXPECT_EQ(rt_log_count("appsys gets wrong power range " + std::to_string(r)), 1);
    }
    power(POWER_RANGE_NORMAL);
    EXPECT_EQ(take(), with_power(POWER_RANGE_NORMAL, gets({DEV_RADIO, DEV_LOCATION, DEV_WLAN})));
    // With all four held, switching off releases them in the same order in which they were taken.
    mode(0);
    EXPECT_EQ(take(), with_mode(0, puts({DEV_CAN, DEV_RADIO, DEV_LOCATION, DEV_WLAN})));
}

// ------------------------------------------------------------ devices

class Devices : public PowerBox {
protected:
    // The base SetUp() may skip the test, and then no module may be booted. take() drops the
    // events of the boot so that each test starts with an empty record.
    void SetUp() override
    {
        PowerBox::SetUp();
        if (!IsSkipped())
            boot(WITH_POWERMANAGER, powermanager_conf(12));
        take();
    }
    // Read on the main loop, where the module changes the word, so the test thread does not race
    // with it.
    uint32_t status()
    {
        uint32_t s = 0;
        EXPECT_TRUE(rt_run_on(main_loop(), [&]() { s = pm()->dev.status; }));
        return s;
    }
    // the status word of one device: reported state and holders
    static uint32_t word(unsigned bit, int on, unsigned cnt_shift, int cnt)
    {
        // Two independent fields in one word: word(W, 1, WC, 2) is the reported-on bit plus 2 in
        // the holder field. The holder field is four bits wide, so `cnt` must stay at 15 or below.
        return (static_cast<uint32_t>(on) << bit) | (static_cast<uint32_t>(cnt) << cnt_shift);
    }
};

// The rows run in order on one module, and each starts from the state the row before it left. GET
// and PUT are requests, CTRL is the command to the device's owner and ST is the owner's report.
// Only the first holder and the last release lead to a command, and a report that differs from
// what the holders want makes the module send the command again.
TEST_F(Devices, GetPutSequencesWithNestedOwners)
{
    const uint32_t W = DEV_ST_WLAN, WC = DEV_ST_WLAN_CNT, L = DEV_ST_LOCATION,
                   LC = DEV_ST_LOCATION_CNT;
    struct step {
        const char *what;
        // Runs on the main loop. A row that only sets an owner's answer posts nothing and leaves
        // the status as it was.
        std::function<void()> act;
        // The exact order matters: with ECHO the owner reports inside the command's post, so ST
        // follows its CTRL before the request has returned.
        strings posted;
        // The whole word is compared, so a row also fails when it disturbs the fields of another
        // device.
        uint32_t status;
    } steps[] = {
        {"WLAN echoes", [this]() { answer(DEV_WLAN, ECHO); }, {}, 0},
        {"first WLAN holder", []() { get(DEV_WLAN, "remote"); },
         {"GET 1 remote", "CTRL 1 1", "ST 1 1"}, word(W, 1, WC, 1)},
        {"second WLAN holder", []() { get(DEV_WLAN, "httpServer"); }, {"GET 1 httpServer"},
         word(W, 1, WC, 2)},
        {"first release", []() { put(DEV_WLAN, "remote"); }, {"PUT 1 remote"}, word(W, 1, WC, 1)},
        {"last release", []() { put(DEV_WLAN, "httpServer"); },
         {"PUT 1 httpServer", "CTRL 1 0", "ST 1 0"}, 0},
        {"release without holder", []() { put(DEV_WLAN, "appsys"); }, {"PUT 1 appsys"}, 0},
        {"location silent", [this]() { answer(DEV_LOCATION, SILENT); }, {}, 0},
        {"location holder", []() { get(DEV_LOCATION, "appsys"); },
         {"GET 2 appsys", "CTRL 2 1"}, word(L, 0, LC, 1)},
        {"released while outstanding", []() { put(DEV_LOCATION, "appsys"); },
         {"PUT 2 appsys"}, 0},
        {"location echoes now", [this]() { answer(DEV_LOCATION, ECHO); }, {}, 0},
        {"late report of on: off is sent again", []() { post_dev_st(DEV_LOCATION, 1); },
         {"ST 2 1", "CTRL 2 0", "ST 2 0"}, 0},
        {"WLAN answers off once", [this]() { answer(DEV_WLAN, ONCE, 0); }, {}, 0},
        {"mismatch repeated", []() { get(DEV_WLAN, "mcuinteract"); },
         {"GET 1 mcuinteract", "CTRL 1 1", "ST 1 0", "CTRL 1 1", "ST 1 1"},
         word(W, 1, WC, 1)},
        {"and released", []() { put(DEV_WLAN, "mcuinteract"); },
         {"PUT 1 mcuinteract", "CTRL 1 0", "ST 1 0"}, 0},
        {"MCU2 only counted", []() { get(DEV_MCU2, "mcuinteract"); },
         {"GET 3 mcuinteract", "CTRL 3 1"}, word(DEV_ST_MCU2, 0, DEV_ST_MCU2_CNT, 1)},
        {"MCU2 reports itself", []() { post_dev_st(DEV_MCU2, 1); }, {"ST 3 1"},
         word(DEV_ST_MCU2, 1, DEV_ST_MCU2_CNT, 1)},
        {"MCU2 released: no control", []() { put(DEV_MCU2, "mcuinteract"); },
         {"PUT 3 mcuinteract"}, word(DEV_ST_MCU2, 1, DEV_ST_MCU2_CNT, 0)},
        {"MCU2 off", []() { post_dev_st(DEV_MCU2, 0); }, {"ST 3 0"}, 0},
        {"CAN echoes", [this]() { answer(DEV_CAN, ECHO); }, {}, 0},
        {"CAN holder", []() { get(DEV_CAN, "appsys"); }, {"GET 4 appsys", "CTRL 4 1", "ST 4 1"},
         word(DEV_ST_CAN, 1, DEV_ST_CAN_CNT, 1)},
        {"CAN released", []() { put(DEV_CAN, "appsys"); }, {"PUT 4 appsys", "CTRL 4 0", "ST 4 0"},
         0},
        {"unknown types", []() {
             get(9, "x");
             // DEV_BT is a defined type, number 5, but the module does not manage it: the request
             // is recorded and logged as unknown, and the status word stays as it is.
             put(DEV_BT, "x");
             post_dev_st(7, 1);
         }, {"GET 9 x", "PUT 5 x", "ST 7 1"}, 0},
    };
    for (step &s : steps) {
        SCOPED_TRACE(s.what);
        on_main(s.act);
        EXPECT_EQ(take(), s.posted);
        EXPECT_EQ(status(), s.status);
    }
    // Comes from the release made while the location command was unanswered. No command went out
    // then; the later report of "on" triggered the off command.
    EXPECT_EQ(rt_log_count("gps is already in processing!"), 1);
    EXPECT_EQ(rt_log_count("module[powermanager]: unknow dev get [9]"), 1);
    EXPECT_EQ(rt_log_count("module[powermanager]: unknow dev put [5]"), 1);
    EXPECT_EQ(rt_log_count("module[powermanager]: unknow dev type [7]"), 1);
    // One line for each of the two times WLAN went from no holder to one. The second holder and
    // the repeated command after the mismatch add none.
    EXPECT_EQ(rt_log_count("module[powermanager]: Starting WLan."), 2);
    // The release of MCU2 is logged although no CTRL is sent for it.
    EXPECT_EQ(rt_log_count("module[powermanager]: Stoping mcu2"), 1);
    // The shorter text matches the hexadecimal lines too, so one half means that each hexadecimal
    // line is paired with one in another form.
    EXPECT_EQ(rt_log_count("dev_status = 0x"), rt_log_count("dev_status = ") / 2);
}

// While a command is unanswered, requests change only the holder count. The owner's report ends
// the wait, and only then is the wanted state compared with the reported one.
TEST_F(Devices, WlanCommandOutstandingIsNotSentTwice)
{
    answer(DEV_WLAN, SILENT);
    on_main([]() { get(DEV_WLAN, "remote"); });
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments. One-element lists do not need them.
    EXPECT_EQ(take(), (strings{"GET 1 remote", "CTRL 1 1"}));
    on_main([]() { put(DEV_WLAN, "remote"); });
    on_main([]() { get(DEV_WLAN, "remote"); });
    EXPECT_EQ(take(), (strings{"PUT 1 remote", "GET 1 remote"}));
    // Once for the release and once for the new request, both made while the first command was
    // open.
    EXPECT_EQ(rt_log_count("wlan is already in processing!"), 2);
    // the owner reports the old command's result: off; on is wanted
    answer(DEV_WLAN, ECHO);
    on_main([]() { post_dev_st(DEV_WLAN, 0); });
    EXPECT_EQ(take(), (strings{"ST 1 0", "CTRL 1 1", "ST 1 1"}));
}

// The holder count has four bits, so 15 is its largest value. A sixteenth holder would need a
// fifth bit and carry into the next field; it is refused and logged, and the count stays at 15.
TEST_F(Devices, HoldersBeyondFifteenAreRefused)
{
    answer(DEV_CAN, ECHO);
    on_main([]() {
        for (int i = 0; i < 16; i++)
            get(DEV_CAN, "remote");
    });
    EXPECT_EQ(dev_status_field(status(), DEV_ST_CAN_CNT, 4), 15u);
    EXPECT_EQ(rt_log_count("module[powermanager]: too many holders of dev [4]"), 1);
    // neighbouring fields untouched
    EXPECT_EQ(dev_status_field(status(), DEV_ST_MCU2_CNT, 4), 0u);
    EXPECT_EQ(dev_status_field(status(), DEV_ST_RESERVE, 7), 0u);
}

// The radio has three commands: 1 on, 0 sleep and 2 off. With a holder it is 1 in NORMAL or before
// the range is known, and 2 in LOW or HIGH. On the last release it is 0, but 2 in LOW. The range
// is looked at when a command is decided, not when it changes.
TEST_F(Devices, RadioStatePerRange)
{
    answer(DEV_RADIO, ECHO);
    // Six equal readings are what it takes to settle a new application range. The voltage events
    // are dropped so that the checks below see radio traffic only.
    auto range = [this](double v) {
        on_main([v]() {
            for (int i = 0; i < 6; i++)
                voltage(v);
        });
        take();
    };
    // (supply, holder or release, radio command)
    on_main([]() { get(DEV_RADIO, "appsys"); });  // range not yet known
    EXPECT_EQ(take(), (strings{"GET 0 appsys", "CTRL 0 1", "ST 0 1"}));
    EXPECT_EQ(status(), word(DEV_ST_RADIO, 1, DEV_ST_RADIO_CNT, 1));
    on_main([]() { put(DEV_RADIO, "appsys"); });
    EXPECT_EQ(take(), (strings{"PUT 0 appsys", "CTRL 0 0", "ST 0 0"}));
    range(13.0);  // NORMAL; a range change alone sends nothing
    on_main([]() { get(DEV_RADIO, "remote"); });
    EXPECT_EQ(take(), (strings{"GET 0 remote", "CTRL 0 1", "ST 0 1"}));
    range(7.0);   // LOW
    // Still reported on in LOW, because the change of range sent no command.
    EXPECT_EQ(status(), word(DEV_ST_RADIO, 1, DEV_ST_RADIO_CNT, 1));
    on_main([]() { get(DEV_RADIO, "appsys"); });  // not the first: no decision
    EXPECT_EQ(take(), (strings{"GET 0 appsys"}));
    on_main([]() { put(DEV_RADIO, "appsys"); });
    // The first of the two releases leaves "remote" as holder and sends nothing; the last one
    // decides, and in LOW it decides for off, not sleep.
    on_main([]() { put(DEV_RADIO, "remote"); });
    EXPECT_EQ(take(), (strings{"PUT 0 appsys", "PUT 0 remote", "CTRL 0 2", "ST 0 2"}));
    on_main([]() { get(DEV_RADIO, "remote"); });  // LOW with a holder: still off
    EXPECT_EQ(take(), (strings{"GET 0 remote", "CTRL 0 2", "ST 0 2"}));
    range(16.0);  // HIGH: off too
    answer(DEV_RADIO, ONCE, RILD_ON);  // the modem answers on: off is sent again
    // The report of "on" contradicts the off wanted in HIGH, so off is sent. The single prepared
    // answer is "on" again, which causes a second off, and that one is echoed.
    on_main([]() { post_dev_st(DEV_RADIO, 1); });
    EXPECT_EQ(take(), (strings{"ST 0 1", "CTRL 0 2", "ST 0 1", "CTRL 0 2", "ST 0 2"}));
    range(13.0);
    on_main([]() { put(DEV_RADIO, "remote"); });
    EXPECT_EQ(take(), (strings{"PUT 0 remote", "CTRL 0 0", "ST 0 0"}));
    EXPECT_EQ(rt_log_count("module[powermanager]: Radio Started."), 4);
}

// The same rule as for WLAN: a release during an open command sends nothing. The wanted state is
// worked out when the report arrives, here 0, as there is no holder and no range is known.
TEST_F(Devices, RadioCommandOutstanding)
{
    answer(DEV_RADIO, SILENT);
    on_main([]() { get(DEV_RADIO, "appsys"); });
    on_main([]() { put(DEV_RADIO, "appsys"); });
    EXPECT_EQ(take(), (strings{"GET 0 appsys", "CTRL 0 1", "PUT 0 appsys"}));
    EXPECT_EQ(rt_log_count("radio is already in processing!"), 1);
    answer(DEV_RADIO, ECHO);
    // the modem reports the first command done: sleep is wanted now
    on_main([]() { post_dev_st(DEV_RADIO, 1); });
    EXPECT_EQ(take(), (strings{"ST 0 1", "CTRL 0 0", "ST 0 0"}));
}

// ------------------------------------------------------------ voltage

class Voltage : public PowerBox {
protected:
    // Copying an initializer_list does not copy its numbers, so the readings have to be run before
    // feed() returns and the caller's array is gone.
    strings feed(std::initializer_list<double> volts)
    {
        on_main([volts]() {
            for (double v : volts)
                voltage(v);
        });
        return take();
    }
};

// A range has to be read several times before it is announced: three for the diagnostic range
// (POWER_UDS), six for the application's (POWER). At 12 V system voltage 7, 13 and 16 all fall
// into diagnostic range 8, so only one POWER_UDS appears in the whole test.
TEST_F(Voltage, TwelveVoltSequencesOfThePart)
{
    boot(WITH_POWERMANAGER, powermanager_conf(12));
    take();
    EXPECT_EQ(feed({13, 13}), strings{});
    EXPECT_EQ(feed({13}), strings{"POWER_UDS 13.0 8"});  // the third
    EXPECT_EQ(feed({13, 13}), strings{});
    EXPECT_EQ(feed({13}), strings{"POWER 13.0 2"});      // the sixth
    // a reading of the current range neither counts nor resets the count
    EXPECT_EQ(feed({16, 13, 16, 16, 16, 16}), strings{});
    // The sixth 16: one before the 13 and four after it made five.
    EXPECT_EQ(feed({16}), strings{"POWER 16.0 3"});
    // a new candidate resets the count
    EXPECT_EQ(feed({13, 13, 13, 7, 13, 13, 13, 13, 13}), strings{});
    // The 7 cancelled the three readings before it, so the count began anew after it: five there,
    // and this is the sixth.
    EXPECT_EQ(feed({13}), strings{"POWER 13.0 2"});
    // The 5 here and the 9 below are the values held before any range has settled. The later
    // return to range 2 starts from 3, so this line appears once.
    EXPECT_EQ(rt_log_count("module[powermanager]: power range chang, current 5, changed to 2, "
                           "power value 13.000000"), 1);
    EXPECT_EQ(rt_log_count("module[powermanager]: uds power range 9 -> 8, power value 13.000000"),
              1);
}

TEST_F(Voltage, TwentyFourVoltSequences)
{
    boot(WITH_POWERMANAGER, powermanager_conf(24));
    take();
    // 26 V lies between 15.5 and 31.5, which is NORMAL (2), and between the diagnostic limits of
    // 19.3 and 30.3, which is range 7. The two counts run side by side and end at the third and
    // the sixth reading.
    EXPECT_EQ(feed({26, 26}), strings{});
    EXPECT_EQ(feed({26}), strings{"POWER_UDS 26.0 7"});
    EXPECT_EQ(feed({26, 26}), strings{});
    EXPECT_EQ(feed({26}), strings{"POWER 26.0 2"});
    // 33 V: high for the application, the diagnostic high range on its third
    EXPECT_EQ(feed({33, 33}), strings{});
    EXPECT_EQ(feed({33}), strings{"POWER_UDS 33.0 6"});
    EXPECT_EQ(feed({33, 33}), strings{});
    EXPECT_EQ(feed({33}), strings{"POWER 33.0 3"});
    // 12 V on a 24 V system is low
    EXPECT_EQ(feed({12, 12, 12, 12, 12}), strings{"POWER_UDS 12.0 8"});
    // The five readings before were enough for the diagnostic range but one short for the
    // application's.
    EXPECT_EQ(feed({12}), strings{"POWER 12.0 1"});
}

// A reading equal to a limit belongs to the range below it: 6.0 is still LOW_RESET and 6.01 is
// LOW. The diagnostic limits do not depend on the system voltage, so 25.5 V is DIAG on the 12 V
// system as well.
TEST_F(Voltage, ThresholdsAreStrictlyGreater)
{
    struct {
        int system;
        double volts;
        int range;
        int uds;
    } cases[] = {
        {12, 6.0, POWER_RANGE_LOW_RESET, POWER_RANGE_DIAG_LOW},
        {12, 6.01, POWER_RANGE_LOW, POWER_RANGE_DIAG_LOW},
        {12, 7.5, POWER_RANGE_LOW, POWER_RANGE_DIAG_LOW},
        {12, 15.5, POWER_RANGE_NORMAL, POWER_RANGE_DIAG_LOW},
        {12, 25.5, POWER_RANGE_HIGH, POWER_RANGE_DIAG},
        {12, 25.6, POWER_RANGE_SUPER_HIGH, POWER_RANGE_DIAG},
        {24, 9.0, POWER_RANGE_LOW_RESET, POWER_RANGE_DIAG_LOW},
        {24, 15.5, POWER_RANGE_LOW, POWER_RANGE_DIAG_LOW},
        {24, 19.3, POWER_RANGE_NORMAL, POWER_RANGE_DIAG_LOW},
        {24, 19.4, POWER_RANGE_NORMAL, POWER_RANGE_DIAG},
        {24, 30.3, POWER_RANGE_NORMAL, POWER_RANGE_DIAG},
        {24, 30.4, POWER_RANGE_NORMAL, POWER_RANGE_DIAG_HIGH},
        {24, 31.6, POWER_RANGE_HIGH, POWER_RANGE_DIAG_HIGH},
        {24, 35.6, POWER_RANGE_SUPER_HIGH, POWER_RANGE_DIAG_HIGH},
    };
    boot(WITH_POWERMANAGER, powermanager_conf(24));
    take();
    module_powermanager *p = pm();
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.system) + " V system, " + std::to_string(c.volts) + " V");
        on_main([&]() {
            // the thresholds are chosen at creation; both sets are tried here
            static const double v12[5] = {0, 6.0, 7.5, 15.5, 25.5};
            static const double v24[5] = {0, 9.0, 15.5, 31.5, 35.5};
            // Entry i is the lower limit of range number i: 13 V exceeds 7.5 but not 15.5, hence
            // range 2. Both tables hold five doubles, so the one size serves for either.
            memcpy(p->ubd_value_range, c.system == 24 ? v24 : v12, sizeof v12);
            // Puts count, current and next range back to their starting values, so that no case
            // profits from the readings of the one before.
            p->r = {0, POWER_RANGE_MAX, POWER_RANGE_MAX};
            p->r_uds = {0, POWER_RANGE_DIAG_MAX, POWER_RANGE_DIAG_MAX};
            // the lowest range would power the box off: only the reading is checked
            for (int i = 0; i < (c.range == POWER_RANGE_LOW_RESET ? 1 : 6); i++)
                voltage(c.volts);
        });
        // `next` is set by the first reading, so it can be checked even where only one was given.
        EXPECT_EQ(p->r.next, c.range);
        // One reading does not settle the diagnostic range, which needs three; for the LOW_RESET
        // cases the candidate is checked instead of the current range.
        EXPECT_EQ(c.range == POWER_RANGE_LOW_RESET ? p->r_uds.next : p->r_uds.current, c.uds);
        take();
    }
    // Logged at creation only; exchanging the limits in the running module does not add a line.
    EXPECT_EQ(rt_log_count("module[powermanager]: supply voltage is [24]"), 1);
}

// ------------------------------------------------------------ creation

class Creation : public PowerBox {};

TEST_F(Creation, PowerHoldLineInOutAndMissing)
{
    // The line in a private tree of plain files: what the module writes is
    // what is read back. An input becomes an output at 1 in one write
    // ("high"): "out" would drive it low first and cut the power hold.
    struct {
        // Matched against POWER_CASE, so these names and the ones the script passes have to agree.
        const char *name;
        const char *direction;  // null: no such line
        const char *value;
        const char *want_direction;
        const char *want_value;
        const char *line;
    } cases[] = {
        {"in", "in", "0", "high", "1", nullptr},
        {"out", "out", "0", "out", "0", "already out"},
        {"missing", nullptr, nullptr, nullptr, nullptr, "gpio get failed"},
    };
    // one case per process: tests/box/test_power_box.sh sets POWER_CASE
    const char *which = getenv("POWER_CASE");
    for (auto &c : cases) {
        if (!which || strcmp(which, c.name) != 0)
            continue;
        // An array and not a pointer to a literal, because mkdtemp() replaces the X's in place.
        char t[] = "/tmp/kxb_gpio.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        std::string root = t;
        std::string gpio_dir = root + "/sys/class/gpio/";
        std::string dir = gpio_dir + "gpio124/";
        ASSERT_EQ(system(("mkdir -p " + gpio_dir).c_str()), 0);
        // For the missing line, a directory takes the place of the export file: opening it for
        // writing fails even for root, whom permission bits would not stop.
        if (c.direction) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            write_file(dir + "direction", c.direction);
            write_file(dir + "value", c.value);
        } else {
            // no line, and an export that cannot be written
            ASSERT_EQ(mkdir((gpio_dir + "export").c_str(), 0755), 0);
        }
        // Has to come before boot(), because the module sets up the line while it is being
        // created.
        gpio_set_sysfs_root(root.c_str());
        boot(WITH_POWERMANAGER, powermanager_conf(12));
        if (c.want_direction) {
            // A plain file keeps the word written to it, so "high" itself is read back. A line
            // that is already an output must keep both its direction and its value, here 0.
            EXPECT_EQ(read_file(dir + "direction"), c.want_direction);
            EXPECT_EQ(read_file(dir + "value"), c.want_value);
        }
        if (c.line) {
            EXPECT_EQ(rt_log_count(c.line), 1);
        }
        EXPECT_EQ(rt_log_count("already out"), c.line && !strcmp(c.line, "already out") ? 1 : 0);
        // Only the selected case runs in this process; getting past the loop means that no name
        // matched.
        return;
    }
    GTEST_SKIP() << "POWER_CASE names no case";
}

// Names in the list are matched without regard to case and logged in lower case. Each known name
// is logged even if its file is absent, as for the UART; "bogus" is not logged. That makes three
// lines.
TEST_F(Creation, WakeUpSourcesAnyCaseUnknownAndMissingFiles)
{
    const char *files[] = {
        "/sys/class/tty/ttymxc0/power/wakeup",
        "/sys/bus/platform/drivers/flexcan/2090000.can/power/wakeup",
        "/sys/bus/platform/drivers/flexcan/2094000.can/power/wakeup",
        "/sys/class/rtc/rtc0/device/power/wakeup",
    };
    // All start as "disabled", so an "enabled" found later can only have been written by the
    // module.
    for (const char *f : files)
        write_file(f, "disabled");
    // the UART's file is missing: skipped without a word
    ASSERT_EQ(unlink(files[0]), 0);
    boot(WITH_POWERMANAGER,
         powermanager_conf(12, "<key name=\"wakesrc\">UART,Rtc,bogus,can1</key>"));
    // The module must not create the missing file by writing to it.
    EXPECT_FALSE(box::inside() && access(files[0], F_OK) == 0);
    // "can1" selects the second controller's file only; this one is not in the list and keeps its
    // text.
    EXPECT_EQ(read_file(files[1]), "disabled");
    EXPECT_EQ(read_file(files[2]), "enabled");
    EXPECT_EQ(read_file(files[3]), "enabled");
    EXPECT_EQ(rt_log_count("module[powermanager]: set [uart] as wake up source"), 1);
    EXPECT_EQ(rt_log_count("module[powermanager]: set [rtc] as wake up source"), 1);
    EXPECT_EQ(rt_log_count("module[powermanager]: set [can1] as wake up source"), 1);
    EXPECT_EQ(rt_log_count("as wake up source"), 3);
    EXPECT_EQ(rt_log_count("module[powermanager]: supply voltage is [12]"), 1);
}

// ------------------------------------------------------------ suspend

class Suspend : public PowerBox {
protected:
    void SetUp() override
    {
        PowerBox::SetUp();
        if (IsSkipped())
            return;
        // The starting text differs from "mem", so reading exactly "mem" later shows that a
        // suspend step wrote the file.
        write_file(POWER_STATE, "freeze mem");
        // The result is ignored, as the directory may already exist.
        mkdir("/data/update", 0755);
        answer(DEV_CAN, ECHO);
        answer(DEV_RADIO, ECHO);
    }
    // Counts suspend steps by the line each of them logs, from the start of the process.
    int steps() { return rt_log_count("module[powermanager]: powermode off, enter suspend.."); }
    uint32_t status()
    {
        uint32_t s = 0;
        EXPECT_TRUE(rt_run_on(main_loop(), [&]() { s = pm()->dev.status; }));
        return s;
    }
};

// A suspend step needs power mode off, no holder and no device still reported on. The test lifts
// these conditions one by one, then checks the alarm, the 2 s cycle and the two ways of leaving
// it.
TEST_F(Suspend, CyclesWithTheWakeAlarmAndGrace)
{
    boot(WITH_POWERMANAGER, powermanager_conf(12, "<key name=\"period\">30</key>"));
    take();
    // none while CAN is held, nor while it is reported on
    on_main([]() {
        get(DEV_CAN, "appsys");
        powermode(0);
    });
    EXPECT_EQ(steps(), 0);
    answer(DEV_CAN, SILENT);
    // With CAN silent the off command stays unanswered: no holder is left, but the device still
    // counts as on, and that alone holds the suspend back.
    on_main([]() { put(DEV_CAN, "appsys"); });
    EXPECT_EQ(steps(), 0);
    EXPECT_EQ(status(), 1u << DEV_ST_CAN);
    take();
    rtc_time before{};
    ASSERT_TRUE(rtc_read(&before, nullptr));
    // This report clears the last obstacle, and the step runs inside the post. The RTC readings
    // before and after it therefore enclose the time the alarm was computed from.
    on_main([]() { post_dev_st(DEV_CAN, 0); });
    rtc_time after{};
    rtc_wkalrm alarm{};
    ASSERT_TRUE(rtc_read(&after, &alarm));
    EXPECT_EQ(steps(), 1);
    EXPECT_EQ(rt_log_count("module[powermanager]: receive device status, try suspend"), 1);
    EXPECT_EQ(read_file(POWER_STATE), "mem");
    EXPECT_EQ(take(), (strings{"ST 4 0", "RESUME"}));
    // the alarm: period seconds after the step's RTC time, its interrupt off
    long at = rtc_seconds(alarm.time);
    EXPECT_GE(at, rtc_seconds(before) + 30);
    EXPECT_LE(at, rtc_seconds(after) + 30);
    EXPECT_EQ(alarm.enabled, 0);
    // a step every 2 s while nothing asks for a device
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rt_wait_until([this]() { return steps() >= 3; }, 60));
    // From step 1 to step 3 there are two waits of 2 s. The limit is 100 ms lower because t0 is
    // taken a little after step 1.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3900));
    // a request in the grace interrupts the cycle
    int n = steps();
    // The RESUME of step 2 is already recorded, so this returns at once and the request below
    // falls into the wait after the latest step.
    ASSERT_TRUE(rt_wait_until([&]() { return take().size() > 0; }, 20));  // a RESUME
    on_main([]() { get(DEV_MCU2, "mcuinteract"); });
    ASSERT_TRUE(rt_wait_log("sleep interrupted", 20));
    EXPECT_EQ(steps(), n);
    // released: the step runs from the next report
    on_main([]() {
        put(DEV_MCU2, "mcuinteract");
        // Releasing MCU2 sends no command and so brings no answer; this report is what starts the
        // step.
        post_dev_st(DEV_MCU2, 0);
    });
    EXPECT_EQ(steps(), n + 1);
    // power mode on ends the cycle
    on_main([]() { powermode(1); });
    int m = steps();
    // Longer than the 2 s between steps, so a cycle still running would show one more.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(steps(), m);
}

// Neither failure stops a step from finishing with RESUME or the next one from following. The
// first step runs without RTC and state file, the second with only the RTC missing, the third with
// both available.
TEST_F(Suspend, RtcHeldByAnotherAndNoStateFile)
{
    // the RTC takes one opener at a time: held here, every use of it fails
    int held = open("/dev/rtc0", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    ASSERT_EQ(rename(POWER_STATE, "/sys/power/state.away"), 0);
    boot(WITH_POWERMANAGER, powermanager_conf(12));
    take();
    on_main([]() { powermode(0); });
    EXPECT_EQ(rt_log_count("module[powermanager]: read rtc time fail"), 1);
    EXPECT_EQ(rt_log_count("module[powermanager]: failed to open power state file. "
                           "[No such file or directory]"), 1);
    // Without the state file the step does not get as far as the alarm interrupt.
    EXPECT_EQ(rt_log_count("disable rtc alarm interrupt fail"), 0);
    EXPECT_EQ(take(), (strings{"POWERMODE 0", "RESUME"}));
    // the cycle goes on: the next step writes "mem" and fails only the RTC
    ASSERT_EQ(rename("/sys/power/state.away", POWER_STATE), 0);
    ASSERT_TRUE(rt_wait_log("module powermanager: disable rtc alarm interrupt fail", 30));
    EXPECT_EQ(read_file(POWER_STATE), "mem");
    EXPECT_EQ(rt_log_count("module[powermanager]: read rtc time fail"), 2);
    // Released after the second step, so the third can open the RTC and adds no failure line.
    close(held);
    int fails = rt_log_count("rtc time fail");
    ASSERT_TRUE(rt_wait_until([this]() { return steps() >= 3; }, 30));
    EXPECT_EQ(rt_log_count("rtc time fail"), fails);
}

// A range already settled posts nothing when it is read again. That the same 13.0 V is announced
// anew, after three and six readings, shows that the resume cleared both ranges and their counts.
TEST_F(Suspend, RangesForgottenAfterAResume)
{
    boot(WITH_POWERMANAGER, powermanager_conf(12));
    take();
    auto feed = [this](int n) {
        on_main([n]() {
            for (int i = 0; i < n; i++)
                voltage(13.0);
        });
        return take();
    };
    EXPECT_EQ(feed(6), (strings{"POWER_UDS 13.0 8", "POWER 13.0 2"}));
    on_main([]() { powermode(0); });
    EXPECT_EQ(take(), (strings{"POWERMODE 0", "RESUME"}));
    on_main([]() { powermode(1); });
    EXPECT_EQ(take(), strings{"POWERMODE 1"});
    EXPECT_EQ(feed(5), strings{"POWER_UDS 13.0 8"});
    EXPECT_EQ(feed(1), strings{"POWER 13.0 2"});
}

// The clock periods: the shutdown delay (48 h) and the modem's reset period
// (4 h) against the guest's own clock, moved between two steps.
class Clock : public Suspend {
protected:
    // The first step gives the starting point for the elapsed times, so the clock may be moved
    // only after it.
    void first_step()
    {
        boot(WITH_POWERMANAGER, powermanager_conf(12));
        on_main([]() { powermode(0); });
        ASSERT_EQ(steps(), 1);
        take();
    }
    // the next step, 2 s after the first
    void next_step()
    {
        // This line is logged once per step, whether the step suspends or not, so it also marks
        // steps that end in a shutdown or a modem reset, where steps() does not grow.
        ASSERT_TRUE(rt_wait_until([this]() { return rt_log_count("sd_delay = ") >= 2; }, 30));
        settle();
    }
};

TEST_F(Clock, PastTheShutdownDelayShutsDown)
{
    // CAN never reported on: the final power-off is not reached here
    answer(DEV_CAN, SILENT);
    first_step();
    // One minute past the limit: 172800 + 60 = 172860 s.
    shift_clock(48 * 3600 + 60);
    next_step();
    EXPECT_EQ(rt_log_count("module[powermanager]: shuting down.."), 1);
    // The elapsed time also contains the real wait between the steps. Checking only the digits
    // 1728 allows for anything from 172860 to 172899 s.
    EXPECT_EQ(rt_log_count("sd_delay = 172800s, elapsed = 1728"), 1);
    // the modem told; CAN switched on uncounted (its owner is silent here)
    EXPECT_EQ(take(), (strings{"SHUTDOWN 0", "CTRL 4 1"}));
    // The shutdown takes the place of the suspend, so no second step line is logged.
    EXPECT_EQ(steps(), 1);
    EXPECT_EQ(dev_status_field(status(), DEV_ST_CAN_CNT, 4), 0u);
    // The guest's clock outlives this process, so the jump is taken back for the cases that
    // follow.
    shift_clock(-(48 * 3600 + 60));
}

TEST_F(Clock, TimeSyncOfTheSameStepOrAClockSetBackSuspends)
{
    first_step();
    shift_clock(48 * 3600 + 60);
    on_main([]() {
        event_app_time_sync e{};
        e.raw_time = time(nullptr);
        // The same amount as the jump, which lets the module leave it out of the elapsed time; the
        // step then suspends instead of shutting down.
        e.diff = 48 * 3600 + 60;
        event_post<EVENT_APP_TIME_SYNC>(e);
    });
    next_step();
    EXPECT_EQ(steps(), 2);
    // set back two hours, without a time sync: the elapsed time counts as none
    shift_clock(-(48 * 3600 + 60) - 7200);
    ASSERT_TRUE(rt_wait_until([this]() { return rt_log_count("sd_delay = ") >= 3; }, 30));
    settle();
    EXPECT_EQ(steps(), 3);
    EXPECT_EQ(rt_log_count("elapsed = 0s"), 2);
    EXPECT_EQ(rt_log_count("shuting down"), 0);
    // The shifts of this test now add up to zero: 172860 - 172860 - 7200 + 7200.
    shift_clock(7200);
}

TEST_F(Clock, ModemAsleepPastItsPeriodResetsCfunFirst)
{
    first_step();
    // 14460 s is past the modem's 4 h but far below the 48 h of the shutdown, so only the modem's
    // rule applies.
    shift_clock(4 * 3600 + 60);
    next_step();
    EXPECT_EQ(rt_log_count("modem has slept for 8 hours, reset cfun"), 1);
    EXPECT_EQ(take(), strings{"RESET_CFUN"});
    // The reset comes instead of the suspend; the step is put off until the modem has reported
    // itself asleep.
    EXPECT_EQ(steps(), 1);
    // the modem daemon reports its radio started, is told to sleep, and
    // reports it asleep: the step starts again and suspends
    on_main([]() { post_dev_st(DEV_RADIO, RILD_ON); });
    EXPECT_EQ(take(), (strings{"ST 0 1", "CTRL 0 0", "ST 0 0", "RESUME"}));
    EXPECT_EQ(steps(), 2);
    shift_clock(-(4 * 3600 + 60));
}

}  // namespace
