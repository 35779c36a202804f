// Fuzz target: the end-of-line test's request dispatcher fed a run of CAN
// frames. Each 10 bytes are one frame: byte 0 its flags (bit 0 extended,
// bit 1 remote, bit 2 a key byte replaced by the expected one, so that the
// test mode is reached), byte 1 its length (mod 9), bytes 2-9 its data. The
// proc's io does nothing: no command runs, no SPI device, no socket; its
// files live in the private directory. Every answer must be an 8-byte
// extended 0x100006E3 frame echoing the request's second byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "local/eol/proc_eol.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"

namespace {

proc_eol *pt;
const struct can_frame *current;
int answers;

int f_open(int)
{
    return -1;
}

int f_send(int, const struct can_frame *f)
{
    if (f->can_dlc != 8)
        abort();
    if (f->can_id == (EOL_RESP_ID | CAN_EFF_FLAG)) {
        answers++;
        // the unsolicited wake-up report aside, an answer echoes data[1]
        if (current && f->data[0] != 0x64 && f->data[1] != current->data[1])
            abort();
    }
    return 16;
}

int f_run(const char *)
{
    return 1 << 8;
}

int f_spi(int)
{
    return -1;
}

void f_sleep(int) {}

int f_post(proc *, int, const void *)
{
    return 0;
}

gpio *f_pmic_get()
{
    return nullptr;
}

int f_pmic_set(gpio *, int)
{
    return 0;
}

// An hour passes at every look, so that the wait after wrong keys never
// keeps the fuzzer out of the test mode.
long f_now_ms()
{
    static long now;
    return now += 3600 * 1000L;
}

const eol_io fake = {f_open,  f_send,     f_run,      f_spi,   f_sleep,
                     f_post,  f_pmic_get, f_pmic_set, f_now_ms};

void setup()
{
    fuzz::runtime();
    proc_module_eol_register();
    proc_eol_set_io(&fake);
    const std::string &d = fuzz::dir();
    fuzz::manager_config(
        "main", "",
        "<array name=\"vyk\"><array name=\"eol\"><key name=\"secret\">00112233</key>"
        "</array></array><key name=\"software_version\">01xx06</key>"
        "<array name=\"modem\"><key name=\"iccid\">8986001234567890123456789</key>"
        "</array>");
    static std::string root = d + "root";
    std::filesystem::create_directories(root + "/tmp");
    proc_eol_set_file_root(root.c_str());
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("vyk-eol", "eol", "main");
    if (!m || !m->proc || rtu_module_prepare(m) != 0)
        abort();
    pt = static_cast<proc_eol *>(m->proc);
    sys_state.store(SYS_STATE_RUN);
    static_cast<_test_can_info *>(hashlist_find_int(pt->hl, 2))->sock = 1000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!pt)
        setup();
    pt->m_st = 0;
    _test_can_info *c = static_cast<_test_can_info *>(hashlist_find_int(pt->hl, 2));
    for (size_t at = 0; at + 10 <= size; at += 10) {
        struct can_frame f {};
        f.can_id = 0x6E2;
        if (data[at] & 1)
            f.can_id |= CAN_EFF_FLAG;
        if (data[at] & 2)
            f.can_id |= CAN_RTR_FLAG;
        f.can_dlc = static_cast<uint8_t>(data[at + 1] % 9);
        memcpy(f.data, data + at + 2, 8);
        if ((data[at] & 4) && f.data[0] == 0x10 && f.data[2] == 0x16)
            f.data[3] = c->checksum;
        answers = 0;
        current = &f;
        proc_eol_can_recv_pro(pt, &f);
        current = nullptr;
        // one answer at most, and none to a frame that is no request
        if (answers > 1 || (answers && (f.can_dlc != 8 || (f.can_id & ~0x7FFu))))
            abort();
        if (pt->m_st < 0 || pt->m_st > 2)
            abort();
    }
    return 0;
}
