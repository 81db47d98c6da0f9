#include "smsc/smpp/smppreceipts.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/threadtype.h"
#include "connector/cclog.h"
#include "connector/connectorsend.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smppsession.h"
#include "store/seqno.h"

namespace {

/* Room for a whole PDU of the usual size, so that reading one takes no
 * allocation. */
constexpr int kRecordSize = 4096;

/* A record over its own storage, on the heap so that it can change
 * threads. */
struct Record {
    char buf[kRecordSize];
    smpp_op_t op;
    Record() { smpp_op_init(&op, buf, kRecordSize); }
    ~Record() { smpp_op_clear(&op); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    void reset()
    {
        smpp_op_clear(&op);
        smpp_op_init(&op, buf, kRecordSize);
    }
};

}  // namespace

struct smpp_receipts_t {
    connectorchild_t* cc = nullptr;
    std::unique_ptr<Record> reading; /* the reader's own */
    std::mutex lock;                 /* guards every field below */
    std::condition_variable work;    /* the worker waits for receipts or the stop */
    std::condition_variable done;    /* the reader waits for room, drainers for answers */
    std::deque<std::unique_ptr<Record>> queue;
    uint64_t taken = 0;   /* receipts handed to the worker so far */
    uint64_t handled = 0; /* of those, handled (or dropped) */
    uint64_t flushed = 0; /* of those, answers handed to the writer */
    uint64_t wanted = 0;  /* a drainer waits until flushed reaches this */
    bool stop = false;
    bool running = false;
};

namespace {

using Shared = std::shared_ptr<smpp_receipts_t>;

/* The workers by instance, for a drain from another thread of the
 * instance; touched when a worker starts or ends and by a drain. */
std::mutex registry_lock;
std::unordered_map<connectorchild_t*, Shared>& registry()
{
    static auto* map = new std::unordered_map<connectorchild_t*, Shared>();
    return *map;
}

Shared find(connectorchild_t* cc)
{
    std::lock_guard<std::mutex> held(registry_lock);
    auto it = registry().find(cc);
    return it != registry().end() ? it->second : nullptr;
}

/* Takes the next receipt, waiting for one; NULL once stopped with none
 * left. */
std::unique_ptr<Record> next_receipt(smpp_receipts_t* r)
{
    std::unique_lock<std::mutex> held(r->lock);
    r->work.wait(held, [r] { return !r->queue.empty() || r->stop; });
    if (r->queue.empty())
        return nullptr;
    std::unique_ptr<Record> record = std::move(r->queue.front());
    r->queue.pop_front();
    return record;
}

/* One receipt is handled: its answer goes to the writer with those of
 * its neighbours once the queue is empty or a drainer waits for it. */
void after_receipt(smpp_receipts_t* r, connectorthread_t* ct)
{
    uint64_t handled = 0;
    bool flush = false;
    {
        std::lock_guard<std::mutex> held(r->lock);
        handled = ++r->handled;
        flush = r->queue.empty() || (r->wanted > r->flushed && handled >= r->wanted);
    }
    r->done.notify_all();
    if (!flush)
        return;
    connector_flush_replies(ct);
    {
        std::lock_guard<std::mutex> held(r->lock);
        r->flushed = handled;
    }
    r->done.notify_all();
}

int run_worker(void* arg, zekthread_t*)
{
    std::unique_ptr<Shared> own(static_cast<Shared*>(arg));
    smpp_receipts_t* r = own->get();
    connectorthread_t* ct = connectorthread_create(r->cc);
    ct->flags &= ~CT_FLAG_WRITER;
    ct->flags |= CT_FLAG_GATHER;
    /* As on the reader: ids drawn here are waited for once, when the
     * answers are handed over. */
    seqno_defer(1);
    CCLOG(r->cc, LOG_DEBUG, "receipt worker started\n");
    while (std::unique_ptr<Record> record = next_receipt(r)) {
        smpp_answer_receipt(ct, &record->op);
        record.reset();
        after_receipt(r, ct);
    }
    connectorthread_free(ct);
    seqno_defer(0);
    CCLOG(r->cc, LOG_DEBUG, "receipt worker ends\n");
    {
        std::lock_guard<std::mutex> held(r->lock);
        r->running = false;
        r->done.notify_all();
    }
    return 1;
}

/* The end of the reader's view: the worker finishes the receipt in hand,
 * the queued ones are dropped unanswered, and the view waits for the
 * worker to end. */
void stop_worker(void* protoinfo)
{
    auto* r = static_cast<smpp_receipts_t*>(protoinfo);
    Shared keep;
    {
        std::lock_guard<std::mutex> held(registry_lock);
        auto it = registry().find(r->cc);
        if (it != registry().end() && it->second.get() == r) {
            keep = std::move(it->second);
            registry().erase(it);
        }
    }
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> held(r->lock);
        r->stop = true;
        dropped = r->queue.size();
        r->queue.clear();
        r->handled += dropped;
        r->flushed = r->handled;
    }
    r->work.notify_all();
    r->done.notify_all();
    if (dropped > 0)
        CCLOG(r->cc, LOG_INFO, "%zu receipts left unanswered, to be sent again by the message centre\n", dropped);
    std::unique_lock<std::mutex> held(r->lock);
    r->done.wait(held, [r] { return !r->running; });
}

bool is_our_reader(const connectorthread_t* ct)
{
    const connector_t* c = ct->cc->connector;
    return (ct->flags & CT_FLAG_GATHER) != 0 && (ct->flags & CT_FLAG_WRITER) == 0 && c != nullptr &&
           c->type == CONNECTOR_TYPE_OUTGOING;
}

}  // namespace

smpp_receipts_t* smpp_receipts_of(connectorthread_t* ct)
{
    if (ct->protoinfo_free == stop_worker)
        return static_cast<smpp_receipts_t*>(ct->protoinfo);
    if (ct->protoinfo != nullptr || !is_our_reader(ct))
        return nullptr;
    auto r = std::make_shared<smpp_receipts_t>();
    r->cc = ct->cc;
    r->reading = std::make_unique<Record>();
    r->running = true;
    auto* arg = new Shared(r);
    if (zekthread_create(run_worker, arg) != 0) {
        delete arg;
        CCLOG(ct->cc, LOG_ERROR, "could not start the receipt worker; the reader answers receipts\n");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> held(registry_lock);
        registry()[ct->cc] = r;
    }
    ct->protoinfo = r.get();
    ct->protoinfo_free = stop_worker;
    return r.get();
}

smpp_op_t* smpp_receipts_record(smpp_receipts_t* r)
{
    if (r->reading == nullptr)
        r->reading = std::make_unique<Record>();
    else
        r->reading->reset();
    return &r->reading->op;
}

int smpp_receipts_take(connectorthread_t* ct, smpp_op_t* op)
{
    if (ct->protoinfo_free != stop_worker)
        return 0;
    auto* r = static_cast<smpp_receipts_t*>(ct->protoinfo);
    if (r->reading == nullptr || op != &r->reading->op || smpp_op_is_receipt(op) == 0 ||
        connector_getmyproxycc(ct->cc) != nullptr)
        return 0;
    {
        std::unique_lock<std::mutex> held(r->lock);
        r->done.wait(held, [r] { return r->queue.size() < SMPP_RECEIPTS_QUEUE || !r->running; });
        if (!r->running)
            return 0;
        r->queue.push_back(std::move(r->reading));
        r->taken++;
    }
    r->work.notify_one();
    return 1;
}

void smpp_receipts_drain(connectorchild_t* cc)
{
    Shared r = find(cc);
    if (r == nullptr)
        return;
    uint64_t waiting = 0;
    {
        std::lock_guard<std::mutex> held(r->lock);
        r->wanted = r->taken;
        waiting = r->wanted - std::min(r->flushed, r->wanted);
    }
    if (waiting == 0)
        return;
    CCLOG(cc, LOG_DEBUG, "waits for the answers of %llu receipts\n", static_cast<unsigned long long>(waiting));
    /* The worker flushes once it has handled the last one wanted, even
     * with more queued behind it. */
    std::unique_lock<std::mutex> held(r->lock);
    r->done.wait(held, [&r] { return r->flushed >= r->wanted || !r->running; });
}
