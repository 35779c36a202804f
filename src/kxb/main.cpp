// kxb: the registrations, in their order, then the program entry. This is the
// top of the tree: each subsystem below exposes one registration call.
#include <cstdlib>

#include "base/can_trace.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/sysexit.h"
#include "diagnostics/diagnostics.h"
#include "local/local.h"
#include "runtime/entry.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_event.h"
#include "telematics/telematics.h"
#include "vehicle/vehicle.h"

#ifdef KXB_TEST_PROCS
// Test builds only: the test-only proc and module types.
void kxb_test_procs_register();
#endif

int main(int argc, char **argv)
{
    // The pool's size classes and the empty registries first; then the proc
    // types, the older modules and the trace formats; then the payload
    // operations; the byte-string cache last.
    sysbuf_init();
    vehicle_register_procs();
    telematics_register();
    diagnostics_register();
    local_register();
#ifdef KXB_TEST_PROCS
    kxb_test_procs_register();
#endif
    bool with_powermanager = true;
    bool with_canmanager = true;
#ifdef KXB_TEST_PROCS
    // Test builds: the tests of a bare device owner stand in for the power
    // manager, whose repeats of the state it wants would answer theirs; a
    // power manager's test that needs CAN's report late answers for CAN.
    with_powermanager = getenv("KXB_TEST_NO_POWERMANAGER") == nullptr;
    with_canmanager = getenv("KXB_TEST_NO_CANMANAGER") == nullptr;
#endif
    vehicle_register_modules(with_powermanager, with_canmanager);
    can_trace_register_formats();
    rtu_register_sys_evops();
    event_catalogue_register();
    octstr_init();
    sys_exit(entry_main(argc, argv));
}
