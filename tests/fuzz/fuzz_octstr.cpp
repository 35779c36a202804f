// The byte-string decoders over outside text (hexadecimal and base64
// values, numbers in settings and commands, bit fields of CAN data, lists)
// and octstr_scanf with the formats of the program. Byte 0: which decoder;
// byte 1: a position or width; the rest: the string.
#include <cstdlib>
#include <cstring>

#include "base/list.h"
#include "base/octstr.h"
#include "fuzz_support.h"

namespace {

bool same(const octstr *a, const octstr *b)
{
    return octstr_compare(a, b) == 0;
}

void scan(const octstr *os, int which)
{
    long l1 = 0, l2 = 0;
    unsigned long u1 = 0, u2 = 0;
    double d1 = 0;
    char c[8], s1[32], s2[256];
    octstr *o1 = nullptr, *o2 = nullptr;
    switch (which % 8) {
    case 0: octstr_scanf(os, "%d %u %x %255s", &l1, &u1, &u2, s2); break;
    case 1: octstr_scanf(os, "%5d%3i%o%X", &l1, &l2, &u1, &u2); break;
    case 2: octstr_scanf(os, "%e,%g %f", &d1, &d1, &d1); break;
    case 3: octstr_scanf(os, "%7c%31s", c, s1); break;
    case 4: octstr_scanf(os, "%C %S", &o1, &o2); break;
    case 5: octstr_scanf(os, "%3C%10S %d", &o1, &o2, &l1); break;
    case 6: octstr_scanf(os, "+CSQ: %d,%d", &l1, &l2); break;
    default: octstr_scanf(os, "%255s %d%%%u", s2, &l1, &u1); break;
    }
    octstr_destroy(o1);
    octstr_destroy(o2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    if (size < 2)
        return 0;
    int which = data[0], arg = data[1];
    octstr *os = octstr_create(data + 2, int(size - 2));
    int len = octstr_len(os);
    switch (which % 8) {
    case 0: {   // hexadecimal: a decoded string encodes back to the same bytes
        octstr *t = octstr_duplicate(os);
        if (octstr_hex_to_binary(t) == 0) {
            octstr *back = octstr_duplicate(t);
            octstr_binary_to_hex(back, arg & 1);
            octstr_hex_to_binary(back);
            if (!same(back, t))
                abort();
            octstr_destroy(back);
        } else if (!same(t, os)) {
            abort();   // refused: unchanged
        }
        octstr_destroy(t);
        break;
    }
    case 1: {   // base64, and any bytes through encode and decode
        octstr *t = octstr_duplicate(os);
        octstr_base64_to_binary(t);
        octstr_destroy(t);
        t = octstr_duplicate(os);
        octstr_binary_to_base64(t);
        octstr_base64_to_binary(t);
        if (!same(t, os))
            abort();
        octstr_destroy(t);
        break;
    }
    case 2: {   // numbers at a position, in the bases the program reads
        long l;
        unsigned long u;
        double d;
        static const int bases[] = {0, 10, 16, 8, 2, 36};
        int base = bases[arg % 6];
        octstr_parse_long(&l, os, arg % (len + 2) - 1, base);
        octstr_parse_ulong(&u, os, arg % (len + 2) - 1, base);
        octstr_parse_double(&d, os, arg % (len + 2) - 1);
        break;
    }
    case 3: {   // bit fields anywhere, also past the end
        long pos = long(arg) * 7 - 64;
        unsigned long v = octstr_get_bits(os, pos, (arg % 34));
        octstr *t = octstr_duplicate(os);
        octstr_set_bits(t, pos < 0 ? 0 : pos, arg % 33, v);
        octstr_destroy(t);
        break;
    }
    case 4: {   // lists
        list *l = octstr_split_char(os, arg);
        octstr_list_destroy(l);
        break;
    }
    case 5: {   // text clean-up and search
        octstr *t = octstr_duplicate(os);
        octstr_strip_blanks(t);
        octstr_url_encode(t);
        octstr_search_char(os, arg, arg % (len + 2) - 1);
        octstr_str_search(os, ",", arg % (len + 2) - 1);
        octstr_case_search(os, t, 0);
        octstr_destroy(t);
        break;
    }
    default:
        scan(os, arg);
        break;
    }
    octstr_destroy(os);
    return 0;
}
