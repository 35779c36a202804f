// The platform frame stream as the link reads it: every read appended to the
// receive buffer and the messages taken out with jt808_prot_process, in each
// state of the body cipher. Byte 0: the state; the rest: the reads, cut at
// the separator.
#include <cstdlib>

#include "base/octstr.h"
#include "fuzz_platform.h"
#include "telematics/jt808_prot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vyk_pto_private *state = fuzz::platform();
    if (size < 1)
        return 0;
    // no protocol state yet, cipher off, on with the session key, on without one
    int mode = data[0] % 4;
    s_fp = mode == 0 ? nullptr : state;
    state->encrypt = mode >= 2;
    state->s_key_ok = mode == 2;
    octstr *buf = octstr_create(nullptr, 0);
    for (const std::string &read : fuzz::pieces(data + 1, size - 1, 16)) {
        octstr_append_data(buf, read.data(), long(read.size()));
        while (jt808_msg *m = jt808_prot_process(buf)) {
            // a message's body is never longer than a frame can carry
            if (octstr_len(m->body) > JT808_BODY_MAX)
                abort();
            jt808_msg_destroy(m);
        }
        // what stays is at most one unfinished frame
        if (octstr_len(buf) > JT808_FRAME_MAX)
            abort();
    }
    octstr_destroy(buf);
    s_fp = state;
    state->encrypt = 1;
    state->s_key_ok = 1;
    return 0;
}
