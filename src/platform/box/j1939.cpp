// The box kernel's J1939 numbers: the filter record is its own, priority is
// option 4.
#include <cstddef>
#include <sys/socket.h>

#include "platform/j1939.h"

namespace {
// Carries the program's J1939 socket calls to the box kernel under its own option numbers, and
// maps the control message types it delivers back to j1939_cmsg_kind values.
constexpr int BOX_SO_J1939_FILTER = 1;
constexpr int BOX_SO_J1939_SEND_PRIO = 4;
constexpr int BOX_SCM_J1939_DEST_ADDR = 1;
constexpr int BOX_SCM_J1939_DEST_NAME = 2;
constexpr int BOX_SCM_J1939_PRIO = 3;
} // namespace

int j1939_sockopt_prepare(int sock)
{
    // The box kernel takes broadcasts as they are.
    (void)sock;
    return 0;
}

uint32_t j1939_connect_pgn(uint32_t bound_pgn, uint32_t dst_pgn)
{
    (void)bound_pgn;
    return dst_pgn;
}

int j1939_sockopt_filter(int sock, const j1939_filter *filters, int n)
{
    // A count of zero or less passes a null pointer and length 0, whatever filters holds.
    // Otherwise the records go to the kernel unconverted, so j1939_filter must keep the layout
    // this kernel reads.
    socklen_t len = n > 0 ? static_cast<socklen_t>(static_cast<size_t>(n) * sizeof(*filters)) : 0;
    return setsockopt(sock, J1939_SOL, BOX_SO_J1939_FILTER, n > 0 ? filters : nullptr, len);
}

int j1939_sockopt_send_prio(int sock, int priority)
{
    return setsockopt(sock, J1939_SOL, BOX_SO_J1939_SEND_PRIO, &priority, sizeof(priority));
}

j1939_cmsg_kind j1939_cmsg_type(int type)
{
    switch (type) {
    case BOX_SCM_J1939_DEST_ADDR:
        return J1939_CMSG_DEST_ADDR;
    case BOX_SCM_J1939_DEST_NAME:
        return J1939_CMSG_DEST_NAME;
    case BOX_SCM_J1939_PRIO:
        return J1939_CMSG_PRIO;
    default:
        return J1939_CMSG_OTHER;
    }
}
