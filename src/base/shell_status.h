#pragma once
// Shared by the command runners of the base library (not a public header).

// Logs how a command ended from its raw wait status ("%s abnormal
// termination,...", "%s process stopped,...", "%s normal termination,
// exit rt = %d"), at the given level.
void shell_log_status(int level, const char *command, int status);
