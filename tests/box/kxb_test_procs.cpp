// Test-only types of kxb_test, the build of kxb that the tests of the running
// program start. Never part of the product kxb.
//
// - proc type "evprobe": records every event of a fixed list it receives and
//   posts events on command. Each instance N keeps its files in
//   /tmp/kxb_test/: N.cmd, a FIFO read on the proc's loop, one command a line
//       post ID [INT...]   event_add(ID, record with those int fields)
//       send ID [INT...]   proc_event_send from this proc
//       segv / abort       a real crash on the proc's loop thread
//       shell SECONDS CMD  system_ex(CMD, SECONDS) on the proc's loop
//       and the commands other test files add (kxb_test_add_command)
//   and N.log, one line per thing seen:
//       prepare THREAD
//       recv THREAD ID STATE INT...   (STATE: the start-up state then)
//       post ID RESULT / send ID RESULT
//       shell start / shell STATUS
// - older module "evpower": raises EVENT_APP_POWERMODE {1} and then
//   EVENT_APP_SW {SW_IGN, SW_ON} while it is created, as the power-mode and
//   switch modules do.
// - framework module type "evclear": its clear operation appends
//   "clear NAME THREAD" to /tmp/kxb_test/clear.log.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

namespace {

const char test_dir[] = "/tmp/kxb_test";

// The identifiers recorded, with the int fields their records begin with.
const struct {
    int id;
    int ints;
} watched[] = {
    {EVENT_APP_POWERMODE, 1}, {EVENT_APP_SW, 2},         {EVENT_APP_DEV_CTRL, 2},
    {EVENT_APP_DEV_ST, 2},    {EVENT_APP_CAN_STATUS, 4}, {EVENT_APP_STARTUP, 0},
    {EVENT_APP_MCU2_WAKE, 0},
    {EVENT_PROC_MODEM_ST, 6}, {EVENT_APP_CONFIRM_4G_SHUTDOWN, 0},
};

// Commands of other test files: a handler returns 1 when the line was its
// own (having logged what it did), 0 when not.
typedef int (*evprobe_command)(const std::string &line, const char *log_path);
evprobe_command extra_commands[8];

struct evprobe : proc {
    int fd;
    char log_path[128];
    char cmd_path[128];
    std::string pending;
};

std::string thread_name()
{
    char name[17] = {0};
    prctl(PR_GET_NAME, name);
    return name;
}

void append_line(const char *path, const std::string &line)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

std::string hex(int id)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(id));
    return b;
}

void on_event(event *e, proc *p)
{
    evprobe *me = static_cast<evprobe *>(p);
    std::string line = "recv " + thread_name() + " " + hex(e->name) + " " +
                       std::to_string(sys_state.load());
    int ints = 0;
    for (const auto &w : watched)
        if (w.id == e->name)
            ints = w.ints;
    for (int i = 0; i < ints; i++) {
        int v;
        memcpy(&v, reinterpret_cast<const char *>(e) + sizeof(event) + i * sizeof(int), sizeof v);
        line += " " + std::to_string(v);
    }
    append_line(me->log_path, line);
}

void run_command(evprobe *me, const std::string &cmd)
{
    if (cmd == "segv") {
        // A store into a page without access: a real fault that no
        // compiler can see coming and drop.
        void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int *>(page) = 1;
        return;
    }
    if (cmd == "abort")
        abort();
    int secs = 0, at = 0;
    if (sscanf(cmd.c_str(), "shell %d %n", &secs, &at) == 1 && at > 0) {
        append_line(me->log_path, "shell start");
        int st = system_ex(cmd.c_str() + at, secs);
        append_line(me->log_path, "shell " + std::to_string(st));
        return;
    }
    for (evprobe_command c : extra_commands)
        if (c && c(cmd, me->log_path))
            return;
    char verb[8] = {0};
    unsigned id = 0;
    int used = 0;
    if (sscanf(cmd.c_str(), "%7s %x%n", verb, &id, &used) < 2)
        return;
    const evcat_entry *row = event_catalogue_find(static_cast<int>(id));
    size_t size = row ? row->size : sizeof(event);
    event *rec = static_cast<event *>(sysbuf_getz(size));
    const char *rest = cmd.c_str() + used;
    size_t off = sizeof(event);
    int v, n;
    while (off + sizeof(int) <= size && sscanf(rest, "%d%n", &v, &n) == 1) {
        memcpy(reinterpret_cast<char *>(rec) + off, &v, sizeof v);
        off += sizeof(int);
        rest += n;
    }
    const void *data = size > sizeof(event) ? rec : nullptr;
    int r;
    if (strcmp(verb, "send") == 0)
        r = proc_event_send(me, static_cast<int>(id), data);
    else
        r = event_add(static_cast<int>(id), data);
    sysbuf_put(rec);
    append_line(me->log_path, std::string(verb) + " " + hex(static_cast<int>(id)) + " " +
                                  std::to_string(r));
}

int on_command(int fd, proc *p)
{
    evprobe *me = static_cast<evprobe *>(p);
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = me->pending.find('\n')) != std::string::npos) {
        std::string line = me->pending.substr(0, nl);
        me->pending.erase(0, nl + 1);
        run_command(me, line);
    }
    return 0;
}

int evprobe_prepare(proc *p)
{
    evprobe *me = static_cast<evprobe *>(p);
    const char *name = octstr_get_cstr(p->name);
    mkdir(test_dir, 0755);
    snprintf(me->log_path, sizeof me->log_path, "%s/%s.log", test_dir, name);
    snprintf(me->cmd_path, sizeof me->cmd_path, "%s/%s.cmd", test_dir, name);
    unlink(me->cmd_path);
    if (mkfifo(me->cmd_path, 0600) != 0)
        return -1;
    // Held open for writing too, so that a writer going away is no EOF.
    me->fd = open(me->cmd_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (me->fd < 0)
        return -1;
    for (const auto &w : watched)
        proc_event_register(p, w.id, on_event);
    proc_register_fd(p, me->fd, on_command);
    append_line(me->log_path, "prepare " + thread_name());
    return 0;
}

const proc_ops evprobe_ops = {evprobe_prepare, nullptr, nullptr, nullptr};

proc *evprobe_create()
{
    evprobe *p = sysbuf_new<evprobe>();
    p->fd = -1;
    p->ops = &evprobe_ops;
    return p;
}

proc_module_info evprobe_info = {"proc-evprobe", evprobe_create, nullptr, nullptr};

struct module *evpower_create(module_info *)
{
    module *m = sysbuf_new<module>();
    // KXB_TEST_NO_EVPOWER: silent, for the tests of the real power-mode and switch modules
    if (getenv("KXB_TEST_NO_EVPOWER"))
        return m;
    event_app_powermode pm{};
    pm.on = 1;
    event_post<EVENT_APP_POWERMODE>(pm);
    event_app_sw sw{};
    sw.code = SW_IGN;
    sw.val = SW_ON;
    event_post<EVENT_APP_SW>(sw);
    return m;
}

module_info evpower_info = {"evpower", evpower_create};

void evclear_clear(rtu_module *m)
{
    std::string path = std::string(test_dir) + "/clear.log";
    mkdir(test_dir, 0755);
    append_line(path.c_str(), "clear " + std::string(octstr_get_cstr(m->name)) + " " +
                                  thread_name());
}

rtu_modinfo evclear_info = {"evclear", {nullptr, nullptr, nullptr, evclear_clear, nullptr}};

}  // namespace

// Adds a command of evprobe (see above); at most eight.
void kxb_test_add_command(int (*handler)(const std::string &line, const char *log_path))
{
    for (evprobe_command &c : extra_commands)
        if (!c) {
            c = handler;
            return;
        }
    abort();
}

void kxb_test_probe_register();
void kxb_test_canlink_register();
void kxb_test_signal_register();
void kxb_test_platform_register();
void kxb_test_power_register();
void kxb_test_inspector_register();
void kxb_test_dm1_register();
void kxb_test_requests_register();
void kxb_test_tsc_register();

void kxb_test_procs_register()
{
    kxb_test_probe_register();
    kxb_test_signal_register();
    kxb_test_platform_register();
    kxb_test_power_register();
    kxb_test_dm1_register();
    kxb_test_canlink_register();
    proc_module_register(&evprobe_info);
    module_register(&evpower_info);
    rtu_register_modinfo(&evclear_info);
    kxb_test_inspector_register();
    kxb_test_requests_register();
    kxb_test_tsc_register();
}
