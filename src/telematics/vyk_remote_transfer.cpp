// Transfers of the platform link for other components: payloads longer than
// one frame as numbered sub-packets, one every 100 ms from the link's split
// timer, which the platform can ask for again (0x8003), the update result
// (0x0108) and the driving-record upload (0x0700).
#include <cstdint>
#include <cstring>

#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/vyk_pto_req.h"

namespace {

const char *pname(proc_vyk_remote *fr)
{
    return octstr_get_cstr(fr->name);
}

// The next piece 100 ms after this one, from the split timer: the loop
// serves the platform between pieces.
void piece_pause(proc_vyk_remote *fr)
{
    sys_timer_start(fr->split_timer, 100);
}

int free_frame(void *data, void *)
{
    octstr_destroy(static_cast<octstr *>(data));
    return 0;
}

void multip_destroy(_vyk_remote_multipacket *mp)
{
    if (!mp)
        return;
    if (mp->timer) {
        sys_timer_stop(mp->timer);
        sys_timer_destroy(mp->timer);
    }
    if (mp->packet_hl) {
        hashlist_iter(mp->packet_hl, free_frame, nullptr);
        hashlist_destroy(mp->packet_hl);
    }
    sysbuf_put(mp);
}

// Ends a record, in the link's table or still being sent, and gives its
// bytes back to the records' budget.
void multip_drop(proc_vyk_remote *fr, _vyk_remote_multipacket *mp)
{
    fr->multip_bytes -= mp->bytes;
    multip_destroy(mp);
}

// Ends a record held in the link's table.
void multip_forget(proc_vyk_remote *fr, _vyk_remote_multipacket *mp)
{
    if (!mp)
        return;
    hashlist_remove_data(fr->multip_hl, mp);
    multip_drop(fr, mp);
}

void give_up_oldest(proc_vyk_remote *fr)
{
    auto *old = static_cast<_vyk_remote_multipacket *>(fr->multip_hl->n->data);
    log_warning("proc[%s]: split message %d given up for re-sends, %d held, %ld bytes", pname(fr),
                old->seq, hashlist_size(fr->multip_hl), fr->multip_bytes);
    multip_forget(fr, old);
}

// What a record costs the pool before its pieces: itself, its table of
// pieces and its entry in the link's table.
long record_cost()
{
    return long(sysbuf_cost(sizeof(_vyk_remote_multipacket)) + sysbuf_cost(sizeof(hashlist)) +
                hashlist_entry_cost(sizeof(int)));
}

// Charges cost bytes of the pool to mp, the record being sent, within the
// records' budget: the records held give way, oldest first. false when mp
// alone would pass the budget.
bool multip_charge(proc_vyk_remote *fr, _vyk_remote_multipacket *mp, long cost)
{
    while (fr->multip_bytes + cost > VYK_REMOTE_MULTI_BYTES && fr->multip_hl->n)
        give_up_oldest(fr);
    if (fr->multip_bytes + cost > VYK_REMOTE_MULTI_BYTES)
        return false;
    mp->bytes += cost;
    fr->multip_bytes += cost;
    return true;
}

// Puts a finished record (charged while it was sent) into the link's table
// within its count, the oldest records given up first; starts its 15 s.
void multip_keep(proc_vyk_remote *fr, _vyk_remote_multipacket *mp)
{
    // A serial that wrapped round ends the older record.
    multip_forget(fr,
                  static_cast<_vyk_remote_multipacket *>(hashlist_find_int(fr->multip_hl, mp->seq)));
    while (fr->multip_hl->n && hashlist_size(fr->multip_hl) >= VYK_REMOTE_MULTI_MAX)
        give_up_oldest(fr);
    hashlist_add_int(fr->multip_hl, mp, mp->seq);
    sys_timer_start(mp->timer, VYK_REMOTE_MULTI_TIMEOUT_MS);
}

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// A sub-packet in the output queue: its message's first serial and its number.
uint32_t piece_key(uint16_t first, long num)
{
    return uint32_t(first) << 16 | uint16_t(num);
}

// Sets fr->msg to an ordinary frame of id with body (owned) and packs it.
octstr *pack_single(proc_vyk_remote *fr, uint16_t id, octstr *body)
{
    lock_guard_t g(fr->lock);
    octstr_destroy(fr->msg.body);
    fr->msg.body = body;
    fr->msg.header.id = id;
    fr->msg.header.prop = jt808_prop{};
    fr->msg.header.mp = jt808_multi_package{};
    return jt808_msg_pack(&fr->msg);
}

// Packs piece i of tx into m (its body the piece, the caller's) under its
// own serial; the frame or null.
octstr *pack_piece(proc_vyk_remote *fr, vyk_split_tx *tx, long i, jt808_msg *m)
{
    lock_guard_t g(fr->lock);
    m->header = fr->msg.header;
    m->header.id = tx->id;
    m->header.prop = jt808_prop{};
    m->header.prop.multi = 1;
    m->header.mp.num = uint16_t(i);
    m->header.mp.total = uint16_t(tx->total);
    m->header.seq = uint16_t(tx->first + i - 2);  // packing moves it on
    m->body = octstr_copy(tx->msg, (i - 1) * VYK_REMOTE_PIECE, VYK_REMOTE_PIECE);
    return jt808_msg_pack(m);
}

// A copy of piece i's frame into the record for the platform's re-send
// requests, within the records' budget (past it the record goes).
void record_piece(proc_vyk_remote *fr, vyk_split_tx *tx, long i, const octstr *frame)
{
    _vyk_remote_multipacket *mp = tx->mp;
    if (!mp || !mp->packet_hl)
        return;
    octstr *copy = octstr_duplicate(frame);
    long cost = long(octstr_cost(copy) + hashlist_entry_cost(sizeof(int)));
    if (copy && multip_charge(fr, mp, cost)) {
        hashlist_add_int(mp->packet_hl, copy, int(i));
        return;
    }
    octstr_destroy(copy);
    log_warning("proc[%s]: split message of %ld pieces not kept for re-sends, over %d bytes",
                pname(fr), tx->total, VYK_REMOTE_MULTI_BYTES);
    multip_drop(fr, mp);
    tx->mp = nullptr;
}

// Ends tx (out of the list): rc -1 when the link went first, whose pieces
// not sent are still packed into the record (the platform can ask for them
// on the restored link) and, when tx asks for it, kept as copies.
void split_finish(proc_vyk_remote *fr, vyk_split_tx *tx, int rc)
{
    if (rc < 0) {
        for (long i = tx->next; i <= tx->total && (tx->mp || tx->keep_unsent); i++) {
            jt808_msg m{};
            octstr *frame = pack_piece(fr, tx, i, &m);
            if (frame) {
                record_piece(fr, tx, i, frame);
                if (tx->keep_unsent)
                    vyk_remote_keep_copy(fr, &m);
            }
            octstr_destroy(frame);
            octstr_destroy(m.body);
        }
    }
    octstr_destroy(tx->msg);
    if (_vyk_remote_multipacket *mp = tx->mp) {
        mp->timer = sys_timer_create(fr, mp, vyk_remote_multip_expire);
        if (!mp->timer || !mp->packet_hl || hashlist_size(mp->packet_hl) == 0)
            multip_drop(fr, mp);
        else
            multip_keep(fr, mp);
    }
    vyk_split_done done = tx->done;
    uint16_t first = tx->first;
    sysbuf_put(tx);
    if (done)
        done(fr, first, rc);
}

// Sends the next piece of tx, the first of the list; -1 when that ended it
// without every piece out.
int split_piece(proc_vyk_remote *fr, vyk_split_tx *tx)
{
    long i = tx->next++;
    jt808_msg m{};
    octstr *frame = pack_piece(fr, tx, i, &m);
    if (!frame) {
        log_error("proc[%s]: pack sub-packet %ld of %ld failed", pname(fr), i, tx->total);
        octstr_destroy(m.body);
        tx->next = i;
        list_remove(fr->splits, tx);
        split_finish(fr, tx, -1);
        return -1;
    }
    record_piece(fr, tx, i, frame);
    // A send that fails drops the link, which ends every split message: this
    // one ends here, once its send has returned.
    fr->split_sending = tx;
    int sent = vyk_remote_send_keyed(fr, frame, VYK_KEEP, &m, piece_key(tx->first, i));
    fr->split_sending = nullptr;
    octstr_destroy(frame);
    octstr_destroy(m.body);
    if (sent < 0 || tx->cut) {
        log_warning("proc[%s]: sub-packet %ld of %ld of msg 0x%04x not sent", pname(fr), i,
                    tx->total, tx->id);
        list_remove(fr->splits, tx);
        split_finish(fr, tx, -1);
        return -1;
    }
    if (i == tx->total) {
        list_remove(fr->splits, tx);
        split_finish(fr, tx, 0);
    }
    // Whatever the pause does, tx is not touched after it.
    vyk_remote_piece_pause(fr);
    return 0;
}

// The first split message other than the one being sent, or null.
vyk_split_tx *split_other(proc_vyk_remote *fr)
{
    for (int k = 0; k < list_size(fr->splits); k++) {
        auto *tx = static_cast<vyk_split_tx *>(list_get_data(fr->splits, k));
        if (tx != fr->split_sending)
            return tx;
    }
    return nullptr;
}

} // namespace

void (*vyk_remote_piece_pause)(proc_vyk_remote *fr) = piece_pause;

void vyk_remote_multip_expire(void *data)
{
    auto *mp = static_cast<_vyk_remote_multipacket *>(data);
    multip_forget(mp->link, mp);
}

int _proc_remote_split_pack(proc_vyk_remote *fr, octstr *msg, uint16_t id)
{
    return vyk_remote_split_send(fr, msg, id, 1, nullptr);
}

int vyk_remote_split_send(proc_vyk_remote *fr, octstr *msg, uint16_t id, int keep_unsent,
                          vyk_split_done done)
{
    long len = octstr_len(msg);
    if (len <= VYK_REMOTE_PIECE) {
        octstr *frame = pack_single(fr, id, msg);
        uint16_t first = fr->msg.header.seq;
        int rc = frame && _proc_remote_send(fr, frame, VYK_KEEP) >= 0 ? 0 : -1;
        octstr_destroy(frame);
        if (done)
            done(fr, first, rc);
        return rc;
    }
    long total = (len + VYK_REMOTE_PIECE - 1) / VYK_REMOTE_PIECE;
    vyk_split_tx *tx = nullptr;
    if (total > 0xFFFF)
        log_error("proc[%s]: msg 0x%04x of %ld bytes is too long to split", pname(fr), id, len);
    else if (fr->splits)
        tx = static_cast<vyk_split_tx *>(sysbuf_getz(sizeof(vyk_split_tx)));
    if (!tx) {
        octstr_destroy(msg);
        if (done)
            done(fr, uint16_t(fr->msg.header.seq + 1), -1);
        return -1;
    }
    tx->msg = msg;
    tx->id = id;
    tx->total = total;
    tx->next = 1;
    tx->keep_unsent = keep_unsent;
    tx->done = done;
    {
        // Its serials now, one after the other: a platform finds a piece's
        // message by its serial less its number.
        lock_guard_t g(fr->lock);
        tx->first = uint16_t(fr->msg.header.seq + 1);
        fr->msg.header.seq = uint16_t(fr->msg.header.seq + total);
    }
    if (fr->multip_hl) {
        // The record counts against the records' bounds from its first
        // piece on: what it holds while it is sent is held all the same.
        while (fr->multip_hl->n && hashlist_size(fr->multip_hl) >= VYK_REMOTE_MULTI_MAX)
            give_up_oldest(fr);
        auto *mp =
            static_cast<_vyk_remote_multipacket *>(sysbuf_getz(sizeof(_vyk_remote_multipacket)));
        if (mp) {
            mp->packet_hl = hashlist_create();
            mp->multip_hl = fr->multip_hl;
            mp->link = fr;
            mp->seq = tx->first;
            multip_charge(fr, mp, record_cost());
            tx->mp = mp;
        }
    }
    list_append(fr->splits, tx);
    if (fr->sock < 0) {
        // No link: it ends at once, as a send that fails does.
        list_remove(fr->splits, tx);
        split_finish(fr, tx, -1);
        return -1;
    }
    // The first piece at once unless another one went less than 100 ms ago
    // or another message is being sent.
    if (list_get_head(fr->splits) != tx || sys_timer_status(fr->split_timer))
        return 0;
    return split_piece(fr, tx);
}

void vyk_remote_split_timer(void *data)
{
    auto *fr = static_cast<proc_vyk_remote *>(data);
    auto *tx = fr->splits ? static_cast<vyk_split_tx *>(list_get_head(fr->splits)) : nullptr;
    if (!tx || fr->split_sending)
        return;
    if (fr->sock < 0) {
        vyk_remote_split_cut(fr);
        return;
    }
    split_piece(fr, tx);
}

int vyk_remote_split_pending(proc_vyk_remote *fr, uint16_t id)
{
    int n = 0;
    for (int k = 0; fr->splits && k < list_size(fr->splits); k++)
        n += id == 0 || static_cast<vyk_split_tx *>(list_get_data(fr->splits, k))->id == id;
    return n;
}

void vyk_remote_split_cut(proc_vyk_remote *fr)
{
    if (!fr->splits)
        return;
    if (fr->split_sending)
        fr->split_sending->cut = 1;
    while (vyk_split_tx *tx = split_other(fr)) {
        log_warning("proc[%s]: split message 0x%04x of serial %d ended with the link, %ld of %ld "
                    "pieces sent",
                    pname(fr), tx->id, tx->first, tx->next - 1, tx->total);
        list_remove(fr->splits, tx);
        split_finish(fr, tx, -1);
    }
}

void vyk_remote_split_cancel(proc_vyk_remote *fr, uint16_t first)
{
    for (int k = 0; fr->splits && k < list_size(fr->splits); k++) {
        auto *tx = static_cast<vyk_split_tx *>(list_get_data(fr->splits, k));
        if (tx->first != first || tx == fr->split_sending)
            continue;
        list_remove(fr->splits, tx);
        tx->done = nullptr;
        tx->keep_unsent = 0;
        tx->next = tx->total + 1;
        split_finish(fr, tx, -1);
        return;
    }
}

void vyk_remote_multip_clear(proc_vyk_remote *fr)
{
    while (fr->splits && list_get_head(fr->splits)) {
        auto *tx = static_cast<vyk_split_tx *>(list_retrieve(fr->splits, 1));
        if (tx->mp)
            multip_drop(fr, tx->mp);
        octstr_destroy(tx->msg);
        sysbuf_put(tx);
    }
    if (!fr->multip_hl)
        return;
    while (fr->multip_hl->n) {
        auto *mp = static_cast<_vyk_remote_multipacket *>(fr->multip_hl->n->data);
        multip_forget(fr, mp);
    }
    fr->multip_bytes = 0;
}

int vyk_remote_multi_req_pro(jt808_msg *req, jt808_msg *out)
{
    proc_vyk_remote *fr = g_vyk_remote;
    int len = octstr_len(req->body);
    if (!fr || !fr->multip_hl || len < 5)
        return -1;
    const uint8_t *b = req->body->data;
    int n = b[2];
    if (len != 3 + 2 * n) {
        log_warning("multi req len %d, count %d", len, n);
        return -1;
    }
    auto *mp = static_cast<_vyk_remote_multipacket *>(hashlist_find_int(fr->multip_hl, be16(b)));
    if (!mp || n > hashlist_size(mp->packet_hl)) {
        log_warning("multi req for serial %d not served", be16(b));
        return -1;
    }
    // A few renewals only: a platform asking again and again would keep
    // every record for ever.
    bool renew = mp->extends < VYK_REMOTE_MULTI_EXTENDS;
    if (renew) {
        mp->extends++;
        sys_timer_stop(mp->timer);
    }
    for (int k = 0; k < n && fr->sock >= 0; k++) {
        int num = be16(b + 3 + 2 * k);
        auto *frame = static_cast<octstr *>(hashlist_find_int(mp->packet_hl, num));
        // A piece still waiting for the socket goes once, however often the
        // platform asks for it meanwhile.
        if (frame)
            vyk_remote_send_keyed(fr, frame, VYK_KEEP_NONE, &fr->msg,
                                  piece_key(uint16_t(mp->seq), num));
        else
            log_warning("multi req for piece %d of serial %d: not held", num, be16(b));
    }
    if (renew)
        sys_timer_start(mp->timer, VYK_REMOTE_MULTI_TIMEOUT_MS);
    return vyk_pto_general_resp(out, req, 0) == 0 ? 0 : -1;
}

// ---- update result

void vyk_remote_update_result(proc_vyk_remote *fr, int up_err)
{
    int up = 0;
    if (config_manager_get_value_int(octstr_imm("vyk.remote.up"), &up) >= 0 && up == up_err)
        return;
    config_manager_set_value_int(octstr_imm("vyk.remote.up"), up_err);
    if (fr->st == STATE_ACTIVE_WORK)
        vyk_remote_update_result_report(fr);
}

void vyk_remote_update_result_report(proc_vyk_remote *fr)
{
    int up = 0;
    config_manager_get_value_int(octstr_imm("vyk.remote.up"), &up);
    uint8_t b[2] = {0, uint8_t(up)};
    octstr *body = octstr_create(b, 2);
    if (!body) {
        log_error("proc[%s]: get conext failed!", pname(fr));
        return;
    }
    event_proc_self_update_st st{};
    st.state = UPDATE_STOP;
    proc_event_post<EVENT_PROC_SELF_UPDATE_ST>(fr, st);
    log_info("kxb upload update result !");
    octstr *frame = pack_single(fr, MSG_ID_UP_RET, body);
    if (!frame)
        return;
    _proc_remote_send(fr, frame, VYK_KEEP_NONE);
    octstr_destroy(frame);
}

int vyk_remote_update_result_resp(proc_vyk_remote *, jt808_msg *msg)
{
    uint8_t result = 1;
    vyk_pto_parse_usual_resp(msg, nullptr, nullptr, &result);
    if (result != 0) {
        log_error("wrong up resp [%d]", result);
        return -1;
    }
    config_manager_set_value_int(octstr_imm("vyk.remote.up"), 3);
    return 0;
}

// ---- driving records

int vyk_remote_record_query(jt808_msg *req, jt808_msg *out)
{
    // a malformed query is refused as such, whatever waits
    if (int rc = vyk_pto_remote_req_trave_check(req))
        return rc;
    proc_vyk_remote *fr = g_vyk_remote;
    long now = time_get_msec_since_boot() / 1000;
    if (fr && fr->record_queries > 0 && now - fr->record_query_at > VYK_REMOTE_QUERY_LOST_S)
        fr->record_queries = 0;
    // An answer still going out piece by piece holds its place too.
    int pending = fr ? fr->record_queries + vyk_remote_split_pending(fr, MSG_ID_DRIVE_RD_UPLOAD) : 0;
    if (pending >= VYK_REMOTE_QUERIES_MAX) {
        log_warning("driving-record query refused, %d answers pending", pending);
        return 1;
    }
    int rc = vyk_pto_remote_req_trave_data(req, out);
    if (fr && rc < 0) {
        fr->record_queries++;
        fr->record_query_at = now;
    }
    return rc;
}

void vyk_remote_accident_record_upload(proc_vyk_remote *fr, const octstr *data)
{
    if (fr->record_queries > 0)
        fr->record_queries--;
    long len = octstr_len(data);
    if (len <= 0) {
        log_warning("invalid accident data!!");
        return;
    }
    octstr *copy = octstr_duplicate(data);
    if (!copy)
        return;
    const uint8_t cmd = 0x10;
    octstr_insert_data(copy, len < 2 ? len : 2, &cmd, 1);
    if (len > VYK_REMOTE_PIECE) {
        _proc_remote_split_pack(fr, copy, MSG_ID_DRIVE_RD_UPLOAD);
        return;
    }
    octstr *frame = pack_single(fr, MSG_ID_DRIVE_RD_UPLOAD, copy);
    if (!frame)
        return;
    log_debug("proc_vyk_remote_trave_data_handler stopped!");
    _proc_remote_send(fr, frame, VYK_KEEP);
    octstr_destroy(frame);
}
