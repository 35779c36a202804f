// The test box: every chip call goes to the chip peer on a unix socket, one
// connection per call. A request is {u32 length, u8 call, arguments}, the
// answer {u32 length, i32 result, bytes}, little-endian. With no peer, or an
// answer that does not fit, the call fails.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wlan_chip.h"

namespace {

// Serves the uAP library calls and the private driver command by forwarding them to the peer. The
// functions pack their arguments into bytes and hand them with a chip_call number to
// chip_call_peer, which connects, exchanges one request and one answer, and closes the socket.
// chip_call_exact sits on top of it where the answer has a fixed length. The socket path is the
// only state kept between calls; path_lock guards it, so a new path applies from the next call on.
enum chip_call : uint8_t {
    CALL_UAP_IOCTL = 1,
    // The values count up from 1 and travel in the request, so an entry inserted here would shift
    // the numbers the peer knows.
    CALL_GET_BSS_STATUS,
    CALL_GET_BSS_CONFIG,
    CALL_CHECK_BSS_CONFIG,
    CALL_SEND_BSS_CTL,
    CALL_GET_11N,
    CALL_GET_BAND,
    CALL_PARSE_DOMAIN,
    CALL_CIPHER_VALID,
    CALL_SNMP_MIB,
    CALL_MLAN_CMD,
};

std::mutex path_lock;
std::string sock_path = "/run/testbox.d/wlan_chip.sock";

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get32(const uint8_t *p)
{
    // The top byte is widened before its shift, since 0x80 or more shifted by 24 does not fit an
    // int. Bytes 01 02 00 00 give 513.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool full_io(int fd, void *buf, size_t len, bool out)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len) {
        // MSG_NOSIGNAL makes a closed peer a failed send instead of a SIGPIPE, which would end the
        // program by default.
        ssize_t n = out ? send(fd, p, len, MSG_NOSIGNAL) : recv(fd, p, len, 0);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// One call: the peer's result and up to max bytes into out (*got of them);
// -1 when the peer cannot be reached or answers badly.
int chip_call_peer(chip_call call, const void *args, size_t len, void *out, size_t max,
                   size_t *got)
{
    std::string path;
    {
        // The path is copied so that the lock is not held during the socket work, which can block
        // for seconds.
        std::lock_guard<std::mutex> g(path_lock);
        path = sock_path;
    }
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // An equal length is refused too, which keeps the final zero left by the memset.
    if (path.size() >= sizeof sa.sun_path)
        return -1;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The ten seconds limit each single send or receive, not the whole call.
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> req;
    // The length counts the call byte and the arguments but not itself: four argument bytes give
    // 5, and nine bytes are sent.
    put32(req, static_cast<uint32_t>(1 + len));
    req.push_back(call);
    const uint8_t *a = static_cast<const uint8_t *>(args);
    req.insert(req.end(), a, a + len);
    int result = -1;
    uint8_t hdr[8];
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        full_io(fd, req.data(), req.size(), true) && full_io(fd, hdr, sizeof hdr, false)) {
        uint32_t n = get32(hdr);
        // n covers the result and the bytes after it, and the lower bound keeps n - 4 from
        // wrapping. With max 4, n = 8 is taken and n = 9 refused.
        if (n >= 4 && n - 4 <= max) {
            if (n == 4 || full_io(fd, out, n - 4, false)) {
                result = static_cast<int32_t>(get32(hdr + 4));
                if (got)
                    *got = n - 4;
            }
        }
    }
    close(fd);
    return result;
}

// A call whose answer must be exactly len bytes into out.
int chip_call_exact(chip_call call, const void *args, size_t alen, void *out, size_t len)
{
    size_t got = 0;
    int r = chip_call_peer(call, args, alen, out, len, &got);
    // A failed call leaves got at 0, so for a len above 0 it comes back as 0, not -1.
    return got == len ? r : 0;
}

}  // namespace

void wlan_chip_set_socket(const char *path)
{
    std::lock_guard<std::mutex> g(path_lock);
    sock_path = path && *path ? path : "/run/testbox.d/wlan_chip.sock";
}

extern "C" {

int uap_ioctl(uint8_t *cmd, uint16_t *size, uint16_t buf_size)
{
    if (!cmd || !size || *size > buf_size)
        return -1;
    std::vector<uint8_t> args(cmd, cmd + *size);
    size_t got = 0;
    int r = chip_call_peer(CALL_UAP_IOCTL, args.data(), args.size(), cmd, buf_size, &got);
    if (r == -1)
        return -1;
    *size = static_cast<uint16_t>(got);
    return r;
}

int get_bss_status(int *status)
{
    uint8_t b[4];
    int r = chip_call_exact(CALL_GET_BSS_STATUS, nullptr, 0, b, 4);
    // Only result 1 writes the status; otherwise the caller's value stays.
    if (r == 1)
        *status = static_cast<int32_t>(get32(b));
    return r;
}

int get_bss_config(uint8_t *buf)
{
    return chip_call_exact(CALL_GET_BSS_CONFIG, nullptr, 0, buf, UAP_BSS_CONFIG_LEN);
}

int check_bss_config(uint8_t *buf)
{
    size_t got = 0;
    // The last four bytes of the record are not sent, and an answer carrying any bytes is refused
    // because max is 0.
    return chip_call_peer(CALL_CHECK_BSS_CONFIG, buf, UAP_BSS_CONFIG_LEN - 4, nullptr, 0, &got) > 0;
}

int send_bss_ctl_ioctl(int req)
{
    std::vector<uint8_t> a;
    put32(a, static_cast<uint32_t>(req));
    return chip_call_peer(CALL_SEND_BSS_CTL, a.data(), a.size(), nullptr, 0, nullptr);
}

int get_sys_cfg_11n(HTCap_t *cap)
{
    return chip_call_exact(CALL_GET_11N, nullptr, 0, cap, sizeof *cap) > 0;
}

int get_band(int channel, int *band)
{
    std::vector<uint8_t> a;
    put32(a, static_cast<uint32_t>(channel));
    uint8_t b[4];
    int r = chip_call_exact(CALL_GET_BAND, a.data(), a.size(), b, 4);
    if (r > 0)
        *band = static_cast<int32_t>(get32(b));
    return r > 0;
}

int parse_domain_file(char *country, int band, ieeetypes_subband_set_t *sub_bands, void *)
{
    // Exactly three bytes are read from country, whether or not a zero comes earlier.
    std::vector<uint8_t> a(country, country + 3);
    put32(a, static_cast<uint32_t>(band));
    size_t got = 0;
    int r = chip_call_peer(CALL_PARSE_DOMAIN, a.data(), a.size(), sub_bands,
                           UAP_MAX_SUB_BANDS * sizeof *sub_bands, &got);
    // The count must be what the bytes hold.
    if (r <= 0 || static_cast<size_t>(r) * sizeof *sub_bands != got)
        return 0;
    return r;
}

int is_cipher_valid(int pairwise, int group)
{
    std::vector<uint8_t> a;
    put32(a, static_cast<uint32_t>(pairwise));
    put32(a, static_cast<uint32_t>(group));
    return chip_call_peer(CALL_CIPHER_VALID, a.data(), a.size(), nullptr, 0, nullptr);
}

int sg_snmp_mib(uint16_t action, uint16_t oid, uint16_t size, uint8_t *value)
{
    // Only one-byte values are carried; value is both the byte sent and the place for the answer.
    if (size != 1)
        return -1;
    uint8_t a[7] = {static_cast<uint8_t>(action), static_cast<uint8_t>(action >> 8),
                    static_cast<uint8_t>(oid), static_cast<uint8_t>(oid >> 8),
                    static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), *value};
    return chip_call_exact(CALL_SNMP_MIB, a, sizeof a, value, 1);
}

}  // extern "C"

int mlan_priv_cmd(int, const char *ifname, char *buf)
{
    std::vector<uint8_t> a(16, 0);
    // At most 15 characters are copied, so the 16-byte name field always ends in a zero.
    std::strncpy(reinterpret_cast<char *>(a.data()), ifname, 15);
    size_t n = strnlen(buf, MLAN_CMD_BUF_LEN - 1);
    a.insert(a.end(), buf, buf + n);
    size_t got = 0;
    // The answer lands in a separate buffer, so buf keeps the command when the call fails. One
    // byte is held back for the closing zero.
    std::vector<uint8_t> out(MLAN_CMD_BUF_LEN);
    int r = chip_call_peer(CALL_MLAN_CMD, a.data(), a.size(), out.data(), out.size() - 1, &got);
    if (r != 0)
        return -1;
    std::memcpy(buf, out.data(), got);
    buf[got] = 0;
    return 0;
}
