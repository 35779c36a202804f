#pragma once
// The J1939 socket family as the CAN layer sees it. The box's kernel and a
// stock kernel share the socket level, the protocol and the socket address,
// but not every option number nor the filter record's layout: the program
// always speaks the box's record below, and the variant's own file maps it
// to the kernel the program is built for.
#include <cstdint>

// Protocol number of PF_CAN for J1939 sockets and their socket level.
constexpr int J1939_PROTO = 7;
constexpr int J1939_SOL = 107;

// "None" values of the socket address.
constexpr uint32_t J1939_PGN_NONE = 0x40000;
constexpr uint8_t J1939_ADDR_NONE = 0xFF;
constexpr uint64_t J1939_NAME_NONE = 0;

// One receive filter, in the box kernel's layout (address before PGN).
// A message passes when (field & mask) == (filter field & mask) for all three.
struct j1939_filter {
    uint64_t name;
    uint64_t name_mask;
    uint8_t addr;
    uint8_t addr_mask;
    uint32_t pgn;
    uint32_t pgn_mask;
};
static_assert(sizeof(j1939_filter) == 32, "the box kernel takes 32-byte filter records");

// What a received control message at level J1939_SOL carries.
enum j1939_cmsg_kind {
    J1939_CMSG_OTHER = 0,
    J1939_CMSG_DEST_ADDR = 1,  // one byte: the destination address
    J1939_CMSG_DEST_NAME = 2,  // eight bytes: the destination name
    J1939_CMSG_PRIO = 3,       // one byte: the priority
};

// Makes a new J1939 socket behave as the box kernel's do: it may be
// connected or send to the broadcast address and receives broadcasts while
// bound to an address of its own. 0, or -1 with errno.
int j1939_sockopt_prepare(int sock);
// The PGN to connect a socket with that is bound to bound_pgn (may be
// J1939_PGN_NONE) and connected to a destination with dst_pgn. On the box's
// kernel the PGN a socket is bound to is the one it sends, whatever the
// destination's; a stock kernel sends the connected PGN.
uint32_t j1939_connect_pgn(uint32_t bound_pgn, uint32_t dst_pgn);
// Replaces the socket's receive filters (n records; n 0 with null removes
// them). setsockopt's result: 0, or -1 with errno.
int j1939_sockopt_filter(int sock, const j1939_filter *filters, int n);
// Sets the send priority; the kernel judges the value. 0, or -1 with errno.
int j1939_sockopt_send_prio(int sock, int priority);
// The kind of a control message of type type at level J1939_SOL.
j1939_cmsg_kind j1939_cmsg_type(int type);
