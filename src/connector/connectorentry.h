/* The records the framework makes for the road: a new entry for a
 * message a driver received, the PDU a send cuts from a queued entry, and
 * the codes a received message is refused with.
 *
 * Conventions of this module:
 * - A PDU (qepdu_t, connector/connector.h) owns its header copy and its
 *   buffers, never the entry.
 */
#ifndef ZEK_CONNECTOR_CONNECTORENTRY_H
#define ZEK_CONNECTOR_CONNECTORENTRY_H

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "connector/cctype.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "model/queuetype.h"
#include "model/udh.h"

ZEK_BEGIN_DECLS

/* Why a received message is refused: the codes the road and the building
 * of entries give and the drivers map to their protocols' errors. */
typedef enum receive_refusal_t {
    RECEIVE_REFUSED_DESTADDR = 8,   /* destination refused, or flood control of it */
    RECEIVE_REFUSED_SOURCEADDR = 9, /* source refused */
    RECEIVE_REFUSED_CLOSING = 10,   /* the proxied session is closing */
    RECEIVE_REFUSED_EMPTY = 11,     /* empty message (REJECT_EMPTY), unreadable mail, proxy partner gone */
    RECEIVE_REFUSED_UDH = 15,       /* bad user data header */
    RECEIVE_REFUSED_FULL = 17,      /* queues full, or no room for a delivery report */
    RECEIVE_REFUSED_EXPIRED = 19,   /* validity period over */
    RECEIVE_REFUSED_NOROUTE = 20,   /* no route, or a routing loop */
} receive_refusal_t;

/* A new entry for a message arriving on cc (NULL allowed), stamped with
 * the current time: with an instance it carries the peer's address, the
 * session's user, the connector's VP, name, queue priority and ORIGIN, a
 * new header and its id. Never NULL. */
QE* connector_createqe(connectorchild_t* cc);
/* An empty header for a received message. */
udh_t* connector_createudh(connector_t* connector);
/* A PDU of entry qe (not owned), empty, part 1. */
qepdu_t* qepdu_create(QE* qe);
/* Frees the PDU with its header and buffers, not its entry; NULL is
 * ignored. */
void qepdu_free(qepdu_t* qepdu);
/* Cuts qe into the PDUs cc sends through the road's split
 * (connector_hooks_t.split); as that slot. */
int connector_cut_pdus(connectorchild_t* cc, pbuf_t* pdus, QE* qe, int* event);

ZEK_END_DECLS

#endif
