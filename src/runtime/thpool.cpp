/*
 * Runs jobs on a fixed set of detached worker threads fed by one first-in, first-out queue.
 * thpool_add_work appends a job and posts a binary semaphore; a worker takes the post, pulls the
 * front job, runs it and frees its record. The semaphore holds at most one post, so jobqueue_pull
 * posts again while jobs remain, passing the wake-up on. The worker counts under thcount_lock,
 * together with threads_all_idle, let thpool_init wait for the workers to start, thpool_wait for
 * the work to finish and thpool_destroy for the workers to leave.
 */
#include "runtime/thpool.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>

#include "base/sysexit.h"
#include "base/thread.h"

namespace {

// Binary semaphore: v is 0 or 1.
struct bsem {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // Posts do not add up: two posts before a wait leave 1 and let one waiter through.
    int v;
};

void bsem_init(bsem *b, int value)
{
    pthread_mutex_init(&b->mutex, nullptr);
    pthread_cond_init(&b->cond, nullptr);
    b->v = value ? 1 : 0;
}

void bsem_post(bsem *b)
{
    pthread_mutex_lock(&b->mutex);
    b->v = 1;
    pthread_cond_signal(&b->cond);
    pthread_mutex_unlock(&b->mutex);
}

void bsem_wait(bsem *b)
{
    pthread_mutex_lock(&b->mutex);
    // A wake-up may be spurious, or another worker may have taken the post first, so v is tested
    // again.
    while (b->v != 1)
        pthread_cond_wait(&b->cond, &b->mutex);
    b->v = 0;
    pthread_mutex_unlock(&b->mutex);
}

struct job {
    job *prev;  // the next job towards the rear
    void (*function)(void *arg);
    // Stays the submitter's: the pool frees the job record, never arg.
    void *arg;
};

struct jobqueue {
    pthread_mutex_t rwmutex;
    job *front;
    job *rear;
    bsem *has_jobs;
    // Guarded by rwmutex like front and rear, which are both null when it is 0.
    int len;
};

}  // namespace

struct thread_rec {
    int id;
    pthread_t pthread;
    thpool_ *thpool_p;
};

struct thpool_ {
    thread_rec **threads;
    int thread_count;          // entries of threads
    int num_threads_alive;     // guarded by thcount_lock
    int num_threads_working;   // guarded by thcount_lock
    pthread_mutex_t thcount_lock;
    // Broadcast when a worker starts, when the last busy one finishes and when one leaves, so each
    // waiter must test its own condition again.
    pthread_cond_t threads_all_idle;
    jobqueue queue;
    int keepalive;             // atomic access
};

namespace {

// Pushing A then B onto an empty queue gives front A, A->prev B and rear B; the next pull returns
// A and moves front to B.
void jobqueue_push(jobqueue *q, job *j)
{
    pthread_mutex_lock(&q->rwmutex);
    j->prev = nullptr;
    if (q->len == 0) {
        q->front = j;
        q->rear = j;
    } else {
        q->rear->prev = j;
        q->rear = j;
    }
    q->len++;
    bsem_post(q->has_jobs);
    pthread_mutex_unlock(&q->rwmutex);
}

// Returns null on an empty queue, which a worker can meet: two workers take the posts of two jobs,
// the first pull sees len 2 and posts again, the second empties the queue, and a third worker
// wakes for nothing. The caller frees the job.
job *jobqueue_pull(jobqueue *q)
{
    pthread_mutex_lock(&q->rwmutex);
    job *j = q->front;
    if (q->len == 1) {
        q->front = nullptr;
        q->rear = nullptr;
        q->len = 0;
    } else if (q->len > 1) {
        q->front = j->prev;
        q->len--;
        // More work waits: wake another worker.
        bsem_post(q->has_jobs);
    }
    pthread_mutex_unlock(&q->rwmutex);
    return j;
}

void *thread_do(void *arg)
{
    thread_rec *t = static_cast<thread_rec *>(arg);
    thpool_ *pool = t->thpool_p;

    char name[16];
    // Linux keeps 15 characters plus the terminator; the prefix takes 12, so ids up to 999 fit
    // whole.
    snprintf(name, sizeof(name), "thread-pool-%d", t->id);
    prctl(PR_SET_NAME, name);

    pthread_mutex_lock(&pool->thcount_lock);
    pool->num_threads_alive++;
    pthread_cond_broadcast(&pool->threads_all_idle);
    pthread_mutex_unlock(&pool->thcount_lock);

    for (;;) {
        bsem_wait(pool->queue.has_jobs);
        // Tested after the wait, because thpool_destroy wakes workers with a post that carries no
        // job. Jobs still queued then are not run.
        if (!__atomic_load_n(&pool->keepalive, __ATOMIC_ACQUIRE))
            break;
        // Counted before the pull, so a job is always visible in len or in this count. Counting
        // afterwards would leave a gap in which thpool_wait sees both at 0 and returns too early.
        pthread_mutex_lock(&pool->thcount_lock);
        pool->num_threads_working++;
        pthread_mutex_unlock(&pool->thcount_lock);

        job *j = jobqueue_pull(&pool->queue);
        if (j) {
            // Runs with no pool lock held, so a job may itself add work.
            j->function(j->arg);
            free(j);
        }

        pthread_mutex_lock(&pool->thcount_lock);
        pool->num_threads_working--;
        if (pool->num_threads_working == 0)
            pthread_cond_broadcast(&pool->threads_all_idle);
        pthread_mutex_unlock(&pool->thcount_lock);
    }

    pthread_mutex_lock(&pool->thcount_lock);
    pool->num_threads_alive--;
    // thpool_destroy waits for the last one to leave.
    pthread_cond_broadcast(&pool->threads_all_idle);
    pthread_mutex_unlock(&pool->thcount_lock);
    return nullptr;
}

}  // namespace

threadpool thpool_init(int num_threads)
{
    if (num_threads < 0)
        num_threads = 0;

    thpool_ *pool = static_cast<thpool_ *>(calloc(1, sizeof(thpool_)));
    if (!pool) {
        fprintf(stderr, "thpool_init(): Could not allocate memory for thread pool\n");
        return nullptr;
    }
    pool->keepalive = 1;
    pool->queue.has_jobs = static_cast<bsem *>(calloc(1, sizeof(bsem)));
    if (!pool->queue.has_jobs) {
        fprintf(stderr, "thpool_init(): Could not allocate memory for job queue\n");
        free(pool);
        return nullptr;
    }
    pthread_mutex_init(&pool->queue.rwmutex, nullptr);
    bsem_init(pool->queue.has_jobs, 0);

    // At least one entry, since calloc of zero may return null and would look like a failure.
    pool->threads = static_cast<thread_rec **>(calloc(num_threads ? num_threads : 1,
                                                      sizeof(thread_rec *)));
    if (!pool->threads) {
        fprintf(stderr, "thpool_init(): Could not allocate memory for threads\n");
        free(pool->queue.has_jobs);
        free(pool);
        return nullptr;
    }
    pthread_mutex_init(&pool->thcount_lock, nullptr);
    pthread_cond_init(&pool->threads_all_idle, nullptr);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the workers; num_threads_alive is how thpool_destroy knows they have left.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (int n = 0; n < num_threads; n++) {
        thread_rec *t = static_cast<thread_rec *>(calloc(1, sizeof(thread_rec)));
        if (!t) {
            fprintf(stderr, "thpool_init(): Could not allocate memory for threads\n");
            // Workers already started are waiting for jobs; a pool of
            // fewer workers would silently starve, so give up like a failed
            // thread start.
            sys_exit(255);
        }
        t->id = n;
        t->thpool_p = pool;
        pool->threads[n] = t;
        pool->thread_count = n + 1;
        // A worker that cannot be started ends the process (status 255).
        thread_create(&t->pthread, &attr, thread_do, t);
    }
    pthread_attr_destroy(&attr);

    pthread_mutex_lock(&pool->thcount_lock);
    // Without this wait an early thpool_destroy could find no worker alive and free the pool under
    // threads still starting.
    while (pool->num_threads_alive != num_threads)
        pthread_cond_wait(&pool->threads_all_idle, &pool->thcount_lock);
    pthread_mutex_unlock(&pool->thcount_lock);
    return pool;
}

// 0 means queued, not run. After -1 nothing was queued and arg is still the caller's to release.
int thpool_add_work(threadpool pool, void (*function)(void *), void *arg)
{
    if (!pool || !function)
        return -1;
    job *j = static_cast<job *>(malloc(sizeof(job)));
    if (!j) {
        fprintf(stderr, "thpool_add_work(): Could not allocate memory for new job\n");
        return -1;
    }
    j->function = function;
    j->arg = arg;
    jobqueue_push(&pool->queue, j);
    return 0;
}

// Returns once nothing is queued or running. It must not be called from a job, which counts as
// working itself and would wait forever.
void thpool_wait(threadpool pool)
{
    if (!pool)
        return;
    pthread_mutex_lock(&pool->thcount_lock);
    for (;;) {
        // Lock order is thcount_lock, then rwmutex; code taking them the other way round could
        // deadlock with this.
        pthread_mutex_lock(&pool->queue.rwmutex);
        int len = pool->queue.len;
        pthread_mutex_unlock(&pool->queue.rwmutex);
        if (len == 0 && pool->num_threads_working == 0)
            break;
        pthread_cond_wait(&pool->threads_all_idle, &pool->thcount_lock);
    }
    pthread_mutex_unlock(&pool->thcount_lock);
}

int thpool_num_threads_working(threadpool pool)
{
    if (!pool)
        return 0;
    pthread_mutex_lock(&pool->thcount_lock);
    int n = pool->num_threads_working;
    pthread_mutex_unlock(&pool->thcount_lock);
    return n;
}

int thpool_num_threads_alive(threadpool pool)
{
    if (!pool)
        return 0;
    pthread_mutex_lock(&pool->thcount_lock);
    int n = pool->num_threads_alive;
    pthread_mutex_unlock(&pool->thcount_lock);
    return n;
}

// Lets running jobs finish, however long they take, and discards queued ones. No other thread may
// use the pool from here on, as its memory is freed.
void thpool_destroy(threadpool pool)
{
    if (!pool)
        return;
    __atomic_store_n(&pool->keepalive, 0, __ATOMIC_RELEASE);
    // Each post wakes one waiting worker, which sees keepalive cleared and
    // leaves; post until none is left.
    pthread_mutex_lock(&pool->thcount_lock);
    while (pool->num_threads_alive > 0) {
        pthread_mutex_unlock(&pool->thcount_lock);
        // Posted without thcount_lock, which a leaving worker needs to lower the count.
        bsem_post(pool->queue.has_jobs);
        pthread_mutex_lock(&pool->thcount_lock);
        if (pool->num_threads_alive == 0)
            break;
        struct timespec ts;
        // The condition variable has default attributes, so its deadline is on the realtime clock.
        // The wait is cut to 10 ms so that the loop posts again for workers still left.
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_nsec += 10 * 1000 * 1000;
        // Carries into seconds, as tv_nsec must stay below 1000000000: 995000000 plus 10000000
        // becomes one second more and 5000000.
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&pool->threads_all_idle, &pool->thcount_lock, &ts);
    }
    pthread_mutex_unlock(&pool->thcount_lock);

    // No lock is needed, as the workers are gone. Only the records are freed; their arg pointers
    // are left alone.
    for (job *j = pool->queue.front; j;) {
        job *next = j->prev;
        free(j);
        j = next;
    }
    for (int n = 0; n < pool->thread_count; n++)
        free(pool->threads[n]);
    free(pool->threads);
    pthread_mutex_destroy(&pool->queue.has_jobs->mutex);
    pthread_cond_destroy(&pool->queue.has_jobs->cond);
    free(pool->queue.has_jobs);
    pthread_mutex_destroy(&pool->queue.rwmutex);
    pthread_mutex_destroy(&pool->thcount_lock);
    pthread_cond_destroy(&pool->threads_all_idle);
    free(pool);
}
