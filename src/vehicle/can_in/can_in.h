#pragma once
// The CAN capture proc "proc-can-in": while power mode is on, a pipe of the
// SPI CAN transport per channel its capture file knows; every frame through
// its CAN signal filter; decoded signals out as EVENT_PROC_CAN_SIGNAL (when
// "signal-post" is "true"), passing frames as EVENT_PROC_CAN_DATA. It shares
// the transport's pipe lists, so it must run in the SPI link proc's loop.
#include <sys/time.h>

#include "runtime/rtu.h"

struct can_msg_filter;
struct hashlist;
struct octstr;
struct timer;

struct can_channel {
    int ifindex;
    int channel;
    int sock;     // pipe descriptor, -1 when none
    int status;   // 1 once the channel is wanted
};

struct proc_can_in : proc {
    octstr *funcid;
    int signal_post;
    can_msg_filter *can_filter;
    struct timeval tv;
    hashlist *sock_list;      // pipe descriptor -> can_channel
    hashlist *channel_list;   // channel number -> can_channel
    struct timer *timer;      // one-shot reopen timer
    struct {
        unsigned idle : 1;
    } f;
    int powermode;
};

void proc_module_can_in_register();

// What EVENT_APP_POWERMODE does (also for tests).
void can_in_powermode(proc_can_in *c, int on);
// One record of a channel's pipe through the filter into the events (the
// pipe's watcher; also for the benchmark).
int can_in_pipe_readable(int fd, proc *p);
