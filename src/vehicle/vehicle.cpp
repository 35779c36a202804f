/*
 * Gathers the registrations of the vehicle components into two calls, one for the proc types and
 * one for the older modules. The order of the lines is the order of registration, and for the
 * modules that is also the order of creation, so moving a line changes start-up.
 */
#include "vehicle/vehicle.h"

#include "vehicle/can_in/can_in.h"
#include "vehicle/canmanager/canmanager.h"
#include "vehicle/cansend/cansend.h"
#include "vehicle/cansig_law/cansig_law.h"
#include "vehicle/dm1/dm1.h"
#include "vehicle/gnss/gpsmanager.h"
#include "vehicle/gyro/gyro.h"
#include "vehicle/led/led.h"
#include "vehicle/mcuinteract/mcuinteract.h"
#include "vehicle/modem/rild.h"
#include "vehicle/power/powermanager.h"
#include "vehicle/power/powermode.h"
#include "vehicle/spi/vyk_spi.h"
#include "vehicle/switches/sw.h"
#include "vehicle/time/timesync.h"
#include "vehicle/wdog/wdog.h"
#include "vehicle/wlan/wland.h"

void vehicle_register_procs()
{
    proc_module_vyk_spi_register();
    proc_module_can_in_register();
    proc_module_cansig_law_pro_register();
    proc_module_can_send_register();
    proc_module_vyk_dm1_register();
    proc_gyro_register();
    proc_rild_register();
    proc_module_wland_register();
}

void vehicle_register_modules(bool with_powermanager, bool with_canmanager)
{
    // Each flag drops just its own line; the others keep their relative order.
    if (with_canmanager)
        module_canmanager_register();
    module_gpsmanager_register();
    module_mcuinteract_register();
    if (with_powermanager)
        module_powermanager_register();
    module_powermode_register();
    module_sw_register();
    module_timesync_register();
    module_wdog_register();
    module_led_register();
    // Stays the last line: a new module goes above it.
    module_appsys_register();
}
