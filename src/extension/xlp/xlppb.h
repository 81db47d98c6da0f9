/* Phonebooks of XLP clients: named lists of contacts (company, name,
 * destination address) kept in the tables "pb" and "pbentry" of the
 * global database profile (DBPROFILE).
 *
 * Conventions of this module:
 * - A phonebook of type 1 is public: every user sees it, only a
 *   phonebook administrator (permission bit 0x10) changes it. Any other
 *   type is private to its owner, who alone sees and changes it; an
 *   administrator sees and changes every phonebook.
 * - PBID and PBTYPE reach a statement only as integers read from the
 *   option (anything else is a missing argument, 2); texts only as
 *   literals quoted by the profile's driver, so they are stored as typed.
 * - Results: 0, 2 missing or bad argument, 10 not allowed, 14 no database
 *   handle or no result, else the database's code of the statement.
 */
#ifndef ZEK_EXTENSION_XLP_XLPPB_H
#define ZEK_EXTENSION_XLP_XLPPB_H

#include <stdint.h>

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "db/db.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The permission bit of a phonebook administrator. */
#define XLP_PERM_PB_ADMIN 0x10
/* pbtype of a public phonebook. */
#define PB_TYPE_PUBLIC 1

/* PBCREATE (20), PBDELETE (21), PBADD (22), PBUPDATE (23) or PBREMOVE
 * (24) of request by username; isadmin: permission bit 0x10. */
int pb_action(const xlp_oh_t* request, int op, const char* username, int isadmin);
/* PBLIST: without PBID the phonebooks the user sees (PBID, PBTYPE,
 * PBNAME each), with PBID the entries of that book (PBID = entry id,
 * COMPANY, NAME, DESTADDR each), after RETCODE; nothing without a
 * database handle. */
void pb_genlist_to(const xlp_oh_t* request, const char* username, int isadmin, xlp_oh_t* reply);
/* The pbtype of the phonebook with that id (querytype 1) or of the book
 * holding the entry with that id (2); 0 when there is none. */
int pb_gettype(DBH* dbh, int64_t id, int querytype);
/* PBLIST for the session: 10 when not logged in, 14 without a database
 * handle. */
void xlp_handle_pb_list(connectorthread_t* ct, const xlp_oh_t* request);

ZEK_END_DECLS

#endif
