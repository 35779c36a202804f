#pragma once
// For targets that run each input in a forked child: the child hands the
// fuzzer's coverage counters back through shared memory, so that the
// fuzzer is guided by what the child reached.

namespace fuzz {

// Before the first fork; nothing when the program has no counters.
void counters_init();
// In the child, at its end.
void counters_hand_back();
// In the parent, after the child ended.
void counters_take();

} // namespace fuzz
