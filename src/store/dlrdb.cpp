#include "store/dlrdb.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/str.h"
#include "base/timeutil.h"
#include "store/kv.h"
#include "store/storage.h"

namespace {

constexpr int DLR = LOGFACILITY_DLR;
/* Room of the stack buffer a record is packed into. */
constexpr int kBufferSize = 1536;
constexpr const char* kLoadTitle = "loading DLRs from the database";

dlr_db_hooks_t installed = {};

/* The open store: its database and, under LevelDB, the hash file of an
 * earlier installation while it still holds records. mark is the flag of
 * the records the database holds; kind 0: no back end chosen. */
struct DlrStore {
    int kind = 0;
    kv_t* kv = nullptr;
    kv_t* old = nullptr;
    int mark = 0;
};
DlrStore store;

/* Where a saving thread learns how its listed write went. */
struct Outcome {
    int rc = 0;
    bool done = false;
};

/* A record's packed value, or with remove its deletion. */
struct Listed {
    std::string key;
    std::string value;
    bool remove = false;
    Outcome* outcome = nullptr; /* a saving thread waits on it */
    uint64_t seq = 0;           /* its place in the order of listing, from 1 */
};

/* Every write of the store goes through one list, in the order the
 * records changed, so a removal can never land after a later save of the
 * same id. The thread that lists a save or a removal while no other is
 * writing writes the list, until its own write is in; the writes listed
 * meanwhile go together in one batch, and a saving thread still waiting
 * takes the writing over from it. A save returns once its write is in the
 * database, as before: a record that a message's answer announces
 * survives a crash. A deferring thread's save is only listed: the thread
 * waits once for all of them, before the answers that announce them
 * leave, and writes them itself when nobody else is at it. So no thread
 * writes on for others past its own writes (a session's reader caught
 * writing every other session's records would leave its own answers
 * unread). A removal returns at once; lost in a crash, it only brings
 * back a record that expires in its time. */
struct Writes {
    std::mutex lock;
    std::condition_variable written;
    std::vector<Listed> listed;
    int awaiting = 0; /* deferring threads waiting for their saves */
    uint64_t next = 0;       /* the place of the last write listed */
    uint64_t done_upto = 0;  /* every write up to this place is written */
    bool writing = false;
};
Writes writes;

/* A thread that defers its saves (dlr_db_defer), and the place of the
 * last save it listed since it last waited. */
thread_local bool deferring = false;
thread_local uint64_t deferred_upto = 0;

int write_batch(const std::vector<Listed>& batch)
{
    if (batch.size() == 1) {
        const Listed& w = batch.front();
        return w.remove ? kv_delete(store.kv, w.key.data(), w.key.size())
                        : kv_put(store.kv, w.key.data(), w.key.size(), w.value.data(), w.value.size());
    }
    kv_batch_t* kb = kv_batch_create();
    for (const Listed& w : batch) {
        if (w.remove)
            kv_batch_delete(kb, w.key.data(), w.key.size());
        else
            kv_batch_put(kb, w.key.data(), w.key.size(), w.value.data(), w.value.size());
    }
    int rc = kv_write(store.kv, kb);
    kv_batch_destroy(kb);
    return rc;
}

/* Writes what is listed, the caller holding the list's lock and having
 * set writing, until mine (when given) and every write up to the place
 * upto are written; a thread still waiting for its write takes the rest
 * over. */
void write_listed(std::unique_lock<std::mutex>& hold, const Outcome* mine, uint64_t upto)
{
    std::vector<Listed> batch;
    while (!writes.listed.empty() && ((mine != nullptr && !mine->done) || writes.done_upto < upto)) {
        batch.clear();
        batch.swap(writes.listed);
        hold.unlock();
        int rc = write_batch(batch);
        if (rc != 0) {
            const Listed& first = batch.front();
            xlog(LOG_ERROR | DLR, "%s: could not %s dlr %s and %zu more\n", "dlr_db_write",
                 first.remove ? "remove" : "save", first.key.c_str(), batch.size() - 1);
        }
        hold.lock();
        writes.done_upto = batch.back().seq;
        for (Listed& w : batch) {
            if (w.outcome == nullptr)
                continue;
            w.outcome->rc = rc;
            w.outcome->done = true;
        }
        if (writes.awaiting > 0)
            writes.written.notify_all();
    }
    writes.writing = false;
    writes.written.notify_all();
}

/* Lists a write and returns its place. A deferred save (a save without
 * outcome) is only listed. A removal is written when nobody else is
 * writing. A save (outcome given) waits until it is written, taking the
 * writing over when nobody else is at it, and its result goes to *rc. */
uint64_t list_write(Listed&& write, int* rc = nullptr)
{
    Outcome* outcome = write.outcome;
    const bool deferred = outcome == nullptr && !write.remove;
    /* Every thread's saves and removals pass here, each for a moment. */
    std::unique_lock<std::mutex> hold = short_hold_lock(writes.lock);
    uint64_t seq = ++writes.next;
    write.seq = seq;
    writes.listed.push_back(std::move(write));
    if (deferred)
        return seq;
    for (;;) {
        if (!writes.writing) {
            writes.writing = true;
            write_listed(hold, outcome, outcome != nullptr ? 0 : seq);
        }
        if (outcome == nullptr)
            return seq;
        if (!outcome->done)
            writes.written.wait(hold, [&] { return outcome->done || !writes.writing; });
        if (outcome->done) {
            *rc = outcome->rc;
            return seq;
        }
    }
}

/* Writes whatever is still listed; at shutdown. */
void write_remaining()
{
    std::unique_lock<std::mutex> hold(writes.lock);
    writes.written.wait(hold, [] { return !writes.writing; });
    if (writes.listed.empty())
        return;
    writes.writing = true;
    write_listed(hold, nullptr, 0);
}

dlr_t* new_record()
{
    if (installed.create != nullptr)
        return installed.create();
    return static_cast<dlr_t*>(zek_calloc(1, sizeof(dlr_t)));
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
    /* A million loaded records: two allocations each, not a dozen. */
    dlr_pack_texts(d);
    return d;
}

void pack(const dlr_t* d, vbuf_t* out) { storage_pack_dlr(out, d); }

std::string hash_path(const char* name)
{
    vbuf_t path;
    vbuf_init0(&path);
    kv_getpath(KV_TC_HASH, name, &path);
    std::string p = vbuf_notnull(&path);
    vbuf_freeptr(&path);
    return p;
}

/* Takes a record out of the old hash file, which goes once empty. */
void leave_old(dlr_t* d)
{
    kv_leave_old_marked(store.old, d->id, std::strlen(d->id), &d->flags, DLR_FLAG_IN_TC);
}

struct Load {
    kv_t* source;
    /* The hash file's rebuild: every record kept is copied into it. */
    kv_t* rebuild;
    int mark;
    /* Delete refused and damaged records from source. */
    bool drop;
    time_t now;
    int loaded;
    int skipped;
    bool damaged;
};

/* The half of loading a record that helpers may do side by side: the
 * record unpacked, its texts packed; NULL when it does not unpack. */
void* unpack_record(const char* key, size_t keylen, const char* value, size_t valuelen, void*)
{
    return unpack(key, static_cast<int>(keylen), value, static_cast<int>(valuelen));
}

/* The other half, in the loading thread and in the store's order. */
void take_record(const char* key, size_t keylen, const char* value, size_t valuelen, void* object, void* arg)
{
    auto* load = static_cast<Load*>(arg);
    auto* d = static_cast<dlr_t*>(object);
    if (d == nullptr) {
        xlog(LOG_WARNING | DLR, "%s: record %.*s does not unpack, skipped\n", "dlr_db_loadall",
             static_cast<int>(keylen < 64 ? keylen : 64), key);
        load->damaged = true;
    }
    if (d != nullptr && allowed(d, load->now)) {
        kv_put(load->rebuild, key, keylen, value, valuelen);
        /* A record is written with the change mark it was saved for; as
         * loaded it is what the store holds, and nothing to write again. */
        d->flags = (d->flags | load->mark | DLR_FLAG_STORED) & ~DLR_FLAG_CHANGED;
        load->loaded++;
        take_over(d);
    } else {
        load->skipped++;
        dlr_free(d);
        if (load->drop)
            kv_delete(load->source, key, keylen);
    }
    report_progress(load->loaded, load->skipped);
}

/* Loads every record of a database: helpers unpack them, the loading
 * thread keeps them. */
void load_all(kv_t* kv, Load* load)
{
    kv_foreach_unpacked(kv, unpack_record, take_record, load);
}

/* Loads the hash file of the Tokyo Cabinet back end. A rebuilding load
 * copies every record kept into "dlr-rebuild", which then replaces "dlr";
 * when that file cannot be made, the load goes on read-only and "dlr"
 * stays as it is. */
int hash_loadall(int readonly)
{
    kv_t* rebuild = nullptr;
    if (!readonly) {
        kv_tc_hash_ops.destroy(DLR_DB_REBUILD_NAME);
        rebuild = kv_open(KV_TC_HASH, DLR_DB_REBUILD_NAME, KV_KEEPBROKEN);
        if (rebuild == nullptr)
            xlog(LOG_ERROR | DLR, "%s: could not create %s, loading without rebuilding\n", "dlr_tc_loadall",
                 DLR_DB_REBUILD_NAME);
    }
    Load load = {store.kv, rebuild, DLR_FLAG_IN_TC, false, xgetsecs2("dlr_tc_loadall"), 0, 0, false};
    load_all(store.kv, &load);
    int r = 0;
    if (rebuild != nullptr) {
        kv_close(rebuild);
        kv_close(store.kv);
        r = std::rename(hash_path(DLR_DB_REBUILD_NAME).c_str(), hash_path(DLR_DB_NAME).c_str()) == 0 ? 0 : -1;
        store.kv = kv_open(KV_TC_HASH, DLR_DB_NAME, 0);
        r = r != 0 ? r : (store.kv != nullptr ? 0 : -1);
    } else if (load.damaged) {
        r = kv_recreate(store.kv);
        if (r == 0 && installed.flush != nullptr)
            installed.flush(1);
    }
    xlog(LOG_INFO | DLR, "%s: loaded %d entries\n", "dlr_tc_loadall", load.loaded);
    return r;
}

}  // namespace

void dlr_db_hooks_install(const dlr_db_hooks_t* hooks) { hooks_install(installed, hooks); }

const dlr_db_hooks_t* dlr_db_get_hooks(void) { return &installed; }

void dlr_db_setbackend(backend_t b)
{
    store.kind = b == BACKEND_TC ? KV_TC_HASH : b == BACKEND_LEVELDB ? KV_LEVELDB : 0;
}

int dlr_db_init(void)
{
    if (store.kind == 0 || store.kv != nullptr)
        return 0;
    if (store.kind == KV_LEVELDB) {
        xlog(LOG_DEBUG, "%s: enter\n", "dlr_leveldb_init");
        store.old = kv_open_old(DLR_DB_NAME);
    }
    store.kv = kv_open(static_cast<kv_kind_t>(store.kind), DLR_DB_NAME, 0);
    store.mark = store.kind == KV_LEVELDB ? DLR_FLAG_IN_LEVELDB : DLR_FLAG_IN_TC;
    return store.kv != nullptr ? 0 : -1;
}

void dlr_db_shutdown(void)
{
    xlog(LOG_DEBUG, "%s: enter with db at %p\n", "dlr_db_shutdown", static_cast<void*>(store.kv));
    write_remaining();
    kv_close(store.old);
    kv_close(store.kv);
    store.old = nullptr;
    store.kv = nullptr;
}

int dlr_db_save(dlr_t* dlr)
{
    if (dlr == nullptr || dlr->id == nullptr || store.kind == 0)
        return 0;
    xlog(LOG_DEBUG | DLR, "%s: enter id %s\n", "dlr_db_save", dlr->id);
    vbuf_t data;
    char storage[kBufferSize];
    vbuf_initbuf(&data, storage, sizeof storage);
    pack(dlr, &data);
    /* A record the old hash file still holds leaves that file once its
     * new copy is written, so its save is never deferred. */
    bool defer = deferring && (store.old == nullptr || (dlr->flags & DLR_FLAG_IN_TC) == 0);
    Outcome outcome;
    int r = 0;
    uint64_t seq = list_write(Listed{dlr->id, std::string(data.ptr, data.len), false, defer ? nullptr : &outcome}, &r);
    vbuf_freeptr(&data);
    if (r != 0) {
        xlog(LOG_ERROR | DLR, "%s: could not save dlr %s\n", "dlr_db_save", dlr->id);
        return -1;
    }
    dlr->flags = (dlr->flags | DLR_FLAG_STORED | store.mark) & ~DLR_FLAG_CHANGED;
    if (defer)
        deferred_upto = seq;
    else
        leave_old(dlr);
    return 0;
}

int dlr_db_remove(dlr_t* dlr)
{
    if (dlr == nullptr || dlr->id == nullptr || (dlr->flags & DLR_FLAG_STORED) == 0 || store.kind == 0)
        return 0;
    leave_old(dlr);
    if ((dlr->flags & store.mark) != 0) {
        xlog(LOG_DEBUG | DLR, "%s: enter id %s\n", "dlr_db_remove", dlr->id);
        list_write(Listed{dlr->id, std::string(), true, nullptr});
        dlr->flags &= ~store.mark;
    }
    dlr->flags &= ~DLR_FLAG_STORED;
    return 0;
}

void dlr_db_defer(int on)
{
    if (on == 0)
        dlr_db_await_deferred();
    deferring = on != 0;
}

int dlr_db_deferring(void) { return deferring ? 1 : 0; }

uint64_t dlr_db_owed(void) { return deferred_upto; }

void dlr_db_await(uint64_t upto)
{
    if (upto == 0)
        return;
    std::unique_lock<std::mutex> hold(writes.lock);
    while (writes.done_upto < upto) {
        if (!writes.writing) {
            writes.writing = true;
            write_listed(hold, nullptr, upto);
            continue;
        }
        writes.awaiting++;
        writes.written.wait(hold, [upto] { return writes.done_upto >= upto || !writes.writing; });
        writes.awaiting--;
    }
}

void dlr_db_await_deferred(void)
{
    uint64_t upto = deferred_upto;
    deferred_upto = 0;
    dlr_db_await(upto);
}

int dlr_db_loadall(int readonly)
{
    if (store.kind == KV_TC_HASH)
        return hash_loadall(readonly);
    if (store.kind != KV_LEVELDB)
        return 0;
    xlog(LOG_DEBUG | DLR, "%s: enter\n", "dlr_leveldb_loadall");
    time_t now = xgetsecs2("dlr_leveldb_loadall");
    Load old = {store.old, nullptr, DLR_FLAG_IN_TC, readonly == 0, now, 0, 0, false};
    load_all(store.old, &old);
    kv_remove_if_empty(store.old);
    Load load = {store.kv, nullptr, DLR_FLAG_IN_LEVELDB, readonly == 0, now, 0, 0, false};
    load_all(store.kv, &load);
    return 0;
}

int dlr_db_queue_internally(void) { return 1; }
