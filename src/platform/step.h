#pragma once

// A named point of a step that must survive a power cut at any moment (a
// rename, a marker). The box does nothing here; the test box stops the
// program for good at the point its file "/run/testbox.d/stop_at" names, so
// that a power cut can be made exactly there.
void platform_step(const char *name);
