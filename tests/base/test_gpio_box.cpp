// The GPIO driver on the box root's /sys/class/gpio, which keeps the
// kernel's rules: an export makes the line's directory, "out" drives low,
// "high" and "low" set direction and level at once, a write to an input's
// value fails. Skipped outside the test box.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "base/gpio.h"
#include "utils_box.h"
#include "../support/log_capture.h"

namespace {

std::string first_line(const std::string &path)
{
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

const std::string CLS = "/sys/class/gpio";

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class GpioBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_OUTSIDE_THE_BOX();
        logcap::start();
        logcap::clear();
        gpio_init();
    }
};

TEST_F(GpioBox, ExportOnlyForMissingLines)
{
    // exported at boot: a second export would fail (EBUSY) and lose the line
    for (int n : {95, 101, 124}) {
        ASSERT_TRUE(exists(CLS + "/gpio" + std::to_string(n))) << n;
        gpio *g = gpio_get(n);
        ASSERT_NE(nullptr, g) << n;
        EXPECT_EQ(g, gpio_get(n));
    }
    EXPECT_FALSE(logcap::has("export gpio")) << logcap::text();

    ASSERT_FALSE(exists(CLS + "/gpio250"));
    ASSERT_NE(nullptr, gpio_get(250));
    EXPECT_TRUE(exists(CLS + "/gpio250/value"));
    EXPECT_EQ("in", first_line(CLS + "/gpio250/direction"));

    // a number the chip does not have
    EXPECT_EQ(nullptr, gpio_get(600));
    EXPECT_TRUE(logcap::has("export gpio600 err")) << logcap::text();
    EXPECT_FALSE(exists(CLS + "/gpio600"));
}

TEST_F(GpioBox, LineFilesAsTheKernelKeepsThem)
{
    box::gpio_line_reset(124);
    gpio *g = gpio_get(124);
    ASSERT_NE(nullptr, g);
    const std::string d = CLS + "/gpio124/";
    // in order, each from the state the row before left: the call, its
    // result, then direction, value and the level on the wire
    const struct {
        const char *what;
        int (*op)(gpio *, int);
        int arg, rc;
        const char *direction, *value;
        int level;
    } cases[] = {
        {"an input's value is not written", gpio_set_value, 1, -1, "in", "0", 0},
        {"an input reads the outside", nullptr, 1, 0, "in", "1", 1},
        {"active low inverts an input", gpio_set_active_low, 1, 0, "in", "0", 1},
        {"active high again", gpio_set_active_low, 0, 0, "in", "1", 1},
        {"out drives low", gpio_set_direction, 1, 0, "out", "0", 0},
        {"an output's value", gpio_set_value, 1, 0, "out", "1", 1},
        {"active low leaves the wire", gpio_set_active_low, 1, 0, "out", "0", 1},
        {"value 1 of an active-low line is low", gpio_set_value, 1, 0, "out", "1", 0},
        {"high ignores active low", gpio_set_output, 1, 0, "out", "0", 1},
        {"active high", gpio_set_active_low, 0, 0, "out", "1", 1},
        {"low", gpio_set_output, 0, 0, "out", "0", 0},
        {"high, fatal on failure", gpio_set_direction_out, 1, 0, "out", "1", 1},
        {"in: the outside again", gpio_set_direction, 0, 0, "in", "1", 1},
    };
    for (const auto &c : cases) {
        logcap::clear();
        if (c.op)
            EXPECT_EQ(c.rc, c.op(g, c.arg)) << c.what;
        else
            box::gpio_line_drive(124, c.arg);
        EXPECT_EQ(c.direction, first_line(d + "direction")) << c.what;
        EXPECT_EQ(c.value, first_line(d + "value")) << c.what;
        EXPECT_EQ(c.level, box::gpio_line_level(124)) << c.what;
        EXPECT_EQ(c.value[0] - '0', gpio_get_value(g)) << c.what;
        EXPECT_EQ(std::string(c.direction) == "in" ? GPIO_IN : GPIO_OUT, gpio_get_direction(g))
            << c.what;
        // a refused write is logged, never taken for done
        EXPECT_EQ(c.rc < 0, logcap::has("write value of gpio124 failed")) << c.what;
    }
    box::gpio_line_reset(124);
}

} // namespace
