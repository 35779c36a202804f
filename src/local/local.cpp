#include "local/local.h"

void local_register()
{
}
