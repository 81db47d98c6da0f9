#include "road/roadreport.h"

#include "connector/connectorchild.h"
#include "connector/connectorflags.h"
#include "connector/reportevents.h"
#include "road/road.h"
#include "routing/dlr.h"

namespace {

/* The report record of an entry accepted into a target's queue; an entry
 * without destination gets none. */
int entry_queued(connectorchild_t* cc, connector_t* target, QE* qe, int, int, int dlrvalue)
{
    if (target == nullptr || dlrvalue <= 0)
        return 0;
    dlr_add(cc, qe, dlrvalue);
    return qe_option_get(qe, QE_KEY_DESTADDR) != nullptr ? REPORT_EVENT_RECORD : 0;
}

void entry_unqueued(connector_t*, QE* qe, int made)
{
    if ((made & REPORT_EVENT_RECORD) == 0)
        return;
    dlr_t* dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr)
        return;
    dlr_remove(dlr);
    dlr_release(dlr);
}

void entry_submitted(connectorchild_t* cc, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr, int asked)
{
    dlr_setsubmitted_or_fake(cc, qe, sourceaddr, destaddr);
    if (!asked)
        dlr_update(cc, qe, nullptr);
}

void entry_answered(connectorchild_t* cc, QE* qe, const qepdu_t* pdu, int status, const char* key)
{
    if (pdu == nullptr) {
        if (connector_getflags(cc->connector, CONNECTOR_FLAGWORD_NODLR) & CONNECTOR_FLAGBIT_NODLR)
            dlr_update(cc, qe, key);
        return;
    }
    if (pdu->dlr > 0)
        dlr_update(cc, qe, status == 0 ? key : nullptr);
}

void entry_ended(connectorchild_t* cc, QE* qe, int status, int error, const char* errtext, int report)
{
    if (report)
        dlr_send(cc, qe, status, error, errtext);
}

}  // namespace

void road_report_install(void)
{
    report_events_t events = {};
    events.entry_queued = entry_queued;
    events.entry_unqueued = entry_unqueued;
    events.entry_submitted = entry_submitted;
    events.entry_answered = entry_answered;
    events.entry_ended = entry_ended;
    events.entry_received = connector_handle_received;
    events.report_owed = road_report_owed;
    events.report_received = dlr_extract_and_send;
    events.session_closed = dlr_clear_unmatched;
    events.cancel_info = dlr_messageinfo_fields;
    report_events_install(&events);
}
