#pragma once
// The program entry: command line, logging, configuration, the update
// result, the version keys, then the framework's start-up sequence. main.cpp
// only makes the registrations and calls entry_main.

// The program's version and build time, as the version DIDs report them.
extern const char entry_program_version[];
extern const char entry_build_time[];

// What the command line sets.
struct entry_settings {
    char config_file[4096];  // empty until -c or the default is applied
    int log_level;           // LOG_LEVEL_INFO; -v: LOG_LEVEL_DEBUG
    int log_opt;             // LOG_OPT_TIME; -r adds LOG_OPT_STDERR
    int s_up_ret;            // 3; -u: 0, -f: 1 (the last one wins)
    int unknown[16];         // the parser's results for options it did not know
    int unknown_count;       // how many there were (more than 16 are counted only)
};

// Parses the options into s (defaults first) and sets confpath for -p; a
// missing -c gives confpath + "config.xml". Unknown options are kept in s to
// be logged once logging runs. 0, or -1 when a path does not fit.
int entry_parse_args(int argc, char **argv, entry_settings *s);

// The version files, at fixed paths on the box; a test points them elsewhere.
struct entry_version_paths {
    const char *sys_version;    // "/etc/conf/kxb/sys_version.xml"
    const char *zup_version;    // "/usr/share/ZUP_Version"
    const char *delta_version;  // "/usr/share/Delta_Version"
    const char *installer_cmd;  // the pipeline that prints the installer's version
};
extern const entry_version_paths entry_default_version_paths;

// Brings the version keys in line with the version files (needs the
// configuration manager). Never fails: every problem is logged and skipped.
void entry_sync_versions(const entry_version_paths *paths);

// The crash handler for SIGINT, SIGSEGV, SIGABRT and SIGTERM, and handlers
// that do nothing for SIGPIPE and SIGUSR1. Prepares everything the handler
// needs (program path, debugger arguments), so that the handler itself only
// makes async-signal-safe calls.
void entry_install_signal_handlers();
void sig_handler_quit(int signum);

// The whole entry after the registrations: never returns while the system
// runs; the status to exit with when the loops were stopped otherwise.
int entry_main(int argc, char **argv);
