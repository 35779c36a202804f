// Fuzz target: the platform's re-send request 0x8003 against a split message
// the link holds (three pieces sent over a socket pair). Bit 0 of the first
// byte puts the held message's serial at the body's start, so that the count
// and the numbers are reached; the rest is the body.
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/hashlist.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/rtu.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/vyk_pto_req.h"

namespace {

int peer_fd = -1;
uint16_t held_seq = 0;

proc_vyk_remote *link_once()
{
    static proc_vyk_remote *fr = [] {
        sysbuf_init();
        proc_module_vyk_remote_register();
        octstr_init();
        vyk_pto_set_inspector_path("/nonexistent/kxb_fuzz/inspector_config.xml");
        vyk_pto_init();
        auto *p = static_cast<proc_vyk_remote *>(proc_vyk_remote_create());
        p->name = octstr_str_create("vyk-remote");
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            p->sock = sv[0];
            peer_fd = sv[1];
        }
        p->st = STATE_ACTIVE_WORK;
        vyk_remote_piece_pause = [](proc_vyk_remote *) {};
        std::vector<uint8_t> payload(1985, 0x5A);
        _proc_remote_split_pack(p, octstr_create(payload.data(), int(payload.size())), 0x0700);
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
    while (peer_fd >= 0 && recv(peer_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    link_once();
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
