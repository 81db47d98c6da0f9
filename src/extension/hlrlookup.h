/* HLR look-ups: a client asks over HTTP for the network data of a
 * number, the gateway sends a message of type HLR_LOOKUP, and the report
 * that comes back answers the waiting request.
 */
#ifndef ZEK_EXTENSION_HLRLOOKUP_H
#define ZEK_EXTENSION_HLRLOOKUP_H

#include "base/zekdefs.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* Hands the report entry of a look-up (consumed) to the HTTP request
 * waiting for it, found by the entry's MESSAGEIDIN. No request waits
 * while the HTTP interface is not part of the server, so the entry is
 * freed. */
void hlrlookup_reply(connectorchild_t* cc, QE* qe);

ZEK_END_DECLS

#endif
