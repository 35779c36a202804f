#pragma once
// The CAN signal filter: a signal definition file read into channels,
// messages, signals and conditions; then, frame by frame, every configured
// signal of a message is decoded and handed to a callback, and the frame is
// judged by its message's conditions and sampling or the channel's
// capture-all flag. No lock: one owner.
#include <linux/can.h>
#include <cstdint>

struct hashlist;
struct list;
struct octstr;
struct proc;

typedef void (*signal_func)(proc *p, octstr *name, uint32_t raw, double value);

enum can_sample_type {
    SAMPLE_TYPE_NONE = 0,
    SAMPLE_TYPE_NORMAL = 1,
    SAMPLE_TYPE_PERIOD = 2,
    SAMPLE_TYPE_ONCHANGE = 3,
};

enum equation_type {
    CALCULATE_TYPE_NONE = 0,
    CALCULATE_TYPE_BETWEEN = 1,
    CALCULATE_TYPE_LEFT = 2,
    CALCULATE_TYPE_RIGHT = 3,
    CALCULATE_TYPE_CHANGE = 4,
    CALCULATE_TYPE_EQUAL = 5,
};

struct can_filter_signal {
    octstr *name;
    int startbit;
    int bitlen;
    double offset;
    double factor;
    int sign;
    uint64_t mask;
    uint64_t shift;
    double value;
    int valid;
    signal_func handler;
    proc *p;
};

struct can_filter_equation;
typedef bool (*equation_func)(can_filter_equation *eq);

struct can_filter_equation {
    octstr *sig_name;
    can_filter_signal *signal;
    equation_type type;
    double val1;
    double val2;
    struct {
        unsigned invert : 1;
        unsigned received : 1;
    } f;
    equation_func filter;
};

struct can_filter_condition {
    list *equations;
};

struct can_filter_message {
    uint32_t id;
    list *signals;
    list *conditions;
    can_sample_type sample_type;
    int msg_period;
    uint64_t msg_timestamp;
    uint64_t last_val;
    int received;
    uint64_t sig_timestamp;
    int signal_period;
};

struct can_filter_channel {
    hashlist *messages;
    int msg_num;
    int channel;
    int captureall;
};

struct can_msg_filter {
    hashlist *channels;
    hashlist *signals;
    signal_func sig_handler;
    proc *p;
    int order;
    void *priv;
};

// Null when the file cannot be parsed or fails confpath +
// "can_filter_config.xsd". handler may be none: values are still decoded.
can_msg_filter *can_filter_create(const char *path, signal_func handler, proc *p);
bool can_filter_process(can_msg_filter *filter, int chan, const struct can_frame *frame);
void can_filter_destroy(can_msg_filter *filter);

// The filter's channel of that index, or none.
can_filter_channel *can_filter_get_channel(can_msg_filter *filter, int chan);

// The millisecond clock the filter reads (time_get_msec unless a test sets
// another; null restores it).
void can_filter_set_clock(uint64_t (*clock)());
