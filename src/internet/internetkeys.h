/* The CONNECTOR keys whose meaning belongs to the internet protocols:
 * the quoting of mail subjects (QUOTEDSUBJECT), the MIME boundary of
 * mails and MMS documents (MIMEBOUNDARY), and the authentication of HTTP,
 * MMS and SMTP peers and of loaded drivers on the HTTP transport (XAUTH,
 * XAUTHUSERNAME, XAUTHPASSWORD), and the finding of links in received
 * texts that a WAP push carries (AUTOWAPPUSH_IN). Their rows keep their place in the
 * framework's key table (connector/connectorkeys.h); the readers here do
 * the reading.
 *
 * Conventions of this module:
 * - A reader logs its refusals to the connector's own log under the name
 *   operators know from the key's log lines ("connector_readkeys"); a
 *   refusal that only warns fails the section in the verify mode.
 */
#ifndef ZEK_INTERNET_INTERNETKEYS_H
#define ZEK_INTERNET_INTERNETKEYS_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Registers the readers of those keys with the key table. At set-up,
 * before the first configuration pass. */
void internet_keys_register(void);

ZEK_END_DECLS

#endif
