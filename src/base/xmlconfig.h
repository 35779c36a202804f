#pragma once
// A thin layer over libxml2 for the XML files of the system: a parser
// context, a table-driven walker (xml_proc tables), attribute tables, XSD
// validation and a writer.
//
// Every document is parsed without substituting entities, without loading a
// DTD and without network access: these files can come from the platform, a
// tester or an update package. User-defined entity references stay
// unexpanded (a document whose entities would blow up is refused).
#include <cstdint>

#include <libxml/tree.h>

struct octstr;

// What a document from outside may hold, checked on the parsed document
// before any pool record is made for it; a document past a limit is refused
// as one that does not parse. 0 leaves a limit open. Each kind of document
// gets the bound of its largest legitimate form, with room.
struct xml_bound {
    long bytes;       // the document itself (a file is read whole, never
                      // decompressed)
    long nodes;       // every node: elements, text pieces, comments, ...
    long elements;
    long attributes;
    long depth;       // of nested elements, the root at 1
    long text;        // text, CDATA and attribute values together, in bytes
    // What a configuration tree read from it (config_array_create_bounded)
    // may hold of any one pooled size class: the pool keeps its chunks for
    // good, so one document after another could otherwise raise every class
    // to what the whole allows.
    uint64_t class_bytes;
};

struct xml_context {
    xmlDocPtr doc;
    xmlNodePtr root;
};

// One row of an element table. The parser is called as
// proc(element, data, &child_data) and returns the table for the element's
// children (null: the children are skipped); it may fill child_data, which
// starts as null and becomes the data of the walk below the element. A table
// ends with a row whose name is null; that closing row may carry a parser of
// its own, which then serves every element that no other row names.
struct xml_proc {
    const char *name;
    const xml_proc *(*proc)(xmlNodePtr node, void *data, void **child_data);
};

// One row of an attribute table; the table ends with a null attr.
struct xml_attribute_proc {
    const char *attr;
    void (*proc)(void *data, const char *value);
};

// Parsing; null on failure ("can not parse xml file [%s]").
xml_context *xml_parser_create(const char *file);
// The same for a file from outside: read whole (a regular file of at most
// bound->bytes), parsed from memory, and refused unless it keeps within the
// bound ("xml file [%s] refused: ..." before the parse failure's line).
// A null bound bounds nothing.
xml_context *xml_parser_create_bounded(const char *file, const xml_bound *bound);
// The same from a byte string in memory (document name "noname.xml"),
// refused unless within the bound ("xml refused: ...", then "can not parse
// xml").
xml_context *xml_parser_os_create(const octstr *os, const xml_bound *bound = nullptr);
// Walks the document from its root element; 0, or -1 for a null context or
// a document without root.
int xml_parser_process(xml_context *ctx, const xml_proc *procs, void *data);
// The walker: node and its following siblings, elements only, names matched
// ignoring letter case.
void xml_process_doc(xmlNodePtr node, const xml_proc *procs, void *data);
// Calls proc(data, value) for every row whose attribute the element has.
void xml_process_attribute(xmlNodePtr node, const xml_attribute_proc *attrs, void *data);
// libxml2's result: 0 valid, positive when the document does not conform,
// -1 on an internal error. A schema that cannot be parsed, a validation
// context that cannot be made and null arguments give 0 (with a warning).
int xml_validate(xml_context *ctx, const char *schema_file);
void xml_parser_destroy(xml_context *ctx);

// Writing: a new document (XML 1.0) with a root element of that name.
xml_context *xml_writer_create(const char *root_name);
xmlNodePtr xml_writer_get_root(xml_context *ctx);
// Saves in UTF-8 with indentation. The file is replaced atomically (written
// to a temporary file in the same directory, synced, renamed over the old
// one) and created with mode 0600. 0, negative on failure, -1 for null
// arguments.
int xml_writer_save_file(xml_context *ctx, const char *file);
// The document as xml_writer_save_file writes it (UTF-8, indented), in a new
// byte string; null on failure.
octstr *xml_writer_dump(xml_context *ctx);
void xml_writer_destroy(xml_context *ctx);

// The text of an element as the configuration layer reads it: every text and
// CDATA piece below it, concatenated in document order, with user-defined
// entity references kept as written ("&name;"), never expanded. A new byte
// string; an empty one for an element without text; null for null.
octstr *xml_node_text(xmlNodePtr node);
// Its length in bytes, without making it.
long xml_node_text_len(xmlNodePtr node);
// The length of the text xml_process_attribute hands on for a real
// attribute of the element; -1 when the element has none of that name.
long xml_attribute_text_len(xmlNodePtr node, const char *attr);
