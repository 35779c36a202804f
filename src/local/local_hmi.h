#pragma once
// What the two update displays (the head unit's and the phone's) read alike.
struct octstr;

// The ECU names by ECU index.
extern const char *const VYK_ECU_Names[42];

// A name under the update files' folder: 1-255 bytes, no '/' nor NUL,
// neither "." nor "..".
bool hmi_plain_file_name(const octstr *name);

// The call's text as a base-10 number (0 when it holds none); false when it
// falls outside [lo, hi].
bool hmi_text_number(const octstr *text, long long lo, long long hi, long long *out);
