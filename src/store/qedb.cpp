#include "store/qedb.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "model/queuesettle.h"
#include "store/kv.h"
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
 * ones) go to the database in batches, in the order they were listed.
 * Listing takes no lock: a write is pushed on a stack, and the writer
 * takes the whole stack at once and writes it oldest first. Every thread
 * of the road lists a write for each message, and a lock there had them
 * queue for each other just as the writer wanted the list.
 *
 * The thread that lists a write while no other is writing becomes the
 * writer, and goes on while what it listed is not written yet or only
 * removals are left; when it stops, the stores it leaves listed are
 * written by their own threads. One writer keeps the database to one
 * caller, which otherwise queues every other thread inside the library
 * for each of its writes.
 *
 * A store waits for its batch, first watching for it a short while (a
 * batch takes a few microseconds, far less than putting a thread to
 * sleep and waking it again costs) and only then sleeping; a failed
 * batch refuses every store in it. A removal does not wait: a record is
 * removed only when its entry has ended, and that id is never stored
 * again, so it may reach the database after stores of other records.
 * The stored record of an id whose window is not on disk yet keeps that
 * id from being drawn again after a crash: its removal is held (by the
 * writer, whose alone the held list is) until the counter covers it, and
 * nobody waits for the counter here. */
struct Put;
/* One listed write: a store (put) or a removal (id and key). A store's
 * node is part of its Put, on the storing thread's stack, and is not
 * touched once its state is set; a removal's is made for it and freed by
 * the writer. */
struct Listed {
    Listed* next = nullptr;
    Put* put = nullptr;
    int64_t id = 0;
    std::string key;
};
struct Put {
    Listed node;
    const char* key;
    size_t keylen;
    const char* value;
    size_t valuelen;
    std::atomic<int> state{0}; /* 0 listed, 1 written, 2 failed */
};
struct Writes {
    std::atomic<Listed*> head{nullptr}; /* the newest first */
    /* Stores pushed and not yet taken by a writer: counted before the
     * push, so a writer may count one it does not see yet. */
    std::atomic<int> puts_listed{0};
    std::atomic<bool> writing{false};
    std::vector<std::unique_ptr<Listed>> held; /* the writer's: removals the counter does not cover yet */
    /* For sleeping, without a lock: the writer moves the epoch on after
     * each batch and when it stops, and wakes the sleepers if any counted
     * themselves since the last wake; a sleeper reads the epoch before it
     * looks at its store once more, then counts itself and sleeps only
     * while the epoch is the one it read. A batch that finds nobody newly
     * asleep makes no system call. */
    std::atomic<int> epoch{0};
    std::atomic<int> sleeping{0};
};
Writes writes;

void push(Listed* node)
{
    node->next = writes.head.load(std::memory_order_relaxed);
    while (!writes.head.compare_exchange_weak(node->next, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
}

/* Appends everything listed to batch, oldest first; the stores it takes
 * are no longer counted as listed. */
void take_listed(std::vector<Listed*>& batch)
{
    Listed* all = writes.head.exchange(nullptr, std::memory_order_seq_cst);
    size_t first = batch.size();
    int puts = 0;
    for (Listed* n = all; n != nullptr; n = n->next) {
        batch.push_back(n);
        puts += n->put != nullptr ? 1 : 0;
    }
    std::reverse(batch.begin() + static_cast<std::ptrdiff_t>(first), batch.end());
    if (puts > 0)
        writes.puts_listed.fetch_sub(puts, std::memory_order_seq_cst);
}

/* Moves the held removals the counter now covers to batch. */
void release_covered(std::vector<Listed*>& batch)
{
    if (writes.held.empty())
        return;
    std::vector<std::unique_ptr<Listed>> still;
    for (std::unique_ptr<Listed>& r : writes.held) {
        if (seqno_covered(r->id))
            batch.push_back(r.release());
        else
            still.push_back(std::move(r));
    }
    writes.held.swap(still);
}

/* Removals of ids the counter does not cover yet go to the held list. */
void hold_uncovered(std::vector<Listed*>& batch)
{
    size_t kept = 0;
    for (Listed* n : batch) {
        if (n->put == nullptr && !seqno_covered(n->id))
            writes.held.emplace_back(n);
        else
            batch[kept++] = n;
    }
    batch.resize(kept);
}

/* The stores of a failed batch are refused; its removals are only
 * logged, their records loaded again at the next start. */
void log_failed_removals(const std::vector<Listed*>& batch)
{
    const std::string* first = nullptr;
    size_t count = 0;
    for (const Listed* w : batch) {
        if (w->put != nullptr)
            continue;
        first = first != nullptr ? first : &w->key;
        count++;
    }
    if (count > 0)
        xlog(LOG_ERROR, "%s: could not remove qe `%s' and %zu more\n", "qe_db_remove", first->c_str(), count - 1);
}

bool pending(const Put* put) { return put != nullptr && put->state.load(std::memory_order_acquire) == 0; }

/* The epoch's word, to sleep and wake on. */
int* epoch_word() { return reinterpret_cast<int*>(&writes.epoch); }

void wake_sleepers()
{
    writes.epoch.fetch_add(1, std::memory_order_seq_cst);
    /* Every sleeper is woken, and counts itself again before it sleeps
     * again: the count is taken whole. */
    if (writes.sleeping.exchange(0, std::memory_order_seq_cst) > 0)
        word_wake_all(epoch_word());
}

int write_batch(const std::vector<Listed*>& batch)
{
    if (batch.size() == 1 && batch[0]->put != nullptr) {
        const Put* p = batch[0]->put;
        return kv_put(store.kv, p->key, p->keylen, p->value, p->valuelen);
    }
    if (batch.size() == 1)
        return kv_delete(store.kv, batch[0]->key.data(), batch[0]->key.size());
    kv_batch_t* kb = kv_batch_create();
    kv_batch_reserve(kb, batch.size());
    for (const Listed* w : batch) {
        if (w->put != nullptr)
            kv_batch_put(kb, w->put->key, w->put->keylen, w->put->value, w->put->valuelen);
        else
            kv_batch_delete(kb, w->key.data(), w->key.size());
    }
    int rc = kv_write(store.kv, kb);
    kv_batch_destroy(kb);
    return rc;
}

/* Writes what is listed while mine is not written or only removals are
 * left (all: everything); the caller is the writer (it set writing),
 * and is not when this returns. mine NULL: a removal's writer. */
void write_listed(Put* mine, bool all = false)
{
    std::vector<Listed*> batch;
    for (;;) {
        batch.clear();
        release_covered(batch);
        /* Once its own store is written, the writer leaves stores listed
         * meanwhile to their own threads, and writes on only removals. */
        if (all || pending(mine) || writes.puts_listed.load(std::memory_order_seq_cst) == 0)
            take_listed(batch);
        hold_uncovered(batch);
        if (batch.empty()) {
            writes.writing.store(false, std::memory_order_seq_cst);
            /* A removal listed since the last look found this writer
             * busy and left it to it: look once more. Stores listed
             * meanwhile are their own threads' to write. */
            bool left = writes.head.load(std::memory_order_seq_cst) != nullptr &&
                        writes.puts_listed.load(std::memory_order_seq_cst) == 0;
            bool expected = false;
            if (left && writes.writing.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
                continue;
            wake_sleepers();
            return;
        }
        int rc = write_batch(batch);
        if (rc != 0)
            log_failed_removals(batch);
        /* A store whose state is set may return at once: nothing of its
         * record is touched after. */
        for (Listed* w : batch) {
            if (w->put != nullptr)
                w->put->state.store(rc == 0 ? 1 : 2, std::memory_order_release);
            else
                delete w;
        }
        wake_sleepers();
    }
}

/* Becomes the writer when nobody is; false when another thread is. */
bool take_writing()
{
    bool expected = false;
    return !writes.writing.load(std::memory_order_relaxed) &&
           writes.writing.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

/* Sleeps until until() holds, woken by the writer after each batch and
 * when it stops. Woken, a sleeper needs no lock: a lock here had every
 * woken store queue for it. */
template <typename F>
void sleep_until(F until)
{
    for (;;) {
        int seen = writes.epoch.load(std::memory_order_seq_cst);
        if (until())
            return;
        /* Counted before the last look at the epoch: a writer that moves
         * it on after that look sees the count and wakes this thread, and
         * the kernel does not put it to sleep once the epoch moved. */
        writes.sleeping.fetch_add(1, std::memory_order_seq_cst);
        if (writes.epoch.load(std::memory_order_seq_cst) == seen)
            word_wait(epoch_word(), seen);
    }
}

/* Lists a removal, and writes the list unless another thread is at it. */
void remove_listed(int64_t id, const char* key)
{
    auto* node = new Listed;
    node->id = id;
    node->key = key;
    push(node);
    if (take_writing())
        write_listed(nullptr);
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
    /* Everything listed is written, the held removals once the counter
     * covers them, by this thread as the last writer. */
    while (!take_writing())
        sleep_until([] { return !writes.writing.load(std::memory_order_seq_cst); });
    int64_t held = 0;
    for (const std::unique_ptr<Listed>& r : writes.held)
        held = std::max(held, r->id);
    seqno_await(held);
    write_listed(nullptr, true);
    kv_close(store.old);
    kv_close(store.kv);
    store = QeStore{};
}

/* Takes an entry out of the old hash file, which goes once empty. */
void leave_old(QE* qe)
{
    kv_leave_old_marked(store.old, qe_id_s(qe), strlen(qe_id_s(qe)), &qe->flags, QE_FLAG_STORED_TC);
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
    mine.node.put = &mine;
    mine.key = key;
    mine.keylen = keylen;
    mine.value = value;
    mine.valuelen = valuelen;
    writes.puts_listed.fetch_add(1, std::memory_order_seq_cst);
    push(&mine.node);
    auto waiting = [&] { return mine.state.load(std::memory_order_seq_cst) == 0; };
    auto writer_busy = [] { return writes.writing.load(std::memory_order_seq_cst); };
    int watched = 0;
    while (waiting()) {
        if (take_writing()) {
            write_listed(&mine);
            continue;
        }
        if (watched < kWatchRounds) {
            for (; watched < kWatchRounds; watched++) {
                for (int i = 0; i < kWatchSteps && waiting() && writer_busy(); i++)
                    cpu_relax();
                if (!waiting() || !writer_busy())
                    break;
                if (watched % kYieldEvery == kYieldEvery - 1)
                    std::this_thread::yield();
            }
            continue;
        }
        sleep_until([&] { return !waiting() || !writer_busy(); });
    }
    return mine.state.load(std::memory_order_acquire) == 1 ? 0 : -1;
}

int qe_kv_store(connector_t* connector, QE* qe, vbuf_t* value)
{
    if (put_batched(qe_id_s(qe), strlen(qe_id_s(qe)), value->ptr, value->len) != 0) {
        xlog(LOG_ERROR, "%s: %s could not save qe %s\n", "qe_db_save", storerecord_connector_name(connector),
             qe_id_s(qe));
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
    if (store.kv == nullptr || qe_id_s(qe)[0] == '\0')
        return -1;
    xlog(LOG_DEBUG2, "%s: enter id %s\n", "qe_db_remove", qe_id_s(qe));
    leave_old(qe);
    remove_listed(qe->id_private, qe_id_s(qe));
    return 0;
}

void set_id_from_key(QE* qe, const char* key, int keylen);
void raise_counter(const char* key, int keylen);

/* The half of loading a stored record that touches nothing shared, so
 * that helpers may do it side by side: the entry with its id from the
 * key, settled; NULL when the key or value cannot be an entry of this
 * system. */
QE* unpack_stored(const char* key, int keylen, const char* value, int valuelen, time_t now, vbuf_t* name)
{
    if (keylen <= 0 || keylen >= QE_ID_SIZE)
        return nullptr;
    QE* qe = qe_db_unpack_qe(value, valuelen, now, name);
    if (qe == nullptr)
        return nullptr;
    set_id_from_key(qe, key, keylen);
    qe_settle(qe);
    return qe;
}

/* The other half, in the loading thread and in the store's order. */
void hand_over(QE* qe, const char* key, int keylen, const char* name, int flags, qe_db_load_func_t callback,
               void* arg)
{
    raise_counter(key, keylen);
    xlog(LOG_DEBUG2, "%s: loading qe `%.*s'\n", "qe_db_add_from_data", keylen, key);
    qe->flags |= flags;
    callback(qe, name, arg);
    periodic_log("loaded QE from the database", nullptr);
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

/* What a helper makes of one stored record for the loading thread. */
struct Unpacked {
    QE* qe;
    std::string name;
};

void* unpack_for_load(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg)
{
    auto* walk = static_cast<LoadWalk*>(arg);
    if (keylen >= QE_ID_SIZE)
        return nullptr;
    vbuf_t name;
    vbuf_init0(&name);
    QE* qe = unpack_stored(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), walk->now, &name);
    Unpacked* out = nullptr;
    if (qe != nullptr)
        out = new Unpacked{qe, std::string(vbuf_tostring(&name), static_cast<size_t>(vbuf_length(&name)))};
    vbuf_freeptr(&name);
    return out;
}

void take_loaded(const char* key, size_t keylen, const char*, size_t, void* object, void* arg)
{
    auto* walk = static_cast<LoadWalk*>(arg);
    std::unique_ptr<Unpacked> loaded(static_cast<Unpacked*>(object));
    if (!loaded) {
        xlog(LOG_WARNING, "%s: damaged record `%.*s' not loaded\n", "qe_db_loadall",
             static_cast<int>(keylen < 64 ? keylen : 64), key);
        walk->damaged = true;
        return;
    }
    hand_over(loaded->qe, key, static_cast<int>(keylen), loaded->name.c_str(), walk->mark, walk->callback, walk->arg);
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
    const char* id = qe_id_s(qe);
    if (strlen(id) == static_cast<size_t>(keylen) && memcmp(id, key, static_cast<size_t>(keylen)) == 0)
        return;
    char text[QE_ID_SIZE];
    size_t len = std::min(static_cast<size_t>(keylen), sizeof text - 1);
    memcpy(text, key, len);
    text[len] = '\0';
    qe_set_id_text(qe, qe_id_i(qe), text);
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
    kv_foreach_unpacked(store.kv, unpack_for_load, take_loaded, &walk);
    /* A damaged LevelDB record is skipped; the hash file is written anew
     * from the queues, as it has always been. */
    return walk.damaged && kv_kind(store.kv) == KV_TC_HASH ? rebuild() : 0;
}

void qe_db_hooks_install(const qe_db_hooks_t* hooks) { hooks_install(installed, hooks); }

const qe_db_hooks_t* qe_db_get_hooks(void) { return &installed; }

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

namespace {

std::atomic<int (*)(QE*)> id_source{nullptr};

}  // namespace

void qe_db_set_id_source(int (*draw)(QE* qe)) { id_source.store(draw); }

int qe_db_getid(QE* qe)
{
    if (auto draw = id_source.load())
        return draw(qe);
    if (qe_id_s(qe)[0] != '\0')
        return 0;
    int64_t number = 0;
    char text[SEQNO_TEXT_SIZE];
    xgetseqno(&number, text);
    qe_set_id_text(qe, number, text);
    return 0;
}

int qe_db_pack_and_store(connector_t* connector, QE* qe, vbuf_t* buffer, qe_db_store_func_t store)
{
    int keylen = static_cast<int>(strlen(qe_id_s(qe)));
    if (keylen == 0)
        return -1;
    vbuf_init(buffer);
    vbuf_append(buffer, storerecord_connector_name(connector));
    vbuf_appendbyte(buffer, 0);
    uint32_t record = buffer->len;
    storage_pack_qe(buffer, qe);
    if ((qe->flags & QE_FLAG_UNROUTED) != 0)
        buffer->ptr[record] = QE_DB_STAGE_UNROUTED;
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
    if (record[0] == QE_DB_STAGE_UNROUTED)
        qe->flags |= QE_FLAG_UNROUTED;
    vbuf_init(connectorname);
    vbuf_append2(connectorname, value, static_cast<int>(zero - value));
    return qe;
}

int qe_db_add_from_data(const char* key, int keylen, const char* value, int valuelen, time_t now,
                        qe_db_load_func_t callback, void* arg, int flags)
{
    vbuf_t name;
    vbuf_init0(&name);
    QE* qe = unpack_stored(key, keylen, value, valuelen, now, &name);
    if (qe == nullptr) {
        vbuf_freeptr(&name);
        return -1;
    }
    hand_over(qe, key, keylen, vbuf_tostring(&name), flags, callback, arg);
    vbuf_freeptr(&name);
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
