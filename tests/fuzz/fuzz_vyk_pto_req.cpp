// Fuzz target: the platform's request handlers (parameters, attributes,
// terminal control, update, driving records, special settings, vehicle
// control) fed arbitrary bodies. The first byte chooses the request, the
// second and third its serial, the rest is the body. Keys and the settings
// file are written into the target's private directory.
#include <cstdint>
#include <string>

#include "base/octstr.h"
#include "fuzz_platform.h"
#include "runtime/rtu.h"
#include "telematics/jt808_prot.h"
#include "telematics/vyk_pto.h"
#include "telematics/vyk_pto_req.h"

namespace {

const struct {
    uint16_t id;
    vyk_pto_req_func func;
} handlers[] = {
    {MSG_ID_REMOTE_SETTINGS, vyk_pto_remote_req_settings},
    {MSG_ID_REMOTE_GET_SETTINGS, vyk_pto_remote_req_get_all_settings},
    {MSG_ID_REMOTE_CTRL, vyk_pto_remote_req_ctl_kxb},
    {MSG_ID_REMOTE_GET_SPEC_SETTINGS, vyk_pto_remote_req_get_settings},
    {MSG_ID_REMOTE_GET_ATTRIBUATES, vyk_pto_remote_req_get_kxb_prop},
    {MSG_ID_REMOTE_UP, vyk_pto_remote_req_update_kxb},
    {MSG_ID_REMOTE_DRIVE_RD_REQ, vyk_pto_remote_req_trave_data},
    {MSG_ID_REMOTE_SET_TRIVE_SETTINGS, vyk_pto_remote_req_trave_settings},
    {MSG_ID_REMOTE_SET_SPEC_SETTINGS, vyk_pto_remote_req_set_kxb_prop},
    {MSG_ID_REMOTE_CAR_CTRL, vyk_pto_remote_req_ctrl},
};

void once()
{
    static bool done;
    if (done)
        return;
    done = true;
    fuzz::setup();
    static std::string ins = fuzz::dir() + "inspector_config.xml";
    fuzz::write_file(ins, "<config><key name=\"remote_control_timeout\">5</key></config>");
    vyk_pto_set_inspector_path(ins.c_str());
    fuzz::platform();
    // Past start-up: events are delivered (to nobody), not recorded.
    sys_state = SYS_STATE_PREPARE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 4096)
        return 0;
    once();
    const auto &h = handlers[data[0] % (sizeof handlers / sizeof handlers[0])];
    jt808_msg req{};
    req.header.id = h.id;
    req.header.seq = uint16_t(data[1] << 8 | data[2]);
    req.body = size > 3 ? octstr_create(data + 3, int(size - 3)) : nullptr;
    jt808_msg out{};
    octstr *frame = vyk_pto_req_reply(h.func, &req, &out);
    octstr_destroy(frame);
    octstr_destroy(req.body);
    octstr_destroy(out.body);
    return 0;
}
