// Pool C strings and the small codecs of the utility module.
#include <cstdio>
#include <cstring>

#include "base/sysbuf.h"
#include "base/utils.h"

// The n bytes need no NUL of their own, as one is added here; to_binary passes a buffer without
// one.
static char *pool_strndup(const char *s, size_t n)
{
    char *p = static_cast<char *>(sysbuf_get(n + 1));
    if (!p)
        return nullptr;
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

char *util_str_copy(const char *s)
{
    if (!s)
        return nullptr;
    return pool_strndup(s, strlen(s));
}

char *util_str_cat_sep(const char *a, const char *b, const char *sep)
{
    // An empty a drops the separator too, so a list built up piece by piece gets no leading one:
    // "" and "x" with "," give "x", but "a" and "" give "a,".
    if (!a || !*a)
        return util_str_copy(b);
    size_t la = strlen(a), ls = sep ? strlen(sep) : 0, lb = b ? strlen(b) : 0;
    char *p = static_cast<char *>(sysbuf_get(la + ls + lb + 1));
    memcpy(p, a, la);
    if (ls)
        memcpy(p + la, sep, ls);
    if (lb)
        memcpy(p + la + ls, b, lb);
    p[la + ls + lb] = '\0';
    return p;
}

char *util_str_cat(const char *a, const char *b)
{
    return util_str_cat_sep(a, b, nullptr);
}

int util_str_isempty(const char *s)
{
    return (!s || !*s) ? 1 : 0;
}

char *util_str_append_int(const char *s, long n)
{
    // A 64-bit long needs at most 21 bytes: a sign, 19 digits and the NUL.
    char num[24];
    snprintf(num, sizeof(num), "%ld", n);
    if (!s)
        return util_str_copy(num);
    return util_str_cat_sep(s, num, nullptr);
}

char *to_binary(unsigned long value)
{
    char buf[sizeof(unsigned long) * 8 + 1];
    int n = 0;
    int top = static_cast<int>(sizeof(unsigned long) * 8) - 1;
    // Stops at bit 0 without testing it, so 0 still yields "0"; 5 stops at bit 2 and yields "101".
    while (top > 0 && !(value >> top & 1ul))
        top--;
    for (int bit = top; bit >= 0; bit--)
        buf[n++] = (value >> bit & 1ul) ? '1' : '0';
    return pool_strndup(buf, static_cast<size_t>(n));
}

uint16_t crc16_calc(const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint16_t crc = 0xFFFF;
    // Null data skips the loop whatever len says and returns 0xFFFF, the same as empty input.
    for (size_t i = 0; p && i < len; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}
