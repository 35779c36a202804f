/*
 * Keeps the registries of module kinds, builds modules from them and binds each one to a loop.
 * Registration has to come first, then the loops, then creation, because binding looks up both the
 * kind and the loop by name. A type is tried as a proc first and otherwise becomes a plain module;
 * both go through rtu_module_init, which puts the module on its loop's list. The prepare, clear
 * and XML calls then go to the operations of the module or of its proc, and proc_send_data reaches
 * a proc's callback through the loop's queue.
 */
#include "runtime/rtu_module.h"

#include <cstring>
#include <vector>

#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/rtu_event.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_loop.h"
#include "runtime/rtu_task.h"

namespace {

// The three registries, filled before the loops exist and read afterwards;
// never destroyed, since loop threads may read them while the process ends.
std::vector<proc_module_info *> &proc_types()
{
    static auto *v = new std::vector<proc_module_info *>;
    return *v;
}

std::vector<module_info *> &older_modules()
{
    static auto *v = new std::vector<module_info *>;
    return *v;
}

std::vector<rtu_modinfo *> &modinfos()
{
    static auto *v = new std::vector<rtu_modinfo *>;
    return *v;
}

// Records whose binding failed. What their create functions recorded in
// SYS_STATE_INIT still names them until the replay drops it, and their type
// may have handed them out further, so they live on like every module does.
std::vector<rtu_module *> &unbound_modules()
{
    static auto *v = new std::vector<rtu_module *>;
    return *v;
}

// The first registered match wins, so a later entry whose type has the same first RTU_NAME_MAX
// characters is never found.
rtu_modinfo *find_modinfo(const char *type)
{
    for (rtu_modinfo *info : modinfos())
        if (info->type && strncmp(info->type, type, RTU_NAME_MAX) == 0)
            return info;
    return nullptr;
}

// Drops the pointers without freeing them, so the owner must release type and name beforehand.
void reset_module(rtu_module *m)
{
    m->type = nullptr;
    m->name = nullptr;
    m->data = nullptr;
    m->state = 0;
    m->loop = nullptr;
    m->ops = nullptr;
    m->asyntask_running = 0;
    m->asyntask_retval = nullptr;
    m->asyncallback_called = 0;
    m->proc = nullptr;
    m->module = nullptr;
}

// Runs on the loop's thread for an event posted by proc_send_data. A proc bound by rtu_module_init
// alone has no proc pointer; the module is then the proc itself, which makes the cast valid.
void send_data_adapter(rtu_module *module, void *data)
{
    proc *p = module->proc ? module->proc : static_cast<proc *>(module);
    if (p->ops && p->ops->callback)
        p->ops->callback(p, data);
}

}  // namespace

int proc_module_register(proc_module_info *info)
{
    if (!info || !info->name)
        return -1;
    proc_types().push_back(info);
    return 0;
}

int module_register(module_info *info)
{
    if (!info || !info->name)
        return -1;
    older_modules().push_back(info);
    return 0;
}

int rtu_register_modinfo(rtu_modinfo *info)
{
    if (!info || !info->type)
        return -1;
    modinfos().push_back(info);
    return 0;
}

proc *proc_create(const char *type)
{
    if (!type)
        return nullptr;
    // Proc types are registered with a "proc-" prefix: type "can" looks for "proc-can". The prefix
    // counts towards the RTU_NAME_MAX characters compared, so 45 characters of the type itself
    // decide. A match without a create function ends the search with null.
    char name[RTU_NAME_MAX + 8];
    snprintf(name, sizeof(name), "proc-%s", type);
    for (proc_module_info *info : proc_types()) {
        if (strncmp(info->name, name, RTU_NAME_MAX) != 0)
            continue;
        if (!info->create)
            return nullptr;
        proc *p = info->create();
        if (p)
            p->mod_name = info->name;
        return p;
    }
    return nullptr;
}

int rtu_module_init(rtu_module *module, const char *type, const char *name,
                    const char *loop_name)
{
    if (!module) {
        log_error("Module must not be empty!");
        return -1;
    }
    // Clears whatever a create function stored in these fields, so they can only be filled from
    // the init operation on. Call this once per module: each success appends it to a loop's list.
    reset_module(module);
    rtu_loop *loop = rtu_get_loop(loop_name);
    if (!loop) {
        log_error("No loop found!");
        return -1;
    }
    module->loop = loop;
    module->type = util_str_copy(type ? type : "");
    rtu_modinfo *info = find_modinfo(module->type);
    if (info)
        module->ops = &info->ops;
    if (name)
        module->name = octstr_str_create(name);
    // The init operation already sees loop, type, name and ops, but proc is still null, as callers
    // set it afterwards. On failure the module has not been listed yet, so releasing the strings
    // and resetting the record undoes the binding.
    if (module->ops && module->ops->init && module->ops->init(module) < 0) {
        log_error("Module initialization failed!");
        sysbuf_put(module->type);
        octstr_destroy(module->name);
        reset_module(module);
        return -1;
    }
    return rtu_loop_add_module(loop, module);
}

rtu_module *rtu_module_create(const char *type, const char *name, const char *loop_name)
{
    proc *p = proc_create(type);
    if (p) {
        rtu_module *m = p;
        if (rtu_module_init(m, type, name, loop_name) == 0) {
            m->proc = p;
            p->name = octstr_str_create(name);
            return m;
        }
        // Its record stays: what its create function recorded names it, and
        // the replay drops that for want of a loop.
        unbound_modules().push_back(m);
    }
    // Reached when no proc type matches, when its create function gives nothing, or when binding
    // the proc failed. This record can be freed on failure because it has not been put on a list.
    rtu_module *m = static_cast<rtu_module *>(sysbuf_getz(sizeof(rtu_module)));
    if (rtu_module_init(m, type, name, loop_name) != 0) {
        sysbuf_put(m);
        return nullptr;
    }
    return m;
}

int proc_start(proc *p)
{
    if (!p)
        return -1;
    int ret = rtu_module_init(p, "can-dev", "can-dev", "can");
    if (ret != 0)
        return ret;
    rtu_module *m = p;
    m->proc = p;
    if (!p->name)
        p->name = octstr_str_create("can-dev");
    // Prepared at once, since a proc started during or after rtu_prepare_modules is not in the set
    // that function walks. A failed prepare is only logged: the proc stays bound and 0 is
    // returned.
    if (rtu_module_prepare(m) < 0)
        log_error("Prepare module %s failed.", octstr_get_cstr(m->name));
    return ret;
}

void proc_destroy(proc *) {}
void proc_exit(proc *) {}
void proc_stop(proc *) {}

// Runs the clear operation only. The record is not freed and stays on its loop's list, so
// rtu_get_module still finds it.
void rtu_module_destroy(rtu_module *module)
{
    if (module && module->ops && module->ops->clear)
        module->ops->clear(module);
}

// At most one operation runs: the module's own goes before the proc's. With neither, 0 is
// returned, which counts as success.
int rtu_module_prepare(rtu_module *module)
{
    if (!module)
        return -1;
    if (module->ops && module->ops->prepare)
        return module->ops->prepare(module);
    if (module->proc && module->proc->ops && module->proc->ops->prepare)
        return module->proc->ops->prepare(module->proc);
    return 0;
}

const xml_proc *proc_get_xml_procs(proc *p)
{
    if (p && p->ops && p->ops->get_xml_procs)
        return p->ops->get_xml_procs(p);
    return nullptr;
}

const xml_proc *rtu_module_get_xml_procs(rtu_module *module)
{
    if (!module)
        return nullptr;
    // The proc goes first here, the reverse of rtu_module_prepare, and once one is set the
    // module's own operation is not asked, even if the proc gives null.
    if (module->proc)
        return proc_get_xml_procs(module->proc);
    if (module->ops && module->ops->get_xml_procs)
        return module->ops->get_xml_procs(module);
    return nullptr;
}

void *rtu_module_get_data(rtu_module *module)
{
    return module ? module->data : nullptr;
}

void rtu_module_set_data(rtu_module *module, void *data)
{
    if (module)
        module->data = data;
}

unsigned rtu_module_get_state(rtu_module *module)
{
    return module ? module->state : 0;
}

void rtu_module_set_state(rtu_module *module, unsigned state)
{
    if (module)
        module->state = state;
}

rtu_loop *rtu_module_get_loop(rtu_module *module)
{
    return module ? module->loop : nullptr;
}

// Searches the loops in creation order and each loop's modules in the order they were added, so
// the first of two equal names wins. Modules without a name are skipped.
rtu_module *rtu_get_module(const char *name)
{
    if (!name)
        return nullptr;
    list *loops = rtu_get_loops();
    for (node *n = loops ? loops->head : nullptr; n; n = n->next) {
        for (rtu_module *m : rtu_loop_modules_snapshot(static_cast<rtu_loop *>(n->data)))
            if (m->name && strncmp(octstr_get_cstr(m->name), name, RTU_NAME_MAX) == 0)
                return m;
    }
    return nullptr;
}

rtu_module *rtu_get_current_module()
{
    return rtu_tls_module;
}

void module_startup()
{
    int count = 0;
    for (module_info *info : older_modules()) {
        count++;
        module *m = info->create ? info->create(info) : nullptr;
        if (m) {
            m->name = info->name;
            // Needs the "main" loop to exist. A module that cannot be bound is kept rather than
            // freed, as its create function may have handed the pointer out.
            if (rtu_module_init(m, info->name, info->name, "main") != 0)
                unbound_modules().push_back(m);
        }
        log_debug("#%d OLD MODULE %s LOAD IN MAIN LOOP!", count, info->name);
    }
}

void rtu_load_modules()
{
    rtu_load_modconf();
    log_debug("\nINIT FINISHED. IN PREPARE NOW. STATE = %d\n", 1);
    // Switched only after the configuration has been loaded, so create functions called while it
    // loads still see the earlier state.
    sys_state.store(SYS_STATE_PREPARE);
}

void rtu_prepare_modules()
{
    // The modules as they are now: one that a prepare operation starts with
    // proc_start has had its prepare there already.
    std::vector<rtu_module *> all;
    list *loops = rtu_get_loops();
    for (node *n = loops ? loops->head : nullptr; n; n = n->next)
        for (rtu_module *m : rtu_loop_modules_snapshot(static_cast<rtu_loop *>(n->data)))
            all.push_back(m);
    // A failed prepare is logged and the remaining modules still get theirs.
    for (rtu_module *m : all)
        if (rtu_module_prepare(m) < 0)
            log_error("Prepare module %s failed.", octstr_get_cstr(m->name));
}

// Returning 0 means queued, not handled: the callback runs later on the loop's thread, even when
// the caller is on that thread. The data pointer must therefore stay valid after this returns. A
// proc not yet bound to a loop gets -1.
int proc_send_data(proc *p, void *data)
{
    if (!p || !p->ops || !p->ops->callback)
        return -1;
    rtu_module *m = p;
    if (!m->loop)
        return -1;
    rtu_callback cb = {m, send_data_adapter, data};
    rtu_event *ev = rtu_event_create(EVENT_SYS_MODULE_CALLBACK, &cb, nullptr);
    if (!ev)
        return -1;
    if (rtu_loop_post_event(m->loop, ev) != 0) {
        rtu_event_destroy(ev);
        return -1;
    }
    return 0;
}
