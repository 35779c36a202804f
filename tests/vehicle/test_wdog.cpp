// The watchdog's feeding in-process against a private GPIO tree: the line
// toggles every 200 ms on loop main; a failed write stops it for good.
#include "gnss_fixture.h"

#include <set>
#include <sys/stat.h>

#include "vehicle/wdog/wdog.h"

namespace {

using namespace gnss_test;

class Wdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        start("", {});
        line = gpio_tree(WDOG_GPIO);
        on_main([&]() { m = static_cast<module_wdog_monitor *>(module_wdog_create(nullptr)); });
        ASSERT_NE(nullptr, m);
    }
    int armed()
    {
        int a = 0;
        on_main([&]() { a = sys_timer_status(m->wdog_timer); });
        return a;
    }
    std::string line;
    module_wdog_monitor *m = nullptr;
};

TEST_F(Wdog, LineToggles)
{
    EXPECT_EQ(1, rt_log_count("create wdog: 101"));
    EXPECT_EQ("high", read_text(line + "/direction"));  // at 1 from the first write
    std::vector<std::string> seen;
    ASSERT_TRUE(rt_wait_until([&]() {
        std::string v = read_text(line + "/value");
        if (!v.empty() && (seen.empty() || seen.back() != v))
            seen.push_back(v);
        return seen.size() >= 4;
    }, 30));
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_NE(seen[i - 1], seen[i]);
    EXPECT_EQ(1, armed());
}

TEST_F(Wdog, FailedWriteStopsForGood)
{
    std::string value = line + "/value";
    // Wait for one feed, then the value file becomes a directory.
    ASSERT_TRUE(rt_wait_until([&]() { return read_text(value) == "0"; }, 30));
    on_main([&]() {
        unlink(value.c_str());
        mkdir(value.c_str(), 0755);
    });
    ASSERT_TRUE(rt_wait_log("fail to feed wdog: -1", 30));
    rt_flush_all();
    EXPECT_EQ(0, armed());
    // The file back: still stopped.
    rmdir(value.c_str());
    FILE *f = fopen(value.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("x", f);
    fclose(f);
    rt_flush_all();
    EXPECT_EQ(0, armed());
    EXPECT_EQ("x", read_text(value));
    EXPECT_EQ(1, rt_log_count("fail to feed wdog"));
}

}  // namespace
