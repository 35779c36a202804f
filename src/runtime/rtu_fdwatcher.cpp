/*
 * Ties descriptors to libev watchers, one record per descriptor in a loop's map, which any thread
 * may change under watchers_lock. Registering adds the record to the map, then hands the libev
 * start to the loop's thread; unregistering removes it, marks it dead, then hands over the stop
 * and lastly the release. When the descriptor is ready, libev calls io_cb, which runs the handler
 * directly or through an adapter that restores the typed main-loop or proc arguments.
 */
#include "runtime/rtu_fdwatcher.h"

#include <atomic>
#include <unistd.h>

#include "base/log.h"
#include "base/sysbuf.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_module.h"

struct rtu_fdwatcher {
    // Must stay the first member: io_cb casts the ev_io pointer it gets from libev straight back
    // to the whole record.
    ev_io ev_peer;
    rtu_module *module;
    int fd;
    rtu_fd_handler handler;
    void *arg;
    rtu_loop *loop;
    std::atomic<int> dead{0};
    // Owned by the watcher once registration succeeds and released with it by free_call; null for
    // the plain module form.
    void *wrap;  // the adapter record of the old-module and proc forms
};

namespace {

void io_cb(struct ev_loop *el, ev_io *w, int)
{
    rtu_fdwatcher *fw = reinterpret_cast<rtu_fdwatcher *>(w);
    if (fw->dead.load(std::memory_order_acquire)) {
        // Unregistered from another thread; its stop is on the way.
        ev_io_stop(el, w);
        return;
    }
    // Saved and put back rather than cleared, so a caller that already had a current module on
    // this thread finds it again.
    rtu_module *saved = rtu_tls_module;
    rtu_tls_module = fw->module;
    fw->handler(fw->fd, fw->arg);
    rtu_tls_module = saved;
}

void start_call(rtu_loop *loop, void *arg, unsigned, double)
{
    rtu_fdwatcher *fw = static_cast<rtu_fdwatcher *>(arg);
    // A start queued from another thread can arrive after an unregister made on the loop's own
    // thread, whose stop ran at once; starting then would leave libev holding a record about to be
    // freed.
    if (!fw->dead.load(std::memory_order_acquire))
        ev_io_start(loop->ev_peer, &fw->ev_peer);
}

void stop_call(rtu_loop *loop, void *arg, unsigned close_fd, double)
{
    rtu_fdwatcher *fw = static_cast<rtu_fdwatcher *>(arg);
    // Stopping comes before closing, so libev never watches a closed number that the system may
    // already have reused. Stopping a watcher that was never started does nothing.
    ev_io_stop(loop->ev_peer, &fw->ev_peer);
    if (close_fd)
        close(fw->fd);
}

void free_call(rtu_loop *, void *arg, unsigned, double)
{
    rtu_fdwatcher *fw = static_cast<rtu_fdwatcher *>(arg);
    if (fw->wrap)
        sysbuf_put(fw->wrap);
    sysbuf_delete(fw);
}

// Here the unsigned argument carries the descriptor itself, whereas stop_call takes it as a yes/no
// flag.
void close_call(rtu_loop *, void *, unsigned fd, double)
{
    close(static_cast<int>(fd));
}

rtu_loop *loop_of(rtu_module *module)
{
    return module ? module->loop : rtu_get_loop("main");
}

// On -1 the caller still owns wrap; on 0 it belongs to the watcher.
int do_register(rtu_module *module, int fd, rtu_fd_handler handler, void *arg, void *wrap,
                int events = EV_READ)
{
    if (!handler) {
        log_error("FD handler must not be empty!");
        return -1;
    }
    rtu_loop *loop = loop_of(module);
    if (!loop) {
        log_error("No loop found for fd %d!", fd);
        return -1;
    }
    if (fd < 0) {
        log_error("Invalid fd %d!", fd);
        return -1;
    }
    pthread_mutex_lock(&loop->watchers_lock);
    // Lookup and insertion share one lock hold, so two threads cannot both register the same fd.
    // Read and write watchers share the map: with fd 7 watched for reading, registering it for
    // writing in that loop returns -1.
    if (loop->watchers.count(fd)) {
        pthread_mutex_unlock(&loop->watchers_lock);
        log_error("Must unregister same fd %d before register again!", fd);
        return -1;
    }
    rtu_fdwatcher *fw = sysbuf_new<rtu_fdwatcher>();
    fw->module = module;
    fw->fd = fd;
    fw->handler = handler;
    fw->arg = arg;
    fw->loop = loop;
    fw->wrap = wrap;
    ev_io_init(&fw->ev_peer, io_cb, fd, events);
    loop->watchers[fd] = fw;
    pthread_mutex_unlock(&loop->watchers_lock);
    rtu_loop_run_on(loop, start_call, fw, 0, 0.0);
    return 0;
}

int do_unregister(rtu_loop *loop, int fd, bool close_fd)
{
    if (!loop)
        return -1;
    pthread_mutex_lock(&loop->watchers_lock);
    rtu_fdwatcher *fw = nullptr;
    auto it = loop->watchers.find(fd);
    if (it != loop->watchers.end()) {
        fw = it->second;
        loop->watchers.erase(it);
    }
    pthread_mutex_unlock(&loop->watchers_lock);
    if (!fw) {
        // An unwatched descriptor is still closed on the loop, yet the result is -1 because no
        // watcher was found.
        if (close_fd && fd >= 0)
            rtu_loop_run_on(loop, close_call, nullptr, static_cast<unsigned>(fd), 0.0);
        return -1;
    }
    // No handler runs from here on, whichever thread is asking.
    fw->dead.store(1, std::memory_order_release);
    rtu_loop_run_on(loop, stop_call, fw, close_fd ? 1u : 0u, 0.0);
    // Queued even on the loop's own thread, so the record outlives a start_call still waiting in
    // the queue, and also the handler when it unregisters its own descriptor.
    rtu_loop_queue_call(loop, free_call, fw, 0, 0.0);
    return 0;
}

struct mainloop_wrap {
    mainloop_fd_handler handler;
    void *data;
};

void mainloop_adapter(int fd, void *arg)
{
    mainloop_wrap *w = static_cast<mainloop_wrap *>(arg);
    w->handler(fd, w->data);
}

// Carries the proc and its handler through the single arg pointer; proc_adapter drops the
// handler's int result.
struct proc_wrap {
    proc_fd_handler_func handler;
    proc *p;
};

void proc_adapter(int fd, void *arg)
{
    proc_wrap *w = static_cast<proc_wrap *>(arg);
    w->handler(fd, w->p);
}

}  // namespace

int rtu_module_register_fd(rtu_module *module, int fd, rtu_fd_handler handler, void *arg)
{
    return do_register(module, fd, handler, arg, nullptr);
}

int rtu_module_register_fd_write(rtu_module *module, int fd, rtu_fd_handler handler, void *arg)
{
    return do_register(module, fd, handler, arg, nullptr, EV_WRITE);
}

int rtu_module_unregister_fd(rtu_module *module, int fd)
{
    return do_unregister(loop_of(module), fd, false);
}

int rtu_module_unregister_close_fd(rtu_module *module, int fd)
{
    return do_unregister(loop_of(module), fd, true);
}

int mainloop_register_fd(int fd, mainloop_fd_handler handler, void *data)
{
    if (rtu_recording()) {
        rtu_pending_mainloop_fd(fd, handler, data);
        return 0;
    }
    if (!handler) {
        log_error("FD handler must not be empty!");
        // Failures here are only logged; the caller gets 0 either way.
        return 0;
    }
    mainloop_wrap *w = static_cast<mainloop_wrap *>(sysbuf_get(sizeof(mainloop_wrap)));
    w->handler = handler;
    w->data = data;
    if (do_register(nullptr, fd, mainloop_adapter, w, w) != 0) {
        // The failed registration did not take the wrap, so it is released here.
        sysbuf_put(w);
        return 0;
    }
    log_debug("MAINLOOP FD REGISTERED! %d", fd);
    return 0;
}

int mainloop_unregister_fd(int fd)
{
    do_unregister(rtu_get_loop("main"), fd, false);
    return 0;
}

int proc_register_fd(proc *p, int fd, proc_fd_handler_func h)
{
    if (rtu_recording()) {
        rtu_pending_proc_fd(p, fd, h);
        return 0;
    }
    if (!p || !static_cast<rtu_module *>(p)->loop) {
        log_error("No loop found for fd %d!", fd);
        return 0;
    }
    if (!h) {
        log_error("FD handler must not be empty!");
        return 0;
    }
    proc_wrap *w = static_cast<proc_wrap *>(sysbuf_get(sizeof(proc_wrap)));
    w->handler = h;
    w->p = p;
    if (do_register(p, fd, proc_adapter, w, w) != 0) {
        sysbuf_put(w);
        return 0;
    }
    log_debug("PROC %s FD REGISTERED! %d", p->mod_name ? p->mod_name : "", fd);
    return 0;
}

int proc_unregister_fd(proc *p, int fd)
{
    if (p)
        do_unregister(static_cast<rtu_module *>(p)->loop, fd, false);
    return 0;
}

int proc_unregister_close_fd(proc *p, int fd)
{
    if (p)
        do_unregister(static_cast<rtu_module *>(p)->loop, fd, true);
    return 0;
}
