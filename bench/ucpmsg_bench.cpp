/* UCP/EMI messages through the driver's own steps: one part of a queue
 * entry built into an operation 51 (to a centre), 52 (to a client) and 53
 * (a notification) with the builders the send slot calls, and a received
 * operation 51 of 160 characters made into a queue entry (addresses,
 * report request, validity, text, the time stamp of its ACK) as the reader
 * thread does before handing it to the receive path, on 1 and 8 threads:
 * the stamps come from one store shared by every session. */
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <string>

#include "benchworld.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "smsc/smscresp.h"
#include "road/roadsplit.h"
#include "model/xlpkeys.h"
#include "smsc/ucp/ucpdlr.h"
#include "smsc/ucp/ucpmsg.h"
#include "smsc/ucp/ucpsession.h"
#include "store/sctsdb.h"

namespace {

struct Record {
    char buf[4096];
    ucp_op_t op;
    Record() { ucp_op_init(&op, buf, sizeof buf); }
    ~Record() { ucp_op_clear(&op); }
};

/* One outgoing and one incoming UCP connector with a bound session each. */
struct World {
    connector_t* out;
    connector_t* in;
    connectorchild_t* out_cc;
    connectorchild_t* in_cc;
    connectorthread_t* out_ct;
    World()
    {
        zekbench::init_runtime();
        scts_db_init();
        out = make("out", CONNECTOR_TYPE_OUTGOING);
        in = make("in", CONNECTOR_TYPE_INCOMING);
        out_cc = bound(out);
        in_cc = bound(in);
        out_ct = connectorthread_create(out_cc);
        out_ct->flags &= ~CT_FLAG_WRITER;
        ct_update2(out_ct, CT_UPDATE_STATE);
    }
    static connector_t* make(const char* name, int type)
    {
        connector_t* c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_UCP;
        c->smscop = XLP_SMSCOP_SEND;
        c->default_vp = INT_MIN;
        c->force_vp = INT_MIN;
        c->max_vp = -1;
        ucp_func_setup(c);
        return c;
    }
    static connectorchild_t* bound(connector_t* c)
    {
        connectorchild_t* cc = connectorchild_create(c, 0);
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        cc_setbindtype(cc, BINDTYPE_TRX);
        return cc;
    }
};

World& world()
{
    static World w;
    return w;
}

/* A part of 160 characters, or a delivery report. */
struct Part {
    QE* qe;
    qepdu_t* pdu;
    explicit Part(bool report)
    {
        qe = qe_create();
        qe_set_id_text(qe, 123456, nullptr);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "46701234567");
        qe_option_replace(qe, QE_KEY_DESTADDR, "46709876543");
        pdu = qepdu_create(qe);
        pdu->dlr = 1;
        vbuf_append(&pdu->sourceaddr, "46701234567");
        vbuf_append(&pdu->destaddr, "46709876543");
        if (report) {
            qe_option_replaceint(qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
            qe_option_replaceint(qe, QE_KEY_STATUS, XLP_STATUS_DELIVERED);
            qe_option_replace(qe, QE_KEY_MESSAGEIDIN, "141226120000");
            return;
        }
        std::string text(160, 'm');
        vbuf_append2(&pdu->msg, text.data(), static_cast<int>(text.size()));
    }
    ~Part()
    {
        qepdu_free(pdu);
        qe_free(qe);
    }
};

using builder_t = int (*)(connectorthread_t*, qepdu_t*, ucp_op_t*);

void build(benchmark::State& state, int operation, bool report, builder_t builder)
{
    World& w = world();
    Part part(report);
    char storage[4096];
    for (auto _ : state) {
        Record r;
        r.op.header = {7, 0, 'O', operation};
        if (builder(w.out_ct, part.pdu, &r.op) != 0) {
            state.SkipWithError("the part was not built");
            break;
        }
        vbuf_t out;
        vbuf_initbuf(&out, storage, sizeof storage);
        ucp_op_encode(&r.op, &out, 0);
        benchmark::DoNotOptimize(out.len);
        vbuf_freeptr(&out);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Build51(benchmark::State& state)
{
    build(state, UCP_OP_SUBMIT_SHORT_MESSAGE, false, ucp_op_submit_short_message);
}
void BM_Build52(benchmark::State& state)
{
    build(state, UCP_OP_DELIVERY_SHORT_MESSAGE, false, ucp_op_delivery_short_message);
}
void BM_Build53(benchmark::State& state)
{
    build(state, UCP_OP_DELIVERY_NOTIFICATION, true, ucp_op_delivery_notification);
}

/* A received 51 with 160 characters, a report request and a validity. */
void submit160(ucp_op_t* op, int n)
{
    op->header = {1, 0, 'O', UCP_OP_SUBMIT_SHORT_MESSAGE};
    char dest[32];
    /* One recipient per thread: stamps are unique per recipient. */
    std::snprintf(dest, sizeof dest, "4670987%04d", n);
    vbuf_append(&op->field_adc, dest);
    vbuf_append(&op->field_oadc, "46701234567");
    op->field_nrq = 1;
    op->field_nt = 3;
    op->field_mt = 3;
    vbuf_appendhex2(&op->field_msg, std::string(160, 'm').data(), 160);
}

void BM_Read51IntoEntry(benchmark::State& state)
{
    World& w = world();
    connectorthread_t* ct = connectorthread_create(w.in_cc);
    ct->flags &= ~CT_FLAG_WRITER;
    ct_update2(ct, CT_UPDATE_STATE);
    Record in;
    submit160(&in.op, state.thread_index());
    for (auto _ : state) {
        Record resp;
        connectorresp_t out = {0, nullptr, &resp.op};
        ucp_handle_submit(ct, &in.op, &resp.op, &out);
        if (out.qe == nullptr) {
            state.SkipWithError("the message was refused");
            break;
        }
        qe_free2(out.qe, 0);
    }
    connectorthread_free(ct);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Build51);
BENCHMARK(BM_Build52);
BENCHMARK(BM_Build53);
BENCHMARK(BM_Read51IntoEntry)->Threads(1)->Threads(8)->UseRealTime();
