#pragma once
// Helpers of the vehicle signal tests: the runtime helpers, a recorder proc
// for the signal events, files in the test's directory, SPI frames.
#include <sys/time.h>
#include <cstdint>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"

struct sig_rec {
    int id;
    std::string name;     // signal name, or the APPSTATUS id
    int st;
    double value;
    uint32_t orig;
    timeval tv;
    uint32_t chan;
    uint32_t can_id;
    std::string data;
    bool src_none;
};

// Proc "rec" in the loop (state SYS_STATE_PREPARE or later), recording
// EVENT_PROC_CAN_SIGNAL, EVENT_PROC_CAN_DATA,
// EVENT_PROC_CANSIG_LAW_SIGNAL and EVENT_APP_APPSTATUS. Before the loops run.
void sig_recorder_create(const char *loop);
std::vector<sig_rec> sig_take();
std::vector<sig_rec> sig_peek();

// Writes text to rt_dir() + name; the path.
std::string sig_write_file(const std::string &name, const std::string &text);
// The sample schema copied into rt_dir().
void sig_install_schema();

// ---- SPI frames as MCU2 sends them
struct spi_record {
    unsigned type;   // 5 or 10
    unsigned chan;
    uint32_t id;
    uint8_t data[8];
    uint32_t sec;
    uint32_t ms;
};
// A data frame: type 8, rsp 0, code; len defaults to 21 per record.
std::string spi_frame(unsigned code, const std::vector<spi_record> &recs, int len = -1,
                      unsigned type = 8, unsigned rsp = 0, unsigned l3type = 0);
// The 128-byte answer the box gives.
std::string spi_answer(unsigned type, unsigned rsp, unsigned code);

// The receive device's stand-in: a file in rt_dir(), fds[0] read by the SPI
// link, fds[1] appended by the test. Like the box's device, a read returns
// at once, 0 when nothing is queued. Appends must not race the link's reads:
// once the loops run, append on the link's loop (spi_standin_feed).
void spi_standin_open(const char *name, int fds[2]);
void spi_standin_feed(int fds[2], const std::string &bytes, rtu_loop *loop = nullptr);
// Bytes appended but not read yet.
size_t spi_standin_queued(int fds[2]);

// Pool buffers in use now, over every size class.
long pool_in_use();
