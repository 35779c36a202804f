#include "base/config_manager.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

#include <libxml/parser.h>

#include "base/list.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"

char confpath[CONFPATH_MAX] = CONFPATH_DEFAULT;

int confpath_set(const char *path)
{
    if (!path)
        return -1;
    size_t n = strlen(path);
    if (n >= sizeof confpath)
        return -1;
    memcpy(confpath, path, n + 1);
    return 0;
}

sys_config_path md5path[2] = {
    {"/etc/conf/kxb/sys_config.xml", "/etc/conf/kxb/md5_sys_config"},
    {"/etc/conf/kxb/sys_config_bak.xml", "/etc/conf/kxb/md5_sys_config_bak"},
};

// Keys looked up by their text without building a string.
struct key_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Dotted key -> value of the merged tree, for keys that were found. Values
// are never freed and are changed in place, so an entry stays right until
// a write adds keys or arrays; every write empties the table.
using value_cache = std::unordered_map<std::string, octstr *, key_hash, std::equal_to<>>;

struct config_manager {
    config_array *config;       // the merged tree
    config_array *sys_config;   // the system file's tree, or null
    config_array *keep_config;  // the keep file's tree, or null
    struct lock *lock;          // recursive; held for every read and write
    value_cache *cache;         // guarded by lock
};

// Published once init has finished; never torn down.
static std::atomic<config_manager *> mgr{nullptr};
static std::atomic<bool> mgr_starting{false};

static const char *const car_model_name[] = {
    "Wren_conf/",      "Wren_1.5_conf/",     "Lark_conf/",    "Lark_conf/",
    "Lark_High_conf/", "Wren_Gas_conf/",     "Wren_1.5_Gas_conf/", "Lark_Gas_conf/",
    "Lark_Gas_conf/",  "Lark_High_Gas_conf/",
};
const char *car_model = nullptr;

static octstr *conf_file_path(octstr *name)
{
    return octstr_format("%s%S", confpath, name);
}

// ------------------------------------------------------------ sidecars

// Digest of the row's file, written atomically as the row's sidecar. A
// caller that has just verified the file passes its digest in `known`.
static int md5_sidecar_write(int i, unsigned char digest[16], const unsigned char *known = nullptr)
{
    if (known)
        memcpy(digest, known, 16);
    else if (!file_md5_calc(md5path[i].conf_path, digest)) {
        log_error("Failed to encrypt sys_config_file using MD5!");
        return -1;
    }
    if (file_write_atomic(md5path[i].conf_md5_path, digest, 16, 0600) != 0) {
        log_error("create md5_sys_config file failed!");
        return -1;
    }
    return 0;
}

static octstr *md5_sidecar_read(int i)
{
    const char *side = md5path[i].conf_md5_path;
    if (!util_file_exist(side)) {
        // First start with this file: it counts as good now.
        log_debug("md5_sys_config file not exist, create now!!");
        unsigned char digest[16];
        if (md5_sidecar_write(i, digest) != 0)
            return nullptr;
        return octstr_create(reinterpret_cast<const char *>(digest), 16);
    }
    int fd = open(side, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_debug("open md5_sys_config file failed!!");
        return nullptr;
    }
    unsigned char buf[16];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != sizeof buf) {
        log_error("read file md5_sys_config error");
        return nullptr;
    }
    return octstr_create(reinterpret_cast<const char *>(buf), 16);
}

// The sidecar's 16 bytes as they are; null when it is missing or short.
static octstr *md5_sidecar_read_existing(int i)
{
    if (!util_file_exist(md5path[i].conf_md5_path))
        return nullptr;
    return md5_sidecar_read(i);
}

static int md5_sidecar_update(int i, const unsigned char *known = nullptr)
{
    if (!util_file_exist(md5path[i].conf_md5_path))
        log_debug("md5_sys_config file not exist, create now!!");
    unsigned char digest[16];
    if (md5_sidecar_write(i, digest, known) != 0) {
        log_error("save file md5_sys_config fail");
        return -1;
    }
    return 0;
}

// ------------------------------------------------------------ repair

// Copies src over dst (atomically) and checks that dst now holds exactly
// what src holds. True only for a copy that is known good; `digest`, when
// given, receives the checked copy's digest.
static bool copy_checked(const char *src, const char *dst, unsigned char *digest = nullptr)
{
    unsigned char want[16], got[16];
    if (!file_md5_calc(src, want))
        return false;
    if (file_copy_atomic(src, dst, 0600) != 0) {
        log_error("copy %s to %s failed", src, dst);
        return false;
    }
    if (!file_md5_calc(dst, got) || memcmp(want, got, sizeof want) != 0) {
        log_error("copy %s to %s failed", src, dst);
        return false;
    }
    if (digest)
        memcpy(digest, got, sizeof got);
    return true;
}

static bool file_matches(const char *path, octstr *digest)
{
    return digest && util_file_exist(path) && file_md5_check(path, digest) == 1;
}

// The system file is good when it matches its sidecar; else the backup is
// good when it matches its own; else both come from the factory copy. A
// sidecar is rewritten only for a file that was verified or copied and
// checked, so a failed repair never makes a damaged file look good.
static void config_manager_repair(const char *sys, const char *bak, const char *orig)
{
    bool sys_ok = false, bak_ok = false;
    octstr *d0 = md5_sidecar_read(MD5_SYS_CONF_PATH);
    if (!d0)
        log_error("read file md5_sys_config fail");
    if (file_matches(sys, d0)) {
        sys_ok = true;
        bak_ok = copy_checked(sys, bak);
    } else {
        octstr *d1 = md5_sidecar_read(MD5_SYS_CONF_BAK_PATH);
        if (!d1)
            log_error("read file md5_sys_config_bak fail");
        if (file_matches(bak, d1)) {
            bak_ok = true;
            sys_ok = copy_checked(bak, sys);
        } else {
            sys_ok = copy_checked(orig, sys);
            bak_ok = copy_checked(orig, bak);
        }
        octstr_destroy(d1);
    }
    octstr_destroy(d0);

    bool updated = sys_ok && md5_sidecar_update(MD5_SYS_CONF_PATH) == 0;
    if (updated)
        updated = bak_ok && md5_sidecar_update(MD5_SYS_CONF_BAK_PATH) == 0;
    else if (bak_ok)
        md5_sidecar_update(MD5_SYS_CONF_BAK_PATH);
    if (!updated)
        log_error("update file md5_sys_config fail");
}

// ------------------------------------------------------------ start

static config_array *config_manager_read_merge(config_array *merged, octstr *name)
{
    octstr *path = conf_file_path(name);
    config_array *tree = config_array_create(octstr_get_cstr(path));
    octstr_destroy(path);
    if (tree)
        config_array_merge(tree, merged);
    return tree;
}

int config_manager_init(const char *config_file)
{
    bool expected = false;
    if (mgr.load() || !mgr_starting.compare_exchange_strong(expected, true))
        return -1;
    xmlInitParser();
    config_array *config = config_array_create(config_file);
    if (!config) {
        mgr_starting = false;
        return -1;
    }
    auto *m = static_cast<config_manager *>(sysbuf_getz(sizeof(config_manager)));
    m->config = config;
    m->lock = lock_create(0, 0);
    m->cache = new value_cache();

    octstr *sys_name = config_get_value(config, octstr_imm("config_manager.sys_config_file"));
    if (sys_name) {
        octstr *sys_path = conf_file_path(sys_name);
        octstr *bak_name =
            config_get_value(config, octstr_imm("config_manager.sys_config_file_bak"));
        if (bak_name) {
            octstr *bak_path = conf_file_path(bak_name);
            octstr *orig_path = octstr_format("%ssys_config_orig.xml", confpath);
            config_manager_repair(octstr_get_cstr(sys_path), octstr_get_cstr(bak_path),
                                  octstr_get_cstr(orig_path));
            octstr_destroy(orig_path);
            octstr_destroy(bak_path);
            octstr_destroy(bak_name);
        }
        m->sys_config = config_array_create(octstr_get_cstr(sys_path));
        if (m->sys_config)
            config_array_merge(m->sys_config, config);
        octstr_destroy(sys_path);
        octstr_destroy(sys_name);
    }

    octstr *keep_name = config_get_value(config, octstr_imm("config_manager.keep_config_file"));
    if (keep_name) {
        m->keep_config = config_manager_read_merge(config, keep_name);
        octstr_destroy(keep_name);
    } else {
        log_warning("no %s! in config_manager", "config_manager.keep_config_file");
    }

    octstr *user_name = config_get_value(config, octstr_imm("config_manager.user_config_file"));
    if (user_name) {
        config_array_destroy(config_manager_read_merge(config, user_name));
        octstr_destroy(user_name);
    }
    mgr = m;
    return 0;
}

// ------------------------------------------------------------ getters

// The value in the merged tree, borrowed; under the lock.
static octstr *config_manager_find(config_manager *m, const octstr *key)
{
    std::string_view k(octstr_get_cstr(key), static_cast<size_t>(octstr_len(key)));
    auto it = m->cache->find(k);
    if (it != m->cache->end())
        return it->second;
    octstr *v = config_find_value(m->config, key);
    if (v)
        m->cache->emplace(std::string(k), v);
    return v;
}

octstr *config_manager_get_value(const octstr *key)
{
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m || !key)
        return nullptr;
    lock_guard_t g(m->lock);
    octstr *v = config_manager_find(m, key);
    return v ? octstr_duplicate(v) : nullptr;
}

list *config_manager_get_value_list(const octstr *key)
{
    octstr *v = config_manager_get_value(key);
    if (!v)
        return list_create();
    list *l = octstr_split_char(v, ',');
    octstr_destroy(v);
    return l;
}

int config_manager_get_value_int(const octstr *key, int *ret)
{
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m)
        return -1;
    lock_guard_t g(m->lock);
    return key && ret ? config_value_int(config_manager_find(m, key), ret) : -1;
}

int config_manager_get_value_double(const octstr *key, double *ret)
{
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m)
        return -1;
    lock_guard_t g(m->lock);
    return key && ret ? config_value_double(config_manager_find(m, key), ret) : -1;
}

int config_manager_get_value_bool(const octstr *key, int *ret)
{
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m)
        return -1;
    lock_guard_t g(m->lock);
    return key && ret ? config_value_bool(config_manager_find(m, key), ret) : -1;
}

int config_manager_get_value_hex(const octstr *key, uint32_t *ret)
{
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m)
        return -1;
    lock_guard_t g(m->lock);
    return key && ret ? config_value_hex(config_manager_find(m, key), ret) : -1;
}

config_array *config_manager_get_config_array(const octstr *key)
{
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m || !key)
        return nullptr;
    lock_guard_t g(m->lock);
    return config_get_config_array(m->config, key);
}

config_array *config_manager_dup_config_array(const octstr *key)
{
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m || !key)
        return nullptr;
    lock_guard_t g(m->lock);
    return config_array_duplicate(config_get_config_array(m->config, key));
}

int config_manager_config_array_walk(const octstr *key, int (*func)(config_array *array, void *arg),
                                     void *arg)
{
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m || !key || !func)
        return -1;
    lock_guard_t g(m->lock);
    config_array *a = config_get_config_array(m->config, key);
    if (!a)
        return -1;
    return func(a, arg);
}

// ------------------------------------------------------------ setters

// The system file and its sidecar are two files, replaced one after the
// other: a power cut between the two makes a good system file fail its check
// at the next start. So before each write the backup becomes the system file
// as it is now (when that one checks out), with its sidecar; such a start
// then restores the state before the interrupted write, not the one of the
// previous start.
static void config_manager_rotate_backup(config_manager *m, const char *sys_path)
{
    octstr *bak_name =
        config_get_value(m->config, octstr_imm("config_manager.sys_config_file_bak"));
    if (!bak_name)
        return;
    octstr *d0 = md5_sidecar_read_existing(MD5_SYS_CONF_PATH);
    if (file_matches(sys_path, d0)) {
        octstr *bak_path = conf_file_path(bak_name);
        // Every write passes here: the checked copy's digest is the new
        // backup sidecar, so the backup is not read a third time.
        unsigned char digest[16];
        if (!copy_checked(sys_path, octstr_get_cstr(bak_path), digest) ||
            md5_sidecar_update(MD5_SYS_CONF_BAK_PATH, digest) != 0)
            log_error("update file md5_sys_config fail");
        octstr_destroy(bak_path);
    }
    octstr_destroy(d0);
    octstr_destroy(bak_name);
}

int config_manager_set_value_ex(const octstr *key, const octstr *value, int type)
{
    if (!key || !value || (type != SYS_CONF && type != KEEP_CONF))
        return -1;
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m)
        return -1;
    lock_guard_t g(m->lock);
    m->cache->clear();
    config_set_value(m->config, key, value);
    config_array *tree = type == SYS_CONF ? m->sys_config : m->keep_config;
    if (tree)
        config_set_value(tree, key, value);
    octstr *name = config_get_value(
        m->config, octstr_imm(type == SYS_CONF ? "config_manager.sys_config_file"
                                               : "config_manager.keep_config_file"));
    if (!name) {
        log_warning("no %d config file found.", type);
        return -1;
    }
    int ret = -1;
    if (tree) {
        octstr *path = conf_file_path(name);
        if (type == SYS_CONF)
            config_manager_rotate_backup(m, octstr_get_cstr(path));
        ret = config_save_file(tree, octstr_get_cstr(path));
        octstr_destroy(path);
    }
    octstr_destroy(name);
    // The sidecar follows only a file that was written; after a failed save
    // the file on disk is whatever it was and keeps its old sidecar.
    if (type == SYS_CONF && ret == 0 && md5_sidecar_update(MD5_SYS_CONF_PATH) != 0)
        log_error("update file md5_sys_config fail");
    return ret;
}

int config_manager_set_value(const octstr *key, const octstr *value)
{
    return config_manager_set_value_ex(key, value, SYS_CONF);
}

int config_manager_set_value_int_ex(const octstr *key, int val, int type)
{
    if (!key)
        return -1;
    char buf[16];
    int n = snprintf(buf, sizeof buf, "%d", val);
    octstr *v = octstr_create(buf, n);
    int ret = config_manager_set_value_ex(key, v, type);
    octstr_destroy(v);
    return ret;
}

int config_manager_set_value_int(const octstr *key, int val)
{
    return config_manager_set_value_int_ex(key, val, SYS_CONF);
}

int config_manager_set_value_double_ex(const octstr *key, double val, int type)
{
    if (!key)
        return -1;
    char buf[512];
    int n = snprintf(buf, sizeof buf, "%.6f", val);
    if (n < 0 || n >= static_cast<int>(sizeof buf))
        return -1;
    octstr *v = octstr_create(buf, n);
    int ret = config_manager_set_value_ex(key, v, type);
    octstr_destroy(v);
    return ret;
}

int config_manager_set_value_double(const octstr *key, double val)
{
    return config_manager_set_value_double_ex(key, val, SYS_CONF);
}

int config_manager_set_value_list_ex(const octstr *key, list *l, int type)
{
    octstr *joined = octstr_create(nullptr, 0);
    if (l) {
        bool first = true;
        for (node *n = l->head; n && n->data; n = n->next) {
            if (!first)
                octstr_append_char(joined, ',');
            octstr_append(joined, static_cast<octstr *>(n->data));
            first = false;
        }
    }
    int ret = config_manager_set_value_ex(key, joined, type);
    octstr_destroy(joined);
    return ret;
}

int config_manager_set_value_list(const octstr *key, list *l)
{
    return config_manager_set_value_list_ex(key, l, SYS_CONF);
}

// ------------------------------------------------------------ vehicle model

const char *get_car_model()
{
    octstr *path = octstr_format("%suds_if_config.xml", confpath);
    config_array *uds = config_array_create(octstr_get_cstr(path));
    octstr_destroy(path);
    octstr *val = uds ? config_get_value(uds, octstr_imm("did.ConfigurationInformation.val"))
                      : nullptr;
    int model = -1;
    if (val && octstr_hex_to_binary(val) == 0 && octstr_len(val) >= 16) {
        model = octstr_get_u8(val, 15);
        log_debug("the car model is [%d]", model);
    }
    if (model < 0 || model >= static_cast<int>(sizeof car_model_name / sizeof car_model_name[0])) {
        log_error("can not find the car model,default is Lark_conf\n");
        car_model = car_model_name[2];
    } else {
        car_model = car_model_name[model];
    }
    octstr_destroy(val);
    config_array_destroy(uds);
    return car_model;
}
