/* Domain-mode selection: an outgoing connector whose ADDRESS is "MX" or
 * "#MX" has no fixed peer; each entry goes to a host found for its
 * destination domain (the mail domain of an SMTP destination, the host
 * and port of a per-message DLRADDRESS URL for the other protocols). An
 * instance keeps sending its current domain's entries while the domain's
 * limits allow, and otherwise switches to an entry of another domain that
 * has a free session, reserved for it during the scan. The framework's
 * selection reaches the choice (connector_getmailqe_match) and its
 * connect the address check (connector_domain_addr_ok) through
 * connector_road_hooks_t.queues, which road_queues_install fills
 * (road/roadexpire.h); the HTTP and MMS clients call the host and peer
 * checks directly.
 *
 * Conventions of this module:
 * - The list lock is held for the whole scan, including the look-ups and
 *   locks of domain records; each record's lock is taken and released
 *   inside the test of one entry.
 * - A reservation (`sessions` + 1) made during a scan is given back when
 *   an entry of the current domain is accepted later in the same scan, or
 *   when the selection does not hand the remembered entry on.
 * - A URL host taken from DLRADDRESS (which clients set) is refused when
 *   it names this machine or no machine: "localhost", a loopback,
 *   link-local or unspecified address. The connection made for a domain
 *   applies connector_domain_addr_ok to the addresses it resolved.
 */
#ifndef ZEK_ROAD_ROADDOMAIN_H
#define ZEK_ROAD_ROADDOMAIN_H

#include <sys/time.h>

#include "base/dns.h"
#include "base/listtype.h"
#include "base/tcp.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectorqueue.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The next entry of list for a domain-mode instance, taken out: one for
 * its current domain, else the remembered entry of another domain with
 * that domain's record (one session reserved) in *domain; NULL when
 * nothing fits. flags, now and next as for connector_getidleqe. */
QE* connector_getmailqe(connectorchild_t* cc, list_t* list, domaininfo_t** domain, const struct timeval* now,
                        int flags, struct timeval* next);
/* connector_getmailqe with a prepared match; the reserved domain is left
 * in match->result.domaininfo. */
QE* connector_getmailqe_match(connectorchild_t* cc, list_t* list, qe_match_t* match);
/* 1 when qe_oktosend and connector_domainok both accept the entry. */
int checkmailqe(QE* qe, qe_match_t* match);
/* 1 when the entry is for the instance's current domain and that domain
 * may take a mail now; 0 otherwise, possibly remembering the entry (and
 * reserving a session) for another domain. */
int connector_domainok(qe_match_t* match, QE* qe);
/* 0 when a URL host may not be connected to for a client's entry
 * ("localhost", loopback, link-local or unspecified literal), else 1. */
int connector_domain_host_ok(const char* host);
/* 0 for a loopback, link-local or unspecified address, else 1. */
int connector_domain_addr_ok(const zek_ipaddr_t* addr);
/* 1 when the instance's connection reached an address that
 * connector_domain_addr_ok accepts (a host name in a client's URL may
 * resolve to this machine); 0 otherwise or without connection. */
int connector_domain_peer_ok(connectorchild_t* cc);
/* The same for a connection of its own (FD may be NULL). */
int connector_domain_fd_ok(IoData* FD);

ZEK_END_DECLS

#endif
