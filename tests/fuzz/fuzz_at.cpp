// Fuzz target: the modem's AT line reader and its result and SMS handlers,
// fed arbitrary bytes as the module's output through a socket pair.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/octstr.h"
#include "vehicle/modem/rild.h"
#include "../vehicle/rild_free.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    // A call's 200 ms before its hang-up would hold every input with "RING"
    // in it (five a second): the hang-up is what is fuzzed, not the wait.
    rild_set_ring_wait_ms(0);
    // What fits the socket's buffer at once, so that writing never blocks.
    if (size > 60000)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    size_t off = 0;
    while (off < size) {
        ssize_t w = write(sv[1], data + off, size - off);
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
    shutdown(sv[1], SHUT_WR);
    // What the reader sends back is never read: it must not block on it.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);

    auto *p = new proc_rild{};
    p->fd = sv[0];
    rild_msg_init(&p->msg);
    rild_pwr_init(&p->pwr);
    // SMS commands run for this sender, except those that would run the
    // machine's commands ("vpn on" sets the clock and starts a VPN, "vpn off"
    // stops it): with "vpn" anywhere in the input no sender is listed.
    std::string text(reinterpret_cast<const char *>(data), size);
    p->sms_senders = octstr_str_create(text.find("vpn") == std::string::npos ? "+1,10086" : "");
    for (int i = 0; i < 100000; i++) {
        if (rild_huawei_msg_proc(p) == AT_ERR_CLOSED)
            break;
    }
    close(sv[0]);
    close(sv[1]);
    rild_test_free(p);
    return 0;
}
