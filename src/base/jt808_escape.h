#pragma once
// Byte escaping of 0x7E-framed links (the platform link and the head-unit
// link): 0x7E inside a frame travels as 0x7D 0x02, 0x7D as 0x7D 0x01.
#include <cstdint>

struct octstr;

#define JT808_FLAG 0x7E
#define JT808_ESC 0x7D

// Escape in place. 0; -1 for a null or immutable string.
int jt808_prot_store(octstr *os);
// Undo the escaping in place; a 0x7D followed by anything but 0x01 or 0x02
// (or ending the string) is left as it is. 0; -1 for a null or immutable
// string.
int jt808_prot_restore(octstr *os);

// For framers that escape straight into their output buffer: the length of
// n bytes once escaped, and the escaping itself into dst (which holds
// jt808_escaped_len bytes; dst and src must not overlap). Returns the end
// of what was written.
int jt808_escaped_len(const uint8_t *src, int n);
uint8_t *jt808_escape_to(uint8_t *dst, const uint8_t *src, int n);
// jt808_escape_to that also XORs every byte of src into *ck (a frame's
// check code), in the same pass.
uint8_t *jt808_escape_xor_to(uint8_t *dst, const uint8_t *src, int n, uint8_t *ck);
// The XOR of n bytes (a frame's check code); 0 for none.
uint8_t jt808_xor_bytes(const uint8_t *p, int n);
// Undoes the escaping of n bytes into dst (room for n bytes; dst may equal
// src). Returns the number of bytes written.
int jt808_restore_to(uint8_t *dst, const uint8_t *src, int n);
