// Queues: the three variants' waits, posts and time-outs, the operations a
// variant lacks, and hand-over between threads on the buffer queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/queue.h"

namespace {

// Drives the queues through queue_wait, whose result is 0 when something was handed to the
// callback given at creation, 1 on a time-out and -1 on an error. The callbacks note what they
// receive in a structure that the test reads once the wait returns, so it must outlive the queue's
// use. A parameterised test pins down which operations each variant supports, and the tests after
// it cover waiting, order and signals per variant. The threaded tests use the buffer queue and
// join their posters before checking results or destroying it.
struct seen {
    std::vector<void *> items;
};

void record(void *item, void *userdata) { static_cast<seen *>(userdata)->items.push_back(item); }

// Makes a recognisable pointer out of a number; it is never dereferenced. Tests that call
// queue_retrive number their items from 1, since item(0) is null and would look like an empty
// queue.
void *item(long n) { return reinterpret_cast<void *>(n); }

// What every variant answers for each entry point.
struct variant_case {
    int type;
    int post;           // queue_post_data result
    int set_fd;         // queue_set_fd(q, 5) result
    bool get_fd_valid;  // queue_get_fd gives a descriptor
};

class QueueVariant : public ::testing::TestWithParam<variant_case> {};

TEST_P(QueueVariant, OperationsItLacks)
{
    const variant_case &c = GetParam();
    seen s;
    queue *q = queue_create(c.type, &s, record);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->type, c.type);
    if (c.post == 0) {
        EXPECT_EQ(queue_post_data(q, item(1)), 0);
        // The sequence number counts posts, and the hand-over test relies on the same count for
        // many threads.
        EXPECT_EQ(q->seq, 1u);
        EXPECT_EQ(queue_retrive(q), item(1));
    } else {
        EXPECT_EQ(queue_post_data(q, item(1)), c.post);
    }
    // Holds on both paths: the item was taken above, or the post was refused and left nothing
    // behind.
    EXPECT_EQ(queue_retrive(q), nullptr);
    // Nothing waits on descriptor 5 here, so it need not be open.
    EXPECT_EQ(queue_set_fd(q, 5), c.set_fd);
    // Must come after queue_set_fd, as the descriptor queue has only the number it was just given
    // to report.
    EXPECT_EQ(queue_get_fd(q) >= 0, c.get_fd_valid);
    queue_set_limit(q, 10);
    EXPECT_EQ(queue_size(q), 0);
    queue_destroy(q);
}

// The descriptor queue takes a descriptor but no items; the other two take items but no
// descriptor, and of those only the pipe queue has one to show.
INSTANTIATE_TEST_SUITE_P(Types, QueueVariant,
                         ::testing::Values(variant_case{QUEUE_TYPE_FD, -EINVAL, 0, true},
                                           variant_case{QUEUE_TYPE_PIPE, 0, -1, true},
                                           variant_case{QUEUE_TYPE_BUF, 0, -1, false}));

TEST(Queue, NullAndUnknownQueues)
{
    // Types outside the known range, on either side, give no queue.
    EXPECT_EQ(queue_create(3, nullptr, nullptr), nullptr);
    EXPECT_EQ(queue_create(-1, nullptr, nullptr), nullptr);
    EXPECT_EQ(queue_post_data(nullptr, item(1)), -EINVAL);
    long t = 10;
    EXPECT_EQ(queue_wait(nullptr, &t), -1);
    EXPECT_EQ(queue_retrive(nullptr), nullptr);
    EXPECT_EQ(queue_size(nullptr), 0);
    EXPECT_EQ(queue_get_fd(nullptr), -1);
    queue_destroy(nullptr);
}

TEST(Queue, DescriptorQueueWaitsForReadability)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    seen s;
    queue *q = queue_create(QUEUE_TYPE_FD, &s, record);
    ASSERT_EQ(queue_set_fd(q, p[0]), 0);
    long t = 20;
    EXPECT_EQ(queue_wait(q, &t), 1);
    EXPECT_TRUE(s.items.empty());
    ASSERT_EQ(write(p[1], "x", 1), 1);
    t = 1000;
    EXPECT_EQ(queue_wait(q, &t), 0);
    ASSERT_EQ(s.items.size(), 1u);
    // For this variant the callback gets a pointer to the descriptor, not a posted item. Nobody
    // reads the byte, so the descriptor stays ready and the wait without a time-out below returns
    // at once.
    EXPECT_EQ(*static_cast<int *>(s.items[0]), p[0]);
    // A null time-out waits until the descriptor is ready.
    EXPECT_EQ(queue_wait(q, nullptr), 0);
    close(p[0]);
    close(p[1]);
    // A descriptor that is not open is an error, not a hang.
    t = 1000;
    EXPECT_EQ(queue_wait(q, &t), -1);
    queue_set_fd(q, -1);
    EXPECT_EQ(queue_wait(q, &t), -1);
    queue_destroy(q);
}

TEST(Queue, PipeQueueSignalsEachItemInOrder)
{
    seen s;
    queue *q = queue_create(QUEUE_TYPE_PIPE, &s, record);
    ASSERT_NE(q, nullptr);
    for (long i = 1; i <= 3; i++)
        ASSERT_EQ(queue_post_data(q, item(i)), 0);
    long t = 100;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(queue_wait(q, &t), 0);
    EXPECT_EQ(s.items, (std::vector<void *>{item(1), item(2), item(3)}));
    // Three posts gave exactly three signals; a fourth wait finds none and times out.
    EXPECT_EQ(queue_wait(q, &t), 1);
    // An item taken without waiting takes its signal along: the next wait
    // neither hands out a stale item nor blocks on one that is gone.
    ASSERT_EQ(queue_post_data(q, item(4)), 0);
    ASSERT_EQ(queue_post_data(q, item(5)), 0);
    EXPECT_EQ(queue_retrive(q), item(4));
    EXPECT_EQ(queue_wait(q, &t), 0);
    EXPECT_EQ(s.items.back(), item(5));
    EXPECT_EQ(queue_wait(q, &t), 1);
    // Items left at destroy are dropped without harm.
    ASSERT_EQ(queue_post_data(q, item(6)), 0);
    queue_destroy(q);
}

TEST(Queue, PipeReadEndServesAnotherWaiter)
{
    seen s;
    queue *q = queue_create(QUEUE_TYPE_PIPE, &s, record);
    int fd = queue_get_fd(q);
    ASSERT_GT(fd, 0);
    // Has no callback, so a ready descriptor must show in the result of queue_wait alone. It
    // watches the pipe queue's own descriptor, as an outside poll loop would.
    queue *watcher = queue_create(QUEUE_TYPE_FD, nullptr, nullptr);
    queue_set_fd(watcher, fd);
    long t = 20;
    EXPECT_EQ(queue_wait(watcher, &t), 1);
    ASSERT_EQ(queue_post_data(q, item(9)), 0);
    t = 30000;
    EXPECT_EQ(queue_wait(watcher, &t), 0);
    queue_destroy(watcher);
    queue_destroy(q);
}

TEST(Queue, BufferQueueTimesOutWithElapsedTime)
{
    seen s;
    queue *q = queue_create(QUEUE_TYPE_BUF, &s, record);
    long t = 50;
    EXPECT_EQ(queue_wait(q, &t), 1);
    // On return the variable holds the time waited instead of the limit, so it has to be set again
    // before each further wait.
    EXPECT_GE(t, 50);
    EXPECT_LT(t, 30000);  // the time waited, not a stray value
    // A null time-out does not wait at all.
    EXPECT_EQ(queue_wait(q, nullptr), 1);
    ASSERT_EQ(queue_post_data(q, item(7)), 0);
    EXPECT_EQ(queue_size(q), 1);
    t = 30000;
    // The item is already there, so the wait returns without using up its limit.
    EXPECT_EQ(queue_wait(q, &t), 0);
    EXPECT_LT(t, 30000);
    EXPECT_EQ(s.items, std::vector<void *>{item(7)});
    EXPECT_EQ(queue_size(q), 0);
    queue_destroy(q);
}

struct counted {
    std::atomic<int> calls{0};
    std::vector<int> hits;
};

void count_item(void *it, void *userdata)
{
    auto *c = static_cast<counted *>(userdata);
    // The item's number is the index here, with no range check, so hits must have a slot for each
    // item before the first wait.
    c->hits[reinterpret_cast<long>(it)]++;
    c->calls++;
}

// Producers on other threads; one consumer waits and gets every item once.
TEST(Queue, BufferQueueHandsEveryItemOverOnce)
{
    constexpr int producers = 4, per = 500;
    counted c;
    c.hits.assign(producers * per, 0);
    queue *q = queue_create(QUEUE_TYPE_BUF, &c, count_item);
    std::vector<std::thread> th;
    for (int p = 0; p < producers; p++)
        th.emplace_back([q, p] {
            for (int i = 0; i < per; i++) {
                // Each producer has a range of its own, for example p = 2 and i = 7 give 1007, so
                // a lost or doubled item can be told by its number. The very first item is a null
                // pointer, which must be handed over like the others.
                ASSERT_EQ(queue_post_data(q, item(p * per + i)), 0);
                if (i % 100 == 0)
                    std::this_thread::yield();
            }
        });
    int got = 0, timeouts = 0;
    // Gives up after 600 waits without an item, about a minute at 100 ms each, so a lost item
    // fails the test instead of hanging it.
    while (got < producers * per && timeouts < 600) {
        long t = 100;
        int r = queue_wait(q, &t);
        if (r == 0)
            got++;
        else
            timeouts++;
    }
    for (auto &t : th)
        t.join();
    EXPECT_EQ(got, producers * per);
    for (int i = 0; i < producers * per; i++)
        ASSERT_EQ(c.hits[i], 1) << i;
    // All 2000 posts from four threads must be counted, with none lost to a race.
    EXPECT_EQ(q->seq, (unsigned)(producers * per));
    queue_destroy(q);
}

TEST(Queue, WaiterWakesWhenAnotherThreadPosts)
{
    seen s;
    queue *q = queue_create(QUEUE_TYPE_BUF, &s, record);
    std::thread poster([q] {
        // Gives the main thread time to block in queue_wait first, so that the post has a waiter
        // to wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        queue_post_data(q, item(3));
    });
    long t = 60000;
    EXPECT_EQ(queue_wait(q, &t), 0);
    EXPECT_LT(t, 60000);    // woken by the post, not by the time-out
    // The poster uses q, so it must have finished before the queue is destroyed.
    poster.join();
    EXPECT_EQ(s.items, std::vector<void *>{item(3)});
    queue_destroy(q);
}

TEST(Queue, HeadListsQueues)
{
    queue_head *h = queue_head_create();
    ASSERT_NE(h, nullptr);
    queue *a = queue_create(QUEUE_TYPE_BUF, nullptr, nullptr);
    queue *b = queue_create(QUEUE_TYPE_PIPE, nullptr, nullptr);
    EXPECT_EQ(queue_head_add(h, a), 0);
    EXPECT_EQ(queue_head_add(h, b), 0);
    EXPECT_EQ(queue_head_add(h, nullptr), -EINVAL);
    // Both queues leave the list before the head goes, and they are still destroyed one by one
    // afterwards: removal only unlinks them.
    queue_head_remove(h, a);
    queue_head_remove(h, b);
    queue_head_destroy(h);
    queue_destroy(a);
    queue_destroy(b);
}

} // namespace
