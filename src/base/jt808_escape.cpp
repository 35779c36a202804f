// Escaping of 0x7E-framed links. Bodies are mostly free of the two special
// bytes, so the scans go a machine word at a time and copy the runs between
// specials whole.
#include "base/jt808_escape.h"

#include <cstring>
#include <utility>

#include "base/octstr.h"

namespace {

constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;

// Non-zero when some byte of x equals the byte repeated in pattern.
inline uint64_t has_byte(uint64_t x, uint64_t pattern)
{
    uint64_t v = x ^ pattern;
    return (v - ONES) & ~v & HIGHS;
}

// The first 0x7E or 0x7D in [p, end), or end.
const uint8_t *find_special(const uint8_t *p, const uint8_t *end)
{
    while (end - p >= 8) {
        uint64_t w;
        memcpy(&w, p, sizeof w);
        if (has_byte(w, ONES * JT808_FLAG) | has_byte(w, ONES * JT808_ESC))
            break;
        p += 8;
    }
    while (p < end && *p != JT808_FLAG && *p != JT808_ESC)
        ++p;
    return p;
}

} // namespace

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
