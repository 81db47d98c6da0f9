/* The records of a connector's instances: the instance (connectorchild_t)
 * with its flag bits, states and bind types, the working view a thread
 * keeps of it (connectorthread_t), and the out-flags of a serve pass.
 * connector/connectorchild.h says which lock guards which member and
 * holds the operations. */
#ifndef ZEK_CONNECTOR_CCTYPE_H
#define ZEK_CONNECTOR_CCTYPE_H

#include <sys/time.h>
#include <time.h>

#include "base/error_filter.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/qstats.h"
#include "base/tcp.h"
#include "base/threadtype.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "connector/connectortype.h"
#include "connector/csmtype.h"
#include "connector/proxystate.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef struct ucp_trninfo_t ucp_trninfo_t;

/* The events an instance counts: CSM_EVENT_NONE to the last one. */
#define CC_EVENT_KINDS (CSM_EVENT_CAN_RECEIVE + 1)
/* Size of the login digest of an HTTP session (SHA-256). */
#define CC_LOGIN_DIGEST_SIZE 32

/* Instance flag bits (connectorchild_t.flags, under threadlock). */
#define CC_FLAG_ONE 0x1             /* deliver one waiting message on the peer's request */
#define CC_FLAG_ALL 0x2             /* deliver all waiting messages on the peer's request */
#define CC_FLAG_BOUNCE 0x4          /* end this session */
#define CC_FLAG_ABORT 0x8           /* abort the session's I/O */
#define CC_FLAG_KICK 0x10           /* end the session once its pending replies are written */
#define CC_FLAG_LOCKED 0x20         /* paused by a reload */
#define CC_FLAG_NEW_CONNECTION 0x40 /* connected, nothing read successfully since */
#define CC_FLAG_CLOSING 0x80        /* the state machine closes on an UNBIND request */
#define CC_FLAG_FAILED 0x100        /* a failure seen on the reader waits for the worker */
#define CC_FLAG_WAITLOCK 0x200      /* waiting for the connector's listening lock */
#define CC_FLAG_TERMINATE 0x400     /* the instance must end */
#define CC_FLAG_PAUSE_WRITER 0x800  /* the worker must pause at its next check */
#define CC_FLAG_PAUSE_READER 0x1000 /* the reader must pause at its next check */
#define CC_FLAG_WRITER_PAUSED 0x2000
#define CC_FLAG_READER_PAUSED 0x4000
#define CC_FLAG_REFUSED 0x8000      /* a refused log-in ends the session; its connection goes back to the gate */

/* connectorthread_t.flags: the thread reads, the thread may write PDUs. */
#define CT_FLAG_READER 0x1
#define CT_FLAG_WRITER 0x2
/* The session's logout went out: no second one is sent before the next
 * login. */
#define CT_FLAG_LOGGED_OUT 0x4
/* A reader that is no writer keeps the answers of one read pass and
 * hands them to the writer together (connector_flush_replies). */
#define CT_FLAG_GATHER 0x8
/* The worker lists the requests of the entries it takes in one run of
 * its loop and writes them together when the run ends. */
#define CT_FLAG_LIST_REQUESTS 0x10
/* A gathering reader read answers to the worker's requests in this pass:
 * the worker is woken once, when the pass's answers are handed over,
 * not once per answer. */
#define CT_FLAG_RESPONSE_WAKE 0x20

/* ct_update2 bits: copy the instance's state, count its arrays. */
#define CT_UPDATE_STATE 0x1
#define CT_UPDATE_COUNTS 0x2

/* connector_getstate: on hold, force-closed. */
#define CONNECTOR_STATE_HOLD 0x10
#define CONNECTOR_STATE_FORCED_CLOSE 0x1000

/* Which side may send on a session; the client side is the system on an
 * outgoing connector and the peer on an incoming one. */
typedef enum bindtype_t {
    BINDTYPE_UNBOUND = -1, /* a session not bound yet */
    BINDTYPE_INVALID = 0,
    BINDTYPE_TX = 1,
    BINDTYPE_RX = 2,
    BINDTYPE_TRX = 3,
    BINDTYPE_WIDTH = 0x7FFFFFFF /* keeps the enumeration 32 bits wide */
} bindtype_t;

/* The adaptive send window of an instance. */
typedef struct cc_windowsize_t {
    int ws;          /* current window size, 1 to 99 */
    int wsmax;       /* highest size reached */
    int delta;       /* +1 or -1: the direction of the next step */
    int nops;        /* responses counted in the current period */
    time_t start;    /* beginning of the period, 0 when none runs */
    int start_msecs;
    int mps[100];    /* measured rate per window size */
    int usage[100];  /* periods each size was used */
} cc_windowsize_t;

/* One instance of a connector. */
struct connectorchild_t {
    int authprotocols;
    int bindtype;          /* bindtype_t; -1 while not bound; under threadlock */
    int failedconnects;    /* relaxed atomic (the instance's threads and the reload) */
    connector_event_t failedevent; /* of a failure marked by the reader */
    int failedflags;
    int failedlevel;
    int failedstatus;      /* non-zero while a marked failure waits */
    int flags;             /* CC_FLAG_*, under threadlock */
    int holddelay_obsolete;
    int instance;          /* 0, 1, ...; -1 for the stand-by instance */
    int interfaceversion;
    xlp_operation_t lastcommand;
    int lasterror;
    int lastlevel;
    int maxfailedconnects;
    int maxfailedsleep;
    int nexpired;
    int nopssentsession;
    int nsentmsgs;
    thread_state_t readerthreadstate; /* under threadlock */
    int reason;
    int retryflags;
    int retrytime;
    int sessionid;         /* 1 while registered as in use */
    int status;
    thread_state_t threadstate; /* under threadlock */
    int trn;               /* under trnlock */
    int unbindreceived;    /* trn of the peer's unbind; relaxed atomic (reader writes, writer reads) */
    /* 1 from the moment the gathering reader takes a message of the peer
     * until it hands the answers of that pass to the writer: the ids a
     * report quotes are the peer's to know first (connector_await_answers).
     * Atomic; handovers counts the hand-overs that cleared it, under the
     * mutex of cond. */
    int answers_owed;
    unsigned handovers;
    time_t holduntil;
    time_t lastop;         /* relaxed atomic (every thread of the instance) */
    time_t lastpollreceive;
    time_t maxfailedtime;  /* relaxed atomic (set on failures, read by the threads) */
    time_t reader_alive_at; /* under threadlock */
    accessuser_t* au;      /* the session's user, not owned; under userlock */
    char* remoteip;        /* owned; under userlock */
    char* systemid;        /* owned; under userlock */
    char* username;        /* owned; under userlock */
    /* A digest of username (0: none), written under userlock and read as a
     * relaxed atomic: a wake-up for one user passes the other sessions by
     * without their locks. */
    uint64_t userkey;
    connectorinfo_t* info; /* owned */
    connector_t* connector;
    domaininfo_t* domaininfo;
    zek_ipaddr_t inaddr;
    zek_ipaddr_t remoteaddr;
    error_filter_t* error_limit; /* owned */
    IoData* FD;            /* owned */
    pbuf_t* opssent;       /* under opssent_lock */
    mutex_t* opssent_lock;
    mutex_t* pending_messages_lock;
    mutex_t* pending_replies_lock;
    mutex_t* queuelock;
    mutex_t* readerlock;
    mutex_t* refreshlock;
    mutex_t* threadlock;
    mutex_t* trnlock;
    mutex_t* userlock;
    zekthread_t* readerthread; /* under readerlock */
    /* A reader thread was created and has not yet set readerthread, so a
     * close must wait for it rather than take the instance for readerless.
     * Under readerlock. */
    int reader_starting;
    pbuf_t* pending_messages;  /* under pending_messages_lock */
    pbuf_t* pending_replies;   /* under pending_replies_lock */
    proxyinfo_t* proxyinfo;    /* owned */
    proxy_state_t proxy_state; /* under threadlock */
    QE* failedqe;
    QE* qe;                    /* under queuelock */
    qstats_t* qstats;          /* owned */
    ucp_trninfo_t* trndata;    /* owned by the UCP driver */
    void* driverinfo;
    void* plugininfo;
    void (*plugininfo_free)(void* plugininfo); /* set with plugininfo by the layer that made it */
    void* transportinfo;
    /* What a loadable-driver worker runs on from its driver's start to its
     * end, taken together under the connector's flaglock (which a reload
     * swaps them under) so that a reload never frees them under it: one
     * use of the table it calls, of its library (NULL for a script) and
     * of its script record (NULL for a library). The worker's own. */
    const protodriver_t* driver;
    void* driverlibrary;
    void* driverconfig;
    cc_windowsize_t* wsinfo;   /* owned; under threadlock */
    char* nameno;              /* in namenobuf */
    struct timeval holddelay;
    zekcond_t* cond;           /* owned; the worker's wait, shared with csm */
    csm_t* csm;                /* owned; NULL without a state machine */
    char* remoteport;          /* owned; under userlock */
    vbuf_t namenobuf;
    /* The session's count record in the connector's session table while
     * this session is counted there; under the connector's sessions_lock. */
    void* sessioncount;
    /* How often each event was posted to the instance; relaxed atomic. */
    int events_posted[CC_EVENT_KINDS];
    /* Set while the sender waits for entries alone: its window had room
     * and nothing was listed to write. An answer to a request then gives
     * it nothing to do, and does not wake it. Release store, acquire
     * load. */
    int waits_for_entries;
    /* 1 while the instance's routing worker runs (a connector whose
     * plug-ins are asked before routing); exchanged atomically. */
    int routeworker;
    /* A digest of the credentials the last full login of an HTTP session
     * verified, so that a kept-alive client repeating them is not asked
     * to log in again; the password itself is never kept. Under userlock. */
    int login_digest_set;
    unsigned char login_digest[CC_LOGIN_DIGEST_SIZE];
    /* The client address whose place at the connector's gate this session
     * holds until it closes (owned; NULL: none). Under userlock. */
    char* gateip;
    /* 1 when the gate wrote the protocol's greeting to the session's
     * client already. Set when the session starts, read by its server. */
    int greeted;
    /* What the gate said within the frame it handed over (its prompts),
     * so that the server does not say it again; empty when nothing. Set
     * when the session starts, read and emptied by its server. */
    char gatesaid[256];
    /* When the instance took its incoming session: the log-in time-out
     * runs from here, whatever the client sends meanwhile. Relaxed
     * atomic. */
    time_t accepted_at;
};

/* The working view of an instance, one per thread. */
struct connectorthread_t {
    bindtype_t bindtype;
    int flags;                 /* CT_FLAG_*; both at creation */
    int cc_flags;
    thread_state_t state;
    thread_state_t reader_state;
    int proxy_state;
    int opssent;
    int opsmaxoutstanding;
    int opsmaxpending;
    int pending_messages;
    int pending_replies;
    int connector_flags[3];
    time_t last_expire_check;
    struct timeval now;
    struct timeval next;       /* now plus one second */
    connectorchild_t* cc;
    void* protoinfo;
    void (*protoinfo_free)(void* protoinfo);
    vbuf_t username;           /* incoming connectors only */
    time_t unbind_deadline;    /* reader: until when, after the peer's unbind, answers to
                                  requests still out are read; 0 before an unbind */
    pbuf_t* gathered;          /* CT_FLAG_GATHER: answers of this pass not yet handed over */
};

/* The out-flags of one pass of an instance's serve loop. */
typedef struct dobreak_t {
    int dobreak;    /* leave the loop */
    int docontinue; /* start the next pass at once */
} dobreak_t;

ZEK_END_DECLS

#endif
