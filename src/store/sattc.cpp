/*
 * Lends pool addresses to outgoing messages and finds the loan again when a reply arrives. A
 * message goes through sat_tc_create, which reuses a session, makes one on a free address or takes
 * over the one expiring first; a reply goes through sat_tc_restore. Both change a session only
 * while it is out of the two expiry lists, save it through the chosen back end and put it back
 * before they release the locks. The destination's list owns its sessions; the maps and the pool's
 * expiry list merely point at them, so a session must leave all of these before it is freed.
 */
#include <uuid/uuid.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/timeutil.h"
#include "model/dynconf3.h"
#include "store/satdb.h"
#include "store/storage.h"

namespace {

constexpr int SAT = LOGFACILITY_SAT;

bool persistfiles()
{
    return dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) != 0;
}

void free_entry(void* entry)
{
    satentry_free(static_cast<satentry_t*>(entry));
}

satentry_t* map_get(TCMAP* map, const vbuf_t* key)
{
    int size = 0;
    const void* value = tcmapget(map, key->ptr, static_cast<int>(key->len), &size);
    if (value == nullptr || size != sizeof(satentry_t*))
        return nullptr;
    // The map holds the bytes of a pointer, not a session, so the pointer is copied out rather
    // than read in place, which would assume alignment.
    satentry_t* entry = nullptr;
    memcpy(&entry, value, sizeof entry);
    return entry;
}

// Stores the pointer only; an existing key is overwritten, so in a threaded pool the source map
// names the newest session of a source and destination.
void map_put(TCMAP* map, const vbuf_t* key, satentry_t* entry)
{
    tcmapput(map, key->ptr, static_cast<int>(key->len), &entry, sizeof entry);
}

/* Deletes the key only while it still names this session: in a threaded
 * pool a newer session of the same pair may have taken it over. */
void map_out(TCMAP* map, const vbuf_t* key, const satentry_t* entry)
{
    if (map_get(map, key) == entry)
        tcmapout(map, key->ptr, static_cast<int>(key->len));
}

const char* text(const vbuf_t* b)
{
    return vbuf_notnull(b);
}

/* The two map keys of a session. */
struct MapKeys {
    vbuf_t source;
    vbuf_t sat;
    // The session must already have its list, as the destination comes from there. Source 100 lent
    // address 200 towards 300 gives the keys "100/300" and "200/300". They are built afresh for
    // adding and for removing, so these three texts must not change while the session is in the
    // maps.
    explicit MapKeys(const satentry_t* entry)
    {
        vbuf_init0(&source);
        vbuf_init0(&sat);
        const char* dest = text(&entry->list->destaddr);
        sat_buildkey(&source, text(&entry->sourceaddr), dest);
        sat_buildkey(&sat, text(&entry->sat_sourceaddr), dest);
    }
    ~MapKeys()
    {
        vbuf_freeptr(&source);
        vbuf_freeptr(&sat);
    }
    MapKeys(const MapKeys&) = delete;
    MapKeys& operator=(const MapKeys&) = delete;
};

void sat_tc_mapadd(satpool_t* pool, satentry_t* entry)
{
    MapKeys keys(entry);
    map_put(pool->source_map, &keys.source, entry);
    map_put(pool->sat_map, &keys.sat, entry);
}

/* The session lent address towards dest, if any. */
satentry_t* sat_tc_get(satpool_t* pool, const char* address, const char* dest)
{
    vbuf_t key;
    vbuf_init0(&key);
    sat_buildkey(&key, address, dest);
    satentry_t* entry = map_get(pool->sat_map, &key);
    vbuf_freeptr(&key);
    return entry;
}

// Both lists are ordered by expiry, so entry->expire must have its final value before this call.
void sat_tc_add_for_expire(satentry_t* entry)
{
    list_insert(entry->list->list_expires, entry);
    list_insert(entry->list->pool->list_expires, entry);
}

// Counterpart of sat_tc_add_for_expire. Changing the expiry of a session still in the AVL lists
// would break their order, and later extractions could miss it.
void take_out_for_change(satentry_t* entry)
{
    list_extract(entry->list->list_expires, entry);
    list_extract(entry->list->pool->list_expires, entry);
}

satlist_t* satlist_create(satpool_t* pool, const char* dest)
{
    auto* list = static_cast<satlist_t*>(zek_calloc(1, sizeof(satlist_t)));
    list->pool = pool;
    vbuf_init0(&list->destaddr);
    vbuf_append(&list->destaddr, dest);
    // This list frees its sessions when destroyed, unlike the pool's list, which is created as not
    // owning them.
    list->list_expires = list_create2(LISTTYPE_AVL, satentry_compare_expire, free_entry, __func__);
    list->lock = mutex_create2();
    int size = satpool_size(pool);
    // The remainder keeps the start within 0 to size - 1, and the size check avoids a division by
    // zero. Without SATPOOL_RANDOM the search starts at index 0, from the zeroed allocation.
    if ((pool->flags & SATPOOL_RANDOM) != 0 && size > 0)
        list->current = static_cast<int>(sat_db_tunables.random() % size);
    return list;
}

int satlist_isempty(const void* list, const void*)
{
    return list_size(static_cast<const satlist_t*>(list)->list_expires) == 0 ? 1 : 0;
}

satentry_t* new_session(satlist_t* list, const char* source, const char* address, time_t now)
{
    satentry_t* entry = satentry_create();
    vbuf_append(&entry->sourceaddr, source);
    vbuf_append(&entry->sat_sourceaddr, address);
    entry->expire = now + list->pool->expire;
    // Must precede sat_tc_mapadd, which reads the destination through the list. The session is not
    // yet in the expiry lists; the caller of sat_find_next adds it once it is filled.
    entry->list = list;
    sat_tc_mapadd(list->pool, entry);
    return entry;
}

struct FreeTest {
    satpool_t* pool;
    const char* dest;
};

// Free means not lent towards this destination: the same address can serve sessions towards other
// destinations at the same time.
int address_is_free(const char* address, void* arg)
{
    auto* t = static_cast<FreeTest*>(arg);
    return sat_tc_get(t->pool, address, t->dest) == nullptr ? 1 : 0;
}

/* A new session towards the list's destination (the list locked): a free
 * address, or the address of the session that expires first. */
satentry_t* satlist_next(connectorchild_t* cc, satlist_t* list, const char* source, const char* dest, time_t now)
{
    satpool_t* pool = list->pool;
    int size = satpool_size(pool);
    xlog(LOG_DEBUG2 | SAT, "%s: %s looking for first free sat address to %s, range size = %d\n", __func__,
         pool->name, dest, size);
    // Sessions towards one destination hold different addresses, so fewer sessions than addresses
    // means a free one should exist. With 3 addresses, 2 sessions lead to a search and 3 sessions
    // to a takeover.
    if (list_size(list->list_expires) < size) {
        FreeTest test = {pool, dest};
        int next = list->current;
        const char* address = sat_find_free_number(cc, pool, list->current, &next, address_is_free, &test);
        if (address == nullptr)
            return nullptr;
        // Moves on only after a successful search, so the next one starts behind the address just
        // lent and addresses are used in rotation.
        list->current = next;
        return new_session(list, source, address, now);
    }
    // The first session is taken even if its time is not over yet. Its former holder loses the
    // address, and later replies to it reach the new holder.
    auto* oldest = static_cast<satentry_t*>(list_extractfirst(list->list_expires));
    if (oldest == nullptr) {
        xlog(LOG_ERROR, "%s: %s internal error, zekd must be restarted", __func__, pool->name);
        return nullptr;
    }
    // Copied because the text belongs to the session freed below.
    std::string address(text(&oldest->sat_sourceaddr));
    // The 1 says that the session has already left the destination's list, so the removal takes it
    // out of the pool's list.
    satentry_remove(oldest, 1);
    satentry_free(oldest);
    satentry_t* entry = new_session(list, source, address.c_str(), now);
    xlog(LOG_DEBUG | SAT, "%s: %s using temporary address %s\n", __func__, pool->name, address.c_str());
    return entry;
}

/* The session for a message (the pool locked); its list stays locked
 * when one is given. */
satentry_t* sat_find_next(connectorchild_t* cc, satpool_t* pool, const char* source, const char* dest, time_t now)
{
    satlist_t* list = satpool_getlist(pool, dest, 1);
    if (list == nullptr)
        return nullptr;
    // A threaded pool skips the lookup and starts a new session for each message, even for a pair
    // that already has one.
    if ((pool->flags & SATPOOL_THREADED) == 0) {
        xlog(LOG_DEBUG2 | SAT, "%s: %s looking for existing session with %s in list at %p\n", __func__, pool->name,
             source, static_cast<void*>(list));
        vbuf_t key;
        vbuf_init0(&key);
        sat_buildkey(&key, source, dest);
        satentry_t* found = map_get(pool->source_map, &key);
        vbuf_freeptr(&key);
        if (found != nullptr) {
            xlog(LOG_DEBUG | SAT, "%s: %s using existing session as %s\n", __func__, pool->name,
                 text(&found->sat_sourceaddr));
            // The caller renews the expiry and then puts the session back into both lists.
            take_out_for_change(found);
            return found;
        }
    }
    xlog(LOG_DEBUG2 | SAT, "%s: %s create new satentry for source `%s' and destination `%s'\n", __func__, pool->name,
         source, dest);
    satentry_t* entry = satlist_next(cc, list, source, dest, now);
    if (entry != nullptr)
        return entry;
    // On failure no session is returned through which the caller could reach the list, so its lock
    // is released here.
    mutex_unlock(list->lock);
    xlog(LOG_ERROR | SAT, "%s: %s pool %s has no usable address for source `%s' and destination `%s'\n", __func__,
         pool->name, pool->name, source, dest);
    return nullptr;
}

void expire_pool(satpool_t* pool, void* arg)
{
    time_t now = *static_cast<time_t*>(arg);
    mutex_lock(pool->lock);
    int size = list_size(pool->list_expires);
    if (size > 0)
        xlog(LOG_DEBUG2 | SAT, "%s: expire from SAT pool %s with list size %d\n", __func__, pool->name, size);
    while (auto* entry = static_cast<satentry_t*>(list_extractfirst(pool->list_expires))) {
        // The list is in expiry order, so the first session still valid ends the walk: it goes
        // back in, and those behind it expire no earlier.
        if (satentry_isexpired(entry, now) == 0) {
            list_insert(pool->list_expires, entry);
            break;
        }
        satentry_expire(entry);
    }
    size = list_size(pool->list_expires);
    if (size > 0)
        xlog(LOG_DEBUG2 | SAT, "%s: no more entries in list_expires, list size %d\n", __func__, size);
    // Lists left without sessions are freed with their locks. This needs the pool's lock, since
    // lists are looked up and locked under it.
    int removed = tree_removebyfunc(pool->entries, satlist_isempty, nullptr);
    if (removed > 0)
        xlog(LOG_DEBUG2 | SAT, "%s: removing %d empty satlist entries\n", __func__, removed);
    mutex_unlock(pool->lock);
}

void persist_pool(satpool_t* pool, void* arg)
{
    mutex_lock(pool->lock);
    list_foreach(
        pool->list_expires, [](void* entry, void* a) { satentry_persist(static_cast<satentry_t*>(entry), static_cast<satarg_t*>(a)); },
        arg);
    mutex_unlock(pool->lock);
}

// An all-zero UUID marks a session that has not been given one yet.
bool has_uuid(const satentry_t* entry)
{
    static const unsigned char zero[sizeof entry->uuid] = {};
    return memcmp(entry->uuid, zero, sizeof zero) != 0;
}

} // namespace

// Call with the pool's lock held, which protects the lookup and the insertion. For a NULL or empty
// destination nothing is created or locked.
satlist_t* satpool_getlist(satpool_t* pool, const char* dest, int create)
{
    if (dest == nullptr || dest[0] == '\0')
        return nullptr;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, dest);
    auto* list = static_cast<satlist_t*>(tree_getvalue(pool->entries, &key));
    if (list == nullptr && create != 0) {
        xlog(LOG_DEBUG2 | SAT, "%s: %s create new satlist for %s\n", __func__, pool->name, dest);
        list = satlist_create(pool, dest);
        // From here the tree owns the list and frees it through satlist_free.
        tree_setvalue(pool->entries, &key, list);
    }
    vbuf_freeptr(&key);
    if (list != nullptr)
        mutex_lock(list->lock);
    return list;
}

void satlist_free(void* p)
{
    auto* list = static_cast<satlist_t*>(p);
    if (list == nullptr)
        return;
    list_destroy(list->list_expires);
    mutex_destroy(list->lock);
    vbuf_freeptr(&list->destaddr);
    zek_free(list);
}

void sat_tc_pool_init(satpool_t* pool)
{
    pool->list_expires = list_create2(LISTTYPE_AVL, satentry_compare_expire, PBUF_NOTOWNED, __func__);
    pool->entries = tree_create(satlist_free);
    pool->source_map = tcmapnew2(SAT_MAP_BUCKETS);
    pool->sat_map = tcmapnew2(SAT_MAP_BUCKETS);
}

// Drops the pool's sessions from memory only; their stored records stay and can be loaded again.
// The pool's list goes first, while the sessions it points at still exist, then the tree frees the
// lists with their sessions.
void sat_tc_pool_clear(satpool_t* pool)
{
    list_destroy(pool->list_expires);
    pool->list_expires = nullptr;
    tree_free(pool->entries);
    pool->entries = nullptr;
    tcmapdel(pool->source_map);
    pool->source_map = nullptr;
    tcmapdel(pool->sat_map);
    pool->sat_map = nullptr;
}

int sat_tc_save(satentry_t* entry)
{
    // The record includes the destination and the pool name, both reached through the list.
    if (entry->list == nullptr)
        return -1;
    // Generated once and then kept, so that a later save replaces the same record instead of
    // adding another.
    if (!has_uuid(entry))
        uuid_generate(entry->uuid);
    char storage[SAT_DB_BUFFER_SIZE + 1];
    vbuf_t data;
    vbuf_initbuf(&data, storage, sizeof storage);
    storage_pack_sat(&data, entry, text(&entry->list->destaddr), entry->list->pool->name);
    int r = sat_db_save_data(entry, &data);
    vbuf_freeptr(&data);
    return r;
}

// Does not free the session and takes no lock; both are up to the caller.
void sat_tc_remove(satentry_t* entry, int fromexpire)
{
    satlist_t* list = entry->list;
    if (list == nullptr)
        return;
    {
        MapKeys keys(entry);
        map_out(list->pool->source_map, &keys.source, entry);
        map_out(list->pool->sat_map, &keys.sat, entry);
    }
    // The caller has already extracted the session from one expiry list, and this takes it out of
    // the other: nonzero means it came from the destination's list, 0 from the pool's.
    list_extract(fromexpire != 0 ? list->pool->list_expires : list->list_expires, entry);
    sat_db_remove_entry(entry);
}

void sat_tc_expire(time_t now)
{
    sat_for_all_pools(expire_pool, &now);
}

int sat_tc_create(connectorchild_t* cc, QE* qe, satpool_t* pool, vbuf_t* source, const char* dest)
{
    time_t now = xgetsecs2(__func__);
    // Kept as a copy because source is overwritten with the pool address below, while the message
    // still has to record the original.
    std::string original(text(source));
    mutex_lock(pool->lock);
    satentry_t* entry = sat_find_next(cc, pool, original.c_str(), dest, now);
    if (entry == nullptr) {
        mutex_unlock(pool->lock);
        return SAT_NO_ADDRESS;
    }
    // Renews a reused session: with a lifetime of 3600 seconds, a message at 1000 moves the expiry
    // to 4600. It comes before the save so that the record holds the new time.
    entry->expire = now + pool->expire;
    sat_db_populate(cc, qe, pool, entry, dest);
    if (persistfiles())
        sat_db_save(entry);
    qe_option_replace(qe, QE_KEY_ORIGSOURCEADDR, original.c_str());
    vbuf_init(source);
    vbuf_appendbuf(source, &entry->sat_sourceaddr);
    sat_tc_add_for_expire(entry);
    // Locked in satpool_getlist on the way through sat_find_next; released before the pool's lock,
    // the reverse of the order of locking.
    mutex_unlock(entry->list->lock);
    mutex_unlock(pool->lock);
    return 0;
}

// The roles are swapped: the reply's source is the session's destination, and its destination is
// the lent address. If 100 wrote to 300 as 200, the reply from 300 to 200 is found under
// "200/300".
void sat_tc_restore(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, const char* source)
{
    bool soft = (pool->flags & SATPOOL_SOFTFAIL) != 0;
    mutex_lock(pool->lock);
    satlist_t* list = satpool_getlist(pool, source, 0);
    if (list == nullptr) {
        xlog(LOG_INFO | SAT, "%s: %s session with source `%s' not found in pool `%s'\n", __func__, pool->name, source,
             pool->name);
        if (!soft)
            info->rc = SAT_NO_SESSION;
        mutex_unlock(pool->lock);
        return;
    }
    const char* address = text(info->destaddr);
    satentry_t* entry = sat_tc_get(pool, address, source);
    if (entry != nullptr) {
        xlog(LOG_DEBUG2 | SAT,
             "%s: %s found entry with source `%s' sat_source `%s' list-dest `%s' route `%s' username `%s'\n",
             __func__, pool->name, text(&entry->sourceaddr), text(&entry->sat_sourceaddr), text(&list->destaddr),
             entry->route != nullptr ? text(entry->route) : "", text(&entry->username));
        take_out_for_change(entry);
        // A reply prolongs the loan just as a message does, so an active conversation keeps its
        // address.
        entry->expire = xgetsecs2(__func__) + pool->expire;
        if (persistfiles())
            sat_db_save(entry);
        sat_db_copy_to_qe(cc, pool, info, entry);
        sat_tc_add_for_expire(entry);
    } else {
        xlog(LOG_INFO | SAT, "%s: %s session with destination `%s' not found\n", __func__, pool->name, address);
        if (!soft)
            info->rc = SAT_NO_ADDRESS_SESSION;
    }
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
}

void sat_tc_persist(satarg_t* arg)
{
    sat_for_all_pools(persist_pool, arg);
}

int sat_tc_add_if_new(satpool_t* pool, const char* dest, satentry_t* entry)
{
    mutex_lock(pool->lock);
    satlist_t* list = satpool_getlist(pool, dest, 1);
    if (list == nullptr) {
        mutex_unlock(pool->lock);
        return -1;
    }
    // Checked before the session is linked anywhere, so the caller can simply free a refused one.
    if (sat_tc_get(pool, text(&entry->sat_sourceaddr), dest) != nullptr) {
        xlog(LOG_DEBUG | SAT, "%s: read duplicate mapping from %s to %s\n", __func__, text(&entry->sat_sourceaddr),
             dest);
        mutex_unlock(list->lock);
        mutex_unlock(pool->lock);
        return -1;
    }
    entry->list = list;
    sat_tc_mapadd(pool, entry);
    // Saved whatever PERSISTFILES says. Under LevelDB, a session loaded from the old hash file
    // lacks the flag, and this save is what moves it over.
    if ((entry->flags & sat_backend->stored_flag) == 0)
        sat_db_save(entry);
    // The expiry is kept as loaded, so a restart does not prolong a loan.
    sat_tc_add_for_expire(entry);
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
    return 0;
}
