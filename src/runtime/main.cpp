// kxb: the registrations, in their order, then the program entry.
#include "base/can_trace.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/sysexit.h"
#include "runtime/entry.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_event.h"
#include "vehicle/gnss/gpsmanager.h"
#include "vehicle/gyro/gyro.h"
#include "vehicle/led/led.h"
#include "vehicle/time/timesync.h"
#include "vehicle/wdog/wdog.h"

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
#ifdef KXB_TEST_PROCS
    kxb_test_procs_register();
#endif
    proc_gyro_register();
    module_gpsmanager_register();
    module_timesync_register();
    module_wdog_register();
    module_led_register();
    can_trace_register_formats();
    rtu_register_sys_evops();
    event_catalogue_register();
    octstr_init();
    sys_exit(entry_main(argc, argv));
}
