// Locks: the operation slots of each kind, recursion, and null locks.
#include <gtest/gtest.h>

#include <cerrno>
#include <pthread.h>

#include "base/lock.h"

namespace {

// All seven operations share one signature, so one loop can try each of them with a null lock.
int (*const wrappers[])(lock *) = {readlock,  tryreadlock,  writelock, trywritelock,
                                   mutexlock, trymutexlock, unlock};

TEST(Lock, NullLockGivesMinusOne)
{
    for (auto op : wrappers)
        EXPECT_EQ(op(nullptr), -1);
    lock_destroy(nullptr);
}

// What another thread gets from a try operation while this thread holds l.
struct try_args {
    lock *l;
    int (*op)(lock *);
    int result;
};

// Runs in the second thread. A lock it did get is released here at once, since the thread that
// took it must be the one to unlock it and later checks need it free.
void *try_from_other(void *arg)
{
    try_args *a = static_cast<try_args *>(arg);
    a->result = a->op(a->l);
    if (a->result == 0)
        unlock(a->l);
    return nullptr;
}

int try_elsewhere(lock *l, int (*op)(lock *))
{
    // -100 is no result a case expects, so it would show that the operation never ran. The
    // arguments live on this stack, which is why the join has to come before the return.
    try_args a{l, op, -100};
    pthread_t t;
    pthread_create(&t, nullptr, try_from_other, &a);
    pthread_join(t, nullptr);
    return a.result;
}

TEST(Lock, RecursiveMutexTakenTwiceUnlockedTwice)
{
    lock *l = lock_create(0, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->type, 0);
    EXPECT_EQ(mutexlock(l), 0);
    EXPECT_EQ(mutexlock(l), 0);
    // A third hold, this time by the try call, so three unlocks are needed below. The state is
    // probed from another thread because this one would always succeed.
    EXPECT_EQ(trymutexlock(l), 0);
    EXPECT_EQ(try_elsewhere(l, trymutexlock), EBUSY);
    EXPECT_EQ(unlock(l), 0);
    EXPECT_EQ(unlock(l), 0);
    EXPECT_EQ(try_elsewhere(l, trymutexlock), EBUSY) << "released after two of three unlocks";
    EXPECT_EQ(unlock(l), 0);
    EXPECT_EQ(try_elsewhere(l, trymutexlock), 0);
    lock_destroy(l);
}

struct hold_case {
    const char *name;
    int type;
    int prop;
    int (*hold)(lock *);      // what this thread takes
    int (*other)(lock *);     // what another thread tries meanwhile
    int expected;             // its result
};

// Type 1 makes a read-write lock; 0 and unknown types such as 7 make a mutex. EBUSY is the answer
// of a try operation that finds the lock taken.
const hold_case hold_cases[] = {
    // A mutex serves every slot: reading excludes reading.
    {"MutexReadExcludesRead", 0, 0, readlock, tryreadlock, EBUSY},
    {"MutexWriteExcludesMutex", 0, 0, writelock, trymutexlock, EBUSY},
    {"MutexMutexExcludesWrite", 0, 0, mutexlock, trywritelock, EBUSY},
    {"OtherTypeIsMutex", 7, 0, readlock, tryreadlock, EBUSY},
    // A read-write lock: readers share, writers (the mutex slots too) exclude.
    {"RwReadersShare", 1, 0, readlock, tryreadlock, 0},
    {"RwReadExcludesWrite", 1, 0, readlock, trywritelock, EBUSY},
    {"RwReadExcludesMutex", 1, 0, readlock, trymutexlock, EBUSY},
    {"RwWriteExcludesRead", 1, 0, writelock, tryreadlock, EBUSY},
    {"RwMutexIsWriteSide", 1, 0, mutexlock, tryreadlock, EBUSY},
    {"RwProcessShared", 1, 1, writelock, trywritelock, EBUSY},
};

void PrintTo(const hold_case &c, std::ostream *os) { *os << c.name; }

class LockHold : public ::testing::TestWithParam<hold_case> {};

TEST_P(LockHold, OtherThreadSees)
{
    const hold_case &c = GetParam();
    lock *l = lock_create(c.type, c.prop);
    ASSERT_NE(l, nullptr);
    // The stored type is the kind really made, so a lock asked for as 7 reports 0.
    EXPECT_EQ(l->type, c.type == 1 ? 1 : 0);
    ASSERT_EQ(c.hold(l), 0);
    EXPECT_EQ(try_elsewhere(l, c.other), c.expected);
    EXPECT_EQ(unlock(l), 0);
    // Repeats the same attempt after the unlock: it must now succeed, which shows that the refusal
    // came from the hold and from nothing else.
    EXPECT_EQ(try_elsewhere(l, c.other), 0) << "not released";
    lock_destroy(l);
}

INSTANTIATE_TEST_SUITE_P(Lock, LockHold, ::testing::ValuesIn(hold_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Covers the process-shared setting between threads only; no second process takes part.
TEST(Lock, ProcessSharedMutexWorks)
{
    lock *l = lock_create(0, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(mutexlock(l), 0);
    EXPECT_EQ(try_elsewhere(l, trymutexlock), EBUSY);
    EXPECT_EQ(unlock(l), 0);
    lock_destroy(l);
}

TEST(Lock, GuardReleasesAtScopeEnd)
{
    lock *l = lock_create(0, 0);
    {
        // Construction takes the lock and the closing brace gives it back, so the same attempt
        // fails inside the block and succeeds after it.
        lock_guard_t g(l);
        EXPECT_EQ(try_elsewhere(l, trymutexlock), EBUSY);
    }
    EXPECT_EQ(try_elsewhere(l, trymutexlock), 0);
    lock_destroy(l);
}

} // namespace
