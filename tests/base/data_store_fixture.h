#pragma once
// Shared helpers of the data store tests: a temporary directory, the test
// stores' registrations, raw header access and record payloads that carry
// their own serial number and check sum.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "base/data_store.h"
#include "base/sysbuf.h"

namespace dstest {

inline int filter_test(const struct dirent *e) { return is_data_store_file("ds_test", e); }
inline int filter_time(const struct dirent *e) { return is_data_store_file("ds_time", e); }

// Records of "ds_time" start with their time in seconds (8 bytes).
inline long time_get_sec(const void *rec, int len)
{
    int64_t t = 0;
    if (len >= 8)
        memcpy(&t, rec, 8);
    return t;
}

inline void register_stores()
{
    static bool done;
    if (done)
        return;
    done = true;
    static data_store_ops time_ops = {time_get_sec};
    static data_store_info time_info = {"ds_time", &time_ops};
    register_data_store_info(&time_info);
    register_data_store_file_filter("ds_test", filter_test);
    register_data_store_file_filter("ds_time", filter_time);
}

inline std::string file_path(const std::string &dir, const char *name, int n)
{
    char b[32];
    snprintf(b, sizeof b, "_%03d.dat", n);
    return dir + name + b;
}

inline bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

inline long file_len(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

inline data_store_file_header read_raw_header(const std::string &p)
{
    data_store_file_header h{};
    int fd = open(p.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) {
        EXPECT_EQ(pread(fd, &h, sizeof h, 0), (ssize_t)sizeof h);
        close(fd);
    }
    return h;
}

// Writes h at the head of p with a correct CRC (or a wrong one).
inline void write_raw_header(const std::string &p, data_store_file_header h, bool good_crc = true)
{
    uLong c = crc32(0L, reinterpret_cast<const Bytef *>(&h), 56);
    if (!good_crc)
        c ^= 1;
    h.crc[0] = c >> 24;
    h.crc[1] = c >> 16;
    h.crc[2] = c >> 8;
    h.crc[3] = c;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), (ssize_t)sizeof h);
    close(fd);
}

// Payload of record number n: the number, a length that varies with it and
// bytes derived from it, closed by a CRC so that a damaged record shows.
inline std::string make_record(uint32_t n, size_t min_len = 12)
{
    size_t len = min_len + (n * 7) % 40;
    std::string s(len, '\0');
    memcpy(&s[0], &n, 4);
    for (size_t i = 4; i < len - 4; i++)
        s[i] = static_cast<char>(n * 31 + i);
    uint32_t c = crc32(0L, reinterpret_cast<const Bytef *>(s.data()), len - 4);
    memcpy(&s[len - 4], &c, 4);
    return s;
}

// The record's number, or -1 when the record is not intact.
inline long check_record(const std::string &s)
{
    if (s.size() < 12)
        return -1;
    uint32_t c = crc32(0L, reinterpret_cast<const Bytef *>(s.data()), s.size() - 4), stored;
    memcpy(&stored, &s[s.size() - 4], 4);
    if (c != stored)
        return -1;
    uint32_t n;
    memcpy(&n, s.data(), 4);
    size_t extra = (n * 7) % 40;
    if (s.size() < 12 + extra)
        return -1;
    return make_record(n, s.size() - extra) == s ? static_cast<long>(n) : -1;
}

inline int append(data_store *ds, const std::string &s)
{
    return data_store_append(ds, s.data(), static_cast<int>(s.size()));
}

// Reads and removes every record.
inline std::vector<std::string> drain(data_store *ds)
{
    std::vector<std::string> out;
    for (;;) {
        void *buf = nullptr;
        int len = 0;
        int st = data_store_get_head(ds, &buf, &len);
        if (st != DS_FILE_STATUS_SUCCESS) {
            EXPECT_EQ(st, DS_FILE_STATUS_NONE);
            EXPECT_EQ(buf, nullptr);
            break;
        }
        out.emplace_back(static_cast<char *>(buf), len);
        sysbuf_put(buf);
        EXPECT_EQ(data_store_remove_head(ds), 1);
    }
    return out;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_stores();
        char tmpl[] = "/tmp/kxb_ds_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    std::string path(int n, const char *name = "ds_test") const { return file_path(dir, name, n); }

    std::string dir;
};

} // namespace dstest
