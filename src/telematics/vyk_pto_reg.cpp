// Registration and authentication bodies of the platform link.
#include "telematics/vyk_pto_reg.h"

#include <cstring>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "telematics/vyk_pto.h"

// Builds the bodies that register and authenticate the terminal, and checks the platform's
// answers. The registration body is put together from configuration values at fixed offsets, with
// the plate or the VIN behind them. Its answer is decrypted with the root key, and the credential
// in it is stored as vyk.remote.credential. The authentication body is that stored credential, so
// one must be in the configuration before it can be built. Both bodies are returned unencrypted
// and belong to the caller.
void vyk_pto_put_text(uint8_t *dst, int width, const char *key)
{
    octstr *v = config_manager_get_value(octstr_imm(key));
    if (!v)
        return;
    int n = octstr_len(v);
    if (n > 0)
        memcpy(dst, v->data, n < width ? n : width);
    octstr_destroy(v);
}

namespace {

// Writes the low 16 bits, high byte first: 330 becomes 0x01 0x4A. An absent key leaves dst as the
// caller zeroed it.
void put_u16_key(uint8_t *dst, const char *key)
{
    int v = 0;
    if (config_manager_get_value_int(octstr_imm(key), &v) < 0)
        return;
    dst[0] = uint8_t(v >> 8);
    dst[1] = uint8_t(v);
}

} // namespace

// The offsets follow from the widths, 2 + 2 + 5 + 20 + 7 + 1 = 37, so a changed width moves every
// later field and VYK_REG_BODY_FIXED with it.
octstr *vyk_pto_req_reg()
{
    uint8_t fixed[VYK_REG_BODY_FIXED] = {0};
    put_u16_key(fixed + 0, "province");
    put_u16_key(fixed + 2, "city");
    vyk_pto_put_text(fixed + 4, 5, "mfrs");
    vyk_pto_put_text(fixed + 9, 20, "productmodel");
    vyk_pto_put_text(fixed + 29, 7, "sn");
    vyk_pto_put_text(fixed + 36, 1, "platecolor");
    octstr *body = octstr_create(fixed, sizeof fixed);
    if (!body)
        return nullptr;
    octstr *tail = config_manager_get_value(octstr_imm(fixed[36] ? "plate" : "vin"));
    if (tail) {
        // The body must fit one frame after the root-key cipher's padding.
        int room = JT808_BODY_MAX - 16 - VYK_REG_BODY_FIXED;
        int n = octstr_len(tail);
        octstr_append_data(body, tail->data, n < room ? n : room);
        octstr_destroy(tail);
    }
    return body;
}

// Bytes from 0x80 up pass, so text in a multi-byte encoding is accepted.
int vyk_pto_credential_valid(const uint8_t *p, int len)
{
    if (len < 1 || len > VYK_CREDENTIAL_MAX)
        return 0;
    for (int i = 0; i < len; i++)
        if (p[i] < 0x20 || p[i] == 0x7F)
            return 0;
    return 1;
}

int vyk_pto_resp_reg(const jt808_msg *out, const jt808_msg *resp)
{
    if (!out || !resp || !resp->body)
        return -1;
    octstr *plain = vyk_pto_encrypt_cbc_with_rootkey(resp->body, 0);
    // Serial (2 bytes) and result (1 byte) must be there; the credential is whatever follows them.
    if (!plain || octstr_len(plain) < 3) {
        log_error("register response of %d bytes refused!", plain ? octstr_len(plain) : -1);
        octstr_destroy(plain);
        return -1;
    }
    // The body carries the credential: nothing of it goes to the log.
    log_debug("register response: ");
    const uint8_t *b = plain->data;
    uint16_t seq = uint16_t(b[0] << 8 | b[1]);
    // A differing serial is logged but does not refuse the response.
    if (seq != out->header.seq)
        log_warning("Register request seq is different from register respone seq!");
    if (b[2] != 0) {
        log_error("reqistr failed, errno is ##%d##!", b[2]);
        octstr_destroy(plain);
        return -1;
    }
    int n = octstr_len(plain) - 3;
    if (n == 0) {
        log_error("reqistr failed, auth key is null!");
        octstr_destroy(plain);
        return -1;
    }
    if (!vyk_pto_credential_valid(b + 3, n)) {
        log_error("reqistr failed, auth key of %d bytes cannot be kept!", n);
        memset(plain->data, 0, octstr_len(plain));
        octstr_destroy(plain);
        return -1;
    }
    octstr *cred = octstr_create(b + 3, n);
    // cred holds its own copy by now, so the decrypted body is wiped before its memory is
    // released.
    memset(plain->data, 0, octstr_len(plain));
    octstr_destroy(plain);
    int rc = config_manager_set_value(octstr_imm("vyk.remote.credential"), cred);
    octstr_destroy(cred);
    if (rc < 0) {
        log_error("Failed to save vyk.remote.credential config!");
        return -1;
    }
    return 0;
}

octstr *vyk_pto_req_auth()
{
    octstr *cred = config_manager_get_value(octstr_imm("vyk.remote.credential"));
    if (!cred)
        log_error("Lost  vyk.remote.credential config!");
    return cred;
}

// The length must be exactly 5 here, although the parser itself also accepts a longer body.
int vyk_pto_remote_common_resp(const jt808_msg *resp, const jt808_msg *out)
{
    uint16_t seq, id;
    uint8_t result;
    if (!resp || !out || resp->header.id != MSG_ID_REMOTE_USUAL_RESP ||
        octstr_len(resp->body) != JT808_GENERAL_RESP_LEN ||
        vyk_pto_parse_usual_resp(resp, &seq, &id, &result) != 0 || id != out->header.id) {
        log_error("resp check err !");
        return -1;
    }
    if (result != 0) {
        log_error("auth failed, errno is ##%d##!", result);
        return -1;
    }
    return 0;
}
