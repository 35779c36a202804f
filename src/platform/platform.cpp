// The platform variant this build was made for.
#include "platform/platform.h"

const char *platform_variant_name()
{
#if defined(KXB_PLATFORM_BOX)
    return "box";
#else
    return "desk";
#endif
}
