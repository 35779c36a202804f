/*
 * Implements a keyed table on uthash by reducing each kind of key to a byte block with a length.
 * Additions meet in add_key, lookups in find_node, and removals by key in remove_key, which finds,
 * unlinks and frees. The uthash links sit inside the record, so node_unlink has to come before
 * node_free on every path. An add and its matching find and remove must convert the key alike, or
 * the entry cannot be found again. Users that share a list across threads must hold their own lock
 * around the calls, as nothing here synchronises.
 */
#include "base/sysexit.h"

// The table and bucket array come from the C library; running out of them
// ends the process through the one exit routine.
#define uthash_fatal(msg) sys_exit(255)

#include "base/hashlist.h"

#include <cerrno>
#include <cstring>

#include "base/sysbuf.h"

// The zeroed buffer is already a valid empty list, since uthash takes a null head as an empty
// table.
hashlist *hashlist_create()
{
    return static_cast<hashlist *>(sysbuf_getz(sizeof(hashlist)));
}

// Frees the record and its key copy, not the data. The node must already be out of the table.
static void node_free(hashnode *node)
{
    sysbuf_put(node->key);
    sysbuf_put(node);
}

// Takes the list, not just its head, because deleting the first entry changes hl->n and deleting
// the last one sets it to null.
static void node_unlink(hashlist *hl, hashnode *node)
{
    // Frees the internal table with the last entry.
    HASH_DELETE(hh, hl->n, node);
}

void hashlist_destroy(hashlist *hl)
{
    if (!hl)
        return;
    // With no function given, every entry is removed and the data pointers are dropped without
    // being freed.
    hashlist_remove_iter(hl, nullptr, nullptr);
    sysbuf_put(hl);
}

// Adds an entry with a copy of len key bytes; extra zeroed bytes follow the
// copy (a C-string key keeps its NUL there).
static int add_key(hashlist *hl, void *data, const void *key, uint32_t len, uint32_t extra)
{
    hashnode *node = static_cast<hashnode *>(sysbuf_getz(sizeof(hashnode)));
    if (!node)
        return -ENOMEM;
    // The string "abc" comes with len 3 and extra 1 and gets 4 bytes, the last staying zero. At
    // least 1 byte is requested, so a key of length 0 still has a buffer.
    node->key = sysbuf_getz(len + extra ? len + extra : 1);
    if (!node->key) {
        sysbuf_put(node);
        return -ENOMEM;
    }
    if (len)
        memcpy(node->key, key, len);
    node->key_len = len;
    node->data = data;
    // uthash stores the key pointer and does not copy the bytes, so the copy must stay unchanged
    // until the entry is unlinked.
    HASH_ADD_KEYPTR(hh, hl->n, node->key, node->key_len, node);
    return 0;
}

int hashlist_add(hashlist *hl, void *data, const void *key, int keylen)
{
    // An empty byte key is refused here, though hashlist_add_string does accept an empty string.
    if (!hl || !data || !key || keylen <= 0)
        return -EINVAL;
    return add_key(hl, data, key, static_cast<uint32_t>(keylen), 0);
}

int hashlist_add_int(hashlist *hl, void *data, int key)
{
    if (!hl || !data)
        return -EINVAL;
    uint32_t k = static_cast<uint32_t>(key);
    return add_key(hl, data, &k, sizeof k, 0);
}

int hashlist_add_ulong(hashlist *hl, void *data, unsigned long key)
{
    if (!hl || !data)
        return -EINVAL;
    // The box's unsigned long is 32 bits: its 4 bytes are the key.
    uint32_t k = static_cast<uint32_t>(key);
    return add_key(hl, data, &k, sizeof k, 0);
}

int hashlist_add_string(hashlist *hl, void *data, const char *key)
{
    if (!hl || !data || !key)
        return -EINVAL;
    return add_key(hl, data, key, static_cast<uint32_t>(strlen(key)), 1);
}

static hashnode *find_node(hashlist *hl, const void *key, uint32_t len)
{
    if (!hl || !hl->n || !key)
        return nullptr;
    hashnode *node = nullptr;
    HASH_FIND(hh, hl->n, key, len, node);
    return node;
}

void *hashlist_find(hashlist *hl, const void *key, int keylen)
{
    // A negative length would turn into a huge unsigned one: -1 becomes 4294967295.
    if (keylen < 0)
        return nullptr;
    hashnode *node = find_node(hl, key, static_cast<uint32_t>(keylen));
    return node ? node->data : nullptr;
}

void *hashlist_find_int(hashlist *hl, int key)
{
    uint32_t k = static_cast<uint32_t>(key);
    hashnode *node = find_node(hl, &k, sizeof k);
    return node ? node->data : nullptr;
}

void *hashlist_find_ulong(hashlist *hl, unsigned long key)
{
    // The same narrowing as in hashlist_add_ulong; a key of 8 bytes would never match the 4 stored
    // ones.
    uint32_t k = static_cast<uint32_t>(key);
    hashnode *node = find_node(hl, &k, sizeof k);
    return node ? node->data : nullptr;
}

void *hashlist_find_string(hashlist *hl, const char *key)
{
    if (!key)
        return nullptr;
    hashnode *node = find_node(hl, key, static_cast<uint32_t>(strlen(key)));
    return node ? node->data : nullptr;
}

static void *remove_key(hashlist *hl, const void *key, uint32_t len)
{
    hashnode *node = find_node(hl, key, len);
    if (!node)
        return nullptr;
    // The data pointer is saved first because node_free releases the record that holds it.
    void *data = node->data;
    node_unlink(hl, node);
    node_free(node);
    return data;
}

void *hashlist_remove(hashlist *hl, const void *key, int keylen)
{
    if (keylen < 0)
        return nullptr;
    return remove_key(hl, key, static_cast<uint32_t>(keylen));
}

void *hashlist_remove_int(hashlist *hl, int key)
{
    uint32_t k = static_cast<uint32_t>(key);
    return remove_key(hl, &k, sizeof k);
}

void *hashlist_remove_ulong(hashlist *hl, unsigned long key)
{
    uint32_t k = static_cast<uint32_t>(key);
    return remove_key(hl, &k, sizeof k);
}

void *hashlist_remove_string(hashlist *hl, const char *key)
{
    if (!key)
        return nullptr;
    return remove_key(hl, key, static_cast<uint32_t>(strlen(key)));
}

static hashnode *next_of(hashnode *node)
{
    return static_cast<hashnode *>(node->hh.next);
}

void hashlist_remove_data(hashlist *hl, void *data)
{
    if (!hl)
        return;
    for (hashnode *node = hl->n; node; node = next_of(node)) {
        if (node->data == data) {
            node_unlink(hl, node);
            node_free(node);
            // The walk ends at once, as the freed node's next link may no longer be read.
            return;
        }
    }
}

void hashlist_iter(hashlist *hl, hashlist_iter_func func, void *arg)
{
    if (!hl || !func)
        return;
    // The next entry is taken first so that func may remove its own entry.
    for (hashnode *node = hl->n, *next; node; node = next) {
        next = next_of(node);
        if (func(node->data, arg))
            break;
    }
}

void hashlist_iter2(hashlist *hl, hashlist_iter_func2 func, void *arg)
{
    if (!hl || !func)
        return;
    for (hashnode *node = hl->n, *next; node; node = next) {
        next = next_of(node);
        // The key passed is the entry's own copy, so func must not use it after removing the
        // entry.
        if (func(node->key, node->key_len, node->data, arg))
            break;
    }
}

void hashlist_remove_iter(hashlist *hl, hashlist_iter_func func, void *arg)
{
    if (!hl)
        return;
    for (hashnode *node = hl->n, *next; node; node = next) {
        // next is read before the node is freed. For that reason func must not remove other
        // entries from this list: one of them could be next.
        next = next_of(node);
        void *data = node->data;
        node_unlink(hl, node);
        node_free(node);
        if (func && func(data, arg))
            break;
    }
}

uint64_t hashlist_entry_cost(int keylen)
{
    // Mirrors the two buffers of add_key, with its minimum of 1 byte for the key. For a string key
    // the NUL must be counted in keylen, so "abc" is 4.
    return sysbuf_cost(sizeof(hashnode)) + sysbuf_cost(keylen > 0 ? unsigned(keylen) : 1);
}

void hashlist_entry_tally(sysbuf_tally *t, int keylen)
{
    sysbuf_tally_add(t, sizeof(hashnode));
    sysbuf_tally_add(t, keylen > 0 ? unsigned(keylen) : 1);
}

int hashlist_size(const hashlist *hl)
{
    if (!hl || !hl->n)
        return 0;
    return static_cast<int>(HASH_COUNT(hl->n));
}
