#pragma once
// The configuration manager: the program's merged configuration (main file,
// system file, keep file, user file, each later one overriding the earlier
// ones), read and written by dotted keys from any thread under one recursive
// lock. Run-time writes go to the system file or the keep file and persist.
// At start the system file is checked against its MD5 sidecar and repaired
// from its backup or the factory copy.
//
// Also: the configuration directory confpath and the vehicle-model
// subdirectory car_model.
#include <cstdint>

#include "base/config_array.h"

struct list;
struct octstr;

// The configuration directory, a prefix used without adding a separator (so
// it ends with "/"). Default "/etc/conf/kxb/"; set by the program entry (-p).
#define CONFPATH_DEFAULT "/etc/conf/kxb/"
#define CONFPATH_MAX 4096
extern char confpath[CONFPATH_MAX];
// 0, or -1 for null or a path that does not fit (confpath unchanged).
int confpath_set(const char *path);

// The file a write goes to.
enum config_type {
    SYS_CONF = 1,   // the system file
    KEEP_CONF = 2,  // the keep file
};

// The files whose digests the MD5 sidecars hold (16 raw bytes each), at fixed
// paths whatever the configuration directory is.
struct sys_config_path {
    const char *conf_path;
    const char *conf_md5_path;
};
enum {
    MD5_SYS_CONF_PATH = 0,
    MD5_SYS_CONF_BAK_PATH = 1,
};
// A table so that a test outside the box can point it at a private directory
// before config_manager_init; the program never changes it.
extern sys_config_path md5path[2];

// Builds the manager; 0, or -1 when it already exists or the main file
// cannot be read (then every later call fails). Never torn down.
int config_manager_init(const char *config_file);

// Getters: results as for the trees (config_array.h); -1 or null when there
// is no manager. Byte strings handed out are new copies.
octstr *config_manager_get_value(const octstr *key);
// The value split at ",", empty pieces left out; an empty list (never null)
// when the key is missing. Destroy with octstr_list_destroy.
list *config_manager_get_value_list(const octstr *key);
int config_manager_get_value_int(const octstr *key, int *ret);
int config_manager_get_value_double(const octstr *key, double *ret);
int config_manager_get_value_bool(const octstr *key, int *ret);
int config_manager_get_value_hex(const octstr *key, uint32_t *ret);

// A nested array of the merged tree, borrowed and read-only (never change or
// destroy any part of it): its values and its nested arrays may be changed by
// a writer on another thread at any time. Code that reads it while the
// program runs uses one of the two locked ways below.
config_array *config_manager_get_config_array(const octstr *key);
// A deep copy of the nested array, taken under the lock; the caller destroys
// it with config_array_destroy. Null when missing.
config_array *config_manager_dup_config_array(const octstr *key);
// Calls func(array, arg) with the borrowed array while holding the manager's
// lock (which is recursive: func may call the getters, not block for long).
// func's result, or -1 when there is no manager or no such array.
int config_manager_config_array_walk(const octstr *key, int (*func)(config_array *array, void *arg),
                                     void *arg);

// Writes: the merged tree and the chosen file's tree are changed, then that
// file is saved (replaced atomically; the system file's sidecar follows).
// Before a system write the backup and its sidecar become the system file as
// it is, so that a power cut between the save and its sidecar costs that one
// write only; once the manager knows what the files hold (after the start's
// check, and after each write of its own) this takes no copy, and a write
// costs three fsyncs. The files written are the ones the main file names
// (plain names in confpath; the other files cannot change them). A key or
// value that a file cannot hold (not UTF-8 of XML characters: a NUL or other
// control byte, another character set) is refused before anything changes.
// The result of the save, or -1 (null key or value, bad type, no manager,
// file name missing or refused, value refused).
int config_manager_set_value_ex(const octstr *key, const octstr *value, int type);
int config_manager_set_value(const octstr *key, const octstr *value);  // SYS_CONF
int config_manager_set_value_int_ex(const octstr *key, int val, int type);  // "%d"
int config_manager_set_value_int(const octstr *key, int val);
int config_manager_set_value_double_ex(const octstr *key, double val, int type);  // "%.6f"
int config_manager_set_value_double(const octstr *key, double val);
// The strings of the list joined with ","; a null or empty list writes an
// empty value. Always 0.
int config_manager_set_value_list_ex(const octstr *key, list *l, int type);
int config_manager_set_value_list(const octstr *key, list *l);

// The vehicle-model subdirectory of confpath (with its trailing "/"), chosen
// by byte 15 of did.ConfigurationInformation.val in "uds_if_config.xml"; null
// until the first get_car_model. get_car_model reads the file afresh, sets
// car_model and returns it; "Lark_conf/" when the value is missing or unusable.
extern const char *car_model;
const char *get_car_model();
