#pragma once
// Descriptor watchers: a descriptor watched for readability in a loop,
// level-triggered (the handler must read or unregister, or it runs again at
// once). One watcher per descriptor and loop. Registering and unregistering
// work from any thread; from another thread the libev work is handed to the
// owning loop, and a handler never runs once its unregister has returned.
// Close a descriptor only after its watcher has been stopped on its loop:
// from another thread use the *_close_fd forms, which close it there.
struct rtu_module;
struct proc;

typedef void (*rtu_fd_handler)(int fd, void *arg);
typedef void (*mainloop_fd_handler)(int fd, void *data);
typedef int (*proc_fd_handler_func)(int fd, proc *p);

// In the module's loop (loop "main" for none). 0, or -1 (no handler, no
// loop, or the loop watches fd already: "Must unregister same fd %d before
// register again!").
int rtu_module_register_fd(rtu_module *module, int fd, rtu_fd_handler handler, void *arg);
// The same for writability (a send that completes later: an ISO-TP socket
// is writable again once its message is off the bus). Unregistered as above.
int rtu_module_register_fd_write(rtu_module *module, int fd, rtu_fd_handler handler, void *arg);
// Stops and releases the loop's watcher of fd, if any. 0, or -1 when none.
int rtu_module_unregister_fd(rtu_module *module, int fd);
// The same, then closes fd on the loop once the watcher is stopped (closes it
// also when it was not watched).
int rtu_module_unregister_close_fd(rtu_module *module, int fd);

// Old-module form, loop "main"; recorded in SYS_STATE_INIT. 0.
int mainloop_register_fd(int fd, mainloop_fd_handler handler, void *data);
int mainloop_unregister_fd(int fd);
// Proc form, in p's loop, calling h(fd, p); recorded in SYS_STATE_INIT. 0.
int proc_register_fd(proc *p, int fd, proc_fd_handler_func h);
int proc_unregister_fd(proc *p, int fd);
int proc_unregister_close_fd(proc *p, int fd);
