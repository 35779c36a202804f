// Fuzz target: the platform's diagnosis script as the runner reads it (the
// input is the script file), and the result line of each request kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "fuzz_support.h"
#include "telematics/diag/vyk_diag_script.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (path.empty()) {
        sysbuf_init();
        octstr_init();
        fuzz::setup();
        path = fuzz::dir() + "script.xml";
    }
    fuzz::write_file(path, std::string(reinterpret_cast<const char *>(data), size));
    diag_script s;
    if (diag_script_parse_file(path.c_str(), &s) != 0)
        return 0;
    if (s.actions.empty() || s.tx_id > 0x1FFFFFFF || s.rx_id > 0x1FFFFFFF)
        abort();
    for (const auto &a : s.actions) {
        if (a.requests.empty() || a.time_out < 2000 || a.order_cnt < 0 || a.over_cnt < 0)
            abort();
        for (const auto &r : a.requests) {
            if (r.empty() || r.size() > DIAG_REQ_MAX)
                abort();
            std::string l = diag_line(1.0, s.tx_id, r.data(), r.size());
            if (l.back() != '\n' || l.find('\n') != l.size() - 1)
                abort();
        }
    }
    return 0;
}
