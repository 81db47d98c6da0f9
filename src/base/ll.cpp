/*
 * Keeps items in a chain of nodes and offers it to list_t through the slot functions that
 * ll_register installs. Nodes enter only through link_before and leave only through unlink, which
 * keep head, tail and size in step. Finding and extracting share the same search helpers, so for
 * the same argument on an unchanged list both pick the same item.
 */
#include "base/ll.h"

#include "base/mem.h"

namespace {

ll_t* as_ll(void* obj) { return static_cast<ll_t*>(obj); }

// A NULL next means append at the tail. In an empty list both neighbours are NULL, so the node
// becomes head and tail.
void link_before(ll_t* ll, llnode_t* next, llnode_t* node)
{
    node->next = next;
    // Read before next->prev is overwritten below, as it is the only way to the left neighbour.
    node->prev = next ? next->prev : ll->tail;
    if (node->prev)
        node->prev->next = node;
    else
        ll->head = node;
    if (next)
        next->prev = node;
    else
        ll->tail = node;
    ll->size++;
}

/* Unlinks the node, frees it and returns its item. */
void* unlink(ll_t* ll, llnode_t* node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        ll->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        ll->tail = node->prev;
    ll->size--;
    // Saved before the node is freed; the item itself is untouched and passes to the caller.
    void* item = node->data;
    zek_free(node);
    return item;
}

llnode_t* new_node(void* item)
{
    auto* node = static_cast<llnode_t*>(zek_calloc(1, sizeof(llnode_t)));
    node->data = item;
    return node;
}

bool matches_key(const ll_t* ll, const void* item, const void* key)
{
    return ll->func ? ll->func(item, key) == 0 : item == key;
}

llnode_t* find_key(ll_t* ll, const void* key)
{
    for (llnode_t* n = ll->head; n; n = n->next)
        if (matches_key(ll, n->data, key))
            return n;
    return nullptr;
}

llnode_t* find_match(ll_t* ll, list_func_match_t pred, const void* arg)
{
    for (llnode_t* n = ll->head; n; n = n->next)
        if (pred(n->data, arg))
            return n;
    return nullptr;
}

void ll_destroy(void* obj, list_func_free_t release)
{
    ll_t* ll = as_ll(obj);
    // Unlinking moves head on, which is what ends the loop.
    while (ll->head)
        list_release_item(release, unlink(ll, ll->head));
    zek_free(ll);
}

int ll_size(void* obj) { return as_ll(obj)->size; }

int ll_insert(void* obj, void* item)
{
    ll_t* ll = as_ll(obj);
    llnode_t* next = ll->head;
    // Inserting a 3 into 1, 3, 3 passes the 1 and stops at the first 3, so the new one is
    // extracted before its equals. Without a comparison the list acts as a stack.
    if (ll->func)
        while (next && ll->func(item, next->data) > 0)
            next = next->next;
    link_before(ll, next, new_node(item));
    return 0;
}

int ll_insertx(void* obj, void* item)
{
    ll_t* ll = as_ll(obj);
    llnode_t* prev = ll->tail;
    // Inserting a 3 into 1, 3, 3 stops at the tail at once, so equal items leave in order of
    // arrival.
    if (ll->func)
        while (prev && ll->func(item, prev->data) < 0)
            prev = prev->prev;
    // A NULL prev means the item sorts before all others or the list is empty; it then goes in
    // front of head.
    link_before(ll, prev ? prev->next : ll->head, new_node(item));
    return 0;
}

void* ll_extractfirst(void* obj)
{
    ll_t* ll = as_ll(obj);
    // A stored NULL item would look like an empty list to the caller.
    return ll->head ? unlink(ll, ll->head) : nullptr;
}

void ll_foreach(void* obj, list_func_foreach_t func, void* arg)
{
    // The next pointer is read after the callback returns, so the callback must not remove nodes.
    for (llnode_t* n = as_ll(obj)->head; n; n = n->next)
        func(n->data, arg);
}

void* ll_xsearch(void* obj, list_func_match_t pred, const void* arg)
{
    llnode_t* n = find_match(as_ll(obj), pred, arg);
    return n ? n->data : nullptr;
}

void* ll_find(void* obj, const void* key)
{
    llnode_t* n = find_key(as_ll(obj), key);
    return n ? n->data : nullptr;
}

void* ll_extract(void* obj, const void* key)
{
    ll_t* ll = as_ll(obj);
    llnode_t* n = find_key(ll, key);
    return n ? unlink(ll, n) : nullptr;
}

void* ll_extractbyfunc(void* obj, list_func_match_t pred, const void* arg)
{
    ll_t* ll = as_ll(obj);
    llnode_t* n = find_match(ll, pred, arg);
    return n ? unlink(ll, n) : nullptr;
}

pbuf_t* ll_extractall(void* obj, list_func_match_rw_t pred, void* arg)
{
    ll_t* ll = as_ll(obj);
    pbuf_t* found = nullptr;
    for (llnode_t* n = ll->head; n;) {
        // Taken before the predicate runs, because unlink frees n.
        llnode_t* next = n->next;
        if (pred(n->data, arg)) {
            // The array is made at the first match, so no match gives NULL.
            if (!found)
                found = pbuf_create(4, 0, PBUF_NOTOWNED);
            pbuf_append(found, unlink(ll, n));
        }
        n = next;
    }
    return found;
}

}  // namespace

int ll_register(list_t* list, list_func_compare_t compare)
{
    // Zeroed memory is already a valid empty list: no head, no tail, size 0.
    auto* ll = static_cast<ll_t*>(zek_calloc(1, sizeof(ll_t)));
    ll->func = compare;
    list->list = ll;
    list->func_destroy = ll_destroy;
    list->func_size = ll_size;
    list->func_insert = ll_insert;
    list->func_insertx = ll_insertx;
    list->func_extractfirst = ll_extractfirst;
    list->func_foreach = ll_foreach;
    list->func_xsearch = ll_xsearch;
    list->func_find = ll_find;
    list->func_extract = ll_extract;
    list->func_extractbyfunc = ll_extractbyfunc;
    list->func_extractall = ll_extractall;
    return 0;
}
