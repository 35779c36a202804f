// The diagnostic components' registrations, called by the program in its order.
#pragma once

// The proc types of the UDS server, the UDS tester and their channels.
void diagnostics_register();
