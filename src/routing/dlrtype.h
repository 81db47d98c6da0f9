/* The records of delivery reports besides the stored record itself
 * (dlr_t, store/storerecords.h): the request values and record flags, a
 * report as received (dlrinfo_t), what is known of a sent message
 * (dlr_messageinfo_t), a cancel or modify search, the state of one match,
 * and the small helpers of these records and of typed addresses.
 */
#ifndef ZEK_ROUTING_DLRTYPE_H
#define ZEK_ROUTING_DLRTYPE_H

#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "store/dlrdb.h"
#include "store/storerecords.h"

ZEK_BEGIN_DECLS

typedef struct connector_t connector_t;
typedef struct connectorchild_t connectorchild_t;
typedef struct connectorthread_t connectorthread_t;

/* Bits of the request value (dlrvalue_t): the DLR option of a message and
 * the status member of its record. 0 or less asks for no report. */
#define DLRVALUE_FINAL 0x1        /* delivered and not delivered */
#define DLRVALUE_INTERMEDIATE 0x2 /* non-permanent statuses */
#define DLRVALUE_FAKE 0x4         /* tracked only; never kept in status */
#define DLRVALUE_FAILURE_ONLY 0x8 /* status 1 suppressed */
#define DLRVALUE_SUCCESS_ONLY 0x10 /* every status but 1 suppressed */
#define DLRVALUE_PROXY 0x20       /* sent over a bind proxy: no report at expiry */

/* dlr_t.flags (DLR_FLAG_STORED, DLR_FLAG_CHANGED, DLR_FLAG_IN_TC and
 * DLR_FLAG_IN_LEVELDB come from store/dlrdb.h). */
#define DLR_FLAG_REMOVABLE 0x1   /* permanent status reported or expired */
#define DLR_FLAG_FAKE 0x2        /* consumes the message centre's report only */
#define DLR_FLAG_EXPIRED 0x4     /* the expiry report was made */
#define DLR_FLAG_REPORTED 0x8    /* a report reached the originator */
#define DLR_FLAG_EXPIRES_STATUS_MASK 0xF0 /* status of the expiry report << 4 */
#define DLR_FLAG_EXPIRES_STATUS_SHIFT 4
#define DLR_FLAG_REMOVE 0x100    /* remove at the last release */
#define DLR_FLAG_HLRLOOKUP 0x4000 /* the report answers an HLR look-up */
#define DLR_FLAG_DEAD 0x8000     /* cancelled before the message centre's id was known */

/* dlr_extract_and_send: the originator's queue has no room for the
 * report; nothing changed. */
#define DLR_REPORT_REFUSED_FULL (-1)

/* dlr_messageinfo_t.flags */
#define DLR_MESSAGEINFO_DELETE_QE 0x1 /* end the queued entry with this id when freed */
/* sourceaddr is the message's own, with its type of number and numbering
 * plan in sourceaddrton and sourceaddrnpi (-1: the message had none) */
#define DLR_MESSAGEINFO_SOURCE_TYPED 0x2

/* Defaults of the settings. */
#define DLR_DEFAULT_EXPIRES 262800 /* connector DLREXPIRES, seconds */
#define DLR_DEFAULT_EXPIRES_STATUS 11
#define DLR_DEFAULT_DLRSSIZE 1000000
#define DLR_DEFAULT_DLRSSIZE_MARGIN 5000 /* DLRSSIZE_REJECT = DLRSSIZE + this */
#define DLR_DEFAULT_DLRVP 3600

/* A report as a driver received it from a message centre, or as the
 * gateway makes it. */
typedef struct dlrinfo_t {
    int messlen;         /* length of mess */
    int status;          /* xlp_status_t of the report */
    int bufferedstatus;  /* detailed error code; -1 none */
    int message_error;   /* protocol error of a gateway-made report */
    int network_error;   /* -1 none */
    int npdus;           /* -1 none */
    time_t sdate;        /* submit date from the report; 0 none */
    time_t ddate;        /* done date from the report; 0 none */
    time_t received_at;  /* second of arrival */
    const char* mess;    /* text of the report message; not owned */
    int* delayed;        /* driver's own */
    QE* qe;              /* entry the driver built from the report PDU, or NULL */
    post_response_t* post_response; /* answers the message centre; proxydata is its data */
    dlr_post_response_t* dlr_post_response; /* driver's own */
    void* proxydata;     /* freed with the report unless a report entry took it */
    connectorchild_t* cc; /* the instance that received the report */
    vbuf_t keyword;      /* the message centre's message id */
    vbuf_t err;          /* error code text */
    vbuf_t infotext;     /* report text */
    vbuf_t mcc;
    vbuf_t mnc;
    vbuf_t msc;
    vbuf_t imsi;
    vbuf_t sourceaddr;   /* addresses of the message the report is about */
    vbuf_t destaddr;
    vbuf_t statustext;   /* driver's status text */
    xlp_oh_t* oh;        /* driver's own; not owned */
    vbuf_t service_type;
    vbuf_t part_id;      /* id of the record to report, when the driver knows it */
} dlrinfo_t;

/* What is known of one sent message, for cancelling it at the message
 * centre or in a queue. */
typedef struct dlr_messageinfo_t {
    int flags;            /* DLR_MESSAGEINFO_* */
    time_t sent_at;
    char* id;
    char* keyword;
    dlr_t* dlr;           /* claimed record, or NULL */
    connectorchild_t* cc;
    char* destaddr;
    char* sourceaddr;
    char* qeid_s;
    int sourceaddrton;    /* with DLR_MESSAGEINFO_SOURCE_TYPED */
    int sourceaddrnpi;
} dlr_messageinfo_t;

/* A cancel or modify search: the criteria (each NULL or empty when not
 * given) and what it found. result and forwarded hold dlr_messageinfo_t
 * (freed with dlr_messageinfo_free), fakes claimed fake records (removed
 * when the list is freed). cc is the asking instance: unless its user has
 * ADMIN permission, only records of that user are found (a session
 * without user: records without user received on its own connector). */
typedef struct dlr_query_t {
    const char* sourceaddr;
    const char* destaddr;
    const char* keyword;
    pbuf_t* result;
    pbuf_t* forwarded;
    pbuf_t* fakes;
    connectorchild_t* cc;
} dlr_query_t;

/* A report entry sent to a proxied session keeps its record claimed
 * until the session answered it (dlr_post_response). */
typedef struct dlr_response_t {
    dlr_t* dlr;  /* claimed */
    int status;  /* the status reported */
} dlr_response_t;

typedef struct dlrfindarg_t dlrfindarg_t;
/* Examines one candidate of a search: 1 for a perfect match (the search
 * ends), else 0 (a better candidate is noted in arg). Called under
 * the keyword indexes' lock. */
typedef int (*dlr_match_func_t)(dlrfindarg_t* arg, dlr_t* dlr);

/* The search state of one match. */
struct dlrfindarg_t {
    const char* keyword;     /* report id without leading "0"s, or NULL */
    const char* destaddr;    /* the report's addresses */
    const char* sourceaddr;
    long keywordint;
    dlr_t* perfect;
    dlr_t* best;
    dlr_t* id0;              /* unused: a report never falls back to a record sent elsewhere */
    int minmatchlengthdest;  /* best matched lengths so far */
    int minmatchlengthsource;
    dlr_match_func_t func;
    dlrinfo_t* info;
    connectorchild_t* cc;    /* the receiving instance */
};

/* One legacy "dlr-" file queued for loading. */
typedef struct dlr_fileinfo_t {
    void* dir;   /* its spool-directory node */
    char* path;
} dlr_fileinfo_t;

/* Records and helpers. */

/* 1 for the statuses after which a record ends: delivered, failed,
 * deleted, expired, rejected, canceled, orphaned. */
int dlr_permanentstatus(int status);
/* The entry's id text. */
const char* dlr_get_zek_id(const QE* qe);

/* Adds the text to qe under key; SOURCEADDR and DESTADDR also get their
 * type of number and numbering plan. Nothing for an empty text. */
void dlr_address_set_qe(dlr_address_t ta, QE* qe, int key);

/* A typed address with an empty text and no type or plan (-1); freed with
 * typed_address_free (NULL ignored). */
typed_address_t* typed_address_create(void);
void typed_address_free(typed_address_t* ta);
/* Replaces the text (NULL: empty) and sets both numbers. */
void typed_address_set(typed_address_t* ta, const char* text, int ton, int npi);
/* dlr_address_set_qe for a typed address (NULL ignored). */
void typed_address_set_qe(const typed_address_t* ta, QE* qe, int key);

/* A zeroed report: bufferedstatus, network_error and npdus -1, every
 * buffer empty. */
dlrinfo_t* dlrinfo_create(void);
/* Frees the buffers, proxydata and the report; not qe, oh or mess. NULL
 * is ignored. */
void dlrinfo_free(dlrinfo_t* info);

ZEK_END_DECLS

#endif
