/*
 * Moves records through the waiting and outstanding arrays of a connector instance's send window.
 * A written request goes from an oppending_t to an opsent_t that takes over the same PDU pointer,
 * so the PDU is freed through just one of the two. Removal works in two steps: matching records
 * are unhooked under the array's lock, then handed on or freed once it is released. The flush and
 * clear calls at a session's end are built on those same removal steps.
 */
#include "connector/ccops.h"

#include <vector>

#include "base/mem.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "connector/connectorentry.h"

namespace {

/* Removes from array (under lock) the pending PDUs test selects, freeing
 * them (and their PDUs with free_pdu). */
int drop_pending(pbuf_t* array, mutex_t* lock, int (*test)(const oppending_t*, const void*), const void* arg,
                 int free_pdu)
{
    std::vector<oppending_t*> dropped;
    {
        // The test runs with this lock held, so it must not call anything that takes the same
        // lock. Freeing waits until the lock is gone, which keeps the hold short.
        mutex_guard guard(lock);
        for (int i = 0; i < pbuf_size(array); i++) {
            auto* op = static_cast<oppending_t*>(pbuf_getat(array, i));
            if (op != nullptr && test(op, arg)) {
                dropped.push_back(op);
                // Clearing leaves a hole rather than shifting the rest, so the index stays valid;
                // the holes are closed once after the loop.
                pbuf_clearat(array, i);
            }
        }
        pbuf_compress(array);
    }
    for (oppending_t* op : dropped) {
        if (free_pdu)
            qepdu_free(op->qepdu);
        oppending_free(op);
    }
    return static_cast<int>(dropped.size());
}

// Both conditions must hold, and the expiry test is strict: a record expiring at 1030 is left at
// now 1030 and selected at 1031.
bool selected(const opsent_t* op, const opsent_info_t* info)
{
    if (info->trn != -1 && op->trn != info->trn)
        return false;
    return info->now == 0 || op->expires < info->now;
}

}  // namespace

int cc_count_locked(pbuf_t* array, mutex_t* lock)
{
    mutex_guard guard(lock);
    return pbuf_size(array);
}

int cc_opsent_expires(const connectorchild_t* cc)
{
    const connector_t* c = cc->connector;
    return c != nullptr && c->opsentexpires > 0 ? c->opsentexpires : OPSENT_EXPIRES_DEFAULT;
}

// The memory is not zeroed, so a field added to the record must be set here too. The buffer points
// into the record itself, so a record must not be copied by value.
oppending_t* oppending_create(int flags, int trn, unsigned long operation, qepdu_t* qepdu)
{
    /* Every field is set here; the inline bytes are left unwritten, as
     * zeroing them for each PDU cost more than the rest of its way to the
     * socket. */
    auto* op = static_cast<oppending_t*>(zek_malloc(sizeof(oppending_t)));
    op->flags = flags;
    op->trn = trn;
    op->operation = operation;
    op->qepdu = qepdu;
    op->owed = 0;
    op->records_owed = 0;
    op->timestamp = xgetsecs2(__func__);
    vbuf_initbuf(&op->vbuf, op->databuf, sizeof op->databuf);
    return op;
}

void oppending_free(oppending_t* op)
{
    if (op == nullptr)
        return;
    vbuf_freeptr(&op->vbuf);
    zek_free(op);
}

void opsent_info_init(opsent_info_t* info, int trn, time_t now)
{
    info->trn = trn;
    info->now = now;
    info->extracted = pbuf_create(4, 0, PBUF_NOTOWNED);
}

void opsent_info_destroy(opsent_info_t* info)
{
    pbuf_free(info->extracted);
    info->extracted = nullptr;
}

void opsent_free(opsent_t* op)
{
    if (op == nullptr)
        return;
    profiling_release(&op->profdata);
    qepdu_free(op->qepdu);
    zek_free(op);
}

int cc_foreach_pending(connectorchild_t* cc, int (*test)(const oppending_t* op, const void* arg), const void* arg,
                       int free_pdu)
{
    // The two arrays are locked one after the other, not together, so a request queued after the
    // first pass is missed.
    int n = drop_pending(cc->pending_messages, cc->pending_messages_lock, test, arg, free_pdu);
    return n + drop_pending(cc->pending_replies, cc->pending_replies_lock, test, arg, free_pdu);
}

int cc_oppending_for_pdu(const oppending_t* op, const void* arg)
{
    return op->qepdu != nullptr && op->qepdu->qe == arg;
}

int cc_remove_qe_from_pending(connectorchild_t* cc, QE* qe)
{
    return cc_foreach_pending(cc, cc_oppending_for_pdu, qe, 1);
}

int cc_opssent_append(connectorchild_t* cc, opsent_t* op)
{
    // The timer starts before the record is visible: once appended, another thread may extract and
    // free it, so callers must not touch op afterwards.
    profiling_start(&op->profdata);
    mutex_guard guard(cc->opssent_lock);
    pbuf_append(cc->opssent, op);
    return pbuf_size(cc->opssent);
}

int cc_save_opsent(connectorchild_t* cc, const oppending_t* pending, time_t now)
{
    auto* op = static_cast<opsent_t*>(zek_calloc(1, sizeof(opsent_t)));
    op->trn = pending->trn;
    op->created = now;
    op->expires = now + cc_opsent_expires(cc);
    op->operation = pending->operation;
    // The pointer is shared with the pending record, which must then be freed without its PDU.
    op->qepdu = pending->qepdu;
    if (pending->flags & OP_FLAG_LOGIN)
        op->flags = OPSENT_FLAG_LOGIN;
    else if (pending->flags & OP_FLAG_LOGOUT)
        op->flags = OPSENT_FLAG_LOGOUT;
    profiling_init(&op->profdata);
    return cc_opssent_append(cc, op);
}

void cc_pending_flush(connectorchild_t* cc, int keep_replies, int (*func)(qepdu_t* qepdu, void* arg), void* arg)
{
    if (cc == nullptr || func == nullptr)
        return;
    // A lambda without captures converts to the plain function pointer needed, so func and its
    // argument travel through the void pointer. Here func runs under the array's lock.
    struct Visit {
        int (*func)(qepdu_t*, void*);
        void* arg;
    } visit = {func, arg};
    auto test = [](const oppending_t* op, const void* v) {
        const auto* visit = static_cast<const Visit*>(v);
        return visit->func(op->qepdu, visit->arg) != 0 ? 1 : 0;
    };
    if (keep_replies)
        drop_pending(cc->pending_messages, cc->pending_messages_lock, test, &visit, 1);
    else
        cc_foreach_pending(cc, test, &visit, 1);
}

void cc_opssent_flush(connectorchild_t* cc, void (*func)(qepdu_t* qepdu, void* arg), void* arg)
{
    if (cc == nullptr)
        return;
    opsent_info_t all;
    // Transaction -1 and time 0 switch off both filters, so everything is taken.
    opsent_info_init(&all, -1, 0);
    cc_opssent_extract(cc, &all);
    connector_t* c = cc->connector;
    for (int i = 0; i < pbuf_size(all.extracted); i++) {
        auto* op = static_cast<opsent_t*>(pbuf_getat(all.extracted, i));
        // The records are already out of the array, so func runs without the lock. It must not
        // free the PDU, which opsent_free does below.
        if (func != nullptr)
            func(op->qepdu, arg);
        if (c != nullptr && c->protodriver->func_clear_trn != nullptr)
            c->protodriver->func_clear_trn(cc, op->trn);
        opsent_free(op);
    }
    opsent_info_destroy(&all);
}

// Unlike the flush calls, this tells neither a callback nor the driver about what it discards.
void cc_window_clear(connectorchild_t* cc)
{
    if (cc == nullptr)
        return;
    cc_foreach_pending(cc, [](const oppending_t*, const void*) { return 1; }, nullptr, 1);
    opsent_info_t all;
    opsent_info_init(&all, -1, 0);
    cc_opssent_extract(cc, &all);
    for (int i = 0; i < pbuf_size(all.extracted); i++)
        opsent_free(static_cast<opsent_t*>(pbuf_getat(all.extracted, i)));
    opsent_info_destroy(&all);
}

int cc_opssent_count(connectorchild_t* cc) { return cc_count_locked(cc->opssent, cc->opssent_lock); }

// The caller must free the extracted records itself before destroying info, whose array does not
// own them.
void cc_opssent_extract(connectorchild_t* cc, opsent_info_t* info)
{
    mutex_guard guard(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto* op = static_cast<opsent_t*>(pbuf_getat(cc->opssent, i));
        if (op != nullptr && selected(op, info)) {
            pbuf_append(info->extracted, op);
            pbuf_clearat(cc->opssent, i);
        }
    }
    pbuf_compress(cc->opssent);
}
