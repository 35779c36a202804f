// The SelfUpdateAPI_1 work of the D-Bus server. The steps of a start whose
// length the client's files decide (the listing, tar, the walks, the
// installer, the signs, sync) run as a task on the thread pool; the task's
// outcome is applied on the server's loop, which alone touches the server's
// state, and only then is the start answered, with what its outcome gives.
// The loop serves every other call meanwhile. "/data/update/" is held from
// the start until the start fails, or for as long as its accepted package
// waits.
#include "local/ota_dbus/self_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/sysbuf.h"
#include "base/update_desc.h"
#include "base/update_hold.h"
#include "base/update_unpack.h"
#include "base/utils.h"
#include "local/ota_dbus/ota_dbus_server.h"
#include "platform/step.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

namespace {

std::string g_root;
std::string g_tar = "tar";
std::string g_installer = "/usr/bin/installer_linux";
std::string g_sync = "sync";
// the package the last successful generation made and checked: only that
// package may be accepted on the generation's check
bool g_generated;
// the files that check covered (as they lie in "/data/update/" once the
// package is unpacked) and its MCU2 part's file
std::vector<std::string> g_generated_files;
std::string g_generated_mcu2;
// the accepted package whose MCU2 flash runs ("" when none of ours does)
std::string g_flashing;
// the path of the start whose work runs ("" when none does)
std::string g_running;

const char DATA_UPDATE[] = "/data/update/";
const char EXT_UPDATE[] = "/extdata/update/";
const char EXT_TREE[] = "/extdata/update/VYK_Wren_tbox_update/";
const char BASE_TREE[] = "/extdata/base/VYK_Wren_tbox_update";
const char BAK_DELTA[] = "/extdata/bak/Vyk_Wren_tbox_update_delta_file.lfs";
const char GEN_PKG[] = "/data/update/VYK_Wren_update.tar.gz";
const char BASE_ASIDE[] = "/extdata/base/VYK_Wren_tbox_update.old";
// the generated package while tar writes it: renamed into place once whole
const char GEN_PKG_PART[] = "/data/update/VYK_Wren_update.tar.gz.part";

std::string at(const char *fixed)
{
    return g_root + fixed;
}

// ------------------------------------------------------------ files

// Everything below dir goes; dir stays.
void empty_dir(const std::string &dir)
{
    update_dir_empty(dir.c_str());
}

void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        empty_dir(path);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A path the client gave: absolute, and a regular file. A FIFO would block
// the loop, a leading '-' would reach a program as an option.
bool client_file_ok(const char *path)
{
    struct stat st;
    return path && path[0] == '/' && strlen(path) < PATH_MAX && stat(path, &st) == 0 &&
           S_ISREG(st.st_mode);
}

// The file's data durable before it is renamed into place.
bool fsync_path(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

void drop_marker()
{
    update_marker_drop(at(DATA_UPDATE).c_str());
}

void empty_data_update()
{
    empty_dir(at(DATA_UPDATE));
    drop_marker();
}

// ------------------------------------------------------------ programs

// Runs argv and waits (in the task); the raw wait status, or -1 when the
// program could not be run at all.
int run(const std::string &file, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = run_process2(file.c_str(), argv.data(), nullptr, nullptr);
    if (pid < 0)
        return -1;
    int status = run_process_wait(pid);
    // an exec that failed in the child is "could not be run"
    if (status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 127))
        return -1;
    return status;
}

void unpack_tick(void *)
{
    platform_step("unpack");  // marked, tar writing
}

bool exited_zero(int status)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_sync()
{
    run(g_sync, {"sync"});
}

// The flash's marker, durable before the flash is asked for.
void mark_flash(const char *package)
{
    if (update_flash_mark(at(DATA_UPDATE).c_str(), package) != 0)
        log_at(4, "The MCU2 flash cannot be marked.");
}

// The package path the flash's marker holds, "" when there is none (" "
// when it names none).
std::string flash_marked()
{
    char buf[PATH_MAX] = "";
    if (!update_flash_marked(at(DATA_UPDATE).c_str(), buf, sizeof buf))
        return {};
    return buf[0] ? std::string(buf) : std::string(" ");
}

void unmark_flash()
{
    update_flash_unmark(at(DATA_UPDATE).c_str());
}

void release_dir()
{
    update_dir_release(UPDATE_HOLDER_SELF_UPDATE);
}

// ------------------------------------------------------------ the task's record

// One start's work: what the task needs is copied in at the start, what it
// finds comes back in it; the task never touches the server's state.
enum job_kind { JOB_UPDATE, JOB_GENERATION };

enum job_outcome {
    JOB_REFUSED_BUSY,    // a full package while a checked one's flags are set
    JOB_MISSING,         // the package is no regular file
    JOB_LIST_REFUSED,    // the listing refused the archive: nothing written
    JOB_FAILED,          // refused after something was written (now removed)
    JOB_NO_INSTALLER,    // the installer could not be run
    JOB_DONE,            // accepted, or generated
};

struct selfupdate_job {
    job_kind kind = JOB_UPDATE;
    std::string path;  // the package, or the delta
    // the start's answer, given once the outcome is applied
    selfupdate_answer answer = nullptr;
    void *call = nullptr;
    // at the start: a checked package's flags are set; the package is the
    // one the last generation made and checked, and that check's MCU2 part
    bool flags_set = false;
    bool generated = false;
    bool generated_mcu2 = false;
    std::vector<std::string> generated_files;
    std::string generated_mcu2_file;
    // found
    job_outcome outcome = JOB_FAILED;
    bool full = false;
    int check = CHECK_MAX;  // CheckMD5Result of the parts checked
    int mcu1 = 0, mcu2 = 0; // parts of the box and of MCU2 passed
    std::vector<std::string> files;  // the files the check covered
    std::string mcu2_file;           // the MCU2 part's file
};

// ------------------------------------------------------------ signs

struct check_ctx {
    selfupdate_job *job;
    bool full;  // names of the full update's log lines
};

int part_seen(const update_part *p, void *arg)
{
    auto *c = static_cast<check_ctx *>(arg);
    selfupdate_job *j = c->job;
    if (p->result != UPDATE_PART_GOOD) {
        j->check = CHECK_FAIL;
        log_at(4, "check %s file's md5 failed!! ", p->name ? p->name : "");
        return 1;
    }
    j->check = CHECK_SUCCESS;
    if (p->path)
        j->files.push_back(p->path);
    if (p->kind == UPDATE_PART_MCU2 && p->path)
        j->mcu2_file = p->path;
    if (p->kind == UPDATE_PART_KXB) {
        j->mcu1 = 1;
        log_at(2, c->full ? "recv ota update file of MCU1 !" : "recv ota update file of kxb !");
    } else if (p->kind == UPDATE_PART_MCU2) {
        j->mcu2 = 1;
        log_at(2, c->full ? "recv ota update file of MCU2 !" : "recv ota update file of mcu2 !");
    }
    return 0;
}

// -1 when the description cannot be read, else 0 (the outcome in
// job->check: not checked when it names no part; the files it covered in
// job->files, the MCU2 part's in job->mcu2_file).
int check_parts(selfupdate_job *job, const std::string &desc, const std::string &base, bool full)
{
    job->files.clear();
    job->mcu2_file.clear();
    config_array *d = update_desc_read(desc.c_str());
    config_array *parts = update_desc_parts(d);
    if (!parts) {
        config_array_destroy(d);
        return -1;
    }
    job->check = CHECK_MAX;
    check_ctx c{job, full};
    update_desc_check(parts, base.c_str(), part_seen, &c);
    config_array_destroy(d);
    return 0;
}

// Only what the check covered stays for the steps after it (the power
// manager applies any archive it finds there).
void keep_only(const std::string &dir, const std::vector<std::string> &files)
{
    std::vector<const char *> keep;
    for (const auto &f : files)
        keep.push_back(f.c_str());
    int n = update_dir_keep_only(dir.c_str(), keep.data(), static_cast<int>(keep.size()));
    if (n > 0)
        log_at(4, "%d files the update description does not name are removed.", n);
}

// A generated tree's file as the unpacked package holds it, or "" when it
// lies outside the tree (and so is not in the package).
std::string in_package(const std::string &tree_file)
{
    std::string tree = at(EXT_TREE);
    if (tree_file.compare(0, tree.size(), tree) != 0)
        return {};
    return at(DATA_UPDATE) + tree_file.substr(tree.size());
}

// The tree's entries as "./name" arguments of tar: the members then never
// name the directory itself, which the unpack refuses.
std::vector<std::string> tree_entries(const std::string &tree)
{
    std::vector<std::string> out;
    DIR *d = opendir(tree.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.push_back(std::string("./") + e->d_name);
    closedir(d);
    return out;
}

// The new tree in place of the base: the old one aside first, so that a
// cut at any point leaves one whole base (selfupdate_recover).
bool replace_base()
{
    std::string base = at(BASE_TREE), aside = at(BASE_ASIDE), tree = at(EXT_TREE);
    if (!tree.empty() && tree.back() == '/')
        tree.pop_back();
    std::string parent = base.substr(0, base.rfind('/'));
    mkpath(parent.c_str(), 0755);
    remove_tree(aside);
    struct stat st;
    bool had = lstat(base.c_str(), &st) == 0;
    platform_step("base");
    if (had && rename(base.c_str(), aside.c_str()) != 0)
        return false;
    platform_step("aside");
    if (rename(tree.c_str(), base.c_str()) != 0) {
        if (had)
            rename(aside.c_str(), base.c_str());
        return false;
    }
    platform_step("tree");
    fsync_dir(parent.c_str());
    run_sync();
    remove_tree(aside);
    return true;
}

void start_update_failed(proc_dbus_server *s, const char *path)
{
    log_at(2, "dbusserver value: kxb=>%d, mcu2=>%d, result=>%d", s->updt_mcu1, s->updt_mcu2,
           TBOX_ERROR_UPDATE_FAILED);
    set_tbox_selfUpdate_errorCode(s, path, TBOX_ERROR_UPDATE_FAILED);
    s->updt_mcu1 = 0;
    s->updt_mcu2 = 0;
    s->check_md5_result = CHECK_MAX;
    g_generated = false;
}

bool full_package_waiting()
{
    DIR *d = opendir(at(EXT_UPDATE).c_str());
    if (!d)
        return false;
    bool full = false;
    while (dirent *e = readdir(d))
        if (strstr(e->d_name, ".tar.gz"))
            full = true;
    closedir(d);
    return full;
}

// ------------------------------------------------------------ startUpdate_tbox

// The task: unpack, check, keep what the check covered. The flash's marker
// and the end of the unpack's marker are written here too, before the loop
// is told: a cut after them leaves an accepted package.
void update_work(selfupdate_job *j)
{
    j->full = full_package_waiting();
    if (j->full)
        log_at(2, "fullupdate start!");
    // a full package while a generation's checked package is in hand
    if (j->full && j->flags_set) {
        log_at(4, "tbox already in updating...");
        j->outcome = JOB_REFUSED_BUSY;
        return;
    }
    log_at(2, "the value of fullupdate:%d", j->full ? 1 : 0);
    if (!client_file_ok(j->path.c_str())) {
        j->outcome = JOB_MISSING;
        return;
    }
    std::string dir = at(DATA_UPDATE);
    mkpath(dir.c_str(), 0755);
    char why[300];
    int unpacked = update_unpack(g_tar.c_str(), j->path.c_str(), dir.c_str(), unpack_tick,
                                 nullptr, why, sizeof why);
    if (unpacked != 0) {
        // a truncated archive, a full disk or a link, device, FIFO or
        // outside name among the members: refused or removed; a refusal of
        // the listing wrote nothing, so what "/data/update/" holds stays
        log_at(4, "unzip ota update file Err.");
        log_at(4, "update package refused: %s", why);
        if (unpacked == -1) {
            j->outcome = JOB_LIST_REFUSED;
            return;
        }
        empty_data_update();
        j->outcome = JOB_FAILED;
        return;
    }
    // the generation's check holds only for the package it made
    j->check = !j->full && j->generated ? CHECK_SUCCESS : CHECK_MAX;
    j->files = j->generated_files;
    j->mcu2_file = j->generated_mcu2_file;
    j->mcu2 = j->generated_mcu2 ? 1 : 0;
    if (j->full) {
        j->mcu2 = 0;
        std::string desc = at(UPDATE_DESC_PATH);
        if (check_parts(j, desc, dir, true) != 0) {
            log_at(4, "parse update.xml error.");
            empty_dir(at(EXT_UPDATE));
            empty_data_update();
            j->outcome = JOB_FAILED;
            return;
        }
        empty_dir(at(EXT_UPDATE));
        unlink(desc.c_str());
    }
    run_sync();
    if (j->check != CHECK_SUCCESS) {
        log_at(4, "Failed to verify MD5 value of update package!!!");
        empty_data_update();
        j->outcome = JOB_FAILED;
        return;
    }
    keep_only(dir, j->files);
    if (j->mcu2)
        mark_flash(j->path.c_str());
    platform_step("accepting");
    drop_marker();
    platform_step("accepted");
    j->outcome = JOB_DONE;
}

// Back on the loop: the outcome into the server's state; the code answered.
int update_done(proc_dbus_server *s, selfupdate_job *j)
{
    const char *path = j->path.c_str();
    if (j->full) {
        // what the check saw, as the failure's log line shows it
        s->updt_mcu1 |= j->mcu1;
        s->updt_mcu2 |= j->mcu2;
    }
    switch (j->outcome) {
    case JOB_REFUSED_BUSY:
        // refused before anything was looked at: nothing is recorded
        release_dir();
        return TBOX_ERROR_UPDATE_FAILED;
    case JOB_MISSING:
        // answered -2 without recording the path: a table of every path
        // asked about would grow without end
        g_generated = false;
        s->check_md5_result = CHECK_MAX;
        release_dir();
        return TBOX_ERROR_MISSING_FILE;
    case JOB_LIST_REFUSED:
        // nothing was written: a package checked or accepted before (its
        // flags, a generation's check) stays as it was
        set_tbox_selfUpdate_errorCode(s, path, TBOX_ERROR_UPDATE_FAILED);
        release_dir();
        return TBOX_ERROR_UPDATE_FAILED;
    case JOB_DONE:
        break;
    default:
        start_update_failed(s, path);
        release_dir();
        return TBOX_ERROR_UPDATE_FAILED;
    }
    s->check_md5_result = CHECK_MAX;
    g_generated = false;
    // the package is in hand until its flash ends, or until the program ends
    if (s->updt_mcu2)
        g_flashing = j->path;
    log_at(1, "dbusserver value: kxb=>%d, mcu2=>%d, result=>%d", s->updt_mcu1, s->updt_mcu2, 0);
    set_tbox_selfUpdate_errorCode(s, path, TBOX_UPDATE_IN_PROGRESS);
    if (s->updt_mcu2) {
        event_proc_ecu_update ev{};
        ev.id = 0;
        snprintf(ev.file, sizeof ev.file, "%s", j->mcu2_file.c_str());
        proc_event_post<EVENT_PROC_ECU_UPDATE>(s, ev);
    } else if (s->updt_mcu1) {
        log_at(2, "ota only update MCU1, executed when TBox suspend...");
    }
    event_proc_self_update_st ev{};
    ev.state = UPDATE_START;
    proc_event_post<EVENT_PROC_SELF_UPDATE_ST>(s, ev);
    if (!s->updt_mcu2) {
        log_at(2, "MCU2 is not included in the update package,exit from kxb to start update "
                  "T-box after 2s!!");
        sys_timer_start(s->exit_kxb_timer, 2000);
    }
    return TBOX_OK;
}

// ------------------------------------------------------------ startGeneration

// The task: the installer, the signs of the new tree, the package, the
// delta's backup and the new base.
void generation_work(selfupdate_job *j)
{
    std::string tree = at(EXT_TREE);
    // a tree left by an interrupted generation would be packed with this one
    // (files the new description does not name go unchecked)
    empty_dir(at(EXT_UPDATE));
    mkpath(tree.c_str(), 0755);
    int st = run(g_installer, {"installer_linux", "-i", tree, at(BASE_TREE), j->path});
    if (st < 0) {
        log_at(4, "generation ota update file Err.");
        j->outcome = JOB_NO_INSTALLER;
        return;
    }
    std::string desc = at(UPDATE_DESC_EXT_PATH);
    j->outcome = JOB_FAILED;
    if (check_parts(j, desc, at(UPDATE_DESC_EXT_BASE), false) != 0) {
        log_at(4, "parse tbox_update file failed");
        unlink(desc.c_str());
        empty_dir(at(EXT_UPDATE));
        return;
    }
    if (j->check != CHECK_SUCCESS) {
        log_at(4, "Failed to verify MD5 value of update package!!!");
        empty_dir(at(EXT_UPDATE));
        return;
    }
    std::string out = at(GEN_PKG), part = at(GEN_PKG_PART);
    mkpath(at(DATA_UPDATE).c_str(), 0755);
    // written aside and renamed: a power cut mid-pack leaves no partial
    // package under the package's name
    std::vector<std::string> args{"tar", "-czf", part, "-C", tree};
    for (auto &e : tree_entries(tree))
        args.push_back(e);
    st = run(g_tar, args);
    bool packed = exited_zero(st) && fsync_path(part.c_str());
    if (packed)
        platform_step("part");
    if (!packed || rename(part.c_str(), out.c_str()) != 0) {
        // a partial archive would be taken for a package at suspend
        log_at(4, "Failed to compress update file！");
        unlink(part.c_str());
        unlink(out.c_str());
        empty_dir(at(EXT_UPDATE));
        return;
    }
    platform_step("package");
    fsync_dir(at(DATA_UPDATE).c_str());
    std::string bak = at(BAK_DELTA);
    std::string bak_dir = bak.substr(0, bak.rfind('/'));
    mkpath(bak_dir.c_str(), 0755);
    if (move_file(j->path.c_str(), bak.c_str()) != 0)
        log_at(4, "backup Delta file failed!!");
    if (!replace_base()) {
        log_at(4, "move the base file failed.");
        unlink(out.c_str());
        empty_dir(at(EXT_UPDATE));
        return;
    }
    run_sync();
    empty_dir(at(EXT_UPDATE));
    // the files the check covered, as the unpacked package will hold them
    std::vector<std::string> covered;
    for (const auto &f : j->files)
        if (!in_package(f).empty())
            covered.push_back(in_package(f));
    covered.push_back(out);  // the package itself waits there
    j->files = std::move(covered);
    j->mcu2_file = j->mcu2_file.empty() ? std::string() : in_package(j->mcu2_file);
    j->outcome = JOB_DONE;
}

// The code answered; the package's path in *pkg when it was made.
int generation_done(proc_dbus_server *s, selfupdate_job *j, std::string *pkg)
{
    const char *delta = j->path.c_str();
    // the generation never keeps "/data/update/": its package is taken
    // by the next start
    release_dir();
    // what the check saw (the failure's flags are cleared below)
    s->updt_mcu1 |= j->mcu1;
    s->updt_mcu2 |= j->mcu2;
    if (j->outcome == JOB_NO_INSTALLER) {
        set_tbox_selfUpdate_errorCode(s, delta, TBOX_ERROR_UNABLE_TO_START_DELTA_GENERATION);
        return SELFUPDATE_ERROR_REPLY;
    }
    if (j->outcome != JOB_DONE) {
        set_tbox_selfUpdate_errorCode(s, delta, TBOX_ERROR_UPDATE_FAILED);
        s->updt_mcu1 = 0;
        s->updt_mcu2 = 0;
        s->check_md5_result = CHECK_MAX;
        return SELFUPDATE_ERROR_REPLY;
    }
    s->check_md5_result = CHECK_SUCCESS;
    *pkg = at(GEN_PKG);
    set_tbox_selfUpdate_errorCode(s, pkg->c_str(), TBOX_ERROR_DELTA_GENERATION_ALREADY_IN_PROGRESS);
    g_generated = true;
    g_generated_files = std::move(j->files);
    g_generated_mcu2 = std::move(j->mcu2_file);
    return TBOX_OK;
}

// ------------------------------------------------------------ the task

void *job_run(rtu_module *, void *arg)
{
    auto *j = static_cast<selfupdate_job *>(arg);
    if (j->kind == JOB_GENERATION)
        generation_work(j);
    else
        update_work(j);
    return j;
}

// The outcome applied, then the start answered: a call that the answer's
// send takes in meanwhile sees the state the outcome left.
void job_done(rtu_module *m, void *result)
{
    auto *s = static_cast<proc_dbus_server *>(static_cast<proc *>(m));
    auto *j = static_cast<selfupdate_job *>(result);
    std::string pkg;
    int code = j->kind == JOB_GENERATION ? generation_done(s, j, &pkg) : update_done(s, j);
    // before the answer: its send may take in the next start
    g_running.clear();
    if (j->answer)
        j->answer(s, j->call, code, pkg.c_str());
    delete j;
}

// The job off the loop; its outcome comes back through job_done, which
// answers the start. false when it could not be started (then nothing of it
// ran and nothing is answered).
bool start_job(proc_dbus_server *s, selfupdate_job *j)
{
    g_running = j->path;
    if (rtu_module_run_asyntask_or_inline(s, job_run, j, job_done) == 0)
        return true;
    g_running.clear();
    delete j;
    return false;
}

// A path whose answer the client still follows: the start that runs, the
// package a generation made, the accepted package being flashed.
bool state_in_use(const std::string &path)
{
    return path == g_running || path == g_flashing || (g_generated && path == at(GEN_PKG));
}

// Room for one more kept answer: the oldest one not in use goes, so that a
// client naming ever new paths (or one path spelled anew) holds no more
// than SELFUPDATE_STATES_MAX of them.
void make_room_for_state(proc_dbus_server *s)
{
    if (hashlist_size(s->tbox_ota_selfupdate_states) < SELFUPDATE_STATES_MAX)
        return;
    void *oldest = nullptr;
    hashlist_iter2(
        s->tbox_ota_selfupdate_states,
        [](const void *key, unsigned int len, void *data, void *arg) -> int {
            if (state_in_use(std::string(static_cast<const char *>(key), len)))
                return 0;
            *static_cast<void **>(arg) = data;
            return 1;
        },
        &oldest);
    if (!oldest)
        return;
    log_at(3, "self-update: %d answers kept, the oldest (%.64s) is dropped",
           SELFUPDATE_STATES_MAX, static_cast<tbox_update_file *>(oldest)->file_path);
    hashlist_remove_data(s->tbox_ota_selfupdate_states, oldest);
    sysbuf_put(oldest);
}

// The directory for a start, or false when a package is in hand there or a
// start's work runs: its task stays marked while its end is applied and
// answered, and the answer's send may take in a start sent meanwhile.
bool take_dir(proc_dbus_server *s)
{
    if (rtu_module_is_asyntask_running(s) || update_dir_take(UPDATE_HOLDER_SELF_UPDATE) != 0) {
        log_at(4, "tbox already in updating...");
        return false;
    }
    return true;
}

}  // namespace

void set_tbox_selfUpdate_errorCode(proc_dbus_server *s, const char *path, int code)
{
    if (!s || !path)
        return;
    auto *f = static_cast<tbox_update_file *>(
        hashlist_find_string(s->tbox_ota_selfupdate_states, path));
    if (f) {
        f->state = code;
        return;
    }
    make_room_for_state(s);
    f = static_cast<tbox_update_file *>(sysbuf_getz(sizeof(tbox_update_file)));
    f->state = code;
    snprintf(f->file_path, sizeof f->file_path, "%s", path);
    if (hashlist_add_string(s->tbox_ota_selfupdate_states, f, path) != 0)
        sysbuf_put(f);
}

int selfupdate_get_versions(std::string *text)
{
    char buf[256] = "";
    dbus_server_software_version(buf, sizeof buf);
    if (!buf[0]) {
        log_at(4, "get tbox & maps version failed.");
        return TBOX_ERROR_UID_NOT_FOUND;
    }
    *text = buf;
    return TBOX_OK;
}

int selfupdate_start_generation(proc_dbus_server *s, const char *delta, selfupdate_answer answer,
                                void *call)
{
    log_at(2, "start generation delta file : %s", delta);
    // the generation writes into "/data/update/" and replaces the base:
    // never while a package is in hand there, and a failure of its own
    // then touches nothing of one
    if (!take_dir(s))
        return TBOX_ERROR_UPDATE_FAILED;
    if (!client_file_ok(delta)) {
        // answered -2 without recording the path: a table of every path
        // asked about would grow without end
        log_at(4, "delta file not exist.");
        release_dir();
        return TBOX_ERROR_MISSING_FILE;
    }
    set_tbox_selfUpdate_errorCode(s, delta, TBOX_OK);
    g_generated = false;
    std::string out = at(GEN_PKG);
    // the package is not finished until this generation has made it
    if (void *old = hashlist_remove_string(s->tbox_ota_selfupdate_states, out.c_str()))
        sysbuf_put(old);
    auto *j = new selfupdate_job;
    j->kind = JOB_GENERATION;
    j->path = delta;
    j->answer = answer;
    j->call = call;
    if (!start_job(s, j)) {
        log_at(4, "generation ota update file Err.");
        set_tbox_selfUpdate_errorCode(s, delta, TBOX_ERROR_UNABLE_TO_START_DELTA_GENERATION);
        release_dir();
        return SELFUPDATE_ERROR_REPLY;
    }
    return SELFUPDATE_DEFERRED;
}

int selfupdate_generation_finished(proc_dbus_server *s, const char *path)
{
    log_at(2, "check generation finished file : %s", path);
    if (hashlist_find_string(s->tbox_ota_selfupdate_states, path))
        return TBOX_OK;
    log_at(4, "generation output file not exist.");
    return TBOX_ERROR_MISSING_FILE;
}

int selfupdate_get_error_code(proc_dbus_server *s, const char *path)
{
    log_at(2, " check error code of file => %s", path);
    auto *f = static_cast<tbox_update_file *>(
        hashlist_find_string(s->tbox_ota_selfupdate_states, path));
    if (f)
        return f->state;
    log_at(4, "tbox's update file note exit.");
    return TBOX_ERROR_MISSING_FILE;
}

int selfupdate_start_update(proc_dbus_server *s, const char *path, selfupdate_answer answer,
                            void *call)
{
    // an accepted package (its MCU2 part being flashed, or waiting for the
    // program's end), the download's, or one whose start runs is never
    // unpacked over, whatever the new one is
    if (!take_dir(s))
        return TBOX_ERROR_UPDATE_FAILED;
    auto *j = new selfupdate_job;
    j->kind = JOB_UPDATE;
    j->path = path;
    j->answer = answer;
    j->call = call;
    j->flags_set = s->updt_mcu1 || s->updt_mcu2;
    j->generated = g_generated && at(GEN_PKG) == path && s->check_md5_result == CHECK_SUCCESS;
    if (j->generated) {
        j->generated_mcu2 = s->updt_mcu2 != 0;
        j->generated_files = g_generated_files;
        j->generated_mcu2_file = g_generated_mcu2;
    }
    if (!start_job(s, j)) {
        log_at(4, "unzip ota update file Err.");
        start_update_failed(s, path);
        release_dir();
        return TBOX_ERROR_UPDATE_FAILED;
    }
    return SELFUPDATE_DEFERRED;
}

void selfupdate_flash_ended(proc_dbus_server *s, int result)
{
    if (g_flashing.empty())
        return;  // a flash that another asked for
    platform_step("flashed");  // marked, where the program may end first
    std::string package = std::move(g_flashing);
    g_flashing.clear();
    unmark_flash();
    // the client reads the failure and may send the update again
    if (result != 0)
        set_tbox_selfUpdate_errorCode(s, package.c_str(), TBOX_ERROR_UPDATE_FAILED);
    // a part for the box itself still waits for the program's end
    if (!s->updt_mcu1)
        update_dir_release(UPDATE_HOLDER_SELF_UPDATE);
}

void selfupdate_recover(proc_dbus_server *s)
{
    struct stat st;
    if (lstat(at(DATA_UPDATE).c_str(), &st) == 0 && update_dir_secure(at(DATA_UPDATE).c_str()) != 0)
        log_at(4, "/data/update/ cannot be made the program's own.");
    std::string flashed = flash_marked();
    if (!flashed.empty()) {
        // MCU2 may be left erased: the package is not applied, and its
        // update is reported failed so that the client sends it again
        log_at(4, "An MCU2 flash cut short: the update of %s failed.", flashed.c_str());
        empty_data_update();
        unmark_flash();
        if (flashed[0] == '/')
            set_tbox_selfUpdate_errorCode(s, flashed.c_str(), TBOX_ERROR_UPDATE_FAILED);
    }
    if (update_marker_present(at(DATA_UPDATE).c_str())) {
        log_at(4, "An interrupted unpack is removed from /data/update/.");
        empty_data_update();
    }
    if (unlink(at(GEN_PKG_PART).c_str()) == 0)
        log_at(4, "An interrupted generation's package is removed.");
    std::string base = at(BASE_TREE), aside = at(BASE_ASIDE);
    bool has_aside = lstat(aside.c_str(), &st) == 0;
    if (has_aside) {
        if (lstat(base.c_str(), &st) == 0) {
            remove_tree(aside);
        } else if (rename(aside.c_str(), base.c_str()) == 0) {
            log_at(4, "The base of the updates is restored.");
        }
    }
}

void selfupdate_set_root(const char *root)
{
    g_root = root ? root : "";
    g_generated = false;
    g_flashing.clear();
    g_running.clear();
    update_dir_hold_reset();
}

void selfupdate_set_programs(const char *tar, const char *installer, const char *sync)
{
    g_tar = tar ? tar : "tar";
    g_installer = installer ? installer : "/usr/bin/installer_linux";
    g_sync = sync ? sync : "sync";
}
