// XML configuration documents (every configuration file, and the settings
// the platform and update packages bring): parsed into a tree, walked,
// copied, merged, changed at a key from the input, saved and read back; and
// read under a bound small enough to refuse some, from the file and from
// memory. Pieces: the document, a dotted key, a value.
#include <cstdlib>

#include "base/config_array.h"
#include "base/octstr.h"
#include "base/xmlconfig.h"
#include "fuzz_support.h"

namespace {

int walk(octstr *name, void *value, void *arg);

int walk_array(config_array *a, int depth)
{
    config_get_value_iter(a, walk, nullptr);
    if (depth < 16)
        config_get_array_iter(a, [](octstr *, void *v, void *d) {
            walk_array(static_cast<config_array *>(v), *static_cast<int *>(d) + 1);
            return 0;
        }, &depth);
    return 0;
}

int walk(octstr *name, void *value, void *)
{
    // every key's text as the getters read it
    octstr *v = static_cast<octstr *>(value);
    int i;
    uint32_t h;
    double d;
    config_value_bool(v, &i);
    config_value_int(v, &i);
    config_value_hex(v, &h);
    config_value_double(v, &d);
    (void)name;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    std::vector<std::string> p = fuzz::pieces(data, size, 3);
    const std::string doc = fuzz::dir() + "doc.xml", out = fuzz::dir() + "out.xml";
    fuzz::write_file(doc, p[0]);
    static const xml_bound small = {.bytes = 4096, .nodes = 256, .elements = 64,
                                    .attributes = 64, .depth = 8, .text = 2048,
                                    .class_bytes = 2048};
    config_array *bounded = config_array_create_bounded(doc.c_str(), &small);
    if (bounded)
        walk_array(bounded, 0);
    config_array_destroy(bounded);
    octstr *mem = octstr_create(p[0].data(), int(p[0].size()));
    xml_parser_destroy(xml_parser_os_create(mem, &small));
    octstr_destroy(mem);
    config_array *a = config_array_create(doc.c_str());
    if (!a)
        return 0;
    walk_array(a, 0);
    octstr *key = octstr_create(p[1].data(), int(p[1].size()));
    octstr *value = octstr_create(p[2].data(), int(p[2].size()));
    octstr_destroy(config_get_value(a, key));
    config_get_config_array(a, key);
    config_array *copy = config_array_duplicate(a);
    config_array *merged = config_array_new();
    config_array_merge(copy, merged);
    config_set_value(merged, key, value);
    if (config_save_file(merged, out.c_str()) == 0) {
        config_array *back = config_array_create(out.c_str());
        if (back)
            walk_array(back, 0);
        config_array_destroy(back);
    }
    octstr_destroy(key);
    octstr_destroy(value);
    config_array_destroy(merged);
    config_array_destroy(copy);
    config_array_destroy(a);
    return 0;
}
