// Byte strings from and to descriptors, sockets and streams.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"

namespace {

// A scratch buffer of n bytes: on the stack when small.
struct scratch {
    unsigned char stack[4096];
    unsigned char *p = stack;
    // Exactly 4096 bytes still fit the array; 4097 are asked of sysbuf_get. p is null when that
    // fails, so users test p before filling it.
    explicit scratch(long n)
    {
        if (n > static_cast<long>(sizeof stack))
            p = static_cast<unsigned char *>(sysbuf_get(n));
    }
    ~scratch()
    {
        // p may also be null or point at the array, and neither belongs to sysbuf.
        if (p && p != stack)
            sysbuf_put(p);
    }
};

// How octstr_read and octstr_recv take in bytes and report a failure.
struct fd_input {
    ssize_t (*take)(int fd, void *buf, size_t len);
    void (*failed)(int err, int maxlen);
};

ssize_t take_read(int fd, void *buf, size_t len)
{
    return read(fd, buf, len);
}

void read_failed(int err, int maxlen)
{
    log_warning("read failed [%s], length %d", strerror(err), maxlen);
}

ssize_t take_recv(int fd, void *buf, size_t len)
{
    return recv(fd, buf, len, 0);
}

void recv_failed(int err, int)
{
    log_debug("recv: the errno is %d", err);
}

constexpr fd_input read_input = {take_read, read_failed};
constexpr fd_input recv_input = {take_recv, recv_failed};

// One read of up to maxlen bytes, retried after a signal.
octstr *take_into_octstr(int fd, int maxlen, const fd_input &in)
{
    if (fd < 0 || maxlen < 0)
        return nullptr;
    scratch buf(maxlen);
    if (!buf.p)
        return nullptr;
    ssize_t n;
    for (;;) {
        n = in.take(fd, buf.p, maxlen);
        if (n >= 0)
            break;
        // errno is saved first because logging may change it, and the retry test needs the value
        // left by the read.
        int err = errno;
        in.failed(err, maxlen);
        if (err != EINTR)
            return nullptr;
    }
    // One successful call is enough: 10 bytes arriving for a maxlen of 100 make a 10-byte string.
    // End of file or a closed connection gives n = 0 and so an empty string, whereas a failed read
    // returns null.
    return octstr_create(buf.p, static_cast<int>(n));
}

}  // namespace

octstr *octstr_read(int fd, int maxlen)
{
    return take_into_octstr(fd, maxlen, read_input);
}

octstr *octstr_recv(int sock, int maxlen)
{
    return take_into_octstr(sock, maxlen, recv_input);
}

octstr *octstr_read_stream(FILE *file, int maxlen)
{
    if (!file) {
        log_debug("no f");
        return nullptr;
    }
    if (maxlen < 0)
        return nullptr;
    scratch buf(maxlen);
    if (!buf.p)
        return nullptr;
    // fread goes on until maxlen bytes, end of file or an error, so a slow pipe does not end it
    // early as it would octstr_read.
    size_t n = fread(buf.p, 1, maxlen, file);
    return octstr_create(buf.p, static_cast<int>(n));
}

// Makes one write, repeated only while signals interrupt it, and returns its raw result: perhaps
// fewer bytes than os->len, or -1 with errno set.
long octstr_write(int fd, const octstr *os)
{
    if (!os)
        return -EINVAL;
    ssize_t r;
    do {
        r = write(fd, octstr_get_cstr(os), os->len);
    } while (r < 0 && errno == EINTR);
    return r;
}

long octstr_write_stream(FILE *file, const octstr *os)
{
    if (!file || !os)
        return -EINVAL;
    if (os->len == 0)
        return 0;
    return static_cast<long>(fwrite(os->data, 1, os->len, file));
}

// Sends the whole string in at most three attempts, with sent marking where the next one starts.
// Of 100 bytes, a first send of 60 leaves 40 for the second, after a 200 ms pause. A partial count
// is not reported to the caller.
long octstr_send(int sock, const octstr *os)
{
    if (!os)
        return -EINVAL;
    long sent = 0;
    ssize_t r = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (sent == os->len)
            return os->len;
        errno = 0;
        r = send(sock, os->data + sent, os->len - sent, 0);
        if (r > 0)
            sent += r;
        if (sent == os->len)
            return os->len;
        // A short send means the socket is full, as EAGAIN does.
        int err = r >= 0 ? EAGAIN : errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (attempt < 2)
                usleep(200 * 1000);
        } else {
            log_warning("upexpected %ld, %d, %s\n", static_cast<long>(r), err, strerror(err));
        }
    }
    log_warning("octstr send timeout, ret %ld, %d\n", static_cast<long>(r), -1);
    return -ETIMEDOUT;
}
