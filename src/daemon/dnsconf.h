/* The mail-domain resolver's settings taken from a configuration: the
 * number of DNS workers and the DOMAIN sections. */
#ifndef ZEK_DAEMON_DNSCONF_H
#define ZEK_DAEMON_DNSCONF_H

#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

/* Starts the DNS workers with DNSTHREADS and the DOMAIN sections of conf
 * (the section "*" gives the defaults of every domain). */
void dns_init(dynconf3_t* conf);

ZEK_END_DECLS

#endif
