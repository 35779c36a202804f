#pragma once
// CAN trace files: a registry of trace formats and a file object that writes
// and reads a trace through one of them. A file being written carries a
// temporary name (final name + "._mp") until it is closed.
//
// The formats "seq", "asc", "csv" and "tmp" write one can_data record per
// call, handed over as a byte string holding the record itself
// (sizeof(can_data) bytes); "tmp" reads such records back, each with a new
// data string that the caller destroys. "txt", "vyk_txt" and "vyk_tmp" take
// raw bytes.
#include <cstdio>

struct octstr;

// A format instance; each format's record embeds it first. An absent
// operation means the format does not support it.
struct file_fmt {
    FILE *stream;
    int (*open)(file_fmt *fm, const octstr *base, const char *mode);
    octstr *(*read)(file_fmt *fm, int size);
    long (*write)(file_fmt *fm, const octstr *bytes);
    int (*close)(file_fmt *fm);
    int (*seek)(file_fmt *fm, long offset, int whence);
};

struct file_fmt_module_info {
    file_fmt *(*create)();
    void (*destroy)(file_fmt *fm);          // closes the stream and frees
    void (*regcontent)(file_fmt *fm, const char *content);   // may be null
};

struct file {
    file_fmt *fm;
    const file_fmt_module_info *info;
    octstr *fname;      // name of the file actually opened
    octstr *name_t;     // temporary name
    octstr *name_f;     // final name
    octstr *ext;        // the format's name
    int opened;
    int writing;        // opened on the temporary name
};

// Registry. No duplicate check: the first registration of a name is found.
int file_fmt_module_register(const char *name, const file_fmt_module_info *info);
void file_fmt_module_seq_register();
void file_fmt_module_asc_register();
void file_fmt_module_csv_register();
void file_fmt_module_tmp_register();
void file_fmt_module_txt_register();
void file_fmt_module_vyk_txt_register();
void file_fmt_module_vyk_tmp_register();
// The seven formats, in that order; called once at start-up.
void can_trace_register_formats();

file *file_create(const char *name);
void file_destroy(file *f);
void file_regcontent(file *f, const char *content);
// 0 (or the format's open result), 1 when already open, -1 on failure.
int file_open(file *f, const octstr *base, const char *mode);
void file_close(file *f);
octstr *file_read(file *f, int size);
long file_write(file *f, const octstr *bytes);
int file_seek(file *f, long offset, int whence);
long file_get_size(file *f);
octstr *file_get_ext(file *f);
octstr *file_get_fname(file *f);
