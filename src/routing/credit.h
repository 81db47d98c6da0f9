/* Credit tests and charges of database users. Users of a users file are
 * never tested nor charged.
 *
 * Before a message is accepted the user's credit is tested by an SQL
 * expression evaluated on its row; on acceptance a reserve is taken
 * (DEFAULT_CHARGE, or one credit); once the message was sent the charge is
 * corrected to the real price per PDU (the message's CHARGE, the price
 * list, else DEFAULT_CHARGE). Credits live in creditssend with the
 * fraction creditssenddec (flag 0x01: units of 10^-9, kept in 0 to
 * 999999999, whole units carried into creditssend) or in charge_balance
 * (flag 0x20).
 *
 * Conventions of this module:
 * - Every price is parsed as a non-negative amount and written into SQL
 *   in its shortest form, never as the text it came as: a CHARGE that is
 *   no such number is ignored with a WARNING, a bad DEFAULT_CHARGE is
 *   logged at ERROR and 0.0001 applies.
 * - Lock order: the session's user lock, then the user's lock, then the
 *   pending-credit lock (routing/userops.h); no query runs under any of
 *   them.
 * - Result codes: 0 allowed, 10 user expired, missing or locked, 16 no
 *   credit.
 */
#ifndef ZEK_ROUTING_CREDIT_H
#define ZEK_ROUTING_CREDIT_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "routing/accessrecord.h"

ZEK_BEGIN_DECLS

/* The price text as a non-negative amount: 0, or -1 when it is anything
 * else than an optional blank run, digits, an optional fraction of at
 * most nine digits and an optional blank run. */
int credit_price_parse(const char* text, amount_t* price);

/* The credit expression of au for npdus parts (colname: that column must
 * be at least 1 instead), appended to sql; nothing for a user of neither
 * kind. */
void accessuser_build_creditcheck_sql(const accessuser_t* au, int npdus, const char* colname, vbuf_t* sql);
/* Tests the credit of au for npdus message parts; colname (may be NULL)
 * names a column that must be at least 1 instead. */
int access_checkcredit_for_au(connectorchild_t* cc, accessuser_t* au, int npdus, const char* colname);
/* The same for the session's current user. */
int access_checkcredit_for_pdus(connectorchild_t* cc, int npdus, const char* colname);
/* Re-reads au with the expression. With CACHE_USER_READS each expression
 * is re-read at most once a second, and its answer, accepted or refused,
 * answers it again until its next re-read; a re-read still under way
 * leaves the answer before it in force. */
int access_check_for_au(connectorchild_t* cc, accessuser_t* au, const char* creditsql);

/* Takes the reserve from the session's user for one accepted message. */
void access_charge(connectorchild_t* cc);
void accessuser_subtract_default(dbprofile_t* profile, accessuser_t* au, int batched);
/* Corrects the charge of the submitting user once qe ended on cc. */
void access_chargemore(connectorchild_t* cc, QE* qe);
/* The correction for npdus PDUs of the price (CHARGE, price list or
 * default) against the reserve (may be NULL: one unit). */
void accessuser_adjust(connectorchild_t* cc, dbprofile_t* profile, QE* qe, filterlist_t* charges, accessuser_t* au,
                       int npdus, const char* reserved, int batched);
/* The creditssend correction of npdus PDUs at price against the one
 * credit reserved, appended to sql (nothing when none is due): 0, or -1
 * for a price that is no amount. */
int accessuser_build_adjust_credits_sql(int npdus, const char* price, vbuf_t* sql);
/* The charge_balance terms: the reserve given back (adds) and npdus times
 * the price taken (subs): 0, or -1 for a price or reserve that is no
 * amount. reserved may be "N * X". */
int accessuser_build_adjust_charge_sql(int npdus, const char* price, const char* reserved, vbuf_t* adds, vbuf_t* subs);
/* "UPDATE zekuser SET query WHERE userid=": 1 on success or for an empty
 * query, 0 on failure. */
int access_update_user(dbprofile_t* profile, accessuser_t* au, const char* query);
/* One HLR look-up taken from creditslookup. */
void accessuser_charge_lookup(dbprofile_t* profile, accessuser_t* au, int batched);

/* The balance (column, or charge_balance) of the user named (NULL: the
 * session's user) appended to balance; nothing when unknown. */
void access_get_charge_balance(connectorchild_t* cc, vbuf_t* balance, const char* colname, const char* username);
int zekuser_get_balance(connectorchild_t* cc, dbprofile_t* profile, vbuf_t* balance, const char* colname,
                        const char* username);

ZEK_END_DECLS

#endif
