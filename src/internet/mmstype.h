/* MMS messages: the record of one MMS with its header values, body parts,
 * ids, sender and recipients, shared by the MM1, MM7, EAIF and PAP
 * interfaces and the MMS-to-mail conversion.
 *
 * A record owns every text, the three address lists with their texts and
 * the body part with its sub-parts; it does not own its queue entry. A
 * record is used by one thread at a time.
 */
#ifndef ZEK_INTERNET_MMSTYPE_H
#define ZEK_INTERNET_MMSTYPE_H

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/zekdefs.h"
#include "internet/mime/mimemail.h"
#include "model/queuetype.h"

ZEK_BEGIN_DECLS

typedef struct mms_t {
    int dlr;              /* X-Mms-Delivery-Report 1 or 0; -1 not set */
    int messageclass;     /* X-Mms-Message-Class byte; 0 not set */
    int messagetype;      /* X-Mms-Message-Type byte, 128 to 134 */
    int transporttype;    /* message type of an MMS carried in a PAP envelope */
    int mmsversion;       /* X-Mms-MMS-Version byte; 0x90 in a new record */
    int priority;         /* X-Mms-Priority byte; 0x81 in a new record */
    int readreply;        /* X-Mms-Read-Reply 1 or 0; -1 not set */
    int reportallowed;    /* X-Mms-Report-Allowed 1 or 0 */
    int respstatus;       /* X-Mms-Response-Status byte; -1 not set */
    int sendervisibility; /* X-Mms-Sender-Visibility byte; -1 not set */
    int status;           /* X-Mms-Status byte; -1 not set */
    time_t date;          /* Date; -1 not set */
    int64_t messagesize;  /* X-Mms-Message-Size; -1 not set */
    char* contentlocation;
    char* from;
    char* messageid;
    char* resptext;
    char* transactionid;
    char* expirydate;
    pbuf_t* to; /* recipient addresses, owned texts */
    pbuf_t* cc;
    pbuf_t* bcc;
    mimepart_t* body; /* the message body with its decoded parts */
    QE* qe;           /* the entry the record belongs to; not owned */
    int papmajor;
    int papminor;
    char* pushid;
    char* replacepushid;
} mms_t;

/* A record with nothing set: the "not set" values above, version 1.0,
 * normal priority, empty address lists and an empty body part. */
mms_t* mms_create(void);
/* Releases the record and everything it holds; NULL is ignored. A queue
 * entry releases its MMS data with it (installed by internet_install). */
void mms_destroy(mms_t* mms);

ZEK_END_DECLS

#endif
