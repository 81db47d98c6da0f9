#include "road/road.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/mutex.h"
#include "base/qstats.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorchild.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/roadhooks.h"
#include "model/qeutil.h"
#include "road/roadaccept.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roadaftersend.h"
#include "road/roaddlr.h"
#include "road/roadexpire.h"
#include "road/roadkeys.h"
#include "road/roadmerge.h"
#include "road/roadproxytype.h"
#include "road/roadqueue.h"
#include "road/roadqueuefile.h"
#include "road/roadreceive.h"
#include "road/roadreport.h"
#include "road/roadretry.h"
#include "road/roadroute.h"
#include "road/roadsplit.h"
#include "road/roadtext.h"
#include "routing/credit.h"
#include "routing/dlr.h"
#include "routing/flood.h"
#include "store/qedb.h"

namespace {

/* Proxy flags of a session whose proxied peer logged out or is logging
 * out. */
constexpr int kProxyClosing = 0x80 | 0x100;

void clear_id(qeid_t* id)
{
    if (id != nullptr)
        std::memset(id, 0, sizeof *id);
}

int msgtype_of(const QE* qe) { return qe_option_getint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_NORMAL); }

bool has_flag(connector_t* c, int index, int bit) { return c != nullptr && (connector_getflags(c, index) & bit) != 0; }

/* The report wish of the received entry; false when the report store
 * cannot take the record it needs. */
bool decide_report(connectorchild_t* cc, QE* qe)
{
    switch (msgtype_of(qe)) {
    case XLP_MSGTYPE_DLR:
    case XLP_MSGTYPE_QUERY:
    case XLP_MSGTYPE_DELETE:
    case XLP_MSGTYPE_DELETE_RESP:
    case XLP_MSGTYPE_LOGIN:
        qe_option_delete(qe, QE_KEY_DLR);
        qe->wants_dlr = 0;
        return true;
    case XLP_MSGTYPE_MODIFY:
        qe->wants_dlr = 0;
        return true;
    default:
        break;
    }
    qe->wants_dlr = connector_should_create_dlr(cc, qe);
    return qe->wants_dlr <= 0 || dlr_allow_new() != 0;
}

/* Flood control, throughput and forced ports; 0 or the refusal. */
int check_connector(connectorchild_t* cc, QE* qe)
{
    connector_t* c = cc->connector;
    if (c == nullptr)
        return 0;
    time_t now = xgetsecs2(__func__);
    if (int rc = flood_isok(cc, qe, now); rc != 0)
        return rc;
    qstats_inc(cc->qstats, now);
    qstats_inc(c->qstats, now);
    if (c->destport_in > 0)
        qe_option_replaceint(qe, QE_KEY_DESTPORT, c->destport_in);
    if (c->sourceport_in > 0)
        qe_option_replaceint(qe, QE_KEY_SOURCEPORT, c->sourceport_in);
    return 0;
}

bool validity_over(connectorchild_t* cc, const QE* qe)
{
    if (connectors_noexpire() || cc_getproxystate(cc) != 0)
        return false;
    int vp = qe_option_getint(qe, QE_KEY_VP, INT_MIN);
    return vp != INT_MIN && vp <= 0;
}

/* Everything before routing; 0, or the refusal code (the entry is then
 * still the caller's). */
int accept_entry(connectorchild_t* cc, QE* qe, bool client_route_checked)
{
    if ((cc_getproxyflags(cc) & kProxyClosing) != 0)
        return RECEIVE_REFUSED_CLOSING;
    if (!decide_report(cc, qe))
        return RECEIVE_REFUSED_FULL;
    if (qe->udh == nullptr || udh_length(qe->udh) == 0) {
        udh_free(qe->udh);
        qe->udh = udh_create(0);
    }
    if (client_route_checked)
        road_drop_client_route(cc, qe);
    connector_parse_message(cc, qe);
    if (int rc = connector_autowap(cc, qe); rc != 0)
        return rc;
    if (int rc = check_connector(cc, qe); rc != 0)
        return rc;
    return validity_over(cc, qe) ? RECEIVE_REFUSED_EXPIRED : 0;
}

/* taken: the sender cannot be refused any more, a full queue takes the
 * entry all the same. */
int handle_received(connectorchild_t* cc, QE* qe, qeid_t* id, bool client_route_checked, bool taken = false)
{
    clear_id(id);
    if (qe == nullptr)
        return 0;
    if (int rc = accept_entry(cc, qe, client_route_checked); rc != 0) {
        CCLOG(cc, LOG_DEBUG, "refused qe `%s' with %d\n", qe_id_s(qe), rc);
        qe_free2(qe, 0);
        return rc;
    }
    /* From here on a report may quote the id its answer gives. */
    connector_answer_owed(cc);
    int msgtype = msgtype_of(qe);
    qeid_t queued{};
    int flags = msgtype == XLP_MSGTYPE_DLR ? ROUTE_LOGFLAGS_DLR : ROUTE_LOGFLAGS_OK;
    int rc = taken ? connector_doroute2(cc, qe, flags, &queued) : connector_doroute(cc, qe, flags, &queued);
    if (rc != 0)
        return rc;
    /* A ROUTE connector's entries come out of a queue and were counted
     * there already. */
    if (cc->connector == nullptr || cc->connector->protocol != PROTOCOL_ROUTE)
        connector_queue_accepted();
    if (id != nullptr)
        *id = queued;
    /* A look-up is charged once its answer came (access_chargemore). */
    if (msgtype != XLP_MSGTYPE_HLR_LOOKUP)
        access_charge(cc);
    return 0;
}

}  // namespace

QE* connector_message_to_qe(connectorchild_t* cc, message_t* message, qeid_t* id, int* result)
{
    clear_id(id);
    accept_fields_t f;
    road_message_fields(message, &f);
    QE* qe = nullptr;
    int rc = road_accept(cc, &f, &qe);
    if (result != nullptr)
        *result = rc;
    return qe;
}

int connector_handle_message(connectorchild_t* cc, message_t* message, qeid_t* id)
{
    clear_id(id);
    accept_fields_t f;
    road_message_fields(message, &f);
    f.username = vbuf_length(&message->username) > 0 ? vbuf_tostring(&message->username) : nullptr;
    f.before_receive = 1;
    QE* qe = nullptr;
    if (int rc = road_accept(cc, &f, &qe); rc != 0)
        return rc;
    /* ROUTE can only have come from a receive plug-in here: the
     * message's own options never carry it. */
    return handle_received(cc, qe, id, false);
}

int connector_handle_received(connectorchild_t* cc, QE* qe, qeid_t* id)
{
    return handle_received(cc, qe, id, true);
}

namespace {

/* One entry handed on with its own id as the answer's fallback. */
int hand_on_part(connectorchild_t* cc, QE* qe, qeid_t* id)
{
    if (qe_id_i(qe) == 0)
        qe_db_getid(qe);
    qeid_t own{};
    own.i = qe_id_i(qe);
    std::snprintf(own.s, sizeof own.s, "%s", qe_id_s(qe));
    int rc = handle_received(cc, qe, id, true);
    if (rc == 0 && id->s[0] == '\0')
        *id = own;
    return rc;
}

/* The request's addresses formatted again from what the client gave, as
 * road_accept formatted them, for the copies a pre-split makes (each
 * passes the source-address pools as the entry did). */
int formatted_request_addresses(connectorchild_t* cc, QE* qe, vbuf_t* source, vbuf_t* dest)
{
    int msgtype = msgtype_of(qe);
    if (const char* s = qe_option_get(qe, QE_KEY_ORIGSOURCEADDR))
        vbuf_append(source, s);
    if (const char* d = qe_option_get(qe, QE_KEY_ORIGDESTADDR))
        vbuf_append(dest, d);
    int forced = 0;
    int rc = connector_formatsource(cc, source, msgtype, &forced);
    return rc != 0 ? rc : connector_formatdest(cc, dest, msgtype);
}

}  // namespace

int road_handle_received_parts(connectorchild_t* cc, QE* qe, qeid_t* id,
                               void (*handed)(void* arg, const qeid_t* id), void* arg)
{
    qeid_t unused{};
    if (id == nullptr)
        id = &unused;
    clear_id(id);
    if (qe == nullptr)
        return 0;
    if (cc == nullptr || cc->connector == nullptr ||
        (connector_getflags(cc->connector, 1) & CONNECTOR_FLAGBIT_PRE_SPLIT) == 0)
        return hand_on_part(cc, qe, id);
    vbuf_t source;
    vbuf_t dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    pbuf_t* parts = pbuf_create(4, 4, PBUF_NOTOWNED);
    int rc = formatted_request_addresses(cc, qe, &source, &dest);
    if (rc == 0)
        rc = connector_pre_split(cc, qe, &source, &dest, parts, nullptr);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    int n = pbuf_size(parts);
    if (rc != 0) {
        /* A refused split leaves the entry out of the list; a refused
         * credit leaves it in, as the last part. */
        bool listed = false;
        for (int i = 0; i < n; i++) {
            auto* part = static_cast<QE*>(pbuf_getat(parts, i));
            listed = listed || part == qe;
            qe_free2(part, 0);
        }
        if (!listed)
            qe_free2(qe, 0);
        pbuf_free(parts);
        return rc;
    }
    for (int i = 0; i < n; i++) {
        auto* part = static_cast<QE*>(pbuf_getat(parts, i));
        qeid_t got{};
        rc = hand_on_part(cc, part, &got);
        if (rc != 0) {
            /* The parts not handed on are dropped. */
            for (int j = i + 1; j < n; j++)
                qe_free2(static_cast<QE*>(pbuf_getat(parts, j)), 0);
            break;
        }
        if (i < n - 1) {
            if (handed != nullptr)
                handed(arg, &got);
        } else {
            *id = got;
        }
    }
    pbuf_free(parts);
    return rc;
}

int road_report_owed(connectorchild_t* cc, QE* qe, qeid_t* id)
{
    return handle_received(cc, qe, id, true, true);
}

/* A client may name the route only on a connector that allows it; routes
 * set later (keyword templates, plug-ins, reports) are kept. */
void road_drop_client_route(connectorchild_t* cc, QE* qe)
{
    connector_t* c = cc->connector;
    if (c == nullptr || c->type != CONNECTOR_TYPE_INCOMING || msgtype_of(qe) == XLP_MSGTYPE_DLR ||
        has_flag(c, 0, CONNECTOR_FLAGBIT_ALLOWROUTE) || qe_option_get(qe, QE_KEY_ROUTE) == nullptr)
        return;
    CCLOG(cc, LOG_DEBUG, "route `%s' of the client ignored: ALLOWROUTE is off\n", qe_option_get(qe, QE_KEY_ROUTE));
    qe_option_delete(qe, QE_KEY_ROUTE);
}

void road_install(void)
{
    road_route_install();
    road_report_install();
    road_queuefile_install();
    connector_road_hooks_t received = {};
    received.entry_received = connector_handle_received;
    received.report_owed = road_report_owed;
    connector_install_road_hooks(&received);
    road_text_install();
    road_keys_register();
    road_proxy_install();
    connector_hooks_t hooks = {};
    hooks.after_send = connector_after_send;
    connector_install_hooks(&hooks);
    road_install_steps();
}

void road_install_steps(void)
{
    connector_hooks_t hooks = {};
    hooks.split = connector_split;
    hooks.outcome = road_outcome;
    connector_install_hooks(&hooks);
    /* The report request and protocol id of the PDUs the entry's own
     * builders make. */
    qe_ctservices_t services = {};
    services.dlrvalue = [](connectorthread_t* ct, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr) {
        return connector_dlrvalue(ct->cc, qe, sourceaddr, destaddr);
    };
    services.getprotocolid = [](connectorthread_t* ct, QE* qe, int defval) {
        return connector_getprotocolid(ct->cc->connector, qe, defval);
    };
    services.getaddrton = [](connectorthread_t* ct, QE* qe, int sourcedest, int inout, const char* addr) {
        return connector_getaddrton(ct->cc->connector, qe, sourcedest, inout, addr);
    };
    services.getaddrnpi = [](connectorthread_t* ct, QE* qe, int sourcedest, int inout, const char* addr) {
        return connector_getaddrnpi(ct->cc->connector, qe, sourcedest, inout, addr);
    };
    qe_ctservices_install(&services);
    connector_road_hooks_t queue = {};
    static const connector_joining_t joining = {connector_merge, connector_merge_expired, connector_unmerge,
                                                connector_merge_takeheld};
    queue.joining = &joining;
    queue.addqe = connector_addqe_and_log;
    connector_install_road_hooks(&queue);
    road_queues_install();
}

const layer_t road_layer = {
    .name = "road",
    .init = road_install,
    .start = nullptr,
    .refresh = nullptr,
    .loop = nullptr,
    .expire = nullptr,
    .stop = nullptr,
    .release = nullptr,
    .keys = nullptr,
};
