/* The UCP/EMI codec on the frames that carry most traffic: decoding (a
 * received frame parsed into a record over a 4096-byte stack buffer, as
 * the reader thread does) and encoding (a filled record written as a
 * whole frame into a pending frame's buffer) of operation 51 with 160
 * characters, its ACK and a delivery notification (53). */
#include <benchmark/benchmark.h>

#include <string>

#include "base/vbuf.h"
#include "smsc/ucp/ucp.h"

namespace {

// Times the UCP codec in both directions over three sample operations. Each fill function writes
// one operation into an empty Record; decode() first turns it into wire octets with wire() and
// then parses them in the loop, while encode() fills one Record up front and writes it again and
// again. The o_r letter a fill function stores also decides the response argument of the encoder,
// R giving 1 and O giving 0. The decode loop makes a new Record per pass, so its set-up and
// release are timed as well.
struct Record {
    char buf[4096];
    ucp_op_t op;
    Record() { ucp_op_init(&op, buf, sizeof buf); }
    ~Record() { ucp_op_clear(&op); }
};

void set(vbuf_t* b, const std::string& text)
{
    vbuf_init(b);
    vbuf_append2(b, text.data(), static_cast<int>(text.size()));
}

void submit160(ucp_op_t* op)
{
    op->header = {1, 0, 'O', UCP_OP_SUBMIT_SHORT_MESSAGE};
    set(&op->field_adc, "46709876543");
    set(&op->field_oadc, "46701234567");
    op->field_nrq = 1;
    op->field_nt = 3;
    op->field_mt = 3;
    // 160 characters of 8 bits each; the hexadecimal form appended below takes 320 digits.
    op->field_nb = 1280;
    vbuf_appendhex2(&op->field_msg, std::string(160, 'm').data(), 160);
    set(&op->field_otoa, "1139");
    set(&op->field_xser, "020100");
}

void ack51(ucp_op_t* op)
{
    op->header = {1, 0, 'R', UCP_OP_SUBMIT_SHORT_MESSAGE};
    op->a_or_n = 'A';
    set(&op->field_adc, "46709876543");
    set(&op->field_scts, "141226120000");
}

void notification53(ucp_op_t* op)
{
    op->header = {2, 0, 'O', UCP_OP_DELIVERY_NOTIFICATION};
    set(&op->field_adc, "46701234567");
    set(&op->field_oadc, "46709876543");
    set(&op->field_scts, "141226120000");
    op->field_dst = 0;
    set(&op->field_rsn, "000");
    set(&op->field_dscts, "141226120100");
    op->field_mt = 3;
    std::string text = "Message for 46709876543, with identification 141226120000 has been delivered on 2014-12-26 at 12:01:00.";
    vbuf_appendhex2(&op->field_msg, text.data(), static_cast<int>(text.size()));
}

using Fill = void (*)(ucp_op_t*);

std::string wire(Fill fill)
{
    Record rec;
    fill(&rec.op);
    vbuf_t out;
    vbuf_init0(&out);
    ucp_op_encode(&rec.op, &out, rec.op.header.o_r == 'R' ? 1 : 0);
    // Copied by length before the buffer is released, so the frame outlives out.
    std::string frame(out.ptr, out.len);
    vbuf_freeptr(&out);
    return frame;
}

void decode(benchmark::State& state, Fill fill)
{
    std::string frame = wire(fill);
    // The first octet is the STX of the framing, which is not part of the header; len then runs
    // from the end of the header through the last octet of the frame.
    const char* header = frame.data() + 1;
    const char* rest = header + UCP_HEADER_SIZE;
    int len = static_cast<int>(frame.size()) - 1 - UCP_HEADER_SIZE;
    for (auto _ : state) {
        Record rec;
        if (ucp_parse_header(nullptr, header, &rec.op) != 0 || ucp_parse_data(nullptr, &rec.op, rest, len) != 0)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(rec.op.field_msg.ptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}

void encode(benchmark::State& state, Fill fill)
{
    Record rec;
    fill(&rec.op);
    char storage[4096];
    vbuf_t out;
    vbuf_initbuf(&out, storage, sizeof storage);
    int response = rec.op.header.o_r == 'R' ? 1 : 0;
    for (auto _ : state) {
        // Empties the buffer for each pass. Without it frames would pile up behind each other, and
        // out.len, read after the loop as the size of one frame, would be wrong.
        vbuf_init(&out);
        ucp_op_encode(&rec.op, &out, response);
        benchmark::DoNotOptimize(out.ptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.len);
    vbuf_freeptr(&out);
}

BENCHMARK_CAPTURE(decode, submit_160, submit160);
BENCHMARK_CAPTURE(decode, ack_51, ack51);
BENCHMARK_CAPTURE(decode, notification_53, notification53);
BENCHMARK_CAPTURE(encode, submit_160, submit160);
BENCHMARK_CAPTURE(encode, ack_51, ack51);
BENCHMARK_CAPTURE(encode, notification_53, notification53);

} // namespace
