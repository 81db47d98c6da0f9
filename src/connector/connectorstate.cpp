#include "connector/connectorstate.h"

#include <cstring>
#include <tcutil.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/vbuf.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "store/ldb.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

constexpr const char* kStoreName = "connectorstate";

TCHDB* tcdb = nullptr;        /* the hash file, NULL when not open */
mutex_t* tcdblock = nullptr;  /* guards tcdb */
leveldb_t* ldb = nullptr;     /* the LevelDB database, NULL when not used */

const char* name_of(const connector_t* c) { return c->name != nullptr ? c->name : ""; }

int name_len(const connector_t* c) { return static_cast<int>(std::strlen(name_of(c))); }

/* The hash file's part of a save, under its lock: an empty record removes
 * the key. */
void save_in_hash_file(const connector_t* c, const vbuf_t* record)
{
    mutex_guard guard(tcdblock);
    if (tcdb == nullptr)
        return;
    if (record->len == 0) {
        tchdbout(tcdb, name_of(c), name_len(c));
        return;
    }
    if (!tchdbput(tcdb, name_of(c), name_len(c), record->ptr, static_cast<int>(record->len))) {
        int code = tchdbecode(tcdb);
        xlog(LOG_ERROR, "%s: %s could not save connector state: error %d: %s\n", "connectorstate_save", name_of(c),
             code, tchdberrmsg(code));
    }
}

/* The stored record of a connector from the hash file into out. */
void read_hash_file(const connector_t* c, vbuf_t* out)
{
    mutex_guard guard(tcdblock);
    if (tcdb == nullptr)
        return;
    int len = 0;
    void* value = tchdbget(tcdb, name_of(c), name_len(c), &len);
    if (value == nullptr)
        return;
    vbuf_append2(out, static_cast<const char*>(value), len);
    tcfree(value);
}

}  // namespace

int connectorstate_init(backend_t backend)
{
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB) {
        xlog(LOG_ERROR, "%s: back end %d is not supported for the connector state\n", __func__,
             static_cast<int>(backend));
        return -1;
    }
    int r = tc_open_guarded(kStoreName, &tcdb, &tcdblock, backend == BACKEND_LEVELDB ? TC_FLAG_NOCREATE : 0);
    if (backend == BACKEND_TC)
        return r;
    if (ldb == nullptr)
        ldb = ldb_open(kStoreName);
    if (ldb == nullptr)
        return -1;
    connectorstate_delete_tcdb_if_empty();
    return r;
}

void connectorstate_shutdown(void)
{
    tc_close_guarded(&tcdb, &tcdblock);
    ldb_close(ldb);
    ldb = nullptr;
}

void connectorstate_from_connector(connectorstate_t* state, connector_t* connector)
{
    bool forced = (connector_getflags(connector, 1) & CONNECTOR_FLAGBIT_FORCED_CLOSE) != 0;
    state->flags = forced ? CONNECTORSTATE_FORCED_CLOSE : 0;
}

void connectorstate_modify_connector(connector_t* connector, const connectorstate_t* state)
{
    if ((state->flags & CONNECTORSTATE_FORCED_CLOSE) != 0)
        connector_setflags(connector, 1, CONNECTOR_FLAGBIT_FORCED_CLOSE);
}

void connectorstate_delete_tcdb_if_empty(void)
{
    if (ldb != nullptr && tcdblock != nullptr)
        tc_close_and_remove_empty(&tcdb, &tcdblock, kStoreName);
}

int connectorstate_save(connector_t* connector)
{
    if (connector == nullptr)
        return 0;
    connectorstate_t state = {};
    connectorstate_from_connector(&state, connector);
    vbuf_t record;
    vbuf_init0(&record);
    storage_pack_connectorstate(&record, &state);
    xlog(LOG_DEBUG, "%s: %s encoded state into %d bytes\n", __func__, name_of(connector),
         static_cast<int>(record.len));
    if (ldb != nullptr && ldb_update_record2(ldb, name_of(connector), name_len(connector), &record) != 0)
        xlog(LOG_ERROR, "%s: %s could not save connector state in LevelDB\n", __func__, name_of(connector));
    if (tcdblock != nullptr) {
        save_in_hash_file(connector, &record);
        connectorstate_delete_tcdb_if_empty();
    }
    vbuf_freeptr(&record);
    return 0;
}

void connectorstate_load(connector_t* connector)
{
    if (connector == nullptr)
        return;
    xlog(LOG_DEBUG2, "%s: %s enter\n", __func__, name_of(connector));
    vbuf_t record;
    vbuf_init0(&record);
    if (ldb != nullptr)
        ldb_read_vbuf2(ldb, name_of(connector), name_len(connector), &record);
    if (record.len == 0 && tcdblock != nullptr)
        read_hash_file(connector, &record);
    if (record.len > 0) {
        xlog(LOG_DEBUG, "%s: %s found %d bytes\n", __func__, name_of(connector), static_cast<int>(record.len));
        connectorstate_t state = {};
        if (storage_unpack_connectorstate(record.ptr, static_cast<int>(record.len), &state) == 0)
            connectorstate_modify_connector(connector, &state);
    }
    vbuf_freeptr(&record);
}
