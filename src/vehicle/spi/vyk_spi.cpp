// The SPI link proc "proc-vyk-spi" and the pipe functions of its consumers.
#include "vehicle/spi/vyk_spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"

// Set when the proc is created and used by the pipe functions, which have no proc argument; while
// it is null they fail through no_link.
proc_spi *s_spi_ind = nullptr;

namespace {

// Answers go out on one device, opened write-only, and data frames come in on the other, opened
// read-only.
const char spi_rsp_dev[] = "/dev/spidev0.0";
const char spi_rx_dev[] = "/dev/spidev1.0";
const uint8_t spi_mode = SPI_MODE_1;
const uint8_t spi_bits = 32;
const uint32_t spi_speed = 10000000;
const int spi_rx_period_ms = 10;

const char *pname(proc *p)
{
    return octstr_get_cstr(p->name);
}

// Joins the bytes one by one, lowest first, so neither alignment nor the host's byte order
// matters: E8 03 00 00 gives 1000.
uint32_t get_le32(const uint8_t *b)
{
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// The inverted byte sum, cut to 16 bits: bytes 01 and 02 add up to 3 and give 0xFFFC.
uint16_t checksum(const uint8_t *b, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += b[i];
    return static_cast<uint16_t>(~sum);
}

// Packs type into bits 0-3, rsp into bits 8-19 and code into bits 20-31, the layout spi_rx_batch
// decodes. With rsp 0x123 and code 0x456 the word is 0x45612300 plus the type, sent low byte
// first. The checksum covers just these four header bytes.
void build_answer(uint8_t *frame, unsigned type, unsigned rsp, unsigned code)
{
    memset(frame, 0, SPI_FRAME_LEN);
    uint32_t hdr = (type & 0xF) | (rsp & 0xFFF) << 8 | (code & 0xFFF) << 20;
    for (int i = 0; i < 4; i++)
        frame[i] = static_cast<uint8_t>(hdr >> (8 * i));
    uint16_t sum = checksum(frame, 4);
    frame[4] = static_cast<uint8_t>(sum);
    frame[5] = static_cast<uint8_t>(sum >> 8);
}

bool no_link(const char *what)
{
    if (s_spi_ind)
        return false;
    log_error("%s: no spi link proc", what);
    return true;
}

// Opens a device with the link's settings; the descriptor or -1.
int spi_dev_open(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        log_error("open fail");
        return -1;
    }
    uint8_t mode = spi_mode, bits = spi_bits;
    uint32_t speed = spi_speed;
    // Each setting is written and then read back; the first ioctl to fail picks the message and
    // skips the remaining settings.
    const char *fail = nullptr;
    if (ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0 || ioctl(fd, SPI_IOC_RD_MODE, &mode) < 0)
        fail = "can't set spi write mode";
    else if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
             ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0)
        fail = "can't set bits per word";
    else if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0 ||
             ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0)
        fail = "can't set max speed hz";
    if (fail) {
        log_error("%s", fail);
        close(fd);
        return -1;
    }
    return fd;
}

void send_frame(proc_spi *s, const uint8_t *frame)
{
    // A descriptor that is not open counts as a failed write, and so does a short one. The failure
    // is logged and the answer is not repeated.
    ssize_t w = s->spi_rsp_fd >= 0 ? write(s->spi_rsp_fd, frame, SPI_FRAME_LEN) : -1;
    if (w < SPI_FRAME_LEN)
        log_error("send_ack_frame failed");
}

// Drops what MCU2 has queued behind a bad frame, then answers it.
void send_nack(proc_spi *s, unsigned code)
{
    // These reads overwrite spi_rx_buf, which holds the batch being parsed when it came from
    // spi_rx_poll. Callers must therefore return right after a NACK and not touch the frame again.
    for (int i = 0; i < 4; i++) {
        ssize_t n = read(s->spi_rx_fd, s->spi_rx_buf, sizeof s->spi_rx_buf);
        if (n <= 0)
            break;
    }
    build_answer(s->spi_nack_buf, SPI_L2_TYPE_NACK, static_cast<unsigned>(s->rx_begine), code);
    send_frame(s, s->spi_nack_buf);
}

// Writes one record to every pipe of its channel; a full pipe misses it,
// the others still get it.
void fan_out(proc_spi *s, const uint8_t *rec)
{
    // The upper half of the first byte is the channel and the lower half the record type, so 0x25
    // is channel 2, type 5. The count includes records that no pipe is waiting for.
    unsigned chan = rec[0] >> 4;
    s->rx_count[chan]++;
    if (chan < 1 || chan >= SPI_PIPE_CHANNELS || !s->raw_fds[chan] || !s->raw_fds[chan]->n)
        return;
    can_dev_pkt_s pkt;
    // Clears padding too, since the whole struct is written to the pipe as raw bytes.
    memset(&pkt, 0, sizeof pkt);
    // The identifier has its high byte first, while both time fields have their low byte first.
    // The record is read up to byte 20: identifier at 1, data at 5, seconds at 13, milliseconds at
    // 17.
    pkt.frame.can_id = static_cast<uint32_t>(rec[1]) << 24 | static_cast<uint32_t>(rec[2]) << 16 |
                       static_cast<uint32_t>(rec[3]) << 8 | rec[4];
    pkt.frame.can_dlc = 8;
    memcpy(pkt.frame.data, rec + 5, 8);
    // Milliseconds of 1000 or more carry into the seconds.
    uint64_t ms = get_le32(rec + 17);
    // For example 10 s and 2500 ms become 12 s and 500000 us. The sum is 64 bits wide so that the
    // carry cannot overflow it.
    uint64_t sec = get_le32(rec + 13) + ms / 1000;
    pkt.tm.tv_sec = static_cast<int32_t>(static_cast<uint32_t>(sec));
    pkt.tm.tv_usec = static_cast<int32_t>((ms % 1000) * 1000);
    for (hashnode *n = s->raw_fds[chan]->n; n; n = static_cast<hashnode *>(n->hh.next)) {
        const can_fd_s *c = static_cast<const can_fd_s *>(n->data);
        // The write ends are non-blocking, so a slow reader cannot hold up the link. A pipe takes
        // a write this small whole or not at all, which keeps readers aligned on packets.
        ssize_t w = write(c->wr_fd, &pkt, sizeof pkt);
        (void)w;
    }
}

void rx_timer_cb(void *data)
{
    proc_spi *s = static_cast<proc_spi *>(data);
    spi_rx_poll(s);
    // Armed again only after the poll, so polls never overlap and the time a poll takes adds to
    // the 10 ms.
    sys_timer_start(s->spi_rx_timer, spi_rx_period_ms);
}

void rx_counter_cb(void *data)
{
    proc_spi *s = static_cast<proc_spi *>(data);
    sys_timer_start(s->spi_rx_counter_timer, 20000);
}

void on_dev_ctrl(event_record_t<EVENT_APP_DEV_CTRL> *e, proc *p)
{
    if (e && e->type == DEV_CAN)
        spi_rx_ctrl(static_cast<proc_spi *>(p), e->on);
}

const xml_proc *funcid_setting(xmlNodePtr node, void *data, void **)
{
    // The pointer is cast back to proc first and only then to the derived type, so any base class
    // offset is applied correctly.
    proc_spi *s = static_cast<proc_spi *>(static_cast<proc *>(data));
    // Frees the earlier value, so a setting given twice keeps the last one.
    octstr_destroy(s->funcid);
    s->funcid = xml_node_text(node);
    return nullptr;
}

const xml_proc spi_settings[] = {{"funcid", funcid_setting}, {nullptr, nullptr}};

const xml_proc *spi_get_xml_procs(proc *)
{
    return spi_settings;
}

int proc_spi_prepare(proc *p)
{
    proc_spi *s = static_cast<proc_spi *>(p);
    s->spi_rsp_fd = spi_dev_open(spi_rsp_dev, O_WRONLY);
    s->spi_rx_fd = spi_dev_open(spi_rx_dev, O_RDONLY);
    if (s->spi_rsp_fd < 0 || s->spi_rx_fd < 0) {
        log_error("proc[%s]: spi init failed!", pname(p));
        return -1;
    }
    // Reception does not begin here; it waits for the event that switches the CAN device on.
    return proc_spi_setup(s);
}

const proc_ops spi_ops = {proc_spi_prepare, nullptr, nullptr, spi_get_xml_procs};

proc *proc_vyk_spi_create()
{
    proc_spi *s = sysbuf_new<proc_spi>();
    s->ops = &spi_ops;
    s->rx_begine = 1;
    // Zero is a valid descriptor, so -1 has to mark a device that is not open.
    s->spi_rsp_fd = -1;
    s->spi_rx_fd = -1;
    // Channel 0 gets no map, so can_dev_spi_open rejects it at the map check although it passes
    // the range check.
    for (int c = 1; c < SPI_PIPE_CHANNELS; c++)
        s->raw_fds[c] = hashlist_create();
    s_spi_ind = s;
    return s;
}

proc_module_info spi_info = {"proc-vyk-spi", proc_vyk_spi_create, nullptr, nullptr};

}  // namespace

void proc_module_vyk_spi_register()
{
    proc_module_register(&spi_info);
}

int proc_spi_setup(proc_spi *s)
{
    s->spi_rx_timer = sys_timer_create(s, s, rx_timer_cb);
    s->spi_rx_counter_timer = sys_timer_create(s, s, rx_counter_cb);
    if (!s->spi_rx_timer || !s->spi_rx_counter_timer)
        return -1;
    proc_event_subscribe<EVENT_APP_DEV_CTRL, on_dev_ctrl>(s);
    return 0;
}

// Switching off stops the polling but leaves devices and pipes open, so readers can still take
// what is already queued.
void spi_rx_ctrl(proc_spi *s, int on)
{
    if (on) {
        sys_timer_start(s->spi_rx_timer, spi_rx_period_ms);
        sys_timer_start(s->spi_rx_counter_timer, 10000);
        log_info("proc[%s]: spi rx start----------------------------------->", pname(s));
    } else {
        sys_timer_stop(s->spi_rx_timer);
        sys_timer_stop(s->spi_rx_counter_timer);
        log_info("proc[%s]: spi rx stop------------------------------------>", pname(s));
    }
}

void spi_rx_poll(proc_spi *s)
{
    ssize_t n = read(s->spi_rx_fd, s->spi_rx_buf, sizeof s->spi_rx_buf);
    if (n < 0) {
        log_error("spi read fail=%s", strerror(errno));
        if (s->spi_rx_fd >= 0)
            close(s->spi_rx_fd);
        // If this fails the descriptor is -1, the next poll's read fails as well, and the open is
        // tried again then.
        s->spi_rx_fd = spi_dev_open(spi_rx_dev, O_RDONLY);
        return;
    }
    if (n < SPI_FRAME_LEN)
        return;
    spi_rx_batch(s, s->spi_rx_buf, static_cast<size_t>(n));
}

// Checks the frames in order and sends at most one answer for the whole batch. The first bad frame
// ends it, but records before that point have already reached their pipes. Trailing bytes short of
// a frame are ignored.
void spi_rx_batch(proc_spi *s, const uint8_t *buf, size_t len)
{
    size_t frames = len / SPI_FRAME_LEN;
    if (!frames)
        return;
    unsigned last_code = 0;
    for (size_t i = 0; i < frames; i++) {
        const uint8_t *f = buf + i * SPI_FRAME_LEN;
        uint32_t hdr = get_le32(f);
        unsigned type = hdr & 0xF, rsp = (hdr >> 8) & 0xFFF, code = (hdr >> 20) & 0xFFF;
        if (type != SPI_L2_TYPE_DATA) {
            log_warning("spi frame l2 type is invalid");
            send_nack(s, SPI_ERR_TYPE);
            return;
        }
        // Ends the batch with neither ACK nor NACK, unlike the other checks.
        if (rsp != 0) {
            log_info("spi frame l2 rsp is invalid");
            return;
        }
        if (f[4] != 0) {
            log_warning("spi frame l3 type is invalid");
            send_nack(s, SPI_ERR_TYPE);
            return;
        }
        unsigned l3len = f[5];
        // Must come before the checksum is read, because the length decides where in the frame it
        // lies.
        if (l3len > SPI_L3_MAX_LEN) {
            log_warning("spi frame l3 len is invalid");
            send_nack(s, SPI_ERR_L3_LEN);
            return;
        }
        // The checksum follows the payload, low byte first: with a length of 42 it covers bytes 0
        // to 47 and sits in 48 and 49.
        uint16_t want = static_cast<uint16_t>(f[6 + l3len] | f[7 + l3len] << 8);
        if (checksum(f, 6 + l3len) != want) {
            // Logs the first failure and then one in a hundred, while the NACK goes out each time.
            if (s->crc_count % 100 == 0)
                log_warning("spi frame crc is invalid");
            s->crc_count++;
            send_nack(s, SPI_ERR_CRC);
            return;
        }
        // Whole records only: leftover bytes are skipped, and a frame of length 0 delivers nothing
        // yet still counts towards the ACK.
        for (unsigned r = 0; r < l3len / SPI_L4_REC_LEN; r++) {
            const uint8_t *rec = f + 6 + r * SPI_L4_REC_LEN;
            unsigned rtype = rec[0] & 0xF;
            if (rtype != 5 && rtype != 10) {
                log_warning("spi frame spi type is invalid, %d", rtype);
                send_nack(s, SPI_ERR_TYPE);
                return;
            }
            fan_out(s, rec);
        }
        last_code = code;
    }
    // One ACK covers all frames of the batch by returning the last frame's code in the rsp field.
    build_answer(s->spi_ack_buf, SPI_L2_TYPE_ACK, last_code, 0);
    send_frame(s, s->spi_ack_buf);
}

// Returns the read end, which the caller gives back through can_dev_spi_close; the write end stays
// with the link for fan_out. Both are non-blocking, so reading an empty pipe fails at once.
int can_dev_spi_open(int chan)
{
    if (no_link("can_dev_spi_open"))
        return -1;
    log_info("===> can_dev_spi_open: chan_num= %d \n", chan);
    if (chan < 0 || chan >= SPI_PIPE_CHANNELS) {
        log_error("chan_num %d is invalid", chan);
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        log_error("pipe create fail");
        return -1;
    }
    log_info("can_dev_spi_open read_fd=%d write_fd=%d", fds[0], fds[1]);
    can_fd_s *c = static_cast<can_fd_s *>(sysbuf_getz(sizeof(can_fd_s)));
    if (!c) {
        log_error("sysbuf_get fail");
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    *c = {chan, fds[0], fds[1]};
    // Keyed by the read end, the only handle the consumer has when closing. On failure the record
    // and both ends are released here.
    if (!s_spi_ind->raw_fds[chan] || hashlist_add_int(s_spi_ind->raw_fds[chan], c, fds[0]) != 0) {
        log_error("hashlist_add_int fail");
        sysbuf_put(c);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    return fds[0];
}

void can_dev_spi_close(int fd)
{
    // below 1: no pipe of ours (0 is standard input)
    if (no_link("can_dev_spi_close") || fd < 1)
        return;
    // Closed before any lookup, so callers must pass only descriptors they got from
    // can_dev_spi_open.
    close(fd);
    // The descriptor does not tell its channel, so the maps are searched in turn until one yields
    // the record with the write end.
    for (int c = 1; c < SPI_PIPE_CHANNELS; c++) {
        can_fd_s *rec = static_cast<can_fd_s *>(hashlist_remove_int(s_spi_ind->raw_fds[c], fd));
        if (rec) {
            close(rec->wr_fd);
            sysbuf_put(rec);
            return;
        }
    }
}

int can_dev_spi_recv_withtime(int fd, struct timeval *tv, struct can_frame *frame)
{
    if (no_link("can_dev_spi_recv_withtime") || !frame)
        return -1;
    can_dev_pkt_s pkt;
    // An empty pipe, a closed write end and a partial packet all return -1, with the caller's
    // frame and time left unchanged.
    if (read(fd, &pkt, sizeof pkt) != static_cast<ssize_t>(sizeof pkt))
        return -1;
    *frame = pkt.frame;
    if (tv) {
        tv->tv_sec = pkt.tm.tv_sec;
        tv->tv_usec = pkt.tm.tv_usec;
    }
    return 0;
}

int spi_eol_open(int flag)
{
    if (no_link("spi_eol_open"))
        return -1;
    int fd;
    if (flag == 0)
        fd = s_spi_ind->spi_rx_fd;
    else if (flag == 1)
        fd = s_spi_ind->spi_rsp_fd;
    else {
        log_error("only support flags: O_RDONLY, O_WRONLY!");
        return -1;
    }
    // The caller owns this duplicate and closes it without affecting the link. If spi_rx_poll
    // later reopens its device, an earlier duplicate still refers to the old opening.
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
