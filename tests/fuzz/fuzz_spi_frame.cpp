// Fuzz target: the SPI link's checks, answers and fan-out on one read's
// bytes (any length up to the receive buffer: batches of 128-byte frames
// with tails). Answers go to /dev/null; the drain reads an empty file; two
// consumer pipes of channels 1 and 2 take the records and are emptied
// after each input, one of them only now and then so that it runs full.
#include <fcntl.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"
#include "base/sysbuf.h"
#include "runtime/rtu.h"
#include "vehicle/spi/vyk_spi.h"

namespace {

proc_spi *link_proc;
int pipes[2];
unsigned inputs;

void setup()
{
    sysbuf_init();
    log_init_path("/nonexistent", "FUZZ", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    proc_module_vyk_spi_register();
    link_proc = static_cast<proc_spi *>(proc_create("vyk-spi"));
    if (!link_proc)
        abort();
    link_proc->spi_rx_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    link_proc->spi_rsp_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pipes[0] = can_dev_spi_open(1);
    pipes[1] = can_dev_spi_open(2);
    if (pipes[0] < 0 || pipes[1] < 0)
        abort();
}

void drain(int fd)
{
    struct can_frame f;
    struct timeval tv;
    while (can_dev_spi_recv_withtime(fd, &tv, &f) == 0)
        if (f.can_dlc != 8 || tv.tv_usec < 0 || tv.tv_usec >= 1000000)
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!link_proc)
        setup();
    if (size > SPI_RX_BUF_LEN)
        size = SPI_RX_BUF_LEN;
    spi_rx_batch(link_proc, data, size);
    drain(pipes[0]);
    if (++inputs % 64 == 0)
        drain(pipes[1]);
    return 0;
}
