/*
 * Wraps POSIX thread calls and pairs a recursive mutex with a condition variable in one rendezvous
 * object. A waiter locks it, tests its own condition and sleeps, which gives up the mutex and
 * takes it back before returning; the waking side changes the shared state under the same lock,
 * then wakes. Failure to start a thread or to read the clock ends the process, while other errors
 * come back as return codes, with -1 for a null rendezvous.
 */
#include "base/thread.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "base/sysbuf.h"
#include "base/sysexit.h"

int thread_create(thread_id *tid, const pthread_attr_t *attr, void *(*func)(void *), void *arg)
{
    int err = pthread_create(tid, attr, func, arg);
    // pthread calls return the error number and leave errno alone, so the text comes from err.
    if (err != 0) {
        log_error("thread_create failed: %s", strerror(err));
        sys_exit(255);
    }
    return 0;
}

void thread_exit(void *ret)
{
    pthread_exit(ret);
}

int thread_detach()
{
    return pthread_detach(pthread_self());
}

int thread_join(thread_id tid, void **ret)
{
    return pthread_join(tid, ret);
}

int thread_cancel(thread_id tid)
{
    return pthread_cancel(tid);
}

int thread_kill(thread_id tid, int sig)
{
    return pthread_kill(tid, sig);
}

thread_rendz *thread_rendz_create()
{
    thread_rendz *r = static_cast<thread_rendz *>(sysbuf_getz(sizeof(thread_rendz)));
    if (thread_rendz_init(r) != 0) {
        sysbuf_put(r);
        return nullptr;
    }
    return r;
}

int thread_rendz_init(thread_rendz *r)
{
    if (!r)
        return -1;
    pthread_mutexattr_t mattr;
    pthread_mutexattr_init(&mattr);
    pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_RECURSIVE);
    int err = pthread_mutex_init(&r->mutex, &mattr);
    pthread_mutexattr_destroy(&mattr);
    if (err)
        return -err;
    // Timed sleeps count on the monotonic clock: the box sets its wall clock
    // (time synchronisation), which must neither cut nor stretch a wait.
    pthread_condattr_t cattr;
    pthread_condattr_init(&cattr);
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    // If this fails, the mutex made above is destroyed again, so a failed init leaves nothing to
    // release. The error comes back negated.
    err = pthread_cond_init(&r->cond, &cattr);
    pthread_condattr_destroy(&cattr);
    if (err) {
        pthread_mutex_destroy(&r->mutex);
        return -err;
    }
    return 0;
}

int thread_rendz_release(thread_rendz *r)
{
    if (!r)
        return -1;
    pthread_cond_destroy(&r->cond);
    pthread_mutex_destroy(&r->mutex);
    return 0;
}

// Only for objects from thread_rendz_create, since the buffer goes back to the pool. No thread may
// still hold the lock or sleep on it.
void thread_rendz_destroy(thread_rendz *r)
{
    if (!r)
        return;
    thread_rendz_release(r);
    sysbuf_put(r);
}

int thread_rendz_lock(thread_rendz *r)
{
    return r ? pthread_mutex_lock(&r->mutex) : -1;
}

int thread_rendz_trylock(thread_rendz *r)
{
    return r ? pthread_mutex_trylock(&r->mutex) : -1;
}

int thread_rendz_unlock(thread_rendz *r)
{
    return r ? pthread_mutex_unlock(&r->mutex) : -1;
}

// The wait gives up one level of the recursive mutex, so hold it exactly once. It can also return
// without a wakeup: retest the condition in a loop.
int thread_rendz_sleep(thread_rendz *r)
{
    return r ? pthread_cond_wait(&r->cond, &r->mutex) : -1;
}

int thread_tsleep(thread_rendz *r, long msec)
{
    if (!r)
        return -1;
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        log_error("gettimeofday failed: %s", strerror(errno));
        sys_exit(255);
    }
    if (msec < 0)
        msec = 0;
    ts.tv_sec += msec / 1000;
    ts.tv_nsec += (msec % 1000) * 1000000L;
    // The nanoseconds must stay below one second or the wait is refused. At 10.7 s with msec 1500
    // the sums are 11 s and 1200000000 ns, carried to 12 s and 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&r->cond, &r->mutex, &ts);
}

int thread_rendz_wakeup(thread_rendz *r)
{
    return r ? pthread_cond_signal(&r->cond) : -1;
}

int thread_rendz_wakeup_all(thread_rendz *r)
{
    return r ? pthread_cond_broadcast(&r->cond) : -1;
}
