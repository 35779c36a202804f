#include "diagnostics/diagnostics.h"

void diagnostics_register()
{
}
