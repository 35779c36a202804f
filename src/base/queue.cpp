// Queues: descriptor, pipe and buffer variants behind one table.
#include "base/queue.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "base/list.h"
#include "base/log.h"
#include "base/sysbuf.h"
#include "base/utils.h"

namespace {

// Wraps data in a node numbered from q->seq and appends it. On failure the node is freed and data
// stays with the poster, though a failed append has used up its number.
int list_push(queue *q, void *data)
{
    auto *n = static_cast<queue_node *>(sysbuf_get(sizeof(queue_node)));
    if (!n)
        return -ENOMEM;
    n->seq = q->seq++;
    n->data = data;
    if (list_append(q->list, n) != 0) {
        sysbuf_put(n);
        return -ENOMEM;
    }
    return 0;
}

// Frees the node and hands back its data. Null means an empty list or a posted null pointer;
// callers that must tell them apart check list_size first.
void *list_pop(queue *q)
{
    auto *n = static_cast<queue_node *>(list_retrieve(q->list, 1));
    if (!n)
        return nullptr;
    void *data = n->data;
    sysbuf_put(n);
    return data;
}

// Frees the nodes but not the data they point to, then clears q->list so that a second call does
// nothing.
void drop_items(queue *q)
{
    if (!q->list)
        return;
    if (list_size(q->list) > 0)
        log_warning("data left in queue.");
    while (list_size(q->list) > 0)
        list_pop(q);
    list_destroy(q->list);
    q->list = nullptr;
}

// A zeroed queue record of type T with its item list and operations; null
// (logged) when out of memory.
template <typename T>
T *new_queue(int type, const queue_ops *ops, void *userdata, queue_callback callback)
{
    // No constructor runs on this zeroed memory, so T must be a plain struct derived from queue.
    // The zeroes count: seq starts at 0, and pointers such as rendz are null until set.
    auto *q = static_cast<T *>(sysbuf_getz(sizeof(T)));
    if (!q || !(q->list = list_create())) {
        log_error("out of memory.");
        sysbuf_put(q);
        return nullptr;
    }
    q->type = type;
    q->ops = ops;
    q->callback = callback;
    q->userdata = userdata;
    return q;
}

// Waits until fd is readable: 0 ready, 1 time-out, -1 failure. A null
// timeout waits forever.
int wait_readable(int fd, const long *timeout_ms)
{
    // A fixed deadline keeps signals from stretching the wait: with 1000 ms asked and an
    // interruption after 400, the next select gets 600.
    long deadline = timeout_ms ? time_get_msec_since_boot() + *timeout_ms : 0;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        // FD_SET outside 0 to FD_SETSIZE - 1 would write beyond rd. A descriptor queue that has
        // not been given its descriptor yet holds -1 and also fails here.
        if (fd < 0 || fd >= FD_SETSIZE) {
            log_warning("select on fd[%d] failed.[%s]", fd, strerror(EBADF));
            return -1;
        }
        FD_SET(fd, &rd);
        struct timeval tv, *tvp = nullptr;
        if (timeout_ms) {
            long left = deadline - time_get_msec_since_boot();
            if (left < 0)
                left = 0;
            // For example, 1500 ms becomes 1 s and 500000 us.
            tv.tv_sec = left / 1000;
            tv.tv_usec = (left % 1000) * 1000;
            tvp = &tv;
        }
        int r = select(fd + 1, &rd, nullptr, nullptr, tvp);
        if (r > 0)
            return 0;
        if (r == 0)
            return 1;
        if (errno == EINTR)
            continue;
        log_warning("select on fd[%d] failed.[%s]", fd, strerror(errno));
        return -1;
    }
}

// ---------------------------------------------------------- descriptor

int fd_set_fd(queue *q, int fd)
{
    static_cast<fd_queue *>(q)->fd = fd;
    return 0;
}

int fd_get_fd(queue *q) { return static_cast<fd_queue *>(q)->fd; }

// Readiness is reported, not consumed: unless the callback reads the descriptor, the next wait
// returns at once. The callback gets the address of the queue's own fd field.
int fd_wait(queue *q, long *timeout_ms)
{
    auto *fq = static_cast<fd_queue *>(q);
    int r = wait_readable(fq->fd, timeout_ms);
    if (r != 0)
        return r;
    if (q->callback)
        q->callback(&fq->fd, q->userdata);
    return 0;
}

// The slots are set_fd, get_fd, wait, post, size and set_limit. For a null slot the public wrapper
// returns an error or default value, or does nothing.
const queue_ops fd_ops = {fd_set_fd, fd_get_fd, fd_wait, nullptr, nullptr, nullptr};

queue *fd_create(void *userdata, queue_callback callback)
{
    auto *q = new_queue<fd_queue>(QUEUE_TYPE_FD, &fd_ops, userdata, callback);
    if (q)
        q->fd = -1;
    return q;
}

// The descriptor itself stays open, since it was handed in from outside through fd_set_fd.
void fd_destroy(queue *q)
{
    drop_items(q);
    sysbuf_put(q);
}

// ---------------------------------------------------------------- pipe

int pipe_get_fd(queue *q) { return static_cast<pipe_queue *>(q)->pipe_fd[0]; }

int pipe_post(queue *q, void *data)
{
    auto *pq = static_cast<pipe_queue *>(q);
    // Copied before list_push advances it, so the signal carries the same number as the node.
    unsigned int seq = q->seq;
    // The item is listed before its signal is written, so whoever sees the signal finds the item.
    int r = list_push(q, data);
    if (r != 0)
        return r;
    ssize_t n;
    do
        n = write(pq->pipe_fd[1], &seq, sizeof(seq));
    while (n < 0 && errno == EINTR);
    if (n != sizeof(seq)) {
        int err = n < 0 ? errno : EIO;
        log_error("write failed with error [%s]", strerror(err));
        // Without its signal the item would never be waited for.
        sysbuf_put(list_node_remove(q->list, q->list->tail));
        return -err;
    }
    return 0;
}

// Reads one item's 4-byte signal: 0, 1 when none is there (non-blocking
// read end), -1 on failure.
int pipe_take_signal(pipe_queue *pq)
{
    unsigned int seq;
    ssize_t n;
    do
        n = read(pq->pipe_fd[0], &seq, sizeof(seq));
    while (n < 0 && errno == EINTR);
    // Only the arrival of the four bytes counts; their value is not compared with the node's seq.
    if (n == sizeof(seq))
        return 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 1;
    log_error("read failed [%s]", n < 0 ? strerror(errno) : "short read");
    return -1;
}

// Delivers one item per call. Rounds that yield no item go back to waiting against the same
// deadline, so they do not lengthen the time-out.
int pipe_wait(queue *q, long *timeout_ms)
{
    auto *pq = static_cast<pipe_queue *>(q);
    long deadline = timeout_ms ? time_get_msec_since_boot() + *timeout_ms : 0;
    for (;;) {
        long left = timeout_ms ? deadline - time_get_msec_since_boot() : 0;
        if (left < 0)
            left = 0;
        // wait_readable makes a new deadline from what it is given, so it must get the remainder
        // and not the original time-out.
        int r = wait_readable(pq->pipe_fd[0], timeout_ms ? &left : nullptr);
        if (r != 0)
            return r;
        r = pipe_take_signal(pq);
        if (r < 0)
            return -1;
        if (r > 0)
            continue;   // another reader of the read end took it
        if (list_size(q->list) == 0)
            continue;   // signal of an item already retrieved
        void *item = list_pop(q);
        if (pq->user_callback)
            pq->user_callback(item, pq->user_userdata);
        return 0;
    }
}

const queue_ops pipe_ops = {nullptr, pipe_get_fd, pipe_wait, pipe_post, nullptr, nullptr};

void close_fd(int fd)
{
    if (fd < 1) {
        log_warning("trying to close file desciptor 0");
        return;
    }
    close(fd);
}

queue *pipe_create(void *userdata, queue_callback callback)
{
    auto *q = new_queue<pipe_queue>(QUEUE_TYPE_PIPE, &pipe_ops, userdata, callback);
    if (!q)
        return nullptr;
    if (pipe2(q->pipe_fd, O_CLOEXEC) != 0) {
        log_error("failed to create pipe.");
        // pipe_destroy would not do here, because pipe_fd holds no open descriptors yet.
        list_destroy(q->list);
        sysbuf_put(q);
        return nullptr;
    }
    // The read end never blocks a reader that select has let through.
    fcntl(q->pipe_fd[0], F_SETFL, fcntl(q->pipe_fd[0], F_GETFL) | O_NONBLOCK);
    q->user_callback = callback;
    q->user_userdata = userdata;
    return q;
}

void pipe_destroy(queue *q)
{
    auto *pq = static_cast<pipe_queue *>(q);
    drop_items(q);
    close_fd(pq->pipe_fd[0]);
    close_fd(pq->pipe_fd[1]);
    sysbuf_put(q);
}

// -------------------------------------------------------------- buffer

int buf_post(queue *q, void *data)
{
    auto *bq = static_cast<buf_queue *>(q);
    // Push and wake-up happen under one lock, so a waiter that found the list empty cannot miss
    // the item between its check and its sleep.
    thread_rendz_lock(bq->rendz);
    int r = list_push(q, data);
    if (r == 0)
        thread_rendz_wakeup(bq->rendz);
    thread_rendz_unlock(bq->rendz);
    return r;
}

// Sleeps until an item comes or the time, counted from start, is up. With *timeout_ms = 500 and
// 120 ms gone, the next sleep gets 380. A null timeout makes left 0, so an empty list returns 1 at
// once.
int buf_wait(queue *q, long *timeout_ms)
{
    auto *bq = static_cast<buf_queue *>(q);
    long start = time_get_msec_since_boot();
    thread_rendz_lock(bq->rendz);
    while (list_size(q->list) == 0) {
        long left = timeout_ms ? *timeout_ms - (time_get_msec_since_boot() - start) : 0;
        if (left <= 0) {
            thread_rendz_unlock(bq->rendz);
            if (timeout_ms)
                *timeout_ms = time_get_msec_since_boot() - start;
            return 1;
        }
        // A wake-up proves nothing by itself, as another waiter may have taken the item, so the
        // loop looks at the list again whatever r is.
        int r = thread_tsleep(bq->rendz, left);
        if (r != 0 && r != ETIMEDOUT)
            log_warning("thread tsleep failed %d[%s]", r, strerror(r));
    }
    void *item = list_pop(q);
    // The lock is released before the callback, which may therefore post to this queue or run long
    // without holding up other threads.
    thread_rendz_unlock(bq->rendz);
    if (q->callback)
        q->callback(item, q->userdata);
    if (timeout_ms)
        *timeout_ms = time_get_msec_since_boot() - start;
    return 0;
}

int buf_size(queue *q)
{
    auto *bq = static_cast<buf_queue *>(q);
    thread_rendz_lock(bq->rendz);
    int n = list_size(q->list);
    thread_rendz_unlock(bq->rendz);
    return n;
}

void buf_set_limit(queue *q, int n)
{
    auto *bq = static_cast<buf_queue *>(q);
    thread_rendz_lock(bq->rlz);
    bq->size_limit = n;
    thread_rendz_unlock(bq->rlz);
}

const queue_ops buf_ops = {nullptr, nullptr, buf_wait, buf_post, buf_size, buf_set_limit};

// Also cleans up after a half-finished buf_create, hence the null tests. No thread may still be
// waiting or posting, since the lock goes away with the record.
void buf_destroy(queue *q)
{
    auto *bq = static_cast<buf_queue *>(q);
    drop_items(q);
    if (bq->rendz)
        thread_rendz_destroy(bq->rendz);
    if (bq->rlz)
        thread_rendz_destroy(bq->rlz);
    sysbuf_put(q);
}

queue *buf_create(void *userdata, queue_callback callback)
{
    auto *q = new_queue<buf_queue>(QUEUE_TYPE_BUF, &buf_ops, userdata, callback);
    if (!q)
        return nullptr;
    if (!(q->rendz = thread_rendz_create()) || !(q->rlz = thread_rendz_create())) {
        log_error("out of memory.");
        buf_destroy(q);
        return nullptr;
    }
    return q;
}

const queue_info queue_infos[] = {
    {QUEUE_TYPE_FD, fd_create, fd_destroy},
    {QUEUE_TYPE_PIPE, pipe_create, pipe_destroy},
    {QUEUE_TYPE_BUF, buf_create, buf_destroy},
};

// Null for an unknown type, which makes queue_create return null and queue_destroy do nothing.
const queue_info *find_info(int type)
{
    for (const auto &i : queue_infos)
        if (i.type == type)
            return &i;
    return nullptr;
}

} // namespace

queue *queue_create(int type, void *userdata, queue_callback callback)
{
    const queue_info *info = find_info(type);
    return info ? info->create(userdata, callback) : nullptr;
}

void queue_destroy(queue *q)
{
    if (!q)
        return;
    const queue_info *info = find_info(q->type);
    if (info)
        info->destroy(q);
}

int queue_post_data(queue *q, void *data)
{
    if (!q || !q->ops->post)
        return -EINVAL;
    return q->ops->post(q, data);
}

int queue_wait(queue *q, long *timeout_ms)
{
    if (!q || !q->ops->wait)
        return -1;
    return q->ops->wait(q, timeout_ms);
}

void *queue_retrive(queue *q)
{
    if (!q)
        return nullptr;
    if (q->type == QUEUE_TYPE_BUF) {
        auto *bq = static_cast<buf_queue *>(q);
        // Other threads may change this list, so the check for an empty one is left to list_pop,
        // inside the lock.
        thread_rendz_lock(bq->rendz);
        void *item = list_pop(q);
        thread_rendz_unlock(bq->rendz);
        return item;
    }
    if (list_size(q->list) == 0)
        return nullptr;
    // Left in the pipe, the signal would keep the read end readable with no item behind it.
    if (q->type == QUEUE_TYPE_PIPE)
        pipe_take_signal(static_cast<pipe_queue *>(q));   // keep pipe and list in step
    return list_pop(q);
}

// Only the buffer queue has a size operation, so a pipe queue reports 0 even with items on its
// list.
int queue_size(queue *q) { return q && q->ops->size ? q->ops->size(q) : 0; }

void queue_set_limit(queue *q, int n)
{
    if (q && q->ops->set_limit)
        q->ops->set_limit(q, n);
}

int queue_set_fd(queue *q, int fd) { return q && q->ops->set_fd ? q->ops->set_fd(q, fd) : -1; }
int queue_get_fd(queue *q) { return q && q->ops->get_fd ? q->ops->get_fd(q) : -1; }

queue_head *queue_head_create()
{
    auto *h = static_cast<queue_head *>(sysbuf_getz(sizeof(queue_head)));
    if (!h)
        return nullptr;
    h->queues = list_create();
    if (!h->queues) {
        sysbuf_put(h);
        return nullptr;
    }
    return h;
}

// Only the pointer is recorded. queue_destroy knows nothing of heads, so q has to be taken off
// with queue_head_remove before it is destroyed.
int queue_head_add(queue_head *h, queue *q)
{
    if (!h || !q)
        return -EINVAL;
    return list_append(h->queues, q);
}

void queue_head_remove(queue_head *h, queue *q)
{
    if (h && q)
        list_remove(h->queues, q);
}

void queue_head_destroy(queue_head *h)
{
    if (!h)
        return;
    if (list_size(h->queues) > 0)
        log_warning("queue head list not clean!");
    list_destroy(h->queues);
    sysbuf_put(h);
}
