/* The CONNECTOR keys: the readers of single keys (declared with the
 * creation pass in connector/connectorcreate.h), the check of a key
 * against the connector's direction and protocol, and connector_readkeys,
 * which reads every key after the TLS keys in the order of the key table.
 *
 * Conventions of this module:
 * - The order of the key table settles every interaction between keys
 *   (a key read later sees what an earlier one set).
 * - A key that fails its section stops the reading there; a key needing a
 *   module this build lacks (an empty slot of the tables of connector.h) fails its
 *   section with a line naming it, so configured protection is never
 *   dropped silently.
 * - Refusals that only warn fail the section in the verify mode.
 */
#ifndef ZEK_CONNECTOR_CONNECTORKEYS_H
#define ZEK_CONNECTOR_CONNECTORKEYS_H

#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* The inout argument of the validating readers. */
#define CONNECTOR_KEY_OUT 0x1 /* outgoing connectors only */
#define CONNECTOR_KEY_IN 0x2  /* incoming connectors only */

/* The protomask bit of a protocol number. */
#define CONNECTOR_PROTOBIT(protocol) (1 << (protocol))

/* Appends to out the names of the protocols of mask that messages name,
 * in the order CIMD2, DLL, EBE, GSM, HTTP, MM7, SMPP, SMTP, UCP, joined
 * by " and ". */
void connector_protonames(int protomask, vbuf_t* out);

ZEK_END_DECLS

#endif
