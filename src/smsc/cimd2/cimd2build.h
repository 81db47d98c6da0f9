/* The builders of the requests and answers a CIMD2 or SMSCI session
 * sends: each fills a record from its queue entry part (or from the
 * connector alone for login, logout, alive and poll). They only fill; the
 * session numbers the record and hands it over (cimd2_push_op).
 */
#ifndef ZEK_SMSC_CIMD2_CIMD2BUILD_H
#define ZEK_SMSC_CIMD2_CIMD2BUILD_H

#include "base/zekdefs.h"
#include "smsc/cimd2/cimd2push.h"

ZEK_BEGIN_DECLS

/* What a build function fills: the record to send and the part it is
 * made of (NULL for login, logout, alive and poll). */
typedef struct cimd2_build_arg_t {
    cimd2_op_t op;
    qepdu_t* qepdu;
} cimd2_build_arg_t;

/* Fills arg->op (operation included); 0, else the request is not sent
 * and the result is returned. */
typedef int (*cimd2_build_t)(connectorthread_t* ct, cimd2_build_arg_t* arg);

/* The builds (cimd2_build_t). */
int cimd2_build_login(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_logout(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_alive(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_delivery_request(connectorthread_t* ct, cimd2_build_arg_t* arg);
/* 0, or CIMD2_SEND_EMPTY. */
int cimd2_build_submit(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_deliver(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_deliver_dlr(connectorthread_t* ct, cimd2_build_arg_t* arg);
int cimd2_build_enquire(connectorthread_t* ct, cimd2_build_arg_t* arg);
/* 060 = MESSAGEIDIN, else MESSAGEID (the centre's id a forwarded cancel
 * carries). */
int cimd2_build_cancel_message(connectorthread_t* ct, cimd2_build_arg_t* arg);

ZEK_END_DECLS

#endif
