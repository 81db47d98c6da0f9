/* The OIS handlers: every received frame answered or handed on, by the
 * rows of the driver's table of operations. They use the builders
 * (oisbuild.h) and the output (oispush.h); the session (oissession.h)
 * reads the frames they get.
 *
 * - A session hands the gateway messages (SUBMITSM, DELIVERSM) only when
 *   it is BOUND: after a LOGIN that was accepted, or at once on an
 *   incoming connector without users. Anything else gets RESULT 1.
 * - RESULT of an answer: 0 accepted; 1 refused login, no credit, the
 *   receive path refused the entry, a session not BOUND, or a request
 *   this driver does not serve (EXTSUBMITSM included); 2 a BEFORE_RECEIVE
 *   plug-in refused with a negative answer; 3 the queues are full, an
 *   address was refused, the user data header does not parse, or the
 *   septet count of a DELIVERSM runs past its text; any other value is a
 *   plug-in's positive answer.
 */
#ifndef ZEK_SMSC_OIS_OISHANDLE_H
#define ZEK_SMSC_OIS_OISHANDLE_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/queuetype.h"
#include "smsc/ois/ois.h"

ZEK_BEGIN_DECLS

/* Milliseconds a refused LOGIN's answer has to leave before the session
 * ends. Tests shorten it; read and written relaxed. */
extern int ois_pause_ms;

/* Answers or hands on one received record. */
void ois_process(connectorthread_t* ct, ois_op_t* op);
/* A received SUBMITSM or DELIVERSM into a new entry: OIS_RESULT_OK with
 * the entry in *qe, else the RESULT of the refusal (*qe NULL). */
int ois_handle_submit(connectorthread_t* ct, ois_op_t* op, QE** qe);

ZEK_END_DECLS

#ifdef __cplusplus

#include "smsc/smscsession.h"

/* The driver's frame reader and table of received operations. */
extern const smsc_session_t ois_session;

#endif

#endif
