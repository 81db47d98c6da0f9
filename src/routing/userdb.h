/* Users kept in a database profile (connector key USERDB). Until the
 * user tables are read, a USERDB connector admits nobody.
 */
#ifndef ZEK_ROUTING_USERDB_H
#define ZEK_ROUTING_USERDB_H

#include "base/zekdefs.h"
#include "routing/accesstype.h"

ZEK_BEGIN_DECLS

/* The database login of a user the holder does not know: the result code
 * (0, 3, 10 or 16) and on 0 the record in info->au. */
int accessuser_permitted_db(validateinfo_t* info, accessuserholder_t* auh);

/* Locks the session's database user for interval seconds from now (its
 * lockeduntil column); the lock takes effect when the user is read
 * again. Nothing for a user of a users file or a session without user. */
void access_lock_user(connectorchild_t* cc, int interval);

ZEK_END_DECLS

#endif
