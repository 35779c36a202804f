#pragma once
// Byte escaping of 0x7E-framed links (the platform link and the head-unit
// link): 0x7E inside a frame travels as 0x7D 0x02, 0x7D as 0x7D 0x01.

struct octstr;

#define JT808_FLAG 0x7E
#define JT808_ESC 0x7D

// Escape in place. 0; -1 for a null or immutable string.
int jt808_prot_store(octstr *os);
// Undo the escaping in place; a 0x7D followed by anything but 0x01 or 0x02
// (or ending the string) is left as it is. 0; -1 for a null or immutable
// string.
int jt808_prot_restore(octstr *os);
