// The runtime tests' helpers (loops, waiting, running on a loop), for the
// telematics tests that record the events a handler posts.
#include "../runtime/support_rt.cpp"
