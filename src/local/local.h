// The local services' registrations, called by the program in its order.
#pragma once

// The proc types of the OTA D-Bus server, the self-update, the head-unit
// link, the phone-app server and the end-of-line test.
void local_register();
