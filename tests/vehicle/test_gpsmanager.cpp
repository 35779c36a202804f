// The GNSS manager in-process, on loop main: the tick driven by the test
// (its timer stopped after each driven tick, so that only the test ticks),
// the fix judgement, the cold restart, the data period, the antenna, the
// data record, creation failures, the start and set-up on a pseudo-terminal
// and a port whose peer hangs up.
#include "gnss_fixture.h"

#include <cmath>

#include "base/octstr.h"
#include "vehicle/gnss/gpsmanager.h"

namespace {

using namespace gnss_test;

const char RMC[] = "GPRMC,030000.00,A,3150.7833,N,11711.9196,E,10.0,45.5,190426";
const char RMC_VOID[] = "GPRMC,030001.00,V,,,,,,,190426";
const char GGA[] = "GPGGA,030000.00,3150.7833,N,11711.9196,E,1,08,1.01,38.5,M,-3.2,M,,";
const char GGA_13[] = "GPGGA,030000.00,3150.7833,N,11711.9196,E,1,13,1.01,38.5,M,-3.2,M,,";
const char GSA[] = "GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1";

class GpsManager : public ::testing::Test {
protected:
    void SetUp() override { make(""); }

    void make(const std::string &extra)
    {
        std::string conf = "<array name=\"gpsmanager\"><key name=\"ctrlport\">" + port.name +
                           "</key><key name=\"pwr_gpio\">120</key>"
                           "<key name=\"gpio_active_low\">true</key>"
                           "<key name=\"last_lon\">117.5</key><key name=\"last_lat\">31.25</key>" +
                           extra + "</array>";
        start(conf, {EVENT_APP_GPS_STATUS, EVENT_APP_GPS_DATA, EVENT_APP_DEV_ST});
        line = gpio_tree(120);
        on_main([&]() { m = static_cast<module_gpsmanager *>(module_gpsmanager_create(nullptr)); });
        ASSERT_NE(nullptr, m);
        m->name = "gpsmanager";   // as the start-up names it
    }

    // One tick as its timer would run it; the timer is stopped again so that
    // the test alone ticks. armed: whether the tick re-armed it.
    void tick(int n = 1)
    {
        on_main([&]() {
            for (int i = 0; i < n; i++) {
                module_gpsmanager_timer_handler(m);
                armed = sys_timer_status(m->timer);
                sys_timer_stop(m->timer);
            }
        });
    }

    void feed(const std::string &bytes)
    {
        on_main([&]() { gps_buf_append(m->buf, bytes.data(), static_cast<long>(bytes.size())); });
    }

    // Locating, with a sound antenna voltage (0, before MCU2 reports one,
    // reads as a short circuit).
    void locating()
    {
        on_main([&]() {
            m->dev_status = GPS_STATUS_LOCATING;
            m->gps_rf_voltage = 3.0;
        });
        clear_events();
    }

    std::vector<std::pair<int, int>> statuses()
    {
        std::vector<std::pair<int, int>> out;
        for (const recorded &r : of(EVENT_APP_GPS_STATUS))
            out.emplace_back(r.as<event_app_gps_status>().status,
                             r.as<event_app_gps_status>().rf_st);
        return out;
    }

    pty port;
    std::string line;
    module_gpsmanager *m = nullptr;
    int armed = 0;
};

using st = std::vector<std::pair<int, int>>;

TEST_F(GpsManager, CreationPostsInitAndTakesTheStoredPosition)
{
    EXPECT_EQ((st{{GPS_STATUS_INIT, GPS_RF_OK}}), statuses());
    EXPECT_EQ(117.5, m->lon);
    EXPECT_EQ(31.25, m->lat);
    EXPECT_EQ(200, m->period);
    // The power line: an output, off from the first moment (active low: raw
    // high in the one direction write; "out" would pulse it on).
    EXPECT_EQ("high", read_text(line + "/direction"));
    EXPECT_EQ("0", read_text(line + "/value"));
    EXPECT_EQ("1", read_text(line + "/active_low"));
}

TEST_F(GpsManager, FixJudgement)
{
    locating();
    tick(3);
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(3, m->inv_count);
    feed(sentence(RMC));
    tick();
    EXPECT_EQ((st{{GPS_STATUS_LOCATED, GPS_RF_OK}}), statuses());
    EXPECT_EQ(0, m->inv_count);
    EXPECT_EQ(GPS_STATUS_LOCATED, m->dev_status);
    feed(sentence(RMC));
    tick();
    EXPECT_EQ(1u, statuses().size());
    // The fix is lost: back to locating, once.
    feed(sentence(RMC_VOID));
    tick(3);
    EXPECT_EQ((st{{GPS_STATUS_LOCATED, GPS_RF_OK}, {GPS_STATUS_LOCATING, GPS_RF_OK}}), statuses());
    EXPECT_EQ(GPS_STATUS_LOCATING, m->dev_status);
    EXPECT_EQ(2, m->inv_count);
    EXPECT_EQ(1, armed);
}

TEST_F(GpsManager, ColdRestartAfter300TicksWithoutAFix)
{
    locating();
    tick(300);
    EXPECT_EQ("", port.read_some(1, 0.2));
    EXPECT_EQ(300u, of(EVENT_APP_GPS_DATA).size());
    feed(sentence(GGA));
    tick();
    std::string rst = port.read_some(sizeof gps_ubx_cfg_rst, 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(gps_ubx_cfg_rst), sizeof gps_ubx_cfg_rst),
              rst);
    EXPECT_EQ(300u, of(EVENT_APP_GPS_DATA).size());   // nothing posted on that tick
    EXPECT_EQ(0, m->inv_count);
    EXPECT_EQ(0, m->gps_data.gga.st);                  // the record cleared
    EXPECT_EQ(1, armed);
    EXPECT_EQ(1, rt_log_count("module[gpsmanager]: GPS positioning timeout, cold restart."));
    // Counting starts again.
    tick(300);
    EXPECT_EQ("", port.read_some(1, 0.2));
}

TEST_F(GpsManager, DataPeriod)
{
    struct row {
        int period;
        int ticks;
        size_t posts;
    };
    for (const row &r : {row{200, 6, 6}, row{1000, 10, 2}, row{300, 6, 3}, row{1000, 4, 0}}) {
        SCOPED_TRACE(r.period);
        on_main([&]() {
            m->period = r.period;
            m->count = 0;
        });
        clear_events();
        tick(r.ticks);
        EXPECT_EQ(r.posts, of(EVENT_APP_GPS_DATA).size());
    }
    // Period 1000: on every fifth tick.
    on_main([&]() {
        m->period = 1000;
        m->count = 0;
    });
    clear_events();
    tick(4);
    EXPECT_EQ(0u, of(EVENT_APP_GPS_DATA).size());
    tick();
    EXPECT_EQ(1u, of(EVENT_APP_GPS_DATA).size());
}

TEST_F(GpsManager, AntennaOnlyWhileLocatingAndOncePerChange)
{
    locating();
    auto volts = [&](double v) {
        event_app_voltage rec{};
        rec.gps_rf_voltage = v;
        event_post<EVENT_APP_VOLTAGE>(rec);
        rt_flush_all();
    };
    volts(3.3);
    tick(3);
    EXPECT_EQ((st{{GPS_STATUS_LOCATING, GPS_RF_OPEN}}), statuses());
    volts(2.0);
    tick();
    volts(3.0);
    tick(2);
    EXPECT_EQ((st{{GPS_STATUS_LOCATING, GPS_RF_OPEN},
                  {GPS_STATUS_LOCATING, GPS_RF_SHORT},
                  {GPS_STATUS_LOCATING, GPS_RF_OK}}),
              statuses());
    // Once located the voltage is not judged.
    feed(sentence(RMC));
    tick();
    clear_events();
    volts(3.3);
    tick(3);
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(GPS_RF_OK, m->rf_st);
}

TEST_F(GpsManager, DataRecord)
{
    locating();
    tick();
    ASSERT_EQ(1u, of(EVENT_APP_GPS_DATA).size());
    {
        const auto d = of(EVENT_APP_GPS_DATA)[0].as<event_app_gps_data>();
        EXPECT_EQ(0, d.st);
        EXPECT_EQ(4294967295.0, d.lon);
        EXPECT_EQ(4294967295.0, d.lat);
    }
    EXPECT_EQ(117.5, m->lon);   // the stored position stays
    feed(sentence(RMC) + sentence(GGA) + sentence(GSA) +
         sentence("GPGSV,1,1,02,07,40,083,46,09,17,308,41"));
    clear_events();
    tick();
    ASSERT_EQ(1u, of(EVENT_APP_GPS_DATA).size());
    {
        const auto d = of(EVENT_APP_GPS_DATA)[0].as<event_app_gps_data>();
        EXPECT_EQ(1, d.st);
        EXPECT_EQ(1776567600, d.gps_time);   // 2026-04-19 03:00:00 UTC
        EXPECT_NEAR(117 + 11.9196 / 60, d.lon, 1e-9);
        EXPECT_NEAR(31 + 50.7833 / 60, d.lat, 1e-9);
        EXPECT_NEAR(18.52, d.speed, 1e-4);
        EXPECT_NEAR(45.5, d.course, 1e-4);
        EXPECT_NEAR(38.5, d.altitude, 1e-4);
        EXPECT_NEAR(1.01, d.hdop, 1e-4);
        EXPECT_EQ(8, d.use_sat_num);
        EXPECT_DOUBLE_EQ(2.5, d.pdop);
        EXPECT_DOUBLE_EQ(2.1, d.vdop);
        EXPECT_EQ(2, d.view_sat_num);
        EXPECT_EQ(7, d.sats[0].id);
        EXPECT_EQ(46, d.sats[0].snr);
        EXPECT_EQ(0, d.sats[0].elevation);
        EXPECT_EQ(0, d.sats[0].azimuth);
        EXPECT_EQ(9, d.sats[1].id);
        EXPECT_NEAR(d.lon, m->lon, 1e-12);
    }
    // A GGA with 13 satellites: the next post has no altitude, HDOP or count.
    feed(sentence(RMC) + sentence(GGA_13));
    clear_events();
    tick();
    const auto d = of(EVENT_APP_GPS_DATA)[0].as<event_app_gps_data>();
    EXPECT_EQ(0, d.altitude);
    EXPECT_EQ(0, d.hdop);
    EXPECT_EQ(0, d.use_sat_num);
}

TEST_F(GpsManager, StartSetsUpTheReceiverAndStopSavesThePosition)
{
    clear_events();
    event_app_dev_ctrl on{};
    on.type = DEV_LOCATION;
    on.on = 1;
    event_post<EVENT_APP_DEV_CTRL>(on);
    ASSERT_TRUE(rt_wait_until([&]() { return of(EVENT_APP_DEV_ST).size() == 1; }, 10));
    EXPECT_EQ((st{{GPS_STATUS_LOCATING, GPS_RF_OK}}), statuses());
    EXPECT_EQ("1", read_text(line + "/value"));   // on: level low through active-low
    EXPECT_EQ("low", read_text(line + "/direction"));  // raw low, on, in the one write
    EXPECT_EQ("1", read_text(line + "/active_low"));
    // 500 ms later: the rate, then the port's speed, at 9600 bit/s.
    std::string got = port.read_some(50, 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(gps_ubx_cfg_rate), 22) +
                  std::string(reinterpret_cast<const char *>(gps_ubx_cfg_prt), 28),
              got);
    ASSERT_TRUE(rt_wait_log("gpsmanager: set gps frequncy and baudrate ok.", 20));
    struct termios t;
    ASSERT_EQ(0, tcgetattr(port.slave, &t));
    EXPECT_EQ(B115200, cfgetispeed(&t));
    // Bytes through the port reach the buffer.
    std::string s = sentence(RMC);
    ASSERT_EQ(static_cast<ssize_t>(s.size()), write(port.master, s.data(), s.size()));
    EXPECT_TRUE(rt_wait_until([&]() {
        int len = 0;
        rt_run_on(main_loop(), [&]() { len = octstr_len(m->buf) + m->gps_data.rmc.st; });
        return len > 0;
    }, 20));
    // A repeated command is answered too.
    event_post<EVENT_APP_DEV_CTRL>(on);
    ASSERT_TRUE(rt_wait_until([&]() { return of(EVENT_APP_DEV_ST).size() == 2; }, 10));
    EXPECT_EQ(1u, statuses().size());
    // Off: the line driven off and left an input, the timers stopped.
    event_app_dev_ctrl off{};
    off.type = DEV_LOCATION;
    event_post<EVENT_APP_DEV_CTRL>(off);
    ASSERT_TRUE(rt_wait_until([&]() { return of(EVENT_APP_DEV_ST).size() == 3; }, 10));
    EXPECT_EQ(0, of(EVENT_APP_DEV_ST)[2].as<event_app_dev_ctrl>().on);
    EXPECT_EQ(DEV_LOCATION, of(EVENT_APP_DEV_ST)[2].as<event_app_dev_ctrl>().type);
    EXPECT_EQ("0", read_text(line + "/value"));
    EXPECT_EQ("in", read_text(line + "/direction"));
    int armed_tick = 1, armed_dev = 1;
    on_main([&]() {
        armed_tick = sys_timer_status(m->timer);
        armed_dev = sys_timer_status(m->timer_dev);
    });
    EXPECT_EQ(0, armed_tick);
    EXPECT_EQ(0, armed_dev);
    // Another device's command is not ours.
    event_app_dev_ctrl other{};
    other.type = DEV_WLAN;
    other.on = 1;
    event_post<EVENT_APP_DEV_CTRL>(other);
    rt_flush_all();
    EXPECT_EQ(3u, of(EVENT_APP_DEV_ST).size());
}

TEST_F(GpsManager, SilenceCyclesThePower)
{
    on_main([&]() { m->dev_started = 1; });
    clear_events();
    on_main([&]() { module_gpsmanager_timer_dev_handler(m); });
    EXPECT_EQ((st{{GPS_STATUS_ERR, GPS_RF_OK}}), statuses());
    EXPECT_EQ(GPS_ST_RESET, m->st);
    EXPECT_EQ("0", read_text(line + "/value"));
    on_main([&]() { module_gpsmanager_timer_dev_handler(m); });
    EXPECT_EQ(GPS_ST_PWRON, m->st);
    EXPECT_EQ("1", read_text(line + "/value"));
    EXPECT_EQ((st{{GPS_STATUS_ERR, GPS_RF_OK}, {GPS_STATUS_LOCATING, GPS_RF_OK}}), statuses());
}

TEST_F(GpsManager, PeerHangingUpIsNoLongerWatched)
{
    close(port.master);
    port.master = -1;
    ASSERT_TRUE(rt_wait_log("no longer watched", 20));
    rt_flush_all();
    rt_flush_all();
    EXPECT_EQ(1, rt_log_count("no longer watched"));
}

// Creation failures: no module, and the error state where the port fails.
class GpsManagerCreate : public ::testing::Test {
protected:
    module *create(const std::string &conf)
    {
        start(conf, {EVENT_APP_GPS_STATUS});
        module *r = reinterpret_cast<module *>(1);
        on_main([&]() { r = module_gpsmanager_create(nullptr); });
        return r;
    }
};

TEST_F(GpsManagerCreate, NoArray)
{
    EXPECT_EQ(nullptr, create(""));
    EXPECT_EQ(1, rt_log_count("gpsmanager: Get config failed !!!"));
}

TEST_F(GpsManagerCreate, NoPort)
{
    EXPECT_EQ(nullptr, create("<array name=\"gpsmanager\"><key name=\"period\">1000</key></array>"));
    EXPECT_EQ(1, rt_log_count("gpsmanager: Get ctrlport failed."));
}

TEST_F(GpsManagerCreate, PortThatCannotBeOpened)
{
    EXPECT_EQ(nullptr, create("<array name=\"gpsmanager\"><key name=\"ctrlport\">kxb-no-such-port"
                              "</key></array>"));
    EXPECT_EQ(1, rt_log_count("gpsmanager: open uart dev failed."));
    auto s = of(EVENT_APP_GPS_STATUS);
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(GPS_STATUS_INIT, s[0].as<event_app_gps_status>().status);
    EXPECT_EQ(GPS_STATUS_ERR, s[1].as<event_app_gps_status>().status);
}

}  // namespace
