// The update display on the phone app in-process: the OTA client's calls are
// handed to the display's handler, the app's polls to "/rest/ota"'s handler,
// the polls' answers caught by the answer hook and the events recorded.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "hmi_events.h"
#include "base/octstr.h"
#include "local/http_server/http_server.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"

namespace {

// One catch of the answer hook. The text is copied, so it outlives the pointer the display passes;
// that pointer must not be null, since a std::string is built from it.
struct answer {
    int conn;
    int result;
    std::string json;
};
std::vector<answer> g_answers;

void hook(int conn, int result, const char *json)
{
    g_answers.push_back({conn, result, json});
}

// SetUp subscribes record to these ids. A test that counts another id has to add it here first.
const int recorded[] = {EVENT_PROC_HU_RET, EVENT_PROC_HU_VERSION_RET, EVENT_PROC_OTA_REPORT,
                        EVENT_PROC_OTA_HMI_APP_STATUS};

// Calls, polls and timer runs are made straight from the test's thread with no wait before the
// checks, so answers and posted events must have reached g_answers and g_posted by the time a
// handler returns.
class Ota : public ::testing::Test {
protected:
    proc_http_server *s = nullptr;
    std::string dir;
    // A member, so that the pointer given to http_ota_set_file_dir stays valid until TearDown
    // takes it back.
    std::string dir_slash;
    // Raised before each poll, so every poll comes from a connection number new to the test; the
    // first is 101.
    int serial = 100;

    void SetUp() override
    {
        rt_capture_log();
        rtu_register_sys_evops();
        event_catalogue_register();
        proc_module_http_server_register();
        rt_setup_config("main", 0);
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        rtu_module *m = rtu_module_create("http-server", "httpServer", "main");
        ASSERT_TRUE(m && m->proc);
        ASSERT_EQ(0, rtu_module_prepare(m));
        s = static_cast<proc_http_server *>(m->proc);
        for (int id : recorded)
            event_register(id, record, nullptr);
        sys_state.store(SYS_STATE_RUN);
        http_ota_set_answer_hook(hook);
        // mkdtemp writes the name over the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/http_ota_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        dir_slash = dir + "/";
        http_ota_set_file_dir(dir_slash.c_str());
        // Both vectors are global and outlive a test; clearing them here also drops what the steps
        // above posted.
        g_answers.clear();
        g_posted.clear();
        // the head unit is gone: the app's
        http_ota_hu_status(0);
    }
    void TearDown() override
    {
        http_ota_set_answer_hook(nullptr);
        http_ota_set_file_dir(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Makes one control call and returns the result from its EVENT_PROC_HU_RET, which must come
    // exactly once. Otherwise the return is 1000000 plus the number of answers: 1000000 for none,
    // 1000002 for two. Such a value matches no real result, so a plain EXPECT_EQ checks the count
    // too.
    int call(int api, int index = 0, const char *text = nullptr, int value = 0)
    {
        event_proc_hu_ctrl e{};
        e.API_index = api;
        e.index = index;
        e.value = value;
        // No text and an empty text are different inputs: the first leaves os null, the second
        // makes an empty string, which call 9 treats in its own way.
        e.os = text ? octstr_str_create(text) : nullptr;
        http_ota_ctrl_handler(&e);
        octstr_destroy(e.os);
        int result = 1000000;
        int n = 0;
        for (const posted &p : g_posted)
            if (p.id == EVENT_PROC_HU_RET) {
                result = p.ints[2];
                n++;
            }
        // Drops the answers just counted so that the next call sees its own alone; other events
        // stay for count.
        std::erase_if(g_posted, [](const posted &p) { return p.id == EVENT_PROC_HU_RET; });
        return n == 1 ? result : 1000000 + n;
    }
    // a poll; its answer's "data" (or empty when held)
    std::string poll(const char *screen, int button, int delay = -1)
    {
        // The screen text goes in unescaped, so it may hold no quote or backslash.
        std::string j = std::string("{\"ScreenNum\":\"") + screen + "\",\"ControlButton\":" + std::to_string(button);
        if (delay >= 0)
            j += ",\"Delay\":" + std::to_string(delay);
        j += "}";
        cJSON *d = cJSON_Parse(j.c_str());
        // A poll is known to be held when the handler adds nothing to g_answers; back() is then an
        // older poll's answer and must not be returned.
        size_t before = g_answers.size();
        int conn = ++serial;
        ota_handler(conn, d);
        cJSON_Delete(d);
        if (g_answers.size() == before)
            return "";
        return g_answers.back().json;
    }
    // a poll the display cannot read: answered 102 with result 4 at once
    void expect_unreadable(const char *json)
    {
        cJSON *d = cJSON_Parse(json);
        size_t before = g_answers.size();
        ota_handler(++serial, d);
        cJSON_Delete(d);
        // ASSERT leaves this helper only, so the caller's loop goes on with its next row; it also
        // keeps back() off an empty vector.
        ASSERT_GT(g_answers.size(), before) << json;
        EXPECT_EQ(102, g_answers.back().result) << json;
        EXPECT_EQ("{\"Result\":4,\"ScreenNum\":\"0000\"}", g_answers.back().json) << json;
    }
    std::string held()
    {
        return g_answers.empty() ? "" : g_answers.back().json;
    }
    int count(int id)
    {
        int n = 0;
        for (const posted &p : g_posted)
            n += p.id == id;
        return n;
    }
};

// The steps share one display and build on each other: a call moved or added changes what later
// polls and call 13 return.
TEST_F(Ota, ASessionFromAnnouncementToEnd)
{
    // the display taken by the app
    EXPECT_EQ(0, call(7, 0));
    ASSERT_EQ(1, count(EVENT_PROC_OTA_HMI_APP_STATUS));
    EXPECT_EQ(1, s->ota_hmi.app_in_operation);
    EXPECT_EQ(0, call(11, 1, nullptr, 5));
    // With an empty text, call 9 adds to the list the value that call 11 set last: the 5 above
    // comes back as ECUID 5 on screen 0100.
    EXPECT_EQ(0, call(9, 3, ""));
    EXPECT_EQ(0, call(9, 4, "V2.0"));
    EXPECT_EQ(0, call(7, 19, "3"));
    ASSERT_EQ(1, count(EVENT_PROC_OTA_REPORT));
    // the first poll is held until readOption
    EXPECT_EQ("", poll("0", 0));
    EXPECT_EQ(1, s->ota_hmi.ota_under_process);
    // Taken before call 13 to show that this call releases the held poll, with exactly one answer.
    size_t n = g_answers.size();
    EXPECT_EQ(0, call(13));
    ASSERT_EQ(n + 1, g_answers.size());
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0100\",\"data\":{\"PackageNum\":3,\"UpdateInfo\":[{\"ECUID\":\"5\"}],"
              "\"UpdateVersion\":[{\"VersionID\":\"V2.0\"}]}}",
              held());
    // the driver says next on 0100: held, the description screen follows sendFile
    FILE *f = fopen((dir + "/d.scr2").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("new brakes", f);
    fclose(f);
    EXPECT_EQ("", poll("0100", 2));
    // Call 13 hands over the driver's choice. For button 2 it is 2000 plus the leading part of the
    // screen number: 0100 gives 2001, 0200 gives 2002, 0900 gives 2009. With no choice waiting it
    // is 0.
    EXPECT_EQ(2001, call(13));
    EXPECT_EQ(0, call(7, 5));
    EXPECT_EQ(0, call(2, 0, "d.scr2"));
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0200\",\"data\":{\"UpdateContent\":\"new brakes\"}}", held());
    // 0400 with its time; next on it: 2004 once
    EXPECT_EQ(0, call(7, 8));
    EXPECT_EQ("", poll("0200", 2));
    EXPECT_EQ(2002, call(13));
    EXPECT_EQ(0, call(7, 4, "30"));
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0400\",\"data\":{\"NeedTime\":\"30\"}}", held());
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0000\"}", poll("0500", 2));  // not shown
    EXPECT_EQ("", poll("0400", 2));
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0000\"}", poll("0400", 2));  // a second choice: ignored
    EXPECT_EQ(2004, call(13));
    EXPECT_EQ(0, call(13));
    // progress on 0702
    EXPECT_EQ(-9999, call(7, 13, "40"));
    // The same progress report was refused a line ago; it is taken once this call and an ECU
    // number from call 11 have gone before.
    EXPECT_EQ(0, call(7, 12));
    EXPECT_EQ(0, call(11, 1, nullptr, 7));
    EXPECT_EQ(0, call(7, 13, "40"));
    EXPECT_EQ(-9999, call(7, 13, "50"));  // not right after the ECU
    EXPECT_EQ(0, call(11, 1, nullptr, 9));
    EXPECT_EQ(0, call(7, 13, "100"));
    // Answers the 0400 poll held since the driver's choice. ECUs with reported progress come
    // first, 7 and 9; then 5, known from the announcement alone, with 0 percent.
    EXPECT_EQ(0, call(10, 3));
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0702\",\"data\":{\"UpdateSchedule\":[{\"ECUID\":\"7\",\"PERCENT\":\"40\"},"
              "{\"ECUID\":\"9\",\"PERCENT\":\"100\"},{\"ECUID\":\"5\",\"PERCENT\":\"0\"}]}}",
              held());
    // the end: success; the app is told to power off
    EXPECT_EQ(-1, call(5));
    EXPECT_EQ(0, call(7, 14));
    EXPECT_EQ(0, s->ota_hmi.ota_under_process);
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0900\"}", poll("0702", 0 + 2));
    EXPECT_EQ("{\"Result\":3,\"ScreenNum\":\"0900\"}", poll("0900", 2));
    EXPECT_EQ(2009, call(13));
    EXPECT_EQ(0, s->ota_hmi.cur_switch_condition.current_screen);  // reset
}

// The rows run in order on one display. Call 9 on list 3 with an empty text fails here because
// each call 11 before it was refused, so there is no ECU number to add.
TEST_F(Ota, CallsAnsweredOnceAndRefusals)
{
    struct row {
        int api, index;
        const char *text;
        int value, result;
    } rows[] = {
        {3, 0, nullptr, 0, -1},        {4, 0, nullptr, 0, -1},        {6, 0, nullptr, 0, -1},
        {7, 21, nullptr, 0, -200},     {7, -1, nullptr, 0, -200},     {7, 3, "Nothing", 0, -9999},
        {7, 3, "Unknown ECU", 0, -9999}, {7, 3, "EMS", 0, 0},          {7, 19, "99999999999", 0, -9999},
        {8, 5, nullptr, 0, -203},      {10, 0, nullptr, 0, -203},     {10, 4, nullptr, 0, 0},
        {11, 1, nullptr, 42, -202},    {11, 2, nullptr, 9, -202},     {11, 3, nullptr, 0, -201},
        {9, 3, "", 0, -9999},          {12, 0, nullptr, 0, 0},        {2, 0, "a/b", 0, -100},
        {2, 0, "..", 0, -100},         {2, 0, "", 0, -100},           {2, 0, "missing", 0, -100},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.result, call(r.api, r.index, r.text, r.value)) << r.api << " " << r.index;
    call(1);
    // call has erased the result events, so the version event is the last one left for back().
    ASSERT_EQ(1, count(EVENT_PROC_HU_VERSION_RET));
    EXPECT_EQ("MOBILE_APP", g_posted.back().text);
    // the description file: 64 KiB, one byte more, a FIFO, a directory, another name
    std::string big(65536, 'a');
    FILE *f = fopen((dir + "/ok.scr2").c_str(), "w");
    fwrite(big.data(), 1, big.size(), f);
    fclose(f);
    f = fopen((dir + "/big.scr2").c_str(), "w");
    fwrite(big.data(), 1, big.size(), f);
    fputc('b', f);
    fclose(f);
    // Opening a FIFO for reading normally blocks until a writer comes; a display that did so would
    // hang the test here.
    ASSERT_EQ(0, mkfifo((dir + "/fifo.scr2").c_str(), 0600));
    ASSERT_EQ(0, mkdir((dir + "/dir.scr2").c_str(), 0700));
    f = fopen((dir + "/pkg.bin").c_str(), "w");
    fclose(f);
    f = fopen((dir + "/empty.scr2").c_str(), "w");
    fclose(f);
    EXPECT_EQ(0, call(2, 0, "ok.scr2"));
    // 65536 bytes is the largest description taken; big.scr2 with 65537 is refused as a whole, not
    // cut.
    EXPECT_EQ(65536, octstr_len(s->ota_hmi.description_content));
    EXPECT_EQ(-9999, call(2, 0, "big.scr2"));
    EXPECT_EQ(-9999, call(2, 0, "fifo.scr2"));
    EXPECT_EQ(-9999, call(2, 0, "dir.scr2"));
    EXPECT_EQ(-9999, call(2, 0, "pkg.bin"));
    EXPECT_EQ(-9999, call(2, 0, "empty.scr2"));
    // lists: the app keeps version texts up to 255 bytes
    std::string v255(255, 'v'), v256(256, 'v');
    EXPECT_EQ(0, call(9, 4, v255.c_str()));
    EXPECT_EQ(-204, call(9, 4, v256.c_str()));
    // The 255-byte text is already in the list and the 256-byte one was refused, so these five
    // make six entries, the most it takes. Call 8 then empties it.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(0, call(9, 4, "x"));
    EXPECT_EQ(-205, call(9, 4, "x"));
    EXPECT_EQ(0, call(8, 4));
    EXPECT_EQ(0, call(9, 4, "x"));
    // the head unit holds the display: calls are not the app's
    http_ota_hu_status(1);
    s->ota_hmi.app_in_operation = 0;
    // 1000000 means no result event at all: the call is passed over in silence, not refused.
    EXPECT_EQ(1000000, call(12));
}

TEST_F(Ota, PollsOfEveryKind)
{
    // no update announced
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0000\"}", poll("0", 0));
    // unreadable polls
    const char *bad[] = {"{\"ControlButton\":0}", "{\"ScreenNum\":\"12345\",\"ControlButton\":0}",
                         "{\"ScreenNum\":\"zz\",\"ControlButton\":0}", "{\"ScreenNum\":\"0\",\"ControlButton\":1.5}",
                         "{\"ScreenNum\":\"0\",\"ControlButton\":0,\"Delay\":\"x\"}", "{\"ScreenNum\":3,\"ControlButton\":0}"};
    for (const char *b : bad)
        expect_unreadable(b);
    // the head unit holds the display
    http_ota_hu_status(1);
    EXPECT_EQ("{\"Result\":2,\"ScreenNum\":\"0302\"}", poll("302", 0));
    http_ota_hu_status(0);
    // another user while an update is under way
    call(7, 19, "1");
    EXPECT_EQ("", poll("0", 0));
    // Comes from another connection number while the first poll is still held, hence Result 2 at
    // once.
    EXPECT_EQ("{\"Result\":2,\"ScreenNum\":\"0000\"}", poll("0", 0));
    // a held poll is let go when a newer one is held
    call(13);
    EXPECT_EQ(0, call(7, 9));
    call(13);
    EXPECT_EQ("", poll("0100", 2));
    // the delay choice on screen 6: list 1 shown
    call(8, 1);
    call(9, 1, "3");
    call(9, 1, "6");
    EXPECT_EQ(2001, call(13));
    EXPECT_EQ(0, call(10, 1));
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0600\",\"data\":{\"DelayTime\":[{\"DTID\":\"3\"},{\"DTID\":\"6\"}]}}",
              held());
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0000\"}", poll("0600", 5, 0));  // no delay: ignored
    // 6 is one of the two delays offered. Choosing it ends the update, and call 13 then returns
    // the delay itself, without the 2000 added for button 2.
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0600\"}", poll("0600", 5, 6));
    EXPECT_EQ(0, s->ota_hmi.ota_under_process);
    EXPECT_EQ(6, call(13));
    // the heartbeat lapses with no update: the display goes back
    g_posted.clear();
    ota_hmi_timer_handler(s);
    ASSERT_EQ(1, count(EVENT_PROC_OTA_HMI_APP_STATUS));
    EXPECT_EQ(0, g_posted.back().ints[0]);
    EXPECT_EQ(0, s->ota_hmi.app_in_operation);
}

TEST_F(Ota, PollNumbersOutsideTheIntRangeAreUnreadable)
{
    // cJSON keeps numbers as doubles, so these parse; converting them to int unchecked would be
    // undefined. 2147483648 and -2147483649 lie one step outside the range.
    const char *bad[] = {"{\"ScreenNum\":\"0\",\"ControlButton\":1e300}",
                         "{\"ScreenNum\":\"0\",\"ControlButton\":-1e300}",
                         "{\"ScreenNum\":\"0\",\"ControlButton\":2147483648}",
                         "{\"ScreenNum\":\"0\",\"ControlButton\":-2147483649}",
                         "{\"ScreenNum\":\"600\",\"ControlButton\":5,\"Delay\":1e300}",
                         "{\"ScreenNum\":\"600\",\"ControlButton\":5,\"Delay\":-3e10}"};
    for (const char *b : bad)
        expect_unreadable(b);
    // the ends of the range still read
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0000\"}", poll("0", 2147483647));
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would have
    // a wider type.
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0000\"}", poll("0", -2147483647 - 1));
}

TEST_F(Ota, UnsafeConditionsStayForced)
{
    call(7, 0);
    call(7, 19, "2");
    poll("0", 0);
    call(13);
    g_answers.clear();
    EXPECT_EQ("", poll("0100", 2));
    EXPECT_EQ(2001, call(13));
    EXPECT_EQ(0, call(7, 2));
    EXPECT_EQ(0, call(11, 2, nullptr, 4));
    EXPECT_EQ(0, call(9, 2, ""));
    EXPECT_EQ(0, call(10, 2));
    EXPECT_EQ("{\"Result\":0,\"ScreenNum\":\"0300\",\"data\":{\"VehicleStatus\":\"01\",\"UnsafeCondition\":"
              "[{\"UNSAFEID\":\"4\"}]}}",
              held());
    // every later heartbeat-less poll gets it again while forced
    std::string first = held();
    // first was copied beforehand because held() now gives this newer answer. The poll is answered
    // at once, where an ordinary one would be held.
    EXPECT_EQ(first, poll("0300", 255));
    EXPECT_EQ(1, s->ota_hmi.option);  // 255 on screen 3
}

}  // namespace
