#pragma once
// Modules: every component is a module bound to one loop. Three kinds rest on
// rtu_module: procs (proc types registered by name, instances created from
// the task configuration in the loop it names), older modules (module_info,
// all created at start in loop "main") and framework module types
// (rtu_modinfo with an rtu_modops table, created from the task
// configuration like procs).
#include <cstdint>

#include "base/xmlconfig.h"

struct octstr;
struct list;
struct rtu_loop;
struct rtu_module;
struct proc;

// Operations of a framework module type; any slot may be empty.
struct rtu_modops {
    int (*init)(rtu_module *module);        // at binding; < 0 refuses the module
    int (*prepare)(rtu_module *module);     // in the prepare step, main thread
    void (*callback)(rtu_module *module, void *data);  // never called by the framework
    void (*clear)(rtu_module *module);      // on stop, on the module's loop
    const xml_proc *(*get_xml_procs)(rtu_module *module);  // table for its settings
};

struct rtu_modinfo {
    const char *type;
    rtu_modops ops;
};

// The base record of every module. Procs and older modules inherit it, so a
// pointer to the one is a pointer to the other. Records are never freed while
// the process runs.
struct rtu_module {
    char *type;              // the module's own copy of its type name
    octstr *name;            // instance name
    void *data;              // private data (rtu_module_get_data/set_data)
    unsigned state;          // state bits a subscription may require
    rtu_loop *loop;          // the loop it belongs to
    const rtu_modops *ops;   // its framework module type's operations, or none
    int asyntask_running;    // 1 while a task of the module is outstanding
    void *asyntask_retval;   // the last task's result
    int asyncallback_called;
    struct proc *proc;       // the proc when the module is one, else none
    void *module;            // not used
};

// Operations of a proc type, in slot order.
struct proc_ops {
    int (*prepare)(proc *p);
    void (*callback)(proc *p, void *data);  // proc_send_data's receiver
    void (*destroy)(proc *p);               // never called: procs live on
    const xml_proc *(*get_xml_procs)(proc *p);
};

// The record that every proc's state record inherits first.
struct proc : rtu_module {
    int id;
    int type;
    uint32_t timeout;
    list *ds;
    void *priv;
    const char *mod_name;   // registration name: "proc-" plus the type
    octstr *name;           // instance name from the task configuration
    const proc_ops *ops;    // set by the type's create function
};

struct proc_module_info {
    const char *name;              // "proc-" plus the type
    proc *(*create)();             // a new proc record (state record)
    void *module_init;             // empty in every registration
    void *handle;                  // empty in every registration
};

// The base of every older module's state record.
struct module : rtu_module {
    const char *name;   // registration name
};

struct module_info {
    const char *name;
    module *(*create)(module_info *info);
};

// One "module" element of the task configuration.
struct rtu_modconf {
    char type[51];
    char name[51];
    char loop[51];
    int required;
    int active;
};

// Registries, filled by explicit registration calls before the loops exist;
// the records passed stay the caller's and must live for the whole process.
int proc_module_register(proc_module_info *info);
int module_register(module_info *info);
int rtu_register_modinfo(rtu_modinfo *info);

// A proc of the registration "proc-" + type (first RTU_NAME_MAX characters
// compared), not yet in a loop; none when the type is unknown or create fails.
proc *proc_create(const char *type);
// Binds a proc made by proc_create to loop "can" as module "can-dev" and runs
// its prepare operation on the calling thread. The result of binding.
int proc_start(proc *p);
// Do nothing: procs live until the process ends.
void proc_destroy(proc *p);
void proc_exit(proc *p);
void proc_stop(proc *p);

// Clears the rtu_module part and binds it to the loop of that name: its type
// copy, its framework operations (when the type is a framework module type),
// its name, its init operation; appended to the loop's modules. 0 or -1 (a
// module whose binding fails is never left in a loop).
int rtu_module_init(rtu_module *module, const char *type, const char *name,
                    const char *loop_name);
// A proc when type is a proc type, otherwise a bare module; none on failure.
rtu_module *rtu_module_create(const char *type, const char *name, const char *loop_name);
// The clear operation of the module's framework type, when it has one.
void rtu_module_destroy(rtu_module *module);
int rtu_module_prepare(rtu_module *module);
const xml_proc *rtu_module_get_xml_procs(rtu_module *module);
const xml_proc *proc_get_xml_procs(proc *p);

void *rtu_module_get_data(rtu_module *module);
void rtu_module_set_data(rtu_module *module, void *data);
unsigned rtu_module_get_state(rtu_module *module);
void rtu_module_set_state(rtu_module *module, unsigned state);
rtu_loop *rtu_module_get_loop(rtu_module *module);
// A module by instance name over all loops, or none.
rtu_module *rtu_get_module(const char *name);
// The module whose handler runs on the calling thread, or none.
rtu_module *rtu_get_current_module();

// Creates every older module, in registration order, in loop "main".
void module_startup();
// Reads the task configuration, then state SYS_STATE_PREPARE.
void rtu_load_modules();
// The task configuration alone (rtu_load_modules without the state change).
void rtu_load_modconf();
// Every module's prepare, loops in creation order, modules in creation order.
void rtu_prepare_modules();

// Runs the proc's callback operation with (p, data) later on the proc's loop
// thread, whichever thread calls it (even the proc's own). data belongs to
// the receiver from then on. 0, or -1 (no callback operation, or the call
// could not be queued: data stays the caller's).
int proc_send_data(proc *p, void *data);
