// The box: the named points of a step are not acted on.
#include "platform/step.h"

void platform_step(const char *) {}
