#include "smsc/smpp/smppreceipts.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/log.h"
#include "base/threadtype.h"
#include "connector/cclog.h"
#include "connector/connectorsend.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smpppush.h"
#include "smsc/smpp/smppreceive.h"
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

/* One worker's share: its queue and how far it got. */
struct receipt_lane_t {
    std::condition_variable work; /* the worker waits for receipts or the stop */
    std::deque<std::unique_ptr<Record>> queue;
    uint64_t taken = 0;   /* receipts handed to the worker so far */
    uint64_t handled = 0; /* of those, handled (or dropped) */
    uint64_t flushed = 0; /* of those, answers handed to the writer */
    uint64_t wanted = 0;  /* a drainer waits until flushed reaches this */
    bool running = false;
};

struct smpp_receipts_t {
    connectorchild_t* cc = nullptr;
    std::unique_ptr<Record> reading; /* the reader's own */
    std::mutex lock;                 /* guards every field below and the lanes */
    std::condition_variable done;    /* the reader waits for room, drainers for answers */
    std::array<receipt_lane_t, SMPP_RECEIPTS_WORKERS> lanes;
    /* Read and written by the reader only: whether it started the
     * workers, and how many lanes have one. */
    bool started = false;
    int used = 0;
    bool stop = false;
};

namespace {

using Shared = std::shared_ptr<smpp_receipts_t>;

/* What a worker thread is started with. */
struct WorkerArg {
    Shared shared;
    int lane;
};

/* The workers by instance, for a drain from another thread of the
 * instance; touched when a reader's view is made or ends, when its
 * workers start, and by a drain. */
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

/* The id a receipt names its message by: the receipted id, else the
 * "id:" word of its text, else its addresses. Every receipt of one
 * message names it alike, so they meet in one lane. */
size_t receipt_key(const smpp_op_t* op)
{
    std::hash<std::string_view> hash;
    std::string_view id = vbuf_view(&op->receipted_message_id);
    while (!id.empty() && id.back() == '\0')
        id.remove_suffix(1);
    if (!id.empty())
        return hash(id);
    std::string_view text = vbuf_view(&op->shortmessage);
    if (text.empty())
        text = vbuf_view(&op->message_payload);
    if (text.substr(0, 3) == "id:") {
        text.remove_prefix(3);
        return hash(text.substr(0, text.find(' ')));
    }
    return hash(vbuf_view(&op->sourceaddr)) * 31 + hash(vbuf_view(&op->destaddr));
}

/* Takes the lane's next receipt, waiting for one; NULL once stopped with
 * none left. *behind: how many are queued behind it. */
std::unique_ptr<Record> next_receipt(smpp_receipts_t* r, receipt_lane_t& lane, size_t* behind)
{
    std::unique_lock<std::mutex> held(r->lock);
    lane.work.wait(held, [&] { return !lane.queue.empty() || r->stop; });
    if (lane.queue.empty())
        return nullptr;
    std::unique_ptr<Record> record = std::move(lane.queue.front());
    lane.queue.pop_front();
    *behind = lane.queue.size();
    return record;
}

/* One receipt is handled: its answer goes to the writer with those of
 * its neighbours once the lane is empty or a drainer waits for it.
 * Whether they went. */
bool after_receipt(smpp_receipts_t* r, receipt_lane_t& lane, connectorthread_t* ct)
{
    uint64_t handled = 0;
    bool flush = false;
    {
        std::lock_guard<std::mutex> held(r->lock);
        handled = ++lane.handled;
        flush = lane.queue.empty() || (lane.wanted > lane.flushed && handled >= lane.wanted);
    }
    r->done.notify_all();
    if (!flush)
        return false;
    /* The answers quote none of the ids drawn for the report entries: the
     * centre's receipts are answered without waiting for the counter, and
     * whoever takes such an entry to send it waits for its id instead. */
    seqno_leave_deferred();
    connector_flush_replies(ct);
    {
        std::lock_guard<std::mutex> held(r->lock);
        lane.flushed = handled;
    }
    r->done.notify_all();
    return true;
}

int run_worker(void* arg, zekthread_t*)
{
    std::unique_ptr<WorkerArg> own(static_cast<WorkerArg*>(arg));
    smpp_receipts_t* r = own->shared.get();
    receipt_lane_t& lane = r->lanes[static_cast<size_t>(own->lane)];
    connectorthread_t* ct = connectorthread_create(r->cc);
    ct->flags &= ~CT_FLAG_WRITER;
    ct->flags |= CT_FLAG_GATHER;
    /* As on the reader: ids drawn here do not wait one by one, and the
     * report records saved are waited for once, when the answers are
     * handed over. */
    connector_defer_pass(1);
    CCLOG(r->cc, LOG_DEBUG, "receipt worker %d started\n", own->lane);
    /* The receipts in the lane take the ids of their report entries in
     * one step, at the start of a run and whenever those reserved are
     * used up: a window stored by any thread while the run goes on covers
     * them, so the sessions that take the report entries mostly find
     * their ids on disk. */
    size_t reserved = 0;
    size_t behind = 0;
    while (std::unique_ptr<Record> record = next_receipt(r, lane, &behind)) {
        if (reserved == 0) {
            reserved = behind + 1;
            seqno_reserve(static_cast<int>(reserved));
        }
        reserved--;
        smpp_answer_receipt(ct, &record->op);
        record.reset();
        if (after_receipt(r, lane, ct))
            reserved = 0;
    }
    connectorthread_free(ct);
    connector_defer_pass(0);
    CCLOG(r->cc, LOG_DEBUG, "receipt worker %d ends\n", own->lane);
    {
        std::lock_guard<std::mutex> held(r->lock);
        lane.running = false;
        r->done.notify_all();
    }
    return 1;
}

bool any_running(const smpp_receipts_t* r)
{
    for (const receipt_lane_t& lane : r->lanes)
        if (lane.running)
            return true;
    return false;
}

/* The end of the reader's view: the workers finish the receipts in hand,
 * the queued ones are dropped unanswered, and the view waits for the
 * workers to end. */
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
        for (receipt_lane_t& lane : r->lanes) {
            dropped += lane.queue.size();
            lane.handled += lane.queue.size();
            lane.queue.clear();
            lane.flushed = lane.handled;
        }
    }
    for (receipt_lane_t& lane : r->lanes)
        lane.work.notify_all();
    r->done.notify_all();
    if (dropped > 0)
        CCLOG(r->cc, LOG_INFO, "%zu receipts left unanswered, to be sent again by the message centre\n", dropped);
    std::unique_lock<std::mutex> held(r->lock);
    r->done.wait(held, [r] { return !any_running(r); });
}

bool is_our_reader(const connectorthread_t* ct)
{
    const connector_t* c = ct->cc->connector;
    return (ct->flags & CT_FLAG_GATHER) != 0 && (ct->flags & CT_FLAG_WRITER) == 0 && c != nullptr &&
           c->type == CONNECTOR_TYPE_OUTGOING;
}

/* Starts the reader's workers, on its first receipt: a session that
 * never gets one costs no threads. The lanes are numbered from 0 without
 * a gap: a worker that cannot be started leaves its lane and those after
 * it unused, and with none the reader answers receipts itself. False when
 * the reader's record of the view is gone. */
bool start_workers(connectorthread_t* ct)
{
    Shared r = find(ct->cc);
    if (r == nullptr || r.get() != ct->protoinfo)
        return false;
    r->started = true;
    for (int i = 0; i < SMPP_RECEIPTS_WORKERS; i++) {
        {
            std::lock_guard<std::mutex> held(r->lock);
            r->lanes[static_cast<size_t>(i)].running = true;
        }
        auto* arg = new WorkerArg{r, i};
        if (zekthread_create(run_worker, arg) != 0) {
            delete arg;
            std::lock_guard<std::mutex> held(r->lock);
            r->lanes[static_cast<size_t>(i)].running = false;
            break;
        }
        r->used = i + 1;
    }
    if (r->used == 0)
        CCLOG(ct->cc, LOG_ERROR, "could not start the receipt worker; the reader answers receipts\n");
    else if (r->used < SMPP_RECEIPTS_WORKERS)
        CCLOG(ct->cc, LOG_WARNING, "started %d of %d receipt workers\n", r->used, SMPP_RECEIPTS_WORKERS);
    return true;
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
    if (!r->started && !start_workers(ct))
        return 0;
    if (r->used == 0)
        return 0;
    receipt_lane_t& lane = r->lanes[receipt_key(op) % static_cast<size_t>(r->used)];
    {
        std::unique_lock<std::mutex> held(r->lock);
        r->done.wait(held, [&lane] { return lane.queue.size() < SMPP_RECEIPTS_QUEUE || !lane.running; });
        if (!lane.running)
            return 0;
        lane.queue.push_back(std::move(r->reading));
        lane.taken++;
    }
    lane.work.notify_one();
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
        for (receipt_lane_t& lane : r->lanes) {
            lane.wanted = lane.taken;
            waiting += lane.wanted - std::min(lane.flushed, lane.wanted);
        }
    }
    if (waiting == 0)
        return;
    CCLOG(cc, LOG_DEBUG, "waits for the answers of %llu receipts\n", static_cast<unsigned long long>(waiting));
    /* A worker flushes once it has handled the last one wanted, even
     * with more queued behind it. */
    std::unique_lock<std::mutex> held(r->lock);
    r->done.wait(held, [&r] {
        for (const receipt_lane_t& lane : r->lanes)
            if (lane.flushed < lane.wanted && lane.running)
                return false;
        return true;
    });
}
