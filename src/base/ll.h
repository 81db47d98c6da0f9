/* The doubly linked list behind list_t type LISTTYPE_LL: keeps insertion
 * or comparison order and can be searched by any predicate.
 *
 * Conventions of this module:
 * - list_insert walks from the head and puts a new item before the first
 *   item it does not sort after (newest first among equal items; at the
 *   head without a comparison); list_insertx walks from the tail and puts
 *   it after the first item it does not sort before (newest last among
 *   equal items; at the tail without a comparison).
 * - Look-ups and removals go from head to tail; find and extract compare
 *   as compare(item, key) and need only equality; without a comparison
 *   they look for the key pointer itself.
 * - One node per item; items are released only when the list is
 *   destroyed. No lock of its own: list_t runs every slot under its
 *   operation lock.
 */
#ifndef ZEK_BASE_LL_H
#define ZEK_BASE_LL_H

#include <stdint.h>

#include "base/listtype.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct llnode_t {
    struct llnode_t* prev;
    struct llnode_t* next;
    void* data;
} llnode_t;

typedef struct ll_t {
    llnode_t* head;
    llnode_t* tail;
    int32_t size;
    list_func_compare_t func; /* NULL: insertion order only */
} ll_t;

/* Registrar of LISTTYPE_LL: creates the ll_t and fills the slots. */
int ll_register(list_t* list, list_func_compare_t compare);

ZEK_END_DECLS

#endif
