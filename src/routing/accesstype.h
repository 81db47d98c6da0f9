/* The users of a connector and the login of its sessions.
 *
 * An incoming connector names the users that may log in on it, in a users
 * file (connector key USERS) or in a database profile (USERDB). The
 * connector's user holder keeps them by name; a login checks the name and
 * password (plain, "md5:" digest or crypt(3) hash), the certificate pin,
 * the session limit, the user's IP list and the lock-out after failed
 * logins, and counts one session on the record until the session releases
 * it. AUTHIP entries log a session in by its remote address alone. The
 * records are in routing/accessrecord.h; the rows of database users are
 * read by routing/userdb.h, which the login here calls.
 *
 * Users file: one user a line, "name password extras", where the extras
 * are KEY or KEY=value items separated by commas or blanks (so no value
 * holds either, and "#" starts a comment). A line that fails is logged
 * with its row and not entered; the users above it stay.
 *
 * Conventions of this module:
 * - Lock order: the session's user lock, then the holder lock, then the
 *   record lock.
 * - A reload replaces every record. A record that still has sessions is
 *   kept aside in `deadusers` until its last session ends; it only serves
 *   those sessions: logins always check the current record, and the
 *   session limit counts the sessions of both.
 * - Result codes of a login: 0 success, 3 bad user name or password, 10
 *   access denied, 16 no credit.
 * - No password or entered key is ever written to a log.
 */
#ifndef ZEK_ROUTING_ACCESSTYPE_H
#define ZEK_ROUTING_ACCESSTYPE_H

#include "base/matcher.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "routing/accessrecord.h"

ZEK_BEGIN_DECLS

/* accessuser_login2 flags: no LOGIN event in the connector log; the
 * session is not marked bound, as the caller marks it bound together
 * with its bind type (cc_setbound) once the answer is on its way. */
#define ACCESS_LOGIN_FLAG_NOLOG 0x8
#define ACCESS_LOGIN_FLAG_UNBOUND 0x10

/* Failed logins in a row that lock a user, and for how long. Wrong
 * passwords are not among them: they would let anyone who knows a user
 * name keep its owner out. */
#define ACCESS_LOCKOUT_FAILURES 3
#define ACCESS_LOCKOUT_SECS 60

/* Guessing is slowed per remote address instead: after this many wrong
 * user names or passwords in a row from one address, each further one
 * earns a delay that doubles from ACCESS_GUESS_DELAY_MS up to
 * ACCESS_GUESS_DELAY_MAX_MS. Its session ends once the refusal is
 * answered, and the address's next connection waits the delay before it
 * may log in (access_login_delay_ms), holding no instance. An address
 * is forgotten after ACCESS_GUESS_FORGET_SECS without a wrong login, or
 * at its next good one; at most ACCESS_GUESS_ADDRESSES are remembered. */
#define ACCESS_GUESS_FREE 3
#define ACCESS_GUESS_DELAY_MS 250
#define ACCESS_GUESS_DELAY_MAX_MS 4000
#define ACCESS_GUESS_FORGET_SECS 600
#define ACCESS_GUESS_ADDRESSES 4096

/* One login attempt. */
typedef struct validateinfo_t {
    const char* user;
    const char* password;
    const char* impersonated;
    connectorchild_t* cc;
    int ret; /* the login's result, but ACCESS_BAD_LOGIN for a wrong name or
              * password also where it is answered 10 (database users) */
    accessuser_t* au;
    char* remoteip; /* owned copy */
} validateinfo_t;

/* The compiled grammars of a users file. */
typedef struct accessuser_parseinfo_t {
    connector_t* connector;
    regexp_matcher_t matcher_user_line;
    regexp_matcher_t matcher_extra_list;
    regexp_matcher_t matcher_extra_entry;
    regexp_matcher_t matcher_host_port;
    regexp_matcher_t matcher_valid_source;
} accessuser_parseinfo_t;

/* Holders. */
accessuserholder_t* accessuserholder_create(void);
/* Frees the holder with every record; when the connector is released. */
void accessuserholder_free(accessuserholder_t* auh);
/* Frees the records without sessions, keeps the others aside, empties
 * the holder. */
void accessuserholder_clear(accessuserholder_t* auh);
/* A reload's users for the holder `live` of a running connector, whose
 * sessions hold its records: the users read into `fresh` become the
 * current ones of `live` (its records with sessions or holds are kept
 * aside) and `fresh` is freed; the result is `live`. NULL `fresh` (the
 * section has no users any more) frees `live` instead and gives NULL; a
 * record that still serves a session is then freed by its last session.
 * NULL `live` gives `fresh`. */
accessuserholder_t* accessuserholder_replace(accessuserholder_t* live, accessuserholder_t* fresh);

/* Replaces the connector's users by those of the file (created holder
 * when needed). 0, or -1 for a missing file, a grammar that did not
 * compile or a line that failed. A NULL name loads nobody and gives 0. */
int accessuser_load(connector_t* connector, const char* filename);
/* Warns of every route naming no connector. */
void accessuser_verify(accessuserholder_t* auh);

/* Login. */
int accessuser_login(connectorchild_t* cc, const char* user, const char* password);
int accessuser_login2(connectorchild_t* cc, const char* user, const char* password, const char* impersonated,
                      int flags, const char* credit_column);
/* The database login of a user the holder does not know, run without the
 * holder lock: the result code and on 0 a new temporary record in
 * info->au, validated, not yet in the holder. A wrong password is written
 * to the user's row and refused with 10. */
int accessuser_permitted_db(validateinfo_t* info, accessuserholder_t* auh);
/* Validation of a chosen user without password; on 0 adds a session. */
int access_validate(connectorchild_t* cc, accessuser_t* au);
int access_validate2(connectorchild_t* cc, accessuser_t* au, int reload);
int access_sessionok(connectorchild_t* cc, accessuser_t* au);
int access_ssl_cert_ok(connectorchild_t* cc, accessuser_t* au);
/* The record of a user by name, without password, with one session
 * added; NULL when unknown. A user of the database that the holder does
 * not have is loaded (without IP check) and kept as a temporary record
 * while it has sessions. */
accessuser_t* accessuser_getau(connectorchild_t* cc, const char* user);
/* Ends one session of the user; NULL does nothing. */
void accessuser_release(connectorchild_t* cc, accessuser_t* au);
/* Applies the receive throttle of the session's user. The sleep runs
 * without the session's and the user's locks, the record held alive, so
 * the session may log out and the users be reloaded meanwhile. */
void accessuser_throttle_receive(connectorchild_t* cc);
/* Makes au the session's user when its session limit allows: 0, or 10. */
int access_set_current(connectorchild_t* cc, accessuser_t* au);
/* Automatic login by remote address and port (AUTHIP). */
void access_autologin(connectorchild_t* cc, int port);
/* Under the user's lock: appends its name and stores its session count
 * (either may be NULL). */
void accessuser_info(accessuser_t* au, vbuf_t* name, int* sessions);
/* perms of the session's user; 0 without session or user. */
int access_getpermission(connectorchild_t* cc);
/* Replaces a source address that is none of the user's VALID_SOURCES by
 * the first of them. */
void au_validate_source(accessuser_t* au, vbuf_t* sourceaddr);
/* Under the user's lock: appends the source address the user forces on
 * its received messages (none: nothing) to out. */
void user_forced_source(accessuser_t* au, vbuf_t* out);
/* Under the user's lock: the user's validity-period bounds of received
 * messages, in seconds (0 or less: unset). */
void user_vp_limits(accessuser_t* au, int* min_vp, int* max_vp);

/* Told of the delay, in milliseconds, that each refusal of a guessing
 * address earns; NULL: nobody is told. For tests. */
void access_set_sleep(void (*sleep_ms)(int ms));
/* The milliseconds a new connection from ip waits before it may log in:
 * the delay the address's last wrong login earned, 0 when it has none or
 * was forgiven. */
int access_login_delay_ms(const char* ip);

ZEK_END_DECLS

#endif
