/*
 * Decides what a failed send or connection means for the entry, the instance, the connector and
 * the mail domain. connector_update_retries first turns level, command and error into the
 * instance's retry state; the other steps then read its flags and times. A refused message goes
 * through connector_retry_or_terminate, a broken connection through connector_update_and_fail, and
 * both can end in connector_handle_failed, which closes, pauses or, after too many failures, calls
 * connector_handle_maxfailed. road_outcome maps the framework's events onto these steps. The retry
 * state must be updated before the entry and the connection are dealt with, since both depend on
 * it.
 */
#include "road/roadretry.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/dns.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/threadtype.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorwindow.h"
#include "model/qeutil.h"
#include "road/roadaddressrules.h"
#include "road/roaddlr.h"
#include "road/roadproxytype.h"
#include "road/roadreport.h"
#include "road/roadrequeue.h"
#include "road/roadretryscheme.h"
#include "road/roadterminate.h"
#include "routing/credit.h"

namespace {

bool is_mx(connector_t* c) { return (connector_getflags(c, 0) & CONNECTOR_FLAGBIT_MX) != 0; }

// Returns a copy taken under the lock, so callers can test several bits of one consistent value
// without holding it.
int retryflags_of(connectorchild_t* cc)
{
    mutex_guard guard(cc->threadlock);
    return cc->retryflags;
}

bool on_reader_thread(connectorchild_t* cc)
{
    // One lock covers both reads, so the thread pointer cannot change between the null test and
    // the comparison.
    mutex_guard guard(cc->readerlock);
    return cc->readerthread != nullptr && cc->readerthread == zekthread_self();
}

/* Raises the connector's hold-until time to now + delay. */
void hold_connector(connectorchild_t* cc, const struct timeval* delay)
{
    connector_t* c = cc->connector;
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    struct timeval until;
    tv_assign2(&until, secs, usecs);
    tv_add(&until, delay);
    {
        mutex_guard guard(c->reroutelock);
        // The time only moves forward: if another instance already holds the connector until
        // second 100, a new hold until 90 changes nothing.
        if (tv_compare(&c->holduntil, &until) >= 0)
            return;
        c->holduntil = until;
    }
    char text[64] = "";
    time_t when = until.tv_sec;
    struct tm local;
    if (localtime_r(&when, &local) != nullptr)
        std::strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y\n", &local);
    CCLOG(cc, LOG_DEBUG, "Holding until %s", text);
}

/* Step 4 of the scheme lookup: the connector's own values, then the
 * protocol's default rule. */
void apply_defaults(connectorchild_t* cc, int level, int command, int error)
{
    connector_t* c = cc->connector;
    {
        // The connector's values are stored first and the lock released before the protocol driver
        // runs, so the driver's rule starts from them and is called without threadlock held.
        mutex_guard guard(cc->threadlock);
        cc->retrytime = c->retrytime;
        cc->maxfailedconnects = c->maxfailedconnects;
        cc->maxfailedsleep = c->maxfailedsleep;
        tv_assign2(&cc->holddelay, c->retrytime, 0);
    }
    if (c->protodriver->func_update_retries != nullptr) {
        c->protodriver->func_update_retries(cc, level, command, error);
        return;
    }
    CCLOG(cc, LOG_DEBUG, "Using default retry values for command %d (0x%x) on level %d, error %d (0x%x) retryflags=%d\n",
          command, command, level, error, error, retryflags_of(cc));
}

void apply_row(connectorchild_t* cc, const retryinfo_t* row, int level)
{
    {
        // A row replaces the whole state, including the flags preset for a connection failure. A
        // connection row with no flags field therefore switches off both the retry and the
        // counting of failed connections.
        mutex_guard guard(cc->threadlock);
        cc->retrytime = row->retrytime;
        cc->maxfailedconnects = row->connects;
        cc->maxfailedsleep = row->maxsleep;
        cc->holddelay = row->holddelay;
        cc->retryflags = row->flags;
    }
    CCLOG(cc, LOG_DEBUG, "Using retry values for command %d..%d on level %d, error %d..%d holddelay=%ld.%06ld flags=%d\n",
          row->command_low, row->command_high, level, row->error_low, row->error_high,
          static_cast<long>(row->holddelay.tv_sec), static_cast<long>(row->holddelay.tv_usec), row->flags);
}

}  // namespace

void connector_update_retries(connectorchild_t* cc, int level, int command, int error)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    connector_t* c = cc->connector;
    bool mx = is_mx(c);
    {
        mutex_guard guard(cc->threadlock);
        // Starting from zero keeps flags and delay of an earlier failure out of this one. At
        // message level the flags stay 0 unless a row or the protocol's rule sets them, and 0
        // means the entry is not retried.
        cc->retryflags = 0;
        tv_assign2(&cc->holddelay, 0, 0);
        cc->lastlevel = level;
        cc->lastcommand = static_cast<xlp_operation_t>(command);
        cc->lasterror = error;
        // These presets hold when no row matches and the protocol has no rule of its own.
        if (level == RETRYINFO_LEVEL_CONNECTION) {
            cc->retryflags = mx ? RETRY_FLAG_RETRY | RETRY_FLAG_DOMAIN : RETRY_FLAG_RETRY | RETRY_FLAG_CONNECTION;
            tv_assign2(&cc->holddelay, c->retrytime, 0);
        }
    }
    CCLOG(cc, LOG_DEBUG2, "level %d cmd/status %d/%d with proxy state %d\n", level, command, error,
          cc_getproxystate(cc));
    if (const retryinfo_t* row = connector_retryscheme_find(c->retryscheme, level, command, error))
        apply_row(cc, row, level);
    else
        apply_defaults(cc, level, command, error);
    // The results are copied out so that the domain pause and the connector hold below run without
    // threadlock; hold_connector takes reroutelock, and the two locks are not nested here.
    struct timeval holddelay;
    int flags;
    {
        mutex_guard guard(cc->threadlock);
        holddelay = cc->holddelay;
        flags = cc->retryflags;
    }
    // An MX connector serves many domains, so only the failing domain is paused and the connector
    // as a whole is not held back.
    if (mx) {
        if (flags & RETRY_FLAG_DOMAIN)
            dns_pause(cc->domaininfo);
        return;
    }
    // A delay set at message level does not stop the connector; it acts through cc->holddelay,
    // which connector_retryqe adds to the entry's own hold time.
    if ((holddelay.tv_sec > 0 || holddelay.tv_usec > 0) && c->type == CONNECTOR_TYPE_OUTGOING &&
        level == RETRYINFO_LEVEL_CONNECTION)
        hold_connector(cc, &holddelay);
}

void connector_retry_or_terminate(connectorchild_t* cc, QE* qe, int command, connector_event_t event, int flags,
                                  int status, const char* errtext)
{
    if (cc == nullptr) {
        qe_free(qe);
        return;
    }
    // The protocol status serves as the error code matched against the scheme's message rows.
    connector_update_retries(cc, RETRYINFO_LEVEL_MESSAGE, command, status);
    int retryflags = retryflags_of(cc);
    CCLOG(cc, LOG_DEBUG2, "qe `%s' retryflags 0x%x status %d\n", qe_id_s(qe), retryflags, status);
    if (qe != nullptr) {
        // A status of 0 or an empty text leaves an earlier reason on the entry untouched.
        if (status > 0)
            qe_option_replaceint(qe, QE_KEY_REASON, status);
        if (errtext != nullptr && errtext[0] != '\0')
            qe_option_replace(qe, QE_KEY_REASONTEXT, errtext);
        // An entry bound to one instance is ended here with the real status and text; passed on to
        // connector_retryqe it would fail there as "maxtries reached" instead.
        if (!(retryflags & RETRY_FLAG_RETRY) || (qe->flags & QE_FLAG_INSTANCE)) {
            connector_terminateqe2(cc, qe, event, 0, XLP_STATUS_FAILED, status, errtext);
        } else {
            connector_log_qe(cc, event, qe, logdata_create2(0, status, errtext));
            /* A late response must not end the entry once it is queued
             * again. */
            connector_forget_qe(cc, qe);
            connector_retryqe(cc, qe);
        }
    }
    // The entry is consumed by now, so only the flags copied earlier decide what happens to the
    // connection. connector_handle_failed looks at the domain flag itself, hence the else.
    if (retryflags & RETRY_FLAG_CONNECTION)
        connector_handle_failed(cc, event, flags, status);
    else if (retryflags & RETRY_FLAG_DOMAIN)
        dns_pause(cc->domaininfo);
}

void connector_update_and_fail(connectorchild_t* cc, QE* qe, int level, connector_event_t event, int flags,
                               int status)
{
    if (cc == nullptr) {
        qe_free(qe);
        return;
    }
    CCLOG(cc, LOG_DEBUG2, "qe `%s' level %d event %d flags 0x%x status %d\n", qe_id_s(qe), level, event, flags,
          status);
    // The event number is passed as the command, so the command range of a matching scheme row is
    // compared with event numbers on this path.
    connector_update_retries(cc, level, event, status);
    // The instance must stop referring to the entry before the entry is handed on below.
    if (qe != nullptr)
        connector_clearcurrent(cc, qe);
    // The entry goes back before the connection is handled: if this failure is one too many,
    // connector_handle_failed moves the connector's queue to the failover, and an entry put back
    // there can go along.
    retryornotbusy(qe, cc);
    connector_handle_failed(cc, event, flags, status);
}

void retryornotbusy(QE* qe, connectorchild_t* cc)
{
    if (qe == nullptr)
        return;
    if (cc == nullptr || cc->connector == nullptr) {
        qe_free(qe);
        return;
    }
    // A failed connection normally says nothing about the entry, so it costs no try. In these
    // three cases it does count, and a proxied entry then fails at once in connector_retryqe.
    bool counted = (is_mx(cc->connector) && (retryflags_of(cc) & RETRY_FLAG_DOMAIN)) ||
                   (qe->flags & QE_FLAG_INSTANCE) || qe_url(qe) != nullptr;
    if (counted)
        connector_retryqe(cc, qe);
    else
        connector_addqe(cc->connector, qe);
}

void message_retryornotbusy(message_t* message, connectorchild_t* cc)
{
    if (message == nullptr)
        return;
    QE* qe = message->qe;
    // The message lets go of the entry first, because the call below consumes it.
    message->qe = nullptr;
    retryornotbusy(qe, cc);
}

void connector_handle_failed(connectorchild_t* cc, connector_event_t event, int flags, int error)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG, "event %d flags 0x%02x rc %d proxy state %d proxy flags 0x%02x\n", event, flags, error,
          cc_getproxystate(cc), cc_getproxyflags(cc));
    // Closing is left to the worker. The mark carries the level of the last retry update, and an
    // error of 0 becomes 1 so that the mark still reads as an error.
    if (on_reader_thread(cc)) {
        CCLOG(cc, LOG_DEBUG, "oops, called from a read thread! Marking it...\n");
        connector_mark_fail(cc, nullptr, cc->lastlevel, event, error != 0 ? error : 1);
        return;
    }
    if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE) {
        const char* domain = cc->domaininfo != nullptr ? cc->domaininfo->domainname : nullptr;
        connector_log(LOG_ERROR, event, cc, logdata_create2(0, error, domain));
    }
    // Below the error limit nothing is closed, counted or paused, and the session goes on.
    if (!error_filter(cc->error_limit, xgetsecs2(nullptr))) {
        CCLOG(cc, LOG_DEBUG, "error limit not reached\n");
        return;
    }
    // With a proxy partner attached only the partner is detached; the steps below, including the
    // count of failed connections, are skipped.
    if (cc_getproxystate(cc) > PROXY_FREE) {
        proxy_disconnect_me(cc);
        return;
    }
    connector_gentleclose(cc);
    connector_t* c = cc->connector;
    // An incoming connector does not dial out, so there is no reconnect to delay or count.
    if (c->type == CONNECTOR_TYPE_INCOMING)
        return;
    int retryflags = retryflags_of(cc);
    if (retryflags & RETRY_FLAG_DOMAIN) {
        char address[64] = "none";
        ipaddr_name(&cc->inaddr, address, sizeof(address), 1);
        CCLOG(cc, LOG_DEBUG2, "failing domain %s address %s\n",
              cc->domaininfo != nullptr ? cc->domaininfo->domainname : "none", address);
        dns_failedaddr(cc->domaininfo, &cc->inaddr);
    }
    // Here the session is already closed; the caller's flag only keeps this from counting as a
    // failed connection.
    if (!(retryflags & RETRY_FLAG_CONNECTION) || (flags & AFTERSEND_FLAG_NOCONNFAIL))
        return;
    int failed = __atomic_add_fetch(&cc->failedconnects, 1, __ATOMIC_RELAXED);
    CCLOG(cc, LOG_DEBUG, "failedconnects %d currmaxfailedconnects %d\n", failed, cc->maxfailedconnects);
    cc_setstate(cc, ZEKTHREADSTATE_ERROR);
    // With a limit of 3, failures one and two pause for retrytime and the third goes on to the
    // long sleep. A limit below 1 never leads there.
    if (cc->maxfailedconnects < 1 || failed < cc->maxfailedconnects)
        connector_pause(cc, cc->retrytime);
    else
        connector_handle_maxfailed(cc);
}

void connector_handle_maxfailed(connectorchild_t* cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return;
    // The count starts afresh, so after the sleep the instance again has its full number of
    // attempts.
    ZEK_RELAXED_STORE(cc->failedconnects, 0);
    connector_disconnect(cc);
    cc_setstate(cc, ZEKTHREADSTATE_ERROR);
    char reason[128];
    std::snprintf(reason, sizeof(reason), "maxfailedconnects reached, sleeping for %d seconds", cc->maxfailedsleep);
    connector_log(LOG_ERROR, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create2(0, 0, reason));
    // Moved before the pause, so the entries need not wait out the long sleep. The 0 keeps the
    // reroute guard on: when several instances reach their limit together, the queue moves once.
    connector_reroute_queue(cc->connector, 0);
    connector_pause(cc, cc->maxfailedsleep);
}

void road_outcome(const connector_outcome_t* o)
{
    if (o == nullptr)
        return;
    switch (o->kind) {
    case CONNECTOR_OUTCOME_RETRIES:
        connector_update_retries(o->cc, o->level, o->command, o->error);
        return;
    case CONNECTOR_OUTCOME_REFUSED:
        connector_retry_or_terminate(o->cc, o->qe, o->command, o->event, o->flags, o->status, o->errtext);
        return;
    case CONNECTOR_OUTCOME_BROKEN:
        connector_update_and_fail(o->cc, o->qe, o->level, o->event, o->flags, o->status);
        return;
    case CONNECTOR_OUTCOME_FAILED:
        connector_handle_failed(o->cc, o->event, o->flags, o->error);
        return;
    case CONNECTOR_OUTCOME_ENDED:
        connector_terminateqe2(o->cc, o->qe, o->event, o->flags, o->status, o->error, o->errtext);
        return;
    case CONNECTOR_OUTCOME_RETRY:
        // connector_retryqe reads the instance without a test, so an entry without one is freed
        // here.
        if (o->cc == nullptr) {
            qe_free(o->qe);
            return;
        }
        connector_retryqe(o->cc, o->qe);
        return;
    case CONNECTOR_OUTCOME_REROUTE:
        // For this kind the flags field carries orphan_unknown.
        connector_reroute_queue(o->connector, o->flags);
        return;
    }
    // Reached only by a kind without a case, as the cases above all return; the entry is freed
    // because this function consumes it.
    xlog(LOG_ERROR, "entry `%s' dropped: unknown outcome %d\n", qe_id_s(o->qe), static_cast<int>(o->kind));
    qe_free(o->qe);
}
