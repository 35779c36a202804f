// The configuration manager over damaged files: the main file (with the
// names of the files it writes), the system file, its MD5 sidecar, the
// backup and its sidecar, the factory copy, the keep and the user file; then
// it starts, is read and written.
//
// The manager is made once per process and never torn down, so each input
// runs in a child. The child is confined to a chroot of the case's directory:
// a damaged name may point anywhere, and nothing may be written outside.
// The child hands its coverage counters back through shared memory, so the
// fuzzer is guided by what the manager did (the coverage build writes each
// child's profile instead).
//
// Pieces: the eight files in that order (a sidecar "auto" holds the right
// digest of its file, an empty one is absent), then writes "key=value" one a
// line.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/config_manager.h"
#include "base/octstr.h"
#include "base/utils.h"
#include "fuzz_support.h"

#ifdef KXB_FUZZ_PROFILE
extern "C" int __llvm_profile_set_file_object(FILE *file, int enable_merge);
extern "C" int __llvm_profile_write_file(void);
#endif

#include "fuzz_counters.h"

namespace {

const char *const names[] = {"config.xml",     "sys_config.xml",      "md5_sys_config",
                             "sys_config_bak.xml", "md5_sys_config_bak", "sys_config_orig.xml",
                             "keep_config.xml", "user_config.xml"};

void run_case(const std::string &root, const std::string &writes)
{
    if (chroot(root.c_str()) != 0 && (unshare(CLONE_NEWUSER) != 0 || chroot(root.c_str()) != 0))
        _exit(0);   // cannot be confined: nothing runs
    if (chdir("/") != 0)
        _exit(0);
    md5path[0] = {"/sys_config.xml", "/md5_sys_config"};
    md5path[1] = {"/sys_config_bak.xml", "/md5_sys_config_bak"};
    confpath_set("/");
    if (config_manager_init("/config.xml") == 0) {
        static const char *const keys[] = {"config_manager.loop_names", "powermode.sleep_cnt",
                                           "vyk.remote.enc", "taskloader.task_config"};
        for (const char *k : keys) {
            octstr_destroy(config_manager_get_value(octstr_imm(k)));
            int i;
            config_manager_get_value_int(octstr_imm(k), &i);
        }
        get_car_model();
        std::istringstream in(writes);
        std::string line;
        for (int n = 0; n < 4 && std::getline(in, line); n++) {
            size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            octstr *k = octstr_create(line.data(), int(eq));
            octstr *v = octstr_create(line.data() + eq + 1, int(line.size() - eq - 1));
            config_manager_set_value_ex(k, v, n % 2 ? KEEP_CONF : SYS_CONF);
            octstr_destroy(k);
            octstr_destroy(v);
        }
    }
#ifdef KXB_FUZZ_PROFILE
    __llvm_profile_write_file();
#endif
    fuzz::counters_hand_back();
    _exit(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    static std::string root;
    if (root.empty()) {
        root = fuzz::dir() + "case";
        if (mkdir(root.c_str(), 0700) != 0)
            abort();
        fuzz::counters_init();
#ifdef KXB_FUZZ_PROFILE
        // the children's profiles merge into one file opened before the chroot
        if (const char *p = getenv("KXB_FUZZ_CHILD_PROFILE")) {
            FILE *f = fopen(p, "w+b");
            if (f)
                __llvm_profile_set_file_object(f, 1);
        }
#endif
    }
    fuzz::clear_dir(root);
    std::vector<std::string> p = fuzz::pieces(data, size, 9);
    for (int i = 0; i < 8; i++) {
        std::string path = root + "/" + names[i];
        bool sidecar = i == 2 || i == 4;
        if (sidecar && p[size_t(i)].empty())
            continue;
        if (sidecar && p[size_t(i)] == "auto") {
            unsigned char digest[16];
            if (file_md5_calc((root + "/" + names[i - 1]).c_str(), digest) != 1)
                continue;
            p[size_t(i)].assign(reinterpret_cast<char *>(digest), 16);
        }
        if (!p[size_t(i)].empty() || !sidecar)
            fuzz::write_file(path, p[size_t(i)]);
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0)
        run_case(root, p[8]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            abort();
    }
    // the child's sanitizer report is above; the input is the finding
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        abort();
    fuzz::counters_take();
    return 0;
}
