#include "base/octstr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/hashlist.h"
#include "base/list.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/sysbuf.h"

// ---- module state -------------------------------------------------------

// Bytes that URL encoding keeps (the space becomes "+").
static bool is_safe[256];
static lock *imm_lock;
static hashlist *imm_list;
static std::once_flag init_once;

static void octstr_init_once()
{
    for (int c = 0; c < 256; c++)
        is_safe[c] = isascii(c) && isalnum(c);
    for (const char *p = "-_.!~*'() "; *p; p++)
        is_safe[static_cast<unsigned char>(*p)] = true;
    imm_lock = lock_create(0, 0);
}

void octstr_init()
{
    std::call_once(init_once, octstr_init_once);
}

// ---- buffer handling ----------------------------------------------------

// Makes room for n data bytes and the NUL. Growth is exact: a new pool buffer
// of n + 1 bytes, the old contents copied over. 0, or -1 when n is too big.
static int octstr_grow(octstr *os, long n)
{
    if (n < os->size)
        return 0;
    if (n >= INT_MAX)
        return -1;
    unsigned char *nd = static_cast<unsigned char *>(sysbuf_get(n + 1));
    if (!nd)
        return -1;
    if (os->data) {
        memcpy(nd, os->data, os->size);
        sysbuf_put(os->data);
    }
    os->data = nd;
    os->size = static_cast<int>(n + 1);
    return 0;
}

static bool editable(const octstr *os)
{
    return os && !os->immutable;
}

static octstr *octstr_new_empty()
{
    return static_cast<octstr *>(sysbuf_getz(sizeof(octstr)));
}

// ---- creation and access ------------------------------------------------

octstr *octstr_create(const void *data, int len)
{
    if (len < 0)
        return nullptr;
    octstr *os = octstr_new_empty();
    if (!os || len == 0)
        return os;
    if (octstr_grow(os, len) < 0) {
        sysbuf_put(os);
        return nullptr;
    }
    if (data)
        memcpy(os->data, data, len);
    os->len = len;
    os->data[len] = 0;
    return os;
}

octstr *octstr_str_create(const char *cstr)
{
    if (!cstr)
        return octstr_new_empty();
    size_t n = strlen(cstr);
    if (n >= INT_MAX)
        return nullptr;
    return octstr_create(cstr, static_cast<int>(n));
}

octstr *octstr_duplicate(const octstr *os)
{
    if (!os)
        return octstr_new_empty();
    return octstr_create(os->data, os->len);
}

octstr *octstr_copy(const octstr *os, long from, long len)
{
    if (!os || from < 0 || len < 0)
        return nullptr;
    if (from >= os->len)
        return octstr_new_empty();
    if (len > os->len - from)
        len = os->len - from;
    return octstr_create(os->data + from, static_cast<int>(len));
}

void octstr_destroy(octstr *os)
{
    if (!os || os->immutable)
        return;
    if (os->data)
        sysbuf_put(os->data);
    sysbuf_put(os);
}

int octstr_len(const octstr *os)
{
    return os ? os->len : 0;
}

const char *octstr_get_cstr(const octstr *os)
{
    if (!os || !os->data || os->len == 0)
        return "";
    return reinterpret_cast<const char *>(os->data);
}

int octstr_get_u8(const octstr *os, long pos)
{
    if (!os || !os->data || pos < 0 || pos >= os->len)
        return -1;
    return os->data[pos];
}

int octstr_get_u16(const octstr *os, long pos)
{
    if (!os || !os->data || pos < 0 || pos + 1 >= os->len)
        return -1;
    return os->data[pos] * 256 + os->data[pos + 1];
}

void octstr_set_char(octstr *os, long pos, int ch)
{
    if (!editable(os) || pos < 0 || pos >= os->len)
        return;
    os->data[pos] = static_cast<unsigned char>(ch);
}

// ---- editing ------------------------------------------------------------

void octstr_insert_data(octstr *os, long pos, const void *data, long len)
{
    if (!editable(os) || !data || pos < 0 || pos > os->len || len <= 0)
        return;
    if (len > INT_MAX - 1 - os->len)
        return;
    const unsigned char *src = static_cast<const unsigned char *>(data);
    unsigned char *tmp = nullptr;
    // The source may be this string's own buffer, which growing replaces.
    if (os->data && src >= os->data && src < os->data + os->size) {
        tmp = static_cast<unsigned char *>(sysbuf_get(len));
        if (!tmp)
            return;
        memcpy(tmp, src, len);
        src = tmp;
    }
    if (octstr_grow(os, os->len + len) == 0) {
        memmove(os->data + pos + len, os->data + pos, os->len - pos);
        memcpy(os->data + pos, src, len);
        os->len += static_cast<int>(len);
        os->data[os->len] = 0;
    }
    if (tmp)
        sysbuf_put(tmp);
}

void octstr_insert_string(octstr *os, long pos, const char *cstr)
{
    if (!os || !cstr)
        return;
    octstr_insert_data(os, pos, cstr, static_cast<long>(strlen(cstr)));
}

void octstr_insert_u8(octstr *os, long pos, int byte)
{
    unsigned char b = static_cast<unsigned char>(byte);
    octstr_insert_data(os, pos, &b, 1);
}

void octstr_insert(octstr *os1, const octstr *os2, long pos)
{
    if (!os1 || !os2 || os2->len == 0 || pos > os1->len)
        return;
    octstr_insert_data(os1, pos, os2->data, os2->len);
}

void octstr_append(octstr *os1, const octstr *os2)
{
    if (!os1 || !os2)
        return;
    octstr_insert_data(os1, os1->len, os2->data, os2->len);
}

void octstr_append_data(octstr *os, const void *data, long len)
{
    if (!os || !data)
        return;
    octstr_insert_data(os, os->len, data, len);
}

void octstr_append_string(octstr *os, const char *cstr)
{
    if (!os || !cstr)
        return;
    octstr_insert_data(os, os->len, cstr, static_cast<long>(strlen(cstr)));
}

void octstr_append_char(octstr *os, int ch)
{
    if (!os || ch < 0 || ch > 255)
        return;
    unsigned char b = static_cast<unsigned char>(ch);
    octstr_insert_data(os, os->len, &b, 1);
}

void octstr_append_decimal(octstr *os, long value)
{
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%ld", value);
    if (os)
        octstr_insert_data(os, os->len, buf, n);
}

void octstr_delete(octstr *os, long pos, long len)
{
    if (!editable(os) || !os->data || pos < 0 || len < 0)
        return;
    if (pos > os->len)
        pos = os->len;
    if (len > os->len - pos)
        len = os->len - pos;
    if (len == 0)
        return;
    memmove(os->data + pos, os->data + pos + len, os->len - pos - len);
    os->len -= static_cast<int>(len);
    os->data[os->len] = 0;
}

void octstr_truncate(octstr *os, int new_len)
{
    if (!editable(os) || new_len < 0 || new_len >= os->len)
        return;
    os->len = new_len;
    os->data[new_len] = 0;
}

void octstr_strip_blanks(octstr *os)
{
    if (!editable(os) || os->len == 0)
        return;
    int start = 0;
    while (start < os->len && isspace(os->data[start]))
        start++;
    int end = os->len;
    while (end > start && isspace(os->data[end - 1]))
        end--;
    octstr_truncate(os, end);
    octstr_delete(os, 0, start);
}

void octstr_replace_string(octstr *os, const char *from, const char *to)
{
    if (!editable(os) || !from || !*from || !to)
        return;
    long flen = static_cast<long>(strlen(from));
    long tlen = static_cast<long>(strlen(to));
    long pos = 0;
    while ((pos = octstr_str_search(os, from, pos)) >= 0) {
        octstr_delete(os, pos, flen);
        octstr_insert_data(os, pos, to, tlen);
        // Scanning resumes after the replacement, never inside it.
        pos += tlen;
    }
}

void octstr_binary_to_hex(octstr *os, int uppercase)
{
    if (!editable(os) || os->len == 0)
        return;
    const char *digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
    long n = os->len;
    if (n > (INT_MAX - 1) / 2 || octstr_grow(os, 2 * n) < 0)
        return;
    // Backwards, so that each byte is read before its place is written.
    for (long i = n - 1; i >= 0; i--) {
        unsigned char b = os->data[i];
        os->data[2 * i] = digits[b >> 4];
        os->data[2 * i + 1] = digits[b & 0x0f];
    }
    os->len = static_cast<int>(2 * n);
    os->data[os->len] = 0;
}

static int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return toupper(c) - 'A' + 10;
}

int octstr_hex_to_binary(octstr *os)
{
    if (!editable(os))
        return -1;
    if (os->len == 0)
        return 0;
    for (int i = 0; i < os->len; i++)
        if (!isxdigit(os->data[i]))
            return -1;
    int n = os->len;
    unsigned char *d = os->data;
    if (n % 2 == 0) {
        for (int i = 0; i < n / 2; i++)
            d[i] = static_cast<unsigned char>(hex_value(d[2 * i]) * 16 + hex_value(d[2 * i + 1]));
    } else {
        // An odd count has an implied leading zero nibble.
        d[0] = static_cast<unsigned char>(hex_value(d[0]));
        for (int i = 1; i < (n + 1) / 2; i++)
            d[i] = static_cast<unsigned char>(hex_value(d[2 * i - 1]) * 16 + hex_value(d[2 * i]));
    }
    os->len = (n + 1) / 2;
    os->data[os->len] = 0;
    return 0;
}

// URL encoding into dst (3 bytes per input byte at most); the output length.
static long url_encode_into(const unsigned char *src, long n, char *dst)
{
    static const char hex[] = "0123456789ABCDEF";
    char *p = dst;
    for (long i = 0; i < n; i++) {
        unsigned char c = src[i];
        if (c == ' ') {
            *p++ = '+';
        } else if (is_safe[c]) {
            *p++ = static_cast<char>(c);
        } else {
            *p++ = '%';
            *p++ = hex[c >> 4];
            *p++ = hex[c & 0x0f];
        }
    }
    return p - dst;
}

void octstr_url_encode(octstr *os)
{
    if (!editable(os) || os->len == 0)
        return;
    octstr_init();
    if (os->len > (INT_MAX - 1) / 3)
        return;
    char *buf = static_cast<char *>(sysbuf_get(3L * os->len));
    if (!buf)
        return;
    long n = url_encode_into(os->data, os->len, buf);
    os->len = 0;
    octstr_insert_data(os, 0, buf, n);
    sysbuf_put(buf);
}

// ---- searching and comparing --------------------------------------------

long octstr_search_char(const octstr *os, int ch, long pos)
{
    if (!os || ch < 0 || ch > 255 || pos < 0 || pos >= os->len)
        return -1;
    const void *p = memchr(os->data + pos, ch, os->len - pos);
    return p ? static_cast<const unsigned char *>(p) - os->data : -1;
}

long octstr_str_search(const octstr *os, const char *cstr, long pos)
{
    if (!os || !cstr || !*cstr || pos < 0 || pos >= os->len)
        return -1;
    const void *p = memmem(os->data + pos, os->len - pos, cstr, strlen(cstr));
    return p ? static_cast<const unsigned char *>(p) - os->data : -1;
}

long octstr_case_search(const octstr *haystack, const octstr *needle, long pos)
{
    if (!haystack || !needle || needle->len == 0 || pos < 0)
        return -1;
    for (long i = pos; i + needle->len <= haystack->len; i++) {
        long j = 0;
        while (j < needle->len &&
               toupper(haystack->data[i + j]) == toupper(needle->data[j]))
            j++;
        if (j == needle->len)
            return i;
    }
    return -1;
}

static int len_order(long a, long b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

int octstr_compare(const octstr *a, const octstr *b)
{
    return octstr_ncompare(a, b, LONG_MAX);
}

int octstr_case_compare(const octstr *a, const octstr *b)
{
    if (!a || !b)
        return -1;
    int common = a->len < b->len ? a->len : b->len;
    for (int i = 0; i < common; i++) {
        int ca = toupper(a->data[i]);
        int cb = toupper(b->data[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return len_order(a->len, b->len);
}

int octstr_ncompare(const octstr *a, const octstr *b, long n)
{
    if (!a || !b || n < 0)
        return -1;
    long common = a->len < b->len ? a->len : b->len;
    if (common > n)
        common = n;
    if (common > 0) {
        int r = memcmp(a->data, b->data, common);
        if (r)
            return r;
    }
    if (common == n)
        return 0;
    return len_order(a->len, b->len);
}

int octstr_str_compare(const octstr *os, const char *cstr)
{
    if (!os || !cstr)
        return -1;
    return strcmp(octstr_get_cstr(os), cstr);
}

int octstr_str_case_compare(const octstr *os, const char *cstr)
{
    if (!os || !cstr)
        return -1;
    return strcasecmp(octstr_get_cstr(os), cstr);
}

int octstr_str_ncompare(const octstr *os, const char *cstr, long n)
{
    if (!os || !cstr || n < 0)
        return -1;
    return strncmp(octstr_get_cstr(os), cstr, n);
}

// ---- parsing --------------------------------------------------------------

static bool parse_args_ok(const void *nump, const octstr *os, int base)
{
    return nump && os && (base == 0 || (base >= 2 && base <= 36));
}

// The text at pos, or null (errno EINVAL) when pos is outside the string.
static const char *parse_start(const octstr *os, long pos)
{
    if (pos < 0 || pos >= os->len) {
        errno = EINVAL;
        return nullptr;
    }
    return reinterpret_cast<const char *>(os->data) + pos;
}

static long parse_out_of_range()
{
    log_error("out of range.");
    errno = ERANGE;
    return -1;
}

long octstr_parse_long(long *nump, const octstr *os, long pos, int base)
{
    if (!parse_args_ok(nump, os, base))
        return -1;
    const char *start = parse_start(os, pos);
    if (!start)
        return -1;
    char *end;
    errno = 0;
    long v = strtol(start, &end, base);
    if (end == start) {
        errno = EINVAL;
        return -1;
    }
    // The box's long is 32 bits.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return parse_out_of_range();
    *nump = v;
    return end - reinterpret_cast<const char *>(os->data);
}

long octstr_parse_ulong(unsigned long *nump, const octstr *os, long pos, int base)
{
    if (!parse_args_ok(nump, os, base))
        return -1;
    const char *start = parse_start(os, pos);
    if (!start)
        return -1;
    char *end;
    errno = 0;
    unsigned long v = strtoul(start, &end, base);
    if (end == start) {
        errno = EINVAL;
        return -1;
    }
    if (errno == ERANGE)
        return parse_out_of_range();
    const char *p = start;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    // As with the box's 32-bit strtoul: the magnitude must fit 32 bits, and a
    // minus sign negates it within 32 bits.
    unsigned long mag = *p == '-' ? 0UL - v : v;
    if (mag > 0xFFFFFFFFUL)
        return parse_out_of_range();
    *nump = *p == '-' ? static_cast<uint32_t>(0U - static_cast<uint32_t>(mag)) : v;
    return end - reinterpret_cast<const char *>(os->data);
}

long octstr_parse_double(double *nump, const octstr *os, long pos)
{
    if (!nump || !os)
        return -1;
    const char *start = parse_start(os, pos);
    if (!start)
        return -1;
    char *end;
    errno = 0;
    double v = strtod(start, &end);
    if (end == start) {
        errno = EINVAL;
        return -1;
    }
    if (errno == ERANGE)
        return parse_out_of_range();
    *nump = v;
    return end - reinterpret_cast<const char *>(os->data);
}

// ---- formatting -----------------------------------------------------------

namespace {

// Output of one format call: on the stack while it is short, then in a pool
// buffer that doubles. The result string is then made at its exact size.
struct fmt_out {
    char stack[256];
    char *buf = stack;
    long len = 0;
    long cap = sizeof stack;
    bool failed = false;

    ~fmt_out()
    {
        if (buf != stack)
            sysbuf_put(buf);
    }

    bool reserve(long more)
    {
        if (failed)
            return false;
        if (len + more <= cap)
            return true;
        long ncap = cap;
        while (ncap < len + more) {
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
    long pad = d.width > n ? d.width - n : 0;
    if (pad == 0) {
        out.put(p, n);
    } else if (d.minus) {
        out.put(p, n);
        out.fill(' ', pad);
    } else if (d.zero) {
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
    do {
        *--p = digits[v % base];
        v /= base;
    } while (v);
    return p;
}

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
            while (isdigit(static_cast<unsigned char>(*f)))
                f++;
        }
        if (*f == '.') {
            f++;
            if (*f == '*') {
                int pr = va_arg(args, int);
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
            if (d.length == 'h')
                v = static_cast<short>(v);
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
            int sn = snprintf(conv_fmt, sizeof conv_fmt, "%%%s%s%ld", d.minus ? "-" : "",
                              d.zero ? "0" : "", d.width);
            if (d.prec >= 0)
                sn += snprintf(conv_fmt + sn, sizeof conv_fmt - sn, ".%ld", d.prec);
            snprintf(conv_fmt + sn, sizeof conv_fmt - sn, "%c", conv);
            char text[1025];
            int n = snprintf(text, sizeof text, conv_fmt, v);
            if (n < 0)
                n = 0;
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
            long n = d.prec >= 0 ? static_cast<long>(strnlen(s, d.prec))
                                 : static_cast<long>(strlen(s));
            put_piece(out, d, s, n, false);
            break;
        }
        case 'S': {
            const octstr *os = va_arg(args, const octstr *);
            long n = os ? os->len : 0;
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
            octstr_init();
            char *enc = static_cast<char *>(sysbuf_get(3 * n));
            if (!enc) {
                out.failed = true;
                break;
            }
            long en = url_encode_into(os->data, n, enc);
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

octstr *octstr_format_valist(const char *fmt, va_list args)
{
    if (!fmt)
        return nullptr;
    fmt_out out;
    va_list copy;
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

// ---- dump and print -------------------------------------------------------

void octstr_dump(const octstr *os)
{
    if (!os)
        return;
    log_debug("Octet string at %p:\n", static_cast<const void *>(os));
    log_debug("len:  %lu\n", static_cast<unsigned long>(os->len));
    log_debug("size: %lu\n", static_cast<unsigned long>(os->size));
    for (int i = 0; i < os->len; i += 8) {
        char hex[8 * 3 + 1];
        char text[8 + 1];
        int n = os->len - i < 8 ? os->len - i : 8;
        for (int j = 0; j < n; j++) {
            unsigned char c = os->data[i + j];
            snprintf(hex + 3 * j, 4, "%02x ", c);
            text[j] = isprint(c) ? static_cast<char>(c) : '.';
        }
        hex[3 * n] = 0;
        text[n] = 0;
        if (n == 8)
            log_debug("data: %s  %s\n", hex, text);
        else
            log_debug("data: %-*.*s  %s\n", 24, 24, hex, text);
    }
    log_debug("Octet string dump ends.\n");
}

int octstr_print(FILE *f, const octstr *os)
{
    if (!f || !os)
        return -1;
    if (os->len && fwrite(os->data, 1, os->len, f) != static_cast<size_t>(os->len))
        return -1;
    return 0;
}

// ---- input and output -----------------------------------------------------

namespace {

// A scratch buffer of n bytes: on the stack when small.
struct scratch {
    unsigned char stack[4096];
    unsigned char *p = stack;
    explicit scratch(long n)
    {
        if (n > static_cast<long>(sizeof stack))
            p = static_cast<unsigned char *>(sysbuf_get(n));
    }
    ~scratch()
    {
        if (p && p != stack)
            sysbuf_put(p);
    }
};

// How octstr_read and octstr_recv take in bytes and report a failure.
struct fd_input {
    ssize_t (*take)(int fd, void *buf, size_t len);
    void (*failed)(int err, int maxlen);
};

ssize_t take_read(int fd, void *buf, size_t len)
{
    return read(fd, buf, len);
}

void read_failed(int err, int maxlen)
{
    log_warning("read failed [%s], length %d", strerror(err), maxlen);
}

ssize_t take_recv(int fd, void *buf, size_t len)
{
    return recv(fd, buf, len, 0);
}

void recv_failed(int err, int)
{
    log_debug("recv: the errno is %d", err);
}

constexpr fd_input read_input = {take_read, read_failed};
constexpr fd_input recv_input = {take_recv, recv_failed};

// One read of up to maxlen bytes, retried after a signal.
octstr *take_into_octstr(int fd, int maxlen, const fd_input &in)
{
    if (fd < 0 || maxlen < 0)
        return nullptr;
    scratch buf(maxlen);
    if (!buf.p)
        return nullptr;
    ssize_t n;
    for (;;) {
        n = in.take(fd, buf.p, maxlen);
        if (n >= 0)
            break;
        int err = errno;
        in.failed(err, maxlen);
        if (err != EINTR)
            return nullptr;
    }
    return octstr_create(buf.p, static_cast<int>(n));
}

}  // namespace

octstr *octstr_read(int fd, int maxlen)
{
    return take_into_octstr(fd, maxlen, read_input);
}

octstr *octstr_recv(int sock, int maxlen)
{
    return take_into_octstr(sock, maxlen, recv_input);
}

octstr *octstr_read_stream(FILE *file, int maxlen)
{
    if (!file) {
        log_debug("no f");
        return nullptr;
    }
    if (maxlen < 0)
        return nullptr;
    scratch buf(maxlen);
    if (!buf.p)
        return nullptr;
    size_t n = fread(buf.p, 1, maxlen, file);
    return octstr_create(buf.p, static_cast<int>(n));
}

long octstr_write(int fd, const octstr *os)
{
    if (!os)
        return -EINVAL;
    ssize_t r;
    do {
        r = write(fd, octstr_get_cstr(os), os->len);
    } while (r < 0 && errno == EINTR);
    return r;
}

long octstr_write_stream(FILE *file, const octstr *os)
{
    if (!file || !os)
        return -EINVAL;
    if (os->len == 0)
        return 0;
    return static_cast<long>(fwrite(os->data, 1, os->len, file));
}

long octstr_send(int sock, const octstr *os)
{
    if (!os)
        return -EINVAL;
    long sent = 0;
    ssize_t r = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (sent == os->len)
            return os->len;
        errno = 0;
        r = send(sock, os->data + sent, os->len - sent, 0);
        if (r > 0)
            sent += r;
        if (sent == os->len)
            return os->len;
        // A short send means the socket is full, as EAGAIN does.
        int err = r >= 0 ? EAGAIN : errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (attempt < 2)
                usleep(200 * 1000);
        } else {
            log_warning("upexpected %ld, %d, %s\n", static_cast<long>(r), err, strerror(err));
        }
    }
    log_warning("octstr send timeout, ret %ld, %d\n", static_cast<long>(r), -1);
    return -ETIMEDOUT;
}

// ---- lists and the cache --------------------------------------------------

list *octstr_split_char(const octstr *os, int ch)
{
    list *l = list_create();
    if (!l || !os)
        return l;
    long start = 0;
    while (start < os->len) {
        long pos = octstr_search_char(os, ch, start);
        long end = pos < 0 ? os->len : pos;
        if (end > start)
            list_append(l, octstr_copy(os, start, end - start));
        start = end + 1;
    }
    return l;
}

void octstr_list_destroy(list *l)
{
    if (!l)
        return;
    while (list_size(l) > 0)
        octstr_destroy(static_cast<octstr *>(list_retrieve(l, 1)));
    list_destroy(l);
}

octstr *octstr_imm(const char *cstr)
{
    if (!cstr)
        return nullptr;
    octstr_init();
    octstr *os;
    {
        lock_guard_t guard(imm_lock);
        if (!imm_list)
            imm_list = hashlist_create();
        os = static_cast<octstr *>(hashlist_find_string(imm_list, cstr));
        if (!os) {
            os = octstr_str_create(cstr);
            if (os) {
                os->immutable = 1;
                if (hashlist_add_string(imm_list, os, cstr) < 0) {
                    os->immutable = 0;
                    octstr_destroy(os);
                    os = nullptr;
                }
            }
        }
    }
    return os;
}
