#include "road/roadqueue.h"

#include <cstdio>

#include "base/log.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/orphans.h"
#include "daemon/zekd.h"
#include "model/qeutil.h"
#include "road/roadproxytype.h"
#include "road/roadreport.h"
#include "routing/dlr.h"
#include "store/qedb.h"

namespace {

/* XLP keywords the queueing reads and writes. */
constexpr int kExtraDestaddr = 221;
constexpr int kOriginalId = 227;
constexpr int kOriginalDlr = 228;

/* The refusal of an entry without route while orphans are off. */
void reject_unrouted(connectorchild_t* cc, QE* qe)
{
    vbuf_t text;
    vbuf_init0(&text);
    char user[256] = "";
    {
        mutex_guard guard(cc->userlock);
        if (cc->username != nullptr)
            std::snprintf(user, sizeof user, "%s", cc->username);
    }
    const char* source = qe_option_get(qe, QE_KEY_SOURCEADDR);
    vbuf_append(&text, "message received on connector `");
    vbuf_append(&text, cc->nameno);
    vbuf_append(&text, "' by user `");
    vbuf_append(&text, user);
    vbuf_append(&text, "' with source '");
    vbuf_append(&text, source != nullptr ? source : "");
    vbuf_append(&text, "' has no valid route and is therefore rejected");
    periodic_entry(cc, LOG_WARNING, &text);
    vbuf_freeptr(&text);
    const char* dest = qe_option_get(qe, QE_KEY_DESTADDR);
    xlog(LOG_WARNING, "%s: %s message with source `%s' destination `%s' by username `%s' rejected, no valid route found\n",
         __func__, cc->nameno, source != nullptr ? source : "", dest != nullptr ? dest : "", user);
}

/* For an entry bound to an instance of target and received on a proxy
 * session: 0 not proxied, 1 proxied (its report value gains
 * DLRVALUE_PROXY), -1 the partner instance is free or closing and
 * takes nothing more. The session's proxy state says whether it has
 * partners: the bind proxy queues the client's bind and unbind with the
 * session's proxy lock held, so that lock is not taken here. */
int proxy_target(connectorchild_t* cc, connector_t* target, QE* qe)
{
    if (qe->instance < 0 || cc_getproxystate(cc) == PROXY_FREE)
        return 0;
    connectorchild_t* partner = target != nullptr ? connector_getchild(target, qe->instance) : nullptr;
    if (partner == nullptr)
        return 1;
    int state = cc_getproxystate(partner);
    if (state == PROXY_FREE) {
        xlog(LOG_DEBUG2, "%s: %s target %s has state %d proxy state FREE\n", __func__, cc->nameno, partner->nameno,
             static_cast<int>(cc_getstate(partner)));
        return -1;
    }
    if (cc_getproxyflags(partner) & (PROXY_FLAG_LOGGED_OUT | PROXY_FLAG_DISCONNECTING))
        return -1;
    return 1;
}

/* An entry that ends here may already be stored: one answered while it
 * waited for the routing worker, or an orphan routed again. Its record
 * goes with it, or it would be loaded and refused again at every start. */
void free_refused(QE* qe) { qe_free2(qe, (qe->flags & QE_FLAG_STORED) != 0 ? 1 : 0); }

}  // namespace

int connector_addqe_and_log(connectorchild_t* cc, connector_t* target, QE* qe, int flags, qeid_t* id)
{
    int dlrvalue = qe->wants_dlr;
    int proxied = proxy_target(cc, target, qe);
    if (proxied < 0) {
        xlog(LOG_WARNING, "%s: %s proxy target of qe `%s' cannot take it\n", __func__, cc->nameno, qe_id_s(qe));
        free_refused(qe);
        return ADDQE_PROXY;
    }
    if (proxied > 0)
        dlrvalue |= DLRVALUE_PROXY;
    int status = XLP_STATUS_QUEUED;
    if (target == nullptr) {
        if (orphans_refuse()) {
            reject_unrouted(cc, qe);
            free_refused(qe);
            return ADDQE_NOROUTE;
        }
        flags |= ADDQE_ORPHAN;
        status = XLP_STATUS_ORPHANED;
    }
    if (qe_db_getid(qe) != 0 || qe_id_s(qe)[0] == '\0') {
        xlog(LOG_ERROR, "%s: %s could not get an id for the message\n", __func__, cc->nameno);
        qe_free2(qe, 0);
        return ADDQE_NOID;
    }
    xlog(LOG_DEBUG, "%s: %s qe `%s' routed to %s\n", __func__, cc->nameno, qe_id_s(qe),
         target != nullptr ? target->name : "orphan queue");
    if (id != nullptr) {
        id->i = qe->id_private;
        std::snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
    }
    if ((qe->flags & QE_FLAG_INSTANCE) != 0)
        qe->flags |= QE_FLAG_NOSAVE;
    if (target != nullptr && cc->connector != nullptr && cc->connector->protodriver->func_update_id != nullptr)
        cc->connector->protodriver->func_update_id(cc, target, qe);
    if (qe->wants_dlr > 0 && qe_option_get(qe, kExtraDestaddr) != nullptr) {
        qe->wants_dlr = 0;
        qe_option_replaceint(qe, QE_KEY_DLR, 0);
        dlrvalue = 0;
    }
    int asked = 0;
    if ((flags & ADDQE_NOLOG) == 0) {
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(flags, status));
        if ((flags & ADDQE_NOROUTELOG) == 0)
            asked = ROAD_REPORT_ROUTELOG;
        connector_submit_copy(cc, qe);
    }
    if (target == nullptr) {
        road_entry_queued(cc, nullptr, qe, status, asked, 0);
        orphan_add(qe, zekd.persistfiles);
        return ADDQE_OK;
    }
    int made = road_entry_queued(cc, target, qe, status, asked, qe->wants_dlr > 0 ? dlrvalue : 0);
    int kept = 0;
    if (connector_add_to_user2(target, qe, zekd.persistfiles, &kept) == 0)
        return ADDQE_OK;
    if (kept) {
        if (made != 0)
            road_entry_unqueued(target, qe, made);
        qe_free2(qe, 0);
    }
    return ADDQE_FAILED;
}

void connector_submit_copy(connectorchild_t* cc, QE* qe)
{
    connector_t* c = cc->connector;
    if (c == nullptr || c->copy_to == nullptr)
        return;
    connector_t* to = connector_getbyname(c->copy_to);
    if (to == nullptr) {
        xlog(LOG_WARNING, "%s: %s COPY_TO names no connector `%s'\n", __func__, cc->nameno, c->copy_to);
        return;
    }
    QE* copy = qe_duplicate(qe);
    if (copy == nullptr)
        return;
    qe_option_delete(copy, QE_KEY_ID);
    qe_clear_id(copy);
    if (qe_db_getid(copy) != 0 || qe_id_s(copy)[0] == '\0') {
        qe_free2(copy, 0);
        return;
    }
    qe_option_replace(copy, kOriginalId, qe_id_s(qe));
    qe_option_replaceint(copy, kOriginalDlr, qe_option_getint(qe, QE_KEY_DLR, 0));
    qe_option_delete(copy, QE_KEY_DLR);
    copy->wants_dlr = 0;
    connector_add_to_user(to, copy, zekd.persistfiles, 1);
}
