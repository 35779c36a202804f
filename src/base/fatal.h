#pragma once
// The fatal-error policy: when the program's own commands keep failing the
// box is rebooted, either at once ("reboot") or by posting the reboot event
// on which the MCU2 link stops its heartbeat so that MCU2 resets the box.

// Fatal-error codes.
enum {
    LOOP_BLOCKED = 1,
    ADD_ASYNC_TASK_FAILED = 2,
    SYSTEM_CALL_TIMEOUT = 3,
    CONFIG_FILE_FAILURE = 4,
    SET_RTC_FAILED = 5,
    SET_GPIO_FAILED = 6,
    NETWORK_REG_FAILURE = 7,
    NETWORK_NDIS_FAILURE = 8,
    CONNECTION_FAILURE = 9,
    CFUN_FAILED = 10,
};

// The identifier of EVENT_APP_REBOOT_KXB in the runtime's event catalogue
// (a bare event without payload). The base library cannot reach event_add,
// so the runtime installs a hook that posts it.
constexpr unsigned int FATAL_REBOOT_EVENT_ID = 0x0201002B;

// Installs the function that posts an event without payload to every
// subscriber (event_add). Null removes it; until one is installed the reboot
// event is only logged.
void fatal_set_event_hook(void (*post)(unsigned int id));

// Runs the command through system() ("/bin/sh -c": shell syntax) with
// failure counting: from the 22nd consecutive failure on, each failure posts
// the reboot event; a success resets the count; a command that cannot be run
// at all is a fatal error at once. timeout is not used. The raw wait status.
int system_call_with_FEH(const char *command, int timeout);

// Logs the code and runs "reboot". When that fails the process ends with
// status 0 (the supervisor restarts it); when it succeeds this returns.
void handle_fatal_error(int code);

// Counts failed asynchronous-task submissions (result < 0); 0 or more resets
// the count. The 21st consecutive failure and every further one are fatal.
void set_async_task_check(int result);

// Failure counting of the network items NETWORK_REG_FAILURE,
// NETWORK_NDIS_FAILURE and CONNECTION_FAILURE against their maxima: result
// < 0 counts a failure, 0 or more resets the item. The failure that reaches
// the maximum starts the count again and is a fatal error of that code
// (unless check_continous_error holds it back); it returns 1. Otherwise 0;
// -1 for another item.
int network_check(int item, int result);
// Reads the maxima of network_check from the configuration keys
// "reg_failure_max", "ndis_failure_max" and "connection_failure_max"
// (100, 20 and 5 when missing or not positive).
void set_fatal_error_param(void);
// Keeps the last fatal code and its repetition count in the configuration
// keys "fatal_error" and "fatal_error_cnt": 1 while the code may still reboot
// the box (at most four times in a row), 0 from its fifth time in a row on.
int check_continous_error(int code);

// Replaces the runner of the "reboot" command (system() by default), so that
// tests on a machine that is not the box never reach its real "reboot".
// Null restores system().
void fatal_set_reboot_runner(int (*run)(const char *command));

// Counters, for tests and diagnostics.
int fatal_system_call_failure_cnt(void);
int fatal_async_failure_cnt(void);
