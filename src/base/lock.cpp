/*
 * Puts a mutex and a read-write lock behind one set of calls. lock_create initialises the chosen
 * primitive and fills the record's function pointers, and the public functions at the end only
 * dispatch through them. Results are the pthread codes, 0 on success and an error number
 * otherwise, with -1 for a null lock.
 */
#include "base/lock.h"

#include <cstdlib>

#include "base/log.h"

namespace {

int mutex_lock(lock *l) { return pthread_mutex_lock(&l->mutex); }
int mutex_trylock(lock *l) { return pthread_mutex_trylock(&l->mutex); }
int mutex_unlock(lock *l) { return pthread_mutex_unlock(&l->mutex); }
int rw_rdlock(lock *l) { return pthread_rwlock_rdlock(&l->rwlock); }
int rw_tryrdlock(lock *l) { return pthread_rwlock_tryrdlock(&l->rwlock); }
int rw_wrlock(lock *l) { return pthread_rwlock_wrlock(&l->rwlock); }
int rw_trywrlock(lock *l) { return pthread_rwlock_trywrlock(&l->rwlock); }
int rw_unlock(lock *l) { return pthread_rwlock_unlock(&l->rwlock); }

int _mutex_init(lock *l, int prop)
{
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err)
        return -1;
    // Recursive: the owning thread may lock again, and must unlock as many times as it locked.
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err) {
        log_fatal("pthread_mutexattr_settype failed err[%d]\n", err);
        pthread_mutexattr_destroy(&attr);
        return -1;
    }
    err = pthread_mutexattr_setpshared(&attr, prop == 1 ? PTHREAD_PROCESS_SHARED
                                                        : PTHREAD_PROCESS_PRIVATE);
    if (err) {
        log_fatal("pthread_mutexattr_setpshared failed err[%d]\n", err);
        pthread_mutexattr_destroy(&attr);
        return -1;
    }
    err = pthread_mutex_init(&l->mutex, &attr);
    // The attributes are needed only during initialisation, so they go before the result is
    // checked.
    pthread_mutexattr_destroy(&attr);
    if (err)
        return -1;
    // On a mutex, read locking is exclusive too: two readers never hold it together.
    l->readlock = mutex_lock;
    l->writelock = mutex_lock;
    l->mutexlock = mutex_lock;
    l->tryreadlock = mutex_trylock;
    l->trywritelock = mutex_trylock;
    l->trymutexlock = mutex_trylock;
    l->unlock = mutex_unlock;
    return 0;
}

int _rwlock_init(lock *l, int prop)
{
    pthread_rwlockattr_t attr;
    int err = pthread_rwlockattr_init(&attr);
    if (err)
        return -1;
    err = pthread_rwlockattr_setpshared(&attr, prop == 1 ? PTHREAD_PROCESS_SHARED
                                                         : PTHREAD_PROCESS_PRIVATE);
    if (err) {
        log_fatal("pthread_rwlockattr_setpshared failed err[%d]\n", err);
        pthread_rwlockattr_destroy(&attr);
        return -1;
    }
    err = pthread_rwlock_init(&l->rwlock, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (err) {
        log_fatal("pthread_rwlock_init failed\n");
        return -1;
    }
    l->readlock = rw_rdlock;
    l->tryreadlock = rw_tryrdlock;
    l->writelock = rw_wrlock;
    l->trywritelock = rw_trywrlock;
    // The mutex calls take the write side here. Unlike the mutex kind, this cannot be nested by
    // one thread, so a lock_guard_t inside another on the same lock may deadlock.
    l->mutexlock = rw_wrlock;
    l->trymutexlock = rw_trywrlock;
    l->unlock = rw_unlock;
    return 0;
}

} // namespace

lock *lock_create(int type, int prop)
{
    // Locks guard the pool itself, so they come from the C library.
    lock *l = static_cast<lock *>(calloc(1, sizeof(lock)));
    if (!l)
        return nullptr;
    // Any type but 1 is stored as 0, so lock_destroy picks the same primitive that was
    // initialised.
    l->type = type == 1 ? 1 : 0;
    if (l->type == 1) {
        if (_rwlock_init(l, prop) != 0) {
            log_error("_rwlock_init failed\n");
            // The primitive was never initialised, so only the memory is released.
            free(l);
            return nullptr;
        }
    } else if (_mutex_init(l, prop) != 0) {
        log_error("_mutex_init failed\n");
        free(l);
        return nullptr;
    }
    return l;
}

// Nobody may hold or wait for the lock at this point, since POSIX leaves destroying a lock in use
// undefined.
void lock_destroy(lock *l)
{
    if (!l)
        return;
    if (l->type == 1)
        pthread_rwlock_destroy(&l->rwlock);
    else
        pthread_mutex_destroy(&l->mutex);
    free(l);
}

int readlock(lock *l) { return l ? l->readlock(l) : -1; }
// A try call that finds the lock taken returns EBUSY, so any nonzero result means it was not
// acquired.
int tryreadlock(lock *l) { return l ? l->tryreadlock(l) : -1; }
int writelock(lock *l) { return l ? l->writelock(l) : -1; }
int trywritelock(lock *l) { return l ? l->trywritelock(l) : -1; }
int mutexlock(lock *l) { return l ? l->mutexlock(l) : -1; }
int trymutexlock(lock *l) { return l ? l->trymutexlock(l) : -1; }
int unlock(lock *l) { return l ? l->unlock(l) : -1; }
