#pragma once
// The memory pool: power-of-two size classes of 4 to 2048 bytes carved out of
// chunks, larger blocks allocated singly, all charged against one process
// budget (16 MiB) whose excess ends the process with status 1.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

struct sysbuf_chunk;
struct sysbuf_header;

// Header in front of every buffer; the caller's pointer points just past it.
struct sysbuf {
    sysbuf_chunk *chunk;   // owning chunk, or the large-block marker
    sysbuf *next;          // next free buffer of the chunk while free
    uint32_t size;         // class size, or the rounded size of a large block
};

// Builds the class table, the class locks and the large-block marker. Safe to
// call more than once; every entry point of the pool calls it on first use.
void sysbuf_init();
// Builds the pool, if it does not exist yet, with every request handed to the
// C library (use_malloc 1, as sanitizer builds do by default) or carved from
// chunks (0). For tests that need one or the other before anything has been
// allocated; 0, or -1 when the pool already exists in the other mode.
int sysbuf_init_mode(int use_malloc);

void *sysbuf_get(unsigned long size);
void *sysbuf_getz(unsigned long size);
void sysbuf_put(void *buf);
void *sysbuf_duplicate(void *buf);
void sysbuf_dump();
void sysbuf_set_mem_max(int max);

// Read-only views of the pool, for tests and benchmarks.
uint32_t sysbuf_mem_total();
uint32_t sysbuf_mem_max();
struct sysbuf_class_stats {
    uint32_t size;          // class buffer size (0 for the large-block class)
    uint32_t count;         // buffers per chunk
    uint32_t free_chunks;   // chunks on each of the three lists
    uint32_t avail_chunks;
    uint32_t full_chunks;
    uint32_t total_buffers; // buffers of all chunks of the class
    uint32_t avail_buffers; // free buffers of all chunks (every list)
};
// index 0..10 (10 is the large-block class); -1 for a bad index.
int sysbuf_get_class_stats(int index, sysbuf_class_stats *out);
// The size recorded in a buffer's header (class size or rounded large size).
uint32_t sysbuf_size(const void *buf);
// What a request of size bytes holds of the budget: its class size, or for
// a large block its rounded size and header. A store that bounds itself by
// what it costs the pool counts this, not the bytes asked for: 1025 bytes
// hold a 2048-byte buffer, and a pooled class keeps its chunks for good.
uint64_t sysbuf_cost(unsigned long size);

// The class a request of size bytes is served from: 0 (4 bytes) to 9 (2048
// bytes), SYSBUF_LARGE for a block of its own.
#define SYSBUF_LARGE 10
int sysbuf_class_of(unsigned long size);
// What a set of requests would hold of each class (bytes[sysbuf_class_of]),
// counted before any is made. A pooled class keeps its chunks for good, so a
// reader that bounds what outside input makes it hold bounds each class's
// share: a bound on the sum alone lets one input after another raise every
// class to it.
struct sysbuf_tally {
    uint64_t bytes[SYSBUF_LARGE + 1];
};
void sysbuf_tally_add(sysbuf_tally *t, unsigned long size);

// Records of the system come from the pool. These construct and destroy a C++
// record in a zeroed pool buffer (for records with atomics or other members
// that need their constructor run).
template <typename T, typename... Args>
T *sysbuf_new(Args &&...args)
{
    static_assert(alignof(T) <= alignof(std::max_align_t), "pool buffers are not aligned for T");
    void *p = sysbuf_getz(sizeof(T));
    return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void sysbuf_delete(T *p)
{
    if (!p)
        return;
    p->~T();
    sysbuf_put(p);
}
