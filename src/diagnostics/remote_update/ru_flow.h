#pragma once
// The MCU2 flash flow's door for the diagnostic module. Until the flow is
// built, ru_start_update refuses every package (the module then reports the
// update as failed, result 1); ru_init and the notifier are in place so the
// module's side does not change when the flow arrives.
struct rtu_module;

typedef void (*ru_finished_notifier)(rtu_module *module, int result);

int ru_init(rtu_module *module);
// 0 when the flow has started (the notifier follows once), -1 otherwise.
int ru_start_update(const char *node_name, const char *path);
void ru_register_finished_notifier(ru_finished_notifier notifier);
