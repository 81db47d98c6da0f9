#include "store/kwsessiondb.h"

#include <uuid/uuid.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/str.h"
#include "store/ldb.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

/* Room of the stack buffer a session is packed into. */
constexpr int kBufferSize = 1536;

kwsession_db_hooks_t installed = {};

enum class Backend { None, Tc, LevelDb };
Backend backend = Backend::None;

/* The hash file and its lock; the handle is read only under the lock,
 * since the LevelDB back end closes an emptied file. */
TCHDB* tcdb = nullptr;
mutex_t* tclock = nullptr;
leveldb_t* ldb = nullptr;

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

int tc_open_file(int flags)
{
    xlog(LOG_DEBUG2, "%s: enter db at %p\n", "kwsession_tc_init2", static_cast<void*>(tcdb));
    return tc_open_guarded(KWSESSION_DB_NAME, &tcdb, &tclock, flags);
}

void tc_close_file() { tc_close_guarded(&tcdb, &tclock); }

int tc_save(kwsession_t* s)
{
    vbuf_t data;
    char storage[kBufferSize];
    vbuf_initbuf(&data, storage, sizeof storage);
    pack(s, &data);
    bool ok = false;
    {
        mutex_guard guard(tclock);
        ok = tcdb != nullptr && tchdbput(tcdb, s->uuid, sizeof s->uuid, data.ptr, static_cast<int>(data.len));
    }
    vbuf_freeptr(&data);
    if (!ok) {
        xlog(LOG_ERROR, "%s: could not save kwsession %.*s\n", "kwsession_tc_save", static_cast<int>(sizeof s->uuid),
             reinterpret_cast<const char*>(s->uuid));
        return -1;
    }
    s->flags |= KWSESSION_FLAG_STORED_TC | KWSESSION_FLAG_STORED;
    return 0;
}

int tc_remove(kwsession_t* s)
{
    if (!has_uuid(s) || (s->flags & KWSESSION_FLAG_STORED_TC) == 0 || tclock == nullptr)
        return 0;
    xlog(LOG_DEBUG, "%s: enter uuid at %p\n", "kwsession_tc_remove", static_cast<void*>(s->uuid));
    bool ok = false;
    {
        mutex_guard guard(tclock);
        ok = tcdb == nullptr || tchdbout(tcdb, s->uuid, sizeof s->uuid) || tchdbecode(tcdb) == TCENOREC;
    }
    if (!ok) {
        xlog(LOG_ERROR, "%s: could not remove kwsession\n", "kwsession_tc_remove");
        return -1;
    }
    s->flags &= ~KWSESSION_FLAG_STORED_TC;
    if (backend == Backend::Tc)
        s->flags &= ~KWSESSION_FLAG_STORED;
    return 0;
}

void tc_remove_if_empty()
{
    if (tclock != nullptr)
        tc_close_and_remove_empty(&tcdb, &tclock, KWSESSION_DB_NAME);
}

/* Every record of the hash file to the session module; when any did not
 * decode, the file is made anew and every session saved again. */
int tc_loadall()
{
    if (tclock == nullptr)
        return 0;
    xlog(LOG_DEBUG2, "%s: enter\n", "kwsession_tc_loadall");
    TCXSTR* key = tcxstrnew();
    TCXSTR* value = tcxstrnew();
    bool failed = false;
    bool more = false;
    {
        mutex_guard guard(tclock);
        more = tcdb != nullptr && tchdbiterinit(tcdb);
    }
    while (more) {
        {
            mutex_guard guard(tclock);
            more = tcdb != nullptr && tchdbiternext3(tcdb, key, value);
        }
        if (more && kwsession_db_add_from_data(static_cast<const char*>(tcxstrptr(key)), tcxstrsize(key),
                                               static_cast<const char*>(tcxstrptr(value)), tcxstrsize(value),
                                               KWSESSION_FLAG_STORED_TC | KWSESSION_FLAG_STORED) != 0)
            failed = true;
    }
    tcxstrdel(key);
    tcxstrdel(value);
    if (!failed)
        return 0;
    int r = 0;
    {
        mutex_guard guard(tclock);
        r = tcdb != nullptr ? tc_recreate(KWSESSION_DB_NAME, &tcdb) : 0;
    }
    if (r == 0 && backend == Backend::Tc && installed.save_all != nullptr)
        installed.save_all();
    return r;
}

void ldb_load_record(const char* key, size_t keylen, const char* value, size_t valuelen, time_t, void*)
{
    kwsession_db_add_from_data(key, static_cast<int>(keylen), value, static_cast<int>(valuelen),
                               KWSESSION_FLAG_STORED);
}

int ldb_save(kwsession_t* s)
{
    if (ldb == nullptr)
        return -1;
    xlog(LOG_DEBUG2, "%s: save entry from %s to %s\n", "kwsession_leveldb_save", text(&s->sourceaddr),
         text(&s->destaddr));
    vbuf_t data;
    char storage[kBufferSize];
    vbuf_initbuf(&data, storage, sizeof storage);
    pack(s, &data);
    int r = ldb_update_record2(ldb, reinterpret_cast<const char*>(s->uuid), sizeof s->uuid, &data);
    vbuf_freeptr(&data);
    if (r != 0)
        return r;
    /* Held in both files, a start would load the session twice: the
     * LevelDB copy is the one that counts from now on. */
    if ((s->flags & KWSESSION_FLAG_STORED_TC) != 0) {
        tc_remove(s);
        tc_remove_if_empty();
    }
    s->flags &= ~KWSESSION_FLAG_STORED_TC;
    s->flags |= KWSESSION_FLAG_STORED;
    return 0;
}

int ldb_remove(kwsession_t* s)
{
    xlog(LOG_DEBUG, "%s: enter uuid at %p\n", "kwsession_leveldb_remove", static_cast<void*>(s->uuid));
    if (!has_uuid(s))
        return 0;
    if ((s->flags & KWSESSION_FLAG_STORED_TC) != 0) {
        tc_remove(s);
        tc_remove_if_empty();
    }
    if (ldb == nullptr || (s->flags & KWSESSION_FLAG_STORED) == 0)
        return 0;
    int r = ldb_update_record2(ldb, reinterpret_cast<const char*>(s->uuid), sizeof s->uuid, nullptr);
    if (r == 0)
        s->flags &= ~KWSESSION_FLAG_STORED;
    return r;
}

}  // namespace

void kwsession_db_hooks_install(const kwsession_db_hooks_t* hooks) { hooks_install(installed, hooks); }

void kwsession_db_setbackend(backend_t b)
{
    backend = b == BACKEND_TC ? Backend::Tc : b == BACKEND_LEVELDB ? Backend::LevelDb : Backend::None;
}

int kwsession_db_enabled(void) { return backend != Backend::None ? 1 : 0; }

int kwsession_db_init(void)
{
    switch (backend) {
    case Backend::Tc: return tc_open_file(0);
    case Backend::LevelDb:
        xlog(LOG_DEBUG2, "%s: enter\n", "kwsession_leveldb_init");
        tc_open_file(TC_FLAG_NOCREATE);
        if (ldb == nullptr)
            ldb = ldb_open(KWSESSION_DB_NAME);
        return ldb != nullptr ? 0 : -1;
    default: return 0;
    }
}

void kwsession_db_shutdown(void)
{
    xlog(LOG_DEBUG2, "%s: enter\n", __func__);
    tc_close_file();
    ldb_close(ldb);
    ldb = nullptr;
}

int kwsession_db_save(kwsession_t* session)
{
    if (session == nullptr || backend == Backend::None)
        return 0;
    give_uuid(session);
    if (backend == Backend::Tc) {
        xlog(LOG_DEBUG2, "%s: save entry from %s to %s\n", "kwsession_tc_save", text(&session->sourceaddr),
             text(&session->destaddr));
        return tcdb != nullptr ? tc_save(session) : 0;
    }
    return ldb_save(session);
}

int kwsession_db_remove(kwsession_t* session)
{
    if (session == nullptr || backend == Backend::None)
        return 0;
    return backend == Backend::Tc ? tc_remove(session) : ldb_remove(session);
}

int kwsession_db_loadall(void)
{
    switch (backend) {
    case Backend::Tc: return tc_loadall();
    case Backend::LevelDb:
        tc_loadall();
        tc_remove_if_empty();
        ldb_foreach(ldb, ldb_load_record, nullptr);
        return 0;
    default: return 0;
    }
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
    vbuf_freeptr(&session->destaddr);
    vbuf_freeptr(&session->sourceaddr);
    routetarget_free(session->target);
    zek_free(session->filename);
    zek_free(session);
}

void kwsession_free(kwsession_t* session) { kwsession_free2(session, 1); }
