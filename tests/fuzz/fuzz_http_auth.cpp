// The phone app's authentication bodies: appAuth, zrAuth and common requests
// of any text, the parameter readers over what decrypts, and the answers
// built from them. Byte 0: which; the rest: the body.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <string>

#include "base/config_manager.h"
#include "base/list.h"
#include "base/octstr.h"
#include "fuzz_support.h"
#include "local/http_server/http_server.h"

namespace {

void keys()
{
    static bool done;
    if (done)
        return;
    done = true;
    fuzz::setup();
    const std::string &d = fuzz::dir();
    static std::string sys = d + "sys_config.xml", side = d + "md5_sys_config",
                       bak = d + "sys_config_bak.xml", bak_side = d + "md5_sys_config_bak";
    md5path[0] = {sys.c_str(), side.c_str()};
    md5path[1] = {bak.c_str(), bak_side.c_str()};
    if (confpath_set(d.c_str()) != 0)
        abort();
    fuzz::write_file(d + "config.xml", "<config><array name=\"config_manager\">"
                                       "<key name=\"sys_config_file\">sys_config.xml</key>"
                                       "</array></config>");
    fuzz::write_file(sys, "<config><array name=\"local\">"
                          "<key name=\"rootKey\">000102030405060708090a0b0c0d0e0f</key>"
                          "<key name=\"iv\">101112131415161718191a1b1c1d1e1f</key></array>"
                          "<array name=\"remote\"><key name=\"skey\">202122232425262728292a2b2c2d2e2f</key>"
                          "<key name=\"s_iv\">303132333435363738393a3b3c3d3e3f</key></array>"
                          "<key name=\"vin\">LKXB0TEST12345678</key></config>");
    // a stored challenge for zrAuth to match
    octstr *rand = octstr_str_create("404142434445464748494a4b4c4d4e4f");
    config_manager_set_value(octstr_imm("local.rand"), rand);
    octstr_destroy(rand);
    if (config_manager_init((d + "config.xml").c_str()) != 0)
        abort();
}

int result_of(char *text)
{
    cJSON *r = cJSON_Parse(text ? text : "");
    const cJSON *m = r ? cJSON_GetObjectItemCaseSensitive(r, "result") : nullptr;
    int v = cJSON_IsNumber(m) ? m->valueint : -1;
    cJSON_Delete(r);
    free(text);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    keys();
    if (size < 1)
        return 0;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        APP_AUTH a = rest_AppAuth_parse(body.c_str());
        if (a.parse_res != 100 && a.parse_res != 102 && a.parse_res != 103)
            abort();
        // only a correct VIN opens the exchange (the answer's code is 100 or 101 then)
        int r = result_of(rest_AppAuth_create(a.parse_res, a.EncryptMode));
        if (a.parse_res != 100 ? r != a.parse_res : (r != 100 && r != 101))
            abort();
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
    default: {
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
    }
    return 0;
}
