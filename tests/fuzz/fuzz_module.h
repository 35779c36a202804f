#pragma once
// A runtime whose loops never run (the target's thread acts as the loop's),
// in steps for targets that create their module themselves, and a module of
// the target's own in loop "main" of it. Made once per process.
#include <string>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "fuzz_support.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "runtime/rtu_internal.h"

namespace fuzz {

// The runtime's buffers, logging and event tables, before any module type
// is registered.
inline void runtime()
{
    sysbuf_init();
    octstr_init();
    setup();
    rtu_register_sys_evops();
    event_catalogue_register();
}

// The configuration manager over the private directory: loops of these
// names and no thread pool, manager_keys more keys of the manager's array,
// keys more of the configuration after it. The sidecars stay in the
// directory.
inline void manager_config(const std::string &loops = "main", const std::string &manager_keys = "",
                           const std::string &keys = "")
{
    const std::string &d = dir();
    write_file(d + "config.xml",
               "<config><array name=\"config_manager\"><key name=\"loop_names\">" + loops +
                   "</key><key name=\"threads_in_pool\">0</key>" + manager_keys + "</array>" +
                   keys + "</config>");
    confpath_set(d.c_str());
    static std::string sys = d + "sys", md5 = d + "md5", bak = d + "bak", bak_md5 = d + "bak_md5";
    md5path[0] = {sys.c_str(), md5.c_str()};
    md5path[1] = {bak.c_str(), bak_md5.c_str()};
    if (config_manager_init((d + "config.xml").c_str()) != 0)
        abort();
}

// The configured loops, made but never run, and the system preparing:
// modules may be created now; the target moves the system to run after.
inline void create_loops()
{
    rtu_enable_block_rst(0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
}

inline rtu_module *module(rtu_modinfo *info)
{
    runtime();
    rtu_register_modinfo(info);
    manager_config();
    create_loops();
    rtu_module *m = rtu_module_create(info->type, "fm", "main");
    if (!m)
        abort();
    sys_state.store(SYS_STATE_RUN);
    return m;
}

// The loop never runs: a destroyed timer's release is queued on it and
// would pile up input after input until the process runs out of memory.
inline void run_queued_calls(rtu_module *m)
{
    rtu_loop *loop = m->loop;
    ev_invoke(loop->ev_peer, &loop->event_watcher, EV_ASYNC);
}

} // namespace fuzz
