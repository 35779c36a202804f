// The runtime's test helpers serve the telematics procs too.
#include "../runtime/support_rt.cpp"
