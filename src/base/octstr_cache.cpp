// The cache of immutable byte strings (octstr_imm): one shared, never freed
// string per text.
#include "base/hashlist.h"
#include "base/lock.h"
#include "base/octstr.h"
#include "base/octstr_internal.h"

// Looks a text up in one table and creates its string on the first request. Lookup and insertion
// happen under one hold of the lock, so threads asking for the same text get the same object.
static lock *imm_lock;
static hashlist *imm_list;

void octstr_imm_init()
{
    imm_lock = lock_create(0, 0);
}

octstr *octstr_imm(const char *cstr)
{
    if (!cstr)
        return nullptr;
    octstr_init();
    octstr *os;
    {
        lock_guard_t guard(imm_lock);
        if (!imm_list)
            imm_list = hashlist_create();
        os = static_cast<octstr *>(hashlist_find_string(imm_list, cstr));
        if (!os) {
            os = octstr_str_create(cstr);
            if (os) {
                os->immutable = 1;
                if (hashlist_add_string(imm_list, os, cstr) < 0) {
                    // octstr_destroy skips immutable strings, so the flag must go first or the
                    // record would leak.
                    os->immutable = 0;
                    octstr_destroy(os);
                    os = nullptr;
                }
            }
        }
    }
    return os;
}
