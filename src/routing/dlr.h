/* Delivery reports: the record kept for every accepted message whose
 * originator wants reports (dlr_t, store/storerecords.h), the reports the
 * protocol drivers receive (dlrinfo_t), the matching of a report to its
 * record, the report entry routed back to the originator, and the
 * module's housekeeping (expiry, trimming, loading, export, shut-down).
 *
 * Conventions of this module:
 * - Every indexed record is in the id index; a record with a message
 *   centre id is also in the keyword index under that id without its
 *   leading "0" characters. The id index and the three ordered lists
 *   have one lock, the keyword indexes and the held reports another, and
 *   a record's busy and flags a third, one of a set (routing/dlrstate.h),
 *   so adding a record and matching a report do not wait on each other.
 * - A record is used only while claimed: the extractors hand it out
 *   claimed (busy above 0) or not at all, and dlr_release ends the claim.
 *   A claimed record is never taken a second time by id or keyword, so
 *   one report at a time works on it.
 * - Removal of a claimed record is deferred to its last release (flag
 *   DLR_FLAG_REMOVE); a changed record (DLR_FLAG_CHANGED) is saved to the
 *   store at its last release.
 * - No two records share an id: a record is not indexed under an id that
 *   another record holds (that one stays the message's record), and
 *   removing a record clears the id entry only when it points to that
 *   record.
 * - Log lines go to the delivery-report facility, and lines about an
 *   instance to its connector's log.
 */
#ifndef ZEK_ROUTING_DLR_H
#define ZEK_ROUTING_DLR_H

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/dynconf3.h"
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
/* A zeroed record with two empty typed addresses and the global
 * DLR_DELAY. */
dlr_t* dlr_create(void);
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

/* Copies of id and keyword (either may be NULL), everything else zero. */
dlr_messageinfo_t* dlr_messageinfo_create(const char* id, const char* keyword);
/* The same for a claimed record, which the message info now holds. */
dlr_messageinfo_t* dlr_messageinfo_create2(dlr_t* dlr, const char* id, const char* keyword);
/* For a record passed to a message centre: dlr = the record (NULL when
 * it is fake), id = its id, keyword as given; the addresses are the
 * record's, else the texts of its typed addresses, else source and dest. */
dlr_messageinfo_t* dlr_messageinfo_create_full(dlr_t* dlr, const char* source, const char* dest,
                                               const char* keyword);
/* From a keyword-store entry: sent_at, id = kw, keyword = kw_out, qeid_s. */
dlr_messageinfo_t* dlr_messageinfo_create_from_kwentry(const kwentry_t* entry);
/* What a forwarded cancel needs: the message centre's id and the
 * addresses (each NULL when unknown). */
void dlr_messageinfo_fields(dlr_messageinfo_t* mi, const char** keyword, const char** sourceaddr,
                            const char** destaddr);
/* A new DELETE entry forwarding the cancellation of a sent message to
 * its message centre, its addresses stored through the received-direction
 * pools of cc; ton and npi -1 leave the source empty. */
QE* connector_build_forward_delete_qe(connectorchild_t* cc, dlr_messageinfo_t* info, int ton, int npi);
/* Releases the held record, ends the queued entry when flagged, frees
 * the texts and the message info. NULL is ignored. */
void dlr_messageinfo_free(dlr_messageinfo_t* mi);

/* Creation and update. */

/* The connector's DLR_EXPIRES_STATUS when not 0, else the global one. */
int dlr_get_expires_status(const connector_t* connector);
/* 1 when a new record may be made (DLRSSIZE_REJECT negative or not yet
 * reached), else 0. */
int dlr_allow_new(void);
/* Makes, indexes and returns claimed the record of qe received on cc
 * (for a fake record: the outgoing instance) with request value; NULL
 * without DESTADDR, or when another record has the entry's id (it is in
 * use elsewhere). */
dlr_t* dlr_add0(connectorchild_t* cc, QE* qe, int value);
/* Updates the message's record with the request value, or makes it. */
void dlr_add(connectorchild_t* cc, QE* qe, int value);
/* The outgoing instance cc is about to send qe with the formatted
 * addresses given (either may be NULL): stamps the record submitted, or
 * makes a fake one. */
void dlr_setsubmitted_or_fake(connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr);
/* The message centre answered the submission of qe on cc with the id
 * keyword: the record is indexed under it and remembers cc's connector;
 * a dead record forwards a cancel for it. */
void dlr_update(connectorchild_t* cc, QE* qe, const char* keyword);
/* Records the entry's charge and PDU count in the record's
 * ORIGINAL_CHARGE, or deletes it. */
void dlr_update_charge(connectorchild_t* cc, dlr_t* dlr, QE* qe);

/* Claims and the index. */

/* The idle record with that id, claimed; NULL when unknown, claimed or
 * marked for removal. */
dlr_t* dlr_extractbyid(const char* id);
/* dlr_extractbyid of the entry's id; NULL for reports, query responses,
 * modifications and entries without id. */
dlr_t* dlr_extractbyqe(const QE* qe);
/* Ends one claim; at the last one saves a changed record and removes a
 * marked one. NULL is ignored. */
void dlr_release(dlr_t* dlr);
/* Removes the record now, or marks it for its last release when it is
 * claimed. */
void dlr_remove(dlr_t* dlr);
/* Indexes the record and saves it when PERSISTDLRS is on: the store's
 * result, else 0; -1 when another record has its id (this one is then
 * neither indexed nor saved, and stays the caller's). */
int dlr_save(dlr_t* dlr);
/* Indexes the record under its id and keyword and in the ordered lists;
 * nothing when another record has its id. */
void dlr_cache(dlr_t* dlr);

/* Matching and forwarding of received reports. */

/* A repeated report line: what, then ` on connector "<name>"' and, when
 * the instance has a user, ` for user "<name>"'; written at once the
 * first time, then counted (base/periodic.h), so a peer that repeats a
 * bad report cannot flood the log. */
void dlr_log_repeated(connectorchild_t* cc, int level, const char* what);
/* Handles a report received on cc (info consumed): 1 when a record was
 * found and handled or the report was passed to DLR_FAILOVER,
 * DLR_REPORT_REFUSED_FULL when the queue the report entry was to go to is
 * full (the record is as it was: the peer is to send the report again
 * later), else 0; id receives the report entry's id when given. */
int dlr_extract_and_send(connectorchild_t* cc, const char* sourceaddr, const char* destaddr, dlrinfo_t* info,
                         vbuf_t* id);
/* The gateway's own report for qe, which ended on cc with status. */
void dlr_send(connectorchild_t* cc, QE* qe, int status, int protostatus, const char* errbuf);
/* Reports info for a claimed record (or none) and disposes of the claim:
 * 1 when a record was given, else 0. */
int dlr_send2(connectorchild_t* cc, dlr_t* dlr, const char* sourceaddr, const char* destaddr, dlrinfo_t* info,
              vbuf_t* id);
/* The report entry of a record (NULL: none) with status; NULL only when
 * the clock cannot be read. */
QE* dlr_createqe(connector_t* connector, dlr_t* dlr, int status);
/* Disposal after a report: 1 kept (saved, listed again), 0 removed. */
int dlr_keepifneeded(dlr_t* dlr, int status);
/* dlr_keepifneeded, removing the message's keyword-store entry too when
 * the record goes. */
int dlr_keep_or_remove(QE* reportqe, dlr_t* dlr, int status);
/* The delayed-response hook of a report entry sent to a proxied session. */
void dlr_post_response(connectorchild_t* cc, QE* qe, xlp_status_t status);
/* The claimed record a report is about, or NULL. */
dlr_t* dlr_extract(connectorchild_t* cc, const char* keyword, dlrinfo_t* info);
/* The search over the keyword index, under its lock: length 0 searches
 * every list. The result is not yet claimed. */
dlr_t* dlr_extract_in_kwmap(dlrfindarg_t* arg, const char* keyword, int length);
/* The store's extract operation: the same search for every back end
 * (the records are held in memory whatever stores them). */
dlr_t* dlr_db_extract(dlrfindarg_t* arg, const char* keyword, int length);
/* The matchers of dlr_extract_in_kwmap. */
int dlr_isnode(dlrfindarg_t* arg, dlr_t* dlr);
int dlr_isnode_nokeyword(dlrfindarg_t* arg, dlr_t* dlr);
/* The number of equal trailing characters of a and b. */
int dlr_matchend(const char* a, const char* b);
/* Reports held for the record's new keyword are answered and reported. */
void dlr_post_delayed_reponse(connectorchild_t* cc, dlr_t* dlr);
/* Drops the reports held for a closed session. */
void dlr_clear_unmatched(connectorchild_t* cc);
/* Reports held 5 seconds and more take the not-found path. */
void dlr_trim_unmatched(void);

/* Cancelling and modifying messages through their records. */

/* 1 when the session on cc may reach a message of user (NULL or empty:
 * none) received on connector (NULL: not known): its own user's, every
 * user's for an ADMIN user, and for a session without user the messages
 * without user of its own connector. */
int dlr_owner_may_reach(connectorchild_t* cc, const char* user, const char* connector);
/* The key a record is known by when it matches the query's criteria
 * (keywordin, else keyword, else id; for an outgoing search keyword
 * first), else NULL. Ownership is not looked at here. Under the locks of
 * both indexes. */
const char* dlr_matching_keyword(const dlr_query_t* query, const dlr_t* dlr, int outgoing);
/* Applies a new request value to the records the asker on cc may change
 * that match source, dest and keyword: 0 removes them (a claimed one at
 * its last release), bit 4 makes them fake, any other value makes them
 * report again. */
void dlr_modify(connectorchild_t* cc, const char* source, const char* dest, const char* keyword, int value);
/* The queued message qe now wants request value want: its record and DLR
 * option follow (made, made fake or real, or removed). Returns 0. */
int dlr_modify_status(connectorchild_t* cc, QE* qe, int want);
/* Sets (fake non-zero) or clears the fake flag of the message's record. */
void dlr_setfakeforqe(connectorchild_t* cc, QE* qe, int fake);
/* Removes the message's record. */
void dlr_removeforqe(connectorchild_t* cc, QE* qe);
/* The messages a cancel on cc names: the list (never NULL) of those the
 * gateway still holds, each ending as DELETED when freed, and in
 * *forwarded those passed to a message centre, to be handed to
 * dlr_forward_cancel. The caller frees both lists. */
pbuf_t* dlr_delete_qe(connectorchild_t* cc, const char* source, const char* dest, const char* keyword,
                      pbuf_t** forwarded);
/* Hands a cancel (DELETE entry under the message centre's id) for every
 * element of forwarded to the road as received on cc; the source goes
 * with ton and npi unless both are -1. The list stays the caller's. */
void dlr_forward_cancel(connectorchild_t* cc, pbuf_t* forwarded, int ton, int npi);
/* Sends a cancel for every message of the user logged in on ct that a
 * message centre holds (records with its id); the records stay. */
void dlr_delete_for_user(connectorthread_t* ct);

/* The module as a whole. */

/* Creates the module state, opens the store and loads "dlrs.dat": 0 or
 * the store's error. */
int dlr_init(void);
/* Reads the global settings (at start and on each reload). */
void dlr_refresh(dynconf3_t* config);
/* Loads the stored records (read-only when convert is 0), then the queued
 * legacy files: 0, or -1 when the store could not be loaded. */
int dlr_import(int convert);
/* Queues a legacy "dlr-" file for loading (loads it at once after
 * dlr_import ran). */
void dlr_load(const char* path, void* dirinfo);
/* 1 when a loaded record is kept. */
int dlr_allow_load(dlr_t* dlr, time_t now);
/* Takes a loaded record into the index, or frees it when its id is held. */
void dlr_cache_from_load(dlr_t* dlr);
/* The periodic housekeeping: expiry, removal of ancient records, trim. */
void dlr_checkexpire(void);
void dlr_expire_lists(void);
/* Expires one claimed record. */
void dlr_expire(dlr_t* dlr);
void dlr_trim(void);
/* Writes every indexed record as an XML element: the records indexed
 * when it starts, less those removed before they are written. The id
 * index is held while a slice of records is rendered, never across a
 * write to the file. */
void dlr_export(FILE* file);
/* Appends the record to out as one "dlr" element of the XML export;
 * dlr_export writes every held record so. */
void dlr_export_one(vbuf_t* out, const dlr_t* dlr);
/* The XML records of the spool export (daemon/xmlspool.h), a later
 * layer: named here before use, so that C sees one type everywhere. */
struct xmlrecord_t;
struct persist_xmlinfo_t;
/* Keeps and stores a record read from an XML "dlr" element. A record
 * without id (the store key) or whose id is held already is dropped with
 * a log line (0); -1 when it could not be stored. */
int dlr_import_xml(const struct xmlrecord_t* record, const struct persist_xmlinfo_t* info);
/* Writes every indexed record to the store (always when forced, else when
 * PERSISTDLRS is off) and frees it. */
void dlr_flush(int forced);
void dlr_shutdown(void);
/* The legacy loaders. */
void dlrs_load(const char* path);
dlr_t* dlr_do_load(dlr_fileinfo_t* fileinfo);

/* Reports held until their record is known (a receipt that overtook the
 * submit response): at most DLR_UNMATCHED_MAX, each for at least
 * DLR_UNMATCHED_WAIT seconds before dlr_trim_unmatched (housekeeping)
 * matches it once more and otherwise lets it take the not-found path.
 * dlr_post_delayed_reponse is called by dlr_update while it holds the
 * record's claim, after indexing the record under its new keyword; each
 * held report that speaks of the record is reported for it. At the end
 * of a session dlr_clear_unmatched moves the session's held reports to
 * its connector's stand-by instance; dlr_clear_unmatched (NULL) drops
 * every held report, as the end of the module does. */
#define DLR_UNMATCHED_MAX 10000
#define DLR_UNMATCHED_WAIT 5

ZEK_END_DECLS

#endif
