#include "base/sysexit.h"

#include <cstdio>
#include <unistd.h>

void sys_exit(int status)
{
    // Whatever stdio still buffers goes out first; _exit then ends every
    // thread at once, without running static destructors under their feet.
    fflush(nullptr);
    _exit(status);
}
