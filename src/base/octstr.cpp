// Byte strings: the pool-backed buffer, creation, editing, searching and
// comparing, number parsing, dump.
#include "base/octstr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "base/log.h"
#include "base/octstr_internal.h"
#include "base/sysbuf.h"

// ---- module state -------------------------------------------------------

// Bytes that URL encoding keeps (the space becomes "+").
static bool is_safe[256];
static std::once_flag init_once;

static void octstr_init_once()
{
    // The isascii test keeps bytes above 127 out of the table whatever the locale says.
    for (int c = 0; c < 256; c++)
        is_safe[c] = isascii(c) && isalnum(c);
    for (const char *p = "-_.!~*'() "; *p; p++)
        is_safe[static_cast<unsigned char>(*p)] = true;
    octstr_imm_init();
}

void octstr_init()
{
    // Threads racing here wait until the one run has finished. Nothing called from
    // octstr_init_once may come back here, as re-entering the same flag can deadlock.
    std::call_once(init_once, octstr_init_once);
}

// ---- buffer handling ----------------------------------------------------

// Makes room for n data bytes and the NUL. Growth is exact: a new pool buffer
// of n + 1 bytes, the old contents copied over. 0, or -1 when n is too big.
static int octstr_grow(octstr *os, long n)
{
    // size counts the NUL, so n < size means that n + 1 bytes fit. A size of 6 takes n = 5 as it
    // is, while n = 6 moves to a buffer of 7.
    if (n < os->size)
        return 0;
    // size is an int and must hold n + 1.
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

static octstr *octstr_new_empty()
{
    // All fields start at zero: no buffer, no length, not immutable.
    return static_cast<octstr *>(sysbuf_getz(sizeof(octstr)));
}

// ---- creation and access ------------------------------------------------

octstr *octstr_create(const void *data, int len)
{
    if (len < 0)
        return nullptr;
    octstr *os = octstr_new_empty();
    // An empty string has no buffer at all, so code that touches data must check len first.
    if (!os || len == 0)
        return os;
    if (octstr_grow(os, len) < 0) {
        sysbuf_put(os);
        return nullptr;
    }
    // With null data the length is set but the bytes are left for the caller to fill, as
    // jt808_prot_store does.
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
    // Null duplicates to an empty string, not to null. The copy of an immutable string is an
    // ordinary, editable one.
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
    // Comparing with the remainder avoids overflow in from + len. From offset 3 of 5 bytes, a
    // request for 10 gives 2.
    if (len > os->len - from)
        len = os->len - from;
    return octstr_create(os->data + from, static_cast<int>(len));
}

void octstr_destroy(octstr *os)
{
    // Immutable strings are passed over, so callers can destroy any string without asking which
    // kind it is.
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

uint64_t octstr_cost(const octstr *os)
{
    if (!os)
        return 0;
    // The buffer counts by its capacity, not its length, so a truncated string costs as much as
    // before.
    return sysbuf_cost(sizeof(octstr)) + (os->data ? sysbuf_cost(unsigned(os->size)) : 0);
}

void octstr_tally(sysbuf_tally *t, long len)
{
    // Mirrors what octstr_create takes for len bytes: the record, then a buffer with room for the
    // NUL. 5 bytes add 6, and 0 adds no buffer.
    sysbuf_tally_add(t, sizeof(octstr));
    if (len > 0)
        sysbuf_tally_add(t, static_cast<unsigned long>(len) + 1);
}

const char *octstr_get_cstr(const octstr *os)
{
    // A missing buffer reads as "", so the result can go straight to C string functions. They stop
    // at the first zero byte, which may come before len.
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
    // Both bytes must lie inside the string. The first is the high one: 0x12 0x34 gives 18 * 256 +
    // 52 = 4660.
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
    // The other insert and append functions end up here. pos equal to len appends; bad arguments
    // or an immutable string change nothing, and the caller is not told.
    if (!editable(os) || !data || pos < 0 || pos > os->len || len <= 0)
        return;
    // Written as a subtraction so that the sum cannot overflow, and with one byte spared for the
    // NUL.
    if (len > INT_MAX - 1 - os->len)
        return;
    const unsigned char *src = static_cast<const unsigned char *>(data);
    unsigned char *tmp = nullptr;
    // The source may be this string's own buffer, which growing replaces.
    if (os->data && src >= os->data && src < os->data + os->size) {
        // Even when the buffer does not grow, the memmove below could shift the source bytes, so
        // they are set aside first.
        tmp = static_cast<unsigned char *>(sysbuf_get(len));
        if (!tmp)
            return;
        memcpy(tmp, src, len);
        src = tmp;
    }
    if (octstr_grow(os, os->len + len) == 0) {
        // Opens the gap before filling it: inserting "cd" at 2 in "abef" first moves "ef" from 2
        // to 4. The regions may overlap, hence memmove.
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
    // Both arguments may be the same string, because octstr_insert_data copies a source that lies
    // in its own buffer.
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
    // Values outside a byte are dropped here, whereas octstr_insert_u8 keeps their low eight bits.
    if (!os || ch < 0 || ch > 255)
        return;
    unsigned char b = static_cast<unsigned char>(ch);
    octstr_insert_data(os, os->len, &b, 1);
}

void octstr_append_decimal(octstr *os, long value)
{
    // A 64-bit value needs at most 20 characters with its sign, so the text is never cut.
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%ld", value);
    if (os)
        octstr_insert_data(os, os->len, buf, n);
}

void octstr_delete(octstr *os, long pos, long len)
{
    if (!editable(os) || !os->data || pos < 0 || len < 0)
        return;
    // Out-of-range requests are clamped: deleting 10 bytes at 3 from "hello" leaves "hel". The
    // buffer keeps its size.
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
    // This can only shorten. Refusing new_len equal to len also covers an empty string, whose data
    // may be null.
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
    // The tail goes first because end counts from the original start. For "  ab ", start is 2 and
    // end 4: cutting gives "  ab", then deleting 2 gives "ab". An all-blank string has end equal
    // to start and is emptied by the delete.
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
    // Skipping the inserted text lets "a" be replaced by "aa" without looping forever. The search
    // returns -1 once pos reaches the end.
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
    // Both checks come before any byte is changed, so a string that is too long stays as it was.
    if (n > (INT_MAX - 1) / 2 || octstr_grow(os, 2 * n) < 0)
        return;
    // Backwards, so that each byte is read before its place is written.
    for (long i = n - 1; i >= 0; i--) {
        // The byte needs its own copy, since for i = 0 the first digit overwrites it.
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
    // Correct only for hex digits, which the caller checks beforehand: 'c' gives 'C' - 'A' + 10 =
    // 12.
    return toupper(c) - 'A' + 10;
}

int octstr_hex_to_binary(octstr *os)
{
    if (!editable(os))
        return -1;
    if (os->len == 0)
        return 0;
    // The whole text is checked before anything is written, so a failure leaves the string
    // unchanged.
    for (int i = 0; i < os->len; i++)
        if (!isxdigit(os->data[i]))
            return -1;
    int n = os->len;
    unsigned char *d = os->data;
    if (n % 2 == 0) {
        // Converting in place works forwards because the write at i never gets ahead of the read
        // at 2 * i. "4f" becomes 4 * 16 + 15 = 79.
        for (int i = 0; i < n / 2; i++)
            d[i] = static_cast<unsigned char>(hex_value(d[2 * i]) * 16 + hex_value(d[2 * i + 1]));
    } else {
        // An odd count has an implied leading zero nibble.
        d[0] = static_cast<unsigned char>(hex_value(d[0]));
        // After the lone first digit, pairs start at odd offsets: "abc" becomes 0x0a, 0xbc.
        for (int i = 1; i < (n + 1) / 2; i++)
            d[i] = static_cast<unsigned char>(hex_value(d[2 * i - 1]) * 16 + hex_value(d[2 * i]));
    }
    os->len = (n + 1) / 2;
    os->data[os->len] = 0;
    return 0;
}

// URL encoding into dst (3 bytes per input byte at most); the output length.
long url_encode_into(const unsigned char *src, long n, char *dst)
{
    // is_safe must be filled by octstr_init first. "a b/" becomes "a+b%2F", and no NUL is written,
    // so the caller must use the returned length.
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
    // Zeroing the length turns the insertion into a replacement that can reuse the present buffer.
    os->len = 0;
    octstr_insert_data(os, 0, buf, n);
    sysbuf_put(buf);
}

// ---- searching and comparing --------------------------------------------

long octstr_search_char(const octstr *os, int ch, long pos)
{
    // pos must be below len, which also turns away empty strings before their null buffer is used.
    if (!os || ch < 0 || ch > 255 || pos < 0 || pos >= os->len)
        return -1;
    const void *p = memchr(os->data + pos, ch, os->len - pos);
    return p ? static_cast<const unsigned char *>(p) - os->data : -1;
}

long octstr_str_search(const octstr *os, const char *cstr, long pos)
{
    if (!os || !cstr || !*cstr || pos < 0 || pos >= os->len)
        return -1;
    // memmem works by length, so it also finds text beyond a zero byte. The offset returned counts
    // from the start of the string, not from pos.
    const void *p = memmem(os->data + pos, os->len - pos, cstr, strlen(cstr));
    return p ? static_cast<const unsigned char *>(p) - os->data : -1;
}

long octstr_case_search(const octstr *haystack, const octstr *needle, long pos)
{
    if (!haystack || !needle || needle->len == 0 || pos < 0)
        return -1;
    // A pos too near the end for the needle to fit skips the loop and gives -1.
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
    // Lengths stay below INT_MAX, so this limit is never reached and the shorter string sorts
    // first when the common part is equal.
    return octstr_ncompare(a, b, LONG_MAX);
}

int octstr_case_compare(const octstr *a, const octstr *b)
{
    // -1 for a null is no real ordering: even two nulls do not compare equal.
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
    // Both strings reach n bytes and agree on them. With n = 3, "abcd" and "abcx" are equal, while
    // "ab" and "abc" share only 2 bytes and are ordered by length.
    if (common == n)
        return 0;
    return len_order(a->len, b->len);
}

int octstr_str_compare(const octstr *os, const char *cstr)
{
    if (!os || !cstr)
        return -1;
    // strcmp stops at a zero byte, so unlike octstr_compare this ignores whatever follows one.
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
    // Base 0 lets the C parser choose from the prefix, such as 0x. A refusal here leaves errno
    // untouched, unlike the later failures.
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
    // Set after logging, because the logger's own system calls may change errno.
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
    // strtol does not clear errno on success, so an old ERANGE would look like a failure of this
    // call.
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
    // The result is the offset just past the number, ready for the next parse: "12,34" read at 3
    // stores 34 and returns 5. Text after the number is no error.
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
    // Skips the same blanks as strtoul to find the sign, which v no longer shows.
    const char *p = start;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    // As with the box's 32-bit strtoul: the magnitude must fit 32 bits, and a
    // minus sign negates it within 32 bits.
    unsigned long mag = *p == '-' ? 0UL - v : v;
    // With a 64-bit long, "-1" arrives as the largest value, has magnitude 1 and is stored as
    // 4294967295, while "4294967296" is refused.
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
    // strtod also accepts "inf", "nan" and hexadecimal forms, so a successful parse need not give
    // a finite number.
    double v = strtod(start, &end);
    if (end == start) {
        errno = EINVAL;
        return -1;
    }
    // ERANGE can mean a value too close to zero as well as one too large.
    if (errno == ERANGE)
        return parse_out_of_range();
    *nump = v;
    return end - reinterpret_cast<const char *>(os->data);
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
            // Each byte takes two digits and a space. The NUL is overwritten by the next byte, and
            // the eighth one puts it at offset 24, the last place in hex.
            snprintf(hex + 3 * j, 4, "%02x ", c);
            text[j] = isprint(c) ? static_cast<char>(c) : '.';
        }
        hex[3 * n] = 0;
        text[n] = 0;
        // A short last row is padded to 24 columns so that its text lines up: 3 bytes fill 9
        // columns and get 15 blanks.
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
    // Writes by length, zero bytes included. An empty string writes nothing and succeeds, and
    // success only means that stdio took the bytes, since there is no flush.
    if (os->len && fwrite(os->data, 1, os->len, f) != static_cast<size_t>(os->len))
        return -1;
    return 0;
}
