#pragma once
// A lock record carrying its own operations: a recursive POSIX mutex (type 0)
// or a read-write lock (type 1). Allocated with the C library, not the pool.
#include <pthread.h>

struct lock {
    int type;
    pthread_mutex_t mutex;
    pthread_rwlock_t rwlock;
    int (*readlock)(lock *l);
    int (*tryreadlock)(lock *l);
    int (*writelock)(lock *l);
    int (*trywritelock)(lock *l);
    int (*mutexlock)(lock *l);
    int (*trymutexlock)(lock *l);
    int (*unlock)(lock *l);
};

lock *lock_create(int type, int prop);
void lock_destroy(lock *l);
int readlock(lock *l);
int tryreadlock(lock *l);
int writelock(lock *l);
int trywritelock(lock *l);
int mutexlock(lock *l);
int trymutexlock(lock *l);
int unlock(lock *l);

// RAII guard for a lock's mutex side, inside a function.
class lock_guard_t {
public:
    explicit lock_guard_t(lock *l) : l_(l) { mutexlock(l_); }
    ~lock_guard_t() { unlock(l_); }
    lock_guard_t(const lock_guard_t &) = delete;
    lock_guard_t &operator=(const lock_guard_t &) = delete;

private:
    lock *l_;
};
