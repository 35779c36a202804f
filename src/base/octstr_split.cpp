// Splitting a byte string into a list of byte strings, and freeing such lists.
#include "base/list.h"
#include "base/octstr.h"

list *octstr_split_char(const octstr *os, int ch)
{
    list *l = list_create();
    if (!l || !os)
        return l;
    long start = 0;
    while (start < os->len) {
        long pos = octstr_search_char(os, ch, start);
        long end = pos < 0 ? os->len : pos;
        if (end > start)
            list_append(l, octstr_copy(os, start, end - start));
        start = end + 1;
    }
    return l;
}

void octstr_list_destroy(list *l)
{
    if (!l)
        return;
    while (list_size(l) > 0)
        octstr_destroy(static_cast<octstr *>(list_retrieve(l, 1)));
    list_destroy(l);
}
