#include "base/xmlconfig.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "base/utils.h"

// No XML_PARSE_NOENT (entities stay references), no DTD loading or
// attribute defaults from it, and never the network. libxml2 prints nothing
// of its own: a hostile document would flood standard error, and the
// failure gets our own log line.
static const int xml_parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// While it lives, every libxml2 error of this thread (those that come past
// the parser's options too: a schema's own reading, validation) is counted
// here instead of printed; the first one's text is kept.
struct xml_quiet {
    xmlStructuredErrorFunc old_fn;
    void *old_ctx;
    int count = 0;
    char first[256] = "";
    xml_quiet() : old_fn(xmlStructuredError), old_ctx(xmlStructuredErrorContext)
    {
        xmlSetStructuredErrorFunc(this, on_error);
    }
    ~xml_quiet() { xmlSetStructuredErrorFunc(old_ctx, old_fn); }
    xml_quiet(const xml_quiet &) = delete;
    xml_quiet &operator=(const xml_quiet &) = delete;
    static void on_error(void *data, xmlErrorPtr err)
    {
        auto *q = static_cast<xml_quiet *>(data);
        if (q->count++ == 0 && err && err->message) {
            snprintf(q->first, sizeof q->first, "%s", err->message);
            size_t n = strlen(q->first);
            if (n && q->first[n - 1] == '\n')
                q->first[n - 1] = '\0';
        }
    }
};

static xml_context *xml_context_new(xmlDocPtr doc)
{
    auto *ctx = static_cast<xml_context *>(sysbuf_getz(sizeof(xml_context)));
    if (!ctx) {
        log_error("Out of memory!");
        xmlFreeDoc(doc);
        return nullptr;
    }
    ctx->doc = doc;
    ctx->root = xmlDocGetRootElement(doc);
    return ctx;
}

xml_context *xml_parser_create(const char *file)
{
    if (!file)
        return nullptr;
    xmlInitParser();
    xml_quiet quiet;
    xmlDocPtr doc = xmlReadFile(file, nullptr, xml_parse_options);
    if (!doc) {
        log_error("can not parse xml file [%s]", file);
        return nullptr;
    }
    return xml_context_new(doc);
}

xml_context *xml_parser_os_create(const octstr *os)
{
    if (!os)
        return nullptr;
    xmlInitParser();
    xml_quiet quiet;
    xmlDocPtr doc = xmlReadMemory(octstr_get_cstr(os), octstr_len(os), "noname.xml", nullptr,
                                  xml_parse_options);
    if (!doc) {
        log_error("can not parse xml");
        return nullptr;
    }
    return xml_context_new(doc);
}

void xml_parser_destroy(xml_context *ctx)
{
    if (!ctx)
        return;
    if (ctx->doc)
        xmlFreeDoc(ctx->doc);
    sysbuf_put(ctx);
}

void xml_writer_destroy(xml_context *ctx)
{
    xml_parser_destroy(ctx);
}

int xml_parser_process(xml_context *ctx, const xml_proc *procs, void *data)
{
    if (!ctx || !ctx->doc || !ctx->root) {
        log_error("Invalide Argument!");
        return -1;
    }
    xml_process_doc(ctx->root, procs, data);
    return 0;
}

static const xml_proc *xml_find_row(const xml_proc *procs, const xmlChar *name)
{
    const xml_proc *row = procs;
    for (; row->name; row++)
        if (strcasecmp(row->name, reinterpret_cast<const char *>(name)) == 0)
            return row;
    return row;  // the closing row serves every other element
}

void xml_process_doc(xmlNodePtr node, const xml_proc *procs, void *data)
{
    if (!procs)
        return;
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        const xml_proc *row = xml_find_row(procs, node->name);
        if (!row->proc)
            continue;
        void *child_data = nullptr;
        const xml_proc *children = row->proc(node, data, &child_data);
        if (children)
            xml_process_doc(node->children, children, child_data);
    }
}

// Text and CDATA pieces in document order; a user-defined entity reference
// is kept as written. The reference node's children are the entity's shared
// content and are never visited, so nothing is ever expanded.
static void xml_collect_text(xmlNodePtr node, octstr *out)
{
    for (; node; node = node->next) {
        switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (node->content)
                octstr_append_string(out, reinterpret_cast<const char *>(node->content));
            break;
        case XML_ENTITY_REF_NODE:
            octstr_append_char(out, '&');
            octstr_append_string(out, reinterpret_cast<const char *>(node->name));
            octstr_append_char(out, ';');
            break;
        case XML_ELEMENT_NODE:
            xml_collect_text(node->children, out);
            break;
        default:
            break;
        }
    }
}

octstr *xml_node_text(xmlNodePtr node)
{
    if (!node)
        return nullptr;
    octstr *out = octstr_create(nullptr, 0);
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
        if (node->content)
            octstr_append_string(out, reinterpret_cast<const char *>(node->content));
    } else {
        xml_collect_text(node->children, out);
    }
    return out;
}

void xml_process_attribute(xmlNodePtr node, const xml_attribute_proc *attrs, void *data)
{
    if (!node || !attrs || node->type != XML_ELEMENT_NODE)
        return;
    for (const xml_attribute_proc *row = attrs; row->attr; row++) {
        xmlAttrPtr attr = xmlHasProp(node, reinterpret_cast<const xmlChar *>(row->attr));
        // xmlHasProp also answers with DTD defaults; only real attributes count.
        if (!attr || attr->type != XML_ATTRIBUTE_NODE || !row->proc)
            continue;
        octstr *value = octstr_create(nullptr, 0);
        xml_collect_text(attr->children, value);
        row->proc(data, octstr_get_cstr(value));
        octstr_destroy(value);
    }
}

int xml_validate(xml_context *ctx, const char *schema_file)
{
    if (!ctx || !ctx->doc || !schema_file)
        return 0;
    xml_quiet quiet;
    xmlSchemaParserCtxtPtr pctx = xmlSchemaNewParserCtxt(schema_file);
    xmlSchemaPtr schema = nullptr;
    if (pctx) {
        schema = xmlSchemaParse(pctx);
        xmlSchemaFreeParserCtxt(pctx);
    }
    if (!schema) {
        log_warning("failed to parse schema_file[%s].", schema_file);
        return 0;
    }
    xmlSchemaValidCtxtPtr vctx = xmlSchemaNewValidCtxt(schema);
    if (!vctx) {
        log_warning("failed to get xml validate context.");
        xmlSchemaFree(schema);
        return 0;
    }
    int ret = xmlSchemaValidateDoc(vctx, ctx->doc);
    xmlSchemaFreeValidCtxt(vctx);
    xmlSchemaFree(schema);
    // one line for the lot: a hostile document has an error per element
    if (ret != 0 && quiet.count > 0)
        log_warning("xml validate: %d error(s), first: %s", quiet.count, quiet.first);
    return ret;
}

xml_context *xml_writer_create(const char *root_name)
{
    if (!root_name)
        return nullptr;
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
    if (!doc)
        return nullptr;
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar *>(root_name),
                                    nullptr);
    if (!root) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, root);
    return xml_context_new(doc);
}

xmlNodePtr xml_writer_get_root(xml_context *ctx)
{
    return ctx ? ctx->root : nullptr;
}

octstr *xml_writer_dump(xml_context *ctx)
{
    if (!ctx || !ctx->doc)
        return nullptr;
    xmlChar *mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(ctx->doc, &mem, &size, "UTF-8", 1);
    if (!mem || size <= 0) {
        if (mem)
            xmlFree(mem);
        return nullptr;
    }
    octstr *doc = octstr_create(reinterpret_cast<const char *>(mem), size);
    xmlFree(mem);
    return doc;
}

int xml_writer_save_file(xml_context *ctx, const char *file)
{
    if (!ctx || !ctx->doc || !file)
        return -1;
    octstr *doc = xml_writer_dump(ctx);
    if (!doc)
        return -1;
    // A document that would not read back (a value with bytes XML cannot
    // carry) is not written: the old file stays as it was.
    xml_quiet quiet;
    xmlDocPtr check = xmlReadMemory(octstr_get_cstr(doc), static_cast<int>(octstr_len(doc)),
                                    "noname.xml", nullptr, xml_parse_options);
    if (!check) {
        octstr_destroy(doc);
        return -1;
    }
    xmlFreeDoc(check);
    int ret = file_write_atomic(file, octstr_get_cstr(doc), static_cast<size_t>(octstr_len(doc)),
                                0600);
    octstr_destroy(doc);
    return ret == 0 ? 0 : -1;
}
