// The phone app's authentication: appAuth hands the session key to an app
// that knows the root key and the VIN, zrAuth proves the app holds it and
// issues a token, and every later request carries uid and token with its
// parameters encrypted under the session key.
#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/aes.h"
#include "base/config_manager.h"
#include "base/list.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "local/http_server/http_server.h"

// Turns request bodies into structs and results into answer text, and keeps the list of logged-in
// users. The exchanges are linked by a challenge: rest_AppAuth_create stores it under
// `local.rand`, rest_ZrAuth_parse compares the app's decrypted reply with it, and
// rest_ZrAuth_create spends it and makes the token. That last step takes the uid from zr_auth, so
// the result of rest_ZrAuth_parse must be stored there first. Later bodies go through
// get_common_req_data, and user_list_check tells whether their uid and token belong to a listed
// user.
APP_AUTH app_auth;
ZR_AUTH zr_auth;

namespace {

const int users_max = 4;
// A token is 16 raw bytes, which padding extends to 32 and hex doubles to 64 characters.
const int token_text_max = 64;

// A 16-byte key or vector from configuration, or null.
octstr *get_key16(const char *name)
{
    octstr *k = _auth_get_binary_config(name);
    if (!k)
        return nullptr;
    // Callers copy or encrypt a fixed 16 bytes from the result without looking at its length, so a
    // value of another size has to be refused here. The caller destroys the returned string.
    if (octstr_len(k) != AES_KEY_BYTES) {
        octstr_destroy(k);
        return nullptr;
    }
    return k;
}

// in padded and encrypted under key and iv (names of configuration keys),
// as lower-case hex; null when a key is missing or encryption fails.
octstr *encrypt_hex(const void *in, int len, const char *key_name, const char *iv_name)
{
    octstr *key = get_key16(key_name);
    octstr *iv = get_key16(iv_name);
    octstr *out = nullptr;
    if (key && iv) {
        octstr *buf = octstr_create(in, len);
        // The cipher works on a local copy of the vector, so the configured value's own buffer is
        // not handed to it.
        uint8_t ivb[AES_BLOCK_BYTES];
        memcpy(ivb, octstr_get_cstr(iv), sizeof ivb);
        // Padding must come first because it lengthens buf, and the && makes sure the new length
        // is the one encrypted. PKCS padding adds 1 to 16 bytes, so 16 bytes of input become 32
        // and the text returned is 64 digits. Encryption is done in place.
        if (pkcs5_padding(buf, AES_BLOCK_BYTES) == 0 &&
            aes_cbc_encrypt(reinterpret_cast<const uint8_t *>(octstr_get_cstr(buf)), octstr_len(buf),
                            reinterpret_cast<const uint8_t *>(octstr_get_cstr(key)), ivb,
                            reinterpret_cast<uint8_t *>(buf->data)) == 0) {
            octstr_binary_to_hex(buf, 0);
            out = buf;
        } else {
            octstr_destroy(buf);
        }
    }
    octstr_destroy(key);
    octstr_destroy(iv);
    return out;
}

// The bytes decrypted under key and iv with the padding removed; null on
// any failure.
octstr *decrypt_bytes(const octstr *in, const char *key_name, const char *iv_name)
{
    // CBC output is a whole number of 16-byte blocks and padding makes it at least one, so an
    // empty or ragged length cannot be valid and no key is fetched for it.
    if (octstr_len(in) == 0 || octstr_len(in) % AES_BLOCK_BYTES != 0)
        return nullptr;
    octstr *key = get_key16(key_name);
    octstr *iv = get_key16(iv_name);
    octstr *out = nullptr;
    if (key && iv) {
        // Decryption overwrites its buffer, so it runs on a copy and the caller's input stays as
        // it was.
        octstr *buf = octstr_duplicate(in);
        uint8_t ivb[AES_BLOCK_BYTES];
        memcpy(ivb, octstr_get_cstr(iv), sizeof ivb);
        if (aes_cbc_decrypt(reinterpret_cast<const uint8_t *>(octstr_get_cstr(buf)), octstr_len(buf),
                            reinterpret_cast<const uint8_t *>(octstr_get_cstr(key)), ivb,
                            reinterpret_cast<uint8_t *>(buf->data)) == 0 &&
            pkcs5_rmpadding(buf) == 0) {
            out = buf;
        } else {
            octstr_destroy(buf);
        }
    }
    octstr_destroy(key);
    octstr_destroy(iv);
    return out;
}

// Looks at exactly n characters and does not stop at a terminator, so the caller must have checked
// the length before.
bool is_hex(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The first 32 bytes of a value of at least 64 hex digits; null otherwise.
octstr *hex32(const char *text)
{
    size_t n = strlen(text);
    // 64 digits are two AES blocks, the size of any 16 to 31 byte value after padding. Digits
    // beyond the 64th are ignored, not rejected.
    if (n < 64 || !is_hex(text, 64))
        return nullptr;
    octstr *b = octstr_create(text, 64);
    if (octstr_hex_to_binary(b) != 0) {
        octstr_destroy(b);
        return nullptr;
    }
    return b;
}

// A member of the wrong type is treated like a missing one: with string false, "uid":"7" gives
// null. The pointer belongs to root and is dead once root is deleted.
const cJSON *member(const cJSON *root, const char *name, bool string)
{
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, name);
    if (!m)
        return nullptr;
    if (string ? !cJSON_IsString(m) : !cJSON_IsNumber(m))
        return nullptr;
    return m;
}

// cJSON has already cut the number to an int: 7.9 reads as 7, and 3000000000 is held at the
// largest int. The control parameters are stricter, see read_pair.
int to_int(const cJSON *m)
{
    return m->valueint;
}

// A failed save is only logged; the caller carries on and is not told.
void set_key(const char *key, const octstr *value)
{
    if (config_manager_set_value(octstr_imm(key), value) != 0)
        log_error("save [%s] failed", key);
}

octstr *get_text(const char *key)
{
    return config_manager_get_value(octstr_imm(key));
}

// Takes over root and deletes it even when printing fails, in which case the result is null. The
// text is separate memory that the caller frees.
char *print_free(cJSON *root)
{
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

// Lowest byte first whatever the processor's byte order: 0x01020304 is written as 04 03 02 01.
void put_le32(uint8_t *b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// {type, state} from two integer members.
int read_pair(const cJSON *data, const char *tname, const char *sname, int *type, int *state)
{
    if (!data)
        return -1;
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(data, tname);
    if (!t) {
        log_debug("this json have not attr type .... \n");
        return -1;
    }
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(data, sname);
    if (!s) {
        log_debug("this json have not attr state .... \n");
        return -1;
    }
    // Comparing the double with the int rejects fractions and values outside the int range: 1.5
    // has valueint 1, and 3000000000 is clamped, so neither is equal. The outputs are written only
    // after both members pass, so on -1 the caller's variables are unchanged.
    if (!cJSON_IsNumber(t) || !cJSON_IsNumber(s) || t->valuedouble != t->valueint ||
        s->valuedouble != s->valueint)
        return -1;
    *type = t->valueint;
    *state = s->valueint;
    return 0;
}

}  // namespace

// ------------------------------------------------------------ appAuth, zrAuth

namespace {

// The log lines of one exchange's body.
struct auth_lines {
    const char *unparsable, *no_uid, *no_mode, *no_value, *decrypt_failed;
};

// uid, EncryptMode and the encrypted value (member `value`) of an exchange's
// body, decrypted under key and iv. The result code so far: 102 for a
// missing member; 103 with *plain null when the value does not decrypt.
int read_auth_body(const char *body, const char *value, const auth_lines &l, const char *key,
                   const char *iv, int *uid, int *mode, octstr **plain)
{
    *plain = nullptr;
    cJSON *root = cJSON_Parse(body ? body : "");
    if (!root) {
        log_error("%s", l.unparsable);
        return ARGUMENTS_FEW;
    }
    // The code starts at 102 and moves to 103 once all three members are there; the calling parser
    // raises it to 100 when the decrypted value matches. Members are checked in turn and only the
    // first missing one is logged. What was read before a failure is still stored, so a body
    // without EncryptMode returns 102 with *uid set.
    int res = ARGUMENTS_FEW;
    const cJSON *u = member(root, "uid", false);
    const cJSON *m = member(root, "EncryptMode", false);
    const cJSON *v = member(root, value, true);
    if (!u) {
        log_error("%s", l.no_uid);
    } else {
        *uid = to_int(u);
        if (!m) {
            log_error("%s", l.no_mode);
        } else {
            *mode = to_int(m);
            if (!v) {
                log_error("%s", l.no_value);
            } else {
                res = PERMISSION_DENIED;
                octstr *enc = hex32(v->valuestring);
                *plain = enc ? decrypt_bytes(enc, key, iv) : nullptr;
                octstr_destroy(enc);
                if (!*plain)
                    log_error("%s", l.decrypt_failed);
            }
        }
    }
    // The enc bytes were made from v->valuestring, which lives inside root, so root can go only
    // after that.
    cJSON_Delete(root);
    return res;
}

// Only an app that knows the VIN is kept, and the system file is written
// only when the uid changes: a stranger's requests never rewrite it.
void keep_uid(int uid)
{
    int old = 0;
    // If no uid can be read from the configuration, the test fails and the uid is written.
    if (config_manager_get_value_int(octstr_imm("vyk.app.uid"), &old) == 0 && old == uid)
        return;
    if (config_manager_set_value_int(octstr_imm("vyk.app.uid"), uid) != 0)
        log_error("save [%s] failed", "vyk.app.uid");
}

// The callers pass a field of a zero-initialised struct, so the bytes after the copied ones are
// already 0 and end the string.
void keep_bytes(uint8_t (&field)[32], const octstr *plain)
{
    // at most 31: the field stays a C string for the log
    size_t n = static_cast<size_t>(octstr_len(plain));
    memcpy(field, octstr_get_cstr(plain), n < sizeof field ? n : sizeof field - 1);
}

}  // namespace

APP_AUTH rest_AppAuth_parse(const char *body)
{
    static const auth_lines lines = {"AppAuth parse failed", "APP_AUTH no uid", "APP_AUTH no EncryptMode",
                                     "APP_AUTH body haven't attr VIN(C)", "Failed to decrypt the VIN!"};
    APP_AUTH a{};
    octstr *plain = nullptr;
    a.parse_res = read_auth_body(body, "VINC", lines, "local.rootKey", "local.iv", &a.uid,
                                 &a.EncryptMode, &plain);
    if (!plain)
        return a;
    // The field is filled before the comparison, so it holds what the app sent even when the VIN
    // turns out to be wrong.
    keep_bytes(a.VIN, plain);
    octstr *vin = get_text("vin");
    // A missing or empty local VIN matches nothing, so a box without one answers 103 to every app.
    if (vin && octstr_len(vin) > 0 && octstr_compare(vin, plain) == 0) {
        a.parse_res = OPERATION_SUCCEED;
        keep_uid(a.uid);
    } else {
        log_error("wrong vin, local:");
        octstr_dump(vin);
    }
    octstr_destroy(vin);
    octstr_destroy(plain);
    return a;
}

char *rest_AppAuth_create(int result, int)
{
    cJSON *root = cJSON_CreateObject();
    // On success the app gets the session key and vector, each encrypted under the root key, and
    // the challenge as plain hex. The steps form a chain in which each runs only if those before
    // it worked.
    if (result == OPERATION_SUCCEED) {
        uint8_t challenge[16];
        octstr *skey = get_key16("remote.skey");
        octstr *siv = get_key16("remote.s_iv");
        octstr *skeyc = nullptr, *sivc = nullptr, *rand = nullptr;
        if (!skey || !siv) {
            log_error("AppAuth no session key");
        } else if (hmac_rand_code(16, challenge) != 0) {
            log_error("AppAuth hmac rand create Failed!");
        } else if (!(skeyc = encrypt_hex(octstr_get_cstr(skey), 16, "local.rootKey", "local.iv"))) {
            log_error("AppAuth SKey encrypt Failed!");
        } else if (!(sivc = encrypt_hex(octstr_get_cstr(siv), 16, "local.rootKey", "local.iv"))) {
            log_error("AppAuth IV_c encrypt Failed! \n");
        } else {
            // rand is set only when the whole chain succeeded, so below it also serves as the
            // success flag. Its 16 bytes become 32 hex digits, the length rest_ZrAuth_parse
            // expects.
            rand = octstr_create(challenge, 16);
            octstr_binary_to_hex(rand, 0);
        }
        cJSON_AddNumberToObject(root, "result", rand ? OPERATION_SUCCEED : OPERATION_FAILED);
        cJSON_AddNumberToObject(root, "EncryptMode", 1);
        if (rand) {
            // The challenge is stored only when it is also sent. A later appAuth replaces it, so
            // only the newest challenge can be answered.
            set_key("local.rand", rand);
            cJSON_AddStringToObject(root, "rand", octstr_get_cstr(rand));
            cJSON_AddStringToObject(root, "SKEYC", octstr_get_cstr(skeyc));
            cJSON_AddStringToObject(root, "S_IVC", octstr_get_cstr(sivc));
        }
        octstr_destroy(skey);
        octstr_destroy(siv);
        octstr_destroy(skeyc);
        octstr_destroy(sivc);
        octstr_destroy(rand);
        return print_free(root);
    }
    // Any other result is passed on as it came, with no key material and without touching the
    // stored challenge.
    cJSON_AddNumberToObject(root, "result", result);
    cJSON_AddNumberToObject(root, "EncryptMode", 1);
    return print_free(root);
}

ZR_AUTH rest_ZrAuth_parse(const char *body)
{
    static const auth_lines lines = {"zr_auth parse failed", "ZR_AUTH no uid", "ZR_AUTH no EncryptMode",
                                     "ZR_AUTH haven't rand(C)", "ZR AUTH rand decrypt Failed!"};
    ZR_AUTH z{};
    octstr *plain = nullptr;
    z.parse_res = read_auth_body(body, "randC", lines, "remote.skey", "remote.s_iv", &z.uid,
                                 &z.EncryptMode, &plain);
    if (!plain)
        return z;
    keep_bytes(z.rand, plain);
    // The challenge, read in either case; a used or missing one matches nothing.
    octstr *local = get_text("local.rand");
    bool match = false;
    // The stored text is checked before it is converted in place from 32 digits to 16 bytes. Both
    // sides must be 16 bytes long, as the comparison below reads that many from each.
    if (local && octstr_len(local) == 32 && is_hex(octstr_get_cstr(local), 32) &&
        octstr_hex_to_binary(local) == 0 && octstr_len(plain) == 16)
        match = CRYPTO_memcmp(octstr_get_cstr(local), octstr_get_cstr(plain), 16) == 0;
    if (match) {
        z.parse_res = OPERATION_SUCCEED;
    } else {
        log_error("wrong rand, local:");
        octstr_dump(local);
    }
    octstr_destroy(local);
    octstr_destroy(plain);
    return z;
}

octstr *http_auth_make_token(int uid, uint32_t now)
{
    // Layout of the 16 bytes: uid in 0 to 3, characters 8 to 15 of the VIN in 4 to 11, the time in
    // 12 to 15. Positions beyond the end of a short VIN stay 0. The time makes a new login's token
    // differ from the last one for the same uid.
    uint8_t raw[16] = {0};
    put_le32(raw, static_cast<uint32_t>(uid));
    octstr *vin = get_text("vin");
    for (int i = 0; i < 8; i++) {
        if (8 + i < octstr_len(vin))
            raw[4 + i] = static_cast<uint8_t>(octstr_get_cstr(vin)[8 + i]);
    }
    octstr_destroy(vin);
    put_le32(raw + 12, now);
    return encrypt_hex(raw, 16, "remote.skey", "remote.s_iv");
}

char *rest_ZrAuth_create(int result, octstr **token)
{
    if (token)
        *token = nullptr;
    cJSON *root = cJSON_CreateObject();
    if (result != OPERATION_SUCCEED) {
        cJSON_AddNumberToObject(root, "result", result);
        return print_free(root);
    }
    octstr *t = http_auth_make_token(zr_auth.uid, static_cast<uint32_t>(time(nullptr)));
    if (!t) {
        log_error("ZR AUTH encrypt token Failed! \n");
        cJSON_AddNumberToObject(root, "result", OPERATION_FAILED);
        return print_free(root);
    }
    set_key("vyk.app.token", t);
    // The challenge is used up: the same randC cannot be replayed.
    set_key("local.rand", octstr_imm(""));
    cJSON_AddNumberToObject(root, "result", OPERATION_SUCCEED);
    // cJSON copies the string, so t can afterwards be handed to the caller or destroyed without
    // affecting the answer.
    cJSON_AddStringToObject(root, "token", octstr_get_cstr(t));
    if (token)
        *token = t;
    else
        octstr_destroy(t);
    return print_free(root);
}

// ------------------------------------------------------------ common request

COMMON_REQ get_common_req_data(const char *body)
{
    COMMON_REQ r{};
    // Stays 102 until uid, token and EncryptMode have all been read. The token may already be
    // allocated when a later member is missing, so release_common_req is needed after a failed
    // parse too.
    r.parse_res = ARGUMENTS_FEW;
    cJSON *root = cJSON_Parse(body ? body : "");
    if (!root) {
        log_error("parse common_req failed!");
        return r;
    }
    const cJSON *uid = member(root, "uid", false);
    const cJSON *token = member(root, "token", true);
    const cJSON *mode = member(root, "EncryptMode", false);
    if (!uid) {
        log_error("the Common body haven't attr uid!");
        cJSON_Delete(root);
        return r;
    }
    r.uid = to_int(uid);
    if (!token) {
        log_error("the Common body haven't attr token!");
        cJSON_Delete(root);
        return r;
    }
    size_t tl = strlen(token->valuestring);
    // Longer text is cut to 64 characters; shorter text is kept here and then refused by the
    // length test in user_list_check.
    r.token = octstr_create(token->valuestring,
                            static_cast<int>(tl > token_text_max ? token_text_max : tl));
    if (!mode) {
        log_error("the Common body haven't attr EncryptMode!");
        cJSON_Delete(root);
        return r;
    }
    r.EncryptMode = to_int(mode);
    // Set before the parameters are looked at: a request without data, or whose data does not
    // decrypt or parse, still returns 100 with r.data null. Handlers that need parameters must
    // test for that.
    r.parse_res = OPERATION_SUCCEED;
    const cJSON *data = member(root, "data", true);
    if (!data) {
        log_warning("the Common body haven't attr json data");
        cJSON_Delete(root);
        return r;
    }
    // Copied out because valuestring is freed together with root on the next line.
    octstr *in = octstr_str_create(data->valuestring);
    cJSON_Delete(root);
    if (octstr_hex_to_binary(in) != 0) {
        log_error("aes_ecb_decrypt Failed!!! Common data json!");
        octstr_destroy(in);
        return r;
    }
    log_debug("in: , len = %d", octstr_len(in));
    octstr_dump(in);
    octstr *plain = decrypt_bytes(in, "remote.skey", "remote.s_iv");
    octstr_destroy(in);
    if (!plain) {
        log_error("aes_ecb_decrypt Failed!!! Common data json!");
        return r;
    }
    log_debug("decrypt:");
    octstr_dump(plain);
    // The decrypted bytes are parsed by length, since nothing here shows that they end in a
    // terminator.
    r.data = cJSON_ParseWithLength(octstr_get_cstr(plain), static_cast<size_t>(octstr_len(plain)));
    octstr_destroy(plain);
    return r;
}

void release_common_req(COMMON_REQ *req)
{
    if (!req)
        return;
    // The struct itself stays with the caller. Both pointers are cleared so that it keeps no
    // reference to freed memory.
    octstr_destroy(req->token);
    req->token = nullptr;
    cJSON_Delete(req->data);
    req->data = nullptr;
}

char *create_common_res_data(int result, int, const cJSON *data)
{
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "result", result);
    cJSON_AddNumberToObject(root, "EncryptMode", 1);
    // result stays readable while data is encrypted as one string: {"a":1} is 7 bytes, padded to
    // 16, sent as 32 hex digits. The object passed in is only read and remains the caller's. If
    // encryption fails, the answer still goes out with its result but without data.
    if (data) {
        log_debug("try add data to resp content");
        char *text = cJSON_PrintUnformatted(data);
        if (text) {
            log_debug("orig data : %s", text);
            octstr *enc = encrypt_hex(text, static_cast<int>(strlen(text)), "remote.skey",
                                      "remote.s_iv");
            free(text);
            if (enc) {
                log_debug("encrypted data :");
                cJSON_AddStringToObject(root, "data", octstr_get_cstr(enc));
                octstr_destroy(enc);
            } else {
                log_error("The Common body data encrypt Failed!");
            }
        }
    }
    return print_free(root);
}

// ------------------------------------------------------------ parameters

// The six readers of "type" and "state", one per control path.
#define HTTP_PAIR_READER(NAME)                                           \
    int get_control##NAME##_para(const cJSON *data, int *type, int *state) \
    {                                                                    \
        return read_pair(data, "type", "state", type, state);            \
    }
// Each line defines one function declared in the header, Volume giving get_controlVolume_para.
// They share read_pair, so a change there alters all six.
HTTP_PAIR_READER(Volume)
HTTP_PAIR_READER(Sound)
HTTP_PAIR_READER(Radio)
HTTP_PAIR_READER(Audio)
HTTP_PAIR_READER(BCM)
HTTP_PAIR_READER(AIRCONDITIONER)
#undef HTTP_PAIR_READER

int get_controlLCD_para(const cJSON *data, int *type, int *state)
{
    // The order is the precedence: the first member present decides and the rest are not read.
    // {"Brightness":40} gives type 2 and state 40, while {"WorkMode":1,"Brightness":40} gives type
    // 0 and state 1.
    static const struct {
        const char *name;
        int type;
    } members[] = {{"WorkMode", WORK_MODE_TYPE}, {"Switch", SWITCH_TYPE}, {"Brightness", BRIGHT_TYPE}};
    if (!data)
        return -1;
    for (const auto &m : members) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(data, m.name);
        if (!v)
            continue;
        // A bad value in the first member found ends the search, even if a later member would be
        // valid.
        if (!cJSON_IsNumber(v) || v->valuedouble != v->valueint)
            return -1;
        *type = m.type;
        *state = v->valueint;
        return 0;
    }
    return -1;
}

// ------------------------------------------------------------ users

void user_list_remove(list *users, int uid)
{
    for (node *n = users ? users->head : nullptr; n;) {
        // Read before the node is taken out, as n must not be used after that.
        node *next = n->next;
        user_info *u = static_cast<user_info *>(n->data);
        if (u->uid == uid) {
            list_node_remove(users, n);
            octstr_destroy(u->token);
            sysbuf_delete(u);
        }
        n = next;
    }
}

void user_list_add(list *users, int uid, octstr *token)
{
    // Logging in again replaces the user's entry and moves it to the newest place. It also keeps
    // each uid in the list at most once, which user_list_check relies on.
    user_list_remove(users, uid);
    user_info *u = sysbuf_new<user_info>();
    u->uid = uid;
    u->token = token;
    list_append(users, u);
    // The head is the oldest login. With users 1, 2, 3, 4, adding 5 drops 1, whereas adding 2
    // again gives 1, 3, 4, 2 and drops nobody.
    while (list_size(users) > users_max) {
        user_info *old = static_cast<user_info *>(list_retrieve(users, 1));
        // The token is a secret: only the uid reaches the log.
        log_info("kick out %d: %s", old->uid, "***");
        octstr_destroy(old->token);
        sysbuf_delete(old);
    }
}

int user_list_check(list *users, int uid, const octstr *token)
{
    if (!token || octstr_len(token) != 64 || !is_hex(octstr_get_cstr(token), 64))
        return -1;
    // Both tokens are compared as bytes, so upper-case and lower-case digits are equal. Conversion
    // is in place, hence the copies: the request's token and the listed one remain text.
    octstr *given = octstr_duplicate(token);
    octstr_hex_to_binary(given);
    int r = -1;
    for (node *n = users ? users->head : nullptr; n; n = n->next) {
        user_info *u = static_cast<user_info *>(n->data);
        if (u->uid != uid)
            continue;
        octstr *mine = octstr_duplicate(u->token);
        if (octstr_hex_to_binary(mine) == 0 && octstr_len(mine) == 32 &&
            CRYPTO_memcmp(octstr_get_cstr(mine), octstr_get_cstr(given), 32) == 0)
            r = 0;
        octstr_destroy(mine);
        // The uid occurs only once, so after a mismatch there is no other entry to try and r stays
        // -1.
        break;
    }
    octstr_destroy(given);
    return r;
}

// Frees the users and their tokens but not the list itself, which can be filled again.
void user_list_clear(list *users)
{
    while (list_size(users) > 0) {
        user_info *u = static_cast<user_info *>(list_retrieve(users, 1));
        octstr_destroy(u->token);
        sysbuf_delete(u);
    }
}
