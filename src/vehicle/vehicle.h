// The vehicle components' registrations, called by the program in its order.
#pragma once

// The proc types of the vehicle components.
void vehicle_register_procs();
// The older modules, in the order they are created: canmanager, gpsmanager,
// mcuinteract, powermanager, powermode, sw, timesync, wdog, led, appsys
// (always last). Without the power manager when `with_powermanager` is
// false (test builds whose bare device owner stands in for it), and without
// the CAN manager when `with_canmanager` is false (test builds that answer
// for CAN themselves).
void vehicle_register_modules(bool with_powermanager, bool with_canmanager = true);
