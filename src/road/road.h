/* The road of one message, one floor above routing: a protocol driver
 * hands a received entry (road/roadreceive.h builds it) to
 * connector_handle_received, or a protocol-neutral message_t to
 * connector_handle_message, which builds the entry and runs the receive
 * plug-ins first. connector_handle_received accepts the entry (proxy
 * state, the report wish, keyword parsing, web addresses, flood control,
 * the validity), routes and queues it (road/roadroute.h) and takes the
 * reserve from the user's credit (routing/credit.h). The
 * notifiers' alerts go their way here too; what follows a send is the
 * after-send half's (road/roadaftersend.h, road/roadreport.h).
 *
 * The front of the road is road_accept (road/roadaccept.h):
 * an input makes its entry there (credit, speed, queues, address
 * rules and lists, text, validity, BEFORE_RECEIVE) and hands it to
 * connector_handle_received, directly or after the merge of its parts
 * (smsc/mergein.h, whose merged messages come back here the same way):
 * SMPP, UCP, CIMD2, OIS, XLP, HTTP send and library URL handlers, mail,
 * the GSM modem and the loadable drivers (through
 * connector_handle_message). The messages of a script URL handler
 * (internet/http/httpplugin.h) come made by the script: each passes the
 * front's user checks (road_accept_user) and BEFORE_RECEIVE before
 * connector_handle_received. An HLR look-up (internet/http/hlrlookup.h)
 * passes the same user checks, its credit counted in "creditslookup",
 * before it makes its entry. An MMS (MM1, EAIF, MM7, PAP, XLP;
 * internet/mms/mmsin.h) is addressed by the MMS rules, one entry per
 * recipient or one for all: it passes the user checks once for the
 * message, its credit counted for each recipient, and each entry the
 * validity and BEFORE_RECEIVE (road_accept_entry). One input takes
 * no road on purpose: the SMPP raw proxy (smsc/smpp/smppraw.h) passes
 * its PDUs unread to its partner session and queues them directly there.
 *
 * The phases of one message, in order:
 * 1. front (road/roadaccept.h, road_accept): the user's credit and
 *    speed, the total of the queues, the entry made, its addresses
 *    (road/roadaddress.h), text, validity, report request, options and
 *    the BEFORE_RECEIVE plug-ins;
 * 2. receive (connector_handle_received): the proxy state, the report wish,
 *    keyword parsing, web addresses, flood control and the validity left;
 * 3. route (road/roadroute.h, connector_doroute): the routing worker, or the
 *    target now (proxy partner, report routes, kept route, plug-in,
 *    ROUTE, the user's route, the default ROUTE, the routing table);
 * 4. queue (road/roadqueue.h, connector_addqe_and_log): the entry
 *    stored and queued on its target after the target's REDIRECT, or
 *    orphaned, its records made, and the answer owed to the client;
 * 5. charge (access_charge): the user's credit taken;
 * 6. after-send (road/roadaftersend.h, connector_handle_response and
 *    connector_after_send): what the centre answered, the entry ended as sent
 *    (road/roadterminate.h) or handed to the connector's retry scheme
 *    and failover (road/roadretry.h); the report and its record
 *    (road/roadreport.h).
 *
 * Conventions of this module:
 * - Results are the codes drivers map to their protocols' errors: 0
 *   accepted (queued, orphaned or handed to the routing worker), 1 the
 *   target's queue refused it, 7 no message id, 8 flood control, 10 the
 *   proxied session is closing, 11 empty message (REJECT_EMPTY) or proxy
 *   partner gone, 15 bad user data header, 17 queues full or no room for
 *   a delivery report, 19 validity period over, 20 no route or routing
 *   loop; any other code comes from the credit check, the address rules,
 *   a plug-in or the routing table.
 * - An entry handed to connector_handle_received belongs to the road from
 *   the call on, whatever the result; every refusal frees it once.
 * - A caller's qeid_t is cleared on entry and filled only when the entry
 *   was queued at once (not when a routing worker takes it).
 * - An entry answered 0 is in the message store before the answer,
 *   wherever it waits (a queue, the orphans, the routing worker's list),
 *   as far as queued entries are stored as they come (PERSISTFILES).
 * - road_install plugs the road into the layers below (the init of its
 *   lifecycle record, daemon/lifecycle.h): the lower layers reach it only
 *   through the slots it fills.
 */
#ifndef ZEK_ROAD_ROAD_H
#define ZEK_ROAD_ROAD_H

#include "base/zekdefs.h"
#include "connector/connector.h"
#include "daemon/lifecycle.h"
#include "model/message.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The entry a protocol-neutral message makes (road_message_fields and
 * road_accept: receive speed, credit, queues, addresses, text, validity,
 * options), without its user name and the receive plug-ins; *result
 * (may be NULL) is 0, or the refusal when NULL is returned. id (may be
 * NULL) is cleared. The message stays the caller's. */
QE* connector_message_to_qe(connectorchild_t* cc, message_t* message, qeid_t* id, int* result);
/* road_message_fields and road_accept, the receive plug-ins, then
 * connector_handle_received. The message stays the caller's. */
int connector_handle_message(connectorchild_t* cc, message_t* message, qeid_t* id);
/* Takes the entry (consumed in every case), routes and queues it; id (may
 * be NULL) receives its id. 0 for a NULL entry. */
int connector_handle_received(connectorchild_t* cc, QE* qe, qeid_t* id);
/* connector_handle_received for an entry of a request a receiver may cut
 * into parts (HTTP send, mail): on a connector with PRE_SPLIT the entry
 * becomes one entry per PDU it would be sent in, each with an id of its
 * own and the user's credit checked for all of them, and they are handed
 * on in order until one is refused, the rest dropped; without PRE_SPLIT
 * the entry goes on whole. Each part handed on but the last is told to
 * `handed` (may be NULL) with its id; the last one's id goes to id, as
 * does the refusal's code. An id the road does not fill (a routing worker
 * takes the entry) is the one the entry had when it was handed on. The
 * entry is consumed. */
int road_handle_received_parts(connectorchild_t* cc, QE* qe, qeid_t* id,
                               void (*handed)(void* arg, const qeid_t* id), void* arg);
/* connector_handle_received for a report entry nobody can send again:
 * a full target queue takes it all the same (it waits there, stored). */
int road_report_owed(connectorchild_t* cc, QE* qe, qeid_t* id);
/* Drops the route a client named when its connector does not allow it
 * (ALLOWROUTE off). The receive path does it for every entry; an entry a
 * driver holds back from it (a part waiting for its merge) goes through
 * this first. */
void road_drop_client_route(connectorchild_t* cc, QE* qe);

/* Called once at program set-up, before the server starts. */
void road_install(void);
/* Fills only the slots through which the framework cuts an entry into its
 * parts, joins received parts and expires or routes again the entries
 * that wait (part of road_install; test fixtures that
 * drive the framework alone install these and fakes for the rest). */
void road_install_steps(void);
/* The road layer: its init is road_install; it has no step of its own
 * in the server's start-up or shutdown. */
extern const layer_t road_layer;

ZEK_END_DECLS

#endif
