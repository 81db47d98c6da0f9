/*
 * Lends addresses from a pool to message senders for a limited time, maps a reply to a lent
 * address back to its session, and keeps sessions in a key-value file across restarts. The
 * sat_db_* wrappers call through sat_backend; both tables share the in-memory sat_tc_* operations
 * and differ only in init and in the flag marking a stored session. Pools are reached through the
 * installed hooks. A session is found through two maps and ages in two lists sorted by expiry, so
 * it must be out of both lists while its expiry changes. The pool lock is taken before a
 * destination list's lock.
 */
#include "store/satdb.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "model/dynconf3.h"
#include "store/kv.h"
#include "store/storage.h"
#include "store/xmlfields.h"

const sat_db_ops_t sat_tc_ops = {
    sat_tc_init,       sat_db_files_shutdown, sat_db_files_save, sat_db_files_remove, sat_db_files_loadall,
    sat_tc_pool_init,  sat_tc_pool_clear, sat_tc_save,    sat_tc_remove,       sat_tc_expire,
    sat_tc_create,     sat_tc_restore,  sat_tc_persist,   sat_tc_add_if_new,   nullptr,
    SATENTRY_FLAG_STORED_TC,
};
const sat_db_ops_t sat_leveldb_ops = {
    sat_leveldb_init,  sat_db_files_shutdown, sat_db_files_save, sat_db_files_remove, sat_db_files_loadall,
    sat_tc_pool_init,  sat_tc_pool_clear,    sat_tc_save,           sat_tc_remove,            sat_tc_expire,
    sat_tc_create,     sat_tc_restore,       sat_tc_persist,        sat_tc_add_if_new,        nullptr,
    SATENTRY_FLAG_STORED,
};
const sat_db_ops_t* sat_backend = &sat_tc_ops;
// satlist_create calls random through this struct, so a function put here decides the starting
// address of lists created afterwards.
sat_db_tunables_t sat_db_tunables = {random};

namespace {

// Filled piecemeal by sat_db_install_hooks; a hook may still be null, so the users in this file
// test it before calling.
sat_db_hooks_t installed = {};

constexpr int SAT = LOGFACILITY_SAT;

/* The sessions on disk: the database and, under LevelDB, the hash file of
 * an earlier installation while it still holds sessions. */
struct SatFiles {
    kv_t* kv = nullptr;
    kv_t* old = nullptr;
};
SatFiles files;

// Repeated calls are harmless: once files.kv is open, it returns 0 without looking at kind. Only
// LevelDB opens the old hash file, so files.old stays null under the hash back end.
int open_files(kv_kind_t kind)
{
    if (files.kv != nullptr)
        return 0;
    xlog(LOG_DEBUG | SAT, "%s: enter\n", "sat_db_init");
    if (kind == KV_LEVELDB)
        files.old = kv_open_old(SAT_DB_NAME);
    files.kv = kv_open(kind, SAT_DB_NAME, 0);
    return files.kv != nullptr ? 0 : -1;
}

// The key is the raw uuid bytes, not a terminated string, so it has to be passed on together with
// sizeof entry->uuid.
const char* key_of(const satentry_t* entry) { return reinterpret_cast<const char*>(entry->uuid); }

// An all-zero uuid means the session has never been given a key: sat_tc_save generates one at the
// first save, so without it there is no record to look for.
bool has_key(const satentry_t* entry)
{
    static const unsigned char zero[sizeof entry->uuid] = {};
    return memcmp(entry->uuid, zero, sizeof zero) != 0;
}

/* Takes a session out of the old hash file, which goes once empty. Held
 * in both files, a start would load the session twice: the LevelDB copy
 * is the one that counts. */
void leave_old(satentry_t* entry)
{
    kv_leave_old_marked(files.old, key_of(entry), sizeof entry->uuid, &entry->flags, SATENTRY_FLAG_STORED_TC);
}

struct Load {
    kv_t* source;
    // The mark given to each session read from this source. It tells sat_tc_add_if_new whether the
    // session is already in the current database or still has to be written there.
    int flags;
    /* Only sessions whose loan is over are deleted, the others kept for a
     * later configuration; else every refused record is deleted, so a
     * damaged or stale one costs only itself. */
    bool only_expired;
    time_t now;
    int deleted;
};

// Hands one record to sat_add_loaded and deletes it if the result calls for that. With
// only_expired set, a result of -1, such as for a pool that is not configured, leaves the record
// in place, while SAT_LOAD_EXPIRED deletes it in either mode.
int load_record(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg)
{
    auto* load = static_cast<Load*>(arg);
    int r = sat_add_loaded(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), load->flags, load->now);
    if (r == SAT_LOAD_EXPIRED || (r != 0 && !load->only_expired)) {
        kv_delete(load->source, key, keylen);
        load->deleted++;
    }
    return 0;
}

} // namespace

int sat_tc_init(void)
{
    return open_files(KV_TC_HASH);
}

int sat_leveldb_init(void)
{
    return open_files(KV_LEVELDB);
}

// Resetting the whole struct leaves files.kv null, which is what lets a later open_files or
// sat_db_files_loadall open the database again.
void sat_db_files_shutdown(void)
{
    xlog(LOG_DEBUG | SAT, "%s: enter with db at %p\n", "sat_db_shutdown", static_cast<void*>(files.kv));
    kv_close(files.old);
    kv_close(files.kv);
    files = SatFiles{};
}

int sat_db_files_save(satentry_t* entry, const vbuf_t* data)
{
    xlog(LOG_DEBUG2 | SAT, "%s: save entry from `%s' to `%s' with %d bytes of data\n", "sat_db_save_data",
         vbuf_notnull(&entry->sourceaddr), entry->list != nullptr ? vbuf_notnull(&entry->list->destaddr) : "",
         static_cast<int>(data->len));
    if (kv_put(files.kv, key_of(entry), sizeof entry->uuid, data->ptr, data->len) != 0) {
        xlog(LOG_ERROR | SAT, "%s: could not save sat from `%s'\n", "sat_db_save_data",
             vbuf_notnull(&entry->sourceaddr));
        return -1;
    }
    // The old copy is dropped only after the new one has been written, so a failed put leaves it
    // in place. The stored flag is set last because under the hash back end it is the same bit
    // that leave_old passes on by pointer.
    leave_old(entry);
    entry->flags |= sat_backend->stored_flag;
    return 0;
}

int sat_db_files_remove(satentry_t* entry)
{
    if (!has_key(entry))
        return 0;
    // Done before the stored flag is tested, because a session read from the old file may carry
    // only SATENTRY_FLAG_STORED_TC and would otherwise return early with its old record still
    // there.
    leave_old(entry);
    if ((entry->flags & sat_backend->stored_flag) == 0)
        return 0;
    xlog(LOG_DEBUG2 | SAT, "%s: remove entry\n", "sat_db_remove_entry");
    if (kv_delete(files.kv, key_of(entry), sizeof entry->uuid) != 0) {
        xlog(LOG_ERROR | SAT, "%s: could not remove sat\n", "sat_db_remove_entry");
        return -1;
    }
    // Cleared only after a successful delete. After a failure the flag still says that a record
    // exists, so another call tries again.
    entry->flags &= ~sat_backend->stored_flag;
    return 0;
}

// Opens the database if init has not run yet, then walks the old file before the current one. A
// record that cannot be loaded does not make the call fail; only a failed open returns -1.
int sat_db_files_loadall(void)
{
    xlog(LOG_DEBUG2 | SAT, "%s: enter\n", "sat_db_loadall");
    if (files.kv == nullptr && sat_backend->init() != 0)
        return -1;
    // One time for both walks, so every record is judged expired or not against the same moment.
    time_t now = xgetsecs2("sat_db_loadall");
    Load old = {files.old, SATENTRY_FLAG_STORED_TC, false, now, 0};
    kv_foreach(files.old, load_record, &old);
    kv_remove_if_empty(files.old);
    bool hash = kv_kind(files.kv) == KV_TC_HASH;
    // Under the hash back end every refused record is deleted. Under LevelDB only expired ones
    // are, so a session whose pool is missing from the configuration survives until the pool is
    // back.
    Load load = {files.kv, sat_backend->stored_flag, !hash, now, 0};
    kv_foreach(files.kv, load_record, &load);
    if (old.deleted + load.deleted > 0)
        xlog(LOG_INFO | SAT, "%s: deleted %d records that could not be loaded\n", "sat_db_loadall",
             old.deleted + load.deleted);
    return 0;
}

// Copies only the hooks that are set, so several modules can each install their own part in
// separate calls. A null member leaves the earlier hook in place and cannot be used to remove it.
void sat_db_install_hooks(const sat_db_hooks_t* hooks)
{
    if (hooks->find_pool != nullptr)
        installed.find_pool = hooks->find_pool;
    if (hooks->for_all_pools != nullptr)
        installed.for_all_pools = hooks->for_all_pools;
    if (hooks->add_entry != nullptr)
        installed.add_entry = hooks->add_entry;
    if (hooks->populate != nullptr)
        installed.populate = hooks->populate;
    if (hooks->copy_to_qe != nullptr)
        installed.copy_to_qe = hooks->copy_to_qe;
}

const sat_db_hooks_t* sat_db_get_hooks(void) { return &installed; }

// Choose the back end before the database is opened. open_files keeps a file that is already open,
// so a later switch would change the stored flag and not the file. Other values of backend leave
// the choice as it was.
void sat_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC)
        sat_backend = &sat_tc_ops;
    else if (backend == BACKEND_LEVELDB)
        sat_backend = &sat_leveldb_ops;
}

// As in the wrappers below, an operation missing from the table counts as success and returns 0.
int sat_db_init(void)
{
    return sat_backend->init != nullptr ? sat_backend->init() : 0;
}

void sat_db_shutdown(void)
{
    if (sat_backend->shutdown != nullptr)
        sat_backend->shutdown();
}

int sat_db_loadall(void)
{
    return sat_backend->loadall != nullptr ? sat_backend->loadall() : 0;
}

void sat_db_pool_init(satpool_t* pool)
{
    if (sat_backend->pool_init != nullptr)
        sat_backend->pool_init(pool);
}

void sat_db_pool_clear(satpool_t* pool)
{
    if (sat_backend->pool_clear != nullptr)
        sat_backend->pool_clear(pool);
}

int sat_db_save(satentry_t* entry)
{
    return sat_backend->save != nullptr ? sat_backend->save(entry) : 0;
}

int sat_db_save_data(satentry_t* entry, const vbuf_t* data)
{
    return sat_backend->save_data != nullptr ? sat_backend->save_data(entry, data) : 0;
}

void sat_db_remove(satentry_t* entry, int fromexpire)
{
    if (sat_backend->remove != nullptr)
        sat_backend->remove(entry, fromexpire);
}

int sat_db_remove_entry(satentry_t* entry)
{
    return sat_backend->remove_entry != nullptr ? sat_backend->remove_entry(entry) : 0;
}

void sat_db_expire(time_t now)
{
    if (sat_backend->expire != nullptr)
        sat_backend->expire(now);
}

int sat_db_create(connectorchild_t* cc, QE* qe, satpool_t* pool, vbuf_t* source, const char* dest)
{
    return sat_backend->create != nullptr ? sat_backend->create(cc, qe, pool, source, dest) : 0;
}

void sat_db_restore(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, const char* source)
{
    if (sat_backend->restore != nullptr)
        sat_backend->restore(cc, pool, info, source);
}

void sat_db_persist(satarg_t* arg)
{
    if (sat_backend->persist != nullptr)
        sat_backend->persist(arg);
}

int sat_db_add_if_new(satpool_t* pool, const char* dest, satentry_t* entry)
{
    return sat_backend->add_if_new != nullptr ? sat_backend->add_if_new(pool, dest, entry) : 0;
}

void sat_db_clear(void)
{
    if (sat_backend->clear != nullptr)
        sat_backend->clear();
}

// Joins the two addresses with a slash: "100" and "300" give "100/300". Lookups and map updates
// must pass the destination second, or the keys will not match.
void sat_buildkey(vbuf_t* key, const char* a, const char* b)
{
    vbuf_init(key);
    vbuf_append(key, a);
    vbuf_appendbyte(key, '/');
    vbuf_append(key, b);
}

int satpool_size(const satpool_t* pool)
{
    return pool != nullptr ? pbuf_size(pool->addresses) : 0;
}

// Tries each address at most once, beginning at start and wrapping round. With 5 addresses and
// start 3 the order is 3, 4, 0, 1, 2; if index 4 passes the test, *next becomes 0. When nothing
// passes, *next is left untouched. An empty or null pool skips the loop, so the modulo never sees
// a zero size.
const char* sat_find_free_number(connectorchild_t*, satpool_t* pool, int start, int* next, sat_test_func_t test,
                                 void* arg)
{
    int size = satpool_size(pool);
    for (int attempt = 1; attempt <= size; attempt++) {
        int ix = (start + attempt - 1) % size;
        auto* address = static_cast<const char*>(pbuf_getat(pool->addresses, ix));
        if (address != nullptr && test(address, arg) != 0) {
            *next = (ix + 1) % size;
            xlog(LOG_DEBUG2 | SAT, "%s: %s found sat address %s on attempt %d\n", __func__, pool->name, address,
                 attempt);
            return address;
        }
    }
    return nullptr;
}

// With CONF_PERSISTFILES set to 0 the file is left on disk; an unset value counts as 1.
void sat_file_remove(satentry_t* entry)
{
    if (entry->filename == nullptr || dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) == 0)
        return;
    xlog(LOG_DEBUG2 | SAT, "%s: using filename %s\n", __func__, entry->filename);
    unlink(entry->filename);
}

// Takes the session out of storage and the in-memory structures but does not free it. fromexpire
// says which expiry list the caller has already taken it from, see sat_tc_remove.
void satentry_remove(satentry_t* entry, int fromexpire)
{
    if ((entry->flags & SATENTRY_FLAG_SPOOLFILE) != 0)
        sat_file_remove(entry);
    sat_db_remove(entry, fromexpire);
}

// The second of expiry itself counts as expired: with expire 1000, the result is 0 at 999 and 1 at
// 1000.
int satentry_isexpired(const satentry_t* entry, time_t now)
{
    xlog(LOG_DEBUG2 | SAT, "%s: %ld seconds left\n", __func__, static_cast<long>(entry->expire - now));
    return now >= entry->expire ? 1 : 0;
}

// For a session already extracted from the pool's expiry list, hence the 0. The pointer is dead
// afterwards.
void satentry_expire(satentry_t* entry)
{
    satentry_remove(entry, 0);
    satentry_free(entry);
}

// Turns one stored record into a session and offers it to the add_entry hook. Returns
// SAT_LOAD_EXPIRED for a session whose time is over, -1 for a bad key, damaged data or a missing
// pool or hook, and otherwise the hook's own result. load_record decides from this whether to
// delete the record.
int sat_add_loaded(const char* key, int keylen, const char* value, int valuelen, int flags, time_t now)
{
    if (keylen != static_cast<int>(sizeof(satentry_t::uuid))) {
        xlog(LOG_WARNING | SAT, "%s: ignoring record with a key of %d bytes\n", __func__, keylen);
        return -1;
    }
    vbuf_t poolname;
    vbuf_t dest;
    vbuf_init0(&poolname);
    vbuf_init0(&dest);
    satentry_t* entry = storage_unpack_sat(value, valuelen, &poolname, &dest);
    int r = -1;
    if (entry == nullptr)
        xlog(LOG_WARNING | SAT, "%s: damaged record skipped\n", __func__);
    if (entry != nullptr) {
        // The uuid comes from the record's key, so later saves and deletes of this session reach
        // the same record.
        memcpy(entry->uuid, key, sizeof entry->uuid);
        entry->flags |= flags;
        satpool_t* pool = installed.find_pool != nullptr ? installed.find_pool(vbuf_notnull(&poolname)) : nullptr;
        // Tested before the pool, so an expired session of a pool that no longer exists is still
        // reported as expired and its record deleted, even where other refused records are kept.
        if (entry->expire == -1 || entry->expire <= now) {
            satentry_free(entry);
            r = SAT_LOAD_EXPIRED;
        } else if (pool == nullptr || installed.add_entry == nullptr) {
            satentry_free(entry);
        } else {
            r = installed.add_entry(pool, vbuf_notnull(&dest), entry, now);
        }
        periodic_log("loaded SAT entry from the database", nullptr);
    }
    vbuf_freeptr(&poolname);
    vbuf_freeptr(&dest);
    return r;
}

// Only format 0 writes to the database; with another format the call does nothing.
void satentry_persist(satentry_t* entry, satarg_t* arg)
{
    if (arg->format == 0)
        sat_db_save(entry);
}

void sat_for_all_pools(sat_pool_func_t func, void* arg)
{
    if (installed.for_all_pools != nullptr)
        installed.for_all_pools(func, arg);
}

void satpools_persistall(void)
{
    // All members are zero, so format is 0 and satentry_persist really saves.
    satarg_t arg = {0};
    sat_db_persist(&arg);
}

namespace {

/* The walk of sat_export. */
struct ExportWalk {
    // Shared by all pools of one export. A failed write sets result to -1 and nothing sets it
    // back, so one failure marks the whole export, though the walk goes on to the remaining
    // sessions.
    FILE* fp;
    vbuf_t element;
    int result;
};

// Writes nothing for a uuid that is all zero or not 16 bytes long, so a session that was never
// saved is exported without an id element.
void append_uuid(vbuf_t* buf, const char* name, const unsigned char* uuid, size_t size)
{
    static const unsigned char zero[16] = {};
    if (size != sizeof zero || std::memcmp(uuid, zero, size) == 0)
        return;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_appendhex2(&text, uuid, static_cast<int>(size));
    persist_appendxml_vbuf(buf, name, &text);
    vbuf_freeptr(&text);
}

void export_entry(satpool_t* pool, satentry_t* e, ExportWalk* walk)
{
    vbuf_t* b = &walk->element;
    vbuf_append(b, "<sat>\n");
    persist_appendxml_string(b, "pool", pool->name);
    // This destaddr is the destination the session list is kept for; the session's own destaddr
    // field is written below as origdestaddr. Keep the two names apart.
    if (e->list != nullptr)
        persist_appendxml_vbuf(b, "destaddr", &e->list->destaddr);
    append_uuid(b, "id", e->uuid, sizeof e->uuid);
    persist_appendxml_int(b, "origmessage_charset", e->origmessage_charset);
    persist_appendxml_time(b, "expire", e->expire);
    persist_appendxml_vbuf(b, "sourceaddr", &e->sourceaddr);
    persist_appendxml_vbuf(b, "sat_sourceaddr", &e->sat_sourceaddr);
    persist_appendxml_vbuf(b, "reference", &e->reference);
    persist_appendxml_vbuf(b, "username", &e->username);
    persist_appendxml_vbuf(b, "route", e->route);
    persist_appendxml_vbuf(b, "messageid", &e->messageid);
    persist_appendxml_vbuf(b, "references", e->references);
    persist_appendxml_vbuf_hex(b, "origmessage", e->origmessage);
    persist_appendxml_vbuf(b, "sourcefullname", e->sourcefullname);
    persist_appendxml_vbuf(b, "destfullname", e->destfullname);
    persist_appendxml_vbuf(b, "subject", e->subject);
    persist_appendxml_vbuf(b, "origdestaddr", &e->destaddr);
    vbuf_append(b, "</sat>\n");
    if (persist_writexml(walk->fp, b) != 0)
        walk->result = -1;
}

void export_pool(satpool_t* pool, void* arg)
{
    auto* walk = static_cast<ExportWalk*>(arg);
    mutex_lock(pool->lock);
    // list_foreach passes on a single pointer, so pool and walk travel together. The pair lives on
    // this stack frame, which outlasts the loop.
    std::pair<satpool_t*, ExportWalk*> both(pool, walk);
    list_foreach(
        pool->list_expires,
        [](void* entry, void* a) {
            auto* p = static_cast<std::pair<satpool_t*, ExportWalk*>*>(a);
            export_entry(p->first, static_cast<satentry_t*>(entry), p->second);
        },
        &both);
    mutex_unlock(pool->lock);
}

} // namespace

// Each pool is locked only while it is written, so the export is not one snapshot across pools.
// Without a for_all_pools hook nothing is written and the result is 0.
int sat_export(FILE* fp)
{
    ExportWalk walk;
    walk.fp = fp;
    vbuf_init0(&walk.element);
    walk.result = 0;
    sat_for_all_pools(export_pool, &walk);
    vbuf_freeptr(&walk.element);
    return walk.result;
}

satpool_t* sat_find_pool(const char* name)
{
    return installed.find_pool != nullptr && name != nullptr ? installed.find_pool(name) : nullptr;
}

// Without an add_entry hook the entry is freed here, so the caller must not touch it after the
// call.
int sat_accept_entry(satpool_t* pool, const char* dest, satentry_t* entry, time_t now)
{
    if (installed.add_entry == nullptr) {
        satentry_free(entry);
        return -1;
    }
    return installed.add_entry(pool, dest, entry, now);
}

// Gives a total order: earlier expiry first, and the pointer value for sessions that expire in the
// same second. Two sessions that both expire at 1000 thus never compare equal, so the AVL lists
// can hold both and list_extract can find exactly one. Since expire is part of the sort key, it
// must not change while the session is in a list.
int satentry_compare_expire(const void* a, const void* b)
{
    auto* x = static_cast<const satentry_t*>(a);
    auto* y = static_cast<const satentry_t*>(b);
    if (x->expire != y->expire)
        return x->expire < y->expire ? -1 : 1;
    if (x == y)
        return 0;
    // std::less is used because the built-in comparison of pointers to unrelated objects has no
    // specified order.
    return std::less<const satentry_t*>()(x, y) ? -1 : 1;
}

void sat_db_populate(connectorchild_t* cc, QE* qe, satpool_t* pool, satentry_t* entry, const char* dest)
{
    if (installed.populate != nullptr)
        installed.populate(cc, qe, pool, entry, dest);
}

void sat_db_copy_to_qe(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, satentry_t* entry)
{
    if (installed.copy_to_qe != nullptr)
        installed.copy_to_qe(cc, pool, info, entry);
}

/* The in-memory operations, shared by both back ends. */

namespace {

bool persistfiles()
{
    return dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) != 0;
}

void free_entry(void* entry)
{
    satentry_free(static_cast<satentry_t*>(entry));
}

// The maps store the pointer itself as the value, not the session, and do not own it. The value is
// copied out with memcpy, so the map's buffer need not be aligned for a pointer.
satentry_t* map_get(TCMAP* map, const vbuf_t* key)
{
    int size = 0;
    const void* value = tcmapget(map, key->ptr, static_cast<int>(key->len), &size);
    if (value == nullptr || size != sizeof(satentry_t*))
        return nullptr;
    satentry_t* entry = nullptr;
    memcpy(&entry, value, sizeof entry);
    return entry;
}

// An existing key is overwritten. In a threaded pool, a second session from the same source to the
// same destination therefore takes over the source key.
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
    // For source "100" with lent address "200" towards "300", the keys are "100/300" for
    // source_map and "200/300" for sat_map. entry->list must be set, since the destination is read
    // from it.
    vbuf_t source;
    vbuf_t sat;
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
    // A member-wise copy would make two destructors release the same buffers.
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

// Puts the session in its destination's list and in the pool's list, both sorted by expire, so
// expire must have its final value first. The counterpart is take_out_for_change.
void sat_tc_add_for_expire(satentry_t* entry)
{
    list_insert(entry->list->list_expires, entry);
    list_insert(entry->list->pool->list_expires, entry);
}

void take_out_for_change(satentry_t* entry)
{
    list_extract(entry->list->list_expires, entry);
    list_extract(entry->list->pool->list_expires, entry);
}

// The list owns its sessions: free_entry is given to list_expires, so destroying it frees them.
// The pool's own list is created as not owning, which keeps a session from being freed twice.
satlist_t* satlist_create(satpool_t* pool, const char* dest)
{
    auto* list = static_cast<satlist_t*>(zek_calloc(1, sizeof(satlist_t)));
    list->pool = pool;
    vbuf_init0(&list->destaddr);
    vbuf_append(&list->destaddr, dest);
    list->list_expires = list_create2(LISTTYPE_AVL, satentry_compare_expire, free_entry, __func__);
    list->lock = mutex_create2();
    // Without SATPOOL_RANDOM the search starts at index 0, as zek_calloc left it; with it, at an
    // index from 0 to size - 1.
    int size = satpool_size(pool);
    if ((pool->flags & SATPOOL_RANDOM) != 0 && size > 0)
        list->current = static_cast<int>(sat_db_tunables.random() % size);
    return list;
}

// The result 1 selects a list for removal in expire_pool.
int satlist_isempty(const void* list, const void*)
{
    return list_size(static_cast<const satlist_t*>(list)->list_expires) == 0 ? 1 : 0;
}

// Links the session into the maps only. It is not in an expiry list yet, so the caller can still
// change expire before sat_tc_add_for_expire.
satentry_t* new_session(satlist_t* list, const char* source, const char* address, time_t now)
{
    satentry_t* entry = satentry_create();
    vbuf_append(&entry->sourceaddr, source);
    vbuf_append(&entry->sat_sourceaddr, address);
    entry->expire = now + list->pool->expire;
    entry->list = list;
    sat_tc_mapadd(list->pool, entry);
    return entry;
}

struct FreeTest {
    satpool_t* pool;
    const char* dest;
};

// An address is free per destination, not per pool: "200" lent towards "300" can at the same time
// be lent towards "400".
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
    // Each session in the list holds one address, so fewer sessions than addresses means one
    // should be free. With 3 addresses, 2 sessions lead to a search; with 3, the session expiring
    // first gives up its address.
    if (list_size(list->list_expires) < size) {
        FreeTest test = {pool, dest};
        int next = list->current;
        const char* address = sat_find_free_number(cc, pool, list->current, &next, address_is_free, &test);
        if (address == nullptr)
            return nullptr;
        list->current = next;
        return new_session(list, source, address, now);
    }
    auto* oldest = static_cast<satentry_t*>(list_extractfirst(list->list_expires));
    if (oldest == nullptr) {
        xlog(LOG_ERROR, "%s: %s internal error, zekd must be restarted", __func__, pool->name);
        return nullptr;
    }
    // Copied because the address belongs to oldest, which is freed before the new session is made.
    std::string address(text(&oldest->sat_sourceaddr));
    // The 1 tells sat_tc_remove that the session has already left its destination's list and only
    // the pool's list still holds it.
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
    // satpool_getlist returns the list locked. The lock is kept when a session is returned, and
    // the caller releases it through entry->list->lock; on failure it is released here.
    satlist_t* list = satpool_getlist(pool, dest, 1);
    if (list == nullptr)
        return nullptr;
    // Only a pool without SATPOOL_THREADED reuses the session of the same source and destination.
    // A threaded pool makes a new one, with its own address, for each message.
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
            // A found session leaves both lists, so it comes back in the same state as a new one:
            // the caller sets expire and then puts it in.
            take_out_for_change(found);
            return found;
        }
    }
    xlog(LOG_DEBUG2 | SAT, "%s: %s create new satentry for source `%s' and destination `%s'\n", __func__, pool->name,
         source, dest);
    satentry_t* entry = satlist_next(cc, list, source, dest, now);
    if (entry != nullptr)
        return entry;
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
    // The list is sorted by expiry, so the first session not yet due ends the loop and is put
    // back. With expiries 100, 200 and 300 at time 200, the first two are removed and 300 stays.
    while (auto* entry = static_cast<satentry_t*>(list_extractfirst(pool->list_expires))) {
        if (satentry_isexpired(entry, now) == 0) {
            list_insert(pool->list_expires, entry);
            break;
        }
        satentry_expire(entry);
    }
    size = list_size(pool->list_expires);
    if (size > 0)
        xlog(LOG_DEBUG2 | SAT, "%s: no more entries in list_expires, list size %d\n", __func__, size);
    // Done after the loop, since expiring sessions is what empties the lists.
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

bool has_uuid(const satentry_t* entry)
{
    static const unsigned char zero[sizeof entry->uuid] = {};
    return memcmp(entry->uuid, zero, sizeof zero) != 0;
}

} // namespace

// Returns the destination's list locked, or null for an empty destination or, with create 0, an
// unknown one. The caller holds the pool lock and must unlock the list when done.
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
    // Not owned here: this list only orders the pool's sessions by expiry, while the lists in
    // entries free them.
    pool->list_expires = list_create2(LISTTYPE_AVL, satentry_compare_expire, PBUF_NOTOWNED, __func__);
    pool->entries = tree_create(satlist_free);
    pool->source_map = tcmapnew2(SAT_MAP_BUCKETS);
    pool->sat_map = tcmapnew2(SAT_MAP_BUCKETS);
}

// The pool's list goes first because it only refers to the sessions; tree_free then destroys the
// destination lists and, with them, the sessions. The maps hold bare pointers, so deleting them
// last does not touch a session.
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
    // The record contains the destination and the pool name, both read through the list, so a
    // session outside a list cannot be saved.
    if (entry->list == nullptr)
        return -1;
    // Generated only once; later saves reuse the uuid and so overwrite the same record instead of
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

// Expects the session to have left one of its two expiry lists. With fromexpire 0, expire_pool
// took it from the pool's list, so it is extracted from the destination's; with 1, satlist_next
// did the reverse. The map keys and the stored record go in both cases, and the session itself is
// not freed.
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
    list_extract(fromexpire != 0 ? list->pool->list_expires : list->list_expires, entry);
    sat_db_remove_entry(entry);
}

void sat_tc_expire(time_t now)
{
    sat_for_all_pools(expire_pool, &now);
}

// Replaces the sender by a lent address. With source "100" and lent address "200", *source becomes
// "200" and the QE keeps "100" under QE_KEY_ORIGSOURCEADDR.
int sat_tc_create(connectorchild_t* cc, QE* qe, satpool_t* pool, vbuf_t* source, const char* dest)
{
    time_t now = xgetsecs2(__func__);
    // Copied first because source is overwritten with the lent address further down.
    std::string original(text(source));
    mutex_lock(pool->lock);
    satentry_t* entry = sat_find_next(cc, pool, original.c_str(), dest, now);
    if (entry == nullptr) {
        mutex_unlock(pool->lock);
        return SAT_NO_ADDRESS;
    }
    // Extends a reused session as well, so a pair that stays in touch keeps its address. The
    // session is in no expiry list at this point.
    entry->expire = now + pool->expire;
    sat_db_populate(cc, qe, pool, entry, dest);
    // Saved after populate, so that what the hook puts into the session is part of the record.
    if (persistfiles())
        sat_db_save(entry);
    qe_option_replace(qe, QE_KEY_ORIGSOURCEADDR, original.c_str());
    vbuf_init(source);
    vbuf_appendbuf(source, &entry->sat_sourceaddr);
    sat_tc_add_for_expire(entry);
    mutex_unlock(entry->list->lock);
    mutex_unlock(pool->lock);
    return 0;
}

// The reverse of sat_tc_create: the reply's sender is the session's destination, and
// info->destaddr is the lent address. A reply from "300" to "200" looks up "200/300" in sat_map.
void sat_tc_restore(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, const char* source)
{
    bool soft = (pool->flags & SATPOOL_SOFTFAIL) != 0;
    mutex_lock(pool->lock);
    satlist_t* list = satpool_getlist(pool, source, 0);
    if (list == nullptr) {
        xlog(LOG_INFO | SAT, "%s: %s session with source `%s' not found in pool `%s'\n", __func__, pool->name, source,
             pool->name);
        // With SATPOOL_SOFTFAIL info->rc keeps its value, so a missing session is not reported as
        // an error through it.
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
        // Out of both lists before expire changes, because the lists are sorted by it; the session
        // goes back in after the new time is set.
        take_out_for_change(entry);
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

// Adds a session unless its lent address is already in use towards dest. When it returns -1, the
// entry is neither linked nor freed here and remains the caller's concern.
int sat_tc_add_if_new(satpool_t* pool, const char* dest, satentry_t* entry)
{
    mutex_lock(pool->lock);
    satlist_t* list = satpool_getlist(pool, dest, 1);
    if (list == nullptr) {
        mutex_unlock(pool->lock);
        return -1;
    }
    if (sat_tc_get(pool, text(&entry->sat_sourceaddr), dest) != nullptr) {
        xlog(LOG_DEBUG | SAT, "%s: read duplicate mapping from %s to %s\n", __func__, text(&entry->sat_sourceaddr),
             dest);
        mutex_unlock(list->lock);
        mutex_unlock(pool->lock);
        return -1;
    }
    // Set before the next steps, since both the map keys and sat_db_save read the destination
    // through entry->list.
    entry->list = list;
    sat_tc_mapadd(pool, entry);
    // A session read from the old hash file carries SATENTRY_FLAG_STORED_TC, not LevelDB's
    // SATENTRY_FLAG_STORED, so it is written to LevelDB here, and that save also takes it out of
    // the old file. One read from the current database already has the flag and is not written
    // again.
    if ((entry->flags & sat_backend->stored_flag) == 0)
        sat_db_save(entry);
    sat_tc_add_for_expire(entry);
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
    return 0;
}
