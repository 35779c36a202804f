#pragma once
// AES-128 and HMAC-MD5 over libcrypto, PKCS#5 padding, random codes, and keys
// read from configuration as hex text. Keys and vectors are 16 bytes.
#include <cstdint>

struct octstr;

#define AES_KEY_BYTES 16
#define AES_BLOCK_BYTES 16
#define HMAC_MD5_BYTES 16

// Callers holding a key or vector as a byte string check it with this before
// handing its bytes to a cipher: 0 when it is exactly 16 bytes, else -1 and
// an error line naming it (`name`, such as "remote.akey"; never its value).
int aes_key_check(const octstr *key, const char *name);

// One 16-byte block with a 16-byte key. 0; -1 for a null pointer; -ENOENT
// when libcrypto refuses the key. `in` and `out` may be the same buffer.
int aes_ecb_encrypt(const uint8_t *in, const uint8_t *key, uint8_t *out);
int aes_ecb_decrypt(const uint8_t *in, const uint8_t *key, uint8_t *out);

// CBC over `len` bytes, which must be a multiple of 16 (callers pad first).
// `iv` (16 bytes) is left holding the last cipher block, so a following call
// on the next bytes continues the chain. 0; -1 for a null pointer, a negative
// length, a length that is not a multiple of 16 or a refused key.
// `in` and `out` may be the same buffer.
int aes_cbc_encrypt(const uint8_t *in, int len, const uint8_t *key, uint8_t *iv, uint8_t *out);
int aes_cbc_decrypt(const uint8_t *in, int len, const uint8_t *key, uint8_t *iv, uint8_t *out);

// Appends n bytes of value n, n = block - (len mod block), 1..block.
// 0; -1 for a null string or a block outside 1..255.
int pkcs5_padding(octstr *os, int block);
// Removes the padding that pkcs5_padding added. The count n (the last byte)
// must be 1..len and the first padding byte must equal it; otherwise -1 and
// the string is unchanged. An empty string gives 0.
int pkcs5_rmpadding(octstr *os);

// 16 random bytes from the operating system's generator into `out`.
// `len` must be 16, else -ENOENT and nothing is written; -1 for a null
// `out` or when no random bytes can be had.
int hmac_rand_code(int len, uint8_t *out);

// HMAC-MD5 of `data` under `key` into the 16 bytes of `out`; 0 or -1.
int hmac_md5(const uint8_t *key, int key_len, const uint8_t *data, int len, uint8_t *out);

// The configuration value of the dotted key as bytes (hex text decoded; a
// value that is not all hex digits stays as text). New string, or null when
// the key is missing.
octstr *_auth_get_binary_config(const char *key);
