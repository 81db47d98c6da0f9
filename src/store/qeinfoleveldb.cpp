#include <cstring>
#include <string>

#include "base/log.h"
#include "base/profiling.h"
#include "store/ldb.h"
#include "store/qeinfodb.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

constexpr char key_first[] = "first";
constexpr char key_last[] = "last";
constexpr char next_prefix[] = "next-";
constexpr size_t next_prefix_len = sizeof next_prefix - 1;
/* Records one step of a trim removes: the lock is held for a slice, not
 * for the whole trim, so saves go on between slices. */
constexpr int kTrimSlice = 200;

leveldb_t* qeinfo_ldb = nullptr;
/* Guards the count, the last id, the trim time and every chain change. */
mutex_t* qeinfo_ldblock = nullptr;
int qeinfo_count = 0;
std::string qeinfo_last_id;
time_t qeinfo_last_trim = 0;

bool is_chain_key(const char* key, size_t len)
{
    auto equals = [&](const char* word) { return len == strlen(word) && memcmp(key, word, len) == 0; };
    return equals(key_first) || equals(key_last) || (len >= next_prefix_len && memcmp(key, next_prefix, next_prefix_len) == 0);
}

void count_one(const char* key, size_t keylen, const char*, size_t, time_t, void* arg)
{
    if (!is_chain_key(key, keylen))
        ++*static_cast<int*>(arg);
}

/* The value of a key as text; false on a read error. */
bool read_text(const char* key, std::string* text)
{
    vbuf_t value;
    vbuf_init0(&value);
    int r = ldb_read_vbuf2(qeinfo_ldb, key, -1, &value);
    text->assign(vbuf_notnull(&value), value.len);
    vbuf_freeptr(&value);
    return r == 0;
}

/* 1 when LevelDB holds the record of qeid (unpacked into info). */
int find_in_leveldb(const char* qeid, qeinfo_t* info)
{
    vbuf_t value;
    vbuf_init0(&value);
    int found = 0;
    if (ldb_read_vbuf2(qeinfo_ldb, qeid, -1, &value) == 0 && value.len > 0) {
        xlog(LOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", __func__, qeid, static_cast<int>(value.len));
        found = storage_unpack_qeinfo(info, value.ptr, static_cast<int>(value.len)) == 0 ? 1 : 0;
    }
    vbuf_freeptr(&value);
    return found;
}

bool exists_locked(const char* qeid)
{
    vbuf_t value;
    vbuf_init0(&value);
    bool found = ldb_read_vbuf2(qeinfo_ldb, qeid, -1, &value) == 0 && value.len > 0;
    vbuf_freeptr(&value);
    return found;
}

void batch_put(leveldb_writebatch_t* batch, const std::string& key, const std::string& value)
{
    leveldb_writebatch_put(batch, key.data(), key.size(), value.data(), value.size());
}

void batch_delete(leveldb_writebatch_t* batch, const std::string& key)
{
    leveldb_writebatch_delete(batch, key.data(), key.size());
}

std::string next_key(const std::string& id)
{
    return std::string(next_prefix) + id;
}

/* The removals of one trim, written with the new "first" in one batch. */
struct TrimRun {
    leveldb_writebatch_t* batch;
    int removed;
    std::string current;
};

/* Walks the chain from "first" until excess records are gone, a read
 * fails, the chain ends or too many ids had no record. */
void collect_oldest(TrimRun* run, int excess)
{
    bool ok = read_text(key_first, &run->current);
    xlog(LOG_DEBUG2, "%s: fetching record `%s' returned %d and data `%s'\n", __func__, key_first, ok ? 0 : -1,
         run->current.c_str());
    int missing = 0;
    while (ok && run->removed < excess && !run->current.empty()) {
        std::string record;
        ok = read_text(run->current.c_str(), &record);
        xlog(LOG_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", __func__, run->current.c_str(),
             ok ? 0 : -1, static_cast<int>(record.size()));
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
        ok = read_text(link.c_str(), &run->current);
        xlog(LOG_DEBUG2, "%s: fetching record `%s' returned %d\n", __func__, link.c_str(), ok ? 0 : -1);
        if (ok) {
            batch_delete(run->batch, link);
            xlog(LOG_DEBUG2, "%s: removing '%s' returned %d\n", __func__, link.c_str(), 0);
        }
    }
}

/* Removes up to excess of the oldest records in one batch; the number
 * removed. Runs with the lock held, which a slice keeps short. */
int trim_slice(int excess)
{
    TrimRun run = {leveldb_writebatch_create(), 0, std::string()};
    collect_oldest(&run, excess);
    if (run.current.empty())
        batch_delete(run.batch, key_first);
    else
        batch_put(run.batch, key_first, run.current);
    int r = ldb_write_batch(qeinfo_ldb, run.batch);
    leveldb_writebatch_destroy(run.batch);
    if (r != 0)
        return 0;
    qeinfo_count -= run.removed;
    return run.removed;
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
    ldb_foreach(qeinfo_ldb, count_one, &count);
    return count;
}

int qeinfo_leveldb_init(void)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    qeinfo_tc_init2(TC_FLAG_NOCREATE);
    qeinfo_ldb = ldb_open(QEINFO_DB_NAME);
    if (qeinfo_ldb != nullptr)
        qeinfo_tc_remove_if_empty();
    qeinfo_last_id.clear();
    qeinfo_last_trim = 0;
    qeinfo_count = 0;
    if (qeinfo_ldblock == nullptr)
        qeinfo_ldblock = mutex_create2();
    if (qeinfo_ldb == nullptr)
        return -1;
    profiling_t timing;
    profiling_init(&timing);
    profiling_start(&timing);
    qeinfo_count = qeinfo_leveldb_count_records();
    complete_timing(&timing, "counting " + std::to_string(qeinfo_count) + " qeinfo/leveldb records");
    read_text(key_last, &qeinfo_last_id);
    if (!qeinfo_last_id.empty())
        xlog(LOG_DEBUG, "%s: restored last id `%s'\n", __func__, qeinfo_last_id.c_str());
    xlog(LOG_DEBUG, "%s: found %d records\n", __func__, qeinfo_count);
    return 0;
}

void qeinfo_leveldb_shutdown(void)
{
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    qeinfo_tc_shutdown();
    ldb_close(qeinfo_ldb);
    qeinfo_ldb = nullptr;
    mutex_destroy(qeinfo_ldblock);
    qeinfo_ldblock = nullptr;
    qeinfo_last_id.clear();
}

int qeinfo_leveldb_save(const char* qeid, const qeinfo_t* info, int increase)
{
    if (qeinfo_ldb == nullptr || qeid == nullptr || qeid[0] == '\0')
        return -1;
    vbuf_t value;
    vbuf_init0(&value);
    storage_pack_qeinfo(&value, info);
    const std::string id(qeid);
    mutex_lock(qeinfo_ldblock);
    if (increase != 0 && exists_locked(qeid)) {
        xlog(LOG_DEBUG2, "%s: record `%s' already exists, clearing the increase flag\n", __func__, qeid);
        increase = 0;
    }
    leveldb_writebatch_t* batch = leveldb_writebatch_create();
    leveldb_writebatch_put(batch, id.data(), id.size(), value.ptr, value.len);
    const std::string link = qeinfo_last_id.empty() ? std::string(key_first) : next_key(qeinfo_last_id);
    if (increase != 0) {
        batch_put(batch, link, id);
        batch_put(batch, key_last, id);
    }
    int r = ldb_write_batch(qeinfo_ldb, batch);
    if (r == 0 && increase != 0) {
        qeinfo_count++;
        qeinfo_last_id = id;
        xlog(LOG_DEBUG2, "%s: now there are %d records\n", __func__, qeinfo_count);
        xlog(LOG_DEBUG2, "%s: updating '%s' to `%s' returned %d\n", __func__, link.c_str(), qeid, r);
        xlog(LOG_DEBUG2, "%s: updating 'last' to `%s' returned %d\n", __func__, qeid, r);
    }
    mutex_unlock(qeinfo_ldblock);
    leveldb_writebatch_destroy(batch);
    vbuf_freeptr(&value);
    return r;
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
        mutex_guard guard(qeinfo_ldblock);
        if (qeinfo_last_trim >= now)
            return;
        /* Marked at the start: a trim of this second is already under way. */
        qeinfo_last_trim = now;
    }
    profiling_t timing;
    profiling_init(&timing);
    profiling_start(&timing);
    int removed = 0;
    int room = 0;
    for (;;) {
        mutex_guard guard(qeinfo_ldblock);
        int excess = qeinfo_count - maxsize;
        room = maxsize - qeinfo_count;
        if (excess <= 0 || qeinfo_ldb == nullptr)
            break;
        int n = trim_slice(excess < kTrimSlice ? excess : kTrimSlice);
        removed += n;
        if (n == 0)
            break;
    }
    xlog(LOG_DEBUG2, "%s: removed %d records, max size %d\n", __func__, removed, maxsize);
    qeinfo_tc_trim(room > 0 ? room : 0, now);
    qeinfo_tc_remove_if_empty();
    complete_timing(&timing, "removing the " + std::to_string(removed) + " oldest qeinfo records");
}
