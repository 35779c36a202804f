// The update description in-process: the check of one part (signs in either
// letter case, missing keys, missing files, the path rules, links), the
// order of the parts, the kinds by name, descriptions past their bound, and
// both descriptions' paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/config_array.h"
#include "base/hashlist.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/update_desc.h"
#include "base/xmlconfig.h"
#include "../support/log_capture.h"
#include "tar_maker.h"

namespace {

// Hashes in one call and prints each byte as two lowercase digits, so the 16 bytes of an MD5 give
// 32 characters. Lowercase matters: EachPartChecked passes the result through upper() to get the
// other spelling of the same sign.
std::string md5_hex(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    std::string out;
    // Room for two digits and the NUL that snprintf adds.
    char x[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(x, sizeof x, "%02x", md[i]);
        out += x;
    }
    return out;
}

std::string upper(std::string s)
{
    // The inner cast keeps the argument in the range toupper is defined for; a negative char would
    // be undefined behaviour.
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Gives each test its own directory tree. base is the update directory with two files to check,
// and "outside" lies beside it, so a path that climbs out of base still meets a real file.
struct UpdateDesc : ::testing::Test {
    std::string dir, base;
    void SetUp() override
    {
        // mkdtemp writes the directory's real name over the X's, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/kxb_update_desc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Both dir and base end in a slash, because all paths here are made by plain
        // concatenation.
        dir = std::string(tmpl) + "/";
        base = dir + "update/";
        std::filesystem::create_directories(base + "sub");
        write(base + "mcu2.bin", "mcu2 firmware");
        write(base + "sub/kxb.tar", "kxb software");
        // The file exists and the rows give its right sign, so a refusal of it can come only from
        // the path rules, not from a missing file or a wrong sum.
        write(dir + "outside", "outside");
    }
    // remove_all unlinks symbolic links without following them, which matters here: one test makes
    // a link inside base that points back at dir itself.
    void TearDown() override { std::filesystem::remove_all(dir); }
    static void write(const std::string &path, const std::string &text)
    {
        std::ofstream f(path, std::ios::binary);
        f << text;
    }
    // A description of (name, file or "-", sign or "-") parts.
    config_array *desc(const std::vector<std::vector<std::string>> &parts)
    {
        // The strings go into the XML unescaped, so names, files and signs must hold no markup
        // characters such as < or &.
        std::string x = "<config><array name=\"update\">";
        for (const auto &p : parts) {
            x += "<array name=\"" + p[0] + "\">";
            // "-" leaves the key out altogether, while an empty string writes a key with an empty
            // value. The rows use both for the file, as two different ways to be invalid.
            if (p[1] != "-")
                x += "<key name=\"file\">" + p[1] + "</key>";
            if (p[2] != "-")
                x += "<key name=\"sign\">" + p[2] + "</key>";
            x += "</array>";
        }
        x += "</array></config>";
        write(dir + "update.xml", x);
        // The caller owns the result and hands it to config_array_destroy. Each call overwrites
        // the same update.xml, so one description is on disk at a time.
        return update_desc_read((dir + "update.xml").c_str());
    }
    // Runs one part through the whole way the program takes: written as XML, read back, its list
    // looked up, then checked. The result comes out through the callback's void pointer, as a
    // lambda that converts to a plain function pointer can capture nothing.
    update_part_result check_one(const std::string &file, const std::string &sign)
    {
        config_array *d = desc({{"mcu2", file, sign}});
        config_array *parts = update_desc_parts(d);
        update_part_result r = UPDATE_PART_INVALID;
        update_desc_check(parts, base.c_str(), [](const update_part *p, void *arg) {
            *static_cast<update_part_result *>(arg) = p->result;
            return 0;
        }, &r);
        // r is a plain value by now, so the description can go. parts is not released on its own;
        // it was looked up inside d.
        config_array_destroy(d);
        return r;
    }
};

TEST_F(UpdateDesc, EachPartChecked)
{
    const std::string good = md5_hex("mcu2 firmware");
    // a file whose sign begins with 0, to leave that digit out
    std::string zero_data, zero;
    // Tries "z0", "z1" and so on until a digest starts with the digit 0, about one in sixteen. The
    // assignment inside the call leaves the matching text in zero_data, which is then written as
    // the file. The empty() test only lets the first round run.
    for (int i = 0; zero.empty() || zero[0] != '0'; i++)
        zero = md5_hex(zero_data = "z" + std::to_string(i));
    write(base + "zero.bin", zero_data);
    // One file and sign, as desc() takes them, with the result they must give. A well-formed sign
    // that doesn't match is BAD_SIGN; a missing or malformed sign, or a file that may not be used,
    // is INVALID.
    struct row {
        std::string file, sign;
        update_part_result want;
    };
    // Kept apart from the fixed rows because these names depend on the length of base, and because
    // a failure then prints the name's size instead of a very long path.
    std::vector<row> rows_long;
    row rows[] = {
        {"mcu2.bin", good, UPDATE_PART_GOOD},
        {"mcu2.bin", upper(good), UPDATE_PART_GOOD},             // the text becomes bytes
        {"sub/kxb.tar", md5_hex("kxb software"), UPDATE_PART_GOOD},
        {"./mcu2.bin", good, UPDATE_PART_GOOD},
        {"mcu2.bin", md5_hex("other"), UPDATE_PART_BAD_SIGN},
        {"mcu2.bin", "-", UPDATE_PART_INVALID},                    // no sign: never good
        {"-", good, UPDATE_PART_INVALID},                          // no file
        {"missing.bin", good, UPDATE_PART_INVALID},                // nothing to delete
        {"mcu2.bin", good.substr(0, 30), UPDATE_PART_INVALID},     // not 16 bytes
        {"mcu2.bin", good.substr(0, 31) + "g", UPDATE_PART_INVALID},
        {"mcu2.bin", good.substr(1), UPDATE_PART_INVALID},         // 31 digits: no sign
        {"zero.bin", zero.substr(1), UPDATE_PART_INVALID},         // its leading 0 left out
        {"zero.bin", zero, UPDATE_PART_GOOD},
        {"mcu2.bin", good + "0", UPDATE_PART_INVALID},             // 33 digits
        {"mcu2.bin", " " + good.substr(1), UPDATE_PART_INVALID},
        {"", good, UPDATE_PART_INVALID},
        {base + "mcu2.bin", good, UPDATE_PART_INVALID},            // absolute
        {"../outside", md5_hex("outside"), UPDATE_PART_INVALID},
        {"sub/../mcu2.bin", good, UPDATE_PART_INVALID},
        {"..", good, UPDATE_PART_INVALID},
        {"sub", good, UPDATE_PART_INVALID},                        // a directory
        {"sub/", good, UPDATE_PART_INVALID},
        {"link", md5_hex("outside"), UPDATE_PART_INVALID},         // a link, even a good one
        {"linkdir/x", md5_hex("outside"), UPDATE_PART_INVALID},    // through a linked folder
    };
    // full paths of the longest length that fits the flash request, and one
    // more: cut, that one would name another file
    for (size_t len : {size_t(UPDATE_PART_PATH_MAX), size_t(UPDATE_PART_PATH_MAX + 1)}) {
        // Pads with "l/" until one or two characters are left, then fills those with f, so base
        // and rel together have exactly len characters. With a base of 40 and a len of 255, rel
        // gets 107 pairs (214 characters) and a single f: 40 + 214 + 1 = 255.
        std::string rel;
        while (base.size() + rel.size() + 2 < len)
            rel += "l/";
        rel += std::string(len - base.size() - rel.size(), 'f');
        // Makes the directories up to the last slash; what follows it is the file's own name.
        std::filesystem::create_directories(base + rel.substr(0, rel.rfind('/')));
        write(base + rel, "mcu2 firmware");
        // Both files have the same content and a right sign, so the one character past the bound
        // is all that turns GOOD into INVALID.
        rows_long.push_back({rel, good, len > UPDATE_PART_PATH_MAX ? UPDATE_PART_INVALID
                                                                    : UPDATE_PART_GOOD});
    }
    // The links must be there before the loop below. "link" leads to a file whose sign the row
    // gives correctly, and "linkdir" leads to dir, so "linkdir/x" reaches the x written next.
    // Without the rule on links both would be good.
    ASSERT_EQ(0, symlink((dir + "outside").c_str(), (base + "link").c_str()));
    ASSERT_EQ(0, symlink(dir.c_str(), (base + "linkdir").c_str()));
    write(dir + "x", "outside");
    for (const auto &r : rows)
        EXPECT_EQ(r.want, check_one(r.file, r.sign)) << r.file << " " << r.sign;
    for (const auto &r : rows_long)
        EXPECT_EQ(r.want, check_one(r.file, r.sign)) << r.file.size();
    // nothing was removed by a check
    EXPECT_TRUE(std::filesystem::exists(base + "mcu2.bin"));
    // The rows named this file through a parent path and through a link; neither way may have
    // removed it.
    EXPECT_TRUE(std::filesystem::exists(dir + "outside"));
}

// The names the program keeps in an update directory itself (the unpack's
// and the flash's markers, the generated package and its part) are never a
// part, however they are spelt, even with their file there and its sign
// right: the program acts on those names on its own (a reset removes the
// package of that name). Below another directory the name is another file.
TEST_F(UpdateDesc, NamesTheProgramKeepsAreNoParts)
{
    const std::string data = "a package";
    std::filesystem::create_directories(base + "kept");
    // The same bytes under each name, so one sign fits all of them. The copy in "kept" is the
    // control: the same name one directory down has to pass.
    for (const char *n : {"VYK_Wren_update.tar.gz", "VYK_Wren_update.tar.gz.part",
                          ".kxb_unpacking", ".kxb_flashing", "kept/VYK_Wren_update.tar.gz"})
        write(base + n, data);
    const struct {
        const char *file;
        update_part_result want;
    } rows[] = {
        {"VYK_Wren_update.tar.gz", UPDATE_PART_INVALID},
        {"./VYK_Wren_update.tar.gz", UPDATE_PART_INVALID},
        {".//./VYK_Wren_update.tar.gz", UPDATE_PART_INVALID},
        {"VYK_Wren_update.tar.gz.part", UPDATE_PART_INVALID},
        {".kxb_unpacking", UPDATE_PART_INVALID},
        {".kxb_flashing", UPDATE_PART_INVALID},
        {"./.kxb_flashing", UPDATE_PART_INVALID},
        {"kept/VYK_Wren_update.tar.gz", UPDATE_PART_GOOD},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        octstr *f = octstr_create(r.file, static_cast<int>(strlen(r.file)));
        // Asks the rule about the name alone, with no base and no sign, and expects it to agree
        // with the full check below. An accepted name gives exactly 1.
        EXPECT_EQ(r.want == UPDATE_PART_GOOD, update_part_file_ok(f) == 1);
        octstr_destroy(f);
        // The rule has to hold whatever the part's kind, so each spelling is tried as two kinds.
        for (const char *kind : {"kxb", "mcu2"}) {
            config_array *d = desc({{kind, r.file, md5_hex(data)}});
            struct seen {
                // The starting values fit no row: a refused row expects INVALID and the good one
                // expects a path. A callback that never ran would therefore fail the test either
                // way.
                update_part_result result = UPDATE_PART_GOOD;
                bool path = false;
            } got;
            update_desc_check(update_desc_parts(d), base.c_str(),
                              [](const update_part *p, void *arg) {
                                  auto *g = static_cast<seen *>(arg);
                                  g->result = p->result;
                                  // Only whether there is a path is noted, since the part is read
                                  // inside the callback and the description is destroyed before
                                  // the checks.
                                  g->path = p->path != nullptr;
                                  return 0;
                              },
                              &got);
            config_array_destroy(d);
            EXPECT_EQ(r.want, got.result) << kind;
            // A refused part comes with a null path, so code that handles the parts must look at
            // the result before it uses the path.
            EXPECT_EQ(r.want == UPDATE_PART_GOOD, got.path) << kind;
        }
    }
    // nothing was touched for a refused part
    for (const char *n : {"VYK_Wren_update.tar.gz", "VYK_Wren_update.tar.gz.part",
                          ".kxb_unpacking", ".kxb_flashing"})
        EXPECT_TRUE(std::filesystem::exists(base + n)) << n;
}

TEST_F(UpdateDesc, PartsInOrderKindsByNameAnyCase)
{
    // Mixes the spellings MCU2 and Mcu2, gives the same kind twice, leaves one sign out and ends
    // with an unknown name, so order, kind and result are each seen to be independent.
    config_array *d = desc({{"kxb", "sub/kxb.tar", md5_hex("kxb software")},
                            {"MCU2", "mcu2.bin", md5_hex("mcu2 firmware")},
                            {"Mcu2", "mcu2.bin", "-"},
                            {"other", "mcu2.bin", md5_hex("mcu2 firmware")}});
    ASSERT_NE(d, nullptr);
    struct seen {
        std::string name;
        update_part_kind kind;
        update_part_result result;
        std::string path;
    };
    std::vector<seen> got;
    int n = update_desc_check(update_desc_parts(d), base.c_str(),
                              [](const update_part *p, void *arg) {
                                  // Name and path are copied into std::string here because the
                                  // array is destroyed before the expectations run. The path may
                                  // be null for a refused part, and a std::string can't be made
                                  // from null, so that becomes "".
                                  static_cast<std::vector<seen> *>(arg)->push_back(
                                      {p->name, p->kind, p->result, p->path ? p->path : ""});
                                  return 0;
                              },
                              &got);
    config_array_destroy(d);
    // The return value counts the parts visited, the invalid third one included. ASSERT, because
    // the lines below index got[0] to got[3].
    ASSERT_EQ(4, n);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("kxb", got[0].name);
    EXPECT_EQ(UPDATE_PART_KXB, got[0].kind);
    EXPECT_EQ(UPDATE_PART_GOOD, got[0].result);
    // The path is base followed by the file as written, which is why base has to end in a slash.
    EXPECT_EQ(base + "sub/kxb.tar", got[0].path);
    EXPECT_EQ(UPDATE_PART_MCU2, got[1].kind);
    EXPECT_EQ(UPDATE_PART_GOOD, got[1].result);
    EXPECT_EQ(UPDATE_PART_MCU2, got[2].kind);
    // The missing sign makes this part invalid but doesn't stop the walk: the fourth is still
    // checked.
    EXPECT_EQ(UPDATE_PART_INVALID, got[2].result);
    // An unknown name is still a part: its file and sign are checked like the others, and only its
    // kind says OTHER.
    EXPECT_EQ(UPDATE_PART_OTHER, got[3].kind);
    EXPECT_EQ(UPDATE_PART_GOOD, got[3].result);
}

TEST_F(UpdateDesc, DescriptionsThatAreNone)
{
    // A file that isn't there and one that isn't well-formed both give null, not an empty
    // description.
    EXPECT_EQ(nullptr, update_desc_read((dir + "absent.xml").c_str()));
    write(dir + "broken.xml", "<config><array name='update'>");
    EXPECT_EQ(nullptr, update_desc_read((dir + "broken.xml").c_str()));
    // Well-formed XML without an "update" array is read all the same; the absence shows one step
    // later, as null from update_desc_parts.
    write(dir + "other.xml", "<config><array name='parts'/></config>");
    config_array *d = update_desc_read((dir + "other.xml").c_str());
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(nullptr, update_desc_parts(d));
    // A null list counts as no parts, so the result of update_desc_parts can be passed on
    // unchecked. The null callback does no harm, as there is no part to call it for.
    EXPECT_EQ(0, update_desc_check(nullptr, base.c_str(), nullptr, nullptr));
    config_array_destroy(d);
}

TEST_F(UpdateDesc, DescriptionsPastTheirBoundRefusedThePoolKeptLow)
{
    logcap::start();
    // The sign is 32 zeros, right in form only; these descriptions are read and counted, and no
    // part's file is checked.
    auto part = [](const std::string &name, const std::string &file) {
        return "<array name=\"" + name + "\"><key name=\"file\">" + file +
               "</key><key name=\"sign\">" + std::string(32, '0') + "</key></array>";
    };
    auto description = [](const std::string &parts) {
        return "<?xml version=\"1.0\"?>\n<config><array name=\"update\">" + parts +
               "</array></config>\n";
    };
    auto tiny = [](size_t bytes) {
        std::string s = "<config>";
        // Each element is 15 bytes, so 2 MiB holds about 140,000 of them: little text each, but a
        // node for every one.
        while (s.size() < bytes)
            s += "<key name=\"k\"/>";
        return s + "</config>";
    };
    // n parts, their names and files of one size
    auto stepped = [&](size_t len, int n) {
        // The index at the end keeps the names apart; they are thus one to three digits longer
        // than len, while the files are exactly len.
        std::string parts;
        for (int i = 0; i < n; i++)
            parts += part(std::string(len, 'n') + std::to_string(i), std::string(len, 'f'));
        return description(parts);
    };
    std::string legit;
    for (int i = 0; i < 40; i++)
        legit += part("part" + std::to_string(i), "d/" + std::string(200, 'f') + std::to_string(i));
    // One key inside seven arrays, which description() puts into the update array, so eight arrays
    // lie around it.
    std::string deep = "<key name=\"file\">f</key>";
    for (int i = 0; i < 7; i++)
        deep = "<array name=\"a\">" + deep + "</array>";
    struct row {
        std::string what, text;
        int parts;  // of a description taken; -1: refused
    };
    std::vector<row> rows = {
        {"the largest taken: 40 parts, long paths", description(legit), 40},
        {"2 MiB of tiny elements", tiny(2 << 20), -1},
        // read as it is, never inflated
        {"2 MiB of tiny elements, gzip'd", tar_maker::gzip(tiny(2 << 20)), -1},
        {"nested past the depth", description(deep), -1},
        {"a sign of 64 KiB", description("<array name=\"kxb\"><key name=\"sign\">" +
                                         std::string(64 << 10, '0') + "</key></array>"),
         -1},
    };
    const std::string path = dir + "update.xml";
    auto read = [&path](const std::string &text) {
        write(path, text);
        return update_desc_read(path.c_str());
    };
    // Each class filled to the bound, one description after another: the
    // most parts of one size a description may hold, one more refused.
    uint32_t before = sysbuf_mem_total();
    // The sizes run 1, 3, 7, 15 and so on up to 2047, each one less than a power of two.
    for (size_t len = 1; len < 2048; len = len * 2 + 1) {
        // Binary search for the largest count still read. lo parts are known to fit and more than
        // hi are taken not to; rounding mid up makes lo = mid a real step. With lo 4 and hi 5, mid
        // is 5; rounded down it would stay 4 for ever.
        int lo = 0, hi = 200;
        while (lo < hi) {
            int mid = (lo + hi + 1) / 2;
            config_array *d = read(stepped(len, mid));
            if (d)
                lo = mid;
            else
                hi = mid - 1;
            config_array_destroy(d);
        }
        std::string what = "parts of " + std::to_string(len) + " bytes";
        // When not even one part of this size fits, lo stays 0 and only the refused row for one
        // part is added.
        if (lo > 0)
            rows.push_back({what + ", " + std::to_string(lo) + " of them", stepped(len, lo), lo});
        rows.push_back({what + ", " + std::to_string(lo + 1) + " of them", stepped(len, lo + 1),
                        -1});
    }
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The search above has already logged refusals, so the log is emptied before each read;
        // the message found below then belongs to this row.
        logcap::clear();
        config_array *d = read(r.text);
        if (r.parts < 0) {
            EXPECT_EQ(d, nullptr);
            EXPECT_TRUE(logcap::has("Create xml parser failed"));
        } else {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(hashlist_size(update_desc_parts(d)->array_list), r.parts);
        }
        config_array_destroy(d);
    }
    // each pooled class holds at most its share of one description, in
    // whole chunks, however many came
    EXPECT_LT(sysbuf_mem_total() - before, 10 * update_desc_bound.class_bytes + 160 * 1024);
}

// Spells the constants out, so a change to any of them shows here. The second base is not the
// directory its description lies in but the one above, so a base can't be derived by cutting the
// file name off the path.
TEST(UpdateDescPaths, BothDescriptionsAndTheirBases)
{
    EXPECT_STREQ("/data/update/update.xml", UPDATE_DESC_PATH);
    EXPECT_STREQ("/data/update/", UPDATE_DESC_BASE);
    EXPECT_STREQ("/extdata/update/VYK_Wren_tbox_update/tbox_update.xml", UPDATE_DESC_EXT_PATH);
    EXPECT_STREQ("/extdata/update/", UPDATE_DESC_EXT_BASE);
}

}  // namespace
