// The configuration manager: start-up repair of the system file against its
// MD5 sidecars, the merge order of the files, run-time writes that persist
// across a restart, typed and list values, failures, the vehicle-model
// directory and concurrent use from several threads.
//
// The manager lives for the whole process, so every start runs in a child
// process of its own; the sidecar table points into a private directory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/config_manager.h"
#include "base/list.h"
#include "base/octstr.h"
#include "config_test_util.h"
#include "../support/log_capture.h"

namespace {

using namespace cfgtest;

// Gives a test a private directory, points the configuration path and the sidecar table at it, and
// writes a main file naming the backup, keep and user files. A test then lays out the files it
// needs, runs start() inside in_child(), and checks values in the child and the resulting files
// and log records in the parent. Files in the directory are what carries state from one child to
// the next, so two in_child() calls in a row act as a restart. A test that needs fewer files named
// calls write_main() again before its first start.
class Manager : public ::testing::Test {
protected:
    void SetUp() override
    {
        logcap::start();
        logcap::clear();
        // mkdtemp() writes the chosen name into its argument, so the template has to be a writable
        // array and not a string literal.
        char t[] = "/tmp/kxb_cfgmgr.XXXXXX";
        dir = mkdtemp(t);
        // The trailing slash has to be there: paths below are built by plain concatenation, as in
        // dir + "sys_config.xml".
        dir += "/";
        ASSERT_EQ(confpath_set(dir.c_str()), 0);
        sys = dir + "sys_config.xml";
        bak = dir + "sys_config_bak.xml";
        orig = dir + "sys_config_orig.xml";
        md5_sys = dir + "md5_sys_config";
        md5_bak = dir + "md5_sys_config_bak";
        // The four paths must be final by this point, because c_str() is taken here and a later
        // change to one of the strings would not reach the table.
        md5path[MD5_SYS_CONF_PATH] = {sys.c_str(), md5_sys.c_str()};
        md5path[MD5_SYS_CONF_BAK_PATH] = {bak.c_str(), md5_bak.c_str()};
        main_file = dir + "config.xml";
        write_main(true, true, true);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A false flag drops the key that names that file, while the system file stays named. The key
    // v is "main" here, so a test that reads "main" back knows that no later file supplied v;
    // from_main exists nowhere else and shows that the main file was merged at all.
    void write_main(bool with_bak, bool with_keep, bool with_user)
    {
        std::string m = "<config><array name=\"config_manager\">"
                        "<key name=\"sys_config_file\">sys_config.xml</key>";
        if (with_bak)
            m += "<key name=\"sys_config_file_bak\">sys_config_bak.xml</key>";
        if (with_keep)
            m += "<key name=\"keep_config_file\">keep_config.xml</key>";
        if (with_user)
            m += "<key name=\"user_config_file\">user_config.xml</key>";
        m += "</array><key name=\"v\">main</key><key name=\"from_main\">m</key></config>";
        spit(main_file, m);
    }
    // Call this inside in_child(): a second call in the same process returns -1, so a start made
    // by the test process itself would be inherited by later children and spoil them.
    int start() { return config_manager_init(main_file.c_str()); }

    std::string dir, sys, bak, orig, md5_sys, md5_bak, main_file;
};

// ------------------------------------------------------------ repair

TEST_F(Manager, RepairMatrix)
{
    // The three texts give v a different value, so reading v after a start tells which copy was
    // used.
    const std::string S = cfg("sys"), B = cfg("bak"), O = cfg("orig");
    const std::string half = S.substr(0, S.size() / 2);  // a write cut short
    enum Side { NONE, MATCH, STALE, SHORT };
    // One starting state of the disk and what a start must make of it. Files are named by letter
    // and turned into text by content(): S, B and O are the three good texts, H is the first half
    // of S, X is a well-formed text that differs from them.
    struct Row {
        const char *what;
        const char *sys, *bak, *orig;  // null: no such file
        Side side_sys, side_bak;
        const char *want_sys, *want_bak;  // null: no file
        // False where no good copy exists; the sidecars must then stay as they were.
        bool sidecars_rewritten;
        const char *value;                // v as read after the start
    };
    // A missing sidecar and a wrong one are treated differently. With no sidecars, a system file
    // that is present is accepted and copied over the backup, so B becomes S. With a five-byte
    // sidecar the same intact S is rejected and replaced by B. When both copies are bad the
    // factory copy replaces both, and without one the start still succeeds, leaves H and X in
    // place and serves v from the main file.
    const Row rows[] = {
        {"no sidecars, system file present", "S", "B", "O", NONE, NONE, "S", "S", true, "sys"},
        {"good system file", "S", "B", "O", MATCH, MATCH, "S", "S", true, "sys"},
        {"system changed outside, good backup", "X", "B", "O", STALE, MATCH, "B", "B", true,
         "bak"},
        {"system cut short, good backup", "H", "B", "O", STALE, MATCH, "B", "B", true, "bak"},
        {"system missing, good backup", nullptr, "B", "O", STALE, MATCH, "B", "B", true, "bak"},
        {"system missing, no sidecars", nullptr, "B", "O", NONE, NONE, "B", "B", true, "bak"},
        {"short system sidecar, good backup", "S", "B", "O", SHORT, MATCH, "B", "B", true,
         "bak"},
        {"both bad, factory copy", "X", "H", "O", STALE, STALE, "O", "O", true, "orig"},
        {"both missing, factory copy", nullptr, nullptr, "O", STALE, STALE, "O", "O", true,
         "orig"},
        {"both bad, no factory copy", "H", "X", nullptr, STALE, STALE, "H", "X", false, "main"},
    };
    // Any letter other than S, B, O and H ends at the last return, which is how X gets its text.
    auto content = [&](const char *c) -> std::string {
        std::string s = c;
        if (s == "S")
            return S;
        if (s == "B")
            return B;
        if (s == "O")
            return O;
        if (s == "H")
            return half;
        return cfg("changed");  // "X": well-formed, not what the sidecar says
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Rows share one directory, so what the previous row left must go first; a file that is
        // already absent makes unlink() fail harmlessly.
        for (const std::string &f : {sys, bak, orig, md5_sys, md5_bak})
            unlink(f.c_str());
        if (r.sys)
            spit(sys, content(r.sys));
        if (r.bak)
            spit(bak, content(r.bak));
        if (r.orig)
            spit(orig, O);
        // Sidecars: MATCH describes the file, STALE describes another text.
        spit(dir + "stale", "something else");
        // Runs after the data files are written, because MATCH hashes the file as it stands on
        // disk. Rows with a missing file use STALE or NONE, since there is nothing to hash.
        auto make_side = [&](Side s, const std::string &file, const std::string &side) {
            if (s == NONE)
                return;
            // Five bytes cannot be an MD5 digest, which takes 16.
            if (s == SHORT) {
                spit(side, "short");
                return;
            }
            std::string src = s == MATCH ? file : dir + "stale";
            std::string hex = md5sum(src);
            std::string raw;
            // A sidecar holds the raw digest and not its hex text: 32 digits are taken in pairs, i
            // = 0, 2, ... 30, giving 16 bytes, so the pair "a1" becomes the single byte 0xA1.
            for (size_t i = 0; i < 32; i += 2)
                raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            spit(side, raw);
        };
        make_side(r.side_sys, sys, md5_sys);
        make_side(r.side_bak, bak, md5_bak);
        // Taken before the first start, for the row in which the sidecars must come through
        // unchanged.
        std::string side_sys_before = sidecar_hex(md5_sys), side_bak_before = sidecar_hex(md5_bak);

        // Twice: the second start finds everything as the first left it.
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run == 0 ? "first start" : "second start");
            // Cleared for each run, or the failure message of the first start would satisfy the
            // check made after the second.
            logcap::clear();
            std::string want_v = r.value;
            EXPECT_EQ(in_child([&] {
                          CHECK(start() == 0);
                          CHECK(value("v") == want_v);
                          return 0;
                      }),
                      0);
            // slurp() gives "<missing>" for a file that does not exist, so absence and content are
            // checked by one comparison.
            EXPECT_EQ(slurp(sys), r.want_sys ? content(r.want_sys) : "<missing>");
            EXPECT_EQ(slurp(bak), r.want_bak ? content(r.want_bak) : "<missing>");
            // After a repair or a normal start both sidecars must describe the files now on disk,
            // including a backup that was just overwritten.
            if (r.sidecars_rewritten) {
                EXPECT_EQ(sidecar_hex(md5_sys), md5sum(sys));
                EXPECT_EQ(sidecar_hex(md5_bak), md5sum(bak));
            } else {
                // Nothing good was found: no sidecar is made to vouch for a bad file.
                EXPECT_EQ(sidecar_hex(md5_sys), side_sys_before);
                EXPECT_EQ(sidecar_hex(md5_bak), side_bak_before);
                EXPECT_TRUE(logcap::has("update file md5_sys_config fail"));
            }
            // sidecars and copies are made 0600
            std::vector<std::string> made;
            if (r.sidecars_rewritten)
                made = {md5_sys, md5_bak};
            // Lists the files the start had to write: those that were absent or whose letter
            // changed. A file left alone keeps the mode spit() gave it, so its mode proves
            // nothing. In the first row S stays S and is skipped, while the backup goes from B to
            // S and is checked. The std::string makes this a comparison of text and not of
            // pointers.
            if (r.want_sys && (!r.sys || std::string(r.want_sys) != r.sys))
                made.push_back(sys);
            if (r.want_bak && (!r.bak || std::string(r.want_bak) != r.bak))
                made.push_back(bak);
            for (const std::string &f : made) {
                struct stat st;
                ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
                // The mask removes the file type bits that st_mode also carries.
                EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
            }
        }
    }
}

// The system file is good and matches its sidecar, so the start must succeed with it even though
// refreshing the backup fails. The backup's sidecar may be rewritten only after the copy worked;
// otherwise it would describe content the backup does not hold.
TEST_F(Manager, FailedBackupCopyLeavesTheBackupSidecarAlone)
{
    spit(sys, cfg("sys"));
    spit(md5_sys, raw_digest(md5sum(sys)));
    // A directory refuses both an open for writing and a rename of a file onto it, for root as
    // well, which a read-only file would not.
    ASSERT_EQ(mkdir(bak.c_str(), 0700), 0);  // nothing can be copied over it
    // Sixteen characters, the length of a real digest, so the value is well-sized but recognisable
    // if anything overwrites it.
    spit(md5_bak, "0123456789abcdef");
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(value("v") == "sys");
                  return 0;
              }),
              0);
    EXPECT_EQ(sidecar_hex(md5_sys), md5sum(sys));
    EXPECT_EQ(slurp(md5_bak), "0123456789abcdef");
    EXPECT_TRUE(logcap::has("update file md5_sys_config fail"));
    rmdir(bak.c_str());
}

// With no backup named, the system file is read as it is and neither a sidecar nor a backup
// appears. The missing keep file name costs a warning and does not stop the start.
TEST_F(Manager, NoRepairWithoutBackupName)
{
    write_main(false, false, false);
    spit(sys, cfg("sys"));
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(value("v") == "sys");
                  return 0;
              }),
              0);
    EXPECT_EQ(slurp(md5_sys), "<missing>");
    EXPECT_EQ(slurp(bak), "<missing>");
    EXPECT_TRUE(logcap::has("no config_manager.keep_config_file! in config_manager"));
    EXPECT_EQ(logcap::level_of("no config_manager.keep_config_file! in config_manager"),
              "warning");
}

// ------------------------------------------------------------ merge, writes

TEST_F(Manager, LaterFilesWinAndWritesPersistAcrossRestart)
{
    // The files overlap in v and each but the user file adds a key of its own. Reading "user" for
    // v shows who wins, and the from_ keys show that the losing files were still merged in and not
    // replaced.
    spit(sys, "<config><key name=\"v\">sys</key><key name=\"from_sys\">s</key>"
              "<array name=\"net\"><key name=\"host\">h</key></array></config>");
    spit(dir + "keep_config.xml", "<config><key name=\"v\">keep</key>"
                                  "<key name=\"from_keep\">k</key></config>");
    spit(dir + "user_config.xml", "<config><key name=\"v\">user</key></config>");
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(start() == -1);  // once only
                  CHECK(value("v") == "user");
                  CHECK(value("from_main") == "m");
                  CHECK(value("from_sys") == "s");
                  CHECK(value("from_keep") == "k");
                  CHECK(value("net.host") == "h");
                  // Without a file type the write goes to the system file. It also changes the
                  // merged value at once, so for the rest of this run it beats the user file.
                  CHECK(config_manager_set_value(octstr_imm("v"), octstr_imm("written")) == 0);
                  CHECK(value("v") == "written");
                  // The value contains characters that XML reserves, so it must be escaped on
                  // saving and come back unchanged after the restart.
                  CHECK(config_manager_set_value(octstr_imm("net.host"),
                                                 octstr_imm("a&b<c>")) == 0);
                  // Neither new nor new.deep exists yet; the write has to create the arrays on the
                  // way to the key.
                  CHECK(config_manager_set_value(octstr_imm("new.deep.k"), octstr_imm("n")) == 0);
                  // Sent to the keep file, so the system file must not contain it; the search for
                  // "modem" below checks that.
                  CHECK(config_manager_set_value_ex(octstr_imm("modem.imei"), octstr_imm("3567"),
                                                    KEEP_CONF) == 0);
                  return 0;
              }),
              0);
    // The system file holds its own tree only, never the merged one.
    std::string s = slurp(sys);
    // The saved file has the escaped form, while the getter in the second child returns the plain
    // one.
    EXPECT_NE(s.find("a&amp;b&lt;c&gt;"), std::string::npos) << s;
    EXPECT_EQ(s.find("from_main"), std::string::npos) << s;
    EXPECT_EQ(s.find("modem"), std::string::npos) << s;
    EXPECT_NE(slurp(dir + "keep_config.xml").find("3567"), std::string::npos);
    EXPECT_EQ(sidecar_hex(md5_sys), md5sum(sys));
    // The backup is the system file as it was before the last write, so a
    // cut between a save and its sidecar loses that write only.
    EXPECT_NE(slurp(bak).find("written"), std::string::npos);
    // Three writes went to the system file: v, net.host, then new.deep.k. The backup therefore has
    // the first two and lacks the third. The later write to the keep file does not move the backup
    // forward.
    EXPECT_NE(slurp(bak).find("a&amp;b"), std::string::npos);
    EXPECT_EQ(slurp(bak).find("<key name=\"k\">n</key>"), std::string::npos)
        << "not yet the last write";
    EXPECT_EQ(sidecar_hex(md5_bak), md5sum(bak));
    // The test created the first two of these itself, so the mode checked here is the one left by
    // the manager's save.
    for (const std::string &f : {sys, dir + "keep_config.xml", md5_sys}) {
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }

    // The restart. "written" is still in the system file, but files are merged afresh and the user
    // file comes later, so v reads "user" again. The other three keys have no rival in a later
    // file and show their written values.
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(value("v") == "user");  // the user file wins again
                  CHECK(value("net.host") == "a&b<c>");
                  CHECK(value("new.deep.k") == "n");
                  CHECK(value("modem.imei") == "3567");
                  return 0;
              }),
              0);
    // The good system file was copied over the backup at this start.
    EXPECT_EQ(slurp(bak), slurp(sys));
    EXPECT_EQ(sidecar_hex(md5_bak), md5sum(bak));
}

// Rebuilds the state on disk after a power cut and starts on it. The third save leaves n=3 in the
// system file and n=2 in the backup, with a sidecar that matches the backup. Putting back the
// system sidecar from the second save makes n=3 fail its check, so the start restores the backup
// and reads 2.
TEST_F(Manager, CutBetweenASaveAndItsSidecarLosesOnlyThatWrite)
{
    // With no keep or user file named, n can come from the system file or its backup alone.
    write_main(true, false, false);
    spit(sys, "<config><key name=\"n\">0</key></config>");
    std::string sidecar_after_first;
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(config_manager_set_value_int(octstr_imm("n"), 1) == 0);
                  CHECK(config_manager_set_value_int(octstr_imm("n"), 2) == 0);
                  // Saved between the second and third write, while the sidecar still describes
                  // n=2.
                  spit(dir + "side1", slurp(md5_sys));
                  CHECK(config_manager_set_value_int(octstr_imm("n"), 3) == 0);
                  return 0;
              }),
              0);
    // As if the power went after the third save's rename, before its sidecar's.
    spit(md5_sys, slurp(dir + "side1"));
    // Confirms the setup: if the sidecar still matched, the start below would have nothing to
    // repair.
    EXPECT_NE(sidecar_hex(md5_sys), md5sum(sys));
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(value("n") == "2");
                  return 0;
              }),
              0);
    EXPECT_EQ(sidecar_hex(md5_sys), md5sum(sys));
}

TEST_F(Manager, TypedValuesAndLists)
{
    // An empty root is still a readable tree, so the writes below can be saved and return 0.
    spit(sys, "<config/>");
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  const octstr *k = octstr_imm("t.n");
                  CHECK(config_manager_set_value_int(k, 5) == 0);
                  CHECK(value("t.n") == "5");
                  // The smallest int has no positive counterpart, so code that formats or parses
                  // by negating first would get it wrong.
                  CHECK(config_manager_set_value_int(k, static_cast<int>(0x80000000u)) == 0);
                  CHECK(value("t.n") == "-2147483648");
                  int i = 0;
                  CHECK(config_manager_get_value_int(k, &i) == 0 && i == INT32_MIN);
                  // Doubles are stored with six decimals. 1.5 is exact in binary and in that text,
                  // so the comparison with == below is sound.
                  CHECK(config_manager_set_value_double(k, 1.5) == 0);
                  CHECK(value("t.n") == "1.500000");
                  double d = 0;
                  CHECK(config_manager_get_value_double(k, &d) == 0 && d == 1.5);
                  CHECK(config_manager_set_value(k, octstr_imm("0xBEEF")) == 0);
                  uint32_t h = 0;
                  CHECK(config_manager_get_value_hex(k, &h) == 0 && h == 0xBEEF);
                  // The integer getter accepts the 0x form too and gives 48879.
                  CHECK(config_manager_get_value_int(k, &i) == 0 && i == 0xBEEF);
                  // 7 is neither result, so b == 0 proves the getter stored something.
                  int b = 7;
                  // The boolean getter returns the value itself as well as storing it: 0 for text
                  // that does not mean yes, 1 for "YES", and -1 for failure. A caller that tests
                  // only for non-zero would take a missing key for true.
                  CHECK(config_manager_get_value_bool(k, &b) == 0 && b == 0);
                  CHECK(config_manager_set_value(k, octstr_imm("YES")) == 0);
                  CHECK(config_manager_get_value_bool(k, &b) == 1 && b == 1);
                  // Set to 7 again, to show that a missing key leaves the output untouched.
                  b = 7;
                  CHECK(config_manager_get_value_bool(octstr_imm("t.none"), &b) == -1 && b == 7);
                  CHECK(config_manager_get_value_bool(k, nullptr) == -1);

                  list *l = list_create();
                  list_append(l, octstr_imm("a"));
                  list_append(l, octstr_imm("b"));
                  CHECK(config_manager_set_value_list(octstr_imm("t.l"), l) == 0);
                  CHECK(value("t.l") == "a,b");
                  list_destroy(l);
                  // A null list is a valid way to empty the key: it is stored as an empty string
                  // and not refused.
                  CHECK(config_manager_set_value_list(octstr_imm("t.l"), nullptr) == 0);
                  CHECK(value("t.l") == "");
                  // Splitting at the commas gives five pieces, three of them empty; the empty ones
                  // are dropped and a and b remain.
                  CHECK(config_manager_set_value(octstr_imm("t.l"), octstr_imm(",a,,b,")) == 0);
                  list *got = config_manager_get_value_list(octstr_imm("t.l"));
                  CHECK(got && list_size(got) == 2);
                  CHECK(octstr_str_compare(static_cast<octstr *>(list_get_data(got, 0)), "a") == 0);
                  CHECK(octstr_str_compare(static_cast<octstr *>(list_get_data(got, 1)), "b") == 0);
                  octstr_list_destroy(got);
                  // A missing key gives an empty list and not null, and the caller still has to
                  // destroy it.
                  list *none = config_manager_get_value_list(octstr_imm("t.missing"));
                  CHECK(none && list_size(none) == 0);
                  octstr_list_destroy(none);
                  return 0;
              }),
              0);
}

// A write has two effects, on the merged tree and on a file, and they can fail separately. Bad
// arguments are refused before either happens; a failed save returns -1 after the merged value has
// changed.
TEST_F(Manager, FailedWritesAreReportedAndKeepTheMergedValue)
{
    write_main(false, false, false);  // no keep file named
    // Twenty characters are not a complete document, so the start succeeds but has no system tree
    // to save later.
    spit(sys, cfg("sys").substr(0, 20));  // cannot be read: no system tree
    std::string before = slurp(sys);
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  const octstr *k = octstr_imm("w.k");
                  CHECK(config_manager_set_value_ex(k, nullptr, SYS_CONF) == -1);
                  CHECK(config_manager_set_value_ex(nullptr, octstr_imm("x"), SYS_CONF) == -1);
                  // Types 0 and 3 are refused like null arguments.
                  CHECK(config_manager_set_value_ex(k, octstr_imm("x"), 0) == -1);
                  CHECK(config_manager_set_value_ex(k, octstr_imm("x"), 3) == -1);
                  CHECK(config_manager_set_value_int_ex(nullptr, 1, SYS_CONF) == -1);
                  // The key still does not exist, so none of the refused calls above got as far as
                  // the merged tree.
                  CHECK(value("w.k") == "<null>");
                  // no system tree: the save fails, the run keeps the value
                  CHECK(config_manager_set_value(k, octstr_imm("sys-type")) == -1);
                  // A return of -1 does not mean the old value is still in force: the run already
                  // uses the new one.
                  CHECK(value("w.k") == "sys-type");
                  // no keep file named
                  CHECK(config_manager_set_value_ex(k, octstr_imm("keep-type"), KEEP_CONF) == -1);
                  CHECK(value("w.k") == "keep-type");
                  CHECK(config_manager_set_value_list(k, nullptr) == -1);
                  return 0;
              }),
              0);
    EXPECT_EQ(logcap::level_of("no 2 config file found."), "warning");
    // An unreadable system file is left byte for byte as found and not replaced by a file holding
    // just the new key.
    EXPECT_EQ(slurp(sys), before);
    EXPECT_EQ(slurp(md5_sys), "<missing>");  // a file that was not written gets no sidecar
}

// A start without a readable main file leaves the process without a manager. Getters then return
// -1 or null and setters return -1, with no crash; the list getter is the exception and gives an
// empty list.
TEST_F(Manager, WithoutManagerEverythingFails)
{
    EXPECT_EQ(in_child([&] {
                  unlink(main_file.c_str());
                  CHECK(start() == -1);
                  spit(main_file, "<config/>");  // too late: the run has no manager
                  const octstr *k = octstr_imm("config_manager.sys_config_file");
                  int i = 3;
                  // The outputs start at 3, a value no failed call should replace; the checks on i
                  // rely on it.
                  double d = 3;
                  uint32_t h = 3;
                  CHECK(config_manager_get_value(k) == nullptr);
                  CHECK(config_manager_get_value_int(k, &i) == -1 && i == 3);
                  CHECK(config_manager_get_value_bool(k, &i) == -1 && i == 3);
                  CHECK(config_manager_get_value_double(k, &d) == -1);
                  CHECK(config_manager_get_value_hex(k, &h) == -1);
                  CHECK(config_manager_get_config_array(octstr_imm("config_manager")) == nullptr);
                  CHECK(config_manager_dup_config_array(octstr_imm("config_manager")) == nullptr);
                  list *l = config_manager_get_value_list(k);
                  CHECK(l && list_size(l) == 0);
                  octstr_list_destroy(l);
                  CHECK(config_manager_set_value(k, octstr_imm("x")) == -1);
                  CHECK(config_manager_set_value_int(k, 1) == -1);
                  CHECK(config_manager_set_value_double(k, 1) == -1);
                  return 0;
              }),
              0);
}

// ------------------------------------------------------------ borrowed arrays

TEST_F(Manager, LockedWaysToReadAnArray)
{
    spit(sys, "<config><array name=\"can_manager\"><array name=\"can0\">"
              "<key name=\"bitrate\">250000</key><key name=\"listen\">0</key>"
              "</array></array></config>");
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  // Copied before the write below, so the copy must still show 250000 afterwards.
                  // The caller owns it and destroys it.
                  config_array *copy = config_manager_dup_config_array(octstr_imm("can_manager.can0"));
                  CHECK(copy);
                  CHECK(config_manager_set_value(octstr_imm("can_manager.can0.bitrate"),
                                                 octstr_imm("500000")) == 0);
                  octstr *br = config_get_value(copy, octstr_imm("bitrate"));
                  CHECK(octstr_str_compare(br, "250000") == 0);  // the copy is the caller's
                  octstr_destroy(br);
                  config_array_destroy(copy);
                  CHECK(config_manager_dup_config_array(octstr_imm("can_manager.can9")) == nullptr);

                  // The callbacks are plain function pointers and cannot capture, so results
                  // travel through the void pointer into this struct.
                  struct Acc {
                      int keys = 0;
                      std::string bitrate;
                  } acc;
                  // The walk passes on the callback's own return value, here 42. A missing array
                  // gives -1, so a callback that itself returns -1 could not be told apart from
                  // that.
                  int rc = config_manager_config_array_walk(
                      octstr_imm("can_manager.can0"),
                      [](config_array *a, void *arg) {
                          auto *acc = static_cast<Acc *>(arg);
                          config_get_value_iter(a, [](octstr *, void *, void *x) {
                              // Returning 0 lets the iteration go on; the count of 2 for bitrate
                              // and listen depends on it.
                              static_cast<Acc *>(x)->keys++;
                              return 0;
                          }, acc);
                          // the lock is recursive: getters work inside the walk
                          octstr *v = config_manager_get_value(octstr_imm("can_manager.can0.bitrate"));
                          // Copied into a std::string first, because the next line destroys v.
                          acc->bitrate = octstr_get_cstr(v);
                          octstr_destroy(v);
                          return 42;
                      },
                      &acc);
                  CHECK(rc == 42 && acc.keys == 2 && acc.bitrate == "500000");
                  CHECK(config_manager_config_array_walk(octstr_imm("none"),
                                                         [](config_array *, void *) { return 0; },
                                                         nullptr) == -1);
                  return 0;
              }),
              0);
}

// Four threads read one value while the main thread rewrites it and adds keys beside it. Readers 1
// and 3 duplicate the array and read their copy; readers 0 and 2 walk the live one.
TEST_F(Manager, ConcurrentReadersAndAWriter)
{
    spit(sys, "<config><array name=\"can_manager\"><array name=\"can0\">"
              "<key name=\"bitrate\">short</key></array></array></config>");
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  const std::string a = "short";
                  // The two values differ in length, 5 against 300, and in letters, so a value
                  // caught halfway through a change equals neither.
                  const std::string b(300, 'L');
                  std::atomic<bool> done{false};
                  // Atomic because the readers and the writer may count a failure at the same
                  // moment.
                  std::atomic<int> bad{0};
                  std::vector<std::thread> readers;
                  for (int t = 0; t < 4; t++) {
                      // t is captured by value, since the loop changes it while the thread runs.
                      // The rest is captured by reference and outlives the threads, which are
                      // joined below.
                      readers.emplace_back([&, t] {
                          while (!done) {
                              std::string v = value("can_manager.can0.bitrate");
                              if (v != a && v != b)
                                  bad++;
                              if (t % 2) {
                                  config_array *c =
                                      config_manager_dup_config_array(octstr_imm("can_manager.can0"));
                                  octstr *cv = config_get_value(c, octstr_imm("bitrate"));
                                  std::string s = octstr_get_cstr(cv);
                                  if (s != a && s != b)
                                      bad++;
                                  octstr_destroy(cv);
                                  config_array_destroy(c);
                              } else {
                                  config_manager_config_array_walk(
                                      octstr_imm("can_manager.can0"),
                                      [](config_array *arr, void *) {
                                          config_get_value_iter(arr, [](octstr *, void *v, void *) {
                                              // Reads the value in place, so an array or string
                                              // released during the walk would be touched here.
                                              return octstr_len(static_cast<octstr *>(v)) < 0 ? 1 : 0;
                                          }, nullptr);
                                          return 0;
                                      },
                                      nullptr);
                              }
                          }
                      });
                  }
                  for (int i = 0; i < 60; i++) {
                      // Even rounds write the long value and odd ones the short, so the last
                      // round, 59, leaves "short".
                      const std::string &v = i % 2 ? a : b;
                      octstr *os = octstr_create(v.data(), static_cast<int>(v.size()));
                      if (config_manager_set_value(octstr_imm("can_manager.can0.bitrate"), os) != 0)
                          bad++;
                      octstr_destroy(os);
                      // new keys grow the borrowed array's tables under the readers
                      std::string k = "can_manager.can0.k" + std::to_string(i);
                      config_manager_set_value_int(octstr_imm(k.c_str()), i);
                  }
                  // Must come before the joins: the readers loop until they see it.
                  done = true;
                  for (auto &th : readers)
                      th.join();
                  // Read after the joins, when no reader can still add to it.
                  CHECK(bad == 0);
                  CHECK(value("can_manager.can0.k59") == "59");
                  return 0;
              }),
              0);
    // what the last write left is on disk, with its sidecar
    EXPECT_NE(slurp(sys).find("k59"), std::string::npos);
    EXPECT_EQ(sidecar_hex(md5_sys), md5sum(sys));
}

// ------------------------------------------------------------ vehicle model

TEST_F(Manager, CarModelFromTheConfigurationInformation)
{
    // Builds a value of len bytes in which byte 15, counted from 0, is the one under test and the
    // others are 0x11. did(6, 16) gives fifteen times "11" and then "06". With len 15 the index
    // never reaches 15, so the byte is absent.
    auto did = [](int byte15, int len) {
        std::string hex;
        // Two hex digits and the terminating NUL.
        char b[3];
        for (int i = 0; i < len; i++) {
            snprintf(b, sizeof b, "%02X", i == 15 ? byte15 : 0x11);
            hex += b;
        }
        return "<config><array name=\"did\"><array name=\"ConfigurationInformation\">"
               "<key name=\"val\">" + hex + "</key></array></array></config>";
    };
    struct Case {
        const char *what;
        std::string file;  // "": no file
        const char *model;
        bool fallback_logged;
    };
    // Bytes 0, 3, 6 and 9 each select a directory. Byte 3 and the fallback both give Lark_conf/,
    // so for them the log message is the only thing that tells a real match from a default.
    const Case cases[] = {
        {"byte 15 is 6", did(6, 20), "Wren_1.5_Gas_conf/", false},
        {"byte 15 is 0", did(0, 16), "Wren_conf/", false},
        {"byte 15 is 3", did(3, 16), "Lark_conf/", false},
        {"byte 15 is 9", did(9, 16), "Lark_High_Gas_conf/", false},
        {"byte 15 is 10", did(10, 16), "Lark_conf/", true},
        {"byte 15 is 0xFF", did(0xFF, 16), "Lark_conf/", true},
        {"only 15 bytes", did(6, 15), "Lark_conf/", true},
        {"not hex", "<config><array name=\"did\"><array name=\"ConfigurationInformation\">"
                    "<key name=\"val\">zz112233445566778899aabbccddeeff0011</key>"
                    "</array></array></config>", "Lark_conf/", true},
        {"empty value", "<config><array name=\"did\"><array name=\"ConfigurationInformation\">"
                        "<key name=\"val\"></key></array></array></config>", "Lark_conf/", true},
        {"no value", "<config><array name=\"did\"/></config>", "Lark_conf/", true},
        {"not XML", "garbage", "Lark_conf/", true},
        {"no file", "", "Lark_conf/", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = dir + "uds_if_config.xml";
        // Removes the file of the previous case, so that the last case really finds none.
        unlink(p.c_str());
        if (!c.file.empty())
            spit(p, c.file);
        logcap::clear();
        // Called in the test process itself, with no manager started. The file is read again on
        // each call, or later cases would repeat the first answer.
        const char *got = get_car_model();
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.model);
        // Compares addresses where the check above compares text: the global has to refer to the
        // very string that was returned.
        EXPECT_EQ(car_model, got);
        EXPECT_EQ(logcap::has("can not find the car model,default is Lark_conf"), c.fallback_logged);
        if (c.fallback_logged) {
            EXPECT_EQ(logcap::level_of("can not find the car model,default is Lark_conf"), "error");
        }
    }
    logcap::clear();
    spit(dir + "uds_if_config.xml", did(6, 16));
    get_car_model();
    EXPECT_EQ(logcap::level_of("the car model is [6]"), "debug");
}

// confpath belongs to the whole process, so the test puts the old value back at the end.
TEST(Confpath, SetAndBounds)
{
    // A copy, because the calls below overwrite confpath itself.
    std::string saved = confpath;
    EXPECT_EQ(confpath_set("/x/y/"), 0);
    EXPECT_STREQ(confpath, "/x/y/");
    EXPECT_EQ(confpath_set(nullptr), -1);
    // A path of exactly CONFPATH_MAX characters is already too long.
    EXPECT_EQ(confpath_set(std::string(CONFPATH_MAX, 'a').c_str()), -1);
    // Both refused calls must leave the last good path in place, neither cleared nor cut short.
    EXPECT_STREQ(confpath, "/x/y/");
    EXPECT_EQ(confpath_set(saved.c_str()), 0);
}

} // namespace
