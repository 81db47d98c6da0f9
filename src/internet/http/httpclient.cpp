/*
 * Sends the messages of outgoing HTTP connectors and turns replies into the outcome of those
 * messages, in two modes. In the loop, http_serve hands its steps to connector_serve_outgoing, and
 * send_pass connects, writes, reads and settles within one pass. In the state-machine mode
 * http_send_qepdu writes the request and leaves the entry in ct->protoinfo, where http_read_data
 * finds it when the reply comes. Batching connectors collect messages in keyword queues that
 * instances share under kqlock; the BUSY flag gives one instance the right to send a queue until
 * kq_release. http_out_setup must run first, since it creates the locks.
 */
#include "internet/http/httpclient.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/mem.h"
#include "base/tcp.h"
#include "base/throttle.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "connector/cclog.h"
#include "connector/connectorconnect.h"
#include "connector/connectorflags.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorrequeue.h"
#include "connector/connectorsend.h"
#include "connector/connectorserve.h"
#include "connector/connectorthreads.h"
#include "extension/plugin/pluginhook.h"
#include "internet/http/httpformat.h"
#include "internet/http/httpreply.h"
#include "model/xlpkeys.h"
#include "road/roadaddress.h"
#include "road/roadaddressrules.h"
#include "road/roadaftersend.h"
#include "road/roaddomain.h"
#include "road/roadreceive.h"
#include "road/roadretry.h"
#include "road/roadretryscheme.h"
#include "road/roadsplit.h"
#include "routing/dlr.h"
#include "routing/dlrmatch.h"

// In seconds, and compared strictly: with 3, a queue begun at 100 is still young at 103 and due at
// 104.
int http_kq_maxage = 3;
time_t (*http_kq_clock)(void) = nullptr;
TCMAP* hlrmap = nullptr;
mutex_t* hlrlock = nullptr;

namespace {

/* The keyword queues of all batching connectors and their lock. */
pbuf_t* qequeue = nullptr;
// Guards the list of queues as well as the messages, flags and times inside them; created by
// http_shared_setup.
mutex_t* kqlock = nullptr;
std::atomic<unsigned long> arcor_counter{0};
std::atomic<unsigned long> instance_counter{0};
/* How long an instance waits before trying a message again that found
 * its batch queue full. */
constexpr unsigned kFullQueuePauseMs = 50;

time_t kq_now() { return http_kq_clock != nullptr ? http_kq_clock() : time(nullptr); }

// Only these three count as success; a 201 or a redirect is treated as a failed send.
bool is_success(int status)
{
    return status == HTTP_STATUS_200_OK || status == HTTP_STATUS_202_ACCEPTED ||
           status == HTTP_STATUS_204_NOCONTENT;
}

bool has_flag(connector_t* c, int word, int bit) { return (connector_getflags(c, word) & bit) != 0; }

bool forceclose_of(connector_t* c) { return has_flag(c, 0, CONNECTOR_FLAGBIT_FORCECLOSE); }

int operation_of(connector_t* c, QE* qe) { return qe_option_getint(qe, XLP_KEY_SMSCOP, c->smscop); }

/* A message's own URL from DLRADDRESS when it has none. */
void own_url_from_option(QE* qe)
{
    if (qe_url(qe) != nullptr)
        return;
    const char* address = qe_option_get(qe, XLP_KEY_DLRADDRESS);
    if (address != nullptr && *address != '\0')
        qe_set_url(qe, url_create(address));
}

// One constant table shared by the connectors: func_serve runs the loop, func_send and
// func_readoperation are the state-machine mode. Entries not set here stay null.
const protodriver_t kHttpClientDriver = [] {
    protodriver_t d = {};
    d.func_update_retries = http_update_retries;
    d.func_send = http_send_qepdu;
    d.func_readoperation = http_read_data;
    d.func_serve = http_serve;
    return d;
}();

// Splits a reply into the HTTP status to report and the result of the pass. A negative res->status
// means no usable reply: -2 gives 500 and -2, -1 gives 400 and -1, and the negative result is kept
// so that the pass cannot count as a success. With 200 read and result 0 the pair is 200 and 0.
void response_status(int result, http_response_t* res, int* status, int* passresult)
{
    *status = res->status;
    if (res->status == 0) {
        *status = HTTP_STATUS_400_BADREQUEST;
    } else if (res->status == -2) {
        *status = HTTP_STATUS_500_INTERNALSERVERERROR;
        *passresult = -2;
    } else if (res->status < 0) {
        *status = HTTP_STATUS_400_BADREQUEST;
        *passresult = res->status;
    }
    if (*passresult >= 0 || res->status >= 0)
        *passresult = result;
}

void report_success(connectorthread_t* ct, QE* qe, int smscop, const http_response_t* res)
{
    connector_t* c = ct->cc->connector;
    http_save_response_fields(qe, res);
    const char* text = has_flag(c, 1, CONNECTOR_FLAGBIT_USE_RESPONSE) ? vbuf_notnull(res->data) : nullptr;
    connector_after_send(ct, qe, static_cast<unsigned long>(smscop), 0, text, HTTP_OUTCOME_SENT);
}

// The counter is shared by the instances, so two requests in the same millisecond still differ. At
// 5 s and 250000 us, instance 3 and request 17 give "-5-250-3-17".
std::string request_id(unsigned long instance_no)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    unsigned long n = ++arcor_counter;
    return "-" + std::to_string(tv.tv_sec) + "-" + std::to_string(tv.tv_usec / 1000) + "-" +
           std::to_string(instance_no) + "-" + std::to_string(n);
}

void log_batch(connectorchild_t* cc, const char* what, int count, const std::string& text)
{
    std::string reason = std::string(what) + " " + std::to_string(count) + " " + text;
    connector_log(LOG_INFO, CONNECTOR_EVENT_PACKET, cc, logdata_create2(LOGDATA_FLAG_OK, 0, reason.c_str()));
}

/* One pass's state. */
struct Pass {
    int forceclose = 0;
    int flags = 0;
    // Either qe or kq is set when send_pass runs: a single message, or a queue this instance has
    // claimed.
    QE* qe = nullptr;
    keywordqueue_t* kq = nullptr;
};

}  // namespace

/* Keyword batches. */

keywordqueue_t* kq_create(const char* connector, const char* keyword, time_t now)
{
    auto* kq = static_cast<keywordqueue_t*>(zek_calloc(1, sizeof(keywordqueue_t)));
    kq->first = now;
    kq->connector = xstrdup(connector != nullptr ? connector : "");
    kq->keyword = xstrdup(keyword != nullptr ? keyword : "");
    kq->messages = pbuf_create(4, 4, PBUF_NOTOWNED);
    return kq;
}

void kq_free(keywordqueue_t* kq)
{
    if (kq == nullptr)
        return;
    /* Only at shutdown: the entries stay in the store for the next start. */
    for (int i = 0; i < pbuf_size(kq->messages); i++) {
        auto* m = static_cast<message_t*>(pbuf_getat(kq->messages, i));
        qe_free2(m->qe, 0);
        message_free(m);
    }
    pbuf_free(kq->messages);
    zek_free(kq->connector);
    zek_free(kq->keyword);
    zek_free(kq);
}

// Gives 0 only when connector and keyword both match, so two connectors with the same keyword keep
// separate queues.
int kq_cmpname(const keywordqueue_t* kq, const char* connector, const char* keyword)
{
    int rc = std::strcmp(kq->connector, connector);
    return rc != 0 ? rc : std::strcmp(kq->keyword, keyword);
}

// The caller must hold kqlock; without it two instances could both miss the queue in the search
// and create it twice.
keywordqueue_t* kq_findorcreate(const char* connector, const char* keyword, time_t now)
{
    if (qequeue == nullptr)
        qequeue = pbuf_create(8, 8, PBUF_NOTOWNED);
    for (int i = 0; i < pbuf_size(qequeue); i++) {
        auto* kq = static_cast<keywordqueue_t*>(pbuf_getat(qequeue, i));
        if (kq_cmpname(kq, connector, keyword) == 0)
            return kq;
    }
    keywordqueue_t* kq = kq_create(connector, keyword, now);
    pbuf_append(qequeue, kq);
    xlog(LOG_DEBUG2, "new keyword queue `%s' of %s\n", keyword, connector);
    return kq;
}

// Files a message and tells the caller what to do next. A returned queue is full and claimed for
// the caller, who must send it and call kq_release. Null with refused 0 means the message waits in
// the queue; null with refused 1 means it was not taken and still belongs to the caller.
keywordqueue_t* kq_add(connector_t* connector, message_t* message, int maxsize, time_t now, int* refused)
{
    *refused = 0;
    const char* keyword = message->qe != nullptr ? qe_option_get(message->qe, XLP_KEY_KEYWORD) : nullptr;
    mutex_guard guard(kqlock);
    keywordqueue_t* kq = kq_findorcreate(connector->name, keyword != nullptr ? keyword : "", now);
    // While a batch is under way its queue may fill to twice the batch size: with maxsize 10, the
    // message after the twentieth is refused. This bounds what piles up behind a slow server.
    if ((kq->flags & KQ_FLAG_BUSY) != 0 && pbuf_size(kq->messages) >= 2 * maxsize) {
        *refused = 1;
        return nullptr;
    }
    // The age runs from the first message put into an empty queue, not from the latest.
    if (pbuf_size(kq->messages) == 0)
        kq->first = now;
    pbuf_append(kq->messages, message);
    // The message that fills the batch claims the queue. Setting BUSY under the same lock keeps a
    // second instance from sending it too; a queue already busy is left for kq_extractold after
    // its release.
    if (pbuf_size(kq->messages) >= maxsize && (kq->flags & KQ_FLAG_BUSY) == 0) {
        kq->flags |= KQ_FLAG_BUSY;
        return kq;
    }
    return nullptr;
}

// Finds and claims the queue of this connector that has waited longest among those due by age or
// size. Null when none is due; otherwise the caller owes a kq_release.
keywordqueue_t* kq_extractold(connector_t* connector, int maxsize, time_t now)
{
    mutex_guard guard(kqlock);
    keywordqueue_t* oldest = nullptr;
    for (int i = 0; i < pbuf_size(qequeue); i++) {
        auto* kq = static_cast<keywordqueue_t*>(pbuf_getat(qequeue, i));
        if ((kq->flags & KQ_FLAG_BUSY) != 0 || std::strcmp(kq->connector, connector->name) != 0 ||
            pbuf_size(kq->messages) == 0)
            continue;
        bool old = kq->first > 0 && kq->first + http_kq_maxage < now;
        // Size counts as well as age: a queue can reach maxsize while it is busy, when kq_add
        // hands it to nobody.
        if (!old && pbuf_size(kq->messages) < maxsize)
            continue;
        if (oldest == nullptr || kq->first < oldest->first)
            oldest = kq;
    }
    if (oldest != nullptr) {
        oldest->flags |= KQ_FLAG_BUSY;
        xlog(LOG_DEBUG2, "keyword queue `%s' of %s is %ld s old\n", oldest->keyword, oldest->connector,
             static_cast<long>(now - oldest->first));
    }
    return oldest;
}

// The caller holds kqlock. Messages leave in the order they came until the wanted number is
// reached or the queue is empty.
void kq_copyfirst(keywordqueue_t* kq, kqinfo_t* info)
{
    while (info->remaining > 0 && pbuf_size(kq->messages) > 0) {
        pbuf_append(info->list, pbuf_extractfirst(kq->messages));
        info->remaining--;
    }
}

// Moves at most n messages to list, and the queue no longer knows them. With n 10 and 14 waiting,
// 10 move and 4 stay for a later batch.
void kq_extractfirst(keywordqueue_t* kq, pbuf_t* list, int n)
{
    kqinfo_t info = {n, list};
    mutex_guard guard(kqlock);
    kq_copyfirst(kq, &info);
    xlog(LOG_DEBUG2, "took %d messages of keyword queue `%s'\n", n - info.remaining, kq->keyword);
}

// Gives the entry back to the connector's queue; the BUSY flag is not touched. The message lets go
// of the entry first, so a second call for the same message does nothing.
void kq_setnonbusy(message_t* message, connector_t* connector)
{
    QE* qe = message->qe;
    message->qe = nullptr;
    if (qe != nullptr)
        connector_addqe(connector, qe);
}

// Ends a claim. Messages that arrived during the sending keep the queue alive and free to be
// claimed again; an empty queue is unlinked and freed, so the caller must not use kq afterwards.
// kqlock covers both the test and the removal, or kq_add could append to a queue about to be
// freed.
void kq_release(keywordqueue_t* kq)
{
    mutex_guard guard(kqlock);
    if (pbuf_size(kq->messages) > 0) {
        kq->flags &= ~KQ_FLAG_BUSY;
        return;
    }
    pbuf_remove2(qequeue, kq, PBUF_NOTOWNED);
    kq_free(kq);
}

// A null connector counts the queues of all connectors. Messages already moved to a sender's list
// are no longer included.
int kq_count(const char* connector)
{
    mutex_guard guard(kqlock);
    int n = 0;
    for (int i = 0; i < pbuf_size(qequeue); i++) {
        auto* kq = static_cast<keywordqueue_t*>(pbuf_getat(qequeue, i));
        if (connector == nullptr || std::strcmp(kq->connector, connector) == 0)
            n += pbuf_size(kq->messages);
    }
    return n;
}

void message_after_send(message_t* message, after_send_t* info)
{
    QE* qe = message->qe;
    // Cleared before the entry is given away, or free_messages would later put a finished entry
    // back into the connector's queue.
    message->qe = nullptr;
    if (qe == nullptr)
        return;
    connectorchild_t* cc = info->ct->cc;
    if (has_flag(cc->connector, 0, CONNECTOR_FLAGBIT_NODLR))
        dlr_update(cc, qe, qe_id_s(qe));
    // Without a reply the status is 400; a sent batch reports 0 whatever the reply's code, such as
    // 202.
    int status = info->res != nullptr ? info->res->status : HTTP_STATUS_400_BADREQUEST;
    if ((info->flags & HTTP_OUTCOME_SENT) != 0)
        status = 0;
    const char* text = info->res != nullptr ? vbuf_notnull(info->res->data) : nullptr;
    connector_after_send(info->ct, qe, static_cast<unsigned long>(info->smscop), status, text, info->flags);
}

void kq_after_send(connectorthread_t* ct, pbuf_t* list, int smscop, http_response_t* res, int flags)
{
    after_send_t info = {ct, smscop, res, flags};
    for (int i = 0; i < pbuf_size(list); i++)
        message_after_send(static_cast<message_t*>(pbuf_getat(list, i)), &info);
}

/* Stored reply fields and timing. */

void http_save_response_fields(QE* qe, const http_response_t* res)
{
    if (qe == nullptr || res == nullptr)
        return;
    qe_option_set_vbuf(qe, XLP_KEY_SCTS, &res->id);
    qe_option_set_vbuf(qe, XLP_KEY_IMSI, &res->imsi);
    qe_option_set_vbuf(qe, XLP_KEY_MSC, &res->msc);
    qe_option_set_vbuf(qe, XLP_KEY_MCC, &res->mcc);
    qe_option_set_vbuf(qe, XLP_KEY_MNC, &res->mnc);
}

void http_profiling_complete(profiling_t* profdata, connectorchild_t* cc, QE* qe)
{
    if (!ZEK_RELAXED_LOAD(profiling_enabled))
        return;
    vbuf_t op;
    vbuf_init0(&op);
    vbuf_append(&op, "outgoing request");
    // A batch passes no entry, and its line then names the instance alone.
    if (qe != nullptr) {
        if (qe_url(qe) != nullptr) {
            vbuf_append(&op, " to ");
            vbuf_appendbuf(&op, &qe_url(qe)->host);
        }
        vbuf_append(&op, " for message ");
        vbuf_append(&op, qe_id_s(qe));
    }
    vbuf_append(&op, " on ");
    vbuf_append(&op, cc->nameno);
    profiling_complete(profdata, &op);
    vbuf_freeptr(&op);
}

/* Retry advice. */

void http_update_retries(connectorchild_t* cc, int level, int /*command*/, int status)
{
    // Advice is built for the message level only. The tests below run in order and later ones undo
    // earlier ones. Starting from no flags, 503 sets RETRY and CONNECTION, 404 leaves CONNECTION
    // alone, and 13, a request that was not written, sets RETRY.
    if (level != RETRYINFO_LEVEL_MESSAGE)
        return;
    mutex_guard guard(cc->threadlock);
    if (status == 13)
        cc->retryflags |= RETRY_FLAG_RETRY;
    if (status > 100)
        cc->retryflags |= RETRY_FLAG_RETRY;
    if (status == 0 || status >= 400)
        cc->retryflags |= RETRY_FLAG_CONNECTION;
    if (status >= 400 && status <= 499)
        cc->retryflags &= ~RETRY_FLAG_RETRY;
    // In a batching connector any status but 200 takes the RETRY advice back, 503 and 13 included.
    if (cc->connector->messages_per_request > 1 && status != HTTP_STATUS_200_OK)
        cc->retryflags &= ~RETRY_FLAG_RETRY;
}

/* Sending one message. */

namespace {

int send_on(connectorthread_t* ct, QE* qe, int smscop, cookiejar_t* jar, IoData* FD);

}  // namespace

// Uses the connection of the instance; send_own_url calls send_on with a connection of its own
// instead.
int http_send(connectorthread_t* ct, QE* qe, int smscop, cookiejar_t* jar)
{
    return send_on(ct, qe, smscop, jar, ct->cc->FD);
}

namespace {

/* Builds the request of qe and writes it on FD: 0, 13 when it could not
 * be written, else the error that stopped the building. */
int send_on(connectorthread_t* ct, QE* qe, int smscop, cookiejar_t* jar, IoData* FD)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG, "send message %s operation %d\n", qe_id_s(qe), smscop);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    struct Release {
        vbuf_t* a;
        vbuf_t* b;
        ~Release()
        {
            vbuf_freeptr(a);
            vbuf_freeptr(b);
        }
    } release{&source, &dest};
    // Only these two formats are handed the addresses separately. A failure returns before the
    // request exists, so the two buffers are all there is to free.
    if (c->subprotocol == SUBPROTOCOL_MOBILEWAY || c->subprotocol == SUBPROTOCOL_SWAPCOM) {
        int rc = connector_getaddresses(cc, qe, &source, &dest);
        if (rc != 0)
            return rc;
    }
    http_request_t* req = http_request_create();
    req->cc = cc;
    req->ct = ct;
    http_request_set_url(req, qe_url(qe), c);
    int rc = 0;
    switch (c->subprotocol) {
    case SUBPROTOCOL_MOBILEWAY:
        req->nmethod = HTTP_METHOD_POST;
        http_genauth_basic(req, c, qe_url(qe));
        rc = http_gendata_mobileway(req->data, cc, qe, &dest);
        break;
    case SUBPROTOCOL_SWAPCOM:
        req->nmethod = HTTP_METHOD_GET;
        rc = http_gendata_swapcom(&req->url, cc, qe, &source, &dest);
        break;
    case SUBPROTOCOL_DYNAMIC:
        // The operation picks the method here: SEND2 and SEND3 post, the others use GET.
        req->nmethod = smscop == XLP_SMSCOP_SEND2 || smscop == XLP_SMSCOP_SEND3 ? HTTP_METHOD_POST : HTTP_METHOD_GET;
        rc = http_gendata_dynamic(req, ct, qe);
        if (rc == 0)
            http_request_set_auth(req, c, qe_url(qe));
        break;
    case SUBPROTOCOL_SYNIVERSE_HLR:
        req->nmethod = HTTP_METHOD_GET;
        rc = http_gendata_dynamic(req, ct, qe);
        break;
    case SUBPROTOCOL_TYNTEC_HLR:
        req->nmethod = HTTP_METHOD_GET;
        rc = http_gendata_dynamic(req, ct, qe);
        if (rc == 0) {
            /* The connector's credentials, and only to its own address. */
            if (qe_url(qe) == nullptr)
                http_request_set_auth(req, c, nullptr);
            vbuf_append(req->request_headers, "Accept: application/json\r\n");
        }
        break;
    case SUBPROTOCOL_JSON:
        rc = http_gendata_json(req, ct, qe);
        break;
    default:
        rc = http_gendata_xlp_all(smscop, req, ct, qe);
        if (rc == 0) {
            if (connectorchild_logcheck(cc, LOG_DEBUG2)) {
                vbuf_t shown;
                vbuf_init0(&shown);
                http_append_masked(&shown, vbuf_tostring(&req->url), vbuf_length(&req->url));
                CCLOG(cc, LOG_DEBUG2, "Final url: %s\n", vbuf_notnull(&shown));
                vbuf_freeptr(&shown);
            }
            http_request_set_auth(req, c, qe_url(qe));
        }
        break;
    }
    // A building error passes to the caller unchanged and nothing is written. A failed write
    // becomes 13, which callers read as a request that did not go out.
    if (rc == 0) {
        http_request_add_qe_headers(req, qe);
        if (http_send_request(req, FD, forceclose_of(c), jar) < 0)
            rc = 13;
    }
    http_request_free(req);
    CCLOG(cc, LOG_DEBUG2, "message %s result %d\n", qe_id_s(qe), rc);
    return rc;
}

}  // namespace

/* The loop. */

namespace {

/* Step 4 of a pass without a batch: the message the loop waited for, its
 * own URL, the send plug-ins and, for batching connectors, its keyword
 * queue. false when the pass ends here. */
bool take_message(connectorthread_t* ct, QE* qe, Pass* p, profiling_t* timer)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    // The false returns rely on http_entry to undo this registration; a pass that goes on has it
    // undone in send_pass.
    cc_register_instance(cc);
    own_url_from_option(qe);
    profiling_start(timer);
    // An own URL may lead to another server than the connector's, so a connection still open is
    // dropped here and the new one is closed after the pass.
    if (qe_url(qe) != nullptr) {
        p->forceclose = 1;
        p->flags |= HTTP_OUTCOME_OWNURL;
        // The name is tested before connecting; send_pass tests the peer again, as another name
        // can still resolve to this machine.
        if (connector_domain_host_ok(vbuf_tostring(&qe_url(qe)->host)) == 0) {
            CCLOG(cc, LOG_WARNING, "message %s: its URL names this machine, not connecting\n", qe_id_s(qe));
            connector_after_send(ct, qe, static_cast<unsigned long>(operation_of(c, qe)), 8, "local address",
                            p->flags);
            return false;
        }
        if (connector_isconnected(cc))
            connector_disconnect(cc);
    }
    if (connector_plugin_before_send2(cc, qe) != 0)
        return false;
    if (c->messages_per_request <= 1) {
        p->qe = qe;
        return true;
    }
    message_t* m = message_create();
    int status = 0;
    // Unpacking comes before queueing, so a message that cannot be unpacked goes to the retry
    // handling by itself and does not spoil a batch.
    if (qe_unpack(ct, qe, m, &status) != UNPACK_OK) {
        message_free(m);
        connector_retry_or_terminate(cc, qe, XLP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, status, nullptr);
        return false;
    }
    m->qe = qe;
    int refused = 0;
    p->kq = kq_add(c, m, c->messages_per_request, kq_now(), &refused);
    // The entry returns to the connector's queue and the unpacked message is dropped. Without the
    // pause the instance could take the same entry again at once and spin while the batch is still
    // being sent.
    if (refused) {
        message_free(m);
        connector_addqe(c, qe);
        xpause(kFullQueuePauseMs);
        return false;
    }
    // False is the usual case for a batch: the message is parked and a later pass sends it. True
    // means this message filled the queue.
    return p->kq != nullptr;
}

/* Step 5: a connection for the pass. false when it failed. */
bool connect_for(connectorthread_t* ct, Pass* p)
{
    connectorchild_t* cc = ct->cc;
    if (!ct_should_connect(ct) && connector_isconnected(cc))
        return true;
    // Made the current entry so that a connection failure can be reported against it; what
    // connector_takecurrent returns afterwards was not consumed.
    if (p->qe != nullptr)
        connector_setcurrent(cc, p->qe);
    int rc = connector_connectqe(ct, p->qe);
    QE* left = p->qe != nullptr ? connector_takecurrent(cc, p->qe) : nullptr;
    if (rc == 0)
        return true;
    /* The framework reported the failure for the current entry; one it
     * did not take (a back-off wait) goes back to the queue. */
    if (left != nullptr)
        connector_addqe(cc->connector, left);
    // The batch's messages are still in the queue, as they are extracted only after connecting.
    // Clearing BUSY lets a later pass claim them.
    if (p->kq != nullptr)
        kq_release(p->kq);
    return false;
}

/* Closes a connection made for one message and frees its descriptor. */
void close_own(IoData* FD)
{
    BUFF* fb = fd_fb_get_for_close(FD);
    fd_fb_release(FD, fb);
    fd_fb_release(FD, fb);
    fd_free(FD);
}

/* The state-machine mode's exchange for a message with a URL of its own.
 * The session stays with the connector's address, so the request goes on
 * a connection of its own, made, used and closed here, and the reply is
 * read at once. 0 when the reply succeeded: the framework ends the
 * message once it lets go of it. Else the status the retry handling
 * decides on: 8 for a URL of this machine, 13 when no request could be
 * written, the reply's status (400 when none could be read). */
int send_own_url(connectorthread_t* ct, http_out_ct_t* rec, QE* qe, int smscop)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    if (connector_domain_host_ok(vbuf_tostring(&qe_url(qe)->host)) == 0) {
        CCLOG(cc, LOG_WARNING, "message %s: its URL names this machine, not connecting\n", qe_id_s(qe));
        return 8;
    }
    char* host = nullptr;
    vbuf_t port, tlsversion;
    vbuf_init0(&port);
    vbuf_init0(&tlsversion);
    int sock = ct_make_connection(ct, qe_url(qe), &host, &port);
    bool tls_ok = true;
    IoData* FD = nullptr;
    if (sock >= 0) {
        FD = fd_create();
        fd_fb_create(FD, sock);
        // The TLS handshake is made here only when sslinfo is set and c->tls is 0; otherwise
        // tls_ok keeps its true value.
        tls_ok = c->sslinfo == nullptr || c->tls != 0 || fd_ssl_new(FD, c->sslinfo, 1, host, &tlsversion) != 0;
    }
    vbuf_freeptr(&tlsversion);
    vbuf_freeptr(&port);
    if (FD == nullptr || !tls_ok) {
        if (FD != nullptr)
            close_own(FD);
        return 13;
    }
    // The host name was tested before; this tests where the connection really ended, before
    // anything is written.
    if (connector_domain_fd_ok(FD) == 0) {
        CCLOG(cc, LOG_WARNING, "message %s: its URL reached this machine, not sending\n", qe_id_s(qe));
        close_own(FD);
        return 8;
    }
    profiling_start(&rec->profdata);
    int status = send_on(ct, qe, smscop, rec->jar, FD);
    if (status == 0) {
        deadline_t until;
        // An idletimeout of 45 gives 450; when none is set, 300 applies.
        deadline_init(c->idletimeout > 0 ? c->idletimeout * 10 : 300, &until);
        int forceclose = 1;
        http_response_t* res = nullptr;
        int rc = http_read_response_on(cc, FD, &until, &forceclose, &res, rec->jar);
        status = res->status == -2 ? HTTP_STATUS_500_INTERNALSERVERERROR
                                   : (res->status >= 0 ? res->status : HTTP_STATUS_400_BADREQUEST);
        if (rc == 0 && is_success(status)) {
            http_save_response_fields(qe, res);
            qe->op_after_unlock = QE_OP_AFTER_SEND;
            status = 0;
        }
        http_response_destroy(res);
    }
    http_profiling_complete(&rec->profdata, cc, qe);
    close_own(FD);
    CCLOG(cc, LOG_DEBUG, "message %s to its own URL: %d\n", qe_id_s(qe), status);
    return status;
}

/* The outcome of a single message (step 10). */
void single_outcome(connectorthread_t* ct, Pass* p, int smscop, int sendrc, int passresult, int status,
                    const http_response_t* res)
{
    connectorchild_t* cc = ct->cc;
    if (passresult == 0 && is_success(status)) {
        connector_readok(cc);
        report_success(ct, p->qe, smscop, res);
        return;
    }
    // Nothing was written. On a fresh connection that is a real failure and is reported as one; a
    // kept-alive connection may simply have been closed by the server meanwhile, so the message is
    // queued again and no error is reported.
    if (sendrc == 13 && passresult < 0) {
        p->forceclose = 1;
        if ((cc_getflags(cc) & CC_FLAG_NEW_CONNECTION) != 0) {
            connector_connect_error(cc, p->qe, CONNECTOR_EVENT_LOGIN, p->flags, 13);
        } else {
            CCLOG(cc, LOG_DEBUG, "kept-alive connection went stale, message %s queued again\n", qe_id_s(p->qe));
            connector_addqe(cc->connector, p->qe);
        }
        return;
    }
    // The request did go out, so the message is not simply queued again: the server may have acted
    // on it. With no readable reply the status is 400, for a reply such as 503 it is 503.
    p->forceclose = 1;
    connector_after_send(ct, p->qe, static_cast<unsigned long>(smscop), status, nullptr, p->flags);
}

void batch_outcome(connectorthread_t* ct, Pass* p, pbuf_t* list, int smscop, int sendrc, int passresult, int status,
                   http_response_t* res)
{
    connectorchild_t* cc = ct->cc;
    if (passresult == 0 && is_success(status)) {
        connector_readok(cc);
        kq_after_send(ct, list, smscop, res, HTTP_OUTCOME_SENT);
        return;
    }
    p->forceclose = 1;
    if (sendrc == 13 && passresult < 0) {
        if ((cc_getflags(cc) & CC_FLAG_NEW_CONNECTION) != 0) {
            // Collects the entries so that the connection failure is reported once for the whole
            // batch and not once per message.
            pbuf_t* qes = pbuf_create(pbuf_size(list) + 1, 4, PBUF_NOTOWNED);
            for (int i = 0; i < pbuf_size(list); i++) {
                auto* m = static_cast<message_t*>(pbuf_getat(list, i));
                if (m->qe != nullptr)
                    pbuf_append(qes, m->qe);
                // Taken from the message, so that free_messages does not queue it a second time.
                m->qe = nullptr;
            }
            connector_connect_error_list(cc, qes, CONNECTOR_EVENT_LOGIN, 0, 13);
            pbuf_free(qes);
        } else {
            for (int i = 0; i < pbuf_size(list); i++)
                kq_setnonbusy(static_cast<message_t*>(pbuf_getat(list, i)), cc->connector);
        }
        return;
    }
    if (res != nullptr && is_success(res->status))
        res->status = status;
    // Flags 0 mark a failure: message_after_send then reports the reply's status, or 400 without a
    // reply.
    kq_after_send(ct, list, smscop, res, 0);
}

/* Empties the batch list; an entry no outcome took goes back to the
 * connector's queue. */
void free_messages(pbuf_t* list, connector_t* c)
{
    for (int i = 0; i < pbuf_size(list); i++) {
        auto* m = static_cast<message_t*>(pbuf_getat(list, i));
        kq_setnonbusy(m, c);
        message_free(m);
    }
    pbuf_clear(list);
}

/* An ending instance hands the waiting messages of its connector's
 * queues that nobody sends from back to the connector's queue. */
void kq_drain(connector_t* c)
{
    // Messages are gathered under kqlock and given back after it is released, so connector_addqe
    // is not called with the lock held.
    pbuf_t* back = pbuf_create(8, 8, PBUF_NOTOWNED);
    {
        mutex_guard guard(kqlock);
        for (int i = 0; i < pbuf_size(qequeue); i++) {
            auto* kq = static_cast<keywordqueue_t*>(pbuf_getat(qequeue, i));
            // A busy queue is left to the instance that claimed it.
            if ((kq->flags & KQ_FLAG_BUSY) != 0 || std::strcmp(kq->connector, c->name) != 0)
                continue;
            while (pbuf_size(kq->messages) > 0)
                pbuf_append(back, pbuf_extractfirst(kq->messages));
        }
    }
    free_messages(back, c);
    pbuf_free(back);
}

/* The log lines of the loop's steps keep the name of the driver's loop. */
constexpr const char* kLoopName = "http_serve";

/* What an HTTP instance keeps from pass to pass, and the pass begun. */
struct HttpServe {
    cookiejar_t* jar;
    pbuf_t* list;
    profiling_t timer;
    unsigned long instance_no;
    Pass p;
};

/* Step 5 on: the pass's connection, its request and reply, and the end
 * of its messages. */
int send_pass(connectorthread_t* ct, HttpServe* s)
{
    // Runs one exchange from connection to cleanup. On entry p holds either a message or a claimed
    // queue; on every return its messages have been settled or requeued, the queue released and
    // the instance unregistered.
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    Pass& p = s->p;
    if (!connect_for(ct, &p)) {
        cc_unregister_instance(cc);
        return SERVE_STEP_NEXT;
    }
    if (p.qe != nullptr && qe_url(p.qe) != nullptr && connector_domain_peer_ok(cc) == 0) {
        CCLOG_AS(kLoopName, cc, LOG_WARNING, "message %s: its URL reached this machine, not sending\n", qe_id_s(p.qe));
        connector_disconnect(cc);
        connector_after_send(ct, p.qe, static_cast<unsigned long>(operation_of(c, p.qe)), 8, "local address", p.flags);
        cc_unregister_instance(cc);
        return SERVE_STEP_NEXT;
    }
    if (c->throttle != nullptr)
        throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    cookiejar_expire(s->jar);
    int smscop = c->smscop;
    int sendrc;
    int count = 0;
    std::string keyword;
    if (p.kq != nullptr) {
        kq_extractfirst(p.kq, s->list, c->messages_per_request);
        count = pbuf_size(s->list);
        keyword = p.kq->keyword;
        // The first message's operation is used for the whole batch.
        if (count > 0)
            smscop = operation_of(c, static_cast<message_t*>(pbuf_getat(s->list, 0))->qe);
        std::string id = request_id(s->instance_no);
        log_batch(cc, "begin", count, "keyword=" + keyword + " requestid=" + id);
        sendrc = count > 0 ? http_send_arcor(ct, s->list, s->jar, id.c_str()) : 13;
    } else {
        smscop = operation_of(c, p.qe);
        sendrc = http_send(ct, p.qe, smscop, s->jar);
    }
    // These stand when no reply is read. A negative passresult together with sendrc 13 tells the
    // outcome functions that the request was not written.
    int passresult = -1;
    int status = HTTP_STATUS_400_BADREQUEST;
    http_response_t* res = nullptr;
    if (sendrc == 0) {
        deadline_t deadline;
        deadline_init(c->idletimeout > 0 ? c->idletimeout * 10 : 300, &deadline);
        int rc = http_read_response(cc, &deadline, &p.forceclose, &res, s->jar);
        response_status(rc, res, &status, &passresult);
    }
    // Expired again, because the reply may have set cookies and waiting for it takes time.
    cookiejar_expire(s->jar);
    CCLOG_AS(kLoopName, cc, LOG_DEBUG2, "Response status %d, code %d forceclose %d httpstatus %d\n", passresult, sendrc,
             p.forceclose, status);
    http_profiling_complete(&s->timer, cc, p.qe);
    if (p.kq != nullptr) {
        batch_outcome(ct, &p, s->list, smscop, sendrc, passresult, status, res);
        log_batch(cc, "end", count, "keyword=" + keyword);
    } else if (sendrc != 0 && sendrc != 13) {
        /* The request could not be built (a refused address). */
        connector_after_send(ct, p.qe, static_cast<unsigned long>(smscop), sendrc, nullptr, p.flags);
    } else {
        single_outcome(ct, &p, smscop, sendrc, passresult, status, res);
    }
    if (res != nullptr)
        http_handle_hlr_syniverse(cc, res);
    http_response_destroy(res);
    CCLOG_AS(kLoopName, cc, LOG_DEBUG, "job done %d %d\n", passresult, status);
    free_messages(s->list, c);
    ZEK_RELAXED_STORE(cc->lastop, xgetsecs2(nullptr));
    // The flag is a one-time order: it closes this connection and is cleared, so later passes can
    // keep theirs.
    if ((cc_getflags(cc) & CC_FLAG_BOUNCE) != 0) {
        p.forceclose = 1;
        CCLOG_AS(kLoopName, cc, LOG_DEBUG2, "bouncing\n");
        cc_clearflags(cc, CC_FLAG_BOUNCE);
    }
    if (p.forceclose && connector_isconnected(cc))
        connector_disconnect(cc);
    // Released only after the outcome, so that a keyword's batches do not overlap: the next can be
    // claimed when this one is settled.
    if (p.kq != nullptr)
        kq_release(p.kq);
    cc_unregister_instance(cc);
    return SERVE_STEP_DELAY;
}

/* The start of a pass: a keyword queue whose time has come goes before
 * the next message is waited for. */
int http_before_take(connectorthread_t* ct, void* arg)
{
    auto* s = static_cast<HttpServe*>(arg);
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    if (cc_getstate(cc) == ZEKTHREADSTATE_BOUND)
        cc_setstate(cc, ZEKTHREADSTATE_IDLE);
    // Nothing of the last pass may remain; a leftover qe or kq would be sent or released again.
    s->p = Pass{};
    Pass& p = s->p;
    if (c->messages_per_request > 1) {
        // Looked for before waiting for a message, so parked messages go out even when no new one
        // arrives to fill their batch.
        p.kq = kq_extractold(c, c->messages_per_request, kq_now());
        if (p.kq != nullptr) {
            profiling_start(&s->timer);
            CCLOG_AS(kLoopName, cc, LOG_DEBUG, "sending keyword queue `%s'\n", p.kq->keyword);
        }
    }
    p.forceclose = forceclose_of(c) ? 1 : 0;
    return p.kq != nullptr ? send_pass(ct, s) : SERVE_STEP_TAKE;
}

/* Step 4; a wait that brought no entry ends the pass unregistered. */
int http_entry(connectorthread_t* ct, QE* qe, domaininfo_t* /*domain*/, int held, void* arg)
{
    auto* s = static_cast<HttpServe*>(arg);
    if (held)
        return SERVE_STEP_NEXT;
    if (qe == nullptr || !take_message(ct, qe, &s->p, &s->timer)) {
        cc_unregister_instance(ct->cc);
        return SERVE_STEP_NEXT;
    }
    return send_pass(ct, s);
}

}  // namespace

void http_serve(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    HttpServe s;
    s.jar = cookiejar_create();
    s.list = pbuf_create(8, 8, PBUF_NOTOWNED);
    profiling_init(&s.timer);
    s.instance_no = ++instance_counter;
    // s lives on the stack of this call; the steps use it only until connector_serve_outgoing
    // returns.
    serve_steps_t steps = {http_before_take, http_entry, SERVE_STEPS_EVERY_PASS, &s};
    connector_serve_outgoing(ct, &steps);
    CCLOG(cc, LOG_DEBUG, "exit\n");
    if (connector_isconnected(cc))
        connector_disconnect(cc);
    profiling_release(&s.timer);
    free_messages(s.list, c);
    // Messages parked for a batch would otherwise stay behind when no instance is left to send
    // them.
    if (c->messages_per_request > 1)
        kq_drain(c);
    pbuf_free(s.list);
    cookiejar_free(s.jar);
}

/* The state-machine mode. */

http_out_ct_t* http_out_ct_create(void)
{
    auto* rec = static_cast<http_out_ct_t*>(zek_calloc(1, sizeof(http_out_ct_t)));
    profiling_init(&rec->profdata);
    rec->jar = cookiejar_create();
    return rec;
}

// Marks the request as under way: a set rec->qe tells http_read_data that a reply is awaited.
void http_out_ct_init(http_out_ct_t* rec, QE* qe)
{
    profiling_start(&rec->profdata);
    rec->qe = qe;
}

void http_out_ct_free(void* p)
{
    auto* rec = static_cast<http_out_ct_t*>(p);
    if (rec == nullptr)
        return;
    profiling_release(&rec->profdata);
    cookiejar_free(rec->jar);
    zek_free(rec);
}

int http_send_qepdu(connectorthread_t* ct, qepdu_t* qepdu)
{
    connectorchild_t* cc = ct->cc;
    QE* qe = qepdu->qe;
    CCLOG(cc, LOG_DEBUG2, "message %s\n", qe_id_s(qe));
    // The record is made on the first send and kept for the thread, so cookies last from one
    // message to the next.
    if (ct->protoinfo == nullptr) {
        ct->protoinfo = http_out_ct_create();
        ct->protoinfo_free = http_out_ct_free;
    }
    auto* rec = static_cast<http_out_ct_t*>(ct->protoinfo);
    cookiejar_expire(rec->jar);
    int smscop = operation_of(cc->connector, qe);
    own_url_from_option(qe);
    if (qe_url(qe) != nullptr) {
        // 0 means qepdu is consumed here; with another value it stays with the framework.
        int status = send_own_url(ct, rec, qe, smscop);
        if (status == 0)
            qepdu_free(qepdu);
        return status;
    }
    int rc = http_send(ct, qe, smscop, rec->jar);
    if (rc == 13) {
        /* The request did not reach the server: the session is gone, and
         * the message goes again on the next one without a try counted,
         * as on a stale kept-alive connection of the loop. */
        CCLOG(cc, LOG_DEBUG, "request of message %s not written, closing the session\n", qe_id_s(qe));
        cc_wakeup(cc, CSM_EVENT_READ_FATAL);
        return -2;
    }
    if (rc != 0)
        return rc;
    rec->smscop = smscop;
    http_out_ct_init(rec, qe);
    /* The reply has the session's whole IDLETIMEOUT to come. */
    ZEK_RELAXED_STORE(cc->lastop, xgetsecs2(nullptr));
    // Raised after the record is filled, so the reader finds the entry. One request fills the
    // window, so a single field for the waiting entry is enough.
    cc_wakeup(cc, CSM_EVENT_WINDOW_IS_FULL);
    /* Handed over: the framework frees a PDU the driver refused. */
    qepdu_free(qepdu);
    return 0;
}

int http_read_data(connectorthread_t* ct, deadline_t* deadline)
{
    connectorchild_t* cc = ct->cc;
    connector_t* c = cc->connector;
    CCLOG(cc, LOG_DEBUG2, "enter\n");
    auto* rec = static_cast<http_out_ct_t*>(ct->protoinfo);
    // Without a waiting request a null deadline means there is nothing to do; a given deadline
    // reads even then.
    if (rec == nullptr || (rec->qe == nullptr && deadline == nullptr))
        return -1;
    deadline_t until;
    deadline_init(c->idletimeout > 0 ? c->idletimeout * 10 : 300, &until);
    int forceclose = forceclose_of(c) ? 1 : 0;
    http_response_t* res = nullptr;
    int rc = http_read_response(cc, &until, &forceclose, &res, rec->jar);
    int status = res->status >= 0 ? res->status : HTTP_STATUS_400_BADREQUEST;
    if (res->status == -2)
        status = HTTP_STATUS_500_INTERNALSERVERERROR;
    if (rec->qe != nullptr) {
        QE* qe = rec->qe;
        // Cleared first, so the entry cannot be settled twice.
        rec->qe = nullptr;
        http_profiling_complete(&rec->profdata, cc, qe);
        if (rc == 0 && is_success(status)) {
            report_success(ct, qe, rec->smscop, res);
        } else {
            forceclose = 1;
            connector_after_send(ct, qe, static_cast<unsigned long>(rec->smscop), status, nullptr,
                            qe_url(qe) != nullptr ? HTTP_OUTCOME_OWNURL : 0);
        }
    }
    bool unreadable = res->status < 0;
    http_handle_hlr_syniverse(cc, res);
    http_response_destroy(res);
    ZEK_RELAXED_STORE(cc->lastop, xgetsecs2(nullptr));
    if (unreadable) {
        /* Nothing more can be read on this connection (closed by the
         * server, a time-out, a broken reply): the session ends, instead
         * of the read event firing again at once. */
        CCLOG(cc, LOG_DEBUG, "no reply could be read, closing the session\n");
        return -2;
    }
    /* The reply frees the window even when the session is to close: the
     * close is carried out once the machine has left WINDOW_FULL. */
    if (forceclose)
        cc_wakeup(cc, CSM_EVENT_UNBIND);
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    return rc;
}

/* Set-up and shutdown. */

void http_shared_setup(void)
{
    // Initialised statically, as it has to exist before the locks it helps to create.
    static mutex_t setup_lock = MUTEX_INITIALIZER;
    mutex_guard guard(&setup_lock);
    if (kqlock == nullptr)
        kqlock = mutex_create2();
    if (hlrlock == nullptr)
        hlrlock = mutex_create2();
    if (hlrmap == nullptr)
        hlrmap = tcmapnew();
}

int http_out_setup(connector_t* connector)
{
    http_shared_setup();
    if (connector->protodriver != &kHttpClientDriver)
        connector->protodriver = &kHttpClientDriver;
    return 0;
}

// Takes no lock, so the instances must have ended. The pointers return to null, and
// http_shared_setup can build everything again.
void http_cleanup(void)
{
    if (qequeue != nullptr) {
        for (int i = 0; i < pbuf_size(qequeue); i++)
            kq_free(static_cast<keywordqueue_t*>(pbuf_getat(qequeue, i)));
        pbuf_free(qequeue);
        qequeue = nullptr;
    }
    mutex_destroy(kqlock);
    kqlock = nullptr;
    mutex_destroy(hlrlock);
    hlrlock = nullptr;
    if (hlrmap != nullptr)
        tcmapdel(hlrmap);
    hlrmap = nullptr;
}
