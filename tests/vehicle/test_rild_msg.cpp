// The modem's AT message layer and SMS commands against the simulated module
// of tests/peers/modem.py on a pseudo-terminal of this machine. Nothing here
// runs a command or opens a device of the box.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "../support/log_capture.h"
#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/uart.h"
#include "rild_free.h"
#include "rild_peer.h"
#include "vehicle/modem/rild.h"

namespace {

// Plays a simulated modem on a pseudo-terminal and checks how the AT layer reacts to it. A test
// first tells the peer what to answer, or pushes unasked lines through feed(), then calls the rild
// functions and compares four things: the return code, the status fields in the proc, the stored
// configuration values and the commands the peer received, in order. The peer and the proc are new
// for every test, but the configuration is set up once per process, so values stored by one test
// are still there in the next. Text messages take the same path as modem lines, which is why many
// cases check that a text is not read as an answer.
const char *const LISTED = "+4915112345678";  // 14 characters

double now_s()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Copies the stored value into a std::string and frees the octstr, so callers own nothing. A
// missing key gives "<absent>", which keeps it apart from a key stored with empty text.
std::string value(const char *key)
{
    octstr *v = config_manager_get_value(octstr_imm(key));
    std::string s = v ? octstr_get_cstr(v) : "<absent>";
    octstr_destroy(v);
    return s;
}

std::string rild_printable_for_test(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return out;
}

// Gives each test a fresh peer and proc joined by the pseudo-terminal, on top of the one shared
// configuration. Nothing reads the port in the background: lines are handled only while a test
// calls drain(), feed() or a rild function.
class RildMsg : public ::testing::Test {
protected:
    void SetUp() override
    {
        logcap::start();
        logcap::clear();
        // The configuration must be there before rild_sms_senders_load() below, which takes the
        // list of allowed senders from it.
        ASSERT_TRUE(config_ready()) << "no configuration";
        ASSERT_FALSE(peer.path().empty()) << "the modem peer did not start";
        // Value-initialised, so status fields without an initialiser of their own start at zero.
        // Tests rely on this when they expect reg_stat or init to be 0 without setting it.
        p = new proc_rild{};
        p->fd = uart_open(peer.path().c_str(), &opt);
        ASSERT_GE(p->fd, 0);
        ASSERT_EQ(rild_msg_init(&p->msg), 0);
        ASSERT_EQ(rild_pwr_init(&p->pwr), 0);
        rild_sms_senders_load(p);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, so p may still be null here. A
        // test that closes the port itself sets fd to -1 to prevent a second close.
        if (p && p->fd >= 0)
            close(p->fd);
        rild_test_free(p);
    }

    // One configuration per process (the manager starts once): a temporary
    // directory with a keep file, removed at exit.
    static bool config_ready()
    {
        // Three states: -1 not tried yet, 0 failed, 1 ready. A failure is remembered too, so later
        // tests stop at the assertion in SetUp and do not start the manager a second time.
        static int ok = -1;
        if (ok >= 0)
            return ok == 1;
        char t[] = "/tmp/kxb_rild.XXXXXX";
        // mkdtemp() writes the chosen name over the X characters, so t has to be a writable array
        // and not a pointer to a literal.
        dir = mkdtemp(t);
        dir += "/";
        // Static, so that the character pointers put into md5path below stay valid after this
        // function has returned.
        static std::string sys = dir + "sys_config.xml", bak = dir + "sys_config_bak.xml",
                           md5a = dir + "md5_sys_config", md5b = dir + "md5_sys_config_bak";
        confpath_set(dir.c_str());
        md5path[MD5_SYS_CONF_PATH] = {sys.c_str(), md5a.c_str()};
        md5path[MD5_SYS_CONF_BAK_PATH] = {bak.c_str(), md5b.c_str()};
        // The stream is a temporary: it is flushed and closed at the end of the statement, so the
        // file is complete before config_manager_init() reads it. The blank before 10086 is
        // deliberate input, as SenderChecks expects that number to be listed all the same. The
        // apn2 value decodes to a quote, a carriage return and a second command, which ApnTexts
        // expects to be refused.
        std::ofstream(dir + "config.xml")
            << "<config><array name=\"config_manager\">"
               "<key name=\"keep_config_file\">keep_config.xml</key></array>"
               "<array name=\"vyk\"><array name=\"rild\"><key name=\"sms_senders\">"
            << LISTED << ", 10086</key>"
               "<array name=\"apn1\"><key name=\"default\">cmnet</key></array>"
               "<array name=\"apn2\"><key name=\"default\">x&quot;&#13;AT+CFUN=0</key></array>"
               "</array></array></config>";
        std::ofstream(dir + "keep_config.xml") << "<config></config>";
        ok = config_manager_init((dir + "config.xml").c_str()) == 0;
        // The handler is registered after dir was constructed, so it runs before dir is destroyed
        // and can still use the path.
        atexit([] { std::filesystem::remove_all(dir); });
        return ok == 1;
    }

    // Processes every line that is already there (the peer writes what it is
    // told before it answers the request).
    void drain()
    {
        // One line is processed per round until the port has been quiet for 150 ms. Processing a
        // line may itself send commands and wait for their answers, as with a text message. A
        // hang-up with no data left clears POLLIN and also ends the loop.
        pollfd pf = {p->fd, POLLIN, 0};
        while (poll(&pf, 1, 150) > 0 && (pf.revents & POLLIN))
            rild_huawei_msg_proc(p);
    }
    void feed(const std::string &line)
    {
        // A modem frames its unasked lines with a line break on both sides. The leading one
        // reaches the parser as an empty line, which must have no effect.
        peer.send("\r\n" + line + "\r\n");
        drain();
    }

    uartopt opt = {115200, 8, 1, 'N'};
    // Shared by all tests of the process and kept with its trailing slash, so file names can be
    // appended directly.
    static inline std::string dir;
    rildpeer::Peer peer;
    // Owned by the fixture: created in SetUp, released through rild_test_free() in TearDown.
    proc_rild *p = nullptr;
};

// ------------------------------------------------------------ sending

TEST_F(RildMsg, SendResults)
{
    // With silent set, the peer gets no answer lines but an order to stay quiet, and the time
    // limit is checked as well. A null log means that no message is looked for.
    struct Case {
        const char *name;
        const char *cmd;
        std::vector<std::string> lines;
        bool silent;
        int rc;
        const char *log;
    } cases[] = {
        {"ok", "AT+X", {"OK"}, false, 0, nullptr},
        {"error", "AT+X", {"ERROR"}, false, -1, "AT rtn \"ERROR\", cmd[AT+X]"},
        {"urc then ok", "AT+X", {"+FOO: 1", "", "OK"}, false, 0, nullptr},
        {"sim busy, no ok", "AT+CPIN?", {"+CME ERROR: SIM busy"}, false, -1,
         "Got error response [+CME ERROR: SIM busy]"},
        {"sysstart ends AT", "AT", {"^SYSSTART"}, false, 0, nullptr},
        {"silence", "AT+X", {}, true, -1, "select timeout, cmd[AT+X]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logcap::clear();
        // Set to 1 before each case, so the check further down shows that the "SIM busy" line
        // clears it and that the other outcomes leave it alone.
        p->modem_st.sim_ready = 1;
        if (c.silent)
            peer.silence(c.cmd);
        else
            peer.reply(c.cmd, c.lines);
        double t0 = now_s();
        EXPECT_EQ(rild_huawei_send_at_cmd(p, c.cmd), c.rc);
        if (c.silent) {
            EXPECT_GE(now_s() - t0, 2.9);
        }
        if (c.log) {
            EXPECT_TRUE(logcap::has(c.log)) << logcap::text();
        }
        // The waiting command must be forgotten after every outcome, timeout included; otherwise a
        // later line could be matched to a command that has ended.
        EXPECT_EQ(p->msg.last_cmd, nullptr);
        EXPECT_EQ(p->modem_st.sim_ready, std::string(c.cmd) == "AT+CPIN?" ? 0u : 1u);
        // Takes any lines left over from this case, so they cannot answer the next command.
        drain();
    }
    EXPECT_EQ(rild_huawei_send_at_cmd(p, nullptr), -1);
    // "^SYSSTART" ends only the "AT" probe.
    peer.reply("ATZ", {"^SYSSTART"});
    // For "ATZ" the line counts as an unasked one, so no final answer arrives and the call fails.
    EXPECT_EQ(rild_huawei_send_at_cmd(p, "ATZ"), -1);
    auto cmds = peer.cmds();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], "AT+X");
}

TEST_F(RildMsg, PortGoneAndClosed)
{
    // The "<close>" entry makes the peer drop the line instead of answering. The result -2 lets a
    // caller tell a lost port from a timeout or an error answer, which give -1.
    peer.reply("AT+X", {"<close>"});
    EXPECT_EQ(rild_huawei_send_at_cmd(p, "AT+X"), -2);
    close(p->fd);
    // With no descriptor both sending and reading must fail with -1; the value also tells TearDown
    // that the port is already closed.
    p->fd = -1;
    EXPECT_EQ(rild_huawei_send_at_cmd(p, "AT"), -1);
    EXPECT_EQ(rild_huawei_msg_proc(p), -1);
}

TEST_F(RildMsg, OneBudgetPerLine)
{
    // Every byte comes well within 3 s, the line as a whole does not.
    peer.send("+CGREG: 0,1\r\n", 0.35);
    // The line has 13 bytes sent 0.35 s apart, so it needs more than 4 s in total. If the 3 s
    // limit restarted with each byte, the line would be accepted and reg_stat would become 1.
    double t0 = now_s();
    EXPECT_EQ(rild_huawei_msg_proc(p), -1);
    EXPECT_GE(now_s() - t0, 2.9);
    EXPECT_NE(p->modem_st.reg_stat, 1u);
}

TEST_F(RildMsg, LongLineWraps)
{
    peer.send(std::string(1500, 'x') + "\r\n\r\nOK\r\n");
    // The 1500 characters are consumed up to their line end by a single call and reported as one
    // unasked line. The following calls then see the empty line and "OK" in their proper places,
    // so the overlong line leaves no remainder behind.
    EXPECT_EQ(rild_huawei_msg_proc(p), AT_LINE_URC);
    EXPECT_EQ(rild_huawei_msg_proc(p), AT_LINE_EMPTY);
    EXPECT_EQ(rild_huawei_msg_proc(p), AT_LINE_RESP);
    // hostile bytes: NUL, control and high bytes, colons in odd places
    peer.send(std::string("\0\x01\xff:\0,,\r\n:\r\n^HCSQ:\0\r\n+CMT:\r\n\r\n", 30));
    // No result is compared here; what counts is that the parser gets through these lines. The
    // explicit length of 30 keeps the NUL bytes, at which a plain literal would be cut.
    drain();
}

TEST_F(RildMsg, RingHangsUp)
{
    feed("RING");
    // while a command waits, the hang-up goes out right after its answer
    peer.reply("AT+CGREG?", {"RING", "+CGREG: 0,5", "OK"});
    // RING arrives first, but a hang-up sent at that moment would mix two commands on the port. It
    // is held back until "OK" has ended the query, hence the order in the list below.
    EXPECT_EQ(rild_huawei_send_at_cmd(p, "AT+CGREG?"), 0);
    EXPECT_EQ(p->modem_st.reg_stat, 5u);
    EXPECT_EQ(peer.cmds(), (std::vector<std::string>{"AT+CHUP", "AT+CGREG?", "AT+CHUP"}));
}

// ------------------------------------------------------------ result lines

TEST_F(RildMsg, ResultLines)
{
    using check = std::function<void()>;
    // References to the live status, so the lambdas below read what the parser has just written.
    _modem_st &m = p->modem_st;
    _location_st &l = p->location_st;
    // The cases run in order on one proc, and an empty before keeps what the previous case left.
    // That is how "+CGREG: 0,x" and "+CGREG:" show that a bad line leaves reg_stat at 3. For
    // "+CGREG: 0,13" the expected value is 5, which is 13 modulo 8. A status query carries no
    // channel number, so in_qry_apn names the one asked for: 2 leads to ndis_stat1 and 4 to
    // ndis_stat2, and it returns to 0 afterwards.
    struct Case {
        const char *line;
        std::function<void()> before;
        check after;
    } cases[] = {
        {"+CGREG: 0,5", [&] { m.reg_stat = 0; }, [&] { EXPECT_EQ(m.reg_stat, 5u); }},
        {"+CGREG: 2,1,\"1A\",\"2B\",7", [&] {}, [&] { EXPECT_EQ(m.reg_stat, 7u); }},
        {"+CGREG: 0,13", [&] {}, [&] { EXPECT_EQ(m.reg_stat, 5u); }},
        {"+CGREG: 0,x", [&] { m.reg_stat = 3; }, [&] { EXPECT_EQ(m.reg_stat, 3u); }},
        {"+CGREG:", [&] {}, [&] { EXPECT_EQ(m.reg_stat, 3u); }},
        {"+CPIN: READY", [&] { m.sim_ready = 0; }, [&] { EXPECT_EQ(m.sim_ready, 1u); }},
        {"+CPIN: SIM PIN", [&] {}, [&] { EXPECT_EQ(m.sim_ready, 0u); }},
        {"+CFUN: 1", [&] { m.cfun = 0; }, [&] { EXPECT_EQ(m.cfun, 1u); }},
        {"+CFUN: 1x", [&] {}, [&] { EXPECT_EQ(m.cfun, 0u); }},
        {"^HCSQ: \"LTE\",55,40,120,20", [&] { m.hcsq_flag = 0; },
         [&] { EXPECT_EQ(m.mode, 4u); EXPECT_EQ(m.rssi, 55u); EXPECT_EQ(m.hcsq_flag, 1u); }},
        {"^HCSQ: \"NOSERVICE\"", [&] {}, [&] { EXPECT_EQ(m.mode, 0u); EXPECT_EQ(m.rssi, 55u); }},
        {"^HCSQ: \"WCDMA\",x", [&] {}, [&] { EXPECT_EQ(m.mode, 2u); EXPECT_EQ(m.rssi, 0u); }},
        {"^HCSQ: \"NR\",40", [&] { m.rssi = 9; },
         [&] { EXPECT_EQ(m.mode, 0u); EXPECT_EQ(m.rssi, 9u); EXPECT_TRUE(logcap::has("invalid mode \"NR\"")); }},
        {"^SIMST: 255", [&] { m.sim_ready = 1; m.hcsq_flag = 0; },
         [&] { EXPECT_EQ(m.sim_ready, 0u); EXPECT_EQ(m.hcsq_flag, 1u); }},
        {"^SIMST: 1", [&] { m.sim_ready = 1; }, [&] { EXPECT_EQ(m.sim_ready, 1u); }},
        {"+CME ERROR: SIM busy", [&] { m.sim_ready = 1; }, [&] { EXPECT_EQ(m.sim_ready, 0u); }},
        {"^NDISSTATQRY: 0,,,\"IPV4\"", [&] { p->in_qry_apn = 2; m.ndis_stat1 = 1; m.online = 1; },
         [&] { EXPECT_EQ(m.ndis_stat1, 0u); EXPECT_EQ(m.online, 0u); EXPECT_EQ(p->in_qry_apn, 0); }},
        {"^NDISSTATQRY: 2,,,\"IPV4\"", [&] { p->in_qry_apn = 4; m.online2 = 1; },
         [&] { EXPECT_EQ(m.ndis_stat2, 1u); EXPECT_EQ(m.online2, 1u); EXPECT_EQ(p->in_qry_apn, 0); }},
        {"^NDISSTATQRY: 1", [&] { p->in_qry_apn = 0; },
         [&] { EXPECT_TRUE(logcap::has("Invalid qry result, qry[0]")); }},
        {"^NDISSTATEX: 1,1,,,\"IPV4\"", [&] { m.ndis_stat1 = 0; }, [&] { EXPECT_EQ(m.ndis_stat1, 1u); }},
        {"^NDISSTATEX: 2,0,,,\"IPV6\"", [&] { m.ndis_stat2 = 1; }, [&] { EXPECT_EQ(m.ndis_stat2, 1u); }},
        {"^NDISSTATEX: 2,0,,,\"IPV4\"", [&] {}, [&] { EXPECT_EQ(m.ndis_stat2, 0u); }},
        {"^NDISSTATEX: 7,1,,,\"IPV4\"", [&] {}, [&] { EXPECT_TRUE(logcap::has("Invalid channel 7")); }},
        {"^MONSC: LTE,460,01,1850,1A2B3C,123,4D5E,-90,-10,-60", [&] {},
         [&] {
             // The serving cell is entry 0, so one cell is counted. Country and network code are
             // decimal ("01" gives 1), cell ID and area code are hexadecimal, and the signal is
             // the eighth field, -90, not one of the two values after it.
             EXPECT_EQ(l.cell_no, 1);
             EXPECT_EQ(l.mcc[0], 460);
             EXPECT_EQ(l.mnc[0], 1);
             EXPECT_EQ(l.cell_id[0], 0x1A2B3C);
             EXPECT_EQ(l.lac[0], 0x4D5E);
             EXPECT_EQ(l.signal_strength[0], -90);
         }},
        {"^MONSC: NONE", [&] {}, [&] { EXPECT_EQ(l.mcc[0], 460); }},
        {"^MONSC: gsm,262,02,29,7,22,3F", [&] {},
         [&] { EXPECT_EQ(l.mcc[0], 0); EXPECT_TRUE(logcap::has("cannot find the registed cell ID")); }},
        {"^MONSC: NR,460,01", [&] {},
         [&] { EXPECT_TRUE(logcap::has("cannot find the registed Cell")); }},
        {"Model: ME909s-821", [&] {}, [&] { EXPECT_STREQ(p->ifup_ecm2, "ifup lte1"); }},
        {"Model: EC20", [&] {},
         [&] { EXPECT_STREQ(p->ifup_ecm1, "ifup eth0"); EXPECT_STREQ(p->ifdown_ecm1, "ifdown eth0"); }},
        {"IMEI: 867223020000001", [&] {}, [&] { EXPECT_EQ(value("modem.imei"), "867223020000001"); }},
        {"^ICCID: 89860012345678901234", [&] {},
         [&] { EXPECT_EQ(value("modem.iccid"), "89860012345678901234"); }},
        {"+CNUM: \"\",\"+8613800000000\",145", [&] {},
         [&] { EXPECT_EQ(value("modem.msisdn"), "+8613800000000"); }},
        {"+CNUM: \"\"", [&] {}, [&] { EXPECT_EQ(value("modem.msisdn"), "+8613800000000"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        logcap::clear();
        c.before();
        // feed() returns only after the port has gone quiet, so the line has been handled when
        // after() looks at the result.
        feed(c.line);
        c.after();
    }
    // the keys went to the keep file
    std::ifstream keep(dir + "keep_config.xml");
    // Reads the file back from disk, since value() would be satisfied by a value held only in
    // memory.
    std::string k((std::istreambuf_iterator<char>(keep)), std::istreambuf_iterator<char>());
    EXPECT_NE(k.find("867223020000001"), std::string::npos) << k;
    EXPECT_NE(k.find("89860012345678901234"), std::string::npos) << k;
}

TEST_F(RildMsg, NeighbourCellsStopAtFive)
{
    // The serving cell takes entry 0, then neighbours 2 to 5 take entries 1 to 4. Neighbour 6
    // finds the list full and is dropped with a log message.
    feed("^MONSC: LTE,460,01,1850,1A2B3C,123,4D5E,-90");
    for (int i = 2; i <= 6; i++)
        feed("^NETSCAN: 1850,00" + std::to_string(i) + ",460,0" + std::to_string(i) +
             ",,-7" + std::to_string(i) + ",ABC" + std::to_string(i));
    _location_st &l = p->location_st;
    EXPECT_EQ(l.cell_no, 5);
    EXPECT_EQ(l.mnc[4], 5);
    EXPECT_EQ(l.lac[4], 5);
    // Entry 4 comes from the line "1850,005,460,05,,-75,ABC5", which gives network code 5, signal
    // -75 and cell ID 0xABC5.
    EXPECT_EQ(l.cell_id[4], 0xABC5);
    EXPECT_EQ(l.signal_strength[4], -75);
    EXPECT_TRUE(logcap::has("cell list full, neighbour cell ignored"));
    feed("^NETSCAN:");
    feed("^NETSCAN: 1,2");
    // A line with too few fields must not change the count.
    EXPECT_EQ(l.cell_no, 5);
}

// ------------------------------------------------------------ sequences

const std::vector<std::string> INIT_ORDER = {
    "AT", "ATZ", "ATE0", "ATS0=0", "ATI", "AT+CMEE=2", "AT+CPIN?", "AT^ICCID?", "AT+CIMI",
    "AT^CURC=1", "AT^STSF=0", "AT^WAKEUPCFG=1,3,3", "AT^WAKEUPCFG?", "AT+CNMI=1,2,0,0,0",
    "AT+CMGF=1", "AT+CSDH=1", "AT+CSCS=\"GSM\"", "AT^SLEEPCFG=1,1", "AT^SETETHNUM=2", "AT^HCSQ?"};

// Runs the whole start-up against the peer's standard answers. The exact list matters because
// later steps build on earlier ones: the SIM check, for instance, comes before the queries for
// ICCID and IMSI.
TEST_F(RildMsg, InitSequence)
{
    EXPECT_EQ(rild_huawei_modem_init(p), 0);
    EXPECT_EQ(peer.cmds(), INIT_ORDER);
    EXPECT_EQ(p->modem_st.init, 1u);
    EXPECT_EQ(p->modem_st.mode, 4u);
    EXPECT_STREQ(p->ifup_ecm1, "ifup lte0");
    EXPECT_EQ(value("modem.imsi"), "460012345678901");
    EXPECT_EQ(value("modem.imei"), "867223020000001");
    EXPECT_EQ(value("modem.iccid"), "89860012345678901234");
    // An IMSI arrives as bare digits without a prefix, so only this flag marks a line as one. It
    // has to be 0 again afterwards, or any later line of digits could be stored.
    EXPECT_EQ(p->in_qry_imsi, 0);
}

TEST_F(RildMsg, InitSimNotReadyAndForeignImsi)
{
    peer.reply("AT+CPIN?", {"+CPIN: SIM PIN", "OK"});
    EXPECT_EQ(rild_huawei_modem_init(p), -1);
    EXPECT_TRUE(logcap::has("SIM card not ready."));
    // The start-up stops at "AT+CPIN?", the seventh command, and init stays 0.
    EXPECT_EQ(peer.cmds(), std::vector<std::string>(INIT_ORDER.begin(), INIT_ORDER.begin() + 7));
    EXPECT_EQ(p->modem_st.init, 0u);

    // an IMSI not beginning with '4' is not stored, nor a later line in its place
    peer.reply("AT+CPIN?", {"+CPIN: READY", "OK"});
    peer.reply("AT+CIMI", {"310150123456789", "OK"});
    // An IMSI that is refused does not make the start-up fail; the value is just not stored.
    EXPECT_EQ(rild_huawei_modem_init(p), 0);
    feed("4999999999");
    // Compared with "not equal" and not with "<absent>", because another test in the same process
    // may already have stored an IMSI.
    EXPECT_NE(value("modem.imsi"), "4999999999");
    EXPECT_NE(value("modem.imsi"), "310150123456789");
}

TEST_F(RildMsg, InitWithoutAnswer)
{
    peer.silence("AT");
    EXPECT_EQ(rild_huawei_modem_init(p), -1);
    // The probe is tried five times before the start-up gives up and no other command is sent.
    // Every try waits out its time limit, so this test takes around fifteen seconds.
    EXPECT_EQ(peer.cmds(), std::vector<std::string>(5, "AT"));
    EXPECT_TRUE(logcap::has("modem init failed."));
}

TEST_F(RildMsg, CfunReset)
{
    EXPECT_EQ(_rild_cfun_reset(p), -1);  // no power
    EXPECT_TRUE(peer.cmds().empty());
    p->modem_st.power = 1;
    // The last argument limits this answer to two uses. Two rounds therefore read 0 and the third
    // gets the peer's usual answer, which makes one "AT+CFUN=0" and three pairs of set and query.
    peer.reply("AT+CFUN?", {"+CFUN: 0", "OK"}, 2);
    EXPECT_EQ(_rild_cfun_reset(p), 0);
    EXPECT_EQ(peer.cmds(), (std::vector<std::string>{"AT+CFUN=0", "AT+CFUN=1", "AT+CFUN?",
                                                     "AT+CFUN=1", "AT+CFUN?", "AT+CFUN=1",
                                                     "AT+CFUN?"}));
    EXPECT_EQ(p->modem_st.cfun, 1u);
    peer.reply("AT+CFUN?", {"+CFUN: 0", "OK"});
    EXPECT_EQ(_rild_cfun_reset(p), -1);
    // The first reset sent 7 commands. The second never reads 1, so it sends "AT+CFUN=0" once and
    // then gives up after four pairs: 7 + 1 + 8 = 16.
    EXPECT_EQ(peer.cmds().size(), 7u + 1 + 8);
}

// ------------------------------------------------------------ SMS

TEST_F(RildMsg, SmsSendersByTexts)
{
    // The byte 0x1A, Ctrl-Z, ends the text that follows "AT+CMGS".
    const std::string wake = "wakeup. Operation completed!\x1a";
    // Built from the cell data the peer reports, written in decimal: area code 0x4D5E is 19806 and
    // cell ID 0x1A2B3C is 1715004.
    const std::string where = "location. 460,1,19806,1715004,-90\x1a";
    const std::string cmgs = std::string("AT+CMGS=\"") + LISTED + "\"";
    // The field sent holds exactly the commands expected for this one text. An empty list means no
    // answer at all, be it for the sender or for a text that does not match a command exactly.
    struct Case {
        const char *sender;
        const char *text;
        std::vector<std::string> sent;
    } cases[] = {
        {LISTED, "wakeup", {cmgs, wake}},
        {LISTED, "location", {"AT^MONSC", cmgs, where}},
        {LISTED, "reboot now", {}},
        {LISTED, "wakeup:", {}},
        {LISTED, "Wakeup", {}},
        {"10086", "wakeup", {"AT+CMGS=\"10086\"", "wakeup. Operation completed!\x1a"}},
        {"+4915199999999", "wakeup", {}},
        {"+49151123456789", "wakeup", {}},  // 15 characters: cut, it would be listed
        {"+4915\\\"112345", "location", {}},
        {"+49151abc45678", "wakeup", {}},
        {"", "wakeup", {}},
        {"1008+6", "wakeup", {}},
    };
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " / " + c.text);
        peer.sms(c.sender, c.text);
        drain();
        auto cmds = peer.cmds();
        // The peer's list grows over the whole test, so only the part added since the previous
        // case is compared.
        std::vector<std::string> got(cmds.begin() + static_cast<long>(seen), cmds.end());
        seen = cmds.size();
        EXPECT_EQ(got, c.sent);
        // If this stayed set, the next modem line would be taken for message text.
        EXPECT_EQ(p->in_sms_proc, 0);
    }
}

TEST_F(RildMsg, SmsAnswerThreeAttempts)
{
    // "SMSTEXT" stands for the message body, so the peer accepts "AT+CMGS" and then refuses the
    // text.
    peer.reply("SMSTEXT", {"ERROR"});
    peer.sms(LISTED, "wakeup");
    drain();
    auto cmds = peer.cmds();
    // Three attempts with two commands each, the number and the text.
    EXPECT_EQ(cmds.size(), 6u);
    // rild_huawei_send_sms() takes no number; it answers to whatever phone_num holds.
    snprintf(p->phone_num, sizeof(p->phone_num), "%s", LISTED);
    EXPECT_EQ(rild_huawei_send_sms(p, std::string(150, 'a').c_str()), -1);
    cmds = peer.cmds();
    ASSERT_EQ(cmds.size(), 12u);
    EXPECT_EQ(cmds[7], std::string(99, 'a') + "\x1a");  // cut to 99 characters
    peer.reply("SMSTEXT", {"+CMGS: 7", "OK"});
    EXPECT_EQ(rild_huawei_send_sms(p, "hi"), 0);
}

// A message header without a length field. The receiver then has only the line end to tell where
// the text stops.
std::string short_header(const std::string &num)
{
    return "\r\n+CMT: \"" + num + "\",,\"26/12/19,06:00:00+04\"\r\n";
}

// The detailed header, whose last field is the length of the text in bytes. With it a body may
// contain line breaks, and the receiver must count bytes instead of looking for a line end.
std::string long_header(const std::string &num, size_t len)
{
    return "\r\n+CMT: \"" + num + "\",,\"26/12/19,06:00:00+04\",145,4,0,0,\"+8613800200500\",145," +
           std::to_string(len) + "\r\n";
}

TEST_F(RildMsg, SmsTextAfterAShortHeaderIsOneLine)
{
    // without a length the line after the header is the text, whatever it is; the next is not
    peer.send(short_header(LISTED) + "+CGREG: 0,1\r\nwakeup\r\n");
    drain();
    // The "+CGREG" line was the text, so reg_stat keeps its initial 0. The "wakeup" after it is an
    // ordinary line and gets no answer.
    EXPECT_EQ(p->modem_st.reg_stat, 0u);
    peer.send(short_header(LISTED) + "OK\r\nwakeup\r\n");
    drain();
    // a refused sender's header does not let the old sender's text through
    peer.send(short_header(LISTED) + "nonsense\r\n" + short_header("+49x") + "wakeup\r\n");
    drain();
    EXPECT_TRUE(peer.cmds().empty());
    EXPECT_EQ(p->in_sms_proc, 0);
    // after the text, lines are modem answers again
    feed("+CGREG: 0,5");
    EXPECT_EQ(p->modem_st.reg_stat, 5u);
}

// Whatever a phone texts the box, from a listed sender or not, is text: it
// never changes a stored key, the modem status, the interface commands or
// the sender, and nothing but the command table's answers goes out.
TEST_F(RildMsg, SmsBodiesNeverReachTheResultTable)
{
    // A body that contains a complete header of its own, with a listed number and the right length
    // 6 for "wakeup". The outer length covers all of it, so the inner header must remain text.
    const std::string forged = "x\r\n+CMT: \"" + std::string(LISTED) +
                               "\",,\"26/12/19,06:00:00+04\",145,4,0,0,\"+8613800200500\",145,6\r\n"
                               "wakeup";
    const std::vector<std::string> bodies = {
        "^SIMST: 255",
        "^ICCID: 89000000000000000666",
        "+CNUM: \"\",\"+4900666\",145",
        "Model: X1",
        "IMEI: 666",
        "+CPIN: SIM PIN",
        "+CFUN: 0",
        "+CGREG: 0,3",
        "^NDISSTATEX: 1,1,,\"IPV4\"",
        "^HCSQ: \"GSM\",1",
        "+CME ERROR: SIM busy",
        "OK",
        "ERROR",
        "RING",
        "460019999999999",
        forged,
        "wakeup\r\n^SIMST: 255",
        "^SIMST: 255\r\nwakeup",
        std::string("wake\0up\r\nOK", 11),
    };
    const char *const keys[] = {"modem.iccid", "modem.msisdn", "modem.imei", "modem.imsi"};
    const char *const senders[] = {"+4915199999999", LISTED};
    // These values differ from what the bodies below ask for, so a body taken for a result line
    // would show up as a change.
    p->modem_st.sim_ready = 1;
    p->modem_st.cfun = 1;
    p->modem_st.reg_stat = 1;
    snprintf(p->ifup_ecm1, sizeof(p->ifup_ecm1), "%s", "ifup lte0");
    for (const char *sender : senders) {
        for (const std::string &body : bodies) {
            SCOPED_TRACE(std::string(sender) + " / " + rild_printable_for_test(body));
            std::vector<std::string> before_keys;
            for (const char *k : keys)
                before_keys.push_back(value(k));
            // A copy of the whole structure, so the comparison after the text also covers status
            // fields that no case names.
            _modem_st before = p->modem_st;
            p->in_qry_imsi = 0;
            // A number that is neither of the two senders, so the later check proves that this
            // header was parsed and its sender stored.
            snprintf(p->phone_num, sizeof(p->phone_num), "%s", "10086");
            size_t seen = peer.cmds().size();
            peer.send(long_header(sender, body.size()) + body + "\r\n");
            drain();
            for (size_t i = 0; i < std::size(keys); i++)
                EXPECT_EQ(value(keys[i]), before_keys[i]) << keys[i];
            EXPECT_EQ(memcmp(&before, &p->modem_st, sizeof before), 0);
            EXPECT_STREQ(p->ifup_ecm1, "ifup lte0");
            EXPECT_EQ(p->in_sms_proc, 0);
            EXPECT_STREQ(p->phone_num, sender);  // the header's sender, never one in the text
            EXPECT_EQ(peer.cmds().size(), seen);
        }
    }
    // the table's commands are still answered, to a listed sender only
    peer.sms(LISTED, "wakeup", "long");
    peer.sms("+4915199999999", "wakeup", "long");
    drain();
    // Only one pair of commands: the same text from the number that is not listed stays
    // unanswered.
    EXPECT_EQ(peer.cmds(), (std::vector<std::string>{std::string("AT+CMGS=\"") + LISTED + "\"",
                                                     "wakeup. Operation completed!\x1a"}));
    // a text's "OK" does not answer the command that waits
    peer.reply("AT+X", {long_header(LISTED, 2).substr(2) + "OK"});
    // The peer's answer to "AT+X" is a message header of length 2 followed by "OK". That "OK"
    // belongs to the message, so the command must wait its full time and fail. The first two
    // characters of the header are dropped because they are the leading line break.
    double t0 = now_s();
    EXPECT_EQ(rild_huawei_send_at_cmd(p, "AT+X"), -1);
    EXPECT_GE(now_s() - t0, 2.9);
    EXPECT_TRUE(logcap::has("Unhandled recognized SMS command[OK]")) << logcap::text();
}

TEST_F(RildMsg, SmsWhileCommandWaits)
{
    peer.reply("AT+CGREG?", {std::string("+CMT: \"") + LISTED + "\",,\"t\"", "location",
                             "+CGREG: 0,5", "OK"});
    EXPECT_EQ(rild_huawei_send_at_cmd(p, "AT+CGREG?"), 0);
    EXPECT_EQ(p->modem_st.reg_stat, 5u);
    // The text is complete before the query is answered, yet "AT^MONSC" and the reply go out only
    // afterwards, so that their answers cannot be confused with those of "AT+CGREG?".
    EXPECT_EQ(peer.cmds(),
              (std::vector<std::string>{"AT+CGREG?", "AT^MONSC",
                                        std::string("AT+CMGS=\"") + LISTED + "\"",
                                        "location. 460,1,19806,1715004,-90\x1a"}));
}

TEST_F(RildMsg, SenderChecks)
{
    // A number is digits with one optional leading plus, at most 14 characters counting the plus:
    // "49151123456789" passes, and the same digits with a plus make 15 and fail.
    struct Case {
        const char *s;
        int valid;
    } cases[] = {{"+4915112345678", 1}, {"10086", 1}, {"+", 0}, {"", 0}, {"12+3", 0},
                 {"+49151123456789", 0}, {"49151123456789", 1}, {"+49 151", 0}, {"++49", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(rild_sms_sender_valid(c.s, static_cast<int>(strlen(c.s))), c.valid) << c.s;
    EXPECT_EQ(rild_sms_sender_authorised(p, LISTED), 1);
    EXPECT_EQ(rild_sms_sender_authorised(p, "10086"), 1);
    // A listed number must match as a whole; the beginning of "10086" is not enough.
    EXPECT_EQ(rild_sms_sender_authorised(p, "1008"), 0);
    EXPECT_EQ(rild_sms_sender_authorised(p, ""), 0);
    // The proc owns the list, so the old one is freed before it is replaced. An empty list allows
    // nobody, not everybody.
    octstr_destroy(p->sms_senders);
    p->sms_senders = octstr_str_create("");
    EXPECT_EQ(rild_sms_sender_authorised(p, LISTED), 0);
}

}  // namespace

namespace {

TEST_F(RildMsg, ApnTexts)
{
    // The text is a std::string so that a case can contain a NUL byte. The limit lies between 100
    // and 101 characters.
    struct Case {
        std::string text;
        int valid;
    } cases[] = {{"cmnet", 1},
                 {"internet.t-mobile_de", 1},
                 {"", 0},
                 {std::string(100, 'a'), 1},
                 {std::string(101, 'a'), 0},
                 {"cmnet\"\r\nAT+CFUN=0", 0},
                 {"a b", 0},
                 {"apn\n", 0},
                 {std::string("ap\0n", 4), 0}};
    for (const Case &c : cases) {
        octstr *o = octstr_create(c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(rild_apn_text_valid(o), c.valid) << c.text;
        octstr_destroy(o);
    }
    octstr *good = octstr_str_create("\"cmnet\"");
    // The text passed to the dial function already includes its quotes. Channel 1 is accepted,
    // while channel 3 is refused with the very same text.
    EXPECT_EQ(rild_huawei_dial(p, 1, good), 0);
    EXPECT_EQ(rild_huawei_dial(p, 3, good), -1);
    octstr *bad = octstr_str_create("\"x\"\r\nAT+CFUN=0\"");
    EXPECT_EQ(rild_huawei_dial(p, 2, bad), -1);
    // Only the first dial reached the port. Both refusals happened before anything was sent, so
    // the "AT+CFUN=0" inside the bad text never got to the modem.
    EXPECT_EQ(peer.cmds(), (std::vector<std::string>{"AT^NDISDUP=1,1,\"cmnet\""}));
    octstr_destroy(good);
    octstr_destroy(bad);
    logcap::clear();
    octstr *apn1 = rild_apn_load("vyk.rild.apn1.default");
    ASSERT_NE(apn1, nullptr);
    // The configuration holds cmnet without quotes; loading adds them, giving the form that the
    // dial function takes.
    EXPECT_STREQ(octstr_get_cstr(apn1), "\"cmnet\"");
    octstr_destroy(apn1);
    // A refused text gives null, just like a missing key further down. Only the log tells the two
    // apart, and it shows the carriage return as '?'.
    EXPECT_EQ(rild_apn_load("vyk.rild.apn2.default"), nullptr);
    EXPECT_TRUE(logcap::has("invalid APN text in vyk.rild.apn2.default ignored [x\"?AT+CFUN=0]"))
        << logcap::text();
    EXPECT_EQ(rild_apn_load("vyk.rild.apn3.default"), nullptr);  // absent
}

}  // namespace
