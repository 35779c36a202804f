// Fuzz target: the access point's configuration commands against a chip whose
// every answer comes from the input: each library call takes its result and
// its bytes (a response of any size from 0 to 65535 over the command buffer,
// the HT capability, band, sub-bands and their count, the BSS state and
// configuration) from the next bytes. This target is the chip: it defines the
// uAP library's calls itself, so no socket and no peer are involved.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/wlan_chip.h"
#include "vehicle/wlan/apcmd.h"
#include "fuzz_support.h"

namespace {

// The chip's script: the bytes not yet given out; zeros once it runs dry.
struct script {
    const uint8_t *p = nullptr;
    size_t left = 0;

    uint8_t u8()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    uint16_t u16()
    {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    int32_t i32()
    {
        uint32_t v = u16();
        return static_cast<int32_t>(v | static_cast<uint32_t>(u16()) << 16);
    }
    // Up to n bytes into out; what the script lacks stays as it was.
    void bytes(void *out, size_t n)
    {
        size_t k = n < left ? n : left;
        std::memcpy(out, p, k);
        p += k;
        left -= k;
    }
    // A call's result: mostly the success value, sometimes anything.
    int result(int ok)
    {
        uint8_t r = u8();
        return r < 0xC0 ? ok : static_cast<int8_t>(r);
    }
};

script chip;

}  // namespace

extern "C" {
int uap_ioctl(uint8_t *cmd, uint16_t *size, uint16_t buf_size)
{
    int r = chip.result(1);
    // The firmware's answer over the command, as many bytes as the buffer
    // holds; the size it reports may be anything.
    uint16_t n = chip.u16();
    chip.bytes(cmd, n < buf_size ? n : buf_size);
    *size = n;
    return r;
}

int get_bss_status(int *status)
{
    int r = chip.result(1);
    *status = static_cast<int8_t>(chip.u8());
    return r;
}

int get_bss_config(uint8_t *buf)
{
    int r = chip.result(1);
    chip.bytes(buf, UAP_BSS_CONFIG_LEN);
    return r;
}

int check_bss_config(uint8_t *)
{
    return chip.result(1);
}

int send_bss_ctl_ioctl(int)
{
    return chip.result(1);
}

int get_sys_cfg_11n(HTCap_t *cap)
{
    int r = chip.result(1);
    chip.bytes(cap, sizeof *cap);
    return r;
}

int get_band(int, int *band)
{
    int r = chip.result(1);
    *band = chip.i32();
    return r;
}

int parse_domain_file(char *, int, ieeetypes_subband_set_t *sub_bands, void *)
{
    // The library writes at most its own maximum, and may claim any count.
    int n = chip.i32();
    uint8_t k = chip.u8();
    chip.bytes(sub_bands, 3u * (k < UAP_MAX_SUB_BANDS ? k : UAP_MAX_SUB_BANDS));
    return n;
}

int is_cipher_valid(int, int)
{
    return chip.result(1);
}

int sg_snmp_mib(uint16_t, uint16_t, uint16_t size, uint8_t *value)
{
    int r = chip.result(1);
    chip.bytes(value, size);
    return r;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    // The first piece: mode byte, SSID and pass phrase; the second the chip.
    auto parts = fuzz::pieces(data, size, 2);
    const std::string &head = parts[0];
    int mode = head.empty() ? 1 : static_cast<uint8_t>(head[0]);
    std::string rest = head.empty() ? std::string() : head.substr(1);
    size_t cut = rest.find('\0');
    std::string ssid = rest.substr(0, cut);
    std::string pass = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    chip.p = reinterpret_cast<const uint8_t *>(parts[1].data());
    chip.left = parts[1].size();

    apcmd_cfg_ap(mode & 1, ssid.c_str(), pass.c_str());
    if (mode & 2)
        ap_stop();
    if (mode & 4)
        apcmd_cfg_80211d();
    if (mode & 8)
        apcmd_cfg_protocol(mode >> 4);
    return 0;
}
