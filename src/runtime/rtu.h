#pragma once
// The runtime framework in one include.
#include "runtime/rtu_loop.h"
#include "runtime/rtu_module.h"
#include "runtime/rtu_event.h"
#include "runtime/rtu_timer.h"
#include "runtime/rtu_fdwatcher.h"
#include "runtime/rtu_task.h"
#include "runtime/thpool.h"
