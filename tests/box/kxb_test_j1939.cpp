// Test-only proc type "j1939listen" of kxb_test (never the product): the UDS
// server's hand-on of other ECUs' DM1 standing in for it, on the generic
// probe (kxb_test_probe.cpp: its commands, records and files). On channel 2's
// CAN_STATUS_NORMAL it opens a blocking J1939 socket on the channel's
// interface with no source or destination and a filter for PGN 0xFECA, and
// per message received posts EVENT_PROC_J1939_DATA with the identifier built
// from its source, PGN, destination and priority. Other states close it.
// Lines in N.log beside the probe's: "listen open IFINDEX SOCK", "listen
// open failed", "listen close", "listen recv CANID LEN".
#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "kxb_test_probe.h"
#include "runtime/event_catalogue.h"
#include "vehicle/can/can.h"

void kxb_test_j1939_register();

namespace {

struct j1939listen : probe {
    int sock;
    int ifindex;
    struct j1939 msg;
};

void listen_close(j1939listen *me)
{
    if (me->sock < 0)
        return;
    proc_unregister_fd(me, me->sock);
    close(me->sock);
    me->sock = -1;
    probe_log(me, "listen close");
}

int on_listen(int fd, proc *p)
{
    j1939listen *me = static_cast<j1939listen *>(p);
    struct timeval tv{};
    int rc = j1939_recv_with_time(fd, me->ifindex, &tv, &me->msg);
    if (rc < 1) {
        listen_close(me);
        return 0;
    }
    uint32_t id = me->msg.src_addr | (me->msg.src_pgn << 8) |
                  (static_cast<uint32_t>(me->msg.src_prio) << 26);
    if (me->msg.src_pgn < 0xF000)
        id |= static_cast<uint32_t>(me->msg.dst_addr) << 8;
    if ((id & 0xFFFF00) != 0xFECA00)
        return 0;
    event_proc_j1939_data j{};
    j.dst_name = me->msg.dst_name;
    j.src_pgn = me->msg.src_pgn;
    j.len = me->msg.len;
    j.can_id = static_cast<int32_t>(id);
    j.dst_addr = me->msg.dst_addr;
    j.src_addr = me->msg.src_addr;
    j.src_prio = me->msg.src_prio;
    j.data = octstr_create(me->msg.data, me->msg.len);
    proc_event_send(p, EVENT_PROC_J1939_DATA, &j);
    octstr_destroy(j.data);
    char b[64];
    snprintf(b, sizeof b, "listen recv %x %d", id, me->msg.len);
    probe_log(me, b);
    return 0;
}

void on_listen_status(event_record_t<EVENT_APP_CAN_STATUS> *e, proc *p)
{
    j1939listen *me = static_cast<j1939listen *>(p);
    if (e->channel != 2)
        return;
    if (e->status != CAN_STATUS_NORMAL) {
        listen_close(me);
        return;
    }
    if (me->sock >= 0)
        return;
    me->ifindex = e->ifindex;
    int sock = j1939_open(e->ifindex, nullptr, nullptr, 1);
    if (sock < 0) {
        probe_log(me, "listen open failed");
        return;
    }
    j1939_filter f{};
    f.name_mask = 0;
    f.addr_mask = 0;
    f.pgn = 0xFECA;
    f.pgn_mask = 0x3FFFF;
    if (j1939_set_filter(sock, &f, 1) != 0 || proc_register_fd(p, sock, on_listen) != 0) {
        close(sock);
        probe_log(me, "listen open failed");
        return;
    }
    j1939_set_time_stamp(sock, 1);
    me->sock = sock;
    probe_log(me, "listen open " + std::to_string(e->ifindex) + " " + std::to_string(sock));
}

int j1939listen_prepare(proc *p)
{
    if (probe_prepare(static_cast<j1939listen *>(p)) != 0)
        return -1;
    proc_event_subscribe<EVENT_APP_CAN_STATUS, on_listen_status>(p);
    return 0;
}

const proc_ops j1939listen_ops = {j1939listen_prepare, nullptr, nullptr, nullptr};

proc *j1939listen_create()
{
    j1939listen *p = sysbuf_new<j1939listen>();
    probe_init(p);
    p->sock = -1;
    p->ops = &j1939listen_ops;
    return p;
}

proc_module_info j1939listen_info = {"proc-j1939listen", j1939listen_create, nullptr, nullptr};

}  // namespace

void kxb_test_j1939_register()
{
    proc_module_register(&j1939listen_info);
}
