// AES-128 ECB and CBC, HMAC-MD5, PKCS#5 padding, random codes and keys read
// from configuration. The expected cipher texts and digests were computed
// once with the openssl command line:
//   openssl enc -aes-128-ecb -K <key> -nopad
//   openssl enc -aes-128-cbc -K <key> -iv <iv> -nopad
//   openssl dgst -md5 -mac HMAC -macopt hexkey:<key>   (-hmac "" for no key)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/aes.h"
#include "base/config_manager.h"
#include "base/octstr.h"
#include "../support/octstr_util.h"

namespace {

// The fields are hex text that hex() turns into bytes. Each holds 32 digits, so 16 bytes: the ECB
// calls take no length and work on one block, and a longer vector would not fit the 16-byte result
// buffer of the test.
struct ecb_case {
    const char *key, *plain, *cipher;
};

const ecb_case ecb_cases[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a",
     "3ad77bb40d7a3660a89ecaf32466ef97"},
    {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000",
     "a1f6258c877d5fcd8964484538bfc92c"},
};

// Every vector runs through separate buffers first and then through a single one. In the second
// part the decryption starts from what the encryption left in the buffer, so the order of those
// calls matters.
TEST(AesEcb, MatchesOpensslBothWaysAndInPlace)
{
    for (const auto &c : ecb_cases) {
        SCOPED_TRACE(c.key);
        bytes key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
        uint8_t out[16];
        ASSERT_EQ(aes_ecb_encrypt(plain.data(), key.data(), out), 0);
        EXPECT_EQ(bytes(out, out + 16), cipher);
        ASSERT_EQ(aes_ecb_decrypt(cipher.data(), key.data(), out), 0);
        EXPECT_EQ(bytes(out, out + 16), plain);

        // Source and destination are now the same 16 bytes. A routine that wrote output before it
        // had read its whole input could pass the calls above and still fail here.
        bytes buf = plain;
        ASSERT_EQ(aes_ecb_encrypt(buf.data(), key.data(), buf.data()), 0);
        EXPECT_EQ(buf, cipher);
        ASSERT_EQ(aes_ecb_decrypt(buf.data(), key.data(), buf.data()), 0);
        EXPECT_EQ(buf, plain);
    }
}

// Length alone decides the outcome: 16 bytes give 0, and both neighbours, 15 and 17, give -1. The
// row with 32 pins that a key of AES-256 size is refused too, as the routines here are AES-128.
TEST(AesKeyCheck, OnlySixteenBytes)
{
    const struct {
        int len; // -1: no string
        int rc;
    } cases[] = {{-1, -1}, {0, -1}, {1, -1}, {15, -1}, {16, 0}, {17, -1}, {32, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // A negative length stands for a missing key. It must be sorted out before bytes() is
        // built, because -1 converted to a vector size would be a huge number.
        octstr *k = c.len < 0 ? nullptr : os_of(bytes(c.len, 0x11));
        EXPECT_EQ(aes_key_check(k, "remote.akey"), c.rc);
        octstr_destroy(k);
    }
}

// One argument at a time is null while the valid block b fills the other places, so the null is
// the one possible reason for the -1.
TEST(AesEcb, NullPointersRefused)
{
    uint8_t b[16] = {};
    EXPECT_EQ(aes_ecb_encrypt(nullptr, b, b), -1);
    EXPECT_EQ(aes_ecb_encrypt(b, nullptr, b), -1);
    EXPECT_EQ(aes_ecb_encrypt(b, b, nullptr), -1);
    EXPECT_EQ(aes_ecb_decrypt(nullptr, b, b), -1);
    EXPECT_EQ(aes_ecb_decrypt(b, nullptr, b), -1);
    EXPECT_EQ(aes_ecb_decrypt(b, b, nullptr), -1);
}

// Hex text again, but plain and cipher may span several blocks. They must have equal lengths in
// whole blocks of 16 bytes; the table has vectors of two, one and three blocks, so both chained
// and unchained data are covered.
struct cbc_case {
    const char *key, *iv, *plain, *cipher;
};

const cbc_case cbc_cases[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    {"00000000000000000000000000000000", "00000000000000000000000000000000",
     "7e7d7e7d7e7d7e7d7e7d7e7d7e7d7e7d", "5676b7b63e734ded1fd99e34b092fda3"},
    {"0f0e0d0c0b0a09080706050403020100", "ffeeddccbbaa99887766554433221100",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f",
     "f0f9f4095ac2f152869d490cae7ca9cb128b0da3a91cdfc284483f7acb2d1607"
     "c329ce8128e94133f697ca56a459a97a"},
};

// The vector argument is input and output at once: each call replaces it with the last cipher
// block. That is why iv is loaded afresh from the table before every call; without it the next
// call would start from the wrong vector.
TEST(AesCbc, MatchesOpensslAndLeavesLastCipherBlockInIv)
{
    for (const auto &c : cbc_cases) {
        SCOPED_TRACE(c.plain);
        bytes key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
        // One expected value serves both directions. CBC decryption also chains on cipher text, so
        // it must leave the same 16 bytes in the vector as the encryption does.
        bytes last(cipher.end() - 16, cipher.end());
        int n = int(plain.size());

        bytes iv = hex(c.iv), out(n);
        ASSERT_EQ(aes_cbc_encrypt(plain.data(), n, key.data(), iv.data(), out.data()), 0);
        EXPECT_EQ(out, cipher);
        EXPECT_EQ(iv, last);

        iv = hex(c.iv);
        ASSERT_EQ(aes_cbc_decrypt(cipher.data(), n, key.data(), iv.data(), out.data()), 0);
        EXPECT_EQ(out, plain);
        EXPECT_EQ(iv, last);

        // In place: the vector must still be the last cipher block, which the
        // decryption has overwritten in the buffer by then.
        bytes buf = cipher;
        // The buffer holds cipher text at this point and plain text after the call, which the
        // encryption further down takes as its input.
        iv = hex(c.iv);
        ASSERT_EQ(aes_cbc_decrypt(buf.data(), n, key.data(), iv.data(), buf.data()), 0);
        EXPECT_EQ(buf, plain);
        EXPECT_EQ(iv, last);
        iv = hex(c.iv);
        ASSERT_EQ(aes_cbc_encrypt(buf.data(), n, key.data(), iv.data(), buf.data()), 0);
        EXPECT_EQ(buf, cipher);
        EXPECT_EQ(iv, last);
    }
}

// The vector left by one call feeds the next, so 16-byte pieces must give the same result as one
// long call. The 48-byte case makes three calls, at offsets 0, 16 and 32; if the vector were not
// updated, the second block would already differ.
TEST(AesCbc, BlockByBlockCallsContinueTheChain)
{
    for (const auto &c : cbc_cases) {
        SCOPED_TRACE(c.plain);
        bytes key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
        bytes iv = hex(c.iv), out(plain.size());
        for (size_t off = 0; off < plain.size(); off += 16)
            ASSERT_EQ(aes_cbc_encrypt(plain.data() + off, 16, key.data(), iv.data(),
                                      out.data() + off),
                      0);
        EXPECT_EQ(out, cipher);
        // The encryption loop has moved the vector to the last cipher block, whereas decryption
        // has to begin with the original one.
        iv = hex(c.iv);
        for (size_t off = 0; off < cipher.size(); off += 16)
            ASSERT_EQ(aes_cbc_decrypt(cipher.data() + off, 16, key.data(), iv.data(),
                                      out.data() + off),
                      0);
        EXPECT_EQ(out, plain);
    }
}

// A refusal has to come before any work is done: neither the output nor the vector may change when
// the length or a pointer is bad.
TEST(AesCbc, RefusesPartialBlocksAndNullsWithoutWriting)
{
    uint8_t key[16] = {1}, in[48] = {2};
    // The remainder of -16 by 16 is 0, so that length is caught by a test of the sign, not of the
    // remainder. The lengths 17, 31 and 33 contain whole blocks, and the check of the output shows
    // that not even those are processed.
    for (int len : {-16, 1, 15, 17, 31, 33}) {
        SCOPED_TRACE(len);
        uint8_t iv[16] = {3}, out[48];
        // The fill value makes stray writes visible; the loop below looks at all 48 bytes, not
        // just the first len.
        memset(out, 0xA5, sizeof out);
        EXPECT_EQ(aes_cbc_encrypt(in, len, key, iv, out), -1);
        EXPECT_EQ(aes_cbc_decrypt(in, len, key, iv, out), -1);
        for (uint8_t b : out)
            ASSERT_EQ(b, 0xA5);
        EXPECT_EQ(iv[0], 3);
    }
    // The length is a valid 16 from here on, so each refusal is due to the null pointer alone.
    uint8_t iv[16] = {}, out[16];
    EXPECT_EQ(aes_cbc_encrypt(nullptr, 16, key, iv, out), -1);
    EXPECT_EQ(aes_cbc_encrypt(in, 16, nullptr, iv, out), -1);
    EXPECT_EQ(aes_cbc_encrypt(in, 16, key, nullptr, out), -1);
    EXPECT_EQ(aes_cbc_encrypt(in, 16, key, iv, nullptr), -1);
    EXPECT_EQ(aes_cbc_decrypt(nullptr, 16, key, iv, out), -1);
    EXPECT_EQ(aes_cbc_decrypt(in, 16, key, iv, nullptr), -1);
}

// Key and data are hex text of any even length, including none; mac is the 16-byte digest in hex.
struct hmac_case {
    const char *key, *data, *mac;
};

const hmac_case hmac_cases[] = {
    {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "750c783e6ab0b503eaa86e310a5db738"},
    {"000102030405060708090a0b0c0d0e0f10111213141516171819", "",
     "586ef8a36bfd05f4cd9cafa0081d867a"},
    {"", "00", "069ae042daa1893db55db3d88e52fd39"},
    // A key longer than the hash's block is hashed first.
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368"
     "204b6579204669727374",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
};

// Known digests come first, then argument checks. Together they fix the rule for null: it is
// accepted with a length of 0 and refused with a positive one.
TEST(HmacMd5, MatchesOpenssl)
{
    for (const auto &c : hmac_cases) {
        SCOPED_TRACE(c.key);
        bytes key = hex(c.key), data = hex(c.data);
        uint8_t out[16];
        // Empty vectors are turned into null pointers on purpose, so the rows with an empty key or
        // empty data also test null with length 0.
        ASSERT_EQ(hmac_md5(key.empty() ? nullptr : key.data(), int(key.size()),
                           data.empty() ? nullptr : data.data(), int(data.size()), out),
                  0);
        EXPECT_EQ(bytes(out, out + 16), hex(c.mac));
    }
    uint8_t out[16];
    // The array out stands in for whichever arguments are not under test. Its contents do not
    // matter, since all four calls must be refused.
    EXPECT_EQ(hmac_md5(nullptr, 4, out, 1, out), -1);
    EXPECT_EQ(hmac_md5(out, 4, nullptr, 1, out), -1);
    EXPECT_EQ(hmac_md5(out, 4, out, 1, nullptr), -1);
    EXPECT_EQ(hmac_md5(out, -1, out, 1, out), -1);
}

// The pad length is block - len % block, and every added byte holds that number. With len 17 and
// block 16 it is 16 - 1 = 15; with len 16 it is a full block of 16, never 0, so that removal
// always finds a count in the last byte.
TEST(Pkcs5, PaddingAndRemovalRoundTrip)
{
    const struct {
        int len, block, pad;
    } cases[] = {
        {0, 16, 16}, {1, 16, 15}, {15, 16, 1}, {16, 16, 16}, {17, 16, 15}, {5, 8, 3}, {3, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << "/" << c.block);
        bytes orig(c.len);
        // Content bytes start at 0x30 (48), above the largest pad of 16 in the table, so content
        // cannot be mistaken for padding.
        for (int i = 0; i < c.len; ++i)
            orig[i] = uint8_t(0x30 + i);
        octstr *os = os_of(orig);
        ASSERT_EQ(pkcs5_padding(os, c.block), 0);
        ASSERT_EQ(octstr_len(os), c.len + c.pad);
        bytes got = os_bytes(os);
        for (int i = c.len; i < c.len + c.pad; ++i)
            ASSERT_EQ(got[i], c.pad);
        EXPECT_EQ(pkcs5_rmpadding(os), 0);
        EXPECT_EQ(os_bytes(os), orig);
        octstr_destroy(os);
    }
    EXPECT_EQ(pkcs5_padding(nullptr, 16), -1);
    octstr *os = octstr_create("ab", 2);
    EXPECT_EQ(pkcs5_padding(os, 0), -1);
    // For two bytes the pad would be 256 - 2 = 254, which still fits a byte. The refusal therefore
    // concerns the block size itself, not the pad computed from it. The string must keep its two
    // bytes.
    EXPECT_EQ(pkcs5_padding(os, 256), -1);
    EXPECT_EQ(octstr_len(os), 2);
    octstr_destroy(os);
}

// Removal knows no block size. It takes the count n from the last byte and compares the byte n
// places from the end with it: in 61626364030303 n is 3, the byte at index 4 is 03, and four bytes
// remain. An empty string succeeds unchanged.
TEST(Pkcs5, RemovalChecksCountAndFirstPaddingByte)
{
    const struct {
        const char *in;
        int rc;
        const char *out;
    } cases[] = {
        {"", 0, ""},
        {"01", 0, ""},
        {"61626364030303", 0, "61626364"},
        {"aa04bbcc04", 0, "aa"},                      // only the first and last are checked
        {"0404040404", 0, "04"},                      // n = 4 of 5
        {"04040404", 0, ""},                          // the whole string is padding
        {"aabbcc00", -1, "aabbcc00"},                 // a count of 0
        {"0505", -1, "0505"},                         // a count past the start
        {"ff", -1, "ff"},
        {"aabbcc0103", -1, "aabbcc0103"},             // first padding byte differs
        {"10aabbccddeeff00112233445566778810", -1,    // 17 bytes, n = 16, byte 1 is 0xaa
         "10aabbccddeeff00112233445566778810"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        octstr *os = os_of(hex(c.in));
        EXPECT_EQ(pkcs5_rmpadding(os), c.rc);
        // Rows that fail repeat their input as the expected output, so this comparison also proves
        // that a refused string is left as it was.
        EXPECT_EQ(os_bytes(os), hex(c.out));
        octstr_destroy(os);
    }
    EXPECT_EQ(pkcs5_rmpadding(nullptr), -1);
}

// Exactly 16 is accepted. Any other length in the list yields -ENOENT with the buffer untouched,
// while a null buffer with a good length yields -1, so the two mistakes can be told apart.
TEST(RandCode, SixteenFreshBytesAndLengthRule)
{
    for (int len : {0, 15, 17, -16}) {
        uint8_t out[32];
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ(hmac_rand_code(len, out), -ENOENT);
        for (uint8_t b : out)
            ASSERT_EQ(b, 0x5A);
    }
    EXPECT_EQ(hmac_rand_code(16, nullptr), -1);

    // Two codes in the same second must differ: they are challenges.
    uint8_t a[17], b[17];
    // The 17th byte is a guard: it must still be 0x5A afterwards, which shows that no more than 16
    // bytes are written.
    a[16] = b[16] = 0x5A;
    ASSERT_EQ(hmac_rand_code(16, a), 0);
    ASSERT_EQ(hmac_rand_code(16, b), 0);
    EXPECT_NE(bytes(a, a + 16), bytes(b, b + 16));
    EXPECT_EQ(a[16], 0x5A);
    EXPECT_EQ(b[16], 0x5A);
}

// The configuration lives in a private directory: a main file naming a
// system file that the values are written to.
class AuthConfig : public testing::Test {
protected:
    // Runs once for the whole suite, so all its tests share one directory and one loaded
    // configuration. Both XML files are in place before config_manager_init is called on the main
    // one.
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/kxb_aes_conf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The lambda captures nothing, as atexit takes a plain function pointer, and reaches dir_
        // because it is static. The directory thus stays until the process exits.
        std::atexit([] { std::filesystem::remove_all(dir_); });
        md5_sys_ = dir_ + "/sys_config.xml";
        md5_side_ = dir_ + "/md5_sys_config";
        md5_bak_ = dir_ + "/sys_config_bak.xml";
        md5_bak_side_ = dir_ + "/md5_sys_config_bak";
        // These entries are built from c_str() pointers. The strings are static members so that
        // the pointers outlive this function; assigning to one of them later could leave a pointer
        // dangling.
        md5path[0] = {md5_sys_.c_str(), md5_side_.c_str()};
        md5path[1] = {md5_bak_.c_str(), md5_bak_side_.c_str()};
        ASSERT_EQ(confpath_set((dir_ + "/").c_str()), 0);
        write(dir_ + "/config.xml",
              "<config><array name=\"config_manager\">"
              "<key name=\"sys_config_file\">sys_config.xml</key></array>"
              "<array name=\"remote\">"
              "<key name=\"skey\">000102030405060708090a0B0C0D0E0F</key>"
              "<key name=\"odd\">ABC</key>"
              "<key name=\"text\">12G4</key>"
              "<key name=\"empty\"></key>"
              "</array></config>");
        write(md5_sys_, "<config></config>");
        ASSERT_EQ(config_manager_init((dir_ + "/config.xml").c_str()), 0);
    }

    // Replaces the file's content. A failed ASSERT_NE returns from this helper only, and the
    // caller carries on.
    static void write(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

    static std::string dir_, md5_sys_, md5_side_, md5_bak_, md5_bak_side_;
};

std::string AuthConfig::dir_, AuthConfig::md5_sys_, AuthConfig::md5_side_,
    AuthConfig::md5_bak_, AuthConfig::md5_bak_side_;

// Three outcomes must stay distinct: a missing key gives null, an empty value gives a string of
// length 0, and other values give bytes. ABC becomes 0a bc, whereas the G in 12G4 makes the whole
// value plain text of four bytes.
TEST_F(AuthConfig, HexValuesBecomeBytes)
{
    const struct {
        const char *key;
        bool present;
        const char *value; // bytes as hex
    } cases[] = {
        {"remote.skey", true, "000102030405060708090a0b0c0d0e0f"},
        {"remote.odd", true, "0abc"},       // odd digit count: a leading zero nibble
        {"remote.text", true, "31324734"},  // not hex: the text as it is
        {"remote.empty", true, ""},
        {"remote.missing", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        octstr *v = _auth_get_binary_config(c.key);
        if (!c.present) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        // Stops the test before os_bytes() is given a null pointer. The returned string belongs to
        // the caller, which destroys it below.
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(os_bytes(v), hex(c.value));
        octstr_destroy(v);
    }
    EXPECT_EQ(_auth_get_binary_config(nullptr), nullptr);
}

} // namespace
