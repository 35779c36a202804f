// The accident-doubt record store: storing, the newest 100, the range query
// and the re-stamp at the first clock setting. Names come from a directory
// listing, so files are removed and renamed with unlink(2) and rename(2),
// never through a shell; records are opened without following links.
#include "telematics/proc_vyk_accident_doubt_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

namespace {

// Records arriving as events are written one per file, handed back by time range, and corrected
// once when the clock is first set. The handlers registered in prepare pass the fixed directory to
// adr_store, adr_query and adr_restamp, which keep no state between calls: the directory is the
// index, because its names sort in time order. A record stored before the clock was set waits as
// ".tmp", where neither the limit nor a query sees it, until adr_restamp gives it a corrected time
// and a ".txt" name. wait_sync lets the first clock event alone through to that step.
struct proc_vyk_accident_doubt_record : proc {
    int wait_sync;  // 1 until the first clock setting since start
};

const char *pname(proc *p)
{
    return octstr_get_cstr(p->name);
}

// The name must be longer than the suffix, so a file called just ".txt", which has no base name,
// is left out.
bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// The base names (suffix removed) of the directory's entries with suffix,
// in alphabetical order.
std::vector<std::string> list_names(const char *dir, const char *suffix)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as one without matching files.
    DIR *d = opendir(dir);
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (ends_with(n, suffix))
            names.push_back(n.substr(0, n.size() - strlen(suffix)));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string path_of(const char *dir, const std::string &name, const char *suffix)
{
    std::string p = dir;
    if (!p.empty() && p.back() != '/')
        p += '/';
    return p + name + suffix;
}

// A regular file of exactly the record's length, opened without following a
// link; -1 otherwise.
int open_record(const std::string &path, int flags)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name. The type and length are then
    // checked on the descriptor, so the file checked is the file read.
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != ADR_RECORD_LEN) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly len bytes from the start of the file without moving its position; an end of file
// before that counts as a failure.
int read_all(int fd, uint8_t *buf, int len)
{
    int got = 0;
    while (got < len) {
        ssize_t n = pread(fd, buf + got, size_t(len - got), got);
        if (n <= 0)
            return -1;
        got += int(n);
    }
    return 0;
}

const uint8_t empty_frame[7] = {0x55, 0x7A, 0x10, 0x00, 0x00, 0x00, 0x3F};

// The serial's two bytes and the seven of empty_frame make the nine-byte answer, which the caller
// must destroy.
octstr *empty_answer(const uint8_t *seq)
{
    octstr *os = octstr_create(seq, 2);
    octstr_append_data(os, empty_frame, sizeof empty_frame);
    return os;
}

// 0x59 gives 59; 0x5A gives -1, because its low nibble is no decimal digit.
int bcd_value(uint8_t b)
{
    if ((b >> 4) > 9 || (b & 0xF) > 9)
        return -1;
    return (b >> 4) * 10 + (b & 0xF);
}

// Expects 0 to 99: 47 becomes 0x47.
uint8_t to_bcd(int v)
{
    return uint8_t((v / 10) << 4 | (v % 10));
}

// bytes 6-11 of a record as a UTC calendar time; -1 when they are no valid
// BCD date and time.
time_t record_time(const uint8_t *rec)
{
    int f[6];
    for (int i = 0; i < 6; i++)
        if ((f[i] = bcd_value(rec[6 + i])) < 0)
            return -1;
    // The year needs no check, since two valid BCD digits can only give 0 to 99.
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 59)
        return -1;
    struct tm tm{};
    tm.tm_year = 100 + f[0];  // 2000 + YY: 1900 has no 29 February
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    return timegm(&tm);
}

void on_record(event *e, proc *p)
{
    auto *r = reinterpret_cast<event_proc_inspector_accident_doubt *>(e);
    if (!r->accident_doubt_data)
        return;
    if (adr_store(ADR_DIR, r->time, r->accident_doubt_data->data,
                  int(octstr_len(r->accident_doubt_data))) != 0)
        log_error("proc[%s]: can not create accident doubt record file at present", pname(p));
}

void on_check(event *e, proc *p)
{
    auto *c = reinterpret_cast<event_app_accident_doubt_record_check *>(e);
    uint8_t seq[2];
    // The serial goes back to the platform in the byte order in which it lies in the event.
    memcpy(seq, &c->seq_inx, 2);
    event_proc_accident_doubt_record_data d{};
    d.record_data = adr_query(ADR_DIR, reinterpret_cast<const uint8_t *>(c->bcd_start_time),
                              reinterpret_cast<const uint8_t *>(c->bcd_end_time),
                              c->block_max_cnt, seq, p);
    if (!d.record_data)
        return;
    proc_event_post<EVENT_PROC_ACCIDENT_DOUBT_RECORD_DATA>(p, d);
    octstr_destroy(d.record_data);
}

void on_time_sync(event *e, proc *p)
{
    auto *me = static_cast<proc_vyk_accident_doubt_record *>(p);
    if (!me->wait_sync)
        return;
    // Cleared whatever adr_restamp achieves, so later clock events do not shift records again.
    me->wait_sync = 0;
    adr_restamp(ADR_DIR, long(reinterpret_cast<event_app_time_sync *>(e)->diff), p);
}

const proc_ops adr_ops = {proc_vyk_accident_doubt_record_prepare, nullptr, nullptr, nullptr};

proc_module_info adr_info = {"proc-vyk-accident-doubt-record",
                             proc_vyk_accident_doubt_record_create, nullptr, nullptr};

} // namespace

// Two letters per field, the year first, so that alphabetical order is time order: 2021-03-09
// 08:05:07 gives the digits 210309080507 and the name "cbadajaiafah".
void adr_name_from_time(time_t t, char *out)
{
    struct tm tm{};
    localtime_r(&t, &tm);
    int f[6] = {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (int i = 0; i < 6; i++) {
        int v = f[i] < 0 ? -f[i] : f[i];
        out[2 * i] = char('a' + v / 10 % 10);
        out[2 * i + 1] = char('a' + v % 10);
    }
    out[12] = 0;
}

// Nibbles are not checked: 0x21 gives "cb", while a nibble above 9 gives a letter past 'j', which
// sorts after every digit letter.
void adr_name_from_bcd(const uint8_t *bcd, char *out)
{
    for (int i = 0; i < 6; i++) {
        out[2 * i] = char('a' + (bcd[i] >> 4));
        out[2 * i + 1] = char('a' + (bcd[i] & 0xF));
    }
    out[12] = 0;
}

int adr_store(const char *dir, time_t t, const uint8_t *data, int len)
{
    std::vector<std::string> names = list_names(dir, ".txt");
    // Room is made before the write: of 100 names the oldest goes and 99 stay, so the new record
    // makes 100 again; of 103, four go. A failed removal still advances i, so the loop ends.
    for (size_t i = 0; names.size() - i >= ADR_KEEP; i++) {
        std::string p = path_of(dir, names[i], ".txt");
        if (unlink(p.c_str()) != 0)
            log_warning("can not remove %s", p.c_str());
    }
    char name[13];
    adr_name_from_time(t, name);
    std::string p = path_of(dir, name, t < ADR_CLOCK_SET ? ".tmp" : ".txt");
    // Written beside its name, synced and renamed: a full disk or a power
    // cut leaves no short record (the temporary name is neither ".txt" nor
    // ".tmp").
    if (len < 0 || file_write_atomic(p.c_str(), data, size_t(len), 0644) != 0)
        return -1;
    return 0;
}

octstr *adr_query(const char *dir, const uint8_t *start, const uint8_t *end, int max,
                  const uint8_t *seq, proc *tick)
{
    char s[13], e[13];
    adr_name_from_bcd(start, s);
    adr_name_from_bcd(end, e);
    std::vector<std::string> names = list_names(dir, ".txt");
    if (names.empty()) {
        log_warning("can not scan file stored");
        return empty_answer(seq);
    }
    std::string sn = s, en = e;
    // Names compare like times, so this is a range whose end lies before its start; it gets the
    // empty answer, and the positions are worked out for the log alone.
    if (en < sn) {
        long es = std::lower_bound(names.begin(), names.end(), en) - names.begin();
        long ss = std::lower_bound(names.begin(), names.end(), sn) - names.begin();
        log_warning("unexpected file number, end %d, start %d", int(es), int(ss + 1));
        return empty_answer(seq);
    }
    octstr *out = octstr_create(seq, 2);
    int added = 0;
    int taken = 0;
    for (auto it = names.rbegin(); it != names.rend() && taken < max; ++it) {
        // Both bounds are excluded, so a start equal to the end finds nothing.
        if (!(*it > sn && *it < en))
            continue;
        if (tick)
            proc_tick_inc(tick);
        // Only a whole record counts toward the maximum: a short file left
        // by an older write must not hide the records before it.
        int fd = open_record(path_of(dir, *it, ".txt"), O_RDONLY);
        if (fd < 0)
            continue;
        uint8_t rec[ADR_RECORD_LEN];
        if (read_all(fd, rec, ADR_RECORD_LEN) == 0) {
            octstr_append_data(out, rec, ADR_RECORD_LEN);
            added++;
            taken++;
        }
        close(fd);
    }
    // With no record added, out holds just the serial, which is not a complete answer, so the
    // empty one replaces it.
    if (added == 0) {
        octstr_destroy(out);
        return empty_answer(seq);
    }
    return out;
}

// The time inside the record is the one corrected, not the one in its name. A record that fails at
// some step is logged and skipped, and the others go on.
int adr_restamp(const char *dir, long diff, proc *tick)
{
    std::vector<std::string> names = list_names(dir, ".tmp");
    int moved = 0;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (tick)
            proc_tick_inc(tick);
        std::string from = path_of(dir, *it, ".tmp");
        int fd = open_record(from, O_RDWR);
        if (fd < 0) {
            log_warning("record %s is not a %d-byte file, left as it is", from.c_str(),
                        ADR_RECORD_LEN);
            continue;
        }
        uint8_t rec[ADR_RECORD_LEN];
        time_t t = read_all(fd, rec, ADR_RECORD_LEN) == 0 ? record_time(rec) : -1;
        if (t < 0) {
            log_warning("record %s has no valid time, left as it is", from.c_str());
            close(fd);
            continue;
        }
        // With a diff of 3600, a record stamped 00:00:10 becomes 01:00:10; a day, month or year
        // crossed on the way comes out of gmtime_r.
        t += diff;
        struct tm tm{};
        if (!gmtime_r(&t, &tm) || tm.tm_year < 0) {
            log_warning("converts the calendar time to UTC time representation failed!!!");
            close(fd);
            continue;
        }
        int f[6] = {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        for (int i = 0; i < 6; i++)
            rec[6 + i] = to_bcd(f[i]);
        // The last byte is the XOR of the 240 before it, so it must be worked out again once the
        // six time bytes have changed.
        uint8_t x = 0;
        for (int i = 0; i < ADR_RECORD_LEN - 1; i++)
            x ^= rec[i];
        rec[ADR_RECORD_LEN - 1] = x;
        // Just the changed bytes are written, at their old offsets, so the file keeps the length
        // that open_record demands.
        bool ok = pwrite(fd, rec + 6, 6, 6) == 6 &&
                  pwrite(fd, rec + ADR_RECORD_LEN - 1, 1, ADR_RECORD_LEN - 1) == 1;
        close(fd);
        if (!ok) {
            log_warning("record %s could not be rewritten", from.c_str());
            continue;
        }
        char name[13];
        // The new name comes from the rewritten bytes, so name and content agree. The rename
        // follows the rewrite, so a query never meets a ".txt" still carrying the uncorrected
        // time.
        adr_name_from_bcd(rec + 6, name);
        std::string to = path_of(dir, name, ".txt");
        if (rename(from.c_str(), to.c_str()) != 0) {
            log_warning("record %s could not be renamed", from.c_str());
            continue;
        }
        moved++;
    }
    return moved;
}

void proc_module_vyk_accident_doubt_record_register()
{
    proc_module_register(&adr_info);
}

proc *proc_vyk_accident_doubt_record_create()
{
    auto *me = static_cast<proc_vyk_accident_doubt_record *>(
        sysbuf_getz(sizeof(proc_vyk_accident_doubt_record)));
    if (!me)
        return nullptr;
    me->ops = &adr_ops;
    // The process may have started with an unset clock, so the first clock event has to be waited
    // for.
    me->wait_sync = 1;
    return me;
}

int proc_vyk_accident_doubt_record_prepare(proc *p)
{
    // The directory is made before the handlers are registered, so that the first record finds it.
    if (!is_dir(ADR_DIR))
        mkpath(ADR_DIR, 0755);
    proc_event_register(p, EVENT_PROC_INSPECTOR_ACCIDENT_DOUBT, on_record);
    proc_event_register(p, EVENT_APP_ACCIDENT_DOUBT_RECORD_CHECK, on_check);
    proc_event_register(p, EVENT_APP_TIME_SYNC, on_time_sync);
    return 0;
}
