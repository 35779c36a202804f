// The telematics components' registrations, called by the program in its order.
#pragma once

// The proc types of the platform link, the requests' executor and the
// driving-behaviour analysis.
void telematics_register();
