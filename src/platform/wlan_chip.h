#pragma once
// The WLAN chip's two interfaces as the WLAN daemon uses them: the vendor's
// uAP utility library (access point) and the driver's private text command
// (station). On the box these are the vendor library and the driver; in the
// test box (desk variant) every call goes to the chip peer over a unix
// socket, and with no peer every call fails.
#include <cstdint>

// The library's buffers, in its own layout (little-endian, packed).
#pragma pack(push, 1)
struct HTCap_t {
    uint16_t ht_cap;
    uint8_t ampdu_param;
    uint8_t supported_mcs_set[16];
    uint16_t ht_ext_cap;
    uint32_t tx_bf_cap;
    uint8_t asel;
};
struct ieeetypes_subband_set_t {
    uint8_t first_chan;
    uint8_t no_of_chan;
    uint8_t max_tx_pwr;
};
#pragma pack(pop)
static_assert(sizeof(HTCap_t) == 26, "the HT capability is 26 bytes");

#define UAP_BSS_CONFIG_LEN 516
// The most sub-bands parse_domain_file hands back.
#define UAP_MAX_SUB_BANDS 83
// The driver's private ioctl and the size of its text buffer.
#define MLAN_PRIV_IOCTL 0x89FE
#define MLAN_CMD_BUF_LEN 2048

extern "C" {
// 1 when the command was carried out and its response is in cmd (*size
// bytes); anything else a failure.
int uap_ioctl(uint8_t *cmd, uint16_t *size, uint16_t buf_size);
// 1 on success; *status 0 while the BSS is started, 1 while it is stopped.
int get_bss_status(int *status);
// Non-zero when the configuration (UAP_BSS_CONFIG_LEN bytes) was read.
int get_bss_config(uint8_t *buf);
// Non-zero when the configuration (without its first 4 bytes) is valid.
int check_bss_config(uint8_t *buf);
// 0 start, 1 stop; 1 on success.
int send_bss_ctl_ioctl(int req);
// Non-zero on success.
int get_sys_cfg_11n(HTCap_t *cap);
int get_band(int channel, int *band);
// The number of sub-bands written (at most UAP_MAX_SUB_BANDS); 0 failure.
int parse_domain_file(char *country, int band, ieeetypes_subband_set_t *sub_bands, void *unused);
// 1 when the pairwise and group ciphers may go together.
int is_cipher_valid(int pairwise, int group);
// action 1 set, 0 get; 1 on success (*value holds the object's value).
int sg_snmp_mib(uint16_t action, uint16_t oid, uint16_t size, uint8_t *value);
}

// The driver's private command on interface ifname: text (NUL-terminated,
// at most MLAN_CMD_BUF_LEN bytes with its NUL) goes in a MLAN_CMD_BUF_LEN
// buffer that the driver may overwrite with its answer. The ioctl's result:
// 0, or -1.
int mlan_priv_cmd(int sock, const char *ifname, char *buf);

// Desk variant only: the chip peer's socket ("" the default
// "/run/testbox.d/wlan_chip.sock"); tests set their own.
void wlan_chip_set_socket(const char *path);
