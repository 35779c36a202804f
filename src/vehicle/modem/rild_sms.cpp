// SMS commands of the modem daemon: authorised senders, the command table,
// the answers and the VPN address report.
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "base/config_manager.h"
#include "base/fatal.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "rild_internal.h"

namespace {

// Turns a received text into a command and sends the result back to its sender. rild_sms_text_proc
// checks the sender against the configured list, looks the text up in the table built by
// rild_sms_funcs_create, runs the handler and passes its answer to rild_huawei_send_sms. These
// steps share p->phone_num: it is set before the handler runs, and the later VPN report goes to
// whatever number it holds by then. Starting the VPN also starts a timer, on which _vpn_qry polls
// for the tunnel address until it can report success or failure.
constexpr int SMS_ANSWER_MAX = 99;
constexpr int VPN_QRY_MS = 10000;
constexpr time_t CLOCK_VALID_FROM = 1441036800;

// Checks made since the last address report; one modem daemon per process.
int vpn_qry_count = 0;

octstr *sms_cmd_wakeup_proc(proc_rild *, const octstr *text)
{
    octstr *a = octstr_duplicate(text);
    octstr_append_string(a, ". Operation completed!");
    return a;
}

octstr *sms_cmd_location_proc(proc_rild *p, const octstr *text)
{
    p->msg.send(p, "AT^MONSC");
    // The answer takes whatever location_st holds when send returns; nothing here waits for a
    // later reply.
    const _location_st &l = p->location_st;
    octstr *a = octstr_duplicate(text);
    octstr_format_append(a, ". %d,%d,%d,%d,%d", static_cast<int>(l.mcc[0]),
                         static_cast<int>(l.mnc[0]), static_cast<int>(l.lac[0]),
                         static_cast<int>(l.cell_id[0]), static_cast<int>(l.signal_strength[0]));
    return a;
}

void vpn_timer_start(proc_rild *p)
{
    if (!p->msg.vpn_qry_timer)
        p->msg.vpn_qry_timer = sys_timer_create(p, p, _vpn_qry);
    sys_timer_start(p->msg.vpn_qry_timer, VPN_QRY_MS);
}

octstr *sms_cmd_vpn_on_proc(proc_rild *p, const octstr *)
{
    // A clock that is behind the limit is moved forward first, so that the script already runs
    // with the later time.
    if (time(nullptr) < CLOCK_VALID_FROM)
        system_call_with_FEH("date 2018-11-21", 0);
    system_call_with_FEH("/etc/init.d/vpnstart.sh start", 0);
    vpn_timer_start(p);
    return octstr_str_create("vpn starting");
}

octstr *sms_cmd_vpn_off_proc(proc_rild *p, const octstr *)
{
    system_call_with_FEH("/etc/init.d/vpnstart.sh stop", 0);
    sys_timer_stop(p->msg.vpn_qry_timer);
    return octstr_str_create("vpn closed");
}

struct sms_cmd_ctx {
    const char *text;
    octstr *(*func)(proc_rild *p, const octstr *text);
};

// The null entry at the end stops the loop in rild_sms_funcs_create; a new command goes in before
// it.
const sms_cmd_ctx sms_cmd[] = {
    {"wakeup", sms_cmd_wakeup_proc},
    {"location", sms_cmd_location_proc},
    {"vpn on", sms_cmd_vpn_on_proc},
    {"vpn off", sms_cmd_vpn_off_proc},
    {nullptr, nullptr},
};

}  // namespace

hashlist *rild_sms_funcs_create()
{
    hashlist *hl = hashlist_create();
    for (const sms_cmd_ctx *c = sms_cmd; c->text; c++)
        hashlist_add_string(hl, const_cast<sms_cmd_ctx *>(c), c->text);
    return hl;
}

void rild_sms_senders_load(proc_rild *p)
{
    octstr_destroy(p->sms_senders);
    p->sms_senders = config_manager_get_value(octstr_imm("vyk.rild.sms_senders"));
    if (!p->sms_senders)
        p->sms_senders = octstr_str_create("");
}

int rild_sms_sender_valid(const char *sender, int len)
{
    if (!sender || len < 1 || len > 14)
        return 0;
    for (int i = 0; i < len; i++) {
        char c = sender[i];
        // A plus sign is accepted in first place only: "+491" passes, "4+91" and a lone "+" do
        // not.
        if (!((c >= '0' && c <= '9') || (c == '+' && i == 0)))
            return 0;
    }
    return !(len == 1 && sender[0] == '+');
}

int rild_sms_sender_authorised(const proc_rild *p, const char *sender)
{
    if (!sender || !*sender || !p->sms_senders)
        return 0;
    std::string list(octstr_get_cstr(p->sms_senders),
                     static_cast<size_t>(octstr_len(p->sms_senders)));
    // Numbers are compared as text, so one number written in two forms, with and without its
    // country code, needs two entries.
    for (const std::string &n : rild_split_fields(list))
        if (!n.empty() && n == sender)
            return 1;
    return 0;
}

int rild_huawei_send_sms(proc_rild *p, const char *text)
{
    p->in_sms_proc = 0;
    if (!rild_sms_sender_valid(p->phone_num, static_cast<int>(strlen(p->phone_num)))) {
        log_error("no valid SMS sender to answer");
        return -1;
    }
    std::string body(text ? text : "");
    // The cut to 99 characters comes before the Ctrl-Z is added: that byte ends the message for
    // the modem and must not be cut off itself.
    if (body.size() > SMS_ANSWER_MAX)
        body.resize(SMS_ANSWER_MAX);
    body += '\x1a';
    char head[40];
    // The check above limits the number to 14 characters, so the line takes at most 9 + 14 + 2 =
    // 25 of the 40 bytes.
    int hl = snprintf(head, sizeof(head), "AT+CMGS=\"%s\"\r", p->phone_num);
    for (int i = 0; i < 3; i++) {
        // After the prompt every byte is message text: no "\r\n" here.
        if (rild_at_send_raw(p, head, static_cast<size_t>(hl)) != 0)
            continue;
        if (rild_at_send_raw(p, body.data(), body.size()) == 0)
            return 0;
    }
    return -1;
}

int rild_sms_text_proc(proc_rild *p, const char *sender, const octstr *text)
{
    const char *from = sender ? sender : p->phone_num;
    // A text may hold line ends and NULs: a log line shows it, never splits on it.
    std::string shown = rild_printable(
        std::string(octstr_get_cstr(text), static_cast<size_t>(octstr_len(text))), 1024);
    log_debug("SMS content is %s", shown.c_str());
    log_debug("the SMS content[%s]", shown.c_str());
    if (!rild_sms_sender_authorised(p, from)) {
        log_info("SMS from [%s] is not authorised, ignored", from);
        return 0;
    }
    auto *ctx = static_cast<const sms_cmd_ctx *>(
        hashlist_find(p->msg.sms_funcs, octstr_get_cstr(text), octstr_len(text)));
    if (!ctx) {
        log_warning("Unhandled recognized SMS command[%s]", shown.c_str());
        return 0;
    }
    // The copy is skipped when the number came from phone_num itself, because snprintf must not
    // read and write the same buffer.
    if (from != p->phone_num)
        snprintf(p->phone_num, sizeof(p->phone_num), "%s", from);
    octstr *answer = ctx->func(p, text);
    int rc = rild_huawei_send_sms(p, octstr_get_cstr(answer));
    octstr_destroy(answer);
    return rc;
}

// Returns a new string that the caller destroys, or null when the lookup fails or the interface
// has no IPv4 address.
octstr *rild_if_ipv4(const char *ifname)
{
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return nullptr;
    octstr *out = nullptr;
    for (ifaddrs *a = all; a && !out; a = a->ifa_next) {
        // getifaddrs also lists interfaces without an address, with ifa_addr null, so that test
        // comes first.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || strcmp(a->ifa_name, ifname) != 0)
            continue;
        char buf[INET_ADDRSTRLEN];
        auto *sin = reinterpret_cast<sockaddr_in *>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf)))
            out = octstr_str_create(buf);
    }
    freeifaddrs(all);
    return out;
}

void _vpn_qry(void *data)
{
    auto *p = static_cast<proc_rild *>(data);
    log_debug("vpn ip query %d", vpn_qry_count);
    // Counts 0 to 3 give four checks, 10 seconds apart; the fifth call, about 50 seconds after the
    // start, stops the VPN and reports the failure.
    if (vpn_qry_count <= 3) {
        octstr *ip = rild_if_ipv4("tun0");
        if (ip) {
            vpn_qry_count = 0;
            log_info("================vpn client ip is [%s]", octstr_get_cstr(ip));
            rild_huawei_send_sms(p, octstr_get_cstr(ip));
            octstr_destroy(ip);
            return;
        }
        log_error("get ip failed");
        log_error("======================read ip fail");
        vpn_qry_count += 1;
        vpn_timer_start(p);
        return;
    }
    system_call_with_FEH("/etc/init.d/vpnstart.sh stop", 0);
    rild_huawei_send_sms(p, "vpn start failed");
    vpn_qry_count = 0;
}
