#include "base/sysbuf.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/lock.h"
#include "base/log.h"
#include "base/sysexit.h"

struct sysbuf_chunk {
    uint32_t avail;         // free buffers now
    uint32_t count;         // buffers in the chunk
    sysbuf_header *header;  // the class the chunk belongs to
    sysbuf_chunk *next;     // next chunk on the same list of its class
    sysbuf *pool;           // first free buffer (a stack through sysbuf::next)
};

struct sysbuf_header {
    uint32_t size;  // buffer size of the class; 0 for large blocks
    uint32_t count; // buffers per chunk
    sysbuf_chunk *free_chunk;
    sysbuf_chunk *avail_chunk;
    sysbuf_chunk *full_chunk;
    struct lock *lock;
    // When requests go to the C library: the marker chunk of the class's
    // buffers and the bookkeeping that keeps the pool's charging.
    sysbuf_chunk marker;
    uint32_t in_use;
    uint32_t capacity;
};

namespace {

constexpr int POOLED_CLASSES = 10;
constexpr int LARGE_CLASS = 10;
constexpr int CLASSES = 11;
constexpr int LARGE_EXP_MAX = 31;   // the header keeps a large size in 32 bits
constexpr uint64_t LARGE_CHARGE_EXTRA = 12;  // a large block's header, as charged
constexpr uint32_t RECLAIM_MIN = 9;  // a full chunk is reused above this

constexpr uint32_t class_counts[POOLED_CLASSES] = {254, 203, 145, 92, 53, 32, 32, 32, 32, 32};

// Buffers are aligned for any type: the caller's pointer, just past the
// header, falls on alignof(max_align_t).
constexpr size_t ALIGN = alignof(std::max_align_t);
constexpr size_t align_up(size_t n) { return (n + ALIGN - 1) & ~(ALIGN - 1); }
constexpr size_t HDR = sizeof(sysbuf);
constexpr size_t HDR_PAD = align_up(HDR) - HDR;  // before the header of a block
constexpr size_t CHUNK_FIRST = align_up(sizeof(sysbuf_chunk) + HDR) - HDR;

inline size_t stride(uint32_t size) { return align_up(HDR + size); }

struct pool_state {
    sysbuf_header *header;  // CLASSES class records
    sysbuf_chunk *large;    // the marker chunk of every large block
    bool use_malloc;
};

std::atomic<pool_state *> g_pool{nullptr};
pthread_mutex_t g_init = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint64_t> mem_max{16777216};
std::atomic<uint64_t> mem_total{0};
std::atomic<bool> g_exceeding{false};

#ifdef KXB_POOL_MALLOC
constexpr bool DEFAULT_MALLOC = true;
#else
constexpr bool DEFAULT_MALLOC = false;
#endif
// The fuzz build's malloc mode hands out exactly the bytes asked for, so
// that a sanitizer sees an overrun past them, not only past the class size.
#ifdef KXB_POOL_EXACT
constexpr bool EXACT_MALLOC = true;
#else
constexpr bool EXACT_MALLOC = false;
#endif

pool_state *pool_build(bool use_malloc)
{
    pthread_mutex_lock(&g_init);
    pool_state *p = g_pool.load(std::memory_order_acquire);
    if (!p) {
        // Made once, never freed: an exit from any thread meets a whole pool.
        static pool_state state;
        sysbuf_header *h = static_cast<sysbuf_header *>(calloc(CLASSES, sizeof(sysbuf_header)));
        if (!h) {
            log_error("Out of Memory!!");
            sys_exit(1);
        }
        sysbuf_chunk *large = static_cast<sysbuf_chunk *>(calloc(1, sizeof(sysbuf_chunk)));
        if (!large) {
            log_error("Out of memory.\n");
            sys_exit(1);
        }
        for (int i = 0; i < CLASSES; i++) {
            h[i].size = i < POOLED_CLASSES ? 4u << i : 0;
            h[i].count = i < POOLED_CLASSES ? class_counts[i] : 0;
            h[i].lock = lock_create(0, 0);
            if (!h[i].lock) {
                log_error("Out of Memory!!");
                sys_exit(1);
            }
            h[i].marker.header = &h[i];
        }
        large->header = &h[LARGE_CLASS];
        state.header = h;
        state.large = large;
        state.use_malloc = use_malloc;
        p = &state;
        g_pool.store(p, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_init);
    return p;
}

inline pool_state *pool()
{
    pool_state *p = g_pool.load(std::memory_order_acquire);
    if (__builtin_expect(p != nullptr, 1))
        return p;
    return pool_build(DEFAULT_MALLOC);
}

inline void class_lock(sysbuf_header *h) { pthread_mutex_lock(&h->lock->mutex); }
inline void class_unlock(sysbuf_header *h) { pthread_mutex_unlock(&h->lock->mutex); }

// Reserves charge bytes of the budget. Reserving and checking are one step,
// so two classes cannot both pass the check and overshoot together.
bool reserve(uint64_t charge)
{
    uint64_t max = mem_max.load(std::memory_order_relaxed);
    uint64_t total = mem_total.load(std::memory_order_relaxed);
    do {
        if (total > max || max - total < charge)
            return false;
    } while (!mem_total.compare_exchange_weak(total, total + charge, std::memory_order_relaxed));
    return true;
}

// The first thread over the budget goes on to log, dump and exit; any other
// one lets go of its class lock (so the dump can read that class) and waits
// for the exit.
void exceed_enter(sysbuf_header *held)
{
    if (!g_exceeding.exchange(true))
        return;
    if (held)
        class_unlock(held);
    for (;;)
        pause();
}

int total_mb() { return static_cast<int>(mem_total.load() >> 20); }
int max_mb() { return static_cast<int>(mem_max.load() >> 20); }

[[noreturn]] void out_of_memory()
{
    log_error("Out of Memory!!");
    sys_exit(1);
}

// Under the class lock: charges and makes a new chunk, the available list.
sysbuf_chunk *chunk_new(sysbuf_header *h)
{
    uint64_t charge = static_cast<uint64_t>(h->size) * h->count;
    if (!reserve(charge)) {
        exceed_enter(h);
        log_error("Exceed memory maximum limits total: %dMB, limit: %dMB, size %d, count %d",
                  total_mb(), max_mb(), static_cast<int>(h->size), static_cast<int>(h->count));
        sysbuf_dump();
        sys_exit(1);
    }
    size_t step = stride(h->size);
    char *base = static_cast<char *>(calloc(1, CHUNK_FIRST + h->count * step));
    if (!base)
        out_of_memory();
    sysbuf_chunk *c = reinterpret_cast<sysbuf_chunk *>(base);
    c->header = h;
    c->count = h->count;
    c->avail = h->count;
    // Free stack in address order: the first buffer is handed out first.
    sysbuf *prev = nullptr;
    for (uint32_t i = h->count; i-- > 0;) {
        sysbuf *b = reinterpret_cast<sysbuf *>(base + CHUNK_FIRST + i * step);
        b->chunk = c;
        b->size = h->size;
        b->next = prev;
        prev = b;
    }
    c->pool = prev;
    c->next = h->avail_chunk;
    h->avail_chunk = c;
    return c;
}

void *pooled_get(sysbuf_header *h)
{
    class_lock(h);
    sysbuf_chunk *c = h->avail_chunk;
    if (!c) {
        // Reclaim a full chunk that has buffers back; the chunk filled most
        // recently (head of the full list) is left alone.
        sysbuf_chunk *prev = h->full_chunk;
        c = prev ? prev->next : nullptr;
        while (c && c->avail <= RECLAIM_MIN) {
            prev = c;
            c = c->next;
        }
        if (c) {
            prev->next = c->next;
            c->next = h->avail_chunk;
            h->avail_chunk = c;
        } else {
            c = chunk_new(h);
        }
    }
    sysbuf *b = c->pool;
    c->pool = b->next;
    b->next = nullptr;
    if (--c->avail == 0) {
        h->avail_chunk = c->next;
        c->next = h->full_chunk;
        h->full_chunk = c;
    }
    class_unlock(h);
    return reinterpret_cast<char *>(b) + HDR;
}

void pooled_put(sysbuf_header *h, sysbuf *b)
{
    class_lock(h);
    sysbuf_chunk *c = b->chunk;
    b->next = c->pool;
    c->pool = b;
    c->avail++;
    class_unlock(h);
}

// A block of its own from the C library, header in front.
sysbuf *block_alloc(uint64_t size)
{
    char *base = static_cast<char *>(calloc(1, HDR_PAD + HDR + size));
    if (!base)
        out_of_memory();
    return reinterpret_cast<sysbuf *>(base + HDR_PAD);
}

void block_free(sysbuf *b)
{
    free(reinterpret_cast<char *>(b) - HDR_PAD);
}

void *large_get(pool_state *p, int e, unsigned long request)
{
    sysbuf_header *h = &p->header[LARGE_CLASS];
    uint64_t size = e <= LARGE_EXP_MAX ? uint64_t{1} << e : 0;
    if (size && EXACT_MALLOC && p->use_malloc)
        size = request;
    if (size == 0 || !reserve(size + LARGE_CHARGE_EXTRA)) {
        exceed_enter(nullptr);
        log_error("Exceed memory maximum limits total: %dMB, limit: %dMB, index %d", total_mb(),
                  max_mb(), e - 2);
        sysbuf_dump();
        sys_exit(1);
    }
    sysbuf *b = block_alloc(size);
    class_lock(h);
    b->chunk = p->large;
    b->size = static_cast<uint32_t>(size);
    class_unlock(h);
    return reinterpret_cast<char *>(b) + HDR;
}

// Requests handed to the C library keep the pool's charging: a class is
// charged one chunk's payload whenever its buffers in use pass what its
// charged chunks would hold.
void *malloc_get(sysbuf_header *h, unsigned long request)
{
    class_lock(h);
    if (h->in_use == h->capacity) {
        if (!reserve(static_cast<uint64_t>(h->size) * h->count)) {
            exceed_enter(h);
            log_error("Exceed memory maximum limits total: %dMB, limit: %dMB, size %d, count %d",
                      total_mb(), max_mb(), static_cast<int>(h->size), static_cast<int>(h->count));
            sysbuf_dump();
            sys_exit(1);
        }
        h->capacity += h->count;
    }
    h->in_use++;
    class_unlock(h);
    uint32_t size = EXACT_MALLOC ? static_cast<uint32_t>(request) : h->size;
    sysbuf *b = block_alloc(size);
    b->chunk = &h->marker;
    b->size = size;
    return reinterpret_cast<char *>(b) + HDR;
}

void malloc_put(sysbuf_header *h, sysbuf *b)
{
    block_free(b);
    class_lock(h);
    h->in_use--;
    class_unlock(h);
}

inline int size_exp(unsigned long size)
{
    return size <= 1 ? 0 : 64 - __builtin_clzl(size - 1);
}

inline sysbuf *header_of(const void *buf)
{
    return reinterpret_cast<sysbuf *>(const_cast<char *>(static_cast<const char *>(buf)) - HDR);
}

struct class_count_view {
    uint32_t total;
    uint32_t avail_dump;   // free buffers on the free and available lists
    uint32_t avail_all;    // free buffers on every list
    uint32_t chunks[3];    // free, available, full
};

void class_view(const pool_state *p, sysbuf_header *h, class_count_view *v)
{
    *v = {};
    class_lock(h);
    if (p->use_malloc) {
        v->total = h->capacity;
        v->avail_dump = h->capacity - h->in_use;
        v->avail_all = v->avail_dump;
        v->chunks[1] = h->count ? h->capacity / h->count : 0;
    } else {
        sysbuf_chunk *lists[3] = {h->free_chunk, h->avail_chunk, h->full_chunk};
        for (int i = 0; i < 3; i++) {
            for (sysbuf_chunk *c = lists[i]; c; c = c->next) {
                v->chunks[i]++;
                v->total += c->count;
                v->avail_all += c->avail;
                if (i < 2)
                    v->avail_dump += c->avail;
            }
        }
    }
    class_unlock(h);
}

} // namespace

void sysbuf_init()
{
    pool();
}

int sysbuf_init_mode(int use_malloc)
{
    pool_state *p = pool_build(use_malloc != 0);
    return p->use_malloc == (use_malloc != 0) ? 0 : -1;
}

void *sysbuf_get(unsigned long size)
{
    pool_state *p = pool();
    int e = size_exp(size);
    int index = e - 2 < 0 ? 0 : e - 2;
    if (index >= POOLED_CLASSES)
        return large_get(p, e, size);
    sysbuf_header *h = &p->header[index];
    return p->use_malloc ? malloc_get(h, size) : pooled_get(h);
}

void *sysbuf_getz(unsigned long size)
{
    void *buf = sysbuf_get(size);
    memset(buf, 0, size);
    return buf;
}

void sysbuf_put(void *buf)
{
    if (!buf) {
        log_error("null pointer\n");
        return;
    }
    sysbuf *b = header_of(buf);
    sysbuf_chunk *c = b->chunk;
    if (!c) {
        // Not a buffer of this pool (or a corrupt one): freeing it could wreck
        // the C library's heap, so it is only reported.
        log_error("null chunk\n");
        return;
    }
    sysbuf_header *h = c->header;
    if (h->size == 0) {
        class_lock(h);
        mem_total.fetch_sub(uint64_t{b->size} + LARGE_CHARGE_EXTRA);
        class_unlock(h);
        block_free(b);
    } else if (c == &h->marker) {
        malloc_put(h, b);
    } else {
        pooled_put(h, b);
    }
}

void *sysbuf_duplicate(void *buf)
{
    if (!buf)
        return nullptr;
    sysbuf *b = header_of(buf);
    if (!b->chunk)
        return nullptr;
    void *copy = sysbuf_get(b->size);
    memcpy(copy, buf, b->size);
    return copy;
}

void sysbuf_dump()
{
    pool_state *p = pool();
    class_count_view views[POOLED_CLASSES];
    uint64_t total = 0, avail = 0;
    for (int i = 0; i < POOLED_CLASSES; i++) {
        class_view(p, &p->header[i], &views[i]);
        total += uint64_t{p->header[i].size} * views[i].total;
        avail += uint64_t{p->header[i].size} * views[i].avail_dump;
    }
    log_info("Total buffer size: %dkB", static_cast<int>(total >> 10));
    log_info("Total available buffer size: %dkB", static_cast<int>(avail >> 10));
    for (int i = 0; i < POOLED_CLASSES; i++) {
        log_info("Dumping size %ld: \n", static_cast<long>(p->header[i].size));
        log_info("Free/Total %ld/%ld\n", static_cast<long>(views[i].avail_dump),
                 static_cast<long>(views[i].total));
    }
}

void sysbuf_set_mem_max(int max)
{
    // The budget is kept in 32 bits, as the pool's counters are.
    if (max > 0 && max < 4096)
        mem_max.store(static_cast<uint64_t>(max) * 1048576);
}

uint32_t sysbuf_mem_total()
{
    pool();
    return static_cast<uint32_t>(mem_total.load());
}

uint32_t sysbuf_mem_max()
{
    return static_cast<uint32_t>(mem_max.load());
}

int sysbuf_get_class_stats(int index, sysbuf_class_stats *out)
{
    if (index < 0 || index >= CLASSES || !out)
        return -1;
    pool_state *p = pool();
    sysbuf_header *h = &p->header[index];
    class_count_view v;
    class_view(p, h, &v);
    out->size = h->size;
    out->count = h->count;
    out->free_chunks = v.chunks[0];
    out->avail_chunks = v.chunks[1];
    out->full_chunks = v.chunks[2];
    out->total_buffers = v.total;
    out->avail_buffers = v.avail_all;
    return 0;
}

uint64_t sysbuf_cost(unsigned long size)
{
    int e = size_exp(size);
    int index = e - 2 < 0 ? 0 : e - 2;
    if (index < POOLED_CLASSES)
        return uint64_t{4} << index;
    return e <= LARGE_EXP_MAX ? (uint64_t{1} << e) + LARGE_CHARGE_EXTRA : UINT64_MAX;
}

int sysbuf_class_of(unsigned long size)
{
    int index = size_exp(size) - 2;
    return index < 0 ? 0 : index < POOLED_CLASSES ? index : SYSBUF_LARGE;
}

void sysbuf_tally_add(sysbuf_tally *t, unsigned long size)
{
    uint64_t c = sysbuf_cost(size);
    uint64_t &b = t->bytes[sysbuf_class_of(size)];
    b = c == UINT64_MAX || b > UINT64_MAX - c ? UINT64_MAX : b + c;
}

uint32_t sysbuf_size(const void *buf)
{
    return buf ? header_of(buf)->size : 0;
}
