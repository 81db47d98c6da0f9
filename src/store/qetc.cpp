#include <cstring>

#include "base/log.h"
#include "base/timeutil.h"
#include "store/qedb.h"
#include "store/storerecords.h"
#include "store/tcdriver.h"

namespace {

/* The hash file and its lock; the handle is read only under the lock,
 * since the LevelDB back end closes an emptied file from any thread. */
TCHDB* qe_tcdb = nullptr;
mutex_t* qe_tclock = nullptr;

int qe_tc_store(connector_t* connector, QE* qe, vbuf_t* value)
{
    bool ok;
    const char* errmsg;
    {
        mutex_guard guard(qe_tclock);
        ok = qe_tcdb != nullptr && tchdbput(qe_tcdb, qe->id_s, static_cast<int>(strlen(qe->id_s)), value->ptr,
                                            static_cast<int>(value->len));
        errmsg = tchdberrmsg(qe_tcdb != nullptr ? tchdbecode(qe_tcdb) : TCEINVALID);
    }
    if (ok) {
        qe->flags |= QE_FLAG_STORED_TC;
        return 0;
    }
    if (connector != nullptr)
        xlog(LOG_ERROR, "%s: %s could not save qe %s, errmsg='%s'\n", __func__, storerecord_connector_name(connector),
             qe->id_s, errmsg);
    else
        xlog(LOG_ERROR, "%s: could not save qe %s, errmsg='%s'\n", __func__, qe->id_s, errmsg);
    return -1;
}

/* After corrupt records: an empty file, then every entry the server
 * holds written again (the orphans too, which the queue walk does not
 * reach and which would otherwise be lost at the next start). */
int qe_tc_rebuild()
{
    int r;
    {
        mutex_guard guard(qe_tclock);
        r = tc_recreate(QE_DB_NAME, &qe_tcdb);
    }
    if (r != 0)
        return r;
    int orphans = qe_db_save_orphans();
    int queued = qe_db_save_all();
    return queued != 0 ? queued : orphans;
}

/* Calls func for every record; false when any record failed. */
template <typename F> bool walk_records(F func)
{
    TCXSTR* key = tcxstrnew();
    TCXSTR* value = tcxstrnew();
    bool all_read = true;
    mutex_guard guard(qe_tclock);
    bool more = qe_tcdb != nullptr && tchdbiterinit(qe_tcdb);
    while (more) {
        guard.lock();
        more = qe_tcdb != nullptr && tchdbiternext3(qe_tcdb, key, value);
        guard.unlock();
        if (more && func(static_cast<const char*>(tcxstrptr(key)), tcxstrsize(key),
                         static_cast<const char*>(tcxstrptr(value)), tcxstrsize(value)) != 0)
            all_read = false;
    }
    tcxstrdel(key);
    tcxstrdel(value);
    return all_read;
}

} // namespace

int qe_tc_init(void)
{
    return qe_tc_init2(0);
}

int qe_tc_init2(int flags)
{
    if (qe_tclock == nullptr)
        qe_tclock = mutex_create2();
    int r;
    {
        mutex_guard guard(qe_tclock);
        r = tc_init2(QE_DB_NAME, &qe_tcdb, -1, flags & TC_FLAG_NOCREATE);
    }
    if (r != 0 && (flags & TC_FLAG_NOCREATE) != 0)
        return 0;
    return r;
}

void qe_tc_shutdown(void)
{
    mutex_destroy(qe_tclock);
    qe_tclock = nullptr;
    tc_close(qe_tcdb);
    qe_tcdb = nullptr;
}

int qe_tc_save(connector_t* connector, QE* qe, vbuf_t* buffer)
{
    return qe_db_pack_and_store(connector, qe, buffer, qe_tc_store);
}

int qe_tc_remove(QE* qe)
{
    mutex_guard guard(qe_tclock);
    if (qe_tcdb == nullptr)
        return 0;
    xlog(LOG_DEBUG2, "%s: enter id %s\n", __func__, qe->id_s);
    /* A record already gone (the file was rebuilt) is no failure. */
    bool ok = tchdbout(qe_tcdb, qe->id_s, static_cast<int>(strlen(qe->id_s))) || tchdbecode(qe_tcdb) == TCENOREC;
    guard.unlock();
    if (!ok) {
        xlog(LOG_ERROR, "%s: could not remove qe `%s'\n", __func__, qe->id_s);
        return -1;
    }
    return 0;
}

void qe_tc_remove_if_empty(void)
{
    tc_close_and_remove_empty(&qe_tcdb, &qe_tclock, QE_DB_NAME);
}

int qe_tc_loadall(void)
{
    return qe_tc_loadall_with(qe_db_load_one, nullptr);
}

int qe_tc_loadall_with(qe_db_load_func_t callback, void* arg)
{
    time_t now = xgetsecs2(__func__);
    bool all_read = walk_records([&](const char* key, int keylen, const char* value, int valuelen) {
        return qe_db_add_from_data(key, keylen, value, valuelen, now, callback, arg, QE_FLAG_STORED_TC);
    });
    return all_read ? 0 : qe_tc_rebuild();
}

/* A record that cannot be read is skipped, not rebuilt away: an export
 * runs with empty queues, so a rebuild would lose every stored entry. */
int qe_tc_export(FILE* fp)
{
    time_t now = xgetsecs2(__func__);
    walk_records([&](const char* key, int keylen, const char* value, int valuelen) {
        return qe_db_export_one(key, keylen, value, valuelen, now, fp);
    });
    qe_db_export_orphans(fp);
    return 0;
}
