/* Queue administration: what the management commands, the admin
 * endpoints and the drivers' query, cancel and reschedule operations do
 * with queued messages: list them, query one, delete one, reschedule one
 * and move messages between connectors.
 *
 * Conventions of this module:
 * - Who may act: an administrator acts on every message, any other
 *   session only on the messages whose USERNAME (for a delivery report
 *   its XUSERNAME) is its own login name. Listing treats a session
 *   holding permission bit ADMIN_PERMISSION_LIST as administrator;
 *   moving needs every bit of ADMIN_PERMISSION_ALL; query, delete and
 *   reschedule take the flag from their caller.
 * - Results: ADMIN_OK (0) done, ADMIN_NOTFOUND (7) not found or not the
 *   caller's.
 * - Query, delete, reschedule and move take the messages out first and
 *   act once every queue lock is released, so a queried message is
 *   briefly absent from its queue. Listing calls its function while the
 *   walked lists are locked: the function must take no queue lock.
 * - With a message store that holds the queues itself nothing is listed
 *   or moved: no such store answers these operations.
 */
#ifndef ZEK_ROAD_ROADADMIN_H
#define ZEK_ROAD_ROADADMIN_H

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

#define ADMIN_OK 0
#define ADMIN_NOTFOUND 7

/* The permission bit that lets a session list every user's messages. */
#define ADMIN_PERMISSION_LIST 0x40
/* Every permission bit: what moving messages needs. */
#define ADMIN_PERMISSION_ALL 0xbffff

/* The work record of one move. */
typedef struct connector_move_arg_t {
    connectorchild_t* cc;   /* the requesting instance */
    connector_t* fromconn;
    connector_t* toconn;
    void* idmap;            /* the ids still to move (a set the move keeps); NULL: all */
    int n;                  /* messages taken out */
    int isadmin;
    const char* username;   /* the requesting session's user */
    pbuf_t* extracted;      /* the messages taken out (not owned) */
} connector_move_arg_t;

/* Takes the message with that id out: first from the connectors (only
 * the one named by connectorname when given; an unknown name finds
 * nothing), then from the orphan queue. *error (may be NULL) receives the
 * search's code (0 found or nothing found, 5 unknown connector, 10
 * another user's message: then the orphans are not searched); *status
 * the message's STATUS (XLP_STATUS_UNKNOWN without one), or
 * XLP_STATUS_ORPHANED for an orphan; *connector its connector, NULL for
 * an orphan. The message belongs to the caller; NULL when not found. */
QE* connector_extract(const char* id, const char* username, int isadmin, int* error, int* status,
                      connector_t** connector, const char* connectorname);

/* Lists the messages of the named connector (NULL: the orphan queue)
 * that belong to the listing's user: for an administrator (permission
 * bit ADMIN_PERMISSION_LIST) username, or everyone's when it is empty;
 * for anyone else the session's own user. With a user name only that
 * user's list of the connector is walked (its shared list when the user
 * has none), else every list. The last maxsize matches in queue order
 * are given to func in order (func NULL: each message's options are
 * copied into the xlp_oh_t arg). Returns the number of all matches, which
 * can exceed maxsize; an unknown connector lists nothing. */
int connectorqueue_collect(connectorthread_t* ct, const char* connectorname, const char* username, int maxsize,
                           void (*func)(QE* qe, void* arg), void* arg);

/* Answers the status of a message: STATUS and every option of the
 * message go into oh and the message goes back unchanged (not saved
 * again). ADMIN_OK, or ADMIN_NOTFOUND. */
int connector_query(connectorchild_t* cc, const char* id, xlp_oh_t* oh, const char* username, int isadmin);

/* Ends a message as DELETED on behalf of cc. ADMIN_OK, or
 * ADMIN_NOTFOUND (also for another user's message, which stays). */
int connector_delete_message(connectorchild_t* cc, const char* id, const char* username, int isadmin);

/* Holds a message of the view's user (every message for an
 * administrator) until the view's now plus delay seconds. A message with
 * a DELTIME loses it for a delay of 0 or less, else DELTIME becomes the
 * new hold-until second. connectorname (may be NULL) narrows the search
 * to one connector. ADMIN_OK, or ADMIN_NOTFOUND. */
int ct_reschedule_message(connectorthread_t* ct, int isadmin, const char* id, int delay, const char* connectorname);

/* Moves the messages of fromconn that cc's user may act on (every
 * message when it holds ADMIN_PERMISSION_ALL) to toconn, as routing's
 * direct delivery does (toconn's REDIRECT followed, no receive event,
 * route-log row or copy): with ids (texts; NULL or empty: all) each id
 * moves one message. Returns the number moved; 0 without a target. */
int connector_movemessages(connectorchild_t* cc, connector_t* fromconn, connector_t* toconn, const pbuf_t* ids);

ZEK_END_DECLS

#endif
