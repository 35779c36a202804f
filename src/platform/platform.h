#pragma once

// Name of the platform variant the program was built for: "box" or "desk".
const char *platform_variant_name();
