// The switches of the "gpio-keys" input device: each switch's state at start
// and every change, as EVENT_APP_SW {code, val}. The code is the device's own
// switch code; the board's device description maps the lines to them.
#include "vehicle/switches/sw.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"

namespace {

const char sw_dev_name[] = "gpio-keys";
// Capability and state bytes asked for; bounds the switch codes at 127.
constexpr int SW_BYTES = 16;

void post_sw(int code, int val)
{
    event_app_sw e{};
    e.code = code;
    e.val = static_cast<sw_val>(val);
    event_post<EVENT_APP_SW>(e);
}

void module_sw_status_handler(int fd, void *data)
{
    module_sw *sw = static_cast<module_sw *>(data);
    input_event ev;
    ssize_t n = read(fd, &ev, sizeof ev);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return;
        // A dead descriptor stays readable: left watched, it would spin the
        // loop (ENODEV once the device has gone).
        log_error("module[%s]: read sw dev failed[%s], watch stopped.", sw->name,
                  strerror(errno));
        mainloop_unregister_fd(fd);
        close(fd);
        sw->fd = -1;
        return;
    }
    if (n == static_cast<ssize_t>(sizeof ev) && ev.type == EV_SW)
        post_sw(ev.code, ev.value);
}

module_info sw_info = {"sw", module_sw_create};

}  // namespace

struct module *module_sw_create(module_info *info)
{
    int fd = open_input_dev(sw_dev_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_error("module[%s]: open sw dev %s failed[%s].", info->name, sw_dev_name,
                  strerror(errno));
        return nullptr;
    }
    unsigned char caps[SW_BYTES] = {0};
    unsigned char states[SW_BYTES] = {0};
    // A failed ioctl returns no bytes.
    int ncaps = ioctl(fd, EVIOCGBIT(EV_SW, SW_BYTES), caps);
    int nstates = ioctl(fd, EVIOCGSW(SW_BYTES), states);
    if (ncaps < 0)
        ncaps = 0;
    if (nstates < 0)
        nstates = 0;
    for (int i = 0; i < ncaps && i < SW_BYTES; i++)
        for (int b = 0; b < 8; b++)
            if (caps[i] & (1u << b))
                post_sw(i * 8 + b, i < nstates && (states[i] & (1u << b)) ? 1 : 0);
    module_sw *sw = sysbuf_new<module_sw>();
    sw->name = info->name;
    sw->fd = fd;
    log_debug("fd = %d", fd);
    mainloop_register_fd(fd, module_sw_status_handler, sw);
    return sw;
}

void module_sw_register()
{
    module_register(&sw_info);
}
