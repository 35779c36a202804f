// The phone app's authentication in-process: appAuth, zrAuth, the token,
// the common request and answer, the parameter readers and the user list,
// against the app's side of the cryptography written in the fixture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "base/list.h"
#include "base/sysbuf.h"
#include "http_fixture.h"

using namespace http_fixture;

namespace {

// Pastes both values into the JSON as they are, so a row can give a field the wrong JSON type:
// jstr() makes VINC a string, a bare 12 makes it a number, and a uid passed with its own quotes
// becomes a string.
std::string app_auth_body(const std::string &vinc, const char *uid = "7")
{
    return std::string("{\"uid\":") + uid + ",\"EncryptMode\":1,\"VINC\":" + vinc + "}";
}

// Adds the quotes and escapes nothing, which is enough for the hex text and plain letters passed
// here; a quote or backslash in s would break the body.
std::string jstr(const std::string &s)
{
    return "\"" + s + "\"";
}

// The server is started anew for each test. app() and zr() run parse and create in turn and leave
// the parsed request in app_auth and zr_auth, which live outside the fixture, so a test can
// inspect or change it afterwards; the next call overwrites it.
class Auth : public ::testing::Test {
protected:
    void SetUp() override { s = start(false, keys()); }
    // Called from SetUp and not from a constructor, so the override of a derived fixture takes
    // effect.
    virtual bool keys() { return true; }
    proc_http_server *s = nullptr;

    // appAuth through the two functions; the answer text.
    std::string app(const std::string &body)
    {
        app_auth = rest_AppAuth_parse(body.c_str());
        // A refused parse goes through create as well: its code (102 or 103) is what the answer
        // then carries as the result.
        return take(rest_AppAuth_create(app_auth.parse_res, app_auth.EncryptMode));
    }

    // zrAuth; the answer text, the token handed out in *token.
    std::string zr(const std::string &body, std::string *token = nullptr)
    {
        zr_auth = rest_ZrAuth_parse(body.c_str());
        octstr *t = nullptr;
        std::string a = take(rest_ZrAuth_create(zr_auth.parse_res, &t));
        // The text is copied before t goes to the user list, so the caller's string does not
        // depend on what the list later does with the token.
        if (token)
            *token = t ? octstr_get_cstr(t) : "";
        // Enters the token under the uid of the parsed request. A refusal leaves t null and the
        // list as it was, which the tests rely on when they count entries.
        if (t)
            user_list_add(s->user_list, zr_auth.uid, t);
        return a;
    }

    // Plays the app's half of the challenge: the hex digits become bytes again and are encrypted
    // under the session key, so only a holder of that key can give the right randC.
    std::string zr_body(int uid, const std::string &rand_hex)
    {
        return "{\"uid\":" + std::to_string(uid) + ",\"EncryptMode\":1,\"randC\":\"" +
               enc_session(unhex(rand_hex)) + "\"}";
    }

    // Both exchanges for uid; its token.
    std::string authenticate(int uid)
    {
        // EXPECT and not ASSERT in here, because a fatal gtest assertion can only be used in a
        // function returning void. A failure is recorded and the test runs on with whatever token
        // came out.
        std::string a = app(app_auth_body(jstr(enc_root(vin)), std::to_string(uid).c_str()));
        EXPECT_EQ(100, result_of(a)) << a;
        std::string token;
        // The rand of the answer just received has to be used: each successful appAuth stores a
        // new challenge in place of the last one.
        EXPECT_EQ(100, result_of(zr(zr_body(uid, member(a, "rand")), &token)));
        return token;
    }
};

// The same server started without a session key, to reach the answers given when the app is right
// but the unit has nothing to hand over.
class AuthNoSessionKey : public Auth {
protected:
    bool keys() override { return false; }
};

TEST_F(Auth, AppAuthHandsOverTheSessionKey)
{
    std::string a = app(app_auth_body(jstr(enc_root(vin))));
    EXPECT_EQ(100, result_of(a)) << a;
    EXPECT_EQ("1", member(a, "EncryptMode"));
    std::string rand = member(a, "rand");
    // 32 hex digits, so a challenge of 16 bytes. The same text is kept under local.rand, where
    // zrAuth finds it to compare with the decrypted randC.
    ASSERT_EQ(32u, rand.size());
    EXPECT_EQ(rand, get_key("local.rand"));
    EXPECT_EQ(unhex(skey), dec_root(member(a, "SKEYC")));
    EXPECT_EQ(unhex(s_iv), dec_root(member(a, "S_IVC")));
    // The 16-byte key fills a whole cipher block, so padding adds a second one: 32 bytes, written
    // as 64 hex digits.
    EXPECT_EQ(64u, member(a, "SKEYC").size());
    EXPECT_EQ("7", get_key("vyk.app.uid"));
    EXPECT_STREQ(vin, reinterpret_cast<const char *>(app_auth.VIN));
    // a new challenge every time
    EXPECT_NE(rand, member(app(app_auth_body(jstr(enc_root(vin)))), "rand"));
}

// Two kinds of refusal: 102 when the body is not an object with all fields in the right JSON type,
// 103 when the fields are there but VINC does not decrypt to this unit's VIN. An empty or cut VINC
// is still a string, so it gives 103.
TEST_F(Auth, AppAuthRefusals)
{
    std::string good = enc_root(vin);
    std::string other = vin;
    // Index 16 is the last of the VIN's 17 characters, so a comparison that stops early would let
    // this row through.
    other[16] = '9';
    const struct {
        const char *name;
        std::string body;
        int result;
    } rows[] = {
        {"VIN one character off", app_auth_body(jstr(enc_root(other))), 103},
        {"VIN under another key", app_auth_body(jstr(hex(cbc(true, vin, skey, root_iv)))), 103},
        {"no VINC", "{\"uid\":7,\"EncryptMode\":1}", 102},
        {"no uid", "{\"EncryptMode\":1,\"VINC\":\"" + good + "\"}", 102},
        {"no EncryptMode", "{\"uid\":7,\"VINC\":\"" + good + "\"}", 102},
        {"uid a string", app_auth_body(jstr(good), "\"7\""), 102},
        {"VINC a number", app_auth_body("12"), 102},
        {"VINC 62 digits", app_auth_body(jstr(good.substr(0, 62))), 103},
        {"VINC 63 digits", app_auth_body(jstr(good.substr(0, 63))), 103},
        {"VINC non-hex", app_auth_body(jstr("zz" + good.substr(2))), 103},
        {"VINC empty", app_auth_body(jstr("")), 103},
        {"not JSON", "uid=7", 102},
        {"empty", "", 102},
        {"nested deep", std::string(10000, '[') + std::string(10000, ']'), 102},
        {"a list", "[1,2]", 102},
    };
    for (const auto &r : rows) {
        // Set again for each row, so a row that overwrites the stored challenge shows up under its
        // own name and does not affect the next.
        set_key("local.rand", "00112233445566778899aabbccddeeff");
        std::string a = app(r.body);
        EXPECT_EQ(r.result, result_of(a)) << r.name << ": " << a;
        // The key material must be missing from a refusal, and the challenge of an exchange
        // already under way must survive it; otherwise a bad request could break another phone's
        // login.
        EXPECT_EQ("", member(a, "rand")) << r.name;
        EXPECT_EQ("", member(a, "SKEYC")) << r.name;
        EXPECT_EQ("", member(a, "S_IVC")) << r.name;
        EXPECT_EQ("00112233445566778899aabbccddeeff", get_key("local.rand")) << r.name;
    }
    // longer than 64 digits: the first 32 bytes count
    EXPECT_EQ(100, result_of(app(app_auth_body(jstr(good + "ab")))));
    EXPECT_EQ(100, result_of(app(app_auth_body(jstr(good + "zz")))));
    // upper-case hex reads the same
    std::string upper = good;
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    EXPECT_EQ(100, result_of(app(app_auth_body(jstr(upper)))));
}

// The uid is kept only once the VIN has matched. All the refused bodies carry uid 9, so a write
// made too early would change both the stored uid and the file.
TEST_F(Auth, RefusedAppAuthLeavesTheSystemFileAlone)
{
    EXPECT_EQ(100, result_of(app(app_auth_body(jstr(enc_root(vin))))));
    ASSERT_EQ("7", get_key("vyk.app.uid"));
    std::string other = vin;
    other[0] = 'X';
    // Covers both stages: the first two bodies parse and fail on the VIN, the last two lack a
    // field.
    const std::string refused[] = {
        app_auth_body(jstr(enc_root(other)), "9"),
        app_auth_body(jstr("00"), "9"),
        "{\"uid\":9,\"VINC\":\"" + enc_root(vin) + "\"}",
        "{\"uid\":9,\"EncryptMode\":1}",
    };
    struct stat before{};
    ASSERT_EQ(0, stat((dir() + "sys_config.xml").c_str(), &before));
    // 50 rounds of 4 bodies, 200 refusals, between the two looks at the file. One save among them
    // would leave the name on another inode.
    for (int i = 0; i < 50; i++)
        for (const std::string &b : refused)
            EXPECT_NE(100, result_of(app(b))) << b;
    struct stat after{};
    ASSERT_EQ(0, stat((dir() + "sys_config.xml").c_str(), &after));
    // a save renames a new file into place
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("7", get_key("vyk.app.uid"));
    // the right VIN keeps the new uid
    EXPECT_EQ(100, result_of(app(app_auth_body(jstr(enc_root(vin)), "9"))));
    EXPECT_EQ("9", get_key("vyk.app.uid"));
}

TEST_F(AuthNoSessionKey, AppAuthAndZrAuthAnswerFailed)
{
    set_key("local.rand", "00112233445566778899aabbccddeeff");
    std::string a = app(app_auth_body(jstr(enc_root(vin))));
    EXPECT_EQ(101, result_of(a)) << a;
    EXPECT_EQ("", member(a, "rand"));
    EXPECT_EQ("00112233445566778899aabbccddeeff", get_key("local.rand"));
    // without a session key no randC decrypts, and no token can be made
    EXPECT_EQ(103, result_of(zr("{\"uid\":7,\"EncryptMode\":1,\"randC\":\"" + std::string(64, 'a') + "\"}")));
    // The parse has just failed, so create is called directly with a parse result of 100 and a uid
    // set by hand. That is the way to reach the token step itself, which must answer 101 and leave
    // t null.
    zr_auth.uid = 7;
    octstr *t = nullptr;
    EXPECT_EQ(101, result_of(take(rest_ZrAuth_create(100, &t))));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(nullptr, http_auth_make_token(7, 1));
}

TEST_F(Auth, ZrAuthIssuesTheTokenOnce)
{
    std::string a = app(app_auth_body(jstr(enc_root(vin)), "42"));
    std::string rand = member(a, "rand");
    std::string body = zr_body(42, rand);
    // Taken on both sides of the call, because the token carries the time of its making and the
    // clock may move on to the next second in between.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    std::string token;
    std::string z = zr(body, &token);
    uint32_t after = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(100, result_of(z)) << z;
    // The raw token is 16 bytes; with a full block of padding it encrypts to 32 bytes, or 64 hex
    // digits.
    ASSERT_EQ(64u, token.size());
    EXPECT_EQ(token, member(z, "token"));
    EXPECT_EQ(token, get_key("vyk.app.token"));
    bytes raw = dec_session(token);
    ASSERT_EQ(16u, raw.size());
    // Reads four bytes, lowest first, by shifting in from the highest: 2A 00 00 00 gives 42. The
    // cast to unsigned char keeps a byte of 0x80 or more from being sign-extended into the upper
    // bits.
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--)
            v = (v << 8) | static_cast<unsigned char>(raw[at + static_cast<size_t>(i)]);
        return v;
    };
    // The layout of the decrypted token: uid in bytes 0 to 3, VIN characters 8 to 15 in bytes 4 to
    // 11, time in bytes 12 to 15.
    EXPECT_EQ(42u, le32(0));
    EXPECT_EQ(std::string(vin).substr(8, 8), raw.substr(4, 8));
    EXPECT_GE(le32(12), before);
    EXPECT_LE(le32(12), after);
    ASSERT_EQ(1, list_size(s->user_list));
    // the same randC again: the challenge is used up
    EXPECT_EQ(103, result_of(zr(body)));
    EXPECT_EQ(1, list_size(s->user_list));
}

TEST_F(Auth, ZrAuthRefusals)
{
    std::string rand = member(app(app_auth_body(jstr(enc_root(vin)))), "rand");
    std::string wrong = rand;
    // Picks a digit that differs from the one there, so the challenge is wrong whatever rand came
    // out.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // In the "short" row the ciphertext starts at offset 34 of the body, so substr(40, 30) cuts 30
    // digits out of it: 15 bytes, less than one block. The "00" rows never get as far as
    // decryption, as a field is missing.
    const struct {
        const char *name;
        std::string body;
        int result;
    } rows[] = {
        {"wrong challenge", zr_body(7, wrong), 103},
        {"under the root key", "{\"uid\":7,\"EncryptMode\":1,\"randC\":\"" + enc_root(unhex(rand)) + "\"}", 103},
        {"short", "{\"uid\":7,\"EncryptMode\":1,\"randC\":\"" + zr_body(7, rand).substr(40, 30) + "\"}", 103},
        {"no randC", "{\"uid\":7,\"EncryptMode\":1}", 102},
        {"no uid", "{\"EncryptMode\":1,\"randC\":\"00\"}", 102},
        {"no EncryptMode", "{\"uid\":7,\"randC\":\"00\"}", 102},
        {"not JSON", "{", 102},
    };
    for (const auto &r : rows) {
        std::string z = zr(r.body);
        EXPECT_EQ(r.result, result_of(z)) << r.name << ": " << z;
        EXPECT_EQ("", member(z, "token")) << r.name;
    }
    EXPECT_EQ(0, list_size(s->user_list));
    // the challenge was not used up by the failures
    EXPECT_EQ(100, result_of(zr(zr_body(7, rand))));
}

// The challenge is stored in capitals and sent in lower case, so the match must not depend on the
// case of the hex text. Success clears local.rand, which is what makes a challenge good for one
// use.
TEST_F(Auth, StoredChallengeMatchesBeforeAnyAppAuth)
{
    set_key("local.rand", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    EXPECT_EQ(100, result_of(zr(zr_body(3, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"))));
    // empty challenge: nothing decrypts to it
    EXPECT_EQ("", get_key("local.rand"));
    EXPECT_EQ(103, result_of(zr("{\"uid\":3,\"EncryptMode\":1,\"randC\":\"" + enc_session("") + "\"}")));
}

TEST_F(Auth, ANewSessionKeyInvalidatesTheChallenge)
{
    std::string rand = member(app(app_auth_body(jstr(enc_root(vin)))), "rand");
    // Encrypted before the key is replaced. The refusal shows that zrAuth decrypts with the key
    // stored at that moment and not with one remembered from appAuth.
    std::string body = zr_body(7, rand);
    set_key("remote.skey", "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0");
    EXPECT_EQ(103, result_of(zr(body)));
}

TEST_F(Auth, UserList)
{
    std::string t1 = authenticate(1);
    std::string t2 = authenticate(2);
    authenticate(3);
    authenticate(4);
    // The octstr made for the comparison stays the helper's own and is destroyed after the call.
    // The result is 0 for a match and -1 for a wrong token or an unknown uid.
    auto check = [&](int uid, const std::string &t) {
        octstr *o = octstr_str_create(t.c_str());
        int r = user_list_check(s->user_list, uid, o);
        octstr_destroy(o);
        return r;
    };
    EXPECT_EQ(0, check(1, t1));
    std::string t5 = authenticate(5);
    // The list holds four users: adding uid 5 pushes out uid 1, the first to log in, and the size
    // stays at 4.
    EXPECT_EQ(4, list_size(s->user_list));
    EXPECT_EQ(-1, check(1, t1));  // the oldest evicted
    EXPECT_EQ(0, check(5, t5));
    // the same uid again: one entry, the newer token
    std::string t2b = authenticate(2);
    EXPECT_EQ(4, list_size(s->user_list));
    // (a token made in the same second for the same uid is the same token)
    if (t2 != t2b) {
        EXPECT_EQ(-1, check(2, t2));
    }
    EXPECT_EQ(0, check(2, t2b));
    std::string upper = t2b;
    for (char &c : upper)
        c = static_cast<char>(toupper(c));
    EXPECT_EQ(0, check(2, upper));
    // The whole token has to match: 63 digits, 65 digits, another user's token and a uid not in
    // the list are each refused.
    EXPECT_EQ(-1, check(2, t2b.substr(0, 63)));
    EXPECT_EQ(-1, check(2, t2b + "0"));
    EXPECT_EQ(-1, check(5, t2b));
    EXPECT_EQ(-1, check(9, t2b));
    std::string nonhex = t2b;
    nonhex[5] = 'g';
    EXPECT_EQ(-1, check(2, nonhex));
    user_list_remove(s->user_list, 2);
    EXPECT_EQ(-1, check(2, t2b));
    EXPECT_EQ(3, list_size(s->user_list));
    // no token in the log
    std::string log = rt_log_text();
    // The log may name the uid that was pushed out, but shows stars in place of its token.
    for (const std::string &t : {t1, t2, t5, t2b})
        EXPECT_EQ(std::string::npos, log.find(t));
    EXPECT_NE(std::string::npos, log.find("kick out 1: ***"));
}

// The envelope and its data are judged apart. A missing or mistyped uid, token or EncryptMode
// gives 102; data that cannot be decoded, decrypted or parsed keeps 100 and leaves q.data null, so
// a caller must check the pointer and not just the result.
TEST_F(Auth, CommonRequest)
{
    std::string data = enc_session("{\"type\":1,\"state\":2}");
    // Cutting data to 30 digits leaves 15 bytes, no whole block; dropping its first digit leaves
    // an odd count. The padding row encrypts sixteen 'a' bytes without padding, and the last one,
    // 0x61 or 97, is no valid pad length for a 16-byte block.
    const struct {
        const char *name;
        std::string body;
        int result;
        bool has_data;
    } rows[] = {
        {"whole", "{\"uid\":5,\"token\":\"abc\",\"EncryptMode\":1,\"data\":\"" + data + "\"}", 100, true},
        {"no data", "{\"uid\":5,\"token\":\"abc\",\"EncryptMode\":1}", 100, false},
        {"data 15 bytes", "{\"uid\":5,\"token\":\"abc\",\"EncryptMode\":1,\"data\":\"" + data.substr(0, 30) + "\"}",
         100, false},
        {"data odd", "{\"uid\":5,\"token\":\"abc\",\"EncryptMode\":1,\"data\":\"" + data.substr(1) + "\"}", 100,
         false},
        {"data not hex", "{\"uid\":5,\"token\":\"abc\",\"EncryptMode\":1,\"data\":\"xyz0\"}", 100, false},
        {"data bad padding",
         "{\"uid\":5,\"token\":\"abc\",\"EncryptMode\":1,\"data\":\"" +
             hex(cbc(true, bytes(16, 'a'), skey, s_iv, false)) + "\"}",
         100, false},
        {"data not JSON",
         "{\"uid\":5,\"token\":\"abc\",\"EncryptMode\":1,\"data\":\"" + enc_session("not json") + "\"}", 100, false},
        {"data a number", "{\"uid\":5,\"token\":\"abc\",\"EncryptMode\":1,\"data\":5}", 100, false},
        {"no uid", "{\"token\":\"abc\",\"EncryptMode\":1}", 102, false},
        {"no token", "{\"uid\":5,\"EncryptMode\":1}", 102, false},
        {"token a number", "{\"uid\":5,\"token\":5,\"EncryptMode\":1}", 102, false},
        {"no EncryptMode", "{\"uid\":5,\"token\":\"abc\"}", 102, false},
        {"not JSON", "}{", 102, false},
    };
    for (const auto &r : rows) {
        COMMON_REQ q = get_common_req_data(r.body.c_str());
        EXPECT_EQ(r.result, q.parse_res) << r.name;
        EXPECT_EQ(r.has_data, q.data != nullptr) << r.name;
        if (r.result == 100) {
            EXPECT_EQ(5, q.uid) << r.name;
        }
        // Released for the refused rows too, whatever part of the request was filled in.
        release_common_req(&q);
    }
    COMMON_REQ q = get_common_req_data(rows[0].body.c_str());
    // Starts at -1, a value the request does not hold, so a reader that wrote nothing would be
    // noticed.
    int type = -1, state = -1;
    EXPECT_EQ(0, get_controlVolume_para(q.data, &type, &state));
    EXPECT_EQ(1, type);
    EXPECT_EQ(2, state);
    EXPECT_STREQ("abc", octstr_get_cstr(q.token));
    release_common_req(&q);
    // a token longer than 64 characters is kept to 64
    q = get_common_req_data(("{\"uid\":5,\"token\":\"" + std::string(80, 'a') + "\",\"EncryptMode\":1}").c_str());
    // 64 is also the length of the tokens zrAuth issues, so a real one is not cut.
    EXPECT_EQ(64, octstr_len(q.token));
    release_common_req(&q);
}

TEST_F(Auth, CommonAnswer)
{
    std::string plain = take(create_common_res_data(104, 1, nullptr));
    EXPECT_EQ(104, result_of(plain));
    EXPECT_EQ("1", member(plain, "EncryptMode"));
    EXPECT_EQ("", member(plain, "data"));
    cJSON *d = cJSON_CreateObject();
    cJSON_AddNumberToObject(d, "Result", 2);
    std::string with = take(create_common_res_data(100, 0, d));
    // The answer takes its own encrypted copy of the text, and d still belongs to the caller.
    cJSON_Delete(d);
    // The mode passed in was 0, yet the answer says 1, in line with its data being encrypted.
    EXPECT_EQ("1", member(with, "EncryptMode"));
    EXPECT_EQ("{\"Result\":2}", dec_session(member(with, "data")));
}

// Needs no server, as the readers work on the JSON alone. The pair readers want both type and
// state as whole numbers, so 1.5 and "3" are refused. The LCD reader takes the first it finds of
// WorkMode, Switch and Brightness, so WorkMode 2 with Switch 1 reads as WORK_MODE_TYPE, 2.
TEST(AuthReaders, ParameterReaders)
{
    const struct {
        const char *json;
        int lcd_r, lcd_t, lcd_s;  // LCD reader
        int pair_r, pair_t, pair_s;  // the type/state readers
    } rows[] = {
        {"{\"type\":3,\"state\":1}", -1, 0, 0, 0, 3, 1},
        {"{\"type\":3}", -1, 0, 0, -1, 0, 0},
        {"{\"state\":3}", -1, 0, 0, -1, 0, 0},
        {"{\"type\":\"3\",\"state\":1}", -1, 0, 0, -1, 0, 0},
        {"{\"type\":1.5,\"state\":1}", -1, 0, 0, -1, 0, 0},
        {"{\"WorkMode\":2,\"Switch\":1}", 0, WORK_MODE_TYPE, 2, -1, 0, 0},
        {"{\"Switch\":1,\"Brightness\":9}", 0, SWITCH_TYPE, 1, -1, 0, 0},
        {"{\"Brightness\":9}", 0, BRIGHT_TYPE, 9, -1, 0, 0},
        {"{\"Brightness\":\"9\"}", -1, 0, 0, -1, 0, 0},
        {"{}", -1, 0, 0, -1, 0, 0},
    };
    // Six readers with one signature and one rule, so each row runs through all of them.
    int (*pairs[])(const cJSON *, int *, int *) = {
        get_controlVolume_para, get_controlSound_para, get_controlRadio_para,
        get_controlAudio_para,  get_controlBCM_para,   get_controlAIRCONDITIONER_para};
    for (const auto &r : rows) {
        cJSON *j = cJSON_Parse(r.json);
        int t = 0, s = 0;
        EXPECT_EQ(r.lcd_r, get_controlLCD_para(j, &t, &s)) << r.json;
        if (r.lcd_r == 0) {
            EXPECT_EQ(r.lcd_t, t) << r.json;
            EXPECT_EQ(r.lcd_s, s) << r.json;
        }
        for (auto *f : pairs) {
            // Cleared before each reader, so values left by the one before cannot pass for its
            // own.
            t = s = 0;
            EXPECT_EQ(r.pair_r, f(j, &t, &s)) << r.json;
            if (r.pair_r == 0) {
                EXPECT_EQ(r.pair_t, t) << r.json;
                EXPECT_EQ(r.pair_s, s) << r.json;
            }
        }
        cJSON_Delete(j);
    }
    int t = 0, s = 0;
    // Null is what a request with missing or unreadable data hands on, so the readers must refuse
    // it and not follow it.
    EXPECT_EQ(-1, get_controlLCD_para(nullptr, &t, &s));
    EXPECT_EQ(-1, get_controlVolume_para(nullptr, &t, &s));
}

}  // namespace
