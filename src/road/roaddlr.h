/* Delivery-report decisions: whether a received message wants a report,
 * which report request goes out with a sent message, whether a finished
 * entry gets a report made by the gateway, and which protocols can
 * deliver reports (connector_dlrsupport: a fact of the protocol); the
 * validity period, priority and protocol id drivers put in their PDUs.
 *
 * Conventions of this module:
 * - A report value (dlrvalue_t) of 0 or less asks for no report; bit
 *   DLR_FAKE asks the gateway to make the report itself; any other
 *   positive value is the kind requested from the protocol.
 * - Sessions that proxy raw (proxy flag 0x8) neither request nor make
 *   reports.
 * - The road registers the expected report itself
 *   (road_entry_submitted, road/roadreport.h).
 */
#ifndef ZEK_ROAD_ROADDLR_H
#define ZEK_ROAD_ROADDLR_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* A report the gateway makes instead of requesting it. */
#define DLR_FAKE 0x4

/* The report wish of a received message whose DLR option is dlr (-1 when
 * absent). */
int connector_should_create_dlr2(connectorchild_t* cc, int dlr);
/* The same, stored back into the entry's DLR (deleted when 0). */
int connector_should_create_dlr(connectorchild_t* cc, QE* qe);
/* The report value for sending; *forced becomes 1 when the connector
 * forced it. */
int connector_getdlrvalue(connectorchild_t* cc, QE* qe, int* forced);
/* The report request for the outgoing PDU; registers the expected
 * report with the addresses as sent. */
int connector_dlrvalue(connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr);
/* 1 when the gateway must make the report of an entry that ended with
 * status. */
int connector_generate_dlr(connector_t* connector, QE* qe, int status);
/* The priority to send: forced, else XPRIORITY, else high for PRIORITY
 * 1, else low. */
int connector_getpriovalue(connectorchild_t* cc, QE* qe, int low, int high);
/* PROTOCOLID: forced, the entry's, the connector's default, else
 * defval. */
int connector_getprotocolid(connector_t* connector, QE* qe, int defval);
/* The same as text (NULL when none) with its length in *len. */
const char* connector_getprotocolid_string(connector_t* connector, QE* qe, int* len);

/* 1 when the connector's protocol can deliver reports: the default of
 * its DLR_SUPPORT key. */
int connector_dlrsupport(connector_t* connector);

/* connector_t.force_vp: FORCE_VP given with an empty value. */
#define CONNECTOR_FORCE_VP_CLEAR (-2)

/* The validity period (seconds; INT_MIN for none) a connector sends the
 * entry with: its own, lowered to the connector's MAX_VP when that is 0
 * or more. The drivers' builders ask it, and the entry's own builders
 * through the road's services (model/qeutil.h). */
int connector_get_vp(connector_t* connector, QE* qe);

ZEK_END_DECLS

#endif
