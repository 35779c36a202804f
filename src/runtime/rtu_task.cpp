/*
 * Runs a module's blocking job on the thread pool and brings the result back to the module's loop.
 * rtu_module_run_asyntask claims the module's asyntask_running flag and queues task_run, which
 * calls the handler on a worker and posts an event whose data rtu_task_complete unpacks to call
 * the callback. The flag is shared between threads and admits one task at a time. It is released
 * after the callback has returned, or at once when the task or its result could not be handed on.
 */
#include "runtime/rtu_task.h"

#include <atomic>

#include "base/log.h"
#include "base/sysbuf.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_module.h"
#include "runtime/thpool.h"

namespace {

// The flag is a plain int in rtu_module but is changed by callers, pool threads and the loop, so
// go through this reference for each access.
std::atomic_ref<int> running_of(rtu_module *m)
{
    return std::atomic_ref<int>(m->asyntask_running);
}

// On a pool thread: run the job, then hand its result to the module's loop.
void task_run(void *arg)
{
    rtu_asyntask *task = static_cast<rtu_asyntask *>(arg);
    rtu_module *m = task->module;
    void *result = task->handler(m, task->arg);
    rtu_callback cb = {m, task->callback, result};
    sysbuf_put(task);

    rtu_event *ev = rtu_event_create(EVENT_SYS_ASYNC_CALLBACK, &cb, nullptr);
    if (!ev || rtu_loop_post_event(m->loop, ev) != 0) {
        log_error("Async task result of %s could not be handed to its loop!",
                  m->type ? m->type : "");
        if (ev)
            rtu_event_destroy(ev);
        // No completion will come to clear the flag; left at 1 it would refuse each later task of
        // the module.
        running_of(m).store(0);
    }
}

}  // namespace

void rtu_task_complete(rtu_event *ev)
{
    rtu_callback *cb = static_cast<rtu_callback *>(ev->data);
    if (!cb || !cb->module)
        return;
    rtu_module *m = cb->module;
    // Stored before the callback runs, so the callback can already read it from the module.
    m->asyntask_retval = cb->arg;
    if (cb->handler) {
        rtu_module *saved = rtu_tls_module;
        rtu_tls_module = m;
        cb->handler(m, cb->arg);
        rtu_tls_module = saved;
    }
    // Only now may the module start its next task.
    running_of(m).store(0);
}

int rtu_module_run_asyntask(rtu_module *module, rtu_asyntask_handler handler, void *arg,
                            rtu_callback_handler callback)
{
    if (!module) {
        log_error("Module must not be empty when create asynchronized task!");
        return -1;
    }
    threadpool pool = get_threadpool();
    if (!pool) {
        log_error("Thread pool must not be empty!");
        return -1;
    }
    if (!handler) {
        log_error("Asynchronized task function itself must be defined!");
        return -1;
    }
    if (!module->loop) {
        log_error("Module must not be empty when create asynchronized task!");
        return -1;
    }
    int expected = 0;
    // Test and claim in one step: of two threads calling together, one changes 0 to 1 and the
    // other is refused.
    if (!running_of(module).compare_exchange_strong(expected, 1)) {
        log_error("Already has a async task running");
        return -1;
    }
    rtu_asyntask *task = static_cast<rtu_asyntask *>(sysbuf_get(sizeof(rtu_asyntask)));
    task->module = module;
    task->handler = handler;
    task->arg = arg;
    task->callback = callback;
    int ret = thpool_add_work(pool, task_run, task);
    if (ret != 0) {
        // The pool did not take the task, so the claim is undone and the record is still ours to
        // release.
        running_of(module).store(0);
        sysbuf_put(task);
        log_error("Async task run failed!");
        return ret;
    }
    return 0;
}

int rtu_module_is_asyntask_running(rtu_module *module)
{
    return module ? running_of(module).load() : 0;
}

int rtu_module_run_asyntask_or_inline(rtu_module *module, rtu_asyntask_handler handler,
                                      void *arg, rtu_callback_handler callback)
{
    if (!module || !handler)
        return -1;
    if (get_threadpool() && rtu_module_run_asyntask(module, handler, arg, callback) == 0)
        return 0;
    // Tells a busy module from a pool that cannot take the work. Only the latter may go on inline,
    // or two jobs of one module would overlap.
    if (rtu_module_is_asyntask_running(module))
        return -1;
    void *result = handler(module, arg);
    if (callback)
        callback(module, result);
    return 0;
}
