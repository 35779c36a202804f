#pragma once
// The switch module "sw": the hardware switches of the "gpio-keys" input
// device (ignition, MCU2's handshake line and others) posted as EVENT_APP_SW
// {code, val}, every switch once at start and each change after.
#include "runtime/rtu.h"

struct module_sw : module {
    int handshake_st;  // not used
    int fd;            // the input device; -1 once its watch has stopped
};

// Registration of the older module "sw".
void module_sw_register();
struct module *module_sw_create(module_info *info);
