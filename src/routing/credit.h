/* Credit tests of users and sessions. Users of a users file are never
 * tested; until database users exist every test accepts.
 *
 * Result codes: 0 allowed, 10 user expired, missing or locked, 16 no
 * credit.
 */
#ifndef ZEK_ROUTING_CREDIT_H
#define ZEK_ROUTING_CREDIT_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"

ZEK_BEGIN_DECLS

/* Tests the credit of au for npdus message parts; colname (may be NULL)
 * names a column that must be at least 1 instead. */
int access_checkcredit_for_au(connectorchild_t* cc, accessuser_t* au, int npdus, const char* colname);
/* The same for the session's current user. */
int access_checkcredit_for_pdus(connectorchild_t* cc, int npdus, const char* colname);

ZEK_END_DECLS

#endif
