/*
 * Tracks which user a connector instance's session belongs to, and counts a user's open sessions
 * per peer address. Attaching a user stores the record and its name on the instance.
 * cc_add_session then uses that name and the peer address to find or make a count record and
 * leaves a pointer to it in sessioncount. cc_remove_session goes by that pointer alone, so it
 * subtracts from the right record even when the name has been cleared in the meantime. The tables
 * are TCMAPs whose values are raw pointer bytes, so the records behind them have to be freed by
 * hand.
 */
#include "connector/ccsession.h"

#include <strings.h>

#include <cstring>

#include "base/mem.h"
#include "connector/cclog.h"
#include "connector/connectorregistry.h"

namespace {

// cc itself must not be NULL; the callers check that first. An instance without a connector counts
// as not incoming.
bool is_incoming(const connectorchild_t* cc)
{
    return cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_INCOMING;
}

/* The record stored under a text key of a map of pointers, or NULL. */
template <typename T>
T* map_pointer(const TCMAP* map, const char* key)
{
    if (map == nullptr || key == nullptr)
        return nullptr;
    int size = 0;
    const void* value = tcmapget(map, key, static_cast<int>(strlen(key)), &size);
    // The map holds the bytes of a pointer, not the record itself. A value of another size is
    // treated as not found, and memcpy avoids relying on the alignment of the map's buffer.
    if (value == nullptr || size != sizeof(T*))
        return nullptr;
    T* record = nullptr;
    memcpy(&record, value, sizeof(record));
    return record;
}

template <typename T>
void map_put_pointer(TCMAP* map, const char* key, T* record)
{
    // The address of the local pointer is passed, so the map copies the pointer and does not own
    // the record. An entry already under key is overwritten, so callers look the key up first.
    tcmapput(map, key, static_cast<int>(strlen(key)), &record, sizeof(record));
}

/* Calls func on every record of a map of pointers. */
template <typename T, typename F>
void map_each(TCMAP* map, F func)
{
    if (map == nullptr)
        return;
    // A TCMAP carries one iterator inside itself. Even a walk that only reads therefore needs
    // exclusive use of the map, and func must not start another walk of the same map.
    tcmapiterinit(map);
    int size = 0;
    while (const void* key = tcmapiternext(map, &size)) {
        int vsize = 0;
        const void* value = tcmapiterval(key, &vsize);
        T* record = nullptr;
        if (vsize == sizeof(record))
            memcpy(&record, value, sizeof(record));
        // func is called even when the stored size does not fit, with a NULL record, so it has to
        // cope with that.
        func(static_cast<const char*>(key), size, record);
    }
}

/* The instance's user name when it has a user; NULL otherwise. Caller
 * holds userlock. */
const char* session_user(const connectorchild_t* cc)
{
    return cc->au != nullptr && cc->username != nullptr && cc->username[0] != '\0' ? cc->username : nullptr;
}

// The caller holds userlock. name must not point at cc->username, which is freed before the copy
// is made. The digest is stored atomically because it is read without the lock.
void replace_username(connectorchild_t* cc, const char* name)
{
    zek_free(cc->username);
    cc->username = name != nullptr ? xstrdup(name) : nullptr;
    ZEK_RELAXED_STORE(cc->userkey, name != nullptr ? cc_userkey(name, strlen(name)) : 0);
}

/* Takes one session off a count, never below 0. */
void uncount(zekuser_ips_t* ips)
{
    if (ips != nullptr && ips->count > 0)
        ips->count--;
}

void log_count(connectorchild_t* cc, const zekuser_ips_t* ips)
{
    CCLOG(cc, LOG_DEBUG2, "user `%s' IP `%s' gets new session count %d\n", cc->username != nullptr ? cc->username : "",
          cc->remoteip != nullptr ? cc->remoteip : "", ips->count);
}

}  // namespace

void connector_set_au(connectorchild_t* cc, accessuser_t* au)
{
    if (cc == nullptr)
        return;
    vbuf_t name;
    vbuf_init0(&name);
    int sessions = 0;
    // The hook fills local variables before userlock is taken, because the user record's own lock
    // has to come first.
    auto info = connector_users()->info;
    if (au != nullptr && info != nullptr)
        info(au, &name, &sessions);
    CCLOG(cc, LOG_DEBUG, "enter for `%s' at %p which now has %d sessions\n", vbuf_tostring(&name),
          static_cast<void*>(au), sessions);
    {
        mutex_guard guard(cc->userlock);
        cc->au = au;
        // An empty name is stored as NULL, which also sets the digest to 0.
        replace_username(cc, vbuf_length(&name) > 0 ? vbuf_tostring(&name) : nullptr);
    }
    vbuf_freeptr(&name);
    CCLOG(cc, LOG_DEBUG2, "done\n");
}

void connector_set_username(connectorchild_t* cc, const char* name)
{
    if (cc == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG, "enter for `%s'\n", name != nullptr ? name : "");
    {
        mutex_guard guard(cc->userlock);
        replace_username(cc, name);
    }
    CCLOG(cc, LOG_DEBUG2, "done\n");
}

void connector_set_username_locked(connectorchild_t* cc, const char* name)
{
    if (cc != nullptr)
        replace_username(cc, name);
}

// Clears the fields under userlock, then releases the user through a local pointer. A second call
// finds au NULL and releases nothing. The session count is left alone; cc_remove_session takes it
// off.
void connector_logout(connectorchild_t* cc)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->userlock);
    accessuser_t* au = cc->au;
    cc->au = nullptr;
    replace_username(cc, nullptr);
    mutex_unlock(cc->userlock);
    /* The user's own lock is never taken while userlock is held. */
    auto release = connector_users()->release;
    if (au != nullptr && release != nullptr)
        release(cc, au);
}

void connector_get_username(connectorchild_t* cc, vbuf_t* out)
{
    if (out == nullptr)
        return;
    vbuf_init(out);
    if (cc == nullptr || !is_incoming(cc))
        return;
    {
        mutex_guard guard(cc->userlock);
        vbuf_append(out, cc->username);
    }
    CCLOG(cc, LOG_DEBUG, "return `%s'\n", vbuf_tostring(out));
}

void connector_get_qe_username(connectorchild_t* cc, QE* qe)
{
    if (qe == nullptr)
        return;
    // Removed before the checks, so a name that arrived with the entry is not mistaken for the
    // session's, even when the function returns early.
    qe_option_delete(qe, QE_KEY_USERNAME);
    if (cc == nullptr || !is_incoming(cc))
        return;
    mutex_lock(cc->userlock);
    bool named = cc->username != nullptr && cc->username[0] != '\0';
    if (named)
        qe_option_add(qe, QE_KEY_USERNAME, cc->username);
    mutex_unlock(cc->userlock);
    // The text is read back from the entry because cc->username may be replaced and freed once
    // userlock is given up.
    if (named)
        CCLOG(cc, LOG_DEBUG, "return `%s'\n", qe_option_get(qe, QE_KEY_USERNAME));
}

int connector_havepermission(connectorchild_t* cc, int bits)
{
    if (cc == nullptr)
        return 0;
    auto get = connector_users()->permission;
    // Without a permission hook the mask is 0, so a request for any bit is refused.
    int mask = get != nullptr ? get(cc) : 0;
    CCLOG(cc, LOG_DEBUG2, "got permission mask 0x%02x want bit 0x%02x\n", mask, bits);
    // All requested bits must be present. Mask 0x05 with bits 0x04 leaves 0x04 and gives 1; with
    // bits 0x06 it also leaves 0x04, which differs from 0x06, and gives 0.
    return (mask & bits) == bits ? 1 : 0;
}

int connector_uses_xauth(const connector_t* connector)
{
    if (connector == nullptr || connector->xauth == nullptr)
        return 0;
    return connector->xauth[0] == '\0' || strcasecmp(connector->xauth, "basic") == 0 ? 1 : 0;
}

zekuser_sessions_t* zekuser_sessions_lookup(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return nullptr;
    // session_user yields NULL when no user is attached, even if a name was set, and map_pointer
    // answers a NULL key with NULL.
    return map_pointer<zekuser_sessions_t>(cc->connector->sessions, session_user(cc));
}

zekuser_ips_t* zekuser_ips_lookup(zekuser_sessions_t* sessions, const char* ip)
{
    return sessions != nullptr ? map_pointer<zekuser_ips_t>(sessions->ips, ip) : nullptr;
}

// Goes down two levels, user and then address, adding whichever record is missing. With create 0
// the table is not changed. New records are zero-filled, so a new count starts at 0 and
// cc_add_session raises it to 1.
zekuser_ips_t* zekuser_ips_lookup_or_create(connectorchild_t* cc, int create)
{
    if (cc == nullptr || cc->connector == nullptr || cc->connector->sessions == nullptr)
        return nullptr;
    const char* user = session_user(cc);
    const char* ip = cc->remoteip != nullptr ? cc->remoteip : "";
    if (user == nullptr)
        return nullptr;
    zekuser_sessions_t* sessions = zekuser_sessions_lookup(cc);
    if (sessions == nullptr) {
        if (!create)
            return nullptr;
        sessions = static_cast<zekuser_sessions_t*>(zek_calloc(1, sizeof(zekuser_sessions_t)));
        sessions->ips = tcmapnew();
        map_put_pointer(cc->connector->sessions, user, sessions);
    }
    zekuser_ips_t* ips = zekuser_ips_lookup(sessions, ip);
    if (ips == nullptr && create) {
        ips = static_cast<zekuser_ips_t*>(zek_calloc(1, sizeof(zekuser_ips_t)));
        map_put_pointer(sessions->ips, ip, ips);
    }
    return ips;
}

void cc_add_session(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    mutex_lock(cc->userlock);
    if (session_user(cc) != nullptr) {
        mutex_guard guard(cc->connector->sessions_lock);
        /* A session is counted once: a count still held for this
         * instance belongs to a session that was never taken off. */
        uncount(static_cast<zekuser_ips_t*>(cc->sessioncount));
        // If this instance was already counted here at 1, the step above made it 0 and this
        // restores 1. If its address changed in between, the old record loses one and the new
        // record gains one.
        zekuser_ips_t* ips = zekuser_ips_lookup_or_create(cc, 1);
        ips->count++;
        // The pointer stays valid after the count drops to 0, because records are kept until the
        // whole table is freed.
        cc->sessioncount = ips;
        log_count(cc, ips);
    }
    mutex_unlock(cc->userlock);
}

void cc_remove_session(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    mutex_lock(cc->userlock);
    mutex_lock(cc->connector->sessions_lock);
    auto* ips = static_cast<zekuser_ips_t*>(cc->sessioncount);
    // Cleared under the same locks as the subtraction, so a second call finds NULL and changes
    // nothing.
    cc->sessioncount = nullptr;
    if (ips != nullptr) {
        uncount(ips);
        log_count(cc, ips);
    }
    mutex_unlock(cc->connector->sessions_lock);
    mutex_unlock(cc->userlock);
}

void cc_get_other_ips(connectorchild_t* cc, pbuf_t* out)
{
    if (cc == nullptr || cc->connector == nullptr || cc->remoteip == nullptr || out == nullptr)
        return;
    mutex_lock(cc->connector->sessions_lock);
    zekuser_sessions_t* sessions = zekuser_sessions_lookup(cc);
    if (sessions != nullptr)
        map_each<zekuser_ips_t>(sessions->ips, [&](const char* ip, int len, zekuser_ips_t* ips) {
            // Comparing lengths first keeps an address that is only the beginning of another from
            // matching, and keeps memcmp within both texts.
            if (ips == nullptr || (static_cast<int>(strlen(cc->remoteip)) == len && memcmp(ip, cc->remoteip, len) == 0))
                return;
            CCLOG(cc, LOG_DEBUG2, "found ip `%.*s' with %d sessions\n", len, ip, ips->count);
            if (ips->count > 0) {
                // The key belongs to the map and has to be copied, since out is used after
                // sessions_lock is released.
                char* copy = static_cast<char*>(zek_malloc(len + 1));
                memcpy(copy, ip, len);
                copy[len] = '\0';
                pbuf_append(out, copy);
            }
        });
    mutex_unlock(cc->connector->sessions_lock);
}

void zekuser_sessions_free(zekuser_sessions_t* sessions)
{
    if (sessions == nullptr)
        return;
    // The map frees only its copies of the pointers, so the records go first, while they can still
    // be reached through it.
    map_each<zekuser_ips_t>(sessions->ips, [](const char*, int, zekuser_ips_t* ips) { zek_free(ips); });
    if (sessions->ips != nullptr)
        tcmapdel(sessions->ips);
    zek_free(sessions);
}

// Call this only when the instances are gone, because their sessioncount points at records freed
// here. connector_free keeps that order.
void connector_sessions_free(connector_t* connector)
{
    if (connector == nullptr)
        return;
    xlog_cb(connector_logcheck, connector, connector->rotate_params, LOG_DEBUG2, "%s: enter\n", __func__);
    {
        // The guard's block ends before mutex_destroy below, because the guard still has to unlock
        // the mutex.
        mutex_guard guard(connector->sessions_lock);
        map_each<zekuser_sessions_t>(connector->sessions,
                                     [](const char*, int, zekuser_sessions_t* s) { zekuser_sessions_free(s); });
        if (connector->sessions != nullptr)
            tcmapdel(connector->sessions);
        connector->sessions = nullptr;
    }
    mutex_destroy(connector->sessions_lock);
    connector->sessions_lock = nullptr;
}

uint64_t cc_userkey(const char* name, size_t len)
{
    /* FNV-1a; never 0, which stands for no user. */
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < len; i++) {
        // The cast keeps bytes above 0x7F from being sign-extended, which would disturb the upper
        // bits of the hash.
        h ^= static_cast<unsigned char>(name[i]);
        h *= 1099511628211ULL;
    }
    return h != 0 ? h : 1;
}
