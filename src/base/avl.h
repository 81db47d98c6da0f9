/* The AVL tree behind list_t type LISTTYPE_AVL: keeps items in the order
 * of the list's comparison. The first item is always the smallest, and
 * items that compare equal come out in the order they went in (connector
 * queues rely on both).
 *
 * Conventions of this module:
 * - An item equal to items already present goes to their right, so an
 *   in-order walk, and extractfirst, meet equal items first in, first out.
 * - The comparison is called as compare(new or key, item in the tree).
 * - Removing a node with two children moves its in-order successor's item
 *   into it; walks therefore continue at the node a removal reports as
 *   next, so that no item is skipped.
 * - The list slots insertx and xsearch stay empty.
 * - No lock of its own: list_t runs every slot under its operation lock.
 */
#ifndef ZEK_BASE_AVL_H
#define ZEK_BASE_AVL_H

#include <stdint.h>

#include "base/listtype.h"
#include "base/pbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

typedef struct avlnode {
    struct avlnode* left;
    struct avlnode* right;
    /* The parent node's address, with the balance factor (height of the
     * right minus height of the left subtree: -1, 0, +1) plus one in its
     * two low bits, which a node's address never uses: a connector queue
     * holds a node for every waiting entry, and one word less makes the
     * node 32 bytes in place of 40 (the allocator's 48). */
    uintptr_t parent_bf;
    void* data;
} avlnode;

typedef struct avltree {
    list_func_compare_t compare;
    void (*print)(const void* item); /* not used */
    list_func_free_t destroy;        /* item release; PBUF_NOTOWNED: none */
    avlnode root;                    /* sentinel: its left child is the real root */
    avlnode nil;                     /* sentinel standing for every empty child */
    avlnode* min;                    /* node of the smallest item; NULL when empty */
} avltree;

typedef enum avltraversal {
    PREORDER = 0,
    INORDER = 1,
    POSTORDER = 2,
} avltraversal;

#define AVL_ARG_FIRST 0x01  /* stop after the first match */
#define AVL_ARG_REMOVE 0x02 /* remove each matched item */

/* Parameters of one walk over the tree. The walk calls void_func when
 * set (its items never count as matched), else compare_func, else func;
 * without any of them every item matches. */
typedef struct avl_arg_t {
    int flags;
    list_func_match_rw_t func;        /* with arg */
    list_func_match_t compare_func;   /* with const_arg */
    list_func_foreach_t void_func;    /* with arg */
    void* arg;
    const void* const_arg;
    pbuf_t* list; /* matched items (non-owning), made by the walk */
} avl_arg_t;

/* The object kept in list_t.list. */
typedef struct avl_t {
    avltree* tree;
    int32_t size;
} avl_t;

/* Registrar of LISTTYPE_AVL. */
int avl_register(list_t* list, list_func_compare_t compare);

avltree* avl_create(list_func_compare_t compare, list_func_free_t release);
/* Releases every item (post-order), every node and the tree. */
void avl_destroy(avltree* tree);
/* NULL when no node could be allocated. */
avlnode* avl_insert(avltree* tree, void* item);
/* The first node met on the way down whose item compares equal to the
 * key (not necessarily the oldest of several equal ones); NULL when
 * none. */
avlnode* avl_find(avltree* tree, const void* key);
/* In-order successor; NULL after the largest. */
avlnode* avl_successor(avltree* tree, avlnode* node);
/* Removes the node: with keep returns its item, otherwise releases the
 * item and returns NULL. */
void* avl_delete(avltree* tree, avlnode* node, int keep);
/* As avl_delete; *next receives the node that now holds the in-order
 * successor of the removed item (NULL when there is none). */
void* avl_delete_and_continue(avltree* tree, avlnode* node, int keep, avlnode** next);
/* Visits the subtree under node (the whole tree for NULL) in the order
 * given, calling func(item, cookie); the first non-zero result stops the
 * walk and is returned. */
int avl_apply(avltree* tree, avlnode* node, int (*func)(void* item, void* cookie), void* cookie, avltraversal order);

/* Diagnostics. avl_print writes the tree sideways to standard output. */
void avl_print(avltree* tree);
/* 1 when the items of the subtree (NULL: whole tree) are in order and lie
 * between low and high (both inclusive; NULL: no bound). */
int avl_check_order(avltree* tree, avlnode* node, const void* low, const void* high);
/* 1 when every balance factor of the subtree (NULL: whole tree) matches
 * its subtrees' heights; the height is stored in *height when given. */
int avl_check_height(avltree* tree, avlnode* node, int* height);

ZEK_END_DECLS

#endif
