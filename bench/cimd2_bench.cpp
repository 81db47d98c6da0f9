/* The CIMD2 codec on the frames that carry most traffic: decoding (a
 * received frame's header and body parsed into a record over a 4096-byte
 * stack buffer, as the reader thread does) and encoding (a filled record
 * written as a whole frame into a pending frame's buffer) of a
 * SUBMIT_MESSAGE with 160 characters, its response and a
 * DELIVER_STATUS_REPORT. */
#include <benchmark/benchmark.h>

#include <string>

#include "base/vbuf.h"
#include "smsc/cimd2/cimd2.h"

namespace {

// The record is set up over buf, so both live in one object; the destructor clears op while buf
// still exists.
struct Record {
    char buf[CIMD2_READ_SIZE];
    cimd2_op_t op;
    Record() { cimd2_op_init(&op, buf, sizeof buf); }
    ~Record() { cimd2_op_clear(&op); }
};

// Empties b first, so what the field held before is not kept. The length is passed along, so the
// text needs no terminating zero.
void set(vbuf_t* b, const std::string& text)
{
    vbuf_init(b);
    vbuf_append2(b, text.data(), static_cast<int>(text.size()));
}

void submit160(cimd2_op_t* op)
{
    op->header = {1, CIMD2_OP_SUBMIT_MESSAGE};
    set(&op->field_destaddr, "46709876543");
    set(&op->field_origaddr, "46701234567");
    set(&op->field_userdata, std::string(160, 'm'));
    op->field_vprel = 167;
    op->field_status_report_req = 62;
}

void submit_resp(cimd2_op_t* op)
{
    op->header = {1, CIMD2_OP_SUBMIT_MESSAGE_RESP};
    set(&op->field_destaddr, "46709876543");
    set(&op->field_scts, "261214120000");
}

void status_report(cimd2_op_t* op)
{
    op->header = {2, CIMD2_OP_DELIVER_STATUS_REPORT};
    set(&op->field_destaddr, "46709876543");
    set(&op->field_origaddr, "46701234567");
    set(&op->field_scts, "261214120000");
    op->field_statuscode = 4;
    op->field_statuserrorcode = 0;
    set(&op->field_dischargetime, "261214120100");
}

using Fill = void (*)(cimd2_op_t*);

// Encodes one record and returns the frame as a string. The bytes are copied out by pointer and
// length before vbuf_freeptr releases them.
std::string wire(Fill fill)
{
    Record rec;
    fill(&rec.op);
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(&rec.op, &out, SUBPROTOCOL_DEFAULT);
    std::string frame(out.ptr, out.len);
    vbuf_freeptr(&out);
    return frame;
}

void decode(benchmark::State& state, Fill fill)
{
    std::string frame = wire(fill);
    // A CIMD2 frame is STX, a 7-byte header (two-digit operation, colon, three-digit packet
    // number, tab), the body and ETX. A 60-byte frame thus leaves 60 - 1 - 7 - 1 = 51 bytes of
    // body.
    const char* header = frame.data() + 1;
    const char* body = header + 7;
    int len = static_cast<int>(frame.size()) - 1 - 7 - 1;
    for (auto _ : state) {
        // A new record for every frame, so no field survives from the frame before; setting it up
        // and clearing it are part of the measured time.
        Record rec;
        // The body is parsed only when the header was accepted.
        if (cimd2_parse_header(nullptr, header, 7, SUBPROTOCOL_DEFAULT, &rec.op) != 0 ||
            cimd2_parse_data(nullptr, body, len, SUBPROTOCOL_DEFAULT, &rec.op) != 0)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(rec.op.field_userdata.ptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}

void encode(benchmark::State& state, Fill fill)
{
    Record rec;
    fill(&rec.op);
    char storage[CIMD2_READ_SIZE];
    vbuf_t out;
    vbuf_initbuf(&out, storage, sizeof storage);
    for (auto _ : state) {
        // Empties the buffer so that each frame starts at its beginning; without this the frames
        // would pile up behind each other. It also leaves out.len at the length of one frame,
        // which the byte count after the loop relies on.
        vbuf_init(&out);
        cimd2_encode_pdu(&rec.op, &out, SUBPROTOCOL_DEFAULT);
        benchmark::DoNotOptimize(out.ptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.len);
    vbuf_freeptr(&out);
}

BENCHMARK_CAPTURE(decode, submit_160, submit160);
BENCHMARK_CAPTURE(decode, submit_resp, submit_resp);
BENCHMARK_CAPTURE(decode, status_report, status_report);
BENCHMARK_CAPTURE(encode, submit_160, submit160);
BENCHMARK_CAPTURE(encode, submit_resp, submit_resp);
BENCHMARK_CAPTURE(encode, status_report, status_report);

} // namespace
