/* SMPP sessions: how the driver installs itself in a connector, how each
 * received PDU is dispatched and answered, how requests are numbered and
 * handed to the instance's sender, binds made (outgoing connector, the
 * gateway as ESME) and accepted (incoming connector, the gateway as
 * message centre), unbind and enquire_link, and the map that expresses a
 * UCP partner's error as an SMPP command status.
 *
 * The driver's modules run one way, each above the ones it names: the
 * codec (smpp.h); the builders of receipts (smppdlr.h) and messages
 * (smppmsg.h); the output (smpppush.h); the receiving half
 * (smppreceive.h); the receipt worker (smppreceipts.h); binds
 * (smppbind.h); raw passing (smppraw.h), queries (smppquery.h) and
 * sending (smppsend.h); the handlers (smpphandle.h); and this module,
 * the driver's set-up and read slot, on top. This header brings in every
 * one of them for the callers outside the driver.
 *
 * Conventions of this module:
 * - Received commands are handled by the rows of the driver's table
 *   (smpphandle.cpp): binds, unbinds, enquire_link and the responses to
 *   the gateway's own requests there, messages and queries through the
 *   modules below.
 * - smpp_process runs on the instance's reader thread; PDUs built there
 *   are handed to the instance's sender (ct_add_pending), which writes
 *   them from the writer thread. Delayed responses use a
 *   temporary working view without the writer flag. The reader of an
 *   outgoing instance hands received receipts to the session's receipt
 *   worker (smppreceipts.h), which answers them.
 * - Sequence numbers come from the framework (cc_trninc); a response
 *   carries its request's number.
 * - "Bound" is the instance's thread state ZEKTHREADSTATE_BOUND. The bind
 *   type describes the client's role on an incoming connector and the
 *   gateway's on an outgoing one.
 * - The sender, failed logins, the bind proxy and the state machine are
 *   the connector framework's own functions, called directly; the
 *   response path is reached through connector_hooks_t.
 * - submit_sm, deliver_sm and data_sm are taken by the message module
 *   (smppmsg.h), query_sm, cancel_sm and replace_sm by the query module
 *   (smppquery.h). A raw-passing session hands every PDU but binds,
 *   unbinds and enquire_link to smppraw.h.
 * - Integer results: 0 success, -1 failure, -2 the connection is gone.
 */
#ifndef ZEK_SMSC_SMPP_SMPPSESSION_H
#define ZEK_SMSC_SMPP_SMPPSESSION_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/smpp/smpp.h"
#include "smsc/smpp/smppbind.h"
#include "smsc/smpp/smpphandle.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smpppush.h"
#include "smsc/smpp/smppreceive.h"
#include "smsc/smpp/smppsend.h"

ZEK_BEGIN_DECLS

/* Set-up and clean-up of a connector. */
/* Gives the connector the SMPP operation table and builds its error-code
 * map; 0. */
int smpp_func_setup(connector_t* connector);
/* At a connector's creation and each reconfiguration
 * (connector_driver_t): what it sends in, the output encodings 0x31; no
 * USSD service operation (-1) and no optional parameter for the network
 * codes, MSC and IMSI (0) until their keys say so. */
void smpp_connector_defaults(connector_t* connector);
/* At a connector's creation, after the address defaults: interface
 * version 3.4, destinations out of type 1 and plan 1, custom options
 * both ways. 0. */
int smpp_connector_settings(connector_t* connector);
/* The built-in rows of the UCP-to-SMPP map, made when the connector has
 * none. */
void populate_ucp_to_smpp_map(connector_t* connector);
/* Lays the "%d %d" lines of filename over the map (built first when
 * missing); 0, or non-zero when the file cannot be read or a line does
 * not fit (the rows before it stay). */
int smpp_read_ucp_to_smpp_map(connector_t* connector, const char* filename);
/* Frees the connector's map; when the connector is cleared. */
void smpp_cleanup_connector(connector_t* connector);

/* Reading. */
/* The read-operation slot: reads one PDU within the deadline and
 * processes it. 0 a PDU was handled, -1 nothing usable arrived (time-out,
 * a body that did not parse), -2 the connection is gone or its framing
 * was lost. */
int smpp_readop(connectorthread_t* ct, deadline_t* deadline);

ZEK_END_DECLS

#endif
