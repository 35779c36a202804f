#pragma once
// The update download: on the platform's order, the archive is fetched by
// FTP ("ftpget", run without a shell) while the modem is online, listed and
// unpacked into "/data/update/", and its parts are checked against the signs
// of "/data/update/update.xml". An MCU2 part goes to the diagnostic module;
// otherwise the program ends 2 s later so that the package is applied
// outside it. Attempts every 10 s; after 600 s the update has failed.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/octstr.h"
#include "runtime/rtu.h"

struct timer;

struct proc_ftp_download : proc {
    timer *restart_timer;
    timer *fail_timer;
    timer *exit_kxb_timer;
    int restart_interval;  // ms
    int fail_interval;     // ms
    int port;
    octstr *name, *pwd, *host, *src_dir, *dest_dir;
    int online;
    int download_success;
    std::atomic<int> downloading;  // set by the task's pool thread
    int update_mcu2;
    int md5_check_err;
    // ours: an order is being worked on (cleared when it fails for good)
    int ordered;
    // an attempt came while the task ran: it starts at the task's completion
    int attempt_waiting;
    // the running task's client and whether a newer order made it moot
    std::mutex client_lock;
    pid_t client_pid;
    std::atomic<int> superseded;
    // a checked package's MCU2 part was handed to the flash: the package
    // stays in hand (and "/data/update/" held) until the flash has ended
    int flash_handed;
};

// The values of one attempt, copied for the task so that a newer order may
// replace the proc's while the task runs.
struct ftp_download_job {
    std::string user, pwd, host, path;
    int port;
    ~ftp_download_job();
};

// The outcome of one download task, applied on the proc's loop.
struct ftp_download_result {
    int superseded;        // a newer order came: nothing is applied
    int fetched;           // ftpget ended with status 0
    int download_success;  // the archive was fetched and unpacked
    int md5_check_err;     // its check failed
    int update_mcu2;
};

enum ftp_download_timer { FTP_TIMER_RESTART, FTP_TIMER_FAIL, FTP_TIMER_EXIT };

// What the proc does to the world, replaceable by tests: timers, the pool
// task, events, the end of the process and the task's pauses.
struct ftp_download_seam {
    void (*timer_start)(proc_ftp_download *me, ftp_download_timer t, int ms);
    void (*timer_stop)(proc_ftp_download *me, ftp_download_timer t);
    // starts the download task with job (its own from then on, also when
    // the start fails); 0, or -1 when it cannot be started
    int (*task_start)(proc_ftp_download *me, ftp_download_job *job);
    int (*task_running)(proc_ftp_download *me);
    void (*post_update_result)(proc_ftp_download *me, int up_err);
    void (*post_self_update_start)(proc_ftp_download *me);
    void (*post_ecu_update)(proc_ftp_download *me);
    void (*exit_process)(int status);
    void (*pause)(int seconds);
};
// null restores the real one.
void ftp_download_set_seam(const ftp_download_seam *seam);
// The seam in use, for a test's seam that changes only some of its calls.
const ftp_download_seam *ftp_download_get_seam();

// The fixed paths, below root for tests; the programs run for "ftpget" and
// "tar".
void ftp_download_set_root(const char *root);
void ftp_download_set_programs(const char *ftpget, const char *tar);

void proc_module_ftp_download_register();
proc *proc_ftp_download_create();
int proc_ftp_download_prepare(proc *p);
const xml_proc *proc_ftp_download_get_xml_procs(proc *p);

// The steps, on the proc's loop.
void ftp_download_order(proc_ftp_download *me);
void ftp_download_attempt(proc_ftp_download *me);
void ftp_download_done(proc_ftp_download *me, const ftp_download_result *r);
void ftp_download_failed(proc_ftp_download *me);
void ftp_download_powermode(proc_ftp_download *me, int on);
// The MCU2 flash has ended (either way).
void ftp_download_flash_ended(proc_ftp_download *me);
// The task's body (a pool thread): fetch, unpack, check. A checked package
// is left held for the completion, which takes it or throws it away.
void ftp_download_task_run(proc_ftp_download *me, const ftp_download_job *job,
                           ftp_download_result *r);
// The package check of "/data/update/": 0 passed, -1 failed; sets
// *update_mcu2.
int check_update_file(int *update_mcu2);
// 1 when a value from the platform may reach ftpget as an argument: not
// empty, no leading '-', no control character.
int ftp_download_value_ok(const octstr *v);
