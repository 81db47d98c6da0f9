// The OIS codec: headers and bodies that parse and those that are refused,
// what each table stores, the escaping of delivered texts, the encoded
// forms checked against their wire layout, round trips, and the PDU log
// and hex dump without the password.
#include "smsc/ois/ois.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "connector/connectorchild.h"
#include "support/connectors.h"
#include "support/logsink.h"
#include "oistest.h"
#include "support/testsupport.h"

namespace {

using oistest::address;
using oistest::Buf;
using oistest::byte;
using oistest::frame;
using oistest::le;
using oistest::Op;
using oistest::parse;
using oistest::str;
using oistest::submit_body;

// Registered during static initialisation, before main runs, so the environment is known by the
// time the tests start.
const auto* const environment = zektest::add_environment(new zektest::ConnectorEnvironment);

const std::string kTime = "20261214120000";

// A SUBMITSM body up to its text length byte of 0.
std::string text_prefix()
{
    // With an empty text, what follows the text length is the two bytes of SUBLOGICALSMENUMBER.
    // Cutting them leaves the length byte last, so a case can append its own text and ending.
    std::string body = submit_body("");
    return body.substr(0, body.size() - 2);
}

TEST(OisCodec, Headers)
{
    // An accepted header gives zek_op as the operation code, plus 100 for a response: response 13
    // becomes 113. A refused one gives -1 there, yet its transaction number is still filled in, as
    // the last three rows check.
    struct Case {
        const char* label;
        std::string head;
        int rc;
        int zek_op;
        uint32_t trn;
    } cases[] = {
        {"request", frame(7, 0, 13, ""), 0, 13, 7},
        {"response", frame(8, 1, 0, ""), 0, 100, 8},
        {"top bit of the transaction number", frame(0x80000001u, 1, 15, ""), 0, 115, 0x80000001u},
        {"response flag 2", frame(1, 2, 0, ""), -1, -1, 1},
        {"operation code 113 as a request", frame(1, 0, 113, ""), -1, -1, 1},
        {"operation code 255", frame(1, 1, 255, ""), -1, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Op op;
        EXPECT_EQ(ois_parse_header(nullptr, c.head.data(), &op.op), c.rc);
        EXPECT_EQ(op.op.header.zek_op, c.zek_op);
        EXPECT_EQ(op.op.header.trn, c.trn);
    }
}

TEST(OisCodec, BodiesParseOrAreRefused)
{
    // check looks into the parsed record and is null where the return code says enough. A response
    // without a body parses with result -1 for SUBMITSM and DELIVERSM but is refused for LOGIN and
    // EXTSUBMITSM.
    struct Case {
        const char* label;
        std::string whole;
        int rc;
        std::function<void(const ois_op_t&)> check;
    } cases[] = {
        {"empty SUBMITSM_RESP", frame(1, 1, 0, ""), 0, [](const ois_op_t& op) { EXPECT_EQ(op.result, -1); }},
        {"empty DELIVERSM_RESP", frame(1, 1, 9, ""), 0, [](const ois_op_t& op) { EXPECT_EQ(op.result, -1); }},
        {"empty LOGIN_RESP", frame(1, 1, 13, ""), -1, nullptr},
        {"empty EXTSUBMITSM_RESP", frame(1, 1, 15, ""), -1, nullptr},
        {"SUBMITSM_RESP RESULT 0", frame(1, 1, 0, byte(0) + le(0x80000005u, 4) + kTime), 0,
         [](const ois_op_t& op) {
             // RESULT 0 must be followed by a 4-byte little-endian reference and a 14-digit time,
             // 19 bytes in all. The next row has 4 digits of the time and is refused.
             EXPECT_EQ(op.result, 0);
             EXPECT_EQ(op.smsc_ref_no, 0x80000005u);
             EXPECT_EQ(str(&op.accept_time), kTime);
         }},
        {"SUBMITSM_RESP RESULT 0 cut short", frame(1, 1, 0, byte(0) + le(5, 4) + "2026"), -1, nullptr},
        {"SUBMITSM_RESP RESULT 1", frame(1, 1, 0, byte(1)), 0,
         [](const ois_op_t& op) {
             // A RESULT other than 0 may end the body, and the reference then stays at 0.
             EXPECT_EQ(op.result, 1);
             EXPECT_EQ(op.smsc_ref_no, 0u);
         }},
        {"EXTSUBMITSM request with any body", frame(1, 0, 15, "\xff\x01"), 0, nullptr},
        {"LOGIN with a name length", frame(1, 0, 13, byte(5) + "alice" + "secret"), 0,
         [](const ois_op_t& op) {
             // The length byte 5 takes alice, and the six bytes after it are the password. The
             // password has that fixed width, which is why the row with sec alone is refused.
             EXPECT_EQ(str(&op.username), "alice");
             EXPECT_EQ(str(&op.password), "secret");
         }},
        {"LOGIN name length 0, up to a zero byte", frame(1, 0, 13, byte(0) + "alice" + byte(0) + "pw    "), 0,
         [](const ois_op_t& op) {
             // Name length 0 means that the name runs up to a zero byte, so a body without one is
             // refused. The blanks that fill the password to six bytes are kept here; the login
             // code has to deal with them.
             EXPECT_EQ(str(&op.username), "alice");
             EXPECT_EQ(str(&op.password), "pw    ");
         }},
        {"LOGIN name length 0 without a zero byte", frame(1, 0, 13, byte(0) + "alicesecret"), -1, nullptr},
        {"LOGIN password cut", frame(1, 0, 13, byte(5) + "alice" + "sec"), -1, nullptr},
        {"SUBMITSM", frame(1, 0, 0, submit_body("Hello")), 0,
         [](const ois_op_t& op) {
             // An address length counts the TON and NPI bytes as well as the digits: 4670123 has
             // length 9. Length 2 is thus an address without digits and parses as empty, while
             // length 1 cannot hold both bytes and is refused.
             EXPECT_EQ(str(&op.msisdn), "4670123");
             EXPECT_EQ(op.dest_addr_ton, 1);
             EXPECT_EQ(op.dest_addr_npi, 1);
             EXPECT_EQ(str(&op.orig_addr), "12345");
             EXPECT_EQ(op.priority, 1);
             EXPECT_EQ(op.submission_options, 0x08);
             EXPECT_EQ(op.sm_text_size_c, 5);
             EXPECT_EQ(str(&op.sm_text), "Hello");
             // The parser puts SMEREFNO and DUPMSGBEHAVIOR into the oh list under their field
             // numbers, with -1 here as the value for a missing entry. The encoder takes them from
             // the members sme_ref_no and dup_msg_behavior instead.
             EXPECT_EQ(xlp_oh_getint(&op.oh, OIS_FIELD_SMEREFNO, -1), 7);
             EXPECT_EQ(xlp_oh_getint(&op.oh, OIS_FIELD_DUPMSGBEHAVIOR, -1), 2);
         }},
        {"SUBMITSM text length 0 up to a zero byte", frame(1, 0, 0, text_prefix() + "Hi" + byte(0) + le(0, 2)), 0,
         [](const ois_op_t& op) { EXPECT_EQ(str(&op.sm_text), "Hi"); }},
        {"SUBMITSM text length 0 without a zero byte", frame(1, 0, 0, text_prefix() + "Hi"), -1, nullptr},
        {"SUBMITSM address running past the body", frame(1, 0, 0, byte(20) + byte(0x91) + byte(1) + "4670"), -1,
         nullptr},
        {"SUBMITSM address length 1", frame(1, 0, 0, submit_body("Hi", byte(0), byte(1) + byte(0x91))), -1, nullptr},
        {"SUBMITSM address length 2", frame(1, 0, 0, submit_body("Hi", byte(0), address(""))), 0,
         [](const ois_op_t& op) { EXPECT_EQ(vbuf_length(&op.msisdn), 0); }},
        {"VPTYPE 1 reads VPABS", frame(1, 0, 0, submit_body("Hi", byte(1) + kTime)), 0,
         [](const ois_op_t& op) {
             // VPTYPE decides how many bytes follow it: 14 for type 1, one for type 2, none for
             // type 3. Finding Hi in the text afterwards shows that the reader stepped over just
             // the right number.
             EXPECT_EQ(op.vp_type, 1);
             EXPECT_EQ(std::string(xlp_oh_get(&op.oh, OIS_FIELD_VPABS)), kTime);
             EXPECT_EQ(str(&op.sm_text), "Hi");
         }},
        {"VPTYPE 2 reads VPREL", frame(1, 0, 0, submit_body("Hi", byte(2) + byte(167))), 0,
         [](const ois_op_t& op) {
             EXPECT_EQ(op.vp_type, 2);
             EXPECT_EQ(op.vp_relative, 167);
         }},
        {"VPTYPE 3 reads nothing more", frame(1, 0, 0, submit_body("Hi", byte(3))), 0,
         [](const ois_op_t& op) { EXPECT_EQ(str(&op.sm_text), "Hi"); }},
        {"SMEREFNO with its top bit", frame(1, 0, 0, [] {
             // SMEREFNO comes after the address (length byte, TON, NPI and 7 digits, 10 bytes) and
             // the DUPMSGBEHAVIOR byte, so it starts at offset 11. It must be read back as
             // 4294967294 and not as -2, hence the 64-bit getter.
             std::string body = submit_body("Hi");
             body.replace(address("4670123").size() + 1, 4, le(0xFFFFFFFEu, 4));
             return body;
         }()),
         0, [](const ois_op_t& op) { EXPECT_EQ(xlp_oh_getint64(&op.oh, OIS_FIELD_SMEREFNO, -1), 0xFFFFFFFEll); }},
        {"SUBMITSM without SUBLOGICALSMENUMBER",
         frame(1, 0, 0, submit_body("Hi").substr(0, submit_body("Hi").size() - 1)), -1, nullptr},
        {"DELIVERSM with SMSCREFNO's top bit",
         frame(1, 0, 9,
               address("4670123") + le(0x80000001u, 4) + address("12345") + byte(0) + byte(0) + byte(1) + byte(2) +
                   byte(2) + "Hi" + kTime + kTime),
         0,
         [](const ois_op_t& op) {
             // A delivery carries the centre's reference right after the first address and ends
             // with two times, the accept time and then the invoke time. The row after this one
             // drops the second and is refused.
             EXPECT_EQ(op.smsc_ref_no, 0x80000001u);
             EXPECT_EQ(op.additional_info, 1);
             EXPECT_EQ(str(&op.invoke_time), kTime);
         }},
        {"DELIVERSM without INVOKETIME",
         frame(1, 0, 9,
               address("4670123") + le(1, 4) + address("12345") + byte(0) + byte(0) + byte(1) + byte(2) + byte(2) +
                   "Hi" + kTime),
         -1, nullptr},
        {"an operation without a reader", frame(1, 0, 5, "anything"), 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new record per case keeps fields stored by one parse from satisfying the checks of the
        // next.
        Op op;
        EXPECT_EQ(parse(c.whole, &op.op), c.rc);
        if (c.check)
            c.check(op.op);
    }
}

TEST(OisCodec, EscapingEveryByteComesBack)
{
    // The string holds a zero byte as its first character, so lengths are passed along throughout
    // and no step may rely on a terminator.
    std::string all;
    for (int b = 0; b < 256; b++)
        all.push_back(static_cast<char>(b));
    Buf escaped;
    int n = ois_encode_message(&escaped.v, all.data(), static_cast<int>(all.size()));
    EXPECT_EQ(n, vbuf_length(&escaped.v));
    // Escaped text stays within 7 bits, which is what lets a delivery pack it as septets.
    for (char c : escaped.str())
        EXPECT_LT(static_cast<unsigned char>(c), 128);
    std::string back = escaped.str();
    // Decoding works in place and returns the new, shorter length; the resize cuts off what
    // remains of the escaped form.
    back.resize(static_cast<size_t>(ois_decode_message(back.data(), static_cast<int>(back.size()))));
    EXPECT_EQ(back, all);

    // A control byte becomes ^ and the byte plus 64: 10 gives 74, which is J. Bytes from 128 up
    // use one of two marks: 233 gives ` and 233 - 128 = 105, i, while 128 gives ~ and 128 - 64 =
    // 64, @. Backslash and tilde themselves get a backslash in front, so that decoding can tell
    // them from marks.
    struct Case {
        int byte;
        const char* escaped;
    } cases[] = {{10, "^J"}, {233, "`i"}, {'A', "A"}, {'\\', "\\\\"}, {'~', "\\~"}, {127, "^~"}, {128, "~@"},
                 {255, "~~"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte);
        Buf one;
        char b = static_cast<char>(c.byte);
        ois_encode_message(&one.v, &b, 1);
        EXPECT_EQ(one.str(), c.escaped);
    }
}

TEST(OisCodec, EncodedFormsFollowTheWireLayout)
{
    // fill sets members on a freshly initialised record, and expected is the whole frame, header
    // included. What fill leaves alone shows up with its initial value.
    struct Case {
        const char* label;
        std::function<void(ois_op_t*)> fill;
        std::string expected;
    } cases[] = {
        {"LOGIN with a 20-character name",
         [](ois_op_t* op) {
             // The name is cut to 16 characters, so qrst is lost and the length byte says 16, not
             // 20.
             op->header.operation = OIS_OP_LOGIN;
             op->header.trn = 3;
             oistest::set(&op->username, "abcdefghijklmnopqrst");
             oistest::set(&op->password, "pw    ");
         },
         frame(3, 0, 13, byte(16) + "abcdefghijklmnop" + "pw    ")},
        {"SUBMITSM with an 18-digit address and a relative validity",
         [](ois_op_t* op) {
             op->header.operation = OIS_OP_SUBMITSM;
             op->header.trn = 0x80000000u;
             // The length byte is 20, for 18 digits plus TON and NPI.
             oistest::set(&op->msisdn, "123456789012345678");
             op->dest_addr_ton = XLP_ADDRTON_INTERNATIONAL;
             op->dest_addr_npi = 1;
             oistest::set(&op->orig_addr, "0");
             op->dup_msg_behavior = 2;
             op->sme_ref_no = 0x7FFFFFFF;
             op->priority = 0;
             op->vp_type = 2;
             op->vp_relative = 167;
             op->dcs = 0;
             op->status_report_request = 255;
             op->protocol_id = 0;
             op->submission_options = 0x0A;
             // This count is written as given. The second 2 in the frame is the octet count, taken
             // from the text itself.
             op->sm_text_size_c = 2;
             oistest::set(&op->sm_text, "Hi");
             op->sub_logical_sme_number = 0;
         },
         frame(0x80000000u, 0, 0,
               byte(20) + byte(0x90) + byte(1) + "123456789012345678" + byte(2) + le(0x7FFFFFFF, 4) + byte(0) +
                   byte(3) + byte(0) + byte(0) + "0" + byte(2) + byte(167) + byte(0) + byte(255) + byte(0) +
                   byte(0x0A) + byte(2) + byte(2) + "Hi" + le(0, 2))},
        {"EXTSUBMITSM ends with OPTIONALFIELDIND",
         [](ois_op_t* op) {
             // Members not set here go out with their initial values, which is where the 0xFF
             // bytes come from. The frame ends in four zero bytes where SUBMITSM has two;
             // OPTIONALFIELDIND is the difference.
             op->header.operation = OIS_OP_EXTSUBMITSM;
             op->header.trn = 1;
             op->sm_text_size_c = 0;
             op->optional_field_ind = 0;
         },
         frame(1, 0, 15,
               byte(2) + byte(0) + byte(0) + byte(0) + le(0, 4) + byte(0xFF) + byte(2) + byte(0) + byte(0) + byte(0) +
                   byte(0) + byte(0xFF) + byte(0xFF) + byte(0xFF) + byte(0) + byte(0) + le(0, 4))},
        {"SUBMITSM_RESP RESULT 0",
         [](ois_op_t* op) {
             // header.result marks the frame as a response, whereas op->result further down is the
             // RESULT byte in its body.
             op->header.result = 1;
             op->header.operation = OIS_OP_SUBMITSM;
             op->header.trn = 9;
             op->result = 0;
             op->smsc_ref_no = 0x80000002u;
             oistest::set(&op->accept_time, "00000000000000");
         },
         frame(9, 1, 0, byte(0) + le(0x80000002u, 4) + "00000000000000")},
        {"SUBMITSM_RESP RESULT 3",
         [](ois_op_t* op) {
             // The operation is not set, and the expected frame has code 0, so an initialised
             // record is a SUBMITSM. RESULT 3 goes out alone, without reference or time.
             op->header.result = 1;
             op->header.trn = 9;
             op->result = 3;
         },
         frame(9, 1, 0, byte(3))},
        {"LOGIN_RESP without a result", [](ois_op_t* op) { op->header.result = 1, op->header.operation = 13; },
         frame(0, 1, 13, "")},
        {"ENQUIRESM_RESP", [](ois_op_t* op) { op->header.result = 1, op->header.operation = 5, op->result = 1; },
         frame(0, 1, 5, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The record builds in this storage, so ois_op_clear has to run before the array goes out
        // of scope at the end of the round. The two last rows check empty bodies: LOGIN_RESP has
        // no result set, and ENQUIRESM_RESP leaves out its RESULT even when one is set.
        char storage[OIS_BUILD_STORAGE];
        ois_op_t op;
        ois_op_init(&op, storage, sizeof storage);
        c.fill(&op);
        Buf out;
        ois_encode_pdu(&op, &out.v);
        EXPECT_EQ(out.str(), c.expected);
        ois_op_clear(&op);
    }
}

TEST(OisCodec, EncodedSubmissionsAndDeliveriesParseBack)
{
    // The same members are filled for both operations, including some that one of them has no room
    // for: SUBMITSM carries no SMSCREFNO or invoke time, DELIVERSM no submission options.
    for (int operation : {OIS_OP_SUBMITSM, OIS_OP_DELIVERSM}) {
        SCOPED_TRACE(operation);
        Op built;
        ois_op_t* op = &built.op;
        op->header.operation = static_cast<char>(operation);
        op->header.trn = 0xFFFFFFFFu;
        oistest::set(&op->msisdn, "4670123");
        op->dest_addr_ton = XLP_ADDRTON_NATIONAL;
        op->dest_addr_npi = 9;
        oistest::set(&op->orig_addr, "Zek");
        op->orig_addr_ton = XLP_ADDRTON_ALPHANUMERIC;
        op->orig_addr_npi = 0;
        op->smsc_ref_no = 0xDEADBEEFu;
        op->dcs = 4;
        op->protocol_id = 0;
        op->priority = 1;
        op->additional_info = 1;
        op->submission_options = 8;
        op->sm_text_size_c = 3;
        // The explicit size keeps the zero byte inside the text. It must come back too, since a
        // text with a length byte above 0 is not ended by a zero.
        std::string text("a\0b", 3);
        oistest::set(&op->sm_text, text);
        oistest::set(&op->accept_time, kTime);
        oistest::set(&op->invoke_time, kTime);
        Buf out;
        ois_encode_pdu(op, &out.v);
        Op back;
        ASSERT_EQ(parse(out.str(), &back.op), 0);
        EXPECT_EQ(back.op.header.trn, 0xFFFFFFFFu);
        EXPECT_EQ(str(&back.op.msisdn), "4670123");
        EXPECT_EQ(back.op.dest_addr_ton, XLP_ADDRTON_NATIONAL);
        EXPECT_EQ(back.op.dest_addr_npi, 9);
        EXPECT_EQ(str(&back.op.orig_addr), "Zek");
        EXPECT_EQ(back.op.orig_addr_ton, XLP_ADDRTON_ALPHANUMERIC);
        EXPECT_EQ(back.op.dcs, 4);
        EXPECT_EQ(str(&back.op.sm_text), text);
        // These two travel in a delivery alone, so they are not compared for a submission.
        if (operation == OIS_OP_DELIVERSM) {
            EXPECT_EQ(back.op.smsc_ref_no, 0xDEADBEEFu);
            EXPECT_EQ(str(&back.op.invoke_time), kTime);
        }
    }
}

TEST(OisCodec, LogsNeverShowThePassword)
{
    Op op;
    // The body is 1 + 5 + 6 = 12 bytes, the datalen that the log line below shows.
    ASSERT_EQ(parse(frame(4, 0, 13, byte(5) + "alice" + "s3cr3t"), &op.op), 0);
    Buf optext, trntext, fields;
    ois_pdulog_text(&op.op, &optext.v, &trntext.v, &fields.v);
    EXPECT_EQ(optext.str(), "13 (LOGIN)");
    EXPECT_EQ(trntext.str(), "trn:4");
    EXPECT_EQ(fields.str(), "datalen:12 USERNAME:alice PASSWORD:****");

    // The hex dump is given the raw frame and not a parsed record, so it has to find the password
    // bytes itself.
    zektest::LogSink log(LOG_DEBUG2);
    std::string whole = frame(4, 0, 13, byte(5) + "alice" + "s3cr3t");
    ois_frame_hexdump("test", whole.data(), static_cast<int>(whole.size()));
    std::string debug = log.text("debug");
    // These bytes spell alice. Finding them proves that the dump was written, so that the missing
    // bytes of s3cr3t in the next check mean something.
    EXPECT_NE(debug.find("61 6C 69 63 65"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("73 33 63 72 33 74"), std::string::npos) << debug;
}

TEST(OisCodec, ReadsFramesFromAConnection)
{
    zektest::Connector conn("ois-read");
    zektest::Instance cc(conn, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_fb_create(cc->FD, sv[0]);
    // A malformed header and a body that does not parse are each read to
    // their end, so the frames after them are read whole; a body longer
    // than the record's storage is read too.
    std::string big(5000, 'x');
    std::string bytes = frame(1, 2, 0, submit_body("Hi")) + frame(2, 0, 0, byte(1) + byte(0x91)) +
                        frame(3, 0, 5, big) + frame(4, 1, 13, byte(0));
    // One thread writes the four frames and then reads them, so together they have to fit into the
    // socket's buffer; otherwise this write would block.
    ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The first frame fails in its header, so zek_op is -1. The second fails in its body, an
    // address of length 1, after the header gave operation 0. The data length is compared for the
    // good frames, 5000 and 1.
    struct Expect {
        int rc;
        int zek_op;
        int datalen;
    } expected[] = {{-1, -1, 0}, {-1, 0, 2}, {0, 5, 5000}, {0, 113, 1}};
    for (const Expect& e : expected) {
        Op rec;
        deadline_t deadline;
        deadline_init(5, &deadline);
        EXPECT_EQ(ois_read_operation(cc, &rec.op, &deadline), e.rc);
        EXPECT_EQ(rec.op.header.zek_op, e.zek_op);
        if (e.rc == 0) {
            EXPECT_EQ(vbuf_length(&rec.op.data), e.datalen);
        }
    }
    // A header cut short by the peer's close.
    std::string cut = frame(5, 0, 5, "").substr(0, 6);
    ASSERT_EQ(write(sv[1], cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
    // The six bytes already written stay readable after the close; the reader then meets the end
    // of the stream in the middle of a header. That returns -2, apart from the -1 of a malformed
    // frame after which reading can go on.
    close(sv[1]);
    Op rec;
    deadline_t deadline;
    deadline_init(5, &deadline);
    EXPECT_EQ(ois_read_operation(cc, &rec.op, &deadline), -2);
}

TEST(OisCodec, Names)
{
    // Names are looked up by zek_op, so 113 is the response to operation 13. A number without a
    // name gives UNKNOWN here, but a null pointer for fields, so callers of ois_fieldname must
    // check before printing.
    EXPECT_STREQ(ois_opname(0), "SUBMITSM");
    EXPECT_STREQ(ois_opname(113), "LOGIN_RESP");
    EXPECT_STREQ(ois_opname(12), "UNKNOWN");
    EXPECT_STREQ(ois_opname(117), "UNKNOWN");
    EXPECT_STREQ(ois_fieldname(68), "DESTADDRNPI");
    EXPECT_STREQ(ois_fieldname(1), "ACCEPTTIME");
    EXPECT_EQ(ois_fieldname(69), nullptr);
    EXPECT_EQ(ois_fieldname(0), nullptr);
}

}  // namespace
