// Configuration-manager writes that must not go wrong: values a file cannot
// hold, file names that the other files try to change or that leave the
// configuration directory, temporary files of an interrupted write, and the
// number of fsyncs a system-file write costs once the manager runs.
//
// This program counts the fsyncs of the whole process: its own fsync,
// fdatasync and rename stand in front of the C library's.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "config_test_util.h"
#include "../support/log_capture.h"

namespace {
// Atomic, because the wrappers below can be entered from any thread of the process.
std::atomic<int> fsyncs{0}, renames{0};
}

// C linkage gives this the plain name that the program's calls are bound to. It enters the kernel
// directly, since calling fsync here would call itself. Result and errno are those of the library
// function, so callers notice no difference.
extern "C" int fsync(int fd)
{
    fsyncs++;
    return static_cast<int>(syscall(SYS_fsync, fd));
}

// Counted together with fsync, so switching from one to the other does not make a write look
// cheaper.
extern "C" int fdatasync(int fd)
{
    fsyncs++;
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

// With AT_FDCWD on both sides renameat resolves the paths just as rename does, and it also exists
// on architectures without a rename system call.
extern "C" int rename(const char *from, const char *to)
{
    renames++;
    return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace {

using namespace cfgtest;

// Every test gets its own directory tree, with the manager's paths pointed into it, so tests share
// no files and nothing under /etc is used.
class ManagerWrites : public ::testing::Test {
protected:
    // The order matters: the directory must exist before it becomes the configuration path, and
    // the path table must be set before a test starts the manager.
    void SetUp() override
    {
        logcap::start();
        logcap::clear();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/kxb_cfgwr.XXXXXX";
        top = mkdtemp(t);
        top += "/";
        // The configuration directory is one below, so that a name that
        // leaves it still lands in this test's own directory.
        dir = top + "conf/";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(confpath_set(dir.c_str()), 0);
        sys = dir + "sys_config.xml";
        bak = dir + "sys_config_bak.xml";
        md5_sys = dir + "md5_sys_config";
        md5_bak = dir + "md5_sys_config_bak";
        // The table gets pointers into the fixture's strings, so these must not be changed while a
        // test runs.
        md5path[MD5_SYS_CONF_PATH] = {sys.c_str(), md5_sys.c_str()};
        md5path[MD5_SYS_CONF_BAK_PATH] = {bak.c_str(), md5_bak.c_str()};
        main_file = dir + "config.xml";
        write_main("sys_config.xml", "keep_config.xml");
        // There is no backup and no sidecar yet, so the first start of each test creates them. The
        // values 1 and "old" are what later checks expect to find untouched.
        spit(sys, "<config><array name=\"powermode\"><key name=\"sleep_cnt\">1</key></array>"
                  "<array name=\"vehicle\"><key name=\"plate\">old</key></array></config>");
        spit(dir + "keep_config.xml", "<config/>");
    }
    // Removing the parent directory also takes away a file that a test let escape from conf/.
    void TearDown() override { std::filesystem::remove_all(top); }

    // Only the names of the system and the keep file vary. The user file is named here but not
    // created; a test that wants one writes it.
    void write_main(const std::string &sys_name, const std::string &keep_name)
    {
        spit(main_file, "<config><array name=\"config_manager\">"
                        "<key name=\"sys_config_file\">" + sys_name + "</key>"
                        "<key name=\"sys_config_file_bak\">sys_config_bak.xml</key>"
                        "<key name=\"keep_config_file\">" + keep_name + "</key>"
                        "<key name=\"user_config_file\">user_config.xml</key>"
                        "</array></config>");
    }
    int start() { return config_manager_init(main_file.c_str()); }

    // top and dir end with a slash, so file names are appended to them as they are.
    std::string top, dir, sys, bak, md5_sys, md5_bak, main_file;
};

// ------------------------------------------------------------ refused values

struct refused_case {
    const char *what;
    // Strings with their own length and not C strings, because some cases carry a NUL byte in the
    // middle.
    std::string key, value;
};

TEST_F(ManagerWrites, RefusedValueChangesNothingAndTheNextWriteLands)
{
    // The two cases with a NUL pass the length, as the literal would otherwise end there. Literals
    // are split after a hex escape when the next letter is a hex digit: "\xa9A" would be read as
    // one escape. The bytes be a9 cannot start a UTF-8 character, ed a0 80 encodes U+D800, c0 af
    // is a two-byte form of "/", and e4 b8 lacks its third byte.
    const refused_case cases[] = {
        {"GBK plate", "vehicle.plate", "\xbe\xa9" "A12345"},
        {"control byte", "vehicle.plate", "A\x01" "B"},
        {"NUL byte", "vehicle.plate", std::string("ab\0cd", 5)},
        {"UTF-16 surrogate in UTF-8", "vehicle.plate", "\xed\xa0\x80"},
        {"over-long UTF-8", "vehicle.plate", "\xc0\xaf"},
        {"cut UTF-8", "vehicle.plate", "\xe4\xb8"},
        {"key with a control byte", "vehicle.pl\x02te", "x"},
        {"key with a NUL byte", std::string("vehicle.p\0late", 14), "x"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The log is emptied per case, so the message found below belongs to this case and not to
        // the one before.
        logcap::clear();
        EXPECT_EQ(in_child([&] {
                      CHECK(start() == 0);
                      // A good write goes before the refused one and another after it. The files
                      // are carried from case to case, so writing 5 first makes the later 7 a real
                      // change each time.
                      CHECK(config_manager_set_value_int(octstr_imm("powermode.sleep_cnt"), 5) == 0);
                      octstr *k = octstr_create(c.key.data(), static_cast<long>(c.key.size()));
                      octstr *v = octstr_create(c.value.data(), static_cast<long>(c.value.size()));
                      // The same pair is tried for the system file and for the keep file; both
                      // ways must refuse it.
                      int refused = config_manager_set_value(k, v);
                      int refused_keep = config_manager_set_value_ex(k, v, KEEP_CONF);
                      octstr_destroy(k);
                      octstr_destroy(v);
                      CHECK(refused == -1 && refused_keep == -1);
                      CHECK(value("vehicle.plate") == "old");  // the merged tree keeps the old value
                      // This is the point of the test: a refused value left behind in the tree
                      // would go into the file with this next write and spoil it.
                      CHECK(config_manager_set_value_int(octstr_imm("powermode.sleep_cnt"), 7) == 0);
                      return 0;
                  }),
                  0);
        EXPECT_TRUE(logcap::has("a configuration file cannot hold it"));
        std::string s = slurp(sys);
        EXPECT_NE(s.find("<key name=\"sleep_cnt\">7</key>"), std::string::npos) << s;
        EXPECT_NE(s.find("<key name=\"plate\">old</key>"), std::string::npos) << s;
        EXPECT_EQ(sidecar_hex(md5_sys), md5sum(sys));
        // A second start reads the file back, which shows that it still loads as a document and
        // not just that the expected text is in it.
        EXPECT_EQ(in_child([&] {
                      CHECK(start() == 0);
                      CHECK(value("powermode.sleep_cnt") == "7");
                      CHECK(value("vehicle.plate") == "old");
                      return 0;
                  }),
                  0);
    }
    // What a file can hold passes: UTF-8 text, tab, line ends, markup bytes.
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  // Holds a three-byte and a four-byte character, a tab, markup and a carriage
                  // return. Markup has to be escaped to survive, and an XML parser turns a literal
                  // CR LF into a single LF, so the line end must be written in a form that keeps
                  // both.
                  const char *v = "\xe4\xba\xac" "A12345\t<&>\r\n\xf0\x9f\x9a\x9a";
                  CHECK(config_manager_set_value(octstr_imm("vehicle.plate"), octstr_imm(v)) == 0);
                  return 0;
              }),
              0);
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(value("vehicle.plate") == "\xe4\xba\xac" "A12345\t<&>\r\n\xf0\x9f\x9a\x9a");
                  return 0;
              }),
              0);
}

// ------------------------------------------------------------ file names

// The keep and the user file say where writes go; they are not listened to.
TEST_F(ManagerWrites, FileNamesComeFromTheMainFileAlone)
{
    const std::string main_before = slurp(main_file);
    // If these names were obeyed, keep values and the backup would be written over the main file
    // and system values would go to elsewhere.xml.
    const std::string redirect =
        "<config><array name=\"config_manager\">"
        "<key name=\"sys_config_file\">elsewhere.xml</key>"
        "<key name=\"sys_config_file_bak\">config.xml</key>"
        "<key name=\"keep_config_file\">config.xml</key>"
        "<key name=\"user_config_file\">other_user.xml</key>"
        "</array></config>";
    spit(dir + "user_config.xml", redirect);
    spit(dir + "keep_config.xml", redirect);
    // The system file tries to move the keep file as well, so each of the three other files
    // carries names that must have no effect.
    spit(sys, "<config><array name=\"config_manager\">"
              "<key name=\"keep_config_file\">config.xml</key></array>"
              "<key name=\"n\">0</key></config>");
    spit(dir + "other_user.xml", "<config><key name=\"n\">from other user file</key></config>");
    // The second run starts from files that the first has written, so names must not take effect
    // by way of a saved tree either.
    for (int run = 0; run < 2; run++) {
        EXPECT_EQ(in_child([&] {
                      CHECK(start() == 0);
                      CHECK(config_manager_set_value_int(octstr_imm("n"), 1) == 0);
                      // Writing n twice shows that the target does not move after the first write.
                      CHECK(config_manager_set_value_int(octstr_imm("n"), 2) == 0);
                      CHECK(config_manager_set_value_ex(octstr_imm("modem.imsi"), octstr_imm("4600"),
                                                        KEEP_CONF) == 0);
                      return 0;
                  }),
                  0);
    }
    // Compared byte for byte: the main file must not be written at all.
    EXPECT_EQ(slurp(main_file), main_before);
    EXPECT_EQ(slurp(dir + "elsewhere.xml"), "<missing>");
    EXPECT_NE(slurp(sys).find("<key name=\"n\">2</key>"), std::string::npos);
    EXPECT_NE(slurp(dir + "keep_config.xml").find("4600"), std::string::npos);
    // The reads agree with the writes: n comes from the system file and not from the decoy user
    // file, which holds another text for it.
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(value("n") == "2");
                  CHECK(value("modem.imsi") == "4600");
                  return 0;
              }),
              0);
}

TEST_F(ManagerWrites, NameOutsideTheConfigurationDirectoryIsRefusedAtLoad)
{
    // Tried are a way up, a subdirectory, an absolute path, the empty name and the two directory
    // entries. What is accepted is a plain file name in the configuration directory.
    const char *names[] = {"../escaped.xml", "sub/escaped.xml", "/tmp/kxb_cfgwr_abs.xml", "", ".",
                           ".."};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        logcap::clear();
        for (const bool as_keep : {false, true}) {
            // The bad name goes into one slot while the other keeps its normal name, so the
            // failing write can be put down to that slot.
            write_main(as_keep ? "sys_config.xml" : name, as_keep ? name : "keep_config.xml");
            int type = as_keep ? KEEP_CONF : SYS_CONF;
            // A bad name does not stop the manager: the start returns 0, and writes to that file
            // are answered with -1.
            EXPECT_EQ(in_child([&] {
                          CHECK(start() == 0);
                          CHECK(config_manager_set_value_ex(octstr_imm("n"), octstr_imm("1"),
                                                            type) == -1);
                          return 0;
                      }),
                      0);
            EXPECT_TRUE(logcap::has(as_keep ? "config_manager.keep_config_file is not a file name"
                                            : "config_manager.sys_config_file is not a file name"));
            EXPECT_EQ(logcap::level_of(as_keep
                                           ? "config_manager.keep_config_file is not a file name"
                                           : "config_manager.sys_config_file is not a file name"),
                      "error");
        }
    }
    // "../escaped.xml" would land in top, which is why the configuration directory lies one level
    // below it.
    EXPECT_EQ(slurp(top + "escaped.xml"), "<missing>");
    EXPECT_EQ(slurp(dir + "sub/escaped.xml"), "<missing>");
    EXPECT_EQ(slurp("/tmp/kxb_cfgwr_abs.xml"), "<missing>");
}

// ------------------------------------------------------------ leftovers

TEST_F(ManagerWrites, TemporaryFilesOfACutAreRemovedAtLoad)
{
    // These are names of files the manager writes, followed by a dot and six letters or digits,
    // the form mkstemp gives its files.
    const std::vector<std::string> left = {"sys_config.xml.AbC123", "sys_config_bak.xml.zzzzzz",
                                           "keep_config.xml.000000", "md5_sys_config.Q1w2E3",
                                           "md5_sys_config_bak.XXXXXX"};
    // Each of these misses the pattern in one point: three characters, seven characters, a dash
    // among the six, a file that is not the manager's, and the main file.
    const std::vector<std::string> kept = {"sys_config.xml.tmp", "sys_config.xml.ABCDEFG",
                                           "sys_config.xml.AB-DEF", "other.xml.ABCDEF",
                                           "config.xml.ABCDEF"};
    // The content is a cut document, as an interrupted write would leave it.
    for (const std::string &n : left)
        spit(dir + n, "<config><key name=\"n\">half");
    for (const std::string &n : kept)
        spit(dir + n, "x");
    // The name fits the pattern, but it is a directory.
    ASSERT_EQ(mkdir((dir + "sys_config.xml.DIR123").c_str(), 0700), 0);
    // Nothing is written by the test itself, so the removal has to come from loading alone.
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  return 0;
              }),
              0);
    for (const std::string &n : left)
        EXPECT_EQ(slurp(dir + n), "<missing>") << n;
    for (const std::string &n : kept)
        EXPECT_EQ(slurp(dir + n), "x") << n;
    struct stat st;
    EXPECT_EQ(stat((dir + "sys_config.xml.DIR123").c_str(), &st), 0) << "a directory is left alone";
}

// ------------------------------------------------------------ cost

// Once the manager runs, a system-file write costs at most three fsyncs
// (the new file, its sidecar, the directory), and every write still leaves
// the backup pair at the state before it.
TEST_F(ManagerWrites, SteadyStateSystemWriteTakesAtMostThreeFsyncs)
{
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  const int writes = 20;
                  // Counted from after the start, so the files created and synced by the start-up
                  // repair do not enter the figure.
                  int before = fsyncs, renames_before = renames;
                  for (int i = 1; i <= writes; i++) {
                      CHECK(config_manager_set_value_int(octstr_imm("powermode.sleep_cnt"), i) == 0);
                      // the backup pair is the state before this write
                      std::string b = slurp(bak);
                      // The file already holds 1 at the start, so the backup reads 1 after the
                      // first write and again after the second. From then on it is one behind: 2
                      // after writing 3, and 19 after writing 20.
                      CHECK(b.find("<key name=\"sleep_cnt\">" + std::to_string(i - 1 == 0 ? 1 : i - 1) +
                                   "</key>") != std::string::npos);
                      // Both pairs must match their sidecars after every single write, not just at
                      // the end, since a restart may come between any two writes.
                      CHECK(sidecar_hex(md5_bak) == md5sum(bak));
                      CHECK(sidecar_hex(md5_sys) == md5sum(sys));
                  }
                  // Integer division rounds down, so 59 fsyncs in 20 writes give 2 here. The value
                  // serves just for the lower bound below.
                  int per_write = (fsyncs - before) / writes;
                  printf("fsyncs per system write: %.2f, renames: %.2f\n",
                         static_cast<double>(fsyncs - before) / writes,
                         static_cast<double>(renames - renames_before) / writes);
                  fflush(stdout);
                  // The total is compared and not the average: 61 fsyncs would still divide down
                  // to 3 but must fail.
                  CHECK(fsyncs - before <= 3 * writes);
                  // At least one fsync per write: this fails if writes are not synced, and also if
                  // the counting wrappers are not the functions being called.
                  CHECK(per_write >= 1);
                  return 0;
              }),
              0);
    EXPECT_NE(slurp(sys).find("<key name=\"sleep_cnt\">20</key>"), std::string::npos);
}

} // namespace
