/* Keyword sessions: a source/destination pair bound to a route target for
 * a lifetime. A message matching a keyword row with KEYWORDSESSION opens
 * or renews the pair's session; while it lives, the pair's messages follow
 * its target, and each one that does renews it.
 *
 * Conventions of this module:
 * - All sessions are in one map ordered by source, then destination
 *   (byte-wise), under one lock; a pair has at most one session.
 * - Sessions live only with a store back end (store/kwsessiondb.h):
 *   without one none is opened or found. With PERSISTFILES (default 1) a
 *   session is saved on every change, else all are saved at shutdown.
 * - kwsession_find hands out a hold; the caller ends it exactly once, with
 *   kwsession_update when it used the target, else kwsession_release. A
 *   held session is never freed, and a target replaced by a renewal while
 *   the session is held stays valid until the last hold ends.
 * - Times are seconds of the server clock (a seam for tests).
 */
#ifndef ZEK_ROUTING_KWSESSION_H
#define ZEK_ROUTING_KWSESSION_H

#include <stdio.h>

#include "base/zekdefs.h"
#include "store/kwsessiondb.h"

ZEK_BEGIN_DECLS

/* The legacy whole-list file in the installation directory. */
#define KWSESSION_LEGACY_FILE "kwsessions.dat"

/* Installs what the keyword-session store hands back to the sessions
 * (kwsession_db_hooks_install); at set-up, and again by kwsessions_init. */
void kwsessions_setup(void);
/* Creates the map and opens the store: the store's result. */
int kwsessions_init(void);
/* Opens or renews the pair's session with a copy of target (connectors,
 * user name and options) and lifetime; nothing when an address is
 * missing or no store is chosen. */
void kwsession_add(const char* sourceaddr, const char* destaddr, const routetarget_t* target, int lifetime);
/* The pair's live session, held; NULL when an address is missing, there
 * is none or it expired (an expired one nobody holds is removed). */
kwsession_t* kwsession_find(const char* sourceaddr, const char* destaddr);
/* Renews the session to now + lifetime, saves it with PERSISTFILES and
 * ends the hold. NULL is ignored. */
void kwsession_update(kwsession_t* session);
/* Ends the hold. NULL is ignored. */
void kwsession_release(kwsession_t* session);
/* Removes every expired session nobody holds. */
void kwsessions_expire(void);
/* Loads every stored session, then the legacy whole-list file (deleted
 * afterwards): 0 or the store's error. */
int kwsessions_load(void);
/* Reads one legacy session entry file, adds the session and deletes the
 * file. 0, or -1 when it cannot be read. */
int kwsession_load(const char* filename, void* dirinfo);
/* Takes a loaded session: kept (0), or refused and freed (-1) when its
 * target names no connector. A pair already held keeps the session that
 * expires later; the other's stored record is removed. */
int kwsessions_add_entry(kwsession_t* session);
/* Saves every session: 0 or the last error. */
int kwsessions_save_all(void);
int kwsession_save(kwsession_t* session);
/* Saves all unless PERSISTFILES, frees them (records kept), closes the
 * store. */
void kwsessions_shutdown(void);
/* Writes every session as a <keywordsession> element. */
void kwsession_export(FILE* fp);
/* Writes one session as a "keywordsession" element of the XML export;
 * kwsession_export writes every session so. */
void kwsession_export_xml(FILE* fp, const kwsession_t* session);
/* The XML records of the spool export (daemon/xmlspool.h), a later
 * layer: named here before use, so that C sees one type everywhere. */
struct xmlrecord_t;
struct persist_xmlinfo_t;
/* Stores a session read from an XML "keywordsession" element (lifetime
 * 3600 seconds from info->now unless it says otherwise); 0, or -1 when a
 * "set" lacks its key or value or the store refused it. */
int kwsession_import_xml(const struct xmlrecord_t* record, const struct persist_xmlinfo_t* info);
/* The number of sessions. */
int kwsessions_count(void);
/* The clock of the module; NULL restores the server clock. */
void kwsession_set_clock(time_t (*clock)(void));

ZEK_END_DECLS

#endif
