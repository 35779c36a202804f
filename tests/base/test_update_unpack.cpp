// The update archive's listing and unpack: hostile members are refused
// before tar runs (nothing is written), good archives unpack with tar.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/update_unpack.h"
#include "tar_maker.h"

namespace fs = std::filesystem;
using tar_maker::member;

namespace {

// A directory that lives as long as the object, so an ASSERT that leaves a test early still cleans
// up. remove_all unlinks the symbolic links the tests make and doesn't follow them.
struct tmpdir {
    std::string path;
    tmpdir()
    {
        char t[] = "/tmp/kxb_unpack_XXXXXX";
        path = mkdtemp(t);
    }
    ~tmpdir() { fs::remove_all(path); }
};

// type is the type flag of the tar header: '0' a regular file, '5' a directory, '1' and '2' hard
// and symbolic links, 'x' a pax header, 'L' a GNU long name.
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

// Takes and returns a copy, so it can be wrapped around the other helpers in one expression.
member moded(member m, unsigned mode)
{
    m.mode = mode;
    return m;
}

// An extended header is a member of its own whose data holds records for the member after it. A
// "path" record, for one, replaces that member's name.
member pax(const std::string &records)
{
    return typed("PaxHeaders/x", 'x', records);
}

// Carries a long name the GNU way, as the NUL-terminated content of an 'L' member. The member that
// follows takes this name, so the "x" or "ok" in the tables is not the name that gets judged.
member gnu_long(const std::string &name)
{
    member m = typed("././@LongLink", 'L', name + std::string(1, '\0'));
    m.gnu = true;
    return m;
}

// One archive and what its listing must say. room is the free space the listing may count on,
// entries the number of files it may make; without a value for entries that limit is out of the
// way.
struct list_case {
    const char *what;
    std::string archive;
    unsigned long long room;
    bool ok;
    const char *why;  // part of the reason
    unsigned long long entries = UINT64_MAX;
};

std::string gz(const std::vector<member> &ms)
{
    return tar_maker::gzip(tar_maker::tar(ms));
}

// A member whose size field says one thing to a reader that takes its
// leading NUL as the field's end and another to tar: the block after it is
// then a header to the one and content to the other.
std::vector<member> desync(member first, const std::string &size_field)
{
    // Example: a NUL and then 0000001000, octal for 512. Stopping at the NUL gives size 0: the
    // next block is then the header of "cover", whose 512 bytes of content swallow the header of
    // "su". Read as 512, the first member's content is the "cover" header and "su" is the next
    // member.
    first.size_field = size_field;
    member cover = file("cover", std::string(512, 'c'));
    // Setuid, so a listing that reads the size as tar does comes upon this member and refuses it
    // by name; the rows expect "member su: setuid".
    member hidden = moded(file("su", ""), 04755);
    first.data = tar_maker::header(cover);  // tar: the first member's content
    return {first, hidden};
}

} // namespace

// Runs one table of archives through the listing alone. Each row is built to differ from a good
// archive in one respect, and the expected reason shows that it was refused for that and nothing
// else.
TEST(UpdateUnpack, ListingTable)
{
    const unsigned long long ROOM = 1 << 20;
    member dir = typed("sub/", '5');
    member prefixed = file("evil");
    // A ustar reader joins prefix, slash and name, so this member is "../../evil" although its
    // name field looks harmless.
    prefixed.prefix = "../..";
    member marker_prefixed = file(".kxb_flashing");
    marker_prefixed.prefix = ".";
    member bomb = file("big");
    bomb.size = 1LL << 34;  // declared only: refused before any data is read
    std::string good = gz({file("update.xml", "<config/>"), dir, file("sub/a", "abc")});
    std::string truncated = good.substr(0, good.size() / 2);
    std::string bad_sum = tar_maker::tar({file("a")});
    // Changes the name after the header's checksum was made, so the stored sum no longer fits the
    // bytes.
    bad_sum[0] = 'b';
    // a package hidden where a guessing tar finds it
    std::string hidden_pkg = tar_maker::tar({moded(file("su", ""), 04755), typed("ln", '2'),
                                             moded(typed("./", '5'), 0777)});
    member v7 = file("a");
    // A header of the old form, without the ustar magic.
    v7.v7 = true;
    member gnu_file = file("g", "gnu");
    gnu_file.gnu = true;
    // The first member takes 512 bytes of header and 600 of content padded to 1024, so it ends at
    // 1536. The rows that cut at 1024 therefore cut inside its content, and the listing has to go
    // on into the next gzip member to finish it.
    std::string two = tar_maker::tar({file("a", std::string(600, 'a')), file("b", "b")});
    member b256 = file("b", "abc");
    // Base 256: the first byte's high bit marks the form and the rest is a big-endian number, here
    // 3 for "abc". The length is given because the string is full of NULs.
    b256.size_field = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x03", 12);
    member b256_bad = file("b", "abc");
    b256_bad.size_field = std::string("\x81\0\0\0\0\0\0\0\0\0\0\0", 12);
    member blank_size = file("b", "");
    blank_size.size_field = std::string(12, ' ');
    member mode_nul = file("m");
    // Written as two literals so that the octal escape ends after \0 and doesn't take in the
    // digits behind it. Stopping at the NUL would give mode 0; reading on gives 04755, which is
    // setuid.
    mode_nul.mode_field = std::string("\0" "0004755", 8);
    std::string b256_sum = tar_maker::tar({file("a")});
    // The checksum field is the 8 bytes at offset 148 of the header. A number in base 256 isn't
    // taken there, though it is in the size field.
    b256_sum.replace(148, 8, std::string("\x80\0\0\0\0\0\0\0", 8));
    b256_sum = tar_maker::gzip(b256_sum);
    std::string deep;
    // Forty-five directories above one file. At a block of 4096 bytes for each, room for 40 is too
    // little and room for 60 is enough, although the archive has one member and one byte of
    // content.
    for (int i = 0; i < 45; i++)
        deep += "d/";
    deep += "f";
    std::string long_path;
    // Nine characters at a time, so the loop stops at 456 components, 4104 characters, and the f
    // makes 4105. That is past PATH_MAX while each component is short.
    while (long_path.size() < 4100)
        long_path += "abcdefgh/";
    long_path += "f";
    // the bounds on what one archive may hold, at them and one past
    auto members = [](int n) {
        // Empty files under different names, so the number of members is what these archives test.
        std::vector<member> ms;
        for (int i = 0; i < n; i++)
            ms.push_back(file("m/" + std::to_string(i), ""));
        return ms;
    };
    auto down = [](int dirs) {
        // down(3) is "d/d/d/f". The bound counts the directories above the file and not the file
        // itself, since exactly UPDATE_NAME_DEPTH_MAX of them is still accepted.
        std::string n;
        for (int i = 0; i < dirs; i++)
            n += "d/";
        return n + "f";
    };
    std::string name_max;  // UPDATE_NAME_MAX bytes, in components tar can make
    // Adds components of 200 characters and a slash while more than 201 bytes are left, then fills
    // up with 1 to 201 f's. For a bound of 1000 that is 4 x 201 = 804 and then 196. No component
    // passes NAME_MAX, so only the whole length is at stake.
    while (name_max.size() + 201 < UPDATE_NAME_MAX)
        name_max += std::string(200, 'n') + "/";
    name_max += std::string(UPDATE_NAME_MAX - name_max.size(), 'f');
    // Nine headers that are harmless one by one, before a plain file. Their number in a row is
    // what gets refused.
    std::vector<member> extended(9, pax(tar_maker::pax_record("mtime", "1")));
    extended.push_back(file("ok"));
    // A row that should pass gives an empty reason. Where the bound on members is tested, room is
    // raised to 1 << 40, so that the space taken by that many entries can't decide the result
    // first.
    std::vector<list_case> cases = {
        {"members at the bound", gz(members(UPDATE_MEMBERS_MAX)), 1ULL << 40, true, ""},
        {"members past the bound", gz(members(UPDATE_MEMBERS_MAX + 1)), 1ULL << 40, false,
         "too many members"},
        {"name of the bound", gz({gnu_long(name_max), file("x")}), ROOM, true, ""},
        {"name past the bound", gz({pax(tar_maker::pax_record("path", name_max + "d")),
                                   file("x")}),
         ROOM, false, "too long"},
        {"gnu long name past the bound", gz({gnu_long(name_max + "d"), file("x")}), ROOM, false,
         "oversized extended header"},
        {"depth of the bound", gz({gnu_long(down(UPDATE_NAME_DEPTH_MAX)), file("x")}), ROOM * 4,
         true, ""},
        {"depth past the bound", gz({gnu_long(down(UPDATE_NAME_DEPTH_MAX + 1)), file("x")}),
         ROOM * 4, false, "too deep"},
        {"extended headers in a row", gz(extended), ROOM, false, "too many extended headers"},
        {"good gzip", good, ROOM, true, ""},
        // tar is never left to guess a compression or a format
        {"plain tar", tar_maker::tar({file("a"), dir}), ROOM, false, "not gzip'd"},
        {"zstd polyglot", tar_maker::zstd_polyglot("harmless", hidden_pkg), ROOM, false,
         "not gzip'd"},
        {"polyglot gzip'd", tar_maker::gzip(tar_maker::zstd_polyglot("harmless", hidden_pkg)),
         ROOM, false, "no ustar header"},
        {"v7 member", gz({v7}), ROOM, false, "no ustar header"},
        {"v7 second member", gz({file("a"), v7}), ROOM, false, "no ustar header"},
        {"gnu headers", gz({gnu_file}), ROOM, true, ""},
        {"two gzip members", tar_maker::gzip(two.substr(0, 1024)) +
                                 tar_maker::gzip(two.substr(1024)), ROOM, true, ""},
        {"gzip member and a zstd frame", tar_maker::gzip(two.substr(0, 1024)) +
                                             tar_maker::zstd_raw(two.substr(1024)), ROOM, false,
         "no gzip member"},
        {"gzip member and garbage", tar_maker::gzip(two.substr(0, 1024)) + "garbage", ROOM,
         false, "no gzip member"},
        // after the end nothing is read (and nothing reaches tar)
        {"garbage after the end", tar_maker::gzip(two) + "garbage", ROOM, true, ""},
        {"no end", tar_maker::gzip(two.substr(0, two.size() - 1024)), ROOM, false, "no end"},
        // number fields read as tar reads them
        {"size after a NUL", gz(desync(file("a"), std::string("\0", 1) + "0000001000")), ROOM,
         false, "member su: setuid"},
        {"size after spaces", gz(desync(file("a"), "    00001000")), ROOM, false,
         "member su: setuid"},
        {"base-256 size", gz({b256}), ROOM, true, ""},
        {"other high first byte", gz({b256_bad}), ROOM, false, "bad size"},
        {"blank size", gz({blank_size}), ROOM, false, "bad size"},
        {"mode after a NUL", gz({mode_nul}), ROOM, false, "setuid"},
        {"checksum in base 256", b256_sum, ROOM, false, "no archive"},
        // of two extended headers tar keeps the last one alone
        {"earlier pax size", gz({pax(tar_maker::pax_record("size", "0")),
                                 pax(tar_maker::pax_record("mtime", "1")),
                                 desync(file("a"), "00000001000")[0],
                                 desync(file("a"), "")[1]}),
         ROOM, false, "member su: setuid"},
        {"earlier pax path", gz({pax(tar_maker::pax_record("path", "../evil")),
                                 pax(tar_maker::pax_record("mtime", "1")), file("ok")}),
         ROOM, false, "../evil"},
        // what tar writes: the directories on the way, one entry each
        {"deep directories", gz({file(deep, "x")}), 40 * 4096, false, "free space"},
        {"deep directories fit", gz({file(deep, "x")}), 60 * 4096, true, ""},
        {"directories counted once", gz({file("d/a"), file("d/b"), typed("d/", '5')}),
         6 * 4096, true, ""},
        {"entries", gz({file("a"), file("b"), file("c")}), ROOM, false, "more files", 2},
        {"entries with a directory", gz({file("d/a"), file("d/b")}), ROOM, false, "more files",
         2},
        {"entries fit", gz({file("d/a"), file("d/b")}), ROOM, true, "", 3},
        {"name past PATH_MAX", gz({pax(tar_maker::pax_record("path", long_path)), file("ok")}),
         ROOM, false, "name not allowed"},
        {"component past NAME_MAX",
         gz({pax(tar_maker::pax_record("path", std::string(256, 'a'))), file("ok")}), ROOM,
         false, "name not allowed"},
        {"component of NAME_MAX",
         gz({pax(tar_maker::pax_record("path", std::string(255, 'a'))), file("ok")}), ROOM, true,
         ""},
        // the names the program keeps in the directory itself, however spelt
        {"flash marker", gz({file(".kxb_flashing", "/data/update/x.tar.gz")}), ROOM, false,
         "member .kxb_flashing: a name the program keeps"},
        {"flash marker dot slash", gz({file("./.kxb_flashing")}), ROOM, false, "program keeps"},
        {"flash marker directory", gz({typed(".//.kxb_flashing/", '5')}), ROOM, false,
         "program keeps"},
        {"unpack marker", gz({file(".kxb_unpacking")}), ROOM, false, "program keeps"},
        {"below the unpack marker", gz({file("./.kxb_unpacking/x")}), ROOM, false,
         "program keeps"},
        {"generated package", gz({file("VYK_Wren_update.tar.gz")}), ROOM, false, "program keeps"},
        {"generated package part", gz({file("VYK_Wren_update.tar.gz.part")}), ROOM, false,
         "program keeps"},
        {"marker as pax path", gz({pax(tar_maker::pax_record("path", "./.kxb_flashing")),
                                   file("ok")}), ROOM, false, "program keeps"},
        {"marker as gnu long name", gz({gnu_long("././.kxb_flashing"), file("ok")}), ROOM,
         false, "program keeps"},
        {"marker behind a prefix", gz({marker_prefixed}), ROOM, false, "program keeps"},
        {"marker name deeper down", gz({file("sub/.kxb_flashing")}), ROOM, true, ""},
        {"marker name and more", gz({file(".kxb_flashing.txt")}), ROOM, true, ""},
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
        {"bad checksum", tar_maker::gzip(bad_sum), ROOM, false, "no archive"},
        {"no archive", std::string("hello, this is no tar at all\n"), ROOM, false, "no archive"},
        {"empty", std::string(), ROOM, false, "no archive"},
        {"only the end", tar_maker::gzip(std::string(1024, '\0')), ROOM, false, "no archive"},
        {"plain end", std::string(1024, '\0'), ROOM, false, "no archive"},
        {"extended headers alone", gz({gnu_long("a"), pax(tar_maker::pax_record("mtime", "1"))}),
         ROOM, false, "no archive"},
        {"empty name", gz({file("")}), ROOM, false, "name not allowed"},
        {"control character", gz({file("a\nb")}), ROOM, false, "name not allowed"},
        {"directory with data", gz({[] {
             // The size field announces one byte of content, which a directory can't have.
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
        int fd = open(p.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // With -1 for the output the blocks are only judged and go nowhere;
        // TarIsGivenOnlyTheBlocksTheListingPassed gives a real descriptor there.
        int rc = update_archive_stream(fd, c.room, c.entries, -1, why, sizeof why);
        close(fd);
        EXPECT_EQ(rc == 0, c.ok) << c.what << ": " << why;
        if (!c.ok) {
            // Looks for the reason as a part of the message. An empty one is found at position 0
            // of any text, so the truncated gzip has only to fail.
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.what << ": " << why;
        }
    }
}

// The target is a good archive, so the link itself is the reason for the refusal. A missing file
// and a directory give the same -1.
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
    // The update directory doesn't exist yet; the unpack makes it.
    std::string dir = t.path + "/update/", a = t.path + "/pkg";
    tar_maker::write(a, gz({file("update.xml", "<config/>"), typed("sub/", '5'),
                            file("sub/a", "abc")}));
    char why[300];
    ASSERT_EQ(update_unpack("tar", a.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why), 0)
        << why;
    EXPECT_TRUE(fs::is_regular_file(dir + "update.xml"));
    EXPECT_TRUE(fs::is_regular_file(dir + "sub/a"));
    // A successful unpack leaves its marker in place. Dropping it is the caller's step, so until
    // then the directory still counts as being unpacked.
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
    // -1 is a refusal by the listing. The first member is a good one, yet it isn't written either,
    // as tar isn't started until the whole archive has passed.
    EXPECT_EQ(update_unpack("tar", a.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why),
              -1);
    // is_empty throws when there is no directory, so this also shows that a refusal leaves one
    // behind.
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(fs::exists(t.path + "/evil"));
    // a listing that passes and a tar that fails: what it wrote goes
    tar_maker::write(a, gz({file("ok")}));
    // -2 is a failure after the listing passed. "false" starts and exits with an error; the next
    // call names a program that can't be started, and both end the same way.
    EXPECT_EQ(update_unpack("false", a.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why),
              -2);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(update_unpack("/nonexistent/tar", a.c_str(), dir.c_str(), nullptr, nullptr, why,
                            sizeof why),
              -2);
    EXPECT_TRUE(fs::is_empty(dir));
}

// Looks at the two walks through a directory: one only judges what is there, the other removes it.
// Neither may go through a link.
TEST(UpdateUnpack, WalkRefusesLinksAndEmptyUnlinksThemWithoutFollowing)
{
    tmpdir t;
    std::string dir = t.path + "/d", outside = t.path + "/outside";
    fs::create_directories(dir + "/sub");
    fs::create_directories(outside);
    tar_maker::write(outside + "/keep", "k");
    tar_maker::write(dir + "/sub/f", "f");
    // Directories and regular files alone count as plain.
    EXPECT_EQ(update_dir_plain(dir.c_str()), 1);
    // Put one level down, so the walk has to enter "sub" to find it.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/sub/l").c_str()), 0);
    EXPECT_EQ(update_dir_plain(dir.c_str()), 0);
    // Something that is neither file, directory nor link has to go as well.
    ASSERT_EQ(mkfifo((dir + "/p").c_str(), 0600), 0);
    update_dir_empty(dir.c_str());
    // The contents go and the directory itself stays.
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
}

TEST(UpdateUnpack, EveryUnpackStartsEmptyAndLeavesNothingWritableByOthers)
{
    tmpdir t;
    // The archive lies in the directory that is about to be emptied, so the emptying has to spare
    // it or tar would have nothing to read.
    std::string dir = t.path + "/update/", a = dir + "pkg.tar.gz";
    fs::create_directories(dir + "old");
    tar_maker::write(dir + "update.xml", "<config>an earlier package's</config>");
    tar_maker::write(dir + "old/kxb.zip", "earlier");
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // an archive that lies in the directory itself (the generated package)
    tar_maker::write(a, gz({moded(file("mcu2.bin", "m"), 0777), moded(typed("sub/", '5'), 0777),
                            moded(file("sub/x", "x"), 0666)}));
    // The mask belongs to the whole process. It is put back right after the unpack and before the
    // ASSERT, so a failure can't leave it at 0 for later tests.
    mode_t old = umask(0);  // what tar is given is then the member's mode
    char why[300];
    int rc = update_unpack("tar", a.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why);
    umask(old);
    ASSERT_EQ(rc, 0) << why;
    // Nothing of the earlier package may stay, or its update.xml could be taken for part of the
    // new one.
    EXPECT_FALSE(fs::exists(dir + "update.xml"));
    EXPECT_FALSE(fs::exists(dir + "old"));
    EXPECT_TRUE(fs::is_regular_file(a));
    EXPECT_TRUE(fs::is_regular_file(dir + "mcu2.bin"));
    for (const std::string &p : {dir, dir + "mcu2.bin", dir + "sub", dir + "sub/x"}) {
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        // The mask 07022 covers setuid, setgid and sticky (07000) and write permission for group
        // and others (0022). A mode of 0777 gives 0022 here and would fail; 0755 gives 0.
        EXPECT_EQ(st.st_mode & 07022, 0u) << p << " " << std::oct << (st.st_mode & 07777);
    }
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    // The directory was set to 0777 above, so 0755 shows that the unpack narrows an existing
    // directory too and doesn't only choose the mode of one it makes.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, geteuid());
    // a refused archive changes nothing: what was accepted before stays
    std::string bad = t.path + "/bad";
    // Refused for its "." member. The listing comes before the emptying, so the files of the last
    // accepted package are still there afterwards.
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
    // Securing never creates: a missing directory is an error, so a caller has to make it first.
    EXPECT_EQ(update_dir_secure((dir + "/").c_str()), -1);  // nothing made
    EXPECT_FALSE(fs::exists(dir));
    fs::create_directories(dir);
    EXPECT_EQ(update_dir_secure((dir + "/").c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    tar_maker::write(t.path + "/file", "x");
    // A regular file under the given name is an error as well.
    EXPECT_EQ(update_dir_secure((t.path + "/file").c_str()), -1);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(update_dir_secure(dir.c_str()), 0);
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    fs::create_directories(dir + "/fw/deep");
    fs::create_directories(dir + "/empty");
    for (const char *f : {"/update.xml", "/kxb.zip", "/fw/m.bin", "/fw/deep/other", "/mcu2.bin"})
        tar_maker::write(dir + f, "x");
    // The marker is not in the list of files to keep, yet it has to outlast the clean-up.
    ASSERT_EQ(update_marker_make(dir.c_str()), 0);
    // Doubled slashes and "./" name the same files in other words, so names must be compared by
    // their components and not as strings.
    std::string a = dir + "//./update.xml", b = dir + "/./fw//m.bin";
    const char *keep[] = {a.c_str(), b.c_str()};
    // The 3 counts removed files: kxb.zip, fw/deep/other and mcu2.bin. The directories left
    // without a kept file, fw/deep and empty, go as well but aren't counted.
    EXPECT_EQ(update_dir_keep_only((dir + "/").c_str(), keep, 2), 3);
    EXPECT_TRUE(fs::exists(dir + "/update.xml"));
    EXPECT_TRUE(fs::exists(dir + "/fw/m.bin"));
    EXPECT_EQ(update_marker_present(dir.c_str()), 1);
    for (const char *f : {"/kxb.zip", "/fw/deep", "/mcu2.bin", "/empty"})
        EXPECT_FALSE(fs::exists(dir + f)) << f;
}

TEST(UpdateUnpack, TarIsGivenOnlyTheBlocksTheListingPassed)
{
    tmpdir t;
    std::string body = tar_maker::tar({file("update.xml", "<config/>"), file("a", "abc")});
    // What tar is to receive, to the byte: the members and then two zero blocks of 512 bytes as
    // the end.
    std::string listed = body.substr(0, body.size() - 1024) + std::string(1024, '\0');
    // after the end: another archive in the same gzip stream, then no gzip
    std::string after = tar_maker::tar({moded(file("su", ""), 04755)});
    // The rows differ in packing or in what follows the end, never in the members, so one expected
    // text serves them all. The cut at 700 falls inside the second block, which the reader has to
    // join from two gzip members.
    struct row {
        const char *what;
        std::string archive;
    } rows[] = {
        {"one member", tar_maker::gzip(body)},
        {"members split mid-block", tar_maker::gzip(body.substr(0, 700)) +
                                        tar_maker::gzip(body.substr(700))},
        {"an archive after the end", tar_maker::gzip(body + after)},
        {"garbage after the gzip stream", tar_maker::gzip(body) + "\x28\xb5\x2f\xfd garbage"},
    };
    for (const auto &r : rows) {
        std::string p = t.path + "/a";
        tar_maker::write(p, r.archive);
        int fd = open(p.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // A file and not a pipe, so the stream can write everything before anything is read back,
        // with no second thread to drain it. It is gone once closed.
        FILE *out = tmpfile();
        ASSERT_TRUE(out);
        char why[300];
        EXPECT_EQ(update_archive_stream(fd, 1 << 20, UINT64_MAX, fileno(out), why, sizeof why), 0)
            << r.what << ": " << why;
        close(fd);
        std::string got;
        // The blocks were written through the descriptor, which shares its position with this
        // FILE; without going back to the start the read would begin at their end.
        rewind(out);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0)
            got.append(buf, n);
        fclose(out);
        // Equal to the byte: a single block from behind the end, or one left out, would show.
        EXPECT_EQ(got, listed) << r.what;
    }
}

TEST(UpdateUnpack, APolyglotArchiveIsNeverUnpacked)
{
    tmpdir t;
    std::string dir = t.path + "/update/", a = t.path + "/pkg";
    // the hidden package would pass its check: only the listing stands
    // between it and the update
    std::string hidden = tar_maker::tar({file("update.xml", "<config/>"), file("hidden.bin")});
    // Once as it is and once inside gzip. The first fails because it isn't gzip, the second
    // because what comes out has no ustar header.
    for (const std::string &pkg : {tar_maker::zstd_polyglot("harmless", hidden),
                                   tar_maker::gzip(tar_maker::zstd_polyglot("harmless", hidden))}) {
        tar_maker::write(a, pkg);
        char why[300];
        EXPECT_EQ(update_unpack("tar", a.c_str(), dir.c_str(), nullptr, nullptr, why, sizeof why),
                  -1)
            << why;
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST(UpdateUnpack, AnArchiveChangedAfterItsListingIsNotUnpacked)
{
    tmpdir t;
    std::string dir = t.path + "/update/", a = t.path + "/pkg", evil = t.path + "/evil";
    // the same first gzip member (more than a pipe holds), then the end or a
    // setuid member
    std::mt19937 rng(46);
    // Random bytes hardly compress, so the first gzip member stays about 1 MiB. The fixed seed
    // makes the archive the same in each run.
    std::string big(1 << 20, '\0');
    for (char &c : big)
        c = char(rng());
    // A single entry without the end blocks, so the tar stream carries on into whichever gzip
    // member is put behind it.
    std::string first = tar_maker::gzip(tar_maker::entry(file("big.bin", big)));
    tar_maker::write(a, first + tar_maker::gzip(std::string(1024, '\0')));
    // Starts with the same bytes as the listed archive; the two part only after the big member,
    // where this one has "su" in place of the end.
    tar_maker::write(evil, first + tar_maker::gzip(tar_maker::tar({moded(file("su", "s"), 04755)})));
    // a "tar" that swaps the file in place before it reads anything
    std::string prog = t.path + "/tar";
    // cat writes into the existing file and doesn't replace it, so a descriptor opened earlier
    // sees the new content. The real tar then runs with the arguments it was given.
    tar_maker::write(prog, "#!/bin/sh\ncat '" + evil + "' > '" + a + "'\nexec tar \"$@\"\n");
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    char why[300];
    // -2 and not -1: the listing had accepted the archive, and the change was noticed while the
    // blocks were being handed to tar.
    EXPECT_EQ(update_unpack(prog.c_str(), a.c_str(), dir.c_str(), nullptr, nullptr, why,
                            sizeof why),
              -2);
    EXPECT_NE(std::string(why).find("changed"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(dir + "su"));
    // Whatever tar had already written of big.bin is removed again, so no half of a changed
    // archive stays.
    EXPECT_TRUE(fs::is_empty(dir));
}
