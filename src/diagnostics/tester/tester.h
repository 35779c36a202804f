#pragma once
// The UDS tester: the box's UDS client. It knows the diagnostic nodes (the
// ECUs it talks to, each reached through a logical connection of a
// diagnostic channel), sends one request at a time per node, matches the
// answers to the request that waits for them, handles response pending
// (0x78) with the P2 and P2* timers and keeps a periodic TesterPresent.
// Everything runs on the owning module's loop; timers are that loop's.
#include <cstdint>

struct hashlist;
struct list;
struct rtu_module;
struct rtu_timer;
struct diag_logical_channel;
struct diag_channel_conf;

enum diag_node_type {
    DIAG_NODE_TYPE_PHYSICAL = 0,
    DIAG_NODE_TYPE_FUNCTIONAL = 1,
};

enum pending_type {
    NOT_SUPPORT = 0,
    TIMEOUT_SUPPORT = 1,
    UNLIMIT_SUPPORT = 2,
};

struct diag_timer_par {
    int type;  // pending_type
    double p2_timeout;
    double p2star_timeout;
    double s3_timeout;
    double pending_timeout;
};

// A set of physical node ids 0..63 (id n is bit n%32 of word n/32).
struct diag_exp_response_list {
    uint32_t list[2];
};

constexpr int DIAG_MAX_PHYS_NODES = 64;
// Functional nodes added at run time: each serves at least one physical
// node, so no more can be in use than there are physical ids.
constexpr int DIAG_MAX_DYN_FUNC_NODES = DIAG_MAX_PHYS_NODES;

// Request flags.
enum {
    DIAG_REQ_FUNCTIONAL = 0x0001,  // own expected set; physical node sends through its functional node
    DIAG_REQ_SUPPRESS = 0x0002,    // suppress the positive response
};

// Results of finished().
enum {
    DIAG_RESULT_OK = 0,
    DIAG_RESULT_TIMEOUT = 256,
    DIAG_RESULT_CANCEL = 258,
};

struct diag_node_statistics {
    long total_req_num;
    long unallowed_req_num;
    long failed_req_num;
    long success_req_num;
    long total_resp_num;
    long discard_resp_num;
    long unexpected_resp_num;
    long failed_resp_num;
    long success_resp_num;
    long negative_resp_num;
};

struct diag_response;
struct diag_response_data;

struct diag_request {
    uint16_t flags;
    uint8_t srv_id;
    int request_len;
    uint8_t *request_data;          // the whole request, service identifier first
    diag_exp_response_list *exp_resp;
    void *usr_data;
    void (*respond)(diag_response *response, diag_response_data *data);
    void (*finished)(diag_response *response, int result);
    // optional: a 0x78 arrived and the request goes on waiting
    void (*pending)(diag_response *response);
    // optional: false for an answer of the request's service that is not
    // its own (a late one to an earlier request): dropped, the request
    // waits on. Without it the service identifier alone decides.
    bool (*solicited)(const diag_request *request, const diag_response_data *data);
};

struct diag_node;

struct diag_response {
    int pending_resp_cnt;
    diag_timer_par timer_par;
    diag_exp_response_list exp_resp;  // the nodes still to answer
    diag_request *request;
    int raw_request_len;
    uint8_t *raw_request;             // the bytes sent
    diag_node *tester_data;           // the node that waits
    diag_node_statistics *stat;
    // the request is still on the bus: P2 starts once its last frame is out
    int transmitting;
    // handed in through a node added at run time: a client's (an OTA link's)
    uint8_t client;
};

struct diag_response_data {
    uint8_t type;       // 1 positive, 0 negative
    uint8_t srv_id;
    uint8_t sub_id;
    uint8_t neg_code;
    int data_len;
    uint8_t *data;      // the whole message as received
    void (*destroy)(diag_response_data *data);
};

struct pending {
    uint8_t pend_state;
    hashlist *pend_nodes;   // functional nodes: the physical nodes that answered 0x78
    rtu_timer *pd_timer;
};

struct diag_node {
    int type;
    int id;
    char *name;
    diag_timer_par timer_par;
    diag_timer_par def_timer_par;
    diag_exp_response_list exp_resp;
    diag_logical_channel *channel;
    rtu_timer *timer;
    diag_node_statistics stat;
    diag_response *wait_resp;
    pending pends;
    union {
        list *req_nodes;        // functional
        diag_node *func_node;   // physical
    } u;
    uint32_t txid;              // the transmit identifier it is mapped by
    // added at run time (an OTA link): only these may be released or retuned
    uint8_t dynamic;
    // a sequence of the box's own (a flash) talks to this configured node
    uint8_t held;
};

struct diag_tester_present {
    diag_node *node;
    diag_request *request;
    double timeout;
    rtu_timer *timer;
};

struct diag_tester_statistics {
    long invalid_req_num;
    long discard_resp_num;
};

struct diag_tester {
    int node_num;
    int func_node_num;
    list *nodes;
    list *func_nodes;
    hashlist *node_map;
    hashlist *func_node_map;
    hashlist *phys_node_map;
    diag_timer_par def_timer_par;
    diag_tester_present present_request;
    diag_tester_statistics stat;
    rtu_module *usr_data;
};

struct diag_node_conf {
    char *name;
    char *channel_name;
    void *init_par;
    int init_len;
    char *func_name;
    char *protocol_name;
    diag_timer_par *timer_par;   // none: the tester's defaults
};

struct diag_tester_conf {
    list *nodes;         // diag_node_conf *
    list *func_nodes;    // diag_node_conf *
    list *channels;      // diag_channel_conf *
};

// The one tester of the process (none before tester_init).
extern diag_tester *g_tester;

int tester_init(diag_tester_conf *conf, rtu_module *module);
// Tears the tester down (tests; the program's tester lives on).
void tester_destroy();
int tester_send_request(const char *node_name, diag_request *request);
int tester_cancel_request(const char *node_name, diag_request *request);
int tester_start_present_request(const char *node_name, uint16_t flags);
int tester_stop_present_request(const char *node_name);
// A sequence of the box's own (the flash of a node) holds a configured
// physical node from its first request to its last: meanwhile no request of
// a client goes out on a functional node that reaches it, not even between
// the sequence's requests, and while the node is the MCU2 that routes the
// "ext_isotp" connections none goes out on those at all (nor is announced).
// Only the sequence that set the hold clears it.
// 0, -1 for an unknown or dynamic node.
int tester_hold_node(const char *node_name, bool hold);
diag_exp_response_list *tester_create_exp_resp(const char *node_name);
void tester_destroy_exp_resp(diag_exp_response_list *set);
diag_request *tester_get_request_from_response(diag_response *response);
void tester_receive_response(diag_logical_channel *conn, const uint8_t *data, int len);
// Called by a channel whose send_data answered DIAG_SEND_IN_PROGRESS once the
// message is off the bus (or its transmission failed): the ECU's P2 runs from
// there, not from the start of a long multi-frame request.
void tester_transmit_done(diag_logical_channel *conn);
// How long a request may stay on the bus before it is given up (the kernel
// ends a stuck transmission long before; this only bounds a lost notice).
constexpr double DIAG_TX_GUARD = 60.0;

diag_node *tester_find_node(const char *name);
diag_node *tester_find_func_node_by_txid(uint32_t txid);
diag_node *tester_find_phys_node_by_txid(uint32_t txid);

// Nodes added and removed at run time (the OTA links). A dynamic node gets
// its name, channel connection (channel name, parameters) and timing; a
// physical one joins func (may be none) and gets the first free id. None
// on failure (logged).
diag_node *tester_add_func_node(const char *name, const char *channel, const void *par,
                                int par_len, const diag_timer_par *tp);
diag_node *tester_add_phys_node(const char *name, const char *channel, const void *par,
                                int par_len, const diag_timer_par *tp, diag_node *func);
// Removes a physical node added at run time (configured nodes stay): its
// waiting request is cancelled first.
void tester_remove_phys_node(diag_node *node);
// Removes a functional node added at run time once no physical node belongs
// to it (configured nodes stay): its waiting request is cancelled first.
// False when it is still in use.
bool tester_remove_func_node(diag_node *node);
// The physical nodes that belong to a functional node; the dynamic
// functional nodes.
int tester_func_node_users(const diag_node *func);
int tester_dyn_func_node_count();
// Sets a node's P2 / P2* (the response timer is made anew).
void tester_set_node_p2(diag_node *node, double p2);
void tester_set_node_p2star(diag_node *node, double p2star);

// set helpers
bool diag_exp_has(const diag_exp_response_list *s, int id);
void diag_exp_add(diag_exp_response_list *s, int id);
void diag_exp_del(diag_exp_response_list *s, int id);
bool diag_exp_empty(const diag_exp_response_list *s);
long long diag_exp_value(const diag_exp_response_list *s);
