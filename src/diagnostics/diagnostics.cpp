#include "diagnostics/diagnostics.h"

#include "diagnostics/uds_if/uds_if.h"

void diagnostics_register()
{
    proc_module_uds_if_register();
}
