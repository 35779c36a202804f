// The CAN channel manager's own logic on this machine: interface discovery
// over private sysfs trees, and the restart scheduling step. What it does
// with real interfaces and error frames is tested in the test box
// (tests/box/test_canmanager.py).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "base/hashlist.h"
#include "base/sysbuf.h"
#include "vehicle/canmanager/canmanager.h"

namespace {

struct iface {
    const char *name;
    const char *channel;   // null: no file
    const char *ifindex;   // null: no file
};

std::string make_tree(const std::vector<iface> &ifs)
{
    char tmpl[] = "/tmp/canmgr_test.XXXXXX";
    std::string root = mkdtemp(tmpl);
    root += "/";
    for (const auto &i : ifs) {
        std::string dir = root + i.name;
        mkdir(dir.c_str(), 0755);
        auto put = [&](const char *file, const char *text) {
            if (!text)
                return;
            FILE *f = fopen((dir + "/" + file).c_str(), "w");
            fputs(text, f);
            fclose(f);
        };
        put("channel", i.channel);
        put("ifindex", i.ifindex);
    }
    return root;
}

void remove_tree(const std::string &root)
{
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

TEST(CanManager, DiscoveryTable)
{
    logcap::start();
    struct {
        const char *what;
        std::vector<iface> ifs;
        int found;
        std::vector<std::pair<int, int>> chans;  // channel -> ifindex, in discovery order
        const char *logged;                     // a line the case logs, or null
    } cases[] = {
        {"two, taken last to first",
         {{"can0", "1\n", "2\n"}, {"can1", "2\n", "3\n"}},
         2, {{2, 3}, {1, 2}}, "found can dev ifindex = 2, channel = 1"},
        {"other names ignored",
         {{"eth0", "1", "5"}, {"lo", "1", "1"}, {"can0", "1", "2"}}, 1, {{1, 2}}, nullptr},
        {"missing channel file",
         {{"can0", nullptr, "2"}, {"can1", "2", "3"}}, 1, {{2, 3}}, "open file"},
        {"missing ifindex file", {{"can0", "1", nullptr}}, 0, {}, "open file"},
        {"non-numeric channel", {{"can0", "x1", "2"}, {"can1", "2", "3"}}, 1, {{2, 3}},
         "read file"},
        {"empty ifindex", {{"can0", "1", ""}}, 0, {}, "read file"},
        {"two-digit ifindex", {{"can0", "1", "12\n"}}, 1, {{1, 12}}, "ifindex = 12"},
        {"trailing text", {{"can0", "1", "2x"}}, 0, {}, "read file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        logcap::clear();
        std::string root = make_tree(c.ifs);
        module_canmanager *cm = canmanager_new();
        ASSERT_NE(nullptr, cm);
        std::vector<std::pair<int, int>> seen;
        EXPECT_EQ(c.found, canmanager_discover(cm, root.c_str()));
        hashlist_iter(cm->channel_list, [](void *data, void *arg) {
            auto *ch = static_cast<can_chan_info *>(data);
            static_cast<std::vector<std::pair<int, int>> *>(arg)->push_back(
                {ch->channel, ch->ifindex});
            EXPECT_EQ(-1, ch->fd);
            EXPECT_EQ(CAN_STATUS_DISABLE, ch->status);
            EXPECT_EQ(250000, ch->bitrate);
            return 0;
        }, &seen);
        EXPECT_EQ(c.chans, seen);
        if (c.logged) {
            EXPECT_TRUE(logcap::has(c.logged)) << logcap::text();
        }
        remove_tree(root);
    }
    // No directory at all.
    logcap::clear();
    module_canmanager *cm = canmanager_new();
    EXPECT_EQ(-1, canmanager_discover(cm, "/nonexistent/canmgr/"));
    EXPECT_TRUE(logcap::has("can't find any can device"));
    EXPECT_EQ(0, hashlist_size(cm->channel_list));
}

// The scheduling step: bus-off restarts after 1 ms five times, then after
// 90 ms until a quiet second clears the count; a bus error after 100 ms.
TEST(CanManager, RestartDelayTable)
{
    can_chan_info c{};
    struct step {
        int status;      // state the step runs in; -1: the bus check fires
        int delay;
    } steps[] = {
        {CAN_STATUS_BUSOFF, 1},  {CAN_STATUS_BUSOFF, 1},  {CAN_STATUS_BUSOFF, 1},
        {CAN_STATUS_BUSOFF, 1},  {CAN_STATUS_BUSOFF, 1},  {CAN_STATUS_BUSOFF, 90},
        {CAN_STATUS_BUSOFF, 90}, {-1, 0},                 {CAN_STATUS_BUSOFF, 1},
        {CAN_STATUS_BUS_ERR, 100}, {CAN_STATUS_BUS_ERR, 100}, {CAN_STATUS_BUSOFF, 1},
        {CAN_STATUS_NORMAL, -1}, {CAN_STATUS_DISABLE, -1}, {CAN_STATUS_LISTEN_ONLY, -1},
    };
    int i = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(i++);
        if (s.status < 0) {
            canmanager_bus_chk(&c);
            EXPECT_EQ(0, c.busoff_cnt);
            continue;
        }
        c.status = s.status;
        EXPECT_EQ(s.delay, canmanager_restart_delay(&c));
    }
    EXPECT_EQ(1000, CAN_RESTART_FAIL_MS);
    EXPECT_EQ(0x7Cu, CAN_MANAGER_ERR_MASK);
}

}  // namespace
