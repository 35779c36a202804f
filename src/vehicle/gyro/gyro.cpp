// The motion sensors.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "vehicle/gyro/gyro.h"

namespace {

// Put in front of the sysfs and device paths when the test starts, so a later change does not move
// devices already open.
std::string root;

const char *const devices[2] = {"/dev/input/event0", "/dev/input/event1"};
const char accel_dir[] = "/sys/bus/spi/devices/spi2.0/input/input0/accel/";
const char gyro_dir[] = "/sys/bus/spi/devices/spi2.0/input/input1/gyro/";

// With value "1" and attr "enable" the shell runs echo 1 > followed by root, dir and enable, so
// dir must end in a slash.
void echo(const std::string &value, const char *dir, const char *attr)
{
    // The only variable is an int setting: the text is ours.
    std::string cmd = "echo " + value + " > " + root + dir + attr;
    system_call_with_check(cmd.c_str());
}

// The first three events must be EV_MSC with codes 0, 1 and 2 in that order, the three axes. A
// cleared row fails, as its type 0 is not EV_MSC.
bool sample_complete(const input_event *ev)
{
    for (int i = 0; i < 3; i++)
        if (ev[i].type != EV_MSC || ev[i].code != i)
            return false;
    return true;
}

// Each descriptor fills its own row of recv, and whichever device completes the pair triggers the
// post. A device that delivers again before the other overwrites its earlier sample.
int proc_gyro_recv_handler(int fd, proc *p)
{
    proc_gyro *g = static_cast<proc_gyro *>(p);
    int idx = fd == g->fd[0] ? 0 : 1;
    ssize_t n = read(fd, g->recv[idx], sizeof g->recv[idx]);
    if (n <= 0) {
        // Having no data right now, or being interrupted, does not mean the device is lost, so the
        // watch stays.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        // A removed device stays readable: stop watching it.
        log_error("proc[%s]: %s gone (%s), no longer watched", octstr_get_cstr(p->name),
                  devices[idx], n == 0 ? "end of file" : strerror(errno));
        proc_unregister_fd(p, fd);
        return 0;
    }
    if (!sample_complete(g->recv[0]) || !sample_complete(g->recv[1]))
        return 0;
    event_proc_gyro rec{};
    rec.acc_x = g->recv[0][0].value;
    rec.acc_y = g->recv[0][1].value;
    rec.acc_z = g->recv[0][2].value;
    rec.gyr_x = g->recv[1][0].value;
    rec.gyr_y = g->recv[1][1].value;
    rec.gyr_z = g->recv[1][2].value;
    // Clearing both rows makes sample_complete fail until both devices have delivered again, so no
    // sample is posted twice.
    memset(g->recv, 0, sizeof g->recv);
    proc_event_post<EVENT_PROC_GYRO>(p, rec);
    return 0;
}

// Acts on the first TEST_START only; the flag keeps later ones from opening and registering the
// devices again.
void proc_gyro_event_eol_handler(event_proc_eol *rec, proc *p)
{
    proc_gyro *g = static_cast<proc_gyro *>(p);
    if (rec->item != TEST_START || g->is_gyro_initialized)
        return;
    // Rate and scale are written before enable, so the sensors start with their settings in place.
    std::string rate = std::to_string(g->polling_rate);
    echo(rate, accel_dir, "polling_rate");
    echo(rate, gyro_dir, "polling_rate");
    echo("2000", gyro_dir, "scale");
    echo("1", accel_dir, "enable");
    echo("1", gyro_dir, "enable");
    for (int i = 0; i < 2; i++) {
        std::string path = root + devices[i];
        g->fd[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (g->fd[i] < 0) {
            log_debug("proc[%s]: Open file %s failed!", octstr_get_cstr(p->name), path.c_str());
            // An event needs samples from both devices, so after a failed open the next one is not
            // tried.
            break;
        }
        log_debug("proc[%s]: Open file %s succeed", octstr_get_cstr(p->name), path.c_str());
        proc_register_fd(p, g->fd[i], proc_gyro_recv_handler);
    }
    g->is_gyro_initialized = 1;
}

int proc_gyro_prepare(proc *p)
{
    proc_event_subscribe<EVENT_PROC_EOL, proc_gyro_event_eol_handler>(p);
    return 0;
}

const xml_proc *polling_rate_element(xmlNodePtr node, void *data, void **)
{
    proc_gyro *g = static_cast<proc_gyro *>(data);
    log_debug("get polling_rate");
    octstr *text = xml_node_text(node);
    // Only stored here; the TEST_START handler writes it to both sensors.
    g->polling_rate = atoi(octstr_get_cstr(text));
    octstr_destroy(text);
    log_debug("proc[%s]: polling_rate : %d", octstr_get_cstr(g->name), g->polling_rate);
    return nullptr;
}

const xml_proc gyro_procs[] = {
    {"polling_rate", polling_rate_element},
    {nullptr, nullptr},
};

const xml_proc *proc_gyro_get_xml_procs(proc *)
{
    return gyro_procs;
}

const proc_ops gyro_ops = {proc_gyro_prepare, nullptr, nullptr, proc_gyro_get_xml_procs};

proc_module_info gyro_info = {"proc-gyro", proc_gyro_create, nullptr, nullptr};

}  // namespace

void proc_gyro_set_root(const char *r)
{
    root = r ? r : "";
}

proc *proc_gyro_create()
{
    proc_gyro *g = sysbuf_new<proc_gyro>();
    // 0 is a valid descriptor, so -1 stands for not open.
    g->fd[0] = g->fd[1] = -1;
    g->ops = &gyro_ops;
    return g;
}

void proc_gyro_register()
{
    proc_module_register(&gyro_info);
}
