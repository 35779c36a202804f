// The modem's power layer: the power key, the reset pulse and the search for
// the AT port.
#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/gpio.h"
#include "base/log.h"
#include "base/octstr.h"
#include "rild_internal.h"

namespace {

// Switches the modem by holding a GPIO line high while a timer polls whether the device node of
// the control port is there or gone, as wanted. rild_pwr_init hands the other functions out as
// pointers. A power request just records the wanted state and starts the timer; the query handler
// drives the line, starts the timer again and in the end calls pwr_state_change with the state it
// found last.
constexpr int PWR_QRY_FIRST_MS = 20;
constexpr int PWR_QRY_MS = 1000;
constexpr int PWR_QRY_MAX = 12;

// One modem daemon per process.
struct _rild_huawei_power {
    // -1 means that no request is running; 0 or 1 is the state waited for.
    int pwr_pending = -1;
    timer *timer_qry = nullptr;
    int qry_cnt = 0;
} huawei_pwr;

}  // namespace

int rild_huawei_modem_set_power(proc_rild *p, int on)
{
    if (!p->pwr.pwr_on) {
        log_error("no pwr_on gpio found %x", 0);
        return -1;
    }
    log_debug("modem pwr [%d]", on);
    huawei_pwr.pwr_pending = on ? 1 : 0;
    if (!huawei_pwr.timer_qry)
        huawei_pwr.timer_qry = sys_timer_create(p, p, rild_huawei_pwr_qry);
    sys_timer_start(huawei_pwr.timer_qry, PWR_QRY_FIRST_MS);
    return 0;
}

void rild_huawei_pwr_qry(void *data)
{
    auto *p = static_cast<proc_rild *>(data);
    if (huawei_pwr.pwr_pending == -1)
        return;
    huawei_pwr.qry_cnt++;
    // The first twelve calls look at the port and the thirteenth gives up: with delays of 20 ms
    // and then 1000 ms, that is about 12 seconds after the request.
    if (huawei_pwr.qry_cnt <= PWR_QRY_MAX) {
        std::string path = std::string("/dev/") + octstr_get_cstr(p->ctrl_port);
        struct stat st;
        int ret = p->ctrl_port && octstr_len(p->ctrl_port) > 0 && stat(path.c_str(), &st) == 0;
        log_debug("checking [%s], ret = %d", path.c_str(), ret);
        p->modem_st.power = ret;
        if (ret != huawei_pwr.pwr_pending) {
            // The line stays high between the checks and falls once the state matches or the
            // checks run out.
            gpio_set_value(p->pwr.pwr_on, 1);
            sys_timer_start(huawei_pwr.timer_qry, PWR_QRY_MS);
            return;
        }
    } else {
        log_error("fail to operate modem power");
    }
    huawei_pwr.pwr_pending = -1;
    huawei_pwr.qry_cnt = 0;
    gpio_set_value(p->pwr.pwr_on, 0);
    if (p->pwr_state_change)
        p->pwr_state_change(p, p->modem_st.power);
}

int rild_huawei_force_reset(proc_rild *p)
{
    if (!p->pwr.pwr_en)
        return 0;
    log_debug("modem force reset");
    gpio_set_value(p->pwr.pwr_en, 1);
    // The pulse blocks the calling thread for its one second.
    sleep(1);
    gpio_set_value(p->pwr.pwr_en, 0);
    return 0;
}

int rild_huawei_scan_pcui(proc_rild *p)
{
    std::vector<std::string> names;
    if (DIR *d = opendir("/sys/class/tty/")) {
        while (dirent *e = readdir(d)) {
            if (std::string(e->d_name).compare(0, 6, "ttyUSB") == 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    // Index 2 is read below, so fewer than three names is a failure, and p->pcui then keeps its
    // old value.
    if (names.size() < 3) {
        log_error("proc[%s]: scan dir /sys/class/tty failed[%d].", octstr_get_cstr(p->proc::name),
                  static_cast<int>(names.size()));
        return -1;
    }
    std::sort(names.begin(), names.end());
    octstr_destroy(p->pcui);
    p->pcui = octstr_str_create(names[2].c_str());
    log_debug("use pcui port [%s]", names[2].c_str());
    return 0;
}

int rild_huawei_set_usb_bind(proc_rild *, int)
{
    return 0;
}

int rild_pwr_init(_rild_pwr *pwr)
{
    if (!pwr)
        return -1;
    pwr->set_pwr = rild_huawei_modem_set_power;
    pwr->set_usb_bind = rild_huawei_set_usb_bind;
    pwr->scan_pcui = rild_huawei_scan_pcui;
    pwr->force_reset = rild_huawei_force_reset;
    return 0;
}
