/*
 * Builds a queue entry from the instance that received a message, and makes and frees the PDU
 * records cut from entries. Entry creation reads the clock, copies session details under the user
 * lock, then applies the connector's settings. Cutting itself is delegated to the installed split
 * hook, with a refusal as the fallback.
 */
#include "connector/connectorentry.h"

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectorregistry.h"
#include "model/qeutil.h"
#include "store/qedb.h"

namespace {

void with_instance(connectorchild_t* cc, QE* qe)
{
    // One lock spans all three reads; a NULL field leaves its option untouched.
    mutex_guard guard(cc->userlock);
    if (cc->remoteip != nullptr)
        qe_option_replace(qe, QE_KEY_REMOTEIP, cc->remoteip);
    if (cc->remoteport != nullptr)
        qe_option_replace(qe, QE_KEY_REMOTEPORT, cc->remoteport);
    if (cc->username != nullptr)
        qe_option_replace(qe, QE_KEY_USERNAME, cc->username);
}

void with_connector(connectorchild_t* cc, QE* qe)
{
    connector_t* c = cc->connector;
    qe_option_replace(qe, QE_KEY_CONNECTOR, c->name);
    qe_option_replaceint(qe, QE_KEY_QPRIORITY, c->qpriority);
    // The entry's current header is released first, because the next line overwrites its only
    // pointer here.
    udh_free(qe->udh);
    qe->udh = connector_createudh(c);
    qe->udh_state = XLP_STATE_NEW;
    qe->udh_flags |= QE_UDH_GENERATED;
    const char* origin = connector_option_get(c, QE_KEY_ORIGIN);
    if (origin != nullptr)
        qe_option_replace(qe, QE_KEY_ORIGIN, origin);
    else
        qe_option_delete(qe, QE_KEY_ORIGIN);
}

}  // namespace

QE* connector_createqe(connectorchild_t* cc)
{
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    QE* qe = qe_create_at2(secs, usecs);
    if (cc != nullptr) {
        with_instance(cc, qe);
        connector_t* c = cc->connector;
        // -1 stands for unset, so a configured VP of -1 is not copied either.
        if (int vp = connector_option_getint(c, QE_KEY_VP, -1); vp != -1)
            qe_option_replaceint(qe, QE_KEY_VP, vp);
        if (c != nullptr)
            with_connector(cc, qe);
        // Only an entry made for an instance gets its id here.
        qe_db_getid(qe);
        CCLOG(cc, LOG_DEBUG2, "created qe `%s'\n", qe_id_s(qe));
    } else {
        xlog(LOG_DEBUG2, "%s: unknown created qe\n", __func__);
    }
    qe_option_replaceint(qe, QE_KEY_STARTSECS, static_cast<int>(secs));
    // Whole milliseconds within the second, rounded down: 250999 microseconds give 250.
    qe_option_replaceint(qe, QE_KEY_STARTMSECS, usecs / 1000);
    return qe;
}

udh_t* connector_createudh(connector_t*) { return udh_create(UDH_FLAG_ALWAYS_CONCAT); }

qepdu_t* qepdu_create(QE* qe)
{
    auto* pdu = static_cast<qepdu_t*>(zek_calloc(1, sizeof(qepdu_t)));
    pdu->qe = qe;
    pdu->seqno = 1;
    vbuf_init0(&pdu->sourceaddr);
    vbuf_init0(&pdu->destaddr);
    // The message starts in the record's own array, so a bytewise copy of the PDU would still
    // refer to the original's storage.
    vbuf_initbuf(&pdu->msg, pdu->msgbuf, sizeof pdu->msgbuf);
    return pdu;
}

void qepdu_free(qepdu_t* qepdu)
{
    if (qepdu == nullptr)
        return;
    udh_free(qepdu->udh);
    vbuf_freeptr(&qepdu->sourceaddr);
    vbuf_freeptr(&qepdu->destaddr);
    // Must precede freeing the record, which contains msgbuf.
    vbuf_freeptr(&qepdu->msg);
    zek_free(qepdu);
}

int connector_cut_pdus(connectorchild_t* cc, pbuf_t* pdus, QE* qe, int* event)
{
    if (auto split = connector_get_hooks()->split)
        return split(cc, pdus, qe, event);
    // Without a hook, pdus stays untouched and the caller gets 11, plus a reject event if it
    // passed a place for one.
    xlog(LOG_ERROR, "%s: no road installed to split qe `%s'\n", __func__, qe_id_s(qe));
    if (event != nullptr)
        *event = CONNECTOR_EVENT_REJECT;
    return 11;
}
