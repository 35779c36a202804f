#include "diagnostics/remote_update/ru_flow.h"

#include "base/log.h"

namespace {
rtu_module *g_module;
ru_finished_notifier g_notifier;
}  // namespace

int ru_init(rtu_module *module)
{
    g_module = module;
    return 0;
}

int ru_start_update(const char *node_name, const char *path)
{
    if (!node_name || !path) {
        log_at(1, "Invalid parameters.");
        return -1;
    }
    // no flow yet: nothing can be flashed
    log_at(4, "The diagnostic flow of node[%s] is NOT started.", node_name);
    return -1;
}

void ru_register_finished_notifier(ru_finished_notifier notifier)
{
    if (g_notifier)
        log_at(1, "Invalid parameters.");
    g_notifier = notifier;
    (void)g_module;
}
