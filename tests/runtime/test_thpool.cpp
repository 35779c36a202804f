// The thread pool: jobs start in the order added, each on whichever worker
// is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/thpool.h"

namespace {

struct job_state {
    std::mutex m;
    std::vector<int> started;
    std::atomic<int> release[3] = {0, 0, 0};
    std::atomic<int> finished{0};
};

job_state js;

template <int N>
void job(void *)
{
    {
        std::lock_guard<std::mutex> g(js.m);
        js.started.push_back(N);
    }
    while (!js.release[N].load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    js.finished++;
}

size_t started_count()
{
    std::lock_guard<std::mutex> g(js.m);
    return js.started.size();
}

bool wait_for(size_t n)
{
    for (int i = 0; i < 5000 && started_count() < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return started_count() >= n;
}

TEST(ThreadPool, ThirdJobStartsWhenOneOfTwoWorkersIsFree)
{
    threadpool pool = thpool_init(2);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thpool_num_threads_alive(pool), 2);
    EXPECT_EQ(thpool_add_work(pool, job<0>, nullptr), 0);
    EXPECT_EQ(thpool_add_work(pool, job<1>, nullptr), 0);
    EXPECT_EQ(thpool_add_work(pool, job<2>, nullptr), 0);
    ASSERT_TRUE(wait_for(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(started_count(), 2u);  // both workers busy
    EXPECT_EQ(thpool_num_threads_working(pool), 2);
    js.release[1] = 1;
    ASSERT_TRUE(wait_for(3));
    {
        std::lock_guard<std::mutex> g(js.m);
        // Started in the order added.
        EXPECT_EQ(js.started, (std::vector<int>{0, 1, 2}));
    }
    js.release[0] = 1;
    js.release[2] = 1;
    thpool_wait(pool);
    EXPECT_EQ(js.finished.load(), 3);
    EXPECT_EQ(thpool_num_threads_working(pool), 0);
}

TEST(ThreadPool, Arguments)
{
    EXPECT_EQ(thpool_add_work(nullptr, job<0>, nullptr), -1);
    threadpool pool = thpool_init(-3);  // taken as no workers
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thpool_num_threads_alive(pool), 0);
}

}  // namespace
