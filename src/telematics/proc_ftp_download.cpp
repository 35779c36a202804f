// The update download. The values of an order come from the platform: they
// reach ftpget only as separate arguments, never through a shell, and one
// that ftpget would read as an option or that would add FTP commands fails
// the update at once. The archive is listed before tar sees it (see
// update_unpack.h). One download task at a time: a new order ends the
// running client by its pid and the new attempt starts at that task's end.
#include "telematics/proc_ftp_download.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/log.h"
#include "base/sysbuf.h"
#include "base/sysexit.h"
#include "base/update_desc.h"
#include "base/update_hold.h"
#include "base/update_unpack.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_task.h"
#include "runtime/rtu_timer.h"

namespace {

const char TMP_FILE[] = "/tmp/tmp_file";
const char DEST_DEFAULT[] = "/data/update/";

std::string g_root;
std::string g_ftpget = "ftpget";
std::string g_tar = "tar";

// the last accepted package's MCU2 file: written by the task, read by its
// completion on the loop, which runs after the task has ended
std::string g_mcu2_file;

std::string at(const char *fixed)
{
    return g_root + fixed;
}

// ------------------------------------------------------------ real seam

timer *timer_of(proc_ftp_download *me, ftp_download_timer t)
{
    switch (t) {
    case FTP_TIMER_RESTART:
        return me->restart_timer;
    case FTP_TIMER_FAIL:
        return me->fail_timer;
    case FTP_TIMER_EXIT:
        return me->exit_kxb_timer;
    }
    return nullptr;
}

void real_timer_start(proc_ftp_download *me, ftp_download_timer t, int ms)
{
    sys_timer_start(timer_of(me, t), ms);
}

void real_timer_stop(proc_ftp_download *me, ftp_download_timer t)
{
    sys_timer_stop(timer_of(me, t));
}

void *task_body(rtu_module *m, void *arg)
{
    auto *me = static_cast<proc_ftp_download *>(m);
    auto *job = static_cast<ftp_download_job *>(arg);
    auto *r = static_cast<ftp_download_result *>(sysbuf_getz(sizeof(ftp_download_result)));
    if (r)
        ftp_download_task_run(me, job, r);
    delete job;
    return r;
}

void task_done(rtu_module *m, void *res)
{
    auto *me = static_cast<proc_ftp_download *>(m);
    auto *r = static_cast<ftp_download_result *>(res);
    ftp_download_result none{};
    ftp_download_done(me, r ? r : &none);
    if (r)
        sysbuf_put(r);
}

int real_task_start(proc_ftp_download *me, ftp_download_job *job)
{
    int rc = rtu_module_run_asyntask(me, task_body, job, task_done);
    if (rc != 0)
        delete job;
    return rc;
}

int real_task_running(proc_ftp_download *me)
{
    return rtu_module_is_asyntask_running(me);
}

void real_post_update_result(proc_ftp_download *me, int up_err)
{
    event_proc_up_result ev{};
    ev.up_err = up_err;
    proc_event_post<EVENT_PROC_UPDATE_RESULT>(me, ev);
}

void real_post_self_update_start(proc_ftp_download *me)
{
    event_proc_self_update_st ev{};
    ev.state = UPDATE_START;
    proc_event_post<EVENT_PROC_SELF_UPDATE_ST>(me, ev);
}

void real_post_ecu_update(proc_ftp_download *me)
{
    event_proc_ecu_update ev{};
    ev.id = 0;
    snprintf(ev.file, sizeof ev.file, "%s", g_mcu2_file.c_str());
    proc_event_post<EVENT_PROC_ECU_UPDATE>(me, ev);
}

void real_exit(int status)
{
    sys_exit(status);
}

void real_pause(int seconds)
{
    sleep(unsigned(seconds));
}

const ftp_download_seam real_seam = {
    real_timer_start,     real_timer_stop,       real_task_start,
    real_task_running,    real_post_update_result, real_post_self_update_start,
    real_post_ecu_update, real_exit,             real_pause,
};

const ftp_download_seam *g_seam = &real_seam;

// ------------------------------------------------------------ the order

void replace(octstr **slot, octstr *v)
{
    if (*slot) {
        if ((*slot)->data)
            memset((*slot)->data, 0, octstr_len(*slot));
        octstr_destroy(*slot);
    }
    *slot = v;
}

// A text key of the order, checked for ftpget; false (its line logged) when
// it is missing or unusable.
bool read_text(const char *key, octstr **slot, const char *missing)
{
    octstr *v = config_manager_get_value(octstr_imm(key));
    if (!v) {
        log_error("%s", missing);
        replace(slot, nullptr);
        return false;
    }
    replace(slot, v);
    if (!ftp_download_value_ok(v)) {
        log_error("config %s is not usable for ftpget !", key);
        return false;
    }
    return true;
}

void timer_cb_restart(void *data)
{
    ftp_download_attempt(static_cast<proc_ftp_download *>(data));
}

void timer_cb_fail(void *data)
{
    ftp_download_failed(static_cast<proc_ftp_download *>(data));
}

void timer_cb_exit(void *)
{
    log_debug("kxb exit");
    g_seam->exit_process(0);
}

void on_update(event_record_t<EVENT_APP_VYK_REMOTE_UPDATE> *e, proc *p)
{
    if (e->up == REMOTE_UP_KXB)
        ftp_download_order(static_cast<proc_ftp_download *>(p));
}

void on_modem(event_record_t<EVENT_PROC_MODEM_ST> *e, proc *p)
{
    static_cast<proc_ftp_download *>(p)->online = e->online;
}

void on_powermode(event_record_t<EVENT_APP_POWERMODE> *e, proc *p)
{
    ftp_download_powermode(static_cast<proc_ftp_download *>(p), e->on);
}

void on_ecu_result(event_record_t<EVENT_PROC_ECU_UPDATE_RESULT> *e, proc *p)
{
    if (e && e->id == 0)
        ftp_download_flash_ended(static_cast<proc_ftp_download *>(p));
}

const xml_proc no_procs[] = {{nullptr, nullptr}};

const proc_ops ftp_ops = {proc_ftp_download_prepare, nullptr, nullptr,
                          proc_ftp_download_get_xml_procs};

proc_module_info ftp_info = {"proc-ftp-download", proc_ftp_download_create, nullptr, nullptr};

// ------------------------------------------------------------ the task

// Reads the client's merged output and logs it line by line at error level.
void log_client_output(int fd)
{
    char line[255];
    size_t n = 0;
    char buf[1024];
    for (;;) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        for (ssize_t i = 0; i < k; i++) {
            char c = buf[i];
            if (c == '\n' || n == sizeof line - 1) {
                line[n] = '\0';
                if (n)
                    log_error("%s", line);
                n = 0;
                if (c == '\n')
                    continue;
            }
            line[n++] = (c == '\r' || c == '\0') ? ' ' : c;
        }
    }
    if (n) {
        line[n] = '\0';
        log_error("%s", line);
    }
}

// Runs ftpget and waits: its raw wait status, or -1 when it could not be
// started. The pid is published for a newer order's kill until the child has
// ended and before it is reaped, so that the kill can never reach a reused
// pid.
int run_client(proc_ftp_download *me, const ftp_download_job *job, const std::string &local)
{
    std::string a0 = "ftpget", u = "-u", user = job->user, p = "-p", pwd = job->pwd,
                host = job->host, P = "-P", port = std::to_string(job->port), loc = local,
                path = job->path;
    char *argv[] = {a0.data(), u.data(),    user.data(), p.data(),    pwd.data(), host.data(),
                    P.data(),  port.data(), loc.data(),  path.data(), nullptr};
    log_info("ftpget -u %s -p ****** %s -P %d %s %s", user.c_str(), host.c_str(), job->port,
             TMP_FILE, path.c_str());
    int out = -1;
    pid_t pid;
    {
        std::lock_guard<std::mutex> g(me->client_lock);
        pid = run_process2_merged(g_ftpget.c_str(), argv, nullptr, &out, 1);
        if (pid > 0)
            me->client_pid = pid;
    }
    memset(pwd.data(), 0, pwd.size());
    if (pid < 0) {
        log_error("popen ftpget failed !%d", errno);
        return -1;
    }
    me->downloading = 1;
    log_client_output(out);
    close(out);
    siginfo_t si;
    while (waitid(P_PID, id_t(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> g(me->client_lock);
        me->client_pid = 0;
    }
    int status = run_process_wait(pid);
    me->downloading = 0;
    return status;
}

int mark_part(const update_part *part, void *arg)
{
    auto *mcu2 = static_cast<int *>(arg);
    if (part->result != UPDATE_PART_GOOD) {
        log_error("check %s file's md5 failed!! ", part->name ? part->name : "");
        return 1;
    }
    if (part->kind == UPDATE_PART_MCU2) {
        *mcu2 = 1;
        log_debug("recv update file of MCU2 !");
    }
    return 0;
}

struct walk_state {
    int mcu2;
    int failed;
    std::string mcu2_file;
    std::vector<std::string> files;  // the good parts' files
};

int walk_part(const update_part *part, void *arg)
{
    auto *w = static_cast<walk_state *>(arg);
    int stop = mark_part(part, &w->mcu2);
    if (stop) {
        w->failed = 1;
    } else if (part->path) {
        w->files.push_back(part->path);
        if (part->kind == UPDATE_PART_MCU2)
            w->mcu2_file = part->path;
    }
    return stop;
}

// A package that is not taken: what was unpacked goes, and so does the
// hold on the directory.
void discard(const std::string &dir)
{
    update_dir_empty(dir.c_str());
    update_dir_release(UPDATE_HOLDER_DOWNLOAD);
}

} // namespace

// ------------------------------------------------------------ public

void ftp_download_set_seam(const ftp_download_seam *seam)
{
    g_seam = seam ? seam : &real_seam;
}

const ftp_download_seam *ftp_download_get_seam()
{
    return g_seam;
}

void ftp_download_set_root(const char *root)
{
    g_root = root ? root : "";
}

void ftp_download_set_programs(const char *ftpget, const char *tar)
{
    g_ftpget = ftpget ? ftpget : "ftpget";
    g_tar = tar ? tar : "tar";
}

int ftp_download_value_ok(const octstr *v)
{
    if (!v || octstr_len(v) == 0 || v->data[0] == '-')
        return 0;
    for (int i = 0; i < octstr_len(v); i++) {
        unsigned char c = v->data[i];
        if (c < 0x20 || c == 0x7f)
            return 0;
    }
    return 1;
}

void proc_module_ftp_download_register()
{
    proc_module_register(&ftp_info);
}

proc *proc_ftp_download_create()
{
    void *mem = sysbuf_getz(sizeof(proc_ftp_download));
    if (!mem)
        return nullptr;
    auto *me = new (mem) proc_ftp_download;
    me->ops = &ftp_ops;
    me->restart_interval = 10000;
    me->fail_interval = 600000;
    return me;
}

const xml_proc *proc_ftp_download_get_xml_procs(proc *)
{
    return no_procs;
}

int proc_ftp_download_prepare(proc *p)
{
    auto *me = static_cast<proc_ftp_download *>(p);
    me->update_mcu2 = 0;
    me->md5_check_err = 0;
    me->restart_timer = sys_timer_create(p, me, timer_cb_restart);
    me->fail_timer = sys_timer_create(p, me, timer_cb_fail);
    me->exit_kxb_timer = sys_timer_create(p, me, timer_cb_exit);
    // no other user may drop a package where one is applied at suspend
    update_dir_secure(at(DEST_DEFAULT).c_str());
    proc_event_subscribe<EVENT_APP_VYK_REMOTE_UPDATE, on_update>(p);
    proc_event_subscribe<EVENT_PROC_MODEM_ST, on_modem>(p);
    proc_event_subscribe<EVENT_APP_POWERMODE, on_powermode>(p);
    proc_event_subscribe<EVENT_PROC_ECU_UPDATE_RESULT, on_ecu_result>(p);
    return 0;
}

void ftp_download_order(proc_ftp_download *me)
{
    log_info("@Recv update EVENT From Remote Proc !@");
    me->download_success = 0;
    me->ordered = 1;
    // a client of an earlier order is ended; its task applies nothing
    if (g_seam->task_running(me)) {
        me->superseded = 1;
        std::lock_guard<std::mutex> g(me->client_lock);
        if (me->client_pid > 0)
            kill(me->client_pid, SIGTERM);
    }
    bool ok = read_text("vyk.ftp.name", &me->name, "get config vyk.ftp.name error !") &&
              read_text("vyk.ftp.pwd", &me->pwd, "get config vyk.ftp.pwd error !") &&
              read_text("vyk.ftp.host", &me->host, "get config vyk.ftp.host error !");
    if (ok && (config_manager_get_value_int(octstr_imm("vyk.ftp.port"), &me->port) < 0 ||
               me->port <= 0 || me->port > 65535)) {
        log_error("get config vyk.ftp.port error !");
        ok = false;
    }
    ok = ok && read_text("vyk.ftp.url", &me->src_dir, "get config vyk.ftp.url error !");
    if (!ok) {
        g_seam->timer_stop(me, FTP_TIMER_RESTART);
        g_seam->timer_start(me, FTP_TIMER_FAIL, 0);
        return;
    }
    octstr *dest = config_manager_get_value(octstr_imm("vyk.ftp.dest"));
    replace(&me->dest_dir, dest ? dest : octstr_create(DEST_DEFAULT, int(sizeof DEST_DEFAULT - 1)));
    std::string d = g_root + octstr_get_cstr(me->dest_dir);
    if (!is_dir(d.c_str()))
        mkpath(d.c_str(), 0755);
    g_seam->timer_start(me, FTP_TIMER_RESTART, 0);
    g_seam->timer_start(me, FTP_TIMER_FAIL, me->fail_interval);
}

void ftp_download_attempt(proc_ftp_download *me)
{
    if (!me->ordered)
        return;
    if (!me->online) {
        log_error("the MODEM state is offline !");
        g_seam->timer_start(me, FTP_TIMER_RESTART, me->restart_interval);
        return;
    }
    if (g_seam->task_running(me)) {
        // the superseded task ends soon; the attempt follows its completion
        me->attempt_waiting = 1;
        return;
    }
    log_info("@Start to Download update file process !@");
    me->superseded = 0;
    auto *job = new (std::nothrow) ftp_download_job;
    if (job) {
        job->user = octstr_get_cstr(me->name);
        job->pwd = octstr_get_cstr(me->pwd);
        job->host = octstr_get_cstr(me->host);
        job->path = octstr_get_cstr(me->src_dir);
        job->port = me->port;
    }
    if (!job || g_seam->task_start(me, job) != 0) {
        log_error("ftp download run asynctask failed !");
        g_seam->timer_start(me, FTP_TIMER_RESTART, me->restart_interval);
    }
}

ftp_download_job::~ftp_download_job()
{
    if (!pwd.empty())
        memset(pwd.data(), 0, pwd.size());
}

namespace {

// The task once local is the program's own file (made, still open): fetch
// into it, then list and unpack it when it is still that file.
void fetch_and_unpack(proc_ftp_download *me, const ftp_download_job *job, ftp_download_result *r,
                      const std::string &local, const std::string &dir, const struct stat &made)
{
    int st = run_client(me, job, local);
    if (st < 0)
        return;
    if (me->superseded) {
        r->superseded = 1;
        return;
    }
    g_seam->pause(5);
    if (me->superseded) {
        r->superseded = 1;
        return;
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        unlink(local.c_str());
        g_seam->pause(3);
        r->download_success = 0;
        log_error("ftpget command process error !");
        return;
    }
    r->fetched = 1;
    log_info("ftpget update file success : %s!", job->path.c_str());
    log_info("update file unzip command : %s",
             ("tar --no-same-owner --no-same-permissions -xf - -C " + std::string(DEST_DEFAULT) +
              " (the listed blocks of " + TMP_FILE + ")").c_str());
    r->md5_check_err = 0;
    r->update_mcu2 = 0;
    // the self-update's package, or an earlier one of ours, may be in hand
    // there: it is never emptied or unpacked over, and the next attempt
    // tries again
    if (update_dir_take(UPDATE_HOLDER_DOWNLOAD) != 0) {
        log_error("update file refused: %s", "tbox already in updating...");
        unlink(local.c_str());
        return;
    }
    char why[300] = "";
    bool unpacked = false;
    // only the file made for ftpget is listed, whatever stands at the name now
    int fd = file_open_same(local.c_str(), &made);
    if (fd < 0) {
        log_error("update file refused: %s", "no archive");
    } else if (update_unpack_fd(g_tar.c_str(), fd, local.c_str(), dir.c_str(), nullptr, nullptr,
                                why, sizeof why) != 0) {
        log_error("update file refused: %s", why);
    } else {
        unpacked = true;
    }
    if (fd >= 0)
        close(fd);
    unlink(local.c_str());
    int check = unpacked ? check_update_file(&r->update_mcu2) : -1;
    if (!unpacked)
        r->update_mcu2 = 0;
    r->md5_check_err = check == 0 ? 0 : 1;
    log_info("check MD5 value of update file finished ");
    // A newer order during the unpack or the check: this package is
    // discarded, so nothing may tell of an update start.
    if (me->superseded) {
        r->superseded = 1;
        discard(dir);
        return;
    }
    // A checked package stays held, behind its unpack marker: whether it
    // is taken is decided on the loop, where a newer order may still come.
    if (check != 0)
        discard(dir);
    r->download_success = 1;
}

}  // namespace

void ftp_download_task_run(proc_ftp_download *me, const ftp_download_job *job,
                           ftp_download_result *r)
{
    *r = ftp_download_result{};
    std::string local = at(TMP_FILE), dir = at(DEST_DEFAULT);
    // ftpget writes where the name leads: an archive left from an earlier
    // attempt, another's file (which its owner could rewrite after the
    // check), a FIFO (which would hold this thread) or a link. The name is
    // made anew as the program's own file first, which nobody else can
    // replace in the sticky /tmp; where it cannot be, ftpget does not run.
    struct stat made {};
    int own = file_make_own(local.c_str(), &made);
    if (own < 0) {
        log_error("cannot make %s the program's own: %s", TMP_FILE, strerror(errno));
        return;
    }
    fetch_and_unpack(me, job, r, local, dir, made);
    // held open until the listing: a file put in its place could otherwise
    // be given its inode once it is gone
    close(own);
}

int check_update_file(int *update_mcu2)
{
    *update_mcu2 = 0;
    std::string desc_path = at(UPDATE_DESC_PATH), base = at(UPDATE_DESC_BASE);
    struct stat st;
    if (lstat(desc_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log_error("update.xml not exist in update file !");
        return -1;
    }
    config_array *desc = update_desc_read(desc_path.c_str());
    if (!desc) {
        log_error("config array of update.xml create failed.");
        return -1;
    }
    config_array *parts = update_desc_parts(desc);
    if (!parts) {
        log_error("There is a invalid update.xml.");
        config_array_destroy(desc);
        return -1;
    }
    walk_state w{0, 0, {}, {}};
    update_desc_check(parts, base.c_str(), walk_part, &w);
    config_array_destroy(desc);
    if (w.failed)
        return -1;
    // only what the check covered stays for the steps after it (the power
    // manager applies any archive it finds there)
    std::vector<const char *> keep{desc_path.c_str()};
    for (const auto &f : w.files)
        keep.push_back(f.c_str());
    update_dir_keep_only(base.c_str(), keep.data(), static_cast<int>(keep.size()));
    *update_mcu2 = w.mcu2;
    g_mcu2_file = w.mcu2_file;
    return 0;
}

void ftp_download_done(proc_ftp_download *me, const ftp_download_result *r)
{
    bool waiting = me->attempt_waiting;
    me->attempt_waiting = 0;
    bool checked = !r->superseded && r->download_success == 1 && r->md5_check_err == 0;
    if (r->superseded || me->superseded) {
        // an order that came after the task's last look: the package the
        // task checked is not taken either
        if (checked)
            discard(at(DEST_DEFAULT));
        // the newer order's attempt, once this completion has returned (a
        // task cannot be started from inside it)
        me->superseded = 0;
        if (me->ordered && waiting)
            g_seam->timer_start(me, FTP_TIMER_RESTART, 0);
        return;
    }
    me->download_success = r->download_success;
    me->md5_check_err = r->md5_check_err;
    me->update_mcu2 = r->update_mcu2;
    if (me->download_success == 1 && me->md5_check_err == 0) {
        log_info("check MD5 value of update file success !");
        g_seam->timer_stop(me, FTP_TIMER_FAIL);
        me->ordered = 0;
        update_marker_drop(at(DEST_DEFAULT).c_str());
        g_seam->post_self_update_start(me);
        if (me->update_mcu2) {
            log_info("start update MCU2 !");
            // the package stays held until its flash has ended
            me->flash_handed = 1;
            g_seam->post_ecu_update(me);
        } else {
            log_debug("kxb exit after 2s !");
            g_seam->timer_start(me, FTP_TIMER_EXIT, 2000);
        }
        return;
    }
    if (me->ordered)
        g_seam->timer_start(me, FTP_TIMER_RESTART, me->restart_interval);
}

void ftp_download_failed(proc_ftp_download *me)
{
    g_seam->timer_stop(me, FTP_TIMER_RESTART);
    me->ordered = 0;
    me->attempt_waiting = 0;
    log_error("ftp download file failed.");
    g_seam->post_update_result(me, 1);
}

void ftp_download_flash_ended(proc_ftp_download *me)
{
    if (!me->flash_handed)
        return;  // a flash that another asked for
    me->flash_handed = 0;
    update_dir_release(UPDATE_HOLDER_DOWNLOAD);
}

void ftp_download_powermode(proc_ftp_download *me, int on)
{
    if (on == 0)
        config_manager_set_value_int(octstr_imm("vyk.ftp.download_success"),
                                     me->download_success);
}
