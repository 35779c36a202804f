#pragma once
// What the byte-string files share.
#include "base/octstr.h"

// A string that may be changed: not null and not one of the cache's.
inline bool editable(const octstr *os)
{
    return os && !os->immutable;
}

// Sets up the cache of immutable strings; called once, by octstr_init.
void octstr_imm_init();

// URL-encodes n bytes of src into dst (room for 3 * n bytes); the length
// written. octstr_init must have run.
long url_encode_into(const unsigned char *src, long n, char *dst);
