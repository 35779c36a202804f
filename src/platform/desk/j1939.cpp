// A stock kernel's J1939 (the test box): the same level, protocol and
// control messages, but its filter record has the PGN before the address,
// the send priority is option 3, and a socket takes part in broadcasts
// (connecting or sending to address 0xFF, receiving broadcasts while bound
// to an address) only with SO_BROADCAST. It also sends the PGN given at
// connect, where the box's kernel sends the one the socket is bound to.
#include <cerrno>
#include <cstddef>
#include <linux/can.h>
#include <memory>
#include <new>
#include <sys/socket.h>

#include "platform/j1939.h"

// The kernel header names its record j1939_filter too; keep it apart.
namespace mainline {
#include <linux/can/j1939.h>
}

static_assert(SOL_CAN_J1939 == J1939_SOL, "J1939 socket level");
static_assert(CAN_J1939 == J1939_PROTO, "J1939 protocol number");
static_assert(J1939_NO_PGN == J1939_PGN_NONE && J1939_NO_ADDR == J1939_ADDR_NONE,
              "J1939 none values");

int j1939_sockopt_prepare(int sock)
{
    int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
}

uint32_t j1939_connect_pgn(uint32_t bound_pgn, uint32_t dst_pgn)
{
    return bound_pgn <= J1939_PGN_MAX ? bound_pgn : dst_pgn;
}

int j1939_sockopt_filter(int sock, const j1939_filter *filters, int n)
{
    if (n <= 0 || !filters)
        return setsockopt(sock, SOL_CAN_J1939, mainline::SO_J1939_FILTER, nullptr, 0);
    // Most sockets carry a handful of filters; the kernel decides on counts.
    constexpr int ON_STACK = 32;
    mainline::j1939_filter local[ON_STACK];
    std::unique_ptr<mainline::j1939_filter[]> heap;
    mainline::j1939_filter *out = local;
    if (n > ON_STACK) {
        heap.reset(new (std::nothrow) mainline::j1939_filter[static_cast<size_t>(n)]);
        if (!heap) {
            errno = ENOMEM;
            return -1;
        }
        out = heap.get();
    }
    for (int i = 0; i < n; i++) {
        out[i] = mainline::j1939_filter{};
        out[i].name = filters[i].name;
        out[i].name_mask = filters[i].name_mask;
        out[i].pgn = filters[i].pgn;
        out[i].pgn_mask = filters[i].pgn_mask;
        out[i].addr = filters[i].addr;
        out[i].addr_mask = filters[i].addr_mask;
    }
    return setsockopt(sock, SOL_CAN_J1939, mainline::SO_J1939_FILTER, out,
                      static_cast<socklen_t>(static_cast<size_t>(n) * sizeof(*out)));
}

int j1939_sockopt_send_prio(int sock, int priority)
{
    return setsockopt(sock, SOL_CAN_J1939, mainline::SO_J1939_SEND_PRIO, &priority,
                      sizeof(priority));
}

j1939_cmsg_kind j1939_cmsg_type(int type)
{
    switch (type) {
    case mainline::SCM_J1939_DEST_ADDR:
        return J1939_CMSG_DEST_ADDR;
    case mainline::SCM_J1939_DEST_NAME:
        return J1939_CMSG_DEST_NAME;
    case mainline::SCM_J1939_PRIO:
        return J1939_CMSG_PRIO;
    default:
        return J1939_CMSG_OTHER;
    }
}
