#pragma once
// Asynchronous tasks: a blocking job of a module runs on the thread pool and
// its completion comes back to the module's loop as an event. One task per
// module at a time; a new one may be started once the completion callback
// has returned.
struct rtu_module;

typedef void *(*rtu_asyntask_handler)(rtu_module *module, void *arg);
typedef void (*rtu_callback_handler)(rtu_module *module, void *arg);

// A deferred call carried by EVENT_SYS_MODULE_CALLBACK and
// EVENT_SYS_ASYNC_CALLBACK.
struct rtu_callback {
    rtu_module *module;
    rtu_callback_handler handler;
    void *arg;
};

struct rtu_asyntask {
    rtu_module *module;
    rtu_asyntask_handler handler;
    void *arg;
    rtu_callback_handler callback;
};

// handler(module, arg) on a pool thread, then callback(module, result) on
// the module's loop thread. 0, or -1 ("Thread pool must not be empty!",
// "Already has a async task running", a missing module or handler, or the
// pool's refusal); after -1 no callback comes.
int rtu_module_run_asyntask(rtu_module *module, rtu_asyntask_handler handler, void *arg,
                            rtu_callback_handler callback);
int rtu_module_is_asyntask_running(rtu_module *module);

// For work whose length an outsider decides: as rtu_module_run_asyntask,
// but when there is no pool to run it (none configured, or it refused the
// task) handler and then callback run here on the caller's thread, so the
// work is done either way. -1 (nothing ran) only when a task of the module
// runs already, or module or handler is missing.
int rtu_module_run_asyntask_or_inline(rtu_module *module, rtu_asyntask_handler handler,
                                      void *arg, rtu_callback_handler callback);
