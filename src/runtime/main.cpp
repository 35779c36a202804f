// kxb: the registrations, in their order, then the program entry.
#include <cstdlib>

#include "base/can_trace.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/sysexit.h"
#include "runtime/entry.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_event.h"
#include "vehicle/canmanager/canmanager.h"
#include "vehicle/mcuinteract/mcuinteract.h"
#include "vehicle/can_in/can_in.h"
#include "vehicle/cansig_law/cansig_law.h"
#include "vehicle/cansend/cansend.h"
#include "vehicle/spi/vyk_spi.h"
#include "vehicle/gnss/gpsmanager.h"
#include "vehicle/gyro/gyro.h"
#include "vehicle/modem/rild.h"
#include "vehicle/led/led.h"
#include "vehicle/time/timesync.h"
#include "vehicle/wdog/wdog.h"
#include "telematics/proc_vyk_remote.h"
#include "telematics/inspector/inspector.h"
#include "vehicle/power/powermanager.h"
#include "vehicle/power/powermode.h"
#include "vehicle/switches/sw.h"
#include "vehicle/wlan/wland.h"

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
    proc_module_vyk_spi_register();
    proc_module_can_in_register();
    proc_module_cansig_law_pro_register();
    proc_module_can_send_register();
    proc_gyro_register();
    proc_rild_register();
    proc_module_vyk_remote_register();
    proc_module_vyk_inspector_register();
    proc_module_wland_register();
#ifdef KXB_TEST_PROCS
    kxb_test_procs_register();
#endif
    // The older modules, created in this order: canmanager, gpsmanager,
    // mcuinteract, powermanager, powermode, sw, timesync, wdog, led, appsys
    // (always last). One line each.
    module_canmanager_register();
    module_gpsmanager_register();
    module_mcuinteract_register();
#ifdef KXB_TEST_PROCS
    // Test builds: the tests of a bare device owner stand in for the power
    // manager, whose repeats of the state it wants would answer theirs.
    if (!getenv("KXB_TEST_NO_POWERMANAGER"))
#endif
        module_powermanager_register();
    module_powermode_register();
    module_sw_register();
    module_timesync_register();
    module_wdog_register();
    module_led_register();
    module_appsys_register();
    can_trace_register_formats();
    rtu_register_sys_evops();
    event_catalogue_register();
    octstr_init();
    sys_exit(entry_main(argc, argv));
}
