/* The state the delivery-report modules share (creation and claims,
 * matching, expiry and loading): the indexes, the ordered lists, the held
 * reports and the global settings. C++ only, inside the routing library.
 *
 * Conventions of this module:
 * - Records are spread over shards by a hash of their id. A shard's lock
 *   guards its id index, its three ordered lists and the busy and flags
 *   members of its records (dlr_lock_of), so work on the records of one
 *   message does not wait for work on those of another.
 * - The keyword index (kwmap, and addrmap beside it) is spread over
 *   keyword shards by a hash of the keyword; a record's id slot names the
 *   keyword shard it is listed in, changed only under both locks. A
 *   keyword shard's lock is taken before a record shard's lock, never
 *   after; no two shards of one kind are held at once. A record listed in
 *   a keyword shard is freed only after it left that shard, so a search
 *   holding the shard's lock may look at every record listed there.
 * - held_lock guards the held reports, the queued legacy files and the
 *   import mark; it too comes before a record shard's lock.
 * - An indexed record is in its shard's idmap, trimlist and list_expires
 *   (which a record leaves once a report reached its originator: it is
 *   never expired, until it is indexed again); with a keyword it is also
 *   in kwmap (and addrmap) unless a report holds it; after its expiry
 *   report it is in list_expired. The helpers below keep these
 *   memberships by record, so a record leaves a list even after its
 *   keyword changed.
 * - A record's created, expires and expired change only while it is out
 *   of the list ordered by that member, or through a re-insert.
 * - The flags of a claimed record belong to its claimer (the store's save
 *   changes them outside any lock): others read busy first and leave a
 *   claimed record's flags alone.
 */
#ifndef ZEK_ROUTING_DLRSTATE_H
#define ZEK_ROUTING_DLRSTATE_H

#ifdef __cplusplus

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

/* A delivery-report line: the calling function and the instance's log
 * name (or "-"), then the format's own arguments; with an instance it
 * goes to its connector's log under the connector's DLR_LOGLEVEL. */
#define DLRLOG(cc, level, fmt, ...)                                                                       \
    do {                                                                                                  \
        const connectorchild_t* dlrlog_cc_ = (cc);                                                        \
        if (dlrlog_cc_ != nullptr)                                                                        \
            xlog_cb(connectorchild_logcheck, dlrlog_cc_, cclog_rotate(dlrlog_cc_),                        \
                    (level) | LOGFACILITY_DLR, "%s: %s " fmt, __func__, dlrlog_cc_->nameno, ##__VA_ARGS__); \
        else                                                                                              \
            xlog((level) | LOGFACILITY_DLR, "%s: %s " fmt, __func__, "-", ##__VA_ARGS__);                 \
    } while (0)

/* A list of records ordered by one time member, ties by id in byte
 * order; it finds a record's place by the record, so a record is listed
 * at most once. */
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
    std::unordered_map<const dlr_t*, typename set_t::iterator> where_;

public:
    /* Lists the record in the place of its current member (moving it
     * when it was listed). */
    void insert(dlr_t* dlr)
    {
        erase(dlr);
        where_[dlr] = set_.insert(dlr).first;
    }
    /* 1 when the record was listed. */
    bool erase(const dlr_t* dlr)
    {
        auto it = where_.find(dlr);
        if (it == where_.end())
            return false;
        set_.erase(it->second);
        where_.erase(it);
        return true;
    }
    bool contains(const dlr_t* dlr) const { return where_.count(dlr) != 0; }
    dlr_t* first() const { return set_.empty() ? nullptr : *set_.begin(); }
    dlr_t* extract_first()
    {
        dlr_t* dlr = first();
        if (dlr != nullptr)
            erase(dlr);
        return dlr;
    }
    size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    void clear()
    {
        set_.clear();
        where_.clear();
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
    const std::unordered_map<std::string, std::vector<dlr_t*>>& lists() const { return lists_; }
    void clear()
    {
        lists_.clear();
        key_of_.clear();
    }
};

/* Shards of each kind. */
constexpr size_t kDlrShards = 16;

/* A record in the id index and the keyword shard it is listed in (-1:
 * none). */
struct dlr_slot_t {
    dlr_t* dlr = nullptr;
    int kwshard = -1;
};

/* The records whose ids hash to one shard. */
struct dlr_shard_t {
    mutex_t* lock = nullptr;
    std::unordered_map<std::string, dlr_slot_t> idmap;
    dlr_orderedlist_t<&dlr_t::created> trimlist;
    dlr_orderedlist_t<&dlr_t::expires> list_expires;
    dlr_orderedlist_t<&dlr_t::expired> list_expired;
};

/* The keywords that hash to one shard. */
struct dlr_kwshard_t {
    mutex_t* lock = nullptr;
    dlr_keyindex_t kwmap;   /* by keyword_without_0 */
    dlr_keyindex_t addrmap; /* records of kwmap by sourceaddr "\0" destaddr */
};

/* The module state; one instance, made by dlr_init. */
struct dlr_state_t {
    dlr_shard_t shards[kDlrShards];
    dlr_kwshard_t kwshards[kDlrShards];
    /* The number of indexed records, read without lock by the admission
     * check of every message that asks for a report. */
    std::atomic<size_t> count{0};
    mutex_t* held_lock = nullptr;
    std::vector<dlrinfo_t*> unmatched_dlrs;     /* held reports, oldest first */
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

/* The global settings (dlr_refresh); read without lock. The values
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

/* The shard of an id, and of a record (by its id, which does not change
 * while the record is indexed). */
dlr_shard_t& dlr_shard(const char* id);
dlr_shard_t& dlr_shard_of(const dlr_t* dlr);
/* The lock of the record's busy and flags. */
mutex_t* dlr_lock_of(const dlr_t* dlr);
/* The keyword shard of a keyword (without its leading "0"s). */
int dlr_kwshard_index(std::string_view keyword);

/* Index helpers; each takes the locks it needs. The caller holds the
 * record's claim, or the record is not yet reachable by others. */
/* The key of a record in addrmap. */
std::string dlr_addrkey(const dlr_t* dlr);
/* Lists the record in kwmap under keyword_without_0 (and in addrmap),
 * leaving the list of an earlier keyword; unlists it without keyword.
 * Nothing for a record that is not in the id index. */
void dlr_list_keyword(dlr_t* dlr);
/* Lists the record again under its addresses when it is listed under a
 * keyword. */
void dlr_relist_addresses(dlr_t* dlr);
/* Takes the record out of kwmap and addrmap of the keyword shard, and
 * notes that in its slot. Under that shard's lock; takes the record's. */
void dlr_unlist_keyword_locked(dlr_kwshard_t& kw, dlr_t* dlr);
/* Takes the record out of every index and list; the id entry goes only
 * when it points to this record. */
void dlr_unindex(dlr_t* dlr);
/* The record indexed under id (not claimed), or NULL. */
dlr_t* dlr_indexed(const char* id);
/* The record count (the size of the id index: a record the expiry no
 * longer looks at still counts). */
size_t dlr_count(void);

#endif

#endif
