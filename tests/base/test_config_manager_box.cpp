// The configuration manager's start-up repair at the box's own paths: the
// default configuration directory "/etc/conf/kxb/", the default file names
// and the fixed MD5 sidecars, checked with md5sum. Writing there is only
// allowed in the test box (tests/box/test_config_repair.sh runs this program
// there); anywhere else every case is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "config_test_util.h"

namespace {

using namespace cfgtest;

// D is defined first because the other paths are built from it, and objects in one source file are
// initialised in the order of their definition.
const std::string D = "/etc/conf/kxb/";
const std::string SYS = D + "sys_config.xml", BAK = D + "sys_config_bak.xml",
                  ORIG = D + "sys_config_orig.xml", MD5_SYS = D + "md5_sys_config",
                  MD5_BAK = D + "md5_sys_config_bak", MAIN = D + "repair_test_config.xml";

// Each case starts from a fresh main file and no system file, backup, factory copy or sidecar,
// then plants just what its start should find.
class BoxRepair : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here also keeps gtest from running the test body, so a case
    // does not go on with the wrong paths.
    void SetUp() override
    {
        // The marker file is looked for before the first write, so outside the box nothing under
        // /etc is touched.
        if (access("/run/testbox", F_OK) != 0)
            GTEST_SKIP() << "writes /etc/conf/kxb: runs only in the test box";
        // The manager's built-in paths must equal the constants above; otherwise the cases would
        // plant files in one place while the manager repairs another.
        ASSERT_STREQ(confpath, "/etc/conf/kxb/");
        ASSERT_EQ(std::string(md5path[MD5_SYS_CONF_PATH].conf_path), SYS);
        ASSERT_EQ(std::string(md5path[MD5_SYS_CONF_BAK_PATH].conf_md5_path), MD5_BAK);
        // The key "v" is "main" here and something else in the other files, so reading "main"
        // after a start means that no system file was loaded over it.
        spit(MAIN, "<config><array name=\"config_manager\">"
                   "<key name=\"sys_config_file\">sys_config.xml</key>"
                   "<key name=\"sys_config_file_bak\">sys_config_bak.xml</key>"
                   "<key name=\"keep_config_file\">keep_config.xml</key>"
                   "</array><key name=\"v\">main</key></config>");
        // The result of unlink is ignored, since a file may not exist yet. The keep file is not in
        // this list; the case that depends on it writes its own.
        for (const std::string &f : {SYS, BAK, ORIG, MD5_SYS, MD5_BAK})
            unlink(f.c_str());
    }
    static int start() { return config_manager_init(MAIN.c_str()); }
    // Makes a sidecar from a text, not from the file beside it. Passing the file's own content
    // gives a matching sidecar, passing "other" gives one that does not match.
    static void sidecar_of(const std::string &side, const std::string &text)
    {
        spit("/tmp/digest_src", text);
        spit(side, raw_digest(md5sum("/tmp/digest_src")));
    }
};

TEST_F(BoxRepair, Matrix)
{
    // The three documents differ in their value, so the value read after the start tells which of
    // them was used.
    const std::string S = cfg("sys"), B = cfg("bak"), O = cfg("orig");
    struct Row {
        const char *what;
        std::string sys, bak;            // "": no file
        // A false flag plants the digest of the text "other", so the file beside it counts as
        // changed.
        bool sys_side_good, bak_side_good;  // the sidecar describes the file
        std::string want_sys, want_bak, value;
    };
    // In the first row the good system file wins and replaces a backup whose sidecar does not
    // match. In the second the backup matches its sidecar and replaces the system file. In the
    // third the backup is a document cut after 30 bytes and neither sidecar fits, so the factory
    // copy fills both places.
    const Row rows[] = {
        {"good system file", S, B, true, false, S, S, "sys"},
        {"bad system file, good backup", cfg("changed"), B, false, true, B, B, "bak"},
        {"both bad, factory copy", cfg("changed"), S.substr(0, 30), false, false, O, O, "orig"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // All five files are written again for each row, because the start of the row before has
        // repaired them.
        spit(SYS, r.sys);
        spit(BAK, r.bak);
        spit(ORIG, O);
        sidecar_of(MD5_SYS, r.sys_side_good ? r.sys : "other");
        sidecar_of(MD5_BAK, r.bak_side_good ? r.bak : "other");
        EXPECT_EQ(in_child([&] {
                      CHECK(start() == 0);
                      CHECK(value("v") == r.value);
                      return 0;
                  }),
                  0);
        // Whichever source wins, system file and backup must end up with the same bytes, and both
        // sidecars must describe them.
        EXPECT_EQ(slurp(SYS), r.want_sys);
        EXPECT_EQ(slurp(BAK), r.want_bak);
        EXPECT_EQ(sidecar_hex(MD5_SYS), md5sum(SYS));
        EXPECT_EQ(sidecar_hex(MD5_BAK), md5sum(BAK));
    }
}

// With no sidecar there is nothing to compare against. The start must take the readable system
// file as good and create the backup and both sidecars from it, instead of treating the missing
// digest as a mismatch.
TEST_F(BoxRepair, FirstStartWithoutSidecars)
{
    spit(SYS, cfg("sys"));
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(value("v") == "sys");
                  return 0;
              }),
              0);
    EXPECT_EQ(slurp(BAK), slurp(SYS));
    EXPECT_EQ(sidecar_hex(MD5_SYS), md5sum(SYS));
    EXPECT_EQ(sidecar_hex(MD5_BAK), md5sum(BAK));
    // The mask keeps the permission bits and drops the file type, so the sidecar must be readable
    // and writable for its owner and closed to everybody else.
    struct stat st;
    ASSERT_EQ(stat(MD5_SYS.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BoxRepair, NothingGoodLeftMakesNoSidecar)
{
    // Both files are cut inside the document and neither matches its sidecar, so no source for a
    // repair is left.
    spit(SYS, cfg("sys").substr(0, 25));
    spit(BAK, cfg("bak").substr(0, 25));
    unlink(ORIG.c_str());
    sidecar_of(MD5_SYS, "other");
    sidecar_of(MD5_BAK, "other");
    // The digests are noted before the start, to show afterwards that the failed repair did not
    // rewrite them.
    std::string side_sys = sidecar_hex(MD5_SYS), side_bak = sidecar_hex(MD5_BAK);
    EXPECT_EQ(in_child([&] {
                  // The start still succeeds: the value comes from the main file.
                  CHECK(start() == 0);
                  CHECK(value("v") == "main");
                  return 0;
              }),
              0);
    EXPECT_EQ(sidecar_hex(MD5_SYS), side_sys);
    EXPECT_EQ(sidecar_hex(MD5_BAK), side_bak);
    // A sidecar computed from the cut file would make the next start take that file as good.
    EXPECT_NE(sidecar_hex(MD5_SYS), md5sum(SYS));
}

TEST_F(BoxRepair, RunTimeWritesSurviveARestart)
{
    spit(SYS, cfg("sys"));
    // The keep file starts out empty, so the iccid read after the restart can only come from the
    // write below.
    spit(D + "keep_config.xml", "<config/>");
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(config_manager_set_value(octstr_imm("gpsmanager.period"),
                                                 octstr_imm("30")) == 0);
                  CHECK(config_manager_set_value_ex(octstr_imm("modem.iccid"),
                                                    octstr_imm("8986"), KEEP_CONF) == 0);
                  return 0;
              }),
              0);
    // The sidecar has to follow every write to the system file. With a stale one, the second start
    // would see a mismatch and go back to the backup, losing the period.
    EXPECT_EQ(sidecar_hex(MD5_SYS), md5sum(SYS));
    EXPECT_EQ(in_child([&] {
                  CHECK(start() == 0);
                  CHECK(value("gpsmanager.period") == "30");
                  CHECK(value("modem.iccid") == "8986");
                  return 0;
              }),
              0);
    // the second start found the system file good and copied it over the backup
    EXPECT_EQ(slurp(BAK), slurp(SYS));
    EXPECT_EQ(sidecar_hex(MD5_BAK), md5sum(BAK));
}

// ------------------------------------------------------------ power cuts
//
// One boot of tests/box/test_config_repair_powercut_host.sh: the
// configuration lives on a disk image (KXB_CFG_POWERCUT_DIR) that survives
// the guest being killed. The boot checks what the previous cut left, then
// (unless KXB_CFG_ROUND is 0) writes values until the power goes, printing
// every write that has returned.
TEST(BoxPowerCut, CheckThenWrite)
{
    const char *env_dir = getenv("KXB_CFG_POWERCUT_DIR");
    // Both the box marker and the directory variable are needed, so a plain run of all tests in
    // the box skips this endless writer.
    if (access("/run/testbox", F_OK) != 0 || !env_dir)
        GTEST_SKIP() << "one boot of the power-cut test, in the test box only";
    // File names are appended directly, so the directory has to be given with a trailing slash.
    const std::string d = env_dir;
    const int round = atoi(getenv("KXB_CFG_ROUND") ? getenv("KXB_CFG_ROUND") : "0");
    mkdir(d.c_str(), 0700);
    // The path table below is filled with pointers into these strings; being static, they outlive
    // the test body.
    static std::string sys = d + "sys_config.xml", bak = d + "sys_config_bak.xml",
                       side_sys = d + "md5_sys_config", side_bak = d + "md5_sys_config_bak";
    md5path[MD5_SYS_CONF_PATH] = {sys.c_str(), side_sys.c_str()};
    md5path[MD5_SYS_CONF_BAK_PATH] = {bak.c_str(), side_bak.c_str()};
    ASSERT_EQ(confpath_set(d.c_str()), 0);
    // A missing config.xml marks the first boot on this image. The factory copy gets the
    // non-numeric seq "orig", so a boot that had to fall back to it is reported by the digit check
    // below.
    if (access((d + "config.xml").c_str(), F_OK) != 0) {
        spit(d + "config.xml", "<config><array name=\"config_manager\">"
                               "<key name=\"sys_config_file\">sys_config.xml</key>"
                               "<key name=\"sys_config_file_bak\">sys_config_bak.xml</key>"
                               "</array></config>");
        spit(d + "sys_config_orig.xml", "<config><key name=\"seq\">orig</key></config>");
        spit(sys, "<config><key name=\"seq\">0</key></config>");
        // The starting files are flushed to the disk before the writing begins, so the first cut
        // cannot lose them.
        sync();
    }

    // Whatever the cut hit, both files are whole documents.
    std::string problem;
    // This has to run before the manager starts, because its start-up repair would replace a torn
    // file and hide the damage. A missing file is passed over: the first boot has no backup yet.
    for (const std::string &f : {sys, bak}) {
        if (access(f.c_str(), F_OK) != 0)
            continue;
        config_array *a = config_array_create(f.c_str());
        if (!a)
            problem += " " + f + " is not a whole document;";
        config_array_destroy(a);
    }
    ASSERT_EQ(config_manager_init((d + "config.xml").c_str()), 0);
    std::string seq = value("seq");
    printf("CFG_SEQ %s\n", seq.c_str());
    if (seq.empty() || seq.find_first_not_of("0123456789") != std::string::npos)
        problem += " seq is [" + seq + "];";
    printf("%s%s\n", problem.empty() ? "CFG_CHECK_OK" : "CFG_CHECK_BAD", problem.c_str());
    // Output still in the buffer is lost when the guest is killed, so each report is flushed at
    // once.
    fflush(stdout);
    EXPECT_EQ(problem, "");
    if (round == 0)
        return;

    // A value of some size, so that a cut can fall inside a file's write.
    std::string blob(4000, 'x');
    printf("CFG_WRITING\n");
    fflush(stdout);
    // Numbering goes on from the value that survived, so seq keeps growing over the boots. The
    // upper bound keeps n within an int for the cast below.
    for (long n = atol(seq.c_str()) + 1; n < 100000000; n++) {
        // One byte changes per round, so successive blobs differ: n = 27 puts 'b' at index 27, and
        // n = 4000 is back at index 0.
        blob[n % blob.size()] = static_cast<char>('a' + n % 26);
        octstr *b = octstr_create(blob.data(), static_cast<int>(blob.size()));
        config_manager_set_value(octstr_imm("blob"), b);
        octstr_destroy(b);
        // A number is printed only after its write returned 0. The seq found at the next boot can
        // thus be compared with the last number printed.
        if (config_manager_set_value_int(octstr_imm("seq"), static_cast<int>(n)) == 0) {
            printf("CFG_WROTE %ld\n", n);
            fflush(stdout);
        }
    }
}

} // namespace
