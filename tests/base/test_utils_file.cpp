// File digests, file-tree operations and durable writes, in a temporary
// directory.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "../support/log_capture.h"

namespace {

// Gives each test an empty directory and a cleared log, and removes the directory afterwards. Mind
// the arguments: p() and put() take names relative to dir, while get(), entries() and mode_of()
// take full paths, usually built with p().
class Files : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        logcap::start();
        logcap::clear();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kxb_utils_file.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override
    {
        // rm removes symbolic links without following them, so links planted by a test do not lead
        // it out of dir.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string p(const std::string &rel) const { return dir + "/" + rel; }
    void put(const std::string &rel, const std::string &data) const
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the code under test opens it. The parent directory must exist already,
        // since a failed open goes unreported here.
        std::ofstream(p(rel), std::ios::binary) << data;
    }
    std::string get(const std::string &path) const
    {
        // A file that cannot be opened reads as an empty string, so comparing with "" does not
        // prove that the file exists.
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::vector<std::string> entries(const std::string &path) const
    {
        // Names come in the order readdir gives them, which is unspecified, so callers compare
        // either a single name or just the count. A directory that cannot be opened looks the same
        // as an empty one.
        std::vector<std::string> v;
        DIR *d = opendir(path.c_str());
        if (!d)
            return v;
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                v.push_back(e->d_name);
        closedir(d);
        return v;
    }
    static mode_t mode_of(const std::string &path)
    {
        struct stat st;
        // The mask drops the file type and keeps the permission, set-id and sticky bits. stat
        // follows links, and a failure shows as mode 0.
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

std::string hex(const unsigned char *d, size_t n)
{
    static const char *x = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // High half first: the byte 0x90 gives "9" and then "0".
        s += x[d[i] >> 4];
        s += x[d[i] & 15];
    }
    return s;
}

std::string md5_of(const std::string &data)
{
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    return hex(d, 16);
}

// Lengths 0 and 3 are checked against digests written out here. The longer ones sit just below, at
// and just above 16384 bytes, plus one of several blocks, and are checked against a one-shot
// OpenSSL digest of the same data.
TEST_F(Files, Md5OfFilesAroundTheBlockSize)
{
    const struct {
        size_t len;
        const char *known;
    } cases[] = {{0, "d41d8cd98f00b204e9800998ecf8427e"},
                 {3, "900150983cd24fb0d6963f7d28e17f72"},  // "abc"
                 {16383, nullptr}, {16384, nullptr}, {16385, nullptr}, {100000, nullptr}};
    for (const auto &c : cases) {
        std::string data;
        // In the pattern below, i * 7 alone would repeat every 256 bytes. Adding i >> 8 shifts
        // each stretch, so byte 0 is 0 but byte 256 is 1, and a 16384-byte block read twice or out
        // of order changes the digest.
        if (c.len == 3)
            data = "abc";
        else
            for (size_t i = 0; i < c.len; i++)
                data += char(i * 7 + (i >> 8));
        put("f", data);
        unsigned char d[16];
        ASSERT_EQ(1, file_md5_calc(p("f").c_str(), d)) << c.len;
        EXPECT_EQ(c.known ? c.known : md5_of(data), hex(d, 16)) << c.len;
    }
}

TEST_F(Files, Md5FailsWithoutPartialDigest)
{
    unsigned char d[16];
    EXPECT_EQ(0, file_md5_calc(p("missing").c_str(), d));
    EXPECT_EQ("error", logcap::level_of("open " + p("missing") + " failed"));
    // A directory opens but cannot be read: no digest of what was read.
    EXPECT_EQ(0, file_md5_calc(dir.c_str(), d));
    EXPECT_EQ(0, file_md5_calc(nullptr, d));
}

TEST_F(Files, Md5Check)
{
    put("f", "abc");
    // The MD5 of "abc" as 16 raw bytes. The check takes this binary form, and the "hex text" row
    // below shows that the 32-character spelling of the same digest is refused.
    const unsigned char right[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                     0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    unsigned char upper[16];
    memcpy(upper, right, 16);
    upper[6] = 0x6f;  // 0x4f is "O": the byte "o" differs only in letter case
    const struct {
        const char *what;
        const void *data;
        int len;
        int want;
    } cases[] = {{"equal", right, 16, 1},   {"other case", upper, 16, 0},
                 {"short", right, 15, 0},   {"hex text", "900150983cd24fb0d6963f7d28e17f72", 32, 0},
                 {"null", nullptr, -1, 0}};
    for (const auto &c : cases) {
        logcap::clear();
        // A length of -1 stands for no digest at all, so the check gets a null pointer, and so
        // does octstr_destroy at the end of the round.
        octstr *d = c.len >= 0 ? octstr_create(c.data, c.len) : nullptr;
        EXPECT_EQ(c.want, file_md5_check(p("f").c_str(), d)) << c.what;
        if (c.want) {
            EXPECT_EQ("debug", logcap::level_of("right MD5 digest  " + p("f") + " ")) << c.what;
        } else {
            EXPECT_EQ("error", logcap::level_of("update file MD5 check error  " + p("f") + " !"))
                << c.what;
            EXPECT_TRUE(logcap::has("calculated MD5 digest:")) << c.what;
            EXPECT_TRUE(logcap::has("configed MD5 digest:")) << c.what;
        }
        octstr_destroy(d);
    }
    octstr *d = octstr_create(right, 16);
    logcap::clear();
    // The digest is the right one for "abc", so only the unreadable file can make this fail.
    EXPECT_EQ(0, file_md5_check(p("missing").c_str(), d));
    EXPECT_EQ("error", logcap::level_of("open " + p("missing") + " failed"));
    octstr_destroy(d);
}

TEST_F(Files, Mkpath)
{
    put("file", "x");
    // The rows run in order on one tree: the repeated "a/b/c" finds what the first row made, and
    // "file/x/y" needs the plain file put above. The other rows cover a trailing slash and doubled
    // slashes.
    const struct {
        const char *rel;
        int rc;
        const char *must_be_dir;
    } cases[] = {
        {"a/b/c", 0, "a/b/c"},
        {"d/e/", 0, "d/e"},
        {"/f//g///h", 0, "f/g/h"},
        {"a/b/c", 0, "a/b/c"},    // already there
        {"file/x/y", -1, nullptr}, // a component is a file
    };
    for (const auto &c : cases) {
        std::string path = dir + "/" + c.rel;
        EXPECT_EQ(c.rc, mkpath(path.c_str(), 0755)) << c.rel;
        if (c.must_be_dir) {
            EXPECT_EQ(1, is_dir(p(c.must_be_dir).c_str())) << c.rel;
        }
    }
    EXPECT_FALSE(util_file_exist(p("file/x").c_str()));
    EXPECT_EQ(-1, mkpath(nullptr, 0755));
}

TEST_F(Files, KindsWithoutFollowingLinks)
{
    put("f", "x");
    mkdir(p("d").c_str(), 0755);
    ASSERT_EQ(0, symlink(p("f").c_str(), p("lf").c_str()));
    ASSERT_EQ(0, symlink(p("d").c_str(), p("ld").c_str()));
    ASSERT_EQ(0, symlink(p("nowhere").c_str(), p("dangling").c_str()));
    // Each row holds the expected results of is_dir, is_file and util_file_exist. A link counts as
    // existing but as neither kind, even when its target is missing, so the functions must look at
    // the link itself, as lstat does.
    const struct {
        const char *rel;
        int dir, file, exist;
    } cases[] = {{"f", 0, 1, 1},  {"d", 1, 0, 1},        {"lf", 0, 0, 1},
                 {"ld", 0, 0, 1}, {"dangling", 0, 0, 1}, {"none", 0, 0, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.dir, is_dir(p(c.rel).c_str())) << c.rel;
        EXPECT_EQ(c.file, is_file(p(c.rel).c_str())) << c.rel;
        EXPECT_EQ(c.exist, util_file_exist(p(c.rel).c_str())) << c.rel;
    }
    EXPECT_EQ(0, is_dir(nullptr));
    EXPECT_EQ(0, is_file(nullptr));
    EXPECT_EQ(0, util_file_exist(nullptr));
}

TEST_F(Files, DeleteEmptiesATreeButNeverFollowsLinks)
{
    ASSERT_EQ(0, mkpath(p("t/a/b").c_str(), 0755));
    put("t/f1", "1");
    put("t/a/f2", "2");
    put("t/a/b/f3", "3");
    mkdir(p("outside").c_str(), 0755);
    // Stands outside the tree and is reachable from it only through t/a/link, so its loss would
    // show that the link was followed.
    put("outside/keep", "k");
    ASSERT_EQ(0, symlink(p("outside").c_str(), p("t/a/link").c_str()));

    EXPECT_EQ(0, delete_file(p("t").c_str()));
    // The directory named in the call is emptied but not removed, and the call still returns 0
    // although the link keeps part of the tree in place.
    EXPECT_EQ(1, is_dir(p("t").c_str()));
    // Only the link stays, since it is neither removed nor followed.
    std::vector<std::string> left = entries(p("t/a"));
    EXPECT_EQ(std::vector<std::string>{"link"}, left);
    // f1 is gone, and "a" remains because the link is still inside it. Without such a leftover a
    // subdirectory goes too, as u/v does below.
    EXPECT_EQ(std::vector<std::string>{"a"}, entries(p("t")));
    EXPECT_EQ("k", get(p("outside/keep")));

    // A link given directly is left alone too.
    EXPECT_EQ(0, delete_file(p("t/a/link").c_str()));
    EXPECT_EQ("k", get(p("outside/keep")));

    // Trailing slash, a plain file, a missing path, null and an overlong path.
    ASSERT_EQ(0, mkpath(p("u/v").c_str(), 0755));
    put("u/v/w", "w");
    EXPECT_EQ(0, delete_file((p("u") + "/").c_str()));
    EXPECT_TRUE(entries(p("u")).empty());
    put("g", "g");
    EXPECT_EQ(0, delete_file(p("g").c_str()));
    EXPECT_EQ(0, util_file_exist(p("g").c_str()));
    // A path that is already gone counts as deleted, so callers need not check first. Null and a
    // path of 4096 characters, which with its ending zero exceeds Linux's PATH_MAX, are errors
    // instead.
    EXPECT_EQ(0, delete_file(p("missing").c_str()));
    EXPECT_EQ(-1, delete_file(nullptr));
    EXPECT_EQ(-1, delete_file(std::string(4096, 'a').c_str()));
}

TEST_F(Files, MoveReplacesWhatIsThere)
{
    // file over file
    put("a", "new");
    put("b", "old");
    EXPECT_EQ(0, move_file(p("a").c_str(), p("b").c_str()));
    EXPECT_EQ("new", get(p("b")));
    EXPECT_FALSE(util_file_exist(p("a").c_str()));
    EXPECT_TRUE(logcap::has(p("b") + " is exist,before move,delete the original one!"));

    // directory over a full directory
    ASSERT_EQ(0, mkpath(p("src/sub").c_str(), 0755));
    put("src/sub/x", "x");
    ASSERT_EQ(0, mkpath(p("dst/old").c_str(), 0755));
    put("dst/old/y", "y");
    // rename refuses a target directory that is not empty, and mv would put the source inside it
    // as dst/src. Finding dst/sub/x shows that the old dst was removed first.
    EXPECT_EQ(0, move_file(p("src").c_str(), p("dst").c_str()));
    EXPECT_EQ("x", get(p("dst/sub/x")));
    EXPECT_FALSE(util_file_exist(p("dst/old").c_str()));

    // file over a directory, and to a new name
    put("c", "c");
    // At this point dst is the directory moved in above, with sub/x in it. A plain mv would have
    // made dst/c, so reading "c" from dst itself proves the replacement.
    EXPECT_EQ(0, move_file(p("c").c_str(), p("dst").c_str()));
    EXPECT_EQ("c", get(p("dst")));
    EXPECT_EQ(0, move_file(p("dst").c_str(), p("fresh").c_str()));
    EXPECT_EQ("c", get(p("fresh")));

    EXPECT_EQ(-1, move_file(nullptr, p("x").c_str()));
    EXPECT_EQ(-1, move_file(p("x").c_str(), nullptr));
}

TEST_F(Files, MoveFailsCleanlyWhenTheSourceIsMissing)
{
    // Both steps leave their trace: the warning when rename fails, then the error when mv fails as
    // well. The warning appears although no second partition is involved, so in a log it is no
    // proof of one.
    EXPECT_EQ(-1, move_file(p("nothing").c_str(), p("target").c_str()));
    EXPECT_EQ("warning", logcap::level_of("Maybe,two files in different partitions."));
    EXPECT_EQ("error", logcap::level_of("move file failed!! command:mv -f " + p("nothing")));
}

// Across file systems rename fails and "mv" does the move.
TEST_F(Files, MoveAcrossFileSystems)
{
    // Differing st_dev values mean two file systems. When both paths are on the same one, rename
    // would succeed and the mv path would not be exercised, so the test is skipped.
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(dir.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    char tmpl[] = "/dev/shm/kxb_utils_mv.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string other = std::string(tmpl) + "/moved";
    put("m", "payload");
    EXPECT_EQ(0, move_file(p("m").c_str(), other.c_str()));
    EXPECT_EQ("payload", get(other));
    EXPECT_FALSE(util_file_exist(p("m").c_str()));
    // TearDown removes only dir, so this second directory has to be cleaned up here. The checks
    // above are EXPECTs, which do not return, so a failed one still reaches this step.
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

TEST_F(Files, AtomicWrite)
{
    // Under this mask a file created with 0644 would end up as 0600, so the mode check below
    // passes only if the mode is set apart from creation. The mask belongs to the whole process
    // and is put back further down.
    mode_t old = umask(0077);
    put("conf.xml", "old contents");
    // The length is given because the data holds a zero byte: 3 + 1 + 8 = 12. Without it the
    // string would end after "new".
    const std::string data("new\0contents", 12);
    EXPECT_EQ(0, file_write_atomic(p("conf.xml").c_str(), data.data(), data.size(), 0644));
    EXPECT_EQ(data, get(p("conf.xml")));
    EXPECT_EQ(0644u, mode_of(p("conf.xml")));  // exactly the mode, umask or not
    EXPECT_EQ(0, file_write_atomic(p("secret").c_str(), "k", 1, 0600));
    EXPECT_EQ(0600u, mode_of(p("secret")));
    // Null data is accepted when the length is 0. With length 1 it is refused, as checked at the
    // end of this test.
    EXPECT_EQ(0, file_write_atomic(p("empty").c_str(), nullptr, 0, 0600));
    EXPECT_EQ("", get(p("empty")));
    umask(old);
    // No temporary file is left behind.
    EXPECT_EQ(3u, entries(dir).size());

    // A link at the path is replaced, its target never written.
    put("victim", "victim");
    ASSERT_EQ(0, symlink(p("victim").c_str(), p("link").c_str()));
    EXPECT_EQ(0, file_write_atomic(p("link").c_str(), "x", 1, 0600));
    EXPECT_EQ("victim", get(p("victim")));
    // is_file does not follow links, so 1 here means the link itself has become a regular file.
    EXPECT_EQ(1, is_file(p("link").c_str()));

    // A directory that does not exist: failure, nothing made.
    EXPECT_EQ(-1, file_write_atomic(p("no/dir/f").c_str(), "x", 1, 0600));
    EXPECT_EQ(-1, file_write_atomic(nullptr, "x", 1, 0600));
    EXPECT_EQ(-1, file_write_atomic(p("f").c_str(), nullptr, 1, 0600));
    EXPECT_FALSE(util_file_exist(p("f").c_str()));
}

TEST_F(Files, Copies)
{
    std::string big;
    // Runs through all 256 byte values again and again, zero included, so a copy that treats the
    // data as text would come out different.
    for (int i = 0; i < 50000; i++)
        big += char(i);
    put("src", big);
    // file_copy takes over the mode of the source, so dst must end up as 0640 although it existed
    // before. file_copy_atomic uses the mode passed to it instead, hence 0600 for dst2.
    chmod(p("src").c_str(), 0640);
    put("dst", "old");
    EXPECT_EQ(0, file_copy(p("src").c_str(), p("dst").c_str()));
    EXPECT_EQ(big, get(p("dst")));
    EXPECT_EQ(0640u, mode_of(p("dst")));
    EXPECT_FALSE(util_file_exist(p("dst.tmp").c_str()));

    EXPECT_EQ(0, file_copy_atomic(p("src").c_str(), p("dst2").c_str(), 0600));
    EXPECT_EQ(big, get(p("dst2")));
    EXPECT_EQ(0600u, mode_of(p("dst2")));

    // A stale temporary file is replaced; a link planted there is not
    // written through.
    put("victim", "victim");
    // file_copy uses the destination name plus ".tmp" as its temporary file, so this link stands
    // exactly where it will write.
    ASSERT_EQ(0, symlink(p("victim").c_str(), p("dst3.tmp").c_str()));
    EXPECT_EQ(0, file_copy(p("src").c_str(), p("dst3").c_str()));
    EXPECT_EQ("victim", get(p("victim")));
    EXPECT_EQ(big, get(p("dst3")));

    // A missing source leaves the destination as it was.
    EXPECT_EQ(-1, file_copy(p("missing").c_str(), p("dst").c_str()));
    EXPECT_EQ(-1, file_copy_atomic(p("missing").c_str(), p("dst2").c_str(), 0600));
    EXPECT_EQ(big, get(p("dst")));
    EXPECT_EQ(big, get(p("dst2")));
    EXPECT_FALSE(util_file_exist(p("dst.tmp").c_str()));
    // The count also shows that the link planted at dst3.tmp is gone.
    EXPECT_EQ(5u, entries(dir).size());  // src, dst, dst2, dst3, victim
}

TEST_F(Files, CatAndDirSize)
{
    put("a", std::string("ab\0c", 4));
    put("b", std::string(1000, 'x'));
    long len = -1;
    char *s = util_file_cat(p("a").c_str(), &len);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(4, len);
    // Five bytes are compared for a length of 4: the buffer carries a zero after the contents,
    // which is not counted in len.
    EXPECT_EQ(0, memcmp(s, "ab\0c\0", 5));
    // The buffer belongs to the caller, who hands it back with sysbuf_put.
    sysbuf_put(s);
    EXPECT_EQ(nullptr, util_file_cat(p("none").c_str(), &len));
    // 4 + 1000 bytes: the sum of the file lengths, without the space taken by the directory
    // itself.
    EXPECT_EQ(1004, get_dir_size(dir.c_str()));
    EXPECT_EQ(-1, get_dir_size(p("none").c_str()));
}

} // namespace

// A name others may reach made the program's own file: whatever stands there
// (a file, a FIFO, a link, a second name of a victim, an empty directory)
// gives way without being followed or written, and the file made is told
// again by device and inode; a name that cannot be freed gives none.
TEST_F(Files, MadeOwnOverWhateverStandsThere)
{
    put("victim", "keep");
    // plant is a plain function pointer, so the lambdas cannot capture anything and get both paths
    // as arguments. made tells whether file_make_own is expected to succeed over what was planted.
    const struct {
        const char *what;
        void (*plant)(const std::string &at, const std::string &victim);
        bool made;
    } rows[] = {
        {"nothing", [](const std::string &, const std::string &) {}, true},
        {"a file others may write",
         [](const std::string &at, const std::string &) {
             std::ofstream(at) << "theirs";
             chmod(at.c_str(), 0666);
         },
         true},
        {"a FIFO", [](const std::string &at, const std::string &) { mkfifo(at.c_str(), 0666); },
         true},
        {"a link to a victim",
         [](const std::string &at, const std::string &v) { symlink(v.c_str(), at.c_str()); },
         true},
        {"a second name of a victim",
         [](const std::string &at, const std::string &v) { link(v.c_str(), at.c_str()); }, true},
        {"an empty directory",
         [](const std::string &at, const std::string &) { mkdir(at.c_str(), 0777); }, true},
        {"a directory with a file in it",
         [](const std::string &at, const std::string &) {
             // The one row that must fail: a directory with something in it is not cleared away to
             // free the name.
             mkdir(at.c_str(), 0777);
             std::ofstream(at + "/x") << "x";
         },
         false},
    };
    const std::string at = p("name");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The previous round leaves a link to the victim at this name. rm removes the link and not
        // its target, so the next row starts with a free name.
        ASSERT_EQ(0, system(("rm -rf '" + at + "'").c_str()));
        r.plant(at, p("victim"));
        struct stat made {};
        int fd = file_make_own(at.c_str(), &made);
        EXPECT_EQ(fd >= 0, r.made);
        // Checked before the failure branch, so that the victim must be intact in the failing row
        // too.
        EXPECT_EQ(get(p("victim")), "keep");
        if (fd < 0)
            continue;
        EXPECT_TRUE(file_is_own(&made));
        EXPECT_EQ(made.st_mode & 0777, 0600u);
        // Writing changes the size and times of the file after made was filled in. The reopening
        // below must still succeed, so it cannot depend on those fields.
        ASSERT_EQ(3, write(fd, "new", 3));
        int again = file_open_same(at.c_str(), &made);
        EXPECT_GE(again, 0);
        if (again >= 0)
            close(again);
        // another file at the name, even one given the same inode, is not it
        unlink(at.c_str());
        std::ofstream(at) << "another";
        EXPECT_EQ(-1, file_open_same(at.c_str(), &made));
        unlink(at.c_str());
        ASSERT_EQ(0, symlink(p("victim").c_str(), at.c_str()));
        EXPECT_EQ(-1, file_open_same(at.c_str(), &made));
        // Closed only now: while fd is open, the unlinked file keeps its inode, so the files made
        // at the name above cannot be given the same number.
        close(fd);
    }
    // the owner check on its own
    struct stat st {};
    put("plain", "x");
    chmod(p("plain").c_str(), 0644);
    ASSERT_EQ(0, lstat(p("plain").c_str(), &st));
    EXPECT_TRUE(file_is_own(&st));
    // Write permission for the group (0664), for others (0646) or for both (0666): one such bit is
    // enough to refuse the file, while read permission, as in 0644 above, is accepted.
    for (mode_t m : {0664, 0646, 0666}) {
        chmod(p("plain").c_str(), m);
        ASSERT_EQ(0, lstat(p("plain").c_str(), &st));
        EXPECT_FALSE(file_is_own(&st)) << std::oct << m;
    }
    EXPECT_FALSE(file_is_own(nullptr));
}
