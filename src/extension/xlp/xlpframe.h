/* The frames of the XLP server: the operation numbers on the wire, one
 * reply written and the PDU log of a frame. The server (xlpserver.h) and
 * the handlers of its operations (xlpdeliver.h, xlpmanage.h, xlppb.h)
 * sit above this module.
 */
#ifndef ZEK_EXTENSION_XLP_XLPFRAME_H
#define ZEK_EXTENSION_XLP_XLPFRAME_H

#include "base/zekdefs.h"
#include "connector/connectorchild.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

/* The operations on the wire; a reply is the request's number + 100. */
typedef enum xlp_op_t {
    XLP_OP_LOGON = 1,
    XLP_OP_SENDMESSAGE = 2,
    XLP_OP_LOGOFF = 3,
    XLP_OP_BEGINBATCH = 4,
    XLP_OP_ENDBATCH = 5,
    XLP_OP_GETCONNECTORINFO = 6,
    XLP_OP_REFRESH = 7,
    XLP_OP_GETCONNECTORQUEUE = 8,
    XLP_OP_GETORPHANS = 9,
    XLP_OP_QUERYMESSAGE = 10,
    XLP_OP_DELETEMESSAGE = 11,
    XLP_OP_GETROUTELOG = 14,
    XLP_OP_PBCREATE = 20,
    XLP_OP_PBDELETE = 21,
    XLP_OP_PBADD = 22,
    XLP_OP_PBUPDATE = 23,
    XLP_OP_PBREMOVE = 24,
    XLP_OP_PBLIST = 25,
    XLP_OP_REQUESTMESSAGE = 26,
    XLP_OP_CONNECTORHOLD = 27,
    XLP_OP_DBREQUEST = 28,
    XLP_OP_GETFIRSTMESSAGE = 29,
    XLP_OP_CONFIRMMESSAGE = 30,
    XLP_OP_GETDBINFO = 31,
    XLP_OP_RELOAD = 32,
    XLP_OP_MOVEMESSAGE = 33,
    XLP_OP_FORCECLOSE = 34,
    XLP_OP_RESCHEDULEMESSAGE = 35,
    XLP_OP_GETPLUGININFO = 36,
    XLP_OP_GETGROUPINFO = 37,
    XLP_OP_GETVELTRUMINFO = 38,
    XLP_OP_REPLY = 100,
} xlp_op_t;

/* One reply: oh as it is, or (oh NULL) a frame whose only option is
 * RETCODE = retcode. 0, or -1 when the write failed (the session ends at
 * its next read). */
int xlp_post_operation(connectorchild_t* cc, int op, const xlp_oh_t* oh, int retcode);
/* The PDU log of one frame (incoming non-zero for a request) as the
 * instance's connector logs PDUs; passwords show as "****". */
void xlp_pdudump(connectorchild_t* cc, int op, const xlp_oh_t* oh, int incoming);

ZEK_END_DECLS

#ifdef __cplusplus
/* The result of the last reply written on this thread (its session's). */
extern thread_local int xlp_last_retcode;
#endif

#endif
