#include <cstring>

#include "base/log.h"
#include "store/ldb.h"
#include "store/qedb.h"
#include "store/tcdriver.h"

namespace {

leveldb_t* qe_ldb = nullptr;

/* Takes an entry out of the old hash file, which goes once empty. */
void leave_hash_file(QE* qe)
{
    if (qe_tc_remove(qe) == 0)
        qe->flags &= ~QE_FLAG_STORED_TC;
    qe_tc_remove_if_empty();
}

int qe_leveldb_store(connector_t*, QE* qe, vbuf_t* value)
{
    if (ldb_update_record2(qe_ldb, qe->id_s, -1, value) != 0)
        return -1;
    qe->flags |= QE_FLAG_STORED_LEVELDB;
    /* Held in both files, a start would load the entry twice and send it
     * twice: the LevelDB copy is the one that counts from now on. */
    if ((qe->flags & QE_FLAG_STORED_TC) != 0)
        leave_hash_file(qe);
    return 0;
}

struct LoadWalk {
    qe_db_load_func_t callback;
    void* arg;
};

/* An entry of the old hash file that LevelDB holds as well (the server
 * stopped between saving it there and taking it out of the hash file) is
 * loaded once, from LevelDB. */
int load_from_hash_file(QE* qe, const char* connectorname, void* arg)
{
    auto* walk = static_cast<LoadWalk*>(arg);
    vbuf_t value;
    vbuf_init0(&value);
    bool in_leveldb = ldb_read_vbuf2(qe_ldb, qe->id_s, -1, &value) == 0 && value.len > 0;
    vbuf_freeptr(&value);
    if (!in_leveldb)
        return walk->callback(qe, connectorname, walk->arg);
    qe_tc_remove(qe);
    qe_free2(qe, 0);
    return 0;
}

void load_record(const char* key, size_t keylen, const char* value, size_t valuelen, time_t now, void* arg)
{
    auto* walk = static_cast<LoadWalk*>(arg);
    qe_db_add_from_data(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), now, walk->callback,
                        walk->arg, QE_FLAG_STORED_LEVELDB);
}

void export_record(const char* key, size_t keylen, const char* value, size_t valuelen, time_t now, void* arg)
{
    qe_db_export_one(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), now, static_cast<FILE*>(arg));
}

} // namespace

int qe_leveldb_init(void)
{
    xlog(LOG_DEBUG, "%s: enter\n", __func__);
    qe_tc_init2(TC_FLAG_NOCREATE);
    qe_ldb = ldb_open(QE_DB_NAME);
    if (qe_ldb == nullptr)
        return -1;
    qe_tc_remove_if_empty();
    return 0;
}

void qe_leveldb_shutdown(void)
{
    qe_tc_shutdown();
    xlog(LOG_DEBUG, "%s: enter with db at %p\n", __func__, static_cast<void*>(qe_ldb));
    ldb_close(qe_ldb);
    qe_ldb = nullptr;
}

int qe_leveldb_save(connector_t* connector, QE* qe, vbuf_t* buffer)
{
    return qe_db_pack_and_store(connector, qe, buffer, qe_leveldb_store);
}

int qe_leveldb_remove(QE* qe)
{
    if (qe_ldb == nullptr || qe->id_s[0] == '\0')
        return -1;
    xlog(LOG_DEBUG, "%s: enter for qe `%s'\n", __func__, qe->id_s);
    if ((qe->flags & QE_FLAG_STORED_TC) != 0)
        leave_hash_file(qe);
    return ldb_update_record2(qe_ldb, qe->id_s, -1, nullptr);
}

int qe_leveldb_loadall(void)
{
    return qe_leveldb_loadall_with(qe_db_load_one, nullptr);
}

int qe_leveldb_loadall_with(qe_db_load_func_t callback, void* arg)
{
    LoadWalk walk = {callback, arg};
    qe_tc_loadall_with(load_from_hash_file, &walk);
    qe_tc_remove_if_empty();
    ldb_foreach(qe_ldb, load_record, &walk);
    return 0;
}

int qe_leveldb_export(FILE* fp)
{
    ldb_foreach(qe_ldb, export_record, fp);
    return qe_tc_export(fp);
}
