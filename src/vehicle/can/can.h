#pragma once
// The CAN socket layer: the program's only door to SocketCAN. Plain
// functions that open and configure raw CAN, J1939 and ISO-TP sockets and
// send and receive on them with receive time stamps. No state of its own:
// every function works on the descriptor it is given and logs its failures
// itself (level error). Descriptor 0 is a valid socket; "no socket" is -1.
//
// Results: a descriptor, a count or 0 on success, -1 on failure; the
// receive functions return what the system call returned.
#include <cstdint>
#include <linux/can.h>
#include <linux/can/isotp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/can_data.h"
#include "platform/j1939.h"

struct octstr;

// The largest J1939 transport-protocol message.
constexpr int J1939_MAX_DATA = 1785;
// The PDU formats the kernel's J1939 stack sends from a socket's address for
// a message longer than one frame, and answers a peer's transfer to it with:
// the (extended) transport protocol's connection management and data.
constexpr uint8_t J1939_TP_PF[] = {0xEC, 0xEB, 0xC8, 0xC7};
// The largest ISO-TP message this layer receives.
constexpr int CAN_TP_MAX_RECV = 4096;
// The most raw filters one socket takes.
constexpr int CAN_MAX_FILTERS = 256;

// An ISO-TP address pair: the identifier received on and the one sent on.
struct tp {
    uint32_t rx_id;
    uint32_t tx_id;
};

// A J1939 socket address: the source when binding, the destination when
// connecting.
struct j1939_hdr {
    uint64_t name;
    uint32_t pgn;
    uint8_t addr;
};

// One received J1939 message.
struct j1939 {
    uint64_t dst_name;  // destination name, when the kernel reports one
    uint8_t dst_addr;
    uint32_t src_pgn;
    uint8_t src_addr;
    uint8_t src_prio;
    int32_t len;        // bytes received
    uint8_t data[J1939_MAX_DATA];
};

// ---------------------------------------------------------------- raw CAN

// A blocking raw socket bound to the interface index that receives nothing
// until a filter is set.
int can_raw_open(int ifindex);
// Installs up to CAN_MAX_FILTERS filters; nfilter 0 with null filters
// installs the empty filter. Refused (nothing logged, filters unchanged) for
// a negative socket, null filters with a count, filters with count 0, or
// more than CAN_MAX_FILTERS.
int can_set_filter(int sock, int nfilter, const struct can_filter *filters);
// Sets the error-frame class mask (CAN_ERR_* bits).
int can_set_err_filter(int sock, uint32_t err_mask);
// One filter that passes every frame.
int can_set_recv_all(int sock);
// Reads one frame: the read's byte count (-1 for a null frame).
int can_recv(int sock, struct can_frame *frame);
// Writes one frame: 0, or -1. No retry.
int can_send(int sock, const struct can_frame *frame);

// ------------------------------------------------------- receive time stamps

int can_set_time_stamp(int sock, int on);
int j1939_set_time_stamp(int sock, int on);
// One recvmsg into buf with the receive time into *tv (when tv is given and a
// time stamp arrived; left unchanged otherwise); name / *namelen receive the
// source address when given. The recvmsg result.
int can_recv_with_time(int sock, void *buf, int len, void *name, socklen_t *namelen,
                       struct timeval *tv);

// ------------------------------------------------------------------ J1939

// A J1939 socket on the interface, bound to the source (none: name 0, no
// PGN, no address) and connected to the destination when one is given,
// blocking or not. It receives nothing until j1939_set_filter.
int j1939_open(int ifindex, const struct j1939_hdr *j1939_src, const struct j1939_hdr *j1939_dst,
               int block);
// Replaces the receive filters (nfilters records).
int j1939_set_filter(int sock, const struct j1939_filter *filters, int nfilters);
// Send priority 0 to 8; the kernel has the last word.
int j1939_set_priority(int sock, int priority);
// Receives one message with its source, PGN, destination, priority and
// receive time (tv must be given). ifindex is not used. The recvmsg result.
int j1939_recv_with_time(int sock, int ifindex, struct timeval *tv, struct j1939 *j1939);

// ----------------------------------------------------------------- ISO-TP

// An ISO-TP socket for the pair tp: receive flow control BS 0, STmin 2,
// WFTmax 0; transmit padding with 0x00 (receive padding byte 0xCC); receive
// time stamps when ts is non-zero. fcopts is not consulted.
int can_isotp_open(int ifindex, const struct tp *tp, const struct can_isotp_fc_options *fcopts,
                   int ts);
// Sends one message (repeated on EINTR only): the send result.
int can_tp_send(int sock, const void *data, int length);
// Receives one message of at most CAN_TP_MAX_RECV bytes as a new byte string
// (the caller destroys it), or null when the receive failed. A receive of 0
// bytes gives an empty string.
octstr *can_tp_recv_with_time(int sock, struct timeval *tv);

// The ISO-TP options of an open socket, for callers that need others than
// the ones can_isotp_open sets: general options and transmit STmin (ns).
// A kernel that takes options only before binding gets the socket made
// again under the same descriptor with all its settings: set options before
// the socket is watched by a loop.
int can_isotp_get_opts(int sock, struct can_isotp_options *opts);
int can_isotp_set_opts(int sock, const struct can_isotp_options *opts);
int can_isotp_get_tx_stmin(int sock, uint32_t *stmin_ns);
int can_isotp_set_tx_stmin(int sock, uint32_t stmin_ns);
