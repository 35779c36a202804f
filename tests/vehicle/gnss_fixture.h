#pragma once
// What the GNSS manager's and the time synchronisation's tests share: loop
// "main" running, a recorder of the events they post, and a pseudo-terminal
// that stands for the receiver's serial port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "../runtime/support_rt.h"
#include "base/gpio.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"

namespace gnss_test {

// Every event of the recorded identifiers, as posted (copied on loop main).
struct recorded {
    int id;
    std::vector<unsigned char> rec;
    template <typename T>
    const T &as() const
    {
        return *reinterpret_cast<const T *>(rec.data());
    }
};

inline std::mutex &rec_lock()
{
    // never destroyed: the loops' threads may still record while the
    // process exits
    static std::mutex *m = new std::mutex;
    return *m;
}

inline std::vector<recorded> &events()
{
    static std::vector<recorded> *v = new std::vector<recorded>;
    return *v;
}

inline void on_event(event *e, void *)
{
    const evcat_entry *row = event_catalogue_find(e->name);
    size_t size = row ? row->size : sizeof(event);
    recorded r{e->name, std::vector<unsigned char>(reinterpret_cast<unsigned char *>(e),
                                                   reinterpret_cast<unsigned char *>(e) + size)};
    std::lock_guard<std::mutex> g(rec_lock());
    events().push_back(r);
}

// The recorded events of one identifier.
inline std::vector<recorded> of(int id)
{
    std::lock_guard<std::mutex> g(rec_lock());
    std::vector<recorded> out;
    for (const recorded &r : events())
        if (r.id == id)
            out.push_back(r);
    return out;
}

inline void clear_events()
{
    std::lock_guard<std::mutex> g(rec_lock());
    events().clear();
}

inline rtu_loop *main_loop()
{
    return rt_loop("main");
}

// Runs fn on loop main and waits for it.
inline void on_main(const std::function<void()> &fn)
{
    ASSERT_TRUE(rt_run_on(main_loop(), fn));
}

// Configuration (extra_main inside the main file), loops main and can
// running, the identifiers recorded on loop main. before_run runs once the
// loops exist, before they run. A pool for asynchronous tasks needs at least
// two threads.
inline void start(const std::string &extra_main, const std::vector<int> &ids,
                  const std::function<void()> &before_run = {}, int threads_in_pool = 1)
{
    setenv("TZ", "UTC", 1);
    tzset();
    rt_capture_log();
    rtu_register_sys_evops();
    event_catalogue_register();
    rt_setup_config("main,can", threads_in_pool, nullptr, extra_main.c_str());
    rtu_enable_block_rst(0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    if (before_run)
        before_run();
    rt_start_loops_no_watchdog();
    on_main([&]() {
        for (int id : ids)
            event_register(id, on_event, nullptr);
    });
}

// A pseudo-terminal: master is the receiver's side; the port name is the
// slave's name under "/dev".
struct pty {
    int master = -1;
    int slave = -1;   // held so that the box's reopen never hangs us up
    std::string name;
    pty()
    {
        char path[64];
        if (openpty(&master, &slave, path, nullptr, nullptr) != 0)
            abort();
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        fcntl(master, F_SETFL, O_NONBLOCK);
        name = std::string(path).substr(strlen("/dev/"));
    }
    ~pty()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    // Everything the box wrote so far, waiting up to timeout_s for at least
    // want bytes.
    std::string read_some(size_t want, double timeout_s)
    {
        std::string got;
        rt_wait_until([&]() {
            char b[256];
            ssize_t n;
            while ((n = read(master, b, sizeof b)) > 0)
                got.append(b, static_cast<size_t>(n));
            return got.size() >= want;
        }, timeout_s);
        return got;
    }
};

// A private sysfs GPIO tree with the line's files (after start: it lives in
// the test's temporary directory).
inline std::string gpio_tree(int num)
{
    if (rt_dir().empty())
        abort();
    std::string root = rt_dir() + "sysroot";
    std::string line = root + "/sys/class/gpio/gpio" + std::to_string(num);
    std::string cmd = "mkdir -p '" + line + "'";
    if (system(cmd.c_str()) != 0)
        abort();
    for (const char *f : {"direction", "value", "active_low"}) {
        std::string p = line + "/" + f;
        FILE *fp = fopen(p.c_str(), "w");
        if (!fp)
            abort();
        fputs(f[0] == 'd' ? "in\n" : "0\n", fp);
        fclose(fp);
    }
    std::string exp = root + "/sys/class/gpio/export";
    FILE *fp = fopen(exp.c_str(), "w");
    if (fp)
        fclose(fp);
    gpio_set_sysfs_root(root.c_str());
    return line;
}

inline std::string read_text(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    char b[64] = {0};
    size_t n = fread(b, 1, sizeof b - 1, f);
    fclose(f);
    std::string s(b, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// "$" + body + "*hh\r\n".
inline std::string sentence(const std::string &body)
{
    unsigned char sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

}  // namespace gnss_test
