/*
 * Turns one event in the life of an entry or an instance into a connector_outcome_t and passes it
 * to the installed outcome hook. The builders start from a zeroed record made by outcome_of, set
 * the fields their kind uses and call connector_outcome, which runs the hook before it returns.
 * The record lives on the builder's stack and errtext stays a borrowed pointer, so a hook that
 * needs either one later has to copy it.
 */
#include "connector/connectoroutcome.h"

#include "base/log.h"
#include "connector/cclog.h"
#include "connector/connectorregistry.h"

void connector_outcome(const connector_outcome_t* outcome)
{
    if (outcome == nullptr)
        return;
    if (auto road = connector_get_hooks()->outcome) {
        road(outcome);
        return;
    }
    // Without a hook, an outcome that carries no entry ends here unlogged, as there is nothing to
    // release.
    if (outcome->qe == nullptr)
        return;
    xlog(LOG_ERROR, "entry `%s' dropped: no road is installed for outcome %d\n", qe_id_s(outcome->qe),
         static_cast<int>(outcome->kind));
    // The entry came with the outcome, so it ends here; its id has to be printed before this call.
    qe_free(outcome->qe);
}

namespace {

connector_outcome_t outcome_of(connector_outcome_kind_t kind, connectorchild_t* cc, QE* qe)
{
    // Fields a kind does not set read as 0 or NULL: a RETRY record has level, status and error 0.
    connector_outcome_t o = {};
    o.kind = kind;
    o.cc = cc;
    o.qe = qe;
    return o;
}

}  // namespace

void connector_outcome_retries(connectorchild_t* cc, int level, int command, int error)
{
    connector_outcome_t o = outcome_of(CONNECTOR_OUTCOME_RETRIES, cc, nullptr);
    o.level = level;
    o.command = command;
    o.error = error;
    connector_outcome(&o);
}

void connector_outcome_refused(connectorchild_t* cc, QE* qe, int command, connector_event_t event, int flags,
                               int status, const char* errtext)
{
    connector_outcome_t o = outcome_of(CONNECTOR_OUTCOME_REFUSED, cc, qe);
    o.command = command;
    o.event = event;
    o.flags = flags;
    o.status = status;
    o.errtext = errtext;
    connector_outcome(&o);
}

void connector_outcome_broken(connectorchild_t* cc, QE* qe, int level, connector_event_t event, int flags,
                              int status)
{
    connector_outcome_t o = outcome_of(CONNECTOR_OUTCOME_BROKEN, cc, qe);
    o.level = level;
    o.event = event;
    o.flags = flags;
    o.status = status;
    connector_outcome(&o);
}

void connector_outcome_failed(connectorchild_t* cc, connector_event_t event, int flags, int error)
{
    connector_outcome_t o = outcome_of(CONNECTOR_OUTCOME_FAILED, cc, nullptr);
    o.event = event;
    o.flags = flags;
    o.error = error;
    connector_outcome(&o);
}

void connector_outcome_ended(connectorchild_t* cc, QE* qe, connector_event_t event, int flags, int status, int error,
                             const char* errtext)
{
    connector_outcome_t o = outcome_of(CONNECTOR_OUTCOME_ENDED, cc, qe);
    o.event = event;
    o.flags = flags;
    o.status = status;
    o.error = error;
    o.errtext = errtext;
    connector_outcome(&o);
}

void connector_outcome_retry(connectorchild_t* cc, QE* qe)
{
    connector_outcome_t o = outcome_of(CONNECTOR_OUTCOME_RETRY, cc, qe);
    connector_outcome(&o);
}

void connector_outcome_reroute(connector_t* connector, int orphan_unknown)
{
    connector_outcome_t o = outcome_of(CONNECTOR_OUTCOME_REROUTE, nullptr, nullptr);
    o.connector = connector;
    // For this kind flags holds orphan_unknown, not AFTERSEND bits.
    o.flags = orphan_unknown;
    connector_outcome(&o);
}

void connector_hold_unanswered(connectorchild_t* cc)
{
    // A retrytime of 0 or below counts as not set: 0 gives 30 seconds, 5 gives 5.
    int secs = cc->connector->retrytime > 0 ? cc->connector->retrytime : CONNECTOR_DEFAULT_RETRYTIME;
    cc->holddelay.tv_sec = secs;
    cc->holddelay.tv_usec = 0;
}
