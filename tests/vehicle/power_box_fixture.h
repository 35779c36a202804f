#pragma once
// The power modules in-process, on a real loop "main": the fixture boots the
// framework with the modules a test names and records, in order, every event
// of theirs that loop "main" sees. A device owner on loop "main" answers the
// control events inside the posting handler, as the CAN and GNSS managers do.
// Creating the modules writes /sys/class/gpio and wake-up files and opens
// /dev/rtc0: these programs run only in the test box, one process per case.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "../base/utils_box.h"
#include "../runtime/support_rt.h"
#include "base/config_manager.h"
#include "base/octstr.h"
#include "runtime/event_catalogue.h"
#include "vehicle/power/powermanager.h"
#include "vehicle/power/powermode.h"

namespace powerbox {

enum answer { SILENT, ECHO, FIXED, ONCE };

struct owner_mode {
    answer how = SILENT;
    int value = 0;
};

inline std::mutex &mu()
{
    static std::mutex m;
    return m;
}
inline std::vector<std::string> &seen()
{
    static std::vector<std::string> v;
    return v;
}
inline owner_mode *owners()
{
    static owner_mode o[8];
    return o;
}

inline void note(const std::string &s)
{
    std::lock_guard<std::mutex> g(mu());
    seen().push_back(s);
}

inline std::string fmt(const char *f, int a, int b)
{
    char buf[96];
    snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

inline void post_dev_st(int type, int on)
{
    event_app_dev_ctrl e{};
    e.type = static_cast<dev_type>(type);
    e.on = on;
    event_post<EVENT_APP_DEV_ST>(e);
}

inline void on_ctrl(event_app_dev_ctrl *e, void *)
{
    note(fmt("CTRL %d %d", e->type, e->on));
    if (e->type < 0 || e->type >= 8)
        return;
    owner_mode &o = owners()[e->type];
    switch (o.how) {
    case SILENT:
        break;
    case ECHO:
        post_dev_st(e->type, e->on);
        break;
    case FIXED:
        post_dev_st(e->type, o.value);
        break;
    case ONCE:
        o.how = ECHO;
        post_dev_st(e->type, o.value);
        break;
    }
}

inline void on_st(event_app_dev_ctrl *e, void *) { note(fmt("ST %d %d", e->type, e->on)); }
inline void on_get(event_app_dev *e, void *)
{
    note(fmt("GET %d", e->type, 0) + " " + octstr_get_cstr(e->name));
}
inline void on_put(event_app_dev *e, void *)
{
    note(fmt("PUT %d", e->type, 0) + " " + octstr_get_cstr(e->name));
}
inline void on_mode(event_app_powermode *e, void *) { note(fmt("POWERMODE %d", e->on, 0)); }
inline void on_power(event_app_power *e, void *)
{
    char b[64];
    snprintf(b, sizeof b, "POWER %.1f %d", e->value, e->range);
    note(b);
}
inline void on_power_uds(event_app_power *e, void *)
{
    char b[64];
    snprintf(b, sizeof b, "POWER_UDS %.1f %d", e->value, e->range);
    note(b);
}
inline void on_bare(event *e, void *)
{
    switch (e->name) {
    case EVENT_APP_RESUME: note("RESUME"); break;
    case EVENT_APP_RESET_CFUN: note("RESET_CFUN"); break;
    case EVENT_APP_ENABLE_MCU2_SEND: note("ENABLE_MCU2_SEND"); break;
    case EVENT_APP_STARTUP: note("STARTUP"); break;
    default: break;
    }
}
inline void on_shutdown(event_app_shutdown *e, void *) { note(fmt("SHUTDOWN %d", e->dev, 0)); }

// Which modules a case creates.
enum { WITH_POWERMANAGER = 1, WITH_POWERMODE = 2, WITH_APPSYS = 4 };

class PowerBox : public ::testing::Test {
protected:
    // conf: the keys of the main file (XML inside "config").
    void boot(int which, const std::string &conf)
    {
        booted_ = true;
        rt_capture_log();
        rtu_register_sys_evops();
        event_catalogue_register();
        rt_setup_config("main", 0, nullptr, conf.c_str());
        rtu_create_loops();
        // before the modules: each event is noted before what it causes
        event_subscribe<EVENT_APP_DEV_CTRL, on_ctrl>(nullptr);
        event_subscribe<EVENT_APP_DEV_ST, on_st>(nullptr);
        event_subscribe<EVENT_APP_DEV_GET, on_get>(nullptr);
        event_subscribe<EVENT_APP_DEV_PUT, on_put>(nullptr);
        event_subscribe<EVENT_APP_POWERMODE, on_mode>(nullptr);
        event_subscribe<EVENT_APP_POWER, on_power>(nullptr);
        event_subscribe<EVENT_APP_POWER_UDS, on_power_uds>(nullptr);
        event_subscribe<EVENT_APP_SHUTDOWN, on_shutdown>(nullptr);
        event_register(EVENT_APP_RESUME, on_bare, nullptr);
        event_register(EVENT_APP_RESET_CFUN, on_bare, nullptr);
        event_register(EVENT_APP_ENABLE_MCU2_SEND, on_bare, nullptr);
        event_register(EVENT_APP_STARTUP, on_bare, nullptr);
        if (which & WITH_POWERMANAGER)
            module_powermanager_register();
        if (which & WITH_POWERMODE)
            module_powermode_register();
        if (which & WITH_APPSYS)
            module_appsys_register();
        module_startup();
        rtu_load_modules();
        do_pendings();
        rtu_prepare_modules();
        event_add_redo();
        rt_start_loops_no_watchdog();
        settle();
    }

    void SetUp() override { SKIP_OUTSIDE_THE_BOX(); }
    // Stops loop "main" before the process ends, so that no handler or timer
    // of it runs while the test's statics are destroyed; a failing case
    // shows the end of what the modules logged.
    void TearDown() override
    {
        if (booted_) {
            rtu_destroy_all_loop();
            EXPECT_TRUE(rt_wait_until([]() { return !loop_thread_alive(); }, 20));
        }
        if (!HasFailure())
            return;
        std::string t = rt_log_text();
        t = t.substr(t.size() > 20000 ? t.size() - 20000 : 0);
        printf("---- log\n");
        fwrite(t.data(), 1, t.size(), stdout);
        fflush(stdout);
    }

    rtu_loop *main_loop() { return rt_loop("main"); }

    // A thread named after loop "main" still runs.
    static bool loop_thread_alive()
    {
        DIR *d = opendir("/proc/self/task");
        bool alive = false;
        while (dirent *t = d ? readdir(d) : nullptr) {
            std::ifstream f(std::string("/proc/self/task/") + t->d_name + "/comm");
            std::string name;
            alive |= std::getline(f, name) && name == "main";
        }
        if (d)
            closedir(d);
        return alive;
    }
    bool booted_ = false;

    // Runs fn on loop "main", then lets what it queued or armed for the next
    // iteration (0 ms timers) run too.
    void on_main(const std::function<void()> &fn)
    {
        ASSERT_TRUE(rt_run_on(main_loop(), fn));
        settle();
    }

    // Until loop "main" has fired a timer armed after everything the calls
    // before armed for its next iterations (0 ms timers), three times over
    // for what those arm in turn.
    void settle()
    {
        for (int i = 0; i < 3; i++) {
            std::atomic<bool> fired{false};
            timer *t = nullptr;
            ASSERT_TRUE(rt_run_on(main_loop(), [&]() {
                t = sys_timer_create(nullptr, &fired, [](void *d) {
                    static_cast<std::atomic<bool> *>(d)->store(true);
                });
                sys_timer_start(t, 1);
            }));
            ASSERT_TRUE(rt_wait_until([&]() { return fired.load(); }, 20));
            ASSERT_TRUE(rt_run_on(main_loop(), [&]() { sys_timer_destroy(t); }));
        }
    }

    // What was recorded since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(mu());
        std::vector<std::string> v;
        v.swap(seen());
        return v;
    }

    void answer(int type, answer how, int value = 0)
    {
        owners()[type].how = how;
        owners()[type].value = value;
    }

    module_powermanager *pm()
    {
        return static_cast<module_powermanager *>(rtu_get_module("powermanager"));
    }
    module_powermode *pmode()
    {
        return static_cast<module_powermode *>(rtu_get_module("powermode"));
    }

    static void get(int type, const char *name) { dev(EVENT_APP_DEV_GET, type, name); }
    static void put(int type, const char *name) { dev(EVENT_APP_DEV_PUT, type, name); }
    static void dev(int id, int type, const char *name)
    {
        event_app_dev e{};
        e.type = static_cast<dev_type>(type);
        e.name = octstr_imm(name);
        event_add(id, &e);
    }
    static void voltage(double v)
    {
        event_app_voltage e{};
        e.power_voltage = v;
        event_post<EVENT_APP_VOLTAGE>(e);
    }
    static void powermode(int on)
    {
        event_app_powermode e{};
        e.on = on;
        event_post<EVENT_APP_POWERMODE>(e);
    }
};

}  // namespace powerbox
