/*
 * Takes an entry apart and runs one ending sequence on each piece. connector_terminateqe2 first
 * ends the merged parts silently, by recursion, then hands the entry to connector_terminateqepart,
 * or its parts through terminate_parts when it has some. The sequence fixes the end time, settles
 * whether a report is due, logs, records the status, takes the entry off the queue, answers,
 * charges and frees last, because every earlier step still uses the entry. Child and connector may
 * be NULL; the steps that need them are then skipped.
 */
#include "road/roadterminate.h"

#include "base/log.h"
#include "connector/cclog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorqueue.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorwindow.h"
#include "model/qeutil.h"
#include "road/roaddlr.h"
#include "road/roadreport.h"
#include "routing/credit.h"

namespace {

/* The ended entry's connector-log line; *due becomes 1 for a deletion. */
void log_final(connectorchild_t* cc, QE* qe, connector_event_t event, int status, int error, const char* errtext,
               int* due)
{
    switch (status) {
    case XLP_STATUS_DELIVERED:
    case XLP_STATUS_RELAYED:
        connector_log_qe(cc, event, qe, logdata_create2(LOGDATA_FLAG_OK, 0, errtext));
        break;
    case XLP_STATUS_DELETED:
        // Deletion and expiry are logged under their own event, whatever event the caller passed,
        // and as OK, so error does not appear in their lines.
        connector_log_qe(cc, CONNECTOR_EVENT_DELETE, qe, logdata_create2(LOGDATA_FLAG_OK, 0, errtext));
        *due = 1;
        break;
    case XLP_STATUS_EXPIRED:
        connector_log_qe(cc, CONNECTOR_EVENT_EXPIRE, qe, logdata_create2(LOGDATA_FLAG_OK, 0, errtext));
        break;
    default:
        connector_log_qe(cc, event, qe, logdata_create2(0, error, errtext));
        break;
    }
}

// Has the last word on reports: a deletion that log_final marked as due still gets none when the
// entry is itself one of these operations.
bool report_allowed(const QE* qe)
{
    switch (qe_option_getint(qe, QE_KEY_MSGTYPE, 0)) {
    case XLP_MSGTYPE_DELETE:
    case XLP_MSGTYPE_DELETE_RESP:
    case XLP_MSGTYPE_MODIFY:
    case XLP_MSGTYPE_LOGIN:
        return false;
    default:
        return true;
    }
}

/* Ends every part an entry was built from; the entry itself is freed
 * without touching the message store. */
void terminate_parts(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status, int error,
                     const char* errtext)
{
    int nparts = pbuf_size(qe_parts(qe));
    int acked = nparts;
    int refused = 0;
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    // With this flag the counts gathered on the whole entry are used; otherwise the outcome is all
    // or nothing. Three parts ended with error 8 give acked 0 and refused 3, with error 0 they
    // give 3 and 0.
    if (c != nullptr && (connector_getflags(c, 2) & CONNECTOR_FLAGBIT_CHARGE_SENT_PDUS)) {
        acked = qe->npdusacked;
        refused = qe->npdusnaked;
    } else if (error != 0) {
        acked = 0;
        refused = nparts;
    }
    // Extraction shrinks the list, so its size ends the loop; i only singles out the first part.
    for (int i = 0; pbuf_size(qe_parts(qe)) > 0; i++) {
        auto* part = static_cast<QE*>(pbuf_extractfirst(qe_parts(qe)));
        if (part == nullptr)
            break;
        // The totals of the whole entry go on the first part alone; the others keep the counts
        // they came with. This must precede the call below, which consumes the part.
        if (i == 0) {
            qe_option_replaceint(part, QE_KEY_PDUSEQMAX, acked + refused);
            part->npdusacked = static_cast<uint8_t>(acked);
            part->npdusnaked = static_cast<uint8_t>(refused);
        }
        connector_terminateqepart(cc, part, event, flags, status, error, errtext);
    }
    qe_free2(qe, 0);
}

}  // namespace

void connector_terminateqe2(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status, int error,
                            const char* errtext)
{
    if (qe == nullptr)
        return;
    if (cc != nullptr)
        CCLOG(cc, LOG_DEBUG2, "qe `%s' with %d merged parts and %d parts\n", qe_id_s(qe),
              pbuf_size(qe_merged_parts(qe)), pbuf_size(qe_parts(qe)));
    while (pbuf_size(qe_merged_parts(qe)) > 0) {
        auto* part = static_cast<QE*>(pbuf_extractfirst(qe_merged_parts(qe)));
        if (part == nullptr)
            break;
        // Silent means no log line, no report and no extra charge for the merged part; its status
        // is still recorded and it is still freed.
        connector_terminateqe2(cc, part, event, AFTERSEND_FLAG_SILENT, status, error, errtext);
    }
    if (pbuf_size(qe_parts(qe)) == 0) {
        connector_terminateqepart(cc, qe, event, flags, status, error, errtext);
        return;
    }
    terminate_parts(cc, qe, event, flags, status, error, errtext);
}

void connector_terminateqe(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status, int error)
{
    connector_terminateqe2(cc, qe, event, flags, status, error, nullptr);
}

void connector_terminateqepart(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status,
                               int error, const char* errtext)
{
    if (qe == nullptr)
        return;
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    bool silent = (flags & AFTERSEND_FLAG_SILENT) != 0;
    // Must come before the debug line, which subtracts STARTSECS from the end time: 1000 and 1012
    // give 12 seconds, and a missing start gives 0.
    qe_addendtime(qe);
    if (cc != nullptr) {
        long started = static_cast<long>(qe_option_getint(qe, QE_KEY_STARTSECS, 0));
        CCLOG(cc, LOG_DEBUG, "qe %s status %d event 0x%04x rc %d after %ld seconds\n", qe_id_s(qe), status, event,
              error, started > 0 ? static_cast<long>(qe_endsecs(qe)) - started : 0L);
    }
    // A first answer only: log_final can raise it to 1 for a deletion, and report_allowed can
    // still withhold the report.
    int due = c != nullptr && !silent && connector_generate_dlr(c, qe, status) ? 1 : 0;
    if (!silent && cc != nullptr)
        log_final(cc, qe, event, status, error, errtext, &due);
    if (c != nullptr)
        road_entry_ended(cc, qe, status, error, errtext, due && report_allowed(qe) ? 1 : 0);
    if (cc != nullptr) {
        connector_queue_delete(cc, qe);
        /* A late response must not find the ended entry. */
        connector_forget_qe(cc, qe);
    }
    // Runs while the entry is still whole, but after it has left the queue and the outstanding
    // operations.
    if (qe_dlr_post_response(qe) != nullptr)
        qe_dlr_post_response(qe)(cc, qe, static_cast<xlp_status_t>(status));
    if (c != nullptr) {
        if (!silent)
            access_chargemore(cc, qe);
        connector_clearcurrent(cc, qe);
    }
    qe_free(qe);
}

