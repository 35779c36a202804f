// Fuzz target: the DM1 proc's rules for other ECUs' DM1 messages. The input
// is a run of messages, each one byte of source address, one of length and
// that many bytes of DM1 (cut short by the input's end), followed in one
// list as the proc follows them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "vehicle/dm1/dm1.h"

namespace {

hashlist *dtcs;

void setup()
{
    sysbuf_init();
    octstr_init();
    log_init_path("/nonexistent", "FUZZ", LOG_LEVEL_ERROR, LOG_OPT_NOSOCKET);
    dtcs = hashlist_create();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!dtcs)
        setup();
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t sa = data[at];
        size_t len = data[at + 1];
        // a length byte of 255 stands for the largest transport message
        if (len == 255)
            len = 1785;
        at += 2;
        if (len > size - at)
            len = size - at;
        octstr *msg = octstr_create(data + at, static_cast<int>(len));
        at += len;
        octstr *birth = nullptr, *gone = nullptr;
        int r = vyk_dm1_dtc_update(dtcs, sa, msg, &birth, &gone);
        // whole DTCs only, and a result that says what was set
        if ((birth && octstr_len(birth) % 4) || (gone && octstr_len(gone) % 4) ||
            r != ((birth || gone) ? 1 : 0))
            abort();
        octstr_destroy(birth);
        octstr_destroy(gone);
        octstr_destroy(msg);
    }
    vyk_dm1_dtc_list_clear(dtcs);
    return 0;
}
