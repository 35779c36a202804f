/*
 * Brings the runtime up on a throwaway directory so that a test can drive the proc from its own
 * thread. The starter registers the event and module types, writes the three XML files, points the
 * path settings at them, and only then creates the loops and the module. Any failure on the way
 * returns null.
 */
#include "support_uds.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "diagnostics/uds_if/uds_if.h"
#include "platform/secstore.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"

void uds_test_write(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Only spaces are skipped, and a digit left without a partner is dropped: "22 F1 9" gives the two
// bytes 0x22 0xF1.
std::string uds_test_bin(const std::string &h)
{
    std::string out, digits;
    for (char c : h)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

proc_uds_if *uds_test_start(const std::string &uds_text, const std::string &extra_keys,
                            std::string *dir, int *dcm)
{
    sysbuf_init();
    octstr_init();
    rtu_register_sys_evops();
    event_catalogue_register();
    proc_module_uds_if_register();
    char tmpl[] = "/tmp/kxb_uds_if_XXXXXX";
    // mkdtemp writes the chosen name over the X's, hence the writable array.
    if (!mkdtemp(tmpl))
        return nullptr;
    const std::string d = std::string(tmpl) + "/";
    *dir = d;
    uds_test_write(d + "config.xml",
                   "<config><array name=\"config_manager\"><key name=\"loop_names\">main,uds</key>"
                   "<key name=\"threads_in_pool\">0</key>"
                   "<key name=\"sys_config_file\">sys_config.xml</key></array>" +
                       extra_keys + "</config>");
    uds_test_write(d + "sys_config.xml", "<config></config>");
    uds_test_write(d + "uds_if_config.xml", uds_text);
    confpath_set(d.c_str());
    // Static, so that the text handed to md5path outlives this call.
    static std::string sys, md5, bak, bak_md5;
    sys = d + "sys";
    md5 = d + "md5";
    bak = d + "bak";
    bak_md5 = d + "bak_md5";
    md5path[0] = {sys.c_str(), md5.c_str()};
    md5path[1] = {bak.c_str(), bak_md5.c_str()};
    if (config_manager_init((d + "config.xml").c_str()) != 0)
        return nullptr;
    uds_if_set_paths((d + "uds.sock").c_str(), (d + "root").c_str());
    secstore_set_paths((d + "secstore").c_str(), (d + "secstore_fail").c_str());
    rtu_enable_block_rst(0);
    rtu_create_loops();
    sys_state.store(SYS_STATE_PREPARE);
    rtu_module *m = rtu_module_create("uds-if", "uds", "main");
    if (!m || !m->proc || rtu_module_prepare(m) != 0)
        return nullptr;
    proc_uds_if *u = static_cast<proc_uds_if *>(m->proc);
    int sv[2];
    // SOCK_NONBLOCK covers both ends: a read with nothing waiting returns at once instead of
    // hanging the test's only thread.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        return nullptr;
    u->clt_sock = sv[0];
    *dcm = sv[1];
    return u;
}
