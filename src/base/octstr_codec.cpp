// Byte-string codecs: base64, bit fields and variable-length integers.
#include <cctype>
#include <climits>
#include <cstring>

#include "base/log.h"
#include "base/octstr.h"
#include "base/octstr_internal.h"
#include "base/sysbuf.h"

// Replaces the whole contents of os with n bytes of buf.
static void replace_all(octstr *os, const void *buf, long n)
{
    // With the length at 0 the append starts at offset 0. The source must not lie inside os, whose
    // first byte is cleared here.
    os->len = 0;
    if (os->data)
        os->data[0] = 0;
    octstr_append_data(os, buf, n);
}

// Encodes into a pool buffer, in lines of at most 76 characters ended by CR LF, then copies the
// result back. A result too large or a failed allocation leaves the string unchanged; an empty
// string becomes a lone CR LF.
void octstr_binary_to_base64(octstr *os)
{
    static const char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!editable(os))
        return;
    if (os->len == 0) {
        octstr_append_data(os, "\r\n", 2);
        return;
    }
    // Both divisions round up: 58 bytes give 20 quads, 80 characters, 2 lines and 84 bytes in
    // total.
    long quads = (os->len + 2) / 3;
    long chars = quads * 4;
    long lines = (chars + 75) / 76;
    long total = chars + 2 * lines;
    if (total >= INT_MAX)
        return;
    char *out = static_cast<char *>(sysbuf_get(total));
    if (!out)
        return;
    const unsigned char *in = os->data;
    long n = os->len, o = 0, col = 0;
    for (long i = 0; i < n; i += 3) {
        unsigned long triple = static_cast<unsigned long>(in[i]) << 16;
        if (i + 1 < n)
            triple |= static_cast<unsigned long>(in[i + 1]) << 8;
        if (i + 2 < n)
            triple |= in[i + 2];
        out[o++] = table[(triple >> 18) & 0x3f];
        out[o++] = table[(triple >> 12) & 0x3f];
        // A byte missing from the last triple shows as '=': the single byte 0x4D gives indices 19
        // and 16, so "TQ==".
        out[o++] = i + 1 < n ? table[(triple >> 6) & 0x3f] : '=';
        out[o++] = i + 2 < n ? table[triple & 0x3f] : '=';
        col += 4;
        if (col == 76) {
            out[o++] = '\r';
            out[o++] = '\n';
            col = 0;
        }
    }
    // A last line of exactly 76 characters already has its CR LF, and col is then 0.
    if (col > 0) {
        out[o++] = '\r';
        out[o++] = '\n';
    }
    replace_all(os, out, o);
    sysbuf_put(out);
}

static int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

void octstr_base64_to_binary(octstr *os)
{
    if (!editable(os) || os->len == 0)
        return;
    // Decoding never grows the text, so it is done in place.
    unsigned char *d = os->data;
    // The write index stays behind the read index, because three bytes are stored only after four
    // characters were read.
    long o = 0;
    unsigned long quad = 0;
    int count = 0;
    bool warned = false;
    for (long i = 0; i < os->len; i++) {
        unsigned char c = d[i];
        // The first '=' ends the data; whatever follows it is ignored.
        if (c == '=')
            break;
        int v = base64_value(c);
        if (v < 0) {
            if (!isspace(c) && !warned) {
                log_warning("Unusual characters in base64 encoded text.");
                warned = true;
            }
            continue;
        }
        quad = (quad << 6) | static_cast<unsigned long>(v);
        if (++count == 4) {
            d[o++] = static_cast<unsigned char>(quad >> 16);
            d[o++] = static_cast<unsigned char>(quad >> 8);
            d[o++] = static_cast<unsigned char>(quad);
            quad = 0;
            count = 0;
        }
    }
    // One leftover character holds 6 bits, less than a byte, and is dropped. Two hold 12 bits and
    // three hold 18, so the shifts discard the 4 or 2 filler bits: "TQ" gives 1232, and 1232 >> 4
    // is 0x4D.
    if (count == 1) {
        log_warning("Bad padding in base64 encoded text.");
    } else if (count == 2) {
        d[o++] = static_cast<unsigned char>(quad >> 4);
    } else if (count == 3) {
        d[o++] = static_cast<unsigned char>(quad >> 10);
        d[o++] = static_cast<unsigned char>(quad >> 2);
    }
    os->len = static_cast<int>(o);
    d[o] = 0;
}

// Collects the field bit by bit, so it may straddle bytes. Bits past the end read as 0, and so
// does a bad argument. In the byte 0xA5, 3 bits at position 2 are 100, giving 4.
unsigned long octstr_get_bits(const octstr *os, long bitpos, int numbits)
{
    if (!os || bitpos < 0 || numbits <= 0 || numbits > 32)
        return 0;
    unsigned long v = 0;
    for (int i = 0; i < numbits; i++) {
        long bit = bitpos + i;
        long byte = bit / 8;
        int b = 0;
        if (byte < os->len)
            b = (os->data[byte] >> (7 - bit % 8)) & 1;
        v = (v << 1) | static_cast<unsigned long>(b);
    }
    return v;
}

void octstr_set_bits(octstr *os, long bitpos, int numbits, unsigned long value)
{
    if (!editable(os) || bitpos < 0 || numbits <= 0 || numbits > 32)
        return;
    long last_byte = (bitpos + numbits - 1) / 8;
    if (last_byte >= INT_MAX - 1)
        return;
    // The string must reach the last byte of the field before bits are set. Four bits at position
    // 6 end in byte 1, so two bytes are needed; the added ones start as zero.
    while (os->len <= last_byte)
        octstr_append_char(os, 0);
    for (int i = 0; i < numbits; i++) {
        long bit = bitpos + i;
        unsigned char mask = static_cast<unsigned char>(1u << (7 - bit % 8));
        if ((value >> (numbits - 1 - i)) & 1)
            os->data[bit / 8] |= mask;
        else
            os->data[bit / 8] &= static_cast<unsigned char>(~mask);
    }
}

// Splits the value into 7-bit groups, lowest first, then reverses them: 300 gives 0x2C and 0x02,
// stored as 0x82 0x2C. The do-while makes 0 a single zero byte.
void octstr_append_uintvar(octstr *os, unsigned long value)
{
    if (!editable(os))
        return;
    unsigned char buf[16];
    int n = 0;
    do {
        buf[n++] = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
    } while (value);
    // Most significant group first; all but the last byte carry the high bit.
    unsigned char out[16];
    for (int i = 0; i < n; i++)
        out[i] = static_cast<unsigned char>(buf[n - 1 - i] | (i < n - 1 ? 0x80 : 0));
    octstr_append_data(os, out, n);
}
