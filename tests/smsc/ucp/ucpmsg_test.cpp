// UCP/EMI messages: the operation a part leaves as and its fields (MT,
// NB, NAdC, NT, NPID, PR, OTOA, XSer), and received operations read into
// entries through the front half of receiving (report requests, XSer,
// packed senders, dynamic report routes) with their refusals; a burst of
// submissions the session's reader takes in one pass.
#include "smsc/ucp/ucpmsg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "base/charset.h"
#include "connector/connectorflags.h"
#include "connector/connectorsend.h"
#include "road/roadsplit.h"
#include "connector/connectorwindow.h"
#include "connector/receivetest.h"
#include "model/udh.h"
#include "model/xlpkeys.h"
#include "smsc/ucp/ucpsession.h"
#include "store/sctsdb.h"
#include "ucptest.h"
#include "support/testsupport.h"

namespace {

// Initialisers at namespace scope run ahead of main, which registers the environment before the
// tests start.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// Turns an option into text whichever way it is stored, so that one string comparison serves the
// integer 1 and the text "1" alike. A key that is not set gives a marker text instead of an empty
// string, which keeps "absent" apart from "present but empty".
std::string opt(const QE* qe, int key)
{
    if (qe_option_gettype(qe, key) == XLP_TYPE_INT)
        return std::to_string(qe_option_getint(qe, key, -1));
    // The length comes back beside the pointer because values such as QE_KEY_XSER_EXTRA are raw
    // bytes and may hold a zero byte.
    int len = 0;
    const char* v = qe_option_get2(qe, key, &len);
    return v == nullptr ? "<none>" : std::string(v, static_cast<size_t>(len));
}

// Goes by the buffer's length and not by a terminator, for the same reason as opt().
std::string text(const vbuf_t* b) { return std::string(vbuf_notnull(b), static_cast<size_t>(vbuf_length(b))); }

// "in" (incoming, alice's session) and "out1" (outgoing) speaking UCP.
class UcpMsgTest : public zektest::ReceiveFixture {
public:
    void SetUp() override
    {
        ReceiveFixture::SetUp();
        scts_db_init();
        in->route = vbuf_createbuf("out1");
        // Both connectors speak UCP with the same SMSCOP, so where the operation differs between
        // them in the tests it is the direction of the connector that decides, not its settings.
        for (connector_t* c : {in, out1}) {
            c->protocol = PROTOCOL_UCP;
            c->smscop = XLP_SMSCOP_SEND;
            ASSERT_EQ(ucp_func_setup(c), 0);
        }
        gateway = std::make_unique<zektest::FakeInstance>(out1, 0);
        for (connectorchild_t* cc : {session->cc, gateway->cc})
            cc_setstate(cc, ZEKTHREADSTATE_BOUND);
        in->mode = BINDTYPE_TRX;
        // The session's peer is given a known address because the dynamic report route compares
        // the address in NAdC with it: 1270000000010008 names this host, 0100010020030008 another
        // one.
        struct sockaddr_in& peer = session->cc->remoteaddr.addr.sin;
        peer.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        in_ct = connectorthread_create(session->cc);
        out_ct = connectorthread_create(gateway->cc);
        // Neither thread object is marked as a writer. The frames stay on the sessions' pending
        // lists, where sent() finds them.
        in_ct->flags &= ~CT_FLAG_WRITER;
        out_ct->flags &= ~CT_FLAG_WRITER;
        refresh();
    }
    void TearDown() override
    {
        // The thread objects were created from the two sessions and go before them; the gateway's
        // session ends with the reset below.
        connectorthread_free(in_ct);
        connectorthread_free(out_ct);
        gateway.reset();
        scts_db_shutdown();
        ReceiveFixture::TearDown();
    }
    // Has to follow a change of the connectors' flags, so that both thread objects take up the new
    // state before the next message is handled. flag() does both steps.
    void refresh()
    {
        ct_update2(in_ct, CT_UPDATE_STATE);
        ct_update2(out_ct, CT_UPDATE_STATE);
    }
    void flag(connector_t* c, int word, int bit)
    {
        connector_setflags(c, word, bit);
        refresh();
    }
    // The frames both sessions queued for their writers, taken out.
    std::vector<std::string> sent() { return zektest::take_pending({session->cc, gateway->cc}, 1); }

    std::unique_ptr<zektest::FakeInstance> gateway;
    connectorthread_t* in_ct = nullptr;
    connectorthread_t* out_ct = nullptr;
};

// A part to send.
struct Outgoing {
    // The struct owns the entry and the part and frees both at its end. A send that succeeds takes
    // the part over, so the test must then set pdu to null or the part would be freed twice. After
    // a failed send it still belongs here.
    QE* qe;
    qepdu_t* pdu;
    explicit Outgoing(const std::string& bytes, int charcode = CHARCODE_GSM7)
    {
        qe = qe_create();
        qe_set_id_text(qe, 77, nullptr);
        // The addresses are given twice, as options of the entry and as buffers of the part. A
        // test that changes the sender has to change both, as ASentPackedSenderReadsBack does.
        qe_option_replace(qe, QE_KEY_SOURCEADDR, "4612345");
        qe_option_replace(qe, QE_KEY_DESTADDR, "4670000001");
        pdu = qepdu_create(qe);
        pdu->charcode = charcode;
        pdu->seqno = 1;
        vbuf_append(&pdu->sourceaddr, "4612345");
        vbuf_append(&pdu->destaddr, "4670000001");
        // Appended by length, so binary text with zero bytes would arrive whole and an empty
        // string gives an empty message.
        vbuf_append2(&pdu->msg, bytes.data(), static_cast<int>(bytes.size()));
    }
    ~Outgoing()
    {
        qepdu_free(pdu);
        qe_free(qe);
    }
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;
};

// The frame ucp_send queued, parsed back as the peer reads it.
void read_back(const std::string& frame, ucptest::Op* back)
{
    // Offset 1 skips the start byte. Two digits of number, five of length, one letter and two
    // digits of operation make ten characters, with four slashes fourteen, so the data begins at
    // offset 15. The length is checked first to keep that offset inside the frame.
    ASSERT_GE(frame.size(), 17u);
    ASSERT_EQ(ucp_parse_header(nullptr, frame.c_str() + 1, &back->op), 0);
    ASSERT_EQ(ucp_parse_data(nullptr, &back->op, frame.c_str() + 15, static_cast<int>(frame.size()) - 15), 0);
}

// Sends one part for each row through ucp_send and parses the queued frame back. The operation
// follows from the message type, the SMSCOP and the direction of the connector, and MT from the
// operation and the character code.
TEST_F(UcpMsgTest, TheOperationOfAPart)
{
    struct Case {
        const char* label;
        int charcode;
        bool outgoing;
        // Runs on the entry after Outgoing has filled it and before the send, so a row names just
        // the options in which it differs.
        std::function<void(QE*)> arrange;
        int operation; // -1: the part fails and nothing is sent
        // The value the parser leaves in field_mt; -1 stands for a field that is not there, as in
        // operation 56.
        int mt;
        // The number of bits: "abc" as 8BIT is 3 bytes * 8 = 24, written as 0024. With -1 the
        // field is not compared.
        int nb;
    } cases[] = {
        {"8BIT on an outgoing connector", CHARCODE_8BIT, true, [](QE*) {}, 51, 4, 24},
        {"8BIT with SMSCOP 3", CHARCODE_8BIT, true, [](QE* q) { qe_option_replaceint(q, QE_KEY_SMSCOP, 3); }, 1, 3, -1},
        {"text on an incoming connector", CHARCODE_GSM7, false, [](QE*) {}, 52, 3, -1},
        {"numeric", CHARCODE_NUMERIC, true, [](QE*) {}, 51, 2, -1},
        {"SMSCOP 2 on an outgoing connector", CHARCODE_GSM7, true,
         [](QE* q) { qe_option_replaceint(q, QE_KEY_SMSCOP, 2); }, 52, 3, -1},
        {"report with SMSCOP 3", CHARCODE_GSM7, false,
         [](QE* q) {
             // The message type comes before the SMSCOP: a message with SMSCOP 3 leaves as
             // operation 1 in the second row, yet a report with the same value leaves as 53.
             qe_option_replaceint(q, QE_KEY_MSGTYPE, XLP_MSGTYPE_DLR);
             qe_option_replaceint(q, QE_KEY_SMSCOP, 3);
         },
         53, 3, -1},
        {"a query", CHARCODE_GSM7, true, [](QE* q) { qe_option_replaceint(q, QE_KEY_MSGTYPE, 13); }, -1, 0, 0},
        {"a modification", CHARCODE_GSM7, true, [](QE* q) { qe_option_replaceint(q, QE_KEY_MSGTYPE, 17); }, -1, 0, 0},
        {"a delete", CHARCODE_GSM7, true, [](QE* q) { qe_option_replaceint(q, QE_KEY_MSGTYPE, 14); }, 56, -1, -1},
        {"an inquiry answer", CHARCODE_LATIN1, false,
         [](QE* q) { qe_option_replaceint(q, QE_KEY_MSGTYPE, 15); }, 57, 3, -1},
        {"a delete answer", CHARCODE_LATIN1, false,
         [](QE* q) { qe_option_replaceint(q, QE_KEY_MSGTYPE, 16); }, 58, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outgoing part("abc", c.charcode);
        c.arrange(part.qe);
        int rc = ucp_send(c.outgoing ? out_ct : in_ct, part.pdu);
        // Taking the frames out on each round, also after a failure, leaves the lists empty for
        // the next row.
        std::vector<std::string> frames = sent();
        // The part was not taken over here, so pdu keeps its value and the destructor frees it.
        if (c.operation < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(rc, 0);
        // Stops the test before frames[0] is read from an empty list.
        ASSERT_EQ(frames.size(), 1u);
        ucptest::Op back;
        read_back(frames[0], &back);
        EXPECT_EQ(back.op.header.operation, c.operation);
        EXPECT_EQ(back.op.field_mt, c.mt);
        if (c.nb >= 0) {
            // The buffer becomes "/0024/" and the search skips its first slash, which gives
            // "/4/0024/": NB right behind MT 4. The 4 can be fixed because the one row that is
            // sent and has an NB to compare is the 8BIT one.
            char nb[16];
            std::snprintf(nb, sizeof nb, "/%04d/", c.nb);
            EXPECT_NE(frames[0].find(std::string("/4/") + (nb + 1)), std::string::npos) << frames[0];
        }
        // The pending frame took the part over.
        part.pdu = nullptr;
        // No answer to the sent operation ever comes in this test, so the transaction state of
        // both sessions is set up anew before the next row.
        for (connectorchild_t* cc : {session->cc, gateway->cc})
            ucp_trninfo_init(cc);
    }
}

// The refusal has its own return value, which lets the caller tell an empty message from a sent
// one, and no frame is queued. The part stays with Outgoing.
TEST_F(UcpMsgTest, AnEmptyMessageWithRejectEmptyIsNotSent)
{
    flag(out1, CONNECTOR_FLAG(REJECT_EMPTY));
    Outgoing part("");
    EXPECT_EQ(ucp_send(out_ct, part.pdu), UCP_SEND_EMPTY);
    EXPECT_TRUE(sent().empty());
}

TEST(UcpNadc, ReportAddressesAsNadc)
{
    struct Case {
        const char* address;
        const char* nadc;
    } cases[] = {
        {"10.1.2.3:8080", "0100010020038080"},
        {"10.1.2.3:80", "0100010020030080"},
        {"10.1.2.3:9999", "0100010020039999"},
        {"10.1.2.3:10000", ""},
        {"10.1.2.3:65535", ""},
        {"gateway.example:8080", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A new buffer for each row, since text left from the row before would be compared too.
        ucptest::Buf out;
        ucp_nadc_of(c.address, &out.v);
        EXPECT_EQ(out.str(), c.nadc);
    }
}

// Builds operation 51 without sending it, so the fields are read straight from the structure and
// the part stays with Outgoing throughout.
TEST_F(UcpMsgTest, SubmissionFields)
{
    struct Case {
        const char* label;
        // Gets the whole Outgoing, not just its entry, because the report request and the
        // concatenation header belong to the part.
        std::function<void(Outgoing&)> arrange;
        std::function<void(const ucp_op_t&)> check;
    } cases[] = {
        {"report request of failures", [](Outgoing& p) { p.pdu->dlr = 8; },
         [](const ucp_op_t& op) {
             // A report wish of 8 asks for failures alone and becomes NT 2, while 1 and 2 together
             // become NT 3 in the next row. NRq has to be 1 with it, as NT describes the
             // notification that NRq asks for.
             EXPECT_EQ(op.field_nrq, 1);
             EXPECT_EQ(op.field_nt, 2);
         }},
        {"every final report", [](Outgoing& p) { p.pdu->dlr = 1 | 2; },
         [](const ucp_op_t& op) { EXPECT_EQ(op.field_nt, 3); }},
        {"no report", [](Outgoing&) {},
         [](const ucp_op_t& op) {
             // Without a report wish NRq is written as 0, but NT is left out and keeps -1.
             EXPECT_EQ(op.field_nrq, 0);
             EXPECT_EQ(op.field_nt, -1);
         }},
        {"three-digit DLRPID padded", [](Outgoing& p) { qe_option_replace(p.qe, QE_KEY_DLRPID, "539"); },
         [](const ucp_op_t& op) { EXPECT_EQ(text(&op.field_npid), "0539"); }},
        {"five-digit DLRPID unchanged", [](Outgoing& p) { qe_option_replace(p.qe, QE_KEY_DLRPID, "12345"); },
         [](const ucp_op_t& op) { EXPECT_EQ(text(&op.field_npid), "12345"); }},
        {"DLRADDRESS port 80", [](Outgoing& p) { qe_option_replace(p.qe, QE_KEY_DLRADDRESS, "10.1.2.3:80"); },
         [](const ucp_op_t& op) { EXPECT_EQ(text(&op.field_nadc), "0100010020030080"); }},
        {"priority", [](Outgoing& p) { qe_option_replaceint(p.qe, QE_KEY_PRIORITY, 1); },
         [](const ucp_op_t& op) { EXPECT_EQ(op.field_pr, 2); }},
        {"no priority", [](Outgoing&) {}, [](const ucp_op_t& op) { EXPECT_EQ(op.field_pr, 0); }},
        {"XSer: DCS always, billing, single shot, extras", [](Outgoing& p) {
             // The expected XSer reads as type, length and value: 02 01 00 is the DCS, present
             // even for plain text; 0C 04 42494C4C is "BILL"; 0D 01 01 comes from message mode 2;
             // 20 01 07 is the extra element, copied as it stands.
             qe_option_replace(p.qe, QE_KEY_BILLINGID, "BILL");
             qe_option_replaceint(p.qe, QE_KEY_MESSAGEMODE, 2);
             // Three raw bytes which already are a complete element, type 20, length 1, value 07,
             // so nothing is put in front of them.
             qe_option_add2(p.qe, QE_KEY_XSER_EXTRA, "\x20\x01\x07", 3);
         },
         [](const ucp_op_t& op) { EXPECT_EQ(text(&op.field_xser), "0201000C0442494C4C0D0101200107"); }},
        {"XSer: a concatenation header first", [](Outgoing& p) {
             // The element is 01 06 and then the header 05 00 03 12 02 01: five bytes follow, kind
             // 00, three bytes of data, reference 12, two parts, part one. The first sixteen
             // digits are compared, which also proves that it comes before the DCS.
             p.pdu->udh = udh_create(0);
             p.pdu->udh->concatref = 0x12;
             p.pdu->udh->concatmax = 2;
             p.pdu->udh->concatseq = 1;
         },
         [](const ucp_op_t& op) { EXPECT_EQ(text(&op.field_xser).substr(0, 16), "0106050003120201"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outgoing part("abc");
        c.arrange(part);
        ucptest::Op op;
        // The function is called directly, so the test supplies the header: a request, operation
        // 51.
        op.op.header = {0, 0, 'O', UCP_OP_SUBMIT_SHORT_MESSAGE};
        ASSERT_EQ(ucp_op_submit_short_message(out_ct, part.pdu, &op.op), 0);
        c.check(op.op);
    }
}

TEST_F(UcpMsgTest, BillingWithMtBillingCarriesThePartCounts)
{
    flag(out1, CONNECTOR_FLAG(MTBILLING));
    Outgoing part("abc");
    // Twenty-two letters, six more than are kept. The element is 0C 14: hex 14 is 20, the sixteen
    // letters A to P and four digits of part counts.
    qe_option_replace(part.qe, QE_KEY_BILLINGID, "ABCDEFGHIJKLMNOPQRSTUV");
    // The total comes first in the counts and the part's own number second, so 3 parts with number
    // 2 give 0302.
    qe_option_replaceint(part.qe, QE_KEY_PDUSEQMAX, 3);
    part.pdu->seqno = 2;
    ucptest::Buf xser;
    ucp_xser_append(out_ct, &xser.v, part.pdu);
    // 16 bytes of the id, then "0302".
    EXPECT_NE(xser.str().find("0C14" "4142434445464748494A4B4C4D4E4F50" "30333032"), std::string::npos);
}

// A received operation 51 of these fields (number: value).
std::string submit_data(std::initializer_list<std::pair<int, std::string>> values)
{
    // The 5x operations have 33 fields; the numbers in the list are the positions, counted from 1.
    return ucptest::fields(33, values);
}

// Holds what came of one received operation. The entry is null after a refusal and belongs to this
// struct otherwise, so a test must not free it.
struct Received {
    ucptest::Op reply;
    connectorresp_t out = {0, nullptr, nullptr};
    QE* qe = nullptr;
    ~Received() { qe_free(qe); }
};

// Takes the way of a real request: a complete frame is built, parsed in two steps and handed to
// ucp_handle_submit. The frame and the parsed operation end with this function, so neither the
// entry nor the reply may point into them when the test reads them later.
void receive(connectorthread_t* ct, const std::string& data, Received* r, int operation = 51)
{
    ucptest::Op op;
    std::string frame = ucptest::frame(5, 'O', operation, data);
    ASSERT_EQ(ucp_parse_header(nullptr, frame.c_str() + 1, &op.op), 0);
    ASSERT_EQ(ucp_parse_data(nullptr, &op.op, frame.c_str() + 15, static_cast<int>(frame.size()) - 15), 0);
    // The reply carries the request's number 5 and its operation, and the response must point at
    // it before the handler runs, because the handler writes ACK or NACK there.
    r->reply.op.header = {5, 0, 'R', operation};
    r->out.respop = &r->reply.op;
    ucp_handle_submit(ct, &op.op, &r->reply.op, &r->out);
    r->qe = r->out.qe;
}

// Each row gives the fields of one operation 51 and what the entry must hold afterwards. Accepted
// messages are answered with A, the recipient and the stamp, refused ones with N and code 4.
TEST_F(UcpMsgTest, ReceivedMessages)
{
    const std::pair<int, std::string> adc = {1, "4670000001"};
    const std::pair<int, std::string> oadc = {2, "4612345"};
    const std::pair<int, std::string> mt3 = {19, "3"};
    // The hex digits of "Hello".
    const std::pair<int, std::string> hello = {21, "48656C6C6F"};
    struct Case {
        const char* label;
        std::string data;
        // Runs after the connector was put back to its plain settings; null when a row needs
        // nothing special.
        std::function<void(UcpMsgTest&)> arrange;
        std::function<void(QE*)> check; // null: refused with NACK 04 "Invalid message rejected"
    } cases[] = {
        {"NRq 1 NT 3", submit_data({adc, oadc, {4, "1"}, {6, "3"}, mt3, hello}), nullptr,
         [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_DLR), "1"); }},
        {"NRq 1 NT 7", submit_data({adc, oadc, {4, "1"}, {6, "7"}, mt3, hello}), nullptr,
         [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_DLR), "3"); }},
        {"NT 0 with DEFAULT_NT 1", submit_data({adc, oadc, {4, "1"}, {6, "0"}, mt3, hello}),
         [](UcpMsgTest& t) { t.in->ucp_default_nt = 1; }, [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_DLR), "16"); }},
        {"NRq 1 without NT", submit_data({adc, oadc, {4, "1"}, mt3, hello}), nullptr,
         [](QE* q) { EXPECT_LT(qe_option_getint(q, QE_KEY_DLR, -1), 0); }},
        {"PR 1", submit_data({adc, oadc, mt3, hello, {23, "1"}}), nullptr,
         [](QE* q) { EXPECT_LE(qe_option_getint(q, QE_KEY_PRIORITY, 0), 0); }},
        {"PR 2", submit_data({adc, oadc, mt3, hello, {23, "2"}}), nullptr,
         [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_PRIORITY), "1"); }},
        {"XSer DCS F6", submit_data({adc, oadc, {19, "4"}, {21, "0102"}, {31, "0201F6"}}), nullptr,
         [](QE* q) {
             // 02 01 F6 is a DCS of one byte. In F6 the bit of value 4 selects 8-bit data and the
             // two lowest bits, 10, are class 2.
             EXPECT_EQ(opt(q, QE_KEY_CHARCODE), "2");
             EXPECT_EQ(opt(q, QE_KEY_MSGCLASS), "2");
             EXPECT_EQ(opt(q, QE_KEY_MESSAGE), std::string("\x01\x02"));
         }},
        {"XSer single shot", submit_data({adc, oadc, mt3, hello, {31, "0D0101"}}), nullptr,
         [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_MESSAGEMODE), "2"); }},
        {"XSer type 20 kept whole", submit_data({adc, oadc, mt3, hello, {31, "20020A0B"}}), nullptr,
         [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_XSER_EXTRA), std::string("\x20\x02\x0A\x0B")); }},
        {"XSer type 05 skipped whole", submit_data({adc, oadc, mt3, hello, {31, "0503AABBCC0D0101"}}), nullptr,
         [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_MESSAGEMODE), "2"); }},
        {"XSer DCS of length 2 moves by its length", submit_data({adc, oadc, mt3, hello, {31, "0202F5000D0101"}}),
         nullptr, [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_MESSAGEMODE), "2"); }},
        {"XSer billing", submit_data({adc, oadc, mt3, hello, {31, "0C03414243"}}), nullptr,
         [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_BILLINGID), "ABC"); }},
        {"XSer element longer than what is left", submit_data({adc, oadc, mt3, hello, {31, "0105050003"}}), nullptr,
         nullptr},
        {"XSer odd hex", submit_data({adc, oadc, mt3, hello, {31, "0D010"}}), nullptr, nullptr},
        {"Msg not hex", submit_data({adc, oadc, mt3, {21, "48ZZ"}}), nullptr, nullptr},
        {"empty message with REJECT_EMPTY", submit_data({adc, oadc, mt3}),
         [](UcpMsgTest& t) { t.flag(t.in, CONNECTOR_FLAG(REJECT_EMPTY)); }, nullptr},
        {"packed four-letter sender", submit_data({adc, {2, "08D4F29C0E"}, mt3, hello, {29, "5039"}}), nullptr,
         [](QE* q) {
             // The leading 08 counts the hex digits behind it. D4F29C0E are the four letters
             // packed at seven bits each: D4 is 54 for T with the lowest bit of "e" on top. OTOA
             // 5039 is what marks the sender as packed.
             EXPECT_EQ(opt(q, QE_KEY_SOURCEADDR), "Test");
             EXPECT_EQ(opt(q, QE_KEY_SOURCEADDRTON), "5");
         }},
        {"NAdC with NPID", submit_data({adc, oadc, {4, "1"}, {5, "4670999"}, {6, "3"}, {7, "0100"}, mt3, hello}),
         nullptr,
         [](QE* q) {
             // Both values are kept as they came. Without NPID, as in the next row, the address is
             // dropped and the message still accepted.
             EXPECT_EQ(opt(q, QE_KEY_DLRADDRESS), "4670999");
             EXPECT_EQ(opt(q, QE_KEY_DLRPID), "0100");
         }},
        {"NAdC without NPID", submit_data({adc, oadc, {4, "1"}, {5, "4670999"}, {6, "3"}, mt3, hello}), nullptr,
         [](QE* q) { EXPECT_EQ(opt(q, QE_KEY_DLRADDRESS), "<none>"); }},
        {"dynamic report route to the peer",
         submit_data({adc, oadc, {4, "1"}, {5, "1270000000010008"}, {6, "3"}, {7, "0539"}, mt3, hello}),
         [](UcpMsgTest& t) { t.in->dynamic_dlr_route = xstrdup("back"); },
         [](QE* q) {
             EXPECT_EQ(opt(q, QE_KEY_DLRADDRESS), "127.0.0.1:8");
             EXPECT_EQ(opt(q, QE_KEY_ROUTEDLR), "back");
         }},
        {"dynamic report route to another host",
         submit_data({adc, oadc, {4, "1"}, {5, "0100010020030008"}, {6, "3"}, {7, "0539"}, mt3, hello}),
         [](UcpMsgTest& t) { t.in->dynamic_dlr_route = xstrdup("back"); },
         [](QE* q) {
             EXPECT_EQ(opt(q, QE_KEY_DLRADDRESS), "<none>");
             EXPECT_EQ(opt(q, QE_KEY_ROUTEDLR), "<none>");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Rows change the connector that they share, so its settings go back to plain ones first;
        // otherwise a row would pass or fail by what an earlier one left.
        in->ucp_default_nt = 0;
        zek_free(in->dynamic_dlr_route);
        // Set to null at once, because the next row frees this pointer again and most rows never
        // give it a new value.
        in->dynamic_dlr_route = nullptr;
        // A mask of -1 has every bit set and clears the whole flag word. The refresh after it
        // makes the thread object see that.
        connector_clearflags(in, 0, -1);
        refresh();
        if (c.arrange)
            c.arrange(*this);
        Received r;
        receive(in_ct, c.data, &r);
        if (!c.check) {
            EXPECT_EQ(r.qe, nullptr);
            EXPECT_EQ(r.reply.op.a_or_n, 'N');
            EXPECT_EQ(r.reply.op.field_ec, 4);
            EXPECT_EQ(text(&r.reply.op.field_sm), "Invalid message rejected");
            continue;
        }
        // Ends the test here if no entry came, since the checks below read from it.
        ASSERT_NE(r.qe, nullptr);
        EXPECT_EQ(r.reply.op.a_or_n, 'A');
        EXPECT_EQ(text(&r.reply.op.field_adc), "4670000001");
        // The stamp in the ACK is the id the client uses later to ask about the message, so it
        // must be the very one stored with the entry. Twelve characters is the length of a
        // DDMMYYhhmmss stamp.
        EXPECT_EQ(text(&r.reply.op.field_scts), opt(r.qe, QE_KEY_MESSAGEIDIN));
        EXPECT_EQ(vbuf_length(&r.reply.op.field_scts), 12);
        c.check(r.qe);
    }
    // The last row has set a route, which the loop does not reach again, so it is freed here.
    zek_free(in->dynamic_dlr_route);
    in->dynamic_dlr_route = nullptr;
}

// Two equal messages to one recipient are received back to back, most likely within one second.
// The stamp has no finer unit than that, so the ids must be made to differ or an inquiry could not
// tell the messages apart.
TEST_F(UcpMsgTest, StampsAreUniquePerRecipient)
{
    std::string data = submit_data({{1, "4670000001"}, {2, "4612345"}, {19, "3"}, {21, "41"}});
    Received a;
    Received b;
    receive(in_ct, data, &a);
    receive(in_ct, data, &b);
    ASSERT_NE(a.qe, nullptr);
    ASSERT_NE(b.qe, nullptr);
    EXPECT_NE(opt(a.qe, QE_KEY_MESSAGEIDIN), opt(b.qe, QE_KEY_MESSAGEIDIN));
}

// Writes a sender of letters and feeds the result to the receiving side, so packing and unpacking
// are checked against each other and not against fixed digits.
TEST_F(UcpMsgTest, ASentPackedSenderReadsBack)
{
    Outgoing part("hi");
    qe_option_replace(part.qe, QE_KEY_SOURCEADDR, "Test");
    // The type of number 5 marks a sender of letters; it is what makes the field leave packed with
    // OTOA 5039.
    qe_option_replaceint(part.qe, QE_KEY_SOURCEADDRTON, 5);
    vbuf_init(&part.pdu->sourceaddr);
    vbuf_append(&part.pdu->sourceaddr, "Test");
    ucptest::Op op;
    op.op.header = {0, 0, 'O', UCP_OP_SUBMIT_SHORT_MESSAGE};
    ASSERT_EQ(ucp_op_submit_short_message(out_ct, part.pdu, &op.op), 0);
    EXPECT_EQ(text(&op.op.field_otoa), "5039");
    Received r;
    // Just the packed sender is taken from the operation built above; the other fields are plain
    // ones, and 6869 is "hi".
    receive(in_ct,
            submit_data({{1, "4670000001"}, {2, text(&op.op.field_oadc)}, {19, "3"}, {21, "6869"}, {29, "5039"}}),
            &r);
    ASSERT_NE(r.qe, nullptr);
    EXPECT_EQ(opt(r.qe, QE_KEY_SOURCEADDR), "Test");
}

// UCP/EMI on both sides of the driver pair, the client's session read by
// ucp_readop.
class UcpPass : public zektest::DriverPairFixture {
public:
    // The base class gets the protocol, its setup function and the function that reads one
    // operation, and runs the pair with them.
    UcpPass() : DriverPairFixture(PROTOCOL_UCP, ucp_func_setup, ucp_readop) {}
    void SetUp() override
    {
        // The base comes up first and goes down last, so the stamp store is open for as long as
        // the tests use the sessions.
        DriverPairFixture::SetUp();
        scts_db_init();
    }
    void TearDown() override
    {
        scts_db_shutdown();
        DriverPairFixture::TearDown();
    }
};

// Submissions a client writes back to back, each asking for a report,
// reach the reader in one read. It takes them all before it answers: the
// ids it draws are not waited for one by one, and every answer is handed
// over only once the whole pass is on disk, in the order of the
// transaction numbers, each message stored with its report record made.
TEST_F(UcpPass, ABurstInOneReadIsAnsweredInOrderOnceEveryMessageIsStored)
{
    constexpr int kBurst = 6;
    std::vector<std::string> frames;
    for (int i = 0; i < kBurst; i++) {
        std::string hex;
        // Message i is "m" and its number, in hex digits: "m0" becomes 6D30. The differing texts
        // let the test see the order in which the messages were taken.
        for (char c : "m" + std::to_string(i)) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(c));
            hex += digits;
        }
        // The numbers run from 1 to 6, so an answer can be matched to its message below. NRq 1
        // with NT 3 is the report request that makes the report records.
        frames.push_back(ucptest::frame(
            i + 1, 'O', 51, submit_data({{1, "4670000001"}, {2, "4612345"}, {4, "1"}, {6, "3"}, {19, "3"}, {21, hex}})));
    }
    Pass p;
    read_pass(frames, &p);
    // One result for each operation, and 0 each time: no read failed or ended the session.
    EXPECT_EQ(p.reads, std::vector<int>(kBurst, 0));
    EXPECT_FALSE(p.answered_in_pass) << "the answers wait for the end of the pass";
    ASSERT_EQ(p.queued.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; i++)
        EXPECT_EQ(opt(p.queued[i], QE_KEY_MESSAGE), "m" + std::to_string(i)) << "ids are drawn in the order read";
    EXPECT_EQ(p.stored, kBurst);
    EXPECT_EQ(p.reported, kBurst);
    // The two counts belong together. While the pass runs, the stored counter must not yet cover
    // all six ids; at the handover it must, or a client could hold an ACK for an id that is not on
    // disk.
    EXPECT_LT(p.covered_in_pass, kBurst) << "the reader waited for the counter message by message";
    EXPECT_EQ(p.covered_at_handover, kBurst);
    ASSERT_EQ(p.answers.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; i++) {
        ucptest::Op answer;
        // The answer is parsed as the client would do it, so a malformed frame fails here and not
        // in the field checks below.
        ASSERT_EQ(ucptest::parse(p.answers[i], &answer.op), 0) << p.answers[i];
        EXPECT_EQ(answer.op.header.trn, i + 1);
        EXPECT_EQ(answer.op.header.o_r, 'R');
        EXPECT_EQ(answer.op.header.operation, 51);
        EXPECT_EQ(answer.op.a_or_n, 'A') << p.answers[i];
    }
}

}  // namespace
