/* The XLP server: one client session of an incoming connector whose
 * PROTOCOL is XLP, run on the worker of the instance that accepted the
 * connection. It reads request frames (model/xlpcodec.h), checks the
 * session's login and permissions, runs each operation and answers with
 * one reply frame numbered request + 100.
 *
 * Conventions of this module:
 * - Operations of one session are strictly sequential: each request gets
 *   its reply before the next is read.
 * - A reply carries its result as RETCODE (40), except the tables of
 *   GETCONNECTORINFO (6) and GETDBINFO (31) when they succeed and every
 *   reply of GETPLUGININFO (36) and GETGROUPINFO (37), whose table is the
 *   whole reply. Results are the XLP return codes of
 *   extension/xlp/xlpsubmit.h, and 3 invalid login or password, 6
 *   operation not supported or not valid now.
 * - On a connector with USERS or USERDB every operation but LOGON and the
 *   unrecognised ones needs a logged-in session (10 otherwise, the
 *   session kept); without users the operations that name no user's
 *   messages are open to any client.
 * - Everything a client sends is bounded by the codec's frame limits; a
 *   malformed frame ends its session only.
 * - The session owns nothing beyond its buffers: the connection, the
 *   instance and its bound user are the connector framework's.
 */
#ifndef ZEK_EXTENSION_XLP_XLPSERVER_H
#define ZEK_EXTENSION_XLP_XLPSERVER_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "connector/connectorgate.h"
#include "extension/xlp/xlpframe.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The system type a successful LOGON reports: "ZEK", the release, a
 * point and the build tag. */
#define XLP_SYSTEMTYPE_PREFIX "ZEK"

/* The settings of this module that tests shorten, in tenths of a second. */
typedef struct xlpserver_tunables_t {
    int first_byte_wait; /* how long a pass waits for a request to begin (10) */
    int frame_deadline;  /* how long a begun request may take to arrive whole (300) */
    int batch_byte_wait; /* how long a batch waits for each next byte (300) */
} xlpserver_tunables_t;
extern xlpserver_tunables_t xlpserver_tunables;

/* The session loop; returns when the session ends (failed LOGON,
 * LOGOFF, a closed connection or malformed frame, or the framework asks
 * the instance to stop, times it out or closes it). The caller closes
 * the connection. */
void xlp_server(connectorthread_t* ct);

/* A client's first frame at the listener's gate (connector/connectorgate.h):
 * STX ... ETX; a login frame is a few short options. */
extern const gate_row_t xlp_gate_row;
/* Before LOGON on a connector with users, the gate's answer to a whole
 * frame at the start of bytes (gate_row_t.check): its refusal,
 * as the session would answer it; a frame that is no request closes the
 * connection. LOGON and BEGINBATCH go to an instance (0). */
int xlp_before_logon(connector_t* connector, const char* bytes, int len, vbuf_t* answer);
/* One request from the instance's connection into oh: its operation
 * number; -1 when none began within first_byte_wait; -2 when the
 * connection closed, the data is no frame, or a begun frame did not
 * complete within frame_deadline (the session must end). */
int xlp_read_operation2(connectorchild_t* cc, xlp_oh_t* oh);
/* LOGON: checks the user of request and answers; 1 when the session
 * must end (the login failed). description (may be NULL) gains the user
 * when profiling is on. */
int xlp_handle_login(connectorchild_t* cc, const char* username, vbuf_t* description, const xlp_oh_t* request);
/* SENDMESSAGE: submits request and answers. */
void xlp_handle_send_message(connectorthread_t* ct, vbuf_t* description, const xlp_oh_t* request);
/* Batch mode after BEGINBATCH: submits every frame up to ENDBATCH and
 * answers ENDBATCH_RESP with the first refusal (0 when none). allowed 0:
 * the frames are read and dropped and both replies carry 10. */
void xlp_process_batch(connectorchild_t* cc, int allowed);
/* Adds CREDITS (127) with the session user's balance to reply when it
 * has one. */
void xlpserver_add_current_credit(connectorchild_t* cc, xlp_oh_t* reply);

/* The driver set-up of PROTOCOL XLP: its operation table; 0, -1 for a
 * NULL connector. */
int xlp_func_setup(connector_t* connector);
/* At a connector's creation (connector_driver_t), after the address
 * defaults: its clients may route (ALLOWROUTE). 0. */
int xlp_connector_settings(connector_t* connector);

ZEK_END_DECLS

#endif
