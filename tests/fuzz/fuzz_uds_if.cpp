// Fuzz target: the box's UDS server fed a sequence of DCM requests. Byte 0
// chooses the byte order of the wire ("isbigend"); then each request is a
// two-byte length (low byte first, up to 4096) and its bytes, as one read of
// the DCM socket. The answers go to a socket pair of records, one a send of
// the box's; each request gets exactly one whole answer, the positive one of its service (service + 0x40, the
// request's echoes and the service's length) or 7F, the service and a code,
// but a CommunicationControl of a type other than 0 and 3, which
// gets none (bit 7 of a sub-function suppresses no answer). ECUReset (0x11),
// which ends the process, is played as TesterPresent. A request
// beginning F0 is no request but one input of the DTCs: its second byte
// chooses the input, the bytes after it give its value. The proc is in
// loop "main", which exists but never runs: this thread is its thread.
#include <sys/socket.h>
#include <unistd.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/hashlist.h"
#include "diagnostics/uds_if/uds_if.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "platform/secstore.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "vehicle/can/can.h"

namespace {

proc_uds_if *u;
int answers = -1;

const char uds_file[] =
    "<config><key name=\"isbigend\">true</key><key name=\"confirm_cnt\">2</key>"
    "<array name=\"dtc\">"
    "<array name=\"GpsErr\"><key name=\"code\">956D12</key><key name=\"status\">64</key></array>"
    "<array name=\"GpsAntOC\"><key name=\"code\">956E13</key><key name=\"status\">64</key></array>"
    "<array name=\"SimCardErr\"><key name=\"code\">957112</key><key name=\"rcnt\">1</key></array>"
    "<array name=\"PowerLow\"><key name=\"code\">957216</key><key name=\"status\">9</key></array>"
    "<array name=\"Own\"><key name=\"code\">0x000001</key><key name=\"status\">255</key></array>"
    "<array name=\"TCUTimeOut\"><key name=\"code\">C10100</key><key name=\"id\">18F00503</key>"
    "<key name=\"period\">100</key><key name=\"cnt\">3</key><key name=\"channel\">1</key>"
    "<key name=\"ign_ctrl\">1</key></array>"
    "<array name=\"EMSTimeOut\"><key name=\"code\">C10000</key><key name=\"id\">18FECA00</key>"
    "<key name=\"period\">2147483647</key><key name=\"cnt\">3</key><key name=\"channel\">3</key></array>"
    "<array name=\"ComCANPrtTmOut\"><key name=\"code\">C03A00</key></array>"
    "<array name=\"Bad\"><key name=\"code\">1000000</key></array>"
    "<array name=\"ModemErr\"><key name=\"code\">956F12</key></array>"
    "</array><array name=\"did\">"
    "<array name=\"ConfigurationInformation\"><key name=\"code\">F1A0</key>"
    "<key name=\"datalen\">16</key><key name=\"val\">00000000000000000000000000000002</key></array>"
    "<array name=\"vin\"><key name=\"code\">F190</key><key name=\"datalen\">17</key></array>"
    "<array name=\"RemoteAddress\"><key name=\"code\">F1B1</key><key name=\"datalen\">64</key></array>"
    "<array name=\"remote.rootKey\"><key name=\"code\">F1C0</key><key name=\"datalen\">16</key></array>"
    "<array name=\"ModulePoweronTime\"><key name=\"code\">F1D1</key><key name=\"datalen\">7</key></array>"
    "<array name=\"ModuleLastSleepTime\"><key name=\"code\">F1D2</key><key name=\"datalen\">7</key></array>"
    "<array name=\"TimeNow\"><key name=\"code\">F1D3</key><key name=\"datalen\">7</key></array>"
    "<array name=\"ProgrammingDate\"><key name=\"code\">F199</key><key name=\"datalen\">4</key></array>"
    "<array name=\"DataUsage\"><key name=\"code\">F1E0</key><key name=\"datalen\">4</key></array>"
    "<array name=\"DataLeft\"><key name=\"code\">F1E1</key><key name=\"datalen\">4</key></array>"
    "<array name=\"GpsStatus\"><key name=\"code\">F1E4</key><key name=\"datalen\">2</key></array>"
    "<array name=\"WlanStatus\"><key name=\"code\">F1E6</key><key name=\"datalen\">1</key></array>"
    "<array name=\"TboxPrivateKey\"><key name=\"code\">F1F0</key><key name=\"datalen\">4096</key></array>"
    "<array name=\"TboxPrivateKeyMD5-128\"><key name=\"code\">F1F4</key><key name=\"datalen\">16</key></array>"
    "<array name=\"Extra\"><key name=\"code\">F200</key><key name=\"datalen\">8</key>"
    "<key name=\"rw\">rw</key></array>"
    "<array name=\"Flag\"><key name=\"code\">1010</key><key name=\"datalen\">1</key>"
    "<key name=\"rw\">rw</key></array>"
    "</array></config>";

void setup()
{
    fuzz::runtime();
    proc_module_uds_if_register();
    const std::string &d = fuzz::dir();
    fuzz::write_file(d + "sys_config.xml", "<config></config>");
    fuzz::write_file(d + "uds_if_config.xml", uds_file);
    fuzz::manager_config("main,uds", "<key name=\"sys_config_file\">sys_config.xml</key>",
                         "<key name=\"vin\">LKXBSAMPLE0000001</key>");
    // the socket, the update files and the key store stay in the private
    // directory
    std::string root = d + "root";
    uds_if_set_paths((d + "uds.sock").c_str(), root.c_str());
    secstore_set_paths((d + "secstore").c_str(), (d + "secstore_fail").c_str());
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("uds-if", "uds", "main");
    if (!m || !m->proc || rtu_module_prepare(m) != 0)
        abort();
    u = static_cast<proc_uds_if *>(m->proc);
    sys_state.store(SYS_STATE_RUN);
    int sv[2];
    // records, not a stream: each answer the box sends stays one
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv) != 0)
        abort();
    u->clt_sock = sv[0];
    answers = sv[1];
}

int value_of(const uint8_t *p, size_t len)
{
    int v = 0;
    for (size_t i = 0; i < len && i < 4; i++)
        v |= p[i] << (8 * i);
    return v;
}

void input(const uint8_t *req, size_t len)
{
    if (len < 2)
        return;
    int v = value_of(req + 2, len - 2);
    switch (req[1] % 16) {
    case 0: uds_if_dtc_network(u, v); break;
    case 1: uds_if_dtc_power(u, v); break;
    case 2: uds_if_dtc_can_status(u, v); break;
    case 3: uds_if_dtc_ign_on(u); break;
    case 4: uds_if_dtc_ign_off(u); break;
    case 5: uds_if_dtc_diag_start(u); break;
    case 6: uds_if_dtc_gps(u, v & 0xFF, v >> 8); break;
    case 7: uds_if_dtc_4g_antenna(u, v); break;
    case 8: uds_if_dtc_modem(u, v, v >> 16); break;
    case 9: uds_if_dtc_wlan(u, v); break;
    case 10: uds_if_dtc_neutral(u, v); break;
    case 12: {
        // One J1939 message: PGN, source, priority, destination, then data.
        j1939 m{};
        m.src_pgn = static_cast<uint32_t>(v) & 0x3FFFF;
        if (len > 6) {
            m.src_addr = req[6];
            m.src_prio = len > 7 ? req[7] : 6;
            m.dst_addr = len > 8 ? req[8] : 0xFF;
            size_t n = len > 9 ? len - 9 : 0;
            if (n > sizeof m.data)
                n = sizeof m.data;
            memcpy(m.data, req + 9 > req + len ? req + len : req + 9, n);
            m.len = static_cast<int32_t>(n);
        }
        uds_if_monitor_msg(u, &m);
        break;
    }
    case 13:
        for (int i = 0; i < (v & 0x3FF); i++)
            uds_if_monitor_tick(u);
        break;
    case 14: uds_if_monitor_busoff(u, v); break;
    case 15: uds_if_monitor_seen(u, v); break;
    default:
        uds_if_dtc_cycle(u, v & 1);
        if (!(v & 1))
            uds_if_dtc_cycle_save(u);
        break;
    }
}

// What has arrived for the DCM since the last call, one string a send of
// the box's (the pair keeps them apart).
std::vector<std::string> take_answers()
{
    std::vector<std::string> got;
    static char buf[65536];
    ssize_t n;
    while ((n = recv(answers, buf, sizeof buf, MSG_TRUNC)) >= 0) {
        if (static_cast<size_t>(n) > sizeof buf)
            abort();
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

[[noreturn]] void wrong(const char *what, const uint8_t *req, size_t len, const std::string &got)
{
    fprintf(stderr, "uds_if: %s: request", what);
    for (size_t i = 0; i < len && i < 16; i++)
        fprintf(stderr, " %02X", req[i]);
    fprintf(stderr, " (%zu bytes), answer", len);
    for (size_t i = 0; i < got.size() && i < 16; i++)
        fprintf(stderr, " %02X", static_cast<uint8_t>(got[i]));
    fprintf(stderr, " (%zu bytes)\n", got.size());
    abort();
}

bool known_nrc(uint8_t nrc)
{
    return nrc == UDS_NRC_SFNS || nrc == UDS_NRC_IMLOIF || nrc == UDS_NRC_CNC ||
           nrc == UDS_NRC_ROOR || nrc == UDS_NRC_GPF;
}

// The positive answer is the whole of one: the echoes of the request, and
// exactly the bytes its service gives (a read's data is the DID's value,
// whose length varies).
bool whole_positive(const uint8_t *req, size_t len, const std::string &got)
{
    const uint8_t *a = reinterpret_cast<const uint8_t *>(got.data());
    size_t n = got.size();
    switch (req[0]) {
    case TESTER_ON_LINE:
        return n == 2 && a[1] == req[1];
    case COMMCTL:
        return n == 2 && a[1] == (req[1] & 0x7F);
    case CTLDTC:
        return n == 2 && a[1] == req[1];
    case CDTCI:
        return n == 1;
    case WDID:
        return n == 3 && a[1] == req[1] && a[2] == req[2];
    case RCTL:
        return n == 5 && a[1] == req[1] && a[2] == req[2] && a[3] == req[3] &&
               (a[4] == 0x00 || a[4] == 0x02);
    case RDID:
        return n > 3 && a[1] == req[1] && a[2] == req[2] &&
               hashlist_find_int(u->did_hl, uds_if_get16(u, req + 1)) != nullptr;
    case RDTCI: {
        if (len < 2 || n < 3 || a[1] != req[1] || a[2] != DTC_AVAIL_MASK)
            return false;
        if (req[1] == RNODTCBSM)
            return n == 6 && a[3] == 0x00;
        if ((n - 3) % 4 != 0)
            return false;
        // every record matches the mask and shows the available bits only
        int mask = req[1] == RDTCBSM ? req[2] & DTC_AVAIL_MASK : 0xFF;
        for (size_t i = 3; i < n; i += 4) {
            int st = u->isbigend ? a[i + 3] : a[i];
            if ((st & ~DTC_AVAIL_MASK) != 0 || (req[1] == RDTCBSM && !(st & mask)))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

void check_answer(const uint8_t *req, size_t len)
{
    std::vector<std::string> all = take_answers();
    std::string got = all.empty() ? std::string() : all[0];
    const uint8_t *a = reinterpret_cast<const uint8_t *>(got.data());
    bool unanswered = req[0] == COMMCTL && len >= 2 && (req[1] & 0x7F) != 0x00 &&
                      (req[1] & 0x7F) != 0x03;
    if (unanswered) {
        if (!all.empty())
            wrong("an answer where none is due", req, len, got);
        return;
    }
    if (all.size() != 1 || got.empty())
        wrong(all.empty() ? "no answer" : "more than one answer", req, len, got);
    if (a[0] == 0x7F && got.size() == 3 && a[1] == req[0] && known_nrc(a[2]))
        return;
    if (a[0] != static_cast<uint8_t>(req[0] + 0x40) || req[0] == 0x7F - 0x40)
        wrong("not the service's answer", req, len, got);
    if (!whole_positive(req, len, got))
        wrong("not one whole answer", req, len, got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!u)
        setup();
    if (size < 1)
        return 0;
    u->isbigend = data[0] & 1;
    size_t at = 1;
    uint8_t req[4096];
    while (at + 2 <= size) {
        size_t len = (data[at] | data[at + 1] << 8) % 4097;
        at += 2;
        if (len > size - at)
            len = size - at;
        if (len == 0)
            continue;
        memcpy(req, data + at, len);
        at += len;
        if (req[0] == 0x11)
            req[0] = 0x3E;
        if (req[0] == 0xF0) {
            input(req, len);
            std::vector<std::string> got = take_answers();
            if (!got.empty())
                wrong("an answer to an input", req, len, got[0]);
        } else {
            uds_if_request(u, req, static_cast<int>(len));
            check_answer(req, len);
        }
    }
    return 0;
}
