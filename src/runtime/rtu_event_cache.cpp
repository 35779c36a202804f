// The records of posted events: every thread keeps a cache of its own, and a
// record goes back to the cache of the thread that made it.
#include <atomic>
#include <cstring>

#include "base/sysbuf.h"
#include "runtime/rtu_internal.h"

namespace {

// A thread's cache of rtu_event records: `returned` is pushed by any thread
// and taken whole by the owner, so it needs no lock and has no ABA hazard.
// Caches are never freed: records of a thread that has ended may still come
// back to it.
struct event_cache {
    std::atomic<rtu_event *> returned{nullptr};
    std::atomic<int> count{0};  // about how many wait in `returned`
    rtu_event *local = nullptr;
    event_cache *next_cache = nullptr;  // every cache ever made, for the life of the process
};

// Every thread's cache stays listed here, so the records parked in the cache
// of a thread that has ended are still held, not lost.
std::atomic<event_cache *> all_event_caches{nullptr};

event_cache *event_cache_create()
{
    event_cache *c = new event_cache;
    c->next_cache = all_event_caches.load(std::memory_order_relaxed);
    while (!all_event_caches.compare_exchange_weak(c->next_cache, c, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
    }
    return c;
}

// A thread that posted a burst once keeps no more than this many records.
const int EVENT_CACHE_MAX = 256;

thread_local event_cache *tls_event_cache = nullptr;

void release_record(rtu_event *ev)
{
    if (ev->kind == RTU_EVDATA_RETURN && ev->data)
        sysbuf_put(ev->data);
    sysbuf_put(ev);
}

}  // namespace

rtu_event *rtu_event_alloc()
{
    event_cache *c = tls_event_cache;
    if (!c)
        c = tls_event_cache = event_cache_create();
    if (!c->local) {
        c->local = c->returned.exchange(nullptr, std::memory_order_acquire);
        c->count.store(0, std::memory_order_relaxed);
    }
    rtu_event *ev = c->local;
    if (ev) {
        c->local = ev->next;
        if (ev->kind == RTU_EVDATA_RETURN && ev->data)
            sysbuf_put(ev->data);
        memset(static_cast<void *>(ev), 0, sizeof(*ev));
    } else {
        ev = static_cast<rtu_event *>(sysbuf_getz(sizeof(rtu_event)));
    }
    ev->home = c;
    return ev;
}

void rtu_event_free(rtu_event *ev)
{
    event_cache *c = static_cast<event_cache *>(ev->home);
    if (ev->kind != RTU_EVDATA_RETURN)
        ev->data = nullptr;
    if (!c || c->count.fetch_add(1, std::memory_order_relaxed) >= EVENT_CACHE_MAX) {
        if (c)
            c->count.fetch_sub(1, std::memory_order_relaxed);
        release_record(ev);
        return;
    }
    rtu_event *top = c->returned.load(std::memory_order_relaxed);
    do {
        ev->next = top;
    } while (!c->returned.compare_exchange_weak(top, ev, std::memory_order_release,
                                                std::memory_order_relaxed));
}
