// The body ciphers over bodies from the platform: the session and root-key
// decryptions of any bytes, and encryption followed by decryption giving the
// bytes back. Byte 0: which; the rest: the body.
#include <cstdlib>
#include <cstring>

#include "base/octstr.h"
#include "fuzz_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::platform();
    if (size < 1)
        return 0;
    octstr *body = octstr_create(data + 1, int(size - 1));
    int which = data[0] % 5;
    if (which < 2) {
        octstr *plain = which == 0 ? vyk_pto_encrypt_cbc(body, 0)
                                   : vyk_pto_encrypt_cbc_with_rootkey(body, 0);
        octstr_destroy(plain);
    } else if (which < 4) {
        auto cipher = which == 2 ? vyk_pto_encrypt_cbc : vyk_pto_encrypt_cbc_with_rootkey;
        octstr *sealed = cipher(body, 1);
        // only an empty body cannot be sealed
        if (!sealed != (size == 1))
            abort();
        if (sealed) {
            octstr *back = cipher(sealed, 0);
            if (!back || octstr_len(back) != octstr_len(body) ||
                memcmp(back->data, body->data, size_t(octstr_len(body))) != 0)
                abort();
            octstr_destroy(back);
            octstr_destroy(sealed);
        }
    } else {
        _vyk_pto_pkcs5_rmpadding(body);
    }
    octstr_destroy(body);
    return 0;
}
