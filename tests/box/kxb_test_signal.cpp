// Test-only proc type of kxb_test for the vehicle signal road: "sigprobe"
// records every EVENT_PROC_CAN_DATA, EVENT_PROC_CAN_SIGNAL,
// EVENT_PROC_CANSIG_LAW_SIGNAL and EVENT_APP_APPSTATUS it receives as a line
// of /tmp/kxb_test/N.log (N: the instance name):
//     data CHAN ID(hex) DATA(hex) SEC USEC TYPE SRC
//     signal NAME ORIG VALUE SEC USEC
//     law NAME ST VALUE ORIG SEC USEC
//     appstatus ID STATUS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"

namespace {

// Writes received events as text lines to a log that stays open from prepare onwards. Prepare
// opens the file and then subscribes; after that each handler formats its event and hands the line
// to one shared writer, which uses the descriptor kept in the instance. A handler must therefore
// not run before the open has succeeded.
struct sigprobe : proc {
    int fd;
};

void put(proc *p, const std::string &line)
{
    // The newline is joined on first so that the whole line goes out in one write to the
    // descriptor opened with O_APPEND.
    std::string l = line + "\n";
    ssize_t w = write(static_cast<sigprobe *>(p)->fd, l.data(), l.size());
    (void)w;
}

// Two lowercase digits per byte, in string order: the bytes 0x01 0xff give "01ff". An empty string
// gives no digits, which leaves two spaces in a row in the "data" line.
std::string hexstr(const octstr *os)
{
    std::string out;
    char b[3];
    for (int i = 0; i < octstr_len(os); i++) {
        snprintf(b, sizeof b, "%02x", octstr_get_u8(os, i));
        out += b;
    }
    return out;
}

void on_data(event_record_t<EVENT_PROC_CAN_DATA> *e, proc *p)
{
    char b[160];
    // The temporary string from hexstr lives until the end of this statement, so its c_str() stays
    // valid for the call. An event without a source name is logged as "none", which keeps the
    // number of fields constant.
    snprintf(b, sizeof b, "data %u %x %s %ld %ld %d %s", e->data.chan, e->data.id,
             hexstr(e->data.data).c_str(), static_cast<long>(e->data.tv.tv_sec),
             static_cast<long>(e->data.tv.tv_usec), e->data.type,
             e->src_name ? octstr_get_cstr(e->src_name) : "none");
    put(p, b);
}

void on_signal(event_record_t<EVENT_PROC_CAN_SIGNAL> *e, proc *p)
{
    char b[200];
    // Six decimals are always printed, so 1.5 appears as 1.500000; a test comparing text must
    // expect that form.
    snprintf(b, sizeof b, "signal %s %u %.6f %ld %ld", octstr_get_cstr(e->signal_name), e->orig,
             e->value, static_cast<long>(e->tv.tv_sec), static_cast<long>(e->tv.tv_usec));
    put(p, b);
}

void on_law(event_record_t<EVENT_PROC_CANSIG_LAW_SIGNAL> *e, proc *p)
{
    char b[200];
    // The order differs from the "signal" line: here the value stands before orig, and st follows
    // the name.
    snprintf(b, sizeof b, "law %s %d %.6f %u %ld %ld", octstr_get_cstr(e->signal_name),
             static_cast<int>(e->st), e->value, e->orig, static_cast<long>(e->tv.tv_sec),
             static_cast<long>(e->tv.tv_usec));
    put(p, b);
}

void on_appstatus(event_record_t<EVENT_APP_APPSTATUS> *e, proc *p)
{
    put(p, std::string("appstatus ") + octstr_get_cstr(e->id) + " " +
               std::to_string(static_cast<int>(e->status)));
}

int sigprobe_prepare(proc *p)
{
    mkdir("/tmp/kxb_test", 0755);
    std::string path = std::string("/tmp/kxb_test/") + octstr_get_cstr(p->name) + ".log";
    static_cast<sigprobe *>(p)->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Failing here leaves no subscription behind, so no handler can write to a bad descriptor.
    if (static_cast<sigprobe *>(p)->fd < 0)
        return -1;
    proc_event_subscribe<EVENT_PROC_CAN_DATA, on_data>(p);
    proc_event_subscribe<EVENT_PROC_CAN_SIGNAL, on_signal>(p);
    proc_event_subscribe<EVENT_PROC_CANSIG_LAW_SIGNAL, on_law>(p);
    proc_event_subscribe<EVENT_APP_APPSTATUS, on_appstatus>(p);
    return 0;
}

const proc_ops sigprobe_ops = {sigprobe_prepare, nullptr, nullptr, nullptr};

proc *sigprobe_create()
{
    sigprobe *p = sysbuf_new<sigprobe>();
    // Marks the log as not open yet; 0 would be a valid descriptor.
    p->fd = -1;
    p->ops = &sigprobe_ops;
    return p;
}

proc_module_info sigprobe_info = {"proc-sigprobe", sigprobe_create, nullptr, nullptr};

}  // namespace

void kxb_test_signal_register()
{
    proc_module_register(&sigprobe_info);
}
