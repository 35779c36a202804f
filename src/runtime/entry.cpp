/*
 * Takes the program from its command line to the running loops. The options are parsed into one
 * settings record before logging or configuration exists, so problems met there are kept and
 * logged later. With the configuration manager running, the version files are compared with the
 * stored keys and just the differing keys are written. After that the framework's loops and
 * modules are created and started in a fixed order, and the result of the loops becomes the
 * program's status.
 */
#include "runtime/entry.h"

#include <getopt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "base/config_array.h"
#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysexit.h"
#include "runtime/rtu.h"

#define KXB_VERSION "1.2.6"
#define KXB_BUILD_TIME "2019-08-05 11:26:46"
const char entry_program_version[] = KXB_VERSION;
const char entry_build_time[] = KXB_BUILD_TIME;

#ifndef KXB_SOURCE_REVISION
#define KXB_SOURCE_REVISION "unknown"
#endif
#ifndef KXB_SOURCE_URL
#define KXB_SOURCE_URL "kxb"
#endif

const entry_version_paths entry_default_version_paths = {
    "/etc/conf/kxb/sys_version.xml",
    "/usr/share/ZUP_Version",
    "/usr/share/Delta_Version",
    "/usr/bin/installer_linux -v  | grep installer_linux | cut -d \" \" -f 3",
};

// ------------------------------------------------------------ command line

int entry_parse_args(int argc, char **argv, entry_settings *s)
{
    static const option long_options[] = {
        {"config-file", required_argument, nullptr, 'c'},
        {"config-path", required_argument, nullptr, 'p'},
        {"log-stderr", required_argument, nullptr, 'r'},
        {"verbose", required_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    memset(s, 0, sizeof(*s));
    s->log_level = LOG_LEVEL_INFO;
    s->log_opt = LOG_OPT_TIME;
    s->s_up_ret = 3;
    int ret = 0;
    bool have_config = false;

    optind = 0;  // 0: glibc starts the parser afresh
    int c;
    // The short forms -r, -v, -u and -f take no argument. getopt_long answers '?' (63) for an
    // option it does not know or one that lacks its argument, and the default case keeps that
    // number.
    while ((c = getopt_long(argc, argv, "c:p:rvuf", long_options, nullptr)) != -1) {
        switch (c) {
        case 'c':
            // The NUL needs a place too, so 4095 characters fit and 4096 do not. The break leaves
            // only the switch: parsing goes on, and a refused path leaves have_config as it was.
            if (strlen(optarg) >= sizeof(s->config_file)) {
                ret = -1;
                break;
            }
            snprintf(s->config_file, sizeof(s->config_file), "%s", optarg);
            have_config = true;
            break;
        case 'p':
            if (confpath_set(optarg) != 0)
                ret = -1;
            break;
        case 'r':
            s->log_opt |= LOG_OPT_STDERR;
            break;
        case 'v':
            s->log_level = LOG_LEVEL_DEBUG;
            break;
        case 'u':
            s->s_up_ret = 0;
            break;
        case 'f':
            s->s_up_ret = 1;
            break;
        default:
            // Logging does not run yet: kept for the log, and parsing goes on.
            if (s->unknown_count < static_cast<int>(sizeof(s->unknown) / sizeof(s->unknown[0])))
                s->unknown[s->unknown_count] = c;
            // Counted even when the 16 slots are full: 20 unknown options leave 16 numbers and a
            // count of 20, which is why entry_main bounds its loop by both.
            s->unknown_count++;
            break;
        }
    }
    // Built after the loop so that -p counts wherever it stands on the line. Nothing is put
    // between confpath and the file name, so confpath has to end in its own slash; with the 10
    // characters of config.xml it may be up to 4085 long.
    if (!have_config) {
        int n = snprintf(s->config_file, sizeof(s->config_file), "%sconfig.xml", confpath);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(s->config_file))
            ret = -1;
    }
    return ret;
}

// ------------------------------------------------------------ version keys

namespace {

bool path_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Writes key when value differs from the configured one (a missing key
// differs); the old value (empty when missing) through *old_out.
bool key_differs(const char *key, const char *value, octstr **old_out)
{
    octstr *old = config_manager_get_value(octstr_imm(key));
    bool differs = !old || strcmp(octstr_get_cstr(old), value) != 0;
    // The old value is this function's to destroy: it passes to the caller through old_out, or is
    // destroyed here when old_out is null.
    if (old_out)
        *old_out = old;
    else
        octstr_destroy(old);
    return differs;
}

void set_key(const char *key, const char *value)
{
    octstr *v = octstr_str_create(value);
    config_manager_set_value(octstr_imm(key), v);
    octstr_destroy(v);
}

// Removes one trailing newline. fgets leaves none when the line filled the buffer or the file
// ended without one, and then the text stays as it is.
void drop_line_end(char *line)
{
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n')
        line[n - 1] = '\0';
}

// The file is a one-time message: its values go into the two keys and it is then deleted, also
// when parsing failed. When the deletion fails, the next start compares the values again and does
// not write equal ones twice.
void sync_sys_version(const char *path)
{
    if (!path_exists(path)) {
        log_info("no sys_version file");
        return;
    }
    config_array *file = config_array_create(path);
    if (!file) {
        log_error("parse sys_version file failed");
    } else {
        static const struct {
            const char *from;
            const char *to;
            const char *message;
        } pairs[] = {
            {"version.RootfsVersion", "RootfsVersionNumber", "update rootfs version to : %s"},
            {"version.uImageVersion", "uImageVersionNumber", "update uImage version to : %s"},
        };
        for (const auto &p : pairs) {
            octstr *v = config_get_value(file, octstr_imm(p.from));
            if (v && key_differs(p.to, octstr_get_cstr(v), nullptr)) {
                log_info(p.message, octstr_get_cstr(v));
                set_key(p.to, octstr_get_cstr(v));
            }
            octstr_destroy(v);
        }
        config_array_destroy(file);
    }
    octstr *cmd = octstr_format("rm -rf %s", path);
    if (system(octstr_get_cstr(cmd)) != 0)
        log_error("remove %s failed", path);
    octstr_destroy(cmd);
}

// false: the delta version is not to be looked at in this run.
bool sync_zup_version(const char *path)
{
    if (!path_exists(path)) {
        log_info("ZUP version file is not exist!!");
        return true;
    }
    FILE *f = fopen(path, "r+");
    if (!f) {
        log_error("open zup version file failed!!");
        return false;
    }
    char line[19] = {0};
    bool read_ok = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!read_ok) {
        log_error("read zup version file failed!!");
        return false;
    }
    drop_line_end(line);
    octstr *old = nullptr;
    if (key_differs("ZUPVersionNumber", line, &old)) {
        log_info("update zup version from <<%s>> to  <<%s>> ", octstr_get_cstr(old), line);
        set_key("ZUPVersionNumber", line);
    } else {
        log_info("ZUP version is not change,ZUP version is << %s >>", line);
    }
    octstr_destroy(old);
    return true;
}

void sync_delta_version(const char *path, const char *installer_cmd)
{
    if (!path_exists(path)) {
        log_info("delta version file is not exist!!");
        return;
    }
    FILE *f = fopen(path, "r+");
    if (!f) {
        log_error("open delta version file failed!!");
        return;
    }
    // The line buffer is also what goes back into an empty file: the text,
    // its line end and zero bytes up to 20.
    char line[20] = {0};
    // An empty file makes fgets fail; the version then comes from the installer and is written
    // back for the next start. An output of 1.2.3 and a newline is stored as those 6 bytes and 14
    // zero bytes, and a later fgets stops at the newline, before the zeros.
    if (!fgets(line, 19, f)) {
        log_error("read delta version file failed!!,regain delta version!");
        FILE *p = popen(installer_cmd, "r");
        if (!p) {
            log_error("popen error!!");
            fclose(f);
            return;
        }
        memset(line, 0, sizeof(line));
        bool got = fgets(line, sizeof(line), p) != nullptr;
        pclose(p);
        if (!got) {
            log_error("get popen result error!!");
            fclose(f);
            return;
        }
        // Reading and writing one stream need a seek in between.
        if (fseek(f, 0, SEEK_CUR) != 0 || fwrite(line, 1, sizeof(line), f) != sizeof(line))
            log_error("write delta version file failed!!");
    }
    fclose(f);
    log_debug("The Delta version is :%s", line);
    drop_line_end(line);
    octstr *old = nullptr;
    if (key_differs("DeltaVersionNumber", line, &old)) {
        log_info("update delta version from <<%s>> to  <<%s>> ", octstr_get_cstr(old), line);
        set_key("DeltaVersionNumber", line);
    } else {
        log_info("delta version is not change,delta version is << %s >>", line);
    }
    octstr_destroy(old);
}

}  // namespace

void entry_sync_versions(const entry_version_paths *paths)
{
    if (!paths)
        paths = &entry_default_version_paths;
    sync_sys_version(paths->sys_version);
    // A missing ZUP file still lets the delta version be checked; one that cannot be opened or
    // read ends the work here.
    if (sync_zup_version(paths->zup_version))
        sync_delta_version(paths->delta_version, paths->installer_cmd);
}

// ------------------------------------------------------------ the entry

int entry_main(int argc, char **argv)
{
    entry_install_signal_handlers();

    entry_settings s;
    int parsed = entry_parse_args(argc, argv, &s);

    log_init("KXB", s.log_level, s.log_opt);
    for (int i = 0; i < s.unknown_count && i < 16; i++)
        log_warning("unknown option [%d], ignor...", s.unknown[i]);
    if (parsed != 0)
        log_error("a path given on the command line is too long, ignored");
    log_info("Start Quelvo KXB version [%s], built on [%s]", KXB_VERSION, KXB_BUILD_TIME);
    log_debug("SVN revision [%s], url [%s]", KXB_SOURCE_REVISION, KXB_SOURCE_URL);
    log_info("config_file: %s", s.config_file);

    // The configuration manager has to run before the two calls below, which write keys through
    // it, and the keys are in place before the modules are loaded.
    config_manager_init(s.config_file);
    config_manager_set_value_int(octstr_imm("vyk.remote.up"), s.s_up_ret);
    entry_sync_versions(&entry_default_version_paths);

    rtu_create_loops();
    module_startup();
    rtu_load_modules();
    do_pendings();
    rtu_prepare_modules();
    event_add_redo();
    return rtu_start_loops();
}
