// Threads: start and join, the exit when a thread cannot start, and the
// rendezvous with its timed sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <unistd.h>

#include "base/log.h"
#include "base/thread.h"

namespace {

// Checks the thread wrapper by the values it hands back, and the rendezvous, a lock paired with a
// wait, by threads that really sleep on it. Arguments and results can travel as integers inside
// the pointer, as add_one does. The failing start needs a child process because it ends the
// process it runs in. In the wake-up tests a flag guarded by the rendezvous lock tells waiters
// that the wake-up was meant for them.
void *add_one(void *arg)
{
    return reinterpret_cast<void *>(reinterpret_cast<intptr_t>(arg) + 1);
}

TEST(Thread, RunsFunctionWithArgument)
{
    thread_id tid;
    ASSERT_EQ(thread_create(&tid, nullptr, add_one, reinterpret_cast<void *>(41)), 0);
    void *ret = nullptr;
    EXPECT_EQ(thread_join(tid, &ret), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(ret), 42);
}

// Stores 1 or 2, so 0 keeps meaning not run yet. The store is the last use of arg, since the test
// may return and destroy the atomic once it sees the value.
void *detach_and_exit(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(thread_detach() == 0 ? 1 : 2);
    thread_exit(nullptr);
    return nullptr;
}

TEST(Thread, DetachesItself)
{
    std::atomic<int> detached{0};
    thread_id tid;
    thread_create(&tid, nullptr, detach_and_exit, &detached);
    // A detached thread cannot be joined, so the test polls, for at least 30000 * 1 ms = 30
    // seconds before giving up.
    for (int i = 0; i < 30000 && detached.load() == 0; i++)
        usleep(1000);
    EXPECT_EQ(detached.load(), 1);
}

TEST(Thread, FailedStartEndsTheProcessWith255)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log_init_path("/nonexistent/log_socket", "KXB", 2,
                          LOG_OPT_NOSOCKET | LOG_OPT_STDERR);
            // A stack no address space can hold: the start fails.
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, size_t{1} << 60);
            thread_id tid;
            thread_create(&tid, &attr, add_one, nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "error: .*thread_create failed: ");
}

class Rendezvous : public ::testing::Test {
protected:
    void SetUp() override { r = thread_rendz_create(); ASSERT_NE(r, nullptr); }
    void TearDown() override { thread_rendz_destroy(r); }
    thread_rendz *r = nullptr;
};

TEST_F(Rendezvous, TimedSleepTimesOut)
{
    thread_rendz_lock(r);
    auto start = std::chrono::steady_clock::now();
    int rc = thread_tsleep(r, 60);
    auto waited = std::chrono::steady_clock::now() - start;
    thread_rendz_unlock(r);
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(60));
}

struct waiter {
    thread_rendz *r;
    bool *ready;
    std::atomic<int> *woken;
};

void *wait_for_ready(void *arg)
{
    waiter *w = static_cast<waiter *>(arg);
    thread_rendz_lock(w->r);
    // Testing the flag under the lock keeps a wake-up sent before this thread sleeps from being
    // lost, and a wake-up without the flag leads back to sleep.
    while (!*w->ready) {
        // Waits long enough that only a wake-up ends it in time.
        if (thread_tsleep(w->r, 120000) == ETIMEDOUT)
            break;
    }
    if (*w->ready)
        w->woken->fetch_add(1);
    thread_rendz_unlock(w->r);
    return nullptr;
}

TEST_F(Rendezvous, WakeupAllWakesEveryWaiter)
{
    bool ready = false;
    std::atomic<int> woken{0};
    waiter w{r, &ready, &woken};
    pthread_t t[3];
    for (auto &th : t)
        pthread_create(&th, nullptr, wait_for_ready, &w);
    thread_rendz_lock(r);
    ready = true;
    EXPECT_EQ(thread_rendz_wakeup_all(r), 0);
    thread_rendz_unlock(r);
    for (auto &th : t)
        pthread_join(th, nullptr);
    EXPECT_EQ(woken.load(), 3);
}

TEST_F(Rendezvous, WakeupOneEndsASleep)
{
    bool ready = false;
    std::atomic<int> woken{0};
    waiter w{r, &ready, &woken};
    pthread_t t;
    pthread_create(&t, nullptr, wait_for_ready, &w);
    auto start = std::chrono::steady_clock::now();
    thread_rendz_lock(r);
    ready = true;
    EXPECT_EQ(thread_rendz_wakeup(r), 0);
    thread_rendz_unlock(r);
    pthread_join(t, nullptr);
    EXPECT_EQ(woken.load(), 1);
    // A timed-out sleep would also count as woken once the flag is set, so this limit, half of the
    // 120-second sleep, is what proves the wake-up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(Rendezvous, LockIsRecursive)
{
    EXPECT_EQ(thread_rendz_lock(r), 0);
    // The calling thread already holds the lock, and each successful lock needs its own unlock.
    EXPECT_EQ(thread_rendz_trylock(r), 0);
    EXPECT_EQ(thread_rendz_unlock(r), 0);
    EXPECT_EQ(thread_rendz_unlock(r), 0);
}

TEST(RendezvousNull, Refused)
{
    EXPECT_EQ(thread_rendz_lock(nullptr), -1);
    EXPECT_EQ(thread_rendz_sleep(nullptr), -1);
    EXPECT_EQ(thread_tsleep(nullptr, 1), -1);
    EXPECT_EQ(thread_rendz_wakeup(nullptr), -1);
    thread_rendz_destroy(nullptr);
}

} // namespace
