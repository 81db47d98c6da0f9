#include "store/kv.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "model/spooldir.h"
#include "store/tcdriver.h"

struct kv_batch_t {
    struct Op {
        std::string key;
        std::string value;
        bool remove;
    };
    std::vector<Op> ops;
};

struct kv_slice_t {
    std::vector<std::pair<std::string, std::string>> records;
};

struct kv_t {
    kv_kind_t kind;
    const kv_ops_t* ops;
    std::string name;
    int flags;
    /* Shared for a call into the library, exclusive to change handle. */
    std::shared_mutex life;
    /* Walks of one database, one after another. */
    std::mutex walk;
    void* handle;
    /* A write failed: the handle was closed and is opened again (with
     * create) before the next call. */
    std::atomic<bool> retired;
    /* Puts, deletions and batches that reached the library, for the
     * figures logged when the store closes. */
    std::atomic<uint64_t> writes;
};

namespace {

leveldb::Env* leveldb_env = nullptr;

/* Records a walk reads at once before it hands them on. */
constexpr size_t kSliceSize = 256;

/* Tokyo Cabinet hash files. */

void* tch_open(const char* name, int flags)
{
    TCHDB* db = nullptr;
    int tcflags = ((flags & KV_NOCREATE) != 0 ? TC_FLAG_NOCREATE : 0) |
                  ((flags & KV_KEEPBROKEN) != 0 ? TC_FLAG_KEEPBROKEN : 0);
    if (tc_init2(name, &db, -1, tcflags) != 0)
        return nullptr;
    return db;
}

void tch_close(void* h)
{
    tc_close(static_cast<TCHDB*>(h));
}

void log_tc_error(const char* what, TCHDB* db)
{
    xlog(LOG_ERROR, "%s: %s failed: error %d: %s\n", "kv", what, tchdbecode(db), tchdberrmsg(tchdbecode(db)));
}

int tch_put(void* h, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    auto* db = static_cast<TCHDB*>(h);
    if (tchdbput(db, key, static_cast<int>(keylen), value, static_cast<int>(valuelen)))
        return 0;
    log_tc_error("put", db);
    return -1;
}

int tch_get(void* h, const char* key, size_t keylen, vbuf_t* target)
{
    auto* db = static_cast<TCHDB*>(h);
    vbuf_init(target);
    int len = 0;
    void* value = tchdbget(db, key, static_cast<int>(keylen), &len);
    if (value == nullptr) {
        if (tchdbecode(db) == TCENOREC)
            return 0;
        log_tc_error("get", db);
        return -1;
    }
    vbuf_append2(target, static_cast<const char*>(value), len);
    tcfree(value);
    return 1;
}

int tch_remove(void* h, const char* key, size_t keylen)
{
    auto* db = static_cast<TCHDB*>(h);
    if (tchdbout(db, key, static_cast<int>(keylen)) || tchdbecode(db) == TCENOREC)
        return 0;
    log_tc_error("delete", db);
    return -1;
}

int tch_write(void* h, const kv_batch_t* batch)
{
    auto* db = static_cast<TCHDB*>(h);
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
    if (resume == 0 && !tchdbiterinit(db))
        return -1;
    TCXSTR* key = tcxstrnew();
    TCXSTR* value = tcxstrnew();
    int count = 0;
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

int tch_destroy(const char* name)
{
    return tc_remove(name);
}

/* Tokyo Cabinet B+ tree files, keys in byte order. */

void* tcb_open(const char* name, int flags)
{
    TCBDB* db = nullptr;
    if (tc_init_b(name, &db, -1, tccmplexical, (flags & KV_NOCREATE) != 0 ? TC_FLAG_NOCREATE : 0) != 0)
        return nullptr;
    return db;
}

void tcb_close(void* h)
{
    tc_close_b(static_cast<TCBDB*>(h));
}

void log_tcb_error(const char* what, TCBDB* db)
{
    xlog(LOG_ERROR, "%s: %s failed: error %d: %s\n", "kv", what, tcbdbecode(db), tcbdberrmsg(tcbdbecode(db)));
}

int tcb_put(void* h, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    auto* db = static_cast<TCBDB*>(h);
    if (tcbdbput(db, key, static_cast<int>(keylen), value, static_cast<int>(valuelen)))
        return 0;
    log_tcb_error("put", db);
    return -1;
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
    BDBCUR* cur = tcbdbcurnew(db);
    TCXSTR* key = tcxstrnew();
    TCXSTR* value = tcxstrnew();
    bool more = resume == 0 ? tcbdbcurfirst(cur) : tcbdbcurjump(cur, after, static_cast<int>(afterlen));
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
    vbuf_t path;
    vbuf_init0(&path);
    tc_getdbpath_b(name, &path);
    int r = unlink(vbuf_tostring(&path)) == 0 ? 0 : -1;
    vbuf_freeptr(&path);
    return r;
}

/* LevelDB databases under "<spooldir>/leveldb". */

std::string leveldb_path(const char* name)
{
    if (spooldir == nullptr)
        return name;
    std::string dir = std::string(spooldir) + "/leveldb";
    mkdir(dir.c_str(), 0770);
    return dir + "/" + name;
}

leveldb::Options leveldb_options(bool create)
{
    leveldb::Options options;
    options.create_if_missing = create;
    if (leveldb_env != nullptr)
        options.env = leveldb_env;
    return options;
}

void* ldb_open_kv(const char* name, int flags)
{
    const std::string path = leveldb_path(name);
    bool create = (flags & KV_NOCREATE) == 0;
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
    return ldb_result(static_cast<leveldb::DB*>(h)->Put(leveldb::WriteOptions(), leveldb::Slice(key, keylen),
                                                        leveldb::Slice(value, valuelen)),
                      "put");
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
    return ldb_result(static_cast<leveldb::DB*>(h)->Delete(leveldb::WriteOptions(), leveldb::Slice(key, keylen)),
                      "delete");
}

int ldb_write_kv(void* h, const kv_batch_t* batch)
{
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
    std::unique_ptr<leveldb::Iterator> it(static_cast<leveldb::DB*>(h)->NewIterator(leveldb::ReadOptions()));
    const leveldb::Slice last(after, afterlen);
    if (resume == 0) {
        it->SeekToFirst();
    } else {
        it->Seek(last);
        if (it->Valid() && it->key() == last)
            it->Next();
    }
    int count = 0;
    for (; it->Valid() && static_cast<size_t>(count) < max; it->Next()) {
        out->records.emplace_back(it->key().ToString(), it->value().ToString());
        count++;
    }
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
        if (kv == nullptr)
            return;
        reopen_if_retired();
        guard_ = std::shared_lock(kv->life);
        handle_ = kv->handle;
    }
    void* handle() const { return handle_; }
    /* After a failed write: no later call reaches this handle. */
    void retire()
    {
        guard_.unlock();
        std::unique_lock lock(kv_->life);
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
        if (!kv_->retired)
            return;
        std::unique_lock lock(kv_->life);
        if (!kv_->retired)
            return;
        kv_->handle = kv_->ops->open(kv_->name.c_str(), kv_->flags & ~KV_NOCREATE);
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
    if (use.handle() == nullptr)
        return kv != nullptr && kv->retired ? -1 : absent;
    kv->writes.fetch_add(1, std::memory_order_relaxed);
    int r = call(use.handle());
    if (r != 0)
        use.retire();
    return r;
}

} // namespace

const kv_ops_t kv_tc_hash_ops = {tch_open,  tch_close,   tch_put,   tch_get,     tch_remove,
                                 tch_write, tch_scan, tch_empty, tch_destroy};
const kv_ops_t kv_tc_btree_ops = {tcb_open,  tcb_close,   tcb_put,   tcb_get,     tcb_remove,
                                  tcb_write, tcb_scan, tcb_empty, tcb_destroy};
const kv_ops_t kv_leveldb_ops = {ldb_open_kv,  ldb_close_kv,   ldb_put_kv,   ldb_get_kv,    ldb_remove_kv,
                                 ldb_write_kv, ldb_scan_kv, ldb_empty_kv, ldb_destroy_kv};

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
    return new kv_t{kind, ops, name, flags, {}, {}, handle, false, 0};
}

void kv_close(kv_t* kv)
{
    if (kv == nullptr)
        return;
    xlog(LOG_INFO, "%s: store `%s' closed after %llu writes\n", "kv_close", kv->name.c_str(),
         static_cast<unsigned long long>(kv->writes.load(std::memory_order_relaxed)));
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

int kv_get(kv_t* kv, const char* key, size_t keylen, vbuf_t* target)
{
    Use use(kv);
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
    if (batch == nullptr || batch->ops.empty())
        return 0;
    return write_call(kv, -1, [&](void* h) { return kv->ops->write(h, batch); });
}

int kv_foreach(kv_t* kv, kv_foreach_func_t func, void* arg)
{
    if (kv == nullptr)
        return 0;
    std::lock_guard walk(kv->walk);
    kv_slice_t slice;
    std::string last;
    int count = 0;
    for (int resume = 0;; resume = 1) {
        slice.records.clear();
        int n;
        {
            Use use(kv);
            if (use.handle() == nullptr)
                return kv->retired ? -1 : count;
            n = kv->ops->scan(use.handle(), last.data(), last.size(), resume, kSliceSize, &slice);
        }
        if (n < 0)
            return -1;
        for (const auto& [key, value] : slice.records) {
            count++;
            if (func != nullptr && func(key.data(), key.size(), value.data(), value.size(), arg) != 0)
                return count;
        }
        if (static_cast<size_t>(n) < kSliceSize)
            return count;
        last = slice.records.back().first;
    }
}

int kv_remove_if_empty(kv_t* kv)
{
    if (kv == nullptr)
        return 0;
    std::unique_lock lock(kv->life);
    if (kv->handle == nullptr || kv->ops->empty(kv->handle) == 0)
        return 0;
    kv->ops->close(kv->handle);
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
    kv->ops->destroy(kv->name.c_str());
    kv->handle = kv->ops->open(kv->name.c_str(), kv->flags & ~KV_NOCREATE);
    kv->retired = kv->handle == nullptr;
    return kv->handle != nullptr ? 0 : -1;
}

kv_batch_t* kv_batch_create(void)
{
    return new kv_batch_t;
}

void kv_batch_put(kv_batch_t* batch, const char* key, size_t keylen, const char* value, size_t valuelen)
{
    batch->ops.push_back({std::string(key, keylen), std::string(value, valuelen), false});
}

void kv_batch_delete(kv_batch_t* batch, const char* key, size_t keylen)
{
    batch->ops.push_back({std::string(key, keylen), std::string(), true});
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
    int r = kv_delete(old, key, keylen);
    kv_remove_if_empty(old);
    return r;
}

void kv_leave_old_marked(kv_t* old, const char* key, size_t keylen, int* flags, int bit)
{
    if ((*flags & bit) != 0 && old != nullptr && kv_leave_old(old, key, keylen) == 0)
        *flags &= ~bit;
}
