// The DM1 proc in-process: the DTC layout and the message the box builds,
// the other ECUs' rules, and the running proc (its socket stood for by a
// recorder): each fault's events, every pause and start, the channel's
// states and the posts of other ECUs' DTCs.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hashlist.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "support_signal.h"
#include "vehicle/dm1/dm1.h"

namespace {

std::string hex(const std::string &b)
{
    std::string out;
    char x[3];
    // The bytes are read as unsigned char because a negative char would be widened with leading FF
    // digits, and the three-byte buffer would then keep only "FF" of it.
    for (unsigned char c : b) {
        snprintf(x, sizeof x, "%02X", c);
        out += x;
    }
    return out;
}

std::string hex(const octstr *os)
{
    // A null string gives "-" and an empty one gives "", so the tests can tell no string from one
    // without bytes.
    return os ? hex(std::string(octstr_get_cstr(os), static_cast<size_t>(octstr_len(os)))) : "-";
}

std::string bin(const std::string &h)
{
    // Takes two digits at a time. An empty text gives no bytes, and a single digit left at the end
    // is dropped.
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// ------------------------------------------------------------ the layout

TEST(Dm1Layout, EachFaultsBytesAndItsCount)
{
    // The SPN goes in low byte first, and its top three bits share the third byte with the FMI.
    // For 523751, which is 0x7FDE7, that gives E7, FD and 7 << 5 | 5 = E5. The row 0x7FFFF with 31
    // fills all 19 and 5 bits.
    struct row {
        uint32_t spn;
        int fmi;
        const char *bytes;
    } rows[] = {
        {523751, 5, "E7FDE5"},  {523751, 6, "E7FDE6"}, {523750, 12, "E6FDEC"},
        {523754, 12, "EAFDEC"}, {523752, 12, "E8FDEC"}, {523754, 5, "EAFDE5"},
        {523753, 12, "E9FDEC"}, {523756, 5, "ECFDE5"}, {0x7FFFF, 31, "FFFFFF"},
        {1, 0, "010000"},
    };
    for (const auto &r : rows) {
        vyk_can_fm_dm1_sp sp;
        dm1_sp_init(&sp, r.spn, r.fmi);
        std::string b(reinterpret_cast<char *>(sp.b), 4);
        EXPECT_EQ(std::string(r.bytes) + "00", hex(b)) << r.spn;
        dm1_sp_report(&sp);
        EXPECT_EQ(1, dm1_sp_count(&sp));
        // With the report above these make 201, far past the limit, so the count has to stop at
        // DM1_MAX_OC instead of wrapping round.
        for (int i = 0; i < 200; i++)
            dm1_sp_report(&sp);
        EXPECT_EQ(DM1_MAX_OC, dm1_sp_count(&sp));
        EXPECT_EQ(std::string(r.bytes), hex(b).substr(0, 6));  // the fault is untouched
        dm1_sp_clear(&sp);
        EXPECT_EQ(0, dm1_sp_count(&sp));
    }
}

// Builds messages from a proc that has neither a module nor a loop, so nothing runs on its own and
// TearDown has to release the buffer and then the proc itself.
struct Dm1Built : ::testing::Test {
    void SetUp() override
    {
        proc_module_vyk_dm1_register();
        d = static_cast<proc_vyk_dm1 *>(proc_create("vyk-dm1"));
        ASSERT_TRUE(d);
    }
    void TearDown() override
    {
        octstr_destroy(d->os_buf);
        sysbuf_put(d);
    }
    std::string msg()
    {
        // The built string belongs to the caller, so it is freed once its hex form is taken.
        octstr *m = vyk_dm1_build(d);
        std::string s = hex(m);
        octstr_destroy(m);
        return s;
    }
    proc_vyk_dm1 *d = nullptr;
};

TEST_F(Dm1Built, NoneOneTwoAndAllFaults)
{
    // Two leading bytes, then four bytes for each fault. Without a fault, four zero bytes stand in
    // its place, and FFFF fills the message up to 8 bytes. One fault also needs that fill, as 2 +
    // 4 is 6; from two faults on there is none.
    EXPECT_EQ("00FF00000000FFFF", msg());
    dm1_sp_report(&d->sim_sp);
    EXPECT_EQ("00FFEAFDEC01FFFF", msg());
    dm1_sp_report(&d->sim_sp);
    dm1_sp_report(&d->sim_sp);
    EXPECT_EQ("00FFEAFDEC03FFFF", msg());
    dm1_sp_report(&d->gpsao_sp);
    EXPECT_EQ("00FFE7FDE501EAFDEC03", msg());  // record order, 10 bytes
    for (auto *sp : {&d->gpsas_sp, &d->gpsd_sp, &d->modem_sp, &d->power_sp, &d->wlan_sp,
                     &d->neualt_sp})
        dm1_sp_report(sp);
    EXPECT_EQ("00FF" "E7FDE501" "E7FDE601" "E6FDEC01" "EAFDEC03" "E8FDEC01" "EAFDE501"
              "E9FDEC01" "ECFDE501",
              msg());
    // 2 + 8 * 4 bytes, with all eight records set.
    EXPECT_EQ(34u, msg().size() / 2);
}

// ---------------------------------------------------------- other ECUs

struct Dm1Dtcs : ::testing::Test {
    void SetUp() override { l = hashlist_create(); }
    void TearDown() override
    {
        // The entries are cleared before the list that holds them is destroyed.
        vyk_dm1_dtc_list_clear(l);
        hashlist_destroy(l);
    }
    // birth/gone as hex ("-" for none), and whether the update said so.
    std::string feed(uint8_t sa, const std::string &h)
    {
        std::string b = bin(h);
        octstr *data = octstr_create(b.data(), static_cast<int>(b.size()));
        octstr *birth, *gone;
        // Both pointers go in without a value, so the update has to set them on every path, to
        // null where there is nothing to tell. The result must be 1 exactly when at least one of
        // them is set.
        int r = vyk_dm1_dtc_update(l, sa, data, &birth, &gone);
        std::string out = hex(birth) + " " + hex(gone);
        EXPECT_EQ(r, (birth || gone) ? 1 : 0);
        octstr_destroy(data);
        octstr_destroy(birth);
        octstr_destroy(gone);
        return out;
    }
    hashlist *l = nullptr;
};

// One DTC each: three bytes that name the fault and a last byte with its count.
const std::string A = "11223301", B = "44556602", C = "77889903";

TEST_F(Dm1Dtcs, SequencesOfOneAddress)
{
    // The steps of a row build on each other through the shared list. After A and B, a message
    // with A and C makes C a birth and B gone, while A, being in both, is not mentioned.
    struct step {
        std::string data;
        const char *want;  // "birth gone"
    };
    // Only the first three bytes identify a DTC: 11223309 is the stored 11223301 with another
    // count and posts nothing, and it later leaves with its first count, 01. Changing 33 to 34
    // alters just the low five bits, the FMI, so that is another fault. Bytes that don't make up a
    // full four are ignored, so 00FF1122 counts as a message without DTCs and removes A.
    struct row {
        const char *name;
        std::vector<step> steps;
    } rows[] = {
        {"the Part's case",
         {{"00FF" + A + B, "1122330144556602 -"},
          {"00FF" + A + C, "77889903 44556602"},
          {"00FF00000000FFFF", "- 1122330177889903"}}},
        {"all FF carries none too",
         {{"00FF" + A + "FFFF", "11223301 -"}, {"00FFFFFFFFFFFFFF", "- 11223301"}}},
        {"a repeat posts nothing", {{"00FF" + A + B, "1122330144556602 -"}, {"00FF" + B + A, "- -"}}},
        {"the count of a kept DTC is its first one's",
         {{"00FF11223301FFFF", "11223301 -"},
          {"00FF11223309FFFF", "- -"},
          {"00FF11223309" + B, "44556602 -"},
          {"00FF00000000FFFF", "- 1122330144556602"}}},
        {"FMI tells faults of one SPN apart",
         {{"00FF11223301FFFF", "11223301 -"}, {"00FF11223401FFFF", "11223401 11223301"}}},
        {"no DTC with none stored", {{"00FF00000000FFFF", "- -"}, {"00FFFFFFFFFFFFFF", "- -"}}},
        {"short data holds no DTC",
         {{"", "- -"}, {"00", "- -"}, {"00FF112233", "- -"}, {"00FF" + A + "112233", "11223301 -"},
          {"00FF1122", "- 11223301"}}},
        {"a DTC repeated in one message",
         {{"00FF" + A + B, "1122330144556602 -"}, {"00FF" + A + C + C, "77889903 44556602"},
          {"00FF" + C, "- 11223301"}}},
        {"a DTC repeated in the first message is stored once",
         {{"00FF" + A + A, "11223301 -"}, {"00FF" + A + "FFFF", "- -"},
          {"00FF00000000FFFF", "- 11223301"}}},
    };
    for (const auto &r : rows) {
        // Every row starts with nothing stored, so rows can be added or moved freely.
        vyk_dm1_dtc_list_clear(l);
        int i = 0;
        for (const auto &s : r.steps)
            EXPECT_EQ(s.want, feed(0x21, s.data)) << r.name << " step " << i++;
    }
}

TEST_F(Dm1Dtcs, AddressesKeptApartAndTheLargestMessage)
{
    // The same DTC is a birth for each address, and its going at 0x00 leaves the one stored for
    // 0x17 alone, which the repeat two lines on confirms.
    EXPECT_EQ(A + " -", feed(0x00, "00FF" + A + "FFFF"));
    EXPECT_EQ(A + " -", feed(0x17, "00FF" + A + "FFFF"));
    EXPECT_EQ("- " + A, feed(0x00, "00FF00000000FFFF"));
    EXPECT_EQ("- -", feed(0x17, "00FF" + A + "FFFF"));
    // 1785 bytes: 445 DTCs and 3 bytes that hold none
    std::string big = "00FF";
    // Writing the index into the first two bytes makes all 445 DTCs distinct. The fixed 0A keeps
    // entry 0 from being four zero bytes up to its count. With the two leading and three spare
    // bytes the length is 2 + 445 * 4 + 3 = 1785, the most a J1939 transport message can carry.
    for (int i = 0; i < 445; i++) {
        char b[9];
        snprintf(b, sizeof b, "%02X%02X0A01", i & 0xFF, (i >> 8) & 0xFF);
        big += b;
    }
    big += "AABBCC";
    ASSERT_EQ(1785u, big.size() / 2);
    std::string r = feed(0x33, big);
    // The space ends the births, so its position is their length in digits: 445 DTCs of 8 digits,
    // and nothing from the three spare bytes.
    EXPECT_EQ(445u * 8, r.find(' '));
    EXPECT_EQ("- -", feed(0x33, big));
    // Address 0x00 still has its entry although its DTCs are gone: an address stays in the list
    // once heard.
    EXPECT_EQ(3, hashlist_size(l));
}

// ------------------------------------------------------- the running proc

struct sent {
    int sock;
    std::string data;
    double ms;
};

// Guards the four records below, which the proc's loop writes through the fake functions while the
// test thread reads them.
std::mutex io_mutex;
std::vector<sent> sent_msgs;
std::vector<std::pair<int, int>> opens;  // ifindex, sa
std::vector<int> closed;
const int fail_ifindex = 99;
int next_sock = 0;

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int fake_open(int ifindex, int sa)
{
    // The attempt is noted before the result is chosen, so failed opens are counted in opens too.
    std::lock_guard<std::mutex> g(io_mutex);
    opens.push_back({ifindex, sa});
    // descriptor 0 is a socket like any other
    return ifindex == fail_ifindex ? -1 : next_sock++;
}

// Stands for a send that takes the whole message: it returns the full length and keeps the bytes
// with the time, from which the tests work out the period.
long fake_send(int sock, const octstr *m)
{
    std::lock_guard<std::mutex> g(io_mutex);
    sent_msgs.push_back({sock, hex(m), now_ms()});
    return octstr_len(m);
}

void fake_close(int sock)
{
    std::lock_guard<std::mutex> g(io_mutex);
    closed.push_back(sock);
}

const vyk_dm1_io fake_io = {fake_open, fake_send, fake_close};

std::mutex rec_mutex;
std::vector<std::string> dtc_posts;  // "sa birth gone"

// Runs on loop main, where the recording module lives, hence the lock against the test thread. The
// cast holds only because the handler is registered for EVENT_PROC_DM1_DTC alone.
void on_dtc(event *e, proc *)
{
    auto *r = reinterpret_cast<event_proc_dm1_dtc *>(e);
    char b[8];
    snprintf(b, sizeof b, "%02X", r->sa);
    std::lock_guard<std::mutex> g(rec_mutex);
    dtc_posts.push_back(std::string(b) + " " + hex(r->birth_dtc) + " " + hex(r->disappear_dtc));
}

class Dm1Running : public ::testing::Test {
public:
    void SetUp() override
    {
        rt_capture_log();
        proc_module_vyk_dm1_register();
        event_catalogue_register();
        rt_setup_config("main,can", 0);
        // Set before start() creates the proc, so that no real socket is ever opened.
        vyk_dm1_set_io(&fake_io);
        {
            // These records are globals and outlive a test. Setting next_sock back to 0 gives the
            // first open of every test descriptor 0, whatever ran before.
            std::lock_guard<std::mutex> g(io_mutex);
            sent_msgs.clear();
            opens.clear();
            closed.clear();
            next_sock = 0;
        }
        std::lock_guard<std::mutex> g(rec_mutex);
        dtc_posts.clear();
    }
    void TearDown() override { vyk_dm1_set_io(nullptr); }

    void start()
    {
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        rt_register_probe();
        // The recorder is registered before the DM1 module is created, so no post can come too
        // early for it.
        rtu_module *rec = rtu_module_create("probe", "rec", "main");
        ASSERT_TRUE(rec && rec->proc);
        proc_event_register(rec->proc, EVENT_PROC_DM1_DTC, on_dtc);
        rtu_module *m = rtu_module_create("vyk-dm1", "dm1", "can");
        ASSERT_TRUE(m && m->proc);
        d = static_cast<proc_vyk_dm1 *>(m->proc);
        ASSERT_EQ(0, rtu_module_prepare(m));
        // "No socket" is -1, since 0 is a descriptor the proc has to accept.
        ASSERT_EQ(-1, d->sock);
        rt_start_loops_no_watchdog();
    }
    template <int ID>
    void post(event_record_t<ID> rec)
    {
        // Returns only after the queues are flushed, so a test may rely on the event having been
        // handled. The sending timer still runs on its own, so messages have to be waited for.
        event_post<ID>(rec);
        ASSERT_TRUE(rt_flush_all());
    }
    void status(int channel, int st, int sa = 0x4A, int ifindex = 3)
    {
        event_app_can_status s{};
        s.channel = channel;
        s.ifindex = ifindex;
        s.status = st;
        s.j1939_sa = sa;
        post<EVENT_APP_CAN_STATUS>(s);
    }
    void power(int on)
    {
        event_app_powermode pm{};
        pm.on = on;
        post<EVENT_APP_POWERMODE>(pm);
    }
    // Takes an int so that a test can also send a state outside the enumeration, such as 9.
    void network(int st)
    {
        event_app_network_management n{};
        n.state = static_cast<network_state>(st);
        post<EVENT_APP_NETWORK_MANAGEMENT>(n);
    }
    void comm(bool off)
    {
        event_proc_can_commctl c{};
        c.disable_tx_rx = off;
        post<EVENT_PROC_CAN_COMM_CTL>(c);
    }
    void ota(int ops)
    {
        event_proc_ota_diag_can_ctl o{};
        o.ctl_ops = ops;
        post<EVENT_PROC_OTA_DCANCTL>(o);
    }
    void j1939(int can_id, const std::string &h)
    {
        std::string b = bin(h);
        event_proc_j1939_data j{};
        j.can_id = can_id;
        j.len = 9999;  // not trusted: the byte string's own length is
        j.data = octstr_create(b.data(), static_cast<int>(b.size()));
        post<EVENT_PROC_J1939_DATA>(j);
        // Freed only after post() has flushed the queues, as the record carries just the pointer.
        octstr_destroy(j.data);
    }
    // Power on and channel 2 up: sending.
    void ready()
    {
        status(2, CAN_STATUS_NORMAL);
        power(1);
    }
    static std::vector<sent> msgs()
    {
        // Returns a copy made under the lock, so callers can walk through it while the loop goes
        // on sending.
        std::lock_guard<std::mutex> g(io_mutex);
        return sent_msgs;
    }
    static bool wait_msgs(size_t n, double timeout_s = 30)
    {
        return rt_wait_until([n]() { return msgs().size() >= n; }, timeout_s);
    }
    // How many more are sent in ms (one would be due within 1000).
    static size_t settle(double ms)
    {
        size_t n = msgs().size();
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
        return msgs().size() - n;
    }
    // The next message sent from now.
    static std::string next_msg()
    {
        // The count is read first, so a message that was already out is never returned. Called
        // after a posted event, this gives a message built with that event's change in it.
        size_t n = msgs().size();
        if (!wait_msgs(n + 1))
            return "none";
        return msgs()[n].data;
    }
    static std::vector<std::string> posts()
    {
        std::lock_guard<std::mutex> g(rec_mutex);
        return dtc_posts;
    }
    proc_vyk_dm1 *d = nullptr;
};

TEST_F(Dm1Running, NoFaultEachSecondFromDescriptorZero)
{
    start();
    ready();
    // the channel's NORMAL starts the timer at once, power mode 1 ms later;
    // from then on once a second
    ASSERT_TRUE(wait_msgs(4));
    auto m = msgs();
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ("00FF00000000FFFF", m[i].data);
        EXPECT_EQ(0, m[i].sock);
    }
    // The first two messages may be a millisecond apart, so the period is measured from the second
    // one on. The 990 leaves 10 ms for timer jitter.
    EXPECT_GE(m[2].ms - m[1].ms, 990);
    EXPECT_GE(m[3].ms - m[2].ms, 990);
    std::lock_guard<std::mutex> g(io_mutex);
    // All four messages went out on one socket: it is opened once and kept, not opened for each
    // message.
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ(3, opens[0].first);
    EXPECT_EQ(0x4A, opens[0].second);
}

TEST_F(Dm1Running, EachRecordSetAndClearedByItsOwnEvent)
{
    start();
    ready();
    ASSERT_TRUE(wait_msgs(1));
    struct row {
        const char *name;
        // The fixture is handed in as a pointer because the lambdas capture nothing. True raises
        // the row's fault and false ends it.
        std::function<void(Dm1Running *, bool)> ev;
        const char *fault;
    } rows[] = {
        {"gnss receiver",
         [](Dm1Running *t, bool on) {
             event_app_gps_status g{};
             g.status = on ? GPS_STATUS_ERR : GPS_STATUS_LOCATED;
             // A sound antenna keeps the two antenna records out of the message, so the receiver's
             // fault stands alone.
             g.rf_st = GPS_RF_OK;
             t->post<EVENT_APP_GPS_STATUS>(g);
         },
         "E6FDEC"},
        {"sim",
         [](Dm1Running *t, bool on) {
             event_proc_modem_st m{};
             m.sim_ok = on ? 0 : 1;
             t->post<EVENT_PROC_MODEM_ST>(m);
         },
         "EAFDEC"},
        {"modem",
         [](Dm1Running *t, bool on) {
             event_proc_modem_st m{};
             // One event feeds both the SIM and the modem record, so the SIM is reported as good
             // here.
             m.sim_ok = 1;
             m.dev_err = on ? 5 : 0;
             t->post<EVENT_PROC_MODEM_ST>(m);
         },
         "E8FDEC"},
        {"low supply",
         [](Dm1Running *t, bool on) {
             event_app_power p{};
             p.range = on ? POWER_RANGE_DIAG_LOW : POWER_RANGE_DIAG;
             t->post<EVENT_APP_POWER_UDS>(p);
         },
         "EAFDE5"},
        {"wlan",
         [](Dm1Running *t, bool on) {
             event_app_wlan_st w{};
             w.dev_err = on ? 1 : 0;
             t->post<EVENT_APP_WLAN_ST>(w);
         },
         "E9FDEC"},
        {"neutral alert",
         [](Dm1Running *t, bool on) {
             event_app_neutral_alert a{};
             a.alert = on ? 1 : 0;
             t->post<EVENT_APP_NEUTRAL_ALERT>(a);
         },
         "ECFDE5"},
    };
    for (const auto &r : rows) {
        r.ev(this, true);
        EXPECT_EQ(std::string("00FF") + r.fault + "01FFFF", next_msg()) << r.name;
        // Each event adds one to the count, even if the state is the same as before: 01 after the
        // first, 03 after two more. The final event must leave an empty message, or the fault
        // would show up in the next row.
        r.ev(this, true);
        r.ev(this, true);
        EXPECT_EQ(std::string("00FF") + r.fault + "03FFFF", next_msg()) << r.name;
        r.ev(this, false);
        EXPECT_EQ("00FF00000000FFFF", next_msg()) << r.name;
    }
}

TEST_F(Dm1Running, AntennaOpenThenShortUntilOkAndAnUnknownState)
{
    start();
    auto gps = [this](int st, int rf) {
        event_app_gps_status g{};
        g.status = static_cast<gps_status>(st);
        g.rf_st = static_cast<gps_rf_status>(rf);
        post<EVENT_APP_GPS_STATUS>(g);
    };
    // Both antenna faults are reported before anything can be sent, so the first message must
    // already hold them. The short circuit does not replace the open one; only an OK state ends
    // them, and it ends both.
    gps(GPS_STATUS_LOCATED, GPS_RF_OPEN);
    gps(GPS_STATUS_LOCATED, GPS_RF_SHORT);
    ready();
    EXPECT_EQ("00FFE7FDE501E7FDE601", next_msg());
    gps(GPS_STATUS_ERR, 7);  // receiver first; the antenna's state is unknown
    EXPECT_EQ(1, rt_log_count("unexpected status 7"));
    EXPECT_EQ("00FFE7FDE501E7FDE601E6FDEC01", next_msg());
    gps(GPS_STATUS_LOCATED, GPS_RF_OK);
    EXPECT_EQ("00FF00000000FFFF", next_msg());
}

TEST_F(Dm1Running, PausesAndStarts)
{
    // Each row: what pauses, then what resumes; nothing is sent in between.
    struct row {
        const char *name;
        std::function<void(Dm1Running *)> pause, resume;
    } rows[] = {
        {"power mode", [](Dm1Running *t) { t->power(0); }, [](Dm1Running *t) { t->power(1); }},
        {"network", [](Dm1Running *t) { t->network(NETWORK_SLEEP); },
         [](Dm1Running *t) { t->network(NETWORK_AWAKE); }},
        {"communication control", [](Dm1Running *t) { t->comm(true); },
         [](Dm1Running *t) { t->comm(false); }},
        {"ota lock", [](Dm1Running *t) { t->ota(LOCK_CAN_OPS); }, [](Dm1Running *t) { t->ota(0); }},
        {"network sleep, then communication on",
         [](Dm1Running *t) { t->network(NETWORK_SLEEP); }, [](Dm1Running *t) { t->comm(false); }},
        {"communication off, then network awake", [](Dm1Running *t) { t->comm(true); },
         [](Dm1Running *t) { t->network(NETWORK_AWAKE); }},
        {"power off, then communication on", [](Dm1Running *t) { t->power(0); },
         [](Dm1Running *t) { t->comm(false); }},
    };
    start();
    ready();
    ASSERT_TRUE(wait_msgs(1));
    for (const auto &r : rows) {
        r.pause(this);
        // Gives a message that was just going out 20 ms to finish. The 1300 ms after it are longer
        // than the one-second period, so a timer still sending would be noticed.
        settle(20);
        EXPECT_EQ(0u, settle(1300)) << r.name;
        r.resume(this);
        // If the resumed message is already out when the size is read, the wait simply ends with
        // the next one, a second later.
        ASSERT_TRUE(wait_msgs(msgs().size() + 1)) << r.name;
        if (std::string(r.name) == "power off, then communication on")
            power(1);  // power mode's own record back in step
    }
    // Two rows pause by network sleep and two resume by network awake; the other rows must not log
    // these lines.
    EXPECT_EQ(2, rt_log_count("start sleep stop dm1"));
    EXPECT_EQ(2, rt_log_count("network awake restart dm1"));
}

TEST_F(Dm1Running, RepeatsAndStatesThatChangeNothing)
{
    start();
    ready();
    ASSERT_TRUE(wait_msgs(1));
    power(1);                     // a repeat
    network(NETWORK_PRE_SLEEP);
    network(NETWORK_INTERRUPT);
    network(9);
    EXPECT_EQ(1, rt_log_count("wrong network state."));
    comm(false);                  // not paused: nothing
    status(1, CAN_STATUS_BUSOFF);  // another channel
    ASSERT_TRUE(wait_msgs(3));
    auto m = msgs();
    // Any of the events above that restarted the timer would bring a message early and break this
    // gap.
    EXPECT_GE(m[2].ms - m[1].ms, 990);
    EXPECT_EQ(0, rt_log_count("dm1 sock invelid."));
}

TEST_F(Dm1Running, ChannelStatesCloseAndReopenWithANewAddress)
{
    start();
    // Power mode alone starts the runs, but until a channel status has brought an address each of
    // them only logs.
    power(1);
    settle(50);
    EXPECT_EQ(0u, msgs().size());  // no address yet
    EXPECT_GE(rt_log_count("dm1 sock invelid."), 1);
    for (int st : {CAN_STATUS_BUSOFF, CAN_STATUS_LISTEN_ONLY, CAN_STATUS_DISABLE,
                   CAN_STATUS_BUS_ERR}) {
        // Every round uses an address of its own, 0x40 plus the state, so the last open proves
        // that the proc took the new address and did not go on with the old one.
        status(2, CAN_STATUS_NORMAL, 0x40 + st);
        ASSERT_TRUE(wait_msgs(msgs().size() + 1)) << st;
        status(2, st);
        {
            std::lock_guard<std::mutex> g(io_mutex);
            // Each open is matched by one close, so no descriptor is left behind as the states
            // change.
            EXPECT_EQ(opens.size(), closed.size()) << st;
            EXPECT_EQ(0x40 + st, opens.back().second) << st;
        }
        settle(20);
        EXPECT_EQ(0u, settle(1300)) << st;
    }
    EXPECT_EQ(-1, d->sock);
}

TEST_F(Dm1Running, OpenFailingIsRetriedEachRunAndPausedRunsLogEach)
{
    start();
    power(1);
    status(2, CAN_STATUS_NORMAL, 0x4A, fail_ifindex);
    // Three such lines can only come from repeated runs: a failed open neither stops the timer nor
    // gives up.
    ASSERT_TRUE(rt_wait_log("proc[dm1]: open vyk socket failed!", 30, 3));
    EXPECT_TRUE(msgs().empty());
    status(2, CAN_STATUS_NORMAL, 0x4A, 3);
    ASSERT_TRUE(wait_msgs(1));
    // Paused by communication control, a NORMAL starts the timer again and
    // each run says why nothing goes out.
    comm(true);
    int before = rt_log_count("dm1 sock invelid.");
    status(2, CAN_STATUS_NORMAL);
    // Counts from the value read after the pause and asks for two more lines, so one leftover run
    // is not enough.
    ASSERT_TRUE(rt_wait_log("dm1 sock invelid.", 30, before + 2));
    size_t n = msgs().size();
    EXPECT_EQ(0u, settle(100));
    EXPECT_EQ(n, msgs().size());
}

TEST_F(Dm1Running, OtaUnlockWhilePausedRunsWithTheErrorLine)
{
    start();
    ready();
    ASSERT_TRUE(wait_msgs(1));
    power(0);
    size_t n = msgs().size();
    ota(0);  // starts the timer, but sending stays paused
    ASSERT_TRUE(rt_wait_log("dm1 sock invelid.", 30, 2));
    EXPECT_EQ(n, msgs().size());
    // The unlock does not lift the pause set by power mode: can_state is still 0 while the timer
    // runs.
    EXPECT_EQ(0, d->can_state);
}

TEST_F(Dm1Running, OtherEcusPostedAndTheBoxsOwnIgnored)
{
    start();
    // Gives the proc its own address, without which it could not tell the box's messages from
    // those of others.
    status(2, CAN_STATUS_NORMAL, 0x4A);
    j1939(0x18FECA21, "00FF" + A + B);
    j1939(0x18FECA21, "00FF" + A + B);  // a repeat: nothing
    j1939(0x18FECA4A, "00FF" + C + "FFFF");  // the box's own
    // The sender is the low byte of the CAN id, here 00. The different leading byte is only a
    // lower priority, so the message counts like the rest.
    j1939(0x1CFECA00, "00FF" + C + "FFFF");
    j1939(0x18FECA21, "00FF" + A + C);
    // Neither this message nor the empty one is posted or changes what is stored, unlike the
    // direct call of the update in the tests above: the DTCs of 0x21 go only with the full message
    // that follows, which names both A and C as gone.
    j1939(0x18FECA21, "00FF1122");
    j1939(0x18FECA21, "");
    j1939(0x18FECA21, "00FF00000000FFFF");
    ASSERT_TRUE(rt_flush_all());
    ASSERT_TRUE(rt_wait_until([]() { return posts().size() >= 4; }, 30));
    std::vector<std::string> want = {
        "21 1122330144556602 -",
        "00 77889903 -",
        "21 77889903 44556602",
        "21 - 1122330177889903",
    };
    // Comparing the whole list checks the order too, and that the repeat, the box's own message
    // and the two short ones added nothing.
    EXPECT_EQ(want, posts());
}

}  // namespace
