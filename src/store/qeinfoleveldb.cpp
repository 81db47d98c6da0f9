#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/profiling.h"
#include "store/kv.h"
#include "store/qeinfodb.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

constexpr char key_first[] = "first";
constexpr char key_last[] = "last";
constexpr char next_prefix[] = "next-";
constexpr size_t next_prefix_len = sizeof next_prefix - 1;
/* Records one step of a trim removes: saves wait for a slice, not for the
 * whole trim. */
constexpr int kTrimSlice = 200;

/* A save waiting for its batch to be written. */
struct Pending {
    std::string id;
    std::string value;
    bool increase;
    int result = 0;
    bool done = false;
};

/* The chain's order is the order of the batches, so one thread at a time
 * writes: a saver queues its record; the first saver that finds no write
 * under way becomes the writer, takes every queued record into one batch,
 * links the new ones to the chain and writes it with the lock released.
 * Savers that queued meanwhile wait for their batch. A trim slice takes
 * the same writer's role, so chain changes never interleave. */
struct Store {
    kv_t* kv = nullptr;
    std::mutex lock; /* guards every field below */
    std::condition_variable turn;
    std::vector<Pending*> queue;
    bool writing = false;
    int count = 0;
    std::string last_id;
    time_t last_trim = 0;
};
Store store;

bool is_chain_key(const char* key, size_t len)
{
    auto equals = [&](const char* word) { return len == strlen(word) && memcmp(key, word, len) == 0; };
    return equals(key_first) || equals(key_last) || (len >= next_prefix_len && memcmp(key, next_prefix, next_prefix_len) == 0);
}

int count_one(const char* key, size_t keylen, const char*, size_t, void* arg)
{
    if (!is_chain_key(key, keylen))
        ++*static_cast<int*>(arg);
    return 0;
}

/* The value of a key as text (empty when absent); false on a read error. */
bool read_text(const std::string& key, std::string* text)
{
    vbuf_t value;
    vbuf_init0(&value);
    int r = kv_get(store.kv, key.data(), key.size(), &value);
    text->assign(vbuf_notnull(&value), r == 1 ? value.len : 0);
    vbuf_freeptr(&value);
    return r >= 0;
}

/* 1 when LevelDB holds the record of qeid (unpacked into info). */
int find_in_leveldb(const char* qeid, qeinfo_t* info)
{
    vbuf_t value;
    vbuf_init0(&value);
    int found = 0;
    if (kv_get(store.kv, qeid, strlen(qeid), &value) == 1 && value.len > 0) {
        xlog(LOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", __func__, qeid, static_cast<int>(value.len));
        found = storage_unpack_qeinfo(info, value.ptr, static_cast<int>(value.len)) == 0 ? 1 : 0;
    }
    vbuf_freeptr(&value);
    return found;
}

bool exists(const std::string& qeid)
{
    std::string record;
    return read_text(qeid, &record) && !record.empty();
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

/* Writes every queued record in one batch; called by the writer with the
 * lock held, which it releases around the reads and the write. A record
 * marked new that the database (or an earlier record of the batch)
 * already holds is only rewritten, so an id joins the chain once. */
void write_queued(std::unique_lock<std::mutex>& held)
{
    std::vector<Pending*> saves;
    saves.swap(store.queue);
    std::string last = store.last_id;
    held.unlock();
    kv_batch_t* batch = kv_batch_create();
    std::set<std::string> joined;
    int added = 0;
    for (Pending* p : saves) {
        if (p->increase && (joined.count(p->id) != 0 || exists(p->id))) {
            xlog(LOG_DEBUG2, "%s: record `%s' already exists, clearing the increase flag\n", "qeinfo_leveldb_save",
                 p->id.c_str());
            p->increase = false;
        }
        batch_put(batch, p->id, p->value);
        if (!p->increase)
            continue;
        batch_put(batch, last.empty() ? std::string(key_first) : next_key(last), p->id);
        last = p->id;
        joined.insert(p->id);
        added++;
    }
    if (added > 0)
        batch_put(batch, key_last, last);
    int r = kv_write(store.kv, batch);
    kv_batch_destroy(batch);
    held.lock();
    if (r == 0 && added > 0) {
        store.count += added;
        store.last_id = last;
        xlog(LOG_DEBUG2, "%s: now there are %d records, the newest `%s'\n", "qeinfo_leveldb_save", store.count,
             last.c_str());
    }
    for (Pending* p : saves) {
        p->result = r;
        p->done = true;
    }
}

/* The removals of one trim, written with the new "first" in one batch. */
struct TrimRun {
    kv_batch_t* batch;
    int removed;
    std::string current;
};

/* Walks the chain from "first" until excess records are gone, a read
 * fails, the chain ends or too many ids had no record. */
void collect_oldest(TrimRun* run, int excess)
{
    bool ok = read_text(key_first, &run->current);
    int missing = 0;
    while (ok && run->removed < excess && !run->current.empty()) {
        std::string record;
        ok = read_text(run->current, &record);
        if (!ok)
            break;
        if (!record.empty()) {
            batch_delete(run->batch, run->current);
            run->removed++;
        } else if (++missing > QEINFO_MAX_MISSING) {
            xlog(LOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", __func__, QEINFO_MAX_MISSING,
                 run->current.c_str());
            break;
        }
        const std::string link = next_key(run->current);
        ok = read_text(link, &run->current);
        if (ok)
            batch_delete(run->batch, link);
    }
}

/* Removes up to excess of the oldest records in one batch; the number
 * removed. Called by the writer without the lock. *ended is set when the
 * chain was removed to its end. */
int trim_slice(int excess, bool* ended)
{
    TrimRun run = {kv_batch_create(), 0, std::string()};
    collect_oldest(&run, excess);
    if (run.current.empty())
        batch_delete(run.batch, key_first);
    else
        batch_put(run.batch, key_first, run.current);
    int r = kv_write(store.kv, run.batch);
    kv_batch_destroy(run.batch);
    *ended = r == 0 && run.current.empty();
    return r == 0 ? run.removed : 0;
}

/* Applies a status (and the entry) to the record of qeid: the LevelDB
 * one, else the old file's. A record LevelDB does not hold yet joins the
 * count and the chain; without any record only create makes one. */
int change(const char* qeid, int status, const QE* qe, bool create)
{
    qeinfo_t info;
    qeinfo_init(&info);
    int increase = 0;
    int r = 0;
    if (find_in_leveldb(qeid, &info) == 0) {
        increase = 1;
        bool known = qeinfo_tc_find(qeid, &info) == 1;
        if (!known && !create) {
            qeinfo_destroy(&info);
            return 0;
        }
    }
    qeinfo_update(&info, status, qe);
    r = qeinfo_leveldb_save(qeid, &info, increase);
    qeinfo_destroy(&info);
    return r;
}

/* Logs a timed operation (when profiling is on) and releases the timer. */
void complete_timing(profiling_t* timing, const std::string& op)
{
    vbuf_t* text = vbuf_createbuf(op.c_str());
    profiling_complete(timing, text);
    vbuf_destroy(text);
    profiling_release(timing);
}

} // namespace

void qeinfo_leveldb_build_next_key(vbuf_t* key, const char* id)
{
    vbuf_init(key);
    vbuf_append(key, next_prefix);
    vbuf_append(key, id);
}

int qeinfo_leveldb_count_records(void)
{
    int count = 0;
    kv_foreach(store.kv, count_one, &count);
    return count;
}

int qeinfo_leveldb_init(void)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    qeinfo_tc_init2(TC_FLAG_NOCREATE);
    if (store.kv == nullptr)
        store.kv = kv_open(KV_LEVELDB, QEINFO_DB_NAME, 0);
    if (store.kv != nullptr)
        qeinfo_tc_remove_if_empty();
    store.last_id.clear();
    store.last_trim = 0;
    store.count = 0;
    if (store.kv == nullptr)
        return -1;
    profiling_t timing;
    profiling_init(&timing);
    profiling_start(&timing);
    store.count = qeinfo_leveldb_count_records();
    complete_timing(&timing, "counting " + std::to_string(store.count) + " qeinfo/leveldb records");
    read_text(key_last, &store.last_id);
    if (!store.last_id.empty())
        xlog(LOG_DEBUG, "%s: restored last id `%s'\n", __func__, store.last_id.c_str());
    xlog(LOG_DEBUG, "%s: found %d records\n", __func__, store.count);
    return 0;
}

void qeinfo_leveldb_shutdown(void)
{
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    qeinfo_tc_shutdown();
    kv_close(store.kv);
    store.kv = nullptr;
    store.last_id.clear();
}

int qeinfo_leveldb_save(const char* qeid, const qeinfo_t* info, int increase)
{
    if (store.kv == nullptr || qeid == nullptr || qeid[0] == '\0')
        return -1;
    vbuf_t value;
    vbuf_init0(&value);
    storage_pack_qeinfo(&value, info);
    Pending save{qeid, std::string(vbuf_notnull(&value), value.len), increase != 0};
    vbuf_freeptr(&value);
    std::unique_lock<std::mutex> held(store.lock);
    store.queue.push_back(&save);
    while (!save.done) {
        if (store.writing) {
            store.turn.wait(held);
            continue;
        }
        store.writing = true;
        write_queued(held);
        give_writer();
    }
    return save.result;
}

int qeinfo_leveldb_find(const char* qeid, qeinfo_t* info)
{
    if (qeid == nullptr)
        return 0;
    xlog(LOG_DEBUG2, "%s: enter for qe `%s'\n", __func__, qeid);
    return find_in_leveldb(qeid, info);
}

int qeinfo_leveldb_update(QE* qe, int status)
{
    const char* qeid = qe_id_s(qe);
    xlog(LOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, qeid, status);
    return change(qeid, status, qe, true);
}

int qeinfo_leveldb_set_status(const char* qeid, int status)
{
    if (qeid == nullptr)
        return 0;
    xlog(LOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, qeid, status);
    return change(qeid, status, nullptr, false);
}

void qeinfo_leveldb_trim(int maxsize, time_t now)
{
    {
        std::lock_guard<std::mutex> held(store.lock);
        if (store.last_trim >= now)
            return;
        /* Marked at the start: a trim of this second is already under way. */
        store.last_trim = now;
    }
    profiling_t timing;
    profiling_init(&timing);
    profiling_start(&timing);
    int removed = 0;
    int room = 0;
    for (;;) {
        std::unique_lock<std::mutex> held(store.lock);
        take_writer(held);
        int excess = store.count - maxsize;
        room = maxsize - store.count;
        int n = 0;
        if (excess > 0 && store.kv != nullptr) {
            held.unlock();
            bool ended = false;
            n = trim_slice(excess < kTrimSlice ? excess : kTrimSlice, &ended);
            held.lock();
            store.count -= n;
            /* Nothing left to link to: the next record starts the chain. */
            if (ended)
                store.last_id.clear();
        }
        give_writer();
        removed += n;
        if (n == 0)
            break;
    }
    xlog(LOG_DEBUG2, "%s: removed %d records, max size %d\n", __func__, removed, maxsize);
    qeinfo_tc_trim(room > 0 ? room : 0, now);
    qeinfo_tc_remove_if_empty();
    complete_timing(&timing, "removing the " + std::to_string(removed) + " oldest qeinfo records");
}
