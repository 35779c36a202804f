// The modem daemon, proc type "rild": the state machine that powers the
// module, opens its AT port, registers, dials up to two data connections and
// keeps them up, with the error ladder that escalates its recovery.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/config_manager.h"
#include "base/fatal.h"
#include "base/gpio.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"
#include "base/xmlconfig.h"
#include "runtime/event_catalogue.h"
#include "rild_internal.h"
#include "vehicle/power/powermanager.h"

namespace {

constexpr const char *DEFAULT_APN = "cmnet";
constexpr const char *DEFAULT_PING_IP1 = "223.5.5.5";
constexpr const char *DEFAULT_PING_IP2 = "114.114.114.114";
// Longest host name accepted. It sizes the buffer in ifup_job and is the limit in rild_host_valid,
// so the two must change together.
constexpr int HOST_MAX = 253;

// Indexed by fsm_state, in the same order as st_ctxs. A new state needs an entry at the same place
// in both, and the bound in proc_rild_state_name moves with the last one.
const char *const state_names[] = {"NULL",     "INIT",      "PWR_ON", "SLEEP", "REGISTER",
                                   "WAIT_DIAL", "DIAL1", "DIAL2", "PING"};

// The counts are process-wide: one modem daemon per process.
_err_reset rild_reset[RILD_ERR_MAX] = {
    {0, 1, "MODEM REBOOT"},
    {0, 2, "MODEM PWR RESET"},
    {0, 60, "CFUN RESET"},
    {0, 30, "APN1 RESET"},
    {0, 30, "APN2 RESET"},
};
// Registration queries in a row without a good answer. Each query raises it before sending and an
// answer of 0 clears it, so with a limit of 3 the fourth miss resets the modem.
int qry_fail_cnt = 0;

const char *pname(const proc_rild *p)
{
    return p->proc::name ? octstr_get_cstr(p->proc::name) : "rild";
}

// One row per state: the action run on entry, the time limit in ms, and what to do when the limit
// passes. A limit of 0 means the state may last indefinitely.
struct rild_st_ctx {
    void (*prep)(proc_rild *p);
    int timeout_ms;
    void (*on_timeout)(proc_rild *p);
};

void prep_init(proc_rild *p);
void prep_pwr_on(proc_rild *p);
void prep_sleep(proc_rild *p);
void prep_register(proc_rild *p);
void prep_wait_dial(proc_rild *p);
void prep_dial1(proc_rild *p);
void prep_dial2(proc_rild *p);
void prep_ping(proc_rild *p);

// INIT ends when proc_rild_pwr_state_change reports power on. Getting here means no such report
// moved the machine on within 30 seconds.
void timeout_init(proc_rild *p)
{
    log_warning("modem power on time out, reset modem");
    proc_rild_err(p, RILD_ERR_RESET_MODEM);
}

// prep_pwr_on returns without raising an error when it finds or opens no port, so this limit is
// what turns those failures into a modem reset.
void timeout_pwr_on(proc_rild *p)
{
    log_debug("open fd time out, reset modem");
    proc_rild_err(p, RILD_ERR_RESET_MODEM);
}

// Status 1 is registration on the home network, 5 is roaming; both count as usable.
bool registered(const proc_rild *p)
{
    return p->modem_st.reg_stat == 1 || p->modem_st.reg_stat == 5;
}

// When the modem is already registered, nothing is done here: the periodic query sees the same
// status and moves the machine to WAIT_DIAL.
void timeout_register(proc_rild *p)
{
    if (registered(p))
        return;
    log_warning("PS register failed");
    proc_rild_err(p, RILD_ERR_RESET_CFUN);
}

void timeout_dial1(proc_rild *p)
{
    log_warning("dial 1 failed");
    proc_rild_err(p, RILD_ERR_RESET_APN1);
}

void timeout_dial2(proc_rild *p)
{
    log_warning("dial 2 failed");
    proc_rild_err(p, RILD_ERR_RESET_APN2);
}

const rild_st_ctx st_ctxs[] = {
    {nullptr, 0, nullptr},                      // NULL
    {prep_init, 30000, timeout_init},           // INIT
    {prep_pwr_on, 10000, timeout_pwr_on},       // PWR_ON
    {prep_sleep, 0, nullptr},                   // SLEEP
    {prep_register, 60000, timeout_register},   // REGISTER
    {prep_wait_dial, 0, nullptr},               // WAIT_DIAL
    {prep_dial1, 10000, timeout_dial1},         // DIAL1
    {prep_dial2, 10000, timeout_dial2},         // DIAL2
    {prep_ping, 120000, proc_rild_fsm_timer_ping},  // PING
};

// The table is held as an untyped pointer set in proc_rild_create. There is no bounds check, so
// fsm_state must be a state that has a row.
const rild_st_ctx &row(const proc_rild *p)
{
    return static_cast<const rild_st_ctx *>(p->timer_st_ctxs)[p->fsm_state];
}

// This also cancels a state change that is still waiting in timer_pending. A caller that wants to
// move to another state must request it after this call, not before.
void stop_timers(proc_rild *p)
{
    sys_timer_stop(p->timer_state);
    sys_timer_stop(p->timer_pending);
    sys_timer_stop(p->timer_qry);
    sys_timer_stop(p->timer_redial);
}

// Blocks the calling loop for the given number of seconds. The tick is raised on both sides of
// each one-second sleep, so it does not stand still for the whole wait.
void sleep_ticking(proc_rild *p, int seconds)
{
    for (int i = 0; i < seconds; i++) {
        proc_tick_inc(p);
        sleep(1);
        proc_tick_inc(p);
    }
}

// Records the power state and posts it. It posts even when the value is unchanged, which the
// control handler uses to answer a request for the state already in force.
void _rild_pm_st_switch(proc_rild *p, int st)
{
    p->dev_state = st;
    event_app_dev_ctrl rec{};
    rec.type = DEV_RADIO;
    rec.on = st;
    proc_event_post<EVENT_APP_DEV_ST>(p, rec);
}

// Fires from timer_pending and makes the requested state current. Locks are checked when a change
// is requested, not here, so a change accepted before a lock still goes through.
void _set_state(void *data)
{
    auto *p = static_cast<proc_rild *>(data);
    log_debug("rild state change from [%s] to [%s]", proc_rild_state_name(p->fsm_state),
              proc_rild_state_name(p->fsm_state_pending));
    p->fsm_state = p->fsm_state_pending;
    const rild_st_ctx &r = row(p);
    // The limit starts before the entry action because that action may itself request a new state
    // or raise an error, and both stop timer_state. Started afterwards, the old state's limit
    // would keep running past them.
    if (r.timeout_ms > 0)
        sys_timer_start(p->timer_state, r.timeout_ms);
    if (r.prep)
        r.prep(p);
}

void proc_rild_timer_callback(void *data)
{
    auto *p = static_cast<proc_rild *>(data);
    const rild_st_ctx &r = row(p);
    if (r.on_timeout)
        r.on_timeout(p);
}

// May be called with the port already closed. The descriptor is unregistered before the close,
// because the system can give the same number to the next file opened.
void port_close(proc_rild *p)
{
    if (p->fd < 0)
        return;
    proc_unregister_fd(p, p->fd);
    close(p->fd);
    p->fd = -1;
}

// Opens the port named by pcui, a bare device name under /dev. Returns -1 while no name is known;
// the caller stores the descriptor and decides whether the loop watches it.
int proc_rild_fd_open(proc_rild *p)
{
    if (!p->pcui)
        return -1;
    std::string path = std::string("/dev/") + octstr_get_cstr(p->pcui);
    int fd = uart_open(path.c_str(), &p->uart_opt);
    log_debug("open device [%s], fd [%d]", path.c_str(), fd);
    return fd;
}

int proc_rild_fd_handler(int, proc *pr)
{
    auto *p = static_cast<proc_rild *>(pr);
    // An event may still arrive after port_close has run; there is nothing to read then.
    if (p->fd < 0)
        return 0;
    // A closed port leads to the modem reset level, which closes the descriptor through
    // proc_rild_dev_stop, so nothing more is released here.
    if (p->msg.proc(p) == AT_ERR_CLOSED) {
        log_error("fd err when recving, unregister");
        proc_rild_err(p, RILD_ERR_RESET_MODEM);
    }
    return 0;
}

// ------------------------------------------------------------ entry actions

void prep_init(proc_rild *p)
{
    p->pwr.set_usb_bind(p, 1);
    // The entry action ends here without requesting a state. The step to PWR_ON comes from the
    // power report, or timeout_init acts after 30 seconds.
    p->pwr.set_pwr(p, 1);
}

void prep_pwr_on(proc_rild *p)
{
    // Up to five scans with a one-second pause between them, so at most four seconds of pauses
    // within the ten-second limit of this state.
    int found = -1;
    for (int i = 0; i < 5 && found != 0; i++) {
        if (i > 0)
            sleep_ticking(p, 1);
        found = p->pwr.scan_pcui(p);
    }
    // No error is raised here or on a failed open below: the running state limit handles both
    // through timeout_pwr_on.
    if (found != 0) {
        log_warning("scan pcui failed");
        return;
    }
    // A descriptor left from an earlier bring-up is released before the new one takes its place in
    // p->fd.
    port_close(p);
    int fd = proc_rild_fd_open(p);
    if (fd < 0) {
        log_warning("open control port failed.");
        return;
    }
    p->fd = fd;
    proc_register_fd(p, fd, proc_rild_fd_handler);
    p->set_state(p, RILD_STATE_REGISTER);
}

void prep_sleep(proc_rild *p)
{
    // a bring-up still running belongs to the connection the sleep ends: its
    // late result would mark the sleeping modem online, and the wake would
    // then never dial nor check the link
    p->ifup_gen++;
    // The radio command needs the open port, so it comes before port_close, and the USB unbind
    // comes after the port is closed.
    _rild_cfun_reset(p);
    log_debug("radio st offline");
    p->modem_st.online = 0;
    p->modem_st.online2 = 0;
    proc_rild_send_dev_status(p);
    port_close(p);
    p->pwr.set_usb_bind(p, 0);
    _rild_pm_st_switch(p, RILD_SLEEP);
}

void prep_register(proc_rild *p)
{
    sys_timer_stop(p->timer_qry);
    // The initial command sequence runs once per power-up: proc_rild_dev_stop clears modem_st, and
    // with it the init mark, so the next registration runs it again.
    if (!p->modem_st.init)
        rild_huawei_modem_init(p);
    proc_rild_send_dev_status(p);
    // The query starts only when initialisation and the radio reset both succeeded. Otherwise it
    // stays stopped and the 60-second limit of REGISTER is left to act.
    if (p->modem_st.init && _rild_cfun_reset(p) == 0)
        sys_timer_start(p->timer_qry, 100);
}

void prep_wait_dial(proc_rild *p)
{
    // Nothing needs polling while the machine waits. The query starts again from dial, once
    // timer_redial has led to DIAL1.
    sys_timer_stop(p->timer_qry);
    int s = fibonacci(p->redial_count_apn1);
    sys_timer_start(p->timer_redial, s * 1000);
    log_debug("Start dialing after %d seconds", s);
}

// The dial of one connection; -2 when the port went away meanwhile.
int dial(proc_rild *p, int cid)
{
    // A connection the modem still reports as up is hung up first, with a second for it to settle,
    // so that the dial starts from a closed connection.
    bool up = cid == 1 ? p->modem_st.ndis_stat1 : p->modem_st.ndis_stat2;
    if (up) {
        log_debug(cid == 1 ? "hangup apn1" : "hangup apn2");
        // When the port is closed, proc_rild_send_cmd has already run the error handling, which
        // stopped the timers. Returning at once keeps the query timer from being started again
        // behind it.
        if (proc_rild_send_cmd(p, cid == 1 ? "AT^NDISDUP=1,0" : "AT^NDISDUP=2,0") == AT_ERR_CLOSED)
            return AT_ERR_CLOSED;
        sleep_ticking(p, 1);
    }
    const octstr *apn = cid == 1 ? p->apn1 : p->apn2;
    for (int i = 0; i < 3; i++) {
        // Reset in each round, so a connection without an APN goes through three failed rounds
        // with a second's pause after each.
        int rc = -1;
        if (apn) {
            // The APN goes in without added quotes because the built-in default from load_apn
            // already carries them: connection 1 then sends AT^NDISDUP=1,1,"cmnet".
            octstr *cmd = octstr_format("AT^NDISDUP=%d,1,%s", cid, octstr_get_cstr(apn));
            rc = proc_rild_send_cmd(p, octstr_get_cstr(cmd));
            octstr_destroy(cmd);
        } else {
            log_error("no APN for connection %d", cid);
        }
        if (rc == AT_ERR_CLOSED)
            return rc;
        if (rc == 0)
            break;
        log_debug("dial at send failed, retry");
        sleep_ticking(p, 1);
    }
    // Reached even after three failed sends. The status query, or the ten-second limit of the dial
    // state, decides whether the connection came up.
    sys_timer_start(p->timer_qry, 100);
    return 0;
}

void prep_dial1(proc_rild *p)
{
    sys_timer_stop(p->timer_qry);
    // The result needs no check: on a closed port the error handling has already run inside the
    // send.
    dial(p, 1);
}

void prep_dial2(proc_rild *p)
{
    sys_timer_stop(p->timer_qry);
    dial(p, 2);
}

void prep_ping(proc_rild *p)
{
    // This is only the first query after entry; from then on proc_rild_network_qry paces itself at
    // five seconds in this state.
    sys_timer_start(p->timer_qry, 1000);
}

// ------------------------------------------------------------ bring-up task

// What a bring-up task works on: copied at its start, so that the loop may
// change the proc meanwhile.
struct ifup_job {
    int apn;  // 1 or 2
    char ifdown[16], ifup[16];
    char ifname[8];
    int apn_number;
    int if_public_apn1, if_public_apn2;
    char host[HOST_MAX + 1];
    // Tells an absent setting from one that is present but unusable, so that set_default_route can
    // log each case differently.
    int host_set;
    int outcome;  // IFUP_*
    // Compared with p->ifup_gen when the task ends. Sleep and stop both raise that counter, so a
    // result from before them is recognised and dropped.
    unsigned gen;  // the daemon's generation at the start
};

// IFUP_NO_ADDR has no branch of its own in ifup_done: the dial state's time limit or the redial
// timer carries on from there.
enum { IFUP_FAILED = 0, IFUP_NO_ADDR, IFUP_ONLINE };

// The format must hold exactly one %s. The argument becomes part of a command line, so it must be
// checked first, as the host is. The longest host gives 25 + 253 = 278 characters, which fits the
// buffer. The command's result is ignored.
void run_feh(const char *fmt, const char *arg)
{
    char cmd[320];
    snprintf(cmd, sizeof(cmd), fmt, arg);
    system_call_with_FEH(cmd, 0);
}

void set_default_route(const ifup_job *j)
{
    // Number of the interface that carries the default route. The name server file and the NAT
    // rule below follow it, so all three must agree. With two connections of which only APN1 is
    // public, the route goes to lte0 and i stays 0; if APN2 is public, lte1 wins whatever APN1 is.
    int i = 0;
    if (j->apn_number == 1) {
        system_call_with_FEH("route add default dev lte0", 0);
    } else if (j->apn_number == 2) {
        if (j->if_public_apn2) {
            system_call_with_FEH("route add default dev lte1", 0);
            log_debug("set default route lte1");
            i = 1;
        } else if (j->if_public_apn1) {
            system_call_with_FEH("route add default dev lte0", 0);
            log_debug("set default route lte0");
        } else {
            log_debug("APN1 and apn2 are not public network APNs, default APN2");
            system_call_with_FEH("route add default dev lte1", 0);
            i = 1;
        }
    } else {
        log_error("Up to two APNs are currently supported!!");
    }
    char cmd[192];
    // Name servers are switched to those of the chosen interface; otherwise lookups could go to
    // servers that belong to the other connection.
    snprintf(cmd, sizeof(cmd), "cp /etc/resolv.conf.lte%d /etc/resolv.conf", i);
    system_call_with_FEH(cmd, 0);
    if (!j->host_set)
        log_error("remote host ip(or domain name) not set");
    else if (!rild_host_valid(j->host))
        log_error("remote host [%s] is not an address or host name, no host route",
                  rild_printable(j->host).c_str());
    else
        run_feh("route add -host %s dev lte0", j->host);
    system_call_with_FEH("/etc/init.d/gateway.sh", 0);
    // The NAT table outlives a redial: the rule goes in only when it is not
    // there yet, so the table holds it once however often the link comes up.
    snprintf(cmd, sizeof(cmd),
             "iptables --table nat -C POSTROUTING -o lte%d -j MASQUERADE 2>/dev/null || "
             "iptables --table nat -A POSTROUTING -o lte%d -j MASQUERADE",
             i, i);
    system_call_with_FEH(cmd, 0);
}

// When set, this function stands in for the whole bring-up: ifup_task runs no commands and takes
// its return value as the IFUP_* outcome. Null selects the real work.
int (*ifup_work)(int apn) = nullptr;

// Runs as an asynchronous task because the commands block. It touches only the job copy, not the
// proc, and hands the job back for ifup_done to judge and release.
void *ifup_task(rtu_module *, void *arg)
{
    auto *j = static_cast<ifup_job *>(arg);
    if (ifup_work) {
        j->outcome = ifup_work(j->apn);
        return j;
    }
    // The result is ignored: only the ifup that follows decides whether the bring-up failed.
    system_call_with_FEH(j->ifdown, 0);
    if (system_call_with_FEH(j->ifup, 0) != 0) {
        log_warning("ifup %s failed", j->ifname);
        j->outcome = IFUP_FAILED;
        return j;
    }
    octstr *ip = rild_if_ipv4(j->ifname);
    if (!ip) {
        log_warning("get ip failed");
        log_warning("ifup get ip failed");
        j->outcome = IFUP_NO_ADDR;
        return j;
    }
    log_debug("%s ip [%s]", j->ifname, octstr_get_cstr(ip));
    octstr_destroy(ip);
    // Routes are set once, after the last connection expected: after the first when there is one
    // APN, after the second when there are two. Only then are both interfaces there to choose
    // between.
    if (j->apn == 2 || j->apn_number == 1)
        set_default_route(j);
    j->outcome = IFUP_ONLINE;
    return j;
}

// Takes over the job and releases it on each path where there is one. It applies the outcome to
// the state machine: an error for a failed ifup, DIAL2 or PING for success.
void ifup_done(rtu_module *m, void *arg)
{
    auto *p = static_cast<proc_rild *>(m->proc);
    auto *j = static_cast<ifup_job *>(arg);
    // Cleared before any return, since a flag left set would make proc_rild_redial postpone every
    // dial.
    p->in_ifup = 0;
    if (!j) {
        proc_rild_send_dev_status(p);
        return;
    }
    // Stopped or reset while the task ran: its result belongs to a module
    // that is no longer there.
    if (j->gen != p->ifup_gen) {
        log_debug("late bring-up of apn%d dropped", j->apn);
        sysbuf_put(j);
        return;
    }
    if (j->outcome == IFUP_FAILED) {
        proc_rild_err(p, j->apn == 1 ? RILD_ERR_RESET_APN1 : RILD_ERR_RESET_APN2);
    } else if (j->outcome == IFUP_ONLINE && j->apn == 1) {
        p->modem_st.online = 1;
        // With two APNs, timer_redial keeps running here: if the second dial does not come online,
        // the timer fires and tries it again.
        if (p->apn_number == 2) {
            p->set_state(p, RILD_STATE_DIAL2);
        } else {
            if (sys_timer_status(p->timer_redial)) {
                sys_timer_stop(p->timer_redial);
                log_debug("APN1 online, stop timer timer_redial");
            }
            p->set_state(p, RILD_STATE_PING);
        }
    } else if (j->outcome == IFUP_ONLINE) {
        p->modem_st.online2 = 1;
        // The timer stops only with both connections online. If the first has dropped meanwhile,
        // the timer is still needed to redial it.
        if (p->modem_st.online && sys_timer_status(p->timer_redial)) {
            sys_timer_stop(p->timer_redial);
            log_debug("APN1 && APN2 online , stop timer timer_redial");
        }
        p->set_state(p, RILD_STATE_PING);
    }
    sysbuf_put(j);
    proc_rild_send_dev_status(p);
}

// Starts the bring-up of connection apn; 0, or -1 when it could not start.
int ifup_start(proc_rild *p, int apn)
{
    // The job belongs to this function until the task has been started, and to ifup_done from then
    // on. It comes zeroed, so the outcome starts as IFUP_FAILED and the host as empty.
    auto *j = static_cast<ifup_job *>(sysbuf_getz(sizeof(ifup_job)));
    if (!j)
        return -1;
    j->apn = apn;
    j->gen = p->ifup_gen;
    snprintf(j->ifdown, sizeof(j->ifdown), "%s", apn == 1 ? p->ifdown_ecm1 : p->ifdown_ecm2);
    snprintf(j->ifup, sizeof(j->ifup), "%s", apn == 1 ? p->ifup_ecm1 : p->ifup_ecm2);
    snprintf(j->ifname, sizeof(j->ifname), "%s", apn == 1 ? "lte0" : "lte1");
    j->apn_number = p->apn_number;
    j->if_public_apn1 = p->if_public_apn1;
    j->if_public_apn2 = p->if_public_apn2;
    if (octstr *host = config_manager_get_value(octstr_imm("remote.host"))) {
        j->host_set = 1;
        if (octstr_len(host) <= HOST_MAX)
            snprintf(j->host, sizeof(j->host), "%s", octstr_get_cstr(host));
        else
            snprintf(j->host, sizeof(j->host), "%s", "-");  // too long: refused by the check
        octstr_destroy(host);
    }
    // The connection counts as offline for the length of the bring-up, and only ifup_done sets the
    // flag again.
    if (apn == 1)
        p->modem_st.online = 0;
    else
        p->modem_st.online2 = 0;
    int rc = rtu_module_run_asyntask(p, ifup_task, j, ifup_done);
    set_async_task_check(rc);
    // A task that did not start will not reach ifup_done, so the job is released here.
    if (rc != 0)
        sysbuf_put(j);
    return rc;
}

// Step 5 and 6 of the query for one connection: 1 when the query stops.
int qry_connection(proc_rild *p, int apn)
{
    p->in_qry_apn = apn == 1 ? 2 : 4;
    if (proc_rild_send_cmd(p, apn == 1 ? "AT^NDISSTATQRY=1" : "AT^NDISSTATQRY=2") == AT_ERR_CLOSED)
        return 1;
    bool up = apn == 1 ? p->modem_st.ndis_stat1 : p->modem_st.ndis_stat2;
    rild_fsm_state dial_st = apn == 1 ? RILD_STATE_DIAL1 : RILD_STATE_DIAL2;
    int level = apn == 1 ? RILD_ERR_RESET_APN1 : RILD_ERR_RESET_APN2;
    // The modem has the connection, but the system interface still has to be brought up. This
    // applies only in the state that dials this connection.
    if (up && p->fsm_state == dial_st) {
        if (p->in_ifup)
            return 1;
        // Set before the start and taken back if that fails, so that a redial cannot hang up the
        // connection while its interface is being configured.
        p->in_ifup = 1;
        if (ifup_start(p, apn) != 0) {
            p->in_ifup = 0;
            log_error("connect asyntask failed!");
            proc_rild_err(p, level);
        }
        // Stopping here leaves the query timer unarmed while the task runs. The entry action of
        // the next dial or ping state starts it again.
        return 1;
    }
    // A connection that is down is an error only once it should be up. In DIAL1 the first is
    // merely not up yet, but in DIAL2 or PING it has been lost; the second can be lost only in
    // PING.
    bool down_matters = apn == 1 ? (p->fsm_state == RILD_STATE_DIAL2 || p->fsm_state == RILD_STATE_PING)
                                 : p->fsm_state == RILD_STATE_PING;
    if (!up && down_matters) {
        const octstr *a = apn == 1 ? p->apn1 : p->apn2;
        log_debug("disconnected from apn [%s]", a ? octstr_get_cstr(a) : "");
        proc_rild_err(p, level);
        return 1;
    }
    return 0;
}

int ping(const octstr *target)
{
    // The target goes into a command line, so anything but a plain IPv4 address is refused and
    // counts as a failed ping.
    if (!target || !rild_ipv4_valid(octstr_get_cstr(target))) {
        log_error("ping target [%s] is not an IPv4 address",
                  target ? rild_printable(octstr_get_cstr(target)).c_str() : "");
        return -1;
    }
    // The fixed text takes 15 characters and an accepted address at most 15 more, so the buffer is
    // ample.
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "ping -c 1 -W 1 %s", octstr_get_cstr(target));
    return system_ex(cmd, 1);
}

// ------------------------------------------------------------ event handlers

void proc_rild_event_dev_ctrl_handler(event_record_t<EVENT_APP_DEV_CTRL> *e, proc *pr)
{
    auto *p = static_cast<proc_rild *>(pr);
    if (!e || e->type != DEV_RADIO)
        return;
    // The state is posted again so that the requester gets its answer, while the modem is left
    // alone.
    if (e->on == p->dev_state) {
        log_warning("same dev state");
        _rild_pm_st_switch(p, e->on);
        return;
    }
    switch (e->on) {
    case RILD_ON:
        log_debug("rild dev on");
        proc_rild_dev_start(p);
        break;
    case RILD_OFF:
        log_debug("!rild dev stop");
        proc_rild_dev_stop(p);
        p->pwr.set_pwr(p, 0);
        break;
    case RILD_SLEEP:
        log_debug("rild dev sleep");
        // The order matters. Stopping the timers would cancel a pending change, so it comes first,
        // and the lock comes last because a change requested under a lock is refused. Once set,
        // the lock keeps later requests from waking the modem until proc_rild_dev_start clears it.
        stop_timers(p);
        if (p->fsm_state != RILD_STATE_NULL) {
            p->set_state(p, RILD_STATE_SLEEP);
            p->dev_lock = 1;
        }
        break;
    default:
        break;
    }
}

// Bit 0 is the sleep lock and bit 1 the diagnostic lock: 1, 2 or 3 tells which are held. Any
// nonzero value blocks state changes and redial requests.
uint8_t lock_byte(const proc_rild *p)
{
    return static_cast<uint8_t>(p->dev_lock | (p->diag_lock << 1));
}

void proc_rild_enter_idle_handler(event_record_t<EVENT_PROC_CAN_COMM_CTL> *e, proc *pr)
{
    auto *p = static_cast<proc_rild *>(pr);
    if (!e)
        return;
    // Acts only when the requested mode differs from the current one, so repeated events neither
    // stop nor start the daemon twice.
    if (e->disable_tx_rx && !p->diag_lock) {
        p->diag_lock = 1;
        log_info("rild enter idle mode, lock = %x", lock_byte(p));
        proc_rild_dev_stop(p);
    } else if (!e->disable_tx_rx && p->diag_lock) {
        // Cleared before the start, which would otherwise have its state change refused by this
        // very lock.
        p->diag_lock = 0;
        log_info("rild exit idle mode, lock = %x", lock_byte(p));
        proc_rild_dev_start(p);
    }
}

void proc_rild_event_redial_handler(event *, proc *pr)
{
    auto *p = static_cast<proc_rild *>(pr);
    if (lock_byte(p)) {
        log_debug("rild idle, lock = %x, redial attempt failed", lock_byte(p));
        return;
    }
    log_debug("radio st offline");
    p->modem_st.online = 0;
    p->modem_st.online2 = 0;
    proc_rild_send_dev_status(p);
    log_debug("redial apn1");
    // A requested redial goes through the error ladder and counts like a failure: enough of them
    // without a quiet period lead to a radio reset.
    proc_rild_err(p, RILD_ERR_RESET_APN1);
}

// A one-off radio reset outside the state machine: it binds USB, opens the port by itself and runs
// the sequence, and it ends in the sleep state even when the port did not open.
void proc_rild_reset_cfun_handler(event *, proc *pr)
{
    auto *p = static_cast<proc_rild *>(pr);
    log_debug("reset cfun");
    _rild_pm_st_switch(p, RILD_ON);
    p->pwr.set_usb_bind(p, 1);
    int fd = -1;
    for (int i = 0; i < 5 && fd < 0; i++) {
        if (i > 0)
            sleep_ticking(p, 1);
        fd = proc_rild_fd_open(p);
    }
    if (fd >= 0) {
        // The port is not watched here: the sequence reads its own answers.
        port_close(p);
        p->fd = fd;
        _rild_cfun_reset(p);
        // Plain close, since this descriptor was not registered with the loop and port_close would
        // try to unregister it.
        close(p->fd);
        p->fd = -1;
    }
    p->pwr.set_usb_bind(p, 0);
    sleep_ticking(p, 1);
    _rild_pm_st_switch(p, RILD_SLEEP);
}

void proc_rild_shutdown_handler(event_record_t<EVENT_APP_SHUTDOWN> *e, proc *pr)
{
    auto *p = static_cast<proc_rild *>(pr);
    if (!e || e->dev != SHUTDOWN_4G)
        return;
    // Set before the power is cut, because proc_rild_pwr_state_change tests it when power-off is
    // reported and then sends the shutdown confirmation instead of the usual status.
    p->shutdown_4g = 1;
    p->pwr.set_pwr(p, 0);
}

// ------------------------------------------------------------ settings

const xml_proc *gpio_setting(xmlNodePtr node, gpio **slot, const char *fail, bool drive)
{
    octstr *text = xml_node_text(node);
    // Stays -1 for a missing or empty text, so that no line is looked up and the failure message
    // shows -1.
    int num = -1;
    if (text && octstr_len(text) > 0)
        num = atoi(octstr_get_cstr(text));
    octstr_destroy(text);
    gpio *g = num >= 0 ? gpio_get(num) : nullptr;
    // With drive set, the line becomes an output at level 0. On any failure the slot is left as it
    // was, and parsing goes on either way.
    if (!g || (drive ? gpio_set_direction_out(g, 0) : gpio_set_direction(g, 1)) != 0) {
        log_error(fail, num);
        return nullptr;
    }
    *slot = g;
    return nullptr;
}

const xml_proc *power_on_setting(xmlNodePtr node, void *data, void **)
{
    // The void pointer holds a proc, so it is cast back to that type first; a direct cast to
    // proc_rild would be wrong if the base did not sit at the start of the object.
    auto *p = static_cast<proc_rild *>(static_cast<proc *>(data));
    return gpio_setting(node, &p->pwr.pwr_on, "can not get power on gpio num [%d].", true);
}

const xml_proc *power_en_setting(xmlNodePtr node, void *data, void **)
{
    auto *p = static_cast<proc_rild *>(static_cast<proc *>(data));
    return gpio_setting(node, &p->pwr.pwr_en, "can not get power en gpio num [%d].", true);
}

const xml_proc *power_reset_setting(xmlNodePtr node, void *data, void **)
{
    auto *p = static_cast<proc_rild *>(static_cast<proc *>(data));
    // Made an output and never driven.
    return gpio_setting(node, &p->pwr.pwr_reset, "can not get power reset gpio num [%d].",
                        false);
}

const xml_proc *ctrlport_setting(xmlNodePtr node, void *data, void **)
{
    auto *p = static_cast<proc_rild *>(static_cast<proc *>(data));
    // The proc owns the text. A repeated element replaces the earlier one, which is released here.
    octstr_destroy(p->ctrl_port);
    p->ctrl_port = xml_node_text(node);
    return nullptr;
}

const xml_proc rild_procs[] = {
    {"power_on_gpio", power_on_setting},
    {"power_en_gpio", power_en_setting},
    {"power_reset_gpio", power_reset_setting},
    {"ctrlport", ctrlport_setting},
    {nullptr, nullptr},
};

// Only an absent key brings in the built-in text; a key set to an empty text is returned as it is.
// The caller owns the result.
octstr *key_or(const char *key, const char *builtin)
{
    octstr *v = config_manager_get_value(octstr_imm(key));
    if (!v)
        v = octstr_str_create(builtin);
    return v;
}

// The APN of connection n: the key's text, the default APN when absent.
octstr *load_apn(int n)
{
    char key[40];
    snprintf(key, sizeof(key), "vyk.rild.apn%d.value", n);
    octstr *raw = config_manager_get_value(octstr_imm(key));
    // An empty text and an absent key differ: the first means no APN and returns null, the second
    // goes on to the default key and then to the built-in name.
    if (raw && octstr_len(raw) == 0) {
        octstr_destroy(raw);
        return nullptr;  // an empty text: no APN
    }
    // A text the dial command cannot carry is logged and taken as absent.
    octstr *apn = raw ? rild_apn_load(key) : nullptr;
    octstr_destroy(raw);
    if (apn)
        return apn;
    log_error(n == 1 ? "fail to get apn1" : "fail to get apn2");
    snprintf(key, sizeof(key), "vyk.rild.apn%d.default", n);
    octstr *def = config_manager_get_value(octstr_imm(key));
    if (!def)
        return octstr_format("\"%s\"", DEFAULT_APN);
    octstr_destroy(def);
    return rild_apn_load(key);
}

// A flag as "1"/"0" or "true"/"yes"; 0 when absent.
int read_flag(const char *key)
{
    int v = 0;
    // A boolean reading that yields 1 settles it. Otherwise the key is read as a number and
    // anything nonzero counts as set, so 2 also gives 1.
    if (config_manager_get_value_bool(octstr_imm(key), &v) == 1)
        return 1;
    if (config_manager_get_value_int(octstr_imm(key), &v) != 0)
        return 0;
    return v ? 1 : 0;
}

const proc_ops rild_ops = {proc_rild_prepare, nullptr, nullptr, proc_rild_get_xml_procs};

proc_module_info rild_info = {"proc-rild", proc_rild_create, nullptr, nullptr};

}  // namespace

// ---------------------------------------------------------------- public

const char *proc_rild_state_name(int st)
{
    if (st < 0 || st > RILD_STATE_PING)
        return "?";
    return state_names[st];
}

// Returns the live table, not a copy: a count changed through it alters the next escalation.
_err_reset *proc_rild_err_table()
{
    return rild_reset;
}

// 15 characters is the longest dotted form, 255.255.255.255. Since inet_pton accepts nothing but
// digits and dots in the right shape, an accepted text can go into a command as it is.
int rild_ipv4_valid(const char *addr)
{
    in_addr a;
    return addr && strlen(addr) <= 15 && inet_pton(AF_INET, addr, &a) == 1;
}

int rild_host_valid(const char *host)
{
    size_t n = host ? strlen(host) : 0;
    // A leading dash is refused because the route command would take the text for an option.
    // ifup_start relies on this when it stores a lone dash for a name that is too long.
    if (n == 0 || n > HOST_MAX || host[0] == '-')
        return 0;
    for (size_t i = 0; i < n; i++) {
        // Only letters, digits, dots and dashes pass, which keeps spaces and shell characters out
        // of the command line. This checks the characters, not the form: "a..b" is accepted.
        char c = host[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-';
        if (!ok)
            return 0;
    }
    return 1;
}

// The usual way to change state, 200 ms after the request, which lets the calling handler finish
// before the entry action runs.
int proc_rild_set_state(proc_rild *p, rild_fsm_state st)
{
    return proc_rild_set_state_later(p, st, 200);
}

// Requests a state change after ms milliseconds; the old state stays current until then. A later
// request overwrites the waiting one, so the last one wins. Returns -1 when a lock refuses it.
int proc_rild_set_state_later(proc_rild *p, rild_fsm_state st, int ms)
{
    // The old state's limit must not fire during the wait. It is stopped before the lock check, so
    // a refused request stops it too.
    sys_timer_stop(p->timer_state);
    if (lock_byte(p)) {
        log_warning("rild idle, lock = %x, change state attempt failed", lock_byte(p));
        return -1;
    }
    p->fsm_state_pending = st;
    sys_timer_start(p->timer_pending, ms);
    return 0;
}

void rild_set_ifup_work(int (*work)(int apn))
{
    ifup_work = work;
}

// On AT_ERR_CLOSED the modem reset has already been set going when this returns: callers must
// simply leave, without starting timers or requesting states.
int proc_rild_send_cmd(proc_rild *p, const char *cmd)
{
    int rc = p->msg.send(p, cmd);
    if (rc == AT_ERR_CLOSED) {
        log_warning("fd err when sending, reset modem");
        proc_rild_err(p, RILD_ERR_RESET_MODEM);
    }
    return rc;
}

void proc_rild_send_dev_status(proc_rild *p)
{
    event_proc_modem_st st{};
    st.dev_err = p->modem_st.power ? 0 : 1;
    st.sim_ok = p->modem_st.sim_ready;
    st.rssi = static_cast<int>(p->modem_st.rssi);
    st.online = p->modem_st.online;
    st.online2 = p->modem_st.online2;
    st.mode = static_cast<modem_mode>(p->modem_st.mode);
    log_debug("proc[%s]: modem status: dev_err[%d] sim_ok[%d] rssi[%d] online1[%d] online2[%d]",
              pname(p), st.dev_err, st.sim_ok, st.rssi, st.online, st.online2);
    event_post<EVENT_PROC_MODEM_ST>(st);
}

// Called with the outcome of a power change. It drives the step from INIT to PWR_ON, reports the
// new power state, and answers a shutdown request.
void proc_rild_pwr_state_change(proc_rild *p, int on)
{
    log_debug("modem power [%d]", on);
    if (on) {
        // A power-on report in any other state is only passed on, so it cannot throw a running
        // machine back to PWR_ON.
        if (p->fsm_state == RILD_STATE_INIT)
            p->set_state(p, RILD_STATE_PWR_ON);
        proc_rild_send_dev_status(p);
        _rild_pm_st_switch(p, RILD_ON);
        return;
    }
    if (p->shutdown_4g) {
        event_post_bare<EVENT_APP_CONFIRM_4G_SHUTDOWN>();
        p->shutdown_4g = 0;
        return;
    }
    proc_rild_send_dev_status(p);
    _rild_pm_st_switch(p, RILD_OFF);
}

// One round of the periodic check. The timer is armed again only at the very end, so every early
// return stops the polling, and the error handling or the next state's entry action takes over.
void proc_rild_network_qry(void *data)
{
    auto *p = static_cast<proc_rild *>(data);
    switch (p->fsm_state) {
    case RILD_STATE_NULL:
    case RILD_STATE_INIT:
    case RILD_STATE_PWR_ON:
    case RILD_STATE_SLEEP:
        return;
    default:
        break;
    }
    if (!p->modem_st.sim_ready) {
        log_warning("sim card error");
        proc_rild_err(p, RILD_ERR_RESET_MODEM);
        return;
    }
    // A failed answer up to the third in a row does not end the round: it goes on with the
    // registration status last received.
    qry_fail_cnt++;
    int rc = proc_rild_send_cmd(p, "AT+CGREG?");
    if (rc == AT_ERR_CLOSED)
        return;
    if (rc == 0) {
        qry_fail_cnt = 0;
    } else if (qry_fail_cnt > 3) {
        proc_rild_err(p, RILD_ERR_RESET_MODEM);
        return;
    }
    bool conn = true;
    int reg = static_cast<int>(p->modem_st.reg_stat);
    if (reg == 3) {
        if (p->fsm_state == RILD_STATE_REGISTER) {
            log_warning("registration denied, retry after 30 mins");
            // The wait is 1,800,000 ms. Requesting the same state again stops its 60-second limit,
            // which would otherwise reset the radio long before the 30 minutes are over.
            proc_rild_set_state_later(p, RILD_STATE_REGISTER, 1800000);
            return;
        }
    } else if (reg == 1 || reg == 5) {
        if (p->fsm_state == RILD_STATE_REGISTER) {
            log_debug("registered, enter wait dial state");
            // The state is still REGISTER for the next 200 ms, so the connection queries that
            // follow in this round neither start a bring-up nor report a loss.
            p->set_state(p, RILD_STATE_WAIT_DIAL);
        }
    } else {
        // Past REGISTER, a lost registration is an error. Within REGISTER the modem is still
        // searching, so the connection queries are skipped and polling goes on.
        if (p->fsm_state != RILD_STATE_REGISTER) {
            log_warning("network disconnected, state = %d", reg);
            proc_rild_err(p, RILD_ERR_RESET_CFUN);
            return;
        }
        conn = false;
    }
    if (conn) {
        if (qry_connection(p, 1))
            return;
        if (p->apn_number == 2 && qry_connection(p, 2))
            return;
    }
    if (p->modem_st.hcsq_flag) {
        p->modem_st.hcsq_flag = 0;
        proc_rild_send_dev_status(p);
    }
    sys_timer_start(p->timer_qry, p->fsm_state == RILD_STATE_PING ? 5000 : 1000);
}

// Runs when the 120-second limit of PING passes. One answer from either target is enough; only
// when both fail is the connection reset. With no public APN the round counts as good without a
// ping.
void proc_rild_fsm_timer_ping(proc_rild *p)
{
    bool public_apn = p->if_public_apn1 || (p->apn_number == 2 && p->if_public_apn2);
    if (!public_apn) {
        log_debug("no public network APN, do nothing in ping state");
    } else if (ping(p->ping_ip1) != 0) {
        int st = ping(p->ping_ip2);
        if (st != 0) {
            log_debug("ping = %d", st);
            proc_rild_err(p, p->apn_number == 2 ? RILD_ERR_RESET_APN2 : RILD_ERR_RESET_APN1);
            return;
        }
    }
    p->online_elaspe += 1;
    log_debug("modem online for %ds", p->online_elaspe * 120);
    // Entering PING again is what starts the next 120 seconds.
    p->set_state(p, RILD_STATE_PING);
    // The fifteenth good round in a row, 15 * 120 = 1800 seconds, eases the ladder. Counts are
    // halved with rounding down, so 5 becomes 2, and the reboot count is left out. The redial
    // counts drop by one, but not below their starting value of 4.
    if (p->online_elaspe > 14) {
        log_debug("reduce error count");
        for (int i = RILD_ERR_RESET_MODEM; i < RILD_ERR_MAX; i++)
            rild_reset[i].cur_cnt /= 2;
        p->online_elaspe = 0;
        if (p->redial_count_apn1 > 4)
            p->redial_count_apn1 -= 1;
        if (p->redial_count_apn2 > 4)
            p->redial_count_apn2 -= 1;
    }
}

// Fires from timer_redial and picks the connection to dial. With everything already online it
// returns without arming the timer again, which ends the redial cycle.
void proc_rild_redial(void *data)
{
    auto *p = static_cast<proc_rild *>(data);
    int delay = 0;
    if (p->apn_number == 2 && p->modem_st.online && p->modem_st.online2) {
        log_debug("apn1 && apn2 has online");
        return;
    }
    if (p->apn_number != 2 && p->modem_st.online) {
        log_debug("apn1 has online");
        return;
    }
    if (p->in_ifup) {
        // the dial's bring-up still runs (slow on a loaded box): a redial now
        // would hang up the connection it brings up; its result stops this
        // timer (online) or reports the failure
        log_debug("bring-up still running, redial later");
        sys_timer_start(p->timer_redial, 5000);
        return;
    }
    // With the first connection up, only the second is dialled. In any other case dialling starts
    // at DIAL1, and ifup_done goes on to DIAL2 when two APNs are in use.
    if (p->apn_number == 2 && p->modem_st.online) {
        p->redial_count_apn2 += 1;
        delay = fibonacci(p->redial_count_apn2);
        p->set_state(p, RILD_STATE_DIAL2);
    } else {
        p->redial_count_apn1 += 1;
        delay = fibonacci(p->redial_count_apn1);
        p->set_state(p, RILD_STATE_DIAL1);
    }
    // The delay is taken before the wrap: a count of 17 becomes 18, waits fibonacci(18) seconds,
    // and only then falls back to 4, so the pauses grow and start over instead of growing without
    // end.
    if (p->redial_count_apn1 > 17)
        p->redial_count_apn1 = 4;
    if (p->redial_count_apn2 > 17)
        p->redial_count_apn2 = 4;
    // Armed again even though a dial is on its way: if that dial does not come online, this is the
    // next attempt.
    sys_timer_start(p->timer_redial, delay * 1000);
}

void proc_rild_dev_start(proc_rild *p)
{
    // The sleep lock has to go first, since both state changes below are refused while it is held.
    // The diagnostic lock is left alone and still refuses them.
    p->dev_lock = 0;
    // Sleep does not cut the power, so waking binds USB again and looks for the port after one
    // second, without the power-on step of INIT.
    if (p->fsm_state == RILD_STATE_SLEEP) {
        p->pwr.set_usb_bind(p, 1);
        proc_rild_set_state_later(p, RILD_STATE_PWR_ON, 1000);
        _rild_pm_st_switch(p, RILD_ON);
    } else {
        p->set_state(p, RILD_STATE_INIT);
    }
}

// Closes the port, stops the timers and forgets all modem status. It leaves the power and
// fsm_state as they are; callers that want power off or a new state request that afterwards.
void proc_rild_dev_stop(proc_rild *p)
{
    p->ifup_gen++;
    port_close(p);
    stop_timers(p);
    p->modem_st = _modem_st{};
}

// The central error handling. It counts the failure at its level, moves to a harsher level when
// that count is used up, and carries out the recovery. All timers stop first, so each branch
// starts exactly what it needs.
void proc_rild_err(proc_rild *p, int level)
{
    stop_timers(p);
    p->online_elaspe = 0;
    if (level < 0 || level >= RILD_ERR_MAX) {
        log_error("Invalid err handle level [%d]", level);
        proc_rild_send_dev_status(p);
        return;
    }
    rild_reset[level].cur_cnt += 1;
    // With APN1 already at 30, the next failure makes 31 and moves to the radio reset, whose count
    // also rises. If that passes 60 the modem is reset, and a third modem reset becomes a reboot.
    // Both APN levels go straight to the radio reset, so an APN2 failure does not use up APN1's
    // count.
    while (level > RILD_ERR_REBOOT && rild_reset[level].cur_cnt > rild_reset[level].max_cnt) {
        level = level >= RILD_ERR_RESET_APN1 ? RILD_ERR_RESET_CFUN : level - 1;
        log_debug("retry_cnt exceed maximum, roll back to [%s]", rild_reset[level].name);
        rild_reset[level].cur_cnt += 1;
    }
    log_warning("err handler level [%s], cur_cnt[%d], max_cnt[%d]", rild_reset[level].name,
                rild_reset[level].cur_cnt, rild_reset[level].max_cnt);
    switch (level) {
    case RILD_ERR_REBOOT:
        proc_rild_dev_stop(p);
        p->pwr.force_reset(p);
        for (_err_reset &r : rild_reset)
            r.cur_cnt = 0;
        proc_rild_set_state_later(p, RILD_STATE_INIT, 30000);
        break;
    case RILD_ERR_RESET_MODEM:
        // Milder levels start afresh after a harsher recovery. The modem's own count is kept,
        // since otherwise repeated modem resets could not lead to a reboot.
        rild_reset[RILD_ERR_RESET_CFUN].cur_cnt = 0;
        rild_reset[RILD_ERR_RESET_APN1].cur_cnt = 0;
        rild_reset[RILD_ERR_RESET_APN2].cur_cnt = 0;
        proc_rild_dev_stop(p);
        p->pwr.set_pwr(p, 0);
        log_debug("wait 5 minutes before restart modem");
        // The delay is 300,000 ms, and INIT then powers the module up again. The request follows
        // proc_rild_dev_stop, which would have cancelled it.
        proc_rild_set_state_later(p, RILD_STATE_INIT, 300000);
        break;
    case RILD_ERR_RESET_CFUN:
        rild_reset[RILD_ERR_RESET_APN1].cur_cnt = 0;
        rild_reset[RILD_ERR_RESET_APN2].cur_cnt = 0;
        log_debug("radio st offline");
        p->modem_st.online = 0;
        p->modem_st.online2 = 0;
        log_debug("enter CFUN , stop timer timer_redial");
        sys_timer_stop(p->timer_redial);
        p->set_state(p, RILD_STATE_REGISTER);
        break;
    case RILD_ERR_RESET_APN1: {
        log_debug("radio st offline");
        // Both flags are cleared so that proc_rild_redial starts again at DIAL1. The state itself
        // does not change here; the redial timer makes the move.
        p->modem_st.online = 0;
        p->modem_st.online2 = 0;
        int s = fibonacci(p->redial_count_apn1);
        sys_timer_start(p->timer_redial, s * 1000);
        log_debug("APN1:start redial process after %ds", s);
        break;
    }
    case RILD_ERR_RESET_APN2: {
        // The first connection stays marked online, so the redial goes to DIAL2 and leaves it in
        // place.
        p->modem_st.online2 = 0;
        int s = fibonacci(p->redial_count_apn2);
        sys_timer_start(p->timer_redial, s * 1000);
        log_debug("APN2:start redial process after %ds", s);
        break;
    }
    default:
        break;
    }
    proc_rild_send_dev_status(p);
}

const xml_proc *proc_rild_get_xml_procs(proc *)
{
    return rild_procs;
}

int proc_rild_prepare(proc *pr)
{
    auto *p = static_cast<proc_rild *>(pr);
    int n = 2;
    // An absent or unreadable number, or anything other than 1 or 2, such as 3, gives two
    // connections.
    if (config_manager_get_value_int(octstr_imm("vyk.rild.apn_number"), &n) != 0 || (n != 1 && n != 2))
        n = 2;
    p->apn_number = n;
    log_info("APN number set to [%d]", n);
    octstr_destroy(p->apn1);
    p->apn1 = load_apn(1);
    p->if_public_apn1 = read_flag("vyk.rild.apn1.if_public_apn");
    // With one connection the second APN is not loaded; the rest of the daemon checks apn_number
    // before using it.
    if (n == 2) {
        octstr_destroy(p->apn2);
        p->apn2 = load_apn(2);
        p->if_public_apn2 = read_flag("vyk.rild.apn2.if_public_apn");
    }
    rild_sms_senders_load(p);
    octstr_destroy(p->ping_ip1);
    octstr_destroy(p->ping_ip2);
    p->ping_ip1 = key_or("vyk.rild.ping_ip1", DEFAULT_PING_IP1);
    p->ping_ip2 = key_or("vyk.rild.ping_ip2", DEFAULT_PING_IP2);
    proc_event_subscribe<EVENT_APP_DEV_CTRL, proc_rild_event_dev_ctrl_handler>(p);
    proc_event_register(p, EVENT_REDIAL_CMD_PROC, proc_rild_event_redial_handler);
    proc_event_subscribe<EVENT_PROC_CAN_COMM_CTL, proc_rild_enter_idle_handler>(p);
    proc_event_register(p, EVENT_APP_RESET_CFUN, proc_rild_reset_cfun_handler);
    proc_event_subscribe<EVENT_APP_SHUTDOWN, proc_rild_shutdown_handler>(p);
    return 0;
}

proc *proc_rild_create()
{
    proc_rild *p = sysbuf_new<proc_rild>();
    if (!p) {
        log_error("out of memory for rild proc");
        return nullptr;
    }
    p->uart_opt = {115200, 8, 1, 'N'};
    // 0 is a valid descriptor, so -1 marks a closed port; port_close and the read handler depend
    // on it.
    p->fd = -1;
    // Two timers serve the state machine: timer_state limits the current state, while
    // timer_pending delays the entry into the next one.
    p->timer_state = sys_timer_create(p, p, proc_rild_timer_callback);
    p->timer_pending = sys_timer_create(p, p, _set_state);
    p->timer_qry = sys_timer_create(p, p, proc_rild_network_qry);
    p->timer_redial = sys_timer_create(p, p, proc_rild_redial);
    p->timer_st_ctxs = st_ctxs;
    p->set_state = proc_rild_set_state;
    p->set_state_later = proc_rild_set_state_later;
    p->pwr_state_change = proc_rild_pwr_state_change;
    p->fsm_state = RILD_STATE_NULL;
    // 4 is also the value the counts wrap back to and the floor they are eased down to, so the
    // first redial already waits as long as a recovered one.
    p->redial_count_apn1 = 4;
    p->redial_count_apn2 = 4;
    p->ops = &rild_ops;
    rild_pwr_init(&p->pwr);
    rild_msg_init(&p->msg);
    return p;
}

void proc_rild_register()
{
    proc_module_register(&rild_info);
}
