/* The state the delivery-report modules share (creation and claims,
 * matching, expiry and loading): the indexes, the ordered lists, the held
 * reports and the global settings. C++ only, inside the routing library.
 *
 * Conventions of this module:
 * - Three kinds of lock, each held for a few steps, always taken in this
 *   order: id_lock guards the records by id and by time (idmap and
 *   count, the three ordered lists, the legacy files queued); kw_lock
 *   guards the records by keyword (kwmap, addrmap, kwinmap) and the held
 *   reports; a record's claim lock (dlr_claim_lock) guards its busy and
 *   flags members. A claim lock is the innermost: no lock of this module
 *   is taken under it, and a thread holds at most one. So indexing the
 *   record of a new message (id_lock) and matching a report (kw_lock) do
 *   not wait on each other.
 * - An indexed record is in idmap, trimlist and list_expires (which a
 *   record leaves once a report reached its originator: it is never
 *   expired, until it is indexed again); with a
 *   keyword it is also in kwmap (and addrmap) unless a report holds it;
 *   after its expiry report it is in list_expired. The helpers below keep
 *   these memberships by record, so a record leaves a list even after
 *   its keyword changed. A record that is not in idmap is in no keyword
 *   index either.
 * - A record's created, expires and expired change only while it is out
 *   of the list ordered by that member; its id never changes while it is
 *   indexed (the id index's key is the record's own id text).
 * - The flags of a claimed record belong to its claimer (the store's save
 *   changes them outside the claim lock): others read busy first and
 *   leave a claimed record's flags alone.
 * - The last claim of a record marked for removal (dlr_end_claim) takes
 *   it out of the id index and the time lists, then out of the keyword
 *   indexes, deciding again under each lock whether it is the last: a
 *   claim by keyword that comes between ends the removal itself. On the
 *   message path id_lock and kw_lock are held together only to index a
 *   record that has a keyword already.
 */
#ifndef ZEK_ROUTING_DLRSTATE_H
#define ZEK_ROUTING_DLRSTATE_H

#ifdef __cplusplus

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/cclog.h"
#include "routing/dlrtype.h"

/* The priority of a record in the trees of the ordered lists: a mix of
 * its address, so that a tree stays balanced in whatever order records
 * come and go. */
inline uint64_t dlr_tree_priority(const dlr_t* dlr)
{
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dlr));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

/* A list of records ordered by one time member, ties by id in byte
 * order, then by address; a record is listed at most once. A listed
 * record's member and id do not change, so the record itself finds its
 * place: the list keeps no second index of its members. The list is a
 * tree (a treap, its priorities from dlr_tree_priority) whose links lie
 * in the records (where Links finds them, and the bit Bit of their
 * listed member): a million waiting records are listed without an
 * allocation each. Key gives the time member. */
template <time_t (*Key)(const dlr_t*), dlr_treelinks_t* (*Links)(const dlr_t*), unsigned Bit>
class dlr_orderedlist_t {
    dlr_t* root_ = nullptr;
    size_t size_ = 0;

    static bool less(const dlr_t* a, const dlr_t* b)
    {
        time_t ka = Key(a);
        time_t kb = Key(b);
        if (ka != kb)
            return ka < kb;
        int c = std::strcmp(a->id != nullptr ? a->id : "", b->id != nullptr ? b->id : "");
        if (c != 0)
            return c < 0;
        return std::less<const dlr_t*>()(a, b);
    }
    static dlr_t*& left(const dlr_t* d) { return Links(d)->left; }
    static dlr_t*& right(const dlr_t* d) { return Links(d)->right; }
    /* One tree of the records of a and b, every one of a ordering first. */
    static dlr_t* merge(dlr_t* a, dlr_t* b)
    {
        dlr_t* tree = nullptr;
        dlr_t** at = &tree;
        while (a != nullptr && b != nullptr) {
            if (dlr_tree_priority(a) > dlr_tree_priority(b)) {
                *at = a;
                at = &right(a);
                a = *at;
            } else {
                *at = b;
                at = &left(b);
                b = *at;
            }
        }
        *at = a != nullptr ? a : b;
        return tree;
    }
    /* The link that points to dlr: found by its order, else (a listed
     * record whose member changed all the same) by a walk of the tree. */
    dlr_t** slot_of(dlr_t* dlr)
    {
        dlr_t** at = &root_;
        while (*at != nullptr && *at != dlr)
            at = less(dlr, *at) ? &left(*at) : &right(*at);
        return *at == dlr ? at : walk_to(&root_, dlr);
    }
    static dlr_t** walk_to(dlr_t** at, const dlr_t* dlr)
    {
        if (*at == nullptr || *at == dlr)
            return *at == dlr ? at : nullptr;
        dlr_t** found = walk_to(&left(*at), dlr);
        return found != nullptr ? found : walk_to(&right(*at), dlr);
    }
    static void unlink_all(dlr_t* d)
    {
        while (d != nullptr) {
            unlink_all(left(d));
            dlr_t* next = right(d);
            left(d) = nullptr;
            right(d) = nullptr;
            d->listed &= ~Bit;
            d = next;
        }
    }

public:
    /* Walks the list in order; each step finds the next record from the
     * tree's root. */
    class const_iterator {
        const dlr_orderedlist_t* list_ = nullptr;
        dlr_t* at_ = nullptr;

    public:
        const_iterator(const dlr_orderedlist_t* list, dlr_t* at) : list_(list), at_(at) {}
        dlr_t* operator*() const { return at_; }
        const_iterator& operator++()
        {
            at_ = list_->after(at_);
            return *this;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }
        bool operator!=(const const_iterator& other) const { return at_ != other.at_; }
    };

    dlr_orderedlist_t() = default;
    dlr_orderedlist_t(const dlr_orderedlist_t&) = delete;
    dlr_orderedlist_t& operator=(const dlr_orderedlist_t&) = delete;

    /* Lists the record in the place of its member; nothing when it is
     * listed already. */
    void insert(dlr_t* dlr)
    {
        if ((dlr->listed & Bit) != 0)
            return;
        uint64_t priority = dlr_tree_priority(dlr);
        dlr_t** at = &root_;
        while (*at != nullptr && dlr_tree_priority(*at) > priority)
            at = less(dlr, *at) ? &left(*at) : &right(*at);
        /* The subtree found is split around the record, which takes its
         * place. */
        dlr_t* t = *at;
        dlr_t** before = &left(dlr);
        dlr_t** after = &right(dlr);
        while (t != nullptr) {
            if (less(t, dlr)) {
                *before = t;
                before = &right(t);
                t = *before;
            } else {
                *after = t;
                after = &left(t);
                t = *after;
            }
        }
        *before = nullptr;
        *after = nullptr;
        *at = dlr;
        dlr->listed |= Bit;
        size_++;
    }
    /* 1 when the record was listed. */
    bool erase(const dlr_t* listed)
    {
        dlr_t* dlr = const_cast<dlr_t*>(listed);
        if ((dlr->listed & Bit) == 0)
            return false;
        dlr_t** at = slot_of(dlr);
        *at = merge(left(dlr), right(dlr));
        left(dlr) = nullptr;
        right(dlr) = nullptr;
        dlr->listed &= ~Bit;
        size_--;
        return true;
    }
    bool contains(const dlr_t* dlr) const { return (dlr->listed & Bit) != 0; }
    dlr_t* first() const
    {
        dlr_t* d = root_;
        while (d != nullptr && left(d) != nullptr)
            d = left(d);
        return d;
    }
    dlr_t* extract_first()
    {
        dlr_t* d = first();
        if (d != nullptr)
            erase(d);
        return d;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /* Empties the list; the records stay. */
    void clear()
    {
        unlink_all(root_);
        root_ = nullptr;
        size_ = 0;
    }
    /* The first listed record that orders after probe (a record made to
     * hold the member and id of one that may have left the list, or a
     * listed one), or NULL. */
    dlr_t* after(const dlr_t* probe) const
    {
        dlr_t* next = nullptr;
        for (dlr_t* t = root_; t != nullptr;) {
            if (less(probe, t)) {
                next = t;
                t = left(t);
            } else {
                t = right(t);
            }
        }
        return next;
    }
    const_iterator upper_bound(const dlr_t* probe) const { return const_iterator(this, after(probe)); }
    const_iterator begin() const { return const_iterator(this, first()); }
    const_iterator end() const { return const_iterator(this, nullptr); }
};

/* The records by id: a hash table of record pointers, open addressed
 * (a record lies in the first free slot from its id's slot on, and a
 * removal moves the records after it back into the gap), so the record
 * carries no link and indexing it allocates nothing but, now and then, a
 * larger table. At most half the slots are used. The key is the
 * record's own id, which does not change while it is indexed. */
class dlr_idindex_t {
    std::vector<dlr_t*> slots_; /* a power of two of them, or none; NULL: free */
    size_t size_ = 0;

    size_t home_of(std::string_view id) const
    {
        return std::hash<std::string_view>()(id) & (slots_.size() - 1);
    }
    size_t next_of(size_t slot) const { return (slot + 1) & (slots_.size() - 1); }
    void grow();

public:
    dlr_idindex_t() = default;
    dlr_idindex_t(const dlr_idindex_t&) = delete;
    dlr_idindex_t& operator=(const dlr_idindex_t&) = delete;

    /* The record indexed under id, or NULL. */
    dlr_t* find(std::string_view id) const;
    size_t count(std::string_view id) const { return find(id) != nullptr ? 1 : 0; }
    /* Indexes the record under its id (not NULL) unless a record is
     * indexed under it: the record indexed under the id afterwards. */
    dlr_t* insert(dlr_t* dlr);
    /* Takes the record out when it is the one indexed under its id: 1
     * when it was. */
    bool erase(dlr_t* dlr);
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /* Empties the index; the records stay. */
    void clear();
    /* Calls visit for every indexed record, which visit may free. */
    template <typename Visit>
    void for_each(Visit visit) const
    {
        for (dlr_t* d : slots_)
            if (d != nullptr)
                visit(d);
    }
};

/* dlr_t.listed */
constexpr unsigned kDlrListedTrim = 0x1;
constexpr unsigned kDlrListedExpires = 0x2;
constexpr unsigned kDlrListedExpired = 0x4;

/* The keys and links of the three ordered lists. The links of a list are
 * part of the index, not of the record's value, so a const record gives
 * them too. An expired record links through its side record, which the
 * links make when it has none (before it is listed). */
inline time_t dlr_created_of(const dlr_t* dlr) { return dlr->created; }
inline time_t dlr_expires_of(const dlr_t* dlr) { return dlr->expires; }
inline dlr_treelinks_t* dlr_trimlinks(const dlr_t* dlr) { return &const_cast<dlr_t*>(dlr)->trimlinks; }
inline dlr_treelinks_t* dlr_expireslinks(const dlr_t* dlr) { return &const_cast<dlr_t*>(dlr)->expireslinks; }
inline dlr_treelinks_t* dlr_expiredlinks(const dlr_t* dlr)
{
    return &dlr_extra_make(const_cast<dlr_t*>(dlr))->expiredlinks;
}

/* Records listed under a text key in order of listing; a key with an
 * empty list is removed. A record is listed under one key at most. */
class dlr_keyindex_t {
    std::unordered_map<std::string, std::vector<dlr_t*>> lists_;
    std::unordered_map<const dlr_t*, std::string> key_of_;

public:
    /* Lists the record at the end of key's list, leaving the list of
     * another key; nothing when it is listed under key already. */
    void add(dlr_t* dlr, const std::string& key);
    /* Takes the record out of its list: 1 when it was listed. */
    bool remove(const dlr_t* dlr);
    bool contains(const dlr_t* dlr) const { return key_of_.count(dlr) != 0; }
    /* The list of key, or NULL. */
    const std::vector<dlr_t*>* find(const std::string& key) const;
    size_t keys() const { return lists_.size(); }
    size_t size() const { return key_of_.size(); }
    bool empty() const { return key_of_.empty(); }
    const std::unordered_map<std::string, std::vector<dlr_t*>>& lists() const { return lists_; }
    void clear()
    {
        lists_.clear();
        key_of_.clear();
    }
};

/* The module state; one instance, made by dlr_init. */
struct dlr_state_t {
    /* Both taken by many threads of the road for a few steps: they are
     * watched before a thread sleeps on them. */
    mutex_t* id_lock = nullptr;
    mutex_t* kw_lock = nullptr;
    dlr_idindex_t idmap;
    /* idmap's size, written under id_lock, read without it by the
     * admission check of every message that asks for a report. */
    std::atomic<size_t> count{0};
    dlr_keyindex_t kwmap;   /* by keyword_without_0 */
    dlr_keyindex_t addrmap; /* records of kwmap by sourceaddr "\0" destaddr */
    /* Indexed records whose keywordin is not their id, by keywordin: a
     * client's cancel by its id finds them here. Where that id is a time
     * stamp (UCP/EMI and CIMD2 name a message by recipient and SCTS),
     * every record of the same second shares it, so a record leaves its
     * list through its own entry, never by comparing the others' keys. */
    dlr_keyindex_t kwinmap;
    dlr_orderedlist_t<dlr_created_of, dlr_trimlinks, kDlrListedTrim> trimlist;
    dlr_orderedlist_t<dlr_expires_of, dlr_expireslinks, kDlrListedExpires> list_expires;
    dlr_orderedlist_t<dlr_expired, dlr_expiredlinks, kDlrListedExpired> list_expired;
    std::vector<dlrinfo_t*> unmatched_dlrs;     /* held reports, oldest first */
    /* unmatched_dlrs' size, written under kw_lock, read without it by
     * every answer that gives a record its keyword: with no report held,
     * the answer need not take the lock to look for one. */
    std::atomic<size_t> held{0};
    std::array<mutex_t*, 64> claim_locks{};     /* see dlr_claim_lock */
    std::vector<dlr_fileinfo_t*> dlr_load_list; /* legacy files to load */
    bool imported = false;                      /* dlr_import has run */
};

/* NULL before dlr_init and after dlr_shutdown. */
extern dlr_state_t* dlr_state;
/* Makes the state (nothing when it exists). */
void dlr_state_create(void);
/* Frees every record still indexed, the held reports and the queued
 * files, then the state; nothing is written to the store. */
void dlr_state_destroy(void);

/* The lock of a record's busy and flags: one of a fixed set, chosen by
 * the record's address, so records share locks but no record waits for
 * the indexes to claim or release one already found. */
mutex_t* dlr_claim_lock(const dlr_t* dlr);

/* The global settings (dlr_refresh); read without a lock. The values
 * are those in effect before the first refresh. */
struct dlr_settings_t {
    std::atomic<int> dlrs_maxsize{-1};    /* DLRSSIZE; negative: no limit */
    std::atomic<int> dlrssize_reject{-1}; /* DLRSSIZE_REJECT; negative: no limit */
    std::atomic<int> dlrvp{0};            /* DLRVP */
    std::atomic<long long> delay_usecs{1000000}; /* DLR_DELAY */
    std::atomic<int> expires_status{DLR_DEFAULT_EXPIRES_STATUS}; /* DLR_EXPIRES_STATUS */
    std::atomic<int> expires_error{-1};   /* DLR_EXPIRES_ERROR */
    std::atomic<int> persistdlrs{1};      /* PERSISTDLRS */
};
extern dlr_settings_t dlr_settings;

/* The module's wall clock in seconds; tests move it. NULL: xgetsecs2. */
extern time_t (*dlr_clock)(void);
time_t dlr_now(void);
/* DLR_DELAY as a time value. */
struct timeval dlr_default_delay(void);

/* Index helpers. */
/* Frees an unindexed record that nobody else can reach: its legacy file
 * and stored copy go with it. */
void dlr_destroy_unindexed(dlr_t* dlr);
/* Indexes the record under its id and in the time lists, under id_lock:
 * -1, leaving it unindexed, when another record holds its id (that one
 * is the message's record, which may be in use right now); 1 when it was
 * not indexed before, 0 when it was. */
int dlr_index_id_locked(dlr_t* dlr);
/* The keyword half of indexing, under kw_lock; added: the record was not
 * indexed before. */
void dlr_index_keyword_locked(dlr_t* dlr, bool added);
/* The key of a record in addrmap. */
std::string dlr_addrkey(const dlr_t* dlr);
/* Lists the record in kwmap under keyword_without_0 (and in addrmap);
 * nothing without keyword. Under kw_lock. */
void dlr_list_keyword_locked(dlr_t* dlr);
/* Takes the record out of kwmap and addrmap. Under kw_lock. */
void dlr_unlist_keyword_locked(const dlr_t* dlr);
/* Indexes the record under its id, in the time lists and, taking
 * kw_lock, under its keywords: false, leaving it unindexed, when another
 * record holds its id. Under id_lock. */
bool dlr_cache_locked(dlr_t* dlr);
/* Takes the record out of every index and list; the id entry goes only
 * when it points to this record. Under id_lock and kw_lock. */
void dlr_unindex_locked(dlr_t* dlr);
/* Its two halves: the id index and the time lists, under id_lock; the
 * keyword indexes, under kw_lock. Each does nothing twice. */
void dlr_unindex_id_locked(dlr_t* dlr);
void dlr_unindex_keyword_locked(dlr_t* dlr);
/* Ends a claim of a record; the last claim of a record marked for
 * removal takes it out of every index and frees it, with its stored copy.
 * Takes the locks it needs; the caller holds none. */
void dlr_end_claim(dlr_t* dlr);
/* Called by a removal between its two halves, holding no lock; tests
 * claim the record there. NULL: nothing. */
extern void (*dlr_between_unindex_halves)(dlr_t* dlr);
/* Whether an indexed record may be claimed: nobody holds it and it is
 * not marked for removal. Under the record's claim lock. */
inline bool dlr_idle_locked(const dlr_t* dlr) { return dlr->busy == 0 && (dlr->flags & DLR_FLAG_REMOVE) == 0; }
/* dlr_idle_locked, taking the claim lock. */
bool dlr_idle(const dlr_t* dlr);
/* The record count (the size of idmap: a record the expiry no longer
 * looks at still counts). Under id_lock. */
size_t dlr_count_locked(void);

#endif

#endif
