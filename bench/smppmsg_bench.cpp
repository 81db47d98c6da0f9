/* SMPP messages through the driver's own steps: one part of a queue entry
 * built into a submit_sm and encoded into the octets the sender writes
 * (plain, with a concatenation header inline, with the header as sar
 * TLVs, as data_sm), and a received submit_sm read from its octets and
 * made into a queue entry (addresses, data coding, times, text) as the
 * reader thread does before handing it to the receive path. */
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <string>

#include "benchworld.h"
#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "base/log.h"
#include "connector/connectorqueue.h"
#include "road/roadsplit.h"
#include "model/dynconf3.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"
#include "smsc/smpp/smppmsg.h"
#include "smsc/smpp/smppsession.h"

namespace {

// Times building and reading SMPP messages against one World of connectors, sessions and threads.
// The build cases share build(), which sets the outgoing connector's flags, makes one Part and
// then builds and encodes it into a fresh Record on each pass; the read case parses a fixed body
// and makes a queue entry of it through the incoming thread. Flags persist on the shared
// connector, so build() must call only() before it uses the outgoing thread.
struct Record {
    char buf[4096];
    smpp_op_t op;
    Record() { smpp_op_init(&op, buf, sizeof buf); }
    ~Record() { smpp_op_clear(&op); }
};


/* One outgoing and one incoming SMPP connector with a bound session each. */
struct World {
    connector_t* out;
    connector_t* in;
    connectorchild_t* out_cc;
    connectorchild_t* in_cc;
    connectorthread_t* out_ct;
    connectorthread_t* in_ct;
    World()
    {
        ZEK_RELAXED_STORE(xloglevel, LOG_ERROR);
        vbuf_init_cache();
        xlp_init_options();
        dynconf3_init();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
        zekbench::draw_ids_from_counter();
        out = make("out", CONNECTOR_TYPE_OUTGOING);
        in = make("in", CONNECTOR_TYPE_INCOMING);
        out_cc = bound(out);
        in_cc = bound(in);
        out_ct = connectorthread_create(out_cc);
        in_ct = connectorthread_create(in_cc);
        ct_update2(out_ct, CT_UPDATE_STATE);
        ct_update2(in_ct, CT_UPDATE_STATE);
    }
    static connector_t* make(const char* name, int type)
    {
        connector_t* c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_SMPP;
        c->interfaceversion = 34;
        c->smscop = static_cast<xlp_operation_t>(1);
        c->billing_prefix = static_cast<char>(0x80);
        c->smpp_ussd_service_op = -1;
        c->replace_if_present = -1;
        c->default_vp = INT_MIN;
        c->force_vp = INT_MIN;
        c->max_vp = -1;
        smpp_func_setup(c);
        return c;
    }
    static connectorchild_t* bound(connector_t* c)
    {
        connectorchild_t* cc = connectorchild_create(c, 0);
        cc->interfaceversion = 34;
        cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        cc_setbindtype(cc, BINDTYPE_TRX);
        return cc;
    }
    // Leaves the outgoing connector with just the given bit: -1 clears all bits of words 0 and 1,
    // so nothing stays from the case that ran before. only(0, 0x8) leaves 0x8 in word 0, and a bit
    // of 0 leaves both words empty.
    void only(int word, int bit)
    {
        connector_clearflags(out, 0, -1);
        connector_clearflags(out, 1, -1);
        if (bit != 0)
            connector_setflags(out, word, bit);
        ct_update2(out_ct, CT_UPDATE_STATE);
    }
};

World& world()
{
    // Built on the first call and kept until the process ends. Each case calls world() before its
    // loop, so the set-up is not timed.
    static World w;
    return w;
}

/* A part of 153 characters (one of a concatenated message) or 160. */
struct Part {
    QE* qe;
    qepdu_t* pdu;
    explicit Part(bool concatenated)
    {
        qe = qe_create();
        qe_set_id_text(qe, 123456, nullptr);
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "46701234567");
        qe_option_replace(qe, QE_KEY_DESTADDR, "46709876543");
        pdu = qepdu_create(qe);
        pdu->dlr = 1;
        vbuf_append(&pdu->sourceaddr, "46701234567");
        vbuf_append(&pdu->destaddr, "46709876543");
        // An inline concatenation header takes 6 of the 140 octets of a short message; the other
        // 134 hold 1072 bits, or 153 characters of 7 bits, against 160 without a header.
        std::string text(concatenated ? 153 : 160, 'm');
        vbuf_append2(&pdu->msg, text.data(), static_cast<int>(text.size()));
        if (concatenated) {
            pdu->udh = udh_create(0);
            pdu->udh->concatref = 0x42;
            pdu->udh->concatmax = 3;
            pdu->udh->concatseq = 2;
        }
    }
    ~Part()
    {
        qepdu_free(pdu);
        qe_free(qe);
    }
};

void build(benchmark::State& state, unsigned int command, bool concatenated, int word, int bit)
{
    World& w = world();
    w.only(word, bit);
    Part part(concatenated);
    smpp_build_arg_t arg = {part.pdu, command};
    char storage[4096];
    for (auto _ : state) {
        Record r;
        int rc = command == SMPP_DATA_SM ? smpp_build_data(w.out_ct, &r.op, &arg)
                                         : smpp_build_submit(w.out_ct, &r.op, &arg);
        // Set before the encode, which is given the command and sequence number by nothing but the
        // record.
        r.op.header.command_id = command;
        r.op.header.trn = 7;
        vbuf_t out;
        vbuf_initbuf(&out, storage, sizeof storage);
        if (rc != 0 || smpp_op_encode(&r.op, &out, 34) != 0) {
            state.SkipWithError("the part was not built");
            break;
        }
        benchmark::DoNotOptimize(out.len);
        vbuf_freeptr(&out);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BuildSubmit160(benchmark::State& state) { build(state, SMPP_SUBMIT_SM, false, 0, 0); }
void BM_BuildSubmitConcatUdh(benchmark::State& state) { build(state, SMPP_SUBMIT_SM, true, 0, 0); }
void BM_BuildSubmitConcatSarTlvs(benchmark::State& state) { build(state, SMPP_SUBMIT_SM, true, 0, 0x8); }
void BM_BuildDataSm(benchmark::State& state) { build(state, SMPP_DATA_SM, false, 0, 0); }

/* The octets of a received submit_sm body of 160 characters. */
std::string submit_body()
{
    // Fields stand in the order of the SMPP 3.4 body. Those ending in NUL go through cstr, and
    // runs with zero octets are built with an explicit length, since a plain literal would end at
    // its first NUL. The sum is 215 octets, 55 of them ahead of the text.
    std::string b;
    auto cstr = [&](const std::string& s) { b += s; b.push_back('\0'); };
    cstr("");
    b += "\x01\x01";
    cstr("46701234567");
    b += "\x01\x01";
    cstr("46709876543");
    b += std::string("\0\0\0", 3);
    cstr("");
    // Relative validity period in SMPP time format: two digits each for years, months, days,
    // hours, minutes and seconds, then 0 tenths, 00 and R, here one day.
    cstr("000001000000000R");
    b += std::string("\x01\0\0\0", 4);
    // 160 is 0xA0, which is negative where char is signed, so a reader has to take the length as
    // an unsigned octet.
    b.push_back(static_cast<char>(160));
    b += std::string(160, 'm');
    return b;
}

void BM_ReadSubmitIntoEntry(benchmark::State& state)
{
    World& w = world();
    std::string body = submit_body();
    for (auto _ : state) {
        Record r;
        // No header octets are decoded here, so the command and the body length are filled in by
        // hand for smpp_parse_data.
        r.op.header.command_id = SMPP_SUBMIT_SM;
        r.op.header.datalen = static_cast<int>(body.size());
        vbuf_init(&r.op.data);
        vbuf_append2(&r.op.data, body.data(), static_cast<int>(body.size()));
        QE* qe = nullptr;
        // Parsing must succeed first, since the second call works on the parsed record; || skips
        // it otherwise.
        if (smpp_parse_data("bench", 34, &r.op) != 0 || smpp_handle_submit(w.in_ct, &r.op, &qe, nullptr) != 0) {
            state.SkipWithError("the submit_sm was refused");
            break;
        }
        qe_free2(qe, 0);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BuildSubmit160);
BENCHMARK(BM_BuildSubmitConcatUdh);
BENCHMARK(BM_BuildSubmitConcatSarTlvs);
BENCHMARK(BM_BuildDataSm);
BENCHMARK(BM_ReadSubmitIntoEntry);
