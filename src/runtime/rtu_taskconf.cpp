// The task configuration: one "module" element per instance, created in the
// loop it names; its children are walked with the instance's own table.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/config_manager.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/xmlconfig.h"
#include "runtime/rtu_loop.h"
#include "runtime/rtu_module.h"

namespace {

// Passed through the whole walk as data; the count only numbers the log lines.
struct taskconf_walk {
    int procs_loaded;
};

// dst must have room for RTU_NAME_MAX + 1 bytes. A null value becomes an empty string, which
// module_element treats as a missing attribute.
void cut_copy(char *dst, const char *value)
{
    // Attribute texts are cut to RTU_NAME_MAX characters.
    snprintf(dst, RTU_NAME_MAX + 1, "%s", value ? value : "");
}

void attr_type(void *data, const char *value)
{
    cut_copy(static_cast<rtu_modconf *>(data)->type, value);
}

void attr_name(void *data, const char *value)
{
    cut_copy(static_cast<rtu_modconf *>(data)->name, value);
}

void attr_loop(void *data, const char *value)
{
    cut_copy(static_cast<rtu_modconf *>(data)->loop, value);
}

// Text that does not start with a number counts as 0: "1" sets the flag, "yes" does not.
void attr_required(void *data, const char *value)
{
    static_cast<rtu_modconf *>(data)->required = static_cast<int>(strtol(value, nullptr, 10));
}

void attr_active(void *data, const char *value)
{
    static_cast<rtu_modconf *>(data)->active = static_cast<int>(strtol(value, nullptr, 10));
}

const xml_attribute_proc module_attrs[] = {
    {"type", attr_type},
    {"name", attr_name},
    {"loop", attr_loop},
    {"required", attr_required},
    {"active", attr_active},
    {nullptr, nullptr},
};

// Creates the instance for one element and returns the table for its children, with child_data as
// the object that table works on. A skipped or failed element returns no table.
const xml_proc *module_element(xmlNodePtr node, void *data, void **child_data)
{
    taskconf_walk *walk = static_cast<taskconf_walk *>(data);
    rtu_modconf conf;
    // Attributes the element lacks keep these zeros, so the checks below see empty texts and
    // cleared flags.
    memset(&conf, 0, sizeof(conf));
    xml_process_attribute(node, module_attrs, &conf);

    // Either flag is enough: required 0 with active 1 is created. With both 0 or absent the
    // element is skipped silently, before its type and loop are checked.
    if (conf.required == 0 && conf.active == 0)
        return nullptr;
    if (!conf.type[0]) {
        log_error("module type must present!");
        return nullptr;
    }
    if (!conf.loop[0]) {
        log_error("Loop name must be specified!");
        return nullptr;
    }
    // The name defaults to the type. Both arrays have the same size, so the whole array is copied,
    // terminator included.
    if (!conf.name[0])
        memcpy(conf.name, conf.type, sizeof(conf.name));

    rtu_module *m = rtu_module_create(conf.type, conf.name, conf.loop);
    if (!m) {
        log_error("Load Module %s fail!", conf.name);
        return nullptr;
    }
    if (m->proc) {
        walk->procs_loaded++;
        log_debug("#%d OLD PROC [%s@%s] LOADED IN LOOP %s!", walk->procs_loaded, conf.name,
                  conf.type, conf.loop);
    }
    *child_data = m->proc ? static_cast<void *>(m->proc) : static_cast<void *>(m);
    // The table's handlers receive child_data as an untyped pointer, so it was set above to the
    // kind they expect: the proc for a proc, otherwise the module.
    return rtu_module_get_xml_procs(m);
}

const xml_proc task_children[] = {
    {"module", module_element},
    {nullptr, nullptr},
};

// Hands the walk down unchanged, so that module_element receives it as its data.
const xml_proc *task_element(xmlNodePtr, void *data, void **child_data)
{
    *child_data = data;
    return task_children;
}

const xml_proc task_root[] = {
    {"task", task_element},
    {nullptr, nullptr},
};

}  // namespace

void rtu_load_modconf()
{
    octstr *value = config_manager_get_value(octstr_imm("taskloader.task_config"));
    if (!value) {
        log_info("can not get config value [taskloader.task_config].");
        return;
    }
    // The two parts are joined as they are: "conf/" and "task.xml" give "conf/task.xml". The text
    // is copied here because value is destroyed next.
    std::string path = std::string(confpath) + octstr_get_cstr(value);
    octstr_destroy(value);

    xml_context *ctx = xml_parser_create(path.c_str());
    if (!ctx) {
        log_info("can not parse taskloader task config file [%s]\n", path.c_str());
        return;
    }
    taskconf_walk walk = {0};
    xml_parser_process(ctx, task_root, &walk);
    xml_parser_destroy(ctx);
}
