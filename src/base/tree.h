/* tree_t: maps byte strings to pointers by exact match, as a trie with one
 * level per key byte (user and pool tables, connector registries).
 *
 * Each level keeps a window of slots indexed by the key byte minus the
 * level's lowest byte (rounded down to a multiple of 16), so that keys from
 * a small alphabet (digits, names) use little memory and a look-up costs
 * one array index per key byte whatever the number of keys.
 *
 * Conventions of this module:
 * - A key of n bytes is stored in the value array of the level reached by
 *   its first n-1 bytes, at the slot of its last byte. Bytes are unsigned;
 *   the empty key is never stored.
 * - Ownership of values is fixed by the release function given at
 *   creation (inherited by every level): NULL releases with zek_free,
 *   PBUF_NOTOWNED never releases.
 * - Removal leaves empty branches behind; a level prunes them on its first
 *   removal and then on every 100th.
 * - Walks visit, at every level, first each child subtree in slot order,
 *   then the values of the level; a key therefore comes after every key
 *   that extends it (the order is not lexicographic).
 * - No lock: the owner of a tree guards it. NULL trees are accepted and
 *   give 0 or NULL.
 */
#ifndef ZEK_BASE_TREE_H
#define ZEK_BASE_TREE_H

#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

#define TREE_TRIM_INTERVAL 100

typedef struct tree_t {
    int32_t floor_ix;    /* lowest key byte of this level, multiple of 16; -1: never used */
    int32_t trimcounter; /* removals left until the next trim of this level */
    pbuf_t* children;    /* subtrees by key byte - floor_ix; made on first use */
    union {
        pbuf_t* values; /* values whose key ends here, by byte - floor_ix */
        void* single;   /* not used */
    } v;
    pbuf_func_free_t func_free; /* release of values */
} tree_t;

typedef int (*tree_func_match_t)(const void* value, const void* arg);
typedef void (*tree_func_foreach_t)(void* value, void* arg);

tree_t* tree_create(pbuf_func_free_t func_free);
/* Frees the subtrees, releases every value and frees the tree. */
void tree_free(tree_t* tree);
/* Releases every subtree and value; the tree stays usable. */
void tree_clear(tree_t* tree);
/* Stores the value under the key, releasing a value stored under it
 * before; a NULL value removes the key. An empty key does nothing. 0. */
int tree_setvalue(tree_t* tree, const vbuf_t* key, void* value);
/* The value stored under exactly this key; NULL when there is none. */
void* tree_getvalue(const tree_t* tree, const vbuf_t* key);
/* Removes and releases the value under the key; *count (when given)
 * receives 1 or 0. Returns the result of the trim this removal ran, else
 * 0. */
int tree_remove(tree_t* tree, const vbuf_t* key, int* count);
/* Releases and removes every value the predicate accepts; the count. */
int tree_removebyfunc(tree_t* tree, tree_func_match_t pred, const void* arg);
/* Removes every value the predicate accepts, in walk order, releases it
 * and lists it in a new array that does not own it (NULL when none
 * matched). The pointers stay usable only when the tree does not own its
 * values; for an owning tree the array only counts what was removed. */
pbuf_t* tree_extractbyfunc(tree_t* tree, tree_func_match_t pred, const void* arg);
void tree_foreach(tree_t* tree, tree_func_foreach_t func, void* arg);
int tree_count(tree_t* tree);
/* Prunes empty subtrees now; 1 when the whole tree is empty. */
int tree_trim(tree_t* tree);

ZEK_END_DECLS

#endif
