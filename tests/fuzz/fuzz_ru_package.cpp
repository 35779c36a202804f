// Fuzz target: the MCU2 package reader. The input is written as the package
// and handed to ru_start_update with no flow engine behind it (no module,
// no tester), so every header, record and segment check runs and the start
// is refused after them: nothing is ever sent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/remote_update/ru_flow.h"
#include "fuzz_support.h"

namespace {
std::string pkg;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (pkg.empty()) {
        sysbuf_init();
        octstr_init();
        fuzz::setup();
        pkg = fuzz::dir() + "mcu2.bin";
    }
    fuzz::write_file(pkg, std::string(reinterpret_cast<const char *>(data), size));
    if (ru_start_update("MCU2", pkg.c_str()) == 0 || ru_flow_running())
        abort();
    return 0;
}
