// XML configuration trees and the XML layer under them: reading the shared
// layout, dotted paths, typed getters, setting, iterating, merging, saving,
// hostile documents, the bounds of documents from outside, the table-driven
// walker and validation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/config_array.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/xmlconfig.h"
#include "../support/log_capture.h"
#include "tar_maker.h"

namespace {

// Owns a fresh directory for one test's files and removes it with its contents at the end. A copy
// would share the path, and whichever of the two went first would delete the other's files, so
// helpers take it by reference.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        // mkdtemp writes the unique name over the X characters, so this has to be a modifiable
        // array and not a pointer to a literal.
        char t[] = "/tmp/kxb_xmlconfig.XXXXXX";
        path = mkdtemp(t);
    }
    ~TmpDir() { std::filesystem::remove_all(path); }
    std::string put(const std::string &name, const std::string &content) const
    {
        std::string p = path + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the content is on disk
        // before the path is returned. Putting the same name again replaces the earlier file.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// Reads the bytes unchanged. A file that cannot be opened gives "", the same as an empty one.
std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The value at path, or "<null>".
std::string get(config_array *a, const char *path)
{
    // The string returned belongs to the caller, so it is destroyed once its bytes are copied out.
    // An empty value comes back as "", which keeps it apart from a missing key.
    octstr *v = config_get_value(a, octstr_imm(path));
    if (!v)
        return "<null>";
    std::string s(octstr_get_cstr(v), octstr_len(v));
    octstr_destroy(v);
    return s;
}

// ASSERT_EQ needs a function returning void, and its failure leaves this helper but not the
// calling test. The value is destroyed right after the call, so the tree has to keep data of its
// own.
void set(config_array *a, const char *path, const std::string &value)
{
    octstr *v = octstr_create(value.data(), static_cast<int>(value.size()));
    ASSERT_EQ(config_set_value(a, octstr_imm(path), v), 0);
    octstr_destroy(v);
}

// Writes to the same c.xml each time, so a second call in one test replaces the first document.
// The result is null for a refused document; otherwise the caller destroys it.
config_array *parse(const TmpDir &d, const std::string &xml)
{
    return config_array_create(d.put("c.xml", xml).c_str());
}

// Names of the keys (or arrays) of an array, in order.
std::string names(config_array *a, bool arrays)
{
    std::string out;
    // A lambda without captures converts to the plain function pointer the iterators take, so the
    // output string travels through arg. Returning 0 carries on to the next entry.
    auto f = [](octstr *name, void *, void *arg) {
        auto *s = static_cast<std::string *>(arg);
        if (!s->empty())
            *s += ",";
        *s += octstr_get_cstr(name);
        return 0;
    };
    // One callback serves both iterators because it ignores the value, whose type differs between
    // arrays and keys.
    if (arrays)
        config_get_array_iter(a, f, &out);
    else
        config_get_value_iter(a, f, &out);
    return out;
}

// Clears the captured log before each test, so that a message left by an earlier one cannot
// satisfy a log check. Each test object also gets its own directory.
class Xml : public ::testing::Test {
protected:
    void SetUp() override
    {
        logcap::start();
        logcap::clear();
    }
    TmpDir dir;
};

// ------------------------------------------------------------ reading

TEST_F(Xml, ElementNamesInAnyCaseNameAttributesExact)
{
    config_array *a = parse(dir, "<CONFIG><Array name=\"Net\"><KEY name=\"Host\">h1</KEY>"
                                 "<key name=\"host\">h2</key></Array><kEy name=\"k\">v</kEy>"
                                 "<other name=\"x\"><key name=\"hidden\">no</key></other>"
                                 "</CONFIG>");
    ASSERT_NE(a, nullptr);
    // Host and host are two separate keys of the same array, so each has to return its own value,
    // and a lookup in a third spelling finds neither.
    EXPECT_EQ(get(a, "Net.Host"), "h1");
    EXPECT_EQ(get(a, "Net.host"), "h2");
    EXPECT_EQ(get(a, "net.host"), "<null>");
    EXPECT_EQ(get(a, "NET.HOST"), "<null>");
    EXPECT_EQ(get(a, "k"), "v");
    EXPECT_EQ(get(a, "hidden"), "<null>");  // unknown elements go with their contents
    EXPECT_EQ(get(a, "x.hidden"), "<null>");
    config_array_destroy(a);
}

TEST_F(Xml, FilesThatGiveNoTreeOrAnEmptyTree)
{
    struct Case {
        const char *what;
        const char *xml;  // null: no file at all
        // Whether a tree comes back at all. A well-formed document with a root other than config
        // still gives one, with nothing in it.
        bool tree;
    };
    const Case cases[] = {
        {"missing file", nullptr, false},
        {"not well-formed", "<config><key name=\"a\">1</config>", false},
        {"empty file", "", false},
        {"binary junk", "\x01\x02\xff\xfe<", false},
        {"other root", "<settings><key name=\"a\">1</key></settings>", true},
        {"empty config", "<config/>", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing in this test writes none.xml, so the row without content gets a path that does
        // not exist.
        std::string p = c.xml ? dir.put("f.xml", c.xml) : dir.path + "/none.xml";
        logcap::clear();
        config_array *a = config_array_create(p.c_str());
        EXPECT_EQ(a != nullptr, c.tree);
        if (a) {
            EXPECT_EQ(names(a, false), "");
            EXPECT_EQ(names(a, true), "");
        } else {
            EXPECT_EQ(logcap::level_of("Create xml parser failed"), "error");
        }
        // Runs for the refused rows too, so config_array_destroy has to accept null.
        config_array_destroy(a);
    }
    EXPECT_EQ(config_array_create(nullptr), nullptr);
}

TEST_F(Xml, KeyValueIsTheWholeTextTakenExactly)
{
    struct Case {
        // Pasted between the tags as raw XML, while value is what must come out once decoded:
        // &#x41; is hexadecimal 41, or A, and &#66; is decimal 66, or B. White space is never
        // trimmed.
        const char *inner;
        std::string value;
    };
    const Case cases[] = {
        {" 12 ", " 12 "},
        {"\n  two lines\n  ", "\n  two lines\n  "},
        {"a<b>b<c>c</c></b>d", "abcd"},  // nested markup: its text, concatenated
        {"x<!-- note -->y", "xy"},
        {"<![CDATA[<&>]]>", "<&>"},
        {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
        {"&#x41;&#66;", "AB"},
        {"", ""},
        {"\xc3\xbc\xe2\x82\xac", "\xc3\xbc\xe2\x82\xac"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inner);
        config_array *a =
            parse(dir, std::string("<config><key name=\"k\">") + c.inner + "</key></config>");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(get(a, "k"), c.value);
        config_array_destroy(a);
    }
}

TEST_F(Xml, UnnamedElementsAreReportedAndSkippedWithTheirContents)
{
    config_array *a = parse(dir, "<config>"
                                 "<array><key name=\"in_unnamed\">1</key></array>"
                                 "<array name=\"\"><key name=\"in_empty\">1</key></array>"
                                 "<key>lost</key><key name=\"\">lost</key>"
                                 "<array name=\"ok\"><key name=\"k\">2</key></array>"
                                 "<key name=\"after\">3</key></config>");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(names(a, true), "ok");
    // The keys inside the two rejected arrays have valid names, but they must not move up into the
    // parent: after is the one key left at this level.
    EXPECT_EQ(names(a, false), "after");
    EXPECT_EQ(get(a, "ok.k"), "2");
    // An empty name counts as no name, so the two arrays give two messages, and the two keys below
    // likewise.
    EXPECT_EQ(logcap::count("not specify config array name."), 2u);
    EXPECT_EQ(logcap::count("not specify config key name."), 2u);
    EXPECT_EQ(logcap::level_of("not specify config key name."), "error");
    config_array_destroy(a);
}

TEST_F(Xml, HostileDocumentsAreNeverExpandedNorFetched)
{
    std::string secret = dir.put("secret.txt", "TOP-SECRET-TEXT");
    std::string dtd = dir.put("ext.dtd", "<!ENTITY fromdtd \"DTD-TEXT\">");
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE config [<!ENTITY l0 \"lol\">";
    // Each entity refers ten times to the one before it, so l1 stands for 10 copies of "lol" and
    // l9 for 10^9 copies, about 3 GB if it were ever expanded.
    for (int i = 1; i < 10; i++)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" +
                  [&] {
                      std::string s;
                      for (int j = 0; j < 10; j++)
                          s += "&l" + std::to_string(i - 1) + ";";
                      return s;
                  }() +
                  "\">";
    laughs += "]><config><key name=\"k\">&l9;</key><key name=\"n\">x</key></config>";
    std::string deep;
    // Each pass opens one more array inside the last and none is closed, so the parser is 5000
    // levels down before it could meet the closing config tag.
    for (int i = 0; i < 5000; i++)
        deep += "<array name=\"a\">";
    // Each is either refused or read with its references as written.
    struct Case {
        const char *what;
        std::string xml;
        // What key k must read if the document is accepted: the reference exactly as written, or
        // "<null>" in the rows that have no key of that name.
        const char *kept;
    };
    const Case cases[] = {
        {"entity expansion bomb", laughs, "&l9;"},
        {"bomb in an attribute",
         "<!DOCTYPE config [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;"
         "&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">"
         "]><config><key name=\"&d;&d;&d;&d;\">v</key></config>",
         "<null>"},
        {"external entity", "<!DOCTYPE config [<!ENTITY xxe SYSTEM \"file://" + secret +
                                "\">]><config><key name=\"k\">&xxe;</key></config>",
         "&xxe;"},
        {"external DTD", "<!DOCTYPE config SYSTEM \"" + dtd +
                             "\"><config><key name=\"k\">&fromdtd;</key></config>",
         "&fromdtd;"},
        {"entity loop", "<!DOCTYPE config [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]>"
                        "<config><key name=\"k\">&a;</key></config>",
         "&a;"},
        {"network DTD", "<!DOCTYPE config SYSTEM \"http://192.0.2.1/x.dtd\">"
                        "<config><key name=\"k\">v</key></config>",
         "v"},
        {"deep nesting", "<config>" + deep + "</config>", "<null>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config_array *a = parse(dir, c.xml);
        if (!a)
            continue;  // refused: as good as unexpanded
        std::string v = get(a, "k");
        EXPECT_EQ(v, c.kept);
        // These three searches look for the text each source would bring in: the local file, the
        // external DTD and the innermost entity of the bomb.
        EXPECT_EQ(v.find("TOP-SECRET"), std::string::npos);
        EXPECT_EQ(v.find("DTD-TEXT"), std::string::npos);
        EXPECT_EQ(v.find("lol"), std::string::npos);
        EXPECT_LT(v.size(), 64u);
        // whatever names came through are short: nothing was expanded
        std::string all = names(a, false);
        // This is the check that matters for the attribute row, whose key is not called k.
        // Expanded, a is 16 bytes, b 128, c 1024 and d 8192, so four references would make a name
        // of 32768 bytes.
        EXPECT_LT(all.size(), 256u);
        config_array_destroy(a);
    }
    // A reference that is kept stays as written, so a save and reload keep it.
    config_array *a = parse(dir, "<!DOCTYPE config [<!ENTITY e \"EXPANDED\">]>"
                                 "<config><key name=\"k\">x&e;y</key></config>");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(get(a, "k"), "x&e;y");
    config_array_destroy(a);
}

// ------------------------------------------------------------ paths, getters

TEST_F(Xml, DottedPaths)
{
    config_array *a = parse(dir, "<config><array name=\"a\"><array name=\"b\">"
                                 "<key name=\"c\">deep</key></array><key name=\"b\">key-b</key>"
                                 "</array><key name=\"top\">t</key></config>");
    ASSERT_NE(a, nullptr);
    struct Case {
        const char *path;
        const char *value;
    };
    // Empty segments are skipped, so "a..b." means "a.b", and "..." names nothing. The last
    // segment is looked up as a key and those before it as arrays, which is why "a.b" gives key-b
    // although an array b stands beside that key.
    const Case cases[] = {
        {"a.b", "key-b"},    {"a..b.", "key-b"}, {".a.b", "key-b"},  {"a.b.c", "deep"},
        {"a...b..c", "deep"}, {"top", "t"},       {"top.", "t"},      {"a.x.c", "<null>"},
        {"x.b", "<null>"},    {"a.c", "<null>"},  {"", "<null>"},     {"...", "<null>"},
        {"a.b.c.d", "<null>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get(a, c.path), c.value);
    }
    EXPECT_NE(config_get_config_array(a, octstr_imm("a..b")), nullptr);
    // Both spellings must give the same pointer: the lookup returns the array inside the tree and
    // not a copy, so the caller must not destroy it separately.
    EXPECT_EQ(config_get_config_array(a, octstr_imm("a.b")),
              config_get_config_array(a, octstr_imm(".a.b.")));
    logcap::clear();
    EXPECT_EQ(config_get_config_array(a, octstr_imm("a.nope.b")), nullptr);
    // The message names the first segment that was not found, here nope, and not the whole path.
    EXPECT_EQ(logcap::level_of("no config array found for key [nope]"), "warning");
    logcap::clear();
    EXPECT_EQ(get(a, "zz.k"), "<null>");
    // The same miss is logged at a lower level when it happens on the way to a value: a missing
    // array is a warning if asked for directly, but debug here.
    EXPECT_EQ(logcap::level_of("no config array found for key [zz]"), "debug");
    EXPECT_EQ(config_get_value(nullptr, octstr_imm("a")), nullptr);
    EXPECT_EQ(config_get_value(a, nullptr), nullptr);
    config_array_destroy(a);
}

TEST_F(Xml, TypedGetters)
{
    struct Case {
        // One text read by all four getters, which parse it by different rules and may disagree on
        // whether it is valid.
        const char *value;
        int int_rc, int_val;  // rc 0: int_val expected
        // Serves as both the return value and the stored value. "true" and "yes" in the cases
        // shown give 1; other text gives 0, including "1", "on" and "yes " with its trailing
        // space.
        int bool_val;
        int hex_rc;
        // The text is read as base 16 with or without 0x, so "017" is 0x17 and "42abc" is used
        // whole. "2147483647" then has ten hex digits, which do not fit in 32 bits, and is
        // refused.
        uint32_t hex_val;
        int dbl_rc;
        double dbl_val;
    };
    // The int getter takes its base from the prefix, as C does: "0x1F" is 31 and "017" is octal
    // 15. It stops at the first character that does not fit, so "08" gives 0, "42abc" gives 42 and
    // "1.5e3" gives 1. With no digit at all, or past the int range, it returns -1.
    const Case cases[] = {
        {" 12 ", 0, 12, 0, 0, 0x12, 0, 12.0},
        {"0x1F", 0, 31, 0, 0, 0x1F, 0, 31.0},
        {"017", 0, 15, 0, 0, 0x17, 0, 17.0},
        {"08", 0, 0, 0, 0, 0x8, 0, 8.0},
        {"1", 0, 1, 0, 0, 1, 0, 1.0},
        {"-7", 0, -7, 0, 0, 0, 0, -7.0},
        {"42abc", 0, 42, 0, 0, 0x42ABC, 0, 42.0},
        {"1.5e3", 0, 1, 0, 0, 0x1, 0, 1500.0},
        {"2147483647", 0, 2147483647, 0, -1, 0, 0, 2147483647.0},
        {"2147483648", -1, 0, 0, -1, 0, 0, 2147483648.0},
        {"-2147483649", -1, 0, 0, -1, 0, 0, -2147483649.0},
        {"ffffffff", -1, 0, 0, 0, 0xFFFFFFFFu, -1, 0},
        {"0x100000000", 0, 0, 0, -1, 0, 0, 4294967296.0},
        {"TRUE", -1, 0, 1, -1, 0, -1, 0},
        {"true", -1, 0, 1, -1, 0, -1, 0},
        {"Yes", -1, 0, 1, -1, 0, -1, 0},
        {"yes ", -1, 0, 0, -1, 0, -1, 0},
        {"on", -1, 0, 0, -1, 0, -1, 0},
        {"", -1, 0, 0, -1, 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("value '") + c.value + "'");
        config_array *a = config_array_new();
        set(a, "s.v", c.value);
        const octstr *k = octstr_imm("s.v");
        // 777 is not an expected value in any row, so a getter that writes to its output although
        // it failed is noticed. The other getters below get the same start value.
        int i = 777;
        int rc = config_get_value_int(a, k, &i);
        // The table's int columns are not used for this row; just the return code is checked, and
        // i is left unchecked. The value is 2^32, one more than 32 bits can hold.
        if (std::string(c.value) == "0x100000000") {
            EXPECT_EQ(rc, -1);  // beyond 32 bits
        } else {
            EXPECT_EQ(rc, c.int_rc);
            EXPECT_EQ(i, c.int_rc == 0 ? c.int_val : 777);
        }
        int b = 777;
        EXPECT_EQ(config_get_value_bool(a, k, &b), c.bool_val);
        // Unlike the int getter, this one overwrites the 777 even when the text is not a boolean
        // word, storing 0.
        EXPECT_EQ(b, c.bool_val);
        uint32_t h = 777;
        if (std::string(c.value) != "-7") {  // a minus sign reads per the C library
            EXPECT_EQ(config_get_value_hex(a, k, &h), c.hex_rc);
            EXPECT_EQ(h, c.hex_rc == 0 ? c.hex_val : 777u);
        }
        double d = 777;
        EXPECT_EQ(config_get_value_double(a, k, &d), c.dbl_rc);
        EXPECT_DOUBLE_EQ(d, c.dbl_rc == 0 ? c.dbl_val : 777);
        config_array_destroy(a);
    }
}

TEST_F(Xml, GettersLeaveRetAloneWhenKeyMissingOrRetNull)
{
    config_array *a = config_array_new();
    set(a, "n", "5");
    int i = 9;
    uint32_t h = 9;
    double d = 9;
    // The two paths fail in different places: "missing" lacks the key itself, while "x.n" lacks
    // the array, although a key n exists at the top level.
    for (const char *path : {"missing", "x.n"}) {
        SCOPED_TRACE(path);
        const octstr *k = octstr_imm(path);
        EXPECT_EQ(config_get_value_int(a, k, &i), -1);
        // A missing key gives -1 here, which callers can tell apart from the 0 returned for text
        // that does not mean true.
        EXPECT_EQ(config_get_value_bool(a, k, &i), -1);
        EXPECT_EQ(config_get_value_hex(a, k, &h), -1);
        EXPECT_EQ(config_get_value_double(a, k, &d), -1);
    }
    EXPECT_EQ(i, 9);
    EXPECT_EQ(h, 9u);
    EXPECT_EQ(d, 9);
    const octstr *k = octstr_imm("n");
    // The key exists this time, so the -1 comes from the null output pointer alone.
    EXPECT_EQ(config_get_value_int(a, k, nullptr), -1);
    EXPECT_EQ(config_get_value_bool(a, k, nullptr), -1);
    EXPECT_EQ(config_get_value_hex(a, k, nullptr), -1);
    EXPECT_EQ(config_get_value_double(a, k, nullptr), -1);
    EXPECT_EQ(config_get_value_int(nullptr, k, &i), -1);
    config_array_destroy(a);
}

// ------------------------------------------------------------ setting

TEST_F(Xml, SetCreatesTheArraysAndReplacesValuesInPlace)
{
    config_array *a = config_array_new();
    set(a, "x.y.z", "1");
    EXPECT_EQ(names(a, true), "x");
    // Setting one dotted path made both x and y, each as an array nested in the one before.
    EXPECT_EQ(names(config_get_config_array(a, octstr_imm("x")), true), "y");
    EXPECT_EQ(get(a, "x.y.z"), "1");

    // The value string is kept: its contents change.
    config_array *y = config_get_config_array(a, octstr_imm("x.y"));
    ASSERT_NE(y, nullptr);
    // Iterators hand out the stored value itself, so its address can be compared before and after
    // the next set. An equal address shows that the existing string object was refilled and not
    // replaced.
    void *before = nullptr;
    config_get_value_iter(y, [](octstr *, void *v, void *arg) {
        *static_cast<void **>(arg) = v;
        // A nonzero return ends the iteration after the first key; y holds just one.
        return 1;
    }, &before);
    set(a, "x..y.z", "a much longer value than before");
    void *after = nullptr;
    config_get_value_iter(y, [](octstr *, void *v, void *arg) {
        *static_cast<void **>(arg) = v;
        return 1;
    }, &after);
    EXPECT_EQ(before, after);
    EXPECT_EQ(get(a, "x.y.z"), "a much longer value than before");
    EXPECT_EQ(names(y, false), "z");  // not a second key

    // A null value stores an empty string and does not remove the key, so the lookup below gives
    // "" and not "<null>".
    EXPECT_EQ(config_set_value(a, octstr_imm("x.y.z"), nullptr), 0);
    EXPECT_EQ(get(a, "x.y.z"), "");
    EXPECT_EQ(config_set_value_int(a, octstr_imm("n.i"), -42), 0);
    EXPECT_EQ(get(a, "n.i"), "-42");
    EXPECT_EQ(config_set_value_double(a, octstr_imm("n.d"), 1.5), 0);
    // The number is stored as text with six decimals, the form printf's %f gives.
    EXPECT_EQ(get(a, "n.d"), "1.500000");
    EXPECT_EQ(config_set_value(nullptr, octstr_imm("k"), octstr_imm("v")), -1);
    EXPECT_EQ(config_set_value(a, nullptr, octstr_imm("v")), -1);

    // A value set from itself stays as it is.
    octstr *self = config_get_value(a, octstr_imm("n.i"));
    set(a, "n.i", octstr_get_cstr(self));
    EXPECT_EQ(get(a, "n.i"), "-42");
    // The lookup's result is the caller's to release, separately from the tree that still holds
    // the value.
    octstr_destroy(self);
    config_array_destroy(a);
}

// ------------------------------------------------------------ iterating

TEST_F(Xml, IteratorsFollowDocumentOrderAndStop)
{
    config_array *a = parse(dir, "<config><key name=\"k3\">3</key><array name=\"b\"/>"
                                 "<key name=\"k1\">1</key><array name=\"a\"/>"
                                 "<key name=\"k2\">2</key><array name=\"c\"/></config>");
    ASSERT_NE(a, nullptr);
    // Keys and arrays alternate in the document; each kind keeps its own order, but the two lists
    // do not show how they were interleaved.
    EXPECT_EQ(names(a, false), "k3,k1,k2");
    EXPECT_EQ(names(a, true), "b,a,c");

    // Carries the collected entries and the limit into the callback, which has no captures and
    // gets everything through arg.
    struct Seen {
        std::vector<std::string> v;
        size_t stop_after;
    };
    auto f = [](octstr *name, void *value, void *arg) {
        auto *s = static_cast<Seen *>(arg);
        s->v.push_back(std::string(octstr_get_cstr(name)) + "=" +
                       octstr_get_cstr(static_cast<octstr *>(value)));
        // The entry is recorded before the test, so with a limit of 2 the second key is still in
        // the list and k2 is never visited.
        return s->v.size() >= s->stop_after ? 1 : 0;
    };
    Seen s{{}, 2};
    config_get_value_iter(a, f, &s);
    EXPECT_EQ(s.v, (std::vector<std::string>{"k3=3", "k1=1"}));

    config_array_destroy_by_key(a, octstr_imm("a"));
    EXPECT_EQ(names(a, true), "b,c");
    // Removing a path that does not exist, whether its last or its first segment is missing, has
    // to leave the tree as it was.
    config_array_destroy_by_key(a, octstr_imm("nope"));
    config_array_destroy_by_key(a, octstr_imm("x.y"));
    EXPECT_EQ(names(a, true), "b,c");
    set(a, "b.inner.k", "v");
    // A dotted path removes just the innermost array: b stays, now without any array in it, and
    // the key under inner goes with it.
    config_array_destroy_by_key(a, octstr_imm("b.inner"));
    EXPECT_EQ(names(config_get_config_array(a, octstr_imm("b")), true), "");
    EXPECT_EQ(get(a, "b.inner.k"), "<null>");
    config_array_destroy(a);
}

// ------------------------------------------------------------ merging

TEST_F(Xml, MergeLaterWinsAndKeepsTheRest)
{
    config_array *to = config_array_new();
    set(to, "k", "1");
    set(to, "j", "5");
    set(to, "net.host", "old");
    set(to, "net.port", "80");
    config_array *from = config_array_new();
    set(from, "k", "2");
    set(from, "net.host", "new");
    set(from, "extra.deep.v", "x");
    // The source comes first and the target second. Arrays with the same name are merged key by
    // key and not replaced, so net takes the new host and keeps its port.
    ASSERT_EQ(config_array_merge(from, to), 0);
    EXPECT_EQ(get(to, "k"), "2");
    EXPECT_EQ(get(to, "j"), "5");
    EXPECT_EQ(get(to, "net.host"), "new");
    EXPECT_EQ(get(to, "net.port"), "80");
    EXPECT_EQ(get(to, "extra.deep.v"), "x");
    // net is merged in place, and extra, which the target did not have, is added after it.
    EXPECT_EQ(names(to, true), "net,extra");
    // from is unchanged and owns nothing of to
    EXPECT_EQ(get(from, "net.port"), "<null>");
    set(from, "k", "3");
    EXPECT_EQ(get(to, "k"), "2");
    config_array_destroy(from);
    // The source is gone by now, so this read works only because the merge copied the nested
    // arrays and did not link to them.
    EXPECT_EQ(get(to, "extra.deep.v"), "x");
    EXPECT_EQ(config_array_merge(nullptr, to), -1);
    EXPECT_EQ(config_array_merge(to, nullptr), -1);
    config_array_destroy(to);
}

// ------------------------------------------------------------ saving

TEST_F(Xml, SaveLayoutArraysFirstIndentedUtf8)
{
    config_array *a = parse(dir, "<config><key name=\"k\">1</key>"
                                 "<array name=\"x\"><key name=\"z\">\xc3\xbc</key>"
                                 "<array name=\"y\"/></array></config>");
    ASSERT_NE(a, nullptr);
    std::string out = dir.path + "/out.xml";
    ASSERT_EQ(config_save_file(a, out.c_str()), 0);
    // Within each level arrays are written before keys, so k moves from first to last: saving
    // keeps the order inside each kind, not between the two. An array without content becomes a
    // self-closing tag, and the UTF-8 bytes are written unchanged, not as character references.
    EXPECT_EQ(slurp(out), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<config>\n"
                          "  <array name=\"x\">\n"
                          "    <array name=\"y\"/>\n"
                          "    <key name=\"z\">\xc3\xbc</key>\n"
                          "  </array>\n"
                          "  <key name=\"k\">1</key>\n"
                          "</config>\n");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask keeps the permission bits alone. 0600 leaves reading and writing to the owner, as a
    // configuration may hold values that others should not read.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    config_array_destroy(a);
}

TEST_F(Xml, SavedValuesAndNamesReadBackExactly)
{
    // Values that break if escaping or indentation is wrong. The text "&amp;" must come back as
    // those five characters, so its ampersand needs escaping again, and "\n x\n" must not gain or
    // lose white space through the pretty-printing.
    const std::vector<std::string> values = {
        "&",   "<",        "a&b<c>d\"e'f", "&amp;", "]]>",  " 12 ", "",
        "\n x\n", "\xc3\xbc\xe2\x82\xac", "tab\there", "&lt;not an entity&gt;",
    };
    config_array *a = config_array_new();
    for (size_t i = 0; i < values.size(); i++)
        set(a, ("arr.v" + std::to_string(i)).c_str(), values[i]);
    set(a, "odd names.<&\">", "n");
    std::string out = dir.path + "/rt.xml";
    ASSERT_EQ(config_save_file(a, out.c_str()), 0);
    config_array *b = config_array_create(out.c_str());
    ASSERT_NE(b, nullptr);
    for (size_t i = 0; i < values.size(); i++) {
        SCOPED_TRACE(values[i]);
        EXPECT_EQ(get(b, ("arr.v" + std::to_string(i)).c_str()), values[i]);
    }
    // The dot splits this into an array called "odd names" and a key made of markup characters, so
    // it tests the escaping of name attributes, where quotes matter as well.
    EXPECT_EQ(get(b, "odd names.<&\">"), "n");
    // A second round gives the same file.
    std::string out2 = dir.path + "/rt2.xml";
    ASSERT_EQ(config_save_file(b, out2.c_str()), 0);
    // Equal files show that the tree read back has the same content and order, and that a save
    // does not depend on whether the tree was built by calls or by parsing.
    EXPECT_EQ(slurp(out), slurp(out2));
    config_array_destroy(a);
    config_array_destroy(b);
}

TEST_F(Xml, SaveThatCannotBeReadBackOrWrittenKeepsTheOldFile)
{
    std::string out = dir.put("keep.xml", "<config><key name=\"k\">old</key></config>");
    std::string before = slurp(out);
    struct Case {
        const char *what;
        std::string value;
        std::string file;
    };
    // A row may end in either of two ways: the save succeeds and the value reads back, or it fails
    // and the old file is byte for byte the same. A damaged or half-written file is accepted in
    // neither.
    const Case cases[] = {
        {"control byte", std::string("a\x01z"), out},
        {"invalid UTF-8", std::string("\xff\xfe"), out},
        {"directory missing", "fine", dir.path + "/no/such/dir/f.xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config_array *a = config_array_new();
        set(a, "k", c.value);
        logcap::clear();
        int rc = config_save_file(a, c.file.c_str());
        // Reads keep.xml in each row, even the one that saves elsewhere. If that save claimed
        // success, the old value here would not match "fine" and the row would fail.
        config_array *back = config_array_create(out.c_str());
        ASSERT_NE(back, nullptr) << "the file on disk must stay readable";
        if (rc == 0) {
            EXPECT_EQ(get(back, "k"), c.value) << "a save that succeeds reads back";
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(slurp(out), before);
            EXPECT_EQ(logcap::level_of("Save config file failed."), "warning");
        }
        config_array_destroy(back);
        config_array_destroy(a);
    }
    // No temporary file is left behind.
    for (auto &e : std::filesystem::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find("keep.xml."), std::string::npos)
            << e.path();
    EXPECT_EQ(config_save_file(nullptr, out.c_str()), -1);
}

TEST_F(Xml, DuplicateNamesBothStayAndBothAreSaved)
{
    config_array *a = parse(dir, "<config><array name=\"d\"><key name=\"v\">1</key></array>"
                                 "<array name=\"d\"><key name=\"v\">2</key></array>"
                                 "<key name=\"k\">a</key><key name=\"k\">b</key></config>");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(names(a, true), "d,d");
    EXPECT_EQ(names(a, false), "k,k");
    std::string v = get(a, "d.v");
    // Which of two arrays with the same name a path reaches is left open, so code must not depend
    // on it; the test asks just that one of the two values is returned.
    EXPECT_TRUE(v == "1" || v == "2") << v;
    std::string out = dir.path + "/dup.xml";
    ASSERT_EQ(config_save_file(a, out.c_str()), 0);
    config_array *b = config_array_create(out.c_str());
    ASSERT_NE(b, nullptr);
    // Saving must not merge or drop duplicates, so both of each kind have to be there after the
    // reload.
    EXPECT_EQ(names(b, true), "d,d");
    EXPECT_EQ(names(b, false), "k,k");
    config_array_destroy(a);
    config_array_destroy(b);
}

TEST_F(Xml, DuplicateIsDeepAndIndependent)
{
    config_array *a = config_array_new();
    set(a, "p.q.r", "1");
    set(a, "p.s", "2");
    // Duplicates the array at p, not the whole tree, so paths in the copy start below it: p.q.r
    // becomes q.r.
    config_array *c = config_array_duplicate(config_get_config_array(a, octstr_imm("p")));
    ASSERT_NE(c, nullptr);
    set(a, "p.q.r", "changed");
    // The original is first changed and then partly destroyed, so a copy that shared either the
    // value or the array would fail the reads below.
    config_array_destroy_by_key(a, octstr_imm("p.q"));
    EXPECT_EQ(get(c, "q.r"), "1");
    EXPECT_EQ(get(c, "s"), "2");
    EXPECT_EQ(config_array_duplicate(nullptr), nullptr);
    config_array_destroy(c);
    config_array_destroy(a);
}

// ------------------------------------------------------------ the walker

struct Walk {
    // The visits in the order they happened, each as the element's name, an @ and the label that
    // came with the data.
    std::vector<std::string> seen;
};

// Uses the name as spelled in the document and not the table's, which lets the expected list show
// a match in another case. Null data is written as "null".
std::string seen_name(xmlNodePtr node, void *data)
{
    return std::string(reinterpret_cast<const char *>(node->name)) + "@" +
           (data ? static_cast<const char *>(data) : "null");
}

// Needed ahead of its definition because the table lists walk_parent and walk_parent returns the
// table. A const at namespace level has to be marked extern to be declared without an initialiser.
extern const xml_proc walk_children[];

// The data of these parsers is an array of two pointers, the Walk and then a label. This one
// records the element, sets the data its children will get and returns the table they are matched
// against, which makes the walk go down a level.
const xml_proc *walk_parent(xmlNodePtr node, void *data, void **child_data)
{
    auto *w = static_cast<Walk *>(static_cast<void **>(data)[0]);
    w->seen.push_back(seen_name(node, static_cast<void **>(data)[1]));
    // The children are visited after this function has returned, so the array must outlive the
    // call. Nested calls share it, which works because each call within a walk writes the same two
    // pointers.
    static void *child[2];
    child[0] = w;
    child[1] = const_cast<char *>("child");
    *child_data = child;
    return walk_children;
}

const xml_proc *walk_leaf(xmlNodePtr node, void *data, void **child_data)
{
    auto *w = static_cast<Walk *>(static_cast<void **>(data)[0]);
    w->seen.push_back(seen_name(node, static_cast<void **>(data)[1]));
    // The walker has to pass this in as null, so that a parser which sets nothing does not hand
    // old data to the children.
    EXPECT_EQ(*child_data, nullptr);
    return nullptr;  // children skipped
}

// Stands in the closing row, so it receives each element that no earlier row names; the "any:"
// prefix shows which way it was reached.
const xml_proc *walk_any(xmlNodePtr node, void *data, void **)
{
    auto *w = static_cast<Walk *>(static_cast<void **>(data)[0]);
    w->seen.push_back("any:" + seen_name(node, static_cast<void **>(data)[1]));
    return nullptr;
}

// Rows are matched by name. One with a null parser, such as ignored, drops its element without
// passing it on to the closing row, whose null name marks the end of the table and takes whatever
// is left.
const xml_proc walk_children[] = {
    {"leaf", walk_leaf},
    {"group", walk_parent},
    {"ignored", nullptr},
    {nullptr, walk_any},
};

// Here the closing row has no parser, so anything but root is skipped.
const xml_proc walk_top[] = {
    {"root", walk_parent},
    {nullptr, nullptr},
};

TEST_F(Xml, WalkerRowsClosingRowNullTableAndChildData)
{
    // The text and the comment under ROOT must not be reported as elements. The group inside Leaf
    // and the leaf inside ignored would be matched by the table, so if either turned up it would
    // mean that a skipped element had been entered.
    xml_context *ctx = xml_parser_create(
        dir.put("w.xml", "<ROOT>text<!-- c --><Leaf><group>x</group></Leaf>"
                         "<ignored><leaf/></ignored><mystery><leaf/></mystery>"
                         "<GROUP><leaf/><other/></GROUP></ROOT>")
            .c_str());
    ASSERT_NE(ctx, nullptr);
    Walk w;
    void *data[2] = {&w, const_cast<char *>("top")};
    ASSERT_EQ(xml_parser_process(ctx, walk_top, data), 0);
    EXPECT_EQ(w.seen, (std::vector<std::string>{
                          "ROOT@top",       // matched ignoring case, top data
                          "Leaf@child",     // its children skipped: null table
                          "any:mystery@child",  // closing row serves the rest
                          "GROUP@child",
                          "leaf@child",
                          "any:other@child",
                      }));

    // A closing row without parser skips unknown elements with their contents.
    Walk w2;
    void *data2[2] = {&w2, const_cast<char *>("top")};
    // Walks the same document as xml_parser_process did, so it gives the same six entries; the
    // next call starts at the children, where nothing matches, and adds none.
    xml_process_doc(ctx->root, walk_top, data2);
    xml_process_doc(ctx->root->children, walk_top, data2);  // no "root" among them
    EXPECT_EQ(w2.seen.size(), 6u);
    // A null table or a null node makes the call do nothing, so the count stays at six.
    xml_process_doc(ctx->root, nullptr, data2);
    xml_process_doc(nullptr, walk_top, data2);
    EXPECT_EQ(w2.seen.size(), 6u);
    xml_parser_destroy(ctx);

    logcap::clear();
    EXPECT_EQ(xml_parser_process(nullptr, walk_top, data), -1);
    EXPECT_EQ(logcap::level_of("Invalide Argument!"), "error");
}

TEST_F(Xml, AttributeTables)
{
    xml_context *ctx = xml_parser_create(
        dir.put("a.xml", "<e Name=\"upper\" name=\"a&amp;b\" id=\"7\" empty=\"\"/>").c_str());
    ASSERT_NE(ctx, nullptr);
    std::vector<std::string> got;
    // Handlers run just for attributes the element has. An empty attribute is present and its
    // handler gets "", an absent one is not called, and a row with a null handler, such as id, is
    // passed over.
    static const xml_attribute_proc attrs[] = {
        {"name", [](void *d, const char *v) {
             static_cast<std::vector<std::string> *>(d)->push_back(std::string("name=") + v);
         }},
        {"missing", [](void *d, const char *) {
             static_cast<std::vector<std::string> *>(d)->push_back("missing");
         }},
        {"empty", [](void *d, const char *v) {
             static_cast<std::vector<std::string> *>(d)->push_back(std::string("empty=") + v);
         }},
        {"id", nullptr},
        {nullptr, nullptr},
    };
    xml_process_attribute(ctx->root, attrs, &got);
    // Attribute names match exactly, unlike element names, so Name="upper" is not taken for name.
    // The value arrives decoded, with &amp; turned into an ampersand.
    EXPECT_EQ(got, (std::vector<std::string>{"name=a&b", "empty="}));
    xml_process_attribute(nullptr, attrs, &got);
    xml_process_attribute(ctx->root, nullptr, &got);
    EXPECT_EQ(got.size(), 2u);
    xml_parser_destroy(ctx);
}

// ------------------------------------------------------------ parser, writer

TEST_F(Xml, ParserFromMemoryAndWriter)
{
    octstr *os = octstr_str_create("<config><key name=\"k\">v</key></config>");
    xml_context *ctx = xml_parser_os_create(os);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(ctx->root->name), "config");
    xml_parser_destroy(ctx);
    octstr_destroy(os);
    os = octstr_str_create("<config>");
    logcap::clear();
    EXPECT_EQ(xml_parser_os_create(os), nullptr);
    EXPECT_EQ(logcap::level_of("can not parse xml"), "error");
    octstr_destroy(os);
    EXPECT_EQ(xml_parser_os_create(nullptr), nullptr);
    logcap::clear();
    EXPECT_EQ(xml_parser_create((dir.path + "/none.xml").c_str()), nullptr);
    EXPECT_TRUE(logcap::has("can not parse xml file [" + dir.path + "/none.xml]"));

    EXPECT_EQ(xml_writer_create(nullptr), nullptr);
    EXPECT_EQ(xml_writer_get_root(nullptr), nullptr);
    xml_context *w = xml_writer_create("task");
    ASSERT_NE(w, nullptr);
    // The new element is made with libxml2 directly and hangs under the writer's root, so it
    // belongs to the document and is freed with it, not by the test.
    xmlNodePtr m = xmlNewChild(xml_writer_get_root(w), nullptr,
                               reinterpret_cast<const xmlChar *>("module"), nullptr);
    xmlNewProp(m, reinterpret_cast<const xmlChar *>("type"),
               reinterpret_cast<const xmlChar *>("can"));
    std::string out = dir.path + "/task.xml";
    EXPECT_EQ(xml_writer_save_file(w, out.c_str()), 0);
    EXPECT_EQ(slurp(out), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<task>\n  <module type=\"can\"/>\n</task>\n");
    EXPECT_EQ(xml_writer_save_file(w, nullptr), -1);
    EXPECT_EQ(xml_writer_save_file(nullptr, out.c_str()), -1);
    xml_writer_destroy(w);
    // The destroy functions accept null, so callers need no check after a failed create.
    xml_writer_destroy(nullptr);
    xml_parser_destroy(nullptr);
}

TEST_F(Xml, Validate)
{
    std::string xsd = dir.put(
        "s.xsd", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                 "<xs:element name=\"config\"><xs:complexType><xs:sequence>"
                 "<xs:element name=\"key\" type=\"xs:int\" maxOccurs=\"unbounded\"/>"
                 "</xs:sequence></xs:complexType></xs:element></xs:schema>");
    std::string bad_xsd = dir.put("bad.xsd", "<xs:schema");
    struct Case {
        const char *what;
        // The documents here are well-formed even when they break the schema, so parsing succeeds
        // in each row and the result depends on the validation alone.
        const char *xml;
        std::string schema;
        // A document that breaks its schema gives a positive number whose exact value is not
        // fixed, so -2 marks those rows and is never expected as a result.
        int expect;  // -2: positive
        // A schema that cannot be loaded gives 0, just as a valid document does. The logged
        // warning is the one thing that tells the two apart, so a caller must not read 0 as proof
        // of validity.
        const char *warning;
    };
    const Case cases[] = {
        {"valid", "<config><key>1</key></config>", xsd, 0, nullptr},
        {"not conforming", "<config><key>one</key></config>", xsd, -2, nullptr},
        {"wrong root", "<other/>", xsd, -2, nullptr},
        {"schema unparsable", "<config><key>one</key></config>", bad_xsd, 0,
         "failed to parse schema_file["},
        {"schema missing", "<config/>", dir.path + "/none.xsd", 0, "failed to parse schema_file["},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        xml_context *ctx = xml_parser_create(dir.put("v.xml", c.xml).c_str());
        ASSERT_NE(ctx, nullptr);
        logcap::clear();
        int rc = xml_validate(ctx, c.schema.c_str());
        if (c.expect == -2) {
            EXPECT_GT(rc, 0);
        } else {
            EXPECT_EQ(rc, c.expect);
        }
        if (c.warning) {
            EXPECT_EQ(logcap::level_of(c.warning), "warning");
        }
        EXPECT_EQ(xml_validate(ctx, nullptr), 0);
        xml_parser_destroy(ctx);
    }
    EXPECT_EQ(xml_validate(nullptr, xsd.c_str()), 0);
}

// What the code under test writes on standard error while f runs.
template <typename F>
std::string stderr_of(F f)
{
    // Text buffered before the switch belongs to the real standard error, so it is written out
    // before descriptor 2 changes.
    fflush(stderr);
    char t[] = "/tmp/kxb_xmlerr.XXXXXX";
    int tmp = mkstemp(t);
    // Keeps a second descriptor for the real standard error, so it can be put back after dup2 has
    // replaced descriptor 2. Working on the descriptor also catches output that bypasses the
    // stderr stream.
    int saved = dup(2);
    dup2(tmp, 2);
    f();
    // Must come before the restore, or output still in the buffer would go to the real standard
    // error and be missing from the result.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(tmp);
    std::string out = slurp(t);
    unlink(t);
    return out;
}

TEST_F(Xml, HostileDocumentsPrintNothingOfLibxmlsOwn)
{
    // an error on every line: libxml2's own printing would give one report each
    std::string junk;
    // Every line has a repeated attribute, an undeclared entity and a closing tag that does not
    // match, so the parser has several errors to report on each.
    for (int i = 0; i < 200; i++)
        junk += "<a b=\"1\" b=\"2\">&undefined;</c>\n";
    std::string nonconforming = "<config>";
    // Well-formed, so it parses, but against the schema below "x" is not an integer and the
    // element other is not declared: validation has hundreds of errors to report.
    for (int i = 0; i < 200; i++)
        nonconforming += "<key>x</key><other/>";
    nonconforming += "</config>";
    std::string xsd = dir.put(
        "s.xsd", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                 "<xs:element name=\"config\"><xs:complexType><xs:sequence>"
                 "<xs:element name=\"key\" type=\"xs:int\" maxOccurs=\"unbounded\"/>"
                 "</xs:sequence></xs:complexType></xs:element></xs:schema>");
    std::string bad_xsd = dir.put("bad.xsd", junk);
    std::string junk_file = dir.put("junk.xml", junk);
    std::string doc_file = dir.put("doc.xml", nonconforming);
    std::string err = stderr_of([&] {
        EXPECT_EQ(xml_parser_create(junk_file.c_str()), nullptr);
        EXPECT_EQ(xml_parser_create((dir.path + "/none.xml").c_str()), nullptr);
        octstr *os = octstr_create(junk.data(), static_cast<int>(junk.size()));
        EXPECT_EQ(xml_parser_os_create(os), nullptr);
        octstr_destroy(os);
        EXPECT_EQ(config_array_create(junk_file.c_str()), nullptr);
        xml_context *ctx = xml_parser_create(doc_file.c_str());
        // A failure here leaves the lambda and not the test, so stderr_of still puts the real
        // standard error back.
        ASSERT_NE(ctx, nullptr);
        // Drops the messages of the parse failures above, so the two log checks at the end can be
        // met just by the validation calls.
        logcap::clear();
        EXPECT_GT(xml_validate(ctx, xsd.c_str()), 0);
        EXPECT_EQ(xml_validate(ctx, bad_xsd.c_str()), 0);
        xml_parser_destroy(ctx);
    });
    EXPECT_EQ(err, "");
    // the failures are ours to report, once
    EXPECT_EQ(logcap::level_of("xml validate: "), "warning");
    EXPECT_EQ(logcap::level_of("failed to parse schema_file["), "warning");
}

// ------------------------------------------------------------ bounds

TEST_F(Xml, DocumentsFromOutsideRefusedPastTheirBound)
{
    // A limit of 0 means that this measure is not checked, so class_bytes plays no part in this
    // test. The others are small enough for each to be reached exactly by a short document.
    const xml_bound b = {.bytes = 4096, .nodes = 40, .elements = 12, .attributes = 8,
                         .depth = 4, .text = 300, .class_bytes = 0};
    // Makes a comment of exactly n bytes, since its delimiters take 4 and 3; n must be at least 7.
    // A comment adds bytes without adding elements, attributes or text.
    auto pad = [](size_t n) { return "<!--" + std::string(n - 7, 'x') + "-->"; };
    auto keys = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += "<k/>";
        return s;
    };
    auto comments = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += "<!---->";
        return s;
    };
    // Each pass wraps what is there in one more element, so n is the number of levels.
    auto nested = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s = "<a>" + s + "</a>";
        return s;
    };
    // The attributes are numbered because two with the same name on one element would make the
    // document ill-formed, and it would then be refused for another reason.
    auto attrs = [](int n) {
        std::string s = "<k";
        for (int i = 0; i < n; i++)
            s += " a" + std::to_string(i) + "=\"\"";
        return s + "/>";
    };
    // Together these take 17 bytes, which is why the first row pads by 4096 - 17 to land on the
    // limit and by 4097 - 17 to go one past it.
    const std::string head = "<config>", tail = "</config>";
    struct {
        const char *what;
        // The first document sits on the limit and the second just beyond it. The config element
        // counts too: 39 comments make 40 nodes, 11 keys make 12 elements and 3 nested levels make
        // a depth of 4. In the text row 100 + 190 + 10 is 300, and &#65; goes past it.
        std::string within, past, why;
    } rows[] = {
        {"bytes", head + pad(4096 - 17) + tail, head + pad(4097 - 17) + tail,
         "4097 bytes, more than 4096"},
        // comments and text pieces count as nodes
        {"nodes", head + comments(39) + tail, head + comments(40) + tail, "more than 40 nodes"},
        {"elements", head + keys(11) + tail, head + keys(12) + tail, "more than 12 elements"},
        {"attributes", head + attrs(8) + tail, head + attrs(9) + tail,
         "more than 8 attributes"},
        {"depth", head + nested(3) + tail, head + nested(4) + tail,
         "more than 4 levels of elements"},
        // text, attribute values and entity references kept as "&name;"
        // together
        {"text", head + "<k a=\"" + std::string(100, 'v') + "\">" + std::string(190, 't') +
                     "<![CDATA[" + std::string(10, 'c') + "]]></k>" + tail,
         head + "<k a=\"" + std::string(100, 'v') + "\">" + std::string(190, 't') +
             "<![CDATA[" + std::string(10, 'c') + "]]>&#65;</k>" + tail,
         "more than 300 bytes of text"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Keeps the accepted document inside the byte limit, so that this limit cannot be what
        // decides a row about another measure.
        ASSERT_LE(r.within.size(), 4096u);
        std::string in = dir.put("in.xml", r.within), out = dir.put("out.xml", r.past);
        xml_context *ctx = xml_parser_create_bounded(in.c_str(), &b);
        EXPECT_NE(ctx, nullptr);
        xml_parser_destroy(ctx);
        logcap::clear();
        EXPECT_EQ(xml_parser_create_bounded(out.c_str(), &b), nullptr);
        EXPECT_EQ(logcap::level_of("xml file [" + out + "] refused: " + r.why), "error");
        EXPECT_TRUE(logcap::has("can not parse xml file [" + out + "]"));
        // unbounded, the same document reads
        ctx = xml_parser_create(out.c_str());
        EXPECT_NE(ctx, nullptr);
        xml_parser_destroy(ctx);
        // the same from memory
        octstr *os = octstr_create(r.within.data(), static_cast<int>(r.within.size()));
        ctx = xml_parser_os_create(os, &b);
        EXPECT_NE(ctx, nullptr);
        xml_parser_destroy(ctx);
        octstr_destroy(os);
        os = octstr_create(r.past.data(), static_cast<int>(r.past.size()));
        logcap::clear();
        EXPECT_EQ(xml_parser_os_create(os, &b), nullptr);
        // Parsed from memory there is no file to name, so the message has the same reason without
        // a path.
        EXPECT_TRUE(logcap::has("xml refused: " + r.why));
        octstr_destroy(os);
    }
    // a file is read as it is: a gzip'd document is no XML, however small
    std::string gz = dir.put("gz.xml", tar_maker::gzip(head + keys(5000) + tail));
    // Compressed, the file is under the byte limit, while its content would be 20017 bytes. The
    // size check therefore lets it through, and the refusal has to come from the compressed bytes
    // not being XML.
    ASSERT_LT(slurp(gz).size(), 4096u);
    logcap::clear();
    EXPECT_EQ(xml_parser_create_bounded(gz.c_str(), &b), nullptr);
    EXPECT_TRUE(logcap::has("can not parse xml file [" + gz + "]"));
    // no regular file: refused without a wait for a writer
    std::string fifo = dir.path + "/fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    logcap::clear();
    EXPECT_EQ(xml_parser_create_bounded(fifo.c_str(), &b), nullptr);
    EXPECT_TRUE(logcap::has("refused: not a regular file"));
    EXPECT_EQ(xml_parser_create_bounded((dir.path + "/none.xml").c_str(), &b), nullptr);
    EXPECT_EQ(xml_parser_create_bounded(nullptr, &b), nullptr);
}

// What each pooled class holds now, in bytes.
std::vector<uint64_t> class_bytes_in_use()
{
    // The counts are for the whole process, so a single result says little; the caller compares
    // one from before a tree is built with one from after. Blocks too large for a pooled class are
    // not included.
    std::vector<uint64_t> out;
    for (int i = 0; i < SYSBUF_LARGE; i++) {
        sysbuf_class_stats st{};
        sysbuf_get_class_stats(i, &st);
        out.push_back(uint64_t{st.size} * (st.total_buffers - st.avail_buffers));
    }
    return out;
}

TEST_F(Xml, BoundedTreeRefusedByWhatItHoldsOfEachClass)
{
    // names and values stepped through the classes, and a value of a block
    // of its own: the bound takes a tree whose largest share of a class is
    // the bound, and refuses it one byte below
    auto doc = [](int keys, size_t name, size_t value) {
        // Besides each named key the document has an unknown element and an unnamed key, neither
        // of which enters the tree. They must not count towards the bound, which is compared with
        // what the real tree takes.
        std::string s = "<config><array name=\"" + std::string(name, 'a') + "\">";
        for (int i = 0; i < keys; i++)
            s += "<key name=\"" + std::string(name, 'n') + "\">" + std::string(value, 'v') +
                 "</key><other><key name=\"x\">not read</key></other><key>unnamed</key>";
        return s + "</array><key name=\"\">empty name</key></config>";
    };
    struct {
        // Names run through 1, 3, 7 and so on up to 2047, one less than a power of two, and values
        // are one byte shorter, so each row moves to larger buffers. The last row's value of 5000
        // bytes is the one with a block of its own.
        int keys;
        size_t name, value;
    } rows[] = {{20, 1, 0},    {20, 3, 2},    {20, 7, 6},     {20, 15, 14},   {20, 31, 30},
                {20, 63, 62},  {20, 127, 126}, {20, 255, 254}, {20, 511, 510}, {20, 1023, 1022},
                {20, 2047, 2046}, {4, 40, 5000}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.name) + "/" + std::to_string(r.value));
        std::string path = dir.put("t.xml", doc(r.keys, r.name, r.value));
        // what the tree holds, class by class
        std::vector<uint64_t> before = class_bytes_in_use();
        config_array *a = config_array_create(path.c_str());
        ASSERT_NE(a, nullptr);
        // Measured while the tree is alive, since destroying it gives its buffers back and the
        // difference would vanish.
        std::vector<uint64_t> after = class_bytes_in_use();
        config_array_destroy(a);
        // The largest growth of any single class, not the sum over classes, because the limit
        // applies to each class separately. The subtraction is unsigned, so it relies on no class
        // holding less than before while the tree exists.
        uint64_t most = 0;
        for (int i = 0; i < SYSBUF_LARGE; i++)
            most = std::max(most, after[i] - before[i]);
        // Zeroed first, which leaves the limits on bytes, nodes, elements and the rest switched
        // off, so class_bytes alone can refuse the document.
        xml_bound b{};
        b.class_bytes = most;
        a = config_array_create_bounded(path.c_str(), &b);
        ASSERT_NE(a, nullptr);
        // The document repeats the same key with the same value, so it does not matter which of
        // the duplicates the path finds.
        EXPECT_EQ(get(a, (std::string(r.name, 'a') + "." + std::string(r.name, 'n')).c_str()),
                  std::string(r.value, 'v'));
        config_array_destroy(a);
        b.class_bytes = most - 1;
        logcap::clear();
        EXPECT_EQ(config_array_create_bounded(path.c_str(), &b), nullptr);
        // The message gives the tree's need and not the limit: the number is most although the
        // limit is one less. An estimate even a byte away from the real use would fail here or at
        // the accepted load above.
        EXPECT_EQ(logcap::level_of("xml file [" + path + "] refused: its tree holds " +
                                   std::to_string(most) + " bytes"),
                  "error");
        EXPECT_TRUE(logcap::has("Create xml parser failed"));
    }
}

} // namespace
