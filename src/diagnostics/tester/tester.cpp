// The UDS tester: admission, routing, matching, response pending and the
// TesterPresent. A user's request stays the user's; the tester keeps a
// response record (the bytes sent and the nodes still to answer) while the
// request is in progress. finished() may run inside tester_send_request (a
// suppressed request) or inside a channel's read: state is recorded before
// any call out, and no record is touched after one.
#include "diagnostics/tester/tester.h"

#include <cstdio>
#include <cstring>

#include "base/hashlist.h"
#include "base/list.h"
#include "base/log.h"
#include "base/sysbuf.h"
#include "diagnostics/diagnostic/diag_channel.h"
#include "runtime/rtu_timer.h"

diag_tester *g_tester = nullptr;

// ------------------------------------------------------------------ sets

bool diag_exp_has(const diag_exp_response_list *s, int id)
{
    if (!s || id < 0 || id >= DIAG_MAX_PHYS_NODES)
        return false;
    return (s->list[id / 32] >> (id % 32)) & 1u;
}

void diag_exp_add(diag_exp_response_list *s, int id)
{
    if (s && id >= 0 && id < DIAG_MAX_PHYS_NODES)
        s->list[id / 32] |= 1u << (id % 32);
}

void diag_exp_del(diag_exp_response_list *s, int id)
{
    if (s && id >= 0 && id < DIAG_MAX_PHYS_NODES)
        s->list[id / 32] &= ~(1u << (id % 32));
}

bool diag_exp_empty(const diag_exp_response_list *s)
{
    return !s || (s->list[0] == 0 && s->list[1] == 0);
}

long long diag_exp_value(const diag_exp_response_list *s)
{
    if (!s)
        return 0;
    return static_cast<long long>((static_cast<uint64_t>(s->list[1]) << 32) | s->list[0]);
}

namespace {

// the pool logs a release of nothing; several records here are optional
void put_buf(void *p)
{
    if (p)
        sysbuf_put(p);
}

const diag_timer_par tester_defaults = {NOT_SUPPORT, 0.15, 5.0, 5.1, 0};

char *dup_cstr(const char *s)
{
    size_t n = strlen(s);
    char *c = static_cast<char *>(sysbuf_get(n + 1));
    memcpy(c, s, n + 1);
    return c;
}

const char *kind(const diag_node *n)
{
    return n->type == DIAG_NODE_TYPE_FUNCTIONAL ? "func" : "physical";
}

void p2_timer_handler(void *arg);
void pending_timer_handler(void *arg);

// Ends a running 0x78 wait of the node.
void stop_pending(diag_node *n)
{
    n->pends.pend_state = 0;
    if (n->pends.pd_timer)
        rtu_timer_stop(n->pends.pd_timer);
    if (n->pends.pend_nodes) {
        hashlist_destroy(n->pends.pend_nodes);
        n->pends.pend_nodes = hashlist_create();
    }
}

void free_response(diag_response *r)
{
    if (!r)
        return;
    put_buf(r->raw_request);
    put_buf(r);
}

// Finishes the node's request with result.
void response_done(diag_node *n, int result)
{
    diag_response *r = n->wait_resp;
    if (n->timer)
        rtu_timer_stop(n->timer);
    // a pending timer left running would end the node's next request
    stop_pending(n);
    if (n->type == DIAG_NODE_TYPE_PHYSICAL && n->u.func_node && n->u.func_node->u.req_nodes)
        list_remove(n->u.func_node->u.req_nodes, n);
    log_at(1, "%s(0x%08x)[%lld] node, set wait_resp null, response done.", kind(n), n->txid,
           r ? diag_exp_value(&r->exp_resp) : 0LL);
    n->wait_resp = nullptr;
    if (!r)
        return;
    diag_request *req = r->request;
    if (req && req->finished)
        req->finished(r, result);
    free_response(r);
}

int setup_node(diag_node *n, const diag_node_conf *c, rtu_module *module)
{
    n->name = dup_cstr(c->name);
    n->def_timer_par = tester_defaults;
    n->timer_par = c->timer_par ? *c->timer_par : tester_defaults;
    n->timer = rtu_timer_create(module, n->timer_par.p2_timeout, 0, p2_timer_handler, n);
    n->pends.pd_timer = rtu_timer_create(module, n->timer_par.pending_timeout, 0,
                                         pending_timer_handler, n);
    if (!n->timer || !n->pends.pd_timer) {
        log_at(4, "Out of memory.");
        return -1;
    }
    if (!c->channel_name) {
        log_at(4, "The diagnostic node need a channel to send diagnostic message.");
        return -1;
    }
    n->channel = channel_create_logical_conn(c->channel_name, c->init_par, c->init_len);
    if (!n->channel)
        return -1;
    n->channel->usr_data = n;
    if (c->init_par && c->init_len >= static_cast<int>(sizeof(isotp_logical_channel_par)))
        n->txid = static_cast<const isotp_logical_channel_par *>(c->init_par)->txid;
    memset(&n->exp_resp, 0, sizeof n->exp_resp);
    log_at(1, "NODE %s [%lf,%lf,%lf]", n->name, n->timer_par.p2_timeout,
           n->timer_par.p2star_timeout, n->timer_par.s3_timeout);
    return 0;
}

void release_node(diag_node *n)
{
    if (!n)
        return;
    if (n->timer)
        rtu_timer_destroy(n->timer);
    if (n->pends.pd_timer)
        rtu_timer_destroy(n->pends.pd_timer);
    if (n->pends.pend_nodes)
        hashlist_destroy(n->pends.pend_nodes);
    if (n->type == DIAG_NODE_TYPE_FUNCTIONAL && n->u.req_nodes) {
        while (list_size(n->u.req_nodes) > 0)
            list_retrieve(n->u.req_nodes, 1);
        list_destroy(n->u.req_nodes);
    }
    if (n->channel)
        channel_release_logical_conn(n->channel);
    put_buf(n->name);
    put_buf(n);
}

diag_node *new_func_node(const diag_node_conf *c, rtu_module *module, int id)
{
    diag_node *n = static_cast<diag_node *>(sysbuf_getz(sizeof(diag_node)));
    n->type = DIAG_NODE_TYPE_FUNCTIONAL;
    n->id = id;
    if (setup_node(n, c, module) < 0) {
        release_node(n);
        return nullptr;
    }
    n->u.req_nodes = list_create();
    n->pends.pend_nodes = hashlist_create();
    return n;
}

diag_node *new_phys_node(const diag_node_conf *c, rtu_module *module, int id)
{
    diag_node *n = static_cast<diag_node *>(sysbuf_getz(sizeof(diag_node)));
    n->type = DIAG_NODE_TYPE_PHYSICAL;
    n->id = id;
    if (setup_node(n, c, module) < 0) {
        release_node(n);
        return nullptr;
    }
    diag_exp_add(&n->exp_resp, id);
    return n;
}

void link_phys(diag_node *n, diag_node *func)
{
    if (!func)
        return;
    diag_exp_add(&func->exp_resp, n->id);
    n->u.func_node = func;
}

void present_timer_handler(void *arg);

// Whether a physical node of the functional node f with a request in
// progress is one that exp awaits.
bool awaited_busy(const diag_node *f, const diag_exp_response_list *exp)
{
    for (int i = 0; i < list_size(f->u.req_nodes); i++)
        if (diag_exp_has(exp, static_cast<diag_node *>(list_get_data(f->u.req_nodes, i))->id))
            return true;
    return false;
}

// Whether a configured physical node that the functional node f reaches is
// in a conversation of the box's own: a request in progress or a sequence's
// hold. Every node listening on f's identifier takes what is sent there, so
// a client's frame would land in the middle of it.
bool box_talks_through(const diag_node *f)
{
    for (int i = 0; i < list_size(g_tester->nodes); i++) {
        auto *n = static_cast<diag_node *>(list_get_data(g_tester->nodes, i));
        if (!n->dynamic && n->u.func_node == f && (n->wait_resp || n->held))
            return true;
    }
    return false;
}

// Whether the box flashes the MCU2 that routes the "ext_isotp" connections:
// its bootloader routes nothing, and an announcement on its link would land
// in the middle of the flash.
bool router_held()
{
    diag_node *r = tester_find_node(EXT_ISOTP_ROUTER);
    return r && !r->dynamic && r->held;
}

int send_on(diag_node *node, diag_request *request)
{
    diag_tester *t = g_tester;
    node->stat.total_req_num++;
    // a client's request is handed in through its link's node
    bool client = node->dynamic;
    diag_node *s = node;
    if (node->type == DIAG_NODE_TYPE_FUNCTIONAL)
        request->flags |= DIAG_REQ_FUNCTIONAL;
    else if ((request->flags & DIAG_REQ_FUNCTIONAL) && node->u.func_node)
        s = node->u.func_node;
    bool suppress = request->flags & DIAG_REQ_SUPPRESS;
    diag_exp_response_list exp = (request->flags & DIAG_REQ_FUNCTIONAL) && request->exp_resp
                                     ? *request->exp_resp
                                     : s->exp_resp;

    // A functional request and a physical one wait side by side only when
    // neither awaits the other's node: an answer goes to its node's own
    // request first, so disjoint sets are told apart (a client's request on
    // a shared functional node, which expects no configured node, holds up
    // no request of the box's own to MCU2, nor the other way round).
    // A client's request never goes out on a functional node through which
    // the box talks to a configured node (MCU2 mid-flash), suppressed or not.
    // The other way round the box is not kept waiting: its requests to MCU2
    // are not awaited by the client's, and a request of its own that awaits
    // nothing (its TesterPresent) goes out beside a client's request that the
    // client's ECU holds on the shared node with 0x78s.
    bool refused = false, beside = false;
    if (client && channel_routed(s->channel) && router_held()) {
        log_at(4, "Node[%s(0x%08x)] needs %s to route it, which is being flashed.", s->name,
               s->txid, EXT_ISOTP_ROUTER);
        refused = true;
    } else if (s->wait_resp) {
        if (!client && suppress && s->wait_resp->client && request->request_len >= 2) {
            beside = true;
        } else {
            log_at(4, "Node[%s(0x%08x)] Waits the previous request.", s->name, s->txid);
            refused = true;
        }
    } else if (client && s->type == DIAG_NODE_TYPE_FUNCTIONAL && box_talks_through(s)) {
        log_at(4, "Node[%s(0x%08x)] reaches a node the box talks to.", s->name, s->txid);
        refused = true;
    } else if (s->type == DIAG_NODE_TYPE_FUNCTIONAL && !suppress && awaited_busy(s, &exp)) {
        refused = true;
    } else if (s->type == DIAG_NODE_TYPE_PHYSICAL && s->u.func_node &&
               s->u.func_node->wait_resp && s->u.func_node->wait_resp->request &&
               !(s->u.func_node->wait_resp->request->flags & DIAG_REQ_SUPPRESS) &&
               diag_exp_has(&s->u.func_node->wait_resp->exp_resp, s->id)) {
        refused = true;
    } else if (suppress && request->request_len < 2) {
        // bit 7 goes into the second byte: there is none
        refused = true;
    }
    if (refused) {
        s->stat.unallowed_req_num++;
        log_at(1, "The tester is not accept this request[%x] to send to network.",
               request->srv_id);
        return -1;
    }

    diag_response *r = static_cast<diag_response *>(sysbuf_getz(sizeof(diag_response)));
    r->raw_request = static_cast<uint8_t *>(sysbuf_get(static_cast<unsigned long>(request->request_len)));
    memcpy(r->raw_request, request->request_data, static_cast<size_t>(request->request_len));
    r->raw_request_len = request->request_len;
    if (suppress)
        r->raw_request[1] |= 0x80;
    r->exp_resp = exp;
    r->request = request;
    r->tester_data = s;
    r->timer_par = s->timer_par;
    r->stat = &s->stat;
    r->client = client ? 1 : 0;

    int sent = channel_send_data(s->channel, r->raw_request, r->raw_request_len,
                                 s->type == DIAG_NODE_TYPE_FUNCTIONAL);
    if (sent < 0) {
        s->stat.failed_req_num++;
        log_at(1, "This request[%x] is not sent to network", request->srv_id);
        free_response(r);
        return -1;
    }
    if (beside) {
        // nothing of the waiting request is touched: it goes on as it was
        s->stat.success_req_num++;
        log_at(1, "%s(0x%08x) node, request[%x] sent beside the waiting one.", kind(s), s->txid,
               request->srv_id);
        if (request->finished)
            request->finished(r, DIAG_RESULT_OK);
        free_response(r);
        return 0;
    }
    if (s->type == DIAG_NODE_TYPE_PHYSICAL && s->u.func_node)
        list_append(s->u.func_node->u.req_nodes, s);
    s->wait_resp = r;
    log_at(1, "%s(0x%08x)[%lld] node, set wait_resp ,start p2 timer", kind(s), s->txid,
           diag_exp_value(&r->exp_resp));
    s->stat.success_req_num++;
    (void)t;
    if (suppress) {
        response_done(s, DIAG_RESULT_OK);
    } else if (sent == DIAG_SEND_IN_PROGRESS) {
        // P2 is the ECU's time to answer a request it has whole: it starts
        // when the last frame is out (tester_transmit_done)
        r->transmitting = 1;
        rtu_timer_start_after(s->timer, DIAG_TX_GUARD + s->timer_par.p2_timeout);
    } else {
        rtu_timer_start_after(s->timer, s->timer_par.p2_timeout);
    }
    return 0;
}

void p2_timer_handler(void *arg)
{
    diag_node *n = static_cast<diag_node *>(arg);
    if (!n->wait_resp) {
        log_at(4, "There is NOT a request for waiting response.");
        return;
    }
    int result = DIAG_RESULT_TIMEOUT;
    if (n->wait_resp->request && (n->wait_resp->request->flags & DIAG_REQ_SUPPRESS))
        result = DIAG_RESULT_OK;
    else
        log_at(2, "Tester p2 (or star) timer response timeout.");
    stop_pending(n);
    response_done(n, result);
}

void pending_timer_handler(void *arg)
{
    diag_node *n = static_cast<diag_node *>(arg);
    n->pends.pend_state = 0;
    if (!n->wait_resp)
        return;
    log_at(2, "Tester 78 timer response timeout.");
    response_done(n, DIAG_RESULT_TIMEOUT);
}

void present_send(diag_tester *t)
{
    diag_tester_present *pr = &t->present_request;
    double period = pr->timeout;
    if (send_on(pr->node, pr->request) < 0) {
        log_at(3, "Present request try again.");
        period = pr->timeout / 3.0;
    }
    rtu_timer_start_after(pr->timer, period);
}

void present_timer_handler(void *arg)
{
    diag_tester *t = static_cast<diag_tester *>(arg);
    if (!t->present_request.node || !t->present_request.request) {
        log_at(4, "We need a request for sending the present request.");
        t->present_request.node = nullptr;
        return;
    }
    present_send(t);
}

void free_present_request(diag_tester_present *pr)
{
    if (pr->request) {
        put_buf(pr->request->request_data);
        put_buf(pr->request);
    }
    pr->request = nullptr;
    pr->node = nullptr;
}

// Enters a node in its list and in the maps by name and by identifier.
void enter_node(diag_tester *t, diag_node *n)
{
    bool func = n->type == DIAG_NODE_TYPE_FUNCTIONAL;
    list_append(func ? t->func_nodes : t->nodes, n);
    hashlist_add_string(t->node_map, n, n->name);
    hashlist_add_ulong(func ? t->func_node_map : t->phys_node_map, n, n->txid);
    (func ? t->func_node_num : t->node_num)++;
}

diag_node_conf dyn_conf(const char *name, const char *channel, const void *par, int par_len,
                        const diag_timer_par *tp)
{
    diag_node_conf c{};
    c.name = const_cast<char *>(name);
    c.channel_name = const_cast<char *>(channel);
    c.init_par = const_cast<void *>(par);
    c.init_len = par_len;
    c.timer_par = const_cast<diag_timer_par *>(tp);
    return c;
}

// Takes a node added at run time out of the tester and frees it.
void forget_node(diag_tester *t, diag_node *n)
{
    bool func = n->type == DIAG_NODE_TYPE_FUNCTIONAL;
    if (t->present_request.node == n) {
        rtu_timer_stop(t->present_request.timer);
        free_present_request(&t->present_request);
    }
    hashlist_remove_string(t->node_map, n->name);
    hashlist_remove_ulong(func ? t->func_node_map : t->phys_node_map, n->txid);
    list_remove(func ? t->func_nodes : t->nodes, n);
    (func ? t->func_node_num : t->node_num)--;
    release_node(n);
}

int first_free_id(diag_tester *t)
{
    for (int k = 0; k < DIAG_MAX_PHYS_NODES; k++) {
        int id = (t->node_num + k) % DIAG_MAX_PHYS_NODES;
        bool used = false;
        for (int i = 0; i < list_size(t->nodes); i++)
            if (static_cast<diag_node *>(list_get_data(t->nodes, i))->id == id)
                used = true;
        if (!used)
            return id;
    }
    return -1;
}

}  // namespace

// ------------------------------------------------------------------ init

int tester_init(diag_tester_conf *conf, rtu_module *module)
{
    if (!conf || !conf->nodes || !conf->func_nodes || !conf->channels ||
        list_size(conf->nodes) > DIAG_MAX_PHYS_NODES) {
        log_at(4, "Invalid parameter.");
        return -1;
    }
    if (list_size(conf->nodes) < 1 || list_size(conf->func_nodes) < 1) {
        log_at(4, "Invalid parameter.");
        return -1;
    }
    for (int i = 0; i < list_size(conf->channels); i++) {
        auto *cc = static_cast<diag_channel_conf *>(list_get_data(conf->channels, i));
        if (channel_init(cc, module) < 0) {
            log_at(4, "Out of memory.");
            channel_destroy();
            return -1;
        }
    }
    diag_tester *t = static_cast<diag_tester *>(sysbuf_getz(sizeof(diag_tester)));
    t->nodes = list_create();
    t->func_nodes = list_create();
    t->node_map = hashlist_create();
    t->func_node_map = hashlist_create();
    t->phys_node_map = hashlist_create();
    t->def_timer_par = tester_defaults;
    t->usr_data = module;
    g_tester = t;
    for (int i = 0; i < list_size(conf->func_nodes); i++) {
        auto *c = static_cast<diag_node_conf *>(list_get_data(conf->func_nodes, i));
        diag_node *n = new_func_node(c, module, i);
        if (!n) {
            tester_destroy();
            return -1;
        }
        enter_node(t, n);
    }
    for (int i = 0; i < list_size(conf->nodes); i++) {
        auto *c = static_cast<diag_node_conf *>(list_get_data(conf->nodes, i));
        diag_node *n = new_phys_node(c, module, i);
        if (!n) {
            tester_destroy();
            return -1;
        }
        enter_node(t, n);
        if (c->func_name) {
            diag_node *f = static_cast<diag_node *>(hashlist_find_string(t->node_map, c->func_name));
            if (f && f->type == DIAG_NODE_TYPE_FUNCTIONAL)
                link_phys(n, f);
        }
    }
    t->present_request.timer = rtu_timer_create(module, 1.0, 0, present_timer_handler, t);
    if (!t->present_request.timer) {
        log_at(4, "Out of memory.");
        tester_destroy();
        return -1;
    }
    return 0;
}

void tester_destroy()
{
    diag_tester *t = g_tester;
    if (!t)
        return;
    if (t->present_request.timer)
        rtu_timer_destroy(t->present_request.timer);
    free_present_request(&t->present_request);
    for (list *l : {t->nodes, t->func_nodes}) {
        while (list_size(l) > 0) {
            diag_node *n = static_cast<diag_node *>(list_retrieve(l, 1));
            free_response(n->wait_resp);
            n->wait_resp = nullptr;
            release_node(n);
        }
        list_destroy(l);
    }
    hashlist_destroy(t->node_map);
    hashlist_destroy(t->func_node_map);
    hashlist_destroy(t->phys_node_map);
    put_buf(t);
    g_tester = nullptr;
    channel_destroy();
}

// ------------------------------------------------------------------ lookups

diag_node *tester_find_node(const char *name)
{
    if (!g_tester || !name)
        return nullptr;
    return static_cast<diag_node *>(hashlist_find_string(g_tester->node_map, name));
}

diag_node *tester_find_func_node_by_txid(uint32_t txid)
{
    return g_tester ? static_cast<diag_node *>(hashlist_find_ulong(g_tester->func_node_map, txid))
                    : nullptr;
}

diag_node *tester_find_phys_node_by_txid(uint32_t txid)
{
    return g_tester ? static_cast<diag_node *>(hashlist_find_ulong(g_tester->phys_node_map, txid))
                    : nullptr;
}

// ------------------------------------------------------------------ requests

int tester_send_request(const char *node_name, diag_request *request)
{
    diag_node *n = tester_find_node(node_name);
    if (!n || !request || !request->request_data || request->request_len < 1) {
        if (g_tester)
            g_tester->stat.invalid_req_num++;
        log_at(1, "Invalid parameter.");
        return -1;
    }
    return send_on(n, request);
}

int tester_cancel_request(const char *node_name, diag_request *request)
{
    diag_node *n = tester_find_node(node_name);
    if (n && request) {
        diag_node *cands[2] = {n, n->type == DIAG_NODE_TYPE_PHYSICAL ? n->u.func_node : nullptr};
        for (diag_node *c : cands)
            if (c && c->wait_resp && c->wait_resp->request == request) {
                response_done(c, DIAG_RESULT_CANCEL);
                return 0;
            }
    }
    log_at(1, "There is no request.");
    return -1;
}

diag_exp_response_list *tester_create_exp_resp(const char *node_name)
{
    auto *s = static_cast<diag_exp_response_list *>(sysbuf_getz(sizeof(diag_exp_response_list)));
    diag_node *n = tester_find_node(node_name);
    if (n)
        *s = n->exp_resp;
    return s;
}

void tester_destroy_exp_resp(diag_exp_response_list *set)
{
    put_buf(set);
}

diag_request *tester_get_request_from_response(diag_response *response)
{
    return response ? response->request : nullptr;
}

// ------------------------------------------------------------------ answers

void tester_receive_response(diag_logical_channel *conn, const uint8_t *data, int len)
{
    if (!g_tester || !conn || !conn->usr_data)
        return;
    diag_node *r = static_cast<diag_node *>(conn->usr_data);
    if (r->type == DIAG_NODE_TYPE_FUNCTIONAL) {
        log_at(3, "A message on the functional connection of %s is dropped.", r->name);
        return;
    }
    if (!data || len <= 0) {
        log_at(3, "An empty message from %s is dropped.", r->name);
        return;
    }
    r->stat.total_resp_num++;
    diag_response_data rd{};
    if (data[0] == 0x7F) {
        if (len < 3) {
            log_at(4, "Invalid negative response");
            log_at(4, "The response data are invalid.");
            r->stat.failed_resp_num++;
            return;
        }
        rd.type = 0;
        rd.srv_id = data[1];
        rd.neg_code = data[2];
        r->stat.negative_resp_num++;
    } else {
        rd.type = 1;
        rd.srv_id = static_cast<uint8_t>(data[0] - 0x40);
        rd.sub_id = len > 1 ? data[1] : 0;
    }
    log_at(1, "NODE[%s] RECV RESPID[%x] TYPE[%d]", r->name, rd.srv_id, rd.type);

    diag_node *q = nullptr;
    if (r->wait_resp && r->wait_resp->request && r->wait_resp->request->srv_id == rd.srv_id) {
        q = r;
    } else {
        diag_node *f = r->u.func_node;
        if (f && f->wait_resp) {
            if (f->wait_resp->request && f->wait_resp->request->srv_id == rd.srv_id)
                q = f;
            else
                log_at(4, "We get a unwanted response.");
        } else if (!r->wait_resp) {
            log_at(1, "There is no request.");
        }
    }
    rd.data = const_cast<uint8_t *>(data);
    rd.data_len = len;
    if (q && q->wait_resp->request->solicited &&
        !q->wait_resp->request->solicited(q->wait_resp->request, &rd)) {
        log_at(3, "NODE[%s] answer of service %x is not its request's: dropped.", r->name,
               rd.srv_id);
        q = nullptr;
    }
    if (!q) {
        g_tester->stat.discard_resp_num++;
        r->stat.discard_resp_num++;
        log_at(1, "No one waits for this response.");
        return;
    }
    diag_response *resp = q->wait_resp;
    // an answer of a node the request does not await (MCU2's to a client's
    // request on the shared node, a second one) neither ends nor extends it
    if (!diag_exp_has(&resp->exp_resp, r->id)) {
        log_at(4, "tester_is_not_expected_response, srv id %d", rd.srv_id);
        r->stat.unexpected_resp_num++;
        r->stat.discard_resp_num++;
        return;
    }
    // an answer means the ECU has the request whole: a later notice of the
    // transmission's end must not restart P2 over a running P2*
    resp->transmitting = 0;
    log_at(1, " OTA recv response data len : %d", len);

    if (rd.type == 0) {
        int pt = r->timer_par.type;
        if (pt == NOT_SUPPORT) {
            log_at(1, "config set: do not handle 78 response.");
        } else if (rd.neg_code == 0x78 && (pt == TIMEOUT_SUPPORT || pt == UNLIMIT_SUPPORT)) {
            if (pt == TIMEOUT_SUPPORT && !q->pends.pend_state) {
                q->pends.pend_state = 1;
                rtu_timer_start_after(q->pends.pd_timer, q->timer_par.pending_timeout);
            }
            q->pends.pend_state = 1;
            if (q->type == DIAG_NODE_TYPE_FUNCTIONAL && q->pends.pend_nodes &&
                !hashlist_find_int(q->pends.pend_nodes, r->id))
                hashlist_add_int(q->pends.pend_nodes, r, r->id);
            resp->pending_resp_cnt++;
            rtu_timer_start_after(q->timer, q->timer_par.p2star_timeout);
            log_at(1, "update timer %.7f s\n", q->timer_par.p2star_timeout);
            r->stat.success_resp_num++;
            if (resp->request && resp->request->pending)
                resp->request->pending(resp);
            return;
        }
    }

    log_at(1, "tester_is_expected_response, srv id %d", rd.srv_id);
    r->stat.success_resp_num++;
    // the set first: respond may look at it
    diag_exp_del(&resp->exp_resp, r->id);
    if (resp->request && resp->request->respond)
        resp->request->respond(resp, &rd);
    if (q->type == DIAG_NODE_TYPE_FUNCTIONAL && q->pends.pend_nodes &&
        hashlist_remove_int(q->pends.pend_nodes, r->id) &&
        hashlist_size(q->pends.pend_nodes) == 0) {
        // the last ECU that asked for time has answered: its wait is over
        log_at(1, "pending nodes response done.");
        q->pends.pend_state = 0;
        rtu_timer_stop(q->pends.pd_timer);
    }
    if (q->wait_resp != resp)
        return;  // respond ended it
    if (!diag_exp_empty(&resp->exp_resp)) {
        for (int i = 0; i < 2; i++)
            if (resp->exp_resp.list[i])
                log_at(3, "uncompleted response i %d, value 0x%x", i, resp->exp_resp.list[i]);
        return;
    }
    stop_pending(q);
    response_done(q, DIAG_RESULT_OK);
}

void tester_transmit_done(diag_logical_channel *conn)
{
    if (!g_tester || !conn || !conn->usr_data)
        return;
    diag_node *n = static_cast<diag_node *>(conn->usr_data);
    diag_response *r = n->wait_resp;
    // a request already answered, ended or never sent with this notice
    if (!r || !r->transmitting)
        return;
    r->transmitting = 0;
    log_at(1, "%s(0x%08x) request sent, start p2 timer", kind(n), n->txid);
    rtu_timer_start_after(n->timer, n->timer_par.p2_timeout);
}

// ------------------------------------------------------------------ TesterPresent

int tester_start_present_request(const char *node_name, uint16_t flags)
{
    diag_tester *t = g_tester;
    diag_node *n = tester_find_node(node_name);
    if (!t || !n || t->present_request.node) {
        log_at(4, "Invalid parameter.");
        return -1;
    }
    diag_node *pn = n;
    if (n->type == DIAG_NODE_TYPE_PHYSICAL && n->u.func_node)
        pn = n->u.func_node;
    auto *req = static_cast<diag_request *>(sysbuf_getz(sizeof(diag_request)));
    req->flags = static_cast<uint16_t>(flags | DIAG_REQ_FUNCTIONAL | DIAG_REQ_SUPPRESS);
    req->srv_id = 0x3E;
    req->request_len = 2;
    req->request_data = static_cast<uint8_t *>(sysbuf_getz(2));
    req->request_data[0] = 0x3E;
    req->request_data[1] = 0x00;
    t->present_request.node = pn;
    t->present_request.request = req;
    // a node configured without S3 has 0: a period of 0 would send 3E 80
    // back to back and hold the loop, so it takes the tester's S3
    double s3 = pn->timer_par.s3_timeout > 0 ? pn->timer_par.s3_timeout : t->def_timer_par.s3_timeout;
    t->present_request.timeout = 0.6 * s3;
    log_at(1, "START present request.");
    present_send(t);
    return 0;
}

int tester_stop_present_request(const char *node_name)
{
    diag_tester *t = g_tester;
    diag_node *n = tester_find_node(node_name);
    diag_tester_present *pr = t ? &t->present_request : nullptr;
    if (!pr || !n || !pr->node ||
        !(n == pr->node || (n->type == DIAG_NODE_TYPE_PHYSICAL && n->u.func_node == pr->node))) {
        log_at(1, "Invalid parameter.");
        return -1;
    }
    rtu_timer_stop(pr->timer);
    diag_node *pn = pr->node;
    if (pn->wait_resp && pn->wait_resp->request == pr->request)
        response_done(pn, DIAG_RESULT_CANCEL);
    free_present_request(pr);
    log_at(1, "STOP present request.");
    return 0;
}

// ------------------------------------------------------------------ dynamic nodes

diag_node *tester_add_func_node(const char *name, const char *channel, const void *par,
                                int par_len, const diag_timer_par *tp)
{
    diag_tester *t = g_tester;
    if (!t)
        return nullptr;
    diag_node_conf c = dyn_conf(name, channel, par, par_len, tp);
    diag_node *n = new_func_node(&c, t->usr_data, t->func_node_num);
    if (n) {
        n->dynamic = 1;
        enter_node(t, n);
    }
    return n;
}

diag_node *tester_add_phys_node(const char *name, const char *channel, const void *par,
                                int par_len, const diag_timer_par *tp, diag_node *func)
{
    diag_tester *t = g_tester;
    if (!t)
        return nullptr;
    if (list_size(t->nodes) >= DIAG_MAX_PHYS_NODES) {
        log_at(4, "create dynm node over the limit >64.");
        return nullptr;
    }
    int id = first_free_id(t);
    if (id < 0) {
        log_at(4, "create dynm node over the limit >64.");
        return nullptr;
    }
    diag_node_conf c = dyn_conf(name, channel, par, par_len, tp);
    diag_node *n = new_phys_node(&c, t->usr_data, id);
    if (!n)
        return nullptr;
    n->dynamic = 1;
    enter_node(t, n);
    link_phys(n, func);
    return n;
}

void tester_remove_phys_node(diag_node *n)
{
    diag_tester *t = g_tester;
    if (!t || !n || n->type != DIAG_NODE_TYPE_PHYSICAL || !n->dynamic)
        return;
    // its waiting request is answered, not left for ever
    if (n->wait_resp)
        response_done(n, DIAG_RESULT_CANCEL);
    diag_node *f = n->u.func_node;
    if (f) {
        diag_exp_del(&f->exp_resp, n->id);
        if (f->u.req_nodes)
            list_remove(f->u.req_nodes, n);
        if (f->pends.pend_nodes)
            hashlist_remove_int(f->pends.pend_nodes, n->id);
        if (f->wait_resp)
            diag_exp_del(&f->wait_resp->exp_resp, n->id);
    }
    forget_node(t, n);
}

int tester_func_node_users(const diag_node *func)
{
    diag_tester *t = g_tester;
    int users = 0;
    if (!t || !func)
        return 0;
    for (int i = 0; i < list_size(t->nodes); i++)
        if (static_cast<diag_node *>(list_get_data(t->nodes, i))->u.func_node == func)
            users++;
    return users;
}

int tester_dyn_func_node_count()
{
    diag_tester *t = g_tester;
    int n = 0;
    if (!t)
        return 0;
    for (int i = 0; i < list_size(t->func_nodes); i++)
        if (static_cast<diag_node *>(list_get_data(t->func_nodes, i))->dynamic)
            n++;
    return n;
}

bool tester_remove_func_node(diag_node *n)
{
    diag_tester *t = g_tester;
    if (!t || !n || n->type != DIAG_NODE_TYPE_FUNCTIONAL || !n->dynamic ||
        tester_func_node_users(n) > 0)
        return false;
    if (n->wait_resp)
        response_done(n, DIAG_RESULT_CANCEL);
    // the finished call may have made a link of it again
    if (tester_func_node_users(n) > 0 || n->wait_resp)
        return false;
    forget_node(t, n);
    return true;
}

int tester_hold_node(const char *node_name, bool hold)
{
    diag_node *n = tester_find_node(node_name);
    if (!n || n->dynamic || n->type != DIAG_NODE_TYPE_PHYSICAL) {
        log_at(1, "Invalid parameter.");
        return -1;
    }
    n->held = hold ? 1 : 0;
    log_at(1, "NODE[%s] %s by the box's own sequence.", n->name, hold ? "held" : "released");
    return 0;
}

void tester_set_node_p2(diag_node *n, double p2)
{
    // every start of the response timer takes the node's current value
    if (n)
        n->timer_par.p2_timeout = p2;
}

void tester_set_node_p2star(diag_node *n, double p2star)
{
    if (n)
        n->timer_par.p2star_timeout = p2star;
}
