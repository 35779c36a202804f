#pragma once
// The access point's configuration commands: little-endian TLV buffers of
// 2048 bytes handed to the chip's uAP library, each response checked.
// Results: 1 success, 0 failure (each failure logs its own error line).
#include <cstddef>
#include <cstdint>

#define APCMD_BUF_LEN 2048
#define APCMD_HDR_LEN 14
#define APCMD_SYS_CONFIGURE 0x00B0
#define APCMD_CFG_80211D 0x005B
#define APCMD_RESP_BIT 0x8000
#define APCMD_ACTION_GET 0
#define APCMD_ACTION_SET 1

enum {
    MRVL_SSID_TLV_ID = 0x0000,
    MRVL_CHANNELCONFIG_TLV_ID = 0x012A,
    HT_CAPABILITY_TLV_ID = 0x002D,
    MRVL_AUTH_TLV_ID = 0x011F,
    MRVL_PROTOCOL_TLV_ID = 0x0140,
    MRVL_AKMP_TLV_ID = 0x0141,
    MRVL_CIPHER_TLV_ID = 0x0142,
    MRVL_WPA_PASSPHRASE_TLV_ID = 0x013C,
    TLV_TYPE_COUNTRY = 0x0007,
};

enum {
    PROTOCOL_NO_SECURITY = 1,
    PROTOCOL_STATIC_WEP = 2,
    PROTOCOL_WPA = 0x08,
    PROTOCOL_WPA2 = 0x20,
    PROTOCOL_WPA2_MIXED = 0x28,
};
enum { CIPHER_TKIP = 0x04, CIPHER_AES_CCMP = 0x08 };

#define AP_CHANNEL 6
#define AP_HT_CAP 0x112C
#define AP_AMPDU_PARAM 3
#define AP_MAX_SSID_LEN 32
#define AP_MIN_PASSPHRASE_LEN 8
#define AP_MAX_PASSPHRASE_LEN 64

// The whole configuration and start: auth_mode 0 open, else WPA2-PSK/AES
// with passphrase.
int apcmd_cfg_ap(int auth_mode, const char *ssid, const char *passphrase);
int apcmd_cfg_protocol(int protocol);
int apcmd_cfg_cipher(int pairwise, int group);
int apcmd_cfg_wpa_passphrase(const char *passphrase);
// Country "CN" with the sub-bands of the band of channel 6, then 802.11d on.
int apcmd_cfg_80211d();
int ap_start();
int ap_stop();
