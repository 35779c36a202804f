/*
 * Keeps configuration as a tree of named arrays and text values, reached by dotted paths and
 * stored as XML. Each array owns two name lists, one of child arrays and one of value strings, so
 * destroying an array frees everything below it. Lookups, setters and removal share one path walk,
 * which stops at the array holding the last piece and leaves the caller to pick the list to
 * search. Loading builds the tree from a parsed document, after an optional counting pass over the
 * same document that can refuse it. Saving walks the tree into a new XML document.
 */
#include "base/config_array.h"

#include <cstdio>
#include <cstring>

#include "base/hashlist.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/xmlconfig.h"

// ------------------------------------------------------------ records

config_array *config_array_new()
{
    // Both lists are made at once, and the rest of the code uses them without a null test.
    // config_array_tally counts these three allocations and has to follow any change here.
    auto *a = static_cast<config_array *>(sysbuf_getz(sizeof(config_array)));
    a->array_list = hashlist_create();
    a->key_list = hashlist_create();
    return a;
}

// Frees one child for config_array_destroy, which calls back into that function, so a whole
// subtree goes depth first.
static int config_array_free_child(void *data, void *)
{
    config_array_destroy(static_cast<config_array *>(data));
    return 0;
}

static int config_value_free(void *data, void *)
{
    octstr_destroy(static_cast<octstr *>(data));
    return 0;
}

void config_array_destroy(config_array *array)
{
    if (!array)
        return;
    // The entries are freed while their lists still exist; the lists go next and the record that
    // points to them last.
    hashlist_remove_iter(array->array_list, config_array_free_child, nullptr);
    hashlist_destroy(array->array_list);
    hashlist_remove_iter(array->key_list, config_value_free, nullptr);
    hashlist_destroy(array->key_list);
    sysbuf_put(array);
}

// Names are looked up as byte blocks (a piece of a dotted path is not
// NUL-terminated); a byte-block key equals a C-string key of the same bytes.
static void *name_find(hashlist *hl, const char *name, int len)
{
    // An empty name goes through the string form in both name_find and name_add, so an entry added
    // under "" is found again.
    if (len <= 0)
        return hashlist_find_string(hl, "");
    return hashlist_find(hl, name, len);
}

static int name_add(hashlist *hl, void *data, const char *name, int len)
{
    if (len <= 0)
        return hashlist_add_string(hl, data, "");
    return hashlist_add(hl, data, name, len);
}

// ------------------------------------------------------------ paths

// Walks every piece of the path but the last, from array; creates missing
// arrays when create is set. Returns the array that holds the last piece
// (null when an array on the way is missing) and the last piece itself
// (length 0 for a path without pieces).
static config_array *config_walk(config_array *array, const octstr *path, bool create, int miss_level,
                                 const char **last, int *last_len)
{
    // For "a.b.c" the walk goes from array into a, then into b, and hands back "c" unsearched. The
    // last piece points into the path's own bytes, so it is good only while the path is neither
    // changed nor destroyed.
    const char *s = octstr_get_cstr(path);
    int n = octstr_len(path);
    const char *cur = "";
    int cur_len = 0;
    // Tells the first piece from the later ones: a piece is looked up only when another one
    // follows it, which is how the last is left to the caller.
    bool have = false;
    config_array *a = array;
    int i = 0;
    for (;;) {
        // Runs of dots count as one, and dots at either end are skipped, so "..a...b." means the
        // same as "a.b".
        while (i < n && s[i] == '.')
            i++;
        if (i >= n)
            break;
        int start = i;
        while (i < n && s[i] != '.')
            i++;
        if (have) {
            auto *next = static_cast<config_array *>(name_find(a->array_list, cur, cur_len));
            if (!next) {
                if (!create) {
                    _log_fileline(miss_level, __FILE__, __LINE__,
                                  "no config array found for key [%.*s]", cur_len, cur);
                    return nullptr;
                }
                // The new array belongs to the list it is added to, so a path that is only partly
                // present is completed piece by piece.
                next = config_array_new();
                name_add(a->array_list, next, cur, cur_len);
            }
            a = next;
        }
        cur = s + start;
        cur_len = i - start;
        have = true;
    }
    *last = cur;
    *last_len = cur_len;
    return a;
}

// Returns the string held in the tree, not a copy: the caller must not destroy it, and it is gone
// once its array is destroyed. config_get_value is the copying form.
octstr *config_find_value(config_array *array, const octstr *path)
{
    if (!array || !path)
        return nullptr;
    const char *last;
    int last_len;
    config_array *a = config_walk(array, path, false, LOG_LEVEL_DEBUG, &last, &last_len);
    if (!a)
        return nullptr;
    return static_cast<octstr *>(name_find(a->key_list, last, last_len));
}

// The result stays owned by the tree. An array missing on the way is logged as a warning here but
// only at debug level for values; a missing last piece is not logged in either case.
config_array *config_get_config_array(config_array *array, const octstr *path)
{
    if (!array || !path)
        return nullptr;
    const char *last;
    int last_len;
    config_array *a = config_walk(array, path, false, LOG_LEVEL_WARNING, &last, &last_len);
    if (!a)
        return nullptr;
    return static_cast<config_array *>(name_find(a->array_list, last, last_len));
}

void config_array_destroy_by_key(config_array *array, const octstr *path)
{
    if (!array || !path)
        return;
    const char *last;
    int last_len;
    config_array *parent = config_walk(array, path, false, LOG_LEVEL_WARNING, &last, &last_len);
    if (!parent)
        return;
    auto *child = static_cast<config_array *>(name_find(parent->array_list, last, last_len));
    if (!child)
        return;
    // Unlinked before it is destroyed, since the parent's list would otherwise keep a pointer to
    // freed memory and free it again later.
    hashlist_remove_data(parent->array_list, child);
    config_array_destroy(child);
}

// ------------------------------------------------------------ getters

octstr *config_get_value(config_array *array, const octstr *path)
{
    octstr *v = config_find_value(array, path);
    // The caller owns the duplicate and destroys it; later changes to the tree do not reach it.
    return v ? octstr_duplicate(v) : nullptr;
}

int config_value_bool(const octstr *v, int *ret)
{
    // Unlike the other converters this one returns the value itself, so 0 means false and not
    // success; only -1 is a failure. Any text other than "true" or "yes", "1" included, counts as
    // false.
    if (!v || !ret)
        return -1;
    int b = (octstr_str_case_compare(v, "true") == 0 || octstr_str_case_compare(v, "yes") == 0)
                ? 1
                : 0;
    *ret = b;
    return b;
}

int config_value_int(const octstr *v, int *ret)
{
    // The result is stored only after a successful parse, here and in the hex and double forms, so
    // a caller can put a default in *ret beforehand and ignore the return value.
    long num = 0;
    if (!v || !ret || octstr_parse_long(&num, v, 0, 0) < 0)
        return -1;
    *ret = static_cast<int>(num);
    return 0;
}

int config_value_hex(const octstr *v, uint32_t *ret)
{
    unsigned long num = 0;
    if (!v || !ret || octstr_parse_ulong(&num, v, 0, 16) < 0)
        return -1;
    *ret = static_cast<uint32_t>(num);
    return 0;
}

int config_value_double(const octstr *v, double *ret)
{
    double num = 0;
    if (!v || !ret || octstr_parse_double(&num, v, 0) < 0)
        return -1;
    *ret = num;
    return 0;
}

// A null array, a null path and a missing key all come back from config_find_value as null, which
// the converter turns into -1. The three getters below work the same way.
int config_get_value_bool(config_array *array, const octstr *path, int *ret)
{
    return ret ? config_value_bool(config_find_value(array, path), ret) : -1;
}

int config_get_value_int(config_array *array, const octstr *path, int *ret)
{
    return ret ? config_value_int(config_find_value(array, path), ret) : -1;
}

int config_get_value_hex(config_array *array, const octstr *path, uint32_t *ret)
{
    return ret ? config_value_hex(config_find_value(array, path), ret) : -1;
}

int config_get_value_double(config_array *array, const octstr *path, double *ret)
{
    return ret ? config_value_double(config_find_value(array, path), ret) : -1;
}

// ------------------------------------------------------------ setters

// Replaces the contents of an existing value string (callers holding it see
// the new text).
static void value_replace(octstr *dst, const octstr *src)
{
    // Setting a value to its own string, as config_find_value returns it, must stop here: the
    // truncation would empty the source before it could be copied.
    if (dst == src)
        return;
    octstr_truncate(dst, 0);
    // A null or empty source leaves the value present but empty; it does not remove the key.
    if (src && octstr_len(src) > 0)
        octstr_append(dst, src);
}

// Finds the value string under a name or adds an empty one. Either way the string belongs to the
// tree, and the caller only fills it.
static octstr *key_get_or_add(config_array *a, const char *name, int len)
{
    auto *v = static_cast<octstr *>(name_find(a->key_list, name, len));
    if (!v) {
        v = octstr_create(nullptr, 0);
        name_add(a->key_list, v, name, len);
    }
    return v;
}

// Copies the value's text, so the caller keeps its own string. Missing arrays on the path are
// created: setting "net.can.rate" in an empty tree makes net, then can, then the key rate.
int config_set_value(config_array *array, const octstr *path, const octstr *value)
{
    if (!array || !path)
        return -1;
    const char *last;
    int last_len;
    config_array *a = config_walk(array, path, true, LOG_LEVEL_DEBUG, &last, &last_len);
    if (!a)
        return -1;
    value_replace(key_get_or_add(a, last, last_len), value);
    return 0;
}

int config_set_value_int(config_array *array, const octstr *path, int val)
{
    // The longest int, -2147483648, takes 11 characters and the terminator, so 16 bytes are
    // enough.
    char buf[16];
    int n = snprintf(buf, sizeof buf, "%d", val);
    octstr *v = octstr_create(buf, n);
    int ret = config_set_value(array, path, v);
    octstr_destroy(v);
    return ret;
}

int config_set_value_double(config_array *array, const octstr *path, double val)
{
    char buf[512];
    // Six decimals are kept, so 0.1234567 is stored as 0.123457 and 0.0000001 as 0.000000. The
    // largest double prints over 300 digits before the point, hence the large buffer.
    int n = snprintf(buf, sizeof buf, "%lf", val);
    if (n < 0 || n >= static_cast<int>(sizeof buf))
        return -1;
    octstr *v = octstr_create(buf, n);
    int ret = config_set_value(array, path, v);
    octstr_destroy(v);
    return ret;
}

// ------------------------------------------------------------ iterators

struct config_iter_ctx {
    config_iter_func func;
    void *arg;
};

static int config_iter_one(const void *key, unsigned int key_len, void *data, void *arg)
{
    auto *c = static_cast<config_iter_ctx *>(arg);
    // The name is a temporary copy, destroyed as soon as the callback returns; a callback that
    // wants to keep it has to duplicate it.
    octstr *name = octstr_create(static_cast<const char *>(key), static_cast<long>(key_len));
    int r = c->func(name, data, c->arg);
    octstr_destroy(name);
    return r;
}

// Visits the values directly in this array, not those in child arrays; data is the value's octstr,
// still owned by the tree. The result is 0 whatever the callback returned.
int config_get_value_iter(config_array *array, config_iter_func func, void *arg)
{
    if (!array || !func)
        return -1;
    config_iter_ctx c{func, arg};
    hashlist_iter2(array->key_list, config_iter_one, &c);
    return 0;
}

// Same as config_get_value_iter for the direct child arrays; data is then a config_array.
int config_get_array_iter(config_array *array, config_iter_func func, void *arg)
{
    if (!array || !func)
        return -1;
    config_iter_ctx c{func, arg};
    hashlist_iter2(array->array_list, config_iter_one, &c);
    return 0;
}

// ------------------------------------------------------------ merge, copy

static int merge_array_one(const void *key, unsigned int key_len, void *data, void *arg)
{
    auto *to = static_cast<config_array *>(arg);
    // The name is looked up as a path from to, as any key is.
    octstr *name = octstr_create(static_cast<const char *>(key), static_cast<long>(key_len));
    config_array *dst = nullptr;
    {
        const char *last;
        int last_len;
        config_array *parent = config_walk(to, name, false, LOG_LEVEL_DEBUG, &last, &last_len);
        if (parent)
            dst = static_cast<config_array *>(name_find(parent->array_list, last, last_len));
    }
    if (!dst) {
        // A missing target starts empty and is filled by the merge below, so the two trees never
        // share an array or a string.
        dst = config_array_new();
        name_add(to->array_list, dst, static_cast<const char *>(key), static_cast<int>(key_len));
    }
    octstr_destroy(name);
    config_array_merge(static_cast<config_array *>(data), dst);
    return 0;
}

// Overwrites the value of the same name or adds it. The name is used whole here, not split at
// dots.
static int merge_key_one(const void *key, unsigned int key_len, void *data, void *arg)
{
    auto *to = static_cast<config_array *>(arg);
    value_replace(key_get_or_add(to, static_cast<const char *>(key), static_cast<int>(key_len)),
                  static_cast<octstr *>(data));
    return 0;
}

// Values in from win, and what only to holds stays: merging x=1, y=2 into y=3, z=4 gives x=1, y=2,
// z=4. Child arrays merge by the same rule, level by level, and from is left unchanged.
int config_array_merge(config_array *from, config_array *to)
{
    if (!from || !to)
        return -1;
    if (from == to)
        return 0;
    hashlist_iter2(from->array_list, merge_array_one, to);
    hashlist_iter2(from->key_list, merge_key_one, to);
    return 0;
}

// Copies a child array with everything below it. No lookup is needed, because the target list
// belongs to a copy that started empty.
static int dup_array_one(const void *key, unsigned int key_len, void *data, void *arg)
{
    auto *to = static_cast<config_array *>(arg);
    name_add(to->array_list, config_array_duplicate(static_cast<config_array *>(data)),
             static_cast<const char *>(key), static_cast<int>(key_len));
    return 0;
}

static int dup_key_one(const void *key, unsigned int key_len, void *data, void *arg)
{
    auto *to = static_cast<config_array *>(arg);
    name_add(to->key_list, octstr_duplicate(static_cast<octstr *>(data)),
             static_cast<const char *>(key), static_cast<int>(key_len));
    return 0;
}

// A deep copy with its own arrays and strings, which the caller destroys separately from the
// source.
config_array *config_array_duplicate(config_array *array)
{
    if (!array)
        return nullptr;
    config_array *copy = config_array_new();
    hashlist_iter2(array->array_list, dup_array_one, copy);
    hashlist_iter2(array->key_list, dup_key_one, copy);
    return copy;
}

// ------------------------------------------------------------ file

static const xml_proc *config_xml_array(xmlNodePtr node, void *data, void **child_data);
// Declared ahead because the tables name the handlers while the handlers return the tables. A
// handler returns the table for its node's children, or null to leave them out, and sets through
// child_data what their handlers receive as data.
static const xml_proc *config_xml_key(xmlNodePtr node, void *data, void **child_data);
static const xml_proc *config_xml_root(xmlNodePtr node, void *data, void **child_data);

static const xml_proc config_xml_top_procs[] = {
    {"config", config_xml_root},
    {nullptr, nullptr},
};

static const xml_proc config_xml_procs[] = {
    {"array", config_xml_array},
    {"key", config_xml_key},
    {nullptr, nullptr},
};

// Keeps the first value given, so a string already made is not overwritten and leaked.
static void config_xml_name(void *data, const char *value)
{
    auto **name = static_cast<octstr **>(data);
    if (!*name)
        *name = octstr_str_create(value);
}

static const xml_attribute_proc config_xml_attrs[] = {
    {"name", config_xml_name},
    {nullptr, nullptr},
};

// An empty name counts as a missing one. The caller destroys the string that is returned.
static octstr *config_xml_get_name(xmlNodePtr node)
{
    octstr *name = nullptr;
    xml_process_attribute(node, config_xml_attrs, &name);
    if (name && octstr_len(name) == 0) {
        octstr_destroy(name);
        name = nullptr;
    }
    return name;
}

static const xml_proc *config_xml_root(xmlNodePtr, void *data, void **child_data)
{
    *child_data = data;
    return config_xml_procs;
}

static const xml_proc *config_xml_array(xmlNodePtr node, void *data, void **child_data)
{
    auto *parent = static_cast<config_array *>(data);
    octstr *name = config_xml_get_name(node);
    // Without a name the node is skipped along with everything inside it, since no table is
    // returned for its children.
    if (!name) {
        log_error("not specify config array name.");
        return nullptr;
    }
    config_array *a = config_array_new();
    // The array is linked into its parent before its children are read, so the tree owns it from
    // the start. The list gets the name by its bytes and length, and the name string is destroyed
    // right after.
    name_add(parent->array_list, a, octstr_get_cstr(name), octstr_len(name));
    octstr_destroy(name);
    *child_data = a;
    return config_xml_procs;
}

static const xml_proc *config_xml_key(xmlNodePtr node, void *data, void **)
{
    auto *parent = static_cast<config_array *>(data);
    octstr *name = config_xml_get_name(node);
    if (!name) {
        log_error("not specify config key name.");
        return nullptr;
    }
    // The text string is handed to the tree, which frees it in config_array_destroy.
    name_add(parent->key_list, xml_node_text(node), octstr_get_cstr(name), octstr_len(name));
    octstr_destroy(name);
    return nullptr;
}

// What reading a document into a tree would hold of the pool, class by
// class: the same walk as the reading (the same tables' choice of elements),
// each record counted where the reading makes it.
static const xml_proc *config_cost_array(xmlNodePtr node, void *data, void **child_data);
static const xml_proc *config_cost_key(xmlNodePtr node, void *data, void **child_data);

static const xml_proc config_cost_procs[] = {
    {"array", config_cost_array},
    {"key", config_cost_key},
    {nullptr, nullptr},
};

static const xml_proc *config_cost_root(xmlNodePtr, void *data, void **child_data)
{
    *child_data = data;
    return config_cost_procs;
}

static const xml_proc config_cost_top_procs[] = {
    {"config", config_cost_root},
    {nullptr, nullptr},
};

// A new config_array: its record and its two lists.
static void config_array_tally(sysbuf_tally *t)
{
    sysbuf_tally_add(t, sizeof(config_array));
    sysbuf_tally_add(t, sizeof(hashlist));
    sysbuf_tally_add(t, sizeof(hashlist));
}

// Mirrors config_xml_array: a list entry for the name plus a new array. The tally itself is passed
// down, since children add to the same counts and need no parent.
static const xml_proc *config_cost_array(xmlNodePtr node, void *data, void **child_data)
{
    auto *t = static_cast<sysbuf_tally *>(data);
    long name = xml_attribute_text_len(node, "name");
    // A missing or empty name stops here just as it does when reading, so a skipped subtree costs
    // nothing.
    if (name <= 0)
        return nullptr;
    hashlist_entry_tally(t, static_cast<int>(name));
    config_array_tally(t);
    *child_data = t;
    return config_cost_procs;
}

// Mirrors config_xml_key with a list entry and the text string. The name string used while reading
// is left out, as it is freed at once and is not part of the tree.
static const xml_proc *config_cost_key(xmlNodePtr node, void *data, void **)
{
    auto *t = static_cast<sysbuf_tally *>(data);
    long name = xml_attribute_text_len(node, "name");
    if (name <= 0)
        return nullptr;
    hashlist_entry_tally(t, static_cast<int>(name));
    octstr_tally(t, xml_node_text_len(node));
    return nullptr;
}

config_array *config_array_create_bounded(const char *file, const xml_bound *bound)
{
    if (!file)
        return nullptr;
    xml_context *ctx = xml_parser_create_bounded(file, bound);
    if (!ctx) {
        log_error("Create xml parser failed");
        return nullptr;
    }
    // The count runs before any part of the tree is allocated, and a class_bytes of 0 turns it
    // off. The root array is added by hand because the walk only meets the arrays inside it.
    if (bound && bound->class_bytes) {
        sysbuf_tally t{};
        config_array_tally(&t);
        xml_parser_process(ctx, config_cost_top_procs, &t);
        for (int i = 0; i < SYSBUF_LARGE; i++) {
            // The limit applies to each buffer class separately, not to their sum, and a class
            // exactly at the limit passes. Class i stands for buffers of 4 << i bytes, so class 5
            // is the 128-byte one.
            if (t.bytes[i] <= bound->class_bytes)
                continue;
            log_error("xml file [%s] refused: its tree holds %llu bytes of the pool's %u-byte "
                      "buffers, more than %llu",
                      file, static_cast<unsigned long long>(t.bytes[i]), 4u << i,
                      static_cast<unsigned long long>(bound->class_bytes));
            xml_parser_destroy(ctx);
            log_error("Create xml parser failed");
            return nullptr;
        }
    }
    config_array *a = config_array_new();
    // Second pass over the same parsed document, this time building. The tree holds its own
    // strings, so the parser can be destroyed before the tree is returned.
    xml_parser_process(ctx, config_xml_top_procs, a);
    xml_parser_destroy(ctx);
    return a;
}

config_array *config_array_create(const char *file)
{
    return config_array_create_bounded(file, nullptr);
}

static int save_array_one(const void *key, unsigned int key_len, void *data, void *arg);
static int save_key_one(const void *key, unsigned int key_len, void *data, void *arg);

// Writes one level, child arrays before values. save_array_one calls back here with its new node
// as parent, which is how the nesting of the tree becomes the nesting of the elements.
static void save_level(xmlNodePtr parent, config_array *a)
{
    hashlist_iter2(a->array_list, save_array_one, parent);
    hashlist_iter2(a->key_list, save_key_one, parent);
}

static void save_set_name(xmlNodePtr node, const void *key, unsigned int key_len)
{
    // The list key is bytes with a length, while libxml2 wants a terminated string. xmlNewProp
    // copies the text, so the temporary can go straight away.
    octstr *name = octstr_create(static_cast<const char *>(key), static_cast<long>(key_len));
    xmlNewProp(node, reinterpret_cast<const xmlChar *>("name"),
               reinterpret_cast<const xmlChar *>(octstr_get_cstr(name)));
    octstr_destroy(name);
}

static int save_array_one(const void *key, unsigned int key_len, void *data, void *arg)
{
    auto *parent = static_cast<xmlNodePtr>(arg);
    xmlNodePtr node = xmlNewChild(parent, nullptr, reinterpret_cast<const xmlChar *>("array"),
                                  nullptr);
    if (!node)
        return 1;
    save_set_name(node, key, key_len);
    save_level(node, static_cast<config_array *>(data));
    return 0;
}

static int save_key_one(const void *key, unsigned int key_len, void *data, void *arg)
{
    auto *parent = static_cast<xmlNodePtr>(arg);
    // Text, not markup: "&" and "<" in a value come back as they went in.
    xmlNodePtr node = xmlNewTextChild(
        parent, nullptr, reinterpret_cast<const xmlChar *>("key"),
        reinterpret_cast<const xmlChar *>(octstr_get_cstr(static_cast<octstr *>(data))));
    if (!node)
        return 1;
    save_set_name(node, key, key_len);
    return 0;
}

// The document of a tree, for writing.
static xml_context *config_doc(config_array *array)
{
    // The root is called "config" because that is the only top element config_xml_top_procs reads
    // back. The caller destroys the returned context.
    xml_context *ctx = xml_writer_create("config");
    if (!ctx) {
        log_warning("create xml writer failed.\n");
        return nullptr;
    }
    save_level(xml_writer_get_root(ctx), array);
    return ctx;
}

octstr *config_to_xml(config_array *array)
{
    xml_context *ctx = array ? config_doc(array) : nullptr;
    if (!ctx)
        return nullptr;
    // The dumped text is a string of its own that the caller destroys; the document is no longer
    // needed once it exists.
    octstr *doc = xml_writer_dump(ctx);
    xml_writer_destroy(ctx);
    return doc;
}

// Tells whether a text is well-formed UTF-8 made up of characters XML 1.0 allows. Null gives 0 and
// an empty text 1. A zero byte is refused, as are control characters other than tab, line feed and
// carriage return.
int config_text_storable(const octstr *text)
{
    if (!text)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(octstr_get_cstr(text));
    long n = octstr_len(text);
    for (long i = 0; i < n;) {
        unsigned char c = p[i];
        uint32_t cp;
        int len;
        // The first byte gives the length and the top bits. C0 and C1 are left out because they
        // could only start over-long forms of ASCII, and F5 upwards because it lies past Unicode.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            return 0;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes would be
        // read.
        if (i + len > n)
            return 0;
        for (int k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return 0;
            // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
            // sign.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // No over-long forms, surrogates or code points past Unicode.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return 0;
        // The gap between 0xD7FF and 0xE000 is what keeps surrogates out: ED A0 80 decodes to
        // 0xD800 and fails here. 0xFFFE and 0xFFFF fail as well.
        bool xml_char = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                        (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!xml_char)
            return 0;
        i += len;
    }
    return 1;
}

int config_save_file(config_array *array, const char *file)
{
    if (!array || !file)
        return -1;
    xml_context *ctx = config_doc(array);
    if (!ctx)
        return -1;
    int ret = xml_writer_save_file(ctx, file);
    // Destroyed before the result is looked at, so a failed save frees the document too.
    xml_writer_destroy(ctx);
    if (ret != 0) {
        log_warning("Save config file failed.");
        return -1;
    }
    return 0;
}
