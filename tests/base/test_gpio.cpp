// The GPIO driver against a plain-file tree standing for /sys/class/gpio.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "base/gpio.h"
#include "../support/log_capture.h"

namespace {

int reboot_calls;
int fake_reboot(const char *)
{
    reboot_calls++;
    return 0;
}

class Gpio : public ::testing::Test {
protected:
    std::string root, cls;

    void SetUp() override
    {
        logcap::start();
        logcap::clear();
        char tmpl[] = "/tmp/kxb_gpio.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        cls = root + "/sys/class/gpio";
        ASSERT_EQ(0, system(("mkdir -p " + cls).c_str()));
        put("export", "");
        gpio_set_sysfs_root(root.c_str());
        gpio_init();
    }
    void TearDown() override
    {
        gpio_set_sysfs_root(nullptr);
        ASSERT_EQ(0, system(("rm -rf '" + root + "'").c_str()));
    }
    void put(const std::string &rel, const std::string &data)
    {
        std::ofstream(cls + "/" + rel) << data;
    }
    std::string get(const std::string &rel)
    {
        std::ifstream f(cls + "/" + rel);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // A line directory as the kernel shows an exported line.
    void line(int n, const char *direction = "in")
    {
        std::string d = "gpio" + std::to_string(n);
        mkdir((cls + "/" + d).c_str(), 0755);
        put(d + "/direction", direction);
        put(d + "/value", "0");
        put(d + "/active_low", "0");
    }
};

TEST_F(Gpio, ExportOnlyWhenTheLineIsMissing)
{
    line(101);
    gpio *a = gpio_get(101);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(101, a->gpio_num);
    EXPECT_EQ("", get("export"));  // already exported by the system

    gpio *b = gpio_get(124);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ("124", get("export"));
    put("export", "");
    // The second fetch is the cached record: no second export.
    EXPECT_EQ(b, gpio_get(124));
    EXPECT_EQ(a, gpio_get(101));
    EXPECT_EQ("", get("export"));

    // A released record is fetched afresh.
    EXPECT_EQ(0, gpio_put(b));
    EXPECT_EQ(-1, gpio_put(nullptr));
    gpio stray{124};
    EXPECT_EQ(-1, gpio_put(&stray));
    gpio *c = gpio_get(124);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ("124", get("export"));
}

TEST_F(Gpio, ExportFailures)
{
    unlink((cls + "/export").c_str());
    EXPECT_EQ(nullptr, gpio_get(7));  // export cannot be opened
    // The kernel refusing the number (here a device that takes no data).
    ASSERT_EQ(0, symlink("/dev/full", (cls + "/export").c_str()));
    EXPECT_EQ(nullptr, gpio_get(8));
    EXPECT_EQ("error", logcap::level_of("export gpio8 err"));
}

TEST_F(Gpio, WritesWhatTheInterfaceExpects)
{
    line(95);
    gpio *g = gpio_get(95);
    ASSERT_NE(nullptr, g);
    const struct {
        int (*op)(gpio *, int);
        int arg;
        const char *file, *want;
    } cases[] = {
        {gpio_set_direction, 1, "direction", "out"},  {gpio_set_direction, 0, "direction", "in"},
        {gpio_set_direction, 5, "direction", "out"},  {gpio_set_value, 1, "value", "1"},
        {gpio_set_value, 0, "value", "0"},            {gpio_set_value, 7, "value", "1"},
        {gpio_set_active_low, 1, "active_low", "1"},  {gpio_set_active_low, 0, "active_low", "0"},
    };
    for (const auto &c : cases) {
        put(std::string("gpio95/") + c.file, "stale-content");
        EXPECT_EQ(0, c.op(g, c.arg)) << c.file << " " << c.arg;
        // The file is rewritten from its start with exactly the text.
        EXPECT_EQ(c.want, get(std::string("gpio95/") + c.file)) << c.file << " " << c.arg;
        EXPECT_EQ(-1, c.op(nullptr, c.arg));
    }
}

// An output with its initial level, in one write.
TEST_F(Gpio, DirectionOut)
{
    line(95);
    gpio *g = gpio_get(95);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(0, gpio_set_direction_out(g, 1));
    EXPECT_EQ("high", get("gpio95/direction"));
    EXPECT_EQ(0, gpio_set_direction_out(g, 0));
    EXPECT_EQ("low", get("gpio95/direction"));
    EXPECT_EQ(0, gpio_set_output(g, 1));
    EXPECT_EQ("high", get("gpio95/direction"));
    EXPECT_EQ(0, gpio_set_output(g, 0));
    EXPECT_EQ("low", get("gpio95/direction"));
}

TEST_F(Gpio, Reads)
{
    line(95);
    gpio *g = gpio_get(95);
    ASSERT_NE(nullptr, g);
    const struct {
        const char *direction;
        int want;
    } dirs[] = {{"in\n", GPIO_IN}, {"out\n", GPIO_OUT}, {"high", GPIO_OUT}, {"i", GPIO_OUT}};
    for (const auto &d : dirs) {
        put("gpio95/direction", d.direction);
        EXPECT_EQ(d.want, gpio_get_direction(g)) << d.direction;
    }
    put("gpio95/value", "1\n");
    EXPECT_EQ(1, gpio_get_value(g));
    put("gpio95/value", "0\n");
    EXPECT_EQ(0, gpio_get_value(g));
    EXPECT_EQ(-1, gpio_get_direction(nullptr));
    EXPECT_EQ(-1, gpio_get_value(nullptr));
}

TEST_F(Gpio, MissingOrRefusingFiles)
{
    // Exported through the plain export file, but no line directory appears.
    gpio *g = gpio_get(300);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(-1, gpio_set_direction(g, 1));
    EXPECT_EQ(-1, gpio_get_direction(g));
    EXPECT_EQ(-1, gpio_set_value(g, 1));
    EXPECT_EQ(-1, gpio_get_value(g));
    EXPECT_EQ(-1, gpio_set_active_low(g, 1));

    // A write the kernel refuses is a failure, not a success.
    line(301);
    gpio *h = gpio_get(301);
    ASSERT_NE(nullptr, h);
    unlink((cls + "/gpio301/value").c_str());
    ASSERT_EQ(0, symlink("/dev/full", (cls + "/gpio301/value").c_str()));
    EXPECT_EQ(-1, gpio_set_value(h, 1));
    EXPECT_TRUE(logcap::has("write value of gpio301 failed"));
}

TEST_F(Gpio, DirectionOutFailureIsFatal)
{
    fatal_set_reboot_runner(fake_reboot);
    reboot_calls = 0;
    gpio *g = gpio_get(302);  // no directory: its direction cannot be set
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(-1, gpio_set_direction_out(g, 1));
    EXPECT_EQ(1, reboot_calls);
    EXPECT_EQ(-1, gpio_set_direction_out(nullptr, 0));
    EXPECT_EQ(2, reboot_calls);
    EXPECT_EQ(2u, logcap::count("fatal error occured: 6"));
    // the plain form reports the failure and leaves the decision to its caller
    EXPECT_EQ(-1, gpio_set_output(g, 1));
    EXPECT_EQ(-1, gpio_set_output(nullptr, 1));
    EXPECT_EQ(2, reboot_calls);
    fatal_set_reboot_runner(logcap::no_reboot);
}

// Lines fetched from several loops at once: one record per number.
TEST_F(Gpio, ConcurrentFetches)
{
    for (int n = 0; n < 16; n++)
        line(400 + n);
    std::vector<std::vector<gpio *>> seen(8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&seen, t] {
            for (int round = 0; round < 50; round++)
                for (int n = 0; n < 16; n++)
                    seen[t].push_back(gpio_get(400 + n));
        });
    for (auto &t : ts)
        t.join();
    for (int n = 0; n < 16; n++) {
        gpio *first = gpio_get(400 + n);
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(400 + n, first->gpio_num);
        for (auto &v : seen)
            for (size_t i = n; i < v.size(); i += 16)
                ASSERT_EQ(first, v[i]);
    }
}

} // namespace
