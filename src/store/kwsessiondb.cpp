#include "store/kwsessiondb.h"

#include <uuid/uuid.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/str.h"
#include "store/kv.h"
#include "store/storage.h"

namespace {

/* Room of the stack buffer a session is packed into. */
constexpr int kBufferSize = 1536;

kwsession_db_hooks_t installed = {};

/* The open store: its database and, under LevelDB, the hash file of an
 * earlier installation while it still holds sessions. kind 0: no back
 * end chosen. */
struct SessionStore {
    int kind = 0;
    kv_t* kv = nullptr;
    kv_t* old = nullptr;
};
SessionStore store;

/* The flags of a session the database holds: a hash file save marks both
 * bits, a LevelDB save only the second. */
int mark() { return store.kind == KV_TC_HASH ? KWSESSION_FLAG_STORED_TC | KWSESSION_FLAG_STORED : KWSESSION_FLAG_STORED; }
/* The bit that says the database itself holds the session. */
int held() { return store.kind == KV_TC_HASH ? KWSESSION_FLAG_STORED_TC : KWSESSION_FLAG_STORED; }

bool has_uuid(const kwsession_t* s)
{
    static const unsigned char zero[sizeof s->uuid] = {};
    return std::memcmp(s->uuid, zero, sizeof zero) != 0;
}

void give_uuid(kwsession_t* s)
{
    if (!has_uuid(s))
        uuid_generate(s->uuid);
}

const char* text(const vbuf_t* b) { return vbuf_notnull(b); }

/* The packed record of a session in out (a buffer set up by the caller). */
void pack(const kwsession_t* s, vbuf_t* out) { storage_pack_kwsession(out, s); }

const char* key_of(const kwsession_t* s) { return reinterpret_cast<const char*>(s->uuid); }

/* Takes a session out of the old hash file, which goes once empty. Held
 * in both files, a start would load the session twice: the LevelDB copy
 * is the one that counts. */
void leave_old(kwsession_t* s)
{
    kv_leave_old_marked(store.old, key_of(s), sizeof s->uuid, &s->flags, KWSESSION_FLAG_STORED_TC);
}

struct Load {
    int flags;
    bool damaged;
};

int load_record(const char* key, size_t keylen, const char* value, size_t valuelen, void* arg)
{
    auto* load = static_cast<Load*>(arg);
    if (kwsession_db_add_from_data(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), load->flags) !=
        0) {
        xlog(LOG_WARNING, "%s: damaged session record skipped\n", "kwsession_db_loadall");
        load->damaged = true;
    }
    return 0;
}

}  // namespace

void kwsession_db_hooks_install(const kwsession_db_hooks_t* hooks) { hooks_install(installed, hooks); }

const kwsession_db_hooks_t* kwsession_db_get_hooks(void) { return &installed; }

void kwsession_db_setbackend(backend_t b)
{
    store.kind = b == BACKEND_TC ? KV_TC_HASH : b == BACKEND_LEVELDB ? KV_LEVELDB : 0;
}

int kwsession_db_enabled(void) { return store.kind != 0 ? 1 : 0; }

int kwsession_db_init(void)
{
    if (store.kind == 0 || store.kv != nullptr)
        return 0;
    xlog(LOG_DEBUG2, "%s: enter\n", "kwsession_db_init");
    if (store.kind == KV_LEVELDB)
        store.old = kv_open_old(KWSESSION_DB_NAME);
    store.kv = kv_open(static_cast<kv_kind_t>(store.kind), KWSESSION_DB_NAME, 0);
    return store.kv != nullptr ? 0 : -1;
}

void kwsession_db_shutdown(void)
{
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    kv_close(store.old);
    kv_close(store.kv);
    store.old = nullptr;
    store.kv = nullptr;
}

int kwsession_db_save(kwsession_t* session)
{
    if (session == nullptr || store.kind == 0)
        return 0;
    give_uuid(session);
    xlog(LOG_DEBUG2, "%s: save entry from %s to %s\n", "kwsession_db_save", text(&session->sourceaddr),
         text(&session->destaddr));
    vbuf_t data;
    char storage[kBufferSize];
    vbuf_initbuf(&data, storage, sizeof storage);
    pack(session, &data);
    int r = kv_put(store.kv, key_of(session), sizeof session->uuid, data.ptr, data.len);
    vbuf_freeptr(&data);
    if (r != 0) {
        xlog(LOG_ERROR, "%s: could not save kwsession from %s to %s\n", "kwsession_db_save",
             text(&session->sourceaddr), text(&session->destaddr));
        return -1;
    }
    leave_old(session);
    session->flags |= mark();
    return 0;
}

int kwsession_db_remove(kwsession_t* session)
{
    if (session == nullptr || store.kind == 0 || !has_uuid(session))
        return 0;
    xlog(LOG_DEBUG, "%s: enter uuid at %p\n", "kwsession_db_remove", static_cast<void*>(session->uuid));
    leave_old(session);
    if ((session->flags & held()) == 0)
        return 0;
    if (kv_delete(store.kv, key_of(session), sizeof session->uuid) != 0) {
        xlog(LOG_ERROR, "%s: could not remove kwsession\n", "kwsession_db_remove");
        return -1;
    }
    session->flags &= ~mark();
    return 0;
}

/* Under LevelDB the old hash file first. A damaged record is skipped; the
 * hash file of the Tokyo Cabinet back end is then made anew and every
 * session saved again. */
int kwsession_db_loadall(void)
{
    Load old = {KWSESSION_FLAG_STORED_TC | KWSESSION_FLAG_STORED, false};
    kv_foreach(store.old, load_record, &old);
    kv_remove_if_empty(store.old);
    Load load = {mark(), false};
    kv_foreach(store.kv, load_record, &load);
    if (!load.damaged || store.kind != KV_TC_HASH)
        return 0;
    int r = kv_recreate(store.kv);
    if (r == 0 && installed.save_all != nullptr)
        installed.save_all();
    return r;
}

int kwsession_db_add_from_data(const char* key, int keylen, const char* value, int valuelen, int flags)
{
    kwsession_t* s = storage_unpack_kwsession(value, valuelen);
    if (s == nullptr)
        return -1;
    if (keylen == static_cast<int>(sizeof s->uuid))
        std::memcpy(s->uuid, key, sizeof s->uuid);
    s->flags |= flags;
    if (installed.add_entry == nullptr) {
        kwsession_free2(s, 0);
        return 0;
    }
    installed.add_entry(s);
    xlog(LOG_DEBUG2, "loaded kwsession entry from the database\n");
    return 0;
}

kwsession_t* kwsession_create(const char* sourceaddr, const char* destaddr)
{
    kwsession_t* s = kwsession_create0();
    vbuf_append(&s->sourceaddr, sourceaddr != nullptr ? sourceaddr : "");
    vbuf_append(&s->destaddr, destaddr != nullptr ? destaddr : "");
    return s;
}

void kwsession_free2(kwsession_t* session, int remove)
{
    if (session == nullptr)
        return;
    if (remove) {
        kwsession_db_remove(session);
        if (session->filename != nullptr)
            unlink(session->filename);
    }
    kwsession_free0(session);
}

void kwsession_free(kwsession_t* session) { kwsession_free2(session, 1); }
