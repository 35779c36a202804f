/*
 * Registers the proc types of the local services by calling each module's own register function in
 * turn.
 */
#include "local/local.h"

#include "local/brix_server/brix_server.h"
#include "local/eol/proc_eol.h"
#include "local/http_server/http_server.h"
#include "local/ota_dbus/ota_dbus_server.h"

void local_register()
{
    proc_module_http_server_register();
    proc_module_dbus_server_register();
    proc_module_brix_server_register();
    proc_module_eol_register();
}
