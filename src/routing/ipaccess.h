/* IP access lists: which client addresses may connect to a connector or
 * log in (connector key ACCESS, the users' own lists) and the global
 * IP_DENY and IP_ALLOW lists with PERMIT_LOCALHOST.
 *
 * Conventions of this module:
 * - An IP list is a pbuf_t of ipaccess_t, released with zek_free (the
 *   list is created with a NULL release function).
 * - List text: items separated by blanks, or by commas when the text
 *   holds no blank; each item an address or host name, optionally "/" and
 *   a decimal prefix width. An item that cannot be read is refused with an
 *   ERROR line and never widens the list.
 * - Host names are resolved once, when the list is built.
 * - Lists are read without locks by session threads; the global lists are
 *   replaced only by ipaccess_refresh, while the instances are paused.
 */
#ifndef ZEK_ROUTING_IPACCESS_H
#define ZEK_ROUTING_IPACCESS_H

#include "base/pbuf.h"
#include "base/tcp.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"

ZEK_BEGIN_DECLS

/* One entry: an address and the number of leading bits that must match. */
typedef struct ipaccess_t {
    zek_ipaddr_t addr;
    unsigned ipwidth;
} ipaccess_t;

/* Resolves host (numeric or a name) and appends one entry per IPv4 or
 * IPv6 address found, with width bits (negative: the whole address).
 * 0, or -1 when the host cannot be resolved or the width is wider than
 * the address (logged). */
int ipaccess_add(pbuf_t* list, const char* host, int width);
/* Appends the entries of an IP list text to *list (created when NULL and
 * the text is not NULL). 0, or -1 when some item was refused (each logged
 * at ERROR; the others are still added). */
int accessaddr_parse_to_pbuf(const char* text, pbuf_t** list);
/* 1 when addr matches an entry of list (or is 127.0.0.1 or ::1 under
 * PERMIT_LOCALHOST), else 0; also 0 for a NULL list or address. */
int ipaccess_isok(const pbuf_t* list, const zek_ipaddr_t* addr);
/* 1 when addr matches an entry of list, else 0; PERMIT_LOCALHOST plays
 * no part (a list of trusted peers names each of them). */
int ipaccess_listed(const pbuf_t* list, const zek_ipaddr_t* addr);
/* 1 when addr is on the global IP_DENY or IP_ALLOW list; under
 * PERMIT_LOCALHOST 127.0.0.1 and ::1 are never denied and always
 * allowed, whatever the lists hold. */
int ipaccess_globally_denied(const zek_ipaddr_t* addr);
int ipaccess_globally_allowed(const zek_ipaddr_t* addr);
/* 1 when a peer at addr may connect to a connector whose access list is
 * list (NULL: the connector has none): never when globally denied,
 * always when globally allowed, else when on the list or there is no
 * list. */
int ipaccess_peer_allowed(const pbuf_t* list, const zek_ipaddr_t* addr);
/* Reads PERMIT_LOCALHOST, IP_DENY and IP_ALLOW of conf (NULL: the current
 * configuration) into the global lists, replacing the old ones. */
void ipaccess_refresh(dynconf3_t* conf);
/* Frees the global lists (shutdown). */
void ipaccess_cleanup(void);
/* A list that admits only the loopback addresses 127.0.0.0/8 and ::1. */
pbuf_t* ipaccess_loopback_list(void);

ZEK_END_DECLS

#endif
