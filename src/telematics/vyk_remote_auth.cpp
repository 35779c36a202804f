// The four-phase key exchange of the platform link (states 6 to 9). Every
// value is kept in the configuration as hex text; none is ever logged.
#include <unistd.h>
#include <cstring>

#include "base/aes.h"
#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "telematics/proc_vyk_remote.h"

namespace {

#define ZR_BLOCK 16

// Clears and frees a string that held key material.
void wipe(octstr *os)
{
    if (os && os->data)
        memset(os->data, 0, octstr_len(os));
    octstr_destroy(os);
}

// A 16-byte value of the configuration into out; 0, or -1 with the
// missing-key line.
int get_key(const char *name, uint8_t *out, const char *lost_line)
{
    octstr *v = _auth_get_binary_config(name);
    if (!v) {
        log_error("%s", lost_line);
        return -1;
    }
    int rc = aes_key_check(v, name);
    if (rc == 0)
        memcpy(out, v->data, ZR_BLOCK);
    wipe(v);
    return rc;
}

// The IMSI block: the text of modem.imsi with PKCS#7 padding, first 16 bytes.
int imsi_block(uint8_t *out, const char *lost_line)
{
    octstr *imsi = config_manager_get_value(octstr_imm("modem.imsi"));
    if (!imsi) {
        log_error("%s", lost_line);
        return -1;
    }
    pkcs5_padding(imsi, ZR_BLOCK);
    memcpy(out, imsi->data, ZR_BLOCK);
    octstr_destroy(imsi);
    return 0;
}

// Sends body as a 0x0FB0 without the session cipher and without a kept
// copy: 0 sent, -1 send failed, -2 pack failed.
int send_uplink(proc_vyk_remote *fr, const uint8_t *body, int len)
{
    octstr *b = octstr_create(body, len);
    if (!b)
        return -2;
    octstr *frame;
    {
        lock_guard_t g(fr->lock);
        octstr_destroy(fr->msg.body);
        fr->msg.body = b;
        fr->msg.header.id = MSG_ID_REMOTE_AUTH_UPLINK;
        fr->msg.header.prop = jt808_prop{};
        frame = jt808_msg_pack(&fr->msg);
    }
    if (!frame)
        return -2;
    int rc = _proc_remote_send(fr, frame, 0);
    octstr_destroy(frame);
    return rc < 0 ? -1 : 0;
}

// The common checks of a downlink: id and exact length (0 when any
// length from 2 is good). The body, or null.
const uint8_t *downlink(jt808_msg *msg, int len)
{
    if (msg->header.id != MSG_ID_REMOTE_AUTH_DOWNLINK) {
        log_error("downlink msg id err #%x#", msg->header.id);
        return nullptr;
    }
    int n = octstr_len(msg->body);
    if (len ? n != len : n < 2) {
        // The body is key material: its length only.
        log_error("msg length not valid");
        log_error("downlink body of %d bytes", n);
        return nullptr;
    }
    return msg->body->data;
}

void next_phase(proc_vyk_remote *fr, state st)
{
    proc_vyk_remote_set_state(fr, st);
    proc_vyk_remote_notify(fr, REMOTE_STATUS_AUTH_ING);
}

void finish(proc_vyk_remote *fr, jt808_msg *msg, bool ok, state next)
{
    jt808_msg_destroy(msg);
    if (ok)
        next_phase(fr, next);
    else
        proc_vyk_remote_sm_auth_restart(fr);
}

} // namespace

void proc_vyk_remote_sm_Auth_Ask_uplink_prep(proc_vyk_remote *fr)
{
    log_debug("--AUTH PROCESS BEGIN--");
    uint8_t imsi[ZR_BLOCK], root[ZR_BLOCK];
    if (imsi_block(imsi, "Lost modem.imsi config!") != 0 ||
        get_key("remote.rootKey", root, "Lost remote.rootKey config!") != 0) {
        log_error("proc[%s]: get auth1 code failed!", octstr_get_cstr(fr->name));
        return;
    }
    uint8_t body[1 + ZR_BLOCK];
    body[0] = 1;
    int rc = aes_ecb_encrypt(imsi, root, body + 1);
    memset(root, 0, sizeof root);
    if (rc != 0) {
        log_error("imisi_c aes_ecb_encrypt Failed!");
        log_error("proc[%s]: get auth1 code failed!", octstr_get_cstr(fr->name));
        return;
    }
    rc = send_uplink(fr, body, sizeof body);
    if (rc == -1)
        log_error("phase 1 auth msg send failed!");
    else if (rc == -2)
        log_debug("phase 1 msg is empty!");
}

void proc_vyk_remote_sm_Auth_Ask_downlink_resp(proc_vyk_remote *fr, jt808_msg *msg)
{
    sys_timer_stop(fr->tm);
    const uint8_t *b = downlink(msg, 81);
    bool ok = false;
    uint8_t root[ZR_BLOCK], akey[ZR_BLOCK], a_iv[ZR_BLOCK];
    if (b) {
        if (b[0] != 1) {
            log_error("process id error #%d#", b[0]);
        } else if (get_key("remote.rootKey", root, "Lost remote.rootKey config!") == 0) {
            if (aes_ecb_decrypt(b + 1, root, akey) != 0) {
                log_error("AKey_c decrypt failed!! ");
            } else if (_auth_set_binary_config("remote.akey", akey, ZR_BLOCK) < 0 ||
                       aes_ecb_decrypt(b + 33, root, a_iv) != 0) {
                log_error("AIv_c decrypt failed!! ");
            } else {
                _auth_set_binary_config("remote.a_iv", a_iv, ZR_BLOCK);
                _auth_set_binary_config("remote.rand1", b + 65, ZR_BLOCK);
                ok = true;
            }
        }
    }
    memset(root, 0, sizeof root);
    memset(akey, 0, sizeof akey);
    memset(a_iv, 0, sizeof a_iv);
    finish(fr, msg, ok, STATE_AUTH_ZR_GET_KEY2);
}

void proc_vyk_remote_sm_ZrGetKey_uplink_prep(proc_vyk_remote *fr)
{
    uint8_t rand1[ZR_BLOCK], akey[ZR_BLOCK];
    if (get_key("remote.rand1", rand1, "Lost remote.rand1 config!") != 0 ||
        get_key("remote.akey", akey, "Lost remote.akey config!") != 0)
        return;
    uint8_t body[1 + 2 * ZR_BLOCK + ZR_BLOCK];
    body[0] = 2;
    uint8_t padblk[ZR_BLOCK];
    memset(padblk, ZR_BLOCK, sizeof padblk);
    int ok = aes_ecb_encrypt(rand1, akey, body + 1) == 0 &&
             aes_ecb_encrypt(padblk, akey, body + 1 + ZR_BLOCK) == 0;
    memset(akey, 0, sizeof akey);
    if (!ok) {
        log_error("rand1 encrypt failed!!");
        return;
    }
    uint8_t *rand2 = body + 1 + 2 * ZR_BLOCK;
    if (hmac_rand_code(ZR_BLOCK, rand2) != 0) {
        log_error("rand2 create failed!");
        return;
    }
    // Stored once handed to the send, whatever the send does.
    int rc = send_uplink(fr, body, sizeof body);
    if (rc == -2) {
        log_error("phase 3 msg is empty");
        return;
    }
    _auth_set_binary_config("remote.rand2", rand2, ZR_BLOCK);
    if (rc < 0)
        log_error("phase 3 auth msg send failed!");
}

void proc_vyk_remote_sm_ZrGetKey_downlink_resp(proc_vyk_remote *fr, jt808_msg *msg)
{
    sys_timer_stop(fr->tm);
    bool ok = false;
    uint8_t akey[ZR_BLOCK], got[ZR_BLOCK], want[ZR_BLOCK];
    const uint8_t *b = nullptr;
    if (get_key("remote.akey", akey, "Lost remote.akey config!") == 0 &&
        (b = downlink(msg, 34)) != nullptr) {
        if (b[0] != 2) {
            log_error("notice downlink Auth ID not 2 \n");
        } else if (b[1] != 0) {
            log_error("Rand1(C) auth Failed,not 0 !!! ");
        } else if (aes_ecb_decrypt(b + 2, akey, got) != 0) {
            log_error("rand2 aes_ecb_decrypt failed \n");
        } else if (get_key("remote.rand2", want, "Lost remote.rand2 config!") != 0) {
        } else if (memcmp(got, want, ZR_BLOCK) != 0) {
            log_error("Rand2 auth Failed! ZR upload & TSP download not the same! ");
        } else {
            ok = true;
        }
    }
    memset(akey, 0, sizeof akey);
    finish(fr, msg, ok, STATE_AUTH_ZR_AUTH_TSP3);
}

void proc_vyk_remote_sm_ZrAuthTSP_uplink_prep(proc_vyk_remote *fr)
{
    uint8_t body[2 + ZR_BLOCK];
    body[0] = 3;
    body[1] = 0;
    if (hmac_rand_code(ZR_BLOCK, body + 2) != 0) {
        log_error("Rand3 create failed! \n");
        return;
    }
    int rc = send_uplink(fr, body, sizeof body);
    if (rc == -2) {
        log_debug("phase 5 msg is empty!");
        return;
    }
    if (rc != 0) {
        log_debug("phase 5 auth msg send failed!");
        return;
    }
    _auth_set_binary_config("remote.rand3", body + 2, ZR_BLOCK);
}

void proc_vyk_remote_sm_ZrAuthTSP_downlink_resp(proc_vyk_remote *fr, jt808_msg *msg)
{
    sys_timer_stop(fr->tm);
    bool ok = false;
    uint8_t akey[ZR_BLOCK], root[ZR_BLOCK], skey[ZR_BLOCK], s_iv[ZR_BLOCK], got[ZR_BLOCK],
        want[ZR_BLOCK];
    const uint8_t *b = nullptr;
    if (get_key("remote.akey", akey, "Lost remote.akey config!") == 0 &&
        get_key("remote.rootKey", root, "Lost remote.rootKey config!") == 0 &&
        (b = downlink(msg, 97)) != nullptr) {
        if (b[0] != 3) {
            log_error("Auth ID is not 3 !!");
        } else if (aes_ecb_decrypt(b + 1, akey, skey) != 0) {
            log_error("aes_ecb_decrypt skey Failed!! \n");
        } else if (aes_ecb_decrypt(b + 33, root, s_iv) != 0) {
            log_error("aes_ecb_decrypt s_iv Failed!! \n");
        } else if (aes_ecb_decrypt(b + 65, skey, got) != 0) {
            log_error("aes_ecb_decrypt rand3 Failed!!! ");
        } else if (get_key("remote.rand3", want, "Lost remote.rand3 config!") != 0) {
        } else if (memcmp(got, want, ZR_BLOCK) != 0) {
            log_error("Rand3 auth Failed! ZR upload & TSP download not the same! ");
        } else {
            ok = _auth_set_binary_config("remote.skey", skey, ZR_BLOCK) >= 0 &&
                 _auth_set_binary_config("remote.s_iv", s_iv, ZR_BLOCK) >= 0;
            if (ok)
                vyk_pto_s_key_iv_init();
        }
    }
    memset(akey, 0, sizeof akey);
    memset(root, 0, sizeof root);
    memset(skey, 0, sizeof skey);
    memset(s_iv, 0, sizeof s_iv);
    finish(fr, msg, ok, STATE_AUTH_ZR_AUTH_SESSION4);
}

void proc_vyk_remote_sm_TerminalAuth_uplink_prep(proc_vyk_remote *fr)
{
    uint8_t skey[ZR_BLOCK], imsi[ZR_BLOCK];
    if (get_key("remote.skey", skey, "Lost remote.skey config!") != 0 ||
        imsi_block(imsi, "Lost modem.imsi config! \n") != 0)
        return;
    uint8_t body[2 + ZR_BLOCK];
    body[0] = 4;
    body[1] = 0;
    int rc = aes_ecb_encrypt(imsi, skey, body + 2);
    memset(skey, 0, sizeof skey);
    if (rc != 0) {
        log_error("imsi encrypt failed!!");
        return;
    }
    rc = send_uplink(fr, body, sizeof body);
    if (rc == -1 && fr->st == STATE_AUTH_ZR_AUTH_SESSION4)
        sys_timer_start(fr->tm, 7000);
    else if (rc == -2)
        proc_vyk_remote_set_state(fr, STATE_AUTH_ZR_AUTH1);
}

void proc_vyk_remote_sm_TerminalAuth_downlink_resp(proc_vyk_remote *fr, jt808_msg *msg)
{
    sys_timer_stop(fr->tm);
    const uint8_t *b = downlink(msg, 0);
    if (!b) {
        jt808_msg_destroy(msg);
        proc_vyk_remote_sm_auth_restart(fr);
        return;
    }
    int id = b[0], result = b[1];
    jt808_msg_destroy(msg);
    if (id != 4) {
        log_debug("Auth ID is not 4!");
        proc_vyk_remote_sm_auth_restart(fr);
        return;
    }
    if (result == 0) {
        log_debug("ZR auth success!");
        proc_vyk_remote_set_state(fr, STATE_AUTH);
        return;
    }
    log_error("ZR auth Failed!  recv from TSP, Result = %d\n", result);
    proc_vyk_remote_sm_auth_restart(fr);
}

unsigned (*vyk_remote_auth_pause)(unsigned seconds) = sleep;

void proc_vyk_remote_sm_auth_restart(proc_vyk_remote *fr)
{
    log_debug("Waiting for server response time out. Return to phase 1.");
    // The pause blocks the loop: the watchdog is fed through it.
    for (int i = 0; i < 3; i++) {
        proc_tick_inc(fr);
        vyk_remote_auth_pause(1);
    }
    proc_tick_inc(fr);
    proc_vyk_remote_set_state(fr, STATE_CONNECT);
}
