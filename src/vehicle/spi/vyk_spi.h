#pragma once
// The SPI CAN transport: MCU2 forwards the vehicle's CAN traffic as 128-byte
// SPI frames on "/dev/spidev1.0"; the SPI link proc checks each read's
// frames, answers the batch on "/dev/spidev0.0" and writes every CAN record
// into the pipes its consumers opened for the record's channel.
//
// The pipe functions and the proc share the per-channel lists without a
// lock: call them on the SPI link proc's loop only.
#include <linux/can.h>
#include <sys/time.h>
#include <cstddef>
#include <cstdint>

#include "runtime/rtu.h"

struct hashlist;
struct octstr;
struct timer;

#define SPI_FRAME_LEN 128
#define SPI_RX_BUF_LEN 4096
#define SPI_L3_MAX_LEN 120
#define SPI_L4_REC_LEN 21
// Channel numbers a record can carry (4 bits); only 1 to 4 have pipes.
#define SPI_CHANNELS 16
#define SPI_PIPE_CHANNELS 5

// Layer-2 frame types and the negative acknowledgement's codes.
enum {
    SPI_L2_TYPE_DATA = 8,
    SPI_L2_TYPE_ACK = 9,
    SPI_L2_TYPE_NACK = 10,
};
enum {
    SPI_ERR_L3_LEN = 1,
    SPI_ERR_CRC = 2,
    SPI_ERR_TYPE = 17,
};

// One consumer pipe of a channel.
struct can_fd_s {
    int channel;
    int rd_fd;
    int wr_fd;
};

// The record written into a pipe: the CAN frame and MCU2's time stamp.
struct can_dev_pkt_s {
    struct can_frame frame;
    struct {
        int32_t tv_sec;
        int32_t tv_usec;
    } tm;
};
static_assert(sizeof(can_dev_pkt_s) == 24, "the pipe record is 24 bytes");

struct proc_spi : proc {
    timer *spi_rx_timer;
    timer *spi_rx_counter_timer;
    octstr *funcid;
    hashlist *raw_fds[SPI_PIPE_CHANNELS];   // read descriptor -> can_fd_s; none for 0
    uint8_t spi_rx_buf[SPI_RX_BUF_LEN];
    uint8_t spi_ack_buf[SPI_FRAME_LEN];
    uint8_t spi_nack_buf[SPI_FRAME_LEN];
    int rx_begine;
    unsigned crc_count;
    int spi_rsp_fd;
    int spi_rx_fd;
    unsigned rx_count[SPI_CHANNELS];
};

// The one SPI link proc, set when it is created; none before.
extern proc_spi *s_spi_ind;

void proc_module_vyk_spi_register();

// A pipe for channel chan (1 to 4): its read descriptor, or -1.
int can_dev_spi_open(int chan);
void can_dev_spi_close(int fd);
// One record of a pipe: 0, or -1 (no frame, a failed or short read).
int can_dev_spi_recv_withtime(int fd, struct timeval *tv, struct can_frame *frame);
// A close-on-exec duplicate of the receive (0) or response (1) descriptor.
int spi_eol_open(int flag);

// --- the proc's steps, also for tests, the fuzz target and the benchmark
// One read of the receive device and its batch (without re-arming).
void spi_rx_poll(proc_spi *s);
// The checks, fan-out and answer of one read's bytes.
void spi_rx_batch(proc_spi *s, const uint8_t *buf, size_t len);
// The proc's timers and its subscription, once the devices are open.
int proc_spi_setup(proc_spi *s);
// What EVENT_APP_DEV_CTRL for DEV_CAN does.
void spi_rx_ctrl(proc_spi *s, int on);
