/*
 * Refuses a send when the one made limit sends earlier to the same destination still lies inside
 * the period. flood_isok finds the destination in a hash map, writes the time into its ring, moves
 * the entry to the recent end of a circular list and trims the idle end, all in one locked
 * section. The list runs through the map's own nodes, so an entry must leave the list before its
 * node is erased.
 */
#include "routing/flood.h"

#include <limits.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/configreader.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/profiling.h"
#include "base/vbuf.h"
#include "connector/connectorchild.h"
#include "routing/notifier.h"
#include "routing/userdb.h"

/* Destinations are looked up by the caller's text without a copy. */
struct FloodKeyHash {
    using is_transparent = void;
    // Equal text hashes alike as std::string and std::string_view, so the caller's text finds the
    // stored key.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct flood_map_t {
    /* Each entry lives in its map node, so a look-up reaches the key and
     * the entry together; nodes never move while in the map. */
    std::unordered_map<std::string, flood_entry_t, FloodKeyHash, std::equal_to<>> entries;
};

namespace {

// The list is circular through the filter's head, so a linked entry has two neighbours and no end
// needs a special case. e keeps its old pointers: relink it or erase it.
void unlink_entry(flood_entry_t* e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
}

/* Links e as the most recently used. */
void link_newest(flood_t* flood, flood_entry_t* e)
{
    flood_entry_t* head = &flood->list;
    e->next = head;
    e->prev = head->prev;
    head->prev->next = e;
    head->prev = e;
}

/* Frees what the entry owns besides its node. */
void entry_release(flood_entry_t* e)
{
    if (e->times != e->inline_times)
        zek_free(e->times);
}

// Hands back the entry outside the recency list, whether found or new; the caller must link it
// before the lock is released, or the trim cannot reach it.
flood_entry_t* find_or_add(flood_t* flood, const char* destaddr)
{
    auto& entries = flood->map->entries;
    std::string_view key(destaddr);
    auto found = entries.find(key);
    if (found != entries.end()) {
        unlink_entry(&found->second);
        return &found->second;
    }
    // The new entry is value-initialised, so size and next_ix start at 0.
    auto added = entries.try_emplace(std::string(key)).first;
    flood_entry_t* e = &added->second;
    e->times = e->inline_times;
    e->room = FLOOD_INLINE_TIMES;
    e->key = added->first.c_str();
    return e;
}

/* Room for one more time in a ring still filling up. */
void grow(const flood_t* flood, flood_entry_t* e)
{
    // Runs only while size equals room and is below count, so the new ring is larger. With limit
    // 5, count is 6 and room goes from 4 to min(6, 8) = 6. The ring has not wrapped yet, so a
    // plain copy keeps the order.
    int room = std::min(flood->count, e->room * 2);
    auto* times = static_cast<time_t*>(zek_malloc(sizeof(time_t) * room));
    std::copy(e->times, e->times + e->size, times);
    entry_release(e);
    e->times = times;
    e->room = room;
}

time_t newest_time(const flood_t* flood, const flood_entry_t* e)
{
    if (e->size == 0)
        return 0;
    // Adding count keeps the index from going negative: with count 6 and next_ix 0 the newest time
    // is in slot 5.
    return e->times[(flood->count + e->next_ix - 1) % flood->count];
}

/* Records a send at now; the time of the send count - 1 sends before it,
 * 0 when there were fewer. */
time_t record_send(const flood_t* flood, flood_entry_t* e, time_t now)
{
    if (e->size < flood->count) {
        if (e->size == e->room)
            grow(flood, e);
        e->times[e->size++] = now;
        e->next_ix = e->size % flood->count;
        // The send that fills the ring sets next_ix to 0, where the oldest time stands. With limit
        // 5, sends one to five return 0 and the sixth returns the time of the first.
        return e->size < flood->count ? 0 : e->times[e->next_ix];
    }
    e->times[e->next_ix] = now;
    e->next_ix = (e->next_ix + 1) % flood->count;
    return e->times[e->next_ix];
}

}  // namespace

flood_t* flood_from_string(const char* text)
{
    int64_t values[2];
    int parts = 0;
    int unit = 0;
    if (dynconf_parse_rotate_values("FLOOD", text, values, &parts, &unit) != 0)
        return nullptr;
    int64_t interval = 0;
    // A limit of INT_MAX or more is refused because count is the limit plus one and must fit an
    // int.
    if (parts != 2 || values[1] >= INT_MAX ||
        dynconf_scale_value("FLOOD", values[0], dynconf_time_unit(unit), &interval) != 0 || interval > INT_MAX) {
        xlog(LOG_ERROR, "%s: Syntax error in %s: %s***\n", "flood_from_string", "FLOOD", text);
        return nullptr;
    }
    auto* flood = static_cast<flood_t*>(zek_calloc(1, sizeof(flood_t)));
    flood->count = static_cast<int>(values[1]) + 1;
    flood->interval = static_cast<int>(interval);
    flood->lock = mutex_create2();
    flood->map = new flood_map_t;
    flood->list.key = "head";
    // An empty list is the head pointing at itself, which is what the trim and the count loops
    // test for.
    flood->list.next = flood->list.prev = &flood->list;
    xlog(LOG_DEBUG, "%s: will allow max %ld messages per %d seconds\n", "flood_from_string",
         static_cast<long>(values[1]), flood->interval);
    return flood;
}

void flood_free(flood_t* flood)
{
    if (flood == nullptr)
        return;
    for (auto& [key, e] : flood->map->entries)
        entry_release(&e);
    delete flood->map;
    mutex_destroy(flood->lock);
    zek_free(flood);
}

void flood_trim(flood_t* flood, time_t now)
{
    if (now == flood->last_trim)
        return;
    long before = static_cast<long>(flood->map->entries.size());
    xlog(LOG_DEBUG, "%s: examing flood filter with %ld entries\n", "flood_trim", before);
    profiling_t timer;
    profiling_init(&timer);
    profiling_start(&timer);
    long removed = 0;
    flood_entry_t* head = &flood->list;
    while (head->next != head) {
        flood_entry_t* e = head->next;
        time_t newest = newest_time(flood, e);
        // Past this point even the newest time is outside the period, so dropping the entry
        // changes no later check. With 600 seconds an entry goes once it has been idle for 602.
        if (newest == 0 || now - newest <= flood->interval + 1)
            break;
        unlink_entry(e);
        entry_release(e);
        // e->key is the node's own text, so the node is found first and then erased by iterator.
        flood->map->entries.erase(flood->map->entries.find(std::string_view(e->key)));
        removed++;
    }
    flood->last_trim = now;
    std::string op = "trimming flood filter, removed " + std::to_string(removed) + " of " + std::to_string(before) +
                     " entries";
    vbuf_t* text = vbuf_createbuf(op.c_str());
    profiling_complete(&timer, text);
    vbuf_destroy(text);
    profiling_release(&timer);
}

int flood_isok(connectorchild_t* cc, QE* qe, time_t now)
{
    flood_t* flood = cc != nullptr && cc->connector != nullptr ? cc->connector->flood_filter : nullptr;
    if (flood == nullptr)
        return 0;
    const char* destaddr = qe_option_get(qe, QE_KEY_DESTADDR);
    if (destaddr == nullptr || *destaddr == '\0')
        return FLOOD_REFUSED;
    xlog(LOG_DEBUG2, "%s: %s ok to send qe `%lld' to `%s'?\n", "flood_isok", cc->connector->name,
         static_cast<long long>(qe->id_private), destaddr);
    time_t older;
    {
        mutex_guard guard(flood->lock);
        flood_entry_t* e = find_or_add(flood, destaddr);
        older = record_send(flood, e, now);
        link_newest(flood, e);
        flood_trim(flood, now);
    }
    // A send exactly one period after the older one passes. With 10m:5, the sixth send is refused
    // 599 seconds after the first and passes at 600.
    if (now - older >= flood->interval)
        return 0;
    notify_flood(cc, destaddr);
    cc_setflags(cc, CC_FLAG_KICK);
    access_lock_user(cc, FLOOD_LOCK_SECS);
    return FLOOD_REFUSED;
}

void flood_get_count(flood_t* flood, long* mapcount, long* nextcount, long* prevcount)
{
    // Takes the lock itself, unlike flood_trim. Every entry is linked once while the lock is free,
    // so the three counts agree.
    mutex_guard guard(flood->lock);
    *mapcount = static_cast<long>(flood->map->entries.size());
    *nextcount = 0;
    *prevcount = 0;
    const flood_entry_t* head = &flood->list;
    for (const flood_entry_t* e = head->next; e != head; e = e->next) {
        xlog(LOG_DEBUG2, "%s: next %s\n", "flood_get_count", e->key);
        (*nextcount)++;
    }
    for (const flood_entry_t* e = head->prev; e != head; e = e->prev) {
        xlog(LOG_DEBUG2, "%s: prev %s\n", "flood_get_count", e->key);
        (*prevcount)++;
    }
}
