/*
 * Runs the worker of a connector whose protocol lives in a driver, either a table of functions or
 * a script reached through a hook. dll_serve creates one argument block per instance and has the
 * framework call dll_pass, which sends an entry or polls. Logins, messages, polls and log-outs go
 * through dll_dialog, which alternates the driver's encoder with a write and a read while the
 * driver asks for another round. Reports and incoming messages collect in the argument block until
 * dll_handle_incoming hands them over. The driver is held from dll_protodriver_init to
 * dll_protodriver_free, so the log-out comes before the latter.
 */
#include "extension/plugin/dll.h"

#include <string>

#include "base/hooks.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/profiling.h"
#include "base/qstats.h"
#include "base/throttle.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorparse.h"
#include "connector/connectorpause.h"
#include "connector/connectorqueue.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "extension/dll.h"
#include "extension/plugin/pluginfunc.h"
#include "extension/plugin/pluginhook.h"
#include "extension/pluginconfig.h"
#include "extension/plugintype.h"
#include "extension/protodriver.h"
#include "model/xlpkeys.h"
#include "road/road.h"
#include "road/roadaftersend.h"
#include "road/roadreceive.h"
#include "road/roadrequeue.h"
#include "road/roadretry.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"
#include "smsc/ucp/ucpsession.h"

dll_tunables_t dll_tunables = {25, 300};

namespace {

// Shared by the script drivers of the process. While its call is null, dll_call_func answers 0 for
// a script's functions.
dll_eei_hooks_t eei_hooks = {};

bool has_flag(connector_t* c, int word, int bit) { return (connector_getflags(c, word) & bit) != 0; }

bool ignores_transport_status(connector_t* c) { return has_flag(c, CONNECTOR_FLAG(DLL_IGNORE_TRANSPORT_STATUS)); }

bool may_inject_dlr(connector_t* c) { return has_flag(c, CONNECTOR_FLAG(ALLOW_INJECT_DLR)); }

bool exists(const protodriver_t* d, int funcno)
{
    // Function number 0 is refused like a number past the table. The funcexists mark decides here,
    // not the pointer, so dll_call_func still checks each pointer before it calls through it.
    return funcno > 0 && funcno < PROTODRIVER_FUNCS && d->funcexists[funcno] != 0;
}

void drop_buffer(vbuf_t** b)
{
    vbuf_destroy(*b);
    *b = nullptr;
}

/* Whether the instance's driver is a script: the one it holds, else its
 * connector's. */
bool runs_script(connectorchild_t* cc)
{
    return cc->driver != nullptr ? cc->driverconfig != nullptr : dll_is_eei(cc->connector) != 0;
}

/* Takes the instance's uses of what its connector runs on now (see
 * connectorchild_t.driver), under the lock a reload swaps them under. */
void hold_driver(connectorchild_t* cc)
{
    connector_t* c = cc->connector;
    // The table and the library handle are read under one lock, so that a reload cannot pair the
    // old table with the new library.
    mutex_guard flags(c->flaglock);
    const protodriver_t* d = c->protodriver;
    if (c->dllhandle != nullptr) {
        cc->driverlibrary = dll_use(c->dllhandle);
        // When the library cannot be held, the instance gets the shared empty table. That table
        // takes no use, which is why release_driver unloads a table only together with a library.
        d = cc->driverlibrary != nullptr ? protodriver_use(d) : &protodriver_none;
        if (cc->driverlibrary == nullptr)
            CCLOG(cc, LOG_ERROR, "the driver library is not open, the instance runs without a driver\n");
    } else if (dll_is_eei(c)) {
        auto* record = static_cast<http_pluginconfig_t*>(c->dllconfig);
        // The record's lock is taken inside the connector's flaglock; code that needs both has to
        // keep this order to avoid a deadlock.
        mutex_guard guard(record->lock);
        record->script_users++;
        cc->driverconfig = record;
    }
    cc->driver = d;
}

/* Gives the uses back; the table and the library last, as the driver's
 * free ran in them. */
void release_driver(connectorchild_t* cc)
{
    const protodriver_t* d = cc->driver;
    void* library = cc->driverlibrary;
    auto* record = static_cast<http_pluginconfig_t*>(cc->driverconfig);
    // The fields are cleared before the uses are given back, so the instance does not point at a
    // table or library that may go away below.
    cc->driver = nullptr;
    cc->driverlibrary = nullptr;
    cc->driverconfig = nullptr;
    if (library != nullptr) {
        protodriver_unload(d);
        dll_close(library);
    }
    http_pluginconfig_free(record);
}

void set_bound(connectorthread_t* ct)
{
    cc_setstate(ct->cc, ZEKTHREADSTATE_BOUND);
    ct->state = ZEKTHREADSTATE_BOUND;
}

}  // namespace

/* The script-driver hook. */

void dll_install_eei_hooks(const dll_eei_hooks_t* hooks)
{
    // A null argument clears the hook. A structure whose call is null changes nothing, so the hook
    // installed before stays.
    if (hooks == nullptr) {
        eei_hooks = {};
        return;
    }
    if (hooks->call != nullptr)
        eei_hooks.call = hooks->call;
}

const dll_eei_hooks_t* dll_get_eei_hooks(void) { return &eei_hooks; }

int dll_is_eei(const connector_t* connector)
{
    if (connector == nullptr || connector->dllconfig == nullptr)
        return 0;
    return static_cast<const http_pluginconfig_t*>(connector->dllconfig)->lang == HTTP_PLUGIN_LANG_EEI ? 1 : 0;
}

/* Arguments. */

dll_http_request_t* dll_http_request_create(void)
{
    auto* r = static_cast<dll_http_request_t*>(zek_calloc(1, sizeof(dll_http_request_t)));
    vbuf_init0(&r->urldata);
    vbuf_init0(&r->headers);
    // The allocation leaves 0 here, so the -1 has to be set by hand; dll_encoder_arg_init puts
    // back the same value between exchanges.
    r->contenttype = -1;
    return r;
}

void dll_http_request_free(dll_http_request_t* request)
{
    if (request == nullptr)
        return;
    vbuf_freeptr(&request->urldata);
    vbuf_freeptr(&request->headers);
    zek_free(request);
}

dll_encoder_arg_t* dll_encoder_arg_create(connectorthread_t* ct)
{
    auto* arg = static_cast<dll_encoder_arg_t*>(zek_calloc(1, sizeof(dll_encoder_arg_t)));
    arg->ct = ct;
    arg->vbuf = vbuf_create(256, 1024);
    arg->outbuf = vbuf_create(256, 1024);
    // The three lists own what is put in them and free whatever is still there when the block
    // goes. Items taken out with pbuf_extractfirst belong to the taker.
    arg->dlrs = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(message_free));
    arg->messages = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(message_free));
    arg->eei_dlrs = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(dlrinfo_free));
    arg->httpdata = dll_http_request_create();
    return arg;
}

void dll_encoder_arg_init(dll_encoder_arg_t* arg)
{
    // Clears what belongs to one exchange: the buffers, the receipt and the request data. The
    // lists, message, qe, flags and error survive, because a dialog carries them from round to
    // round. A receipt must therefore be handled before this runs, or it is lost.
    if (arg == nullptr)
        return;
    vbuf_init(arg->vbuf);
    vbuf_init(arg->outbuf);
    drop_buffer(&arg->receipt);
    dll_http_request_t* h = arg->httpdata;
    h->protocol = 0;
    h->contenttype = -1;
    vbuf_init(&h->urldata);
    vbuf_init(&h->headers);
}

void dll_encoder_arg_free(dll_encoder_arg_t* arg)
{
    if (arg == nullptr)
        return;
    // message and qe are left alone here: the worker owns them, and login and send_entry let go of
    // the message before the block is used again.
    vbuf_destroy(arg->vbuf);
    vbuf_destroy(arg->outbuf);
    vbuf_destroy(arg->receipt);
    vbuf_destroy(arg->errortext);
    pbuf_free(arg->dlrs);
    pbuf_free(arg->messages);
    pbuf_free(arg->eei_dlrs);
    pbuf_free(arg->qes);
    dll_http_request_free(arg->httpdata);
    zek_free(arg->username);
    zek_free(arg->password);
    zek_free(arg);
}

/* Calls. */

int dll_call_func(connectorchild_t* cc, int funcno, dll_encoder_arg_t* arg, int first)
{
    const protodriver_t* d = cc_driver(cc);
    if (!exists(d, funcno))
        return 0;
    // Set after the existence check, so a call to a missing function leaves the value of the
    // previous call in place.
    arg->first = first;
    // These four transport functions go to the table even when the driver is a script; the
    // remaining numbers go to the script hook in that case. A number that passes the first check
    // but has a null pointer answers 0, like a missing function.
    switch (funcno) {
    case DLL_FUNCNO_TRANSPORT_INIT:
        if (d->transport_init != nullptr)
            d->transport_init(cc);
        return 0;
    case DLL_FUNCNO_TRANSPORT_FREE:
        if (d->transport_free != nullptr)
            d->transport_free(cc);
        return 0;
    case DLL_FUNCNO_TRANSPORT_WRITE2:
        return d->write2 != nullptr ? d->write2(cc, arg) : 0;
    case DLL_FUNCNO_TRANSPORT_READ2:
        return d->read2 != nullptr ? d->read2(cc, arg) : 0;
    default:
        break;
    }
    if (runs_script(cc))
        return eei_hooks.call != nullptr ? eei_hooks.call(cc, funcno, arg) : 0;
    auto encode = [&](int (*f)(connectorchild_t*, dll_encoder_arg_t*)) { return f != nullptr ? f(cc, arg) : 0; };
    switch (funcno) {
    case DLL_FUNCNO_ENCODE_LOGIN:
        return encode(d->encodelogin);
    case DLL_FUNCNO_ENCODE_MESSAGE:
        return encode(d->encodemessage);
    case DLL_FUNCNO_ENCODE_POLL:
        return encode(d->encodepoll);
    case DLL_FUNCNO_ENCODE_LOGOUT:
        return encode(d->encodelogout);
    case DLL_FUNCNO_SET_MESSAGE_STATUS:
        if (d->setmessagestatus != nullptr)
            d->setmessagestatus(cc, arg->message, arg->error);
        return 0;
    case DLL_FUNCNO_SET_MESSAGE_STATUS2:
        return encode(d->setmessagestatus2);
    case DLL_FUNCNO_TRANSPORT_WRITE:
        return d->write != nullptr ? d->write(cc, arg->vbuf) : 0;
    case DLL_FUNCNO_TRANSPORT_READ:
        return d->read != nullptr ? d->read(cc, arg->vbuf, &arg->forceclose, &arg->error) : 0;
    default:
        return 0;
    }
}

void dll_protodriver_init(dll_encoder_arg_t* arg)
{
    connectorchild_t* cc = arg->ct->cc;
    // The driver must be held before cc_driver is asked, so that init runs in the table this
    // instance keeps until dll_protodriver_free. The driver's own init comes before the
    // transport's, and freeing goes the other way round.
    hold_driver(cc);
    const protodriver_t* d = cc_driver(cc);
    if (d->init != nullptr)
        d->init(cc);
    dll_call_func(cc, DLL_FUNCNO_TRANSPORT_INIT, arg, 1);
}

void dll_protodriver_free(dll_encoder_arg_t* arg)
{
    connectorchild_t* cc = arg->ct->cc;
    const protodriver_t* d = cc_driver(cc);
    // The transport goes first, while the driver's own data still exists. driverinfo is cleared
    // after func_free had its chance to use it, and the library is given up last. Callers log out
    // beforehand, since the log-out dialog needs the driver.
    dll_call_func(cc, DLL_FUNCNO_TRANSPORT_FREE, arg, 1);
    if (d->func_free != nullptr)
        d->func_free(cc);
    cc->driverinfo = nullptr;
    release_driver(cc);
}

/* Handing over. */

int dll_dohandle_message(connectorchild_t* cc, message_t* message)
{
    qeid_t id = {};
    int rc = connector_handle_message(cc, message, &id);
    // The framework's code is kept in the message's status, while the return value is just 0 or 2.
    // On a refusal the message keeps the id it came with; on success its old id is replaced by a
    // copy of the queue id.
    message->status = rc;
    if (rc != 0)
        return 2;
    zek_free(message->id);
    message->id = xstrdup(id.s);
    return 0;
}

void dll_handle_message(dll_encoder_arg_t* arg, message_t* message)
{
    connectorchild_t* cc = arg->ct->cc;
    int rc = dll_dohandle_message(cc, message);
    /* The driver sees the incoming message while it acknowledges it; the
     * message being sent and its error come back afterwards, as the
     * worker still owns and completes them. */
    message_t* sending = arg->message;
    int error = arg->error;
    arg->message = message;
    arg->error = rc;
    const protodriver_t* d = cc_driver(cc);
    // A driver with the second form of the call gets the whole argument block, any other gets
    // message and error alone. The error is the 0 or 2 from dll_dohandle_message; the detailed
    // code is in message->status.
    if (exists(d, DLL_FUNCNO_SET_MESSAGE_STATUS2))
        dll_call_func(cc, DLL_FUNCNO_SET_MESSAGE_STATUS2, arg, 1);
    else
        dll_call_func(cc, DLL_FUNCNO_SET_MESSAGE_STATUS, arg, 1);
    arg->message = sending;
    arg->error = error;
}

void dll_handle_dlr(connectorchild_t* cc, message_t* report)
{
    if (!may_inject_dlr(cc->connector)) {
        CCLOG_DLR(cc, LOG_INFO, "report dropped, the connector has no ALLOW_INJECT_DLR\n");
        return;
    }
    CCLOG_DLR(cc, LOG_INFO, "sourceaddr=%s, destaddr=%s, keyword=%s\n", vbuf_notnull(&report->sourceaddr),
              vbuf_notnull(&report->destaddr), report->receipt != nullptr ? report->receipt : "");
    // The report's data is copied into a new dlrinfo_t, which dlr_extract_and_send takes over. The
    // report itself stays with the caller, and dll_handle_incoming frees it afterwards.
    dlrinfo_t* info = dlrinfo_create();
    info->sdate = xlp_oh_gettime(&report->oh, XLP_KEY_SUBMITTS, info->sdate);
    info->ddate = xlp_oh_gettime(&report->oh, XLP_KEY_DONETS, info->ddate);
    info->status = report->status;
    if (report->receipt != nullptr)
        vbuf_append(&info->keyword, report->receipt);
    dlr_extract_and_send(cc, vbuf_notnull(&report->sourceaddr), vbuf_notnull(&report->destaddr), info, nullptr);
}

void dll_handle_incoming_dlrinfos(connectorchild_t* cc, pbuf_t* dlrinfos)
{
    xlog(LOG_DEBUG2, "%s: enter with %d received dlrs\n", __func__, pbuf_size(dlrinfos));
    // The permission is read once for the whole batch. Without it the reports are still taken out
    // and freed, so the list ends empty either way and no report lingers into a later dialog.
    bool allowed = may_inject_dlr(cc->connector);
    while (pbuf_size(dlrinfos) > 0) {
        auto* info = static_cast<dlrinfo_t*>(pbuf_extractfirst(dlrinfos));
        if (!allowed) {
            dlrinfo_free(info);
            continue;
        }
        /* The report is consumed; its addresses are not. */
        std::string source = vbuf_notnull(&info->sourceaddr);
        std::string dest = vbuf_notnull(&info->destaddr);
        dlr_extract_and_send(cc, source.c_str(), dest.c_str(), info, nullptr);
    }
}

void dll_handle_incoming(dll_encoder_arg_t* arg)
{
    connectorchild_t* cc = arg->ct->cc;
    // The receipt comes before the reports, so the entry has its centre's id by the time reports
    // from the same reply are handled. Without an entry, as in a poll, the receipt is dropped
    // unused.
    if (arg->receipt != nullptr && vbuf_length(arg->receipt) > 0 && arg->qe != nullptr) {
        const char* id = vbuf_tostring(arg->receipt);
        CCLOG_DLR(cc, LOG_DEBUG, "DLR updating qe %s with smscid `%s'\n", qe_id_s(arg->qe), id);
        qe_option_replace(arg->qe, XLP_KEY_SCTS, id);
        dlr_update(cc, arg->qe, id);
    }
    drop_buffer(&arg->receipt);
    // Items are taken out before they are handled, so the lists are empty afterwards. dll_dialog
    // can therefore call this several times a round without handing anything over twice.
    while (pbuf_size(arg->dlrs) > 0) {
        auto* report = static_cast<message_t*>(pbuf_extractfirst(arg->dlrs));
        dll_handle_dlr(cc, report);
        message_free(report);
    }
    if (pbuf_size(arg->eei_dlrs) > 0)
        dll_handle_incoming_dlrinfos(cc, arg->eei_dlrs);
    while (pbuf_size(arg->messages) > 0) {
        auto* message = static_cast<message_t*>(pbuf_extractfirst(arg->messages));
        dll_handle_message(arg, message);
        message_free(message);
    }
}

/* The dialog. */

namespace {

/* One write and read of the request in the argument: the read's status,
 * 2 when writing failed. */
int exchange(connectorthread_t* ct, dll_encoder_arg_t* arg, int* close, int* error)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    const protodriver_t* d = cc_driver(cc);
    int written = 0;
    // The second form of write and read wins when a driver has both. Write and read are chosen
    // separately, so a driver may mix the forms; one with neither passes through with a status of
    // 0.
    if (exists(d, DLL_FUNCNO_TRANSPORT_WRITE2))
        written = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE2, arg, arg->first);
    else if (exists(d, DLL_FUNCNO_TRANSPORT_WRITE))
        written = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE, arg, arg->first);
    if (written == DLL_STATUS_FAILED)
        return DLL_STATUS_FAILED;
    // The request has been written, so its buffers are emptied for the reply; otherwise the read
    // would find the request still in them.
    dll_encoder_arg_init(arg);
    if (ignores_transport_status(c))
        arg->flags |= DLL_ARG_FLAG_IGNORE_TRANSPORT_STATUS;
    arg->forceclose = 0;
    int read = 0;
    if (exists(d, DLL_FUNCNO_TRANSPORT_READ2))
        read = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ2, arg, arg->first);
    else if (exists(d, DLL_FUNCNO_TRANSPORT_READ))
        read = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ, arg, arg->first);
    CCLOG(cc, LOG_DEBUG, "transport.read returned %d, error=%d flags=0x%02x\n", read, arg->error,
          static_cast<unsigned>(arg->flags));
    if (arg->forceclose != 0)
        *close = 1;
    // A clean read does not reset *error, so an error from an earlier round stays visible to the
    // caller of the dialog. For instance, error 5 in round one and 0 in round two still gives 5.
    if (arg->error != 0)
        *error = arg->error;
    if (read == DLL_STATUS_FAILED)
        *close = 1;
    return read;
}

}  // namespace

int dll_dialog(connectorthread_t* ct, int funcno, dll_encoder_arg_t* arg, int* close, int* error)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    const protodriver_t* d = cc_driver(cc);
    *close = 0;
    *error = 0;
    // The block is shared by login, message and poll, so data left from the previous dialog is
    // cleared first.
    dll_encoder_arg_init(arg);
    // Login, poll and log-out are optional: a driver without them counts as done. A missing
    // message encoder is the exception and fails.
    if (funcno < 1 || funcno >= PROTODRIVER_FUNCS || !exists(d, funcno)) {
        if (funcno == DLL_FUNCNO_ENCODE_MESSAGE) {
            /* Answering "done" here would complete the entry as sent
             * though nothing was written. */
            connector_conflog(c, LOG_ERROR, "%s: %s the driver has no message encoder, message %s failed\n",
                              __func__, cclog_name(cc), arg->qe != nullptr ? qe_id_s(arg->qe) : "");
            *error = DLL_STATUS_FAILED;
            return DLL_STATUS_FAILED;
        }
        CCLOG(cc, LOG_DEBUG2, "function %d (%s) does not exist\n", funcno, plugin_function_name(funcno));
        return DLL_STATUS_DONE;
    }
    // Flags from the last dialog are dropped. The HOLD bit starts from the connector's present
    // state, so connector_hold after a round leaves that state as it is unless the driver changes
    // the bit.
    arg->flags = 0;
    if (has_flag(c, CONNECTOR_FLAG(HOLD)))
        arg->flags |= DLL_ARG_FLAG_HOLD;
    if (ignores_transport_status(c))
        arg->flags |= DLL_ARG_FLAG_IGNORE_TRANSPORT_STATUS;
    arg->forceclose = 0;
    int status = dll_call_func(cc, funcno, arg, 1);
    // For example, a message encoder fills the buffer and answers DLL_STATUS_AGAIN on its first
    // call. The request is written and the reply read, then the encoder is called again with first
    // 0 to judge the reply. Another DLL_STATUS_AGAIN starts a further round; any other status ends
    // the loop.
    while (status == DLL_STATUS_AGAIN) {
        dll_handle_incoming(arg);
        // A kick does not cut the dialog short. It sets *close, and the caller logs out once the
        // dialog has ended.
        if ((cc_getflags(cc) & CC_FLAG_KICK) != 0)
            *close = 1;
        if (!connector_isconnected(cc)) {
            CCLOG(cc, LOG_DEBUG2, "Connecting...\n");
            if (connector_connect_ct(ct) != 0) {
                status = DLL_STATUS_FAILED;
                break;
            }
            CCLOG(cc, LOG_DEBUG, "Connected!\n");
        }
        if (exchange(ct, arg, close, error) == DLL_STATUS_FAILED) {
            status = DLL_STATUS_FAILED;
            break;
        }
        // Hands over what the read itself delivered before the encoder looks at the reply. The
        // call after the encoder does the same for what the encoder found, before the next
        // exchange clears the receipt.
        dll_handle_incoming(arg);
        status = dll_call_func(cc, funcno, arg, 0);
        CCLOG(cc, LOG_DEBUG, "got status %d, %d dlrs, %d messages, flags 0x%02x\n", status, pbuf_size(arg->dlrs),
              pbuf_size(arg->messages), static_cast<unsigned>(arg->flags));
        if (arg->forceclose != 0)
            *close = 1;
        dll_handle_incoming(arg);
        // A driver opts in to being stopped by setting this flag; without it a dialog runs on
        // while the thread is ending.
        if ((arg->flags & DLL_ARG_FLAG_STOP_ON_TERMINATE) != 0 && ct_is_terminating(ct)) {
            status = DLL_STATUS_FAILED;
            break;
        }
        if (status == DLL_STATUS_FAILED)
            break;
        connector_hold(cc, nullptr, (arg->flags & DLL_ARG_FLAG_HOLD) != 0 ? 1 : 0);
    }
    // Also reached from the breaks above, so messages and reports from a read that then failed are
    // still handed over.
    dll_handle_incoming(arg);
    CCLOG(cc, LOG_DEBUG2, "return for funcno=%d status=%d\n", funcno, status);
    return status;
}

/* The worker. */

int dll_logout(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    // Without a connection nothing happens, so callers may log out without checking first, and a
    // second log-out does no harm.
    if (!connector_isconnected(cc))
        return 0;
    CCLOG(cc, LOG_DEBUG, "logging out\n");
    // A block of its own, as the framework calls this with just the thread and the worker's block
    // may be in use. It has no entry or message.
    dll_encoder_arg_t* arg = dll_encoder_arg_create(ct);
    arg->smscop = cc->connector->smscop;
    int close = 0, error = 0;
    dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGOUT, arg, &close, &error);
    dll_encoder_arg_free(arg);
    // The outcome of the dialog is ignored: the connection is closed even when the driver's
    // log-out failed or does not exist.
    connector_disconnect(cc);
    ct->state = ZEKTHREADSTATE_IDLE;
    return 0;
}

void dll_poll(connectorthread_t* ct, void* p)
{
    auto* arg = static_cast<dll_encoder_arg_t*>(p);
    if (arg == nullptr)
        return;
    connectorchild_t* cc = ct->cc;
    arg->smscop = cc->connector->smscop;
    CCLOG(cc, LOG_DEBUG, "polling\n");
    int close = 0, error = 0;
    dll_dialog(ct, DLL_FUNCNO_ENCODE_POLL, arg, &close, &error);
    // dll_dialog clears arg->forceclose at each exchange, so the value gathered over all rounds is
    // put back here, where work looks for it after the poll.
    arg->forceclose = close;
}

namespace {

/* What one pass of the worker found to do. */
struct Pass {
    // Set to null once the entry has been passed on, so that later steps do not touch it again.
    QE* qe = nullptr;
    int forceclose = 0;
};

/* Step 5: the entry as a message for the driver. false when the entry
 * could not be unpacked (it was retried or failed). */
bool unpack_for_driver(connectorthread_t* ct, dll_encoder_arg_t* arg, QE* qe)
{
    connectorchild_t* cc = ct->cc;
    // A driver that takes the entry itself gets no message; arg->message stays null, as work has
    // set it.
    if ((cc_driver(cc)->flags & DLL_DRIVER_FLAG_TAKES_QE) == 0) {
        message_t* m = message_create();
        int status = 0;
        if (qe_unpack(ct, qe, m, &status) != UNPACK_OK) {
            CCLOG(cc, LOG_INFO, "could not unpack message id=%s status=%d\n", qe_id_s(qe), status);
            message_free(m);
            connector_retry_or_terminate(cc, qe, XLP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_SEND, 0, status, nullptr);
            return false;
        }
        m->qe = qe;
        arg->message = m;
    }
    arg->qe = qe;
    return true;
}

/* Step 6: bound, by a login dialog when the driver has one. false when
 * the login failed (reported for the entry). */
bool login(connectorthread_t* ct, dll_encoder_arg_t* arg, Pass& p)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    if (cc_getstate(cc) == ZEKTHREADSTATE_BOUND)
        return true;
    // Without a login function the connection alone counts as bound.
    if (!exists(cc_driver(cc), DLL_FUNCNO_ENCODE_LOGIN)) {
        set_bound(ct);
        return true;
    }
    int close = 0, error = 0;
    /* Logins and log-outs go as the connector's operation, as polls do. */
    arg->smscop = c->smscop;
    int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGIN, arg, &close, &error);
    CCLOG(cc, LOG_DEBUG, "login %s status %d\n", c->authusername != nullptr ? c->authusername : "", status);
    if (status != 0) {
        // The block outlives this pass, so the message is freed and the entry detached here, or
        // the next dialog would see them. The entry goes to the connect-error handling; a failed
        // login for a mere poll has no entry to report.
        message_free(arg->message);
        arg->message = nullptr;
        arg->qe = nullptr;
        if (p.qe != nullptr)
            connector_connect_error(cc, p.qe, CONNECTOR_EVENT_LOGIN, 0, error);
        p.qe = nullptr;
        dll_logout(ct);
        return false;
    }
    set_bound(ct);
    connector_log(LOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                  logdata_create2(LOGDATA_FLAG_OK, 0, vbuf_tostring(&cc->info->username)));
    return true;
}

/* Step 7: the MESSAGE dialog and the entry's outcome. */
void send_entry(connectorthread_t* ct, dll_encoder_arg_t* arg, Pass& p, profiling_t* timer)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    QE* qe = p.qe;
    // The entry may name its own operation; without one the connector's applies. This replaces the
    // value that login has set.
    arg->smscop = qe_option_getint(qe, XLP_KEY_SMSCOP, c->smscop);
    qe_option_replaceint(qe, XLP_KEY_PDUSEQMAX, 1);
    // A retried entry may carry counts from its earlier try, so they start again from zero.
    // arg->error is cleared likewise, as a login may have left its own value.
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    arg->error = 0;
    /* A driver that completes its entries itself may have released this
     * one by the end of the dialog. */
    std::string id = qe_id_s(qe);
    int close = 0, error = 0;
    int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg, &close, &error);
    CCLOG(cc, LOG_DEBUG, "job done, status %d error %d\n", status, error);
    vbuf_t op;
    vbuf_init0(&op);
    vbuf_append(&op, "sending message ");
    vbuf_append(&op, id.c_str());
    vbuf_append(&op, " on ");
    vbuf_append(&op, cclog_name(cc));
    profiling_complete(timer, &op);
    vbuf_freeptr(&op);
    if (close != 0)
        p.forceclose = 1;
    // With status 2, an error of -1 leads to a retry, while an error of 5 goes to
    // connector_after_send as a refusal. Status 0 counts as sent whatever the error.
    if (status != 0 && error < 0) {
        /* No reply could be read (a time-out, a closed connection): the
         * centre refused nothing, so this is a failed try of an
         * unanswered request: the entry waits RETRYTIME and counts
         * against MAXTRIES, rather than ending as finally failed with a
         * read error for its status. */
        CCLOG(cc, LOG_INFO, "no reply for message %s (read error %d), it is tried again later\n", id.c_str(), error);
        connector_hold_unanswered(cc);
        connector_retryqe(cc, qe);
        p.forceclose = 1;
    } else if (status != 0) {
        // A driver without a message encoder ends up here too, as dll_dialog gives it a positive
        // error, so it is not retried as unanswered.
        const char* text = arg->errortext != nullptr ? vbuf_tostring(arg->errortext) : nullptr;
        connector_after_send(ct, qe, XLP_SMSCOP_SEND, error, text, 0);
        p.forceclose = 1;
    } else if ((cc_driver(cc)->flags & DLL_DRIVER_FLAG_COMPLETES) != 0) {
        // The driver has completed the entry and may have released it, so qe must not be touched
        // here; just the counters are kept up.
        time_t now = xgetsecs2(nullptr);
        qstats_inc(c->qstats, now);
        qstats_inc(cc->qstats, now);
    } else {
        connector_after_send(ct, qe, XLP_SMSCOP_SEND, 0, nullptr, AFTERSEND_FLAG_OK);
    }
    p.qe = nullptr;
    message_free(arg->message);
    arg->message = nullptr;
    arg->qe = nullptr;
    // Dropped after connector_after_send has read it, so one entry's error text cannot be reported
    // for the next.
    drop_buffer(&arg->errortext);
}

/* Steps 2 to 8 of a pass that has an entry or a poll due. */
void work(connectorthread_t* ct, dll_encoder_arg_t* arg, Pass& p, profiling_t* timer)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    cc_register_instance(cc);
    profiling_start(timer);
    // A nonzero answer from a plug-in ends the work here, before connecting or unpacking.
    if (p.qe != nullptr && connector_plugin_before_send2(cc, p.qe) != 0)
        return;
    CCLOG(cc, LOG_DEBUG2, "checking if we should connect, qe is `%s' at %p, state is 0x%02x\n",
          p.qe != nullptr ? qe_id_s(p.qe) : "", static_cast<void*>(p.qe), static_cast<unsigned>(ct->state));
    if (ct_should_connect(ct) || !connector_isconnected(cc)) {
        // The entry is registered as the current one while connecting, so that a failure can be
        // reported for it, and is taken back whatever the result. A null from
        // connector_takecurrent after a failure means the framework has dealt with it, and
        // queueing it again would double it.
        if (p.qe != nullptr)
            connector_setcurrent(cc, p.qe);
        int rc = connector_connect_ct(ct);
        QE* left = p.qe != nullptr ? connector_takecurrent(cc, p.qe) : nullptr;
        if (rc != 0) {
            /* The framework reported the failure for the current entry;
             * one it did not take goes back to the queue. */
            if (left != nullptr)
                connector_addqe(c, left);
            return;
        }
    }
    arg->message = nullptr;
    if (c->throttle != nullptr)
        throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    arg->forceclose = 0;
    p.forceclose = 0;
    // On failure the entry has already been passed to the retry handling, so the pass ends without
    // putting it back.
    if (p.qe != nullptr && !unpack_for_driver(ct, arg, p.qe))
        return;
    if (!login(ct, arg, p))
        return;
    if (p.qe != nullptr)
        send_entry(ct, arg, p, timer);
    ZEK_RELAXED_STORE(cc->lastop, xgetsecs2(nullptr));
    if (p.forceclose != 0)
        dll_logout(ct);
    // Asked again because the log-out above may have closed the connection. A connection still
    // open is polled after a send too, and the poll can ask for a log-out through arg->forceclose.
    if (connector_isconnected(cc)) {
        arg->forceclose = 0;
        check_pollreceive(ct, 0, arg);
        if (arg->forceclose != 0)
            dll_logout(ct);
    }
}

/* What a DLL instance keeps from pass to pass. */
struct DllServe {
    dll_encoder_arg_t* arg;
    time_t last_restart;
    profiling_t timer;
};

/* Every pass of a DLL instance: the entry, or the driver's poll when none
 * came (also while the connector holds), then the driver's periodic
 * restart. */
int dll_pass(connectorthread_t* ct, QE* qe, domaininfo_t* /*domain*/, int held, void* varg)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    auto* s = static_cast<DllServe*>(varg);
    dll_encoder_arg_t* arg = s->arg;
    Pass p;
    p.qe = qe;
    // An entry takes precedence: the check for a due poll is made just when none came.
    bool due = p.qe == nullptr && check_pollreceive(ct, 1, arg) != 0;
    if (p.qe != nullptr || due) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(ct, &dobreak, &docontinue);
        // docontinue stops an entry but not a due poll, which is how a holding connector goes on
        // polling. An entry that is not worked on returns to the queue, and leaving here relies on
        // dll_serve to unregister the instance.
        if (dobreak || (docontinue && !due)) {
            if (p.qe != nullptr)
                connector_addqe(c, p.qe);
            if (dobreak)
                return SERVE_STEP_LEAVE;
        } else {
            work(ct, arg, p, &s->timer);
        }
        cc_unregister_instance(cc);
    } else if (held) {
        /* A held connector waits here for its release. */
        xpause(100);
    }
    time_t now = xgetsecs2(nullptr);
    // The instance number staggers the restarts, so instances started together do not restart
    // together. If restart_seconds were 300, instance 4 would restart once 305 seconds had passed,
    // as 304 is not yet greater. The new start also picks up the driver the connector has by then.
    if (now - s->last_restart > dll_tunables.restart_seconds + cc->instance) {
        dll_logout(ct);
        dll_protodriver_free(arg);
        dll_protodriver_init(arg);
        s->last_restart = now;
        return SERVE_STEP_NEXT;
    }
    return SERVE_STEP_DELAY;
}

}  // namespace

void dll_serve(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    DllServe s;
    s.arg = dll_encoder_arg_create(ct);
    dll_protodriver_init(s.arg);
    s.last_restart = xgetsecs2(nullptr);
    profiling_init(&s.timer);
    // The state is on this stack and passed by address, which holds because dll_serve stays until
    // connector_serve_outgoing returns.
    serve_steps_t steps = {nullptr, dll_pass, SERVE_STEPS_EVERY_PASS, &s};
    connector_serve_outgoing(ct, &steps);
    CCLOG(cc, LOG_DEBUG, "exit, state=%d\n", static_cast<int>(cc_getstate(cc)));
    cc_unregister_instance(cc);
    // The log-out still needs the driver, and dll_protodriver_free still needs the argument block,
    // which fixes the order of these three calls.
    dll_logout(ct);
    dll_protodriver_free(s.arg);
    dll_encoder_arg_free(s.arg);
    profiling_release(&s.timer);
    /* The table may be gone with the library by the time the instance
     * is released, so its transaction table goes now. */
    ucp_trninfo_free(cc);
    CCLOG(cc, LOG_DEBUG, "exit done\n");
}

void dll_protodriver_steps(protodriver_t* driver)
{
    // Puts this worker's functions into a driver's table, so that the framework reaches them
    // through the driver. Existing entries for these five steps are overwritten.
    driver->func_serve = dll_serve;
    driver->func_logout = dll_logout;
    driver->func_pollreceive = dll_poll;
    driver->func_trninfo_init = ucp_trninfo_init;
    driver->func_trninfo_free = ucp_trninfo_free;
}

void dll_connector_defaults(connector_t* connector) { connector->supported_output_encodings = 0x28; }

int dll_func_setup(connector_t* connector)
{
    (void)connector;
    return 0;
}
