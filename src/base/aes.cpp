// AES-128 and HMAC-MD5 through libcrypto's EVP interface, with the argument
// conventions of the platform link and the phone-app authentication.
#include "base/aes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"

namespace {

// The ciphers are fetched once; a fetch per call would cost more than the
// cipher itself on short bodies.
const EVP_CIPHER *cipher_ecb()
{
    static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return c;
}

const EVP_CIPHER *cipher_cbc()
{
    static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return c;
}

struct cipher_ctx {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~cipher_ctx() { EVP_CIPHER_CTX_free(ctx); }
    cipher_ctx(const cipher_ctx &) = delete;
    cipher_ctx &operator=(const cipher_ctx &) = delete;
    cipher_ctx() = default;
};

// Sets up ctx for one direction without libcrypto's own padding; 0 or -1.
int cipher_init(cipher_ctx &c, const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv,
                int enc)
{
    if (!c.ctx || !cipher)
        return -1;
    if (EVP_CipherInit_ex2(c.ctx, cipher, key, iv, enc, nullptr) != 1)
        return -1;
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);
    return 0;
}

int aes_ecb(const uint8_t *in, const uint8_t *key, uint8_t *out, int enc)
{
    if (!in || !key || !out)
        return -1;
    cipher_ctx c;
    if (cipher_init(c, cipher_ecb(), key, nullptr, enc) != 0) {
        if (enc)
            printf("Failed to set encrypt key, errcode is ##%d##! \n", -1);
        else
            printf("Failed to set decrypt key, errcode is ##%d##! \n", -1);
        return -ENOENT;
    }
    int outl = 0;
    if (EVP_CipherUpdate(c.ctx, out, &outl, in, AES_BLOCK_BYTES) != 1 || outl != AES_BLOCK_BYTES)
        return -1;
    return 0;
}

int aes_cbc(const uint8_t *in, int len, const uint8_t *key, uint8_t *iv, uint8_t *out, int enc)
{
    if (!in || !key || !out || !iv)
        return -1;
    // A partial block would be written past what the caller sized for it.
    if (len < 0 || len % AES_BLOCK_BYTES != 0) {
        log_error("aes cbc length %d is not a multiple of %d!", len, AES_BLOCK_BYTES);
        return -1;
    }
    cipher_ctx c;
    if (cipher_init(c, cipher_cbc(), key, iv, enc) != 0) {
        if (enc)
            printf("Failed to set encrypt key! err code is ##%d##! \n", -1);
        else
            printf("Failed to set decrypt key! err code is ##%d##! \n", -1);
        return -1;
    }
    if (len == 0)
        return 0;
    int outl = 0;
    if (EVP_CipherUpdate(c.ctx, out, &outl, in, len) != 1 || outl != len)
        return -1;
    // Callers chain on the vector: it must hold the last cipher block, as the
    // 1.0 interface left it. EVP keeps its own copy, so hand it back.
    if (EVP_CIPHER_CTX_get_updated_iv(c.ctx, iv, AES_BLOCK_BYTES) != 1)
        return -1;
    return 0;
}

} // namespace

int aes_key_check(const octstr *key, const char *name)
{
    if (octstr_len(key) == AES_KEY_BYTES)
        return 0;
    // Reading 16 bytes from a shorter key would run past it; a longer one is
    // not the key the peer holds.
    log_error("%s is %d bytes, not a %d-byte key!", name ? name : "key", octstr_len(key),
              AES_KEY_BYTES);
    return -1;
}

int aes_ecb_encrypt(const uint8_t *in, const uint8_t *key, uint8_t *out)
{
    return aes_ecb(in, key, out, 1);
}

int aes_ecb_decrypt(const uint8_t *in, const uint8_t *key, uint8_t *out)
{
    return aes_ecb(in, key, out, 0);
}

int aes_cbc_encrypt(const uint8_t *in, int len, const uint8_t *key, uint8_t *iv, uint8_t *out)
{
    return aes_cbc(in, len, key, iv, out, 1);
}

int aes_cbc_decrypt(const uint8_t *in, int len, const uint8_t *key, uint8_t *iv, uint8_t *out)
{
    return aes_cbc(in, len, key, iv, out, 0);
}

int pkcs5_padding(octstr *os, int block)
{
    if (!os || os->immutable || block <= 0 || block > 255)
        return -1;
    int n = block - octstr_len(os) % block;
    unsigned char pad[255];
    memset(pad, n, n);
    int before = octstr_len(os);
    octstr_append_data(os, pad, n);
    return octstr_len(os) == before + n ? 0 : -1;
}

int pkcs5_rmpadding(octstr *os)
{
    if (!os || os->immutable)
        return -1;
    int len = octstr_len(os);
    if (len == 0)
        return 0;
    int n = os->data[len - 1];
    // n = 0 or n > len would reach before the buffer.
    if (n < 1 || n > len || os->data[len - n] != n) {
        log_error("get wrong vyk remote padding!!!!");
        return -1;
    }
    octstr_truncate(os, len - n);
    return 0;
}

int hmac_rand_code(int len, uint8_t *out)
{
    if (len != 16)
        return -ENOENT;
    if (!out)
        return -1;
    uint8_t code[16];
    if (RAND_bytes(code, sizeof code) != 1) {
        log_error("no random bytes for the random code!");
        return -1;
    }
    memcpy(out, code, sizeof code);
    OPENSSL_cleanse(code, sizeof code);
    return 0;
}

int hmac_md5(const uint8_t *key, int key_len, const uint8_t *data, int len, uint8_t *out)
{
    static const uint8_t empty[1] = {0};
    if (!out || key_len < 0 || len < 0 || (!key && key_len) || (!data && len))
        return -1;
    unsigned int outl = 0;
    if (!HMAC(EVP_md5(), key ? key : empty, key_len, data ? data : empty, len, out, &outl) ||
        outl != HMAC_MD5_BYTES)
        return -1;
    return 0;
}

octstr *_auth_get_binary_config(const char *key)
{
    if (!key)
        return nullptr;
    octstr *k = octstr_str_create(key);
    octstr *val = config_manager_get_value(k);
    octstr_destroy(k);
    if (!val)
        return nullptr;
    // Not all hex digits: the value stays as text.
    octstr_hex_to_binary(val);
    return val;
}
