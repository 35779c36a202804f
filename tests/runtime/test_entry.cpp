// The entry in-process: option parsing, and the version keys reconciled with
// version files in a temporary directory (the installer stood in for by a
// harmless printf pipeline).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "runtime/entry.h"
#include "support_rt.h"

namespace {

// Runs option parsing and version-key reconciliation in-process, each from a table of cases. An
// argument case builds a fresh argv, calls entry_parse_args and compares the settings it filled
// in. A version case lays files down with put, sets keys, calls entry_sync_versions, then checks
// the keys and the log text added by that call. Keys live in the configuration manager and outlast
// a case, so a case that sets none starts from what the one before it left, and the order of the
// rows matters.
struct parse_case {
    std::vector<std::string> args;
    const char *config_file;
    int log_level;
    int log_opt;
    // 3 when neither -u nor -f is given, 0 after -u and 1 after -f; with both, the later one
    // decides.
    int s_up_ret;
    // One entry per rejected option, in order. getopt returns '?' both for an option it does not
    // know and for one whose argument is missing.
    std::vector<int> unknown;
};

TEST(EntryArgs, OptionsInOrder)
{
    const int T = LOG_OPT_TIME, TS = LOG_OPT_TIME | LOG_OPT_STDERR;
    // The file given with -c wins over -p in either order. The directory of -p is joined to the
    // file name as it stands, so "/tmp/conf" without a trailing slash gives "/tmp/confconfig.xml".
    const parse_case cases[] = {
        {{}, "/etc/conf/kxb/config.xml", LOG_LEVEL_INFO, T, 3, {}},
        {{"-p", "/tmp/conf"}, "/tmp/confconfig.xml", LOG_LEVEL_INFO, T, 3, {}},
        {{"-c", "/x/a.xml", "-p", "/y/"}, "/x/a.xml", LOG_LEVEL_INFO, T, 3, {}},
        {{"-p", "/y/", "-c", "/x/a.xml"}, "/x/a.xml", LOG_LEVEL_INFO, T, 3, {}},
        {{"-r", "-v"}, "/etc/conf/kxb/config.xml", LOG_LEVEL_DEBUG, TS, 3, {}},
        {{"--log-stderr", "1", "--verbose", "1"}, "/etc/conf/kxb/config.xml", LOG_LEVEL_DEBUG,
         TS, 3, {}},
        {{"--config-file", "/x/b.xml"}, "/x/b.xml", LOG_LEVEL_INFO, T, 3, {}},
        {{"--config-path", "/z/"}, "/z/config.xml", LOG_LEVEL_INFO, T, 3, {}},
        {{"-u"}, "/etc/conf/kxb/config.xml", LOG_LEVEL_INFO, T, 0, {}},
        {{"-f"}, "/etc/conf/kxb/config.xml", LOG_LEVEL_INFO, T, 1, {}},
        {{"-u", "-f"}, "/etc/conf/kxb/config.xml", LOG_LEVEL_INFO, T, 1, {}},
        {{"-f", "-u"}, "/etc/conf/kxb/config.xml", LOG_LEVEL_INFO, T, 0, {}},
        {{"-x", "-v", "-Q"}, "/etc/conf/kxb/config.xml", LOG_LEVEL_DEBUG, T, 3, {'?', '?'}},
        // the long form of -r needs its argument
        {{"--log-stderr"}, "/etc/conf/kxb/config.xml", LOG_LEVEL_INFO, T, 3, {'?'}},
        {{"-c"}, "/etc/conf/kxb/config.xml", LOG_LEVEL_INFO, T, 3, {'?'}},
    };
    // Keeps getopt from printing its own messages for the rows with bad options.
    opterr = 0;
    for (const parse_case &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        // The configuration path lives outside entry_settings, so it is reset for each row; a
        // directory set by an earlier -p could otherwise show up in a later row's default file
        // name.
        confpath_set(CONFPATH_DEFAULT);
        // argv needs writable strings and the cases are const. The copy must stay alive and
        // unchanged while argv points into it.
        std::vector<std::string> store = c.args;
        std::vector<char *> argv;
        char prog[] = "kxb";
        argv.push_back(prog);
        for (std::string &a : store)
            argv.push_back(a.data());
        // By convention argv ends in a null pointer that argc does not count, hence size() - 1
        // below: for "-u" the vector holds three entries and argc is 2.
        argv.push_back(nullptr);
        entry_settings s;
        // The test does not reset optind between rows, so these pass only if the parser starts its
        // scan afresh on each call.
        ASSERT_EQ(entry_parse_args(static_cast<int>(argv.size()) - 1, argv.data(), &s), 0);
        EXPECT_STREQ(s.config_file, c.config_file);
        EXPECT_EQ(s.log_level, c.log_level);
        EXPECT_EQ(s.log_opt, c.log_opt);
        EXPECT_EQ(s.s_up_ret, c.s_up_ret);
        // Asserted, not just expected, because the loop below indexes s.unknown up to this count.
        ASSERT_EQ(s.unknown_count, static_cast<int>(c.unknown.size()));
        for (size_t i = 0; i < c.unknown.size(); i++)
            EXPECT_EQ(s.unknown[i], c.unknown[i]);
    }
    confpath_set(CONFPATH_DEFAULT);
}

// ---- version keys

std::string key(const char *k)
{
    octstr *v = config_manager_get_value(octstr_imm(k));
    std::string s = v ? std::string(octstr_get_cstr(v)) : std::string("<none>");
    octstr_destroy(v);
    return s;
}

// A null value leaves the key as it is; it does not clear it.
void set(const char *k, const char *v)
{
    if (v)
        config_manager_set_value(octstr_imm(k), octstr_imm(v));
}

// Content of a version file: text, "" (empty), DIR (a directory in its
// place) or nullptr (no file).
void put(const std::string &path, const char *content)
{
    // Clears whatever the previous case left, file or directory; with -f a missing path still
    // exits with 0.
    std::string rm = "rm -rf '" + path + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
    if (!content)
        return;
    // A directory exists but cannot be read as a text file, and unlike a permission bit this holds
    // for root too.
    if (strcmp(content, "DIR") == 0) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        return;
    }
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the code under test reads it.
    std::ofstream(path) << content;
}

std::string file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct version_case {
    const char *name;
    const char *zup, *delta, *installer;  // installer's answer, nullptr: none
    const char *zup_key, *delta_key;        // before
    const char *zup_after, *delta_after;    // after ("<none>": missing)
    std::vector<const char *> lines;        // logged
    std::vector<const char *> not_lines;    // not logged
};

TEST(EntryVersions, KeysFollowTheFiles)
{
    rt_capture_log();
    rt_setup_config("main", 0);
    std::string dir = rt_dir();
    std::string zup = dir + "ZUP_Version", delta = dir + "Delta_Version";
    // A missing ZUP file does not stop the delta step (D2 is taken), but an empty or unreadable
    // one does (D3 is not). "elta" in not_lines matches both "delta" and "Delta".
    const version_case cases[] = {
        {"both new", "Z1\n", "D1\n", "X", nullptr, nullptr, "Z1", "D1",
         {"update zup version from <<>> to  <<Z1>> ", "update delta version from <<>> to  <<D1>> "},
         {}},
        {"unchanged", "Z1\n", "D1\n", "X", "Z1", "D1", "Z1", "D1",
         {"ZUP version is not change,ZUP version is << Z1 >>",
          "delta version is not change,delta version is << D1 >>"},
         {"update"}},
        {"cut at 18", "ABCDEFGHIJKLMNOPQRSTUVWXYZ\n", "0123456789abcdefghijk", "X", "Z1", "D1",
         "ABCDEFGHIJKLMNOPQR", "0123456789abcdefgh", {}, {}},
        {"no ZUP file", nullptr, "D2\n", "X", "Z1", "D1", "Z1", "D2",
         {"ZUP version file is not exist!!"}, {}},
        {"empty ZUP file", "", "D3\n", "X", "Z1", "D1", "Z1", "D1",
         {"read zup version file failed!!"}, {"elta"}},
        {"ZUP unreadable", "DIR", "D3\n", "X", "Z1", "D1", "Z1", "D1",
         {"open zup version file failed!!"}, {"elta"}},
        {"no delta file", "Z1\n", nullptr, "X", "Z1", "D1", "Z1", "D1",
         {"delta version file is not exist!!"}, {"update"}},
        {"delta unreadable", "Z1\n", "DIR", "X", "Z1", "D1", "Z1", "D1",
         {"open delta version file failed!!"}, {"update", "regain"}},
        {"empty delta, installer answers", "Z1\n", "", "V9.8\n", "Z1", "D1", "Z1", "V9.8",
         {"read delta version file failed!!,regain delta version!",
          "update delta version from <<D1>> to  <<V9.8>> "},
         {}},
        {"empty delta, installer silent", "Z1\n", "", nullptr, "Z1", "D1", "Z1", "D1",
         {"get popen result error!!"}, {"update", "The Delta"}},
    };
    for (const version_case &c : cases) {
        SCOPED_TRACE(c.name);
        put(zup, c.zup);
        put(delta, c.delta);
        set("ZUPVersionNumber", c.zup_key);
        set("DeltaVersionNumber", c.delta_key);
        // The pipeline prints "installer_linux version V9.8" and cut picks the third field, V9.8.
        // "true" succeeds without output, which is the silent installer.
        std::string cmd = c.installer ? std::string("printf 'installer_linux version ") +
                                            c.installer + "' | grep installer_linux | cut -d \" \" -f 3"
                                      : std::string("true");
        std::string sysv = dir + "sys_version.xml";
        entry_version_paths paths = {sysv.c_str(), zup.c_str(), delta.c_str(), cmd.c_str()};
        // The captured log keeps growing, so only the text after this offset belongs to the case.
        size_t from = rt_log_text().size();
        entry_sync_versions(&paths);
        std::string logged = rt_log_text().substr(from);
        EXPECT_EQ(key("ZUPVersionNumber"), c.zup_after);
        EXPECT_EQ(key("DeltaVersionNumber"), c.delta_after);
        for (const char *l : c.lines)
            EXPECT_NE(logged.find(l), std::string::npos) << l << "\n" << logged;
        for (const char *l : c.not_lines)
            EXPECT_EQ(logged.find(l), std::string::npos) << l << "\n" << logged;
        // Only an empty delta file is rewritten from the installer's answer. "V9.8\n" is 5 bytes,
        // so 15 zero bytes must follow it.
        if (c.installer && c.delta && !*c.delta) {
            // the 20-byte line buffer goes into the empty file
            std::string want = std::string(c.installer) + std::string(20 - strlen(c.installer), '\0');
            EXPECT_EQ(file_bytes(delta), want);
        }
    }
}

TEST(EntryVersions, SystemVersionFileReadOnceAndRemoved)
{
    rt_capture_log();
    rt_setup_config("main", 0);
    std::string dir = rt_dir();
    std::string path = dir + "sys_version.xml";
    // Nothing creates these two files, so the ZUP and delta steps have nothing to read and the
    // keys below depend on the system version file alone.
    std::string none1 = dir + "none1", none2 = dir + "none2";
    entry_version_paths paths = {path.c_str(), none1.c_str(), none2.c_str(), "true"};
    // The rows build on each other: "one changed" finds R1 already stored by "both new", and
    // "none" still sees the R5 and U2 left by the rows before it.
    struct {
        const char *name;
        const char *content;  // nullptr: no file
        const char *rootfs_before, *uimage_before;
        const char *rootfs_after, *uimage_after;
        const char *line;
    } cases[] = {
        {"both new", "<config><array name=\"version\"><key name=\"RootfsVersion\">R1</key>"
                     "<key name=\"uImageVersion\">U1</key></array></config>",
         nullptr, nullptr, "R1", "U1", "update uImage version to : U1"},
        {"one changed", "<config><array name=\"version\"><key name=\"RootfsVersion\">R1</key>"
                        "<key name=\"uImageVersion\">U2</key></array></config>",
         nullptr, nullptr, "R1", "U2", "update uImage version to : U2"},
        {"not XML", "<config><arr", "R5", nullptr, "R5", "U2", "parse sys_version file failed"},
        {"none", nullptr, nullptr, nullptr, "R5", "U2", "no sys_version file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(path, c.content);
        set("RootfsVersionNumber", c.rootfs_before);
        set("uImageVersionNumber", c.uimage_before);
        size_t from = rt_log_text().size();
        entry_sync_versions(&paths);
        std::string logged = rt_log_text().substr(from);
        EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
        // R1 was already stored, so only the uImage key may be reported as updated.
        if (strcmp(c.name, "one changed") == 0) {
            EXPECT_EQ(logged.find("update rootfs"), std::string::npos);
        }
        EXPECT_EQ(key("RootfsVersionNumber"), c.rootfs_after);
        EXPECT_EQ(key("uImageVersionNumber"), c.uimage_after);
        // Checked for each row: the file must be gone even when it could not be parsed.
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "still there";
    }
}

}  // namespace
