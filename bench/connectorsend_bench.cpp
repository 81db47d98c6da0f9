/* The send path under load: one-part messages per second through
 * connector_send with windows of 1, 10 and 50 outstanding requests. The
 * driver's transport write hands each request to a peer thread that
 * answers it at once through connector_handle_response, so the figure is
 * the framework's own cost: split, window, outstanding records, matching
 * and the end of each entry. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/avl.h"
#include "base/charset.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/connectorchild.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectorwindow.h"
#include "model/xlp.h"
#include "road/road.h"
#include "road/roadaftersend.h"

namespace {

/* The peer: transaction numbers written and not yet answered. */
struct Peer {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<int> trns;
    bool stop = false;
};

Peer peer;
std::atomic<long> ended{0};

int peer_write(connectorchild_t*, vbuf_t* data)
{
    std::lock_guard<std::mutex> guard(peer.lock);
    peer.trns.push_back(std::stoi(std::string(data->ptr, data->len)));
    peer.ready.notify_one();
    return 0;
}

int encode(connectorthread_t* ct, qepdu_t* pdu)
{
    int trn = cc_trninc(ct->cc);
    oppending_t* op = oppending_create(OP_FLAG_MESSAGE | OP_FLAG_REQUEST, trn, 0x04, pdu);
    vbuf_append(&op->vbuf, std::to_string(trn).c_str());
    return ct_add_pending(ct, op) < 0 ? -1 : 0;
}

/* One outgoing connector with one connected instance, a worker view and
 * the peer's reader view. */
/* A driver that encodes a fixed submit and writes to the counting peer. */
const protodriver_t driver = [] {
    protodriver_t d = {};
    d.flags = PROTODRIVER_FLAG_TRANSPORT;
    d.write = peer_write;
    d.func_send = encode;
    return d;
}();

struct World {
    connector_t* out = nullptr;
    connectorchild_t* cc = nullptr;
    connectorthread_t* worker = nullptr;
    connectorthread_t* reader = nullptr;
    World()
    {
        ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
        connector_init();
        /* The split of an entry into PDUs and the end of a send are the
         * road's: without it every send is refused. */
        road_install();
        out = connector_create("out");
        out->type = CONNECTOR_TYPE_OUTGOING;
        out->protocol = PROTOCOL_SMPP;
        out->messagelength = 160;
        out->longmessage = 3;
        out->supported_output_encodings = 0x39;
        out->force_charcode = INT_MIN;
        out->force_dlr_out = -1;
        out->loglevel = LOG_ERROR;
        out->protodriver = &driver;
        cc = connectorchild_create(out, 0);
        worker = connectorthread_create(cc);
        worker->flags = CT_FLAG_WRITER;
        worker->state = ZEKTHREADSTATE_CONNECTED;
        reader = connectorthread_create(cc);
        reader->flags = CT_FLAG_READER;
        reader->state = ZEKTHREADSTATE_CONNECTED;
    }
};

World& world()
{
    static World w;
    return w;
}

void answer_all()
{
    World& w = world();
    std::unique_lock<std::mutex> guard(peer.lock);
    for (;;) {
        peer.ready.wait(guard, [] { return peer.stop || !peer.trns.empty(); });
        if (peer.trns.empty())
            return;
        int trn = peer.trns.front();
        peer.trns.pop_front();
        guard.unlock();
        connector_handle_response(w.reader, trn, 0x04, 0, "id", 0, nullptr);
        /* A one-part message ends with its answer. */
        ended++;
        guard.lock();
    }
}

/* What the worker does between messages: writes the waiting requests the
 * window has room for, waiting for responses while it has none. */
void write_waiting(World& w, int window)
{
    for (;;) {
        {
            mutex_guard guard(w.cc->pending_messages_lock);
            if (pbuf_size(w.cc->pending_messages) == 0)
                return;
        }
        int room = window - cc_opssent_count(w.cc);
        if (room <= 0) {
            zekcond_lock(w.cc->cond);
            zekcond_wait(w.cc->cond, 1);
            zekcond_unlock(w.cc->cond);
            continue;
        }
        int close = 0, activity = 0;
        mutex_guard guard(w.cc->pending_messages_lock);
        connector_send_pendings(w.worker, w.cc->pending_messages, &close, &activity, room);
    }
}

QE* message()
{
    QE* qe = qe_create_at2(1000, 0);
    qe_option_add(qe, QE_KEY_SOURCEADDR, "12345");
    qe_option_add(qe, QE_KEY_DESTADDR, "4711");
    qe_option_add(qe, QE_KEY_MESSAGE, "a short message of the kind most traffic is");
    qe_option_replaceint(qe, QE_KEY_CHARCODE, CHARCODE_GSM7);
    return qe;
}

void BM_SendWithWindow(benchmark::State& state)
{
    World& w = world();
    int window = static_cast<int>(state.range(0));
    w.worker->opsmaxoutstanding = window;
    peer.stop = false;
    std::thread responder(answer_all);
    long sent = 0;
    long start = ended.load();
    for (auto _ : state) {
        /* A refused entry is never answered: the wait below would never
         * end. */
        if (int rc = connector_send(w.worker, message(), nullptr, nullptr); rc != 0) {
            state.SkipWithError(("connector_send refused an entry: " + std::to_string(rc)).c_str());
            break;
        }
        write_waiting(w, window);
        sent++;
    }
    while (ended.load() - start < sent)
        std::this_thread::yield();
    {
        std::lock_guard<std::mutex> guard(peer.lock);
        peer.stop = true;
        peer.ready.notify_one();
    }
    responder.join();
    state.SetItemsProcessed(sent);
}

BENCHMARK(BM_SendWithWindow)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

}  // namespace
