#pragma once
// Thread start that ends the process (status 255) when a thread cannot be
// created, thin wrappers, and the rendezvous (condition variable + recursive
// mutex) with its timed sleep.
#include <pthread.h>

typedef pthread_t thread_id;

int thread_create(thread_id *tid, const pthread_attr_t *attr, void *(*func)(void *), void *arg);
void thread_exit(void *ret);
int thread_detach();
int thread_join(thread_id tid, void **ret);
int thread_cancel(thread_id tid);
int thread_kill(thread_id tid, int sig);

struct thread_rendz {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
};

thread_rendz *thread_rendz_create();
int thread_rendz_init(thread_rendz *r);
int thread_rendz_release(thread_rendz *r);   // destroys the POSIX objects
void thread_rendz_destroy(thread_rendz *r);  // release and free
int thread_rendz_lock(thread_rendz *r);
int thread_rendz_trylock(thread_rendz *r);
int thread_rendz_unlock(thread_rendz *r);
int thread_rendz_sleep(thread_rendz *r);     // wait; caller holds the lock
// Wait at most msec milliseconds from now; caller holds the lock. Returns 0
// when woken, ETIMEDOUT on time-out.
int thread_tsleep(thread_rendz *r, long msec);
int thread_rendz_wakeup(thread_rendz *r);
int thread_rendz_wakeup_all(thread_rendz *r);
