/* The queue entry's record (QE) and its side record (qe_extra_t), apart
 * from the operations on them (model/queuetype.h): the entry's own files
 * (the packed option block, the settle step) and the code that only
 * carries entries need the record without the operations. The
 * conventions and ownership of every member are those listed at the top
 * of model/queuetype.h.
 */
#ifndef ZEK_MODEL_QUEUERECORD_H
#define ZEK_MODEL_QUEUERECORD_H

#include <stdint.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/url.h"
#include "base/zekdefs.h"
#include "model/udh.h"
#include "model/xlp.h"

ZEK_BEGIN_DECLS
/* Records of other layers that an entry refers to by pointer only. */
typedef struct domaininfo_t domaininfo_t;
typedef struct connectorchild_t connectorchild_t;

/* The delivery-report request of a message: 0 or less none, bit 0x4 a
 * report the gateway makes itself, any other value the requested kind. */
typedef int dlrvalue_t;

/* Copies a driver's protocol data (`op`). */
typedef void* (*zek_func_dup_t)(void* data);

struct QE;

/* Called when all PDUs of an entry have been answered: with the status of
 * the report (dlr_post_response_t) or the response status. */
typedef void dlr_post_response_t(connectorchild_t* cc, struct QE* qe, xlp_status_t status);
typedef void post_response_t(connectorchild_t* cc, struct QE* qe, int status);

/* What qe_unlock does after releasing the entry's lock. */
typedef enum qe_op_after_unlock_t {
    QE_OP_NONE = 0,
    QE_OP_FREE = 1,       /* leave the merge state of the connector, then qe_free */
    QE_OP_AFTER_SEND = 2, /* the after-send step as for an entry whose PDUs were all accepted */
} qe_op_after_unlock_t;

/* QE.flags */
#define QE_FLAG_STORED_TC 0x2      /* saved in the Tokyo Cabinet queue store */
#define QE_FLAG_MERGING 0x4        /* a part held back for merging; not taken for sending */
#define QE_FLAG_NOSAVE 0x8         /* never saved in the message store */
#define QE_FLAG_INSTANCE 0x10      /* routed to one named instance of the target */
#define QE_FLAG_KWSTORED 0x20      /* the keyword store failed to keep it: not tried again */
#define QE_FLAG_KEEPINMEMORY 0x40  /* kept in memory even with the external queue service */
#define QE_FLAG_STORED_LEVELDB 0x100
#define QE_FLAG_MERGEDPART 0x200   /* merged into a merged message; no route-log update */
#define QE_FLAG_FETCHED 0x400      /* fetched from the external queue service */
#define QE_FLAG_UNROUTED 0x800     /* answered and waiting for its connector's routing worker */
/* An entry is removed from the message store only with one of these. */
#define QE_FLAG_STORED (QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB | QE_FLAG_FETCHED)

/* QE.udh_flags: the gateway made the header of a new entry, or an update
 * of an existing header failed. */
#define QE_UDH_GENERATED 0x01

/* Room of the id text. */
#define QE_ID_SIZE 40
/* Room of the id text that an entry keeps in itself: every decimal id the
 * counter gives in practice fits (15 digits); a longer text (a UUID, a
 * store key that is not the decimal id) lives in the side record. */
#define QE_ID_INLINE_SIZE 16

/* Keys are named QE_KEY_<KEYWORD> (or XLP_KEY_<KEYWORD>), the constants
 * of the one key table, xlpkeys.h. */

/* A message id in both forms. */
typedef struct qeid_t {
    int64_t i;
    char s[QE_ID_SIZE];
} qeid_t;

/* The members that most entries never set (mail, MMS, proxied and
 * report-answer entries, merged and joined messages, URL-routed entries,
 * entries with preferred routes, entries fetched from the external queue
 * service, deferred entries and entries being ended set them): kept apart
 * so that a plain entry
 * waiting in a queue does not carry them. Reached only through the
 * qe_<member> readers and qe_set_<member> writers below; ownership as
 * listed at the top of this header. */
typedef struct qe_extra_t {
    domaininfo_t* domaininfo; /* mail domain of a queued mail; one use held */
    dlr_post_response_t* dlr_post_response; /* takes precedence over post_response */
    post_response_t* post_response;
    void* dlr_proxydata;   /* released with zek_free */
    void* entryinfo;       /* proxy target; released through the installed hook */
    void* mms;             /* MMS data; released through the installed hook */
    void* proxydata;       /* released by proxydata_free, else zek_free */
    pbuf_func_free_t proxydata_free;
    void* op;              /* the receiving driver's protocol data */
    pbuf_func_free_t op_free;
    zek_func_dup_t op_dup; /* copies op */
    pbuf_t* merged_parts;  /* parts of a merged message, owned: they end with it */
    char* fetched_for;     /* connector the entry was fetched for */
    /* The id text when it does not fit `id_inline`; owned, never shared
     * with a copy. Reached only through qe_id_s and the id writers. */
    char* id_text;
    pbuf_t* parts;         /* the entry's part list */
    pbuf_t* preferredroute; /* connectors preferred by the routing table; not owned */
    url_t* url;            /* target of a URL-routed entry */
    /* The entry's lock, made by the first qe_lock (only the send path
     * takes it): an entry that only waits in a queue never has one.
     * Reached only through qe_lock and qe_lock_release. */
    mutex_t* lock;
    /* Read and written with qe_deltime, qe_endsecs, qe_endmsecs and their
     * qe_set_ writers, below; unset in a new side record. */
    time_t deltime;        /* DELTIME (20); -1 when unset */
    time_t endsecs;        /* ENDSECS (95); -1 when unset */
    int endmsecs;          /* ENDMSECS (96); INT_MIN when unset */
    /* When the entry was queued, for the queue time profiling logs: set
     * only while profiling is on (qe_profdata). */
    profiling_t profdata;
} qe_extra_t;

typedef struct QE {
    int64_t id_private;    /* ID (1) as a number; 0 until an id is given */
    int flags;             /* QE_FLAG_* */
    int instance;          /* INSTANCE (91); -1 when none */
    int tries;             /* attempts made so far */
    dlrvalue_t wants_dlr;  /* report request decided on receipt; 0 none */
    /* One byte of small members, so that a waiting entry fits the
     * allocator's 112-byte class. */
    uint8_t op_after_unlock : 2; /* qe_op_after_unlock_t */
    uint8_t udh_state : 2;       /* xlp_state_t of the generated UDH option */
    /* 1 while the option block carries, after its room, the link to the
     * blocks that writes replaced (until the entry settles). */
    uint8_t optslinked : 1;
    uint8_t npdusacked;    /* PDUs positively answered in the current attempt */
    uint8_t npdusnaked;    /* PDUs negatively answered in the current attempt */
    unsigned char udh_flags;     /* QE_UDH_GENERATED */
    uint32_t optslen;            /* bytes of options in the block (opts) */
    /* Made by the first write of one of its members (qe_set_<member>);
     * NULL until then, and freed with the entry. */
    qe_extra_t* extra;
    udh_t* udh;            /* UDH (14) and the port and concatenation keys */
    /* Every option of the entry but the id, the header and the plain
     * members below, packed one after another in one block sized to what
     * the entry carries (queuetype.cpp); owned. Reached only through the
     * qe_option_ operations. Its room is what the allocator gave it. */
    unsigned char* opts;
    uint64_t optskeys;           /* bit key % 64 set for every key that may have a record */
    /* The id text when it fits, else empty and the text is the side
     * record's `id_text`; read with qe_id_s, written with qe_set_id_text
     * and qe_clear_id. */
    char id_inline[QE_ID_INLINE_SIZE];
    int64_t retry_offset;        /* order among retried entries; 0 never retried */
    /* Not taken for sending before this time, in microseconds since the
     * epoch; read and written with qe_holduntil and qe_set_holduntil. */
    int64_t holduntil_us;
} QE;

ZEK_END_DECLS

#endif
