// The configuration-backed parts of the fatal-error policy, with a private
// configuration directory. The manager lives for the whole process, so each
// case runs in a child process of its own.
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/config_manager.h"
#include "base/fatal.h"
#include "base/octstr.h"
#include "../support/log_capture.h"

namespace {

int reboots;
int fake_reboot(const char *)
{
    reboots++;
    return 0;
}

class FatalParam : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        logcap::start();
        logcap::clear();
        char t[] = "/tmp/kxb_fatalparam.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        dir = std::string(t) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Starts a manager whose system file holds keys, then runs body; the
    // child's status (0 when body's checks passed).
    int run(const std::string &keys, const std::function<bool()> &body)
    {
        std::ofstream(dir + "config.xml")
            << "<config><array name=\"config_manager\">"
               "<key name=\"sys_config_file\">sys_config.xml</key>"
               "</array></config>";
        std::ofstream(dir + "sys_config.xml") << "<config>" << keys << "</config>";
        pid_t pid = fork();
        if (pid == 0) {
            confpath_set(dir.c_str());
            static std::string sys = dir + "sys_config.xml", md5 = dir + "md5_sys_config",
                               bak = dir + "sys_config_bak.xml", md5b = dir + "md5_sys_config_bak";
            md5path[MD5_SYS_CONF_PATH] = {sys.c_str(), md5.c_str()};
            md5path[MD5_SYS_CONF_BAK_PATH] = {bak.c_str(), md5b.c_str()};
            fatal_set_reboot_runner(fake_reboot);
            if (config_manager_init((dir + "config.xml").c_str()) != 0)
                _exit(2);
            _exit(body() ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
    }
};

// Fails the item n times; the number of calls that returned 1.
int fail(int item, int n)
{
    int hits = 0;
    for (int i = 0; i < n; i++)
        hits += network_check(item, -1) == 1;
    return hits;
}

TEST_F(FatalParam, MaximaFromTheConfigurationOrDefaults)
{
    const struct {
        const char *keys;
        int reg, ndis, conn;
    } cases[] = {
        {"", 100, 20, 5},
        {"<key name=\"reg_failure_max\">3</key><key name=\"ndis_failure_max\">0</key>"
         "<key name=\"connection_failure_max\">-2</key>",
         3, 20, 5},
        {"<key name=\"ndis_failure_max\">2</key><key name=\"connection_failure_max\">x</key>", 100, 2,
         5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, run(c.keys, [&c] {
                      set_fatal_error_param();
                      // Reaching the maximum, not one before.
                      return fail(NETWORK_REG_FAILURE, c.reg - 1) == 0 &&
                             fail(NETWORK_REG_FAILURE, 1) == 1 &&
                             fail(NETWORK_NDIS_FAILURE, c.ndis - 1) == 0 &&
                             fail(NETWORK_NDIS_FAILURE, 1) == 1 &&
                             fail(CONNECTION_FAILURE, c.conn - 1) == 0 &&
                             fail(CONNECTION_FAILURE, 1) == 1 && reboots == 3;
                  }))
            << c.keys;
    }
    EXPECT_TRUE(logcap::has("set fatal error params:3 20 5"));
}

TEST_F(FatalParam, SuccessResetsAndOtherItemsAreRefused)
{
    EXPECT_EQ(0, run("<key name=\"connection_failure_max\">3</key>", [] {
                  set_fatal_error_param();
                  fail(CONNECTION_FAILURE, 2);
                  network_check(CONNECTION_FAILURE, 0);
                  return fail(CONNECTION_FAILURE, 2) == 0 && fail(CONNECTION_FAILURE, 1) == 1 &&
                         network_check(SYSTEM_CALL_TIMEOUT, -1) == -1 &&
                         network_check(CFUN_FAILED, -1) == -1;
              }));
}

// The same code reboots at most four times in a row; the count lives in the
// configuration, so it survives the reboot.
TEST_F(FatalParam, SameCodeAtMostFourTimesInARow)
{
    EXPECT_EQ(0, run("", [] {
                  int allowed = 0;
                  for (int i = 0; i < 6; i++)
                      allowed += check_continous_error(NETWORK_NDIS_FAILURE);
                  int cnt = 0, code = 0;
                  config_manager_get_value_int(octstr_imm("fatal_error_cnt"), &cnt);
                  config_manager_get_value_int(octstr_imm("fatal_error"), &code);
                  // Another code starts afresh.
                  int other = check_continous_error(CONNECTION_FAILURE);
                  return allowed == 4 && cnt == 6 && code == NETWORK_NDIS_FAILURE && other == 1;
              }));
    EXPECT_EQ(0, run("<key name=\"fatal_error\">9</key><key name=\"fatal_error_cnt\">4</key>", [] {
                  // Four reboots of code 9 already happened before this start.
                  return check_continous_error(CONNECTION_FAILURE) == 0 &&
                         fail(CONNECTION_FAILURE, 5) == 1 && reboots == 0;
              }));
}

} // namespace
