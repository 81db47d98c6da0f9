/* The SMPP codec, the gateway's hottest path: decoding (a received body
 * parsed in place into a record over a 4096-octet stack buffer, as the
 * reader thread does) and encoding (a filled record written as a whole PDU
 * into a pending PDU's buffer) of the PDUs that carry most traffic. */
#include <benchmark/benchmark.h>

#include <string>

#include "smsc/smpp/smpp.h"

namespace {

// Times decoding and encoding of five kinds of PDU. A fill function sets the command id and fields
// of a fresh Record; encode() writes that one record over and over, while decode() parses the
// octets that wire() got by encoding it once, so its input is what this encoder produces. Record
// ties op to the buffer it works over, and as op is initialised with buf's address, a Record must
// not be copied.
struct Record {
    char buf[4096];
    smpp_op_t op;
    Record() { smpp_op_init(&op, buf, sizeof buf); }
    ~Record() { smpp_op_clear(&op); }
};

// Takes the length from the string, so text with zero octets inside goes in whole.
void set(vbuf_t* b, const std::string& text)
{
    vbuf_init(b);
    vbuf_append2(b, text.data(), static_cast<int>(text.size()));
}

// Type of number 1 is international and numbering plan 1 is E.164, so the digits carry no plus
// sign.
void addresses(smpp_op_t* op)
{
    op->sourceaddrton = 1;
    op->sourceaddrnpi = 1;
    set(&op->sourceaddr, "46701234567");
    op->destaddrton = 1;
    op->destaddrnpi = 1;
    set(&op->destaddr, "46709876543");
}

void bind(smpp_op_t* op)
{
    op->header.command_id = SMPP_BIND_TRANSCEIVER;
    set(&op->system_id, "esme-account");
    set(&op->password, "secret");
    set(&op->system_type, "VMA");
    // SMPP 3.4 as the protocol writes it, in hexadecimal; the encode and parse calls take the same
    // version as decimal 34.
    op->interface_version = 0x34;
    op->addr_ton = 1;
    op->addr_npi = 1;
}

// 160 characters is the most a single short message holds in the default 7-bit alphabet, here sent
// one per octet.
void submit160(smpp_op_t* op)
{
    op->header.command_id = SMPP_SUBMIT_SM;
    addresses(op);
    op->registered_delivery = 1;
    op->data_coding = 0;
    set(&op->shortmessage, std::string(160, 'm'));
}

void submit_udh_tlvs(smpp_op_t* op)
{
    op->header.command_id = SMPP_SUBMIT_SM;
    addresses(op);
    // Says that the message begins with a user data header. Header and text make 6 + 134 = 140
    // octets, a full short message; the 6 is given because the header has a zero octet, where a C
    // string would end.
    op->esm_class = 0x40;
    op->registered_delivery = 1;
    op->data_coding = 8;
    set(&op->validity_period, "000001000000000R");
    set(&op->shortmessage, std::string("\x05\x00\x03\x2a\x02\x01", 6) + std::string(134, 'u'));
    op->user_message_reference = 77;
    op->sar_msg_ref_num = 0x2A;
    op->sar_total_segments = 2;
    op->sar_segment_seqnum = 1;
    // A parameter without a field of its own in the record goes into the option list oh.
    xlp_option_add2(&op->oh, 0x1400, "tag", 3);
}

void receipt(smpp_op_t* op)
{
    op->header.command_id = SMPP_DELIVER_SM;
    addresses(op);
    // Marks the deliver_sm as a delivery receipt.
    op->esm_class = 0x04;
    set(&op->shortmessage,
        "id:0A1B2C3D sub:001 dlvrd:001 submit date:2601011200 done date:2601011201 stat:DELIVRD err:000 text:Hello");
    set(&op->receipted_message_id, "0A1B2C3D");
    // State 2 is DELIVERED, in agreement with stat:DELIVRD in the text.
    op->message_state2 = 2;
    set(&op->network_error_code, std::string("\x03\x00\x00", 3));
}

// The text travels in message_payload because short_message takes at most 254 octets.
void payload1000(smpp_op_t* op)
{
    op->header.command_id = SMPP_SUBMIT_SM;
    addresses(op);
    op->registered_delivery = 1;
    set(&op->message_payload, std::string(1000, 'p'));
}

using Fill = void (*)(smpp_op_t*);

/* The whole PDU of a filled record. */
std::string wire(Fill fill)
{
    Record rec;
    fill(&rec.op);
    vbuf_t out;
    vbuf_init0(&out);
    smpp_op_encode(&rec.op, &out, 34);
    // Copied by length, as a PDU contains zero octets.
    std::string octets(out.ptr, out.len);
    vbuf_freeptr(&out);
    return octets;
}

void decode(benchmark::State& state, Fill fill)
{
    std::string octets = wire(fill);
    const char* body = octets.data() + SMPP_HEADER_SIZE;
    int len = static_cast<int>(octets.size()) - SMPP_HEADER_SIZE;
    for (auto _ : state) {
        Record rec;
        smpp_parse_header(octets.data(), &rec.op.header);
        // Parsing works in place, so each pass needs a new Record and a new copy of the body; both
        // are part of the time measured.
        vbuf_append2(&rec.op.data, body, len);
        if (smpp_parse_data("bench", 34, &rec.op) != 0)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(rec.op.shortmessage.ptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(octets.size()));
}

void encode(benchmark::State& state, Fill fill)
{
    Record rec;
    fill(&rec.op);
    char storage[4096];
    vbuf_t out;
    vbuf_initbuf(&out, storage, sizeof storage);
    for (auto _ : state) {
        // Empties out, so that each pass writes one PDU instead of adding to the last.
        vbuf_init(&out);
        if (smpp_op_encode(&rec.op, &out, 34) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.ptr);
    }
    // Each pass encodes the same record, so the length left by the last one holds for all.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.len);
    vbuf_freeptr(&out);
}

BENCHMARK_CAPTURE(decode, bind, bind);
BENCHMARK_CAPTURE(decode, submit_160, submit160);
BENCHMARK_CAPTURE(decode, submit_udh_tlvs, submit_udh_tlvs);
BENCHMARK_CAPTURE(decode, receipt, receipt);
BENCHMARK_CAPTURE(decode, payload_1000, payload1000);
BENCHMARK_CAPTURE(encode, bind, bind);
BENCHMARK_CAPTURE(encode, submit_160, submit160);
BENCHMARK_CAPTURE(encode, submit_udh_tlvs, submit_udh_tlvs);
BENCHMARK_CAPTURE(encode, receipt, receipt);
BENCHMARK_CAPTURE(encode, payload_1000, payload1000);

} // namespace
