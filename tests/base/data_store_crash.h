#pragma once
// Crash harness of the data store: a writer that appends, reads, removes and
// saves at random until it is killed, and a checker that looks at what a
// crash left behind.
//
// The writer appends "round saved_last removed_last" to a report file in the
// store's directory after every successful save and every move of the write
// end (which saves too), and fsyncs it: a report on
// disk therefore proves that its save reached the disk before it. Record
// numbers are round * 1000000 + k, so rounds never share a number.
#include "data_store_fixture.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <random>
#include <sstream>

namespace dstest {

constexpr int crash_files = 5;
constexpr int crash_per_file = 12;
constexpr long crash_round_base = 1000000;

inline data_store *crash_open(const std::string &dir, int force)
{
    register_stores();
    return data_store_open("ds_test", dir.c_str(), crash_files, 0, DS_FILE_LIMIT_DATA_COUNT,
                           crash_per_file, nullptr, force);
}

// Never returns; ends only when killed (or with status 3 on a failure that
// the checker would not see).
[[noreturn]] inline void crash_writer(const std::string &dir, int round, unsigned seed)
{
    data_store *ds = crash_open(dir, round % 2);
    if (!ds)
        _exit(3);
    std::string rpath = dir + "reports.txt";
    int rfd = open(rpath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (rfd < 0)
        _exit(3);
    std::mt19937 rng(seed);
    long next = round * crash_round_base;
    auto put_line = [&](const char *line, int l) {
        if (write(rfd, line, l) != l || fsync(rfd) != 0)
            _exit(3);
    };
    auto report = [&](long saved_last) {
        char line[80];
        put_line(line, snprintf(line, sizeof line, "S %d %ld\n", round, saved_last));
    };
    for (;;) {
        unsigned op = rng() % 100;
        if (op < 60) {
            int end = data_store_get_end_file_num(ds);
            if (append(ds, make_record(static_cast<uint32_t>(next))) != DS_FILE_STATUS_SUCCESS)
                _exit(3);
            next++;
            // A move of the write end saved what came before this record.
            if (data_store_get_end_file_num(ds) != end)
                report(next - 2);
        } else if (op < 85) {
            void *buf;
            int len;
            int st = data_store_get_head(ds, &buf, &len);
            if (st == DS_FILE_STATUS_ERROR)
                _exit(3);
            if (st == DS_FILE_STATUS_SUCCESS) {
                long n = check_record(std::string(static_cast<char *>(buf), len));
                sysbuf_put(buf);
                if (n < 0)
                    _exit(4);
                if (rng() % 4 != 0) {
                    // Announced before it is done: a removal may reach the
                    // disk later without a save of its own (the start moving
                    // on, the write end moving).
                    char line[40];
                    put_line(line, snprintf(line, sizeof line, "R %ld\n", n));
                    if (data_store_remove_head(ds) != 1)
                        _exit(3);
                }
            }
        } else {
            if (data_store_save(ds) != 0)
                _exit(3);
            report(next - 1);
        }
    }
}

struct crash_report {
    int round = -1;             // of the last S line
    long saved_last = -1;       // last record appended before that save
    long removed_last = -1;     // highest record ever announced for removal
};

// The last complete report line (a line cut by the crash is ignored).
inline crash_report crash_last_report(const std::string &dir)
{
    crash_report r;
    FILE *f = fopen((dir + "reports.txt").c_str(), "r");
    if (!f)
        return r;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        int round;
        long n;
        if (!strchr(line, '\n'))
            continue;
        if (sscanf(line, "S %d %ld", &round, &n) == 2) {
            r.round = round;
            r.saved_last = n;
        } else if (sscanf(line, "R %ld", &n) == 1) {
            r.removed_last = std::max(r.removed_last, n);
        }
    }
    fclose(f);
    return r;
}

// Every file of the store has an intact header that counts no byte the file
// lacks. An empty string when all is well.
inline std::string crash_check_files(const std::string &dir)
{
    std::ostringstream err;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return "cannot read " + dir;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("ds_test_", 0) != 0 || n.size() != strlen("ds_test_000.dat"))
            continue;
        std::string p = dir + n;
        long len = file_len(p);
        data_store_file_header h{};
        int fd = open(p.c_str(), O_RDONLY);
        ssize_t got = fd >= 0 ? pread(fd, &h, sizeof h, 0) : -1;
        if (fd >= 0)
            close(fd);
        if (got != (ssize_t)sizeof h) {
            err << n << ": short header (" << len << " bytes); ";
            continue;
        }
        uLong c = crc32(0L, reinterpret_cast<const Bytef *>(&h), 56);
        uint8_t want[4] = {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
        if (memcmp(want, h.crc, 4) != 0)
            err << n << ": bad crc; ";
        else if ((long)h.size > len)
            err << n << ": size " << h.size << " past file length " << len << "; ";
    }
    closedir(d);
    return err.str();
}

// Reads the store (without changing it: a copy is opened) and checks what a
// crash may and may not do: every record intact and in order, each round's
// records without gaps, every record saved before the last report present
// (unless the ring overwrote it, which only takes the oldest). Fills *count
// with the number of records read.
inline std::string crash_check_records(const std::string &dir, size_t *count = nullptr)
{
    std::string copy = dir.substr(0, dir.size() - 1) + ".check/";
    std::string cmd = "rm -rf '" + copy + "' && cp -a '" + dir + "' '" + copy + "'";
    if (system(cmd.c_str()) != 0)
        return "cannot copy the store";
    crash_report rep = crash_last_report(dir);
    data_store *ds = crash_open(copy, 0);
    if (!ds)
        return "store does not open";
    std::vector<long> got;
    std::ostringstream err;
    for (;;) {
        void *buf;
        int len;
        int st = data_store_get_head(ds, &buf, &len);
        if (st != DS_FILE_STATUS_SUCCESS) {
            if (st != DS_FILE_STATUS_NONE)
                err << "read error after " << got.size() << " records; ";
            break;
        }
        long n = check_record(std::string(static_cast<char *>(buf), len));
        sysbuf_put(buf);
        if (n < 0) {
            err << "damaged record after " << (got.empty() ? -1 : got.back()) << "; ";
            break;
        }
        got.push_back(n);
        data_store_remove_head(ds);
        if (got.size() > 100000) {
            err << "endless store; ";
            break;
        }
    }
    data_store_close(ds);
    cmd = "rm -rf '" + copy + "'";
    if (system(cmd.c_str()) != 0)
        err << "cannot remove the copy; ";
    for (size_t i = 1; i < got.size(); i++) {
        long a = got[i - 1], b = got[i];
        if (b <= a)
            err << "out of order: " << a << " then " << b << "; ";
        else if (a / crash_round_base == b / crash_round_base && b != a + 1)
            err << "gap: " << a << " then " << b << "; ";
    }
    if (rep.round >= 0 && rep.saved_last >= rep.round * crash_round_base) {
        // What the last report saved and had not yet removed is there.
        bool removed_all = rep.removed_last >= rep.saved_last;
        if (!removed_all && (got.empty() || got.back() < rep.saved_last))
            err << "saved record " << rep.saved_last << " lost (last read "
                << (got.empty() ? -1 : got.back()) << "); ";
        // Of that round's saved records only the oldest may be gone (read
        // and removed, or overwritten by the ring): the newest file's worth
        // that was not removed is always there.
        long first_kept = rep.removed_last + 1;
        long floor = rep.saved_last - crash_per_file + 1;
        long must_from = std::max(first_kept, std::max(floor, rep.round * crash_round_base));
        for (long n = must_from; n <= rep.saved_last; n++)
            if (!std::binary_search(got.begin(), got.end(), n)) {
                err << "saved record " << n << " missing; ";
                break;
            }
    }
    if (count)
        *count = got.size();
    return err.str();
}

} // namespace dstest
