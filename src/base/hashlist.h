#pragma once
// Hash lists: a keyed table of untyped pointers kept in insertion order, on
// the uthash machinery. Keys are byte blocks; ints and unsigned longs are
// keyed by the 4 bytes of their 32-bit value and C strings by their
// characters without the NUL, so kinds of the same bytes are one key. The
// list owns its entry records and key copies (pool buffers), never the data.
// Adding never checks for an existing key. No lock of its own.
#include <cstdint>
#include <uthash.h>

struct sysbuf_tally;

struct hashnode {
    void *data;
    void *key;          // own copy; a C-string key keeps its NUL after key_len bytes
    uint32_t key_len;
    UT_hash_handle hh;
};

struct hashlist {
    hashnode *n;        // first entry in insertion order, null while empty
};

// Non-zero stops a walk.
typedef int (*hashlist_iter_func)(void *data, void *arg);
typedef int (*hashlist_iter_func2)(const void *key, unsigned int key_len, void *data, void *arg);

hashlist *hashlist_create();
void hashlist_destroy(hashlist *hl);

// 0, -EINVAL for bad arguments, -ENOMEM.
int hashlist_add(hashlist *hl, void *data, const void *key, int keylen);
int hashlist_add_int(hashlist *hl, void *data, int key);
int hashlist_add_ulong(hashlist *hl, void *data, unsigned long key);
int hashlist_add_string(hashlist *hl, void *data, const char *key);

void *hashlist_find(hashlist *hl, const void *key, int keylen);
void *hashlist_find_int(hashlist *hl, int key);
void *hashlist_find_ulong(hashlist *hl, unsigned long key);
void *hashlist_find_string(hashlist *hl, const char *key);

// Remove one entry with the key and return its data; null when none.
void *hashlist_remove(hashlist *hl, const void *key, int keylen);
void *hashlist_remove_int(hashlist *hl, int key);
void *hashlist_remove_ulong(hashlist *hl, unsigned long key);
void *hashlist_remove_string(hashlist *hl, const char *key);
// Remove the first entry, in insertion order, holding this data pointer.
void hashlist_remove_data(hashlist *hl, void *data);

// Walks in insertion order. The function may remove the entry it was given
// (by its data or its key), no other.
void hashlist_iter(hashlist *hl, hashlist_iter_func func, void *arg);
void hashlist_iter2(hashlist *hl, hashlist_iter_func2 func, void *arg);
// Unlinks and frees each entry, then hands its data to func (which may free
// it); stops after the call that returns non-zero. A null func removes all.
void hashlist_remove_iter(hashlist *hl, hashlist_iter_func func, void *arg);

int hashlist_size(const hashlist *hl);
// What one entry with a key of keylen bytes holds of the memory pool (its
// record and key copy; the hash table itself is the C library's).
uint64_t hashlist_entry_cost(int keylen);
// The same, added class by class to a tally.
void hashlist_entry_tally(sysbuf_tally *t, int keylen);
