#include "base/xmlconfig.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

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

namespace {

// Each piece of an element's text in document order (text, CDATA, and a
// user-defined entity reference as "&name;"), handed to f(bytes, length).
// The reference node's children are the entity's shared content and are
// never visited, so nothing is ever expanded.
template <typename F>
void xml_text_pieces(xmlNodePtr node, F &f)
{
    for (; node; node = node->next) {
        switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (node->content)
                f(reinterpret_cast<const char *>(node->content),
                  strlen(reinterpret_cast<const char *>(node->content)));
            break;
        case XML_ENTITY_REF_NODE:
            f("&", 1);
            f(reinterpret_cast<const char *>(node->name),
              strlen(reinterpret_cast<const char *>(node->name)));
            f(";", 1);
            break;
        case XML_ELEMENT_NODE:
            xml_text_pieces(node->children, f);
            break;
        default:
            break;
        }
    }
}

long xml_pieces_len(xmlNodePtr first)
{
    long len = 0;
    auto add = [&len](const char *, size_t n) { len += static_cast<long>(n); };
    xml_text_pieces(first, add);
    return len;
}

// The pieces in one byte string, made at its full length at once: a text
// of many small pieces would otherwise be copied again for each one.
octstr *xml_pieces_text(xmlNodePtr first)
{
    long len = xml_pieces_len(first);
    if (len >= INT_MAX)
        return octstr_create(nullptr, 0);
    octstr *out = octstr_create(nullptr, static_cast<int>(len));
    if (!out || len == 0)
        return out;
    long at = 0;
    auto put = [out, &at](const char *p, size_t n) {
        memcpy(out->data + at, p, n);
        at += static_cast<long>(n);
    };
    xml_text_pieces(first, put);
    return out;
}

// The document against the bound; null when within it, else why not (in
// why). The walk stops at the first limit passed.
const char *xml_bound_check(xmlDocPtr doc, const xml_bound *b, char *why, size_t n)
{
    long nodes = 0, elements = 0, attributes = 0, text = 0;
    long depth = 0;  // of the node's parent elements
    auto over = [why, n](const char *what, long max) {
        snprintf(why, n, "more than %ld %s", max, what);
        return why;
    };
    auto add_text = [&text](const char *, size_t len) { text += static_cast<long>(len); };
    xmlNodePtr node = doc->children;
    while (node) {
        nodes++;
        if (node->type == XML_ELEMENT_NODE) {
            elements++;
            if (b->depth && depth + 1 > b->depth)
                return over("levels of elements", b->depth);
            for (xmlAttrPtr a = node->properties; a; a = a->next) {
                attributes++;
                xml_text_pieces(a->children, add_text);
            }
        } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
                   node->content) {
            text += static_cast<long>(strlen(reinterpret_cast<const char *>(node->content)));
        } else if (node->type == XML_ENTITY_REF_NODE) {
            // counted as the "&name;" it is kept as
            text += static_cast<long>(strlen(reinterpret_cast<const char *>(node->name))) + 2;
        }
        if (b->nodes && nodes > b->nodes)
            return over("nodes", b->nodes);
        if (b->elements && elements > b->elements)
            return over("elements", b->elements);
        if (b->attributes && attributes > b->attributes)
            return over("attributes", b->attributes);
        if (b->text && text > b->text)
            return over("bytes of text", b->text);
        // Into an element's children only: an entity reference's are the
        // entity's content, the DTD's its declarations.
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            depth++;
            continue;
        }
        while (!node->next) {
            node = node->parent;
            if (--depth < 0 || !node)
                return nullptr;
        }
        node = node->next;
    }
    return nullptr;
}

xmlDocPtr xml_read_memory(const char *data, long len, const char *name)
{
    if (len > INT_MAX)
        return nullptr;
    return xmlReadMemory(data, static_cast<int>(len), name, nullptr, xml_parse_options);
}

// The document parsed and checked; null when it does not parse or passes
// the bound (the reason in why, empty for a parse failure).
xmlDocPtr xml_read_bounded(const char *data, long len, const char *name, const xml_bound *b,
                           char *why, size_t n)
{
    why[0] = '\0';
    if (b && b->bytes && len > b->bytes) {
        snprintf(why, n, "%ld bytes, more than %ld", len, b->bytes);
        return nullptr;
    }
    xmlInitParser();
    xml_quiet quiet;
    xmlDocPtr doc = xml_read_memory(data, len, name);
    if (doc && b && xml_bound_check(doc, b, why, n)) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// A regular file of at most max bytes (0: any size), read whole; false with
// the reason in why otherwise.
bool xml_read_file(const char *file, long max, std::string *out, char *why, size_t n)
{
    // O_NONBLOCK: a FIFO in its place never holds the reader
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(why, n, "%s", fd < 0 ? strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (max && st.st_size > max) {
        snprintf(why, n, "%lld bytes, more than %ld", static_cast<long long>(st.st_size), max);
        close(fd);
        return false;
    }
    // to its end, which a file that grew since may put past the limit
    out->clear();
    char buf[16384];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            snprintf(why, n, "%s", strerror(errno));
            close(fd);
            return false;
        }
        if (r == 0)
            break;
        out->append(buf, static_cast<size_t>(r));
        if (max && static_cast<long>(out->size()) > max) {
            snprintf(why, n, "more than %ld bytes", max);
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

}  // namespace

xml_context *xml_parser_create_bounded(const char *file, const xml_bound *bound)
{
    if (!file)
        return nullptr;
    if (!bound)
        return xml_parser_create(file);
    char why[128];
    std::string data;
    xmlDocPtr doc = nullptr;
    if (xml_read_file(file, bound->bytes, &data, why, sizeof why))
        doc = xml_read_bounded(data.data(), static_cast<long>(data.size()), file, bound, why,
                               sizeof why);
    if (!doc) {
        if (why[0])
            log_error("xml file [%s] refused: %s", file, why);
        log_error("can not parse xml file [%s]", file);
        return nullptr;
    }
    return xml_context_new(doc);
}

xml_context *xml_parser_os_create(const octstr *os, const xml_bound *bound)
{
    if (!os)
        return nullptr;
    char why[128];
    xmlDocPtr doc = xml_read_bounded(octstr_get_cstr(os), octstr_len(os), "noname.xml", bound,
                                     why, sizeof why);
    if (!doc) {
        if (why[0])
            log_error("xml refused: %s", why);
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

octstr *xml_node_text(xmlNodePtr node)
{
    if (!node)
        return nullptr;
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE)
        return octstr_str_create(reinterpret_cast<const char *>(node->content));
    return xml_pieces_text(node->children);
}

long xml_node_text_len(xmlNodePtr node)
{
    if (!node)
        return 0;
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE)
        return node->content ? static_cast<long>(strlen(reinterpret_cast<const char *>(node->content)))
                             : 0;
    return xml_pieces_len(node->children);
}

// A real attribute of the element (xmlHasProp also answers with DTD
// defaults); null when none.
static xmlAttrPtr xml_real_attribute(xmlNodePtr node, const char *name)
{
    if (!node || node->type != XML_ELEMENT_NODE || !name)
        return nullptr;
    xmlAttrPtr attr = xmlHasProp(node, reinterpret_cast<const xmlChar *>(name));
    return attr && attr->type == XML_ATTRIBUTE_NODE ? attr : nullptr;
}

long xml_attribute_text_len(xmlNodePtr node, const char *attr)
{
    xmlAttrPtr a = xml_real_attribute(node, attr);
    return a ? xml_pieces_len(a->children) : -1;
}

void xml_process_attribute(xmlNodePtr node, const xml_attribute_proc *attrs, void *data)
{
    if (!node || !attrs || node->type != XML_ELEMENT_NODE)
        return;
    for (const xml_attribute_proc *row = attrs; row->attr; row++) {
        xmlAttrPtr attr = xml_real_attribute(node, row->attr);
        if (!attr || !row->proc)
            continue;
        octstr *value = xml_pieces_text(attr->children);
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
