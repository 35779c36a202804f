// The thread pool: jobs start in the order added, each on whichever worker
// is free.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/thpool.h"
#include "support_rt.h"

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
        // The first two, taken by the two workers at once, in either order;
        // the third only once a worker was free.
        ASSERT_EQ(js.started.size(), 3u);
        EXPECT_EQ(std::min(js.started[0], js.started[1]), 0);
        EXPECT_EQ(std::max(js.started[0], js.started[1]), 1);
        EXPECT_EQ(js.started[2], 2);
    }
    js.release[0] = 1;
    js.release[2] = 1;
    thpool_wait(pool);
    EXPECT_EQ(js.finished.load(), 3);
    EXPECT_EQ(thpool_num_threads_working(pool), 0);
    thpool_destroy(pool);
}

TEST(ThreadPool, Arguments)
{
    EXPECT_EQ(thpool_add_work(nullptr, job<0>, nullptr), -1);
    threadpool pool = thpool_init(-3);  // taken as no workers
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thpool_num_threads_alive(pool), 0);
    thpool_destroy(pool);
    thpool_destroy(nullptr);
}

int pool_threads_running()
{
    int n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream f(e.path() / "comm");
        std::string comm;
        std::getline(f, comm);
        n += comm.rfind("thread-pool-", 0) == 0;
    }
    return n;
}

std::atomic<int> slow_done{0};
std::atomic<int> dropped_ran{0};

void slow_job(void *)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    slow_done++;
}

void dropped_job(void *)
{
    dropped_ran++;
}

// Destroy ends every worker and releases the pool: a job that runs finishes
// first, queued jobs are dropped. Under the sanitizers a worker that touched
// the pool after its release would show here.
TEST(ThreadPool, DestroyEndsTheWorkers)
{
    struct row {
        const char *name;
        int workers;
        bool busy;
    } rows[] = {{"no workers", 0, false}, {"idle", 3, false}, {"one job running", 1, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        slow_done = 0;
        dropped_ran = 0;
        threadpool pool = thpool_init(r.workers);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(pool_threads_running(), r.workers);
        if (r.busy) {
            ASSERT_EQ(thpool_add_work(pool, slow_job, nullptr), 0);
            ASSERT_TRUE(rt_wait_until([&]() { return thpool_num_threads_working(pool) == 1; }, 30));
            for (int i = 0; i < 3; i++)
                ASSERT_EQ(thpool_add_work(pool, dropped_job, nullptr), 0);
        }
        thpool_destroy(pool);
        EXPECT_EQ(slow_done.load(), r.busy ? 1 : 0);
        EXPECT_EQ(dropped_ran.load(), 0);
        EXPECT_TRUE(rt_wait_until([]() { return pool_threads_running() == 0; }, 30));
    }
}

}  // namespace
