// Ring-of-files data store.
//
// Durability: records go to the file before the header that counts them, and
// every header write that makes records visible (save, close, a move of the
// write end) is preceded by an fsync of the records and followed by an fsync
// of the header, so a power cut never leaves a header pointing at data that
// did not reach the disk. New files are made durable together with their
// directory entry.
#include "base/data_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include "base/list.h"
#include "base/log.h"
#include "base/sysbuf.h"
#include "base/utils.h"

namespace {

// The name is the caller's pointer, not a copy, so it must stay valid for as long as a store may
// still be opened under it.
struct ds_filter_entry {
    const char *name;
    data_store_file_filter filter;
};

// The three lists come into being with their first entry, so each use has to allow for a null
// list. This code takes no lock around them; registering, opening and closing stores rely on the
// caller to keep them from overlapping.
list *ds_info_list;
list *ds_file_filter_list;
list *ds_list;

// Creates the list on first use, so that registrations need no set-up call before them.
list *registry(list **l)
{
    if (!*l)
        *l = list_create();
    return *l;
}

// Gives nonzero on a match, which list_find takes as found; the key is the plain name string. The
// two matchers below do the same for their own item types.
int match_info(void *item, void *key)
{
    return strcmp(static_cast<data_store_info *>(item)->name, static_cast<const char *>(key)) == 0;
}

int match_filter(void *item, void *key)
{
    return strcmp(static_cast<ds_filter_entry *>(item)->name, static_cast<const char *>(key)) == 0;
}

int match_store(void *item, void *key)
{
    return strcmp(static_cast<data_store *>(item)->name, static_cast<const char *>(key)) == 0;
}

// The list is null until the first store is opened, hence the test before the search.
data_store *find_store(const char *name)
{
    if (!ds_list || !name)
        return nullptr;
    return static_cast<data_store *>(list_find(ds_list, const_cast<char *>(name), match_store));
}

// The file numbers form a ring: with max_file_count 5, number 4 is followed by 0.
int next_num(const data_store *ds, int n) { return n + 1 >= ds->max_file_count ? 0 : n + 1; }
// Session and sequence ids stay below DS_ID_CIRCLE, the range that header_check demands of every
// header it accepts.
int next_id(int id) { return id + 1 >= DS_ID_CIRCLE ? 0 : id + 1; }

// b is later than a on the circle of ids.
bool id_later(int a, int b)
{
    // The shorter way round the circle decides. From DS_ID_CIRCLE - 1 to 0 the difference is more
    // than half the circle, so 0 counts as later. Equal ids, and ids exactly half a circle apart,
    // are neither later nor earlier.
    return (b > a && b - a < DS_ID_CIRCLE / 2) || (b < a && a - b > DS_ID_CIRCLE / 2);
}

// True when b is earlier than a, the mirror image of id_later, with the same answer of false for
// equal or opposite ids.
bool id_earlier(int a, int b)
{
    return (b < a && a - b < DS_ID_CIRCLE / 2) || (b > a && b - a > DS_ID_CIRCLE / 2);
}

// Covers all of the header except its last four bytes, where the checksum itself is kept. The
// result is laid out high byte first whatever the machine's byte order is.
void header_crc(const data_store_file_header *h, uint8_t out[4])
{
    uLong c = crc32(0L, reinterpret_cast<const Bytef *>(h), DS_FILE_HEADER_SIZE - 4);
    out[0] = static_cast<uint8_t>(c >> 24);
    out[1] = static_cast<uint8_t>(c >> 16);
    out[2] = static_cast<uint8_t>(c >> 8);
    out[3] = static_cast<uint8_t>(c);
}

// Empty means that nothing is left to read. The file may still hold records that were read, and
// its count is then not zero.
bool file_is_empty(const data_store_file_header &h) { return h.start_offset >= h.size; }

// Returns fewer bytes than asked for when the file ends first, and -1 on a read error even if some
// bytes had already arrived. Callers therefore compare the result with the exact length and can
// tell a short file from a failed read.
ssize_t pread_all(int fd, void *buf, size_t len, off_t off)
{
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, p + done, len - done, off + done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

// Reads and checks the header of path into *h; the open descriptor, or -1.
int read_header(const char *path, data_store_file_header *h)
{
    // Opened for writing as well, because file_open keeps this descriptor for later appends and
    // header saves. A symbolic link in place of the file is refused.
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        log_error("fail open file %s.", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_error("fail open file %s.", path);
        close(fd);
        return -1;
    }
    // A file shorter than one header fails here, so the length arithmetic in the later checks can
    // rely on a whole header being present.
    if (pread_all(fd, h, DS_FILE_HEADER_SIZE, 0) != DS_FILE_HEADER_SIZE) {
        log_error("error reading file %s.", path);
        close(fd);
        return -1;
    }
    uint8_t crc[4];
    header_crc(h, crc);
    // The CRC shows only that the header arrived whole. Whether its values suit this store and
    // this file is for header_check to decide.
    if (memcmp(crc, h->crc, 4) != 0) {
        log_error("integrity check failed for existing file %s.", path);
        close(fd);
        return -1;
    }
    return fd;
}

// A header whose CRC checks can still not fit its file: written by another
// store, or describing more bytes than a cut file kept.
enum header_fit { HEADER_FITS, HEADER_CUT, HEADER_BAD };

// A file longer than h.size is accepted: the extra bytes are records written after the last header
// save. They were never counted, and the next append writes over them at h.size.
header_fit header_check(const data_store *ds, const data_store_file_header &h, uint64_t file_len)
{
    if (h.start_offset < DS_FILE_HEADER_SIZE || h.size < h.start_offset)
        return HEADER_BAD;
    // The record length is part of a file's identity. A store opened with another data_len than
    // before finds its old files bad, and data_store_open deletes bad files, so a change of record
    // length gives up the stored data.
    if (h.session_id >= DS_ID_CIRCLE || h.sequence_id >= DS_ID_CIRCLE ||
        h.data_len != static_cast<uint16_t>(ds->data_len))
        return HEADER_BAD;
    uint64_t body = h.size - DS_FILE_HEADER_SIZE;
    // With 20-byte records, a body of 100 bytes must go with a count of 5, and the read position
    // must lie a multiple of 20 past the header.
    if (ds->data_len > 0) {
        if (body % ds->data_len != 0 || (h.start_offset - DS_FILE_HEADER_SIZE) % ds->data_len != 0 ||
            h.count != body / ds->data_len)
            return HEADER_BAD;
    } else if (h.count > body / 2) {
        // every variable record takes at least its 2-byte length
        return HEADER_BAD;
    }
    // Tested last, so that HEADER_CUT is given only for a header that makes sense in itself and
    // can be trimmed.
    return h.size > file_len ? HEADER_CUT : HEADER_FITS;
}

// A file whose end was cut keeps its whole records: size and count are set
// to the last record that fits in file_len. False when the unread records
// do not start at a record of the walk (the header cannot be trusted).
bool header_trim(const data_store *ds, int fd, data_store_file_header *h, uint64_t file_len)
{
    // The walk starts right behind the header and leaves end at the end of the last whole record.
    // Variable records of 10 and 30 bytes take 12 and 32 bytes; if the file stops 20 bytes after
    // the header, end comes to rest at 12 past it with one record counted.
    uint64_t end = DS_FILE_HEADER_SIZE, records = 0;
    bool start_found = h->start_offset == end;
    if (ds->data_len > 0) {
        // Fixed records need no walk: 50 bytes behind the header with a data_len of 20 give 2
        // records and 40 bytes. The comparison keeps the unsigned subtraction from wrapping.
        records = file_len > end ? (file_len - end) / ds->data_len : 0;
        end += records * ds->data_len;
        // header_check has already shown the read position to be on a record boundary.
        start_found = true;
    } else {
        for (;;) {
            uint16_t vlen;
            // The order of the tests matters: the length is read only where its two bytes fit, and
            // vlen is used only after it was read in full.
            if (end + sizeof(vlen) > file_len ||
                pread_all(fd, &vlen, sizeof(vlen), static_cast<off_t>(end)) != sizeof(vlen) ||
                end + sizeof(vlen) + vlen > file_len)
                break;
            end += sizeof(vlen) + vlen;
            records++;
            // The read position has to coincide with the end of some record, otherwise reading on
            // from it would take data bytes for a length.
            if (end == h->start_offset)
                start_found = true;
        }
    }
    if (h->start_offset > end)
        start_found = true;  // every unread record was cut off
    if (!start_found)
        return false;
    h->size = end;
    // Counts the records already read as well, as the header's count does: reading moves
    // start_offset and leaves count alone.
    h->count = records;
    // With the read position pulled back to the new end, the file counts as empty.
    if (h->start_offset > end)
        h->start_offset = end;
    return true;
}

// Reads the header of file path of the store and checks it for sense; a cut
// file's header is trimmed to its whole records (*trimmed set). The open
// descriptor, or -1 for a file the store treats as damaged.
int load_header(const data_store *ds, const char *path, data_store_file_header *h, bool *trimmed)
{
    *trimmed = false;
    int fd = read_header(path, h);
    if (fd < 0)
        return -1;
    struct stat st;
    // A failed fstat is treated as a bad header, so st is used further down only when it was
    // filled in.
    header_fit fit = fstat(fd, &st) == 0 ? header_check(ds, *h, static_cast<uint64_t>(st.st_size))
                                         : HEADER_BAD;
    if (fit == HEADER_CUT) {
        // Kept for the message, since header_trim overwrites the size.
        uint64_t counted = h->size;
        if (header_trim(ds, fd, h, static_cast<uint64_t>(st.st_size))) {
            log_warning("data store file %s ends at %lld, inside the %llu bytes of its header; "
                        "its whole records are kept.",
                        path, static_cast<long long>(st.st_size),
                        static_cast<unsigned long long>(counted));
            *trimmed = true;
            return fd;
        }
        // The cut header could not be tied to a record boundary, so the file goes the same way as
        // a bad one.
        fit = HEADER_BAD;
    }
    if (fit == HEADER_BAD) {
        log_error("header of file %s does not fit the file or the store.", path);
        close(fd);
        return -1;
    }
    return fd;
}

// Recomputes the CRC on each call, so callers may change header fields freely beforehand. It does
// not sync; the order of data, header and fsync is up to the caller.
int write_header(data_store_file *f)
{
    header_crc(&f->header, f->header.crc);
    if (write_all(f->fd, &f->header, DS_FILE_HEADER_SIZE, 0) != DS_FILE_HEADER_SIZE) {
        log_error("fail save file %s header", f->path);
        return -1;
    }
    return 0;
}

// Gives a record with no open file and an empty header. The caller fills both in, or releases it
// with file_free.
data_store_file *file_alloc(data_store *ds, int n)
{
    auto *f = static_cast<data_store_file *>(sysbuf_getz(sizeof(data_store_file)));
    if (!f)
        return nullptr;
    // The memory comes zeroed, and 0 is a valid descriptor; without -1, file_free would close a
    // descriptor that belongs to someone else.
    f->fd = -1;
    f->ds = ds;
    f->ops = ds->ops;
    // No header carries the id -1, so data_store_remove_head takes nothing off until
    // data_store_get_head has handed out a record of this file.
    f->head_ctx = {-1, -1, 0};
    f->path = data_store_get_full_path(ds, n);
    if (!f->path) {
        sysbuf_put(f);
        return nullptr;
    }
    return f;
}

// Closes and releases without saving; unsaved header changes are lost. It does not clear the
// store's start_file or end_file, which the caller has to replace if they point here.
void file_free(data_store_file *f)
{
    if (!f)
        return;
    if (f->fd >= 0)
        close(f->fd);
    sysbuf_put(f->path);
    sysbuf_put(f);
}

int file_save(data_store_file *f);

// Opens an existing file of the ring, reading its header once.
data_store_file *file_open(data_store *ds, int n)
{
    data_store_file *f = file_alloc(ds, n);
    if (!f)
        return nullptr;
    bool trimmed = false;
    // The header read here becomes the working copy. From now on all changes go to memory first
    // and reach the file through file_save.
    f->fd = load_header(ds, f->path, &f->header, &trimmed);
    if (f->fd < 0) {
        file_free(f);
        return nullptr;
    }
    log_debug("data store file %s is opened.", f->path);
    if (trimmed) {
        // The next append goes where the whole records end, never past the
        // file's end into a hole that would read as records.
        f->header_dirty = 1;
        // The result may be ignored, because a failed save leaves header_dirty set and the next
        // save tries again.
        file_save(f);
    }
    return f;
}

// Describes a file without records: start_offset equals size, and count, times and time_delta are
// zero. The CRC is filled in by write_header, and a time_delta to be carried over has to be set
// after this call.
void header_reset(data_store *ds, data_store_file_header *h, int session_id, int sequence_id)
{
    memset(h, 0, sizeof(*h));
    h->magic_num = DS_FILE_MAGIC;
    h->start_offset = DS_FILE_HEADER_SIZE;
    h->session_id = static_cast<uint16_t>(session_id);
    h->sequence_id = static_cast<uint16_t>(sequence_id);
    h->data_len = static_cast<uint16_t>(ds->data_len);
    h->size = DS_FILE_HEADER_SIZE;
}

// Creates file n fresh (replacing what was there) with its header written.
// The file is built under a temporary name and renamed into place, so that a
// crash leaves either the old file or the complete new one under the name.
data_store_file *file_create(data_store *ds, int n, int session_id, int sequence_id)
{
    data_store_file *f = file_alloc(ds, n);
    if (!f)
        return nullptr;
    size_t plen = strlen(f->path);
    // Room for ".tmp" and its closing NUL; the copy of 5 bytes below brings the NUL along.
    char *tmp = static_cast<char *>(sysbuf_get(plen + 5));
    if (!tmp) {
        file_free(f);
        return nullptr;
    }
    memcpy(tmp, f->path, plen);
    memcpy(tmp + plen, ".tmp", 5);
    struct stat st;
    // Used for the log message alone. The rename replaces an existing file either way.
    bool existed = lstat(f->path, &st) == 0;
    // A temporary file left by an earlier crash is simply emptied and used again.
    f->fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (f->fd < 0) {
        log_error("fail open file %s.", f->path);
        sysbuf_put(tmp);
        file_free(f);
        return nullptr;
    }
    header_reset(ds, &f->header, session_id, sequence_id);
    // The contents are synced before the rename; the other way round, a power cut could leave the
    // final name on an unwritten file. The descriptor stays good across the rename and then refers
    // to the file under f->path.
    if (write_header(f) != 0 || fsync(f->fd) != 0 || rename(tmp, f->path) != 0) {
        log_error("fail open file %s.", f->path);
        // If the rename did not happen, the file that held this number before is still untouched.
        unlink(tmp);
        sysbuf_put(tmp);
        file_free(f);
        return nullptr;
    }
    sysbuf_put(tmp);
    if (fsync_dir(ds->path) != 0) {
        // The file is in place; only its name's durability is in doubt.
        log_warning("sync directory of %s failed: %s", f->path, strerror(errno));
    }
    if (existed)
        log_debug("data store file %s is opened, existing content will be overwrite.", f->path);
    else
        log_debug("data store file %s is created.", f->path);
    return f;
}

// Does nothing for a null or unchanged file. A save costs two fsyncs, one for the records and one
// for the header, in that order.
int file_save(data_store_file *f)
{
    if (!f || !f->header_dirty)
        return 0;
    // Records first, then the header that counts them.
    if (fsync(f->fd) != 0) {
        log_error("fail save file %s header", f->path);
        return -1;
    }
    // The dirty mark stays until the header and its fsync have landed, so a
    // failed save is tried again by the next one (a move of the write end
    // past a header that never reached the file would lose its records).
    if (write_header(f) != 0)
        return -1;
    if (fsync(f->fd) != 0) {
        log_error("fail save file %s header", f->path);
        return -1;
    }
    f->header_dirty = 0;
    log_debug("data store file %s is saved.", f->path);
    return 0;
}

// Releases the file even when the save fails, and does not report it. A caller that must know
// saves first, as end_advance does.
void file_close(data_store_file *f)
{
    if (!f)
        return;
    file_save(f);
    file_free(f);
}

// Asked before an append, not after it, so a file can end up beyond its limit by one append: with
// a limit of 1000 bytes, a file of 990 still takes 100 more and is full at 1090.
bool file_full(const data_store *ds, const data_store_file_header &h)
{
    switch (ds->type) {
    case DS_FILE_LIMIT_FILE_SIZE:
        // The size includes the header.
        return h.size >= static_cast<uint64_t>(ds->type_val);
    // With a limit of 3600 seconds, a first time of 100 and a last time of 3700 make the file
    // full. The times come from ops->get_sec; without it both stay 0 and a time limit never fills
    // a file. If the clock has gone back, the file is not full either.
    case DS_FILE_LIMIT_TIME_PERIOD:
        // Any two times of a header, without overflow.
        return h.count >= 2 && h.last_sec > h.first_sec &&
               static_cast<uint64_t>(h.last_sec) - static_cast<uint64_t>(h.first_sec) >=
                   static_cast<uint64_t>(ds->type_val);
    // Limits the number of records, including those already read.
    default:
        return h.count >= static_cast<uint64_t>(ds->type_val);
    }
}

// Writes at the counted end of the file and then updates the header in memory. Any failure returns
// before the header is touched, so the bytes of a failed append stay uncounted and the next append
// writes over them.
int file_append(data_store_file *f, const void *data, int len)
{
    data_store *ds = f->ds;
    if (file_full(ds, f->header)) {
        log_warning("data store file %s is full.", f->path);
        return DS_FILE_STATUS_NONE;
    }
    int records = 1;
    // One call may bring several fixed-length records: with a data_len of 20, a len of 60 appends
    // 3. A variable-length call is always one record, and it may be empty.
    if (ds->data_len > 0) {
        if (len <= 0 || len % ds->data_len != 0) {
            log_error("data length %d is not multiple of allowed fix length %d.", len,
                      ds->data_len);
            return DS_FILE_STATUS_ERROR;
        }
        records = len / ds->data_len;
    } else if (len < 0 || len > DS_MAX_VAR_RECORD) {
        // The 2-byte length cannot describe it.
        log_error("data length %d exceeds the record limit %d.", len, DS_MAX_VAR_RECORD);
        log_error("append data failed");
        return DS_FILE_STATUS_ERROR;
    }

    // For a batch, the times of its first and last record are taken: 3 records of 20 bytes give
    // offsets 0 and 40. A variable-length call has one record, so both times come from the same
    // data.
    long first = 0, last = 0;
    if (f->ops && f->ops->get_sec) {
        int rec_len = ds->data_len > 0 ? ds->data_len : len;
        first = f->ops->get_sec(data, rec_len);
        last = f->ops->get_sec(static_cast<const char *>(data) + (records - 1) * (long)(ds->data_len),
                               rec_len);
    }

    // One write for length and data, so the record is never half counted.
    uint16_t vlen = static_cast<uint16_t>(len);
    struct iovec iov[2];
    int iovcnt = 0;
    size_t total = 0;
    // Only variable-length stores put the two length bytes before the data, so a 10-byte record
    // takes 12 bytes in the file.
    if (ds->data_len == 0) {
        iov[iovcnt++] = {&vlen, sizeof(vlen)};
        total += sizeof(vlen);
    }
    iov[iovcnt++] = {const_cast<void *>(data), static_cast<size_t>(len)};
    total += len;
    // The offset is the header's size, not the end of the file, which may lie further on after an
    // append that was never counted.
    off_t off = static_cast<off_t>(f->header.size);
    ssize_t n = pwritev(f->fd, iov, iovcnt, off);
    if (n >= 0 && static_cast<size_t>(n) < total) {
        // Finish a short write byte-wise.
        char *buf = static_cast<char *>(sysbuf_get(total));
        // Without a buffer the append fails; the part already written lies beyond the counted size
        // and does no harm.
        if (!buf) {
            n = -1;
        } else {
            size_t pos = 0;
            for (int i = 0; i < iovcnt; i++) {
                memcpy(buf + pos, iov[i].iov_base, iov[i].iov_len);
                pos += iov[i].iov_len;
            }
            // Starts over at the record's first byte. Writing the leading part twice gives the
            // same bytes and saves working out where in the two pieces the write stopped.
            n = write_all(f->fd, buf, total, off);
            sysbuf_put(buf);
        }
    }
    if (n < 0 || static_cast<size_t>(n) != total) {
        if (ds->data_len == 0 && n < static_cast<ssize_t>(sizeof(vlen)))
            log_error("write variable length failed.");
        else
            log_error("write data error");
        log_error("append data failed");
        return DS_FILE_STATUS_ERROR;
    }

    // Taken before the count is raised, so that first_sec is set by the file's first append and
    // kept by the later ones.
    bool had_records = f->header.count > 0;
    f->header.size += total;
    f->header.count += records;
    // A time of zero or less counts as no time and leaves both stored times as they are.
    if (first > 0) {
        f->header.last_sec = last;
        if (!had_records)
            f->header.first_sec = first;
    }
    // The record is counted in memory only. Until the next save or close, a crash makes the file
    // go back to its last saved size and count.
    f->header_dirty = 1;
    return DS_FILE_STATUS_SUCCESS;
}

// Moves the read end forward from number n, file after file, until one opens;
// reaching the end number gives the end file.
void start_advance(data_store *ds, int n)
{
    // The caller must have set end_file and end_file_num first: the end number is where the walk
    // stops, and it is always reached because the numbers go round. Missing or damaged files on
    // the way are skipped.
    for (;;) {
        n = next_num(ds, n);
        // When both ends are on one number they share one data_store_file. Two objects for one
        // file would each hold a header and overwrite the other's changes.
        if (n == ds->end_file_num) {
            ds->start_file_num = n;
            ds->start_file = ds->end_file;
            return;
        }
        data_store_file *f = file_open(ds, n);
        if (f) {
            ds->start_file_num = n;
            ds->start_file = f;
            return;
        }
    }
}

// Moves the write end to the next file of the ring. On failure the write end
// stays where it was and a later append tries again.
int end_advance(data_store *ds)
{
    data_store_file *old = ds->end_file;
    // The values the next file inherits are read now, because old may be closed and released
    // before the end of this method.
    int session_id = old->header.session_id;
    int sequence_id = next_id(old->header.sequence_id);
    int64_t time_delta = old->header.time_delta;
    int n = next_num(ds, ds->end_file_num);

    // The old file's records and header have to be on the disk before the write end leaves it,
    // since nothing may come back to save them later.
    if (file_save(old) != 0)
        return -1;

    data_store_file *nf;
    if (n == ds->start_file_num) {
        // The ring is full: the oldest file is reused and its unread records lost.
        nf = ds->start_file;
        // Kept to undo the change below: if the new header cannot be written, the old one is put
        // back and the unread records stay readable.
        data_store_file_header saved = nf->header;
        header_reset(ds, &nf->header, session_id, sequence_id);
        nf->header.time_delta = time_delta;
        // The new header first, then the old records are cut off: whatever
        // a power cut keeps, the header never counts bytes the file lacks.
        if (write_header(nf) != 0 || fsync(nf->fd) != 0) {
            nf->header = saved;
            write_header(nf);
            return -1;
        }
        // A failure costs only space. The header already says that the file is empty, and new
        // records are written over the leftover bytes.
        if (ftruncate(nf->fd, DS_FILE_HEADER_SIZE) != 0 || fsync(nf->fd) != 0)
            log_warning("fail truncate file %s", nf->path);
        // Forgets a record that data_store_get_head handed out from the old contents, so that it
        // is not taken off the new ones.
        nf->head_ctx = {-1, -1, 0};
        // Closed before start_advance runs, which may open the same number again. In a ring of 2
        // with the reader on 0 and the writer on 1, the writer takes over 0 and the reader moves
        // on to 1, the file just closed.
        if (old != ds->start_file)
            file_close(old);
        // Both end fields are set before start_advance, which stops at them.
        ds->end_file = nf;
        ds->end_file_num = n;
        start_advance(ds, n);
    } else {
        nf = file_create(ds, n, session_id, sequence_id);
        if (!nf)
            return -1;
        nf->header.time_delta = time_delta;
        // file_create has already written a header with a time_delta of 0, so a second write is
        // needed only for another value.
        if (time_delta != 0 && (write_header(nf) != 0 || fsync(nf->fd) != 0)) {
            // The new file stays on the disk under number n, but the ring has not moved to it. The
            // next try replaces it through file_create.
            file_free(nf);
            return -1;
        }
        // If the reader is still on the old file, it stays open as start_file and is closed by
        // data_store_get_head once it is read out.
        if (old != ds->start_file)
            file_close(old);
        ds->end_file = nf;
        ds->end_file_num = n;
    }
    log_debug("start use the next file: %s", nf->path);
    return 0;
}

// Turns the limit into the unit file_full compares with: seconds, bytes or a plain number of
// records, for which unit is ignored. 2 with "h" gives 7200, and 10 with "MB" gives 10485760.
int parse_limit(int type, int type_val, const char *unit, int *limit)
{
    long long factor = 1;
    if (type == DS_FILE_LIMIT_TIME_PERIOD) {
        if (!unit || !*unit) {
            log_error("Time period must be specified with s, m, h or d");
            return -1;
        }
        // Only the first letter counts, so "min" is taken as minutes.
        switch (unit[0]) {
        case 's': case 'S': factor = 1; break;
        case 'm': case 'M': factor = 60; break;
        case 'h': case 'H': factor = 3600; break;
        case 'd': case 'D': factor = 86400; break;
        default:
            log_error("Unrecgonized time period unit '%s', must pecify size in s, m, h, or d.", unit);
            return -1;
        }
    } else if (type == DS_FILE_LIMIT_FILE_SIZE) {
        if (!unit || !*unit) {
            log_error("Size must be specified with B, KB, or MB");
            return -1;
        }
        if (unit[0] == 'b' || unit[0] == 'B')
            factor = 1;
        else if (strncasecmp(unit, "kb", 2) == 0)
            factor = 1024;
        else if (strncasecmp(unit, "mb", 2) == 0)
            factor = 1048576;
        else if (strncasecmp(unit, "gb", 2) == 0)
            factor = 1073741824LL;
        else {
            log_error("Unrecgonized size Unit '%s', must pecify size in B, KB or MB", unit);
            return -1;
        }
    }
    // The product cannot overflow: the largest factor is 2 to the 30th and type_val has 31 bits. 2
    // with "GB" gives 2147483648, one more than INT32_MAX, and is refused.
    long long v = factor * type_val;
    if (v > INT32_MAX) {
        // A wrapped limit would make every file full at once.
        log_error("storage limit %d %s does not fit 32 bits", type_val, unit ? unit : "");
        return -1;
    }
    *limit = static_cast<int>(v);
    return 0;
}

// Removes the "<name>_NNN.dat.tmp" files that a crash inside file_create
// left: never complete, never renamed into the ring.
void remove_temps(const data_store *ds)
{
    // A directory that cannot be opened is passed over here; the scan that follows in
    // data_store_open reports it.
    DIR *d = opendir(ds->path);
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        // The length is compared first, which keeps the fixed positions used below inside the
        // name. For a store "log", "log_007.dat.tmp" has 11 + 4 characters, with the underscore at
        // 3, the digits from 4 and ".dat.tmp" from 7.
        if (static_cast<int>(strlen(n)) != ds->file_name_len + 4 ||
            strncmp(n, ds->name, ds->name_len) != 0 || n[ds->name_len] != '_' ||
            strcmp(n + ds->name_len + 4, ".dat.tmp") != 0)
            continue;
        const char *digits = n + ds->name_len + 1;
        if (digits[0] < '0' || digits[0] > '9' || digits[1] < '0' || digits[1] > '9' ||
            digits[2] < '0' || digits[2] > '9')
            continue;
        struct stat st;
        // Looked up relative to the open directory and without following links, so that only a
        // regular file of that name is removed.
        if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        log_debug("try delete error file %s%s", ds->path, n);
        if (unlinkat(dirfd(d), n, 0) != 0)
            log_warning("remove data store file %s failed.", n);
    }
    closedir(d);
}

// Takes the store off the list and releases its strings. Open files are not closed here;
// data_store_close does that first.
void store_free(data_store *ds)
{
    if (ds_list)
        list_remove(ds_list, ds);
    sysbuf_put(ds->name);
    sysbuf_put(ds->path);
    sysbuf_put(ds->file_pattern_str);
    sysbuf_put(ds);
}

} // namespace

// The record is kept by pointer and must stay valid. Its ops are looked up once, in
// data_store_open, so registering after that has no effect on a store already open.
int register_data_store_info(data_store_info *info)
{
    if (!info || !info->name)
        return -1;
    return list_append(registry(&ds_info_list), info);
}

// Needed before data_store_open, which refuses a store without a filter. The filter goes to
// scandir and decides which directory entries are taken for files of the store.
int register_data_store_file_filter(const char *name, data_store_file_filter filter)
{
    if (!name || !filter)
        return -1;
    auto *e = static_cast<ds_filter_entry *>(sysbuf_getz(sizeof(ds_filter_entry)));
    if (!e)
        return -1;
    e->name = name;
    e->filter = filter;
    return list_append(registry(&ds_file_filter_list), e);
}

// Accepts "<name>_NNN.dat" with a number inside the ring. It looks the store up by name, so a
// filter that calls it works during the scan only because data_store_open lists the store
// beforehand. Files numbered max_file_count or higher, such as those of a formerly larger ring,
// are not accepted and so stay on the disk.
int is_data_store_file(const char *name, const struct dirent *entry)
{
    if (!entry || entry->d_type == DT_DIR)
        return 0;
    data_store *ds = find_store(name);
    if (!ds)
        return 0;
    const char *n = entry->d_name;
    // An exact length makes the accesses to the underscore and the digits below stay within the
    // name.
    if (static_cast<int>(strlen(n)) != ds->file_name_len)
        return 0;
    if (strncmp(n, ds->name, ds->name_len) != 0 || n[ds->name_len] != '_')
        return 0;
    const char *d = n + ds->name_len + 1;
    for (int i = 0; i < 3; i++)
        if (d[i] < '0' || d[i] > '9')
            return 0;
    // "042" gives 42.
    int num = (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
    if (num >= ds->max_file_count || strcmp(d + 3, ".dat") != 0)
        return 0;
    if (entry->d_type != DT_REG) {
        // Some file systems give no type: look at the entry itself.
        char *p = data_store_get_full_path(ds, num);
        struct stat st;
        int ok = p && lstat(p, &st) == 0 && S_ISREG(st.st_mode);
        sysbuf_put(p);
        return ok;
    }
    return 1;
}

// Checks the arguments, lists the store, then reads the header of each file the filter lets
// through to find where writing and reading go on. The sequence ids decide this, not the file
// numbers, because the ring wraps. Returns null on any failure, with the store taken off the list
// again. Files with unusable headers are deleted on the way.
data_store *data_store_open(const char *name, const char *path, int max_file_count, int data_len,
                            int type, int type_val, const char *unit, int force_new_session)
{
    if (!name || !path)
        return nullptr;
    auto *ds = static_cast<data_store *>(sysbuf_getz(sizeof(data_store)));
    if (!ds)
        return nullptr;
    ds->name = util_str_copy(name);
    if (!ds->name) {
        log_error("not engugh memory for duplicating name.");
        sysbuf_put(ds);
        return nullptr;
    }
    ds->path = util_str_copy(path);
    if (!ds->path) {
        log_error("not engugh memory for duplicating path.");
        store_free(ds);
        return nullptr;
    }
    ds->name_len = strlen(name);
    ds->file_name_len = ds->name_len + static_cast<int>(strlen("_000.dat"));
    // The position of the three digits in a full path. For path "/d/" and name "log" it is 3 + 3 +
    // 1 = 7, the first zero of "/d/log_000.dat"; the 8 added below covers "000.dat" and the NUL.
    ds->prefix_len = strlen(path) + ds->name_len + 1;
    size_t plen = ds->prefix_len + 8;
    ds->file_pattern_str = static_cast<char *>(sysbuf_get(plen));
    if (!ds->file_pattern_str) {
        store_free(ds);
        return nullptr;
    }
    // The path is put in front without a separator, so it must end with "/".
    // data_store_get_full_path later replaces the zeros with the file number.
    snprintf(ds->file_pattern_str, plen, "%s%s_000.dat", path, name);
    ds->start_file_num = ds->end_file_num = -1;

    // The write end always needs another file to move to, hence at least 2; three digits in the
    // name allow no more than 1000.
    if (max_file_count < 2 || max_file_count > 1000) {
        log_error("max file count must in range 2 - 1000.");
        store_free(ds);
        return nullptr;
    }
    if (data_len < 0) {
        log_error("data_len must not be negative");
        store_free(ds);
        return nullptr;
    }
    if (data_len > 0xFFFF) {
        // The header holds the record length in two bytes.
        log_error("data_len %d does not fit the file header", data_len);
        store_free(ds);
        return nullptr;
    }
    if (type < 0 || type > 2) {
        log_error("invalid storage file limit type");
        store_free(ds);
        return nullptr;
    }
    if (type_val < 1) {
        log_error("storage limit value must greater than zero");
        store_free(ds);
        return nullptr;
    }
    int limit = 0;
    if (parse_limit(type, type_val, unit, &limit) != 0) {
        store_free(ds);
        return nullptr;
    }
    ds->max_file_count = max_file_count;
    ds->data_len = data_len;
    ds->type = type;
    ds->type_val = limit;
    ds->force_new_session = force_new_session;
    // The ops are optional. Without them records carry no times, as file_append then has nothing
    // to ask.
    if (ds_info_list) {
        auto *info = static_cast<data_store_info *>(
            list_find(ds_info_list, const_cast<char *>(name), match_info));
        if (info)
            ds->ops = info->ops;
    }
    ds_filter_entry *fe = ds_file_filter_list
        ? static_cast<ds_filter_entry *>(
              list_find(ds_file_filter_list, const_cast<char *>(name), match_filter))
        : nullptr;
    if (!fe) {
        log_error("no file filter registered for data store %s.", name);
        store_free(ds);
        return nullptr;
    }
    // A name can be open once only, since the lookups go by name. The store has to be listed
    // before the scan because the filter may look it up.
    if (find_store(name) || list_append(registry(&ds_list), ds) != 0) {
        log_error("add data store to list failed.");
        // Not in the list under this record: do not unlink the open one.
        sysbuf_put(ds->name);
        sysbuf_put(ds->path);
        sysbuf_put(ds->file_pattern_str);
        sysbuf_put(ds);
        return nullptr;
    }

    // Done after the check for an open store of the same name, whose temporary file could
    // otherwise be removed while in use.
    remove_temps(ds);
    struct dirent **entries = nullptr;
    int count = scandir(path, &entries, fe->filter, versionsort);
    if (count < 0) {
        log_error("scan dir [%s] failed.", path);
        store_free(ds);
        return nullptr;
    }
    int newest = -1, newest_seq = 0, newest_session = 0;
    bool newest_empty = true;
    int oldest = -1, oldest_seq = 0;
    for (int i = count - 1; i >= 0; i--) {
        const char *dn = entries[i]->d_name;
        // Relies on the filter letting through only names of the store's pattern: atoi starts
        // behind the underscore and stops at the dot, so "007.dat" gives 7.
        int num = atoi(dn + ds->name_len + 1);
        char *fp = data_store_get_full_path(ds, num);
        data_store_file_header h;
        // A trimmed header is used for the choice below but not written here; file_open trims
        // again and saves.
        bool trimmed = false;
        int fd = fp ? load_header(ds, fp, &h, &trimmed) : -1;
        // A damaged file is deleted, which leaves a gap in the ring. start_advance steps over gaps
        // when reading.
        if (fd < 0) {
            if (fp) {
                log_debug("try delete error file %s", fp);
                if (unlink(fp) != 0)
                    log_warning("remove data store file %s failed.", dn);
            }
            sysbuf_put(fp);
            free(entries[i]);
            continue;
        }
        close(fd);
        sysbuf_put(fp);
        free(entries[i]);
        // The newest file is the one with the latest sequence id, whether or not anything in it is
        // left to read.
        if (newest < 0 || id_later(newest_seq, h.sequence_id)) {
            newest = num;
            newest_seq = h.sequence_id;
            newest_session = h.session_id;
            newest_empty = file_is_empty(h);
        }
        // Only files with unread records can be the oldest. With sequence ids 7 (read out), 8 and
        // 9, the newest is 9 and the oldest is 8.
        if (!file_is_empty(h) && (oldest < 0 || id_earlier(oldest_seq, h.sequence_id))) {
            oldest = num;
            oldest_seq = h.sequence_id;
        }
    }
    free(entries);

    bool failed = false;
    // No usable file at all: the ring starts with file 0 and both ids at 0, and both ends share
    // that file.
    if (newest < 0) {
        ds->end_file = file_create(ds, 0, 0, 0);
        ds->end_file_num = ds->start_file_num = 0;
        ds->start_file = ds->end_file;
        failed = !ds->end_file;
    } else {
        ds->end_file_num = newest;
        // When everything has been read, the read end waits at the newest file.
        ds->start_file_num = oldest >= 0 ? oldest : newest;
        if (!force_new_session) {
            // Without a new session, appends go on in the newest file under its old ids.
            ds->end_file = file_open(ds, ds->end_file_num);
            failed = !ds->end_file;
        } else {
            int session = next_id(newest_session);
            // With nothing left to read in it, the newest file is replaced in place and keeps its
            // sequence id, so the order of the ring is unchanged.
            if (newest_empty) {
                ds->end_file = file_create(ds, newest, session, newest_seq);
                if (!ds->end_file) {
                    log_error("overwrite file %s%s_%03d.dat failed.", path, name, newest);
                    failed = true;
                }
            } else {
                // Unread records must survive the new session, so it begins in the next file with
                // the next sequence id. Once the ring has come round, that may be the file with
                // the oldest records.
                int n = next_num(ds, newest);
                ds->end_file_num = n;
                ds->end_file = file_create(ds, n, session, next_id(newest_seq));
                if (!ds->end_file) {
                    log_warning("overwrite file %s%s_%03d.dat failed.", path, name, n);
                    failed = true;
                } else if (n == ds->start_file_num) {
                    // The oldest file was given up; the next one that still
                    // opens holds the oldest records.
                    ds->start_file = nullptr;
                    start_advance(ds, n);
                }
            }
        }
        // Still unset unless start_advance has chosen a file. If both ends have the same number,
        // they must share one object instead of opening the file twice.
        if (!failed && !ds->start_file) {
            if (ds->start_file_num == ds->end_file_num) {
                ds->start_file = ds->end_file;
            } else {
                ds->start_file = file_open(ds, ds->start_file_num);
                if (!ds->start_file) {
                    log_warning("open file %s%s_%03d.dat failed.", path, name, ds->start_file_num);
                    failed = true;
                }
            }
        }
    }
    if (failed) {
        // Closes whichever of the two files was opened and takes the store off the list.
        data_store_close(ds);
        return nullptr;
    }
    // No marks are set yet; data_store_adjust refuses to run until both are.
    ds->adjust_start_file_num = ds->adjust_end_file_num = ds->adjust_cur_file_num = -1;
    ds->adjust_finish = 0;
    return ds;
}

// Moves the write end on when the current file is full, then appends. Success means written but
// not yet durable; data_store_save makes it so.
int data_store_append(data_store *ds, const void *data, int len)
{
    if (!ds || !ds->end_file || (!data && len > 0))
        return DS_FILE_STATUS_ERROR;
    if (!file_full(ds, ds->end_file->header))
        return file_append(ds->end_file, data, len);
    log_debug("data store file %s has full", ds->end_file->path);
    // The data are not stored in this case. The write end has not moved, so the caller may repeat
    // the append.
    if (end_advance(ds) != 0)
        return DS_FILE_STATUS_ERROR;
    return file_append(ds->end_file, data, len);
}

// Hands out the oldest unread record in a new buffer that the caller releases. The record stays in
// the store until data_store_remove_head, so repeated calls return the same one. Files that are
// read out are left behind on the way, and DS_FILE_STATUS_NONE means that the end file has nothing
// more.
int data_store_get_head(data_store *ds, void **data, int *len)
{
    // The results are cleared before the arguments are checked, so a caller finds null and 0 after
    // any failure.
    if (data)
        *data = nullptr;
    if (len)
        *len = 0;
    if (!ds || !data || !len || !ds->start_file)
        return DS_FILE_STATUS_ERROR;
    for (;;) {
        data_store_file *f = ds->start_file;
        if (!file_is_empty(f->header)) {
            uint64_t off = f->header.start_offset;
            uint64_t avail = f->header.size - off;
            int rlen = ds->data_len;
            // The number of bytes the record takes in the file: a variable record of 10 bytes has
            // an rlen of 10 and a consumed of 12.
            int consumed = rlen;
            bool bad = false;
            if (ds->data_len == 0) {
                uint16_t vlen;
                if (avail < sizeof(vlen)) {
                    bad = true;
                } else if (ssize_t got = pread_all(f->fd, &vlen, sizeof(vlen), off);
                           got != sizeof(vlen)) {
                    log_error("read variable length failed.");
                    // A read error may pass, so it is returned with the position unchanged and the
                    // call can be repeated. A file that ends too early will not recover and is
                    // treated as damaged.
                    if (got < 0)
                        return DS_FILE_STATUS_ERROR;
                    bad = true;
                } else {
                    rlen = vlen;
                    consumed = rlen + sizeof(vlen);
                    off += sizeof(vlen);
                }
            }
            if (!bad && static_cast<uint64_t>(consumed) > avail)
                bad = true;
            if (!bad) {
                // An empty record still gets a buffer, so success always comes with a non-null
                // pointer.
                char *buf = static_cast<char *>(sysbuf_get(rlen > 0 ? rlen : 1));
                if (!buf) {
                    log_error("allocate memory for data read failed.");
                    return DS_FILE_STATUS_ERROR;
                }
                ssize_t got = pread_all(f->fd, buf, rlen, off);
                if (got < 0) {
                    log_error("read data error.");
                    sysbuf_put(buf);
                    return DS_FILE_STATUS_ERROR;
                }
                if (got == rlen) {
                    // Notes which file the record came from and how far to move on, for
                    // data_store_remove_head.
                    f->head_ctx = {f->header.session_id, f->header.sequence_id, consumed};
                    *data = buf;
                    *len = rlen;
                    return DS_FILE_STATUS_SUCCESS;
                }
                // The file ends before the bytes its header counts.
                log_error("read data error.");
                sysbuf_put(buf);
                bad = true;
            }
            // A record that runs past the counted data: nothing after it in
            // this file can be trusted, so the file counts as read out.
            log_warning("data store file %s has a record past its end at %llu, file read out.",
                        f->path, static_cast<unsigned long long>(f->header.start_offset));
            // Marks the rest as read, so that the loop moves on to the next file instead of
            // meeting the same record again.
            f->header.start_offset = f->header.size;
            f->header_dirty = 1;
        }
        // The end file stays open even when read out, because appends still go to it.
        if (f == ds->end_file)
            return DS_FILE_STATUS_NONE;
        // Closing saves the read position, which keeps the records of this file from being handed
        // out again after a restart.
        file_close(f);
        ds->start_file = nullptr;
        start_advance(ds, ds->start_file_num);
        log_debug("start report file:%s", ds->start_file->path);
    }
}

// Moves past the record last handed out and returns 1. Without such a record, on a second call, or
// after the ring has reused the file in between, it returns 0 and changes nothing. The new
// position is durable after the next save or close; a crash before that hands the record out
// again.
int data_store_remove_head(data_store *ds)
{
    if (!ds || !ds->start_file)
        return 0;
    data_store_file *f = ds->start_file;
    int ret = 0;
    // The ids of a header are never negative, so the cleared value of -1 does not match.
    if (f->head_ctx.session_id == f->header.session_id &&
        f->head_ctx.sequence_id == f->header.sequence_id) {
        f->header.start_offset += f->head_ctx.read_len;
        f->header_dirty = 1;
        ret = 1;
    }
    f->head_ctx = {-1, -1, 0};
    return ret;
}

// Tries both ends even if the first one fails. When they share one file, it is saved once.
int data_store_save(data_store *ds)
{
    if (!ds)
        return -1;
    int ret = 0;
    if (ds->start_file && ds->start_file != ds->end_file && file_save(ds->start_file) != 0)
        ret = -1;
    if (ds->end_file && file_save(ds->end_file) != 0)
        ret = -1;
    return ret;
}

// The store is gone afterwards. Save failures are not reported here, so a caller that needs the
// result calls data_store_save first.
void data_store_close(data_store *ds)
{
    if (!ds)
        return;
    // When both ends share one object, only the second call may release it.
    if (ds->start_file && ds->start_file != ds->end_file)
        file_close(ds->start_file);
    file_close(ds->end_file);
    ds->start_file = ds->end_file = nullptr;
    store_free(ds);
}

// The getters accept a null store. The strings they return belong to the store and end with it.
const char *data_store_get_name(data_store *ds) { return ds ? ds->name : nullptr; }
const char *data_store_get_path(data_store *ds) { return ds ? ds->path : nullptr; }
int data_store_get_max_file_count(data_store *ds) { return ds ? ds->max_file_count : -1; }
int data_store_get_data_len(data_store *ds) { return ds ? ds->data_len : -1; }
int data_store_get_type(data_store *ds) { return ds ? ds->type : -1; }
int data_store_get_type_val(data_store *ds) { return ds ? ds->type_val : -1; }
// The file belongs to the store and is released when its end of the ring moves on, so the pointer
// must not be kept across an append or data_store_get_head. Both ends may return the same file.
data_store_file *data_store_get_start_file(data_store *ds) { return ds ? ds->start_file : nullptr; }
data_store_file *data_store_get_end_file(data_store *ds) { return ds ? ds->end_file : nullptr; }
int data_store_get_start_file_num(data_store *ds) { return ds ? ds->start_file_num : -1; }
int data_store_get_end_file_num(data_store *ds) { return ds ? ds->end_file_num : -1; }
data_store_ops *data_store_get_ops(data_store *ds) { return ds ? ds->ops : nullptr; }

// The caller releases the result with sysbuf_put. Any number up to 999 is accepted, even one
// outside this store's ring.
char *data_store_get_full_path(data_store *ds, int n)
{
    if (!ds || n < 0 || n >= 1000)
        return nullptr;
    size_t len = strlen(ds->file_pattern_str) + 1;
    char *p = static_cast<char *>(sysbuf_get(len));
    if (!p)
        return nullptr;
    memcpy(p, ds->file_pattern_str, len);
    char digits[4];
    snprintf(digits, sizeof(digits), "%03d", n);
    // Copies the three digits without their NUL, which would cut off ".dat"; 7 becomes "007".
    memcpy(p + ds->prefix_len, digits, 3);
    return p;
}

// The full path without its directory part, as a new copy for the caller to release.
char *data_store_get_file_name(data_store *ds, int n)
{
    char *full = data_store_get_full_path(ds, n);
    if (!full)
        return nullptr;
    char *name = util_str_copy(full + strlen(ds->path));
    sysbuf_put(full);
    return name;
}

int data_store_file_get_session_id(data_store_file *f) { return f ? f->header.session_id : -1; }
int data_store_file_get_sequence_id(data_store_file *f) { return f ? f->header.sequence_id : -1; }
// The three time getters give 0 for a null file, not the -1 that the other numbers use.
long data_store_file_get_time_delta(data_store_file *f) { return f ? f->header.time_delta : 0; }
int data_store_file_get_data_len(data_store_file *f) { return f ? f->header.data_len : -1; }
long data_store_file_get_start_offset(data_store_file *f) { return f ? (long)f->header.start_offset : -1; }
long data_store_file_get_size(data_store_file *f) { return f ? (long)f->header.size : -1; }
// All records ever counted in the file, including those already read.
long data_store_file_get_count(data_store_file *f) { return f ? (long)f->header.count : -1; }
long data_store_file_get_first_sec(data_store_file *f) { return f ? f->header.first_sec : 0; }
long data_store_file_get_last_sec(data_store_file *f) { return f ? f->header.last_sec : 0; }
const char *data_store_file_get_path(data_store_file *f) { return f ? f->path : nullptr; }
int data_store_file_get_header_size(data_store_file *) { return DS_FILE_HEADER_SIZE; }

// Begins a time correction that goes: mark the head, mark the tail, then call data_store_adjust
// until it returns 1. The head is the file being written now, the oldest one to correct. Once a
// tail is marked, a new head is refused with 2.
int data_store_adjust_mark_head(data_store *ds)
{
    if (!ds)
        return -1;
    if (ds->adjust_end_file_num >= 0) {
        log_error("must adjust head first!");
        return 2;
    }
    ds->adjust_start_file_num = ds->end_file_num;
    ds->adjust_finish = 0;
    return 0;
}

// The correction runs backward, so its cursor starts at the tail, the file being written at this
// moment.
int data_store_adjust_mark_tail(data_store *ds)
{
    if (!ds)
        return -1;
    if (ds->adjust_start_file_num < 0) {
        log_error("must adjust head first!");
        return 2;
    }
    ds->adjust_end_file_num = ds->end_file_num;
    ds->adjust_cur_file_num = ds->end_file_num;
    return 0;
}

// Works on a path without an open store. The header has to pass the CRC check, but is not compared
// with a store's settings.
int data_store_file_peek_time_delta(const char *path, long *time_delta)
{
    if (!path || !time_delta)
        return -1;
    data_store_file_header h;
    int fd = read_header(path, &h);
    if (fd < 0)
        return -1;
    close(fd);
    *time_delta = h.time_delta;
    return 0;
}

// Changes the header on the disk directly. It must not be used on a file that a store holds open,
// whose header in memory would overwrite the change at its next save.
int data_store_file_update_time_delta(const char *path, long time_delta)
{
    if (!path)
        return -1;
    data_store_file_header h;
    int fd = read_header(path, &h);
    if (fd < 0)
        return -1;
    h.time_delta = time_delta;
    // The CRC covers time_delta and has to be computed after the change, or the file would be
    // rejected as damaged.
    header_crc(&h, h.crc);
    int ret = write_all(fd, &h, DS_FILE_HEADER_SIZE, 0) == DS_FILE_HEADER_SIZE && fsync(fd) == 0
        ? 0 : -1;
    if (ret != 0)
        log_error("fail save file %s header", path);
    close(fd);
    return ret;
}

// Corrects one file per call, from the tail back to the head. With marks 4 and 1 in a ring of 5,
// the calls take files 1, 0 and 4, and the next call returns 1.
int data_store_adjust(data_store *ds, long time_delta)
{
    if (!ds)
        return -1;
    if (ds->adjust_start_file_num < 0 || ds->adjust_end_file_num < 0) {
        log_error("must mark head and tail before adjust.");
        return -1;
    }
    if (ds->adjust_finish) {
        log_warning("adjust already finished.");
        return 1;
    }
    int n = ds->adjust_cur_file_num;
    int ret = 0;
    // An open file is changed in memory and reaches the disk with the next save; any other file is
    // rewritten and synced at once.
    if (n == ds->end_file_num && ds->end_file) {
        ds->end_file->header.time_delta = time_delta;
        ds->end_file->header_dirty = 1;
    } else if (n == ds->start_file_num && ds->start_file) {
        ds->start_file->header.time_delta = time_delta;
        ds->start_file->header_dirty = 1;
    } else {
        char *p = data_store_get_full_path(ds, n);
        ret = data_store_file_update_time_delta(p, time_delta);
        sysbuf_put(p);
    }
    log_debug("file %s%s_%03d.dat time_delta adjusted.\n", ds->path, ds->name, n);
    // The walk also ends at the read end, since the files before it have nothing left to read.
    if (n == ds->adjust_start_file_num || n == ds->start_file_num) {
        log_debug("adjust finished.");
        ds->adjust_finish = 1;
    } else {
        // One step back round the ring: 0 is followed by max_file_count - 1.
        ds->adjust_cur_file_num = n == 0 ? ds->max_file_count - 1 : n - 1;
    }
    return ret;
}
