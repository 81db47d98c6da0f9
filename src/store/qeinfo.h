/* qeinfo_t: the status summary of one message (its latest status, start
 * time and user) that the message status store keeps by message id for
 * status queries on recent messages.
 */
#ifndef ZEK_STORE_QEINFO_H
#define ZEK_STORE_QEINFO_H

#include <stdint.h>
#include <time.h>

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS

typedef struct qeinfo_t {
    int32_t status;      /* an xlp_status_t; 0: not set. A plain integer,
                            as a stored record may hold any value */
    time_t startsecs;    /* STARTSECS, set once */
    vbuf_t username;     /* XUSERNAME when present, else USERNAME */
} qeinfo_t;

qeinfo_t* qeinfo_create(void);
/* Status 0, start time 0, empty user. */
void qeinfo_init(qeinfo_t* info);
/* Frees the user text; the record can be set up again. */
void qeinfo_destroy(qeinfo_t* info);
void qeinfo_free(qeinfo_t* info);
/* Sets the status; with an entry also its start time (STARTSECS, only
 * while the record has none) and its user (XUSERNAME, else USERNAME;
 * neither: the user stays). */
void qeinfo_update(qeinfo_t* info, int status, const QE* qe);
/* The same with the start time (0: none) and user (NULL: none) given. */
void qeinfo_update_with(qeinfo_t* info, int status, time_t startsecs, const char* user, int userlen);
/* The order of message ids that grow with time: a shorter key first, keys
 * of equal length bytewise. Negative, 0 or positive. */
int qeinfo_compare(const char* a, int alen, const char* b, int blen);

ZEK_END_DECLS

#endif
