// The flash flow's engine, its MCU2 table and the package it downloads.
// Answers and timers arrive on the diagnostic module's loop; the tester may
// finish a request inside tester_send_request (a suppressed TesterPresent),
// so the flow's state is settled before each send and nothing of the sent
// request is touched after it.
#include "diagnostics/remote_update/ru_flow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/aes.h"
#include "base/config_array.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/tester/tester.h"
#include "runtime/rtu_timer.h"

namespace {

// Data bytes per 36 request when the answer to 34 names no usable length, that is when
// respond_block_length reads a maximum of 2 or less.
constexpr int RU_BLOCK_DEFAULT = 512;
// ISO-TP carries at most 4095 bytes: 36, the counter and 4093 data bytes
constexpr int RU_BLOCK_MAX = 4093;
// Blocks sent between two TesterPresent requests. respond_block_length loads the count for each
// segment and schedule_block runs it down.
constexpr int RU_TP_BLOCKS = 8;

rtu_module *g_module;
ru_finished_notifier g_notifier;
// The single running flow. Its fields are valid while state is RU_FLOW_STATE_PROCESSING;
// clear_flow wipes them all except the wait timer and the two callbacks.
ru_flow g_flow;
// The package being flashed. It owns the file descriptor, the record table, the file list, the
// loaded file head and the block buffer, all released by drop_package.
ru_file_update g_update;
// Key for mcu2_get_key, in binary. It lives outside g_flow, so ru_init leaves it alone and may run
// before or after ru_load_security.
std::vector<uint8_t> g_secret;

// ------------------------------------------------------------ security

int mcu2_get_key(uint8_t level, const uint8_t *seed, int seed_len, uint8_t *key, int key_len)
{
    // Seed and key are both exactly 4 bytes here, although respond_seed accepts seeds of 1 to 8
    // bytes. A seed of another length therefore fails at this point and not when it arrives.
    if (!seed || seed_len != 4) {
        log_at(4, "The seed is %s or its length is %d.", seed ? "valid" : "null", seed_len);
        return -1;
    }
    if (!key || key_len != 4) {
        log_at(4, "The key is %s or its length is %d.", key ? "valid" : "null", key_len);
        return -1;
    }
    if (g_secret.empty())
        return -1;
    // The HMAC-MD5 input is the level byte followed by the seed in the order received: level 1 and
    // seed 11 22 33 44 give 01 11 22 33 44. The first 4 of the 16 digest bytes become the key.
    uint8_t in[5] = {level, seed[0], seed[1], seed[2], seed[3]};
    uint8_t mac[HMAC_MD5_BYTES];
    if (hmac_md5(g_secret.data(), static_cast<int>(g_secret.size()), in, 5, mac) != 0)
        return -1;
    memcpy(key, mac, 4);
    memset(mac, 0, sizeof mac);
    return 0;
}

const ru_security_conf mcu2_security = {1, 4, 4, 0x01, 0x02, mcu2_get_key};

// ------------------------------------------------------------ package

void drop_file_head()
{
    // The head owns only its addr_info array. Its fd and info pointers are borrowed from the
    // package head, so neither is closed or freed here.
    ru_file_head *h = g_update.file_head;
    if (!h)
        return;
    sysbuf_put(h->addr_info);
    sysbuf_put(h);
    g_update.file_head = nullptr;
}

// Releases everything in g_update and zeroes it, so a second call finds nothing to free. It also
// cleans up after a load_package that failed halfway, since that function stores each resource in
// g_update as soon as it has it.
void drop_package()
{
    drop_file_head();
    if (g_update.pkg_head) {
        if (g_update.pkg_head->fd >= 0)
            close(g_update.pkg_head->fd);
        sysbuf_put(g_update.pkg_head->file_info);
        sysbuf_put(g_update.pkg_head);
    }
    sysbuf_put(g_update.file_list);
    sysbuf_put(g_update.buffer);
    memset(&g_update, 0, sizeof g_update);
}

uint32_t le32(const uint8_t *p)
{
    // The top byte is widened before its shift, because a value of 0x80 or more shifted by 24
    // would not fit a signed int. Bytes 00 10 00 00 read as 0x1000.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool read_at(int fd, uint64_t pos, void *buf, size_t n)
{
    // pread leaves the file position alone, so reads need no order among them. A short read counts
    // as a failure, which also catches a range running past the end of the file.
    ssize_t r = pread(fd, buf, n, static_cast<off_t>(pos));
    return r == static_cast<ssize_t>(n);
}

// Every listed file lies inside the package with a sound segment table, so
// that no request is sent for a package that cannot be flashed to the end.
bool check_file(int fd, uint64_t pkg_size, const ru_file_info *f)
{
    // The sum is made in 64 bits because offset and size can each come close to 4 GiB, and a
    // wrapped 32-bit sum would pass the test below.
    uint64_t end = static_cast<uint64_t>(f->offset) + f->size;
    if (end > pkg_size || f->seg_num == 0 || f->cs_size > 4)
        return false;
    // A file is laid out as checksum, then 8 bytes per segment (address, size), then the data.
    // With a 4-byte checksum and 2 segments the table ends at 20, so a file of 276 bytes has room
    // for 256 data bytes.
    uint64_t table = static_cast<uint64_t>(f->cs_size) + 8ull * f->seg_num;
    if (table > f->size)
        return false;
    std::vector<uint8_t> seg(8ull * f->seg_num);
    if (!read_at(fd, static_cast<uint64_t>(f->offset) + f->cs_size, seg.data(), seg.size()))
        return false;
    // The segments' total size, lowest address and highest end are gathered in one pass. lo starts
    // at the maximum so that the first segment replaces it.
    uint64_t data = 0, lo = UINT64_MAX, hi = 0;
    for (int i = 0; i < f->seg_num; i++) {
        uint64_t addr = le32(&seg[8 * i]);
        uint32_t sz = le32(&seg[8 * i + 4]);
        // An empty segment is refused: create_transfer would have no byte to send for it and would
        // end the flow in the middle of the update.
        if (sz == 0)
            return false;
        data += sz;
        lo = addr < lo ? addr : lo;
        hi = addr + sz > hi ? addr + sz : hi;
    }
    // the erase range of all segments has to fit in its 4-byte length
    return data <= f->size - table && hi <= 0x100000000ull && hi - lo <= UINT32_MAX;
}

int load_package(const char *path)
{
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO with no writer; such a
    // file then fails the lseek below and is refused as invalid.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        log_at(4, "The remote update file is not existent.");
        return -1;
    }
    // The descriptor is handed to g_update before any check, so on every later failure the
    // caller's drop_package closes it.
    auto *h = static_cast<ru_file_package_head *>(sysbuf_getz(sizeof(ru_file_package_head)));
    h->fd = fd;
    g_update.pkg_head = h;
    off_t real = lseek(fd, 0, SEEK_END);
    uint8_t b[16];
    bool ok = real > 0 && read_at(fd, 0, b, 8);
    if (ok) {
        h->size = le32(b);
        h->version = b[4];
        h->flags = b[5];
        h->file_num = le16(b + 6);
        // The header takes 8 bytes and each record 16, so 3 files need at least 56 bytes. Testing
        // this against the real length, not the size field, bounds the table before it is
        // allocated.
        ok = h->version == 1 && h->file_num >= 1 &&
             8ull + 16ull * h->file_num <= static_cast<uint64_t>(real);
    }
    if (ok) {
        h->file_info =
            static_cast<ru_file_info *>(sysbuf_getz(sizeof(ru_file_info) * h->file_num));
        for (int i = 0; ok && i < h->file_num; i++) {
            ok = read_at(fd, 8ull + 16ull * i, b, 16);
            ru_file_info *f = &h->file_info[i];
            f->type = b[0];
            f->flags = b[1];
            f->driver = le16(b + 2);
            f->offset = le32(b + 4);
            f->size = le32(b + 8);
            f->seg_num = le16(b + 12);
            f->cs_size = le16(b + 14);
        }
    }
    if (ok) {
        // applications in record order, each after its driver
        g_update.file_list = static_cast<int *>(sysbuf_getz(sizeof(int) * 2 * h->file_num));
        // Builds the sending order as record indexes. With record 0 a driver and records 1 and 2
        // applications that both name it, the list is 0, 1, 0, 2: the driver is sent again before
        // each application. Every application adds at most two entries, hence the room for 2 *
        // file_num.
        for (int i = 0; i < h->file_num; i++) {
            const ru_file_info *f = &h->file_info[i];
            if (f->type < 16)
                continue;
            // A driver index outside the table, or one that points at a record of type 16 or more,
            // means the application is sent without a driver.
            if (f->driver < h->file_num && h->file_info[f->driver].type < 16)
                g_update.file_list[g_update.file_num++] = f->driver;
            g_update.file_list[g_update.file_num++] = i;
        }
        // A package holding drivers alone yields an empty list and is refused.
        ok = g_update.file_num > 0;
        for (int i = 0; ok && i < g_update.file_num; i++) {
            const ru_file_info *f = &h->file_info[g_update.file_list[i]];
            ok = check_file(fd, static_cast<uint64_t>(real), f);
            g_update.total_size += f->size;
        }
    }
    if (!ok) {
        log_at(4, "The remote update file is invalid.");
        return -1;
    }
    log_at(2, "Header Version[%d]", h->version);
    log_at(2, "File Size[%x]", h->size);
    log_at(2, "File fd[%d]", h->fd);
    for (int i = 0; i < h->file_num; i++) {
        const ru_file_info *f = &h->file_info[i];
        log_at(2, "=====================");
        log_at(2, "%d\t%d\t%d\t%x\t%x\t%d\t%d", f->type, f->flags, f->driver, f->offset,
               f->size, f->seg_num, f->cs_size);
    }
    log_at(2, "====================");
    for (int i = 0; i < g_update.file_num; i++)
        log_at(2, "%d", g_update.file_list[i]);
    log_at(2, "====================");
    return 0;
}

// Makes one file the current one: reads its checksum and segment table and sets the read position
// to its first data byte. The index is a record number, so callers pass a value taken from
// file_list and not a position in it.
int load_file_head(int index)
{
    ru_file_package_head *p = g_update.pkg_head;
    if (!p || index < 0 || index >= p->file_num) {
        log_at(1, "Invalid file index.");
        return -1;
    }
    // The old head goes first, so after a failure file_head is null and the create functions
    // refuse to build requests from the previous file.
    drop_file_head();
    const ru_file_info *f = &p->file_info[index];
    const char *err = nullptr;
    std::vector<uint8_t> seg;
    uint8_t cs[4] = {0, 0, 0, 0};
    if (f->seg_num == 0 || f->cs_size > 4) {
        err = "File is invalid.";
    } else if (f->cs_size && !read_at(p->fd, f->offset, cs, f->cs_size)) {
        err = "We get invalid checksum value.";
    } else {
        seg.resize(8ull * f->seg_num);
        if (!read_at(p->fd, static_cast<uint64_t>(f->offset) + f->cs_size, seg.data(),
                     seg.size()))
            err = "We get invalid segment information.";
    }
    if (err) {
        log_at(4, "%s", err);
        log_at(4, "we get a invalid header of file.");
        return -1;
    }
    auto *h = static_cast<ru_file_head *>(sysbuf_getz(sizeof(ru_file_head)));
    h->fd = p->fd;
    // Points into the package's record table, so this head must not be used once the package is
    // dropped.
    h->info = f;
    h->seg_num = f->seg_num;
    h->cs_size = f->cs_size;
    memcpy(h->crc, cs, 4);
    h->addr_info =
        static_cast<ru_address_info *>(sysbuf_getz(sizeof(ru_address_info) * f->seg_num));
    for (int i = 0; i < f->seg_num; i++) {
        h->addr_info[i].address = le32(&seg[8 * i]);
        h->addr_info[i].size = le32(&seg[8 * i + 4]);
        h->size += h->addr_info[i].size;
    }
    // The data begins right after the segment table: offset 0x1000, a 4-byte checksum and 2
    // segments give 0x1014. The segments' data lies back to back from there, so create_transfer
    // only ever moves offset forward.
    h->start = static_cast<uint64_t>(f->offset) + f->cs_size + 8ull * f->seg_num;
    h->offset = h->start;
    h->seg_index = 0;
    h->seg_remain_size = h->addr_info[0].size;
    g_update.file_head = h;
    g_update.updated_file_size = 0;
    log_at(2, "seg index %d, seg remain size 0x%x", h->seg_index, h->seg_remain_size);
    log_at(2, "=====================");
    log_at(2, "CS[%x%x%x%x]", h->crc[0], h->crc[1], h->crc[2], h->crc[3]);
    for (int i = 0; i < h->seg_num; i++)
        log_at(2, "%x\t%x", h->addr_info[i].address, h->addr_info[i].size);
    return 0;
}

const ru_diag_node_conf *find_node_conf(const char *name);
const ru_diag_node_conf *current_node();

// ------------------------------------------------------------ requests

diag_request *new_request(uint8_t srv_id, uint16_t flags, int len)
{
    // The caller owns the request and its data, and releases both with free_request. One byte is
    // allocated even for a zero length because the service identifier is written unconditionally.
    auto *q = static_cast<diag_request *>(sysbuf_getz(sizeof(diag_request)));
    q->srv_id = srv_id;
    q->flags = flags;
    q->request_len = len;
    q->request_data = static_cast<uint8_t *>(sysbuf_getz(len > 0 ? len : 1));
    q->request_data[0] = srv_id;
    return q;
}

void free_request(diag_request *q)
{
    if (!q)
        return;
    if (q->exp_resp)
        tester_destroy_exp_resp(q->exp_resp);
    sysbuf_put(q->request_data);
    sysbuf_put(q);
}

void put_be(uint8_t *p, uint32_t v, int n)
{
    // Writes the low n bytes of v, highest first: 0x1234 with n = 4 gives 00 00 12 34. Higher
    // bytes are dropped when n is smaller, and n = 0 writes nothing.
    for (int i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// Turns the seed kept by respond_seed into the 27 request that answers it. For MCU2 that is 27 02
// and four key bytes, six in all.
diag_request *create_key(uint8_t srv_id, uint16_t flags)
{
    const ru_diag_node_conf *n = current_node();
    const ru_security_conf *s = n ? n->sec_conf : nullptr;
    if (!s || !s->get_key) {
        log_at(4, "The node[%s] does NOT support security access.", g_flow.node_name);
        return nullptr;
    }
    // The node's key_len must not exceed these 8 bytes.
    uint8_t key[8] = {};
    // With no seed stored, get_key receives a null pointer, and mcu2_get_key then refuses it.
    if (s->get_key(s->level, g_update.seed_size ? g_update.seed_buffer : nullptr,
                   g_update.seed_size, key, s->key_len) != 0) {
        log_at(4, "Do NOT get a valid key.");
        // a key not made from the seed must not let the flow end well
        g_flow.result = RU_RESULT_FAILED;
        return nullptr;
    }
    diag_request *q = new_request(srv_id, flags, 2 + s->key_len);
    q->request_data[1] = s->verify_key_id;
    memcpy(q->request_data + 2, key, s->key_len);
    memset(key, 0, sizeof key);
    // The seed bytes are wiped once used, so any further key needs a new answer to action 5.
    memset(g_update.seed_buffer, 0, sizeof g_update.seed_buffer);
    return q;
}

diag_request *create_fingerprint(uint8_t srv_id, uint16_t flags)
{
    static const uint8_t fp[] = {0x2E, 0xF1, 0x5A, 0x17, 0x05, 0x04,
                                 'T',  'B',  'O',  'X',  '0',  '1'};
    diag_request *q = new_request(srv_id, flags, sizeof fp);
    // The array holds the whole request, service byte included, so it overwrites the one
    // new_request stored. Bytes 1 and 2, F1 5A, are what flow_solicited expects to find echoed.
    memcpy(q->request_data, fp, sizeof fp);
    return q;
}

// The loaded head with a segment left to send, else none (logged: no head,
// or seg_text).
ru_file_head *head_with_segment(const char *seg_text)
{
    ru_file_head *h = g_update.file_head;
    if (!h) {
        log_at(4, "Invalid header of file.");
        return nullptr;
    }
    if (h->seg_index >= h->seg_num) {
        log_at(4, "%s", seg_text);
        return nullptr;
    }
    return h;
}

diag_request *create_erase(uint8_t srv_id, uint16_t flags)
{
    ru_file_head *h = head_with_segment("Invalid segment information.");
    if (!h)
        return nullptr;
    const ru_diag_node_conf *n = current_node();
    uint8_t fmt = n ? n->erase_addr_format : 0;
    // The high half of the format gives the number of address bytes, the low half the number of
    // length bytes. MCU2's 0x44 makes a request of 5 + 4 + 4 = 13 bytes; a zero format sends only
    // 31 01 FF 00.
    int an = fmt >> 4, ln = fmt & 0x0F;
    if (an > 4) {
        log_at(3, "Invalid address format.");
        an = 4;
    }
    if (ln > 4) {
        log_at(3, "Invalid size format.");
        ln = 4;
    }
    int len = fmt ? 5 + an + ln : 4;
    diag_request *q = new_request(srv_id, flags, len);
    uint8_t *d = q->request_data;
    d[1] = 0x01;
    d[2] = 0xFF;
    d[3] = 0x00;
    if (fmt) {
        // one range over every byte of every segment: each is written
        // after this one erase
        uint64_t start = h->addr_info[h->seg_index].address, end = start;
        // Segments need not be sorted, so both ends are searched for. Segments 0x1000 size 0x100
        // and 0x3000 size 0x200 give start 0x1000 and length 0x2200, the gap between them
        // included. check_file has made sure that this length fits 4 bytes.
        for (int i = h->seg_index; i < h->seg_num; i++) {
            const ru_address_info &a = h->addr_info[i];
            if (a.address < start)
                start = a.address;
            if (a.address + static_cast<uint64_t>(a.size) > end)
                end = a.address + static_cast<uint64_t>(a.size);
        }
        d[4] = fmt;
        put_be(d + 5, static_cast<uint32_t>(start), an);
        put_be(d + 5 + an, static_cast<uint32_t>(end - start), ln);
    }
    return q;
}

diag_request *create_download(uint8_t srv_id, uint16_t flags)
{
    ru_file_head *h = head_with_segment("All segment in file is updated.");
    if (!h)
        return nullptr;
    // Announces one whole segment, not the file: 34, a zero format byte, 44 for four address and
    // four size bytes, then both values, 11 bytes in all. Each segment gets its own 34, run of 36
    // and 37.
    diag_request *q = new_request(srv_id, flags, 11);
    q->request_data[1] = 0x00;
    q->request_data[2] = 0x44;
    put_be(q->request_data + 3, h->addr_info[h->seg_index].address, 4);
    put_be(q->request_data + 7, h->addr_info[h->seg_index].size, 4);
    return q;
}

// Builds the next 36 block and moves the read position on at once, before the answer. That is
// sound because action 11 has a repeat count of 1: a block that fails ends the flow and is not
// built anew. Raising that count would resend the kept request with its old counter.
diag_request *create_transfer(uint8_t srv_id, uint16_t flags)
{
    ru_file_head *h = g_update.file_head;
    if (!h || !g_update.buffer) {
        log_at(4, "Invalid parameter.");
        return nullptr;
    }
    if (h->seg_index >= h->seg_num) {
        log_at(1, "Invalid segment index.");
        return nullptr;
    }
    if (h->seg_remain_size == 0) {
        h->seg_index++;
        if (h->seg_index < h->seg_num) {
            h->seg_remain_size = h->addr_info[h->seg_index].size;
            log_at(2, "start a new Segment[%x,%x]", h->addr_info[h->seg_index].address,
                   h->seg_remain_size);
        }
        log_at(3, "We do NOT read any data from file.");
        return nullptr;
    }
    // The last block of a segment is shorter. With 512-byte blocks, a segment of 1000 bytes goes
    // out as 512 and then 488, and a block never crosses into the next segment.
    uint32_t n = h->seg_remain_size < g_update.buf_size ? h->seg_remain_size : g_update.buf_size;
    if (!read_at(h->fd, h->offset, g_update.buffer, n)) {
        log_at(3, "We need more data.");
        return nullptr;
    }
    diag_request *q = new_request(srv_id, flags, 2 + static_cast<int>(n));
    // The counter starts at 1 for each segment and is one byte in the request, so 0x00 follows
    // 0xFF.
    q->request_data[1] = g_update.buf_block_seq++;
    memcpy(q->request_data + 2, g_update.buffer, n);
    h->offset += n;
    h->seg_remain_size -= n;
    g_update.updated_size += n;
    g_update.updated_file_size += n;
    return q;
}

diag_request *create_check(uint8_t srv_id, uint16_t flags)
{
    ru_file_head *h = g_update.file_head;
    if (!h) {
        log_at(4, "Invalid header of file.");
        return nullptr;
    }
    diag_request *q = new_request(srv_id, flags, 8);
    uint8_t *d = q->request_data;
    d[1] = 0x01;
    d[2] = 0xF0;
    d[3] = 0x01;
    // The checksum goes out in the reverse of its stored order: 78 56 34 12 in the package is sent
    // as 12 34 56 78. A checksum shorter than 4 bytes was padded with zeros by load_file_head, so
    // a single byte AA becomes 00 00 00 AA.
    for (int i = 0; i < 4; i++)
        d[4 + i] = h->crc[3 - i];
    return q;
}

// ------------------------------------------------------------ answers

// A positive answer echoes its request's sub-function (and a routine its
// identifier, a write its data identifier, a block its sequence counter):
// one that echoes another is the late answer to an earlier send (a retry
// after a time-out) or another tester's, and must not be taken for this one.
// An answer too short to echo a sub-function is left to the action's own
// checks; a block's or a write's answer must carry its echo, for nothing else
// tells one block's answer from another's.
bool flow_solicited(const diag_request *q, const diag_response_data *d)
{
    // Only positive answers are compared. A negative one passes here and reaches flow_respond.
    if (d->type != 1 || !q->request_data || q->request_len < 2)
        return true;
    int echo = 0;
    bool sub = true, whole = false;
    switch (q->srv_id) {
    case 0x10:
    case 0x11:
    case 0x27:
    case 0x28:
    case 0x3E:
    case 0x85:
        echo = 1;
        break;
    case 0x31:
        echo = 3;  // sub-function and routine identifier
        break;
    case 0x2E:
        echo = 2;  // the data identifier
        sub = false;
        whole = true;
        break;
    case 0x36:
        echo = 1;  // the block sequence counter, all eight bits
        sub = false;
        whole = true;
        break;
    default:
        return true;
    }
    // With the echo missing, the answer could belong to any block, so it is refused, not given the
    // benefit of the doubt.
    if (whole && (d->data_len <= echo || q->request_len <= echo))
        return false;
    for (int i = 1; i <= echo && i < q->request_len && i < d->data_len; i++) {
        // The top bit of a sub-function asks for no positive answer and is not echoed: 3E 80 is
        // matched by an echo of 00. Block counters keep all eight bits, otherwise blocks 0x01 and
        // 0x81 would look alike.
        uint8_t want = i == 1 && sub ? q->request_data[i] & 0x7F : q->request_data[i];
        if (d->data[i] != want)
            return false;
    }
    return true;
}

int respond_seed(diag_response *, diag_response_data *d)
{
    // The answer is 67, the sub-function and the seed, so 3 to 10 bytes carry a seed of 1 to 8. A
    // refused length counts as a failed try, and action 5 is sent again while it has tries left.
    if (d->data_len < 3 || d->data_len > 10) {
        log_at(4, "Invalid length of seed.");
        return RU_RESULT_FAILED;
    }
    g_update.seed_size = d->data_len - 2;
    memcpy(g_update.seed_buffer, d->data + 2, g_update.seed_size);
    return 0;
}

int respond_routine(diag_response *, diag_response_data *d)
{
    // Byte 4, after 71, the sub-function and the two identifier bytes, is the routine's status. 71
    // 01 FF 00 00 succeeds; a nonzero status, or an answer that ends before it, fails the action.
    if (d->type == 1 && d->data_len >= 5 && d->data[4] == 0) {
        log_at(1, "vyk 31 Service Positive Respond.");
        return 0;
    }
    log_at(4, "vyk 31 Service Negative Respond.");
    return RU_RESULT_FAILED;
}

int respond_block_length(diag_response *, diag_response_data *d)
{
    uint32_t max = 0;
    if (d->data_len > 2) {
        // The high half of byte 1 says how many length bytes follow. 74 20 0F FF has two and gives
        // 4095, the longest whole 36 request the node takes.
        int n = d->data[1] >> 4;
        if (n < 1 || n > 4 || d->data_len < 2 + n) {
            log_at(1, "Invalid parameter.");
        } else {
            for (int i = 0; i < n; i++)
                max = (max << 8) | d->data[2 + i];
        }
    }
    // The service byte and the block counter count towards the node's maximum, so 4095 leaves 4093
    // data bytes and 514 leaves 512. A missing or malformed length leaves max at 0 and selects the
    // default.
    uint32_t block = max <= 2 ? RU_BLOCK_DEFAULT : max - 2;
    if (block > RU_BLOCK_MAX)
        block = RU_BLOCK_MAX;
    // Runs for every 34 answer, so the buffer is replaced and both counters restart with each
    // segment.
    sysbuf_put(g_update.buffer);
    g_update.buffer = static_cast<uint8_t *>(sysbuf_getz(block));
    g_update.buf_size = static_cast<uint16_t>(block);
    g_update.block_cnt = RU_TP_BLOCKS;
    g_update.buf_block_seq = 1;
    return 0;
}

int respond_reset(diag_response *, diag_response_data *)
{
    // The flow's only proof of success: without this mark the exit action turns a result of 0 into
    // RU_RESULT_NOT_SENT.
    g_flow.reset_answered = 1;
    return 0;
}

// ------------------------------------------------------------ next actions

bool is_driver(const ru_file_head *h)
{
    // The same limit of 16 that load_package uses to tell drivers from applications; the two have
    // to stay equal.
    return h->info->type < 16;
}

// Runs after the key is answered and loads the first file of the list. A driver goes straight to
// its download (9), while an application first takes the fingerprint and erase actions (7 and 8).
// Returning 0 leads to the exit action.
int schedule_security(diag_request *, int result)
{
    if (result != 0)
        return 0;
    if (!g_update.file_head) {
        if (g_update.file_index >= g_update.file_num) {
            log_at(4, "Invalid index of file.");
            return 0;
        }
        if (load_file_head(g_update.file_list[g_update.file_index]) != 0) {
            log_at(4, "Do NOT get the header of file.");
            return 0;
        }
    }
    if (is_driver(g_update.file_head))
        return 9;
    // Keeps TesterPresent going across the fingerprint and the erase. schedule_erase stops it
    // after a successful erase, and flow_finished when the flow ends earlier.
    tester_start_present_request(g_flow.node_name, 0);
    return 7;
}

int schedule_erase(diag_request *, int result)
{
    if (result != 0)
        return 0;
    tester_stop_present_request(g_flow.node_name);
    return 9;
}

int schedule_block(diag_request *, int result)
{
    if (result != 0)
        return 0;
    ru_file_head *h = g_update.file_head;
    log_at(1, "current remain size %d, block cnt %d\n", h ? h->seg_remain_size : 0,
           g_update.block_cnt);
    // Tested before the count, so a segment that ends on an eighth block goes directly to the
    // transfer exit without another TesterPresent.
    if (!h || h->seg_remain_size == 0)
        return 12;
    // From 8, seven blocks return 11 and the eighth returns 10, whose next action is 11 again.
    if (--g_update.block_cnt <= 0) {
        g_update.block_cnt = RU_TP_BLOCKS;
        return 10;
    }
    return 11;
}

int schedule_transfer_exit(diag_request *, int result)
{
    if (result != 0)
        return 0;
    ru_file_head *h = g_update.file_head;
    // More segments in this file mean another 34 and no new erase, since create_erase already
    // covered them all.
    if (h && ++h->seg_index < h->seg_num) {
        h->seg_remain_size = h->addr_info[h->seg_index].size;
        return 9;
    }
    const ru_diag_node_conf *n = current_node();
    return n && n->check_integrity ? 13 : 14;
}

int schedule_check(diag_request *, int result)
{
    if (result != 0)
        return 0;
    // Counts positions in file_list, where a driver and its application are separate entries.
    // After the last one the head is dropped and the flow moves on to action 14.
    if (++g_update.file_index >= g_update.file_num) {
        drop_file_head();
        return 14;
    }
    if (load_file_head(g_update.file_list[g_update.file_index]) != 0)
        return 14;
    if (!is_driver(g_update.file_head))
        return 7;
    // A driver goes directly to 9 and so never passes schedule_erase, which is where the cyclic
    // TesterPresent is otherwise stopped.
    tester_stop_present_request(g_flow.node_name);
    return 9;
}

// ------------------------------------------------------------ the MCU2 table

const uint8_t d_ext[] = {0x10, 0x03};
const uint8_t d_dtc_off[] = {0x85, 0x02};
const uint8_t d_comm_off[] = {0x28, 0x03, 0x03};
const uint8_t d_prog[] = {0x10, 0x02};
const uint8_t d_seed[] = {0x27, 0x01};
// Its sub-function has the suppress bit set, so no positive answer is due. Action 10 carries
// DIAG_REQ_SUPPRESS to tell the tester so.
const uint8_t d_tp[] = {0x3E, 0x80};
const uint8_t d_exit[] = {0x37};
const uint8_t d_dep[] = {0x31, 0x01, 0xFF, 0x01};
const uint8_t d_reset[] = {0x11, 0x01};

constexpr int REQ = RU_FLOW_ACTION_REQ;
// Rows are found by position, so each row's identifier must equal its index and row 0 must be the
// exit. A row without a schedule function follows its next and error identifiers; one with a
// schedule function ignores both. The repeat count is the total number of sends, 3 for the
// session, setup, seed and reset rows and 1 for the rest.
const ru_flow_action mcu2_actions[] = {
    {RU_FLOW_ACTION_EXIT, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {REQ, 1, 3, 0, 2, 0, 0, 0x10, 2, d_ext, nullptr, nullptr, nullptr, nullptr},
    {REQ, 2, 3, 0, 3, 0, 0, 0x85, 2, d_dtc_off, nullptr, nullptr, nullptr, nullptr},
    {REQ, 3, 3, 0, 4, 0, 0, 0x28, 3, d_comm_off, nullptr, nullptr, nullptr, nullptr},
    {REQ, 4, 3, 0, 5, 0, 0, 0x10, 2, d_prog, nullptr, nullptr, nullptr, nullptr},
    {REQ, 5, 3, 0, 6, 0, 0, 0x27, 2, d_seed, nullptr, nullptr, respond_seed, nullptr},
    {REQ, 6, 1, 0, 7, 0, 0, 0x27, 0, nullptr, create_key, nullptr, nullptr, schedule_security},
    {REQ, 7, 1, 0, 8, 0, 0, 0x2E, 0, nullptr, create_fingerprint, nullptr, nullptr, nullptr},
    {REQ, 8, 1, 0, 9, 0, 0, 0x31, 0, nullptr, create_erase, nullptr, respond_routine,
     schedule_erase},
    {REQ, 9, 1, 0, 10, 0, 0, 0x34, 0, nullptr, create_download, nullptr, respond_block_length,
     nullptr},
    {REQ, 10, 1, DIAG_REQ_SUPPRESS, 11, 11, 0, 0x3E, 2, d_tp, nullptr, nullptr, nullptr,
     nullptr},
    {REQ, 11, 1, 0, 12, 0, 0, 0x36, 0, nullptr, create_transfer, nullptr, nullptr,
     schedule_block},
    {REQ, 12, 1, 0, 13, 0, 0, 0x37, 1, d_exit, nullptr, nullptr, nullptr,
     schedule_transfer_exit},
    {REQ, 13, 1, 0, 14, 0, 0, 0x31, 0, nullptr, create_check, nullptr, respond_routine,
     schedule_check},
    {REQ, 14, 1, 0, 15, 0, 0, 0x31, 4, d_dep, nullptr, nullptr, respond_routine, nullptr},
    {REQ, 15, 3, 0, 0, 0, 0, 0x11, 2, d_reset, nullptr, nullptr, respond_reset, nullptr},
};

// The count must match the rows above: it is the bound flow_process checks before it indexes the
// table.
const ru_flow_action_conf mcu2_flow = {16, mcu2_actions};

// ------------------------------------------------------------ node table

const ru_diag_node_conf g_nodes[] = {
    {"MCU2", 0x44, 1, &mcu2_security, &mcu2_flow},
};

// Returns an entry of the static table, so its node_name outlives the caller's string and can be
// kept by the flow.
const ru_diag_node_conf *find_node_conf(const char *name)
{
    for (const auto &n : g_nodes)
        if (strcmp(n.node_name, name) == 0 && n.flow_conf)
            return &n;
    log_at(1, "The Node[%s] is NOT supported.", name);
    return nullptr;
}

const ru_diag_node_conf *current_node()
{
    for (const auto &n : g_nodes)
        if (g_flow.node_name && strcmp(n.node_name, g_flow.node_name) == 0)
            return &n;
    return nullptr;
}


// ------------------------------------------------------------ the engine

void flow_respond(diag_response *resp, diag_response_data *d);
void flow_req_finished(diag_response *resp, int result);

void destroy_request()
{
    diag_request *q = g_flow.request;
    // The pointer is cleared before the request is freed, so g_flow never refers to released
    // memory.
    g_flow.request = nullptr;
    if (!q)
        return;
    // The action's own destroy function takes precedence, and it is found through action_id. The
    // request must therefore be destroyed before action_id moves on, as flow_schedule does.
    const ru_flow_action *a =
        g_flow.conf && g_flow.action_id < g_flow.conf->number
            ? &g_flow.conf->actions[g_flow.action_id]
            : nullptr;
    if (a && a->destroy)
        a->destroy(q);
    else
        free_request(q);
}

void clear_flow()
{
    // Needs conf and action_id, just as the release below needs node_name, so both steps come
    // before the memset.
    destroy_request();
    // the node the flow held is free for the clients' requests again
    if (g_flow.state == RU_FLOW_STATE_PROCESSING && g_flow.node_name && g_tester)
        tester_hold_node(g_flow.node_name, false);
    rtu_timer *t = g_flow.wait_timer;
    auto fin = g_flow.finished;
    auto wn = g_flow.wait_notifier;
    if (t)
        rtu_timer_stop(t);
    memset(&g_flow, 0, sizeof g_flow);
    // The timer and callbacks belong to the module's lifetime, not to one update, so they are put
    // back and the next ru_start_update can use them.
    g_flow.wait_timer = t;
    g_flow.finished = fin;
    g_flow.wait_notifier = wn;
}

// Carries out the current action. It returns 0 when the flow goes on or has ended properly, and -1
// when the action cannot be done; the caller then chooses between flow_error and undoing the
// start.
int flow_process()
{
    if (!g_flow.conf || g_flow.action_id >= g_flow.conf->number) {
        log_at(1, "Invalid action's id.");
        log_at(4, "We do NOT get a valid action in diagnostic flow.");
        return -1;
    }
    const ru_flow_action *a = &g_flow.conf->actions[g_flow.action_id];
    switch (a->type) {
    case RU_FLOW_ACTION_EXIT: {
        if (g_flow.action_id != 0) {
            log_at(4, "DO NOT set type of action to EXIT except action's id is zero.");
            return -1;
        }
        int result = g_flow.result;
        // only a node that answered its reset has been flashed
        if (result == 0 && !g_flow.reset_answered)
            result = RU_RESULT_NOT_SENT;
        // Name, callback and result are copied because clear_flow wipes them. The callback runs
        // last, when the flow is idle, so it may start another update.
        std::string name = g_flow.node_name ? g_flow.node_name : "";
        auto fin = g_flow.finished;
        clear_flow();
        if (fin)
            fin(name.c_str(), result);
        return 0;
    }
    case RU_FLOW_ACTION_WAIT:
        if (g_flow.wait_notifier)
            g_flow.wait_notifier(g_flow.node_name, a->timeout);
        log_at(2, "REMOTE UPDATE WAIT %f seconds", a->timeout);
        rtu_timer_start_after(g_flow.wait_timer, a->timeout);
        return 0;
    case RU_FLOW_ACTION_REQ: {
        // A request kept by flow_schedule for a retry is sent again as it is; only a new action
        // builds one.
        if (!g_flow.request) {
            diag_request *q = nullptr;
            if (a->create) {
                q = a->create(a->srv_id, a->flags);
            } else if (a->data_len > 0) {
                q = new_request(a->srv_id, a->flags, a->data_len);
                memcpy(q->request_data, a->data, a->data_len);
            } else {
                q = new_request(a->srv_id, a->flags, 1);
            }
            if (!q) {
                if (!a->create)
                    log_at(4, "Out of memory.");
                return -1;
            }
            g_flow.request = q;
        }
        diag_request *q = g_flow.request;
        q->respond = flow_respond;
        q->finished = flow_req_finished;
        q->solicited = flow_solicited;
        if ((q->flags & DIAG_REQ_FUNCTIONAL) && !q->exp_resp)
            q->exp_resp = tester_create_exp_resp(g_flow.node_name);
        // Counted before the send, since the tester may finish the request inside the call and
        // flow_schedule then compares this value with the allowed repeats.
        g_flow.repeat++;
        log_at(1, "Remote Update Send Request[%x]", q->srv_id);
        int saved = g_flow.result;
        // The mark of an earlier refused send is removed before this try, or a successful answer
        // without a respond function would still be judged a failure.
        if (g_flow.result == RU_RESULT_NOT_SENT)
            g_flow.result = 0;
        if (tester_send_request(g_flow.node_name, q) == 0)
            return 0;
        // A refused send overwrites only an empty result or its own mark, so an earlier and more
        // telling code is kept.
        g_flow.result = saved == 0 || saved == RU_RESULT_NOT_SENT ? RU_RESULT_NOT_SENT : saved;
        // Tries again 0.1 seconds later through on_wait_timer. For action 1, with 3 sends allowed,
        // two refusals are retried and the third ends the flow.
        if (g_flow.repeat < a->repeat) {
            rtu_timer_start_after(g_flow.wait_timer, 0.1);
            return 0;
        }
        destroy_request();
        return -1;
    }
    default:
        log_at(4, "%s", "");
        return -1;
    }
}

// Picks the next action from the result of the current one. On a plain retry it leaves the
// request, the action and the repeat count in place, so that flow_process sends the same request
// again.
void flow_schedule()
{
    const ru_flow_action *a = &g_flow.conf->actions[g_flow.action_id];
    int next = 0;
    if (a->type == RU_FLOW_ACTION_REQ) {
        if (a->schedule) {
            next = a->schedule(g_flow.request, g_flow.result);
        } else if (g_flow.result != 0) {
            if (g_flow.repeat < a->repeat) {
                g_flow.result = 0;
                return;  // the same request once more
            }
            next = a->err_id;
        } else {
            next = a->next_id;
        }
    } else if (a->type == RU_FLOW_ACTION_WAIT) {
        g_flow.result = 0;
        next = a->next_id;
    }
    // Must precede the change of action_id, which destroy_request uses to find the right destroy
    // function.
    destroy_request();
    g_flow.repeat = 0;
    g_flow.action_id = static_cast<uint8_t>(next);
}

void flow_error()
{
    log_at(4, "The diagnostic flow find a error.");
    destroy_request();
    g_flow.repeat = 0;
    // Action 0 is the exit, so the flow_process call below reports the result and cleans up, and
    // does not come back here.
    g_flow.action_id = 0;
    flow_process();
}

void schedule_and_process()
{
    flow_schedule();
    if (flow_process() != 0)
        flow_error();
}

void flow_respond(diag_response *, diag_response_data *d)
{
    if (g_flow.state != RU_FLOW_STATE_PROCESSING) {
        log_at(4, "Invalid parameters.");
        return;
    }
    const ru_flow_action *a = g_flow.conf && g_flow.action_id < g_flow.conf->number
                                  ? &g_flow.conf->actions[g_flow.action_id]
                                  : nullptr;
    if (!a || a->type != RU_FLOW_ACTION_REQ) {
        log_at(4, "No action.");
        g_flow.result = RU_RESULT_NO_ACTION;
        return;
    }
    if (d->type == 1) {
        // The action's own verdict replaces the result. A positive answer to an action without a
        // respond function leaves it as it is.
        if (a->respond)
            g_flow.result = a->respond(nullptr, d);
    } else if (g_flow.result == 0) {
        // Only the first negative code is kept; a later one does not replace it.
        g_flow.result = d->neg_code;
    }
}

void flow_req_finished(diag_response *, int result)
{
    if (g_flow.state != RU_FLOW_STATE_PROCESSING) {
        log_at(4, "Invalid parameters.");
        return;
    }
    // A time-out overrides whatever was recorded. For other endings the result set by flow_respond
    // stands and decides the next step.
    if (result == DIAG_RESULT_TIMEOUT)
        g_flow.result = RU_RESULT_TIMEOUT;
    schedule_and_process();
}

void on_wait_timer(void *)
{
    // Serves both the retry of a refused send and wait actions. A tick that comes after the flow
    // has ended is ignored.
    if (g_flow.state != RU_FLOW_STATE_PROCESSING)
        return;
    schedule_and_process();
}

void flow_finished(const char *node_name, int result)
{
    // The package is freed before the notifier runs, so a new update started from there finds no
    // old package. node_name is the copy made by the exit action and is valid only during this
    // call.
    drop_package();
    if (g_tester)
        tester_stop_present_request(node_name);
    if (g_notifier)
        g_notifier(g_module, result);
}

}  // namespace

int ru_init(rtu_module *module)
{
    g_module = module;
    drop_package();
    // A repeated call replaces the timer. It has to be destroyed before the memset, which would
    // lose the only pointer to it.
    if (g_flow.wait_timer)
        rtu_timer_destroy(g_flow.wait_timer);
    memset(&g_flow, 0, sizeof g_flow);
    g_flow.wait_timer = rtu_timer_create(module, 0.1, 0, on_wait_timer, &g_flow);
    if (!g_flow.wait_timer) {
        log_at(4, "Out of memory.");
        return -1;
    }
    g_flow.finished = flow_finished;
    return 0;
}

// Returns 0 once the flow is under way, and the outcome then comes through the finished notifier.
// On -1 nothing runs, the package is released and the notifier is not called.
int ru_start_update(const char *node_name, const char *path)
{
    if (!node_name || !path) {
        log_at(1, "Invalid parameters.");
        return -1;
    }
    if (g_flow.state == RU_FLOW_STATE_PROCESSING) {
        log_at(4, "The Node[%s] is updating", node_name);
        return -1;
    }
    if (g_update.pkg_head) {
        log_at(4, "There is a header of remote update file.");
        drop_package();
    }
    if (load_package(path) != 0) {
        log_at(1, "Invalid remote update package.");
        drop_package();
        return -1;
    }
    const ru_diag_node_conf *n = find_node_conf(node_name);
    if (!n || !g_flow.wait_timer) {
        log_at(4, "The diagnostic flow of node[%s] is NOT started.", node_name);
        drop_package();
        return -1;
    }
    g_update.node_name = n->node_name;
    // The table's own string is kept, so the caller's node_name need not outlive this call.
    g_flow.node_name = n->node_name;
    g_flow.conf = n->flow_conf;
    g_flow.action_id = 1;
    g_flow.result = 0;
    g_flow.repeat = 0;
    g_flow.reset_answered = 0;
    g_flow.state = RU_FLOW_STATE_PROCESSING;
    // from the first request to the last the node is the flow's: a client's
    // request through its functional node would land between them (a 36 of
    // the client's taken for a block, a session change)
    tester_hold_node(n->node_name, true);
    // the first send may already fail for good: then nothing has started
    if (flow_process() != 0) {
        clear_flow();
        log_at(4, "The diagnostic flow of node[%s] is NOT started.", node_name);
        drop_package();
        return -1;
    }
    return 0;
}

void ru_register_finished_notifier(ru_finished_notifier notifier)
{
    if (g_notifier)
        log_at(1, "Invalid parameters.");
    // There is one slot, and a later registration replaces the earlier one.
    g_notifier = notifier;
}

void ru_load_security(config_array *tree)
{
    // Cleared first, so a tree without node, MCU2, security, secret leaves no old value behind.
    // mcu2_get_key then fails, and with it any update at the key action.
    g_secret.clear();
    config_array *nodes = tree ? config_get_config_array(tree, octstr_imm("node")) : nullptr;
    config_array *mcu2 = nodes ? config_get_config_array(nodes, octstr_imm("MCU2")) : nullptr;
    config_array *sec = mcu2 ? config_get_config_array(mcu2, octstr_imm("security")) : nullptr;
    octstr *v = sec ? config_find_value(sec, octstr_imm("secret")) : nullptr;
    if (!v || octstr_len(v) == 0)
        return;
    // The hexadecimal text is converted in place, so a copy is used and the configuration keeps
    // its own string.
    octstr *b = octstr_duplicate(v);
    if (b && octstr_hex_to_binary(b) == 0) {
        const auto *p = reinterpret_cast<const uint8_t *>(octstr_get_cstr(b));
        g_secret.assign(p, p + octstr_len(b));
    } else {
        log_at(4, "The MCU2 key secret is not hexadecimal.");
    }
    octstr_destroy(b);
}

rtu_timer *ru_wait_timer()
{
    return g_flow.wait_timer;
}

int ru_flow_running()
{
    return g_flow.state == RU_FLOW_STATE_PROCESSING;
}

void ru_set_secret(const uint8_t *secret, int len)
{
    // Takes raw bytes, not hexadecimal text, and copies them, so the caller keeps its buffer.
    g_secret.assign(secret, secret + len);
}

void ru_shutdown()
{
    // Ends a running flow without calling the notifier. clear_flow still stops the timer, so it
    // must come before the timer is destroyed.
    clear_flow();
    drop_package();
    if (g_flow.wait_timer)
        rtu_timer_destroy(g_flow.wait_timer);
    g_flow.wait_timer = nullptr;
    g_notifier = nullptr;
    g_module = nullptr;
}
