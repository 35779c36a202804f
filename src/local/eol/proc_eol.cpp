// The end-of-line test proc.
#include "local/eol/proc_eol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/aes.h"
#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/entry.h"
#include "vehicle/can/can.h"
#include "vehicle/power/powermanager.h"
#include "vehicle/spi/vyk_spi.h"

namespace {

// The delay before proc_open_isotp_socket runs again after a socket could not be opened or
// registered.
const int retry_ms = 5000;
// The time between the light sleep test's request and proc_vyk_eol_sleep_timer_handler, which
// checks the mode and the ignition again before it acts.
const int sleep_timer_ms = 2000;
const int pmic_gpio_num = 124;
// The name of the setting, not the secret itself: load_secret reads the hex text stored under it.
const char secret_key[] = "vyk.eol.secret";
// Wrong keys allowed before the wait, the first wait and its bound (ms).
const int key_free_fails = 3;
const long key_wait_first_ms = 10 * 1000L;
const long key_wait_max_ms = 3600 * 1000L;
// The wrong keys in a row, kept across restarts and power cuts: a restart
// must not give fresh attempts. A file that cannot be read stands for the
// longest wait; only a missing one (a box never tried) for none.
const char key_fails_file[] = "/data/eol_key_fails";
const int key_fails_most = 1000000;

int layer_send(int sock, const struct can_frame *frame)
{
    return ::can_send(sock, frame);
}

// Blocks the calling thread for the full time: nanosleep writes what is left back into ts, so an
// interrupted sleep goes on instead of starting over. 1500 ms becomes 1 s and 500000000 ns. ms
// must not be negative, or nanosleep would keep failing and the loop would not end.
void layer_msleep(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

gpio *layer_pmic_get()
{
    return gpio_get(pmic_gpio_num);
}

// A null gpio gives -1, so a line that proc_eol_create could not get shows up as a failed set and
// not as a crash.
int layer_pmic_set(gpio *g, int high)
{
    return g ? gpio_set_value(g, high) : -1;
}

// Counted from boot, so setting the clock neither shortens nor lengthens a key wait. The value
// starts over with the box, which is why proc_eol_key_start works out the wait's end anew.
long layer_now_ms()
{
    return time_get_msec_since_boot();
}

// Filled by position: the order must follow the members of eol_io, and a new member needs its
// entry here.
const eol_io layer_io = {can_raw_open,    layer_send,     system_call_with_check,
                         spi_eol_open,    layer_msleep,   proc_event_send,
                         layer_pmic_get,  layer_pmic_set, layer_now_ms};
// The hardware, the shell commands and the posted events are reached through this pointer, so
// proc_eol_set_io can replace them together. close_socket compares it with &layer_io to choose how
// a socket is closed.
const eol_io *io = &layer_io;
// Put before the paths this code opens itself. The paths inside the shell commands are written out
// in full and do not get it.
std::string file_root;

std::string file_of(const char *path)
{
    return file_root + path;
}

const char *pname(proc *p)
{
    return octstr_get_cstr(p->name);
}

// Takes a wait status as system() returns it, not a plain exit code: on Linux a command that ends
// with exit 1 gives 256. A negative status (not started) and an end by a signal both count as
// failure.
bool cmd_ok(int status)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void log_frame(const char *head, uint32_t id, int sock, const uint8_t *d)
{
    if (sock >= 0)
        log_debug(head, id, sock);
    else
        log_debug(head, id);
    log_debug("%02x %02x %02x %02x %02x %02x %02x %02x", d[0], d[1], d[2], d[3], d[4], d[5],
              d[6], d[7]);
}

// The one channel record, put into hl under key 2 by proc_eol_prepare. Null until then, so callers
// check it.
_test_can_info *channel(proc_eol *pt)
{
    return static_cast<_test_can_info *>(hashlist_find_int(pt->hl, 2));
}

// Gives -1 without sending while the socket is closed. The callers here do not look at the result:
// an answer or a state frame that falls into such a gap is dropped and not queued.
int send_frame(proc_eol *pt, const struct can_frame *f)
{
    _test_can_info *c = channel(pt);
    if (!c || c->sock < 0)
        return -1;
    return io->send(c->sock, f);
}

// An answer: request data[0] + 0x40, data[1], the result bytes, 0xFF fill.
struct answer {
    uint8_t d[8];
    // A request 31 03 starts its answer as 71 03 FF FF FF FF FF FF. A handler writes just the
    // bytes it has a result for, and the rest keep the fill. The request needs at least two data
    // bytes, which proc_eol_can_recv_pro has checked by then.
    explicit answer(const struct can_frame *req)
    {
        memset(d, 0xFF, sizeof d);
        d[0] = static_cast<uint8_t>(req->data[0] + 0x40);
        d[1] = req->data[1];
    }
};

// data must hold eight bytes. CAN_EFF_FLAG marks the id as a 29-bit one; without it the kernel
// would send a standard frame with the id cut to 11 bits.
void _proc_endlin_test_resp(proc_eol *pt, const uint8_t *data)
{
    struct can_frame f {};
    f.can_id = EOL_RESP_ID | CAN_EFF_FLAG;
    f.can_dlc = 8;
    memcpy(f.data, data, 8);
    _test_can_info *c = channel(pt);
    log_frame("respond id=%x sock=%d", EOL_RESP_ID, c ? c->sock : -1, f.data);
    send_frame(pt, &f);
}

void respond(proc_eol *pt, const answer &a)
{
    _proc_endlin_test_resp(pt, a.d);
}

// Sends the same frame twice, 1 ms apart, because no acknowledgement is waited for. The caller is
// blocked for that time.
void _inform_mcu2_eol_state(proc_eol *pt, int state)
{
    struct can_frame f {};
    f.can_id = EOL_MCU2_STATE_ID | CAN_EFF_FLAG;
    f.can_dlc = 8;
    f.data[0] = static_cast<uint8_t>(state);
    log_info("inform mcu2 eol state [%d]", state);
    send_frame(pt, &f);
    io->msleep(1);
    send_frame(pt, &f);
}

// The byte sent is value + 1: 14 goes out as 15, and 0 as 1. Callers pass the value before the
// addition. The id has no CAN_EFF_FLAG, so this is a standard frame, unlike the other two senders'
// frames.
void _proc_test_mcu2_state_inform(proc_eol *pt, int value)
{
    struct can_frame f {};
    f.can_id = 1;
    f.can_dlc = 8;
    f.data[0] = static_cast<uint8_t>(value + 1);
    f.data[1] = 1;
    log_debug("can frame is sending [%u]", static_cast<unsigned>(value));
    send_frame(pt, &f);
}

void post_eol(proc_eol *pt, test_item item, int start)
{
    event_proc_eol rec{};
    rec.item = item;
    rec.start = start;
    rec.phone_num = nullptr;
    io->post(pt, EVENT_PROC_EOL, &rec);
}

// ------------------------------------------------------------------- items

void _proc_test_sw(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_sw");
    // The mask and the result both travel low byte first. A switch that was not asked for comes
    // back as 0, the same as one that is off: mask 05 00 with state 0x0006 answers 04 00, and bit
    // 1 is left out although it is set.
    uint16_t mask = static_cast<uint16_t>(f->data[2] | (f->data[3] << 8));
    uint16_t out = 0;
    for (int i = 0; i < 16; i++) {
        if (!(mask & (1u << i)))
            continue;
        int v = (pt->sw.test_sw_state >> i) & 1;
        log_debug("recieving SW test request [%d] ,value [%d]", i, v);
        out = static_cast<uint16_t>(out | (v << i));
    }
    answer a(f);
    a.d[2] = static_cast<uint8_t>(out & 0xFF);
    a.d[3] = static_cast<uint8_t>(out >> 8);
    respond(pt, a);
}

// These numbers go to the log beside the requested bit; the output itself is chosen by the bit's
// position in the loop below.
const int output_sw[8] = {92, 0, 0, 0, 0, 90, 89, 73};

void _proc_test_output(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_output");
    int start;
    if (f->data[1] == 1)
        start = 1;
    else if (f->data[1] == 2)
        start = 0;
    else {
        log_error(" faild to recognize the flag of [%d]", f->data[1]);
        return;
    }
    // Bits 2, 3 and 4 stand for LED3, LED2 and LED1, in falling order. data[2] = 0x0C posts events
    // for LED3 and LED2. Other bits post nothing, yet the answer returns the whole mask, so it
    // confirms the request and not what the outputs did.
    for (int i = 0; i < 8; i++) {
        if (!(f->data[2] & (1u << i)))
            continue;
        log_debug("recieving output test request [%d] output_sw [%d]", i, output_sw[i]);
        test_item led;
        if (i == 2)
            led = LED3_TEST;
        else if (i == 3)
            led = LED2_TEST;
        else if (i == 4)
            led = LED1_TEST;
        else
            continue;
        log_debug("----%s----", "_proc_test_output_led_operation");
        log_debug("=================================send led[%d],start[%d]", led, start);
        post_eol(pt, led, start);
    }
    answer a(f);
    a.d[2] = f->data[2];
    a.d[3] = f->data[3];
    respond(pt, a);
}

// Answers from what the GPS event handlers last left in pt->m; nothing is measured at the request.
// The results are split over the parts named by data[2], and an unknown part gets no answer at
// all.
void _proc_test_gps(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_gps");
    const _test_monitor &m = pt->m;
    answer a(f);
    a.d[2] = f->data[2];
    switch (f->data[2]) {
    case 1:
        a.d[3] = 1;
        break;
    case 2:
        // Two flags share a byte: the antenna state in the low half and the connection state in
        // the high half. With both at 1 the byte is 1 + 16 = 0x11.
        a.d[3] = static_cast<uint8_t>(m.gps_ante_st + 16 * m.gps_conn_st);
        log_debug("the frame 3 is %x", a.d[3]);
        a.d[4] = m.gps_lon_deg;
        a.d[5] = m.gps_lon_min;
        a.d[6] = static_cast<uint8_t>(m.gps_lon_sec >> 8);
        a.d[7] = static_cast<uint8_t>(m.gps_lon_sec & 0xFF);
        break;
    case 3:
        a.d[3] = m.gps_lat_deg;
        a.d[4] = m.gps_lat_min;
        a.d[5] = static_cast<uint8_t>(m.gps_lat_sec >> 8);
        a.d[6] = static_cast<uint8_t>(m.gps_lat_sec & 0xFF);
        break;
    case 4:
        // With no satellite in view the zeros are sent in place of psats[0], which still holds the
        // satellite of an earlier report.
        if (m.gps_sate_cnt > 0) {
            a.d[3] = static_cast<uint8_t>(m.psats[0].id);
            a.d[4] = static_cast<uint8_t>(m.psats[0].snr);
        } else {
            a.d[3] = 0;
            a.d[4] = 0;
        }
        break;
    default:
        log_debug("undefined session part");
        return;
    }
    respond(pt, a);
}

// The second controller is told first, then the radio event is posted. The 1 in byte 3 says that
// the request was taken: the answer leaves right after the post, without waiting for the modem to
// change state.
void _proc_test_4grxtx(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_4grxtx");
    event_app_dev_ctrl rec{};
    rec.type = DEV_RADIO;
    if (f->data[2] == 1) {
        _proc_test_mcu2_state_inform(pt, 14);
        rec.on = RILD_SLEEP;
    } else if (f->data[2] == 2) {
        _proc_test_mcu2_state_inform(pt, 13);
        rec.on = RILD_ON;
    } else {
        log_debug("undefined session part");
        return;
    }
    io->post(pt, EVENT_APP_DEV_CTRL, &rec);
    log_debug("the event has been sent");
    answer a(f);
    a.d[2] = f->data[2];
    a.d[3] = 1;
    respond(pt, a);
}

// The count of received packets: the leading decimal number of the file's
// first 15 bytes; -1 when there is none or it does not fit 16 bits.
int rxpacket_count()
{
    std::string path = file_of("/tmp/rxpacket");
    // Never blocking: what stands there once the tool has run may be a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        log_error("cannot open /tmp/rxpacket");
        return -1;
    }
    char buf[16] = {};
    ssize_t n = read(fd, buf, 15);
    close(fd);
    if (n <= 0) {
        log_error("cannot read any information");
        return -1;
    }
    buf[n] = '\0';
    long v = 0;
    int digits = 0;
    // Six digits are enough to see that a number is too large, and they keep v far from overflow:
    // "655360" is refused. Reading stops at the first other character, so "123\n" gives 123.
    for (const char *c = buf; *c >= '0' && *c <= '9' && digits < 6; c++, digits++)
        v = v * 10 + (*c - '0');
    if (digits == 0 || v > 65535)
        return -1;
    log_debug("reciving packets number = [%d]", static_cast<int>(v));
    return static_cast<int>(v);
}

// The tool writes "/tmp/rxpacket" as root: the name is the program's own
// file, made anew before the tool runs, so that nobody can plant a link
// there between the removal and the tool's open (the sticky /tmp keeps
// others from removing it). When the program cannot make it its own,
// whatever holds the name may aim the tool's write: the tool does not run.
bool labtool_rx()
{
    int fd = file_make_own(file_of("/tmp/rxpacket").c_str(), nullptr);
    if (fd < 0) {
        log_error("cannot open /tmp/rxpacket");
        return false;
    }
    close(fd);
    // The tool's exit status is not looked at: true means that the output file was made ready and
    // the tool was run.
    io->run("labtool_rx");
    return true;
}

// Each part runs its commands before the answer, so the requester waits for as long as they take.
// Part 1 posts the test event first, then powers the module down before the lab tool is brought up
// and the sending begins.
void _proc_test_wifi_rxtx(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_wifi_rxtx");
    answer a(f);
    a.d[2] = f->data[2];
    switch (f->data[2]) {
    case 1:
        post_eol(pt, WIFI_RXTX_TEST, 1);
        io->run("wlantest.sh pwrdown");
        io->run("wlantest.sh labtoolup");
        io->run("labtool_tx");
        a.d[6] = 1;
        break;
    case 2:
        io->run("labtool_tx_stop");
        break;
    case 3:
        a.d[6] = labtool_rx() ? 1 : 0;
        break;
    case 4: {
        // The count comes from a fresh run of the receive tool, not from the one that part 3 made.
        // When the tool cannot run or leaves no usable count there is no answer, while part 3
        // reports the same trouble as 0. A count of 300 is sent as 01 2C.
        if (!labtool_rx())
            return;
        log_debug("-------------------------------read");
        int n = rxpacket_count();
        if (n < 0)
            return;
        a.d[3] = static_cast<uint8_t>(n >> 8);
        a.d[4] = static_cast<uint8_t>(n & 0xFF);
        break;
    }
    case 5:
        io->run("labtool_rx_stop");
        break;
    case 6:
        a.d[3] = static_cast<uint8_t>(pt->m.wlan_st);
        break;
    default:
        log_debug("undefined session part");
        return;
    }
    respond(pt, a);
}

// High byte first. A negative value goes out in two's complement: -2 gives FF FE. Bits above the
// lowest 16 are dropped, so the caller must keep the value in range.
void put_be16(uint8_t *d, int v)
{
    d[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    d[1] = static_cast<uint8_t>(v & 0xFF);
}

// The three axes take two requests, since beside the part number there is no room for three 16-bit
// values in one frame. Until the first sensor event an axis reads 7F FF, the start value from
// proc_eol_prepare.
void _proc_test_gsensor(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_gsensor");
    log_debug("pt->m.Gsensor_x[%x]", pt->m.Gsensor_x);
    log_debug("pt->m.Gsensor_y[%x]", pt->m.Gsensor_y);
    log_debug("pt->m.Gsensor_z[%x]", pt->m.Gsensor_z);
    answer a(f);
    a.d[2] = f->data[2];
    if (f->data[2] == 1) {
        a.d[3] = 1;
        put_be16(a.d + 4, pt->m.Gsensor_x);
        put_be16(a.d + 6, pt->m.Gsensor_y);
    } else if (f->data[2] == 2) {
        put_be16(a.d + 3, pt->m.Gsensor_z);
    } else {
        log_debug("undefined session part");
        return;
    }
    respond(pt, a);
}

void _proc_test_4G_func(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_4G_func");
    answer a(f);
    a.d[2] = f->data[2];
    if (f->data[2] == 1) {
        a.d[3] = static_cast<uint8_t>(pt->m.modem_st);
        a.d[4] = static_cast<uint8_t>(pt->m.sim_st);
    } else if (f->data[2] == 2) {
        a.d[3] = static_cast<uint8_t>(pt->m.online_st);
    } else {
        log_debug("undefined session part");
        return;
    }
    log_debug("the data[%x]", a.d[3]);
    respond(pt, a);
}

// Closes the descriptor on every way out of a scope, early returns included. It must not be
// copied, because both copies would close the same number.
struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Writes a pattern and expects to read it back after 10 ms. Both ends are opened before the write,
// so that a missing reader is found before anything is sent.
void _proc_test_spi(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_spi");
    fd_guard w{io->spi_open(1)};
    fd_guard r{io->spi_open(0)};
    if (w.fd < 0 || r.fd < 0) {
        log_error("can not write data to spi");
        return;
    }
    uint8_t block[16] = {0x3C, 0x3C, 0x5A, 0x5A};
    if (write(w.fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) {
        log_error("can not write data to spi");
        return;
    }
    io->msleep(10);
    uint8_t back[16] = {};
    ssize_t n = read(r.fd, back, sizeof back);
    if (n < 0) {
        log_error("can not read data to spi");
        return;
    }
    answer a(f);
    a.d[2] = 0;
    // Just the first four bytes, the marked ones, are compared. A shorter or different read
    // answers 0, whereas a failed open, write or read gives no answer.
    if (n >= 4 && memcmp(back, block, 4) == 0) {
        log_debug("spi read data is correct");
        a.d[2] = 1;
    }
    respond(pt, a);
}

// io1 becomes 1 with the first handshake switch event and is not cleared in this code, so the
// answer tells whether one has come at any time since the start.
void _proc_test_handshake(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_handshake");
    answer a(f);
    a.d[2] = static_cast<uint8_t>(pt->io1);
    respond(pt, a);
}

// Part 1 reads the number from the device into pt->sn_read; parts 2 and 3 are served from that
// buffer. A series must therefore begin with part 1, or the later parts show what an earlier read
// left there.
void _proc_test_read_sn(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_read_sn");
    int part = f->data[1];
    if (part == 1) {
        std::string path = file_of("/tmp/sn_read");
        struct stat made {};
        // held open until the read: a file put in its place could otherwise
        // be given its inode once it is gone
        fd_guard own{file_make_own(path.c_str(), &made)};
        if (own.fd < 0) {
            log_error("cannot open  read sn");
            return;
        }
        char cmd[160];
        // With 1 MiB blocks, skip=1 starts the read 1048576 bytes into the partition, the place
        // where write_sn puts the number with seek=1. The two must change together.
        snprintf(cmd, sizeof cmd, "dd if=/dev/mmcblk2boot1 of=%s bs=1M skip=1 count=1 conv=fsync",
                 "/tmp/sn_read");
        log_debug("read command [%s]", cmd);
        if (!cmd_ok(io->run(cmd))) {
            log_error("read sn failed.");
            return;
        }
        // dd wrote into the file made for it; anything else is no number
        int fd = file_open_same(path.c_str(), &made);
        if (fd < 0) {
            log_error("cannot open  read sn");
            return;
        }
        uint8_t buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n != static_cast<ssize_t>(sizeof buf)) {
            log_error("read sn failed.");
            return;
        }
        memcpy(pt->sn_read, buf, sizeof buf);
    }
    answer a(f);
    // The 16 bytes are cut as 6 + 6 + 4, at offsets 0, 6 and 12; part 3 leaves the last two answer
    // bytes at 0xFF. The offset relies on the request table, which sends parts 1 to 3 here and no
    // others.
    int off = (part - 1) * 6;
    int len = part == 3 ? 4 : 6;
    memcpy(a.d + 2, pt->sn_read + off, static_cast<size_t>(len));
    respond(pt, a);
}

// Packs six hex digits into three bytes: "010206" is sent as 01 02 06. With no stored version, a
// wrong length or a character that is not hex, the answer still goes out and its result bytes keep
// 0xFF.
void _proc_test_version(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_version");
    answer a(f);
    octstr *v = config_manager_get_value(octstr_imm("software_version"));
    long len = v ? octstr_len(v) : 0;
    if (len == 0) {
        log_error("cannot read any information release");
    } else if (len == 6) {
        const char *s = octstr_get_cstr(v);
        log_debug("receiving release number = [%s]", s);
        uint8_t b[3];
        bool hex = true;
        for (int i = 0; i < 3 && hex; i++) {
            char pair[3] = {s[2 * i], s[2 * i + 1], 0};
            char *end = nullptr;
            // Checked by hand because strtoul would also take a space or a sign. b is copied into
            // the answer only after all three pairs have passed, so a half-filled b is not sent.
            if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
                !isxdigit(static_cast<unsigned char>(pair[1])))
                hex = false;
            else
                b[i] = static_cast<uint8_t>(strtoul(pair, &end, 16));
        }
        if (hex)
            memcpy(a.d + 2, b, 3);
    } else {
        log_error("wrong length of release information, len : [%d]", static_cast<int>(len));
    }
    octstr_destroy(v);
    respond(pt, a);
}

// The number goes through a file that dd copies to the boot partition. An answer is sent only when
// that copy succeeded, so silence tells the requester that the number was not stored.
void write_sn(proc_eol *pt, const struct can_frame *f)
{
    std::string path = file_of("/tmp/sn");
    int fd = file_make_own(path.c_str(), nullptr);
    if (fd < 0) {
        log_error("cannot open sn");
        return;
    }
    log_debug("the file content is %x, sizeof file content is %d", pt->sn[0],
              static_cast<int>(sizeof pt->sn));
    ssize_t n = write(fd, pt->sn, sizeof pt->sn);
    bool ok = n == static_cast<ssize_t>(sizeof pt->sn);
    // close can report a write error that write itself did not, so the file is copied only after
    // both have succeeded.
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        log_error("cannot open sn");
        return;
    }
    char cmd[160];
    // The kernel keeps the boot partition read-only until this is cleared. The result is not
    // checked here: the status of dd below decides whether the number was written.
    io->run("echo 0 > /sys/class/block/mmcblk2boot1/force_ro");
    snprintf(cmd, sizeof cmd, "dd if=%s of=/dev/mmcblk2boot1 bs=1M seek=1 conv=fsync", "/tmp/sn");
    log_debug("write command [%s]", cmd);
    int st = io->run(cmd);
    // The protection comes back whatever the copy did.
    if (!cmd_ok(io->run("echo 1 > /sys/class/block/mmcblk2boot1/force_ro")))
        log_error("mmcblk2boot1 is left writable");
    if (!cmd_ok(st)) {
        log_error("write sn failed.");
        return;
    }
    answer a(f);
    memcpy(a.d + 2, f->data + 2, 6);
    respond(pt, a);
}

// Collects the number over three requests, and sn_parts records which halves of the front have
// come: 1 after part 1, 3 after part 2. Part 1 may come at any time and starts the series over.
void _proc_test_write_sn(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_write_sn");
    switch (f->data[1]) {
    case 1:
        memset(pt->sn, 0, sizeof pt->sn);
        memcpy(pt->sn, f->data + 2, 6);
        pt->sn_parts = 1;
        break;
    case 2:
        memcpy(pt->sn + 6, f->data + 2, 6);
        // Part 2 counts only after part 1. Sent alone it fills its bytes but leaves sn_parts at 0,
        // and part 3 is then refused.
        if (pt->sn_parts & 1)
            pt->sn_parts |= 2;
        break;
    case 3:
        // Only a whole series is written: a lost part would mix two numbers.
        if (pt->sn_parts != 3) {
            log_error("sn parts missing [%d], not written", pt->sn_parts);
            return;
        }
        memcpy(pt->sn + 12, f->data + 2, 4);
        // Cleared before the write, so whether or not it succeeds, another write needs the whole
        // series again.
        pt->sn_parts = 0;
        write_sn(pt, f);
        return;
    default:
        return;
    }
    answer a(f);
    memcpy(a.d + 2, f->data + 2, 6);
    respond(pt, a);
}

void _proc_test_ad(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_ad");
    log_debug(" the pwr val is [%x],ign_val is [%x]", pt->ad.pwr_val, pt->ad.ign_val);
    answer a(f);
    put_be16(a.d + 2, pt->ad.pwr_val);
    respond(pt, a);
}

// The answer leaves first and a second passes before anything that may take the box down. data[1]
// = 1 starts the sleep timer. The other code begins the deep sleep by asking for the modem's
// shutdown; proc_eol_confirm_4g_shutdown_handler goes on from there when it is confirmed.
void _proc_test_sleep(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_sleep");
    answer a(f);
    a.d[2] = 1;
    respond(pt, a);
    io->msleep(1000);
    if (f->data[1] == 1) {
        sys_timer_start(pt->sleep_timer, sleep_timer_ms);
        return;
    }
    // The deep sleep: the modem goes down only when the sequence will run,
    // else a refused test would leave the box without it.
    if (pt->m_st != 2) {
        log_error("not in eol test mode");
        return;
    }
    if (pt->ad.ign_val) {
        log_error("IGN ON, cannot enter deepsleep");
        return;
    }
    // Set once the deep sleep sequence has run; a further request then posts no second shutdown.
    if (pt->is_lte_shutdown)
        return;
    log_info("send event to shut down 4g before enter deepsleep");
    event_app_shutdown rec{};
    rec.dev = SHUTDOWN_4G;
    io->post(pt, EVENT_APP_SHUTDOWN, &rec);
}

// The identity parts: the text's characters from data[2], 0x00 past its end,
// 0xFF past the part's range.
void identity(proc_eol *pt, const struct can_frame *f, const char *key, const int *ends, int parts)
{
    int part = f->data[1];
    if (part < 1 || part > parts)
        return;
    octstr *v = config_manager_get_value(octstr_imm(key));
    const char *s = v ? octstr_get_cstr(v) : "";
    size_t len = strlen(s);
    answer a(f);
    // ends holds the index after each part's last character, so a part begins where the one before
    // it stops. For the ends 6, 12, 18, 20, part 4 sends characters 18 and 19 in bytes 2 and 3,
    // and bytes 4 to 7 stay 0xFF. A setting that is not there is sent as an empty text, all 0x00
    // in the part's range.
    int from = part == 1 ? 0 : ends[part - 2];
    for (int i = from, j = 2; i < ends[part - 1] && j < 8; i++, j++)
        a.d[j] = static_cast<size_t>(i) < len ? static_cast<uint8_t>(s[i]) : 0;
    if (strcmp(key, "modem.msisdn") == 0) {
        if (v)
            log_debug("misidn[%s]", s);
        else
            log_debug("msisdn not found!");
    }
    octstr_destroy(v);
    respond(pt, a);
}

void _proc_test_iccid(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_iccid");
    static const int ends[] = {6, 12, 18, 20};
    identity(pt, f, "modem.iccid", ends, 4);
}

void _proc_test_imei(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_imei");
    static const int ends[] = {6, 12, 15};
    identity(pt, f, "modem.imei", ends, 3);
}

void _proc_test_imsi(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_imsi");
    static const int ends[] = {6, 12, 15};
    identity(pt, f, "modem.imsi", ends, 3);
}

void _proc_test_misidn(proc_eol *pt, const struct can_frame *f)
{
    log_debug("----%s----", "_proc_test_misidn");
    static const int ends[] = {6, 11};
    identity(pt, f, "modem.msisdn", ends, 2);
}

// The key is data[0] * 256 + data[1]. proc_eol_create puts pointers to these rows into
// hl_req_funcs, so the table must outlive the proc, and its loop stops at the row with the null
// function, which must stay last. Several handlers use data[1] as a part number and rely on the
// codes listed here for its range.
const output_req_func_ctx output_req_func_ctx_table[] = {
    {0x1101, _proc_test_sw},        {0x2101, _proc_test_output},
    {0x2102, _proc_test_output},    {0x3101, _proc_test_gps},
    {0x3102, _proc_test_4grxtx},    {0x3103, _proc_test_wifi_rxtx},
    {0x3104, _proc_test_gsensor},   {0x3105, _proc_test_4G_func},
    {0x3401, _proc_test_spi},       {0x3402, _proc_test_handshake},
    {0x4101, _proc_test_read_sn},   {0x4102, _proc_test_read_sn},
    {0x4103, _proc_test_read_sn},   {0x4201, _proc_test_version},
    {0x4301, _proc_test_write_sn},  {0x4302, _proc_test_write_sn},
    {0x4303, _proc_test_write_sn},  {0x5301, _proc_test_ad},
    {0x5302, _proc_test_ad},        {0x5401, _proc_test_sleep},
    {0x5402, _proc_test_sleep},     {0x6001, _proc_test_iccid},
    {0x6002, _proc_test_iccid},     {0x6003, _proc_test_iccid},
    {0x6004, _proc_test_iccid},     {0x6101, _proc_test_imei},
    {0x6102, _proc_test_imei},      {0x6103, _proc_test_imei},
    {0x6201, _proc_test_imsi},      {0x6202, _proc_test_imsi},
    {0x6203, _proc_test_imsi},      {0x6301, _proc_test_misidn},
    {0x6302, _proc_test_misidn},    {0, nullptr},
};

// ----------------------------------------------------------- test mode

uint8_t new_challenge()
{
    uint8_t r[16] = {};
    if (hmac_rand_code(16, r) != 0)
        r[0] = static_cast<uint8_t>(time(nullptr));
    // Maps any byte to 1 to 254: 0 gives 1, 253 gives 254 and 254 gives 1 again. The challenge is
    // thus never 0 and never 0xFF, the answer's fill byte.
    return static_cast<uint8_t>(r[0] % 254 + 1);
}

// During the wait after repeated wrong keys a key is answered as wrong
// without being looked at, and does not count.
bool key_checked(proc_eol *pt)
{
    // Below three wrong keys the end of an earlier wait is not looked at, so key_right need not
    // clear key_wait_until.
    if (pt->key_fails < key_free_fails)
        return true;
    long left = pt->key_wait_until - io->now_ms();
    if (left <= 0)
        return true;
    log_info("key refused, wait [%ld] ms after [%d] wrong keys", left, pt->key_fails);
    return false;
}

// From the third wrong key in a row the wait starts at 10 s and doubles with
// each further one, up to an hour.
long key_wait_ms(int fails)
{
    long wait = key_wait_first_ms;
    // 3 wrong keys give 10 s, 4 give 20 s, 11 give 2560 s, and 12 would give 5120 s and are cut to
    // 3600 s. The loop ends as soon as the bound is reached, so even a count of 1000000 cannot
    // overflow wait.
    for (int i = key_free_fails; i < fails && wait < key_wait_max_ms; i++)
        wait *= 2;
    return wait > key_wait_max_ms ? key_wait_max_ms : wait;
}

// Written whole beside the file and renamed over it, each step synced: a
// power cut leaves the old count or the new one, never a part.
bool store_key_fails(int fails)
{
    std::string path = file_of(key_fails_file);
    std::string part = path + ".new";
    int fd = file_make_own(part.c_str(), nullptr);
    if (fd < 0) {
        log_error("cannot store the wrong key count [%d]: %s", fails, strerror(errno));
        return false;
    }
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", fails);
    bool ok = write(fd, text, static_cast<size_t>(n)) == n && fsync(fd) == 0;
    // close stands first so that it runs even when the write or the sync has failed; the other
    // order would leak the descriptor.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(part.c_str(), path.c_str()) == 0;
    if (!ok) {
        log_error("cannot store the wrong key count [%d]: %s", fails, strerror(errno));
        unlink(part.c_str());
        return false;
    }
    // The rename is the count's store: not durable until its directory is.
    if (fsync_dir(path.substr(0, path.rfind('/') + 1).c_str()) != 0) {
        log_error("cannot store the wrong key count [%d]: %s", fails, strerror(errno));
        // The new count is already in place under its name, but a power cut could still bring the
        // old one back, so it is reported as not stored.
        return false;
    }
    return true;
}

// The stored count: 0 when there is no file, the longest wait's count when
// the file is there but not one whole count, or not one the program wrote.
int load_key_fails()
{
    std::string path = file_of(key_fails_file);
    // Never blocking: a FIFO planted there would hold the start for good.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return 0;
    // Only the program's own file is its count: one that another user owns
    // or may write says whatever its planter wants, a fresh try at each
    // start.
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !file_is_own(&st))) {
        if (S_ISREG(st.st_mode))
            log_error("wrong key count not the program's own");
        close(fd);
        fd = -1;
    }
    char text[16] = {};
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        close(fd);
    long v = 0;
    // A whole count is at least one digit and a newline: "3\n" is taken, while "3" alone counts as
    // cut short. Up to seven digits are allowed, just enough for 1000000, and with them v cannot
    // overflow.
    bool ok = n >= 2 && text[n - 1] == '\n';
    for (ssize_t i = 0; ok && i < n - 1; i++) {
        ok = text[i] >= '0' && text[i] <= '9' && i < 7;
        v = v * 10 + (text[i] - '0');
    }
    if (!ok || v > key_fails_most) {
        log_error("wrong key count unreadable, keys wait as after the most");
        return key_fails_most;
    }
    return static_cast<int>(v);
}

// Every checked key counts, durably, before it is looked at: a program ended
// at any point after that (a reset, a power cut) has counted it, and a right
// key then clears the count. False when the count cannot be stored: the key
// is then not looked at, or every start would give fresh attempts.
bool key_attempt(proc_eol *pt)
{
    // The count stops at key_fails_most, the largest that load_key_fails accepts, so a stored
    // count can be read back.
    int fails = pt->key_fails < key_fails_most ? pt->key_fails + 1 : pt->key_fails;
    if (!store_key_fails(fails)) {
        log_error("key refused, its attempt cannot be counted");
        return false;
    }
    pt->key_fails = fails;
    return true;
}

// The count in memory is cleared whatever the store does. If the store fails, the old count stays
// in the file and the next start waits by it, which errs towards the longer wait.
void key_right(proc_eol *pt)
{
    pt->key_fails = 0;
    store_key_fails(0);
}

// Sets the wait only: key_attempt has already counted this key. The first two wrong keys bring
// none, the third brings 10 s.
void key_failed(proc_eol *pt)
{
    log_info("wrong key [%d]", pt->key_fails);
    if (pt->key_fails >= key_free_fails)
        pt->key_wait_until = io->now_ms() + key_wait_ms(pt->key_fails);
}

// The way into and out of the test, in pt->m_st: 0 is idle, 1 means that a challenge has been
// given, 2 is the test mode the other requests need. 0x15 hands out a challenge, 0x16 brings the
// key for it, and 0x14 returns to idle from any state.
void test_mode_control(proc_eol *pt, _test_can_info *c, const struct can_frame *f)
{
    // The control's answers keep 10 00.
    answer a(f);
    a.d[0] = 0x10;
    switch (f->data[2]) {
    case 0x15: {
        uint8_t ch = new_challenge();
        // The expected key is kept in the channel record until 0x16 comes. The 0 stored without a
        // secret cannot be matched, as 0x16 checks secret_ok too.
        c->checksum = pt->secret_ok ? eol_key_of(pt->secret, pt->secret_len, ch) : 0;
        if (pt->m_st == 0) {
            pt->m_st = 1;
            log_debug("TBOX is requested to enter TEST mode");
        } else {
            // A repeated request replaces the challenge but leaves the state: a box already in the
            // test mode stays there, and one waiting for a key now expects the key for the new
            // challenge.
            pt->test_cnt++;
            log_debug("TBOX is requested to enter TEST mode again, test_cnt [%d]", pt->test_cnt);
        }
        a.d[2] = 0x15;
        a.d[3] = ch;
        break;
    }
    case 0x16:
        if (pt->m_st != 1) {
            log_info("TBOX is not in the REQ state, cannot enter TEST mode");
            return;
        }
        // The refusal is prepared first and byte 3 becomes 1 only at the end of the success path.
        // A key sent during the wait, one whose attempt could not be stored and a wrong one
        // therefore get the same answer.
        a.d[2] = 0x13;
        a.d[3] = 0;
        // The order matters: a key sent during the wait must not be counted, and a key must be
        // counted before it is compared.
        if (!key_checked(pt) || !key_attempt(pt))
            break;
        if (!pt->secret_ok || f->data[3] != c->checksum) {
            key_failed(pt);
            break;
        }
        key_right(pt);
        pt->m_st = 2;
        log_info("CHECKSUM IS CORRECT. ENTER EOL MODE");
        post_eol(pt, TEST_START, 0);
        log_info("enter EOL mode, inform mcu2");
        _inform_mcu2_eol_state(pt, 1);
        io->msleep(1);
        a.d[3] = 1;
        break;
    case 0x14:
        pt->m_st = 0;
        // Leaving the test cancels a sleep test still waiting.
        sys_timer_stop(pt->sleep_timer);
        log_info("TBOX  enters TEST IDLE mode");
        _inform_mcu2_eol_state(pt, 0);
        io->msleep(1);
        a.d[2] = 0x13;
        a.d[3] = 0;
        break;
    default:
        return;
    }
    respond(pt, a);
}

// ---------------------------------------------------------------- socket

void close_socket(proc_eol *pt, _test_can_info *c)
{
    if (c->sock < 0)
        return;
    // Uses c->sock as the key, so it must come before the -1 below. The descriptor is also taken
    // off the proc's watch before it is closed, since the system may give its number to the next
    // file opened.
    hashlist_remove_int(pt->hl_fd, c->sock);
    if (io == &layer_io)
        proc_unregister_close_fd(pt, c->sock);
    else {
        proc_unregister_fd(pt, c->sock);
        close(c->sock);
    }
    c->sock = -1;
}

// Takes one frame from a readable socket, keeps a copy in the channel record and passes it to the
// callback, proc_eol_can_recv_pro. A descriptor with no channel is unregistered so that it does
// not report again; a failed receive leaves the socket open.
int proc_eol_can_recv_handler(int fd, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    _test_can_info *c = static_cast<_test_can_info *>(hashlist_find_int(pt->hl_fd, fd));
    if (!c) {
        log_debug("cannot find pcan, fd [%d]", fd);
        proc_unregister_fd(p, fd);
        return 0;
    }
    struct can_frame f {};
    if (can_recv(fd, &f) < 0) {
        log_error("proc[%s]: receive can message fail", pname(p));
        return 0;
    }
    log_frame("recv can id is %x", f.can_id, -1, f.data);
    c->frame = f;
    if (c->cb)
        c->cb(pt, &f);
    else
        log_error("proc[%s]: channel[%d] has no callback func ", pname(p), c->chn);
    return 0;
}

// Opens the channel's socket unless it has one, so it may be called repeatedly. A failure arms the
// retry timer, which comes back here through proc_open_isotp_socket.
int proc_eol_hl_iter_cb(void *data, void *arg)
{
    proc_eol *pt = static_cast<proc_eol *>(arg);
    _test_can_info *c = static_cast<_test_can_info *>(data);
    if (c->sock >= 0)
        return 0;
    int s = io->open(c->ifindex);
    log_debug("the read sock is [%d],write sock[%d],channal[%d],index[%d]", s, c->write_sock,
              c->chn, c->ifindex);
    if (s < 0) {
        log_error("proc[%s]: product test --open  socket fail,chanel is [%d]", pname(pt), c->chn);
        sys_timer_start(pt->timer, retry_ms);
        return 0;
    }
    int fl = fcntl(s, F_GETFL);
    // Without O_NONBLOCK a receive that finds no frame would hold up the whole proc.
    if (fl >= 0)
        fcntl(s, F_SETFL, fl | O_NONBLOCK);
    // The mask compares the 29 id bits but not the flag bits above them. An extended or remote
    // frame with the same id still passes, which is why proc_eol_can_recv_pro tests the flags
    // itself.
    struct can_filter flt = {EOL_RX_ID, 0x1FFFFFFF};
    can_set_filter(s, 1, &flt);
    if (proc_register_fd(pt, s, proc_eol_can_recv_handler) != 0) {
        log_error("proc[%s]: register fd faild,sock is [%d], chanel is [%d]", pname(pt), s,
                  c->chn);
        close(s);
        sys_timer_start(pt->timer, retry_ms);
        return 0;
    }
    // Set only once the descriptor is registered. After a failure sock is still -1, and the retry
    // opens a new one.
    c->sock = s;
    hashlist_add_int(pt->hl_fd, c, s);
    log_info("proc[%s]: open socket success, sock[[%d]],channel[%d]", pname(pt), s, c->chn);
    return 0;
}

// Reached from the retry timer and straight from proc_eol_can_handler when the channel becomes
// usable.
void proc_open_isotp_socket(void *data)
{
    proc_eol *pt = static_cast<proc_eol *>(data);
    hashlist_iter(pt->hl, proc_eol_hl_iter_cb, pt);
}

// Every status other than these three counts as usable, one added later included.
bool status_normal(int st)
{
    return st != CAN_STATUS_LISTEN_ONLY && st != CAN_STATUS_BUSOFF && st != CAN_STATUS_DISABLE;
}

// ---------------------------------------------------------------- events

void proc_eol_can_handler(event_app_can_status *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    log_info("get can module msg!,%d,status=%d", rec->channel, rec->status);
    if (rec->channel != 2)
        return;
    _test_can_info *c = channel(pt);
    if (!c)
        return;
    // Taken over even from a report of an unusable channel, so that the next open uses the newest
    // interface index.
    c->ifindex = rec->ifindex;
    if (!status_normal(rec->status)) {
        // No retry on a channel that is not there to take it.
        sys_timer_stop(pt->timer);
        if (c->sock >= 0) {
            log_warning("proc[%s]: can abnormal,close socket ##%d##, err_code is ##%d##",
                        pname(p), c->sock, rec->status);
            close_socket(pt, c);
        }
        return;
    }
    if (c->sock < 0)
        proc_open_isotp_socket(pt);
}

void split_dms(double v, uint8_t *deg, uint8_t *min, uint16_t *sec)
{
    v = std::fabs(v);
    // Written as a negated test so that NaN is caught along with values too large for the one-byte
    // degrees; all of them give zeros.
    if (!(v < 256.0))
        v = 0;
    double d = std::floor(v);
    double rm = (v - d) * 60.0;
    double m = std::floor(rm);
    double s = std::floor((rm - m) * 60.0);
    *deg = static_cast<uint8_t>(d);
    *min = static_cast<uint8_t>(m);
    *sec = static_cast<uint16_t>(s);
}

void proc_eol_gps_data_handler(event_app_gps_data *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    int n = rec->view_sat_num;
    // A report without satellites clears the count alone; the last position stays and is still
    // answered.
    if (n <= 0) {
        pt->m.gps_sate_cnt = 0;
        return;
    }
    if (n > 16)
        n = 16;
    pt->m.gps_sate_cnt = n;
    // At most four satellites are kept, though the count may go up to 16. They are stored before
    // the fix is looked at, so they are also fresh without a position.
    for (int i = 0; i < 4 && i < n; i++)
        pt->m.psats[i] = rec->sats[i];
    // The position only from a report with a fix: without one the values
    // are a no-position marker.
    if (rec->st != 1)
        return;
    split_dms(rec->lon, &pt->m.gps_lon_deg, &pt->m.gps_lon_min, &pt->m.gps_lon_sec);
    split_dms(rec->lat, &pt->m.gps_lat_deg, &pt->m.gps_lat_min, &pt->m.gps_lat_sec);
}

void proc_eol_gps_status_handler(event_app_gps_status *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    pt->m.gps_ante_st = rec->rf_st == GPS_RF_OK ? 1 : 0;
    // A status outside these cases leaves gps_st and gps_conn_st as they were; the antenna state
    // above is taken from every report.
    switch (rec->status) {
    case GPS_STATUS_INIT:
    case GPS_STATUS_LOCATING:
        pt->m.gps_st = 1;
        pt->m.gps_conn_st = 0;
        break;
    case GPS_STATUS_LOCATED:
        pt->m.gps_st = 1;
        pt->m.gps_conn_st = 1;
        break;
    case GPS_STATUS_ERR:
        pt->m.gps_st = 0;
        pt->m.gps_conn_st = 0;
        break;
    }
}

void proc_eol_wlan_status_handler(event_app_wlan_st *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    if (rec->dev_err == 0) {
        pt->m.wlan_st = 1;
        pt->m.wlan_rssi = rec->rssi;
    } else {
        pt->m.wlan_st = 0;
        pt->m.wlan_rssi = 0;
    }
}

void proc_eol_3g_status_handler(event_proc_modem_st *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    pt->m.sim_st = rec->sim_ok;
    pt->m.modem_rssi = rec->rssi;
    pt->m.modem_st = rec->dev_err ? 0 : 1;
    // Latched: once the modem has been online the flag stays at 1, while online_st below follows
    // each report.
    if (rec->online)
        pt->state_4g_flag = 1;
    pt->m.online_st = rec->online ? 1 : 0;
}

void proc_eol_key_handler(event_app_sw *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    int on = rec->val != SW_OFF ? 1 : 0;
    switch (rec->code) {
    case SW_IGN:
        pt->sw.bits.acc = on & 1;
        pt->ad.ign_val = on;
        break;
    case SW_HANDSHAKE:
        // Set whatever the switch's value is, as with the ring below: the event having come is
        // what is recorded.
        pt->io1 = 1;
        break;
    case SW_RADIO_WAKEUP:
        log_info("radio wakeup = %d", rec->val);
        break;
    case SW_NPARK:
        pt->sw.bits.np = on & 1;
        break;
    case SW_RING:
        pt->m.ring_st = 1;
        break;
    default:
        break;
    }
}

void proc_eol_dev_handler(event_app_dev_ctrl *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    switch (rec->type) {
    case DEV_WLAN:
        if (rec->on)
            pt->m.wlan_st = 1;
        else {
            pt->m.wlan_st = 0;
            pt->m.wlan_rssi = 0;
        }
        break;
    case DEV_RADIO:
        // Any state other than RILD_ON, RILD_SLEEP among them, counts as the modem being down and
        // clears its signal strength.
        if (rec->on == RILD_ON)
            pt->m.modem_st = 1;
        else {
            pt->m.modem_st = 0;
            pt->m.modem_rssi = 0;
        }
        break;
    case DEV_LOCATION:
        pt->m.gps_st = rec->on != 0;
        break;
    default:
        break;
    }
}

void proc_eol_gsensor_data_handler(event_proc_gyro *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    pt->m.Gsensor_x = rec->gyr_x / 1000;
    pt->m.Gsensor_y = rec->gyr_y / 1000;
    pt->m.Gsensor_z = rec->gyr_z / 1000;
}

void proc_eol_voltage_handler(event_app_voltage *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    // The small addition keeps 20.06 V at 2006, not 2005.
    double v = rec->power_voltage * 100.0 + 1e-6;
    // Kept in hundredths of a volt: 12.5 V is 1250, sent as 04 E2. A value that is negative, not a
    // number or too large for the answer's 16 bits becomes 0.
    pt->ad.pwr_val = v > 0 && v < 65536.0 ? static_cast<int>(v) : 0;
}

void proc_eol_eol_handler(event_proc_eol *rec, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    // The proc posts this same event type itself through post_eol, so records for other items must
    // be passed over here.
    if (rec->item != WAKEUP_4G)
        return;
    // Tells the second controller the test state once more after a wake-up. The response below
    // goes out in any state, without a request.
    if (pt->m_st == 2) {
        log_info("still in EOL mode, inform mcu2");
        _inform_mcu2_eol_state(pt, 1);
    }
    io->msleep(1);
    log_info("get wakeup src 4g or ign. send response");
    static const uint8_t wake[8] = {0x64, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    _proc_endlin_test_resp(pt, wake);
}

void proc_eol_confirm_4g_shutdown_handler(event *, proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    log_info("4g shutdown confirmed, try enter deepsleep");
    // Tested again although _proc_test_sleep did so before asking for the shutdown: the test may
    // have been left or the ignition switched on before the confirmation came.
    if (pt->m_st != 2) {
        log_error("not in eol test mode");
        return;
    }
    if (pt->ad.ign_val) {
        log_error("IGN ON, cannot enter deepsleep");
        return;
    }
    if (pt->is_lte_shutdown)
        return;
    // Set before the steps below, so that a second confirmation does not run them again.
    pt->is_lte_shutdown = 1;
    _proc_test_mcu2_state_inform(pt, 2);
    post_eol(pt, EOL_SLEEP, 0);
    io->msleep(1000);
    log_info("turn off pmic");
    // The last step, because the power-hold line goes low here and the box may lose its supply.
    // The second before it leaves time for the frame and the event sent above.
    if (io->pmic_set(pt->pmic_gpio, 0) != 0)
        log_error("set pmic gpio value failed");
}

// "1.2.6" -> "010206"; empty when the text is not three numbers.
std::string six_digits(const char *v)
{
    unsigned a, b, c;
    char tail;
    // %c catches anything after the third number: "1.2.6x" converts four items and "1.2" only two,
    // and both are refused. The limit of 99 keeps each number at two digits, so the text is six
    // characters long and fits out.
    if (!v || sscanf(v, "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 99 || b > 99 || c > 99)
        return "";
    char out[8];
    snprintf(out, sizeof out, "%02u%02u%02u", a, b, c);
    return out;
}

// The whole text is checked before a byte is stored: an even number of hex digits, no more than
// pt->secret can hold. "0a1b" gives the two bytes 0A 1B. On failure secret_ok stays 0 and
// test_mode_control refuses every key.
void load_secret(proc_eol *pt)
{
    pt->secret_ok = 0;
    octstr *v = config_manager_get_value(octstr_imm(secret_key));
    const char *s = v ? octstr_get_cstr(v) : "";
    size_t n = strlen(s);
    bool ok = n > 0 && n % 2 == 0 && n / 2 <= sizeof pt->secret;
    for (size_t i = 0; ok && i < n; i++)
        ok = isxdigit(static_cast<unsigned char>(s[i])) != 0;
    if (ok) {
        for (size_t i = 0; i < n / 2; i++) {
            char pair[3] = {s[2 * i], s[2 * i + 1], 0};
            pt->secret[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
        }
        pt->secret_len = static_cast<int>(n / 2);
        pt->secret_ok = 1;
    } else {
        log_error("proc[%s]: %s missing or not hex, no key will unlock the test mode",
                  pname(pt), secret_key);
    }
    octstr_destroy(v);
}

const proc_ops eol_ops = {proc_eol_prepare, nullptr, nullptr, nullptr};
proc_module_info eol_info = {"proc-vyk-eol", proc_eol_create, nullptr, nullptr};

}  // namespace

// The key is the first byte of the HMAC-MD5 of the one-byte challenge, with the secret as the MAC
// key. The same secret and challenge give the same result. 0 is returned when the MAC cannot be
// made.
uint8_t eol_key_of(const uint8_t *secret, int len, uint8_t challenge)
{
    uint8_t mac[HMAC_MD5_BYTES] = {};
    if (hmac_md5(secret, len, &challenge, 1, mac) != 0)
        return 0;
    return mac[0];
}

// Where each received frame is sorted. Requests starting with 0x10 go to test_mode_control in any
// state; all others need the test mode and are looked up by their first two bytes, so 31 03
// becomes 0x3103, logged as 12547. Frames that are not requests, come too early or have no row are
// dropped without an answer.
void proc_eol_can_recv_pro(proc_eol *pt, const struct can_frame *f)
{
    log_debug("proc recv msg!!!,sid is ##%x##,len is##%u##", f->can_id,
              static_cast<unsigned>(f->can_dlc));
    // Only standard data frames of 8 bytes are requests.
    if ((f->can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) ||
        (f->can_id & CAN_SFF_MASK) != EOL_RX_ID || f->can_dlc != 8) {
        log_debug("ignore frame id[%x] len[%u]", f->can_id, static_cast<unsigned>(f->can_dlc));
        return;
    }
    _test_can_info *c = channel(pt);
    if (!c)
        return;
    if (f->data[0] == 0x10) {
        test_mode_control(pt, c, f);
        return;
    }
    if (pt->m_st != 2) {
        log_info("not under eol_test state[%d]", pt->m_st);
        return;
    }
    int code = f->data[0] * 256 + f->data[1];
    log_debug("proc[%s]: tid is ##%d##", pname(pt), code);
    const output_req_func_ctx *row =
        static_cast<const output_req_func_ctx *>(hashlist_find_int(pt->hl_req_funcs, code));
    if (!row) {
        log_info("cannot send find find he coresponding func");
        return;
    }
    row->func(pt, f);
}

// Must run before the first key is handled, since until then the count in memory is not the stored
// one. A stored count of 5 means a wait of 40 s from now; below three there is none.
void proc_eol_key_start(proc_eol *pt)
{
    pt->key_fails = load_key_fails();
    pt->key_wait_until = 0;
    if (pt->key_fails < key_free_fails)
        return;
    // The wait runs afresh from the start: a restart shortens none.
    long wait = key_wait_ms(pt->key_fails);
    pt->key_wait_until = io->now_ms() + wait;
    log_info("keys wait [%ld] ms from the start after [%d] wrong keys", wait, pt->key_fails);
}

// The second half of the light sleep test that _proc_test_sleep began. The conditions are tested
// now and not at the request, because both can change while the timer runs.
void proc_vyk_eol_sleep_timer_handler(void *data)
{
    proc_eol *pt = static_cast<proc_eol *>(data);
    // The test may have been left during the wait.
    if (pt->m_st != 2) {
        log_error("not in eol test mode");
        return;
    }
    if (pt->ad.ign_val) {
        log_error("IGN ON, cannot go sleep");
        return;
    }
    _proc_test_mcu2_state_inform(pt, 0);
    post_eol(pt, EOL_SLEEP, 0);
}

// Sets up the channel record and the subscriptions but opens no socket: sock starts at -1, and the
// first usable status report for channel 2 brings the interface index and leads to the open.
int proc_eol_prepare(proc *p)
{
    proc_eol *pt = static_cast<proc_eol *>(p);
    log_info("eol prepare");
    _test_can_info *c = sysbuf_new<_test_can_info>();
    c->chn = 2;
    c->rx_id = EOL_RX_ID;
    c->tx_id = EOL_TX_ID;
    c->sock = -1;
    c->write_sock = -1;
    c->cb = proc_eol_can_recv_pro;
    // On success the record is reached through pt->hl from then on; on failure it is still this
    // function's and is freed here.
    if (hashlist_add_int(pt->hl, c, 2) != 0) {
        log_error("proc[%s]: hashlist_add_int error", pname(p));
        sysbuf_delete(c);
        return -1;
    }
    pt->m_st = 0;
    proc_event_subscribe<EVENT_APP_CAN_STATUS, proc_eol_can_handler>(p);
    proc_event_subscribe<EVENT_APP_GPS_DATA, proc_eol_gps_data_handler>(p);
    proc_event_subscribe<EVENT_APP_GPS_STATUS, proc_eol_gps_status_handler>(p);
    proc_event_subscribe<EVENT_APP_WLAN_ST, proc_eol_wlan_status_handler>(p);
    proc_event_subscribe<EVENT_PROC_MODEM_ST, proc_eol_3g_status_handler>(p);
    proc_event_subscribe<EVENT_APP_SW, proc_eol_key_handler>(p);
    proc_event_subscribe<EVENT_APP_DEV_ST, proc_eol_dev_handler>(p);
    proc_event_subscribe<EVENT_PROC_GYRO, proc_eol_gsensor_data_handler>(p);
    proc_event_subscribe<EVENT_APP_VOLTAGE, proc_eol_voltage_handler>(p);
    proc_event_subscribe<EVENT_PROC_EOL, proc_eol_eol_handler>(p);
    proc_event_subscribe<EVENT_APP_CONFIRM_4G_SHUTDOWN, proc_eol_confirm_4g_shutdown_handler>(p);
    pt->m.Gsensor_x = pt->m.Gsensor_y = pt->m.Gsensor_z = 32767;
    load_secret(pt);
    proc_eol_key_start(pt);
    std::string ver = six_digits(entry_program_version);
    octstr *cur = config_manager_get_value(octstr_imm("software_version"));
    // The setting is written only when it differs from the program's version, which spares a save
    // at each start. A program version that is not three numbers leaves the stored one as it is.
    // _proc_test_version later reads this setting.
    if (!ver.empty() && (!cur || ver != octstr_get_cstr(cur))) {
        log_info("update EOL software version to : %s", ver.c_str());
        octstr *v = octstr_str_create(ver.c_str());
        // kept for this run whatever the save did; a later start tries again
        if (config_manager_set_value(octstr_imm("software_version"), v) != 0)
            log_error("cannot store the EOL software version %s", ver.c_str());
        octstr_destroy(v);
    }
    octstr_destroy(cur);
    log_debug("eol prepare done");
    return 0;
}

// Builds what must exist before proc_eol_prepare runs: the three lists, the power line and two
// timers that are not started yet. Returns null when the proc or a list cannot be made; a missing
// gpio is logged and does not stop it.
proc *proc_eol_create()
{
    proc_eol *pt = sysbuf_new<proc_eol>();
    if (!pt) {
        log_error("proc[%s]: out of memory for product proc", "vyk-eol");
        return nullptr;
    }
    pt->hl = hashlist_create();
    pt->hl_fd = hashlist_create();
    pt->hl_req_funcs = hashlist_create();
    if (!pt->hl || !pt->hl_fd || !pt->hl_req_funcs)
        return nullptr;
    pt->ops = &eol_ops;
    pt->pmic_gpio = io->pmic_get();
    if (!pt->pmic_gpio)
        log_error("gpio get failed");
    else if (gpio_get_direction(pt->pmic_gpio) == 1)
        log_info("already out");
    else
        // High: a plain "out" would drive the power-hold line low at start.
        gpio_set_direction_out(pt->pmic_gpio, 1);
    pt->timer = sys_timer_create(pt, pt, proc_open_isotp_socket);
    pt->sleep_timer = sys_timer_create(pt, pt, proc_vyk_eol_sleep_timer_handler);
    memset(&pt->m, 0, sizeof pt->m);
    // The list takes a pointer that is not const, hence the cast; the rows are only read, and
    // proc_eol_can_recv_pro turns them back to const.
    for (const output_req_func_ctx *r = output_req_func_ctx_table; r->func; r++)
        hashlist_add_int(pt->hl_req_funcs, const_cast<output_req_func_ctx *>(r), r->idx);
    log_debug("product test init!!");
    return pt;
}

void proc_module_eol_register()
{
    proc_module_register(&eol_info);
}

// Only the pointer is kept, so the replacement must stay alive while it is in use. Set it before
// proc_eol_create, which gets its gpio through it, and do not change it while a socket is open,
// since close_socket closes according to the current one. Null brings the built-in functions back.
void proc_eol_set_io(const eol_io *replacement)
{
    io = replacement ? replacement : &layer_io;
}

// The root is joined to paths that begin with a slash, so it needs none at its end: "/x" makes
// "/x/tmp/sn". Null removes it.
void proc_eol_set_file_root(const char *root)
{
    file_root = root ? root : "";
}
