#include "routing/dlrstate.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "base/mem.h"
#include "base/timeutil.h"
#include "store/dlrdb.h"

dlr_state_t* dlr_state = nullptr;
dlr_settings_t dlr_settings;
time_t (*dlr_clock)(void) = nullptr;

namespace {

const char* nn(const char* s) { return s != nullptr ? s : ""; }
bool empty(const char* s) { return s == nullptr || *s == '\0'; }

/* The record carries an id its client gave the message, other than its
 * own: kwinmap finds it by that id. */
bool has_client_id(const dlr_t* dlr) { return !empty(dlr->keywordin) && strcmp(dlr->keywordin, dlr->id) != 0; }

/* Whether indexing the record touches the keyword indexes: a record new
 * to the index without keyword and without a client's id (most records,
 * as their message is accepted) does not. */
bool keyword_indexed(const dlr_t* dlr, bool added)
{
    return !added || !empty(dlr_keyword_without_0(dlr)) || has_client_id(dlr);
}

/* Ends a claim that is not the last of a record marked for removal: false
 * when it is (the claim is left). Under the record's claim lock. */
bool end_other_claim_locked(dlr_t* dlr)
{
    if ((dlr->flags & DLR_FLAG_REMOVE) != 0 && dlr->busy <= 1)
        return false;
    if (dlr->busy > 0)
        dlr->busy--;
    return true;
}

}  // namespace

/* Frees an unindexed record that nobody else can reach: its legacy file
 * and stored copy go with it. */
void dlr_destroy_unindexed(dlr_t* dlr)
{
    if (const char* filename = dlr_filename(dlr); filename != nullptr)
        unlink(filename);
    if (dlr->flags & DLR_FLAG_STORED)
        dlr_db_remove(dlr);
    xlog(LOG_DEBUG2 | LOGFACILITY_DLR, "%s: free dlr %s at %p freeit %d\n", "dlr_remove", nn(dlr->id),
         static_cast<void*>(dlr), (dlr->flags & DLR_FLAG_REMOVE) != 0);
    dlr_free(dlr);
}

/* Indexes the record under its id and in the time lists, under id_lock:
 * -1, leaving it unindexed, when another record holds its id (that one
 * is the message's record, which may be in use right now); 1 when it was
 * not indexed before, 0 when it was. */
int dlr_index_id_locked(dlr_t* dlr)
{
    size_t before = dlr_state->idmap.size();
    if (dlr_state->idmap.insert(dlr) != dlr)
        return -1;
    bool added = dlr_state->idmap.size() != before;
    dlr_state->count.store(dlr_state->idmap.size(), std::memory_order_relaxed);
    dlr_state->trimlist.insert(dlr);
    dlr_state->list_expires.insert(dlr);
    return added ? 1 : 0;
}

/* The keyword half of indexing, under kw_lock. */
void dlr_index_keyword_locked(dlr_t* dlr, bool added)
{
    if (added && has_client_id(dlr))
        dlr_state->kwinmap.add(dlr, dlr->keywordin);
    dlr_list_keyword_locked(dlr);
}

time_t dlr_now(void) { return dlr_clock != nullptr ? dlr_clock() : xgetsecs2("dlr"); }

struct timeval dlr_default_delay(void)
{
    long long usecs = dlr_settings.delay_usecs.load(std::memory_order_relaxed);
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(usecs / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(usecs % 1000000);
    return tv;
}

void dlr_state_create(void)
{
    if (dlr_state != nullptr)
        return;
    auto* state = new dlr_state_t;
    state->id_lock = mutex_create_spinlock2("dlr ids");
    state->kw_lock = mutex_create_spinlock2("dlr keywords");
    for (mutex_t*& lock : state->claim_locks)
        lock = mutex_create_spinlock2("dlr claims");
    dlr_state = state;
}

void dlr_state_destroy(void)
{
    dlr_state_t* state = dlr_state;
    if (state == nullptr)
        return;
    dlr_state = nullptr;
    state->idmap.for_each([](dlr_t* dlr) { dlr_free(dlr); });
    for (dlrinfo_t* info : state->unmatched_dlrs) {
        qe_free2(info->qe, 0);
        dlrinfo_free(info);
    }
    for (dlr_fileinfo_t* file : state->dlr_load_list) {
        zek_free(file->path);
        zek_free(file);
    }
    mutex_destroy(state->id_lock);
    mutex_destroy(state->kw_lock);
    for (mutex_t* lock : state->claim_locks)
        mutex_destroy(lock);
    delete state;
}

mutex_t* dlr_claim_lock(const dlr_t* dlr)
{
    /* Records lie at least 16 bytes apart; the multiplication spreads
     * neighbours over the set. */
    constexpr uint64_t kSpread = 0x9E3779B97F4A7C15ULL;
    constexpr int kBits = 6; /* 64 locks */
    static_assert(std::tuple_size_v<decltype(dlr_state_t::claim_locks)> == 1u << kBits);
    uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dlr)) >> 4) * kSpread;
    return dlr_state->claim_locks[h >> (64 - kBits)];
}

bool dlr_idle(const dlr_t* dlr)
{
    mutex_guard claim(dlr_claim_lock(dlr));
    return dlr_idle_locked(dlr);
}

bool dlr_cache_locked(dlr_t* dlr)
{
    int added = dlr_index_id_locked(dlr);
    if (added < 0)
        return false;
    if (keyword_indexed(dlr, added > 0)) {
        mutex_guard keywords(dlr_state->kw_lock);
        dlr_index_keyword_locked(dlr, added > 0);
    }
    return true;
}

dlr_t* dlr_idindex_t::find(std::string_view id) const
{
    if (slots_.empty())
        return nullptr;
    for (size_t at = home_of(id); slots_[at] != nullptr; at = next_of(at))
        if (id == slots_[at]->id)
            return slots_[at];
    return nullptr;
}

dlr_t* dlr_idindex_t::insert(dlr_t* dlr)
{
    if (dlr_t* held = find(dlr->id); held != nullptr)
        return held;
    if (2 * (size_ + 1) > slots_.size())
        grow();
    size_t at = home_of(dlr->id);
    while (slots_[at] != nullptr)
        at = next_of(at);
    slots_[at] = dlr;
    size_++;
    return dlr;
}

bool dlr_idindex_t::erase(dlr_t* dlr)
{
    if (slots_.empty() || dlr->id == nullptr)
        return false;
    size_t gap = home_of(dlr->id);
    while (slots_[gap] != dlr) {
        if (slots_[gap] == nullptr)
            return false;
        gap = next_of(gap);
    }
    /* Each later record of the run whose own slot does not lie in the
     * cyclic range after the gap up to it moves into the gap, so that
     * every search still finds it before a free slot. */
    for (size_t at = next_of(gap); slots_[at] != nullptr; at = next_of(at)) {
        size_t home = home_of(slots_[at]->id);
        bool reachable = gap <= at ? (gap < home && home <= at) : (gap < home || home <= at);
        if (!reachable) {
            slots_[gap] = slots_[at];
            gap = at;
        }
    }
    slots_[gap] = nullptr;
    size_--;
    return true;
}

void dlr_idindex_t::grow()
{
    std::vector<dlr_t*> old(slots_.empty() ? 128 : slots_.size() * 2, nullptr);
    old.swap(slots_);
    for (dlr_t* d : old) {
        if (d == nullptr)
            continue;
        size_t at = home_of(d->id);
        while (slots_[at] != nullptr)
            at = next_of(at);
        slots_[at] = d;
    }
}

void dlr_idindex_t::clear()
{
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
}

void dlr_keyindex_t::add(dlr_t* dlr, const std::string& key)
{
    auto it = key_of_.find(dlr);
    if (it != key_of_.end()) {
        if (it->second == key)
            return;
        remove(dlr);
    }
    lists_[key].push_back(dlr);
    key_of_[dlr] = key;
}

bool dlr_keyindex_t::remove(const dlr_t* dlr)
{
    auto it = key_of_.find(dlr);
    if (it == key_of_.end())
        return false;
    auto list = lists_.find(it->second);
    if (list != lists_.end()) {
        std::erase(list->second, dlr);
        if (list->second.empty())
            lists_.erase(list);
    }
    key_of_.erase(it);
    return true;
}

const std::vector<dlr_t*>* dlr_keyindex_t::find(const std::string& key) const
{
    auto it = lists_.find(key);
    return it != lists_.end() ? &it->second : nullptr;
}

std::string dlr_addrkey(const dlr_t* dlr)
{
    std::string key = nn(dlr->sourceaddr);
    key.push_back('\0');
    key += nn(dlr->destaddr);
    return key;
}

void dlr_list_keyword_locked(dlr_t* dlr)
{
    const char* key = dlr_keyword_without_0(dlr);
    if (empty(key)) {
        dlr_unlist_keyword_locked(dlr);
        return;
    }
    dlr_state->kwmap.add(dlr, key);
    if (!empty(dlr->sourceaddr) && !empty(dlr->destaddr))
        dlr_state->addrmap.add(dlr, dlr_addrkey(dlr));
    else
        dlr_state->addrmap.remove(dlr);
}

void dlr_unlist_keyword_locked(const dlr_t* dlr)
{
    dlr_state->kwmap.remove(dlr);
    dlr_state->addrmap.remove(dlr);
}

void (*dlr_between_unindex_halves)(dlr_t* dlr) = nullptr;

void dlr_unindex_id_locked(dlr_t* dlr)
{
    if (dlr->id != nullptr) {
        dlr_state->idmap.erase(dlr);
        dlr_state->count.store(dlr_state->idmap.size(), std::memory_order_relaxed);
    }
    dlr_state->trimlist.erase(dlr);
    dlr_state->list_expires.erase(dlr);
    dlr_state->list_expired.erase(dlr);
}

void dlr_unindex_keyword_locked(dlr_t* dlr)
{
    dlr_state->kwinmap.remove(dlr);
    dlr_unlist_keyword_locked(dlr);
}

void dlr_unindex_locked(dlr_t* dlr)
{
    dlr_unindex_id_locked(dlr);
    dlr_unindex_keyword_locked(dlr);
}

size_t dlr_count_locked(void) { return dlr_state->idmap.size(); }

void dlr_end_claim(dlr_t* dlr)
{
    {
        mutex_guard claim(dlr_claim_lock(dlr));
        if (end_other_claim_locked(dlr))
            return;
    }
    /* Most likely the last claim of a record to go. It leaves the id
     * index and the time lists first, unless another claim came meanwhile
     * (the expiry and the trimming claim records in use, to list them
     * again) or the mark went: then nothing that walks them finds it any
     * more. It leaves the keyword indexes in a hold of their own, so the
     * two locks are never held together here. */
    {
        mutex_guard ids(dlr_state->id_lock);
        mutex_guard claim(dlr_claim_lock(dlr));
        if (end_other_claim_locked(dlr))
            return;
        dlr_unindex_id_locked(dlr);
    }
    if (dlr_between_unindex_halves != nullptr)
        dlr_between_unindex_halves(dlr);
    /* Meanwhile only a claim by its keyword can have come (a client's
     * change of its messages claims records in use): that claim's end
     * does this again, and the id half finds nothing left to do. */
    {
        mutex_guard keywords(dlr_state->kw_lock);
        mutex_guard claim(dlr_claim_lock(dlr));
        if (end_other_claim_locked(dlr))
            return;
        dlr_unindex_keyword_locked(dlr);
    }
    dlr_destroy_unindexed(dlr);
}
