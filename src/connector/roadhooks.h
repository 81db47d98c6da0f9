/* The road as the connector framework sees it: the one table through
 * which the framework (and the layers below the road that take entries:
 * routing's report matching) hands a message to the road's steps. The
 * road installs it at set-up. The send path's steps (cutting an entry
 * into PDUs, the end of a send, what befell an entry or an instance) are
 * in connector_hooks_t (connector/connector.h) beside the drivers they
 * serve, with everything else the framework needs of the layers above.
 *
 * Conventions of this module:
 * - connector_install_road_hooks copies the non-empty members
 *   (base/hooks.h); the road installs at set-up, before other threads run.
 * - Each member's comment says what an empty member means: the plain
 *   behaviour of a framework without the road, or nothing kept.
 * - Members run on the thread of the caller, under no lock of the
 *   framework unless their comment says otherwise.
 */
#ifndef ZEK_CONNECTOR_ROADHOOKS_H
#define ZEK_CONNECTOR_ROADHOOKS_H

#include "base/listtype.h"
#include "base/pbuf.h"
#include "base/tcp.h"
#include "base/zekdefs.h"
#include "connector/connectortype.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

typedef struct qe_match_t qe_match_t;
typedef struct connector_joining_t connector_joining_t;

/* What the framework calls of the road's loading of the queues at
 * start-up and their flush at shutdown (road/roadqueuefile.h): its one
 * static const record. The road reaches the spool, the XML import and
 * the message store's load itself. */
typedef struct connector_road_queuefile_t {
    /* At start-up, once the orphan queue took its size: reads the queue
     * file of the installation directory, each entry routed again and
     * queued or orphaned, saved. 0. Empty: nothing is loaded and the
     * file stays. */
    int (*load)(void);
    /* At shutdown: empties every queue, the parts held for joining and
     * the orphans, saving each entry first when flush is set. Empty: the
     * framework empties the queues itself and saves nothing; every
     * stored entry stays stored. */
    void (*flush)(int flush);
} connector_road_queuefile_t;

/* What becomes of waiting entries with time and with a new
 * configuration, and which of them a domain-mode instance takes: the
 * road's one static const record (road/roadexpire.h, road/roadorphans.h,
 * road/roaddomain.h). The main loop and the applying of a configuration
 * call the first three on the main thread, under no lock of the
 * framework; an instance's threads call the domain-mode members. */
typedef struct connector_road_queues_t {
    /* Ends every queued entry past its validity period as EXPIRED, on
     * each connector not removed. Empty: queued entries never expire. */
    void (*expire_queued)(void);
    /* Ends the orphans past their validity period as EXPIRED (not on
     * every call). Empty: orphans never expire. */
    void (*expire_orphans)(void);
    /* Routes again every orphan whose hold has passed, once connectors
     * or routes changed. Empty: orphans stay where they are. */
    void (*reroute_orphans)(void);
    /* The selection of a domain-mode instance (ADDRESS "MX"), which
     * decides which entry goes to which destination domain
     * (connector_getmailqe_match): the next entry of list (NULL: the
     * store's entries only) for cc, taken out, one for cc's current
     * domain, else the entry remembered for another domain that has a
     * free session, with that domain's record (one session reserved) in
     * match->result.domaininfo, which the caller hands on with the entry
     * or gives back; NULL when nothing fits. Called under the instance's
     * condition when the selection holds it and no queue lock; it holds
     * the list's lock for the whole scan of the list. Empty: a
     * domain-mode instance takes no entry, since no host was chosen for
     * the entry's domain: its entries wait in the queue (and expire
     * there). */
    QE* (*mail_entry)(connectorchild_t* cc, list_t* list, qe_match_t* match);
    /* Whether a domain-mode instance of a protocol other than SMTP may
     * connect to an address resolved for its domain, whose host came
     * from a client's DLRADDRESS (connector_domain_addr_ok): 1, or 0 for
     * an address of this machine or of no machine. On the connecting
     * thread, under no lock of the framework. Empty: every such address
     * is refused. */
    int (*domain_addr_ok)(const zek_ipaddr_t* addr);
} connector_road_queues_t;

typedef struct connector_road_hooks_t {
    /* Receiving. */
    /* An entry goes along the road's receive half on cc: an entry of a
     * route connector's queue again, or a report entry the report
     * matching made; consumed. 0 or the refusal; id (may be NULL)
     * receives the queued entry's id. Empty: a route connector's entry
     * is routed through the queues' doroute, else orphaned; a report
     * entry is dropped with an ERROR. */
    int (*entry_received)(connectorchild_t* cc, QE* qe, qeid_t* id);
    /* A report entry nobody can send again (made by the gateway, at
     * expiry, for a report answered already): as entry_received, but a
     * full target queue takes it all the same. Empty: entry_received. */
    int (*report_owed)(connectorchild_t* cc, QE* qe, qeid_t* id);
    /* A session of cc closed: its records still waiting for their first
     * report go. */
    void (*session_closed)(connectorchild_t* cc);

    /* Routing and queueing. */
    /* Routes and queues an entry again (connector_doroute2); the entry is
     * consumed. Empty: it goes back to the orphans. */
    int (*doroute)(connectorchild_t* cc, QE* qe, int flags);
    /* Queues an entry received on cc on target as chosen (NULL: no
     * route) with flags ADDQE_*: the road's decision, its records and
     * its answer (connector_addqe_and_log); ADDQE_OK or a refusal, the
     * entry consumed, id (may be NULL) receiving its id. Empty:
     * connector_addqe_chosen keeps the entry as it is. */
    int (*addqe)(connectorchild_t* cc, connector_t* target, QE* qe, int flags, qeid_t* id);
    /* The road's joining of queued parts (road/roadmerge.h). Empty:
     * entries pass unjoined and nothing is held. */
    const connector_joining_t* joining;
    /* The road's loading and flushing of the queues. Empty: see
     * connector_road_queuefile_t. */
    const connector_road_queuefile_t* queuefile;
    /* The expiry of queued entries and orphans, the routing of the
     * orphans again and the selection of domain mode
     * (connector_road_queues()). Empty: every member of the record is
     * empty. */
    const connector_road_queues_t* queues;

} connector_road_hooks_t;

/* Every non-empty member replaces the installed one; NULL empties every
 * member. At set-up, before other threads run. */
void connector_install_road_hooks(const connector_road_hooks_t* hooks);
/* The installed table (never NULL). */
const connector_road_hooks_t* connector_get_road_hooks(void);
/* The installed loading and flushing of the queues; a record with every
 * member empty when there is none (never NULL). */
const connector_road_queuefile_t* connector_queuefile(void);
/* The installed record of the waiting entries; a record with every
 * member empty when there is none (never NULL). */
const connector_road_queues_t* connector_road_queues(void);

ZEK_END_DECLS

#endif
