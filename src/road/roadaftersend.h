/* The after-send half of the road: the message centre's answer to a sent
 * PDU, and the fate of the entry once its send is over. An answer is
 * matched with its outstanding request (connector/connectorwindow.h),
 * counted on its entry and told to the report bookkeeping
 * (road/roadreport.h); the answer that completes the entry's PDUs ends
 * the send. The end of a send counts the entry, tells the AFTER_SEND
 * plug-ins and decides: a success ends the entry as DELIVERED, or
 * RELAYED when its connector waits for reports; a failure goes to the
 * connector's retry scheme (road/roadretry.h), which tries it
 * again, fails it over or ends it (road/roadterminate.h).
 *
 * Conventions of this module:
 * - Protocol drivers call both functions directly; the connector layer
 *   reaches connector_after_send through connector_hooks_t.after_send (an
 *   entry that ends when its sender unlocks it).
 * - Lock order of an answer: `opssent_lock` (released), the instance's
 *   `threadlock` for the window (released), then the entry's lock; a
 *   report record the answer makes is listed for the store's batch
 *   writer under the entry's lock and waited for after it.
 * - An entry handed to connector_after_send is consumed in every case.
 */
#ifndef ZEK_ROAD_ROADAFTERSEND_H
#define ZEK_ROAD_ROADAFTERSEND_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The plug-in function told of every end of a send. */
#define SEND_PLUGIN_AFTER_SEND 3

/* A response for transaction trn: status 0 positive; smscid the message
 * centre's id (may be NULL); respstatus passed to late-answer hooks;
 * errtext (may be NULL) the peer's text. */
void connector_handle_response(connectorthread_t* ct, int trn, unsigned long operation, int status, const char* smscid,
                          int respstatus, const char* errtext);
/* The end of a send of qe (consumed): counts, tells the plug-ins, and
 * finishes, retries or fails it. flags are AFTERSEND_FLAG_*
 * (connector/connectorsend.h). */
void connector_after_send(connectorthread_t* ct, QE* qe, unsigned long operation, int status, const char* errtext,
                     int flags);
/* FAILED without AFTERSEND_FLAG_OK; else RELAYED with DLR_SUPPORT, else
 * DELIVERED. */
xlp_status_t connector_xlp_status_after_send(connectorthread_t* ct, int flags);

ZEK_END_DECLS

#endif
