// The byte strings' formatter: octstr_format and its printf-style directives.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/octstr.h"
#include "base/octstr_internal.h"
#include "base/sysbuf.h"

namespace {

// Output of one format call: on the stack while it is short, then in a pool
// buffer that doubles. The result string is then made at its exact size.
struct fmt_out {
    char stack[256];
    // Points into the object itself at first, so a fmt_out must not be copied: the copy would
    // write to the original's array.
    char *buf = stack;
    long len = 0;
    long cap = sizeof stack;
    // Once set it stays set and later output is dropped, so callers need to check it only once, at
    // the end.
    bool failed = false;

    ~fmt_out()
    {
        if (buf != stack)
            sysbuf_put(buf);
    }

    // Makes room for more bytes by doubling: with 200 bytes held and 400 to come, 256 grows
    // through 512 to 1024. On failure the old buffer stays in place for the destructor to release.
    bool reserve(long more)
    {
        if (failed)
            return false;
        if (len + more <= cap)
            return true;
        long ncap = cap;
        while (ncap < len + more) {
            // Checked before doubling, so the capacity stays within an int; it can reach 2^30 and
            // no more.
            if (ncap > INT_MAX / 2) {
                failed = true;
                return false;
            }
            ncap *= 2;
        }
        char *nb = static_cast<char *>(sysbuf_get(ncap));
        if (!nb) {
            failed = true;
            return false;
        }
        memcpy(nb, buf, len);
        if (buf != stack)
            sysbuf_put(buf);
        buf = nb;
        cap = ncap;
        return true;
    }

    void put(const void *p, long n)
    {
        if (n > 0 && reserve(n)) {
            memcpy(buf + len, p, n);
            len += n;
        }
    }

    void fill(char c, long n)
    {
        if (n > 0 && reserve(n)) {
            memset(buf + len, c, n);
            len += n;
        }
    }
};

// The parsed form of one directive. A fresh one is made for each '%', so no flag carries over to
// the next.
struct directive {
    bool minus = false;
    bool zero = false;
    long width = 0;
    long prec = -1;    // -1: none given
    char length = 0;   // 'h', 'l' or 0
};

// Appends one converted piece with the directive's padding. A zero-filled
// number keeps its sign in front of the zeros.
void put_piece(fmt_out &out, const directive &d, const char *p, long n, bool numeric)
{
    // The width is a minimum: a longer piece is written whole. Left alignment wins over zero
    // filling, as the order of the tests below shows.
    long pad = d.width > n ? d.width - n : 0;
    if (pad == 0) {
        out.put(p, n);
    } else if (d.minus) {
        out.put(p, n);
        out.fill(' ', pad);
    } else if (d.zero) {
        // The pad was computed with the sign counted, so it stays right after the sign is written:
        // "-5" in width 5 gives '-', three zeros and '5', or "-0005".
        if (numeric && n > 0 && p[0] == '-') {
            out.put(p, 1);
            p++;
            n--;
        }
        out.fill('0', pad);
        out.put(p, n);
    } else {
        out.fill(' ', pad);
        out.put(p, n);
    }
}

// Digits of v in base 8, 10 or 16 at the end of buf; the first digit.
char *utoa_end(unsigned long v, int base, bool upper, char *end)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char *p = end;
    // The do-while gives "0" for zero. The digits come out last first, hence the writing backwards
    // from the end.
    do {
        *--p = digits[v % base];
        v /= base;
    } while (v);
    return p;
}

// Alternates between copying literal text and handling one directive. Arguments are fetched in the
// order printf uses: a '*' width, a '*' precision, then the value. Memory failures are only
// recorded in out.failed, which the callers must test.
void format_into(fmt_out &out, const char *fmt, va_list args)
{
    const char *f = fmt;
    while (*f) {
        const char *lit = f;
        while (*f && *f != '%')
            f++;
        out.put(lit, f - lit);
        if (!*f)
            break;
        f++;  // the '%'

        directive d;
        for (;; f++) {
            if (*f == '-')
                d.minus = true;
            else if (*f == '0')
                d.zero = true;
            else
                break;
        }
        if (*f == '*') {
            int w = va_arg(args, int);
            // As in printf, a negative '*' width means left alignment in its absolute value.
            if (w < 0) {
                d.minus = true;
                d.width = -static_cast<long>(w);
            } else {
                d.width = w;
            }
            f++;
        } else {
            while (isdigit(static_cast<unsigned char>(*f)) && d.width < INT_MAX)
                d.width = d.width * 10 + (*f++ - '0');
            // Skips digits left over once the width has reached INT_MAX, so that they are not
            // taken for the conversion letter.
            while (isdigit(static_cast<unsigned char>(*f)))
                f++;
        }
        if (*f == '.') {
            f++;
            if (*f == '*') {
                int pr = va_arg(args, int);
                // A negative '*' precision counts as none given. So does a '.' with neither digits
                // nor '*' after it, which keeps the -1: "%.s" prints the whole string.
                d.prec = pr < 0 ? -1 : pr;
                f++;
            } else if (isdigit(static_cast<unsigned char>(*f))) {
                d.prec = 0;
                while (isdigit(static_cast<unsigned char>(*f)) && d.prec < INT_MAX)
                    d.prec = d.prec * 10 + (*f++ - '0');
                while (isdigit(static_cast<unsigned char>(*f)))
                    f++;
            }
        }
        if (*f == 'h' || *f == 'l')
            d.length = *f++;

        char conv = *f;
        // A format that ends inside a directive stops here; the text before it is kept.
        if (!conv)
            break;
        f++;

        char num[72];
        char *end = num + sizeof num;
        switch (conv) {
        case '%':
            put_piece(out, d, "%", 1, false);
            break;
        case 'd':
        case 'i': {
            long v = d.length == 'l' ? va_arg(args, long) : va_arg(args, int);
            // A short arrives promoted to int, so it is fetched as int and narrowed here: 70000
            // with "%hd" prints 4464.
            if (d.length == 'h')
                v = static_cast<short>(v);
            // The magnitude is taken in unsigned arithmetic because the lowest long has no
            // positive counterpart and negating it would overflow.
            unsigned long mag = v < 0 ? 0UL - static_cast<unsigned long>(v)
                                      : static_cast<unsigned long>(v);
            char *p = utoa_end(mag, 10, false, end);
            if (v < 0)
                *--p = '-';
            put_piece(out, d, p, end - p, true);
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            unsigned long v = d.length == 'l' ? va_arg(args, unsigned long)
                                              : va_arg(args, unsigned int);
            if (d.length == 'h')
                v = static_cast<unsigned short>(v);
            int base = conv == 'o' ? 8 : (conv == 'u' ? 10 : 16);
            char *p = utoa_end(v, base, conv == 'X', end);
            put_piece(out, d, p, end - p, true);
            break;
        }
        case 'e':
        case 'f':
        case 'g': {
            double v = va_arg(args, double);
            char conv_fmt[64];
            // Rebuilds the directive with '*' values filled in: "%*.*f" with 8 and 2 becomes
            // "%8.2f". Without a width, "%f" becomes "%0f", where the 0 is read as a flag and
            // changes nothing.
            int sn = snprintf(conv_fmt, sizeof conv_fmt, "%%%s%s%ld", d.minus ? "-" : "",
                              d.zero ? "0" : "", d.width);
            if (d.prec >= 0)
                sn += snprintf(conv_fmt + sn, sizeof conv_fmt - sn, ".%ld", d.prec);
            snprintf(conv_fmt + sn, sizeof conv_fmt - sn, "%c", conv);
            char text[1025];
            int n = snprintf(text, sizeof text, conv_fmt, v);
            if (n < 0)
                n = 0;
            // snprintf returns the length it wanted, not the length stored, so n is cut to what
            // text holds. The text already has its padding up to that size.
            if (n > 1024)
                n = 1024;
            put_piece(out, d, text, n, true);
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            put_piece(out, d, &c, 1, false);
            break;
        }
        case 'p': {
            void *v = va_arg(args, void *);
            int n = snprintf(num, sizeof num, "%p", v);
            put_piece(out, d, num, n, false);
            break;
        }
        case 's': {
            const char *s = va_arg(args, const char *);
            if (!s)
                s = "";
            // With a precision the scan stops after that many bytes, so the argument then needs no
            // NUL if it has at least that many.
            long n = d.prec >= 0 ? static_cast<long>(strnlen(s, d.prec))
                                 : static_cast<long>(strlen(s));
            put_piece(out, d, s, n, false);
            break;
        }
        case 'S': {
            const octstr *os = va_arg(args, const octstr *);
            long n = os ? os->len : 0;
            // The length comes from the record, so NUL bytes inside are copied like others. The
            // precision can only shorten the piece.
            if (d.prec >= 0 && n > d.prec)
                n = d.prec;
            put_piece(out, d, n ? reinterpret_cast<const char *>(os->data) : "", n, false);
            break;
        }
        case 'E': {
            const octstr *os = va_arg(args, const octstr *);
            long n = os ? os->len : 0;
            if (n == 0) {
                put_piece(out, d, "", 0, false);
                break;
            }
            // url_encode_into needs the encoding table, which octstr_init builds.
            octstr_init();
            // Each source byte may take up to three characters once encoded.
            char *enc = static_cast<char *>(sysbuf_get(3 * n));
            if (!enc) {
                out.failed = true;
                break;
            }
            long en = url_encode_into(os->data, n, enc);
            // The precision counts encoded characters, not source bytes, so it may cut through an
            // escape.
            if (d.prec >= 0 && en > d.prec)
                en = d.prec;
            put_piece(out, d, enc, en, false);
            sysbuf_put(enc);
            break;
        }
        default:
            // An unknown conversion produces nothing.
            break;
        }
    }
}

}  // namespace

// Returns a new string, or null for a null format, a failed allocation or a result too long for an
// int length. Nothing partial is returned.
octstr *octstr_format_valist(const char *fmt, va_list args)
{
    if (!fmt)
        return nullptr;
    fmt_out out;
    va_list copy;
    // Formatting works on a copy, so the caller's list is not advanced and the caller still ends
    // it.
    va_copy(copy, args);
    format_into(out, fmt, copy);
    va_end(copy);
    if (out.failed || out.len >= INT_MAX)
        return nullptr;
    return octstr_create(out.buf, static_cast<int>(out.len));
}

octstr *octstr_format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    octstr *os = octstr_format_valist(fmt, args);
    va_end(args);
    return os;
}

// The output is complete before os is touched, so os may itself be an argument, as in appending a
// string to itself with "%S". If formatting fails, os stays as it was.
void octstr_format_append(octstr *os, const char *fmt, ...)
{
    if (!editable(os) || !fmt)
        return;
    fmt_out out;
    va_list args;
    va_start(args, fmt);
    format_into(out, fmt, args);
    va_end(args);
    if (!out.failed)
        octstr_insert_data(os, os->len, out.buf, out.len);
}
