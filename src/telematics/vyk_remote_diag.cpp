// The diagnosis script transfer of the platform link: scripts from the
// platform (0x8FB5, single or in pieces) stored as "WrenQuelvo_%d" under
// "remote.diagpath" and handed to the diagnosis runner; its result file goes
// back as 0x0FB5. Scripts and result files are held whole in the pool, so
// both are bounded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_timer.h"
#include "telematics/proc_vyk_remote.h"

namespace {

const char *diag_default = VYK_DIAG_DEFAULT_PATH;

long held_bytes(proc_vyk_remote *fr)
{
    long n = 0;
    for (int i = 0; i < list_size(fr->diag.msgs); i++)
        n += octstr_len(static_cast<octstr *>(list_get_data(fr->diag.msgs, i)));
    return n;
}

int free_piece(void *data, void *)
{
    octstr_destroy(static_cast<octstr *>(data));
    return 0;
}

// A piece of a split script as it is held: the body from byte from on, in
// a buffer of a whole piece whatever its length. Every piece then costs
// the pool the same, in the same size classes, so that scripts cut into
// pieces of one size after another cannot raise each class in turn to what
// the count allows.
octstr *held_piece(const octstr *body, long from)
{
    long len = octstr_len(body) - from;
    if (len < 0)
        len = 0;
    if (len > JT808_BODY_MAX)
        return octstr_copy(body, from, len);
    octstr *piece = octstr_create(nullptr, JT808_BODY_MAX);
    if (!piece)
        return nullptr;
    if (len > 0)
        memcpy(piece->data, body->data + from, size_t(len));
    octstr_truncate(piece, int(len));
    return piece;
}

// Whether body from byte from on holds the bytes of the piece held.
bool same_piece(const octstr *held, const octstr *body, long from)
{
    long len = octstr_len(body) - from;
    if (len < 0)
        len = 0;
    return len == octstr_len(held) && (len == 0 || memcmp(held->data, body->data + from,
                                                          size_t(len)) == 0);
}

// The pieces of a split script still arriving.
void drop_placed(proc_vyk_remote *fr)
{
    if (fr->diag.piece_hl) {
        hashlist_remove_iter(fr->diag.piece_hl, free_piece, nullptr);
    }
    fr->diag.total = 0;
    fr->diag.base = 0;
    fr->diag.piece_bytes = 0;
    sys_timer_stop(fr->diag.piece_timer);
}

void drop_pieces(proc_vyk_remote *fr)
{
    while (auto *os = static_cast<octstr *>(list_retrieve(fr->diag.msgs, 1)))
        octstr_destroy(os);
    drop_placed(fr);
}

// A general response to req sent at once (req's serial and id).
void answer(proc_vyk_remote *fr, jt808_msg *req, jt808_msg *out, uint8_t result)
{
    octstr *frame = nullptr;
    {
        lock_guard_t g(fr->lock);
        if (vyk_pto_general_resp(out, req, result) == 0)
            frame = jt808_msg_pack(out);
    }
    if (frame) {
        _proc_remote_send(fr, frame, VYK_KEEP_NONE);
        octstr_destroy(frame);
    }
}

void fail_answer(proc_vyk_remote *fr)
{
    uint8_t b[3] = {uint8_t(fr->diag.serial >> 8), uint8_t(fr->diag.serial), 1};
    octstr *frame;
    {
        lock_guard_t g(fr->lock);
        octstr_destroy(fr->msg.body);
        fr->msg.body = octstr_create(b, 3);
        fr->msg.header.id = MSG_ID_REMOTE_DIAGNOSE_RESP;
        fr->msg.header.prop = jt808_prop{};
        fr->msg.header.mp = jt808_multi_package{};
        frame = jt808_msg_pack(&fr->msg);
    }
    if (frame) {
        _proc_remote_send(fr, frame, VYK_KEEP);
        octstr_destroy(frame);
    }
}

void fail(proc_vyk_remote *fr)
{
    fail_answer(fr);
    vyk_remote_diag_reset(fr);
}

// Writes every held piece in order; 0 or -1 (logged).
int write_pieces(proc_vyk_remote *fr, int fd)
{
    log_debug("list size %d", list_size(fr->diag.msgs));
    for (int i = 0; i < list_size(fr->diag.msgs); i++) {
        auto *tmp = static_cast<octstr *>(list_get_data(fr->diag.msgs, i));
        long len = octstr_len(tmp);
        log_debug("tmp msg len = %d", int(len));
        long writed = 0;
        while (writed < len) {
            ssize_t n = write(fd, tmp->data + writed, size_t(len - writed));
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    log_debug("retry : EAGAIN or EINTR");
                    continue;
                }
                log_error("write remote_diag file err, errno %d", errno);
                return -1;
            }
            writed += n;
            if (writed < len)
                log_debug("retry : octstr_len(tmp) != writed");
        }
    }
    log_debug("write finish ?");
    return 0;
}

// The held pieces as a script file, handed to the runner.
void store_script(proc_vyk_remote *fr)
{
    long total = held_bytes(fr);
    if (total == 0) {
        log_error("remote_diag script is empty");
        fail(fr);
        return;
    }
    octstr *dir = config_manager_get_value(octstr_imm("remote.diagpath"));
    if (octstr_len(dir) == 0) {
        log_error("get remote_diag path err");
        octstr_destroy(dir);
        dir = octstr_str_create(diag_default);
    }
    log_debug("diag file path : %s", octstr_get_cstr(dir));
    if (!is_dir(octstr_get_cstr(dir)))
        mkpath(octstr_get_cstr(dir), 0755);
    octstr_destroy(fr->diag.diag_file);
    fr->diag.diag_file = octstr_format("WrenQuelvo_%d", int(time(nullptr)));
    if (octstr_len(dir) && dir->data[octstr_len(dir) - 1] != '/')
        octstr_append_char(dir, '/');
    octstr_append(dir, fr->diag.diag_file);
    octstr_destroy(fr->diag.diag_path);
    fr->diag.diag_path = dir;
    int fd = open(octstr_get_cstr(dir), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0644);
    if (fd < 0) {
        log_error("open remote_diag file err");
        fail(fr);
        return;
    }
    int rc = write_pieces(fr, fd);
    if (close(fd) != 0)
        rc = -1;
    if (rc != 0) {
        unlink(octstr_get_cstr(dir));
        fail(fr);
        return;
    }
    log_info("create remote_diag file %s", octstr_get_cstr(dir));
    event_proc_remote_diag d{};
    d.file_req = fr->diag.diag_path;
    proc_event_post<EVENT_PROC_REMOTE_DIAG>(fr, d);
    fr->diag.state = DIAG_STATE_DOING;
}

// The serial of the frame last packed from the link's message.
uint16_t link_serial(proc_vyk_remote *fr)
{
    lock_guard_t g(fr->lock);
    return fr->msg.header.seq;
}

// The kept copies of the result's last send: it goes again whole, and the
// platform is not to get the old pieces beside the new ones.
void drop_superseded(proc_vyk_remote *fr)
{
    for (int k = 0; k < fr->diag.up_total; k++) {
        int seq = uint16_t(fr->diag.up_first + k);
        auto *c = static_cast<vyk_kept_copy *>(hashlist_find_int(fr->msg_hl, seq));
        if (c && c->header.id == MSG_ID_REMOTE_DIAGNOSE_RESP) {
            hashlist_remove_data(fr->msg_hl, c);
            vyk_kept_copy_destroy(c);
        }
    }
}

// The result is at the platform (or refused there, or given up): what is
// left of its last send goes, and its file.
void result_done(proc_vyk_remote *fr)
{
    if (fr->diag.up_total) {
        vyk_remote_split_cancel(fr, fr->diag.up_first);
        drop_superseded(fr);
    }
    octstr *up = octstr_duplicate(fr->diag.path_file_up);
    vyk_remote_diag_reset(fr);
    if (up)
        unlink(octstr_get_cstr(up));
    octstr_destroy(up);
}

void give_up(proc_vyk_remote *fr, const char *why)
{
    log_error("remote_diag respose file %s given up after %d sends: %s",
              octstr_get_cstr(fr->diag.path_file_up), int(fr->diag.up_sends), why);
    result_done(fr);
}

// How long a result is kept from its first send, in seconds.
int up_keep_seconds()
{
    int s = VYK_DIAG_UP_KEEP_S;
    if (config_manager_get_value_int(octstr_imm("vyk.remote.diag_result_keep"), &s) < 0 ||
        s < 1 || s > VYK_DIAG_UP_KEEP_S)
        s = VYK_DIAG_UP_KEEP_S;
    return s;
}

// The end of one whole send of the result.
void upload_done(proc_vyk_remote *fr, uint16_t first, int rc)
{
    if (rc == 0 || fr->diag.state != DIAG_STATE_UPLOADING || first != fr->diag.up_first ||
        !fr->diag.path_file_up)
        return;
    // The link is down again: the whole file goes at the next connection.
    log_warning("upload remote diagnose respose file %s failed, kept",
                octstr_get_cstr(fr->diag.path_file_up));
}

} // namespace

void vyk_remote_set_diag_default(const char *dir)
{
    diag_default = dir;
}

void vyk_remote_diag_reset(proc_vyk_remote *fr)
{
    log_info("remote_diag state null");
    octstr_destroy(fr->diag.diag_path);
    octstr_destroy(fr->diag.diag_file);
    octstr_destroy(fr->diag.path_file_up);
    fr->diag.diag_path = fr->diag.diag_file = fr->diag.path_file_up = nullptr;
    drop_pieces(fr);
    fr->diag.state = DIAG_STATE_NULL;
    fr->diag.serial = 0;
    fr->diag.num = 0;
    fr->diag.mode = DIAG_MODE_SINGLE;
    fr->diag.up_first = fr->diag.up_total = fr->diag.up_acked = 0;
    memset(fr->diag.up_acks, 0, sizeof fr->diag.up_acks);
    fr->diag.up_sends = 0;
    sys_timer_stop(fr->diag.up_timer);
}

void vyk_remote_diag_piece_timeout(void *data)
{
    auto *fr = static_cast<proc_vyk_remote *>(data);
    if (fr->diag.state != DIAG_STATE_MULTI_DOWNLOADING)
        return;
    log_warning("remote_diag: split script of %d pieces incomplete after %d ms, dropped",
                int(fr->diag.total), VYK_REMOTE_MULTI_TIMEOUT_MS);
    // The platform is told: a piece it sent again under a new serial lost
    // the script.
    fail(fr);
}

void vyk_remote_diag_up_expire(void *data)
{
    auto *fr = static_cast<proc_vyk_remote *>(data);
    if (fr->diag.state != DIAG_STATE_UPLOADING || !fr->diag.path_file_up)
        return;
    octstr *why = octstr_format("not acknowledged within %d s", up_keep_seconds());
    give_up(fr, octstr_get_cstr(why));
    octstr_destroy(why);
}

void vyk_remote_diag_link_lost(proc_vyk_remote *fr)
{
    if (fr->diag.state != DIAG_STATE_MULTI_DOWNLOADING)
        return;
    log_warning("remote_diag: %d pieces of a split script dropped with the connection",
                hashlist_size(fr->diag.piece_hl));
    vyk_remote_diag_reset(fr);
}

int vyk_remote_diagnose(jt808_msg *req, jt808_msg *out)
{
    proc_vyk_remote *fr = g_vyk_remote;
    if (!fr || !fr->diag.msgs || !fr->diag.piece_hl)
        return -1;
    log_info("@@ recv diag message !");
    if (fr->diag.state == DIAG_STATE_DOING || fr->diag.state == DIAG_STATE_UPLOADING) {
        answer(fr, req, out, 1);
        log_debug("rec remote_diag cmd, terminal busy");
        return -1;
    }
    const jt808_multi_package &mp = req->header.mp;
    bool multi = req->header.prop.multi;
    // Not a piece of any script within the bound: refused as a malformed
    // message, and the pieces held wait for the right one.
    if (multi && (mp.total == 0 || mp.num == 0 || mp.num > mp.total ||
                  mp.total > VYK_DIAG_PIECES_MAX)) {
        log_error("remote_diag piece %d of %d out of range, refused", int(mp.num), int(mp.total));
        answer(fr, req, out, 2);
        return -1;
    }
    // The sub-packets of one message carry consecutive serials, and a re-send
    // keeps its serial: pieces whose serial less number differs belong to
    // another message, even of the same count.
    uint16_t base = uint16_t(req->header.seq - mp.num);
    bool same = multi && mp.total == fr->diag.total && base == fr->diag.base;
    // A piece held already (a re-send after a lost answer) would repeat its
    // bytes in the script: answered, not taken again. A re-send is the same
    // frame: other bytes under a held serial are a piece of another message
    // that reuses the serials, and the held pieces give way to it.
    if (same) {
        auto *held = static_cast<octstr *>(hashlist_find_int(fr->diag.piece_hl, mp.num));
        if (held && same_piece(held, req->body, mp.num == 1 ? 1 : 0)) {
            log_warning("remote_diag piece %d of %d again, ignored", int(mp.num),
                        int(mp.total));
            answer(fr, req, out, 0);
            return -1;
        }
        if (held) {
            log_warning("remote_diag piece %d of %d again with other bytes: another script",
                        int(mp.num), int(mp.total));
            same = false;
        }
    }
    answer(fr, req, out, 0);
    fr->diag.mode = multi ? DIAG_MODE_MULTI : DIAG_MODE_SINGLE;
    fr->diag.serial = req->header.seq;
    log_debug("rev remote_diag cmd, [serial=%d] [mode=%d]", fr->diag.serial, int(fr->diag.mode));
    // A single script, or pieces of another message, never join the pieces
    // of one the platform gave up.
    int held = hashlist_size(fr->diag.piece_hl);
    if (held > 0 && !same) {
        log_warning("remote_diag: %d stale pieces dropped", held);
        drop_pieces(fr);
    }
    long len = octstr_len(req->body);
    octstr *piece;
    if (multi && mp.num > 1) {
        log_debug("Multi downloading ! msg len = %d", int(len));
        piece = held_piece(req->body, 0);
    } else {
        log_debug("Single downloading ! req body len = %d", int(len));
        if (multi)
            piece = held_piece(req->body, 1);
        else
            piece = len > 1 ? octstr_copy(req->body, 1, len - 1) : octstr_create(nullptr, 0);
    }
    if (!piece) {
        fail(fr);
        return -1;
    }
    if (!multi) {
        list_append(fr->diag.msgs, piece);
        fr->diag.num = 0;
        if (held_bytes(fr) > VYK_DIAG_MAX) {
            log_error("remote_diag script of %ld bytes is over %d", held_bytes(fr), VYK_DIAG_MAX);
            fail(fr);
            return -1;
        }
        store_script(fr);
        return -1;
    }
    // Each piece in its place by number; the script is whole once 1 to
    // total are held.
    fr->diag.total = mp.total;
    fr->diag.base = base;
    fr->diag.num = mp.num;
    fr->diag.piece_bytes += octstr_len(piece);
    hashlist_add_int(fr->diag.piece_hl, piece, mp.num);
    if (fr->diag.piece_bytes > VYK_DIAG_MAX) {
        log_error("remote_diag script of %ld bytes is over %d", fr->diag.piece_bytes,
                  VYK_DIAG_MAX);
        fail(fr);
        return -1;
    }
    if (hashlist_size(fr->diag.piece_hl) < mp.total) {
        fr->diag.state = DIAG_STATE_MULTI_DOWNLOADING;
        sys_timer_start(fr->diag.piece_timer, VYK_REMOTE_MULTI_TIMEOUT_MS);
        return -1;
    }
    sys_timer_stop(fr->diag.piece_timer);
    for (int i = 1; i <= mp.total; i++) {
        auto *os = static_cast<octstr *>(hashlist_remove_int(fr->diag.piece_hl, i));
        if (os)
            list_append(fr->diag.msgs, os);
    }
    drop_placed(fr);
    store_script(fr);
    return -1;
}

void vyk_remote_diag_result(proc_vyk_remote *fr, const octstr *path)
{
    log_debug("_remote_diagnose_upload_event_handler, path %s",
              path ? octstr_get_cstr(path) : "");
    if (octstr_len(path) == 0) {
        log_error("no remote_diag respose file in event, resp xml analysis err");
        fail(fr);
        return;
    }
    octstr_destroy(fr->diag.path_file_up);
    fr->diag.path_file_up = octstr_duplicate(path);
    // Held as busy until it is out: the platform's next script waits.
    fr->diag.state = DIAG_STATE_UPLOADING;
    vyk_remote_diag_upload(fr);
}

void vyk_remote_diag_upload(proc_vyk_remote *fr)
{
    if (fr->diag.state != DIAG_STATE_UPLOADING || !fr->diag.path_file_up)
        return;
    const char *p = octstr_get_cstr(fr->diag.path_file_up);
    if (fr->st != STATE_ACTIVE_WORK || fr->sock < 0) {
        log_info("remote_diag respose file %s kept until the link is up", p);
        return;
    }
    if (fr->diag.up_sends >= VYK_DIAG_UP_SENDS) {
        give_up(fr, "not acknowledged");
        return;
    }
    int fd = open(p, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        log_error("read remote_diag respose file err, length mismatch, %d < %d", 0,
                  int(st.st_size));
        if (fd >= 0)
            close(fd);
        fail(fr);
        return;
    }
    if (st.st_size > VYK_DIAG_MAX) {
        log_error("remote_diag respose file %s of %ld bytes is over %d", p, long(st.st_size),
                  VYK_DIAG_MAX);
        close(fd);
        unlink(p);
        fail(fr);
        return;
    }
    long size = long(st.st_size);
    uint8_t head[3] = {uint8_t(fr->diag.serial >> 8), uint8_t(fr->diag.serial), 0};
    octstr *msg = octstr_create(nullptr, int(size + 3));
    long got = 0;
    if (msg) {
        memcpy(msg->data, head, 3);
        while (got < size) {
            ssize_t n = read(fd, msg->data + 3 + got, size_t(size - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
    }
    close(fd);
    if (!msg || got < size || !S_ISREG(st.st_mode)) {
        log_error("read remote_diag respose file err, length mismatch, %d < %d", int(got),
                  int(size));
        octstr_destroy(msg);
        fail(fr);
        return;
    }
    if (fr->diag.up_total)
        vyk_remote_split_cancel(fr, fr->diag.up_first);
    drop_superseded(fr);
    if (fr->diag.up_sends++ == 0)
        sys_timer_start(fr->diag.up_timer, up_keep_seconds() * 1000);
    uint16_t before = link_serial(fr);
    // Its serials are taken at once, one per piece, whenever they go out.
    fr->diag.up_first = uint16_t(before + 1);
    fr->diag.up_total = uint16_t((size + 3 + VYK_REMOTE_PIECE - 1) / VYK_REMOTE_PIECE);
    fr->diag.up_acked = 0;
    memset(fr->diag.up_acks, 0, sizeof fr->diag.up_acks);
    // A result of one frame is told its end before the call returns.
    octstr *name = octstr_duplicate(fr->diag.path_file_up);
    if (vyk_remote_split_send(fr, msg, MSG_ID_REMOTE_DIAGNOSE_RESP, 0, upload_done) == 0) {
        // In the socket is not at the platform: a sleep or a link loss drops
        // what it has not taken. The file goes once every piece is
        // acknowledged.
        log_info("upload remote diagnose respose file %s", octstr_get_cstr(name));
    }
    octstr_destroy(name);
}

void vyk_remote_diag_acked(proc_vyk_remote *fr, uint16_t seq, uint16_t id, uint8_t result)
{
    _vyk_remote_diagnose &d = fr->diag;
    uint16_t k = uint16_t(seq - d.up_first);
    if (id != MSG_ID_REMOTE_DIAGNOSE_RESP || d.state != DIAG_STATE_UPLOADING ||
        !d.path_file_up || k >= d.up_total || k >= VYK_DIAG_UP_PIECES)
        return;
    const char *p = octstr_get_cstr(d.path_file_up);
    if (result != 0) {
        // Given up as any refused message is.
        log_error("remote_diag respose file %s refused by the platform [%d]", p, result);
        result_done(fr);
        return;
    }
    uint8_t bit = uint8_t(1u << (k % 8));
    if (d.up_acks[k / 8] & bit)
        return;
    d.up_acks[k / 8] |= bit;
    if (++d.up_acked < d.up_total)
        return;
    log_info("remote_diag respose file %s acknowledged, %d pieces", p, int(d.up_total));
    result_done(fr);
}
