// The diagnostic module: configuration, the OTA client's logical links and
// the MCU2 update job. All handlers run on the module's loop; the package
// check alone runs on the thread pool.
#include "diagnostics/diagnostic/diag_module.h"

#include <linux/can.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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
#include "base/update_desc.h"
#include "base/update_hold.h"
#include "diagnostics/diagnostic/diag_channel.h"
#include "diagnostics/remote_update/ru_flow.h"
#include "diagnostics/tester/tester.h"
#include "local/eol/proc_eol.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_event.h"
#include "runtime/rtu_module.h"
#include "runtime/rtu_task.h"
#include "vehicle/can/can.h"
#include "vehicle/canmanager/canmanager.h"
#include "vehicle/cansend/cansend.h"
#include "vehicle/dm1/dm1.h"
#include "vehicle/mcuinteract/mcuinteract.h"

namespace {

// the pool logs a release of nothing; several records here are optional
void put_buf(void *p)
{
    if (p)
        sysbuf_put(p);
}

std::string g_update_dir = "/data/update/";

char *dup_cstr(const char *s)
{
    size_t n = strlen(s);
    char *c = static_cast<char *>(sysbuf_get(n + 1));
    memcpy(c, s, n + 1);
    return c;
}

char *dup_os(const octstr *os)
{
    return dup_cstr(octstr_get_cstr(os));
}

// ------------------------------------------------------------ configuration

struct parse_ctx {
    diag_tester_conf *conf;
    int func;       // 1 while reading "func_node"
    int failed;
};

int get_int(config_array *a, const char *key, int *v)
{
    return config_get_value_int(a, octstr_imm(key), v);
}

int get_hex(config_array *a, const char *key, uint32_t *v)
{
    return config_get_value_hex(a, octstr_imm(key), v);
}

// "isotp" / "ext_isotp" channel defaults.
int parse_isotp_channel(const char *name, config_array *a, void **par, int *len)
{
    isotp_channel_par p = {-1, 3, 0, 0, 0, 0};
    config_array *param = a ? config_get_config_array(a, octstr_imm("param")) : nullptr;
    int v;
    if (!param || get_int(param, "can_index", &v) < 0) {
        log_at(4, "CHANNEL[%s] does NOT have a can index.", name);
        return -1;
    }
    if (v < 0)
        log_at(1, "There is a invalid can_index in the configuration of CHANNEL[%s].", name);
    else
        p.can_index = v;
    const char *keys[] = {"bs", "stmin", "txpad"};
    uint8_t *dst[] = {&p.bs, &p.stmin, &p.txpad};
    for (int i = 0; i < 3; i++) {
        if (get_int(param, keys[i], &v) < 0)
            continue;
        if (v >= 256 || v < 0)
            log_at(1, "There is a invalid %s in the configuration of CHANNEL[%s].", keys[i], name);
        else
            *dst[i] = static_cast<uint8_t>(v);
    }
    log_at(1, "CHANNEL CONF[%x,%x,%x,%x]", p.can_index, p.bs, p.stmin, p.txpad);
    *par = sysbuf_getz(sizeof p);
    memcpy(*par, &p, sizeof p);
    *len = sizeof p;
    return 0;
}

// The connection parameters of channel "isotp".
int parse_isotp_conn(config_array *init, void **par, int *len)
{
    isotp_logical_channel_par p{};
    uint32_t v;
    if (init) {
        if (get_hex(init, "txid", &v) == 0)
            p.txid = v;
        if (get_hex(init, "rxid", &v) == 0)
            p.rxid = v;
        if (get_hex(init, "bs", &v) == 0) {
            if (v >= 256) {
                log_at(1, "There is a invalid bs in the configuation file");
            } else {
                p.bs = static_cast<uint8_t>(v);
                p.flag |= ISOTP_PAR_BS;
            }
        }
        if (get_hex(init, "stmin", &v) == 0) {
            if (v >= 256) {
                log_at(1, "There is a invalid stmin in the configuation file");
            } else {
                p.stmin = static_cast<uint8_t>(v);
                p.flag |= ISOTP_PAR_STMIN;
            }
        }
        if (get_hex(init, "txpad_enable", &v) == 0 && v == 1)
            p.flag |= ISOTP_PAR_TXPAD;
        if (get_hex(init, "txpad", &v) == 0 && v < 256)
            p.txpad = static_cast<uint8_t>(v);
    }
    log_at(1, "INIT conf[%x,%x,%x,%x,%x]", p.flag, p.bs, p.stmin, p.rxid, p.txid);
    *par = sysbuf_getz(sizeof p);
    memcpy(*par, &p, sizeof p);
    *len = sizeof p;
    return 0;
}

// The "uds" protocol's timing: exactly the values given, 0 for the others.
diag_timer_par *parse_uds(config_array *param)
{
    auto *tp = static_cast<diag_timer_par *>(sysbuf_getz(sizeof(diag_timer_par)));
    if (!param)
        return tp;
    config_get_value_double(param, octstr_imm("p2_timeout"), &tp->p2_timeout);
    config_get_value_double(param, octstr_imm("p2star_timeout"), &tp->p2star_timeout);
    config_get_value_double(param, octstr_imm("s3_timeout"), &tp->s3_timeout);
    config_get_value_double(param, octstr_imm("pending_timeout"), &tp->pending_timeout);
    get_int(param, "pending_type", &tp->type);
    return tp;
}

int parse_channel(octstr *name, void *value, void *arg)
{
    auto *ctx = static_cast<parse_ctx *>(arg);
    const char *n = octstr_get_cstr(name);
    if (strcmp(n, "isotp") != 0 && strcmp(n, "ext_isotp") != 0) {
        log_at(1, "The Channel[%s] does NOT have a valid configuration parser.", n);
        return 0;
    }
    auto *cc = static_cast<diag_channel_conf *>(sysbuf_getz(sizeof(diag_channel_conf)));
    if (parse_isotp_channel(n, static_cast<config_array *>(value), &cc->par, &cc->par_len) < 0) {
        put_buf(cc);
        return 0;
    }
    cc->name = dup_cstr(n);
    list_append(ctx->conf->channels, cc);
    return 0;
}

int parse_node(octstr *name, void *value, void *arg)
{
    auto *ctx = static_cast<parse_ctx *>(arg);
    auto *a = static_cast<config_array *>(value);
    auto *nc = static_cast<diag_node_conf *>(sysbuf_getz(sizeof(diag_node_conf)));
    nc->name = dup_os(name);
    list_append(ctx->func ? ctx->conf->func_nodes : ctx->conf->nodes, nc);
    config_array *lc = config_get_config_array(a, octstr_imm("logical_channel"));
    octstr *ch = lc ? config_find_value(lc, octstr_imm("channel")) : nullptr;
    if (!ch || octstr_len(ch) == 0) {
        log_at(4, "The diagnostic node need a channel to send diagnostic message.");
        ctx->failed = 1;
    } else {
        nc->channel_name = dup_os(ch);
        if (octstr_str_compare(ch, "isotp") == 0)
            parse_isotp_conn(config_get_config_array(lc, octstr_imm("init")), &nc->init_par,
                             &nc->init_len);
        else
            log_at(1, "The Channel[%s] does NOT have a valid configuration parser.",
                   octstr_get_cstr(ch));
        octstr *fc = config_find_value(lc, octstr_imm("func_channel"));
        if (fc && octstr_len(fc) > 0)
            nc->func_name = dup_os(fc);
    }
    config_array *pr = config_get_config_array(a, octstr_imm("protocol"));
    if (pr) {
        octstr *pn = config_find_value(pr, octstr_imm("name"));
        if (pn)
            nc->protocol_name = dup_os(pn);
        if (pn && octstr_str_compare(pn, "uds") == 0)
            nc->timer_par = parse_uds(config_get_config_array(pr, octstr_imm("param")));
        else
            log_at(1, "The Protocol[%s] does NOT have a valid configuration parser.",
                   octstr_get_cstr(pn));
    }
    return 0;
}

// ------------------------------------------------------------ OTA links

struct ota_response_data {
    int resp_sprs;
    int resp_78;
    int func_requ;
    octstr *resp_num;
    octstr *resp_data;
};

ota_response_data g_ota;
diag_request *g_ota_request;   // the one OTA request in progress

void ota_clear()
{
    octstr_destroy(g_ota.resp_num);
    octstr_destroy(g_ota.resp_data);
    memset(&g_ota, 0, sizeof g_ota);
}

void post_response(int result, int func, octstr *num, octstr *data)
{
    event_proc_ota_response r{};
    r.func_resp = func;
    r.result = result;
    r.resp_num = num;
    r.resp_data = data;
    event_post<EVENT_PROC_OTA_RSPONSE>(r);
}

void free_request(diag_request *q)
{
    if (!q)
        return;
    put_buf(q->request_data);
    tester_destroy_exp_resp(q->exp_resp);
    put_buf(q);
}

void ota_respond(diag_response *resp, diag_response_data *d)
{
    if (g_ota.resp_sprs && !g_ota.resp_78)
        log_at(3, "recv response to a request of resp_sprs");
    if (!g_ota.resp_data)
        g_ota.resp_data = octstr_create("", 0);
    octstr_append_data(g_ota.resp_data, d->data, d->data_len);
    if (g_ota.func_requ) {
        if (resp->tester_data && resp->tester_data->type == DIAG_NODE_TYPE_FUNCTIONAL) {
            if (!g_ota.resp_num)
                g_ota.resp_num = octstr_create("", 0);
            uint8_t le[4] = {static_cast<uint8_t>(d->data_len), static_cast<uint8_t>(d->data_len >> 8),
                             static_cast<uint8_t>(d->data_len >> 16),
                             static_cast<uint8_t>(d->data_len >> 24)};
            octstr_append_data(g_ota.resp_num, le, 4);
        } else {
            log_at(4, "request != response, request is not functional.");
        }
    }
}

void ota_pending(diag_response *)
{
    g_ota.resp_78 = 1;
}

void ota_finished(diag_response *resp, int result)
{
    diag_request *q = resp->request;
    bool sprs = q->flags & DIAG_REQ_SUPPRESS;
    if ((g_ota.resp_sprs != 0) != sprs)
        log_at(4, "suppress state not consistent.");
    int r;
    if (result == DIAG_RESULT_OK || result == DIAG_RESULT_TIMEOUT) {
        r = 0;
    } else if (result == DIAG_RESULT_CANCEL) {
        r = -1;
    } else {
        log_at(4, "finish state invalid.");
        r = -2;
    }
    // the state is cleared before the post: in one loop the next request
    // arrives inside it
    ota_response_data st = g_ota;
    memset(&g_ota, 0, sizeof g_ota);
    g_ota_request = nullptr;
    if (r == -2) {
        post_response(r, 0, nullptr, nullptr);
    } else {
        if (st.func_requ)
            log_at(1, "only for func request.");
        post_response(r, st.func_requ ? 1 : 0, st.func_requ ? st.resp_num : nullptr, st.resp_data);
    }
    octstr_destroy(st.resp_num);
    octstr_destroy(st.resp_data);
    free_request(q);
}

// Only the links the client made: the configured nodes (MCU2 among them)
// share the identifier map, and a handle is just an identifier.
diag_node *find_link(int handle)
{
    diag_node *n = tester_find_phys_node_by_txid(static_cast<uint32_t>(handle) | 0x80000000u);
    return n && n->dynamic ? n : nullptr;
}

void dump_nodes()
{
    diag_tester *t = g_tester;
    if (!t)
        return;
    log_at(1, "total node number : [%d]", t->node_num + t->func_node_num);
    log_at(1, "total func node number : [%d]", t->func_node_num);
    for (int i = 0; i < list_size(t->func_nodes); i++) {
        auto *n = static_cast<diag_node *>(list_get_data(t->func_nodes, i));
        log_at(1, "func_node name : %s [exp: %lld]", n->name, diag_exp_value(&n->exp_resp));
    }
    log_at(1, "total phys node number : [%d]", t->node_num);
    for (int i = 0; i < list_size(t->nodes); i++) {
        auto *n = static_cast<diag_node *>(list_get_data(t->nodes, i));
        if (n->u.func_node)
            log_at(1, "phys_node name : %s [id: %d][exp: %lld] => %s", n->name, n->id,
                   diag_exp_value(&n->exp_resp), n->u.func_node->name);
        else
            log_at(1, "phys_node name : %s [id: %d][exp: %lld] => no func node", n->name, n->id,
                   diag_exp_value(&n->exp_resp));
    }
}

// A name of prefix + the count, or the next number that no node has.
std::string free_name(const char *prefix, int count)
{
    for (int k = count;; k++) {
        std::string n = prefix + std::to_string(k);
        if (!tester_find_node(n.c_str()))
            return n;
    }
}

void post_cllink(int result)
{
    event_proc_ota_cllink_result r{};
    r.result = result;
    event_post<EVENT_PROC_OTA_CLLINK_RESULT>(r);
}

// A client's identifier as its link puts it on the bus: 29 bits (every
// link is extended). One with the remote-frame or error bits is refused:
// the kernel would mask it to another identifier or refuse the socket.
bool link_bus_id(uint32_t v, uint32_t *bus)
{
    uint32_t id = v & ~CAN_EFF_FLAG;
    if (id > CAN_EFF_MASK)
        return false;
    *bus = id;
    return true;
}

// An identifier the box sends or answers on, as a pattern over the 29 bits
// of a link's identifier: id is the box's when (id & mask) == (own & mask).
// A configured functional node's 29-bit transmit identifier (shared) may be
// a link's functional one, written exactly as the node has it: the link
// then shares that node.
struct own_id {
    uint32_t id;
    uint32_t mask;
    bool shared;
};

// Every 29-bit identifier of the box is a J1939 one or an ISO 15765
// normal-fixed one (a PGN and addresses under three priority bits): a
// receiver takes a frame for it at any priority, and the kernel answers a
// transport frame whatever its destination.
constexpr uint32_t ANY_PRIORITY = 0x03FFFFFF;
constexpr uint32_t ANY_PRIORITY_DA = 0x03FF00FF;

// The J1939 source address each CAN channel last reported.
constexpr int REPORTED_CHANNELS = 16;
int reported_sa[REPORTED_CHANNELS];

// Every identifier the box itself sends or answers on, in one list: the
// configured tester nodes' (what each sends on and hears), the MCU2 link's,
// the end-of-line test's, the configured triggered frames, and for each
// J1939 source address of the box (each channel's, as configured and as
// reported) its DM1 and the transport frames the kernel sends and answers
// from it. Each is the box's in any form a link writes it: a 29-bit one at
// any priority, a standard one as the same number (a link is 29-bit, but
// that number is the client's way of writing it).
std::vector<own_id> box_own_ids()
{
    std::vector<own_id> v;
    auto add = [&v](uint32_t can_id, bool shared) {
        if (can_id & CAN_EFF_FLAG) {
            if (can_id & ANY_PRIORITY)
                v.push_back({can_id & CAN_EFF_MASK, ANY_PRIORITY, shared});
        } else if (can_id & CAN_SFF_MASK) {
            // no link is ever on a standard identifier: nothing to share
            v.push_back({can_id & CAN_SFF_MASK, CAN_EFF_MASK, false});
        }
    };
    for (list *l : {g_tester->nodes, g_tester->func_nodes})
        for (int i = 0; i < list_size(l); i++) {
            auto *n = static_cast<diag_node *>(list_get_data(l, i));
            if (n->dynamic)
                continue;
            bool func = n->type == DIAG_NODE_TYPE_FUNCTIONAL;
            add(n->txid, func);
            const diag_logical_channel *c = n->channel;
            if (c && c->par && c->par_len >= static_cast<int>(sizeof(isotp_logical_channel_par))) {
                auto *par = static_cast<const isotp_logical_channel_par *>(c->par);
                add(par->txid, func);
                add(par->rxid, false);
            }
        }
    for (uint32_t id : MCU2_LINK_IDS)
        add(id, false);
    for (uint32_t id : EOL_BUS_IDS)
        add(id, false);
    for (uint32_t id : can_send_frame_ids())
        add(id, false);
    std::vector<uint8_t> sas;
    for (int ch = CAN_FIRST_CHANNEL; ch < CAN_FIRST_CHANNEL + CAN_MAX_START; ch++)
        if (int sa = canmanager_conf_j1939_sa(ch))
            sas.push_back(static_cast<uint8_t>(sa));
    for (int sa : reported_sa)
        if (sa)
            sas.push_back(static_cast<uint8_t>(sa));
    for (uint8_t sa : sas) {
        v.push_back({DM1_PGN << 8 | sa, ANY_PRIORITY, false});
        for (uint8_t pf : J1939_TP_PF)
            v.push_back({static_cast<uint32_t>(pf) << 16 | sa, ANY_PRIORITY_DA, false});
    }
    return v;
}

// Whether a link may use the 29-bit identifier id: none of the box's own,
// for a link sending on it would speak as the box (or answer as MCU2) and a
// link hearing it would get the box's traffic. Zero is no identifier at any
// priority (its handle could never be released).
bool link_id_free(const std::vector<own_id> &own, uint32_t id, bool functional)
{
    if (!(id & ANY_PRIORITY))
        return false;
    for (const own_id &o : own)
        if ((id & o.mask) == (o.id & o.mask) && !(functional && o.shared && id == o.id))
            return false;
    return true;
}

uint32_t link_rxid(const diag_node *n)
{
    const diag_logical_channel *c = n->channel;
    if (!c || !c->par || c->par_len < static_cast<int>(sizeof(isotp_logical_channel_par)))
        return 0;
    return static_cast<const isotp_logical_channel_par *>(c->par)->rxid;
}

// A functional node made for a creation that then failed, or whose last
// link went: it serves no one.
void drop_unused_func_node(diag_node *f)
{
    if (f && f->dynamic && tester_func_node_users(f) == 0 && tester_remove_func_node(f))
        log_at(1, "dynm func node removed.");
}

int create_link(const tester_dync_logical_channel_param &cp)
{
    if (!g_tester)
        return -1;
    uint32_t fid, pid, rid;
    if (!link_bus_id(cp.CP_CanFuncReqId, &fid) || !link_bus_id(cp.CP_CanPhysReqId, &pid) ||
        !link_bus_id(cp.CP_CanRespUSDTId, &rid)) {
        log_at(4, "request id invalid.");
        return -1;
    }
    // zero, or an identifier of the box's own, would hand a node (or the
    // box's traffic) to the client, or let it speak as the box
    std::vector<own_id> own = box_own_ids();
    if (!link_id_free(own, fid, true) || !link_id_free(own, pid, false) ||
        !link_id_free(own, rid, false)) {
        log_at(4, "request id invalid.");
        return -1;
    }
    log_at(1, "before add node, node map dump :");
    dump_nodes();
    diag_timer_par tp{};
    tp.p2_timeout = cp.CP_P2Max >= 1001000 ? cp.CP_P2Max / 1000000.0 : 1.0;
    tp.p2star_timeout = cp.CP_P2Star > 8000999 ? cp.CP_P2Star / 1000000.0 : 8.0;
    tp.s3_timeout = 4.8;
    tp.type = static_cast<int>(cp.CP_RC78Handling);
    tp.pending_timeout = cp.CP_RC78CompletionTimeout;
    isotp_logical_channel_par base{};
    base.stmin = static_cast<uint8_t>(cp.CP_StMin);
    log_at(1, "CREATE LLINK PARAM ==> stmin = %d", base.stmin);
    base.txpad = static_cast<uint8_t>(cp.CP_CanFillerByte);
    if (cp.CP_CanFillerByteHandling == 1)
        base.flag |= ISOTP_PAR_TXPAD;
    log_at(1, "CREATE LLINK PARAM ==> txpad = %x", base.txpad);

    uint32_t ftx = fid | CAN_EFF_FLAG;
    uint32_t ptx = pid | CAN_EFF_FLAG;
    uint32_t prx = rid | CAN_EFF_FLAG;
    diag_node *f = tester_find_func_node_by_txid(ftx);
    diag_node *p = tester_find_phys_node_by_txid(ptx);
    if (p && (!p->dynamic || p->u.func_node != f || !f || link_rxid(p) != prx)) {
        // a link of this handle exists with other identifiers: reusing it
        // would answer a link the client did not ask for
        log_at(4, "dynm node already exist with other identifiers.");
        return -1;
    }
    // room for what is to be added, before anything is
    if (!p && list_size(g_tester->nodes) >= DIAG_MAX_PHYS_NODES) {
        log_at(4, "create dynm node over the limit >64.");
        return -1;
    }
    if (!f && tester_dyn_func_node_count() >= DIAG_MAX_DYN_FUNC_NODES) {
        log_at(4, "create dynm func node over the limit.");
        return -1;
    }
    bool new_func = false;
    if (f) {
        log_at(2, "dynm node already exist.");
    } else {
        log_at(2, "dynm node not exist ,create new one : %s", "func");
        isotp_logical_channel_par fp = base;
        fp.txid = ftx;
        fp.rxid = 0;
        std::string name = free_name("OTA_FUNC_", g_tester->func_node_num);
        f = tester_add_func_node(name.c_str(), "ext_isotp", &fp, sizeof fp, &tp);
        new_func = f != nullptr;
    }
    if (f) {
        if (p) {
            log_at(2, "dynm node already exist.");
        } else {
            log_at(2, "dynm node not exist ,create new one : %s", "phys");
            isotp_logical_channel_par pp = base;
            pp.txid = ptx;
            pp.rxid = prx;
            std::string name = free_name("OTA_PHYS_", g_tester->node_num);
            p = tester_add_phys_node(name.c_str(), "ext_isotp", &pp, sizeof pp, &tp, f);
        }
    }
    if (!p && new_func) {
        drop_unused_func_node(f);
        f = nullptr;
    }
    log_at(1, "after add node, node map dump :");
    dump_nodes();
    if (!f || !p) {
        log_at(4, "create dynm func_node failed.");
        return -1;
    }
    log_at(1, "create dynm logical link success.");
    return static_cast<int>(pid);
}

void on_create_link(rtu_event *ev, void *)
{
    auto *e = static_cast<event_proc_ota_create_logical_link *>(ev->data);
    if (!e)
        return;
    tester_dync_logical_channel_param cp;
    static_assert(sizeof cp == 33 * sizeof(uint32_t), "33 values");
    memcpy(&cp, &e->interface_id, sizeof cp);
    post_cllink(create_link(cp));
}

void on_release_link(rtu_event *ev, void *)
{
    auto *e = static_cast<event_proc_ota_release_logical_link *>(ev->data);
    if (!e)
        return;
    log_at(1, "dmsg event :EVENT_PROC_OTA_RELEASE_LOGICAL_LINK.");
    diag_node *n = find_link(e->release_handle);
    if (!n) {
        log_at(4, "can't find the dynm node.");
        log_at(4, "release logical handle failed.");
        return;
    }
    diag_node *f = n->u.func_node;
    tester_remove_phys_node(n);
    // a functional node of the links' own that no link uses serves nothing
    // and holds its socket: it goes with its last link
    drop_unused_func_node(f);
    log_at(1, "release logical link [%08x] done.", static_cast<unsigned>(e->release_handle));
    log_at(1, "after relaese llink, node map dump:");
    dump_nodes();
}

// A decimal number of microseconds within 32 bits.
bool parse_us(const octstr *v, unsigned long *out)
{
    const char *s = octstr_get_cstr(v);
    int len = octstr_len(v);
    if (len < 1 || len > 10)
        return false;
    for (int i = 0; i < len; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    unsigned long long x = strtoull(s, nullptr, 10);
    if (x > 0xFFFFFFFFull)
        return false;
    *out = static_cast<unsigned long>(x);
    return true;
}

int set_param(diag_node *n, const char *name, const octstr *value)
{
    unsigned long us;
    if (strcmp(name, "CP_P2Max") == 0) {
        if (!parse_us(value, &us)) {
            log_at(4, "parse p2 time value error.");
            return -1;
        }
        if (us < 1001000) {
            log_at(1, "param config failed: p2 < 1000ms.");
            return 1;
        }
        tester_set_node_p2(n, us / 1000000.0);
        log_at(1, "config param p2_timerout = %f success.", us / 1000000.0);
        return 0;
    }
    if (strcmp(name, "CP_P2Star") == 0) {
        if (!parse_us(value, &us)) {
            log_at(4, "parse p2star time value error.");
            return -1;
        }
        if (us <= 5050999) {
            log_at(1, "param config fialed: p2star < 5050ms.");
            return 1;
        }
        tester_set_node_p2star(n, us / 1000000.0);
        log_at(1, "config param p2star_timerout = %f success.", us / 1000000.0);
        return 0;
    }
    log_at(4, "the llink param don't support config.");
    return -1;
}

void on_setparam(rtu_event *ev, void *)
{
    auto *e = static_cast<event_proc_ota_setllparam *>(ev->data);
    if (!e)
        return;
    int result = -1;
    diag_node *n = find_link(e->lg_handler);
    if (!n) {
        log_at(4, "can't find the dynm node.");
    } else {
        const char *name = octstr_get_cstr(e->param_name);
        log_at(1, "param config name: %s  value: %s", name, octstr_get_cstr(e->param_value));
        result = set_param(n, name, e->param_value);
        // a configured functional node the link shares keeps its timing
        if (n->u.func_node && n->u.func_node->dynamic)
            result = set_param(n->u.func_node, name, e->param_value);
        else if (!n->u.func_node)
            log_at(3, "the phys_node has no func_node.");
    }
    if (result != 0)
        log_at(4, "set logical channel param failed.");
    event_proc_ota_param_setresult r{};
    r.result = result;
    event_post<EVENT_PROC_OTA_PARAM_SETRESULT>(r);
}

void on_request(rtu_event *ev, void *)
{
    auto *e = static_cast<event_proc_ota_request *>(ev->data);
    if (!e) {
        log_at(4, "dbus request msg invalid.");
        return;
    }
    diag_node *n = nullptr;
    bool ok = true;
    if (!e->requ_data || octstr_len(e->requ_data) < 1) {
        log_at(4, "requ_data null.");
        log_at(4, "get invalid srv_id.");
        ok = false;
    } else if (e->suprs < 0) {
        log_at(4, "get invalid request supress flag.");
        ok = false;
    } else if (!(n = find_link(e->handle))) {
        log_at(4, "logical_channel not exist, send request failed.");
        ok = false;
    } else if (g_ota_request) {
        // one request at a time: the client waits for the answer of the first
        ok = false;
    }
    if (ok) {
        auto *q = static_cast<diag_request *>(sysbuf_getz(sizeof(diag_request)));
        int len = octstr_len(e->requ_data);
        q->request_data = static_cast<uint8_t *>(sysbuf_get(static_cast<unsigned long>(len)));
        memcpy(q->request_data, octstr_get_cstr(e->requ_data), static_cast<size_t>(len));
        q->request_len = len;
        q->srv_id = q->request_data[0];
        if (e->func_requ == 1)
            q->flags |= DIAG_REQ_FUNCTIONAL;
        if (e->suprs)
            q->flags |= DIAG_REQ_SUPPRESS;
        q->respond = ota_respond;
        q->finished = ota_finished;
        q->pending = ota_pending;
        bool func = e->func_requ == 1;
        q->exp_resp = tester_create_exp_resp(func && n->u.func_node ? n->u.func_node->name : n->name);
        // a configured functional node the link shares has MCU2 among its
        // nodes: their answers are the box's, never the client's
        for (int i = 0; i < list_size(g_tester->nodes); i++) {
            auto *c = static_cast<diag_node *>(list_get_data(g_tester->nodes, i));
            if (!c->dynamic)
                diag_exp_del(q->exp_resp, c->id);
        }
        log_at(1, "request exp_resp : [%lld]", diag_exp_value(q->exp_resp));
        ota_clear();
        g_ota.resp_sprs = e->suprs ? 1 : 0;
        g_ota.func_requ = func ? 1 : 0;
        g_ota_request = q;
        // the answer may come inside the call: nothing of q is touched after
        if (tester_send_request(n->name, q) == 0)
            return;
        g_ota_request = nullptr;
        ota_clear();
        free_request(q);
    }
    log_at(4, "create request error.");
    log_at(4, "ota send request failed.");
    // answered all the same: the client's server waits for every request
    post_response(-2, 0, nullptr, nullptr);
}

// ------------------------------------------------------------ update job

rtu_module *g_module;

void post_update_result(int id, int result)
{
    event_proc_ecu_update_result r{};
    r.id = id;
    r.result = result;
    event_post<EVENT_PROC_ECU_UPDATE_RESULT>(r);
}

// The file the job flashes: the checked part's, or the fixed name.
std::string package_of(const remote_update *u)
{
    if (u->file_path && octstr_len(u->file_path) > 0)
        return octstr_get_cstr(u->file_path);
    return g_update_dir + "mcu2.bin";
}

void remove_package(const remote_update *u)
{
    std::string p = package_of(u);
    unlink(p.c_str());
    log_at(1, "remove ecu update package over");
}

void clear_job(remote_update *u)
{
    u->state = 0;
    octstr_destroy(u->node_name);
    octstr_destroy(u->file_path);
    u->node_name = nullptr;
    u->file_path = nullptr;
}

void *check_package(rtu_module *, void *arg)
{
    auto *u = static_cast<remote_update *>(arg);
    std::string p = package_of(u);
    struct stat st;
    if (access(p.c_str(), F_OK) != 0) {
        log_at(4, "There is not a remote update package.");
        return reinterpret_cast<void *>(1L);
    }
    u->node_name = octstr_create("MCU2", 4);
    octstr_destroy(u->file_path);
    u->file_path = octstr_create(p.data(), static_cast<int>(p.size()));
    if (stat(p.c_str(), &st) == 0) {
        log_at(2, "The NODE[%s] will be updated,%s", "MCU2", p.c_str());
        return reinterpret_cast<void *>(0L);
    }
    log_at(4, "There is not a valid update file.");
    return reinterpret_cast<void *>(1L);
}

void package_checked(rtu_module *m, void *ret)
{
    auto *u = static_cast<remote_update *>(rtu_module_get_data(m));
    int result = static_cast<int>(reinterpret_cast<long>(ret));
    if (result != 0) {
        log_at(2, "The mcu2.bin is invalid, result[%d].", result);
        post_update_result(u->node_id, result);
        remove_package(u);
        clear_job(u);
        return;
    }
    if (ru_start_update(octstr_get_cstr(u->node_name), octstr_get_cstr(u->file_path)) == 0) {
        log_at(2, "START Node[%s] Update.", octstr_get_cstr(u->node_name));
        return;
    }
    log_at(4, "%s", "");
    post_update_result(u->node_id, 1);
    remove_package(u);
    clear_job(u);
}

void update_finished(rtu_module *m, int result)
{
    auto *u = static_cast<remote_update *>(rtu_module_get_data(m));
    if (!u)
        return;
    log_at(2, "REMOTE UPDATE NODE[%s] RESULT[%d]", octstr_get_cstr(u->node_name), result);
    remove_package(u);
    // the program ends as soon as a success is told (on another loop): the
    // flash's marker goes first, or the next start would take the flash
    // for one cut short and throw the rest of the package away
    if (result == 0)
        update_flash_unmark(g_update_dir.c_str());
    post_update_result(u->node_id, result == 0 ? 0 : 1);
    clear_job(u);
}

// A checked part's path always fits the request (longer ones are refused),
// so one that fills the field was never checked.
static_assert(sizeof(event_proc_ecu_update::file) > UPDATE_PART_PATH_MAX + 1,
              "an MCU2 part's path must fit the flash request");

void on_ecu_update(rtu_event *ev, void *arg)
{
    auto *m = static_cast<rtu_module *>(arg);
    auto *e = static_cast<event_proc_ecu_update *>(ev->data);
    auto *u = static_cast<remote_update *>(rtu_module_get_data(m));
    if (!e || !u)
        return;
    if (e->id != 0) {
        log_at(4, "We get an invalid event from other module.");
        return;
    }
    if (u->state) {
        log_at(1, "The update is running.");
        post_update_result(e->id, 1);
        return;
    }
    // the file the poster's check covered: one below the update directory
    // that does not fill the field (a longer one was cut, and names
    // another file); never the fixed name in its place
    size_t flen = strnlen(e->file, sizeof e->file);
    if (flen > 0 && (flen > UPDATE_PART_PATH_MAX ||
                     strncmp(e->file, g_update_dir.c_str(), g_update_dir.size()) != 0)) {
        log_at(4, "The update file %.64s... is refused.", e->file);
        post_update_result(e->id, 1);
        return;
    }
    u->state = 1;
    u->node_id = e->id;
    if (flen > 0)
        u->file_path = octstr_create(e->file, static_cast<int>(flen));
    if (rtu_module_run_asyntask(m, check_package, u, package_checked) < 0) {
        log_at(4, "The asyntask is NOT started.");
        clear_job(u);
        post_update_result(e->id, 1);
    }
}

void on_can_status(rtu_event *ev, void *)
{
    auto *e = static_cast<event_app_can_status *>(ev->data);
    if (!e)
        return;
    if (e->channel >= 0 && e->channel < REPORTED_CHANNELS)
        reported_sa[e->channel] = e->j1939_sa;
    if (e->channel != 2)
        return;
    inner_can_ifindex = static_cast<uint32_t>(e->ifindex);
    log_at(1, "inner can status for diag is ready.");
}

// ------------------------------------------------------------ module type

int diag_init(rtu_module *m)
{
    auto *u = static_cast<remote_update *>(sysbuf_getz(sizeof(remote_update)));
    if (!u) {
        log_at(4, "Out of memory.");
        return -1;
    }
    rtu_module_set_data(m, u);
    return 0;
}

int diag_prepare(rtu_module *m)
{
    std::string path = std::string(confpath) + "remote_diag" + "_config.xml";
    log_at(2, "CONF[%s]", path.c_str());
    if (access(path.c_str(), F_OK) != 0) {
        log_at(4, "No configuration file of module[%s]", octstr_get_cstr(m->name));
        return -1;
    }
    config_array *tree = config_array_create(path.c_str());
    if (!tree) {
        log_at(4, "%s", "");
        return -1;
    }
    diag_tester_conf *conf = diag_conf_parse(tree);
    ru_load_security(tree);
    config_array_destroy(tree);
    if (!conf)
        return -1;
    ota_clear();
    g_ota_request = nullptr;
    g_module = m;
    memset(reported_sa, 0, sizeof reported_sa);
    int r = tester_init(conf, m);
    if (r == 0)
        r = ru_init(m);
    diag_conf_free(conf);
    if (r < 0) {
        log_at(4, "The initialization is failed.");
        return -1;
    }
    ru_register_finished_notifier(update_finished);
    struct {
        int id;
        rtu_event_handler h;
    } handlers[] = {
        {EVENT_APP_CAN_STATUS, on_can_status},
        {EVENT_PROC_ECU_UPDATE, on_ecu_update},
        {EVENT_PROC_OTA_CREATE_LOGICAL_LINK, on_create_link},
        {EVENT_PROC_OTA_REQUEST, on_request},
        {EVENT_PROC_OTA_RELEASE_LOGICAL_LINK, on_release_link},
        {EVENT_PROC_OTA_SETLLPARAM, on_setparam},
    };
    for (auto &h : handlers)
        if (rtu_module_register_event(m, h.id, h.h, m) < 0) {
            log_at(4, "Out of memory.");
            return -1;
        }
    return 0;
}

void diag_clear(rtu_module *m)
{
    auto *u = static_cast<remote_update *>(rtu_module_get_data(m));
    if (u)
        clear_job(u);
}

rtu_modinfo diagnostic_info = {"diagnostic", {diag_init, diag_prepare, nullptr, diag_clear, nullptr}};

}  // namespace

diag_tester_conf *diag_conf_parse(config_array *tree)
{
    if (!tree)
        return nullptr;
    config_array *chans = config_get_config_array(tree, octstr_imm("channel"));
    config_array *funcs = config_get_config_array(tree, octstr_imm("func_node"));
    config_array *nodes = config_get_config_array(tree, octstr_imm("node"));
    if (!chans || !funcs || !nodes) {
        log_at(4, "Out of memory.");
        return nullptr;
    }
    auto *conf = static_cast<diag_tester_conf *>(sysbuf_getz(sizeof(diag_tester_conf)));
    conf->channels = list_create();
    conf->func_nodes = list_create();
    conf->nodes = list_create();
    parse_ctx ctx{conf, 0, 0};
    config_get_array_iter(chans, parse_channel, &ctx);
    ctx.func = 1;
    config_get_array_iter(funcs, parse_node, &ctx);
    ctx.func = 0;
    config_get_array_iter(nodes, parse_node, &ctx);
    if (ctx.failed) {
        // a node without a channel fails the tester's initialisation
        diag_conf_free(conf);
        return nullptr;
    }
    return conf;
}

void diag_conf_free(diag_tester_conf *conf)
{
    if (!conf)
        return;
    for (list *l : {conf->nodes, conf->func_nodes}) {
        while (list_size(l) > 0) {
            auto *n = static_cast<diag_node_conf *>(list_retrieve(l, 1));
            put_buf(n->name);
            put_buf(n->channel_name);
            put_buf(n->init_par);
            put_buf(n->func_name);
            put_buf(n->protocol_name);
            put_buf(n->timer_par);
            put_buf(n);
        }
        list_destroy(l);
    }
    while (list_size(conf->channels) > 0) {
        auto *c = static_cast<diag_channel_conf *>(list_retrieve(conf->channels, 1));
        put_buf(c->name);
        put_buf(c->par);
        put_buf(c);
    }
    list_destroy(conf->channels);
    put_buf(conf);
}

void diag_set_update_dir(const char *dir)
{
    g_update_dir = dir ? dir : "/data/update/";
}

void rtu_register_diagnostic_modinfo()
{
    rtu_register_modinfo(&diagnostic_info);
}
