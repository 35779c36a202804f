// Test-only proc type "canlinkprobe" of kxb_test (never the product): the
// events of the CAN channel manager and the MCU2 link with their fields, and
// posts of records given as raw bytes. Instance N keeps /tmp/kxb_test/N.cmd
// (a FIFO, one command a line):
//     raw ID HEX      event_add(ID, record whose bytes after the header are HEX)
//     bare ID         event_add(ID, no record)
// and N.log, one line per event received: "ID FIELD..." (doubles with %.3f,
// byte strings as text).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

// Turns FIFO text into events and events back into log text, so that a test script can drive and
// watch the event bus. canlinkprobe_prepare builds the paths, opens the FIFO and subscribes
// on_event to the watched IDs. From then on two callbacks do the work: on_command gathers bytes
// into lines for run_command, which posts them with event_add, while on_event logs what describe
// makes of an incoming record. They share only the canlinkprobe instance, whose paths must be set
// before either runs.
void kxb_test_canlink_register();

namespace {

struct canlinkprobe : proc {
    int fd;
    char log_path[128];
    char cmd_path[128];
    // Bytes read from the FIFO but not yet ended by a newline; they wait here for the next
    // on_command.
    std::string pending;
};

void append(const char *path, const std::string &line)
{
    // Opened afresh for every line, so a log removed between events is created again; earlier
    // content is kept.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

// Declared apart from its definition to carry the attribute that makes the compiler check
// arguments against the format.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    // Bounded by the buffer: text beyond 255 characters is cut.
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The ID alone picks the cast, so each case must name the record type that belongs to its event.
std::string describe(event *e)
{
    std::string head = fmt("0x%08x", static_cast<unsigned>(e->name));
    switch (e->name) {
    case EVENT_APP_VOLTAGE: {
        auto *v = reinterpret_cast<event_app_voltage *>(e);
        return head + fmt(" %.3f %.3f", v->power_voltage, v->gps_rf_voltage);
    }
    case EVENT_APP_4G_ANTENNA:
        return head + fmt(" %d", reinterpret_cast<event_app_4g_antenna *>(e)->state);
    case EVENT_APP_NETWORK_MANAGEMENT:
        return head + fmt(" %d", reinterpret_cast<event_app_network_management *>(e)->state);
    case EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK:
        return head +
               fmt(" %d", reinterpret_cast<event_app_network_not_ig_awake_lark *>(e)->state);
    case EVENT_APP_EXTCAN_BUSOFF:
        return head + fmt(" %d", reinterpret_cast<event_app_extcan_busoff *>(e)->val);
    case EVENT_PROC_CAN_COMM_CTL:
        return head + fmt(" %d", reinterpret_cast<event_proc_can_commctl *>(e)->disable_tx_rx);
    case EVENT_PROC_EOL:
        return head + fmt(" %d", reinterpret_cast<event_proc_eol *>(e)->item);
    case EVENT_APP_DEV_GET:
    case EVENT_APP_DEV_PUT: {
        auto *d = reinterpret_cast<event_app_dev *>(e);
        // A null name becomes "-", which keeps the field count of the log line constant.
        return head + fmt(" %d %s", d->type, d->name ? octstr_get_cstr(d->name) : "-");
    }
    case EVENT_APP_DEV_ST: {
        auto *d = reinterpret_cast<event_app_dev_ctrl *>(e);
        return head + fmt(" %d %d", d->type, d->on);
    }
    default:
        return head;
    }
}

// An ID added here without a case in describe, as with EVENT_APP_MCU2_WAKE, is logged without
// fields.
const int watched[] = {
    EVENT_APP_VOLTAGE,       EVENT_APP_4G_ANTENNA, EVENT_APP_NETWORK_MANAGEMENT,
    EVENT_APP_NETWORK_NOT_IG_AWAKE_LARK, EVENT_APP_EXTCAN_BUSOFF, EVENT_PROC_CAN_COMM_CTL,
    EVENT_PROC_EOL,          EVENT_APP_MCU2_WAKE,  EVENT_APP_DEV_GET,
    EVENT_APP_DEV_PUT,       EVENT_APP_DEV_ST,
};

void on_event(event *e, proc *p)
{
    append(static_cast<canlinkprobe *>(p)->log_path, describe(e));
}

void run_command(const std::string &cmd)
{
    char verb[8] = {0};
    unsigned id = 0;
    int used = 0;
    // %n is not counted in the result, so 2 means verb and ID were both read. For "raw 0x12 0100"
    // used becomes 8, the offset just past the ID.
    if (sscanf(cmd.c_str(), "%7s %x%n", verb, &id, &used) < 2)
        return;
    if (strcmp(verb, "bare") == 0) {
        event_add(static_cast<int>(id), nullptr);
        return;
    }
    const evcat_entry *row = event_catalogue_find(static_cast<int>(id));
    // Unknown IDs and records with nothing after the header are dropped; this also keeps the
    // subtraction below from wrapping.
    if (!row || row->size <= sizeof(event))
        return;
    char *rec = static_cast<char *>(sysbuf_getz(row->size));
    const char *h = cmd.c_str() + used;
    while (*h == ' ')
        h++;
    octstr *bytes = octstr_create(h, static_cast<int>(strlen(h)));
    if (octstr_hex_to_binary(bytes) == 0) {
        // Surplus input is cut to the record: with 4 bytes of fields, "01000000ff" gives 5 bytes
        // and the last is ignored. Short input sets only the leading bytes.
        size_t n = std::min(static_cast<size_t>(octstr_len(bytes)), row->size - sizeof(event));
        memcpy(rec + sizeof(event), octstr_get_cstr(bytes), n);
    }
    octstr_destroy(bytes);
    event_add(static_cast<int>(id), rec);
    sysbuf_put(rec);
}

int on_command(int fd, proc *p)
{
    canlinkprobe *me = static_cast<canlinkprobe *>(p);
    char buf[512];
    ssize_t n;
    // Drains the FIFO until read fails for lack of data, which relies on O_NONBLOCK.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        me->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may hold several commands or part of one: "bare 0x1" followed by "2\n" runs once,
    // as "bare 0x12".
    while ((nl = me->pending.find('\n')) != std::string::npos) {
        std::string line = me->pending.substr(0, nl);
        me->pending.erase(0, nl + 1);
        run_command(line);
    }
    return 0;
}

int canlinkprobe_prepare(proc *p)
{
    canlinkprobe *me = static_cast<canlinkprobe *>(p);
    const char *name = octstr_get_cstr(p->name);
    mkdir("/tmp/kxb_test", 0755);
    snprintf(me->log_path, sizeof me->log_path, "/tmp/kxb_test/%s.log", name);
    snprintf(me->cmd_path, sizeof me->cmd_path, "/tmp/kxb_test/%s.cmd", name);
    // mkfifo fails on an existing path, so a FIFO left by an earlier run has to go first.
    unlink(me->cmd_path);
    if (mkfifo(me->cmd_path, 0600) != 0)
        return -1;
    // Holding the write end as well means no end-of-file is seen when a script closes its side.
    me->fd = open(me->cmd_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (me->fd < 0)
        return -1;
    for (int id : watched)
        proc_event_register(p, id, on_event);
    proc_register_fd(p, me->fd, on_command);
    // Written last, so a script that sees this line knows the FIFO and subscriptions are in place.
    append(me->log_path, "prepare");
    return 0;
}

const proc_ops canlinkprobe_ops = {canlinkprobe_prepare, nullptr, nullptr, nullptr};

proc *canlinkprobe_create()
{
    canlinkprobe *p = sysbuf_new<canlinkprobe>();
    // 0 would be a valid descriptor, so -1 marks the FIFO as not yet open.
    p->fd = -1;
    p->ops = &canlinkprobe_ops;
    return p;
}

proc_module_info canlinkprobe_info = {"proc-canlinkprobe", canlinkprobe_create, nullptr, nullptr};

}  // namespace

void kxb_test_canlink_register()
{
    proc_module_register(&canlinkprobe_info);
}
