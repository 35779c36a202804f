#pragma once
// What the modem daemon's own files share.
#include <string>
#include <vector>

#include "rild.h"

// Comma-separated fields of a result line, blanks stripped; never empty.
std::vector<std::string> rild_split_fields(const std::string &text);
// The whole text as a number in base; 0, or -1 (empty, junk, out of range).
int rild_parse_long(const std::string &s, int base, long *out);
std::string rild_unquote(const std::string &s);
// At most max characters with every control or non-ASCII byte as '?', for logs.
std::string rild_printable(const std::string &s, size_t max = 64);
// Writes the bytes as they are (no "\r\n") and waits for the final answer.
int rild_at_send_raw(proc_rild *p, const char *data, size_t len);
hashlist *rild_sms_funcs_create();
