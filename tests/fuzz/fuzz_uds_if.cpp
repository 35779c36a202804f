// Fuzz target: the box's UDS server fed a sequence of DCM requests. Byte 0
// chooses the byte order of the wire ("isbigend"); then each request is a
// two-byte length (low byte first, up to 4096) and its bytes, as one read of
// the DCM socket. The answers go to a socket pair and are drained. ECUReset
// (0x11), which ends the process, is played as TesterPresent. The proc is in
// loop "main", which exists but never runs: this thread is its thread.
#include <sys/socket.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/uds_if/uds_if.h"
#include "fuzz_support.h"
#include "platform/secstore.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"

namespace {

proc_uds_if *u;
int answers = -1;

const char uds_file[] =
    "<config><key name=\"isbigend\">true</key><array name=\"did\">"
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
    sysbuf_init();
    octstr_init();
    fuzz::setup();
    rtu_register_sys_evops();
    event_catalogue_register();
    proc_module_uds_if_register();
    const std::string &d = fuzz::dir();
    fuzz::write_file(d + "config.xml",
                     "<config><array name=\"config_manager\"><key name=\"loop_names\">main,uds</key>"
                     "<key name=\"threads_in_pool\">0</key>"
                     "<key name=\"sys_config_file\">sys_config.xml</key></array>"
                     "<key name=\"vin\">LKXBSAMPLE0000001</key></config>");
    fuzz::write_file(d + "sys_config.xml", "<config></config>");
    fuzz::write_file(d + "uds_if_config.xml", uds_file);
    confpath_set(d.c_str());
    // the sidecars, the socket, the update files and the key store stay in
    // the private directory
    static std::string sys = d + "sys", md5 = d + "md5", bak = d + "bak", bak_md5 = d + "bak_md5";
    md5path[0] = {sys.c_str(), md5.c_str()};
    md5path[1] = {bak.c_str(), bak_md5.c_str()};
    if (config_manager_init((d + "config.xml").c_str()) != 0)
        abort();
    std::string root = d + "root";
    uds_if_set_paths((d + "uds.sock").c_str(), root.c_str());
    secstore_set_paths((d + "secstore").c_str(), (d + "secstore_fail").c_str());
    rtu_enable_block_rst(0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    rtu_module *m = rtu_module_create("uds-if", "uds", "main");
    if (!m || !m->proc || rtu_module_prepare(m) != 0)
        abort();
    u = static_cast<proc_uds_if *>(m->proc);
    sys_state.store(SYS_STATE_RUN);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        abort();
    u->clt_sock = sv[0];
    answers = sv[1];
}

void drain()
{
    char buf[8192];
    while (read(answers, buf, sizeof buf) > 0) {
    }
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
        uds_if_request(u, req, static_cast<int>(len));
        drain();
    }
    return 0;
}
