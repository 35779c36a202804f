// Transfers of the platform link for other components: payloads longer than
// one frame as numbered sub-packets the platform can ask for again (0x8003),
// the update result (0x0108) and the driving-record upload (0x0700).
#include <unistd.h>
#include <cstdint>
#include <cstring>

#include "base/config_manager.h"
#include "base/hashlist.h"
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

// The 100 ms between sub-packets blocks the loop: the watchdog is fed on
// both sides, so that a long answer does not mark the loop dead.
void piece_pause(proc_vyk_remote *fr)
{
    proc_tick_inc(fr);
    usleep(100000);
    proc_tick_inc(fr);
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

} // namespace

void (*vyk_remote_piece_pause)(proc_vyk_remote *fr) = piece_pause;

void vyk_remote_multip_expire(void *data)
{
    auto *mp = static_cast<_vyk_remote_multipacket *>(data);
    multip_forget(mp->link, mp);
}

int _proc_remote_split_pack(proc_vyk_remote *fr, octstr *msg, uint16_t id)
{
    long len = octstr_len(msg);
    if (len <= VYK_REMOTE_PIECE) {
        octstr *frame = pack_single(fr, id, msg);
        if (!frame)
            return -1;
        int rc = _proc_remote_send(fr, frame, VYK_KEEP);
        octstr_destroy(frame);
        return rc < 0 ? -1 : 0;
    }
    long total = (len + VYK_REMOTE_PIECE - 1) / VYK_REMOTE_PIECE;
    if (total > 0xFFFF) {
        log_error("proc[%s]: msg 0x%04x of %ld bytes is too long to split", pname(fr), id, len);
        octstr_destroy(msg);
        return -1;
    }
    _vyk_remote_multipacket *mp = nullptr;
    if (fr->multip_hl) {
        // The record counts against the records' bounds from its first
        // piece on: what it holds while it is sent is held all the same.
        while (fr->multip_hl->n && hashlist_size(fr->multip_hl) >= VYK_REMOTE_MULTI_MAX)
            give_up_oldest(fr);
        mp = static_cast<_vyk_remote_multipacket *>(sysbuf_getz(sizeof(_vyk_remote_multipacket)));
        if (mp) {
            mp->packet_hl = hashlist_create();
            mp->multip_hl = fr->multip_hl;
            mp->link = fr;
            multip_charge(fr, mp, record_cost());
        }
    }
    int rc = 0;
    // After a failed send the rest are still packed into the record, unsent:
    // the platform can ask for them on the restored link.
    for (long i = 1; i <= total; i++) {
        if (rc < 0 && !mp)
            break;
        octstr *piece = octstr_copy(msg, (i - 1) * VYK_REMOTE_PIECE, VYK_REMOTE_PIECE);
        octstr *frame;
        {
            lock_guard_t g(fr->lock);
            octstr_destroy(fr->msg.body);
            fr->msg.body = piece;
            fr->msg.header.id = id;
            fr->msg.header.prop = jt808_prop{};
            fr->msg.header.prop.multi = 1;
            fr->msg.header.mp.num = uint16_t(i);
            fr->msg.header.mp.total = uint16_t(total);
            frame = jt808_msg_pack(&fr->msg);
            if (frame && i == 1 && mp)
                mp->seq = fr->msg.header.seq;
        }
        if (!frame) {
            log_error("proc[%s]: pack sub-packet %ld of %ld failed", pname(fr), i, total);
            rc = -1;
            break;
        }
        if (mp && mp->packet_hl) {
            octstr *copy = octstr_duplicate(frame);
            long cost = long(octstr_cost(copy) + hashlist_entry_cost(sizeof(int)));
            if (copy && multip_charge(fr, mp, cost)) {
                hashlist_add_int(mp->packet_hl, copy, int(i));
            } else {
                octstr_destroy(copy);
                log_warning("proc[%s]: split message of %ld pieces not kept for re-sends, "
                            "over %d bytes",
                            pname(fr), total, VYK_REMOTE_MULTI_BYTES);
                multip_drop(fr, mp);
                mp = nullptr;
            }
        }
        if (rc == 0) {
            int sent = _proc_remote_send(fr, frame, VYK_KEEP);
            if (sent < 0) {
                log_warning("proc[%s]: sub-packet %ld of %ld of msg 0x%04x not sent", pname(fr),
                            i, total, id);
                rc = -1;
            } else {
                vyk_remote_piece_pause(fr);
            }
        }
        octstr_destroy(frame);
    }
    {
        // Later frames built from fr->msg are ordinary ones again.
        lock_guard_t g(fr->lock);
        fr->msg.header.prop.multi = 0;
        fr->msg.header.mp = jt808_multi_package{};
    }
    octstr_destroy(msg);
    if (!mp)
        return rc;
    mp->timer = sys_timer_create(fr, mp, vyk_remote_multip_expire);
    if (!mp->timer || !mp->packet_hl || hashlist_size(mp->packet_hl) == 0) {
        multip_drop(fr, mp);
        return rc;
    }
    multip_keep(fr, mp);
    return rc;
}

void vyk_remote_multip_clear(proc_vyk_remote *fr)
{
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
        if (frame)
            _proc_remote_send(fr, frame, VYK_KEEP_NONE);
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
    if (fr && fr->record_queries >= VYK_REMOTE_QUERIES_MAX) {
        log_warning("driving-record query refused, %d answers pending", fr->record_queries);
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
