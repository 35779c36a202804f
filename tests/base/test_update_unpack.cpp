// The update archive's listing and unpack: hostile members are refused
// before tar runs (nothing is written), good archives unpack with tar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/update_unpack.h"
#include "tar_maker.h"

namespace fs = std::filesystem;
using tar_maker::member;

namespace {

struct tmpdir {
    std::string path;
    tmpdir()
    {
        char t[] = "/tmp/kxb_unpack_XXXXXX";
        path = mkdtemp(t);
    }
    ~tmpdir() { fs::remove_all(path); }
};

member typed(const std::string &name, char type, const std::string &data = "")
{
    member m;
    m.name = name;
    m.type = type;
    m.data = data;
    return m;
}

member file(const std::string &name, const std::string &data = "x")
{
    return typed(name, '0', data);
}

member moded(member m, unsigned mode)
{
    m.mode = mode;
    return m;
}

member pax(const std::string &records)
{
    return typed("PaxHeaders/x", 'x', records);
}

member gnu_long(const std::string &name)
{
    member m = typed("././@LongLink", 'L', name + std::string(1, '\0'));
    m.gnu = true;
    return m;
}

struct list_case {
    const char *what;
    std::string archive;
    unsigned long long room;
    bool ok;
    const char *why;  // part of the reason
};

std::string gz(const std::vector<member> &ms)
{
    return tar_maker::gzip(tar_maker::tar(ms));
}

} // namespace

TEST(UpdateUnpack, ListingTable)
{
    const unsigned long long ROOM = 1 << 20;
    member dir = typed("sub/", '5');
    member prefixed = file("evil");
    prefixed.prefix = "../..";
    member bomb = file("big");
    bomb.size = 1LL << 34;  // declared only: refused before any data is read
    std::string good = gz({file("update.xml", "<config/>"), dir, file("sub/a", "abc")});
    std::string truncated = good.substr(0, good.size() / 2);
    std::string bad_sum = tar_maker::tar({file("a")});
    bad_sum[0] = 'b';
    std::vector<list_case> cases = {
        {"good gzip", good, ROOM, true, ""},
        {"good plain tar", tar_maker::tar({file("a"), dir}), ROOM, true, ""},
        {"dot slash names", gz({typed("./sub/", '5'), file("./a")}), ROOM, true, ""},
        // the directory itself: tar would give it the member's mode
        {"dot", gz({typed(".", '5')}), ROOM, false, "name not allowed"},
        {"dot slash", gz({typed("./", '5'), file("./a")}), ROOM, false, "name not allowed"},
        {"dot dot-slash", gz({typed("././/.", '5')}), ROOM, false, "name not allowed"},
        {"setuid file", gz({moded(file("a"), 04755)}), ROOM, false, "setuid"},
        {"setgid file", gz({moded(file("a"), 02755)}), ROOM, false, "setuid"},
        {"sticky directory", gz({moded(typed("d/", '5'), 01777)}), ROOM, false, "sticky"},
        {"world-writable file", gz({moded(file("a"), 0777)}), ROOM, true, ""},
        {"parent", gz({file("../evil")}), ROOM, false, "member ../evil"},
        {"absolute", gz({file("/evil")}), ROOM, false, "member /evil"},
        {"inner parent", gz({file("a/../../evil")}), ROOM, false, "a/../../evil"},
        {"symlink", gz({typed("etc", '2')}), ROOM, false, "not a regular"},
        {"hard link", gz({file("a"), typed("b", '1')}), ROOM, false, "member b"},
        {"char device", gz({typed("dev", '3')}), ROOM, false, "member dev"},
        {"fifo", gz({typed("fifo", '6')}), ROOM, false, "member fifo"},
        {"gnu long name", gz({gnu_long(std::string(120, 'a') + "/../../../evil"), file("ok")}),
         ROOM, false, "name not allowed"},
        {"pax path", gz({pax(tar_maker::pax_record("path", "../evil")), file("ok")}), ROOM,
         false, "member ../evil"},
        {"pax sparse", gz({pax(tar_maker::pax_record("GNU.sparse.map", "0,1")), file("ok")}),
         ROOM, false, "extended header"},
        {"ustar prefix", gz({prefixed}), ROOM, false, "../../evil"},
        {"past the room", gz({file("a", std::string(8192, 'z'))}), 4096, false, "free space"},
        {"gzip bomb", gz({bomb}), ROOM, false, "free space"},
        {"truncated gzip", truncated, ROOM, false, ""},
        {"bad checksum", bad_sum, ROOM, false, "no archive"},
        {"no archive", std::string("hello, this is no tar at all\n"), ROOM, false, "no archive"},
        {"empty", std::string(), ROOM, false, "no archive"},
        {"only the end", std::string(1024, '\0'), ROOM, false, "no archive"},
        {"empty name", gz({file("")}), ROOM, false, "name not allowed"},
        {"control character", gz({file("a\nb")}), ROOM, false, "name not allowed"},
        {"directory with data", gz({[] {
             member m = typed("d/", '5');
             m.data = "x";
             return m;
         }()}),
         ROOM, false, "directory"},
    };
    tmpdir t;
    for (const auto &c : cases) {
        std::string p = t.path + "/a";
        tar_maker::write(p, c.archive);
        char why[300];
        int rc = update_archive_list(p.c_str(), c.room, why, sizeof why);
        EXPECT_EQ(rc == 0, c.ok) << c.what << ": " << why;
        if (!c.ok) {
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.what << ": " << why;
        }
    }
}

TEST(UpdateUnpack, NoArchiveThroughALink)
{
    tmpdir t;
    tar_maker::write(t.path + "/real", gz({file("a")}));
    ASSERT_EQ(symlink((t.path + "/real").c_str(), (t.path + "/link").c_str()), 0);
    char why[300];
    EXPECT_EQ(update_archive_list((t.path + "/link").c_str(), 1 << 20, why, sizeof why), -1);
    EXPECT_EQ(update_archive_list((t.path + "/none").c_str(), 1 << 20, why, sizeof why), -1);
    EXPECT_EQ(update_archive_list(t.path.c_str(), 1 << 20, why, sizeof why), -1);
}

TEST(UpdateUnpack, UnpacksAGoodArchiveBehindTheMarker)
{
    tmpdir t;
    std::string dir = t.path + "/update/", a = t.path + "/pkg";
    tar_maker::write(a, gz({file("update.xml", "<config/>"), typed("sub/", '5'),
                            file("sub/a", "abc")}));
    char why[300];
    ASSERT_EQ(update_unpack("tar", a.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why), 0)
        << why;
    EXPECT_TRUE(fs::is_regular_file(dir + "update.xml"));
    EXPECT_TRUE(fs::is_regular_file(dir + "sub/a"));
    EXPECT_EQ(update_marker_present(dir.c_str()), 1);
    update_marker_drop(dir.c_str());
    EXPECT_EQ(update_marker_present(dir.c_str()), 0);
}

TEST(UpdateUnpack, RefusedArchiveWritesNothingAndTarFailureEmpties)
{
    tmpdir t;
    std::string dir = t.path + "/update/", a = t.path + "/pkg";
    tar_maker::write(a, gz({file("ok"), file("../evil")}));
    char why[300];
    EXPECT_EQ(update_unpack("tar", a.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why),
              -1);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(fs::exists(t.path + "/evil"));
    // a listing that passes and a tar that fails: what it wrote goes
    tar_maker::write(a, gz({file("ok")}));
    EXPECT_EQ(update_unpack("false", a.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why),
              -2);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(update_unpack("/nonexistent/tar", a.c_str(), dir.c_str(), nullptr, nullptr, why,
                            sizeof why),
              -2);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(UpdateUnpack, WalkRefusesLinksAndEmptyUnlinksThemWithoutFollowing)
{
    tmpdir t;
    std::string dir = t.path + "/d", outside = t.path + "/outside";
    fs::create_directories(dir + "/sub");
    fs::create_directories(outside);
    tar_maker::write(outside + "/keep", "k");
    tar_maker::write(dir + "/sub/f", "f");
    EXPECT_EQ(update_dir_plain(dir.c_str()), 1);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/sub/l").c_str()), 0);
    EXPECT_EQ(update_dir_plain(dir.c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/p").c_str(), 0600), 0);
    update_dir_empty(dir.c_str());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
}

TEST(UpdateUnpack, EveryUnpackStartsEmptyAndLeavesNothingWritableByOthers)
{
    tmpdir t;
    std::string dir = t.path + "/update/", a = dir + "pkg.tar.gz";
    fs::create_directories(dir + "old");
    tar_maker::write(dir + "update.xml", "<config>an earlier package's</config>");
    tar_maker::write(dir + "old/kxb.zip", "earlier");
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // an archive that lies in the directory itself (the generated package)
    tar_maker::write(a, gz({moded(file("mcu2.bin", "m"), 0777), moded(typed("sub/", '5'), 0777),
                            moded(file("sub/x", "x"), 0666)}));
    mode_t old = umask(0);  // what tar is given is then the member's mode
    char why[300];
    int rc = update_unpack("tar", a.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why);
    umask(old);
    ASSERT_EQ(rc, 0) << why;
    EXPECT_FALSE(fs::exists(dir + "update.xml"));
    EXPECT_FALSE(fs::exists(dir + "old"));
    EXPECT_TRUE(fs::is_regular_file(a));
    EXPECT_TRUE(fs::is_regular_file(dir + "mcu2.bin"));
    for (const std::string &p : {dir, dir + "mcu2.bin", dir + "sub", dir + "sub/x"}) {
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07022, 0u) << p << " " << std::oct << (st.st_mode & 07777);
    }
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, geteuid());
    // a refused archive changes nothing: what was accepted before stays
    std::string bad = t.path + "/bad";
    tar_maker::write(bad, gz({typed(".", '5'), file("kxb.zip")}));
    EXPECT_EQ(update_unpack("tar", bad.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why),
              -1);
    EXPECT_TRUE(fs::is_regular_file(dir + "mcu2.bin"));
    EXPECT_FALSE(fs::exists(dir + "kxb.zip"));
}

TEST(UpdateUnpack, SecuringTheDirectoryAndKeepingOnlyNamedFiles)
{
    tmpdir t;
    std::string dir = t.path + "/update";
    EXPECT_EQ(update_dir_secure((dir + "/").c_str()), -1);  // nothing made
    EXPECT_FALSE(fs::exists(dir));
    fs::create_directories(dir);
    EXPECT_EQ(update_dir_secure((dir + "/").c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    tar_maker::write(t.path + "/file", "x");
    EXPECT_EQ(update_dir_secure((t.path + "/file").c_str()), -1);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(update_dir_secure(dir.c_str()), 0);
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    fs::create_directories(dir + "/fw/deep");
    fs::create_directories(dir + "/empty");
    for (const char *f : {"/update.xml", "/kxb.zip", "/fw/m.bin", "/fw/deep/other", "/mcu2.bin"})
        tar_maker::write(dir + f, "x");
    ASSERT_EQ(update_marker_make(dir.c_str()), 0);
    std::string a = dir + "//./update.xml", b = dir + "/./fw//m.bin";
    const char *keep[] = {a.c_str(), b.c_str()};
    EXPECT_EQ(update_dir_keep_only((dir + "/").c_str(), keep, 2), 3);
    EXPECT_TRUE(fs::exists(dir + "/update.xml"));
    EXPECT_TRUE(fs::exists(dir + "/fw/m.bin"));
    EXPECT_EQ(update_marker_present(dir.c_str()), 1);
    for (const char *f : {"/kxb.zip", "/fw/deep", "/mcu2.bin", "/empty"})
        EXPECT_FALSE(fs::exists(dir + f)) << f;
}
