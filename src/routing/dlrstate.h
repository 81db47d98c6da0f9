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
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/cclog.h"
#include "routing/dlr.h"

/* A list of records ordered by one time member, ties by id in byte
 * order, then by address; a record is listed at most once. A listed
 * record's member and id do not change, so the record itself finds its
 * place: the list keeps no second index of its members. */
template <time_t dlr_t::*Member>
class dlr_orderedlist_t {
    struct order {
        bool operator()(const dlr_t* a, const dlr_t* b) const
        {
            if (a->*Member != b->*Member)
                return a->*Member < b->*Member;
            int c = std::strcmp(a->id != nullptr ? a->id : "", b->id != nullptr ? b->id : "");
            if (c != 0)
                return c < 0;
            return std::less<const dlr_t*>()(a, b);
        }
    };
    using set_t = std::set<dlr_t*, order>;
    set_t set_;

public:
    /* Lists the record in the place of its member; nothing when it is
     * listed already. Records mostly come in the order of their member
     * and leave oldest first: a record that belongs at the end, or that
     * is the first, takes no search of the list under the lock. */
    void insert(dlr_t* dlr) { set_.insert(set_.end(), dlr); }
    /* 1 when the record was listed. */
    bool erase(const dlr_t* dlr)
    {
        if (!set_.empty() && *set_.begin() == dlr) {
            set_.erase(set_.begin());
            return true;
        }
        return set_.erase(const_cast<dlr_t*>(dlr)) != 0;
    }
    bool contains(const dlr_t* dlr) const { return set_.count(const_cast<dlr_t*>(dlr)) != 0; }
    dlr_t* first() const { return set_.empty() ? nullptr : *set_.begin(); }
    dlr_t* extract_first()
    {
        if (set_.empty())
            return nullptr;
        dlr_t* dlr = *set_.begin();
        set_.erase(set_.begin());
        return dlr;
    }
    size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    void clear() { set_.clear(); }
    /* The first listed record that orders after probe (a record made to
     * hold the member and id of one that may have left the list). */
    typename set_t::const_iterator upper_bound(const dlr_t* probe) const
    {
        return set_.upper_bound(const_cast<dlr_t*>(probe));
    }
    typename set_t::const_iterator begin() const { return set_.begin(); }
    typename set_t::const_iterator end() const { return set_.end(); }
};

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
    std::unordered_map<std::string_view, dlr_t*> idmap; /* keys: the records' own id */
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
    dlr_orderedlist_t<&dlr_t::created> trimlist;
    dlr_orderedlist_t<&dlr_t::expires> list_expires;
    dlr_orderedlist_t<&dlr_t::expired> list_expired;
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
