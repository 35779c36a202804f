/*
 * Brings the server up from configuration files written on the spot and shows tests what it posts.
 * start writes the files, loads them, creates the loops and the module, registers record and
 * prepares the proc; a test then reads the results through events_of. The cipher helpers use the
 * same constants that start writes into the configuration, so both ends agree on keys. Events,
 * directory and paths are process-wide and outlive a single start.
 */
#pragma once
// The phone-app server in-process: a configuration in a private directory
// holding the keys and the VIN, the proc in loop "local", recorders of what
// it posts in loop "main", and the app's side of the cryptography written
// here on libcrypto's EVP interface, apart from the product's.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cjson/cJSON.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/config_manager.h"
#include "base/octstr.h"
#include "local/http_server/http_server.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_loop.h"

namespace http_fixture {

// Each of these four is 32 hex digits, the 16 bytes that an AES-128 key or IV takes. start stores
// the root pair under "local" and the session pair under "remote".
inline const char *root_key = "000102030405060708090a0b0c0d0e0f";
inline const char *root_iv = "101112131415161718191a1b1c1d1e1f";
inline const char *skey = "202122232425262728292a2b2c2d2e2f";
inline const char *s_iv = "303132333435363738393a3b3c3d3e3f";
inline const char *vin = "LKXB0TEST12345678";

using bytes = std::string;

// Two digits make a byte: "0a1f" gives 0x0A, 0x1F. The bound drops an odd last digit, and a pair
// such as "zz" makes std::stoi throw.
inline bytes unhex(const std::string &h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string hex(const bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    // Unsigned, or bytes from 0x80 up could give a negative index; 0xA5 picks d[10] and d[5],
    // "a5".
    for (unsigned char c : b) {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
    }
    return h;
}

// AES-128-CBC with PKCS#7 padding (PKCS#5 to 16-byte blocks).
inline bytes cbc(bool enc, const bytes &in, const std::string &key_hex, const std::string &iv_hex,
                 bool pad = true)
{
    bytes key = unhex(key_hex), iv = unhex(iv_hex);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                      reinterpret_cast<const unsigned char *>(iv.data()), enc ? 1 : 0);
    // With padding off, decryption leaves the padding bytes in the result, and input that is not a
    // multiple of 16 bytes fails in the final call.
    EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
    // Padding adds 1 to 16 bytes: 5 bytes in give 16 out, 16 give 32. The spare 32 cover that and
    // a block held back between the two calls.
    std::vector<unsigned char> out(in.size() + 32);
    int n = 0, m = 0;
    bool good = EVP_CipherUpdate(c, out.data(), &n, reinterpret_cast<const unsigned char *>(in.data()),
                                 static_cast<int>(in.size())) == 1 &&
                EVP_CipherFinal_ex(c, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    // Reached after the context is freed, so failure leaks nothing. Wrong padding on decryption
    // ends here with a marker that tests can compare like any other result.
    if (!good)
        return "<bad>";
    return bytes(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n + m));
}

inline std::string enc_root(const bytes &b) { return hex(cbc(true, b, root_key, root_iv)); }
inline std::string enc_session(const bytes &b) { return hex(cbc(true, b, skey, s_iv)); }
inline bytes dec_root(const std::string &h) { return cbc(false, unhex(h), root_key, root_iv); }
inline bytes dec_session(const std::string &h) { return cbc(false, unhex(h), skey, s_iv); }

inline void write_file(const std::string &path, const std::string &text)
{
    // Replaces an existing file; the stream closes on return, so the text is written out before a
    // later step reads it.
    std::ofstream f(path);
    f << text;
}

inline void set_key(const char *key, const char *value)
{
    octstr *v = octstr_str_create(value);
    config_manager_set_value(octstr_imm(key), v);
    octstr_destroy(v);
}

inline std::string get_key(const char *key)
{
    octstr *v = config_manager_get_value(octstr_imm(key));
    std::string s = v ? octstr_get_cstr(v) : "<none>";
    octstr_destroy(v);
    return s;
}

// A JSON object's member as text ("" when missing), and numbers.
inline std::string member(const std::string &json, const char *name)
{
    cJSON *r = cJSON_Parse(json.c_str());
    std::string out;
    // Text that does not parse ends as a missing member does, since cJSON's type checks are false
    // for null. Booleans and objects also give "", and a fraction loses its decimals through
    // valueint.
    const cJSON *m = r ? cJSON_GetObjectItemCaseSensitive(r, name) : nullptr;
    if (cJSON_IsString(m))
        out = m->valuestring;
    else if (cJSON_IsNumber(m))
        out = std::to_string(m->valueint);
    cJSON_Delete(r);
    return out;
}

inline int result_of(const std::string &json)
{
    std::string r = member(json, "result");
    // -1 means no usable result, which a reply carrying -1 itself would look like too; a result
    // that is non-numeric text makes std::stoi throw.
    return r.empty() ? -1 : std::stoi(r);
}

// Takes ownership of text, which must come from malloc; null and "" give the same result.
inline std::string take(char *text)
{
    std::string s = text ? text : "";
    free(text);
    return s;
}

// One recorded event: its identifier and its fields as ints or bytes.
struct seen {
    int id;
    std::vector<int> ints;
    bytes data;
};

// When the loops run on threads, record appends there while the test reads, so access to
// seen_events goes through this lock.
inline std::mutex seen_lock;
inline std::vector<seen> seen_events;

inline void record(event *e, void *)
{
    seen s{e->name, {}, {}};
    switch (e->name) {
    case EVENT_APP_DEV_GET:
    case EVENT_APP_DEV_PUT: {
        auto *r = reinterpret_cast<event_app_dev *>(e);
        s.ints = {r->type};
        // Read as a C string, so the name ends at its first zero byte.
        s.data = octstr_get_cstr(r->name);
        break;
    }
    case EVENT_PROC_NEAR_CTRL: {
        auto *r = reinterpret_cast<event_proc_near_ctrl *>(e);
        s.ints = {r->sock, r->opt, r->type, r->state};
        break;
    }
    case EVENT_PROC_HTTP_SERVER_DRIVER_INFO: {
        auto *r = reinterpret_cast<event_proc_http_server_driver_info *>(e);
        s.ints = {r->st, r->uuid};
        break;
    }
    case EVENT_APP_VYK_SIGLIGHT_BLINK:
        // The count is given because the 8 bytes may hold zeros, which a C string copy would stop
        // at.
        s.data.assign(reinterpret_cast<event_app_vyk_siglight_blink *>(e)->data, 8);
        break;
    case EVENT_APP_VYK_AC_CTRL:
        s.data.assign(reinterpret_cast<event_app_vyk_ac_ctrl *>(e)->data, 8);
        break;
    case EVENT_APP_SDCV_REPORT:
        s.ints = {reinterpret_cast<event_app_sdcv_report *>(e)->type};
        break;
    default:
        break;
    }
    std::lock_guard<std::mutex> g(seen_lock);
    seen_events.push_back(s);
}

// Returns copies in recorded order and removes nothing: a second call sees the same events again
// until clear_events.
inline std::vector<seen> events_of(int id)
{
    std::lock_guard<std::mutex> g(seen_lock);
    std::vector<seen> out;
    for (const seen &s : seen_events)
        if (s.id == id)
            out.push_back(s);
    return out;
}

inline void clear_events()
{
    std::lock_guard<std::mutex> g(seen_lock);
    seen_events.clear();
}

// An identifier added here needs a case in record as well, or its entries carry no fields.
inline const int recorded_ids[] = {EVENT_APP_DEV_GET, EVENT_APP_DEV_PUT, EVENT_PROC_NEAR_CTRL,
                                   EVENT_PROC_HTTP_SERVER_DRIVER_INFO, EVENT_APP_VYK_SIGLIGHT_BLINK,
                                   EVENT_APP_VYK_AC_CTRL, EVENT_APP_SDCV_REPORT};

// Empty until start assigns it through the returned reference.
inline std::string &dir()
{
    static std::string d;
    return d;
}

// Configuration, loops, the proc. With run, the loops run on their threads;
// without, they never run and this thread delivers every post at once.
// keys: false leaves the session key out.
inline proc_http_server *start(bool run, bool keys = true,
                               const char *inspector = "<config><key name=\"remote_control_timeout\">5</key></config>")
{
    rt_capture_log();
    // Events and the module type come first, because task.xml below asks for "http-server" by
    // name.
    rtu_register_sys_evops();
    event_catalogue_register();
    proc_module_http_server_register();
    dir() = rt_dir();
    // The module in task.xml names the loop "local", so loop_names has to contain it.
    write_file(dir() + "config.xml",
               "<config><array name=\"config_manager\">"
               "<key name=\"loop_names\">main,local</key><key name=\"threads_in_pool\">0</key>"
               "<key name=\"sys_config_file\">sys_config.xml</key></array>"
               "<array name=\"taskloader\"><key name=\"task_config\">task.xml</key></array></config>");
    std::string sys = "<config><array name=\"local\"><key name=\"rootKey\">" + std::string(root_key) +
                      "</key><key name=\"iv\">" + root_iv + "</key></array>";
    if (keys)
        sys += "<array name=\"remote\"><key name=\"skey\">" + std::string(skey) + "</key><key name=\"s_iv\">" +
               s_iv + "</key></array>";
    sys += "<key name=\"vin\">" + std::string(vin) + "</key></config>";
    write_file(dir() + "sys_config.xml", sys);
    write_file(dir() + "task.xml",
               "<task><module type=\"http-server\" name=\"http\" loop=\"local\" active=\"1\">"
               "<address>127.0.0.1</address><port>5001</port><ap_path>" +
                   dir() + "uap0</ap_path></module></task>");
    // A null inspector writes no file, yet the path is still set below.
    if (inspector)
        write_file(dir() + "inspector_config.xml", inspector);
    http_server_set_inspector_file((dir() + "inspector_config.xml").c_str());
    // Static because md5path keeps bare pointers into these strings after start returns; each
    // start assigns them anew and then takes the pointers again.
    static std::string md5a, md5b, sysa, sysb;
    sysa = dir() + "sys_config.xml";
    sysb = dir() + "sys_config_bak.xml";
    md5a = dir() + "md5_sys_config";
    md5b = dir() + "md5_sys_config_bak";
    md5path[0] = {sysa.c_str(), md5a.c_str()};
    md5path[1] = {sysb.c_str(), md5b.c_str()};
    confpath_set(dir().c_str());
    EXPECT_EQ(0, config_manager_init((dir() + "config.xml").c_str()));
    rtu_enable_block_rst(0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    rtu_load_modconf();
    rtu_module *m = rtu_get_module("http");
    EXPECT_TRUE(m && m->proc);
    // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used where a value is
    // returned, so the null case is handled here and the caller gets nullptr.
    if (!m || !m->proc)
        return nullptr;
    // Registered before the module is prepared and the loops start, so events posted during either
    // are recorded too.
    for (int id : recorded_ids)
        event_register(id, record, nullptr);
    EXPECT_EQ(0, rtu_module_prepare(m));
    if (run)
        rt_start_loops_no_watchdog();
    else
        sys_state.store(SYS_STATE_RUN);
    return static_cast<proc_http_server *>(m->proc);
}

}  // namespace http_fixture
