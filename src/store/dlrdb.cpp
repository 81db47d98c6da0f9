#include "store/dlrdb.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/str.h"
#include "base/timeutil.h"
#include "store/ldb.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

constexpr int DLR = LOGFACILITY_DLR;
/* Room of the stack buffer a record is packed into. */
constexpr int kBufferSize = 1536;
constexpr const char* kLoadTitle = "loading DLRs from the database";

dlr_db_hooks_t installed = {};

enum class Backend { None, Tc, LevelDb };
Backend backend = Backend::None;

TCHDB* tcdb = nullptr;
mutex_t* tclock = nullptr;
leveldb_t* ldb = nullptr;

dlr_t* new_record()
{
    if (installed.create != nullptr)
        return installed.create();
    auto* d = static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
    d->sourceaddrin = static_cast<typed_address_t*>(zek_calloc(1, sizeof(typed_address_t)));
    d->destaddrin = static_cast<typed_address_t*>(zek_calloc(1, sizeof(typed_address_t)));
    return d;
}

bool allowed(dlr_t* d, time_t now) { return installed.allow_load == nullptr || installed.allow_load(d, now) != 0; }

void take_over(dlr_t* d)
{
    if (installed.cache_from_load != nullptr)
        installed.cache_from_load(d);
    else
        dlr_free(d);
}

void report_progress(int loaded, int skipped)
{
    char suffix[64];
    snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", loaded, skipped);
    periodic_log(kLoadTitle, suffix);
}

/* A loaded record with its id and fields; NULL when the value does not
 * unpack. */
dlr_t* unpack(const char* key, int keylen, const char* value, int valuelen)
{
    dlr_t* d = new_record();
    zek_free(d->id);
    d->id = xstrndup(key, static_cast<size_t>(keylen));
    if (storage_unpack_dlr(d, value, valuelen) != 0) {
        dlr_free(d);
        return nullptr;
    }
    return d;
}

void pack(const dlr_t* d, vbuf_t* out) { storage_pack_dlr(out, d); }

/* Tokyo Cabinet. */

int open_hash(int flags) { return tc_open_guarded(DLR_DB_NAME, &tcdb, &tclock, flags); }

void hash_shutdown() { tc_close_guarded(&tcdb, &tclock); }

int hash_save(dlr_t* d)
{
    if (tclock == nullptr)
        return 0;
    xlog(LOG_DEBUG | DLR, "%s: enter id %s\n", "dlr_tc_save", d->id);
    vbuf_t data;
    char storage[kBufferSize];
    vbuf_initbuf(&data, storage, sizeof storage);
    pack(d, &data);
    bool ok = true;
    int code = 0;
    {
        mutex_guard guard(tclock);
        if (tcdb == nullptr) {
            vbuf_freeptr(&data);
            return 0;
        }
        ok = tchdbput(tcdb, d->id, static_cast<int>(std::strlen(d->id)), data.ptr, vbuf_length(&data));
        if (!ok)
            code = tchdbecode(tcdb);
    }
    vbuf_freeptr(&data);
    if (!ok) {
        xlog(LOG_ERROR | DLR, "%s: could not save dlr %s: error %d: %s\n", "dlr_tc_save", d->id, code,
             tchdberrmsg(code));
        return -1;
    }
    d->flags |= DLR_FLAG_IN_TC;
    return 0;
}

int hash_remove(dlr_t* d)
{
    if (tclock == nullptr || (d->flags & DLR_FLAG_IN_TC) == 0)
        return 0;
    mutex_guard guard(tclock);
    if (tcdb == nullptr)
        return 0;
    xlog(LOG_DEBUG | DLR, "%s: enter id %s\n", "dlr_tc_remove", d->id);
    if (!tchdbout(tcdb, d->id, static_cast<int>(std::strlen(d->id))) && tchdbecode(tcdb) != TCENOREC) {
        int code = tchdbecode(tcdb);
        xlog(LOG_ERROR | DLR, "%s: could not remove dlr %s: error %d: %s\n", "dlr_tc_remove", d->id, code,
             tchdberrmsg(code));
        return -1;
    }
    d->flags &= ~DLR_FLAG_IN_TC;
    return 0;
}

void hash_remove_if_empty()
{
    if (tclock != nullptr)
        tc_close_and_remove_empty(&tcdb, &tclock, DLR_DB_NAME);
}

std::string hash_path(const char* name)
{
    vbuf_t path;
    vbuf_init0(&path);
    tc_getdbpath(name, &path);
    std::string p = vbuf_notnull(&path);
    vbuf_freeptr(&path);
    return p;
}

/* Loads the hash file. A rebuilding load copies every record kept into
 * "dlr-rebuild", which then replaces "dlr"; when that file cannot be
 * made, the load goes on read-only and "dlr" stays as it is. */
int hash_loadall(int readonly)
{
    if (tclock == nullptr || tcdb == nullptr)
        return 0;
    xlog(LOG_DEBUG | DLR, "%s: dlr database has %lld entries\n", "dlr_tc_loadall",
         static_cast<long long>(tchdbrnum(tcdb)));
    TCHDB* rebuild = nullptr;
    if (!readonly) {
        ::tc_remove(DLR_DB_REBUILD_NAME);
        if (tc_init(DLR_DB_REBUILD_NAME, &rebuild, -1) != 0) {
            xlog(LOG_ERROR | DLR, "%s: could not create %s, loading without rebuilding\n", "dlr_tc_loadall",
                 DLR_DB_REBUILD_NAME);
            readonly = 1;
            rebuild = nullptr;
        }
    }
    time_t now = xgetsecs2("dlr_tc_loadall");
    int loaded = 0;
    int skipped = 0;
    bool failed = false;
    TCXSTR* key = tcxstrnew();
    TCXSTR* value = tcxstrnew();
    /* The lock is held per step only: taking a record over may remove a
     * duplicate, which reaches this file again. */
    bool more = false;
    {
        mutex_guard guard(tclock);
        more = tcdb != nullptr && tchdbiterinit(tcdb);
    }
    while (more) {
        {
            mutex_guard guard(tclock);
            more = tcdb != nullptr && tchdbiternext3(tcdb, key, value);
        }
        if (!more)
            break;
        dlr_t* d = unpack(static_cast<const char*>(tcxstrptr(key)), tcxstrsize(key),
                          static_cast<const char*>(tcxstrptr(value)), tcxstrsize(value));
        if (d == nullptr) {
            failed = true;
            skipped++;
        } else if (allowed(d, now)) {
            if (rebuild != nullptr)
                tchdbput(rebuild, tcxstrptr(key), tcxstrsize(key), tcxstrptr(value), tcxstrsize(value));
            d->flags |= DLR_FLAG_IN_TC | DLR_FLAG_STORED;
            loaded++;
            take_over(d);
        } else {
            skipped++;
            dlr_free(d);
        }
        report_progress(loaded, skipped);
    }
    tcxstrdel(key);
    tcxstrdel(value);
    int r = 0;
    mutex_guard guard(tclock);
    if (rebuild != nullptr) {
        tc_close(rebuild);
        tc_close(tcdb);
        tcdb = nullptr;
        r = std::rename(hash_path(DLR_DB_REBUILD_NAME).c_str(), hash_path(DLR_DB_NAME).c_str()) == 0 ? 0 : -1;
        int opened = tc_init(DLR_DB_NAME, &tcdb, -1);
        r = r != 0 ? r : opened;
    } else if (failed) {
        r = tc_recreate(DLR_DB_NAME, &tcdb);
    }
    xlog(LOG_INFO | DLR, "%s: loaded %lld entries\n", "dlr_tc_loadall",
         static_cast<long long>(tcdb != nullptr ? tchdbrnum(tcdb) : 0));
    if (rebuild == nullptr && failed && r == 0 && installed.flush != nullptr) {
        guard.unlock();
        installed.flush(1);
    }
    return r;
}

/* LevelDB. */

int ldb_save(dlr_t* d)
{
    xlog(LOG_DEBUG | DLR, "%s: enter id %s\n", "dlr_leveldb_save", d->id);
    vbuf_t data;
    char storage[kBufferSize];
    vbuf_initbuf(&data, storage, sizeof storage);
    pack(d, &data);
    int r = ldb_update_record2(ldb, d->id, -1, &data);
    vbuf_freeptr(&data);
    if (r != 0 || ldb == nullptr)
        return r != 0 ? r : -1;
    d->flags |= DLR_FLAG_IN_LEVELDB;
    if ((d->flags & DLR_FLAG_IN_TC) != 0) {
        hash_remove(d);
        hash_remove_if_empty();
    }
    return 0;
}

int ldb_remove(dlr_t* d)
{
    if ((d->flags & DLR_FLAG_IN_TC) != 0) {
        hash_remove(d);
        hash_remove_if_empty();
    }
    if ((d->flags & DLR_FLAG_IN_LEVELDB) == 0)
        return 0;
    xlog(LOG_DEBUG | DLR, "%s: enter id %s\n", "dlr_leveldb_remove", d->id);
    int r = ldb_update_record2(ldb, d->id, -1, nullptr);
    if (r == 0)
        d->flags &= ~DLR_FLAG_IN_LEVELDB;
    return r;
}

struct LevelDbLoad {
    int readonly;
    int loaded;
    int skipped;
};

/* A record that does not unpack is skipped and logged (and deleted unless
 * read-only) rather than loaded half read. */
void ldb_load_record(const char* key, size_t keylen, const char* value, size_t valuelen, time_t now, void* arg)
{
    auto* load = static_cast<LevelDbLoad*>(arg);
    dlr_t* d = unpack(key, static_cast<int>(keylen), value, static_cast<int>(valuelen));
    if (d == nullptr)
        xlog(LOG_WARNING | DLR, "%s: record %.*s does not unpack, skipped\n", "dlr_leveldb_loadall",
             static_cast<int>(keylen), key);
    if (d != nullptr && allowed(d, now)) {
        d->flags |= DLR_FLAG_IN_LEVELDB | DLR_FLAG_STORED;
        load->loaded++;
        take_over(d);
    } else {
        load->skipped++;
        dlr_free(d);
        if (!load->readonly)
            ldb_update_record2(ldb, key, static_cast<int>(keylen), nullptr);
    }
    report_progress(load->loaded, load->skipped);
}

}  // namespace

void dlr_db_hooks_install(const dlr_db_hooks_t* hooks) { hooks_install(installed, hooks); }

void dlr_db_setbackend(backend_t b)
{
    backend = b == BACKEND_TC ? Backend::Tc : b == BACKEND_LEVELDB ? Backend::LevelDb : Backend::None;
}

int dlr_db_init(void)
{
    switch (backend) {
    case Backend::Tc: return open_hash(0);
    case Backend::LevelDb:
        xlog(LOG_DEBUG, "%s: enter\n", "dlr_leveldb_init");
        open_hash(TC_FLAG_NOCREATE);
        if (ldb == nullptr)
            ldb = ldb_open(DLR_DB_NAME);
        return ldb != nullptr ? 0 : -1;
    default: return 0;
    }
}

void dlr_db_shutdown(void)
{
    hash_shutdown();
    if (ldb != nullptr) {
        xlog(LOG_DEBUG, "%s: enter with db at %p\n", "dlr_leveldb_shutdown", static_cast<void*>(ldb));
        ldb_close(ldb);
        ldb = nullptr;
    }
}

int dlr_db_save(dlr_t* dlr)
{
    if (dlr == nullptr || dlr->id == nullptr || backend == Backend::None)
        return 0;
    int r = backend == Backend::Tc ? hash_save(dlr) : ldb_save(dlr);
    if (r == 0)
        dlr->flags = (dlr->flags | DLR_FLAG_STORED) & ~DLR_FLAG_CHANGED;
    return r;
}

int dlr_db_remove(dlr_t* dlr)
{
    if (dlr == nullptr || dlr->id == nullptr || (dlr->flags & DLR_FLAG_STORED) == 0 || backend == Backend::None)
        return 0;
    int r = backend == Backend::Tc ? hash_remove(dlr) : ldb_remove(dlr);
    if (r == 0)
        dlr->flags &= ~DLR_FLAG_STORED;
    return r;
}

int dlr_db_loadall(int readonly)
{
    switch (backend) {
    case Backend::Tc: return hash_loadall(readonly);
    case Backend::LevelDb: {
        xlog(LOG_DEBUG | DLR, "%s: enter\n", "dlr_leveldb_loadall");
        hash_loadall(readonly);
        hash_remove_if_empty();
        LevelDbLoad load{readonly, 0, 0};
        ldb_foreach(ldb, ldb_load_record, &load);
        return 0;
    }
    default: return 0;
    }
}

int dlr_db_queue_internally(void) { return 1; }
