// The update directory's one holder, and the flash's marker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/update_hold.h"

namespace fs = std::filesystem;

// Follows the hold through its states: free, held by one, refused to others, released and taken by
// the other.
TEST(UpdateHold, OneHolderAtATimeAndOnlyItReleases)
{
    // The hold is state shared by the whole process, so the test frees it first.
    update_dir_hold_reset();
    EXPECT_EQ(UPDATE_HOLDER_NONE, update_dir_holder());
    // NONE means free and can't itself be a holder.
    EXPECT_NE(0, update_dir_take(UPDATE_HOLDER_NONE));
    ASSERT_EQ(0, update_dir_take(UPDATE_HOLDER_DOWNLOAD));
    // neither the other nor the holder itself takes it again
    EXPECT_NE(0, update_dir_take(UPDATE_HOLDER_SELF_UPDATE));
    EXPECT_NE(0, update_dir_take(UPDATE_HOLDER_DOWNLOAD));
    // A release by anyone but the holder changes nothing, as the next check shows.
    update_dir_release(UPDATE_HOLDER_SELF_UPDATE);
    update_dir_release(UPDATE_HOLDER_NONE);
    EXPECT_EQ(UPDATE_HOLDER_DOWNLOAD, update_dir_holder());
    update_dir_release(UPDATE_HOLDER_DOWNLOAD);
    EXPECT_EQ(UPDATE_HOLDER_NONE, update_dir_holder());
    EXPECT_EQ(0, update_dir_take(UPDATE_HOLDER_SELF_UPDATE));
    update_dir_release(UPDATE_HOLDER_SELF_UPDATE);
}

// Repeats the race 200 times, each from a free hold, and counts the takes that returned 0.
TEST(UpdateHold, TakesFromTwoThreadsNeverBothSucceed)
{
    for (int round = 0; round < 200; round++) {
        update_dir_hold_reset();
        std::atomic<int> won{0};
        std::thread a([&] { won += update_dir_take(UPDATE_HOLDER_SELF_UPDATE) == 0; });
        std::thread b([&] { won += update_dir_take(UPDATE_HOLDER_DOWNLOAD) == 0; });
        a.join();
        b.join();
        // Checked after both joins, so leaving here destroys no running thread.
        ASSERT_EQ(1, won.load());
    }
    update_dir_hold_reset();
}

TEST(UpdateHold, FlashMarkerHoldsThePackagesPath)
{
    char t[] = "/tmp/kxb_hold_XXXXXX";
    std::string dir = mkdtemp(t);
    char buf[256];
    // No marker gives 0, a marker 1.
    EXPECT_EQ(0, update_flash_marked(dir.c_str(), buf, sizeof buf));
    ASSERT_EQ(0, update_flash_mark(dir.c_str(), "/extdata/update/pkg.tar.gz"));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/" UPDATE_FLASH_MARKER).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // The directory may come with or without its final slash.
    EXPECT_EQ(1, update_flash_marked((dir + "/").c_str(), buf, sizeof buf));
    EXPECT_STREQ("/extdata/update/pkg.tar.gz", buf);
    update_flash_unmark(dir.c_str());
    EXPECT_EQ(0, update_flash_marked(dir.c_str(), buf, sizeof buf));
    // a FIFO in its place neither blocks the reader nor names a package
    ASSERT_EQ(0, mkfifo((dir + "/" UPDATE_FLASH_MARKER).c_str(), 0600));
    // Whatever lies under the marker's name counts as a marker, even when no path can be read from
    // it.
    EXPECT_EQ(1, update_flash_marked(dir.c_str(), buf, sizeof buf));
    EXPECT_STREQ("", buf);
    update_flash_unmark(dir.c_str());
    EXPECT_FALSE(fs::exists(dir + "/" UPDATE_FLASH_MARKER));
    fs::remove_all(dir);
}
