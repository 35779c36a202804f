#pragma once
// Byte strings: the one string type of the system, for text and binary data
// alike. The length is explicit and NUL bytes may occur inside; the data is
// always followed by one NUL so that text can go to the C library as it is.
// Records and buffers come from the memory pool. A string has no lock: it
// belongs to one thread at a time. Only the cache of immutable strings
// (octstr_imm) is shared, behind its own mutex.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct list;
struct sysbuf_tally;

struct octstr {
    int immutable;        // 1 for a string of the octstr_imm cache
    int len;              // data bytes
    int size;             // bytes allocated for data (0: no buffer)
    unsigned char *data;  // null until the string first holds data
};

// Builds the URL-encoding table and the cache lock. Idempotent and safe from
// any thread; every entry point that needs it calls it on first use.
void octstr_init();

// Creation and access.
octstr *octstr_create(const void *data, int len);  // null data: uninitialised bytes
octstr *octstr_str_create(const char *cstr);       // null text: empty string
octstr *octstr_duplicate(const octstr *os);        // null: empty string
octstr *octstr_copy(const octstr *os, long from, long len);
void octstr_destroy(octstr *os);                   // nothing for null or immutable
int octstr_len(const octstr *os);
// What the string holds of the memory pool: its record and its data buffer
// (class sizes, not lengths); 0 for null.
uint64_t octstr_cost(const octstr *os);
// What a string created with len bytes holds of the pool, added class by
// class to a tally.
void octstr_tally(sysbuf_tally *t, long len);
const char *octstr_get_cstr(const octstr *os);     // "" for null or empty
int octstr_get_u8(const octstr *os, long pos);     // 0..255, -1 out of range
int octstr_get_u16(const octstr *os, long pos);    // big-endian, -1 out of range
void octstr_set_char(octstr *os, long pos, int ch);

// Editing. None of these touches an immutable string.
void octstr_insert_data(octstr *os, long pos, const void *data, long len);
void octstr_insert_string(octstr *os, long pos, const char *cstr);
void octstr_insert_u8(octstr *os, long pos, int byte);
void octstr_insert(octstr *os1, const octstr *os2, long pos);
void octstr_append(octstr *os1, const octstr *os2);
void octstr_append_data(octstr *os, const void *data, long len);
void octstr_append_string(octstr *os, const char *cstr);
void octstr_append_char(octstr *os, int ch);
void octstr_append_decimal(octstr *os, long value);
void octstr_append_uintvar(octstr *os, unsigned long value);
void octstr_delete(octstr *os, long pos, long len);
void octstr_truncate(octstr *os, int new_len);
void octstr_strip_blanks(octstr *os);
void octstr_replace_string(octstr *os, const char *from, const char *to);
void octstr_binary_to_hex(octstr *os, int uppercase);
int octstr_hex_to_binary(octstr *os);  // 0, or -1 (string unchanged)
void octstr_binary_to_base64(octstr *os);
void octstr_base64_to_binary(octstr *os);
void octstr_url_encode(octstr *os);

// Bit fields of up to 32 bits, most significant bit first.
unsigned long octstr_get_bits(const octstr *os, long bitpos, int numbits);
void octstr_set_bits(octstr *os, long bitpos, int numbits, unsigned long value);

// Searching and comparing.
long octstr_search_char(const octstr *os, int ch, long pos);
long octstr_str_search(const octstr *os, const char *cstr, long pos);
long octstr_case_search(const octstr *haystack, const octstr *needle, long pos);
int octstr_compare(const octstr *a, const octstr *b);
int octstr_case_compare(const octstr *a, const octstr *b);
int octstr_ncompare(const octstr *a, const octstr *b, long n);
int octstr_str_compare(const octstr *os, const char *cstr);
int octstr_str_case_compare(const octstr *os, const char *cstr);
int octstr_str_ncompare(const octstr *os, const char *cstr, long n);

// Parsing: the number is stored only on success; the result is the index
// just past the parsed text, or -1. Values are those of the box's 32-bit
// words: a long outside -2^31..2^31-1, or an unsigned value above 0xFFFFFFFF,
// is out of range.
long octstr_parse_long(long *nump, const octstr *os, long pos, int base);
long octstr_parse_ulong(unsigned long *nump, const octstr *os, long pos, int base);
long octstr_parse_double(double *nump, const octstr *os, long pos);

// Formatting: printf-like with flags "-" and "0", width and precision (digits
// or "*"), the length letters "h" and "l" only, and the conversions
// % d i o u x X e f g c p s, plus S (a byte string, binary-safe) and E (a byte
// string, URL-encoded). Sizes are passed cast to long with "%ld".
octstr *octstr_format(const char *fmt, ...);
octstr *octstr_format_valist(const char *fmt, va_list args);
void octstr_format_append(octstr *os, const char *fmt, ...);

// A scanf-like reader with optional widths; the number of conversions, or -1
// for null arguments. d i: long *; u o x X: unsigned long *; e f g E G:
// double *; c: char * (width bytes, default 1, no NUL); s: char * (a blank-
// delimited word and its NUL: the caller sizes the buffer, or gives a width);
// C and S: octstr ** (a new string of the same bytes as c and s).
int octstr_scanf(const octstr *os, const char *fmt, ...);

void octstr_dump(const octstr *os);            // to the log at level debug
int octstr_print(FILE *f, const octstr *os);   // 0, or -1

// Input and output.
octstr *octstr_read(int fd, int maxlen);
octstr *octstr_recv(int sock, int maxlen);
octstr *octstr_read_stream(FILE *file, int maxlen);
long octstr_write(int fd, const octstr *os);        // write's result, -EINVAL
long octstr_write_stream(FILE *file, const octstr *os);
long octstr_send(int sock, const octstr *os);       // length, -ETIMEDOUT, -EINVAL

// Lists of strings.
list *octstr_split_char(const octstr *os, int ch);  // empty pieces left out
void octstr_list_destroy(list *l);

// The cached immutable string for a constant text; lives for the life of the
// process and may be read from any thread. Null for null.
octstr *octstr_imm(const char *cstr);
