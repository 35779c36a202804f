// The protocol layer when keys are missing from the configuration. This
// program never sets them: the configuration manager cannot forget a key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/octstr.h"
#include "conf_fixture.h"
#include "telematics/jt808_prot.h"
#include "telematics/vyk_pto.h"

namespace {

std::string hex_of(const octstr *os)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < octstr_len(os); ++i) {
        s += d[os->data[i] >> 4];
        s += d[os->data[i] & 15];
    }
    return s;
}

TEST(AbsentKeys, SessionKeyAbsentSwitchesOffThenVectorAbsentStaysZero)
{
    conf_fixture::start();
    ASSERT_EQ(vyk_pto_init(), 0);
    // No remote.skey: the cipher goes off, and frames are plain.
    EXPECT_EQ(vyk_pto_is_encrypt(), 0);
    jt808_msg *m = jt808_msg_create();
    m->header.id = MSG_ID_GPS_UPLOAD;
    m->body = octstr_create("abc", 3);
    octstr *f = jt808_msg_pack(m);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(m->header.prop.enc, 0);
    EXPECT_EQ(m->header.prop.len, 3);
    octstr_destroy(f);

    // Once a key is there (a key exchange stored it) the configured switch
    // comes back at its load; the vector was never given, so it is all zero.
    // openssl enc -aes-128-cbc -K 000102030405060708090a0b0c0d0e0f -iv 0...0
    conf_fixture::set("remote.skey", "000102030405060708090a0b0c0d0e0f");
    vyk_pto_s_key_iv_init();
    EXPECT_EQ(vyk_pto_is_encrypt(), 1); // no credential or report goes out in clear
    ASSERT_EQ(vyk_pto_init(), 0);
    EXPECT_EQ(vyk_pto_is_encrypt(), 1);
    octstr *e = vyk_pto_encrypt_cbc(m->body, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(hex_of(e), "b08b1f809a035064420d1d754022ab55");
    octstr_destroy(e);
    jt808_msg_destroy(m);
}

TEST(AbsentKeys, RootKeyAndTerminalNumber)
{
    conf_fixture::start();
    conf_fixture::set("vyk.remote.enc", "true");
    conf_fixture::set("remote.skey", "000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(vyk_pto_init(), 0);
    octstr *p = octstr_create("abc", 3);
    EXPECT_EQ(vyk_pto_encrypt_cbc_with_rootkey(p, 1), nullptr);  // neither
    conf_fixture::set("remote.rootKey", "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(vyk_pto_encrypt_cbc_with_rootkey(p, 1), nullptr);  // no remote.iv
    conf_fixture::set("remote.iv", "00000000000000000000000000000000");
    octstr *e = vyk_pto_encrypt_cbc_with_rootkey(p, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(hex_of(e), "b08b1f809a035064420d1d754022ab55");
    octstr_destroy(e);
    octstr_destroy(p);

    jt808_msg m{};
    EXPECT_EQ(vyk_pto_set_msg_header_phone_number(&m), -1);
    for (uint8_t b : m.header.number)
        EXPECT_EQ(b, 0);
}

} // namespace
