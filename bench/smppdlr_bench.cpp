/* SMPP delivery receipts, one per message that asked for one: writing the
 * receipt text of a report entry (layout 0 and the long-date layout 7),
 * reading a received receipt by the receipt pattern and by the
 * fixed-width layout, and a whole received deliver_sm receipt matched with
 * the record of its message (made in the same pass, no store), its report
 * entry freed where the road would take it. */
#include <benchmark/benchmark.h>

#include <string>

#include "base/avl.h"
#include "base/listtype.h"
#include "base/ll.h"
#include "connector/connectorchild.h"
#include "connector/roadhooks.h"
#include "model/xlp.h"
#include "model/xlpkeys.h"
#include "base/mem.h"
#include "routing/dlr.h"
#include "routing/dlrstate.h"
#include "smsc/smpp/smppdlr.h"

namespace {

/* Report entries the matching handed on. */
long report_entries = 0;

/* A connector, an instance and a working view of it, for the benchmarks'
 * whole run. */
struct Setup {
    connector_t* c;
    connectorchild_t* cc;
    connectorthread_t* ct;
    Setup()
    {
        vbuf_init_cache();
        xlp_init_options();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL, avl_register);
        // Has to run before smpp_match_dlr_text is used, which is why BM_MatchReceipt calls
        // setup() too.
        smpp_initialize_regexps();
        c = connector_create("smsc");
        cc = connectorchild_create(c, 0);
        cc->interfaceversion = 34;
        ct = connectorthread_create(cc);
        // The empty braces leave the hooks not set here null.
        connector_road_hooks_t events = {};
        // The hook takes over the entry and must free it, or each receipt would leak one. The
        // plain counter is enough because the benchmarks here run on one thread.
        events.entry_received = [](connectorchild_t*, QE* qe, qeid_t*) {
            report_entries++;
            qe_free2(qe, 0);
            return 0;
        };
        connector_install_road_hooks(&events);
        // No backend and no persistence, chosen before the state is created, keep disk work out of
        // the timing.
        dlr_db_setbackend(BACKEND_NONE);
        dlr_settings.persistdlrs = 0;
        dlr_state_create();
    }
};

Setup& setup()
{
    // Built on the first call and kept to the end of the process, so its cost falls outside the
    // timed loops as long as setup() is called before them.
    static Setup s;
    return s;
}

// The caller frees the entry. In UTC its two times fall at 03:04:05 and 03:09:59, the same minutes
// as 0304 and 0309 in the receipt texts below.
QE* report_entry()
{
    QE* qe = qe_create();
    qe_option_replaceint(qe, XLP_KEY_MSGTYPE, 5);
    qe_option_replaceint(qe, XLP_KEY_STATUS, 3);
    qe_option_replace(qe, XLP_KEY_MESSAGEIDIN, "1234567890123");
    qe_option_replacetime(qe, XLP_KEY_SUBMITTS, 1767323045);
    qe_option_replacetime(qe, XLP_KEY_DONETS, 1767323399);
    qe_option_replaceint(qe, XLP_KEY_MESSAGE_ERROR, 26);
    qe_option_replace(qe, XLP_KEY_SMPP_DLR_TEXT, "Hello there, this is the text");
    return qe;
}

void BM_WriteReceipt(benchmark::State& state)
{
    Setup& s = setup();
    // The connector is shared between runs, so each run sets its own layout, 0 or 7, before the
    // loop.
    s.c->dlr_text_format = static_cast<int>(state.range(0));
    QE* qe = report_entry();
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        smpp_build_dlr_text(s.ct, qe, &out);
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
    qe_free(qe);
}
BENCHMARK(BM_WriteReceipt)->Arg(0)->Arg(7);

void BM_MatchReceipt(benchmark::State& state)
{
    setup();
    const std::string text =
        "id:1234567890123 sub:001 dlvrd:001 submit date:2601020304 done date:2601020309 stat:DELIVRD err:000 "
        "text:Hello there, this";
    smpp_dlr_fields_t f;
    smpp_dlr_fields_init(&f);
    for (auto _ : state)
        benchmark::DoNotOptimize(smpp_match_dlr_text(text.data(), static_cast<int>(text.size()), &f));
    smpp_dlr_fields_free(&f);
}
BENCHMARK(BM_MatchReceipt);

void BM_ScanFixedWidthReceipt(benchmark::State& state)
{
    // The literals join into one string of 10 + 3 + 3 + 10 + 10 + 7 + 3 = 46 characters without
    // labels or separators; a field is known only by its position, so the widths must stay.
    const std::string text = "0000012345" "001" "001" "2601020304" "2601020309" "DELIVRD" "000";
    smpp_dlr_fields_t f;
    smpp_dlr_fields_init(&f);
    for (auto _ : state)
        benchmark::DoNotOptimize(smpp_scan_dlr_fixedwidth(text.data(), static_cast<int>(text.size()), &f));
    smpp_dlr_fields_free(&f);
}
BENCHMARK(BM_ScanFixedWidthReceipt);

void BM_HandleReceipt(benchmark::State& state)
{
    Setup& s = setup();
    // The id in this text is the same on each pass and belongs to no record made here;
    // receipted_message_id carries the key that does.
    const std::string text =
        "id:1234567890123 sub:001 dlvrd:001 submit date:2601020304 done date:2601020309 stat:DELIVRD err:000 "
        "text:Hello there, this";
    char buf[4096];
    smpp_op_t op;
    smpp_op_t resp;
    long i = 0;
    for (auto _ : state) {
        // A new key for each pass, "1" for the first, keeps one pass's receipt from meeting
        // another's record.
        std::string key = std::to_string(++i);
        dlr_t* dlr = dlr_create();
        // The record outlives key, so it gets copies of its own; after dlr_cache it is no longer
        // freed here.
        dlr->id = xstrdup(key.c_str());
        dlr->status = DLRVALUE_FINAL;
        dlr->keyword = xstrdup(key.c_str());
        dlr->destaddr = xstrdup("46709876543");
        dlr->connectorname = xstrdup("in");
        // The name of the connector made in Setup, on which the receipt arrives.
        dlr->connectorout = xstrdup("smsc");
        dlr_cache(dlr);
        smpp_op_init(&op, buf, sizeof buf);
        smpp_op_init(&resp, nullptr, 0);
        op.header.command_id = SMPP_DELIVER_SM;
        vbuf_append2(&op.shortmessage, text.data(), static_cast<int>(text.size()));
        // A receipt comes from the number the message went to, so source and destination are
        // swapped against the record.
        vbuf_append(&op.sourceaddr, "46709876543");
        vbuf_append(&op.destaddr, "46701234567");
        op.message_state2 = 2;
        vbuf_append(&op.receipted_message_id, key.c_str());
        smpp_handle_dlr(s.ct, &op, &resp, nullptr, nullptr);
        if (resp.header.command_status != 0)
            state.SkipWithError("receipt refused");
        smpp_op_clear(&op);
        smpp_op_clear(&resp);
    }
    // Each pass must hand on exactly one entry: after 1000 passes, report_entries has to be 1000.
    if (report_entries != i)
        state.SkipWithError("a receipt found no record");
    // The library may call this function several times while it settles the iteration count, and i
    // starts from 0 each time, so the counter must too.
    report_entries = 0;
}
BENCHMARK(BM_HandleReceipt);

}  // namespace
