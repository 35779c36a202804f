// Data store: a writer process killed with SIGKILL at random points of its
// appends, reads, removals and saves, round after round on the same ring.
// After every kill the files are intact and every saved record is there.
#include "data_store_crash.h"

#include <csignal>
#include <ctime>
#include <sys/wait.h>

using namespace dstest;

namespace {

class DataStoreCrash : public TempDir {};

TEST_F(DataStoreCrash, KilledWriterLosesNothingSaved)
{
    std::mt19937 rng(20261218);
    size_t max_read = 0;
    int reported_rounds = 0;
    for (int round = 1; round <= 40; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            crash_writer(dir, round, rng());
        // The kill point is the test's input: anywhere from inside the open's
        // recovery to deep into the loop.
        struct timespec ts = {0, static_cast<long>(rng() % 40000000)};
        nanosleep(&ts, nullptr);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "writer ended by itself, status " << status << " in round " << round;

        EXPECT_EQ(crash_check_files(dir), "") << "round " << round;
        size_t n = 0;
        ASSERT_EQ(crash_check_records(dir, &n), "") << "round " << round;
        max_read = std::max(max_read, n);
        if (crash_last_report(dir).round == round)
            reported_rounds++;
    }
    // The loop did real work: saves happened and the ring held records.
    EXPECT_GT(reported_rounds, 10);
    EXPECT_GT(max_read, (size_t)crash_per_file);

    // An independent reader agrees that every file is sound.
    std::string cmd = "/usr/bin/python3 " KXB_SOURCE_DIR "/tests/peers/ds_header.py " + dir +
                      "ds_test_*.dat > /dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// One boot of the power-cut test (run by tests/box in a guest whose store
// directory lies on a disk image; skipped elsewhere): check what the last cut
// left, then, for a round above 0, write until the guest's power is cut.
TEST(DataStorePowerCut, CheckThenWrite)
{
    const char *d = getenv("KXB_DS_POWERCUT_DIR");
    const char *r = getenv("KXB_DS_ROUND");
    if (!d || !r)
        GTEST_SKIP() << "runs in the test box with a disk image";
    std::string dir = d;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    mkdir(dir.c_str(), 0755);
    int round = atoi(r);

    std::string files = crash_check_files(dir);
    size_t n = 0;
    std::string records = crash_check_records(dir, &n);
    crash_report rep = crash_last_report(dir);
    if (files.empty() && records.empty())
        printf("DS_CHECK_OK records=%zu last_report_round=%d saved_last=%ld\n", n, rep.round,
               rep.saved_last);
    else
        printf("DS_CHECK_FAIL files=[%s] records=[%s]\n", files.c_str(), records.c_str());
    fflush(stdout);
    EXPECT_EQ(files, "");
    EXPECT_EQ(records, "");
    if (round <= 0) {
        std::string cmd = "/usr/bin/python3 " KXB_SOURCE_DIR "/tests/peers/ds_header.py " + dir +
                          "ds_test_*.dat";
        EXPECT_EQ(system(cmd.c_str()), 0);
        EXPECT_GE(rep.round, 1) << "no round ever saved";
        return;
    }
    printf("DS_WRITING round %d\n", round);
    fflush(stdout);
    crash_writer(dir, round, 7919u * round);
}

} // namespace
