/* Pending credit changes of database users, written in batches.
 *
 * A charge is queued per database profile, user and credit column as SQL
 * terms (" + 0.0001", " + 3 * 0.05"), additions and subtractions apart.
 * A flush turns the terms of each user and column into one statement: a
 * request to the profile's credit service ("/credits/update"), or, when
 * there is none or it fails, one UPDATE of the user's row. Connectors
 * with BATCH_USER_UPDATES leave the flush to the main loop (once a
 * second); the others flush at once, and so does a queue whose terms of
 * one column pass USER_OPS_FLUSH_BYTES.
 *
 * Conventions of this module:
 * - user_ops_lock guards the pending map; no statement or request runs
 *   under it.
 * - A statement that never reached the database (no handle) keeps its
 *   terms for the next flush, folded into one term per user and column.
 *   One that failed may have run: it is not repeated, and its user,
 *   column and terms are logged at ERROR so that nothing goes unseen.
 * - The last flush runs at shutdown, after the connectors stopped and
 *   before the database profiles close (user_ops_shutdown).
 * - Shared credit counters (NODEID and USE_ZEKUSER_CREDIT): the charges
 *   of the summed columns (charge_balance, creditslookup) of the global
 *   profile go to this node's row of zekuser_credits (p: additions, n:
 *   subtractions, both only growing); the node publishes its totals to
 *   its peers and writes theirs, and the balances in zekuser are re-summed
 *   from every node's rows, soon after a change and then at doubling
 *   intervals up to about an hour. Lock order: user_ops_lock, then
 *   user_info_lock; no statement runs under either, and nothing calls the
 *   node while holding them.
 */
#ifndef ZEK_ROUTING_USEROPS_H
#define ZEK_ROUTING_USEROPS_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"
#include "model/xlp.h"
#include "routing/accessrecord.h"
#include "routing/veltrum.h"

ZEK_BEGIN_DECLS

typedef struct DBH DBH;

typedef enum user_column_t {
    COL_CREDITSLOOKUP = 0,
    COL_CREDITSSEND = 1,
    COL_CREDITSSENDDEC = 2,
    COL_CHARGE_BALANCE = 3,
    COL_COUNT = 4,
} user_column_t;

/* Terms of one column that start a flush at once. */
#define USER_OPS_FLUSH_BYTES 1024

/* The pending terms of one user in one profile. */
typedef struct user_ops_t {
    vbuf_t username;
    vbuf_t adds[COL_COUNT];
    vbuf_t subs[COL_COUNT];
} user_ops_t;

/* One statement to run. */
typedef struct sql_update_t {
    dbprofile_t* dbprofile;
    int userid;
    vbuf_t username;
    const char* colname;
    vbuf_t adds;
    vbuf_t subs;
} sql_update_t;

/* The column's name in the user table. */
const char* user_column_name(user_column_t col);

/* Queues terms (either may be NULL or empty) for the user's column. */
void user_add_op(dbprofile_t* profile, accessuser_t* au, user_column_t col, const char* adds, int addlen,
                 const char* subs, int sublen);
/* Writes every pending term. With summarize (the main loop's flush) and
 * shared credit counters also writes the totals peers raised and re-sums
 * the balances that are due. */
void user_ops_flush(int summarize);
/* Runs one statement: the credit service, else the UPDATE (or, for a
 * summed column in shared mode, this node's row of zekuser_credits).
 * 0 when done, 1 when it never reached the database (kept), -1 when it
 * failed. */
int sql_update_flush(sql_update_t* op);

/* The credit service's request body of op. */
void sql_update_json(const sql_update_t* op, vbuf_t* body);
/* The statement of op; dbh (may be NULL) quotes. */
void sql_update_statement(DBH* dbh, const sql_update_t* op, vbuf_t* sql);

/* Start-up: reads NODEID and USE_ZEKUSER_CREDIT (shared mode needs both
 * and a complete zekuser_credits table, else it is off with a warning),
 * starts the node of VELTRUM_ME and contacts every VELTRUM_PEER. reload
 * marks every user of zekuser_credits for re-sum again. shutdown flushes
 * once more, stops the node and frees everything. */
int user_ops_init(dynconf3_t* conf);
void user_ops_reload(dynconf3_t* conf);
void user_ops_shutdown(void);

/* Told by the node of totals a peer raised (receive thread, node locks
 * held): only queues them for the main loop's flush. */
void user_counter_cb(veltrum_t* from, const vl_counter_value_t* value);

/* Rounds of recent spending below which what is left of a shared balance
 * is short. Another node sees this node's spending some three rounds late
 * (this node's flush, the next node round, the other node's flush): a
 * balance that could run out within that time has each change sent at
 * once, which takes the node round out of the delay. */
#define USER_SEND_NOW_ROUNDS 4
/* Whether a changed total of a shared balance goes to the peer nodes at
 * once (VL_COUNTER_SEND_NOW) rather than at the next round: 1 when the
 * balance left (over every node's totals) is used up, or is less than
 * USER_SEND_NOW_ROUNDS seconds of the spending seen over the last seconds
 * (spent over every node's totals since the last re-sum); else 0. */
int user_send_now(double left, double spent, double seconds);
/* The node's status into an XLP reply's options; its return code. */
int xlp_genveltruminfo(connectorchild_t* ct, xlp_oh_t* oh);

ZEK_END_DECLS

#endif
