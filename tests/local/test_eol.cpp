// The end-of-line test proc in-process: the loops never run, so every post
// reaches its handlers at once on this thread; the proc's sockets, commands,
// SPI descriptors, sleeps and posts go through a recording io.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/config_manager.h"
#include "base/octstr.h"
#include "local/eol/proc_eol.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_loop.h"
#include "vehicle/power/powermanager.h"

namespace {

const char secret_hex[] = "00112233445566778899aabbccddeeff";

using bytes = std::vector<uint8_t>;

struct sent {
    uint32_t id;
    bytes data;
};

struct posted {
    int event;
    int a;
    int b;
};

std::vector<sent> frames;
std::vector<std::string> commands;
std::vector<posted> posts;
std::vector<int> pmic;
int dd_status = 0;
enum spi_mode { SPI_ECHO, SPI_CORRUPT, SPI_NONE, SPI_ABSENT } spi = SPI_ECHO;
int open_result = 1000;
std::string root;
// What the labtool_rx stand-in writes to "/tmp/rxpacket" (nothing unless staged).
bool rx_staged = false;
std::string rx_text;
struct {
    bool regular;  // the program's own regular file, 0600
    bool planted;  // a link could be made at the name
} rx_at_run;

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A count as the program writes its own: 0600, whatever the umask.
void spit_own(const std::string &path, const std::string &text)
{
    spit(path, text);
    chmod(path.c_str(), 0600);
}

int fake_open(int)
{
    return open_result;
}

std::string key_fails_at_send;

int fake_send(int, const struct can_frame *f)
{
    // The stored wrong key count as each frame leaves (a FIFO planted there
    // is no count, and would hold the read).
    struct stat st {};
    std::string count = root + "/data/eol_key_fails";
    key_fails_at_send = lstat(count.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? slurp(count) : "";
    frames.push_back({f->can_id, bytes(f->data, f->data + f->can_dlc)});
    return 16;
}

// The device is a plain 2 MiB-free file in the test's directory: the copies
// act on it as dd would.
int fake_run(const char *cmd)
{
    commands.push_back(cmd);
    std::string c = cmd;
    if (c.rfind("dd if=/tmp/sn of=", 0) == 0) {
        if (dd_status == 0) {
            std::string dev = slurp(root + "/dev");
            dev.resize(2 << 20, '\0');
            dev.replace(1 << 20, 16, slurp(root + "/tmp/sn"));
            spit(root + "/dev", dev);
        }
        return dd_status << 8;
    }
    if (c.rfind("dd if=/dev/mmcblk2boot1 of=/tmp/sn_read", 0) == 0) {
        if (dd_status == 0) {
            std::string dev = slurp(root + "/dev");
            dev.resize(2 << 20, '\0');
            spit(root + "/tmp/sn_read", dev.substr(1 << 20, 1 << 20));
        }
        return dd_status << 8;
    }
    if (c == "labtool_rx") {
        // What the tool finds at its file, and whether a local process could
        // plant a link there now.
        std::string path = root + "/tmp/rxpacket";
        struct stat st {};
        rx_at_run.regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                            st.st_uid == geteuid() && (st.st_mode & 0777) == 0600;
        rx_at_run.planted = symlink((rt_dir() + "rx_victim").c_str(), path.c_str()) == 0;
        if (rx_at_run.planted)
            unlink(path.c_str());
    }
    if (c == "labtool_rx" && rx_staged) {
        std::ofstream f(root + "/tmp/rxpacket", std::ios::binary | std::ios::trunc);
        f << rx_text;
    }
    return 0;
}

int fake_spi(int flag)
{
    static int echo[2] = {-1, -1};
    if (spi == SPI_ABSENT)
        return -1;
    if (flag == 1) {
        if (echo[0] >= 0) {
            close(echo[0]);
            close(echo[1]);
        }
        if (pipe(echo) != 0)
            return -1;
        if (spi == SPI_ECHO)
            return dup(echo[1]);
        return open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (spi == SPI_CORRUPT) {
        uint8_t junk[16] = {0x3C, 0x3D, 0x5A, 0x5A};
        (void)!write(echo[1], junk, sizeof junk);
    }
    int r = dup(echo[0]);
    close(echo[1]);
    close(echo[0]);
    echo[0] = echo[1] = -1;
    return r;
}

void fake_sleep(int) {}

int fake_post(proc *, int event, const void *data)
{
    if (event == EVENT_PROC_EOL) {
        auto *r = static_cast<const event_proc_eol *>(data);
        posts.push_back({event, r->item, r->start});
    } else if (event == EVENT_APP_DEV_CTRL) {
        auto *r = static_cast<const event_app_dev_ctrl *>(data);
        posts.push_back({event, r->type, r->on});
    } else if (event == EVENT_APP_SHUTDOWN) {
        auto *r = static_cast<const event_app_shutdown *>(data);
        posts.push_back({event, r->dev, 0});
    }
    return 0;
}

gpio *fake_pmic_get()
{
    return nullptr;
}

int fake_pmic_set(gpio *, int high)
{
    pmic.push_back(high);
    return 0;
}

// The clock the tests drive.
long clock_ms = 1000000;

long fake_now_ms()
{
    return clock_ms;
}

const eol_io fake_io = {fake_open,     fake_send,     fake_run,   fake_spi,   fake_sleep,
                        fake_post,     fake_pmic_get, fake_pmic_set, fake_now_ms};

uint8_t key_for(uint8_t challenge)
{
    uint8_t secret[16];
    for (int i = 0; i < 16; i++)
        secret[i] = static_cast<uint8_t>(std::stoul(std::string(secret_hex + 2 * i, 2), nullptr, 16));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), secret, 16, &challenge, 1, mac, &len);
    return mac[0];
}

proc_eol *pt = nullptr;

void set_key(const char *key, const char *value)
{
    octstr *v = octstr_str_create(value);
    config_manager_set_value(octstr_imm(key), v);
    octstr_destroy(v);
}

void remove_key(const char *key)
{
    octstr *v = octstr_str_create("");
    config_manager_set_value(octstr_imm(key), v);
    octstr_destroy(v);
}

class Eol : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rt_capture_log();
        rtu_register_sys_evops();
        event_catalogue_register();
        proc_module_eol_register();
        proc_eol_set_io(&fake_io);
        spit(rt_dir() + "sys_config.xml",
             std::string("<config><array name=\"vyk\"><array name=\"eol\"><key name=\"secret\">") +
                 secret_hex + "</key></array></array></config>");
        rt_setup_config("main,eol", 0,
                        "<task><module type=\"vyk-eol\" name=\"eol\" loop=\"eol\" active=\"1\"/></task>",
                        "", "<key name=\"sys_config_file\">sys_config.xml</key>");
        root = rt_dir() + "root";
        std::filesystem::create_directories(root + "/tmp");
        std::filesystem::create_directories(root + "/data");
        proc_eol_set_file_root(root.c_str());
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        rtu_load_modconf();
        rtu_module *m = rtu_get_module("eol");
        ASSERT_TRUE(m && m->proc);
        ASSERT_EQ(0, rtu_module_prepare(m));
        sys_state.store(SYS_STATE_RUN);
        pt = static_cast<proc_eol *>(m->proc);
    }

    void SetUp() override
    {
        // The socket is "open": the fake io takes every frame.
        static_cast<_test_can_info *>(hashlist_find_int(pt->hl, 2))->sock = 1000;
        frames.clear();
        commands.clear();
        posts.clear();
        pmic.clear();
        dd_status = 0;
        spi = SPI_ECHO;
    }

    static void request(bytes d, uint32_t id = 0x6E2)
    {
        struct can_frame f {};
        f.can_id = id;
        f.can_dlc = static_cast<uint8_t>(d.size());
        for (size_t i = 0; i < d.size() && i < 8; i++)
            f.data[i] = d[i];
        proc_eol_can_recv_pro(pt, &f);
    }

    // The answers to one request (extended 0x100006E3 frames only).
    static std::vector<bytes> ask(bytes d, uint32_t id = 0x6E2)
    {
        frames.clear();
        request(std::move(d), id);
        std::vector<bytes> out;
        for (auto &s : frames)
            if (s.id == (0x100006E3u | CAN_EFF_FLAG))
                out.push_back(s.data);
        return out;
    }

    static bytes one(bytes d)
    {
        auto a = ask(std::move(d));
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? bytes{} : a[0];
    }

    static void unlock()
    {
        bytes c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_EQ(c.size(), 8u);
        bytes r = one({0x10, 0x00, 0x16, key_for(c[3]), 0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_EQ(r, (bytes{0x10, 0x00, 0x13, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    }

    static void lock()
    {
        ask({0x10, 0x00, 0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    }
};

TEST_F(Eol, UnlockRule)
{
    lock();
    // A key without a challenge: none.
    EXPECT_TRUE(ask({0x10, 0x00, 0x16, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}).empty());
    bytes c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c[0], 0x10);
    EXPECT_EQ(c[2], 0x15);
    EXPECT_GE(c[3], 1);
    EXPECT_LE(c[3], 254);
    EXPECT_EQ(bytes(c.begin() + 4, c.end()), (bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    uint8_t good = key_for(c[3]);
    // A wrong key answers 0 and leaves the box waiting for the right one.
    EXPECT_EQ(one({0x10, 0x00, 0x16, static_cast<uint8_t>(good ^ 1), 0xFF, 0xFF, 0xFF, 0xFF}),
              (bytes{0x10, 0x00, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    posts.clear();
    frames.clear();
    request({0x10, 0x00, 0x16, good, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(frames.size(), 3u);
    // Two state frames [1] to MCU2, then the answer.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(frames[i].id, 0x100007E3u | CAN_EFF_FLAG);
        EXPECT_EQ(frames[i].data, (bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(frames[2].data, (bytes{0x10, 0x00, 0x13, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].event, EVENT_PROC_EOL);
    EXPECT_EQ(posts[0].a, TEST_START);
    EXPECT_EQ(pt->m_st, 2);
    // In test mode: a challenge is renewed, a key answers nothing.
    EXPECT_EQ(ask({0x10, 0x00, 0x15, 0, 0, 0, 0, 0}).size(), 1u);
    EXPECT_EQ(pt->m_st, 2);
    EXPECT_TRUE(ask({0x10, 0x00, 0x16, 0, 0, 0, 0, 0}).empty());
    // Unknown sub-functions: none.
    EXPECT_TRUE(ask({0x10, 0x00, 0x00, 0, 0, 0, 0, 0}).empty());
    EXPECT_TRUE(ask({0x10, 0x00, 0x17, 0, 0, 0, 0, 0}).empty());
    // Leaving: state frame [0] twice and the answer.
    frames.clear();
    request({0x10, 0x00, 0x14, 0, 0, 0, 0, 0});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data[0], 0);
    EXPECT_EQ(frames[2].data, (bytes{0x10, 0x00, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    // A test request after leaving: none.
    EXPECT_TRUE(ask({0x42, 0x01, 0, 0, 0, 0, 0, 0}).empty());
    EXPECT_GE(rt_log_count("not under eol_test state[0]"), 1);
    // The secret never reaches the log.
    EXPECT_EQ(rt_log_count(secret_hex), 0);
}

TEST_F(Eol, WrongKeysMakeTheKeyWait)
{
    lock();
    const bytes wrong_answer = {0x10, 0x00, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    auto key = [](uint8_t k) { return one({0x10, 0x00, 0x16, k, 0xFF, 0xFF, 0xFF, 0xFF}); };
    bytes c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(c.size(), 8u);
    uint8_t good = key_for(c[3]);
    uint8_t bad = static_cast<uint8_t>(good ^ 0x5A);
    // Every key in a row, as a node on the channel would try them: none
    // unlocks, whatever its place after the first wrong ones.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(key(bad), wrong_answer);
    for (int k = 0; k < 256; k++)
        ASSERT_EQ(key(static_cast<uint8_t>(k)), wrong_answer) << k;
    EXPECT_EQ(pt->m_st, 1);
    // A new challenge does not end the wait.
    c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    good = key_for(c[3]);
    bad = static_cast<uint8_t>(good ^ 0x5A);
    clock_ms += 9999;
    EXPECT_EQ(key(good), wrong_answer);
    // After the 10 s the right key unlocks; the line's tester sees nothing else.
    clock_ms += 1;
    EXPECT_EQ(key(good), (bytes{0x10, 0x00, 0x13, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pt->m_st, 2);
    // The right key cleared the count: three wrong keys again before a wait.
    lock();
    c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    good = key_for(c[3]);
    bad = static_cast<uint8_t>(good ^ 0x5A);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(key(bad), wrong_answer);
    EXPECT_EQ(key(good)[3], 1);
    // The wait doubles with each further wrong key, up to an hour.
    lock();
    c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    good = key_for(c[3]);
    bad = static_cast<uint8_t>(good ^ 0x5A);
    for (int i = 0; i < 3; i++)
        key(bad);
    for (long wait : {10000L, 20000L, 40000L, 80000L, 160000L, 320000L, 640000L, 1280000L,
                      2560000L, 3600000L, 3600000L}) {
        clock_ms += wait - 1;
        EXPECT_EQ(key(good), wrong_answer) << wait;
        clock_ms += 1;
        EXPECT_EQ(key(bad), wrong_answer) << wait;
    }
    clock_ms += 3600000;
    EXPECT_EQ(key(good)[3], 1);
    EXPECT_EQ(rt_log_count(secret_hex), 0);
    lock();
}

// A start of the program as after a reset or a power cut: the test mode
// idle, the key wait's state taken from what is stored.
void restart()
{
    pt->m_st = 0;
    pt->key_fails = 0;
    pt->key_wait_until = 0;
    proc_eol_key_start(pt);
}

// No wrong key stored, as on a box never tried.
void clean_count()
{
    unlink((root + "/data/eol_key_fails").c_str());
    restart();
}

// The wrong keys in a row outlive the program: a restart gives no fresh
// attempts, and the wait for the count stored runs from the start.
TEST_F(Eol, WrongKeyCountOutlivesARestart)
{
    const bytes wrong_answer = {0x10, 0x00, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::string file = root + "/data/eol_key_fails";
    auto key = [](uint8_t k) { return one({0x10, 0x00, 0x16, k, 0xFF, 0xFF, 0xFF, 0xFF}); };
    auto challenge = []() {
        bytes c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        return c.size() == 8 ? key_for(c[3]) : uint8_t{0};
    };
    const struct {
        const char *name;
        int wrong_before;     // wrong keys, then the restart
        const char *file;     // null: as the keys left it; "-": removed
        long wait_ms;         // from the start until the right key is looked at
        int wrong_after_free; // wrong keys after the start before a wait
    } rows[] = {
        {"three wrong keys", 3, nullptr, 10000, 0},
        {"five wrong keys", 5, nullptr, 40000, 0},
        {"two wrong keys, the third after the start", 2, nullptr, 0, 0},
        {"no file", 0, "-", 0, 2},
        {"a count of none", 0, "0\n", 0, 2},
        {"a count of four", 0, "4\n", 20000, 0},
        {"cut", 0, "4", 3600000, 0},
        {"empty", 0, "", 3600000, 0},
        {"not a count", 0, "x\n", 3600000, 0},
        {"two counts", 0, "3\n3\n", 3600000, 0},
        {"too large", 0, "99999999\n", 3600000, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        lock();
        clean_count();
        uint8_t good = challenge();
        for (int i = 0; i < r.wrong_before; i++) {
            ASSERT_EQ(key(static_cast<uint8_t>(good ^ 0x5A)), wrong_answer);
            // counted before the answer left
            EXPECT_EQ(key_fails_at_send, std::to_string(i + 1) + "\n");
            clock_ms += 3600000;  // past any wait: the next key is looked at
        }
        if (r.file && std::string(r.file) == "-")
            unlink(file.c_str());
        else if (r.file)
            spit_own(file, r.file);
        restart();
        good = challenge();
        if (r.wait_ms > 0) {
            clock_ms += r.wait_ms - 1;
            EXPECT_EQ(key(good), wrong_answer);
            EXPECT_EQ(pt->m_st, 1);
            clock_ms += 1;
        }
        if (r.wrong_before == 2) {
            // the third wrong key in a row, though a start came between
            EXPECT_EQ(key(static_cast<uint8_t>(good ^ 0x5A)), wrong_answer);
            EXPECT_EQ(key(good), wrong_answer);
            clock_ms += 10000;
        }
        for (int i = 0; i < r.wrong_after_free; i++)
            EXPECT_EQ(key(static_cast<uint8_t>(good ^ 0x5A)), wrong_answer);
        EXPECT_EQ(key(good), (bytes{0x10, 0x00, 0x13, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(pt->m_st, 2);
        // the right key cleared the stored count too
        EXPECT_EQ(slurp(file), "0\n");
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    lock();
}

// The count's file is replaced whole: a link planted at its name is not
// followed, and what a cut write left beside it is no count.
TEST_F(Eol, WrongKeyCountFileIsReplacedWhole)
{
    const std::string file = root + "/data/eol_key_fails";
    const std::string victim = rt_dir() + "key_victim";
    lock();
    clean_count();
    spit(victim, "keep");
    unlink(file.c_str());
    ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
    spit(file + ".new", "0\n");
    bytes c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(c.size(), 8u);
    one({0x10, 0x00, 0x16, static_cast<uint8_t>(key_for(c[3]) ^ 1), 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(slurp(victim), "keep");
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(file), "1\n");
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));
    clean_count();
    lock();
}

// A key whose attempt cannot be stored is not looked at: it is answered as
// a wrong key and changes nothing, and once the count can be stored again
// the keys count as before.
TEST_F(Eol, AKeyWhoseAttemptCannotBeStoredIsRefused)
{
    const bytes wrong_answer = {0x10, 0x00, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::string file = root + "/data/eol_key_fails";
    const struct {
        const char *name;
        std::string blocked;  // made a directory, with a file in it
        const char *count;    // what the count file holds before (null: none)
    } rows[] = {
        {"a directory at the count", file, nullptr},
        {"a directory beside the count", file + ".new", "2\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        lock();
        clean_count();
        if (r.count)
            spit_own(file, r.count);
        restart();
        std::filesystem::create_directories(r.blocked);
        spit(r.blocked + "/x", "x");
        bytes c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_EQ(c.size(), 8u);
        uint8_t good = key_for(c[3]);
        // the right key too, as often as tried: no wait builds up meanwhile
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(one({0x10, 0x00, 0x16, good, 0xFF, 0xFF, 0xFF, 0xFF}), wrong_answer) << i;
        EXPECT_EQ(pt->m_st, 1);
        if (r.count) {
            EXPECT_EQ(slurp(file), r.count);
        }
        std::filesystem::remove_all(r.blocked);
        EXPECT_EQ(one({0x10, 0x00, 0x16, good, 0xFF, 0xFF, 0xFF, 0xFF}),
                  (bytes{0x10, 0x00, 0x13, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(slurp(file), "0\n");
    }
    EXPECT_GE(rt_log_count("key refused, its attempt cannot be counted"), 10);
    clean_count();
    lock();
}

// Only a regular file holds a count: whatever else stands at its name (a
// FIFO, which a plain open would wait on, a directory, a link) is read as
// the longest wait, and the start goes on.
TEST_F(Eol, TheWrongKeyCountIsReadFromARegularFileOnly)
{
    const bytes wrong_answer = {0x10, 0x00, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::string file = root + "/data/eol_key_fails";
    const std::string plain = rt_dir() + "count_none";
    spit(plain, "0\n");
    int feeder = -1;
    const struct {
        const char *name;
        void (*plant)(const std::string &file, const std::string &plain, int *feeder);
    } rows[] = {
        // fed a count of none, so that a plain open and read return at once
        {"a FIFO", [](const std::string &f, const std::string &, int *fd) {
             ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
             *fd = open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(*fd, 0);
             ASSERT_EQ(write(*fd, "0\n", 2), 2);
         }},
        {"a directory", [](const std::string &f, const std::string &, int *) {
             std::filesystem::create_directories(f);
         }},
        {"a link to a count of none", [](const std::string &f, const std::string &p, int *) {
             ASSERT_EQ(symlink(p.c_str(), f.c_str()), 0);
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        lock();
        clean_count();
        r.plant(file, plain, &feeder);
        restart();
        EXPECT_EQ(pt->key_fails, 1000000);
        bytes c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_EQ(c.size(), 8u);
        uint8_t good = key_for(c[3]);
        clock_ms += 3600000 - 1;
        EXPECT_EQ(one({0x10, 0x00, 0x16, good, 0xFF, 0xFF, 0xFF, 0xFF}), wrong_answer);
        if (feeder >= 0)
            close(feeder);
        feeder = -1;
        std::filesystem::remove_all(file);
        clock_ms += 1;
        EXPECT_EQ(one({0x10, 0x00, 0x16, good, 0xFF, 0xFF, 0xFF, 0xFF}),
                  (bytes{0x10, 0x00, 0x13, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    }
    EXPECT_EQ(slurp(plain), "0\n");
    clean_count();
    lock();
}

// Only the program's own file is a count: one that another user owns, that
// others may write or that has another name says whatever its planter
// wants, so it stands for the longest wait as an unreadable one does. The
// right key then clears it with a file of the program's own.
TEST_F(Eol, ACountNotTheProgramsOwnIsTheLongestWait)
{
    const bytes wrong_answer = {0x10, 0x00, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const bytes taken = {0x10, 0x00, 0x13, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::string file = root + "/data/eol_key_fails";
    const std::string other_name = root + "/data/count_other_name";
    const struct {
        const char *name;
        mode_t mode;
        uid_t uid;  // 0: the program's
        bool linked;
        long wait_ms;
    } rows[] = {
        {"the program's own", 0600, 0, false, 0},
        {"the program's own, readable by all", 0644, 0, false, 0},
        {"every user may write it", 0666, 0, false, 3600000},
        {"its group may write it", 0620, 0, false, 3600000},
        {"others may write it", 0602, 0, false, 3600000},
        {"a hard link's other name", 0600, 0, true, 3600000},
        {"another user's", 0600, 1000, false, 3600000},
        {"another user's, every user may write it", 0666, 1000, false, 3600000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.uid != 0 && geteuid() != 0)
            continue;  // only root can give a file away
        lock();
        clean_count();
        unlink(other_name.c_str());
        spit(file, "0\n");
        ASSERT_EQ(chmod(file.c_str(), r.mode), 0);
        if (r.uid != 0) {
            ASSERT_EQ(chown(file.c_str(), r.uid, r.uid), 0);
        }
        if (r.linked) {
            ASSERT_EQ(link(file.c_str(), other_name.c_str()), 0);
        }
        restart();
        bytes c = one({0x10, 0x00, 0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_EQ(c.size(), 8u);
        uint8_t good = key_for(c[3]);
        if (r.wait_ms > 0) {
            EXPECT_EQ(pt->key_fails, 1000000);
            clock_ms += r.wait_ms - 1;
            EXPECT_EQ(one({0x10, 0x00, 0x16, good, 0xFF, 0xFF, 0xFF, 0xFF}), wrong_answer);
            clock_ms += 1;
        } else {
            EXPECT_EQ(pt->key_fails, 0);
        }
        EXPECT_EQ(one({0x10, 0x00, 0x16, good, 0xFF, 0xFF, 0xFF, 0xFF}), taken);
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_EQ(slurp(file), "0\n");
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        if (r.linked) {
            EXPECT_EQ(slurp(other_name), "0\n");
        }
    }
    unlink(other_name.c_str());
    clean_count();
    lock();
}

TEST_F(Eol, ChallengesSpreadOverTheirRange)
{
    lock();
    std::vector<int> seen(256);
    for (int i = 0; i < 200; i++) {
        bytes c = one({0x10, 0x00, 0x15, 0, 0, 0, 0, 0});
        ASSERT_EQ(c.size(), 8u);
        ASSERT_GE(c[3], 1);
        ASSERT_LE(c[3], 254);
        seen[c[3]]++;
    }
    int distinct = 0;
    for (int n : seen)
        distinct += n > 0;
    EXPECT_GT(distinct, 50);
    lock();
}

TEST_F(Eol, HostileFramesAreIgnored)
{
    lock();
    // Short, extended and remote frames never count, not even as a challenge.
    for (int len = 0; len < 8; len++)
        EXPECT_TRUE(ask(bytes(static_cast<size_t>(len), 0x10)).empty()) << len;
    EXPECT_TRUE(ask({0x10, 0x00, 0x15, 0, 0, 0, 0, 0}, 0x6E2 | CAN_EFF_FLAG).empty());
    EXPECT_TRUE(ask({0x10, 0x00, 0x15, 0, 0, 0, 0, 0}, 0x6E2 | CAN_RTR_FLAG).empty());
    EXPECT_EQ(pt->m_st, 0);
    // 1000 wrong keys, each answered 0; then the right one, after the wait,
    // still works.
    bytes c = one({0x10, 0x00, 0x15, 0, 0, 0, 0, 0});
    uint8_t good = key_for(c[3]);
    for (int i = 0; i < 1000; i++) {
        uint8_t k = static_cast<uint8_t>(i);
        if (k == good)
            continue;
        ASSERT_EQ(one({0x10, 0x00, 0x16, k, 0, 0, 0, 0})[3], 0);
    }
    clock_ms += 10000;
    EXPECT_EQ(one({0x10, 0x00, 0x16, good, 0, 0, 0, 0})[3], 1);
    // Unknown codes and parts: none.
    for (bytes b : {bytes{0x31, 0x01, 0x05, 0, 0, 0, 0, 0}, bytes{0x31, 0x02, 0x03, 0, 0, 0, 0, 0},
                    bytes{0x21, 0x03, 0, 0, 0, 0, 0, 0}, bytes{0x60, 0x05, 0, 0, 0, 0, 0, 0},
                    bytes{0x43, 0x04, 0, 0, 0, 0, 0, 0}, bytes{0x41, 0x04, 0, 0, 0, 0, 0, 0},
                    bytes{0x31, 0x03, 0x07, 0, 0, 0, 0, 0}, bytes{0x31, 0x04, 0x03, 0, 0, 0, 0, 0},
                    bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}})
        EXPECT_TRUE(ask(b).empty()) << int(b[0]) << " " << int(b[1]);
    lock();
}

void post_sw(int code, sw_val v)
{
    event_app_sw rec{};
    rec.code = code;
    rec.val = v;
    event_add(EVENT_APP_SW, &rec);
}

TEST_F(Eol, SwitchesAndOutputs)
{
    unlock();
    post_sw(SW_IGN, SW_ON);
    post_sw(SW_NPARK, SW_OFF);
    EXPECT_EQ(one({0x11, 0x01, 0xFF, 0xFF, 0, 0, 0, 0}),
              (bytes{0x51, 0x01, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    post_sw(SW_NPARK, SW_DOUBLE);
    const struct {
        uint8_t lo, hi, out_lo, out_hi;
    } masks[] = {{0xFF, 0xFF, 0x80, 0x20}, {0x7F, 0xDF, 0x00, 0x00}, {0x80, 0x00, 0x80, 0x00},
                 {0x00, 0x20, 0x00, 0x20}};
    for (auto m : masks)
        EXPECT_EQ(one({0x11, 0x01, m.lo, m.hi, 0, 0, 0, 0}),
                  (bytes{0x51, 0x01, m.out_lo, m.out_hi, 0xFF, 0xFF, 0xFF, 0xFF}));
    post_sw(SW_IGN, SW_OFF);
    // Outputs: bits 2, 3, 4 are LEDs 3, 2, 1.
    posts.clear();
    EXPECT_EQ(one({0x21, 0x01, 0x1C, 0x55, 0, 0, 0, 0}),
              (bytes{0x61, 0x01, 0x1C, 0x55, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].a, LED3_TEST);
    EXPECT_EQ(posts[1].a, LED2_TEST);
    EXPECT_EQ(posts[2].a, LED1_TEST);
    EXPECT_EQ(posts[0].b, 1);
    posts.clear();
    one({0x21, 0x02, 0x04, 0, 0, 0, 0, 0});
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].a, LED3_TEST);
    EXPECT_EQ(posts[0].b, 0);
    lock();
}

void post_gps(int fix, double lon, double lat, int sats)
{
    event_app_gps_data rec{};
    rec.st = fix;
    rec.lon = lon;
    rec.lat = lat;
    rec.view_sat_num = sats;
    for (int i = 0; i < sats && i < 16; i++) {
        rec.sats[i].id = static_cast<uint16_t>(10 + i);
        rec.sats[i].snr = static_cast<uint16_t>(40 + i);
    }
    event_add(EVENT_APP_GPS_DATA, &rec);
}

TEST_F(Eol, Gnss)
{
    unlock();
    event_app_gps_status st{};
    st.status = GPS_STATUS_LOCATED;
    st.rf_st = GPS_RF_OK;
    event_add(EVENT_APP_GPS_STATUS, &st);
    EXPECT_EQ(one({0x31, 0x01, 0x01, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x01, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    // 116.5125 E = 116 deg 30 min 45 s; 39.75 N = 39 deg 45 min 0 s.
    post_gps(1, 116.5125, 39.75, 5);
    EXPECT_EQ(one({0x31, 0x01, 0x02, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x01, 0x02, 0x11, 116, 30, 0, 45}));
    EXPECT_EQ(one({0x31, 0x01, 0x03, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x01, 0x03, 39, 45, 0, 0, 0xFF}));
    EXPECT_EQ(one({0x31, 0x01, 0x04, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x01, 0x04, 10, 40, 0xFF, 0xFF, 0xFF}));
    // West and south by magnitude.
    post_gps(1, -73.5, -33.25, 3);
    EXPECT_EQ(one({0x31, 0x01, 0x02, 0, 0, 0, 0, 0})[4], 73);
    EXPECT_EQ(one({0x31, 0x01, 0x03, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x01, 0x03, 33, 15, 0, 0, 0xFF}));
    // Without a fix the position stays; satellites follow every report.
    post_gps(0, 4294967295.0, 4294967295.0, 2);
    EXPECT_EQ(one({0x31, 0x01, 0x02, 0, 0, 0, 0, 0})[4], 73);
    post_gps(0, 4294967295.0, 4294967295.0, 0);
    EXPECT_EQ(one({0x31, 0x01, 0x04, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x01, 0x04, 0, 0, 0xFF, 0xFF, 0xFF}));
    st.status = GPS_STATUS_ERR;
    st.rf_st = GPS_RF_OPEN;
    event_add(EVENT_APP_GPS_STATUS, &st);
    EXPECT_EQ(one({0x31, 0x01, 0x02, 0, 0, 0, 0, 0})[3], 0);
    lock();
}

TEST_F(Eol, MotionSupplyModemHandshake)
{
    unlock();
    // Before any sample: 32767.
    EXPECT_EQ(one({0x31, 0x04, 0x02, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x04, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}));
    event_proc_gyro g{};
    g.gyr_x = 1999;
    g.gyr_y = -2500;
    g.gyr_z = -1000999;
    event_add(EVENT_PROC_GYRO, &g);
    EXPECT_EQ(one({0x31, 0x04, 0x01, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x04, 0x01, 0x01, 0x00, 0x01, 0xFF, 0xFE}));
    EXPECT_EQ(one({0x31, 0x04, 0x02, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x04, 0x02, 0xFC, 0x18, 0xFF, 0xFF, 0xFF}));
    event_app_voltage v{};
    v.power_voltage = 20.06;
    event_add(EVENT_APP_VOLTAGE, &v);
    EXPECT_EQ(one({0x53, 0x01, 0, 0, 0, 0, 0, 0}),
              (bytes{0x93, 0x01, 0x07, 0xD6, 0xFF, 0xFF, 0xFF, 0xFF}));
    event_proc_modem_st m{};
    m.dev_err = 0;
    m.sim_ok = 1;
    m.online = 1;
    event_add(EVENT_PROC_MODEM_ST, &m);
    EXPECT_EQ(one({0x31, 0x05, 0x01, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x05, 0x01, 0x01, 0x01, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(one({0x31, 0x05, 0x02, 0, 0, 0, 0, 0})[3], 1);
    event_app_dev_ctrl d{};
    d.type = DEV_RADIO;
    d.on = RILD_SLEEP;
    event_add(EVENT_APP_DEV_ST, &d);
    EXPECT_EQ(one({0x31, 0x05, 0x01, 0, 0, 0, 0, 0})[3], 0);
    post_sw(SW_HANDSHAKE, SW_ON);
    EXPECT_EQ(one({0x34, 0x02, 0, 0, 0, 0, 0, 0})[2], 1);
    // Radio: the MCU2 command frame, then the request to the radio.
    frames.clear();
    posts.clear();
    request({0x31, 0x02, 0x01, 0, 0, 0, 0, 0});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 1u);
    EXPECT_EQ(frames[0].data, (bytes{15, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(frames[1].data, (bytes{0x71, 0x02, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].b, RILD_SLEEP);
    frames.clear();
    request({0x31, 0x02, 0x02, 0, 0, 0, 0, 0});
    EXPECT_EQ(frames[0].data[0], 14);
    lock();
}

TEST_F(Eol, SpiLoopback)
{
    unlock();
    const struct {
        spi_mode mode;
        int answers;
        uint8_t result;
    } cases[] = {{SPI_ECHO, 1, 1}, {SPI_CORRUPT, 1, 0}, {SPI_NONE, 1, 0}, {SPI_ABSENT, 0, 0}};
    for (auto c : cases) {
        spi = c.mode;
        auto a = ask({0x34, 0x01, 0, 0, 0, 0, 0, 0});
        ASSERT_EQ(static_cast<int>(a.size()), c.answers) << c.mode;
        if (c.answers) {
            EXPECT_EQ(a[0][2], c.result) << c.mode;
        }
    }
    // No descriptor is lost over many checks.
    auto count_fds = [] {
        int n = 0;
        DIR *d = opendir("/proc/self/fd");
        while (readdir(d))
            n++;
        closedir(d);
        return n;
    };
    spi = SPI_ECHO;
    one({0x34, 0x01, 0, 0, 0, 0, 0, 0});
    int before = count_fds();
    for (int i = 0; i < 100; i++)
        ask({0x34, 0x01, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(count_fds(), before);
    lock();
}

TEST_F(Eol, IdentitiesAndVersion)
{
    unlock();
    set_key("modem.iccid", "89860012345678901234");
    EXPECT_EQ(one({0x60, 0x01, 0, 0, 0, 0, 0, 0}), (bytes{0xA0, 0x01, '8', '9', '8', '6', '0', '0'}));
    EXPECT_EQ(one({0x60, 0x04, 0, 0, 0, 0, 0, 0}),
              (bytes{0xA0, 0x04, '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}));
    set_key("modem.imei", "8612");
    EXPECT_EQ(one({0x61, 0x01, 0, 0, 0, 0, 0, 0}), (bytes{0xA1, 0x01, '8', '6', '1', '2', 0, 0}));
    EXPECT_EQ(one({0x61, 0x03, 0, 0, 0, 0, 0, 0}), (bytes{0xA1, 0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF}));
    set_key("modem.msisdn", "1234567890123456789012345");
    EXPECT_EQ(one({0x63, 0x02, 0, 0, 0, 0, 0, 0}), (bytes{0xA3, 0x02, '7', '8', '9', '0', '1', 0xFF}));
    remove_key("modem.imsi");
    EXPECT_EQ(one({0x62, 0x02, 0, 0, 0, 0, 0, 0}), (bytes{0xA2, 0x02, 0, 0, 0, 0, 0, 0}));
    const struct {
        const char *v;
        bytes r;
    } versions[] = {{"010206", {0x82, 0x01, 0x01, 0x02, 0x06, 0xFF, 0xFF, 0xFF}},
                    {"0102067", {0x82, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                    {"01xx06", {0x82, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                    {"", {0x82, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
    for (auto &c : versions) {
        set_key("software_version", c.v);
        EXPECT_EQ(one({0x42, 0x01, 0, 0, 0, 0, 0, 0}), c.r) << c.v;
    }
    lock();
}

TEST_F(Eol, WlanItems)
{
    unlock();
    posts.clear();
    commands.clear();
    EXPECT_EQ(one({0x31, 0x03, 0x01, 0, 0, 0, 0, 0}),
              (bytes{0x71, 0x03, 0x01, 0xFF, 0xFF, 0xFF, 0x01, 0xFF}));
    EXPECT_EQ(commands, (std::vector<std::string>{"wlantest.sh pwrdown", "wlantest.sh labtoolup",
                                                  "labtool_tx"}));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].a, WIFI_RXTX_TEST);
    const struct {
        const char *file;  // null: missing
        int count;         // -1: no answer
    } rx[] = {{"123,x", 123}, {"70000,", -1}, {"-1,", -1}, {"", -1}, {nullptr, -1}, {"abc", -1},
              {"65535,1", 65535}};
    std::string path = root + "/tmp/rxpacket";
    for (auto &c : rx) {
        unlink(path.c_str());
        rx_staged = c.file != nullptr;
        rx_text = c.file ? c.file : "";
        auto a = ask({0x31, 0x03, 0x04, 0, 0, 0, 0, 0});
        if (c.count < 0) {
            EXPECT_TRUE(a.empty()) << (c.file ? c.file : "missing");
            continue;
        }
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0][3] * 256 + a[0][4], c.count);
    }
    commands.clear();
    for (uint8_t step : {2, 3, 5})
        one({0x31, 0x03, step, 0, 0, 0, 0, 0});
    EXPECT_EQ(commands,
              (std::vector<std::string>{"labtool_tx_stop", "labtool_rx", "labtool_rx_stop"}));
    rx_staged = false;
    lock();
}

TEST_F(Eol, LinkAtRxpacketDoesNotAimTheToolsWrite)
{
    unlock();
    std::string path = root + "/tmp/rxpacket";
    std::string target = rt_dir() + "rx_victim";
    rx_staged = true;
    rx_text = "42,";
    for (uint8_t step : {3, 4}) {
        spit(target, "keep");
        unlink(path.c_str());
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        auto a = ask({0x31, 0x03, step, 0, 0, 0, 0, 0});
        EXPECT_EQ(slurp(target), "keep") << int(step);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << int(step);
        if (step == 4) {
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0][3] * 256 + a[0][4], 42);
        }
    }
    rx_staged = false;
    lock();
}

// The tool finds "/tmp/rxpacket" as the program's own file, made anew over
// whatever was planted there: no link can be put at the name between the
// program's removal and the tool's open.
TEST_F(Eol, RxpacketIsTheProgramsOwnFileWhenTheToolRuns)
{
    unlock();
    std::string path = root + "/tmp/rxpacket";
    std::string target = rt_dir() + "rx_victim";
    rx_staged = false;
    for (bool planted : {false, true}) {
        for (uint8_t step : {3, 4}) {
            SCOPED_TRACE(std::string(planted ? "link planted, " : "") + "step " +
                         std::to_string(step));
            unlink(path.c_str());
            spit(target, "keep");
            if (planted) {
                ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            }
            rx_at_run = {false, true};
            ask({0x31, 0x03, step, 0, 0, 0, 0, 0});
            EXPECT_TRUE(rx_at_run.regular);
            EXPECT_FALSE(rx_at_run.planted);
            EXPECT_EQ(slurp(target), "keep");
        }
    }
    lock();
}

// When the program cannot make "/tmp/rxpacket" its own file (something
// stands at the name that it cannot remove), the tool does not run: its
// write would go wherever that leads. The step is answered as failed.
TEST_F(Eol, TheToolDoesNotRunWhenRxpacketCannotBeMadeTheProgramsOwn)
{
    unlock();
    std::string path = root + "/tmp/rxpacket";
    unlink(path.c_str());
    std::filesystem::create_directories(path);
    spit(path + "/x", "42,");
    rx_staged = false;
    const struct {
        uint8_t step;
        std::vector<bytes> want;
    } rows[] = {
        {3, {{0x71, 0x03, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0xFF}}},
        {4, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(int(r.step));
        commands.clear();
        EXPECT_EQ(ask({0x31, 0x03, r.step, 0, 0, 0, 0, 0}), r.want);
        EXPECT_EQ(commands, std::vector<std::string>{});
    }
    std::filesystem::remove_all(path);
    // its own file again: the tool runs
    commands.clear();
    EXPECT_EQ(one({0x31, 0x03, 0x03, 0, 0, 0, 0, 0})[6], 1);
    EXPECT_EQ(commands, std::vector<std::string>{"labtool_rx"});
    lock();
}

TEST_F(Eol, SerialNumberWrittenAndReadBack)
{
    unlock();
    bytes sn = {';', '`', '$', '(', 'r', 'e', 'b', 'o', 'o', 't', ')', 7, 8, 9, 10, 11};
    // 41 02 first: what the last read left (zeros at start).
    EXPECT_EQ(one({0x41, 0x02, 0, 0, 0, 0, 0, 0}), (bytes{0x81, 0x02, 0, 0, 0, 0, 0, 0}));
    commands.clear();
    one({0x43, 0x01, sn[0], sn[1], sn[2], sn[3], sn[4], sn[5]});
    one({0x43, 0x02, sn[6], sn[7], sn[8], sn[9], sn[10], sn[11]});
    // data[6..7] beyond the number are not written.
    EXPECT_EQ(one({0x43, 0x03, sn[12], sn[13], sn[14], sn[15], 0xAA, 0xBB}),
              (bytes{0x83, 0x03, sn[12], sn[13], sn[14], sn[15], 0xAA, 0xBB}));
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "echo 0 > /sys/class/block/mmcblk2boot1/force_ro",
                            "dd if=/tmp/sn of=/dev/mmcblk2boot1 bs=1M seek=1 conv=fsync",
                            "echo 1 > /sys/class/block/mmcblk2boot1/force_ro"}));
    EXPECT_EQ(slurp(root + "/dev").substr(1 << 20, 16), std::string(sn.begin(), sn.end()));
    struct stat st {};
    ASSERT_EQ(stat((root + "/tmp/sn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    bytes back;
    for (uint8_t part = 1; part <= 3; part++) {
        bytes a = one({0x41, part, 0, 0, 0, 0, 0, 0});
        back.insert(back.end(), a.begin() + 2, a.begin() + (part == 3 ? 6 : 8));
        if (part == 3) {
            EXPECT_EQ(bytes(a.begin() + 6, a.end()), (bytes{0xFF, 0xFF}));
        }
    }
    EXPECT_EQ(back, sn);
    // 43 03 without its whole series: none, device unchanged.
    std::string dev = slurp(root + "/dev");
    EXPECT_TRUE(ask({0x43, 0x03, 1, 2, 3, 4, 0, 0}).empty());
    one({0x43, 0x02, 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(ask({0x43, 0x03, 1, 2, 3, 4, 0, 0}).empty());
    one({0x43, 0x01, 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(ask({0x43, 0x03, 1, 2, 3, 4, 0, 0}).empty());
    EXPECT_EQ(slurp(root + "/dev"), dev);
    // A failing copy: logged, no answer; the protection comes back.
    dd_status = 1;
    one({0x43, 0x01, 1, 2, 3, 4, 5, 6});
    one({0x43, 0x02, 1, 2, 3, 4, 5, 6});
    commands.clear();
    EXPECT_TRUE(ask({0x43, 0x03, 1, 2, 3, 4, 0, 0}).empty());
    EXPECT_GE(rt_log_count("write sn failed."), 1);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "echo 1 > /sys/class/block/mmcblk2boot1/force_ro");
    // A failing read keeps the last number.
    EXPECT_TRUE(ask({0x41, 0x01, 0, 0, 0, 0, 0, 0}).empty());
    EXPECT_EQ(one({0x41, 0x02, 0, 0, 0, 0, 0, 0})[2], sn[6]);
    dd_status = 0;
    // Links planted at the files: their targets stay untouched.
    std::string target = rt_dir() + "victim";
    spit(target, "keep");
    unlink((root + "/tmp/sn").c_str());
    unlink((root + "/tmp/sn_read").c_str());
    ASSERT_EQ(symlink(target.c_str(), (root + "/tmp/sn").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (root + "/tmp/sn_read").c_str()), 0);
    one({0x43, 0x01, sn[0], sn[1], sn[2], sn[3], sn[4], sn[5]});
    one({0x43, 0x02, sn[6], sn[7], sn[8], sn[9], sn[10], sn[11]});
    one({0x43, 0x03, sn[12], sn[13], sn[14], sn[15], 0, 0});
    one({0x41, 0x01, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(slurp(target), "keep");
    lock();
}

TEST_F(Eol, SleepTests)
{
    unlock();
    post_sw(SW_IGN, SW_OFF);
    frames.clear();
    posts.clear();
    request({0x54, 0x01, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, (bytes{0x94, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The loops do not run here: the timer's expiry is called directly.
    sys_timer_stop(pt->sleep_timer);
    EXPECT_TRUE(posts.empty());
    // The timer's end with the ignition off: MCU2 told, power mode off.
    proc_vyk_eol_sleep_timer_handler(pt);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].data, (bytes{1, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].a, EOL_SLEEP);
    // Ignition on: nothing but the log line.
    post_sw(SW_IGN, SW_ON);
    frames.clear();
    posts.clear();
    proc_vyk_eol_sleep_timer_handler(pt);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(posts.empty());
    EXPECT_GE(rt_log_count("IGN ON, cannot go sleep"), 1);
    // The wake-up report in test mode: state frame [1] twice, then 64 01.
    frames.clear();
    event_proc_eol w{};
    w.item = WAKEUP_4G;
    event_add(EVENT_PROC_EOL, &w);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data[0], 1);
    EXPECT_EQ(frames[2].data, (bytes{0x64, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pt->m_st, 2);
    // Deep sleep with the ignition on: answered, the modem stays.
    posts.clear();
    one({0x54, 0x02, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(posts.empty());
    post_sw(SW_IGN, SW_OFF);
    one({0x54, 0x02, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].event, EVENT_APP_SHUTDOWN);
    EXPECT_EQ(posts[0].a, SHUTDOWN_4G);
    frames.clear();
    posts.clear();
    event_add(EVENT_APP_CONFIRM_4G_SHUTDOWN, nullptr);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, (bytes{3, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(pmic, (std::vector<int>{0}));
    EXPECT_GE(rt_log_count("turn off pmic"), 1);
    // Once per run: a repeat is answered and leaves the modem up.
    posts.clear();
    one({0x54, 0x02, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(posts.empty());
    lock();
    // Outside test mode a confirmation does nothing.
    pmic.clear();
    event_add(EVENT_APP_CONFIRM_4G_SHUTDOWN, nullptr);
    EXPECT_TRUE(pmic.empty());
}

TEST_F(Eol, LeavingTheTestCancelsTheSleep)
{
    unlock();
    post_sw(SW_IGN, SW_OFF);
    EXPECT_EQ(one({0x54, 0x01, 0, 0, 0, 0, 0, 0})[2], 1);
    // 10 00 14 within the 2 s: the expiry finds the test left and does
    // nothing (the loops do not run here: it is called directly).
    lock();
    sys_timer_stop(pt->sleep_timer);
    frames.clear();
    posts.clear();
    proc_vyk_eol_sleep_timer_handler(pt);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(posts.empty());
    post_sw(SW_IGN, SW_ON);
}

TEST_F(Eol, SocketFollowsTheChannel)
{
    auto *c = static_cast<_test_can_info *>(hashlist_find_int(pt->hl, 2));
    c->sock = -1;
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sp), 0);
    close(sp[1]);
    open_result = sp[0];
    event_app_can_status st{};
    st.channel = 2;
    st.ifindex = 7;
    st.status = CAN_STATUS_NORMAL;
    event_add(EVENT_APP_CAN_STATUS, &st);
    EXPECT_EQ(c->sock, sp[0]);
    EXPECT_EQ(c->ifindex, 7);
    EXPECT_EQ(hashlist_find_int(pt->hl_fd, sp[0]), c);
    // Another channel: nothing.
    st.channel = 1;
    st.status = CAN_STATUS_BUSOFF;
    event_add(EVENT_APP_CAN_STATUS, &st);
    EXPECT_EQ(c->sock, sp[0]);
    for (int s : {CAN_STATUS_LISTEN_ONLY, CAN_STATUS_BUSOFF, CAN_STATUS_DISABLE}) {
        st.channel = 2;
        st.status = CAN_STATUS_NORMAL;
        if (c->sock < 0) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sp), 0);
            close(sp[1]);
            open_result = sp[0];
            event_add(EVENT_APP_CAN_STATUS, &st);
        }
        ASSERT_GE(c->sock, 0);
        st.status = s;
        event_add(EVENT_APP_CAN_STATUS, &st);
        EXPECT_EQ(c->sock, -1) << s;
        EXPECT_EQ(hashlist_size(pt->hl_fd), 0) << s;
    }
    // A failed open: the retry timer runs.
    open_result = -1;
    st.status = CAN_STATUS_BUS_ERR;
    event_add(EVENT_APP_CAN_STATUS, &st);
    EXPECT_EQ(c->sock, -1);
    EXPECT_GE(rt_log_count("product test --open  socket fail,chanel is [2]"), 1);
    st.status = CAN_STATUS_DISABLE;
    event_add(EVENT_APP_CAN_STATUS, &st);
    open_result = 1000;
}

}  // namespace
