#include "store/satdb.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/log.h"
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
sat_db_tunables_t sat_db_tunables = {random};

namespace {

sat_db_hooks_t installed = {};

constexpr int SAT = LOGFACILITY_SAT;

/* The sessions on disk: the database and, under LevelDB, the hash file of
 * an earlier installation while it still holds sessions. */
struct SatFiles {
    kv_t* kv = nullptr;
    kv_t* old = nullptr;
};
SatFiles files;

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

const char* key_of(const satentry_t* entry) { return reinterpret_cast<const char*>(entry->uuid); }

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
    int flags;
    /* Only sessions whose loan is over are deleted, the others kept for a
     * later configuration; else every refused record is deleted, so a
     * damaged or stale one costs only itself. */
    bool only_expired;
    time_t now;
    int deleted;
};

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
    leave_old(entry);
    entry->flags |= sat_backend->stored_flag;
    return 0;
}

int sat_db_files_remove(satentry_t* entry)
{
    if (!has_key(entry))
        return 0;
    leave_old(entry);
    if ((entry->flags & sat_backend->stored_flag) == 0)
        return 0;
    xlog(LOG_DEBUG2 | SAT, "%s: remove entry\n", "sat_db_remove_entry");
    if (kv_delete(files.kv, key_of(entry), sizeof entry->uuid) != 0) {
        xlog(LOG_ERROR | SAT, "%s: could not remove sat\n", "sat_db_remove_entry");
        return -1;
    }
    entry->flags &= ~sat_backend->stored_flag;
    return 0;
}

int sat_db_files_loadall(void)
{
    xlog(LOG_DEBUG2 | SAT, "%s: enter\n", "sat_db_loadall");
    if (files.kv == nullptr && sat_backend->init() != 0)
        return -1;
    time_t now = xgetsecs2("sat_db_loadall");
    Load old = {files.old, SATENTRY_FLAG_STORED_TC, false, now, 0};
    kv_foreach(files.old, load_record, &old);
    kv_remove_if_empty(files.old);
    bool hash = kv_kind(files.kv) == KV_TC_HASH;
    Load load = {files.kv, sat_backend->stored_flag, !hash, now, 0};
    kv_foreach(files.kv, load_record, &load);
    if (old.deleted + load.deleted > 0)
        xlog(LOG_INFO | SAT, "%s: deleted %d records that could not be loaded\n", "sat_db_loadall",
             old.deleted + load.deleted);
    return 0;
}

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

void sat_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC)
        sat_backend = &sat_tc_ops;
    else if (backend == BACKEND_LEVELDB)
        sat_backend = &sat_leveldb_ops;
}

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

void sat_file_remove(satentry_t* entry)
{
    if (entry->filename == nullptr || dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) == 0)
        return;
    xlog(LOG_DEBUG2 | SAT, "%s: using filename %s\n", __func__, entry->filename);
    unlink(entry->filename);
}

void satentry_remove(satentry_t* entry, int fromexpire)
{
    if ((entry->flags & SATENTRY_FLAG_SPOOLFILE) != 0)
        sat_file_remove(entry);
    sat_db_remove(entry, fromexpire);
}

int satentry_isexpired(const satentry_t* entry, time_t now)
{
    xlog(LOG_DEBUG2 | SAT, "%s: %ld seconds left\n", __func__, static_cast<long>(entry->expire - now));
    return now >= entry->expire ? 1 : 0;
}

void satentry_expire(satentry_t* entry)
{
    satentry_remove(entry, 0);
    satentry_free(entry);
}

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
        memcpy(entry->uuid, key, sizeof entry->uuid);
        entry->flags |= flags;
        satpool_t* pool = installed.find_pool != nullptr ? installed.find_pool(vbuf_notnull(&poolname)) : nullptr;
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
    satarg_t arg = {0};
    sat_db_persist(&arg);
}

namespace {

/* The walk of sat_export. */
struct ExportWalk {
    FILE* fp;
    vbuf_t element;
    int result;
};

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

int sat_accept_entry(satpool_t* pool, const char* dest, satentry_t* entry, time_t now)
{
    if (installed.add_entry == nullptr) {
        satentry_free(entry);
        return -1;
    }
    return installed.add_entry(pool, dest, entry, now);
}

int satentry_compare_expire(const void* a, const void* b)
{
    auto* x = static_cast<const satentry_t*>(a);
    auto* y = static_cast<const satentry_t*>(b);
    if (x->expire != y->expire)
        return x->expire < y->expire ? -1 : 1;
    if (x == y)
        return 0;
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
