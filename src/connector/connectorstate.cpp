/*
 * Turns a connector's forced-close flag into a small packed record stored under the connector's
 * name, and back again. A save goes from the connector's flags through connectorstate_t to packed
 * bytes and the database; a load takes the same path in reverse. Both work on the two file-wide
 * handles, so they belong between init and shutdown. A load asks the current database first and
 * the older file second, and a save keeps the two from contradicting each other.
 */
#include "connector/connectorstate.h"

#include <cstring>

#include "base/log.h"
#include "base/vbuf.h"
#include "connector/connectorregistry.h"
#include "store/kv.h"
#include "store/storage.h"

namespace {

constexpr const char* kStoreName = "connectorstate";

/* The database, and under LevelDB the hash file of an earlier
 * installation while it holds records. Set on the main thread before the
 * connectors exist; the handles are thread-safe. */
kv_t* db = nullptr;
kv_t* old = nullptr;

const char* name_of(const connector_t* c) { return c->name != nullptr ? c->name : ""; }

size_t name_len(const connector_t* c) { return std::strlen(name_of(c)); }

}  // namespace

int connectorstate_init(backend_t backend)
{
    // Refusing other back ends first lets the kv_open call below treat whatever is not BACKEND_TC
    // as LevelDB.
    if (backend != BACKEND_TC && backend != BACKEND_LEVELDB) {
        xlog(LOG_ERROR, "%s: back end %d is not supported for the connector state\n", __func__,
             static_cast<int>(backend));
        return -1;
    }
    // A repeated call keeps the open handles, even when it names the other back end.
    if (db != nullptr)
        return 0;
    if (backend == BACKEND_LEVELDB)
        old = kv_open_old(kStoreName);
    db = kv_open(backend == BACKEND_TC ? KV_TC_HASH : KV_LEVELDB, kStoreName, 0);
    return db != nullptr ? 0 : -1;
}

void connectorstate_shutdown(void)
{
    kv_close(db);
    kv_close(old);
    // The cleared handles let a later init open the store again instead of returning early.
    db = nullptr;
    old = nullptr;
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
    // The packed length decides: no bytes removes the key, otherwise the record replaces what was
    // stored.
    int r = record.len == 0 ? kv_delete(db, name_of(connector), name_len(connector))
                            : kv_put(db, name_of(connector), name_len(connector), record.ptr, record.len);
    // The old record goes only after the write or delete succeeded. If it stayed after a delete,
    // the next load would miss in db, find it in old and set a mark that had been lifted.
    if (r != 0)
        xlog(LOG_ERROR, "%s: %s could not save connector state\n", __func__, name_of(connector));
    else
        kv_leave_old(old, name_of(connector), name_len(connector));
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
    // Any result but 1, a failed read included, falls back to the old file.
    if (kv_get(db, name_of(connector), name_len(connector), &record) != 1)
        kv_get(old, name_of(connector), name_len(connector), &record);
    if (record.len > 0) {
        xlog(LOG_DEBUG, "%s: %s found %d bytes\n", __func__, name_of(connector), static_cast<int>(record.len));
        // The state reaches the connector only after a complete decode, so a half-filled one is
        // never applied.
        connectorstate_t state = {};
        if (storage_unpack_connectorstate(record.ptr, static_cast<int>(record.len), &state) == 0)
            connectorstate_modify_connector(connector, &state);
        else
            xlog(LOG_WARNING, "%s: the stored state of connector `%s' (%d bytes) does not decode; it starts without it\n",
                 __func__, name_of(connector), static_cast<int>(record.len));
    }
    vbuf_freeptr(&record);
}
