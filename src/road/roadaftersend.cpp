/*
 * Takes the peer's answer to a sent PDU and decides what becomes of the message.
 * connector_handle_response matches the answer to its pending operation by transaction number,
 * counts it on the entry under the entry's lock, and wakes the worker. Only the answer that
 * completes the entry goes on to the response hook and connector_after_send. That function updates
 * the statistics and then either retries or ends the entry; both consume it, so nothing may touch
 * the entry afterwards.
 */
#include "road/roadaftersend.h"

#include "base/dns.h"
#include "base/log.h"
#include "base/qstats.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "connector/csm.h"
#include "road/roadreport.h"
#include "road/roadretry.h"
#include "road/roadsplit.h"
#include "road/roadterminate.h"
#include "store/dlrdb.h"

namespace {

/* Ends an entry (consumed) with its final status. */
void end_entry(connectorchild_t* cc, QE* qe, int event, int flags, int status, int error, const char* text)
{
    connector_terminateqe2(cc, qe, static_cast<connector_event_t>(event), flags, status, error, text);
}

/* A failed send: retried or ended as FAILED (consumed). */
void retry_or_terminate(connectorchild_t* cc, QE* qe, unsigned long operation, int flags, int status,
                        const char* text)
{
    connector_retry_or_terminate(cc, qe, static_cast<int>(operation), CONNECTOR_EVENT_SEND, flags, status, text);
}

/* The outcome of one refused PDU. */
void count_nack(connectorchild_t* cc, QE* qe, qepdu_t* pdu, int status, const char* errtext)
{
    qe->npdusnaked++;
    road_entry_answered(cc, qe, pdu, status, nullptr);
    // Only an entry of several PDUs gets a log line for each of them.
    if (qe_option_getint(qe, QE_KEY_PDUSEQMAX, 1) > 1)
        connector_log_qepdu(cc, pdu, logdata_create2(0, status, errtext));
    // Each refusal overwrites REASON, so after several the latest one stands.
    qe_option_replaceint(qe, QE_KEY_REASON, status);
    if (errtext != nullptr)
        qe_option_replace(qe, QE_KEY_REASONTEXT, errtext);
}

/* The message centre's id of the first PDU: SMSCID, and what the road
 * keeps of the answer. */
void record_smscid(connectorchild_t* cc, QE* qe, qepdu_t* pdu, const char* smscid)
{
    const char* key = smscid;
    // Where no delivery reports are expected, the entry's own id stands in for a missing one. With
    // report support SMSCID is left unset and the key below stays null.
    if (key == nullptr && !(connector_getflags(cc->connector, 1) & CONNECTOR_FLAGBIT_DLR_SUPPORT))
        key = qe_id_s(qe);
    if (key != nullptr)
        qe_option_replace(qe, QE_KEY_SMSCID, key);
    road_entry_answered(cc, qe, pdu, 0, key);
}

void count_ack(connectorchild_t* cc, QE* qe, qepdu_t* pdu, const char* smscid)
{
    qe->npdusacked++;
    // Goes by the PDU's number and not by the order of arrival, as answers to the parts may come
    // in any order.
    if (pdu->seqno == 1)
        record_smscid(cc, qe, pdu, smscid);
    if (qe_option_getint(qe, QE_KEY_PDUSEQMAX, 1) > 1)
        connector_log_qepdu(cc, pdu, logdata_create1(LOGDATA_FLAG_OK, 0));
}

/* The key the report record is matched by: SCTS, else SMSCID, else the
 * entry's id. */
const char* message_key(QE* qe)
{
    const char* scts = qe_option_get(qe, QE_KEY_SCTS);
    // Fills in a missing SMSCID as a side effect, so calling this can change the entry.
    if (scts != nullptr && qe_option_get(qe, QE_KEY_SMSCID) == nullptr)
        qe_option_replace(qe, QE_KEY_SMSCID, scts);
    if (scts != nullptr)
        return scts;
    const char* smscid = qe_option_get(qe, QE_KEY_SMSCID);
    return smscid != nullptr ? smscid : qe_id_s(qe);
}

/* The worker learns of room in its window: at once, or from a gathering
 * reader once per pass. */
void response_read(connectorthread_t* ct)
{
    if ((ct->flags & CT_FLAG_GATHER) != 0)
        ct->flags |= CT_FLAG_RESPONSE_WAKE;
    else
        cc_wakeup(ct->cc, CSM_EVENT_GOT_MSG_RESPONSE);
}

}  // namespace

void connector_handle_response(connectorthread_t* ct, int trn, unsigned long operation, int status, const char* smscid,
                          int respstatus, const char* errtext)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG2, "trn %d operation 0x%02lx status %d smscid `%s' respstatus %d\n", trn, operation, status,
          smscid != nullptr ? smscid : "", respstatus);
    if (c->protodriver->func_clear_trn != nullptr)
        c->protodriver->func_clear_trn(cc, trn);
    // The operation is taken off the queue, so a second answer with the same number finds nothing
    // and ends in the branch below.
    opsent_t* op = connector_queue_extractopsent(cc, trn, 1);
    if (op == nullptr || op->qepdu == nullptr) {
        if (op == nullptr)
            CCLOG(cc, LOG_WARNING, "Could not find operation with trn %d, invalid trn or response received too late\n",
                  trn);
        opsent_free(op);
        // The worker is told even though no entry was found.
        response_read(ct);
        return;
    }
    if (op->created != 0)
        ct_update_windowsize(ct);
    qepdu_t* pdu = op->qepdu;
    // Detached first, so that opsent_free leaves the PDU alone; it is needed to the end of this
    // function and freed there.
    op->qepdu = nullptr;
    opsent_free(op);
    QE* qe = pdu->qe;
    /* A report record the answer makes is listed for the store's batch
     * writer under the entry's lock and waited for once the lock is
     * released. */
    bool defer_records = dlr_db_deferring() == 0;
    // Switched on only when no deferral is running, so that one begun further out is not ended
    // here.
    if (defer_records)
        dlr_db_defer(1);
    qe_lock(qe);
    CCLOG(cc, LOG_DEBUG, "trn %d is pdu %d of qe `%s'\n", trn, pdu->seqno, qe_id_s(qe));
    {
        mutex_guard guard(cc->threadlock);
        // Any matched answer, a refusal included, restarts the count of expired operations.
        cc->nexpired = 0;
    }
    if (status != 0)
        count_nack(cc, qe, pdu, status, errtext);
    else
        count_ack(cc, qe, pdu, smscid);
    // These three are worked out under the lock for use after its release. With PDUSEQMAX 3, two
    // acks and one nack give 3 answers: finished, but refused, so the entry goes on without
    // AFTERSEND_FLAG_OK.
    int answered = qe->npdusacked + qe->npdusnaked;
    bool refused = qe->npdusnaked > 0;
    bool finished = answered == qe_option_getint(qe, QE_KEY_PDUSEQMAX, 1);
    qe_lock_release(qe);
    if (defer_records)
        dlr_db_defer(0);
    response_read(ct);
    if (finished) {
        // The report hook takes precedence; at most one of the two runs, and it runs before the
        // entry can be consumed.
        if (qe_dlr_post_response(qe) != nullptr)
            qe_dlr_post_response(qe)(cc, qe, static_cast<xlp_status_t>(respstatus));
        else if (qe_post_response(qe) != nullptr)
            qe_post_response(qe)(cc, qe, respstatus);
        connector_after_send(ct, qe, operation, status, errtext, refused ? 0 : AFTERSEND_FLAG_OK);
    }
    qepdu_free(pdu);
}

xlp_status_t connector_xlp_status_after_send(connectorthread_t* ct, int flags)
{
    if (!(flags & AFTERSEND_FLAG_OK))
        return XLP_STATUS_FAILED;
    connector_t* c = ct->cc->connector;
    // With reports to come, acceptance by the peer is only RELAYED; without them it is taken as
    // the final result.
    return (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_DLR_SUPPORT) ? XLP_STATUS_RELAYED : XLP_STATUS_DELIVERED;
}

void connector_after_send(connectorthread_t* ct, QE* qe, unsigned long operation, int status, const char* errtext,
                     int flags)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "qe `%s' operation 0x%02lx status %d flags 0x%x\n", qe_id_s(qe), operation, status,
          static_cast<unsigned>(flags));
    time_t now = xgetsecs2(__func__);
    xlp_status_t after = connector_xlp_status_after_send(ct, flags);
    if (after == XLP_STATUS_DELIVERED && cc->domaininfo != nullptr)
        dns_mailsent(cc->domaininfo, now);
    // The default is 0 here, not 1, to tell a missing count from a stored one; a missing count is
    // then stored as 1.
    int npdus = qe_option_getint(qe, QE_KEY_PDUSEQMAX, 0);
    if (npdus == 0) {
        npdus = 1;
        qe_option_replaceint(qe, QE_KEY_PDUSEQMAX, 1);
    }
    // Called while the entry is still at hand, before it is retried or ended, and for failures
    // too.
    if (auto result = connector_plugins()->result)
        result(cc, SEND_PLUGIN_AFTER_SEND, qe, after, errtext);
    // Counts PDUs, not messages: an entry of 3 parts adds 3 to both the connector and the
    // instance, whether or not the send succeeded.
    qstats_inc2(c->qstats, npdus, now);
    qstats_inc2(cc->qstats, npdus, now);
    if (after == XLP_STATUS_FAILED) {
        retry_or_terminate(cc, qe, operation, flags, status, errtext);
        // The entry has been consumed by the call above and must not reach the steps below.
        return;
    }
    // The null PDU stands for the entry as a whole. This has to come before end_entry, which
    // consumes the entry that the key may point into.
    road_entry_answered(cc, qe, nullptr, 0, message_key(qe));
    end_entry(cc, qe, CONNECTOR_EVENT_SEND, flags, after, status, errtext);
}
