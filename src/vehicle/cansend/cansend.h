#pragma once
// The CAN send proc "proc-can-send": configured sequences of CAN frames put
// on the box's CAN channels when a decoded signal meets a group's condition
// (on the rising edge), or while the remote torque-limit command is on.
// The send file is "<configuration directory><funcid>-can-out.xml".
#include <linux/can.h>

#include <cstdint>
#include <vector>

#include "runtime/rtu.h"

struct hashlist;
struct list;
struct node;
struct octstr;
struct timer;

// The proc's own records. Namespaced: the capture proc has a can_channel of
// its own, and the socket layer's can_send is a function.
namespace cansend {

struct can_channel {
    int ifindex;
    int channel;
    int sock;  // -1 when none
};

struct equation_info {
    octstr *type;
    double val1;
    double val2;  // "change" keeps the previous value in val1
    struct {
        unsigned invert : 1;
        unsigned received : 1;
    } f;
};

// 1 when the condition holds for the value.
typedef int (*equation_handler)(equation_info *eq, double value);

struct can_send {
    int channel;
    int interval;  // milliseconds, at least 10
    struct can_frame frame;
};

struct send_group {
    list *send_list;          // can_send, in file order
    int times;                // rounds; 0 is endless
    int cur_times;
    struct timer *timer;      // one-shot send timer
    ::node *node;             // frame to send next; none while idle
    equation_info eq;
    equation_handler eq_handler;  // none for remote-command groups
    int last_eq_result;
    hashlist *channel_list;   // the proc's
    void *remote_cmd;         // not used
};

// The condition test of a type name (any letter case); null when unknown.
equation_handler equation_handler_of(const char *type);

}  // namespace cansend

struct proc_can_send : proc {
    octstr *funcid;
    hashlist *signal_list;   // signal name or "remote-cmd" -> list of send_group
    hashlist *channel_list;  // channel number -> cansend::can_channel
    struct timer *timer;     // one-shot socket reopen timer
    int powermode;
};

void proc_module_can_send_register();

// Reads a send file into p->signal_list (which must exist): 0, or -1 when
// the file cannot be read. Groups after a bad one are not read. Also for
// tests and the fuzz target (p needs a name; no timers are made when p has
// no loop).
int can_send_read_file(proc_can_send *p, const char *file);
// Frees every group of p->signal_list.
void can_send_free_groups(proc_can_send *p);
// The identifiers (can_frame form) that the groups loaded by every proc
// send; from any loop.
std::vector<uint32_t> can_send_frame_ids();

// The socket calls, replaceable by in-process tests (null: the socket
// layer's).
struct can_send_io {
    int (*open)(int ifindex);
    int (*send)(int sock, const struct can_frame *frame);
    void (*close)(int sock);
};
void can_send_set_io(const can_send_io *io);
