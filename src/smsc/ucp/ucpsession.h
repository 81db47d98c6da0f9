/* UCP/EMI sessions: how the driver installs itself in a connector, how an
 * outgoing session logs in (operation 60) and keeps alive (operation
 * 31), and how every received frame is read and dispatched to the
 * handlers of the driver's table of operations (ucphandle.h).
 *
 * Conventions of this module:
 * - One direction inside the driver: the codec (ucp.h) < what every part
 *   shares (ucppush.h) < message fields (ucpmsg.h) < reports (ucpdlr.h)
 *   < builders (ucpbuild.h) < the receiving side (ucpreceive.h) <
 *   inquiries, deletes and modifies (ucpquery.h) < handlers (ucphandle.h)
 *   < this session, which gives its callers all of them.
 * - ucp_readop and what it calls run on the instance's reader thread.
 * - A message operation goes through ucp_handle_submit (ucpreceive.h) to
 *   the road; a delivery notification to the report matching (ucpdlr.h);
 *   an inquiry, a delete or a modify to ucpquery.h; a session that may
 *   not ask them (not logged in, or a transmit-only connector) gets
 *   NACK 04 first.
 * - Integer results: 0 success, -1 failure, -2 the connection is gone.
 */
#ifndef ZEK_SMSC_UCP_UCPSESSION_H
#define ZEK_SMSC_UCP_UCPSESSION_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/ucp/ucp.h"
#include "smsc/ucp/ucpbuild.h"
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucpmsg.h"
#include "smsc/ucp/ucppush.h"
#include "smsc/ucp/ucpquery.h"
#include "smsc/ucp/ucpreceive.h"

ZEK_BEGIN_DECLS

/* Set-up. */
/* Gives the connector the UCP operation table; -1 for a USERNAME that
 * holds '/' (it could not be written in a field). A FIRST_TRN above 99
 * becomes 1 with a WARNING. */
int ucp_func_setup(connector_t* connector);
/* At a connector's creation and each reconfiguration
 * (connector_driver_t): the output encodings 0x11, and notification type
 * 0 for a report request without one of its own. */
void ucp_connector_defaults(connector_t* connector);

/* The protocol slots of an outgoing session. */
/* Logs in with operation 60 when the connector has a PASSWORD; without
 * one the session is bound at once. 0. */
int ucp_login(connectorthread_t* ct, QE* qe);

/* Reading. */
/* The read slot: reads one frame within the deadline and processes it;
 * the read result of ucp_read_operation. */
int ucp_readop(connectorthread_t* ct, deadline_t* deadline);

ZEK_END_DECLS

#ifdef __cplusplus
#include "smsc/ucp/ucphandle.h"
#endif

#endif
