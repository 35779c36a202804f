#pragma once
// What the CAN socket files share and nobody else uses. The callers log the
// failures themselves so that each log line keeps its own file and text.
#include <cstddef>
#include <linux/can.h>
#include <sys/socket.h>
#include <sys/uio.h>

// A zeroed CAN address on the interface index.
void can_sockaddr_init(struct sockaddr_can *addr, int ifindex);

// One message of one buffer with its control messages.
struct can_rx_msg {
    struct iovec iov;
    struct msghdr msg;
};

// Sets m up for buf/len, the source address name/namelen (no address when
// namelen is 0) and the control buffer, then receives once with errno
// cleared first. recvmsg's result; -1 with errno EMSGSIZE for a message
// longer than buf, which is not handed on as a short one.
int can_recvmsg(int sock, struct can_rx_msg *m, void *buf, size_t len, void *name,
                socklen_t namelen, void *ctrl, size_t ctrllen);
