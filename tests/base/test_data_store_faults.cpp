// Data store under faults: writes, fsyncs and renames that fail while the
// store runs, and files that an earlier run or a crash left in a state that
// a header's CRC alone does not catch. After each fault every record saved
// before it is read back.
#include "data_store_fixture.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

using namespace dstest;

namespace {

// Test names from the cases' descriptions.
template <class T> std::string case_name(const ::testing::TestParamInfo<T> &info)
{
    std::string n;
    for (const char *p = info.param.what; *p; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

class DataStoreFaults : public TempDir {
protected:
    void TearDown() override
    {
        if (ds)
            data_store_close(ds);
        TempDir::TearDown();
    }
    void reopen(int type = DS_FILE_LIMIT_DATA_COUNT, int val = 3, const char *name = "ds_test",
                int data_len = 0, const char *unit = nullptr)
    {
        if (ds)
            data_store_close(ds);
        ds = data_store_open(name, dir.c_str(), 4, data_len, type, val, unit, 0);
        ASSERT_NE(ds, nullptr);
    }
    void close_store()
    {
        data_store_close(ds);
        ds = nullptr;
    }
    // Reads and removes up to limit records (a store that never runs dry
    // must not hang the test).
    std::vector<long> drain_numbers(int limit = 100)
    {
        std::vector<long> out;
        for (int i = 0; i < limit; i++) {
            void *buf = nullptr;
            int len = 0;
            if (data_store_get_head(ds, &buf, &len) != DS_FILE_STATUS_SUCCESS)
                break;
            out.push_back(check_record(std::string(static_cast<char *>(buf), len)));
            sysbuf_put(buf);
            data_store_remove_head(ds);
        }
        return out;
    }
    // Puts another open file under the descriptor number of f.
    static void swap_fd(data_store_file *f, const char *what, int flags)
    {
        int other = open(what, flags);
        ASSERT_GE(other, 0) << what;
        ASSERT_EQ(dup2(other, f->fd), f->fd);
        close(other);
    }
    static void restore_fd(data_store_file *f) { swap_fd(f, f->path, O_RDWR); }

    data_store *ds = nullptr;
};

// ------------------------------------------------------------ failing writes

enum fault_kind {
    READ_ONLY_FD,   // pwrite fails (EBADF), fsync works
    NULL_DEVICE,    // fsync fails (EINVAL)
    DIR_PLANTED,    // a directory where the next file goes: its rename fails
};

struct write_fault_case {
    const char *what;
    bool append_first;  // record 5 appended (not saved) before the fault
    fault_kind fault;
    bool op_is_save;    // the operation under the fault: save, or append of record 6
    std::vector<long> want;
};

class DataStoreWriteFault : public DataStoreFaults,
                            public ::testing::WithParamInterface<write_fault_case> {};

TEST_P(DataStoreWriteFault, RecordsSavedBeforeAreReadBack)
{
    const write_fault_case &c = GetParam();
    reopen();
    // Files 0 (records 0-2) and 1 (3, 4), saved.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    ASSERT_EQ(data_store_save(ds), 0);
    if (c.append_first) {
        ASSERT_EQ(append(ds, make_record(5)), DS_FILE_STATUS_SUCCESS);
    }

    data_store_file *end = data_store_get_end_file(ds);
    if (c.fault == READ_ONLY_FD) {
        swap_fd(end, end->path, O_RDONLY);
    } else if (c.fault == NULL_DEVICE) {
        swap_fd(end, "/dev/null", O_RDWR);
    } else {
        ASSERT_EQ(mkdir(path(2).c_str(), 0755), 0);
    }
    if (c.op_is_save) {
        EXPECT_EQ(data_store_save(ds), -1);
    } else {
        EXPECT_EQ(append(ds, make_record(6)), DS_FILE_STATUS_ERROR);
    }
    EXPECT_EQ(data_store_get_end_file_num(ds), 1) << "the write end stays";
    if (c.fault == DIR_PLANTED) {
        ASSERT_EQ(rmdir(path(2).c_str()), 0);
    } else {
        restore_fd(end);
    }

    // The store goes on, and what it saved before the fault is all there.
    ASSERT_EQ(append(ds, make_record(7)), DS_FILE_STATUS_SUCCESS);
    ASSERT_EQ(data_store_save(ds), 0);
    close_store();
    reopen();
    EXPECT_EQ(drain_numbers(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DataStoreWriteFault,
    ::testing::Values(
        write_fault_case{"record write refused", false, READ_ONLY_FD, false, {0, 1, 2, 3, 4, 7}},
        write_fault_case{"header write refused at save", true, READ_ONLY_FD, true,
                         {0, 1, 2, 3, 4, 5, 7}},
        write_fault_case{"fsync failing at save", true, NULL_DEVICE, true, {0, 1, 2, 3, 4, 5, 7}},
        write_fault_case{"header write refused as the write end moves", true, READ_ONLY_FD, false,
                         {0, 1, 2, 3, 4, 5, 7}},
        write_fault_case{"fsync failing as the write end moves", true, NULL_DEVICE, false,
                         {0, 1, 2, 3, 4, 5, 7}},
        write_fault_case{"rename of the next file refused", true, DIR_PLANTED, false,
                         {0, 1, 2, 3, 4, 5, 7}}),
    case_name<write_fault_case>);

// The header of a full file could not be written as the write end moved on:
// it is written by the next append that moves it, not taken as saved.
TEST_F(DataStoreFaults, FailedHeaderWriteIsRetriedBeforeTheWriteEndMoves)
{
    reopen(DS_FILE_LIMIT_DATA_COUNT, 2);
    ASSERT_EQ(append(ds, make_record(1)), DS_FILE_STATUS_SUCCESS);
    ASSERT_EQ(append(ds, make_record(2)), DS_FILE_STATUS_SUCCESS);
    data_store_file *end = data_store_get_end_file(ds);
    swap_fd(end, end->path, O_RDONLY);
    EXPECT_EQ(append(ds, make_record(3)), DS_FILE_STATUS_ERROR);
    restore_fd(end);
    ASSERT_EQ(append(ds, make_record(4)), DS_FILE_STATUS_SUCCESS);
    close_store();
    reopen(DS_FILE_LIMIT_DATA_COUNT, 2);
    EXPECT_EQ(drain_numbers(), (std::vector<long>{1, 2, 4}));
}

// ------------------------------------------------------------ headers that do not fit

// Three records in file 0 of a count-limited store, closed.
struct header_case {
    const char *what;
    void (*damage)(const std::string &file, data_store_file_header &h, long file_len);
    bool kept;                 // the file stays (trimmed) or is deleted
    std::vector<long> want;    // records read back after an append of record 9
};

class DataStoreHeaderSense : public DataStoreFaults,
                             public ::testing::WithParamInterface<header_case> {};

TEST_P(DataStoreHeaderSense, HandledAsDamaged)
{
    const header_case &c = GetParam();
    reopen(DS_FILE_LIMIT_DATA_COUNT, 10);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    close_store();
    data_store_file_header h = read_raw_header(path(0));
    c.damage(path(0), h, file_len(path(0)));
    write_raw_header(path(0), h);

    reopen(DS_FILE_LIMIT_DATA_COUNT, 10);
    // A deleted file comes back fresh, as file 0 of an empty directory.
    EXPECT_EQ(file_len(path(0)) > 60, c.kept);
    ASSERT_EQ(append(ds, make_record(9)), DS_FILE_STATUS_SUCCESS);
    close_store();
    reopen(DS_FILE_LIMIT_DATA_COUNT, 10);
    EXPECT_EQ(drain_numbers(), c.want);
    EXPECT_EQ(drain_numbers(), std::vector<long>{}) << "the store runs dry";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, DataStoreHeaderSense,
    ::testing::Values(
        header_case{"file cut inside its last record",
                    [](const std::string &f, data_store_file_header &, long len) {
                        ASSERT_EQ(truncate(f.c_str(), len - 3), 0);
                    },
                    true, {0, 1, 9}},
        header_case{"size far past the file's end",
                    [](const std::string &, data_store_file_header &h, long) {
                        h.size = 1ULL << 40;
                    },
                    true, {0, 1, 2, 9}},
        header_case{"unread records all cut off",
                    [](const std::string &f, data_store_file_header &h, long) {
                        h.start_offset = h.size;
                        h.size += 100;
                        (void)f;
                    },
                    true, {9}},
        header_case{"start offset inside the header",
                    [](const std::string &, data_store_file_header &h, long) {
                        h.start_offset = 0;
                    },
                    false, {9}},
        header_case{"start offset past size",
                    [](const std::string &, data_store_file_header &h, long) {
                        h.start_offset = h.size + 2;
                    },
                    false, {9}},
        header_case{"size below the header",
                    [](const std::string &, data_store_file_header &h, long) {
                        h.size = 10;
                        h.start_offset = 10;
                    },
                    false, {9}},
        header_case{"cut file whose start is not at a record",
                    [](const std::string &, data_store_file_header &h, long) {
                        h.start_offset = 61;
                        h.size = 1ULL << 20;
                    },
                    false, {9}},
        header_case{"record length of another store",
                    [](const std::string &, data_store_file_header &h, long) { h.data_len = 8; },
                    false, {9}},
        header_case{"sequence id off the circle",
                    [](const std::string &, data_store_file_header &h, long) {
                        h.sequence_id = 5000;
                    },
                    false, {9}},
        header_case{"more records than bytes",
                    [](const std::string &, data_store_file_header &h, long) { h.count = 1000; },
                    false, {9}}),
    case_name<header_case>);

// A time-limited file whose header holds times far apart in the wrong order
// is not full: the difference is taken without overflow.
TEST_F(DataStoreFaults, TimeLimitOfExtremeTimesWithoutOverflow)
{
    reopen(DS_FILE_LIMIT_TIME_PERIOD, 60, "ds_time", 0, "s");
    close_store();
    data_store_file_header h = read_raw_header(file_path(dir, "ds_time", 0));
    h.count = 2;
    h.size = 60 + 2 * 10;
    h.first_sec = INT64_MAX;
    h.last_sec = -2;
    std::string f = file_path(dir, "ds_time", 0);
    ASSERT_EQ(truncate(f.c_str(), 60 + 2 * 10), 0);
    write_raw_header(f, h);
    reopen(DS_FILE_LIMIT_TIME_PERIOD, 60, "ds_time", 0, "s");
    int64_t t = 1000;
    std::string rec(reinterpret_cast<const char *>(&t), 8);
    ASSERT_EQ(append(ds, rec), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(data_store_get_end_file_num(ds), 0);
}

// ------------------------------------------------------------ leftovers of a crash

TEST_F(DataStoreFaults, TemporaryFilesOfACrashAreRemovedAtOpen)
{
    const std::vector<std::string> ours = {"ds_test_001.dat.tmp", "ds_test_999.dat.tmp"};
    const std::vector<std::string> others = {"ds_test_01.dat.tmp", "other_001.dat.tmp",
                                             "ds_test_001.dat.tmp2", "ds_testx001.dat.tmp"};
    for (const std::string &n : ours)
        write_raw_header(dir + n, data_store_file_header{});
    for (const std::string &n : others)
        write_raw_header(dir + n, data_store_file_header{});
    ASSERT_EQ(mkdir((dir + "ds_test_002.dat.tmp").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir + "other_001.dat.tmp").c_str(), (dir + "ds_test_003.dat.tmp").c_str()),
              0);
    reopen();
    for (const std::string &n : ours)
        EXPECT_FALSE(exists(dir + n)) << n;
    for (const std::string &n : others)
        EXPECT_TRUE(exists(dir + n)) << n;
    EXPECT_TRUE(exists(dir + "ds_test_002.dat.tmp")) << "a directory is not ours";
    struct stat st;
    EXPECT_EQ(lstat((dir + "ds_test_003.dat.tmp").c_str(), &st), 0) << "a link is not ours";
    rmdir((dir + "ds_test_002.dat.tmp").c_str());
}

// ------------------------------------------------------------ a full disk

// Run by tests/box/test_data_store_disk_full_host.sh in a guest whose store
// directory lies on a small disk image (skipped elsewhere): the disk fills
// up under the store, appends and saves fail, and every record saved before
// is read back, also once space is free again.
TEST(BoxDiskFull, RecordsSavedBeforeTheDiskFilledAreReadBack)
{
    const char *env_dir = getenv("KXB_DS_FULL_DIR");
    if (access("/run/testbox", F_OK) != 0 || !env_dir)
        GTEST_SKIP() << "needs the test box's small disk image";
    register_stores();
    const std::string d = env_dir;
    ASSERT_EQ(system(("rm -rf '" + d + "' && mkdir -p '" + d + "'").c_str()), 0);
    // Filler: the disk full to its last block.
    const std::string filler = d + "filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    long blocks = 0;
    while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()))
        blocks++;
    fsync(fd);
    close(fd);
    ASSERT_GT(blocks, 0);
    // Some room for the store: a few files' worth.
    ASSERT_EQ(truncate(filler.c_str(), (blocks - 24) * 4096L), 0);
    sync();

    auto open_store = [&] {
        return data_store_open("ds_test", d.c_str(), 1000, 0, DS_FILE_LIMIT_FILE_SIZE, 8, "KB", 0);
    };
    data_store *ds = open_store();
    ASSERT_NE(ds, nullptr);
    uint32_t n = 0, saved = 0;
    int failures = 0;
    while (failures < 20 && n < 100000) {
        int st = append(ds, make_record(n, 200));
        if (st == DS_FILE_STATUS_SUCCESS)
            n++;
        else
            failures++;
        if (n % 7 == 0 && st == DS_FILE_STATUS_SUCCESS) {
            if (data_store_save(ds) == 0)
                saved = n;
            else
                failures++;
        }
    }
    printf("DS_FULL appended %u, saved %u, failures %d\n", n, saved, failures);
    EXPECT_GE(failures, 20) << "the disk never filled";
    data_store_close(ds);

    ds = open_store();
    ASSERT_NE(ds, nullptr);
    std::vector<long> got;
    for (int i = 0; i < 200000; i++) {
        void *buf = nullptr;
        int len = 0;
        if (data_store_get_head(ds, &buf, &len) != DS_FILE_STATUS_SUCCESS)
            break;
        got.push_back(check_record(std::string(static_cast<char *>(buf), len)));
        sysbuf_put(buf);
        data_store_remove_head(ds);
    }
    // Everything saved, in order and intact; what came after a save may be
    // there too.
    ASSERT_GE(got.size(), saved);
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], static_cast<long>(i)) << "record " << i;
    ASSERT_EQ(data_store_save(ds), 0);

    // Space again: the store goes on.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_EQ(append(ds, make_record(n, 200)), DS_FILE_STATUS_SUCCESS);
    ASSERT_EQ(data_store_save(ds), 0);
    data_store_close(ds);
    ds = open_store();
    ASSERT_NE(ds, nullptr);
    void *buf = nullptr;
    int len = 0;
    ASSERT_EQ(data_store_get_head(ds, &buf, &len), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(check_record(std::string(static_cast<char *>(buf), len)), static_cast<long>(n));
    sysbuf_put(buf);
    data_store_close(ds);
}

} // namespace
