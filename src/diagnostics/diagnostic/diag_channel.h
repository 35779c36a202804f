#pragma once
// Diagnostic channels: a small registry of transports for the UDS tester.
// A channel type ("isotp", "ext_isotp") has a table of operations; a channel
// is one configured instance of a type, and a logical connection is one
// address pair on it, owned by one tester node (usr_data).
#include <cstdint>

struct list;
struct rtu_module;
struct diag_channel;

struct diag_logical_channel {
    int fd;                 // the socket, -1 when none
    int tx_fd;              // while a message is on the bus: a copy of fd watched for writability
    bool tx_watched;
    void *par;              // its parameters (isotp_logical_channel_par for ISO-TP)
    int par_len;
    diag_channel *channel;
    void *usr_data;         // the tester node that owns it
};

struct diag_channel_ops {
    int (*init)(diag_channel *channel, const void *par, int par_len);
    diag_logical_channel *(*create)(diag_channel *channel, const void *par, int par_len);
    void (*destroy)(diag_channel *channel);
    int (*set_par)(diag_logical_channel *conn, const void *par, int par_len);
    int (*send_data)(diag_logical_channel *conn, const uint8_t *data, int len, int functional);
    // closes one connection (stops watching, closes the socket, frees it)
    void (*release)(diag_logical_channel *conn);
};

struct diag_channel {
    char *name;
    void *def_par;          // the type's channel defaults
    int par_len;
    list *logical_channels;
    const diag_channel_ops *ops;
    void *usr_data;         // the module
};

struct diag_channel_conf {
    char *name;
    void *par;
    int par_len;
};

// Defaults of an ISO-TP channel (12 bytes as configured).
struct isotp_channel_par {
    int fd;
    int can_index;
    uint8_t bs;
    uint8_t stmin;
    uint8_t txpad;
    uint8_t pad_;
};

constexpr int DIAG_SEND_IN_PROGRESS = 1;
// The most bytes of a single frame (classic CAN, normal addressing): all a
// functional request may have.
constexpr int ISOTP_SF_MAX = 7;

enum {
    ISOTP_PAR_BS = 0x1,
    ISOTP_PAR_STMIN = 0x2,
    ISOTP_PAR_TXPAD = 0x4,
};

// One ISO-TP connection (16 bytes).
struct isotp_logical_channel_par {
    uint32_t flag;
    uint8_t bs;
    uint8_t stmin;
    uint8_t txpad;
    uint8_t pad_;
    uint32_t rxid;
    uint32_t txid;
};

// Opens an ISO-TP connection's socket (non-blocking, options set): the
// descriptor, or -1. Fuzzing and tests put a socket pair in the kernel's
// place; none restores the real one.
typedef int (*channel_isotp_opener)(int can_index, const isotp_logical_channel_par *par);
void channel_set_isotp_opener(channel_isotp_opener open);

// The interface index of CAN channel 2 (MCU2's), 0 until its status came.
extern uint32_t inner_can_ifindex;

// MCU2 routes every request of an "ext_isotp" connection onto the vehicle's
// bus (a physical one once announced on MCU2's own link): the configured
// tester node of this name is that MCU2.
constexpr char EXT_ISOTP_ROUTER[] = "MCU2";
// Whether a connection's requests need MCU2 to route them (its channel is
// "ext_isotp").
bool channel_routed(const diag_logical_channel *conn);

// Adds a channel type by name (the two ISO-TP types are built in); for tests
// of the tester over a transport of their own. 0, -1 when full.
int channel_register_type(const char *name, const diag_channel_ops *ops);

int channel_init(const diag_channel_conf *conf, rtu_module *module);
// Destroys every channel and its connections.
void channel_destroy();
diag_logical_channel *channel_create_logical_conn(const char *name, const void *par, int par_len);
int channel_set_conn_par(diag_logical_channel *conn, const void *par, int par_len);
// 0 when the message is sent whole, DIAG_SEND_IN_PROGRESS when it is still
// going out (the channel calls tester_transmit_done when it is), -1 on failure.
int channel_send_data(diag_logical_channel *conn, const uint8_t *data, int len, int functional);
void channel_release_logical_conn(diag_logical_channel *conn);
// The channel of that name, or none.
diag_channel *channel_find(const char *name);
