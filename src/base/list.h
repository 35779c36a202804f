#pragma once
// Doubly linked list of untyped pointers; records and nodes come from the
// memory pool. No lock of its own: owners lock around shared lists.

struct node {
    node *prev;
    node *next;
    void *data;
};

struct list {
    node *head;
    node *tail;
    int nodes;
};

list *list_create();
void list_destroy(list *l);          // the list record only
void list_reset(list *l);            // forget all nodes without releasing them
int list_append(list *l, void *data);
int list_prepend(list *l, void *data);
void list_remove(list *l, void *data);
void *list_node_remove(list *l, node *n);
void *list_retrieve(list *l, int fromstart);
void *list_get_head(list *l);
void *list_get_tail(list *l);
void *list_get_data(list *l, int pos);
int list_size(const list *l);
void *list_find(list *l, void *key, int (*match)(void *item, void *key));
void list_roll(list *l);
// Bubble sort of adjacent items: two neighbours are swapped when
// compare(earlier, later) is greater than 0.
void list_sort(list *l, int (*compare)(void *a, void *b));
