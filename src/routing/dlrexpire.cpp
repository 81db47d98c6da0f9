#include "routing/dlrexpire.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/util.h"
#include "connector/cclog.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "daemon/zekd.h"
#include "model/confkeys.h"
#include "routing/dlr.h"
#include "routing/dlrload.h"
#include "routing/dlrmatch.h"
#include "routing/dlrstate.h"

namespace {

constexpr int DLR = LOGFACILITY_DLR;
/* A record this long past its expiry (or its expiry report) is removed
 * even when no report came to end it. */
constexpr time_t kAncientSecs = 3600;
/* A stored record that expired this long before a start is not loaded. */
constexpr time_t kLoadGraceSecs = 86400;
constexpr const char* kLegacyFile = "dlrs.dat";
/* Records an expiry pass takes off a list under one hold of the lock:
 * reports and new records go on between slices of a long pass. */
constexpr size_t kExpirySlice = 256;

using records_t = std::vector<dlr_t*>;

/* Ends the claims of records set aside, after they were listed again. */
void release_all(const records_t& records)
{
    for (dlr_t* d : records)
        dlr_release(d);
}

/* Marks a claimed record for removal at its last release; a record
 * about to go needs no save. Under its claim lock. */
void mark_for_removal_locked(dlr_t* d)
{
    d->flags = (d->flags | DLR_FLAG_REMOVE) & ~DLR_FLAG_CHANGED;
}

void remove_claimed(dlr_t* d)
{
    {
        mutex_guard guard(dlr_claim_lock(d));
        mark_for_removal_locked(d);
    }
    dlr_release(d);
}

bool is_ancient(const dlr_t* d, time_t now)
{
    return d->expires < now - kAncientSecs || (dlr_expired(d) > 0 && dlr_expired(d) < now - kAncientSecs);
}

/* Takes up to a slice of ancient records off the expired list: those
 * idle are claimed and marked for removal into ancient, those in use are
 * claimed into aside (listed again after the pass). True when the slice
 * was full, so more may be due. */
bool take_ancient(time_t now, records_t* ancient, records_t* aside)
{
    dlr_state_t* s = dlr_state;
    mutex_guard guard(s->id_lock);
    size_t taken = 0;
    for (dlr_t* d = s->list_expired.first(); d != nullptr && is_ancient(d, now); d = s->list_expired.first()) {
        if (taken++ == kExpirySlice)
            return true;
        s->list_expired.erase(d);
        mutex_guard claim(dlr_claim_lock(d));
        bool in_use = d->busy > 0 || (d->flags & DLR_FLAG_REMOVE) != 0;
        d->busy++;
        if (in_use) {
            aside->push_back(d);
            continue;
        }
        mark_for_removal_locked(d);
        ancient->push_back(d);
    }
    return false;
}

/* Removes the records that stayed an hour past their expiry, a slice at
 * a time; those in use are seen again on the next pass. */
void remove_ancient(time_t now)
{
    dlr_state_t* s = dlr_state;
    {
        // The lists change under reports running on other threads.
        mutex_guard guard(s->id_lock);
        xlog(LOG_DEBUG2 | DLR, "%s: checking list_expired with size %d\n", "dlr_expire_lists",
             static_cast<int>(s->list_expired.size()));
    }
    records_t aside;
    size_t removed = 0;
    for (bool more = true; more;) {
        records_t ancient;
        more = take_ancient(now, &ancient, &aside);
        release_all(ancient);
        removed += ancient.size();
    }
    {
        mutex_guard guard(s->id_lock);
        for (dlr_t* d : aside)
            s->list_expired.insert(d);
    }
    if (!aside.empty())
        xlog(LOG_DEBUG2 | DLR, "%s: putting back %d dlrs into list_expired, which are already being handled\n",
             "dlr_expire_lists", static_cast<int>(aside.size()));
    release_all(aside);
    if (removed > 0)
        xlog(LOG_DEBUG2 | DLR, "%s: removed %d ancient records\n", "dlr_expire_lists", static_cast<int>(removed));
}

/* Takes up to a slice of due records off the expiry list: those to
 * expire (claimed), and those in use or already expired (claimed, set
 * aside). A record that already passed a report on is never expired: it
 * leaves the list. True when the slice was full, so more may be due. */
bool take_due(time_t now, records_t* due, records_t* aside)
{
    dlr_state_t* s = dlr_state;
    mutex_guard guard(s->id_lock);
    size_t taken = 0;
    for (dlr_t* d = s->list_expires.first(); d != nullptr && d->expires <= now; d = s->list_expires.first()) {
        if (taken++ == kExpirySlice)
            return true;
        s->list_expires.erase(d);
        mutex_guard claim(dlr_claim_lock(d));
        bool in_use = d->busy > 0 || (d->flags & (DLR_FLAG_EXPIRED | DLR_FLAG_REMOVE)) != 0;
        if (!in_use && (d->flags & DLR_FLAG_REPORTED) != 0)
            continue;
        d->busy++;
        (in_use ? aside : due)->push_back(d);
    }
    return false;
}

/* Lists a record as expired now. Under id_lock. */
void list_expired_locked(dlr_t* d, time_t now)
{
    dlr_state->list_expired.erase(d);
    dlr_set_expired(d, now);
    dlr_state->list_expired.insert(d);
}

int expiry_status(const dlr_t* d)
{
    int status = (d->flags & DLR_FLAG_EXPIRES_STATUS_MASK) >> DLR_FLAG_EXPIRES_STATUS_SHIFT;
    return status != 0 ? status : dlr_settings.expires_status.load();
}

std::string legacy_path()
{
    return std::string(zekdir != nullptr ? zekdir : ".") + "/" + kLegacyFile;
}

/* Every indexed record; at start-up and shutdown, when no report runs. */
records_t all_records()
{
    records_t all;
    mutex_guard guard(dlr_state->id_lock);
    all.reserve(dlr_state->idmap.size());
    dlr_state->idmap.for_each([&all](dlr_t* d) { all.push_back(d); });
    return all;
}

/* Writes records to the store: all when forced or when they were not
 * written as they changed, else those still marked changed (a save
 * that failed), which would be lost otherwise. */
void save_records(const records_t& records, int forced)
{
    bool all = forced != 0 || dlr_settings.persistdlrs.load() == 0;
    for (dlr_t* d : records)
        if (all || (d->flags & DLR_FLAG_CHANGED) != 0)
            dlr_db_save(d);
}

/* The store had to make its file anew while loading: every record held
 * is written again and stays held. */
void store_rewrite(int all)
{
    if (dlr_state != nullptr)
        save_records(all_records(), all);
}

int clamp_int(long value)
{
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int>(value);
}

/* DLR_DELAY in microseconds; a value out of range holds reports back
 * not at all or at most a day, rather than overflowing. */
long long delay_usecs(double seconds)
{
    constexpr double kMaxDelaySecs = 86400;
    if (!(seconds > 0))
        return 0;
    return static_cast<long long>((seconds < kMaxDelaySecs ? seconds : kMaxDelaySecs) * 1e6);
}

}  // namespace

void dlr_module_install(void)
{
    dlr_db_hooks_t store = {};
    store.create = dlr_create;
    store.allow_load = dlr_allow_load;
    store.cache_from_load = dlr_cache_from_load;
    store.flush = store_rewrite;
    dlr_db_hooks_install(&store);
}

int dlr_init(void)
{
    dlr_state_create();
    xlog(LOG_DEBUG | DLR, "%s: started\n", "dlr_init");
    int r = dlr_db_init();
    /* Records of the old file are read only into a store that opened:
     * the file is deleted once read. */
    if (r == 0)
        dlrs_load(legacy_path().c_str());
    xlog(LOG_DEBUG | DLR, "%s: done, return %d\n", "dlr_init", r);
    return r;
}

void dlr_refresh(dynconf3_t* config)
{
    int maxsize = clamp_int(dynconf3_get_long_value(config, CONF_DLRSSIZE, DLR_DEFAULT_DLRSSIZE));
    long reject_default = maxsize < 0 ? -1 : static_cast<long>(maxsize) + DLR_DEFAULT_DLRSSIZE_MARGIN;
    int reject = clamp_int(dynconf3_get_long_value(config, CONF_DLRSSIZE_REJECT, reject_default));
    int dlrvp = clamp_int(dynconf3_get_long_value(config, CONF_DLRVP, DLR_DEFAULT_DLRVP));
    double delay = dynconf3_get_float_value(config, CONF_DLR_DELAY, 1.0);
    int expires_status =
        clamp_int(dynconf3_get_long_value(config, CONF_DLR_EXPIRES_STATUS, DLR_DEFAULT_EXPIRES_STATUS));
    int expires_error = clamp_int(dynconf3_get_long_value(config, CONF_DLR_EXPIRES_ERROR, -1));
    dlr_settings.dlrs_maxsize = maxsize;
    dlr_settings.dlrssize_reject = reject;
    dlr_settings.dlrvp = dlrvp;
    dlr_settings.delay_usecs = delay_usecs(delay);
    dlr_settings.expires_status = expires_status;
    dlr_settings.expires_error = expires_error;
    dlr_settings.persistdlrs = zekd.persistdlrs;
    xlog(LOG_DEBUG | DLR, "%s: dlrs_maxsize=%d dlrssize_reject=%d dlrvp=%d expires_status=%d expires_error=%d\n",
         "dlr_refresh", maxsize, reject, dlrvp, expires_status, expires_error);
}

int dlr_allow_load(dlr_t* dlr, time_t now)
{
    if (dlr->expires < now - kLoadGraceSecs)
        return 0;
    int maxsize = dlr_settings.dlrs_maxsize.load();
    if (maxsize < 0 || dlr_state == nullptr)
        return 1;
    mutex_guard guard(dlr_state->id_lock);
    return dlr_count_locked() < static_cast<size_t>(maxsize) ? 1 : 0;
}

void dlr_cache_from_load(dlr_t* dlr)
{
    xlog(LOG_DEBUG2 | DLR, "%s: saving loaded dlr `%s' at %p\n", "dlr_cache_from_load", dlr->id,
         static_cast<void*>(dlr));
    if (dlr_state == nullptr || dlr->id == nullptr) {
        dlr_free(dlr);
        return;
    }
    {
        mutex_guard guard(dlr_state->id_lock);
        if (dlr_t* held = dlr_state->idmap.find(dlr->id); held != nullptr) {
            xlog(LOG_DEBUG2 | DLR, "%s: already have dlr `%s' at %p\n", "dlr_cache_from_load", dlr->id,
                 static_cast<void*>(held));
            guard.unlock();
            dlr_free(dlr);
            return;
        }
        dlr->flags |= DLR_FLAG_STORED;
        dlr->busy = 0;
    }
    dlr_cache(dlr);
}

void dlr_expire(dlr_t* dlr)
{
    if ((dlr->status & DLRVALUE_PROXY) != 0) {
        xlog(LOG_DEBUG2 | DLR, "%s: dlr at %p killed by proxy\n", "dlr_expire", static_cast<void*>(dlr));
        remove_claimed(dlr);
        return;
    }
    time_t now = dlr_now();
    {
        mutex_guard guard(dlr_state->id_lock);
        dlr_state->trimlist.erase(dlr);
    }
    connector_t* connector = dlr->connectorname != nullptr ? connector_getbyname(dlr->connectorname) : nullptr;
    connectorchild_t* cc = connector_getdummychild(connector);
    if (cc == nullptr) {
        /* Nobody is left to report to: the record stays matchable for an
         * hour and then goes with the ancient ones. */
        xlog(LOG_DEBUG | DLR, "%s: %s not found\n", "dlr_expire", dlr->connectorname ? dlr->connectorname : "");
        {
            mutex_guard guard(dlr_state->id_lock);
            list_expired_locked(dlr, now);
        }
        dlr_release(dlr);
        return;
    }
    int status = expiry_status(dlr);
    CCLOG(cc, LOG_DEBUG | DLR, "sending status %d for dlr %s\n", status, dlr->id);
    {
        mutex_guard guard(dlr_state->id_lock);
        list_expired_locked(dlr, now);
        mutex_guard claim(dlr_claim_lock(dlr));
        dlr->flags |= DLR_FLAG_REMOVABLE | DLR_FLAG_EXPIRED;
    }
    dlrinfo_t* info = dlrinfo_create();
    info->status = status;
    int error = dlr_settings.expires_error.load();
    if (error >= 0)
        info->bufferedstatus = error;
    dlr_send2(cc, dlr, nullptr, nullptr, info, nullptr);
    dlrinfo_free(info);
    CCLOG(cc, LOG_DEBUG2 | DLR, "done\n");
}

void dlr_expire_lists(void)
{
    dlr_state_t* s = dlr_state;
    time_t now = dlr_now();
    remove_ancient(now);
    {
        mutex_guard guard(s->id_lock);
        xlog(LOG_DEBUG2 | DLR, "%s: checking list_expires with size %d\n", "dlr_expire_lists",
             static_cast<int>(s->list_expires.size()));
    }
    size_t expired = 0;
    records_t aside;
    for (bool more = true; more;) {
        records_t due;
        more = take_due(now, &due, &aside);
        for (dlr_t* d : due)
            dlr_expire(d);
        expired += due.size();
    }
    {
        mutex_guard guard(s->id_lock);
        for (dlr_t* d : aside)
            s->list_expires.insert(d);
    }
    release_all(aside);
    if (expired > 0)
        xlog(LOG_DEBUG2 | DLR, "%s: expired %d records\n", "dlr_expire_lists", static_cast<int>(expired));
    dlr_trim();
}

void dlr_trim(void)
{
    dlr_state_t* s = dlr_state;
    {
        mutex_guard guard(s->id_lock);
        xlog(LOG_DEBUG2 | DLR, "%s: before list_extract: trimlist size %d expires %d expired %d\n", "dlr_trim",
             static_cast<int>(s->trimlist.size()), static_cast<int>(s->list_expires.size()),
             static_cast<int>(s->list_expired.size()));
        if (s->trimlist.empty() && s->list_expires.empty() && s->list_expired.empty())
            return;
    }
    records_t aside;
    for (;;) {
        int maxsize = dlr_settings.dlrs_maxsize.load();
        dlr_t* victim = nullptr;
        {
            mutex_guard guard(s->id_lock);
            if (maxsize < 0 || dlr_count_locked() < static_cast<size_t>(maxsize))
                break;
            victim = s->trimlist.extract_first();
            if (victim == nullptr)
                break;
            mutex_guard claim(dlr_claim_lock(victim));
            xlog(LOG_DEBUG2 | DLR, "%s: examine dlr %s busy %d freeit %d trimlist size now %d\n", "dlr_trim",
                 victim->id, victim->busy, (victim->flags & DLR_FLAG_REMOVE) != 0 ? 1 : 0,
                 static_cast<int>(s->trimlist.size()));
            bool in_use = victim->busy > 0 || (victim->flags & DLR_FLAG_REMOVE) != 0;
            victim->busy++;
            if (in_use) {
                xlog(LOG_DEBUG2 | DLR, "%s: found busy dlr %s at %p keyword %s\n", "dlr_trim", victim->id,
                     static_cast<void*>(victim), victim->keyword ? victim->keyword : "");
                aside.push_back(victim);
                continue;
            }
            mark_for_removal_locked(victim);
            xlog(LOG_DEBUG2 | DLR, "%s: trimlist removes dlr at %p id %s keyword %s\n", "dlr_trim",
                 static_cast<void*>(victim), victim->id, victim->keyword ? victim->keyword : "");
        }
        dlr_release(victim);
    }
    {
        mutex_guard guard(s->id_lock);
        for (dlr_t* d : aside)
            s->trimlist.insert(d);
    }
    release_all(aside);
    mutex_guard guard(s->id_lock);
    xlog(LOG_DEBUG2 | DLR, "%s: done, trimlist size is now %d\n", "dlr_trim", static_cast<int>(s->trimlist.size()));
}

void dlr_checkexpire(void)
{
    dlr_state_t* s = dlr_state;
    if (s == nullptr)
        return;
    bool any = false;
    {
        mutex_guard guard(s->id_lock);
        int trim = static_cast<int>(s->trimlist.size());
        int expires = static_cast<int>(s->list_expires.size());
        int expired = static_cast<int>(s->list_expired.size());
        any = trim + expires + expired > 0;
        xlog((any ? LOG_DEBUG : LOG_DEBUG2) | DLR, "%s: enter, trimlist size %d expires %d expired %d\n",
             "dlr_checkexpire", trim, expires, expired);
    }
    if (any)
        dlr_expire_lists();
    dlr_trim_unmatched();
    xlog(LOG_DEBUG2 | DLR, "%s: done\n", "dlr_checkexpire");
}

void dlr_flush(int forced)
{
    dlr_state_t* s = dlr_state;
    if (s == nullptr)
        return;
    records_t all = all_records();
    {
        mutex_guard ids(s->id_lock);
        mutex_guard keywords(s->kw_lock);
        s->idmap.clear();
        s->count.store(0, std::memory_order_relaxed);
        s->kwmap.clear();
        s->addrmap.clear();
        s->kwinmap.clear();
        s->trimlist.clear();
        s->list_expires.clear();
        s->list_expired.clear();
    }
    xlog(LOG_DEBUG | DLR, "%s: writing %d records\n", "dlr_flush", static_cast<int>(all.size()));
    save_records(all, forced);
    for (dlr_t* d : all)
        dlr_free(d);
}

void dlr_shutdown(void)
{
    xlog(LOG_DEBUG | DLR, "%s: enter\n", "dlr_shutdown");
    dlr_state_t* s = dlr_state;
    if (s == nullptr)
        return;
    {
        mutex_guard guard(s->id_lock);
        xlog(LOG_DEBUG2 | DLR, "%s: trimlist has %d entries\n", "dlr_shutdown", static_cast<int>(s->trimlist.size()));
        s->trimlist.clear();
        s->list_expires.clear();
        s->list_expired.clear();
    }
    dlr_flush(0);
    dlr_db_shutdown();
    dlr_state_destroy();
    xlog(LOG_DEBUG | DLR, "%s: done\n", "dlr_shutdown");
}
