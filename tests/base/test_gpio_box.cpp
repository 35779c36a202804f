// The GPIO driver on the box root's /sys/class/gpio. Skipped outside the
// test box.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "base/gpio.h"
#include "utils_box.h"
#include "../support/log_capture.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const std::string CLS = "/sys/class/gpio";

class GpioBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_OUTSIDE_THE_BOX();
        logcap::start();
        gpio_init();
    }
};

TEST_F(GpioBox, ExportOnlyForMissingLines)
{
    std::string before = slurp(CLS + "/export");
    for (int n : {95, 101, 124}) {
        struct stat st;
        ASSERT_EQ(0, stat((CLS + "/gpio" + std::to_string(n)).c_str(), &st)) << n;
        gpio *g = gpio_get(n);
        ASSERT_NE(nullptr, g) << n;
        EXPECT_EQ(g, gpio_get(n));
    }
    EXPECT_EQ(before, slurp(CLS + "/export"));

    struct stat st;
    ASSERT_NE(0, stat((CLS + "/gpio250").c_str(), &st));
    ASSERT_NE(nullptr, gpio_get(250));
    EXPECT_EQ("250", slurp(CLS + "/export"));
}

TEST_F(GpioBox, LineFilesAsThePartsWriteThem)
{
    gpio *g = gpio_get(124);
    ASSERT_NE(nullptr, g);
    const std::string d = CLS + "/gpio124/";
    const struct {
        int (*op)(gpio *, int);
        int arg;
        const char *file, *want;
    } cases[] = {
        {gpio_set_direction, 1, "direction", "out"}, {gpio_set_value, 1, "value", "1"},
        {gpio_set_value, 0, "value", "0"},           {gpio_set_active_low, 1, "active_low", "1"},
        {gpio_set_active_low, 0, "active_low", "0"}, {gpio_set_direction, 0, "direction", "in"},
        {gpio_set_direction_out, 1, "direction", "high"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, c.op(g, c.arg)) << c.file;
        EXPECT_EQ(c.want, slurp(d + c.file)) << c.file;
    }
    EXPECT_EQ(GPIO_OUT, gpio_get_direction(g));
    EXPECT_EQ(0, gpio_set_direction(g, 0));
    EXPECT_EQ(GPIO_IN, gpio_get_direction(g));
    EXPECT_EQ(0, gpio_set_value(g, 1));
    EXPECT_EQ(1, gpio_get_value(g));
}

} // namespace
