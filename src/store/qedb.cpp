#include "store/qedb.h"

#include <cstring>

#include "base/hooks.h"
#include "base/log.h"
#include "base/periodic.h"
#include "store/seqno.h"
#include "store/storage.h"
#include "store/storerecords.h"

const qe_db_ops_t qe_db_tc_ops = {
    qe_tc_init, qe_tc_shutdown, qe_tc_save, qe_tc_remove, qe_tc_loadall, qe_tc_export, nullptr, nullptr, nullptr, 1,
};
const qe_db_ops_t qe_db_leveldb_ops = {
    qe_leveldb_init, qe_leveldb_shutdown, qe_leveldb_save, qe_leveldb_remove, qe_leveldb_loadall, qe_leveldb_export,
    nullptr,         nullptr,             nullptr,         1,
};
const qe_db_ops_t* qe_db_backend = &qe_db_tc_ops;

namespace {

qe_db_hooks_t installed = {};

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
    if (strlen(qe->id_s) != static_cast<size_t>(keylen) || memcmp(qe->id_s, key, static_cast<size_t>(keylen)) != 0) {
        memcpy(qe->id_s, key, static_cast<size_t>(keylen));
        qe->id_s[keylen] = '\0';
    }
}

void export_orphan(QE* qe, void* arg)
{
    queue_printxml(static_cast<FILE*>(arg), qe);
}

} // namespace

void qe_db_hooks_install(const qe_db_hooks_t* hooks) { hooks_install(installed, hooks); }

void qe_db_setbackend(backend_t backend)
{
    if (backend == BACKEND_TC)
        qe_db_backend = &qe_db_tc_ops;
    else if (backend == BACKEND_LEVELDB)
        qe_db_backend = &qe_db_leveldb_ops;
}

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

int qe_db_getid(QE* qe)
{
    if (qe->id_s[0] == '\0')
        xgetseqno(&qe->id_private, qe->id_s);
    return 0;
}

int qe_db_pack_and_store(connector_t* connector, QE* qe, vbuf_t* buffer, qe_db_store_func_t store)
{
    int keylen = static_cast<int>(strlen(qe->id_s));
    if (keylen == 0)
        return -1;
    vbuf_init(buffer);
    vbuf_append(buffer, storerecord_connector_name(connector));
    vbuf_appendbyte(buffer, 0);
    storage_pack_qe(buffer, qe);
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
    vbuf_init(connectorname);
    vbuf_append2(connectorname, value, static_cast<int>(zero - value));
    return qe;
}

int qe_db_add_from_data(const char* key, int keylen, const char* value, int valuelen, time_t now,
                        qe_db_load_func_t callback, void* arg, int flags)
{
    /* An id text that cannot be an id of this system: damaged data. */
    if (keylen <= 0 || keylen >= QE_ID_SIZE)
        return -1;
    vbuf_t name;
    vbuf_init0(&name);
    QE* qe = qe_db_unpack_qe(value, valuelen, now, &name);
    if (qe == nullptr) {
        vbuf_freeptr(&name);
        return -1;
    }
    set_id_from_key(qe, key, keylen);
    xlog(LOG_DEBUG2, "%s: loading qe `%.*s'\n", __func__, keylen, key);
    qe->flags |= flags;
    callback(qe, vbuf_tostring(&name), arg);
    vbuf_freeptr(&name);
    periodic_log("loaded QE from the database", nullptr);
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
