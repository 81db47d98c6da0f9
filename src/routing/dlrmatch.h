/* The matching of received delivery reports to their records and the
 * report entries routed back to the originators: the answer of a message
 * centre that gives a record its keyword, the search by keyword and
 * addresses, the reports the gateway makes itself, the disposal of a
 * record after its report, and the reports held until their record is
 * known. The conventions of the records and their claims are
 * routing/dlr.h's.
 */
#ifndef ZEK_ROUTING_DLRMATCH_H
#define ZEK_ROUTING_DLRMATCH_H

#include "base/vbuf.h"
#include "base/zekdefs.h"
#include "model/queuetype.h"
#include "model/xlp.h"
#include "routing/dlrtype.h"

ZEK_BEGIN_DECLS

/* The message centre answered the submission of qe on cc with the id
 * keyword: the record is indexed under it and remembers cc's connector;
 * a dead record forwards a cancel for it. */
void dlr_update(connectorchild_t* cc, QE* qe, const char* keyword);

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
