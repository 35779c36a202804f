#pragma once
// The link's registration 0x0100 and authentication 0x0102 bodies, and the
// checks of their answers.
#include <cstdint>

#include "telematics/jt808_prot.h"

struct octstr;

#define VYK_REG_BODY_FIXED 37   // province .. plate colour
#define VYK_CREDENTIAL_MAX 255  // what the configuration keeps as text

// The plain registration body from the configuration (new string), or null.
octstr *vyk_pto_req_reg();
// Decrypts and checks a registration response 0x8100 to `out` (the link's
// outgoing message) and stores the credential; 0 or -1.
int vyk_pto_resp_reg(const jt808_msg *out, const jt808_msg *resp);
// The authentication body: the credential as stored (new string), or null.
octstr *vyk_pto_req_auth();
// A 0x8001 answering `out`'s id with result 0: 0; otherwise -1.
int vyk_pto_remote_common_resp(const jt808_msg *resp, const jt808_msg *out);
// 1 when the credential can be kept as configuration text: 1..255 bytes,
// none of them a control byte.
int vyk_pto_credential_valid(const uint8_t *p, int len);
// The value of key cut or zero-padded to width bytes at dst (left as it is
// when the key is absent): a longer value would shift every later field.
void vyk_pto_put_text(uint8_t *dst, int width, const char *key);
