/* The XLP query and management operations: queue listings, the status of
 * one message, holding, moving, force-closing and rescheduling, the
 * connector and database tables, raw database requests and reloads.
 * Each handler sends exactly one reply, numbered request + 100.
 *
 * Conventions of this module:
 * - Permission bits are those of the session's user (0x40 list and query
 *   every user's messages, 0x80 reload, 0x100 hold, 0x200 database
 *   requests, 0x1000 force-close, 0x2000 move, 0x10000 reschedule any
 *   user's message). A refusal changes nothing.
 * - Lists of messages carry each message's options after one another,
 *   each message beginning with its ID.
 * - One reload runs at a time: a second waits for the first, so each
 *   gets the WARNING lines of its own reload.
 */
#ifndef ZEK_EXTENSION_XLP_XLPMANAGE_H
#define ZEK_EXTENSION_XLP_XLPMANAGE_H

#include "base/qstats.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The permission bits of these operations. */
#define XLP_PERM_LIST_ANY 0x40
#define XLP_PERM_RELOAD 0x80
#define XLP_PERM_HOLD 0x100
#define XLP_PERM_DBREQUEST 0x200
#define XLP_PERM_FORCECLOSE 0x1000
#define XLP_PERM_MOVE 0x2000
#define XLP_PERM_RESCHEDULE_ANY 0x10000

/* QSTATS1, QSTATS5 and QSTATS15 as "%.2f" messages per second. */
void xlp_add_qstats(xlp_oh_t* oh, qstats_t* qstats, time_t now);

/* GETCONNECTORQUEUE (2 without CONNECTOR) and GETORPHANS: up to
 * QUEUESIZE (100) messages, then QUEUESIZE = the number listed. */
void xlp_handle_get_connector_queue(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request);
void xlp_handle_get_orphans(connectorthread_t* ct, const xlp_oh_t* request);
/* The message log's entry of id, else the queued message: 0 with its
 * options in oh, 7 when none, 10 when the logged entry is not the
 * user's (an entry without USERNAME is shown to administrators only). */
int connector_query_message(connectorchild_t* cc, const char* id, xlp_oh_t* oh, const char* username, int isadmin);
void xlp_handle_query_message(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request);
void xlp_handle_connector_hold(connectorthread_t* ct, const xlp_oh_t* request);
/* Moves the request's IDs (none: all) from CONNECTOR to OUTCONNECTOR;
 * the number moved, -1 when either connector is unknown. */
int xlpserver_movemessage(connectorthread_t* ct, const xlp_oh_t* request);
void xlp_handle_move_message(connectorthread_t* ct, const xlp_oh_t* request);
void xlp_handle_force_close(connectorthread_t* ct, const xlp_oh_t* request);
void xlp_handle_reschedule_message(connectorthread_t* ct, const xlp_oh_t* request);

/* The connector table: the named connector (NULL: every one not removed)
 * in name order, each followed by its instances that are not idle. */
void xlp_genconnectorinfo(connectorthread_t* ct, const char* name, xlp_oh_t* oh);
void xlp_getinstances(connector_t* connector, time_t now, xlp_oh_t* oh);
void xlp_handle_get_connector_info(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request);
/* The database profile table: the named profile (NULL: every one) with
 * its handles; waits for busy handles to come back. */
void xlp_gendbinfo(const char* name, xlp_oh_t* oh);
void xlp_handle_get_db_info(connectorthread_t* ct, const xlp_oh_t* request);
/* The plug-in table: every loaded library plug-in in load order (NAME,
 * INSTANCES, QUEUESIZE, the three rates), each followed by its workers
 * (INSTANCE, STATE and, while a call runs, CONNECTORNAME). */
typedef struct xlp_genplugininfo_t {
    int result;
    time_t now;
    xlp_oh_t* reply;
} xlp_genplugininfo_t;
void xlp_genplugininfo(time_t now, xlp_oh_t* oh);
void xlp_handle_get_plugin_info(connectorthread_t* ct, xlp_oh_t* request);

/* Runs sql on the named profile: ID (the insert id, or 0 and then
 * DBNAME per column and DBDATA per cell as upper-case hexadecimal) into
 * oh; the database's code, 5 for an unknown profile, 14 without result. */
int do_dbrequest(const char* profile, const vbuf_t* sql, xlp_oh_t* oh);
void xlp_handle_db_request(connectorthread_t* ct, const xlp_oh_t* request);

/* REFRESH (closeall 1) or RELOAD: RETCODE and one MESSAGE per WARNING
 * or more severe line the reload logged. */
void xlp_do_reload(connectorchild_t* cc, int closeall, int replyop);

ZEK_END_DECLS

#endif
