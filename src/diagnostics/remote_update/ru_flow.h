#pragma once
// The MCU2 flash flow: a package of driver and application files is
// downloaded to a node over UDS by a table of actions (sessions, security
// access, fingerprint, erase, download in blocks, transfer exit, checks,
// reset) that a small engine runs on the diagnostic module's loop. One flow
// and one package at a time; the whole package is checked before the first
// request, so a bad one never leaves the node erased.
#include <cstdint>

struct config_array;
struct diag_request;
struct diag_response;
struct diag_response_data;
struct rtu_module;
struct rtu_timer;

typedef void (*ru_finished_notifier)(rtu_module *module, int result);

enum ru_flow_action_type {
    RU_FLOW_ACTION_EXIT = 0,
    RU_FLOW_ACTION_REQ = 1,
    RU_FLOW_ACTION_WAIT = 2,
};

enum ru_flow_state {
    RU_FLOW_STATE_IDLE = 0,
    RU_FLOW_STATE_PROCESSING = 1,
    RU_FLOW_STATE_CANCEL = 2,
};

// Results of a flow besides 0 and a negative response code.
enum {
    RU_RESULT_TIMEOUT = 256,
    RU_RESULT_NO_ACTION = 258,
    RU_RESULT_FAILED = 259,
    RU_RESULT_NOT_SENT = 261,
};

struct ru_flow_action {
    int type;
    uint8_t id;
    uint8_t repeat;
    uint16_t flags;
    uint8_t next_id;
    uint8_t err_id;
    double timeout;
    uint8_t srv_id;
    uint16_t data_len;
    const uint8_t *data;
    diag_request *(*create)(uint8_t srv_id, uint16_t flags);
    void (*destroy)(diag_request *request);
    int (*respond)(diag_response *response, diag_response_data *data);
    int (*schedule)(diag_request *request, int result);
};

struct ru_flow_action_conf {
    int number;
    const ru_flow_action *actions;
};

struct ru_flow {
    int state;
    const char *node_name;
    int result;
    uint8_t repeat;
    uint8_t action_id;
    const ru_flow_action_conf *conf;
    rtu_timer *wait_timer;
    diag_request *request;
    void (*wait_notifier)(const char *node_name, double seconds);
    void (*finished)(const char *node_name, int result);
    int reset_answered;  // ECUReset answered: only then may the flow end with 0
};

struct ru_security_conf {
    uint8_t level;
    uint8_t seed_len;
    uint8_t key_len;
    uint8_t get_seed_id;
    uint8_t verify_key_id;
    int (*get_key)(uint8_t level, const uint8_t *seed, int seed_len, uint8_t *key, int key_len);
};

struct ru_diag_node_conf {
    const char *node_name;
    uint8_t erase_addr_format;
    int check_integrity;
    const ru_security_conf *sec_conf;
    const ru_flow_action_conf *flow_conf;
};

struct ru_file_info {
    uint8_t type;
    uint8_t flags;
    uint16_t driver;
    uint32_t offset;
    uint32_t size;
    uint16_t seg_num;
    uint16_t cs_size;
};

struct ru_file_package_head {
    int fd;
    uint32_t size;
    uint8_t version;
    uint8_t flags;
    uint16_t file_num;
    ru_file_info *file_info;
};

struct ru_address_info {
    uint32_t address;
    uint32_t size;
};

struct ru_file_head {
    int fd;
    const ru_file_info *info;
    uint32_t size;
    uint64_t start;
    uint64_t offset;  // the next data byte's position in the package
    uint16_t seg_num;
    uint16_t seg_index;
    uint32_t seg_remain_size;
    uint16_t cs_size;
    uint8_t crc[4];
    ru_address_info *addr_info;
};

struct ru_file_update {
    const char *node_name;
    ru_file_package_head *pkg_head;
    int file_num;
    int *file_list;
    uint64_t total_size;
    int file_index;
    uint64_t updated_size;
    uint64_t updated_file_size;
    ru_file_head *file_head;
    int block_cnt;
    uint8_t buf_block_seq;
    uint16_t buf_size;
    uint8_t *buffer;
    int seed_size;
    uint8_t seed_buffer[8];
};

int ru_init(rtu_module *module);
// 0 when the flow has started (the notifier follows once), -1 otherwise.
int ru_start_update(const char *node_name, const char *path);
void ru_register_finished_notifier(ru_finished_notifier notifier);

// The MCU2 key secret from the parsed "remote_diag_config.xml" (node "MCU2",
// array "security", key "secret", hexadecimal). Without one no key is made.
void ru_load_security(config_array *tree);

// Tests: the wait timer, whether a flow runs, the secret set directly, and
// everything released.
rtu_timer *ru_wait_timer();
int ru_flow_running();
void ru_set_secret(const uint8_t *secret, int len);
void ru_shutdown();
