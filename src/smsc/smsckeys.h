/* The CONNECTOR keys whose meaning belongs to the protocol drivers: the
 * error-code maps between UCP and SMPP and the settings only one driver
 * reads (SMPP's HEXID, CDMA, SMPPTZ, BILLING_PREFIX, USSD_SERVICE_OP and
 * DLR_TEXT_FORMAT; a modem line's INITSTRING and MODEM_BPS), read per
 * connector where the key table places them, and the UCP driver's maps
 * and notification templates, set up once every section is read.
 *
 * Conventions of this module:
 * - A reader logs its refusals to the connector's own log under the name
 *   operators know from the key's log lines ("connector_readkeys"); a
 *   refusal that only warns fails the section in the verify mode.
 */
#ifndef ZEK_SMSC_SMSCKEYS_H
#define ZEK_SMSC_SMSCKEYS_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Registers those readers and the after-pass step with the key table. At
 * set-up, before the first configuration pass. */
void smsc_keys_register(void);

ZEK_END_DECLS

#endif
