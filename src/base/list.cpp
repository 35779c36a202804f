/*
 * Links caller-owned pointers through pool nodes, with head, tail and a count kept in step by
 * every insertion and removal. Taking an item out by pointer or from either end goes through
 * list_node_remove, which unlinks the node, gives it back to the pool and hands the item to the
 * caller. Items are never released here, so whoever takes one out must dispose of it.
 */
#include "base/list.h"

#include "base/sysbuf.h"

list *list_create()
{
    // No field is set afterwards, so an empty list depends on this record arriving zeroed.
    return static_cast<list *>(sysbuf_getz(sizeof(list)));
}

void list_destroy(list *l)
{
    // Nodes still linked are not given back, so drain the list with list_retrieve first.
    if (l)
        sysbuf_put(l);
}

void list_reset(list *l)
{
    if (!l)
        return;
    l->head = nullptr;
    l->tail = nullptr;
    l->nodes = 0;
}

static node *node_new(void *data)
{
    node *n = static_cast<node *>(sysbuf_get(sizeof(node)));
    n->prev = nullptr;
    n->next = nullptr;
    n->data = data;
    return n;
}

int list_append(list *l, void *data)
{
    // Null items are refused, so a null from list_retrieve means that the list is empty.
    if (!l || !data)
        return -1;
    node *n = node_new(data);
    n->prev = l->tail;
    if (l->tail)
        l->tail->next = n;
    else
        l->head = n;
    l->tail = n;
    l->nodes++;
    return 0;
}

int list_prepend(list *l, void *data)
{
    if (!l || !data)
        return -1;
    node *n = node_new(data);
    n->next = l->head;
    if (l->head)
        l->head->prev = n;
    else
        l->tail = n;
    l->head = n;
    l->nodes++;
    return 0;
}

// Unlinks n from l without releasing it.
static void node_unlink(list *l, node *n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        l->head = n->next;
    // For a sole node both else branches run, leaving head and tail null together.
    if (n->next)
        n->next->prev = n->prev;
    else
        l->tail = n->prev;
    n->prev = nullptr;
    n->next = nullptr;
    if (l->nodes > 0)
        l->nodes--;
}

void *list_node_remove(list *l, node *n)
{
    if (!l || !n)
        return nullptr;
    void *data = n->data;
    node_unlink(l, n);
    sysbuf_put(n);
    return data;
}

void list_remove(list *l, void *data)
{
    if (!l)
        return;
    for (node *n = l->head; n; n = n->next) {
        if (n->data == data) {
            // Only the first match goes. The loop must stop here because n is already back in the
            // pool.
            list_node_remove(l, n);
            return;
        }
    }
}

void *list_retrieve(list *l, int fromstart)
{
    if (!l)
        return nullptr;
    node *n = fromstart ? l->head : l->tail;
    return n ? list_node_remove(l, n) : nullptr;
}

void *list_get_head(list *l)
{
    return l && l->head ? l->head->data : nullptr;
}

void *list_get_tail(list *l)
{
    return l && l->tail ? l->tail->data : nullptr;
}

void *list_get_data(list *l, int pos)
{
    if (!l)
        return nullptr;
    // A negative pos yields the head, and one past the end yields null.
    node *n = l->head;
    for (int i = 0; n && i < pos; i++)
        n = n->next;
    return n ? n->data : nullptr;
}

int list_size(const list *l)
{
    return l ? l->nodes : 0;
}

void *list_find(list *l, void *key, int (*match)(void *item, void *key))
{
    if (!l || !match)
        return nullptr;
    for (node *n = l->head; n; n = n->next)
        if (match(n->data, key))
            return n->data;
    return nullptr;
}

void list_roll(list *l)
{
    if (!l || !l->head || l->head == l->tail)
        return;
    node *n = l->head;
    // A, B, C becomes B, C, A by relinking, with no allocation.
    l->head = n->next;
    l->head->prev = nullptr;
    n->next = nullptr;
    n->prev = l->tail;
    l->tail->next = n;
    l->tail = n;
}

void list_sort(list *l, int (*compare)(void *a, void *b))
{
    if (!l || !compare || !l->head)
        return;
    // Bubble sort on the items; the nodes stay where they are.
    bool swapped = true;
    // Each pass settles the largest remaining item just before end. With 3, 1, 2 the first pass
    // gives 1, 2, 3 and the second swaps nothing and stops. Equal items keep their order, but a
    // node pointer held across the sort may now carry another item.
    for (node *end = nullptr; swapped && end != l->head;) {
        swapped = false;
        node *n = l->head;
        for (; n->next != end; n = n->next) {
            if (compare(n->data, n->next->data) > 0) {
                void *t = n->data;
                n->data = n->next->data;
                n->next->data = t;
                swapped = true;
            }
        }
        end = n;
    }
}
