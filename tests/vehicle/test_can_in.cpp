// The CAN capture proc in-process, fed by the SPI link proc whose devices
// are stood for: power mode, channels, the filter's signals and
// frames as events, a failed pipe reopened, and prepare's refusals. The
// link's receive device is a file (see spi_standin_open).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "base/hashlist.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "support_signal.h"
#include "vehicle/can_in/can_in.h"
#include "vehicle/spi/vyk_spi.h"

namespace {

// The capture file that make_capture writes unless told otherwise. In these tests a frame goes
// from feed into the link proc, which writes its records to the pipes of their channels; the
// capture proc reads the pipes, runs the filter and posts signal and data events, which the
// recorder keeps for wait_for. The order of calls matters: make_spi, make_capture, run, power,
// then feed. Channel 3 is left out so that a channel without a filter is covered too.
const char capture[] =
    "<?xml version=\"1.0\"?>\n<config order=\"motorola\">\n"
    "<channel index=\"1\">\n"
    "  <message id=\"0x98FEF100\"><filter>normal</filter>\n"
    "    <signal name=\"speed\" startbit=\"9\" bitlen=\"16\" factor=\"0.00390625\" offset=\"0\"/>\n"
    "    <signal name=\"brake\" startbit=\"1\" bitlen=\"2\" factor=\"1\"/>\n"
    "  </message>\n"
    "  <message id=\"0x123\"><signal name=\"quiet\" startbit=\"1\" bitlen=\"8\" factor=\"1\"/></message>\n"
    "</channel>\n"
    "<channel index=\"2\" all=\"true\"/>\n"
    "</config>\n";

// The default time has more than 999 ms on purpose: 1000 s and 1500 ms must come out as 1001 s and
// 500000 us.
spi_record rec(unsigned chan, uint32_t id, std::vector<uint8_t> data, uint32_t sec = 1000,
               uint32_t ms = 1500)
{
    spi_record r{5, chan, id, {}, sec, ms};
    for (size_t i = 0; i < data.size() && i < 8; i++)
        r.data[i] = data[i];
    return r;
}

class Capture : public ::testing::Test {
protected:
    // Modules are registered and loops created before a test makes its procs, which name their
    // loop. The state is set to prepare because make_capture goes on to call rtu_module_prepare.
    void SetUp() override
    {
        rt_capture_log();
        proc_module_vyk_spi_register();
        proc_module_can_in_register();
        event_catalogue_register();
        rt_setup_config("main,can", 0);
        sig_install_schema();
        rtu_enable_block_rst(0);
        rtu_create_loops();
        sys_state.store(SYS_STATE_PREPARE);
        sig_recorder_create("can");
    }

    // the stand-ins never fail, so the link never reaches for the device
    void TearDown() override { EXPECT_EQ(0, rt_log_count("spi read fail")); }

    // The SPI link proc in loop, on the stand-ins.
    void make_spi(const char *loop = "can")
    {
        rtu_module *m = rtu_module_create("vyk-spi", "spi", loop);
        ASSERT_TRUE(m && m->proc);
        spi = static_cast<proc_spi *>(m->proc);
        spi_standin_open("spidev1.0", rx);
        // The link writes its answers to rsp[1] and a test reads them from rsp[0]. Non-blocking,
        // so that a test can poll without hanging.
        ASSERT_EQ(0, pipe2(rsp, O_NONBLOCK | O_CLOEXEC));
        spi->spi_rx_fd = rx[0];
        spi->spi_rsp_fd = rsp[1];
        ASSERT_EQ(0, proc_spi_setup(spi));
    }

    // Returns what prepare returned. A module that could not be created gives -2, so a refusal
    // test that expects -1 cannot pass by that accident.
    int make_capture(bool signal_post, const char *file = capture)
    {
        if (file)
            sig_write_file("Lark_conf/cap-can-in.xml", file);
        rtu_module *m = rtu_module_create("can-in", "capture", "can");
        if (!m || !m->proc)
            return -2;
        cap = static_cast<proc_can_in *>(m->proc);
        // The proc's own string is freed before it is replaced. The new one has to match the "cap"
        // in the file name above, and both settings must be in place before prepare.
        octstr_destroy(cap->funcid);
        cap->funcid = octstr_str_create("cap");
        cap->signal_post = signal_post;
        return rtu_module_prepare(m);
    }

    void run()
    {
        rt_start_loops_no_watchdog();
        event_app_dev_ctrl c{};
        c.type = DEV_CAN;
        c.on = 1;
        event_post<EVENT_APP_DEV_CTRL>(c);
        // The link starts receiving in its own loop, so the test waits for the log line before it
        // feeds anything.
        ASSERT_TRUE(rt_wait_log("spi rx start", 30));
    }

    void power(int on)
    {
        event_app_powermode pm{};
        pm.on = on;
        event_post<EVENT_APP_POWERMODE>(pm);
        // Flushing makes the call synchronous: callers look at pipes and events straight
        // afterwards.
        ASSERT_TRUE(rt_flush_all());
    }

    void feed(const std::string &bytes) { spi_standin_feed(rx, bytes, rt_loop("can")); }

    // Waits until n events of id have been recorded; all recorded so far.
    std::vector<sig_rec> wait_for(int id, size_t n)
    {
        // The outcome of the wait is not checked here. On a timeout the caller gets what has been
        // recorded, and its own count fails.
        rt_wait_until([&]() {
            size_t k = 0;
            // Peeking leaves the events in the recorder; sig_take below removes them, so a later
            // check starts from an empty record.
            for (auto &r : sig_peek())
                k += r.id == id;
            return k >= n;
        }, 30);
        // Lets events still under way arrive, so that one too many is noticed as well as one too
        // few.
        rt_flush_all();
        return sig_take();
    }

    static std::vector<sig_rec> only(const std::vector<sig_rec> &all, int id)
    {
        std::vector<sig_rec> out;
        for (auto &r : all)
            if (r.id == id)
                out.push_back(r);
        return out;
    }

    int pipes(int chan) { return hashlist_size(spi->raw_fds[chan]); }

    proc_spi *spi = nullptr;
    proc_can_in *cap = nullptr;
    int rx[2] = {-1, -1}, rsp[2] = {-1, -1};
};

TEST_F(Capture, PowerModeChannelsAndEvents)
{
    make_spi();
    ASSERT_EQ(0, make_capture(true));
    EXPECT_EQ(1, rt_log_count("proc[capture]: config file is ["));
    run();
    power(1);
    auto st = only(sig_take(), EVENT_APP_APPSTATUS);
    ASSERT_EQ(2u, st.size());  // channels 1 and 2 of the file
    EXPECT_EQ("capture", st[0].name);
    EXPECT_EQ(APP_STATUS_RUN, st[0].st);
    EXPECT_EQ(1, pipes(1));
    EXPECT_EQ(1, pipes(2));
    EXPECT_EQ(0, pipes(3));
    EXPECT_EQ(1, rt_log_count("proc[capture]: no filter for ext_can[3]"));
    EXPECT_EQ(1, rt_log_count("proc[capture]: ext_can [2] captureall"));
    power(1);  // the same mode again changes nothing
    EXPECT_EQ(1, pipes(1));

    // Of the five records, the first gives two signals and a data event, the second nothing, the
    // third one signal, the fourth a data event through capture-all, and the fifth nothing, as
    // channel 3 has no filter. That makes three signals and two data events.
    feed(spi_frame(1, {rec(1, 0x98FEF100, {0x01, 0x12, 0x34, 0, 0, 0, 0, 0x99}),
                       rec(1, 0x18FEF100, {1}),    // without the 29-bit flag: not configured
                       rec(1, 0x123, {0x42}),      // configured, no sampling: signals only
                       rec(2, 0x7FF, {9, 8}, 5, 10),
                       rec(3, 0x7FF, {1})}));
    auto all = wait_for(EVENT_PROC_CAN_DATA, 2);
    auto sigs = only(all, EVENT_PROC_CAN_SIGNAL);
    ASSERT_EQ(3u, sigs.size());
    EXPECT_EQ("speed", sigs[0].name);
    EXPECT_EQ(0x1234u, sigs[0].orig);
    // Motorola bit 9 with 16 bits is bytes 1 and 2: 0x1234 is 4660, and 4660 / 256 is 18.203125.
    EXPECT_DOUBLE_EQ(0x1234 * 0.00390625, sigs[0].value);
    EXPECT_EQ(1001, sigs[0].tv.tv_sec);
    EXPECT_EQ(500000, sigs[0].tv.tv_usec);
    EXPECT_EQ("brake", sigs[1].name);
    // Byte 0 is 0x01 and motorola takes its top two bits, so the result is 0; intel order would
    // have given 1.
    EXPECT_EQ(0u, sigs[1].orig);
    EXPECT_EQ("quiet", sigs[2].name);
    EXPECT_EQ(0x42u, sigs[2].orig);
    auto data = only(all, EVENT_PROC_CAN_DATA);
    ASSERT_EQ(2u, data.size());
    // the two channels' pipes are read in no fixed order
    if (data[0].chan != 1)
        std::swap(data[0], data[1]);
    EXPECT_TRUE(data[0].src_none);
    EXPECT_EQ(0, data[0].st);
    EXPECT_EQ(1u, data[0].chan);
    EXPECT_EQ(0x98FEF100u, data[0].can_id);
    // The length is given because the data holds zero bytes, at which a plain C string would end.
    EXPECT_EQ(std::string("\x01\x12\x34\0\0\0\0\x99", 8), data[0].data);
    EXPECT_EQ(1001, data[0].tv.tv_sec);
    EXPECT_EQ(2u, data[1].chan);
    EXPECT_EQ(0x7FFu, data[1].can_id);
    EXPECT_EQ(std::string("\x09\x08\0\0\0\0\0\0", 8), data[1].data);
    EXPECT_EQ(5, data[1].tv.tv_sec);
    EXPECT_EQ(10000, data[1].tv.tv_usec);

    power(0);
    EXPECT_EQ(1, rt_log_count("proc[capture]: ext_can [1] close."));
    EXPECT_EQ(0, pipes(1));
    EXPECT_EQ(0, pipes(2));
    EXPECT_EQ(0, hashlist_size(cap->sock_list));
    // Sent while no pipe is open: the link must still take the frame and answer it.
    feed(spi_frame(2, {rec(2, 0x7FF, {1})}));
    // Waiting for the answer to frame 2 proves that this frame was consumed before power returns;
    // otherwise its record could reach the new pipe. Answers to earlier frames do not match and
    // are read away.
    ASSERT_TRUE(rt_wait_until([this]() {
        char b[128];
        return read(rsp[0], b, sizeof b) == 128 && b[0] == 9 && b[1] == 2;
    }, 30));
    rt_flush_all();
    power(1);
    EXPECT_EQ(2u, only(sig_take(), EVENT_APP_APPSTATUS).size());
    feed(spi_frame(3, {rec(2, 0x7FF, {1})}));
    // Exactly one: the record sent while the power was off is not delivered late.
    EXPECT_EQ(1u, only(wait_for(EVENT_PROC_CAN_DATA, 1), EVENT_PROC_CAN_DATA).size());
}

TEST_F(Capture, SignalPostOff)
{
    make_spi();
    ASSERT_EQ(0, make_capture(false));
    run();
    power(1);
    sig_take();
    feed(spi_frame(1, {rec(1, 0x98FEF100, {0, 1, 2}), rec(1, 0x123, {1})}));
    auto all = wait_for(EVENT_PROC_CAN_DATA, 1);
    // The setting affects signal events alone. 0x123 has no sampling, so it adds no data event.
    EXPECT_EQ(1u, only(all, EVENT_PROC_CAN_DATA).size());
    EXPECT_TRUE(only(all, EVENT_PROC_CAN_SIGNAL).empty());
}

TEST_F(Capture, FailedPipeIsReopened)
{
    make_spi();
    ASSERT_EQ(0, make_capture(true));
    run();
    power(1);
    sig_take();
    int fd = -1;
    // The pipe belongs to the can loop, so it is looked up and written to in that loop.
    ASSERT_TRUE(rt_run_on(rt_loop("can"), [&]() {
        can_fd_s *c = static_cast<can_fd_s *>(spi->raw_fds[1]->n->data);
        fd = c->rd_fd;
        // a torn record
        ASSERT_EQ(5, write(c->wr_fd, "abcde", 5));
    }));
    ASSERT_TRUE(rt_wait_log("read ext_can pipe failed, close socket **" + std::to_string(fd), 30));
    ASSERT_TRUE(rt_wait_log("proc[capture]: try to reopen channel 1", 30));
    // The second success for channel 1; the first was logged when the power came on.
    ASSERT_TRUE(rt_wait_log("proc[capture]: open ext_can [1] success", 30, 2));
    EXPECT_EQ(1, pipes(1));
    // Channels 1 and 2 have one entry each, so the reopened pipe replaced the failed one and was
    // not added beside it.
    EXPECT_EQ(1, hashlist_size(cap->sock_list) - 1);
    feed(spi_frame(1, {rec(1, 0x98FEF100, {0, 1, 2})}));
    EXPECT_EQ(1u, only(wait_for(EVENT_PROC_CAN_DATA, 1), EVENT_PROC_CAN_DATA).size());
}

TEST_F(Capture, FailedOpenIsRetriedEverySecond)
{
    make_spi();
    ASSERT_EQ(0, make_capture(true));
    run();
    // no descriptor left for a pipe while power mode comes on
    int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // Only the soft limit is lowered, so the process may raise it again.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    power(1);
    // power has flushed the loops by now, so both opens have failed before the limit is lifted for
    // the retry.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(1, rt_log_count("proc[capture]: open ext_can [1] failed [Too many open files]"));
    EXPECT_EQ(1, rt_log_count("proc[capture]: open ext_can [2] failed"));
    EXPECT_EQ(0, pipes(1));
    // A channel reports that it is running once its pipe is open, so no status may appear yet.
    EXPECT_TRUE(only(sig_take(), EVENT_APP_APPSTATUS).empty());
    ASSERT_TRUE(rt_wait_log("proc[capture]: reopen timer", 30));
    ASSERT_TRUE(rt_wait_log("proc[capture]: open ext_can [2] success", 30));
    EXPECT_EQ(1, rt_log_count("proc[capture]: try to reopen channel 1"));
    EXPECT_EQ(1, pipes(1));
    EXPECT_EQ(1, pipes(2));
    EXPECT_EQ(2u, only(wait_for(EVENT_APP_APPSTATUS, 2), EVENT_APP_APPSTATUS).size());
}

TEST_F(Capture, PrepareRefusals)
{
    // The pointer is global, so clearing it keeps a link proc from an earlier test out of this
    // one.
    s_spi_ind = nullptr;
    EXPECT_EQ(-1, make_capture(true));
    EXPECT_EQ(1, rt_log_count("proc[capture]: no spi link proc in loop of this proc"));
}

TEST_F(Capture, PrepareRefusesALinkProcInAnotherLoop)
{
    // The link exists but runs in main while the capture proc runs in can; prepare must refuse
    // this just as if there were no link.
    make_spi("main");
    EXPECT_EQ(-1, make_capture(true));
    EXPECT_EQ(1, rt_log_count("no spi link proc in loop of this proc"));
}

TEST_F(Capture, PrepareRefusesAMissingOrBadCaptureFile)
{
    make_spi();
    // With null no file is written, so this case has to come before the one that writes a bad
    // file.
    EXPECT_EQ(-1, make_capture(true, nullptr));
    EXPECT_EQ(1, rt_log_count("proc[capture]: can filter create fail"));
    EXPECT_EQ(-1, make_capture(true, "<config><channel index=\"1\"><nonsense/></channel></config>"));
    // The count includes the refusal above, so the second attempt added one.
    EXPECT_EQ(2, rt_log_count("proc[capture]: can filter create fail"));
}

}  // namespace
