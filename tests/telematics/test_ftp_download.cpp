// The update download's state machine on a fake seam (timers the test fires,
// a task the test completes), and its task with a stand-in ftpget and the
// real tar below a private root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../base/tar_maker.h"
#include "base/sysbuf.h"
#include "base/update_hold.h"
#include "base/utils.h"
#include "conf_fixture.h"
#include "telematics/proc_ftp_download.h"

namespace fs = std::filesystem;

namespace {

// Everything the seam's callbacks record. They capture nothing, so they reach this state through
// f(), and a test drops what an earlier round recorded by assigning a new fake{} to it.
struct fake {
    // Arming a timer again overwrites its interval, so a timer has one entry at most. Reading with
    // [] inserts a 0 for a timer that is not armed; count() tells the two cases apart and inserts
    // nothing.
    std::map<int, int> armed;  // timer -> ms, while armed
    int tasks = 0;
    // Set when the seam is asked to start a task and cleared by complete(); the seam's "is a task
    // running" callback answers from it.
    bool running = false;
    ftp_download_job job;
    // The up_err values in the order they were reported, so comparing with {1} also proves that
    // there was exactly one report.
    std::vector<int> results;
    int self_update = 0, ecu = 0, exits = 0;
};

// Returns a reference to the one static object, so the callbacks and the tests see the same state
// and a test can replace it whole.
fake &f()
{
    static fake x;
    return x;
}

// The initializers are matched to the members of ftp_download_seam by position, so the order here
// has to follow the struct. A reordering between callbacks of the same signature would still
// compile.
const ftp_download_seam seam = {
    [](proc_ftp_download *, ftp_download_timer t, int ms) { f().armed[t] = ms; },
    [](proc_ftp_download *, ftp_download_timer t) { f().armed.erase(t); },
    [](proc_ftp_download *, ftp_download_job *job) {
        // Nothing is run here: the job is copied for the test to inspect, then deleted, because
        // this callback owns the pointer it is given. The test chooses the moment the task ends by
        // calling complete().
        f().tasks++;
        f().running = true;
        f().job = *job;
        delete job;
        return 0;
    },
    [](proc_ftp_download *) { return f().running ? 1 : 0; },
    [](proc_ftp_download *, int up_err) { f().results.push_back(up_err); },
    [](proc_ftp_download *) { f().self_update++; },
    [](proc_ftp_download *) { f().ecu++; },
    [](int) { f().exits++; },
    [](int) {},
};

// Fires an armed timer as its expiry would.
bool fire(proc_ftp_download *me, ftp_download_timer t)
{
    // A timer that is not armed gives false and calls nothing, so ASSERT_TRUE(fire(...)) also
    // checks that the timer was pending.
    auto it = f().armed.find(t);
    if (it == f().armed.end())
        return false;
    // Erased before the handler runs, since the handler may arm the same timer again. An offline
    // attempt puts FTP_TIMER_RESTART back at 10000, and erasing afterwards would lose that entry.
    f().armed.erase(it);
    // These two timers call the real handlers. The exit timer is only counted, so the test program
    // goes on.
    if (t == FTP_TIMER_RESTART)
        ftp_download_attempt(me);
    else if (t == FTP_TIMER_FAIL)
        ftp_download_failed(me);
    else
        f().exits++;
    return true;
}

// Plays the end of a task on the loop. The running flag is cleared first, so the seam already
// answers "no task" when ftp_download_done asks. The result is taken by value, so the caller's
// copy stays as the task left it.
void complete(proc_ftp_download *me, ftp_download_result r)
{
    f().running = false;
    ftp_download_done(me, &r);
}

// The five keys an order needs. The port is stored as text and is expected in the job as the
// number 2121.
void set_all_keys()
{
    conf_fixture::set("vyk.ftp.name", "user");
    conf_fixture::set("vyk.ftp.pwd", "secret");
    conf_fixture::set("vyk.ftp.host", "127.0.0.1");
    conf_fixture::set("vyk.ftp.port", "2121");
    conf_fixture::set("vyk.ftp.url", "/pkg/kxb.tar.gz");
}

// Gives each test a new process object, an empty fake and its own directory below /tmp. The seam,
// the root and the programs are settings outside the object, so TearDown has to clear them for the
// next test.
class FtpDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf_fixture::start();
        f() = fake{};
        ftp_download_set_seam(&seam);
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char t[] = "/tmp/kxb_ftp_XXXXXX";
        root = mkdtemp(t);
        ftp_download_set_root(root.c_str());
        me = static_cast<proc_ftp_download *>(proc_ftp_download_create());
        ASSERT_NE(me, nullptr);
        update_dir_hold_reset();
    }
    void TearDown() override
    {
        // The object is taken apart by hand: its strings first, while the fields can still be
        // read, then the destructor, then its memory goes back through sysbuf_put. A plain delete
        // would not match that way of freeing it.
        for (octstr *o : {me->name, me->pwd, me->host, me->src_dir, me->dest_dir})
            octstr_destroy(o);
        me->~proc_ftp_download();
        sysbuf_put(me);
        ftp_download_set_seam(nullptr);
        ftp_download_set_root(nullptr);
        ftp_download_set_programs(nullptr, nullptr);
        update_dir_hold_reset();
        fs::remove_all(root);
    }
    std::string root;
    proc_ftp_download *me = nullptr;
};

} // namespace

TEST_F(FtpDownload, OrderAttemptsEveryTenSecondsWhileOfflineThenFailsAt600s)
{
    // me->online is left unset in this test, so each attempt finds the box offline: it starts no
    // task and arms the next attempt for 10 s later.
    set_all_keys();
    ftp_download_order(me);
    // The first attempt is put on a 0 ms timer instead of being made inside the order, while the
    // 600 s limit for the whole update starts at the same moment.
    EXPECT_EQ(f().armed[FTP_TIMER_RESTART], 0);
    EXPECT_EQ(f().armed[FTP_TIMER_FAIL], 600000);
    EXPECT_TRUE(is_dir((root + "/data/update/").c_str()));
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(fire(me, FTP_TIMER_RESTART));
        EXPECT_EQ(f().tasks, 0);
        EXPECT_EQ(f().armed[FTP_TIMER_RESTART], 10000);
    }
    // The limit reports one error and also takes away the pending attempt, which would otherwise
    // go on every 10 s.
    ASSERT_TRUE(fire(me, FTP_TIMER_FAIL));
    EXPECT_EQ(f().results, std::vector<int>{1});
    EXPECT_EQ(f().armed.count(FTP_TIMER_RESTART), 0u);
}

TEST_F(FtpDownload, AttemptOutcomesTable)
{
    // One result handed to the completion and what must follow from it: another attempt, the exit
    // timer, or the message that starts the MCU2 update.
    struct row {
        const char *what;
        ftp_download_result r;
        bool retried, exit_timer, ecu;
    };
    // In the results the fourth value is md5_check_err and the fifth update_mcu2. {0, 1, 1, 1, 0}
    // is thus a fetched package that failed its check, and {0, 1, 1, 0, 1} a good one for the
    // MCU2.
    std::vector<row> rows = {
        {"client failed", {0, 0, 0, 0, 0}, true, false, false},
        {"bad sign", {0, 1, 1, 1, 0}, true, false, false},
        {"kxb package", {0, 1, 1, 0, 0}, false, true, false},
        {"mcu2 package", {0, 1, 1, 0, 1}, false, false, true},
    };
    set_all_keys();
    me->online = 1;
    for (const auto &rw : rows) {
        // Only the fake is renewed; the same process object takes order after order, so a row also
        // shows that the outcome before it does not disturb a new order.
        f() = fake{};
        ftp_download_order(me);
        ASSERT_TRUE(fire(me, FTP_TIMER_RESTART));
        ASSERT_EQ(f().tasks, 1) << rw.what;
        EXPECT_EQ(f().job.user, "user");
        EXPECT_EQ(f().job.host, "127.0.0.1");
        EXPECT_EQ(f().job.port, 2121);
        EXPECT_EQ(f().job.path, "/pkg/kxb.tar.gz");
        complete(me, rw.r);
        // A failed row has the restart timer at 10000 and keeps the 600 s limit running. A good
        // package removes both: kxb then arms the 2000 ms exit timer, while mcu2 arms none and
        // sends the ECU message instead.
        EXPECT_EQ(f().armed.count(FTP_TIMER_RESTART) == 1, rw.retried) << rw.what;
        if (rw.retried) {
            EXPECT_EQ(f().armed[FTP_TIMER_RESTART], 10000) << rw.what;
        }
        EXPECT_EQ(f().armed.count(FTP_TIMER_FAIL) == 1, rw.retried) << rw.what;
        EXPECT_EQ(f().armed.count(FTP_TIMER_EXIT) == 1, rw.exit_timer) << rw.what;
        if (rw.exit_timer) {
            EXPECT_EQ(f().armed[FTP_TIMER_EXIT], 2000);
            ASSERT_TRUE(fire(me, FTP_TIMER_EXIT));
            EXPECT_EQ(f().exits, 1);
        }
        EXPECT_EQ(f().ecu, rw.ecu ? 1 : 0) << rw.what;
        EXPECT_EQ(me->md5_check_err, rw.r.md5_check_err);
    }
}

TEST_F(FtpDownload, EachMissingKeyFailsAtOnce)
{
    // Each pass has one more key than the pass before: in the third, name and pwd are set and host
    // is still missing. The order after the loop has all five and gets the normal 600000 ms limit.
    const char *keys[][2] = {{"vyk.ftp.name", "user"},
                             {"vyk.ftp.pwd", "pw"},
                             {"vyk.ftp.host", "127.0.0.1"},
                             {"vyk.ftp.port", "21"},
                             {"vyk.ftp.url", "/x.tar"}};
    me->online = 1;
    // the manager cannot forget a key: each is added after its failure
    for (auto &k : keys) {
        f() = fake{};
        ftp_download_order(me);
        // Presence is checked with count() first, because the [] on the next line would itself
        // create the entry with the expected value 0.
        EXPECT_EQ(f().armed.count(FTP_TIMER_FAIL), 1u) << k[0];
        EXPECT_EQ(f().armed[FTP_TIMER_FAIL], 0) << k[0];
        EXPECT_EQ(f().armed.count(FTP_TIMER_RESTART), 0u) << k[0];
        // The failure comes through the timer, not from inside the order: the error is reported
        // once the 0 ms timer fires, and no task is started.
        ASSERT_TRUE(fire(me, FTP_TIMER_FAIL));
        EXPECT_EQ(f().results, std::vector<int>{1});
        EXPECT_EQ(f().tasks, 0);
        conf_fixture::set(k[0], k[1]);
    }
    f() = fake{};
    ftp_download_order(me);
    EXPECT_EQ(f().armed[FTP_TIMER_FAIL], 600000);
}

TEST_F(FtpDownload, PlatformValuesThatFtpgetWouldMisreadFailAtOnce)
{
    struct row {
        const char *key, *value;
    };
    // Three kinds of value are refused: a leading dash, which ftpget could read as an option, a
    // control character such as CR, LF or a tab, and an empty path.
    std::vector<row> rows = {{"vyk.ftp.name", "-c"},
                             {"vyk.ftp.host", "-v"},
                             {"vyk.ftp.name", "u\r\nDELE x"},
                             {"vyk.ftp.url", "/a\tb.tar"},
                             {"vyk.ftp.pwd", "-p"},
                             {"vyk.ftp.url", ""}};
    me->online = 1;
    for (const auto &r : rows) {
        // Puts back the value the previous row spoiled, so each row has exactly one bad key.
        set_all_keys();
        conf_fixture::set(r.key, r.value);
        f() = fake{};
        ftp_download_order(me);
        EXPECT_EQ(f().armed[FTP_TIMER_FAIL], 0) << r.key << "=" << r.value;
        EXPECT_EQ(f().armed.count(FTP_TIMER_RESTART), 0u);
        fire(me, FTP_TIMER_FAIL);
        EXPECT_EQ(f().tasks, 0);
        EXPECT_EQ(f().results, std::vector<int>{1});
    }
}

TEST_F(FtpDownload, NewOrderDuringATaskRestartsBothTimersAndWaitsForTheTask)
{
    set_all_keys();
    me->online = 1;
    ftp_download_order(me);
    ASSERT_TRUE(fire(me, FTP_TIMER_RESTART));
    ASSERT_EQ(f().tasks, 1);
    // The url changes between the two orders, so the path in the later job shows which order it
    // was built from.
    conf_fixture::set("vyk.ftp.url", "/pkg/newer.tar.gz");
    ftp_download_order(me);
    // The order cannot stop the task that is running, so it marks it as superseded and arms both
    // timers anew.
    EXPECT_EQ(me->superseded.load(), 1);
    EXPECT_EQ(f().armed[FTP_TIMER_FAIL], 600000);
    ASSERT_TRUE(fire(me, FTP_TIMER_RESTART));
    EXPECT_EQ(f().tasks, 1);  // no second task beside the running one
    // the ended task's outcome is not applied; the new attempt starts now
    complete(me, ftp_download_result{1, 0, 0, 0, 0});
    EXPECT_EQ(f().tasks, 1);
    // 0 and not 10000: a superseded task is no failed attempt, so the newer order does not wait
    // out the retry interval.
    EXPECT_EQ(f().armed[FTP_TIMER_RESTART], 0);
    ASSERT_TRUE(fire(me, FTP_TIMER_RESTART));
    EXPECT_EQ(f().tasks, 2);
    EXPECT_EQ(f().job.path, "/pkg/newer.tar.gz");
    // This result belongs to the newer order and is applied as usual: the exit timer is armed and
    // the limit is gone.
    complete(me, ftp_download_result{0, 1, 1, 0, 0});
    EXPECT_EQ(f().armed[FTP_TIMER_EXIT], 2000);
    EXPECT_EQ(f().armed.count(FTP_TIMER_FAIL), 0u);
}

TEST_F(FtpDownload, NoAttemptAfterTheUpdateFailed)
{
    set_all_keys();
    me->online = 1;
    ftp_download_order(me);
    ASSERT_TRUE(fire(me, FTP_TIMER_RESTART));
    // The limit runs out while the task is still running. Its later "client failed" result would
    // normally arm a retry in 10 s, but the update has already been reported as failed, so none
    // may follow.
    ASSERT_TRUE(fire(me, FTP_TIMER_FAIL));
    complete(me, ftp_download_result{0, 0, 0, 0, 0});
    EXPECT_EQ(f().armed.count(FTP_TIMER_RESTART), 0u);
}

// ------------------------------------------------------------ the task

namespace {

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// and nothing is thrown.
std::string read_all(const std::string &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Turns the 16 digest bytes into 32 lower-case digits. Each snprintf writes two digits and a
// terminator, and the next one overwrites that terminator; byte 0x0a becomes "0a". The last
// terminator lands in out[32].
std::string md5_hex(const std::string &data)
{
    unsigned char d[16];
    md5_calc(data.data(), data.size(), d);
    char out[33];
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

std::string desc(const std::string &parts)
{
    return "<?xml version=\"1.0\"?><config><array name=\"update\">" + parts + "</array></config>";
}

// An empty sign leaves the key out altogether instead of writing an empty one; the "no sign" row
// depends on that.
std::string part(const std::string &name, const std::string &file, const std::string &sign)
{
    std::string s = "<array name=\"" + name + "\"><key name=\"file\">" + file + "</key>";
    if (!sign.empty())
        s += "<key name=\"sign\">" + sign + "</key>";
    return s + "</array>";
}

tar_maker::member m(const std::string &name, const std::string &data)
{
    tar_maker::member x;
    x.name = name;
    x.data = data;
    return x;
}

// The order a task of these tests runs.
void sample_job(ftp_download_job *job)
{
    job->user = "user";
    job->pwd = "pw";
    job->host = "127.0.0.1";
    job->port = 2121;
    job->path = "/pkg/x.tar.gz";
}

// Used to give a sign in upper-case digits, which the check has to accept as equal to the digest.
std::string upper(std::string s)
{
    for (auto &c : s)
        c = char(toupper(c));
    return s;
}

} // namespace

TEST_F(FtpDownload, TaskTable)
{
    const std::string bin = "the box's own software", fw = "mcu2 firmware";
    struct row {
        const char *what;
        std::string archive;
        int client_status;
        ftp_download_result want;
        bool kept;  // the package stays in "/data/update/"
    };
    auto pkg = [](std::vector<tar_maker::member> ms) {
        return tar_maker::gzip(tar_maker::tar(ms));
    };
    std::vector<row> rows = {
        {"kxb", pkg({m("update.xml", desc(part("kxb", "kxb.bin", md5_hex(bin)))), m("kxb.bin", bin)}),
         0, {0, 1, 1, 0, 0}, true},
        {"MCU2 upper-case sign",
         pkg({m("update.xml", desc(part("MCU2", "mcu2.bin", upper(md5_hex(fw))))),
              m("mcu2.bin", fw)}),
         0, {0, 1, 1, 0, 1}, true},
        {"wrong sign",
         pkg({m("update.xml", desc(part("kxb", "kxb.bin", md5_hex("other")))), m("kxb.bin", bin)}),
         0, {0, 1, 1, 1, 0}, false},
        {"no description", pkg({m("kxb.bin", bin)}), 0, {0, 1, 1, 1, 0}, false},
        {"unparsable", pkg({m("update.xml", "<config><array"), m("kxb.bin", bin)}), 0,
         {0, 1, 1, 1, 0}, false},
        {"no update", pkg({m("update.xml", "<config></config>")}), 0, {0, 1, 1, 1, 0}, false},
        {"no sign", pkg({m("update.xml", desc(part("kxb", "kxb.bin", ""))), m("kxb.bin", bin)}), 0,
         {0, 1, 1, 1, 0}, false},
        {"file ../x", pkg({m("update.xml", desc(part("kxb", "../x", md5_hex(bin)))), m("x", bin)}),
         0, {0, 1, 1, 1, 0}, false},
        {"hostile member", pkg({m("update.xml", "<config/>"), m("../evil", "e")}), 0,
         {0, 1, 1, 1, 0}, false},
        {"no archive left", "", 0, {0, 1, 1, 1, 0}, false},
        {"client failed", pkg({m("a", "b")}), 1, {0, 0, 0, 0, 0}, false},
    };
    std::string script = root + "/ftpget", args = root + "/args", src = root + "/src";
    tar_maker::write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args +
                                 "\necho 'ftpget: some output'\n[ -s " + src + " ] && cp " +
                                 src + " \"$8\"\nexit $(cat " + root + "/status)\n");
    chmod(script.c_str(), 0755);
    ftp_download_set_programs(script.c_str(), "tar");
    fs::create_directories(root + "/tmp");
    std::string dir = root + "/data/update/";
    for (const auto &r : rows) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        tar_maker::write(root + "/status", std::to_string(r.client_status));
        tar_maker::write(src, r.archive);
        // an archive left from before is never taken
        tar_maker::write(root + "/tmp/tmp_file", r.archive.empty() ? "stale" : "");
        ftp_download_job job;
        sample_job(&job);
        ftp_download_result got{};
        f() = fake{};
        // The real task runs on the test's own thread, so its result is complete when the call
        // returns and complete() can be called at a chosen moment.
        ftp_download_task_run(me, &job, &got);
        EXPECT_EQ(read_all(args), "-u\nuser\n-p\npw\n127.0.0.1\n-P\n2121\n" + root +
                                      "/tmp/tmp_file\n/pkg/x.tar.gz\n")
            << r.what;
        EXPECT_EQ(got.fetched, r.want.fetched) << r.what;
        EXPECT_EQ(got.download_success, r.want.download_success) << r.what;
        EXPECT_EQ(got.md5_check_err, r.want.md5_check_err) << r.what;
        EXPECT_EQ(got.update_mcu2, r.want.update_mcu2) << r.what;
        // the task tells nothing; its completion on the loop takes the package
        EXPECT_EQ(f().self_update, 0) << r.what;
        // The task itself takes the hold on the directory for a package that passed, before its
        // completion runs, so nothing else can claim the directory in between.
        EXPECT_EQ(update_dir_holder() == UPDATE_HOLDER_DOWNLOAD, r.kept) << r.what;
        complete(me, got);
        EXPECT_EQ(f().self_update, r.kept ? 1 : 0) << r.what;
        EXPECT_EQ(!fs::is_empty(dir), r.kept) << r.what;
        // The place where "../evil" would end up if it were unpacked from the update directory.
        EXPECT_FALSE(fs::exists(root + "/data/evil")) << r.what;
        EXPECT_FALSE(fs::exists(root + "/tmp/tmp_file")) << r.what;
        if (r.kept) {
            EXPECT_FALSE(fs::exists(dir + ".kxb_unpacking")) << r.what;
        }
        // the taken package's end: its flash's, or the program's
        ftp_download_flash_ended(me);
        update_dir_hold_reset();
    }
}

TEST_F(FtpDownload, APackageIsCheckedOnItsOwnAndOnlyWhatItsCheckCoveredStays)
{
    const std::string fw = "mcu2 firmware";
    std::string script = root + "/ftpget", src = root + "/src";
    tar_maker::write(script, "#!/bin/sh\ncp " + src + " \"$8\"\n");
    chmod(script.c_str(), 0755);
    ftp_download_set_programs(script.c_str(), "tar");
    fs::create_directories(root + "/tmp");
    std::string dir = root + "/data/update/";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // what an earlier package left: a description that fits the new part
    tar_maker::write(dir + "update.xml", desc(part("mcu2", "mcu2.bin", md5_hex(fw))));
    tar_maker::write(dir + "kxb.zip", "earlier");
    // Runs one task for a package of the given members and returns its result. The directory is
    // not cleaned between runs, because what the earlier run left there is part of the test.
    auto run = [&](std::vector<tar_maker::member> ms) {
        tar_maker::write(src, tar_maker::gzip(tar_maker::tar(ms)));
        ftp_download_job job;
        job.user = "user";
        job.host = "127.0.0.1";
        job.path = "/pkg/x.tar.gz";
        ftp_download_result got{};
        f() = fake{};
        ftp_download_task_run(me, &job, &got);
        return got;
    };
    // The package has no description of its own. The one lying in the directory names this very
    // file with the right sign, yet it must not be used: the check fails and the old files go as
    // well.
    ftp_download_result got = run({m("mcu2.bin", fw)});
    EXPECT_EQ(got.md5_check_err, 1);
    EXPECT_TRUE(fs::is_empty(dir));
    // The sign covers fw/m2.bin alone. That file and the description stay, while the two members
    // no description mentions are dropped, although they came in the same archive. A file in a
    // subdirectory is allowed, unlike "../x".
    got = run({m("update.xml", desc(part("mcu2", "fw/m2.bin", md5_hex(fw)))), m("fw/m2.bin", fw),
               m("kxb.zip", "unchecked"), m("fw/other", "unchecked")});
    EXPECT_EQ(got.md5_check_err, 0);
    EXPECT_EQ(got.update_mcu2, 1);
    EXPECT_TRUE(fs::exists(dir + "fw/m2.bin"));
    EXPECT_TRUE(fs::exists(dir + "update.xml"));
    EXPECT_FALSE(fs::exists(dir + "kxb.zip"));
    EXPECT_FALSE(fs::exists(dir + "fw/other"));
}

TEST_F(FtpDownload, OrderDuringTheUnpackPostsNoUpdateStart)
{
    set_all_keys();
    const std::string bin = "the box's own software";
    std::string script = root + "/ftpget", src = root + "/src", tar = root + "/tar";
    tar_maker::write(script, "#!/bin/sh\ncp " + src + " \"$8\"\n");
    // the unpack waits until the test has sent the newer order
    tar_maker::write(tar, "#!/bin/sh\ntouch " + root + "/in_tar\nwhile [ ! -e " + root +
                              "/go ]; do sleep 0.05; done\nexec tar \"$@\"\n");
    chmod(script.c_str(), 0755);
    chmod(tar.c_str(), 0755);
    ftp_download_set_programs(script.c_str(), tar.c_str());
    fs::create_directories(root + "/tmp");
    std::string dir = root + "/data/update/";
    fs::create_directories(dir);
    tar_maker::write(src, tar_maker::gzip(tar_maker::tar(
                              {m("update.xml", desc(part("kxb", "kxb.bin", md5_hex(bin)))),
                               m("kxb.bin", bin)})));
    ftp_download_job job;
    sample_job(&job);
    ftp_download_result got{};
    // The task is started directly and not through the seam, so the flag is set by hand. Without
    // it the order below would see no running task to supersede.
    f().running = true;
    std::thread task([&] { ftp_download_task_run(me, &job, &got); });
    bool in_tar = false;
    // Waits at most 1200 times 50 ms, about 60 s, for the unpack to begin.
    for (int i = 0; i < 1200 && !(in_tar = fs::exists(root + "/in_tar")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // EXPECT and not ASSERT: an ASSERT would leave the test while the thread is still joinable,
    // and destroying it then ends the whole program. The "go" file is written in either case, so
    // join() can return.
    EXPECT_TRUE(in_tar);
    ftp_download_order(me);
    EXPECT_EQ(me->superseded.load(), 1);
    tar_maker::write(root + "/go", "");
    task.join();
    // The task looks at the flag again after the unpack, reports it in its result and leaves
    // nothing in the directory, although the package itself was good.
    EXPECT_EQ(got.superseded, 1);
    EXPECT_EQ(f().self_update, 0);
    EXPECT_TRUE(fs::is_empty(dir));
}

namespace {

// An ftpget that fetches src, a package of the box's own part.
std::string kxb_package_source(const std::string &root)
{
    const std::string bin = "the box's own software";
    std::string script = root + "/ftpget", src = root + "/src";
    tar_maker::write(script, "#!/bin/sh\ncp " + src + " \"$8\"\n");
    chmod(script.c_str(), 0755);
    fs::create_directories(root + "/tmp");
    tar_maker::write(src, tar_maker::gzip(tar_maker::tar(
                              {m("update.xml", desc(part("kxb", "kxb.bin", md5_hex(bin)))),
                               m("kxb.bin", bin)})));
    return script;
}

// An order, its attempt and its task run here, then its completion.
ftp_download_result one_attempt(proc_ftp_download *me)
{
    // The caller must have set all the keys, me->online and the programs. Firing the timer only
    // makes the fake record a task; the real one is then run in place with sample_job, not with
    // the job the attempt built.
    f() = fake{};
    ftp_download_order(me);
    EXPECT_TRUE(fire(me, FTP_TIMER_RESTART));
    ftp_download_job job;
    sample_job(&job);
    ftp_download_result got{};
    ftp_download_task_run(me, &job, &got);
    complete(me, got);
    return got;
}

}  // namespace

TEST_F(FtpDownload, APackageInHandIsNeitherEmptiedNorUnpackedOver)
{
    ftp_download_set_programs(kxb_package_source(root).c_str(), "tar");
    std::string dir = root + "/data/update/";
    fs::create_directories(dir);
    set_all_keys();
    me->online = 1;
    auto attempt = [&] { return one_attempt(me); };
    struct row {
        const char *what;
        update_holder holder;
    };
    // The second row has the download itself as the holder: the hold does not nest, so even its
    // own earlier package keeps a new one out.
    for (const row &r : {row{"the self-update's", UPDATE_HOLDER_SELF_UPDATE},
                         row{"an earlier download's", UPDATE_HOLDER_DOWNLOAD}}) {
        SCOPED_TRACE(r.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        tar_maker::write(dir + "mcu2.bin", "being flashed");
        update_dir_hold_reset();
        ASSERT_EQ(0, update_dir_take(r.holder));
        // The refused attempt counts as a failed download. It leaves the held files as they were,
        // removes its own archive, does not touch the hold and is tried again after 10 s.
        ftp_download_result got = attempt();
        EXPECT_EQ(got.download_success, 0);
        EXPECT_EQ(f().self_update, 0);
        EXPECT_EQ(f().armed.count(FTP_TIMER_EXIT), 0u);
        EXPECT_EQ(f().armed[FTP_TIMER_RESTART], 10000);  // tried again
        EXPECT_EQ(read_all(dir + "mcu2.bin"), "being flashed");
        EXPECT_FALSE(fs::exists(dir + "kxb.bin"));
        EXPECT_FALSE(fs::exists(dir + "update.xml"));
        EXPECT_FALSE(fs::exists(root + "/tmp/tmp_file"));
        EXPECT_EQ(update_dir_holder(), r.holder);
        update_dir_release(r.holder);
    }
    // once nobody holds it, the package is taken and the download holds it
    ftp_download_result got = attempt();
    EXPECT_EQ(got.md5_check_err, 0);
    EXPECT_EQ(f().self_update, 1);
    EXPECT_EQ(f().armed[FTP_TIMER_EXIT], 2000);
    EXPECT_TRUE(fs::exists(dir + "kxb.bin"));
    EXPECT_EQ(update_dir_holder(), UPDATE_HOLDER_DOWNLOAD);
    EXPECT_NE(update_dir_take(UPDATE_HOLDER_SELF_UPDATE), 0);
    // an MCU2 part's flash ends the download's hold; a flash that others
    // asked for does not
    update_dir_release(UPDATE_HOLDER_DOWNLOAD);
    ASSERT_EQ(0, update_dir_take(UPDATE_HOLDER_SELF_UPDATE));
    ftp_download_flash_ended(me);
    EXPECT_EQ(update_dir_holder(), UPDATE_HOLDER_SELF_UPDATE);
    update_dir_release(UPDATE_HOLDER_SELF_UPDATE);
    ASSERT_EQ(0, update_dir_take(UPDATE_HOLDER_DOWNLOAD));
    f() = fake{};
    // No order is given in this part, so the flag is set by hand before the completion of an MCU2
    // package. The completion sends the ECU message and keeps the hold; only the end of the flash
    // releases it.
    me->ordered = 1;
    complete(me, ftp_download_result{0, 1, 1, 0, 1});
    EXPECT_EQ(f().ecu, 1);
    EXPECT_EQ(update_dir_holder(), UPDATE_HOLDER_DOWNLOAD);
    ftp_download_flash_ended(me);
    EXPECT_EQ(update_dir_holder(), UPDATE_HOLDER_NONE);
}

TEST_F(FtpDownload, AnOrderAfterTheTasksLastLookGetsNoUpdateStart)
{
    ftp_download_set_programs(kxb_package_source(root).c_str(), "tar");
    std::string dir = root + "/data/update/";
    fs::create_directories(dir);
    set_all_keys();
    me->online = 1;
    ftp_download_order(me);
    ASSERT_TRUE(fire(me, FTP_TIMER_RESTART));
    ASSERT_EQ(f().tasks, 1);
    // the task has checked the package and ends; its completion is not yet
    // on the loop when the newer order comes
    ftp_download_job job;
    sample_job(&job);
    ftp_download_result got{};
    ftp_download_task_run(me, &job, &got);
    // The task finished before the newer order came, so its result looks entirely good. Only
    // me->superseded, which the completion reads, shows that the package is outdated.
    EXPECT_EQ(got.superseded, 0);
    EXPECT_EQ(got.md5_check_err, 0);
    ftp_download_order(me);
    EXPECT_EQ(me->superseded.load(), 1);
    complete(me, got);
    // The completion undoes what the task had already done: the directory is emptied and the hold
    // given back, and no update or exit is started.
    EXPECT_EQ(f().self_update, 0);
    EXPECT_EQ(f().ecu, 0);
    EXPECT_EQ(f().armed.count(FTP_TIMER_EXIT), 0u);
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(update_dir_holder(), UPDATE_HOLDER_NONE);
    // the newer order's attempt follows and is taken
    EXPECT_EQ(f().armed[FTP_TIMER_RESTART], 0);
    // This attempt must find the directory free; a hold left over from the outdated package would
    // make it fail and retry.
    ASSERT_TRUE(fire(me, FTP_TIMER_RESTART));
    EXPECT_EQ(f().tasks, 2);
    got = ftp_download_result{};
    ftp_download_task_run(me, &job, &got);
    complete(me, got);
    EXPECT_EQ(f().self_update, 1);
    EXPECT_EQ(f().armed[FTP_TIMER_EXIT], 2000);
    EXPECT_FALSE(fs::exists(dir + ".kxb_unpacking"));
}

TEST_F(FtpDownload, PowerModeOffStoresTheFlag)
{
    set_all_keys();
    me->online = 1;
    ftp_download_order(me);
    ASSERT_TRUE(fire(me, FTP_TIMER_RESTART));
    // A good MCU2 package arms no exit timer, so the process lives on and learns of later power
    // mode changes.
    complete(me, ftp_download_result{0, 1, 1, 0, 1});
    ftp_download_powermode(me, 1);
    int v = -1;
    // A negative return means that the key has no value yet: power mode 1 stores nothing, and only
    // the change to 0 writes the flag as 1.
    EXPECT_LT(config_manager_get_value_int(octstr_imm("vyk.ftp.download_success"), &v), 0);
    ftp_download_powermode(me, 0);
    ASSERT_EQ(config_manager_get_value_int(octstr_imm("vyk.ftp.download_success"), &v), 0);
    EXPECT_EQ(v, 1);
}

// ftpget writes wherever "/tmp/tmp_file" leads: the name is the program's own
// regular file, made anew, by the time ftpget starts, whatever another user
// planted there (a FIFO would hold the pool thread, a file of theirs would
// let them rewrite the archive after its check, a link would aim the write
// elsewhere), so no one can put anything at the name in between. Where the
// name cannot be made so, ftpget does not run and the attempt is retried;
// and what ends up at the name after ftpget is unpacked only when it is that
// same file.
TEST_F(FtpDownload, TheArchiveIsTheProgramsOwnFileFromBeforeFtpgetToItsListing)
{
    // The helper is used for its package and directories. Its script is overwritten below by one
    // that also records the state of the file.
    ftp_download_set_programs(kxb_package_source(root).c_str(), "tar");
    std::string script = root + "/ftpget", src = root + "/src", seen = root + "/seen",
                how = root + "/how", tmp = root + "/tmp/tmp_file", victim = root + "/victim";
    // what ftpget finds at its file when it starts; then it fetches as told
    tar_maker::write(script, "#!/bin/sh\n(stat -c '%F %a %u %h' \"$8\" || echo none) > " + seen +
                                 " 2>/dev/null\ncase $(cat " + how + ") in\n"
                                 "replace) rm -f \"$8\"; cp " + src + " \"$8\";;\n"
                                 "link) rm -f \"$8\"; ln -s " + src + " \"$8\";;\n"
                                 "*) cp " + src + " \"$8\";;\nesac\n");
    chmod(script.c_str(), 0755);
    // An empty regular file with mode 600, the test's own user and one link; for uid 0 the line is
    // "regular empty file 600 0 1". The link count rules out a hard link to the victim.
    const std::string own = "regular empty file 600 " + std::to_string(geteuid()) + " 1\n";
    const struct {
        const char *what;
        void (*plant)(const std::string &tmp, const std::string &victim);
        const char *how;
        // "runs" says whether ftpget is started at all, "kept" whether the package ends up in the
        // update directory. The replaced file runs but is not kept, even though its content is the
        // good archive.
        bool runs, kept;
    } rows[] = {
        {"nothing there", [](const std::string &, const std::string &) {}, "fetch", true, true},
        {"a FIFO", [](const std::string &t, const std::string &) { mkfifo(t.c_str(), 0666); },
         "fetch", true, true},
        {"a file every user may write",
         [](const std::string &t, const std::string &) {
             tar_maker::write(t, "the attacker's archive");
             chmod(t.c_str(), 0666);
         },
         "fetch", true, true},
        {"a link to a victim",
         [](const std::string &t, const std::string &v) { symlink(v.c_str(), t.c_str()); },
         "fetch", true, true},
        {"a hard link to a victim",
         [](const std::string &t, const std::string &v) { link(v.c_str(), t.c_str()); }, "fetch",
         true, true},
        {"an empty directory",
         [](const std::string &t, const std::string &) { mkdir(t.c_str(), 0777); }, "fetch", true,
         true},
        {"a directory with a file in it",
         [](const std::string &t, const std::string &) {
             mkdir(t.c_str(), 0777);
             tar_maker::write(t + "/x", "x");
         },
         "fetch", false, false},
        {"the file replaced during the download", [](const std::string &, const std::string &) {},
         "replace", true, false},
        {"a link put in its place during the download",
         [](const std::string &, const std::string &) {}, "link", true, false},
    };
    std::string dir = root + "/data/update/";
    set_all_keys();
    me->online = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        // remove_all, because a row may leave a directory with a file in it. "seen" is removed
        // too, so that its absence shows ftpget was not started in this row.
        fs::remove_all(tmp);
        fs::remove(seen);
        update_dir_hold_reset();
        // Written before the planting, as a hard link needs an existing target. Its content must
        // still be "keep" at the end, which shows that nothing was written through either kind of
        // link.
        tar_maker::write(victim, "keep");
        tar_maker::write(how, r.how);
        r.plant(tmp, victim);
        ftp_download_result got = one_attempt(me);
        if (r.runs) {
            EXPECT_EQ(read_all(seen), own);
        } else {
            EXPECT_FALSE(fs::exists(seen));
            EXPECT_EQ(got.fetched, 0);
        }
        EXPECT_EQ(read_all(victim), "keep");
        EXPECT_EQ(f().self_update, r.kept ? 1 : 0);
        EXPECT_EQ(fs::exists(dir + "kxb.bin"), r.kept);
        if (!r.kept) {
            // A row that is not kept may fail as a download or in the check; the test fixes only
            // that it does not report both as good.
            EXPECT_EQ(got.md5_check_err == 0 && got.download_success == 1, false);
            EXPECT_EQ(f().armed[FTP_TIMER_RESTART], 10000);  // tried again
        }
        // Releases the hold a kept package has taken, so that the next row's package can be taken
        // as well.
        ftp_download_flash_ended(me);
    }
    fs::remove_all(tmp);
}
