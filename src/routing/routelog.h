/* The route log: the latest status of every routed message. Kept in the
 * local message status store (store/qeinfodb.h) unless ROUTELOGDB sends
 * it to the database; ROUTELOGSIZE 0 switches it off.
 */
#ifndef ZEK_ROUTING_ROUTELOG_H
#define ZEK_ROUTING_ROUTELOG_H

#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

typedef struct dlrinfo_t dlrinfo_t;

/* The size a configuration gives the route log when it names none. */
#define ROUTELOG_DEFAULT_SIZE 100000

/* Opens the message status store when ROUTELOGSIZE is above 0 and
 * ROUTELOGDB is off. 0 or the store's error. */
int routelog_init(dynconf3_t* conf);
/* Closes what routelog_init opened. */
void routelog_destroy(void);
/* The status of a message reported by a delivery report; the database
 * form of the route log takes it, the local store keeps statuses only of
 * messages it routed. */
void routelog_updatestatus(const char* id, dlrinfo_t* info);

ZEK_END_DECLS

#endif
