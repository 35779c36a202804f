// The box's UDS server: the proc, its file, the DCM socket and the services
// other than the DIDs' and the DTCs'.
#include "diagnostics/uds_if/uds_if.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/sysexit.h"
#include "base/update_desc.h"
#include "base/update_hold.h"
#include "base/update_unpack.h"
#include "base/utils.h"
#include "runtime/entry.h"
#include "runtime/event_catalogue.h"

namespace {

std::string sock_path = "/tmp/uds.domain";
std::string update_root;

const int uds_if_exit_status = 19;
const int sock_retry_ms = 30000;
const int max_request = 4096;
const char orig_update_file[] = "/data/update/VYK_Wren_update.tar.gz";

const char *pname(proc_uds_if *u)
{
    return octstr_get_cstr(u->name);
}

void _uds_if_ERESET(proc_uds_if *u, const uint8_t *req, int len);
void _uds_if_COMMCTL(proc_uds_if *u, const uint8_t *req, int len);
void _uds_if_RCTL(proc_uds_if *u, const uint8_t *req, int len);
void _uds_if_TESTER_ON_LINE(proc_uds_if *u, const uint8_t *req, int len);

// The service table; ReadDTCInformation's sub-functions are dispatched by
// _uds_if_RDTCI from the rows keyed sub-function << 8 | 0x19.
const uds_if_func_ctx if_func_ctxs[] = {
    {RDTCI, _uds_if_RDTCI},
    {RNODTCBSM << 8 | RDTCI, _uds_if_RNODTCBSM},
    {RDTCBSM << 8 | RDTCI, _uds_if_RDTCBSM},
    {RSUPDTC << 8 | RDTCI, _uds_if_RSUPDTC},
    {CDTCI, _uds_if_CDTCI},
    {CTLDTC, _uds_if_CTLDTC},
    {RESET, _uds_if_ERESET},
    {RDID, _uds_if_RDID},
    {WDID, _uds_if_WDID},
    {COMMCTL, _uds_if_COMMCTL},
    {RCTL, _uds_if_RCTL},
    {TESTER_ON_LINE, _uds_if_TESTER_ON_LINE},
    {0, nullptr},
};

// ------------------------------------------------------------- commands

int run_cp(const char *src, const char *dst)
{
    // The paths come from the configuration directory: no shell needed.
    char *argv[] = {const_cast<char *>("cp"), const_cast<char *>(src), const_cast<char *>(dst),
                    nullptr};
    return run_process("cp", argv);
}

void run_sync()
{
    char *argv[] = {const_cast<char *>("sync"), nullptr};
    run_process("sync", argv);
}

bool nonempty_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

config_array *parse_if_nonempty(const char *path)
{
    return nonempty_file(path) ? config_array_create(path) : nullptr;
}

void remove_orig_update_file()
{
    char *path = uds_if_update_path(orig_update_file);
    if (util_file_exist(path)) {
        if (unlink(path) == 0)
            log_debug("remove orig_update_file : %s", path);
        else
            log_debug("remove orig_update_file failed : %s", path);
    }
    sysbuf_put(path);
}

void drain_client(proc_uds_if *u, int ms);

// The process ends with the working file saved: everything written since
// the last save (the update state among it) would be lost otherwise. What
// waits for the DCM (the reset's own answer among it) goes first while the
// DCM reads, a DCM that stops reading holding the end up for a second.
[[noreturn]] void exit_19(proc_uds_if *u)
{
    uds_if_save_config(u);
    run_sync();
    drain_client(u, 1000);
    sys_exit(uds_if_exit_status);
}

// ------------------------------------------------------------- socket

void unwatch_tx(proc_uds_if *u)
{
    if (!u->clt_tx_watched)
        return;
    rtu_module_unregister_fd(u, u->clt_tx_fd);
    u->clt_tx_watched = 0;
}

void close_client(proc_uds_if *u)
{
    if (u->clt_sock < 0)
        return;
    unwatch_tx(u);
    proc_unregister_fd(u, u->clt_sock);
    // The copy lives as long as the connection: closed alone, it would leave
    // its registration in the loop's epoll set.
    if (u->clt_tx_fd >= 0)
        close(u->clt_tx_fd);
    u->clt_tx_fd = -1;
    close(u->clt_sock);
    u->clt_sock = -1;
    u->clt_eof = 0;
    octstr_destroy(u->clt_out);
    u->clt_out = nullptr;
}

void clt_writable(int, void *arg);

// The answers wait until the DCM's socket takes them again.
bool watch_tx(proc_uds_if *u)
{
    if (u->clt_tx_watched)
        return true;
    if (u->clt_tx_fd < 0)
        u->clt_tx_fd = fcntl(u->clt_sock, F_DUPFD_CLOEXEC, 0);
    if (u->clt_tx_fd < 0 || rtu_module_register_fd_write(u, u->clt_tx_fd, clt_writable, u) != 0)
        return false;
    u->clt_tx_watched = 1;
    log_debug("uds_if answers wait for the DCM fd %d: %d bytes", u->clt_sock,
              octstr_len(u->clt_out));
    return true;
}

// Sends what waits for the DCM, as far as its socket takes it; false when
// the connection failed and is closed.
bool flush_client(proc_uds_if *u)
{
    while (u->clt_sock >= 0 && u->clt_out && octstr_len(u->clt_out) > 0) {
        ssize_t n = send(u->clt_sock, octstr_get_cstr(u->clt_out),
                         static_cast<size_t>(octstr_len(u->clt_out)), MSG_NOSIGNAL);
        if (n > 0) {
            octstr_delete(u->clt_out, 0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && watch_tx(u))
            return true;
        log_error("send uds resp fail, errno is ##%d##!!", n < 0 ? errno : 0);
        close_client(u);
        return false;
    }
    unwatch_tx(u);
    // A DCM that has ended its side is closed once it has every answer.
    if (u->clt_eof) {
        log_debug("uds_if closes the DCM fd %d: every answer sent", u->clt_sock);
        close_client(u);
        return false;
    }
    return true;
}

void clt_writable(int, void *arg)
{
    flush_client(static_cast<proc_uds_if *>(arg));
}

// Sends what waits for the DCM while it reads, waiting at most ms for each
// turn of its socket and five times that in all: for the end of the process
// only, where no loop turn comes after.
void drain_client(proc_uds_if *u, int ms)
{
    long end = time_get_msec_since_boot() + 5L * ms;
    while (u->clt_sock >= 0 && u->clt_out && octstr_len(u->clt_out) > 0) {
        long left = end - time_get_msec_since_boot();
        pollfd p{u->clt_sock, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left < ms ? left : ms)) <= 0 ||
            !flush_client(u))
            return;
    }
}

void close_listen(proc_uds_if *u)
{
    if (u->sock < 0)
        return;
    proc_unregister_fd(u, u->sock);
    close(u->sock);
    u->sock = -1;
}

std::string hex_of(const uint8_t *data, int len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < len; i++) {
        if (i)
            out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// A request or answer that carries a key's bytes is never dumped.
bool carries_secret(proc_uds_if *u, const uint8_t *data, int len)
{
    if (len < 3)
        return false;
    int sid = data[0];
    if (sid != RDID && sid != WDID && sid != RDID + 0x40 && sid != WDID + 0x40)
        return false;
    return uds_if_did_is_secret(u, uds_if_get16(u, data + 1)) != 0;
}

int uds_if_request_fd_handler(int fd, proc *p)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    log_debug("DCM => KXB, Recv Data  start !");
    uint8_t buf[max_request];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n <= 0) {
        if (fd == u->clt_sock && n == 0 && u->clt_out && octstr_len(u->clt_out) > 0) {
            // Half-closed: nothing more comes, but the answers still waiting
            // go first; the connection ends once they are sent.
            proc_unregister_fd(u, fd);
            u->clt_eof = 1;
            flush_client(u);
        } else if (fd == u->clt_sock) {
            close_client(u);
        } else {
            proc_unregister_fd(u, fd);
            close(fd);
        }
        return 0;
    }
    // A DCM may send requests back to back while it reads every answer: its
    // socket never lets the loop be idle, yet the loop serves.
    proc_tick_inc(u);
    int len = static_cast<int>(n);
    if (len < 36 && !carries_secret(u, buf, len))
        log_debug("%s", hex_of(buf, len).c_str());
    log_debug("DCM => KXB, Recv Data  over !");
    uds_if_request(u, buf, len);
    return 0;
}

void sock_timer_callback(void *data);

// A peer of another user is no DCM (the socket's 0600 keeps it out too).
bool peer_allowed(int fd)
{
    ucred cred{};
    socklen_t l = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &l) != 0)
        return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

int uds_if_listen_fd_handler(int fd, proc *p)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    if (u->clt_sock >= 0) {
        log_debug("client fd is exist,clt fd is ##%d##,listen fd=%d!!", u->clt_sock, fd);
        close_client(u);
    }
    int size = 65535;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Non-blocking: a DCM that stops reading must not stall the loop.
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ||
            errno == ECONNABORTED)
            return 0;
        log_debug("close listen fd = %d", fd);
        close_listen(u);
        unlink(sock_path.c_str());
        sys_timer_start(u->sock_timer, 0);
        return 0;
    }
    if (!peer_allowed(c)) {
        log_error("uds_if refuses a peer of another user");
        close(c);
        return 0;
    }
    // A DCM that connects again and again keeps the loop from idling too.
    proc_tick_inc(u);
    u->clt_sock = c;
    u->clt_serial++;
    log_debug("uds_if client fd = %d", c);
    proc_register_fd(u, c, uds_if_request_fd_handler);
    return 0;
}

void sock_timer_callback(void *data)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(data);
    // Non-blocking too: an accept never waits on the loop.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    bool ok = s >= 0 && sock_path.size() < sizeof addr.sun_path;
    if (ok) {
        memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
        unlink(sock_path.c_str());
        // Only the program's own user may connect: the services write keys,
        // the platform address and the clock. Made 0600 before it listens,
        // so that nobody connects in between.
        ok = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
             chmod(sock_path.c_str(), 0600) == 0 && listen(s, 2) == 0;
    }
    if (!ok) {
        if (s >= 0)
            close(s);
        unlink(sock_path.c_str());
        sys_timer_start(u->sock_timer, sock_retry_ms);
        return;
    }
    u->sock = s;
    log_debug("uds_if listen fd = %d", s);
    proc_register_fd(u, s, uds_if_listen_fd_handler);
}

// ------------------------------------------------------------- services

void _uds_if_ERESET(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 1) {
        uds_if_nrc(u, RESET, UDS_NRC_IMLOIF);
        return;
    }
    log_info("enter into reset command");
    uint8_t a[2] = {RESET + 0x40, req[0]};
    uds_if_answer(u, a, 2);
    if (u->updt_mcu1)
        log_info("ecu succeed to update mcu1");
    remove_orig_update_file();
    exit_19(u);
}

void _uds_if_COMMCTL(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 1) {
        uds_if_nrc(u, COMMCTL, UDS_NRC_IMLOIF);
        return;
    }
    int type = req[0] & 0x7F;
    if (type != 0x00 && type != 0x03)
        return;
    event_proc_can_commctl ev{};
    ev.disable_tx_rx = type == 0x03;
    proc_event_post<EVENT_PROC_CAN_COMM_CTL>(u, ev);
    uint8_t a[2] = {COMMCTL + 0x40, static_cast<uint8_t>(type)};
    uds_if_answer(u, a, 2);
}

// The update check's work, on the thread pool: a tester puts files of any
// size and number into "/data/update/", so their signs, the removal of what
// failed and the pruning to what the check covered never run on the loop.
// Only the outcome comes back to it.
struct update_check_job {
    unsigned client = 0;             // the DCM connection that asked
    bool no_desc = false;            // the description is missing or unreadable
    bool failed = false;             // a part failed: the whole check fails
    int mcu2 = 0, mcu1 = 0;
    std::string mcu2_file;
    std::vector<std::string> files;  // the good parts' files
};

int check_part(const update_part *part, void *arg)
{
    auto *c = static_cast<update_check_job *>(arg);
    if (part->result == UPDATE_PART_GOOD) {
        if (part->path)
            c->files.push_back(part->path);
        if (part->kind == UPDATE_PART_MCU2) {
            log_debug("recv update file of MCU2 !");
            c->mcu2 = 1;
            c->mcu2_file = part->path ? part->path : "";
        } else if (part->kind == UPDATE_PART_KXB) {
            log_debug("recv update file of MCU1 !");
            c->mcu1 = 1;
        }
        return 0;
    }
    c->failed = true;
    if (part->result == UPDATE_PART_BAD_SIGN && part->path) {
        if (unlink(part->path) != 0)
            log_error("delete %s failed!!", part->path);
    }
    return 0;
}

// The MCU2 flash that the update check asked for runs: "/data/update/"
// stays held until its result.
bool g_check_flashing;
// The check accepted a part for the box itself: it is applied after the
// program has ended, so "/data/update/" stays held until then, or until a
// later check replaces that package.
bool g_check_box_waits;

// The check's hold ends once nothing it accepted waits any more.
void check_release()
{
    if (!g_check_flashing && !g_check_box_waits)
        update_dir_release(UPDATE_HOLDER_TESTER);
}

void *update_check_work(rtu_module *, void *arg)
{
    auto *c = static_cast<update_check_job *>(arg);
    char *desc_path = uds_if_update_path(UPDATE_DESC_PATH);
    char *base = uds_if_update_path(UPDATE_DESC_BASE);
    config_array *desc = update_desc_read(desc_path);
    config_array *parts = update_desc_parts(desc);
    if (!parts) {
        c->no_desc = true;
    } else {
        update_desc_check(parts, base, check_part, c);
        if (c->failed) {
            // a part that failed fails the package: nothing of it is started
            log_error("update file check failed, nothing is started");
        } else {
            // only what the check covered stays for the steps after it
            std::vector<const char *> keep{desc_path};
            for (const auto &f : c->files)
                keep.push_back(f.c_str());
            update_dir_keep_only(base, keep.data(), static_cast<int>(keep.size()));
        }
        if (unlink(desc_path) == 0)
            log_debug("remove update configure file : %s", desc_path);
        else
            log_debug("remove update configure file failed : %s", desc_path);
    }
    config_array_destroy(desc);
    sysbuf_put(desc_path);
    sysbuf_put(base);
    return c;
}

// Back on the loop: the outcome, and the answer to the DCM that asked (one
// that has gone, or been replaced since, gets none).
void update_check_done(rtu_module *m, void *result)
{
    auto *u = static_cast<proc_uds_if *>(static_cast<proc *>(m));
    auto *c = static_cast<update_check_job *>(result);
    bool asker = u->clt_sock >= 0 && u->clt_serial == c->client;
    if (c->no_desc) {
        log_error("update.xml error in update file !");
        if (asker)
            uds_if_nrc(u, RCTL, UDS_NRC_SFNS);
        check_release();
        delete c;
        return;
    }
    if (!c->failed) {
        // what an earlier check accepted is gone now, unless named again
        g_check_box_waits = c->mcu1 != 0;
        if (c->mcu2)
            u->updt_mcu2 = 1;
        if (c->mcu1)
            u->updt_mcu1 = 1;
    }
    uint8_t status = 0x00;
    if (u->updt_mcu2) {
        log_debug("SEND update EVENT !");
        event_proc_ecu_update ev{};
        ev.id = 0;
        snprintf(ev.file, sizeof ev.file, "%s", c->mcu2_file.c_str());
        g_check_flashing = true;
        proc_event_post<EVENT_PROC_ECU_UPDATE>(u, ev);
        u->ecu_update = ECU_UPDATE_START;
        config_set_value_int(u->ca, octstr_imm("ecu_update"), u->ecu_update);
        status = 0x02;
        u->updt_mcu2 = 0;
    } else {
        check_release();
    }
    delete c;
    if (!asker)
        return;
    octstr *a = octstr_create("\x71\x01", 2);
    uds_if_put16(u, a, 0xFF01);
    octstr_append_char(a, status);
    uds_if_answer(u, reinterpret_cast<const uint8_t *>(octstr_get_cstr(a)), octstr_len(a));
    octstr_destroy(a);
}

void update_check(proc_uds_if *u)
{
    // a check while one runs is refused: the directory is that check's
    if (rtu_module_is_asyntask_running(u)) {
        log_error("tbox already in updating...");
        uds_if_nrc(u, RCTL, UDS_NRC_CNC);
        return;
    }
    // the self-update's or the download's package is never pruned or
    // flashed a second time from here, nor the package of a flash running;
    // the box's own package waiting in the check's hold is replaced
    bool replace = g_check_box_waits && !g_check_flashing &&
                   update_dir_holder() == UPDATE_HOLDER_TESTER;
    if (!replace) {
        if (update_dir_take(UPDATE_HOLDER_TESTER) != 0) {
            log_error("tbox already in updating...");
            uds_if_nrc(u, RCTL, UDS_NRC_CNC);
            return;
        }
        // a fresh hold: nothing of an earlier one is in it
        g_check_flashing = false;
        g_check_box_waits = false;
    }
    auto *c = new update_check_job;
    c->client = u->clt_serial;
    if (rtu_module_run_asyntask_or_inline(u, update_check_work, c, update_check_done) != 0) {
        delete c;
        check_release();
        uds_if_nrc(u, RCTL, UDS_NRC_CNC);
    }
}

void _uds_if_RCTL(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 3) {
        uds_if_nrc(u, RCTL, UDS_NRC_IMLOIF);
        return;
    }
    if (req[0] != STARTROUN) {
        uds_if_nrc(u, RCTL, UDS_NRC_SFNS);
        return;
    }
    int rid = uds_if_get16(u, req + 1);
    if (rid == 0xFF00) {
        if (len >= 4 && req[3] == 0x44) {
            uint8_t a[5] = {RCTL + 0x40, STARTROUN, req[1], req[2], 0x00};
            uds_if_answer(u, a, 5);
        } else {
            uds_if_nrc(u, RCTL, UDS_NRC_CNC);
        }
        return;
    }
    if (rid == 0xFF01) {
        update_check(u);
        return;
    }
    uds_if_nrc(u, RCTL, UDS_NRC_SFNS);
}

void post_tester(proc_uds_if *u, int flag)
{
    event_proc_diagnose_tester ev{};
    ev.flag = flag;
    ev.category = u->tester_category;
    proc_event_post<EVENT_PROC_DIAGNOSE_TESTER>(u, ev);
}

void _uds_if_TESTER_ON_LINE(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 1) {
        uds_if_nrc(u, TESTER_ON_LINE, UDS_NRC_IMLOIF);
        return;
    }
    log_info("UDS_IF tester online");
    int category = TESTER_ONLINE;
    if (req[0] == OBD_WITH_RESP) {
        category = OBD_ONLINE;
        log_info("OBD is online!");
    } else {
        log_info("tester is online!");
    }
    if (u->trigger == 0) {
        u->tester_category = category;
        post_tester(u, 1);
        sys_timer_start(u->tester_timer, u->timeout * 1000);
        log_info("##########diagnose tester plug in");
    } else if (category != u->tester_category) {
        u->tester_category = category;
        post_tester(u, 1);
    }
    u->trigger = time_get_sec();
    uint8_t a[2] = {TESTER_ON_LINE + 0x40, req[0]};
    uds_if_answer(u, a, 2);
}

void tester_timer_callback(void *data)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(data);
    if (u->trigger == 0)
        return;
    time_t elapsed = time_get_sec() - u->trigger;
    if (elapsed < 0) {
        // The clock went back without a shift being told: count afresh.
        u->trigger = time_get_sec();
        elapsed = 0;
    }
    if (elapsed < u->timeout) {
        sys_timer_start(u->tester_timer, static_cast<int>(u->timeout - elapsed) * 1000);
        return;
    }
    u->trigger = 0;
    post_tester(u, 0);
    log_info("##########diagnose tester plug out");
}

// ------------------------------------------------------------- events

void on_sw(event_record_t<EVENT_APP_SW> *e, proc *p)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    if (!e || e->code != SW_IGN)
        return;
    if (e->val == SW_ON) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        log_debug("initiaily IGN_ON ! time : %d %d", static_cast<int>(tv.tv_sec),
                  static_cast<int>(tv.tv_usec));
        uds_if_dtc_ign_on(u);
        return;
    }
    if (e->val == SW_OFF) {
        uds_if_dtc_ign_off(u);
        sys_timer_stop(u->tester_timer);
        u->trigger = 0;
        post_tester(u, 0);
    }
    run_sync();
    char *work = uds_if_cfg_path(u, "_config.xml");
    char *bak = uds_if_cfg_path(u, "_config_bak.xml");
    config_array *t = parse_if_nonempty(work);
    if (t) {
        config_array_destroy(t);
        run_cp(work, bak);
        run_sync();
    }
    sysbuf_put(work);
    sysbuf_put(bak);
}

void on_powermode(event_record_t<EVENT_APP_POWERMODE> *e, proc *p)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    if (!e)
        return;
    // The hooks follow changes only.
    if (e->on == u->powermode)
        return;
    u->powermode = e->on;
    uds_if_dtc_cycle(u, e->on);
    uds_if_did_powermode(u, e->on, time_get_sec());
    if (!e->on)
        uds_if_dtc_cycle_save(u);
}

void on_time_sync(event_record_t<EVENT_APP_TIME_SYNC> *e, proc *p)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    if (!e)
        return;
    if (u->trigger != 0)
        u->trigger += e->diff;
    uds_if_did_time_shift(u, e->diff);
}

void on_remote(event_record_t<EVENT_APP_REMOTE> *e, proc *p)
{
    if (e)
        uds_if_did_remote(static_cast<proc_uds_if *>(p), e->status, time_get_sec());
}

void on_gps_status(event_record_t<EVENT_APP_GPS_STATUS> *e, proc *p)
{
    if (!e)
        return;
    uds_if_did_gps_status(static_cast<proc_uds_if *>(p), e->status);
    uds_if_dtc_gps(static_cast<proc_uds_if *>(p), e->status, e->rf_st);
}

void on_gps_data(event_record_t<EVENT_APP_GPS_DATA> *e, proc *p)
{
    if (e)
        uds_if_did_gps_view(static_cast<proc_uds_if *>(p), e->view_sat_num);
}

void on_modem_st(event_record_t<EVENT_PROC_MODEM_ST> *e, proc *p)
{
    if (!e)
        return;
    uds_if_did_modem_rssi(static_cast<proc_uds_if *>(p), e->rssi);
    uds_if_dtc_modem(static_cast<proc_uds_if *>(p), e->dev_err, e->sim_ok);
}

void on_wlan_st(event_record_t<EVENT_APP_WLAN_ST> *e, proc *p)
{
    if (!e)
        return;
    uds_if_did_wlan(static_cast<proc_uds_if *>(p), e->dev_err);
    uds_if_dtc_wlan(static_cast<proc_uds_if *>(p), e->dev_err);
}

void on_network(event_record_t<EVENT_APP_NETWORK_MANAGEMENT> *e, proc *p)
{
    if (e)
        uds_if_dtc_network(static_cast<proc_uds_if *>(p), e->state);
}

void on_power_uds(event_record_t<EVENT_APP_POWER_UDS> *e, proc *p)
{
    if (e)
        uds_if_dtc_power(static_cast<proc_uds_if *>(p), e->range);
}

void on_can_status(event_record_t<EVENT_APP_CAN_STATUS> *e, proc *p)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    // Only the channel the box follows counts.
    if (e && e->channel == u->listen_channel)
        uds_if_monitor_can_status(u, e->status, e->ifindex);
}

void on_busoff(event_record_t<EVENT_APP_EXTCAN_BUSOFF> *e, proc *p)
{
    if (e)
        uds_if_monitor_busoff(static_cast<proc_uds_if *>(p), e->val);
}

// The monitors the driving analysis feeds with decoded signals.
void on_speed(event_record_t<EVENT_PROC_INSPECTOR_SPEED> *e, proc *p)
{
    if (!e || e->sta != CANSIG_NORMAL)
        return;
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    if (e->type == ENGINE_SPEED)
        uds_if_monitor_seen(u, 0x0CF00400);
    else if (e->type == VEHICLE_SPEED)
        uds_if_monitor_seen(u, 0x0CFE6C17);
}

void on_gear(event_record_t<EVENT_PROC_PARKING_AND_GEAR> *e, proc *p)
{
    if (e && e->sta == CANSIG_NORMAL && e->type == CURRENT_GEAR)
        uds_if_monitor_seen(static_cast<proc_uds_if *>(p), 0x18F00503);
}

void on_tire(event_record_t<EVENT_PROC_INSPECTOR_TIRE> *e, proc *p)
{
    if (e && e->sta == CANSIG_NORMAL)
        uds_if_monitor_seen(static_cast<proc_uds_if *>(p), 0x18FEF433);
}

void on_retarder(event_record_t<EVENT_PROC_INSPECTOR_RETARDER> *e, proc *p)
{
    if (e && e->sta == CANSIG_NORMAL)
        uds_if_monitor_seen(static_cast<proc_uds_if *>(p), 0x18F00010);
}

void on_fuel(event_record_t<EVENT_PROC_GCT_FUEL_LEV> *e, proc *p)
{
    if (e && e->sta == CANSIG_NORMAL)
        uds_if_monitor_seen(static_cast<proc_uds_if *>(p), 0x18FEFCC6);
}

void on_4g_antenna(event_record_t<EVENT_APP_4G_ANTENNA> *e, proc *p)
{
    if (e)
        uds_if_dtc_4g_antenna(static_cast<proc_uds_if *>(p), e->state);
}

void on_neutral(event_record_t<EVENT_APP_NEUTRAL_ALERT> *e, proc *p)
{
    if (e)
        uds_if_dtc_neutral(static_cast<proc_uds_if *>(p), e->alert);
}

void on_ecu_update_result(event_record_t<EVENT_PROC_ECU_UPDATE_RESULT> *e, proc *p)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    if (!e)
        return;
    remove_orig_update_file();
    if (g_check_flashing) {
        g_check_flashing = false;
        check_release();
    }
    if (e->result == 0) {
        u->ecu_update = ECU_UPDATE_SUCCEED;
        config_set_value_int(u->ca, octstr_imm("ecu_update"), u->ecu_update);
        log_info("ecu succeed to update mcu2");
        exit_19(u);
    }
    u->ecu_update = ECU_UPDATE_FAILED;
    config_set_value_int(u->ca, octstr_imm("ecu_update"), u->ecu_update);
    log_info("ecu failed to update mcu2");
}

void diag_start_callback(void *data)
{
    uds_if_dtc_diag_start(static_cast<proc_uds_if *>(data));
}

// ------------------------------------------------------------- settings

const xml_proc *funcid_setting(xmlNodePtr node, void *data, void **)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(static_cast<proc *>(data));
    octstr_destroy(u->funcid);
    u->funcid = xml_node_text(node);
    octstr_strip_blanks(u->funcid);
    return nullptr;
}

const xml_proc *listen_channel_setting(xmlNodePtr node, void *data, void **)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(static_cast<proc *>(data));
    octstr *t = xml_node_text(node);
    octstr_strip_blanks(t);
    int v;
    if (config_value_int(t, &v) == 0)
        u->listen_channel = v;
    octstr_destroy(t);
    return nullptr;
}

const xml_proc uds_if_settings[] = {
    {"funcid", funcid_setting},
    {"listen_channel", listen_channel_setting},
    {nullptr, nullptr},
};

int walk_top(octstr *name, void *value, void *arg)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(arg);
    config_array *a = static_cast<config_array *>(value);
    const char *n = octstr_get_cstr(name);
    if (strncmp(n, "dtc", 3) == 0)
        uds_if_dtc_load(u, a);
    else if (strncmp(n, "did", 3) == 0)
        uds_if_did_load(u, a);
    return 0;
}

void set_software_version()
{
    // "1.2.6" becomes "0126": the three parts joined, a "0" before three
    // characters.
    octstr *v = octstr_str_create(entry_program_version);
    list *parts = octstr_split_char(v, '.');
    octstr_destroy(v);
    if (!parts)
        return;
    std::string joined;
    int count = 0;
    for (node *n = parts->head; n; n = n->next) {
        joined += octstr_get_cstr(static_cast<octstr *>(n->data));
        count++;
    }
    octstr_list_destroy(parts);
    if (count != 3)
        return;
    if (joined.size() == 3)
        joined = "0" + joined;
    octstr *want = octstr_str_create(joined.c_str());
    octstr *have = config_manager_get_value(octstr_imm("SoftwareVersionNumber"));
    if (!have || octstr_compare(have, want) != 0) {
        log_info("update software version to : %s", joined.c_str());
        config_manager_set_value(octstr_imm("SoftwareVersionNumber"), want);
        config_manager_set_value(octstr_imm("SoftwareNumber"), want);
    }
    octstr_destroy(have);
    octstr_destroy(want);
}

const proc_ops uds_if_ops = {proc_uds_if_prepare, nullptr, nullptr, proc_uds_if_get_xml_procs};

proc_module_info uds_if_info = {"proc-uds-if", proc_uds_if_create, nullptr, nullptr};

}  // namespace

// ------------------------------------------------------------- dispatch

void uds_if_put16(proc_uds_if *u, octstr *os, int v)
{
    if (!os)
        return;
    uint8_t b[2];
    if (u->isbigend) {
        b[0] = static_cast<uint8_t>(v >> 8);
        b[1] = static_cast<uint8_t>(v);
    } else {
        b[0] = static_cast<uint8_t>(v);
        b[1] = static_cast<uint8_t>(v >> 8);
    }
    octstr_append_data(os, b, 2);
}

int uds_if_get16(proc_uds_if *u, const uint8_t *p)
{
    return u->isbigend ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
}

void _send_to_uds(proc_uds_if *u, resp_info *r)
{
    if (!r)
        return;
    if (u->clt_sock >= 0 && r->resp) {
        log_debug("KXB => DCM, Send Data  start !");
        const uint8_t *d = reinterpret_cast<const uint8_t *>(octstr_get_cstr(r->resp));
        int len = octstr_len(r->resp);
        if (len < 200 && !carries_secret(u, d, len))
            log_debug("%s", hex_of(d, len).c_str());
        int waiting = u->clt_out ? octstr_len(u->clt_out) : 0;
        if (waiting + len > UDS_IF_OUT_MAX) {
            log_warning("uds_if drops the DCM fd %d: %d bytes of answers not read", u->clt_sock,
                        waiting);
            close_client(u);
        } else {
            if (!u->clt_out)
                u->clt_out = octstr_create("", 0);
            octstr_append_data(u->clt_out, d, len);
            // With answers waiting the watcher sends this one after them.
            if (waiting == 0)
                flush_client(u);
        }
        log_debug("KXB => DCM, Send Data  over !");
    }
    if (r->cb)
        r->cb(r);
    octstr_destroy(r->resp);
    sysbuf_put(r);
}

void uds_if_answer(proc_uds_if *u, const uint8_t *data, int len)
{
    resp_info *r = sysbuf_new<resp_info>();
    r->resp = octstr_create(data, len);
    r->len = len;
    r->sid = len > 0 ? data[0] : 0;
    _send_to_uds(u, r);
}

void uds_if_nrc(proc_uds_if *u, int sid, int nrc)
{
    uint8_t a[3] = {0x7F, static_cast<uint8_t>(sid), static_cast<uint8_t>(nrc)};
    uds_if_answer(u, a, 3);
}

void uds_if_request(proc_uds_if *u, const uint8_t *data, int len)
{
    if (!u || !data || len < 1)
        return;
    uds_if_func_ctx *c = static_cast<uds_if_func_ctx *>(hashlist_find_int(u->req_func_hl, data[0]));
    // The sub-function rows are reached only through their service.
    if (!c || data[0] != c->idx) {
        uds_if_nrc(u, data[0], UDS_NRC_SFNS);
        return;
    }
    c->func(u, data + 1, len - 1);
}

void _uds_if_RDTCI(proc_uds_if *u, const uint8_t *req, int len)
{
    if (len < 1) {
        uds_if_nrc(u, RDTCI, UDS_NRC_IMLOIF);
        return;
    }
    uds_if_func_ctx *c =
        static_cast<uds_if_func_ctx *>(hashlist_find_int(u->req_func_hl, req[0] << 8 | RDTCI));
    // Sub-function 0 would find the service's own row.
    if (!c || c->idx == RDTCI) {
        uds_if_nrc(u, RDTCI, UDS_NRC_SFNS);
        return;
    }
    c->func(u, req, len);
}

// ------------------------------------------------------------- the file

char *uds_if_cfg_path(proc_uds_if *u, const char *suffix)
{
    std::string p = std::string(confpath) + octstr_get_cstr(u->funcid) + suffix;
    return util_str_copy(p.c_str());
}

int uds_if_load_config(proc_uds_if *u)
{
    char *work = uds_if_cfg_path(u, "_config.xml");
    char *bak = uds_if_cfg_path(u, "_config_bak.xml");
    char *orig = uds_if_cfg_path(u, "_config_orig.xml");
    config_array *ca = parse_if_nonempty(work);
    if (ca) {
        run_cp(work, bak);
    } else {
        log_error("uds cfg err, cp bak cfg to uds!");
        ca = parse_if_nonempty(bak);
        if (ca) {
            run_cp(bak, work);
        } else {
            log_error("uds bak cfg err, cp orig to uds and bak");
            ca = config_array_create(orig);
            // A factory copy that does not parse is no better than what is
            // there: nothing is copied then.
            if (ca) {
                run_cp(orig, work);
                run_cp(orig, bak);
            }
        }
    }
    run_sync();
    sysbuf_put(work);
    sysbuf_put(bak);
    sysbuf_put(orig);
    if (!ca) {
        log_error("parse uds cfg err!");
        return -1;
    }
    config_array_destroy(u->ca);
    u->ca = ca;
    return 0;
}

int uds_if_save_config(proc_uds_if *u)
{
    if (!u->ca)
        return -1;
    char *work = uds_if_cfg_path(u, "_config.xml");
    int r = config_save_file(u->ca, work);
    sysbuf_put(work);
    if (r != 0)
        log_error("proc[%s]: up config xml failed!", pname(u));
    return r;
}

// ------------------------------------------------------------- the proc

proc *proc_uds_if_create()
{
    proc_uds_if *u = sysbuf_new<proc_uds_if>();
    if (!u) {
        log_error("out of memory for uds_if proc");
        return nullptr;
    }
    u->ops = &uds_if_ops;
    u->funcid = octstr_str_create("uds_if");
    u->listen_channel = 2;
    u->sock = u->clt_sock = u->j1939_sock = u->clt_tx_fd = -1;
    u->timeout = 15;
    u->req_func_hl = hashlist_create();
    u->types_hl = hashlist_create();
    u->timeout_hl = hashlist_create();
    u->dtc_types_hl = hashlist_create();
    u->power_range = -1;
    if (!u->req_func_hl || !u->types_hl || !u->timeout_hl || !u->dtc_types_hl)
        return nullptr;
    for (const uds_if_func_ctx *c = if_func_ctxs; c->idx; c++)
        hashlist_add_int(u->req_func_hl, const_cast<uds_if_func_ctx *>(c), c->idx);
    uds_if_dtc_types_add(u);
    uds_if_did_types_add(u);
    return u;
}

const xml_proc *proc_uds_if_get_xml_procs(proc *)
{
    return uds_if_settings;
}

int proc_uds_if_prepare(proc *p)
{
    proc_uds_if *u = static_cast<proc_uds_if *>(p);
    if (uds_if_load_config(u) != 0)
        return -1;
    if (config_find_value(u->ca, octstr_imm("isbigend"))) {
        u->clr_cfrm_cnt = 40;
        config_get_value_int(u->ca, octstr_imm("confirm_cnt"), &u->clr_cfrm_cnt);
        octstr *v = config_find_value(u->ca, octstr_imm("isbigend"));
        u->isbigend = octstr_str_ncompare(v, "true", 4) == 0 ? 1 : 0;
    }
    config_get_array_iter(u->ca, walk_top, u);
    uds_if_dtc_load(u, nullptr);
    u->dtc_loaded = 1;
    // The per-model build changes the monitors the filters are made from.
    uds_if_did_startup(u);
    uds_if_monitor_filters(u);
    u->sock = u->clt_sock = u->j1939_sock = u->clt_tx_fd = -1;
    u->ctlDtcSet = 0;
    u->trigger = 0;
    u->comf_busoff = u->pwr_busoff = 0;
    u->timeout = 15;
    u->dm1_mintime = 10;
    u->diag_start_timer = sys_timer_create(u, u, diag_start_callback);
    u->can_timer = sys_timer_create(u, u, open_j1939_socket_timer_callback);
    u->dm1_timer = sys_timer_create(u, u, dm1_timer_callback);
    u->sock_timer = sys_timer_create(u, u, sock_timer_callback);
    u->tester_timer = sys_timer_create(u, u, tester_timer_callback);
    proc_event_subscribe<EVENT_APP_SW, on_sw>(u);
    proc_event_subscribe<EVENT_APP_POWERMODE, on_powermode>(u);
    proc_event_subscribe<EVENT_APP_GPS_DATA, on_gps_data>(u);
    proc_event_subscribe<EVENT_APP_GPS_STATUS, on_gps_status>(u);
    proc_event_subscribe<EVENT_APP_WLAN_ST, on_wlan_st>(u);
    proc_event_subscribe<EVENT_PROC_MODEM_ST, on_modem_st>(u);
    proc_event_subscribe<EVENT_APP_REMOTE, on_remote>(u);
    proc_event_subscribe<EVENT_APP_TIME_SYNC, on_time_sync>(u);
    proc_event_subscribe<EVENT_PROC_ECU_UPDATE_RESULT, on_ecu_update_result>(u);
    proc_event_subscribe<EVENT_APP_NETWORK_MANAGEMENT, on_network>(u);
    proc_event_subscribe<EVENT_APP_POWER_UDS, on_power_uds>(u);
    proc_event_subscribe<EVENT_APP_CAN_STATUS, on_can_status>(u);
    proc_event_subscribe<EVENT_APP_4G_ANTENNA, on_4g_antenna>(u);
    proc_event_subscribe<EVENT_APP_NEUTRAL_ALERT, on_neutral>(u);
    proc_event_subscribe<EVENT_APP_EXTCAN_BUSOFF, on_busoff>(u);
    proc_event_subscribe<EVENT_PROC_INSPECTOR_SPEED, on_speed>(u);
    proc_event_subscribe<EVENT_PROC_PARKING_AND_GEAR, on_gear>(u);
    proc_event_subscribe<EVENT_PROC_INSPECTOR_TIRE, on_tire>(u);
    proc_event_subscribe<EVENT_PROC_INSPECTOR_RETARDER, on_retarder>(u);
    proc_event_subscribe<EVENT_PROC_GCT_FUEL_LEV, on_fuel>(u);
    sys_timer_start(u->sock_timer, 0);
    set_software_version();
    return 0;
}

void proc_module_uds_if_register()
{
    proc_module_register(&uds_if_info);
}

void uds_if_set_paths(const char *socket_path, const char *root)
{
    if (socket_path)
        sock_path = socket_path;
    if (root)
        update_root = root;
}

const char *uds_if_socket_path()
{
    return sock_path.c_str();
}

char *uds_if_update_path(const char *path)
{
    return util_str_copy((update_root + path).c_str());
}
