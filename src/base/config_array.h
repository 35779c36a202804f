#pragma once
// XML configuration trees. A file of the shared layout (root "config", nested
// "array" and "key" elements named by their "name" attribute; element names
// in any letter case, names exact) is read into nested config_array records,
// addressed by dotted paths: "a.b.c" names key (or array) c inside array b
// inside array a; empty pieces are dropped ("a..b." is "a.b").
//
// A tree has no lock of its own. The merged configuration is guarded by the
// configuration manager (config_manager.h); any other tree belongs to the
// component that read it.
#include <cstdint>

struct hashlist;
struct octstr;

struct config_array {
    hashlist *array_list;  // name -> config_array *, document order
    hashlist *key_list;    // name -> octstr * (the value), document order
};

// name: a new byte string destroyed after the call; value: borrowed (an
// octstr * for keys, a config_array * for arrays). Non-zero stops the walk.
typedef int (*config_iter_func)(octstr *name, void *value, void *arg);

// Null for a null name or a file that cannot be read or parsed. A root
// element other than "config" gives an empty tree.
config_array *config_array_create(const char *file);
// The same for a file from outside: the document kept within the bound
// (xml_parser_create_bounded), and its tree within bound->class_bytes in
// every pooled size class, counted before a record of it is made; refused
// with "xml file [%s] refused: ..." and "Create xml parser failed"
// otherwise. A null bound bounds nothing.
struct xml_bound;
config_array *config_array_create_bounded(const char *file, const xml_bound *bound);
// An empty tree (no arrays, no keys).
config_array *config_array_new();
void config_array_destroy(config_array *array);
// Removes the nested array named by path from its parent and frees it.
void config_array_destroy_by_key(config_array *array, const octstr *path);
// A deep copy of the tree; null for null.
config_array *config_array_duplicate(config_array *array);

// Borrowed from the tree; null when missing.
config_array *config_get_config_array(config_array *array, const octstr *path);
// A new copy of the value; null when the key or an array on the path is missing.
octstr *config_get_value(config_array *array, const octstr *path);
// The value itself, borrowed from the tree (valid while the tree is, and
// changed in place by a later set); null when missing.
octstr *config_find_value(config_array *array, const octstr *path);

// Typed getters write *ret only on success; -1 when the key is missing or
// ret is null.
// 1 for "true" or "yes" in any letter case, else 0 (written to *ret too).
int config_get_value_bool(config_array *array, const octstr *path, int *ret);
// Signed 32-bit number with the C prefixes ("0x" hex, leading "0" octal);
// -1 also when no number can be read or it does not fit; trailing text ignored.
int config_get_value_int(config_array *array, const octstr *path, int *ret);
// Unsigned 32-bit hexadecimal number ("0x" accepted).
int config_get_value_hex(config_array *array, const octstr *path, uint32_t *ret);
int config_get_value_double(config_array *array, const octstr *path, double *ret);
// The same readings of a value itself (null value: -1).
int config_value_bool(const octstr *value, int *ret);
int config_value_int(const octstr *value, int *ret);
int config_value_hex(const octstr *value, uint32_t *ret);
int config_value_double(const octstr *value, double *ret);

// Creates every missing array on the path and the key; a null value gives an
// empty value. 0, or -1 for a null array or path.
int config_set_value(config_array *array, const octstr *path, const octstr *value);
int config_set_value_int(config_array *array, const octstr *path, int val);       // "%d"
int config_set_value_double(config_array *array, const octstr *path, double val); // "%lf"

// Walk the keys (or the nested arrays) of the array itself, in order.
int config_get_value_iter(config_array *array, config_iter_func func, void *arg);
int config_get_array_iter(config_array *array, config_iter_func func, void *arg);

// Copies from into to: arrays merged recursively, keys of from replace those
// of to (later merges win); from is not changed. 0, -1 for null arguments.
int config_array_merge(config_array *from, config_array *to);

// Writes the tree (arrays before keys at every level, values as escaped
// text, UTF-8, indented). The file is replaced atomically and created 0600.
// 0, or -1 on failure.
int config_save_file(config_array *array, const char *file);
// The document config_save_file writes, in a new byte string; null on failure.
octstr *config_to_xml(config_array *array);
// 1 when the text can stand in a configuration file and read back the same
// (UTF-8 of XML characters only: no NUL, no other control byte than tab,
// line feed and carriage return, no bytes of another character set), else 0.
int config_text_storable(const octstr *text);
