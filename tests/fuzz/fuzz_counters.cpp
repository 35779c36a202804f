// Built without the fuzzer's own instrumentation: an instrumented file that
// named the counters' section would take the place of the compiler's
// reference to it.
#include "fuzz_counters.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));

namespace fuzz {
namespace {

uint8_t *child_counters;   // shared with the children (same addresses there)
size_t counters_len;

} // namespace

void counters_init()
{
    if (!+__start___sancov_cntrs || +__stop___sancov_cntrs <= +__start___sancov_cntrs)
        return;
    counters_len = size_t(__stop___sancov_cntrs - __start___sancov_cntrs);
    void *m = mmap(nullptr, counters_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1,
                   0);
    if (m == MAP_FAILED)
        abort();
    child_counters = static_cast<uint8_t *>(m);
}

void counters_hand_back()
{
    if (child_counters)
        memcpy(child_counters, __start___sancov_cntrs, counters_len);
}

void counters_take()
{
    if (!child_counters)
        return;
    // what the child reached counts as reached here
    for (size_t i = 0; i < counters_len; i++) {
        if (child_counters[i] > __start___sancov_cntrs[i])
            __start___sancov_cntrs[i] = child_counters[i];
    }
    memset(child_counters, 0, counters_len);
}

} // namespace fuzz
