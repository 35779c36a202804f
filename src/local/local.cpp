#include "local/local.h"

#include "local/http_server/http_server.h"

void local_register()
{
    proc_module_http_server_register();
}
