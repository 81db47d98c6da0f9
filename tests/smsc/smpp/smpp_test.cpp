// The SMPP codec: octet vectors per command both ways, the parse edge
// cases and their answers, reading from a connection, names, the
// interface-version digits and the PDU log.
#include "smsc/smpp/smpp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "smsc/smpp/smpptest.h"
#include "support/logsink.h"

using smpptest::Buf;
using smpptest::Octets;
using smpptest::Op;
using smpptest::set;
using smpptest::str;
using zektest::hex;
using smpptest::pdu;

namespace {


// Leaves datalen alone: the encoders work it out from the body, and tests that skip encoding set
// it by hand. The default trn 7 matches the 7 in the expected PDUs of the codec table.
void header(smpp_op_t* op, uint32_t command_id, int status = 0, int trn = 7)
{
    op->header.command_id = command_id;
    op->header.command_status = status;
    op->header.trn = trn;
}

// Loads a whole PDU into a record: header decoded, body into data.
void load(smpp_op_t* op, const std::string& octets)
{
    // The first 16 octets are the header and the rest is the body. smpp_parse_data needs both in
    // place, because it picks the layout by command_id. A header-only PDU gives an empty body, but
    // fewer than 16 octets would make substr throw.
    smpp_parse_header(octets.data(), &op->header);
    set(&op->data, octets.substr(16));
}

/* ---- Octet vectors per command, written and read back ---- */

struct CodecCase {
    // Also becomes the test's name, so labels within a table must stay distinct.
    const char* label;
    // Decimal form of the interface version, 33 or 34, handed to both encoder and parser. It
    // decides whether TLVs are written or read.
    int version;
    std::function<void(smpp_op_t*)> fill;
    // The whole PDU, header included. It is the expected output of fill and also the input of the
    // read-back test, so it has to be the form the encoder itself would produce.
    std::string wire;
    // May be nullptr. The octets are then still compared after parsing and encoding again.
    std::function<void(const smpp_op_t*)> check; // on the parsed record
};

// Shared by the 3.4 and the 3.3 submit_sm cases: the record is the same, so the TLVs at the end of
// the PDU can differ only through the version argument.
void fill_submit_with_tlvs(smpp_op_t* op, uint32_t command_id)
{
    header(op, command_id);
    op->sourceaddrton = XLP_ADDRTON_INTERNATIONAL;
    op->sourceaddrnpi = XLP_ADDRNPI_ISDN;
    set(&op->sourceaddr, "4670");
    op->destaddrton = XLP_ADDRTON_INTERNATIONAL;
    op->destaddrnpi = XLP_ADDRNPI_ISDN;
    set(&op->destaddr, "4681");
    op->esm_class = 0x40;
    set(&op->validity_period, "000001000000000R");
    op->registered_delivery = 1;
    op->data_coding = 8;
    set(&op->shortmessage, "hi");
    // These four members are TLVs on the wire and come out in the encoder's fixed order: 0x0204,
    // 0x020C, 0x020E, 0x020F.
    op->user_message_reference = 5;
    op->sar_msg_ref_num = 0x1234;
    op->sar_total_segments = 2;
    op->sar_segment_seqnum = 1;
    // An entry of the option set, not a member of the record. It is expected after the TLVs that
    // come from members.
    xlp_option_add2(&op->oh, 0x1400, "ab", 2);
}

Octets submit_fields(const std::string& validity)
{
    return Octets()
        .cstr("")
        .u8(1)
        .u8(1)
        .cstr("4670")
        .u8(1)
        .u8(1)
        .cstr("4681")
        .u8(0x40)
        .u8(0)
        .u8(0)
        .cstr("")
        .cstr(validity)
        .u8(1)
        .u8(0)
        .u8(8)
        .u8(0)
        .u8(2)
        .raw("hi");
}

// One row drives three tests: record to octets, octets to record and back, and the per-command
// encoder. Where the encoder drops or blanks a member, fill sets it on purpose and wire shows it
// gone, so wire still survives the round trip.
const CodecCase kCodecCases[] = {
    {"bind_transmitter", 34,
     [](smpp_op_t* op) {
         header(op, SMPP_BIND_TRANSMITTER);
         set(&op->system_id, "esme");
         set(&op->password, "secret");
         set(&op->system_type, "VMA");
         // The wire form of version 34, one decimal digit in each half of the octet.
         op->interface_version = 0x34;
         op->addr_ton = XLP_ADDRTON_INTERNATIONAL;
         op->addr_npi = XLP_ADDRNPI_ISDN;
     },
     pdu(SMPP_BIND_TRANSMITTER, 0, 7, Octets().cstr("esme").cstr("secret").cstr("VMA").u8(0x34).u8(1).u8(1).cstr("")),
     [](const smpp_op_t* op) {
         EXPECT_EQ(str(&op->system_id), "esme");
         EXPECT_EQ(str(&op->password), "secret");
         EXPECT_EQ(str(&op->system_type), "VMA");
         EXPECT_EQ(op->interface_version, 0x34);
         EXPECT_EQ(op->addr_ton, XLP_ADDRTON_INTERNATIONAL);
         EXPECT_EQ(op->addr_npi, XLP_ADDRNPI_ISDN);
     }},
    {"bind_transceiver_resp to a 3.4 client carries sc_interface_version", 34,
     [](smpp_op_t* op) {
         header(op, SMPP_BIND_TRANSCEIVER_RESP);
         set(&op->system_id, "SMSC");
         op->sc_interface_version = 0x34;
     },
     pdu(SMPP_BIND_TRANSCEIVER_RESP, 0, 7, Octets().cstr("SMSC").tlv8(0x0210, 0x34)),
     [](const smpp_op_t* op) { EXPECT_EQ(op->sc_interface_version, 0x34); }},
    {"bind_receiver_resp to a 3.3 client has no TLV", 33,
     [](smpp_op_t* op) {
         header(op, SMPP_BIND_RECEIVER_RESP);
         set(&op->system_id, "SMSC");
         // Set although the expected body holds only the system_id: the version argument 33 has to
         // suppress the TLV, not a missing value.
         op->sc_interface_version = 0x33;
     },
     pdu(SMPP_BIND_RECEIVER_RESP, 0, 7, Octets().cstr("SMSC")), nullptr},
    {"failed bind response has an empty body even with system_id", 34,
     [](smpp_op_t* op) {
         // The non-zero status alone empties the body. The system_id and sc_interface_version set
         // below must not reach the wire, which leaves a PDU of 16 octets.
         header(op, SMPP_BIND_TRANSMITTER_RESP, 14);
         set(&op->system_id, "SMSC");
         op->sc_interface_version = 0x34;
     },
     pdu(SMPP_BIND_TRANSMITTER_RESP, 14, 7), nullptr},
    {"submit_sm 3.4 with TLVs in emission order", 34, [](smpp_op_t* op) { fill_submit_with_tlvs(op, SMPP_SUBMIT_SM); },
     pdu(SMPP_SUBMIT_SM, 0, 7,
         submit_fields("000001000000000R")
             .tlv16(0x0204, 5)
             .tlv16(0x020C, 0x1234)
             .tlv8(0x020E, 2)
             .tlv8(0x020F, 1)
             .tlv(0x1400, "ab")),
     [](const smpp_op_t* op) {
         EXPECT_EQ(str(&op->shortmessage), "hi");
         // The fill function doesn't set sm_length, so this 2 can only come from the length octet
         // in front of "hi".
         EXPECT_EQ(op->sm_length, 2);
         EXPECT_EQ(op->esm_class, 0x40);
         EXPECT_EQ(op->sar_msg_ref_num, 0x1234);
         EXPECT_EQ(op->sar_total_segments, 2);
         EXPECT_EQ(op->sar_segment_seqnum, 1);
         EXPECT_EQ(op->user_message_reference, 5);
         EXPECT_STREQ(xlp_oh_get(&op->oh, 0x1400), "ab");
     }},
    {"submit_sm 3.3 writes no TLVs", 33, [](smpp_op_t* op) { fill_submit_with_tlvs(op, SMPP_SUBMIT_SM); },
     pdu(SMPP_SUBMIT_SM, 0, 7, submit_fields("000001000000000R")), nullptr},
    {"deliver_sm blanks schedule, validity and replace", 34,
     [](smpp_op_t* op) {
         // Schedule, validity and replace are given values here, yet the wire has two empty
         // strings and a 0 in their places. Without those values the case could not tell blanking
         // from absence.
         header(op, SMPP_DELIVER_SM);
         set(&op->schedule_delivery_time, "000001000000000R");
         set(&op->validity_period, "000002000000000R");
         op->replace_if_present = 1;
         op->esm_class = 0x04;
         set(&op->receipted_message_id, "abc");
         // Set after receipted_message_id but written before it: TLV order belongs to the encoder,
         // not to the order of assignment.
         op->message_state2 = 2;
         set(&op->shortmessage, "id:abc");
     },
     pdu(SMPP_DELIVER_SM, 0, 7,
         Octets()
             .cstr("")
             .u8(0)
             .u8(0)
             .cstr("")
             .u8(0)
             .u8(0)
             .cstr("")
             .u8(4)
             .u8(0)
             .u8(0)
             .cstr("")
             .cstr("")
             .u8(0)
             .u8(0)
             .u8(0)
             .u8(0)
             .u8(6)
             .raw("id:abc")
             .tlv8(0x0427, 2)
             .tlv(0x001E, "abc")),
     [](const smpp_op_t* op) {
         EXPECT_EQ(str(&op->receipted_message_id), "abc");
         EXPECT_EQ(op->message_state2, 2);
         EXPECT_EQ(str(&op->shortmessage), "id:abc");
     }},
    {"data_sm with payload, network type and time to live", 34,
     [](smpp_op_t* op) {
         // A data_sm has no short_message field, so its text travels only as TLV 0x0424. That TLV
         // comes first, ahead of the network type (one octet) and the time to live (four octets).
         header(op, SMPP_DATA_SM);
         set(&op->sourceaddr, "a");
         set(&op->destaddr, "b");
         op->registered_delivery = 1;
         set(&op->message_payload, "hello");
         op->source_network_type = 1;
         op->qos_time_to_live = 60;
     },
     pdu(SMPP_DATA_SM, 0, 7,
         Octets()
             .cstr("")
             .u8(0)
             .u8(0)
             .cstr("a")
             .u8(0)
             .u8(0)
             .cstr("b")
             .u8(0)
             .u8(1)
             .u8(0)
             .tlv(0x0424, "hello")
             .tlv8(0x000E, 1)
             .tlv32(0x0017, 60)),
     [](const smpp_op_t* op) {
         EXPECT_EQ(str(&op->message_payload), "hello");
         EXPECT_EQ(op->qos_time_to_live, 60);
     }},
    {"submit_sm_resp", 34,
     [](smpp_op_t* op) {
         header(op, SMPP_SUBMIT_SM_RESP);
         set(&op->messageid, "ABC123");
     },
     pdu(SMPP_SUBMIT_SM_RESP, 0, 7, Octets().cstr("ABC123")),
     [](const smpp_op_t* op) { EXPECT_EQ(str(&op->messageid), "ABC123"); }},
    {"failed submit_sm_resp has an empty body", 34,
     [](smpp_op_t* op) {
         header(op, SMPP_SUBMIT_SM_RESP, 0x45);
         set(&op->messageid, "ABC123");
     },
     pdu(SMPP_SUBMIT_SM_RESP, 0x45, 7), nullptr},
    {"deliver_sm_resp message_id is always empty", 34,
     [](smpp_op_t* op) {
         // The id is set so that the case proves the encoder discards it: the body is a single
         // 0x00, unlike the submit_sm_resp above, which carries its id. The body isn't empty
         // either, as it would be after a failure.
         header(op, SMPP_DELIVER_SM_RESP);
         set(&op->messageid, "ABC123");
     },
     pdu(SMPP_DELIVER_SM_RESP, 0, 7, Octets().cstr("")), nullptr},
    {"data_sm_resp", 34,
     [](smpp_op_t* op) {
         header(op, SMPP_DATA_SM_RESP);
         set(&op->messageid, "id1");
     },
     pdu(SMPP_DATA_SM_RESP, 0, 7, Octets().cstr("id1")), nullptr},
    {"query_sm", 34,
     [](smpp_op_t* op) {
         header(op, SMPP_QUERY_SM);
         set(&op->messageid, "77");
         op->sourceaddrton = XLP_ADDRTON_INTERNATIONAL;
         op->sourceaddrnpi = XLP_ADDRNPI_ISDN;
         set(&op->sourceaddr, "4670");
     },
     pdu(SMPP_QUERY_SM, 0, 7, Octets().cstr("77").u8(1).u8(1).cstr("4670")), nullptr},
    {"query_sm_resp", 34,
     [](smpp_op_t* op) {
         header(op, SMPP_QUERY_SM_RESP);
         set(&op->messageid, "77");
         // The final date before these two octets is left unset and goes out as a lone 0x00, so
         // the body is "77", 0x00, 0x00, 2, 9.
         op->message_state = 2;
         op->error_code = 9;
     },
     pdu(SMPP_QUERY_SM_RESP, 0, 7, Octets().cstr("77").cstr("").u8(2).u8(9)),
     [](const smpp_op_t* op) {
         EXPECT_EQ(op->message_state, 2);
         EXPECT_EQ(op->error_code, 9);
     }},
    {"cancel_sm", 34,
     [](smpp_op_t* op) {
         header(op, SMPP_CANCEL_SM);
         set(&op->messageid, "77");
         set(&op->sourceaddr, "a");
         // Expected as 2 on the wire, while the numbering plan beside it was not set and goes out
         // as 0.
         op->destaddrton = XLP_ADDRTON_NATIONAL;
         set(&op->destaddr, "b");
     },
     pdu(SMPP_CANCEL_SM, 0, 7, Octets().cstr("").cstr("77").u8(0).u8(0).cstr("a").u8(2).u8(0).cstr("b")), nullptr},
    {"replace_sm", 34,
     [](smpp_op_t* op) {
         header(op, SMPP_REPLACE_SM);
         set(&op->messageid, "77");
         set(&op->sourceaddr, "a");
         // The schedule and validity strings stay empty. The body then ends with delivery flag 1,
         // default message id 0, length 3 and the text.
         op->registered_delivery = 1;
         set(&op->shortmessage, "new");
     },
     pdu(SMPP_REPLACE_SM, 0, 7,
         Octets().cstr("77").u8(0).u8(0).cstr("a").cstr("").cstr("").u8(1).u8(0).u8(3).raw("new")),
     [](const smpp_op_t* op) { EXPECT_EQ(str(&op->shortmessage), "new"); }},
    {"enquire_link", 34, [](smpp_op_t* op) { header(op, SMPP_ENQUIRE_LINK); }, pdu(SMPP_ENQUIRE_LINK, 0, 7), nullptr},
    {"unbind_resp", 34, [](smpp_op_t* op) { header(op, SMPP_UNBIND_RESP); }, pdu(SMPP_UNBIND_RESP, 0, 7), nullptr},
    {"absent one-octet fields go out as 0", 34, [](smpp_op_t* op) { header(op, SMPP_SUBMIT_SM); },
     pdu(SMPP_SUBMIT_SM, 0, 7, std::string(17, '\0')),
     [](const smpp_op_t* op) { EXPECT_EQ(op->sm_length, 0); }},
    {"a text member's embedded 0x00 cannot add a field", 34,
     [](smpp_op_t* op) {
         // The six octets are 7 7 00 01 01 x. Copied whole, a peer would read id "77", type 1,
         // plan 1 and source address "x". The encoder has to stop at the first 0x00 and write the
         // real, unset address fields after it.
         header(op, SMPP_QUERY_SM);
         set(&op->messageid, std::string("77\0\1\1x", 6));
     },
     pdu(SMPP_QUERY_SM, 0, 7, Octets().cstr("77").u8(0).u8(0).cstr("")), nullptr},
};

// googletest finds this overload by argument type and prints the label on failure instead of the
// raw bytes of the struct.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.label; }

class Codec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(Codec, WritesTheOctets)
{
    const CodecCase& c = GetParam();
    Op rec;
    c.fill(&rec.op);
    Buf out;
    // Octets already in the buffer must survive, and the length written into the PDU must not
    // count them.
    vbuf_append(&out.v, "pre");
    ASSERT_EQ(smpp_op_encode(&rec.op, &out.v, c.version), 0);
    EXPECT_EQ(hex(out.str()), hex("pre" + c.wire));
    // Encoding also stores the body length in the record's header: the whole PDU less the 16
    // header octets.
    EXPECT_EQ(rec.op.header.datalen, static_cast<int>(c.wire.size()) - 16);
}

// Parses the expected octets and encodes the result again. A field read into the wrong member or
// dropped shows up as a difference in the second set of octets, even for rows without a check.
TEST_P(Codec, ReadsTheOctetsBackToTheSamePdu)
{
    const CodecCase& c = GetParam();
    Op rec;
    load(&rec.op, c.wire);
    ASSERT_EQ(smpp_parse_data("test", c.version, &rec.op), 0);
    if (c.check)
        c.check(&rec.op);
    Buf again;
    // Has to use the version the PDU was parsed with, since a different one could add or drop
    // TLVs.
    ASSERT_EQ(smpp_op_encode(&rec.op, &again.v, c.version), 0);
    EXPECT_EQ(hex(again.str()), hex(c.wire));
}

// The other way to build a PDU: an encoder for one command leaves its body in op.data, and
// smpp_build_record then joins header and body. The result must match what smpp_op_encode gives in
// one step.
TEST_P(Codec, PerCommandEncoderFillsTheBody)
{
    const CodecCase& c = GetParam();
    Op rec;
    c.fill(&rec.op);
    Buf whole;
    ASSERT_EQ(smpp_op_encode(&rec.op, &whole.v, c.version), 0);
    switch (rec.op.header.command_id) {
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
        ASSERT_EQ(smpp_op_encode_submit_and_deliver(&rec.op, c.version), 0);
        break;
    case SMPP_BIND_TRANSMITTER: ASSERT_EQ(smpp_op_encode_bind(&rec.op), 0); break;
    case SMPP_BIND_RECEIVER_RESP:
    case SMPP_BIND_TRANSMITTER_RESP:
    case SMPP_BIND_TRANSCEIVER_RESP: ASSERT_EQ(smpp_op_encode_bind_resp(&rec.op), 0); break;
    case SMPP_DATA_SM: ASSERT_EQ(smpp_op_encode_data(&rec.op), 0); break;
    case SMPP_SUBMIT_SM_RESP:
    case SMPP_DELIVER_SM_RESP:
    case SMPP_DATA_SM_RESP: ASSERT_EQ(smpp_op_encode_submit_and_data_response(&rec.op), 0); break;
    case SMPP_QUERY_SM: ASSERT_EQ(smpp_op_encode_query(&rec.op), 0); break;
    case SMPP_QUERY_SM_RESP: ASSERT_EQ(smpp_op_encode_query_response(&rec.op), 0); break;
    case SMPP_CANCEL_SM: ASSERT_EQ(smpp_op_encode_cancel(&rec.op), 0); break;
    case SMPP_REPLACE_SM: ASSERT_EQ(smpp_op_encode_replace(&rec.op), 0); break;
    // Reached by the header-only rows, enquire_link and unbind_resp. A new row whose command has
    // its own encoder needs a case above, or that encoder goes untested here.
    default: break;
    }
    Buf built;
    smpp_build_record(&built.v, &rec.op.header, &rec.op.data);
    EXPECT_EQ(hex(built.str()), hex(c.wire));
}

// Labels contain spaces and dots, which googletest refuses in test names, so they go through
// test_name. Two labels that end up equal would stop the test program at start.
INSTANTIATE_TEST_SUITE_P(PerCommand, Codec, ::testing::ValuesIn(kCodecCases),
                         [](const auto& info) { return zektest::test_name(info.param.label); });

/* ---- Bodies that do not parse, and TLV oddities that pass ---- */

struct ParseCase {
    const char* label;
    uint32_t command_id;
    int version;
    // The body alone, without the 16 header octets.
    std::string body;
    // 0 when the body is accepted, otherwise the SMPP status that describes the fault.
    int result;
    std::function<void(const smpp_op_t*)> check;
};

// A submit_sm body up to, but not including, sm_length, so a row goes on with the length octet,
// the text and then TLVs. It must stay above kParseCases, because objects of one source file are
// initialised in the order they are defined.
const std::string kSubmitHead = Octets().cstr("").u8(1).u8(1).cstr("4670").u8(1).u8(1).cstr("4681").u8(0).u8(0).u8(0)
                                    .cstr("").cstr("").u8(0).u8(0).u8(0).u8(0);

// Two kinds of failure are kept apart: mandatory fields that run past the body give INVCMDLEN,
// TLVs that do so give INVOPTPARSTREAM. For example, sm_length 5 followed by three octets is the
// first kind, and a payload TLV announcing 200 octets with 9 present is the second. Fewer than
// four octets left over cannot hold a TLV's tag and length and are ignored.
const ParseCase kParseCases[] = {
    {"C-octet string without its 0x00 fails the PDU", SMPP_QUERY_SM, 34, "77", SMPP_STATUS_INVCMDLEN, nullptr},
    {"sm_length past the body fails the PDU", SMPP_SUBMIT_SM, 34, kSubmitHead + Octets().u8(5).raw("abc").s,
     SMPP_STATUS_INVCMDLEN, nullptr},
    {"one-octet field past the body fails the PDU", SMPP_QUERY_SM, 34, Octets().cstr("77").u8(1), SMPP_STATUS_INVCMDLEN,
     nullptr},
    {"bind stopping after system_type is read as 3.3 and refused", SMPP_BIND_TRANSCEIVER, 34,
     Octets().cstr("esme").cstr("pw").cstr(""), SMPP_STATUS_INVCMDLEN,
     [](const smpp_op_t* op) { EXPECT_EQ(op->interface_version, 0x33); }},
    {"bind with an empty body is refused", SMPP_BIND_TRANSMITTER, 34, "", SMPP_STATUS_INVCMDLEN, nullptr},
    {"response with an empty body passes", SMPP_SUBMIT_SM_RESP, 34, "", 0, nullptr},
    {"a body of a command without table is skipped", SMPP_ENQUIRE_LINK, 34, "junk", 0, nullptr},
    {"TLV octets on a 3.3 session are ignored", SMPP_SUBMIT_SM, 33,
     kSubmitHead + Octets().u8(2).raw("hi").tlv(0x0424, "payload").s, 0,
     [](const smpp_op_t* op) {
         // The payload TLV is well formed, so it is the version 33 alone that keeps it out of the
         // record.
         EXPECT_EQ(vbuf_length(&op->message_payload), 0);
         EXPECT_EQ(str(&op->shortmessage), "hi");
     }},
    {"a cut message_payload is refused, not taken as shorter", SMPP_SUBMIT_SM, 34,
     kSubmitHead + Octets().u8(0).u16(0x0424).u16(200).raw("only part").s, SMPP_STATUS_INVOPTPARSTREAM, nullptr},
    {"a TLV length past the body fails on a data_sm", SMPP_DATA_SM, 34,
     Octets().cstr("").u8(0).u8(0).cstr("a").u8(0).u8(0).cstr("b").u8(0).u8(0).u8(0).u16(0x1400).u16(1), 
     SMPP_STATUS_INVOPTPARSTREAM, nullptr},
    {"a one-octet TLV of length 0 ends the TLVs but the PDU passes", SMPP_SUBMIT_SM, 34,
     kSubmitHead + Octets().u8(0).tlv(0x020E, "").tlv16(0x020C, 9).s, 0,
     [](const smpp_op_t* op) {
         // The value is missing, so the member keeps its absent mark. The sound TLV behind it is
         // not read either, which is why the reference number is -1 and not 9.
         EXPECT_EQ(op->sar_total_segments, -1);
         EXPECT_EQ(op->sar_msg_ref_num, -1);
     }},
    {"a longer fixed-width TLV is read from its first octets and skipped whole", SMPP_SUBMIT_SM, 34,
     kSubmitHead + Octets().u8(0).tlv(0x020E, "\x03\x07\x07").tlv16(0x020C, 9).s, 0,
     [](const smpp_op_t* op) {
         // The value is 03 07 07 and only its first octet counts. The reader still moves on by the
         // declared length of 3. Moving by one octet would start the next TLV inside the value and
         // lose the 9.
         EXPECT_EQ(op->sar_total_segments, 3);
         EXPECT_EQ(op->sar_msg_ref_num, 9);
     }},
    {"trailing octets too few for a TLV pass", SMPP_SUBMIT_SM, 34, kSubmitHead + Octets().u8(0).u8(1).u8(2).u8(3).s, 0,
     nullptr},
    {"receipted_message_id loses its trailing 0x00 octets", SMPP_DELIVER_SM, 34,
     kSubmitHead + Octets().u8(0).tlv(0x001E, std::string("12AB\0\0", 6)).s, 0,
     [](const smpp_op_t* op) { EXPECT_EQ(str(&op->receipted_message_id), "12AB"); }},
    {"message_payload wins over short_message", SMPP_SUBMIT_SM, 34,
     kSubmitHead + Octets().u8(5).raw("short").tlv(0x0424, "the payload").s, 0,
     [](const smpp_op_t* op) {
         // smpp_op_message returns a pointer and a length, so the text is compared by length and
         // doesn't depend on a terminator.
         int len = 0;
         const char* text = smpp_op_message(op, &len);
         EXPECT_EQ(std::string(text, len), "the payload");
     }},
    {"unknown and one-octet option TLVs land in the option set", SMPP_SUBMIT_SM, 34,
     kSubmitHead + Octets().u8(0).tlv(0x1500, "xy").tlv8(0x0501, 17).tlv8(0x0019, 1).s, 0,
     [](const smpp_op_t* op) {
         // The unknown tag keeps its value as text, while the two known one-octet tags are stored
         // as integers. The -1 passed as default would show a missing entry.
         EXPECT_STREQ(xlp_oh_get(&op->oh, 0x1500), "xy");
         EXPECT_EQ(xlp_oh_getint(&op->oh, 0x0501, -1), 17);
         EXPECT_EQ(xlp_oh_getint(&op->oh, 0x0019, -1), 1);
     }},
    {"deliver_sm drops schedule, validity and default message id", SMPP_DELIVER_SM, 34,
     Octets().cstr("").u8(0).u8(0).cstr("a").u8(0).u8(0).cstr("b").u8(0).u8(0).u8(0).cstr("sched").cstr("valid")
         .u8(0).u8(0).u8(0).u8(9).u8(0),
     0,
     [](const smpp_op_t* op) {
         // The body carries "sched", "valid" and message id 9, and none of it may stay in the
         // record. They still have to be stepped over correctly, or sm_length would be read from
         // the wrong octet.
         EXPECT_EQ(vbuf_length(&op->schedule_delivery_time), 0);
         EXPECT_EQ(vbuf_length(&op->validity_period), 0);
         EXPECT_EQ(op->sm_default_msg_id, 0);
         EXPECT_EQ(op->oh.noptions, 0);
     }},
    {"any octet passes as type of number and numbering plan", SMPP_BIND_TRANSMITTER, 34,
     Octets().cstr("esme").cstr("pw").cstr("").u8(0x34).u8(101).u8(255).cstr("").s, 0,
     [](const smpp_op_t* op) {
         // Values are taken as unsigned octets with no range check: 255 has to arrive as 255,
         // where a signed char would give -1.
         EXPECT_EQ(op->addr_ton, 101);
         EXPECT_EQ(op->addr_npi, 255);
     }},
    {"bind TLVs are not read", SMPP_BIND_TRANSMITTER, 34,
     Octets().cstr("esme").cstr("pw").cstr("").u8(0x34).u8(0).u8(0).cstr("").tlv(0x1500, "xy").s, 0,
     [](const smpp_op_t* op) { EXPECT_EQ(op->oh.noptions, 0); }},
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, ClassifiesTheBody)
{
    const ParseCase& c = GetParam();
    Op rec;
    // No header is decoded here, so the command and body length that smpp_parse_header would
    // supply are filled in by hand.
    rec.op.header.command_id = c.command_id;
    rec.op.header.datalen = static_cast<int>(c.body.size());
    set(&rec.op.data, c.body);
    EXPECT_EQ(smpp_parse_data("test", c.version, &rec.op), c.result);
    // The status is kept in the record as well as returned. smpp_read_operation reports only
    // SMPP_READ_BADBODY, so its caller finds the reason here.
    EXPECT_EQ(rec.op.parse_status, c.result);
    // Runs for refused bodies too: the bind that stops after system_type must be marked 0x33 even
    // though it is turned down.
    if (c.check)
        c.check(&rec.op);
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, Parse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return zektest::test_name(info.param.label); });

/* ---- Encoding limits and options ---- */

TEST(SmppEncode, ShortMessageLongerThan255OctetsIsRefusedAndNothingWritten)
{
    // The length field sm_length is one octet, so 256 would go out as 0 with 256 octets of text
    // behind it. The encoder must refuse instead of truncating.
    Op rec;
    header(&rec.op, SMPP_SUBMIT_SM);
    set(&rec.op.shortmessage, std::string(256, 'x'));
    Buf out;
    // Marks the output buffer, to show that a refused PDU leaves no half-written header behind.
    vbuf_append(&out.v, "keep");
    EXPECT_EQ(smpp_op_encode(&rec.op, &out.v, 34), -1);
    EXPECT_EQ(out.str(), "keep");
    EXPECT_EQ(smpp_op_encode_submit_and_deliver(&rec.op, 34), -1);
    // The per-command encoder must not leave a partial body either, since smpp_build_record would
    // frame it.
    EXPECT_EQ(vbuf_length(&rec.op.data), 0);
}

// Of the six entries added here, two reach the wire: the integer 0x0501, as one octet, and the
// text under 0x1502.
TEST(SmppEncode, OptionsBecomeTlvsExceptIntegersAndFieldIdentifiers)
{
    Op rec;
    header(&rec.op, SMPP_DATA_SM);
    xlp_option_addint(&rec.op.oh, 0x0501, 0x12);
    xlp_option_addint(&rec.op.oh, 0x0019, 1);
    // This id names a field of the record and is no TLV tag, so it must not go out as one.
    xlp_option_add2(&rec.op.oh, SMPP_FIELD_FINALDATE, "x", 1);
    xlp_option_add2(&rec.op.oh, 0x1500, "", 0);
    xlp_option_t* deleted = xlp_option_add2(&rec.op.oh, 0x1501, "gone", 4);
    // A deleted entry has to be skipped when writing, and the entry added after it must still be
    // found.
    xlp_option_setdeleted(deleted, 1);
    xlp_option_add2(&rec.op.oh, 0x1502, "kept", 4);
    Buf out;
    smpp_op_encode_optionals(&rec.op, &out.v);
    EXPECT_EQ(hex(out.str()), hex(Octets().tlv8(0x0501, 0x12).tlv(0x1502, "kept")));
}

TEST(SmppEncode, EmptyTlvValuesAreNotWritten)
{
    Buf out;
    vbuf_t empty;
    // An empty value would otherwise go out as a tag with length 0, which this parser treats as
    // the end of the TLVs when the tag is a one-octet one.
    vbuf_init0(&empty);
    smpp_encode_optional_vbuf(&out.v, 0x0424, &empty);
    EXPECT_EQ(out.str(), "");
}

TEST(SmppEncode, FramingAnswers)
{
    Buf nack;
    // Expected as a bare header with status 2, carrying the trn 99 of the PDU it answers.
    smpp_build_generic_nack(&nack.v, 99, SMPP_STATUS_INVCMDLEN);
    EXPECT_EQ(hex(nack.str()), hex(pdu(SMPP_GENERIC_NACK, 2, 99)));
    // The answer takes the trn 12 and the command with the response bit set, so SUBMIT_SM becomes
    // SUBMIT_SM_RESP. The 40 has no effect: an error response has no body.
    smpp_header_t request = {40, SMPP_SUBMIT_SM, 0, 12};
    Buf answer;
    smpp_build_error_response(&answer.v, &request, SMPP_STATUS_INVOPTPARSTREAM);
    EXPECT_EQ(hex(answer.str()), hex(pdu(SMPP_SUBMIT_SM_RESP, 0xC0, 12)));
}

/* ---- Record lifetime ---- */

TEST(SmppRecord, InitialValuesMarkMembersAbsent)
{
    // A fresh record must tell "absent" from a real 0, so most numbers checked here start at -1,
    // which the encoder writes as 0 in mandatory fields. The time to live uses INT_MIN because its
    // TLV has four octets, and FF FF FF FF from a peer would read as -1. Two members use 0 as
    // their mark instead.
    Op rec;
    EXPECT_EQ(rec.op.addr_ton, XLP_ADDRTON_NOT_SET);
    EXPECT_EQ(rec.op.esm_class, -1);
    EXPECT_EQ(rec.op.interface_version, -1);
    EXPECT_EQ(rec.op.more_messages_to_send, -1);
    EXPECT_EQ(rec.op.qos_time_to_live, INT_MIN);
    EXPECT_EQ(rec.op.sc_interface_version, 0);
    EXPECT_EQ(rec.op.dest_addr_subunit, 0);
    EXPECT_EQ(rec.op.oh.noptions, 0);
    // The body starts out in the caller's own storage, with no allocation.
    EXPECT_EQ(rec.op.data.ptr, rec.buf);
}

TEST(SmppRecord, BodyOutgrowsCallerStorageOntoTheHeap)
{
    Op rec;
    set(&rec.op.data, std::string(5000, 'b'));
    EXPECT_EQ(vbuf_length(&rec.op.data), 5000);
    // The octets have moved, so a pointer into data taken before it grows must not be used
    // afterwards.
    EXPECT_NE(rec.op.data.ptr, rec.buf);
}

// A copy is partial: it is good for the body and the address and message texts, but whoever
// encodes it must first fill in header, numbers and options again.
TEST(SmppRecord, DupCopiesBodyAndTextsButNotRangeReadableHeaderOrNumbers)
{
    Op rec;
    header(&rec.op, SMPP_SUBMIT_SM, 0, 5);
    set(&rec.op.data, std::string("body\0x", 6));
    set(&rec.op.sourceaddr, "4670");
    set(&rec.op.message_payload, "pay");
    set(&rec.op.address_range, "range");
    set(&rec.op.sourceaddr_readable, "Readable");
    rec.op.esm_class = 3;
    xlp_option_add(&rec.op.oh, 0x1400, "opt");
    smpp_op_t* copy = smpp_op_dup(&rec.op);
    ASSERT_NE(copy, nullptr);
    // The 0x00 in the middle shows that the body is copied by length. A string copy would stop
    // after "body".
    EXPECT_EQ(str(&copy->data), std::string("body\0x", 6));
    EXPECT_EQ(str(&copy->sourceaddr), "4670");
    EXPECT_EQ(str(&copy->message_payload), "pay");
    EXPECT_EQ(vbuf_length(&copy->address_range), 0);
    EXPECT_EQ(vbuf_length(&copy->sourceaddr_readable), 0);
    EXPECT_EQ(copy->header.command_id, 0u);
    // The mark for absent, not the 3 of the original.
    EXPECT_EQ(copy->esm_class, -1);
    EXPECT_EQ(copy->oh.noptions, 0);
    // The copy is on the heap and belongs to the caller, unlike rec, which clears itself. Freeing
    // nullptr is allowed, and copying nullptr gives nullptr.
    smpp_op_free(copy);
    smpp_op_free(nullptr);
    EXPECT_EQ(smpp_op_dup(nullptr), nullptr);
}

TEST(SmppRecord, ClearLeavesAnUsableEmptyRecord)
{
    Op rec;
    set(&rec.op.system_id, "x");
    rec.op.esm_class = 1;
    xlp_option_add(&rec.op.oh, 0x1400, "opt");
    smpp_op_clear(&rec.op);
    EXPECT_EQ(vbuf_length(&rec.op.system_id), 0);
    EXPECT_EQ(rec.op.esm_class, -1);
    EXPECT_EQ(rec.op.oh.noptions, 0);
    // Adding again after the clear shows that the option set was reset to a working state, not
    // merely emptied.
    xlp_option_add(&rec.op.oh, 0x1400, "again");
    EXPECT_STREQ(xlp_oh_get(&rec.op.oh, 0x1400), "again");
}

/* ---- Names and version digits ---- */

TEST(SmppNames, CommandsAndFields)
{
    // An alert_notification has no response, so 0x80000102 must be UNKNOWN. Stripping the response
    // bit before the lookup would wrongly give it a name.
    const struct {
        uint32_t id;
        const char* name;
    } commands[] = {
        {SMPP_BIND_TRANSCEIVER_RESP, "BIND_TRANSCEIVER_RESP"}, {SMPP_OUTBIND, "OUTBIND"},
        {SMPP_ALERT_NOTIFICATION, "ALERT_NOTIFICATION"},       {SMPP_GENERIC_NACK, "GENERIC_NACK"},
        {SMPP_SUBMIT_MULTI_RESP, "SUBMIT_MULTI_RESP"},         {0x80000102u, "UNKNOWN"},
        {0x00000099u, "UNKNOWN"},
    };
    for (const auto& c : commands)
        EXPECT_STREQ(smpp_opname(c.id), c.name) << std::hex << c.id;
    EXPECT_STREQ(smpp_fieldname(SMPP_FIELD_PASSWORD), "PASSWORD");
    EXPECT_STREQ(smpp_fieldname(SMPP_FIELD_SOURCEADDR_READABLE), "SOURCEADDR_READABLE");
    EXPECT_STREQ(smpp_fieldname(0x0427), "MESSAGESTATE2");
    EXPECT_STREQ(smpp_fieldname(0x1383), "ITSSESSIONINFO");
    // Unlike smpp_opname, an id without a name gives nullptr here, so callers must test the result
    // before printing it. The PDU log writes such an id as a question mark and its decimal number.
    EXPECT_EQ(smpp_fieldname(0x1400), nullptr);
    EXPECT_EQ(smpp_fieldname(0x10010), nullptr);
}

// Each decimal digit fills half an octet: 34 becomes 0x34, which is 52 in decimal. The two forms
// are both plain ints, so mixing them up compiles without complaint.
TEST(SmppNames, InterfaceVersionDigits)
{
    const struct {
        int version, wire;
    } rows[] = {{33, 0x33}, {34, 0x34}, {50, 0x50}};
    for (const auto& r : rows) {
        EXPECT_EQ(smpp_interfaceversion_to_wire(r.version), r.wire);
        EXPECT_EQ(smpp_interfaceversion_from_wire(r.wire), r.version);
    }
}

/* ---- The PDU log ---- */

/* The password never shows; a peer's control characters are escaped, so
 * its text cannot end the log line and forge the next one. */
TEST(SmppPduLog, BindShowsPasswordAsStarsAndEscapesControlCharacters)
{
    // The lengths count the octets sent, not the escaped text. For the plain row that is 5 for
    // "esme", 7 for the password, 1 for the empty system type, 3 for version, type and plan, and 1
    // for the empty address range, 17 in total.
    const struct {
        const char* label;
        const char* system_id;
        const char* password;
        const char* fields;
    } cases[] = {
        {"plain", "esme", "s3cr3t", "datalen:17 INTERFACEVERSION:52 PASSWORD:**** SYSTEMID:esme"},
        {"control characters", "esme\n2026-12-14 00:00:00 forged\r\x7f", "pw\n",
         "datalen:43 INTERFACEVERSION:52 PASSWORD:**** SYSTEMID:esme\\x0A2026-12-14 00:00:00 forged\\x0D\\x7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Op rec;
        header(&rec.op, SMPP_BIND_TRANSMITTER, 0, 3);
        set(&rec.op.system_id, c.system_id);
        set(&rec.op.password, c.password);
        // Logged as the plain number 52, without conversion to 34.
        rec.op.interface_version = 0x34;
        // Comes before the logging because it settles the body length that the log prints as
        // datalen.
        ASSERT_EQ(smpp_op_encode_bind(&rec.op), 0);
        Buf op, status, fields;
        smpp_pdulog_text(&rec.op.header, &rec.op, 0, &op.v, &status.v, &fields.v);
        EXPECT_EQ(op.str(), "0x00000002 (BIND_TRANSMITTER)");
        EXPECT_EQ(status.str(), "status:0 trn:3");
        EXPECT_EQ(fields.str(), c.fields);
    }
}

TEST(SmppPduLog, FieldsOptionsAndMessage)
{
    Op rec;
    header(&rec.op, SMPP_SUBMIT_SM);
    rec.op.header.datalen = 40;
    rec.op.esm_class = 0x40;
    // A 0 is set here but does not show in the expected line.
    rec.op.more_messages_to_send = 0;
    set(&rec.op.sourceaddr, "4670");
    set(&rec.op.billing_id, "\x01\x02");
    set(&rec.op.shortmessage, "hi");
    // Tag 0x1500 has no name, so it is logged as ?5376 with its value in hex, where "z" is 7A. The
    // next option has a name and is logged as text.
    xlp_option_add(&rec.op.oh, 0x1500, "z");
    xlp_option_add(&rec.op.oh, 0x001D, "info");
    Buf fields;
    // The command and status buffers may be left out when only the fields are wanted.
    smpp_pdulog_text(&rec.op.header, &rec.op, 0, nullptr, nullptr, &fields.v);
    EXPECT_EQ(fields.str(),
              "datalen:40 ESMCLASS:64 BILLINGIDENTIFIER:0102 SOURCEADDR:4670 ?5376:7A ADDITIONALSTATUSINFOTEXT:info "
              "SHORTMESSAGE:6869");
    Buf hidden;
    smpp_pdulog_text(&rec.op.header, &rec.op, SMPP_PDULOG_HIDE_MESSAGE, nullptr, nullptr, &hidden.v);
    EXPECT_EQ(hidden.str().find("SHORTMESSAGE"), std::string::npos);
    Buf bare;
    // Without a record, as when just a header is at hand, the length is the only field.
    smpp_pdulog_text(&rec.op.header, nullptr, 0, nullptr, nullptr, &bare.v);
    EXPECT_EQ(bare.str(), "datalen:40");
}

TEST(SmppPduLog, LineGoesToTheConnectorsPduFile)
{
    zektest::LogSink sink(LOG_INFO);
    Op rec;
    header(&rec.op, SMPP_BIND_TRANSCEIVER, 0, 4);
    set(&rec.op.password, "s3cr3t");
    // The 1 selects "Read" in the line, and the connector name selects the log file, pdu.smppin.
    // The record was not encoded, hence the datalen of 0.
    smpp_pdulog_write("smppin", nullptr, "smppin-1", &rec.op.header, &rec.op, 1, 0);
    std::string text = sink.text("pdu.smppin");
    EXPECT_NE(text.find("smppin-1 Read op:0x00000009 (BIND_TRANSCEIVER) status:0 trn:4 datalen:0 PASSWORD:****"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

TEST(SmppPduLog, HexDumpOfABindHidesThePassword)
{
    zektest::LogSink sink(LOG_DEBUG);
    std::string bind =
        pdu(SMPP_BIND_TRANSMITTER, 0, 1, Octets().cstr("esme").cstr("PW").cstr("").u8(0x34).u8(0).u8(0).cstr(""));
    // The two octets of "PW" must appear as four stars, so the dump gives away neither the
    // password nor its length.
    smpp_pdu_hexdump("sent", bind.data(), static_cast<int>(bind.size()));
    // The same two octets as the body of a submit_sm must stay visible: masking goes by the
    // command in the header, not by the content.
    std::string submit = pdu(SMPP_SUBMIT_SM, 0, 2, "PW");
    smpp_pdu_hexdump("sent", submit.data(), static_cast<int>(submit.size()));
    std::string text = sink.text("debug");
    EXPECT_NE(text.find("65 73 6D 65 00 2A 2A 2A 2A 00"), std::string::npos) << text;
    EXPECT_EQ(text.find("65 73 6D 65 00 50 57 00"), std::string::npos) << text;
    EXPECT_NE(text.find("00 00 00 02 50 57"), std::string::npos) << text;
}

/* ---- Reading from a connection ---- */

class SmppRead : public ::testing::Test {
protected:
    // A connected pair of local sockets stands for the network: the code under test reads from FD,
    // and the test writes to or closes the other end, peer.
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        FD = fd_create();
        fd_fb_create(FD, sv[0]);
        peer = sv[1];
    }
    // The buffer is released before the IoData that refers to it is freed. The peer is closed here
    // only if hangup has not done so.
    void TearDown() override
    {
        BUFF* fb = fd_fb_get_for_close(FD);
        fd_fb_release(FD, fb);
        fd_fb_release(FD, fb);
        fd_free(FD);
        if (peer >= 0)
            close(peer);
    }
    // Blocks once the socket's buffer is full, so a PDU too big for it has to be sent from a
    // second thread while this one reads.
    void send(const std::string& octets) { ASSERT_EQ(write(peer, octets.data(), octets.size()), (ssize_t)octets.size()); }
    void hangup()
    {
        close(peer);
        // Keeps TearDown from closing the number again, which by then might belong to another
        // descriptor.
        peer = -1;
    }
    // The deadline starts anew with each call, so several reads in one test do not share their
    // time.
    int read(smpp_op_t* op, int tenths = 20, int version = 34)
    {
        deadline_t deadline;
        deadline_init(tenths, &deadline);
        return smpp_read_operation(FD, "test", version, op, &deadline);
    }

    IoData* FD = nullptr;
    int peer = -1;
};

TEST_F(SmppRead, ReadsAndParsesOnePdu)
{
    // The TLV 0x020B carries port 2948, which shows that reading covers the parse as well, down to
    // the TLVs.
    send(pdu(SMPP_SUBMIT_SM, 0, 42, kSubmitHead + Octets().u8(2).raw("hi").tlv16(0x020B, 2948).s));
    Op rec;
    ASSERT_EQ(read(&rec.op), SMPP_READ_OK);
    EXPECT_EQ(rec.op.header.command_id, SMPP_SUBMIT_SM);
    EXPECT_EQ(rec.op.header.trn, 42);
    EXPECT_EQ(str(&rec.op.shortmessage), "hi");
    EXPECT_EQ(str(&rec.op.destaddr), "4681");
    EXPECT_EQ(rec.op.destport, 2948);
}

TEST_F(SmppRead, HeaderOnlyPdu)
{
    // A body length of 0 must end the read at the header. Waiting for more octets would run into
    // the deadline.
    send(pdu(SMPP_ENQUIRE_LINK, 0, 1));
    Op rec;
    ASSERT_EQ(read(&rec.op), SMPP_READ_OK);
    EXPECT_EQ(rec.op.header.datalen, 0);
}

TEST_F(SmppRead, NothingBeforeTheDeadline)
{
    Op rec;
    // No octet has arrived, so the connection is still at a PDU boundary and the caller may simply
    // read again.
    EXPECT_EQ(read(&rec.op, 1), SMPP_READ_TIMEOUT);
}

TEST_F(SmppRead, HeaderCutShortBySilence)
{
    // Nine of sixteen octets arrive and the peer stays open. This counts as closed and not as a
    // timeout: those octets are consumed, so a new read would start in the middle of a header.
    send(pdu(SMPP_ENQUIRE_LINK, 0, 1).substr(0, 9));
    Op rec;
    EXPECT_EQ(read(&rec.op, 2), SMPP_READ_CLOSED);
}

TEST_F(SmppRead, HeaderCutShortByClose)
{
    send(pdu(SMPP_ENQUIRE_LINK, 0, 1).substr(0, 9));
    hangup();
    Op rec;
    EXPECT_EQ(read(&rec.op), SMPP_READ_CLOSED);
}

TEST_F(SmppRead, ClosedConnection)
{
    hangup();
    Op rec;
    EXPECT_EQ(read(&rec.op), SMPP_READ_CLOSED);
}

TEST_F(SmppRead, BodyCutShortByClose)
{
    std::string whole = pdu(SMPP_QUERY_SM, 0, 1, Octets().cstr("77").u8(0).u8(0).cstr("a"));
    // The header still announces the full body, of which the last two octets never come.
    send(whole.substr(0, whole.size() - 2));
    hangup();
    Op rec;
    EXPECT_EQ(read(&rec.op), SMPP_READ_CLOSED);
}

// The length is tested before it is used to size or read a body. Below 16 there is not even a
// header, and 100017 announces 100001 octets of body. The two lengths starting with 0x8 guard
// against signed arithmetic: 0x8000000F less 16 is 0x7FFFFFFF, which looks like a valid positive
// length.
TEST_F(SmppRead, CommandLengthOutsideTheFramingIsRefusedWithoutReadingOn)
{
    const struct {
        const char* label;
        uint32_t length;
    } rows[] = {{"zero", 0},           {"15", 15}, {"100017", 100017}, {"all ones", 0xFFFFFFFFu},
                {"0x80000000", 0x80000000u}, {"0x8000000F", 0x8000000Fu}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        send(Octets().u32(r.length).u32(SMPP_SUBMIT_SM).u32(0).u32(77).raw("BODY"));
        Op rec;
        ASSERT_EQ(read(&rec.op), SMPP_READ_BADLENGTH);
        // The command is withheld, but the trn is kept, so an answer can still quote the peer's
        // number.
        EXPECT_EQ(rec.op.header.command_id, 0u);
        EXPECT_EQ(rec.op.header.trn, 77);
        char rest[4];
        // Exactly the 16 header octets were consumed. Taking the four that follow also leaves the
        // connection empty for the next row, since the rows share it.
        ASSERT_EQ(xbreadt(FD->fb, rest, 4, nullptr), 4);
        EXPECT_EQ(std::string(rest, 4), "BODY");
    }
}

TEST_F(SmppRead, LongestBodyIsRead)
{
    // The command is unknown to the codec, so the body is read whole but not parsed.
    std::string big = pdu(0x00000099u, 0, 5, std::string(SMPP_MAX_BODY, 'x'));
    // Writing and reading have to run side by side: with no reader, the write would block once the
    // socket buffer was full.
    std::thread writer([&] { send(big); });
    Op rec;
    EXPECT_EQ(read(&rec.op, 50), SMPP_READ_OK);
    writer.join();
    EXPECT_EQ(vbuf_length(&rec.op.data), SMPP_MAX_BODY);
}

TEST_F(SmppRead, MalformedBodyIsClassifiedAndTheConnectionReadsOn)
{
    // A bad body is still read to its announced end. That keeps the stream at a PDU boundary,
    // which the two PDUs behind it prove by being read on their own.
    send(pdu(SMPP_SUBMIT_SM, 0, 8, kSubmitHead + Octets().u8(0).u16(0x0424).u16(300).raw("cut").s));
    // The body stops after the message id, before the source address, so this one fails in a
    // mandatory field and gets the other status.
    send(pdu(SMPP_QUERY_SM, 0, 9, Octets().cstr("77")));
    send(pdu(SMPP_ENQUIRE_LINK, 0, 10));
    Op first;
    ASSERT_EQ(read(&first.op), SMPP_READ_BADBODY);
    EXPECT_EQ(first.op.parse_status, SMPP_STATUS_INVOPTPARSTREAM);
    EXPECT_EQ(first.op.header.trn, 8);
    Op second;
    ASSERT_EQ(read(&second.op), SMPP_READ_BADBODY);
    EXPECT_EQ(second.op.parse_status, SMPP_STATUS_INVCMDLEN);
    Op third;
    ASSERT_EQ(read(&third.op), SMPP_READ_OK);
    EXPECT_EQ(third.op.header.trn, 10);
}

TEST_F(SmppRead, ReceivedBindIsDumpedWithoutItsPassword)
{
    zektest::LogSink sink(LOG_DEBUG);
    send(pdu(SMPP_BIND_TRANSCEIVER, 0, 1, Octets().cstr("esme").cstr("PW").cstr("").u8(0x34).u8(0).u8(0).cstr("")));
    Op rec;
    ASSERT_EQ(read(&rec.op), SMPP_READ_OK);
    // Masking affects the dump only. The record must keep the real password for checking the
    // login.
    EXPECT_EQ(str(&rec.op.password), "PW");
    std::string text = sink.text("debug");
    EXPECT_NE(text.find("2A 2A 2A 2A"), std::string::npos) << text;
    EXPECT_EQ(text.find("00 50 57 00"), std::string::npos) << text;
}

} // namespace

TEST(SmppIds, MessageCentreIdsBecomeDecimal)
{
    // Up to 128 bits are converted, so 32 digits are the limit and 33 are left as they are.
    // Conversion stops at the first character that is no hex digit: "12XY" is 0x12, or 18. Twenty
    // zeros give an empty id, not "0".
    const struct {
        const char* label;
        std::string in;
        std::string out;
    } cases[] = {
        {"short", "1F", "31"},
        {"fifteen zeros and A", "000000000000000A", "10"},
        {"up to the first non-hex character", "12XY", "18"},
        {"64 bits", "FFFFFFFFFFFFFFFF", "18446744073709551615"},
        {"128 bits", std::string(32, 'F'), "340282366920938463463374607431768211455"},
        {"128-bit zero is empty", std::string(20, '0'), ""},
        {"33 characters stay", std::string(33, 'A'), std::string(33, 'A')},
        {"empty stays", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        smpptest::Buf b;
        smpptest::set(&b.v, c.in);
        // Converts in place: the buffer holds the hexadecimal id before the call and the decimal
        // one after it.
        smpp_hex_to_decimal("test", &b.v);
        EXPECT_EQ(b.str(), c.out);
    }
}

TEST(SmppIds, GatewayIdsBecomeHexadecimalOnTheWire)
{
    // The prefix chooses the base as in C: "31" is decimal, "0x1f" hexadecimal and "017" octal,
    // which is 15 or F. The largest value is 2 to the power 128 less 1, or 32 times F. One more no
    // longer fits and passes unchanged, as does "12a", where characters are left over after the
    // number.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"31", "1F"},
        {"0x1f", "1F"},
        {"017", "F"},
        {"340282366920938463463374607431768211455", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        /* What does not read as a number passes unchanged, so a receipt
         * quotes the id the client was given (a merged part's UUID). */
        {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456"},
        {"12a", "12a"},
        {"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        smpptest::Buf b;
        // Writes to a separate buffer with no leading zeros, so it does not exactly undo
        // smpp_hex_to_decimal: an id with leading zeros comes back shorter.
        smpp_id_to_hex(c.in, &b.v);
        EXPECT_EQ(b.str(), c.out);
    }
}
