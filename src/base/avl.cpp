#include "base/avl.h"

#include <algorithm>
#include <cstdio>

#include "base/mem.h"

namespace {

/* The parent's address and the balance factor share one word (see
 * avlnode): the factor plus one in the two low bits. */
constexpr uintptr_t kBfMask = 3;
static_assert(alignof(avlnode) > kBfMask, "a node's address leaves the factor's bits free");
static_assert(sizeof(avlnode) == 4 * sizeof(void*), "four words a node");

avlnode* parent_of(const avlnode* n) { return reinterpret_cast<avlnode*>(n->parent_bf & ~kBfMask); }

int bf_of(const avlnode* n) { return static_cast<int>(n->parent_bf & kBfMask) - 1; }

void set_parent(avlnode* n, avlnode* parent)
{
    n->parent_bf = reinterpret_cast<uintptr_t>(parent) | (n->parent_bf & kBfMask);
}

void set_bf(avlnode* n, int bf) { n->parent_bf = (n->parent_bf & ~kBfMask) | static_cast<uintptr_t>(bf + 1); }

avlnode* nil_of(avltree* t) { return &t->nil; }
avlnode* top_of(avltree* t) { return &t->root; }

void replace_child(avlnode* parent, avlnode* old_child, avlnode* new_child)
{
    if (parent->left == old_child)
        parent->left = new_child;
    else
        parent->right = new_child;
}

/* Single rotations; they return the new subtree root and leave balance
 * factors to the caller. */
avlnode* rotate_left(avltree* t, avlnode* x)
{
    avlnode* y = x->right;
    x->right = y->left;
    if (y->left != nil_of(t))
        set_parent(y->left, x);
    set_parent(y, parent_of(x));
    replace_child(parent_of(x), x, y);
    y->left = x;
    set_parent(x, y);
    return y;
}

avlnode* rotate_right(avltree* t, avlnode* x)
{
    avlnode* y = x->left;
    x->left = y->right;
    if (y->right != nil_of(t))
        set_parent(y->right, x);
    set_parent(y, parent_of(x));
    replace_child(parent_of(x), x, y);
    y->right = x;
    set_parent(x, y);
    return y;
}

/* After a double rotation the balance factors follow from the old one of
 * the node that became the subtree root. */
void balance_double(avlnode* g)
{
    int b = bf_of(g);
    set_bf(g->left, b > 0 ? -1 : 0);
    set_bf(g->right, b < 0 ? +1 : 0);
    set_bf(g, 0);
}

/* x is left-heavy and its left child right-heavy. */
avlnode* rotate_left_right(avltree* t, avlnode* x)
{
    rotate_left(t, x->left);
    avlnode* g = rotate_right(t, x);
    balance_double(g);
    return g;
}

avlnode* rotate_right_left(avltree* t, avlnode* x)
{
    rotate_right(t, x->right);
    avlnode* g = rotate_left(t, x);
    balance_double(g);
    return g;
}

void insert_retrace(avltree* t, avlnode* node)
{
    for (avlnode *child = node, *p = parent_of(node); p != top_of(t); child = p, p = parent_of(p)) {
        if (child == p->left) {
            if (bf_of(p) > 0) {
                set_bf(p, 0);
                return;
            }
            if (bf_of(p) == 0) {
                set_bf(p, -1);
                continue;
            }
            if (bf_of(child) < 0) {
                rotate_right(t, p);
                set_bf(p, 0);
            set_bf(child, 0);
            } else {
                rotate_left_right(t, p);
            }
            return;
        }
        if (bf_of(p) < 0) {
            set_bf(p, 0);
            return;
        }
        if (bf_of(p) == 0) {
            set_bf(p, +1);
            continue;
        }
        if (bf_of(child) > 0) {
            rotate_left(t, p);
            set_bf(p, 0);
            set_bf(child, 0);
        } else {
            rotate_right_left(t, p);
        }
        return;
    }
}

/* The subtree under p lost one level of height on its left (from_left)
 * or right side. */
void delete_retrace(avltree* t, avlnode* p, bool from_left)
{
    while (p != top_of(t)) {
        avlnode* up = parent_of(p);
        bool p_is_left = up->left == p;
        if (from_left) {
            if (bf_of(p) == 0) {
                set_bf(p, +1);
                return;
            }
            if (bf_of(p) > 0) {
                avlnode* r = p->right;
                if (bf_of(r) == 0) {
                    rotate_left(t, p);
                    set_bf(r, -1);
                    set_bf(p, +1);
                    return;
                }
                if (bf_of(r) > 0) {
                    rotate_left(t, p);
                    set_bf(r, 0);
                    set_bf(p, 0);
                } else {
                    rotate_right_left(t, p);
                }
            } else {
                set_bf(p, 0);
            }
        } else {
            if (bf_of(p) == 0) {
                set_bf(p, -1);
                return;
            }
            if (bf_of(p) < 0) {
                avlnode* l = p->left;
                if (bf_of(l) == 0) {
                    rotate_right(t, p);
                    set_bf(l, +1);
                    set_bf(p, -1);
                    return;
                }
                if (bf_of(l) < 0) {
                    rotate_right(t, p);
                    set_bf(l, 0);
                    set_bf(p, 0);
                } else {
                    rotate_left_right(t, p);
                }
            } else {
                set_bf(p, 0);
            }
        }
        from_left = p_is_left;
        p = up;
    }
}

avlnode* real_root(avltree* t) { return t->root.left; }

void free_subtree(avltree* t, avlnode* n)
{
    if (n == nil_of(t))
        return;
    free_subtree(t, n->left);
    free_subtree(t, n->right);
    list_release_item(t->destroy, n->data);
    zek_free(n);
}

int apply(avltree* t, avlnode* n, int (*func)(void*, void*), void* cookie, avltraversal order)
{
    if (n == nil_of(t))
        return 0;
    int rc;
    if (order == PREORDER && (rc = func(n->data, cookie)) != 0)
        return rc;
    if ((rc = apply(t, n->left, func, cookie, order)) != 0)
        return rc;
    if (order == INORDER && (rc = func(n->data, cookie)) != 0)
        return rc;
    if ((rc = apply(t, n->right, func, cookie, order)) != 0)
        return rc;
    if (order == POSTORDER)
        return func(n->data, cookie);
    return 0;
}

void print_subtree(avltree* t, avlnode* n, int depth, const char* label)
{
    if (n == nil_of(t))
        return;
    print_subtree(t, n->right, depth + 1, "R");
    std::printf("\n%*s%s", depth * 8, "", label);
    if (t->print)
        t->print(n->data);
    std::printf("(%+d)", bf_of(n));
    print_subtree(t, n->left, depth + 1, "L");
}

int subtree_height(avltree* t, avlnode* n)
{
    if (n == nil_of(t))
        return 0;
    return 1 + std::max(subtree_height(t, n->left), subtree_height(t, n->right));
}

avl_t* as_avl(void* obj) { return static_cast<avl_t*>(obj); }

/* One walk in ascending order as the walk parameters say. */
void walk(avl_t* avl, avl_arg_t* a)
{
    avltree* t = avl->tree;
    for (avlnode* n = t->min; n;) {
        bool matched;
        if (a->void_func) {
            a->void_func(n->data, a->arg);
            matched = false;
        } else if (a->compare_func) {
            matched = a->compare_func(n->data, a->const_arg) != 0;
        } else if (a->func) {
            matched = a->func(n->data, a->arg) != 0;
        } else {
            matched = true;
        }
        if (!matched) {
            n = avl_successor(t, n);
            continue;
        }
        if (!a->list)
            a->list = pbuf_create(4, 0, PBUF_NOTOWNED);
        if (a->flags & AVL_ARG_REMOVE) {
            avlnode* next = nullptr;
            pbuf_append(a->list, avl_delete_and_continue(t, n, 1, &next));
            avl->size--;
            n = next;
        } else {
            pbuf_append(a->list, n->data);
            n = avl_successor(t, n);
        }
        if (a->flags & AVL_ARG_FIRST)
            break;
    }
}

void avl_destroy_slot(void* obj, list_func_free_t release)
{
    avl_t* avl = as_avl(obj);
    avl->tree->destroy = release;
    avl_destroy(avl->tree);
    zek_free(avl);
}

int avl_size(void* obj) { return as_avl(obj)->size; }

int avl_insert_slot(void* obj, void* item)
{
    avl_t* avl = as_avl(obj);
    if (!avl_insert(avl->tree, item))
        return -1;
    avl->size++;
    return 0;
}

void* avl_extractfirst(void* obj)
{
    avl_t* avl = as_avl(obj);
    if (!avl->tree->min)
        return nullptr;
    avl->size--;
    return avl_delete(avl->tree, avl->tree->min, 1);
}

void avl_foreach(void* obj, list_func_foreach_t func, void* arg)
{
    avl_arg_t a{};
    a.void_func = func;
    a.arg = arg;
    walk(as_avl(obj), &a);
}

void* avl_find_slot(void* obj, const void* key)
{
    avlnode* n = avl_find(as_avl(obj)->tree, key);
    return n ? n->data : nullptr;
}

void* avl_extract(void* obj, const void* key)
{
    avl_t* avl = as_avl(obj);
    avlnode* n = avl_find(avl->tree, key);
    if (!n)
        return nullptr;
    avl->size--;
    return avl_delete(avl->tree, n, 1);
}

void* avl_extractbyfunc(void* obj, list_func_match_t pred, const void* arg)
{
    avl_arg_t a{};
    a.flags = AVL_ARG_FIRST | AVL_ARG_REMOVE;
    a.compare_func = pred;
    a.const_arg = arg;
    walk(as_avl(obj), &a);
    void* item = pbuf_getat(a.list, 0);
    pbuf_free(a.list);
    return item;
}

pbuf_t* avl_extractall(void* obj, list_func_match_rw_t pred, void* arg)
{
    avl_arg_t a{};
    a.flags = AVL_ARG_REMOVE;
    a.func = pred;
    a.arg = arg;
    a.list = pbuf_create(4, 0, PBUF_NOTOWNED);
    walk(as_avl(obj), &a);
    return a.list;
}

}  // namespace

int avl_register(list_t* list, list_func_compare_t compare)
{
    auto* avl = static_cast<avl_t*>(zek_calloc(1, sizeof(avl_t)));
    avl->tree = avl_create(compare, list->item_destroy_func);
    list->list = avl;
    list->func_destroy = avl_destroy_slot;
    list->func_size = avl_size;
    list->func_insert = avl_insert_slot;
    list->func_insertx = nullptr;
    list->func_extractfirst = avl_extractfirst;
    list->func_foreach = avl_foreach;
    list->func_xsearch = nullptr;
    list->func_find = avl_find_slot;
    list->func_extract = avl_extract;
    list->func_extractbyfunc = avl_extractbyfunc;
    list->func_extractall = avl_extractall;
    return 0;
}

avltree* avl_create(list_func_compare_t compare, list_func_free_t release)
{
    auto* t = static_cast<avltree*>(zek_calloc(1, sizeof(avltree)));
    if (!t)
        return nullptr;
    t->compare = compare;
    t->destroy = release;
    t->nil.left = t->nil.right = &t->nil;
    set_parent(&t->nil, &t->nil);
    t->root.left = t->root.right = &t->nil;
    set_parent(&t->root, &t->root);
    t->min = nullptr;
    return t;
}

void avl_destroy(avltree* tree)
{
    if (!tree)
        return;
    free_subtree(tree, real_root(tree));
    zek_free(tree);
}

avlnode* avl_insert(avltree* tree, void* item)
{
    if (!tree)
        return nullptr;
    avlnode* parent = top_of(tree);
    bool left = true;
    for (avlnode* cur = real_root(tree); cur != nil_of(tree);) {
        parent = cur;
        left = tree->compare(item, cur->data) < 0;
        cur = left ? cur->left : cur->right;
    }
    auto* node = static_cast<avlnode*>(zek_calloc(1, sizeof(avlnode)));
    if (!node)
        return nullptr;
    node->left = node->right = nil_of(tree);
    set_parent(node, parent);
    set_bf(node, 0);
    node->data = item;
    if (left)
        parent->left = node;
    else
        parent->right = node;
    if (!tree->min || tree->compare(item, tree->min->data) < 0)
        tree->min = node;
    insert_retrace(tree, node);
    return node;
}

avlnode* avl_find(avltree* tree, const void* key)
{
    if (!tree)
        return nullptr;
    for (avlnode* cur = real_root(tree); cur != nil_of(tree);) {
        int c = tree->compare(key, cur->data);
        if (c == 0)
            return cur;
        cur = c < 0 ? cur->left : cur->right;
    }
    return nullptr;
}

avlnode* avl_successor(avltree* tree, avlnode* node)
{
    if (!tree || !node)
        return nullptr;
    if (node->right != nil_of(tree)) {
        avlnode* n = node->right;
        while (n->left != nil_of(tree))
            n = n->left;
        return n;
    }
    avlnode* p = parent_of(node);
    while (p != top_of(tree) && node == p->right) {
        node = p;
        p = parent_of(p);
    }
    return p == top_of(tree) ? nullptr : p;
}

void* avl_delete(avltree* tree, avlnode* node, int keep) { return avl_delete_and_continue(tree, node, keep, nullptr); }

void* avl_delete_and_continue(avltree* tree, avlnode* node, int keep, avlnode** next)
{
    if (!tree || !node)
        return nullptr;
    avlnode* succ = avl_successor(tree, node);
    void* item = node->data;
    avlnode* gone = node;
    if (node->left != nil_of(tree) && node->right != nil_of(tree)) {
        /* The successor has no left child: its node is unlinked instead,
         * after its item moved up into this one. */
        gone = succ;
        node->data = succ->data;
        succ = node;
    } else if (tree->min == node) {
        tree->min = succ;
    }
    if (next)
        *next = succ;
    avlnode* child = gone->left != nil_of(tree) ? gone->left : gone->right;
    avlnode* p = parent_of(gone);
    bool from_left = p->left == gone;
    replace_child(p, gone, child);
    if (child != nil_of(tree))
        set_parent(child, p);
    delete_retrace(tree, p, from_left);
    zek_free(gone);
    if (keep)
        return item;
    list_release_item(tree->destroy, item);
    return nullptr;
}

int avl_apply(avltree* tree, avlnode* node, int (*func)(void* item, void* cookie), void* cookie, avltraversal order)
{
    if (!tree || !func)
        return 0;
    return apply(tree, node ? node : real_root(tree), func, cookie, order);
}

void avl_print(avltree* tree)
{
    if (!tree)
        return;
    std::printf("\n--");
    print_subtree(tree, real_root(tree), 0, "T");
    std::printf("\nheight = %d\n", subtree_height(tree, real_root(tree)));
}

int avl_check_order(avltree* tree, avlnode* node, const void* low, const void* high)
{
    if (!tree)
        return 1;
    avlnode* n = node ? node : real_root(tree);
    if (n == nil_of(tree))
        return 1;
    if (low && tree->compare(n->data, low) < 0)
        return 0;
    if (high && tree->compare(n->data, high) > 0)
        return 0;
    return avl_check_order(tree, n->left, low, n->data) && avl_check_order(tree, n->right, n->data, high);
}

int avl_check_height(avltree* tree, avlnode* node, int* height)
{
    if (!tree)
        return 1;
    avlnode* n = node ? node : real_root(tree);
    if (n == nil_of(tree)) {
        if (height)
            *height = 0;
        return 1;
    }
    int hl = 0, hr = 0;
    int ok = avl_check_height(tree, n->left, &hl) & avl_check_height(tree, n->right, &hr);
    if (height)
        *height = 1 + std::max(hl, hr);
    return ok && bf_of(n) == hr - hl && bf_of(n) >= -1 && bf_of(n) <= 1;
}
