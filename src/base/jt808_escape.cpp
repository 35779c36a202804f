// Escaping of 0x7E-framed links. Bodies are mostly free of the two special
// bytes, so the scans go sixteen bytes at a time and copy the runs between
// specials whole.
#include "base/jt808_escape.h"

#include <cstring>
#include <utility>

#include "base/octstr.h"

namespace {

// 16 bytes at a time through the compiler's vector extension (SSE2 here,
// NEON on the box's Cortex-A9).
typedef uint8_t v16u8 __attribute__((vector_size(16)));
typedef uint64_t v2u64 __attribute__((vector_size(16)));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lane order is memory order");

// Offset of the first 0x7D or 0x7E among the 16 bytes of v, or 16.
inline int first_special(v16u8 v)
{
    // Lanes of 0x7D and 0x7E become 0x00 and 0x01: one unsigned compare.
    v16u8 hit = (v16u8)((v - (uint8_t)JT808_ESC) < 2);
    v2u64 w = (v2u64)hit;
    // Lane order is memory order on a little-endian machine (both targets).
    if (w[0])
        return __builtin_ctzll(w[0]) / 8;
    if (w[1])
        return 8 + __builtin_ctzll(w[1]) / 8;
    return 16;
}

// The first 0x7E or 0x7D in [p, end), or end.
const uint8_t *find_special(const uint8_t *p, const uint8_t *end)
{
    while (end - p >= 16) {
        v16u8 v;
        memcpy(&v, p, sizeof v);
        int at = first_special(v);
        if (at < 16)
            return p + at;
        p += 16;
    }
    while (p < end && *p != JT808_FLAG && *p != JT808_ESC)
        ++p;
    return p;
}

// The XOR of the 16 lanes of v.
inline uint8_t fold(v16u8 v)
{
    v2u64 w = (v2u64)v;
    uint64_t x = w[0] ^ w[1];
    x ^= x >> 32;
    x ^= x >> 16;
    x ^= x >> 8;
    return uint8_t(x);
}

} // namespace

uint8_t jt808_xor_bytes(const uint8_t *p, int n)
{
    v16u8 a = {}, b = {};
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        v16u8 x, y;
        memcpy(&x, p + i, sizeof x);
        memcpy(&y, p + i + 16, sizeof y);
        a ^= x;
        b ^= y;
    }
    uint8_t c = fold(a ^ b);
    for (; i < n; ++i)
        c ^= p[i];
    return c;
}

int jt808_escaped_len(const uint8_t *src, int n)
{
    if (!src || n <= 0)
        return 0;
    const uint8_t *p = src;
    const uint8_t *end = src + n;
    int extra = 0;
    while ((p = find_special(p, end)) < end) {
        ++extra;
        ++p;
    }
    return n + extra;
}

uint8_t *jt808_escape_to(uint8_t *dst, const uint8_t *src, int n)
{
    if (!src || n <= 0)
        return dst;
    const uint8_t *p = src;
    const uint8_t *end = src + n;
    while (p < end) {
        const uint8_t *q = find_special(p, end);
        memcpy(dst, p, q - p);
        dst += q - p;
        if (q == end)
            break;
        *dst++ = JT808_ESC;
        *dst++ = *q == JT808_FLAG ? 0x02 : 0x01;
        p = q + 1;
    }
    return dst;
}

uint8_t *jt808_escape_xor_to(uint8_t *dst, const uint8_t *src, int n, uint8_t *ck)
{
    if (!src || n <= 0)
        return dst;
    v16u8 acc = {};
    const uint8_t *p = src;
    const uint8_t *end = src + n;
    uint8_t c = 0;
    for (; end - p >= 16; p += 16) {
        v16u8 v;
        memcpy(&v, p, sizeof v);
        acc ^= v;
        int at = first_special(v);
        if (at == 16) {
            memcpy(dst, p, 16);
            dst += 16;
            continue;
        }
        memcpy(dst, p, at);
        dst += at;
        for (int i = at; i < 16; ++i) {
            uint8_t b = p[i];
            if (b == JT808_FLAG || b == JT808_ESC) {
                *dst++ = JT808_ESC;
                *dst++ = b == JT808_FLAG ? 0x02 : 0x01;
            } else {
                *dst++ = b;
            }
        }
    }
    for (; p < end; ++p) {
        uint8_t b = *p;
        c ^= b;
        if (b == JT808_FLAG || b == JT808_ESC) {
            *dst++ = JT808_ESC;
            *dst++ = b == JT808_FLAG ? 0x02 : 0x01;
        } else {
            *dst++ = b;
        }
    }
    if (ck)
        *ck ^= fold(acc) ^ c;
    return dst;
}

int jt808_restore_to(uint8_t *dst, const uint8_t *src, int n)
{
    if (!src || n <= 0)
        return 0;
    const uint8_t *p = src;
    const uint8_t *end = src + n;
    int out = 0;
    while (p < end) {
        auto *q = static_cast<const uint8_t *>(memchr(p, JT808_ESC, end - p));
        if (!q)
            q = end;
        memmove(dst + out, p, q - p);
        out += q - p;
        if (q == end)
            break;
        if (q + 1 < end && (q[1] == 0x01 || q[1] == 0x02)) {
            dst[out++] = q[1] == 0x02 ? JT808_FLAG : JT808_ESC;
            p = q + 2;
        } else {
            // Not an escape sequence: kept as it came.
            dst[out++] = JT808_ESC;
            p = q + 1;
        }
    }
    return out;
}

int jt808_prot_store(octstr *os)
{
    if (!os || os->immutable)
        return -1;
    int len = octstr_len(os);
    int elen = jt808_escaped_len(os->data, len);
    if (elen == len)
        return 0;
    octstr *tmp = octstr_create(nullptr, elen);
    if (!tmp)
        return -1;
    jt808_escape_to(tmp->data, os->data, len);
    // The escaped bytes become the string's buffer in one move.
    std::swap(os->data, tmp->data);
    std::swap(os->size, tmp->size);
    std::swap(os->len, tmp->len);
    octstr_destroy(tmp);
    return 0;
}

int jt808_prot_restore(octstr *os)
{
    if (!os || os->immutable)
        return -1;
    int len = octstr_len(os);
    int n = jt808_restore_to(os->data, os->data, len);
    if (n < len)
        octstr_truncate(os, n);
    return 0;
}
