// The UCP/EMI codec: frames that parse and frames that are refused (with
// the reader's result), results with and without the centre's id, the
// encoded forms of operations and results checked against their wire
// layout, a round trip per parse list, reading from a connection, the PDU
// log line without the password, and the time and address-type forms.
#include "smsc/ucp/ucp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/zonetime.h"
#include "connector/connectorchild.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "support/pinnedzone.h"
#include "ucptest.h"
#include "support/testsupport.h"

namespace {

using ucptest::Buf;
using ucptest::frame;
using ucptest::Op;
using ucptest::parse;
using ucptest::fields;
using ucptest::str;

// Checks the codec in both directions. One group of tests builds wire text with frame() and
// fields(), parses it into a fresh Op and compares the members; another fills an Op, encodes it
// into a Buf and compares the bytes; the round trip joins the two paths. Two return codes tell
// failures apart: -2 when the frame itself cannot be read, -1 when its data does not fit the
// operation. The environment is registered during static initialisation, and its pointer is not
// used again.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

// An operation 51 whose 33 fields are all there, most of them empty:
// AdC, OAdC, MT, Msg, OTOA and XSer.
std::string submit_fields(int count = 33)
{
    // The keys are field positions counted from 1, and positions not listed stay empty. A smaller
    // count drops fields from the end: 32 loses only the empty field 33.
    return fields(count, {{1, "4670123"}, {2, "12345"}, {19, "3"}, {21, "48656C6C6F"}, {29, "1139"}, {31, "020108"}});
}

std::string login60(int count = 12)
{
    // The positions hold OAdC, OTON, ONPI, STYP, PWD and, after an empty sixth, VERS. The password
    // is in hex: 414243 is ABC.
    return fields(count, {{1, "user"}, {2, "6"}, {3, "5"}, {4, "1"}, {5, "414243"}, {7, "0100"}});
}

// A frame with one header byte replaced.
std::string with_header_byte(std::string whole, int pos, char c)
{
    // pos counts from the byte after STX, hence the 1 added. Positions 0 and 1 are the transaction
    // number, 2 a slash, 3 to 7 LEN and 8 the next slash.
    whole[static_cast<size_t>(1 + pos)] = c;
    return whole;
}

TEST(UcpCodec, FramesParseOrAreRefused)
{
    std::string good = frame(1, 'O', 51, submit_fields());
    std::string short51 = frame(1, 'O', 51, submit_fields(32));
    std::string wrong_sum = good;
    // The last checksum digit stands just before ETX, at size() - 2. Turning 0 into 1 and anything
    // else into 0 makes sure that it changes.
    wrong_sum[wrong_sum.size() - 2] = wrong_sum[wrong_sum.size() - 2] == '0' ? '1' : '0';
    // LEN counts the characters between STX and ETX: 14 of header, the data and 2 of checksum. The
    // least possible value is therefore 16, which makes 15 too small, and 65536 is one past 65535.
    // Some literals are split after the STX escape because the digits that follow would otherwise
    // be read as part of it.
    struct Case {
        const char* label;
        std::string whole;
        int rc;
        const char* logged; // a text the general or debug log holds, or ""
    } cases[] = {
        {"51 with all 33 fields", good, 0, ""},
        {"51 with its last field missing", short51, -1, ""},
        {"a wrong checksum is accepted", wrong_sum, 0, ""},
        {"a byte not printable at 5", with_header_byte(good, 5, '\x01'), -2, "corrupted UCP header at pos 5"},
        {"'|' for the first slash", with_header_byte(good, 2, '|'), -2, "missing slash at pos 2"},
        {"'|' for the second slash", with_header_byte(good, 8, '|'), -2, "missing slash at pos 8"},
        {"LEN starting with 7", with_header_byte(good, 3, '7'), -2, "corrupted UCP header"},
        {"LEN 15", "\x02" "01/00015/O/31/00\x03", -2, "corrupted UCP header"},
        {"LEN 65536", "\x02" "01/65536/O/31/00\x03", -2, "corrupted UCP header"},
        {"TT ~~", "\x02~~/00019/R/60/A//00\x03", -2, "corrupted UCP header: 7E 7E 2F"},
        {"OT not digits", "\x02" "01/00019/R/6x/A//00\x03", -2, "corrupted UCP header"},
        {"operation 2 has no parse list", frame(1, 'O', 2, "1/2/3/"), -1, "operation 2 is not read"},
        {"operation 31", frame(2, 'O', 31, "0/0539/"), 0, ""},
        {"operation 60", frame(3, 'O', 60, login60()), 0, ""},
        {"operation 60 short by one field", frame(3, 'O', 60, login60(11)), -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new sink for each case keeps the log lines of an earlier case from satisfying this
        // search.
        zektest::LogSink log(LOG_DEBUG);
        Op rec;
        EXPECT_EQ(parse(c.whole, &rec.op), c.rc);
        // An empty text means that the row claims nothing about the log, not that the log must be
        // empty.
        if (*c.logged != '\0') {
            EXPECT_NE(log.text("debug").find(c.logged), std::string::npos) << log.text("debug");
        }
    }
}

TEST(UcpCodec, FieldsGoToTheirMembersOrTheOptionSet)
{
    Op rec;
    ASSERT_EQ(parse(frame(7, 'O', 51, submit_fields()), &rec.op), 0);
    EXPECT_EQ(rec.op.header.trn, 7);
    EXPECT_EQ(rec.op.header.o_r, 'O');
    EXPECT_EQ(rec.op.header.operation, 51);
    // datalen covers the data part alone, while LEN on the wire counts the header and checksum
    // too.
    EXPECT_EQ(rec.op.header.datalen, submit_fields().size());
    EXPECT_EQ(str(&rec.op.field_adc), "4670123");
    EXPECT_EQ(str(&rec.op.field_oadc), "12345");
    EXPECT_EQ(rec.op.field_mt, 3);
    EXPECT_EQ(str(&rec.op.field_msg), "48656C6C6F");
    EXPECT_EQ(str(&rec.op.field_otoa), "1139");
    EXPECT_EQ(str(&rec.op.field_xser), "020108");
    // Empty NT and Dst read as -1, so that a received 0 can be told from a field left out. An
    // empty NRq reads as 0.
    EXPECT_EQ(rec.op.field_nt, -1);
    EXPECT_EQ(rec.op.field_dst, -1);
    EXPECT_EQ(rec.op.field_nrq, 0);

    Op login;
    ASSERT_EQ(parse(frame(3, 'O', 60, login60()), &login.op), 0);
    EXPECT_EQ(str(&login.op.field_oadc), "user");
    EXPECT_EQ(login.op.field_styp, 1);
    EXPECT_EQ(str(&login.op.field_pwd), "414243");
    // Received values of the fields the driver only sends stay options.
    EXPECT_STREQ(xlp_oh_get(&login.op.oh, UCP_FIELD_OTON), "6");
    EXPECT_STREQ(xlp_oh_get(&login.op.oh, UCP_FIELD_ONPI), "5");
    EXPECT_STREQ(xlp_oh_get(&login.op.oh, UCP_FIELD_VERS), "0100");
    // After a parse field_oton is empty although OTON was received, so a reader has to ask the
    // option set.
    EXPECT_EQ(vbuf_length(&login.op.field_oton), 0);
}

TEST(UcpCodec, ResultsCarryTheCentresIdOrTheError)
{
    // Operation 51 has an empty field before the recipient and time stamp, operation 1 has not.
    // The colon splits them: 4670123:141226120000 puts 4670123 in field_adc and the rest in
    // field_scts. Without a colon a result of 51 leaves both empty, and field_sm as well.
    struct Case {
        const char* label;
        int operation;
        std::string data;
        char a_or_n;
        int ec;
        const char* adc;
        const char* scts;
        const char* sm;
    } cases[] = {
        {"ACK of 51 with recipient and time stamp", 51, "A//4670123:141226120000/", 'A', 0, "4670123", "141226120000", ""},
        {"ACK of 51 without a colon", 51, "A//4670123/", 'A', 0, "", "", ""},
        {"ACK of 30 keeps the centre's id", 30, "A//4670123:141226120000/", 'A', 0, "4670123", "141226120000", ""},
        {"ACK of 1", 1, "A/4670123:141226120000/", 'A', 0, "4670123", "141226120000", ""},
        {"ACK of 60", 60, "A//", 'A', 0, "", "", ""},
        {"ACK of 31 with a text", 31, "A/ok/", 'A', 0, "", "", "ok"},
        {"NACK with an error", 51, "N/07/bad password/", 'N', 7, "", "", "bad password"},
        {"NACK without an error", 60, "N//text/", 'N', 0, "", "", "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Op rec;
        ASSERT_EQ(parse(frame(5, 'R', c.operation, c.data), &rec.op), 0);
        EXPECT_EQ(rec.op.a_or_n, c.a_or_n);
        // The error is read as a number, so 07 gives 7. A NACK with an empty error gives 0, just
        // as an ACK does, and only a_or_n tells the two apart.
        EXPECT_EQ(rec.op.field_ec, c.ec);
        EXPECT_EQ(str(&rec.op.field_adc), c.adc);
        EXPECT_EQ(str(&rec.op.field_scts), c.scts);
        EXPECT_EQ(str(&rec.op.field_sm), c.sm);
    }
}

// Encoded frames against their wire layout.
TEST(UcpCodec, EncodesOperationsAndResults)
{
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the Op they are given.
        void (*fill)(ucp_op_t* op);
        // 1 asks for the result form and 0 for the operation form, in step with the R or O in the
        // row's header.
        int response;
        std::string whole;
    } cases[] = {
        {"ACK of 60: LEN 19", [](ucp_op_t* op) { op->header = {1, 0, 'R', 60}; op->a_or_n = 'A'; }, 1,
         frame(1, 'R', 60, "A//")},
        {"ACK of 55: three slashes", [](ucp_op_t* op) { op->header = {2, 0, 'R', 55}; op->a_or_n = 'A'; }, 1,
         frame(2, 'R', 55, "A///")},
        {"ACK of 51", [](ucp_op_t* op) {
             // The header members are trn, datalen, o_r and operation. datalen can stay 0 because
             // the encoder works out LEN from what it writes: an ACK of 60 has 14 header
             // characters, A// and 2 checksum digits, 19 in all.
             op->header = {3, 0, 'R', 51};
             op->a_or_n = 'A';
             ucptest::set(&op->field_adc, "4670123");
             ucptest::set(&op->field_scts, "141226120000");
         }, 1, frame(3, 'R', 51, "A//4670123:141226120000/")},
        {"NACK 04 with a text", [](ucp_op_t* op) {
             op->header = {4, 0, 'R', 51};
             op->a_or_n = 'N';
             // The error is written with two digits, so 4 becomes 04.
             op->field_ec = 4;
             ucptest::set(&op->field_sm, "no");
         }, 1, frame(4, 'R', 51, "N/04/no/")},
        {"NACK of undecided result without error", [](ucp_op_t* op) { op->header = {4, 0, 'R', 58}; }, 1,
         frame(4, 'R', 58, "N///")},
        {"31", [](ucp_op_t* op) {
             op->header = {9, 0, 'O', 31};
             ucptest::set(&op->field_adc, "0");
             ucptest::set(&op->field_npid, "0539");
         }, 0, frame(9, 'O', 31, "0/0539/")},
        {"60", [](ucp_op_t* op) {
             op->header = {1, 0, 'O', 60};
             ucptest::set(&op->field_oadc, "user");
             ucptest::set(&op->field_oton, "6");
             ucptest::set(&op->field_onpi, "5");
             op->field_styp = 1;
             ucptest::set(&op->field_pwd, "414243");
             ucptest::set(&op->field_vers, "0100");
             // 0 is a value here, not an absence, and is written as 00 in the eleventh of the
             // twelve fields.
             op->field_opid = 0;
         }, 0, frame(1, 'O', 60, "user/6/5/1/414243//0100////00//")},
        {"1", [](ucp_op_t* op) {
             op->header = {10, 0, 'O', 1};
             ucptest::set(&op->field_adc, "123");
             op->field_mt = 3;
             ucptest::set(&op->field_msg, "4869");
         }, 0, frame(10, 'O', 1, "123///3/4869/")},
        {"3", [](ucp_op_t* op) {
             // The list has sixteen fields. MT and Msg are the last two, and the 0 in the fourth
             // is written although no member was set for it here.
             op->header = {11, 0, 'O', 3};
             ucptest::set(&op->field_adc, "123");
             op->field_mt = 2;
             ucptest::set(&op->field_msg, "12");
         }, 0, frame(11, 'O', 3, "123///0///////////2/12/")},
        {"30", [](ucp_op_t* op) {
             op->header = {12, 0, 'O', 30};
             ucptest::set(&op->field_adc, "123");
             // NRq is the fourth field, VP the ninth and Msg the tenth and last; there is no field
             // for MT.
             op->field_nrq = 1;
             ucptest::set(&op->field_vp, "0101301200");
             ucptest::set(&op->field_msg, "4869");
         }, 0, frame(12, 'O', 30, "123///1/////0101301200/4869/")},
        {"51", [](ucp_op_t* op) {
             op->header = {13, 0, 'O', 51};
             ucptest::set(&op->field_adc, "4670123");
             ucptest::set(&op->field_oadc, "12345");
             op->field_mt = 3;
             // NB counts bits: the five octets of Hello make 40, written with four digits as 0040.
             op->field_nb = 40;
             ucptest::set(&op->field_msg, "48656C6C6F");
             ucptest::set(&op->field_otoa, "1139");
             ucptest::set(&op->field_xser, "020108");
         }, 0, frame(13, 'O', 51, fields(33, {{1, "4670123"}, {2, "12345"}, {19, "3"}, {20, "0040"}, {21, "48656C6C6F"}, {29, "1139"}, {31, "020108"}}))},
        {"an operation without fields", [](ucp_op_t* op) { op->header = {14, 0, 'O', 99}; }, 0,
         frame(14, 'O', 99, "/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Op rec;
        c.fill(&rec.op);
        Buf out;
        ucp_op_encode(&rec.op, &out.v, c.response);
        // Comparing whole frames covers LEN and the checksum along with the fields.
        EXPECT_EQ(out.str(), c.whole);
    }
}

// Each parse list: what is encoded reads back into the same members.
TEST(UcpCodec, RoundTripPerParseList)
{
    // Each operation is given the same members, though no list carries them all. The checks below
    // narrow down to what the operation at hand has on the wire.
    for (int operation : {1, 3, 30, 31, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60}) {
        SCOPED_TRACE(operation);
        Op sent;
        sent.op.header = {42, 0, 'O', operation};
        ucptest::set(&sent.op.field_adc, "4670123");
        ucptest::set(&sent.op.field_oadc, operation == 60 ? "user" : "12345");
        ucptest::set(&sent.op.field_npid, "0539");
        ucptest::set(&sent.op.field_ddt, "0101301200");
        ucptest::set(&sent.op.field_msg, "4869");
        ucptest::set(&sent.op.field_scts, "010130120000");
        ucptest::set(&sent.op.field_pwd, "414243");
        sent.op.field_mt = 3;
        sent.op.field_dd = 1;
        sent.op.field_nrq = 1;
        sent.op.field_nt = 3;
        // An empty Dst would read back as -1, so a 0 that returns shows that the field was really
        // sent.
        sent.op.field_dst = 0;
        sent.op.field_styp = 1;
        Buf out;
        ucp_op_encode(&sent.op, &out.v, 0);
        Op got;
        ASSERT_EQ(parse(out.str(), &got.op), 0) << out.str();
        EXPECT_EQ(got.op.header.trn, 42);
        EXPECT_EQ(got.op.header.operation, operation);
        if (operation == 60) {
            EXPECT_EQ(str(&got.op.field_oadc), "user");
            EXPECT_EQ(str(&got.op.field_pwd), "414243");
            EXPECT_EQ(got.op.field_styp, 1);
            // The checks below are on message fields, which a login does not carry.
            continue;
        }
        EXPECT_EQ(str(&got.op.field_adc), "4670123");
        if (operation == 31) {
            EXPECT_EQ(str(&got.op.field_npid), "0539");
            // Operation 31 has just two fields, AdC and NPID, so nothing further can come back.
            continue;
        }
        EXPECT_EQ(str(&got.op.field_oadc), "12345");
        EXPECT_EQ(str(&got.op.field_msg), "4869");
        if (operation != 30) {
            EXPECT_EQ(got.op.field_mt, 3);
        }
        // Among the operations still here only 1 is left out: its five fields have no room for DD
        // and DDT.
        if (operation == 3 || operation == 30 || operation >= 50) {
            EXPECT_EQ(got.op.field_dd, 1);
            EXPECT_EQ(str(&got.op.field_ddt), "0101301200");
        }
        // At this point the condition means 50 to 59, since 60 has left the loop body above.
        if (operation >= 50) {
            EXPECT_EQ(got.op.field_nrq, 1);
            EXPECT_EQ(got.op.field_nt, 3);
            EXPECT_EQ(got.op.field_dst, 0);
            EXPECT_EQ(str(&got.op.field_scts), "010130120000");
        }
    }
    for (char a_or_n : {'A', 'N'}) {
        SCOPED_TRACE(a_or_n);
        Op sent;
        sent.op.header = {8, 0, 'R', 52};
        sent.op.a_or_n = a_or_n;
        sent.op.field_ec = a_or_n == 'N' ? 27 : 0;
        ucptest::set(&sent.op.field_adc, "4670123");
        ucptest::set(&sent.op.field_scts, "010130120000");
        Buf out;
        ucp_op_encode(&sent.op, &out.v, 1);
        Op got;
        ASSERT_EQ(parse(out.str(), &got.op), 0);
        EXPECT_EQ(got.op.a_or_n, a_or_n);
        EXPECT_EQ(got.op.field_ec, sent.op.field_ec);
        // A NACK has no place for the time stamp, so the one set in field_scts is not sent and
        // reads back empty.
        EXPECT_EQ(str(&got.op.field_scts), a_or_n == 'A' ? "010130120000" : "");
    }
}

TEST(UcpCodec, ReadsFramesFromAConnection)
{
    zektest::Connector conn("ucp-read");
    zektest::Instance cc(conn, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The reader takes its bytes from the instance's connection, so one end of the socket pair is
    // put there and the test writes to the other.
    fd_fb_create(cc->FD, sv[0]);
    // Bytes before STX are skipped; two frames arrive in one write.
    std::string bytes = "noise" + frame(1, 'O', 31, "0/0539/") + frame(2, 'R', 60, "A//") +
                        "\x02~~/00019/R/60/A//00\x03";
    // Everything is written before the first read and waits in the socket, so no second thread is
    // needed. Bytes taken in beyond the first frame have to be kept for the next call, or the
    // second frame would be lost.
    ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    struct Expect {
        int rc;
        int operation;
        char o_r;
    } expected[] = {{0, 31, 'O'}, {0, 60, 'R'}, {-2, 0, 0}};
    for (const Expect& e : expected) {
        Op rec;
        deadline_t deadline;
        // Each read gets its own deadline, so time spent on one frame does not shorten the wait
        // for the next, and a missing byte ends in a failed read rather than a hang.
        deadline_init(5, &deadline);
        EXPECT_EQ(ucp_read_operation(cc, &rec.op, &deadline), e.rc);
        if (e.rc == 0) {
            EXPECT_EQ(rec.op.header.operation, e.operation);
            EXPECT_EQ(rec.op.header.o_r, e.o_r);
        }
    }
    // A frame cut short by the peer's close.
    std::string cut = frame(3, 'O', 31, "0/0539/").substr(0, 20);
    // The whole frame has 25 bytes: STX, 14 of header, 7 of data, 2 of checksum and ETX. The first
    // 20 end after the fifth data character, so the header is complete and the data is not.
    ASSERT_EQ(write(sv[1], cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
    close(sv[1]);
    Op rec;
    deadline_t deadline;
    deadline_init(5, &deadline);
    EXPECT_EQ(ucp_read_operation(cc, &rec.op, &deadline), -2);
}

TEST(UcpCodec, PduLogHidesThePassword)
{
    Op login;
    // The password travels in hex, and 736563726574 is the word secret. These digits are what the
    // log line must not show.
    ASSERT_EQ(parse(frame(3, 'O', 60, ucptest::login_fields("user", "1", "736563726574")), &login.op), 0);
    // From here on the name fields means this buffer and hides the helper function.
    Buf optext, trntext, fields;
    ucp_pdulog_text(&login.op, &optext.v, &trntext.v, &fields.v);
    EXPECT_EQ(optext.str(), "60 (SESSION_MANAGEMENT)");
    EXPECT_EQ(trntext.str(), "trn:3");
    EXPECT_NE(fields.str().find(" PWD:****"), std::string::npos) << fields.str();
    // Finding the mask is not enough; the digits must not turn up anywhere else in the text
    // either.
    EXPECT_EQ(fields.str().find("736563726574"), std::string::npos) << fields.str();
    EXPECT_NE(fields.str().find("OADC:user"), std::string::npos) << fields.str();

    Op nack;
    ASSERT_EQ(parse(frame(4, 'R', 51, "N/04/no/"), &nack.op), 0);
    Buf op2, trn2, fields2;
    ucp_pdulog_text(&nack.op, &op2.v, &trn2.v, &fields2.v);
    EXPECT_EQ(op2.str(), "51 (SUBMIT_SHORT_MESSAGE_RESP)");
    EXPECT_EQ(trn2.str(), "trn:4 NACK:N");
    // The error is logged as a plain number, 4 for 04, and the text in hex: 6E6F is no.
    EXPECT_NE(fields2.str().find(" EC:4"), std::string::npos) << fields2.str();
    EXPECT_NE(fields2.str().find(" SM:6E6F"), std::string::npos) << fields2.str();
}

TEST(UcpCodec, ValidityTimes)
{
    // The times below are worked out as local time, so the zone has to be pinned first.
    zektest::PinnedZone zone("UTC");
    time_t now = 1700000000; // 2023-11-14 22:13:20 UTC
    struct tm tm {};
    tm.tm_mday = 1;
    tm.tm_mon = 0;
    tm.tm_hour = 12;
    // tm_year counts from 1900, so 149 is 2049. The texts are DDMMYYhhmm with two year digits: 49
    // is read as 2049 and 50 as 1950.
    tm.tm_year = 149;
    time_t in2049 = time_mklocal(&tm);
    tm.tm_year = 50;
    time_t in1950 = time_mklocal(&tm);
    // Texts of nine and eleven digits and a null pointer all give UCP_VP_UNSET.
    struct Case {
        const char* text;
        long long expected;
    } cases[] = {
        {"0101491200", static_cast<long long>(in2049 - now)},
        {"0101501200", static_cast<long long>(in1950 - now)},
        {"010149120", UCP_VP_UNSET},
        {"01014912000", UCP_VP_UNSET},
        {nullptr, UCP_VP_UNSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "NULL");
        long long expected = c.expected;
        if (expected > INT32_MAX)
            expected = INT32_MAX;
        // The 1950 row needs this limit: -631108800 - 1700000000 is -2331108800, which is below 32
        // bits and becomes INT32_MIN + 1. The 2049 row gives 793115200 and is not touched.
        // UCP_VP_UNSET is exempt so that the marker stays itself.
        if (expected < INT32_MIN + 1 && expected != UCP_VP_UNSET)
            expected = INT32_MIN + 1;
        EXPECT_EQ(ucp_parsevp(nullptr, c.text, now), expected);
    }
    // 61 seconds are raised to two whole minutes.
    Buf out;
    // 120 seconds after 22:13:20 it is 22:15:20, written to the minute as 2215. Cutting the
    // seconds off 22:14:21 instead would give 2214, earlier than asked for.
    ucp_calcvp(&out.v, now, 61);
    EXPECT_EQ(out.str(), "1411232215");
}

TEST(UcpCodec, AddressTypes)
{
    struct Case {
        const char* otoa;
        int ton;
        int npi;
    } cases[] = {{"5039", 5, 9}, {"1139", 1, 1}, {"", 0, 9}, {nullptr, 0, 9}, {"6139", 0, 9}};
    for (const Case& c : cases) {
        // The start values show what a call writes. ton leaves -1 in each row and is 0 for an
        // unknown or missing text, while npi ends at its starting 9 unless the text is 1139.
        int ton = -1, npi = 9;
        ucp_otoa2ton(c.otoa, &ton, &npi);
        EXPECT_EQ(ton, c.ton);
        EXPECT_EQ(npi, c.npi);
    }
    EXPECT_STREQ(ucp_ton2otoa(1), "1139");
    EXPECT_STREQ(ucp_ton2otoa(5), "5039");
    // Type 0 has no OTOA text, so a caller has to be ready for a null pointer.
    EXPECT_EQ(ucp_ton2otoa(0), nullptr);
}

}  // namespace
