/*
 * Forwards to the one diagnostic module registration, keeping callers off it.
 */
#include "diagnostics/diagnostics.h"

#include "diagnostics/diagnostic/diag_module.h"

void diagnostics_register()
{
    rtu_register_diagnostic_modinfo();
}
