// Fuzz target: the diagnostic module's OTA links as the OTA client's server
// drives them and the ECUs answer. The module runs with a tester
// configuration of MCU2 under a functional node; its ISO-TP connections are
// socket pairs (the kernel's ISO-TP is not here), so the channel's own send,
// transmit watch and read run, and the target plays every ECU at the other
// ends. Each step of the input creates, releases or retunes a link, sends a
// request on one, has an ECU answer, fires a due timer or reports CAN
// channel 2 (with a J1939 address), or, as the flash would, sends a request
// of the box's own to MCU2 or holds MCU2 and lets it go. Properties: every
// link creation and parameter setting is answered at once and exactly once,
// never with handle 0; every request is answered exactly once (by the end of
// the input at the latest); the configured nodes are never released nor
// retuned through a handle; no connection of a client's link sends or hears
// on an identifier the box itself sends or answers on (a configured node's,
// the MCU2 link's, the end-of-line test's, the DM1 and J1939 transport frames
// of a configured or reported address; in any form the bus or a receiver
// would take for it: a 29-bit one at any priority, zero at any), nothing of
// a client's reaches MCU2's connection, nothing of a client's goes out on
// the configured functional node while the box talks to MCU2 nor on any
// link while the flash holds MCU2, and no answer that arrived on a
// configured node's connection reaches a client.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/list.h"
#include "base/octstr.h"
#include "diagnostics/diagnostic/diag_channel.h"
#include "diagnostics/diagnostic/diag_module.h"
#include "diagnostics/tester/tester.h"
#include "../diagnostics/ota_links_conf.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_timer.h"

namespace {

rtu_module *mod;

// the ECUs' ends of the connections, by the box's descriptor
std::map<int, int> peers;

// The configured nodes' identifiers as the bus has them (29 bits), once
// they are open: every connection opened after is a client's link's.
std::vector<uint32_t> configured_ids;
bool configured_open;
// The box's other frames: the MCU2 link's and the end-of-line test's, their
// standard ones as numbers (whatever the form) and their 29-bit ones at any
// priority, and the J1939 addresses of the channels.
const uint32_t box_numbers[] = {1, 2, 3, 7, 0x6E2};
const uint32_t box_29bit[] = {0x0C00004A, 0x14FC124A, 0x18FFC64A, 0x18FF4E4A, 0x100006E3,
                              0x100007E3};
// A receiver of J1939 and ISO 15765 normal-fixed identifiers takes a frame
// at any of the eight priorities.
constexpr uint32_t ANY_PRIORITY = 0x03FFFFFFu;
std::vector<uint8_t> box_sas = {0x4A};

bool box_j1939(uint32_t id)
{
    uint8_t pf = static_cast<uint8_t>(id >> 16);
    for (uint8_t sa : box_sas) {
        if ((id & 0xFF) != sa || (id & 0x02000000u))
            continue;
        if ((id & 0x01FFFF00u) == 0x00FECA00u)   // its DM1
            return true;
        if (!(id & 0x01000000u) && (pf == 0xEC || pf == 0xEB || pf == 0xC8 || pf == 0xC7))
            return true;                           // its transport frames
    }
    return false;
}

void check_link_ids(const isotp_logical_channel_par *par)
{
    for (uint32_t id : {par->txid, par->rxid}) {
        if (id == 0)
            continue;   // a functional connection hears nothing
        bool alias = (id & 0x60000000u) != 0;   // masked to another identifier on the bus
        uint32_t bus = id & 0x1FFFFFFFu;
        for (uint32_t c : configured_ids)
            alias = alias || (bus & ANY_PRIORITY) == (c & ANY_PRIORITY);
        for (uint32_t c : box_29bit)
            alias = alias || (bus & ANY_PRIORITY) == (c & ANY_PRIORITY);
        for (uint32_t c : box_numbers)
            alias = alias || bus == c;
        alias = alias || (bus & ANY_PRIORITY) == 0 || box_j1939(bus);
        if (alias) {
            fprintf(stderr, "fuzz: a client's link on identifier %08x aliases a configured node\n",
                    id);
            abort();
        }
    }
}

int pair_open(int, const isotp_logical_channel_par *par)
{
    if (configured_open)
        check_link_ids(par);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    auto old = peers.find(sv[0]);
    if (old != peers.end())
        close(old->second);
    peers[sv[0]] = sv[1];
    return sv[0];
}

int answered_links, answered_params, answered_requests;
int last_link;

// Ends every answer the target gives on a configured node's connection: no
// client may get it.
const std::string configured_mark = "\xC7\x0F" "cfg-answer";

void count_result(event *e, void *)
{
    switch (e->name) {
    case EVENT_PROC_OTA_CLLINK_RESULT:
        answered_links++;
        last_link = reinterpret_cast<event_proc_ota_cllink_result *>(e)->result;
        break;
    case EVENT_PROC_OTA_PARAM_SETRESULT:
        answered_params++;
        break;
    default: {
        answered_requests++;
        auto *r = reinterpret_cast<event_proc_ota_response *>(e);
        if (r->resp_data &&
            std::string(octstr_get_cstr(r->resp_data), static_cast<size_t>(octstr_len(r->resp_data)))
                    .find(configured_mark) != std::string::npos) {
            fputs("fuzz: a configured node's answer reached a client\n", stderr);
            abort();
        }
        break;
    }
    }
}

// The box's own request to MCU2, as the flash sends one, and the flash's
// hold over MCU2: the target is their owner.
struct box_request {
    diag_request r{};
    uint8_t data[3] = {0x36, 0xB0, 0x0C};
    bool waiting = false;
} box;
bool mcu2_held;

void box_finished(diag_response *, int)
{
    box.waiting = false;
}

diag_timer_par mcu2_timing, func_timing;

void setup()
{
    fuzz::runtime();
    rtu_register_diagnostic_modinfo();
    const std::string &d = fuzz::dir();
    fuzz::write_file(d + "remote_diag_config.xml", OTA_LINKS_CONF);
    // channel 2 with J1939 from 0x4A; channel 1 reports its own in the input
    fuzz::manager_config("main", "",
                         "<array name=\"can_manager\"><key name=\"channel\">2</key>"
                         "<array name=\"can2\"><key name=\"j1939-sa\">0x4A</key></array>"
                         "</array>");
    diag_set_update_dir((d + "update/").c_str());
    channel_set_isotp_opener(pair_open);
    fuzz::create_loops();
    mod = rtu_module_create("diagnostic", "diagnostic", "main");
    if (!mod)
        abort();
    do_pendings();
    if (rtu_module_prepare(mod) != 0)
        abort();
    for (int id : {EVENT_PROC_OTA_CLLINK_RESULT, EVENT_PROC_OTA_PARAM_SETRESULT,
                   EVENT_PROC_OTA_RSPONSE})
        event_register(id, count_result, nullptr);
    sys_state.store(SYS_STATE_RUN);
    diag_node *m = tester_find_node("MCU2");
    diag_node *f = tester_find_node("FUNC");
    if (!m || !f)
        abort();
    configured_ids = {0x18DA4AF1, 0x18DAF14A, 0x18DB33F1};
    configured_open = true;
    mcu2_timing = m->timer_par;
    func_timing = f->timer_par;
    box.r.srv_id = box.data[0];
    box.r.request_len = sizeof box.data;
    box.r.request_data = box.data;
    box.r.finished = box_finished;
}

using fuzz::reader;

// Few identifiers, so that links meet and are reused: MCU2's and the
// configured functional node's among them in every place, with the extended
// flag, with the bits a mask would drop and at other priorities.
// The box's own frames too: its DM1 and transport frames (at another
// priority, to another destination, from the address channel 1 reports),
// the MCU2 link's and the end-of-line test's in both forms and at other
// priorities, zero with the flag and with priority bits.
const uint32_t phys_ids[] = {0x18DA10F1, 0x18DA11F1, 0x18DA12F1, 0x18DA13F1, 0x18DA4AF1,
                             0x98DAF14A, 0x18DB33F1, 0x38DA4AF1, 0,          0x18FECA4A,
                             0x1CEC104A, 0x800006E2, 0x80000000, 0x18FECA33, 3,
                             0x1CDA4AF1, 0x04000000, 0x9CDB33F1, 0x1CFF4E4A};
const uint32_t func_ids[] = {0x18DBFEF1, 0x18DBFEF2, 0x18DB33F1, 0x98DB33F1, 0x18DA4AF1,
                             0x98DAF14A, 0x58DA4AF1, 0,          0x9CEBFF4A, 0x100006E3,
                             0x80000000, 0x80000001, 0x1CDB33F1, 0x80DB33F1, 0x0CDA4AF1,
                             0x84000000, 0x040006E3};
const uint32_t resp_ids[] = {0x18DAF110, 0x18DAF111, 0x18DAF14A, 0x98DA4AF1, 0x18DB33F1,
                             0x38DAF14A, 0,          0x1CECFF4A, 0x18C7FF4A, 0x900007E3,
                             0x80000000, 0x1CFECA33, 7,          0x1CDAF14A, 0x9CFC124A,
                             0x1C000000, 0x0CDAF111};

template <size_t N>
uint32_t pick(reader &r, const uint32_t (&t)[N])
{
    return t[r.u8() % N];
}

int handle(reader &r)
{
    uint8_t k = r.u8();
    constexpr size_t n = sizeof phys_ids / sizeof phys_ids[0];
    return k & 0x80 ? static_cast<int>(r.u32()) : static_cast<int>(phys_ids[k % n]);
}

octstr *text(reader &r, size_t max)
{
    std::string s = r.bytes(max);
    return octstr_create(s.data(), static_cast<int>(s.size()));
}

std::vector<diag_node *> nodes()
{
    std::vector<diag_node *> out;
    for (list *l : {g_tester->nodes, g_tester->func_nodes})
        for (int i = 0; i < list_size(l); i++)
            out.push_back(static_cast<diag_node *>(list_get_data(l, i)));
    return out;
}

bool fire_due()
{
    std::vector<rtu_timer *> ts;
    for (diag_node *n : nodes()) {
        ts.push_back(n->timer);
        ts.push_back(n->pends.pd_timer);
    }
    ts.push_back(g_tester->present_request.timer);
    for (rtu_timer *t : ts)
        if (t && std::atomic_ref<unsigned>(t->state).load() & 1u) {
            ev_timer_stop(t->ev_loop, &t->ev_peer);
            ev_invoke(t->ev_loop, &t->ev_peer, EV_TIMER);
            return true;
        }
    return false;
}

// What the box sent is taken off the ECUs' ends (a full buffer would stall
// every send), and the ends of released connections are closed.
void tidy_peers()
{
    std::map<int, bool> live;
    for (diag_node *n : nodes())
        if (n->channel)
            live[n->channel->fd] = true;
    for (auto it = peers.begin(); it != peers.end();) {
        if (!live.count(it->first)) {
            close(it->second);
            it = peers.erase(it);
            continue;
        }
        uint8_t buf[4096];
        while (recv(it->second, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        ++it;
    }
}

void check_configured_nodes()
{
    diag_node *m = tester_find_node("MCU2");
    diag_node *f = tester_find_node("FUNC");
    if (!m || !f || m->dynamic || f->dynamic ||
        memcmp(&m->timer_par, &mcu2_timing, sizeof mcu2_timing) != 0 ||
        memcmp(&f->timer_par, &func_timing, sizeof func_timing) != 0) {
        fputs("fuzz: a configured node was released or retuned through a handle\n", stderr);
        abort();
    }
}

int requests;

bool box_talks_to_mcu2()
{
    return box.waiting || mcu2_held;
}

// What the box sent on a configured node's connection, taken off it: on
// MCU2's only the box's own request; on the functional node nothing of a
// client's while the box talks to MCU2 (the target sends the box nothing
// there).
void check_configured_conns(bool box_talked)
{
    diag_node *m = tester_find_node("MCU2");
    diag_node *f = tester_find_node("FUNC");
    uint8_t b[4096];
    ssize_t n;
    if (m && m->channel && peers.count(m->channel->fd))
        while ((n = recv(peers[m->channel->fd], b, sizeof b, MSG_DONTWAIT)) > 0)
            if (n != sizeof box.data || memcmp(b, box.data, sizeof box.data) != 0) {
                fputs("fuzz: a client's request reached MCU2\n", stderr);
                abort();
            }
    if (f && f->channel && peers.count(f->channel->fd))
        while ((n = recv(peers[f->channel->fd], b, sizeof b, MSG_DONTWAIT)) > 0)
            if (box_talked) {
                fputs("fuzz: a client's request went out on the functional node while the box "
                      "talked to MCU2\n", stderr);
                abort();
            }
}

// What the box sent on a client's link's connections while the flash held
// MCU2 from before the step to after it: nothing (MCU2 routes every request
// of the links' "ext_isotp" channel, and its bootloader routes none).
void check_links_quiet(bool held)
{
    for (diag_node *n : nodes()) {
        if (!n->dynamic || !n->channel || !peers.count(n->channel->fd))
            continue;
        uint8_t b[4096];
        while (recv(peers[n->channel->fd], b, sizeof b, MSG_DONTWAIT) > 0)
            if (held) {
                fputs("fuzz: a client's request went out while the box flashed MCU2\n", stderr);
                abort();
            }
    }
}

void step(reader &r)
{
    uint8_t op = r.u8();
    bool talked = box_talks_to_mcu2();
    bool held = mcu2_held;
    if (op >= 0xF0) {
        // as the flash: a request to MCU2 (answered on its connection by
        // another step), or its hold taken or let go
        if (op & 1) {
            mcu2_held = !mcu2_held;
            tester_hold_node("MCU2", mcu2_held);
        } else if (!box.waiting) {
            box.waiting = true;
            if (tester_send_request("MCU2", &box.r) != 0)
                box.waiting = false;
        }
        check_configured_conns(talked);
        check_links_quiet(held && mcu2_held);
        tidy_peers();
        return;
    }
    switch (op % 8) {
    case 0: {
        event_proc_ota_create_logical_link e{};
        e.interface_id = r.u8();
        for (uint32_t &v : e.iso_15765_3)
            v = r.u8() & 1 ? r.u32() : 0;
        e.iso_15765_3[0] = r.u8() & 1 ? r.u32() : 0;        // P2Max
        e.iso_15765_3[4] = r.u8();                             // 0x78 completion
        e.iso_15765_3[5] = r.u8() % 4;                         // 0x78 handling
        for (uint32_t &v : e.iso_15765_2)
            v = r.u8();
        e.iso_15765_2[13] = pick(r, func_ids);
        e.iso_15765_2[16] = pick(r, phys_ids);
        e.iso_15765_2[19] = pick(r, resp_ids);
        int before = answered_links;
        event_post<EVENT_PROC_OTA_CREATE_LOGICAL_LINK>(e);
        // a handle of 0 could never be released
        if (answered_links != before + 1 || last_link == 0)
            abort();
        break;
    }
    case 1: {
        event_proc_ota_release_logical_link e{};
        e.release_handle = handle(r);
        int links = answered_links, params = answered_params;
        event_post<EVENT_PROC_OTA_RELEASE_LOGICAL_LINK>(e);
        // no answer of its own (a request it cancels is answered)
        if (answered_links != links || answered_params != params)
            abort();
        break;
    }
    case 2: {
        static const char *const names[] = {"CP_P2Max", "CP_P2Star", "CP_P3Func", ""};
        event_proc_ota_setllparam e{};
        e.lg_handler = handle(r);
        uint8_t k = r.u8();
        e.param_name = k & 0x80 ? text(r, 16) : octstr_create(names[k % 4], -1);
        e.param_value = text(r, 14);
        int before = answered_params;
        event_post<EVENT_PROC_OTA_SETLLPARAM>(e);
        octstr_destroy(e.param_name);
        octstr_destroy(e.param_value);
        if (answered_params != before + 1)
            abort();
        break;
    }
    case 3:
    case 4: {
        event_proc_ota_request e{};
        e.func_requ = r.u8() % 3;
        e.handle = handle(r);
        e.suprs = static_cast<int8_t>(r.u8()) / 64;
        e.requ_data = r.u8() & 0x80 ? nullptr : text(r, 64);
        requests++;
        event_post<EVENT_PROC_OTA_REQUEST>(e);
        octstr_destroy(e.requ_data);
        break;
    }
    case 5: {
        // an ECU answers on one connection; the loop reads it
        std::vector<diag_node *> ns = nodes();
        if (ns.empty())
            break;
        diag_node *n = ns[r.u8() % ns.size()];
        std::string msg = r.bytes(64);
        if (msg.find(configured_mark) != std::string::npos)
            break;
        if (!n->dynamic && !msg.empty())
            msg += configured_mark;
        if (n->channel && peers.count(n->channel->fd) && !msg.empty())
            (void)!send(peers[n->channel->fd], msg.data(), msg.size(), MSG_DONTWAIT);
        ev_run(mod->loop->ev_peer, EVRUN_NOWAIT);
        break;
    }
    case 6: {
        event_app_can_status e{};
        uint8_t k = r.u8();
        e.channel = k & 2 ? 1 : 2;
        e.ifindex = k & 1 ? 0 : 1;
        e.j1939_sa = e.channel == 1 ? 0x33 : 0x4A;
        event_post<EVENT_APP_CAN_STATUS>(e);
        if (e.channel == 1 && std::find(box_sas.begin(), box_sas.end(), 0x33) == box_sas.end())
            box_sas.push_back(0x33);
        break;
    }
    default:
        fire_due();
        break;
    }
    check_configured_conns(talked && box_talks_to_mcu2());
    check_links_quiet(held && mcu2_held);
    tidy_peers();
    check_configured_nodes();
    // never more answers than requests
    if (answered_requests > requests)
        abort();
}

// The loop never runs here: a destroyed timer's release is queued on it.
void run_queued_calls()
{
    rtu_loop *loop = mod->loop;
    ev_invoke(loop->ev_peer, &loop->event_watcher, EV_ASYNC);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!mod)
        setup();
    reader r{data, size};
    for (int i = 0; i < 64 && r.n > 0; i++)
        step(r);
    // every request is answered: by its ECU, its timers or its release
    for (int i = 0; i < 10000 && answered_requests < requests && fire_due(); i++)
        tidy_peers();
    if (answered_requests != requests) {
        fputs("fuzz: an OTA request was never answered\n", stderr);
        abort();
    }
    // nor with the box talking to MCU2
    if (box.waiting)
        tester_cancel_request("MCU2", &box.r);
    if (mcu2_held)
        tester_hold_node("MCU2", false);
    mcu2_held = false;
    // the next input starts without links (a release frees their functional
    // nodes too: the handles first)
    std::vector<int> handles;
    for (diag_node *n : nodes())
        if (n->dynamic && n->type == DIAG_NODE_TYPE_PHYSICAL)
            handles.push_back(static_cast<int>(n->txid & 0x7FFFFFFFu));
    for (int h : handles) {
        event_proc_ota_release_logical_link e{};
        e.release_handle = h;
        event_post<EVENT_PROC_OTA_RELEASE_LOGICAL_LINK>(e);
    }
    // no functional node of the links outlives them
    if (tester_dyn_func_node_count() != 0) {
        fputs("fuzz: a link's functional node outlived its links\n", stderr);
        abort();
    }
    tidy_peers();
    run_queued_calls();
    check_configured_nodes();
    return 0;
}
