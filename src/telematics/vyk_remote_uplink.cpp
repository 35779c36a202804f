// Delivery of the platform link: sending with kept copies, the platform's
// general responses, the inspector's reports live or into the offline cache
// "vyk_remote", the time-difference and count files, and the drain.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/config_manager.h"
#include "base/data_store.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "telematics/proc_vyk_remote.h"

namespace {

// Puts packed frames on the platform socket without blocking and holds on to what the platform has
// not yet acknowledged. A frame goes straight to the socket while nothing waits; what the socket
// does not take joins an output queue, emptied by a write watch and bounded by a timer. Copies
// stay in fr->msg_hl under their serial until a general response removes them, a drain sends them
// again or, for reports, they move into the store. A drain needs the active state and a
// synchronised clock, and sends the kept copies before the stored records, which follow one per
// timer run.
#define VYK_KEPT_MAX 512
// In seconds, as time_t: a clock or a stamp below this counts as not yet set and is open to
// correction.
#define VYK_CLOCK_SET 1441036800L
#define VYK_FILESIZE_MAX_MB 10
// Two bytes of message id and two of body length, ahead of each stored body.
#define VYK_CACHE_REC_HEAD 4

// Defaults, replaced through vyk_remote_set_file_paths.
const char *time_diff_path = "/cache/time_diff";
const char *count_path = "/extdata/vyk_remote_count";

// The ids whose messages may wait in the store. time_offset knows the same three; an id added here
// without an offset there would be cached but its stamp not corrected.
bool is_report(uint16_t id)
{
    return id == MSG_ID_GPS_UPLOAD || id == MSG_ID_REMOTE_SPEC_EVENT_UP ||
           id == MSG_ID_REMOTE_SPEC_STATISTICS_UP;
}

// Offset of the BCD time stamp in a report's body, or -1.
int time_offset(uint16_t id)
{
    switch (id) {
    case MSG_ID_REMOTE_SPEC_EVENT_UP:
        return 26;
    case MSG_ID_REMOTE_SPEC_STATISTICS_UP:
        return 0;
    case MSG_ID_GPS_UPLOAD:
        return 22;
    default:
        return -1;
    }
}

// Takes over a copy already out of msg_hl, since destroying it here would otherwise leave the
// table pointing at freed memory. A report moves to the store, another message just ends.
void retire(proc_vyk_remote *fr, vyk_kept_copy *c)
{
    if (is_report(c->header.id))
        vyk_remote_cache_append(fr, c->header.id, c->body);
    vyk_kept_copy_destroy(c);
}

// Keeps header and body rather than the packed frame, so that rebuild_copy can pack them afresh
// later. The header must be as packing left it, because its serial becomes the key that the
// platform's response is matched with.
void keep_copy(proc_vyk_remote *fr, const jt808_msg *packed)
{
    auto *c = static_cast<vyk_kept_copy *>(sysbuf_getz(sizeof(vyk_kept_copy)));
    if (!c)
        return;
    c->header = packed->header;
    c->body = packed->body ? octstr_duplicate(packed->body) : nullptr;
    // Serials wrap: a copy still holding this serial is retired, and at the
    // bound the oldest goes, so a silent platform cannot exhaust the pool.
    auto *old = static_cast<vyk_kept_copy *>(hashlist_remove_int(fr->msg_hl, c->header.seq));
    if (old)
        retire(fr, old);
    // Checked after the same-serial removal, so that a replaced copy does not push out another
    // one. With 512 held, the oldest leaves 511 and the new one makes 512 again.
    if (hashlist_size(fr->msg_hl) >= VYK_KEPT_MAX && fr->msg_hl->n) {
        auto *oldest = static_cast<vyk_kept_copy *>(fr->msg_hl->n->data);
        hashlist_remove_data(fr->msg_hl, oldest);
        retire(fr, oldest);
    }
    hashlist_add_int(fr->msg_hl, c, c->header.seq);
}

// The frame of a kept copy again, under the current session key, with its
// serial and sub-packet fields and bit 14 set.
octstr *rebuild_copy(proc_vyk_remote *fr, vyk_kept_copy *c)
{
    jt808_msg m{};
    m.header = c->header;
    // A copy kept under serial 0x0100 is handed over as 0x00FF and leaves as 0x0100 again, the
    // number under which msg_hl still holds it.
    m.header.seq = uint16_t(c->header.seq - 1);  // packing moves it on
    m.header.prop.resend = 1;
    // Borrowed from the copy, which goes on owning it; nothing here may destroy m.body.
    m.body = c->body;
    lock_guard_t g(fr->lock);
    return jt808_msg_pack(&m);
}

// Writes p from *sent on as far as the socket takes it without waiting: 0
// when it took all or would block, -1 on an error (errno).
int send_some(int fd, const uint8_t *p, long len, long *sent)
{
    // *sent moves on with each partial write, so after a 0 the caller compares it with len to
    // learn whether something is left.
    while (*sent < len) {
        // MSG_DONTWAIT keeps a slow platform from stalling the loop; MSG_NOSIGNAL turns the signal
        // for a closed peer into EPIPE, which send_failed reports.
        ssize_t n = send(fd, p + *sent, size_t(len - *sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += n;
            continue;
        }
        // Interrupted before a byte was taken: the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
    return 0;
}

// The send failed for good: the link error follows.
void send_failed(proc_vyk_remote *fr, int err, long rc)
{
    log_error("vyk remote send msg failed, errno [%d],ret [%d]!", err, int(rc));
    if (err == EPIPE)
        log_error("remote server closed!");
    // Logged ahead of the link error, after which fr->sock may no longer hold this descriptor;
    // callers look at it again after a send.
    log_error("send msg failed, close fd [%d]! ", fr->sock);
    _vyk_link_err(fr);
}

void tx_writable(int, void *arg)
{
    vyk_remote_out_flush(static_cast<proc_vyk_remote *>(arg));
}

// The socket's copy watched for writability while frames wait (the socket
// itself is watched for reading, one watch per descriptor).
void watch_tx(proc_vyk_remote *fr)
{
    // Registered once however many frames queue up; tx_watched is set only after the registration
    // worked, so a failed one is tried again the next time the queue starts.
    if (fr->tx_watched)
        return;
    // Duplicated on first need and reused until vyk_remote_out_clear closes it. Both descriptors
    // refer to one socket, so the copy turns writable when fr->sock does.
    if (fr->tx_fd < 0)
        fr->tx_fd = fcntl(fr->sock, F_DUPFD_CLOEXEC, 0);
    if (fr->tx_fd < 0 || rtu_module_register_fd_write(fr, fr->tx_fd, tx_writable, fr) != 0) {
        // The budget's timer tries again, and ends the link if nothing goes.
        log_warning("vyk remote: no write watch on fd %d", fr->sock);
        return;
    }
    fr->tx_watched = 1;
}

void unwatch_tx(proc_vyk_remote *fr)
{
    if (!fr->tx_watched)
        return;
    // Only the registration ends; tx_fd stays open for the next time frames have to wait.
    rtu_module_unregister_fd(fr, fr->tx_fd);
    fr->tx_watched = 0;
}

void out_free(vyk_out_frame *e)
{
    octstr_destroy(e->frame);
    sysbuf_put(e);
}

// Queues frame from byte from on behind what waits; false when that passes
// the bound.
bool out_append(proc_vyk_remote *fr, const octstr *frame, long from, uint32_t key)
{
    auto *e = static_cast<vyk_out_frame *>(sysbuf_getz(sizeof(vyk_out_frame)));
    if (!e)
        return false;
    // Just the unsent rest is copied, and the zeroed e->off counts within that rest: of a 1000
    // byte frame with 300 bytes gone, e->frame holds 700 and off starts at 0.
    e->frame = octstr_copy(frame, from, octstr_len(frame) - from);
    e->key = key;
    // Charged as pool cost, not payload, so many small frames meet the bound as well. The sum is
    // stored because out_pop must give back exactly what was added.
    e->cost = long(sysbuf_cost(sizeof(vyk_out_frame)) + octstr_cost(e->frame) +
                   (key ? hashlist_entry_cost(sizeof(int)) : 0));
    if (!e->frame || fr->out_bytes + e->cost > VYK_REMOTE_OUT_BYTES) {
        log_error("vyk remote: %ld bytes wait for the platform, no room for %ld more",
                  fr->out_bytes, long(octstr_len(frame) - from));
        out_free(e);
        return false;
    }
    fr->out_bytes += e->cost;
    // Without a key table the entry counts as unkeyed; otherwise out_pop would try to remove it
    // from a table that is not there.
    if (!fr->out_keys)
        e->key = 0;
    if (e->key)
        hashlist_add_int(fr->out_keys, e, int(key));
    // Behind other frames the watch and the timer were started by the first one, and out_head_at
    // must go on timing the head, not this newcomer.
    if (fr->out_tail) {
        fr->out_tail->next = e;
        fr->out_tail = e;
        return true;
    }
    // The first to wait starts the clock, the watch and the send budget.
    fr->out_head = fr->out_tail = e;
    fr->out_head_at = time_get_msec_since_boot();
    watch_tx(fr);
    sys_timer_start(fr->out_timer, VYK_REMOTE_SEND_BUDGET_MS);
    return true;
}

// Needs a non-empty queue; both callers test out_head first.
void out_pop(proc_vyk_remote *fr)
{
    vyk_out_frame *e = fr->out_head;
    fr->out_head = e->next;
    if (!fr->out_head)
        fr->out_tail = nullptr;
    fr->out_bytes -= e->cost;
    // Out of the key table before the entry is freed. The key belongs to this entry alone, since
    // vyk_remote_send_keyed does not queue a key that out_holds finds.
    if (e->key)
        hashlist_remove_int(fr->out_keys, int(e->key));
    out_free(e);
    // The next frame gets a full budget of its own, counted from when it became the head.
    fr->out_head_at = time_get_msec_since_boot();
}

// Key 0 marks a frame that is not tracked, so ordinary frames never count as duplicates.
// Sub-packet keys cannot be 0, as their low half is a piece number starting at 1.
bool out_holds(proc_vyk_remote *fr, uint32_t key)
{
    return key && fr->out_keys && hashlist_find_int(fr->out_keys, int(key));
}

// Drops the snapshot of serials and both positions together, so a null list goes with an index and
// a count of 0.
void again_free(proc_vyk_remote *fr)
{
    if (fr->again)
        sysbuf_put(fr->again);
    fr->again = nullptr;
    fr->again_n = fr->again_i = 0;
}

// The kept copies still to send again, while the queue has room for them.
void again_more(proc_vyk_remote *fr)
{
    // Every turn tests the list, the socket and the queue anew: a send inside the loop can raise a
    // link error or fill the queue. At VYK_REMOTE_OUT_LOW it stops, and vyk_remote_out_flush calls
    // again once bytes have gone.
    while (fr->again && fr->again_i < fr->again_n && fr->sock >= 0 &&
           fr->out_bytes < VYK_REMOTE_OUT_LOW) {
        // The position moves before the send, so a later call goes on with the next serial and
        // does not repeat this one.
        uint16_t seq = fr->again[fr->again_i++];
        auto *c = static_cast<vyk_kept_copy *>(hashlist_find_int(fr->msg_hl, seq));
        // Acknowledged or retired since the snapshot was taken: nothing left to send.
        if (!c)
            continue;
        c->header.prop.resend = 1;
        octstr *frame = rebuild_copy(fr, c);
        if (!frame) {
            log_error("cache msg duplicate err!");
            continue;
        }
        // No new copy is asked for: the one in msg_hl stays there until the platform responds.
        if (_proc_remote_send(fr, frame, 0) < 0)
            log_error("cache msg send err!");
        octstr_destroy(frame);
    }
    if (fr->again && fr->again_i >= fr->again_n)
        again_free(fr);
}

// Corrects a stored report's stamp in place, with the difference recorded for the session it was
// stored in. 0 leaves the body as it was: no room for a stamp, an unreadable one, one made with a
// set clock, or no difference on file.
int cache_time_fix_rec(proc_vyk_remote *fr, uint16_t id, uint8_t *body, int len, int session)
{
    int off = time_offset(id);
    if (off < 0 || off + int(sizeof(bcd_time)) > len)
        return 0;
    auto *bcd = reinterpret_cast<bcd_time *>(body + off);
    time_t t = retrieve_bcd_time(bcd);
    if (t < 0) {
        log_error("wrong time = %d", int(t));
        return 0;
    }
    char buf[32];
    log_debug("before sync time: %s", ctime_r(&t, buf));
    // Stamped after the clock was set, so adding a difference would move a right time.
    if (t >= VYK_CLOCK_SET)
        return 0;
    log_debug("read file timediff ===>  session_id:%d", session);
    int diff = 0;
    int have = fr->datastore_time_diff_file &&
               datastore_timediff_file_read(fr->datastore_time_diff_file, uint16_t(session),
                                            &diff) == 0;
    if (!have) {
        log_debug("read diff error!!!");
        return 0;
    }
    vyk_cache_time_fix(id, body, len, diff, 1);
    // Read back only for the log line below.
    time_t after = retrieve_bcd_time(bcd);
    log_debug("read file timediff ===>  session_id:%d,time_diff:%d", session, diff);
    log_debug("after sync time: %s", ctime_r(&after, buf));
    return 1;
}

} // namespace

// Keeps the pointers, not copies: both strings must outlive their use here. A time-difference file
// already open is not reopened.
void vyk_remote_set_file_paths(const char *time_diff, const char *count)
{
    time_diff_path = time_diff;
    count_path = count;
}

// Takes null, and ends the copy together with the body it owns.
void vyk_kept_copy_destroy(vyk_kept_copy *c)
{
    if (!c)
        return;
    octstr_destroy(c->body);
    sysbuf_put(c);
}

void vyk_remote_keep_copy(proc_vyk_remote *fr, const jt808_msg *packed)
{
    keep_copy(fr, packed);
}

// Takes the copy to keep from fr->msg, so with a keep mode it must follow the packing of this very
// frame, before anything else is packed into fr->msg. A message packed elsewhere goes through
// _proc_remote_send_of.
int _proc_remote_send(proc_vyk_remote *fr, octstr *frame, int keep)
{
    return _proc_remote_send_of(fr, frame, keep, &fr->msg);
}

int _proc_remote_send_of(proc_vyk_remote *fr, octstr *frame, int keep, const jt808_msg *packed)
{
    return vyk_remote_send_keyed(fr, frame, keep, packed, 0);
}

// Returns the frame's length once the socket or the queue has all of it, and otherwise a negative
// value: an error after 120 bytes gives -121. VYK_KEEP keeps a copy on failure too, other non-zero
// modes only on success. The frame remains the caller's in every case.
int vyk_remote_send_keyed(proc_vyk_remote *fr, octstr *frame, int keep, const jt808_msg *packed,
                          uint32_t key)
{
    if (!frame) {
        log_warning("send message must not be NULL!!!");
        return -1;
    }
    // No link, but with VYK_KEEP the message is still kept, to go out with the next drain.
    if (fr->sock < 0) {
        log_warning("invalid socket fd [%d] ", fr->sock);
        if (keep == VYK_KEEP)
            keep_copy(fr, packed);
        return -1;
    }
    // Each attempt on an open link gives the link timer its full time again.
    sys_timer_start(fr->link_timer, fr->link_outtime);
    long len = octstr_len(frame);
    // Sent again while it still waits: it goes once.
    if (out_holds(fr, key))
        return int(len);
    long sent = 0;
    // Behind frames that wait it waits too: the frames keep their order, and
    // a frame begun is continued, never cut by another.
    if (!fr->out_head && send_some(fr->sock, frame->data, len, &sent) != 0) {
        // Saved first, as keep_copy can write to the store and change errno. The copy is then
        // taken before the link error, while packed still describes this frame.
        int err = errno;
        if (keep == VYK_KEEP)
            keep_copy(fr, packed);
        send_failed(fr, err, -1);
        return -int(sent) - 1;
    }
    // Either the socket is full or frames already wait, in which case sent is still 0. With no
    // room in the queue the link has to end: a frame partly on the stream cannot be dropped, or
    // the next one would be read as its remainder.
    if (sent < len && !out_append(fr, frame, sent, key)) {
        if (keep == VYK_KEEP)
            keep_copy(fr, packed);
        send_failed(fr, EAGAIN, -1);
        return -int(sent) - 1;
    }
    if (keep)
        keep_copy(fr, packed);
    // Means accepted, not delivered: the bytes may still wait in the queue.
    return int(len);
}

// Runs from the write watch and from the budget timer. It empties the queue in order as far as the
// socket allows, then lets the kept copies follow; -1 means the link is gone.
int vyk_remote_out_flush(proc_vyk_remote *fr)
{
    while (fr->sock >= 0 && fr->out_head) {
        vyk_out_frame *e = fr->out_head;
        long len = octstr_len(e->frame);
        if (send_some(fr->sock, e->frame->data, len, &e->off) != 0) {
            send_failed(fr, errno, -1);
            return -1;
        }
        // The socket is full again. e->off remembers the place, and the watch or the timer brings
        // the rest.
        if (e->off < len)
            break;
        out_pop(fr);
    }
    // The error may also have come from elsewhere while the loop ran, so the socket decides before
    // watch and timers are touched.
    if (fr->sock < 0)
        return -1;
    if (!fr->out_head) {
        // With nothing to write the watch must go, since an idle socket is writable nearly all the
        // time and would keep waking the loop.
        unwatch_tx(fr);
        sys_timer_stop(fr->out_timer);
    }
    // May queue frames again; out_append then starts the watch and the timer anew.
    again_more(fr);
    return fr->sock >= 0 ? 0 : -1;
}

// Ends the link when the head frame has not gone out completely within the budget. Partial
// progress does not extend it, because out_head_at changes only when a frame becomes the head.
void vyk_remote_out_timer(void *data)
{
    auto *fr = static_cast<proc_vyk_remote *>(data);
    // The last attempt before the verdict.
    if (!fr->out_head || vyk_remote_out_flush(fr) < 0 || !fr->out_head)
        return;
    long waited = time_get_msec_since_boot() - fr->out_head_at;
    // The timer was started for an earlier head and is not restarted by a flush. If the present
    // one became head 400 ms ago, it gets the budget less 400 ms.
    if (waited < VYK_REMOTE_SEND_BUDGET_MS) {
        sys_timer_start(fr->out_timer, int(VYK_REMOTE_SEND_BUDGET_MS - waited));
        return;
    }
    log_error("vyk remote: a frame not taken by the socket in %ld ms, %ld bytes waiting",
              waited, fr->out_bytes);
    // No call failed here, so EAGAIN stands in as the reason for the log.
    send_failed(fr, EAGAIN, -1);
}

// Leaves the output side as for a new link, and may be called with nothing queued. Frames dropped
// here live on only where a copy was kept.
void vyk_remote_out_clear(proc_vyk_remote *fr)
{
    unwatch_tx(fr);
    // The duplicate must be closed too: while it is open, the socket stays open even after
    // fr->sock is closed. The watch goes first, while the descriptor is still valid.
    if (fr->tx_fd >= 0)
        close(fr->tx_fd);
    fr->tx_fd = -1;
    while (fr->out_head)
        out_pop(fr);
    fr->out_bytes = 0;
    sys_timer_stop(fr->out_timer);
    again_free(fr);
}

// Settles one response in three steps: a handler registered for the answered id takes it whole;
// otherwise the kept copy of that serial is removed; otherwise it matches nothing. Only a response
// that cannot be parsed returns -1; refusals raise the link error and return 0.
int vyk_remote_common_resp(proc_vyk_remote *fr, jt808_msg *msg)
{
    uint16_t seq = 0, id = 0;
    uint8_t result = 0;
    if (vyk_pto_parse_usual_resp(msg, &seq, &id, &result) != 0) {
        log_error("common resp len err, resp req id is ##%d##", msg->header.id);
        _vyk_link_err(fr);
        return -1;
    }
    log_debug("server common resp len[%d], req-id= 0x%x, req-seq= 0x%x, ret %s",
              hashlist_size(fr->msg_hl), id, seq, result ? "failed" : "success");
    // A reply id of 0 would make the key of this handler itself: the
    // platform could recurse it without end.
    uint32_t key = uint32_t(id) << 16 | MSG_ID_REMOTE_USUAL_RESP;
    auto func = key == MSG_ID_REMOTE_USUAL_RESP
                    ? nullptr
                    : reinterpret_cast<vyk_remote_resp_func>(
                          hashlist_find_int(fr->resp_func_hl, int(key)));
    if (func) {
        // The handler settles the message alone: msg_hl is not touched on this path.
        if (func(fr, msg) < 0) {
            log_error("func resp err!");
            _vyk_link_err(fr);
        }
        return 0;
    }
    // A piece of a diagnosis result, whether its copy is still kept or not
    // (its copy taken first: the result ending drops the copies it left).
    auto *c = static_cast<vyk_kept_copy *>(hashlist_remove_int(fr->msg_hl, seq));
    vyk_remote_diag_acked(fr, seq, id, result);
    if (c) {
        // Freed before the result is looked at, so a message the platform refused is not sent
        // again on the next link.
        vyk_kept_copy_destroy(c);
        if (result != 0) {
            log_error("wrong server common resp [%x]", result);
            _vyk_link_err(fr);
            return 0;
        }
        // 0 means that no torque feedback is awaited. The serial was noted by
        // vyk_remote_inspector_upload when the event was packed, and is cleared so that a later
        // message with the same number does not set the alert.
        if (fr->torque_feedback_serial && seq == fr->torque_feedback_serial) {
            log_debug("torque feedback received by server");
            config_manager_set_value_int(octstr_imm("vyk.torque_feedback_alert"), 1);
            fr->torque_feedback_serial = 0;
        }
        return 0;
    }
    log_error("get invalid server common resp,req-id 0x%x=,ret %d", id, result);
    // A response for a serial no longer held is harmless when it reports success; a refusal still
    // ends the link.
    if (result != 0)
        _vyk_link_err(fr);
    return 0;
}

// ---- the store and its files

int vyk_remote_store_open(proc_vyk_remote *fr)
{
    // Already open: the count and the session in use must not be read over again.
    if (fr->ds)
        return 0;
    log_debug("filenum = %d, filesize = %d, unit = %s", fr->cache_filenum, fr->cache_filesize,
              octstr_get_cstr(fr->size_unit));
    octstr *dir = octstr_duplicate(fr->cache_path);
    // The store gets its directory with a closing slash: /cache/x becomes /cache/x/, and an empty
    // path becomes /.
    if (octstr_len(dir) == 0 || octstr_get_u8(dir, octstr_len(dir) - 1) != '/')
        octstr_append_char(dir, '/');
    fr->ds = data_store_open("vyk_remote", octstr_get_cstr(dir), fr->cache_filenum, 0,
                             DS_FILE_LIMIT_FILE_SIZE, fr->cache_filesize,
                             octstr_get_cstr(fr->size_unit), 1);
    octstr_destroy(dir);
    if (!fr->ds)
        return -1;
    fr->cache_count = vyk_statistic_read();
    // The newest file's session is the one new records belong to; vyk_remote_time_sync files the
    // time difference under it. Without a file it is 0.
    data_store_file *f = data_store_get_end_file(fr->ds);
    fr->session_id = f ? uint16_t(data_store_file_get_session_id(f)) : 0;
    return 0;
}

void vyk_remote_store_close(proc_vyk_remote *fr)
{
    if (!fr->ds)
        return;
    // Saved before closing. The count goes to its own file, from which the next open reads it
    // back.
    data_store_save(fr->ds);
    data_store_close(fr->ds);
    fr->ds = nullptr;
    vyk_statistic_save(fr->cache_count);
}

namespace {

// One record into the open store, on disk at once.
int cache_put(proc_vyk_remote *fr, uint16_t msg_id, const octstr *body)
{
    int n = octstr_len(body);
    // The record is id, body length, body, in the machine's byte order: a 60 byte body makes 64
    // bytes with 60 in the length field, which vyk_cache_record_parse checks.
    uint8_t *rec = static_cast<uint8_t *>(sysbuf_get(VYK_CACHE_REC_HEAD + n));
    if (!rec)
        return -1;
    uint16_t len16 = uint16_t(n);
    memcpy(rec, &msg_id, 2);
    memcpy(rec + 2, &len16, 2);
    if (n)
        memcpy(rec + VYK_CACHE_REC_HEAD, body->data, n);
    int rc = data_store_append(fr->ds, rec, VYK_CACHE_REC_HEAD + n);
    sysbuf_put(rec);
    int ok = rc == DS_FILE_STATUS_SUCCESS;
    if (ok) {
        fr->cache_count++;
        // On disk at once: a power cut while offline loses nothing.
        data_store_save(fr->ds);
    } else {
        log_debug("cache store fail");
    }
    log_debug("cache real-time frame msg_id = 0x%04x", msg_id);
    return ok ? 0 : -1;
}

// Opens the store for an append when it is closed: 1 opened here, 0 open
// already, -1 none.
int store_for_append(proc_vyk_remote *fr)
{
    if (fr->ds)
        return 0;
    return vyk_remote_store_open(fr) == 0 ? 1 : -1;
}

// While power mode is off the store stays open only for the append.
void store_after_append(proc_vyk_remote *fr, int opened)
{
    // Closes what this append opened, and with power mode off also a store that was open before.
    if (!fr->powermode || opened) {
        if (!fr->powermode)
            log_debug("Receive a message when powermode off");
        vyk_remote_store_close(fr);
    }
}

} // namespace

// Opens the store if need be, appends and restores its state. For several records at once open it
// once around cache_put, as vyk_remote_copies_to_cache does.
int vyk_remote_cache_append(proc_vyk_remote *fr, uint16_t msg_id, const octstr *body)
{
    int opened = store_for_append(fr);
    if (opened < 0)
        return -1;
    int rc = cache_put(fr, msg_id, body);
    store_after_append(fr, opened);
    return rc;
}

void vyk_remote_copies_to_cache(proc_vyk_remote *fr)
{
    // Counted first, so that the store is not opened when there is no report to move.
    int reports = 0;
    for (hashnode *h = fr->msg_hl->n; h; h = static_cast<hashnode *>(h->hh.next))
        reports += is_report(static_cast<vyk_kept_copy *>(h->data)->header.id);
    // All of them in one open: every open starts a session on the next file
    // of the ring, and the oldest one's records go when the ring is round.
    int opened = reports ? store_for_append(fr) : 0;
    for (hashnode *h = fr->msg_hl->n, *next; h; h = next) {
        // Taken before the removal, which ends this node.
        next = static_cast<hashnode *>(h->hh.next);
        auto *c = static_cast<vyk_kept_copy *>(h->data);
        // Only reports have a place in the cache; an answer the platform
        // asked for (a driving record, a diagnosis answer) is kept for the
        // next link as it is: what is only in the socket is lost with it.
        if (!is_report(c->header.id))
            continue;
        // Reports leave the table even when the store could not be opened.
        hashlist_remove_data(fr->msg_hl, c);
        if (opened >= 0)
            cache_put(fr, c->header.id, c->body);
        vyk_kept_copy_destroy(c);
    }
    if (opened >= 0)
        store_after_append(fr, opened);
}

// Sends a report live when the link is active and the clock synchronised, and puts it into the
// store otherwise. The data remains the caller's: both ways work on copies.
void vyk_remote_inspector_upload(proc_vyk_remote *fr, uint16_t msg_id, const octstr *data)
{
    if (!data)
        return;
    if (octstr_len(data) == 0) {
        log_warning("proc[%s]: inspector data len is %d", octstr_get_cstr(fr->name), 0);
        return;
    }
    // Opened even for a live send, which also sets the session id that a time difference is filed
    // under. The append below then finds the store open and leaves it so while power mode is on.
    if (!fr->ds && vyk_remote_store_open(fr) == 0)
        log_debug("first receive inspector data, open vyk_remote date store");
    if (fr->st == STATE_ACTIVE_WORK && fr->time_sync) {
        octstr *frame;
        {
            // fr->msg is shared by the senders, so filling and packing it is one locked step.
            lock_guard_t g(fr->lock);
            fr->msg.header.id = msg_id;
            fr->msg.header.prop = jt808_prop{};
            octstr_destroy(fr->msg.body);
            fr->msg.body = octstr_duplicate(data);
            if (msg_id == MSG_ID_REMOTE_SPEC_EVENT_UP) {
                // event_flag 0x80000000 and reserve1 1: the torque feedback.
                int torque = octstr_len(data) >= 36 && octstr_get_u8(data, 0) == 0x80 &&
                             octstr_get_u16(data, 2) == 0 && octstr_get_u8(data, 1) == 0 &&
                             octstr_get_u16(data, 32) == 0 && octstr_get_u16(data, 34) == 1;
                // Noted before packing, which moves the serial on: with 0x0041 in the header the
                // event leaves as 0x0042. An event of another kind resets it to 0, so only the
                // latest one is awaited.
                fr->torque_feedback_serial = torque ? uint16_t(fr->msg.header.seq + 1) : 0;
                if (fr->torque_feedback_serial)
                    log_debug(">>>>>>>>>>find torquefeedback event serial = 0x%x",
                              fr->torque_feedback_serial);
            }
            frame = jt808_msg_pack(&fr->msg);
        }
        if (frame) {
            // The result is not needed: after a failed send the kept copy holds the report, and
            // caching it here as well would deliver it twice.
            _proc_remote_send(fr, frame, VYK_KEEP);
            octstr_destroy(frame);
            return;
        }
        // A report that cannot be packed waits in the cache.
    }
    vyk_remote_cache_append(fr, msg_id, data);
}

unsigned vyk_statistic_read()
{
    unsigned count = 0;
    FILE *f = fopen(count_path, "rb");
    if (f) {
        char buf[21] = {0};
        // Only a full 20 byte field counts; a missing or shorter file reads as 0. The 21st byte
        // keeps the text terminated for strtoul.
        if (fread(buf, 1, 20, f) == 20)
            count = unsigned(strtoul(buf, nullptr, 10));
        fclose(f);
    }
    log_debug("vyk Statistic Read Count = %u", count);
    return count;
}

void vyk_statistic_save(unsigned count)
{
    char buf[20] = {0};
    snprintf(buf, sizeof buf, "%u", count);
    // Writes the whole zero-padded field, not just the digits: 57 becomes two characters and 18
    // zero bytes, the length vyk_statistic_read insists on.
    if (file_write_atomic(count_path, buf, sizeof buf, 0644) != 0)
        return;
    log_debug("vyk Statistic Write Count = %u", count);
}

FILE *datastore_timediff_file_open()
{
    // Opens for reading and writing without emptying the file. The w+b below would truncate it,
    // and is therefore reached only when the file does not exist.
    FILE *f = fopen(time_diff_path, "r+b");
    if (f)
        return f;
    if (errno != ENOENT) {
        log_debug("open data store time diff file failed!!");
        return nullptr;
    }
    log_debug("time diff file not exist,create now!!");
    f = fopen(time_diff_path, "w+b");
    if (!f)
        log_error("create data store time diff file failed!");
    return f;
}

int datastore_timediff_file_open_at(proc_vyk_remote *fr)
{
    fr->datastore_time_diff_file = datastore_timediff_file_open();
    return fr->datastore_time_diff_file ? 0 : -1;
}

namespace {

// The position of the record of session in the file, or -1 (*err set on a
// read error).
long timediff_find(FILE *file, uint16_t session_id, int *diff, int *err)
{
    *err = 0;
    // Starts from the first record whatever was done before; on a stream open for update, the
    // positioning is also what allows a read after a write.
    if (fseek(file, 0, SEEK_SET) != 0) {
        *err = -1;
        return -1;
    }
    // A record is 8 bytes: the session in bytes 0 and 1, the difference in bytes 4 to 7, in the
    // machine's byte order. The third record is found at position 16.
    uint8_t rec[8];
    long pos = 0;
    size_t n;
    while ((n = fread(rec, 1, sizeof rec, file)) == sizeof rec) {
        uint16_t s;
        int32_t d;
        memcpy(&s, rec, 2);
        memcpy(&d, rec + 4, 4);
        if (s == session_id) {
            *diff = d;
            return pos;
        }
        pos += long(sizeof rec);
    }
    // The loop also ends at the end of the file or on an incomplete record; only a read error is
    // reported as one.
    if (ferror(file))
        *err = -1;
    return -1;
}

void drain_if_pending(proc_vyk_remote *fr)
{
    // Outside the active state the flag stays set. It is cleared ahead of the start, because
    // vyk_remote_drain_start may set it again.
    if (fr->drain_pending && fr->st == STATE_ACTIVE_WORK) {
        fr->drain_pending = 0;
        vyk_remote_drain_start(fr);
    }
}

} // namespace

// Gives 0 and the difference of the session, or -1 with *out untouched when there is no file, no
// record or a read error.
int datastore_timediff_file_read(FILE *file, uint16_t session_id, int *out)
{
    if (!file)
        return -1;
    int diff = 0, err = 0;
    long pos = timediff_find(file, session_id, &diff, &err);
    if (pos >= 0) {
        if (out)
            *out = diff;
        log_debug("read file timediff success ===>  session_id:%d,time_diff:%d", session_id, diff);
        return 0;
    }
    if (err)
        log_error("read file timediff error,session_id==>%d , ret==>%d", session_id, err);
    else
        log_debug("not find file timediff!!");
    return -1;
}

// Marks the clock as synchronised and files the difference for the current session, so that
// reports stored with an unset clock can be corrected when they are drained. raw_time decides
// whether there is something to correct.
void vyk_remote_time_sync(proc_vyk_remote *fr, long raw_time, long diff)
{
    log_debug("time sync handler");
    fr->time_sync = 1;
    fr->time_diff = int(diff);
    // The difference corrects what was stamped before the clock was set; a
    // later step of a set clock (the periodic re-sync) must not replace it.
    if (raw_time >= VYK_CLOCK_SET) {
        log_debug("clock was set before, time difference of session %d kept", fr->session_id);
        drain_if_pending(fr);
        return;
    }
    if (!fr->datastore_time_diff_file && datastore_timediff_file_open_at(fr) != 0) {
        log_error("new time_diff write fail!!");
        return;
    }
    FILE *f = fr->datastore_time_diff_file;
    int old = 0, err = 0;
    long pos = timediff_find(f, fr->session_id, &old, &err);
    if (pos >= 0)
        log_debug("session_id %d time diff exists, overwrite it", fr->session_id);
    uint8_t rec[8] = {0};
    int32_t d = int32_t(diff);
    memcpy(rec, &fr->session_id, 2);
    memcpy(rec + 4, &d, 4);
    // A search without a match ran into the end of the file; its mark is cleared before the stream
    // is used for writing.
    clearerr(f);
    // Overwrites the session's record in place or appends one, so a session keeps a single entry.
    // The fseek is required between reading and writing the stream; fflush hands the bytes to the
    // system and fsync puts them on disk.
    int ok = fseek(f, pos >= 0 ? pos : 0, pos >= 0 ? SEEK_SET : SEEK_END) == 0 &&
             fwrite(rec, 1, sizeof rec, f) == sizeof rec && fflush(f) == 0 &&
             fsync(fileno(f)) == 0;
    if (ok) {
        log_debug("write file timediff success ===>  session_id:%d,time_diff:%d", fr->session_id,
                  int(d));
        log_debug("new time_diff write success!!");
    } else {
        log_error("save file timediff fail");
        log_error("new time_diff write fail!!");
    }
    // After the write, because the drain looks the difference up in the file.
    drain_if_pending(fr);
}

// Starts sending everything in msg_hl again, oldest first, each under its old serial. The copies
// stay in the table until the platform responds to them.
void vyk_remote_resend_copies(proc_vyk_remote *fr)
{
    if (hashlist_size(fr->msg_hl) == 0 || fr->sock < 0)
        return;
    log_debug("up msg_hl cache,  msg_hl size is ##%d##", hashlist_size(fr->msg_hl));
    // The sends may drop the link, and a slow platform takes them a few at a
    // time: a snapshot of the serials, walked as the output queue empties.
    again_free(fr);
    int n = hashlist_size(fr->msg_hl);
    // Serials instead of pointers: a response may free a copy while the walk is still under way.
    // Full, the list is 512 serials of 2 bytes.
    fr->again = static_cast<uint16_t *>(sysbuf_get(n * int(sizeof(uint16_t))));
    if (!fr->again)
        return;
    int i = 0;
    for (hashnode *h = fr->msg_hl->n; h && i < n; h = static_cast<hashnode *>(h->hh.next))
        fr->again[i++] = static_cast<vyk_kept_copy *>(h->data)->header.seq;
    fr->again_n = i;
    again_more(fr);
}

// Starts the catch-up on an active link: kept copies, then an unreported update result, then the
// stored records through the timer. Without a synchronised clock it only leaves a note for
// vyk_remote_time_sync, since stored stamps could not be corrected yet.
void vyk_remote_drain_start(proc_vyk_remote *fr)
{
    if (fr->st != STATE_ACTIVE_WORK)
        return;
    if (!fr->time_sync) {
        // The clock comes with the next EVENT_APP_TIME_SYNC.
        fr->drain_pending = 1;
        return;
    }
    vyk_remote_resend_copies(fr);
    // 3 stands for nothing to report: vyk_remote_update_result_resp stores it once the platform
    // has accepted the result. A value that cannot be read is treated the same way.
    int up = 3;
    if (config_manager_get_value_int(octstr_imm("vyk.remote.up"), &up) >= 0 && up != 3)
        vyk_remote_update_result_report(fr);
    // Lets the timer see at the end whether the count has changed and needs saving.
    fr->drain_start_count = fr->cache_count;
    sys_timer_start(fr->caches_timer, 10);
}

// Splits a stored record without copying: *body points into rec and is valid only as long as rec
// is. The outputs are set only on success.
int vyk_cache_record_parse(const void *rec, int len, uint16_t *msg_id, const uint8_t **body,
                           int *body_len)
{
    if (!rec || len < VYK_CACHE_REC_HEAD)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(rec);
    uint16_t id, n;
    memcpy(&id, p, 2);
    memcpy(&n, p + 2, 2);
    // The length field must match exactly: a 64 byte record has to say 60. A cut or overlong one
    // is refused.
    if (int(n) != len - VYK_CACHE_REC_HEAD)
        return -1;
    *msg_id = id;
    *body = p + VYK_CACHE_REC_HEAD;
    *body_len = n;
    return 0;
}

// Returns 1 when the stamp was rewritten, 0 when it was left alone and -1 when the message has no
// room for one. With a difference of 1500000000, a stamp of 1000 becomes 1500001000.
int vyk_cache_time_fix(uint16_t msg_id, uint8_t *body, int len, long diff, int have_diff)
{
    int off = time_offset(msg_id);
    if (off < 0 || !body || off + int(sizeof(bcd_time)) > len)
        return -1;
    auto *bcd = reinterpret_cast<bcd_time *>(body + off);
    time_t t = retrieve_bcd_time(bcd);
    if (t < 0 || t >= VYK_CLOCK_SET || !have_diff)
        return 0;
    return fillin_bcd_time(bcd, t + diff) == 0 ? 1 : 0;
}

// Sends one stored record per run and starts its own timer again while there may be more. It stops
// when the store is closed, the clock is not synchronised or no record is left;
// vyk_remote_drain_start sets it going again.
void vyk_remote_drain_timer(void *data)
{
    auto *fr = static_cast<proc_vyk_remote *>(data);
    if (!fr->ds || !fr->time_sync)
        return;
    // Nothing goes out before the link is authenticated again; the drain
    // waits for it.
    if (fr->st != STATE_ACTIVE_WORK || fr->sock < 0) {
        sys_timer_start(fr->caches_timer, 1000);
        return;
    }
    void *rec = nullptr;
    int len = 0;
    data_store_get_head(fr->ds, &rec, &len);
    if (!rec) {
        log_info("no up caches! %u", fr->cache_count);
        // Written only if the drain changed the count, which spares the disk after an empty run.
        if (fr->cache_count != fr->drain_start_count) {
            data_store_save(fr->ds);
            vyk_statistic_save(fr->cache_count);
        }
        return;
    }
    uint16_t id;
    const uint8_t *body;
    int blen;
    if (vyk_cache_record_parse(rec, len, &id, &body, &blen) != 0) {
        // A damaged record cannot be sent: it goes, the rest follows.
        log_error("cache record of %d bytes is damaged, dropped", len);
        sysbuf_put(rec);
        data_store_remove_head(fr->ds);
        data_store_save(fr->ds);
        sys_timer_start(fr->caches_timer, 1000);
        return;
    }
    // The head record lies in the oldest file, so that file's session tells which time difference
    // applies to it.
    data_store_file *start = data_store_get_start_file(fr->ds);
    int session = start ? start->head_ctx.session_id : -1;
    if (session < 0 && start)
        session = data_store_file_get_session_id(start);
    // body points into rec, which this function holds and frees, so the stamp can be changed in
    // place before the message is built.
    cache_time_fix_rec(fr, id, const_cast<uint8_t *>(body), blen, session);
    log_debug("caches up: msg_id = 0x%04x", id);
    octstr *frame;
    {
        lock_guard_t g(fr->lock);
        fr->msg.header.id = id;
        fr->msg.header.prop = jt808_prop{};
        fr->msg.header.prop.resend = 1;
        octstr_destroy(fr->msg.body);
        fr->msg.body = octstr_create(body, blen);
        frame = jt808_msg_pack(&fr->msg);
    }
    // Not earlier: body points into rec until fr->msg has its own copy.
    sysbuf_put(rec);
    // A record whose send fails stays in the store, and only there.
    if (frame && _proc_remote_send(fr, frame, VYK_KEEP_SENT) > 0) {
        // Reached once the frame is accepted and its copy is in msg_hl, so the report is held
        // there until the platform responds. After a failure the same head is tried again a second
        // later.
        data_store_remove_head(fr->ds);
        if (fr->cache_count)
            fr->cache_count--;
        data_store_save(fr->ds);
    }
    octstr_destroy(frame);
    sys_timer_start(fr->caches_timer, 1000);
}

// Reads a size such as 500KB into a number and a unit: the letter before the last selects KB, the
// digits ahead of it give 500. 2048B has a digit in that place and counts as bytes. *unit points
// to a constant string, and both outputs are set only on success.
int vyk_remote_parse_filesize(const char *text, int *size, const char **unit)
{
    int len = text ? int(strlen(text)) : 0;
    if (len == 0) {
        log_error("get the size of single file failed because of no context.");
        return -1;
    }
    const char *u = "B";
    int digits = len - 1;
    if (len >= 2) {
        char c = text[len - 2];
        if (c == 'M' || c == 'm' || c == 'G' || c == 'g')
            u = "MB", digits = len - 2;
        else if (c == 'K' || c == 'k')
            u = "KB", digits = len - 2;
    }
    // Stops taking digits once n reaches 100000000, so n cannot pass 999999999 and fits an int.
    long n = 0;
    int i = 0;
    for (; i < digits && text[i] >= '0' && text[i] <= '9' && n < 100000000; i++)
        n = n * 10 + (text[i] - '0');
    if (i == 0) {
        log_error("get the size of single file failed because of no size or no unit.size[%d]",
                  int(n));
        return -1;
    }
    // The same limit in each unit: 10 MB, 10240 KB or 10485760 bytes. A larger value is lowered to
    // it, not refused: 20480KB becomes 10240KB.
    long cap = strcmp(u, "MB") == 0   ? VYK_FILESIZE_MAX_MB
               : strcmp(u, "KB") == 0 ? VYK_FILESIZE_MAX_MB * 1024L
                                      : VYK_FILESIZE_MAX_MB * 1024L * 1024L;
    if (n > cap)
        n = cap;
    *size = int(n);
    *unit = u;
    return 0;
}

namespace {

const xml_proc *set_path(xmlNodePtr node, void *data, void **)
{
    auto *fr = static_cast<proc_vyk_remote *>(data);
    octstr *t = xml_node_text(node);
    // The text passes to fr, which is why it is not destroyed here; without text the earlier path
    // stays.
    if (t) {
        octstr_destroy(fr->cache_path);
        fr->cache_path = t;
    }
    return nullptr;
}

const xml_proc *set_filesize(xmlNodePtr node, void *data, void **)
{
    auto *fr = static_cast<proc_vyk_remote *>(data);
    octstr *t = xml_node_text(node);
    int size;
    const char *unit;
    // A text that cannot be read leaves size and unit as they were, since the two only make sense
    // together.
    if (vyk_remote_parse_filesize(octstr_get_cstr(t), &size, &unit) == 0) {
        fr->cache_filesize = size;
        octstr_destroy(fr->size_unit);
        fr->size_unit = octstr_str_create(unit);
    }
    octstr_destroy(t);
    return nullptr;
}

const xml_proc *set_filenum(xmlNodePtr node, void *data, void **)
{
    auto *fr = static_cast<proc_vyk_remote *>(data);
    octstr *t = xml_node_text(node);
    // Text without leading digits gives 0.
    fr->cache_filenum = int(strtol(octstr_get_cstr(t), nullptr, 10));
    octstr_destroy(t);
    return nullptr;
}

// Element names of the configuration and their handlers, each given the link as data; the null
// entry ends the table.
const xml_proc remote_xml_procs[] = {
    {"path", set_path},
    {"filesize", set_filesize},
    {"filenum", set_filenum},
    {nullptr, nullptr},
};

} // namespace

const xml_proc *proc_remote_get_xml_procs(proc *)
{
    return remote_xml_procs;
}
