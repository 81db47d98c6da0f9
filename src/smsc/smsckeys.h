/* The CONNECTOR keys whose meaning belongs to the protocol drivers: the
 * error-code maps between UCP and SMPP, read per connector where the key
 * table places them, and the UCP driver's maps and notification
 * templates, set up once every section is read.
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
