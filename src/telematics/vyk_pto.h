#pragma once
// The platform protocol layer's body ciphers (AES-128-CBC with the session
// key or the root key), the general responses and the rule that turns a
// request handler's result into a reply.
#include <cstdint>

#include "telematics/jt808_prot.h"

struct octstr;
struct hashlist;
struct config_array;

// The protocol layer's state, one per process (s_fp), from vyk_pto_init.
struct vyk_pto_private {
    octstr *s_key_code;   // session key bytes
    int key_len;          // AES key length in bits, 128
    int encrypt;          // body cipher switch: 1 on, 0 off
    int s_key_ok;         // the session key is exactly 16 bytes
    int s_iv_ok;          // the session vector is usable (absent keeps the old one)
    uint8_t s_key[16];    // the session key (libcrypto makes its schedules per call)
    uint8_t s_iv[17];       // working vector, reloaded before each use
    uint8_t saved_s_iv[17]; // the session vector
    hashlist *inspec_cfg_hl; // setters of the platform settings
    hashlist *req_ctrl_hl;   // setters of the vehicle control requests
    config_array *ins_conf;  // the parsed platform settings file
};

extern vyk_pto_private *s_fp;

// Creates the state once (later calls reuse it): cipher switch from
// `vyk.remote.enc` (default on), session key and vector. 0 or -1.
int vyk_pto_init();
int vyk_pto_is_encrypt();

// (Re)loads the session key `remote.skey` and vector `remote.s_iv`. An
// absent key switches the cipher off; a key or vector that is present but
// not 16 bytes makes the session cipher refuse until a good one is loaded.
void vyk_pto_s_key_iv_init();

// Session cipher: mode 1 encrypts (with padding), 0 decrypts (and removes
// it). New string, or null. With the switch off a copy comes back as is.
octstr *vyk_pto_encrypt_cbc(octstr *os, int mode);
// The same with `remote.rootKey` and `remote.iv`, read on every call.
octstr *vyk_pto_encrypt_cbc_with_rootkey(octstr *os, int mode);

// PKCS#7 padding to 16 bytes and its removal; 0 or -1.
int _vyk_pto_pkcs5_padding(octstr *os);
int _vyk_pto_pkcs5_rmpadding(octstr *os);

// The terminal number from the last 12 digits of `modem.imsi`; 0 or -1.
int vyk_pto_set_msg_header_phone_number(jt808_msg *msg);

// General responses (0x0001 and 0x8001): reply serial, reply id, result.
#define JT808_GENERAL_RESP_LEN 5
// Makes `out` a terminal general response 0x0001 to `req`; 0 or -1.
int vyk_pto_general_resp(jt808_msg *out, const jt808_msg *req, uint8_t result);
// Reads the body of a platform general response 0x8001; 0, or -1 when the
// body is shorter than 5 bytes.
int vyk_pto_parse_usual_resp(const jt808_msg *resp, uint16_t *seq, uint16_t *id, uint8_t *result);

// A platform request handler: > 0 answer with a 0x0001 of that result, 0 the
// reply is in `out`, < 0 send nothing.
typedef int (*vyk_pto_req_func)(jt808_msg *req, jt808_msg *out);

// Calls the handler (null: no handler for this id, answered with result 2)
// and applies its result to `out`. 1 when `out` holds a reply to pack and
// send, 0 when nothing is to be sent.
int vyk_pto_req_dispatch(vyk_pto_req_func func, jt808_msg *req, jt808_msg *out);
// vyk_pto_req_dispatch, then the packed reply frame (new string), or null
// when nothing is to be sent or packing failed. Call it with the lock that
// guards `out` held.
octstr *vyk_pto_req_reply(vyk_pto_req_func func, jt808_msg *req, jt808_msg *out);
