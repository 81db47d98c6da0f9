/*
 * Gives the stores one interface over Tokyo Cabinet hash files, Tokyo Cabinet B+ tree files and
 * LevelDB databases. Opening a store picks one of three driver tables, and later calls go through
 * that table under a shared lock, while closing, reopening or removing the database under a live
 * store takes the lock exclusively. A failed write retires the handle, so the next call opens the
 * database again before it does its own work. Walks read the store in slices and release the lock
 * between them, so callbacks may write to the store they walk. A second form of walk spreads the
 * unpacking of records over helper threads but still delivers them in store order.
 */
#include "store/kv.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>
#include <tcbdb.h>
#include <tchdb.h>
#include <tcutil.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/threadtype.h"
#include "model/spooldir.h"

// Writes collected in memory and applied in list order by the driver's write call. When one key is
// listed twice, the later entry therefore decides what the store holds.
struct kv_batch_t {
    struct Op {
        std::string key;
        std::string value;
        bool remove;
    };
    std::vector<Op> ops;
};

// Keys and values are copied out of the library here, so a walk can use them after it has released
// the handle.
struct kv_slice_t {
    std::vector<std::pair<std::string, std::string>> records;
};

// The object outlives its database handle: the file can be closed, recreated or deleted underneath
// while callers keep the same pointer.
struct kv_t {
    kv_kind_t kind;
    // Chosen once from the kind at open and used for every later open, so a reopened store stays
    // with the same library.
    const kv_ops_t* ops;
    std::string name;
    // Flags of the first open. Reopening applies them again without KV_NOCREATE, because by then
    // the file may have been set aside or destroyed.
    int flags;
    /* Shared for a call into the library, exclusive to change handle. */
    std::shared_mutex life;
    /* Walks of one database, one after another. */
    std::mutex walk;
    // Null either after the empty database was removed or after a failed write or open. The
    // retired mark tells the two apart: only a retired store is opened again by the next call.
    void* handle;
    /* A write failed: the handle was closed and is opened again (with
     * create) before the next call. */
    std::atomic<bool> retired;
    /* Puts, deletions and batches that reached the library, for the
     * figures logged when the store closes. */
    std::atomic<uint64_t> writes;
};

namespace {

// Null means LevelDB's default environment. It is read without a lock at each open and destroy, so
// it has to be set before stores are in use.
leveldb::Env* leveldb_env = nullptr;

/* Records a walk reads at once before it hands them on. */
constexpr size_t kSliceSize = 256;

/* Tokyo Cabinet files: "<spooldir>/<name>.hdb" and ".bdb". */

/* Buckets of every file: the stores are large from the start. */
constexpr int64_t kBuckets = 0x100000;
// Step count for Tokyo Cabinet's automatic defragmentation, which reclaims the gaps left by
// deleted and resized records while the file is in use.
constexpr int32_t kDefragUnit = 256;

std::string tc_path(const char* name, const char* suffix)
{
    // Without a spool directory the path is relative, so the file lands in the working directory.
    std::string path;
    if (spooldir != nullptr) {
        path = spooldir;
        path += '/';
    }
    path += name;
    path += suffix;
    return path;
}

/* Keeps a file that failed to open for inspection; the store starts a
 * fresh one at its next creating open. */
void set_aside(const std::string& path)
{
    std::string broken = path + ".broken";
    xlog(LOG_WARNING, "%s: moving `%s' to `%s'\n", "kv", path.c_str(), broken.c_str());
    // The rename replaces an earlier ".broken" file of the same store, so only the latest one is
    // kept. A file that does not exist leaves nothing to move and is not logged as an error.
    if (rename(path.c_str(), broken.c_str()) != 0 && errno != ENOENT)
        xlog(LOG_ERROR, "%s: could not rename `%s': %s\n", "kv", path.c_str(), strerror(errno));
}

/* What an open that failed with the library's code does: nothing for a
 * missing file opened without create, else a logged error and the file
 * set aside unless the caller keeps it. */
void open_failed(const std::string& path, int code, int flags)
{
    // Opening an old store that was never there is the normal case for KV_NOCREATE, so it leaves
    // neither a log line nor a renamed file.
    if ((flags & KV_NOCREATE) != 0 && code == TCENOFILE)
        return;
    xlog(LOG_ERROR, "%s: could not open `%s': error %d: %s\n", "kv", path.c_str(), code, tcerrmsg(code));
    if ((flags & KV_KEEPBROKEN) == 0)
        set_aside(path);
}

/* One try at a hash file with the tuning of every store; xmsiz > 0 maps
 * that much memory. NULL with the library's code in *code. */
TCHDB* open_hash_file(const std::string& path, int64_t xmsiz, int flags, int* code)
{
    TCHDB* db = tchdbnew();
    // Tokyo Cabinet accepts these settings only before the file is opened. The mutex lets several
    // threads use one handle, which the shared lock in kv_t permits; HDBTLARGE allows files beyond
    // 2 GB.
    if (!tchdbsetmutex(db) || !tchdbtune(db, kBuckets, -1, -1, HDBTLARGE) || !tchdbsetdfunit(db, kDefragUnit) ||
        (xmsiz > 0 && !tchdbsetxmsiz(db, xmsiz))) {
        *code = tchdbecode(db);
        // The error code is read before the object is deleted, as it lives inside it.
        tchdbdel(db);
        return nullptr;
    }
    // Opened as a writer even when it must not be created, since records are removed from old
    // files too.
    int mode = HDBOWRITER | ((flags & KV_NOCREATE) != 0 ? 0 : HDBOCREAT);
    if (tchdbopen(db, path.c_str(), mode))
        return db;
    *code = tchdbecode(db);
    tchdbdel(db);
    return nullptr;
}

void* tch_open(const char* name, int flags)
{
    const std::string path = tc_path(name, ".hdb");
    xlog(LOG_DEBUG, "%s: open %s\n", "kv", path.c_str());
    // Zero means no attempt has failed yet. Without KV_BIGMAP the loop is skipped and the code is
    // still 0 below, which leads to the plain open.
    int code = 0;
    /* The largest mapping the system grants; a refusal of the mapping is
     * no fault of the file, which is only set aside for its own. */
    for (int64_t xmsiz = KV_BIGMAP_SIZE; (flags & KV_BIGMAP) != 0 && xmsiz > 0; xmsiz -= KV_BIGMAP_STEP) {
        if (TCHDB* db = open_hash_file(path, xmsiz, flags, &code)) {
            xlog(LOG_DEBUG, "%s: opened `%s' with %lld bytes mapped\n", "kv", path.c_str(),
                 static_cast<long long>(xmsiz));
            return db;
        }
        // Less memory helps only when the mapping was refused; any other error would come back at
        // each smaller size.
        if (code != TCEMMAP)
            break;
        xlog(LOG_DEBUG2, "%s: could not map %lld bytes for `%s'\n", "kv", static_cast<long long>(xmsiz),
             path.c_str());
    }
    // Reached with 0 or TCEMMAP when no large mapping was wanted or none was granted: one last try
    // with the library's own mapping size. Another code skips it and is reported as it stands.
    if (code == 0 || code == TCEMMAP) {
        if (TCHDB* db = open_hash_file(path, -1, flags, &code))
            return db;
    }
    open_failed(path, code, flags);
    return nullptr;
}

void tch_close(void* h)
{
    auto* db = static_cast<TCHDB*>(h);
    tchdbclose(db);
    tchdbdel(db);
}

void log_tc_error(const char* what, TCHDB* db)
{
    xlog(LOG_ERROR, "%s: %s failed: error %d: %s\n", "kv", what, tchdbecode(db), tchdberrmsg(tchdbecode(db)));
}

/* A put or an append (tchdbput, tchdbputcat). */
int tch_store(void* h, const char* key, size_t keylen, const char* value, size_t valuelen,
              bool (*store)(TCHDB*, const void*, int, const void*, int), const char* what)
{
    auto* db = static_cast<TCHDB*>(h);
    // The library takes lengths as int, so keys and values must stay below 2 GB.
    if (store(db, key, static_cast<int>(keylen), value, static_cast<int>(valuelen)))
        return 0;
    log_tc_error(what, db);
    return -1;
}

int tch_put(void* h, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    return tch_store(h, key, keylen, value, valuelen, tchdbput, "put");
}

int tch_append(void* h, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    return tch_store(h, key, keylen, value, valuelen, tchdbputcat, "append");
}

int tch_get(void* h, const char* key, size_t keylen, vbuf_t* target)
{
    auto* db = static_cast<TCHDB*>(h);
    // The target is initialised before the lookup, so the caller gets a valid empty buffer for a
    // missing record and for an error as well.
    vbuf_init(target);
    int len = 0;
    void* value = tchdbget(db, key, static_cast<int>(keylen), &len);
    if (value == nullptr) {
        // The library returns null for both a missing record and a failure; only the error code
        // separates the result 0 from -1.
        if (tchdbecode(db) == TCENOREC)
            return 0;
        log_tc_error("get", db);
        return -1;
    }
    vbuf_append2(target, static_cast<const char*>(value), len);
    // The value was allocated by the library and belongs to the caller, so it is released once
    // copied.
    tcfree(value);
    return 1;
}

int tch_remove(void* h, const char* key, size_t keylen)
{
    auto* db = static_cast<TCHDB*>(h);
    // Deleting a record that is not there counts as success. Repeated removals and batches naming
    // unknown keys then neither fail nor retire the handle.
    if (tchdbout(db, key, static_cast<int>(keylen)) || tchdbecode(db) == TCENOREC)
        return 0;
    log_tc_error("delete", db);
    return -1;
}

int tch_write(void* h, const kv_batch_t* batch)
{
    auto* db = static_cast<TCHDB*>(h);
    // The transaction makes the batch all or nothing: if the third of five writes fails, the first
    // two are rolled back by the abort.
    if (!tchdbtranbegin(db)) {
        log_tc_error("transaction", db);
        return -1;
    }
    for (const auto& op : batch->ops) {
        int r = op.remove ? tch_remove(h, op.key.data(), op.key.size())
                          : tch_put(h, op.key.data(), op.key.size(), op.value.data(), op.value.size());
        if (r != 0) {
            tchdbtranabort(db);
            return -1;
        }
    }
    if (tchdbtrancommit(db))
        return 0;
    log_tc_error("commit", db);
    return -1;
}

/* The hash file's iterator is the handle's own; walks take turns, so the
 * iterator of a walk goes on where its last slice ended. */
int tch_scan(void* h, const char*, size_t, int resume, size_t max, kv_slice_t* out)
{
    auto* db = static_cast<TCHDB*>(h);
    // Only the first slice resets the iterator. Resetting it on a later one would start the walk
    // over from the first record and never finish a store larger than one slice.
    if (resume == 0 && !tchdbiterinit(db))
        return -1;
    TCXSTR* key = tcxstrnew();
    TCXSTR* value = tcxstrnew();
    int count = 0;
    // The count is tested first. Otherwise the iterator would already have moved past one record
    // more than the slice takes, and that record would be lost to the walk.
    while (static_cast<size_t>(count) < max && tchdbiternext3(db, key, value)) {
        out->records.emplace_back(std::string(static_cast<const char*>(tcxstrptr(key)), tcxstrsize(key)),
                                  std::string(static_cast<const char*>(tcxstrptr(value)), tcxstrsize(value)));
        count++;
    }
    tcxstrdel(key);
    tcxstrdel(value);
    return count;
}

int tch_empty(void* h)
{
    return tchdbrnum(static_cast<TCHDB*>(h)) == 0 ? 1 : 0;
}

int remove_file(const std::string& path)
{
    xlog(LOG_DEBUG, "%s: removing `%s'\n", "kv", path.c_str());
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

int tch_destroy(const char* name)
{
    return remove_file(tc_path(name, ".hdb"));
}

/* Tokyo Cabinet B+ tree files, keys in byte order or, with
 * KV_ORDER_BY_LENGTH, shorter keys first. */

int compare_by_length(const char* a, int alen, const char* b, int blen, void*)
{
    // Gives the public comparison the signature the library wants; the last argument is its unused
    // context pointer.
    return kv_compare_by_length(a, alen, b, blen);
}

void* tcb_open(const char* name, int flags)
{
    const std::string path = tc_path(name, ".bdb");
    xlog(LOG_DEBUG, "%s: open %s\n", "kv", path.c_str());
    TCBDB* db = tcbdbnew();
    // The tree is laid out by this function, so a file must be opened with the same ordering flag
    // each time. With another order, lookups would search the wrong branches.
    TCCMP compare = (flags & KV_ORDER_BY_LENGTH) != 0 ? compare_by_length : tccmplexical;
    int mode = BDBOWRITER | ((flags & KV_NOCREATE) != 0 ? 0 : BDBOCREAT);
    // Mutex, comparison and tuning must be in place before the open. The chain stops at the first
    // failure, so the code read below belongs to the step that failed.
    if (tcbdbsetmutex(db) && tcbdbsetcmpfunc(db, compare, nullptr) &&
        tcbdbtune(db, 0, 0, kBuckets, -1, -1, BDBTLARGE) && tcbdbsetdfunit(db, kDefragUnit) &&
        tcbdbopen(db, path.c_str(), mode))
        return db;
    int code = tcbdbecode(db);
    tcbdbdel(db);
    open_failed(path, code, flags);
    return nullptr;
}

void tcb_close(void* h)
{
    auto* db = static_cast<TCBDB*>(h);
    tcbdbclose(db);
    tcbdbdel(db);
}

void log_tcb_error(const char* what, TCBDB* db)
{
    xlog(LOG_ERROR, "%s: %s failed: error %d: %s\n", "kv", what, tcbdbecode(db), tcbdberrmsg(tcbdbecode(db)));
}

/* A put or an append (tcbdbput, tcbdbputcat). */
int tcb_store(void* h, const char* key, size_t keylen, const char* value, size_t valuelen,
              bool (*store)(TCBDB*, const void*, int, const void*, int), const char* what)
{
    auto* db = static_cast<TCBDB*>(h);
    if (store(db, key, static_cast<int>(keylen), value, static_cast<int>(valuelen)))
        return 0;
    log_tcb_error(what, db);
    return -1;
}

int tcb_put(void* h, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    return tcb_store(h, key, keylen, value, valuelen, tcbdbput, "put");
}

int tcb_append(void* h, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    return tcb_store(h, key, keylen, value, valuelen, tcbdbputcat, "append");
}

int tcb_get(void* h, const char* key, size_t keylen, vbuf_t* target)
{
    auto* db = static_cast<TCBDB*>(h);
    vbuf_init(target);
    int len = 0;
    void* value = tcbdbget(db, key, static_cast<int>(keylen), &len);
    if (value == nullptr) {
        if (tcbdbecode(db) == TCENOREC)
            return 0;
        log_tcb_error("get", db);
        return -1;
    }
    vbuf_append2(target, static_cast<const char*>(value), len);
    tcfree(value);
    return 1;
}

int tcb_remove(void* h, const char* key, size_t keylen)
{
    auto* db = static_cast<TCBDB*>(h);
    if (tcbdbout(db, key, static_cast<int>(keylen)) || tcbdbecode(db) == TCENOREC)
        return 0;
    log_tcb_error("delete", db);
    return -1;
}

int tcb_write(void* h, const kv_batch_t* batch)
{
    auto* db = static_cast<TCBDB*>(h);
    if (!tcbdbtranbegin(db)) {
        log_tcb_error("transaction", db);
        return -1;
    }
    // Applied in list order inside the transaction. A missing key to delete is not a failure, so
    // only a real error aborts the batch.
    for (const auto& op : batch->ops) {
        int r = op.remove ? tcb_remove(h, op.key.data(), op.key.size())
                          : tcb_put(h, op.key.data(), op.key.size(), op.value.data(), op.value.size());
        if (r != 0) {
            tcbdbtranabort(db);
            return -1;
        }
    }
    if (tcbdbtrancommit(db))
        return 0;
    log_tcb_error("commit", db);
    return -1;
}

int tcb_scan(void* h, const char* after, size_t afterlen, int resume, size_t max, kv_slice_t* out)
{
    auto* db = static_cast<TCBDB*>(h);
    // Each slice has its own cursor, placed by key. Nothing is held in the library between slices,
    // so records may be added or removed meanwhile.
    BDBCUR* cur = tcbdbcurnew(db);
    TCXSTR* key = tcxstrnew();
    TCXSTR* value = tcxstrnew();
    // The jump lands on the given key or, if that record has been deleted since, on the first one
    // after it.
    bool more = resume == 0 ? tcbdbcurfirst(cur) : tcbdbcurjump(cur, after, static_cast<int>(afterlen));
    // Steps over the last record of the previous slice when it still exists, so it is not
    // delivered twice. If it was deleted, the cursor already stands on the next new record and
    // must not move.
    if (more && resume != 0 && tcbdbcurrec(cur, key, value) && afterlen == static_cast<size_t>(tcxstrsize(key)) &&
        memcmp(after, tcxstrptr(key), afterlen) == 0)
        more = tcbdbcurnext(cur);
    int count = 0;
    while (more && static_cast<size_t>(count) < max && tcbdbcurrec(cur, key, value)) {
        out->records.emplace_back(std::string(static_cast<const char*>(tcxstrptr(key)), tcxstrsize(key)),
                                  std::string(static_cast<const char*>(tcxstrptr(value)), tcxstrsize(value)));
        count++;
        more = tcbdbcurnext(cur);
    }
    tcxstrdel(key);
    tcxstrdel(value);
    tcbdbcurdel(cur);
    return count;
}

int tcb_empty(void* h)
{
    return tcbdbrnum(static_cast<TCBDB*>(h)) == 0 ? 1 : 0;
}

int tcb_destroy(const char* name)
{
    return remove_file(tc_path(name, ".bdb"));
}

/* LevelDB databases under "<spooldir>/leveldb". */

std::string leveldb_path(const char* name)
{
    return spooldir != nullptr ? std::string(spooldir) + "/leveldb/" + name : std::string(name);
}

/* A Bloom filter of 10 bits a key in every table: a read of a key the
 * database does not hold (a new message's record, a receipt matched
 * before its message was stored) then skips every table that cannot
 * hold it instead of searching each one. Tables written without it are
 * read as before. It lives as long as the process, past every database. */
const leveldb::FilterPolicy* bloom_filter()
{
    static const leveldb::FilterPolicy* const policy = leveldb::NewBloomFilterPolicy(10);
    return policy;
}

leveldb::Options leveldb_options(bool create)
{
    leveldb::Options options;
    options.create_if_missing = create;
    // The filter must be set at each open: LevelDB uses it both to write new tables and to read
    // the filters in existing ones.
    options.filter_policy = bloom_filter();
    if (leveldb_env != nullptr)
        options.env = leveldb_env;
    return options;
}

void* ldb_open_kv(const char* name, int flags)
{
    // Creates the common parent directory, as LevelDB makes only the last level itself. The result
    // is not looked at, because the directory usually exists already.
    if (spooldir != nullptr)
        mkdir((std::string(spooldir) + "/leveldb").c_str(), 0770);
    const std::string path = leveldb_path(name);
    bool create = (flags & KV_NOCREATE) == 0;
    // A missing database opened without create returns quietly here; LevelDB would report it as an
    // error and that would be logged.
    struct stat st {};
    if (!create && stat(path.c_str(), &st) != 0)
        return nullptr;
    leveldb::DB* db = nullptr;
    leveldb::Status s = leveldb::DB::Open(leveldb_options(create), path, &db);
    xlog(LOG_DEBUG, "%s: opened `%s' at %p\n", "kv", path.c_str(), static_cast<void*>(db));
    if (!s.ok()) {
        xlog(LOG_ERROR, "%s: could not open `%s': %s\n", "kv", path.c_str(), s.ToString().c_str());
        return nullptr;
    }
    return db;
}

void ldb_close_kv(void* h)
{
    // Deleting the object is how LevelDB closes a database; it also releases the lock that keeps a
    // second open out.
    delete static_cast<leveldb::DB*>(h);
}

int ldb_result(const leveldb::Status& s, const char* what)
{
    if (s.ok())
        return 0;
    xlog(LOG_ERROR, "%s: %s failed: %s\n", "kv", what, s.ToString().c_str());
    return -1;
}

int ldb_put_kv(void* h, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    // Default write options do not wait for the disk: the write is handed to the operating system
    // and outlives the process, but a system crash can lose the latest ones.
    return ldb_result(static_cast<leveldb::DB*>(h)->Put(leveldb::WriteOptions(), leveldb::Slice(key, keylen),
                                                        leveldb::Slice(value, valuelen)),
                      "put");
}

/* Read and written again: callers that append to one key from several
 * threads serialise those appends themselves. */
int ldb_append_kv(void* h, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    auto* db = static_cast<leveldb::DB*>(h);
    std::string record;
    leveldb::Status s = db->Get(leveldb::ReadOptions(), leveldb::Slice(key, keylen), &record);
    // A missing key is no error: the record stays empty and the append creates it, as the Tokyo
    // Cabinet drivers do.
    if (!s.ok() && !s.IsNotFound())
        return ldb_result(s, "get");
    record.append(value, valuelen);
    return ldb_result(db->Put(leveldb::WriteOptions(), leveldb::Slice(key, keylen), record), "append");
}

int ldb_get_kv(void* h, const char* key, size_t keylen, vbuf_t* target)
{
    vbuf_init(target);
    std::string value;
    leveldb::Status s = static_cast<leveldb::DB*>(h)->Get(leveldb::ReadOptions(), leveldb::Slice(key, keylen), &value);
    if (s.IsNotFound())
        return 0;
    if (ldb_result(s, "get") != 0)
        return -1;
    vbuf_append2(target, value.data(), static_cast<int>(value.size()));
    return 1;
}

int ldb_remove_kv(void* h, const char* key, size_t keylen)
{
    // LevelDB reports success for a key it does not hold, which matches the other drivers'
    // deletions.
    return ldb_result(static_cast<leveldb::DB*>(h)->Delete(leveldb::WriteOptions(), leveldb::Slice(key, keylen)),
                      "delete");
}

int ldb_write_kv(void* h, const kv_batch_t* batch)
{
    // LevelDB applies a write batch atomically, which stands in for the transaction of the Tokyo
    // Cabinet drivers.
    leveldb::WriteBatch wb;
    for (const auto& op : batch->ops) {
        if (op.remove)
            wb.Delete(op.key);
        else
            wb.Put(op.key, op.value);
    }
    return ldb_result(static_cast<leveldb::DB*>(h)->Write(leveldb::WriteOptions(), &wb), "batch write");
}

int ldb_scan_kv(void* h, const char* after, size_t afterlen, int resume, size_t max, kv_slice_t* out)
{
    // An iterator sees the database as it was when created. With a new one per slice, a long walk
    // sees later changes beyond its current place and does not pin old data.
    std::unique_ptr<leveldb::Iterator> it(static_cast<leveldb::DB*>(h)->NewIterator(leveldb::ReadOptions()));
    const leveldb::Slice last(after, afterlen);
    if (resume == 0) {
        it->SeekToFirst();
    } else {
        it->Seek(last);
        // Seek finds the first key at or after the last one delivered. It is skipped only if it is
        // that same key; after a deletion the iterator already stands on the next record.
        if (it->Valid() && it->key() == last)
            it->Next();
    }
    int count = 0;
    for (; it->Valid() && static_cast<size_t>(count) < max; it->Next()) {
        out->records.emplace_back(it->key().ToString(), it->value().ToString());
        count++;
    }
    // An iterator turns invalid at the end and on a read error alike, so the status decides
    // whether the short slice is the end of the store or a failure.
    return ldb_result(it->status(), "walk") == 0 ? count : -1;
}

int ldb_empty_kv(void* h)
{
    std::unique_ptr<leveldb::Iterator> it(static_cast<leveldb::DB*>(h)->NewIterator(leveldb::ReadOptions()));
    it->SeekToFirst();
    return it->Valid() ? 0 : 1;
}

int ldb_destroy_kv(const char* name)
{
    return ldb_result(leveldb::DestroyDB(leveldb_path(name), leveldb_options(false)), "destroy");
}

const kv_ops_t* ops_of(kv_kind_t kind)
{
    switch (kind) {
    case KV_TC_HASH:
        return &kv_tc_hash_ops;
    case KV_TC_BTREE:
        return &kv_tc_btree_ops;
    case KV_LEVELDB:
        return &kv_leveldb_ops;
    }
    return nullptr;
}

/* Holds the handle for one call: the shared guard, after reopening a
 * retired handle. Null handle: closed, removed, or not reopened. */
class Use {
public:
    explicit Use(kv_t* kv) : kv_(kv)
    {
        // A null store leaves the guard without a lock and the handle null, so callers need only
        // test the handle.
        if (kv == nullptr)
            return;
        // Must come before the shared lock is taken: reopening needs the exclusive lock, and the
        // same thread cannot hold both.
        reopen_if_retired();
        guard_ = std::shared_lock(kv->life);
        handle_ = kv->handle;
    }
    void* handle() const { return handle_; }
    /* After a failed write: no later call reaches this handle. */
    void retire()
    {
        // A shared lock cannot be upgraded, so it is given up first. Other threads may run in
        // between, hence the check of the handle that follows.
        guard_.unlock();
        std::unique_lock lock(kv_->life);
        // When several writers fail on one handle, the first to get here closes it. The others
        // find it changed or null and leave it, so it is not closed twice.
        if (kv_->handle != handle_ || handle_ == nullptr)
            return;
        xlog(LOG_ERROR, "%s: write to `%s' failed; the database is reopened before the next write\n", "kv",
             kv_->name.c_str());
        kv_->ops->close(kv_->handle);
        kv_->handle = nullptr;
        kv_->retired = true;
    }

private:
    void reopen_if_retired()
    {
        // A cheap test without the lock for the usual case, repeated under the lock because
        // several threads may have seen the mark and only one should reopen.
        if (!kv_->retired)
            return;
        std::unique_lock lock(kv_->life);
        if (!kv_->retired)
            return;
        kv_->handle = kv_->ops->open(kv_->name.c_str(), kv_->flags & ~KV_NOCREATE);
        // If the open fails, the mark stays and the next call tries again.
        kv_->retired = kv_->handle == nullptr;
    }

    kv_t* kv_;
    std::shared_lock<std::shared_mutex> guard_;
    void* handle_ = nullptr;
};

/* absent: the result without a handle (a store not open, or emptied and
 * removed), unless a failed write left it retired: then -1. */
template <typename F> int write_call(kv_t* kv, int absent, F call)
{
    Use use(kv);
    // Evaluated after the failed reopen: a deletion on a store that was emptied and removed
    // succeeds with 0, but on one that could not be reopened it must report -1.
    if (use.handle() == nullptr)
        return kv != nullptr && kv->retired ? -1 : absent;
    // Counted before the call, so failed writes are included, and a batch counts as one however
    // many records it holds.
    kv->writes.fetch_add(1, std::memory_order_relaxed);
    int r = call(use.handle());
    if (r != 0)
        use.retire();
    return r;
}

/* The unpacking walk: the records read are copied into batches; helper
 * threads unpack whole batches while the walk reads on; the walking
 * thread hands the objects over batch by batch in the store's order, as
 * a walk without helpers would, and unpacks a waiting batch itself rather
 * than sit idle. */

/* A batch goes to the helpers at this many bytes even when it holds fewer
 * records than kv_unpack_tunables.batch_records. */
constexpr size_t kBatchBytes = 4u << 20;

// Owns copies of the keys and values it covers. Only one thread unpacks a given batch, so its
// items are filled in without the lock.
struct UnpackBatch {
    struct Item {
        // Offsets instead of pointers, since the string may move its memory while further records
        // are appended.
        size_t key, keylen, value, valuelen; /* places in bytes */
        void* object;
    };
    std::string bytes;
    std::vector<Item> items;
    // Set and read under the walk's lock; once it is seen, the objects stored by the helper are
    // visible to the walking thread too.
    bool unpacked = false;
};

// The lock guards both queues, the helper count, the done mark and each batch's unpacked mark. The
// batch being filled belongs to the walking thread alone until it is submitted.
struct UnpackWalk {
    kv_unpack_func_t unpack;
    kv_take_func_t take;
    void* arg;
    mutex_t lock = MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    std::deque<std::unique_ptr<UnpackBatch>> order; /* read, not yet handed over */
    std::deque<UnpackBatch*> waiting;                /* read, not yet taken to unpack */
    std::unique_ptr<UnpackBatch> filling;
    int helpers = 0; /* helper threads running */
    bool done = false;
};

void unpack_batch(UnpackWalk* walk, UnpackBatch* batch)
{
    const char* b = batch->bytes.data();
    // Runs without the lock and in several threads at once, so the unpack callback must not change
    // shared data through its argument without its own locking.
    for (UnpackBatch::Item& item : batch->items)
        item.object = walk->unpack(b + item.key, item.keylen, b + item.value, item.valuelen, walk->arg);
}

/* The oldest batch nobody unpacks yet, taken; under the lock. NULL when none. */
UnpackBatch* take_waiting(UnpackWalk* walk)
{
    if (walk->waiting.empty())
        return nullptr;
    UnpackBatch* batch = walk->waiting.front();
    walk->waiting.pop_front();
    return batch;
}

void mark_unpacked(UnpackWalk* walk, UnpackBatch* batch)
{
    mutex_guard hold(&walk->lock);
    batch->unpacked = true;
    // Helpers and the walking thread wait on the same condition. Waking just one could pick a
    // helper while the walking thread is the one that needs this batch.
    pthread_cond_broadcast(&walk->changed);
}

int unpack_helper(void* arg, zekthread_t*)
{
    auto* walk = static_cast<UnpackWalk*>(arg);
    for (;;) {
        UnpackBatch* batch = nullptr;
        {
            mutex_guard hold(&walk->lock);
            // Waiting batches are looked for before the done mark counts, so a helper does not
            // leave while work is listed.
            while ((batch = take_waiting(walk)) == nullptr && !walk->done)
                pthread_cond_wait(&walk->changed, &walk->lock.mutex);
            if (batch == nullptr) {
                // The helper's last use of the walk, which lives on the stack of the thread that
                // started it. That thread waits for the count to reach 0 before it returns.
                walk->helpers--;
                pthread_cond_broadcast(&walk->changed);
                return 1;
            }
        }
        unpack_batch(walk, batch);
        mark_unpacked(walk, batch);
    }
}

void hand_over_batch(UnpackWalk* walk, UnpackBatch* batch)
{
    const char* b = batch->bytes.data();
    // Called from the walking thread only and without the lock, so the take callback needs no
    // protection against itself and does not hold up the helpers.
    for (UnpackBatch::Item& item : batch->items)
        walk->take(b + item.key, item.keylen, b + item.value, item.valuelen, item.object, walk->arg);
}

/* Hands over the batches read, oldest first, until at most keep are
 * left; unpacks a waiting batch itself while the oldest is not ready. */
void drain(UnpackWalk* walk, size_t keep)
{
    for (;;) {
        std::unique_ptr<UnpackBatch> ready;
        UnpackBatch* mine = nullptr;
        {
            mutex_guard hold(&walk->lock);
            if (walk->order.size() <= keep)
                return;
            // Only the front batch may be handed over, even if later ones are ready; this is what
            // keeps the store's order.
            if (walk->order.front()->unpacked) {
                ready = std::move(walk->order.front());
                walk->order.pop_front();
            } else if ((mine = take_waiting(walk)) == nullptr) {
                // The oldest batch is being unpacked by a helper and nothing else is waiting, so
                // the only thing left is to wait for that helper.
                pthread_cond_wait(&walk->changed, &walk->lock.mutex);
                continue;
            }
        }
        // The batch taken need not be the oldest. It is marked like a helper's, and the loop then
        // looks at the front again.
        if (mine != nullptr) {
            unpack_batch(walk, mine);
            mark_unpacked(walk, mine);
            continue;
        }
        hand_over_batch(walk, ready.get());
    }
}

void submit_filling(UnpackWalk* walk)
{
    if (!walk->filling || walk->filling->items.empty())
        return;
    {
        mutex_guard hold(&walk->lock);
        // The waiting queue borrows the pointer and the order queue owns the batch. The pointer
        // stays valid because a batch leaves the order queue only after it was taken and unpacked.
        walk->waiting.push_back(walk->filling.get());
        walk->order.push_back(std::move(walk->filling));
        // One wake-up is enough: the walking thread is the one running here, so only helpers can
        // be waiting, and one batch is work for one of them.
        pthread_cond_signal(&walk->changed);
    }
    // Bounds the memory of the walk: reading stops until no more than this many batches are
    // outstanding. With 0, each batch is handed over before the next record is read.
    drain(walk, static_cast<size_t>(std::max(0, kv_unpack_tunables.batches_ahead)));
}

int read_record(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg)
{
    auto* walk = static_cast<UnpackWalk*>(arg);
    size_t most = static_cast<size_t>(std::max(1, kv_unpack_tunables.batch_records));
    if (!walk->filling) {
        walk->filling = std::make_unique<UnpackBatch>();
        walk->filling->items.reserve(most);
    }
    UnpackBatch* batch = walk->filling.get();
    // The places are taken before the bytes are appended. With a 3-byte key and a 5-byte value in
    // an empty batch, the item holds key 0 and value 3; the next record's key starts at 8.
    UnpackBatch::Item item = {batch->bytes.size(), keylen, batch->bytes.size() + keylen, valuelen, nullptr};
    batch->bytes.append(key, keylen);
    batch->bytes.append(value, valuelen);
    batch->items.push_back(item);
    // The size is tested after the append, so a batch may exceed the byte limit by its last
    // record, and a single huge record still fits.
    if (batch->items.size() >= most || batch->bytes.size() >= kBatchBytes)
        submit_filling(walk);
    return 0;
}

} // namespace

const kv_ops_t kv_tc_hash_ops = {tch_open,   tch_close, tch_put,  tch_append, tch_get,
                                 tch_remove, tch_write, tch_scan, tch_empty,  tch_destroy};
const kv_ops_t kv_tc_btree_ops = {tcb_open,   tcb_close, tcb_put,  tcb_append, tcb_get,
                                  tcb_remove, tcb_write, tcb_scan, tcb_empty,  tcb_destroy};
const kv_ops_t kv_leveldb_ops = {ldb_open_kv,   ldb_close_kv, ldb_put_kv,  ldb_append_kv, ldb_get_kv,
                                 ldb_remove_kv, ldb_write_kv, ldb_scan_kv, ldb_empty_kv,  ldb_destroy_kv};

void kv_leveldb_use_env(leveldb::Env* env)
{
    leveldb_env = env;
}

kv_t* kv_open(kv_kind_t kind, const char* name, int flags)
{
    const kv_ops_t* ops = ops_of(kind);
    if (ops == nullptr) {
        xlog(LOG_CRITICAL, "%s: no driver for store `%s' (kind %d)\n", "kv_open", name, static_cast<int>(kind));
        return nullptr;
    }
    void* handle = ops->open(name, flags);
    if (handle == nullptr)
        return nullptr;
    // The name is copied, as reopening and destroying need it later. Nothing is allocated when the
    // open failed, so the caller gets null and has nothing to close.
    return new kv_t{kind, ops, name, flags, {}, {}, handle, false, 0};
}

void kv_close(kv_t* kv)
{
    if (kv == nullptr)
        return;
    // Takes no lock: the caller must make sure that no other thread still uses the store, because
    // the object is deleted here.
    const uint64_t writes = kv->writes.load(std::memory_order_relaxed);
    if (writes > 0)
        xlog(LOG_INFO, "%s: store `%s' closed after %llu writes\n", "kv_close", kv->name.c_str(),
             static_cast<unsigned long long>(writes));
    if (kv->handle != nullptr)
        kv->ops->close(kv->handle);
    delete kv;
}

kv_kind_t kv_kind(const kv_t* kv)
{
    return kv != nullptr ? kv->kind : KV_TC_HASH;
}

int kv_put(kv_t* kv, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    return write_call(kv, -1, [&](void* h) { return kv->ops->put(h, key, keylen, value, valuelen); });
}

int kv_append(kv_t* kv, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    return write_call(kv, -1, [&](void* h) { return kv->ops->append(h, key, keylen, value, valuelen); });
}

int kv_get(kv_t* kv, const char* key, size_t keylen, vbuf_t* target)
{
    Use use(kv);
    // The target is initialised here too, so it can be used whatever the result: 0 for a store
    // that is closed or removed, -1 for one that could not be reopened.
    if (use.handle() == nullptr) {
        vbuf_init(target);
        return kv != nullptr && kv->retired ? -1 : 0;
    }
    return kv->ops->get(use.handle(), key, keylen, target);
}

int kv_delete(kv_t* kv, const char* key, size_t keylen)
{
    return write_call(kv, 0, [&](void* h) { return kv->ops->remove(h, key, keylen); });
}

int kv_write(kv_t* kv, const kv_batch_t* batch)
{
    // An empty batch succeeds without touching the store, even if the store is null or retired.
    if (batch == nullptr || batch->ops.empty())
        return 0;
    return write_call(kv, -1, [&](void* h) { return kv->ops->write(h, batch); });
}

int kv_foreach(kv_t* kv, kv_foreach_func_t func, void* arg)
{
    if (kv == nullptr)
        return 0;
    // Held for the whole walk, callbacks included: a callback may read, write and delete in this
    // store but must not start another walk of it, which would block on itself.
    std::lock_guard walk(kv->walk);
    kv_slice_t slice;
    std::string last;
    int count = 0;
    for (int resume = 0;; resume = 1) {
        slice.records.clear();
        int n;
        {
            // The handle is held for reading the slice only. Callbacks run after it is released,
            // so one may even remove the emptied store; the walk then ends with the count reached
            // so far.
            Use use(kv);
            if (use.handle() == nullptr)
                return kv->retired ? -1 : count;
            n = kv->ops->scan(use.handle(), last.data(), last.size(), resume, kSliceSize, &slice);
        }
        if (n < 0)
            return -1;
        for (const auto& [key, value] : slice.records) {
            // Counted before the callback, so a record that stops the walk is part of the result.
            count++;
            if (func != nullptr && func(key.data(), key.size(), value.data(), value.size(), arg) != 0)
                return count;
        }
        // A short slice means the end. 600 records come as 256, 256 and 88; 512 come as 256, 256
        // and an empty slice, so the key below is taken only from a full one.
        if (static_cast<size_t>(n) < kSliceSize)
            return count;
        last = slice.records.back().first;
    }
}

kv_unpack_tunables_t kv_unpack_tunables = {3, 2048, 4};

int kv_foreach_unpacked(kv_t* kv, kv_unpack_func_t unpack, kv_take_func_t take, void* arg)
{
    if (kv == nullptr || unpack == nullptr || take == nullptr)
        return 0;
    UnpackWalk walk;
    walk.unpack = unpack;
    walk.take = take;
    walk.arg = arg;
    // Before threads can be started the walk runs without helpers, and the calling thread unpacks
    // each batch while draining.
    int wanted = zekthread_ready() ? kv_unpack_tunables.helpers : 0;
    for (int i = 0; i < wanted; i++) {
        {
            mutex_guard hold(&walk.lock);
            // Counted before the thread starts, since the helper lowers the count itself when it
            // ends; a failed start takes it back and the walk goes on with the helpers it has.
            walk.helpers++;
        }
        if (zekthread_create(unpack_helper, &walk) != 0) {
            mutex_guard hold(&walk.lock);
            walk.helpers--;
            break;
        }
    }
    int count = kv_foreach(kv, read_record, &walk);
    // The last batch is usually not full and would otherwise never be handed over. This also
    // happens after a failed walk: records read before the error are delivered although the result
    // is -1.
    submit_filling(&walk);
    drain(&walk, 0);
    mutex_guard hold(&walk.lock);
    // Set only after the queues are empty, so helpers woken by the broadcast find no work and
    // leave.
    walk.done = true;
    pthread_cond_broadcast(&walk.changed);
    while (walk.helpers > 0)
        pthread_cond_wait(&walk.changed, &walk.lock.mutex);
    return count;
}

int kv_remove_if_empty(kv_t* kv)
{
    if (kv == nullptr)
        return 0;
    // The test and the removal happen under one exclusive lock, so no record can be written
    // between them and be deleted with the file.
    std::unique_lock lock(kv->life);
    if (kv->handle == nullptr || kv->ops->empty(kv->handle) == 0)
        return 0;
    kv->ops->close(kv->handle);
    // The retired mark stays unset, so the file is not created again by a later call: reads find
    // nothing, deletions succeed and puts fail.
    kv->handle = nullptr;
    kv->ops->destroy(kv->name.c_str());
    return 1;
}

int kv_recreate(kv_t* kv)
{
    if (kv == nullptr)
        return 0;
    std::unique_lock lock(kv->life);
    xlog(LOG_INFO, "%s: one or more records of `%s' were damaged, recreating it\n", "kv_recreate",
         kv->name.c_str());
    if (kv->handle != nullptr)
        kv->ops->close(kv->handle);
    // Everything the file still held is lost here. Callers have to write their records again from
    // memory afterwards.
    kv->ops->destroy(kv->name.c_str());
    kv->handle = kv->ops->open(kv->name.c_str(), kv->flags & ~KV_NOCREATE);
    kv->retired = kv->handle == nullptr;
    return kv->handle != nullptr ? 0 : -1;
}

int kv_reopen(kv_t* kv, void (*between)(void* arg), void* arg)
{
    if (kv == nullptr)
        return -1;
    std::unique_lock lock(kv->life);
    if (kv->handle != nullptr)
        kv->ops->close(kv->handle);
    // Runs while the file is closed and other threads are kept out, for instance to put another
    // file in its place. It must not call into this store, whose lock is held.
    if (between != nullptr)
        between(arg);
    kv->handle = kv->ops->open(kv->name.c_str(), kv->flags & ~KV_NOCREATE);
    kv->retired = kv->handle == nullptr;
    return kv->handle != nullptr ? 0 : -1;
}

void kv_getpath(kv_kind_t kind, const char* name, vbuf_t* path)
{
    vbuf_init(path);
    const std::string p = kind == KV_LEVELDB ? leveldb_path(name) : tc_path(name, kind == KV_TC_BTREE ? ".bdb" : ".hdb");
    vbuf_append(path, p.c_str());
}

int kv_compare_by_length(const char* a, int alen, const char* b, int blen)
{
    // Decimal numbers without leading zeros thus sort by value: "9" comes before "10", while plain
    // byte order would put "10" first.
    if (alen != blen)
        return alen < blen ? -1 : 1;
    return memcmp(a, b, static_cast<size_t>(alen));
}

/* Room a new batch has before it grows: the writers of the queue and
 * status stores list a few dozen writes a batch under load, and growing
 * by doubling moved every listed key and value again each time. */
constexpr size_t kBatchRoom = 32;

kv_batch_t* kv_batch_create(void)
{
    auto* batch = new kv_batch_t;
    batch->ops.reserve(kBatchRoom);
    return batch;
}

void kv_batch_put(kv_batch_t* batch, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    // Key and value are copied, so the caller's buffers may be reused at once.
    batch->ops.push_back({std::string(key, keylen), std::string(value, valuelen), false});
}

void kv_batch_delete(kv_batch_t* batch, const char* key, size_t keylen)
{
    batch->ops.push_back({std::string(key, keylen), std::string(), true});
}

void kv_batch_reserve(kv_batch_t* batch, size_t n)
{
    batch->ops.reserve(n);
}

size_t kv_batch_size(const kv_batch_t* batch)
{
    return batch != nullptr ? batch->ops.size() : 0;
}

void kv_batch_destroy(kv_batch_t* batch)
{
    delete batch;
}

kv_t* kv_open_old(const char* name)
{
    // Never creates the file: an installation without old records gets null, which the functions
    // for old stores accept.
    kv_t* old = kv_open(KV_TC_HASH, name, KV_NOCREATE);
    if (kv_remove_if_empty(old) != 0) {
        kv_close(old);
        return nullptr;
    }
    return old;
}

int kv_leave_old(kv_t* old, const char* key, size_t keylen)
{
    if (old == nullptr)
        return 0;
    // The deletion may have taken the last record, so the file is checked each time and disappears
    // with it. Later calls with the same store still return 0.
    int r = kv_delete(old, key, keylen);
    kv_remove_if_empty(old);
    return r;
}

void kv_leave_old_marked(kv_t* old, const char* key, size_t keylen, int* flags, int bit)
{
    // The mark is cleared only when the old copy is gone. After a failure it stays, and a later
    // call with the same flags tries the removal again.
    if ((*flags & bit) != 0 && old != nullptr && kv_leave_old(old, key, keylen) == 0)
        *flags &= ~bit;
}

kv_t* ldb_open(const char* name) { return kv_open(KV_LEVELDB, name, 0); }

void ldb_close(kv_t* db) { kv_close(db); }

int ldb_update_record2(kv_t* db, const char* key, int keylen, const vbuf_t* value)
{
    if (db == nullptr || key == nullptr)
        return 0;
    // A negative length means the key is a terminated string.
    size_t len = keylen < 0 ? std::strlen(key) : static_cast<size_t>(keylen);
    // A null or empty value deletes the record, so empty values are not stored through this call.
    bool put = value != nullptr && value->len > 0;
    int rc = put ? kv_put(db, key, len, value->ptr, value->len) : kv_delete(db, key, len);
    if (rc != 0)
        xlog(LOG_ERROR, "%s: could not %s record: %.*s\n", __func__, put ? "put" : "delete", static_cast<int>(len),
             key);
    return rc;
}

namespace {

// Carries the caller's callback and argument through the single argument pointer of the general
// walk.
struct LdbWalk {
    ldb_foreach_func_t callback;
    void* arg;
    time_t now;
};

}  // namespace

int ldb_foreach(kv_t* db, ldb_foreach_func_t callback, void* arg)
{
    if (db == nullptr)
        return 0;
    // The time is taken once, so the callback judges all records of a walk against the same moment
    // however long it runs.
    LdbWalk walk{callback, arg, std::time(nullptr)};
    // Without a callback the walk only counts the records. The plus sign turns the lambda into a
    // plain function pointer, which gives both branches of the choice a common type.
    return kv_foreach(
        db,
        callback == nullptr ? nullptr
                            : +[](const char* key, size_t keylen, const char* value, size_t valuelen, void* a) {
                                  auto* w = static_cast<LdbWalk*>(a);
                                  return w->callback(key, keylen, value, valuelen, w->now, w->arg);
                              },
        &walk);
}
