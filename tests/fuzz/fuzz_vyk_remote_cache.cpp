// Fuzz target: the offline cache's record reader and the time stamp fix of
// the records it yields (a cache file's bytes come back from the disk).
#include <cstdint>
#include <cstring>
#include <vector>

#include "telematics/proc_vyk_remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint16_t id;
    const uint8_t *body;
    int len;
    if (vyk_cache_record_parse(data, int(size), &id, &body, &len) != 0)
        return 0;
    std::vector<uint8_t> copy(body, body + len);
    long diff = size > 4 ? long(int8_t(data[size - 1])) * 86400 : 0;
    vyk_cache_time_fix(id, copy.data(), len, diff, 1);
    return 0;
}
