/*
 * Takes one received record from a driver's read to its answer, and holds the small helpers
 * drivers share around that path. smsc_readop reads and goes on to smsc_dispatch, which times the
 * work only when profiling is on; a driver that reads by itself enters at smsc_dispatch. Both ways
 * end in run: received first, then the row's handler, then finish. What the steps share travels in
 * the connectorthread_t and the record, while the session is constant.
 */
#include "smsc/smscsession.h"

#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/profiling.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorsend.h"

void smsc_begin_pass(connectorthread_t* ct)
{
    if (ct->flags & CT_FLAG_GATHER)
        connector_defer_pass(1);
}

int smsc_readop(connectorthread_t* ct, const smsc_session_t* session, void* op, deadline_t* deadline)
{
    int rc = session->read(ct, op, deadline);
    CCLOG(ct->cc, LOG_DEBUG2, "read_operation returned %d\n", rc);
    if (rc != 0)
        return rc;
    return smsc_dispatch(ct, session, op);
}

const smsc_row_t* smsc_find_row(const smsc_session_t* session, long operation)
{
    // The first match wins, so a second row with the same number is not reached. run uses the
    // result unchecked: session->unknown must point to a row.
    for (const smsc_row_t& row : session->rows)
        if (row.operation == operation)
            return &row;
    return session->unknown;
}

namespace {

int run(connectorthread_t* ct, const smsc_session_t* session, void* op)
{
    int rc = 0;
    // A refused record leaves rc at 0 and still goes to finish, which can send the refusal.
    if (session->received == nullptr || session->received(ct, op) == 0)
        rc = smsc_find_row(session, session->operation_of(op))->handler(ct, op);
    return session->finish != nullptr ? session->finish(ct, op, rc) : rc;
}

}  // namespace

int smsc_dispatch(connectorthread_t* ct, const smsc_session_t* session, void* op)
{
    // Read once per record, so a timer started here is also completed if the switch changes
    // meanwhile.
    if (!ZEK_RELAXED_LOAD(profiling_enabled))
        return run(ct, session, op);
    profiling_t timer;
    profiling_init(&timer);
    profiling_start(&timer);
    /* The text is made before the handler runs: a handler may hand the
     * record on. */
    vbuf_t what;
    vbuf_init3(&what, 128, 0);
    session->profile_text(op, &what);
    vbuf_append(&what, " on ");
    vbuf_append(&what, ct->cc->nameno);
    int rc = run(ct, session, op);
    profiling_complete(&timer, &what);
    vbuf_freeptr(&what);
    profiling_release(&timer);
    return rc;
}

void smsc_post(connectorchild_t* cc, csm_event_t event, void* arg)
{
    if (event != CSM_EVENT_NONE && cc->csm != nullptr)
        csm_handle_event(cc->csm, event, arg);
}

int smsc_push_for_writer(connectorchild_t* cc, int (*push)(connectorthread_t* view, void* op), void* op)
{
    connectorthread_t* view = connectorthread_create(cc);
    view->flags &= ~CT_FLAG_WRITER;
    ct_update2(view, CT_UPDATE_STATE);
    int rc = push(view, op);
    // The view ends here: push must not keep a pointer to it.
    connectorthread_free(view);
    return rc;
}

void smsc_refuse_login_answer(connectorchild_t* cc, int reason)
{
    std::string ip;
    {
        // Copied under the lock, so the log line needs neither the lock nor the shared pointer.
        mutex_guard guard(cc->userlock);
        ip = cc->remoteip != nullptr ? cc->remoteip : "";
    }
    CCLOG(cc, LOG_WARNING, "Invalid bind response from IP %s.\n", ip.c_str());
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, reason);
}

void smsc_address_defaults(connector_t* connector)
{
    connector->default_charcode_text_in_soft = 1;
    connector->default_charcode_text_out = 1;
    for (int address : {ADDRESSINFO_SOURCE, ADDRESSINFO_DEST}) {
        addressinfo_t& out = connector->addressinfo[ADDRESSINFO_DEFAULT][address][ADDRESSINFO_OUT];
        out.ton = static_cast<xlp_addrton_t>(0);
        out.npi = static_cast<xlp_addrnpi_t>(0);
    }
}

int smsc_driver_setup(connector_t* connector, const protodriver_t* driver)
{
    if (connector == nullptr)
        return -1;
    if (connector->protodriver != driver)
        connector->protodriver = driver;
    return 0;
}
