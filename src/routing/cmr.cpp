/*
 * Remembers where the first part of a concatenated message went, so that later parts can follow
 * it. cmr_add_target stores the choice, and cmr_route finds it by reference and destination,
 * counts the part and drops the entry with the last one. cmr_expire removes entries whose
 * remaining parts did not come in time. The entries are shared by all callers and guarded by one
 * lock, which is released before a target is applied to a message.
 */
#include "routing/cmr.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/connectorchild.h"
#include "model/dynconf3.h"
#include "routing/routetarget.h"

namespace {

/* Default of CMREXPIRE, seconds. */
constexpr long kDefaultLifetime = 60;

/* What the first part of one concatenated message chose. */
struct CmrEntry {
    // The connector is kept by name and looked up again for each later part, so the entry holds no
    // pointer to a connector that may have gone.
    std::string connectorname;
    bool has_destaddr;
    std::string destaddr;
    int totpdus;
    // Parts seen so far. It starts at 1 for the part that made the entry; with totpdus 3, two more
    // matches bring it to 3 and remove the entry.
    int pducount;
    int ref;
    time_t starttime;
    // Owned by the entry. The struct has no destructor, so free_entry must run before an entry is
    // erased.
    routetarget_t* target;
};

/* Entries by concatenation reference; within one reference the
 * destination decides, a missing destination matching any. */
std::mutex lock;
std::unordered_map<int, std::vector<CmrEntry>> entries;
time_t (*clock_now)(void) = get_timing_secs;

// A message with a header that announces a single part is not treated as concatenated.
bool is_part(const QE* qe) { return qe != nullptr && qe->udh != nullptr && qe->udh->concatmax > 1; }

bool has_cmr(const connector_t* connector)
{
    return connector != nullptr &&
           (connector_getflags(const_cast<connector_t*>(connector), 0) & CONNECTOR_FLAGBIT_CMR) != 0;
}

bool same_dest(const CmrEntry& e, const char* destaddr)
{
    return !e.has_destaddr || destaddr == nullptr || e.destaddr == destaddr;
}

void free_entry(CmrEntry& e) { routetarget_free(e.target); }

}  // namespace

void cmr_add_target(QE* qe, connector_t* incoming, connector_t* outgoing, routetarget_t* target)
{
    if (!has_cmr(incoming) || !is_part(qe) || outgoing == nullptr)
        return;
    const char* destaddr = qe_option_get(qe, QE_KEY_DESTADDR);
    // The values follow the field order of CmrEntry. The target is duplicated, so the caller keeps
    // its own.
    CmrEntry e{outgoing->name, destaddr != nullptr, destaddr != nullptr ? destaddr : "", qe->udh->concatmax, 1,
               qe->udh->concatref, clock_now(), routetarget_dup(target)};
    xlog(LOG_DEBUG, "%s add entry for qe %s to %s\n", incoming->name, qe_id_s(qe), outgoing->name);
    std::lock_guard<std::mutex> guard(lock);
    entries[e.ref].push_back(std::move(e));
}

void cmr_add(QE* qe, connector_t* incoming, connector_t* outgoing)
{
    cmr_add_target(qe, incoming, outgoing, nullptr);
}

connector_t* cmr_route(connectorchild_t* cc, QE* qe)
{
    if (cc == nullptr || !has_cmr(cc->connector) || !is_part(qe))
        return nullptr;
    const char* destaddr = qe_option_get(qe, QE_KEY_DESTADDR);
    std::string name;
    routetarget_t* target = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = entries.find(qe->udh->concatref);
        if (it != entries.end()) {
            std::vector<CmrEntry>& list = it->second;
            // Entries of one reference are tried in the order they were added, and the first whose
            // destination fits is used.
            for (size_t i = 0; i < list.size(); i++) {
                CmrEntry& e = list[i];
                if (!same_dest(e, destaddr))
                    continue;
                name = e.connectorname;
                // The copy is made under the lock because the entry's own target may be freed just
                // below, or by another thread once the lock is released.
                target = routetarget_dup(e.target);
                if (++e.pducount >= e.totpdus) {
                    free_entry(e);
                    list.erase(list.begin() + static_cast<long>(i));
                    // An emptied list takes its map key with it. After this neither e, list nor it
                    // may be used, which is why the loop is left at once.
                    if (list.empty())
                        entries.erase(it);
                }
                break;
            }
        }
    }
    if (target == nullptr) {
        xlog(LOG_DEBUG2, "%s: no matching entry found for qe %s\n", cc->nameno, qe_id_s(qe));
        return nullptr;
    }
    xlog(LOG_DEBUG, "%s routing qe %s with destaddr `%s' to connector `%s'\n", cc->nameno, qe_id_s(qe),
         destaddr != nullptr ? destaddr : "", name.c_str());
    routelist_apply_target(cc, qe, target);
    routetarget_free(target);
    return connector_getbyname(name.c_str());
}

void cmr_expire(void)
{
    long lifetime = dynconf3_get_long_value(nullptr, CONF_CMREXPIRE, kDefaultLifetime);
    if (lifetime <= 0)
        return;
    time_t now = clock_now();
    int expired = 0;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = entries.begin(); it != entries.end();) {
        std::vector<CmrEntry>& list = it->second;
        for (size_t i = 0; i < list.size();) {
            // An entry goes only when strictly older than the lifetime: with 60 seconds and a
            // start at 100 it stays at 160 and goes at 161.
            if (list[i].starttime + lifetime < now) {
                free_entry(list[i]);
                list.erase(list.begin() + static_cast<long>(i));
                expired++;
            } else {
                i++;
            }
        }
        // Both branches yield the next valid position, as erasing invalidates the iterator of the
        // removed key.
        it = list.empty() ? entries.erase(it) : std::next(it);
    }
    if (expired > 0)
        xlog(LOG_DEBUG, "%d expired\n", expired);
}

void cmr_destroy(void)
{
    std::lock_guard<std::mutex> guard(lock);
    // Clearing the map would release the strings but not the targets, so these are freed first.
    for (auto& [ref, list] : entries)
        for (CmrEntry& e : list)
            free_entry(e);
    entries.clear();
}

int cmr_count(void)
{
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (auto& [ref, list] : entries)
        n += static_cast<int>(list.size());
    return n;
}

// Entries already stored keep the start times of the previous clock, so their ages are then
// measured against the new one.
void cmr_set_clock(time_t (*clock)(void)) { clock_now = clock != nullptr ? clock : get_timing_secs; }
