/*
 * Takes entries off an outgoing connector's queue, posts each as an MMS in the connector's
 * protocol and turns the reply into one status number. The serve loop started by mms_serve hands
 * entries to mms_entry, which chooses the address, connects, lets throttle and plug-ins act and
 * calls mms_dosend. That converts the entry, builds and writes the request and reads the reply,
 * and mms_entry passes the outcome to connector_after_send. A delivery report may carry its own
 * URL, which is checked by name before connecting and by peer afterwards. Instances of a connector
 * share the atomic flag mm1_speaks_eaif, which changes how later replies are read.
 */
#include "internet/mms/mmsout.h"

#include <cstring>
#include <memory>

#include "base/io.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/throttle.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorcreate.h"
#include "connector/connectorlog.h"
#include "connector/connectorparse.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "extension/plugin/pluginhook.h"
#include "internet/http/http.h"
#include "internet/mime/mimemail.h"
#include "internet/mms/mm7.h"
#include "internet/mms/mms.h"
#include "internet/mms/mmsbody.h"
#include "internet/mms/mmsqe.h"
#include "internet/mms/pap.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roadaftersend.h"
#include "road/roaddomain.h"
#include "road/roadretry.h"
#include "road/roadtext.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"

// A nonzero admit_loopback switches off both checks on a report's own address, the one by host
// name and the one by peer.
mmsout_tunables_t mmsout_tunables = {250, 0};

namespace {

// These are the MSGTYPE values mms_entry lets through; an entry with another value is given up
// with 501 before a connection is made.
constexpr int kMsgTypeNormal = 1;
constexpr int kMsgTypeReport = 5;
constexpr int kMsgTypeEmail = 6;
constexpr int kMsgTypeMms = 7;

/* The status of an M-Send.conf that accepted the message, negated. */
constexpr int kMm1Ok = -MMS_STATUS_OK;

/* The reply header by which an EAIF centre gives its message id. */
constexpr const char* kNokiaMessageId = "X-Nokia-Mmsc-message-id";

/* The text a mail carries for its MMS: at most this many bytes. */
constexpr int kMailMax = 1 << 20;

/* The protocol an instance speaks: the connector's, or EAIF for an MM1
 * connector whose centre answered as one. */
protocol_t protocol_of(connector_t* c)
{
    // The acquire load pairs with the exchange in read_eaif. The switch changes the reading of
    // replies but not the request, since build_request encodes MM1 and EAIF alike.
    if (c->protocol == PROTOCOL_MM1 && __atomic_load_n(&c->mm1_speaks_eaif, __ATOMIC_ACQUIRE) != 0)
        return PROTOCOL_EAIF;
    return c->protocol;
}

// Holds a pointer and not a copy, so a buffer that is released and set up again midway, as dest is
// in mms_dosend, is still released in its last state. Declare it after its buffer: destructors run
// in reverse order.
struct VbufFree {
    vbuf_t* v;
    ~VbufFree() { vbuf_freeptr(v); }
};

// The two deleters let mms_dosend leave early, for instance after a failed write, without freeing
// by hand.
struct RequestFree {
    void operator()(http_request_t* req) const { http_request_free(req); }
};
struct ResponseFree {
    void operator()(http_response_t* res) const { http_response_destroy(res); }
};

/* Frees everything a reply reader left in the record. */
void parseinfo_release(parseinfo_t* info)
{
    if (info->mms != nullptr)
        mms_destroy(info->mms);
    // The record owns these texts. A caller that wants to keep one must take the pointer out and
    // set the field to null before calling this, as mms_decodesoapreply does.
    for (char** text : {&info->dlrurl, &info->href, &info->transactionid, &info->messageid, &info->contentid,
                        &info->contentname, &info->statustext, &info->pushid, &info->supportedversions,
                        &info->mm7version}) {
        zek_free(*text);
        *text = nullptr;
    }
}

/* Reads a reply document: the record for the caller to release. */
void read_reply(const char* body, int len, parseinfo_t* info)
{
    // The record must arrive zeroed: parseinfo_release later frees whatever pointers it holds,
    // including those the parser did not set.
    mms_parse_xml(body, len, info);
    if (info->statustext != nullptr)
        xlog(LOG_DEBUG, "%s: Status text: %s\n", __func__, info->statustext);
}

/* A DLRADDRESS is an http or https URL that does not name this machine. */
bool report_url_ok(const char* address, const url_t* url)
{
    if (std::strncmp(address, "http://", 7) != 0 && std::strncmp(address, "https://", 8) != 0)
        return false;
    if (mmsout_tunables.admit_loopback)
        return true;
    if (!connector_domain_host_ok(vbuf_tostring(&url->host)))
        return false;
    // One bad alternative refuses the whole address: with hosts a, b and c where b alone fails,
    // the result is false.
    for (int i = 0; url->alternatives != nullptr && i < pbuf_size(url->alternatives); i++) {
        auto* alt = static_cast<const url_t*>(pbuf_getat(url->alternatives, i));
        if (!connector_domain_host_ok(vbuf_tostring(&alt->host)))
            return false;
    }
    return true;
}

/* The address the connection reached is not this machine: a host name
 * in a report's own address may resolve to one. */
bool peer_is_remote(connectorchild_t* cc)
{
    // Needs an open connection, so it can be asked only after connect_for has succeeded.
    return mmsout_tunables.admit_loopback || connector_domain_peer_ok(cc) != 0;
}

/* Step 8 for an EAIF reply (or an MM1 reply without body): the centre's
 * message id from its header; an MM1 connector becomes EAIF. */
void read_eaif(connectorchild_t* cc, const http_response_t* res, int* status, char** messageid)
{
    connector_t* c = cc->connector;
    const rfc822_headerfield_t* field = rfc822_findheader(res->headers, kNokiaMessageId);
    // A header without a value counts as present with an empty id; only a missing header ends the
    // function below.
    const char* id = field != nullptr && field->value != nullptr ? field->value : "";
    CCLOG(cc, LOG_DEBUG, "got Nokia Message Id `%s'\n", id);
    // Without the header *status keeps the HTTP status that mms_dosend stored, so a bare 204 still
    // counts as success and a 500 as failure.
    if (field == nullptr)
        return;
    zek_free(*messageid);
    *messageid = xstrdup(id);
    /* The first instance to see the header switches the connector and
     * says so, once. */
    if (c->protocol == PROTOCOL_MM1 && __atomic_exchange_n(&c->mm1_speaks_eaif, 1, __ATOMIC_ACQ_REL) == 0)
        CCLOG(cc, LOG_WARNING, "Got X-Nokia-Mmsc-message-id header, switching to protocol EAIF.\n");
    *status = kMm1Ok;
}

/* Step 8 for an MM1 reply with a 2xx status and a body. */
void read_mm1(connectorchild_t* cc, const http_response_t* res, int* status, char** messageid)
{
    // Starts as a failure value, so a decoder that returns no record and sets no status still
    // yields an error.
    int decoded = MMS_STATUS_UNSPECIFIED;
    vbuf_t why;
    vbuf_init0(&why);
    VbufFree release{&why};
    mms_t* mms = mms_decode(nullptr, reinterpret_cast<const unsigned char*>(vbuf_tostring(res->data)),
                            vbuf_length(res->data), &decoded, &why);
    // MM1 statuses are stored negated to keep them apart from HTTP, MM7 and PAP numbers, which
    // share the same int and are positive.
    if (mms == nullptr) {
        *status = -decoded;
        CCLOG(cc, LOG_INFO, "got MMS parse error %d: %s\n", decoded, vbuf_notnull(&why));
        return;
    }
    CCLOG(cc, LOG_DEBUG, "got mms type %d, respstatus %d\n", mms->messagetype, mms->respstatus);
    // A PDU of another type leaves the HTTP status in place; its message id, if it has one, is
    // still taken below.
    if (mms->messagetype == MMS_M_SEND_CONF) {
        *status = -mms->respstatus;
        if (mms->respstatus != MMS_STATUS_OK && mms->resptext != nullptr)
            CCLOG(cc, LOG_INFO, "MMS Response: %s\n", mms->resptext);
    }
    // Copied because the record is destroyed at the end of the function, while the id goes on to
    // mms_dosend.
    if (mms->messageid != nullptr) {
        zek_free(*messageid);
        *messageid = xstrdup(mms->messageid);
    }
    mms_destroy(mms);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

/* A protocol status outside 1000 to 1999 (MM7 and PAP alike) is no
 * acceptance: the reply's id names no message here. */
void drop_id_unless_accepted(int status, char** messageid)
{
    // For example 1000 and 1001 keep the id, while 0 or 2000 loses it, and mms_dosend then neither
    // stores an id nor calls dlr_update.
    if (status >= 1000 && status <= 1999)
        return;
    zek_free(*messageid);
    *messageid = nullptr;
}

/* Step 8: the outcome status and the peer's message id from the reply. */
void read_reply_by_protocol(connectorchild_t* cc, protocol_t protocol, const http_response_t* res, int* status,
                            int* close, char** messageid)
{
    const char* body = vbuf_notnull(res->data);
    int len = vbuf_length(res->data);
    // *status comes in holding the HTTP status, and a case that does not read the body leaves it
    // so: a PAP reply with 404 stays 404 and fails.
    switch (protocol) {
    case PROTOCOL_MM1:
        // An empty body decides for the header, whatever the HTTP status. A body that comes with a
        // status other than 2xx is not decoded.
        if (len == 0)
            read_eaif(cc, res, status, messageid);
        else if (is_2xx(res->status))
            read_mm1(cc, res, status, messageid);
        break;
    case PROTOCOL_EAIF:
        read_eaif(cc, res, status, messageid);
        break;
    case PROTOCOL_MM7:
        // SOAP faults travel with HTTP 5xx, so those bodies are decoded too and the MM7 status
        // replaces the HTTP one: a 500 whose document says 2000 ends as 2000.
        if (is_2xx(res->status) || (res->status >= 500 && res->status <= 599)) {
            mms_decodesoapreply(body, len, status, messageid);
            /* A refusal names no message of the relay's (it may still
             * carry a MessageID, such as "0"): no report can match it. */
            drop_id_unless_accepted(*status, messageid);
        }
        break;
    case PROTOCOL_CMGPAP:
        *close = 1;
        [[fallthrough]];
    case PROTOCOL_PAP:
        // The document's own status replaces the HTTP one: 202 with a PAP status of 1001 ends as
        // 1001.
        if (is_2xx(res->status)) {
            mms_decodepapreply(body, len, status, messageid);
            drop_id_unless_accepted(*status, messageid);
        }
        break;
    default:
        break;
    }
}

/* Step 2: the entry as an MMS; false (with *status) when it cannot be one. */
bool convert(connectorchild_t* cc, QE* qe, int msgtype, int* status)
{
    CCLOG(cc, LOG_DEBUG, "found message type %d \n", msgtype);
    // The conversion changes the entry itself, so a later attempt finds it as this one left it.
    switch (msgtype) {
    case kMsgTypeReport:
        qe_option_delete(qe, XLP_KEY_MESSAGE);
        break;
    case kMsgTypeEmail:
        // Status 0 is no success value, and the false return makes mms_dosend fail before a
        // request is built.
        if (mms_convertfrom_email(cc, qe) == 0) {
            *status = 0;
            return false;
        }
        break;
    case kMsgTypeNormal:
        mms_convertfrom_normal(qe);
        break;
    default:
        break;
    }
    return true;
}

/* Step 4: the request of the entry in the connector's protocol. */
void build_request(connectorchild_t* cc, protocol_t protocol, QE* qe, http_request_t* req, const char* source,
                   const char* dest)
{
    switch (protocol) {
    case PROTOCOL_MM7: {
        mms_t* mms = mms_createfromqe(qe);
        // The value 10 makes mms_dosend close the connection after the exchange; the 11 used for
        // PAP leaves it open unless the reply or the address says otherwise.
        req->protocol = 10;
        mms_encodesoap(cc, req->request_headers, req->data, mms, qe_option_get(qe, XLP_KEY_SUBJECT), source, dest);
        break;
    }
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP: {
        mms_t* mms = mms_createfromqe(qe);
        req->protocol = protocol == PROTOCOL_CMGPAP ? 10 : 11;
        CCLOG(cc, LOG_DEBUG2, "qe->mms at %p, qe->mms->body at %p\n", static_cast<void*>(mms),
              static_cast<void*>(mms->body));
        mms_encodepap(cc, req->request_headers, req->data, mms, cc->connector->mimeboundary, source, dest);
        break;
    }
    // MM1 and EAIF share this encoding. mms_encode takes its addresses as buffers, hence the two
    // temporary copies.
    default: {
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, source);
        vbuf_append(&d, dest);
        mms_encode(req->data, cc, qe, nullptr, &s, &d);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
        break;
    }
    }
}

/* Step 4: a connection to url (NULL: the connector's address) when the
 * instance has none. The entry is the instance's current one meanwhile,
 * so that a failure is reported once, for it, by the framework; false
 * when connecting failed (an entry the framework did not take goes back
 * to the queue). */
bool connect_for(connectorthread_t* ct, QE* qe, url_t* url)
{
    connectorchild_t* cc = ct->cc;
    // An open connection is reused whatever url says, so mms_entry must disconnect first when a
    // report has its own address.
    if (!ct_should_connect(ct) && connector_isconnected(cc))
        return true;
    {
        // The lock covers just the hand-over of the pointer and is not held while connecting.
        mutex_guard guard(cc->queuelock);
        cc->qe = qe;
    }
    int rc = connector_connect2(ct, url != nullptr ? url : cc->connector->full_url, qe);
    QE* left = nullptr;
    {
        mutex_guard guard(cc->queuelock);
        // If cc->qe no longer holds this entry, the framework took it while connecting and it must
        // not be touched here. Otherwise the entry is ours again: the caller goes on with it after
        // a success, and after a failure it is queued again.
        if (cc->qe == qe) {
            left = qe;
            cc->qe = nullptr;
        }
    }
    if (rc == 0)
        return true;
    // Queueing an entry the framework has already taken would give it two owners, so left is null
    // in that case.
    if (left != nullptr)
        connector_addqe(cc->connector, left);
    return false;
}

// The other members stay zero; mms_func_setup installs this driver for outgoing connectors.
const protodriver_t kMmsClientDriver = [] {
    protodriver_t d = {};
    d.func_serve = mms_serve;
    return d;
}();

}  // namespace

int mms_status_is_success(int status)
{
    // HTTP, MM7 or PAP, and negated MM1 statuses meet in this one list. Only the listed values
    // succeed: 201 or 1100 is a failure although its range looks like acceptance.
    switch (status) {
    case 200:
    case 202:
    case 204:
    case 1000:
    case 1001:
    case kMm1Ok:
        return 1;
    default:
        return 0;
    }
}

// Returns 0 or -1 with the reason in *status; the entry stays with the caller either way. *close
// must be set to 0 beforehand, because it is read here and is written only when the connection has
// to go.
int mms_dosend(connectorthread_t* ct, QE* qe, url_t* url, int* close, int* status)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    protocol_t protocol = protocol_of(c);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    VbufFree release_source{&source}, release_dest{&dest};
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    // The address error itself becomes the status, and no request is made.
    if (rc != 0) {
        *status = rc;
        return -1;
    }
    // For the push protocols a separate MMS destination, when the entry has one, replaces the
    // address found above.
    if (protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP) {
        const char* mmsdest = qe_option_get(qe, XLP_KEY_MMSDESTADDR);
        if (mmsdest != nullptr) {
            vbuf_freeptr(&dest);
            vbuf_init0(&dest);
            vbuf_append(&dest, mmsdest);
        }
    }
    // Conversion comes before the dump and the request, so both show the entry as an MMS. A
    // missing MSGTYPE reads as 0 and is left unconverted.
    if (!convert(cc, qe, qe_option_getint(qe, XLP_KEY_MSGTYPE, 0), status))
        return -1;
    mms_pdudump_out(cc, qe, vbuf_notnull(&source), vbuf_notnull(&dest));

    std::unique_ptr<http_request_t, RequestFree> req(http_request_create());
    req->cc = cc;
    req->ct = ct;
    req->nmethod = HTTP_METHOD_POST;
    build_request(cc, protocol, qe, req.get(), vbuf_notnull(&source), vbuf_notnull(&dest));
    http_request_add_qe_headers(req.get(), qe);
    http_request_set_url(req.get(), url, c);
    CCLOG(cc, LOG_DEBUG, "sending %d bytes to host %s path %s\n", vbuf_length(req->data), vbuf_notnull(&req->host),
          vbuf_notnull(&req->url));
    http_request_set_auth(req.get(), c, url);
    // Set before the write, because http_send_request is told whether the connection will be
    // closed.
    if (req->protocol == 10)
        *close = 1;
    // After a failed write the peer may have part of a request, so the connection cannot carry
    // another one and no reply is awaited.
    if (http_send_request(req.get(), cc->FD, *close, nullptr) < 0) {
        CCLOG(cc, LOG_DEBUG, "the request could not be written\n");
        *close = 1;
        *status = -1;
        return -1;
    }

    // The wait starts after the request is written, so a slow upload does not use up the time for
    // the reply.
    deadline_t deadline;
    deadline_init(mmsout_tunables.reply_wait_tenths, &deadline);
    std::unique_ptr<http_response_t, ResponseFree> res(http_read_reqresponse(cc, cc->FD, &deadline, nullptr));
    http_logpdu_response(cc, res.get());
    // A connection to a report's own address is not kept, or the next entry would be sent there
    // instead of to the connector's address.
    if (url != nullptr || res->forceclose)
        *close = 1;
    CCLOG(cc, LOG_DEBUG, "got response status %d\n", res->status);
    *status = res->status;
    if (res->status < 0)
        *close = 1;
    char* messageid = nullptr;
    read_reply_by_protocol(cc, protocol, res.get(), status, close, &messageid);
    res.reset();
    // The id goes into the entry so that a later delivery report can be matched with it. It is an
    // own copy, so releasing the response first does no harm.
    if (messageid != nullptr) {
        qe_option_replace(qe, XLP_KEY_SMSCID, messageid);
        dlr_update(cc, qe, messageid);
        zek_free(messageid);
    }
    return mms_status_is_success(*status) ? 0 : -1;
}

namespace {

/* The log lines of the loop's steps keep the name of the driver's loop. */
constexpr const char* kLoopName = "mms_serve";

/* One entry of an outgoing MMS instance; arg is the instance's url_t*:
 * a report's DLRADDRESS, kept until the next entry. */
int mms_entry(connectorthread_t* ct, QE* qe, domaininfo_t* /*domain*/, int /*held*/, void* arg)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    // A reference to the pointer in mms_serve: what is stored here outlives the call and is freed
    // at the next entry or at the loop's end.
    url_t*& url = *static_cast<url_t**>(arg);
    url_free(url);
    // From here on a non-null url means that this very entry is a report with its own address;
    // mms_dosend relies on that to close the connection.
    url = nullptr;
    // Each return below must be preceded by cc_unregister_instance, including the early ones.
    cc_register_instance(cc);
    int msgtype = qe_option_getint(qe, XLP_KEY_MSGTYPE, 0);
    bool own_address = false;
    switch (msgtype) {
    case kMsgTypeReport: {
        int found = mms_report_url(qe, &url);
        // A report without DLRADDRESS goes to the connector's own address, over the open
        // connection if there is one.
        if (found == 0)
            break;
        CCLOG_AS(kLoopName, cc, LOG_DEBUG, "QE %s has DLRADDRESS %s\n", qe_id_s(qe),
                 qe_option_get(qe, XLP_KEY_DLRADDRESS));
        if (found < 0) {
            CCLOG_AS(kLoopName, cc, LOG_WARNING,
                     "QE %s: DLRADDRESS is no http or https address of another machine, not sending\n", qe_id_s(qe));
            // A refused address ends the attempt with error 8 and does not fall back to the
            // connector's address.
            connector_after_send(ct, qe, XLP_SMSCOP_SEND, 8, "local address", 0);
            cc_unregister_instance(cc);
            return SERVE_STEP_NEXT;
        }
        own_address = true;
        // The open connection leads to another peer, and connect_for would reuse it.
        if (connector_isconnected(cc))
            connector_disconnect(cc);
        break;
    }
    case kMsgTypeNormal:
    case kMsgTypeEmail:
    case kMsgTypeMms:
        break;
    default:
        connector_retry_or_terminate(cc, qe, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 501,
                                     "Invalid message type for outgoing MMS");
        cc_unregister_instance(cc);
        return SERVE_STEP_NEXT;
    }
    // connect_for has already settled who holds the entry, so it must not be used after a failure.
    if (!connect_for(ct, qe, url)) {
        cc_unregister_instance(cc);
        return SERVE_STEP_NEXT;
    }
    // Tested before the request is written, so a report whose host name resolves to this machine
    // is dropped without sending it.
    if (own_address && !peer_is_remote(cc)) {
        CCLOG_AS(kLoopName, cc, LOG_WARNING, "QE %s: its DLRADDRESS reached this machine, not sending\n", qe_id_s(qe));
        connector_disconnect(cc);
        connector_after_send(ct, qe, XLP_SMSCOP_SEND, 8, "local address", 0);
        cc_unregister_instance(cc);
        return SERVE_STEP_NEXT;
    }
    // Comes after the refusals above, so entries that are not sent do not count against the rate.
    if (c->throttle != nullptr)
        throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    // On a nonzero result the entry is not touched again here.
    if (connector_plugin_before_send2(cc, qe) != 0) {
        cc_unregister_instance(cc);
        return SERVE_STEP_NEXT;
    }
    int close = 0;
    int status = 0;
    int rc = mms_dosend(ct, qe, url, &close, &status);
    CCLOG_AS(kLoopName, cc, LOG_DEBUG, "status %s, statuscode=%d\n", rc == 0 ? "ok" : "failed", status);
    // A failed mail conversion arrives with status 0, as a success does, so the flag and not the
    // number tells the two apart.
    connector_after_send(ct, qe, XLP_SMSCOP_SEND, rc == 0 ? 0 : status, nullptr, rc == 0 ? AFTERSEND_FLAG_OK : 0);
    ZEK_RELAXED_STORE(cc->lastop, xgetsecs2(nullptr));
    // mms_dosend only asks for the close; it is done here, once the outcome has been recorded.
    if (close && connector_isconnected(cc))
        connector_disconnect(cc);
    cc_unregister_instance(cc);
    // Only an entry that reached mms_dosend returns the delay step; those dropped earlier go
    // straight to the next.
    return SERVE_STEP_DELAY;
}

}  // namespace

void mms_serve(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    url_t* url = nullptr;
    serve_steps_t steps = {nullptr, mms_entry, 0, &url};
    connector_serve_outgoing(ct, &steps);
    // Frees the address of the last report, which mms_entry would otherwise have freed at the next
    // entry.
    url_free(url);
    if (connector_isconnected(cc))
        connector_disconnect(cc);
    CCLOG(cc, LOG_DEBUG, "exit\n");
}

// Returns 1 with *url owned by the caller, 0 when the entry has no address, and -1 when it has one
// that is refused. The last two differ because only 0 lets the report go to the connector's
// address.
int mms_report_url(QE* qe, url_t** url)
{
    *url = nullptr;
    const char* address = qe_option_get(qe, XLP_KEY_DLRADDRESS);
    if (address == nullptr || *address == '\0')
        return 0;
    url_t* made = url_create(address);
    if (made == nullptr || !report_url_ok(address, made)) {
        url_free(made);
        return -1;
    }
    *url = made;
    return 1;
}

// Returns 1 when the entry now holds an MMS body, and 0 when it has no text, is no MIME message or
// has too many parts.
int mms_convertfrom_email(connectorchild_t* cc, QE* qe)
{
    int len = 0;
    const char* text = qe_get_message(qe, &len, nullptr);
    if (text == nullptr || len <= 0)
        return 0;
    // The parser works on a copy because mms_encodebody is given the entry itself while the parsed
    // parts are still in use. The copy has to outlive the mail.
    std::string copy(text, static_cast<size_t>(len));
    mimemail_t* mail = mime_parse(copy.c_str(), len, kMailMax, MIMEFLAG_LATIN1, nullptr);
    if (mail == nullptr || mail->parts == nullptr || pbuf_size(mail->parts) == 0) {
        mimemail_free(mail);
        CCLOG(cc, LOG_DEBUG, "QE %s: its mail is no MIME message\n", qe_id_s(qe));
        return 0;
    }
    mms_fixaddresstypes(cc, qe);
    int rc = mms_encodebody(mail->parts, qe);
    mimemail_free(mail);
    if (rc != 0)
        CCLOG(cc, LOG_INFO, "QE %s: its mail has more than %d parts\n", qe_id_s(qe), MMS_MAX_PARTS);
    return rc == 0 ? 1 : 0;
}

void mms_convertfrom_normal(QE* qe)
{
    int len = 0;
    const char* text = qe_get_message(qe, &len, nullptr);
    if (text == nullptr)
        len = 0;
    xlog(LOG_DEBUG2, "%s: found %d chars in message at %p\n", __func__, len, static_cast<const void*>(text));
    xlog(LOG_DEBUG2, "%s: orig text: `%.*s'\n", __func__, len, text != nullptr ? text : "");
    vbuf_t body;
    vbuf_init0(&body);
    VbufFree release_body{&body};
    // A multipart body opens with the number of its parts, which is one here.
    vbuf_appendbyte(&body, 1);
    /* The text part says its charset: a phone reads unlabelled text as
     * US-ASCII. */
    mms_append_textpart(&body, text != nullptr ? text : "", len, connector_getcharcode(nullptr, qe), "text.txt");
    // The old text may lie in the options changed here, so it must already be encoded into body.
    // It is not read again after this point.
    qe_option_delete(qe, XLP_KEY_MESSAGE_NOT_PERSISTED);
    qe_option_replace2(qe, XLP_KEY_MESSAGE, vbuf_tostring(&body), vbuf_length(&body));
    static const unsigned char kMixed[] = {0x84, 0xA3};
    qe_option_add2(qe, XLP_KEY_HEADER, kMixed, sizeof kMixed);
    vbuf_t transaction;
    vbuf_init0(&transaction);
    VbufFree release_transaction{&transaction};
    // The entry's own id serves as the transaction id.
    mms_encode_tag(&transaction, MMS_FN_TRANSACTION_ID, qe_id_s(qe), -1);
    qe_option_add2(qe, XLP_KEY_HEADER, vbuf_tostring(&transaction), vbuf_length(&transaction));
    // Marks the entry as converted: on another attempt convert leaves type 7 alone, so the encoded
    // body is not wrapped a second time.
    qe_option_replaceint(qe, XLP_KEY_MSGTYPE, kMsgTypeMms);
}

void mms_decodesoapreply(const char* body, int len, int* status, char** messageid)
{
    // Zeroed so that a reply without a status gives 0, which is a failure, and one without an id
    // gives NULL.
    parseinfo_t info{};
    read_reply(body, len, &info);
    *status = info.mm7status;
    *messageid = info.messageid;
    // The id now belongs to the caller; without this line parseinfo_release would free it. The old
    // *messageid is overwritten unfreed, so it must own nothing on entry.
    info.messageid = nullptr;
    parseinfo_release(&info);
}

void mms_decodepapreply(const char* body, int len, int* status, char** messageid)
{
    parseinfo_t info{};
    read_reply(body, len, &info);
    *status = info.papstatus;
    // The push id wins over the message id. With both present, push id "a" is handed over and
    // message id "b" is freed with the record.
    char** id = info.pushid != nullptr ? &info.pushid : &info.messageid;
    *messageid = *id;
    *id = nullptr;
    if (*messageid != nullptr)
        xlog(LOG_DEBUG, "%s: got messageid %s\n", __func__, *messageid);
    parseinfo_release(&info);
}

void mms_pdudump_out(connectorchild_t* cc, QE* qe, const char* source, const char* dest)
{
    // Without an instance there is nothing to log to, and the text is not built when logging is
    // off.
    int where = cc != nullptr ? connector_logpdu(cc) : 0;
    if (where == 0)
        return;
    vbuf_t text;
    vbuf_init0(&text);
    VbufFree release{&text};
    if (source != nullptr && *source != '\0') {
        vbuf_append(&text, "SOURCEADDR:");
        vbuf_append(&text, source);
    }
    if (dest != nullptr && *dest != '\0') {
        // The space is added only between two addresses: source 111 and destination 222 give
        // "SOURCEADDR:111 DESTADDR:222", and a missing source leaves no leading space.
        if (vbuf_length(&text) > 0)
            vbuf_append(&text, " ");
        vbuf_append(&text, "DESTADDR:");
        vbuf_append(&text, dest);
    }
    xlp_oh_t holder;
    xlp_oh_init(&holder, 8);
    // The dump reads the options from a holder of its own, which is destroyed here independently
    // of the entry.
    qe_copy_holder(qe, &holder);
    mms_pdudump_oh(cc, &holder, &text);
    xlp_oh_destroy(&holder);
    // File and database are separate bits, so one message may be written to both.
    if (where & LOGPDU_FILE)
        xlog_cb3(nullptr, cc, cc->connector->name, cc->connector->rotate_params, LOGFACILITY_PDU | LOG_INFO,
                 "%s Write %s\n", cc->nameno, vbuf_notnull(&text));
    if (where & LOGPDU_DB)
        connector_logpdu_db(cc, 0, -1, -1, nullptr, vbuf_notnull(&text));
}

void mms_connector_defaults(connector_t* connector) { connector->supported_output_encodings = 0x30; }

int mms_connector_settings(connector_t* connector)
{
    // This is the value of kMsgTypeMms, a type that mms_entry accepts and convert leaves as it is.
    connector->default_msgtype = static_cast<xlp_msgtype_t>(7);
    if (connector_driver_setup(connector) != 0) {
        connector_conflog(connector, LOG_ERROR, "%s: driver set-up of protocol %s failed, connectorname %s, exiting\n",
                          "connector_createone", connector_getprotocolstr(connector->protocol), connector->name);
        return -1;
    }
    return 0;
}

void mms_connector_without_xauth(creation_t* creation, int users)
{
    (void)users;
    connector_t* c = creation->connector;
    // The XAUTH rule concerns outgoing CMGPAP connectors alone; others pass untouched.
    if (c->type != CONNECTOR_TYPE_OUTGOING || c->protocol != PROTOCOL_CMGPAP)
        return;
    connector_conflog(c, LOG_ERROR, "%s: Must use XAUTH for CMGPAP connector %s. Connector disabled.\n",
                      "connector_createone", c->name);
    // With no instances the connector stays defined but sends nothing. Only a test run also gets
    // -1 in rc, so a normal start goes on without it.
    c->instances = 0;
    if (creation->test)
        creation->rc = -1;
}

int mms_func_setup(connector_t* connector)
{
    if (connector->type == CONNECTOR_TYPE_OUTGOING) {
        connector->protodriver = &kMmsClientDriver;
        return 0;
    }
    // An incoming connector needs a session server from its protocol's driver; without one the
    // set-up fails here, and mms_connector_settings reports such a failure as -1.
    if (connector_driver_of(connector->protocol)->session_server != nullptr)
        return 0;
    connector_conflog(connector, LOG_ERROR, "%s: incoming MMS connector %s is not available in this build\n",
                      "mms_func_setup", connector->name);
    return -1;
}
