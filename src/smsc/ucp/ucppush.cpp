#include "smsc/ucp/ucppush.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/cclog.h"
#include "connector/connectorlog.h"
#include "connector/connectorparse.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "model/xlpkeys.h"
#include "road/roaddlr.h"
#include "road/roadproxytype.h"
#include "smsc/smscio.h"
#include "store/seqno.h"

int ucp_pause_ms = 1000;

namespace {

/* Room of a late ACK. */
constexpr int kSmallOpSize = 256;
constexpr int kMaxTrn = UCP_MAX_TRN;
/* The error a proxied failure without a mapping gives. */
constexpr int kProxiedDefault = 27;

/* The first free number from *counter, marked in use; 0 when none. The
 * caller holds trnlock. */
int find_free_trn(ucp_trninfo_t* info, int* counter)
{
    int start = *counter;
    /* Number 0 is never handed out: a counter outside 1 to 99 (a new
     * instance's 0) starts the search at 1, at once. */
    if (start < 1 || start > kMaxTrn)
        start = 1;
    int i = start;
    do {
        if (!info->busy[i]) {
            info->busy[i] = 1;
            *counter = i == kMaxTrn ? 1 : i + 1;
            return i;
        }
        i = i == kMaxTrn ? 1 : i + 1;
    } while (i != start);
    return 0;
}

/* The instance's table of numbers in use, made when missing; the caller
 * holds trnlock. */
ucp_trninfo_t* table_of(connectorchild_t* cc)
{
    if (cc->trndata == nullptr)
        cc->trndata = static_cast<ucp_trninfo_t*>(zek_calloc(1, sizeof(ucp_trninfo_t)));
    return cc->trndata;
}

int pending_flags(const ucp_op_t* op, int message)
{
    int flags = 0;
    if (op->header.operation == UCP_OP_SESSION_MANAGEMENT && op->header.o_r != 'R')
        flags |= OP_FLAG_LOGIN;
    if (message)
        flags |= OP_FLAG_MESSAGE;
    if (op->header.o_r != 'R')
        flags |= OP_FLAG_REQUEST;
    if (op->header.operation != UCP_OP_SESSION_MANAGEMENT)
        flags |= OP_FLAG_ACTIVITY;
    return flags;
}

/* A record built on a thread other than the instance's writer goes to
 * the writer through a temporary view. */
void push_for_writer(connectorchild_t* cc, ucp_op_t* op)
{
    smsc_push_for_writer(
        cc, [](connectorthread_t* view, void* record) {
            return ucp_push_record(view, static_cast<ucp_op_t*>(record), nullptr, 0);
        },
        op);
}

/* Answers the request a ucp_pd_t names on cc: status 0 an ACK, else a
 * NACK with the partner's error as this connector tells it. The entry's
 * reply data and callback are cleared. */
void post_response2(connectorchild_t* cc, QE* qe, int status)
{
    auto* pd = static_cast<ucp_pd_t*>(qe_proxydata(qe));
    ucp_local_op<UCP_RECORD_STORAGE> resp;
    resp.op.header = {pd->trn, 0, 'R', pd->operation};
    if (status == 0) {
        resp.op.a_or_n = 'A';
        vbuf_appendbuf(&resp.op.field_adc, &pd->destaddr);
        vbuf_appendbuf(&resp.op.field_scts, &pd->scts);
    } else {
        ucp_nack(&resp.op, connector_proxied_error(cc, status, kProxiedDefault, &resp.op.field_sm));
    }
    push_for_writer(cc, &resp.op);
    ucp_pd_free(pd);
    qe_set_proxydata(qe, nullptr);
    qe_set_proxydata_free(qe, nullptr);
    qe_set_post_response(qe, nullptr);
}

/* The send of a frame the instance's reader or writer built: the frame's
 * debug line shows no password. */
void log_frame(connectorchild_t* cc, const ucp_op_t* op, const vbuf_t* frame)
{
    vbuf_t text;
    vbuf_init3(&text, 0, 0);
    const char* p = vbuf_notnull(frame);
    int len = vbuf_length(frame);
    int head = len < 1 + UCP_HEADER_SIZE ? len : 1 + UCP_HEADER_SIZE;
    vbuf_append2(&text, p, head);
    ucp_logtext(&op->header, p + head, len - head, &text);
    CCLOG(cc, LOG_DEBUG2, "buf=<%s>\n", vbuf_tostring(&text));
    vbuf_freeptr(&text);
}

}  // namespace

ucp_pd_t* ucp_pd_create(int trn, int operation, const char* destaddr, const vbuf_t* scts)
{
    auto* pd = static_cast<ucp_pd_t*>(zek_malloc(sizeof(ucp_pd_t)));
    pd->trn = trn;
    pd->operation = operation;
    vbuf_init0(&pd->destaddr);
    vbuf_init0(&pd->scts);
    if (destaddr != nullptr)
        vbuf_append(&pd->destaddr, destaddr);
    if (scts != nullptr)
        vbuf_appendbuf(&pd->scts, scts);
    pd->cc = nullptr;
    return pd;
}

void ucp_pd_free(void* p)
{
    auto* pd = static_cast<ucp_pd_t*>(p);
    if (pd == nullptr)
        return;
    vbuf_freeptr(&pd->destaddr);
    vbuf_freeptr(&pd->scts);
    zek_free(pd);
}

const char* ucp_option_or(const connector_t* c, int key, const char* fallback)
{
    const char* value = connector_option_get(c, key);
    return value != nullptr && *value != '\0' ? value : fallback;
}

void ucp_nack(ucp_op_t* resp, int ec)
{
    resp->a_or_n = 'N';
    resp->field_ec = ec;
}

void ucp_trninfo_init(connectorchild_t* cc)
{
    CCLOG(cc, LOG_DEBUG2, "\n");
    mutex_guard guard(cc->trnlock);
    ucp_trninfo_t* table = table_of(cc);
    std::memset(table->busy, 0, sizeof table->busy);
}

void ucp_trninfo_free(connectorchild_t* cc)
{
    /* The instance is going away: no other thread uses it, and its locks
     * may be gone already. */
    CCLOG(cc, LOG_DEBUG2, "info at %p\n", static_cast<void*>(cc->trndata));
    zek_free(cc->trndata);
    cc->trndata = nullptr;
}

int ucp_trninc(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    for (;;) {
        int start = 0;
        int trn = 0;
        {
            mutex_guard guard(cc->trnlock);
            start = cc->trn;
            trn = find_free_trn(table_of(cc), &cc->trn);
        }
        CCLOG(cc, LOG_DEBUG2, "enter starting at %d\n", start);
        if (trn > 0) {
            CCLOG(cc, LOG_DEBUG, "use trn %d\n", trn);
            return trn;
        }
        CCLOG(cc, LOG_ERROR, "Can't find a free trn value! Pausing, and trying again...\n");
        if (ct_is_terminating(ct))
            return -1;
        xpause(static_cast<unsigned>(ZEK_RELAXED_LOAD(ucp_pause_ms)));
    }
}

void ucp_clear_trn(connectorchild_t* cc, int trn)
{
    if (trn < 0 || trn > kMaxTrn)
        return;
    bool was_busy = false;
    {
        mutex_guard guard(cc->trnlock);
        if (cc->trndata == nullptr)
            return;
        was_busy = cc->trndata->busy[trn] != 0;
        cc->trndata->busy[trn] = 0;
    }
    CCLOG(cc, LOG_DEBUG, "clear trn %d\n", trn);
    if (!was_busy)
        CCLOG(cc, LOG_WARNING, "Tried to clear trn %d, which was already free.\n", trn);
}

int ucp_push_record(connectorthread_t* ct, ucp_op_t* op, qepdu_t* qepdu, int message)
{
    connectorchild_t* cc = ct->cc;
    if (op->header.o_r != 'R') {
        int trn = ucp_trninc(ct);
        if (trn < 0)
            return -1;
        op->header.trn = trn;
    }
    char storage[UCP_RECORD_STORAGE];
    vbuf_t out;
    vbuf_initbuf(&out, storage, sizeof storage);
    ucp_op_encode(op, &out, op->header.o_r == 'R' ? 1 : 0);
    log_frame(cc, op, &out);
    ucp_pdudump(cc, op, 0);
    CCLOG(cc, LOG_DEBUG, "len=%d trn=%d ct-state %d cc-state %d\n", vbuf_length(&out), op->header.trn,
           static_cast<int>(ct->state), static_cast<int>(cc_getstate(cc)));
    int rc = smsc_hand_over(ct, pending_flags(op, message), op->header.trn,
                            static_cast<unsigned long>(op->header.operation), qepdu, out.ptr,
                            static_cast<int>(out.len));
    vbuf_freeptr(&out);
    return rc == 0 ? 0 : -1;
}

void ucp_post_response(connectorchild_t* cc, QE* qe, int status)
{
    auto* pd = static_cast<ucp_pd_t*>(qe_proxydata(qe));
    if (pd == nullptr)
        return;
    connectorchild_t* target = connector_getmyproxycc(cc);
    if (target == nullptr)
        target = pd->cc;
    if (target == nullptr)
        return;
    CCLOG(target, LOG_DEBUG, "qe %s operation %d status %d\n", qe_id_s(qe), pd->operation, status);
    /* Answered from another thread than the reader that drew the id,
     * perhaps before its pass waited for it: the writer waits for it, not
     * this thread, whose caller may hold a lock. */
    seqno_owe(qe_id_i(qe));
    post_response2(target, qe, status);
}

void ucp_post_login_response(connectorchild_t* cc, QE* qe, int trn)
{
    CCLOG(cc, LOG_DEBUG2, "enter\n");
    if (qe == nullptr) {
        ucp_local_op<kSmallOpSize> resp;
        resp.op.header = {trn, 0, 'R', UCP_OP_SESSION_MANAGEMENT};
        ucp_nack(&resp.op, UCP_EC_AUTHENTICATION);
        push_for_writer(cc, &resp.op);
        cc_setidle(cc);
        return;
    }
    int status = qe_option_getint(qe, XLP_KEY_STATUS, 0);
    qe_set_proxydata(qe, ucp_pd_create(trn, UCP_OP_SESSION_MANAGEMENT, nullptr, nullptr));
    qe_set_proxydata_free(qe, ucp_pd_free);
    /* Only a log-in the message centre accepted binds the client. */
    if (status == 0)
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
    post_response2(cc, qe, status);
    if (status == 0)
        smsc_post(cc, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    else
        cc_setidle(cc);
    qe_free2(qe, 0);
}

void push_reply(connectorchild_t* cc, int trn, int operation)
{
    ucp_local_op<kSmallOpSize> resp;
    resp.op.header = {trn, 0, 'R', operation};
    resp.op.a_or_n = 'A';
    push_for_writer(cc, &resp.op);
}
