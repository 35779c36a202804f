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
    // The files written, named by the main file alone (null: not named, or
    // refused): no other file can send the writes elsewhere.
    octstr *sys_path, *bak_path, *keep_path;
    // The system file and its backup are the files that the sidecars
    // describe, all four in one directory: the digests below then stand for
    // what is on disk, and a write needs no reading back.
    bool sidecars_here;
    bool sys_known;             // the system file and sidecar 0 hold sys_digest
    bool bak_known;             // the backup and sidecar 1 hold bak_digest
    unsigned char sys_digest[16], bak_digest[16];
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

// Rewrites sidecar i; `out`, when given, receives the digest written.
static int md5_sidecar_update(int i, const unsigned char *known = nullptr,
                              unsigned char *out = nullptr)
{
    if (!util_file_exist(md5path[i].conf_md5_path))
        log_debug("md5_sys_config file not exist, create now!!");
    unsigned char digest[16];
    if (md5_sidecar_write(i, digest, known) != 0) {
        log_error("save file md5_sys_config fail");
        return -1;
    }
    if (out)
        memcpy(out, digest, 16);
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
static void config_manager_repair(config_manager *m, const char *sys, const char *bak,
                                  const char *orig)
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

    bool updated = sys_ok && md5_sidecar_update(MD5_SYS_CONF_PATH, nullptr, m->sys_digest) == 0;
    m->sys_known = updated && m->sidecars_here;
    bool bak_side = false;
    if (updated)
        updated = bak_side =
            bak_ok && md5_sidecar_update(MD5_SYS_CONF_BAK_PATH, nullptr, m->bak_digest) == 0;
    else if (bak_ok)
        bak_side = md5_sidecar_update(MD5_SYS_CONF_BAK_PATH, nullptr, m->bak_digest) == 0;
    m->bak_known = bak_side && m->sidecars_here;
    if (!updated)
        log_error("update file md5_sys_config fail");
}

// ------------------------------------------------------------ start

static config_array *config_manager_read_merge(config_array *merged, const octstr *path)
{
    config_array *tree = config_array_create(octstr_get_cstr(path));
    if (tree)
        config_array_merge(tree, merged);
    return tree;
}

// The path of the file that key "config_manager.<key>" of the main file
// names, or null. A name that is not a plain file name of the configuration
// directory is refused: the manager would read or write outside it.
static octstr *config_manager_file(config_array *main_tree, const char *key, bool warn_missing)
{
    octstr *full = octstr_format("config_manager.%s", key);
    octstr *name = config_get_value(main_tree, full);
    if (!name && warn_missing)
        log_warning("no %s! in config_manager", octstr_get_cstr(full));
    if (!name) {
        octstr_destroy(full);
        return nullptr;
    }
    const char *n = octstr_get_cstr(name);
    bool plain = octstr_len(name) > 0 && static_cast<long>(strlen(n)) == octstr_len(name) &&
                 !strchr(n, '/') && strcmp(n, ".") != 0 && strcmp(n, "..") != 0 &&
                 config_text_storable(name);
    octstr *path = nullptr;
    if (plain)
        path = conf_file_path(name);
    else
        log_error("%s is not a file name in %s, file not used", octstr_get_cstr(full), confpath);
    octstr_destroy(name);
    octstr_destroy(full);
    return path;
}

static std::string dir_part(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string("./");
}

static bool sidecars_describe(const octstr *sys, const octstr *bak)
{
    if (!sys || !bak || strcmp(octstr_get_cstr(sys), md5path[MD5_SYS_CONF_PATH].conf_path) != 0 ||
        strcmp(octstr_get_cstr(bak), md5path[MD5_SYS_CONF_BAK_PATH].conf_path) != 0)
        return false;
    std::string d = dir_part(octstr_get_cstr(sys));
    return dir_part(octstr_get_cstr(bak)) == d &&
           dir_part(md5path[MD5_SYS_CONF_PATH].conf_md5_path) == d &&
           dir_part(md5path[MD5_SYS_CONF_BAK_PATH].conf_md5_path) == d;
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

    // Every name before any other file is merged.
    m->sys_path = config_manager_file(config, "sys_config_file", false);
    m->bak_path = m->sys_path ? config_manager_file(config, "sys_config_file_bak", false) : nullptr;
    m->keep_path = config_manager_file(config, "keep_config_file", true);
    octstr *user_path = config_manager_file(config, "user_config_file", false);
    m->sidecars_here = sidecars_describe(m->sys_path, m->bak_path);

    // What a cut in the middle of a durable write left beside the files.
    for (const octstr *p : {m->sys_path, m->bak_path, m->keep_path})
        if (p)
            file_remove_temps(octstr_get_cstr(p));
    if (m->sys_path)
        for (const sys_config_path &row : md5path)
            file_remove_temps(row.conf_md5_path);

    if (m->sys_path) {
        if (m->bak_path) {
            octstr *orig_path = octstr_format("%ssys_config_orig.xml", confpath);
            config_manager_repair(m, octstr_get_cstr(m->sys_path), octstr_get_cstr(m->bak_path),
                                  octstr_get_cstr(orig_path));
            octstr_destroy(orig_path);
        }
        m->sys_config = config_manager_read_merge(config, m->sys_path);
    }
    if (m->keep_path)
        m->keep_config = config_manager_read_merge(config, m->keep_path);
    if (user_path) {
        config_array_destroy(config_manager_read_merge(config, user_path));
        octstr_destroy(user_path);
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
// as it is now, with its sidecar; such a start then restores the state
// before the interrupted write, not the one of the previous start.
//
// The general way, for files the sidecars do not describe or a system file
// whose state is not known: the system file is checked and copied.
static void config_manager_rotate_backup(config_manager *m)
{
    const char *sys_path = octstr_get_cstr(m->sys_path);
    octstr *d0 = md5_sidecar_read_existing(MD5_SYS_CONF_PATH);
    if (file_matches(sys_path, d0)) {
        // The checked copy's digest is the new backup sidecar, so the backup
        // is not read a third time.
        unsigned char digest[16];
        m->bak_known = false;
        if (!copy_checked(sys_path, octstr_get_cstr(m->bak_path), digest) ||
            md5_sidecar_update(MD5_SYS_CONF_BAK_PATH, digest) != 0) {
            log_error("update file md5_sys_config fail");
        } else if (m->sidecars_here) {
            m->bak_known = true;
            memcpy(m->bak_digest, digest, 16);
        }
    }
    octstr_destroy(d0);
}

static int config_manager_save_sys_checked(config_manager *m)
{
    if (m->bak_path)
        config_manager_rotate_backup(m);
    int ret = config_save_file(m->sys_config, octstr_get_cstr(m->sys_path));
    // The sidecar follows only a file that was written; after a failed save
    // the file on disk is whatever it was and keeps its old sidecar.
    if (ret == 0) {
        m->sys_known = false;
        if (md5_sidecar_update(MD5_SYS_CONF_PATH, nullptr, m->sys_digest) != 0)
            log_error("update file md5_sys_config fail");
        else
            m->sys_known = m->sidecars_here;
    }
    return ret;
}

// The steady state: the manager knows what the system file and the backup
// hold. The backup becomes the current system file by a second name (no
// copy, no fsync) unless it already is that file; the new document and its
// sidecar go to temporary files (two fsyncs) that are renamed into place
// together and made durable by one directory fsync. The names of one
// directory reach the disk in the order they were made (the file system's
// journal), and that order (backup, backup sidecar, system file, its
// sidecar) keeps a good pair whatever a cut leaves: until the system file's
// sidecar lands, the backup pair holds the state before this write.
static int config_manager_save_sys_known(config_manager *m)
{
    const char *sys = octstr_get_cstr(m->sys_path), *bak = octstr_get_cstr(m->bak_path);
    const char *side_sys = md5path[MD5_SYS_CONF_PATH].conf_md5_path;
    const char *side_bak = md5path[MD5_SYS_CONF_BAK_PATH].conf_md5_path;
    octstr *doc = config_to_xml(m->sys_config);
    unsigned char digest[16];
    if (!doc || !md5_calc(octstr_get_cstr(doc), static_cast<size_t>(octstr_len(doc)), digest)) {
        octstr_destroy(doc);
        log_warning("Save config file failed.");
        return -1;
    }
    if (!m->bak_known || memcmp(m->bak_digest, m->sys_digest, 16) != 0) {
        m->bak_known = false;
        unsigned char bak_digest[16];
        memcpy(bak_digest, m->sys_digest, 16);
        bool bak_ok = file_link_over(sys, bak) == 0 || copy_checked(sys, bak, bak_digest);
        bool side_ok = bak_ok && ((memcmp(bak_digest, m->sys_digest, 16) == 0 &&
                                   file_link_over(side_sys, side_bak) == 0) ||
                                  md5_sidecar_update(MD5_SYS_CONF_BAK_PATH, bak_digest) == 0);
        if (side_ok) {
            m->bak_known = true;
            memcpy(m->bak_digest, bak_digest, 16);
        } else {
            log_error("update file md5_sys_config fail");
        }
    }
    char *tmp_sys = file_write_temp(sys, octstr_get_cstr(doc), static_cast<size_t>(octstr_len(doc)),
                                    0600);
    octstr_destroy(doc);
    if (!tmp_sys) {
        log_warning("Save config file failed.");
        return -1;
    }
    char *tmp_side = file_write_temp(side_sys, digest, sizeof digest, 0600);
    int ret = 0;
    if (!tmp_side) {
        // Without its sidecar the new file would not pass the next start's
        // check: the write is not made at all.
        log_error("update file md5_sys_config fail");
        unlink(tmp_sys);
        ret = -1;
    } else if (rename(tmp_sys, sys) != 0) {
        log_error("rename %s to %s failed: %s", tmp_sys, sys, strerror(errno));
        log_warning("Save config file failed.");
        unlink(tmp_sys);
        unlink(tmp_side);
        ret = -1;
    } else if (rename(tmp_side, side_sys) != 0) {
        log_error("update file md5_sys_config fail");
        unlink(tmp_side);
        m->sys_known = false;  // the file is new, its sidecar old
        ret = -1;
    } else {
        memcpy(m->sys_digest, digest, 16);
    }
    bool renamed = ret == 0 || !m->sys_known;
    sysbuf_put(tmp_sys);
    sysbuf_put(tmp_side);
    if (renamed && fsync_dir(dir_part(sys).c_str()) != 0)
        log_warning("sync directory of %s failed: %s", sys, strerror(errno));
    return ret;
}

int config_manager_set_value_ex(const octstr *key, const octstr *value, int type)
{
    if (!key || !value || (type != SYS_CONF && type != KEEP_CONF))
        return -1;
    config_manager *m = mgr.load(std::memory_order_acquire);
    if (!m)
        return -1;
    // What the file cannot hold is refused before any tree changes: kept in
    // memory it would make every later save of that file fail.
    if (!config_text_storable(key)) {
        log_error("key refused: a configuration file cannot hold it");
        return -1;
    }
    if (!config_text_storable(value)) {
        log_error("value of %s refused: a configuration file cannot hold it",
                  octstr_get_cstr(key));
        return -1;
    }
    lock_guard_t g(m->lock);
    m->cache->clear();
    config_set_value(m->config, key, value);
    config_array *tree = type == SYS_CONF ? m->sys_config : m->keep_config;
    if (tree)
        config_set_value(tree, key, value);
    octstr *path = type == SYS_CONF ? m->sys_path : m->keep_path;
    if (!path) {
        log_warning("no %d config file found.", type);
        return -1;
    }
    if (!tree)
        return -1;
    if (type == KEEP_CONF)
        return config_save_file(tree, octstr_get_cstr(path));
    if (m->sidecars_here && m->sys_known)
        return config_manager_save_sys_known(m);
    return config_manager_save_sys_checked(m);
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
