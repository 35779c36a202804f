/*
 * The test box's SPI frame link: /dev/spidev0.0 and /dev/spidev1.0 served
 * from user space through CUSE, with the box driver's frame semantics, and
 * bridged over a unix socket to the simulated MCU2.
 *
 *   spi_cuse SOCKET
 *
 * listens on SOCKET for one peer at a time. It knows no frame format:
 *
 * - spidev1.0 (MCU2 to the box): a read returns at once, blocking descriptor
 *   or not: 0 when nothing is queued, else as many whole queued 128-byte
 *   frames as fit in the read, never part of one.
 * - spidev0.0 (the box's answers): a write is taken whole as one answer.
 * - SPI_IOC_{WR,RD}_MODE, _BITS_PER_WORD (u8) and _MAX_SPEED_HZ (u32) are
 *   accepted and kept per open; other ioctls fail with ENOTTY.
 *
 * Lines from the peer:
 *   frame HEX        queue one 128-byte frame (waits while the queue is full,
 *                    so a flood arrives at the reader's rate)
 *   frames HEX       queue whole frames at once (up to the queue's 256), so
 *                    that one read can take them together
 *   raw HEX          the next read of spidev1.0 returns these bytes as they are
 *   block HEX        kept for the next read of spidev1.0 of at most its size
 *                    (the end-of-line loopback's read; the SPI link's larger
 *                    polls never take it)
 *   echo MODE        on: every write of spidev0.0 that is not one 128-byte
 *                    frame becomes that block at once, as MCU2 sends it back
 *                    (the box reads it 10 ms later, quicker than a peer could
 *                    answer); corrupt: the same with its first byte flipped;
 *                    drop, off: none (off is the default)
 *   readfail         the next read of spidev1.0 fails with EIO
 *   writeshort N     the next write returns N (fewer) bytes
 *   writefail        the next write fails with EIO
 *   ioctlfail NAME   the next ioctl NAME (WR_MODE, RD_MODE, WR_BITS, RD_BITS,
 *                    WR_SPEED, RD_SPEED) fails with EINVAL
 *   flush            drop the queued frames
 *   sync TOKEN       answered "sync TOKEN" once the lines before are done
 * Lines to the peer, in the order things happened:
 *   open DEV ID FLAGS(hex)
 *   ioctl DEV ID NAME VALUE RESULT
 *   read DEV ID ASKED RESULT
 *   write DEV ID LEN RESULT HEX
 *   release DEV ID
 *   queued N         after each frame line: frames waiting
 *   error TEXT
 * RESULT is a byte count or minus an errno.
 */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 31
#include <cuse_lowlevel.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define FRAME 128
#define QUEUE_FRAMES 256
#define MAX_READ 4096
#define MAX_OPENS 1024
#define LINE_MAX_LEN (2 * QUEUE_FRAMES * FRAME + 64)

struct dev {
    const char *name;
    int rx;  /* MCU2's frames are read here */
    struct fuse_session *se;
    pthread_t thread;
};

static struct dev devs[2] = {{"spidev0.0", 0, NULL, 0}, {"spidev1.0", 1, NULL, 0}};

struct open_state {
    uint8_t mode, bits;
    uint32_t speed;
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t space = PTHREAD_COND_INITIALIZER;
static uint8_t queue[QUEUE_FRAMES][FRAME];
static unsigned q_head, q_count;
static uint8_t raw_buf[MAX_READ];
static size_t raw_len;
static int raw_pending, read_fail, write_fail, write_short = -1;
static uint8_t block_buf[MAX_READ];
static size_t block_len;
static int block_pending;
enum { ECHO_OFF, ECHO_ON, ECHO_CORRUPT };
static int echo_mode;
static char ioctl_fail[16];
static unsigned next_id;
static struct open_state opens[MAX_OPENS];

static pthread_mutex_t report_mu = PTHREAD_MUTEX_INITIALIZER;
static int peer = -1;

static void report(const char *fmt, ...)
{
    char line[2 * MAX_READ + 256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n > sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    pthread_mutex_lock(&report_mu);
    if (peer >= 0) {
        const char *p = line;
        while (n > 0) {
            ssize_t w = send(peer, p, (size_t)n, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            p += w;
            n -= (int)w;
        }
    }
    pthread_mutex_unlock(&report_mu);
}

static void hex(char *out, const uint8_t *b, size_t n)
{
    static const char d[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = d[b[i] >> 4];
        out[2 * i + 1] = d[b[i] & 15];
    }
    out[2 * n] = 0;
}

static int unhex(const char *s, uint8_t *out, size_t max, size_t *len)
{
    size_t n = 0;
    while (s[0] && s[0] != '\n' && s[0] != '\r') {
        unsigned v;
        if (!s[1] || n >= max || sscanf(s, "%2x", &v) != 1)
            return -1;
        out[n++] = (uint8_t)v;
        s += 2;
    }
    *len = n;
    return 0;
}

static struct dev *dev_of(fuse_req_t req)
{
    return (struct dev *)fuse_req_userdata(req);
}

static void dev_open(fuse_req_t req, struct fuse_file_info *fi)
{
    pthread_mutex_lock(&mu);
    unsigned id = ++next_id;
    memset(&opens[id % MAX_OPENS], 0, sizeof opens[0]);
    pthread_mutex_unlock(&mu);
    fi->fh = id;
    fi->direct_io = 1;
    fi->nonseekable = 1;
    report("open %s %u %x", dev_of(req)->name, id, (unsigned)fi->flags);
    fuse_reply_open(req, fi);
}

static void dev_release(fuse_req_t req, struct fuse_file_info *fi)
{
    report("release %s %u", dev_of(req)->name, (unsigned)fi->fh);
    fuse_reply_err(req, 0);
}

static void dev_read(fuse_req_t req, size_t size, off_t off, struct fuse_file_info *fi)
{
    (void)off;
    static uint8_t out[MAX_READ];
    struct dev *d = dev_of(req);
    size_t n = 0;
    int err = 0;
    if (size > MAX_READ)
        size = MAX_READ;
    pthread_mutex_lock(&mu);
    if (d->rx && read_fail) {
        read_fail = 0;
        err = EIO;
    } else if (d->rx && raw_pending) {
        raw_pending = 0;
        n = raw_len < size ? raw_len : size;
        memcpy(out, raw_buf, n);
    } else if (d->rx && block_pending && size <= block_len) {
        block_pending = 0;
        n = size;
        memcpy(out, block_buf, n);
    } else if (d->rx) {
        while (q_count && n + FRAME <= size) {
            memcpy(out + n, queue[q_head], FRAME);
            q_head = (q_head + 1) % QUEUE_FRAMES;
            q_count--;
            n += FRAME;
        }
        pthread_cond_broadcast(&space);
    }
    pthread_mutex_unlock(&mu);
    report("read %s %u %zu %ld", d->name, (unsigned)fi->fh, size, err ? -(long)err : (long)n);
    if (err)
        fuse_reply_err(req, err);
    else
        fuse_reply_buf(req, (const char *)out, n);
}

static void dev_write(fuse_req_t req, const char *buf, size_t size, off_t off,
                      struct fuse_file_info *fi)
{
    (void)off;
    static char text[2 * MAX_READ + 1];
    size_t shown = size < MAX_READ ? size : MAX_READ;
    long result = (long)size;
    pthread_mutex_lock(&mu);
    if (write_fail) {
        write_fail = 0;
        result = -EIO;
    } else if (write_short >= 0) {
        if ((size_t)write_short < size)
            result = write_short;
        write_short = -1;
    }
    if (result > 0 && !dev_of(req)->rx && size != FRAME && echo_mode != ECHO_OFF) {
        block_len = (size_t)result < MAX_READ ? (size_t)result : MAX_READ;
        memcpy(block_buf, buf, block_len);
        if (echo_mode == ECHO_CORRUPT)
            block_buf[0] ^= 0xFF;
        block_pending = 1;
    }
    pthread_mutex_unlock(&mu);
    hex(text, (const uint8_t *)buf, shown);
    report("write %s %u %zu %ld %s", dev_of(req)->name, (unsigned)fi->fh, size, result, text);
    if (result < 0)
        fuse_reply_err(req, (int)-result);
    else
        fuse_reply_write(req, (size_t)result);
}

static const struct {
    unsigned cmd;
    const char *name;
    int size;   /* 1 or 4 */
    int write;  /* 1: sets the value */
    size_t field;
} spi_ioctls[] = {
    {SPI_IOC_WR_MODE, "WR_MODE", 1, 1, offsetof(struct open_state, mode)},
    {SPI_IOC_RD_MODE, "RD_MODE", 1, 0, offsetof(struct open_state, mode)},
    {SPI_IOC_WR_BITS_PER_WORD, "WR_BITS", 1, 1, offsetof(struct open_state, bits)},
    {SPI_IOC_RD_BITS_PER_WORD, "RD_BITS", 1, 0, offsetof(struct open_state, bits)},
    {SPI_IOC_WR_MAX_SPEED_HZ, "WR_SPEED", 4, 1, offsetof(struct open_state, speed)},
    {SPI_IOC_RD_MAX_SPEED_HZ, "RD_SPEED", 4, 0, offsetof(struct open_state, speed)},
};

static void dev_ioctl(fuse_req_t req, int cmd, void *arg, struct fuse_file_info *fi,
                      unsigned flags, const void *in_buf, size_t in_bufsz, size_t out_bufsz)
{
    (void)arg;
    (void)flags;
    struct dev *d = dev_of(req);
    unsigned id = (unsigned)fi->fh;
    for (size_t i = 0; i < sizeof spi_ioctls / sizeof spi_ioctls[0]; i++) {
        if (spi_ioctls[i].cmd != (unsigned)cmd)
            continue;
        pthread_mutex_lock(&mu);
        int fail = strcmp(ioctl_fail, spi_ioctls[i].name) == 0;
        if (fail)
            ioctl_fail[0] = 0;
        uint8_t *field = (uint8_t *)&opens[id % MAX_OPENS] + spi_ioctls[i].field;
        uint32_t value = 0;
        int err = 0;
        if (fail) {
            err = EINVAL;
        } else if (spi_ioctls[i].write) {
            if (in_bufsz < (size_t)spi_ioctls[i].size)
                err = EFAULT;
            else
                memcpy(field, in_buf, (size_t)spi_ioctls[i].size);
        } else if (out_bufsz < (size_t)spi_ioctls[i].size) {
            err = EFAULT;
        }
        memcpy(&value, field, (size_t)spi_ioctls[i].size);
        pthread_mutex_unlock(&mu);
        report("ioctl %s %u %s %u %d", d->name, id, spi_ioctls[i].name, value, -err);
        if (err)
            fuse_reply_err(req, err);
        else if (spi_ioctls[i].write)
            fuse_reply_ioctl(req, 0, NULL, 0);
        else
            fuse_reply_ioctl(req, 0, &value, (size_t)spi_ioctls[i].size);
        return;
    }
    report("ioctl %s %u 0x%x 0 %d", d->name, id, (unsigned)cmd, -ENOTTY);
    fuse_reply_err(req, ENOTTY);
}

static const struct cuse_lowlevel_ops ops = {
    .open = dev_open,
    .read = dev_read,
    .write = dev_write,
    .release = dev_release,
    .ioctl = dev_ioctl,
};

static void *session(void *arg)
{
    struct dev *d = arg;
    fuse_session_loop(d->se);
    return NULL;
}

static void command(char *line)
{
    static uint8_t buf[MAX_READ];
    size_t len = 0;
    int many = strncmp(line, "frames ", 7) == 0;
    if (many || strncmp(line, "frame ", 6) == 0) {
        static uint8_t frames[QUEUE_FRAMES * FRAME];
        if (unhex(line + (many ? 7 : 6), frames, sizeof frames, &len) != 0 || !len ||
            len % FRAME || (!many && len != FRAME)) {
            report("error frames of %zu bytes", len);
            return;
        }
        unsigned k = (unsigned)(len / FRAME);
        pthread_mutex_lock(&mu);
        while (q_count + k > QUEUE_FRAMES)
            pthread_cond_wait(&space, &mu);
        for (unsigned i = 0; i < k; i++)
            memcpy(queue[(q_head + q_count + i) % QUEUE_FRAMES], frames + i * FRAME, FRAME);
        q_count += k;
        unsigned n = q_count;
        pthread_mutex_unlock(&mu);
        report("queued %u", n);
    } else if (strncmp(line, "raw ", 4) == 0) {
        if (unhex(line + 4, buf, sizeof buf, &len) != 0) {
            report("error raw bytes");
            return;
        }
        pthread_mutex_lock(&mu);
        memcpy(raw_buf, buf, len);
        raw_len = len;
        raw_pending = 1;
        pthread_mutex_unlock(&mu);
    } else if (strncmp(line, "block ", 6) == 0) {
        if (unhex(line + 6, buf, sizeof buf, &len) != 0 || !len) {
            report("error block bytes");
            return;
        }
        pthread_mutex_lock(&mu);
        memcpy(block_buf, buf, len);
        block_len = len;
        block_pending = 1;
        pthread_mutex_unlock(&mu);
    } else if (strncmp(line, "echo ", 5) == 0) {
        const char *m = line + 5;
        int mode = strcmp(m, "on") == 0        ? ECHO_ON
                   : strcmp(m, "corrupt") == 0 ? ECHO_CORRUPT
                   : strcmp(m, "drop") == 0 || strcmp(m, "off") == 0 ? ECHO_OFF
                                                                     : -1;
        if (mode < 0) {
            report("error echo mode %s", m);
            return;
        }
        pthread_mutex_lock(&mu);
        echo_mode = mode;
        if (mode == ECHO_OFF)
            block_pending = 0;
        pthread_mutex_unlock(&mu);
    } else if (strcmp(line, "readfail") == 0) {
        pthread_mutex_lock(&mu);
        read_fail = 1;
        pthread_mutex_unlock(&mu);
    } else if (strncmp(line, "writeshort ", 11) == 0) {
        pthread_mutex_lock(&mu);
        write_short = atoi(line + 11);
        pthread_mutex_unlock(&mu);
    } else if (strcmp(line, "writefail") == 0) {
        pthread_mutex_lock(&mu);
        write_fail = 1;
        pthread_mutex_unlock(&mu);
    } else if (strncmp(line, "ioctlfail ", 10) == 0) {
        pthread_mutex_lock(&mu);
        snprintf(ioctl_fail, sizeof ioctl_fail, "%s", line + 10);
        pthread_mutex_unlock(&mu);
    } else if (strcmp(line, "flush") == 0) {
        pthread_mutex_lock(&mu);
        q_count = 0;
        pthread_cond_broadcast(&space);
        pthread_mutex_unlock(&mu);
    } else if (strncmp(line, "sync ", 5) == 0) {
        report("sync %s", line + 5);
    } else {
        report("error unknown command");
    }
}

static void serve(int fd)
{
    static char line[LINE_MAX_LEN];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, line + have, sizeof line - 1 - have);
        if (n <= 0)
            return;
        have += (size_t)n;
        char *start = line, *nl;
        while ((nl = memchr(start, '\n', have - (size_t)(start - line)))) {
            *nl = 0;
            if (nl > start && nl[-1] == '\r')
                nl[-1] = 0;
            command(start);
            start = nl + 1;
        }
        have -= (size_t)(start - line);
        memmove(line, start, have);
        if (have == sizeof line - 1)
            have = 0;  /* a line too long for any command */
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
        return 2;
    }
    if (access("/run/testbox", F_OK) != 0) {
        fprintf(stderr, "spi_cuse: not in the test box: refusing to run\n");
        return 2;
    }
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof sa.sun_path) {
        fprintf(stderr, "spi_cuse: socket path too long\n");
        return 2;
    }
    strcpy(sa.sun_path, argv[1]);
    unlink(argv[1]);
    if (ls < 0 || bind(ls, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 1) != 0) {
        perror("spi_cuse: socket");
        return 1;
    }
    for (int i = 0; i < 2; i++) {
        char devname[64];
        snprintf(devname, sizeof devname, "DEVNAME=%s", devs[i].name);
        const char *info[] = {devname};
        struct cuse_info ci;
        memset(&ci, 0, sizeof ci);
        ci.dev_info_argc = 1;
        ci.dev_info_argv = info;
        char *args[] = {argv[0], (char *)"-f", (char *)"-s", NULL};
        int mt = 0;
        devs[i].se = cuse_lowlevel_setup(3, args, &ci, &ops, &mt, &devs[i]);
        if (!devs[i].se) {
            fprintf(stderr, "spi_cuse: cannot set up %s\n", devs[i].name);
            return 1;
        }
    }
    /* ended by a signal: the kernel removes the devices with /dev/cuse */
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < 2; i++)
        pthread_create(&devs[i].thread, NULL, session, &devs[i]);
    for (;;) {
        int fd = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        pthread_mutex_lock(&report_mu);
        peer = fd;
        pthread_mutex_unlock(&report_mu);
        serve(fd);
        pthread_mutex_lock(&report_mu);
        peer = -1;
        pthread_mutex_unlock(&report_mu);
        close(fd);
    }
}
