// The runtime tests' helpers (loops, waiting, running on a loop), for the
// phone-app server's tests.
#include "../runtime/support_rt.cpp"
