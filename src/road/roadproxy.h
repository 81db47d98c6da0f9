/* The proxy partner of one message: a message received on a client's
 * session of a bind proxy (road/roadproxytype.h) goes out through one of
 * the session's slaves, in turn, the parts of one concatenated message
 * through the same slave (the concatenation memory, routing/cmr.h).
 *
 * Conventions of this module:
 * - The session's partners are read under its proxy lock; a partner that
 *   is gone, disconnecting or not linked is passed over.
 */
#ifndef ZEK_ROAD_ROADPROXY_H
#define ZEK_ROAD_ROADPROXY_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The partner connector for a message from cc, its instance number in
 * *instance; wanted (may be NULL) limits the choice to that connector.
 * Parts of one concatenated message keep to one partner. NULL when no
 * partner can take it. */
connector_t* proxy_nextroutingtarget(connectorchild_t* cc, QE* qe, int* instance, connector_t* wanted);
/* The partner instance a message received on cc goes to: NULL when cc is
 * no proxy session or no partner can take it. */
connectorchild_t* proxy_route(connectorchild_t* cc, QE* qe);

ZEK_END_DECLS

#endif
