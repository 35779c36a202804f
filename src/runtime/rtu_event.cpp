/*
 * Routes events from a poster to the handlers subscribed to their identifier, loop by loop. A post
 * builds an rtu_event holding its own copy of the caller's data, looks up the identifier's list of
 * subscribed loops, and then either runs a loop's handlers at once or queues a copy for that loop.
 * Registered operations, found by identifier, decide how data is copied and released, so they have
 * to be in place before the first post that needs them. Subscribing only appends under a mutex,
 * which lets posters and loops read the same lists without one.
 */
#include "runtime/rtu_event.h"

#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <unordered_map>

#include "base/log.h"
#include "base/sysbuf.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_module.h"
#include "runtime/rtu_task.h"

// One subscription. The lists below are append-only and published with
// release stores, so a loop walks its live list without a lock while a
// subscription made at run time is appended.
struct rtu_evwatcher {
    int id;
    rtu_module *module;
    rtu_event_handler handler;
    void *arg;
    // Zero means no filter. Otherwise the handler runs only while the module's state shares a bit
    // with this mask, so a subscription without a module would never match.
    unsigned state_mask;
    int count;
    // Events passed over since the handler last ran; used only when count is above 1.
    int cur_cnt;
    int enabled;
    std::atomic<rtu_evwatcher *> next{nullptr};
};

// The subscriptions of one loop for one identifier.
struct rtu_loop_evctx {
    rtu_loop *loop;
    std::atomic<rtu_evwatcher *> head{nullptr};
    rtu_evwatcher *tail = nullptr;  // writers only
    std::atomic<rtu_loop_evctx *> next{nullptr};
};

// Every loop with a subscription for one identifier, in the order of each
// loop's first subscription.
struct rtu_evctx {
    int id;
    std::atomic<rtu_loop_evctx *> head{nullptr};
    rtu_loop_evctx *tail = nullptr;  // writers only
    // Number of loops in the list, not of subscriptions: two handlers on one loop add 1.
    std::atomic<int> count{0};
};

// With neither a duplicate nor a destroy operation, callback data is copied byte by byte and
// released as one pool buffer, so it must stay a record that allows this.
const rtu_evops rtu_callback_evops = {nullptr, nullptr, sizeof(rtu_callback)};

namespace {

// Registries. The payload operations and framework copy operations are
// registered before the loops exist and only read afterwards; the
// subscription registry also takes run-time subscriptions, so its map is
// guarded (never while handlers run).
// The tables live as long as the process: loop threads may still read them
// while the process ends, so they are never destroyed.
std::unordered_map<int, const event_ops *> &event_ops_table()
{
    static auto *table = new std::unordered_map<int, const event_ops *>;
    return *table;
}

std::unordered_map<int, const rtu_evops *> &evops_table()
{
    static auto *table = new std::unordered_map<int, const rtu_evops *>;
    return *table;
}

// Subscriptions by identifier: an open-addressed table whose slots are
// filled once and never emptied, so posters look up without a lock while a
// subscriber adds an identifier (writers serialise on evctx_lock). Should it
// ever fill up, the rest go to a locked map.
const unsigned EVCTX_SLOTS = 4096;  // a power of two, far above the catalogue
std::atomic<rtu_evctx *> evctx_slots[EVCTX_SLOTS];
pthread_mutex_t evctx_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> evctx_overflowed{0};

std::unordered_map<int, rtu_evctx *> &evctx_overflow()
{
    static auto *table = new std::unordered_map<int, rtu_evctx *>;
    return *table;
}

unsigned evctx_hash(int id)
{
    // The multiplication wraps modulo 2^32 and the fold brings the high bits into the 12 that are
    // kept. Identifier 1 gives 0x9E3779B1, folded to 0x9E37E786, hence slot 0x786, which is 1926.
    uint32_t h = static_cast<uint32_t>(id) * 2654435761u;
    return (h ^ (h >> 16)) & (EVCTX_SLOTS - 1);
}

rtu_evctx *evctx_find(int id)
{
    unsigned i = evctx_hash(id);
    for (unsigned n = 0; n < EVCTX_SLOTS; n++, i = (i + 1) & (EVCTX_SLOTS - 1)) {
        // Acquire pairs with the release store in evctx_get_locked, so an entry seen here already
        // has its id.
        rtu_evctx *ctx = evctx_slots[i].load(std::memory_order_acquire);
        // An empty slot ends the search, because an entry is put in the first free slot of its
        // probe path and slots are never emptied. Clearing a slot would hide the entries that were
        // placed beyond it.
        if (!ctx)
            break;
        if (ctx->id == id)
            return ctx;
    }
    // Keeps the usual miss free of the lock: the map is consulted only once an entry has gone
    // there.
    if (!evctx_overflowed.load(std::memory_order_acquire))
        return nullptr;
    pthread_mutex_lock(&evctx_lock);
    auto &t = evctx_overflow();
    auto it = t.find(id);
    rtu_evctx *ctx = it == t.end() ? nullptr : it->second;
    pthread_mutex_unlock(&evctx_lock);
    return ctx;
}

// Under evctx_lock: the entry of id, made when missing.
rtu_evctx *evctx_get_locked(int id)
{
    unsigned i = evctx_hash(id);
    for (unsigned n = 0; n < EVCTX_SLOTS; n++, i = (i + 1) & (EVCTX_SLOTS - 1)) {
        // Relaxed is enough here, since the lock that the caller holds orders all the writers.
        rtu_evctx *ctx = evctx_slots[i].load(std::memory_order_relaxed);
        if (ctx && ctx->id == id)
            return ctx;
        if (!ctx) {
            ctx = sysbuf_new<rtu_evctx>();
            ctx->id = id;
            // Published only after id is set; a poster on another thread may read the entry
            // immediately.
            evctx_slots[i].store(ctx, std::memory_order_release);
            return ctx;
        }
    }
    auto &t = evctx_overflow();
    auto it = t.find(id);
    if (it != t.end())
        return it->second;
    rtu_evctx *ctx = sysbuf_new<rtu_evctx>();
    ctx->id = id;
    t[id] = ctx;
    // Set after the map holds the entry, and never cleared. A poster that sees the flag then takes
    // the lock to read the map.
    evctx_overflowed.store(1, std::memory_order_release);
    return ctx;
}

// Carries the typed handler and its argument through the single arg pointer of a subscription; the
// adapter below unpacks them.
struct event_register_ctx {
    event_handler handler;
    void *data;
};

void event_register_adapter(rtu_event *ev, void *arg)
{
    event_register_ctx *ctx = static_cast<event_register_ctx *>(arg);
    ctx->handler(static_cast<event *>(ev->data), ctx->data);
}

struct proc_register_ctx {
    proc_event_handler_func handler;
    proc *p;
};

void proc_register_adapter(rtu_event *ev, void *arg)
{
    proc_register_ctx *ctx = static_cast<proc_register_ctx *>(arg);
    ctx->handler(static_cast<event *>(ev->data), ctx->p);
}

bool has_payload(int id)
{
    return (static_cast<unsigned>(id) & EVENT_PAYLOAD_BIT) != 0;
}

event *bare_event(int id, const event_ops *ops)
{
    // The buffer comes zeroed, so header fields not set here, lock among them, start out null or
    // zero.
    event *e = static_cast<event *>(sysbuf_getz(sizeof(event)));
    e->name = id;
    e->ops = ops;
    return e;
}

// Delivers from the poster's thread: on the spot where the rule says so,
// queued copies elsewhere. The event itself goes to the last queued loop.
int deliver(int id, rtu_event *ev, proc *source)
{
    // Returns 0 or minus the number of loops not reached, so -2 means two loops missed the event.
    // An identifier nobody subscribed to also gives 0, and the event is simply destroyed.
    rtu_evctx *ctx = evctx_find(id);
    int ret = 0;
    bool run = sys_state.load(std::memory_order_acquire) == SYS_STATE_RUN;
    rtu_loop *own = source ? static_cast<rtu_module *>(source)->loop : nullptr;
    for (rtu_loop_evctx *lc = ctx ? ctx->head.load(std::memory_order_acquire) : nullptr; lc;
         lc = lc->next.load(std::memory_order_acquire)) {
        // A post from a proc runs in place only on that proc's own loop, and only when called from
        // that loop's thread. A post without a source runs in place on whichever loop is current,
        // but only once the system is in the run state; before that it is queued even there.
        bool here = source ? (lc->loop == own && rtu_loop_is_current(lc->loop))
                           : (run && rtu_loop_is_current(lc->loop));
        if (here) {
            ev->watchers = lc;
            // The event is used again after this call, for the next loop or for destruction, so
            // consuming it here must leave it alive.
            rtu_loop_consume_event(lc->loop, ev);
            continue;
        }
        // Saves one copy. With loops A, B and C and a post from A, A's handlers run on the
        // original, B is queued a duplicate and C is queued the original itself.
        bool last = lc->next.load(std::memory_order_acquire) == nullptr;
        rtu_event *copy = last ? ev : rtu_event_duplicate(ev);
        if (!copy) {
            ret -= 1;
            continue;
        }
        copy->watchers = lc;
        if (rtu_loop_post_event(lc->loop, copy) != 0) {
            // A refused event still belongs to this function. A duplicate is destroyed here, while
            // the original stays in ev for the cleanup after the loop.
            ret -= 1;
            if (copy != ev)
                rtu_event_destroy(copy);
            continue;
        }
        if (copy == ev) {
            // Handed over: a loop that subscribes meanwhile is not reached
            // by this post.
            ev = nullptr;
            break;
        }
    }
    if (ev)
        rtu_event_destroy(ev);
    return ret;
}

}  // namespace

// ---------------------------------------------------------------- copies

int event_ops_register(int event, const event_ops *ops)
{
    if (!ops) {
        log_error("Event ops must not be empty for event [0x%x]!", event);
        return -1;
    }
    auto &t = event_ops_table();
    if (t.count(event)) {
        log_error("Event ops already registered for event [0x%x]!", event);
        return -1;
    }
    // Only the pointer is stored, so the operations must outlive every event of this identifier.
    // The first registration stays; a second one is refused above.
    t[event] = ops;
    return 0;
}

const event_ops *event_get_ops(int id)
{
    auto &t = event_ops_table();
    auto it = t.find(id);
    return it == t.end() ? nullptr : it->second;
}

namespace {

// event_create with the identifier's operations already looked up.
event *create_with(int id, const event_ops *ops, const void *source)
{
    // An identifier without the payload bit always yields a bare header, and whatever data was
    // posted with it is not looked at.
    if (has_payload(id)) {
        if (!ops) {
            log_error("can not find ops for event [0x%x].", id);
            return nullptr;
        }
        if (ops->create) {
            if (!source) {
                // A record of only the header needs nothing from the poster.
                if (ops->size == sizeof(event))
                    return bare_event(id, ops);
                log_error("event [0x%x] posted without its record, dropped.", id);
                return nullptr;
            }
            event *e = ops->create(id, static_cast<const event *>(source));
            // A create that copies the whole header would bring the source's lock pointer along;
            // the new record must start without one.
            if (e)
                e->lock = nullptr;
            return e;
        }
    }
    return bare_event(id, ops);
}

}  // namespace

event *event_create(int id, const void *source)
{
    return create_with(id, has_payload(id) ? event_get_ops(id) : nullptr, source);
}

void event_destroy(event *e)
{
    if (!e)
        return;
    // A record whose ops field was left empty is resolved by its identifier instead.
    const event_ops *ops = e->ops ? e->ops : event_get_ops(e->name);
    // A destroy operation has to release the record itself too, as sysbuf_put is called only when
    // there is none.
    if (ops && ops->destroy)
        ops->destroy(e);
    else
        sysbuf_put(e);
}

int rtu_register_evops(int id, const rtu_evops *evops)
{
    auto &t = evops_table();
    if (!evops)
        return -1;
    if (t.count(id)) {
        log_error("Event ops context already registered for id %d!", id);
        return -1;
    }
    t[id] = evops;
    return 0;
}

const rtu_evops *rtu_get_evops(int id)
{
    auto &t = evops_table();
    auto it = t.find(id);
    return it == t.end() ? nullptr : it->second;
}

void rtu_register_sys_evops()
{
    // Makes a repeated call harmless; otherwise both registrations would be refused with an error
    // in the log.
    if (rtu_get_evops(EVENT_SYS_MODULE_CALLBACK))
        return;
    rtu_register_evops(EVENT_SYS_MODULE_CALLBACK, &rtu_callback_evops);
    rtu_register_evops(EVENT_SYS_ASYNC_CALLBACK, &rtu_callback_evops);
}

namespace {

// The data of a new rtu_event; false when it cannot be made.
bool make_event_data(rtu_event *ev, const void *data)
{
    int id = ev->id;
    const event_ops *ops = has_payload(id) ? event_get_ops(id) : nullptr;
    // Payload operations win over framework ones: the second table is consulted only for a payload
    // identifier missing from the first.
    if (has_payload(id) && !ops) {
        const rtu_evops *evops = rtu_get_evops(id);
        if (evops) {
            ev->ops = evops;
            ev->kind = RTU_EVDATA_EVOPS;
            // Null data is valid for framework events. The kind becomes NONE, so destruction will
            // not touch the data.
            if (!data) {
                ev->kind = RTU_EVDATA_NONE;
                return true;
            }
            if (evops->duplicate) {
                ev->data = evops->duplicate(const_cast<void *>(data));
                if (!ev->data) {
                    log_error("Duplicate event data failed!");
                    return false;
                }
            } else if (evops->size) {
                ev->data = sysbuf_get(evops->size);
                if (!ev->data) {
                    log_error("Allocate memory for event failed!");
                    return false;
                }
                memcpy(ev->data, data, evops->size);
            } else {
                // With neither a duplicate operation nor a size there is no way to copy, so the
                // caller's pointer is not carried along.
                ev->kind = RTU_EVDATA_NONE;
            }
            return true;
        }
    }
    ev->data = create_with(id, ops, data);
    ev->kind = RTU_EVDATA_PAYLOAD;
    return ev->data != nullptr;
}

}  // namespace

rtu_event *rtu_event_create(int id, const void *data, rtu_module *source)
{
    rtu_event *ev = rtu_event_alloc();
    ev->id = id;
    ev->source = source;
    if (!make_event_data(ev, data)) {
        rtu_event_free(ev);
        return nullptr;
    }
    return ev;
}

rtu_event *rtu_event_duplicate(const rtu_event *ev)
{
    // A call event cannot be copied, and the caller gets null just as when copying fails.
    if (!ev || ev->kind == RTU_EVDATA_CALL)
        return nullptr;
    rtu_event *copy = rtu_event_alloc();
    copy->id = ev->id;
    copy->source = ev->source;
    copy->watchers = ev->watchers;
    if (ev->kind == RTU_EVDATA_NONE) {
        copy->ops = ev->ops;
        return copy;
    }
    // The copy is rebuilt from the identifier exactly as a fresh post would be, with the
    // original's data as the source.
    if (!make_event_data(copy, ev->data)) {
        rtu_event_free(copy);
        return nullptr;
    }
    return copy;
}

void rtu_event_destroy(rtu_event *ev)
{
    if (!ev) {
        log_warning("Event already empty befor destroyed!");
        return;
    }
    // Data that is one pool buffer goes back with the record to the thread
    // that made it, which releases it there: the two threads of a stream of
    // events then do not take turns on the pool's locks.
    switch (ev->kind) {
    case RTU_EVDATA_PAYLOAD:
    case RTU_EVDATA_BARE: {
        event *e = static_cast<event *>(ev->data);
        const event_ops *ops = e ? (e->ops ? e->ops : event_get_ops(e->name)) : nullptr;
        // Only a record without a destroy operation is a lone buffer that can travel back; one
        // with an operation may own more and is released on this thread.
        if (e && !(ops && ops->destroy)) {
            ev->kind = RTU_EVDATA_RETURN;
            rtu_event_free(ev);
            return;
        }
        event_destroy(e);
        break;
    }
    case RTU_EVDATA_EVOPS:
        if (ev->ops && ev->ops->destroy) {
            ev->ops->destroy(ev->data);
        } else if (ev->data) {
            ev->kind = RTU_EVDATA_RETURN;
            rtu_event_free(ev);
            return;
        }
        break;
    case RTU_EVDATA_CALL:
        sysbuf_put(ev->data);
        break;
    default:
        break;
    }
    rtu_event_free(ev);
}

// ---------------------------------------------------------------- posting

int rtu_post_event(int id, const void *data)
{
    rtu_event *ev = rtu_event_create(id, data, nullptr);
    if (!ev)
        return -1;
    return deliver(id, ev, nullptr);
}

int event_add(int event, const void *data)
{
    if (rtu_recording()) {
        ::event *copy = event_create(event, data);
        // The copy is made now, while recording, because the caller's data need not outlive this
        // call.
        if (!copy)
            return -1;
        rtu_pending_event_add(event, copy);
        return 0;
    }
    return rtu_post_event(event, data);
}

int event_add_later(int event, const void *data)
{
    // Adds no delay of its own: outside recording, handlers on the current loop may run before
    // this returns.
    return event_add(event, data);
}

int proc_event_broadcast(int event, const void *data)
{
    return event_add(event, data);
}

int proc_event_send(proc *p, int event, const void *data)
{
    if (!p)
        return rtu_post_event(event, data);
    // Naming p as the source keeps the event from p's own subscriptions, while other modules on
    // the same loop still get it.
    rtu_event *ev = rtu_event_create(event, data, p);
    if (!ev)
        return -1;
    return deliver(event, ev, p);
}

// ---------------------------------------------------------------- consuming

void rtu_evctx_deliver(rtu_loop *loop, rtu_event *ev)
{
    (void)loop;
    rtu_loop_evctx *lc = ev->watchers;
    if (!lc)
        return;
    // The next pointer is read after the handler returns, so a subscription that a handler appends
    // to this list is reached by the same event.
    for (rtu_evwatcher *w = lc->head.load(std::memory_order_acquire); w;
         w = w->next.load(std::memory_order_acquire)) {
        if (!w->handler || !w->enabled)
            continue;
        if (w->state_mask && !(w->module && (w->module->state & w->state_mask)))
            continue;
        if (ev->source && w->module == ev->source)
            continue;
        // With count 3 the handler runs on the 3rd, 6th and 9th event. Events stopped by the
        // filters above do not advance the counter.
        if (w->count > 1) {
            if (++w->cur_cnt < w->count)
                continue;
            w->cur_cnt = 0;
        }
        // Handlers can post, and a post may run further handlers on this thread before it returns.
        // Restoring the saved module gives the outer handler its own identity back.
        rtu_module *saved = rtu_tls_module;
        rtu_tls_module = w->module;
        w->handler(ev, w->arg);
        rtu_tls_module = saved;
    }
}

// ---------------------------------------------------------------- subscribing

int rtu_module_register_event(rtu_module *module, int id, rtu_event_handler handler, void *arg)
{
    // A subscription without a module belongs to the loop named "main", which must exist by then.
    rtu_loop *loop = module ? module->loop : rtu_get_loop("main");
    if (!handler) {
        log_error("handler must not be empty!");
        return 0;
    }
    if (!loop) {
        log_error("No loop found for the subscription to event [0x%x]!", id);
        return -1;
    }
    rtu_evwatcher *w = sysbuf_new<rtu_evwatcher>();
    w->id = id;
    w->module = module;
    w->handler = handler;
    w->arg = arg;
    // One means that every event reaches the handler.
    w->count = 1;
    w->enabled = 1;

    pthread_mutex_lock(&evctx_lock);
    rtu_evctx *ctx = evctx_get_locked(id);
    rtu_loop_evctx *lc = ctx->head.load(std::memory_order_relaxed);
    // One entry per loop and identifier: a duplicate entry would make deliver hand the same post
    // to that loop twice.
    while (lc && lc->loop != loop)
        lc = lc->next.load(std::memory_order_relaxed);
    if (!lc) {
        // The entry becomes visible before it holds the watcher. A poster may therefore queue an
        // event to it early, and the loop walks whatever list it finds when it consumes the event.
        lc = sysbuf_new<rtu_loop_evctx>();
        lc->loop = loop;
        if (ctx->tail)
            ctx->tail->next.store(lc, std::memory_order_release);
        else
            ctx->head.store(lc, std::memory_order_release);
        ctx->tail = lc;
        ctx->count.fetch_add(1);
    }
    // The watcher is complete before this store, so a loop walking the list meets either all of it
    // or nothing. Handlers run in the order of these appends.
    if (lc->tail)
        lc->tail->next.store(w, std::memory_order_release);
    else
        lc->head.store(w, std::memory_order_release);
    lc->tail = w;
    pthread_mutex_unlock(&evctx_lock);
    return 0;
}

int event_register(int name, event_handler handler, void *data)
{
    if (!handler) {
        log_error("handler must not be empty!");
        return 0;
    }
    // While recording, the request is only noted and nothing is subscribed yet.
    if (rtu_recording()) {
        rtu_pending_event_register(name, handler, data);
        return 0;
    }
    event_register_ctx *ctx = static_cast<event_register_ctx *>(sysbuf_get(sizeof(*ctx)));
    ctx->handler = handler;
    ctx->data = data;
    // On success the context belongs to the subscription and is kept for good, as subscriptions
    // are never removed. It is returned to the pool only on failure, and the caller still gets 0.
    if (rtu_module_register_event(nullptr, name, event_register_adapter, ctx) != 0)
        sysbuf_put(ctx);
    return 0;
}

int proc_event_register(proc *p, int event, proc_event_handler_func h)
{
    if (!h) {
        log_error("handler must not be empty!");
        return 0;
    }
    if (rtu_recording()) {
        rtu_pending_proc_event_register(p, event, h);
        return 0;
    }
    // Checked here because a null module passed further down would quietly subscribe on the main
    // loop.
    if (!p || !static_cast<rtu_module *>(p)->loop) {
        log_error("No loop found for the subscription to event [0x%x]!", event);
        return 0;
    }
    proc_register_ctx *ctx = static_cast<proc_register_ctx *>(sysbuf_get(sizeof(*ctx)));
    ctx->handler = h;
    ctx->p = p;
    if (rtu_module_register_event(p, event, proc_register_adapter, ctx) != 0)
        sysbuf_put(ctx);
    return 0;
}
