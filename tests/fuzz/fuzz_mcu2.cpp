// MCU2's report frames through the MCU2 link's frame handler. Input: one or
// more 16-byte can_frame records (identifier in host order, length, data),
// as the link's socket reads them. The link has no socket here, so nothing
// is sent; the eMMC request goes to a file in the run's private directory.
#include <linux/can.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "fuzz_support.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_event.h"
#include "runtime/rtu_loop.h"
#include "vehicle/mcuinteract/mcuinteract.h"

namespace {

module_mcuinteract *link_under_test()
{
    static module_mcuinteract *m = [] {
        sysbuf_init();
        rtu_register_sys_evops();
        event_catalogue_register();
        fuzz::setup();
        static std::string emmc = fuzz::dir() + "poweroff_notification";
        close(open(emmc.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        module_mcuinteract *l = mcuinteract_new("/nonexistent/uds_if_config.xml");
        l->emmc_path = emmc.c_str();
        // No loops: posts reach nobody and are not recorded.
        sys_state.store(SYS_STATE_RUN);
        return l;
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    module_mcuinteract *m = link_under_test();
    for (size_t off = 0; off + sizeof(can_frame) <= size; off += sizeof(can_frame)) {
        can_frame f;
        memcpy(&f, data + off, sizeof f);
        mcuinteract_handle_frame(m, &f);
    }
    return 0;
}
