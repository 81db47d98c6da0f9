/* Source-address pools: the SATPOOL sections of the configuration, each a
 * range of addresses that the pool store (store/satdb.h) lends to
 * outgoing messages as their source, so that replies find their way back.
 * This module owns the pools, reads their settings and addresses, and
 * hands the store the pools and the sessions it loads.
 *
 * ADDRESSRANGE: items separated by blanks and/or commas, each an address
 * or low-high (blanks may follow the "-", not precede it); a range of
 * equally long texts adds every number between the numeric tails of low
 * and high (at most 1000000 when the tails have 7 or more digits); "@file"
 * reads such items from a file (relative to the installation directory),
 * one line each, "#" starting a comment.
 *
 * Conventions of this module:
 * - Pools are created at start-up and updated on reload (an existing pool
 *   keeps its addresses; flags and lifetime change); they are freed only
 *   at the very end. The list of pools has its own lock; a pool's
 *   settings are changed under the pool's lock.
 * - Lines go to the source-address log facility.
 */
#ifndef ZEK_ROUTING_SATPOOL_H
#define ZEK_ROUTING_SATPOOL_H

#include <time.h>

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "store/satdb.h"

ZEK_BEGIN_DECLS

/* EXPIRE in minutes when a section gives none. */
#define SATPOOL_DEFAULT_EXPIRE 4320
/* The most addresses one range with long numeric tails adds. */
#define SATPOOL_MAX_RANGE 1000000

/* Installs the store's hooks into this module; at set-up. */
void satpool_setup(void);
/* Creates or updates the pools of every SATPOOL section; first: also
 * opens the pool store the first time. 0, -1 when a section has no usable
 * address, or the store's error. */
int satpool_createall(dynconf3_t* conf, int first);
/* The pool of that name, or NULL. */
satpool_t* satpool_find(const char* name);
/* Appends the addresses of an ADDRESSRANGE value to list (char*, owned)
 * for the pool named; the number added. */
int satpool_setaddresses(const char* poolname, const char* value, pbuf_t* list);
/* Accepts a loaded session when its destination, source and pool address
 * are set, it has not expired and its address lies within the pool's
 * span; then adds it with sat_db_add_if_new. A refused session is freed.
 * 0 or -1. */
int sat_add_entry(satpool_t* pool, const char* dest, satentry_t* entry, time_t now);
/* Reads a session from an old spool file (pool NULL: the one the file
 * names), adds it and deletes the file. 0 or -1. */
int satentry_load(satpool_t* pool, const char* path, time_t now);
/* The pools of a connection's messages. Received (incoming 1): the
 * user's SATPOOL_CREATE, else the connector's SATPOOL_CREATE_IN; sent:
 * the connector's SATPOOL_CREATE. Lends a pool address to the message
 * and puts it in sourceaddr: 0 (also when no pool applies), or
 * SAT_NO_ADDRESS when the pool has none free. */
int sat_create(connectorchild_t* cc, QE* qe, int incoming, vbuf_t* sourceaddr, vbuf_t* destaddr);
/* Readdresses a reply to a pool address of the connector's look-up list
 * (SATPOOL_LOOKUP_IN received, SATPOOL_LOOKUP sent), the first pool whose
 * span holds the destination: 0, SAT_NO_SESSION or
 * SAT_NO_ADDRESS_SESSION (0 in a SOFTFAIL pool). A delivery report is
 * looked up with its addresses reversed, and gets them back reversed once
 * its session is found. */
int sat_restore(connectorchild_t* cc, QE* qe, int incoming, vbuf_t* sourceaddr, vbuf_t* destaddr);
/* The pools of one direction, sat_restore then sat_create: on the
 * received direction a refused look-up ends it with its code, on the sent
 * direction only the lending's code counts. */
int sat_apply(connectorchild_t* cc, QE* qe, int incoming, vbuf_t* sourceaddr, vbuf_t* destaddr);
/* A received message's addresses, the received-direction pools applied,
 * stored as SOURCEADDR and DESTADDR (an empty one leaves its option
 * absent): 0, 8 without entry or addresses, or a pool's code (nothing
 * stored). */
int connector_setformattedaddresses(connectorchild_t* cc, QE* qe, vbuf_t* source, vbuf_t* dest);
/* Fills a new or reused session from the message that makes it (the
 * pool locked): its thread (THREADED), the quoted text in UTF-8
 * (QUOTEDREPLY), the real destination (THREADED and IGNORE_DESTADDR),
 * full names, "Re: " subject, the reply route (the message's ROUTESAT,
 * else its user's) and user name. */
void satentry_populate_from_qe(connectorchild_t* cc, QE* qe, satpool_t* pool, satentry_t* entry, const char* dest);
/* Readdresses a reply from its session: the destination becomes the real
 * source, and the session's texts become the reply's options (a ROUTE
 * the reply has stays; a report gets no ORIGID). */
void satentry_copy_to_qe(connectorchild_t* cc, satpool_t* pool, satinfo_t* info, satentry_t* entry);
/* The largest session lifetime, in seconds, of the pools configured by
 * the last satpool_createall. */
long satpool_longest_lifetime(void);
/* Expires the sessions of every pool. */
void satpools_expire(void);
/* Saves the sessions when they are not saved on every change, then
 * closes the store. */
void satpools_shutdown(void);
void satpools_free(void);

ZEK_END_DECLS

#endif
