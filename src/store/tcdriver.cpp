/*
 * Builds store file paths and runs the life cycle of Tokyo Cabinet handles, from opening to
 * closing and deletion. The init functions go through the same order: create the handle, set mutex
 * and tuning, open, and hand the handle out through *db only on success. A failed open frees the
 * handle and normally renames the file, so that the next creating open can start afresh. The
 * guarded and remove-if-empty functions work on a handle variable shared between threads, with a
 * mutex_t around each change of it, except at shutdown.
 */
#include "store/tcdriver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "model/spooldir.h"

namespace {

// With spooldir "/spool", name "qe" and suffix ".hdb" the result is "/spool/qe.hdb"; without a
// spool directory it is "qe.hdb", relative to the working directory.
std::string store_path(const char* name, const char* suffix)
{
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
    xlog(LOG_WARNING, "%s: moving `%s' to `%s'\n", __func__, path.c_str(), broken.c_str());
    // ENOENT is no error here: an open can fail with no file there, for example when the directory
    // is missing, and then there is nothing to keep.
    if (rename(path.c_str(), broken.c_str()) != 0 && errno != ENOENT)
        xlog(LOG_ERROR, "%s: could not rename `%s': %s\n", __func__, path.c_str(), strerror(errno));
}

} // namespace

void tc_getdbpath(const char* name, vbuf_t* buf)
{
    vbuf_init(buf);
    vbuf_append(buf, store_path(name, ".hdb").c_str());
}

void tc_getdbpath_b(const char* name, vbuf_t* buf)
{
    vbuf_init(buf);
    vbuf_append(buf, store_path(name, ".bdb").c_str());
}

int tc_init2(const char* name, TCHDB** db, int64_t xmsiz, int flags)
{
    *db = nullptr;
    const std::string path = store_path(name, ".hdb");
    xlog(LOG_DEBUG, "%s: open %s\n", __func__, path.c_str());
    TCHDB* hdb = tchdbnew();
    // The library takes mutex, tuning and memory settings only on a handle that is not yet open,
    // so all of them come before tchdbopen.
    if (!tchdbsetmutex(hdb)) {
        xlog(LOG_ERROR, "%s: could not set %s database for multi threading\n", __func__, name);
        tchdbdel(hdb);
        return -1;
    }
    // The -1 values keep the library's defaults for alignment and free block pool. A failed tuning
    // is only logged, because the database works without it.
    if (!tchdbtune(hdb, TC_BUCKETS, -1, -1, HDBTLARGE))
        xlog(LOG_ERROR, "%s: could not tune %s database\n", __func__, name);
    if (xmsiz > 0)
        tchdbsetxmsiz(hdb, xmsiz);
    tchdbsetdfunit(hdb, TC_DFUNIT);
    int mode = HDBOWRITER;
    if ((flags & TC_FLAG_NOCREATE) == 0)
        mode |= HDBOCREAT;
    if (tchdbopen(hdb, path.c_str(), mode)) {
        *db = hdb;
        return 0;
    }
    // The error code is stored in the handle, so it has to be read before tchdbdel frees it.
    int code = tchdbecode(hdb);
    tchdbdel(hdb);
    // Success without a handle: callers that pass TC_FLAG_NOCREATE must test *db as well as the
    // result.
    if ((flags & TC_FLAG_NOCREATE) != 0 && code == TCENOFILE)
        return 0;
    xlog(LOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", __func__, name, path.c_str(), code);
    if ((flags & TC_FLAG_KEEPBROKEN) == 0)
        set_aside(path);
    return -1;
}

int tc_init(const char* name, TCHDB** db, int64_t xmsiz)
{
    return tc_init2(name, db, xmsiz, 0);
}

int tc_init_b(const char* name, TCBDB** db, int64_t xmsiz, TCCMP compare, int flags)
{
    *db = nullptr;
    const std::string path = store_path(name, ".bdb");
    xlog(LOG_DEBUG, "%s: open %s\n", __func__, path.c_str());
    TCBDB* bdb = tcbdbnew();
    if (!tcbdbsetmutex(bdb)) {
        xlog(LOG_ERROR, "%s: could not set %s database for multi threading\n", __func__, name);
        tcbdbdel(bdb);
        return -1;
    }
    // The order of keys is not kept in the file as a function, so each open of the same store has
    // to pass the same compare, or lookups would search the tree wrongly.
    if (!tcbdbsetcmpfunc(bdb, compare, nullptr)) {
        xlog(LOG_ERROR, "%s: could not set compare function for database %s\n", __func__, name);
        tcbdbdel(bdb);
        return -1;
    }
    if (!tcbdbtune(bdb, 0, 0, TC_BUCKETS, -1, -1, BDBTLARGE))
        xlog(LOG_ERROR, "%s: could not tune %s database\n", __func__, name);
    if (xmsiz > 0)
        tcbdbsetxmsiz(bdb, xmsiz);
    tcbdbsetdfunit(bdb, TC_DFUNIT);
    int mode = BDBOWRITER;
    if ((flags & TC_FLAG_NOCREATE) == 0)
        mode |= BDBOCREAT;
    if (tcbdbopen(bdb, path.c_str(), mode)) {
        *db = bdb;
        return 0;
    }
    int code = tcbdbecode(bdb);
    tcbdbdel(bdb);
    if ((flags & TC_FLAG_NOCREATE) != 0 && code == TCENOFILE)
        return 0;
    xlog(LOG_ERROR, "%s: could not open %s database, path=%s, error code %d\n", __func__, name, path.c_str(), code);
    set_aside(path);
    return -1;
}

int tc_open(const char* name, TCHDB** db)
{
    *db = nullptr;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.hdb", spooldir != nullptr ? spooldir : ".", name);
    TCHDB* hdb = tchdbnew();
    // HDBOCREAT is left out, so a missing file fails here, and a file that fails to open stays
    // under its own name.
    if (!tchdbopen(hdb, path, HDBOWRITER)) {
        xlog(LOG_ERROR, "%s: could not open %s database\n", __func__, path);
        tchdbdel(hdb);
        return -1;
    }
    *db = hdb;
    return 0;
}

void tc_close(TCHDB* db)
{
    if (db == nullptr)
        return;
    tchdbclose(db);
    tchdbdel(db);
}

void tc_close_b(TCBDB* db)
{
    if (db == nullptr)
        return;
    tcbdbclose(db);
    tcbdbdel(db);
}

void tc_close_table(TCTDB* db)
{
    if (db == nullptr)
        return;
    tctdbclose(db);
    tctdbdel(db);
}

int tc_remove(const char* name)
{
    const std::string path = store_path(name, ".hdb");
    xlog(LOG_DEBUG, "%s: removing `%s'\n", __func__, path.c_str());
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

void tc_close_and_remove_empty(TCHDB** db, mutex_t** lock, const char* name)
{
    // The count, the close and the clearing of *db happen in one hold of the lock, so no thread
    // that takes it can add a record in between. *lock must already exist.
    mutex_guard guard(*lock);
    if (*db != nullptr && tchdbrnum(*db) == 0) {
        tc_close(*db);
        *db = nullptr;
        tc_remove(name);
    }
}

void tc_close_and_remove_empty_b(TCBDB** db, mutex_t** lock, const char* name)
{
    mutex_guard guard(*lock);
    if (*db != nullptr && tcbdbrnum(*db) == 0) {
        tc_close_b(*db);
        *db = nullptr;
        const std::string path = store_path(name, ".bdb");
        xlog(LOG_DEBUG, "%s: removing `%s'\n", __func__, path.c_str());
        unlink(path.c_str());
    }
}

int tc_recreate(const char* name, TCHDB** db)
{
    const std::string path = store_path(name, ".hdb");
    xlog(LOG_INFO, "%s: one or more records were corrupt or had expired, recreating `%s'\n", __func__, path.c_str());
    tc_close(*db);
    *db = nullptr;
    tc_remove(name);
    // An xmsiz of -1 fails the "xmsiz > 0" test, which leaves the library's default mapped memory
    // in place.
    return tc_init(name, db, -1);
}

int tc_open_guarded(const char* name, TCHDB** db, mutex_t** lock, int flags)
{
    // This creation is not itself guarded, so the first call belongs in start-up, before other
    // threads use the store.
    if (*lock == nullptr)
        *lock = mutex_create2();
    mutex_guard guard(*lock);
    if (*db != nullptr)
        return 0;
    int r = tc_init2(name, db, -1, flags);
    // The error is turned into 0 only for TC_FLAG_NOCREATE; *db is then NULL and shows that there
    // is no store.
    return r != 0 && (flags & TC_FLAG_NOCREATE) != 0 ? 0 : r;
}

void tc_close_guarded(TCHDB** db, mutex_t** lock)
{
    // The lock is not taken, because it is destroyed just after; no other thread may still use the
    // store.
    tc_close(*db);
    *db = nullptr;
    mutex_destroy(*lock);
    *lock = nullptr;
}
