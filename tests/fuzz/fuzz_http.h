#pragma once
// What the phone-app targets share: a configuration holding the test keys,
// the VIN and a stored challenge, and the app's side of the cipher, so that
// fuzz-chosen plaintext reaches the JSON behind the encryption.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/aes.h"
#include "base/octstr.h"
#include "fuzz_support.h"

namespace fuzz_http {

inline const char *root_key = "000102030405060708090a0b0c0d0e0f";
inline const char *root_iv = "101112131415161718191a1b1c1d1e1f";
inline const char *skey = "202122232425262728292a2b2c2d2e2f";
inline const char *s_iv = "303132333435363738393a3b3c3d3e3f";
inline const char *vin = "LKXB0TEST12345678";
inline const char *challenge = "404142434445464748494a4b4c4d4e4f";

// The configuration in the target's directory; manager_keys: more keys of
// the manager's array.
inline void keys(const std::string &manager_keys = "")
{
    fuzz::system_config(std::string("<config><array name=\"local\"><key name=\"rootKey\">") + root_key +
                            "</key><key name=\"iv\">" + root_iv + "</key><key name=\"rand\">" + challenge +
                            "</key></array><array name=\"remote\"><key name=\"skey\">" + skey +
                            "</key><key name=\"s_iv\">" + s_iv + "</key></array><key name=\"vin\">" + vin +
                            "</key></config>",
                        manager_keys);
}

inline std::string unhex(const char *h)
{
    octstr *b = octstr_str_create(h);
    if (octstr_hex_to_binary(b) != 0)
        abort();
    std::string out(octstr_get_cstr(b), static_cast<size_t>(octstr_len(b)));
    octstr_destroy(b);
    return out;
}

// plain padded and encrypted under key and iv (hex text), as hex text.
inline std::string encrypt_hex(const std::string &plain, const char *key, const char *iv)
{
    std::string k = unhex(key), v = unhex(iv);
    octstr *b = octstr_create(plain.data(), static_cast<int>(plain.size()));
    uint8_t ivb[16];
    memcpy(ivb, v.data(), sizeof ivb);
    if (pkcs5_padding(b, 16) != 0 ||
        aes_cbc_encrypt(reinterpret_cast<const uint8_t *>(octstr_get_cstr(b)), octstr_len(b),
                        reinterpret_cast<const uint8_t *>(k.data()), ivb,
                        reinterpret_cast<uint8_t *>(b->data)) != 0)
        abort();
    octstr_binary_to_hex(b, 0);
    std::string out = octstr_get_cstr(b);
    octstr_destroy(b);
    return out;
}

inline std::string enc_root(const std::string &plain)
{
    return encrypt_hex(plain, root_key, root_iv);
}

inline std::string enc_session(const std::string &plain)
{
    return encrypt_hex(plain, skey, s_iv);
}

// The stored challenge again, for the next zrAuth (a match uses it up).
inline void renew_challenge()
{
    octstr *rand = octstr_str_create(challenge);
    config_manager_set_value(octstr_imm("local.rand"), rand);
    octstr_destroy(rand);
}

}  // namespace fuzz_http
