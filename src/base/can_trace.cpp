// CAN trace files: the format registry and the file object.
#include "base/can_trace.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/hashlist.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/octstr.h"
#include "base/sysbuf.h"

namespace {

// Maps format names to function tables and drives each trace file through the one it was created
// with. file_open chooses the path and opens the stream, reads, writes and seeks go to the format,
// and file_close ends the file. Data is written under a name ending in ._mp and renamed on close,
// so a write cut short leaves that name behind for a later open. The lock covers the registry
// alone, not the file objects.
hashlist *file_fmts;
lock *file_fmts_lock;
pthread_once_t file_fmts_once = PTHREAD_ONCE_INIT;

void file_fmts_init()
{
    file_fmts = hashlist_create();
    file_fmts_lock = lock_create(0, 0);
}

// Threads arriving during the first call wait in pthread_once, so the table and its lock have been
// set up once this returns.
void registry_init() { pthread_once(&file_fmts_once, file_fmts_init); }

bool file_exists(const octstr *name)
{
    struct stat st;
    return stat(octstr_get_cstr(name), &st) == 0;
}

void forget_names(file *f)
{
    octstr_destroy(f->fname);
    octstr_destroy(f->name_t);
    octstr_destroy(f->name_f);
    f->fname = f->name_t = f->name_f = nullptr;
}

} // namespace

// create and destroy are required because file_create and file_destroy call them unchecked. info
// must outlive the files made from it, since f->info points to it.
int file_fmt_module_register(const char *name, const file_fmt_module_info *info)
{
    if (!name || !info || !info->create || !info->destroy)
        return -1;
    registry_init();
    lock_guard_t g(file_fmts_lock);
    return hashlist_add_string(file_fmts, const_cast<file_fmt_module_info *>(info), name);
}

file *file_create(const char *name)
{
    if (!name)
        return nullptr;
    registry_init();
    const file_fmt_module_info *info;
    {
        lock_guard_t g(file_fmts_lock);
        info = static_cast<const file_fmt_module_info *>(hashlist_find_string(file_fmts, name));
    }
    if (!info)
        return nullptr;
    auto *f = static_cast<file *>(sysbuf_getz(sizeof(file)));
    if (!f)
        return nullptr;
    f->info = info;
    f->fm = info->create();
    if (!f->fm) {
        sysbuf_put(f);
        return nullptr;
    }
    f->ext = octstr_str_create(name);
    return f;
}

// Does not close or rename by itself: a file being written needs file_close first to get its final
// name.
void file_destroy(file *f)
{
    if (!f)
        return;
    f->info->destroy(f->fm);
    forget_names(f);
    octstr_destroy(f->ext);
    sysbuf_put(f);
}

void file_regcontent(file *f, const char *content)
{
    if (f && f->info->regcontent)
        f->info->regcontent(f->fm, content);
}

// Returns 0 when opened, 1 when it was open already and nothing changed, else -1 or the format's
// own code. Base /d/a with format asc gives /d/a.asc and /d/a.asc._mp. A mode containing r, r+
// included, counts as reading and brings no rename on close.
int file_open(file *f, const octstr *base, const char *mode)
{
    if (!f)
        return -1;
    if (f->opened)
        return 1;
    if (!f->fm->open || !mode || !base)
        return -1;
    forget_names(f);
    f->name_f = octstr_format("%S.%S", base, f->ext);
    f->name_t = octstr_format("%S._mp", f->name_f);
    const char *fin = octstr_get_cstr(f->name_f);
    const char *tmp = octstr_get_cstr(f->name_t);
    f->writing = strchr(mode, 'r') == nullptr;
    if (!f->writing) {
        // The leftover of an unfinished write is taken only when there is no finished file.
        if (!file_exists(f->name_f) && file_exists(f->name_t)) {
            log_info("rename temp file [%s] to [%s] for read.", tmp, fin);
            rename(tmp, fin);
        }
        f->fname = octstr_duplicate(f->name_f);
    } else {
        // The temp file wins when both exist. A finished file alone is moved to the temp name, so
        // an append mode goes on after its old content.
        bool has_f = file_exists(f->name_f), has_t = file_exists(f->name_t);
        if (has_f && has_t) {
            log_info("file [%s] and temp file [%s] exist, remove [%s] for write.", fin, tmp, fin);
            unlink(fin);
        } else if (has_f) {
            log_info("rename[%s][%s]for write.", fin, tmp);
            rename(fin, tmp);
        }
        f->fname = octstr_duplicate(f->name_t);
    }
    f->fm->stream = fopen(octstr_get_cstr(f->fname), mode);
    if (!f->fm->stream) {
        log_error("open file [%s] failed [%s]", octstr_get_cstr(f->fname), strerror(errno));
        forget_names(f);
        return -1;
    }
    int r = f->fm->open(f->fm, base, mode);
    if (r == 0)
        f->opened = 1;
    else {
        fclose(f->fm->stream);
        f->fm->stream = nullptr;
    }
    return r;
}

void file_close(file *f)
{
    if (!f || !f->opened)
        return;
    // The format goes first, while the stream can still take its last writes; the rename waits for
    // fclose, which flushes the buffer.
    if (f->fm->close)
        f->fm->close(f->fm);
    if (f->fm->stream) {
        fclose(f->fm->stream);
        f->fm->stream = nullptr;
    }
    if (f->writing && rename(octstr_get_cstr(f->name_t), octstr_get_cstr(f->name_f)) != 0)
        log_error("rename [%s] to [%s] failed [%s]", octstr_get_cstr(f->name_t),
                  octstr_get_cstr(f->name_f), strerror(errno));
    forget_names(f);
    f->opened = 0;
}

octstr *file_read(file *f, int size)
{
    if (!f || !f->fm->read || !f->fm->stream) {
        log_error("file read err!");
        return nullptr;
    }
    return f->fm->read(f->fm, size);
}

long file_write(file *f, const octstr *bytes)
{
    if (!f || !f->fm->write || !f->fm->stream || !bytes)
        return -1;
    return f->fm->write(f->fm, bytes);
}

int file_seek(file *f, long offset, int whence)
{
    if (!f || !f->fm->seek || !f->fm->stream)
        return -1;
    return f->fm->seek(f->fm, offset, whence);
}

long file_get_size(file *f)
{
    if (!f || !f->fm->stream)
        return 0;
    struct stat st;
    // fstat counts only what has left the stdio buffer, so flush first.
    fflush(f->fm->stream);
    if (fstat(fileno(f->fm->stream), &st) != 0) {
        log_error("Can not get file size.[%s]\n", strerror(errno));
        return 0;
    }
    return st.st_size;
}

octstr *file_get_ext(file *f) { return f && f->ext ? octstr_duplicate(f->ext) : nullptr; }
// Gives the final name even while the data is still under the temp one; null after file_close. The
// caller owns the copy.
octstr *file_get_fname(file *f) { return f && f->name_f ? octstr_duplicate(f->name_f) : nullptr; }

void can_trace_register_formats()
{
    file_fmt_module_seq_register();
    file_fmt_module_asc_register();
    file_fmt_module_csv_register();
    file_fmt_module_tmp_register();
    file_fmt_module_txt_register();
    file_fmt_module_vyk_txt_register();
    file_fmt_module_vyk_tmp_register();
}
