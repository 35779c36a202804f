// The head unit's frame reader over any bytes, fed in reads whose sizes the
// input's first byte picks: the buffer stays bounded, and every frame read
// packs again into bytes that read back as the same frame.
#include <cstdlib>
#include <vector>

#include "base/octstr.h"
#include "fuzz_support.h"
#include "local/brix_server/brix_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    if (size < 1)
        return 0;
    size_t step = 1 + data[0] % 64;
    octstr *buf = octstr_create(nullptr, 0);
    for (size_t off = 1; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        octstr_append_data(buf, data + off, static_cast<long>(n));
        brix_msg m{};
        while (brix_prot_process(buf, &m)) {
            octstr *f = brix_msg_pack(&m);
            if (!f)
                abort();
            brix_msg again{};
            if (!brix_prot_process(f, &again) || again.header.cmd != m.header.cmd ||
                again.header.vendor != m.header.vendor || again.header.version != m.header.version || octstr_compare(again.body, m.body) != 0 || octstr_len(f) != 0)
                abort();
            brix_msg_free(&again);
            brix_msg_free(&m);
            octstr_destroy(f);
        }
        if (octstr_len(buf) > BRIX_DATA_MAX + static_cast<int>(step))
            abort();
    }
    octstr_destroy(buf);
    return 0;
}
