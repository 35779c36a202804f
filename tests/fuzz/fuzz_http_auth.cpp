// The phone app's authentication bodies: appAuth, zrAuth and common requests
// of any text, and the same exchanges with fuzz-chosen plaintext encrypted
// under the test keys (VIN, challenge, the parameters' JSON of an added
// user), the parameter readers over what decrypts, and the answers built
// from them. Byte 0: which; then (encrypted cases) byte 1 the uid; the rest:
// the body or the plaintext.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <string>

#include "base/config_manager.h"
#include "base/list.h"
#include "base/octstr.h"
#include "fuzz_http.h"
#include "fuzz_support.h"
#include "local/http_server/http_server.h"

namespace {

int result_of(char *text)
{
    cJSON *r = cJSON_Parse(text ? text : "");
    const cJSON *m = r ? cJSON_GetObjectItemCaseSensitive(r, "result") : nullptr;
    int v = cJSON_IsNumber(m) ? m->valueint : -1;
    cJSON_Delete(r);
    free(text);
    return v;
}

// The parameter readers over an authenticated request's parameters.
void read_params(const cJSON *data)
{
    int (*const readers[])(const cJSON *, int *, int *) = {
        get_controlVolume_para, get_controlSound_para, get_controlRadio_para, get_controlAudio_para,
        get_controlBCM_para, get_controlAIRCONDITIONER_para, get_controlLCD_para};
    for (auto r : readers) {
        int t = 0, s = 0;
        r(data, &t, &s);
    }
}

std::string body_of(int uid, const char *member, const std::string &hex)
{
    return "{\"uid\":" + std::to_string(uid) + ",\"EncryptMode\":1,\"" + member + "\":\"" + hex + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz::setup(), fuzz_http::keys(), true);
    (void)ready;
    if (size < 1)
        return 0;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    int uid = size > 1 ? data[1] : 0;
    std::string plain = size > 2 ? body.substr(1) : "";
    switch (data[0] % 6) {
    case 0: {
        APP_AUTH a = rest_AppAuth_parse(body.c_str());
        if (a.parse_res != 100 && a.parse_res != 102 && a.parse_res != 103)
            abort();
        // only a correct VIN opens the exchange (the answer's code is 100 or 101 then)
        int r = result_of(rest_AppAuth_create(a.parse_res, a.EncryptMode));
        if (a.parse_res != 100 ? r != a.parse_res : (r != 100 && r != 101))
            abort();
        if (a.parse_res == 100)
            fuzz_http::renew_challenge();  // the answer stored a new one
        break;
    }
    case 1: {
        ZR_AUTH z = rest_ZrAuth_parse(body.c_str());
        if (z.parse_res != 100 && z.parse_res != 102 && z.parse_res != 103)
            abort();
        if (z.parse_res != 100 && result_of(rest_ZrAuth_create(z.parse_res, nullptr)) != z.parse_res)
            abort();
        break;
    }
    case 2: {
        COMMON_REQ q = get_common_req_data(body.c_str());
        if (q.parse_res != 100 && q.parse_res != 102)
            abort();
        int t = 0, s = 0;
        get_controlVolume_para(q.data, &t, &s);
        get_controlLCD_para(q.data, &t, &s);
        list *users = list_create();
        user_list_check(users, q.uid, q.token);
        list_destroy(users);
        if (result_of(create_common_res_data(q.parse_res, 1, q.data)) != q.parse_res)
            abort();
        release_common_req(&q);
        break;
    }
    case 3: {
        // the VIN as the app encrypts it: only the VIN itself opens the exchange
        APP_AUTH a = rest_AppAuth_parse(body_of(uid, "VINC", fuzz_http::enc_root(plain)).c_str());
        if (a.parse_res != 100 && a.parse_res != 103)
            abort();
        if (plain == fuzz_http::vin && a.parse_res != 100)
            abort();
        if (a.parse_res == 100 && plain.compare(0, strlen(fuzz_http::vin), fuzz_http::vin) != 0)
            abort();
        if (a.parse_res == 100)
            fuzz_http::renew_challenge();
        break;
    }
    case 4: {
        // the challenge returned: a match issues a token and adds the user
        ZR_AUTH z = rest_ZrAuth_parse(body_of(uid, "randC", fuzz_http::enc_session(plain)).c_str());
        zr_auth = z;  // the token is made for the exchange's uid
        bool same = plain == fuzz_http::unhex(fuzz_http::challenge);
        if (z.parse_res != 100 && z.parse_res != 103)
            abort();
        if (same != (z.parse_res == 100))
            abort();
        if (z.parse_res == 100) {
            octstr *token = nullptr;
            if (result_of(rest_ZrAuth_create(z.parse_res, &token)) != 100 || !token)
                abort();
            list *users = list_create();
            octstr *copy = octstr_duplicate(token);
            user_list_add(users, z.uid, token);
            if (user_list_check(users, z.uid, copy) != 0)
                abort();
            octstr_destroy(copy);
            user_list_clear(users);
            list_destroy(users);
            fuzz_http::renew_challenge();
        }
        break;
    }
    default: {
        // an added user's request with parameters of any JSON text
        octstr *token = http_auth_make_token(uid, 1700000000u);
        if (!token)
            abort();
        std::string req = "{\"uid\":" + std::to_string(uid) + ",\"token\":\"" + octstr_get_cstr(token) +
                          "\",\"EncryptMode\":1,\"data\":\"" + fuzz_http::enc_session(plain) + "\"}";
        list *users = list_create();
        user_list_add(users, uid, token);
        COMMON_REQ q = get_common_req_data(req.c_str());
        if (q.parse_res != 100 && q.parse_res != 102)
            abort();
        if (q.parse_res == 100) {
            if (q.uid != uid || user_list_check(users, q.uid, q.token) != 0)
                abort();
            read_params(q.data);
            if (result_of(create_common_res_data(100, 1, q.data)) != 100)
                abort();
        }
        release_common_req(&q);
        user_list_clear(users);
        list_destroy(users);
        break;
    }
    }
    return 0;
}
