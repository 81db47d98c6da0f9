/* Mail domains and the DNS resolver: one record per mail domain and port
 * with its MX hosts and their addresses, its limits on sessions and mails,
 * and the time until which it is held back after failures. Outgoing mail
 * connectors look up an address here, count their sessions and mails, and
 * report addresses that failed.
 *
 * Conventions of this module:
 * - Look-ups that need the resolver run on DNS worker threads (started
 *   through the thread registry); a connector instance queues a request
 *   and waits for it with a time-out and a stop test, and never blocks in
 *   the resolver itself. Valid cached addresses are answered at once.
 * - Addresses are cached with their DNS time-to-live (MX hosts at most an
 *   hour) and handed out round robin; they carry no port.
 * - Domains named in DOMAIN sections are configured records with their own
 *   limits and are never purged; all others take the defaults of the "*"
 *   section. This module reads no configuration itself: the layer that
 *   owns the configuration passes the DOMAIN sections and DNSTHREADS to
 *   dns_setup.
 * - Lock order: the domain list lock, then a record's lock. Every field of
 *   a record is changed under its lock.
 * - Functions accept NULL records and then do nothing.
 */
#ifndef ZEK_BASE_DNS_H
#define ZEK_BASE_DNS_H

#include <limits.h>
#include <time.h>

#include "base/error_filter.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/tcp.h"
#include "base/threadtype.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"

ZEK_BEGIN_DECLS

/* flags of a domain record: configured by a DOMAIN section. */
#define DOMAININFO_CONFIGURED 0x01

/* The list is purged down to this many records. */
#define DNS_MAXDOMAINS 1000

/* The resolver answer buffer: the largest DNS message. */
#define DNS_ANSWER_SIZE 65535

/* dns_lookup's result when the stop test asked to give up. */
#define DNS_LOOKUP_STOPPED 13

/* One address of a mail host. */
typedef struct dnsaddr_t {
    time_t vp; /* valid until */
    zek_ipaddr_t addr;
} dnsaddr_t;

/* One mail host of a domain. */
typedef struct mxrecord_t {
    char* hostname;     /* owned */
    int prio;           /* the MX preference */
    time_t vp;          /* valid until */
    int current;        /* round-robin index into addresses */
    pbuf_t* addresses;  /* dnsaddr_t, owned */
} mxrecord_t;

/* One mail domain and port. */
typedef struct domaininfo_t {
    char* domainname;              /* owned */
    mutex_t* lock;                 /* guards every field below */
    pbuf_t* records;               /* mxrecord_t, owned, lowest preference
                                      first */
    int flags;                     /* DOMAININFO_CONFIGURED */
    int mailsthissession;
    int mailspersession;           /* 0 or less: no limit */
    int mailsperminute;            /* 0 or less: no limit */
    int maxsessions;
    int sessions;                  /* sessions open to the domain */
    int retrytime;                 /* seconds held back after a failure */
    int entries;                   /* queue entries referring to it */
    time_t lookup;                 /* last request (orders the list) */
    time_t holduntil;              /* no mail before this time */
    error_filter_t* minute_filter; /* owned; when mailsperminute > 0 */
    vbuf_t port;                   /* decimal text */
    /* Kept by this module: */
    int listed_sessions;           /* sessions when last put in the list,
                                      so the list's order never changes
                                      under it */
    int requests;                  /* look-up requests not yet freed */
} domaininfo_t;

/* A queued look-up. */
typedef struct dnsrequest_t {
    domaininfo_t* domaininfo;
    zekcond_t* response;   /* the caller waits on it */
    int rc;                /* -1 until answered */
    zek_ipaddr_t addr;     /* the answer */
    /* Kept by this module, under the condition's lock: */
    int answered;          /* rc and addr are final */
    int abandoned;         /* the caller left; the worker frees it */
} dnsrequest_t;

/* One DNS worker. */
typedef struct dnsthread_t {
    int instance; /* from 1 */
    thread_state_t state; /* ZEKTHREADSTATE_IDLE while running, with
                             ZEKTHREADSTATE_STOP when asked to stop,
                             ZEKTHREADSTATE_DEAD when finished */
    mutex_t* lock;
    /* Kept by this module: the request queue and the domain list the
     * worker was started on. It never reads the module's own pointers,
     * which shutdown resets while a worker it gave up on still runs. */
    list_t* queue;
    list_t* domains;
} dnsthread_t;

/* A DOMAIN section; DNSCONF_UNSET values take the defaults. */
#define DNSCONF_UNSET INT_MIN
typedef struct dnsdomainconf_t {
    const char* name;    /* the section name; "*" for the defaults */
    int sessions;        /* SESSIONS */
    int mailspersession; /* MAILSPERSESSION */
    int mailsperminute;  /* MAILSPERMINUTE */
    int retrytime;       /* RETRYTIME, seconds */
    int port;            /* PORT */
} dnsdomainconf_t;

/* What dns_setup reads of the configuration. */
typedef struct dnsconf_t {
    int threads;                    /* DNSTHREADS; 0 or less counts as 1 */
    dnsdomainconf_t defaults;       /* the "*" section; unset values are
                                       1, 0, 0, 300 and 25 */
    const dnsdomainconf_t* domains; /* the other DOMAIN sections */
    int ndomains;
} dnsconf_t;

/* Set-up and shutdown. */

/* Creates the domain list with a configured record for every domain of
 * conf, and starts conf->threads workers; nothing when already set up.
 * The layer that applies the configuration calls it once at start-up,
 * after the configuration is applied. */
void dns_setup(const dnsconf_t* conf);
/* Stops the workers and answers every request still queued with -1. A
 * worker that does not report dead within the wait (it may be inside the
 * resolver) keeps its record and the queue, so it never touches freed
 * memory. */
void dns_shutdown(void);
/* Frees the domain list with all records; kept when a worker did not
 * stop. */
void dns_destroy(void);

/* Records. */

/* The record of domainname and port (an empty port matches any and
 * creates the record with the default port), created on first use and
 * returned locked; NULL for an invalid host name. */
domaininfo_t* dns_getlockeddomain(const char* domainname, const vbuf_t* port);
void dns_domainlock(const domaininfo_t* domaininfo);
void dns_domainunlock(const domaininfo_t* domaininfo);
/* A queue entry refers to the record; the caller holds its lock. */
void dns_usedomain(domaininfo_t* domaininfo);
/* The queue entry is freed. */
void dns_releasedomain(domaininfo_t* domaininfo);
/* Ends one session. */
void dns_domainrelease(domaininfo_t* domaininfo);
/* 1 when the domain may take one more mail now; lock nonzero takes the
 * record's lock, else the caller holds it. */
int dns_throttleok(domaininfo_t* domaininfo, int lock);
void dns_mailsent(domaininfo_t* domaininfo, time_t now);
/* Holds the domain back for its retry time. */
void dns_pause(domaininfo_t* domaininfo);
/* Removes an address a connection failed to; -1 when no host is left
 * (the domain is then held back), else 0; -1 for NULL. */
int dns_failedaddr(domaininfo_t* domaininfo, zek_ipaddr_t* addr);

/* An address to connect to in addr: 0; -1 when none was found within
 * timeout one-second waits or at shutdown; DNS_LOOKUP_STOPPED when
 * stopfunc(obj) answered nonzero. addr is cleared unless 0. */
int dns_lookup(domaininfo_t* domaininfo, zek_ipaddr_t* addr, int timeout, zek_func_stop_t stopfunc, void* obj);

/* Drops the least recently requested unused records while the list holds
 * more than DNS_MAXDOMAINS. Run by the workers. */
void dns_purgedomains(void);
/* 1 when name is a host name a record may be made for. */
int validhostname(const char* name);

/* Resolver seam: the query the workers run, with res_nsearch's contract,
 * on each worker's own resolver state (TCP, kept open). NULL restores
 * res_nsearch. Tests point the state at a name server of their own. */
struct __res_state;
typedef int (*dns_query_func_t)(struct __res_state* state, const char* name, int qclass, int type,
                                unsigned char* answer, int anslen);
void dns_set_query_func(dns_query_func_t func);

ZEK_END_DECLS

#endif
