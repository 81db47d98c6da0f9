// The CIMD2 and SMSCI codec: bodies and headers that parse and that are
// refused, where each parameter goes, the encoded forms checked against
// their wire layout (checksums included), reading frames of both framings
// from a connection with resynchronisation, the limits on bodies and
// values, and the PDU log line without the password.
#include "smsc/cimd2/cimd2.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "connector/connectorchild.h"
#include "support/connectors.h"
#include "support/records.h"
#include "support/testsupport.h"

namespace {

// The initialiser runs before main, so the environment is registered before the first test starts;
// nothing reads the variable afterwards.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

using Op = zektest::OpRecord<cimd2_op_t, CIMD2_READ_SIZE, cimd2_op_init, cimd2_op_clear>;

using zektest::Buf;
using zektest::str;
using zektest::set;

// The checksum of a frame from its wire layout: byte sum modulo 256.
std::string sum_of(const std::string& text)
{
    // Bytes are added as unsigned char, so those above 0x7F do not count as negative. For STX,
    // "40:001" and TAB the sum is 314, and 314 - 256 = 58 gives "3A".
    unsigned sum = 0;
    for (unsigned char c : text)
        sum += c;
    char digits[3];
    // Without the mask 314 would print as 13A and be cut to "13" by the three-byte buffer.
    std::snprintf(digits, sizeof digits, "%02X", sum & 0xFF);
    return digits;
}

std::string cimd2_frame(const std::string& head, const std::string& params)
{
    // The checksum covers STX up to the last TAB, but not itself or ETX. The head is passed
    // without its TAB, while params must bring a TAB after each value.
    std::string text = "\x02" + head + "\t" + params;
    return text + sum_of(text) + "\x03";
}

int parse_body(const std::string& body, int sub, Op& rec)
{
    // The body starts after the header and ends before ETX, so a checksum may still stand at its
    // end. The null first argument lets the parser run without a connector.
    return cimd2_parse_data(nullptr, body.data(), static_cast<int>(body.size()), sub, &rec.op);
}

TEST(Cimd2Codec, BodiesParseOrAreRefused)
{
    const int C = SUBPROTOCOL_DEFAULT, S = SUBPROTOCOL_SMSCI;
    // dest and userdata are compared after a refusal as well: "033:hi" TAB "021:" returns -1 but
    // leaves "hi" in place, so parameters read before the fault stay in the operation. A checksum
    // is told from a parameter by having no colon after it: "55" is dropped, whereas the three
    // digits "123" are an error in CIMD2 and accepted in SMSCI.
    struct Case {
        const char* label;
        int sub;
        std::string body;
        int rc;
        std::string dest;
        std::string userdata;
    } cases[] = {
        {"checksum digits read as a key and dropped", C, "021:123\t033:hi\t55", 0, "123", "hi"},
        {"checksum letters end the parameters", C, "021:123\t033:hi\t3A", 0, "123", "hi"},
        {"no checksum", C, "021:123\t033:hi\t", 0, "123", "hi"},
        {"only a checksum", C, "3A", 0, "", ""},
        {"two bytes are taken unparsed", C, "x\t", 0, "", ""},
        {"three digits with no value (CIMD2)", C, "123", -1, "", ""},
        {"three digits with no value (SMSCI)", S, "123", 0, "", ""},
        {"last value without TAB", C, "033:hi\t021:123", 0, "123", "hi"},
        {"last value empty without TAB", C, "033:hi\t021:", -1, "", "hi"},
        {"a byte that starts nothing", C, "021:1\t#", -1, "1", ""},
        {"a parameter twice keeps the last", C, "021:1\t021:2\t", 0, "2", ""},
        {"an endless parameter number", C, "9999999999:1\t", -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Op rec;
        EXPECT_EQ(parse_body(c.body, c.sub, rec), c.rc);
        EXPECT_EQ(str(&rec.op.field_destaddr), c.dest);
        EXPECT_EQ(str(&rec.op.field_userdata), c.userdata);
    }
}

TEST(Cimd2Codec, ParametersGoToTheirMembersOrTheOptionSet)
{
    Op rec;
    ASSERT_EQ(parse_body("901:a:b\t066:7\t061:4\t067:x\t777:odd\t000:zero\t050:-3\t", SUBPROTOCOL_DEFAULT, rec), 0);
    // The first colon ends the parameter number; later ones belong to the value.
    EXPECT_EQ(str(&rec.op.field_errortext), "a:b");
    // In a body parsed this way 066 lands in the option set, and the member of the same meaning
    // keeps its 0.
    EXPECT_STREQ(xlp_oh_get(&rec.op.oh, CIMD2_FIELD_MESSAGECOUNT), "7");
    EXPECT_EQ(rec.op.field_messagecount, 0);
    EXPECT_EQ(rec.op.field_statuscode, 4);
    // A value that is not a number, here "x", leaves 0 without failing the parse.
    EXPECT_EQ(rec.op.field_priority, 0);
    // A number the codec has no member for is kept as text under that number.
    EXPECT_STREQ(xlp_oh_get(&rec.op.oh, 777), "odd");
    // Number 000 is accepted by the parser but not stored.
    EXPECT_EQ(xlp_oh_get(&rec.op.oh, 0), nullptr);
    EXPECT_EQ(rec.op.field_vprel, -3);
    // The members for absent codes hold -1, because 0 is a real value for them: cancel mode 0 goes
    // out as 059:0.
    EXPECT_EQ(rec.op.field_cancelmode, -1);
    EXPECT_EQ(rec.op.field_errorcode, -1);
}

TEST(Cimd2Codec, HeadersParseOnlyFromDigits)
{
    // The CIMD2 header has a fixed shape of two digits, colon, three digits and TAB. SMSCI takes
    // unpadded numbers, lets the transaction number be missing (read as 0) and goes past 255, but
    // refuses a third digit in the operation and ten digits in the number.
    const int C = SUBPROTOCOL_DEFAULT, S = SUBPROTOCOL_SMSCI;
    struct Case {
        const char* label;
        int sub;
        std::string head;
        int rc;
        int operation;
        int trn;
    } cases[] = {
        {"CIMD2", C, "03:001\t", 0, 3, 1},
        {"CIMD2 number 255", C, "53:255\t", 0, 53, 255},
        {"CIMD2 letters", C, "0x:001\t", -1, 0, 0},
        {"CIMD2 letter in the number", C, "03:0a1\t", -1, 0, 0},
        {"CIMD2 no colon", C, "03;001\t", -1, 0, 0},
        {"CIMD2 too short", C, "03:0", -1, 0, 0},
        {"CIMD2 one byte", C, "0", -1, 0, 0},
        {"SMSCI unpadded", S, "3:7", 0, 3, 7},
        {"SMSCI numbers past 255", S, "53:70001", 0, 53, 70001},
        {"SMSCI without number", S, "40", 0, 40, 0},
        {"SMSCI letters", S, "4a:1", -1, 0, 0},
        {"SMSCI sign", S, "-3:1", -1, 0, 0},
        {"SMSCI ten digits", S, "3:1234567890", -1, 0, 0},
        {"SMSCI operation of three digits", S, "722:1", -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Op rec;
        EXPECT_EQ(cimd2_parse_header(nullptr, c.head.data(), static_cast<int>(c.head.size()), c.sub, &rec.op), c.rc);
        // After a refusal the two numbers are not compared, so the zeros in those rows state
        // nothing about the operation.
        if (c.rc == 0) {
            EXPECT_EQ(rec.op.header.operation, c.operation);
            EXPECT_EQ(rec.op.header.trn, c.trn);
        }
    }
}

TEST(Cimd2Codec, ValuesAndBodiesAboveTheLimitsAreRefused)
{
    Op rec;
    // The limit counts the value alone, without "033:" and the TAB: one octet above it is refused,
    // exactly CIMD2_MAX_VALUE is taken whole.
    std::string long_value = "033:" + std::string(CIMD2_MAX_VALUE + 1, 'a') + "\t";
    EXPECT_EQ(parse_body(long_value, SUBPROTOCOL_DEFAULT, rec), -1);
    std::string at_limit = "033:" + std::string(CIMD2_MAX_VALUE, 'a') + "\t";
    Op ok;
    EXPECT_EQ(parse_body(at_limit, SUBPROTOCOL_DEFAULT, ok), 0);
    EXPECT_EQ(vbuf_length(&ok.op.field_userdata), CIMD2_MAX_VALUE);
    // The body as a whole has its own limit, also exceeded by one octet here.
    std::string huge(CIMD2_MAX_BODY + 1, '1');
    Op big;
    EXPECT_EQ(parse_body(huge, SUBPROTOCOL_DEFAULT, big), -1);
}

std::string encode(const cimd2_op_t* op, int sub)
{
    Buf out;
    cimd2_encode_pdu(op, &out.v, sub);
    return out.str();
}

TEST(Cimd2Codec, EncodesTheWireLayout)
{
    // fill is a plain function pointer, so the lambdas in the table cannot capture anything. Each
    // row sets the members it needs on a freshly initialised operation, and whatever else turns up
    // in the expected frame is written by the encoder for unset members.
    struct Case {
        const char* label;
        void (*fill)(cimd2_op_t*);
        int sub;
        // The literals are split after "\x02" because a hex escape takes in the hex digits that
        // follow it; "\x0240" would be read as one character.
        std::string expected;
    } cases[] = {
        {"ALIVE", [](cimd2_op_t* op) { op->header = {1, CIMD2_OP_ALIVE}; }, SUBPROTOCOL_DEFAULT,
         "\x02" "40:001\t3A\x03"},
        {"ALIVE over SMSCI", [](cimd2_op_t* op) { op->header = {1, CIMD2_OP_ALIVE}; }, SUBPROTOCOL_SMSCI,
         "<40:1\t\r\n"},
        {"SUBMIT with text only",
         [](cimd2_op_t* op) {
             // 030 was not set, yet it appears as 0 in the frame. The bytes add up to 1365, and
             // 1365 - 5 * 256 = 85 gives the checksum 55.
             op->header = {1, CIMD2_OP_SUBMIT_MESSAGE};
             set(&op->field_destaddr, "123");
             set(&op->field_userdata, "hi");
         },
         SUBPROTOCOL_DEFAULT, "\x02" "03:001\t021:123\t030:0\t033:hi\t55\x03"},
        {"number 255 and 7",
         [](cimd2_op_t* op) { op->header = {255, CIMD2_OP_SUBMIT_MESSAGE}; }, SUBPROTOCOL_DEFAULT,
         cimd2_frame("03:255", "030:0\t")},
        {"number 7 over SMSCI", [](cimd2_op_t* op) { op->header = {7, CIMD2_OP_SUBMIT_MESSAGE}; }, SUBPROTOCOL_SMSCI,
         "<3:7\t030:0\t\r\n"},
        {"SMSCI numbers past 255", [](cimd2_op_t* op) { op->header = {70001, CIMD2_OP_ALIVE}; },
         SUBPROTOCOL_SMSCI, "<40:70001\t\r\n"},
        {"067 at 0 left out, 056 and 067 written above 0",
         [](cimd2_op_t* op) {
             // The parameters come out in the encoder's order, 050, 056, 067, whatever the order
             // of these assignments.
             op->header = {3, CIMD2_OP_SUBMIT_MESSAGE};
             op->field_status_report_req = 63;
             op->field_priority = 1;
             op->field_vprel = 167;
         },
         SUBPROTOCOL_DEFAULT, cimd2_frame("03:003", "030:0\t050:167\t056:63\t067:1\t")},
        {"LOGOUT_RESP with an error has no parameters",
         [](cimd2_op_t* op) {
             // The error code set here does not reach the wire, unlike the one of SUBMIT_RESP in
             // the next row.
             op->header = {5, CIMD2_OP_LOGOUT_RESP};
             op->field_errorcode = 2;
         },
         SUBPROTOCOL_DEFAULT, cimd2_frame("52:005", "")},
        {"SUBMIT_RESP with an error",
         [](cimd2_op_t* op) {
             op->header = {9, CIMD2_OP_SUBMIT_MESSAGE_RESP};
             op->field_errorcode = 1;
             set(&op->field_errortext, "no");
         },
         SUBPROTOCOL_DEFAULT, cimd2_frame("53:009", "900:1\t901:no\t")},
        {"DELIVERY_REQUEST_RESP writes 066 always",
         [](cimd2_op_t* op) { op->header = {11, CIMD2_OP_DELIVERY_REQUEST_RESP}; }, SUBPROTOCOL_DEFAULT,
         cimd2_frame("55:011", "066:0\t")},
        {"status report writes 061 and 062 always",
         [](cimd2_op_t* op) {
             // The status members are left unset, and their -1 is written out as it stands.
             op->header = {13, CIMD2_OP_DELIVER_STATUS_REPORT};
             set(&op->field_destaddr, "46");
             set(&op->field_scts, "261214101010");
         },
         SUBPROTOCOL_DEFAULT, cimd2_frame("23:013", "021:46\t060:261214101010\t061:-1\t062:-1\t")},
        {"cancel with its mode",
         [](cimd2_op_t* op) {
             op->header = {15, CIMD2_OP_CANCEL_MESSAGE};
             set(&op->field_destaddr, "46");
             // Mode 0 must be written; a test for "above 0" would lose it.
             op->field_cancelmode = 0;
         },
         SUBPROTOCOL_DEFAULT, cimd2_frame("06:015", "021:46\t059:0\t")},
        {"LOGIN", [](cimd2_op_t* op) {
             op->header = {1, CIMD2_OP_LOGIN};
             set(&op->field_useridentity, "u");
             set(&op->field_password, "p");
         },
         SUBPROTOCOL_DEFAULT, cimd2_frame("01:001", "010:u\t011:p\t")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Op rec;
        c.fill(&rec.op);
        EXPECT_EQ(encode(&rec.op, c.sub), c.expected);
    }
}

TEST(Cimd2Codec, ParameterWriters)
{
    Buf out;
    // A null value writes nothing even when a length is given, and neither does a length of 0 with
    // a value.
    cimd2_add_field2(&out.v, 21, nullptr, 3);
    cimd2_add_field2(&out.v, 21, "x", 0);
    cimd2_add_hexfield(&out.v, 34, "\x01\xAB", 2);
    // The last argument is a bound the value must exceed, so -1 against -1 and 0 against 0 are
    // both left out, while cimd2_add_fieldint writes even -5.
    cimd2_add_fieldint_above(&out.v, 50, -1, -1);
    cimd2_add_fieldint_above(&out.v, 67, 0, 0);
    cimd2_add_fieldint(&out.v, 30, -5);
    EXPECT_EQ(out.str(), "034:01AB\t030:-5\t");
    // No value can end the frame or its parameter early.
    Buf text;
    // STX, ETX and TAB inside the value become "?", since they would end the frame or the
    // parameter; CR and LF have no such meaning in this framing and stay. The literal is cut
    // before "b" and "c" because both are hex digits.
    cimd2_add_field2(&text.v, 27, "a\x02" "b\x03" "c\td\r\n", 9);
    EXPECT_EQ(text.str(), "027:a?b?c?d\r\n\t");
    char digits[3];
    cimd2_checksum("\x02" "40:001\t", 8, digits);
    EXPECT_STREQ(digits, "3A");
}

// Reads frames written into one end of a socket pair through cc.
class Reader {
public:
    // conn is declared before cc because cc is built from it. The socket pair is checked with
    // EXPECT, as a fatal assertion cannot be used in a constructor.
    Reader(const char* name, int sub) : conn(name), cc(conn, 0)
    {
        conn->protocol = PROTOCOL_CIMD2;
        conn->subprotocol = static_cast<subprotocol_t>(sub);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
    }
    // Closes the writing end alone; sv[0] was handed to cc->FD.
    ~Reader() { close(sv[1]); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    void send(const std::string& bytes) const
    {
        ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int read(Op& rec)
    {
        deadline_t deadline;
        deadline_init(5, &deadline);
        return cimd2_read_operation(cc, &rec.op, &deadline);
    }
    zektest::Connector conn;
    zektest::Instance cc;
    int sv[2] = {-1, -1};
};

TEST(Cimd2Codec, ReadsCimd2FramesAndResynchronises)
{
    Reader r("cimd2-read", SUBPROTOCOL_DEFAULT);
    // "noise" is skipped up to the first STX. The second frame has a letter in its header and is
    // refused alone, without harm to the next one. The third carries FF where its sum is 57 and
    // the fourth has no checksum; both are read.
    r.send("noise" + cimd2_frame("03:001", "021:123\t033:hi\t") + "\x02" "0x:001\t021:1\t00\x03" +
           "\x02" "03:003\t021:123\t033:hi\tFF\x03" + "\x02" "40:005\t\x03");
    struct Expect {
        int rc;
        int operation;
        int trn;
        const char* dest;
    } expected[] = {{0, 3, 1, "123"}, {-1, 0, 0, ""}, {0, 3, 3, "123"}, {0, 40, 5, ""}};
    for (const Expect& e : expected) {
        Op rec;
        EXPECT_EQ(r.read(rec), e.rc);
        EXPECT_EQ(rec.op.header.operation, e.operation);
        EXPECT_EQ(rec.op.header.trn, e.trn);
        EXPECT_EQ(str(&rec.op.field_destaddr), e.dest);
    }
    close(r.sv[1]);
    // Marks the end as closed, so that the destructor does not close a descriptor number that may
    // have been given out again.
    r.sv[1] = -1;
    Op rec;
    // The end of the stream gives -2, which a caller can tell from the -1 of a refused frame,
    // after which reading may go on.
    EXPECT_EQ(r.read(rec), -2);
}

TEST(Cimd2Codec, ReadsSmsciLinesLeavingTheLineFeed)
{
    Reader r("smsci-read", SUBPROTOCOL_SMSCI);
    // Bytes before "<" are skipped. That covers the ">" and line feed at the start as well as the
    // line feed still waiting after the carriage return that ended the line before.
    r.send(">\n<3:7\t021:123\t\r\n<53:300\t060:261214101010\t\r\n<40:9\t\r\n");
    struct Expect {
        int operation;
        int trn;
    } expected[] = {{3, 7}, {53, 300}, {40, 9}};
    for (const Expect& e : expected) {
        Op rec;
        EXPECT_EQ(r.read(rec), 0);
        EXPECT_EQ(rec.op.header.operation, e.operation);
        EXPECT_EQ(rec.op.header.trn, e.trn);
    }
}

TEST(Cimd2Codec, AFrameWithoutEndWithinTheLimitIsDropped)
{
    Reader r("cimd2-long", SUBPROTOCOL_DEFAULT);
    std::string endless = "\x02" "03:001\t033:" + std::string(CIMD2_MAX_BODY + 10, 'a');
    // Written from a second thread, because a blocking write of this size may not fit the socket
    // buffer until the reader takes bytes out.
    std::thread writer([&] { r.send(endless + cimd2_frame("40:003", "")); });
    Op first;
    EXPECT_EQ(r.read(first), -1);
    Op next;
    // The rest of the endless frame is passed over up to the next STX, so the ALIVE behind it is
    // read intact.
    EXPECT_EQ(r.read(next), 0);
    EXPECT_EQ(next.op.header.operation, CIMD2_OP_ALIVE);
    EXPECT_EQ(next.op.header.trn, 3);
    // The checks above are EXPECT and not ASSERT: returning before this join would destroy a
    // running thread and end the program.
    writer.join();
}

TEST(Cimd2Codec, PduLogHidesThePasswordAndShowsTextInHex)
{
    Op rec;
    rec.op.header = {1, CIMD2_OP_LOGIN};
    set(&rec.op.field_useridentity, "user");
    set(&rec.op.field_password, "secret");
    set(&rec.op.field_userdata, "hi");
    rec.op.field_errorcode = 3;
    xlp_option_add(&rec.op.oh, 777, "A");
    Buf op, trn, fields;
    cimd2_pdulog_text(&rec.op, &op.v, &trn.v, &fields.v);
    EXPECT_EQ(op.str(), "1 (LOGIN)");
    EXPECT_EQ(trn.str(), "trn:1 ERRORCODE:3");
    // User data is shown in hex, "hi" as 68 69, and so is the value of a parameter without a name,
    // which appears as "?" and its number. The password is replaced by four stars whatever its
    // length.
    EXPECT_EQ(fields.str(), "USERIDENTITY:user PASSWORD:**** USERDATA:6869 ?777:41");
    EXPECT_EQ(fields.str().find("secret"), std::string::npos);
}

TEST(Cimd2Codec, Names)
{
    EXPECT_STREQ(cimd2_opname(73), "DELIVER_STATUS_REPORT_RESPONSE");
    EXPECT_STREQ(cimd2_opname(7), "UNKNOWN");
    EXPECT_STREQ(cimd2_fieldname(66), "MESSAGECOUNT");
    // An unknown operation gives the text "UNKNOWN", but an unknown field gives a null pointer
    // that a caller has to check.
    EXPECT_EQ(cimd2_fieldname(12), nullptr);
}

}  // namespace
