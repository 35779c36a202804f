#pragma once
// Queues for handing data between threads or waiting on a descriptor, three
// variants behind one table of operations: a descriptor queue (waits until
// its descriptor is readable), a pipe queue (each posted item is signalled
// through a pipe, whose read end another loop may watch) and a buffer queue
// (a list guarded by a mutex and condition variable).
//
// Only the buffer queue may be posted to and waited on from different
// threads; the other two serve one thread.
#include "base/thread.h"

struct list;
struct queue;

enum queue_type {
    QUEUE_TYPE_FD = 0,
    QUEUE_TYPE_PIPE = 1,
    QUEUE_TYPE_BUF = 2,
};

// Called by queue_wait with the item taken (the descriptor queue passes a
// pointer to its descriptor).
typedef void (*queue_callback)(void *item, void *userdata);

struct queue_ops {
    int (*set_fd)(queue *q, int fd);
    int (*get_fd)(queue *q);
    int (*wait)(queue *q, long *timeout_ms);
    int (*post)(queue *q, void *data);
    int (*size)(queue *q);
    void (*set_limit)(queue *q, int n);
};

struct queue {
    int type;
    unsigned int seq;       // sequence number of the next posted item
    struct list *list;      // queue_node records, oldest first
    const queue_ops *ops;
    queue_callback callback;
    void *userdata;
};

struct queue_node {
    unsigned int seq;
    void *data;
};

struct fd_queue : queue {
    int fd;
};

struct pipe_queue : queue {
    int pipe_fd[2];         // read end, write end
    queue_callback user_callback;
    void *user_userdata;
};

struct buf_queue : queue {
    thread_rendz *rendz;    // guards list and seq; signals posts
    int size_limit;         // stored only; nothing enforces it
    thread_rendz *rlz;      // guards size_limit
};

struct queue_info {
    int type;
    queue *(*create)(void *userdata, queue_callback callback);
    void (*destroy)(queue *q);
};

queue *queue_create(int type, void *userdata, queue_callback callback);
// Items still queued are dropped (their data is the poster's).
void queue_destroy(queue *q);
// 0, or a negative errno (-EINVAL for a null queue or a variant without post).
int queue_post_data(queue *q, void *data);
// Waits for an item (or readiness) at most *timeout_ms milliseconds; a null
// timeout waits forever, except on the buffer queue, where it does not wait.
// 0 when the callback ran, 1 on time-out, -1 on error or without wait. The
// buffer queue stores the milliseconds it waited in *timeout_ms.
int queue_wait(queue *q, long *timeout_ms);
// The oldest item without waiting, or null.
void *queue_retrive(queue *q);
int queue_size(queue *q);
void queue_set_limit(queue *q, int n);
int queue_set_fd(queue *q, int fd);
int queue_get_fd(queue *q);

// A list of queues.
struct queue_head {
    list *queues;
};
queue_head *queue_head_create();
int queue_head_add(queue_head *h, queue *q);
void queue_head_remove(queue_head *h, queue *q);
// Frees the head only; warns when queues remain on it.
void queue_head_destroy(queue_head *h);
