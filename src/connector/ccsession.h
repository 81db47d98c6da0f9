/* The user of an instance's session and the per-connector table that
 * counts each user's sessions per peer address (delivery reports use it
 * to reach the address a message came from); whether a connector
 * authenticates with the basic scheme.
 *
 * Conventions of this module:
 * - The instance's `au`, `username`, `remoteip` and `remoteport` are
 *   guarded by its `userlock`; the connector's table by `sessions_lock`.
 *   When both are needed `userlock` comes first. The user record's own
 *   lock is taken (through the installed hooks) before `userlock`, never
 *   while holding it.
 * - The user record belongs to the access layer: the instance holds one
 *   use of it, given back through the release member of the users record
 *   (connector_users()).
 * - The table maps a user name to a zekuser_sessions_t, which maps a peer
 *   address to a zekuser_ips_t count. Records are made on first use and
 *   kept (at count 0) until the connector is freed.
 * - A session is counted at most once, and only the session that was
 *   counted is subtracted, from the record it was counted in, never below
 *   0: closing an uncounted session changes nobody's count.
 */
#ifndef ZEK_CONNECTOR_CCSESSION_H
#define ZEK_CONNECTOR_CCSESSION_H

#include <tcutil.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/cctype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The sessions of one user: peer address text to zekuser_ips_t*. */
typedef struct zekuser_sessions_t {
    TCMAP* ips;
} zekuser_sessions_t;

/* Open sessions of one user from one address. */
typedef struct zekuser_ips_t {
    int count;
} zekuser_ips_t;

/* User of a session. */
/* Attaches the logged-in user and takes its name. */
void connector_set_au(connectorchild_t* cc, accessuser_t* au);
/* Replaces the session's user name by a copy of name (NULL clears it). */
void connector_set_username(connectorchild_t* cc, const char* name);
/* The same for a caller holding userlock. */
void connector_set_username_locked(connectorchild_t* cc, const char* name);
/* Detaches and releases the user and clears the name. */
void connector_logout(connectorchild_t* cc);
/* Empties out; for an instance of an incoming connector copies the
 * session's user name into it. */
void connector_get_username(connectorchild_t* cc, vbuf_t* out);
/* Replaces a received entry's USERNAME by the session's (removed when
 * the session has none or the connector is not incoming). */
void connector_get_qe_username(connectorchild_t* cc, QE* qe);
/* The digest kept in userkey for a user name; 0 for none. */
uint64_t cc_userkey(const char* name, size_t len);
/* 1 when every bit asked for is in the session's permission mask; 0 for
 * NULL. */
int connector_havepermission(connectorchild_t* cc, int bits);
/* 1 when XAUTH is set and empty or "basic" (any case). */
int connector_uses_xauth(const connector_t* connector);

/* Session counts per user and address. */
/* The record of the session's user; caller holds userlock and
 * sessions_lock. */
zekuser_sessions_t* zekuser_sessions_lookup(connectorchild_t* cc);
/* The count of that address; NULL for a NULL address. */
zekuser_ips_t* zekuser_ips_lookup(zekuser_sessions_t* sessions, const char* ip);
/* The count of the instance's user and address, made when create is
 * non-zero; caller holds userlock and sessions_lock. */
zekuser_ips_t* zekuser_ips_lookup_or_create(connectorchild_t* cc, int create);
/* Counts the session of the instance's user from its address, once. */
void cc_add_session(connectorchild_t* cc);
/* Subtracts the session counted by cc_add_session, once. */
void cc_remove_session(connectorchild_t* cc);
/* Appends a copy of every other address of the instance's user that has
 * open sessions; caller holds userlock. */
void cc_get_other_ips(connectorchild_t* cc, pbuf_t* out);
void zekuser_sessions_free(zekuser_sessions_t* sessions);
/* Frees the table and its lock; when the connector is freed. */
void connector_sessions_free(connector_t* connector);

ZEK_END_DECLS

#endif
