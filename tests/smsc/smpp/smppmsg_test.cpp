// SMPP messages: each builder's PDU read back by the codec (short_message
// or message_payload, UDH inline, as TLVs or CDMA, esm_class,
// registered_delivery, times, the common and custom TLVs), the operations
// a part goes out as, received submit_sm into queue entries with their
// refusals, SMPP times under several time zones across a daylight-saving
// change, and message ids in hexadecimal both ways.
#include "smsc/smpp/smppmsg.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "connector/connectorwindow.h"
#include "connector/receivetest.h"
#include "model/xlpkeys.h"
#include "routing/dlr.h"
#include "smpptest.h"
#include "smsc/smpp/smppdlr.h"
#include "smsc/smpp/smppsession.h"
#include "support/pinnedzone.h"
#include "support/testsupport.h"

namespace {

using smpptest::Octets;
using smpptest::Op;
using smpptest::str;

// Initialising this constant makes the registration run during static initialisation, before the
// tests start; nothing reads the pointer afterwards.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// A connector flag word and bit as the configuration sets them.
struct Flag {
    // The index of the flag word, 0 or 1 in the constants below, passed on as it is to
    // connector_setflags.
    int word;
    // A mask to be set, which may hold more than one bit.
    int bit;
};
// Sets an empty mask, so a table row without a flag goes through only() like any other row and
// needs no branch.
constexpr Flag kNone{0, 0};
constexpr Flag kUdhViaOptional{0, 0x8};
// 0x18 is 0x10 | 0x8, so it also sets the bit of kUdhViaOptional.
constexpr Flag kCdma{0, 0x18};
constexpr Flag kNoUserMessageReference{0, 0x80};
constexpr Flag kHexId{0, 0x400000};
constexpr Flag kUseSubunit{0, 0x2000000};
constexpr Flag kSourceAddrGsm{0, 0x4000000};
constexpr Flag kRejectEmpty{0, 0x8000000};
constexpr Flag kRelativeVp{1, 0x8};
constexpr Flag kSaveSmscIdsIn{1, 0x800};
constexpr Flag kSaveSmscIdsOut{1, 0x100000};
// Both bits belong to word 1 and are set together, on out1 where options are written and on in
// where they are read.
constexpr Flag kCustomOptions{1, 0x800000 | 0x1000000};

std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

using zektest::PinnedZone;

// "in" (incoming, the session of alice) and "out1" (outgoing, a session
// of its own) speaking SMPP; sent PDUs are taken from the sender's queue.
class SmppMsgTest : public zektest::ReceiveFixture {
public:
    // Builds from the bottom up: the base fixture's connectors and session, then the SMPP
    // settings, then the session of out1, and last the thread views on both sessions. TearDown
    // undoes these steps in reverse.
    void SetUp() override
    {
        // Has to come first, because in, out1 and session are used right after it.
        ReceiveFixture::SetUp();
        // Everything the client submits is routed to out1, which is why the tests look for
        // accepted messages in the queue of out1.
        in->route = vbuf_createbuf("out1");
        for (connector_t* c : {in, out1}) {
            c->protocol = PROTOCOL_SMPP;
            c->interfaceversion = 34;
            // The defaults a configuration pass gives.
            c->smscop = static_cast<xlp_operation_t>(1);
            // The octet put before a billing id on the wire: "B1" is expected as 80 42 31 when
            // sent, and a received 0x80 "BILL" is stored as "BILL".
            c->billing_prefix = static_cast<char>(0x80);
            c->smpp_ussd_service_op = -1;
            c->replace_if_present = -1;
            // Paired with smpp_cleanup_connector in TearDown.
            smpp_func_setup(c);
        }
        gateway = std::make_unique<zektest::FakeInstance>(out1, 0);
        // The version is also held by each session, and version() later changes only this copy,
        // not the one of the connector.
        for (connectorchild_t* cc : {session->cc, gateway->cc}) {
            cc->interfaceversion = 34;
            cc_setstate(cc, ZEKTHREADSTATE_BOUND);
            cc_setbindtype(cc, BINDTYPE_TRX);
        }
        // The views are made once the sessions are bound and have their bind type.
        in_ct = connectorthread_create(session->cc);
        out_ct = connectorthread_create(gateway->cc);
        // Views other than the writer queue what they send for it.
        in_ct->flags &= ~CT_FLAG_WRITER;
        out_ct->flags &= ~CT_FLAG_WRITER;
        // Brings both views up to date after the flags were edited directly.
        refresh();
    }
    // The views go before the sessions they were created from, and the second session before the
    // connector it belongs to is cleaned up. The base fixture goes last, since in and out1 are
    // still needed until then.
    void TearDown() override
    {
        connectorthread_free(in_ct);
        connectorthread_free(out_ct);
        gateway.reset();
        for (connector_t* c : {in, out1})
            smpp_cleanup_connector(c);
        ReceiveFixture::TearDown();
    }
    // The encoded PDUs both sessions queued for their writers, taken out.
    std::vector<std::string> sent()
    {
        std::vector<std::string> octets;
        // The iteration hands its argument on as const void*, so the const is cast away again;
        // that is legal because the vector itself is not const.
        auto take = [](const oppending_t* op, const void* arg) {
            auto* out = static_cast<std::vector<std::string>*>(const_cast<void*>(arg));
            // Copied by length, since a PDU is binary and holds zero octets.
            out->emplace_back(op->vbuf.ptr, op->vbuf.len);
            return 1;
        };
        // Both sessions are drained into one list, so a PDU queued on the unexpected session still
        // counts. The list does not tell which session it came from; callers judge by the command
        // id.
        for (connectorchild_t* cc : {session->cc, gateway->cc})
            cc_foreach_pending(cc, take, &octets, 1);
        return octets;
    }
    // Needed after each change of connector flags, as the views are separate objects. It updates
    // both views whichever connector changed, so callers need not pick one.
    void refresh()
    {
        ct_update2(in_ct, CT_UPDATE_STATE);
        ct_update2(out_ct, CT_UPDATE_STATE);
    }
    // Clears the flag words c's settings use, then sets flags.
    void only(connector_t* c, std::initializer_list<Flag> flags)
    {
        // A mask of -1 has every bit set, so the whole word is cleared. Table loops rely on this
        // to drop what the previous case added with set().
        connector_clearflags(c, 0, -1);
        connector_clearflags(c, 1, -1);
        for (Flag f : flags)
            connector_setflags(c, f.word, f.bit);
        refresh();
    }
    // Adds to the flags already present, where only() replaces them.
    void set(connector_t* c, Flag f)
    {
        connector_setflags(c, f.word, f.bit);
        refresh();
    }
    // Sets both sessions, written as 33, 34 or 50 for SMPP 3.3, 3.4 and 5.0. It lasts until the
    // next call, so a loop whose cases change it has to set it again for each case.
    void version(int v)
    {
        session->cc->interfaceversion = v;
        gateway->cc->interfaceversion = v;
    }

    std::unique_ptr<zektest::FakeInstance> gateway;
    // The two views are owned by the fixture as raw pointers and freed in TearDown.
    connectorthread_t* in_ct = nullptr;
    connectorthread_t* out_ct = nullptr;
};

// An entry to send with one part.
struct Outgoing {
    // The entry stays owned by this struct, also after its part was handed to the sender.
    QE* qe;
    // Owned as well until smpp_send takes it; the test then sets it to null so that the destructor
    // does not free it again.
    qepdu_t* pdu;
    // The default id matters to the CDMA case, which expects a reference derived from 4242.
    explicit Outgoing(const std::string& text, int64_t id = 4242)
    {
        qe = qe_create();
        qe_set_id_text(qe, id, nullptr);
        // The addresses are stored twice, as options of the entry and in the buffers of the part,
        // so both places agree unless a case changes one of them.
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4612345");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        pdu = qepdu_create(qe);
        vbuf_append(&pdu->sourceaddr, "4612345");
        vbuf_append(&pdu->destaddr, "4670000001");
        // Appended by length, so an empty text works and binary text would not be cut at a zero
        // octet.
        vbuf_append2(&pdu->msg, text.data(), static_cast<int>(text.size()));
    }
    // The part is freed before the entry it was created from.
    ~Outgoing()
    {
        qepdu_free(pdu);
        qe_free(qe);
    }
    // A copy would hold the same two raw pointers, and both would be freed twice.
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;
    // A concatenation header: reference 0x12, part 1 of 2 (6 octets).
    void concat()
    {
        // These values have to match kUdh6, which spells out the same header in octets.
        pdu->udh = udh_create(0);
        pdu->udh->concatref = 0x12;
        pdu->udh->concatmax = 2;
        pdu->udh->concatseq = 1;
    }
};

// Builds the part as command on ct, encodes it and reads it back as the
// peer would. The builder's result.
int build_and_read(connectorthread_t* ct, Outgoing& out, unsigned int command, Op& back)
{
    // Built and parsed messages are kept in separate objects, so the caller sees only what
    // survived the encoding, never a field the builder set and the codec dropped.
    Op built;
    smpp_build_arg_t arg = {out.pdu, command};
    // Only data_sm has a builder of its own. submit_sm and deliver_sm share smpp_build_submit and
    // differ by the command given in arg.
    int rc = command == SMPP_DATA_SM ? smpp_build_data(ct, &built.op, &arg) : smpp_build_submit(ct, &built.op, &arg);
    // A refused part is not encoded and back stays unfilled, so callers must not inspect it after
    // a non-zero result.
    if (rc != 0)
        return rc;
    // The header is completed here, after the builder, because the encoder writes it; the sequence
    // number 1 is arbitrary.
    built.op.header.command_id = command;
    built.op.header.trn = 1;
    smpptest::Buf wire;
    // Encoding and parsing use the same session version, so a difference found by a case comes
    // from the builder or the codec and not from mismatched versions.
    EXPECT_EQ(smpp_op_encode(&built.op, &wire.v, ct->cc->interfaceversion), 0);
    // The header has to be parsed before the body: smpp_parse_data receives nothing else that
    // could tell it the command.
    smpp_parse_header(wire.v.ptr, &back.op.header);
    vbuf_init(&back.op.data);
    // Only the octets after the fixed-size header are the body.
    vbuf_append2(&back.op.data, wire.v.ptr + SMPP_HEADER_SIZE, static_cast<int>(wire.v.len) - SMPP_HEADER_SIZE);
    EXPECT_EQ(smpp_parse_data("peer", ct->cc->interfaceversion, &back.op), 0);
    return 0;
}

// The octets 05 00 03 12 02 01: five octets follow, element 0 (concatenation with an 8-bit
// reference) has three octets of data, then reference 0x12, two parts, part one.
const std::string kUdh6 = Octets().u8(5).u8(0).u8(3).u8(0x12).u8(2).u8(1);

struct BuildCase {
    const char* label;
    unsigned int command;
    std::string text;
    // Changes the settings, the entry or the part before building. It may be empty, which the loop
    // tests before calling it.
    std::function<void(SmppMsgTest&, Outgoing&)> arrange;
    // What the builder returns. When it is not 0 there is no PDU to look at, and check is left
    // empty.
    int result;
    std::function<void(const smpp_op_t&)> check;
};

// Runs each row as arrange, build, encode, parse and check. Rows differ from a plain 3.4 submit_sm
// without flags only by what their arrange step does, so the loop restores that starting point
// before each of them.
TEST_F(SmppMsgTest, BuildersWriteEachVariant)
{
    const std::string gsm160 = repeat('a', 160);
    const std::string octets250 = repeat('b', 250);
    // Some numbers in the rows: id 0x18001 has the low 16 bits 0x8001, where bit 15 is set, while
    // 0x17FFF leaves 0x7FFF and is sent. The report value 10 is 8 + 2 and comes back as 0x12.
    const BuildCase cases[] = {
        {"160 characters with a 6-octet header fit short_message", SMPP_SUBMIT_SM, gsm160,
         [](SmppMsgTest&, Outgoing& o) { o.concat(); }, 0,
         [&](const smpp_op_t& op) {
             // 6 + 160 = 166 octets, as each character takes a whole octet here and the one-octet
             // length of short_message can still state that.
             EXPECT_EQ(str(&op.shortmessage), kUdh6 + gsm160);
             EXPECT_EQ(vbuf_length(&op.message_payload), 0);
             // 0x40 is the flag announcing a user data header at the start of the text.
             EXPECT_EQ(op.esm_class, 0x40);
         }},
        {"250 octets with a 6-octet header go in message_payload", SMPP_SUBMIT_SM, octets250,
         [](SmppMsgTest&, Outgoing& o) { o.concat(); }, 0,
         [&](const smpp_op_t& op) {
             // 6 + 250 = 256 octets, one more than the one-octet length of short_message can
             // state, so header and text move together into the TLV.
             EXPECT_EQ(vbuf_length(&op.shortmessage), 0);
             EXPECT_EQ(str(&op.message_payload), kUdh6 + octets250);
         }},
        {"UDHVIAOPTIONAL sends the header as sar and port TLVs", SMPP_SUBMIT_SM, "hello",
         [](SmppMsgTest& t, Outgoing& o) {
             o.concat();
             o.pdu->udh->sourceport = 9200;
             o.pdu->udh->destport = 2948;
             t.set(t.out1, kUdhViaOptional);
         },
         0,
         [](const smpp_op_t& op) {
             EXPECT_EQ(str(&op.shortmessage), "hello");
             // The header flag must be off, or the receiver would take the first octets of "hello"
             // for a header.
             EXPECT_EQ(op.esm_class & 0x40, 0);
             EXPECT_EQ(op.sar_msg_ref_num, 0x12);
             EXPECT_EQ(op.sar_total_segments, 2);
             EXPECT_EQ(op.sar_segment_seqnum, 1);
             EXPECT_EQ(op.sourceport, 9200);
             EXPECT_EQ(op.destport, 2948);
         }},
        {"CDMA writes the ports before the first part's text", SMPP_SUBMIT_SM, "hi",
         [](SmppMsgTest& t, Outgoing& o) {
             o.concat();
             // Removes the reference but leaves part 1 of 2, so the reference has to come from the
             // message id instead: 4242 & 0xFFFF is still 4242.
             o.pdu->udh->concatref = -1;
             o.pdu->udh->sourceport = 0x1234;
             o.pdu->udh->destport = 0x5678;
             t.set(t.out1, kCdma);
         },
         0,
         [](const smpp_op_t& op) {
             // Source port, then destination port, two octets each, then the text. No header flag
             // announces them, as the next check confirms.
             EXPECT_EQ(str(&op.shortmessage), Octets().u16(0x1234).u16(0x5678).raw("hi").s);
             EXPECT_EQ(op.esm_class & 0x40, 0);
             EXPECT_EQ(op.sar_msg_ref_num, 4242 & 0xFFFF);
         }},
        {"data_sm always uses message_payload", SMPP_DATA_SM, "short", nullptr, 0,
         [](const smpp_op_t& op) {
             // data_sm has no short_message field in the protocol, so even five octets travel in
             // the TLV.
             EXPECT_EQ(vbuf_length(&op.shortmessage), 0);
             EXPECT_EQ(str(&op.message_payload), "short");
         }},
        {"an id with bit 15 set sends no user_message_reference", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest&, Outgoing& o) { o.qe->id_private = 0x18001; }, 0,
         [](const smpp_op_t& op) { EXPECT_EQ(op.user_message_reference, -1); }},
        {"the low 16 bits of the id are the user_message_reference", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest&, Outgoing& o) { o.qe->id_private = 0x17FFF; }, 0,
         [](const smpp_op_t& op) { EXPECT_EQ(op.user_message_reference, 0x7FFF); }},
        {"NOUSERMESSAGEREFERENCE", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest& t, Outgoing&) { t.set(t.out1, kNoUserMessageReference); }, 0,
         [](const smpp_op_t& op) { EXPECT_EQ(op.user_message_reference, -1); }},
        {"report bits 8 and 2 ask 0x12", SMPP_SUBMIT_SM, "x", [](SmppMsgTest&, Outgoing& o) { o.pdu->dlr = 10; }, 0,
         [](const smpp_op_t& op) { EXPECT_EQ(op.registered_delivery, 0x12); }},
        {"report bit 16 asks nothing of a 3.4 session", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest&, Outgoing& o) { o.pdu->dlr = 16; }, 0,
         [](const smpp_op_t& op) { EXPECT_EQ(op.registered_delivery, 0); }},
        {"report bit 16 asks 3 of a 5.0 session", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest& t, Outgoing& o) {
             o.pdu->dlr = 16;
             t.version(50);
         },
         0, [](const smpp_op_t& op) { EXPECT_EQ(op.registered_delivery, 3); }},
        {"a receipt over submit_sm on a 3.3 session is refused", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest& t, Outgoing& o) {
             // This option is what makes the part a receipt. The refusal has a result of its own,
             // distinct from the plain -1 of a text that does not fit.
             qe_option_replaceint(o.qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
             t.version(33);
         },
         SMPP_SEND_NODLR, nullptr},
        {"an empty message with REJECT_EMPTY is refused", SMPP_SUBMIT_SM, "",
         [](SmppMsgTest& t, Outgoing&) { t.set(t.out1, kRejectEmpty); }, SMPP_SEND_EMPTY, nullptr},
        {"a 3.3 session cannot take more than short_message holds", SMPP_SUBMIT_SM, octets250,
         [](SmppMsgTest& t, Outgoing& o) {
             // The same 256 octets that moved to message_payload above; SMPP 3.3 has no TLVs to
             // move them to.
             o.concat();
             t.version(33);
         },
         -1, nullptr},
        {"MESSAGEMODE, reply path and relative validity", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest& t, Outgoing& o) {
             qe_option_replaceint(o.qe, QE_KEY_MESSAGEMODE, 1);
             qe_option_replaceint(o.qe, QE_KEY_REPLYPATH, 1);
             // One day and one hour, chosen so that two different fields of the relative time are
             // filled.
             qe_option_replaceint(o.qe, QE_KEY_VP, 86400 + 3600);
             t.set(t.out1, kRelativeVp);
         },
         0,
         [](const smpp_op_t& op) {
             // 0x80 for the reply path combined with messaging mode 1.
             EXPECT_EQ(op.esm_class, 0x81);
             // Two digits each for years, months, days, hours, minutes and seconds, then three
             // zeros and R for relative: 00 00 01 01 00 00 000 R is one day and one hour.
             EXPECT_EQ(str(&op.validity_period), "000001010000000R");
         }},
        {"custom options and billing on a 5.0 session", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest& t, Outgoing& o) {
             t.version(50);
             t.set(t.out1, kCustomOptions);
             // Added rather than replaced, so the options pile up under one key. The form is tag,
             // colon, value in hex, and the tag may be hexadecimal or decimal: 0x1400 with 41 42
             // gives "AB".
             qe_option_add(o.qe, QE_KEY_SMPPOPTION, "0x1400:4142");
             qe_option_add(o.qe, QE_KEY_SMPPOPTION, "5000:43");   // 0x1388: below the custom range
             qe_option_add(o.qe, QE_KEY_SMPPOPTION, "0x1401:4");  // odd hex: not written
             qe_option_add(o.qe, QE_KEY_SMPPOPTION, "0x1403:4G"); // not hex: not written
             qe_option_add(o.qe, QE_KEY_SMPPOPTION, "0x1404:6a7A");
             // Takes the raw octets with their length, not hex digits, so "CD" here is the two
             // letters themselves.
             qe_option_add_custom(o.qe, "5122", 4, "CD", 2);      // 0x1402
             qe_option_replace(o.qe, QE_KEY_BILLINGID, "B1");
             qe_option_replace(o.qe, QE_KEY_MNC, "01");
             // The tag under which the MNC is sent is a setting of the connector. Neither only()
             // nor version() resets it, so the loop clears it separately.
             t.out1->smpp_key_for_mnc = 0x1416;
         },
         0,
         [](const smpp_op_t& op) {
             EXPECT_STREQ(xlp_oh_get(&op.oh, 0x1400), "AB");
             EXPECT_EQ(xlp_oh_get(&op.oh, 0x1388), nullptr);
             EXPECT_EQ(xlp_oh_get(&op.oh, 0x1401), nullptr);
             EXPECT_EQ(xlp_oh_get(&op.oh, 0x1403), nullptr);
             EXPECT_STREQ(xlp_oh_get(&op.oh, 0x1404), "jz") << "either case of hex digits";
             EXPECT_STREQ(xlp_oh_get(&op.oh, 0x1402), "CD");
             EXPECT_STREQ(xlp_oh_get(&op.oh, 0x1416), "01");
             // The literal is split because B and 1 are hex digits too and would otherwise be read
             // as part of the \x escape.
             EXPECT_EQ(str(&op.billing_id), "\x80" "B1");
         }},
        {"SOURCEADDR_GSM packs an alphanumeric source", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest& t, Outgoing& o) {
             // Empties the address first, or "Test" would be appended to the number the
             // constructor put there.
             vbuf_init(&o.pdu->sourceaddr);
             vbuf_append(&o.pdu->sourceaddr, "Test");
             // Type of number 5 stands for an alphanumeric address.
             qe_option_replaceint(o.qe, QE_KEY_SOURCEADDRTON, 5);
             t.set(t.out1, kSourceAddrGsm);
         },
         0,
         [](const smpp_op_t& op) {
             EXPECT_EQ(op.sourceaddrton, 5);
             // Four characters of 7 bits are 28 bits, which is 7 half-octets, hence the leading
             // 07. The septets 54 65 73 74 packed low bits first give D4 F2 9C 0E, all written as
             // hex digits.
             EXPECT_EQ(str(&op.sourceaddr), "07D4F29C0E");
         }},
        {"an alphanumeric source stays readable without SOURCEADDR_GSM", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest&, Outgoing& o) {
             vbuf_init(&o.pdu->sourceaddr);
             vbuf_append(&o.pdu->sourceaddr, "Test");
             qe_option_replaceint(o.qe, QE_KEY_SOURCEADDRTON, 5);
         },
         0, [](const smpp_op_t& op) { EXPECT_EQ(str(&op.sourceaddr), "Test"); }},
        {"USESUBUNIT writes the message class plus one", SMPP_SUBMIT_SM, "x",
         [](SmppMsgTest& t, Outgoing& o) {
             // Class 2 is sent as 3. The receiving side subtracts the one again: a subunit of 2
             // becomes class 1 in ReceivedMessagesBecomeEntries.
             qe_option_replaceint(o.qe, QE_KEY_MSGCLASS, 2);
             t.set(t.out1, kUseSubunit);
         },
         0, [](const smpp_op_t& op) { EXPECT_EQ(op.dest_addr_subunit, 3); }},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Undoes what the previous row left on the connector and the sessions; without these three
        // resets the rows would depend on their order.
        only(out1, {});
        out1->smpp_key_for_mnc = 0;
        version(34);
        Outgoing out(c.text);
        if (c.arrange)
            c.arrange(*this, out);
        Op back;
        // An assertion rather than an expectation, because check would otherwise read a message
        // that was never filled.
        ASSERT_EQ(build_and_read(out_ct, out, c.command, back), c.result);
        if (c.check)
            c.check(back.op);
    }
}

TEST_F(SmppMsgTest, ReceiptsSwapAddressesAndMarkEsmClass)
{
    const struct {
        const char* label;
        bool incoming;
        unsigned int command;
        // A receipt is marked 0x04 in deliver_sm and data_sm but 0x08 in submit_sm, so the value
        // depends on the command and not on the direction alone.
        int esm_class;
    } cases[] = {
        {"deliver_sm to a client", true, SMPP_DELIVER_SM, 0x04},
        {"submit_sm to a message centre", false, SMPP_SUBMIT_SM, 0x08},
        {"data_sm to a message centre", false, SMPP_DATA_SM, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Outgoing out("");
        // Asks for a report on purpose: the expected registered_delivery of 0 then shows that a
        // receipt does not request one for itself.
        out.pdu->dlr = 1;
        qe_option_replaceint(out.qe, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
        Op back;
        ASSERT_EQ(build_and_read(c.incoming ? in_ct : out_ct, out, c.command, back), 0);
        EXPECT_EQ(back.op.esm_class, c.esm_class);
        EXPECT_EQ(back.op.registered_delivery, 0);
        // The entry keeps the addresses of the original message, from 4612345 to 4670000001, and
        // the receipt travels the other way.
        EXPECT_EQ(str(&back.op.sourceaddr), "4670000001");
        EXPECT_EQ(str(&back.op.destaddr), "4612345");
    }
}

// Sends each row through smpp_send and reads the command from the queued PDU. It covers how
// message type, operation, messaging mode, direction and version together select the command.
TEST_F(SmppMsgTest, EachPartGoesOutAsItsOperationAsks)
{
    const struct {
        const char* label;
        bool incoming;
        int version;
        int msgtype;
        // The operation stored on the entry; at 0 the option is not stored at all, which leaves
        // the choice to the other settings.
        int smscop;   // 0: none
        int msgmode;  // -1: none
        // 0 also covers an entry that is dropped on purpose, so result and command are checked
        // separately.
        int result;
        uint32_t command; // 0: nothing sent
    } cases[] = {
        {"a message centre gets submit_sm", false, 34, XLP_MSGTYPE_NORMAL, 0, -1, 0, SMPP_SUBMIT_SM},
        {"a client gets deliver_sm", true, 34, XLP_MSGTYPE_NORMAL, 0, -1, 0, SMPP_DELIVER_SM},
        {"operation 2 is data_sm", false, 34, XLP_MSGTYPE_NORMAL, 2, -1, 0, SMPP_DATA_SM},
        {"operation 2 on 3.3 is submit_sm", false, 33, XLP_MSGTYPE_NORMAL, 2, -1, 0, SMPP_SUBMIT_SM},
        {"messaging mode 2 on 3.4 is data_sm", false, 34, XLP_MSGTYPE_NORMAL, 0, 2, 0, SMPP_DATA_SM},
        {"messaging mode 2 on 3.3 stays submit_sm", false, 33, XLP_MSGTYPE_NORMAL, 0, 2, 0, SMPP_SUBMIT_SM},
        {"an unknown operation fails", false, 34, XLP_MSGTYPE_NORMAL, 5, -1, -1, 0},
        {"a delete entry is cancel_sm", false, 34, XLP_MSGTYPE_DELETE, 0, -1, 0, SMPP_CANCEL_SM},
        {"a query entry is query_sm", false, 34, XLP_MSGTYPE_QUERY, 0, -1, 0, SMPP_QUERY_SM},
        {"a modify entry is replace_sm", false, 34, XLP_MSGTYPE_MODIFY, 0, -1, 0, SMPP_REPLACE_SM},
        {"operation 6 is cancel_sm", false, 34, XLP_MSGTYPE_NORMAL, 6, -1, 0, SMPP_CANCEL_SM},
        {"operation 7 is replace_sm", false, 34, XLP_MSGTYPE_NORMAL, 7, -1, 0, SMPP_REPLACE_SM},
        {"operation 8 is query_sm", false, 34, XLP_MSGTYPE_NORMAL, 8, -1, 0, SMPP_QUERY_SM},
        {"a login entry is dropped", false, 34, XLP_MSGTYPE_LOGIN, 0, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Set from each row, so the version needs no reset between rows.
        version(c.version);
        Outgoing out("hello");
        qe_option_replaceint(out.qe, QE_KEY_MSGTYPE, c.msgtype);
        if (c.smscop != 0)
            qe_option_replaceint(out.qe, QE_KEY_SMSCOP, c.smscop);
        if (c.msgmode >= 0)
            qe_option_replaceint(out.qe, QE_KEY_MESSAGEMODE, c.msgmode);
        qepdu_t* pdu = out.pdu;
        int rc = smpp_send(c.incoming ? in_ct : out_ct, pdu);
        // A result of 0 passes ownership of the part to the sender, also for the dropped login
        // entry. After a failure the part is still freed by Outgoing.
        if (rc == 0)
            out.pdu = nullptr;  // the sender took it
        EXPECT_EQ(rc, c.result);
        if (c.msgtype == XLP_MSGTYPE_LOGIN) {
            // No PDU shows what became of a login entry, so the mark left on the entry is checked:
            // it is to be freed once unlocked.
            EXPECT_EQ(out.qe->op_after_unlock, QE_OP_FREE);
        }
        // Taken for each row, also the failing ones, so that nothing queued is counted in the next
        // row.
        std::vector<std::string> octets = sent();
        if (c.command == 0) {
            EXPECT_TRUE(octets.empty());
            continue;
        }
        // Stops before octets[0] is read from an empty list, and also catches a part sent twice.
        ASSERT_EQ(octets.size(), 1u);
        smpp_header_t h;
        smpp_parse_header(octets[0].data(), &h);
        EXPECT_EQ(h.command_id, c.command);
    }
}


// A received submit_sm as the codec leaves it.
struct Received {
    Op rec;
    Received()
    {
        rec.op.header.command_id = SMPP_SUBMIT_SM;
        rec.op.header.trn = 7;
        smpptest::set(&rec.op.sourceaddr, "4612345");
        smpptest::set(&rec.op.destaddr, "4670000001");
        rec.op.sourceaddrton = 1;
        rec.op.sourceaddrnpi = 1;
        rec.op.destaddrton = 1;
        rec.op.destaddrnpi = 1;
        // These three fields are mandatory in submit_sm, so they are filled even with zero; the
        // optional TLV fields stay as Op starts them.
        rec.op.esm_class = 0;
        rec.op.data_coding = 0;
        rec.op.registered_delivery = 0;
        smpptest::set(&rec.op.shortmessage, "hello");
    }
};

// An absolute SMPP time of t in UTC ("+", zero offset).
std::string utc_text(time_t t)
{
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[80];
    // tm_mon counts from 0 and tm_year from 1900. The result has 16 characters, the last four
    // being tenths, a two-digit offset and the sign: 2026-03-29 00:30:00 gives 260329003000000+.
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d000+", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

struct SubmitCase {
    const char* label;
    std::function<void(SmppMsgTest&, smpp_op_t&)> arrange;
    // The SMPP status meant for the peer. Any value but 0 also means that no entry is produced, so
    // check is not used.
    int status;
    // Looks at the entry without owning it; the loop frees it afterwards.
    std::function<void(QE*)> check;
};

// Hands each arranged submit_sm straight to smpp_handle_submit, so the resulting entry can be
// examined without being queued or answered.
TEST_F(SmppMsgTest, ReceivedMessagesBecomeEntries)
{
    const std::string udh = kUdh6;
    // Read once for the whole table. The handler runs a little later, which is why the schedule an
    // hour ahead is compared with a tolerance of 5 seconds.
    time_t now = xgetsecs2("test");
    const SubmitCase cases[] = {
        {"a plain text", nullptr, 0,
         [](QE* qe) {
             EXPECT_STREQ(qe_option_get(qe, QE_KEY_DESTADDR), "4670000001");
             EXPECT_STREQ(qe_option_get(qe, QE_KEY_SOURCEADDR), "4612345");
             int len = 0;
             const char* text = qe_get_message(qe, &len, nullptr);
             EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "hello");
             // Asking for no report leaves the option out altogether; -1 is the default returned
             // for a missing option.
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_DLR, -1), -1);
         }},
        {"registered_delivery 0x11 asks report bits 1 and 2", [](SmppMsgTest&, smpp_op_t& op) { op.registered_delivery = 0x11; },
         0, [](QE* qe) { EXPECT_EQ(qe_option_getint(qe, QE_KEY_DLR, -1), 3); }},
        {"registered_delivery 2 asks report bit 8", [](SmppMsgTest&, smpp_op_t& op) { op.registered_delivery = 2; },
         0, [](QE* qe) { EXPECT_EQ(qe_option_getint(qe, QE_KEY_DLR, -1), 8); }},
        {"a concatenation header is kept as such",
         [&](SmppMsgTest&, smpp_op_t& op) {
             op.esm_class = 0x40;
             smpptest::set(&op.shortmessage, udh + "part one");
         },
         0,
         [&](QE* qe) {
             int len = 0;
             const char* original = qe_option_get2(qe, QE_KEY_ORIGINAL_UDH, &len);
             // A missing option gives a null pointer, which std::string must not be built from,
             // even with length 0.
             EXPECT_EQ(std::string(original != nullptr ? original : "", static_cast<size_t>(len)), udh);
             // Inside a lambda a failed assertion leaves only the lambda, so the loop still frees
             // the entry.
             ASSERT_NE(qe->udh, nullptr);
             EXPECT_EQ(qe->udh->concatref, 0x12);
             EXPECT_EQ(qe->udh->concatmax, 2);
             const char* text = qe_get_message(qe, &len, nullptr);
             // The header is cut from the text; it lives on in the option and in the parsed form
             // only.
             EXPECT_EQ(std::string(text, static_cast<size_t>(len)), "part one");
         }},
        {"UDHI without a valid header is refused",
         [](SmppMsgTest&, smpp_op_t& op) {
             op.esm_class = 0x40;
             // The first octet is read as the header length: 'h' is 0x68 or 104, far more than the
             // four octets that follow.
             smpptest::set(&op.shortmessage, "hello");
         },
         SMPP_STATUS_BADUDH, nullptr},
        {"a relative validity of one day",
         [](SmppMsgTest&, smpp_op_t& op) { smpptest::set(&op.validity_period, "000001000000000R"); }, 0,
         [](QE* qe) { EXPECT_EQ(qe_option_getint(qe, QE_KEY_VP, -1), 86400); }},
        {"a 15-character validity gives way to qos_time_to_live",
         [](SmppMsgTest&, smpp_op_t& op) {
             // One character short of the 16 an SMPP time needs. smpp_parsevp gives 0 for it, so
             // the 600 seconds of the TLV take effect.
             smpptest::set(&op.validity_period, "000001000000000");
             op.qos_time_to_live = 600;
         },
         0, [](QE* qe) { EXPECT_EQ(qe_option_getint(qe, QE_KEY_VP, -1), 600); }},
        {"a schedule in the past sets no delivery time",
         [&](SmppMsgTest&, smpp_op_t& op) { smpptest::set(&op.schedule_delivery_time, utc_text(now - 3600)); }, 0,
         [](QE* qe) { EXPECT_EQ(qe_option_gettime(qe, QE_KEY_DELTIME, -1), -1); }},
        {"a schedule an hour ahead",
         [&](SmppMsgTest&, smpp_op_t& op) { smpptest::set(&op.schedule_delivery_time, utc_text(now + 3600)); }, 0,
         [&](QE* qe) { EXPECT_NEAR(static_cast<double>(qe_option_gettime(qe, QE_KEY_DELTIME, -1)), now + 3600.0, 5.0); }},
        {"an empty text with REJECT_EMPTY", [](SmppMsgTest& t, smpp_op_t& op) {
             smpptest::set(&op.shortmessage, "");
             t.set(t.in, kRejectEmpty);
         },
         SMPP_STATUS_INVMSGLEN, nullptr},
        {"reply path, messaging mode, TLVs and custom options",
         [](SmppMsgTest& t, smpp_op_t& op) {
             // 0x80 for the reply path combined with messaging mode 2.
             op.esm_class = 0x82;
             op.sar_msg_ref_num = 77;
             op.sar_total_segments = 3;
             op.sar_segment_seqnum = 2;
             op.dest_addr_subunit = 2;
             op.more_messages_to_send = 1;
             // Split for the same reason as above: the B would be read as another digit of the
             // escape.
             smpptest::set(&op.billing_id, "\x80" "BILL");
             smpptest::set(&op.its_session_info, "\x01\x02");
             smpp_add_string(&op, 0x1400, "AB", 2);
             smpp_add_int(&op, SMPP_TLV_USSD_SERVICE_OP, 17);
             t.set(t.in, kCustomOptions);
         },
         0,
         [](QE* qe) {
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_REPLYPATH, 0), 1);
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_MESSAGEMODE, 0), 2);
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_CONCATSMSREF, -1), 77);
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_CONCATSMSMAX, -1), 3);
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_CONCATSMSSEQ, -1), 2);
             // The subunit of 2 minus one.
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_MSGCLASS, -1), 1);
             EXPECT_EQ(qe_option_getint(qe, QE_KEY_MMS, -1), 1);
             EXPECT_STREQ(qe_option_get(qe, QE_KEY_BILLINGID), "BILL");
             // The reverse of the form the builder reads: the tag 0x1400 in decimal, 5120, and the
             // octets of "AB" in hex.
             EXPECT_STREQ(qe_option_get(qe, QE_KEY_SMPPOPTION), "5120:4142");
             EXPECT_STREQ(qe_option_get(qe, QE_KEY_SMPP_USSD_SERVICE_OP), "17");
         }},
    };
    for (const SubmitCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Drops the flags a previous case set on the client's connector.
        only(in, {});
        Received r;
        if (c.arrange)
            c.arrange(*this, r.rec.op);
        QE* qe = nullptr;
        EXPECT_EQ(smpp_handle_submit(in_ct, &r.rec.op, &qe, nullptr), c.status);
        if (c.status != 0) {
            // A refusal must not leave a half-built entry with the caller, who would not free it.
            EXPECT_EQ(qe, nullptr);
            continue;
        }
        ASSERT_NE(qe, nullptr);
        if (c.check)
            c.check(qe);
        // On success the entry belongs to the caller.
        qe_free(qe);
    }
}

// Goes one step further than smpp_handle_submit: the message is received, routed and queued, and
// the id in the response must find it again in the queue of out1.
TEST_F(SmppMsgTest, AcceptedMessagesAreQueuedAndAnsweredWithTheirId)
{
    const struct {
        const char* label;
        bool hexid;
        bool expired;
        int status;
    } cases[] = {
        {"decimal id", false, false, 0},
        {"hexadecimal id", true, false, 0},
        {"validity already over", false, true, SMPP_STATUS_INVEXPIRY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        only(in, {c.hexid ? kHexId : kNone});
        Received r;
        // A minute in the past, so the message has expired before it arrives.
        if (c.expired)
            smpptest::set(&r.rec.op.validity_period, utc_text(xgetsecs2("test") - 60));
        Op resp;
        resp.op.header.command_id = SMPP_SUBMIT_SM_RESP;
        // Returns 0 for the refused message as well; the outcome is in the status of the response.
        EXPECT_EQ(smpp_receive_message(in_ct, &r.rec.op, &resp.op, smpp_post_response), 0);
        EXPECT_EQ(resp.op.header.command_status, c.status);
        if (c.status != 0) {
            EXPECT_EQ(vbuf_length(&resp.op.messageid), 0);
            continue;
        }
        std::string id = str(&resp.op.messageid);
        ASSERT_FALSE(id.empty());
        std::string decimal = id;
        if (c.hexid) {
            smpptest::Buf b;
            smpptest::set(&b.v, id);
            // Converts its buffer in place, so it works on a copy and id keeps the text the client
            // saw.
            smpp_hex_to_decimal("test", &b.v);
            decimal = b.str();
            // Only capital hex digits are allowed in the id shown to the client.
            EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        }
        qeid_t qid{};
        std::snprintf(qid.s, sizeof qid.s, "%s", decimal.c_str());
        // The queue knows the message by its decimal id, whichever form the client was given.
        QE* queued_qe = queued(out1, qid);
        ASSERT_NE(queued_qe, nullptr) << "id " << id;
        EXPECT_STREQ(qe_option_get(queued_qe, QE_KEY_DESTADDR), "4670000001");
        qe_free(queued_qe);
    }
}

TEST_F(SmppMsgTest, ReceiptsGoToTheReceiptReader)
{
    // Prepares the patterns for reading receipt texts and has to run before the first receipt is
    // handled.
    smpp_initialize_regexps();
    // The counter is not reset for each test, so only its growth is compared.
    long before = smpp_dlr_unrecognised_count();
    Received r;
    r.rec.op.header.command_id = SMPP_DELIVER_SM;
    // This bit turns the deliver_sm into a receipt. Its text is still the "hello" of Received,
    // which names no status and so counts as unrecognised.
    r.rec.op.esm_class = 0x04;
    Op resp;
    resp.op.header.command_id = SMPP_DELIVER_SM_RESP;
    EXPECT_EQ(smpp_receive_message(in_ct, &r.rec.op, &resp.op, smpp_post_response), 0);
    EXPECT_EQ(resp.op.header.command_status, 0u) << "a receipt without status is answered and dropped";
    EXPECT_EQ(smpp_dlr_unrecognised_count(), before + 1) << "the receipt reader read it, not the receive path";
}

// A receipt answers a message the gateway took long ago: with every queue
// over the total bound, the centre's receipt is still taken, matched and
// answered 0, while a client's new submit_sm is refused as queue full.
TEST_F(SmppMsgTest, AFullTotalBoundRefusesSubmitsButTakesTheCentresReceipts)
{
    smpp_initialize_regexps();
    zektest::ReportStore store;
    // The record ties the gateway's id m1 to the centre's id 12345. The receipt below names only
    // 12345, so finding m1 in the report proves the match.
    store.sent("m1", "12345", "4612345", "4670000001");
    fill_total_bound();
    // Checks the precondition: without a full bound the receipt would pass for no interesting
    // reason.
    ASSERT_NE(connectors_totalqueuesizeexceeded(in, in_ct), 0);

    Received receipt;
    receipt.rec.op.header.command_id = SMPP_DELIVER_SM;
    receipt.rec.op.esm_class = 0x04;
    // Swapped against the record, as a receipt comes from the recipient's number.
    smpptest::set(&receipt.rec.op.sourceaddr, "4670000001");
    smpptest::set(&receipt.rec.op.destaddr, "4612345");
    smpptest::set(&receipt.rec.op.shortmessage,
                  "id:12345 sub:001 dlvrd:001 submit date:2601020304 done date:2601020309 stat:DELIVRD err:000");
    Op answer;
    answer.op.header.command_id = SMPP_DELIVER_SM_RESP;
    // Arrives on the session to the centre, while the refused submit below uses the client's
    // session.
    EXPECT_EQ(smpp_receive_message(out_ct, &receipt.rec.op, &answer.op, smpp_post_response), 0);
    EXPECT_EQ(answer.op.header.command_status, 0u);
    EXPECT_EQ(dlr_extractbyid("m1"), nullptr) << "the final receipt disposed of the record";
    // The report is queued for the client although the total bound is still exceeded.
    std::vector<QE*> reports = zektest::take_queued(in);
    ASSERT_EQ(reports.size(), 1u) << "the report entry waits for alice";
    EXPECT_EQ(qe_option_getint(reports[0], QE_KEY_MSGTYPE, 0), XLP_MSGTYPE_DLR);
    EXPECT_STREQ(qe_option_get(reports[0], QE_KEY_ORIGID), "m1");
    for (QE* qe : reports)
        qe_free2(qe, 0);

    // An ordinary message that is accepted in the other tests, so the full bound is the only
    // reason left to refuse it.
    Received submit;
    Op refused;
    refused.op.header.command_id = SMPP_SUBMIT_SM_RESP;
    EXPECT_EQ(smpp_receive_message(in_ct, &submit.rec.op, &refused.op, smpp_post_response), 0);
    EXPECT_EQ(refused.op.header.command_status, static_cast<unsigned>(SMPP_STATUS_MSGQFUL));
    EXPECT_TRUE(zektest::take_queued(out1).empty());
}

// Seconds from now of received times, the same in every zone and across
// the change to summer time in Europe (2026-03-29 01:00 UTC).
TEST(SmppTimes, ParsevpReadsTheStatedOffsetInEveryZone)
{
    // Half an hour before the change, so the offsets of now and of a time shortly after differ in
    // Berlin.
    const time_t now = 1774744200;  // 2026-03-29 00:30:00 UTC
    // The two digits before the sign count quarter hours: 03:00 with 04+ is 02:00 UTC, 90 minutes
    // or 5400 seconds after now. A relative month counts 31 days and a year twelve of them, 372
    // days or 32140800 seconds; 99 such years exceed INT_MAX and are capped.
    const struct {
        const char* label;
        const char* text;
        // -1 means that no time was given and 0 that the text is not a valid time. A time in the
        // past gives its negative distance, as with -3600.
        int expect;
    } cases[] = {
        {"no text", "", -1},
        {"relative day", "000001000000000R", 86400},
        {"relative year, month, time", "010100010203000R", 32140800 + 2678400 + 3600 + 120 + 3},
        {"relative 99 years is capped", "990000000000000R", INT_MAX},
        {"03:00 at +01:00 is 02:00 UTC", "260329030000004+", 5400},
        {"03:00 at +02:00 is 01:00 UTC", "260329030000008+", 1800},
        {"tenths are ignored", "260329030000908+", 1800},
        {"20:00 the day before at -05:00", "260328200000020-", 1800},
        {"an hour ago in UTC", "260328233000000+", -3600},
        {"a year 49 is 2049", "490101000000000+", static_cast<int>(2493072000 - now)},
        {"15 characters", "000001000000000", 0},
        {"other kind", "000001000000000X", 0},
        {"a sign inside", "0000-1000000000R", 0},
    };
    // Lord Howe shifts its clock by only half an hour, which exposes code assuming a full hour.
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
        PinnedZone pinned(zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.label);
            EXPECT_EQ(smpp_parsevp("test", c.text, now), c.expect);
        }
    }
    // A null pointer counts as no text, the same as an empty string.
    EXPECT_EQ(smpp_parsevp("test", nullptr, now), -1);
}

// Times the builders write are read back to the same instant in every
// zone, also when the written time lies across a daylight-saving change
// from now.
TEST_F(SmppMsgTest, WrittenTimesReadBackAcrossDaylightSaving)
{
    const time_t nows[] = {
        1774744200, // 2026-03-29 00:30 UTC, half an hour before summer time in Europe
        1792888200, // 2026-10-25 00:30 UTC, half an hour before winter time in Europe
        1772951400, // 2026-03-08 06:30 UTC, half an hour before summer time in New York
    };
    // Starting half an hour before a change, 1800 lands exactly on it and the longer periods lie
    // beyond it, where the local offset is already another.
    const int periods[] = {1800, 3600, 7200, 86400};
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
        PinnedZone pinned(zone);
        for (time_t now : nows) {
            for (int vp : periods) {
                SCOPED_TRACE(std::string(zone) + " now " + std::to_string(now) + " +" + std::to_string(vp));
                Outgoing out("x");
                qe_option_replaceint(out.qe, QE_KEY_VP, vp);
                // Validity is kept as a duration and delivery time as an instant. Both describe
                // the same moment here, so both texts must read back as vp.
                qe_option_replacetime(out.qe, QE_KEY_DELTIME, now + vp);
                smpptest::Buf text;
                // now is passed in rather than taken from the clock, which lets the test stand at
                // a fixed moment and use the same one for reading back.
                smpp_print_validity_period(out_ct, out.qe, now, &text.v);
                EXPECT_EQ(smpp_parsevp("test", vbuf_tostring(&text.v), now), vp) << text.str();
                smpp_print_delivery_time(out_ct, out.qe, now, &text.v);
                EXPECT_EQ(smpp_parsevp("test", vbuf_tostring(&text.v), now), vp) << text.str();
            }
        }
    }
}

TEST_F(SmppMsgTest, ClientsSeeHexIdsWhileTheGatewayKeepsDecimal)
{
    const struct {
        const char* label;
        bool hexid;
        unsigned int response;
        // -1 stands for an id that has no number; only text can be used then.
        int64_t id;
        const char* text;
        const char* messageid;
    } cases[] = {
        {"HEXID submit_sm_resp", true, SMPP_SUBMIT_SM_RESP, 31, "31", "1F"},
        {"plain submit_sm_resp", false, SMPP_SUBMIT_SM_RESP, 31, "31", "31"},
        {"deliver_sm_resp carries no id", true, SMPP_DELIVER_SM_RESP, 31, "31", ""},
        {"HEXID keeps an id without number (a merged part's UUID)", true, SMPP_SUBMIT_SM_RESP, -1,
         "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        only(in, {c.hexid ? kHexId : kNone});
        Op resp;
        resp.op.header.command_id = c.response;
        // Receives the id both as number and as text: 31 becomes 1F with HEXID, while an id
        // without a number is copied from the text unchanged.
        smpp_add_message_id(in_ct, c.id, c.text, &resp.op);
        EXPECT_EQ(str(&resp.op.messageid), c.messageid);
    }
    // The saved id stays decimal with HEXID on either side.
    const struct {
        const char* label;
        Flag in_flag;
        Flag out_flag;
        const char* saved;
    } saves[] = {
        {"SAVE_SMSCIDS_IN", kSaveSmscIdsIn, kNone, "31"},
        {"SAVE_SMSCIDS_OUT", kNone, kSaveSmscIdsOut, "31"},
        {"neither", kNone, kNone, nullptr},
    };
    for (const auto& s : saves) {
        SCOPED_TRACE(s.label);
        // HEXID is on in each row, so a saved 31 rather than 1F shows that the flag affects only
        // what the client sees.
        only(in, {kHexId, s.in_flag});
        // Also clears the flag the previous row set on out1, or the last row would still save the
        // id.
        only(out1, {s.out_flag});
        Outgoing entry("x", 31);
        smpp_update_id(session->cc, out1, entry.qe);
        // Null when neither connector asked for the id to be saved.
        const char* saved = qe_option_get(entry.qe, QE_KEY_MESSAGEIDIN);
        if (s.saved == nullptr) {
            EXPECT_EQ(saved, nullptr);
        } else {
            EXPECT_STREQ(saved, s.saved);
        }
    }
}

}  // namespace
