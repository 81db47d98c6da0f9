/*
 * Keeps the route log, the delivery report records and the store for queries in step with a queue
 * entry as it is queued, taken back, requeued, submitted, answered and ended. The functions hold
 * no state of their own: road_entry_queued returns a mask of what it made, and road_entry_unqueued
 * needs that mask to undo it. Connector flags decide how much is logged and whether an entry is
 * kept for queries.
 */
#include "road/roadreport.h"

#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "connector/roadhooks.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"
#include "routing/kwstore.h"
#include "routing/routelog.h"

namespace {

// CONNECTOR_FLAG supplies both the word and the bit, which is why callers seem to pass one
// argument less. Without a connector the flag counts as not set. The cast is there because
// connector_getflags takes a non-const pointer.
bool has_connector_flag(const connector_t* c, int word, int bit)
{
    return c != nullptr && (connector_getflags(const_cast<connector_t*>(c), word) & bit) != 0;
}

const char* name_of(const connector_t* c) { return c != nullptr ? c->name : nullptr; }

/* The route-log switches of the connector that logs. */
void log_update(const connector_t* logger, QE* qe, int status, const connector_t* target)
{
    routelog_update(qe, status, name_of(target),
                    has_connector_flag(logger, CONNECTOR_FLAG(ENABLE_MESSAGEBODY)),
                    has_connector_flag(logger, CONNECTOR_FLAG(ENABLE_MESSAGEOPTION)));
}

/* A normal message accepted for a connector that keeps it for queries,
 * or received on one that does. */
bool kept_for_queries(connectorchild_t* cc, const connector_t* target, const QE* qe)
{
    // An entry without a message type counts as normal, and one without a target is not kept.
    return target != nullptr && qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL) == XLP_MSGTYPE_NORMAL &&
           (has_connector_flag(cc->connector, CONNECTOR_FLAG(SAVE_SMSCIDS_IN)) ||
            has_connector_flag(target, CONNECTOR_FLAG(SAVE_SMSCIDS_OUT)));
}

}  // namespace

int road_entry_queued(connectorchild_t* cc, connector_t* target, QE* qe, int status, int flags, int dlrvalue)
{
    int made = 0;
    if ((flags & ROAD_REPORT_ROUTELOG) != 0) {
        // The switches come from the receiving connector but the name from the target, which may
        // be NULL. Later updates take both from one connector.
        routelog_add(qe, status, name_of(target),
                     has_connector_flag(cc->connector, CONNECTOR_FLAG(ENABLE_MESSAGEBODY)),
                     has_connector_flag(cc->connector, CONNECTOR_FLAG(ENABLE_MESSAGEOPTION)));
        made |= ROAD_REPORT_ROUTELOG;
    }
    if (kept_for_queries(cc, target, qe))
        kwstore_add(cc, qe, nullptr, nullptr, nullptr);
    if (target == nullptr || dlrvalue <= 0)
        return made;
    dlr_add(cc, qe, dlrvalue);
    // The record bit is set only for an entry with a destination address; without the bit
    // road_entry_unqueued looks for no record.
    return made | (qe_option_get(qe, QE_KEY_DESTADDR) != nullptr ? ROAD_REPORT_RECORD : 0);
}

void road_entry_unqueued(connector_t* target, QE* qe, int made)
{
    // The log entry is not removed but updated to failed.
    if ((made & ROAD_REPORT_ROUTELOG) != 0)
        log_update(target, qe, XLP_STATUS_FAILED, target);
    if ((made & ROAD_REPORT_RECORD) == 0)
        return;
    dlr_t* dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr)
        return;
    // The release comes last because dlr is still in use until then.
    dlr_remove(dlr);
    dlr_release(dlr);
}

void road_entry_requeued(connector_t* target, QE* qe, int status) { log_update(target, qe, status, target); }

void road_entry_submitted(connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr, int asked)
{
    dlr_setsubmitted_or_fake(cc, qe, sourceaddr, destaddr);
    // When no report was asked for, the record is updated at once and without a key.
    if (!asked)
        dlr_update(cc, qe, nullptr);
}

// Works in two ways: without a pdu status is not looked at, and with one it decides both the key
// and the log.
void road_entry_answered(connectorchild_t* cc, QE* qe, const qepdu_t* pdu, int status, const char* key)
{
    if (pdu == nullptr) {
        if (connector_getflags(cc->connector, CONNECTOR_FLAGWORD_NODLR) & CONNECTOR_FLAGBIT_NODLR)
            dlr_update(cc, qe, key);
        /* The kept entry takes the centre's own id, not the key a
         * report record falls back to. */
        const char* smscid = qe_option_get(qe, QE_KEY_SMSCID);
        if (smscid != nullptr && has_connector_flag(cc->connector, CONNECTOR_FLAG(SAVE_SMSCIDS_OUT)))
            kwstore_add(cc, qe, qe_option_get(qe, QE_KEY_SOURCEADDR), qe_option_get(qe, QE_KEY_DESTADDR), smscid);
        return;
    }
    // The key is passed on only after success; a failed answer updates the record with NULL in its
    // place.
    if (pdu->dlr > 0)
        dlr_update(cc, qe, status == 0 ? key : nullptr);
    // Success leaves the route log as it is.
    if (status != 0)
        log_update(cc->connector, qe, XLP_STATUS_FAILED, cc->connector);
}

// The route log gets the status in every case, while error and errtext are used only when a report
// is sent.
void road_entry_ended(connectorchild_t* cc, QE* qe, int status, int error, const char* errtext, int report)
{
    log_update(cc->connector, qe, status, cc->connector);
    if (report)
        dlr_send(cc, qe, status, error, errtext);
}

void road_report_install(void)
{
    // Zeroed first, so that hooks not set here are NULL.
    connector_road_hooks_t events = {};
    events.session_closed = dlr_clear_unmatched;
    connector_install_road_hooks(&events);
}
