// The runtime tests' helpers (loops, configuration, log capture).
#include "../runtime/support_rt.cpp"
