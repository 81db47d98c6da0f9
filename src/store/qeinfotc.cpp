/*
 * Keeps qeinfo records, keyed by queue-entry id, in a Tokyo Cabinet B+ tree file. An update reads
 * the stored record, applies the new status and writes it back in one stretch under the lock, so
 * concurrent updates do not lose each other's changes. Trimming deletes from the front of the key
 * order until the count fits. Init has to run before the other calls, as it creates the lock and
 * opens the file. While the handle is null, lookups, updates and trims do nothing and report no
 * error.
 */
#include <cstring>

#include "base/log.h"
#include "store/qeinfodb.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

/* The B+ tree file and its lock; the handle is read only under the lock,
 * since the LevelDB back end closes an emptied file. */
TCBDB* qeinfo_tcdb = nullptr;
mutex_t* qeinfo_tclock = nullptr;
// Time given to the last trim that committed; init sets it back to 0 so that the first trim is not
// skipped.
time_t qeinfo_tclast_trim = 0;

int keylen(const char* qeid)
{
    return static_cast<int>(strlen(qeid));
}

/* Reads and unpacks the record of qeid with the lock held; 1 when found. */
int find_locked(const char* qeid, qeinfo_t* info)
{
    if (qeinfo_tcdb == nullptr)
        return 0;
    int size = 0;
    // tcbdbget returns an allocated copy that belongs to the caller, so it is freed whether or not
    // it unpacks.
    void* value = tcbdbget(qeinfo_tcdb, qeid, keylen(qeid), &size);
    if (value == nullptr)
        return 0;
    int r = storage_unpack_qeinfo(info, static_cast<const char*>(value), size);
    tcfree(value);
    // A record that cannot be unpacked counts as not found, so change() with create set goes on to
    // overwrite it.
    return r == 0 ? 1 : 0;
}

int put_locked(const char* qeid, const qeinfo_t* info)
{
    char storage[256];
    vbuf_t value;
    vbuf_initbuf(&value, storage, sizeof storage);
    storage_pack_qeinfo(&value, info);
    bool ok = tcbdbput(qeinfo_tcdb, qeid, keylen(qeid), value.ptr, static_cast<int>(value.len));
    vbuf_freeptr(&value);
    if (ok)
        return 0;
    int code = tcbdbecode(qeinfo_tcdb);
    xlog(LOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", __func__, qeid, code, tcbdberrmsg(code));
    return -1;
}

/* Applies the status (and the entry, when given) to the stored record,
 * or to a new one when create is set. */
int change(const char* qeid, int status, const QE* qe, bool create)
{
    qeinfo_t info;
    // Needed before the lookup: for an unknown id find_locked leaves info untouched, and
    // qeinfo_update then builds the new record on these initial values.
    qeinfo_init(&info);
    mutex_lock(qeinfo_tclock);
    int r = 0;
    // With no file, or no record and create unset, r stays 0: having nothing to change is a
    // success, and only a failed write gives -1.
    if (qeinfo_tcdb != nullptr && (find_locked(qeid, &info) == 1 || create)) {
        qeinfo_update(&info, status, qe);
        r = put_locked(qeid, &info);
    }
    mutex_unlock(qeinfo_tclock);
    qeinfo_destroy(&info);
    return r;
}

} // namespace

// Adapts qeinfo_compare to the callback form Tokyo Cabinet expects. The file is laid out in this
// order, so it also decides which records trimming removes first.
int qeinfo_tc_compare(const char* a, int alen, const char* b, int blen, void*)
{
    return qeinfo_compare(a, alen, b, blen);
}

int qeinfo_tc_init(void)
{
    return qeinfo_tc_init2(0);
}

int qeinfo_tc_init2(int flags)
{
    if (qeinfo_tclock == nullptr)
        qeinfo_tclock = mutex_create2();
    qeinfo_tclast_trim = 0;
    mutex_lock(qeinfo_tclock);
    int r = tc_init_b(QEINFO_DB_NAME, &qeinfo_tcdb, -1, qeinfo_tc_compare, flags & TC_FLAG_NOCREATE);
    mutex_unlock(qeinfo_tclock);
    // With TC_FLAG_NOCREATE a file that cannot be opened is no error, since it may simply not
    // exist.
    if (r != 0 && (flags & TC_FLAG_NOCREATE) != 0)
        return 0;
    return r;
}

void qeinfo_tc_shutdown(void)
{
    mutex_destroy(qeinfo_tclock);
    qeinfo_tclock = nullptr;
    tc_close_b(qeinfo_tcdb);
    qeinfo_tcdb = nullptr;
}

int qeinfo_tc_find(const char* qeid, qeinfo_t* info)
{
    if (qeid == nullptr)
        return 0;
    xlog(LOG_DEBUG, "%s: enter qeid `%s'\n", __func__, qeid);
    mutex_lock(qeinfo_tclock);
    int found = find_locked(qeid, info);
    mutex_unlock(qeinfo_tclock);
    return found;
}

int qeinfo_tc_update(QE* qe, int status)
{
    const char* qeid = qe_id_s(qe);
    xlog(LOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, qeid, status);
    // Creates the record for an unknown id, whereas qeinfo_tc_set_status leaves unknown ids alone.
    return change(qeid, status, qe, true);
}

int qeinfo_tc_set_status(const char* qeid, int status)
{
    if (qeid == nullptr)
        return 0;
    xlog(LOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, qeid, status);
    return change(qeid, status, nullptr, false);
}

void qeinfo_tc_trim(int maxsize, time_t now)
{
    mutex_lock(qeinfo_tclock);
    qeinfo_tc_trim_locked(maxsize, now);
    mutex_unlock(qeinfo_tclock);
}

void qeinfo_tc_trim_locked(int maxsize, time_t now)
{
    if (qeinfo_tcdb == nullptr)
        return;
    // Allows one committed trim per value of now: after a trim at 100, a call with 100 or less
    // returns here and one with 101 goes on.
    if (qeinfo_tclast_trim >= now) {
        xlog(LOG_DEBUG2, "%s: already trimmed this second\n", __func__);
        return;
    }
    long long count = static_cast<long long>(tcbdbrnum(qeinfo_tcdb));
    if (count <= maxsize) {
        xlog(LOG_DEBUG2, "%s: have %lld records, max limit is %d\n", __func__, count, maxsize);
        return;
    }
    if (!tcbdbtranbegin(qeinfo_tcdb)) {
        int code = tcbdbecode(qeinfo_tcdb);
        xlog(LOG_ERROR, "%s: could not start transaction: error %d: %s\n", __func__, code, tcbdberrmsg(code));
        return;
    }
    xlog(LOG_DEBUG, "%s: removing %lld records\n", __func__, count - maxsize);
    BDBCUR* cursor = tcbdbcurnew(qeinfo_tcdb);
    tcbdbcurfirst(cursor);
    while (count > maxsize) {
        // tcbdbcurout also moves the cursor to the next record, so the loop needs no step of its
        // own. With 1005 records and a maxsize of 1000 it removes the first five keys.
        if (!tcbdbcurout(cursor)) {
            // Read before tcbdbcurkey, which could replace the handle's last error code. After the
            // break, the removals made so far are still committed.
            int code = tcbdbecode(qeinfo_tcdb);
            int size = 0;
            char* key = static_cast<char*>(tcbdbcurkey(cursor, &size));
            xlog(LOG_ERROR, "%s: could not remove qeinfo for `%.*s': error %d: %s\n", __func__, size,
                 key != nullptr ? key : "", code, tcbdberrmsg(code));
            tcfree(key);
            break;
        }
        count--;
    }
    tcbdbcurdel(cursor);
    if (!tcbdbtrancommit(qeinfo_tcdb)) {
        int code = tcbdbecode(qeinfo_tcdb);
        xlog(LOG_ERROR, "%s: could not commit transaction: error %d: %s\n", __func__, code, tcbdberrmsg(code));
        return;
    }
    // Reached only after a commit, so a failed one leaves the next call free to try again at once.
    qeinfo_tclast_trim = now;
    xlog(LOG_DEBUG, "%s: new record count is %lld\n", __func__, static_cast<long long>(tcbdbrnum(qeinfo_tcdb)));
}

void qeinfo_tc_remove_if_empty(void)
{
    tc_close_and_remove_empty_b(&qeinfo_tcdb, &qeinfo_tclock, QEINFO_DB_NAME);
}
