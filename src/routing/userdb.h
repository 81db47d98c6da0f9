/* Users kept in a database profile (connector key USERDB): the tables
 * zekuser and zekuseraccess of the profile the connector's user holder
 * names.
 *
 * A login loads the user's row (and, with the IP check, its zekuseraccess
 * rows for this connector or "*") into a temporary record (flag 0x08)
 * that the holder keeps while it has sessions. The changeable columns
 * are read again before a message is accepted, together with the credit
 * expression (routing/credit.h). Logins and failed logins are written
 * back to the row.
 *
 * Conventions of this module:
 * - Queries run under no lock of the holder or the record: logins of
 *   different sessions query in parallel, and what a query read is put
 *   into the record under its lock afterwards.
 * - Every text in a statement goes through the profile's quoting, every
 *   table name through the table prefix.
 * - A failed query counts as no user: the login or re-read is refused
 *   (10) and nothing else stops.
 * - Results: 0 accepted, 10 denied, 16 no credit.
 */
#ifndef ZEK_ROUTING_USERDB_H
#define ZEK_ROUTING_USERDB_H

#include <time.h>

#include "base/zekdefs.h"
#include "routing/accessrecord.h"

ZEK_BEGIN_DECLS

/* Loads one user of the session's connector: a new record, or NULL when
 * the user is unknown, expired, refused by its IP rows (checkip) or, with
 * check_password, the password does not match (a NULL password is not
 * checked). */
accessuser_t* accessuser_getau_db(connectorchild_t* cc, const char* username, const char* password, int checkip,
                                  int check_password);
/* Reads the changeable columns of the user again and evaluates creditsql
 * (empty or NULL: none): 0, 10 (gone, expired or failed query) or 16 (the
 * expression gave 0). 0 for users of a users file. */
int accessuser_reload(connectorchild_t* cc, accessuser_t* au, const char* creditsql);
/* Copies userid, flags, the name and charges of the user (from the
 * holder, else loaded without password and IP check) into the zeroed
 * au0: -1 without holder or name, else 0 (also for an unknown user, au0
 * then stays zeroed). */
int accessuser_getau_info(connectorchild_t* cc, const char* user, accessuser_t* au0);
/* The same for the users of a connector. */
int accessuser_getau_info_of(connector_t* connector, const char* user, accessuser_t* au0);
/* Reads the user's IP rows again when they are older than now. */
void accessuser_load_ipaccess(connector_t* connector, accessuser_t* au, time_t now);
/* Writes `what` ("lastlogin" or "lastfailedlogin") as when, the remote
 * IP, failedlogins and lockeduntil to the user's row: 0, or -1. */
int smsc_updateuser_login(connectorchild_t* cc, accessuser_t* au, const char* what, time_t when);
/* Locks the session's user for interval seconds from the database's
 * clock; it takes effect at the next re-read. 0, or -1. */
int access_lock_user(connectorchild_t* cc, int interval);

ZEK_END_DECLS

#ifdef __cplusplus
/* Why a user was or was not loaded: unknown and wrong_password are wrong
 * credentials, which slow the guessing address. */
enum class userdb_load { ok, refused, unknown, wrong_password };
/* The login's load of one user of the session's connector, with its IP
 * rows and its password checked: a new record, or NULL with *how telling
 * why; with wrong_password the record is given only for writing the
 * failed login to its row. */
accessuser_t* accessuser_load_db(connectorchild_t* cc, const char* username, const char* password, userdb_load* how);
#endif

#endif
