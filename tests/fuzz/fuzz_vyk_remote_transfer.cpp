// Fuzz target: the platform's transfer requests on a link whose frames go to
// a socket pair. Bit 1 of the first byte chooses:
// - 0: a re-send request 0x8003 against a split message the link holds
//   (three pieces); bit 0 puts the held message's serial at the body's
//   start, so that the count and the numbers are reached; the rest is the body;
// - 1: a diagnosis script piece 0x8FB5: the next five bytes are the flag
//   (bit 0), mp.num and mp.total (big-endian), the rest is the body; bit 2
//   of the first byte then hands a result (a missing file) back, which ends
//   a running script.
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/hashlist.h"
#include "base/octstr.h"
#include "fuzz_remote_link.h"
#include "runtime/rtu.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/vyk_pto_req.h"

namespace {

int peer_fd = -1;
uint16_t held_seq = 0;

proc_vyk_remote *link_once()
{
    static proc_vyk_remote *fr = [] {
        auto *p = fuzz::remote_link();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            p->sock = sv[0];
            peer_fd = sv[1];
        }
        p->st = STATE_ACTIVE_WORK;
        vyk_remote_piece_pause = [](proc_vyk_remote *) {};
        std::vector<uint8_t> payload(1985, 0x5A);
        _proc_remote_split_pack(p, octstr_create(payload.data(), int(payload.size())), 0x0700);
        // the split timer's turns: the other two pieces
        while (vyk_remote_split_pending(p, 0))
            vyk_remote_split_timer(p);
        if (p->multip_hl->n)
            held_seq = uint16_t(static_cast<_vyk_remote_multipacket *>(p->multip_hl->n->data)->seq);
        // Past start-up: later timers without a loop are refused, not recorded.
        sys_state = SYS_STATE_PREPARE;
        return p;
    }();
    return fr;
}

void drain()
{
    uint8_t buf[8192];
    proc_vyk_remote *fr = link_once();
    for (;;) {
        while (peer_fd >= 0 && recv(peer_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        // what waits in the link's queue goes as the socket takes it
        long before = fr->out_head ? fr->out_bytes - fr->out_head->off : 0;
        if (!fr->out_head || vyk_remote_out_flush(fr) < 0 || !fr->out_head ||
            fr->out_bytes - fr->out_head->off == before)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    proc_vyk_remote *fr = link_once();
    if (data[0] & 2) {
        if (size < 6)
            return 0;
        jt808_msg req{};
        req.header.id = MSG_ID_REMOTE_DIAGNOSE_REQ;
        req.header.prop.multi = data[1] & 1;
        req.header.mp.num = uint16_t(data[2] << 8 | data[3]);
        req.header.mp.total = uint16_t(data[4] << 8 | data[5]);
        req.body = octstr_create(data + 6, int(size - 6));
        jt808_msg out{};
        vyk_remote_diagnose(&req, &out);
        octstr_destroy(req.body);
        octstr_destroy(out.body);
        if (data[0] & 4) {
            octstr *missing = octstr_str_create("/nonexistent/kxb_fuzz/result");
            vyk_remote_diag_result(fr, missing);
            octstr_destroy(missing);
        }
        drain();
        return 0;
    }
    std::vector<uint8_t> body(data + 1, data + size);
    if ((data[0] & 1) && body.size() >= 2) {
        body[0] = uint8_t(held_seq >> 8);
        body[1] = uint8_t(held_seq);
    }
    jt808_msg req{};
    req.header.id = MSG_ID_REMOTE_CACHE_UP;
    req.body = octstr_create(body.data(), int(body.size()));
    jt808_msg out{};
    vyk_remote_multi_req_pro(&req, &out);
    octstr_destroy(req.body);
    octstr_destroy(out.body);
    drain();
    return 0;
}
