// Byte strings: creation and editing bounds, hex conversion, search and
// compare, number parsing, the formatter, URL encoding, split, the cache.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/list.h"
#include "base/octstr.h"
#include "../support/log_capture.h"
#include "../support/octstr_util.h"

namespace {

// The invariants every string must keep after any operation.
void expect_sound(const octstr *os)
{
    // A fatal assertion leaves only this helper, so a caller carries on with its next row; here it
    // keeps a null pointer from being dereferenced below.
    ASSERT_NE(os, nullptr);
    // A string has two valid states: no buffer at all, with length and size both 0, or a buffer
    // that holds the bytes and a terminator. A buffer pointer without a size, or the reverse,
    // breaks the rule.
    if (!os->data) {
        EXPECT_EQ(os->len, 0);
        EXPECT_EQ(os->size, 0);
        return;
    }
    // The size counts the terminating NUL, so 5 bytes of data need a size of at least 6. It is a
    // lower bound because a truncated string keeps its larger buffer.
    EXPECT_GE(os->size, os->len + 1);
    // The terminator lets the buffer be read as a C string, but the length stays the authority,
    // since the data may hold NUL bytes of its own.
    EXPECT_EQ(os->data[os->len], 0);
}

}  // namespace

TEST(octstr, creation_and_access)
{
    owned n1(octstr_str_create(nullptr));
    owned n2(octstr_duplicate(nullptr));
    // A null source gives a real, empty object and not a null pointer, so the result can be edited
    // or appended to at once.
    for (octstr *os : {n1.os, n2.os}) {
        ASSERT_NE(os, nullptr);
        EXPECT_EQ(os->data, nullptr);
        EXPECT_EQ(os->size, 0);
        EXPECT_STREQ(octstr_get_cstr(os), "");
    }
    // The read accessors accept a null string and answer as for an empty one, so a caller can
    // print or measure it without a check.
    EXPECT_STREQ(octstr_get_cstr(nullptr), "");
    EXPECT_EQ(octstr_len(nullptr), 0);
    // A negative length is refused with null, unlike a null source, which is accepted.
    EXPECT_EQ(octstr_create("x", -1), nullptr);

    // Length 0 wins over the source text: nothing is copied and no buffer is made.
    owned empty(octstr_create("abc", 0));
    EXPECT_EQ(empty.os->data, nullptr);

    // A buffer to read into: length set, the NUL after it.
    owned raw(octstr_create(nullptr, 5));
    EXPECT_EQ(raw.os->len, 5);
    EXPECT_EQ(raw.os->size, 6);
    EXPECT_EQ(raw.os->data[5], 0);

    // Binary-safe: an embedded NUL is data.
    owned bin(octstr_create("a\0b", 3));
    // The length comes from the argument and not from a scan for NUL, which would have stopped at
    // 1.
    EXPECT_EQ(octstr_len(bin.os), 3);
    EXPECT_EQ(octstr_get_u8(bin.os, 1), 0);
    EXPECT_EQ(octstr_get_u8(bin.os, 2), 'b');

    owned u(octstr_create("\x12\x34\xff", 3));
    // The 16-bit read is big-endian: position 0 gives 0x12 * 256 + 0x34 = 0x1234. It needs two
    // bytes, so position 2 of 3 gives -1 while the 8-bit read still works there. The byte 0xff
    // comes back as 255 and so cannot be mistaken for the -1 that marks a bad position.
    struct { long pos; int u8, u16; } rows[] = {
        {0, 0x12, 0x1234}, {1, 0x34, 0x34ff}, {2, 0xff, -1}, {3, -1, -1}, {-1, -1, -1},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(octstr_get_u8(u.os, r.pos), r.u8) << r.pos;
        EXPECT_EQ(octstr_get_u16(u.os, r.pos), r.u16) << r.pos;
    }
    EXPECT_EQ(octstr_get_u8(empty.os, 0), -1);
    EXPECT_EQ(octstr_get_u8(nullptr, 0), -1);

    // Position 2 is the last valid index of a 3-byte string. Writing at 3 would overwrite the
    // terminator, which the soundness check after these calls would notice.
    octstr_set_char(u.os, 2, 'z');
    octstr_set_char(u.os, 3, 'q');   // past the end: ignored
    octstr_set_char(u.os, -1, 'q');
    EXPECT_EQ(str(u.os), "\x12\x34z");
    expect_sound(u.os);

    owned six(mk("abcdef"));
    // A copy is clamped to what is there: from 4 with length 100 only "ef" is left. Starting at
    // the end (6) or beyond it (10) gives an empty string, not null.
    struct { long from, len; const char *want; } copies[] = {
        {0, 3, "abc"}, {4, 100, "ef"}, {6, 1, ""}, {10, 1, ""}, {2, 0, ""},
    };
    for (const auto &c : copies) {
        owned cp(octstr_copy(six.os, c.from, c.len));
        ASSERT_NE(cp.os, nullptr) << c.from;
        EXPECT_EQ(str(cp.os), c.want) << c.from << "," << c.len;
        expect_sound(cp.os);
    }
    // Negative arguments and a null source give null, so callers must tell this result apart from
    // the empty string that a start beyond the end produces.
    EXPECT_EQ(octstr_copy(six.os, -1, 2), nullptr);
    EXPECT_EQ(octstr_copy(six.os, 0, -2), nullptr);
    EXPECT_EQ(octstr_copy(nullptr, 0, 2), nullptr);

    // Passing null must simply return; a crash here is what would fail the test.
    octstr_destroy(nullptr);
}

TEST(octstr, editing_bounds)
{
    // Each row is one edit on its own fresh string, so rows do not depend on their order. The
    // expected text is a std::string because some results contain NUL bytes, which a C string
    // would cut off.
    struct row {
        const char *name;
        const char *start;
        std::function<void(octstr *)> op;
        std::string want;
    };
    // An insert position may equal the length, which appends, but a larger or negative one changes
    // nothing. Deletes clamp their length instead: from 2 with length 100, "ab" remains. Inserting
    // a string into itself at 1 gives a + ab + b, so the source must be read correctly although
    // its own buffer is being shifted. The u8 insert keeps the low byte of 0x100, which is 0,
    // whereas the char append ignores values outside 0 to 255. Replacing "-" by "--" must continue
    // after the inserted text, or it would match its own output again.
    const row rows[] = {
        {"insert middle", "abef", [](octstr *o) { octstr_insert_data(o, 2, "cd", 2); }, "abcdef"},
        {"insert at end", "ab", [](octstr *o) { octstr_insert_data(o, 2, "c", 1); }, "abc"},
        {"insert past end", "ab", [](octstr *o) { octstr_insert_data(o, 3, "c", 1); }, "ab"},
        {"insert negative", "ab", [](octstr *o) { octstr_insert_data(o, -1, "c", 1); }, "ab"},
        {"insert zero len", "ab", [](octstr *o) { octstr_insert_data(o, 0, "c", 0); }, "ab"},
        {"insert into empty", "", [](octstr *o) { octstr_insert_data(o, 0, "xy", 2); }, "xy"},
        {"insert string", "ad", [](octstr *o) { octstr_insert_string(o, 1, "bc"); }, "abcd"},
        {"insert null text", "ad", [](octstr *o) { octstr_insert_string(o, 1, nullptr); }, "ad"},
        {"insert u8 NUL", "ab", [](octstr *o) { octstr_insert_u8(o, 1, 0x100); }, std::string("a\0b", 3)},
        {"insert self", "ab", [](octstr *o) { octstr_insert(o, o, 1); }, "aabb"},
        {"append self", "ab", [](octstr *o) { octstr_append(o, o); }, "abab"},
        {"append null", "ab", [](octstr *o) { octstr_append(o, nullptr); }, "ab"},
        {"append data", "ab", [](octstr *o) { octstr_append_data(o, "\0c", 2); }, std::string("ab\0c", 4)},
        {"append string", "", [](octstr *o) { octstr_append_string(o, "hi"); }, "hi"},
        {"append char", "a", [](octstr *o) { octstr_append_char(o, 255); }, "a\xff"},
        {"append char -1", "a", [](octstr *o) { octstr_append_char(o, -1); }, "a"},
        {"append char 256", "a", [](octstr *o) { octstr_append_char(o, 256); }, "a"},
        {"append decimal", "n=", [](octstr *o) { octstr_append_decimal(o, -2147483648L); }, "n=-2147483648"},
        {"delete past end", "abcdef", [](octstr *o) { octstr_delete(o, 2, 100); }, "ab"},
        {"delete middle", "abcdef", [](octstr *o) { octstr_delete(o, 1, 2); }, "adef"},
        {"delete pos clamped", "abc", [](octstr *o) { octstr_delete(o, 10, 1); }, "abc"},
        {"delete negative pos", "abc", [](octstr *o) { octstr_delete(o, -1, 1); }, "abc"},
        {"delete negative len", "abc", [](octstr *o) { octstr_delete(o, 0, -1); }, "abc"},
        {"delete on empty", "", [](octstr *o) { octstr_delete(o, 0, 1); }, ""},
        {"truncate", "abcdef", [](octstr *o) { octstr_truncate(o, 2); }, "ab"},
        {"truncate to 0", "abc", [](octstr *o) { octstr_truncate(o, 0); }, ""},
        {"truncate longer", "abc", [](octstr *o) { octstr_truncate(o, 5); }, "abc"},
        {"truncate negative", "abc", [](octstr *o) { octstr_truncate(o, -1); }, "abc"},
        {"strip blanks", " \t a b \r\n", [](octstr *o) { octstr_strip_blanks(o); }, "a b"},
        {"strip all blank", " \n ", [](octstr *o) { octstr_strip_blanks(o); }, ""},
        {"replace", "a-b-c", [](octstr *o) { octstr_replace_string(o, "-", "--"); }, "a--b--c"},
        {"replace shrink", "aXXbXX", [](octstr *o) { octstr_replace_string(o, "XX", ""); }, "ab"},
    };
    for (const auto &r : rows) {
        owned os(mk(r.start));
        r.op(os.os);
        EXPECT_EQ(str(os.os), r.want) << r.name;
        // The layout is checked after refused edits too, since a rejected call must leave length,
        // size and terminator as they were.
        expect_sound(os.os);
    }

    // Nothing happens to a null string.
    octstr_insert_data(nullptr, 0, "a", 1);
    octstr_append_string(nullptr, "a");
    octstr_delete(nullptr, 0, 1);
    octstr_truncate(nullptr, 0);
}

// Pins the buffer policy itself, where the shared soundness check only sets a lower bound on the
// size.
TEST(octstr, growth_is_exact_and_never_shrinks)
{
    owned os(octstr_create(nullptr, 0));
    for (int i = 1; i <= 40; i++) {
        octstr_append_char(os.os, 'a' + i % 26);
        // The buffer grows by just what is needed: after the first append the size is 2, after the
        // fortieth it is 41.
        EXPECT_EQ(os.os->size, i + 1);
    }
    // Truncation only moves the terminator to index 3; the 41 bytes stay allocated and can be
    // reused.
    octstr_truncate(os.os, 3);
    EXPECT_EQ(os.os->size, 41);
    EXPECT_EQ(os.os->data[3], 0);
    // The 3 kept bytes, 3 new ones and the terminator need 7 of the 41 bytes.
    octstr_append_string(os.os, "xyz");   // fits: no new buffer
    EXPECT_EQ(os.os->size, 41);
    EXPECT_EQ(os.os->len, 6);
}

TEST(octstr, hex_conversion)
{
    // An odd digit count is read as if a zero stood in front, so "ABC" becomes 0a bc. Any other
    // character, including a blank, the x of a "0x" prefix or a NUL, makes the conversion fail.
    // The failing rows expect their input back, so a string must not be left half converted:
    // "12G4" may not lose its valid first pair.
    struct { std::string in; int ret; std::string out; } rows[] = {
        {"0a1B", 0, "\x0a\x1b"},
        {"F", 0, "\x0f"},
        {"ABC", 0, "\x0a\xbc"},
        {"00ff", 0, std::string("\x00\xff", 2)},
        {"", 0, ""},
        {"12G4", -1, "12G4"},
        {"12 4", -1, "12 4"},
        {"0x12", -1, "0x12"},
        {std::string("1\0", 2), -1, std::string("1\0", 2)},
    };
    for (const auto &r : rows) {
        owned os(mk(r.in));
        EXPECT_EQ(octstr_hex_to_binary(os.os), r.ret) << r.in;
        EXPECT_EQ(str(os.os), r.out) << r.in;
        expect_sound(os.os);
    }
    EXPECT_EQ(octstr_hex_to_binary(nullptr), -1);

    // Each byte becomes exactly two digits, so 0x00 is written as "00" and 3 bytes give 6
    // characters. The flag changes only the case of the letters.
    struct { std::string in; int upper; std::string out; } to_hex[] = {
        {std::string("\x00\x7f\xab", 3), 0, "007fab"},
        {std::string("\x00\x7f\xab", 3), 1, "007FAB"},
        {"", 1, ""},
    };
    for (const auto &r : to_hex) {
        owned os(mk(r.in));
        octstr_binary_to_hex(os.os, r.upper);
        EXPECT_EQ(str(os.os), r.out);
        expect_sound(os.os);
        // And back again.
        EXPECT_EQ(octstr_hex_to_binary(os.os), 0);
        // The round trip is exact because the digit count is always even, so the rule for odd
        // counts never comes into play.
        EXPECT_EQ(str(os.os), r.in);
    }
}

TEST(octstr, immutable_strings_are_never_changed)
{
    // Immutable strings are shared by text for the whole process, so a change made here would show
    // up wherever the same text is requested. This wording is used by no other test in the file.
    octstr *imm = octstr_imm("immutable text for edits");
    // The text is copied into a separate std::string; comparing the object with its own buffer
    // later would prove nothing.
    const std::string before = str(imm);
    EXPECT_EQ(octstr_hex_to_binary(imm), -1);
    octstr_binary_to_hex(imm, 1);
    octstr_append_string(imm, "x");
    octstr_insert_data(imm, 0, "y", 1);
    octstr_delete(imm, 0, 3);
    octstr_truncate(imm, 2);
    octstr_set_char(imm, 0, 'Z');
    octstr_strip_blanks(imm);
    octstr_format_append(imm, "%d", 5);
    // Destroying an immutable string does not release it, and the two checks that follow rely on
    // the pointer still being valid.
    octstr_destroy(imm);
    EXPECT_EQ(str(imm), before);
    EXPECT_EQ(octstr_imm("immutable text for edits"), imm);
}

TEST(octstr, search_and_compare)
{
    // The bytes by index are a, b, NUL, c, a, b. Matches at 3 and later can only be found by a
    // search that goes by length and runs on past the NUL.
    owned hay(octstr_create("ab\0cab", 6));
    // The start position is inclusive, so 'b' from 5 is found at 5, while 6 equals the length and
    // finds nothing. A value outside the byte range must be rejected and not cut down: 256 reduced
    // to its low byte would be 0 and would wrongly match at index 2.
    struct { int ch; long pos; long want; } chars[] = {
        {'a', 0, 0}, {'a', 1, 4}, {0, 0, 2}, {'b', 6, -1}, {'b', -1, -1},
        {'z', 0, -1}, {256, 0, -1}, {-1, 0, -1}, {'b', 5, 5},
    };
    for (const auto &r : chars)
        EXPECT_EQ(octstr_search_char(hay.os, r.ch, r.pos), r.want) << r.ch << "@" << r.pos;

    // An empty or null pattern never matches, not even at position 0. "abc" is missing because the
    // NUL stands between the first "ab" and the c.
    struct { const char *pat; long pos; long want; } strs[] = {
        {"ab", 0, 0}, {"ab", 1, 4}, {"ca", 0, 3}, {"b", 6, -1}, {"", 0, -1},
        {nullptr, 0, -1}, {"abc", 0, -1},
    };
    for (const auto &r : strs)
        EXPECT_EQ(octstr_str_search(hay.os, r.pat, r.pos), r.want) << (r.pat ? r.pat : "null");
    owned needle(mk("CA"));
    EXPECT_EQ(octstr_case_search(hay.os, needle.os, 0), 3);

    // Where one string is a prefix of the other, the shorter sorts first. "ABC" sorts before "abc"
    // by byte value, 65 against 97, and equals it once case is ignored. The row with NUL bytes
    // differs only after them, so the comparison must use the lengths.
    struct { std::string a, b; int sign, case_sign; } cmp[] = {
        {"abc", "abc", 0, 0},
        {"abc", "abd", -1, -1},
        {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},
        {"ABC", "abc", -1, 0},
        {std::string("a\0b", 3), std::string("a\0c", 3), -1, -1},
        {"", "", 0, 0},
        {"", "a", -1, -1},
    };
    // Folds any negative or positive result to -1 or 1, since the size of the number is not part
    // of what is checked. The case-insensitive comparison below is not folded, so it has to return
    // exactly -1, 0 or 1.
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    for (const auto &r : cmp) {
        owned a(mk(r.a)), b(mk(r.b));
        EXPECT_EQ(sign(octstr_compare(a.os, b.os)), r.sign) << r.a << "|" << r.b;
        EXPECT_EQ(octstr_case_compare(a.os, b.os), r.case_sign) << r.a << "|" << r.b;
    }
    owned x(mk("x"));
    // A null on either side gives -1, so swapping the arguments does not flip the sign. Code that
    // sorts must not rely on this order for nulls.
    EXPECT_EQ(octstr_compare(nullptr, x.os), -1);
    EXPECT_EQ(octstr_compare(x.os, nullptr), -1);
    EXPECT_EQ(octstr_case_compare(nullptr, x.os), -1);

    owned key(mk("Config.Key"));
    owned none(octstr_create(nullptr, 0));
    // Comparing with a C string treats the byte string as one too: the 6-byte haystack equals "ab"
    // because both end at the first NUL. This differs from comparing two byte strings, where the
    // whole length counts.
    struct { const octstr *os; const char *c; int cmp, ccmp; } cstr[] = {
        {key.os, "Config.Key", 0, 0},
        {key.os, "config.key", -1, 0},
        {key.os, "Config", 1, 1},
        {none.os, "", 0, 0},
        {none.os, "a", -1, -1},
        {hay.os, "ab", 0, 0},   // up to the first NUL
        {nullptr, "a", -1, -1},
        {key.os, nullptr, -1, -1},
    };
    for (const auto &r : cstr) {
        EXPECT_EQ(sign(octstr_str_compare(r.os, r.c)), r.cmp) << (r.c ? r.c : "null");
        EXPECT_EQ(sign(octstr_str_case_compare(r.os, r.c)), r.ccmp) << (r.c ? r.c : "null");
    }
    // The first 7 bytes are "Config." in both; the eighth is K against O.
    EXPECT_EQ(octstr_str_ncompare(key.os, "Config.Other", 7), 0);
    EXPECT_NE(octstr_str_ncompare(key.os, "Config.Other", 8), 0);
}

TEST(octstr, number_parsing)
{
    logcap::start();
    // The return value is the offset just after the number, counted from the start of the string
    // and not from the start position. In "a=-7;" parsing begins at 2 and returns 4, so the caller
    // can carry on from there.
    struct row {
        std::string text;
        long pos;
        int base;
        long ret;
        long value;     // when ret >= 0
        int err;        // errno when ret < 0 (0: not checked)
        bool range_log;
    };
    // Base 0 takes the base from the prefix: "017" is octal 15 and "0x1f" is 31. The highest digit
    // in base 36 is z, so "zz" is 35 * 36 + 35 = 1295. The limits are those of a signed 32-bit
    // number even where long is wider, so 2147483648 is already out of range. No digits, or a
    // start at or beyond the end, gives EINVAL; bases 1 and 37 lie outside 2 to 36.
    const row rows[] = {
        {"  42xyz", 0, 10, 4, 42, 0, false},
        {"017", 0, 0, 3, 15, 0, false},
        {"0x1f", 0, 0, 4, 31, 0, false},
        {"0x1f", 0, 16, 4, 31, 0, false},
        {"a=-7;", 2, 10, 4, -7, 0, false},
        {"zz", 0, 36, 2, 35 * 36 + 35, 0, false},
        {"2147483647", 0, 10, 10, 2147483647L, 0, false},
        {"-2147483648", 0, 10, 11, -2147483648L, 0, false},
        {"2147483648", 0, 10, -1, 0, ERANGE, true},
        {"-2147483649", 0, 10, -1, 0, ERANGE, true},
        {"99999999999999999999999", 0, 10, -1, 0, ERANGE, true},
        {"xyz", 0, 10, -1, 0, EINVAL, false},
        {"   ", 0, 10, -1, 0, EINVAL, false},
        {"12", 2, 10, -1, 0, EINVAL, false},
        {"12", 5, 10, -1, 0, EINVAL, false},
        {"12", -1, 10, -1, 0, EINVAL, false},
        {"12", 0, 1, -1, 0, 0, false},
        {"12", 0, 37, -1, 0, 0, false},
    };
    for (const auto &r : rows) {
        owned os(mk(r.text));
        // Without this, the message logged by an earlier out-of-range row would still be found by
        // the rows after it.
        logcap::clear();
        // An arbitrary marker value: on failure the output must still hold it, which shows that
        // the parser writes only on success.
        long num = 12345;
        // Successful library calls do not reset errno, so a value left by an earlier row could
        // otherwise satisfy the check.
        errno = 0;
        long ret = octstr_parse_long(&num, os.os, r.pos, r.base);
        EXPECT_EQ(ret, r.ret) << r.text;
        EXPECT_EQ(num, ret >= 0 ? r.value : 12345) << r.text;
        if (ret < 0 && r.err) {
            EXPECT_EQ(errno, r.err) << r.text;
        }
        // Checked in both directions: range errors must be logged, and plain syntax errors must
        // not produce this message.
        EXPECT_EQ(logcap::has("out of range."), r.range_log) << r.text;
        if (r.range_log) {
            EXPECT_EQ(logcap::level_of("out of range."), "error");
        }
    }
    long num;
    // Either pointer missing is a plain failure, also when the other one is valid.
    EXPECT_EQ(octstr_parse_long(nullptr, nullptr, 0, 10), -1);
    owned one(mk("1"));
    EXPECT_EQ(octstr_parse_long(nullptr, one.os, 0, 10), -1);
    EXPECT_EQ(octstr_parse_long(&num, nullptr, 0, 10), -1);

    struct urow {
        std::string text;
        int base;
        long ret;
        unsigned long value;
        bool range_log;
    };
    // Unsigned parsing is limited to 32 bits and accepts a minus sign, which wraps: -1 becomes
    // 4294967295, and -4294967295 becomes 4294967296 - 4294967295 = 1. The magnitude is tested
    // before the wrap, so -4294967296 fails instead of becoming 0.
    const urow urows[] = {
        {"ffffffff", 16, 8, 0xFFFFFFFFUL, false},
        {"100000000", 16, -1, 0, true},
        {"4294967295", 10, 10, 4294967295UL, false},
        {"4294967296", 10, -1, 0, true},
        {"-1", 10, 2, 0xFFFFFFFFUL, false},           // as the box's 32-bit strtoul
        {"-4294967295", 10, 11, 1, false},
        {"-4294967296", 10, -1, 0, true},
        {" 0x10,", 0, 5, 16, false},
        {"g", 16, -1, 0, false},
    };
    for (const auto &r : urows) {
        owned os(mk(r.text));
        logcap::clear();
        unsigned long u = 777;
        long ret = octstr_parse_ulong(&u, os.os, 0, r.base);
        EXPECT_EQ(ret, r.ret) << r.text;
        EXPECT_EQ(u, ret >= 0 ? r.value : 777UL) << r.text;
        EXPECT_EQ(logcap::has("out of range."), r.range_log) << r.text;
    }

    struct drow {
        std::string text;
        long pos;
        long ret;
        double value;
        bool range_log;
    };
    // The offset again counts from the start of the string: "x -1e3" is parsed from 1, skips the
    // blank and ends at 6. 1e999 is beyond the largest double and is logged as a range error,
    // while a lone dot has no digits and fails without that message.
    const drow drows[] = {
        {"3.25kg", 0, 4, 3.25, false},
        {"x -1e3", 1, 6, -1000.0, false},
        {"1e999", 0, -1, 0, true},
        {".", 0, -1, 0, false},
        {"", 0, -1, 0, false},
    };
    for (const auto &r : drows) {
        owned os(mk(r.text));
        logcap::clear();
        double d = 9.5;
        long ret = octstr_parse_double(&d, os.os, r.pos);
        EXPECT_EQ(ret, r.ret) << r.text;
        EXPECT_DOUBLE_EQ(d, ret >= 0 ? r.value : 9.5) << r.text;
        EXPECT_EQ(logcap::has("out of range."), r.range_log) << r.text;
    }
}

TEST(octstr, format_directives)
{
    // These three strings must outlive the table, because the lambdas capture them by reference
    // and run only in the loop below it. With %S the whole length is written, so the embedded NUL
    // survives, whereas %s stops at the first one.
    owned bin(octstr_create("a\0b", 3));
    owned path(mk("/etc/conf/kxb/"));
    // For %E the precision cuts the encoded text and not the source: "a b&c/d~e" becomes
    // "a+b%26c%2Fd~e", and four characters of that are "a+b%". An escape can therefore be split.
    owned url(mk("a b&c/d~e"));
    struct row {
        const char *name;
        // The call is deferred so that each format string stays next to its own argument types; a
        // variadic call could not be driven from plain table data.
        std::function<octstr *()> make;
        std::string want;
    };
    // The h modifier keeps 16 bits: 0x18000 becomes 0x8000, which is -32768 when signed. %c keeps
    // the low byte, so 0x142 prints B. The sign counts towards a zero-padded width, giving "-0042"
    // for width 5, and a negative star width means left alignment. A dot without digits sets no
    // limit, unlike in printf, where it means 0. An unknown directive vanishes together with its
    // letter, and so does a lone percent sign at the end.
    const row rows[] = {
        {"literal", [] { return octstr_format("plain text"); }, "plain text"},
        {"percent", [] { return octstr_format("100%%"); }, "100%"},
        {"d", [] { return octstr_format("%d|%i", -42, 7); }, "-42|7"},
        {"d int min", [] { return octstr_format("%d", INT_MIN); }, "-2147483648"},
        {"ld", [] { return octstr_format("%ld", -3000000000L); }, "-3000000000"},
        {"hd", [] { return octstr_format("%hd", 0x18000); }, "-32768"},
        {"hu", [] { return octstr_format("%hu", 0x1ffff); }, "65535"},
        {"u of -1", [] { return octstr_format("%u", -1); }, "4294967295"},
        {"lu", [] { return octstr_format("%lu", 5000000000UL); }, "5000000000"},
        {"x X o", [] { return octstr_format("%x %X %o", 255, 255, 8); }, "ff FF 10"},
        {"lx", [] { return octstr_format("%lx", 0xfedcba987UL); }, "fedcba987"},
        {"width", [] { return octstr_format("[%5d]", 42); }, "[   42]"},
        {"zero pad", [] { return octstr_format("[%05d]", 42); }, "[00042]"},
        {"zero pad negative", [] { return octstr_format("[%05d]", -42); }, "[-0042]"},
        {"zero pad hex", [] { return octstr_format("%02x%02X", 10, 11); }, "0a0B"},
        {"left", [] { return octstr_format("[%-5d]", -4); }, "[-4   ]"},
        {"left wins over zero", [] { return octstr_format("[%-05d]", 42); }, "[42   ]"},
        {"star width", [] { return octstr_format("[%*d]", 4, 1); }, "[   1]"},
        {"negative star width", [] { return octstr_format("[%*d]", -4, 1); }, "[1   ]"},
        {"narrow width", [] { return octstr_format("[%1d]", 123); }, "[123]"},
        {"f", [] { return octstr_format("%.2f", 3.14159); }, "3.14"},
        {"f width", [] { return octstr_format("[%8.3f]", -1.5); }, "[  -1.500]"},
        {"f zero", [] { return octstr_format("[%08.3f]", -1.5); }, "[-001.500]"},
        {"lf", [] { return octstr_format("%lf", 0.5); }, "0.500000"},
        {"e g", [] { return octstr_format("%e %g", 1234.5, 0.0001); }, "1.234500e+03 0.0001"},
        {"c", [] { return octstr_format("%c%c", 'A', 0x142); }, "AB"},
        {"c NUL", [] { return octstr_format("x%cy", 0); }, std::string("x\0y", 3)},
        {"s", [] { return octstr_format("<%s>", "txt"); }, "<txt>"},
        {"s null", [] { return octstr_format("<%s>", static_cast<char *>(nullptr)); }, "<>"},
        {"s precision", [] { return octstr_format("<%.2s>", "abcdef"); }, "<ab>"},
        {"s star precision", [] { return octstr_format("<%.*s>", 3, "abcdef"); }, "<abc>"},
        {"s padded", [] { return octstr_format("<%4s|%-4s>", "ab", "cd"); }, "<  ab|cd  >"},
        {"s dot without digits", [] { return octstr_format("<%.s>", "ab"); }, "<ab>"},
        {"s stops at NUL", [] { return octstr_format("<%s>", "a\0b"); }, "<a>"},
        {"S binary", [&] { return octstr_format("<%S>", bin.os); }, std::string("<a\0b>", 5)},
        {"S null", [] { return octstr_format("<%S>", static_cast<octstr *>(nullptr)); }, "<>"},
        {"S precision", [&] { return octstr_format("<%.2S>", bin.os); }, std::string("<a\0>", 4)},
        {"S file name", [&] { return octstr_format("%s%s%S-can-in.xml", "/data/", "x", path.os); },
         "/data/x/etc/conf/kxb/-can-in.xml"},
        {"E", [&] { return octstr_format("%E", url.os); }, "a+b%26c%2Fd~e"},
        {"E precision", [&] { return octstr_format("%.4E", url.os); }, "a+b%"},
        {"E null", [] { return octstr_format("[%E]", static_cast<octstr *>(nullptr)); }, "[]"},
        {"unknown", [] { return octstr_format("a%qb"); }, "ab"},
        {"trailing percent", [] { return octstr_format("ab%"); }, "ab"},
        {"p", [] { return octstr_format("%p", reinterpret_cast<void *>(0x10)); }, "0x10"},
    };
    for (const auto &r : rows) {
        owned os(r.make());
        ASSERT_NE(os.os, nullptr) << r.name;
        EXPECT_EQ(str(os.os), r.want) << r.name;
        expect_sound(os.os);
        // Formatted results are held to a stricter rule than the shared check: no spare room, so a
        // 4-byte result has a size of exactly 5.
        EXPECT_EQ(os.os->size, os.os->len ? os.os->len + 1 : 0) << r.name;
    }

    // Longer than any internal staging buffer.
    std::string big(5000, 'x');
    owned long_out(octstr_format("%s-%s", big.c_str(), big.c_str()));
    EXPECT_EQ(str(long_out.os), big + "-" + big);

    owned acc(mk("AT"));
    // The output goes after the existing "AT", which must not be overwritten.
    octstr_format_append(acc.os, "^NDISDUP=%d,%d,%S", 1, 1, path.os);
    EXPECT_EQ(str(acc.os), "AT^NDISDUP=1,1,/etc/conf/kxb/");
    octstr_format_append(acc.os, "");
    EXPECT_EQ(str(acc.os), "AT^NDISDUP=1,1,/etc/conf/kxb/");
    // A null format gives null, while an empty one appended above is valid and changes nothing.
    EXPECT_EQ(octstr_format(nullptr), nullptr);
}

TEST(octstr, url_encoding_keeps_only_safe_bytes)
{
    std::string all;
    // Covers each byte value once, starting with NUL, so an encoder that stopped at a terminator
    // would produce nothing.
    for (int c = 0; c < 256; c++)
        all.push_back(static_cast<char>(c));
    owned os(mk(all));
    owned enc(octstr_format("%E", os.os));
    // Written out by hand, byte by byte: letters, digits and "-_.!~*'()"
    // stay, the space is "+", everything else "%" and two upper-case digits.
    const std::string want =
        "%00%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F"  // 0x00
        "%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%1D%1E%1F"  // 0x10
        "+!%22%23%24%25%26'()*%2B%2C-.%2F"                  // 0x20
        "0123456789%3A%3B%3C%3D%3E%3F"                      // 0x30
        "%40ABCDEFGHIJKLMNO"                                // 0x40
        "PQRSTUVWXYZ%5B%5C%5D%5E_"                          // 0x50
        "%60abcdefghijklmno"                                // 0x60
        "pqrstuvwxyz%7B%7C%7D~%7F"                          // 0x70
        "%80%81%82%83%84%85%86%87%88%89%8A%8B%8C%8D%8E%8F"  // 0x80
        "%90%91%92%93%94%95%96%97%98%99%9A%9B%9C%9D%9E%9F"  // 0x90
        "%A0%A1%A2%A3%A4%A5%A6%A7%A8%A9%AA%AB%AC%AD%AE%AF"  // 0xA0
        "%B0%B1%B2%B3%B4%B5%B6%B7%B8%B9%BA%BB%BC%BD%BE%BF"  // 0xB0
        "%C0%C1%C2%C3%C4%C5%C6%C7%C8%C9%CA%CB%CC%CD%CE%CF"  // 0xC0
        "%D0%D1%D2%D3%D4%D5%D6%D7%D8%D9%DA%DB%DC%DD%DE%DF"  // 0xD0
        "%E0%E1%E2%E3%E4%E5%E6%E7%E8%E9%EA%EB%EC%ED%EE%EF"  // 0xE0
        "%F0%F1%F2%F3%F4%F5%F6%F7%F8%F9%FA%FB%FC%FD%FE%FF"; // 0xF0
    EXPECT_EQ(str(enc.os), want);
    // The in-place encoder must agree with %E. It has to run last because it replaces the source;
    // encoding its result again would turn each "%" into "%25".
    octstr_url_encode(os.os);
    EXPECT_EQ(str(os.os), want);
}

TEST(octstr, split_char)
{
    // Empty fields are dropped wherever they occur, so "a,,b," yields two parts and ",," none.
    // Position in the result therefore says nothing about the column in the input. A NUL works as
    // a separator like any other byte.
    struct { std::string in; int ch; std::vector<std::string> want; } rows[] = {
        {"a,,b,", ',', {"a", "b"}},
        {",,", ',', {}},
        {"", ',', {}},
        {"abc", ',', {"abc"}},
        {",x,yz", ',', {"x", "yz"}},
        {std::string("p\0q", 3), 0, {"p", "q"}},
    };
    for (const auto &r : rows) {
        owned os(mk(r.in));
        list *l = octstr_split_char(os.os, r.ch);
        // Input without any field still gives a list, of size 0, and never null.
        ASSERT_NE(l, nullptr);
        std::vector<std::string> got;
        // The parts are copied into std::strings, so the comparison does not depend on the list,
        // which is destroyed afterwards.
        for (int i = 0; i < list_size(l); i++)
            got.push_back(str(static_cast<octstr *>(list_get_data(l, i))));
        EXPECT_EQ(got, r.want) << r.in;
        octstr_list_destroy(l);
    }
    // Null input behaves like empty input, so callers can loop over the result without a check.
    list *l = octstr_split_char(nullptr, ',');
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(list_size(l), 0);
    octstr_list_destroy(l);
    octstr_list_destroy(nullptr);
}

TEST(octstr, imm_cache_is_shared_and_survives_destroy)
{
    octstr *a = octstr_imm("config_manager.sys_config_file");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->immutable, 1);
    // The pointer is used again right after this, which is valid only because destroying an
    // immutable string leaves it in place.
    octstr_destroy(a);
    EXPECT_EQ(str(a), "config_manager.sys_config_file");
    EXPECT_EQ(octstr_imm("config_manager.sys_config_file"), a);
    // The lookup goes by the whole text: a longer text sharing the same beginning gets its own
    // string.
    EXPECT_NE(octstr_imm("config_manager.sys_config_file_bak"), a);
    EXPECT_EQ(octstr_imm(nullptr), nullptr);
    owned e(octstr_duplicate(octstr_imm("")));
    EXPECT_EQ(octstr_len(e.os), 0);

    // Many threads asking for the same texts get one string per text.
    constexpr int threads = 8, texts = 200;
    // All slots exist before the threads start, and each thread writes only its own row, so the
    // recording needs no lock and no vector is resized meanwhile.
    std::vector<std::vector<octstr *>> seen(threads, std::vector<octstr *>(texts));
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        // The thread number is captured by value because the loop variable changes while the
        // thread runs. The table is captured by reference and stays alive until after the joins.
        ts.emplace_back([t, &seen] {
            for (int i = 0; i < texts; i++) {
                // Each thread starts 37 texts further on, modulo 200: thread 1 at 37, thread 7 at
                // 259 % 200 = 59. All of them still visit each text once, so threads meet a mix of
                // texts already cached and texts being created.
                std::string k = "thread.key." + std::to_string((i + t * 37) % texts);
                seen[t][(i + t * 37) % texts] = octstr_imm(k.c_str());
            }
        });
    }
    // The table may be read only after every thread has finished; the joins also make their writes
    // visible here.
    for (auto &t : ts)
        t.join();
    for (int i = 0; i < texts; i++) {
        // Checking the text in the first row is enough, since the other rows must hold the very
        // same pointers.
        EXPECT_EQ(str(seen[0][i]), "thread.key." + std::to_string(i));
        for (int t = 1; t < threads; t++)
            EXPECT_EQ(seen[t][i], seen[0][i]) << i;
    }
}
