/* Connector instances: the session slots through which a connector works,
 * their states, bind types and flag bits, the per-thread working view of
 * an instance, the slot array of a connector's instances, the counting of
 * instances in use, and the access to a connector's own flag words.
 *
 * Conventions of this module:
 * - An instance is named in log lines by `nameno`: "(" connector name ","
 *   instance number ")", "<unknown>" standing for a missing connector.
 * - The instance's locks and what each guards: `threadlock` its flags,
 *   states, bind type and reader liveness (held only for short reads and
 *   writes, never across a call that takes another lock); `readerlock`
 *   the reader thread record; `queuelock` the current entry; `userlock`
 *   the session's user and peer texts; `trnlock` the transaction number;
 *   `opssent_lock`, `pending_messages_lock` and `pending_replies_lock`
 *   their arrays; `refreshlock` is held by a reload while the instance is
 *   paused. The connector's `childlock` may be held while an instance's
 *   `threadlock` is taken, never the reverse; its `registerlock` and
 *   `flaglock` are leaves.
 * - Side effects of flag changes (aborting the descriptor, posting to the
 *   state machine) happen after `threadlock` is released.
 * - Instances are never destroyed while the server runs: an ended one
 *   moves to the connector's `deathrow`, so a pointer a thread holds stays
 *   valid.
 * - A working view (connectorthread_t) belongs to one thread and is
 *   refreshed at the top of every loop pass; decisions that must be exact
 *   read the instance under its lock instead.
 * - What the layers above provide (the state machine's wake-up, redirect
 *   routing, user checks) is reached through connector_hooks_t.
 */
#ifndef ZEK_CONNECTOR_CONNECTORCHILD_H
#define ZEK_CONNECTOR_CONNECTORCHILD_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/threadtype.h"
#include "base/zekdefs.h"
#include "connector/cctype.h"
#include "connector/connectorlog.h"
#include "connector/connectorregistry.h"
#include "connector/connectortype.h"
#include "connector/csmtype.h"
#include "connector/proxystate.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

/* The lock of the concatenation reference counter; made by
 * connector_init. */
extern mutex_t* refno_lock;

/* The settings of the instance threads (connectorthreads and the reader
 * and writer steps they run) that tests shorten. */
typedef struct connectorthreads_tunables_t {
    int poll_ms;             /* base poll time-out of an incoming instance (1000) */
    int poll_stagger_ms;     /* added per instance number (10) */
    int start_sleep_ms;      /* outgoing worker's pause after start-up (1000) */
    int idle_sleep_ms;       /* force-closed listener, out of descriptors (1000) */
    int reader_deadline_ms;  /* deadline of one reader read (1000) */
    int reader_pause_ms;     /* reader waits for replies to be written (100) */
    int route_wait_ms;       /* routing thread's wait for work (100) */
    int reader_stop_ms;      /* wait for a reader asked to stop (5000) */
    int max_pending_replies; /* replies waiting before the reader holds (256) */
} connectorthreads_tunables_t;
extern connectorthreads_tunables_t connectorthreads_tunables;

/* Instance records. */
/* A record numbered instance of connector (NULL allowed): descriptor,
 * arrays, the nine locks, proxy record, counters, condition, bind type
 * -1, the connector's first transaction number and error filter, and
 * reader state DEAD. */
connectorchild_t* connectorchild_create(connector_t* connector, int instance);
/* Releases the record and all it owns; NULL is ignored. */
void connectorchild_destroy(connectorchild_t* cc);
/* Lets the instance's URL-handler state go through the function it came
 * with (only forgotten without one). */
void connectorchild_release_plugininfo(connectorchild_t* cc);
/* A new instance in the first empty slot of `children`, state IDLE
 * without notification; counts current_instances. NULL when the
 * connector has no instance list. */
connectorchild_t* connector_createchild(connector_t* connector);
connectorinfo_t* connectorchild_getinfo(connectorchild_t* cc);
connectorchild_t* connector_getdummychild(connector_t* connector);
/* The instance in slot n; NULL for an empty slot. */
connectorchild_t* connector_getchild(connector_t* connector, int n);
/* A new array (not owning) of the instances, empty slots removed. */
pbuf_t* connector_get_children(connector_t* connector);

/* The instance list of a connector. */
/* Makes `children`, `deathrow` and `childlock` when missing. */
void connector_children_create(connector_t* connector);
/* An ended instance leaves its slot (trailing empty slots dropped),
 * current_instances becomes the length of `children` and the record goes
 * to `deathrow`. */
void connector_removechild(connectorchild_t* cc);
/* At the final release: destroys every instance of `children` and
 * `deathrow` and the lists' lock. */
void connector_children_free(connector_t* connector);

/* Waking. */
/* Posts event to the instance's state machine; an instance without one
 * has its condition signalled. */
void cc_wakeup(connectorchild_t* cc, csm_event_t event);
/* How often event was posted to the instance, by a wake-up or a flag
 * change, since it was made. */
int cc_events_posted(connectorchild_t* cc, csm_event_t event);
void connector_wakeup(connector_t* connector, csm_event_t event);

/* State, bind type and flags (each read under threadlock). */
thread_state_t cc_getstate(connectorchild_t* cc);
/* The driver table the instance calls: the one its worker holds a use
 * of, else its connector's. For the instance's own threads. */
const protodriver_t* cc_driver(const connectorchild_t* cc);
thread_state_t cc_getreaderstate(connectorchild_t* cc);
int cc_getbindtype(connectorchild_t* cc);
int cc_getflags(connectorchild_t* cc);
void cc_setbindtype(connectorchild_t* cc, int type);
/* Stores the state; *notify (when given) becomes 1 on a change. NULL to
 * IDLE is no change; IDLE, ERROR and DEAD clear CC_FLAG_BOUNCE. */
void cc_setstate2(connectorchild_t* cc, thread_state_t state, int* notify);
/* cc_setstate2, raising the connector's state-change notifications on a
 * change. */
void cc_setstate(connectorchild_t* cc, thread_state_t state);
/* A login accepted: the state BOUND and, when type is a bind type, that
 * type, in one step, so that no thread ever sees the session bound with
 * the type of an earlier one (a transmitter given a report). Raises the
 * notifications of cc_setstate. */
void cc_setbound(connectorchild_t* cc, int type);
void cc_setreaderstate(connectorchild_t* cc, thread_state_t state);
/* 1 for BOUND or CONNECTED. */
int connector_state_bound_or_connected(thread_state_t state);
int connector_isconnected(connectorchild_t* cc);
int cc_isidle(connectorchild_t* cc);
/* A connected instance becomes IDLE (0); otherwise 1, nothing changed. */
int cc_setidle(connectorchild_t* cc);
/* 1 when the view's state is IDLE or ERROR. */
int ct_should_connect(const connectorthread_t* ct);
void cc_clear_error(connectorchild_t* cc);
/* ORs bits in; ABORT aborts the descriptor, TERMINATE posts TERMINATE,
 * else BOUNCE or KICK post UNBIND. */
void cc_setflags(connectorchild_t* cc, int bits);
/* Clears bits; returns the flags before. */
int cc_clearflags(connectorchild_t* cc, int bits);
/* Sets CC_FLAG_BOUNCE; 0 for NULL, else 1. */
int cc_bounce(connectorchild_t* cc);
/* 1 when the instance has ABORT, LOCKED or TERMINATE, or its connector
 * was removed from the configuration. */
int connector_shouldterminate(connectorchild_t* cc);
int ct_is_terminating(const connectorthread_t* ct);

/* Failures seen on a reader thread, handled by the worker. */
void connector_mark_fail(connectorchild_t* cc, QE* qe, int level, connector_event_t event, int status);
/* Non-zero once for a marked failure: clears CC_FLAG_FAILED. */
int ct_isfailed(connectorthread_t* ct);

/* Instances in use. */
void cc_register_instance(connectorchild_t* cc);
/* 1 when the instance was registered. */
int cc_unregister_instance(connectorchild_t* cc);
void connector_registerinstance(connector_t* connector);
void connector_unregisterinstance(connector_t* connector);
/* Either pointer may be NULL. */
void connector_instances_inuse(connector_t* connector, int* inuse, int* maxinuse);

/* 1 when the instance's pending requests and outstanding operations
 * leave room in its send window for another entry. */
int cc_window_has_room(connectorchild_t* cc);

/* Working views (released by connectorsend's connectorthread_free,
 * which first hands over what a gathering reader kept). */
connectorthread_t* connectorthread_create(connectorchild_t* cc);
/* Times always; CT_UPDATE_STATE copies the instance's state, flags and
 * window and the connector's flags and user name; CT_UPDATE_COUNTS
 * counts the instance's arrays. */
void ct_update2(connectorthread_t* ct, int bits);
void ct_update(connectorthread_t* ct);

/* The configured number of instances, under flaglock: a reload changes it
 * while the instances run. 0 for NULL. */
int connector_getinstances(connector_t* connector);
/* The summary of the instance states for status output. */
int connector_getstate(connector_t* connector);

/* A proxy entry naming the instance's connector and number. */
proxyentryinfo_t* proxyentryinfo_create(connectorchild_t* cc);

/* Proxy state and partner. */
/* The proxy record's flags (0 without record). */
int cc_getproxyflags(connectorchild_t* cc);
/* The instance's proxy_state under threadlock; 0 for NULL. */
int cc_getproxystate(connectorchild_t* cc);
/* Forgets every partner: proxy state FREE, no current partner. */
void connector_clearmyproxy(connectorchild_t* cc);
/* The instance of the first proxy partner, or NULL. */
connectorchild_t* connector_getmyproxycc(connectorchild_t* cc);

/* Other services of the connector list. */
/* Once, by main. */
void connector_init(void);
const char* connector_name(const connector_t* connector);
/* strcmp of the names of two connector_t*. */
int connector_order_by_name(const void* a, const void* b);
/* Checks the users of every connector not removed; 0. */
int connector_verifyall(void);

ZEK_END_DECLS

#endif
