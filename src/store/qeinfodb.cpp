#include "store/qeinfodb.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/profiling.h"
#include "store/kv.h"
#include "store/seqno.h"
#include "store/storage.h"

namespace {

constexpr char key_first[] = "first";
constexpr char key_last[] = "last";
constexpr char next_prefix[] = "next-";
constexpr size_t next_prefix_len = sizeof next_prefix - 1;
/* Records one step of a trim removes: changes wait for a slice, not for
 * the whole trim. */
constexpr int kTrimSlice = 200;
constexpr int kOrdered = KV_ORDER_BY_LENGTH;

/* A change waiting for its batch: the status, and the entry whose start
 * time and user it brings (NULL: the status alone). The caller waits
 * until done, so the entry outlives the change. */
struct Pending {
    std::string id;
    int status;
    const QE* qe;
    /* Without it an id that has no record is left alone. */
    bool create;
    /* Without qe: the start time and user a new record gets (0, NULL:
     * none). */
    time_t start = 0;
    const char* user = nullptr;
    int result = 0;
    bool done = false;
};

/* One thread at a time writes, so that a change reads the record it
 * changes with nobody else changing it, and the chain keeps the order of
 * the batches: a caller queues its change; the first that finds no write
 * under way becomes the writer, applies every queued change in one batch
 * and writes it with the lock released. Callers that queued meanwhile
 * wait for their batch. A trim slice takes the same writer's role. */
struct Store {
    kv_t* kv = nullptr;
    /* LevelDB: the B+ tree file of an earlier installation, read for
     * records LevelDB does not hold yet, and its record count. */
    kv_t* old = nullptr;
    std::mutex lock; /* guards every field below */
    std::condition_variable turn;
    std::vector<Pending*> queue;
    bool writing = false;
    int count = 0;
    int old_count = 0;
    /* LevelDB: the newest id of the chain. */
    std::string last_id;
    time_t last_trim = 0;
};
Store store;

/* LevelDB keeps the order of adding in a chain; the B+ tree file is its
 * own order. */
bool chained()
{
    return kv_kind(store.kv) == KV_LEVELDB;
}

bool is_chain_key(const char* key, size_t len)
{
    auto equals = [&](const char* word) { return len == strlen(word) && memcmp(key, word, len) == 0; };
    return equals(key_first) || equals(key_last) ||
           (len >= next_prefix_len && memcmp(key, next_prefix, next_prefix_len) == 0);
}

int count_one(const char* key, size_t keylen, const char*, size_t, void* arg)
{
    if (!is_chain_key(key, keylen))
        ++*static_cast<int*>(arg);
    return 0;
}

/* The value of a key as text (empty when absent); false on a read error. */
bool read_text(kv_t* kv, const std::string& key, std::string* text)
{
    vbuf_t value;
    vbuf_init0(&value);
    int r = kv_get(kv, key.data(), key.size(), &value);
    text->assign(vbuf_notnull(&value), r == 1 ? value.len : 0);
    vbuf_freeptr(&value);
    return r >= 0;
}

/* The record of id from kv unpacked into info: 1 found, 0 absent (or a
 * record that does not unpack), -1 on a read error. */
int read_record(kv_t* kv, const std::string& id, qeinfo_t* info)
{
    std::string value;
    if (!read_text(kv, id, &value))
        return -1;
    if (value.empty())
        return 0;
    if (storage_unpack_qeinfo(info, value.data(), static_cast<int>(value.size())) == 0)
        return 1;
    xlog(LOG_WARNING, "%s: the status record of `%s' is damaged; it is started again\n", "qeinfo_db", id.c_str());
    qeinfo_destroy(info);
    qeinfo_init(info);
    return 0;
}

std::string pack(const qeinfo_t* info)
{
    vbuf_t value;
    vbuf_init0(&value);
    storage_pack_qeinfo(&value, info);
    std::string out(vbuf_notnull(&value), value.len);
    vbuf_freeptr(&value);
    return out;
}

void batch_put(kv_batch_t* batch, const std::string& key, const std::string& value)
{
    kv_batch_put(batch, key.data(), key.size(), value.data(), value.size());
}

void batch_delete(kv_batch_t* batch, const std::string& key)
{
    kv_batch_delete(batch, key.data(), key.size());
}

std::string next_key(const std::string& id)
{
    return std::string(next_prefix) + id;
}

/* Waits for the writer's role; with the lock held. */
void take_writer(std::unique_lock<std::mutex>& held)
{
    store.turn.wait(held, [] { return !store.writing; });
    store.writing = true;
}

void give_writer()
{
    store.writing = false;
    store.turn.notify_all();
}

/* The batch of one writer's turn: the records it changed (an id changed
 * twice is read once) and the ids it added, in order. */
struct Batch {
    std::map<std::string, std::string> records;
    std::vector<std::string> added;
};

/* Applies one change to its record, read from the batch, the database
 * or (LevelDB) the old file. A record the database does not hold yet is
 * added. */
int apply(Batch* batch, const Pending* p)
{
    qeinfo_t info;
    qeinfo_init(&info);
    auto held = batch->records.find(p->id);
    bool add = false;
    if (held != batch->records.end()) {
        storage_unpack_qeinfo(&info, held->second.data(), static_cast<int>(held->second.size()));
    } else {
        int r = read_record(store.kv, p->id, &info);
        if (r < 0)
            return -1;
        add = r == 0;
        bool known = r == 1 || (store.old != nullptr && read_record(store.old, p->id, &info) == 1);
        if (!known && !p->create) {
            qeinfo_destroy(&info);
            return 0;
        }
    }
    if (p->qe != nullptr)
        qeinfo_update(&info, p->status, p->qe);
    else
        qeinfo_update_with(&info, p->status, p->start, p->user,
                           p->user != nullptr ? static_cast<int>(std::strlen(p->user)) : 0);
    batch->records[p->id] = pack(&info);
    qeinfo_destroy(&info);
    if (add)
        batch->added.push_back(p->id);
    return 0;
}

/* Writes every queued change in one batch; called by the writer with the
 * lock held, which it releases around the reads and the write. */
void write_queued(std::unique_lock<std::mutex>& held)
{
    std::vector<Pending*> changes;
    changes.swap(store.queue);
    std::string last = store.last_id;
    held.unlock();
    Batch batch;
    for (Pending* p : changes)
        p->result = apply(&batch, p);
    kv_batch_t* out = kv_batch_create();
    kv_batch_reserve(out, batch.records.size() + 2 * batch.added.size() + 1);
    for (const auto& [id, value] : batch.records)
        batch_put(out, id, value);
    if (chained() && !batch.added.empty()) {
        for (const std::string& id : batch.added) {
            batch_put(out, last.empty() ? std::string(key_first) : next_key(last), id);
            last = id;
        }
        batch_put(out, key_last, last);
    }
    int r = kv_write(store.kv, out);
    kv_batch_destroy(out);
    held.lock();
    if (r == 0 && !batch.added.empty()) {
        store.count += static_cast<int>(batch.added.size());
        store.last_id = last;
        xlog(LOG_DEBUG2, "%s: now there are %d records, the newest `%s'\n", "qeinfo_db_update", store.count,
             batch.added.back().c_str());
    }
    for (Pending* p : changes) {
        if (r != 0)
            p->result = r;
        p->done = true;
    }
}

/* Queues every change and writes until all of them are done, in as few
 * writes as the writer's turns allow (one when no other thread writes). */
int change_all(std::vector<Pending>& changes)
{
    if (changes.empty())
        return 0;
    std::unique_lock<std::mutex> held(store.lock);
    for (Pending& p : changes)
        store.queue.push_back(&p);
    auto all_done = [&changes] {
        for (const Pending& p : changes) {
            if (!p.done)
                return false;
        }
        return true;
    };
    while (!all_done()) {
        if (store.writing) {
            store.turn.wait(held);
            continue;
        }
        store.writing = true;
        write_queued(held);
        give_writer();
    }
    int result = 0;
    for (const Pending& p : changes) {
        if (p.result != 0)
            result = p.result;
    }
    return result;
}

int change(const char* qeid, int status, const QE* qe, bool create)
{
    if (store.kv == nullptr || qeid == nullptr || qeid[0] == '\0')
        return create ? -1 : 0;
    std::vector<Pending> one;
    one.push_back(Pending{qeid, status, qe, create});
    return change_all(one);
}

/* The removals of one chain slice, written with the new "first" in one
 * batch. */
struct ChainRun {
    kv_batch_t* batch;
    int removed;
    std::string current;
};

/* Walks the chain from "first" until excess records are gone, a read
 * fails, the chain ends or too many ids had no record. */
void collect_chain(ChainRun* run, int excess)
{
    bool ok = read_text(store.kv, key_first, &run->current);
    int missing = 0;
    while (ok && run->removed < excess && !run->current.empty()) {
        std::string record;
        ok = read_text(store.kv, run->current, &record);
        if (!ok)
            break;
        if (!record.empty()) {
            batch_delete(run->batch, run->current);
            run->removed++;
        } else if (++missing > QEINFO_MAX_MISSING) {
            xlog(LOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", "qeinfo_db_trim",
                 QEINFO_MAX_MISSING, run->current.c_str());
            break;
        }
        const std::string link = next_key(run->current);
        ok = read_text(store.kv, link, &run->current);
        if (ok)
            batch_delete(run->batch, link);
    }
}

/* Removes up to excess of the oldest records of the chain; the number
 * removed. *ended is set when the chain was removed to its end. */
int trim_chain(int excess, bool* ended)
{
    ChainRun run = {kv_batch_create(), 0, std::string()};
    collect_chain(&run, excess);
    if (run.current.empty())
        batch_delete(run.batch, key_first);
    else
        batch_put(run.batch, key_first, run.current);
    int r = kv_write(store.kv, run.batch);
    kv_batch_destroy(run.batch);
    *ended = r == 0 && run.current.empty();
    return r == 0 ? run.removed : 0;
}

struct FirstKeys {
    kv_batch_t* batch;
    int wanted;
    int taken;
};

int take_first(const char* key, size_t keylen, const char*, size_t, void* arg)
{
    auto* first = static_cast<FirstKeys*>(arg);
    kv_batch_delete(first->batch, key, keylen);
    return ++first->taken < first->wanted ? 0 : 1;
}

/* Removes up to excess of the first records of an ordered file; the
 * number removed. */
int trim_ordered(kv_t* kv, int excess)
{
    FirstKeys first = {kv_batch_create(), excess, 0};
    kv_foreach(kv, take_first, &first);
    int r = kv_write(kv, first.batch);
    kv_batch_destroy(first.batch);
    return r == 0 ? first.taken : 0;
}

/* Trims one file in slices, each in the writer's role; the number
 * removed. */
int trim_file(kv_t* kv, int* count, int maxsize, bool chain)
{
    int removed = 0;
    for (;;) {
        std::unique_lock<std::mutex> held(store.lock);
        take_writer(held);
        int excess = *count - maxsize;
        int n = 0;
        if (excess > 0 && kv != nullptr) {
            int slice = excess < kTrimSlice ? excess : kTrimSlice;
            held.unlock();
            bool ended = false;
            n = chain ? trim_chain(slice, &ended) : trim_ordered(kv, slice);
            held.lock();
            *count -= n;
            /* Nothing left to link to: the next record starts the chain. */
            if (ended)
                store.last_id.clear();
        }
        give_writer();
        removed += n;
        if (n == 0)
            return removed;
    }
}

/* Logs a timed operation (when profiling is on) and releases the timer. */
void complete_timing(profiling_t* timing, const std::string& op)
{
    vbuf_t* text = vbuf_createbuf(op.c_str());
    profiling_complete(timing, text);
    vbuf_destroy(text);
    profiling_release(timing);
}

int open_store(kv_kind_t kind)
{
    xlog(LOG_DEBUG, "%s: enter\n", "qeinfo_db_init");
    if (kind == KV_LEVELDB) {
        store.old = kv_open(KV_TC_BTREE, QEINFO_DB_NAME, KV_NOCREATE | kOrdered);
        if (kv_remove_if_empty(store.old) != 0) {
            kv_close(store.old);
            store.old = nullptr;
        }
    }
    store.kv = kv_open(kind, QEINFO_DB_NAME, kind == KV_LEVELDB ? 0 : kOrdered);
    store.last_id.clear();
    store.last_trim = 0;
    store.count = 0;
    store.old_count = store.old != nullptr ? kv_foreach(store.old, nullptr, nullptr) : 0;
    if (store.kv == nullptr)
        return -1;
    profiling_t timing;
    profiling_init(&timing);
    profiling_start(&timing);
    store.count = qeinfo_leveldb_count_records();
    complete_timing(&timing, "counting " + std::to_string(store.count) + " qeinfo records");
    if (chained())
        read_text(store.kv, key_last, &store.last_id);
    if (!store.last_id.empty())
        xlog(LOG_DEBUG, "%s: restored last id `%s'\n", "qeinfo_db_init", store.last_id.c_str());
    xlog(LOG_DEBUG, "%s: found %d records\n", "qeinfo_db_init", store.count);
    return 0;
}

void qeinfo_kv_shutdown()
{
    xlog(LOG_DEBUG2, "%s: enter\n", "qeinfo_db_shutdown");
    kv_close(store.old);
    kv_close(store.kv);
    store.old = nullptr;
    store.kv = nullptr;
    store.last_id.clear();
}

int qeinfo_kv_update(QE* qe, int status)
{
    const char* qeid = qe_id_s(qe);
    xlog(LOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", "qeinfo_db_update", qeid, status);
    return change(qeid, status, qe, true);
}

int qeinfo_kv_set_status(const char* qeid, int status)
{
    if (qeid == nullptr)
        return 0;
    xlog(LOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", "qeinfo_db_set_status", qeid, status);
    return change(qeid, status, nullptr, false);
}

int qeinfo_kv_apply(const qeinfo_change_t* changes, int n)
{
    if (store.kv == nullptr)
        return -1;
    std::vector<Pending> pending;
    pending.reserve(static_cast<size_t>(n));
    int result = 0;
    for (int i = 0; i < n; i++) {
        const qeinfo_change_t& c = changes[i];
        const char* id = c.qe != nullptr ? qe_id_s(c.qe) : c.qeid;
        if (id == nullptr || id[0] == '\0') {
            if (c.qe != nullptr)
                result = -1;
            continue;
        }
        pending.push_back(
            Pending{id, c.status, c.qe, c.qe != nullptr || c.create != 0, c.qe == nullptr ? c.startsecs : 0,
                    c.qe == nullptr ? c.username : nullptr});
    }
    int r = change_all(pending);
    return r != 0 ? r : result;
}

int qeinfo_kv_find(const char* qeid, qeinfo_t* info)
{
    if (qeid == nullptr)
        return 0;
    xlog(LOG_DEBUG2, "%s: enter for qe `%s'\n", "qeinfo_db_find", qeid);
    return read_record(store.kv, qeid, info) == 1 ? 1 : 0;
}

void qeinfo_kv_trim(int maxsize, time_t now)
{
    {
        std::lock_guard<std::mutex> held(store.lock);
        if (store.last_trim >= now || store.count + store.old_count <= maxsize)
            return;
        /* Marked at the start: a trim of this second is already under way. */
        store.last_trim = now;
    }
    profiling_t timing;
    profiling_init(&timing);
    profiling_start(&timing);
    int removed = trim_file(store.kv, &store.count, maxsize, chained());
    int room = 0;
    {
        std::lock_guard<std::mutex> held(store.lock);
        room = maxsize > store.count ? maxsize - store.count : 0;
    }
    if (store.old != nullptr) {
        removed += trim_file(store.old, &store.old_count, room, false);
        if (kv_remove_if_empty(store.old) != 0) {
            std::lock_guard<std::mutex> held(store.lock);
            store.old_count = 0;
        }
    }
    xlog(LOG_DEBUG, "%s: removed %d records, max size %d\n", "qeinfo_db_trim", removed, maxsize);
    complete_timing(&timing, "removing the " + std::to_string(removed) + " oldest qeinfo records");
}

} // namespace

const qeinfo_db_ops_t qeinfo_tc_ops = {
    qeinfo_tc_init, qeinfo_kv_shutdown, qeinfo_kv_update, qeinfo_kv_set_status, qeinfo_kv_find, qeinfo_kv_trim,
    nullptr,        qeinfo_kv_apply,
};
const qeinfo_db_ops_t qeinfo_leveldb_ops = {
    qeinfo_leveldb_init, qeinfo_kv_shutdown, qeinfo_kv_update, qeinfo_kv_set_status,
    qeinfo_kv_find,      qeinfo_kv_trim,     nullptr,           qeinfo_kv_apply,
};
const qeinfo_db_ops_t* qeinfo_backend = &qeinfo_tc_ops;

int qeinfo_tc_init(void)
{
    return open_store(KV_TC_BTREE);
}

int qeinfo_leveldb_init(void)
{
    return open_store(KV_LEVELDB);
}

int qeinfo_leveldb_count_records(void)
{
    int count = 0;
    kv_foreach(store.kv, count_one, &count);
    return count;
}

void qeinfo_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC && qe_seqno_uses_uuid() != 0) {
        xlog(LOG_WARNING,
             "%s: message ids are UUIDs, which the Tokyo Cabinet status store cannot order by age; using "
             "LevelDB for BACKEND_QEINFO\n",
             __func__);
        backend = BACKEND_LEVELDB;
    }
    if (backend == BACKEND_TC)
        qeinfo_backend = &qeinfo_tc_ops;
    else if (backend == BACKEND_LEVELDB)
        qeinfo_backend = &qeinfo_leveldb_ops;
}

int qeinfo_db_init(void)
{
    return qeinfo_backend->init != nullptr ? qeinfo_backend->init() : 0;
}

void qeinfo_db_shutdown(void)
{
    if (qeinfo_backend->shutdown != nullptr)
        qeinfo_backend->shutdown();
}

int qeinfo_db_update(QE* qe, int status)
{
    return qeinfo_backend->update != nullptr ? qeinfo_backend->update(qe, status) : 0;
}

int qeinfo_db_set_status(const char* qeid, int status)
{
    return qeinfo_backend->set_status != nullptr ? qeinfo_backend->set_status(qeid, status) : 0;
}

int qeinfo_db_apply(const qeinfo_change_t* changes, int n)
{
    return qeinfo_backend->apply != nullptr ? qeinfo_backend->apply(changes, n) : 0;
}

int qeinfo_db_find(const char* qeid, qeinfo_t* info)
{
    return qeinfo_backend->find != nullptr ? qeinfo_backend->find(qeid, info) : 0;
}

void qeinfo_db_trim(int maxsize, time_t now)
{
    if (qeinfo_backend->trim != nullptr)
        qeinfo_backend->trim(maxsize, now);
}

void qeinfo_db_clear(void)
{
    if (qeinfo_backend->clear != nullptr)
        qeinfo_backend->clear();
}
