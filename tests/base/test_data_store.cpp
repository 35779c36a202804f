// Data store: the ring of files, its limits, sessions, recovery at open and
// the handling of damaged files.
#include "data_store_fixture.h"

#include <cstdio>
#include <dirent.h>
#include <memory>

using namespace dstest;

namespace {

// Holds at most one store in ds, opened in the test's temporary directory. Tests usually go
// through reopen(), which stands in for a restart of the program: close, open again, and see what
// was kept on disk.
class DataStore : public TempDir {
protected:
    // Returns the store without putting it into ds, so a test can expect a refusal or try a second
    // open while the first store is in use. With data_len 0 records have variable length and carry
    // a two-byte length on disk; otherwise each record is data_len bytes.
    data_store *open_store(int max_files, int type, int val, const char *unit, int force = 0,
                           int data_len = 0, const char *name = "ds_test")
    {
        return data_store_open(name, dir.c_str(), max_files, data_len, type, val, unit, force);
    }
    // The store is closed before the base class cleans up its directory.
    void TearDown() override
    {
        if (ds)
            data_store_close(ds);
        TempDir::TearDown();
    }
    // The old store must be closed first, because a name that is already open is refused.
    void reopen(int max_files, int type, int val, const char *unit, int force = 0, int data_len = 0)
    {
        if (ds)
            data_store_close(ds);
        ds = open_store(max_files, type, val, unit, force, data_len);
        ASSERT_NE(ds, nullptr);
    }
    // Reads and removes everything, so the store is empty afterwards and a second call gives an
    // empty list. The numbers are those given to make_record().
    std::vector<long> drain_numbers()
    {
        std::vector<long> out;
        for (auto &r : drain(ds))
            out.push_back(check_record(r));
        return out;
    }
    // The end is not included: range(1, 3) is {1, 2}, and range(0, n) stands for n records.
    static std::vector<long> range(long a, long b)
    {
        std::vector<long> v;
        for (long i = a; i < b; i++)
            v.push_back(i);
        return v;
    }
    // Runs the Python reader on file n and returns what it prints. If the command cannot be
    // started the result is empty, which makes the caller's searches fail.
    std::string python_header(int n)
    {
        std::string cmd = "/usr/bin/python3 " KXB_SOURCE_DIR "/tests/peers/ds_header.py '" + path(n) + "'";
        // pclose as the deleter waits for the script on every way out, and it is not called for a
        // null stream.
        std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
        std::string out;
        char buf[512];
        while (p && fgets(buf, sizeof buf, p.get()))
            out += buf;
        return out;
    }

    // Null while no store is open. Tests that close the store by hand set it back to null, or
    // TearDown would close it twice.
    data_store *ds = nullptr;
};

TEST_F(DataStore, EmptyDirectoryCreatesFileZero)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr);
    // A new file is its 60-byte header and nothing else. Start offset and size both standing at 60
    // mean that there is nothing to read.
    EXPECT_EQ(file_len(path(0)), 60);
    data_store_file_header h = read_raw_header(path(0));
    EXPECT_EQ(h.magic_num, 0xAA55);
    EXPECT_EQ(h.session_id, 0);
    EXPECT_EQ(h.sequence_id, 0);
    EXPECT_EQ(h.start_offset, 60u);
    EXPECT_EQ(h.size, 60u);
    // Both outputs start with wrong values, so the checks show that an empty store clears them and
    // does not merely leave them alone.
    void *buf = reinterpret_cast<void *>(1);
    int len = 7;
    EXPECT_EQ(data_store_get_head(ds, &buf, &len), DS_FILE_STATUS_NONE);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0);
    // Without a record read before it, a removal does nothing and says so with 0.
    EXPECT_EQ(data_store_remove_head(ds), 0);
}

// The header as an independent reader sees it: field offsets, byte order and
// the big-endian CRC over bytes 0-55.
TEST_F(DataStore, HeaderLayoutMatchesIndependentReader)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr, 0, 0);
    // On disk the records take 2 + 3 = 5 and 2 + 300 = 302 bytes, so the size becomes 60 + 5 + 302
    // = 367.
    ASSERT_EQ(append(ds, "abc"), DS_FILE_STATUS_SUCCESS);
    ASSERT_EQ(append(ds, std::string(300, 'x')), DS_FILE_STATUS_SUCCESS);
    void *buf;
    int len;
    ASSERT_EQ(data_store_get_head(ds, &buf, &len), DS_FILE_STATUS_SUCCESS);
    // The buffer belongs to the caller after a read and has to be given back with sysbuf_put.
    sysbuf_put(buf);
    // Removing the first record moves the start offset from 60 to 65. Size and count stay, because
    // the bytes are still in the file; so the reader below still lists both records.
    ASSERT_EQ(data_store_remove_head(ds), 1);
    // The header must be written out before the script and the raw read look at the file.
    ASSERT_EQ(data_store_save(ds), 0);
    std::string out = python_header(0);
    // 43605 is 0xAA55 in decimal.
    EXPECT_NE(out.find("\"magic\": 43605"), std::string::npos) << out;
    EXPECT_NE(out.find("\"crc_ok\": true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"start_offset\": 65"), std::string::npos) << out;
    EXPECT_NE(out.find("\"size\": 367"), std::string::npos) << out;
    EXPECT_NE(out.find("\"count\": 2"), std::string::npos) << out;
    EXPECT_NE(out.find("\"records\": [3, 300]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"ok\": true"), std::string::npos) << out;
    unsigned char raw[60];
    FILE *f = fopen(path(0).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fread(raw, 1, 60, f), 60u);
    fclose(f);
    // The magic number is stored low byte first, while the checksum at the end of the header has
    // its high byte first.
    EXPECT_EQ(raw[0], 0x55);
    EXPECT_EQ(raw[1], 0xAA);
    uLong c = crc32(0L, raw, 56);
    EXPECT_EQ(raw[56], (c >> 24) & 0xFF);
    EXPECT_EQ(raw[59], c & 0xFF);
}

TEST_F(DataStore, RecordsComeBackInOrderAndRemovalSurvivesReopen)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    void *a, *b;
    int la, lb;
    // A second read before the removal gives the same record again.
    ASSERT_EQ(data_store_get_head(ds, &a, &la), DS_FILE_STATUS_SUCCESS);
    ASSERT_EQ(data_store_get_head(ds, &b, &lb), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(std::string((char *)a, la), std::string((char *)b, lb));
    EXPECT_EQ(check_record(std::string((char *)a, la)), 0);
    // Each read hands out its own buffer, even for the same record, so both are given back.
    sysbuf_put(a);
    sysbuf_put(b);
    // Two reads of one record still allow a single removal.
    EXPECT_EQ(data_store_remove_head(ds), 1);
    EXPECT_EQ(data_store_remove_head(ds), 0);   // only once per read
    ASSERT_EQ(data_store_save(ds), 0);
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr);
    // Record 0 stays removed after the reopen; the read position is part of the saved header.
    EXPECT_EQ(drain_numbers(), range(1, 3));
}

// Each limit kind: how many records the first file takes before the next
// record starts file 1.
struct limit_case {
    const char *what;
    const char *name;
    int type;
    int val;
    const char *unit;
    int rec_len;            // bytes of each record (variable: +2 on disk)
    int per_file;           // records in file 0
};

// Takes over the fixture's helpers and adds the parameter; each entry of the list below runs as a
// test of its own.
class DataStoreLimit : public DataStore, public ::testing::WithParamInterface<limit_case> {};

TEST_P(DataStoreLimit, FirstFileTakesItsShare)
{
    const limit_case &c = GetParam();
    // Opened under the case's own name, since the record filter goes with the name: "ds_time"
    // records carry a time, "ds_test" records do not. Ten files leave room, so the ring does not
    // come round.
    ds = open_store(10, c.type, c.val, c.unit, 0, 0, c.name);
    ASSERT_NE(ds, nullptr);
    // One record more than the share, to see the change to file 1 happen exactly there.
    for (int i = 0; i < c.per_file + 1; i++) {
        std::string r(c.rec_len, 'r');
        int64_t t = 1000 + 10 * i;         // "ds_time" records: 10 s apart
        // The time fills the first eight bytes of the record; every record length in the list is
        // larger than that.
        memcpy(&r[0], &t, 8);
        ASSERT_EQ(append(ds, r), DS_FILE_STATUS_SUCCESS) << i;
        // The next file is opened by the record that no longer fits, not by the one that fills the
        // file: after the last record of the share the write end is still file 0.
        EXPECT_EQ(data_store_get_end_file_num(ds), i < c.per_file ? 0 : 1) << c.what << " record " << i;
    }
    // Closed before the header is read from the disk, so that it holds the final counts.
    data_store_close(ds);
    ds = nullptr;
    data_store_file_header h = read_raw_header(file_path(dir, c.name, 0));
    EXPECT_EQ(h.count, (uint64_t)c.per_file);
    // For "count 4" this is 60 + 4 * (20 + 2) = 148.
    EXPECT_EQ(h.size, 60u + c.per_file * (c.rec_len + 2u));
    if (std::string(c.name) == "ds_time") {
        // Header times are those of the first and the last record in the file: for "time 30 s"
        // 1000 and 1030.
        EXPECT_EQ(h.first_sec, 1000);
        EXPECT_EQ(h.last_sec, 1000 + 10 * (c.per_file - 1));
    } else {
        EXPECT_EQ(h.first_sec, 0);
    }
}

// With 1 KB nine records reach 60 + 9 * 102 = 978, still below 1024, and the tenth passes it with
// 1080. With one minute the seventh record lies at 1060, exactly 60 s after the first, and still
// belongs to file 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DataStoreLimit,
    ::testing::Values(
        // 60 + 32 = 92 < 100, 124 >= 100: the last write passes the limit
        limit_case{"size 100 B", "ds_test", DS_FILE_LIMIT_FILE_SIZE, 100, "B", 30, 2},
        limit_case{"size 1 KB", "ds_test", DS_FILE_LIMIT_FILE_SIZE, 1, "kb", 100, 10},
        limit_case{"count 4", "ds_test", DS_FILE_LIMIT_DATA_COUNT, 4, nullptr, 20, 4},
        // 10 s apart: 1000..1030 spans 30 s, so a fifth record opens file 1
        limit_case{"time 30 s", "ds_time", DS_FILE_LIMIT_TIME_PERIOD, 30, "s", 16, 4},
        limit_case{"time 1 m", "ds_time", DS_FILE_LIMIT_TIME_PERIOD, 1, "Minutes", 16, 7}),
    [](const auto &info) {
        // gtest accepts letters, digits and underscores in a test name, so "size 100 B" becomes
        // "size_100_B". The names must stay different from each other after that.
        std::string n = info.param.what;
        for (auto &ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

// Arguments and units: the accepted ones give their limit, the others no store
// (and leave nothing behind that would stop a later open).
struct open_case {
    int max_files;
    int data_len;
    int type;
    int val;
    const char *unit;
    int limit;              // -1: refused
};

class DataStoreOpenArgs : public DataStore, public ::testing::WithParamInterface<open_case> {};

TEST_P(DataStoreOpenArgs, LimitOrRefusal)
{
    const open_case &c = GetParam();
    ds = open_store(c.max_files, c.type, c.val, c.unit, 0, c.data_len);
    // A refusal must come before file 0 is created, and the name must be free again: the second
    // open uses the same name and has to succeed.
    if (c.limit < 0) {
        EXPECT_EQ(ds, nullptr);
        EXPECT_FALSE(exists(path(0)));
        ds = open_store(5, DS_FILE_LIMIT_DATA_COUNT, 1, nullptr);
        EXPECT_NE(ds, nullptr);
        return;
    }
    ASSERT_NE(ds, nullptr);
    // The limit is kept in base units, bytes or seconds, whatever unit the caller gave.
    EXPECT_EQ(data_store_get_type_val(ds), c.limit);
}

// The number of files runs from 2 to 1000, and a record length of 65536 is refused. A unit is
// ignored for the count limit and required for the other two; case does not matter. Examples: 3 mB
// is 3 * 1048576 = 3145728 bytes, and 3 d is 3 * 86400 = 259200 seconds. 2 GB is 2147483648, one
// more than a signed 32-bit value holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataStoreOpenArgs,
    ::testing::Values(open_case{2, 0, DS_FILE_LIMIT_DATA_COUNT, 3, "ignored", 3},
                      open_case{1000, 0, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, 3},
                      open_case{1, 0, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, -1},
                      open_case{1001, 0, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, -1},
                      open_case{5, -1, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, -1},
                      open_case{5, 65536, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, -1},
                      open_case{5, 0, 3, 3, nullptr, -1},
                      open_case{5, 0, -1, 3, nullptr, -1},
                      open_case{5, 0, DS_FILE_LIMIT_DATA_COUNT, 0, nullptr, -1},
                      open_case{5, 0, DS_FILE_LIMIT_FILE_SIZE, 3, "b", 3},
                      open_case{5, 0, DS_FILE_LIMIT_FILE_SIZE, 3, "Bytes", 3},
                      open_case{5, 0, DS_FILE_LIMIT_FILE_SIZE, 3, "KB", 3072},
                      open_case{5, 0, DS_FILE_LIMIT_FILE_SIZE, 3, "mB", 3145728},
                      open_case{5, 0, DS_FILE_LIMIT_FILE_SIZE, 1, "GB", 1073741824},
                      open_case{5, 0, DS_FILE_LIMIT_FILE_SIZE, 2, "GB", -1},  // past 32 bits
                      open_case{5, 0, DS_FILE_LIMIT_FILE_SIZE, 3, "k", -1},
                      open_case{5, 0, DS_FILE_LIMIT_FILE_SIZE, 3, nullptr, -1},
                      open_case{5, 0, DS_FILE_LIMIT_FILE_SIZE, 3, "", -1},
                      open_case{5, 0, DS_FILE_LIMIT_TIME_PERIOD, 3, "S", 3},
                      open_case{5, 0, DS_FILE_LIMIT_TIME_PERIOD, 3, "min", 180},
                      open_case{5, 0, DS_FILE_LIMIT_TIME_PERIOD, 3, "Hours", 10800},
                      open_case{5, 0, DS_FILE_LIMIT_TIME_PERIOD, 3, "d", 259200},
                      open_case{5, 0, DS_FILE_LIMIT_TIME_PERIOD, 3, "w", -1},
                      open_case{5, 0, DS_FILE_LIMIT_TIME_PERIOD, 3, nullptr, -1}));

TEST_F(DataStore, NoFilterRegisteredOrNameAlreadyOpenGivesNoStore)
{
    // A store needs a record filter registered under its name; this name has none.
    EXPECT_EQ(open_store(5, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, 0, 0, "ds_unregistered"), nullptr);
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr);
    EXPECT_EQ(open_store(5, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr), nullptr);
    // The refused second open did not unregister the first.
    struct dirent e{};
    // is_data_store_file() knows a file by the name of an open store, so a 1 shows that the first
    // store is still registered. File 1 need not exist, as the entry states its type.
    e.d_type = DT_REG;
    strcpy(e.d_name, "ds_test_001.dat");
    EXPECT_EQ(is_data_store_file("ds_test", &e), 1);
    ASSERT_EQ(append(ds, make_record(1)), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(drain_numbers(), range(1, 2));
}

TEST_F(DataStore, MissingDirectoryGivesNoStore)
{
    dir += "missing/";
    EXPECT_EQ(open_store(5, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr), nullptr);
    // The fixture's directory name is put back, because the cleanup works with it.
    dir.resize(dir.size() - strlen("missing/"));
}

// A directory entry as readdir would return it, and the answer expected for a store of eleven
// files.
struct name_case {
    const char *entry;
    unsigned char d_type;
    int expected;
};

class DataStoreNames : public DataStore, public ::testing::WithParamInterface<name_case> {};

TEST_P(DataStoreNames, Recognised)
{
    // Eleven files have the numbers 000 to 010, which puts the upper bound between two cases of
    // the list.
    reopen(11, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr);
    struct dirent e{};
    e.d_type = GetParam().d_type;
    strcpy(e.d_name, GetParam().entry);
    EXPECT_EQ(is_data_store_file("ds_test", &e), GetParam().expected) << GetParam().entry;
    // No store is open under this name, so none of the entries may be taken for one of its files.
    EXPECT_EQ(is_data_store_file("ds_other", &e), 0);
}

// A store file is the store's name, an underscore, exactly three digits and ".dat", as a regular
// file with a number inside the ring. 008 and 009 are in the list because a conversion that takes
// a leading zero for octal would fail on them.
INSTANTIATE_TEST_SUITE_P(
    Entries, DataStoreNames,
    ::testing::Values(name_case{"ds_test_000.dat", DT_REG, 1}, name_case{"ds_test_008.dat", DT_REG, 1},
                      name_case{"ds_test_009.dat", DT_REG, 1}, name_case{"ds_test_010.dat", DT_REG, 1},
                      name_case{"ds_test_011.dat", DT_REG, 0},  // not below max_file_count
                      name_case{"ds_test_8.dat", DT_REG, 0}, name_case{"ds_test_0008.dat", DT_REG, 0},
                      name_case{"ds_testx008.dat", DT_REG, 0}, name_case{"ds_test_00a.dat", DT_REG, 0},
                      name_case{"ds_test_008.dax", DT_REG, 0}, name_case{"ds_test_008.dat", DT_DIR, 0},
                      name_case{"xs_test_008.dat", DT_REG, 0}, name_case{"ds_test_-08.dat", DT_REG, 0},
                      // no type from the file system: the entry itself decides,
                      // and it does not exist here
                      name_case{"ds_test_003.dat", DT_UNKNOWN, 0}));

TEST_F(DataStore, UntypedEntriesAreLookedAt)
{
    reopen(11, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr);
    // A directory with the name of a store file. For entries without a type the name is not
    // enough.
    ASSERT_EQ(mkdir((dir + "ds_test_004.dat").c_str(), 0755), 0);
    struct dirent e{};
    e.d_type = DT_UNKNOWN;
    // File 0 exists since the open above, so looking at the entry finds a regular file.
    strcpy(e.d_name, "ds_test_000.dat");
    EXPECT_EQ(is_data_store_file("ds_test", &e), 1);
    strcpy(e.d_name, "ds_test_004.dat");
    EXPECT_EQ(is_data_store_file("ds_test", &e), 0);
}

TEST_F(DataStore, ManyFilesAndSessionsReadBackInOrder)
{
    uint32_t n = 0;
    for (int session = 0; session < 6; session++) {
        // Every pass forces a new session, so a partly filled file is left behind and writing goes
        // on in the next one.
        reopen(50, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, 1);
        // An empty directory starts at session 0 whatever the flag says.
        EXPECT_EQ(data_store_file_get_session_id(data_store_get_end_file(ds)), session);
        // The sessions write 7 to 12 records, 57 in all. At three per file they need 3, 3, 3, 4, 4
        // and 4 files, so 21 of the 50 are used and nothing is overwritten.
        for (int i = 0; i < 7 + session; i++)
            ASSERT_EQ(append(ds, make_record(n++)), DS_FILE_STATUS_SUCCESS);
    }
    reopen(50, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, 0);
    // The oldest records are those of the first session.
    EXPECT_EQ(data_store_file_get_session_id(data_store_get_start_file(ds)), 0);
    // Opening without the flag goes on with the last session and does not start another.
    EXPECT_EQ(data_store_file_get_session_id(data_store_get_end_file(ds)), 5);
    EXPECT_EQ(drain_numbers(), range(0, n));
    // Emptied files stay on disk until the ring comes round.
    EXPECT_TRUE(exists(path(0)));
}

TEST_F(DataStore, ForceNewSessionMovesOnOrReusesAnEmptyNewestFile)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr);
    ASSERT_EQ(append(ds, make_record(0)), DS_FILE_STATUS_SUCCESS);
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr, 1);
    // The newest file holds a record, so the new session moves to file 1 and both ids go up by
    // one.
    EXPECT_EQ(data_store_get_end_file_num(ds), 1);
    EXPECT_EQ(data_store_get_start_file_num(ds), 0);
    EXPECT_EQ(data_store_file_get_session_id(data_store_get_end_file(ds)), 1);
    EXPECT_EQ(data_store_file_get_sequence_id(data_store_get_end_file(ds)), 1);
    // Newest file empty: reused in place with the next session id.
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr, 1);
    EXPECT_EQ(data_store_get_end_file_num(ds), 1);
    EXPECT_EQ(data_store_file_get_session_id(data_store_get_end_file(ds)), 2);
    // Reusing the file keeps its sequence id; only the session id moves on.
    EXPECT_EQ(data_store_file_get_sequence_id(data_store_get_end_file(ds)), 1);
    EXPECT_FALSE(exists(path(2)));
    // Without a new session the same file goes on.
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr, 0);
    EXPECT_EQ(data_store_file_get_session_id(data_store_get_end_file(ds)), 2);
    ASSERT_EQ(append(ds, make_record(1)), DS_FILE_STATUS_SUCCESS);
    // Reading crosses from session 0 to session 2 without a gap, although session 1 left no
    // record.
    EXPECT_EQ(drain_numbers(), range(0, 2));
}

TEST_F(DataStore, RingOverwritesItsOldestFile)
{
    reopen(2, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    // 0,1 in file 0; 2,3 in file 1; 4 reuses file 0 and loses 0 and 1.
    EXPECT_EQ(data_store_get_end_file_num(ds), 0);
    // The start moves on together with the overwritten file: file 1 is now the oldest.
    EXPECT_EQ(data_store_get_start_file_num(ds), 1);
    EXPECT_EQ(drain_numbers(), range(2, 5));
    reopen(2, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    // Closing the store was enough to keep the read position, so nothing comes back a second time.
    EXPECT_EQ(drain_numbers(), std::vector<long>{});
}

TEST_F(DataStore, RingWrapKeepsTheNewestFilesAcrossReopens)
{
    uint32_t n = 0;
    for (int round = 0; round < 5; round++) {
        // Every second pass forces a new session, which leaves files with fewer than three records
        // and shifts where the ring comes round.
        reopen(4, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr, round % 2);
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(append(ds, make_record(n++)), DS_FILE_STATUS_SUCCESS);
    }
    reopen(4, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr);
    // Of the 40 records 30 to 39 are left: 30 to 32 in file 3, 33 to 35 in file 0, 36 to 38 in
    // file 1, and 39 alone in file 2.
    std::vector<long> got = drain_numbers();
    ASSERT_FALSE(got.empty());
    // A contiguous tail of what was written, ending with the last record, at
    // most four files' worth.
    EXPECT_EQ(got.back(), (long)n - 1);
    EXPECT_EQ(got, range(got.front(), n));
    EXPECT_LE(got.size(), 12u);
    // The bounds leave room for partly filled files; the exact number depends on where a forced
    // session cut one short.
    EXPECT_GE(got.size(), 7u);
}

// The newest file is found on the circle of 5000 ids, across its wrap.
struct seq_case {
    std::vector<int> seqs;      // sequence id of files 0, 1, ...
    // An empty file has a valid header but no record to read.
    std::vector<bool> empty;
    // The expected write end and read end. The write end is the newest file even when it is empty;
    // the read end is the oldest file with something in it.
    int end, start;
};

class DataStoreSequence : public DataStore, public ::testing::WithParamInterface<seq_case> {};

TEST_P(DataStoreSequence, EndsFoundOnTheCircle)
{
    const seq_case &c = GetParam();
    // The files are written by hand, since reaching such ids through the store would take
    // thousands of files. All have the same session, so the sequence id alone decides.
    for (size_t i = 0; i < c.seqs.size(); i++) {
        data_store_file_header h{};
        h.magic_num = 0xAA55;
        h.session_id = 7;
        h.sequence_id = c.seqs[i];
        h.start_offset = 60;
        // One record of four bytes takes six on disk, so the size is 60 + 6 = 66.
        h.size = c.empty[i] ? 60 : 66;
        h.count = c.empty[i] ? 0 : 1;
        write_raw_header(path(i), h);
        if (!c.empty[i]) {
            int fd = open(path(i).c_str(), O_WRONLY);
            // The record is its length 4 as two bytes, low byte first, and then "abcd".
            ASSERT_EQ(pwrite(fd, "\x04\0abcd", 6, 60), 6);
            close(fd);
        }
    }
    reopen(10, DS_FILE_LIMIT_DATA_COUNT, 5, nullptr);
    EXPECT_EQ(data_store_get_end_file_num(ds), c.end);
    EXPECT_EQ(data_store_get_start_file_num(ds), c.start);
}

// Order goes by the way round the circle, not by the larger number: 0 comes after 4999, so in {0,
// 4999} file 0 is the newest. In the fourth case files 0 and 3 are empty: file 3 has the newest id
// and stays the write end, while reading starts at file 1.
INSTANTIATE_TEST_SUITE_P(
    Circle, DataStoreSequence,
    ::testing::Values(seq_case{{4999, 0}, {false, false}, 1, 0},
                      seq_case{{0, 4999}, {false, false}, 0, 1},
                      seq_case{{4998, 4999, 0, 1}, {false, false, false, false}, 3, 0},
                      seq_case{{4998, 4999, 0, 1}, {true, false, false, true}, 3, 1},
                      seq_case{{10, 12, 11}, {false, false, false}, 1, 0},
                      seq_case{{3, 3}, {false, false}, 1, 1},   // equal: the higher number
                      seq_case{{20, 21}, {true, true}, 1, 1}));  // all empty: the newest

// The write end runs across the wrap of both circles: sequence 4999 is
// followed by 0, session 4999 by 0, and a reopen still finds the order.
TEST_F(DataStore, SequenceAndSessionIdsWrapInUse)
{
    // A hand-made empty file puts both ids just before their wrap.
    data_store_file_header h{};
    h.magic_num = 0xAA55;
    h.session_id = 4999;
    h.sequence_id = 4998;
    h.start_offset = 60;
    h.size = 60;
    write_raw_header(path(0), h);
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    // Two records per file: file 0 goes on with sequence 4998, file 1 gets 4999, file 2 gets 0 and
    // file 3 gets 1.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(data_store_get_end_file_num(ds), 3);
    EXPECT_EQ(data_store_file_get_sequence_id(data_store_get_end_file(ds)), 1);
    // The new session takes file 4 with sequence 2, and its session id goes from 4999 to 0.
    // Reading still has to start at file 0, whose sequence id is by far the largest number.
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr, 1);
    EXPECT_EQ(data_store_get_start_file_num(ds), 0);
    EXPECT_EQ(data_store_get_end_file_num(ds), 4);
    EXPECT_EQ(data_store_file_get_session_id(data_store_get_end_file(ds)), 0);
    EXPECT_EQ(data_store_file_get_sequence_id(data_store_get_end_file(ds)), 2);
    ASSERT_EQ(append(ds, make_record(8)), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(drain_numbers(), range(0, 9));
}

TEST_F(DataStore, DamagedFilesAreDeletedAndOnlyThey)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    // Two records per file: 0 and 1 in file 0, 2 and 3 in file 1, 4 and 5 in file 2.
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    data_store_close(ds);
    ds = nullptr;
    // File 1: one CRC byte altered. Foreign files beside the store stay.
    data_store_file_header h = read_raw_header(path(1));
    // The header is written back unchanged except for its checksum, so the checksum alone must
    // condemn the file.
    write_raw_header(path(1), h, false);
    FILE *f = fopen((dir + "other_001.dat").c_str(), "w");
    fputs("not ours", f);
    fclose(f);
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    EXPECT_FALSE(exists(path(1)));
    EXPECT_TRUE(exists(path(0)));
    EXPECT_TRUE(exists(path(2)));
    EXPECT_TRUE(exists(dir + "other_001.dat"));
    // The gap left by file 1 does not end the reading; it goes on from file 0 to file 2.
    EXPECT_EQ(drain_numbers(), (std::vector<long>{0, 1, 4, 5}));
}

TEST_F(DataStore, ShortHeaderFileIsDeleted)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    data_store_close(ds);
    ds = nullptr;
    // 30 bytes are less than the 60-byte header, so there is no complete header to check. Record
    // 2, the only one in that file, is lost with it.
    ASSERT_EQ(truncate(path(1).c_str(), 30), 0);
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    EXPECT_FALSE(exists(path(1)));
    EXPECT_EQ(drain_numbers(), range(0, 2));
}

// A length read from the file is never trusted: a record that runs past the
// counted bytes ends that file, and reading goes on with the next one.
struct bad_record_case {
    // Damage to the second record of file 0, either to its length field or by cutting the file.
    const char *what;
    uint16_t length_field;      // written over record 1's length (0: none)
    long truncate_to;           // file length after damage (-1: unchanged)
};

class DataStoreBadRecord : public DataStore, public ::testing::WithParamInterface<bad_record_case> {};

TEST_P(DataStoreBadRecord, FileCountsAsReadOut)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr);
    // Three records per file: 0 to 2 in file 0, 3 to 5 in file 1. The damage hits record 1, so
    // there are good records before it, behind it and in the next file.
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    data_store_close(ds);
    ds = nullptr;
    // The bytes record 0 takes on disk, its two length bytes included; record 1's length field
    // therefore lies at 60 + rec0.
    long rec0 = 2 + make_record(0).size();
    if (GetParam().length_field) {
        int fd = open(path(0).c_str(), O_WRONLY);
        uint16_t v = GetParam().length_field;
        ASSERT_EQ(pwrite(fd, &v, 2, 60 + rec0), 2);
        close(fd);
    }
    if (GetParam().truncate_to >= 0) {
        // The value 0 stands for a cut five bytes into record 1, behind its length field and three
        // bytes of its data. The position is worked out here because it depends on the size of
        // record 0.
        long to = GetParam().truncate_to == 0 ? 60 + rec0 + 5 : GetParam().truncate_to;
        ASSERT_EQ(truncate(path(0).c_str(), to), 0);
    }
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr);
    // Record 2 is given up with record 1: where it begins could only be told from the damaged
    // length.
    EXPECT_EQ(drain_numbers(), (std::vector<long>{0, 3, 4, 5})) << GetParam().what;
    // The store goes on working, and the damage does not come back.
    ASSERT_EQ(append(ds, make_record(6)), DS_FILE_STATUS_SUCCESS);
    // Record 6 alone comes back: file 0 stays marked as read out after the reopen and is not tried
    // again.
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 3, nullptr);
    EXPECT_EQ(drain_numbers(), range(6, 7));
}

// The first two cases leave the file's length alone and damage the length field; the third leaves
// the field alone and takes away the bytes it speaks of.
INSTANTIATE_TEST_SUITE_P(
    Damage, DataStoreBadRecord,
    ::testing::Values(bad_record_case{"length past size", 60000, -1},
                      bad_record_case{"length just past size", 2000, -1},
                      bad_record_case{"file cut inside record 1", 0, 0}));

TEST_F(DataStore, BadRecordInTheOnlyFileDoesNotBlockLaterRecords)
{
    // Here the damaged file is also the write end, so reading cannot move on to a next file.
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    data_store_close(ds);
    ds = nullptr;
    int fd = open(path(0).c_str(), O_WRONLY);
    uint16_t v = 9999;
    // Offset 60 is the length field of the first record, so neither of the two records can be
    // reached.
    ASSERT_EQ(pwrite(fd, &v, 2, 60), 2);
    close(fd);
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr);
    EXPECT_EQ(drain_numbers(), std::vector<long>{});
    // The new record goes in behind the damaged bytes. The read position must have moved past
    // them, or this record would stay out of reach.
    ASSERT_EQ(append(ds, make_record(2)), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(drain_numbers(), range(2, 3));
}

TEST_F(DataStore, FixedLengthRecords)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 4, nullptr, 0, 8);
    // With fixed records of 8 bytes, a length of 12 is not a whole number of records, and a length
    // of 0 holds none.
    EXPECT_EQ(data_store_append(ds, "0123456789ab", 12), DS_FILE_STATUS_ERROR);
    EXPECT_EQ(data_store_append(ds, "", 0), DS_FILE_STATUS_ERROR);
    // One append of three records; each comes back on its own.
    ASSERT_EQ(data_store_append(ds, "AAAAAAAABBBBBBBBCCCCCCCC", 24), DS_FILE_STATUS_SUCCESS);
    ASSERT_EQ(data_store_append(ds, "DDDDDDDD", 8), DS_FILE_STATUS_SUCCESS);
    // The append of 24 bytes counts as three records towards the limit, so with the next one the
    // file is full at four. Fixed records have no length field: 60 + 4 * 8 = 92.
    EXPECT_EQ(data_store_file_get_count(data_store_get_end_file(ds)), 4);
    EXPECT_EQ(data_store_file_get_size(data_store_get_end_file(ds)), 60 + 32);
    ASSERT_EQ(data_store_append(ds, "EEEEEEEE", 8), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(data_store_get_end_file_num(ds), 1);
    // The record length has to be given again at every open.
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 4, nullptr, 0, 8);
    EXPECT_EQ(drain(ds), (std::vector<std::string>{"AAAAAAAA", "BBBBBBBB", "CCCCCCCC", "DDDDDDDD",
                                                   "EEEEEEEE"}));
}

TEST_F(DataStore, VariableRecordLengthLimit)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 10, nullptr);
    std::string big(65536, 'b');
    EXPECT_EQ(append(ds, big), DS_FILE_STATUS_ERROR);
    // The refused record must leave the file as it was, without a part of it written.
    EXPECT_EQ(data_store_file_get_size(data_store_get_end_file(ds)), 60);
    // 65535 is the largest length that the two-byte field can hold.
    big.resize(65535);
    ASSERT_EQ(append(ds, big), DS_FILE_STATUS_SUCCESS);
    // An empty record is allowed here, unlike with fixed length: its length field of 0 still marks
    // it as a record.
    ASSERT_EQ(append(ds, ""), DS_FILE_STATUS_SUCCESS);
    auto got = drain(ds);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(got[1], "");
}

TEST_F(DataStore, NextFileThatCannotBeCreatedKeepsTheWriteEnd)
{
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    ASSERT_EQ(append(ds, make_record(0)), DS_FILE_STATUS_SUCCESS);
    ASSERT_EQ(append(ds, make_record(1)), DS_FILE_STATUS_SUCCESS);
    // A directory where file 1 would go: it cannot be created.
    ASSERT_EQ(mkdir(path(1).c_str(), 0755), 0);
    // The error costs record 2, but the store goes on with file 0 as the write end and its two
    // records intact.
    EXPECT_EQ(append(ds, make_record(2)), DS_FILE_STATUS_ERROR);
    EXPECT_EQ(data_store_get_end_file_num(ds), 0);
    EXPECT_EQ(data_store_file_get_count(data_store_get_end_file(ds)), 2);
    ASSERT_EQ(rmdir(path(1).c_str()), 0);
    // The next append tries to open file 1 again, so the store recovers by itself once the
    // obstacle is gone.
    ASSERT_EQ(append(ds, make_record(3)), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(data_store_get_end_file_num(ds), 1);
    reopen(5, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    EXPECT_EQ(drain_numbers(), (std::vector<long>{0, 1, 3}));
}

TEST_F(DataStore, ForcedSessionOverAGapInTheRingStillOpens)
{
    // Ring of 3 full: start 0, end 2. A new session takes over file 0; file 1,
    // the next oldest, is missing, so the oldest records are those of file 2.
    reopen(3, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    // Files 0, 1 and 2 hold the records 0 and 1, 2 and 3, 4 and 5.
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    data_store_close(ds);
    ds = nullptr;
    ASSERT_EQ(unlink(path(1).c_str()), 0);
    reopen(3, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr, 1);
    EXPECT_EQ(data_store_get_end_file_num(ds), 0);
    // Taking over file 0 moves the read end to the next oldest file. With file 1 gone the search
    // has to go on to file 2 and not give up there.
    EXPECT_EQ(data_store_get_start_file_num(ds), 2);
    ASSERT_EQ(append(ds, make_record(6)), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(drain_numbers(), (std::vector<long>{4, 5, 6}));
}

TEST_F(DataStore, PathsAndNames)
{
    reopen(20, DS_FILE_LIMIT_DATA_COUNT, 2, nullptr);
    char *p = data_store_get_full_path(ds, 17);
    char *n = data_store_get_file_name(ds, 9);
    // Numbers are padded to three digits, the form is_data_store_file() looks for.
    EXPECT_EQ(std::string(p), dir + "ds_test_017.dat");
    EXPECT_STREQ(n, "ds_test_009.dat");
    // The full path and the file name are built for the caller, who gives them back; the store's
    // own name and path below are just looked at.
    sysbuf_put(p);
    sysbuf_put(n);
    EXPECT_STREQ(data_store_get_name(ds), "ds_test");
    EXPECT_EQ(std::string(data_store_get_path(ds)), dir);
    EXPECT_EQ(data_store_file_get_header_size(data_store_get_end_file(ds)), 60);
}

// Two marks enclose a range of files. Each call of data_store_adjust() then writes the time delta
// into one of them, from the tail mark back to the head mark.
TEST_F(DataStore, TimeDeltaCarriesOverAndAdjustWalksBackwards)
{
    reopen(6, DS_FILE_LIMIT_DATA_COUNT, 1, nullptr);
    EXPECT_EQ(data_store_adjust(ds, 5), -1);           // no marks
    // The tail cannot be marked before the head; 2 reports a mark that does not fit the present
    // state.
    EXPECT_EQ(data_store_adjust_mark_tail(ds), 2);      // no head yet
    ASSERT_EQ(data_store_adjust_mark_head(ds), 0);      // file 0
    // With one record per file this fills files 0, 1 and 2, so the range covers three files.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(append(ds, make_record(i)), DS_FILE_STATUS_SUCCESS);
    ASSERT_EQ(data_store_adjust_mark_tail(ds), 0);      // file 2
    // While a range is marked, a new head is turned down.
    EXPECT_EQ(data_store_adjust_mark_head(ds), 2);
    // The three calls meet the three ways a file can be held: as the open write end, just on disk,
    // and as the open read end.
    EXPECT_EQ(data_store_adjust(ds, 42), 0);            // 2 (open)
    EXPECT_EQ(data_store_adjust(ds, 42), 0);            // 1 (on disk)
    EXPECT_EQ(data_store_adjust(ds, 42), 0);            // 0 (open start)
    // 1 says that the range is done.
    EXPECT_EQ(data_store_adjust(ds, 42), 1);
    long td = 0;
    // Read from the file itself, since file 1 is neither end of the store and so is not open.
    ASSERT_EQ(data_store_file_peek_time_delta(path(1).c_str(), &td), 0);
    EXPECT_EQ(td, 42);
    // The next file takes the delta over from the one before.
    ASSERT_EQ(append(ds, make_record(3)), DS_FILE_STATUS_SUCCESS);
    EXPECT_EQ(data_store_file_get_time_delta(data_store_get_end_file(ds)), 42);
    // Closing writes out the headers of the open files; after that all four must show the delta on
    // disk.
    data_store_close(ds);
    ds = nullptr;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(read_raw_header(path(i)).time_delta, 42) << i;
}

} // namespace
