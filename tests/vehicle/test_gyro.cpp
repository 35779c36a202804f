// The motion sensors in-process: a private tree stands for the sensor's
// sysfs attributes, and FIFOs for its two input devices, fed with whole
// reads of this machine's input_event records.
#include "gnss_fixture.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include "base/octstr.h"
#include "vehicle/gyro/gyro.h"

namespace {

using namespace gnss_test;

const char ACCEL[] = "/sys/bus/spi/devices/spi2.0/input/input0/accel/";
const char GYRO[] = "/sys/bus/spi/devices/spi2.0/input/input1/gyro/";

class Gyro : public ::testing::Test {
protected:
    void make(bool with_gyro)
    {
        proc_gyro_register();
        start("", {EVENT_PROC_GYRO}, [&]() {
            rtu_module *mod = rtu_module_create("gyro", "gyro", "main");
            ASSERT_NE(nullptr, mod);
            g = static_cast<proc_gyro *>(mod->proc);
            g->polling_rate = 20;
        });
        root = rt_dir() + "gyroroot";
        for (const char *d : {ACCEL, GYRO, "/dev/input/"})
            ASSERT_EQ(0, system(("mkdir -p '" + root + d + "'").c_str()));
        for (int i = 0; i < (with_gyro ? 2 : 1); i++) {
            std::string dev = root + "/dev/input/event" + std::to_string(i);
            ASSERT_EQ(0, mkfifo(dev.c_str(), 0600));
            // Held open for writing, so that the proc's open does not wait.
            w[i] = open(dev.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(w[i], 0);
        }
        proc_gyro_set_root(root.c_str());
        on_main([&]() { rtu_module_prepare(g); });
    }
    void TearDown() override
    {
        for (int fd : w)
            if (fd >= 0)
                close(fd);
    }

    void test_start()
    {
        event_proc_eol r{};
        r.item = TEST_START;
        r.start = 1;
        event_post<EVENT_PROC_EOL>(r);
        rt_flush_all();
    }

    // One read's worth: the events given, as the kernel hands them out.
    void sample(int dev, std::vector<input_event> evs)
    {
        ASSERT_EQ(static_cast<ssize_t>(evs.size() * sizeof(input_event)),
                  write(w[dev], evs.data(), evs.size() * sizeof(input_event)));
    }
    // One read's worth that the proc reads: back once its watcher has taken
    // every byte and the loop has finished with them (a flush alone does not
    // wait for the watcher, which a busy machine may run later).
    void sample_read(int dev, std::vector<input_event> evs)
    {
        sample(dev, evs);
        ASSERT_TRUE(rt_wait_until([&]() {
            int queued = -1;
            return ioctl(w[dev], FIONREAD, &queued) == 0 && queued == 0;
        }, 20)) << "device " << dev << " not read";
        ASSERT_TRUE(rt_flush_all());
    }
    static input_event ev(int type, int code, int value)
    {
        input_event e{};
        e.type = static_cast<uint16_t>(type);
        e.code = static_cast<uint16_t>(code);
        e.value = value;
        return e;
    }
    static std::vector<input_event> xyz(int x, int y, int z)
    {
        return {ev(EV_MSC, 0, x), ev(EV_MSC, 1, y), ev(EV_MSC, 2, z), ev(EV_SYN, SYN_REPORT, 0)};
    }

    std::string attr(const char *dir, const char *name)
    {
        return read_text(root + dir + name);
    }

    size_t posts() { return of(EVENT_PROC_GYRO).size(); }

    proc_gyro *g = nullptr;
    std::string root;
    int w[2] = {-1, -1};
};

TEST_F(Gyro, NothingBeforeTheTestStarts)
{
    make(true);
    EXPECT_EQ(-1, g->fd[0]);
    sample(0, xyz(1, 2, 3));
    rt_flush_all();
    EXPECT_EQ(0u, posts());
    EXPECT_EQ("", attr(ACCEL, "enable"));
}

TEST_F(Gyro, SetUpAndSamples)
{
    make(true);
    test_start();
    EXPECT_EQ("20", attr(ACCEL, "polling_rate"));
    EXPECT_EQ("20", attr(GYRO, "polling_rate"));
    EXPECT_EQ("2000", attr(GYRO, "scale"));
    EXPECT_EQ("1", attr(ACCEL, "enable"));
    EXPECT_EQ("1", attr(GYRO, "enable"));
    EXPECT_EQ(1, rt_log_count("proc[gyro]: Open file " + root + "/dev/input/event0 succeed"));
    EXPECT_EQ(1, rt_log_count("proc[gyro]: Open file " + root + "/dev/input/event1 succeed"));
    EXPECT_EQ(1, g->is_gyro_initialized);

    // The accelerometer alone posts nothing.
    sample_read(0, xyz(1, 2, 3));
    sample_read(0, xyz(4, 5, 6));
    EXPECT_EQ(0u, posts());
    // Then the gyroscope: one event with the latest of each.
    sample(1, xyz(-7, 8, -9));
    ASSERT_TRUE(rt_wait_until([&]() { return posts() == 1; }, 20));
    const auto r = of(EVENT_PROC_GYRO)[0].as<event_proc_gyro>();
    EXPECT_EQ(4, r.acc_x);
    EXPECT_EQ(5, r.acc_y);
    EXPECT_EQ(6, r.acc_z);
    EXPECT_EQ(-7, r.gyr_x);
    EXPECT_EQ(8, r.gyr_y);
    EXPECT_EQ(-9, r.gyr_z);
    // Both buffers start again.
    sample_read(1, xyz(1, 1, 1));
    EXPECT_EQ(1u, posts());

    // A read that begins with another event leaves that buffer invalid
    // until that device's next read.
    std::vector<input_event> sync_first = {ev(EV_SYN, SYN_REPORT, 0), ev(EV_MSC, 0, 1),
                                           ev(EV_MSC, 1, 2), ev(EV_MSC, 2, 3)};
    sample_read(0, sync_first);
    sample_read(1, xyz(2, 2, 2));
    EXPECT_EQ(1u, posts());
    sample(0, xyz(10, 11, 12));
    ASSERT_TRUE(rt_wait_until([&]() { return posts() == 2; }, 20));
    EXPECT_EQ(10, of(EVENT_PROC_GYRO)[1].as<event_proc_gyro>().acc_x);
    EXPECT_EQ(2, of(EVENT_PROC_GYRO)[1].as<event_proc_gyro>().gyr_x);

    // A second start does not open the devices again.
    int fd0 = g->fd[0];
    test_start();
    EXPECT_EQ(fd0, g->fd[0]);
    EXPECT_EQ(1, rt_log_count("/dev/input/event0 succeed"));
}

TEST_F(Gyro, MissingGyroscope)
{
    make(false);
    test_start();
    EXPECT_EQ(1, rt_log_count("proc[gyro]: Open file " + root + "/dev/input/event1 failed!"));
    EXPECT_EQ(1, g->is_gyro_initialized);
    sample_read(0, xyz(1, 2, 3));
    EXPECT_EQ(0u, posts());
    test_start();
    EXPECT_EQ(1, rt_log_count("event1 failed!"));
}

TEST_F(Gyro, RemovedDeviceIsNoLongerWatched)
{
    make(true);
    test_start();
    close(w[1]);
    w[1] = -1;
    ASSERT_TRUE(rt_wait_log("no longer watched", 20));
    rt_flush_all();
    rt_flush_all();
    EXPECT_EQ(1, rt_log_count("no longer watched"));
    sample_read(0, xyz(1, 2, 3));
    EXPECT_EQ(0u, posts());
}

}  // namespace
