// The SMPP codec against an independently written one (Debian's
// libsmpp34): what our encoder writes, libsmpp34 unpacks to the same field
// values; what libsmpp34 packs again from them, our parser reads back to
// the same PDU.
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
#include <smpp34_params.h>
}

#include "smsc/smpp/smpp.h"
#include "smsc/smpp/smpptest.h"
#include "support/testsupport.h"

using smpptest::Buf;
using smpptest::Op;
using smpptest::set;
using zektest::hex;

namespace {

// Room for any of the PDU structures of libsmpp34 that the cases use.
union Unpacked {
    bind_transmitter_t bind;
    bind_transceiver_resp_t bind_resp;
    submit_sm_t submit;
    submit_sm_resp_t submit_resp;
    deliver_sm_t deliver;
    data_sm_t data;
    query_sm_t query;
    query_sm_resp_t query_resp;
    cancel_sm_t cancel;
    replace_sm_t replace;
    enquire_link_t enquire;
    generic_nack_t nack;
};


// Reads up to the first NUL, so it suits only the NUL-terminated fields. short_message may hold
// NULs and is compared with its length instead.
std::string cstr(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

// Walks the list to the first entry with the tag and gives nullptr for an empty list or an absent
// tag. The entry stays owned by the list, so it must not be used after destroy_tlv.
const tlv_t* find_tlv(const tlv_t* list, uint16_t tag)
{
    for (; list; list = list->next)
        if (list->tag == tag)
            return list;
    return nullptr;
}

// The head of every libsmpp34 PDU structure.
struct Head {
    // The test copies the first bytes of the unpacked structure over these fields, so their order
    // and width must match the library's own.
    uint32_t command_length, command_id, command_status, sequence_number;
};

// One round trip, described by what goes in and what must come out. The label also becomes the
// test's name and the text printed for a failing case.
struct Case {
    const char* label;
    uint32_t command_id;
    // Runs after the test has set command_id and trn, so it can change the header too, as
    // generic_nack does with command_status.
    std::function<void(smpp_op_t*)> fill;
    // Runs while the TLV list is still allocated. An ASSERT that fails in here leaves only this
    // function; the test then goes on to pack the PDU again and free the list.
    std::function<void(const Unpacked&)> check;
};

void addresses(smpp_op_t* op)
{
    op->sourceaddrton = XLP_ADDRTON_ALPHANUMERIC;
    op->sourceaddrnpi = XLP_ADDRNPI_UNKNOWN;
    set(&op->sourceaddr, "Zek");
    op->destaddrton = XLP_ADDRTON_INTERNATIONAL;
    op->destaddrnpi = XLP_ADDRNPI_ISDN;
    set(&op->destaddr, "46701234567");
}

const Case kCases[] = {
    {"bind_transmitter", SMPP_BIND_TRANSMITTER,
     [](smpp_op_t* op) {
         set(&op->system_id, "esme");
         set(&op->password, "pw");
         set(&op->system_type, "VMA");
         op->interface_version = 0x34;
         op->addr_ton = XLP_ADDRTON_INTERNATIONAL;
         op->addr_npi = XLP_ADDRNPI_ISDN;
         set(&op->address_range, "^467");
     },
     [](const Unpacked& u) {
         EXPECT_EQ(cstr(u.bind.system_id), "esme");
         EXPECT_EQ(cstr(u.bind.password), "pw");
         EXPECT_EQ(cstr(u.bind.system_type), "VMA");
         EXPECT_EQ(u.bind.interface_version, 0x34);
         EXPECT_EQ(u.bind.addr_ton, 1);
         EXPECT_EQ(u.bind.addr_npi, 1);
         EXPECT_EQ(cstr(u.bind.address_range), "^467");
     }},
    {"bind_transceiver_resp", SMPP_BIND_TRANSCEIVER_RESP,
     [](smpp_op_t* op) {
         set(&op->system_id, "SMSC");
         // This value travels as an optional parameter and not in the fixed body, so the check has
         // to look it up by tag.
         op->sc_interface_version = 0x34;
     },
     [](const Unpacked& u) {
         EXPECT_EQ(cstr(u.bind_resp.system_id), "SMSC");
         const tlv_t* v = find_tlv(u.bind_resp.tlv, TLVID_sc_interface_version);
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(v->value.val08, 0x34);
     }},
    {"submit_sm with UDH and TLVs", SMPP_SUBMIT_SM,
     [](smpp_op_t* op) {
         addresses(op);
         // 0x40 says that the text starts with a user data header. The ten octets are 05 00 03 2a
         // 02 01, a five-octet header behind its length octet for part 1 of 2 under reference
         // 0x2a, then 00 68 00 69, which is "hi" in the two-octet coding chosen by data_coding 8.
         op->esm_class = 0x40;
         op->registered_delivery = 1;
         op->data_coding = 8;
         set(&op->validity_period, "000001000000000R");
         set(&op->shortmessage, std::string("\x05\x00\x03\x2a\x02\x01\x00h\x00i", 10));
         op->user_message_reference = 77;
         // The two octets of each port differ, so a swapped byte order could not go unnoticed.
         op->sourceport = 0x23F0;
         op->destport = 0x0B84;
         op->sar_msg_ref_num = 0x2A;
         op->sar_total_segments = 2;
         op->sar_segment_seqnum = 1;
         op->more_messages_to_send = 1;
     },
     [](const Unpacked& u) {
         EXPECT_EQ(cstr(u.submit.source_addr), "Zek");
         EXPECT_EQ(u.submit.source_addr_ton, 5);
         EXPECT_EQ(cstr(u.submit.destination_addr), "46701234567");
         EXPECT_EQ(u.submit.esm_class, 0x40);
         EXPECT_EQ(u.submit.data_coding, 8);
         EXPECT_EQ(cstr(u.submit.validity_period), "000001000000000R");
         EXPECT_EQ(u.submit.sm_length, 10);
         EXPECT_EQ(std::memcmp(u.submit.short_message, "\x05\x00\x03\x2a\x02\x01\x00h\x00i", 10), 0);
         const struct {
             uint16_t tag;
             unsigned value;
             bool wide;
         } tlvs[] = {{TLVID_user_message_reference, 77, true}, {TLVID_source_port, 0x23F0, true},
                     {TLVID_destination_port, 0x0B84, true},    {TLVID_sar_msg_ref_num, 0x2A, true},
                     {TLVID_sar_total_segments, 2, false},      {TLVID_sar_segment_seqnum, 1, false},
                     {TLVID_more_messages_to_send, 1, false}};
         for (const auto& t : tlvs) {
             const tlv_t* v = find_tlv(u.submit.tlv, t.tag);
             ASSERT_NE(v, nullptr) << std::hex << t.tag;
             EXPECT_EQ(t.wide ? v->value.val16 : v->value.val08, t.value) << std::hex << t.tag;
         }
     }},
    {"deliver_sm receipt", SMPP_DELIVER_SM,
     [](smpp_op_t* op) {
         addresses(op);
         op->esm_class = 0x04;
         set(&op->shortmessage, "id:0A1B sub:001 dlvrd:001 stat:DELIVRD err:000 text:");
         set(&op->receipted_message_id, "0A1B");
         // message_state2 ends up in the optional message_state parameter of a receipt, while the
         // query_sm_resp case fills message_state, which is part of that PDU's fixed body.
         op->message_state2 = 2;
         set(&op->network_error_code, std::string("\x03\x00\x00", 3));
     },
     [](const Unpacked& u) {
         EXPECT_EQ(u.deliver.esm_class, 0x04);
         EXPECT_EQ(u.deliver.sm_length, 52);
         const tlv_t* id = find_tlv(u.deliver.tlv, TLVID_receipted_message_id);
         ASSERT_NE(id, nullptr);
         // The string is built from the TLV's own length, so a NUL counted in that length would
         // fail the comparison too: only length 4 gives "0A1B".
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(id->value.octet), id->length), "0A1B");
         const tlv_t* state = find_tlv(u.deliver.tlv, TLVID_message_state);
         ASSERT_NE(state, nullptr);
         EXPECT_EQ(state->value.val08, 2);
         const tlv_t* err = find_tlv(u.deliver.tlv, TLVID_network_error_code);
         ASSERT_NE(err, nullptr);
         EXPECT_EQ(err->length, 3);
     }},
    {"data_sm with a 1000-octet message_payload", SMPP_DATA_SM,
     [](smpp_op_t* op) {
         addresses(op);
         op->registered_delivery = 1;
         set(&op->message_payload, std::string(1000, 'p'));
         op->qos_time_to_live = 3600;
     },
     [](const Unpacked& u) {
         EXPECT_EQ(cstr(u.data.destination_addr), "46701234567");
         EXPECT_EQ(u.data.registered_delivery, 1);
         const tlv_t* payload = find_tlv(u.data.tlv, TLVID_message_payload);
         ASSERT_NE(payload, nullptr);
         // The length of a short_message is a single octet and ends at 255, so 1000 octets need
         // this parameter. Looking at octet 999, the last one, shows that the end of the payload
         // arrived too.
         EXPECT_EQ(payload->length, 1000);
         EXPECT_EQ(payload->value.octet[999], 'p');
         const tlv_t* ttl = find_tlv(u.data.tlv, TLVID_qos_time_to_live);
         ASSERT_NE(ttl, nullptr);
         EXPECT_EQ(ttl->value.val32, 3600u);
     }},
    {"submit_sm_resp", SMPP_SUBMIT_SM_RESP, [](smpp_op_t* op) { set(&op->messageid, "0A1B2C"); },
     [](const Unpacked& u) { EXPECT_EQ(cstr(u.submit_resp.message_id), "0A1B2C"); }},
    {"query_sm", SMPP_QUERY_SM,
     [](smpp_op_t* op) {
         set(&op->messageid, "0A1B");
         addresses(op);
     },
     [](const Unpacked& u) {
         EXPECT_EQ(cstr(u.query.message_id), "0A1B");
         EXPECT_EQ(cstr(u.query.source_addr), "Zek");
     }},
    {"query_sm_resp", SMPP_QUERY_SM_RESP,
     [](smpp_op_t* op) {
         set(&op->messageid, "0A1B");
         op->message_state = 2;
         op->error_code = 0x45;
     },
     [](const Unpacked& u) {
         EXPECT_EQ(cstr(u.query_resp.message_id), "0A1B");
         EXPECT_EQ(u.query_resp.message_state, 2);
         EXPECT_EQ(u.query_resp.error_code, 0x45);
     }},
    {"cancel_sm", SMPP_CANCEL_SM,
     [](smpp_op_t* op) {
         set(&op->service_type, "CMT");
         set(&op->messageid, "0A1B");
         addresses(op);
     },
     [](const Unpacked& u) {
         EXPECT_EQ(cstr(u.cancel.service_type), "CMT");
         EXPECT_EQ(cstr(u.cancel.message_id), "0A1B");
         EXPECT_EQ(cstr(u.cancel.destination_addr), "46701234567");
         EXPECT_EQ(u.cancel.dest_addr_npi, 1);
     }},
    {"replace_sm", SMPP_REPLACE_SM,
     [](smpp_op_t* op) {
         set(&op->messageid, "0A1B");
         addresses(op);
         set(&op->schedule_delivery_time, "000000010000000R");
         op->registered_delivery = 1;
         set(&op->shortmessage, "replaced");
     },
     [](const Unpacked& u) {
         EXPECT_EQ(cstr(u.replace.message_id), "0A1B");
         EXPECT_EQ(cstr(u.replace.schedule_delivery_time), "000000010000000R");
         EXPECT_EQ(u.replace.sm_length, 8);
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.replace.short_message), 8), "replaced");
     }},
    {"enquire_link", SMPP_ENQUIRE_LINK, [](smpp_op_t*) {}, [](const Unpacked&) {}},
    {"generic_nack", SMPP_GENERIC_NACK, [](smpp_op_t* op) { op->header.command_status = 3; },
     [](const Unpacked& u) { EXPECT_EQ(u.nack.command_status, 3u); }},
};

// The TLV list that libsmpp34 allocated while unpacking, if the PDU has one.
tlv_t* tlvs_of(uint32_t command_id, Unpacked& u)
{
    // Picks the list by PDU type, as each structure keeps it in a place of its own. A new case
    // whose PDU can carry TLVs needs its line here, otherwise it falls to the default and its list
    // is never handed to destroy_tlv.
    switch (command_id) {
    case SMPP_BIND_TRANSCEIVER_RESP: return u.bind_resp.tlv;
    case SMPP_SUBMIT_SM: return u.submit.tlv;
    case SMPP_DELIVER_SM: return u.deliver.tlv;
    case SMPP_DATA_SM: return u.data.tlv;
    default: return nullptr;
    }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class Libsmpp34 : public ::testing::TestWithParam<Case> {};

TEST_P(Libsmpp34, UnpacksOurPduAndPacksItBackForUs)
{
    const Case& c = GetParam();
    Op ours;
    ours.op.header.command_id = c.command_id;
    ours.op.header.trn = 1234;
    c.fill(&ours.op);
    Buf wire;
    ASSERT_EQ(smpp_op_encode(&ours.op, &wire.v, 34), 0);

    Unpacked u;
    // With the memory zeroed, a tlv pointer that the unpack leaves alone reads as an empty list.
    std::memset(&u, 0, sizeof u);
    ASSERT_EQ(smpp34_unpack2(&u, reinterpret_cast<const uint8_t*>(wire.v.ptr), static_cast<int>(wire.v.len)), 0)
        << smpp34_strerror;
    Head head;
    std::memcpy(&head, &u, sizeof head);
    EXPECT_EQ(head.command_id, c.command_id);
    EXPECT_EQ(head.sequence_number, 1234u);
    EXPECT_EQ(head.command_length, wire.v.len);
    c.check(u);

    uint8_t packed[4096];
    int packedlen = 0;
    int rc = smpp34_pack2(packed, sizeof packed, &packedlen, &u);
    // The list is freed before rc is looked at, because a failing ASSERT_EQ returns from the test
    // and would leak it. After this line the tlv pointer inside u is stale.
    destroy_tlv(tlvs_of(c.command_id, u));
    ASSERT_EQ(rc, 0) << smpp34_strerror;
    std::string theirs(reinterpret_cast<const char*>(packed), packedlen);

    Op back;
    // The header has to be parsed first, since its command_id tells smpp_parse_data which body to
    // expect. The data then gets only what follows the header.
    smpp_parse_header(theirs.data(), &back.op.header);
    set(&back.op.data, theirs.substr(SMPP_HEADER_SIZE));
    ASSERT_EQ(smpp_parse_data("libsmpp34", 34, &back.op), 0);
    Buf again;
    ASSERT_EQ(smpp_op_encode(&back.op, &again.v, 34), 0);
    // Both sides come from our own encoder; the octets libsmpp34 packed are not compared directly.
    // A difference therefore means that a value was lost or changed on the way. Hex keeps a
    // failure readable, as the PDUs hold NULs.
    EXPECT_EQ(hex(again.str()), hex(wire.str()));
}

// gtest accepts only letters, digits and underscores in these names and wants them unique, so
// test_name is applied to labels such as "submit_sm with UDH and TLVs".
INSTANTIATE_TEST_SUITE_P(PerCommand, Libsmpp34, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return zektest::test_name(info.param.label); });

} // namespace
