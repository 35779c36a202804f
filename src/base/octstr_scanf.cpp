// A scanf-like reader over a byte string.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/octstr.h"

namespace {

struct cursor {
    const char *p;
    const char *end;

    void skip_space()
    {
        while (p < end && isspace(static_cast<unsigned char>(*p)))
            p++;
    }
    long left() const { return end - p; }
};

// The next field (at most width bytes, non-blank) copied into buf as a C
// string; its length.
long field(cursor &c, long width, char *buf, long cap)
{
    long n = 0;
    // The cap test keeps the last byte of buf for the terminator, so a 512-byte buffer takes at
    // most 511 bytes.
    while (c.p + n < c.end && n < width && n < cap - 1 &&
           !isspace(static_cast<unsigned char>(c.p[n])))
        n++;
    memcpy(buf, c.p, n);
    buf[n] = 0;
    return n;
}

}  // namespace

// Walks the format and the bytes together, stops at the first mismatch and returns how many
// conversions succeeded. Input that runs out gives the count so far, even 0; -1 is kept for null
// arguments. Integer conversions store through long or unsigned long pointers, not int as in
// scanf.
int octstr_scanf(const octstr *os, const char *fmt, ...)
{
    if (!os || !fmt)
        return -1;
    cursor c{octstr_get_cstr(os), octstr_get_cstr(os) + os->len};
    int conversions = 0;
    va_list args;
    va_start(args, fmt);
    const char *f = fmt;
    while (*f) {
        if (isspace(static_cast<unsigned char>(*f))) {
            c.skip_space();
            f++;
            continue;
        }
        if (*f != '%' || f[1] == '%') {
            // For %% this steps onto the second percent sign, which is then matched like any
            // literal.
            if (*f == '%')
                f++;
            if (c.p >= c.end || *c.p != *f)
                break;
            c.p++;
            f++;
            continue;
        }
        f++;
        long width = 0;
        // The bound is tested before each digit, so the largest width is 214748363 * 10 + 9 =
        // 2147483639, which still fits the int casts below.
        while (isdigit(static_cast<unsigned char>(*f)) && width < INT_MAX / 10)
            width = width * 10 + (*f++ - '0');
        char conv = *f;
        if (!conv)
            break;
        f++;
        bool ok = false;
        char buf[512];
        // A missing width and a width of 0 both mean no limit.
        long w = width > 0 ? width : LONG_MAX;
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            c.skip_space();
            long n = field(c, w, buf, sizeof buf);
            if (n == 0)
                break;
            // Base 0 lets %i go by the prefix: 0x1f reads as 31 and 017 as 15.
            int base = conv == 'd' || conv == 'u' ? 10 : (conv == 'i' ? 0 : (conv == 'o' ? 8 : 16));
            char *e;
            errno = 0;
            if (conv == 'd' || conv == 'i') {
                long v = strtol(buf, &e, base);
                if (e == buf || errno == ERANGE)
                    break;
                *va_arg(args, long *) = v;
            } else {
                unsigned long v = strtoul(buf, &e, base);
                if (e == buf || errno == ERANGE)
                    break;
                *va_arg(args, unsigned long *) = v;
            }
            // Only the characters the number used are consumed: from 12ab, %d stores 12 and leaves
            // ab for the rest of the format.
            c.p += e - buf;
            ok = true;
            break;
        }
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'G': {
            c.skip_space();
            long n = field(c, w, buf, sizeof buf);
            if (n == 0)
                break;
            char *e;
            double v = strtod(buf, &e);
            if (e == buf)
                break;
            *va_arg(args, double *) = v;
            c.p += e - buf;
            ok = true;
            break;
        }
        case 'c':
        case 'C': {
            // White space is not skipped here, and too few bytes left fail the conversion before
            // anything is stored. %c adds no terminator.
            long n = width > 0 ? width : 1;
            if (c.left() < n)
                break;
            if (conv == 'c')
                memcpy(va_arg(args, char *), c.p, n);
            else
                *va_arg(args, octstr **) = octstr_create(c.p, static_cast<int>(n));
            c.p += n;
            ok = true;
            break;
        }
        case 's':
        case 'S': {
            c.skip_space();
            long n = 0;
            while (c.p + n < c.end && n < w && !isspace(static_cast<unsigned char>(c.p[n])))
                n++;
            if (n == 0)
                break;
            if (conv == 's') {
                // The caller's buffer must hold the bytes and the terminator, so up to 6 bytes for
                // %5s.
                char *dst = va_arg(args, char *);
                memcpy(dst, c.p, n);
                dst[n] = 0;
            } else {
                *va_arg(args, octstr **) = octstr_create(c.p, static_cast<int>(n));
            }
            c.p += n;
            ok = true;
            break;
        }
        default:
            break;
        }
        // A break above leaves only the switch; this one ends the scan, so later arguments stay
        // untouched.
        if (!ok)
            break;
        conversions++;
    }
    va_end(args);
    return conversions;
}
