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

ZEK_END_DECLS

#endif
