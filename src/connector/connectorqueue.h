/* The connector queues: every accepted message waits in a queue of the
 * connector that is to send it until one of that connector's instances
 * takes it.
 *
 * A connector keeps a tree (`queues`) of ordered lists (LISTTYPE_AVL,
 * queuecompare order: QPRIORITY, hold-until, retry offset, id), one per
 * queue key: on an incoming connector an entry not bound to an instance
 * waits in the list of the user it is for (its XUSERNAME); every other
 * entry waits in the shared list keyed " ". An instance reads its user's
 * list first, then the shared one.
 *
 * Conventions of this module:
 * - Lock order: the instance's condition (selection only), the
 *   connector's `queuelock` (the tree; released once the lists are
 *   found), a list's own lock. Insertion wakes instances (cc_wakeup) only
 *   after every queue lock is released. `expire_at_lock` and
 *   `queuesizelock` are taken alone. Under the condition the selection
 *   also reads the instance (its flags, user, proxy state, session table)
 *   and the connector's instance states, each under their own locks.
 * - An entry taken out (selection, search, extraction) belongs to the
 *   caller. An entry handed to an insertion belongs to the queues, also
 *   when the insertion fails (it is then freed).
 * - Joining, the send window, the bind proxy's partners, retries and
 *   the finishing of entries are called directly; what routing, the
 *   road's queueing, the road's choice of an entry for a domain-mode
 *   instance (connector_road_queues()) and the plug-ins provide is
 *   reached through connector_road_hooks_t, where an empty slot has the
 *   plain behaviour its comment names. A session user's receive-only flag
 *   comes from the flags member of the users record (connector_users()).
 * - With a message store that holds the queue itself (store mode) only
 *   entries that must stay in this process are kept in the lists.
 */
#ifndef ZEK_CONNECTOR_CONNECTORQUEUE_H
#define ZEK_CONNECTOR_CONNECTORQUEUE_H

#include <sys/time.h>
#include <time.h>

#include "base/listtype.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The key of the shared queue. */
#define QUEUE_SHARED_KEY " "

/* The user flag of a receive-only user (MODE "RX"): its sessions are
 * given entries only on the peer's request (CC_FLAG_ONE, CC_FLAG_ALL). */
#define ACCESSUSER_FLAG_RXONLY 0x40

/* qe_match_t.flags */
#define QE_MATCH_WAIT 0x1          /* wait on the instance's condition when nothing is found */
#define QE_MATCH_IGNOREHOLD 0x2    /* ignore hold-until times and the connector's HOLD */
#define QE_MATCH_NEEDIDIN 0x4      /* search: an entry without MESSAGEIDIN does not match */
#define QE_MATCH_NEEDSOURCE 0x8    /* search: an entry without SOURCEADDR does not match */
#define QE_MATCH_NOSTORE 0x10      /* do not ask the store */
#define QE_MATCH_DELTIME 0x20      /* respect deferred delivery times */
#define QE_MATCH_PROXY 0x40        /* take only entries bound to the instance */
#define QE_MATCH_NOTHING 0x80      /* take nothing: reset the window and wait */
#define QE_MATCH_LOCKED 0x100      /* the caller holds the instance's condition lock */
#define QE_MATCH_ENTRIES_ONLY 0x200 /* with WAIT: only an entry can give the caller work (an answer cannot) */

/* The flags of the queueing of a received entry on its chosen target
 * (connector_road_hooks_t.addqe, the road's connector_addqe_and_log) */
#define ADDQE_ORPHAN 0x2     /* (set inside) the entry became an orphan */
#define ADDQE_NOLOG 0x100    /* no RECEIVE event, route-log row or copy */
#define ADDQE_NOROUTELOG 0x400

/* Its results */
#define ADDQE_OK 0
#define ADDQE_FAILED 1
#define ADDQE_NOID 7
#define ADDQE_PROXY 11
#define ADDQE_NOROUTE 20

/* What a domain-mode selection reports. */
typedef struct qe_match_out_t {
    QE* anotherdomain; /* the entry remembered for another domain */
    domaininfo_t* domaininfo;
} qe_match_out_t;

/* The work record of one selection or search. */
typedef struct qe_match_t {
    int aclen;
    int flags;          /* QE_MATCH_* */
    int isadmin;
    int maxsize;
    int nbusy;
    int size;
    time_t deltime;     /* not 0: deferred entries later than this wait */
    time_t newest;      /* the store's window */
    struct timeval now;
    time_t oldest;
    connectorchild_t* cc;
    connector_t* target;
    const char* ac;
    const char* dest;
    const char* id;
    const char* source;
    const char* requser;
    list_t* list;
    xlp_oh_t* oh;
    QE* qe;
    const char* username;
    qe_match_out_t result;
    struct timeval* next; /* lowered to the earliest hold-until seen */
    const char* my_ip;    /* the instance's remote IP, owned copy */
    pbuf_t* other_ips;    /* the user's other remote IPs on the connector; NULL until an entry asks */
    void (*foreach_func)(QE* qe, void* arg);
    void* foreach_arg;
} qe_match_t;

/* The work record of an extraction by id. */
typedef struct isnode_t {
    const char* id;
    const char* username;
    int isadmin;
    int xlpstatus; /* the last code set: 0 found, 10 another user's */
    QE* qe;
    connector_t* target;
} isnode_t;

/* What the framework calls of the road's joining of queued parts on a
 * connector with MERGE (road/roadmerge.h): its one static const record. */
typedef struct connector_joining_t {
    /* Passes an entry taken for sending: the entry, NULL when it is held,
     * or a joined entry. Empty: the entry passes unjoined. */
    QE* (*merge)(connectorchild_t* cc, QE* qe, time_t now);
    /* A held part whose MERGE_EXPIRES passed, or NULL. Empty: none. */
    QE* (*expired)(connectorchild_t* cc, time_t now);
    /* Takes an entry out of its joining record. Empty: nothing. */
    void (*unmerge)(connectorchild_t* cc, QE* qe);
    /* Empties the connector's joining table into out. Empty: nothing is
     * held, out stays as it is. */
    void (*takeheld)(connector_t* connector, pbuf_t* out);
} connector_joining_t;

/* The installed joining; a record with every member empty when there is
 * none (never NULL). */
const connector_joining_t* connector_joining(void);

/* The queue key of an entry on a connector: XUSERNAME for an unbound
 * entry of an incoming connector, else " ". Written into key. */
void connector_queuekey(const connector_t* connector, const QE* qe, vbuf_t* key);
/* The list of that key, created when create is set; NULL when unknown.
 * Takes queuelock. */
list_t* connector_getqueue_for(connector_t* connector, const vbuf_t* key, int create);
/* The list an entry waits in on the connector (by connector_queuekey),
 * created when create is set; NULL when unknown. Takes queuelock. */
list_t* connector_getqueue_of(connector_t* connector, const QE* qe, int create);

/* Insertion. */
/* connector_add_to_user with PERSISTFILES as save flag and new flag 0;
 * 0 and nothing done for a NULL entry. */
int connector_addqe(connector_t* connector, QE* qe);
/* Puts an entry on the connector (in-memory, or the store in store
 * mode), waking the instances; 0, or non-zero when saving failed (the
 * entry is then freed). */
int connector_add_to_user(connector_t* connector, QE* qe, int save, int isnew);
/* on 1: the entries the calling thread queues wake their senders only at
 * connector_flush_wakes, once per queue however many it queued (a reader
 * answering a pass of requests, a receipt worker); the thread flushes
 * before it waits for anything but its own next request. on 0: flushes
 * and ends the deferral. */
void connector_defer_wakes(int on);
/* Wakes the senders of the entries queued since the last flush: one
 * instance per connector and user, as each entry would have. */
void connector_flush_wakes(void);
/* Takes the wake-ups every thread deferred for the connector out of their
 * lists; waits for a flush that names it. connector_free calls it before
 * the record goes. */
void connector_forget_wakes(connector_t* connector);
/* Inserts into cc's connector list of the entry's key, saving first with
 * save set (buffer: work buffer or NULL); -1 when saving failed (the
 * entry is freed). */
int connector_add_to_list(connectorchild_t* cc, QE* qe, vbuf_t* buffer, int save);
/* connector_add_to_user that leaves an entry it could not list to the
 * caller, *kept 1, so that what was made for it can go first (in store
 * mode the memory copy is gone either way: *kept 0). */
int connector_add_to_user2(connector_t* connector, QE* qe, int save, int* kept);
/* Hands an entry received on cc to the queueing of the road on target
 * as chosen (the addqe slot): ADDQE_OK or its refusal; the entry is
 * consumed, id (may be NULL) receives its id. Without the road nothing
 * decides about the entry: it is given an id and waits on target as it
 * is, or with the orphans. */
int connector_addqe_chosen(connectorchild_t* cc, connector_t* target, QE* qe, int flags, qeid_t* id);

/* Selection. */
/* Whether cc may be given entries now. */
int connectorchild_can_send(connectorchild_t* cc, const int* connector_flags);
/* The next entry for cc, owned by the caller, or NULL (after a wait
 * with QE_MATCH_WAIT). now: the current time; connector_flags: the three
 * words (NULL: read them); next: in, one second after now; out, lowered
 * to the earliest hold-until seen. A report entry whose id the counter
 * on disk does not cover yet is returned once it does (its maker left
 * that wait to the sender), or, with QE_MATCH_LOCKED, with its id owed
 * by the calling thread (seqno_owe), which its writer waits for. */
QE* connector_getqeorwait(connectorchild_t* cc, int flags, domaininfo_t** domain, const struct timeval* now,
                          const int* connector_flags, struct timeval* next);
/* connector_getqeorwait for the view's instance with the view's time,
 * connector flag words and next (lowered as there). */
QE* ct_getqeorwait(connectorthread_t* ct, int flags, domaininfo_t** domain);
/* The milliseconds a selection that found nothing waits: 1000, or the
 * time until next plus one when that is less than a second away. */
int connector_waittime(const struct timeval* now, const struct timeval* next);
/* Waits on the instance's condition, whose lock the caller holds, for
 * connector_waittime (1000 ms when now or next is not given); a wake-up
 * of the instance ends it early. */
void connector_waitfornext(connectorchild_t* cc, const struct timeval* now, const struct timeval* next);
/* The next acceptable entry of one list, joined and routed to a
 * preferred connector as need be. */
QE* cc_getnextqe(connectorchild_t* cc, list_t* list, int flags, const struct timeval* now, const int* connector_flags,
                 struct timeval* next);
/* The first acceptable entry of a list in order, taken out; the store's
 * next entry when none and flags lack QE_MATCH_NOSTORE. */
QE* connector_getidleqe(connectorchild_t* cc, list_t* list, int flags, const struct timeval* now,
                        struct timeval* next);
/* Whether match's instance may take the entry now. */
int qe_oktosend(const QE* qe, qe_match_t* match);
/* Sets up a match for cc (user, IPs, window); qe_match_free releases
 * what it holds. */
void qe_match_init(qe_match_t* match, connectorchild_t* cc, int flags, const struct timeval* now);
void qe_match_free(qe_match_t* match);

/* Search and extraction. */
/* Takes out the first queued entry matching id, source and dest (and,
 * when requser is set, whose USERNAME is requser; "" for none) on any
 * connector not removed; sets match->qe and match->target. */
void connector_find_qe(qe_match_t* match);
/* Takes out the entry with that id (NULL: any) of the connector (NULL:
 * the orphan queue) that the user may take; *status receives 0 or 10. */
QE* connector_queue_extractid(connector_t* connector, const char* id, const char* username, int isadmin,
                              int* status);
/* The same on the named connector (unknown: status 5), or on the first
 * connector that has it, reported in *connector. */
QE* connector_queue_extractid_anywhere(const char* id, const char* username, int isadmin, int* status,
                                       connector_t** connector, const char* connectorname);
/* The entry with that id on cc's connector, for cc's user. */
QE* connector_getqefromid(connectorchild_t* cc, const char* id);
/* Ends the queued entry with that id, on whichever connector holds it,
 * as DELETED on that connector's stand-by instance. 1 when it was found. */
int connector_delete_qe(connectorchild_t* cc, const char* id);
/* Finishes every entry of the user (all for an admin) as DELETED; -1 for
 * a NULL connector. */
int connector_deletemessages(connector_t* connector, const char* username, int isadmin);
/* Tells joining that an entry left the queue. */
void connector_queue_delete(connectorchild_t* cc, QE* qe);
/* Frees every entry cc could take, hold times ignored. */
void connector_clear_queue(connectorchild_t* cc);

/* Emptying at shutdown. */
/* Empties one list, saving each entry first (with cc's connector, none
 * for orphans) when flush is set; a stop keeps every stored entry stored
 * (qe_free2(qe, 0)). */
void queue_clear(connectorchild_t* cc, list_t* list, int flush);
/* Empties every priority queue of the connector as queue_clear does,
 * under its queuelock; the lists are destroyed. */
void connector_queues_clear(connector_t* connector, int flush);
/* The shutdown's flush of the queues: the road's (connector_queuefile()),
 * else each connector not removed has its routing list and its queues
 * emptied with nothing saved. */
void connector_queues_flush(int flush);

/* Sizes. */
int connectorchild_queuesize(connectorchild_t* cc);
/* The sum of the connector's lists; with plus_store the store's count as
 * of the last recount. Takes no lock and never asks the store. */
int connector_queuesize(connector_t* connector, time_t now, int plus_store);
/* The sum over every connector not removed, with the entries waiting
 * for a routing worker, the orphans and the entries on their way between
 * queues. */
int connectors_totalqueuesize(time_t now);
/* The total of every queue as of the last recount, with what was
 * accepted since: what MAXTOTALQUEUESIZE is checked against. */
int connectors_totalqueuesize_cached(time_t now);
/* Counts one entry accepted into the queues (or the orphans): it counts
 * in the cached total until a recount finds it where it waits, so a
 * second's acceptances cannot pass the bound between two recounts. */
void connector_queue_accepted(void);
/* Adds delta to the entries on their way from one queue to another (a
 * reroute, an operator's move): out of every list, yet held, they count
 * in the total until they are queued again. */
void connector_queue_moving(int delta);
/* Asks the store for the count of every connector and counts the total
 * again; the main loop runs it once a second, so that the store (a remote
 * service with some back ends) is never asked on the message path. */
void connector_queuesize_recount(void);
/* Counts the total now (at start-up, once the queues are loaded). */
void connector_totalqueuesize_init(void);

/* Walks every connector not removed: with its queuelock held, func for
 * each list, its routing worker's list (unrouted) last. */
void connector_foreach_queue(void (*func)(connector_t* connector, list_t* list, void* arg), void* arg);

ZEK_END_DECLS

#endif
