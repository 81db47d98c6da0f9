/*
 * Requests and replies enter through one queueing call that sorts them into two arrays and wakes
 * the instance. Once sent, a request is tracked by its transaction number until a response matches
 * it, its time runs out, or its entry is withdrawn. Each of these paths takes the records out
 * first and only then frees them, tells the driver or hands entries back, so that no array lock is
 * held meanwhile. Counted responses also drive a hill climb over window sizes, whose record is
 * shared under `threadlock`. The one state shared by all instances is the last request number
 * drawn on the CIMD2 centre side.
 */
#include "connector/connectorwindow.h"

#include <atomic>

#include <string.h>

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/mem.h"
#include "base/mutex.h"
#include "base/periodic.h"
#include "connector/cclog.h"
#include "connector/connectorentry.h"
#include "connector/connectorlog.h"
#include "connector/connectoroutcome.h"
#include "connector/connectorregistry.h"

namespace {

/* The driver forgets a transaction it will get no response for. */
void clear_trn(connectorchild_t* cc, int trn)
{
    connector_t* c = cc->connector;
    if (c != nullptr && c->protodriver->func_clear_trn != nullptr)
        c->protodriver->func_clear_trn(cc, trn);
}

/* The round trip of a matched response, when profiling is on. */
void report_roundtrip(connectorchild_t* cc, opsent_t* op)
{
    if (profiling_enabled) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "roundtrip on operation ");
        vbuf_appendint64(&text, static_cast<int64_t>(op->operation));
        vbuf_append(&text, " with trn ");
        vbuf_appendint(&text, op->trn);
        if (op->qepdu != nullptr) {
            vbuf_append(&text, " for message ");
            vbuf_append(&text, qe_id_s(op->qepdu->qe));
        }
        vbuf_append(&text, " on ");
        vbuf_append(&text, cc->nameno);
        profiling_complete(&op->profdata, &text);
        vbuf_freeptr(&text);
    }
    // Outside the branch, so the timer is released whether or not profiling is on.
    profiling_release(&op->profdata);
}

/* The line fed to the repeated-message summary for an expiry. */
void summarise_expiry(connectorchild_t* cc)
{
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "disconnecting ");
    vbuf_append(&text, connector_name(cc->connector) != nullptr ? connector_name(cc->connector) : "");
    vbuf_append(&text, " due to missing response within ");
    vbuf_appendint(&text, cc_opsent_expires(cc));
    vbuf_append(&text, " seconds, is OPSENTEXPIRES set correctly?");
    periodic_entry(cc, LOGFACILITY_CONNECTOR | LOG_WARNING, &text);
    vbuf_freeptr(&text);
}

/* The records of qe, taken out under opssent_lock. */
std::vector<opsent_t*> extract_for_qe(connectorchild_t* cc, const QE* qe)
{
    std::vector<opsent_t*> taken;
    mutex_guard guard(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto* op = static_cast<opsent_t*>(pbuf_getat(cc->opssent, i));
        if (op != nullptr && op->qepdu != nullptr && op->qepdu->qe == qe) {
            taken.push_back(op);
            // Slots are only cleared during the scan, which keeps the index valid; the compress
            // afterwards closes the gaps.
            pbuf_clearat(cc->opssent, i);
        }
    }
    pbuf_compress(cc->opssent);
    return taken;
}

/* One measuring period of the adaptive window is over: records its rate
 * and takes the next step. */
void close_period(connectorchild_t* cc, cc_windowsize_t* w, const struct timeval& now)
{
    // Milliseconds may go down while seconds go up: from 100 s 900 ms to 110 s 200 ms is 10 * 1000
    // + (200 - 900) = 9300 ms, or 93 tenths. With 930 responses the rate is 930 / 93 * 10 = 100
    // per second. A period without a full tenth gets rate 0 instead of a division by zero.
    long elapsed = static_cast<long>(now.tv_sec - w->start) * 1000 + (now.tv_usec / 1000 - w->start_msecs);
    long tenths = elapsed / 100;
    int rate = tenths > 0 ? static_cast<int>(w->nops / tenths * 10) : 0;
    // Zero means that no period is running; the next counted response opens one and clears nops.
    w->start = 0;
    w->mps[w->ws] = rate;
    // Size 1 has nothing smaller to compare with, so the window can only grow from here. This also
    // keeps ws from ever reaching 0.
    if (w->ws < 2) {
        w->delta = 1;
    } else {
        // The size the last step came from. With delta 1 at size 5, a rate of 80 against 100 at
        // size 4 turns delta to -1 and the window returns to 4; the next period there compares
        // with size 5 and keeps shrinking unless the rate is now lower than that one.
        int previous = w->ws - w->delta;
        if (previous >= 0 && previous <= WINDOWSIZE_MAX) {
            CCLOG(cc, LOG_DEBUG, "rate %d at window %d, %d at window %d\n", w->mps[w->ws], w->ws, w->mps[previous],
                  previous);
            if (w->mps[w->ws] < w->mps[previous])
                w->delta = -w->delta;
        }
    }
    w->usage[w->ws] += 1;
    w->ws += w->delta;
    // At the cap the same size is measured again, and delta 1 makes the next comparison one
    // against size 98.
    if (w->ws > WINDOWSIZE_MAX) {
        w->ws = WINDOWSIZE_MAX;
        w->delta = 1;
    }
    if (w->ws <= w->wsmax)
        return;
    w->wsmax = w->ws;
    CCLOG(cc, LOG_INFO, "new window size peak of %d\n", w->wsmax);
    for (int size = 1; size < w->wsmax; size++)
        CCLOG(cc, LOG_DEBUG, "window size %d used %d times\n", size, w->usage[size]);
}

// Forgets all measured rates and the peak. The zeroed start lets the next counted response open a
// period.
void reset_window(cc_windowsize_t* w)
{
    memset(w, 0, sizeof *w);
    w->ws = 1;
    w->delta = 1;
}

bool is_adaptive(connector_t* c)
{
    return c != nullptr && (connector_getflags(c, 1) & CONNECTOR_FLAGBIT_WINDOWSIZE_AUTO) != 0;
}

int is_same_qe(const void* item, const void* arg) { return item == arg; }

/* The number of the last request a session of a CIMD2 message centre's
 * side drew, -1 before the first: where the numbers of the next session
 * go on from. */
std::atomic<int> last_centre_request{-1};

// Must agree with the case in which cc_trninc stores last_centre_request; otherwise a session
// would go on from a number its own side never drew.
bool centre_numbers_go_on(const connector_t* c)
{
    return c->protocol == PROTOCOL_CIMD2 && c->subprotocol != SUBPROTOCOL_SMSCI &&
           c->type == CONNECTOR_TYPE_INCOMING;
}

}  // namespace

int cc_session_trn(connectorchild_t* cc)
{
    connector_t* c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr)
        return 0;
    // Loaded once, so that the check and the sum below use the same value even if another instance
    // draws a number meanwhile.
    int last = last_centre_request.load();
    if (!centre_numbers_go_on(c) || last < 0)
        return c->first_trn;
    // Only even numbers are stored, so adding 2 keeps the parity, and 254 is followed by 0.
    return (last + 2) % 256;
}

int cc_trninc(connectorchild_t* cc)
{
    if (cc == nullptr)
        return 0;
    connector_t* c = cc->connector;
    protocol_t protocol = c != nullptr ? c->protocol : PROTOCOL_NONE;
    // Reading and advancing are one step under the lock, so two callers cannot draw the same
    // number.
    mutex_guard guard(cc->trnlock);
    int current = cc->trn;
    if (protocol == PROTOCOL_CIMD2) {
        /* The message centre numbers its requests even and the
         * application odd; an incoming connector plays the centre. A
         * number of the other side's parity moves on to the next one. */
        int parity = c->type == CONNECTOR_TYPE_INCOMING ? 0 : 1;
        if (c->subprotocol != SUBPROTOCOL_SMSCI) {
            current %= 256; /* three digits on the wire */
            // On an incoming connector 255 becomes 0 and the next is 2; on an outgoing one 0
            // becomes 1 and the next is 3.
            if ((current & 1) != parity)
                current = (current + 1) % 256;
            cc->trn = (current + 2) % 256;
            if (parity == 0)
                last_centre_request.store(current);
        } else {
            if ((current & 1) != parity)
                current = current == INT32_MAX ? 0 : current + 1;
            // The limit is tested before adding, as the sum itself would overflow. A FIRST_TRN of
            // the wrong parity is corrected by the next call.
            cc->trn = current > INT32_MAX - 2 ? c->first_trn : current + 2;
        }
    } else if (protocol == PROTOCOL_SMPP) {
        cc->trn = cc->trn == INT32_MAX ? 1 : cc->trn + 1;
    } else {
        cc->trn = cc->trn == INT32_MAX ? 0 : cc->trn + 1;
    }
    return current;
}

void cc_add_pending(connectorchild_t* cc, oppending_t* op, csm_event_t event)
{
    // The flag is read before the append: once op is in the array and the lock is released,
    // another thread may take it, so it is not touched again.
    if (op->flags & OP_FLAG_REQUEST) {
        mutex_guard guard(cc->pending_messages_lock);
        pbuf_append(cc->pending_messages, op);
    } else {
        mutex_guard guard(cc->pending_replies_lock);
        pbuf_append(cc->pending_replies, op);
    }
    cc_wakeup(cc, event);
}

opsent_t* connector_queue_extractopsent(connectorchild_t* cc, int trn, int response)
{
    if (cc == nullptr)
        return nullptr;
    opsent_info_t info;
    // Selects by number; the expiry pass uses the same call with -1 and a time instead.
    opsent_info_init(&info, trn, 0);
    cc_opssent_extract(cc, &info);
    /* Records of a reused number beyond the first are stale: dropped. */
    for (int i = 1; i < pbuf_size(info.extracted); i++)
        opsent_free(static_cast<opsent_t*>(pbuf_getat(info.extracted, i)));
    auto* op = static_cast<opsent_t*>(pbuf_getat(info.extracted, 0));
    opsent_info_destroy(&info);
    if (op != nullptr && response)
        report_roundtrip(cc, op);
    return op;
}

int connector_ccops_expired(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    time_t now = ct->now.tv_sec;
    // Compares for equality, so any change of the second allows a new pass, and repeated steps
    // within one second cost nothing.
    if (cc == nullptr || ct->last_expire_check == now)
        return 0;
    ct->last_expire_check = now;
    opsent_info_t info;
    opsent_info_init(&info, -1, now);
    cc_opssent_extract(cc, &info);
    int n = pbuf_size(info.extracted);
    std::vector<QE*> entries;
    for (int i = 0; i < n; i++) {
        auto* op = static_cast<opsent_t*>(pbuf_getat(info.extracted, i));
        // An expired logout is not reported, but it is still removed and counted in the result.
        if (!(op->flags & OPSENT_FLAG_LOGOUT)) {
            CCLOG(cc, LOG_DEBUG2,
                  "outstanding operation %d expired %ld seconds ago (no response received), will disconnect\n",
                  op->trn, static_cast<long>(now - op->expires));
            summarise_expiry(cc);
        }
        clear_trn(cc, op->trn);
        QE* qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
        // Several parts of one message share an entry. Three expired parts of one entry give a
        // result of 3 but a single retry.
        if (qe != nullptr && std::find(entries.begin(), entries.end(), qe) == entries.end())
            entries.push_back(qe);
        opsent_free(op);
    }
    opsent_info_destroy(&info);
    /* The other parts of each entry go too, so that no late response
     * counts against the entry once it is queued again. An unanswered
     * request is a failed try: the entry waits RETRYTIME and counts
     * against MAXTRIES. */
    if (!entries.empty())
        connector_hold_unanswered(cc);
    for (QE* qe : entries) {
        connector_forget_qe(cc, qe);
        connector_outcome_retry(cc, qe);
    }
    return n;
}

void cc_count_outstanding(connectorchild_t* cc, int* count)
{
    if (cc == nullptr || count == nullptr)
        return;
    // A paused instance is left entirely alone: its logins stay and *count does not change.
    if (cc_getflags(cc) & (CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED))
        return;
    std::vector<opsent_t*> dropped;
    bool logouts = false;
    int n = 0;
    {
        mutex_guard guard(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto* op = static_cast<opsent_t*>(pbuf_getat(cc->opssent, i));
            if (op->flags & (OPSENT_FLAG_LOGIN | OPSENT_FLAG_LOGOUT)) {
                logouts = logouts || (op->flags & OPSENT_FLAG_LOGOUT) != 0;
                dropped.push_back(op);
                pbuf_clearat(cc->opssent, i);
            }
        }
        pbuf_compress(cc->opssent);
        // Taken after the compress, so the dropped records do not count: five records with one
        // login and one logout leave 3.
        n = pbuf_size(cc->opssent);
    }
    for (opsent_t* op : dropped)
        opsent_free(op);
    /* A logout that will never be answered counts as answered. */
    if (logouts)
        cc_wakeup(cc, CSM_EVENT_GOT_UNBIND_RESPONSE);
    if (n > 0)
        CCLOG(cc, LOG_DEBUG, "%d outstanding operation(s)\n", n);
    *count += n;
}

int connector_forget_qe(connectorchild_t* cc, QE* qe)
{
    if (cc == nullptr || qe == nullptr)
        return 0;
    std::vector<opsent_t*> taken = extract_for_qe(cc, qe);
    for (opsent_t* op : taken) {
        CCLOG(cc, LOG_DEBUG2, "dropping outstanding trn %d of qe `%s'\n", op->trn, qe_id_s(qe));
        clear_trn(cc, op->trn);
        opsent_free(op);
    }
    // Pending PDUs go as well but are not part of the returned number.
    cc_remove_qe_from_pending(cc, qe);
    return static_cast<int>(taken.size());
}

cc_windowsize_t* cc_windowsize_init(connectorchild_t* cc, int flags)
{
    // Returns without the lock even when WINDOWSIZE_KEEPLOCK is given, so the caller must not
    // unlock then.
    if (cc == nullptr)
        return nullptr;
    // Locked by hand rather than with a guard, because the lock may have to outlive this function.
    // With WINDOWSIZE_KEEPLOCK it stays held in the freeing case too, although NULL is returned.
    mutex_lock(cc->threadlock);
    cc_windowsize_t* w = nullptr;
    if (flags & WINDOWSIZE_AUTO) {
        // An existing record is reused, so pointers to it remain valid across a reset.
        if (cc->wsinfo == nullptr)
            cc->wsinfo = static_cast<cc_windowsize_t*>(zek_calloc(1, sizeof(cc_windowsize_t)));
        reset_window(cc->wsinfo);
        w = cc->wsinfo;
    } else {
        zek_free(cc->wsinfo);
        cc->wsinfo = nullptr;
    }
    if (!(flags & WINDOWSIZE_KEEPLOCK))
        mutex_unlock(cc->threadlock);
    return w;
}

void ct_update_windowsize(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    if (cc == nullptr || !is_adaptive(cc->connector))
        return;
    mutex_guard guard(cc->threadlock);
    if (cc->wsinfo == nullptr) {
        cc->wsinfo = static_cast<cc_windowsize_t*>(zek_calloc(1, sizeof(cc_windowsize_t)));
        reset_window(cc->wsinfo);
    }
    cc_windowsize_t* w = cc->wsinfo;
    const struct timeval& now = ct->now;
    if (w->start == 0) {
        w->start = now.tv_sec;
        w->start_msecs = static_cast<int>(now.tv_usec / 1000);
        w->nops = 0;
    }
    w->nops += 1;
    // Only a response can close a period, and that response is counted in it. A quiet stretch
    // therefore lengthens the period and lowers its rate.
    if (now.tv_sec - w->start > WINDOWSIZE_PERIOD)
        close_period(cc, w, now);
}

int ct_window_is_full(connectorthread_t* ct)
{
    connectorchild_t* cc = ct->cc;
    // An unset or negative limit counts as 1, so one request can always be outstanding.
    int window = ct->opsmaxoutstanding > 0 ? ct->opsmaxoutstanding : 1;
    if (cc_opssent_count(cc) >= window)
        return 1;
    // Even with room in the window a new request queues behind those already waiting, so it does
    // not overtake them. The two counts are taken under separate locks and are not one consistent
    // snapshot.
    return cc_count_locked(cc->pending_messages, cc->pending_messages_lock) > 0;
}

QE* connector_queue_extractqe(list_t* list, QE* qe)
{
    if (list == nullptr || qe == nullptr)
        return nullptr;
    return static_cast<QE*>(list_extractbyfunc(list, is_same_qe, qe));
}
