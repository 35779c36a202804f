#include "local/local.h"

#include "local/ota_dbus/ota_dbus_server.h"

void local_register()
{
    proc_module_dbus_server_register();
}
