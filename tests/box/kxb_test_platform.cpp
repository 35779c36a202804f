// Test-only proc type "diagrunner" of kxb_test (never the product): the
// generic probe (kxb_test_probe.cpp: its commands, records and files) that
// also stands in for the diagnosis runner beside the platform link. On
// EVENT_PROC_REMOTE_DIAG it logs "diagreq PATH HEX" (HEX: the script file's
// bytes, read at once, as the runner would) and answers with
// EVENT_PROC_DIAG_REMOTE as its mode says. Its own command, answered by
// "done diagmode 0":
//     diagmode MODE [SIZE]   0 no answer (the default), 1 a result file of
//                            SIZE bytes it writes, 2 an empty path, 3 a
//                            missing file, 4 a directory
// The result files are /tmp/kxb_test/diag_result_N, N counting requests.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/octstr.h"
#include "base/sysbuf.h"
#include "kxb_test_probe.h"
#include "runtime/event_catalogue.h"

void kxb_test_platform_register();

namespace {

const char diag_dir[] = "/tmp/kxb_test";

struct diagrunner : probe {
    int diag_mode;
    long diag_size;
    int diag_count;
};

void post_result(diagrunner *me, const std::string &path)
{
    event_proc_diag_remote r{};
    r.file_resp = octstr_create(path.data(), static_cast<int>(path.size()));
    proc_event_post<EVENT_PROC_DIAG_REMOTE>(me, r);
    octstr_destroy(r.file_resp);
}

void on_remote_diag(event_proc_remote_diag *e, proc *p)
{
    diagrunner *me = static_cast<diagrunner *>(p);
    const char *path = e->file_req ? octstr_get_cstr(e->file_req) : "";
    std::string hex;
    if (FILE *f = fopen(path, "rb")) {
        int c;
        char b[3];
        while ((c = fgetc(f)) != EOF) {
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        fclose(f);
    }
    probe_log(me, std::string("diagreq ") + path + " " + hex);
    std::string result = std::string(diag_dir) + "/diag_result_" + std::to_string(++me->diag_count);
    switch (me->diag_mode) {
    case 1: {
        FILE *out = fopen(result.c_str(), "wb");
        if (!out)
            break;
        for (long i = 0; i < me->diag_size; i++)
            fputc('a' + static_cast<int>(i % 26), out);
        fclose(out);
        post_result(me, result);
        break;
    }
    case 2:
        post_result(me, "");
        break;
    case 3:
        post_result(me, result + ".missing");
        break;
    case 4:
        post_result(me, diag_dir);
        break;
    default:
        break;
    }
}

int diag_command(probe *p, const std::string &verb, const std::string &line)
{
    if (verb != "diagmode")
        return 0;
    diagrunner *me = static_cast<diagrunner *>(p);
    std::istringstream in(line);
    std::string word, mode, size;
    in >> word >> mode >> size;
    me->diag_mode = static_cast<int>(strtol(mode.c_str(), nullptr, 0));
    me->diag_size = size.empty() ? 0 : strtol(size.c_str(), nullptr, 0);
    probe_log(me, "done diagmode 0");
    return 1;
}

int diagrunner_prepare(proc *p)
{
    if (probe_prepare(static_cast<diagrunner *>(p)) != 0)
        return -1;
    proc_event_subscribe<EVENT_PROC_REMOTE_DIAG, on_remote_diag>(p);
    return 0;
}

const proc_ops diagrunner_ops = {diagrunner_prepare, nullptr, nullptr, nullptr};

proc *diagrunner_create()
{
    diagrunner *p = sysbuf_new<diagrunner>();
    probe_init(p);
    p->command = diag_command;
    p->ops = &diagrunner_ops;
    return p;
}

proc_module_info diagrunner_info = {"proc-diagrunner", diagrunner_create, nullptr, nullptr};

}  // namespace

void kxb_test_platform_register()
{
    proc_module_register(&diagrunner_info);
}
