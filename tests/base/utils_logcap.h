#pragma once
// Kept for the tests that still include it by this name.
#include "../support/log_capture.h"
