/*
 * Feeds hand-built octets to the gate that deals with a client's first frame for SMPP, UCP, CIMD2
 * with SMSCI, and OIS. The frame finders tell from the octets present whether a frame can be
 * judged yet. The functions run before the log-in then take such a frame and either leave it to
 * the driver by returning 0, or return the octets used up, with an answer where one is due; a
 * negative count also closes. The outcome can depend on the connector's auh, so the tests set it
 * by hand.
 */
#include "smsc/smscgate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct FrameCase {
    const char* label;
    int (*first_frame)(const char*, int);
    std::string bytes;
    // 0 asks for more octets, 1 says there is enough to judge the frame, -1 refuses it. A 1 does
    // not promise a whole frame: SMPP gives it for a bare 16-octet header that announces 300
    // octets.
    int expected;
};

// Builds a 16-octet SMPP header of four big-endian numbers: length, command, status 0, sequence
// number 1. The length need not match what follows, so a case can misstate it: 300 is written 00
// 00 01 2C. Expected answers are built here too and so require the sequence number 1 back.
std::string smpp_header(unsigned length, unsigned command)
{
    std::string h;
    for (unsigned v : {length, command, 0u, 1u})
        for (int shift = 24; shift >= 0; shift -= 8)
            h.push_back(static_cast<char>((v >> shift) & 0xFF));
    return h;
}

// Builds the ten-octet OIS header: flag at offset 4, operation at 5, body length at 8 and 9 with
// the low octet first, so 60000 (0xEA60) becomes 60 EA. The caller appends the body, if any.
std::string ois_header(int flag, int operation, int body)
{
    std::string h = {1, 0, 0, 0, static_cast<char>(flag), static_cast<char>(operation), 0, 0,
                     static_cast<char>(body & 0xFF), static_cast<char>(body >> 8)};
    return h;
}

// 16 octets of header and 24 of filler make the announced 40. It must stay defined above kCases,
// which cuts pieces from it during its own initialization; objects in one source file are
// initialized in order of definition.
const std::string kBind = smpp_header(40, 0x09) + std::string(24, 'a');

// The SMPP length is judged only when the header is whole: a length of 8 gives 0 at 15 octets and
// 1 at 16. The literals are split after \x02 because a hexadecimal escape takes in every hex digit
// that follows, so \x0201 would be read as one character.
const FrameCase kCases[] = {
    {"smpp nothing yet", smpp_first_frame, "", 0},
    {"smpp length only", smpp_first_frame, kBind.substr(0, 4), 0},
    {"smpp header not yet whole", smpp_first_frame, smpp_header(8, 0x15).substr(0, 15), 0},
    {"smpp bind short by one", smpp_first_frame, kBind.substr(0, 39), 0},
    {"smpp bind whole", smpp_first_frame, kBind, 1},
    {"smpp enquire_link", smpp_first_frame, smpp_header(16, 0x15), 1},
    {"smpp length below the header is judged at its header", smpp_first_frame, smpp_header(8, 0x15), 1},
    {"smpp length beyond any PDU is judged at its header", smpp_first_frame, smpp_header(10 * 1024 * 1024, 0x04), 1},
    {"smpp length beyond the budget is judged at its header", smpp_first_frame, smpp_header(300, 0x04), 1},
    {"ucp nothing", gate_stx_etx_frame, "", 0},
    {"ucp open", gate_stx_etx_frame, "\x02" "01/00045/O/60/", 0},
    {"ucp whole", gate_stx_etx_frame, "\x02" "01/00045/O/60/u/6/5/1/70617373///0100//////A7\x03", 1},
    {"ucp etx before stx", gate_stx_etx_frame, "\x03junk\x02" "01/", 0},
    {"cimd2 whole", cimd2_first_frame, "\x02" "01:001\t010:user\t011:pw\t\x03", 1},
    {"cimd2 open", cimd2_first_frame, "\x02" "01:001\t010:user\t", 0},
    {"smsci whole", cimd2_first_frame, "<1:1\t010:user\t011:pw\t\r\n", 1},
    {"smsci open", cimd2_first_frame, "<1:1\t010:user", 0},
    {"ois header only", ois_first_frame, ois_header(0, 1, 20), 0},
    {"ois login whole", ois_first_frame, ois_header(0, 1, 4) + "abcd", 1},
    {"ois response flag out of range", ois_first_frame, ois_header(2, 1, 0), -1},
    {"ois operation out of range", ois_first_frame, ois_header(0, 120, 0), -1},
    {"ois body beyond the budget", ois_first_frame, ois_header(0, 1, 60000), -1},
};

class FirstFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FirstFrame, Judged)
{
    const FrameCase& c = GetParam();
    EXPECT_EQ(c.first_frame(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Protocols, FirstFrame, ::testing::ValuesIn(kCases));

/* Before the bind the gate answers what the driver would, and hands a
 * bind (or a length no PDU has) to the driver. */
TEST(SmppBeforeBind, AnsweredAsTheDriverWould)
{
    const struct {
        const char* label;
        std::string pdu;
        int used;             /* 0: for the driver; negative: then closed */
        std::string answer;
    } cases[] = {
        {"a bind goes to the driver", kBind, 0, ""},
        {"enquire_link: incorrect bind status", smpp_header(16, 0x15), 16, smpp_header(16, 0x80000015) },
        {"submit_sm too", smpp_header(20, 0x04) + "body", 20, smpp_header(16, 0x80000004)},
        {"unbind: its answer, then the close", smpp_header(16, 0x06), -16, smpp_header(16, 0x80000006)},
        {"an unknown request: generic_nack", smpp_header(16, 0x0B), 16, smpp_header(16, 0x80000000)},
        {"a response: nothing", smpp_header(16, 0x80000015), 16, ""},
        {"a length below the header: generic_nack, then the close", smpp_header(8, 0x15), -16,
         smpp_header(16, 0x80000000)},
        {"a length beyond any PDU: the same", smpp_header(10 * 1024 * 1024, 0x04), -16, smpp_header(16, 0x80000000)},
        {"submit_sm beyond the budget: answered from its header, then the close", smpp_header(300, 0x04), -16,
         smpp_header(16, 0x80000004)},
        {"its body already there changes nothing", smpp_header(300, 0x04) + std::string(284, 'x'), -300,
         smpp_header(16, 0x80000004)},
        {"a bind beyond the budget: refused, then the close", smpp_header(1000, 0x09), -16,
         smpp_header(16, 0x80000009)},
        {"only the first PDU counts", smpp_header(16, 0x15) + kBind, 16, smpp_header(16, 0x80000015)},
    };
    connector_t c = {};
    c.auh = reinterpret_cast<decltype(c.auh)>(&c);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        vbuf_t answer;
        vbuf_init0(&answer);
        // The result depends on what has arrived, not only on the announced length: a submit_sm of
        // 300 octets uses up 16 when just its header is there, and all 300 when the 284 octets of
        // body are there too.
        EXPECT_EQ(smpp_before_bind(&c, k.pdu.data(), static_cast<int>(k.pdu.size()), &answer), k.used);
        std::string got(vbuf_notnull(&answer), static_cast<size_t>(vbuf_length(&answer)));
        vbuf_freeptr(&answer);
        /* The status (bytes 8 to 11): incorrect bind status, or invalid
         * command for the generic_nack, or 0. */
        if (got.size() == 16)
            got.replace(8, 4, std::string(4, '\0'));
        EXPECT_EQ(got, k.answer);
    }
    // The loop blanks the status before comparing, so its value is checked here. It is big-endian
    // at offsets 8 to 11, which puts the 4 in the last octet; the length assertion keeps that
    // index within the answer.
    const std::string enquire = smpp_header(16, 0x15);
    vbuf_t answer;
    vbuf_init0(&answer);
    EXPECT_EQ(smpp_before_bind(&c, enquire.data(), 16, &answer), 16);
    ASSERT_EQ(vbuf_length(&answer), 16);
    EXPECT_EQ(vbuf_notnull(&answer)[11], 0x04) << "ESME_RINVBNDSTS";
    vbuf_freeptr(&answer);
    // Without users the same octets take another path: the enquire_link answered above now goes to
    // the driver, and so does the header of the long submit_sm that gave -16. Only the impossible
    // length still closes.
    c.auh = nullptr;
    EXPECT_EQ(smpp_before_bind(&c, enquire.data(), 16, nullptr), 0) << "a connector without users serves it";
    const std::string submit = smpp_header(300, 0x04) + std::string(284, 'x');
    EXPECT_EQ(smpp_before_bind(&c, submit.data(), 16, nullptr), 0) << "and reads a long PDU whole first";
    size_t scan = 0;
    EXPECT_EQ(smpp_frame_rest(submit.data(), 299, &scan), 0);
    EXPECT_EQ(smpp_frame_rest(submit.data(), 300, &scan), 1);
    const std::string lost = smpp_header(8, 0x15);
    vbuf_init0(&answer);
    EXPECT_EQ(smpp_before_bind(&c, lost.data(), 16, &answer), -16) << "a lost framing closes there too";
    EXPECT_EQ(vbuf_length(&answer), 16);
    vbuf_freeptr(&answer);
}

// Builds a UCP frame whose LEN is right: it counts what lies between STX and ETX, that is 14
// characters of head, the fields and 2 of checksum. The fields "x/" give 14 + 2 + 2 = 18, hence
// 04/00018/O/61/. The checksum is written as 00, not computed.
std::string ucp(int trn, char o_r, int operation, const std::string& fields)
{
    char head[16];
    std::snprintf(head, sizeof head, "%02d/%05zu/%c/%02d/", trn, 14 + fields.size() + 2, o_r, operation);
    return "\x02" + std::string(head) + fields + "00\x03";
}

/* UCP before the log-in: the session's answers, written by the gate; a
 * log-in goes to the driver, a frame whose LEN lies is refused. */
TEST(UcpBeforeLogin, AnsweredAsTheSessionWould)
{
    const std::string login = ucp(1, 'O', 60, "alice/6/5/1/736563726574//0100//////");
    const struct {
        const char* label;
        std::string frame;
        bool must_log_in;
        // Counted in whole frames: the check multiplies it by the frame's size, so -1 means the
        // entire frame is used and the connection then closes.
        int used;
        std::string answer; /* the answer's start, after STX and TRN/LEN */
    } cases[] = {
        {"a log-in goes to the driver", login, true, 0, ""},
        {"an alert gets its ACK", ucp(2, 'O', 31, "0612345/0539/"), true, 1, "/R/31/A/"},
        {"a message: not allowed yet", ucp(3, 'O', 51, "1/2/3/"), true, 1, "/R/51/N/04/"},
        {"a notification too", ucp(3, 'O', 53, "1/2/3/"), true, 1, "/R/53/N/04/"},
        {"an operation not served", ucp(4, 'O', 61, "x/"), true, 1, "/R/61/N/03/"},
        {"a result: nothing", ucp(5, 'R', 51, "A//"), true, 1, ""},
        {"a log-in with another STYP", ucp(6, 'O', 60, "alice/6/5/2/736563726574//0100//////"), true, 1,
         "/R/60/N/03/"},
        {"so also where none must log in", ucp(6, 'O', 60, "alice/6/5/2/736563726574//0100//////"), false, 1,
         "/R/60/N/03/"},
        {"where none must log in an alert goes on", ucp(2, 'O', 31, "0612345/0539/"), false, 0, ""},
        {"a LEN that does not end at ETX: NACK 02, closed", "\x02" "07/00099/O/31/0612345/0539/00\x03", false, -1,
         "/R/31/N/02/"},
        {"a header that does not parse: closed", "\x02" "xx/00020/O/31/00\x03", true, -1, ""},
    };
    connector_t c = {};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        // Set for each case, because an alert is answered by the gate where clients must log in
        // and left to the driver where they need not, while a log-in with another STYP is refused
        // in both.
        c.auh = k.must_log_in ? reinterpret_cast<decltype(c.auh)>(&c) : nullptr;
        vbuf_t answer;
        vbuf_init0(&answer);
        int used = ucp_before_login(&c, k.frame.data(), static_cast<int>(k.frame.size()), &answer);
        std::string got(vbuf_notnull(&answer), static_cast<size_t>(vbuf_length(&answer)));
        vbuf_freeptr(&answer);
        int whole = static_cast<int>(k.frame.size());
        EXPECT_EQ(used, k.used * whole);
        if (k.answer.empty()) {
            EXPECT_EQ(got, "");
            continue;
        }
        // STX, TRN, a slash and LEN fill offsets 0 to 8, so the compared text starts with the
        // slash at 9. The assertion must come first, since substr throws when its start lies
        // beyond the end.
        ASSERT_GT(got.size(), 9u) << got;
        EXPECT_EQ(got.substr(9, k.answer.size()), k.answer) << got;
        EXPECT_EQ(got.substr(1, 2), k.frame.substr(1, 2)) << "its transaction number";
    }
}

/* CIMD2, SMSCI and OIS before LOGIN: what the gate answers itself and
 * what goes to the driver. */
TEST(BeforeLogin, CimdAndOisAnsweredAsTheDriversWould)
{
    const struct {
        const char* label;
        int (*before_login)(connector_t*, const char*, int, vbuf_t*);
        std::string frame;
        int used; /* 0: for the driver; 1: the frame answered; -1: answered and closed */
        // For CIMD2 this is the request's operation plus 50 with its packet number, 03:007 giving
        // 53:007. For OIS it is the first six octets, which leaves the answer's body length
        // unchecked.
        std::string answer_begins;
    } cases[] = {
        {"cimd2 LOGIN goes to the driver", cimd2_before_login, "\x02" "01:001\t010:a\t011:b\t00\x03", 0, ""},
        {"cimd2 SUBMIT is not bound", cimd2_before_login, "\x02" "03:007\t021:4670\t00\x03", 1, "\x02" "53:007\t900:"},
        {"cimd2 ALIVE is answered", cimd2_before_login, "\x02" "40:002\t00\x03", 1, "\x02" "90:002\t"},
        {"cimd2 LOGOUT is answered and closes", cimd2_before_login, "\x02" "02:003\t00\x03", -1, "\x02" "52:003\t"},
        {"cimd2 a response answers nothing", cimd2_before_login, "\x02" "70:004\t00\x03", 1, ""},
        {"cimd2 a frame that does not parse is dropped", cimd2_before_login, "\x02" "0x:001\t00\x03", 1, ""},
        {"smsci LOGIN goes to the driver", cimd2_before_login, "<1:1\t010:a\t011:b\t\r\n", 0, ""},
        {"ois LOGIN goes to the driver", ois_before_login, ois_header(0, 13, 4) + "abcd", 0, ""},
        {"ois SUBMITSM is refused", ois_before_login, ois_header(0, 0, 2) + "ab", 1, ois_header(1, 0, 0).substr(0, 6)},
        {"ois a response answers nothing", ois_before_login, ois_header(1, 0, 1) + "\x01", 1, ""},
    };
    connector_t c = {};
    c.auh = reinterpret_cast<decltype(c.auh)>(&c);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        vbuf_t answer;
        vbuf_init0(&answer);
        int used = k.before_login(&c, k.frame.data(), static_cast<int>(k.frame.size()), &answer);
        EXPECT_EQ(used, k.used * static_cast<int>(k.frame.size()));
        std::string got(vbuf_notnull(&answer), static_cast<size_t>(vbuf_length(&answer)));
        vbuf_freeptr(&answer);
        EXPECT_EQ(got.substr(0, k.answer_begins.size()), k.answer_begins);
        // An empty prefix matches any answer, so whether there was one is compared separately.
        EXPECT_EQ(got.empty(), k.answer_begins.empty());
    }
    const std::string submit = ois_header(0, 0, 2) + "ab";
    c.auh = nullptr;
    EXPECT_EQ(ois_before_login(&c, submit.data(), static_cast<int>(submit.size()), nullptr), 0)
        << "a connector without users serves it";
}

TEST(GateRows, BudgetsHoldTheLoginFramesAndFitTheBuffer)
{
    for (const gate_row_t* row : {&smpp_gate_row, &ucp_gate_row, &cimd2_gate_row, &ois_gate_row}) {
        // A changed budget must stay between 64 and FB_BUFSIZE, both included. The SMPP cases
        // above also need theirs to be below 300.
        EXPECT_GE(row->budget, 64);
        EXPECT_LE(row->budget, FB_BUFSIZE);
        EXPECT_NE(row->first_frame, nullptr);
        EXPECT_EQ(row->greeting, nullptr) << "the client speaks first";
    }
}

}  // namespace
