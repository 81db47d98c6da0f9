#include "store/qeinfodb.h"

#include "base/log.h"
#include "store/seqno.h"

const qeinfo_db_ops_t qeinfo_tc_ops = {
    qeinfo_tc_init, qeinfo_tc_shutdown, qeinfo_tc_update, qeinfo_tc_set_status, qeinfo_tc_find, qeinfo_tc_trim,
    nullptr,
};
const qeinfo_db_ops_t qeinfo_leveldb_ops = {
    qeinfo_leveldb_init,       qeinfo_leveldb_shutdown, qeinfo_leveldb_update, qeinfo_leveldb_set_status,
    qeinfo_leveldb_find,       qeinfo_leveldb_trim,     nullptr,
};
const qeinfo_db_ops_t* qeinfo_backend = &qeinfo_tc_ops;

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
