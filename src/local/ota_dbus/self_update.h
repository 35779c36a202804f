#pragma once
// The box's self-update through the OTA client: a delta turned into a full
// package by the installer, a package unpacked into "/data/update/" and its
// parts checked against the signs of its description, then handed over (the
// MCU2 part to the diagnostic module, the rest applied outside the program
// after it ends). Nothing unchecked stays in "/data/update/": a failed check
// empties it, and an unpack cut short by a power loss is removed at start.
// Outside programs run from argument vectors, never through a shell.
#include <string>

struct proc_dbus_server;

enum TboxUpdateErrorCodes {
    TBOX_OK = 0,
    TBOX_UPDATE_IN_PROGRESS = 1,
    TBOX_ERROR_TIMEOUT = -1,
    TBOX_ERROR_MISSING_FILE = -2,
    TBOX_ERROR_UID_NOT_FOUND = -3,
    TBOX_ERROR_INSUFFICIENT_DISKSPACE = -4,
    TBOX_ERROR_UNABLE_TO_START_DELTA_GENERATION = -10,
    TBOX_ERROR_DELTA_GENERATION_ALREADY_IN_PROGRESS = -11,
    TBOX_ERROR_UPDATE_FAILED = -20,
    TBOX_ERROR_UNKOWN = -99,
};

// A member's outcome that is answered with the error reply.
constexpr int SELFUPDATE_ERROR_REPLY = 1000;

// At most this many paths keep their answer for getErrorCode; one more
// drops the oldest, never that of a start whose work runs, of the package
// a generation made or of the package being flashed.
constexpr int SELFUPDATE_STATES_MAX = 64;

void set_tbox_selfUpdate_errorCode(proc_dbus_server *s, const char *path, int code);

// The members; each returns the code answered (or SELFUPDATE_ERROR_REPLY).
// A start whose work (the listing, tar, the walks, the installer, the
// signs, sync) runs off the loop returns SELFUPDATE_DEFERRED instead: once
// the work has ended, answer(s, call, code, package path) is called on the
// server's loop with the answer the start gives (the package path only for
// a generation that made it), after every record, flag, event and timer of
// the outcome. "/data/update/" is held meanwhile, so another start is
// answered -20 at once.
constexpr int SELFUPDATE_DEFERRED = 1001;
typedef void (*selfupdate_answer)(proc_dbus_server *s, void *call, int code, const char *pkg);

int selfupdate_get_versions(std::string *text);
int selfupdate_start_generation(proc_dbus_server *s, const char *delta, selfupdate_answer answer,
                                void *call);
int selfupdate_generation_finished(proc_dbus_server *s, const char *path);
int selfupdate_get_error_code(proc_dbus_server *s, const char *path);
int selfupdate_start_update(proc_dbus_server *s, const char *path, selfupdate_answer answer,
                            void *call);

// The MCU2 flash has ended with result (0 success): a new package may come,
// and a failed flash of an accepted package is recorded as its failure.
void selfupdate_flash_ended(proc_dbus_server *s, int result);

// At the server's start: what a power cut left half done is undone.
void selfupdate_recover(proc_dbus_server *s);

// Tests: every fixed path below root (its own "/data/update/" ...), and the
// programs run instead of "tar", "/usr/bin/installer_linux" and "sync".
void selfupdate_set_root(const char *root);
void selfupdate_set_programs(const char *tar, const char *installer, const char *sync);
