// The update description and the check of its parts.
#include "base/update_desc.h"

#include <sys/stat.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "base/config_array.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/update_unpack.h"
#include "base/utils.h"
#include "base/xmlconfig.h"

// 40 parts: 2 + 40 * 3 elements. Each element is an entry of the tree,
// whose records (up to 128 bytes of the pool each) fit a class's 16 KiB.
const xml_bound update_desc_bound = {
    .bytes = 64 * 1024,
    .nodes = 1024,
    .elements = 128,
    .attributes = 256,
    .depth = 8,
    .text = 64 * 1024,
    .class_bytes = 16 * 1024,
};

config_array *update_desc_read(const char *path)
{
    if (!path || !is_file(path))
        return nullptr;
    return config_array_create_bounded(path, &update_desc_bound);
}

config_array *update_desc_parts(config_array *desc)
{
    if (!desc)
        return nullptr;
    return config_get_config_array(desc, octstr_imm("update"));
}

update_part_kind update_part_kind_of(const char *name)
{
    if (!name)
        return UPDATE_PART_OTHER;
    if (strcasecmp(name, "mcu2") == 0)
        return UPDATE_PART_MCU2;
    if (strcasecmp(name, "kxb") == 0)
        return UPDATE_PART_KXB;
    return UPDATE_PART_OTHER;
}

int update_part_file_ok(const octstr *file)
{
    int len = octstr_len(file);
    if (len == 0)
        return 0;
    const char *s = octstr_get_cstr(file);
    // A NUL inside would make the path another one than the text.
    if (memchr(s, '\0', static_cast<size_t>(len)) || s[0] == '/')
        return 0;
    // A name the program keeps in the update directory itself (its markers,
    // the generated package) is never a part: what the program does with
    // that name (a reset removes the package of that name) would act on the
    // part the check accepted.
    if (update_name_reserved(s))
        return 0;
    // Each component: ".." would reach outside the base directory.
    const char *p = s, *end = s + len;
    while (p < end) {
        const char *slash = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(end - p)));
        const char *stop = slash ? slash : end;
        if (stop - p == 2 && p[0] == '.' && p[1] == '.')
            return 0;
        p = stop + 1;
    }
    return 1;
}

namespace {

// Every directory between base and the file is a real directory (no link
// leads elsewhere) and the file itself a regular file.
bool regular_below(const char *base, const std::string &rel)
{
    std::string at = base;
    size_t from = 0;
    while (true) {
        size_t slash = rel.find('/', from);
        std::string comp = rel.substr(from, slash == std::string::npos ? std::string::npos
                                                                       : slash - from);
        if (!comp.empty() && comp != ".") {
            at += comp;
            struct stat st;
            if (lstat(at.c_str(), &st) != 0)
                return false;
            if (slash == std::string::npos)
                return S_ISREG(st.st_mode);
            if (!S_ISDIR(st.st_mode))
                return false;
            at += "/";
        } else if (slash == std::string::npos) {
            return false;  // ends with "/" or "."
        }
        from = slash + 1;
    }
}

}  // namespace

update_part_result update_part_check(config_array *part, const char *base, char **path_out)
{
    if (path_out)
        *path_out = nullptr;
    if (!part || !base)
        return UPDATE_PART_INVALID;
    octstr *file = config_find_value(part, octstr_imm("file"));
    octstr *sign = config_find_value(part, octstr_imm("sign"));
    if (!file || !sign)
        return UPDATE_PART_INVALID;
    if (!update_part_file_ok(file)) {
        log_error("update file path refused: %s", octstr_get_cstr(file));
        return UPDATE_PART_INVALID;
    }
    // exactly 32 hex digits: the byte conversion would pad an odd count
    // with a leading zero, and a sign without its first digit would match
    if (octstr_len(sign) != 32)
        return UPDATE_PART_INVALID;
    for (int i = 0; i < 32; i++)
        if (!isxdigit(static_cast<unsigned char>(octstr_get_u8(sign, i))))
            return UPDATE_PART_INVALID;
    octstr *digest = octstr_duplicate(sign);
    if (octstr_hex_to_binary(digest) != 0 || octstr_len(digest) != 16) {
        octstr_destroy(digest);
        return UPDATE_PART_INVALID;
    }
    std::string rel(octstr_get_cstr(file), static_cast<size_t>(octstr_len(file)));
    if (strlen(base) + rel.size() > UPDATE_PART_PATH_MAX) {
        log_error("update file path too long: %.64s...", octstr_get_cstr(file));
        octstr_destroy(digest);
        return UPDATE_PART_INVALID;
    }
    if (!regular_below(base, rel)) {
        octstr_destroy(digest);
        return UPDATE_PART_INVALID;
    }
    std::string full = std::string(base) + rel;
    if (path_out)
        *path_out = util_str_copy(full.c_str());
    update_part_result r = file_md5_check(full.c_str(), digest) ? UPDATE_PART_GOOD
                                                                 : UPDATE_PART_BAD_SIGN;
    octstr_destroy(digest);
    return r;
}

namespace {

struct walk_ctx {
    const char *base;
    int (*func)(const update_part *part, void *arg);
    void *arg;
    int count;
};

int walk_one(octstr *name, void *value, void *arg)
{
    walk_ctx *c = static_cast<walk_ctx *>(arg);
    char *path = nullptr;
    update_part p{};
    p.name = octstr_get_cstr(name);
    p.kind = update_part_kind_of(p.name);
    p.result = update_part_check(static_cast<config_array *>(value), c->base, &path);
    p.path = path;
    c->count++;
    int stop = c->func ? c->func(&p, c->arg) : 0;
    if (path)
        sysbuf_put(path);
    return stop;
}

}  // namespace

int update_desc_check(config_array *parts, const char *base,
                      int (*func)(const update_part *part, void *arg), void *arg)
{
    if (!parts || !base)
        return 0;
    walk_ctx c{base, func, arg, 0};
    config_get_array_iter(parts, walk_one, &c);
    return c.count;
}
