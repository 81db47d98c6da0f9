#include "connector/connectorinstall.h"

#include "base/log.h"
#include "base/periodic.h"
#include "base/timeutil.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorcreate.h"
#include "connector/connectorlog.h"
#include "connector/connectormerge.h"
#include "connector/connectoraddress.h"
#include "connector/connectordlr.h"
#include "connector/connectordomain.h"
#include "connector/connectorlimits.h"
#include "connector/connectorqueue.h"
#include "connector/connectorrefresh.h"
#include "connector/connectorretry.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorconnect.h"
#include "connector/connectorreceive.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "connector/connectorsplit.h"
#include "connector/connectorstate.h"
#include "connector/connectorthreads.h"
#include "connector/connectorroute.h"
#include "connector/connectortext.h"
#include "connector/connectorwindow.h"
#include "connector/orphans.h"
#include "connector/proxytype.h"
#include "daemon/spool.h"
#include "daemon/xmlspool.h"
#include "connector/queuefile.h"
#include "model/qeutil.h"
#include "model/queuetype.h"
#include "store/qedb.h"
#include "store/storerecords.h"

namespace {

/* At start-up the configuration is current by the time the queue file is
 * read, so the orphan queue takes its size first. */
int load_queues()
{
    orphans_refresh(nullptr);
    return queues_load();
}

/* The main loop's expiry of the connector queues and of the orphans. */
void expire_queues()
{
    connector_checkexpire();
    orphans_expire();
}

/* Joining and domain mode in the selection of queued entries. */
void install_queue_hooks()
{
    connectorqueue_hooks_t h = {};
    h.merge = [](connectorchild_t* cc, QE* qe) { return connector_merge(cc, qe, xgetsecs2(__func__)); };
    h.merge_expired = [](connectorchild_t* cc) { return connector_merge_expired(cc, xgetsecs2(__func__)); };
    h.queue_delete = connector_unmerge;
    h.getmailqe = connector_getmailqe_match;
    connectorqueue_install_hooks(&h);
}

/* What the spool, the XML import and the queue selection reach of the
 * connectors: loading and inserting entries, cutting them into PDUs and
 * the hand-back of a session's waiting PDUs. */
void install_framework_steps()
{
    spool_hooks_t spool = {};
    spool.queues_loadfile = queues_loadfile;
    spool_hooks_install(&spool);

    xmlspool_hooks_t xml = {};
    xml.queues_insert = queues_insert;
    xmlspool_hooks_install(&xml);

    connectorqueue_hooks_t q = {};
    q.split = connector_split;
    q.qepdu_free = [](void* pdu) { qepdu_free(static_cast<qepdu_t*>(pdu)); };
    /* A session's end hands the entries of its waiting and unanswered
     * PDUs back; without these an entry sent but not answered would be
     * lost with the session and hold the window shut on the next one. */
    q.foreach_pending = cc_pending_flush;
    q.opssent_flush = cc_opssent_flush;
    connectorqueue_install_hooks(&q);
}

}  // namespace

/* Of the framework's start-up steps, the check of every connector's
 * users, the rerouting of removed connectors' queues, the orphan queue and
 * the loading, flushing, expiry and sizes of the queues are built; the
 * selection of queued entries joins held parts and serves domain mode. */
void connector_install(server_hooks_t* hooks)
{
    connector_init();
    hooks->connector_verifyall = connector_verifyall;
    hooks->connector_reroute_if_needed = connector_reroute_if_needed;
    hooks->orphans_init = orphans_init;
    hooks->queues_load = load_queues;
    hooks->queues_flush = queues_flush;
    hooks->expire_queues = expire_queues;
    hooks->connector_totalqueuesize_init = connector_totalqueuesize_init;
    hooks->connector_queuesize_recount = connector_queuesize_recount;
    hooks->release_services = orphans_cleanup;
    connector_refresh_install(hooks);

    qe_db_hooks_t store = {};
    store.load_one = [](QE* qe, const char* connectorname, void*) { return connector_load_one(qe, connectorname, nullptr); };
    store.foreach_queue = connector_foreach_queue;
    store.foreach_orphan = [](qe_db_entry_func_t func, void* arg) { orphans_foreach(func, arg, 1); };
    qe_db_hooks_install(&store);

    connector_ctservices_install();
    install_queue_hooks();

    connectorqueue_hooks_t queue = {};
    queue.windowsize_init = [](connectorchild_t* cc, int automatic) {
        cc_windowsize_init(cc, automatic ? WINDOWSIZE_AUTO : 0);
    };
    queue.terminateqe = [](connectorchild_t* cc, QE* qe, int event, int flags, int status, int error) {
        connector_terminateqe(cc, qe, static_cast<connector_event_t>(event), flags, status, error);
    };
    queue.terminateqe2 = [](connectorchild_t* cc, QE* qe, int event, int flags, int status, int error,
                            const char* text) {
        connector_terminateqe2(cc, qe, static_cast<connector_event_t>(event), flags, status, error, text);
    };
    /* A refused send goes to the retry scheme (a throttled or busy centre
     * is tried again after its hold); without it every refusal failed the
     * entry at once. */
    queue.retry_or_terminate = [](connectorchild_t* cc, QE* qe, int operation, int event, int eventflags,
                                  int status, const char* text) {
        connector_retry_or_terminate(cc, qe, operation, static_cast<connector_event_t>(event), eventflags, status,
                                     text);
    };
    connectorqueue_install_hooks(&queue);

    install_framework_steps();

    storerecord_hooks_t records = {};
    records.connector_name = connector_name;
    storerecord_hooks_install(&records);

    qe_hooks_t qe = {};
    qe.entryinfo_free = [](void* entryinfo) { proxyentryinfo_free(static_cast<proxyentryinfo_t*>(entryinfo)); };
    qe_hooks_install(&qe);

    timeutil_hooks_t timeutil = {};
    timeutil.protocol_name = connector_getprotocolstr;
    timeutil_hooks_install(&timeutil);

    log_hooks_t log = {};
    log.rotate_connectors = connector_log_rotate_walk;
    log_hooks_install(&log);

    periodic_hooks_t periodic = {};
    periodic.instance_log = connectorchild_periodic_log;
    periodic_hooks_install(&periodic);

    hooks->connectorstate_init = connectorstate_init;
    hooks->connectorstate_shutdown = connectorstate_shutdown;
    connector_hooks_t state = {};
    /* The slot carries no argument: the status of a login answer is the
     * instance's reason, which a driver sets before it posts the event on
     * the same thread. Other events are posted from any thread, and the
     * reason is not read for them. */
    state.post_event = [](connectorchild_t* cc, csm_event_t event) {
        if (event != CSM_EVENT_GOT_BIND_RESPONSE)
            return csm_handle_event(cc->csm, event, nullptr);
        int status = cc->reason;
        return csm_handle_event(cc->csm, event, &status);
    };
    connector_install_hooks(&state);
}

void connector_ctservices_install(void)
{
    qe_ctservices_t services = {};
    services.settings = [](connectorthread_t* ct, qe_ctsettings_t* s) {
        const connector_t* c = ct->cc->connector;
        const int* flags = ct->connector_flags;
        s->logname = ct->cc->nameno;
        s->protocol = c->protocol;
        s->force_dcs = c->force_dcs;
        s->force_dcs_text = c->force_dcs_text;
        s->dcs_for_ia5 = c->dcs_for_ia5;
        s->dcs_for_latin1 = c->dcs_for_latin1;
        s->flags = ((flags[0] & 0x18) ? QE_CT_CDMA : 0) | ((flags[0] & 0x2000000) ? QE_CT_USESUBUNIT : 0) |
                   ((flags[1] & 0x4) ? QE_CT_USE_DCS4_FOR_8BIT : 0) |
                   ((flags[0] & static_cast<int>(0x80000000u)) ? QE_CT_SYSTEM_OPTIONS : 0) |
                   ((flags[1] & CONNECTOR_FLAGBIT_ALLOW_CUSTOM_OPTIONS_OUT) ? QE_CT_ALLOW_CUSTOM_OPTIONS_OUT : 0) |
                   ((flags[0] & 0x4) ? QE_CT_PRESERVESAR : 0);
    };
    services.getkeyword = [](connectorthread_t* ct, QE* qe, int* keylen) {
        return connector_getkeyword(ct->cc->connector, qe, keylen);
    };
    services.getaddrton = [](connectorthread_t* ct, QE* qe, int sourcedest, int inout, const char* addr) {
        return connector_getaddrton(ct->cc->connector, qe, sourcedest, inout, addr);
    };
    services.getaddrnpi = [](connectorthread_t* ct, QE* qe, int sourcedest, int inout, const char* addr) {
        return connector_getaddrnpi(ct->cc->connector, qe, sourcedest, inout, addr);
    };
    services.dlrvalue = [](connectorthread_t* ct, QE* qe, const vbuf_t* sourceaddr, const vbuf_t* destaddr) {
        return connector_dlrvalue(ct->cc, qe, sourceaddr, destaddr);
    };
    services.getprotocolid = [](connectorthread_t* ct, QE* qe, int defval) {
        return connector_getprotocolid(ct->cc->connector, qe, defval);
    };
    services.get_vp = [](connectorthread_t* ct, QE* qe) { return connector_get_vp(ct->cc->connector, qe); };
    services.getcharcode = [](connectorthread_t* ct, QE* qe) { return connector_getcharcode(ct->cc->connector, qe); };
    services.formatmessage_out = [](connectorthread_t* ct, QE* qe, int src_charcode, int* dest_charcode, vbuf_t* out) {
        connector_formatmessage_out(ct->cc, qe, src_charcode, dest_charcode, out);
    };
    qe_ctservices_install(&services);
}
