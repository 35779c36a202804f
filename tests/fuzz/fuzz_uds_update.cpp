// Fuzz target: the DCM's update check (RoutineControl 31 01 FF 01) end to
// end, with an update description in the update directory. The box's UDS
// server answers on a socket pair of records; the update root is the run's
// private directory. Byte 0 of the input chooses: bit 0 a description of the
// input's own text (the rest of the input), else one made of parts from the
// input (each: a name, a file among the package's files, paths that leave
// the directory, pass through a link or name a directory, and a sign right
// in either case, wrong or malformed, or a key missing); bit 1 no
// description at all; bit 2 the check asked twice. Three package files get
// their contents from the input.
//
// What must hold: one answer per request, 71 01 FF 01 with 00 or 02, or
// 7F 31 12 exactly when there is no usable description; 02 only when an
// MCU2 part checked good, and always when every part did and one is MCU2,
// with one MCU2 update asked for a file inside the update directory; the
// description is gone after a check; a part that checked good keeps its
// file intact; nothing outside the update directory is touched (the target
// of a link included).
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/uds_if/uds_if.h"
#include "fuzz_module.h"
#include "fuzz_support.h"
#include "platform/secstore.h"
#include "runtime/event_catalogue.h"
#include "runtime/rtu_internal.h"
#include "runtime/rtu_loop.h"

namespace {

namespace fs = std::filesystem;

proc_uds_if *u;
rtu_loop *loop;
int answers = -1;
std::string root, upd, outside_file, beside_file;
std::vector<std::string> mcu2_asked;  // files of the MCU2 updates asked for

[[noreturn]] void wrong(const char *what, const std::string &more = "")
{
    fprintf(stderr, "uds_update: %s %s\n", what, more.c_str());
    abort();
}

std::string read_all(const std::string &path, bool *there = nullptr)
{
    std::ifstream f(path, std::ios::binary);
    if (there)
        *there = static_cast<bool>(f);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string md5_hex(const std::string &b, bool upper)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(b.data(), b.size(), d, &n, EVP_md5(), nullptr) != 1)
        abort();
    std::string h;
    char x[3];
    for (unsigned i = 0; i < n; i++) {
        snprintf(x, sizeof x, upper ? "%02X" : "%02x", d[i]);
        h += x;
    }
    return h;
}

void on_ecu_update(event *e, void *)
{
    mcu2_asked.emplace_back(reinterpret_cast<event_proc_ecu_update *>(e)->file);
}

void pump()
{
    for (int i = 0; i < 3; i++)
        ev_run(rtu_loop_ev(loop), EVRUN_NOWAIT);
}

void setup()
{
    fuzz::runtime();
    proc_module_uds_if_register();
    const std::string &d = fuzz::dir();
    fuzz::write_file(d + "sys_config.xml", "<config></config>");
    fuzz::write_file(d + "uds_if_config.xml", "<config><key name=\"isbigend\">true</key></config>");
    fuzz::manager_config("main", "<key name=\"sys_config_file\">sys_config.xml</key>");
    root = d + "root";
    upd = root + "/data/update/";
    outside_file = root + "/outside/secret";
    beside_file = root + "/data/keep.txt";
    fs::create_directories(upd);
    fs::create_directories(root + "/outside");
    uds_if_set_paths((d + "uds.sock").c_str(), root.c_str());
    secstore_set_paths((d + "secstore").c_str(), (d + "secstore_fail").c_str());
    fuzz::create_loops();
    rtu_module *m = rtu_module_create("uds-if", "uds", "main");
    if (!m || !m->proc || rtu_module_prepare(m) != 0)
        abort();
    u = static_cast<proc_uds_if *>(m->proc);
    loop = rtu_module_get_loop(m);
    event_register(EVENT_PROC_ECU_UPDATE, on_ecu_update, nullptr);
    sys_state.store(SYS_STATE_RUN);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv) != 0)
        abort();
    u->clt_sock = sv[0];
    answers = sv[1];
    fuzz::write_file(outside_file, "outside the update directory");
    fuzz::write_file(beside_file, "beside the update directory");
}

std::vector<std::string> take_answers()
{
    std::vector<std::string> got;
    static char buf[65536];
    ssize_t n;
    while ((n = recv(answers, buf, sizeof buf, 0)) >= 0)
        got.emplace_back(buf, static_cast<size_t>(n));
    return got;
}

// Every file below dir with its bytes (links by their target's name).
std::map<std::string, std::string> tree(const std::string &dir, const std::string &skip)
{
    std::map<std::string, std::string> t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string p = it->path().string();
        if (p.compare(0, skip.size(), skip) == 0 || p + "/" == skip)
            continue;
        if (it->is_symlink())
            t[p] = "-> " + fs::read_symlink(it->path(), ec).string();
        else if (it->is_regular_file())
            t[p] = read_all(p);
        else
            t[p] = "<dir>";
    }
    return t;
}

// The package's files: name -> bytes.
struct package {
    std::map<std::string, std::string> files;
};

// The file choices of a part: the path written, and the bytes of what it
// would name if it were followed (empty: nothing to name).
struct file_choice {
    std::string path;
    bool good;        // a regular file of the package by a clean path
    std::string key;  // its package file, for good ones
};

file_choice choose_file(uint8_t c, const package &pk)
{
    (void)pk;
    switch (c % 12) {
    case 0: return {"mcu2.bin", true, "mcu2.bin"};
    case 1: return {"kxb.tar", true, "kxb.tar"};
    case 2: return {"sub/x.bin", true, "sub/x.bin"};
    case 3: return {"missing.bin", false, "mcu2.bin"};
    case 4: return {"../../outside/secret", false, "@outside"};
    case 5: return {upd + "mcu2.bin", false, "mcu2.bin"};
    case 6: return {"link.bin", false, "@outside"};
    case 7: return {"sub", false, "mcu2.bin"};
    case 8: return {"sub/../mcu2.bin", false, "mcu2.bin"};
    case 9: return {"", false, "mcu2.bin"};
    case 10: return {std::string(260, 'a'), false, "mcu2.bin"};
    default: return {"../keep.txt", false, "@beside"};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    fuzz::reader in{data + 1, size - 1};
    uint8_t flags = data[0];
    // the package in a fresh update directory
    fuzz::clear_dir(upd);
    fs::create_directories(upd + "sub");
    package pk;
    pk.files["mcu2.bin"] = in.bytes(64);
    pk.files["kxb.tar"] = in.bytes(64);
    pk.files["sub/x.bin"] = in.bytes(64);
    for (const auto &f : pk.files)
        fuzz::write_file(upd + f.first, f.second);
    fuzz::write_file(upd + "VYK_Wren_update.tar.gz", "archive");
    std::error_code ec;
    fs::create_symlink(flags & 8 ? outside_file : "../../outside/secret", upd + "link.bin", ec);
    std::map<std::string, std::string> outside_before = tree(root, upd);

    bool raw = flags & 1, none = flags & 2;
    std::string desc;
    bool all_good = true, mcu2_good = false, any_mcu2 = false;
    std::vector<std::string> good_files;
    std::set<std::string> deleted;
    if (raw) {
        desc = std::string(reinterpret_cast<const char *>(in.p), in.n);
    } else {
        desc = "<config><array name=\"update\">";
        int n = in.u8() % 5;
        static const char *names[] = {"mcu2", "MCU2", "kxb", "KXB", "other", "mcu2x"};
        for (int i = 0; i < n; i++) {
            std::string name = names[in.u8() % 6];
            file_choice fc = choose_file(in.u8(), pk);
            uint8_t sc = in.u8();
            std::string content = fc.key == "@outside" ? read_all(outside_file)
                                  : fc.key == "@beside" ? read_all(beside_file)
                                                        : pk.files[fc.key];
            std::string sign;
            bool sign_ok = false;
            switch (sc % 7) {
            case 0: sign = md5_hex(content, false); sign_ok = true; break;
            case 1: sign = md5_hex(content, true); sign_ok = true; break;
            case 2: sign = md5_hex(content + "x", false); break;
            case 3: break;  // no "sign"
            case 4: sign = md5_hex(content, false).substr(1); break;
            case 5: sign = std::string(32, 'g'); break;
            default: sign = md5_hex(content, false) + "0"; break;
            }
            bool has_file = !(sc & 0x80);
            desc += "<array name=\"" + name + "\">";
            if (has_file)
                desc += "<key name=\"file\">" + fc.path + "</key>";
            if (sc % 7 != 3)
                desc += "<key name=\"sign\">" + sign + "</key>";
            desc += "</array>";
            // a wrong sign of a file there removes it: a later part naming
            // it cannot check good
            bool good = has_file && fc.good && sign_ok && !deleted.count(fc.key);
            if (has_file && fc.good && sc % 7 == 2)
                deleted.insert(fc.key);
            bool is_mcu2 = name == "mcu2" || name == "MCU2";
            all_good = all_good && good;
            any_mcu2 = any_mcu2 || is_mcu2;
            mcu2_good = mcu2_good || (good && is_mcu2);
            if (good)
                good_files.push_back(fc.key);
        }
        desc += "</array></config>";
    }
    if (!none)
        fuzz::write_file(upd + "update.xml", desc);

    int asks = flags & 4 ? 2 : 1;
    for (int ask = 0; ask < asks; ask++) {
        mcu2_asked.clear();
        static const uint8_t req[] = {0x31, 0x01, 0xFF, 0x01};
        uds_if_request(u, req, sizeof req);
        std::vector<std::string> got = take_answers();
        for (int i = 0; i < 20 && got.empty(); i++) {
            pump();
            got = take_answers();
        }
        pump();
        std::vector<std::string> more = take_answers();
        got.insert(got.end(), more.begin(), more.end());
        if (got.size() != 1)
            wrong(got.empty() ? "no answer" : "more than one answer");
        const std::string &a = got[0];
        static const std::string sfns("\x7f\x31\x12", 3), cnc("\x7f\x31\x22", 3),
            none_started("\x71\x01\xff\x01\x00", 5), mcu2_started("\x71\x01\xff\x01\x02", 5);
        bool desc_there = ask == 0 && !none;
        if (a == sfns) {
            if (desc_there && !raw)
                wrong("a description refused as missing");
        } else if (a == cnc) {
            if (ask == 0)
                wrong("a check refused while nothing holds the update directory");
        } else if (a == none_started || a == mcu2_started) {
            if (!desc_there)
                wrong("a check without a description answered");
            bool started = a == mcu2_started;
            if (!raw && started && !mcu2_good)
                wrong("an MCU2 update without an MCU2 part that checked good");
            if (!raw && !started && all_good && mcu2_good)
                wrong("no MCU2 update for a package that checked good");
            if (mcu2_asked.size() != (started ? 1u : 0u))
                wrong("not one MCU2 update asked for the answer");
            if (started) {
                std::string f = mcu2_asked[0].empty() ? upd + "mcu2.bin" : mcu2_asked[0];
                std::string canon = fs::weakly_canonical(f, ec).string();
                if (canon.compare(0, upd.size(), upd) != 0)
                    wrong("an MCU2 update of a file outside the update directory", f);
            }
            if (access((upd + "update.xml").c_str(), F_OK) == 0)
                wrong("the description left after its check");
            if (!raw)
                for (const std::string &k : good_files)
                    if (!deleted.count(k) && read_all(upd + k) != pk.files[k])
                        wrong("a part that checked good lost its file", k);
        } else {
            wrong("not an answer of the update check");
        }
        if (tree(root, upd) != outside_before)
            wrong("a file outside the update directory touched");
        // the flash's end: the hold is given back
        if (!mcu2_asked.empty()) {
            event_proc_ecu_update_result r{};
            r.id = 0;
            r.result = 1;
            event_post<EVENT_PROC_ECU_UPDATE_RESULT>(r);
            pump();
        }
    }
    return 0;
}
