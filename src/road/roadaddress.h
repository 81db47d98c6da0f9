/* The addresses of a message. Received: its source and destination
 * rewritten by the receiving connector's rules and the session user's,
 * screened by the lists, then stored with the received-direction pools
 * applied. Sent: the addresses to send with, through the sent-direction
 * pools, rewritten, screened and the source masked
 * (road/roadaddressrules.h holds the rewriting rules themselves).
 *
 * Received, in order, for the source: the user's forced source, else
 * FORCE_SOURCEADDR_IN; DEFAULT_SOURCEADDR_IN; REPLACEPREFIX_SOURCEADDR_IN;
 * REGEXP_SOURCEADDR_IN; then the user's valid sources and the lists. For
 * the destination: unmasked first; FORCE_DESTADDR_IN; REPLACEPREFIX_IN;
 * REGEXP_DESTADDR_IN; then VALID_DESTADDR_IN and the lists.
 *
 * Sent, after the pools (restore, then create): the destination by
 * FORCE_DESTADDR; REMOVEPREFIX; REPLACEPREFIX; REQUIREPREFIX;
 * REGEXP_DESTADDR and the lists; the source by FORCE_SOURCEADDR;
 * DEFAULT_SOURCEADDR; REMOVEPREFIX_SOURCEADDR; REPLACEPREFIX_SOURCEADDR;
 * REQUIREPREFIX_SOURCEADDR; REGEXP_SOURCEADDR; the lists; masked last.
 *
 * Conventions of this module:
 * - Results: 0 accepted, 8 destination refused or missing, 9 source
 *   refused, or a source-address pool's own code, passed through.
 * - The session's user is read under the instance's `userlock`; the
 *   connector's settings while the configuration cannot change.
 */
#ifndef ZEK_ROAD_ROADADDRESS_H
#define ZEK_ROAD_ROADADDRESS_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connector.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* A received message: keeps the addresses as given in ORIGSOURCEADDR and
 * ORIGDESTADDR (when not empty), rewrites and checks both, applies the
 * received-direction pools and stores SOURCEADDR and DESTADDR. source and
 * dest may be NULL; *forced_source (when given) becomes 1 when a forced
 * source applied, else 0. */
int connector_setaddresses(connectorchild_t* cc, QE* qe, const char* source, const char* dest, int* forced_source);
/* Rewrites a received source and checks it: 0 or 9. */
int connector_formatsource(connectorchild_t* cc, vbuf_t* source, int msgtype, int* forced_source);
/* Unmasks, rewrites and checks a received destination: 0 or 8. */
int connector_formatdest(connectorchild_t* cc, vbuf_t* dest, int msgtype);
/* The lists' screening of a received address (sourcedest ADDR_SOURCE or
 * ADDR_DEST): 0 allowed, -1 refused (logged as a REJECT event). */
int connector_check_address(connectorchild_t* cc, const char* address, int sourcedest);
/* The addresses to send qe with: dest (and source, when given) receive
 * them rewritten, checked and the source masked; qe is not changed. 0, 8
 * (no destination where one is needed, or refused), 9 or a pool's code.
 * The sent-direction pools apply only when source is given. */
int connector_getaddresses(connectorchild_t* cc, QE* qe, vbuf_t* source, vbuf_t* dest);

ZEK_END_DECLS

#endif
