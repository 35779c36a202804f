#include "diagnostics/diagnostics.h"

#include "diagnostics/diagnostic/diag_module.h"
#include "diagnostics/uds_if/uds_if.h"

void diagnostics_register()
{
    rtu_register_diagnostic_modinfo();
    proc_module_uds_if_register();
}
