// The access point's uAP configuration commands.
#include "vehicle/wlan/apcmd.h"

#include <cctype>
#include <cstring>

#include "base/log.h"
#include "base/sysbuf.h"
#include "platform/wlan_chip.h"

namespace {

// Command fields are little-endian and may sit at odd offsets; going byte by byte works for either
// host order and needs no alignment.
uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put16(uint8_t *p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The command buffer from the pool, given back at the end of the step.
struct cmd_buf {
    // Null when the pool gives no buffer: users test b before header() or tlv(), which write
    // through it unchecked.
    uint8_t *b = static_cast<uint8_t *>(sysbuf_getz(APCMD_BUF_LEN));
    size_t len = APCMD_HDR_LEN;
    cmd_buf() = default;
    // A copy would hand the same buffer back to the pool twice.
    cmd_buf(const cmd_buf &) = delete;
    cmd_buf &operator=(const cmd_buf &) = delete;
    ~cmd_buf()
    {
        if (b)
            sysbuf_put(b);
    }
    // Fills the code at offset 4 and the action at 12. The size at offset 6 is written just before
    // sending, because each TLV still changes len.
    void header(uint16_t code, uint16_t action)
    {
        put16(b + 4, code);
        put16(b + 12, action);
    }
    // Appends a 2-byte tag, a 2-byte length and the value. The length counts the value only, while
    // len grows by 4 more: a 2-byte value adds 6. The caller keeps the total within APCMD_BUF_LEN.
    void tlv(uint16_t tag, const void *v, uint16_t n)
    {
        put16(b + len, tag);
        put16(b + len + 2, n);
        std::memcpy(b + len + 4, v, n);
        len += 4u + n;
    }
};

// The result of one command of the system-configure kind.
enum { SEND_FAILED = -1, SEND_CORRUPT = -2, SEND_REFUSED = 0, SEND_OK = 1 };

// Sends the buffer and checks the response (*rlen bytes of it): code,
// first TLV tag and result.
int send_sys_configure(cmd_buf &c, uint16_t *rlen)
{
    // Saved first, since the response overwrites the request in the same buffer.
    uint16_t tag = le16(c.b + APCMD_HDR_LEN);
    put16(c.b + 6, static_cast<unsigned>(c.len));
    *rlen = static_cast<uint16_t>(c.len);
    // rlen goes in as the request's length and comes back as the response's.
    if (uap_ioctl(c.b, rlen, APCMD_BUF_LEN) != 1) {
        log_error("ERR:Command sending failed!\n");
        return SEND_FAILED;
    }
    // The first TLV's tag and length must have arrived before the tag is read below; otherwise
    // bytes left from the request could pass as an answer.
    if (*rlen < APCMD_HDR_LEN + 4) {
        log_error("ERR:Corrupted response!\n");
        return SEND_CORRUPT;
    }
    uint16_t code = le16(c.b + 4), rtag = le16(c.b + APCMD_HDR_LEN);
    if (code != (APCMD_SYS_CONFIGURE | APCMD_RESP_BIT) || rtag != tag) {
        log_error("ERR:Corrupted response! cmd_code=%x, Tlv->tag=%x\n", code, rtag);
        return SEND_CORRUPT;
    }
    // The result field at offset 10 is 0 on success. A refusal is the one failure not logged here,
    // so that the caller can name the setting concerned.
    return le16(c.b + 10) == 0 ? SEND_OK : SEND_REFUSED;
}

// One set command of one TLV, with its success and refusal lines.
int set_one_tlv(uint16_t tag, const void *v, uint16_t n, const char *ok, const char *refused)
{
    cmd_buf c;
    if (!c.b) {
        log_error("ERR:Cannot allocate buffer for command!\n");
        return 0;
    }
    c.header(APCMD_SYS_CONFIGURE, APCMD_ACTION_SET);
    c.tlv(tag, v, n);
    uint16_t rlen;
    int r = send_sys_configure(c, &rlen);
    if (r == SEND_OK)
        log_debug("%s", ok);
    else if (r == SEND_REFUSED)
        log_error("%s", refused);
    // Folds the four results into 1 or 0; a failed or corrupt exchange has already been logged by
    // send_sys_configure.
    return r == SEND_OK;
}

int cfg_ssid(const char *ssid)
{
    size_t n = std::strlen(ssid);
    log_debug("ssid length is %d\n", static_cast<int>(n));
    // A cut SSID would name another network.
    if (n == 0 || n > AP_MAX_SSID_LEN) {
        log_error("ERR:Could not set SSID!\n");
        return 0;
    }
    // The TLV length carries the SSID's size, so the terminating null is not sent.
    return set_one_tlv(MRVL_SSID_TLV_ID, ssid, static_cast<uint16_t>(n),
                       "SSID setting successful\n", "ERR:Could not set SSID!\n");
}

int cfg_channel()
{
    const uint8_t v[2] = {0, AP_CHANNEL};
    return set_one_tlv(MRVL_CHANNELCONFIG_TLV_ID, v, 2, "Channel setting successful\n",
                       "ERR:Could not set channel!\n");
}

int cfg_80211n()
{
    HTCap_t cap;
    std::memset(&cap, 0, sizeof cap);
    // The set command replaces the whole capability, so the firmware's present one is read first
    // and only its leading bytes are changed.
    if (!get_sys_cfg_11n(&cap)) {
        log_error("Fail to get 11n parameters from firmware\n");
        return 0;
    }
    uint8_t v[sizeof cap];
    std::memcpy(v, &cap, sizeof v);
    // Bytes 0 to 3 are replaced, the first two in the command's byte order; the rest goes back as
    // the firmware reported it.
    put16(v, AP_HT_CAP);
    v[2] = AP_AMPDU_PARAM;
    v[3] = 0xFF;
    cmd_buf c;
    if (!c.b) {
        log_error("ERR:Cannot allocate buffer for command!\n");
        return 0;
    }
    c.header(APCMD_SYS_CONFIGURE, APCMD_ACTION_SET);
    c.tlv(HT_CAPABILITY_TLV_ID, v, sizeof v);
    uint16_t rlen;
    int r = send_sys_configure(c, &rlen);
    if (r == SEND_OK)
        log_debug("Configure 802.11n parameters successful\n");
    else if (r == SEND_REFUSED)
        log_error("ERR: Could not set 802.11n parameters!\n");
    return r == SEND_OK;
}

int cfg_auth_open()
{
    // Sent for secured and open networks alike; in apcmd_cfg_ap the protocol, cipher and
    // passphrase commands make the difference.
    const uint8_t v = 0;
    return set_one_tlv(MRVL_AUTH_TLV_ID, &v, 1, "authentication mode setting successful\n",
                       "ERR:Could not set authentication mode!\n");
}

}  // namespace

int apcmd_cfg_protocol(int protocol)
{
    log_debug("protocol: 0x%x\n", protocol);
    // Only these three protocols fetch the key management first. For others akmp stays zero, and
    // it is sent unless the protocol is no security or static WEP.
    bool wpa = protocol == PROTOCOL_WPA || protocol == PROTOCOL_WPA2 ||
               protocol == PROTOCOL_WPA2_MIXED;
    uint8_t proto[2];
    put16(proto, static_cast<unsigned>(protocol));
    uint8_t akmp[4] = {0, 0, 0, 0};
    uint16_t rlen;
    if (wpa) {
        // The key management is kept as the firmware has it.
        cmd_buf g;
        if (!g.b) {
            log_error("ERR:Cannot allocate buffer for command!\n");
            return 0;
        }
        g.header(APCMD_SYS_CONFIGURE, APCMD_ACTION_GET);
        // The protocol TLV has to come first: send_sys_configure compares the response's first tag
        // with it, and the offset below counts on this order.
        g.tlv(MRVL_PROTOCOL_TLV_ID, proto, 2);
        g.tlv(MRVL_AKMP_TLV_ID, akmp, 4);
        int r = send_sys_configure(g, &rlen);
        if (r == SEND_REFUSED)
            log_error("ERR:Could not set protocol!\n");
        if (r != SEND_OK)
            return 0;
        // The second TLV starts after the protocol TLV's 4-byte head and 2-byte value, hence 6. It
        // needs 8 bytes itself, 4 of head and 4 of value, so a response shorter than the header
        // plus 14 is rejected before anything is copied.
        const size_t at = APCMD_HDR_LEN + 6;
        if (rlen < at + 8 || le16(g.b + at) != MRVL_AKMP_TLV_ID || le16(g.b + at + 2) < 4) {
            log_error("ERR:Corrupted response!\n");
            return 0;
        }
        std::memcpy(akmp, g.b + at + 4, 4);
        log_debug("KeyMgmt: 0x%x\n", le16(akmp));
    }
    cmd_buf c;
    if (!c.b) {
        log_error("ERR:Cannot allocate buffer for command!\n");
        return 0;
    }
    c.header(APCMD_SYS_CONFIGURE, APCMD_ACTION_SET);
    c.tlv(MRVL_PROTOCOL_TLV_ID, proto, 2);
    // Without security or with static WEP the command carries the protocol TLV alone.
    if (protocol != PROTOCOL_NO_SECURITY && protocol != PROTOCOL_STATIC_WEP)
        c.tlv(MRVL_AKMP_TLV_ID, akmp, 4);
    int r = send_sys_configure(c, &rlen);
    if (r == SEND_OK)
        log_debug("protocol setting successful\n");
    else if (r == SEND_REFUSED)
        log_error("ERR:Could not set protocol!\n");
    return r == SEND_OK;
}

int apcmd_cfg_cipher(int pairwise, int group)
{
    const int allowed = CIPHER_TKIP | CIPHER_AES_CCMP;
    // Any bit outside TKIP and AES CCMP is refused. Zero passes this test and is left to
    // is_cipher_valid, which judges the pair as a whole.
    if (pairwise & ~allowed) {
        log_error("ERR:Illegal PAIRWISE_CIPHER parameter %d.\n", pairwise);
        return 0;
    }
    if (group & ~allowed) {
        log_error("ERR:Illegal GROUP_CIPHER parameter %d.\n", group);
        return 0;
    }
    if (is_cipher_valid(pairwise, group) != 1) {
        log_error("ERR:Wrong group and pairwise cipher combination!\n");
        return 0;
    }
    const uint8_t v[2] = {static_cast<uint8_t>(pairwise), static_cast<uint8_t>(group)};
    return set_one_tlv(MRVL_CIPHER_TLV_ID, v, 2, "cipher setting successful\n",
                       "ERR:Could not set cipher parameters!\n");
}

int apcmd_cfg_wpa_passphrase(const char *passphrase)
{
    // A null passphrase counts as length 0 and so ends as too short, without being dereferenced.
    size_t n = passphrase ? std::strlen(passphrase) : 0;
    if (n < AP_MIN_PASSPHRASE_LEN) {
        log_error("ERR:PASSPHRASE too short.\n");
        return 0;
    }
    if (n > AP_MAX_PASSPHRASE_LEN) {
        log_error("ERR:PASSPHRASE too long.\n");
        return 0;
    }
    // Both limits are inclusive, and the terminating null is not sent.
    return set_one_tlv(MRVL_WPA_PASSPHRASE_TLV_ID, passphrase, static_cast<uint16_t>(n),
                       "WPA passphrase setting successful\n",
                       "ERR:Could not set WPA passphrase!\n");
}

int apcmd_cfg_80211d()
{
    char country[4] = "CN ";
    int band = 0;
    if (!get_band(AP_CHANNEL, &band)) {
        log_error("ERR:couldn't get band from channel!\n");
        return 0;
    }
    ieeetypes_subband_set_t sub[UAP_MAX_SUB_BANDS];
    int n = parse_domain_file(country, band, sub, nullptr);
    // n sizes the copy into v below, which has room for UAP_MAX_SUB_BANDS entries; a larger count
    // would write past its end.
    if (n <= 0 || n > UAP_MAX_SUB_BANDS) {
        log_error("Parsing Failed\n");
        return 0;
    }
    int status = 0;
    if (get_bss_status(&status) != 1) {
        log_error("ERR:Cannot get current bss status!\n");
        return 0;
    }
    // Status 0 means the BSS is running, the reverse of a usual flag. The domain can be set only
    // while it is stopped.
    if (status == 0) {
        log_error("ERR: 11d status can not be changed after BSS start!\n");
        return 0;
    }
    log_debug("wlan set country is $%s$\n", country);
    for (int i = 0; i < 2; i++) {
        char ch = country[i];
        if (ch < 'A' || ch > 'z') {
            log_error("Invalid Country Code\n");
            return 0;
        }
        country[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    log_debug("wlan set country is $%s$\n", country);
    cmd_buf c;
    if (!c.b) {
        log_error("ERR:Cannot allocate buffer from command!\n");
        return 0;
    }
    c.header(APCMD_CFG_80211D, APCMD_ACTION_SET);
    // Three country bytes, the trailing space included, then three bytes per sub-band: with n = 2
    // the value is 9 bytes and c.len grows by 13.
    uint8_t v[3 + 3 * UAP_MAX_SUB_BANDS];
    std::memcpy(v, country, 3);
    std::memcpy(v + 3, sub, 3u * static_cast<unsigned>(n));
    c.tlv(TLV_TYPE_COUNTRY, v, static_cast<uint16_t>(3 + 3 * n));
    // This command's size leaves out the 4 leading bytes.
    put16(c.b + 6, static_cast<unsigned>(c.len - 4));
    // The transfer length still counts the 4 bytes left out of the size field. That difference and
    // the other response code are why send_sys_configure is not used here.
    uint16_t rlen = static_cast<uint16_t>(c.len);
    if (uap_ioctl(c.b, &rlen, APCMD_BUF_LEN) != 1) {
        log_error("ERR:Command sending failed!\n");
        return 0;
    }
    if (rlen < APCMD_HDR_LEN + 4) {
        log_error("ERR:Corrupted response!\n");
        return 0;
    }
    if (le16(c.b + 4) != (APCMD_CFG_80211D | APCMD_RESP_BIT) ||
        le16(c.b + 10) != 0) {
        log_error("ERR:Command Response incorrect!\n");
        return 0;
    }
    log_debug("Set executed successfully\n");
    uint8_t on = 1;
    // Switched on after the domain is in place. The outcome decides only the log line: the
    // function returns 1 either way.
    if (sg_snmp_mib(APCMD_ACTION_SET, 9, 1, &on) == 1)
        log_debug("802.11d %sd \n", on ? "enable" : "disable");
    return 1;
}

int ap_start()
{
    int status = 0;
    if (get_bss_status(&status) != 1) {
        log_error("ERR:Cannot get current bss status!\n");
        return 0;
    }
    if (status == 0) {
        log_error("ERR: Could not start BSS! BSS already started!\n");
        return 0;
    }
    uint8_t *cfg = static_cast<uint8_t *>(sysbuf_getz(UAP_BSS_CONFIG_LEN));
    if (!cfg) {
        log_error("ERR:Cannot allocate buffer from command!\n");
        return 0;
    }
    int r = 0;
    // The configuration is read back and checked before the start command goes out. It begins 4
    // bytes into the buffer, and any failed step leaves r at 0 and still reaches the sysbuf_put
    // below.
    if (!get_bss_config(cfg))
        log_error("ERR:Reading current bss configuration\n");
    else if (!check_bss_config(cfg + 4))
        log_error("ERR: Wrong bss configuration!\n");
    else
        r = send_bss_ctl_ioctl(0) == 1;
    sysbuf_put(cfg);
    return r;
}

int ap_stop()
{
    int status = 0;
    if (get_bss_status(&status) != 1) {
        log_error("ERR:Cannot get current bss status!\n");
        return 0;
    }
    // Sent whatever the status says; if the BSS was already stopped, the answer is ignored and 0
    // is returned.
    int r = send_bss_ctl_ioctl(1);
    if (status == 1) {
        log_error("ERR: Could not stop BSS! BSS already stopped!\n");
        return 0;
    }
    return r == 1;
}

int apcmd_cfg_ap(int auth_mode, const char *ssid, const char *passphrase)
{
    // A null SSID becomes an empty one, which cfg_ssid refuses. The sequence ends at the first
    // failure, and settings already accepted by the firmware are not undone.
    if (!cfg_ssid(ssid ? ssid : "")) {
        log_error("apcmd_cfg_set_ssid failed !");
        return 0;
    }
    if (!cfg_channel()) {
        log_error("apcmd_cfg_set channel failed !");
        return 0;
    }
    if (!cfg_80211n()) {
        log_error("apcmd_cfg_set 80211n failed !");
        return 0;
    }
    // Must come before ap_start and needs a stopped BSS, so with the access point running the
    // whole sequence fails here, after the SSID, channel and 802.11n settings were sent.
    if (!apcmd_cfg_80211d()) {
        log_error("apcmd_cfg_set 80211d failed !");
        return 0;
    }
    if (!cfg_auth_open()) {
        log_error("apcmd_cfg_set auth failed !");
        return 0;
    }
    // Any non-zero mode means WPA2 with AES CCMP for both ciphers; with 0 the passphrase is not
    // looked at.
    if (auth_mode != 0) {
        if (!apcmd_cfg_protocol(PROTOCOL_WPA2)) {
            log_error("apcmd_cfg_set protocol failed !");
            return 0;
        }
        if (!apcmd_cfg_cipher(CIPHER_AES_CCMP, CIPHER_AES_CCMP)) {
            log_error("apcmd_cfg_set cipher failed !");
            return 0;
        }
        if (!apcmd_cfg_wpa_passphrase(passphrase)) {
            log_error("apcmd_cfg_set passwd failed !");
            return 0;
        }
    } else if (!apcmd_cfg_protocol(PROTOCOL_NO_SECURITY)) {
        log_error("apcmd_cfg_set protocol failed !");
        return 0;
    }
    // Last, because ap_start checks the configuration that the steps above have built up in the
    // firmware.
    if (!ap_start()) {
        log_error("apcmd wland start failed !");
        return 0;
    }
    return 1;
}
