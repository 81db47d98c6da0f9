/* The message-id sequence: every accepted message gets an id from here.
 *
 * An id is a 64-bit number, node id x 10^15 + a counter below 10^15, so
 * the servers (nodes) of one installation never hand out the same id;
 * its text is the decimal number, or with the UUID setting a random UUID.
 *
 * The counter survives restarts and crashes: the sequence reserves a
 * window of IDWINDOW ids and writes the window's end to the counter file
 * "seqno2" in the spool directory (flushed to disk) before it hands out
 * any id of the window, so the first id after a restart is above every id
 * handed out before. Older installations kept the counter in LevelDB, in
 * a Tokyo Cabinet file or in plain "seqno" files; those are read when the
 * counter file gives nothing.
 *
 * A thread that answers several requests at once (a reader handing over
 * the answers of one pass) may defer its waits: its ids are drawn at once
 * and it waits once, before any of them leaves the process. Such ids may
 * reach the stores before the counter covers them; at start the counter
 * is raised above every id the queue store holds (seqno_raise), and an
 * entry leaves that store only once its id is covered (seqno_covered).
 * Bytes handed to another thread for writing carry the ids their thread
 * owes (seqno_owed), and the writing thread waits for them, so nobody
 * waits for the counter while holding a lock of its caller.
 * A thread whose answers quote none of the ids it drew (a receipt
 * worker: its report entries go to other sessions) leaves them
 * (seqno_leave_deferred) to whoever takes those entries to send them.
 *
 * A thread that knows how many ids its work in hand needs may reserve
 * them before starting it (seqno_reserve): every window stored meanwhile,
 * by whichever thread, covers them, so its wait at the end is mostly
 * over before it begins.
 *
 * Conventions of this module:
 * - qe_seqno_init runs once at start-up on the main thread and
 *   qe_seqno_shutdown once at the end; in between any thread may draw ids.
 * - One lock (seqnolock) serialises the counter and every write of it.
 */
#ifndef ZEK_STORE_SEQNO_H
#define ZEK_STORE_SEQNO_H

#include <stdint.h>

#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "store/backend.h"

ZEK_BEGIN_DECLS

#define SEQNO_NODE_FACTOR 1000000000000000LL /* 10^15 */
#define SEQNO_MAX_NODEID 8999
/* Room for an id text: a decimal id or a 36-character UUID, and a NUL. */
#define SEQNO_TEXT_SIZE 40
/* The schema from which the database can hold UUID texts. */
#define SEQNO_UUID_SCHEMA 46

/* The value at which the counter restarts (the --seqno option); -1: no
 * restart. Set on the main thread before qe_seqno_init. */
extern int64_t seqno_start;

/* Failures of qe_seqno_init. */
#define SEQNO_INIT_STORE_FAILED -1 /* the Tokyo Cabinet store exists and cannot be opened */
#define SEQNO_INIT_DAMAGED -2      /* the counter file exists and cannot be read as a number */
#define SEQNO_INIT_BAD_WINDOW -3   /* IDWINDOW would carry a window end past the largest 64-bit number */

/* Opens the stores of the counter and restores it (restart value
 * seqno_start when not -1). backend: the choice of BACKEND_SEQNO. 0, or
 * one of the failures above. A counter file that is missing or empty
 * (created, no id handed out yet) gives nothing and the older stores are
 * read; one that exists but cannot be read (an error, or text that is no
 * decimal number) is a failure unless a restart value replaces it, since
 * ids taken from the older stores could repeat ids already handed out. */
int qe_seqno_init(dynconf3_t* conf, backend_t backend);
/* Turns UUID texts on when the configuration asked for them and the
 * database schema (-1: unknown) can hold them; logs a warning otherwise. */
void qe_seqno_apply_uuid(int schema);
/* 1 when ids are UUID texts, which do not grow with time. */
int qe_seqno_uses_uuid(void);
/* Hands out the next id: its number in *number, its text (decimal or
 * UUID) in text, which has room for SEQNO_TEXT_SIZE bytes. 0. */
int xgetseqno(int64_t* number, char* text);
/* The next id number; returned once the window on disk covers it, unless
 * the calling thread defers its waits (seqno_defer). */
int64_t getseqno2(void);
/* The next id number, whether or not the window on disk covers it yet. */
int64_t seqno_draw(void);
/* Returns once the window on disk covers id, storing a new window when
 * no other thread is storing one. Cheap when it is covered already. */
void seqno_await(int64_t id);
/* 1 when the window on disk covers id; never waits. */
int seqno_covered(int64_t id);
/* The calling thread takes over the wait for an id drawn elsewhere: it is
 * waited for with the thread's deferred ids. */
void seqno_owe(int64_t id);
/* The highest id the calling thread drew while deferring, or took over,
 * and has not waited for since; 0 when none. Whoever writes bytes handed
 * over by the thread waits for it in its place. */
int64_t seqno_owed(void);
/* The calling thread stops owing the ids it drew while deferring, without
 * waiting for them: for a thread whose own bytes quote none of them, all
 * of them being ids of entries it queued, whose takers wait for them
 * before sending (connector_getqeorwait). */
void seqno_leave_deferred(void);
/* on 1: the calling thread's ids (getseqno2, xgetseqno) no longer wait
 * for the window on disk; the thread calls seqno_await_deferred before
 * any of them leaves the process. on 0: waits for those drawn and ends
 * the deferral. */
void seqno_defer(int on);
/* Returns once the window on disk covers every id the calling thread
 * drew while deferring. */
void seqno_await_deferred(void);
/* The calling thread takes the next n ids for itself in one step, without
 * waiting: its next n ids (getseqno2, xgetseqno) come from them, in order,
 * and wait or defer as any other. A window stored by any thread from now
 * on covers them all, so a thread that reserves the ids of the work in
 * hand before doing it mostly finds them on disk when it waits. Ids it
 * reserved earlier and did not use are left out (never handed out); n 0
 * only leaves them out. */
void seqno_reserve(int n);
/* An id of this node found in a store: the counter continues above it,
 * so an id drawn before a crash and stored before its window was on disk
 * is never handed out again. Ids of other nodes are left alone. */
void seqno_raise(int64_t id);
/* The windows stored since start-up (rounds of one counter write and
 * flush, each serving every id that waited for it) in *rounds, and the
 * nanoseconds those rounds took in *busy_ns: what a round costs against
 * the disk's flush on its own, and how long the counter sat idle between
 * rounds while ids waited. */
void seqno_round_stats(int64_t* rounds, int64_t* busy_ns);
/* Called by the thread that stores a window, before it writes it; NULL:
 * nothing. For tests that hold a round open while other ids wait. */
void seqno_set_round_hook(void (*hook)(void));
/* Writes the last id handed out to the old stores still open and closes
 * everything; the counter file keeps the window's end. */
void qe_seqno_shutdown(void);

/* NODEID of a configuration; above 8999 is logged and counts as 0. */
int qe_seqno_get_nodeid(dynconf3_t* conf);
int get_nodeid(dynconf3_t* conf);
/* The node part of an id. */
int seqno_nodeno(int64_t id);
/* The first id of a node: node x 10^15. */
int64_t seqno_nodemask(int node);
/* The id after current on this server's node, the counter wrapping
 * within 10^15. */
int64_t seqno_get_next(int64_t current);

ZEK_END_DECLS

#endif
