/* The UCP/EMI driver: what the server calls of it at shutdown.
 */
#ifndef ZEK_SMSC_UCP_UCP_H
#define ZEK_SMSC_UCP_UCP_H

#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* Closes the SMSC time-stamp store the driver answers submissions with.
 * 0. */
int ucp_cleanup(void);

ZEK_END_DECLS

#endif
