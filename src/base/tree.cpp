/*
 * Stores, finds, removes and visits pointers under byte-string keys. Every level is a tree_t of
 * its own, so most operations call themselves on the children. Storing goes down through
 * slot_for_store, which may shift a level's slots, while look-up and removal use slot_for_lookup,
 * which changes nothing. Removal clears a slot and leaves emptied levels in place until tree_trim
 * drops them, which happens when a level's removal counter runs out.
 */
#include "base/tree.h"

#include "base/mem.h"

namespace {

constexpr int kWindowAlign = 16;

// Serves as release function of the children arrays, so that giving up a slot there frees the
// whole branch below it.
void release_subtree(void* subtree) { tree_free(static_cast<tree_t*>(subtree)); }

/* Slot of key byte b at this level, widening the window downwards when b
 * lies below it. */
int slot_for_store(tree_t* level, unsigned char b)
{
    int low = b & ~(kWindowAlign - 1);
    if (level->floor_ix < 0) {
        level->floor_ix = low;
    } else if (low < level->floor_ix) {
        // Both arrays share floor_ix and must move by the same distance. With floor 48, byte 55
        // sits in slot 7; storing byte 33 lowers the floor to 32, moves the old entry to slot 23
        // and returns slot 1.
        int shift = level->floor_ix - low;
        pbuf_move(level->children, shift);
        pbuf_move(level->v.values, shift);
        level->floor_ix = low;
    }
    return b - level->floor_ix;
}

/* Slot of key byte b for a look-up; -1 when the level holds nothing for
 * it. */
int slot_for_lookup(const tree_t* level, unsigned char b)
{
    if (level->floor_ix < 0 || b < level->floor_ix)
        return -1;
    return b - level->floor_ix;
}

/* The level whose value array holds the key, or NULL. */
tree_t* find_level(const tree_t* tree, const unsigned char* key, int len)
{
    auto* level = const_cast<tree_t*>(tree);
    // The last byte is left to the caller, who looks it up in the value array; a key of one byte
    // therefore ends at the root. The const is cast away because tree_remove changes the level
    // found.
    for (int i = 0; i < len - 1 && level; i++) {
        int ix = slot_for_lookup(level, key[i]);
        level = ix < 0 ? nullptr : static_cast<tree_t*>(pbuf_getat(level->children, ix));
    }
    return level;
}

const unsigned char* key_bytes(const vbuf_t* key) { return reinterpret_cast<const unsigned char*>(vbuf_tostring(key)); }

/* Counts one removal at this level and trims it when its turn has come. */
int count_removal(tree_t* level)
{
    // A new level's counter is 0, so its first removal takes it to -1 and trims. Set to 100, it
    // then lets 99 removals pass and trims at the next one.
    if (--level->trimcounter > 0)
        return 0;
    level->trimcounter = TREE_TRIM_INTERVAL;
    return tree_trim(level);
}

void extract_into(tree_t* level, tree_func_match_t pred, const void* arg, pbuf_t** out)
{
    for (int i = 0; i < pbuf_size(level->children); i++)
        if (auto* child = static_cast<tree_t*>(pbuf_getat(level->children, i)))
            extract_into(child, pred, arg, out);
    for (int i = 0; i < pbuf_size(level->v.values); i++) {
        void* value = pbuf_getat(level->v.values, i);
        if (!value || !pred(value, arg))
            continue;
        // The array is made on the first match, so that no match leaves NULL. The pointer is
        // listed before its slot is cleared. Levels emptied here stay until a later trim.
        if (!*out)
            *out = pbuf_create(4, 0, PBUF_NOTOWNED);
        pbuf_append(*out, value);
        pbuf_clearat(level->v.values, i);
    }
}

}  // namespace

tree_t* tree_create(pbuf_func_free_t func_free)
{
    auto* tree = static_cast<tree_t*>(zek_calloc(1, sizeof(tree_t)));
    // 0 is a valid floor, so the cleared memory alone would not mark the level as unused.
    tree->floor_ix = -1;
    tree->trimcounter = 0;
    tree->func_free = func_free;
    return tree;
}

void tree_free(tree_t* tree)
{
    if (!tree)
        return;
    pbuf_free(tree->children);
    pbuf_free(tree->v.values);
    zek_free(tree);
}

void tree_clear(tree_t* tree)
{
    if (!tree)
        return;
    pbuf_clear(tree->children);
    pbuf_clear(tree->v.values);
    // With both arrays emptied no slot depends on the old floor, and the next key stored chooses
    // the window afresh.
    tree->floor_ix = -1;
}

int tree_setvalue(tree_t* tree, const vbuf_t* key, void* value)
{
    int len = vbuf_length(key);
    if (!tree || len == 0)
        return 0;
    if (!value) {
        tree_remove(tree, key, nullptr);
        return 0;
    }
    const unsigned char* k = key_bytes(key);
    tree_t* level = tree;
    for (int i = 0; i < len - 1; i++) {
        // The slot must be computed before the array is read, since widening shifts the entries.
        // For the key "12" the root uses slot 49 - 48 = 1 and the child keeps the value in slot 50
        // - 48 = 2.
        int ix = slot_for_store(level, k[i]);
        if (!level->children)
            level->children = pbuf_create(4, 0, release_subtree);
        auto* child = static_cast<tree_t*>(pbuf_getat(level->children, ix));
        if (!child) {
            child = tree_create(level->func_free);
            pbuf_putat(level->children, ix, child);
        }
        level = child;
    }
    int ix = slot_for_store(level, k[len - 1]);
    if (!level->v.values)
        level->v.values = pbuf_create(4, 0, level->func_free);
    pbuf_putat(level->v.values, ix, value);
    return 0;
}

void* tree_getvalue(const tree_t* tree, const vbuf_t* key)
{
    int len = vbuf_length(key);
    if (!tree || len == 0)
        return nullptr;
    const unsigned char* k = key_bytes(key);
    tree_t* level = find_level(tree, k, len);
    if (!level)
        return nullptr;
    int ix = slot_for_lookup(level, k[len - 1]);
    return ix < 0 ? nullptr : pbuf_getat(level->v.values, ix);
}

int tree_remove(tree_t* tree, const vbuf_t* key, int* count)
{
    if (count)
        *count = 0;
    if (!tree)
        return 0;
    int len = vbuf_length(key);
    if (len > 0) {
        const unsigned char* k = key_bytes(key);
        tree_t* level = find_level(tree, k, len);
        int ix = level ? slot_for_lookup(level, k[len - 1]) : -1;
        // count is tested last, so the value is removed even when the caller does not ask for the
        // count.
        if (ix >= 0 && pbuf_clearat(level->v.values, ix) && count)
            *count = 1;
    }
    // The call counts as a removal at the root whether or not the key was found. The levels below
    // keep their own counters untouched, though a trim started here reaches them all.
    return count_removal(tree);
}

int tree_removebyfunc(tree_t* tree, tree_func_match_t pred, const void* arg)
{
    if (!tree || !pred)
        return 0;
    int removed = 0;
    for (int i = 0; i < pbuf_size(tree->v.values); i++) {
        void* value = pbuf_getat(tree->v.values, i);
        if (value && pred(value, arg)) {
            pbuf_clearat(tree->v.values, i);
            removed++;
        }
    }
    for (int i = 0; i < pbuf_size(tree->children); i++)
        if (auto* child = static_cast<tree_t*>(pbuf_getat(tree->children, i)))
            removed += tree_removebyfunc(child, pred, arg);
    // Each level counts one removal per call, however many values went. Doing so after the
    // children lets a trim that falls due drop the branches just emptied.
    count_removal(tree);
    return removed;
}

pbuf_t* tree_extractbyfunc(tree_t* tree, tree_func_match_t pred, const void* arg)
{
    if (!tree || !pred)
        return nullptr;
    pbuf_t* out = nullptr;
    extract_into(tree, pred, arg, &out);
    return out;
}

void tree_foreach(tree_t* tree, tree_func_foreach_t func, void* arg)
{
    if (!tree || !func)
        return;
    // Empty slots need no test here because the call on a NULL child returns at once.
    for (int i = 0; i < pbuf_size(tree->children); i++)
        tree_foreach(static_cast<tree_t*>(pbuf_getat(tree->children, i)), func, arg);
    for (int i = 0; i < pbuf_size(tree->v.values); i++)
        if (void* value = pbuf_getat(tree->v.values, i))
            func(value, arg);
}

int tree_count(tree_t* tree)
{
    int n = 0;
    // No level keeps a count, so this walks the whole tree.
    tree_foreach(tree, [](void*, void* arg) { ++*static_cast<int*>(arg); }, &n);
    return n;
}

int tree_trim(tree_t* tree)
{
    if (!tree)
        return 0;
    bool empty = true;
    for (int i = 0; i < pbuf_size(tree->children); i++) {
        auto* child = static_cast<tree_t*>(pbuf_getat(tree->children, i));
        if (!child)
            continue;
        // A child is trimmed first and then dropped by its parent, so a chain of empty levels goes
        // in one pass. The loop does not stop at the first non-empty child, or later branches
        // would stay untrimmed. The tree passed in is never freed itself.
        if (tree_trim(child))
            pbuf_clearat(tree->children, i);
        else
            empty = false;
    }
    for (int i = 0; empty && i < pbuf_size(tree->v.values); i++)
        if (pbuf_getat(tree->v.values, i))
            empty = false;
    return empty ? 1 : 0;
}
