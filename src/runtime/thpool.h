#pragma once
// A small pool of worker threads for blocking jobs (TCP connect, downloads,
// interface restarts, package checks), so that no loop thread blocks on them.
// The pool and its jobs use the C library's allocator, not the memory pool.
// A worker that cannot be started ends the process with status 255.

struct thpool_;
typedef thpool_ *threadpool;

// Starts num_threads workers (below 0 taken as 0) and waits until all of them
// run. None when the pool cannot be allocated.
threadpool thpool_init(int num_threads);

// Queues function(arg); jobs start in the order they were added, each on
// whichever worker is free. 0, or -1 when the job cannot be allocated.
int thpool_add_work(threadpool pool, void (*function)(void *), void *arg);

// Waits until the queue is empty and no worker is busy.
void thpool_wait(threadpool pool);

// Workers busy with a job right now.
int thpool_num_threads_working(threadpool pool);

// Workers started and still running.
int thpool_num_threads_alive(threadpool pool);

// Ends the workers (a job running finishes first; jobs still queued are
// dropped without running), waits for them and releases the pool. The
// framework's pool lives until the process ends; this is for pools of its own.
void thpool_destroy(threadpool pool);
