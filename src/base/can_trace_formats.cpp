// The seven CAN trace formats. Binary fields are little-endian and packed.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/can.h>

#include "base/can_data.h"
#include "base/can_trace.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"

namespace {

// One can_data record out of its byte string; false for any other length.
bool take_record(const octstr *bytes, can_data *rec)
{
    // Exactly one record's worth of bytes is accepted. The copy is shallow: rec->data still points
    // at the string the caller owns, so the writers below read it and do not destroy it.
    if (!bytes || octstr_len(bytes) != static_cast<int>(sizeof(can_data)))
        return false;
    memcpy(rec, bytes->data, sizeof(can_data));
    return true;
}

// A record may come without a data string; it then has length 0 and null bytes, so the writers
// need no test of their own.
int data_len(const can_data &rec) { return rec.data ? octstr_len(rec.data) : 0; }
const unsigned char *data_bytes(const can_data &rec) { return rec.data ? rec.data->data : nullptr; }

void put_u16(unsigned char *p, uint16_t v)
{
    // Shifting puts the low byte first whatever the host's byte order: 0x03EF goes out as EF 03.
    p[0] = v;
    p[1] = v >> 8;
}

void put_u32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = v >> (8 * i);
}

uint32_t get_u32(const unsigned char *p)
{
    // The top byte is widened before its shift, because as a plain int a value of 0x80 or more
    // would run into the sign bit. Ids with CAN_EFF_FLAG set have such a top byte.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// a - b as seconds and microseconds, or 0 when negative.
void tv_since(const timeval &a, const timeval &b, long *sec, long *usec)
{
    // Borrows a second when the microseconds go negative: 5.100000 - 3.900000 starts as 2 s and
    // -800000 us and ends as 1 s and 200000 us.
    long s = a.tv_sec - b.tv_sec, u = a.tv_usec - b.tv_usec;
    if (u < 0) {
        u += 1000000;
        s--;
    }
    // Tested after the borrow, so a record even slightly older than the reference shows as
    // 0.000000.
    if (s < 0) {
        s = 0;
        u = 0;
    }
    *sec = s;
    *usec = u;
}

// A record of format T with its operations; those it does not have stay null.
template <typename T>
T *create_fmt(int (*open)(file_fmt *, const octstr *, const char *),
              long (*write)(file_fmt *, const octstr *), int (*close)(file_fmt *),
              octstr *(*read)(file_fmt *, int) = nullptr,
              int (*seek)(file_fmt *, long, int) = nullptr)
{
    // Returned as T, so a creator can set fields of its own before passing the record on. No
    // stream is opened here; the operations find it in the record's stream field.
    T *f = sysbuf_new<T>();
    f->open = open;
    f->write = write;
    f->close = close;
    f->read = read;
    f->seek = seek;
    return f;
}

template <typename T>
void destroy_fmt(file_fmt *fm)
{
    // Closing the stream writes out what stdio still buffers, but the format's own close operation
    // is not run from here.
    if (!fm)
        return;
    if (fm->stream)
        fclose(fm->stream);
    // The pointer goes back to the type create_fmt allocated, so that sysbuf_delete gets the
    // record as it was made.
    sysbuf_delete(static_cast<T *>(fm));
}

// The test for 0 comes first because a record without data passes a null pointer, which must not
// reach fwrite.
bool write_all(FILE *s, const void *p, size_t n) { return n == 0 || fwrite(p, 1, n, s) == n; }

// Writes out the text lines of one record, flushed, and destroys them: their
// length, or -1.
long write_lines(FILE *s, octstr *out)
{
    // The length is taken before the string goes. The string is destroyed on failure too, so
    // asc_write and csv_write must not touch it after the call.
    long n = octstr_len(out);
    bool ok = write_all(s, out->data, n) && fflush(s) == 0;
    octstr_destroy(out);
    return ok ? n : -1;
}

// ------------------------------------------------------------------ seq

struct fmt_seq : file_fmt {
    // Set by the first record, which also writes the 10-byte start header.
    int started;
    // Whole seconds of the first record's time; the times in the file count milliseconds from
    // here.
    time_t start_sec;
    // Encoded records waiting for their block header. Made by the first seq_open, reused by later
    // ones and freed by seq_destroy.
    octstr *cache;
};

// A fill level, not a hard cap: the record that passes it still goes into the same block. A block
// can therefore reach 1005 + 11 + 255 = 1271 bytes, well within its 16-bit length.
constexpr int seq_block_max = 1005;

// Writes one block: a byte of 2, the length of the cached bytes, then the bytes themselves. The
// cache is emptied even when the write fails, so a failed block is not tried again.
bool seq_flush_block(fmt_seq *f)
{
    int n = octstr_len(f->cache);
    unsigned char h[3] = {2, 0, 0};
    put_u16(h + 1, static_cast<uint16_t>(n));
    bool ok = write_all(f->stream, h, 3) && write_all(f->stream, f->cache->data, n);
    octstr_truncate(f->cache, 0);
    return ok;
}

// After this the next record writes a start header again. Records still in the cache are dropped,
// so seq_close has to come before a reopening.
int seq_open(file_fmt *fm, const octstr *, const char *)
{
    auto *f = static_cast<fmt_seq *>(fm);
    f->started = 0;
    f->start_sec = 0;
    if (!f->cache)
        f->cache = octstr_create("", 0);
    octstr_truncate(f->cache, 0);
    return 0;
}

// Encodes the record into the cache and writes the cache out once it is full enough. The result
// counts the record's bytes even while they are only cached: a first record with 8 data bytes
// gives 10 + 11 + 8 = 29.
long seq_write(file_fmt *fm, const octstr *bytes)
{
    auto *f = static_cast<fmt_seq *>(fm);
    can_data rec;
    if (!f->stream || !take_record(bytes, &rec))
        return -1;
    int dlc = data_len(rec);
    // Checked ahead of the start header, so a refused record leaves the file and the start time as
    // they were.
    if (dlc > 255)
        return -1;   // the record's length field is one byte
    long added = 0;
    if (!f->started) {
        f->started = 1;
        f->start_sec = rec.tv.tv_sec;
        struct tm tm {};
        if (!localtime_r(&f->start_sec, &tm))
            log_warning("convert time failed.");
        // The start header holds local time with the year counted from 2000: for 2024 tm_year is
        // 124 and the byte is 24.
        unsigned char h[10] = {1, 0, static_cast<unsigned char>(tm.tm_year + 1900 - 2000),
                               static_cast<unsigned char>(tm.tm_mon + 1),
                               static_cast<unsigned char>(tm.tm_mday),
                               static_cast<unsigned char>(tm.tm_hour),
                               static_cast<unsigned char>(tm.tm_min),
                               static_cast<unsigned char>(tm.tm_sec), 0, 0};
        if (!write_all(f->stream, h, sizeof h))
            return -1;
        added += 10;
    }
    unsigned char h[11];
    h[0] = 16;
    // The start has no fraction, so the first record carries its own: a trace that begins at
    // 100.250 stores 250, and a record at 102.030 stores 2030.
    put_u32(h + 1, static_cast<uint32_t>((rec.tv.tv_sec - f->start_sec) * 1000 + rec.tv.tv_usec / 1000));
    h[5] = static_cast<unsigned char>(rec.chan);
    h[6] = static_cast<unsigned char>(dlc);
    put_u32(h + 7, rec.id);
    octstr_append_data(f->cache, h, sizeof h);
    if (dlc > 0)
        octstr_append_data(f->cache, data_bytes(rec), dlc);
    added += 11 + dlc;
    // A record with 8 data bytes takes 19 bytes, so the 53rd such record brings the cache to 1007
    // and sends the block. The 3 bytes added are the block's header.
    if (octstr_len(f->cache) > seq_block_max) {
        if (!seq_flush_block(f))
            return -1;
        added += 3;
    }
    return added;
}

// Writes the last, partly filled block; without this call the tail of the trace is lost when
// seq_destroy frees the cache. An empty cache writes nothing, so closing twice adds no empty
// block.
int seq_close(file_fmt *fm)
{
    auto *f = static_cast<fmt_seq *>(fm);
    if (f->stream && f->cache && octstr_len(f->cache) > 0 && !seq_flush_block(f))
        return -1;
    return 0;
}

file_fmt *seq_create()
{
    return create_fmt<fmt_seq>(seq_open, seq_write, seq_close);
}

void seq_destroy(file_fmt *fm)
{
    // The cache pointer lives in the record, so the cache must go before the record does.
    if (fm)
        octstr_destroy(static_cast<fmt_seq *>(fm)->cache);
    destroy_fmt<fmt_seq>(fm);
}

const file_fmt_module_info seq_info = {seq_create, seq_destroy, nullptr};

// ------------------------------------------------------------------ asc

struct fmt_asc : file_fmt {
    // Time of the first record, subtracted from the later ones. All zero stands for no record yet,
    // which is what makes asc_write put out the file header.
    timeval start;
};

int asc_open(file_fmt *fm, const octstr *, const char *)
{
    static_cast<fmt_asc *>(fm)->start = {0, 0};
    return 0;
}

long asc_write(file_fmt *fm, const octstr *bytes)
{
    auto *f = static_cast<fmt_asc *>(fm);
    can_data rec;
    if (!f->stream || !take_record(bytes, &rec))
        return -1;
    // The header, if due, and the record's line are gathered in one string, so the returned length
    // covers both.
    octstr *out = octstr_create("", 0);
    if (f->start.tv_sec == 0 && f->start.tv_usec == 0) {
        f->start = rec.tv;
        time_t t = f->start.tv_sec;
        // ctime_r needs room for 26 bytes, and its text ends in a newline of its own, ahead of the
        // line end appended below.
        char date[64];
        if (!ctime_r(&t, date))
            date[0] = 0;
        octstr_append_string(out, "\r\n");
        octstr_format_append(out, "date %s", date);
        octstr_append_string(out, "\r\n");
        octstr_append_string(out, "base hex  timestamps absolute\r\n");
        octstr_append_string(out, "no internal events logged\r\n");
        log_debug("asc: first message");
    }
    long sec, usec;
    tv_since(rec.tv, f->start, &sec, &usec);
    char line[64];
    snprintf(line, sizeof line, "%4ld.%06ld ", sec, usec);
    octstr_append_string(out, line);
    snprintf(line, sizeof line, "%-2d ", static_cast<int>(rec.chan));
    octstr_append_string(out, line);
    // An error record gets only its time, its channel and the word ErrorFrame; its id and data are
    // not printed.
    if (!(rec.id & CAN_ERR_FLAG)) {
        bool ext = rec.id & CAN_EFF_FLAG;
        char id[16];
        // The mask strips the flag bits from the printed id, and the suffix keeps the extended
        // flag visible: 0x98FF1234 prints as 18FF1234x.
        snprintf(id, sizeof id, "%X%c", rec.id & CAN_EFF_MASK, ext ? 'x' : ' ');
        snprintf(line, sizeof line, "%-15s RX      ", id);
        octstr_append_string(out, line);
        // A remote frame carries no data, so neither a length nor bytes follow the "r".
        if (rec.id & CAN_RTR_FLAG) {
            octstr_append_string(out, "r");
        } else {
            int n = data_len(rec);
            snprintf(line, sizeof line, "d %d", n);
            octstr_append_string(out, line);
            for (int i = 0; i < n; i++) {
                snprintf(line, sizeof line, " %02X", data_bytes(rec)[i]);
                octstr_append_string(out, line);
            }
        }
    } else {
        octstr_append_string(out, "ErrorFrame");
    }
    octstr_append_string(out, "\r\n");
    return write_lines(f->stream, out);
}

// Serves asc, csv and tmp, which hold nothing back between calls. The stream itself is closed by
// destroy_fmt.
int nothing_close(file_fmt *) { return 0; }

file_fmt *asc_create()
{
    return create_fmt<fmt_asc>(asc_open, asc_write, nothing_close);
}

const file_fmt_module_info asc_info = {asc_create, destroy_fmt<fmt_asc>, nullptr};

// ------------------------------------------------------------------ csv

struct fmt_csv : file_fmt {
    // Records so far, printed as the first column; 0 means the file header is still to be written.
    long line;
    timeval start;
    // Time of the previous record, for the relative time column.
    timeval last;
};

// Indexed by channel - 1, like csv_network: channel 3 gives 67371008 and SW CAN. Both tables must
// cover the range that csv_write tests.
const char *const csv_status[] = {"67108864", "67108868", "67371008", "67108868"};
const char *const csv_network[] = {"HS CAN", "HS CAN2 (neoVI 3G)", "SW CAN", "HS CAN3 (neoVI 3G)"};

int csv_open(file_fmt *fm, const octstr *, const char *)
{
    auto *f = static_cast<fmt_csv *>(fm);
    f->line = 0;
    f->start = f->last = {0, 0};
    return 0;
}

void csv_header(octstr *out, const timeval &start)
{
    time_t t = start.tv_sec;
    struct tm tm {};
    localtime_r(&t, &tm);
    // tm counts months from 0 and years from 1900. The save and the start fields are both filled
    // from the first record's time.
    unsigned d = tm.tm_mday, mo = tm.tm_mon + 1, y = tm.tm_year + 1900;
    unsigned h = tm.tm_hour, mi = tm.tm_min, s = tm.tm_sec;
    octstr_append_string(out, "Vehicle Spy 3 Bus Tracffic File\r\n");
    octstr_format_append(out, "Save Date,%02u/%02u/%04u\r\n", d, mo, y);
    octstr_format_append(out, "Start Date,%02u/%02u/%04u\r\n", d, mo, y);
    octstr_format_append(out, "Save Time,%02u:%02u:%02u\r\n", h, mi, s);
    octstr_format_append(out, "Start Time,%02u:%02u:%02u\r\n", h, mi, s);
    octstr_append_string(out, "System Time,\r\n");
    octstr_append_string(out, "Notes,\r\n");
    octstr_append_string(out, "\r\n");
    octstr_append_string(out, "Network Description,Hardware,Network,Protocol,Baud Rate\r\n");
    // The first and the last of the network table's lines; the lines between
    // them are not known here.
    octstr_append_string(out, "HS CAN,Default,HS CAN,CAN,500000,\r\n");
    octstr_append_string(out, "LSFT CAN2 (neoVI 3G),Default,LSFT CAN2 (neoVI 3G),CAN,125000,\r\n");
    octstr_append_string(out, "\r\n\r\n\r\n");
    octstr_append_string(out, "Line,Abs Time(Sec),Rel Time (Sec),Status,Er,Tx,Description,Network,"
                              "Node,Arb ID,Remote,Xtd,B1,B2,B3,B4,B5,B6,B7,B8,Value,Trigger,"
                              "Signals\r\n");
    octstr_append_string(out, "Line,Abs Time(Sec),Rel Time (Sec),Status,Er,Tx,Description,Network,"
                              "Node,PT,Trgt,Src,B1,B2,B3,B4,B5,B6,B7,B8,Value,Trigger,"
                              "Signals\r\n");
}

long csv_write(file_fmt *fm, const octstr *bytes)
{
    auto *f = static_cast<fmt_csv *>(fm);
    can_data rec;
    if (!f->stream || !take_record(bytes, &rec))
        return -1;
    octstr *out = octstr_create("", 0);
    if (f->line == 0) {
        f->start = f->last = rec.tv;
        csv_header(out, f->start);
    }
    f->line++;
    long as, au, rs, ru;
    // Records at 10.0, 10.5 and 12.0 s give absolute times 0, 0.5 and 2.0 and relative times 0,
    // 0.5 and 1.5. The previous time may be replaced only after both are worked out.
    tv_since(rec.tv, f->start, &as, &au);
    tv_since(rec.tv, f->last, &rs, &ru);
    f->last = rec.tv;
    char b[128];
    snprintf(b, sizeof b, "%ld,%ld.%06ld,%ld.%06ld,", f->line, as, au, rs, ru);
    octstr_append_string(out, b);
    // Channels outside 1-4 have no status or network name: the fields stay empty.
    bool known = rec.chan >= 1 && rec.chan <= 4;
    octstr_format_append(out, "%s,", known ? csv_status[rec.chan - 1] : "");
    octstr_append_string(out, (rec.id & CAN_ERR_FLAG) ? "T" : "F");
    octstr_append_string(out, ",F,,");
    octstr_format_append(out, "%s,,", known ? csv_network[rec.chan - 1] : "");
    snprintf(b, sizeof b, "%X,%c,%c,", rec.id & CAN_EFF_MASK, (rec.id & CAN_RTR_FLAG) ? 'T' : 'F',
             (rec.id & CAN_EFF_FLAG) ? 'T' : 'F');
    octstr_append_string(out, b);
    int n = data_len(rec);
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X,", data_bytes(rec)[i]);
        octstr_append_string(out, b);
    }
    // Pads short data to the eight byte columns so that the fields after them keep their place: 3
    // bytes are followed by 5 empty fields.
    for (int i = n; i < 8; i++)
        octstr_append_char(out, ',');
    octstr_append_string(out, ",,,\r\n");
    long len = write_lines(f->stream, out);
    log_debug("csv:  write file end");
    return len;
}

file_fmt *csv_create()
{
    return create_fmt<fmt_csv>(csv_open, csv_write, nothing_close);
}

const file_fmt_module_info csv_info = {csv_create, destroy_fmt<fmt_csv>, nullptr};

// ------------------------------------------------------------------ tmp

struct fmt_tmp : file_fmt {
    // Set once tmp_read has gone back to the start of the file.
    int reading;
};

int tmp_open(file_fmt *fm, const octstr *, const char *)
{
    static_cast<fmt_tmp *>(fm)->reading = 0;
    return 0;
}

// Writes type, channel, length, seconds and id as an 11-byte header, then the data. tmp_read takes
// the same layout apart, so the two must change together. The microseconds are not stored.
long tmp_write(file_fmt *fm, const octstr *bytes)
{
    can_data rec;
    if (!fm->stream || !take_record(bytes, &rec))
        return -1;
    int dlc = data_len(rec);
    if (dlc > 255)
        return -1;   // the record's length field is one byte
    unsigned char h[11];
    h[0] = static_cast<unsigned char>(rec.type);
    h[1] = static_cast<unsigned char>(rec.chan);
    h[2] = static_cast<unsigned char>(dlc);
    put_u32(h + 3, static_cast<uint32_t>(rec.tv.tv_sec));
    put_u32(h + 7, rec.id);
    if (!write_all(fm->stream, h, sizeof h) || !write_all(fm->stream, data_bytes(rec), dlc))
        return -1;
    return 11 + dlc;
}

// One record per call, as a can_data whose data string (and tv, seconds only)
// come from the file; null at the end of the file or at a cut-off record.
octstr *tmp_read(file_fmt *fm, int)
{
    auto *f = static_cast<fmt_tmp *>(fm);
    // The first read after an open starts from the top of the file; later ones carry on where the
    // previous record ended.
    if (!f->reading) {
        log_debug("file fmt tmp: state header");
        if (fseek(f->stream, 0, SEEK_SET) != 0)
            return nullptr;
        f->reading = 1;
    }
    unsigned char h[11];
    if (fread(h, 1, sizeof h, f->stream) != sizeof h)
        return nullptr;
    // The length comes from a single byte, so 255 bytes hold the data of any record.
    unsigned char data[255];
    if (h[2] > 0 && fread(data, 1, h[2], f->stream) != h[2])
        return nullptr;
    // Zeroed first, so what the file does not hold, such as tv_usec, reads as 0.
    can_data rec{};
    rec.type = h[0];
    rec.chan = h[1];
    rec.tv.tv_sec = get_u32(h + 3);
    rec.id = get_u32(h + 7);
    rec.data = octstr_create(data, h[2]);
    octstr *out = octstr_create(&rec, sizeof rec);
    // The returned string carries only the pointer to the data string. If it could not be made, no
    // caller would ever get that pointer, so the data string is freed here.
    if (!out)
        octstr_destroy(rec.data);
    return out;
}

file_fmt *tmp_create()
{
    return create_fmt<fmt_tmp>(tmp_open, tmp_write, nothing_close, tmp_read);
}

const file_fmt_module_info tmp_info = {tmp_create, destroy_fmt<fmt_tmp>, nullptr};

// ---------------------------------------------------------- txt, vyk_txt

struct fmt_raw : file_fmt {
    // Makes raw_write and raw_close flush the stream; set for vyk_txt and vyk_tmp, not for txt.
    int flushing;
    int content;    // vyk_tmp: 1 position, 2 event, 3 statistics, 4 timing
};

int raw_open(file_fmt *, const octstr *, const char *) { return 0; }

long raw_write(file_fmt *fm, const octstr *bytes)
{
    auto *f = static_cast<fmt_raw *>(fm);
    int n = octstr_len(bytes);
    if (!write_all(f->stream, bytes->data, n))
        return -1;
    if (f->flushing && fflush(f->stream) != 0)
        return -1;
    return n;
}

octstr *raw_read(file_fmt *fm, int size)
{
    if (size <= 0)
        return nullptr;
    // The string is made at full size as the read buffer and then cut to what arrived. With 10
    // bytes left and a size of 64 the caller gets 10 bytes, and null on the next call.
    octstr *out = octstr_create(nullptr, size);
    if (!out)
        return nullptr;
    size_t got = fread(out->data, 1, size, fm->stream);
    if (got == 0) {
        octstr_destroy(out);
        return nullptr;
    }
    octstr_truncate(out, static_cast<int>(got));
    return out;
}

int raw_close(file_fmt *fm)
{
    if (static_cast<fmt_raw *>(fm)->flushing && fm->stream)
        fflush(fm->stream);
    return 0;
}

file_fmt *txt_create()
{
    return create_fmt<fmt_raw>(raw_open, raw_write, raw_close, raw_read);
}

file_fmt *vyk_txt_create()
{
    auto *f = create_fmt<fmt_raw>(raw_open, raw_write, raw_close, raw_read);
    f->flushing = 1;
    return f;
}

void vyk_txt_destroy(file_fmt *fm)
{
    if (fm && fm->stream)
        fflush(fm->stream);
    destroy_fmt<fmt_raw>(fm);
}

const file_fmt_module_info txt_info = {txt_create, destroy_fmt<fmt_raw>, nullptr};
const file_fmt_module_info vyk_txt_info = {vyk_txt_create, vyk_txt_destroy, nullptr};

// -------------------------------------------------------------- vyk_tmp

void vyk_tmp_regcontent(file_fmt *fm, const char *content)
{
    static const char *const names[] = {"inspector-position", "inspector-event",
                                        "inspector-statistics", "inspector-timing"};
    if (!content)
        return;
    // The number is the name's position plus 1. An unknown name leaves the earlier number in
    // place.
    for (int i = 0; i < 4; i++)
        if (strcmp(content, names[i]) == 0)
            static_cast<fmt_raw *>(fm)->content = i + 1;
}

long vyk_tmp_write(file_fmt *fm, const octstr *bytes)
{
    static const int extra[] = {0, 78, 40, 18};
    auto *f = static_cast<fmt_raw *>(fm);
    // Writing needs a content registered first. Number 4 is refused as well, which keeps the index
    // into extra in range.
    if (f->content < 1 || f->content > 3)
        return -1;
    int n = octstr_len(bytes);
    if (!write_all(f->stream, bytes->data, n) || fflush(f->stream) != 0) {
        log_error("write tmp file failed!");
        return -1;
    }
    // The result is larger than what was written, by a fixed amount for each content: 100 bytes of
    // inspector-event return 140.
    return n + extra[f->content];
}

int vyk_tmp_seek(file_fmt *fm, long offset, int whence) { return fseek(fm->stream, offset, whence); }

file_fmt *vyk_tmp_create()
{
    auto *f = create_fmt<fmt_raw>(raw_open, vyk_tmp_write, raw_close, raw_read, vyk_tmp_seek);
    // Matters only to raw_close here, since vyk_tmp_write flushes on each call regardless.
    f->flushing = 1;
    return f;
}

const file_fmt_module_info vyk_tmp_info = {vyk_tmp_create, destroy_fmt<fmt_raw>, vyk_tmp_regcontent};

} // namespace

// The info records have static storage, so the pointers given to the registry stay valid for the
// whole run.
void file_fmt_module_seq_register() { file_fmt_module_register("seq", &seq_info); }
void file_fmt_module_asc_register() { file_fmt_module_register("asc", &asc_info); }
void file_fmt_module_csv_register() { file_fmt_module_register("csv", &csv_info); }
void file_fmt_module_tmp_register() { file_fmt_module_register("tmp", &tmp_info); }
void file_fmt_module_txt_register() { file_fmt_module_register("txt", &txt_info); }
void file_fmt_module_vyk_txt_register() { file_fmt_module_register("vyk_txt", &vyk_txt_info); }
void file_fmt_module_vyk_tmp_register() { file_fmt_module_register("vyk_tmp", &vyk_tmp_info); }
