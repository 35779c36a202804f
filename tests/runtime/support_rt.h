#pragma once
// Helpers of the runtime's tests: a configuration in a temporary directory,
// log capture, waiting with a time-out, running code on a loop's thread, a
// probe proc type and a few test event identifiers with their payloads.
#include <functional>
#include <string>

#include "base/octstr.h"
#include "runtime/rtu.h"

// ---- environment
// A temporary directory with config.xml (loop names, pool size, task
// configuration file name) and the configuration manager loaded from it.
// extra_main goes inside the main file's "config" element, extra_manager
// inside its "config_manager" array (the files that writes go to).
std::string rt_setup_config(const char *loop_names, int threads_in_pool,
                            const char *task_xml = nullptr, const char *extra_main = "",
                            const char *extra_manager = "");
const std::string &rt_dir();

// Log lines go to a file; rt_log_text() is everything logged so far.
void rt_capture_log();
std::string rt_log_text();
int rt_log_count(const std::string &needle);
bool rt_wait_log(const std::string &needle, double timeout_s, int times = 1);

bool rt_wait_until(const std::function<bool()> &pred, double timeout_s);

// The start-up sequence after the configuration (loops .. prepare .. redo),
// then state RUN and every loop on its own thread, without the watchdog.
void rt_start_loops_no_watchdog();
// Runs fn on the loop's thread and waits for it (time-out 10 s: false).
bool rt_run_on(rtu_loop *loop, const std::function<void()> &fn);
// Waits until every loop has consumed what was queued to it before the call.
bool rt_flush_all();
// Stops the loop's idle stamps and sets its stamp to 1.0 (seconds since
// boot, long past): from then on only a handler's proc_tick_inc moves it.
bool rt_hold_idle_stamps(rtu_loop *loop);
rtu_loop *rt_loop(const char *name);

// ---- test identifiers
enum {
    TEV_BARE = 0x02000F01,     // no payload
    TEV_FLAT = 0x02010F01,     // rt_flat
    TEV_DEEP = 0x02010F02,     // rt_deep (byte string duplicated)
    TEV_HDR = 0x02010F03,      // header only
    TEV_NOOPS = 0x02010F04,    // payload bit, nothing registered
    TEV_BAREOPS = 0x02010F05,  // operations without create: bare records
};

struct rt_flat {
    event e;
    int a;
    int b;
    char pad[16];
};

struct rt_deep {
    event e;
    octstr *s;
    int n;
};

void rt_register_test_events();
extern std::atomic<int> rt_deep_live;  // copies of rt_deep alive

// ---- probe proc type "proc-probe": records what it receives
struct probe_proc : proc {
    int (*on_prepare)(probe_proc *p);
    void (*on_callback)(probe_proc *p, void *data);
    void *user;
};
void rt_register_probe();
probe_proc *rt_probe(const char *name);
