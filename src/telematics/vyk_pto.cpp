// The protocol layer's body ciphers, terminal number, general responses and
// the reply rule of platform requests.
#include "telematics/vyk_pto.h"

#include <cstring>

#include "base/aes.h"
#include "base/config_manager.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "telematics/vyk_pto_req.h"

vyk_pto_private *s_fp = nullptr;

namespace {

octstr *conf_key(const char *key)
{
    return octstr_imm(key);
}

// CBC over a copy of os with key and iv (16 bytes each; iv is consumed),
// padding before encryption and removing it after decryption.
octstr *cbc_body(const octstr *os, int mode, const uint8_t *key, uint8_t *iv)
{
    octstr *out = octstr_duplicate(const_cast<octstr *>(os));
    if (!out) {
        log_error("Field to create octstr,in encrypt cbc!");
        return nullptr;
    }
    if (mode && _vyk_pto_pkcs5_padding(out) != 0) {
        log_error("Field to create octstr,in encrypt cbc!");
        octstr_destroy(out);
        return nullptr;
    }
    int len = octstr_len(out);
    if (len % AES_BLOCK_BYTES != 0) {
        log_error("vyk remote body of %d bytes is not whole cipher blocks!", len);
        octstr_destroy(out);
        return nullptr;
    }
    int rc = mode ? aes_cbc_encrypt(out->data, len, key, iv, out->data)
                  : aes_cbc_decrypt(out->data, len, key, iv, out->data);
    if (rc != 0) {
        log_error("Failed to set encrypt key, errcode is ##%d##!", rc);
        octstr_destroy(out);
        return nullptr;
    }
    if (!mode && _vyk_pto_pkcs5_rmpadding(out) != 0) {
        log_info("vyk remote rm padding failed!");
        octstr_destroy(out);
        return nullptr;
    }
    return out;
}

// The checks of both ciphers: true when os is to go through the cipher;
// otherwise *plain is the answer (a copy of os when the link does not
// encrypt, null when there is nothing to work on).
bool needs_cipher(octstr *os, octstr **plain)
{
    *plain = nullptr;
    if (!s_fp)
        return false;
    if (!s_fp->encrypt || !os) {
        *plain = os ? octstr_duplicate(os) : nullptr;
        return false;
    }
    if (octstr_len(os) == 0) {
        log_info("copy err!!");
        return false;
    }
    return true;
}

} // namespace

int _vyk_pto_pkcs5_padding(octstr *os)
{
    return pkcs5_padding(os, AES_BLOCK_BYTES);
}

int _vyk_pto_pkcs5_rmpadding(octstr *os)
{
    return pkcs5_rmpadding(os);
}

void vyk_pto_s_key_iv_init()
{
    if (!s_fp)
        return;
    octstr_destroy(s_fp->s_key_code);
    s_fp->s_key_code = _auth_get_binary_config("remote.skey");
    if (!s_fp->s_key_code) {
        log_error("Lost remote.skey config!");
        s_fp->encrypt = 0;
        s_fp->s_key_ok = 0;
        return;
    }
    // A key that arrives later (the key exchange) brings the configured
    // switch back: the cipher is off only while there is no key.
    int enc = 1;
    if (config_manager_get_value_bool(conf_key("vyk.remote.enc"), &enc) < 0)
        enc = 1;
    s_fp->encrypt = enc ? 1 : 0;
    // A key of another length is not the session key: refuse to encrypt
    // rather than send in plain or with a key made up from part of it.
    if (aes_key_check(s_fp->s_key_code, "remote.skey") != 0) {
        s_fp->s_key_ok = 0;
        memset(s_fp->s_key, 0, sizeof s_fp->s_key);
        return;
    }
    memcpy(s_fp->s_key, s_fp->s_key_code->data, AES_KEY_BYTES);
    s_fp->s_key_ok = 1;

    octstr *iv = _auth_get_binary_config("remote.s_iv");
    if (!iv) {
        log_error("Lost remote.s_iv config!");
        return;
    }
    if (aes_key_check(iv, "remote.s_iv") != 0) {
        s_fp->s_iv_ok = 0;
    } else {
        memset(s_fp->s_iv, 0, sizeof s_fp->s_iv);
        memset(s_fp->saved_s_iv, 0, sizeof s_fp->saved_s_iv);
        memcpy(s_fp->s_iv, iv->data, AES_BLOCK_BYTES);
        memcpy(s_fp->saved_s_iv, iv->data, AES_BLOCK_BYTES);
        s_fp->s_iv_ok = 1;
    }
    octstr_destroy(iv);
}

int vyk_pto_init()
{
    if (!s_fp) {
        s_fp = static_cast<vyk_pto_private *>(sysbuf_getz(sizeof(vyk_pto_private)));
        if (!s_fp)
            return -1;
        // The vector is all zero until one is loaded, and usable as such.
        s_fp->s_iv_ok = 1;
    }
    s_fp->key_len = 128;
    s_fp->encrypt = 1;
    int enc = 0;
    // The getter gives the boolean itself, or -1 when the key is missing.
    if (config_manager_get_value_bool(conf_key("vyk.remote.enc"), &enc) >= 0)
        s_fp->encrypt = enc ? 1 : 0;
    log_info("aes128 cbc encrypt is %s", s_fp->encrypt ? "enable" : "disable");
    vyk_pto_s_key_iv_init();

    if (!s_fp->inspec_cfg_hl)
        s_fp->inspec_cfg_hl = hashlist_create();
    if (!s_fp->req_ctrl_hl)
        s_fp->req_ctrl_hl = hashlist_create();
    if (!s_fp->inspec_cfg_hl || !s_fp->req_ctrl_hl)
        return -1;
    vyk_pto_req_init();
    return 0;
}

int vyk_pto_is_encrypt()
{
    return s_fp ? s_fp->encrypt : 0;
}

octstr *vyk_pto_encrypt_cbc(octstr *os, int mode)
{
    octstr *plain;
    if (!needs_cipher(os, &plain))
        return plain;
    if (!s_fp->s_key_ok || !s_fp->s_iv_ok) {
        log_error("vyk remote session key or iv unusable, %s refused!",
                  mode ? "encrypt" : "decrypt");
        return nullptr;
    }
    // Every message starts from the session vector.
    memcpy(s_fp->s_iv, s_fp->saved_s_iv, sizeof s_fp->s_iv);
    return cbc_body(os, mode, s_fp->s_key, s_fp->s_iv);
}

octstr *vyk_pto_encrypt_cbc_with_rootkey(octstr *os, int mode)
{
    octstr *plain;
    if (!needs_cipher(os, &plain))
        return plain;
    octstr *key = _auth_get_binary_config("remote.rootKey");
    if (!key) {
        log_error("Lost remote.rootKey config!");
        return nullptr;
    }
    octstr *iv = _auth_get_binary_config("remote.iv");
    if (!iv) {
        log_error("Lost remote.iv config!");
        octstr_destroy(key);
        return nullptr;
    }
    octstr *out = nullptr;
    if (aes_key_check(key, "remote.rootKey") == 0 && aes_key_check(iv, "remote.iv") == 0) {
        uint8_t k[AES_KEY_BYTES];
        uint8_t v[AES_BLOCK_BYTES];
        memcpy(k, key->data, sizeof k);
        memcpy(v, iv->data, sizeof v);
        out = cbc_body(os, mode, k, v);
        memset(k, 0, sizeof k);
    }
    if (key->data)
        memset(key->data, 0, octstr_len(key));
    octstr_destroy(key);
    octstr_destroy(iv);
    return out;
}

int vyk_pto_set_msg_header_phone_number(jt808_msg *msg)
{
    if (!msg)
        return -1;
    octstr *imsi = config_manager_get_value(conf_key("modem.imsi"));
    if (!imsi) {
        log_error("Failed to get phone number!");
        return -1;
    }
    // The last 12 digits, packed two to a byte; a shorter value is
    // right-aligned behind zeros.
    char digits[13];
    memset(digits, '0', 12);
    digits[12] = 0;
    int len = octstr_len(imsi);
    int take = len < 12 ? len : 12;
    // an empty value has no data at all
    if (take > 0)
        memcpy(digits + 12 - take, imsi->data + len - take, static_cast<size_t>(take));
    octstr_destroy(imsi);
    octstr *bcd = octstr_str_create(digits);
    int rc = octstr_hex_to_binary(bcd);
    if (rc != 0 || octstr_len(bcd) != 6) {
        log_error("Failed to get phone number!");
        octstr_destroy(bcd);
        return -1;
    }
    memcpy(msg->header.number, bcd->data, 6);
    octstr_destroy(bcd);
    return 0;
}

int vyk_pto_general_resp(jt808_msg *out, const jt808_msg *req, uint8_t result)
{
    if (!out || !req)
        return -1;
    uint8_t b[JT808_GENERAL_RESP_LEN] = {
        uint8_t(req->header.seq >> 8), uint8_t(req->header.seq),
        uint8_t(req->header.id >> 8),  uint8_t(req->header.id),
        result,
    };
    octstr *body = octstr_create(b, sizeof b);
    if (!body)
        return -1;
    octstr_destroy(out->body);
    out->body = body;
    out->header.id = MSG_ID_RESP;
    out->header.prop.multi = 0;
    return 0;
}

int vyk_pto_parse_usual_resp(const jt808_msg *resp, uint16_t *seq, uint16_t *id, uint8_t *result)
{
    if (!resp || octstr_len(resp->body) < JT808_GENERAL_RESP_LEN)
        return -1;
    const uint8_t *b = resp->body->data;
    if (seq)
        *seq = uint16_t(b[0] << 8 | b[1]);
    if (id)
        *id = uint16_t(b[2] << 8 | b[3]);
    if (result)
        *result = b[4];
    return 0;
}

int vyk_pto_req_dispatch(vyk_pto_req_func func, jt808_msg *req, jt808_msg *out)
{
    if (!req || !out)
        return 0;
    int result;
    if (!func) {
        log_error("invalid req id ##%x##", req->header.id);
        octstr_dump(req->body);
        result = 2;
    } else {
        result = func(req, out);
    }
    if (result < 0)
        return 0;
    if (result > 0)
        return vyk_pto_general_resp(out, req, uint8_t(result)) == 0 ? 1 : 0;
    // The handler's own reply is an ordinary frame.
    out->header.prop.multi = 0;
    return 1;
}

octstr *vyk_pto_req_reply(vyk_pto_req_func func, jt808_msg *req, jt808_msg *out)
{
    if (!vyk_pto_req_dispatch(func, req, out))
        return nullptr;
    octstr *frame = jt808_msg_pack(out);
    if (!frame)
        log_info("jt808 pack err!");
    return frame;
}
