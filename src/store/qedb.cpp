#include "store/qedb.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "store/kv.h"
#include "store/qeservice.h"
#include "store/seqno.h"
#include "store/storage.h"
#include "store/storerecords.h"

namespace {

qe_db_hooks_t installed = {};

/* The open store: its database and, under LevelDB, the hash file of an
 * earlier installation while it still holds entries. mark is the flag of
 * the entries the database holds. */
struct QeStore {
    kv_t* kv = nullptr;
    kv_t* old = nullptr;
    int mark = QE_FLAG_STORED_TC;
};
QeStore store;

/* The writes of the store (stores of entries and removals of ended
 * ones) go to the database in batches, in one list in the order they
 * were made: the thread that lists a write while no other is writing
 * writes what is listed, and goes on while what it listed is not
 * written yet or only removals are left; when it stops, the stores it
 * leaves listed are written by their own threads. One list keeps the
 * database to one writer, which otherwise queues every other thread
 * inside the library for each of its writes.
 *
 * A store waits for its batch, first watching for it a short while (a
 * batch takes a few microseconds, far less than putting a thread to
 * sleep and waking it again costs) and only then sleeping; a failed
 * batch refuses every store in it. A removal does not wait: a record is
 * removed only when its entry has ended, and that id is never stored
 * again, so it may reach the database after stores of other records.
 * The stored record of an id whose window is not on disk yet keeps that
 * id from being drawn again after a crash: its removal is held until the
 * counter covers it, and nobody waits for the counter here. */
struct Put {
    const char* key;
    size_t keylen;
    const char* value;
    size_t valuelen;
    std::atomic<int> state{0}; /* 0 listed, 1 written, 2 failed */
};
struct Removal {
    int64_t id;
    std::string key;
};
/* One listed write: a store (put) or a removal (key). */
struct Write {
    Put* put;
    std::string key;
};
struct Writes {
    std::mutex lock;
    std::condition_variable written;
    std::vector<Write> listed;
    size_t puts_listed = 0;
    std::vector<Removal> held; /* removals the counter on disk does not cover yet */
    /* Set and cleared under the lock; a store watching for its batch
     * reads it without. */
    std::atomic<bool> writing{false};
    int sleeping = 0;
};
Writes writes;

/* Moves the held removals the counter now covers to the list; under the
 * lock. */
void release_covered()
{
    if (writes.held.empty())
        return;
    std::vector<Removal> still;
    for (Removal& r : writes.held) {
        if (seqno_covered(r.id))
            writes.listed.push_back(Write{nullptr, std::move(r.key)});
        else
            still.push_back(std::move(r));
    }
    writes.held.swap(still);
}

/* The stores of a failed batch are refused; its removals are only
 * logged, their records loaded again at the next start. */
void log_failed_removals(const std::vector<Write>& batch)
{
    const std::string* first = nullptr;
    size_t count = 0;
    for (const Write& w : batch) {
        if (w.put != nullptr)
            continue;
        first = first != nullptr ? first : &w.key;
        count++;
    }
    if (count > 0)
        xlog(LOG_ERROR, "%s: could not remove qe `%s' and %zu more\n", "qe_db_remove", first->c_str(), count - 1);
}

bool pending(const Put* put) { return put != nullptr && put->state.load(std::memory_order_acquire) == 0; }

/* Writes the list while mine is not written or only removals are left;
 * the caller holds the lock and set writing. mine NULL: a removal's
 * writer. */
void write_listed(std::unique_lock<std::mutex>& hold, Put* mine)
{
    std::vector<Write> batch;
    for (;;) {
        release_covered();
        if (writes.listed.empty() || (!pending(mine) && writes.puts_listed > 0))
            break;
        batch.clear();
        batch.swap(writes.listed);
        writes.puts_listed = 0;
        hold.unlock();
        int rc = 0;
        if (batch.size() == 1 && batch[0].put != nullptr) {
            const Put* p = batch[0].put;
            rc = kv_put(store.kv, p->key, p->keylen, p->value, p->valuelen);
        } else if (batch.size() == 1) {
            rc = kv_delete(store.kv, batch[0].key.data(), batch[0].key.size());
        } else {
            kv_batch_t* kb = kv_batch_create();
            for (const Write& w : batch) {
                if (w.put != nullptr)
                    kv_batch_put(kb, w.put->key, w.put->keylen, w.put->value, w.put->valuelen);
                else
                    kv_batch_delete(kb, w.key.data(), w.key.size());
            }
            rc = kv_write(store.kv, kb);
            kv_batch_destroy(kb);
        }
        if (rc != 0)
            log_failed_removals(batch);
        /* A store whose state is set may return at once: nothing of its
         * record is touched after. The watchers see it without waiting
         * for the lock; a sleeper is woken under the lock, after the
         * state it waits for is set. */
        for (const Write& w : batch)
            if (w.put != nullptr)
                w.put->state.store(rc == 0 ? 1 : 2, std::memory_order_release);
        hold.lock();
        if (writes.sleeping > 0)
            writes.written.notify_all();
    }
    writes.writing.store(false, std::memory_order_relaxed);
    if (writes.sleeping > 0)
        writes.written.notify_all();
}

/* Lists a removal, and writes the list unless another thread is at it. */
void remove_listed(int64_t id, const char* key)
{
    std::unique_lock<std::mutex> hold(writes.lock);
    if (seqno_covered(id))
        writes.listed.push_back(Write{nullptr, key});
    else
        writes.held.push_back(Removal{id, key});
    if (writes.writing.load(std::memory_order_relaxed))
        return;
    writes.writing.store(true, std::memory_order_relaxed);
    write_listed(hold, nullptr);
}

int open_store(kv_kind_t kind)
{
    xlog(LOG_DEBUG, "%s: enter\n", "qe_db_init");
    if (kind == KV_LEVELDB)
        store.old = kv_open_old(QE_DB_NAME);
    store.kv = kv_open(kind, QE_DB_NAME, 0);
    store.mark = kind == KV_LEVELDB ? QE_FLAG_STORED_LEVELDB : QE_FLAG_STORED_TC;
    return store.kv != nullptr ? 0 : -1;
}

void qe_kv_shutdown()
{
    int64_t held = 0;
    {
        std::lock_guard<std::mutex> hold(writes.lock);
        for (const Removal& r : writes.held)
            held = std::max(held, r.id);
    }
    seqno_await(held);
    {
        std::unique_lock<std::mutex> hold(writes.lock);
        if (!writes.writing.load(std::memory_order_relaxed) && !(writes.listed.empty() && writes.held.empty())) {
            writes.writing.store(true, std::memory_order_relaxed);
            write_listed(hold, nullptr);
        }
    }
    kv_close(store.old);
    kv_close(store.kv);
    store = QeStore{};
}

/* Takes an entry out of the old hash file, which goes once empty. */
void leave_old(QE* qe)
{
    kv_leave_old_marked(store.old, qe->id_s, strlen(qe->id_s), &qe->flags, QE_FLAG_STORED_TC);
}

/* How long a store watches for its batch before it sleeps: rounds of
 * kWatchSteps steps, giving the processor away every kYieldEvery
 * rounds; about as long as a batch of a few dozen entries takes. */
constexpr int kWatchRounds = 24;
constexpr int kWatchSteps = 50;
constexpr int kYieldEvery = 8;

/* Stores one record in the next batch; 0 once it is written, -1 when the
 * batch could not be (logged by the key-value driver). */
int put_batched(const char* key, size_t keylen, const char* value, size_t valuelen)
{
    Put mine;
    mine.key = key;
    mine.keylen = keylen;
    mine.value = value;
    mine.valuelen = valuelen;
    std::unique_lock<std::mutex> hold(writes.lock);
    writes.listed.push_back(Write{&mine, {}});
    writes.puts_listed++;
    auto waiting = [&] { return mine.state.load(std::memory_order_acquire) == 0; };
    int watched = 0;
    for (;;) {
        if (!waiting())
            break;
        if (!writes.writing.load(std::memory_order_relaxed)) {
            writes.writing.store(true, std::memory_order_relaxed);
            write_listed(hold, &mine);
            continue;
        }
        if (watched < kWatchRounds) {
            /* Watching takes no lock: the writer and the other stores
             * need it. A store whose batch was written returns without
             * taking it again, as the writer is done with its record;
             * taking it would make every store of a batch queue for the
             * lock just as the writer wants it for the next. */
            hold.unlock();
            for (; watched < kWatchRounds; watched++) {
                for (int i = 0; i < kWatchSteps && waiting() && writes.writing.load(std::memory_order_relaxed); i++)
                    cpu_relax();
                if (!waiting() || !writes.writing.load(std::memory_order_relaxed))
                    break;
                if (watched % kYieldEvery == kYieldEvery - 1)
                    std::this_thread::yield();
            }
            if (!waiting())
                return mine.state.load(std::memory_order_acquire) == 1 ? 0 : -1;
            hold.lock();
            continue;
        }
        writes.sleeping++;
        writes.written.wait(hold, [&] { return !waiting() || !writes.writing.load(std::memory_order_relaxed); });
        writes.sleeping--;
    }
    return mine.state.load(std::memory_order_acquire) == 1 ? 0 : -1;
}

int qe_kv_store(connector_t* connector, QE* qe, vbuf_t* value)
{
    if (put_batched(qe->id_s, strlen(qe->id_s), value->ptr, value->len) != 0) {
        xlog(LOG_ERROR, "%s: %s could not save qe %s\n", "qe_db_save", storerecord_connector_name(connector),
             qe->id_s);
        return -1;
    }
    qe->flags |= store.mark;
    /* Held in both files, a start would load the entry twice and send it
     * twice: the LevelDB copy is the one that counts from now on. */
    leave_old(qe);
    return 0;
}

int qe_kv_save(connector_t* connector, QE* qe, vbuf_t* buffer)
{
    return qe_db_pack_and_store(connector, qe, buffer, qe_kv_store);
}

int qe_kv_remove(QE* qe)
{
    if (store.kv == nullptr || qe->id_s[0] == '\0')
        return -1;
    xlog(LOG_DEBUG2, "%s: enter id %s\n", "qe_db_remove", qe->id_s);
    leave_old(qe);
    remove_listed(qe->id_private, qe->id_s);
    return 0;
}

struct LoadWalk {
    qe_db_load_func_t callback;
    void* arg;
    time_t now;
    int mark;
    bool damaged;
};

int load_record(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg)
{
    auto* walk = static_cast<LoadWalk*>(arg);
    if (qe_db_add_from_data(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), walk->now,
                            walk->callback, walk->arg, walk->mark) != 0) {
        xlog(LOG_WARNING, "%s: damaged record `%.*s' not loaded\n", "qe_db_loadall",
             static_cast<int>(keylen < 64 ? keylen : 64), key);
        walk->damaged = true;
    }
    return 0;
}

/* An entry of the old hash file that LevelDB holds as well (the server
 * stopped between saving it there and taking it out of the hash file) is
 * loaded once, from LevelDB. */
int load_old_record(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg)
{
    vbuf_t copy;
    vbuf_init0(&copy);
    bool in_leveldb = kv_get(store.kv, key, keylen, &copy) == 1;
    vbuf_freeptr(&copy);
    if (in_leveldb) {
        kv_delete(store.old, key, keylen);
        return 0;
    }
    return load_record(key, keylen, value, valuelen, arg);
}

/* After damaged records of the hash file: an empty file, then every
 * entry the server holds written again (the orphans too, which the queue
 * walk does not reach and which would otherwise be lost at the next
 * start). */
int rebuild()
{
    if (kv_recreate(store.kv) != 0)
        return -1;
    int orphans = qe_db_save_orphans();
    int queued = qe_db_save_all();
    return queued != 0 ? queued : orphans;
}

int qe_kv_loadall()
{
    return qe_db_loadall_with(qe_db_load_one, nullptr);
}

int export_record(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg)
{
    qe_db_export_one(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), time(nullptr),
                     static_cast<FILE*>(arg));
    return 0;
}

/* A record that cannot be read is skipped, not rebuilt away: an export
 * runs with empty queues, so a rebuild would lose every stored entry. */
int qe_kv_export(FILE* fp)
{
    kv_foreach(store.kv, export_record, fp);
    kv_foreach(store.old, export_record, fp);
    qe_db_export_orphans(fp);
    return 0;
}

/* The state of a walk that saves entries again. */
struct SaveWalk {
    connector_t* connector;
    int result;
};

void save_queue(connector_t* connector, list_t* queue, void* arg)
{
    auto* walk = static_cast<SaveWalk*>(arg);
    walk->connector = connector;
    qe_db_save_list(queue, walk);
}

/* The id is the store key. A decimal key sets the number too; any other
 * key (a UUID id) is kept as the text, since the record is found by it. */
void set_id_from_key(QE* qe, const char* key, int keylen)
{
    qe_option_add2(qe, QE_KEY_ID, key, keylen);
    if (strlen(qe->id_s) != static_cast<size_t>(keylen) || memcmp(qe->id_s, key, static_cast<size_t>(keylen)) != 0) {
        memcpy(qe->id_s, key, static_cast<size_t>(keylen));
        qe->id_s[keylen] = '\0';
    }
}

/* A decimal id in the store: the counter continues above it. UUID texts
 * are unique by themselves. */
void raise_counter(const char* key, int keylen)
{
    int64_t id = 0;
    for (int i = 0; i < keylen; i++) {
        if (key[i] < '0' || key[i] > '9' || id > (INT64_MAX - 9) / 10)
            return;
        id = id * 10 + (key[i] - '0');
    }
    seqno_raise(id);
}

void export_orphan(QE* qe, void* arg)
{
    queue_printxml(static_cast<FILE*>(arg), qe);
}

} // namespace

const qe_db_ops_t qe_db_tc_ops = {
    qe_tc_init, qe_kv_shutdown, qe_kv_save, qe_kv_remove, qe_kv_loadall, qe_kv_export, nullptr, nullptr, nullptr, 1,
};
const qe_db_ops_t qe_db_leveldb_ops = {
    qe_leveldb_init, qe_kv_shutdown, qe_kv_save, qe_kv_remove, qe_kv_loadall, qe_kv_export,
    nullptr,         nullptr,        nullptr,    1,
};
const qe_db_ops_t* qe_db_backend = &qe_db_tc_ops;

int qe_tc_init(void)
{
    return open_store(KV_TC_HASH);
}

int qe_leveldb_init(void)
{
    return open_store(KV_LEVELDB);
}

int qe_db_loadall_with(qe_db_load_func_t callback, void* arg)
{
    LoadWalk walk = {callback, arg, xgetsecs2(__func__), QE_FLAG_STORED_TC, false};
    if (store.old != nullptr) {
        kv_foreach(store.old, load_old_record, &walk);
        kv_remove_if_empty(store.old);
    }
    walk.mark = store.mark;
    walk.damaged = false;
    kv_foreach(store.kv, load_record, &walk);
    /* A damaged LevelDB record is skipped; the hash file is written anew
     * from the queues, as it has always been. */
    return walk.damaged && kv_kind(store.kv) == KV_TC_HASH ? rebuild() : 0;
}

void qe_db_hooks_install(const qe_db_hooks_t* hooks) { hooks_install(installed, hooks); }

void qe_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC)
        qe_db_backend = &qe_db_tc_ops;
    else if (backend == BACKEND_LEVELDB)
        qe_db_backend = &qe_db_leveldb_ops;
    else if (backend == BACKEND_SERVICE)
        qe_db_backend = &qe_db_service_ops;
}

int qe_db_queue_internally(void)
{
    return qe_db_backend->queued_internally;
}

int qe_db_init(void)
{
    return qe_db_backend->init != nullptr ? qe_db_backend->init() : 0;
}

void qe_db_shutdown(void)
{
    if (qe_db_backend->shutdown != nullptr)
        qe_db_backend->shutdown();
}

int qe_db_save(connector_t* connector, QE* qe, vbuf_t* buffer)
{
    auto save = qe_db_backend->save;
    if ((qe->flags & QE_FLAG_NOSAVE) != 0 || save == nullptr)
        return 0;
    if (buffer != nullptr)
        return save(connector, qe, buffer);
    char storage[QE_DB_BUFFER_SIZE];
    vbuf_t local;
    vbuf_initbuf(&local, storage, sizeof storage);
    int r = save(connector, qe, &local);
    vbuf_freeptr(&local);
    return r;
}

int qe_db_remove(QE* qe)
{
    if (qe == nullptr || (qe->flags & QE_FLAG_STORED) == 0 || qe_db_backend->remove == nullptr)
        return 0;
    return qe_db_backend->remove(qe);
}

int qe_db_loadall(void)
{
    return qe_db_backend->loadall != nullptr ? qe_db_backend->loadall() : 0;
}

int qe_export(FILE* fp)
{
    return qe_db_backend->export_all != nullptr ? qe_db_backend->export_all(fp) : 0;
}

QE* qe_db_next(qe_match_t* match)
{
    return qe_db_backend->next != nullptr ? qe_db_backend->next(match) : nullptr;
}

int qe_db_queuesize(connector_t* connector)
{
    return qe_db_backend->queuesize != nullptr ? qe_db_backend->queuesize(connector) : 0;
}

int qe_db_queuesize_cc(connector_t*)
{
    return 0;
}

void qe_db_release(QE* qe)
{
    if (qe_db_backend->release != nullptr)
        qe_db_backend->release(qe);
}

int qe_db_getid(QE* qe)
{
    if (qe->id_s[0] == '\0')
        xgetseqno(&qe->id_private, qe->id_s);
    return 0;
}

int qe_db_pack_and_store(connector_t* connector, QE* qe, vbuf_t* buffer, qe_db_store_func_t store)
{
    int keylen = static_cast<int>(strlen(qe->id_s));
    if (keylen == 0)
        return -1;
    vbuf_init(buffer);
    vbuf_append(buffer, storerecord_connector_name(connector));
    vbuf_appendbyte(buffer, 0);
    storage_pack_qe(buffer, qe);
    if (connector != nullptr)
        xlog(LOG_DEBUG2, "%s: %s save %d bytes with key with %d bytes\n", __func__,
             storerecord_connector_name(connector), static_cast<int>(buffer->len), keylen);
    else
        xlog(LOG_DEBUG2, "%s: save %d bytes with key with %d bytes\n", __func__, static_cast<int>(buffer->len),
             keylen);
    return store(connector, qe, buffer);
}

QE* qe_db_unpack_qe(const char* value, int len, time_t now, vbuf_t* connectorname)
{
    if (value == nullptr || len <= 0)
        return nullptr;
    const char* zero = static_cast<const char*>(memchr(value, 0, static_cast<size_t>(len)));
    if (zero == nullptr)
        return nullptr;
    const char* record = zero + 1;
    int rest = len - static_cast<int>(record - value);
    if (rest < STORAGE_QE_PREFIX)
        return nullptr;
    QE* qe = qe_create_at(now);
    if (qe_unpack_options(qe, record + STORAGE_QE_PREFIX, rest - STORAGE_QE_PREFIX) != 0) {
        qe_free0(qe);
        return nullptr;
    }
    vbuf_init(connectorname);
    vbuf_append2(connectorname, value, static_cast<int>(zero - value));
    return qe;
}

int qe_db_add_from_data(const char* key, int keylen, const char* value, int valuelen, time_t now,
                        qe_db_load_func_t callback, void* arg, int flags)
{
    /* An id text that cannot be an id of this system: damaged data. */
    if (keylen <= 0 || keylen >= QE_ID_SIZE)
        return -1;
    vbuf_t name;
    vbuf_init0(&name);
    QE* qe = qe_db_unpack_qe(value, valuelen, now, &name);
    if (qe == nullptr) {
        vbuf_freeptr(&name);
        return -1;
    }
    set_id_from_key(qe, key, keylen);
    raise_counter(key, keylen);
    xlog(LOG_DEBUG2, "%s: loading qe `%.*s'\n", __func__, keylen, key);
    qe->flags |= flags;
    callback(qe, vbuf_tostring(&name), arg);
    vbuf_freeptr(&name);
    periodic_log("loaded QE from the database", nullptr);
    return 0;
}

int qe_db_load_one(QE* qe, const char* connectorname, void* arg)
{
    if (installed.load_one != nullptr)
        return installed.load_one(qe, connectorname, arg);
    qe_free2(qe, 0);
    return 0;
}

int qe_db_export_one(const char* key, int keylen, const char* value, int valuelen, time_t now, FILE* fp)
{
    if (keylen <= 0 || keylen >= QE_ID_SIZE)
        return -1;
    vbuf_t name;
    vbuf_init0(&name);
    QE* qe = qe_db_unpack_qe(value, valuelen, now, &name);
    vbuf_freeptr(&name);
    if (qe == nullptr)
        return -1;
    set_id_from_key(qe, key, keylen);
    queue_printxml(fp, qe);
    qe_free2(qe, 0);
    return 0;
}

void qe_db_export_orphans(FILE* fp)
{
    if (installed.foreach_orphan != nullptr)
        installed.foreach_orphan(export_orphan, fp);
}

int qe_db_save_orphans(void)
{
    SaveWalk walk = {nullptr, 0};
    if (installed.foreach_orphan != nullptr)
        installed.foreach_orphan([](QE* qe, void* arg) { qe_db_save_one(qe, arg); }, &walk);
    return walk.result;
}

int qe_db_save_all(void)
{
    SaveWalk walk = {nullptr, 0};
    if (installed.foreach_queue != nullptr)
        installed.foreach_queue(save_queue, &walk);
    return walk.result;
}

void qe_db_save_list(list_t* list, void* arg)
{
    list_foreach(list, qe_db_save_one, arg);
}

void qe_db_save_one(void* qe, void* arg)
{
    auto* walk = static_cast<SaveWalk*>(arg);
    int r = qe_db_save(walk->connector, static_cast<QE*>(qe), nullptr);
    if (r != 0)
        walk->result = r;
}
