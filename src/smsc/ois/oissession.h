/* OIS sessions: how the driver installs itself in a connector, how an
 * outgoing session logs in, sends one part of a queue entry (through the
 * builders, oisbuild.h) and reads each frame (for the handlers,
 * oishandle.h). The session sits above the handlers, the handlers above
 * the builders, all of them above the output (oispush.h).
 *
 * Conventions of this module:
 * - ois_readop and what it calls run on the instance's reader thread,
 *   ois_login and ois_send on its worker; frames go to the instance's
 *   sender (ct_add_pending), or are written at once by a view without
 *   state. No state is kept between frames and no lock is taken here.
 */
#ifndef ZEK_SMSC_OIS_OISSESSION_H
#define ZEK_SMSC_OIS_OISSESSION_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/ois/ois.h"

ZEK_BEGIN_DECLS

/* Gives the connector the OIS operation table. 0, or -1 for NULL. */
int ois_func_setup(connector_t* connector);
/* At a connector's creation (connector_driver_t): the output encodings
 * 0x11. */
void ois_connector_defaults(connector_t* connector);

/* The login slot: LOGIN with the connector's USERNAME, or BOUND at once
 * without one. The hand-over result, or 0. */
int ois_login(connectorthread_t* ct, QE* qe);

/* The send slot: by the entry's SMSCOP (default the connector's), 1
 * SUBMITSM (DELIVERSM on an incoming connector) and 2 EXTSUBMITSM; any
 * other, or a query, delete or modify entry, -1. 0 when handed over, 11
 * for an empty part, -1 for a text too long for its fields. */
int ois_send(connectorthread_t* ct, qepdu_t* qepdu);

/* The read slot: reads one frame and processes it; the read result. */
int ois_readop(connectorthread_t* ct, deadline_t* deadline);

ZEK_END_DECLS

#endif
