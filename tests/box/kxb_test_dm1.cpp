// Test-only types of kxb_test around the DM1 proc.
//
// - evprobe commands that post records with byte strings (event_add):
//       signal NAME VALUE      EVENT_PROC_CAN_SIGNAL {now, NAME, 0, VALUE}
//       cfgup FUNCID           EVENT_PROC_CFG_UP {FUNCID}
//       j1939 CANID HEX        EVENT_PROC_J1939_DATA as the UDS server hands
//                              another ECU's DM1 on (HEX: the data, "-" none)
//       pool                   logs "pool BYTES" (the pool's charge)
//   each logged as "VERB RESULT" in the probe's N.log.
// - proc type "dm1probe": appends every EVENT_PROC_DM1_DTC it receives to
//   /tmp/kxb_test/N.log as "dtc SA BIRTH GONE" (hex, "-" for none).
// - proc type "j1939listen": the UDS server's hand-on of other ECUs' DM1
//   standing in for it: on channel 2's CAN_STATUS_NORMAL a blocking J1939
//   socket on its interface with no source or destination and a filter for
//   PGN 0xFECA, and per message received EVENT_PROC_J1939_DATA with the
//   identifier built from its source, PGN, destination and priority. Other
//   states close it. Logs "listen open IFINDEX SOCK", "listen close",
//   "listen recv CANID LEN" in N.log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu.h"
#include "vehicle/can/can.h"

void kxb_test_add_command(int (*handler)(const std::string &line, const char *log_path));

namespace {

const char test_dir[] = "/tmp/kxb_test";

void append(const char *path, const std::string &line)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

std::string log_path(proc *p)
{
    mkdir(test_dir, 0755);
    return std::string(test_dir) + "/" + octstr_get_cstr(p->name) + ".log";
}

std::string hexstr(const octstr *os)
{
    if (!os)
        return "-";
    std::string out;
    char b[3];
    for (int i = 0; i < octstr_len(os); i++) {
        snprintf(b, sizeof b, "%02x", octstr_get_u8(os, i));
        out += b;
    }
    return out;
}

// ------------------------------------------------------ probe commands

int string_posts(const std::string &line, const char *path)
{
    if (line == "pool") {
        append(path, "pool " + std::to_string(sysbuf_mem_total()));
        return 1;
    }
    char verb[16] = {0}, a[128] = {0}, b[4096] = {0};
    int n = sscanf(line.c_str(), "%15s %127s %4095s", verb, a, b);
    if (n < 2)
        return 0;
    int r;
    if (strcmp(verb, "signal") == 0 && n == 3) {
        event_proc_can_signal s{};
        gettimeofday(&s.tv, nullptr);
        s.signal_name = octstr_str_create(a);
        s.value = strtod(b, nullptr);
        r = event_post<EVENT_PROC_CAN_SIGNAL>(s);
        octstr_destroy(s.signal_name);
    } else if (strcmp(verb, "cfgup") == 0) {
        event_proc_cfg_up u{};
        u.funcname = octstr_str_create(a);
        r = event_post<EVENT_PROC_CFG_UP>(u);
        octstr_destroy(u.funcname);
    } else if (strcmp(verb, "j1939") == 0 && n == 3) {
        event_proc_j1939_data j{};
        j.can_id = static_cast<int32_t>(strtoul(a, nullptr, 0));
        j.src_addr = static_cast<uint8_t>(j.can_id & 0xFF);
        j.src_pgn = (static_cast<uint32_t>(j.can_id) >> 8) & 0xFFFF;
        j.src_prio = static_cast<uint8_t>((static_cast<uint32_t>(j.can_id) >> 26) & 7);
        j.dst_addr = 0xFF;
        if (strcmp(b, "-") != 0) {
            j.data = octstr_str_create(b);
            if (octstr_hex_to_binary(j.data) != 0) {
                octstr_destroy(j.data);
                return 0;
            }
            j.len = octstr_len(j.data);
        } else {
            j.data = octstr_create("", 0);
        }
        r = event_post<EVENT_PROC_J1939_DATA>(j);
        octstr_destroy(j.data);
    } else {
        return 0;
    }
    append(path, std::string(verb) + " " + std::to_string(r));
    return 1;
}

// ------------------------------------------------------------ dm1probe

struct dm1probe : proc {
    std::string *path;
};

void on_dm1_dtc(event_record_t<EVENT_PROC_DM1_DTC> *e, proc *p)
{
    char sa[8];
    snprintf(sa, sizeof sa, "%02x", e->sa);
    append(static_cast<dm1probe *>(p)->path->c_str(),
           std::string("dtc ") + sa + " " + hexstr(e->birth_dtc) + " " + hexstr(e->disappear_dtc));
}

int dm1probe_prepare(proc *p)
{
    dm1probe *me = static_cast<dm1probe *>(p);
    me->path = new std::string(log_path(p));
    proc_event_subscribe<EVENT_PROC_DM1_DTC, on_dm1_dtc>(p);
    append(me->path->c_str(), "prepare");
    return 0;
}

const proc_ops dm1probe_ops = {dm1probe_prepare, nullptr, nullptr, nullptr};

proc *dm1probe_create()
{
    dm1probe *p = sysbuf_new<dm1probe>();
    p->ops = &dm1probe_ops;
    return p;
}

proc_module_info dm1probe_info = {"proc-dm1probe", dm1probe_create, nullptr, nullptr};

// --------------------------------------------------------- j1939listen

struct j1939listen : proc {
    std::string *path;
    int sock;
    int ifindex;
    struct j1939 msg;
};

void listen_close(j1939listen *me)
{
    if (me->sock < 0)
        return;
    proc_unregister_fd(me, me->sock);
    close(me->sock);
    me->sock = -1;
    append(me->path->c_str(), "listen close");
}

int on_listen(int fd, proc *p)
{
    j1939listen *me = static_cast<j1939listen *>(p);
    struct timeval tv{};
    int rc = j1939_recv_with_time(fd, me->ifindex, &tv, &me->msg);
    if (rc < 1) {
        listen_close(me);
        return 0;
    }
    uint32_t id = me->msg.src_addr | (me->msg.src_pgn << 8) |
                  (static_cast<uint32_t>(me->msg.src_prio) << 26);
    if (me->msg.src_pgn < 0xF000)
        id |= static_cast<uint32_t>(me->msg.dst_addr) << 8;
    if ((id & 0xFFFF00) != 0xFECA00)
        return 0;
    event_proc_j1939_data j{};
    j.dst_name = me->msg.dst_name;
    j.src_pgn = me->msg.src_pgn;
    j.len = me->msg.len;
    j.can_id = static_cast<int32_t>(id);
    j.dst_addr = me->msg.dst_addr;
    j.src_addr = me->msg.src_addr;
    j.src_prio = me->msg.src_prio;
    j.data = octstr_create(me->msg.data, me->msg.len);
    proc_event_send(p, EVENT_PROC_J1939_DATA, &j);
    octstr_destroy(j.data);
    char b[64];
    snprintf(b, sizeof b, "listen recv %x %d", id, me->msg.len);
    append(me->path->c_str(), b);
    return 0;
}

void on_listen_status(event_record_t<EVENT_APP_CAN_STATUS> *e, proc *p)
{
    j1939listen *me = static_cast<j1939listen *>(p);
    if (e->channel != 2)
        return;
    if (e->status != CAN_STATUS_NORMAL) {
        listen_close(me);
        return;
    }
    if (me->sock >= 0)
        return;
    me->ifindex = e->ifindex;
    int sock = j1939_open(e->ifindex, nullptr, nullptr, 1);
    if (sock < 0) {
        append(me->path->c_str(), "listen open failed");
        return;
    }
    j1939_filter f{};
    f.name_mask = 0;
    f.addr_mask = 0;
    f.pgn = 0xFECA;
    f.pgn_mask = 0x3FFFF;
    if (j1939_set_filter(sock, &f, 1) != 0 || proc_register_fd(p, sock, on_listen) != 0) {
        close(sock);
        append(me->path->c_str(), "listen open failed");
        return;
    }
    j1939_set_time_stamp(sock, 1);
    me->sock = sock;
    append(me->path->c_str(),
           "listen open " + std::to_string(e->ifindex) + " " + std::to_string(sock));
}

int j1939listen_prepare(proc *p)
{
    j1939listen *me = static_cast<j1939listen *>(p);
    me->path = new std::string(log_path(p));
    proc_event_subscribe<EVENT_APP_CAN_STATUS, on_listen_status>(p);
    append(me->path->c_str(), "prepare");
    return 0;
}

const proc_ops j1939listen_ops = {j1939listen_prepare, nullptr, nullptr, nullptr};

proc *j1939listen_create()
{
    j1939listen *p = sysbuf_new<j1939listen>();
    p->sock = -1;
    p->ops = &j1939listen_ops;
    return p;
}

proc_module_info j1939listen_info = {"proc-j1939listen", j1939listen_create, nullptr, nullptr};

}  // namespace

void kxb_test_dm1_register()
{
    kxb_test_add_command(string_posts);
    proc_module_register(&dm1probe_info);
    proc_module_register(&j1939listen_info);
}
