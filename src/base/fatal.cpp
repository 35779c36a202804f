// The fatal-error policy: counted shell commands and counted task
// submissions, and the reboot they end in.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shell_status.h"
#include "base/sysexit.h"
#include "base/utils.h"

namespace {

// The modem and WLAN daemons update these from different loops.
std::atomic<int> system_call_failure_cnt{0};
std::atomic<int> async_failure_cnt{0};

std::atomic<void (*)(unsigned int)> event_hook{nullptr};
std::atomic<int (*)(const char *)> reboot_runner{nullptr};

// Compared with the count before the increment, and with a strict >. The 21st consecutive failure
// sees 20 and passes; the 22nd sees 21 and posts the event.
constexpr int SYSTEM_CALL_FAILURE_MAX = 20;
// Compared with the count after the increment, using >=, so the 21st consecutive failure is
// already fatal.
constexpr int ASYNC_FAILURE_MAX = 21;

void post_reboot_event()
{
    // Loaded once into a local, so a concurrent fatal_set_event_hook(nullptr) cannot turn the
    // pointer null between the test and the call.
    void (*post)(unsigned int) = event_hook.load();
    if (post)
        post(FATAL_REBOOT_EVENT_ID);
    else
        log_warning("no event hook, reboot event 0x%08X not posted", FATAL_REBOOT_EVENT_ID);
}

} // namespace

void fatal_set_event_hook(void (*post)(unsigned int id))
{
    event_hook.store(post);
}

void fatal_set_reboot_runner(int (*run)(const char *command))
{
    reboot_runner.store(run);
}

int fatal_system_call_failure_cnt(void)
{
    return system_call_failure_cnt.load();
}

int fatal_async_failure_cnt(void)
{
    return async_failure_cnt.load();
}

void handle_fatal_error(int code)
{
    log_error("fatal error occured: %d", code);
    log_warning("Now,Because the fatal error, Reboot command will be executed!");
    int (*run)(const char *) = reboot_runner.load();
    int rc = run ? run("reboot") : system_ex("reboot", 0);
    // A zero status returns to the caller, so callers must be able to carry on after a fatal
    // error.
    if (rc != 0) {
        log_error("Notice, kxb Exite,will be reset by Deamon!");
        // Status 0: the supervisor that restarts the program relies on it.
        sys_exit(0);
    }
}

int system_call_with_FEH(const char *command, int timeout)
{
    (void)timeout;
    log_debug("exe system %s", command);
    // (system() would ignore SIGINT process-wide while the command runs)
    int status = system_ex(command, 0);
    // -1 means the command could not be run, which is fatal at once and leaves the
    // consecutive-failure count untouched.
    if (status == -1) {
        log_debug("SYSTEM_CALL_TIMEOUT fatal error occured: %d error :%s", status, strerror(errno));
        handle_fatal_error(SYSTEM_CALL_TIMEOUT);
        return status;
    }
    if (status == 0) {
        system_call_failure_cnt.store(0);
        log_debug("%s normal termination, exit rt = %d", command, 0);
        return 0;
    }
    log_debug("SYSTEM_CALL_TIMEOUT fatal error occured: %d error :%s", status, strerror(errno));
    // fetch_add yields the old value, so concurrent failures each see a distinct count. Posting
    // does not reset it: until a command succeeds, every later failure posts again.
    int before = system_call_failure_cnt.fetch_add(1);
    if (before > SYSTEM_CALL_FAILURE_MAX) {
        log_debug("SYSTEM_CALL_TIMEOUT fatal error occured %d times reach max,reboot.", before + 1);
        post_reboot_event();
    }
    shell_log_status(LOG_LEVEL_DEBUG, command, status);
    return status;
}

void set_async_task_check(int result)
{
    if (result >= 0) {
        async_failure_cnt.store(0);
        return;
    }
    // The count stays at or above the limit after handle_fatal_error returns, so each further
    // failure calls it again until a result of 0 or more clears it.
    if (async_failure_cnt.fetch_add(1) + 1 >= ASYNC_FAILURE_MAX)
        handle_fatal_error(ADD_ASYNC_TASK_FAILED);
}
